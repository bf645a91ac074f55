/*
 * Loads a parameter set into an ML workspace that already holds a data set and a model. put_param
 * first checks the workspace state and compares the set's dimensions with it.
 * load_mlworkspace_param then runs a fixed sequence: it allocates the fit's arrays and zeroed
 * accumulators as load_mode asks, copies the class-side values and priors, then the status-side
 * values and priors, then the restriction codes with their validity checks. Last it derives the
 * per-case copies of the group probabilities, the parameter counts, the cell count and degrees of
 * freedom, and the stabilizing pseudo-posteriors. Each step reports into err, and the sequence
 * stops at the first failure; a side with no items gets arrays of ones in place of loaded values.
 */
#include "core/estimation/workspace/params.h"

#include <string>
#include <string_view>

#include "core/storage/typed_allocation.h"
#include "core/estimation/workspace/load.h"
#include "core/estimation/workspace/restrictions.h"
#include "core/model/param_restrict.h"
#include "core/storage/allocation.h"

namespace zoq::estimation {

namespace pm = zoq::param;

namespace {

// Location names for errors: kPut for the checks in put_param, kLoad for every step of the load
// behind it, whichever helper raises them.
constexpr std::string_view kPut = "put_param";
constexpr std::string_view kLoad = "load_mlworkspace_param";

// The load's own allocations: code 200 carries "load_mlworkspace_param: work%<field>".
template <class T, int R, class... U>
bool make(dynamic_array<T, R>& a, error_type& err, std::string_view field, U... ub) {
  // Returns true only when the allocator returns 0; the labelled error is written into err by the
  // allocator, so callers only pass failure up as false or -1.
  return dynamic_allocation::alloc(a, err, "load_mlworkspace_param: work%" + std::string(field), ub...) == 0;
}
template <class T, int R, class... U>
bool make_filled(dynamic_array<T, R>& a, error_type& err, std::string_view field, T value,
                 U... ub) {
  // The fill runs only after a successful allocation. Accumulators are filled with 0.0, absent
  // sides with 1.0, and default restriction codes with int32_t{1}.
  if (!make(a, err, field, ub...)) return false;
  a.fill(value);
  return true;
}

// Both scans walk the flat storage from data() for size() elements, so they see every cell
// whatever the rank, and they stop at the first match.
template <class T, int R>
bool any_at_least(const dynamic_array<T, R>& a, T v) {
  const T* d = a.data();
  for (int64_t i = 0; i < a.size(); ++i)
    if (d[i] >= v) return true;
  return false;
}
template <class T, int R>
bool any_equal(const dynamic_array<T, R>& a, T v) {
  const T* d = a.data();
  for (int64_t i = 0; i < a.size(); ++i)
    if (d[i] == v) return true;
  return false;
}

// Step 1 and 2 of the load: arrays filled later, and the cleared M-step accumulators.
bool allocate_fit_arrays(mlworkspace& w, load_mode mode, error_type& err) {
  // Shorthands for the workspace sizes. cls and sta tell whether the model has class items or
  // status items; fit marks the lean load_mode::fit, which skips arrays the fit makes itself.
  const int32_t n = w.nkase, nc = w.nc, ns = w.ns, nt = w.nt, g = w.nstr;
  const bool cls = w.nci >= 1, sta = w.ni >= 1, fit = mode == load_mode::fit;
  if (!make(w.post_cls, err, "post_cls", n, nc)) return false;
  // A latent class model has one status: its status posteriors and initial-status
  // probabilities would only repeat post_cls and ones (data augmentation makes the former).
  // The fit makes the status and the pair posteriors when a step asks for them (see
  // times_pass and em_finish).
  if (sta && !fit && !make(w.post_cls_sta, err, "post_cls_sta", n, nc, ns, nt))
    return false;
  // The adjacent-time pair posteriors (from, to, nt - 1 steps) are made only outside fit mode, and
  // this test does not look at sta.
  if (!fit && !make(w.post_cls_adj_sta, err, "post_cls_adj_sta", n, nc, ns, ns, nt - 1))
    return false;
  // Rows to hold per case, the others per group.
  auto per_case = [&](auto& values, bool own, std::string_view field, auto... ub) {
    // A row held per group is not allocated here. Only owned rows are sized and marked per_case,
    // which is the flag set_per_case_values tests later.
    if (!own) return true;
    if (!make(values.rows(), err, field, ub...)) return false;
    values.hold(values_held::per_case);
    return true;
  };
  // gamma is held per group only in a fit of a model without status items and without covariates;
  // for example fit, ni = 0 and ncov = 0 give own = false.
  if (!per_case(w.gamma_by_kase, !(fit && !sta && w.ncov <= 0), "gamma_by_kase", n, nc))
    return false;
  if (cls) {
    // These sums are sized but not filled here, unlike the accumulators further down.
    if (!make(w.sum_fix_rho, err, "sum_fix_rho", w.nci, nc, g)) return false;
    if (!make(w.sum_fix_gamma, err, "sum_fix_gamma", g)) return false;
  }
  // Without covariates on them every case of a group has its group's initial-status and
  // transition probabilities, which the fit's E-steps read from the group values.
  const bool case_delta = !fit || w.ncov_delta >= 1;
  const bool case_tau = !fit || w.ncov_tau >= 1;
  // delta rows per case exist only with status items, and in fit mode only when delta has
  // covariates.
  if (!per_case(w.delta_by_kase, sta && case_delta, "delta_by_kase", n, ns, nc)) return false;
  if (sta) {
    if (!make(w.sum_fix_big_rho, err, "sum_fix_big_rho", w.ni, ns, nt, nc, g)) return false;
    // The extents run (case, to, from, step, class), the order in which set_per_case_values writes
    // them.
    if (!per_case(w.tau_by_kase, case_tau, "tau_by_kase", n, ns, ns, nt - 1, nc)) return false;
    if (!make(w.sum_fix_delta, err, "sum_fix_delta", nt, nc, g)) return false;
    if (!make(w.sum_fix_tau, err, "sum_fix_tau", ns, nt - 1, nc, g)) return false;
  }
  // The fit makes the pseudo-posteriors of a stabilizing prior only when it has that prior.
  if (sta && !fit) {
    if (!make(w.prior_post_cls_sta, err, "prior_post_cls_sta", n, nc, ns)) return false;
    if (!make(w.prior_post_cls_adj_sta, err, "prior_post_cls_adj_sta", n, nc, ns, ns, nt - 1))
      return false;
  }

  if (cls) {
    // Every accumulator starts at 0.0 on each load, so the M-step can add into it without sums
    // left from an earlier load.
    if (!make_filled(w.rho_numerator, err, "rho_numerator", 0.0, w.nci, nc, w.nrcmax, g))
      return false;
    if (!make_filled(w.rho_denominator, err, "rho_denominator", 0.0, w.nci, nc, g)) return false;
    if (!make_filled(w.gamma_numerator, err, "gamma_numerator", 0.0, nc, g)) return false;
    if (!make_filled(w.gamma_denominator, err, "gamma_denominator", 0.0, g)) return false;
  }
  if (sta) {
    if (!make_filled(w.big_rho_numerator, err, "big_rho_numerator", 0.0, w.ni, ns, w.nrsmax, nt,
                     nc, g))
      return false;
    if (!make_filled(w.big_rho_denominator, err, "big_rho_denominator", 0.0, w.ni, ns, nt, nc,
                     g))
      return false;
    if (!make_filled(w.delta_numerator, err, "delta_numerator", 0.0, ns, nc, g)) return false;
    if (!make_filled(w.delta_denominator, err, "delta_denominator", 0.0, nc, g)) return false;
    if (!make_filled(w.tau_numerator, err, "tau_numerator", 0.0, ns, ns, nt - 1, nc, g))
      return false;
    if (!make_filled(w.tau_denominator, err, "tau_denominator", 0.0, ns, nt - 1, nc, g))
      return false;
  }
  return true;
}

// A getter of the parameter set into a workspace field, with the load's line on failure.
#define ZOQ_LOAD(call, line) \
  if ((call) != 0) return report_error(err, location(kLoad, kModule), {line})

// Class side. With no class items, gamma becomes all ones (nc x nstr) and nothing else on this
// side is loaded; otherwise both the new_ and old_ copies start from the set's values.
int32_t load_class_values(mlworkspace& w, const pm::param_type& p, error_type& err) {
  if (w.nci == 0) {
    if (!make_filled(w.new_gamma, err, "new_gamma", 1.0, w.nc, w.nstr)) return -1;
    if (!make_filled(w.old_gamma, err, "old_gamma", 1.0, w.nc, w.nstr)) return -1;
    return 0;
  }
  ZOQ_LOAD(pm::get_gamma(w.new_gamma, p, err), "Could not get work%new_gamma.");
  ZOQ_LOAD(pm::get_gamma(w.old_gamma, p, err), "Could not get work%old_gamma.");
  // The coding flag and its table are read without checking the getters' results. The flag picks
  // which of binary_gamma or baseline_gamma is filled, and load_restrictions reads it later.
  pm::get_gamma_is_binary(w.gamma_binary_regression, p, err);
  if (static_cast<bool>(w.gamma_binary_regression))
    pm::get_binary_gamma(w.binary_gamma, p, err);
  else
    pm::get_baseline_gamma(w.baseline_gamma, p, err);
  ZOQ_LOAD(pm::get_beta(w.new_beta, p, err), "Could not get work%new_beta.");
  ZOQ_LOAD(pm::get_beta(w.old_beta, p, err), "Could not get work%old_beta.");
  ZOQ_LOAD(pm::get_rho(w.new_rho, p, err), "Could not get work%new_rho.");
  ZOQ_LOAD(pm::get_rho(w.old_rho, p, err), "Could not get work%old_rho.");
  // A prior's table and its effective sample size are fetched only when the set flags that prior,
  // so an unflagged prior leaves those fields as they were.
  pm::get_rho_prior_specified(w.use_rho_prior, p, err);
  if (static_cast<bool>(w.use_rho_prior)) {
    ZOQ_LOAD(pm::get_rho_prior(w.rho_prior, p, err), "Could not get work%rho_prior.");
    ZOQ_LOAD(pm::get_rho_prior_ess(w.rho_prior_ess, p, err), "Could not get work%rho_prior_ess.");
  }
  pm::get_gamma_prior_specified(w.inrformative_gamma_prior, p, err);
  if (static_cast<bool>(w.inrformative_gamma_prior)) {
    ZOQ_LOAD(pm::get_gamma_prior(w.gamma_prior, p, err), "Could not get work%gamma_prior.");
    ZOQ_LOAD(pm::get_gamma_prior_ess(w.gamma_prior_ess, p, err),
             "Could not get work%gamma_prior_ess.");
  }
  pm::get_beta_stabilizing_prior_specified(w.use_beta_stabilizing_prior, p, err);
  if (static_cast<bool>(w.use_beta_stabilizing_prior)) {
    ZOQ_LOAD(pm::get_beta_stabilizing_prior(w.beta_stabilizing_prior, p, err),
             "Could not get work%beta_stabilizing_prior.");
    ZOQ_LOAD(pm::get_beta_stabilizing_prior_ess(w.beta_stabilizing_prior_ess, p, err),
             "Could not get work%beta_stabilizing_prior_ess.");
  }
  return 0;
}

// The status side mirrors the class side: with no status items, delta becomes ones (ns x nc x
// nstr), and tau, big_rho and their priors are not loaded.
int32_t load_status_values(mlworkspace& w, const pm::param_type& p, error_type& err) {
  if (w.ni == 0) {
    if (!make_filled(w.new_delta, err, "new_delta", 1.0, w.ns, w.nc, w.nstr)) return -1;
    if (!make_filled(w.old_delta, err, "old_delta", 1.0, w.ns, w.nc, w.nstr)) return -1;
    return 0;
  }
  ZOQ_LOAD(pm::get_delta(w.new_delta, p, err), "Could not get work%new_delta.");
  ZOQ_LOAD(pm::get_delta(w.old_delta, p, err), "Could not get work%old_delta.");
  pm::get_delta_is_binary(w.delta_binary_regression, p, err);
  if (static_cast<bool>(w.delta_binary_regression))
    pm::get_binary_delta(w.binary_delta, p, err);
  else
    pm::get_baseline_delta(w.baseline_delta, p, err);
  // Unlike delta's, the tau coding table is checked: a failed getter stops the load.
  pm::get_tau_is_binary(w.tau_binary_regression, p, err);
  if (static_cast<bool>(w.tau_binary_regression)) {
    ZOQ_LOAD(pm::get_binary_tau(w.binary_tau, p, err), "Could not transfer work%binary_tau.");
  } else {
    ZOQ_LOAD(pm::get_baseline_tau(w.baseline_tau, p, err),
             "Could not transfer work%baseline_tau.");
  }
  ZOQ_LOAD(pm::get_delta_beta(w.new_delta_beta, p, err), "Could not get work%new_delta_beta.");
  ZOQ_LOAD(pm::get_delta_beta(w.old_delta_beta, p, err), "Could not get work%old_delta_beta.");
  ZOQ_LOAD(pm::get_tau(w.new_tau, p, err), "Could not get work%new_tau.");
  ZOQ_LOAD(pm::get_tau(w.old_tau, p, err), "Could not get work%old_tau.");
  ZOQ_LOAD(pm::get_tau_beta(w.new_tau_beta, p, err), "Could not get work%new_tau_beta.");
  ZOQ_LOAD(pm::get_tau_beta(w.old_tau_beta, p, err), "Could not get work%old_tau_beta.");
  ZOQ_LOAD(pm::get_big_rho(w.new_big_rho, p, err), "Could not get work%oldbig_rho.");
  ZOQ_LOAD(pm::get_big_rho(w.old_big_rho, p, err), "Could not get work%old_big_rho.");
  pm::get_big_rho_prior_specified(w.inrformative_big_rho_prior, p, err);
  if (static_cast<bool>(w.inrformative_big_rho_prior)) {
    ZOQ_LOAD(pm::get_big_rho_prior(w.big_rho_prior, p, err), "Could not get work%big_rho_prior.");
    ZOQ_LOAD(pm::get_big_rho_prior_ess(w.big_rho_prior_ess, p, err),
             "Could not get work%big_rho_prior_ess.");
  }
  pm::get_delta_prior_specified(w.inrformative_delta_prior, p, err);
  if (static_cast<bool>(w.inrformative_delta_prior)) {
    ZOQ_LOAD(pm::get_delta_prior(w.delta_prior, p, err), "Could not get work%delta_prior.");
    ZOQ_LOAD(pm::get_delta_prior_ess(w.delta_prior_ess, p, err),
             "Could not get work%delta_prior_ess.");
  }
  pm::get_tau_prior_specified(w.use_tau_prior, p, err);
  if (static_cast<bool>(w.use_tau_prior)) {
    ZOQ_LOAD(pm::get_tau_prior(w.tau_prior, p, err), "Could not get work%tau_prior.");
    ZOQ_LOAD(pm::get_tau_prior_ess(w.tau_prior_ess, p, err), "Could not get work%tau_prior_ess.");
  }
  pm::get_delta_beta_stabilizing_prior_specified(w.use_delta_beta_stabilizing_prior, p, err);
  if (static_cast<bool>(w.use_delta_beta_stabilizing_prior)) {
    ZOQ_LOAD(pm::get_delta_beta_stabilizing_prior(w.delta_beta_stabilizing_prior, p, err),
             "Could not get work%delta_beta_stabilizing_prior.");
    ZOQ_LOAD(pm::get_delta_beta_stabilizing_prior_ess(w.delta_beta_stabilizing_prior_ess, p, err),
             "Could not get work%delta_beta_stabilizing_prior_ess.");
  }
  pm::get_tau_beta_stabilizing_prior_specified(w.use_tau_beta_stabilizing_prior, p, err);
  if (static_cast<bool>(w.use_tau_beta_stabilizing_prior)) {
    ZOQ_LOAD(pm::get_tau_beta_stabilizing_prior(w.tau_beta_stabilizing_prior, p, err),
             "Could not get work%tau_beta_stabilizing_prior.");
    ZOQ_LOAD(pm::get_tau_beta_stabilizing_prior_ess(w.tau_beta_stabilizing_prior_ess, p, err),
             "Could not get work%tau_beta_stabilizing_prior_ess.");
  }
  return 0;
}

// The regressions cannot honour equality labels with covariates, nor a fixed cell under
// binary coding (its complement would be fixed too).
constexpr std::string_view kWithCovariates = "when covariates are specified in the model.";
constexpr std::string_view kUnderBinary = "when binary logistic regression has been specified.";

// As the messages below show, code 0 fixes a cell and codes of 2 or more are equality labels. With
// no class items gamma gets all 1s (nc x nstr), so neither gamma check can fire, since no entry is
// 0 or at least 2.
int32_t load_restrictions(mlworkspace& w, const pm::param_type& p, error_type& err) {
  if (w.nci == 0) {
    if (!make_filled(w.gamma_restrictions, err, "gamma_restrictions", int32_t{1}, w.nc, w.nstr))
      return -1;
  } else {
    ZOQ_LOAD(pm::get_gamma_restrictions(w.gamma_restrictions, p, err),
             "Could not transfer param%gamma_restrictions.");
  }
  // Equality labels are refused whenever any covariate exists; for example ncov = 1 and a single
  // code of 2 anywhere in gamma_restrictions stops the load.
  if (w.ncov >= 1 && any_at_least(w.gamma_restrictions, 2))
    return report_error(err, location(kLoad, kModule),
                        {"Gamma parameter equality restrictions are not allowed", kWithCovariates});
  // gamma_binary_regression was set by load_class_values, which has to run before this function.
  if (static_cast<bool>(w.gamma_binary_regression) && any_equal(w.gamma_restrictions, 0))
    return report_error(err, location(kLoad, kModule),
                        {"Fixed (0) gamma parameter restrictions are not allowed", kUnderBinary});
  if (w.nci >= 1) {
    // As with the other flag getters, the equal-across-strata getter's result is not checked.
    pm::get_rho_equal_across_strata(w.rho_equal_across_strata, p, err);
    ZOQ_LOAD(pm::get_rho_restrictions(w.rho_restrictions, p, err),
             "Could not transfer param%rho_restrictions.");
  }

  if (w.ni == 0) {
    if (!make_filled(w.delta_restrictions, err, "delta_restrictions", int32_t{1}, w.ns, w.nc,
                     w.nstr))
      return -1;
  } else {
    ZOQ_LOAD(pm::get_delta_restrictions(w.delta_restrictions, p, err),
             "Could not transfer param%delta_restrictions.");
  }
  // delta's checks look only at ncov_delta, the covariates on delta, and not at ncov.
  if (w.ncov_delta >= 1 && any_at_least(w.delta_restrictions, 2))
    return report_error(err, location(kLoad, kModule),
                        {"Delta parameter equality restrictions are not allowed", kWithCovariates});
  if (static_cast<bool>(w.delta_binary_regression) && any_equal(w.delta_restrictions, 0))
    return report_error(err, location(kLoad, kModule),
                        {"Fixed (0) delta parameter restrictions are not allowed", kUnderBinary});
  // big_rho and tau codes exist only with status items, so the tau checks sit inside this branch.
  if (w.ni >= 1) {
    pm::get_big_rho_equal_across_strata(w.big_rho_equal_across_strata, p, err);
    pm::get_big_rho_equal_across_class(w.big_rho_equal_across_class, p, err);
    pm::get_big_rho_equal_across_time(w.big_rho_equal_across_time, p, err);
    ZOQ_LOAD(pm::get_big_rho_restrictions(w.big_rho_restrictions, p, err),
             "Could not transfer param%big_rho_restrictions.");
    ZOQ_LOAD(pm::get_tau_restrictions(w.tau_restrictions, p, err),
             "Could not transfer param%tau_restrictions.");
    if (w.ncov_tau >= 1 && any_at_least(w.tau_restrictions, 2))
      return report_error(err, location(kLoad, kModule),
                          {"Tau parameter equality restrictions are not allowed", kWithCovariates});
    if (static_cast<bool>(w.tau_binary_regression) && any_equal(w.tau_restrictions, 0))
      return report_error(err, location(kLoad, kModule),
                          {"Fixed (0) tau parameter restrictions are not allowed", kUnderBinary});
  }
  return 0;
}

#undef ZOQ_LOAD

// ---- Derived state ------------------------------------------------------------------------

// Every case starts from its group's probabilities.
void set_per_case_values(mlworkspace& w) {
  // Values all held per group (a fit without covariates): no case to visit.
  const bool any = w.gamma_by_kase.per_case() ||
                   (w.ni >= 1 && (w.delta_by_kase.per_case() ||
                                  (w.nt >= 2 && w.tau_by_kase.per_case())));
  // When no array is held per case, `any` also ends the outer loop at once. Cases are visited
  // through kase_by_str, the case indices of group g, so each case gets its group's new_ values,
  // not old_.
  for (int32_t g = 1; any && g <= w.nstr; ++g) {
    for (int32_t j = 1; j <= w.nkase_by_str(g); ++j) {
      const int32_t k = w.kase_by_str(j, g);
      for (int32_t c = 1; c <= w.nc; ++c) {
        if (w.gamma_by_kase.per_case()) w.gamma_by_kase(k, c) = w.new_gamma(c, g);
        // Without status items there is no delta or tau to copy.
        if (w.ni < 1) continue;
        if (w.delta_by_kase.per_case())
          for (int32_t s = 1; s <= w.ns; ++s) w.delta_by_kase(k, s, c) = w.new_delta(s, c, g);
        // Transitions need at least two times; with nt = 1 there is no step to copy.
        if (w.nt < 2 || !w.tau_by_kase.per_case()) continue;
        // The group table runs (to, from, step, class, group) and the case table (case, to, from,
        // step, class), so st and sf keep the same roles in both.
        for (int32_t t = 1; t <= w.nt - 1; ++t)
          for (int32_t sf = 1; sf <= w.ns; ++sf)
            for (int32_t st = 1; st <= w.ns; ++st)
              w.tau_by_kase(k, st, sf, t, c) = w.new_tau(st, sf, t, c, g);
      }
    }
  }
  // Every case holds some group's values.
  w.delta_by_kase.note_least(least_positive(w.new_delta.data(), w.new_delta.size()));
  // These calls run whether or not the rows are held per case.
  w.tau_by_kase.note_least(least_positive(w.new_tau.data(), w.new_tau.size()));
}

// Runs the restriction analysers for the sides that have items, in the order rho, gamma, big_rho,
// delta, tau, and stops at the first failure; their *_rest tables supply the n_params read below.
int32_t analyse_and_count(mlworkspace& w, error_type& err) {
  const bool cls = w.nci >= 1, sta = w.ni >= 1;
  if (cls && get_info_from_rho_restriction(w, err) != 0)
    return report_error(err, location(kLoad, kModule),
                        {"Could not get info from rho_restrictions."});
  if (cls && get_info_from_gamma_restriction(w, err) != 0)
    return report_error(err, location(kLoad, kModule),
                        {"Could not get info from gamma_restrictions."});
  if (sta && get_info_from_big_rho_restriction(w, err) != 0)
    return report_error(err, location(kLoad, kModule),
                        {"Could not get info from big_rho_restrictions."});
  if (sta && get_info_from_delta_restriction(w, err) != 0)
    return report_error(err, location(kLoad, kModule),
                        {"Could not get info from delta_restrictions."});
  if (sta && get_info_from_tau_restriction(w, err) != 0)
    return report_error(err, location(kLoad, kModule),
                        {"Could not get info from tau_restrictions."});

  // A family the model leaves out counts nothing.
  w.n_params_rho = cls ? w.rho_rest.sets.n_params : 0;
  w.n_params_gamma = cls ? w.gamma_rest.sets.n_params : 0;
  w.n_params_big_rho = sta ? w.big_rho_rest.sets.n_params : 0;
  w.n_params_delta = sta ? w.delta_rest.sets.n_params : 0;
  w.n_params_tau = sta ? w.tau_rest.sets.n_params : 0;
  // For example, class items only with 12 rho and 2 gamma parameters give n_params_total = 14,
  // since each status family adds 0.
  w.n_params_total =
      w.n_params_rho + w.n_params_big_rho + w.n_params_gamma + w.n_params_delta + w.n_params_tau;
  return 0;
}

// A (rows x cols) window of an array, starting at the element at `offset`, whose second index
// steps by `col_stride`.
template <class T, int R>
array_view<T, 2> window(dynamic_array<std::remove_const_t<T>, R>& a, int64_t offset,
                        int64_t rows, int64_t cols, int64_t col_stride) {
  // The row stride is fixed at 1, so rows must lie along the array's first, contiguous dimension.
  // offset fixes the indices of the other dimensions through their strides.
  return array_view<T, 2>(a.data() + offset, {rows, cols}, {1, col_stride});
}

int32_t stabilizing_pseudo_posteriors(mlworkspace& w, error_type& err) {
  const array_view<const int32_t, 1> strata(w.strata);
  const int64_t n = w.nkase;
  // The subjects each case stands for.
  const double* freq = static_cast<bool>(w.aggregated) ? w.freq.data() : nullptr;
  // Every failure reports the same line, whichever prior was being spread.
  auto spread = [&](const array_view<const double, 2>& x, const array_view<const double, 2>& prior,
                    const array_view<double, 2>& post) {
    if (compute_stabilizing_prior(x, strata, prior, post, err, freq) == 0) return true;
    report_error(err, location(kLoad, kModule), {"Unable to compute prior_post_cls_sta."});
    return false;
  };
  if (static_cast<bool>(w.use_beta_stabilizing_prior)) {
    // Only a stabilizing prior has pseudo-posteriors: n x nc doubles that no other fit needs.
    if (!make(w.prior_post_cls, err, "prior_post_cls", static_cast<int32_t>(n), w.nc)) return -1;
    // The fit's own load leaves out a design of intercepts alone; the prior spreads over it.
    if (!w.x.allocated() &&
        !make_filled(w.x, err, "x", 1.0, static_cast<int32_t>(n), w.ncolx))
      return -1;
    // The post window is n x nc, so compute_stabilizing_prior takes the prior as nc x nstr.
    if (!spread(w.x, w.beta_stabilizing_prior, w.prior_post_cls)) return -1;
  }
  if (static_cast<bool>(w.use_delta_beta_stabilizing_prior)) {
    auto& pr = w.delta_beta_stabilizing_prior;  // (ns, nc, nstr)
    auto& po = w.prior_post_cls_sta;            // (nkase, nc, ns)
    // Outside fit mode allocate_fit_arrays has already made this array when status items exist; a
    // fit makes it here on first need.
    if (!po.allocated() && !make(po, err, "prior_post_cls_sta", static_cast<int32_t>(n), w.nc, w.ns))
      return -1;
    for (int32_t c = 1; c <= w.nc; ++c) {
      // For class c the prior window is ns x nstr and the post window is n x ns, so each call
      // spreads one class's status priors over all cases; nc = 3 makes three calls.
      const auto prior = window<const double>(pr, (c - 1) * pr.stride(2), w.ns, w.nstr,
                                              pr.stride(3));
      const auto post = window<double>(po, (c - 1) * po.stride(2), n, w.ns, po.stride(3));
      if (!spread(w.x_delta, prior, post)) return -1;
    }
  }
  // Transition priors need at least one step, hence nt >= 2.
  if (static_cast<bool>(w.use_tau_beta_stabilizing_prior) && w.nt >= 2) {
    auto& pr = w.tau_beta_stabilizing_prior;  // (s_to, s_from, nt-1, nc, nstr)
    auto& po = w.prior_post_cls_adj_sta;      // (nkase, nc, s_from, s_to, nt-1)
    if (!po.allocated() && !make(po, err, "prior_post_cls_adj_sta", static_cast<int32_t>(n), w.nc,
                                 w.ns, w.ns, w.nt - 1))
      return -1;
    auto& xt = w.x_tau;                       // (nkase, ncolx_tau, nt-1)
    for (int32_t t = 1; t <= w.nt - 1; ++t) {
      // For step t, x is the n x ncolx_tau slice of x_tau at that step, shared by every class and
      // from-status.
      const auto x = window<const double>(xt, (t - 1) * xt.stride(3), n, xt.extent(2),
                                          xt.stride(2));
      for (int32_t c = 1; c <= w.nc; ++c) {
        for (int32_t s = 1; s <= w.ns; ++s) {
          // pr_at fixes from-status s, step t and class c, leaving a window over to-status (rows)
          // and group (columns). po_at fixes c, s and t, leaving a window over case and to-status.
          // For example ns = 2, nc = 3 and nt = 4 make 3 x 3 x 2 = 18 calls.
          const int64_t pr_at = (s - 1) * pr.stride(2) + (t - 1) * pr.stride(3) +
                                (c - 1) * pr.stride(4);
          const int64_t po_at = (c - 1) * po.stride(2) + (s - 1) * po.stride(3) +
                                (t - 1) * po.stride(5);
          const auto prior = window<const double>(pr, pr_at, w.ns, w.nstr, pr.stride(5));
          const auto post = window<double>(po, po_at, n, w.ns, po.stride(4));
          if (!spread(x, prior, post)) return -1;
        }
      }
    }
  }
  return 0;
}

// The state every iteration reads, derived from what the load has just copied.
int32_t derive_loaded_state(mlworkspace& w, error_type& err) {
  // The order matters: the per-case copies need the new_ values just loaded, count_cells needs
  // n_params_total from analyse_and_count, and the pseudo-posteriors come last.
  set_per_case_values(w);
  if (analyse_and_count(w, err) != 0) return -1;
  const cell_count cells =
      count_cells(w.nstr, w.nrc, w.nci, w.nrs, w.ni, w.nt, w.n_params_total);
  w.ncells = cells.ncells;
  w.apparent_df = cells.apparent_df;
  // overflow is only raised here and never cleared, so a flag already set stays set; exact_df is
  // not kept in the workspace.
  if (cells.overflow) w.overflow = true;
  return stabilizing_pseudo_posteriors(w, err);
}

}  // namespace

int32_t put_param(const pm::param_type& param, mlworkspace& work, error_type& err,
                  load_mode mode) {
  // is_null is cleared only by a successful put_dataset, so no parameter set can go into an empty
  // workspace.
  if (static_cast<bool>(work.is_null))
    return report_error(err, location(kPut, kModule),
                        {"The property could not be set because",
                         "the workspace has not yet been initialized", "using put_dataset."});
  // put_model gives nc and ns at least 1; without it the sequence tables do not exist.
  if (work.nc < 1 || work.ns < 1)
    return report_error(err, location(kPut, kModule),
                        {"The property could not be set because",
                         "the model has not yet been loaded", "using put_model."});
  // The layout read below is: 1 nci, 2 ni, 3 nt, 4 ncov, 5 ncov_delta, 6 ncov_tau, 7 nstr, 8 nc, 9
  // ns, then one category count per class item from 10, followed by one per status item. For
  // example, nci = 2 and ni = 1 use dims(10) and dims(11) for the class items and dims(12) for the
  // status item.
  dynamic_array<int32_t, 1> dims;
  if (pm::get_dims(dims, param, err) != 0)
    return report_error(err, location(kPut, kModule),
                        {"Unable to retrieve parameter set dimensions."});
  auto mismatch = [&](std::string_view l2, std::string_view l3) {
    return report_error(err, location(kPut, kModule),
                        {"Unable to load parameter set into workspace;", l2, l3});
  };
  // Item counts are checked before their per-item loops, so each loop reads only as many entries
  // as the set declares.
  if (dims(1) != work.nci)
    return mismatch("the number of class items does not match that ",
                    "of the dataset previously supplied.");
  if (dims(8) != work.nc)
    return mismatch("the number of classes does not match that of the ",
                    "model previously supplied.");
  for (int32_t j = 1; j <= work.nci; ++j)
    if (work.nrc(j) != dims(9 + j))
      return mismatch("the number of response categories for class items",
                      "does not match that of the dataset previously supplied.");
  if (dims(2) != work.ni)
    return mismatch("the number of status items (zero) does not match that",
                    "of the dataset previously supplied.");
  if (dims(3) != work.nt)
    return mismatch("the number of times does not match that of the ",
                    "dataset previously supplied.");
  if (dims(9) != work.ns)
    return mismatch("the number of statuses does not match that of the ",
                    "model previously supplied.");
  for (int32_t i = 1; i <= work.ni; ++i)
    if (work.nrs(i) != dims(9 + work.nci + i))
      return mismatch("the number of response categories for status items",
                      "does not match that of the dataset previously supplied.");
  if (dims(4) != work.ncov)
    return mismatch("the number of covariates does not match that of the ",
                    "dataset previously supplied.");
  if (dims(5) != work.ncov_delta)
    return mismatch("the number of covariates for delta does not match ",
                    "that of the dataset previously supplied.");
  if (dims(6) != work.ncov_tau)
    return mismatch("the number of covariates for tau does not match ",
                    "that of the dataset previously supplied.");
  if (dims(7) != work.nstr)
    return mismatch("the number of strata does not match that of the ",
                    "dataset previously supplied.");
  // The load runs only after every dimension matches, and its failure is wrapped with a put_param
  // line.
  if (load_mlworkspace_param(work, param, err, mode) != 0)
    return report_error(err, location(kPut, kModule),
                        {"Unable to load parameter set into ml workspace."});
  return 0;
}

int32_t load_mlworkspace_param(mlworkspace& work, const pm::param_type& param, error_type& err,
                               load_mode mode) {
  // The steps run in this order because load_restrictions reads the coding flags that the two
  // value loaders set, and derive_loaded_state reads both the values and the codes. Each step
  // reports its own error, so -1 is passed up as it is.
  if (!allocate_fit_arrays(work, mode, err)) return -1;
  if (load_class_values(work, param, err) != 0) return -1;
  if (load_status_values(work, param, err) != 0) return -1;
  if (load_restrictions(work, param, err) != 0) return -1;
  return derive_loaded_state(work, err);
}

}  // namespace zoq::estimation
