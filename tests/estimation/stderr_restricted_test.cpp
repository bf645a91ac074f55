// Standard errors under fixed values and equality sets against an independent delta method:
// the inverse numerical Hessian of the penalised log-likelihood in the free parameters (fixed
// cells held, each equality set moved as one parameter), numerical Jacobians of the prevalences,
// the item-response probabilities and the coefficients in those parameters.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "core/estimation/em.h"
#include "core/estimation/results.h"
#include "core/estimation/stderr/stderr.h"
#include "core/model/param_restrict.h"
#include "tests/estimation/em_fixtures.h"
#include "tests/estimation/lca_oracle.h"

namespace zoq::estimation {
namespace {

using testing::fill_workspace;
using testing::lca_case;

const double kTolBeta = 1e-10;
const double kTolProb = 1.000000013351432e-10;  // 1e-10 in single precision
const char* const kWhere =
    "\nOCCURRED IN: run_compute_standard_errors_zab_meas_invar in MOD estimation";

// The model's parameters, every group's beta then phi, each cell its own free parameter until
// tied to another or fixed.
struct free_parameters {
  std::vector<std::vector<double*>> sets;
  explicit free_parameters(lca_case& m) {
    for (int g = 1; g <= m.nstr; ++g)
      for (auto& p : m.params(g)) sets.push_back(p);
  }
  size_t of(double* cell) const {
    for (size_t s = 0; s < sets.size(); ++s)
      if (std::find(sets[s].begin(), sets[s].end(), cell) != sets[s].end()) return s;
    ADD_FAILURE() << "not a free cell";
    return 0;
  }
  void tie(double* a, double* b) {
    const size_t sa = of(a), sb = of(b);
    sets[sa].insert(sets[sa].end(), sets[sb].begin(), sets[sb].end());
    sets.erase(sets.begin() + static_cast<std::ptrdiff_t>(sb));
  }
  void fix(double* a) { sets.erase(sets.begin() + static_cast<std::ptrdiff_t>(of(a))); }
};

// Prevalences of group g, its rho cells (item fastest, then class, then category; 0 beyond an
// item's count), then its beta in parameter order.
std::vector<double> group_values(const lca_case& m, int g) {
  std::vector<double> out = m.prevalence(g);
  const int nci = m.nci(), nrcmax = m.nrcmax();
  for (int r = 0; r < nrcmax; ++r)
    for (int c = 0; c < m.nc; ++c)
      for (int j = 0; j < nci; ++j) out.push_back(r < m.nrc[j] ? m.rho(g - 1, j, c, r) : 0.0);
  for (int c = 1; c <= m.nc; ++c)
    if (c != m.baseline)
      for (int k = 0; k <= m.ncov; ++k) out.push_back(m.beta[g - 1][c - 1][k]);
  return out;
}

// Gradient of the weighted log-likelihood of m (no priors) in the free parameters, from the
// posteriors: a beta cell (c, k) takes w x_k (p_c - gamma_c), a phi cell (j, c, r) takes
// w p_c ([y_j = r] - rho_jcr); a set takes the sum over its cells.
std::vector<double> loglik_gradient(const lca_case& m, const free_parameters& fp) {
  auto dbeta = m.beta;
  auto dphi = m.phi, rho = m.phi;
  for (auto& g : dbeta)
    for (auto& c : g) std::fill(c.begin(), c.end(), 0.0);
  for (int g = 0; g < m.nstr; ++g)
    for (int j = 0; j < m.nci(); ++j)
      for (int c = 0; c < m.nc; ++c)
        for (int r = 0; r < m.nrc[j]; ++r)
          dphi[g][j][c][r] = 0.0, rho[g][j][c][r] = m.rho(g, j, c, r);
  for (int i = 0; i < m.nkase; ++i) {
    const int g = m.strata[i] - 1;
    const std::vector<double> gam = m.class_probs(i);
    std::vector<double> post = gam;
    double sum = 0.0;
    for (int c = 0; c < m.nc; ++c) {
      for (int j = 0; j < m.nci(); ++j)
        if (m.y[i][j] > 0) post[c] *= rho[g][j][c][m.y[i][j] - 1];
      sum += post[c];
    }
    for (double& v : post) v /= sum;
    const double w = m.case_weight(i);
    for (int c = 0; c < m.nc; ++c) {
      for (int k = 0; k <= m.ncov; ++k) dbeta[g][c][k] += w * m.x[i][k] * (post[c] - gam[c]);
      for (int j = 0; j < m.nci(); ++j) {
        if (m.y[i][j] == 0) continue;
        for (int r = 0; r + 1 < m.nrc[j]; ++r)
          dphi[g][j][c][r] += w * post[c] * ((m.y[i][j] == r + 1) - rho[g][j][c][r]);
      }
    }
  }
  std::map<const double*, double> at;
  for (int g = 0; g < m.nstr; ++g)
    for (int c = 0; c < m.nc; ++c) {
      for (int k = 0; k <= m.ncov; ++k) at[&m.beta[g][c][k]] = dbeta[g][c][k];
      for (int j = 0; j < m.nci(); ++j)
        for (int r = 0; r + 1 < m.nrc[j]; ++r) at[&m.phi[g][j][c][r]] = dphi[g][j][c][r];
    }
  std::vector<double> out;
  for (const auto& set : fp.sets) {
    double v = 0.0;
    for (const double* cell : set) v += at.at(cell);
    out.push_back(v);
  }
  return out;
}

// Negative Hessian in the free parameters: differences of the gradient.
Eigen::MatrixXd information(lca_case& m, const free_parameters& fp) {
  const int nf = static_cast<int>(fp.sets.size());
  const auto d = testing::numeric_jacobian(
      fp.sets, [&] { return loglik_gradient(m, fp); }, 0, nf);
  Eigen::MatrixXd h(nf, nf);
  for (int a = 0; a < nf; ++a)
    for (int b = 0; b < nf; ++b) h(b, a) = -d[a][b];
  return (h + h.transpose()) / 2.0;
}

// Every standard error and cov_b of the driver against cov = J V J', V the inverse negative
// Hessian in the free parameters; codes and estimates from the fitted workspace w.
void expect_delta_method(lca_case& m, const mlresult_type& res, const free_parameters& fp,
                         const mlworkspace& w) {
  const int nf = static_cast<int>(fp.sets.size());
  const Eigen::MatrixXd v = information(m, fp).inverse();
  const int nci = m.nci(), nrcmax = m.nrcmax(), ncolx = m.ncov + 1;
  for (int g = 1; g <= m.nstr; ++g) {
    SCOPED_TRACE(g);
    const auto jac = testing::numeric_jacobian(
        fp.sets, [&] { return group_values(m, g); }, 0, nf);
    const int rows = static_cast<int>(jac[0].size());
    Eigen::MatrixXd j(rows, nf);
    for (int a = 0; a < nf; ++a)
      for (int r = 0; r < rows; ++r) j(r, a) = jac[a][r];
    const Eigen::MatrixXd cov = j * v * j.transpose();
    // Whatever the restrictions determine has variance 0: a value its code fixes gets the
    // tolerance alone, any other none (-2, or -1 at 0 or 1).
    auto near = [](double got, double var, double tol, bool fixed, double value) {
      const double want = std::sqrt(var + tol);
      if (var == 0.0 && fixed)
        EXPECT_EQ(got, want);
      else if (var == 0.0)
        EXPECT_EQ(got, value >= 1e-6 && value <= 1.0 - 1e-6 ? -2.0 : -1.0);
      else
        EXPECT_NEAR(got, want, 1e-5 * want) << "variance " << var;
    };
    for (int c = 0; c < m.nc; ++c)
      near(res.std_gamma(c + 1, g), cov(c, c), kTolProb, w.gamma_restrictions(c + 1, g) < 1,
           w.new_gamma(c + 1, g));
    int row = m.nc;
    for (int r = 0; r < nrcmax; ++r)
      for (int c = 0; c < m.nc; ++c)
        for (int i = 0; i < nci; ++i, ++row) {
          const bool fixed = r >= m.nrc[size_t(i)] || w.rho_restrictions(i + 1, c + 1, r + 1, g) < 1;
          near(res.std_rho(i + 1, c + 1, r + 1, g), cov(row, row), kTolProb, fixed,
               fixed ? 0.0 : w.new_rho(i + 1, c + 1, r + 1, g));
        }
    const int b0 = row;
    for (int c = 1; c <= m.nc; ++c)
      for (int k = 1; k <= ncolx; ++k) {
        if (c == m.baseline) {
          EXPECT_EQ(res.std_beta(k, c, g), -1.0);
          continue;
        }
        near(res.std_beta(k, c, g), cov(row, row), kTolBeta, false, 0.5);
        ++row;
      }
    // A coefficient the restrictions determine has its row and column missing.
    const int nbeta = (m.nc - 1) * ncolx;
    for (int a = 0; a < nbeta; ++a)
      for (int b = 0; b < nbeta; ++b) {
        const double got = res.cov_b(g, a + 1, b + 1);
        if (cov(b0 + a, b0 + a) == 0.0 || cov(b0 + b, b0 + b) == 0.0)
          EXPECT_TRUE(std::isnan(got)) << got;
        else
          EXPECT_NEAR(got, cov(b0 + a, b0 + b),
                      1e-5 * std::sqrt(cov(b0 + a, b0 + a) * cov(b0 + b, b0 + b)) + 1e-14);
      }
  }
}

void set_rho_row(mlworkspace& w, int j, int c, int g, std::vector<int> codes) {
  for (size_t r = 0; r < codes.size(); ++r)
    w.rho_restrictions(j, c, static_cast<int>(r) + 1, g) = codes[r];
}
void set_gamma(mlworkspace& w, int g, std::vector<int> codes) {
  for (size_t c = 0; c < codes.size(); ++c)
    w.gamma_restrictions(static_cast<int>(c) + 1, g) = codes[c];
}

TEST(RestrictedStandardErrors, RhoHeldEqualAcrossGroupsWithCovariates) {
  lca_case m;
  m.nc = 2, m.nstr = 2, m.ncov = 1, m.nrc = {3, 2, 2, 3}, m.nkase = 1600, m.simulate = true;
  m.seed = 61;
  m.constrain = [](lca_case& t) {
    t.phi[1][0][0] = t.phi[0][0][0];
    t.phi[1][3][1] = t.phi[0][3][1];
  };
  m.draw();
  mlworkspace w;
  fill_workspace(w, m);
  set_rho_row(w, 1, 1, 1, {2, 3, 4});
  set_rho_row(w, 1, 1, 2, {2, 3, 4});
  // Alike on two of three categories, hence on all.
  set_rho_row(w, 4, 2, 1, {5, 6, 7});
  set_rho_row(w, 4, 2, 2, {8, 6, 7});
  mlresult_type res;
  error_type err;
  ASSERT_EQ(run_compute_standard_errors_zab_restricted(w, res, err), 0)
      << get_error_message(err, "UNIX");
  EXPECT_FALSE(res.info_matrix_singular.value & 1);
  free_parameters fp(m);
  for (int r = 0; r < 2; ++r) {
    fp.tie(&m.phi[0][0][0][r], &m.phi[1][0][0][r]);
    fp.tie(&m.phi[0][3][1][r], &m.phi[1][3][1][r]);
  }
  // The oracle's gradient against differences of the model's log-likelihood, away from its
  // maximum.
  const std::vector<double> grad = loglik_gradient(m, fp);
  const int nf = static_cast<int>(grad.size());
  const auto num = testing::numeric_jacobian(
      fp.sets, [&] { return std::vector<double>{m.penalised_loglik()}; }, 0, nf);
  for (int a = 0; a < nf; ++a)
    EXPECT_NEAR(grad[a], num[a][0], 1e-6 * (1.0 + std::fabs(num[a][0]))) << a;
  expect_delta_method(m, res, fp, w);
  // The tied rows share their standard errors.
  EXPECT_DOUBLE_EQ(res.std_rho(1, 1, 2, 1), res.std_rho(1, 1, 2, 2));
  EXPECT_DOUBLE_EQ(res.std_rho(4, 2, 1, 1), res.std_rho(4, 2, 1, 2));
}

// Restricted fits by the EM itself: the estimates are the constrained maximum, so the
// restricted information is positive definite there.
struct fitted_pattern {
  const char* name;
  int nc, nstr, baseline;
  std::vector<int> nrc;
  std::function<void(emtest::ref_problem&)> codes;
  std::function<void(lca_case&, free_parameters&)> tie;  // the same restrictions, by hand
};

// The oracle model at a fit's estimates: the problem's answers, groups and frequencies, with
// beta and phi taken from the fitted gamma and rho.
lca_case oracle_at(const emtest::ref_problem& p, const emtest::ref_params& est, int baseline) {
  lca_case m;
  m.nc = p.nc, m.nstr = p.nstr, m.baseline = baseline, m.nrc = p.nrc, m.nkase = p.nkase;
  m.draw();
  for (int i = 0; i < p.nkase; ++i) {
    m.strata[i] = p.group[i];
    m.f[i] = p.w[i];
    for (int j = 0; j < p.nci; ++j) m.y[i][j] = p.yat(i, j);
  }
  for (int g = 0; g < p.nstr; ++g)
    for (int c = 0; c < p.nc; ++c) {
      m.beta[g][c][0] = std::log(est.gamma[p.gi(c, g)] / est.gamma[p.gi(baseline - 1, g)]);
      for (int j = 0; j < p.nci; ++j) {
        const int k = p.nrc[j] - 1;
        for (int r = 0; r <= k; ++r)
          m.phi[g][j][c][r] = std::log(est.rho[p.ri(j, c, r, g)] / est.rho[p.ri(j, c, k, g)]);
      }
    }
  return m;
}

std::vector<fitted_pattern> fitted_patterns() {
  using emtest::ref_problem;
  auto row = [](ref_problem& p, int j, int c, int g, std::vector<int> codes) {
    for (size_t r = 0; r < codes.size(); ++r)
      p.rho_code[p.ri(j - 1, c - 1, static_cast<int>(r), g - 1)] = codes[r];
  };
  auto gam = [](ref_problem& p, int g, std::vector<int> codes) {
    for (size_t c = 0; c < codes.size(); ++c)
      p.gamma_code[p.gi(static_cast<int>(c), g - 1)] = codes[c];
  };
  return {
      {"gamma_equal_across_groups_and_fixed_rho_rows",
       3,
       2,
       2,
       {2, 3, 3, 2, 3},
       [=](ref_problem& p) {
         gam(p, 1, {2, 3, 4});
         gam(p, 2, {2, 3, 4});
         row(p, 2, 3, 1, {0, 0, 1});
         row(p, 1, 1, 2, {0, 1});
       },
       [](lca_case& m, free_parameters& f) {
         for (int c : {0, 2}) f.tie(&m.beta[0][c][0], &m.beta[1][c][0]);
         f.fix(&m.phi[0][1][2][0]);
         f.fix(&m.phi[0][1][2][1]);
         f.fix(&m.phi[1][0][0][0]);
       }},
      // Classes held equal within a group (one of them the reference), the same categories of
      // two classes' rows held equal, and a row under one label (so at 1/nrc).
      {"within_group_equalities",
       3,
       2,
       1,
       {3, 2, 3, 2, 3},
       [=](ref_problem& p) {
         gam(p, 1, {2, 2, 1});
         gam(p, 2, {1, 3, 3});
         row(p, 1, 1, 1, {4, 5, 6});
         row(p, 1, 2, 1, {4, 5, 6});
         row(p, 2, 3, 2, {7, 7});
       },
       [](lca_case& m, free_parameters& f) {
         f.fix(&m.beta[0][1][0]);
         f.tie(&m.beta[1][1][0], &m.beta[1][2][0]);
         for (int r = 0; r < 2; ++r) f.tie(&m.phi[0][0][0][r], &m.phi[0][0][1][r]);
         f.fix(&m.phi[1][1][2][0]);
       }},
      // Labels that tie no logistic parameter to another as a whole row: two categories of a
      // row held equal, a row whose first two categories are another group's in the other
      // order (the last free in both), and an item's rows held equal on all categories but
      // the free last one.
      {"labels_within_and_across_rows_in_another_order",
       2,
       2,
       1,
       {3, 3, 2, 3},
       [=](ref_problem& p) {
         row(p, 1, 1, 1, {4, 4, 1});
         row(p, 4, 2, 1, {5, 6, 1});
         row(p, 4, 2, 2, {6, 5, 1});
         row(p, 2, 1, 1, {7, 8, 1});
         row(p, 2, 1, 2, {7, 8, 1});
       },
       [](lca_case& m, free_parameters& f) {
         f.tie(&m.phi[0][0][0][0], &m.phi[0][0][0][1]);
         f.tie(&m.phi[0][3][1][0], &m.phi[1][3][1][1]);
         f.tie(&m.phi[0][3][1][1], &m.phi[1][3][1][0]);
         for (int r = 0; r < 2; ++r) f.tie(&m.phi[0][1][0][r], &m.phi[1][1][0][r]);
       }},
      // Two groups alike on nc - 1 classes (so on all); a third with nc - 1 classes fixed.
      {"gamma_alike_on_all_but_one_class_and_determined_group",
       3,
       3,
       1,
       {2, 3, 3, 3},
       [=](ref_problem& p) {
         gam(p, 1, {2, 3, 1});
         gam(p, 2, {2, 3, 1});
         gam(p, 3, {0, 1, 0});
       },
       [](lca_case& m, free_parameters& f) {
         for (int c : {1, 2}) {
           f.tie(&m.beta[0][c][0], &m.beta[1][c][0]);
           f.fix(&m.beta[2][c][0]);
         }
       }},
  };
}

TEST(RestrictedStandardErrors, RestrictedFitsMatchDeltaMethodInFreeParameters) {
  for (const auto& fp : fitted_patterns()) {
    SCOPED_TRACE(fp.name);
    emtest::ref_problem p;
    p.nci = static_cast<int>(fp.nrc.size()), p.nrc = fp.nrc, p.nc = fp.nc, p.nstr = fp.nstr;
    // Well separated classes, so that the fit stays inside the parameter space.
    emtest::ref_params truth = emtest::random_params(p, 71);
    for (int g = 0; g < p.nstr; ++g)
      for (int c = 0; c < p.nc; ++c) {
        truth.gamma[p.gi(c, g)] = c == 1 ? 0.4 : 0.6 / (p.nc - 1);
        for (int j = 0; j < p.nci; ++j)
          for (int r = 0; r < p.nrc[j]; ++r)
            truth.rho[p.ri(j, c, r, g)] =
                (0.3 + 2.0 * (r == (c + j) % p.nrc[j])) / (2.0 + 0.3 * p.nrc[j]);
      }
    emtest::simulate(p, truth, 400 * fp.nstr, 72, 0.05);
    p.gamma_code.assign(p.n_gamma(), 1);
    p.rho_code.assign(p.n_rho(), 1);
    fp.codes(p);
    mlworkspace w;
    emtest::put_fixture(p, truth, w);  // fixed cells at their true values
    param::param_type* par = nullptr;
    error_type err;
    ASSERT_EQ(get_param(par, w, err), 0);
    ASSERT_EQ(param::put_baseline_gamma(fp.baseline, *par, err), 0);
    mlresult_type res;
    ASSERT_EQ(run_em_modelfit(w, res, err, 5000, 1e-11, 1), 0) << get_error_message(err, "UNIX");
    EXPECT_TRUE(res.converged.value & 1);
    ASSERT_EQ(run_compute_standard_errors_zab_restricted(w, res, err), 0)
        << get_error_message(err, "UNIX");
    EXPECT_FALSE(res.info_matrix_singular.value & 1);
    lca_case m = oracle_at(p, emtest::fitted_params(p, w), fp.baseline);
    free_parameters free(m);
    fp.tie(m, free);
    expect_delta_method(m, res, free, w);
  }
}

TEST(RestrictedStandardErrors, SingularInformationGivesToleranceEverywhere) {
  lca_case m;
  m.nc = 2, m.nstr = 1, m.nrc = {2, 2, 3}, m.nkase = 300, m.simulate = true, m.seed = 63;
  m.draw();
  mlworkspace w;
  fill_workspace(w, m);
  set_rho_row(w, 1, 1, 1, {2, 3, 1});
  for (int i = 1; i <= w.nkase; ++i) w.post_cls(i, 2) = 0.0, w.post_cls(i, 1) = 1.0;
  mlresult_type res;
  error_type err;
  ASSERT_EQ(run_compute_standard_errors_zab_restricted(w, res, err), 0)
      << get_error_message(err, "UNIX");
  EXPECT_TRUE(res.info_matrix_singular.value & 1);
  EXPECT_EQ(res.std_beta(1, 2, 1), std::sqrt(kTolBeta));
  EXPECT_EQ(res.std_beta(1, 1, 1), -1.0);
  for (int64_t k = 0; k < res.std_gamma.size(); ++k)
    EXPECT_EQ(res.std_gamma.data()[k], std::sqrt(kTolProb));
  for (int64_t k = 0; k < res.std_rho.size(); ++k)
    EXPECT_EQ(res.std_rho.data()[k], std::sqrt(kTolProb));
}

TEST(RestrictedStandardErrors, RefusedSettingsAndPatterns) {
  struct row {
    const char* name;
    std::function<void(mlworkspace&)> edit;
    std::string lines;
    bool allocated;  // refused after the results were allocated and set to -1
  };
  const std::string situation = "Standard errors cannot be provided if ";
  const std::vector<row> rows = {
      {"binary", [](mlworkspace& w) { w.gamma_binary_regression.value = -1; },
       "Unexpected error in calculating standard errors", false},
      {"times", [](mlworkspace& w) { w.nt = 2; }, "Not able to get standard errors yet for ZOQ.",
       false},
      {"status_items", [](mlworkspace& w) { w.ni = 1; },
       "Not able to get standard errors yet for ZOQ.", false},
      {"gamma_with_covariates",
       [](mlworkspace& w) {
         w.ncov = 1, set_gamma(w, 2, {1, 2, 2});
       },
       situation +
           "there are constraints\non the gammas but there are covariates are in the model.",
       true},
      {"gamma_some_fixed",
       [](mlworkspace& w) {
         set_gamma(w, 2, {1, 0, 1});
       },
       situation + "some gammas within\na group are constrained but others are not.", true},
      {"everything_fixed",
       [](mlworkspace& w) { w.gamma_restrictions.fill(0), w.rho_restrictions.fill(0); },
       "Unexpected error in calculating standard errors", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    lca_case m;
    m.nc = 3, m.nstr = 2, m.nrc = {2, 3}, m.seed = 64;
    m.draw();
    mlworkspace w;
    fill_workspace(w, m);
    r.edit(w);
    mlresult_type res;
    error_type err;
    EXPECT_EQ(run_compute_standard_errors_zab_restricted(w, res, err), -1);
    EXPECT_EQ(get_error_message(err, "UNIX"), r.lines + kWhere);
    ASSERT_EQ(res.std_gamma.allocated(), r.allocated);
    if (!r.allocated) continue;
    for (int64_t k = 0; k < res.std_rho.size(); ++k) EXPECT_EQ(res.std_rho.data()[k], -1.0);
    for (int64_t k = 0; k < res.cov_b.size(); ++k) EXPECT_EQ(res.cov_b.data()[k], 0.0);
  }
}

TEST(RestrictedStandardErrors, NonFiniteVarianceAndFailedAllocation) {
  lca_case m;
  m.nc = 2, m.nstr = 2, m.nrc = {2, 3}, m.seed = 65, m.nkase = 200, m.simulate = true;
  m.draw();
  {
    mlworkspace w;
    fill_workspace(w, m);
    w.new_rho(1, 1, 1, 2) = std::numeric_limits<double>::quiet_NaN();
    mlresult_type res;
    error_type err;
    EXPECT_EQ(run_compute_standard_errors_zab_restricted(w, res, err), -1);
    EXPECT_EQ(get_error_message(err, "UNIX"),
              std::string("Attempted square root of negative number") + kWhere);
  }
  mlworkspace w;
  fill_workspace(w, m);
  mlresult_type res;
  error_type err;
  storage_seam::fail_allocation_after(5);  // std_gamma, std_beta, std_rho, cov_b, then H
  EXPECT_EQ(run_compute_standard_errors_zab_restricted(w, res, err), -1);
  storage_seam::reset();
  const std::string msg = get_error_message(err, "UNIX");
  EXPECT_NE(msg.find("run_compute_standard_errors_zab_meas_invar: H\n"), std::string::npos) << msg;
  EXPECT_EQ(msg.substr(msg.size() - std::string(kWhere).size()), kWhere);
  EXPECT_NE(msg.find("Unable to allocate memory for object" + std::string(kWhere)),
            std::string::npos);
}

}  // namespace
}  // namespace zoq::estimation
