// runzab: eligibility for standard errors, the choice of the standard-error driver and the copy
// of its results, the mean design effect, and the likelihood-ratio test of every covariate.
#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

#include "core/api/refit_tests.h"
#include "core/api/runzab_internal.h"
#include "core/estimation/boundary.h"
#include "core/estimation/em.h"
#include "core/estimation/objective.h"
#include "core/estimation/stderr/stderr.h"
#include "core/estimation/workspace/params.h"
#include "core/storage/typed_allocation.h"
#include "core/model/param_restrict.h"
#include "core/storage/allocation.h"

namespace zoq::api {

namespace {

constexpr std::string_view kWhere = "runzab";
constexpr double kNoDeff = -999.0;

bool survey_design(const zab_call& z) { return z.args.use_weight || z.clustered; }

// Rules standard errors out, for `reason` (ZOQCORE_SE_*) unless an earlier one did.
void rule_out(zab_call& z, int32_t reason) {
  if (z.se_withheld == 0) z.se_withheld = reason;
  z.std_errs_possible = false;
}

// Whether a standard-error stage that failed, reporting into `err` after its line `mark`, ran
// short of storage: a line says so, or the failure could not even have its line. Such a failure
// fails the call, where any other only leaves it without standard errors: surviving it would
// hand back the estimates before the settle or a Newton step, or call it a singular information.
bool ran_short(const error_type& err, const error_line* mark) {
  return err.last_line == mark || storage_ran_short(err, mark);
}

// Clears std_errs_possible where the model's restriction codes or settings rule standard
// errors out, keeping the first reason; sets constrained and meas_invar.
void check_eligibility(zab_call& z) {
  const zab_args& a = z.args;
  // Only a model without degrees of freedom left is ruled out by the table: counted in full, as
  // apparent_df wraps once the table passes 2^31 - 1 cells.
  const es::mlworkspace& w = z.obj.work;
  if (es::count_cells(w.nstr, w.nrc, w.nci, w.nrs, w.ni, w.nt, w.n_params_total).exact_df <= 0)
    rule_out(z, ZOQCORE_SE_NO_DF);
  const auto gshape = z.shape.gamma();
  const auto rshape = z.shape.rho();
  const int64_t ng = gshape[0] * gshape[1];
  const int64_t nr = rshape[0] * rshape[1] * rshape[2] * rshape[3];
  // Smallest and largest code of each family; no cell at all counts as free.
  auto range = [](const int32_t* codes, int64_t n, int32_t& lo, int32_t& hi) {
    lo = hi = n > 0 ? codes[0] : 1;
    for (int64_t k = 1; k < n; ++k) {
      lo = std::min(lo, codes[k]);
      hi = std::max(hi, codes[k]);
    }
  };
  int32_t gmin, gmax, rmin, rmax;
  range(a.gamma_restrictions, ng, gmin, gmax);
  range(a.rho_restrictions, nr, rmin, rmax);
  z.constrained = gmin <= 0 || gmax > 1 || rmin <= 0 || rmax > 1;
  if (gmin <= 0) rule_out(z, ZOQCORE_SE_GAMMA_FIXED);
  if (z.constrained && a.use_binary_gamma) rule_out(z, ZOQCORE_SE_RESTRICT_BINARY);
  if (z.constrained && survey_design(z)) rule_out(z, ZOQCORE_SE_RESTRICT_SURVEY);
  // The binary drivers refuse it too; said here, it is said for what it is.
  if (a.use_binary_gamma && a.nc < 3) rule_out(z, ZOQCORE_SE_BINARY_TWO_CLASSES);

  z.meas_invar = a.nstr == 1 || byte_is_true(a.rho_equal_across_strata);
}

// The covariance blocks go out in the caller's order ncovb: of each group's block, the leading
// min(ncovb, built order) rows and columns; cells beyond the built order keep the caller's values.
void copy_covb_blocks(const dynamic_array<double, 3>& built, double* to, int64_t nstr,
                      int32_t ncovb) {
  if (!built.allocated() || ncovb <= 0) return;
  const int64_t nb = ncovb;
  const int64_t n = std::min({nb, built.extent(2), built.extent(3)});
  const int64_t ng = std::min(nstr, built.extent(1));
  const double* from = built.data();
  for (int64_t c2 = 0; c2 < n; ++c2)
    for (int64_t c1 = 0; c1 < n; ++c1)
      for (int64_t g = 0; g < ng; ++g)
        to[g + nstr * (c1 + nb * c2)] =
            from[g * built.stride(1) + c1 * built.stride(2) + c2 * built.stride(3)];
}

// The class-regression blocks of the covariance and the standard errors of the coefficients, from
// the fit's units into the caller's. Block m of a group's covariance is the m-th class with
// coefficients: every class but the reference, or the focal class alone under binary coding. A
// standard error's variance keeps its driver's tolerance (its square less the fit's variance) in
// the fit's units, carried by the Jacobian with the rest, so that a change of a covariate's units
// changes its standard error as it does its coefficient; a missing one keeps its reason.
void errors_to_user(zab_call& z) {
  const zab_args& a = z.args;
  dynamic_array<double, 3>& cov = z.covb_temp;
  const covariate_scale& scale = z.units->scale;
  const int64_t ncolx = z.shape.ncolx, nc = z.shape.nc, nstr = z.shape.nstr;
  if (ncolx < 2 || !cov.allocated() || cov.extent(1) != nstr || cov.extent(2) != cov.extent(3))
    return;
  const int64_t nbeta = cov.extent(2);
  std::vector<double> tolerance(static_cast<size_t>(ncolx * nc * nstr), 0.0);
  auto slot = [&](int64_t c) -> int64_t {  // the class's first row in the covariance, or -1
    const es::mlworkspace& w = z.obj.work;
    if (a.use_binary_gamma) return c == w.binary_gamma ? 0 : -1;
    if (c == w.baseline_gamma) return -1;
    return (c < w.baseline_gamma || w.baseline_gamma < 1 ? c - 1 : c - 2) * ncolx;
  };
  for (int64_t g = 1; g <= nstr; ++g)
    for (int64_t c = 1; c <= nc; ++c) {
      const int64_t m = slot(c), at = ncolx * ((c - 1) + nc * (g - 1));
      if (m < 0 || m + ncolx > nbeta) continue;
      for (int64_t k = 0; k < ncolx; ++k) {
        const double se = a.beta_se[at + k];
        if (se > 0.0) tolerance[static_cast<size_t>(at + k)] = se * se - cov(g, m + k + 1, m + k + 1);
      }
    }
  covariance_to_user(scale, ncolx, nbeta, cov.data());
  for (int64_t g = 1; g <= nstr; ++g)
    for (int64_t c = 1; c <= nc; ++c) {
      const int64_t m = slot(c), at = ncolx * ((c - 1) + nc * (g - 1));
      if (m < 0 || m + ncolx > nbeta) continue;
      const double* tol = tolerance.data() + at;
      double intercept = tol[0];
      for (int64_t k = 1; k < ncolx; ++k) {
        const double per_unit = 1.0 / scale.spread(k, g);
        intercept += tol[k] * (scale.centre(k, g) * per_unit) * (scale.centre(k, g) * per_unit);
        double& se = a.beta_se[at + k];
        if (se > 0.0)
          se = std::sqrt(std::fmax(cov(g, m + k + 1, m + k + 1) + tol[k] * per_unit * per_unit, 0.0));
      }
      double& se = a.beta_se[at];
      if (se > 0.0) se = std::sqrt(std::fmax(cov(g, m + 1, m + 1) + intercept, 0.0));
    }
}

int32_t copy_standard_errors(zab_call& z) {
  const zab_args& a = z.args;
  error_type& err = z.obj.main_err;
  const es::mlresult_type& r = z.obj.result;
  if (fetch_out(es::get_std_errs_for_gamma, r, z.gamma_temp, a.gamma_se, z.shape.gamma(),
                "gamma_se", kWhere, err) != 0 ||
      fetch_out(es::get_std_errs_for_rho, r, z.rho_temp, a.rho_se, z.shape.rho(), "rho_se", kWhere,
                err) != 0 ||
      fetch_out(es::get_std_errs_for_beta, r, z.beta_temp, a.beta_se, z.shape.beta(), "beta_se",
                kWhere, err) != 0)
    return -1;
  if (es::get_cov_b(z.covb_temp, r, err) != 0) return -1;
  errors_to_user(z);
  copy_covb_blocks(z.covb_temp, a.covb, z.shape.nstr, a.ncovb);
  z.covb_written = true;
  z.covb_reference = z.obj.work.baseline_gamma;
  logical singular;
  es::get_info_matrix_singular(singular, r);
  const uint8_t low = static_cast<uint8_t>(singular.value & 0xFF);
  *a.info_matrix_singular = low;
  *a.se_valid = static_cast<uint8_t>(~low);
  return 0;
}

// The design-effect sums of the last standard-error driver; false when none were recorded.
// Any other refusal is a failure of the call (-1 in rc).
bool read_deff(zab_call& z, double& s, int32_t& n, bool& valid, int32_t& rc) {
  error_type scratch;
  logical v;
  rc = 0;
  if (es::get_deff(s, n, v, z.obj.result, scratch) == 0) {
    valid = static_cast<bool>(v);
    return true;
  }
  valid = false;
  if (z.obj.result.is_null.value & 1) {
    adopt_error_lines(scratch, z.obj.main_err);
    rc = -1;
  }
  return false;
}

// The cells the full model's standard errors held, on the refit's classes (a random start may
// label them otherwise), to be held by the refit's standard errors as well: the design effect of
// a test compares the traces of the two fits, which must run over the same parameters besides
// the test's coefficients.
void hold_full_model_cells(zab_call& z) {
  const zab_args& a = z.args;
  es::mlworkspace& w = z.obj.work;
  const int64_t nci = a.nci, nc = z.shape.nc, outer = z.shape.rho()[2] * z.shape.nstr;
  const std::vector<int64_t> order = match_classes(a.rho, w.new_rho.data(), nci, nc, outer);
  const std::vector<char>& full = z.full_held_cells;
  w.also_held_cells.assign(full.size(), 0);
  for (size_t at = 0; at < full.size(); ++at) {
    if (full[at] == 0) continue;
    const auto cell = static_cast<int64_t>(at);
    const int64_t j = cell % nci, c = cell / nci % nc, rest = cell / (nci * nc);
    w.also_held_cells[static_cast<size_t>(j + nci * (order[static_cast<size_t>(c)] + nc * rest))] = 1;
  }
}

// Statistic, p-value and status of one covariate test after a successful refit.
int32_t finish_test(zab_call& z, int64_t i, double df) {
  const zab_args& a = z.args;
  error_type& err = z.obj.main_err;
  if (refit_statistic(a, z.obj.result, i, err) != 0) return -1;

  if (survey_design(z)) {
    // Uncorrected statistics of weighted or clustered data would be misleading: without a
    // usable design effect for both models the test is flagged instead.
    bool corrected = false;
    if (z.deff_in_use && z.v_full && z.std_errs_possible) {
      hold_full_model_cells(z);
      const error_line* mark = z.obj.main_err.last_line;
      const int32_t se_rc = run_zab_se_driver(z);
      z.obj.work.also_held_cells.clear();
      if (se_rc != 0 && ran_short(z.obj.main_err, mark)) return -1;
      logical singular;
      es::get_info_matrix_singular(singular, z.obj.result);
      double s_red = 0.0;
      int32_t n_red = 0, rc = 0;
      bool v_red = false;
      const bool have = read_deff(z, s_red, n_red, v_red, rc);
      if (rc != 0) return -1;
      const double diff = z.s_full - s_red;
      const bool both = se_rc == 0 && !static_cast<bool>(singular) && have && v_red &&
                        static_cast<double>(z.n_full - n_red) == df && std::isfinite(diff);
      if (both && diff > 0.0) {
        a.tests.g2[i] = a.tests.g2[i] * df / diff;
        corrected = true;
      } else if (both) {
        // Both design effects stand, the refit's sum not below the full model's: nothing to
        // divide by, though the refit converged.
        a.tests.status[i] = ZOQCORE_TEST_DEFF_NOT_BELOW;
        corrected = true;
      }
    }
    if (!corrected) a.tests.status[i] = 3;
  }

  // A refit above the full model: the full fit stopped short of its maximum.
  if (!(a.tests.g2[i] > 0.0)) a.tests.status[i] = 5;
  return chi_square_p(a.tests.g2[i], df, a.tests.p[i], err);
}

// Seeds of the refits' random starts: the run's own starts first, then further draws from the
// same generator, so a run with a seed repeats its tests.
std::vector<int32_t> refit_seeds(zab_call& z) {
  const zab_args& a = z.args;
  const int64_t n = std::max<int64_t>(z.shape.nstarts, kLeastRefitStarts);
  if (a.nstarts < 2) return draw_refit_seeds(a.seed, n);
  std::vector<int32_t> seeds(a.start_seeds, a.start_seeds + z.shape.nstarts);
  while (static_cast<int64_t>(seeds.size()) < n) seeds.push_back(draw_start_seed(z.rng));
  return seeds;
}

// The patterns the refits read in place of the cases, or null.
const case_patterns* refit_patterns(const zab_call& z) {
  return z.refit_cases.count > 0 ? &z.refit_cases : nullptr;
}

// Without its one covariate the model reads a case by its answers and group alone, so the
// refits fit the patterns of alike cases (not weighted or clustered cases: the design effect
// reads them one by one). Storage that runs short only leaves the cases as they are.
bool fold_refit_cases(zab_call& z) {
  const zab_args& a = z.args;
  if (a.ncov != 1 || survey_design(z)) return false;
  try {
    return fold_cases(a.y, z.shape.nkase, a.nci, a.nstr >= 2 ? a.strata : nullptr,
                      a.use_freq ? a.freq : nullptr, z.refit_cases);
  } catch (const std::bad_alloc&) {
    z.refit_cases = {};
    return false;
  }
}

// The model without the covariate the call left out of its cov2, in the records of `track` (the
// call itself or one of its tracks).
int32_t put_reduced_model(zab_call& track, const zab_call& z) {
  const zab_args& a = z.args;
  error_type& err = track.obj.main_err;
  pm::param_type& p = *track.obj.param;
  if (a.ncov >= 2 &&
      ds::put_cov({z.cov2.data(), z.shape.nkase, a.ncov - 1}, *track.obj.dataset, err) != 0)
    return -1;
  if (put_zab_shape(track, a.ncov - 1) != 0) return -1;
  if (a.ncov >= 2 && put_zab_coding(track) != 0) return -1;
  if (put_zab_restrictions(track) != 0) return -1;
  if (z.stabilization &&
      pm::put_beta_stabilizing_prior(z.stabilizing_prior, a.beta_prior_strength, p, err) != 0)
    return -1;
  if (z.use_rho_prior && put_zab_rho_prior(track, refit_patterns(z)) != 0) return -1;
  return 0;
}

// A track for the refits: the call's data set and model with one covariate fewer.
int32_t set_up_refit_track(const zab_call& z, zab_call& track) {
  const zab_args& a = track.args;
  if (dynamic_allocation::copy_array(z.dims, track.dims, track.obj.main_err) != 0) return -1;
  if (load_zab_data_set(track, refit_patterns(z)) != 0) return -1;
  if (model::put_nc(a.nc, *track.obj.model, track.obj.main_err) != 0) return -1;
  return ds::put_ncov(a.ncov - 1, *track.obj.dataset, track.obj.main_err);
}

// Kept estimates, one set per place that fit_from_starts asks for.
struct kept_estimates {
  dynamic_array<double, 2> gamma;
  dynamic_array<double, 4> rho;
  dynamic_array<double, 3> beta;
  int32_t get(const pm::param_type& p, error_type& e) {
    if (pm::get_gamma(gamma, p, e) != 0 || pm::get_rho(rho, p, e) != 0) return -1;
    return pm::get_beta(beta, p, e);
  }
  int32_t put(pm::param_type& p, error_type& e) const {
    if (pm::put_gamma(gamma, p, e) != 0 || pm::put_rho(rho, p, e) != 0) return -1;
    return pm::put_beta(beta, p, e);
  }
};

// Builds the model without covariate i (0-based) and fits it from the full model's estimates
// and from the random starts, into the test error record, on the call and its other tracks.
int32_t refit_without(zab_call& z, const call_tracks<zab_call, zab_args>& tracks,
                      int32_t track_cores, int64_t i, const std::vector<int32_t>& seeds,
                      refit_outcome& outcome) {
  const zab_args& a = z.args;
  if (a.ncov >= 2) copy_columns_without(z.fit_cov(), z.shape.nkase, a.ncov, i, z.cov2.data());
  const std::array<int64_t, 3> bshape{a.ncov, z.shape.nc, z.shape.nstr};
  const std::vector<double> zero_beta(static_cast<size_t>(element_count(bshape)), 0.0);
  // The full model's coefficients without covariate i's row start the regression, in the units
  // of the columns the refit reads.
  std::vector<double> full_beta =
      a.ncov >= 2 ? without_row(a.beta, z.shape.beta()[0], element_count(z.shape.beta()), i + 1)
                  : zero_beta;
  coefficients_to_fit(z.scale, {.ncol = a.ncov, .per_group = z.shape.nc, .inner = z.shape.nc},
                      full_beta.data(), full_beta.data(), i);
  auto reduce = [&](zab_call& track) { return put_reduced_model(track, z); };
  auto load = [&](pm::param_type& p, error_type& e, int64_t k) {
    if (pm::put_gamma({a.gamma_start, z.shape.gamma()}, p, e) != 0) return -1;
    const std::vector<double>& beta = k == 0 ? full_beta : zero_beta;
    if (pm::put_beta({beta.data(), bshape}, p, e) != 0) return -1;
    if (k == 0) return pm::put_rho({a.rho, z.shape.rho()}, p, e);
    const int32_t seed = seeds[static_cast<size_t>(k - 1)];
    return pm::run_random_rho_startvals(p, e, seed, seed);
  };
  // Binary coding compares one latent class with the rest, so a random start's classes take the
  // labels of the full model's classes they resemble most before the start competes.
  auto align = [&](const refit_start_hooks& hooks, int32_t track, int64_t k, pm::param_type& p,
                   error_type& e) {
    return align_to_full_model(pm::get_rho, pm::put_rho, hooks, track, k, a.rho, z.shape.rho(), p,
                               e);
  };
  return refit_reduced_model<kept_estimates>(z, tracks, track_cores, seeds, reduce, load,
                                             a.use_binary_gamma, align, outcome, kWhere);
}

}  // namespace

namespace {

int32_t run_driver_here(zab_call& z, error_type& err) {
  es::mlworkspace& w = z.obj.work;
  es::mlresult_type& r = z.obj.result;
  if (z.constrained && !z.args.use_binary_gamma && !z.clustered)
    return es::run_compute_standard_errors_zab_restricted(w, r, err);
  if (z.args.use_binary_gamma)
    return z.meas_invar ? es::run_compute_standard_errors_zab_binary_meas_invar(w, r, err)
                        : es::run_compute_standard_errors_zab_binary(w, r, err);
  return z.meas_invar ? es::run_compute_standard_errors_zab_meas_invar(w, r, err)
                      : es::run_compute_standard_errors_zab(w, r, err);
}

}  // namespace

namespace {

// Settles the boundary of the fit in the workspace, keeping its estimates in z.fitted: the
// workspace is left at the settled maximum when a cell ended on the boundary, at the fitted
// estimates otherwise. A failure only leaves the call without standard errors (z.settle_rc),
// unless storage ran short (ran_short).
void settle_for_errors(zab_call& z) {
  es::mlworkspace& w = z.obj.work;
  error_type& err = z.obj.main_err;
  z.settle_moved = false;
  // A fit stopped short is settled nowhere and left as it stopped: its state, posteriors and
  // all, need not be kept or put back.
  const bool keep = static_cast<bool>(w.converged);
  z.settle_rc = keep ? es::save_fitted_state(w, z.fitted, err) : 0;
  if (z.settle_rc != 0) return;
  z.fitted_objective = es::objective(w);
  z.settle_rc = es::run_settle_boundary(w, z.fitted, z.settle_moved, z.settle_reached, err);
  if (keep && (z.settle_rc != 0 || !z.settle_moved) &&
      es::restore_fitted_state(w, z.fitted, err) != 0)
    z.settle_rc = -1;
}

// The driver where the settle left the workspace; the fitted estimates are put back afterwards
// for everything that follows.
int32_t errors_where_settled(zab_call& z) {
  const int32_t rc = z.settle_rc == 0 ? run_driver_here(z, z.obj.main_err) : -1;
  const bool back = !z.settle_moved || z.settle_rc != 0 ||
                    es::restore_fitted_state(z.obj.work, z.fitted, z.obj.main_err) == 0;
  z.fitted = {};
  return back ? rc : -1;
}

}  // namespace

namespace {


bool singular_information(const zab_call& z) {
  logical singular;
  es::get_info_matrix_singular(singular, z.obj.result);
  return static_cast<bool>(singular);
}

// Whether the standard errors' information is that of the restricted space (restricted.cpp).
bool restricted_space(const zab_call& z) {
  return z.constrained && !z.args.use_binary_gamma && !z.clustered;
}

// Of the values a step from the workspace's estimates to `gamma` and `rho` moves by more than
// `least` and by more than boundary::kStillMoving of themselves (a step the polish would go on
// after), the one it moves furthest, and by how much (in `factor`), in the terms of the
// rising_estimate; kind kRisingNone where there is none.
es::rising_estimate furthest_moved(const es::mlworkspace& w, const std::vector<double>& gamma,
                                   const std::vector<double>& rho, double least) {
  es::rising_estimate m;
  const int32_t nc = w.nc, nci = w.nci, nrcmax = w.nrcmax;
  // The first of values that move alike (the two of a row of two), whatever the rounding.
  const auto further = [&](double d, double p) {
    const double size = std::fabs(d);
    return size > least && size > es::boundary::kStillMoving * p &&
           size > std::fabs(m.factor) * (1.0 + 1e-9);
  };
  for (size_t k = 0; k < gamma.size(); ++k) {
    const double p = w.new_gamma.data()[k], d = gamma[k] - p;
    if (!further(d, p)) continue;
    const auto c = static_cast<int32_t>(k % static_cast<size_t>(nc));
    m = {es::kRisingGamma, {c + 1, static_cast<int32_t>(k / static_cast<size_t>(nc)) + 1}, p, d};
  }
  for (size_t k = 0; k < rho.size(); ++k) {
    const double p = w.new_rho.data()[k], d = rho[k] - p;
    if (!further(d, p)) continue;
    auto rest = static_cast<int32_t>(k);
    const int32_t j = rest % nci + 1;
    rest /= nci;
    const int32_t c = rest % nc + 1;
    rest /= nc;
    m = {es::kRisingRho, {j, c, rest % nrcmax + 1, rest / nrcmax + 1}, p, d};
  }
  return m;
}

// Where the workspace's point has an information that is positive definite and Newton's step
// from it (the driver's last) promises a rise beyond rounding and would still move a value by
// more than the criterion, and by more than the steps end after: that value, its change in
// `factor`. The point is then not the maximum, whatever the steps before it did.
es::rising_estimate still_moving(zab_call& z) {
  const es::mlworkspace& w = z.obj.work;
  std::vector<double> gamma, rho;
  // A step whose promised rise is within the objective's rounding goes along a ridge the data
  // leave flat (a model they do not identify), not up to a maximum.
  const es::mlresult_type& r = z.obj.result;
  if (singular_information(z) || es::not_lower(es::objective(w), es::objective(w) + r.newton_rise))
    return {};
  if (!es::newton_point(w, r, gamma, rho)) {
    // A step that leaves (0, 1) in the probabilities and in their logits alike is far from a
    // maximum (a class that GAMMA PRIOR takes up from next to 0): its change in the
    // probabilities still says what moves.
    const bool linear = !r.linear_step_rho.empty();
    const std::vector<double>& dg = linear ? r.linear_step_gamma : r.step_gamma;
    const std::vector<double>& dr = linear ? r.linear_step_rho : r.step_rho;
    if (dr.empty()) return {};
    gamma.assign(w.new_gamma.data(), w.new_gamma.data() + w.new_gamma.size());
    rho.assign(w.new_rho.data(), w.new_rho.data() + w.new_rho.size());
    for (size_t k = 0; k < dg.size() && k < gamma.size(); ++k) gamma[k] += dg[k];
    for (size_t k = 0; k < dr.size() && k < rho.size(); ++k) rho[k] += dr[k];
  }
  return furthest_moved(w, gamma, rho, w.criterion);
}

// The driver where the settle left the workspace, then Newton steps to the maximum of a fit that
// reached one, the driver again at each point they move to. A point whose information cannot be
// inverted may lie on the way (a value below half its maximum that few answers inform), and the
// steps go on from it; where they end at such a point (or the driver fails, storage apart) they
// went along a ridge, not to a maximum: the last point whose information was inverted is kept,
// with its standard errors. A saddle is no maximum either, and the steps start from it all the
// same (damped where Newton's cannot be taken). Where the steps end short of the maximum, the
// value Newton's step would still move is kept in `still_moving`.
int32_t errors_at_maximum(zab_call& z) {
  es::mlworkspace& w = z.obj.work;
  error_type& err = z.obj.main_err;
  z.refined = false;
  z.still_moving = {};
  const int32_t rc = run_driver_here(z, err);
  if (!static_cast<bool>(w.converged) || !z.settle_reached || rc != 0) return rc;
  // A point whose information is not positive definite is climbed only where what the fit
  // maximises rises along a direction of negative curvature (a saddle, or a point on the way up
  // a ridge), not where it is only flat (a model the data do not identify).
  if (singular_information(z)) {
    bool rises = false;
    if (es::rises_off_saddle(w, z.obj.result, restricted_space(z), rises, err) != 0) return -1;
    if (!rises) return 0;
  }
  es::fitted_state_type good;
  if (es::save_fitted_state(w, good, err) != 0) return -1;
  double good_value = es::objective(w);
  std::vector<double> first_gamma, first_rho;  // where the first step from `good` went
  bool away = false;  // the workspace has moved past `good`
  for (int k = 0; k < es::boundary::kPolishSteps; ++k) {
    bool taken = false, rose = false;
    if (es::take_newton_step(w, z.obj.result, es::boundary::kNegligibleStep, taken, rose, err) !=
        0)
      return -1;
    if (!taken) break;
    if (!away) {
      first_gamma.assign(w.new_gamma.data(), w.new_gamma.data() + w.new_gamma.size());
      first_rho.assign(w.new_rho.data(), w.new_rho.data() + w.new_rho.size());
    }
    away = true;
    error_type there;
    const int32_t there_rc = run_driver_here(z, there);
    if (there_rc != 0 && ran_short(there, nullptr)) {
      adopt_error_lines(there, err);
      return -1;
    }
    if (there_rc != 0) break;
    if (singular_information(z)) continue;
    z.refined = true;
    away = false;
    if (es::save_fitted_state(w, good, err) != 0) return -1;
    good_value = es::objective(w);
    // A step with no rise beyond rounding was read from a score that rounding decides: the
    // maximum is reached to the standard errors' precision.
    if (!rose) break;
  }
  // Steps that rose beyond rounding from `good` and found no point whose information is positive
  // definite went up a ridge (a small class whose size and cells trade, the EM creeping along
  // it): `good` is no maximum. Where its information gives no Newton step to name, the first
  // step's largest move says what was still moving.
  const bool climbed = away && es::higher(es::objective(w), good_value);
  if (away) {
    if (es::restore_fitted_state(w, good, err) != 0) return -1;
    const int32_t back = run_driver_here(z, err);
    if (back != 0) return back;
  }
  z.still_moving = still_moving(z);
  if (climbed && z.still_moving.kind == es::kRisingNone)
    z.still_moving = furthest_moved(w, first_gamma, first_rho, w.criterion);
  return 0;
}

// A converged point whose information is not positive definite, with a direction along which
// what the fit maximises rises: a saddle, which the EM can meet its criterion at as well as at a
// maximum.
int32_t check_saddle(zab_call& z) {
  if (!static_cast<bool>(z.obj.work.converged) || !singular_information(z)) return 0;
  bool rises = false;
  if (es::rises_off_saddle(z.obj.work, z.obj.result, restricted_space(z), rises,
                           z.obj.main_err) != 0)
    return -1;
  z.obj.not_a_maximum = rises;
  return 0;
}

// The point the standard errors were taken at becomes the reported one where the settle
// reached the maximum, the model has no covariates and the point is no lower than the fit's in
// what the fit maximises (the log-likelihood, plus the log prior under a prior);
// otherwise the fit's own estimates are put back. Either way the workspace and the parameter set hold the reported point.
int32_t report_point(zab_call& z) {
  es::mlworkspace& w = z.obj.work;
  error_type& err = z.obj.main_err;
  const bool moved = z.settle_rc == 0 && (z.settle_moved || z.refined);
  const bool here = moved && z.se_rc == 0 && z.settle_reached && z.args.ncov == 0 &&
                    es::not_lower(es::objective(w), z.fitted_objective);
  if (moved && !here && es::restore_fitted_state(w, z.fitted, err) != 0) return -1;
  z.fitted = {};
  if (!here) return 0;
  z.obj.result.loglik = w.loglik;
  *z.args.fit.loglik = w.loglik;
  pm::param_type* param = nullptr;
  if (es::get_param(param, w, err) != 0) return -1;
  return es::retrieve_parameters_from_workspace(*param, w, err);
}

}  // namespace

int32_t run_zab_se_driver(zab_call& z) {
  settle_for_errors(z);
  return errors_where_settled(z);
}

int32_t run_zab_settle(zab_call& z) {
  check_eligibility(z);
  z.se_rc = -1;
  if (z.std_errs_possible) {
    const error_line* mark = z.obj.main_err.last_line;
    settle_for_errors(z);
    z.se_rc = z.settle_rc == 0 ? errors_at_maximum(z) : -1;
    if (z.still_moving.kind != es::kRisingNone) {
      z.obj.work.converged = false;
      *z.args.fit.converged = 0;
      z.obj.still_moving = z.still_moving;
    }
    if (z.se_rc == 0 && check_saddle(z) != 0) return -1;
    if (z.se_rc != 0 && ran_short(z.obj.main_err, mark)) return -1;
    if (report_point(z) != 0) return -1;
  }
  return run_zab_point(z);
}

int32_t run_zab_standard_errors(zab_call& z) {
  const zab_args& a = z.args;
  if (z.std_errs_possible) {
    if (z.se_rc == 0) {
      if (copy_standard_errors(z) != 0) return -1;
      z.obj.boundary_unsettled = !z.settle_reached;
    } else {
      // Survived: no standard errors; the driver's lines stay behind.
      logical singular;
      es::get_info_matrix_singular(singular, z.obj.result);
      *a.info_matrix_singular = static_cast<uint8_t>(singular.value & 0xFF);
      if (!static_cast<bool>(singular)) z.se_withheld = ZOQCORE_SE_FAILED;
    }
  }
  z.obj.se_withheld = z.se_withheld;
  z.deff_in_use = survey_design(z) && byte_is_true(*a.se_valid);
  *a.mean_deff = kNoDeff;
  z.v_full = false;
  if (z.deff_in_use) {
    int32_t rc = 0;
    bool valid = false;
    if (read_deff(z, z.s_full, z.n_full, valid, rc)) {
      z.v_full = valid;
      z.full_held_cells = es::held_rho_cells(z.obj.work, a.use_binary_gamma);
      *a.mean_deff = z.s_full / static_cast<double>(static_cast<float>(z.n_full));
    } else if (rc != 0) {
      return -1;
    }
  }
  return 0;
}

int32_t run_zab_covariate_tests(zab_call& z) {
  const zab_args& a = z.args;
  if (a.ncov < 1 || a.skip_beta_tests || !byte_is_true(*a.fit.converged)) return 0;
  error_type& err = z.obj.main_err;
  if (a.ncov >= 2 &&
      da::dbl2_alloc(z.cov2, a.nkase, a.ncov - 1, err, {}, {}, "runzab: cov2") != 0)
    return -1;
  if (fold_refit_cases(z) && load_zab_data_set(z, &z.refit_cases) != 0) return -1;
  if (ds::put_ncov(a.ncov - 1, *z.obj.dataset, err) != 0) return -1;
  // Coefficients the covariate adds: one per group with binary coding, nc - 1 otherwise.
  const double df = a.use_binary_gamma ? double(a.nstr) : double(a.nc - 1) * double(a.nstr);
  const std::vector<int32_t> seeds = refit_seeds(z);
  const es::track_plan plan =
      plan_zab_tracks(z, static_cast<int64_t>(seeds.size()) + 1, a.ncov - 1,
                      refit_patterns(z) != nullptr ? z.refit_cases.count : z.shape.nkase);
  return run_refit_tests<zab_call, zab_args>(
      z, release_zab_arrays, plan, a.ncov, seeds,
      [&](zab_call& track) { return set_up_refit_track(z, track); },
      [&](const call_tracks<zab_call, zab_args>& tracks, int32_t cores, int64_t i,
          refit_outcome& outcome) { return refit_without(z, tracks, cores, i, seeds, outcome); },
      [&](int64_t i) { return finish_test(z, i, df); });
}

}  // namespace zoq::api
