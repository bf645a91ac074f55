// Regularised incomplete beta ratio I_x(a,b) and its complement, with the evaluation methods
// it chooses among, and the F, t and beta distribution functions built on it.
//
// Method: DiDonato and Morris, "Significant digit computation of the incomplete beta function
// ratios", ACM TOMS 18 (1992), algorithm 708, with its thresholds and coefficients. Failures go
// into the caller's error record instead of an integer flag.
//
// Inputs are taken by value, so a caller may pass one variable both as an input and as an output:
// every input is read before any output is written.
#pragma once

#include <cstdint>
#include <optional>

#include "core/errors/error.h"

namespace zoq::cdf {

// I_x(a,b) into w and 1 - I_x(a,b) into w1. The caller gives both x and y = 1 - x, so that
// whichever is small keeps full relative precision. 0 on success, -1 after lines were added to err.
int32_t bratio(double a, double b, double x, double y, double& w, double& w1, error_type& err);

// Adds to w the asymptotic expansion of I_x(a,b) for large a and b <= 1.
int32_t bgrat(double a, double b, double x, double y, double& w, double eps, error_type& err);

// Evaluation methods; each returns its value. A series or the continued fraction fails (no
// value) when it has not reached its tolerance within kMaxSeriesTerms (cdf_special.h), which no
// arguments that bratio passes it come near, or, for the fraction, when its value is not a
// number; the others cannot fail. The fraction stops when two convergents agree to eps relative
// to the last one's size, whatever its sign.
std::optional<double> beta_ratio_power_series(double a, double b, double x, double eps);
double beta_ratio_recurrence_sum(double a, double b, double x, double y, int32_t n, double eps);
double beta_ratio_asymptotic(double a, double b, double lambda, double eps);
std::optional<double> beta_ratio_small_b_series(double a, double b, double x, double eps);
std::optional<double> beta_ratio_small_a_series(double a, double b, double x, double eps);
std::optional<double> beta_ratio_continued_fraction(double a, double b, double x, double y,
                                                    double lambda, double eps);

// x^a y^b / B(a,b), and the same times exp(mu).
double beta_kernel(double a, double b, double x, double y);
double beta_kernel_scaled(int32_t mu, double a, double b, double x, double y);

// ln B(a,b); ln Gamma(a); ln Gamma(a+b) for 1 <= a, b <= 2; ln(Gamma(b) / Gamma(a+b)) for b >= 8.
double log_beta(double a, double b);
double log_gamma(double a);
double log_gamma_of_sum(double a, double b);
double log_gamma_quotient(double a, double b);

// Lower and upper tail probabilities. Failures are those of bratio, reported under its name.
int32_t cumulative_f(double f, double dfn, double dfd, double& p, double& q, error_type& err);
int32_t cumulative_t(double t, double df, double& p, double& q, error_type& err);
int32_t cumulative_beta(double x, double y, double a, double b, double& p, double& q,
                        error_type& err);

namespace detail {

// Bits naming the evaluation methods a bratio call went through, so tests can see the routing.
enum beta_method : uint32_t {
  kSmallBSeries = 1u << 0,
  kSmallASeries = 1u << 1,
  kPowerSeries = 1u << 2,
  kRecurrenceSum = 1u << 3,
  kContinuedFraction = 1u << 4,
  kAsymptotic = 1u << 5,
  kLargeAExpansion = 1u << 6,
};

// bratio, also reporting in `methods` the set of beta_method bits it used (0 for the closed-form
// cases).
int32_t bratio_traced(double a, double b, double x, double y, double& w, double& w1,
                      error_type& err, uint32_t& methods);

}  // namespace detail

}  // namespace zoq::cdf
