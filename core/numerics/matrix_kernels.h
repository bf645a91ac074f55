// Internal to the matrix routines: failure reporting and the strided inner loops they share.
// The loops take a fast path when both operands are contiguous, so columns of ordinary
// column-major arrays vectorise while sub-blocks and rows still work through their strides.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors/report.h"
#include "core/storage/views.h"

namespace zoq::matrix_methods::kernels {

inline constexpr std::string_view kModule = "matrix_methods";

inline int64_t rows(const matrix_view<const double>& m) { return m.n1 < 0 ? 0 : m.n1; }
inline int64_t cols(const matrix_view<const double>& m) { return m.n2 < 0 ? 0 : m.n2; }
inline int64_t length(const vector_view<const double>& v) { return v.n < 0 ? 0 : v.n; }

// Sum of x(i) y(i) in four partial sums, which keeps the adds independent on either path.
inline double dot(int64_t n, const double* x, int64_t incx, const double* y, int64_t incy) {
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  int64_t i = 0;
  if (incx == 1 && incy == 1) {
    for (; i + 4 <= n; i += 4) {
      s0 += x[i] * y[i];
      s1 += x[i + 1] * y[i + 1];
      s2 += x[i + 2] * y[i + 2];
      s3 += x[i + 3] * y[i + 3];
    }
    for (; i < n; ++i) s0 += x[i] * y[i];
  } else {
    for (; i + 4 <= n; i += 4) {
      s0 += x[i * incx] * y[i * incy];
      s1 += x[(i + 1) * incx] * y[(i + 1) * incy];
      s2 += x[(i + 2) * incx] * y[(i + 2) * incy];
      s3 += x[(i + 3) * incx] * y[(i + 3) * incy];
    }
    for (; i < n; ++i) s0 += x[i * incx] * y[i * incy];
  }
  return (s0 + s1) + (s2 + s3);
}

// y(i) += a x(i).
inline void axpy(int64_t n, double a, const double* x, int64_t incx, double* y, int64_t incy) {
  if (incx == 1 && incy == 1) {
    for (int64_t i = 0; i < n; ++i) y[i] += a * x[i];
  } else {
    for (int64_t i = 0; i < n; ++i) y[i * incy] += a * x[i * incx];
  }
}

// y(i) += a0 x0(i) + a1 x1(i) + a2 x2(i) + a3 x3(i): four columns per pass over y.
inline void axpy4(int64_t n, const double* a, const double* x0, const double* x1, const double* x2,
                  const double* x3, int64_t incx, double* y, int64_t incy) {
  const double a0 = a[0], a1 = a[1], a2 = a[2], a3 = a[3];
  if (incx == 1 && incy == 1) {
    for (int64_t i = 0; i < n; ++i) y[i] += a0 * x0[i] + a1 * x1[i] + a2 * x2[i] + a3 * x3[i];
  } else {
    for (int64_t i = 0; i < n; ++i) {
      const int64_t k = i * incx;
      y[i * incy] += a0 * x0[k] + a1 * x1[k] + a2 * x2[k] + a3 * x3[k];
    }
  }
}

// c := a b, shapes already checked (a m by n, b n by p, c m by p, m >= 1). Each column of c is
// built from whole columns of a, so the inner loop runs down contiguous storage.
inline void multiply(const matrix_view<const double>& a, const matrix_view<const double>& b,
                     const matrix_view<double>& c) {
  const int64_t m = rows(a), n = cols(a), p = cols(b);
  for (int64_t j = 1; j <= p; ++j) {
    double* cj = &c(1, j);
    for (int64_t i = 0; i < m; ++i) cj[i * c.s1] = 0.0;
    int64_t k = 1;
    for (; k + 3 <= n; k += 4) {
      const double coef[4] = {b(k, j), b(k + 1, j), b(k + 2, j), b(k + 3, j)};
      axpy4(m, coef, &a(1, k), &a(1, k + 1), &a(1, k + 2), &a(1, k + 3), a.s1, cj, c.s1);
    }
    for (; k <= n; ++k) axpy(m, b(k, j), &a(1, k), a.s1, cj, c.s1);
  }
}

}  // namespace zoq::matrix_methods::kernels
