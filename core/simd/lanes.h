// The one vocabulary of vector lanes: GCC vector types of W doubles (2, 4 or 8) with integer
// lanes of the same width, unaligned loads and stores, horizontal sums in a fixed order and the
// few shuffles the kernels need. Operations are lane by lane, so any width and any instruction
// set give the same bits; a kernel picks its width by the instruction set of its copy (isa.h,
// copies.h).
//
// Two compilers must agree here. clang 14 turns a reference to an under-aligned vector type
// (returned or taken) into aligned moves, so under-aligned types are only ever dereferenced
// into a copy; and only __builtin_shufflevector is written, the shuffle GCC 12 and clang 14 both
// accept.
#pragma once

#include <bit>
#include <cstdint>

#include "platform/always_inline.h"

// Every helper here is always inlined into the kernel that calls it, so that it takes the
// instruction set of the kernel's copy.

// Vectors pass by value only between always-inlined helpers: no call ever passes one, so the
// warning on the calling convention without AVX does not apply. GCC gives it where such a helper
// is called, so it is off for the whole of every file that includes this one: write no
// function that takes or returns a vector and is not always inlined.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace zoq::simd {

template <int W>
struct lane_types {
  static_assert(W == 2 || W == 4 || W == 8, "2, 4 or 8 lanes");
  typedef double real __attribute__((vector_size(8 * W)));
  // What a comparison of two vectors gives: all ones in the lanes where it holds.
  typedef long long mask __attribute__((vector_size(8 * W)));
  typedef unsigned long long bits __attribute__((vector_size(8 * W)));
  // The same doubles at any double's address. Accessed as doubles (not bytes), so a store is
  // known not to change the pointers and sizes a kernel holds in registers.
  typedef double at_any __attribute__((vector_size(8 * W), aligned(8)));
};

template <int W>
using vec = typename lane_types<W>::real;
template <int W>
using mask = typename lane_types<W>::mask;
template <int W>
using bits = typename lane_types<W>::bits;
using vec4 = vec<4>;
using vec8 = vec<8>;
using mask4 = mask<4>;
using mask8 = mask<8>;
using bits4 = bits<4>;
using bits8 = bits<8>;

// Lanes of a vector type of doubles, and its integer lanes.
template <class V>
inline constexpr int width = static_cast<int>(sizeof(V) / sizeof(double));
template <class V>
using mask_of = mask<width<V>>;
template <class V>
using bits_of = bits<width<V>>;

// W doubles from p, any double's address. A copy: a reference would keep the under-aligned type.
template <class V>
inline ZOQ_ALWAYS_INLINE V load(const double* p) {
  return *reinterpret_cast<const typename lane_types<width<V>>::at_any*>(p);
}

template <class V>
inline ZOQ_ALWAYS_INLINE void store(double* p, const V& v) {
  *reinterpret_cast<typename lane_types<width<V>>::at_any*>(p) = v;
}

// s in every lane (-0.0 stays -0.0: no addition to a zero vector).
template <class V>
inline ZOQ_ALWAYS_INLINE V splat(double s) {
  if constexpr (width<V> == 2) return V{s, s};
  else if constexpr (width<V> == 4) return V{s, s, s, s};
  else return V{s, s, s, s, s, s, s, s};
}

// The lanes added pairwise, neighbours first: ((v0 + v1) + (v2 + v3)) + ((v4 + v5) + (v6 + v7)).
template <class V>
inline ZOQ_ALWAYS_INLINE double sum(const V& v) {
  if constexpr (width<V> == 2) return v[0] + v[1];
  else if constexpr (width<V> == 4) return (v[0] + v[1]) + (v[2] + v[3]);
  else return ((v[0] + v[1]) + (v[2] + v[3])) + ((v[4] + v[5]) + (v[6] + v[7]));
}

// Whether any lane of a mask is set.
template <class M>
inline ZOQ_ALWAYS_INLINE bool any(const M& m) {
  long long u = m[0];
  for (int l = 1; l < width<M>; ++l) u |= m[l];
  return u != 0;
}

// The 4 x 4 block of rows r0..r3 transposed: lane[c] holds column c.
inline ZOQ_ALWAYS_INLINE void transpose4(const vec4& r0, const vec4& r1, const vec4& r2, const vec4& r3,
                                vec4 (&lane)[4]) {
  const vec4 t0 = __builtin_shufflevector(r0, r1, 0, 4, 2, 6);
  const vec4 t1 = __builtin_shufflevector(r0, r1, 1, 5, 3, 7);
  const vec4 t2 = __builtin_shufflevector(r2, r3, 0, 4, 2, 6);
  const vec4 t3 = __builtin_shufflevector(r2, r3, 1, 5, 3, 7);
  lane[0] = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
  lane[1] = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
  lane[2] = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
  lane[3] = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
}

// The four bytes of `packed` (lowest first) widened to four 64-bit lanes; one instruction with
// AVX2.
inline ZOQ_ALWAYS_INLINE mask4 widen_bytes(uint32_t packed) {
  typedef unsigned char bytes4 __attribute__((vector_size(4)));
  return __builtin_convertvector(std::bit_cast<bytes4>(packed), mask4);
}

// A row of N doubles (a multiple of 8, up to 64): one value for each of N items a kernel keeps
// side by side (cases, say), the item fastest in memory. Its arithmetic is lane by lane, as that
// of vec, and the compiler splits it into the vectors of the copy's level (32 lanes: eight AVX2
// registers, or four 512-bit ones).
template <int N>
struct row_types {
  static_assert(N % 8 == 0 && N <= 64, "a multiple of 8 lanes, 64 at most");
  typedef double real __attribute__((vector_size(8 * N)));
  // Accessed as doubles, as lane_types::at_any.
  typedef double at_any __attribute__((vector_size(8 * N), aligned(8)));
};

template <int N>
using row = typename row_types<N>::real;

// The N doubles from p, any double's address. A copy, as load.
template <int N>
inline ZOQ_ALWAYS_INLINE row<N> load_row(const double* p) {
  return *reinterpret_cast<const typename row_types<N>::at_any*>(p);
}

template <int N>
inline ZOQ_ALWAYS_INLINE void store_row(double* p, const row<N>& v) {
  *reinterpret_cast<typename row_types<N>::at_any*>(p) = v;
}

// Two vectors of four side by side as one of eight (lo in lanes 0-3), and its halves back.
inline ZOQ_ALWAYS_INLINE vec8 join(const vec4& lo, const vec4& hi) {
  return __builtin_shufflevector(lo, hi, 0, 1, 2, 3, 4, 5, 6, 7);
}
template <int H>
inline ZOQ_ALWAYS_INLINE vec4 half(const vec8& v) {
  static_assert(H == 0 || H == 1, "the low half or the high one");
  if constexpr (H == 0) return __builtin_shufflevector(v, v, 0, 1, 2, 3);
  else return __builtin_shufflevector(v, v, 4, 5, 6, 7);
}

// Adds (a, b) to the two doubles at pairs + 2 * off[o], for o = 0 .. n-1 in order: one vector
// addition where the plain loop takes two, each lane's sums those of the plain loop, bit for bit.
inline ZOQ_ALWAYS_INLINE void add_pair_at(double* pairs, const int32_t* off, int64_t n, double a,
                                          double b) {
  const vec<2> v{a, b};
  for (int64_t o = 0; o < n; ++o) {
    double* at = pairs + 2 * int64_t{off[o]};
    store(at, load<vec<2>>(at) + v);
  }
}

}  // namespace zoq::simd
