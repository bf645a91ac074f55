// runzoq: shape vector, data set, an optional fit without covariates whose initial-status and
// transition estimates become the stabilizing priors, the requested fit and the copy of its
// results to the caller.
#include <algorithm>
#include <array>
#include <span>
#include <string_view>

#include "core/api/runzoq_internal.h"
#include "core/model/array_view.h"
#include "core/model/param_restrict.h"
#include "core/storage/allocation.h"
#include "core/storage/typed_allocation.h"

namespace zoq::api {

namespace {

constexpr std::string_view kWhere = "runzoq";

int32_t fill_dims(zoq_call& z) {
  const zoq_args& a = z.args;
  return fill_shape_vector(z.dims, {0, a.ni, a.nt, 0, a.ncov_delta, a.ncov_tau, a.nstr, 1, a.ns},
                           a.nrs, a.ni, "runzoq: dims", z.obj.main_err);
}

int32_t put_starting_probabilities(zoq_call& z) {
  const zoq_args& a = z.args;
  pm::param_type& p = *z.obj.param;
  if (pm::put_delta({a.delta_start, z.shape.delta()}, p, z.obj.main_err) != 0) return -1;
  return pm::put_tau({a.tau_start, z.shape.tau()}, p, z.obj.main_err);
}

// Random values drawn with `seed` as both seeds (the caller sees them in big_rho_start), or the
// caller's values.
int32_t starting_big_rho(zoq_call& z) {
  const zoq_args& a = z.args;
  error_type& err = z.obj.main_err;
  pm::param_type& p = *z.obj.param;
  if (!a.random_starts)
    return pm::put_big_rho({a.big_rho_start, z.shape.big_rho()}, p, err);
  if (pm::run_random_big_rho_startvals(p, err, a.seed, a.seed) != 0) return -1;
  return fetch_out(pm::get_big_rho, p, z.rho_a, a.big_rho_start, z.shape.big_rho(),
                   "big_rho_start", kWhere, err);
}

// The delta and tau the fit without covariates starts from. Its maximum can be flat along a
// probability heading to 0, where EM stops at a point that hangs on the start; so that the prior,
// part of the model, does not hang on START=, every start takes them as SEED does, evenly over
// each row (values RESTRICT= fixes kept). Rho, which names the statuses, stays START='s.
int32_t put_stabilization_start(zoq_call& z) {
  const zoq_args& a = z.args;
  error_type& err = z.obj.main_err;
  pm::param_type& p = *z.obj.param;
  if (put_starting_probabilities(z) != 0) return -1;
  if (a.random_starts) return 0;
  dynamic_array<double, 3>& delta = z.stabilizing_delta_a;
  dynamic_array<double, 5>& tau = z.stabilizing_tau_a;
  if (pm::get_delta(delta, p, err) != 0 || pm::get_tau(tau, p, err) != 0) return -1;
  spread_rows_evenly(delta.data(), a.delta_restrictions, delta.size(), a.ns);
  spread_rows_evenly(tau.data(), a.tau_restrictions, tau.size(), a.ns);
  if (pm::put_delta({delta.data(), z.shape.delta()}, p, err) != 0) return -1;
  return pm::put_tau({tau.data(), z.shape.tau()}, p, err);
}

// The model without covariates; its delta and tau estimates become the stabilizing priors of
// the regressions of the main fit.
int32_t stabilization_fit(zoq_call& z) {
  const zoq_args& a = z.args;
  error_type& err = z.obj.main_err;
  pm::param_type& p = *z.obj.param;
  if (load_zoq_data_set(z, true) != 0 || model::put_ns(a.ns, *z.obj.model, err) != 0) return -1;
  z.dims(kDimsNcovDelta) = 0;
  z.dims(kDimsNcovTau) = 0;
  if (put_zoq_shape(z) != 0 || put_stabilization_start(z) != 0) return -1;
  if (a.random_starts && a.seed <= 0)
    return report_error(err, kWhere,
                        {"The SEED provided for PROC ZOQ must be a positive integer."});
  if (starting_big_rho(z) != 0 || put_zoq_restrictions(z) != 0) return -1;

  // Only the estimates of this fit are read: no posteriors outlast it.
  if (fit_model(z.obj, a.em, {.result = false, .pairs = false, .statuses = false}) != 0)
    return report_error(err, kWhere,
                        {"NOTE: the above error occurred during the initial",
                         "      model run to obtain stablizing priors."});
  if (require_stabilization_converged(z.obj, a.fit, kWhere, "  Please run this model without",
                                      "covariates to resolve the problem.") != 0)
    return -1;
  if (pm::get_delta(z.stabilizing_delta_a, p, err) != 0 ||
      pm::get_tau(z.stabilizing_tau_a, p, err) != 0)
    return -1;
  z.dims(kDimsNcovDelta) = a.ncov_delta;
  z.dims(kDimsNcovTau) = a.ncov_tau;
  return 0;
}

int32_t set_up_model(zoq_call& z) {
  const zoq_args& a = z.args;
  error_type& err = z.obj.main_err;
  pm::param_type& p = *z.obj.param;
  if (load_zoq_data_set(z, false) != 0 || model::put_ns(a.ns, *z.obj.model, err) != 0 ||
      put_zoq_shape(z) != 0)
    return -1;
  if (a.ncov_delta >= 1 && put_zoq_delta_coding(z) != 0) return -1;
  if (a.ncov_tau >= 1 && put_zoq_tau_coding(z) != 0) return -1;
  if (put_starting_probabilities(z) != 0 || starting_big_rho(z) != 0) return -1;
  if (pm::put_delta_beta({z.delta_beta_start_fit.data(), z.shape.delta_beta()}, p, err) != 0 ||
      pm::put_tau_beta({z.tau_beta_start_fit.data(), z.shape.tau_beta()}, p, err) != 0)
    return -1;
  if (put_zoq_restrictions(z) != 0) return -1;
  if (z.stabilization && put_zoq_stabilizing_priors(z, z) != 0) return -1;
  return 0;
}

// The estimates, converged or not.
int32_t copy_estimates(zoq_call& z) {
  const zoq_args& a = z.args;
  const zoq_shape& s = z.shape;
  error_type& err = z.obj.main_err;
  const pm::param_type& p = *z.obj.param;
  if (fetch_out(pm::get_delta, p, z.delta_a, a.delta, s.delta(), "delta", kWhere, err) != 0 ||
      fetch_out(pm::get_tau, p, z.tau_a, a.tau, s.tau(), "tau", kWhere, err) != 0 ||
      fetch_out(pm::get_big_rho, p, z.rho_a, a.big_rho, s.big_rho(), "big_rho", kWhere, err) != 0)
    return -1;
  if (fetch_out(pm::get_delta_beta, p, z.delta_beta_a, a.delta_beta, s.delta_beta(), "delta_beta",
                kWhere, err) != 0 ||
      fetch_out(pm::get_tau_beta, p, z.tau_beta_a, a.tau_beta, s.tau_beta(), "tau_beta", kWhere,
                err) != 0)
    return -1;
  coefficients_to_user(z.units->scale, z.delta_layout(), a.delta_beta, a.delta_beta);
  coefficients_to_user(z.units->scale, z.tau_layout(), a.tau_beta, a.tau_beta);
  return 0;
}

// The covariates of every group scaled as its regressions read them, and START= in those units.
int32_t make_zoq_fit_units(zoq_call& z) {
  const zoq_args& a = z.args;
  const zoq_shape& s = z.shape;
  const covariate_rows_in in{.cov = a.cov,
                             .rows = s.nkase,
                             .columns = s.ncov_columns,
                             .group = a.nstr >= 2 ? a.strata : nullptr,
                             .groups = static_cast<int32_t>(s.nstr),
                             .freq = a.use_freq ? a.freq : nullptr};
  error_type& err = z.obj.main_err;
  if (make_covariate_scale(in, z.scale, "runzoq", err) != 0) return -1;
  const auto ds = s.delta_beta();
  const auto ts = s.tau_beta();
  if (da::alloc(z.delta_beta_start_fit, err, "runzoq: delta_beta_start_fit", ds[0], ds[1], ds[2],
                ds[3]) != 0 ||
      da::alloc(z.tau_beta_start_fit, err, "runzoq: tau_beta_start_fit", ts[0], ts[1], ts[2],
                ts[3], ts[4], ts[5]) != 0)
    return -1;
  coefficients_to_fit(z.scale, z.delta_layout(), a.delta_beta_start,
                      z.delta_beta_start_fit.data());
  coefficients_to_fit(z.scale, z.tau_layout(), a.tau_beta_start, z.tau_beta_start_fit.data());
  return 0;
}

// Convergence, likelihood, counts, histories, posteriors, fit statistics (of a model without
// covariates) and estimates of the main fit.
int32_t copy_fit_results(zoq_call& z) {
  const zoq_args& a = z.args;
  error_type& err = z.obj.main_err;
  if (copy_fit_summary(z.obj, a.fit, a.em.maxiter, z.n_params_a, z.llvec_a, z.madvec_a) != 0)
    return -1;
  // The status posteriors go from the workspace straight to the caller and then make room for
  // the fit statistics' own per-case arrays.
  dynamic_array<double, 4>& post = z.obj.work.post_cls_sta;
  if (a.post_cls_sta != nullptr &&
      copy_out(post, a.post_cls_sta, z.shape.post_cls_sta(), "post_cls_sta", kWhere, err) != 0)
    return -1;
  post.release();
  const bool no_covariates = a.ncov_delta == 0 && a.ncov_tau == 0;
  if (copy_fit_statistics(z.obj, a.fit, no_covariates, a.has_missing, nullptr, a.saturated) != 0) return -1;
  return copy_estimates(z);
}

}  // namespace

int32_t load_zoq_data_set(zoq_call& z, bool stabilization) {
  const zoq_args& a = z.args;
  const zoq_shape& s = z.shape;
  error_type& err = z.obj.main_err;
  ds::dataset_type& d = *z.obj.dataset;
  const vector_view<const int32_t> nrs(a.nrs, s.ni);
  const matrix_view<const int32_t> y(a.y, s.nkase, s.ni * s.nt);
  if (ds::put_nt(a.nt, d, err) != 0 || ds::put_nrs(nrs, d, err) != 0 ||
      ds::put_y_in_place(y, d, err) != 0 || ds::put_nstr(a.nstr, d, err) != 0)
    return -1;
  const vector_view<const double> freq(a.freq, s.nkase);
  const vector_view<const int32_t> strata(a.strata, s.nkase);
  if (stabilization) {
    if (a.use_freq && ds::put_freq(freq, d, err) != 0) return -1;
    if (a.nstr >= 2 && ds::put_strata(strata, d, err) != 0) return -1;
    return 0;
  }
  if (ds::put_ncov_delta(a.ncov_delta, d, err) != 0 || ds::put_ncov_tau(a.ncov_tau, d, err) != 0)
    return -1;
  if (a.nstr >= 2 && ds::put_strata(strata, d, err) != 0) return -1;
  if (a.use_freq && ds::put_freq(freq, d, err) != 0) return -1;
  if (a.ncov_delta >= 1 || a.ncov_tau >= 1) {
    const matrix_view<const double> cov(z.fit_cov(), s.nkase, s.ncov_columns);
    if (ds::put_cov(cov, d, err) != 0) return -1;
  }
  return 0;
}

int32_t put_zoq_shape(zoq_call& z) {
  const zoq_args& a = z.args;
  error_type& err = z.obj.main_err;
  pm::param_type& p = *z.obj.param;
  const std::span<const int32_t> dims(z.dims.data(), static_cast<size_t>(z.dims.size()));
  if (pm::put_dims(dims, p, err) != 0) return -1;
  if (pm::put_big_rho_equal_across_strata(widen_byte(a.big_rho_equal_across_strata), p, err) != 0)
    return -1;
  return pm::put_big_rho_equal_across_time(widen_byte(a.big_rho_equal_across_time), p, err);
}

int32_t put_zoq_delta_coding(zoq_call& z) {
  const zoq_args& a = z.args;
  return a.use_binary_delta
             ? pm::put_binary_delta(a.binary_delta, *z.obj.param, z.obj.main_err)
             : pm::put_baseline_delta(a.baseline_delta, *z.obj.param, z.obj.main_err);
}

int32_t put_zoq_tau_coding(zoq_call& z) {
  const zoq_args& a = z.args;
  const auto statuses = z.shape.regression_statuses();
  return a.use_binary_tau
             ? pm::put_binary_tau({a.binary_tau, statuses}, *z.obj.param, z.obj.main_err)
             : pm::put_baseline_tau({a.baseline_tau, statuses}, *z.obj.param,
                                    z.obj.main_err);
}

int32_t put_zoq_restrictions(zoq_call& z) {
  const zoq_args& a = z.args;
  const zoq_shape& s = z.shape;
  error_type& err = z.obj.main_err;
  pm::param_type& p = *z.obj.param;
  if (pm::put_delta_restrictions({a.delta_restrictions, s.delta()}, p, err) != 0 ||
      pm::put_tau_restrictions({a.tau_restrictions, s.tau()}, p, err) != 0)
    return -1;
  return pm::put_big_rho_restrictions({a.big_rho_restrictions, s.big_rho()}, p, err);
}

int32_t put_zoq_stabilizing_priors(zoq_call& z, const zoq_call& from) {
  error_type& err = z.obj.main_err;
  pm::param_type& p = *z.obj.param;
  const double ess = z.args.beta_prior_strength;
  if (pm::put_delta_beta_stabilizing_prior(from.stabilizing_delta_a, ess, p, err) != 0) return -1;
  return pm::put_tau_beta_stabilizing_prior(from.stabilizing_tau_a, ess, p, err);
}

int32_t run_zoq_fits(zoq_call& z) {
  const zoq_args& a = z.args;
  if (fill_dims(z) != 0) return -1;
  if (make_zoq_fit_units(z) != 0) return -1;
  if (obtain_records(z.obj) != 0) return -1;
  if (z.stabilization && stabilization_fit(z) != 0) return -1;
  if (set_up_model(z) != 0) return -1;
  // Nothing here reads the pair posteriors: at nc ns^2 (nt-1) doubles per case they are the
  // largest arrays of a fit with many statuses or times. The status posteriors (nc ns nt per
  // case) outlast the fit only for a caller that asks for them, and in the workspace only.
  const es::posteriors_kept kept = {
      .result = false, .pairs = false, .statuses = a.post_cls_sta != nullptr};
  if (fit_model(z.obj, a.em, kept) != 0) return -1;
  return copy_fit_results(z);
}

}  // namespace zoq::api
