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

}  // namespace zoq::cdf
