// Jacobians of the class prevalences and item-response probabilities with respect to the
// logistic parameters, for the delta method.
#include <string>

#include "core/errors/report.h"
#include "core/estimation/stderr/stderr.h"

namespace zoq::estimation {

namespace {

// Weight of case i in the prevalences: they are weighted means of the cases' probabilities,
// so every derivative is divided by the sum of these same weights.
double prevalence_weight(const mlworkspace& work, int32_t i) {
  return cases_weighted(work) ? work.combined_weight(i) : 1.0;
}

}  // namespace

int32_t run_compute_zab_beta_jacobian(const mlworkspace& work, dynamic_array<double, 2>& jac,
                                      int32_t g, error_type& err) {
  const int32_t nc = work.nc, ncolx = work.ncolx, nbeta = work.nbeta;
  // The matrix must be nc rows by nbeta columns, with a negative nbeta counted as zero columns;
  // any other shape is reported and nothing is written.
  if (jac.extent(1) != nc || jac.extent(2) != (nbeta < 0 ? 0 : nbeta))
    return report_error(err, location("run_compute_zab_beta_jacobian", kModule),
                        {"The Jacobian matrix is the wrong size"});
  jac.fill(0.0);
  auto col_class = [&](int32_t m) {  // class of the m-th non-reference class
    // Skips the baseline class. For example, with baseline_gamma 2 and nc 3, m = 1 gives class 1
    // and m = 2 gives class 3.
    return m < work.baseline_gamma ? m : m + 1;
  };
  // Only the first min(nbeta, (nc - 1) * ncolx) columns are computed; any further column keeps the
  // zero from fill.
  const int32_t nb = nbeta < (nc - 1) * ncolx ? nbeta : (nc - 1) * ncolx;
  if (work.ncov == 0) {
    // Without covariates, column m stands for the logit of class col_class(m) against the
    // baseline, and the group's own prevalences give the derivative directly.
    for (int32_t m = 1; m <= nb; ++m) {
      const int32_t d = col_class(m);
      const double gd = work.new_gamma(d, g);
      for (int32_t c = 1; c <= nc; ++c) {
        const double gc = work.new_gamma(c, g);
        // Softmax derivative: gamma_c (delta_cd - gamma_d).
        jac(c, m) = c == d ? gc * (1.0 - gc) : -gc * gd;
      }
    }
    return 0;
  }
  double total = 0.0;
  // With covariates, the prevalence is the weighted mean of each case's class probabilities, so
  // each case of group g adds its own softmax derivative times its design value.
  for (int32_t i = 1; i <= work.nkase; ++i) {
    if (work.strata(i) != g) continue;
    const double w = prevalence_weight(work, i);
    total += w;
    for (int32_t p = 1; p <= nb; ++p) {
      // Column p is covariate k of the m-th non-reference class. For example, with ncolx 3, p = 5
      // gives m = 2 and k = 2.
      const int32_t d = col_class((p - 1) / ncolx + 1), k = (p - 1) % ncolx + 1;
      const double gd = work.class_prob(i, d), wx = w * work.design(i, k);
      for (int32_t c = 1; c <= nc; ++c) {
        const double gc = work.class_prob(i, c);
        jac(c, p) += wx * gc * ((c == d ? 1.0 : 0.0) - gd);
      }
    }
  }
  // Zero, negative and NaN totals all fail this test; this includes a group with no cases.
  if (!(total > 0.0)) {
    return report_error(err, location("run_compute_zab_beta_jacobian", kModule), {}, kErrDivZero, "group size");
  }
  for (int32_t p = 1; p <= nb; ++p)
    for (int32_t c = 1; c <= nc; ++c) jac(c, p) /= total;
  return 0;
}

int32_t run_compute_zab_phi_jacobian(const mlworkspace& work, dynamic_array<double, 2>& jac,
                                     int32_t g, error_type& err) {
  // Each row is (j, c, r) stored at j + nci (c - 1) + nci nc (r - 1). For example, nci 2, nc 2, j
  // 1, c 2, r 3 gives row 11.
  const int32_t nci = work.nci, nc = work.nc, nrcmax = work.nrcmax, nphi = work.nphi;
  const int64_t rows = static_cast<int64_t>(nci) * nc * nrcmax;
  if (jac.extent(1) != (rows < 0 ? 0 : rows) || jac.extent(2) != (nphi < 0 ? 0 : nphi))
    return report_error(err, location("run_compute_zab_phi_jacobian", kModule),
                        {"The Jacobian matrix is the wrong size"});
  jac.fill(0.0);
  int32_t col = 0;
  // Columns run with s outermost, then c, then j. Each item contributes categories 1 to nrc(j) -
  // 1, so its last category has no column of its own.
  for (int32_t s = 1; s <= nrcmax - 1; ++s)
    for (int32_t c = 1; c <= nc; ++c)
      for (int32_t j = 1; j <= nci; ++j) {
        if (s >= work.nrc(j)) continue;
        // Once nphi columns are filled, the remaining cells are left at zero.
        if (++col > nphi) return 0;
        const double rs = work.new_rho(j, c, s, g);
        for (int32_t r = 1; r <= work.nrc(j); ++r) {
          const double rr = work.new_rho(j, c, r, g);
          const int64_t row = j + static_cast<int64_t>(nci) * (c - 1) +
                              static_cast<int64_t>(nci) * nc * (r - 1);
          // Derivative of rho_r with respect to the logit of category s: rho_r (delta_rs - rho_s).
          jac(row, col) = r == s ? rr * (1.0 - rr) : -rr * rs;
        }
      }
  return 0;
}

int32_t run_compute_zab_b_jacobian_binary(const mlworkspace& work,
                                          dynamic_array<double, 2>& jac, int32_t g,
                                          error_type& err) {
  constexpr const char* kRoutine = "run_compute_zab_b_jacobian_binary";
  // The columns are the ncolx coefficients of the focal class f, then one column for each class
  // other than f and ref, giving nc - 2 more.
  const int32_t nc = work.nc, ncolx = work.ncolx, f = work.binary_gamma;
  if (jac.extent(1) != nc)
    return report_error(err, location(kRoutine, kModule),
                        {"Wrong number of rows in Jacobian matrix"});
  if (jac.extent(2) + 2 != static_cast<int64_t>(nc) + ncolx)
    return report_error(err, location(kRoutine, kModule),
                        {"Wrong number of columns in Jacobian matrix"});
  jac.fill(0.0);
  // The reference among the non-focal classes is class 1, or class 2 when f is 1.
  const int32_t ref = f == 1 ? 2 : 1;
  double total = 0.0;
  for (int32_t i = 1; i <= work.nkase; ++i) {
    if (work.strata(i) != g) continue;
    const double w = prevalence_weight(work, i);
    total += w;
    const double gf = work.class_prob(i, f);
    for (int32_t k = 1; k <= ncolx; ++k) {
      const double wx = w * work.design(i, k);
      for (int32_t d = 1; d <= nc; ++d)
        jac(d, k) += d == f ? wx * gf * (1.0 - gf) : -wx * work.class_prob(i, d) * gf;
    }
    int32_t col = ncolx;
    for (int32_t k = 1; k <= nc; ++k) {
      if (k == f || k == ref) continue;
      ++col;
      // share is class k's probability among the non-focal classes. Only non-focal rows move with
      // these columns; the focal row stays zero.
      const double share = work.class_prob(i, k) / (1.0 - gf);
      for (int32_t d = 1; d <= nc; ++d) {
        if (d == f) continue;
        jac(d, col) += w * work.class_prob(i, d) * ((d == k ? 1.0 : 0.0) - share);
      }
    }
  }
  if (!(total > 0.0)) {
    return report_error(err, location(kRoutine, kModule), {}, kErrDivZero, "group size");
  }
  // Dividing every column by the total weight turns the sums into weighted means.
  for (int64_t q = 1; q <= jac.extent(2); ++q)
    for (int32_t d = 1; d <= nc; ++d) jac(d, q) /= total;
  return 0;
}

}  // namespace zoq::estimation
