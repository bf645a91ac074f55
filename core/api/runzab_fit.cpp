// runzab: shape vector, seeds of the starts, data set, stabilization run, model set-up with its
// priors, random starts, final fit and the copy of its results to the caller.
#include <cmath>
#include <limits>
#include <string>

#include "core/api/refit_starts.h"
#include "core/api/runzab_internal.h"
#include "core/api/start_tracks.h"
#include "core/estimation/em.h"
#include "core/estimation/team.h"
#include "core/estimation/fitstats/fitstats.h"
#include "core/storage/typed_allocation.h"
#include "core/model/param_restrict.h"
#include "core/storage/allocation.h"

namespace zoq::api {

namespace {

namespace rg = zoq::random_generator;

// The location that every report raised in this file names.
constexpr std::string_view kWhere = "runzab";
// What start_loglik holds for a start that has not run. random_starts picks the strictly largest
// value counting up from -infinity, so a slot left at this number still wins when no start gets
// above it.
constexpr double kNoStartLoglik = -10000000000.0;

// Random starting values of rho from one seed, also handed back in rho_start.
int32_t random_rho_start(zab_call& z, int32_t seed) {
  error_type& err = z.obj.main_err;
  // The seed goes in as both of the generator's seeds; rho_temp carries the drawn values out to
  // the caller's rho_start, so the caller sees the rho the fit starts from.
  if (pm::run_random_rho_startvals(*z.obj.param, err, seed, seed) != 0) return -1;
  return fetch_out(pm::get_rho, *z.obj.param, z.rho_temp, z.args.rho_start, z.shape.rho(),
                   "rho_start", kWhere, err);
}

int32_t starting_rho(zab_call& z, int32_t seed) {
  // With random starts rho comes from the seed; otherwise the caller's rho_start goes in as given
  // and the seed is not read.
  if (z.args.random_starts) return random_rho_start(z, seed);
  return pm::put_rho({z.args.rho_start, z.shape.rho()}, *z.obj.param, z.obj.main_err);
}

int32_t fill_dims(zab_call& z) {
  const zab_args& a = z.args;
  // The shape vector of the full model. Its fourth entry holds ncov here, and put_zab_shape
  // overwrites it at each stage.
  return fill_shape_vector(z.dims, {a.nci, 0, 1, a.ncov, 0, 0, a.nstr, a.nc, 1}, a.nrc, a.nci,
                           "runzab: dims", z.obj.main_err);
}

int32_t draw_start_seeds(zab_call& z) {
  const zab_args& a = z.args;
  const int64_t n = z.shape.nstarts;
  // Every slot is reset first, so a start that never runs reports seed 0, log-likelihood
  // kNoStartLoglik and class sizes 0.
  for (int64_t s = 0; s < n; ++s) {
    a.start_seeds[s] = 0;
    a.start_loglik[s] = kNoStartLoglik;
  }
  const int64_t ngamma = n * z.shape.nc * z.shape.nstr;
  for (int64_t k = 0; k < ngamma; ++k) a.start_gamma[k] = 0.0;

  // Fewer than two starts draw no seeds: every slot gets the run's own seed, which must then be at
  // least 1.
  if (a.nstarts < 2) {
    for (int64_t s = 0; s < n; ++s) a.start_seeds[s] = a.seed;
    if (a.seed < 1)
      return report_error(z.obj.main_err, kWhere,
                          {"If neither a starting value dataset nor a positive integer seed",
                           "is specified, then the NSTARTS option must be used."});
    return 0;
  }
  // A seed below 1 seeds the generator from the clock, so the list differs from run to run; a seed
  // of 5 sets both generator seeds to 5 and gives the same list of seeds each time.
  const int32_t rc = a.seed < 1 ? rg::ran_timeseed(z.rng, z.obj.main_err)
                                : rg::ran_setall(z.rng, a.seed, a.seed, z.obj.main_err);
  if (rc != 0)
    return report_error(z.obj.main_err, kWhere, {"Error initializing random number generator."});
  for (int64_t s = 0; s < n; ++s) a.start_seeds[s] = draw_start_seed(z.rng);
  return 0;
}

// The class sizes the fit without covariates starts from: as SEED starts them, evenly over each
// group's free share (values RESTRICT= fixes kept), whatever START= gives. Rho, which names the
// classes, stays START='s.
int32_t put_stabilization_gamma(zab_call& z) {
  const zab_args& a = z.args;
  error_type& err = z.obj.main_err;
  pm::param_type& p = *z.obj.param;
  // START= goes in first, so the values that spread_rows_evenly leaves alone, those RESTRICT=
  // restricts, are START='s.
  if (pm::put_gamma({a.gamma_start, z.shape.gamma()}, p, err) != 0) return -1;
  if (a.random_starts) return 0;
  if (pm::get_gamma(z.gamma_temp, p, err) != 0) return -1;
  // Each group's free share is spread over its nc classes: with 3 classes and none restricted,
  // each class gets a third.
  spread_rows_evenly(z.gamma_temp.data(), a.gamma_restrictions, z.gamma_temp.size(), a.nc);
  return pm::put_gamma(z.gamma_temp, p, err);
}

int32_t stabilization_run(zab_call& z) {
  const zab_args& a = z.args;
  error_type& err = z.obj.main_err;
  pm::param_type& p = *z.obj.param;
  // The stabilization model has no covariates: the data set and the parameter shape both get 0,
  // and the covariate matrix is loaded only in set_up_model.
  if (ds::put_ncov(0, *z.obj.dataset, err) != 0) return -1;
  if (model::put_nc(a.nc, *z.obj.model, err) != 0) return -1;
  if (put_zab_shape(z, 0) != 0) return -1;
  if (put_stabilization_gamma(z) != 0) return -1;
  if (put_zab_restrictions(z) != 0) return -1;
  // rho starts as the first random start will, from start_seeds[0] when there are starts, else
  // from the run's seed.
  if (starting_rho(z, z.shape.nstarts >= 1 ? a.start_seeds[0] : a.seed) != 0) return -1;
  // A fit without a result record; it must converge, and its gamma becomes the stabilizing prior
  // of beta in set_up_model.
  if (fit_model(z.obj, a.em, {.result = false}) != 0) return -1;
  if (require_stabilization_converged(z.obj, a.fit, kWhere) != 0) return -1;
  return pm::get_gamma(z.stabilizing_prior, p, err);
}

int32_t set_up_model(zab_call& z) {
  const zab_args& a = z.args;
  error_type& err = z.obj.main_err;
  pm::param_type& p = *z.obj.param;
  // The full model now replaces the stabilization run's set-up, in the same order of data set,
  // model, shape and parameters; with no covariates neither a covariate matrix nor a coding goes
  // in.
  if (ds::put_ncov(a.ncov, *z.obj.dataset, err) != 0) return -1;
  if (a.ncov >= 1 &&
      ds::put_cov({z.fit_cov(), z.shape.nkase, a.ncov}, *z.obj.dataset, err) != 0)
    return -1;
  if (model::put_nc(a.nc, *z.obj.model, err) != 0) return -1;
  if (put_zab_shape(z, a.ncov) != 0) return -1;
  if (a.ncov >= 1 && put_zab_coding(z) != 0) return -1;
  if (pm::put_gamma({a.gamma_start, z.shape.gamma()}, p, err) != 0) return -1;
  if (pm::put_beta({z.fit_beta_start(), z.shape.beta()}, p, err) != 0) return -1;
  if (put_zab_restrictions(z) != 0) return -1;
  // The prior exists only when the stabilization run has filled stabilizing_prior.
  if (z.stabilization &&
      pm::put_beta_stabilizing_prior(z.stabilizing_prior, a.beta_prior_strength, p, err) != 0)
    return -1;
  if (z.use_gamma_prior) {
    // gamma_temp is read only for its shape: the prior puts 1/nc on each class, 0.25 for 4
    // classes, with an effective sample size of gamma_prior_strength in each group.
    if (pm::get_gamma(z.gamma_temp, p, err) != 0) return -1;
    z.gamma_temp.fill(1.0 / a.nc);
    if (pm::put_gamma_prior(z.gamma_temp, p, err) != 0) return -1;
    dynamic_array<double, 1> ess;
    if (da::dbl1_alloc(ess, a.nstr, err, {}, "runzab: gamma_prior_ess") != 0) return -1;
    ess.fill(a.gamma_prior_strength);
    if (pm::put_gamma_prior_ess(ess, p, err) != 0) return -1;
  }
  if (z.use_rho_prior && put_zab_rho_prior(z) != 0) return -1;
  return 0;
}

// One random start on a track: its log-likelihood and class probabilities into the caller's
// arrays (row s). Its random values stay in the track: the final fit hands the best's back.
int32_t fit_random_start(zab_call& z, int64_t s, int32_t cores) {
  const zab_args& a = z.args;
  error_type& err = z.obj.main_err;
  pm::param_type& p = *z.obj.param;
  const int64_t n = z.shape.nstarts;
  // A track runs many starts one after another, so gamma and beta go back to their starting values
  // before each; only rho differs between starts, drawn from start s's seed.
  if (pm::put_gamma({a.gamma_start, z.shape.gamma()}, p, err) != 0) return -1;
  if (pm::put_beta({z.fit_beta_start(), z.shape.beta()}, p, err) != 0) return -1;
  if (pm::run_random_rho_startvals(p, err, a.start_seeds[s], a.start_seeds[s]) != 0) return -1;
  em_settings em = a.em;
  // The cores random_starts gives each track, not the run's.
  em.cores = cores;
  if (fit_model(z.obj, em, {.result = false}) != 0) return -1;
  if (es::get_loglik(a.start_loglik[s], z.obj.result, err) != 0) return -1;
  if (pm::get_gamma(z.gamma_temp, p, err) != 0) return -1;
  // start_gamma runs start fastest, then class, then group: with 3 starts and 2 classes, start 1
  // (0-based), class 2, group 1 lands at 1 + 3 * 1 = 4.
  for (int64_t g = 1; g <= z.shape.nstr; ++g)
    for (int64_t c = 1; c <= z.shape.nc; ++c)
      a.start_gamma[s + n * ((c - 1) + z.shape.nc * (g - 1))] = z.gamma_temp(c, g);
  return 0;
}

// A track for the random starts: the call's data set and model as set_up_model leaves them.
int32_t set_up_track(const zab_call& z, zab_call& track) {
  // The track takes the call's fit units, builds its own shape vector and data set and, when there
  // is one, a copy of the stabilizing prior, so that set_up_model gives it the call's model.
  track.units = z.units;
  if (fill_dims(track) != 0 || load_zab_data_set(track) != 0) return -1;
  if (z.stabilization && dynamic_allocation::copy_array(z.stabilizing_prior, track.stabilizing_prior,
                                                track.obj.main_err) != 0)
    return -1;
  return set_up_model(track);
}

int32_t random_starts(zab_call& z, int32_t& final_seed) {
  const zab_args& a = z.args;
  // Without random starts, or with fewer than two, the final fit uses the run's own seed.
  final_seed = a.seed;
  if (!(a.random_starts && a.nstarts >= 2)) return 0;
  const int64_t n = z.shape.nstarts;
  const es::track_plan plan = plan_zab_tracks(z, n, a.ncov, z.shape.nkase);
  call_tracks<zab_call, zab_args> tracks(z, release_zab_arrays);
  tracks.add(plan.tracks, a, [&](zab_call& track) { return set_up_track(z, track); });
  // The cores of one track, from the number of tracks actually set up, the run's cores and the
  // plan.
  const int32_t cores = es::start_cores(tracks.size(), a.em.cores, plan.cores);
  if (run_starts(
          n, tracks.objects(),
          [&](int32_t track, int64_t s) { return fit_random_start(tracks[track], s, cores); },
          kWhere) != 0)
    return -1;
  // The first strictly largest log-likelihood wins; a NaN never does.
  int64_t best = 0;
  // From -infinity, so a start left at kNoStartLoglik still counts; when every value is NaN, start
  // 0 is kept.
  double best_ll = -std::numeric_limits<double>::infinity();
  for (int64_t s = 0; s < n; ++s) {
    if (a.start_loglik[s] > best_ll) {
      best = s;
      best_ll = a.start_loglik[s];
    }
  }
  final_seed = a.start_seeds[best];
  return 0;
}

}  // namespace

int32_t run_zab_point(zab_call& z) {
  const zab_args& a = z.args;
  error_type& err = z.obj.main_err;
  // One array of posteriors at a time: the fits leave them in the workspace alone, and the
  // result record borrows them for the fit statistics and the copy to the caller, then gives them
  // back to the workspace, where the standard errors read them. The caller's copy is made after
  // the fit statistics, whose own per-case arrays then never meet it.
  dynamic_array<double, 2>& post = z.obj.result.post_cls;
  // The result's own array is freed and then swapped with the workspace's, so the workspace holds
  // an empty array until the swap below returns its posteriors.
  if (da::dbl2_dealloc(post, err, "runzab: mlresult%post_cls") != 0) return -1;
  post.swap(z.obj.work.post_cls);
  if (copy_fit_statistics(z.obj, a.fit, a.ncov == 0, a.has_missing, &a.criteria,
                          a.saturated) != 0) return -1;
  // A null post_cls skips the copy of the posteriors to the caller.
  if (a.post_cls != nullptr &&
      copy_out(post, a.post_cls, z.shape.post_cls(), "post_cls", kWhere, err) != 0)
    return -1;
  post.swap(z.obj.work.post_cls);

  pm::param_type& p = *z.obj.param;
  if (fetch_out(pm::get_gamma, p, z.gamma_temp, a.gamma, z.shape.gamma(), "gamma", kWhere,
                err) != 0 ||
      fetch_out(pm::get_rho, p, z.rho_temp, a.rho, z.shape.rho(), "rho", kWhere, err) != 0 ||
      fetch_out(pm::get_beta, p, z.beta_temp, a.beta, z.shape.beta(), "beta", kWhere, err) != 0)
    return -1;
  // beta was fitted in the scaled units of make_zab_fit_units; this turns the caller's copy back
  // into the caller's units in place.
  coefficients_to_user(z.units->scale, z.beta_layout(), a.beta, a.beta);
  return 0;
}

int32_t load_zab_data_set(zab_call& z, const case_patterns* folded) {
  const zab_args& a = z.args;
  error_type& err = z.obj.main_err;
  ds::dataset_type& d = *z.obj.dataset;
  // A folded data set has one row per case pattern, so n counts patterns, not cases.
  const int64_t n = folded != nullptr ? folded->count : z.shape.nkase;
  if (ds::put_nt(1, d, err) != 0) return -1;
  if (ds::put_nrc({a.nrc, a.nci}, d, err) != 0) return -1;
  if (ds::put_nstr(a.nstr, d, err) != 0) return -1;
  if (folded != nullptr) {
    // Patterns bring only y, frequencies and groups, with no weights or clusters; a negative nci
    // counts as 0 columns.
    if (ds::put_y_in_place({folded->y.data(), n, a.nci > 0 ? a.nci : 0}, d, err) != 0 ||
        ds::put_freq({folded->freq.data(), n}, d, err) != 0)
      return -1;
    return a.nstr >= 2 ? ds::put_strata({folded->group.data(), n}, d, err) : 0;
  }
  if (ds::put_y_in_place({a.y, n, a.nci > 0 ? a.nci : 0}, d, err) != 0) return -1;
  if (a.use_freq && ds::put_freq({a.freq, n}, d, err) != 0) return -1;
  if (a.use_weight && ds::put_weight({a.weight, n}, d, a.weight_option, err) != 0) return -1;
  // The data count as clustered only when some case has a cluster id of 1 or more; with no cases
  // the largest stays at the type's minimum and nothing is clustered.
  int32_t largest = std::numeric_limits<int32_t>::min();
  for (int64_t i = 0; i < n; ++i) largest = std::max(largest, a.clusters[i]);
  z.clustered = n >= 1 && largest >= 1;
  if (z.clustered && ds::put_cluster_information({a.clusters, n}, d, err) != 0) return -1;
  if (a.nstr >= 2 && ds::put_strata({a.strata, n}, d, err) != 0) return -1;
  return 0;
}

int32_t put_zab_shape(zab_call& z, int32_t ncov_now) {
  // The fourth shape entry is the covariate count of the model being set up: 0 for the
  // stabilization run, ncov for the full model.
  z.dims(4) = ncov_now;
  error_type& err = z.obj.main_err;
  pm::param_type& p = *z.obj.param;
  if (pm::put_dims({z.dims.data(), size_t(z.dims.size())}, p, err) != 0) return -1;
  return pm::put_rho_equal_across_strata(widen_byte(z.args.rho_equal_across_strata), p, err);
}

int32_t put_zab_coding(zab_call& z) {
  const zab_args& a = z.args;
  return a.use_binary_gamma
             ? pm::put_binary_gamma(*a.binary_gamma, *z.obj.param, z.obj.main_err)
             : pm::put_baseline_gamma(*a.baseline_gamma, *z.obj.param, z.obj.main_err);
}

int32_t put_zab_restrictions(zab_call& z) {
  const zab_args& a = z.args;
  pm::param_type& p = *z.obj.param;
  if (pm::put_gamma_restrictions({a.gamma_restrictions, z.shape.gamma()}, p, z.obj.main_err) != 0)
    return -1;
  return pm::put_rho_restrictions({a.rho_restrictions, z.shape.rho()}, p, z.obj.main_err);
}

int32_t put_zab_rho_prior(zab_call& z, const case_patterns* folded) {
  const zab_args& a = z.args;
  error_type& err = z.obj.main_err;
  pm::param_type& p = *z.obj.param;
  if (pm::get_rho(z.rho_temp, p, err) != 0) return -1;
  // Zeroed first, so categories beyond an item's count stay 0 in the prior.
  z.rho_temp.fill(0.0);
  // A pattern's cases count through its frequency; whole counts add up exactly, so the shares
  // are those of the cases.
  const bool weighted = a.use_freq || a.use_weight || folded != nullptr;
  dynamic_array<double, 1> w;
  if (weighted && ds::get_combined_weight(w, *z.obj.dataset, err) != 0) return -1;
  const int64_t n = folded != nullptr ? folded->count : z.shape.nkase;
  const int32_t* y = folded != nullptr ? folded->y.data() : a.y;
  const int64_t nrcmax_p = z.rho_temp.extent(3);
  for (int32_t j = 1; j <= a.nci; ++j) {
    const int32_t nrcj = a.nrc[j - 1];
    const int32_t* col = y + n * (j - 1);
    double answered = 0.0;
    int64_t answered_n = 0;
    // Values below 1 are missing and do not count as answered.
    for (int64_t i = 0; i < n; ++i)
      if (col[i] >= 1) {
        answered += weighted ? w(i + 1) : 1.0;
        ++answered_n;
      }
    // Categories are capped at the prior array's category extent as well as at the item's count.
    for (int32_t k = 1; k <= nrcj && k <= nrcmax_p; ++k) {
      double share = 0.0;
      if (answered_n == 0) {
        share = 1.0 / nrcj;  // no answer at all: the flat share
      } else {
        double hits = 0.0;
        int64_t hits_n = 0;
        for (int64_t i = 0; i < n; ++i)
          if (col[i] == k) {
            hits += weighted ? w(i + 1) : 1.0;
            ++hits_n;
          }
        // Unweighted, the share is a ratio of counts: 10 cases of which 8 answered and 2 chose
        // category 1 give 2 / 8 = 0.25 for it.
        share = weighted ? hits / answered
                         : static_cast<double>(hits_n) / static_cast<double>(answered_n);
      }
      // The same shares go to every class and group, so the prior favours no class.
      for (int32_t g = 1; g <= a.nstr; ++g)
        for (int32_t c = 1; c <= a.nc; ++c) z.rho_temp(j, c, k, g) = share;
    }
  }
  if (da::dbl3_alloc(z.prior_ess, a.nci, a.nc, a.nstr, err, {}, {}, {}, "runzab: prior_ess") != 0)
    return -1;
  // Each item, class and group gets rho_prior_strength / nc: a strength of 2 with 4 classes gives
  // 0.5.
  z.prior_ess.fill(a.rho_prior_strength / a.nc);
  if (pm::put_rho_prior(z.rho_temp, p, err) != 0) return -1;
  return pm::put_rho_prior_ess(z.prior_ess, p, err);
}

es::track_plan plan_zab_tracks(const zab_call& z, int64_t starts, int32_t ncov_now,
                               int64_t cases) {
  // The counts a load of the model would give, for the work and storage of one fit.
  es::mlworkspace counts;
  counts.nkase = static_cast<int32_t>(cases);
  counts.nci = z.args.nci;
  counts.nc = z.args.nc;
  counts.ncolx = ncov_now + 1;
  // The plan weighs the run's cores against the work of one fit, the number of starts and the
  // memory of one track.
  return es::plan_tracks(z.args.em.cores, es::fit_work(counts), starts,
                         es::track_bytes(counts));
}

namespace {

// The covariates of every group scaled as its regression reads them, and START= in those units.
int32_t make_zab_fit_units(zab_call& z) {
  const zab_args& a = z.args;
  const bool groups = a.nstr >= 2;
  // Groups, frequencies and weights are given only when in use; with a single group all cases are
  // scaled together.
  const covariate_rows_in in{.cov = a.cov,
                             .rows = z.shape.nkase,
                             .columns = z.shape.ncolx - 1,
                             .group = groups ? a.strata : nullptr,
                             .groups = static_cast<int32_t>(z.shape.nstr),
                             .freq = a.use_freq ? a.freq : nullptr,
                             .weight = a.use_weight ? a.weight : nullptr};
  error_type& err = z.obj.main_err;
  if (make_covariate_scale(in, z.scale, "runzab", err) != 0) return -1;
  const auto bs = z.shape.beta();
  // beta_start_fit has beta's shape and holds START='s beta in the scaled units; run_zab_point
  // turns the fitted beta back with coefficients_to_user.
  if (da::alloc(z.beta_start_fit, err, "runzab: beta_start_fit", bs[0], bs[1], bs[2]) != 0)
    return -1;
  coefficients_to_fit(z.scale, z.beta_layout(), a.beta_start, z.beta_start_fit.data());
  return 0;
}

}  // namespace

int32_t run_zab_fits(zab_call& z) {
  // The order matters: the seeds must be drawn before the stabilization run reads start_seeds[0],
  // the fit units made before any covariate goes in, and the records obtained before the data set
  // is loaded into them.
  if (fill_dims(z) != 0) return -1;
  if (make_zab_fit_units(z) != 0) return -1;
  if (draw_start_seeds(z) != 0) return -1;
  if (obtain_records(z.obj) != 0) return -1;
  if (load_zab_data_set(z) != 0) return -1;
  if (z.stabilization && stabilization_run(z) != 0) return -1;
  if (set_up_model(z) != 0) return -1;
  int32_t final_seed = z.args.seed;
  if (random_starts(z, final_seed) != 0) return -1;
  // The final fit starts again from the best start's random values, not from its estimates.
  const zab_args& a = z.args;
  // gamma and beta go back to their starting values, as each random start began.
  if (pm::put_gamma({a.gamma_start, z.shape.gamma()}, *z.obj.param, z.obj.main_err) != 0) return -1;
  if (pm::put_beta({z.fit_beta_start(), z.shape.beta()}, *z.obj.param, z.obj.main_err) != 0)
    return -1;
  // With random starts final_seed is the best start's seed, so rho is drawn as that start's was;
  // without them rho_start goes in as given.
  if (starting_rho(z, final_seed) != 0) return -1;
  if (fit_model(z.obj, a.em, {.result = false}) != 0) return -1;
  return copy_fit_summary(z.obj, a.fit, a.em.maxiter, z.n_params_estimated, z.llvec_temp,
                          z.madvec_temp);
}

}  // namespace zoq::api
