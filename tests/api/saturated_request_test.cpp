// The `saturated` argument of runzab and runzoq: a saturated model given by the caller is taken as
// it is, in place of a fit, and one asked for by nobody is not fitted; a table without a missing
// answer takes its pattern sums whatever the argument says. The oracle is the call that fits it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "core/api/zoqcore.h"
#include "tests/api/lt_call.h"
#include "tests/api/zab_data.h"

namespace zoq::apitest {
namespace {

using emtest::lt_call;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Whether two doubles are the same bits (NaN against NaN included).
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// What a call returns around the saturated model.
struct statistics {
  uint8_t valid;
  double loglik, g2, aic, bic, caic, abic, entropy, cat_loglik, cat_g2;
  int32_t cat_df;
};

statistics of(const zab_problem& p) {
  return {p.fit_stats_valid, p.loglik, p.g2, p.aic, p.bic, p.caic, p.abic, p.entropy,
          p.cat_loglik, p.cat_g2, p.cat_df};
}
statistics of(const lt_call& c) {
  return {c.fit_stats_valid, c.loglik, c.g2, c.aic, c.bic, 0.0, 0.0, 0.0,
          c.cat_loglik, c.cat_g2, c.cat_df};
}

// The same bits everywhere; without a missing answer the call leaves cat_* as they were.
void expect_same(const statistics& a, const statistics& b, bool with_cat = true) {
  EXPECT_EQ(a.valid, b.valid);
  const double x[] = {a.loglik, a.g2, a.aic, a.bic, a.caic, a.abic, a.entropy, a.cat_loglik, a.cat_g2};
  const double y[] = {b.loglik, b.g2, b.aic, b.bic, b.caic, b.abic, b.entropy, b.cat_loglik, b.cat_g2};
  const size_t n = std::size(x) - (with_cat ? 0 : 2);
  for (size_t k = 0; k < n; ++k)
    EXPECT_TRUE(same_bits(x[k], y[k])) << k << ": " << x[k] << " " << y[k];
  if (with_cat) {
    EXPECT_EQ(a.cat_df, b.cat_df);
  }
}

// The three requests against the fitting call `fit` of the same problem `make()`:
// GIVEN with its own values gives its bits; GIVEN with other values returns those, G-squared
// and the criteria following them; SKIP leaves out what rests on the saturated model of an
// incomplete table and nothing else.
template <class Make>
void check_requests(Make make, bool incomplete, bool criteria_of_class) {
  auto fit = make();
  fit.run();
  ASSERT_EQ(fit.error_flag, 0);
  ASSERT_EQ(fit.converged, 0xFF);
  const statistics fresh = of(fit);
  ASSERT_EQ(fresh.valid, 0xFF);
  ASSERT_TRUE(std::isfinite(fresh.g2));

  auto again = make();
  again.saturated = ZOQCORE_SATURATED_GIVEN;
  again.cat_loglik = fresh.cat_loglik;
  again.cat_g2 = fresh.cat_g2;
  again.cat_df = fresh.cat_df;
  again.run();
  ASSERT_EQ(again.error_flag, 0);
  expect_same(of(again), fresh, incomplete);

  // Values no fit of this table gives: an incomplete table returns them, a complete one its own.
  auto other = make();
  other.saturated = ZOQCORE_SATURATED_GIVEN;
  other.cat_loglik = fresh.cat_loglik - 1.0;
  other.cat_g2 = 7.0;
  other.cat_df = 5;
  other.run();
  ASSERT_EQ(other.error_flag, 0);
  const statistics given = of(other);
  if (!incomplete) {
    expect_same(given, fresh, false);
  } else {
    EXPECT_EQ(given.cat_loglik, fresh.cat_loglik - 1.0);
    EXPECT_EQ(given.cat_g2, 7.0);
    EXPECT_EQ(given.cat_df, 5);
    EXPECT_NEAR(given.g2, fresh.g2 - 2.0, 1e-9 * std::abs(fresh.g2) + 1e-9);
    EXPECT_NEAR(given.aic - given.g2, fresh.aic - fresh.g2, 1e-9 * std::abs(fresh.aic));
    EXPECT_TRUE(same_bits(given.loglik, fresh.loglik));
  }

  auto none = make();
  none.saturated = ZOQCORE_SATURATED_SKIP;
  none.run();
  ASSERT_EQ(none.error_flag, 0);
  statistics expected = fresh;
  if (incomplete) {
    expected.g2 = expected.aic = expected.bic = expected.cat_loglik = expected.cat_g2 = kNaN;
    if (criteria_of_class) expected.caic = expected.abic = kNaN;
    expected.cat_df = 0;
  }
  expect_same(of(none), expected, incomplete);

  // A saturated model given up on stays given up: NaN given, NaN returned, with a valid flag.
  if (!incomplete) return;
  auto lost = make();
  lost.saturated = ZOQCORE_SATURATED_GIVEN;
  lost.cat_loglik = kNaN;
  lost.cat_g2 = kNaN;
  lost.cat_df = fresh.cat_df;
  lost.run();
  ASSERT_EQ(lost.error_flag, 0);
  expected.cat_df = fresh.cat_df;
  expect_same(of(lost), expected);
}

TEST(SaturatedRequest, LatentClassCallsTakeWhatTheCallerAsks) {
  const struct {
    const char* what;
    double missing;
    int32_t nstr;
    bool weights;
  } cases[] = {
      {"complete", 0.0, 1, false},
      {"incomplete", 0.15, 1, false},
      {"incomplete, two groups, weights", 0.15, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto make = [&] {
      zab_problem p = simulated_problem(160, 0, 0.0, 31, c.missing);
      p.nstr = c.nstr;
      p.strata.resize(size_t(p.nkase));
      p.weight.resize(size_t(p.nkase));
      for (int i = 0; i < p.nkase; ++i) {
        p.strata[size_t(i)] = 1 + i % c.nstr;
        p.weight[size_t(i)] = c.weights ? 0.5 + (i % 3) * 0.5 : 1.0;
      }
      p.use_weight = c.weights ? 0xFF : 0;
      p.criterion = 1e-7;
      return p;
    };
    check_requests(make, c.missing > 0.0, true);
  }
}

// Two statuses at two times, three binary items a time, answers missing here and there.
lt_call transition_call(bool incomplete) {
  lt_call c;
  c.ni = 3;
  c.nrs = {2, 2, 2};
  c.nrsmax = 2;
  c.nt = 2;
  c.ns = 2;
  c.nkase = 80;
  c.y.assign(size_t(c.nkase) * 6, 1);
  uint32_t state = 12345;
  for (int i = 0; i < c.nkase; ++i) {
    const int status = i % 3 == 0 ? 1 : 0;
    for (int q = 0; q < 6; ++q) {
      state = state * 1103515245u + 12345u;
      const double u = (state >> 8) / double(1u << 24);
      int answer = (u < (status ? 0.8 : 0.2)) ? 2 : 1;
      if (incomplete && (i * 7 + q) % 11 == 0) answer = 0;
      c.y[size_t(i) + size_t(c.nkase) * q] = answer;
    }
  }
  c.has_missing = incomplete ? 0xFF : 0;
  c.delta_start.assign(c.n_delta(), 0.5);
  c.tau_start.assign(c.n_tau(), 0.5);
  c.big_rho_start.assign(c.n_big_rho(), 0.5);
  c.random_starts = 0xFF;
  c.seed = 17;
  c.criterion = 1e-7;
  return c;
}

TEST(SaturatedRequest, LatentTransitionCallsTakeWhatTheCallerAsks) {
  for (const bool incomplete : {false, true}) {
    SCOPED_TRACE(incomplete ? "incomplete" : "complete");
    check_requests([&] { return transition_call(incomplete); }, incomplete, false);
  }
}

}  // namespace
}  // namespace zoq::apitest
