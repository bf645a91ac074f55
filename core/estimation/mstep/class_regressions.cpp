// The M-steps of the regressions of latent membership: class membership (beta) and initial
// status (delta_beta).
#include <cstdint>

#include "core/errors/report.h"
#include "core/estimation/mstep/covariates.h"
#include "core/estimation/mstep/covariates_internal.h"
#include "core/estimation/regression_limits.h"
#include "core/storage/views.h"

namespace zoq::estimation {

using namespace covariates_detail;

// Fits one class-membership regression per group, then, except on the judge pass, recomputes from
// the new coefficients the class probabilities of every case and each group's gamma; returns -1 on
// the first failure, 0 otherwise.
int32_t mstep_beta(mlworkspace& w, error_type& err, regression_pass pass) {
  const bool prior = static_cast<bool>(w.use_beta_stabilizing_prior);
  const routine_info ri{location("mstep_beta", kModule), "exp for gamma", "denom for gamma",
                        "mstep_beta: beta", "mstep_beta: post", "mstep_beta:imask", prior,
                        w.beta_stabilizing_prior_ess, pass};
  const int64_t n = w.nkase;
  const int32_t nc = w.nc, p = w.ncolx;
  // The folds are made before any cell, since each cell below points at w.fold_beta.
  if (make_folds(w, ri, err) != 0) return -1;
  const bool binary = static_cast<bool>(w.gamma_binary_regression);
  // One scratch serves every group's cell in turn.
  scratch s;

  for (int32_t g = 1; g <= w.nstr; ++g) {
    cell c;
    c.lw = &w.logit_ws_beta(g);
    // Building the strings can throw; that is reported as an allocation failure under the beta
    // name rather than escaping.
    try {
      c.label = regression_cell_label(g);
      c.words = {"class membership" + cell_place(0, 1, g, w.nstr), "class"};
    } catch (...) { return report_error(err, ri.where, {}, kErrAlloc, ri.beta_name); }
    c.group = g;
    c.fold = &w.fold_beta;
    c.x = matrix_view<const double>(w.x.data(), n, p);
    // The group's p x nc block of new_beta, filled in place by the fit.
    c.coef = &w.new_beta(1, 1, g);
    c.p = p;
    c.m = nc;
    c.post = w.post_cls.data();
    c.prior = prior ? w.prior_post_cls.data() : nullptr;
    c.post_stride = w.post_cls.stride(2);
    // Over all classes the pseudo-posteriors are spread over the classes.
    c.all_free_scale = ri.ess / static_cast<double>(nc);
    c.restr = &w.gamma_restrictions(1, g);
    c.binary = binary;
    c.category = binary ? w.binary_gamma : w.baseline_gamma;
    if (fit_cell(w, c, ri, s, err) != 0) return -1;
  }
  // The judge pass only fits and judges the cells, so gamma_by_kase and new_gamma are left
  // untouched.
  if (pass == regression_pass::judge) return 0;

  // Class probabilities of every case.
  double* by_kase = w.gamma_by_kase.data();
  for (int32_t g = 1; g <= w.nstr; ++g) {
    cell_coding c;
    c.coef = &w.new_beta(1, 1, g);
    c.p = p;
    c.m = nc;
    c.binary = binary;
    // binary_gamma is 1-based, while the probability code takes the comparison category 0-based.
    c.b = w.binary_gamma - 1;
    c.restr = &w.gamma_restrictions(1, g);
    c.old = &w.old_gamma(1, g);
    c.sum_fix = w.sum_fix_gamma(g);
    c.post = w.post_cls.data();
    c.post_stride = w.post_cls.stride(2);
    // Every group writes into the same gamma_by_kase, and each group's gamma goes to its own
    // column of new_gamma.
    if (cell_probabilities(w, w.fold_beta, w.x.data(), g, c, by_kase, &w.new_gamma(1, g), ri,
                           err) != 0)
      return -1;
  }
  return 0;
}

// The same two phases for the initial status: one regression per group and class over ns statuses,
// with the probabilities written to delta_by_kase and new_delta.
int32_t mstep_delta_beta(mlworkspace& w, error_type& err, regression_pass pass) {
  const bool prior = static_cast<bool>(w.use_delta_beta_stabilizing_prior);
  const routine_info ri{location("mstep_delta_beta", kModule), "exp for delta",
                        "denom for delta", "mstep_delta_beta: beta", "mstep_delta_beta: post",
                        "mstep_delta_beta: imask", prior, w.delta_beta_stabilizing_prior_ess,
                        pass};
  const int64_t n = w.nkase;
  const int32_t ns = w.ns, p = w.ncolx_delta;
  if (make_folds(w, ri, err) != 0) return -1;
  const bool binary = static_cast<bool>(w.delta_binary_regression);
  scratch s;

  for (int32_t g = 1; g <= w.nstr; ++g) {
    // Each class of each group is its own cell, with its own logit workspace and coefficient
    // block.
    for (int32_t cl = 1; cl <= w.nc; ++cl) {
      cell c;
      c.lw = &w.logit_ws_delta_beta(g, cl);
      try {
        c.label = regression_cell_label(g, cl);
        c.words = {"the status at time 1" + cell_place(cl, w.nc, g, w.nstr), "status"};
      } catch (...) { return report_error(err, ri.where, {}, kErrAlloc, ri.beta_name); }
      c.group = g;
      c.fold = &w.fold_delta;
      c.x = matrix_view<const double>(w.x_delta.data(), n, p);
      c.coef = &w.new_delta_beta(1, 1, cl, g);
      c.p = p;
      c.m = ns;
      // The posteriors of class cl; stride(3) steps from one status to the next.
      c.post = &w.post_cls_sta(1, cl, 1, 1);
      c.prior = prior ? &w.prior_post_cls_sta(1, cl, 1) : nullptr;
      c.post_stride = w.post_cls_sta.stride(3);
      // Unlike class membership, the prior multiplier is not divided among the categories.
      c.all_free_scale = ri.ess;
      c.restr = &w.delta_restrictions(1, cl, g);
      c.binary = binary;
      c.category = binary ? w.binary_delta : w.baseline_delta;
      if (fit_cell(w, c, ri, s, err) != 0) return -1;
    }
  }
  // As in mstep_beta, the judge pass stops before any probability is written.
  if (pass == regression_pass::judge) return 0;

  // Shared by every cell, so it can be set by any group or class.
  bool low = false;
  for (int32_t g = 1; g <= w.nstr; ++g)
    for (int32_t cl = 1; cl <= w.nc; ++cl) {
      cell_coding c;
      c.coef = &w.new_delta_beta(1, 1, cl, g);
      c.p = p;
      c.m = ns;
      c.binary = binary;
      c.b = w.binary_delta - 1;
      c.restr = &w.delta_restrictions(1, cl, g);
      c.old = &w.old_delta(1, cl, g);
      c.sum_fix = w.sum_fix_delta(1, cl, g);
      c.post = &w.post_cls_sta(1, cl, 1, 1);
      c.post_stride = w.post_cls_sta.stride(3);
      if (cell_probabilities(w, w.fold_delta, w.x_delta.data(), g, c, &w.delta_by_kase(1, 1, cl),
                             &w.new_delta(1, cl, g), ri, err, &low) != 0)
        return -1;
    }
  // 0 is passed when any cell raised low, otherwise kProbabilityFloor.
  w.delta_by_kase.note_least(low ? 0.0 : kProbabilityFloor);
  return 0;
}

}  // namespace zoq::estimation
