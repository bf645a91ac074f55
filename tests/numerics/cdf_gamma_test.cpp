#include "core/numerics/cdf_gamma.h"

#include <gtest/gtest.h>

#include <boost/math/special_functions/gamma.hpp>

#include <cmath>
#include <string>
#include <vector>

#include "tests/numerics/cdf_oracle.h"

namespace zoq::cdf {
namespace {

using testing::grid;
using testing::log_grid;
using ld = long double;

// Shape parameters on both sides of every switch of method: a < 1 (0.5 apart), the half-integers
// of the finite sums, 1 <= a < big for each class, and large a up to 1e8.
std::vector<double> shapes() {
  std::vector<double> as = grid(0.02, 0.98, 25, {0.5});
  for (double a : log_grid(1e-8, 0.02, 8)) as.push_back(a);
  for (int i = 2; i <= 40; ++i) as.push_back(i / 2.0);
  for (double a : grid(1, 20, 40, {1, 10, 14, 20})) as.push_back(a);
  for (double a : log_grid(20, 1e8, 40)) as.push_back(a);
  return as;
}

// Points x for one a: relative distances from a that straddle the bands of the large-a methods
// (e0/sqrt(a) of each class, 1e-3, 0.4) and absolute points that straddle 0.25, 1.1, ln 10 and
// the series switches x0 of the three classes.
std::vector<double> points(double a) {
  std::vector<double> xs;
  std::vector<double> rel = {1e-12, 1e-9, 1e-6, 1e-4, 1e-3, 0.01, 0.1, 0.3, 0.4, 0.5, 0.7, 0.9};
  for (double e0 : {2.5e-4, 0.025, 0.14}) rel.push_back(e0 / std::sqrt(a));
  for (double s : rel)
    for (double f : {1 - 1e-6, 1.0, 1 + 1e-6})
      for (double sign : {-1.0, 1.0}) xs.push_back(a * (1 - sign * s * f));
  for (double m : {2.0, 3.0, 5.0, 10.0}) xs.push_back(a * m);
  for (double x : grid(0.001, 60, 60, {0.25, 1.1, 2.30258509299405, 9.7, 17, 31})) xs.push_back(x);
  for (double x : log_grid(1e-6, 1e4, 30)) xs.push_back(x);
  return xs;
}

// Worst relative error of the smaller of P and Q against Boost (long double), over cases where
// that tail is a normal number. Far in the tails of large a the ratio is ill-conditioned: one
// rounding of x moves it by eps * cond, cond = x d(ln tail)/dx = e^-x x^a / (Gamma(a) tail), so
// the allowance is tol + 4 eps cond.
testing::worst_case sweep(int32_t accuracy, double tol) {
  testing::worst_case w;
  for (double a : shapes())
    for (double x : points(a)) {
      if (!(x > 0)) continue;
      const ld rp = boost::math::gamma_p(static_cast<ld>(a), static_cast<ld>(x));
      const ld rq = boost::math::gamma_q(static_cast<ld>(a), static_cast<ld>(x));
      if (std::min(rp, rq) < 1e-290L) continue;
      error_type err;
      double p = -1, q = -1;
      const int32_t status = gamma_inc(a, x, p, q, accuracy, err);
      const std::string at = "a=" + std::to_string(a) + " x=" + std::to_string(x);
      if (status != 0) {
        ADD_FAILURE() << at << ": " << get_error_message(err, "UNIX");
        continue;
      }
      const ld la = a, lx = x;
      const ld tail = std::min(rp, rq);
      const double cond = static_cast<double>(std::exp(la * std::log(lx) - lx - boost::math::lgamma(la)) / tail);
      // Temme's expansion is truncated after u^7, u = 1/a: at its smallest a and the outer edge of
      // its band (|1 - x/a| up to 0.4) that costs up to 1.5e-13.
      const double band = std::fabs(1 - x / a);
      const double edge = a < 25 && band > 0.2 && band <= 0.4 ? 2.0 : 1.0;
      const double allowed = edge * tol + 4 * testing::kEps * cond;
      if (rp < rq)
        testing::record(w, p, rp, allowed, at + " p");
      else
        testing::record(w, q, rq, allowed, at + " q");
    }
  return w;
}

TEST(CdfGamma, FullAccuracyAgainstBoost) {
  const testing::worst_case w = sweep(0, 1e-13);
  EXPECT_LE(w.ratio, 1.0) << w.where;
  testing::report("gamma_inc class 1", w);
}

TEST(CdfGamma, ReducedAccuracyClasses) {
  const testing::worst_case w2 = sweep(1, 1e-6);
  EXPECT_LE(w2.ratio, 1.0) << w2.where;
  testing::report("gamma_inc class 2", w2);
  const testing::worst_case w3 = sweep(2, 1e-3);
  EXPECT_LE(w3.ratio, 1.0) << w3.where;
  testing::report("gamma_inc class 3", w3);
}

TEST(CdfGamma, KnownValues) {
  struct Case {
    double a, x;
    int32_t accuracy;
    double p, q, tol;
  };
  const double e = std::exp(1.0);
  const Case cases[] = {
      {0, 5, 0, 1, 0, 0},
      {5, 0, 0, 0, 1, 0},
      {1e-320, 1e-10, 0, 1, 0, 0},  // the product underflows: all mass below x
      {0.5, 0.2, 0, 0.47291074313446191, 1 - 0.47291074313446191, 1e-15},
      {1, 1, 0, 1 - 1 / e, 1 / e, 1e-15},
      {2, 3, 0, 1 - 4 / (e * e * e), 4 / (e * e * e), 1e-15},
      {3, 2, 0, 0.32332358381693654, 0.67667641618306346, 1e-14},
      {100, 100, 0, 0.51329879827914866, 0.48670120172085134, 1e-14},
      {7, INFINITY, 0, 1, 0, 0},
      {INFINITY, 7, 0, 0, 1, 0},
  };
  for (const Case& c : cases) {
    error_type err;
    double p = -1, q = -1;
    EXPECT_EQ(gamma_inc(c.a, c.x, p, q, c.accuracy, err), 0) << c.a << " " << c.x;
    EXPECT_NEAR(p, c.p, c.tol) << c.a << " " << c.x;
    EXPECT_NEAR(q, c.q, c.tol) << c.a << " " << c.x;
    EXPECT_EQ(get_error_status(err), 0);
  }
  // Any accuracy other than 0 or 1 selects the 3-digit class.
  for (double a : {0.3, 3.0, 12.5, 50.0, 400.0}) {
    error_type err;
    double p2, q2, p7, q7;
    gamma_inc(a, 0.9 * a, p2, q2, 2, err);
    gamma_inc(a, 0.9 * a, p7, q7, 7, err);
    EXPECT_EQ(p2, p7);
    EXPECT_EQ(q2, q7);
  }
}

// Far outside where the ratio takes them the series diverge (their terms grow, to infinity for
// the asymptotic one): each ends as a failure at its cap, p and q untouched, instead of looping.
TEST(CdfGamma, DivergentSeriesEndAsFailures) {
  struct Case {
    bool (*series)(double, double, double, double, double&, double&);
    double a, x;
  };
  const Case cases[] = {{detail::series_for_p, 1.0, 1e6},
                        {detail::asymptotic_for_q, 1.5, 1.0},
                        {detail::asymptotic_for_q, 2.5, 0.5}};
  for (const Case& c : cases) {
    double p = -1, q = -1;
    EXPECT_FALSE(c.series(c.a, c.x, 1.0, 5e-15, p, q)) << c.a << " " << c.x;
    EXPECT_EQ(p, -1.0);
    EXPECT_EQ(q, -1.0);
  }
  // Where the ratio takes them they agree with the reference.
  const double a = 3.0, x = 2.0;
  const double r = std::exp(a * std::log(x) - x) / std::tgamma(a);
  double p = -1, q = -1;
  ASSERT_TRUE(detail::series_for_p(a, x, r, 5e-15, p, q));
  EXPECT_NEAR(p, boost::math::gamma_p(a, x), 1e-14);
  const double ax = 4.0, xx = 40.0;
  const double rx = std::exp(ax * std::log(xx) - xx) / std::tgamma(ax);
  ASSERT_TRUE(detail::asymptotic_for_q(ax, xx, rx, 5e-15, p, q));
  EXPECT_NEAR(q / boost::math::gamma_q(ax, xx), 1.0, 1e-13);
}

TEST(CdfGamma, FailuresOfBothRoutines) {
  const double below_1e30 = std::nextafter(1e30, 0.0);
  const double below_1e36 = std::nextafter(1e36, 0.0);
  struct Case {
    double a, x;
    const char* gamma_inc_text;
    bool p_is_2;  // gamma_inc sets p = 2
    const char* gratio_text;
  };
  const Case cases[] = {
      {-1, 3, "Argument a or x was negative.", false, "Error in routine gratio -- a or x was negative."},
      {3, -1, "Argument a or x was negative.", false, "Error in routine gratio -- a or x was negative."},
      {0, 0, "Argument a or x was zero.", true, "Error in routine gratio -- a or x was zero."},
      {1e36, below_1e36, "Arguments a and x are too close.", true,
       "Error in routine gratio -- p and q are indeterminate."},
      {5e39, 5e39, "Argument a was too large.", true, "Error in routine gratio -- p and q are indeterminate."},
      {1e30, below_1e30, "Argument a is extremely large or x is very close to a.", true,
       "Error in routine gratio -- p and q are indeterminate."},
      {NAN, 1, "Argument a or x was not a number.", false, "Error in routine gratio -- a or x was not a number."},
      {1, NAN, "Argument a or x was not a number.", false, "Error in routine gratio -- a or x was not a number."},
      {INFINITY, INFINITY, "Arguments a and x are too close.", true,
       "Error in routine gratio -- p and q are indeterminate."},
  };
  for (const Case& c : cases) {
    error_type err;
    double p = -1, q = -1;
    EXPECT_EQ(gamma_inc(c.a, c.x, p, q, 0, err), -1) << c.gamma_inc_text;
    EXPECT_EQ(get_error_message(err, "UNIX"),
              std::string(c.gamma_inc_text) + "\nOCCURRED IN: gamma_inc in MOD cdf");
    EXPECT_EQ(p, c.p_is_2 ? 2.0 : -1.0) << c.gamma_inc_text;
    EXPECT_EQ(q, -1.0);

    error_type err2;
    p = -1;
    EXPECT_EQ(gratio(c.a, c.x, p, q, 0, err2), -1) << c.gratio_text;
    EXPECT_EQ(get_error_message(err2, "UNIX"), std::string(c.gratio_text) + "\nOCCURRED IN: gratio in MOD cdf");
    EXPECT_EQ(p, -1.0);
    EXPECT_EQ(q, -1.0);
  }
  // gratio computes what gamma_inc computes.
  error_type err;
  double p1, q1, p2, q2;
  for (double a : {0.7, 4.5, 33.0, 1e4}) {
    EXPECT_EQ(gamma_inc(a, 1.1 * a, p1, q1, 0, err), 0);
    EXPECT_EQ(gratio(a, 1.1 * a, p2, q2, 0, err), 0);
    EXPECT_EQ(p1, p2);
    EXPECT_EQ(q1, q2);
  }
}

}  // namespace
}  // namespace zoq::cdf
