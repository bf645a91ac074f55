// Fixed-width number fields of message lines: right-aligned, filled with asterisks when the
// value does not fit, as the messages of the library have always shown them.
#pragma once

#include <cstdint>
#include <string>

namespace zoq {

// Integer right-aligned in `width` characters (minus sign counted); asterisks on overflow.
std::string format_int(int64_t value, int width);

// Fixed-point with `decimals` digits after the point in `width` characters, a 0 before the
// point below 1 in magnitude; asterisks on overflow. Non-finite values are written as
// NaN, Infinity or -Infinity, right-aligned.
std::string format_fixed(double value, int width, int decimals);

}  // namespace zoq
