// What the refusal of a regression running to an infinite coefficient says of the probability
// heading to 0: "whatever the covariates" where the responses or, with BETA PRIOR, the fit without
// covariates give it (almost) nothing; "at some covariate values" only where the coefficients
// alone take it there.
#include "core/estimation/regression_limits.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace zoq::estimation {
namespace {

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += (out.empty() ? "" : " ") + line;
  return out;
}

TEST(RegressionLimits, ProbabilityThatTheFitWithoutCovariatesGivesNothingHeadsTo0WhateverTheCovariates) {
  // Three statuses, an intercept and z = -2 .. 2; status 3 has a millionth of the responses and
  // coefficients that take it to about 1e-13 at z = -2.
  constexpr int64_t n = 40;
  std::vector<double> x(2 * n), y(3 * n), weight(n, 1.5);
  std::vector<int32_t> grpvar(n, 1);
  for (int64_t i = 0; i < n; ++i) {
    x[i] = 1.0;
    x[n + i] = static_cast<double>(i % 5) - 2.0;
    y[i] = 0.6;
    y[n + i] = 0.4 - 1e-6;
    y[2 * n + i] = 1e-6;
  }
  const std::vector<double> beta = {0.0, 0.0, 0.1, 0.2, -10.0, 10.0};
  struct prior_case {
    const char* name;
    double status3;  // the fit without covariates' probability of status 3; < 0: no BETA PRIOR
    const char* finding;
  };
  const prior_case cases[] = {
      {"no BETA PRIOR", -1.0, "runs to an infinite coefficient: at some covariate values the probability of status 3 at time 2 heads to 0 (down to"},
      {"the fit without covariates at 1.9e-15", 1.9e-15,
       "runs to an infinite coefficient: the probability of status 3 at time 2 heads to 0 whatever the covariates (its probability in the fit without covariates is 1.9e-15)."},
      {"the fit without covariates at 0.1", 0.1, "runs to an infinite coefficient: at some covariate values the probability of status 3 at time 2 heads to 0 (down to"},
  };
  for (const prior_case& c : cases) {
    SCOPED_TRACE(c.name);
    // The pseudo-posteriors as the fit spreads them: each case 1/n of the probabilities.
    std::vector<double> prior(3 * n);
    for (int64_t i = 0; i < n; ++i) {
      prior[i] = (0.6 - c.status3 / 2) / n;
      prior[n + i] = (0.4 - c.status3 / 2) / n;
      prior[2 * n + i] = c.status3 / n;
    }
    regression_words words{"the transitions from status 1 at time 1", "status", " at time 2", 3};
    if (c.status3 >= 0.0) {
      words.prior = prior.data();
      words.prior_stride = n;
    }
    const std::string text = joined(infinite_coefficient_lines(
        matrix_view<const double>(x.data(), n, 2), matrix_view<const double>(y.data(), n, 3),
        vector_view<const double>(weight.data(), n), vector_view<const int32_t>(grpvar.data(), n), 1,
        matrix_view<const double>(beta.data(), 2, 3), words));
    EXPECT_NE(text.find(c.finding), std::string::npos) << text;
  }
}

// One EM step of a binary regression on z = 0 .. 3 (an intercept and z), status 2 against the
// others: the E-step read coefficients that give status 2 about 4e-18 at z = 0 and 5e-12 at
// z = 1; each row's responses are 100 (times a scale) shared as `ratio` times that probability
// at those rows (half of it at other rows where it vanishes), and as the probability elsewhere. The step is a ridge only where every such
// share and the new fit fall below it, and some row keeps the outcome above kVanishing; the
// verdict is the same at every scale of the responses.
TEST(RegressionLimits, ARidgeIsAProbabilityThatTheResponsesAndTheFitTakeFurtherDownEverywhereItVanishes) {
  constexpr int64_t n = 4;
  std::vector<double> x(2 * n), weight(n, 1.0);
  std::vector<int32_t> grpvar(n, 1);
  for (int64_t i = 0; i < n; ++i) {
    x[i] = 1.0;
    x[n + i] = static_cast<double>(i);
  }
  const auto probability = [&](const double* b, int64_t i) {
    return 1.0 / (1.0 + std::exp(-(b[0] + b[1] * x[n + i])));
  };
  struct ridge_case {
    const char* name;
    double before[2], after[2];  // status 2's intercept and slope; the others' are 0
    double ratio[2];             // share over probability at z = 0 and z = 1
    bool ridge;
  };
  const ridge_case cases[] = {
      {"both shares and the fit fall", {-40, 14}, {-44, 15}, {0.8, 0.7}, true},
      {"no share at all where it vanishes", {-40, 14}, {-44, 15}, {0.0, 0.0}, true},
      {"one share above the probability", {-40, 14}, {-44, 15}, {0.8, 1.2}, false},
      {"one share within 1e-3 of it", {-40, 14}, {-44, 15}, {0.8, 0.9995}, false},
      {"the fit stays", {-40, 14}, {-40, 14}, {0.8, 0.7}, false},
      {"the fit rises at z = 1", {-40, 14}, {-44, 19}, {0.8, 0.7}, false},
      {"vanishing at every row: the judge's", {-40, 0.5}, {-44, 0.5}, {0.8, 0.7}, false},
      {"nothing below 1e-10", {-5, 1}, {-6, 1}, {0.8, 0.7}, false},
  };
  for (const ridge_case& c : cases) {
    for (const double scale : {1.0, 1e-6, 1e6}) {
      SCOPED_TRACE(std::string(c.name) + " at scale " + std::to_string(scale));
      std::vector<double> y(2 * n), before = {0.0, 0.0, c.before[0], c.before[1]},
                                    after = {0.0, 0.0, c.after[0], c.after[1]};
      for (int64_t i = 0; i < n; ++i) {
        const double p = probability(c.before, i);
        const double share = p < 1e-10 ? (i < 2 ? c.ratio[i] : 0.5) * p : p;
        y[n + i] = 100.0 * scale * share;
        y[i] = 100.0 * scale * (1.0 - share);
      }
      EXPECT_EQ(runs_along_ridge(matrix_view<const double>(x.data(), n, 2),
                                 matrix_view<const double>(y.data(), n, 2),
                                 vector_view<const double>(weight.data(), n),
                                 vector_view<const int32_t>(grpvar.data(), n), 1,
                                 matrix_view<const double>(before.data(), 2, 2),
                                 matrix_view<const double>(after.data(), 2, 2)),
                c.ridge);
    }
  }
}

}  // namespace
}  // namespace zoq::estimation
