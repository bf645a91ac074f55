#pragma once
#include <cstdint>

namespace zoq::proc {

// Sorts n 32-bit integers ascending in place (heapsort; n < 2 leaves them as they are).
void sort_ints(int32_t* values, int32_t n);

}  // namespace zoq::proc
