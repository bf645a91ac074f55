#include "core/estimation/stderr_blocks.h"

#include <cstring>

namespace zoq::estimation::stderr_detail {

namespace {

// Two lanes, the width every x86-64 processor has. Every lane adds its products in row order,
// so the sums are those of the plain loop.
typedef double lanes __attribute__((vector_size(16)));

// Rows r0 .. r0 + 3 by columns s0 .. s0 + 3 of c, held in registers over the k rows.
inline void tile(int64_t k, int64_t ld, const double* wv, const double* v, double* c, int64_t r0,
                 int64_t s0) {
  lanes a00 = {0, 0}, a01 = a00, a10 = a00, a11 = a00, a20 = a00, a21 = a00, a30 = a00, a31 = a00;
  const double* x = wv + r0;
  const double* y = v + s0;
  for (int64_t i = 0; i < k; ++i, x += ld, y += ld) {
    lanes x0, x1;
    std::memcpy(&x0, x, sizeof x0);
    std::memcpy(&x1, x + 2, sizeof x1);
    const lanes y0 = {y[0], y[0]}, y1 = {y[1], y[1]}, y2 = {y[2], y[2]}, y3 = {y[3], y[3]};
    a00 += x0 * y0;
    a01 += x1 * y0;
    a10 += x0 * y1;
    a11 += x1 * y1;
    a20 += x0 * y2;
    a21 += x1 * y2;
    a30 += x0 * y3;
    a31 += x1 * y3;
  }
  const lanes acc[4][2] = {{a00, a01}, {a10, a11}, {a20, a21}, {a30, a31}};
  for (int q = 0; q < 4; ++q) {
    double* out = c + (s0 + q) * ld + r0;
    for (int e = 0; e < 2; ++e) {
      lanes t;
      std::memcpy(&t, out + 2 * e, sizeof t);
      t += acc[q][e];
      std::memcpy(out + 2 * e, &t, sizeof t);
    }
  }
}

}  // namespace

void lower_rank_update(int64_t k, int64_t ld, const double* wv, const double* v, double* c) {
  for (int64_t s0 = 0; s0 < ld; s0 += 4) {
    for (int64_t r0 = s0; r0 < ld; r0 += 4) tile(k, ld, wv, v, c, r0, s0);
  }
}

void mirror_lower(int64_t n, int64_t ld, double* c) {
  for (int64_t s = 0; s < n; ++s)
    for (int64_t r = s + 1; r < n; ++r) c[r * ld + s] = c[s * ld + r];
}

}  // namespace zoq::estimation::stderr_detail
