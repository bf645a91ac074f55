// A latent transition fit whose maximum puts a transition or an item-response probability at
// 1e-6: each response pattern's FREQ is c x 10^6 times its probability under that model, so the
// model is the maximum of the likelihood, its log-likelihood c x sum N p log p (both from a
// brute force over the status paths here). The EM approaches such a value so slowly that its
// change passes the criterion at 100 times the maximum (printed 9.4e-5, the log-likelihood 0.12
// short); the fit must print it within 1% from starts above and below it, at the same
// iterations for every c, and a fit cut short by MAXITER must say so and name it.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/api/lt_call.h"

namespace zoq::emtest {
namespace {

constexpr int kItems = 3, kTimes = 3, kStatuses = 2;
constexpr double kSmall = 1e-6, kSubjects = 1e6;

// P(category 2) of each item by status; P(status 1) at time 1; P(2 | from) at each transition.
struct lt_model {
  double rho2[kItems][kStatuses] = {{0.1, 0.8}, {0.15, 0.9}, {0.2, 0.7}};
  double delta1 = 0.6;
  double move[kTimes - 1][kStatuses] = {{0.1, 0.8}, {0.15, 0.7}};
};

// The two cells whose maximum is kSmall: the move from status 1 to 2 after time 2, and
// category 2 of the first item in status 1.
enum class small_cell { tau, rho };

lt_model with_small(small_cell which, double value) {
  lt_model m;
  if (which == small_cell::tau) m.move[1][0] = value;
  else m.rho2[0][0] = value;
  return m;
}

// Every response pattern (answers 1 or 2, item fastest, then time) and its probability.
std::vector<double> pattern_probabilities(const lt_model& m) {
  std::vector<double> out;
  for (int y = 0; y < 1 << (kItems * kTimes); ++y) {
    double p = 0.0;
    for (int path = 0; path < 1 << kTimes; ++path) {
      const auto status = [&](int t) { return path >> t & 1; };
      double q = status(0) == 0 ? m.delta1 : 1.0 - m.delta1;
      for (int t = 1; t < kTimes; ++t) {
        const double two = m.move[t - 1][status(t - 1)];
        q *= status(t) == 1 ? two : 1.0 - two;
      }
      for (int t = 0; t < kTimes; ++t)
        for (int j = 0; j < kItems; ++j) {
          const double two = m.rho2[j][status(t)];
          q *= (y >> (t * kItems + j) & 1) != 0 ? two : 1.0 - two;
        }
      p += q;
    }
    out.push_back(p);
  }
  return out;
}

// Where the fit starts: every row of the maximum moved by 2%, the small cell at `at`.
void put_start(lt_call& c, small_cell which, double at) {
  lt_model m = with_small(which, kSmall);
  const auto moved = [](double p, int k) { return p * (k % 2 == 0 ? 0.98 : 1.02); };
  m.delta1 = moved(m.delta1, 0);
  for (int t = 0; t < kTimes - 1; ++t)
    for (int s = 0; s < kStatuses; ++s) m.move[t][s] = moved(m.move[t][s], t + s + 1);
  for (int j = 0; j < kItems; ++j)
    for (int s = 0; s < kStatuses; ++s) m.rho2[j][s] = moved(m.rho2[j][s], j + s);
  if (which == small_cell::tau) m.move[1][0] = at;
  else m.rho2[0][0] = at;
  c.delta_start = {m.delta1, 1.0 - m.delta1};
  c.tau_start.clear();  // (to, from, transition)
  for (int t = 0; t < kTimes - 1; ++t)
    for (int from = 0; from < kStatuses; ++from)
      c.tau_start.insert(c.tau_start.end(), {1.0 - m.move[t][from], m.move[t][from]});
  c.big_rho_start.assign(kItems * kStatuses * 2 * kTimes, 0.0);  // (item, status, category, time)
  for (int t = 0; t < kTimes; ++t)
    for (int k = 0; k < 2; ++k)
      for (int s = 0; s < kStatuses; ++s)
        for (int j = 0; j < kItems; ++j)
          c.big_rho_start[static_cast<size_t>(j + kItems * (s + kStatuses * (k + 2 * t)))] =
              k == 1 ? m.rho2[j][s] : 1.0 - m.rho2[j][s];
}

// The call on the exact-expectation data of `which`, FREQ times `scale`; `exact` gets the
// maximum's log-likelihood.
lt_call exact_call(small_cell which, double scale, double& exact) {
  const std::vector<double> p = pattern_probabilities(with_small(which, kSmall));
  lt_call c;
  c.ni = kItems;
  c.nrs = {2, 2, 2};
  c.nrsmax = 2;
  c.nt = kTimes;
  c.ns = kStatuses;
  c.eq_time = 0xFF;
  c.nkase = static_cast<int32_t>(p.size());
  c.use_freq = 0xFF;
  c.criterion = 1e-6;
  c.maxiter = 5000;
  exact = 0.0;
  for (size_t y = 0; y < p.size(); ++y) {
    c.freq.push_back(scale * kSubjects * p[y]);
    exact += scale * kSubjects * p[y] * std::log(p[y]);
  }
  c.y.resize(p.size() * kItems * kTimes);
  for (size_t y = 0; y < p.size(); ++y)
    for (size_t col = 0; col < kItems * kTimes; ++col)
      c.y[y + p.size() * col] = (y >> col & 1) != 0 ? 2 : 1;
  return c;
}

double small_estimate(const lt_call& c, small_cell which) {
  return which == small_cell::tau ? c.tau[1 + 2 * (0 + 2 * 1)] : c.big_rho[0 + kItems * (0 + 2 * 1)];
}

constexpr std::array<double, 3> kScales = {1e-3, 1.0, 1e3};

TEST(ApproachNextToZero, ASmallValueIsPrintedAtItsMaximumFromEveryStartAndScale) {
  const struct {
    const char* name;
    small_cell which;
    double at;
  } cases[] = {{"tau from 1e-4", small_cell::tau, 1e-4},  {"tau from 1e-2", small_cell::tau, 1e-2},
               {"tau from 1e-5", small_cell::tau, 1e-5},  {"tau from 1e-8", small_cell::tau, 1e-8},
               {"rho from 1e-4", small_cell::rho, 1e-4},  {"rho from 1e-2", small_cell::rho, 1e-2},
               {"rho from 1e-5", small_cell::rho, 1e-5},  {"rho from 1e-8", small_cell::rho, 1e-8}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    int32_t iterations = -1;
    double loglik_per_scale = 0.0;
    for (double scale : kScales) {
      SCOPED_TRACE(scale);
      double exact = 0.0;
      lt_call c = exact_call(k.which, scale, exact);
      put_start(c, k.which, k.at);
      c.run();
      ASSERT_EQ(c.error_flag, 0) << c.text();
      EXPECT_NE(c.converged, 0);
      EXPECT_NEAR(small_estimate(c, k.which), kSmall, 0.01 * kSmall);
      // At the maximum to the rounding of the sum, from below it.
      EXPECT_LE((exact - c.loglik) / std::fabs(exact), 1e-11);
      EXPECT_GE((exact - c.loglik) / std::fabs(exact), -1e-12);
      if (iterations < 0) {
        iterations = c.iterations;
        loglik_per_scale = c.loglik / scale;
      }
      EXPECT_EQ(c.iterations, iterations);
      EXPECT_NEAR(c.loglik / scale, loglik_per_scale, 1e-12 * std::fabs(loglik_per_scale));
    }
  }
}

// Cut short by MAXITER after the fit moved the value, the call is not converged and names the
// move from status 1 to 2 after time 2 (indices to, from, transition, class, group), still short
// of the value it heads to, alike at every scale.
TEST(ApproachNextToZero, AFitCutShortSaysWhichValueWasStillApproaching) {
  for (double scale : kScales) {
    SCOPED_TRACE(scale);
    double exact = 0.0;
    lt_call c = exact_call(small_cell::tau, scale, exact);
    put_start(c, small_cell::tau, 1e-4);
    c.maxiter = 60;
    c.run();
    ASSERT_EQ(c.error_flag, 0) << c.text();
    EXPECT_EQ(c.converged, 0);
    const std::string text = c.text();
    const size_t at = text.find("Still approaching at MAXITER: ");
    ASSERT_NE(at, std::string::npos) << text;
    int kind = 0, i[6] = {};
    double value = 0.0, limit = 0.0;
    ASSERT_EQ(std::sscanf(text.c_str() + at, "Still approaching at MAXITER: %d %d %d %d %d %d %d %lg %lg",
                          &kind, &i[0], &i[1], &i[2], &i[3], &i[4], &i[5], &value, &limit),
              9);
    EXPECT_EQ(kind, 4);
    EXPECT_EQ((std::array<int, 6>{i[0], i[1], i[2], i[3], i[4], i[5]}),
              (std::array<int, 6>{2, 1, 2, 1, 1, 0}));
    EXPECT_EQ(value, small_estimate(c, small_cell::tau));
    // Short of the maximum by more than CRITERION x 1000 of itself, heading there.
    EXPECT_GT(std::fabs(limit - value), 1e-3 * value);
    EXPECT_LT(std::fabs(limit - kSmall), std::fabs(value - kSmall));
  }
}

}  // namespace
}  // namespace zoq::emtest
