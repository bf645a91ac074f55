// Regularised incomplete gamma functions P(a, x) and Q(a, x) = 1 - P(a, x).
#pragma once

#include <cstdint>

#include "core/errors/error.h"

namespace zoq::cdf {

// P(a, x) into p and Q(a, x) into q for a, x >= 0. accuracy 0 asks for about 14 significant
// digits, 1 for about 6, anything else for about 3. Returns 0, or -1 after adding its lines to
// err (q is never written then; p is set to 2 except for negative or NaN arguments).
int32_t gamma_inc(double a, double x, double& p, double& q, int32_t accuracy, error_type& err);

// Same method as gamma_inc, with messages of its own; p and q are left alone on every failure.
int32_t gratio(double a, double x, double& p, double& q, int32_t accuracy, error_type& err);

// The series the two take for a >= 1, given r = exp(-x) x^a / Gamma(a) and the accuracy acc.
// Each leaves p and q alone and returns false when its terms have not fallen to acc within
// kMaxSeriesTerms (cdf_special.h), which no arguments the two pass it come near.
namespace detail {
// x at most max(a, ln 10): the series for P / r. Its leading terms are kept aside and added
// last, smallest first, so the sum loses nothing to the large early terms.
bool series_for_p(double a, double x, double r, double acc, double& p, double& q);
// x from the accuracy class's x0 on: the asymptotic series for Q / r, cheaper there than the
// continued fraction; leading terms summed last as in the series for P.
bool asymptotic_for_q(double a, double x, double r, double acc, double& p, double& q);
}  // namespace detail

}  // namespace zoq::cdf
