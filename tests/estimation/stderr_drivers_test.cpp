// Standard-error drivers of the reference coding against an independent delta method: the
// inverse of a numerical Hessian of the penalised log-likelihood (Eigen), numerical Jacobians.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <string>
#include <vector>

#include "core/estimation/results.h"
#include "core/estimation/stderr.h"
#include "tests/estimation/lca_oracle.h"

namespace zoq::estimation {
namespace {

using testing::fill_workspace;
using testing::lca_case;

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
  for (int it = 0; it < iters; ++it) {
    std::vector<std::vector<double>> gs(m.nstr, std::vector<double>(m.nc, 0.0));
    std::vector<std::vector<std::vector<std::vector<double>>>> rs(
        m.nstr, std::vector<std::vector<std::vector<double>>>(nci));
    for (int g = 0; g < m.nstr; ++g)
      for (int j = 0; j < nci; ++j) rs[g][j].assign(m.nc, std::vector<double>(m.nrc[j], 0.0));
    for (int i = 0; i < m.nkase; ++i) {
      std::vector<double> p = m.joint(i);
      double s = 0.0;
      for (double v : p) s += v;
      const int g = m.strata[i] - 1, gr = m.rho_equal ? 0 : g;
      for (int c = 0; c < m.nc; ++c) {
        const double q = m.case_weight(i) * p[c] / s;
        gs[g][c] += q;
        for (int j = 0; j < nci; ++j)
          if (m.y[i][j] > 0) rs[gr][j][c][m.y[i][j] - 1] += q;
      }
    }
    for (int g = 0; g < m.nstr; ++g) {
      if (m.gamma_prior)
        for (int c = 0; c < m.nc; ++c) gs[g][c] += m.gamma_ess[g] * m.gamma_prior_p[g][c];
      for (int c = 0; c < m.nc; ++c)
        m.beta[g][c][0] = std::log(gs[g][c] / gs[g][m.baseline - 1]);
      const int gr = m.rho_equal ? 0 : g;
      for (int j = 0; j < nci; ++j)
        for (int c = 0; c < m.nc; ++c) {
          std::vector<double> row = rs[gr][j][c];
          if (m.rho_prior)
            for (int r = 0; r < m.nrc[j]; ++r) row[r] += m.rho_ess[gr][j][c] * m.rho_prior_p[gr][j][c][r];
          for (int r = 0; r < m.nrc[j]; ++r) m.phi[g][j][c][r] = std::log(row[r] / row.back());
        }
    }
  }
}

// Expected standard errors of group g from the parameter covariance v (rows and columns: the
// group's beta at beta0.., the phi at phi0..).
void expect_group(lca_case& m, const mlresult_type& res, int g, const Eigen::MatrixXd& v,
                  const std::vector<std::vector<double*>>& pars, int beta0, int phi0) {
  const int nb = (m.nc - 1) * (m.ncov + 1), nci = m.nci(), nrcmax = m.nrcmax();
  int nphi = 0;
  for (int r : m.nrc) nphi += (r - 1) * m.nc;
  const double tol = static_cast<double>(1e-12f);
  int q = beta0;
  for (int c = 1; c <= m.nc; ++c) {
    for (int k = 1; k <= m.ncov + 1; ++k) {
      if (c == m.baseline) {
        EXPECT_EQ(res.std_beta(k, c, g), -1.0);
        continue;
      }
      EXPECT_NEAR(res.std_beta(k, c, g), std::sqrt(v(q, q) + tol), 1e-5 * std::sqrt(v(q, q)));
      ++q;
    }
  }
  const auto jg = testing::numeric_jacobian(pars, [&] { return m.prevalence(g); }, beta0, nb);
  for (int c = 0; c < m.nc; ++c) {
    double var = 0.0;
    for (int a = 0; a < nb; ++a)
      for (int b = 0; b < nb; ++b) var += jg[a][c] * v(beta0 + a, beta0 + b) * jg[b][c];
    EXPECT_NEAR(res.std_gamma(c + 1, g), std::sqrt(var), 1e-5 * std::sqrt(var));
  }
  auto rho_cells = [&] {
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
        if (r >= m.nrc[j]) {
          EXPECT_NEAR(res.std_rho(j + 1, c + 1, r + 1, g), std::sqrt(tol), 1e-12);
          continue;
        }
        EXPECT_NEAR(res.std_rho(j + 1, c + 1, r + 1, g), std::sqrt(var), 1e-5 * std::sqrt(var));
      }
}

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

TEST(StandardErrorDrivers, JointSandwichWithEqualRho) {
  lca_case m;
  m.nc = 2, m.nstr = 2, m.ncov = 0, m.baseline = 1, m.nrc = {2, 3, 2, 2}, m.nkase = 600;
  m.simulate = true, m.seed = 52, m.rho_equal = m.weight = true, m.gamma_prior = true;
  m.draw();
  em_fit(m, 300);
  mlworkspace w;
  fill_workspace(w, m);
  mlresult_type res;
  error_type err;
  ASSERT_EQ(run_compute_standard_errors_zab_meas_invar(w, res, err), 0)
      << get_error_message(err, "UNIX");
  EXPECT_FALSE(res.info_matrix_singular.value & 1);
  const auto pars = m.params_joint();
  const int np = static_cast<int>(pars.size());
  const Eigen::MatrixXd hinv = (-to_eigen(testing::numeric_hessian(m, pars))).inverse();
  derivatives_type d;
  ASSERT_EQ(run_compute_first_for_zab_meas_invar(w, d, err), 0);
  Eigen::MatrixXd mid(np, np);
  for (int a = 0; a < np; ++a)
    for (int b = 0; b < np; ++b) mid(a, b) = d.firstcrossprod(a + 1, b + 1, 1);
  const Eigen::MatrixXd v = hinv * mid * hinv;
  EXPECT_EQ(res.deff_count, np);
  EXPECT_TRUE(res.deff_valid.value & 1);
  EXPECT_NEAR(res.deff_trace_sum, (hinv * mid).trace(), 1e-5 * std::fabs((hinv * mid).trace()));
  for (int g = 1; g <= 2; ++g) {
    SCOPED_TRACE(g);
    // Group g's beta sits at g - 1; view the joint covariance through group g's parameters.
    std::vector<std::vector<double*>> pg = m.params(g);
    Eigen::MatrixXd vg(pg.size(), pg.size());
    std::vector<int> idx{g - 1};
    for (int a = 2; a < np; ++a) idx.push_back(a);
    for (size_t a = 0; a < idx.size(); ++a)
      for (size_t b = 0; b < idx.size(); ++b) vg(a, b) = v(idx[a], idx[b]);
    expect_group(m, res, g, vg, pg, 0, 1);
  }
}

TEST(StandardErrorDrivers, RefusalsLeaveResultsAlone) {
  struct row {
    const char* name;
    bool joint;
    void (*edit)(mlworkspace&);
    const char* line;
  };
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
       "Not able to get std. errs. for this situation yet"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    lca_case m;
    m.nc = 2, m.nstr = 2, m.nrc = {2, 2}, m.rho_equal = true, m.seed = 53;
    m.draw();
    mlworkspace w;
    fill_workspace(w, m);
    r.edit(w);
    mlresult_type res;
    error_type err;
    const int32_t st = r.joint ? run_compute_standard_errors_zab_meas_invar(w, res, err)
                               : run_compute_standard_errors_zab(w, res, err);
    EXPECT_EQ(st, -1);
    EXPECT_FALSE(res.std_gamma.allocated());
    const std::string msg = get_error_message(err, "UNIX");
    EXPECT_EQ(msg.substr(0, msg.find('\n')), r.line);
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
  EXPECT_EQ(get_std_errs_for_gamma(out, res, err), -1);
  ASSERT_EQ(run_compute_standard_errors_zab(w, res, err), 0) << get_error_message(err, "UNIX");
  EXPECT_TRUE(res.info_matrix_singular.value & 1);
  EXPECT_NEAR(res.std_gamma(1, 1), std::sqrt(static_cast<double>(1e-30f)), 1e-20);
  EXPECT_GT(res.std_gamma(1, 2), 1e-3);
  res.is_null.value = 0;
  error_type err2;
  ASSERT_EQ(get_std_errs_for_gamma(out, res, err2), 0);
  EXPECT_EQ(out(1, 2), res.std_gamma(1, 2));
}

}  // namespace
}  // namespace zoq::estimation
