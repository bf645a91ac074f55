// runzoq: likelihood-ratio tests of the initial-status covariates, each by refits of the model
// without that covariate from the full model's estimates and from random starts.
#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "core/api/refit_tests.h"
#include "core/api/runzoq_internal.h"
#include "core/estimation/em.h"
#include "core/estimation/team.h"
#include "core/storage/typed_allocation.h"
#include "core/model/param_restrict.h"
#include "core/storage/allocation.h"
#include "core/storage/views.h"

namespace zoq::api {

namespace {

constexpr std::string_view kWhere = "runzoq";

// Kept estimates, one set per place that fit_from_starts asks for.
struct kept_estimates {
  dynamic_array<double, 3> delta;
  dynamic_array<double, 5> tau;
  dynamic_array<double, 6> rho;
  dynamic_array<double, 4> delta_beta;
  dynamic_array<double, 6> tau_beta;
  int32_t get(const pm::param_type& p, error_type& e) {
    if (pm::get_delta(delta, p, e) != 0 || pm::get_tau(tau, p, e) != 0 ||
        pm::get_big_rho(rho, p, e) != 0 || pm::get_delta_beta(delta_beta, p, e) != 0)
      return -1;
    return pm::get_tau_beta(tau_beta, p, e);
  }
  int32_t put(pm::param_type& p, error_type& e) const {
    if (pm::put_delta(delta, p, e) != 0 || pm::put_tau(tau, p, e) != 0 ||
        pm::put_big_rho(rho, p, e) != 0 || pm::put_delta_beta(delta_beta, p, e) != 0)
      return -1;
    return pm::put_tau_beta(tau_beta, p, e);
  }
};

// The model without delta covariate j (1-based) in the records of `track` (the call itself or
// one of its tracks): the covariates the call kept in its cov2, and the shape, codings,
// restrictions and priors of the full model.
int32_t set_up_reduced_model(zoq_call& track, const zoq_call& z) {
  const zoq_args& a = z.args;
  const zoq_shape& s = z.shape;
  if (s.ncov_columns - 1 >= 1 &&
      ds::put_cov(view(z.cov2), *track.obj.dataset, track.obj.main_err) != 0)
    return -1;
  track.dims(kDimsNcovDelta) = a.ncov_delta - 1;
  if (put_zoq_shape(track) != 0 || put_zoq_delta_coding(track) != 0) return -1;
  if (a.ncov_tau >= 1 && put_zoq_tau_coding(track) != 0) return -1;
  if (put_zoq_restrictions(track) != 0) return -1;
  if (z.stabilization && put_zoq_stabilizing_priors(track, z) != 0) return -1;
  return 0;
}

// A track for the refits: the call's shape vector, data set and model with one initial-status
// covariate fewer.
int32_t set_up_refit_track(const zoq_call& z, zoq_call& track) {
  const zoq_args& a = z.args;
  error_type& err = track.obj.main_err;
  track.units = z.units;
  if (dynamic_allocation::copy_array(z.dims, track.dims, err) != 0) return -1;
  if (load_zoq_data_set(track, false) != 0 || model::put_ns(a.ns, *track.obj.model, err) != 0)
    return -1;
  return ds::put_ncov_delta(a.ncov_delta - 1, *track.obj.dataset, err);
}

// Refits the model without delta covariate j from the main fit's estimates and from random
// starts, on the call and its other tracks.
int32_t refit_without(zoq_call& z, const call_tracks<zoq_call, zoq_args>& tracks,
                      int32_t track_cores, int64_t j, const std::vector<int32_t>& seeds,
                      refit_outcome& outcome) {
  const zoq_args& a = z.args;
  const zoq_shape& s = z.shape;
  if (s.ncov_columns - 1 >= 1)
    copy_columns_without(z.fit_cov(), s.nkase, s.ncov_columns, j - 1, z.cov2.data());
  // The main fit's coefficients without covariate j's row start the regressions; random starts
  // begin them at zero.
  const std::array<int64_t, 4> dbshape{s.ncol_delta - 1, s.ns, 1, s.nstr};
  const std::vector<double> zero_delta_beta(static_cast<size_t>(element_count(dbshape)), 0.0);
  const std::vector<double> zero_tau_beta(static_cast<size_t>(element_count(s.tau_beta())), 0.0);
  // In the units of the columns the refit reads.
  std::vector<double> full_delta_beta =
      a.ncov_delta >= 2
          ? without_row(a.delta_beta, s.ncol_delta, element_count(s.delta_beta()), j)
          : zero_delta_beta;
  std::vector<double> full_tau_beta(a.tau_beta, a.tau_beta + element_count(s.tau_beta()));
  coefficients_to_fit(z.scale, z.delta_layout(1), full_delta_beta.data(), full_delta_beta.data(),
                      j - 1);
  coefficients_to_fit(z.scale, z.tau_layout(1), full_tau_beta.data(), full_tau_beta.data(), j - 1);
  auto reduce = [&](zoq_call& track) { return set_up_reduced_model(track, z); };
  auto load = [&](pm::param_type& p, error_type& e, int64_t k) {
    if (pm::put_delta({a.delta_start, s.delta()}, p, e) != 0 ||
        pm::put_tau({a.tau_start, s.tau()}, p, e) != 0)
      return -1;
    const double* delta_beta = k == 0 ? full_delta_beta.data() : zero_delta_beta.data();
    const double* tau_beta =
        k == 0 && a.ncov_tau >= 1 ? full_tau_beta.data() : zero_tau_beta.data();
    if (pm::put_delta_beta({delta_beta, dbshape}, p, e) != 0 ||
        pm::put_tau_beta({tau_beta, s.tau_beta()}, p, e) != 0)
      return -1;
    if (k == 0) return pm::put_big_rho({a.big_rho, s.big_rho()}, p, e);
    const int32_t seed = seeds[static_cast<size_t>(k - 1)];
    return pm::run_random_big_rho_startvals(p, e, seed, seed);
  };
  // Binary coding compares one status with the rest, so a random start's statuses take the
  // labels of the full model's statuses they resemble most before the start competes.
  auto align = [&](const refit_start_hooks& hooks, int32_t track, int64_t k, pm::param_type& p,
                   error_type& e) {
    return align_to_full_model(pm::get_big_rho, pm::put_big_rho, hooks, track, k, a.big_rho,
                               s.big_rho(), p, e);
  };
  const bool binary = a.use_binary_delta || (a.ncov_tau >= 1 && a.use_binary_tau);
  return refit_reduced_model<kept_estimates>(z, tracks, track_cores, seeds, reduce, load, binary,
                                             align, outcome, kWhere);
}

// Statistic, p-value and status of test k after a successful refit.
int32_t finish_test(zoq_call& z, int64_t k) {
  const zoq_args& a = z.args;
  error_type& err = z.obj.main_err;
  if (refit_statistic(a, z.obj.result, k, err) != 0) return -1;
  const double df = a.use_binary_delta ? double(a.nstr) : double(a.ns - 1) * a.nstr;
  return chi_square_p(a.tests.g2[k], df, a.tests.p[k], err);
}

}  // namespace

int32_t run_zoq_covariate_tests(zoq_call& z) {
  const zoq_args& a = z.args;
  if (a.ncov_delta < 1 || a.skip_beta_tests || !byte_is_true(*a.fit.converged)) return 0;
  error_type& err = z.obj.main_err;
  // ncov_columns fits 32 bits whenever the main fit accepted the covariates.
  const int64_t kept_columns = z.shape.ncov_columns - 1;
  if (kept_columns >= 1 && da::dbl2_alloc(z.cov2, a.nkase, static_cast<int32_t>(kept_columns),
                                          err, {}, {}, "runzoq: cov2") != 0)
    return -1;
  if (ds::put_ncov_delta(a.ncov_delta - 1, *z.obj.dataset, err) != 0) return -1;
  // The refits' random starts follow the run's seed, so a run repeats its tests.
  const std::vector<int32_t> seeds = draw_refit_seeds(a.seed, kLeastRefitStarts);
  const es::mlworkspace& w = z.obj.work;
  const es::track_plan plan = es::plan_tracks(a.em.cores, es::fit_work(w),
                                             static_cast<int64_t>(seeds.size()) + 1,
                                             es::track_bytes(w));
  // The records keep the shape of the last refit; the release takes care of them.
  return run_refit_tests<zoq_call, zoq_args>(
      z, release_zoq_arrays, plan, a.ncov_delta, seeds,
      [&](zoq_call& track) { return set_up_refit_track(z, track); },
      [&](const call_tracks<zoq_call, zoq_args>& tracks, int32_t cores, int64_t k,
          refit_outcome& outcome) {
        return refit_without(z, tracks, cores, k + 1, seeds, outcome);
      },
      [&](int64_t k) { return finish_test(z, k); });
}

}  // namespace zoq::api
