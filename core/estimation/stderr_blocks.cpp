/*
 * Implements the two kernels declared in stderr_blocks.h: the rank-k update that adds a block of
 * weighted rows into the lower triangle of a symmetric sum, and the copy of that triangle to the
 * upper one. A macro stamps out one register-tiled kernel per vector width. Each kernel walks
 * 4-column tiles and, from the diagonal down, tiles of 2W rows. It sums wv(i, r) v(i, s) over the
 * k rows in vector accumulators, then adds each tile into c through unaligned memcpy loads and
 * stores. lower_rank_update picks the kernel once from the processor's features.
 */
#include "core/estimation/stderr_blocks.h"

#include <algorithm>
#include <cstring>

namespace zoq::estimation::stderr_detail {

namespace {

// Tiles of c held in registers over the k rows: rows r0 .. r0 + 2W - 1 (two vectors of W
// lanes) by columns s0 .. s0 + 3. Every lane adds its products in row order, so the sums are
// those of the plain loop whatever the width.
#define ZOQ_RANK_TILE(NAME, W, BC, ATTR)                                                        \
  typedef double NAME##_lanes __attribute__((vector_size(8 * W)));                          \
  ATTR void NAME(int64_t k, int64_t ld, const double* wv, const double* v, double* c) {     \
    typedef NAME##_lanes L;                                                                 \
    for (int64_t s0 = 0; s0 < ld; s0 += 4)                                                  \
      for (int64_t r0 = s0; r0 < ld; r0 += 2 * W) {                                         \
        const int64_t rows = std::min<int64_t>(2 * W, ld - r0);                             \
        if (rows < 2 * W) { /* ld is a multiple of 4: one vector of rows is left */         \
          L b0 = {}, b1 = {}, b2 = {}, b3 = {};                                             \
          const double* x = wv + r0;                                                        \
          const double* y = v + s0;                                                         \
          for (int64_t i = 0; i < k; ++i, x += ld, y += ld) {                               \
            L x0;                                                                           \
            std::memcpy(&x0, x, sizeof x0);                                                 \
            b0 += x0 * (L)BC(y[0]);                                                         \
            b1 += x0 * (L)BC(y[1]);                                                         \
            b2 += x0 * (L)BC(y[2]);                                                         \
            b3 += x0 * (L)BC(y[3]);                                                         \
          }                                                                                 \
          const L acc[4] = {b0, b1, b2, b3};                                                \
          for (int q = 0; q < 4; ++q) {                                                     \
            double* out = c + (s0 + q) * ld + r0;                                           \
            L t;                                                                            \
            std::memcpy(&t, out, sizeof t);                                                 \
            t += acc[q];                                                                    \
            std::memcpy(out, &t, sizeof t);                                                 \
          }                                                                                 \
          continue;                                                                         \
        }                                                                                   \
        L a00 = {}, a01 = {}, a10 = {}, a11 = {}, a20 = {}, a21 = {}, a30 = {}, a31 = {};   \
        const double* x = wv + r0;                                                          \
        const double* y = v + s0;                                                           \
        for (int64_t i = 0; i < k; ++i, x += ld, y += ld) {                                 \
          L x0, x1;                                                                         \
          std::memcpy(&x0, x, sizeof x0);                                                   \
          std::memcpy(&x1, x + W, sizeof x1);                                               \
          const L y0 = BC(y[0]), y1 = BC(y[1]), y2 = BC(y[2]), y3 = BC(y[3]);               \
          a00 += x0 * y0;                                                                   \
          a01 += x1 * y0;                                                                   \
          a10 += x0 * y1;                                                                   \
          a11 += x1 * y1;                                                                   \
          a20 += x0 * y2;                                                                   \
          a21 += x1 * y2;                                                                   \
          a30 += x0 * y3;                                                                   \
          a31 += x1 * y3;                                                                   \
        }                                                                                   \
        const L acc[4][2] = {{a00, a01}, {a10, a11}, {a20, a21}, {a30, a31}};               \
        for (int q = 0; q < 4; ++q) {                                                       \
          double* out = c + (s0 + q) * ld + r0;                                             \
          for (int e = 0; e < 2; ++e) {                                                     \
            L t;                                                                            \
            std::memcpy(&t, out + W * e, sizeof t);                                         \
            t += acc[q][e];                                                                 \
            std::memcpy(out + W * e, &t, sizeof t);                                         \
          }                                                                                 \
        }                                                                                   \
      }                                                                                     \
  }

// Two lanes, the width of every x86-64 processor, and four where the processor has them.
#define ZOQ_LANES_2(s) {s, s}
// Each macro builds a brace list that sets every lane to one scalar. The kernel uses it as an
// initializer and, after the (L) cast, as a vector literal, which is a GNU extension.
#define ZOQ_LANES_4(s) {s, s, s, s}
// The two-lane kernel has row tiles of 4, so with ld a multiple of 4 it never takes the one-vector
// tail. The four-lane kernel has tiles of 8 and does take it: with ld = 12 and s0 = 0 it runs rows
// 0..7 as a full tile and rows 8..11 as the tail. The diagonal tile also writes entries above the
// diagonal, such as row s0 of column s0 + 1.
ZOQ_RANK_TILE(update_2, 2, ZOQ_LANES_2, )
#if defined(__x86_64__) && defined(__GNUC__)
ZOQ_RANK_TILE(update_4, 4, ZOQ_LANES_4, __attribute__((target("avx2"))))
#endif
#undef ZOQ_RANK_TILE
#undef ZOQ_LANES_2
#undef ZOQ_LANES_4

}  // namespace

// wv and v each hold k rows of ld doubles, and c holds ld x ld. The result is added to what c
// already holds, so a fresh sum needs c zeroed first, after which any number of blocks may be
// added.
void lower_rank_update(int64_t k, int64_t ld, const double* wv, const double* v, double* c) {
#if defined(__x86_64__) && defined(__GNUC__)
  // The static local runs the processor query once, on the first call, using the one-time
  // initialisation C++ gives statics even when several threads make that first call at once.
  static const bool wide = __builtin_cpu_supports("avx2");
  // Both kernels add each entry's products in row order 0..k-1, so the choice affects the lane
  // width, not which products are summed or in what order.
  if (wide) return update_4(k, ld, wv, v, c);
#endif
  // This is the only kernel on builds that are not x86-64 with a GNU-compatible compiler, where
  // the AVX2 variant is not compiled.
  update_2(k, ld, wv, v, c);
}

// Entry (r, s) sits at c[s * ld + r], so each lower entry with r > s is read from column s and
// written to row s of column r. The diagonal and the padding columns beyond n are left untouched.
void mirror_lower(int64_t n, int64_t ld, double* c) {
  // For n = 3 it copies (1,0), (2,0) and (2,1) to (0,1), (0,2) and (1,2); n of 0 or 1 copies
  // nothing.
  for (int64_t s = 0; s < n; ++s)
    for (int64_t r = s + 1; r < n; ++r) c[r * ld + s] = c[s * ld + r];
}

}  // namespace zoq::estimation::stderr_detail
