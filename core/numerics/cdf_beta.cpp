// The incomplete beta ratio: argument checks, the choice among the evaluation methods, the
// asymptotic expansion for large a and small b, and the distribution functions built on it.
#include "core/numerics/cdf_beta.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string_view>
#include <utility>

#include "core/errors/report.h"
#include "core/numerics/cdf_special.h"

namespace zoq::cdf {

namespace {

constexpr double kEps = 1e-15;                       // the larger of 2^-52 and 1e-15
constexpr double kSumTol = 6.661338147750939e-16;    // three times 2^-52
constexpr double kTiny = 1e-18;                      // 1e-3 eps
constexpr double kFracTol = 1.5000000000000002e-14;  // 15 eps
constexpr double kAsymTol = 1e-13;                   // 100 eps
constexpr double kSmallestNormal = 2.2250738585072014e-308;

constexpr std::string_view kMsgNotNumber =
    "Error in routine bratio -- a, b, x or y was not a number.";
constexpr std::string_view kMsgNegative = "Error in routine bratio -- a or b was negative.";
constexpr std::string_view kMsgBothZero = "Error in routine bratio -- a or b was zero.";
constexpr std::string_view kMsgXRange = "Error in routine bratio -- x was out of range.";
constexpr std::string_view kMsgYRange = "Error in routine bratio -- y was out of range.";
constexpr std::string_view kMsgSum = "Error in routine bratio -- x and y do not sum to 1.";
constexpr std::string_view kMsgXAZero = "Error in routine bratio -- x and a were both zero.";
constexpr std::string_view kMsgYBZero = "Error in routine bratio -- y and b were both zero.";
constexpr std::string_view kMsgTooLarge = "Error in routine bratio -- a or b was too large.";
constexpr std::string_view kMsgBgratCaller = "Error in function bgrat.";
constexpr std::string_view kMsgBgrat = "Error in routine bgrat -- expansion cannot be computed.";
constexpr std::string_view kMsgSeries = "Error in routine bratio -- a series did not converge.";
constexpr std::string_view kMsgFraction =
    "Error in routine bratio -- a continued fraction did not converge.";

// Locations as literals: building them would allocate on the failure path.
constexpr std::string_view kWhereBratio = "bratio in MOD cdf";
constexpr std::string_view kWhereBgrat = "bgrat in MOD cdf";

int32_t entry_failure(double& w, double& w1, error_type& err, std::string_view message) {
  w = 0.0;
  w1 = 0.0;
  return report_error(err, kWhereBratio, {message});
}

}  // namespace

int32_t bgrat(double a, double b, double x, double y, double& w, double eps, error_type& err) {
  const double bm1 = (b - 0.5) - 0.5;
  const double nu = a + 0.5 * bm1;
  const double lnx = y > 0.375 ? std::log(x) : log_one_plus(-y);
  const double z = -nu * lnx;
  if (b * z == 0.0) return report_error(err, kWhereBgrat, {kMsgBgrat});

  // r = exp(-z) z^b / Gamma(b), formed factor by factor so that no piece overflows.
  const double r = b * (1.0 + reciprocal_gamma_minus_one(b)) * std::exp(b * std::log(z)) *
                   std::exp(a * lnx) * std::exp(0.5 * bm1 * lnx);
  const double u = r * std::exp(-(log_gamma_quotient(b, a) + b * std::log(nu)));
  // u scales every term, and for the arguments bratio passes the terms sum to no more than about
  // |ln z| < 750. When u falls below the normal range the expansion adds less than 1e-305 and its
  // terms would only underflow on the way: the sum already in w is the answer.
  if (u < kSmallestNormal) return 0;

  double p_unused = 0.0;
  double q = 0.0;
  if (!gamma_ratio_small_a(b, z, r, p_unused, q, eps))
    return report_error(err, kWhereBgrat, {kMsgBgrat});

  double c[31];
  double d[31];
  const double inv_nu = 1.0 / nu;
  const double v = 0.25 * (inv_nu * inv_nu);
  const double t2 = 0.25 * lnx * lnx;
  const double l = w / u;
  double j = q / r;
  double sum = j;
  double t = 1.0;
  double cn = 1.0;
  double m2 = 0.0;
  for (int n = 1; n <= 30; ++n) {
    const double bp2n = b + m2;
    j = (bp2n * (bp2n + 1.0) * j + (z + bp2n + 1.0) * t) * v;
    m2 += 2.0;
    t *= t2;
    cn /= m2 * (m2 + 1.0);
    c[n] = cn;
    double s = 0.0;
    double coef = b - n;
    for (int i = 1; i <= n - 1; ++i) {
      s += coef * c[i] * d[n - i];
      coef += b;
    }
    d[n] = bm1 * cn + s / n;
    const double dj = d[n] * j;
    sum += dj;
    if (!(sum > 0.0)) break;
    if (std::fabs(dj) <= eps * (sum + l)) {
      w += u * sum;
      return 0;
    }
  }
  return report_error(err, kWhereBgrat, {kMsgBgrat});
}

namespace {

// The arguments that have a closed answer or none: NaNs, negative or zero parameters, x and y
// out of range or off their sum, a zero x or y, and parameters so small that the ratio is
// b / (a + b). Returns true when w and w1 (or the error) are final, with the status in status.
bool bratio_settled(double a, double b, double x, double y, double& w, double& w1,
                    error_type& err, int32_t& status) {
  status = 0;
  const auto fail = [&](std::string_view message) {
    status = entry_failure(w, w1, err, message);
    return true;
  };
  const auto answer = [&](double lower, double upper) {
    w = lower;
    w1 = upper;
    return true;
  };
  // A NaN would pass every comparison below.
  if (std::isnan(a) || std::isnan(b) || std::isnan(x) || std::isnan(y)) return fail(kMsgNotNumber);
  if (a < 0.0 || b < 0.0) return fail(kMsgNegative);
  if (a == 0.0 && b == 0.0) return fail(kMsgBothZero);
  if (x < 0.0 || x > 1.0) return fail(kMsgXRange);
  if (y < 0.0 || y > 1.0) return fail(kMsgYRange);
  if (std::fabs(((x - 0.5) - 0.5) + y) > kSumTol) return fail(kMsgSum);

  if (x == 0.0) return a == 0.0 ? fail(kMsgXAZero) : answer(0.0, 1.0);
  if (y == 0.0) return b == 0.0 ? fail(kMsgYBZero) : answer(1.0, 0.0);
  if (a == 0.0) return answer(1.0, 0.0);
  if (b == 0.0) return answer(0.0, 1.0);
  // Infinite parameters, or a sum that overflows, would leave the methods without a stopping
  // point.
  if (!std::isfinite(a + b)) return fail(kMsgTooLarge);
  if (std::max(a, b) < kTiny) return answer(b / (a + b), a / (a + b));
  return false;
}

// The arguments as the methods see them, possibly exchanged (a with b, x with y) and shifted,
// with the methods used so far; expand asks for the expansion for large a to finish the sum.
struct beta_arguments {
  double a0;
  double b0;
  double x0;
  double y0;
  uint32_t& methods;
  bool exchanged = false;
  bool expand = false;
  bool diverged = false;           // a series ran out of terms: the sums are void
  bool fraction_diverged = false;  // so did the continued fraction

  void exchange() {
    std::swap(a0, b0);
    std::swap(x0, y0);
    exchanged = true;
  }
  double power_series(double pa, double pb, double px) {
    methods |= detail::kPowerSeries;
    return series(beta_ratio_power_series(pa, pb, px, kEps));
  }
  double series(std::optional<double> sum) {
    if (!sum) diverged = true;
    return sum.value_or(0.0);
  }
  double fraction(std::optional<double> value) {
    if (!value) fraction_diverged = true;
    return value.value_or(0.0);
  }
  double recurrence(double ra, double rb, double rx, double ry, int32_t n) {
    methods |= detail::kRecurrenceSum;
    return beta_ratio_recurrence_sum(ra, rb, rx, ry, n, kEps);
  }
};

// min(a, b) <= 1: the series in x or in y, chosen so that it converges fast, or a recurrence that
// lifts b0 above 15 for the expansion (which then adds to w1).
void small_parameter_methods(double x, beta_arguments& g, double& w, double& w1) {
  if (x > 0.5) g.exchange();
  if (g.b0 < std::min(kEps, kEps * g.a0)) {
    g.methods |= detail::kSmallBSeries;
    w = g.series(beta_ratio_small_b_series(g.a0, g.b0, g.x0, kEps));
    w1 = 1.0 - w;
    return;
  }
  if (g.a0 < std::min(kEps, kEps * g.b0) && g.b0 * g.x0 <= 1.0) {
    g.methods |= detail::kSmallASeries;
    w1 = g.series(beta_ratio_small_a_series(g.a0, g.b0, g.x0, kEps));
    w = 1.0 - w1;
    return;
  }
  w = 0.0;
  w1 = 0.0;
  const bool lower_series =
      std::max(g.a0, g.b0) <= 1.0
          ? (g.a0 >= std::min(0.2, g.b0) || std::pow(g.x0, g.a0) <= 0.9)
          : (g.b0 <= 1.0 || (g.x0 < 0.1 && std::pow(g.x0 * g.b0, g.a0) <= 0.7));
  if (lower_series) {
    w = g.power_series(g.a0, g.b0, g.x0);
    w1 = 1.0 - w;
  } else if (g.x0 >= 0.3) {
    w1 = g.power_series(g.b0, g.a0, g.y0);
    w = 1.0 - w1;
  } else {
    // Shift b0 above 15 so that the expansion for large first parameter applies.
    if (g.b0 <= 15.0) {
      w1 = g.recurrence(g.b0, g.a0, g.y0, g.x0, 20);
      g.b0 += 20.0;
    }
    g.expand = true;
  }
}

// Both parameters above 1: oriented so that x lies below the mean, then the power series with
// the recurrence for b0 < 40, else the continued fraction, or the asymptotic expansion when both
// are large and x is close to the mean. The expansion, if asked for, adds to w.
void large_parameter_methods(double a, double b, double x, double y, beta_arguments& g,
                             double& w, double& w1) {
  w = 0.0;
  w1 = 0.0;
  double lambda = a <= b ? a - (a + b) * x : (a + b) * y - b;
  if (lambda < 0.0) {
    g.exchange();
    lambda = std::fabs(lambda);
  }
  if (g.b0 >= 40.0) {
    const double m = std::min(g.a0, g.b0);
    if (m <= 100.0 || lambda > 0.03 * m) {
      g.methods |= detail::kContinuedFraction;
      w = g.fraction(beta_ratio_continued_fraction(g.a0, g.b0, g.x0, g.y0, lambda, kFracTol));
    } else {
      g.methods |= detail::kAsymptotic;
      w = beta_ratio_asymptotic(g.a0, g.b0, lambda, kAsymTol);
    }
    w1 = 1.0 - w;
    return;
  }
  if (g.b0 * g.x0 <= 0.7) {
    w = g.power_series(g.a0, g.b0, g.x0);
    w1 = 1.0 - w;
    return;
  }
  int32_t n = static_cast<int32_t>(g.b0);
  g.b0 -= n;
  if (g.b0 == 0.0) {
    n -= 1;
    g.b0 = 1.0;
  }
  w = g.recurrence(g.b0, g.a0, g.y0, g.x0, n);
  if (g.x0 <= 0.7) {
    w += g.power_series(g.a0, g.b0, g.x0);
    w1 = 1.0 - w;
  } else {
    if (g.a0 <= 15.0) {
      w += g.recurrence(g.a0, g.b0, g.x0, g.y0, 20);
      g.a0 += 20.0;
    }
    g.expand = true;
  }
}

}  // namespace

namespace detail {

int32_t bratio_traced(double a, double b, double x, double y, double& w, double& w1,
                      error_type& err, uint32_t& methods) {
  methods = 0;
  int32_t status = 0;
  if (bratio_settled(a, b, x, y, w, w1, err, status)) return status;

  beta_arguments g{a, b, x, y, methods};
  // Which partial sum the expansion adds to: w1 for small parameters, w for large ones.
  const bool small_parameters = std::min(a, b) <= 1.0;
  if (small_parameters) {
    small_parameter_methods(x, g, w, w1);
  } else {
    large_parameter_methods(a, b, x, y, g, w, w1);
  }
  if (g.diverged) return entry_failure(w, w1, err, kMsgSeries);
  if (g.fraction_diverged) return entry_failure(w, w1, err, kMsgFraction);

  if (g.expand) {
    methods |= kLargeAExpansion;
    const int32_t expanded = small_parameters ? bgrat(g.b0, g.a0, g.y0, g.x0, w1, kFracTol, err)
                                              : bgrat(g.a0, g.b0, g.x0, g.y0, w, kFracTol, err);
    if (expanded != 0) return report_error(err, kWhereBratio, {kMsgBgratCaller});
    if (small_parameters) {
      w = 1.0 - w1;
    } else {
      w1 = 1.0 - w;
    }
  }
  if (g.exchanged) std::swap(w, w1);
  return 0;
}

}  // namespace detail

int32_t bratio(double a, double b, double x, double y, double& w, double& w1, error_type& err) {
  uint32_t methods = 0;
  return detail::bratio_traced(a, b, x, y, w, w1, err, methods);
}

int32_t cumulative_f(double f, double dfn, double dfd, double& p, double& q, error_type& err) {
  if (f <= 0.0) {
    p = 0.0;
    q = 1.0;
    return 0;
  }
  const double prod = f * dfn;
  const double dsum = dfd + prod;
  double xx = dfd / dsum;
  double yy;
  // The smaller of the two is always computed directly.
  if (xx > 0.5) {
    yy = prod / dsum;
    xx = 1.0 - yy;
  } else {
    yy = 1.0 - xx;
  }
  return bratio(dfd / 2.0, dfn / 2.0, xx, yy, q, p, err);
}

int32_t cumulative_t(double t, double df, double& p, double& q, error_type& err) {
  const double tt = t * t;
  const double s = df + tt;
  const double xx = df / s;
  const double yy = tt / s;
  double i_part;
  double j_part;
  if (xx <= 0.0) {
    i_part = 0.0;
    j_part = 1.0;
  } else if (yy <= 0.0) {
    i_part = 1.0;
    j_part = 0.0;
  } else if (bratio(df / 2.0, 0.5, xx, yy, i_part, j_part, err) != 0) {
    return -1;
  }
  if (t > 0.0) {
    q = i_part / 2.0;
    p = j_part + i_part / 2.0;
  } else {
    p = i_part / 2.0;
    q = j_part + i_part / 2.0;
  }
  return 0;
}

int32_t cumulative_beta(double x, double y, double a, double b, double& p, double& q,
                        error_type& err) {
  if (x <= 0.0) {
    p = 0.0;
    q = 1.0;
    return 0;
  }
  if (y <= 0.0) {
    p = 1.0;
    q = 0.0;
    return 0;
  }
  return bratio(a, b, x, y, p, q, err);
}

}  // namespace zoq::cdf
