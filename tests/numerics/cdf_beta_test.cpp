#include "core/numerics/cdf_beta.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/math/distributions/fisher_f.hpp>
#include <boost/math/distributions/students_t.hpp>
#include <boost/math/special_functions/beta.hpp>
#include <boost/math/special_functions/gamma.hpp>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace zoq::cdf {
namespace {

using detail::bratio_traced;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

std::vector<std::string> lines(const error_type& err) {
  std::vector<std::string> out;
  for (const error_line* l = err.first_line; l != nullptr; l = l->next_line) {
    std::string s(l->line_text, kErrorLineLength);
    s.erase(s.find_last_not_of(' ') + 1);
    out.push_back(s);
  }
  return out;
}

const std::string kWhere = "OCCURRED IN: bratio in MOD cdf";

// Reference I_x(a,b) and 1 - I_x(a,b). Above one half the point is given by its complement y,
// which is exact, and the reference uses the reflection I_x(a,b) = 1 - I_y(b,a).
void reference(double a, double b, double x, double y, double& w, double& w1) {
  if (x <= 0.5) {
    w = boost::math::ibeta(a, b, x);
    w1 = boost::math::ibetac(a, b, x);
  } else {
    w = boost::math::ibetac(b, a, y);
    w1 = boost::math::ibeta(b, a, y);
  }
}

// A tail v = exp(-E) carries the rounding of E, so the attainable relative accuracy falls
// with |ln v|; values near the bottom of the double range are checked absolutely, because the
// methods' intermediate factors underflow there.
double tail_tolerance(double v) {
  return 5e-14 * std::max(1.0, std::fabs(std::log(std::max(v, 1e-300))) / 30.0);
}

void expect_tail_close(double got, double want, const std::string& what) {
  const double floor = 1e-280;
  const double tol = want < floor ? floor : tail_tolerance(want) * want;
  EXPECT_NEAR(got, want, tol) << what;
}

TEST(IncompleteBeta, EntryChecksInOrder) {
  struct Case {
    double a, b, x, y;
    std::string message;
  };
  const std::vector<Case> cases = {
      {0, 0, 0.4, 0.6, "Error in routine bratio -- a or b was zero."},
      {0, 0, 7, -3, "Error in routine bratio -- a or b was zero."},
      {-1, 2, 2, 0.5, "Error in routine bratio -- a or b was negative."},
      {2, -1e-300, 0.5, 0.5, "Error in routine bratio -- a or b was negative."},
      {2, 3, 1.5, -0.5, "Error in routine bratio -- x was out of range."},
      {2, 3, -0.1, 1.1, "Error in routine bratio -- x was out of range."},
      {2, 3, 0.5, 1.5, "Error in routine bratio -- y was out of range."},
      {2, 3, 0.3, 0.6, "Error in routine bratio -- x and y do not sum to 1."},
      {2, 3, 0.3, 0.7 + 1e-15, "Error in routine bratio -- x and y do not sum to 1."},
      {0, 3, 0, 1, "Error in routine bratio -- x and a were both zero."},
      {3, 0, 1, 0, "Error in routine bratio -- y and b were both zero."},
      // A NaN in any place fails first, before checks it would otherwise slip through.
      {kNaN, 2, 0.5, 0.5, "Error in routine bratio -- a, b, x or y was not a number."},
      {-1, kNaN, 0.5, 0.5, "Error in routine bratio -- a, b, x or y was not a number."},
      {2, 3, kNaN, 0.5, "Error in routine bratio -- a, b, x or y was not a number."},
      {2, 3, 0.5, kNaN, "Error in routine bratio -- a, b, x or y was not a number."},
      // Parameters whose sum is not finite would leave the methods without a stopping point.
      {kInf, 2, 0.5, 0.5, "Error in routine bratio -- a or b was too large."},
      {1e308, 1e308, 0.5, 0.5, "Error in routine bratio -- a or b was too large."},
      {-kInf, 2, 0.5, 0.5, "Error in routine bratio -- a or b was negative."},
  };
  for (const Case& c : cases) {
    error_type err;
    double w = 7, w1 = 7;
    EXPECT_EQ(bratio(c.a, c.b, c.x, c.y, w, w1, err), -1) << c.message;
    EXPECT_EQ(lines(err), (std::vector<std::string>{c.message, kWhere}));
    EXPECT_EQ(w, 0.0);
    EXPECT_EQ(w1, 0.0);
  }
  error_type err;
  double w, w1;
  EXPECT_EQ(bratio(2, 3, 0.3, 0.7, w, w1, err), 0);
  EXPECT_EQ(bratio(2, 3, 0.3, 0.7 + 4e-16, w, w1, err), 0);
  EXPECT_EQ(get_error_status(err), 0);
}

TEST(IncompleteBeta, ClosedFormCases) {
  struct Case {
    double a, b, x, y, w, w1;
  };
  const std::vector<Case> cases = {
      {2, 3, 0, 1, 0, 1},         {0, 3, 1, 0, 1, 0},       {7, 3, 1, 0, 1, 0},
      {0, 3, 0.4, 0.6, 1, 0},     {3, 0, 0.4, 0.6, 0, 1},   {1e-20, 3e-20, 0.4, 0.6, 0.75, 0.25},
      {kInf, 3, 0, 1, 0, 1},  // the point decides before the parameters matter
  };
  for (const Case& c : cases) {
    error_type err;
    double w = -1, w1 = -1;
    uint32_t methods = 99;
    EXPECT_EQ(bratio_traced(c.a, c.b, c.x, c.y, w, w1, err, methods), 0);
    EXPECT_DOUBLE_EQ(w, c.w) << c.a << " " << c.b << " " << c.x;
    EXPECT_DOUBLE_EQ(w1, c.w1) << c.a << " " << c.b << " " << c.x;
    EXPECT_EQ(methods, 0u);
  }
  // I_x(1,1) = x, up to the rounding of exp(ln x).
  for (double x : {1e-300, 1e-10, 0.125, 0.3, 0.5, 0.75, 0.999}) {
    error_type err;
    double w, w1;
    ASSERT_EQ(bratio(1, 1, x, 1 - x, w, w1, err), 0);
    EXPECT_NEAR(w, x, 4e-16 * std::max(1.0, -std::log(x)) * x);
    EXPECT_NEAR(w1, 1 - x, 4e-16);
  }
}

// Every evaluation method is reached, by the cases that pick it, and gives the right value.
TEST(IncompleteBeta, RoutingReachesEveryMethod) {
  using namespace detail;
  struct Case {
    double a, b, x;
    uint32_t methods;
  };
  const std::vector<Case> cases = {
      {0.5, 0.5, 0.5, kPowerSeries},
      {5, 5, 0.5, kRecurrenceSum | kPowerSeries},
      {50, 50, 0.5, kContinuedFraction},
      {1000, 1000, 0.5, kAsymptotic},
      {0.5, 20, 0.2, kLargeAExpansion},                   // b0 above 15: no shift
      {0.5, 5, 0.2, kRecurrenceSum | kLargeAExpansion},   // b0 shifted to 25 first
      {1, 1e-17, 0.3, kSmallBSeries},
      {1e-17, 1, 0.3, kSmallASeries},
      {0.01, 0.9, 0.2, kRecurrenceSum | kLargeAExpansion},  // both below one, x^a near 1
      {0.1, 0.5, 0.4, kPowerSeries},                       // complement series, both below one
      {0.5, 1000, 1e-4, kPowerSeries},                     // small x b
      {3, 20, 0.02, kPowerSeries},                         // both above one
      {30, 5, 0.8, kRecurrenceSum | kLargeAExpansion},     // x0 above 0.7, a0 above 15
      {12, 2.5, 0.8, kRecurrenceSum | kLargeAExpansion},   // a0 shifted by 20 first
      {30, 8.5, 0.9, kRecurrenceSum | kPowerSeries},       // exchanged, then x0 below 0.7
      {3, 1000, 0.001, kContinuedFraction},                // smaller parameter below 100
      {200, 300, 0.2, kContinuedFraction},                 // far from the mean
  };
  for (const Case& c : cases) {
    error_type err;
    double w, w1;
    uint32_t methods = 0;
    const double y = 1 - c.x;
    ASSERT_EQ(bratio_traced(c.a, c.b, c.x, y, w, w1, err, methods), 0);
    EXPECT_EQ(methods, c.methods) << c.a << " " << c.b << " " << c.x;
    double rw, rw1;
    reference(c.a, c.b, c.x, y, rw, rw1);
    expect_tail_close(std::min(w, w1), std::min(rw, rw1),
                      std::to_string(c.a) + " " + std::to_string(c.b) + " " + std::to_string(c.x));
    EXPECT_NEAR(w + w1, 1.0, 1e-15);
    if (c.a == c.b && c.x == 0.5) {
      EXPECT_NEAR(w, 0.5, 1e-13);
      EXPECT_NEAR(w1, 0.5, 1e-13);
    }
  }
}

// Agreement with an independent implementation over parameters from 1e-20 to 1e5 and points
// near 0, near 1 and in between, each point given exactly together with its complement.
TEST(IncompleteBeta, AgreesWithReferenceOverGrid) {
  const std::vector<double> params = {1e-20, 1e-16, 1e-8, 1e-3, 0.1, 0.5, 0.95, 1, 1.5, 3,
                                      7.5,   14.5,  16,   39.5, 41,  99, 150,  1e3, 2e4, 1e5};
  // Small values of the nearer end; multiples of 2^-52 so that 1 - t is exact.
  const std::vector<double> ends = {1e-300, 1e-20, 1e-9, 1e-4, 0.01, 0.1, 0.25, 0.4, 0.5};
  int checked = 0;
  for (double a : params) {
    for (double b : params) {
      for (double e : ends) {
        const double t = e >= 0x1p-40 ? std::ldexp(std::round(std::ldexp(e, 52)), -52) : e;
        for (int side = 0; side < 2; ++side) {
          const double x = side == 0 ? t : 1 - t;
          const double y = side == 0 ? 1 - t : t;
          error_type err;
          double w, w1;
          const std::string what = "a=" + std::to_string(a) + " b=" + std::to_string(b) +
                                   " x=" + std::to_string(x) + " y=" + std::to_string(y);
          ASSERT_EQ(bratio(a, b, x, y, w, w1, err), 0) << what;
          double rw, rw1;
          reference(a, b, x, y, rw, rw1);
          // The larger value is checked against the complement of the reference's smaller
          // one: the reference forms 1 - x itself, which is inexact below 2^-53.
          const bool lower = rw <= rw1;
          const double small = lower ? rw : rw1;
          expect_tail_close(lower ? w : w1, small, what);
          EXPECT_NEAR(lower ? w1 : w, 1 - small,
                      std::max(1e-280, tail_tolerance(small) * small) + 2.3e-16)
              << what;
          // Exchanging the parameters and the point exchanges the results.
          double sw, sw1;
          ASSERT_EQ(bratio(b, a, y, x, sw, sw1, err), 0) << what;
          expect_tail_close(sw1, w, what + " exchanged");
          expect_tail_close(sw, w1, what + " exchanged");
          ++checked;
        }
      }
    }
  }
  EXPECT_EQ(checked, 20 * 20 * 9 * 2);
}

TEST(IncompleteBeta, ExpansionFailureIsReported) {
  // b z underflows to zero: the expansion cannot start.
  error_type err;
  double w = 7, w1 = 7;
  uint32_t methods = 0;
  EXPECT_EQ(bratio_traced(1e-15, 2, 1e-320, 1, w, w1, err, methods), -1);
  EXPECT_EQ(methods, detail::kRecurrenceSum | detail::kLargeAExpansion);
  EXPECT_EQ(lines(err), (std::vector<std::string>{
                            "Error in routine bgrat -- expansion cannot be computed.",
                            "OCCURRED IN: bgrat in MOD cdf", "Error in function bgrat.", kWhere}));
  EXPECT_EQ(w, 0.0);

  // When the expansion's scale underflows, to zero or below the normal range, it adds nothing
  // and the tail is simply below the double range: a result, not a failure.
  struct Case {
    double a, b, x, y;
  };
  for (const Case& c :
       {Case{1e5, 14, 0.99, 0.01}, Case{5071.66, 5.31532e-07, 0.866503, 0.133497}}) {
    error_type err2;
    ASSERT_EQ(bratio_traced(c.a, c.b, c.x, c.y, w, w1, err2, methods), 0) << c.a;
    EXPECT_TRUE(methods & detail::kLargeAExpansion);
    EXPECT_LT(w, 1e-300);
    EXPECT_EQ(w1, 1.0);
  }
}

// At x = 1, where bratio never sends them, the series' terms fall like a power of the term
// number and would take some 1e15 terms: each ends, without a value, at its cap.
TEST(IncompleteBeta, SeriesShortOfTheirToleranceEndWithoutAValue) {
  EXPECT_FALSE(beta_ratio_small_b_series(1.0, 1e-20, 1.0, 1e-15));
  EXPECT_FALSE(beta_ratio_small_a_series(1e-20, 0.5, 1.0, 1e-15));
  EXPECT_FALSE(beta_ratio_power_series(2.0, 0.5, 1.0, 1e-15));
  // Where bratio sends them they give the ratio.
  const std::optional<double> w = beta_ratio_power_series(2.0, 0.5, 0.25, 1e-15);
  ASSERT_TRUE(w);
  EXPECT_NEAR(*w / boost::math::ibeta(2.0, 0.5, 0.25), 1.0, 1e-14);
}

// The continued fraction ends however its convergents behave: where bratio sends it (lambda >= 0)
// it gives the ratio; outside, convergents that settle on a negative value end there, ones that
// wander end at the cap without a value, and a NaN ends without one.
TEST(IncompleteBeta, ContinuedFractionEndsOnEveryPath) {
  const std::optional<double> w = beta_ratio_continued_fraction(100.0, 80.0, 0.5, 0.5, 10.0, 1e-15);
  ASSERT_TRUE(w);
  EXPECT_NEAR(*w / boost::math::ibeta(100.0, 80.0, 0.5), 1.0, 1e-13);
  const std::optional<double> negative = beta_ratio_continued_fraction(50.0, 80.0, 0.7, 0.3, -41.0, 1e-15);
  ASSERT_TRUE(negative);
  EXPECT_LT(*negative, 0.0);
  EXPECT_FALSE(beta_ratio_continued_fraction(0.5, 0.5, 1.5, 0.5, 1.0, 1e-15));
  EXPECT_FALSE(beta_ratio_continued_fraction(100.0, 80.0, kNaN, 0.5, 10.0, 1e-15));
}

TEST(IncompleteBeta, LogBetaAndGammaPiecesAgreeWithReference) {
  // One pair per branch of the logarithm of the beta function.
  const std::vector<std::pair<double, double>> pairs = {
      {9, 12},    {0.3, 20},  {0.3, 5},  {1.5, 1.2}, {1.5, 9}, {1.5, 4.5},
      {3.5, 2e3}, {5.5, 300}, {6.5, 7}, {2.5, 2.5}, {8, 3e3}, {0.999, 0.5}};
  for (auto [a, b] : pairs) {
    const long double ref = boost::math::lgamma(static_cast<long double>(a)) +
                            boost::math::lgamma(static_cast<long double>(b)) -
                            boost::math::lgamma(static_cast<long double>(a) + b);
    EXPECT_NEAR(log_beta(a, b), static_cast<double>(ref), 2e-15 * std::max(1.0L, std::fabs(ref)))
        << a << " " << b;
    EXPECT_NEAR(log_beta(b, a), log_beta(a, b), 0.0);
  }
  for (double a : {1e-10, 0.5, 0.8, 1.7, 2.25, 5.3, 9.99, 10.0, 123.4, 1e6}) {
    const double ref = static_cast<double>(boost::math::lgamma(static_cast<long double>(a)));
    EXPECT_NEAR(log_gamma(a), ref, 2e-15 * std::max(1.0, std::fabs(ref))) << a;
  }
  for (auto [a, b] : std::vector<std::pair<double, double>>{{0.5, 8}, {3, 50}, {200, 9}}) {
    const long double ref = boost::math::lgamma(static_cast<long double>(b)) -
                            boost::math::lgamma(static_cast<long double>(a) + b);
    EXPECT_NEAR(log_gamma_quotient(a, b), static_cast<double>(ref), 2e-15 * std::fabs(ref))
        << a << " " << b;
  }
}

TEST(CumulativeFTBeta, EdgeCases) {
  struct Case {
    int kind;  // 0 F, 1 t, 2 beta
    double u, v, r, s;  // F: f dfn dfd; t: t df; beta: x y a b
    double p, q;
  };
  const std::vector<Case> cases = {
      {0, 0, -1, -2, 0, 0, 1},    {0, -3, 2, 2, 0, 0, 1},     {0, 1, 2, 2, 0, 0.5, 0.5},
      {1, 0, 0.5, 0, 0, 0.5, 0.5}, {1, 0, 1e6, 0, 0, 0.5, 0.5}, {1, 1, 1, 0, 0, 0.75, 0.25},
      {1, 2, 0, 0, 0, 1, 0},      {1, -2, 0, 0, 0, 0, 1},     {2, 0, 1, -5, -5, 0, 1},
      {2, -0.1, 1.1, 2, 3, 0, 1}, {2, 0.5, 0, -1, 2, 1, 0},
  };
  for (const Case& c : cases) {
    error_type err;
    double p = -1, q = -1;
    int32_t status = c.kind == 0   ? cumulative_f(c.u, c.v, c.r, p, q, err)
                     : c.kind == 1 ? cumulative_t(c.u, c.v, p, q, err)
                                   : cumulative_beta(c.u, c.v, c.r, c.s, p, q, err);
    EXPECT_EQ(status, 0) << c.kind << " " << c.u << " " << c.v;
    EXPECT_NEAR(p, c.p, 1e-15) << c.kind << " " << c.u << " " << c.v;
    EXPECT_NEAR(q, c.q, 1e-15) << c.kind << " " << c.u << " " << c.v;
  }
}

TEST(CumulativeFTBeta, FailuresAreThoseOfTheBetaRatio) {
  error_type err;
  double p = 5, q = 5;
  EXPECT_EQ(cumulative_f(1, 2, -2, p, q, err), -1);
  EXPECT_EQ(lines(err),
            (std::vector<std::string>{"Error in routine bratio -- a or b was negative.", kWhere}));
  EXPECT_EQ(p, 0.0);
  EXPECT_EQ(q, 0.0);

  error_type err2;
  p = q = 5;
  EXPECT_EQ(cumulative_beta(0.3, 0.6, 2, 3, p, q, err2), -1);
  EXPECT_EQ(lines(err2),
            (std::vector<std::string>{"Error in routine bratio -- x and y do not sum to 1.",
                                      kWhere}));
  EXPECT_EQ(p, 0.0);
  EXPECT_EQ(q, 0.0);

  // The t function keeps its outputs on failure.
  for (double bad : {kNaN, 2.0}) {
    error_type err3;
    p = q = 5;
    EXPECT_EQ(cumulative_t(bad == 2.0 ? kNaN : 1.0, bad, p, q, err3), -1);
    EXPECT_EQ(lines(err3).back(), kWhere);
    EXPECT_EQ(p, 5.0);
    EXPECT_EQ(q, 5.0);
  }
}

TEST(CumulativeFTBeta, AgreeWithReferenceDistributions) {
  for (double df : {0.3, 1.0, 2.5, 10.0, 30.0, 1e3, 1e6}) {
    boost::math::students_t_distribution<double> dist(df);
    for (double t : {-50.0, -3.0, -0.7, 0.4, 2.0, 12.0, 1e3}) {
      error_type err;
      double p, q, mp, mq;
      ASSERT_EQ(cumulative_t(t, df, p, q, err), 0);
      ASSERT_EQ(cumulative_t(-t, df, mp, mq, err), 0);
      const double rp = boost::math::cdf(dist, t);
      const double rq = boost::math::cdf(boost::math::complement(dist, t));
      EXPECT_NEAR(p, rp, tail_tolerance(rp) * rp) << t << " " << df;
      EXPECT_NEAR(q, rq, tail_tolerance(rq) * rq) << t << " " << df;
      EXPECT_EQ(mp, q);
      EXPECT_EQ(mq, p);
    }
  }
  // Closed forms for one and two degrees of freedom, down to tiny t.
  for (double t : {-1e6, -30.0, -1.0, -1e-8, 1e-12, 0.25, 7.0, 1e10}) {
    // The tail beyond |t|, in forms without cancellation.
    const double u = std::fabs(t);
    const double s2 = std::sqrt(2 + u * u);
    const std::pair<double, double> exact[] = {{1.0, std::atan(1 / u) / M_PI},
                                               {2.0, 1 / (s2 * (s2 + u))}};
    for (auto [df, tail] : exact) {
      error_type err;
      double p, q;
      ASSERT_EQ(cumulative_t(t, df, p, q, err), 0);
      EXPECT_NEAR(t < 0 ? p : q, tail, 1e-14 * tail) << t << " " << df;
      EXPECT_NEAR(p + q, 1.0, 2.3e-16);
    }
  }
  for (double dfn : {0.5, 1.0, 4.0, 25.0, 400.0}) {
    for (double dfd : {0.7, 3.0, 20.0, 150.0, 5e4}) {
      boost::math::fisher_f_distribution<double> dist(dfn, dfd);
      for (double f : {1e-6, 0.05, 0.9, 1.0, 3.0, 40.0, 1e5}) {
        error_type err;
        double p, q;
        ASSERT_EQ(cumulative_f(f, dfn, dfd, p, q, err), 0);
        const double rp = boost::math::cdf(dist, f);
        const double rq = boost::math::cdf(boost::math::complement(dist, f));
        const double tail = std::min(rp, rq);
        EXPECT_NEAR(rp <= rq ? p : q, tail, tail_tolerance(tail) * tail)
            << f << " " << dfn << " " << dfd;
        EXPECT_NEAR(p + q, 1.0, 2e-16);
      }
    }
  }
  // The beta function is the beta ratio itself.
  for (double x : {0.01, 0.3, 0.5, 0.875}) {
    error_type err;
    double p, q, w, w1;
    ASSERT_EQ(cumulative_beta(x, 1 - x, 2.5, 40, p, q, err), 0);
    ASSERT_EQ(bratio(2.5, 40, x, 1 - x, w, w1, err), 0);
    EXPECT_EQ(p, w);
    EXPECT_EQ(q, w1);
  }
}

}  // namespace
}  // namespace zoq::cdf
