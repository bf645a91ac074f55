// Standard-error drivers of the reference coding against an independent delta method: the
// inverse of a numerical Hessian of the penalised log-likelihood (Eigen), numerical Jacobians.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <string>
#include <vector>

#include "core/estimation/em.h"
#include "core/estimation/results.h"
#include "core/estimation/stderr/stderr.h"
#include "core/model/array_view.h"
#include "core/model/dataset.h"
#include "core/model/model.h"
#include "core/model/param.h"
#include "core/model/param_restrict.h"
#include "core/storage/dynamic_array.h"
#include "tests/estimation/lca_oracle.h"

namespace zoq::estimation {
namespace {

using testing::fill_workspace;
using testing::lca_case;

// Copies a square table into an Eigen matrix, taking both sizes from the outer count, so every
// inner row needs at least m.size() entries.
Eigen::MatrixXd to_eigen(const std::vector<std::vector<double>>& m) {
  Eigen::MatrixXd e(m.size(), m.size());
  for (size_t a = 0; a < m.size(); ++a)
    for (size_t b = 0; b < m.size(); ++b) e(a, b) = m[a][b];
  return e;
}

// Closed-form EM of the penalised log-likelihood for a model without covariates, so that the
// information is taken at its maximum.
void em_fit(lca_case& m, int iters) {
  const int nci = m.nci();
  // Each pass is one EM step. It weighs every case's posterior class shares, sums them per group
  // and class and per item row and category, and turns the sums into new log-ratio parameters in
  // place. It runs from the parameters the case already holds.
  for (int it = 0; it < iters; ++it) {
    std::vector<std::vector<double>> gs(m.nstr, std::vector<double>(m.nc, 0.0));
    std::vector<std::vector<std::vector<std::vector<double>>>> rs(
        m.nstr, std::vector<std::vector<std::vector<double>>>(nci));
    for (int g = 0; g < m.nstr; ++g)
      for (int j = 0; j < nci; ++j) rs[g][j].assign(m.nc, std::vector<double>(m.nrc[j], 0.0));
    // The item probabilities are fixed once per pass, so all cases of one E-step see the same
    // parameters.
    const lca_case::rho_table rt = m.rhos();
    for (int i = 0; i < m.nkase; ++i) {
      std::vector<double> p = m.joint(i, rt);
      double s = 0.0;
      for (double v : p) s += v;
      // With rho held equal, every group pools its item counts into slot 0. Class counts stay per
      // group because prevalences are never shared.
      const int g = m.strata[i] - 1, gr = m.rho_equal ? 0 : g;
      for (int c = 0; c < m.nc; ++c) {
        const double q = m.case_weight(i) * p[c] / s;
        gs[g][c] += q;
        for (int j = 0; j < nci; ++j)
          if (m.y[i][j] > 0) rs[gr][j][c][m.y[i][j] - 1] += q;
      }
    }
    for (int g = 0; g < m.nstr; ++g) {
      // The gamma prior adds gamma_ess times the prior share as pseudo-counts, so the step
      // maximises the penalised likelihood that the oracle's Hessian is taken from.
      if (m.gamma_prior)
        for (int c = 0; c < m.nc; ++c) gs[g][c] += m.gamma_ess[g] * m.gamma_prior_p[g][c];
      for (int c = 0; c < m.nc; ++c)
        m.beta[g][c][0] = std::log(gs[g][c] / gs[g][m.baseline - 1]);
      if (m.binary) {
        double others = 0.0;
        for (int c = 0; c < m.nc; ++c)
          if (c + 1 != m.focal) others += gs[g][c];
        // Binary coding: b is the log-odds of the focal class against all the others together.
        m.b[g][0] = std::log(gs[g][m.focal - 1] / others);
        for (int c = 0; c < m.nc; ++c)
          m.gt[g][c] = c + 1 == m.focal ? 0.0 : std::log(gs[g][c] / gs[g][m.share_ref() - 1]);
      }
      const int gr = m.rho_equal ? 0 : g;
      for (int j = 0; j < nci; ++j)
        for (int c = 0; c < m.nc; ++c) {
          // The row is copied, not changed in place. With rho_equal every g reads the same pooled
          // rs[0], so adding the prior in place would add it once per group.
          std::vector<double> row = rs[gr][j][c];
          if (m.rho_prior)
            for (int r = 0; r < m.nrc[j]; ++r) row[r] += m.rho_ess[gr][j][c] * m.rho_prior_p[gr][j][c][r];
          // Log-ratios to the last category, so the last phi is always 0. Every group gets its own
          // copy of the pooled row.
          for (int r = 0; r < m.nrc[j]; ++r) m.phi[g][j][c][r] = std::log(row[r] / row.back());
        }
    }
  }
}

// Expected standard errors of group g from the parameter covariance v (rows and columns: the
// group's beta, or b and gammatilde, at beta0.., the phi at phi0..).
// A row held fixed on the boundary (item, class; from 0) has -1 throughout.
struct held_row {
  // Both fields are 0-based. The default of -1 matches no row, so nothing is held.
  int j = -1, c = -1;
};

void expect_group(lca_case& m, const mlresult_type& res, int g, const Eigen::MatrixXd& v,
                  const std::vector<std::vector<double*>>& pars, int beta0, int phi0,
                  held_row held = {}) {
  // Count of class-regression parameters per group. Binary coding has ncov+1 for b plus nc-2
  // shares, and reference coding has ncov+1 for each non-baseline class. With nc=3 and ncov=0 both
  // give 2.
  const int nb = m.binary ? m.ncov + m.nc - 1 : (m.nc - 1) * (m.ncov + 1);
  const int nci = m.nci(), nrcmax = m.nrcmax();
  int nphi = 0;
  // Free phi per group: nrc-1 per item and class. For nrc {3,3,2,2,3} and three classes that is
  // (2+2+1+1+2)*3 = 24.
  for (int r : m.nrc) nphi += (r - 1) * m.nc;
  // The single-precision 1e-12, widened to double. Each expected standard error below is sqrt of
  // the variance plus this.
  const double tol = static_cast<double>(1e-12f);
  int q = beta0;
  for (int c = 1; c <= m.nc; ++c) {
    for (int k = 1; k <= m.ncov + 1; ++k) {
      // Only free coefficients take a slot q in v. The baseline class in reference coding, and
      // every non-focal class in binary coding, must report -1.
      if (m.binary ? c != m.focal : c == m.baseline) {
        EXPECT_EQ(res.std_beta(k, c, g), -1.0);
        continue;
      }
      EXPECT_NEAR(res.std_beta(k, c, g), std::sqrt(v(q, q) + tol), 1e-5 * std::sqrt(v(q, q)));
      ++q;
    }
  }
  // jg[a][c] is the numerical derivative of class c's prevalence with respect to parameter
  // beta0+a. The loop below forms the delta-method variance J'VJ for each class.
  const auto jg = testing::numeric_jacobian(pars, [&] { return m.prevalence(g); }, beta0, nb);
  for (int c = 0; c < m.nc; ++c) {
    double var = 0.0;
    for (int a = 0; a < nb; ++a)
      for (int b = 0; b < nb; ++b) var += jg[a][c] * v(beta0 + a, beta0 + b) * jg[b][c];
    EXPECT_NEAR(res.std_gamma(c + 1, g), std::sqrt(var), 1e-5 * std::sqrt(var));
  }
  auto rho_cells = [&] {
    // Flattened with the item fastest, then class, then category, to match the row index used
    // below. Categories past an item's count stay 0.
    std::vector<double> out(nci * m.nc * nrcmax, 0.0);
    for (int r = 0; r < nrcmax; ++r)
      for (int c = 0; c < m.nc; ++c)
        for (int j = 0; j < nci; ++j)
          if (r < m.nrc[j]) out[j + nci * c + nci * m.nc * r] = m.rho(g - 1, j, c, r);
    return out;
  };
  const auto jr = testing::numeric_jacobian(pars, rho_cells, phi0, nphi);
  for (int r = 0; r < nrcmax; ++r)
    for (int c = 0; c < m.nc; ++c)
      for (int j = 0; j < nci; ++j) {
        const int row = j + nci * c + nci * m.nc * r;
        double var = 0.0;
        for (int a = 0; a < nphi; ++a)
          for (int b = 0; b < nphi; ++b) var += jr[a][row] * v(phi0 + a, phi0 + b) * jr[b][row];
        // Category slots past the item's count have no parameter, so the driver reports only the
        // tolerance floor.
        if (r >= m.nrc[j]) {
          EXPECT_NEAR(res.std_rho(j + 1, c + 1, r + 1, g), std::sqrt(tol), 1e-12);
          continue;
        }
        // Every category of a held row must report -1, whatever v holds there.
        if (j == held.j && c == held.c) {
          EXPECT_EQ(res.std_rho(j + 1, c + 1, r + 1, g), -1.0);
          continue;
        }
        EXPECT_NEAR(res.std_rho(j + 1, c + 1, r + 1, g), std::sqrt(var), 1e-5 * std::sqrt(var));
      }
}

// The joint standard errors of a fitted case through `driver` and its first derivatives
// through `first`: both succeed and the information matrix is inverted.
template <class Driver, class First>
void run_joint(const lca_case& m, Driver driver, First first, mlworkspace& w, mlresult_type& res,
               derivatives_type& d) {
  // ASSERT_EQ here only returns from this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
  // stop the test as well.
  fill_workspace(w, m);
  error_type err;
  ASSERT_EQ(driver(w, res, err), 0) << get_error_message(err, "UNIX");
  EXPECT_FALSE(res.info_matrix_singular.value & 1);
  // The first-derivative routine fills d, whose cross-products form the sandwich's middle matrix.
  ASSERT_EQ(first(w, d, err), 0);
}

// Sandwich covariance of the joint parameters (every group's class regression, then the shared
// phi) from the inverse numerical Hessian and the middle matrix in d, whose scores the score
// tests check against numerical gradients; the design-effect sums are checked against it.
Eigen::MatrixXd expect_joint_sandwich(lca_case& m, const mlresult_type& res,
                                      const derivatives_type& d) {
  const auto pars = m.params_joint();
  const int np = static_cast<int>(pars.size());
  // The inverse of the negative numerical Hessian of the penalised log-likelihood, over all joint
  // parameters.
  const Eigen::MatrixXd hinv = (-to_eigen(testing::numeric_hessian(m, pars))).inverse();
  Eigen::MatrixXd mid(np, np);
  for (int a = 0; a < np; ++a)
    for (int b = 0; b < np; ++b) mid(a, b) = d.firstcrossprod(a + 1, b + 1, 1);
  EXPECT_EQ(res.deff_count, np);
  EXPECT_TRUE(res.deff_valid.value & 1);
  // The design-effect sum must equal the trace of H^-1 M, taken relatively to its size.
  EXPECT_NEAR(res.deff_trace_sum, (hinv * mid).trace(), 1e-5 * std::fabs((hinv * mid).trace()));
  return hinv * mid * hinv;
}

// Group g's view of a joint covariance: its nb class-regression parameters, then the phi.
Eigen::MatrixXd group_part(const Eigen::MatrixXd& v, int nb, int nstr, int g) {
  // For nb=1, nstr=2 and g=2 the indices are 1 and then 2, 3 and so on. Group 2's class parameter
  // is kept and group 1's is skipped, then the shared phi that follow every group's block.
  std::vector<int> idx;
  for (int a = 0; a < nb; ++a) idx.push_back((g - 1) * nb + a);
  for (int a = nstr * nb; a < v.rows(); ++a) idx.push_back(a);
  Eigen::MatrixXd vg(idx.size(), idx.size());
  for (size_t a = 0; a < idx.size(); ++a)
    for (size_t b = 0; b < idx.size(); ++b) vg(a, b) = v(idx[a], idx[b]);
  return vg;
}

// Reference coding with separate groups and no weights or clusters. This gives plain inverse
// information with no sandwich, which deff_count of 0 confirms.
TEST(StandardErrorDrivers, SeparateGroupsInverseInformation) {
  lca_case m;
  m.nc = 3, m.nstr = 2, m.ncov = 0, m.baseline = 2, m.nrc = {3, 3, 2, 2, 3}, m.nkase = 600;
  m.simulate = true, m.seed = 51, m.rho_prior = true, m.freq = true;
  m.draw();
  em_fit(m, 300);
  mlworkspace w;
  fill_workspace(w, m);
  mlresult_type res;
  error_type err;
  ASSERT_EQ(run_compute_standard_errors_zab(w, res, err), 0) << get_error_message(err, "UNIX");
  EXPECT_FALSE(res.info_matrix_singular.value & 1);
  EXPECT_EQ(res.deff_count, 0);
  // Three classes, baseline 2 and no covariates leave two free betas per group, so the phi start
  // at index 2.
  const int nb = 2;
  for (int g = 1; g <= 2; ++g) {
    SCOPED_TRACE(g);
    const auto pars = m.params(g);
    const Eigen::MatrixXd v = (-to_eigen(testing::numeric_hessian(m, pars))).inverse();
    expect_group(m, res, g, v, pars, 0, nb);
    for (int a = 1; a <= nb; ++a)
      for (int b = 1; b <= nb; ++b)
        EXPECT_NEAR(res.cov_b(g, a, b), v(a - 1, b - 1), 1e-5 * std::sqrt(v(a - 1, a - 1) * v(b - 1, b - 1)));
  }
}

// Two groups with rho held equal, weights and a gamma prior, fitted.
lca_case joint_weighted_case() {
  lca_case m;
  // Two classes give a single class parameter per group, so group_part and expect_group below use
  // nb=1.
  m.nc = 2, m.nstr = 2, m.ncov = 0, m.baseline = 1, m.nrc = {2, 3, 2, 2}, m.nkase = 600;
  m.simulate = true, m.seed = 52, m.rho_equal = m.weight = true, m.gamma_prior = true;
  m.draw();
  em_fit(m, 300);
  return m;
}

TEST(StandardErrorDrivers, JointSandwichWithEqualRho) {
  lca_case m = joint_weighted_case();
  mlworkspace w;
  mlresult_type res;
  derivatives_type d;
  ASSERT_NO_FATAL_FAILURE(run_joint(m, run_compute_standard_errors_zab_meas_invar,
                                    run_compute_first_for_zab_meas_invar, w, res, d));
  const Eigen::MatrixXd v = expect_joint_sandwich(m, res, d);
  for (int g = 1; g <= 2; ++g) {
    SCOPED_TRACE(g);
    expect_group(m, res, g, group_part(v, 1, 2, g), m.params(g), 0, 1);
  }
}

TEST(StandardErrorDrivers, BoundaryRowLeftOutOfTheSandwich) {
  // The joint sandwich of the test above with item 1's probability of answer 1 in class 1 put
  // at about 4e-18: that row's phi is held fixed, so the covariance is the sandwich of the
  // other parameters alone and the design effect counts them only.
  lca_case m = joint_weighted_case();
  // The row is set in every group so that the rho held equal stays identical across them.
  for (int h = 0; h < m.nstr; ++h) m.phi[h][0][0][0] = -40.0;
  mlworkspace w;
  mlresult_type res;
  derivatives_type d;
  ASSERT_NO_FATAL_FAILURE(run_joint(m, run_compute_standard_errors_zab_meas_invar,
                                    run_compute_first_for_zab_meas_invar, w, res, d));

  const auto pars = m.params_joint();
  const int np = static_cast<int>(pars.size());
  std::vector<int> free;
  // Parameters are told apart by their first bound address. Exactly the one carrying group 1's phi
  // for item 1, class 1, category 1 is dropped.
  for (int a = 0; a < np; ++a)
    if (pars[a][0] != &m.phi[0][0][0][0]) free.push_back(a);
  ASSERT_EQ(static_cast<int>(free.size()), np - 1);
  std::vector<std::vector<double*>> free_pars;
  for (int a : free) free_pars.push_back(pars[a]);
  const int nf = np - 1;
  const Eigen::MatrixXd hinv = (-to_eigen(testing::numeric_hessian(m, free_pars))).inverse();
  Eigen::MatrixXd mid(nf, nf);
  for (int a = 0; a < nf; ++a)
    for (int b = 0; b < nf; ++b) mid(a, b) = d.firstcrossprod(free[a] + 1, free[b] + 1, 1);
  EXPECT_EQ(res.deff_count, nf);
  EXPECT_NEAR(res.deff_trace_sum, (hinv * mid).trace(), 1e-5 * std::fabs((hinv * mid).trace()));
  const Eigen::MatrixXd vf = hinv * mid * hinv;
  // The held parameter's row and column stay 0 when embedded back into full size. expect_group
  // then checks that row for -1 instead of using v.
  Eigen::MatrixXd v = Eigen::MatrixXd::Zero(np, np);
  for (int a = 0; a < nf; ++a)
    for (int b = 0; b < nf; ++b) v(free[a], free[b]) = vf(a, b);
  for (int g = 1; g <= 2; ++g) {
    SCOPED_TRACE(g);
    expect_group(m, res, g, group_part(v, 1, 2, g), m.params(g), 0, 1, {0, 0});
  }
}

TEST(StandardErrorDrivers, BinaryCodingHoldsBoundaryRowsOnly) {
  // Binary coding holds a row on the boundary, never the class regression.
  for (bool joint : {true, false}) {
    SCOPED_TRACE(joint);
    lca_case m;
    m.nc = 3, m.nstr = 2, m.nrc = {2, 3, 2}, m.nkase = 400, m.simulate = true, m.seed = 58;
    m.rho_equal = joint, m.binary = true, m.focal = 2;
    m.draw();
    em_fit(m, 200);
    // Sets item 1, class 3, category 1 far below the last category in every group, so that row
    // lies on the boundary.
    for (int h = 0; h < m.nstr; ++h) m.phi[h][0][2][0] = -40.0;
    mlworkspace w;
    fill_workspace(w, m);
    // Binary coding leaves this field unset, so it is zeroed before the driver reads the
    // workspace.
    w.baseline_gamma = 0;  // not set under binary coding
    mlresult_type res;
    error_type err;
    ASSERT_EQ((joint ? run_compute_standard_errors_zab_binary_meas_invar
                     : run_compute_standard_errors_zab_binary)(w, res, err),
              0)
        << get_error_message(err, "UNIX");
    // Away from the maximum the information of the rest need not be definite: only which
    // errors are missing is checked.
    for (int g = 1; g <= 2; ++g) {
      // Both categories of the held row are missing, while the same item in class 2 still gets a
      // real error.
      for (int r = 1; r <= 2; ++r) EXPECT_EQ(res.std_rho(1, 3, r, g), -1.0);
      EXPECT_GT(res.std_rho(1, 2, 1, g), 0.0);
      for (int c = 1; c <= 3; ++c) EXPECT_GT(res.std_gamma(c, g), 0.0);
      // In binary coding the coefficient b sits in the focal class's slot (class 2), and it must
      // stay free.
      EXPECT_GT(res.std_beta(1, 2, g), 0.0);
    }
  }
}

TEST(StandardErrorDrivers, EmptyClassHeldWithItsRows) {
  // Separate groups, class 3 of group 2 put at a prevalence of about 1e-18: its coefficient and
  // prevalence are held (missing, cov_b not a number), its rows of that group have none as rows
  // of a class without members (-3), class 2's
  // coefficient stays free; group 1 is untouched.
  lca_case m;
  m.nc = 3, m.nstr = 2, m.ncov = 0, m.baseline = 1, m.nrc = {2, 3, 2, 2}, m.nkase = 600;
  m.simulate = true, m.seed = 54;
  m.draw();
  em_fit(m, 300);
  mlworkspace w;
  fill_workspace(w, m);
  mlresult_type before;
  error_type err;
  // Errors from before the change, so that group 1's results can be compared exactly afterwards.
  ASSERT_EQ(run_compute_standard_errors_zab(w, before, err), 0) << get_error_message(err, "UNIX");
  // With baseline class 1, a beta of -40 drives class 3's prevalence in group 2 to nearly 0.
  m.beta[1][2][0] = -40.0;
  fill_workspace(w, m);
  mlresult_type res;
  ASSERT_EQ(run_compute_standard_errors_zab(w, res, err), 0) << get_error_message(err, "UNIX");
  EXPECT_FALSE(res.info_matrix_singular.value & 1);
  // Separate groups share nothing, so group 1's errors must be identical bit for bit.
  for (int c = 1; c <= 3; ++c) EXPECT_EQ(res.std_gamma(c, 1), before.std_gamma(c, 1));
  EXPECT_EQ(res.std_gamma(3, 2), -1.0);
  EXPECT_EQ(res.std_beta(1, 3, 2), -1.0);
  EXPECT_GT(res.std_beta(1, 2, 2), 0.01);
  EXPECT_GT(res.std_gamma(1, 2), 0.01);
  EXPECT_GT(res.cov_b(2, 1, 1), 0.0);
  for (int a = 1; a <= 2; ++a) {
    // Free coefficients of group 2 are those of classes 2 and 3, so index 2 is class 3. Its whole
    // row and column are NaN.
    EXPECT_TRUE(std::isnan(res.cov_b(2, 2, a)));
    EXPECT_TRUE(std::isnan(res.cov_b(2, a, 2)));
    EXPECT_FALSE(std::isnan(res.cov_b(1, 2, a)));
  }
  for (int j = 1; j <= 4; ++j)
    for (int r = 1; r <= m.nrc[size_t(j - 1)]; ++r) EXPECT_EQ(res.std_rho(j, 3, r, 2), -3.0);
}

// Every storage request and release of a driver made to fail in turn: a failed scratch
// allocation is reported as such (not as a failed inversion), a failed inversion leaves the
// singular flag raised, and every failed release names its array.
TEST(StandardErrorDrivers, StorageFailuresAreReportedAndNamed) {
  struct row {
    const char* routine;
    bool binary;
    int32_t (*driver)(mlworkspace&, mlresult_type&, error_type&);
    int nclusters;  // the sandwich's units: clusters, or the cases when 0
  };
  const row rows[] = {
      {"run_compute_standard_errors_zab_meas_invar", false,
       run_compute_standard_errors_zab_meas_invar, 0},
      {"run_compute_standard_errors_zab_binary_meas_invar", true,
       run_compute_standard_errors_zab_binary_meas_invar, 7},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.routine);
    lca_case m;
    m.nc = 3, m.nstr = 2, m.nrc = {2, 3, 2}, m.nkase = 200, m.simulate = true, m.seed = 57;
    m.rho_equal = m.weight = true, m.binary = r.binary, m.focal = 2, m.nclusters = r.nclusters;
    m.draw();
    em_fit(m, 100);
    mlworkspace w;
    fill_workspace(w, m);
    const std::string prefix = std::string(r.routine) + ": ";
    bool inversion_failed = false, succeeded = false;
    std::string failures;
    // The k-th storage request fails on each pass, until k runs past the driver's count of
    // requests and the call succeeds. The 400 passes are only a bound.
    for (int k = 1; k <= 400 && !succeeded; ++k) {
      mlresult_type res;
      error_type err;
      // Scratch is dropped before each run, so every allocation happens again and can be made to
      // fail.
      release_scratch(w);  // as the fit leaves it
      storage_seam::fail_allocation_after(k);
      succeeded = r.driver(w, res, err) == 0;
      // Resetting straight after the call keeps the injected failure away from the message lookup
      // and the next pass.
      storage_seam::reset();
      const std::string msg = get_error_message(err, "UNIX");
      failures += msg;
      // A failed scratch allocation in temp_matrix must be reported as that, never as a failed
      // inversion.
      if (msg.find(prefix + "temp_matrix") != std::string::npos) {
        EXPECT_EQ(msg.find("Error in inverting information matrix."), std::string::npos) << msg;
      }
      if (msg.find("Error in inverting information matrix.") != std::string::npos) {
        inversion_failed = true;
        EXPECT_TRUE(res.info_matrix_singular.value & 1) << msg;
      }
    }
    EXPECT_TRUE(succeeded);
    // At least one pass must have made the inversion itself fail.
    EXPECT_TRUE(inversion_failed);
    // The sums over the cases take their scratch through the same routines.
    for (const char* piece : {"standard errors: sums", "standard errors: chunk sums",
                              "standard errors: rows", "standard errors: parameter order"})
      EXPECT_NE(failures.find(std::string("\n") + piece + "\n"), std::string::npos) << piece;
    if (r.nclusters > 0) {
      EXPECT_NE(failures.find("\nstandard errors: units\n"), std::string::npos);
    }
    std::string names;
    succeeded = false;
    for (int k = 1; k <= 400 && !succeeded; ++k) {
      mlresult_type res;
      error_type err;
      storage_seam::fail_release_after(k);
      succeeded = r.driver(w, res, err) == 0;
      storage_seam::reset();
      const std::string msg = get_error_message(err, "UNIX");
      // A failed release must name its array, never a generic "matrix" after the routine's prefix.
      EXPECT_EQ(msg.find(prefix + "matrix"), std::string::npos) << msg;
      names += msg;
    }
    EXPECT_TRUE(succeeded);
    for (const char* name : {"jacobian_rho_phi", "information_matrix", "middle_matrix",
                             "cov_of_phi", "cov_of_rho", "cov_of_gamma"})
      EXPECT_NE(names.find(prefix + name), std::string::npos) << name;
  }
}

// Each edit makes the workspace a case the driver does not handle. The driver must return -1
// without allocating results, and the message's first line must match exactly.
TEST(StandardErrorDrivers, RefusalsLeaveResultsAlone) {
  struct row {
    const char* name;
    bool joint;
    void (*edit)(mlworkspace&);
    const char* line;
    bool binary = false;
  };
  const char* situation = "Not able to get std. errs. for this situation yet";
  const std::vector<row> rows = {
      {"binary", false, [](mlworkspace& w) { w.gamma_binary_regression.value = -1; },
       "Not able to get std. errs. for the binary regression case yet"},
      {"times", true, [](mlworkspace& w) { w.nt = 2; }, "Not able to get standard errors yet for ZOQ."},
      {"status_items", false, [](mlworkspace& w) { w.ni = 1; },
       "Not able to get std. errs. for this situation yet"},
      {"fixed_and_free_gamma", false, [](mlworkspace& w) { w.gamma_restrictions(1, 1) = 0; },
       "Not able to get std. errs. for this situation yet"},
      {"gamma_label", true, [](mlworkspace& w) { w.gamma_restrictions(1, 1) = 2; },
       "Not able to get std. errs. for this situation yet"},
      {"rho_label", false, [](mlworkspace& w) { w.rho_restrictions(1, 1, 1, 1) = 2; },
       "Not able to get std. errs. for this situation yet"},
      {"joint_unequal_rho", true, [](mlworkspace& w) { w.rho_equal_across_strata.value = 0; },
       situation},
      {"binary_reference_coding", true,
       [](mlworkspace& w) { w.gamma_binary_regression.value = 0; },
       "Not able to get std. errs. for the binary regression case yet", true},
      {"binary_times", false, [](mlworkspace& w) { w.nt = 2; },
       "Not able to get standard errors yet for ZOQ.", true},
      {"binary_no_class_items", true, [](mlworkspace& w) { w.nci = 0; }, situation, true},
      {"binary_fixed_gamma", false, [](mlworkspace& w) { w.gamma_restrictions.fill(0); },
       situation, true},
      {"binary_gamma_label", true, [](mlworkspace& w) { w.gamma_restrictions(2, 2) = 2; },
       situation, true},
      {"binary_two_classes", true, [](mlworkspace& w) { w.nc = 2; },
       "The BINARY option is not meaningful unless there are >2 classes.", true},
      {"binary_joint_unequal_rho", true,
       [](mlworkspace& w) { w.rho_equal_across_strata.value = 0; }, situation, true},
      {"binary_separate_groups_clustered", false, [](mlworkspace& w) { w.clustered.value = -1; },
       "The current version of this software does not allow clustered data with\n"
       "non-measurement-invariant groups.",
       true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    lca_case m;
    // Binary coding needs more than two classes, so binary rows start with three. Only
    // binary_two_classes lowers it, to reach its own refusal.
    m.nc = r.binary ? 3 : 2, m.nstr = 2, m.nrc = {2, 2}, m.rho_equal = true, m.seed = 53;
    m.binary = r.binary;
    m.draw();
    mlworkspace w;
    fill_workspace(w, m);
    r.edit(w);
    mlresult_type res;
    error_type err;
    const int32_t st =
        r.binary ? (r.joint ? run_compute_standard_errors_zab_binary_meas_invar(w, res, err)
                            : run_compute_standard_errors_zab_binary(w, res, err))
                 : (r.joint ? run_compute_standard_errors_zab_meas_invar(w, res, err)
                            : run_compute_standard_errors_zab(w, res, err));
    EXPECT_EQ(st, -1);
    EXPECT_FALSE(res.std_gamma.allocated());
    EXPECT_FALSE(res.cov_b.allocated());
    const std::string msg = get_error_message(err, "UNIX"), line = r.line;
    // Comparing one extra character takes in the newline, so the expected text must be the whole
    // first line, not just a prefix of it.
    EXPECT_EQ(msg.substr(0, line.size() + 1), line + "\n");
  }
}

TEST(StandardErrorDrivers, SingularInformationIsStickyAndGettersCopy) {
  lca_case m;
  m.nc = 2, m.nstr = 2, m.nrc = {2, 2, 2, 2}, m.seed = 54, m.nkase = 300, m.simulate = true;
  m.draw();
  em_fit(m, 200);
  mlworkspace w;
  fill_workspace(w, m);
  // Group 1 gets no information in class 2's item parameters: its posteriors of class 2 are 0.
  for (int i = 1; i <= w.nkase; ++i)
    if (w.strata(i) == 1) w.post_cls(i, 2) = 0.0, w.post_cls(i, 1) = 1.0;
  mlresult_type res;
  error_type err;
  dynamic_array<double, 2> out;
  // A result that no driver has filled cannot be read, so the getter refuses.
  EXPECT_EQ(get_std_errs_for_gamma(out, res, err), -1);
  ASSERT_EQ(run_compute_standard_errors_zab(w, res, err), 0) << get_error_message(err, "UNIX");
  // The singular flag stays raised, even though errors are still produced for the part that could
  // be inverted.
  EXPECT_TRUE(res.info_matrix_singular.value & 1);
  // The singular part gets only the floor, the square root of single-precision 1e-30.
  EXPECT_NEAR(res.std_gamma(1, 1), std::sqrt(static_cast<double>(1e-30f)), 1e-20);
  EXPECT_GT(res.std_gamma(1, 2), 1e-3);
  // Clearing is_null lets the getter copy. The test then checks that the copy holds the same
  // value.
  res.is_null.value = 0;
  error_type err2;
  ASSERT_EQ(get_std_errs_for_gamma(out, res, err2), 0);
  EXPECT_EQ(out(1, 2), res.std_gamma(1, 2));
}

// ---- Binary coding ------------------------------------------------------------------------

TEST(BinaryStandardErrorDrivers, SeparateGroupsInverseInformation) {
  lca_case m;
  m.nc = 3, m.nstr = 2, m.ncov = 0, m.nrc = {3, 3, 2, 2, 3}, m.nkase = 360;
  m.binary = true, m.focal = 3;
  m.simulate = true, m.seed = 71, m.rho_prior = m.freq = m.weight = true;
  m.draw();
  em_fit(m, 300);
  mlworkspace w;
  fill_workspace(w, m);
  mlresult_type res;
  error_type err;
  res.deff_valid.value = -1;
  ASSERT_EQ(run_compute_standard_errors_zab_binary(w, res, err), 0)
      << get_error_message(err, "UNIX");
  EXPECT_FALSE(res.info_matrix_singular.value & 1);
  // Weights give the weighted information, never a sandwich.
  EXPECT_EQ(res.deff_count, 0);
  EXPECT_EQ(res.deff_trace_sum, 0.0);
  EXPECT_TRUE(res.deff_valid.value & 1);
  // Three classes and no covariates in binary coding leave one b coefficient and one share per
  // group.
  EXPECT_EQ(w.nbeta, 1);
  EXPECT_EQ(w.ngammatilde, 1);
  // cov_b covers only the b coefficients, here a single one.
  ASSERT_EQ(res.cov_b.extent(2), 1);
  // Per group, b and then one share, so the phi start at index 2.
  const int nbg = 2;
  for (int g = 1; g <= 2; ++g) {
    SCOPED_TRACE(g);
    const auto pars = m.params(g);
    const Eigen::MatrixXd v = (-to_eigen(testing::numeric_hessian(m, pars))).inverse();
    expect_group(m, res, g, v, pars, 0, nbg);
    EXPECT_NEAR(res.cov_b(g, 1, 1), v(0, 0), 1e-5 * v(0, 0));
  }
}

TEST(BinaryStandardErrorDrivers, JointSandwichWithEqualRho) {
  lca_case m;
  m.nc = 4, m.nstr = 2, m.ncov = 0, m.nrc = {2, 2, 2, 2, 2, 2, 2}, m.nkase = 800;
  m.binary = true, m.focal = 2;
  m.simulate = true, m.seed = 81, m.rho_equal = m.weight = true;
  m.draw();
  em_fit(m, 300);
  mlworkspace w;
  mlresult_type res;
  derivatives_type d;
  ASSERT_NO_FATAL_FAILURE(run_joint(m, run_compute_standard_errors_zab_binary_meas_invar,
                                    run_compute_first_for_zab_meas_invar_binary, w, res, d));
  // The first derivatives hold both groups' class parameters, followed by the phi shared between
  // them.
  const int nbg = 3;  // b, then the shares of classes 3 and 4 (class 1 is their base)
  ASSERT_EQ(d.first.extent(1), 2 * nbg + w.nphi);
  const Eigen::MatrixXd v = expect_joint_sandwich(m, res, d);
  for (int g = 1; g <= 2; ++g) {
    SCOPED_TRACE(g);
    const Eigen::MatrixXd vg = group_part(v, nbg, 2, g);
    expect_group(m, res, g, vg, m.params(g), 0, nbg);
    EXPECT_NEAR(res.cov_b(g, 1, 1), vg(0, 0), 1e-5 * vg(0, 0));
  }
}

// A refusal of the derivative routine reaches the caller with the driver's own line, after the
// result arrays were set to "not available".
TEST(BinaryStandardErrorDrivers, DerivativeRefusalReachesTheCaller) {
  lca_case m;
  m.nc = 3, m.nrc = {2, 2}, m.binary = true, m.seed = 74;
  m.draw();
  mlworkspace w;
  fill_workspace(w, m);
  // Restriction code 3 on a rho cell is a pattern the derivative routine refuses. The driver adds
  // its own line to that refusal.
  w.rho_restrictions(1, 1, 1, 1) = 3;
  mlresult_type res;
  error_type err;
  EXPECT_EQ(run_compute_standard_errors_zab_binary(w, res, err), -1);
  const std::string msg = get_error_message(err, "UNIX");
  EXPECT_NE(msg.find("pattern of constraints"), std::string::npos);
  EXPECT_NE(msg.find("Error in finding derivatives."), std::string::npos);
  // The result arrays were set to "not available" (-1) before the refusal was passed on.
  EXPECT_EQ(res.std_gamma(1, 1), -1.0);
}

TEST(BinaryStandardErrorDrivers, SingularGroupIsStickyWithToleranceOnlyErrors) {
  lca_case m;
  m.nc = 3, m.nstr = 2, m.nrc = {2, 2, 2, 2, 2, 2}, m.nkase = 600, m.binary = true, m.focal = 1;
  m.simulate = true, m.seed = 75;
  m.draw();
  em_fit(m, 200);
  mlworkspace w;
  fill_workspace(w, m);
  // Group 1 carries no information about class 3's item parameters.
  for (int i = 1; i <= w.nkase; ++i)
    if (w.strata(i) == 1) w.post_cls(i, 2) += w.post_cls(i, 3), w.post_cls(i, 3) = 0.0;
  mlresult_type res;
  error_type err;
  ASSERT_EQ(run_compute_standard_errors_zab_binary(w, res, err), 0)
      << get_error_message(err, "UNIX");
  EXPECT_TRUE(res.info_matrix_singular.value & 1);
  // Exact equality: singular parts report exactly the single-precision floors, the square roots of
  // 1e-30 and 1e-12, and a covariance of 0.
  EXPECT_EQ(res.std_gamma(2, 1), std::sqrt(static_cast<double>(1e-30f)));
  EXPECT_EQ(res.std_beta(1, 1, 1), std::sqrt(static_cast<double>(1e-12f)));
  EXPECT_EQ(res.cov_b(1, 1, 1), 0.0);
  EXPECT_GT(res.std_gamma(2, 2), 1e-3);
  // With focal class 1, class 2 has no b coefficient, so it reports -1.
  EXPECT_EQ(res.std_beta(1, 2, 2), -1.0);
}

// ---- A whole fit with covariates ----------------------------------------------------------

template <class T, int R>
array_view<const T, R> av(const std::vector<T>& v, std::array<int64_t, R> ext) {
  // The view points into the vector's storage, so the vector must outlive every use of the view.
  return array_view<const T, R>(v.data(), ext);
}

// Loads m's data and settings into the library, fits it with binary coding, and takes the
// estimates (and the pseudo-posteriors of the stabilizing prior) back into m.
void fit_with_library(lca_case& m, mlworkspace& w, mlresult_type& res) {
  error_type err;
  dataset::dataset_type* d = nullptr;
  model::model_type* md = nullptr;
  param::param_type* p = nullptr;
  ASSERT_EQ(get_dataset(d, w, err), 0);
  ASSERT_EQ(get_model(md, w, err), 0);
  ASSERT_EQ(get_param(p, w, err), 0);
  const int n = m.nkase, nci = m.nci(), nc = m.nc, nrcmax = m.nrcmax(), nstr = m.nstr;
  // Answers are laid out column by column (case i of item j at i + n*j) to match the matrix view
  // handed to put_y.
  std::vector<int32_t> y(static_cast<size_t>(n) * nci), strata(m.strata.begin(), m.strata.end());
  std::vector<double> cov(static_cast<size_t>(n) * m.ncov);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < nci; ++j) y[i + static_cast<size_t>(n) * j] = m.y[i][j];
    // Covariate k is taken from column k+1 of m.x. Column 0 is not passed.
    for (int k = 0; k < m.ncov; ++k) cov[i + static_cast<size_t>(n) * k] = m.x[i][k + 1];
  }
  std::vector<int32_t> nrc(m.nrc.begin(), m.nrc.end());
  ASSERT_EQ(dataset::put_nt(1, *d, err), 0);
  ASSERT_EQ(dataset::put_nrc(vector_view<const int32_t>(nrc.data(), nci), *d, err), 0);
  ASSERT_EQ(dataset::put_nstr(nstr, *d, err), 0);
  ASSERT_EQ(dataset::put_y(matrix_view<const int32_t>(y.data(), n, nci), *d, err), 0);
  ASSERT_EQ(dataset::put_strata(vector_view<const int32_t>(strata.data(), n), *d, err), 0);
  ASSERT_EQ(dataset::put_ncov(m.ncov, *d, err), 0);
  ASSERT_EQ(dataset::put_cov(matrix_view<const double>(cov.data(), n, m.ncov), *d, err), 0);
  ASSERT_EQ(model::put_nc(nc, *md, err), 0);
  ASSERT_EQ(model::put_ns(1, *md, err), 0);
  std::vector<int32_t> dims = {nci, 0, 1, m.ncov, 0, 0, nstr, nc, 1};
  // The item category counts are appended after the fixed entries.
  dims.insert(dims.end(), nrc.begin(), nrc.end());
  ASSERT_EQ(param::put_dims(dims, *p, err), 0) << get_error_message(err, "UNIX");
  std::vector<double> rho(static_cast<size_t>(nci) * nc * nrcmax * nstr, 0.0);
  std::vector<double> rho_prior = rho, rho_ess(static_cast<size_t>(nci) * nc * nstr);
  for (int g = 0; g < nstr; ++g)
    for (int c = 0; c < nc; ++c)
      for (int j = 0; j < nci; ++j) {
        rho_ess[j + nci * (c + nc * g)] = m.rho_ess[g][j][c];
        for (int r = 0; r < m.nrc[j]; ++r) {
          // The index runs item fastest, then class, category and group, matching the extents
          // given to put_rho.
          const size_t at = j + nci * (c + nc * (r + static_cast<size_t>(nrcmax) * g));
          // Start values: one category gets 3/(nrc+2) and the rest 1/(nrc+2), which sums to 1.
          // With nrc=3 that gives 0.6, 0.2 and 0.2, with the high one moved by class and item.
          rho[at] = (r == (c + j) % m.nrc[j] ? 3.0 : 1.0) / (m.nrc[j] + 2.0);
          rho_prior[at] = m.rho_prior_p[g][j][c][r];
        }
      }
  std::vector<double> beta(static_cast<size_t>(m.ncov + 1) * nc * nstr, 0.0);
  ASSERT_EQ(param::put_rho(av<double, 4>(rho, {nci, nc, nrcmax, nstr}), *p, err), 0);
  ASSERT_EQ(param::put_beta(av<double, 3>(beta, {m.ncov + 1, nc, nstr}), *p, err), 0);
  ASSERT_EQ(param::put_binary_gamma(m.focal, *p, err), 0);
  if (m.stab_prior) {
    // A flat stabilizing prior of 1/nc for every class in every group.
    std::vector<double> flat(static_cast<size_t>(nc) * nstr, 1.0 / nc);
    ASSERT_EQ(param::put_beta_stabilizing_prior(av<double, 2>(flat, {nc, nstr}), m.stab_ess, *p, err), 0)
        << get_error_message(err, "UNIX");
  }
  if (m.rho_prior) {
    ASSERT_EQ(param::put_rho_prior(av<double, 4>(rho_prior, {nci, nc, nrcmax, nstr}), *p, err), 0);
    ASSERT_EQ(param::put_rho_prior_ess(av<double, 3>(rho_ess, {nci, nc, nstr}), *p, err), 0);
  }
  ASSERT_EQ(run_em_modelfit(w, res, err, 20000, 1e-11, 1), 0) << get_error_message(err, "UNIX");
  ASSERT_TRUE(res.converged.value & 1);

  const int f = m.focal;
  for (int g = 1; g <= nstr; ++g) {
    int i = 1;
    while (w.strata(i) != g) ++i;
    const double rest = 1.0 - w.gamma_by_kase(i, f);
    for (int k = 1; k <= m.ncov + 1; ++k) m.b[g - 1][k - 1] = w.new_beta(k, f, g);
    for (int c = 1; c <= nc; ++c)
      m.gt[g - 1][c - 1] = c == f ? 0.0
                                  : std::log(w.gamma_by_kase(i, c) / rest /
                                             (w.gamma_by_kase(i, m.share_ref()) / rest));
    for (int j = 1; j <= nci; ++j)
      for (int c = 1; c <= nc; ++c)
        for (int r = 1; r <= m.nrc[j - 1]; ++r)
          m.phi[g - 1][j - 1][c - 1][r - 1] =
              std::log(w.new_rho(j, c, r, g) / w.new_rho(j, c, m.nrc[j - 1], g));
  }
  m.stab_ess = w.beta_stabilizing_prior_ess;
  for (int i = 0; i < n; ++i)
    for (int c = 0; c < nc; ++c) m.stab_post[i][c] = m.stab_prior ? w.prior_post_cls(i + 1, c + 1) : 0.0;
}

TEST(BinaryStandardErrorDrivers, FitWithCovariatesAgainstDeltaMethod) {
  lca_case m;
  m.nc = 3, m.nstr = 1, m.ncov = 1, m.nrc = {2, 3, 2, 2, 3, 2}, m.nkase = 600;
  m.binary = true, m.focal = 2;
  m.simulate = true, m.seed = 78, m.stab_prior = m.rho_prior = true, m.missing_rate = 0.05;
  m.draw();
  mlworkspace w;
  mlresult_type res;
  fit_with_library(m, w, res);
  if (HasFatalFailure()) return;
  // Every class above 0.1 keeps the maximum inside, where the Hessian's inverse is the right
  // covariance.
  for (int c = 1; c <= m.nc; ++c) ASSERT_GT(w.new_gamma(c, 1), 0.1);  // an interior maximum

  // The fit maximises the oracle's penalised log-likelihood: its gradient vanishes there.
  const auto pars = m.params(1);
  const int np = static_cast<int>(pars.size());
  // A vanishing numerical gradient confirms that the library and the oracle maximise the same
  // penalised likelihood.
  const auto grad = testing::numeric_jacobian(
      pars, [&] { return std::vector<double>{m.penalised_loglik()}; }, 0, np);
  for (int a = 0; a < np; ++a) EXPECT_NEAR(grad[a][0], 0.0, 1e-5) << a;

  error_type err;
  ASSERT_EQ(run_compute_standard_errors_zab_binary(w, res, err), 0)
      << get_error_message(err, "UNIX");
  const Eigen::MatrixXd v = (-to_eigen(testing::numeric_hessian(m, pars))).inverse();
  // One covariate gives two b coefficients, plus one share, so the phi start at index 3.
  expect_group(m, res, 1, v, pars, 0, 3);
  for (int a = 1; a <= 2; ++a)
    for (int b = 1; b <= 2; ++b)
      EXPECT_NEAR(res.cov_b(1, a, b), v(a - 1, b - 1),
                  1e-5 * std::sqrt(v(a - 1, a - 1) * v(b - 1, b - 1)));

  // The joint driver gives the same answer for one group without weights.
  mlresult_type joint;
  joint.is_null.value = 0;
  ASSERT_EQ(run_compute_standard_errors_zab_binary_meas_invar(w, joint, err), 0);
  // With one group and no weights the joint driver must agree to 1e-12.
  for (int c = 1; c <= m.nc; ++c)
    EXPECT_NEAR(joint.std_gamma(c, 1), res.std_gamma(c, 1), 1e-12);
}

}  // namespace
}  // namespace zoq::estimation
