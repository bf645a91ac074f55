// Elementary special functions of the cdf module: the error functions, the gamma function and
// pieces of its logarithm, the digamma function, 1/Gamma(a+1) - 1, cancellation-free logarithms
// and exponentials, machine constants and the incomplete gamma ratio for small a.
//
// Rational approximations and thresholds are those of DiDonato and Morris (ACM TOMS 654 and 708),
// so that the incomplete gamma and beta ratios built on them reach full double precision.
// Every routine is a pure function: no state, no error record; out of its range it returns the
// fixed value documented below. A NaN argument gives a NaN result (or, for gamma_ratio_small_a,
// NaN in p and q); no loop depends on a NaN comparison coming out true, and every series or
// continued fraction ends, as a failure, at kMaxSeriesTerms.
#pragma once

#include <cstdint>

namespace zoq::cdf {

// erfc(x) when flag = 0, exp(x^2) erfc(x) otherwise. flag = 0: 0 for x > 100 or x^2 beyond the
// exponent limit, 2 for x <= -5.6.
double complementary_error_function(int32_t flag, double x);

// erf(x).
double error_function(double x);

// Gamma(a); 0 at the poles, for |a| >= 1000 and on overflow.
double gamma_function(double a);

// ln Gamma(1 + a) for -0.2 <= a <= 1.25.
double log_gamma_one_plus(double a);

// del(a) + del(b) - del(a + b) for a, b >= 8, where
// ln Gamma(x) = (x - 0.5) ln x - x + ln(2 pi)/2 + del(x).
double log_gamma_correction(double a, double b);

// psi(x) = Gamma'(x)/Gamma(x); 0 at 0, at the non-positive integers and for x < 0.5 with
// |x| >= 2147483647.
double digamma(double x);

// ln(1 + a).
double log_one_plus(double a);

// x - 1 - ln x.
double log_remainder(double x);

// a - ln(1 + a).
double log_one_plus_remainder(double a);

// exp(x) - 1.
double exp_minus_one(double x);

// exp(mu + x), formed in one piece only when that cannot overflow or underflow needlessly.
double exp_sum(int32_t mu, double x);

// Most negative (flag != 0) or largest (flag = 0) argument whose exponential is treated as
// nonzero and finite: -708.3893345680835 and 709.7756150662599.
double exp_argument_limit(int32_t flag);

// 2^-52 (i = 1), the smallest positive normal double (i = 2), the largest finite double (i = 3),
// 0 otherwise.
double machine_constant(int32_t i);

// P(a, x) into p and Q(a, x) into q for a <= 1, given r = exp(-x) x^a / Gamma(a) and the
// tolerance eps. False, with NaN in p and q, when its series or continued fraction failed
// (a NaN argument among them).
bool gamma_ratio_small_a(double a, double x, double r, double& p, double& q, double eps);

// 1/Gamma(a + 1) - 1 for -0.5 <= a <= 1.5.
double reciprocal_gamma_minus_one(double a);

// The most terms a series, or convergents a continued fraction, of the incomplete gamma or beta
// ratio adds. Where the ratios choose one its terms fall at least geometrically and a few hundred
// reach the tolerance, so one still short of it here is one that diverges: it ends as a failure
// rather than looping.
inline constexpr int32_t kMaxSeriesTerms = 10000;

// Steps shared with the incomplete gamma ratio, so that both compute exactly the same values.
namespace detail {
// P and Q for a = 0.5 through erf and erfc of sqrt(x).
void half_shape_ratio(double x, double& p, double& q);
// Each returns false, leaving p and q alone, when it has not reached its tolerance within
// kMaxSeriesTerms or its value is not a number.
// P and Q for a < 1, x < 1.1, by the series for P / x^a with the given tolerance.
bool small_shape_series(double a, double x, double tol, double& p, double& q);
// Q = r times the continued fraction, P = 1 - Q. The fraction stops when two convergents agree
// to tol relative to the last one's size, whatever its sign.
bool gamma_ratio_continued_fraction(double a, double x, double r, double tol, double& p, double& q);
}  // namespace detail

}  // namespace zoq::cdf
