// The evaluation methods of the incomplete beta ratio and the logarithms of the beta and gamma
// functions they need. Every loop ends on a test that a NaN also ends; a series or the continued
// fraction also ends, as a failure, at kMaxSeriesTerms.
#include <algorithm>
#include <cmath>
#include <optional>

#include "core/numerics/cdf_beta.h"
#include "core/numerics/cdf_special.h"

namespace zoq::cdf {

namespace {

constexpr double kEuler = 0.577215664901533;
constexpr double kHalfLog2Pi = 0.918938533204673;          // ln(2 pi) / 2
constexpr double kHalfLog2PiMinusHalf = 0.418938533204673;  // (ln(2 pi) - 1) / 2
constexpr double kInvSqrt2Pi = 0.398942280401433;
constexpr double kTwoOverSqrtPi = 1.12837916709551;
constexpr double kInvTwoSqrt2 = 0.353553390593274;  // 2^(-3/2)
constexpr double kHalfSqrtPi = 0.4431134627263801;  // 0.5 / (2 / sqrt(pi))
constexpr double kExpArgMin = -708.3893345680835;
constexpr double kExpMinus708 = 3.307553003638408e-308;

// Stirling correction coefficients: del(x) ~ (c0 + c1/x^2 + ... + c5/x^10) / x.
constexpr double kStirling[6] = {0.833333333333333e-01, -0.277777777760991e-02,
                                 0.793650666825390e-03, -0.595202931351870e-03,
                                 0.837308034031215e-03, -0.165322962780713e-02};

// 1/Gamma(1 + x) for -0.5 <= x <= 1.5.
double recip_gamma_one_plus(double x) { return 1.0 + reciprocal_gamma_minus_one(x); }

// 1/Gamma(1 + x) for 0 < x <= 2, keeping the argument of the approximation in its range.
double recip_gamma_one_plus_to_two(double x) {
  if (x <= 1.0) return recip_gamma_one_plus(x);
  // Gamma(1 + x) = x Gamma(1 + (x - 1)), so x in (1, 2] keeps the helper's argument in (0, 1]. For
  // example, x = 1.5 returns recip_gamma_one_plus(0.5) / 1.5.
  return recip_gamma_one_plus(x - 1.0) / x;
}

// Lowers b0 by 1, m times, and returns the product of b0 / (a0 + b0) after each lowering.
double lowering_product(double a0, double& b0, int m) {
  // b0 is changed through the reference, so callers go on with the lowered value. For example, a0
  // = 0.5, b0 = 3.2, m = 2 makes b0 2.2 and then 1.2, with c = (2.2 / 2.7)(1.2 / 1.7). With m = 0
  // it returns 1 and leaves b0 unchanged.
  double c = 1.0;
  for (int i = 1; i <= m; ++i) {
    b0 -= 1.0;
    c *= b0 / (a0 + b0);
  }
  return c;
}

}  // namespace

double log_gamma(double a) {
  // Uses ln Gamma(a) = ln Gamma(1 + a) - ln a.
  if (a <= 0.8) return log_gamma_one_plus(a) - std::log(a);
  if (a <= 2.25) return log_gamma_one_plus(a - 1.0);
  if (a < 10.0) {
    // n lowers t into [1.25, 2.25) through Gamma(t) = (t - 1) Gamma(t - 1). For example, a = 5.7
    // gives n = 4, t = 4.7, 3.7, 2.7, 1.7, w = 4.7 * 3.7 * 2.7 * 1.7, and the result ln Gamma(1.7)
    // + ln w.
    const int n = static_cast<int>(a - 1.25);
    double t = a;
    double w = 1.0;
    for (int i = 1; i <= n; ++i) {
      t -= 1.0;
      w *= t;
    }
    return log_gamma_one_plus(t - 1.0) + std::log(w);
  }
  // Stirling's formula for a >= 10: (a - 0.5)(ln a - 1) + (ln 2 pi - 1)/2 equals (a - 0.5) ln a -
  // a + ln(2 pi)/2. w is the correction series in 1/a^2, divided by a.
  double t = 1.0 / a;
  t = t * t;
  const double w =
      (((((kStirling[5] * t + kStirling[4]) * t + kStirling[3]) * t + kStirling[2]) * t +
        kStirling[1]) * t + kStirling[0]) / a;
  return (kHalfLog2PiMinusHalf + w) + (a - 0.5) * (std::log(a) - 1.0);
}

double log_gamma_of_sum(double a, double b) {
  // For 1 <= a, b <= 2, x lies in [0, 2] and Gamma(a + b) = Gamma(2 + x).
  const double x = a + b - 2.0;
  if (x <= 0.25) return log_gamma_one_plus(1.0 + x);
  // Uses Gamma(2 + x) = (1 + x) Gamma(1 + x).
  if (x <= 1.25) return log_gamma_one_plus(x) + log_one_plus(x);
  // Uses Gamma(2 + x) = x (1 + x) Gamma(1 + (x - 1)).
  return log_gamma_one_plus(x - 1.0) + std::log(x * (1.0 + x));
}

double log_gamma_quotient(double a, double b) {
  double h, c, xx;
  // Both branches give c = a / (a + b) and xx = b / (a + b). Dividing by the larger argument keeps
  // h <= 1.
  if (a <= b) {
    h = a / b;
    c = h / (1.0 + h);
    xx = 1.0 / (1.0 + h);
  } else {
    h = b / a;
    c = 1.0 / (1.0 + h);
    xx = h / (1.0 + h);
  }
  const double d = (a - 0.5) + b;
  const double x2 = xx * xx;
  // s_k = 1 + xx + ... + xx^(k-1), built by nesting. Since 1/b^k - 1/(a+b)^k = (c / b^k) s_k, the
  // value w c / b is the correction at b minus the one at a + b, with no near-equal values
  // subtracted.
  const double s3 = 1.0 + (xx + x2);
  const double s5 = 1.0 + (xx + x2 * s3);
  const double s7 = 1.0 + (xx + x2 * s5);
  const double s9 = 1.0 + (xx + x2 * s7);
  const double s11 = 1.0 + (xx + x2 * s9);
  double t = 1.0 / b;
  t = t * t;
  double w = ((((kStirling[5] * s11 * t + kStirling[4] * s9) * t + kStirling[3] * s7) * t +
               kStirling[2] * s5) * t + kStirling[1] * s3) * t + kStirling[0];
  w = w * c / b;
  // u and v are the remaining Stirling terms of the quotient.
  const double u = d * log_one_plus(a / b);
  const double v = a * (std::log(b) - 1.0);
  return (w - u) - v;
}

double log_beta(double a, double b) {
  // B is symmetric, and every branch below assumes a0 <= b0.
  double a0 = std::min(a, b);
  double b0 = std::max(a, b);
  // When both are at least 8, the Stirling form is used with the combined correction, with c = a0
  // / (a0 + b0).
  if (a0 >= 8.0) {
    const double w = log_gamma_correction(a0, b0);
    const double h = a0 / b0;
    const double c = h / (1.0 + h);
    const double u = -(a0 - 0.5) * std::log(c);
    const double v = b0 * log_one_plus(h);
    return kHalfLog2Pi - 0.5 * std::log(b0) + w - u - v;
  }
  if (a0 < 1.0) {
    if (b0 >= 8.0) return log_gamma(a0) + log_gamma_quotient(a0, b0);
    return log_gamma(a0) + (log_gamma(b0) - log_gamma(a0 + b0));
  }
  // w holds the log of the factors split off while lowering a0; it stays 0 when a0 <= 2.
  double w = 0.0;
  if (a0 <= 2.0) {
    if (b0 <= 2.0) return log_gamma(a0) + log_gamma(b0) - log_gamma_of_sum(a0, b0);
    if (b0 >= 8.0) return log_gamma(a0) + log_gamma_quotient(a0, b0);
  } else {
    // n lowers a0 into [1, 2) through B(a, b) = B(a - 1, b)(a - 1)/(a + b - 1). For example, a0 =
    // 4.5 runs 3.5, 2.5, 1.5.
    const int n = static_cast<int>(a0 - 1.0);
    if (b0 > 1000.0) {
      // For b0 > 1000 each factor a0 / (a0 + b0) is below a0 / 1000. It is kept as a0 / (1 + a0 /
      // b0), and the n factors of 1/b0 are taken out as n ln b0, so w does not shrink by b0 at
      // every step.
      w = 1.0;
      for (int i = 1; i <= n; ++i) {
        a0 -= 1.0;
        w *= a0 / (1.0 + a0 / b0);
      }
      return (std::log(w) - n * std::log(b0)) + (log_gamma(a0) + log_gamma_quotient(a0, b0));
    }
    w = 1.0;
    for (int i = 1; i <= n; ++i) {
      a0 -= 1.0;
      const double h = a0 / b0;
      w *= h / (1.0 + h);
    }
    w = std::log(w);
    if (b0 >= 8.0) return w + log_gamma(a0) + log_gamma_quotient(a0, b0);
  }
  // Here 1 <= a0 <= 2 and b0 < 8: lower b0 into [1, 2).
  const int n = static_cast<int>(b0 - 1.0);
  // The same identity lowers b0. For example, b0 = 5.3 gives n = 4 and b0 = 4.3, 3.3, 2.3, 1.3.
  double z = 1.0;
  for (int i = 1; i <= n; ++i) {
    b0 -= 1.0;
    z *= b0 / (a0 + b0);
  }
  return w + std::log(z) + (log_gamma(a0) + (log_gamma(b0) - log_gamma_of_sum(a0, b0)));
}

namespace {

// The body shared by beta_kernel and beta_kernel_scaled: exp(mu) x^a y^b / B(a,b) with every
// exponential taken through exp_sum, which for mu = 0 is plain exp.
double beta_kernel_body(int32_t mu, double a, double b, double x, double y) {
  const double a0 = std::min(a, b);
  // x0 = a/(a+b) and y0 = b/(a+b) are the centre, and lambda = (a + b)(x0 - x). It is formed from
  // x or from y depending on which parameter is smaller.
  if (a0 >= 8.0) {
    double h, x0, y0, lambda;
    if (a <= b) {
      h = a / b;
      x0 = h / (1.0 + h);
      y0 = 1.0 / (1.0 + h);
      lambda = a - (a + b) * x;
    } else {
      h = b / a;
      x0 = 1.0 / (1.0 + h);
      y0 = h / (1.0 + h);
      lambda = (a + b) * y - b;
    }
    // Here x / x0 = 1 + e, so u = e - ln(1 + e). For |e| <= 0.6, log_one_plus_remainder gives it
    // without subtracting nearly equal terms.
    double e = -lambda / a;
    const double u = std::fabs(e) > 0.6 ? e - std::log(x / x0) : log_one_plus_remainder(e);
    // In the same way, y / y0 = 1 + lambda / b.
    e = lambda / b;
    const double v = std::fabs(e) > 0.6 ? e - std::log(y / y0) : log_one_plus_remainder(e);
    const double z = exp_sum(mu, -(a * u + b * v));
    return kInvSqrt2Pi * std::sqrt(b * x0) * z * std::exp(-log_gamma_correction(a, b));
  }

  double lnx, lny;
  // Whichever of x and y is at most 0.375 yields both logarithms, the other through log_one_plus,
  // so ln(1 - x) for small x is derived from x itself.
  if (x <= 0.375) {
    lnx = std::log(x);
    lny = log_one_plus(-x);
  } else if (y <= 0.375) {
    lnx = log_one_plus(-y);
    lny = std::log(y);
  } else {
    lnx = std::log(x);
    lny = std::log(y);
  }
  double z = a * lnx + b * lny;
  if (a0 >= 1.0) return exp_sum(mu, z - log_beta(a, b));

  double b0 = std::max(a, b);
  // 1/B(a0, b0) = a0 Gamma(a0 + b0) / (Gamma(1 + a0) Gamma(b0)), which is a0 exp(-u).
  if (b0 >= 8.0) {
    const double u = log_gamma_one_plus(a0) + log_gamma_quotient(a0, b0);
    return a0 * exp_sum(mu, z - u);
  }
  if (b0 > 1.0) {
    double u = log_gamma_one_plus(a0);
    // lowering_product brings b0 into [1, 2) and its log joins u. The decrement after it leaves b0
    // in [0, 1), so both gamma factors come from the reciprocal helpers. For example, b0 = 3.5
    // becomes 1.5 and then 0.5.
    const int n = static_cast<int>(b0 - 1.0);
    if (n >= 1) u += std::log(lowering_product(a0, b0, n));
    z -= u;
    b0 -= 1.0;
    const double t = recip_gamma_one_plus_to_two(a0 + b0);
    return a0 * exp_sum(mu, z) * recip_gamma_one_plus(b0) / t;
  }
  // For b0 <= 1, 1/B(a, b) = (ab/(a+b)) Gamma(1+a+b) / (Gamma(1+a) Gamma(1+b)), and a0 / (1 + a0 /
  // b0) is ab/(a+b).
  const double e = exp_sum(mu, z);
  if (e == 0.0) return 0.0;
  const double zz = recip_gamma_one_plus_to_two(a + b);
  const double c = recip_gamma_one_plus(a) * recip_gamma_one_plus(b) / zz;
  return e * a0 * c / (1.0 + a0 / b0);
}

}  // namespace

double beta_kernel(double a, double b, double x, double y) {
  // A zero x or y returns 0 without taking the logarithm of zero.
  if (x == 0.0 || y == 0.0) return 0.0;
  return beta_kernel_body(0, a, b, x, y);
}

double beta_kernel_scaled(int32_t mu, double a, double b, double x, double y) {
  return beta_kernel_body(mu, a, b, x, y);
}

std::optional<double> beta_ratio_small_b_series(double a, double b, double x, double eps) {
  double f = 1.0;
  // For a at or below 1e-3 eps, x^a is taken as 1.
  if (a > 1e-3 * eps) {
    const double t = a * std::log(x);
    if (t < kExpArgMin) return 0.0;
    f = std::exp(t);
  }
  // The sum is of x^n / (a + n) for n >= 1 and is later multiplied by a, so terms are compared
  // with eps / a.
  const double tol = eps / a;
  double an = a + 1.0;
  double tt = x;
  double s = x / an;
  double c;
  int32_t terms = 0;
  do {
    if (++terms > kMaxSeriesTerms) return std::nullopt;
    an += 1.0;
    tt *= x;
    c = tt / an;
    s += c;
  } while (std::fabs(c) > tol);
  return (b / a) * f * (1.0 + a * s);
}

std::optional<double> beta_ratio_small_a_series(double a, double b, double x, double eps) {
  const double bx = b * x;
  double t = x - bx;
  double c;
  // ln(b x) stands in for ln x + digamma(b). The two differ by about 1/(2b), which is under 25 eps
  // when b eps > 0.02.
  if (b * eps > 0.02) {
    c = std::log(bx) + kEuler + t;
  } else {
    c = std::log(x) + digamma(b) + kEuler + t;
  }
  // The tolerance is relative to c, the leading part of the result.
  const double tol = 5.0 * eps * std::fabs(c);
  double j = 1.0;
  double s = 0.0;
  double aj;
  do {
    if (j > kMaxSeriesTerms) return std::nullopt;
    j += 1.0;
    t *= (x - bx / j);
    aj = t / j;
    s += aj;
  } while (std::fabs(aj) > tol);
  return -a * (c + s);
}

std::optional<double> beta_ratio_power_series(double a, double b, double x, double eps) {
  // x = 0 returns 0 without a logarithm of zero.
  if (x == 0.0) return 0.0;
  const double a0 = std::min(a, b);
  double r;
  // r is x^a / (a B(a, b)), found by the same cases as beta_kernel_body.
  if (a0 >= 1.0) {
    r = std::exp(a * std::log(x) - log_beta(a, b)) / a;
  } else {
    double b0 = std::max(a, b);
    if (b0 >= 8.0) {
      const double u = log_gamma_one_plus(a0) + log_gamma_quotient(a0, b0);
      r = (a0 / a) * std::exp(a * std::log(x) - u);
    } else if (b0 > 1.0) {
      double u = log_gamma_one_plus(a0);
      const int m = static_cast<int>(b0 - 1.0);
      if (m >= 1) u += std::log(lowering_product(a0, b0, m));
      const double z = a * std::log(x) - u;
      b0 -= 1.0;
      const double t = recip_gamma_one_plus_to_two(a0 + b0);
      r = std::exp(z) * (a0 / a) * recip_gamma_one_plus(b0) / t;
    } else {
      r = std::pow(x, a);
      if (r == 0.0) return 0.0;
      const double apb = a + b;
      const double z = recip_gamma_one_plus_to_two(apb);
      const double c = recip_gamma_one_plus(a) * recip_gamma_one_plus(b) / z;
      r = r * c * (b / apb);
    }
  }
  // If the leading factor underflowed, or a is too small for a times the sum to reach eps, r alone
  // is the value.
  if (r == 0.0 || a <= 0.1 * eps) return r;

  const double tol = eps / a;
  double sum = 0.0;
  double n = 0.0;
  double c = 1.0;
  double w;
  do {
    if (n >= kMaxSeriesTerms) return std::nullopt;
    n += 1.0;
    // c_n = c_(n-1)(1 - b/n) x. For an integer b, c is 0 at n = b, which ends the loop.
    c *= (1.0 - b / n) * x;
    w = c / (a + n);
    sum += w;
  } while (std::fabs(w) > tol);
  return r * (1.0 + a * sum);
}

double beta_ratio_recurrence_sum(double a, double b, double x, double y, int32_t n, double eps) {
  const double apb = a + b;
  const double ap1 = a + 1.0;
  int32_t mu = 0;
  double d = 1.0;
  // The scaled kernel is taken only when n > 1, a >= 1 and a + b >= 1.1(a + 1). It is exp(708)
  // times the kernel, and the sum then starts from kExpMinus708 instead of 1.
  if (n != 1 && a >= 1.0 && apb >= 1.1 * ap1) {
    mu = 708;
    d = kExpMinus708;
  }
  const double r = beta_kernel_scaled(mu, a, b, x, y) / a;
  // n = 1 needs only the leading factor, and an underflowed kernel returns 0.
  if (n == 1 || r == 0.0) return r;

  const int32_t nm1 = n - 1;
  double w = d;
  int32_t k = 0;
  // Term i is at least term i - 1 while i <= q, and k is that count, clamped to [0, n - 1]. For
  // example, a = 2, b = 5, x = y = 0.5 gives q = 2, with ratios 7/6, 1 and 0.9, so k = 2.
  if (b > 1.0) {
    if (y > 1e-4) {
      const double q = (b - 1.0) * x / y - a;
      if (q < 1.0) {
        k = 0;
      } else if (q >= nm1) {
        k = nm1;
      } else {
        k = static_cast<int32_t>(q);
      }
    } else {
      // For y at most 1e-4, all n - 1 terms are summed without a stopping test.
      k = nm1;
    }
  }
  // The first k terms increase; no test until they start to fall.
  for (int32_t i = 1; i <= k; ++i) {
    const double l = i - 1;
    d = ((apb + l) / (ap1 + l)) * x * d;
    w += d;
  }
  if (k == nm1) return r * w;
  for (int32_t i = k + 1; i <= nm1; ++i) {
    const double l = i - 1;
    d = ((apb + l) / (ap1 + l)) * x * d;
    w += d;
    // Past k the terms do not grow, so the loop stops at the first term at most eps of the running
    // sum.
    if (d <= eps * w) break;
  }
  return r * w;
}

std::optional<double> beta_ratio_continued_fraction(double a, double b, double x, double y,
                                                    double lambda, double eps) {
  const double k = beta_kernel(a, b, x, y);
  if (k == 0.0) return 0.0;

  const double c = 1.0 + lambda;
  const double c0 = b / a;
  const double c1 = 1.0 + 1.0 / a;
  const double yp1 = y + 1.0;
  double n = 0.0;
  double p = 1.0;
  double s = a + 1.0;
  double an = 0.0;
  double bn = 1.0;
  double anp1 = 1.0;
  double bnp1 = c / c1;
  // an, bn and anp1, bnp1 are the previous and current numerators and denominators, and r is the
  // current convergent.
  double r = c1 / c;
  for (;;) {
    if (n >= kMaxSeriesTerms) return std::nullopt;
    n += 1.0;
    const double t = n / a;
    const double w = n * (b - n) * x;
    double e = a / s;
    const double alpha = p * (p + c0) * e * e * (w * x);
    e = (1.0 + t) / (c1 + 2.0 * t);
    const double beta = n + w / s + e * (c + n * yp1);
    p = 1.0 + t;
    s += 2.0;
    // This is the three-term recurrence A(n+1) = alpha A(n-1) + beta A(n), and the same for B.
    const double an_next = alpha * an + beta * anp1;
    an = anp1;
    anp1 = an_next;
    const double bn_next = alpha * bn + beta * bnp1;
    bn = bnp1;
    bnp1 = bn_next;
    const double r0 = r;
    r = anp1 / bnp1;
    // Written so that a value that is not a number also ends the loop.
    if (!(std::fabs(r - r0) > eps * std::fabs(r))) break;
    // Dividing all four by the new denominator keeps them bounded. The recurrence is linear, so
    // later convergents are unchanged.
    an /= bnp1;
    bn /= bnp1;
    anp1 = r;
    bnp1 = 1.0;
  }
  // A NaN also ends the loop, and it counts as a failure, not a value.
  if (std::isnan(r)) return std::nullopt;
  return k * r;
}

double beta_ratio_asymptotic(double a, double b, double lambda, double eps) {
  constexpr int kTerms = 20;
  double h, r0, r1, w0;
  // h is the smaller parameter over the larger, r1 = (b - a) over the larger, and w0 =
  // 1/sqrt(smaller (1 + h)).
  if (a < b) {
    h = a / b;
    r0 = 1.0 / (1.0 + h);
    r1 = (b - a) / b;
    w0 = 1.0 / std::sqrt(a * (1.0 + h));
  } else {
    h = b / a;
    r0 = 1.0 / (1.0 + h);
    r1 = (b - a) / a;
    w0 = 1.0 / std::sqrt(b * (1.0 + h));
  }
  const double f = a * log_one_plus_remainder(-lambda / a) + b * log_one_plus_remainder(lambda / b);
  const double t = std::exp(-f);
  // If exp(-f) underflows, the whole expansion is 0.
  if (t == 0.0) return 0.0;
  const double z0 = std::sqrt(f);
  // 0.5 / kInvTwoSqrt2 is sqrt(2), so z = sqrt(2f) and z2 = z^2. For example, f = 2 gives z = 2
  // and z2 = 4.
  const double z = 0.5 * z0 / kInvTwoSqrt2;
  const double z2 = 2.0 * f;

  // 1-based, as the recurrences are written.
  double a0[kTerms + 2] = {};
  // Each pass writes indices n and n + 1 up to kTerms + 1 = 21, so 22 entries cover it and index 0
  // stays unused.
  double b0[kTerms + 2] = {};
  double c[kTerms + 2] = {};
  double d[kTerms + 2] = {};
  a0[1] = (2.0 / 3.0) * r1;
  c[1] = -0.5 * a0[1];
  d[1] = -c[1];
  double j0 = kHalfSqrtPi * complementary_error_function(1, z0);
  double j1 = kInvTwoSqrt2;
  double sum = j0 + d[1] * w0 * j1;

  double s = 1.0;
  const double h2 = h * h;
  double hn = 1.0;
  double w = w0;
  double znm1 = z;
  double zn = z2;
  // Each pass adds the terms for n and n + 1. If the test is never met, the sum after kTerms is
  // returned as it is.
  for (int n = 2; n <= kTerms; n += 2) {
    hn = h2 * hn;
    a0[n] = 2.0 * r0 * (1.0 + h * hn) / (n + 2.0);
    const int np1 = n + 1;
    s += hn;
    a0[np1] = 2.0 * r1 * s / (n + 3.0);
    // For i = n and n + 1, b0[1..i] are rebuilt as the coefficients of (1 + sum a0[j] z^j)^rr with
    // rr = -(i + 1)/2, using the usual recurrence for a power of a series.
    for (int i = n; i <= np1; ++i) {
      const double rr = -0.5 * (i + 1.0);
      b0[1] = rr * a0[1];
      for (int m = 2; m <= i; ++m) {
        double bsum = 0.0;
        for (int j = 1; j <= m - 1; ++j) bsum += (j * rr - (m - j)) * a0[j] * b0[m - j];
        b0[m] = rr * a0[m] + bsum / m;
      }
      c[i] = b0[i] / (i + 1.0);
      double dsum = 0.0;
      // This convolution makes (1 + D)(1 + C) = 1 term by term, so d holds the coefficients of
      // 1/(1 + C) - 1.
      for (int j = 1; j <= i - 1; ++j) dsum += d[i - j] * c[j];
      d[i] = -(c[i] + dsum);
    }
    j0 = kInvTwoSqrt2 * znm1 + (n - 1.0) * j0;
    j1 = kInvTwoSqrt2 * zn + n * j1;
    znm1 = z2 * znm1;
    zn = z2 * zn;
    w = w0 * w;
    const double t0 = d[n] * w * j0;
    w = w0 * w;
    const double t1 = d[np1] * w * j1;
    sum += (t0 + t1);
    // The loop stops when the two new terms together are at most eps of the sum.
    if (std::fabs(t0) + std::fabs(t1) <= eps * sum) break;
  }
  const double u = std::exp(-log_gamma_correction(a, b));
  return kTwoOverSqrtPi * t * u * sum;
}

}  // namespace zoq::cdf
