// The M-step of the transition regressions (tau_beta).
#include <cstdint>
#include <string>

#include "core/errors/report.h"
#include "core/estimation/mstep/covariates.h"
#include "core/estimation/mstep/covariates_internal.h"
#include "core/estimation/regression_limits.h"
#include "core/storage/views.h"

namespace zoq::estimation {

using namespace covariates_detail;

// Fits each transition row's regression for every group, class and transition, then, unless the
// pass only judges, turns the coefficients into per-case probabilities and their group means in
// new_tau; returns 0, or -1 after an error is reported.
int32_t mstep_tau_beta(mlworkspace& w, error_type& err, regression_pass pass) {
  // With fewer than two time points there is no transition to fit, so nothing is touched.
  if (w.nt < 2) return 0;
  const bool prior = static_cast<bool>(w.use_tau_beta_stabilizing_prior);
  const routine_info ri{location("mstep_tau_beta", kModule), "exp for tau", "denom for tau",
                        "mstep_tau_beta: beta", "mstep_tau_beta: post", "mstep_tau_beta: imask",
                        prior, w.tau_beta_stabilizing_prior_ess, pass};
  const int64_t n = w.nkase;
  const int32_t ns = w.ns, p = w.ncolx_tau;
  if (make_folds(w, ri, err) != 0) return -1;
  regression_fold unfolded;  // where a transition has no fold
  // Transitions are 1-based, so transition t reads fold t-1; transitions past the folds' extent
  // share one default fold.
  auto fold_of = [&w, &unfolded](int32_t t) -> regression_fold& {
    return t <= w.fold_tau.size() ? w.fold_tau.data()[t - 1] : unfolded;
  };
  const bool binary = static_cast<bool>(w.tau_binary_regression);
  scratch s;

  for (int32_t g = 1; g <= w.nstr; ++g)
    for (int32_t cl = 1; cl <= w.nc; ++cl)
      for (int32_t t = 1; t <= w.nt - 1; ++t)
        for (int32_t r = 1; r <= ns; ++r) {
          double* coef = &w.new_tau_beta(1, 1, r, t, cl, g);
          // A row of category 0 has no regression: its p*ns coefficients are zeroed here, and the
          // second loop updates it by the closed form.
          if (w.tau_row_category(r, t) == 0) {
            for (int64_t e = 0; e < int64_t{p} * ns; ++e) coef[e] = 0.0;
            continue;
          }
          cell c;
          c.lw = &w.logit_ws_tau_beta(g, cl, t, r);
          // Building these strings may throw; any exception is reported as an allocation failure
          // under the beta name.
          try {
            c.label = regression_cell_label(g, cl, t, r);
            c.words = {"the transitions from status " + std::to_string(r) + " at time " +
                           std::to_string(t) + cell_place(cl, w.nc, g, w.nstr),
                       "status", " at time " + std::to_string(t + 1)};
          } catch (...) { return report_error(err, ri.where, {}, kErrAlloc, ri.beta_name); }
          c.group = g;
          c.fold = &fold_of(t);
          c.x = matrix_view<const double>(&w.x_tau(1, 1, t), n, p);
          c.coef = coef;
          c.p = p;
          c.m = ns;
          c.post = &w.post_cls_adj_sta(1, cl, r, 1, t);
          c.prior = prior ? &w.prior_post_cls_adj_sta(1, cl, r, 1, t) : nullptr;
          // The callee steps across the posterior's fourth index, the one given as 1 above, by
          // this stride.
          c.post_stride = w.post_cls_adj_sta.stride(4);
          c.all_free_scale = ri.ess;
          c.restr = &w.tau_restrictions(1, r, t, cl, g);
          c.binary = binary;
          c.category = w.tau_row_category(r, t);
          // A failed fit also reports the transition rows that vanish before the error is
          // returned.
          if (fit_cell(w, c, ri, s, err) != 0) {
            report_vanishing_transition_rows(w, binary, ri.where.view(), err);
            return -1;
          }
        }
  // The judging pass stops here, with coefficients fitted but no probabilities written.
  if (pass == regression_pass::judge) return 0;

  bool low = false;
  for (int32_t g = 1; g <= w.nstr; ++g) {
    const int32_t ng = w.nkase_by_str(g);
    // An empty group returns at once with the result of group_means, so the groups after it are
    // not visited.
    if (ng == 0)  // nothing per case; its mean refuses the empty group
      return group_means(w, g, &w.tau_by_kase(1, 1, 1, 1, 1), ns, &w.new_tau(1, 1, 1, 1, g), ri, err);
    const int32_t* cases = group_cases(w, g);
    for (int32_t cl = 1; cl <= w.nc; ++cl)
      for (int32_t t = 1; t <= w.nt - 1; ++t)
        for (int32_t r = 1; r <= ns; ++r) {
          double* by_kase = &w.tau_by_kase(1, 1, r, t, cl);
          const double* xt = &w.x_tau(1, 1, t);
          const double* coef = &w.new_tau_beta(1, 1, r, t, cl, g);
          const int32_t* restr = &w.tau_restrictions(1, r, t, cl, g);
          const int32_t category = w.tau_row_category(r, t);
          if (category == 0) {
            write_group_totals(w, g, &w.post_cls_adj_sta(1, cl, r, 1, t),
                               w.post_cls_adj_sta.stride(4), ns, by_kase);
            // Closed form from the group's posterior totals, the same for every case.
            const int64_t i1 = cases[0] - 1;
            const double f = w.sum_fix_tau(r, t, cl, g);
            double d = 0.0;
            for (int32_t k = 0; k < ns; ++k)
              if (restr[k] != 0) d += by_kase[i1 + n * k];
            // A row of a status without members at that time is kept, as without covariates.
            const bool kept = d >= 0.0 && d < kSmallestNormal;
            for (int32_t k = 0; k < ns; ++k) {
              if (restr[k] == 0 || kept) {
                // Fixed cells, and every cell of a kept row, hold their previous values.
                by_kase[i1 + n * k] = w.old_tau(k + 1, r, t, cl, g);
                continue;
              }
              if (!(d >= kSmallestNormal)) return report_error(err, ri.where, {}, kErrDivZero, ri.denom_name);
              // For example, free totals 3 and 1 with fixed sum f = 0.2 give d = 4 and values
              // 3*0.8/4 = 0.6 and 0.2, which with the fixed 0.2 sum to one.
              by_kase[i1 + n * k] = (by_kase[i1 + n * k] * (1.0 - f)) / d;
            }
            for (int32_t k = 0; k < ns; ++k) low = low || below_floor(by_kase[i1 + n * k]) != 0;
            // The closed form does not depend on covariates, so every other case of the group
            // copies the first case's row.
            for (int32_t e = 1; e < ng; ++e)
              for (int32_t k = 0; k < ns; ++k)
                by_kase[(cases[e] - 1) + n * k] = by_kase[i1 + n * k];
            if (group_means(w, g, by_kase, ns, &w.new_tau(1, r, t, cl, g), ri, err) != 0) return -1;
            continue;
          }
          cell_coding c;
          c.coef = coef;
          c.p = p;
          c.m = ns;
          c.binary = binary;
          c.b = category - 1;
          c.restr = restr;
          c.old = &w.old_tau(1, r, t, cl, g);
          c.sum_fix = w.sum_fix_tau(r, t, cl, g);
          c.post = &w.post_cls_adj_sta(1, cl, r, 1, t);
          c.post_stride = w.post_cls_adj_sta.stride(4);
          if (cell_probabilities(w, fold_of(t), xt, g, c, by_kase,
                                 &w.new_tau(1, r, t, cl, g), ri, err, &low) != 0)
            return -1;
        }
  }
  // The least value noted is 0 if any probability fell below the floor, else the floor itself.
  w.tau_by_kase.note_least(low ? 0.0 : kProbabilityFloor);
  return 0;
}

}  // namespace zoq::estimation
