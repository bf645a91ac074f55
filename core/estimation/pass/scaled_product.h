// Products of many probabilities that must not underflow: the kernels' fallback for a case whose
// likelihood leaves the normal range of a double.
#pragma once

#include <cmath>

#include "core/simd/lanes.h"

namespace zoq::estimation::detail {

// A running product of factors in [0, 1] kept as mantissa m times 2^e, so that the likelihood
// of a long sequence (or of many items) is never rounded to 0: times f.
inline ZOQ_ALWAYS_INLINE void scaled_mul(double& m, double& e, double f) {
  if (f >= 0x1p-400) {
    m *= f;
  } else {
    int fe = 0;
    m *= std::frexp(f, &fe);
    e += fe;
  }
  if (m < 0x1p-400) {
    m *= 0x1p400;
    e -= 400;
  }
}

}  // namespace zoq::estimation::detail
