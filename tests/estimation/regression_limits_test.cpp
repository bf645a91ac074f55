// What the refusal of a regression running to an infinite coefficient says of the probability
// heading to 0: "whatever the covariates" where the responses or, with BETA PRIOR, the fit without
// covariates give it (almost) nothing; "at some covariate values" only where the coefficients
// alone take it there.
#include "core/estimation/regression_limits.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace zoq::estimation
