// What the table printers (zab_listing.cpp) and the listing of a step's results
// (zab_results.cpp) both print with.
#pragma once

#include <cstdint>

#include "procedures/common/frame.h"
#include "procedures/zab/zab_records.h"

namespace zoq::zab::detail {

inline void empty_line() { proc::end_line(); }

// The 12-character name field of entry i.
inline host_value name_value(const char* names, int32_t i) {
  return proc::text_value(names + static_cast<int64_t>(i) * kNameLength, kNameLength);
}

}  // namespace zoq::zab::detail
