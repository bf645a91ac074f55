// The incomplete beta ratio: argument checks, the choice among the evaluation methods, the
// asymptotic expansion for large a and small b, and the distribution functions built on it.
#include "core/numerics/cdf_beta.h"

#include <algorithm>
#include <cmath>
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
  gamma_ratio_small_a(b, z, r, p_unused, q, eps);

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

namespace detail {

int32_t bratio_traced(double a, double b, double x, double y, double& w, double& w1,
                      error_type& err, uint32_t& methods) {
  methods = 0;
  // A NaN would pass every comparison below.
  if (std::isnan(a) || std::isnan(b) || std::isnan(x) || std::isnan(y))
    return entry_failure(w, w1, err, kMsgNotNumber);
  if (a < 0.0 || b < 0.0) return entry_failure(w, w1, err, kMsgNegative);
  if (a == 0.0 && b == 0.0) return entry_failure(w, w1, err, kMsgBothZero);
  if (x < 0.0 || x > 1.0) return entry_failure(w, w1, err, kMsgXRange);
  if (y < 0.0 || y > 1.0) return entry_failure(w, w1, err, kMsgYRange);
  if (std::fabs(((x - 0.5) - 0.5) + y) > kSumTol) return entry_failure(w, w1, err, kMsgSum);

  if (x == 0.0) {
    if (a == 0.0) return entry_failure(w, w1, err, kMsgXAZero);
    w = 0.0;
    w1 = 1.0;
    return 0;
  }
  if (y == 0.0) {
    if (b == 0.0) return entry_failure(w, w1, err, kMsgYBZero);
    w = 1.0;
    w1 = 0.0;
    return 0;
  }
  if (a == 0.0) {
    w = 1.0;
    w1 = 0.0;
    return 0;
  }
  if (b == 0.0) {
    w = 0.0;
    w1 = 1.0;
    return 0;
  }
  // Infinite parameters, or a sum that overflows, would leave the methods without a stopping
  // point.
  if (!std::isfinite(a + b)) return entry_failure(w, w1, err, kMsgTooLarge);

  if (std::max(a, b) < kTiny) {
    w = b / (a + b);
    w1 = a / (a + b);
    return 0;
  }

  double a0 = a;
  double b0 = b;
  double x0 = x;
  double y0 = y;
  bool exchanged = false;
  auto exchange = [&] {
    std::swap(a0, b0);
    std::swap(x0, y0);
    exchanged = true;
  };
  // Which partial sum the expansion adds to: w1 after regime A, w after regime B.
  bool expand = false;
  bool regime_a = std::min(a, b) <= 1.0;

  auto power_series = [&](double pa, double pb, double px) {
    methods |= kPowerSeries;
    return beta_ratio_power_series(pa, pb, px, kEps);
  };
  auto recurrence = [&](double ra, double rb, double rx, double ry, int32_t n) {
    methods |= kRecurrenceSum;
    return beta_ratio_recurrence_sum(ra, rb, rx, ry, n, kEps);
  };

  if (regime_a) {
    if (x > 0.5) exchange();
    if (b0 < std::min(kEps, kEps * a0)) {
      methods |= kSmallBSeries;
      w = beta_ratio_small_b_series(a0, b0, x0, kEps);
      w1 = 1.0 - w;
    } else if (a0 < std::min(kEps, kEps * b0) && b0 * x0 <= 1.0) {
      methods |= kSmallASeries;
      w1 = beta_ratio_small_a_series(a0, b0, x0, kEps);
      w = 1.0 - w1;
    } else {
      w = 0.0;
      w1 = 0.0;
      const bool lower_series = std::max(a0, b0) <= 1.0
                                    ? (a0 >= std::min(0.2, b0) || std::pow(x0, a0) <= 0.9)
                                    : (b0 <= 1.0 || (x0 < 0.1 && std::pow(x0 * b0, a0) <= 0.7));
      if (lower_series) {
        w = power_series(a0, b0, x0);
        w1 = 1.0 - w;
      } else if (x0 >= 0.3) {
        w1 = power_series(b0, a0, y0);
        w = 1.0 - w1;
      } else {
        // Shift b0 above 15 so that the expansion for large first parameter applies.
        if (b0 <= 15.0) {
          w1 = recurrence(b0, a0, y0, x0, 20);
          b0 += 20.0;
        }
        expand = true;
      }
    }
  } else {
    w = 0.0;
    w1 = 0.0;
    double lambda = a <= b ? a - (a + b) * x : (a + b) * y - b;
    if (lambda < 0.0) {
      exchange();
      lambda = std::fabs(lambda);
    }
    if (b0 < 40.0) {
      if (b0 * x0 <= 0.7) {
        w = power_series(a0, b0, x0);
        w1 = 1.0 - w;
      } else {
        int32_t n = static_cast<int32_t>(b0);
        b0 -= n;
        if (b0 == 0.0) {
          n -= 1;
          b0 = 1.0;
        }
        w = recurrence(b0, a0, y0, x0, n);
        if (x0 <= 0.7) {
          w += power_series(a0, b0, x0);
          w1 = 1.0 - w;
        } else {
          if (a0 <= 15.0) {
            w += recurrence(a0, b0, x0, y0, 20);
            a0 += 20.0;
          }
          expand = true;
        }
      }
    } else {
      const double m = std::min(a0, b0);
      if (m <= 100.0 || lambda > 0.03 * m) {
        methods |= kContinuedFraction;
        w = beta_ratio_continued_fraction(a0, b0, x0, y0, lambda, kFracTol);
      } else {
        methods |= kAsymptotic;
        w = beta_ratio_asymptotic(a0, b0, lambda, kAsymTol);
      }
      w1 = 1.0 - w;
    }
  }

  if (expand) {
    methods |= kLargeAExpansion;
    const int32_t status = regime_a ? bgrat(b0, a0, y0, x0, w1, kFracTol, err)
                                    : bgrat(a0, b0, x0, y0, w, kFracTol, err);
    if (status != 0) return report_error(err, kWhereBratio, {kMsgBgratCaller});
    if (regime_a) {
      w = 1.0 - w1;
    } else {
      w1 = 1.0 - w;
    }
  }
  if (exchanged) std::swap(w, w1);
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
