// The latent transition driver behind runzoq: its arguments as one record, the state of one
// call, and the two stretches of the analysis (stabilization and requested fit with the copy of
// its results; likelihood-ratio tests of the initial-status covariates).
#pragma once

#include <array>
#include <cstdint>

#include "core/api/covariate_scale.h"
#include "core/api/driver_frame.h"
#include "core/storage/dynamic_array.h"

namespace zoq::api {

// Named after the export's arguments; see zoqcore.h for shapes. The spare arrays are left out:
// nothing may touch them.
struct zoq_args {
  int32_t ni;
  const int32_t* nrs;
  int32_t nrsmax, nkase, nt, ncov_delta, ncov_tau, nstr;
  const int32_t* y;
  bool has_missing, use_freq;
  const int32_t* strata;
  const double* cov;
  const double* freq;
  int32_t ns;
  // The bytes themselves, widened for the parameter set.
  uint8_t big_rho_equal_across_strata, big_rho_equal_across_time;
  bool use_binary_delta, use_binary_tau;
  int32_t baseline_delta;
  const int32_t* baseline_tau;
  int32_t binary_delta;
  const int32_t* binary_tau;
  const double* delta_start;
  const double* tau_start;
  double* big_rho_start;
  const double* delta_beta_start;
  const double* tau_beta_start;
  double *delta, *tau, *big_rho, *delta_beta, *tau_beta;
  bool random_starts;
  const int32_t* delta_restrictions;
  const int32_t* tau_restrictions;
  const int32_t* big_rho_restrictions;
  int32_t seed;
  double beta_prior_strength;
  em_settings em;
  fit_outputs fit;
  double* post_cls_sta;
  bool skip_beta_tests;
  es::saturated_source saturated;
  test_outputs tests;
  int32_t message_length;  // length of the scratch message text
};

// Extents of the caller's arrays, in 64 bits so that no product of counts can wrap. The
// parameter arrays carry a class dimension of extent 1, which leaves the element order as the
// caller lays it out.
struct zoq_shape {
  int64_t ni, ns, nrsmax, nt, transitions, nstr, nkase, ncol_delta, ncol_tau, ncov_columns;

  explicit zoq_shape(const zoq_args& a)
      : ni(a.ni),
        ns(a.ns),
        nrsmax(a.nrsmax),
        nt(a.nt),
        transitions(int64_t{a.nt} - 1),
        nstr(a.nstr),
        nkase(a.nkase),
        ncol_delta(int64_t{a.ncov_delta} + 1),
        ncol_tau(int64_t{a.ncov_tau} + 1),
        ncov_columns(int64_t{a.ncov_delta} + (int64_t{a.nt} - 1) * a.ncov_tau) {}

  std::array<int64_t, 3> delta() const { return {ns, 1, nstr}; }
  std::array<int64_t, 5> tau() const { return {ns, ns, transitions, 1, nstr}; }
  std::array<int64_t, 6> big_rho() const { return {ni, ns, nrsmax, nt, 1, nstr}; }
  std::array<int64_t, 4> delta_beta() const { return {ncol_delta, ns, 1, nstr}; }
  std::array<int64_t, 6> tau_beta() const { return {ncol_tau, ns, ns, transitions, 1, nstr}; }
  std::array<int64_t, 2> regression_statuses() const { return {ns, transitions}; }
  std::array<int64_t, 4> post_cls_sta() const { return {nkase, 1, ns, nt}; }
};

struct zoq_call {
  explicit zoq_call(const zoq_args& a)
      : args(a), shape(a), stabilization(a.beta_prior_strength > 0.0) {}
  const zoq_args& args;
  const zoq_shape shape;
  // Fixed on entry: a fit without covariates gives the priors of the regressions (a NaN
  // strength runs none).
  const bool stabilization;
  driver_objects obj;

  // Working arrays, released at the end of the call in the order of release_zoq_arrays.
  dynamic_array<int32_t, 1> dims;
  dynamic_array<double, 6> rho_a;
  dynamic_array<double, 3> stabilizing_delta_a;
  dynamic_array<double, 5> stabilizing_tau_a;
  dynamic_array<int32_t, 1> n_params_a;
  dynamic_array<double, 1> llvec_a;
  dynamic_array<double, 1> madvec_a;
  dynamic_array<double, 3> delta_a;
  dynamic_array<double, 5> tau_a;
  dynamic_array<double, 4> delta_beta_a;
  dynamic_array<double, 6> tau_beta_a;
  dynamic_array<double, 2> cov2;
  // The covariates and START='s coefficients in the fit's units (covariate_scale.h), made by
  // run_zoq_fits; a track reads those of its call (`units`). The estimates go back to the
  // caller's units as they are copied out.
  covariate_scale scale;
  dynamic_array<double, 4> delta_beta_start_fit;
  dynamic_array<double, 6> tau_beta_start_fit;
  const zoq_call* units = this;
  const double* fit_cov() const { return units->scale.scaled.data(); }
  // The two regressions' coefficients; `dropped` initial-status covariates fewer in a refit.
  coefficient_layout delta_layout(int64_t dropped = 0) const {
    if (shape.ncol_delta - dropped < 1) return {};
    return {.ncol = shape.ncol_delta - dropped, .per_group = shape.ns, .inner = shape.ns};
  }
  coefficient_layout tau_layout(int64_t dropped = 0) const {
    if (shape.ncol_tau < 1) return {};
    return {.ncol = shape.ncol_tau,
            .per_group = shape.ns * shape.ns * shape.transitions,
            .first = shape.ncol_delta - 1 - dropped,
            .inner = shape.ns * shape.ns,
            .step = shape.ncol_tau - 1};
  }
};

// Each returns 0, or -1 with the failure in call.obj.main_err.
int32_t run_zoq_fits(zoq_call& call);  // shape vector through the copy of the estimates
int32_t run_zoq_covariate_tests(zoq_call& call);

// Pieces of the model set-up shared by the fits and the refits of the covariate tests.
// put_dims with the shape vector as it stands, then the equal-across settings of big_rho.
int32_t put_zoq_shape(zoq_call& call);
// Binary or reference coding of the initial-status and of the transition regressions.
int32_t put_zoq_delta_coding(zoq_call& call);
int32_t put_zoq_tau_coding(zoq_call& call);
// Restriction codes of delta, tau and big_rho.
int32_t put_zoq_restrictions(zoq_call& call);
// The stabilizing priors of both regressions from the fit without covariates that `from` (the
// call, or the call a track belongs to) ran.
int32_t put_zoq_stabilizing_priors(zoq_call& call, const zoq_call& from);
// The data set of the call into its records: for the fit without covariates (`stabilization`)
// or with them.
int32_t load_zoq_data_set(zoq_call& call, bool stabilization);

// Positions in the shape vector handed to put_dims.
inline constexpr int kDimsNcovDelta = 5;
inline constexpr int kDimsNcovTau = 6;

void release_zoq_arrays(release_sequence& seq, zoq_call& call);

}  // namespace zoq::api
