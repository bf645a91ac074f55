#include "core/estimation/stderr/blocks.h"

#include "core/simd/copies.h"

namespace zoq::estimation::stderr_detail {

namespace {

using simd::isa;

// One tile of c held in registers over the k rows of wv and v: NR vectors of W rows from r0
// by the four columns from s0.
//
//                      v(i, s0)   v(i, s0+1)  v(i, s0+2)  v(i, s0+3)
//   wv(i, r0 ..)      [ a[0][0]    a[1][0]     a[2][0]     a[3][0] ]
//   wv(i, r0 + W ..)  [ a[0][1]    a[1][1]     a[2][1]     a[3][1] ]   (NR = 2)
//
// a[q][e] += wv(i, r0 + W e ..) v(i, s0 + q) for i = 0 .. k-1, then c(r0 + W e .., s0 + q) +=
// a[q][e]. Every lane adds its products in row order, so the sums are those of the plain loop
// whatever the width. x = wv + r0, y = v + s0, c at (r0, s0).
template <int W, int NR>
inline ZOQ_ALWAYS_INLINE void tile(int64_t k, int64_t ld, const double* x, const double* y, double* c) {
  using V = simd::vec<W>;
  V a[4][NR] = {};
  for (int64_t i = 0; i < k; ++i, x += ld, y += ld) {
    V xe[NR];
    for (int e = 0; e < NR; ++e) xe[e] = simd::load<V>(x + W * e);
    for (int q = 0; q < 4; ++q)
      for (int e = 0; e < NR; ++e) {
        // Lanes written out, so that each is one broadcast from memory: from a helper GCC
        // loads the four columns as one vector and shuffles it apart.
        if constexpr (W == 8) a[q][e] += xe[e] * V{y[q], y[q], y[q], y[q], y[q], y[q], y[q], y[q]};
        else if constexpr (W == 4) a[q][e] += xe[e] * V{y[q], y[q], y[q], y[q]};
        else a[q][e] += xe[e] * V{y[q], y[q]};
      }
  }
  for (int q = 0; q < 4; ++q)
    for (int e = 0; e < NR; ++e) simd::store(c + q * ld + W * e, simd::load<V>(c + q * ld + W * e) + a[q][e]);
}

// Tiles of two vectors of rows down every block of four columns, from the diagonal: two lanes
// on every x86-64 processor, four with AVX2, eight with AVX-512. ld is a multiple of 4, so one
// vector of rows is left at most (with AVX-512 one of eight and one of four).
//
//   c, ld = 12, W = 4, a line four rows:
//                  s0 = 0   s0 = 4   s0 = 8
//     rows 0-3    [ T    ]
//     rows 4-7    [ T    ] [ T    ]
//     rows 8-11   [ t    ] [ T    ] [ t    ]
//
//   T: one tile<W, 2>, 2W rows by four columns (two lines); t: one tile<W, 1>, W rows. Entries
//   above the diagonal inside a tile are summed too and never read. Lanes: the rows of a tile;
//   the four columns, the k rows of wv and v and the tiles are loops.
struct rank_update {
  template <isa L>
  static inline ZOQ_ALWAYS_INLINE void run(int64_t k, int64_t ld, const double* wv, const double* v, double* c) {
    constexpr int W = L == isa::plain ? 2 : L == isa::avx2 ? 4 : 8;
    for (int64_t s0 = 0; s0 < ld; s0 += 4) {
      int64_t r0 = s0;
      for (; ld - r0 >= 2 * W; r0 += 2 * W) tile<W, 2>(k, ld, wv + r0, v + s0, c + s0 * ld + r0);
      if constexpr (W == 8) {
        if (ld - r0 >= 8) {
          tile<8, 1>(k, ld, wv + r0, v + s0, c + s0 * ld + r0);
          r0 += 8;
        }
        if (ld - r0 >= 4) tile<4, 1>(k, ld, wv + r0, v + s0, c + s0 * ld + r0);
      } else if (r0 < ld) {
        tile<W, 1>(k, ld, wv + r0, v + s0, c + s0 * ld + r0);
      }
    }
  }
};

}  // namespace

void lower_rank_update(int64_t k, int64_t ld, const double* wv, const double* v, double* c) {
  simd::copies<rank_update, void(int64_t, int64_t, const double*, const double*, double*)>::run(
      k, ld, wv, v, c);
}

void mirror_lower(int64_t n, int64_t ld, double* c) {
  for (int64_t s = 0; s < n; ++s)
    for (int64_t r = s + 1; r < n; ++r) c[r * ld + s] = c[s * ld + r];
}

}  // namespace zoq::estimation::stderr_detail
