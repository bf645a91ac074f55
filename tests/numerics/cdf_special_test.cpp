#include "core/numerics/cdf_special.h"

#include <gtest/gtest.h>

#include <boost/math/special_functions/bernoulli.hpp>
#include <boost/math/special_functions/digamma.hpp>
#include <boost/math/special_functions/erf.hpp>
#include <boost/math/special_functions/expm1.hpp>
#include <boost/math/special_functions/gamma.hpp>
#include <boost/math/special_functions/log1p.hpp>
#include <boost/math/special_functions/trigamma.hpp>
#include <boost/multiprecision/cpp_bin_float.hpp>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "tests/numerics/cdf_oracle.h"

namespace zoq::cdf {
namespace {

using testing::grid;
using testing::kEps;
using testing::log_grid;
using testing::worst_case;
using ld = long double;
using big = boost::multiprecision::cpp_bin_float_50;

// Checks f against ref on the grid. The allowed relative error is ulps * eps * (1 + cond(x)),
// cond(x) = |x f'(x) / f(x)| being the function's own sensitivity to a rounding of its argument
// (zero for the cancellation-free forms, whose tests pass no derivative).
void expect_close(const std::string& name, const std::vector<double>& xs, const std::function<double(double)>& f,
                  const std::function<ld(double)>& ref, double ulps,
                  const std::function<ld(double)>& cond = nullptr) {
  worst_case w;
  for (double x : xs) {
    double c = cond ? static_cast<double>(std::fabs(cond(x))) : 0.0;
    if (std::isnan(c)) c = 0;
    testing::record(w, f(x), ref(x), ulps * kEps * (1 + c), name + " at " + std::to_string(x));
  }
  EXPECT_LE(w.ratio, 1.0) << w.where;
  testing::report(name, w);
}

ld erfc_ref(double x) { return boost::math::erfc(static_cast<ld>(x)); }
// x erfc'(x) / erfc(x)
ld erfc_cond(double x) {
  const ld lx = x;
  return 2 * lx * std::exp(-lx * lx) / std::sqrt(3.14159265358979323846264338327950288L) / erfc_ref(x);
}
ld erfcx_ref(double x) {
  const big bx = x;
  return static_cast<ld>(exp(bx * bx) * boost::math::erfc(bx));
}

TEST(CdfSpecial, ComplementaryErrorFunctionBranches) {
  // erfc: rational forms on |x| <= 0.5, (0.5, 4], (4, 26.6], the constant 2 below -5.6.
  expect_close("erfc", grid(-7, 26.5, 3001, {-5.6, -4, -0.5, 0, 0.5, 4}),
               [](double x) { return complementary_error_function(0, x); }, erfc_ref, 6, erfc_cond);
  // Scaled form, same branches, no exponential on (0.5, inf).
  expect_close("erfcx", grid(-5.5, 120, 3001, {-4, -0.5, 0, 0.5, 6, 100}),
               [](double x) { return complementary_error_function(1, x); }, erfcx_ref, 6,
               [](double x) { return x < 0.5 ? 2.0 * x * x : 0.0; });
}

TEST(CdfSpecial, ErrorFunctionBranches) {
  expect_close("erf", grid(-7, 7, 3001, {-5.8, -4, -0.5, 0.5, 6, 5.8}), error_function,
               [](double x) { return boost::math::erf(static_cast<ld>(x)); }, 6, [](double x) {
                 const ld lx = x;
                 return 2 * lx * std::exp(-lx * lx) / 1.7724538509055160273L / boost::math::erf(lx);
               });
  expect_close("erf small", log_grid(1e-300, 0.5, 400), error_function,
               [](double x) { return boost::math::erf(static_cast<ld>(x)); }, 6);
}

// Beyond |a| >= 15 the value is exp(w) with w near ln|Gamma(a)|, so a rounding of w weighs
// |ln Gamma(a)| ulps whatever the derivative.
ld gamma_cond(double a) {
  const ld la = a;
  return std::max(std::fabs(la * boost::math::digamma(la)), std::fabs(boost::math::lgamma(la)));
}

TEST(CdfSpecial, GammaFunctionBranches) {
  std::vector<double> xs = grid(-14.99, 14.99, 6001, {-14, -3, -1, 0, 1, 2, 3, 14});
  std::vector<double> poles_removed;
  for (double x : xs)
    if (x > 0 || std::fabs(x - std::round(x)) > 1e-6) poles_removed.push_back(x);
  // The rational form of Gamma(1 + x) on [0, 1) is good to about 5e-15.
  expect_close("gamma |a| < 15", poles_removed, gamma_function,
               [](double a) { return boost::math::tgamma(static_cast<ld>(a)); }, 24, gamma_cond);
  expect_close("gamma tiny a", log_grid(1e-307, 1e-20, 100), gamma_function,
               [](double a) { return boost::math::tgamma(static_cast<ld>(a)); }, 6, gamma_cond);
  expect_close("gamma a >= 15", grid(15, 171.6, 2001, {15}), gamma_function,
               [](double a) { return boost::math::tgamma(static_cast<ld>(a)); }, 6, gamma_cond);
  std::vector<double> neg;
  for (double x : grid(-170.4, -15, 2001, {-15}))
    if (std::fabs(x - std::round(x)) > 1e-6) neg.push_back(x);
  expect_close("gamma a <= -15", neg, gamma_function,
               [](double a) { return boost::math::tgamma(static_cast<ld>(a)); }, 6, gamma_cond);
}

TEST(CdfSpecial, LogGammaOnePlusBranches) {
  const auto ref = [](double a) {
    return boost::math::log1p(boost::math::tgamma1pm1(static_cast<ld>(a)));
  };
  expect_close("lgamma1p", grid(-0.2, 1.25, 3001, {0, 0.6, 1}), log_gamma_one_plus, ref, 12);
  expect_close("lgamma1p small", log_grid(1e-300, 1e-3, 200), log_gamma_one_plus, ref, 6);
}

// del(x) = ln Gamma(x) - ((x - 0.5) ln x - x + ln(2 pi)/2) by Stirling's series with Boost's
// Bernoulli numbers; for x >= 8 twenty terms reach about 1e-20 relative.
ld stirling_remainder(ld x) {
  ld sum = 0, power = x;
  for (int k = 1; k <= 20; ++k) {
    sum += boost::math::bernoulli_b2n<ld>(k) / ((2 * k) * (2 * k - 1) * power);
    power *= x * x;
  }
  return sum;
}

TEST(CdfSpecial, LogGammaCorrection) {
  // The series itself checked once against Boost's lgamma at 50 digits.
  for (double x : {8.0, 30.0, 1e3}) {
    const big bx = x;
    const big del = boost::math::lgamma(bx) - ((bx - 0.5) * log(bx) - bx + log(2 * boost::math::constants::pi<big>()) / 2);
    EXPECT_NEAR(static_cast<double>(stirling_remainder(x) / static_cast<ld>(del) - 1), 0.0, 1e-18) << x;
  }
  testing::worst_case w;
  for (double a : log_grid(8, 1e8, 60))
    for (double b : log_grid(8, 1e8, 60)) {
      const ld ref = stirling_remainder(a) + stirling_remainder(b) - stirling_remainder(static_cast<ld>(a) + b);
      testing::record(w, log_gamma_correction(a, b), ref, 4 * kEps, "a=" + std::to_string(a) + " b=" + std::to_string(b));
    }
  EXPECT_LE(w.ratio, 1.0) << w.where;
  testing::report("log_gamma_correction", w);
}

TEST(CdfSpecial, DigammaBranches) {
  std::vector<double> xs;
  for (double x : grid(-30.5, 60, 9001, {-1e-9, 0.5, 3}))
    if (x > 0 || std::fabs(x - std::round(x)) > 1e-6) xs.push_back(x);
  for (double x : log_grid(1e-300, 1e-9, 50)) {
    xs.push_back(x);
    xs.push_back(-x);
  }
  for (double x : log_grid(60, 2147483646, 200)) xs.push_back(x);
  expect_close("digamma", xs, digamma, [](double x) { return boost::math::digamma(static_cast<ld>(x)); }, 12,
               [](double x) {
                 const ld lx = x;
                 return lx * boost::math::trigamma(lx) / boost::math::digamma(lx);
               });
}

// u - ln(1 + u), free of cancellation near 0.
ld log1p_remainder_ref(ld u) {
  if (std::fabs(u) >= 0.1L) return u - boost::math::log1p(u);
  ld term = -u, sum = 0;
  for (int k = 2; k < 60; ++k) {
    term *= -u;
    sum += term / k;
  }
  return sum;
}

TEST(CdfSpecial, LogarithmsBranches) {
  expect_close("log1p", grid(-0.99, 3, 4001, {-0.375, 0, 0.375}), log_one_plus,
               [](double a) { return boost::math::log1p(static_cast<ld>(a)); }, 6);
  expect_close("log1p small", log_grid(1e-300, 0.375, 200), log_one_plus,
               [](double a) { return boost::math::log1p(static_cast<ld>(a)); }, 6);
  expect_close("rlog", grid(0.01, 5, 5001, {0.61, 0.82, 1, 1.18, 1.57}), log_remainder,
               [](double x) { return log1p_remainder_ref(static_cast<ld>(x) - 1); }, 6);
  // The shifted forms carry 15-digit shift constants: about 2e-15 relative.
  expect_close("rlog1", grid(-0.99, 3, 5001, {-0.39, -0.18, 0, 0.18, 0.57}), log_one_plus_remainder,
               [](double a) { return log1p_remainder_ref(a); }, 10);
}

TEST(CdfSpecial, ExponentialsBranches) {
  expect_close("expm1", grid(-40, 700, 6001, {-0.15, 0, 0.15}), exp_minus_one,
               [](double x) { return boost::math::expm1(static_cast<ld>(x)); }, 6);
  expect_close("expm1 small", log_grid(1e-300, 0.15, 200), exp_minus_one,
               [](double x) { return boost::math::expm1(static_cast<ld>(x)); }, 6);
}

TEST(CdfSpecial, ReciprocalGammaMinusOneBranches) {
  const auto ref = [](double a) {
    const ld g = boost::math::tgamma1pm1(static_cast<ld>(a));
    return -g / (1 + g);
  };
  expect_close("gam1", grid(-0.5, 1.5, 4001, {0, 0.5, 1, 1.5}), reciprocal_gamma_minus_one, ref, 12);
  expect_close("gam1 small", log_grid(1e-300, 1e-3, 100), reciprocal_gamma_minus_one, ref, 6);
}

TEST(CdfSpecial, IncompleteGammaSmallA) {
  constexpr double eps = 1e-15;
  testing::worst_case w;
  std::vector<double> as = grid(0.01, 1, 100, {0.5, 1});
  for (double a : log_grid(1e-10, 0.01, 10)) as.push_back(a);
  std::vector<double> xs = grid(0.002, 40, 400, {0.25, 1.1});
  for (double x : log_grid(1e-12, 0.002, 20)) xs.push_back(x);
  for (double a : as)
    for (double x : xs) {
      const ld la = a, lx = x;
      const double r = static_cast<double>(std::exp(-lx + la * std::log(lx)) / boost::math::tgamma(la));
      double p = -1, q = -1;
      gamma_ratio_small_a(a, x, r, p, q, eps);
      const ld rp = boost::math::gamma_p(la, lx), rq = boost::math::gamma_q(la, lx);
      const std::string at = "a=" + std::to_string(a) + " x=" + std::to_string(x);
      // The smaller of P and Q carries the relative accuracy; the other is 1 minus it.
      if (rp < rq)
        testing::record(w, p, rp, 1e-13, at + " p");
      else
        testing::record(w, q, rq, 1e-13, at + " q");
      EXPECT_EQ(p + q, 1.0) << at;
    }
  EXPECT_LE(w.ratio, 1.0) << w.where;
  testing::report("gamma_ratio_small_a", w);

  // Degenerate and closed forms, and a NaN that must not hang the continued fraction.
  double p = -1, q = -1;
  gamma_ratio_small_a(0.5, 1.0, 12345.0, p, q, eps);
  EXPECT_NEAR(q, 0.15729920705028513, 1e-16);
  gamma_ratio_small_a(0.0, 3.0, 0.0, p, q, eps);
  EXPECT_EQ(p, 1.0);
  EXPECT_EQ(q, 0.0);
  gamma_ratio_small_a(0.3, 0.0, 0.0, p, q, eps);
  EXPECT_EQ(p, 0.0);
  EXPECT_EQ(q, 1.0);
  gamma_ratio_small_a(0.3, NAN, NAN, p, q, eps);
  EXPECT_TRUE(std::isnan(q));
}

// The series for small a and the continued fraction give the ratio where they are used. Far
// outside, the series' terms overflow and never fall (it ends at its cap) and the fraction's
// convergents become NaN: each ends as a failure with p and q untouched, and gamma_ratio_small_a
// says so with NaN in both. Convergents that settle on a negative value end there.
TEST(CdfSpecial, SmallShapeSeriesAndFractionEndAsFailures) {
  const ld a = 0.3;
  double p = -1, q = -1;
  ASSERT_TRUE(detail::small_shape_series(0.3, 0.5, 1e-16, p, q));
  EXPECT_NEAR(p / static_cast<double>(boost::math::gamma_p(a, 0.5L)), 1.0, 1e-14);
  const double r = static_cast<double>(std::exp(-5.0L + a * std::log(5.0L)) / boost::math::tgamma(a));
  ASSERT_TRUE(detail::gamma_ratio_continued_fraction(0.3, 5.0, r, 1e-15, p, q));
  EXPECT_NEAR(q / static_cast<double>(boost::math::gamma_q(a, 5.0L)), 1.0, 1e-14);

  p = q = -1;
  EXPECT_FALSE(detail::small_shape_series(0.3, 800.0, 1e-16, p, q));
  EXPECT_FALSE(detail::gamma_ratio_continued_fraction(0.3, 1e300, 1.0, 1e-15, p, q));
  EXPECT_FALSE(detail::gamma_ratio_continued_fraction(0.3, -1.0, 1.0, 1e-15, p, q));
  EXPECT_EQ(p, -1.0);
  EXPECT_EQ(q, -1.0);
  EXPECT_FALSE(gamma_ratio_small_a(0.3, 1e300, 1.0, p, q, 1e-15));
  EXPECT_TRUE(std::isnan(p) && std::isnan(q));
  ASSERT_TRUE(detail::gamma_ratio_continued_fraction(0.3, -50.0, 1.0, 1e-15, p, q));
  EXPECT_LT(q, 0.0);
}

TEST(CdfSpecial, KnownValuesAndLimits) {
  EXPECT_EQ(complementary_error_function(0, 0), 1.0);
  EXPECT_EQ(complementary_error_function(0, -6), 2.0);
  EXPECT_EQ(complementary_error_function(0, 30), 0.0);
  EXPECT_EQ(complementary_error_function(0, 26.7), 0.0);  // 26.7^2 beyond the exponent limit
  EXPECT_NEAR(complementary_error_function(1, 30), 0.018795888861416751, 1e-17);
  EXPECT_EQ(error_function(6), 1.0);
  EXPECT_EQ(error_function(-6), -1.0);
  EXPECT_NEAR(error_function(0.5), 0.5204998778130465, 1e-15);

  EXPECT_EQ(gamma_function(5), 24.0);
  EXPECT_NEAR(gamma_function(0.5), 1.7724538509055160, 1e-14);
  EXPECT_NEAR(gamma_function(-1.5), 2.3632718012073547, 1e-14);
  EXPECT_EQ(gamma_function(-2), 0.0);
  EXPECT_EQ(gamma_function(0), 0.0);
  EXPECT_EQ(gamma_function(200), 0.0);
  EXPECT_EQ(gamma_function(-1000.5), 0.0);
  EXPECT_EQ(gamma_function(1000), 0.0);
  EXPECT_EQ(gamma_function(-20), 0.0);  // a pole beyond the small-argument range
  EXPECT_EQ(gamma_function(1e-320), 0.0);  // 1/a overflows

  EXPECT_NEAR(digamma(1), -0.57721566490153286, 1e-15);
  EXPECT_EQ(digamma(0), 0.0);
  EXPECT_EQ(digamma(-3), 0.0);
  EXPECT_EQ(digamma(-3e9), 0.0);

  EXPECT_EQ(log_one_plus(1e-20), 1e-20);
  EXPECT_EQ(exp_minus_one(1e-20), 1e-20);
  EXPECT_EQ(log_remainder(1), 0.0);
  EXPECT_EQ(log_one_plus_remainder(0), 0.0);
  EXPECT_EQ(reciprocal_gamma_minus_one(0), 0.0);
  EXPECT_EQ(reciprocal_gamma_minus_one(1), 0.0);

  // exp_sum: one piece when the sum cannot overflow on the way, a product otherwise.
  EXPECT_EQ(exp_sum(708, -1000), std::exp(-292.0));
  EXPECT_EQ(exp_sum(708, -100), std::exp(708.0) * std::exp(-100.0));
  EXPECT_EQ(exp_sum(-5, 3.5), std::exp(-5.0) * std::exp(3.5));
  EXPECT_EQ(exp_sum(-5, 7.5), std::exp(2.5));
  EXPECT_EQ(exp_sum(3, -1.5), std::exp(3.0) * std::exp(-1.5));
  EXPECT_EQ(exp_sum(-3, -1.5), std::exp(-3.0) * std::exp(-1.5));
  EXPECT_EQ(exp_sum(-800, 1000.0), std::exp(200.0));  // e^-800 alone would underflow

  EXPECT_EQ(machine_constant(1), 2.220446049250313e-16);
  EXPECT_EQ(machine_constant(2), 2.2250738585072014e-308);
  EXPECT_EQ(machine_constant(3), 1.7976931348623157e308);
  EXPECT_EQ(machine_constant(4), 0.0);
  EXPECT_EQ(machine_constant(0), 0.0);
  EXPECT_EQ(exp_argument_limit(0), 709.7756150662599);
  EXPECT_EQ(exp_argument_limit(1), -708.3893345680835);
  EXPECT_EQ(exp_argument_limit(-3), -708.3893345680835);
  EXPECT_EQ(exp_argument_limit(0), 0.99999 * 1024 * 0.69314718055995);
  EXPECT_EQ(exp_argument_limit(1), -0.99999 * 1022 * 0.69314718055995);

  // NaN in, NaN out: never a number that looks valid, never a conversion of NaN to an integer.
  for (double v : {complementary_error_function(0, NAN), complementary_error_function(1, NAN), error_function(NAN),
                   gamma_function(NAN), log_gamma_one_plus(NAN), log_gamma_correction(NAN, 9.0), digamma(NAN),
                   log_one_plus(NAN), log_remainder(NAN), log_one_plus_remainder(NAN), exp_minus_one(NAN),
                   exp_sum(2, NAN), reciprocal_gamma_minus_one(NAN)})
    EXPECT_TRUE(std::isnan(v));
}

}  // namespace
}  // namespace zoq::cdf
