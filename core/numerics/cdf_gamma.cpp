// Incomplete gamma ratio by the method of DiDonato and Morris (ACM TOMS 654): series for small
// and moderate x, finite sums for half-integer a, a continued fraction, an asymptotic series for
// large x, and Temme's uniform expansion when a is large and x near a.
#include "core/numerics/cdf_gamma.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "core/errors/report.h"
#include "core/numerics/cdf_special.h"

namespace zoq::cdf {
namespace {

constexpr double kEps = 2.220446049250313e-16;
constexpr double kEpsSquared = 4.930380657631324e-32;
constexpr double kOneOverSqrt2Pi = 0.398942280401433;
constexpr double kSqrtPi = 1.77245385090552;
constexpr double kLn10 = 2.30258509299405;
constexpr double kThird = 1.0 / 3.0;

// The tolerance and switch points of one accuracy setting.
struct accuracy_class {
  double acc0;  // target accuracy
  double big;   // a >= big takes the large-a methods
  double e0;    // band of the expansion about l = 1
  double x0;    // from x0 on, the asymptotic series replaces the continued fraction
};
// Indexed by accuracy class 0, 1 or 2. Class 0 has the tightest accuracy and the largest switch
// points.
constexpr accuracy_class kClasses[3] = {
    {5e-15, 20.0, 2.5e-4, 31.0}, {5e-7, 14.0, 0.025, 17.0}, {5e-4, 10.0, 0.14, 9.7}};

// Coefficients of Temme's expansion: c_k(z) = (...(dk(n) z + dk(n-1)) z + ... + dk(1)) z + dk0.
constexpr double kD0[] = {0.833333333333333e-01, -0.148148148148148e-01, 0.115740740740741e-02,
                          0.352733686067019e-03, -0.178755144032922e-03, 0.391926317852244e-04,
                          -0.218544851067999e-05, -0.185406221071516e-05, 0.829671134095309e-06,
                          -0.176659527368261e-06, 0.670785354340150e-08, 0.102618097842403e-07,
                          -0.438203601845335e-08};
constexpr double kD10 = -0.185185185185185e-02;
constexpr double kD1[] = {-0.347222222222222e-02, 0.264550264550265e-02, -0.990226337448560e-03,
                          0.205761316872428e-03,  -0.401877572016461e-06, -0.180985503344900e-04,
                          0.764916091608111e-05,  -0.161209008945634e-05, 0.464712780280743e-08,
                          0.137863344691572e-06,  -0.575254560351770e-07, 0.119516285997781e-07};
constexpr double kD20 = 0.413359788359788e-02;
constexpr double kD2[] = {-0.268132716049383e-02, 0.771604938271605e-03,  0.200938786008230e-05,
                          -0.107366532263652e-03, 0.529234488291201e-04,  -0.127606351886187e-04,
                          0.342357873409614e-07,  0.137219573090629e-05,  -0.629899213838006e-06,
                          0.142806142060642e-06};
constexpr double kD30 = 0.649434156378601e-03;
constexpr double kD3[] = {0.229472093621399e-03,  -0.469189494395256e-03, 0.267720632062839e-03,
                          -0.756180167188398e-04, -0.239650511386730e-06, 0.110826541153473e-04,
                          -0.567495282699160e-05, 0.142309007324359e-05};
constexpr double kD40 = -0.861888290916712e-03;
constexpr double kD4[] = {0.784039221720067e-03, -0.299072480303190e-03, -0.146384525788434e-05,
                          0.664149821546512e-04, -0.396836504717943e-04, 0.113757269706784e-04};
constexpr double kD50 = -0.336798553366358e-03;
constexpr double kD5[] = {-0.697281375836586e-04, 0.277275324495939e-03, -0.199325705161888e-03,
                          0.679778047793721e-04};
constexpr double kD60 = 0.531307936463992e-03;
constexpr double kD6[] = {-0.592166437353694e-03, 0.270878209671804e-03};
constexpr double kD70 = 0.344367606892378e-03;

// First n entries of d, then the constant term.
double temme_coefficient(double z, const double* d, int n, double constant) {
  // Horner's rule from d[n-1] down to d[0], then one more step to the constant. For example, n = 2
  // gives (d[1] z + d[0]) z + constant. n must be from 1 to the table's length.
  double v = d[n - 1];
  for (int i = n - 2; i >= 0; --i) v = v * z + d[i];
  return v * z + constant;
}

double temme_sum(double z, double u, const int (&n)[7]) {
  const double c0 = temme_coefficient(z, kD0, n[0], -kThird);
  const double c1 = temme_coefficient(z, kD1, n[1], kD10);
  const double c2 = temme_coefficient(z, kD2, n[2], kD20);
  const double c3 = temme_coefficient(z, kD3, n[3], kD30);
  const double c4 = temme_coefficient(z, kD4, n[4], kD40);
  const double c5 = temme_coefficient(z, kD5, n[5], kD50);
  const double c6 = temme_coefficient(z, kD6, n[6], kD60);
  // Horner's rule in u = 1/a, with c0..c6 as coefficients and kD70 at the top.
  return ((((((kD70 * u + c6) * u + c5) * u + c4) * u + c3) * u + c2) * u + c1) * u + c0;
}

// The sum T of the expansion for the class; about_one selects the short form used near l = 1.
double temme(int cls, bool about_one, double z, double u) {
  if (cls == 0) {
    // The counts 13, 12, 10, 8, 6, 4, 2 in kGeneral are exactly the lengths of kD0..kD6, so class
    // 0 uses every entry.
    static constexpr int kGeneral[7] = {13, 12, 10, 8, 6, 4, 2};
    static constexpr int kAboutOne[7] = {7, 6, 5, 4, 2, 2, 1};
    return temme_sum(z, u, about_one ? kAboutOne : kGeneral);
  }
  // Class 1 keeps fewer terms in both z and u, and class 2 keeps only c0, with 1 or 3 entries.
  if (cls == 1) {
    if (about_one) {
      const double c0 = temme_coefficient(z, kD0, 2, -kThird);
      const double c1 = temme_coefficient(z, kD1, 1, kD10);
      return (kD20 * u + c1) * u + c0;
    }
    const double c0 = temme_coefficient(z, kD0, 6, -kThird);
    const double c1 = temme_coefficient(z, kD1, 4, kD10);
    const double c2 = temme_coefficient(z, kD2, 1, kD20);
    return (c2 * u + c1) * u + c0;
  }
  return temme_coefficient(z, kD0, about_one ? 1 : 3, -kThird);
}

enum class outcome {
  ok,
  negative,
  zero,
  too_close,
  too_large,
  extreme,
  not_a_number,
  diverged,
  fraction_diverged
};

outcome fraction(double a, double x, double r, double acc, double& p, double& q) {
  // The fraction's tolerance is never below 5 kEps.
  const bool ok = detail::gamma_ratio_continued_fraction(a, x, r, std::max(5.0 * kEps, acc), p, q);
  return ok ? outcome::ok : outcome::fraction_diverged;
}

// a < 1: Q for a = 1/2 through erfc, a series for small x, and otherwise the continued fraction
// whose leading factor needs 1/Gamma(a + 1) rather than Gamma(a).
outcome small_shape(double a, double x, double acc, double& p, double& q) {
  if (a == 0.5) {
    detail::half_shape_ratio(x, p, q);
    return outcome::ok;
  }
  // For x below 1.1 the series runs, with its tolerance scaled by 3 / (a + 1).
  if (x < 1.1) {
    const bool ok = detail::small_shape_series(a, x, 3.0 * acc / (a + 1.0), p, q);
    return ok ? outcome::ok : outcome::diverged;
  }
  const double u = a * std::exp(a * std::log(x) - x);
  // If u underflowed for x >= 1.1, all the mass lies below x.
  if (u == 0.0) {
    p = 1.0;
    q = 0.0;
    return outcome::ok;
  }
  // 1 + reciprocal_gamma_minus_one(a) is 1/Gamma(1 + a), so r = x^a e^-x / Gamma(a), with no
  // Gamma(a) to form near a = 0.
  const double r = u * (1.0 + reciprocal_gamma_minus_one(a));
  return fraction(a, x, r, acc, p, q);
}

// Q as a finite sum when 2a is the integer m: exact where the general methods would only
// converge, for the chi-square tails with whole or half degrees of freedom.
void half_integer_sums(double a, double x, int32_t m, double& p, double& q) {
  // i = floor(a). For an integer a, Q = e^-x (1 + x + ... + x^(a-1)/(a-1)!), so a = 3 gives e^-x
  // (1 + x + x^2/2).
  const int32_t i = m / 2;
  double sum;
  double t;
  int32_t n;
  double c;
  if (a == i) {
    sum = std::exp(-x);
    t = sum;
    n = 1;
    c = 0.0;
  } else {
    // For a = i + 1/2, the sum starts at erfc(sqrt x) and t is the first added term over x / c.
    // For example, a = 1.5 gives erfc(sqrt x) + 2 sqrt(x / pi) e^-x.
    const double rtx = std::sqrt(x);
    sum = complementary_error_function(0, rtx);
    t = std::exp(-x) / (kSqrtPi * rtx);
    n = 0;
    c = -0.5;
  }
  // Each pass multiplies t by x / c. This adds i - 1 terms after e^-x for an integer a, and i
  // terms after erfc for a half-integer a.
  while (n != i) {
    n = n + 1;
    c = c + 1.0;
    t = (x * t) / c;
    sum = sum + t;
  }
  q = sum;
  p = 1.0 - sum;
}

// Large a with x within 40% of a: Temme's uniform expansion, where neither the series nor the
// continued fraction converges in few terms. y = a z with z = log_remainder(x / a).
outcome temme_region(double a, double l, double s, double z, double y, int cls,
                     const accuracy_class& k, double& p, double& q) {
  const double rta = std::sqrt(a);
  // s = 1 - x/a, so about_one means x lies within e0 / sqrt(a) of a in relative terms.
  const bool about_one = std::fabs(s) <= k.e0 / rta;
  double c;
  double w;
  if (about_one) {
    // Beyond this size of a, the short form is refused as too_large.
    if (a * kEpsSquared > 3.28e-3) return outcome::too_large;
    // c = 1 - y begins the series of exp(-y), which the other branch evaluates in full.
    c = 1.0 - y;
    w = (0.5 - std::sqrt(y) * (1.0 - y / 3.0) / kSqrtPi) / c;
  } else {
    // When s is within 2 kEps of zero and a is this large, the case is refused.
    if (std::fabs(s) <= 2.0 * kEps && a * kEpsSquared > 3.28e-3) return outcome::extreme;
    c = std::exp(-y);
    w = 0.5 * complementary_error_function(1, std::sqrt(y));
  }
  const double u = 1.0 / a;
  double zz = std::sqrt(z + z);
  // zz takes the sign of x - a.
  if (l < 1.0) zz = -zz;
  // Class 0 also takes the short sum when |s| <= 1e-3.
  const double t = temme(cls, about_one || (cls == 0 && std::fabs(s) <= 1e-3), zz, u);
  // The tail on the far side of a is computed directly and the other tail by subtraction: Q for x
  // >= a, P for x < a.
  if (l >= 1.0) {
    q = c * (w + kOneOverSqrt2Pi * t / rta);
    p = 1.0 - q;
  } else {
    p = c * (w - kOneOverSqrt2Pi * t / rta);
    q = 1.0 - p;
  }
  return outcome::ok;
}

}  // namespace

namespace detail {

bool series_for_p(double a, double x, double r, double acc, double& p, double& q) {
  // wk keeps the leading terms x^k / ((a+1)...(a+k)) until one falls to 1e-3, at most 20. The
  // small remainder is summed first and the kept terms are added afterwards, largest last.
  double wk[20];
  double apn = a + 1.0;
  double t = x / apn;
  wk[0] = t;
  int n = 2;
  for (; n <= 20; ++n) {
    apn = apn + 1.0;
    t = t * (x / apn);
    if (t <= 1e-3) break;
    wk[n - 1] = t;
  }
  // If no term fell to 1e-3, the loop leaves n at 21. Setting it to 20 makes the add-back skip
  // wk[19], which is already in sum as t.
  if (n > 20) n = 20;
  double sum = t;
  const double tol = 0.5 * acc;
  int32_t terms = 0;
  do {
    if (++terms > kMaxSeriesTerms) return false;
    apn = apn + 1.0;
    t = t * (x / apn);
    sum = sum + t;
  } while (t > tol);
  for (int m = n - 1; m >= 1; --m) sum = sum + wk[m - 1];
  // P = (r / a)(1 + sum), and Q follows by subtraction.
  p = (r / a) * (1.0 + sum);
  q = 1.0 - p;
  return true;
}

bool asymptotic_for_q(double a, double x, double r, double acc, double& p, double& q) {
  double wk[20];
  // The terms (a-1)(a-2).../x^k change sign once a - k < 0, so they are compared by magnitude.
  double amn = a - 1.0;
  double t = amn / x;
  wk[0] = t;
  int n = 2;
  for (; n <= 20; ++n) {
    amn = amn - 1.0;
    t = t * (amn / x);
    if (std::fabs(t) <= 1e-3) break;
    wk[n - 1] = t;
  }
  if (n > 20) n = 20;
  double sum = t;
  // Unlike the series for P, this loop tests before adding its first term.
  for (int32_t terms = 0; std::fabs(t) > acc;) {
    if (++terms > kMaxSeriesTerms) return false;
    amn = amn - 1.0;
    t = t * (amn / x);
    sum = sum + t;
  }
  for (int m = n - 1; m >= 1; --m) sum = sum + wk[m - 1];
  // Q = (r / x)(1 + sum), and P follows by subtraction.
  q = (r / x) * (1.0 + sum);
  p = 1.0 - q;
  return true;
}

}  // namespace detail

namespace {

outcome incomplete_gamma(double a, double x, double& p, double& q, int32_t accuracy) {
  if (std::isnan(a) || std::isnan(x)) return outcome::not_a_number;
  if (a < 0.0 || x < 0.0) return outcome::negative;
  // a = x = 0 has no defined answer.
  if (a == 0.0 && x == 0.0) return outcome::zero;
  // The whole mass lies on one side of x.
  const auto by_side = [&] {
    p = x <= a ? 0.0 : 1.0;
    q = x <= a ? 1.0 : 0.0;
    return outcome::ok;
  };
  // With one argument zero, x = 0 gives p = 0, and a = 0 with x > 0 gives p = 1.
  if (a * x == 0.0) return by_side();
  if (std::isinf(x)) {
    // Infinite a and x cannot be ordered.
    if (std::isinf(a)) return outcome::too_close;
    return by_side();
  }

  // Any accuracy other than 0 or 1, including negative values, selects class 2.
  const int cls = accuracy == 0 ? 0 : accuracy == 1 ? 1 : 2;
  const accuracy_class& k = kClasses[cls];
  const double acc = std::max(k.acc0, kEps);
  double r;

  // a < 1 takes its own route and returns from there.
  if (a < 1.0) return small_shape(a, x, acc, p, q);

  if (a < k.big) {
    // Finite sums are used only for a <= x < x0 with 2a an integer; for example, a = 2.5 gives m =
    // 5.
    if (a <= x && x < k.x0) {
      const double twoa = a + a;
      const int32_t m = static_cast<int32_t>(twoa);
      if (twoa == m) {
        half_integer_sums(a, x, m, p, q);
        return outcome::ok;
      }
    }
    // r = x^a e^-x / Gamma(a), the factor that the three methods below share.
    r = std::exp(a * std::log(x) - x) / gamma_function(a);
  } else {
    const double l = x / a;
    // l can be 0 for a nonzero x when x / a underflows.
    if (l == 0.0) {
      p = 0.0;
      q = 1.0;
      return outcome::ok;
    }
    const double s = 1.0 - l;
    const double z = log_remainder(l);
    // A value of a z at least 700 puts x deep in one tail. When s is this close to 0, the case is
    // reported instead.
    if (z >= 700.0 / a) {
      if (std::fabs(s) <= 2.0 * kEps) return outcome::too_close;
      return by_side();
    }
    const double y = a * z;
    if (std::fabs(s) <= k.e0 / std::sqrt(a) || std::fabs(s) <= 0.4) {
      return temme_region(a, l, s, z, y, cls, k, p, q);
    }
    // Leading factor e^-x x^a / Gamma(a) through Stirling's series.
    const double rta = std::sqrt(a);
    const double v = (1.0 / a) * (1.0 / a);
    // -105/(1260 a) = -1/(12 a) is the leading term of minus the Stirling correction, and the next
    // term is 1/(360 a^3).
    const double t1 = (((0.75 * v - 1.0) * v + 3.5) * v - 105.0) / (a * 1260.0) - y;
    r = kOneOverSqrt2Pi * rta * std::exp(t1);
  }

  if (r == 0.0) return by_side();
  // P comes from its series when x <= max(a, ln 10), from the fraction below x0, and from the
  // asymptotic series for Q from x0 on.
  if (x <= std::max(a, kLn10)) {
    if (!detail::series_for_p(a, x, r, acc, p, q)) return outcome::diverged;
  } else if (x < k.x0) {
    return fraction(a, x, r, acc, p, q);
  } else if (!detail::asymptotic_for_q(a, x, r, acc, p, q)) {
    return outcome::diverged;
  }
  return outcome::ok;
}

std::string_view gamma_inc_message(outcome o) {
  switch (o) {
    case outcome::negative:
      return "Argument a or x was negative.";
    case outcome::zero:
      return "Argument a or x was zero.";
    case outcome::too_close:
      return "Arguments a and x are too close.";
    case outcome::too_large:
      return "Argument a was too large.";
    case outcome::extreme:
      return "Argument a is extremely large or x is very close to a.";
    case outcome::not_a_number:
      return "Argument a or x was not a number.";
    case outcome::diverged:
      return "A series for these a and x did not converge.";
    case outcome::fraction_diverged:
      return "A continued fraction for these a and x did not converge.";
    case outcome::ok:
      break;
  }
  // ok has no message, and both callers return before asking for one.
  return "";
}

std::string_view gratio_message(outcome o) {
  switch (o) {
    case outcome::negative:
      return "Error in routine gratio -- a or x was negative.";
    case outcome::zero:
      return "Error in routine gratio -- a or x was zero.";
    case outcome::too_close:
    case outcome::too_large:
    case outcome::extreme:
      return "Error in routine gratio -- p and q are indeterminate.";
    case outcome::not_a_number:
      return "Error in routine gratio -- a or x was not a number.";
    case outcome::diverged:
      return "Error in routine gratio -- a series did not converge.";
    case outcome::fraction_diverged:
      return "Error in routine gratio -- a continued fraction did not converge.";
    case outcome::ok:
      break;
  }
  return "";
}

}  // namespace

int32_t gamma_inc(double a, double x, double& p, double& q, int32_t accuracy, error_type& err) {
  const outcome o = incomplete_gamma(a, x, p, q, accuracy);
  if (o == outcome::ok) return 0;
  // Except for negative or NaN input, p is set to 2, a value no probability takes.
  if (o != outcome::negative && o != outcome::not_a_number) p = 2.0;
  return report_error(err, location("gamma_inc", "cdf"), {gamma_inc_message(o)});
}

int32_t gratio(double a, double x, double& p, double& q, int32_t accuracy, error_type& err) {
  const outcome o = incomplete_gamma(a, x, p, q, accuracy);
  if (o == outcome::ok) return 0;
  // This is the same computation as gamma_inc with its own messages, and p is not overwritten on
  // failure.
  return report_error(err, location("gratio", "cdf"), {gratio_message(o)});
}

}  // namespace zoq::cdf
