// Chi-square, F, Student t and normal distribution functions with their inverses, and the
// reverse-communication search that finds the inverses without a closed form.
//
// The four distribution routines take the error record first and an integer `which` naming the
// quantity to compute from the others: 1 gives p and q; 2 the point; 3 and 4 a parameter. They
// return 0, or -1 after adding lines to err. Every argument is read before any is written, so one
// variable may be passed as both an input and an output.
#pragma once

#include <cstdint>

#include "core/errors/error.h"

namespace zoq::cdf {

int32_t cdf_chi(error_type& err, int32_t which, double& p, double& q, double& x, double& df);
int32_t cdf_f(error_type& err, int32_t which, double& p, double& q, double& f, double& dfn, double& dfd);
int32_t cdf_t(error_type& err, int32_t which, double& p, double& q, double& t, double& df);
int32_t cdf_nor(error_type& err, int32_t which, double& p, double& q, double& x, double& mean, double& sd);

// Where the searched variable is sought, how the bracketing steps grow and when the zero finder
// stops (half its bracket at most half of max(abs_tol, rel_tol |best point|)).
struct search_settings_type {
  double lower_bound = 0;
  double upper_bound = 0;
  double abs_step = 0;
  double rel_step = 0;
  double step_factor = 0;
  double abs_tol = 0;
  double rel_tol = 0;
};

// State of one search, owned by the caller: value-initialise it (search_state_type{}) before each
// search and leave it alone until the search ends.
struct search_state_type {
  int32_t phase = 0;  // of inverse_search
  bool increasing = false;
  double start = 0;
  double f_lower = 0;
  double f_upper = 0;
  double step = 0;
  double bracket_low = 0;
  double bracket_high = 0;
  int64_t evaluations = 0;
  // bracketed_zero_finder: b is the best point so far, c the point of opposite sign, a the
  // previous b, d the one before.
  int32_t zero_phase = 0;
  bool first_step = false;
  double a = 0, b = 0, c = 0, d = 0;
  double fa = 0, fb = 0, fc = 0, fd = 0;
  int32_t one_sided_steps = 0;  // steps since c last moved
  // Why a search failed.
  bool below_lower = false;
  bool high_at_bound = false;
  // The bracket handed to the zero finder, and at the end the final bracket.
  double result_low = 0;
  double result_high = 0;
};

// Reverse communication: set x to the start, zero the state, status = 0, and call. While status
// comes back 1, evaluate the function at x into fx and call again. Status 0: x is the answer;
// -1: the search failed, below_lower and high_at_bound say how.
void inverse_search(int32_t& status, double& x, double fx, const search_settings_type& settings,
                    search_state_type& state);
// The last stage of inverse_search, started on [result_low, result_high]; same protocol.
void bracketed_zero_finder(int32_t& status, double& x, double fx, const search_settings_type& settings,
                           search_state_type& state);

void set_search_bounds(double lower_bound, double upper_bound, double abs_step, double rel_step,
                       double step_factor, double abs_tol, double rel_tol, search_settings_type& settings);

// Standard normal P and Q at x; values below the smallest normal double are returned as 0.
void normal_cdf(double x, double& p, double& q);
// Standard normal quantile of the pair (p, q), refined by Newton steps from normal_quantile_start.
double normal_quantile(double p, double q);
// Rational first approximation to the standard normal quantile of p.
double normal_quantile_start(double p);
// a[0] + a[1] x + ... + a[n-1] x^(n-1), n >= 1.
double polynomial_value(const double* a, int32_t n, double x);
// Start of the inverse t: the normal quantile corrected by the expansion in powers of 1/df.
double t_quantile_start(double p, double q, double df);

// P and Q of the chi-square (df) and gamma (shape a, unit scale) distributions at x; failures as
// gamma_inc.
int32_t cumulative_chi_square(double x, double df, double& p, double& q, error_type& err);
int32_t cumulative_gamma(double x, double a, double& p, double& q, error_type& err);

}  // namespace zoq::cdf
