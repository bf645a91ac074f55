// Normal, exponential, gamma, chi-square and t variates of module random_generator.
// The normal, exponential and gamma samplers are Ahrens and Dieter's algorithms FL (Math. Comp.
// 27, 1973), SA (CACM 15, 1972), GD (CACM 25, 1982) and GS (Computing 12, 1974), consuming
// uniforms in the published order so that streams are reproducible draw for draw. Their
// constants are the published single-precision values, widened to double.
#include <cmath>

#include "core/errors/report.h"
#include "core/numerics/random_generator.h"
#include "core/numerics/random_generator_messages.h"

namespace zoq::random_generator {

namespace {

// Natural logarithm in single precision, as the gamma sampler was calibrated.
double log_single(double x) { return static_cast<double>(std::log(static_cast<float>(x))); }

// Algorithm FL (m = 5): a(i) are the strip edges of the half-normal, each strip holding
// probability 1/32; d(i) the tail increments; t(i), h(i) the centre acceptance constants.
constexpr float kNormA[32] = {
    0.0f,       0.3917609e-1f, 0.7841241e-1f, 0.1177699f, 0.1573107f, 0.1970991f, 0.2372021f,
    0.2776904f, 0.3186394f,    0.3601299f,    0.4022501f, 0.4450965f, 0.4887764f, 0.5334097f,
    0.5791322f, 0.6260990f,    0.6744898f,    0.7245144f, 0.7764218f, 0.8305109f, 0.8871466f,
    0.9467818f, 1.009990f,     1.077516f,     1.150349f,  1.229859f,  1.318011f,  1.417797f,
    1.534121f,  1.675940f,     1.862732f,     2.153875f};
constexpr float kNormD[31] = {
    0.0f,       0.0f,       0.0f,       0.0f,       0.0f,       0.2636843f, 0.2425085f, 0.2255674f,
    0.2116342f, 0.1999243f, 0.1899108f, 0.1812252f, 0.1736014f, 0.1668419f, 0.1607967f, 0.1553497f,
    0.1504094f, 0.1459026f, 0.1417700f, 0.1379632f, 0.1344418f, 0.1311722f, 0.1281260f, 0.1252791f,
    0.1226109f, 0.1201036f, 0.1177417f, 0.1155119f, 0.1134023f, 0.1114027f, 0.1095039f};
constexpr float kNormT[31] = {
    0.7673828e-3f, 0.2306870e-2f, 0.3860618e-2f, 0.5438454e-2f, 0.7050699e-2f, 0.8708396e-2f,
    0.1042357e-1f, 0.1220953e-1f, 0.1408125e-1f, 0.1605579e-1f, 0.1815290e-1f, 0.2039573e-1f,
    0.2281177e-1f, 0.2543407e-1f, 0.2830296e-1f, 0.3146822e-1f, 0.3499233e-1f, 0.3895483e-1f,
    0.4345878e-1f, 0.4864035e-1f, 0.5468334e-1f, 0.6184222e-1f, 0.7047983e-1f, 0.8113195e-1f,
    0.9462444e-1f, 0.1123001f,    0.1364980f,    0.1716886f,    0.2276241f,    0.3304980f,
    0.5847031f};
constexpr float kNormH[31] = {
    0.3920617e-1f, 0.3932705e-1f, 0.3950999e-1f, 0.3975703e-1f, 0.4007093e-1f, 0.4045533e-1f,
    0.4091481e-1f, 0.4145507e-1f, 0.4208311e-1f, 0.4280748e-1f, 0.4363863e-1f, 0.4458932e-1f,
    0.4567523e-1f, 0.4691571e-1f, 0.4833487e-1f, 0.4996298e-1f, 0.5183859e-1f, 0.5401138e-1f,
    0.5654656e-1f, 0.5953130e-1f, 0.6308489e-1f, 0.6737503e-1f, 0.7264544e-1f, 0.7926471e-1f,
    0.8781922e-1f, 0.9930398e-1f, 0.1155599f,    0.1404344f,    0.1836142f,    0.2790016f,
    0.7010474f};

// Algorithm SA: q(k) = sum over j <= k of (ln 2)^j / j!.
constexpr float kExpQ[8] = {0.6931472f, 0.9333737f, 0.9888778f, 0.9984959f,
                            0.9998293f, 0.9999833f, 0.9999986f, 0.9999999f};

// 1-based access to the published tables.
double a_(int i) { return kNormA[i - 1]; }
double d_(int i) { return kNormD[i - 1]; }
double t_(int i) { return kNormT[i - 1]; }
double h_(int i) { return kNormH[i - 1]; }

// A failing uniform (an unseeded record) reports only its own line; callers add theirs.
int32_t draw(random_state_type& state, double& u, error_type& err) {
  return ran_unit_uniform(state, u, err);
}

// Forsythe's comparison chain: ustar is accepted when it exceeds tt; otherwise uniforms are drawn
// while they stay at or below the last one, and the outcome depends on where the chain breaks.
int32_t forsythe_chain(random_state_type& state, double ustar, double tt, bool& accepted, error_type& err) {
  double u = 0.0;
  for (;;) {
    if (ustar > tt) {
      accepted = true;
      return 0;
    }
    if (draw(state, u, err) != 0) return -1;
    if (ustar < u) {
      accepted = false;
      return 0;
    }
    tt = u;
    if (draw(state, ustar, err) != 0) return -1;
  }
}

int32_t snorm_core(random_state_type& state, double& out, error_type& err) {
  double u = 0.0, ustar = 0.0, w = 0.0, aa = 0.0;
  bool accepted = false;
  if (draw(state, u, err) != 0) return -1;
  const double s = u > 0.5 ? 1.0 : 0.0;
  u = u + u - s;
  u = 32.0 * u;
  int i = static_cast<int>(u);
  if (i == 32) i = 31;
  if (i != 0) {
    // Centre: strip i.
    ustar = u - i;
    aa = a_(i);
    for (;;) {
      if (ustar > t_(i)) {
        w = (ustar - t_(i)) * h_(i);
        break;
      }
      if (draw(state, u, err) != 0) return -1;
      w = u * (a_(i + 1) - aa);
      if (forsythe_chain(state, ustar, (0.5 * w + aa) * w, accepted, err) != 0) return -1;
      if (accepted) break;
      if (draw(state, ustar, err) != 0) return -1;
    }
  } else {
    // Tail beyond a(32).
    i = 6;
    aa = a_(32);
    u = u + u;
    while (u < 1.0) {
      aa += d_(i);
      i += 1;
      u = u + u;
    }
    u = u - 1.0;
    for (;;) {
      w = u * d_(i);
      if (draw(state, ustar, err) != 0) return -1;
      if (forsythe_chain(state, ustar, (0.5 * w + aa) * w, accepted, err) != 0) return -1;
      if (accepted) break;
      if (draw(state, u, err) != 0) return -1;
    }
  }
  const double y = aa + w;
  out = s == 1.0 ? -y : y;
  return 0;
}

int32_t sexp_core(random_state_type& state, double& out, error_type& err) {
  double a = 0.0, u = 0.0;
  if (draw(state, u, err) != 0) return -1;
  u = u + u;
  // u has single-precision resolution, so the loop ends; it continues only while u < 1.
  while (u < 1.0) {
    a += kExpQ[0];
    u = u + u;
  }
  u = u - 1.0;
  if (u <= kExpQ[0]) {
    out = a + u;
    return 0;
  }
  double ustar = 0.0, umin = 0.0;
  if (draw(state, ustar, err) != 0) return -1;
  umin = ustar;
  // u <= 1 - 2^-23 = q(8), so at most seven more uniforms.
  for (int i = 1; i < 8;) {
    if (draw(state, ustar, err) != 0) return -1;
    if (ustar < umin) umin = ustar;
    ++i;
    if (u <= kExpQ[i - 1]) break;
  }
  out = a + umin * kExpQ[0];
  return 0;
}

// Quotient q of algorithm GD for the normal deviate t.
double gd_quotient(double t, double s, double s2, double q0) {
  constexpr double a1 = 0.3333333f, a2 = -0.2500030f, a3 = 0.2000062f, a4 = -0.1662921f,
                   a5 = 0.1423657f, a6 = -0.1367177f, a7 = 0.1233795f;
  const double v = t / (s + s);
  if (std::fabs(v) <= 0.25) {
    return q0 + 0.5 * t * t * ((((((a7 * v + a6) * v + a5) * v + a4) * v + a3) * v + a2) * v + a1) * v;
  }
  return q0 - s * t + 0.25 * t * t + (s2 + s2) * log_single(1.0 + v);
}

// Algorithm GS, shape below 1 (0 allowed: the variate is then 0).
int32_t gamma_small(random_state_type& state, double a, double& out, error_type& err) {
  constexpr double exp_minus_1 = 0.3678794f;
  const double b = 1.0 + exp_minus_1 * a;
  for (;;) {
    double u = 0.0, e = 0.0;
    if (draw(state, u, err) != 0) return -1;
    const double p = b * u;
    if (p < 1.0) {
      const double x = a > 0.0 ? std::exp(log_single(p) / a) : 0.0;
      if (ran_sexp(state, e, err) != 0) return -1;
      if (e >= x) {
        out = x;
        return 0;
      }
    } else {
      const double x = -log_single((b - p) / a);
      if (ran_sexp(state, e, err) != 0) return -1;
      if (e >= (1.0 - a) * log_single(x)) {
        out = x;
        return 0;
      }
    }
  }
}

// Algorithm GD, shape 1 or more; every set-up quantity is computed afresh on each call.
int32_t gamma_large(random_state_type& state, double a, double& out, error_type& err) {
  constexpr double sqrt32 = 5.656854f;
  constexpr double q1 = 0.04166669f, q2 = 0.02083148f, q3 = 0.00801191f, q4 = 0.00144121f,
                   q5 = -0.00007388f, q6 = 0.00024511f, q7 = 0.00024240f;
  constexpr double e1 = 1.0f, e2 = 0.4999897f, e3 = 0.1668290f, e4 = 0.0407753f, e5 = 0.0102930f;

  const double s2 = a - 0.5;
  const double s = std::sqrt(s2);
  const double d = sqrt32 - 12.0 * s;

  // Immediate acceptance, then squeeze acceptance.
  double t = 0.0, u = 0.0;
  if (ran_snorm(state, t, err) != 0) return -1;
  double x = s + 0.5 * t;
  if (t >= 0.0) {
    out = x * x;
    return 0;
  }
  if (draw(state, u, err) != 0) return -1;
  if (d * u <= t * t * t) {
    out = x * x;
    return 0;
  }

  // Hat constants for the three ranges of the shape, fitted by their authors.
  const double r = 1.0 / a;
  const double q0 = ((((((q7 * r + q6) * r + q5) * r + q4) * r + q3) * r + q2) * r + q1) * r;
  double b = 0.0, si = 0.0, c = 0.0;
  if (a <= static_cast<double>(3.686f)) {
    b = 0.463f + s + 0.178f * s2;
    si = 1.235f;
    c = 0.195f / s - 0.079f + 0.16f * s;
  } else if (a <= static_cast<double>(13.022f)) {
    b = 1.654f + 0.0076f * s2;
    si = 1.68f / s + 0.275f;
    c = 0.062f / s + 0.024f;
  } else {
    b = 1.77f;
    si = 0.75f;
    c = 0.1515f / s;
  }

  // Quotient acceptance, only for positive x.
  if (x > 0.0 && log_single(1.0 - u) <= gd_quotient(t, s, s2, q0)) {
    out = x * x;
    return 0;
  }

  // Double-exponential rejection.
  constexpr double tau1 = -0.7187449f;
  constexpr double ln_max = 87.49823f;
  for (;;) {
    double e = 0.0;
    if (ran_sexp(state, e, err) != 0) return -1;
    if (draw(state, u, err) != 0) return -1;
    u += u - 1.0;
    t = u >= 0.0 ? b + si * e : b - si * e;
    if (t < tau1) continue;
    const double q = gd_quotient(t, s, s2, q0);
    if (q <= 0.0) continue;
    bool accept = false;
    if (q >= 15.0) {
      // exp(q) - 1 is exp(q) here; one exponential avoids overflow.
      const double qe = q + e - 0.5 * t * t;
      accept = qe > ln_max || c * std::fabs(u) <= std::exp(qe);
    } else {
      const double w = q <= 0.5 ? ((((e5 * q + e4) * q + e3) * q + e2) * q + e1) * q : std::exp(q) - 1.0;
      accept = c * std::fabs(u) <= w * std::exp(e - 0.5 * t * t);
    }
    if (accept) break;
  }
  x = s + 0.5 * t;
  out = x * x;
  return 0;
}

}  // namespace

int32_t ran_snorm(random_state_type& state, double& out, error_type& err) {
  if (snorm_core(state, out, err) != 0) {
    out = 0.0;
    return report_error(err, msg::kAtSnorm, {msg::kOperationFailed});
  }
  return 0;
}

int32_t ran_sexp(random_state_type& state, double& out, error_type& err) {
  if (sexp_core(state, out, err) != 0) {
    out = 0.0;
    return report_error(err, msg::kAtSexp, {msg::kOperationFailed});
  }
  return 0;
}

int32_t ran_sgamma(random_state_type& state, double a, double& out, error_type& err) {
  // A negative or infinite shape would loop for ever or return garbage.
  if (!(a >= 0.0) || std::isinf(a)) {
    out = 0.0;
    report_error(err, msg::kAtSgamma, {"Shape parameter must be finite and not negative."});
    return report_error(err, msg::kAtSgamma, {msg::kOperationFailed});
  }
  int32_t status = 0;
  if (a < 1.0) {
    status = gamma_small(state, a, out, err);
  } else {
    status = gamma_large(state, a, out, err);
  }
  if (status != 0) {
    out = 0.0;
    return report_error(err, msg::kAtSgamma, {msg::kOperationFailed});
  }
  return 0;
}

int32_t ran_gengam(random_state_type& state, double a, double r, double& out, error_type& err) {
  if (!(a > 0.0 && r > 0.0)) {
    out = 0.0;
    return report_error(err, msg::kAtGengam, {"Shape or scale parameter not positive."});
  }
  double g = 0.0;
  if (ran_sgamma(state, r, g, err) != 0) {
    out = 0.0;
    return report_error(err, msg::kAtGengam, {msg::kOperationFailed});
  }
  out = g / a;
  return 0;
}

int32_t ran_genchi(random_state_type& state, double df, double& out, error_type& err) {
  if (!(df > 0.0)) {
    out = 0.0;
    return report_error(err, msg::kAtGenchi, {"Degrees of freedom not positive."});
  }
  double g = 0.0;
  if (ran_sgamma(state, df * 0.5, g, err) != 0) {
    out = 0.0;
    return report_error(err, msg::kAtGenchi, {msg::kOperationFailed});
  }
  out = 2.0 * g;
  return 0;
}

int32_t ran_gent(random_state_type& state, int32_t df, double& out, error_type& err) {
  if (df < 1) {
    return report_error(err, msg::kAtGent, {"Argument df must be 1 or greater."});
  }
  // Ratio of uniforms: accept (u, v) when u <= (1 + x^2/nu)^c with x = v/u, c = -(1 + nu)/4.
  const double nu = static_cast<double>(df);
  const double c = -0.25 * (1.0 + nu);
  const double p = std::pow(1.0 + 1.0 / nu, c);
  const double big_a = 4.0 / p;
  const double big_b = 16.0 / big_a;
  const double v_max = df > 1 ? std::pow((1.0 + nu) / (nu - 1.0), c) * std::sqrt(2.0 * nu / (nu - 1.0)) : 1.0;
  for (;;) {
    double u = 0.0, v = 0.0;
    if (ran_unit_uniform(state, u, err) != 0 || ran_unit_uniform(state, v, err) != 0) return -1;
    const double x = (2.0 * v - 1.0) * v_max / u;
    const double x2 = x * x;
    // Inner squeeze: the tangent of the convex bound at x^2 = 1.
    if (x2 <= 5.0 - big_a * u) {
      out = x;
      return 0;
    }
    // The outer squeeze bounds the region only from three degrees of freedom on.
    if (df >= 3 && (3.0 + x2) * u > big_b) continue;
    if (u <= std::pow(1.0 + x2 / nu, c)) {
      out = x;
      return 0;
    }
  }
}

}  // namespace zoq::random_generator
