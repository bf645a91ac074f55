// Transition regressions fitted over rows folded into patterns with their counts as frequencies
// and over the same subjects one row each: rows without a regression, and the others of binary
// coding, count every subject. Oracles: the unfolded fit, a brute-force likelihood over the
// status paths at the returned estimates, and the fit without covariates where no row has a
// regression.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <utility>
#include <vector>

#include "tests/api/lt_call.h"

namespace zoq::emtest {
namespace {

constexpr int kItems = 3, kStatuses = 3, kTimes = 3, kTransitions = kTimes - 1;

// Subjects of three statuses answering three yes/no items at three times, with a 0/1 covariate
// of each transition (the same at both), so that many subjects share answers and covariate.
lt_call subjects() {
  ref_problem m;
  m.ni = kItems;
  m.nrs.assign(kItems, 2);
  m.ns = kStatuses;
  m.nt = kTimes;
  ref_params truth = random_params(m, 81);
  for (int t = 0; t < kTimes; ++t)
    for (int it = 0; it < kItems; ++it)
      for (int s = 0; s < kStatuses; ++s) {
        const double yes = it == s ? 0.9 : 0.15;
        truth.brho[m.bi(it, s, 0, t, 0, 0)] = yes;
        truth.brho[m.bi(it, s, 1, t, 0, 0)] = 1.0 - yes;
      }
  truth.delta = {0.4, 0.35, 0.25};
  for (int t = 0; t < kTransitions; ++t)
    for (int a = 0; a < kStatuses; ++a)
      for (int b = 0; b < kStatuses; ++b) truth.tau[m.ti(b, a, t, 0, 0)] = a == b ? 0.7 : 0.15;
  simulate(m, truth, 1200, 82, 0.0);
  // Started at the values that made the data, so that every fit climbs the same hill.
  lt_call c = call_for(m, truth);
  c.ncov_tau = 1;
  std::mt19937_64 rng(84);
  std::bernoulli_distribution coin(0.4);
  const int64_t n = c.nkase;
  c.cov.assign(static_cast<size_t>(n * kTransitions), 0.0);
  for (int64_t i = 0; i < n; ++i) {
    // The covariate leans on the first answer, so that the slopes are not all 0.
    const bool z = c.y[static_cast<size_t>(i)] == 1 ? coin(rng) || coin(rng) : coin(rng);
    for (int t = 0; t < kTransitions; ++t) c.cov[static_cast<size_t>(i + n * t)] = z ? 1.0 : 0.0;
  }
  c.criterion = 1e-9;
  c.maxiter = 20000;
  return c;
}

// The subjects alike in answers and covariates as one row each, their number its frequency.
lt_call folded(const lt_call& u) {
  const int64_t n = u.nkase, cols = u.ni * u.nt, ncov = u.ncov_columns();
  std::map<std::vector<double>, double> count;
  std::vector<std::vector<double>> order;
  for (int64_t i = 0; i < n; ++i) {
    std::vector<double> key;
    for (int64_t j = 0; j < cols; ++j) key.push_back(u.y[static_cast<size_t>(i + n * j)]);
    for (int64_t j = 0; j < ncov; ++j) key.push_back(u.cov[static_cast<size_t>(i + n * j)]);
    if (count[key]++ == 0.0) order.push_back(key);
  }
  lt_call f = u;
  const auto m = static_cast<int64_t>(order.size());
  f.nkase = static_cast<int32_t>(m);
  f.y.assign(static_cast<size_t>(m * cols), 0);
  f.cov.assign(static_cast<size_t>(m * ncov), 0.0);
  f.freq.assign(static_cast<size_t>(m), 0.0);
  f.strata.assign(static_cast<size_t>(m), 1);
  for (int64_t p = 0; p < m; ++p) {
    const std::vector<double>& key = order[static_cast<size_t>(p)];
    for (int64_t j = 0; j < cols; ++j) f.y[static_cast<size_t>(p + m * j)] = static_cast<int32_t>(key[static_cast<size_t>(j)]);
    for (int64_t j = 0; j < ncov; ++j) f.cov[static_cast<size_t>(p + m * j)] = key[static_cast<size_t>(cols + j)];
    f.freq[static_cast<size_t>(p)] = count[key];
  }
  f.use_freq = 0xFF;
  return f;
}

// Each row's transition probabilities for a subject with covariate value z at transition t, from
// the returned estimates: the logistic rows from their coefficients, the rows without a
// regression their group's values, and under binary coding the others' share in the proportions
// that the group's values give them.
std::vector<double> transitions_of(const lt_call& c, int t, double z) {
  const int ns = c.ns, p = c.ncov_tau + 1;
  std::vector<double> tau(static_cast<size_t>(ns * ns));
  auto group_tau = [&](int b, int a) { return c.tau[static_cast<size_t>(b + ns * (a + ns * t))]; };
  auto coef = [&](int j, int b, int a) {
    return c.tau_beta[static_cast<size_t>(j + p * (b + ns * (a + ns * t)))];
  };
  for (int a = 0; a < ns; ++a) {
    const int row = a + ns * t;
    const int category = c.use_binary_tau ? c.binary_tau[static_cast<size_t>(row)]
                                          : c.baseline_tau[static_cast<size_t>(row)];
    auto eta = [&](int b) { return coef(0, b, a) + z * coef(1, b, a); };
    for (int b = 0; b < ns; ++b) {
      double v = group_tau(b, a);
      if (category != 0 && !c.use_binary_tau) {
        double sum = 0.0;
        for (int k = 0; k < ns; ++k) sum += k + 1 == category ? 1.0 : std::exp(eta(k));
        v = (b + 1 == category ? 1.0 : std::exp(eta(b))) / sum;
      } else if (category != 0) {
        const double pb = 1.0 / (1.0 + std::exp(-eta(category - 1)));
        double others = 0.0;
        for (int k = 0; k < ns; ++k) others += k + 1 == category ? 0.0 : group_tau(k, a);
        v = b + 1 == category ? pb : (1.0 - pb) * group_tau(b, a) / others;
      }
      tau[static_cast<size_t>(b + ns * a)] = v;
    }
  }
  return tau;
}

// The log of row i's probability along each path of statuses (path = sum s(t) ns^t) at the
// returned estimates, a sum of logs that nothing underflows; a positive probability below
// `floor` read as `floor` (0: every one as it is).
std::vector<double> path_logs(const lt_call& c, int64_t i, double floor = 0.0) {
  const auto at = [floor](double p) { return std::log(p > 0.0 && p < floor ? floor : p); };
  const int64_t n = c.nkase;
  const int ns = c.ns, ni = c.ni, nt = c.nt;
  std::vector<std::vector<double>> tau;
  for (int t = 0; t + 1 < nt; ++t)
    tau.push_back(transitions_of(c, t, c.ncov_tau > 0 ? c.cov[static_cast<size_t>(i + n * t)] : 0.0));
  int paths = 1;
  for (int t = 0; t < nt; ++t) paths *= ns;
  std::vector<double> out;
  for (int path = 0; path < paths; ++path) {
    std::vector<int> s(static_cast<size_t>(nt));
    for (int t = 0, rest = path; t < nt; ++t, rest /= ns) s[static_cast<size_t>(t)] = rest % ns;
    double pr = at(c.delta[static_cast<size_t>(s[0])]);
    for (int t = 0; t < nt; ++t) {
      if (t > 0) pr += at(tau[static_cast<size_t>(t - 1)][static_cast<size_t>(s[static_cast<size_t>(t)] + ns * s[static_cast<size_t>(t - 1)])]);
      for (int it = 0; it < ni; ++it) {
        const int y = c.y[static_cast<size_t>(i + n * (t * ni + it))];
        if (y == 0) continue;
        pr += at(c.big_rho[static_cast<size_t>(it + ni * (s[static_cast<size_t>(t)] + ns * ((y - 1) + c.nrsmax * t)))]);
      }
    }
    out.push_back(pr);
  }
  return out;
}

// The probability of row i's answers along each path.
std::vector<double> path_probabilities(const lt_call& c, int64_t i, double floor = 0.0) {
  std::vector<double> out = path_logs(c, i, floor);
  for (double& x : out) x = std::exp(x);
  return out;
}

// The log-likelihood of the returned estimates, each row's probability summed over every path of
// statuses in logs, each row counted as its frequency.
double brute_force_loglik(const lt_call& c, double floor = 0.0) {
  double ll = 0.0;
  for (int64_t i = 0; i < c.nkase; ++i) {
    const std::vector<double> logs = path_logs(c, i, floor);
    const double top = *std::max_element(logs.begin(), logs.end());
    double sum = 0.0;
    for (double x : logs) sum += std::exp(x - top);
    ll += (c.use_freq ? c.freq[static_cast<size_t>(i)] : 1.0) * (top + std::log(sum));
  }
  return ll;
}

// The fit started at the estimates of `at`.
lt_call restarted(lt_call c, const lt_call& at) {
  c.delta_start = at.delta;
  c.tau_start = at.tau;
  c.big_rho_start = at.big_rho;
  c.tau_beta_start = at.tau_beta;
  for (double& b : c.tau_beta_start)
    if (std::isnan(b)) b = 0.0;  // the coefficients of a row without a regression
  return c;
}

struct folding_case {
  const char* name;
  std::vector<int32_t> codes;  // REFERENCE2 (or BINARY2) by status and transition
  bool binary;
  double prior = 0.0;  // BETA PRIOR
};

class FoldedTransitionRows : public ::testing::TestWithParam<folding_case> {};

TEST_P(FoldedTransitionRows, FitTheSameMaximumAsEverySubjectOnItsOwnRow) {
  const folding_case& k = GetParam();
  lt_call one = subjects();
  one.use_binary_tau = k.binary ? 0xFF : 0;
  one.strength = k.prior;
  (k.binary ? one.binary_tau : one.baseline_tau) = k.codes;
  const lt_call many = folded(one);
  ASSERT_LT(many.nkase, one.nkase * 3 / 4) << "the subjects should fold";

  lt_call fits[2] = {one, many};
  for (lt_call& f : fits) {
    f.run();
    ASSERT_EQ(f.error_flag, 0) << f.text();
    ASSERT_EQ(f.converged, 0xFF);
    // EM never lowers the log-likelihood (under a prior it climbs the posterior instead).
    for (int32_t it = 1; it < (k.prior == 0.0 ? f.iterations : 0); ++it)
      ASSERT_GE(f.llvec[static_cast<size_t>(it)], f.llvec[static_cast<size_t>(it - 1)] - 1e-9) << it;
    EXPECT_NEAR(brute_force_loglik(f), f.loglik, 1e-7);
  }
  EXPECT_NEAR(fits[1].loglik, fits[0].loglik, 1e-6);
  for (size_t e = 0; e < fits[0].tau.size(); ++e) EXPECT_NEAR(fits[1].tau[e], fits[0].tau[e], 1e-5) << e;

  // Started at its maximum, each fit climbs back to it (the first E-step reads every case at its
  // group's probabilities) and never falls: it ends where it started.
  for (const lt_call& f : fits) {
    if (k.prior != 0.0) break;
    lt_call again = restarted(f, f);
    again.run();
    ASSERT_EQ(again.error_flag, 0) << again.text();
    for (int32_t it = 1; it < again.iterations; ++it)
      ASSERT_GE(again.llvec[static_cast<size_t>(it)], again.llvec[static_cast<size_t>(it - 1)] - 1e-9) << it;
    EXPECT_NEAR(again.loglik, f.loglik, 1e-7);
  }

  // Without a row that has a regression the model is the model without covariates.
  if (std::all_of(k.codes.begin(), k.codes.end(), [](int32_t v) { return v == 0; }) && k.prior == 0.0) {
    lt_call plain = subjects();
    plain.ncov_tau = 0;
    plain.cov.clear();
    plain.run();
    ASSERT_EQ(plain.error_flag, 0) << plain.text();
    for (const lt_call& f : fits) EXPECT_NEAR(f.loglik, plain.loglik, 1e-6);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, FoldedTransitionRows,
    ::testing::Values(folding_case{"no_row_regressed", {0, 0, 0, 0, 0, 0}, false},
                      folding_case{"some_rows_without_regression", {0, 3, 1, 2, 0, 0}, false},
                      folding_case{"binary_with_rows_left_out", {2, 0, 1, 3, 1, 0}, true},
                      folding_case{"binary_every_row", {2, 3, 1, 3, 1, 2}, true},
                      folding_case{"stabilizing_prior", {0, 3, 1, 2, 0, 0}, false, 1.0},
                      folding_case{"binary_stabilizing_prior", {2, 0, 1, 3, 1, 0}, true, 1.0}),
    [](const ::testing::TestParamInfo<folding_case>& i) { return std::string(i.param.name); });

// ---- Rows of a status without members at that time --------------------------------------

// Everyone starts in status 1 (statuses 2 and 3 held at 0), so the rows of transition 1 from
// statuses 2 and 3 have no one to fit them: they stay as they were, as the model without
// covariates keeps them, whether they have a regression or not; every row without one is that
// model, to the last digits.
TEST(EmptyStatusRows, AreKeptAsTheModelWithoutCovariatesKeepsThem) {
  const auto from_status_1 = [](lt_call c) {
    c.delta_start = {1.0, 0.0, 0.0};
    c.delta_codes = {1, 0, 0};
    return c;
  };
  lt_call plain = from_status_1(subjects());
  plain.ncov_tau = 0;
  plain.cov.clear();
  plain.run();
  ASSERT_EQ(plain.error_flag, 0) << plain.text();
  ASSERT_EQ(plain.converged, 0xFF);
  ASSERT_EQ(plain.delta[1], 0.0);
  for (const bool binary : {false, true}) {
    lt_call none = from_status_1(subjects());
    none.use_binary_tau = binary ? 0xFF : 0;
    (binary ? none.binary_tau : none.baseline_tau).assign(6, 0);
    none.run();
    ASSERT_EQ(none.error_flag, 0) << none.text();
    ASSERT_EQ(none.converged, 0xFF);
    EXPECT_NEAR(none.loglik, plain.loglik, 1e-9);
    for (size_t e = 0; e < plain.tau.size(); ++e) EXPECT_NEAR(none.tau[e], plain.tau[e], 1e-7) << e;
    // The rows of statuses 2 and 3 at transition 1 as START= gave them.
    for (size_t e = 3; e < 9; ++e) EXPECT_NEAR(none.tau[e], none.tau_start[e], 1e-12) << e;
  }
  // With a regression on the empty rows (and none elsewhere) the likelihood is the same, and
  // their coefficients stay at their start.
  lt_call regressed = from_status_1(subjects());
  regressed.baseline_tau = {0, 2, 3, 0, 0, 0};
  regressed.run();
  ASSERT_EQ(regressed.error_flag, 0) << regressed.text();
  ASSERT_EQ(regressed.converged, 0xFF);
  EXPECT_NEAR(regressed.loglik, plain.loglik, 1e-7);
  EXPECT_NEAR(brute_force_loglik(regressed), regressed.loglik, 1e-7);
  const size_t p = static_cast<size_t>(regressed.ncov_tau + 1);
  for (size_t e = 3 * p; e < 9 * p; ++e) EXPECT_EQ(regressed.tau_beta[e], 0.0) << e;
}

// ---- A finite maximum beside a subject far out in the covariate ------------------------------

// n subjects of two statuses answering ni yes/no items at each of nt times, the answers left to
// fill.
lt_call two_statuses(int n, int ni, int nt) {
  lt_call c;
  c.ni = ni;
  c.nrs.assign(ni, 2);
  c.nrsmax = 2;
  c.nkase = n;
  c.nt = nt;
  c.ns = 2;
  c.y.assign(static_cast<size_t>(n * ni * nt), 0);
  return c;
}

// Two statuses over three times, four yes/no items alike at every time; leaving status 1 grows
// with x and leaving status 2 falls with it (slopes 1.5 and -1.4). One subject of 1,000 has
// x = -160, where the fitted probability of leaving status 1 is near 1e-105: below the least
// probability the E-step reads (2^-340), at a strict, finite maximum.
lt_call far_subject() {
  constexpr int n = 1000, ni = 4, nt = 3;
  std::mt19937_64 rng(91);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const double yes[2][ni] = {{0.9, 0.85, 0.8, 0.9}, {0.15, 0.2, 0.1, 0.2}};
  lt_call c = two_statuses(n, ni, nt);
  c.ncov_tau = 1;
  c.eq_time = 0xFF;
  c.cov.assign(static_cast<size_t>(n * (nt - 1)), 0.0);
  for (int i = 0; i < n; ++i) {
    const double x = i == n / 2 ? -160.0 : normal(rng);
    int s = u(rng) < 0.4 ? 0 : 1;
    for (int t = 0; t < nt; ++t) {
      if (t > 0) {
        c.cov[static_cast<size_t>(i + n * (t - 1))] = x;
        const double leave = 1.0 / (1.0 + std::exp(s == 0 ? 1.0 - 1.5 * x : 1.0 + 1.4 * x));
        if (u(rng) < leave) s = 1 - s;
      }
      for (int it = 0; it < ni; ++it)
        c.y[static_cast<size_t>(i + n * (t * ni + it))] = u(rng) < yes[s][it] ? 1 : 2;
    }
  }
  c.delta_start = {0.5, 0.5};
  c.tau_start = {0.7, 0.3, 0.3, 0.7, 0.7, 0.3, 0.3, 0.7};
  c.big_rho_start.assign(c.n_big_rho(), 0.0);
  for (int t = 0; t < nt; ++t)
    for (int s = 0; s < 2; ++s)
      for (int it = 0; it < ni; ++it) {
        c.big_rho_start[static_cast<size_t>(it + ni * (s + 2 * (0 + 2 * t)))] = s == 0 ? 0.8 : 0.2;
        c.big_rho_start[static_cast<size_t>(it + ni * (s + 2 * (1 + 2 * t)))] = s == 0 ? 0.2 : 0.8;
      }
  c.criterion = 1e-7;
  return c;
}

TEST(FarCovariateValue, AFiniteMaximumIsAcceptedWithItsOwnLikelihood) {
  lt_call c = far_subject();
  c.run();
  ASSERT_EQ(c.error_flag, 0) << c.text();
  ASSERT_EQ(c.converged, 0xFF);
  // The far subject's least transition probability lies below the E-step's floor.
  const std::vector<double> far = transitions_of(c, 0, -160.0);
  EXPECT_LT(*std::min_element(far.begin(), far.end()), 0x1p-340);
  // The log-likelihood is that of the estimates, every probability taken as it is.
  EXPECT_NEAR(brute_force_loglik(c), c.loglik, 1e-6);
  // A maximum: the brute-force likelihood is flat in every coefficient (central differences),
  // and falls by far more than that at a slope a quarter larger.
  const int p = c.ncov_tau + 1;
  for (size_t e = 0; e < c.tau_beta.size(); ++e) {
    if (std::isnan(c.tau_beta[e]) || c.tau_beta[e] == 0.0) continue;
    lt_call up = c, down = c;
    up.tau_beta[e] += 1e-4;
    down.tau_beta[e] -= 1e-4;
    EXPECT_LT(std::fabs(brute_force_loglik(up) - brute_force_loglik(down)) / 2e-4, 1e-2) << e;
    if (e % static_cast<size_t>(p) == 1) {
      lt_call steeper = c;
      steeper.tau_beta[e] *= 1.25;
      EXPECT_LT(brute_force_loglik(steeper), c.loglik - 0.1) << e;
      EXPECT_GT(std::fabs(c.tau_beta[e]), 1.0) << e;
    }
  }
}

// ---- A subject whose every path passes a probability below the floor ------------------------

// Two statuses over three times, each time's one yes/no item answered yes in status 1 and no in
// status 2 (the other answer fixed at 0), so that every subject's path of statuses is its
// answers. Leaving status 1 is held at `leave` and `then` (fixed) at the two transitions; one
// subject of 2,000 (counted `count` times) is in status 1 at time 1 and in status 2 at time 3:
// every one of its paths passes one of those probabilities. With `gap` its answer at time 2 is
// missing, so that it has two such paths, one through each.
lt_call rare_move(double leave, double then, double count, bool gap) {
  constexpr int n = 2000, nt = 3;
  std::mt19937_64 rng(57);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  lt_call c;
  c.ni = 1;
  c.nrs = {2};
  c.nrsmax = 2;
  c.nkase = n;
  c.nt = nt;
  c.ns = 2;
  c.y.assign(static_cast<size_t>(n * nt), 0);
  c.freq.assign(static_cast<size_t>(n), 1.0);
  c.use_freq = count != 1.0 ? 0xFF : 0;
  for (int i = 0; i < n; ++i) {
    const bool rare = i == n / 2;
    int s = rare || u(rng) < 0.5 ? 0 : 1;
    for (int t = 0; t < nt; ++t) {
      if (t > 0 && (rare ? t == 1 : s == 1 && u(rng) < 0.3)) s = 1 - s;
      c.y[static_cast<size_t>(i + n * t)] = rare && gap && t == 1 ? 0 : s + 1;
    }
  }
  c.has_missing = gap ? 1 : 0;
  c.freq[static_cast<size_t>(n / 2)] = count;
  c.delta_start = {0.5, 0.5};
  // (to, from, transition): leaving status 1 fixed.
  c.tau_start = {1.0 - leave, leave, 0.3, 0.7, 1.0 - then, then, 0.3, 0.7};
  c.tau_codes = {1, 0, 1, 1, 1, 0, 1, 1};
  c.baseline_tau.assign(4, 0);  // no regression: the brute force reads the group's values
  // (item, status, answer, time): yes in status 1, no in status 2, the other answer fixed at 0.
  c.big_rho_start.assign(c.n_big_rho(), 0.0);
  c.big_rho_codes.assign(c.n_big_rho(), 1);
  for (int t = 0; t < nt; ++t)
    for (int s = 0; s < 2; ++s) {
      c.big_rho_start[static_cast<size_t>(s + 2 * (s + 2 * t))] = 1.0;
      c.big_rho_codes[static_cast<size_t>(s + 2 * ((1 - s) + 2 * t))] = 0;
    }
  c.criterion = 1e-10;
  return c;
}

// Leaving status 1 grows steeply with x (slope 3), leaving status 2 falls with it; the statuses
// are measured as in rare_move. One subject of 10,000 has x = -160 and leaves status 1 all the
// same: the maximum is finite (that subject holds the slope back), and there its one path passes
// a probability far below the floor.
lt_call far_move() {
  constexpr int n = 10000;
  lt_call c = rare_move(0.5, 0.5, 1.0, false);
  std::mt19937_64 rng(58);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  c.nkase = n;
  c.ncov_tau = 1;
  c.tau_codes.clear();
  c.baseline_tau.clear();
  c.freq.assign(static_cast<size_t>(n), 1.0);
  c.y.assign(static_cast<size_t>(n * c.nt), 0);
  c.cov.assign(static_cast<size_t>(n * (c.nt - 1)), 0.0);
  for (int i = 0; i < n; ++i) {
    const bool far = i == n / 2;
    const double x = far ? -160.0 : normal(rng);
    int s = far || u(rng) < 0.5 ? 0 : 1;
    for (int t = 0; t < c.nt; ++t) {
      if (t > 0) {
        c.cov[static_cast<size_t>(i + n * (t - 1))] = x;
        const double leave = 1.0 / (1.0 + std::exp(s == 0 ? 0.5 - 3.0 * x : 0.5 + 2.0 * x));
        if (far ? t == 1 : u(rng) < leave) s = 1 - s;
      }
      c.y[static_cast<size_t>(i + n * t)] = s + 1;
    }
  }
  c.criterion = 1e-8;
  return c;
}

TEST(FarCovariateValue, ASubjectWhosePathsAllPassTheFloorIsAcceptedAndCountsAsItIs) {
  lt_call c = far_move();
  c.run();
  ASSERT_EQ(c.error_flag, 0) << c.text();
  ASSERT_EQ(c.converged, 0xFF);
  // Leaving status 1 at the first transition, the far subject's one path.
  EXPECT_LT(transitions_of(c, 0, -160.0)[1], 1e-140);
  const double exact = brute_force_loglik(c);
  ASSERT_GT(brute_force_loglik(c, 0x1p-340) - exact, 10.0);
  EXPECT_NEAR(c.loglik, exact, 1e-6);
  // A maximum: flat in every coefficient, lower at a steeper slope.
  for (size_t e = 0; e < c.tau_beta.size(); ++e) {
    if (std::isnan(c.tau_beta[e]) || c.tau_beta[e] == 0.0) continue;
    lt_call up = c, down = c;
    up.tau_beta[e] += 1e-5;
    down.tau_beta[e] -= 1e-5;
    EXPECT_LT(std::fabs(brute_force_loglik(up) - brute_force_loglik(down)) / 2e-5, 1e-2) << e;
    if (e % 2 == 1) {
      lt_call steeper = c;
      steeper.tau_beta[e] *= 1.25;
      EXPECT_LT(brute_force_loglik(steeper), c.loglik - 0.1) << e;
    }
  }
}

struct rare_case {
  const char* name;
  double leave, then, count;
  bool gap = false;
};

class ProbabilityBelowTheFloor : public ::testing::TestWithParam<rare_case> {};

// The fit's log-likelihood is that of its estimates, every probability as it is: a brute force
// over the status paths. Read at the floor, the rare subject's term would be higher by tens, and
// with two paths its posteriors would weigh them alike.
TEST_P(ProbabilityBelowTheFloor, CountsWithItsOwnProbability) {
  const rare_case& k = GetParam();
  lt_call c = rare_move(k.leave, k.then, k.count, k.gap);
  c.run();
  ASSERT_EQ(c.error_flag, 0) << c.text();
  ASSERT_EQ(c.converged, 0xFF);
  ASSERT_EQ(c.tau[1], k.leave);
  const double exact = brute_force_loglik(c);
  ASSERT_GT(brute_force_loglik(c, 0x1p-340) - exact, 10.0);
  EXPECT_NEAR(c.loglik, exact, 1e-6);
  // The rare subject's status posteriors (case, status, time): each path's share.
  const int64_t rare = c.nkase / 2;
  const std::vector<double> paths = path_probabilities(c, rare);
  double all = 0.0;
  for (double pr : paths) all += pr;
  for (int t = 0; t < c.nt; ++t)
    for (int st = 0; st < c.ns; ++st) {
      double share = 0.0;
      for (size_t path = 0; path < paths.size(); ++path)
        if (static_cast<int>(path >> t) % 2 == st) share += paths[path] / all;
      EXPECT_NEAR(c.post[static_cast<size_t>(rare + c.nkase * (st + c.ns * t))], share, 1e-9) << t << st;
    }
  // What is built on it follows it: G-squared against the saturated model, and AIC (G-squared
  // and twice the parameters: the initial status and leaving status 2 at each transition).
  ASSERT_EQ(c.fit_stats_valid, 0xFF);
  std::map<std::vector<int32_t>, double> patterns;
  double total = 0.0;
  for (int64_t i = 0; i < c.nkase; ++i) {
    std::vector<int32_t> answers;
    for (int t = 0; t < c.nt; ++t) answers.push_back(c.y[static_cast<size_t>(i + c.nkase * t)]);
    patterns[answers] += c.freq[static_cast<size_t>(i)];
    total += c.freq[static_cast<size_t>(i)];
  }
  double saturated = 0.0;
  for (const auto& [answers, count] : patterns) saturated += count * std::log(count / total);
  // With a missing answer, the saturated model of the incomplete table, as it was fitted.
  if (k.gap) saturated = c.cat_loglik;
  EXPECT_NEAR(c.g2, 2.0 * (saturated - exact), 1e-5);
  EXPECT_NEAR(c.aic, c.g2 + 2.0 * 3, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(
    Fixed, ProbabilityBelowTheFloor,
    ::testing::Values(rare_case{"just_below", 1e-110, 1e-110, 1.0}, rare_case{"far_below", 1e-250, 1e-250, 1.0},
                      rare_case{"far_below_counted_thrice", 1e-250, 1e-250, 3.0},
                      rare_case{"subnormal", 1e-310, 1e-310, 1.0},
                      rare_case{"two_paths_each_below", 1e-120, 1e-150, 1.0, true}),
    [](const ::testing::TestParamInfo<rare_case>& i) { return std::string(i.param.name); });

// ---- Fixed values below the floor that the iterations would read alike --------------------

// Two statuses over three times, three yes/no items answered at every time; item 1's answer 2 is
// fixed at `in1` in status 1 and `in2` in status 2, and six subjects of 300 give it once,
// answering no to items 2 and 3 then, as status 2 would. Every path of theirs passes one of the
// two: read as they are, the first carries them (they are in status 1 then); read both as the
// floor, the other items put them in status 2, a maximum of another function.
lt_call fixed_below_floor(double in1, double in2) {
  constexpr int n = 300, ni = 3, nt = 3;
  std::mt19937_64 rng(83);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const double yes[2][ni] = {{1.0, 0.8, 0.75}, {1.0, 0.25, 0.2}};  // item 1: always 1
  lt_call c = two_statuses(n, ni, nt);
  for (int i = 0; i < n; ++i) {
    int s = u(rng) < 0.55 ? 0 : 1;
    for (int t = 0; t < nt; ++t) {
      if (t > 0 && u(rng) < (s == 0 ? 0.2 : 0.25)) s = 1 - s;
      for (int it = 0; it < ni; ++it)
        c.y[static_cast<size_t>(i + n * (t * ni + it))] = it == 0 || u(rng) < yes[s][it] ? 1 : 2;
    }
  }
  for (int k = 0; k < 6; ++k) {
    const int i = 25 + 50 * k, t = k % nt;
    for (int it = 0; it < ni; ++it) c.y[static_cast<size_t>(i + n * (t * ni + it))] = 2;
  }
  c.baseline_tau.assign(4, 0);  // no regression: the brute force reads the group's values
  c.delta_start = {0.6, 0.4};
  c.tau_start = {0.75, 0.25, 0.3, 0.7, 0.75, 0.25, 0.3, 0.7};
  // (item, status, answer, time)
  c.big_rho_start.assign(c.n_big_rho(), 0.0);
  c.big_rho_codes.assign(c.n_big_rho(), 1);
  for (int t = 0; t < nt; ++t)
    for (int s = 0; s < 2; ++s)
      for (int it = 0; it < ni; ++it) {
        const size_t one = static_cast<size_t>(it + ni * (s + 2 * (0 + 2 * t)));
        const size_t two = static_cast<size_t>(it + ni * (s + 2 * (1 + 2 * t)));
        const double low = s == 0 ? in1 : in2;
        c.big_rho_start[one] = it == 0 ? 1.0 - low : s == 0 ? 0.7 : 0.35;
        c.big_rho_start[two] = it == 0 ? low : 1.0 - c.big_rho_start[one];
        if (it == 0) c.big_rho_codes[two] = 0;
      }
  c.criterion = 1e-9;
  c.maxiter = 20000;
  return c;
}

// The brute-force log-likelihood's largest slope (central differences) along the free directions
// of the fit's rows: mass moved between the two cells of each free row of two cells (the
// initial statuses and each transition row where RESTRICT= fixes neither cell, items 2 and 3 at
// each status and time).
double largest_slope(const lt_call& c, double floor) {
  std::vector<std::pair<std::vector<double> lt_call::*, std::pair<size_t, size_t>>> moves;
  if (c.delta_codes[0] != 0 && c.delta_codes[1] != 0) moves.push_back({&lt_call::delta, {0, 1}});
  for (size_t row = 0; row < 4; ++row)
    if (c.tau_codes[2 * row] != 0 && c.tau_codes[2 * row + 1] != 0)
      moves.push_back({&lt_call::tau, {2 * row, 2 * row + 1}});
  for (int t = 0; t < c.nt; ++t)
    for (int s = 0; s < 2; ++s)
      for (int it = 1; it < c.ni; ++it)
        moves.push_back({&lt_call::big_rho, {static_cast<size_t>(it + c.ni * (s + 2 * (0 + 2 * t))),
                                             static_cast<size_t>(it + c.ni * (s + 2 * (1 + 2 * t)))}});
  constexpr double h = 1e-6;
  double largest = 0.0;
  for (const auto& [values, cells] : moves) {
    lt_call up = c, down = c;
    (up.*values)[cells.first] += h, (up.*values)[cells.second] -= h;
    (down.*values)[cells.first] -= h, (down.*values)[cells.second] += h;
    largest = std::max(largest, std::fabs(brute_force_loglik(up, floor) - brute_force_loglik(down, floor)) / (2 * h));
  }
  return largest;
}

// Every iteration reads the six subjects with their own probabilities, so the fit climbs the
// model's likelihood to its maximum, from the start and from that maximum alike; the floor's
// function has another maximum, whose slope shows at this one.
TEST(FixedBelowTheFloor, TheFitIsTheMaximumOfTheModelsOwnLikelihood) {
  lt_call c = fixed_below_floor(1e-200, 1e-250);
  c.run();
  ASSERT_EQ(c.error_flag, 0) << c.text();
  ASSERT_EQ(c.converged, 0xFF);
  const double exact = brute_force_loglik(c);
  EXPECT_NEAR(c.loglik, exact, 1e-7);
  EXPECT_LT(largest_slope(c, 0.0), 1e-3);
  EXPECT_GT(largest_slope(c, 0x1p-340), 0.5);
  // EM never lowers the likelihood it climbs.
  for (int32_t it = 1; it < c.iterations; ++it)
    ASSERT_GE(c.llvec[static_cast<size_t>(it)], c.llvec[static_cast<size_t>(it - 1)] - 1e-9) << it;
  lt_call again = c;
  again.delta_start = c.delta;
  again.tau_start = c.tau;
  again.big_rho_start = c.big_rho;
  again.run();
  ASSERT_EQ(again.error_flag, 0) << again.text();
  EXPECT_NEAR(again.loglik, c.loglik, 1e-7);
  // Above the floor the same cells leave nothing to the floor: the same maximum as ever.
  lt_call above = fixed_below_floor(1e-60, 1e-90);
  above.run();
  ASSERT_EQ(above.error_flag, 0) << above.text();
  EXPECT_LT(largest_slope(above, 0.0), 1e-3);
}

// Far below the floor in every family, one value subnormal: status 2 at time 1 fixed at 1e-300,
// the move from status 1 to 2 at the first transition at 1e-320, item 1's answer 2 at 1e-280 in
// status 1 (0.3 in status 2). The two subjects who give that answer at time 1 are in status 1 by
// a factor of 1e20 with every probability as it is, in either status alike at the floor, and
// every other subject is in status 2 at time 1 with a posterior far below the normal range: the
// sums of the rows that leave status 2 there must be those the subjects give, never a floor's
// share taken back out of them, whose rounding outweighs them (and left a probability below 0).
// The fit is the maximum of the likelihood in logs, from its start and from that maximum.
TEST(FixedBelowTheFloor, ValuesFarBelowItAndSubnormalCountAsTheyAre) {
  lt_call c = fixed_below_floor(1e-280, 0.3);
  c.delta_start = {1.0, 1e-300};
  c.delta_codes = {1, 0};
  c.tau_start[0] = 1.0, c.tau_start[1] = 1e-320;
  c.tau_codes.assign(c.n_tau(), 1);
  c.tau_codes[1] = 0;
  c.run();
  ASSERT_EQ(c.error_flag, 0) << c.text();
  ASSERT_EQ(c.converged, 0xFF);
  ASSERT_EQ(c.tau[1], 1e-320);
  const double exact = brute_force_loglik(c);
  ASSERT_TRUE(std::isfinite(exact));
  ASSERT_GT(brute_force_loglik(c, 0x1p-340) - exact, 100.0);
  EXPECT_NEAR(c.loglik, exact, 1e-7);
  EXPECT_LT(largest_slope(c, 0.0), 1e-3);
  for (double p : c.tau) EXPECT_GE(p, 0.0);
  for (int32_t it = 1; it < c.iterations; ++it)
    ASSERT_GE(c.llvec[static_cast<size_t>(it)], c.llvec[static_cast<size_t>(it - 1)] - 1e-9) << it;
  lt_call again = restarted(c, c);
  again.run();
  ASSERT_EQ(again.error_flag, 0) << again.text();
  EXPECT_NEAR(again.loglik, c.loglik, 1e-7);
}

}  // namespace
}  // namespace zoq::emtest
