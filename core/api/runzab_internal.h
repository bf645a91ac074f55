// The latent class driver behind runzab: its arguments as one record, the state of one call,
// and the three stretches of the analysis (set-up and fits; standard errors and covariate
// tests; ordering of classes and starts, and the posterior draws).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "core/api/case_patterns.h"
#include "core/api/covariate_scale.h"
#include "core/api/driver_frame.h"
#include "core/api/start_tracks.h"
#include "core/estimation/stderr/stderr.h"
#include "core/estimation/team.h"
#include "core/numerics/random_generator.h"
#include "core/storage/dynamic_array.h"

namespace zoq::api {

// Named after the export's arguments; see zoqcore.h for shapes.
struct zab_args {
  int32_t nci;
  const int32_t* nrc;
  int32_t nrcmax, nkase, ncov, nstr;
  const int32_t* y;
  bool has_missing, use_freq, use_weight;
  const int32_t* strata;
  const int32_t* clusters;
  const double* cov;
  const double* freq;
  const double* weight;
  int32_t nc;
  uint8_t rho_equal_across_strata;  // the byte itself, widened for the parameter set
  bool use_binary_gamma;
  int32_t* baseline_gamma;
  int32_t* binary_gamma;
  const double* gamma_start;
  double* rho_start;
  const double* beta_start;
  double *gamma, *rho, *beta;
  uint8_t *se_valid, *info_matrix_singular;
  double *gamma_se, *rho_se, *beta_se;
  int32_t ncovb;
  double* covb;
  bool random_starts;
  const int32_t* gamma_restrictions;
  const int32_t* rho_restrictions;
  int32_t nstarts, seed, seed_draws;
  int32_t* start_seeds;
  double *start_loglik, *start_gamma, *best_fit_percent;
  double beta_prior_strength, gamma_prior_strength, rho_prior_strength;
  em_settings em;
  fit_outputs fit;
  class_criteria criteria;
  double* post_cls;
  int32_t* class_draws;
  double* mean_deff;
  int32_t* nclusters;
  double *cluster_size_min, *cluster_size_max;
  bool skip_beta_tests, weight_option, no_class_sort;
  es::saturated_source saturated;
  test_outputs tests;
  int32_t message_length;  // length of the scratch message text
};

// Extents of the caller's arrays, each at least 0, in 64 bits so that no product of counts can
// wrap.
struct zab_shape {
  int64_t nci, nc, nrcmax, nstr, nkase, ncolx, nstarts;

  explicit zab_shape(const zab_args& a)
      : nci(std::max(a.nci, 0)),
        nc(std::max(a.nc, 0)),
        nrcmax(std::max(a.nrcmax, 0)),
        nstr(std::max(a.nstr, 0)),
        nkase(std::max(a.nkase, 0)),
        ncolx(a.ncov >= 0 ? int64_t{a.ncov} + 1 : 0),
        nstarts(std::max(a.nstarts, 0)) {}

  std::array<int64_t, 2> gamma() const { return {nc, nstr}; }
  std::array<int64_t, 4> rho() const { return {nci, nc, nrcmax, nstr}; }
  std::array<int64_t, 3> beta() const { return {ncolx, nc, nstr}; }
  std::array<int64_t, 2> post_cls() const { return {nkase, nc}; }
};

struct zab_call {
  explicit zab_call(const zab_args& a)
      : args(a),
        shape(a),
        use_rho_prior(a.rho_prior_strength > 0.0),
        stabilization(a.beta_prior_strength > 0.0 && a.ncov >= 1),
        use_gamma_prior(a.gamma_prior_strength > 0.0 && a.ncov == 0) {}
  const zab_args& args;
  const zab_shape shape;
  driver_objects obj;
  random_generator::random_state_type rng = random_generator::default_random_state;

  // Working arrays, released at the end of the call in the order of release_zab_arrays.
  dynamic_array<double, 1> prob;
  dynamic_array<int32_t, 1> dims;
  dynamic_array<int32_t, 1> indices_for_sorting;
  dynamic_array<double, 2> stabilizing_prior;
  dynamic_array<double, 4> rho_temp;
  dynamic_array<double, 2> gamma_temp;
  dynamic_array<double, 3> beta_temp;
  dynamic_array<double, 3> covb_temp;
  dynamic_array<double, 1> madvec_temp;
  dynamic_array<double, 1> llvec_temp;
  dynamic_array<double, 2> cov2;
  dynamic_array<int32_t, 1> n_params_estimated;
  dynamic_array<double, 3> prior_ess;

  // Fixed on entry; a NaN strength counts as none.
  const bool use_rho_prior;
  const bool stabilization;  // a fit without covariates gives the priors of the regression
  const bool use_gamma_prior;
  // Set while the analysis runs.
  bool clustered = false;
  bool std_errs_possible = true;
  int32_t se_withheld = 0;  // ZOQCORE_SE_*: the first reason that rules them out
  bool constrained = false;
  bool meas_invar = false;
  bool covb_written = false;
  int32_t covb_reference = 0;  // reference class of the coefficients copied into covb
  bool deff_in_use = false;
  double s_full = 0.0;
  int32_t n_full = 0;
  bool v_full = false;
  std::vector<char> full_held_cells;  // the rho cells the full model's standard errors held
  // The fit's estimates, kept while the standard errors are computed at the settled maximum
  // (settle_moved); a settle that failed (settle_rc -1) leaves the call without standard errors.
  es::fitted_state_type fitted;
  double fitted_objective = 0.0;  // what the fit maximises, at `fitted`
  bool settle_moved = false;
  bool settle_reached = true;  // the settle of the reported fit got to its maximum
  int32_t settle_rc = 0;
  bool refined = false;  // Newton steps moved the point of the standard errors
  // The Newton steps ended where their next would still move this value by more than the
  // criterion (kind kRisingNone where they settled): the fit is not called converged.
  es::rising_estimate still_moving;
  int32_t se_rc = -1;    // the standard errors of the reported point were computed (0)
  // The cases folded into patterns for refits without covariates; empty when they are not.
  case_patterns refit_cases;
  // The covariates and START='s coefficients in the fit's units (covariate_scale.h), made by
  // run_zab_fits; a track reads those of its call (`units`). The estimates, standard errors and
  // covariances go back to the caller's units as they are copied out.
  covariate_scale scale;
  dynamic_array<double, 3> beta_start_fit;
  const zab_call* units = this;
  const double* fit_cov() const { return units->scale.scaled.data(); }
  const double* fit_beta_start() const { return units->beta_start_fit.data(); }
  coefficient_layout beta_layout() const {
    if (shape.ncolx < 1) return {};
    return {.ncol = shape.ncolx, .per_group = shape.nc, .inner = shape.nc};
  }
};

// Each returns 0, or -1 with the failure in call.obj.main_err.
int32_t run_zab_fits(zab_call& call);              // shape vector through the fit's summary
// Eligibility, the boundary of the fit settled, the standard errors at the maximum, and the copy
// of the point they were taken at (or of the fit's own, run_zab_point).
int32_t run_zab_settle(zab_call& call);
int32_t run_zab_point(zab_call& call);             // estimates, statistics, posteriors copied
int32_t run_zab_standard_errors(zab_call& call);   // driver, copy, mean design effect
int32_t run_zab_covariate_tests(zab_call& call);
int32_t run_zab_ordering_and_draws(zab_call& call);

// Pieces of the model set-up shared by the fits and the refits of the covariate tests.
// put_dims with `ncov_now` covariates (which resets the parameter set) and the equal-across
// setting of rho.
int32_t put_zab_shape(zab_call& call, int32_t ncov_now);
// Binary or reference coding of the class regression.
int32_t put_zab_coding(zab_call& call);
// Restriction codes of gamma and rho.
int32_t put_zab_restrictions(zab_call& call);

// Rho prior from the observed shares of each item's categories (the same for every class and
// group), with effective sample sizes rho_prior_strength / nc, put into the parameter set; the
// shares are read from the cases the call's data set holds: the caller's, or `folded`.
int32_t put_zab_rho_prior(zab_call& call, const case_patterns* folded = nullptr);

// Fills the standard-error outputs through the driver the model calls for; 0 or -1 as the
// driver returns.
int32_t run_zab_se_driver(zab_call& call);

void release_zab_arrays(release_sequence& seq, zab_call& call);

// How `starts` fits of the model with `ncov_now` covariates on `cases` cases run side by side.
es::track_plan plan_zab_tracks(const zab_call& call, int64_t starts, int32_t ncov_now,
                               int64_t cases);

// The call's data set (answers, groups, weights and clusters) into its records; with `folded`,
// those patterns in place of the cases (which then have neither weights nor clusters).
int32_t load_zab_data_set(zab_call& call, const case_patterns* folded = nullptr);

}  // namespace zoq::api
