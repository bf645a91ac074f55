/*
 * Evaluates the elementary special functions of the cdf module by rational approximations, each
 * applied after a range reduction. Every numerator and denominator goes through horner over a
 * constexpr coefficient table. The logarithm remainders share rlog_kernel, and gamma_ratio_small_a
 * hands each case to one of three detail routines: half_shape_ratio (built on the error
 * functions), small_shape_series (built on reciprocal_gamma_minus_one and exp_minus_one) or the
 * continued fraction. Nothing is shared but read-only tables, so the functions may be called in
 * any order.
 */
#include "core/numerics/cdf_special.h"

#include <cmath>
#include <cstddef>
#include <limits>

namespace zoq::cdf {
namespace {

// Horner's rule with the coefficients from the highest power down, in the nesting the
// published approximations use: ((c[0] x + c[1]) x + c[2]) ... + c[n-1].
template <std::size_t N>
double horner(double x, const double (&c)[N]) {
  // c[0] is the highest-power coefficient. For c = {2, 3, 5} and x = 2, v goes 2, then 2*2+3 = 7,
  // then 7*2+5 = 19, which is 2x^2 + 3x + 5.
  double v = c[0];
  for (std::size_t i = 1; i < N; ++i) v = v * x + c[i];
  return v;
}

constexpr double kOneOverSqrtPi = 0.564189583547756;
constexpr double kMinExpArgument = -708.3893345680835;
constexpr double kMaxExpArgument = 709.7756150662599;
constexpr double kLargestDouble = 1.7976931348623157e308;

// erf and erfc, |x| <= 0.5, in t = x^2; the numerator's constant term is a(5) + 1, added last.
constexpr double kErfSmallNum[] = {0.771058495001320e-04, -0.133733772997339e-02, 0.323076579225834e-01,
                                   0.479137145607681e-01, 0.128379167095513e+00};
constexpr double kErfSmallDen[] = {0.301048631703895e-02, 0.538971687740286e-01, 0.375795757275549e+00, 1.0};
// 0.5 < |x| <= 4: exp(x^2) erfc(|x|).
constexpr double kErfMidNum[] = {-1.36864857382717e-07, 5.64195517478974e-01, 7.21175825088309e+00,
                                 4.31622272220567e+01,  1.52989285046940e+02, 3.39320816734344e+02,
                                 4.51918953711873e+02,  3.00459261020162e+02};
constexpr double kErfMidDen[] = {1.00000000000000e+00, 1.27827273196294e+01, 7.70001529352295e+01,
                                 2.77585444743988e+02, 6.38980264465631e+02, 9.31354094850610e+02,
                                 7.90950925327898e+02, 3.00459260956983e+02};
// |x| > 4, in t = 1/x^2.
constexpr double kErfTailNum[] = {2.10144126479064e+00, 2.62370141675169e+01, 2.13688200555087e+01,
                                  4.65807828718470e+00, 2.82094791773523e-01};
constexpr double kErfTailDen[] = {9.41537750555460e+01, 1.87114811799590e+02, 9.90191814623914e+01,
                                  1.80124575948747e+01, 1.0};

// Gives erf(x)/x for |x| <= 0.5, since error_function returns x times it there;
// complementary_error_function takes 1 minus x times it.
double erf_small_ratio(double t) { return (horner(t, kErfSmallNum) + 1.0) / horner(t, kErfSmallDen); }

// Gamma(1 + x), 0 <= x < 1.
constexpr double kGammaNum[] = {0.539637273585445e-03, 0.261939260042690e-02, 0.204493667594920e-01,
                                0.730981088720487e-01, 0.279648642639792e+00, 0.553413866010467e+00,
                                1.0e0};
constexpr double kGammaDen[] = {-0.832979206704073e-03, 0.470059485860584e-02, 0.225211131035340e-01,
                                -0.170458969313360e+00, -0.567902761974940e-01, 0.113062953091122e+01,
                                1.0e0};

// ln Gamma(1 + a): a < 0.6 and a >= 0.6.
constexpr double kLgam1LowNum[] = {-0.271935708322958e-02, -0.673562214325671e-01, -0.402055799310489e+00,
                                   -0.780427615533591e+00, -0.168860593646662e+00, 0.844203922187225e+00,
                                   0.577215664901533e+00};
constexpr double kLgam1LowDen[] = {0.667465618796164e-03, 0.325038868253937e-01, 0.361951990101499e+00,
                                   0.156875193295039e+01, 0.312755088914843e+01, 0.288743195473681e+01,
                                   1.0};
constexpr double kLgam1HighNum[] = {0.497958207639485e-03, 0.170502484022650e-01, 0.156513060486551e+00,
                                    0.565221050691933e+00, 0.848044614534529e+00, 0.422784335098467e+00};
constexpr double kLgam1HighDen[] = {0.116165475989616e-03, 0.713309612391000e-02, 0.101552187439830e+00,
                                    0.548042109832463e+00, 0.124313399877507e+01, 1.0};

// Stirling correction coefficients c5 .. c0.
constexpr double kStirling[] = {-0.00165322962780713, 0.000837308034031215, -0.00059520293135187,
                                0.00079365066682539,  -0.00277777777760991, 0.0833333333333333};

// psi on [0.5, 3] about its positive zero, and for x > 3 in w = 1/x^2 (numerator times w).
constexpr double kPsiMidNum[] = {0.895385022981970e-02, 0.477762828042627e+01, 0.142441585084029e+03,
                                 0.118645200713425e+04, 0.363351846806499e+04, 0.413810161269013e+04,
                                 0.130560269827897e+04};
constexpr double kPsiMidDen[] = {1.0,
                                 0.448452573429826e+02,
                                 0.520752771467162e+03,
                                 0.221000799247830e+04,
                                 0.364127349079381e+04,
                                 0.190831076596300e+04,
                                 0.691091682714533e-05};
constexpr double kPsiTailNum[] = {-0.212940445131011e+01, -0.701677227766759e+01, -0.448616543918019e+01,
                                  -0.648157123766197e+00, 0.0};
constexpr double kPsiTailDen[] = {1.0, 0.322703493791143e+02, 0.892920700481861e+02, 0.546117738103215e+02,
                                  0.777788548522962e+01};
constexpr double kPsiZero = 1.4616321449683622;
constexpr double kPiOver4 = 0.785398163397448;
constexpr double kPsiLargest = 2147483647.0;

// ln(1 + a), |a| <= 0.375, in t^2 with t = a/(a + 2).
constexpr double kLog1pNum[] = {-0.178874546012214e-01, 0.405303492862024e+00, -0.129418923021993e+01, 1.0};
constexpr double kLog1pDen[] = {-0.845104217945565e-01, 0.747811014037616e+00, -0.162752256355323e+01, 1.0};

// x - 1 - ln x and a - ln(1 + a) near their zero.
constexpr double kRlogNum[] = {0.620886815375787e-02, -0.224696413112536e+00, 0.333333333333333e+00};
constexpr double kRlogDen[] = {0.354508718369557e+00, -0.127408923933623e+01, 1.0};
constexpr double kRlogShiftLow = 0.0566749439387324;
constexpr double kRlogShiftHigh = 0.0456512608815524;

// Gives u - ln(1 + u) plus w1. With u = x - 1 and w1 = 0 this is x - 1 - ln x. The callers pass a
// rescaled u and put into w1 the terms the rescaling moves out of the kernel.
double rlog_kernel(double u, double w1) {
  const double r = u / (u + 2.0);
  const double t = r * r;
  const double w = horner(t, kRlogNum) / horner(t, kRlogDen);
  return 2.0 * t * (1.0 / (1.0 - r) - r * w) + w1;
}

// exp(x) - 1, |x| <= 0.15.
constexpr double kExpm1Num[] = {0.238082361044469e-01, 0.914041914819518e-09, 1.0};
constexpr double kExpm1Den[] = {0.595130811860248e-03, -0.119041179760821e-01, 0.107141568980644e+00,
                                -0.499999999085958e+00, 1.0};

// 1/Gamma(a + 1) - 1: t > 0 and t < 0.
constexpr double kRgam1PosNum[] = {0.589597428611429e-03, -0.514889771323592e-02, 0.766968181649490e-02,
                                   0.597275330452234e-01, -0.230975380857675e+00, -0.409078193005776e+00,
                                   0.577215664901533e+00};
constexpr double kRgam1PosDen[] = {0.423244297896961e-02, 0.261132021441447e-01, 0.158451672430138e+00,
                                   0.427569613095214e+00, 1.0};
constexpr double kRgam1NegNum[] = {-0.132674909766242e-03, 0.266505979058923e-03, 0.223047661158249e-02,
                                   -0.118290993445146e-01, 0.930357293360349e-03, 0.118378989872749e+00,
                                   -0.244757765222226e+00, -0.771330383816272e+00, -0.422784335098468e+00};
constexpr double kRgam1NegDen[] = {0.559398236957378e-01, 0.273076135303957e+00, 1.0};

}  // namespace

// Splits |x| into three ranges. Up to 0.5 it forms 1 - erf. Up to 4, r approximates exp(x^2)
// erfc(|x|). Beyond 4 it uses an expansion in 1/x^2. Negative x then uses erfc(x) = 2 - erfc(-x),
// scaled by exp(x^2) when flag is nonzero.
double complementary_error_function(int32_t flag, double x) {
  const double ax = std::fabs(x);
  if (ax <= 0.5) {
    const double t = x * x;
    const double v = 1.0 - x * erf_small_ratio(t);
    return flag == 0 ? v : std::exp(t) * v;
  }
  double r;
  if (ax <= 4.0) {
    r = horner(ax, kErfMidNum) / horner(ax, kErfMidDen);
  } else {
    // At or below -5.6 the erfc(|x|) part is dropped, leaving 2, or 2 exp(x^2) when scaled.
    if (x <= -5.6) return flag == 0 ? 2.0 : 2.0 * std::exp(x * x);
    // Here exp(-x^2) would fall below the exponent limit, so the unscaled value is returned as 0.
    if (flag == 0 && (x > 100.0 || x * x > -kMinExpArgument)) return 0.0;
    const double t = 1.0 / (x * x);
    r = (kOneOverSqrtPi - t * horner(t, kErfTailNum) / horner(t, kErfTailDen)) / ax;
  }
  if (flag == 0) {
    const double v = std::exp(-(x * x)) * r;
    return x < 0.0 ? 2.0 - v : v;
  }
  if (x < 0.0) {
    const double e = std::exp(x * x);
    // Unscaled, this would be 2 - exp(-x^2) r; scaled by e = exp(x^2), it becomes 2e - r.
    return (e - r) + e;
  }
  return r;
}

// Odd in x: the value is built from |x| and its sign is restored at the end. Up to 4 the value is
// 1 - erfc through the same approximant erfc uses. From 5.8 on it is exactly 1.
double error_function(double x) {
  const double ax = std::fabs(x);
  if (ax <= 0.5) return x * erf_small_ratio(x * x);
  double v;
  if (ax <= 4.0) {
    v = 1.0 - std::exp(-(x * x)) * horner(ax, kErfMidNum) / horner(ax, kErfMidDen);
  } else if (ax < 5.8) {
    const double x2 = x * x;
    const double t = 1.0 / x2;
    // This equals the tail form in complementary_error_function, since t = 1/x2.
    const double r = (kOneOverSqrtPi - horner(t, kErfTailNum) / (x2 * horner(t, kErfTailDen))) / ax;
    v = 1.0 - std::exp(-x2) * r;
  } else if (ax >= 5.8) {
    v = 1.0;
  } else {
    return x;  // NaN
  }
  return x < 0.0 ? -v : v;
}

// For |a| < 15 the recurrence moves a to 1 + x with x in [0, 1), and t collects the factors. For a
// = 3.5, m = 2 and t = 2.5 * 1.5 = 3.75 with x = 0.5, so Gamma(3.5) = 3.75 Gamma(1.5). For a =
// -1.5, t = (-1.5)(-0.5)(0.5) = 0.375 with x = 0.5, and the result is Gamma(1.5)/0.375.
double gamma_function(double a) {
  if (std::isnan(a)) return a;
  if (std::fabs(a) < 15.0) {
    double t = 1.0;
    double x = a;
    const int32_t m = static_cast<int32_t>(a) - 1;
    if (m > 0) {
      for (int32_t j = 1; j <= m; ++j) {
        x = x - 1.0;
        t = x * t;
      }
      x = x - 1.0;
    } else if (m == 0) {
      x = a - 1.0;
    } else {
      t = a;
      if (a <= 0.0) {
        for (int32_t j = 1; j <= -m - 1; ++j) {
          x = x + 1.0;
          t = x * t;
        }
        x = (x + 0.5) + 0.5;
        t = x * t;
        // A factor of zero means a is a non-positive integer, which is a pole.
        if (t == 0.0) return 0.0;
      }
      // Near a pole, or a tiny a: 1/t is the whole answer unless it overflows.
      if (std::fabs(t) < 1e-30) {
        // If |t| times the largest double is at most 1.0001, then 1/t would overflow.
        if (std::fabs(t) * kLargestDouble <= 1.0001) return 0.0;
        return 1.0 / t;
      }
    }
    const double g = horner(x, kGammaNum) / horner(x, kGammaDen);
    return a < 1.0 ? g / t : g * t;
  }
  if (std::fabs(a) >= 1000.0) return 0.0;
  constexpr double kPi = 3.1415926535898;
  double x = a;
  double s = 0.0;
  if (a < 0.0) {
    x = -a;
    const int32_t n = static_cast<int32_t>(x);
    double t = x - n;
    if (t > 0.9) t = 1.0 - t;
    // For negative a the reflection formula is used with x = -a. s holds sin(pi t)/pi, with t
    // folded into [0, 0.9] by sin(pi t) = sin(pi(1 - t)), and its sign set by the parity of n. s =
    // 0 marks an integer, a pole.
    s = std::sin(kPi * t) / kPi;
    if (n % 2 == 0) s = -s;
    if (s == 0.0) return 0.0;
  }
  const double u = 1.0 / (x * x);
  const double g = ((((0.000820756370353826 * u - 0.000595156336428591) * u + 0.000793650663183693) * u -
                     0.00277777777770481) * u + 0.0833333333333333) / x;
  // w is ln Gamma(x) by Stirling's formula, with the correction series g in u = 1/x^2.
  const double w = (0.4189385332046727 + g) + (x - 0.5) * (std::log(x) - 1.0);
  // Past this cutoff exp(w) is not finite, so the overflow value 0 is returned.
  if (w > 709.7685173101092) return 0.0;
  const double gam = std::exp(w);
  return a < 0.0 ? (1.0 / (gam * s)) / x : gam;
}

double log_gamma_one_plus(double a) {
  // Both forms carry a factor that vanishes where ln Gamma(1 + a) does: -a here, x = a - 1 in the
  // second. So ln Gamma(1) and ln Gamma(2) come out exactly 0.
  if (a < 0.6) return -a * (horner(a, kLgam1LowNum) / horner(a, kLgam1LowDen));
  const double x = (a - 0.5) - 0.5;
  return x * (horner(x, kLgam1HighNum) / horner(x, kLgam1HighDen));
}

double log_gamma_correction(double a, double b) {
  if (std::isnan(a + b)) return a + b;
  // The result is symmetric in a and b, so the smaller argument is taken as a0. Then h <= 1 and x
  // = b0/(a0 + b0) lies in [0.5, 1).
  const double a0 = std::fmin(a, b);
  const double b0 = std::fmax(a, b);
  const double h = a0 / b0;
  const double c = h / (1.0 + h);
  const double x = 1.0 / (1.0 + h);
  const double x2 = x * x;
  // s_n = (1 - x^n)/(1 - x), the sums that turn del(b0) - del(a0 + b0) into one series.
  const double s3 = 1.0 + (x + x2);
  const double s5 = 1.0 + (x + x2 * s3);
  const double s7 = 1.0 + (x + x2 * s5);
  const double s9 = 1.0 + (x + x2 * s7);
  const double s11 = 1.0 + (x + x2 * s9);
  const double* cc = kStirling;  // c5 .. c0
  double t = (1.0 / b0) * (1.0 / b0);
  double w = ((((cc[0] * s11 * t + cc[1] * s9) * t + cc[2] * s7) * t + cc[3] * s5) * t + cc[4] * s3) * t + cc[5];
  w = w * (c / b0);
  t = (1.0 / a0) * (1.0 / a0);
  // The first term is del(a0) from the c5 .. c0 series in 1/a0^2; w holds del(b0) - del(a0 + b0).
  return horner(t, kStirling) / a0 + w;
}

double digamma(double x) {
  double aug = 0.0;
  if (x < 0.5) {
    // For tiny x, psi(x) is taken as -1/x + psi(1 - x); x = 0 returns 0.
    if (std::fabs(x) <= 1e-9) {
      if (x == 0.0) return 0.0;
      aug = -1.0 / x;
    } else {
      // psi(1 - x) - psi(x) = pi / tan(pi x), with the argument reduced to [0, pi/4].
      double w = -x;
      double sgn = kPiOver4;
      if (w <= 0.0) {
        w = -w;
        sgn = -sgn;
      }
      if (w >= kPsiLargest) return 0.0;
      w = w - static_cast<int32_t>(w);
      // Worked case for x = 0.25: w = 0.25 and sgn = -pi/4. Then nq = 1 and w folds to 1, so z =
      // pi/4 and n = 1. The result is aug = -pi/4 * 4 tan(pi/4) = -pi, matching psi(0.25) =
      // psi(0.75) - pi.
      const int32_t nq = static_cast<int32_t>(w * 4.0);
      w = 4.0 * (w - nq * 0.25);
      if (nq % 2 != 0) w = 1.0 - w;
      const double z = kPiOver4 * w;
      if ((nq / 2) % 2 != 0) sgn = -sgn;
      const int32_t n = (nq + 1) / 2;
      if (n % 2 != 0) {
        aug = sgn * ((std::sin(z) / std::cos(z)) * 4.0);
      } else {
        if (z == 0.0) return 0.0;
        aug = sgn * ((std::cos(z) / std::sin(z)) * 4.0);
      }
    }
    x = 1.0 - x;
  }
  // The factor (x - kPsiZero) makes the value vanish at psi's positive zero.
  if (x <= 3.0) return horner(x, kPsiMidNum) / horner(x, kPsiMidDen) * (x - kPsiZero) + aug;
  // For x < kPsiLargest the value is ln x - 0.5/x plus a rational term in 1/x^2; beyond that only
  // ln x (plus aug) remains.
  if (x < kPsiLargest) {
    const double w = 1.0 / (x * x);
    aug = horner(w, kPsiTailNum) / horner(w, kPsiTailDen) - 0.5 / x + aug;
  }
  return aug + std::log(x);
}

double log_one_plus(double a) {
  if (std::fabs(a) > 0.375) return std::log(1.0 + a);
  // Writes ln(1 + a) as 2 atanh(t), with t = a/(a + 2), so the rational part needs only even
  // powers of t.
  const double t = a / (a + 2.0);
  const double t2 = t * t;
  return 2.0 * t * (horner(t2, kLog1pNum) / horner(t2, kLog1pDen));
}

double log_remainder(double x) {
  // Outside [0.61, 1.57] the direct difference loses nothing worth guarding.
  if (x < 0.61 || x > 1.57) return ((x - 0.5) - 0.5) - std::log(x);
  if (x < 0.82) {
    // Writes x as 0.7(1 + u), so u stays small; the shift constant and -0.3u carry the rest.
    const double u = (x - 0.7) / 0.7;
    return rlog_kernel(u, kRlogShiftLow - u * 0.3);
  }
  if (x > 1.18) {
    // Writes x as (4/3)(1 + u); the shift constant and u/3 carry the rest.
    const double u = 0.75 * x - 1.0;
    return rlog_kernel(u, kRlogShiftHigh + u / 3.0);
  }
  return rlog_kernel((x - 0.5) - 0.5, 0.0);
}

double log_one_plus_remainder(double a) {
  // Same scheme as log_remainder, with x = 1 + a. Here h = (a + 0.3)/0.7 gives 1 + a = 0.7(1 + h),
  // and h = 0.75a - 0.25 gives 1 + a = (4/3)(1 + h).
  if (a < -0.39 || a > 0.57) return a - std::log((a + 0.5) + 0.5);
  if (a < -0.18) {
    const double h = (a + 0.3) / 0.7;
    return rlog_kernel(h, kRlogShiftLow - h * 0.3);
  }
  if (a > 0.18) {
    const double h = 0.75 * a - 0.25;
    return rlog_kernel(h, kRlogShiftHigh + h / 3.0);
  }
  return rlog_kernel(a, 0.0);
}

double exp_minus_one(double x) {
  if (std::fabs(x) <= 0.15) return x * (horner(x, kExpm1Num) / horner(x, kExpm1Den));
  const double w = std::exp(x);
  // Both forms avoid writing exp(x) - 1 with the subtraction last on a bare 1.
  if (x > 0.0) return w * (1.0 - 1.0 / w);
  return (w - 0.5) - 0.5;
}

double exp_sum(int32_t mu, double x) {
  const double w = mu + x;
  if (x > 0.0) {
    // A single exponential is taken only when mu and x do not share a sign and w keeps the sign of
    // x, so |w| <= |x|. For mu = -700 and x = 1.5, w = -698.5, so the product exp(-700) exp(1.5)
    // is formed instead.
    if (mu <= 0 && w >= 0.0) return std::exp(w);
  } else if (mu >= 0 && w <= 0.0) {
    return std::exp(w);
  }
  return std::exp(static_cast<double>(mu)) * std::exp(x);
}

double exp_argument_limit(int32_t flag) { return flag != 0 ? kMinExpArgument : kMaxExpArgument; }

double machine_constant(int32_t i) {
  switch (i) {
    case 1:
      return 2.220446049250313e-16;
    case 2:
      return 2.2250738585072014e-308;
    case 3:
      return kLargestDouble;
    default:
      return 0.0;
  }
}

double reciprocal_gamma_minus_one(double a) {
  double t = a;
  const double d = a - 0.5;
  // t is a for a <= 0.5 and a - 1 above. At a = 0 and a = 1, t = 0 and the exact answer 0 is
  // returned.
  if (d > 0.0) t = d - 0.5;
  if (t == 0.0) return 0.0;
  if (t > 0.0) {
    const double w = horner(t, kRgam1PosNum) / horner(t, kRgam1PosDen);
    // For a > 0.5, w is taken at t = a - 1, and the result is rescaled through a = 1 + t.
    return d <= 0.0 ? a * w : (t / a) * ((w - 0.5) - 0.5);
  }
  const double w = horner(t, kRgam1NegNum) / horner(t, kRgam1NegDen);
  return d <= 0.0 ? a * ((w + 0.5) + 0.5) : t * w / a;
}

namespace detail {

void half_shape_ratio(double x, double& p, double& q) {
  // Uses P(0.5, x) = erf(sqrt x). Below 0.25, P is formed and Q is its complement; from 0.25 on,
  // erfc gives Q directly.
  if (x < 0.25) {
    p = error_function(std::sqrt(x));
    q = 1.0 - p;
  } else {
    q = complementary_error_function(0, std::sqrt(x));
    p = 1.0 - q;
  }
}

bool small_shape_series(double a, double x, double tol, double& p, double& q) {
  // Sums terms from n = 3 on of the alternating series j = a * sum (-1)^(n+1) x^n / (n! (a + n)).
  // The n = 1 and 2 terms are added in closed form when j is formed.
  double an = 3.0;
  double c = x;
  double sum = x / (a + 3.0);
  double t;
  int32_t terms = 0;
  do {
    if (++terms > kMaxSeriesTerms) return false;
    an = an + 1.0;
    c = -c * (x / an);
    t = c / (a + an);
    sum = sum + t;
  } while (std::fabs(t) > tol);
  // In the end P = x^a (1 - j) / Gamma(a + 1), and g = 1 + h is 1/Gamma(a + 1).
  const double j = a * x * ((sum / 6.0 - 0.5 / (a + 2.0)) * x + 1.0 / (a + 1.0));
  const double z = a * std::log(x);
  const double h = reciprocal_gamma_minus_one(a);
  const double g = 1.0 + h;
  // Form Q directly when P is not small, so that neither side loses digits to cancellation.
  const bool second_form = x >= 0.25 ? a < x / 2.59 : z > -0.13394;
  if (second_form) {
    const double l = exp_minus_one(z);
    // With l = x^a - 1, this expands to 1 - x^a g (1 - j). Rounding can push it below 0, and it is
    // clamped.
    q = (j * (1.0 + l) - l) * g - h;
    if (q < 0.0) {
      p = 1.0;
      q = 0.0;
    } else {
      p = 1.0 - q;
    }
  } else {
    p = std::exp(z) * g * (1.0 - j);
    q = 1.0 - p;
  }
  return true;
}

bool gamma_ratio_continued_fraction(double a, double x, double r, double tol, double& p, double& q) {
  double a2nm1 = 1.0;
  double a2n = 1.0;
  double b2nm1 = x;
  double b2n = x + (1.0 - a);
  double c = 1.0;
  double am0;
  double an0;
  int32_t terms = 0;
  do {
    if (++terms > kMaxSeriesTerms) return false;
    // Each pass adds two steps of the fraction's recurrence for numerators and denominators. am0
    // and an0 are the two new convergents, and they are compared for agreement.
    a2nm1 = x * a2n + c * a2nm1;
    b2nm1 = x * b2n + c * b2nm1;
    am0 = a2nm1 / b2nm1;
    c = c + 1.0;
    const double cma = c - a;
    a2n = a2nm1 + cma * a2n;
    b2n = b2nm1 + cma * b2n;
    an0 = a2n / b2n;
  } while (std::fabs(an0 - am0) >= tol * std::fabs(an0));  // a NaN ends the loop
  if (std::isnan(an0)) return false;
  q = r * an0;
  p = 1.0 - q;
  return true;
}

}  // namespace detail

bool gamma_ratio_small_a(double a, double x, double r, double& p, double& q, double eps) {
  bool ok = true;
  // A zero a or x takes the step-function limit. For x = 0 (and a > 0), P = 0; for a = 0 and x >
  // 0, P = 1.
  if (a * x == 0.0) {
    p = x <= a ? 0.0 : 1.0;
    q = x <= a ? 1.0 : 0.0;
  } else if (a == 0.5) {
    detail::half_shape_ratio(x, p, q);
  } else if (x < 1.1) {
    // Only the continued fraction uses r. The series is given a tolerance narrowed by 0.1/(a + 1).
    ok = detail::small_shape_series(a, x, 0.1 * eps / (a + 1.0), p, q);
  } else {
    ok = detail::gamma_ratio_continued_fraction(a, x, r, eps, p, q);
  }
  if (!ok) p = q = std::numeric_limits<double>::quiet_NaN();
  return ok;
}

}  // namespace zoq::cdf
