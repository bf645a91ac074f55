// The covariates as the fits read them and the coefficients' way in and out: weighted means and
// standard deviations worked by hand, the linear predictors the two sets of coefficients give,
// and the covariance carried back by the Jacobian of the map, built here from its formula and
// multiplied with Eigen.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "core/api/covariate_scale.h"
#include "tests/api/zab_data.h"

namespace zoq::api {
namespace {

// Rows 0-2 in group 1, 3-5 in group 2; row 2 weighs nothing, so group 1 holds two values of each
// column. Column 1 is one value in group 2.
struct fixture {
  std::vector<double> cov = {1, 2, 50, 4, 6, 8,  //
                             3, 5, 7, 9, 9, 9};
  std::vector<int32_t> group = {1, 1, 1, 2, 2, 2};
  std::vector<double> freq = {1, 3, 2, 1, 1, 2};
  std::vector<double> weight = {2, 1, 0, 1, 1, 1};
  covariate_rows_in rows() const {
    return {.cov = cov.data(), .rows = 6, .columns = 2, .group = group.data(), .groups = 2,
            .freq = freq.data(), .weight = weight.data()};
  }
};

TEST(CovariateScale, EachGroupsColumnsCentredAndScaledByTheirWeightedMoments) {
  const fixture f;
  covariate_scale s;
  error_type err;
  ASSERT_EQ(make_covariate_scale(f.rows(), s, "test", err), 0);
  // Group 1: two values in the rows that weigh (1 and 2, 3 and 5), taken to 0 and 1.
  // Group 2: weights 1, 1, 2 on 4, 6, 8: mean 6.5, variance (6.25 + 0.25 + 2 * 2.25) / 4.
  const double expected[2][2][2] = {{{1.0, 1.0}, {3.0, 2.0}}, {{6.5, std::sqrt(2.75)}, {0.0, 1.0}}};
  for (int g = 1; g <= 2; ++g)
    for (int k = 1; k <= 2; ++k) {
      SCOPED_TRACE(std::to_string(g) + " " + std::to_string(k));
      EXPECT_NEAR(s.centre(k, g), expected[g - 1][k - 1][0], 1e-14);
      EXPECT_NEAR(s.spread(k, g), expected[g - 1][k - 1][1], 1e-14);
    }
  // The row of no weight is scaled with its group; a column of one value is left as it is.
  EXPECT_EQ(s.scaled(3, 1), 49.0);
  EXPECT_NEAR(s.scaled(5, 1), (6 - 6.5) / std::sqrt(2.75), 1e-15);
  EXPECT_EQ(s.scaled(6, 2), 9.0);
}

// Units from the least normal double's neighbourhood to the largest: the scaled columns are those
// of the plain values, and no moment overflows or underflows.
TEST(CovariateScale, AnyFiniteUnitsAndOffsetsGiveTheSameScaledColumns) {
  const fixture f;
  covariate_scale plain;
  error_type err;
  ASSERT_EQ(make_covariate_scale(f.rows(), plain, "test", err), 0);
  const double changes[][2] = {{1e-300, 0}, {1e-165, 0}, {1e150, 0}, {1e300, 0}, {1, 1e9},
                               {3, 1e12}, {1e6, -1e9}};
  for (const auto& [a, b] : changes) {
    SCOPED_TRACE(std::to_string(a) + " " + std::to_string(b));
    fixture g = f;
    for (size_t i = 0; i < 6; ++i) g.cov[i] = a * g.cov[i] + b;  // column 0 only
    covariate_scale s;
    ASSERT_EQ(make_covariate_scale(g.rows(), s, "test", err), 0);
    // The offset's rounding, in the plain units.
    const double tol = 1e-12 + 1e-15 * std::fabs(b / a);
    for (int64_t i = 1; i <= 6; ++i)
      EXPECT_NEAR(s.scaled(i, 1), plain.scaled(i, 1), tol) << i;
    EXPECT_NEAR(s.spread(1, 1) / std::fabs(a), plain.spread(1, 1), tol);
  }
}

// Coefficients laid as a transition regression's: blocks of an intercept and two covariates, each
// transition (every two blocks) on its own columns after one initial-status column.
TEST(CovariateScale, CoefficientsGiveTheSamePredictorsInBothUnitsAndGoBackExactly) {
  std::mt19937_64 rng(11);
  std::normal_distribution<double> normal(0.0, 1.0);
  const int64_t rows = 40, columns = 5, groups = 2;
  std::vector<double> cov(rows * columns);
  std::vector<int32_t> group(rows);
  for (int64_t i = 0; i < rows; ++i) {
    group[i] = 1 + static_cast<int32_t>(i % 2);
    for (int64_t k = 0; k < columns; ++k)
      cov[i + rows * k] = (k + 1) * 1e3 * normal(rng) + (k % 2 == 0 ? 1e7 : -4.0);
  }
  covariate_scale s;
  error_type err;
  ASSERT_EQ(make_covariate_scale({.cov = cov.data(), .rows = rows, .columns = columns,
                                  .group = group.data(), .groups = 2},
                                 s, "test", err),
            0);
  const coefficient_layout lay{.ncol = 3, .per_group = 4, .first = 1, .inner = 2, .step = 2};
  std::vector<double> user(3 * 4 * groups), fit(user.size()), back(user.size());
  for (double& v : user) v = normal(rng) * 1e-3;
  coefficients_to_fit(s, lay, user.data(), fit.data());
  coefficients_to_user(s, lay, fit.data(), back.data());
  for (size_t e = 0; e < user.size(); ++e) EXPECT_NEAR(back[e], user[e], 1e-10) << e;
  for (int64_t i = 0; i < rows; ++i)
    for (int64_t j = 0; j < 4; ++j) {
      const int64_t block = (group[i] - 1) * 4 + j, first = 1 + (j / 2) * 2;
      double by_user = user[block * 3], by_fit = fit[block * 3];
      for (int64_t r = 1; r < 3; ++r) {
        by_user += user[block * 3 + r] * cov[i + rows * (first + r - 1)];
        by_fit += fit[block * 3 + r] * s.scaled(i + 1, first + r);
      }
      EXPECT_NEAR(by_fit, by_user, 1e-9 * (1 + std::fabs(by_user))) << i << " " << j;
    }
  // A refit without column 1 reads columns 0, 2, 3, 4: its transitions' covariates begin at 0.
  const coefficient_layout reduced{.ncol = 3, .per_group = 4, .first = 0, .inner = 2, .step = 2};
  std::vector<double> without(user.size());
  coefficients_to_fit(s, reduced, user.data(), without.data(), 1);
  for (int64_t block = 0; block < 8; ++block) {
    const int64_t g = block / 4 + 1, first = (block % 4) / 2 * 2;
    double intercept = user[block * 3];
    for (int64_t r = 1; r < 3; ++r) {
      const int64_t k = first + r - 1 >= 1 ? first + r : first + r - 1;  // 0-based, past column 1
      intercept += user[block * 3 + r] * s.centre(k + 1, g);
      EXPECT_NEAR(without[block * 3 + r], user[block * 3 + r] * s.spread(k + 1, g), 1e-15);
    }
    EXPECT_NEAR(without[block * 3], intercept, 1e-9);
  }
}

// Two groups, three blocks of an intercept and two covariates: J C J' with J from its formula,
// and a held coefficient's row and column not a number, taken as no variance by the rest.
TEST(CovariateScale, TheCovarianceGoesBackThroughTheJacobianOfTheMap) {
  const int64_t ncol = 3, nbeta = 9, ng = 2;
  covariate_scale s;
  error_type err;
  ASSERT_EQ(make_covariate_scale({.rows = 0, .columns = 2, .groups = 2}, s, "test", err), 0);
  const double centre[2][2] = {{12.5, -3}, {1e9, 0.25}}, spread[2][2] = {{2.5, 0.5}, {3, 1e-4}};
  for (int g = 1; g <= 2; ++g)
    for (int k = 1; k <= 2; ++k) {
      s.centre(k, g) = centre[g - 1][k - 1];
      s.spread(k, g) = spread[g - 1][k - 1];
    }
  std::mt19937_64 rng(5);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::vector<double> cov(ng * nbeta * nbeta);
  std::vector<Eigen::MatrixXd> fit(ng);
  for (int64_t g = 0; g < ng; ++g) {
    Eigen::MatrixXd a(nbeta, nbeta);
    for (int64_t e = 0; e < nbeta * nbeta; ++e) a(e) = normal(rng);
    fit[g] = a * a.transpose() + Eigen::MatrixXd::Identity(nbeta, nbeta);
    if (g == 1) {
      fit[g].row(4).setConstant(std::nan(""));
      fit[g].col(4).setConstant(std::nan(""));
    }
    for (int64_t x = 0; x < nbeta; ++x)
      for (int64_t y = 0; y < nbeta; ++y) cov[g + ng * (x + nbeta * y)] = fit[g](x, y);
  }
  covariance_to_user(s, ncol, nbeta, cov.data());
  for (int64_t g = 0; g < ng; ++g) {
    Eigen::MatrixXd j = Eigen::MatrixXd::Zero(nbeta, nbeta);
    for (int64_t b = 0; b < nbeta; b += ncol) {
      j(b, b) = 1.0;
      for (int64_t k = 1; k < ncol; ++k) {
        j(b + k, b + k) = 1.0 / spread[g][k - 1];
        j(b, b + k) = -centre[g][k - 1] / spread[g][k - 1];
      }
    }
    Eigen::MatrixXd c = fit[g];
    for (int64_t e = 0; e < c.size(); ++e)
      if (std::isnan(c(e))) c(e) = 0.0;
    const Eigen::MatrixXd want = j * c * j.transpose();
    for (int64_t x = 0; x < nbeta; ++x)
      for (int64_t y = 0; y < nbeta; ++y) {
        const double got = cov[g + ng * (x + nbeta * y)];
        if (g == 1 && (x == 4 || y == 4))
          EXPECT_TRUE(std::isnan(got)) << x << " " << y;
        else
          EXPECT_NEAR(got, want(x, y), 1e-12 * (std::fabs(want(x, y)) + want.cwiseAbs().maxCoeff()))
              << g << " " << x << " " << y;
      }
  }
}

// A whole latent class fit with its first covariate as given and after x -> a x + b, one group
// and two weighted groups (the sandwich): the same iterations, maximum and covariate test; the
// coefficients and standard errors in the covariate's units (no floor of the units' own: the
// slope's at 1e6 is 1e-7); the intercept's standard error that of b0 - (b / a) b1 by the first
// fit's covariance.
TEST(CovariateScale, AnAffineChangeOfACovariateChangesOnlyItsCoefficients) {
  using apitest::zab_problem;
  for (const bool groups : {false, true}) {
    SCOPED_TRACE(groups ? "two weighted groups" : "one group");
    auto problem = [&](double a, double b) {
      zab_problem p = apitest::simulated_problem(1200, 2, 1.1, 7);
      for (int i = 0; i < p.nkase; ++i) p.cov[size_t(i)] = a * p.cov[size_t(i)] + b;
      if (groups) {
        p.nstr = 2;
        p.use_weight = 0xFF;
        p.strata.resize(size_t(p.nkase));
        p.weight.resize(size_t(p.nkase));
        for (int i = 0; i < p.nkase; ++i) {
          p.strata[size_t(i)] = 1 + i % 2;
          p.weight[size_t(i)] = 0.5 + (i % 7) / 4.0;
        }
      }
      EXPECT_TRUE(p.run()) << p.message();
      return p;
    };
    const zab_problem base = problem(1.0, 0.0);
    ASSERT_EQ(base.se_valid, 0xFF);
    const int64_t nb = base.ncovb(), ng = base.nstr;
    const double changes[][2] = {{1e6, 0.0}, {1.0, 1e9}, {-2.0, 1e4}, {1e-8, -1.0}};
    for (const auto& [a, b] : changes) {
      SCOPED_TRACE(std::to_string(a) + " x + " + std::to_string(b));
      const zab_problem p = problem(a, b);
      EXPECT_EQ(p.iterations, base.iterations);
      // An offset of 1e9 rounds the covariate by 1e-7: another data set at that level.
      EXPECT_NEAR(p.loglik, base.loglik, 1e-9 * std::fabs(base.loglik));
      EXPECT_NEAR(p.test_loglik[0], base.test_loglik[0], 1e-6);
      for (size_t e = 0; e < base.rho.size(); ++e) EXPECT_NEAR(p.rho[e], base.rho[e], 1e-7);
      for (int64_t g = 0; g < ng; ++g) {
        const size_t at = size_t(3 * (1 + 2 * g));  // class 2's intercept in group g
        const double b1 = base.beta[at + 1], ratio = b / a;
        EXPECT_NEAR(p.beta[at + 1] * a, b1, 1e-6 * std::fabs(b1));
        EXPECT_NEAR(p.beta[at + 2], base.beta[at + 2], 1e-6);
        EXPECT_NEAR(p.beta[at], base.beta[at] - b1 * ratio, 1e-6 * (1 + std::fabs(b1 * ratio)));
        EXPECT_NEAR(p.beta_se[at + 1] * std::fabs(a), base.beta_se[at + 1],
                    1e-5 * base.beta_se[at + 1]);
        EXPECT_NEAR(p.beta_se[at + 2], base.beta_se[at + 2], 1e-5 * base.beta_se[at + 2]);
        auto cv = [&](int64_t x, int64_t y) { return base.covb[size_t(g + ng * (x + nb * y))]; };
        const double var = cv(0, 0) - 2 * ratio * cv(0, 1) + ratio * ratio * cv(1, 1);
        EXPECT_NEAR(p.beta_se[at], std::sqrt(var), 1e-5 * std::sqrt(var));
        EXPECT_NEAR(p.covb[size_t(g + ng * (1 + nb))] * a * a, cv(1, 1), 1e-5 * cv(1, 1));
      }
    }
  }
}

}  // namespace
}  // namespace zoq::api
