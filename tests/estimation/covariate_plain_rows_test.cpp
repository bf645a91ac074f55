// Transition rows that the covariates leave without a regression in a model whose other rows
// have one: their probabilities are fitted as without covariates, so a free one at or next to 0
// is a start on the boundary like any other, and the fit must leave it where the likelihood
// rises. The oracle is the brute-force likelihood over every status path, with such a row's
// probabilities written as intercepts (their logs) and no slope.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "core/estimation/em.h"
#include "core/estimation/fit_steps.h"
#include "tests/estimation/covariate_lta.h"
#include "tests/estimation/covariate_reference.h"

namespace zoq::estimation {
namespace {

using namespace testing;

std::string message(const error_type& err) { return get_error_message(err, "UNIX"); }

constexpr int kS = 2;
// The row without a regression: from status 1 at transition 1.
constexpr int kFrom = 0, kTime = 0;

int at(int to, int from, int t) { return to + kS * (from + kS * t); }

// The simulated panel of the covariate tests, its row (kFrom, kTime) left without a regression.
lta_problem plain_row_problem() {
  lta_problem m = simulate_lta(300, 201);
  m.baseline_tau[kFrom + kS * kTime] = -1;  // written as 0: no regression
  return m;
}

struct plain_fit {
  mlworkspace w;
  mlresult_type res;
  lta_params est;     // the coefficients, a start for the next fit
  lta_params oracle;  // the same, the row without a regression as its intercepts
  std::vector<double> tau;  // (to, from, t) of group 1
};

// A fit from `start` with the transition probabilities `tau` (those of the rows with a
// regression are taken from their coefficients), the row's move to status 2 held where `hold`.
void fit_plain(const lta_problem& m, const lta_params& start, const std::vector<double>& tau,
               plain_fit& f, bool hold = false, double criterion = 1e-10) {
  error_type err;
  std::vector<int32_t> codes(tau.size(), 1);
  if (hold) codes[at(1, kFrom, kTime)] = 0;
  put_lta(m, start, f.w, 1, codes, tau);
  ASSERT_EQ(run_em_modelfit(f.w, f.res, err, 20000, criterion, 1), 0) << message(err);
  ASSERT_TRUE(static_cast<bool>(f.res.converged));
  f.est = lta_estimates(m, f.w, start);
  f.tau.assign(tau.size(), 0.0);
  for (int t = 0; t + 1 < m.nt; ++t)
    for (int r = 0; r < kS; ++r)
      for (int s = 0; s < kS; ++s) f.tau[at(s, r, t)] = f.w.new_tau(s + 1, r + 1, t + 1, 1, 1);
  // The brute force reads the row without a regression from its intercepts.
  f.oracle = f.est;
  std::vector<double>& row = f.oracle.tau_beta[kFrom + kS * kTime];
  for (int s = 0; s < kS; ++s) {
    row[2 * s] = std::log(f.tau[at(s, kFrom, kTime)]);
    row[2 * s + 1] = 0.0;
  }
}

// The row's move to status 2 at `level` where the rest of the model is at its maximum with the
// move held at 0. Its maximum lies well inside: from exactly 0 (a START= of 0, as OUTPARAM=
// writes a value a maximum puts there), the least double (which the E-step reads at its floor)
// and 1e-20 (a value the criterion is met beside while it still rises by a factor) the fit must
// reach that maximum; before these rows were probed and watched, those from 0 and 1e-20 were
// called converged where they started.
TEST(CovariatePlainRows, ZeroOfARowWithoutARegressionLeavesItForTheMaximum) {
  const lta_problem m = plain_row_problem();
  const lta_params start = lta_start(m, 202);
  std::vector<double> tau(static_cast<size_t>(kS) * kS * (m.nt - 1), 0.5);
  plain_fit first, at_max, held;
  fit_plain(m, start, tau, first);
  fit_plain(m, first.est, first.tau, at_max);
  const double move = at_max.tau[at(1, kFrom, kTime)];
  ASSERT_GT(move, 0.05);
  ASSERT_LT(move, 0.95);
  EXPECT_NEAR(lta_loglik(m, at_max.oracle), at_max.res.loglik, 1e-8);
  tau = at_max.tau;
  tau[at(0, kFrom, kTime)] = 1.0;
  tau[at(1, kFrom, kTime)] = 0.0;
  fit_plain(m, at_max.est, tau, held, true);
  // The likelihood's slope along the row's move: 0 at the maximum (it lies inside), and where
  // the move is held at 0, a rise by a slope of counts.
  auto along = [&m](lta_params th, double p) {
    th.tau_beta[kFrom + kS * kTime][0] = std::log(1.0 - p);
    th.tau_beta[kFrom + kS * kTime][2] = std::log(p);
    return lta_loglik(m, th);
  };
  const double h = 1e-6;
  EXPECT_NEAR((along(at_max.oracle, move + h) - along(at_max.oracle, move - h)) / (2 * h), 0.0, 1e-3);
  EXPECT_GT((along(held.oracle, h) - along(held.oracle, 0.0)) / h, 10.0);
  EXPECT_LT(held.res.loglik, at_max.res.loglik - 1.0);

  // At the default criterion the rest of the model meets it while a move started at 1e-90 (above
  // the E-step's floor) is still far below it, rising by a large factor an iteration.
  const struct {
    double level, criterion, close;
  } cases[] = {{0.0, 1e-10, 1e-8},
               {std::numeric_limits<double>::denorm_min(), 1e-10, 1e-8},
               {1e-20, 1e-10, 1e-8},
               {1e-90, kDefaultCriterion, 1e-4}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.level);
    std::vector<double> near = held.tau;
    near[at(0, kFrom, kTime)] = 1.0 - k.level;
    near[at(1, kFrom, kTime)] = k.level;
    plain_fit from_zero;
    fit_plain(m, held.est, near, from_zero, false, k.criterion);
    EXPECT_NEAR(from_zero.res.loglik, at_max.res.loglik, k.close);
    EXPECT_NEAR(lta_loglik(m, from_zero.oracle), from_zero.res.loglik, 1e-8);
    EXPECT_NEAR(from_zero.tau[at(1, kFrom, kTime)], move, k.close * 100);
    for (size_t c = 0; c < at_max.oracle.tau_beta.size(); ++c)
      for (size_t j = 0; j < at_max.oracle.tau_beta[c].size(); ++j)
        EXPECT_NEAR(from_zero.oracle.tau_beta[c][j], at_max.oracle.tau_beta[c][j], k.close * 1e4)
            << c << " " << j;
  }
}

}  // namespace
}  // namespace zoq::estimation
