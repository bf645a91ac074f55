// Small linear work on the rows of the equality sets (linear_rows.h).
#include "core/estimation/linear_rows.h"

#include <cmath>
#include <limits>
#include <utility>

namespace zoq::estimation::linear_rows {

// Row-reduces a row-major m by n matrix in place to reduced echelon form with partial pivoting,
// treating any pivot no larger than kPivot as zero; rank and null_space are built on it.
// solve_dense solves a square system by Gaussian elimination and back substitution, returning
// false on a zero or non-finite pivot or result. least_squares_fit orthogonalises p vectors of
// length k stored in q_, projects g onto them and back-solves for the coefficients.
size_t reduce(std::vector<double>& a, size_t m, size_t n, std::vector<int64_t>& pivot_of) {
  pivot_of.assign(n, -1);
  size_t rank = 0;
  for (size_t u = 0; u < n && rank < m; ++u) {
    size_t p = rank;
    for (size_t i = rank + 1; i < m; ++i)
      if (std::fabs(a[i * n + u]) > std::fabs(a[p * n + u])) p = i;
    // A column whose best entry is not above kPivot, or is NaN, gets no pivot, and rank stays the
    // same, so the next column tries the same row.
    if (!(std::fabs(a[p * n + u]) > kPivot)) continue;
    for (size_t v = 0; v < n; ++v) std::swap(a[p * n + v], a[rank * n + v]);
    const double piv = a[rank * n + u];
    for (size_t v = 0; v < n; ++v) a[rank * n + v] /= piv;
    // Every row is cleared, not only those below, so each pivot column ends with 1 at its row and
    // 0 elsewhere, which null_space reads directly.
    for (size_t i = 0; i < m; ++i) {
      const double f = a[i * n + u];
      if (i == rank || f == 0.0) continue;
      for (size_t v = 0; v < n; ++v) a[i * n + v] -= f * a[rank * n + v];
    }
    pivot_of[u] = static_cast<int64_t>(rank++);
  }
  return rank;
}

size_t rank(std::vector<double> a, size_t m, size_t n) {
  std::vector<int64_t> pivot_of;
  return reduce(a, m, n, pivot_of);
}

std::vector<double> null_space(std::vector<double> a, size_t m, size_t n) {
  std::vector<int64_t> pivot_of;
  const size_t r = reduce(a, m, n, pivot_of);
  // Each column f without a pivot gives one basis vector: x[f] = 1 and minus column f at each
  // pivot; for the single row [1 2] this gives [-2 1]. The result has n - r rows.
  std::vector<double> out((n - r) * n, 0.0);
  size_t t = 0;
  for (size_t f = 0; f < n; ++f) {
    if (pivot_of[f] >= 0) continue;
    double* x = out.data() + t * n;
    x[f] = 1.0;
    for (size_t u = 0; u < n; ++u)
      if (pivot_of[u] >= 0) x[u] = -a[static_cast<size_t>(pivot_of[u]) * n + f];
    ++t;
  }
  return out;
}

bool solve_dense(std::vector<double>& k, std::vector<double>& r, size_t n) {
  for (size_t c = 0; c < n; ++c) {
    size_t p = c;
    for (size_t i = c + 1; i < n; ++i)
      if (std::fabs(k[i * n + c]) > std::fabs(k[p * n + c])) p = i;
    if (!(std::fabs(k[p * n + c]) > 0.0) || !std::isfinite(k[p * n + c])) return false;
    if (p != c) {
      for (size_t j = 0; j < n; ++j) std::swap(k[p * n + j], k[c * n + j]);
      std::swap(r[p], r[c]);
    }
    for (size_t i = c + 1; i < n; ++i) {
      const double m = k[i * n + c] / k[c * n + c];
      if (m == 0.0) continue;
      for (size_t j = c; j < n; ++j) k[i * n + j] -= m * k[c * n + j];
      r[i] -= m * r[c];
    }
  }
  // Back substitution leaves the solution in r; k keeps the upper triangle.
  for (size_t c = n; c-- > 0;) {
    double s = r[c];
    for (size_t j = c + 1; j < n; ++j) s -= k[c * n + j] * r[j];
    r[c] = s / k[c * n + c];
    if (!std::isfinite(r[c])) return false;
  }
  return true;
}

void least_squares_fit::reserve(size_t p, size_t k) {
  q_.reserve(p * k);
  r_.reserve(p * p);
  qg_.reserve(p);
  coef_.reserve(p);
}

// fit adds into r_ and qg_, so start must zero them before each fit; reserve only sets capacity.
void least_squares_fit::start(size_t p, size_t k) {
  p_ = p;
  k_ = k;
  q_.assign(p * k, 0.0);
  r_.assign(p * p, 0.0);
  qg_.assign(p, 0.0);
  coef_.assign(p, 0.0);
}

void least_squares_fit::fit(double* g) {
  const size_t p = p_, k = k_;
  const double eps = std::numeric_limits<double>::epsilon();
  for (size_t i = 0; i < p; ++i) {
    double* q = &q_[i * k];
    double norm = 0.0;
    for (size_t j = 0; j < k; ++j) norm += q[j] * q[j];
    // Two passes of subtraction; the coefficients of both add into column i of r_. Earlier vectors
    // dropped as dependent have a zero diagonal and are skipped.
    for (int pass = 0; pass < 2; ++pass)
      for (size_t b = 0; b < i; ++b) {
        if (r_[b * p + b] == 0.0) continue;
        const double* u = &q_[b * k];
        double c = 0.0;
        for (size_t j = 0; j < k; ++j) c += u[j] * q[j];
        r_[b * p + i] += c;
        for (size_t j = 0; j < k; ++j) q[j] -= c * u[j];
      }
    double left = 0.0;
    for (size_t j = 0; j < k; ++j) left += q[j] * q[j];
    left = std::sqrt(left);
    if (!(left > 64.0 * eps * std::sqrt(norm))) continue;  // depends on those before
    for (size_t j = 0; j < k; ++j) q[j] /= left;
    r_[i * p + i] = left;
    // g loses its projection on each accepted vector, so it ends as the residual.
    for (size_t j = 0; j < k; ++j) qg_[i] += q[j] * g[j];
    for (size_t j = 0; j < k; ++j) g[j] -= qg_[i] * q[j];
  }
  for (size_t i = p; i-- > 0;) {
    // Dependent columns keep the 0 that start gave coef_.
    if (r_[i * p + i] == 0.0) continue;
    double v = qg_[i];
    for (size_t q = i + 1; q < p; ++q) v -= r_[i * p + q] * coef_[q];
    coef_[i] = v / r_[i * p + i];
  }
}

}  // namespace zoq::estimation::linear_rows
