// The natural logarithm lane by lane on a vector of doubles, for sums of many logarithms where a
// call per value would cost more than the rest of the work on it. Every lane takes the same
// operations without a branch, so any vector width and any number of threads give the same bits;
// the result is within one unit in the last place of the exact logarithm (the classic reduction
// of the mantissa to [sqrt(2)/2, sqrt(2)) and a polynomial in s = f / (2 + f)).
#pragma once

namespace zoq::estimation::detail {

// out = ln x in every lane of a vector V of doubles (a GCC vector type; by reference, as wide
// vectors pass by value only where the wide instructions are enabled); every x must be normal,
// positive and finite.
template <class V>
[[gnu::always_inline]] inline void lane_log(const V& x, V& out) {
  // Unsigned 64-bit lanes: their shifts are single instructions at every vector width (k below
  // wraps around and comes out right).
  typedef unsigned long long U __attribute__((vector_size(sizeof(V))));
  constexpr double kLn2Hi = 6.93147180369123816490e-01, kLn2Lo = 1.90821492927058770002e-10;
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
  constexpr double kShift = 0x1.8p52;
  const U kb = k + 0x4338000000000000;
  const V dk = __builtin_bit_cast(V, kb) - kShift;
  const V s = f / (2.0 + f);
  const V z = s * s, w = z * z;
  const V t1 = w * (kLg2 + w * (kLg4 + w * kLg6));
  const V t2 = z * (kLg1 + w * (kLg3 + w * (kLg5 + w * kLg7)));
  const V hfsq = 0.5 * f * f;
  out = s * (hfsq + (t2 + t1)) + dk * kLn2Lo - hfsq + f + dk * kLn2Hi;
}

}  // namespace zoq::estimation::detail
