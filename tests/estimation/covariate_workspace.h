// Hand-filled workspaces for the covariate M-steps: every field those routines read, shaped
// like the loaders shape them, with seeded posteriors and covariates.
#pragma once

#include <omp.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "core/estimation/workspace/workspace.h"
#include "core/storage/allocation.h"

namespace zoq::estimation::testing {

// Portable seeded uniforms in (0, 1).
class test_rng {
 public:
  // Each draw advances the 64-bit state by a fixed odd step and mixes it with shifts and
  // multiplies, so the sequence depends only on the seed and is the same on every platform.
  explicit test_rng(uint64_t seed) : s_(seed) {}
  double uniform() {
    uint64_t z = (s_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    // The top 53 bits plus a half, scaled by 2^-53, fall strictly inside (0, 1): a zero word gives
    // 2^-54 and the largest gives 1 - 2^-54, so a caller may take the log of any draw.
    return (static_cast<double>(z >> 11) + 0.5) * 0x1.0p-53;
  }
  double normal() {
    // This is the Box–Muller method, using one cosine branch per pair of uniforms. Since u1 is
    // never 0, the log is finite, and each normal costs two uniforms.
    const double u1 = uniform(), u2 = uniform();
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
  }

 private:
  uint64_t s_;
};

// The defaults describe a plain latent class model: 60 cases in one group, two classes, one status
// at one time, and intercept-only regressions.
struct covariate_shape {
  int32_t nkase = 60;
  int32_t nstr = 1;
  int32_t nc = 2;
  int32_t ns = 1;
  int32_t nt = 1;
  int32_t ncov = 0;
  int32_t ncov_delta = 0;
  int32_t ncov_tau = 0;
  bool weighted = false;
  // Group of case i (1-based); by default cases alternate over the groups.
  std::vector<int32_t> strata;
};

// Rows of posteriors that sum to `total` over `m` categories, drawn around the given linear
// signal so that the regressions have something to find.
inline void random_rows(test_rng& rng, int m, double total, double* out, int64_t stride) {
  double s = 0.0;
  for (int k = 0; k < m; ++k) {
    // Each entry is at least 0.05 before scaling, so no posterior is zero. Dividing by s makes the
    // row sum to total. For example, draws 0.3 and 0.7 give 0.35 and 0.75, so s is 1.1, and with
    // total 1 the row becomes about 0.318 and 0.682.
    out[k * stride] = 0.05 + rng.uniform();
    s += out[k * stride];
  }
  for (int k = 0; k < m; ++k) out[k * stride] *= total / s;
}

inline void make_covariate_workspace(mlworkspace& w, const covariate_shape& sh, uint64_t seed) {
  namespace da = zoq::dynamic_allocation;
  error_type err;
  test_rng rng(seed);
  // Every value comes from one generator in a fixed order, so the seed alone fixes all covariates,
  // weights and posteriors. Indices are 1-based, like the workspace arrays.
  const int32_t n = sh.nkase, nc = sh.nc, ns = sh.ns, nt = sh.nt, nstr = sh.nstr;
  // With one time, nt1 is 0. Every transition array then has a zero extent, and the loops over
  // transitions do not run.
  const int32_t nt1 = nt - 1;
  w.nkase = n;
  w.nstr = nstr;
  w.nc = nc;
  w.ns = ns;
  w.nt = nt;
  w.ncov = sh.ncov;
  w.ncov_delta = sh.ncov_delta;
  w.ncov_tau = sh.ncov_tau;
  // Column 1 is the intercept, and one column follows for each covariate.
  w.ncolx = sh.ncov + 1;
  w.ncolx_delta = sh.ncov_delta + 1;
  w.ncolx_tau = sh.ncov_tau + 1;
  // Two threads keep the parallel regions exercised without crowding a busy machine.
  w.nthreads = 2;
  w.aggregated = false;
  w.weighted = sh.weighted;

  da::int1_alloc(w.strata, n, err);
  da::dbl1_alloc(w.combined_weight, n, err);
  for (int32_t i = 1; i <= n; ++i) {
    // By default, cases cycle over the groups: with 3 groups, cases 1, 2, 3 and 4 fall in groups
    // 1, 2, 3 and 1.
    w.strata(i) = sh.strata.empty() ? 1 + (i - 1) % nstr : sh.strata[i - 1];
    w.combined_weight(i) = sh.weighted ? 0.5 + 2.0 * rng.uniform() : 1.0;
  }
  da::int1_alloc(w.nkase_by_str, nstr, err);
  w.nkase_by_str.fill(0);
  for (int32_t i = 1; i <= n; ++i) ++w.nkase_by_str(w.strata(i));
  w.max_kase_by_str = 0;
  for (int32_t g = 1; g <= nstr; ++g)
    w.max_kase_by_str = std::max(w.max_kase_by_str, w.nkase_by_str(g));
  // The table is sized by the largest group. filled[g] is group g's cursor, so kase_by_str(k, g)
  // is the k-th case of group g in case order.
  da::int2_alloc(w.kase_by_str, w.max_kase_by_str, nstr, err);
  w.kase_by_str.fill(0);
  std::vector<int32_t> filled(nstr + 1, 0);
  for (int32_t i = 1; i <= n; ++i) w.kase_by_str(++filled[w.strata(i)], w.strata(i)) = i;

  // x and x_delta each draw their own normals, in that order, and then x_tau draws one set for
  // each transition.
  auto covariates = [&](dynamic_array<double, 2>& x, int32_t p) {
    da::dbl2_alloc(x, n, p, err);
    for (int32_t i = 1; i <= n; ++i) {
      x(i, 1) = 1.0;
      for (int32_t j = 2; j <= p; ++j) x(i, j) = rng.normal();
    }
  };
  covariates(w.x, w.ncolx);
  covariates(w.x_delta, w.ncolx_delta);
  da::dbl3_alloc(w.x_tau, n, w.ncolx_tau, nt1, err);
  for (int32_t t = 1; t <= nt1; ++t)
    for (int32_t i = 1; i <= n; ++i) {
      w.x_tau(i, 1, t) = 1.0;
      for (int32_t j = 2; j <= w.ncolx_tau; ++j) w.x_tau(i, j, t) = rng.normal();
    }

  // Posteriors: class, then status sequences consistent with the class posteriors.
  da::dbl2_alloc(w.post_cls, n, nc, err);
  da::dbl4_alloc(w.post_cls_sta, n, nc, ns, nt, err);
  da::dbl5_alloc(w.post_cls_adj_sta, n, nc, ns, ns, nt1, err);
  for (int32_t i = 1; i <= n; ++i) {
    // A case's class posteriors sum to 1. Each class's time-1 status posteriors sum to that
    // class's posterior. The pair rows for previous status r sum to that status's time-1 posterior
    // divided by nt1; the max keeps the divisor at least 1.
    random_rows(rng, nc, 1.0, &w.post_cls(i, 1), w.post_cls.stride(2));
    for (int32_t c = 1; c <= nc; ++c) {
      random_rows(rng, ns, w.post_cls(i, c), &w.post_cls_sta(i, c, 1, 1), w.post_cls_sta.stride(3));
      for (int32_t t = 1; t <= nt1; ++t)
        for (int32_t r = 1; r <= ns; ++r)
          random_rows(rng, ns, w.post_cls_sta(i, c, r, 1) / std::max(nt1, 1),
                      &w.post_cls_adj_sta(i, c, r, 1, t), w.post_cls_adj_sta.stride(4));
    }
  }
  da::dbl2_alloc(w.prior_post_cls, n, nc, err);
  da::dbl3_alloc(w.prior_post_cls_sta, n, nc, ns, err);
  da::dbl5_alloc(w.prior_post_cls_adj_sta, n, nc, ns, ns, nt1, err);
  // The prior posteriors are constants; the class one sums to 1 over all cases and classes.
  w.prior_post_cls.fill(1.0 / (n * nc));
  w.prior_post_cls_sta.fill(1.0 / (n * ns));
  w.prior_post_cls_adj_sta.fill(1.0 / (n * ns * ns));

  // Parameters: everything free, zero coefficients, uniform probabilities.
  da::dbl3_alloc(w.new_beta, w.ncolx, nc, nstr, err);
  da::dbl4_alloc(w.new_delta_beta, w.ncolx_delta, ns, nc, nstr, err);
  da::dbl6_alloc(w.new_tau_beta, w.ncolx_tau, ns, ns, nt1, nc, nstr, err);
  w.new_beta.fill(0.0);
  w.new_delta_beta.fill(0.0);
  w.new_tau_beta.fill(0.0);
  da::dbl2_alloc(w.new_gamma, nc, nstr, err);
  da::dbl2_alloc(w.old_gamma, nc, nstr, err);
  da::dbl3_alloc(w.new_delta, ns, nc, nstr, err);
  da::dbl3_alloc(w.old_delta, ns, nc, nstr, err);
  da::dbl5_alloc(w.new_tau, ns, ns, nt1, nc, nstr, err);
  da::dbl5_alloc(w.old_tau, ns, ns, nt1, nc, nstr, err);
  w.new_gamma.fill(-1.0);
  w.old_gamma.fill(1.0 / nc);
  w.new_delta.fill(-1.0);
  w.old_delta.fill(1.0 / ns);
  w.new_tau.fill(-1.0);
  w.old_tau.fill(1.0 / ns);
  da::int2_alloc(w.gamma_restrictions, nc, nstr, err);
  da::int3_alloc(w.delta_restrictions, ns, nc, nstr, err);
  da::int5_alloc(w.tau_restrictions, ns, ns, nt1, nc, nstr, err);
  // Code 1 marks a parameter as free. That is why the sums of fixed values start at zero.
  w.gamma_restrictions.fill(1);
  w.delta_restrictions.fill(1);
  w.tau_restrictions.fill(1);
  da::dbl1_alloc(w.sum_fix_gamma, nstr, err);
  da::dbl3_alloc(w.sum_fix_delta, nt, nc, nstr, err);
  da::dbl4_alloc(w.sum_fix_tau, ns, nt1, nc, nstr, err);
  w.sum_fix_gamma.fill(0.0);
  w.sum_fix_delta.fill(0.0);
  w.sum_fix_tau.fill(0.0);
  da::dbl2_alloc(w.gamma_by_kase.rows(), n, nc, err);
  da::dbl3_alloc(w.delta_by_kase.rows(), n, ns, nc, err);
  da::dbl5_alloc(w.tau_by_kase.rows(), n, ns, ns, nt1, nc, err);
  w.gamma_by_kase.rows().fill(-1.0);
  w.gamma_by_kase.hold(values_held::per_case);
  w.delta_by_kase.rows().fill(-1.0);
  w.delta_by_kase.hold(values_held::per_case);
  w.tau_by_kase.rows().fill(-1.0);
  w.tau_by_kase.hold(values_held::per_case);

  // Every baseline is category 1, and the binary codings name the last class, the last status, and
  // the last status for each transition row.
  w.baseline_gamma = 1;
  w.binary_gamma = nc;
  w.baseline_delta = 1;
  w.binary_delta = ns;
  da::int2_alloc(w.baseline_tau, ns, nt1, err);
  da::int2_alloc(w.binary_tau, ns, nt1, err);
  w.baseline_tau.fill(1);
  w.binary_tau.fill(ns);

  // One logit workspace is made per group for class membership, per group and class for the
  // initial status, and per group, class, transition and previous status for the transitions.
  alloc_logit_workspaces(w.logit_ws_beta, {nstr}, err, "logit_ws_beta");
  alloc_logit_workspaces(w.logit_ws_delta_beta, {nstr, nc}, err, "logit_ws_delta_beta");
  alloc_logit_workspaces(w.logit_ws_tau_beta, {nstr, nc, nt1, ns}, err, "logit_ws_tau_beta");
  w.logit_nonconvergence_count = 0;
}

}  // namespace zoq::estimation::testing
