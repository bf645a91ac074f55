// The refusal of a denominator that the M-steps and the pass that feeds them share.
#pragma once

#include <cfloat>
#include <string_view>

#include "core/errors/report.h"

namespace zoq::estimation {

// Refuses a denominator below the normal range or not a number (code 102, "rtmp_denom").
inline bool denominator_ok(double d, std::string_view routine, std::string_view module,
                           error_type& err) {
  if (d >= DBL_MIN) return true;
  report_error(err, location(routine, module), {}, kErrDivZero, "rtmp_denom");
  return false;
}

}  // namespace zoq::estimation
