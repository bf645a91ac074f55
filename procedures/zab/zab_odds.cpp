// Small computations of the run that the listing and OUTPOST= share.
#include <cmath>

#include "procedures/zab/zab.h"

namespace zoq::zab {

int32_t index_of_largest(const double* values, int32_t n) {
  int32_t best = 1;
  for (int32_t k = 1; k < n; ++k)
    if (values[k] > values[best - 1]) best = k + 1;
  return best;
}

void compute_odds_ratios(const double* beta, const double* beta_se, int64_t n, double* odds,
                         double* lower, double* upper, uint8_t* too_large) {
  const double limit = std::log(1000000.0);
  for (int64_t i = 0; i < n; ++i) {
    odds[i] = std::exp(beta[i]);
    if (std::isnan(beta_se[i])) {  // missing: a coefficient held fixed on the boundary
      lower[i] = upper[i] = beta_se[i];
      continue;
    }
    lower[i] = std::exp(beta[i] - 1.96 * beta_se[i]);
    const double t = beta[i] + 1.96 * beta_se[i];
    // Written so that a t that is not a number (an overflow) sets the flag too.
    if (t < limit) {
      upper[i] = std::exp(t);
    } else {
      upper[i] = 0;
      too_large[i] = 1;
    }
  }
}

}  // namespace zoq::zab
