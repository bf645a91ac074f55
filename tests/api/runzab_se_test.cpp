// runzab's standard errors, design effect and covariate tests: against a numerical Hessian of
// the brute-force log-likelihood, separate fits of the reduced models and Boost's chi-square.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <algorithm>
#include <boost/math/distributions/chi_squared.hpp>
#include <cmath>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "core/storage/dynamic_array.h"
#include "tests/api/zab_data.h"
#include "tests/estimation/cheating_data.h"
#include "tests/support/csv_integers.h"

namespace zoq::apitest {
namespace {

// Reduced model of `full` without covariate `drop` (0-based), started as the library starts it:
// the full model's rho, the caller's gamma, beta at 0.
zab_problem reduced(const zab_problem& full, int drop) {
  zab_problem r = full;
  r.ncov = full.ncov - 1;
  r.cov.clear();
  for (int k = 0; k < full.ncov; ++k)
    if (k != drop)
      r.cov.insert(r.cov.end(), full.cov.begin() + size_t(full.nkase) * k,
                   full.cov.begin() + size_t(full.nkase) * (k + 1));
  r.rho_start = full.rho;
  r.beta_start.clear();
  r.skip_beta_tests = 0xFF;
  r.shape();
  return r;
}

TEST(RunZabTests, LikelihoodRatioEqualsSeparateFitsAndChiSquareTail) {
  for (int ncov : {1, 2}) {
    zab_problem p = simulated_problem(500, ncov, 1.2, 31);
    ASSERT_TRUE(p.run()) << p.message();
    ASSERT_EQ(p.converged, 0xFF);
    boost::math::chi_squared chi(1.0);  // (nc - 1) x nstr coefficients per covariate
    for (int i = 0; i < ncov; ++i) {
      zab_problem r = reduced(p, i);
      r.call();
      ASSERT_EQ(r.error_flag, 0) << r.message();
      EXPECT_NEAR(p.test_loglik[size_t(i)], r.loglik, 1e-9 * std::fabs(r.loglik)) << ncov << i;
      const double g2 = 2.0 * (p.loglik - r.loglik);
      EXPECT_NEAR(p.test_g2[size_t(i)], g2, 1e-7) << ncov << i;
      if (g2 > 0) {
        EXPECT_NEAR(p.test_p[size_t(i)], boost::math::cdf(boost::math::complement(chi, g2)),
                    1e-10 + 1e-8 * p.test_p[size_t(i)]);
        EXPECT_EQ(p.test_status[size_t(i)], 0);
      }
    }
    EXPECT_LT(p.test_p[0], 1e-6);  // the covariate with an effect
  }
}

// Four cheating items and grade point average (315 students with a GPA): the established fit's
// maximum and coefficients, reached from the start of its best run, and the test of GPA against
// the model without it.
TEST(RunZabTests, CheatingItemsWithGradePointAverageReachThePublishedFit) {
  const auto [items, gpa] = testdata::read_cheating_with_gpa();
  zab_problem p;
  p.nci = 4;
  p.nrc = {2, 2, 2, 2};
  p.nrcmax = 2;
  p.nkase = int(gpa.size());
  ASSERT_EQ(p.nkase, 315);
  p.ncov = 1;
  p.cov = gpa;
  p.y.resize(size_t(p.nkase) * 4);
  for (int i = 0; i < p.nkase; ++i)
    for (int j = 0; j < 4; ++j) p.y[size_t(i) + size_t(p.nkase) * j] = items[size_t(i)][size_t(j)];
  const auto& first = testdata::kCheatingStartRho1;
  p.rho_start.assign(16, 0.0);
  for (int j = 1; j <= 4; ++j)
    for (int c = 1; c <= 2; ++c) {
      p.rho_start[p.ri(j, c, 1)] = first[j - 1][c - 1];
      p.rho_start[p.ri(j, c, 2)] = 1.0 - first[j - 1][c - 1];
    }
  p.criterion = 1e-9;
  p.maxiter = 5000;
  ASSERT_TRUE(p.run()) << p.message();
  EXPECT_NEAR(p.loglik, -429.638384352136, 1e-6);
  EXPECT_NEAR(p.beta[2], 0.1134292114, 1e-3);
  EXPECT_NEAR(p.beta[3], -0.8424834941, 1e-3);
  EXPECT_NEAR(p.rho[p.ri(1, 2, 2)], 0.5610633301, 1e-4);
  ASSERT_EQ(p.se_valid, 0xFF);
  zab_problem r = reduced(p, 0);
  r.call();
  ASSERT_EQ(r.error_flag, 0) << r.message();
  EXPECT_NEAR(p.test_loglik[0], r.loglik, 1e-9 * std::fabs(r.loglik));
  const double g2 = 2.0 * (p.loglik - r.loglik);
  EXPECT_NEAR(p.test_g2[0], g2, 1e-7);
  boost::math::chi_squared chi(1.0);
  EXPECT_NEAR(p.test_p[0], boost::math::cdf(boost::math::complement(chi, g2)), 1e-10);
}

// A refit that runs out of iterations still gives its statistics, with status 2. The covariate
// separates the classes well, so the full model converges in fewer iterations than the starts
// of the model without it need; a limit at the full model's count stops only the refit.
TEST(RunZabTests, RefitThatDoesNotConvergeHasStatusTwo) {
  zab_problem fitted = simulated_problem(400, 1, 3.0, 33);
  fitted.criterion = 1e-10;
  ASSERT_TRUE(fitted.run()) << fitted.message();
  ASSERT_EQ(fitted.converged, 0xFF);
  ASSERT_EQ(fitted.test_status[0], 0);

  zab_problem p = fitted;
  p.maxiter = fitted.iterations;
  ASSERT_TRUE(p.run()) << p.message();
  ASSERT_EQ(p.converged, 0xFF);
  EXPECT_EQ(p.loglik, fitted.loglik);
  EXPECT_EQ(p.test_status[0], 2);
  // Stopped short of the maximum that the unlimited run's test reached.
  EXPECT_LT(p.test_loglik[0], fitted.test_loglik[0] - 1e-9);
  EXPECT_EQ(p.test_g2[0], 2.0 * (p.loglik - p.test_loglik[0]));
  const boost::math::chi_squared chi(1.0);
  EXPECT_NEAR(p.test_p[0], boost::math::cdf(boost::math::complement(chi, p.test_g2[0])),
              1e-10 + 1e-8 * p.test_p[0]);
}

TEST(RunZabTests, NotConvergedOrSkippedLeavesTheTestsAlone) {
  zab_problem p = simulated_problem(200, 1, 1.0, 32);
  p.maxiter = 2;
  ASSERT_TRUE(p.run()) << p.message();
  EXPECT_EQ(p.converged, 0);
  EXPECT_EQ(p.test_loglik[0], kUntouched);
  EXPECT_EQ(p.test_p[0], kUntouched);
  EXPECT_EQ(p.test_status[0], 0);
}

// Brute-force log-likelihood in the logistic parameters: class 2's coefficients against the
// reference class 1, then per item and class the logits of every category but the last.
struct logistic_model {
  const zab_problem& p;
  bool tie_item1 = false;  // item 1's probabilities held equal across the classes
  int nb() const { return p.ncov + 1; }
  bool shared(int j, int c) const { return tie_item1 && j == 1 && c > 1; }
  void unpack(const std::vector<double>& t, std::vector<double>& gamma, std::vector<double>& rho,
              std::vector<double>& beta) const {
    beta.assign(p.n_beta(), 0.0);
    for (int k = 0; k < nb(); ++k) beta[size_t(nb() + k)] = t[size_t(k)];
    gamma.assign(p.n_gamma(), 0.0);
    gamma[1] = 1.0 / (1.0 + std::exp(-t[0]));
    gamma[0] = 1.0 - gamma[1];
    rho.assign(p.n_rho(), 0.0);
    size_t at = size_t(nb());
    for (int j = 1; j <= p.nci; ++j)
      for (int c = 1; c <= p.nc; ++c) {
        const int n = p.nrc[size_t(j - 1)];
        if (shared(j, c)) {
          for (int k = 1; k <= n; ++k) rho[p.ri(j, c, k)] = rho[p.ri(j, 1, k)];
          continue;
        }
        std::vector<double> e(size_t(n), 1.0);
        double s = 1.0;
        for (int k = 0; k + 1 < n; ++k) s += e[size_t(k)] = std::exp(t[at++]);
        for (int k = 0; k < n; ++k) rho[p.ri(j, c, k + 1)] = e[size_t(k)] / s;
      }
  }
  std::vector<double> pack(const std::vector<double>& gamma, const std::vector<double>& rho,
                           const std::vector<double>& beta) const {
    std::vector<double> t;
    if (p.ncov == 0) t.push_back(std::log(gamma[1] / gamma[0]));  // beta is not estimated
    for (int k = 0; k < nb() && p.ncov > 0; ++k)
      t.push_back(beta[size_t(nb() + k)] - beta[size_t(k)]);
    for (int j = 1; j <= p.nci; ++j)
      for (int c = 1; c <= p.nc; ++c) {
        const int n = p.nrc[size_t(j - 1)];
        if (shared(j, c)) continue;
        for (int k = 1; k < n; ++k)
          t.push_back(std::log(rho[p.ri(j, c, k)] / rho[p.ri(j, c, n)]));
      }
    return t;
  }
  double loglik(const std::vector<double>& t) const {
    std::vector<double> g, r, b;
    unpack(t, g, r, b);
    return brute_loglik(p, g, r, b);
  }
};

// Inverse of the negative numerical Hessian of `loglik` at t0: the covariance of the estimates.
Eigen::MatrixXd numerical_covariance(const std::function<double(const std::vector<double>&)>& loglik,
                                     const std::vector<double>& t0) {
  const int n = int(t0.size());
  const double h = 1e-4;
  Eigen::MatrixXd hess(n, n);
  for (int a = 0; a < n; ++a)
    for (int b = a; b < n; ++b) {
      auto f = [&](double da, double db) {
        std::vector<double> t = t0;
        t[size_t(a)] += da;
        t[size_t(b)] += db;
        return loglik(t);
      };
      hess(a, b) = hess(b, a) = -(f(h, h) - f(h, -h) - f(-h, h) + f(-h, -h)) / (4.0 * h * h);
    }
  return hess.inverse();
}

// Compares every standard error of a fitted two-class problem with the delta method over the
// inverse of a numerical Hessian of the brute-force log-likelihood.
void expect_numerical_standard_errors(const zab_problem& p, const logistic_model& m,
                                      double rel) {
  const std::vector<double> t0 = m.pack(p.gamma, p.rho, p.beta);
  const int n = int(t0.size());
  const double h = 1e-4;
  const Eigen::MatrixXd cov =
      numerical_covariance([&](const std::vector<double>& t) { return m.loglik(t); }, t0);
  auto se_of = [&](const std::function<double(const std::vector<double>&)>& fn) {
    Eigen::VectorXd g(n);
    for (int a = 0; a < n; ++a) {
      std::vector<double> up = t0, dn = t0;
      up[size_t(a)] += h;
      dn[size_t(a)] -= h;
      g(a) = (fn(up) - fn(dn)) / (2.0 * h);
    }
    return std::sqrt(g.dot(cov * g));
  };
  const int nb = p.ncov + 1;
  if (p.ncov > 0) {
    for (int k = 0; k < nb; ++k) {
      const double se = std::sqrt(cov(k, k));
      EXPECT_NEAR(p.beta_se[size_t(nb + k)], se, rel * se) << k;
      // covb holds the same coefficients, group index first.
      EXPECT_NEAR(p.covb[size_t(k + nb * k)], cov(k, k), 2 * rel * cov(k, k)) << k;
    }
  } else {
    const double se = se_of([](const std::vector<double>& t) { return 1.0 / (1.0 + std::exp(-t[0])); });
    EXPECT_NEAR(p.gamma_se[1], se, rel * se);
  }
  for (int j = 1; j <= p.nci; ++j)
    for (int c : {1, 2})
      for (int k = 1; k <= p.nrc[size_t(j - 1)]; ++k) {
        const double se = se_of([&](const std::vector<double>& t) {
          std::vector<double> g, r, b;
          m.unpack(t, g, r, b);
          return r[p.ri(j, c, k)];
        });
        EXPECT_NEAR(p.rho_se[p.ri(j, c, k)], se, rel * se) << j << c << k;
      }
}

TEST(RunZabStandardErrors, MatchTheInverseOfANumericalHessian) {
  for (int ncov : {0, 1}) {
    zab_problem p = simulated_problem(600, ncov, 1.0, 41);
    ASSERT_TRUE(p.run()) << p.message();
    ASSERT_EQ(p.se_valid, 0xFF);
    EXPECT_EQ(p.info_matrix_singular, 0);
    EXPECT_EQ(p.mean_deff, -999.0);
    expect_numerical_standard_errors(p, logistic_model{p}, 2e-3);
  }
}

// The cheating items' two-class model with every frequency c: proportions summing to 1 (the
// data as a weighted table), 1e-6 and 1e6 a row give the standard errors of unit frequencies
// times 1/sqrt(c), once the 1e-12 (1e-30 for class sizes) added to every variance is taken off.
TEST(RunZabStandardErrors, FrequenciesAtAnyScaleScaleTheErrors) {
  const testdata::cheating_with_gpa data = testdata::read_cheating_with_gpa();
  const std::vector<std::vector<int>>& items = data.items;
  const int n = int(items.size());
  auto fit = [&](double c) {
    zab_problem p;
    p.nci = 4;
    p.nrc = {2, 2, 2, 2};
    p.nrcmax = 2;
    p.nkase = n;
    p.y.resize(size_t(n) * 4);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < 4; ++j) p.y[size_t(i) + size_t(n) * j] = items[size_t(i)][size_t(j)];
    p.use_freq = 0xFF;
    p.freq.assign(size_t(n), c);
    p.rho_start.assign(16, 0.0);
    for (int j = 1; j <= 4; ++j)
      for (int k = 1; k <= 2; ++k) {
        p.rho_start[p.ri(j, k, 1)] = testdata::kCheatingStartRho1[j - 1][k - 1];
        p.rho_start[p.ri(j, k, 2)] = 1.0 - testdata::kCheatingStartRho1[j - 1][k - 1];
      }
    p.criterion = 1e-10;
    p.maxiter = 5000;
    EXPECT_TRUE(p.run()) << p.message();
    EXPECT_EQ(p.se_valid, 0xFF) << "c = " << c << ": " << p.message();
    return p;
  };
  const zab_problem one = fit(1.0);
  for (double c : {1.0 / n, 1e-6, 1e6}) {
    const zab_problem p = fit(c);
    auto same = [&](const std::vector<double>& a, const std::vector<double>& b, float tol) {
      for (size_t k = 0; k < a.size(); ++k) {
        const double t = static_cast<double>(tol);
        EXPECT_NEAR(std::sqrt((b[k] * b[k] - t) * c / (a[k] * a[k] - t)), 1.0, 1e-8)
            << "c = " << c << " at " << k << ": " << a[k] << " " << b[k];
      }
    };
    same(one.gamma_se, p.gamma_se, 1e-30f);
    same(one.rho_se, p.rho_se, 1e-12f);
  }
}

TEST(RunZabStandardErrors, EqualityLabelsGoThroughTheRestrictedComputation) {
  zab_problem p = simulated_problem(600, 1, 1.0, 43);
  p.shape();
  for (int c = 1; c <= 2; ++c) {
    p.rho_restrictions[p.ri(1, c, 1)] = 2;
    p.rho_restrictions[p.ri(1, c, 2)] = 3;
  }
  p.call();
  ASSERT_EQ(p.error_flag, 0) << p.message();
  ASSERT_EQ(p.se_valid, 0xFF);
  ASSERT_EQ(p.rho[p.ri(1, 1, 1)], p.rho[p.ri(1, 2, 1)]);
  logistic_model m{p};
  m.tie_item1 = true;
  expect_numerical_standard_errors(p, m, 2e-3);
  // Restrictions leave no mean design effect even where one could be formed.
  EXPECT_EQ(p.mean_deff, -999.0);
}

TEST(RunZabStandardErrors, LabelsOnEveryCategoryAreAllowedButNotWithWeights) {
  for (bool weighted : {false, true}) {
    zab_problem p = simulated_problem(300, 0, 0.0, 44);
    p.use_weight = weighted ? 0xFF : 0;
    p.shape();
    for (int k = 1; k <= 3; ++k) p.rho_restrictions[p.ri(2, 1, k)] = 2;  // all equal
    p.call();
    ASSERT_EQ(p.error_flag, 0) << p.message();
    EXPECT_NEAR(p.rho[p.ri(2, 1, 1)], 1.0 / 3.0, 1e-12);
    EXPECT_EQ(p.se_valid, weighted ? 0 : 0xFF) << weighted;
    if (!weighted) {
      EXPECT_GT(p.rho_se[p.ri(3, 1, 1)], 0.0);
    }
  }
}

// Binary coding of three classes: class 2 against the rest through b, classes 1 and 3 splitting
// the rest in a fixed share; parameters b, the log share of class 3 over class 1, rho logits.
struct binary_model {
  const zab_problem& p;
  double loglik(const std::vector<double>& t) const {
    std::vector<double> rho(p.n_rho(), 0.0);
    size_t at = 3;
    for (int j = 1; j <= p.nci; ++j)
      for (int c = 1; c <= 3; ++c) {
        const int n = p.nrc[size_t(j - 1)];
        std::vector<double> e(size_t(n), 1.0);
        double s = 1.0;
        for (int k = 0; k + 1 < n; ++k) s += e[size_t(k)] = std::exp(t[at++]);
        for (int k = 0; k < n; ++k) rho[p.ri(j, c, k + 1)] = e[size_t(k)] / s;
      }
    const double share3 = 1.0 / (1.0 + std::exp(-t[2]));
    double ll = 0.0;
    for (int i = 0; i < p.nkase; ++i) {
      const double f = 1.0 / (1.0 + std::exp(-(t[0] + t[1] * p.cov[size_t(i)])));
      const double g[3] = {(1.0 - f) * (1.0 - share3), f, (1.0 - f) * share3};
      double sum = 0.0;
      for (int c = 0; c < 3; ++c) {
        double v = g[c];
        for (int j = 1; j <= p.nci; ++j) {
          const int a = p.y[size_t(i) + size_t(p.nkase) * (j - 1)];
          if (a > 0) v *= rho[p.ri(j, c + 1, a)];
        }
        sum += v;
      }
      ll += std::log(sum);
    }
    return ll;
  }
};

TEST(RunZabStandardErrors, BinaryCodingMatchesTheInverseOfANumericalHessian) {
  zab_problem p = simulated_problem(600, 1, 0.8, 45);
  p.nc = 3;
  p.use_binary_gamma = 0xFF;
  p.binary_gamma = 2;
  p.skip_beta_tests = 0xFF;
  ASSERT_TRUE(p.run()) << p.message();
  ASSERT_EQ(p.se_valid, 0xFF);
  const binary_model m{p};
  std::vector<double> t0 = {p.beta[2], p.beta[3], 0.0};
  for (int j = 1; j <= p.nci; ++j)
    for (int c = 1; c <= 3; ++c) {
      const int n = p.nrc[size_t(j - 1)];
      for (int k = 1; k < n; ++k) t0.push_back(std::log(p.rho[p.ri(j, c, k)] / p.rho[p.ri(j, c, n)]));
    }
  // The share is not handed back as such: find it as the maximiser of the log-likelihood.
  for (int it = 0; it < 50; ++it) {
    const double h = 1e-4;
    std::vector<double> up = t0, dn = t0;
    up[2] += h;
    dn[2] -= h;
    const double f0 = m.loglik(t0), fu = m.loglik(up), fd = m.loglik(dn);
    t0[2] -= ((fu - fd) / (2 * h)) / ((fu - 2 * f0 + fd) / (h * h));
  }
  const Eigen::MatrixXd cov =
      numerical_covariance([&](const std::vector<double>& t) { return m.loglik(t); }, t0);
  for (int k = 0; k < 2; ++k) {
    const double se = std::sqrt(cov(k, k));
    EXPECT_NEAR(p.beta_se[size_t(2 + k)], se, 2e-3 * se) << k;
    EXPECT_NEAR(p.covb[size_t(k + 2 * k)], cov(k, k), 4e-3 * cov(k, k)) << k;
  }
}

TEST(RunZabStandardErrors, RefusedByRestrictionPatterns) {
  struct Case {
    const char* what;
    std::function<void(zab_problem&)> set;
  };
  const Case cases[] = {
      {"a gamma fixed at its start", [](zab_problem& p) { p.gamma_restrictions[0] = 0; }},
  };
  for (const Case& c : cases) {
    zab_problem p = simulated_problem(300, 0, 0.0, 51);
    p.shape();
    c.set(p);
    p.call();
    ASSERT_EQ(p.error_flag, 0) << c.what << p.message();
    EXPECT_EQ(p.se_valid, 0) << c.what;
    EXPECT_EQ(p.info_matrix_singular, 0) << c.what;
    EXPECT_EQ(p.gamma_se, std::vector<double>(p.n_gamma(), kUntouched)) << c.what;
    EXPECT_EQ(p.covb[0], kUntouched) << c.what;
    EXPECT_EQ(p.mean_deff, -999.0) << c.what;
  }
}

TEST(RunZabStandardErrors, WeightedTestsAreCorrectedByTheDesignEffect) {
  zab_problem p = simulated_problem(500, 1, 1.2, 61);
  p.use_weight = 0xFF;
  p.weight.resize(500);
  for (int i = 0; i < 500; ++i) p.weight[size_t(i)] = 0.5 + (i * 37 % 100) / 100.0;
  ASSERT_TRUE(p.run()) << p.message();
  ASSERT_EQ(p.se_valid, 0xFF);
  EXPECT_TRUE(std::isfinite(p.mean_deff) && p.mean_deff > 0.0) << p.mean_deff;
  EXPECT_EQ(p.test_status[0], 0);
  const double raw = 2.0 * (p.loglik - p.test_loglik[0]);
  const double factor = p.test_g2[0] / raw;
  EXPECT_TRUE(std::isfinite(factor) && factor > 0.0 && std::fabs(factor - 1.0) > 1e-6) << factor;

  // Original weights: the same corrected test, but no mean design effect.
  zab_problem q = p;
  q.weight_option = 0xFF;
  ASSERT_TRUE(q.run()) << q.message();
  EXPECT_EQ(q.mean_deff, -999.0);
  EXPECT_EQ(q.test_status[0], 0);
  EXPECT_NE(q.test_g2[0], 2.0 * (q.loglik - q.test_loglik[0]));
}

TEST(RunZabStandardErrors, WeightedWithoutStandardErrorsFlagsTheTests) {
  zab_problem p = simulated_problem(300, 1, 1.2, 62);
  p.use_weight = 0xFF;
  p.weight.assign(300, 2.0);
  p.shape();
  // Equal item-response probabilities with weights: no standard errors, so no design effect.
  p.rho_restrictions[p.ri(2, 1, 1)] = 2;
  p.rho_restrictions[p.ri(2, 2, 1)] = 2;
  p.call();
  ASSERT_EQ(p.error_flag, 0) << p.message();
  EXPECT_EQ(p.se_valid, 0);
  EXPECT_EQ(p.mean_deff, -999.0);
  EXPECT_EQ(p.test_status[0], 3);
  EXPECT_NEAR(p.test_g2[0], 2.0 * (p.loglik - p.test_loglik[0]), 1e-9);
}

// Binary coding in separate groups: clusters are refused by the standard errors, and weights
// give standard errors without a design effect. Neither ends the run; the tests are flagged.
TEST(RunZabStandardErrors, BinaryCodingInSeparateGroupsWithSurveyData) {
  for (bool clustered : {true, false}) {
    zab_problem p = simulated_problem(1200, 1, 0.8, 47);
    p.nc = 3;
    p.nstr = 2;
    p.use_binary_gamma = 0xFF;
    p.binary_gamma = 2;
    p.strata.resize(1200);
    p.clusters.resize(1200);
    p.weight.resize(1200);
    for (int i = 0; i < 1200; ++i) {
      p.strata[size_t(i)] = 1 + i % 2;
      p.clusters[size_t(i)] = 1 + i / 6;
      p.weight[size_t(i)] = 0.5 + (i * 13 % 10) / 10.0;
    }
    if (clustered) p.weight.clear(); else p.clusters.clear();
    p.use_weight = clustered ? 0 : 0xFF;
    p.shape();
    p.call();
    ASSERT_EQ(p.error_flag, 0) << clustered << p.message();
    ASSERT_EQ(p.converged, 0xFF) << clustered;
    EXPECT_EQ(p.se_valid, clustered ? 0 : 0xFF) << clustered;
    EXPECT_EQ(p.mean_deff, -999.0);
    EXPECT_EQ(p.test_status[0], 3) << clustered;
    EXPECT_NEAR(p.test_g2[0], 2.0 * (p.loglik - p.test_loglik[0]), 1e-9);
  }
}

TEST(RunZab, EveryFailedAllocationEndsTheCallCleanly) {
  // Each storage request in turn fails; every call must come back flagged with a text, and
  // the sanitizer build sees whether anything leaks on the way out.
  int failures = 0;
  for (int64_t n = 1; n < 2000; ++n) {
    zab_problem p = simulated_problem(30, 1, 1.0, 71);
    p.maxiter = 20;
    p.nstarts = 2;
    p.random_starts = 0xFF;
    p.seed_draws = 3;
    p.shape();
    zoq::storage_seam::fail_allocation_after(n);
    p.call();
    zoq::storage_seam::reset();
    if (p.error_flag == 0) break;
    ++failures;
    ASSERT_FALSE(p.message().empty()) << n;
  }
  EXPECT_GT(failures, 20);
}

}  // namespace
}  // namespace zoq::apitest

namespace zoq::apitest {
namespace {

// Voters who answered all twelve candidate ratings (4 categories) and gave their PARTY.
zab_problem election_with_party() {
  const std::vector<std::vector<int>> rows =
      testing_support::csv_integers(std::string(ZOQ_TEST_DATA_DIR) + "/election_party.csv");
  zab_problem p;
  p.nci = 12;
  p.nrc.assign(12, 4);
  p.nrcmax = 4;
  p.nc = 3;
  p.nkase = int32_t(rows.size());
  p.ncov = 1;
  p.y.resize(size_t(p.nkase) * 12);
  p.cov.resize(size_t(p.nkase));
  for (int i = 0; i < p.nkase; ++i) {
    for (int j = 0; j < 12; ++j) p.y[size_t(i) + size_t(p.nkase) * j] = rows[size_t(i)][size_t(j)];
    p.cov[size_t(i)] = rows[size_t(i)][12];
  }
  p.random_starts = 0xFF;
  p.seed = 1;
  p.criterion = 1e-7;
  p.maxiter = 5000;
  return p;
}

// Without PARTY the three-class model has a local maximum (-16535.91) beside the best one
// (-16535.68), and the full model's estimates lie in the local one's basin. The statistic must
// come from the best maximum, found here by random starts of the model without PARTY fitted on
// its own with other seeds.
TEST(RunZabTests, ElectionStatisticComesFromTheBestMaximumWithoutTheCovariate) {
  zab_problem p = election_with_party();
  ASSERT_EQ(p.nkase, 1300);
  ASSERT_TRUE(p.run()) << p.message();
  ASSERT_EQ(p.converged, 0xFF);

  zab_problem r = election_with_party();
  r.ncov = 0;
  r.cov.clear();
  r.nstarts = 30;
  r.seed = 4242;
  r.skip_beta_tests = 0xFF;
  ASSERT_TRUE(r.run()) << r.message();
  const double best = *std::max_element(r.start_loglik.begin(), r.start_loglik.end());
  const double worst = *std::min_element(r.start_loglik.begin(), r.start_loglik.end());
  ASSERT_NEAR(best, -16535.678, 1e-3);
  ASSERT_LT(worst, best - 0.2);  // the local maximum is there

  EXPECT_NEAR(p.test_g2[0], 2.0 * (p.loglik - best), 1e-6);
  EXPECT_NEAR(p.test_loglik[0], best, 5e-7);
  EXPECT_NE(p.test_seed[0], 0);  // not reached from the full model's estimates
  EXPECT_EQ(p.test_status[0], 0);
}

}  // namespace
}  // namespace zoq::apitest

namespace zoq::apitest {
namespace {

// The guide's health data: 600 students, Q1-Q5 yes/no and Q6 of three categories (answers
// missing here and there), AGE and FEMALE as covariates, with REGION, SCHOOL and the weight W.
// Rows without any answer are left out, as the procedure leaves them out. With `survey` the
// regions are groups with rho held equal, and the weights and schools are used.
zab_problem health(int ncov, bool survey = false) {
  std::ifstream in(std::string(ZOQ_TEST_DATA_DIR) + "/../../docs/examples/data/health.csv");
  std::string line;
  std::getline(in, line);
  std::vector<std::vector<std::string>> rows;
  while (std::getline(in, line)) {
    std::vector<std::string> row;
    std::stringstream fields(line);
    for (std::string cell; std::getline(fields, cell, ',');) row.push_back(cell);
    row.resize(12);
    bool any = false;
    for (int j = 6; j < 12; ++j) any = any || !row[size_t(j)].empty();
    if (any) rows.push_back(row);
  }
  zab_problem p;
  p.nci = 6;
  p.nrc = {2, 2, 2, 2, 2, 3};
  p.nrcmax = 3;
  p.nc = 3;
  p.nkase = int32_t(rows.size());
  p.ncov = ncov;
  p.has_missing = 0xFF;
  p.y.assign(size_t(p.nkase) * 6, 0);
  p.cov.assign(size_t(p.nkase) * ncov, 0.0);
  for (int i = 0; i < p.nkase; ++i) {
    const auto& r = rows[size_t(i)];
    for (int j = 0; j < 6; ++j)
      if (!r[size_t(6 + j)].empty()) p.y[size_t(i) + size_t(p.nkase) * j] = std::stoi(r[size_t(6 + j)]);
    for (int k = 0; k < ncov; ++k) p.cov[size_t(i) + size_t(p.nkase) * k] = std::stod(r[size_t(3 + k)]);
    p.strata.push_back(std::stoi(r[2]));
    p.clusters.push_back(std::stoi(r[1]));
    p.weight.push_back(std::stod(r[5]));
  }
  if (survey) {
    p.nstr = 2;
    p.use_weight = 0xFF;
    p.rho_equal_across_strata = 0xFF;
  } else {
    p.strata.clear();
    p.clusters.clear();
    p.weight.clear();
  }
  p.criterion = 1e-8;
  p.maxiter = 5000;
  return p;
}

// The three classes without covariates from random starts (seed 101), as the guide's examples
// fit them before adding covariates.
zab_problem health_start(bool survey, int nstarts) {
  zab_problem p = health(0, survey);
  p.random_starts = 0xFF;
  p.nstarts = nstarts;
  p.seed = 101;
  p.shape();
  p.call();
  return p;
}

// The model with AGE and FEMALE, started from `start`'s estimates.
zab_problem health_from(const zab_problem& start, bool survey) {
  zab_problem p = health(2, survey);
  p.gamma_start = start.gamma;
  p.rho_start = start.rho;
  p.shape();
  return p;
}

// Binary coding compares one latent class with the others, so the likelihood depends on which
// class that is. Comparing the high-risk class, the model without FEMALE reaches a higher
// maximum from random starts whose class compared is another (low-risk) class: that is not the
// model the test is about. Every refit must compare the same class, so it stays below the full
// model (nested in it) and at or above the fit of the reduced model from the full estimates.
TEST(RunZabTests, BinaryCodingRefitsCompareTheSameLatentClass) {
  const zab_problem start = health_start(false, 10);
  ASSERT_EQ(start.nkase, 599);
  ASSERT_EQ(start.error_flag, 0) << start.message();
  // The high-risk class: the most "yes" answers to Q1-Q5.
  int high = 1;
  double most = -1.0;
  for (int c = 1; c <= 3; ++c) {
    double yes = 0.0;
    for (int j = 1; j <= 5; ++j) yes += start.rho[start.ri(j, c, 2)];
    if (yes > most) most = yes, high = c;
  }

  zab_problem p = health_from(start, false);
  p.use_binary_gamma = 0xFF;
  p.binary_gamma = high;
  p.shape();  // binary coding's cov_b
  p.call();
  ASSERT_EQ(p.error_flag, 0) << p.message();
  ASSERT_EQ(p.converged, 0xFF);
  for (int i = 0; i < 2; ++i) {
    zab_problem r = reduced(p, i);
    r.use_binary_gamma = 0xFF;
    r.binary_gamma = high;
    r.gamma_start = start.gamma;
    r.call();
    ASSERT_EQ(r.error_flag, 0) << r.message();
    EXPECT_LE(p.test_loglik[size_t(i)], p.loglik + 1e-6) << i;
    EXPECT_GE(p.test_loglik[size_t(i)], r.loglik - 1e-6) << i;
    EXPECT_EQ(p.test_status[size_t(i)], 0) << i;
    EXPECT_NEAR(p.test_g2[size_t(i)], 2.0 * (p.loglik - p.test_loglik[size_t(i)]), 1e-7) << i;
  }
}

// Weighted and clustered, the full model holds the high-risk class's Q6 row fixed (on the
// boundary) for its standard errors, while the model without FEMALE has it inside. The design
// effect of a test compares the traces of the two fits, so the refit must hold the same row:
// then both tests are corrected (status 0) by a factor near the mean design effect's inverse.
TEST(RunZabStandardErrors, DesignEffectOfATestHoldsTheFullModelsBoundaryRows) {
  const zab_problem start = health_start(true, 5);
  ASSERT_EQ(start.error_flag, 0) << start.message();
  int largest = 1;
  for (int c = 2; c <= 3; ++c)
    if (start.gamma[size_t(c - 1)] > start.gamma[size_t(largest - 1)]) largest = c;

  zab_problem p = health_from(start, true);
  p.baseline_gamma = largest;
  p.call();
  ASSERT_EQ(p.error_flag, 0) << p.message();
  ASSERT_EQ(p.converged, 0xFF);
  ASSERT_EQ(p.se_valid, 0xFF);
  int held = 0;
  for (int c = 1; c <= 3; ++c) held += p.rho_se[p.ri(6, c, 1)] == -1.0;
  ASSERT_EQ(held, 1);  // the case the test is about
  ASSERT_GT(p.mean_deff, 1.0);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(p.test_status[size_t(i)], 0) << i;
    const double factor = p.test_g2[size_t(i)] / (2.0 * (p.loglik - p.test_loglik[size_t(i)]));
    EXPECT_GT(factor, 0.5 / p.mean_deff) << i;
    EXPECT_LT(factor, 2.0 / p.mean_deff) << i;
  }
}

}  // namespace
}  // namespace zoq::apitest
