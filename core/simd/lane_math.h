// The exponential and logarithm lane by lane on vectors of doubles, for passes that take one per
// row or case, where a call to the library's per value would cost more than the rest of the
// work. Every lane takes the same operations without a branch, so any width, instruction set or
// team gives the same bits. Bounds against the correctly rounded value:
//   lane_exp              within an ulp of exp(x) for x <= 709.78 (and -inf); 0 below -746,
//                         as it rounds to, and subnormal results as close as the scaling allows
//   lane_exp<true>        the same bits as lane_exp, for x in [kExpNormalLow, kExpNormalHigh]
//   lane_log              within an ulp of log(x) for x positive, normal and finite
//   lane_log_from_one     within two ulps of log(x) for x >= 1 (finite)
#pragma once

#include <cstdint>
#include <optional>

#include "core/simd/lanes.h"

namespace zoq::simd {

namespace lane_math_detail {
constexpr double kShift = 0x1.8p52;  // adding and taking it away rounds to an integer
constexpr double kInvLn2 = 1.4426950408889634;
constexpr double kLn2 = 0.6931471805599453;
constexpr double kLn2Hi = 6.93147180369123816490e-01;  // 32 significant bits: k * hi is exact
constexpr double kLn2Lo = 1.90821492927058770002e-10;
constexpr double kSqrt2 = 1.4142135623730951;
}  // namespace lane_math_detail

// The arguments for which lane_exp<true> applies: 2^k is then a normal number.
constexpr double kExpNormalLow = -708.0, kExpNormalHigh = 709.0;

// exp(x) = 2^k exp(r), |r| <= ln2 / 2, with exp(r) by its Taylor series to r^13 (truncation
// below 1e-17; evaluated in Estrin's order, whose short dependency chains let the lanes of many
// vectors overlap) and 2^k applied as two powers so that no step overflows; below -746 the
// result is 0 as it rounds to. With Normal set every argument must lie in [kExpNormalLow,
// kExpNormalHigh]: 2^k then scales exp(r) at once, exactly as the two powers would.
template <bool Normal = false, class V>
inline ZOQ_ALWAYS_INLINE V lane_exp(const V& arg) {
  using namespace lane_math_detail;
  using U = bits_of<V>;
  const V lowest = V{} - 746.0;
  const V x = Normal ? arg : (arg < lowest ? lowest : arg);
  const V kd = (x * kInvLn2 + kShift) - kShift;
  const V r = (x - kd * kLn2Hi) - kd * kLn2Lo;
  // (exp(r) - 1 - r) / r^2 = 1/2! + r/3! + ... + r^11/13!
  const V r2 = r * r, r4 = r2 * r2, r8 = r4 * r4;
  const V a0 = 1.0 / 2.0 + r * (1.0 / 6.0);
  const V a1 = 1.0 / 24.0 + r * (1.0 / 120.0);
  const V a2 = 1.0 / 720.0 + r * (1.0 / 5040.0);
  const V a3 = 1.0 / 40320.0 + r * (1.0 / 362880.0);
  const V a4 = 1.0 / 3628800.0 + r * (1.0 / 39916800.0);
  const V a5 = 1.0 / 479001600.0 + r * (1.0 / 6227020800.0);
  const V q = ((a0 + r2 * a1) + r4 * (a2 + r2 * a3)) + r8 * (a4 + r2 * a5);
  const V e = 1.0 + (r + r2 * q);
  if constexpr (Normal) return e * (V)(((U)(kd + (kShift + 1023.0))) << 52);
  // k = k1 + k2, each within the normal exponents; 2^k1 from the low bits of k1 + 1023 + shift.
  const V k1 = (kd * 0.5 + kShift) - kShift;
  const V k2 = kd - k1;
  const V s1 = (V)(((U)(k1 + (kShift + 1023.0))) << 52);
  const V s2 = (V)(((U)(k2 + (kShift + 1023.0))) << 52);
  return (e * s1) * s2;
}

// The lanes outside [kExpNormalLow, kExpNormalHigh] (or not numbers).
template <class V>
inline ZOQ_ALWAYS_INLINE mask_of<V> outside_exp_normal(const V& x) {
  return ~((x >= kExpNormalLow) & (x <= kExpNormalHigh));
}

// out[t] = exp(in[t]) for t < count4 (a multiple of 4), W = 4 or 8 lanes at a time; Normal as
// for lane_exp. Lanes take the same operations at either width, so the same bits.
template <int W, bool Normal>
inline ZOQ_ALWAYS_INLINE void exp_lanes(const double* in, double* out, int64_t count4) {
  int64_t t = 0;
  if constexpr (W == 8)
    for (; t + 8 <= count4; t += 8) store(out + t, lane_exp<Normal>(load<vec8>(in + t)));
  for (; t < count4; t += 4) store(out + t, lane_exp<Normal>(load<vec4>(in + t)));
}

// The batch exponential: out[t] = exp(in[t]) for t < count (out may be in). `normal` tells that
// every argument of the whole vectors lies in [kExpNormalLow, kExpNormalHigh]: callers that
// compute the arguments know it from that pass, the others leave it to be found here. Either
// kernel gives the same bits; the normal one is shorter. A tail of count % 4 goes through a
// vector padded with zeros.
template <int W>
inline ZOQ_ALWAYS_INLINE void exp_batch(const double* in, double* out, int64_t count,
                               std::optional<bool> normal = std::nullopt) {
  const int64_t count4 = count / 4 * 4;
  if (!normal) {
    mask4 off = {0, 0, 0, 0};
    for (int64_t t = 0; t < count4; t += 4) off |= outside_exp_normal(load<vec4>(in + t));
    normal = !any(off);
  }
  if (*normal) exp_lanes<W, true>(in, out, count4);
  else exp_lanes<W, false>(in, out, count4);
  if (count4 == count) return;
  double lanes[4] = {0.0, 0.0, 0.0, 0.0};
  for (int64_t l = 0; count4 + l < count; ++l) lanes[l] = in[count4 + l];
  store(lanes, lane_exp(load<vec4>(lanes)));
  for (int64_t l = 0; count4 + l < count; ++l) out[count4 + l] = lanes[l];
}

// log(x) for x positive, normal and finite: the classic reduction of the mantissa to
// [sqrt(2)/2, sqrt(2)) and a polynomial in s = f / (2 + f).
template <class V>
inline ZOQ_ALWAYS_INLINE V lane_log(const V& x) {
  // Unsigned 64-bit lanes: their shifts are single instructions at every width (k below wraps
  // around and comes out right).
  using U = bits_of<V>;
  constexpr double kLn2Hi = lane_math_detail::kLn2Hi, kLn2Lo = lane_math_detail::kLn2Lo;
  constexpr double kLg1 = 6.666666666666735130e-01, kLg2 = 3.999999999940941908e-01,
                   kLg3 = 2.857142874366239149e-01, kLg4 = 2.222219843214978396e-01,
                   kLg5 = 1.818357216161805012e-01, kLg6 = 1.531383769920937332e-01,
                   kLg7 = 1.479819860511658591e-01;
  const U bits = __builtin_bit_cast(U, x);
  U hx = bits >> 32;
  U k = (hx >> 20) - 1023;
  hx &= 0x000fffff;
  // Mantissas from sqrt(2) up are halved and the exponent raised.
  const U half = (hx + 0x95f64) & 0x100000;
  const U nbits = ((hx | (half ^ 0x3ff00000)) << 32) | (bits & 0xffffffff);
  k += half >> 20;
  const V f = __builtin_bit_cast(V, nbits) - 1.0;
  // k + 1.5 * 2^52 holds k in its low bits exactly (|k| is far below 2^51).
  const U kb = k + 0x4338000000000000;
  const V dk = __builtin_bit_cast(V, kb) - lane_math_detail::kShift;
  const V s = f / (2.0 + f);
  const V z = s * s, w = z * z;
  const V t1 = w * (kLg2 + w * (kLg4 + w * kLg6));
  const V t2 = z * (kLg1 + w * (kLg3 + w * (kLg5 + w * kLg7)));
  const V hfsq = 0.5 * f * f;
  return s * (hfsq + (t2 + t1)) + dk * kLn2Lo - hfsq + f + dk * kLn2Hi;
}

// log(d) for d >= 1 (a sum with a term of 1, say): d = 2^e m with m in [sqrt(1/2), sqrt(2)),
// log m = 2 atanh(s) with s = (m - 1) / (m + 1), |s| < 0.172, by its series to s^23.
template <class V>
inline ZOQ_ALWAYS_INLINE V lane_log_from_one(const V& d) {
  using namespace lane_math_detail;
  using U = bits_of<V>;
  const U bits = (U)d;
  const V m0 = (V)((bits & 0x000FFFFFFFFFFFFFull) | 0x3FF0000000000000ull);
  const V e0 = (V)((bits >> 52) | 0x4330000000000000ull) - (0x1p52 + 1023.0);
  const mask_of<V> big = m0 > kSqrt2;
  const V m = big ? m0 * 0.5 : m0;
  const V e = big ? e0 + 1.0 : e0;
  const V f = m - 1.0;
  const V s = f / (2.0 + f);
  // (2 atanh(s) - 2s) / s = 2/3 z + 2/5 z^2 + ... + 2/23 z^11, z = s^2
  const V z = s * s, z2 = z * z, z4 = z2 * z2, z8 = z4 * z4;
  const V a0 = 2.0 / 3.0 + z * (2.0 / 5.0);
  const V a1 = 2.0 / 7.0 + z * (2.0 / 9.0);
  const V a2 = 2.0 / 11.0 + z * (2.0 / 13.0);
  const V a3 = 2.0 / 15.0 + z * (2.0 / 17.0);
  const V a4 = 2.0 / 19.0 + z * (2.0 / 21.0);
  const V t = ((a0 + z2 * a1) + z4 * (a2 + z2 * a3)) + z8 * (a4 + z2 * (2.0 / 23.0));
  return e * kLn2 + (2.0 * s + s * (z * t));
}

}  // namespace zoq::simd
