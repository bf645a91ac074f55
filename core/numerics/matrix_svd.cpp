// Golub-Reinsch singular value decomposition. The thresholds, guards and pass limit below are
// part of the routine's contract (callers see their effect on rank decisions and failures), so
// they are kept exactly:
//   kNegligible  a Householder scale, or a value about to be divided by, at or below it is zero
//                (1e-30 rounded to single precision, compared as a double);
//   DBL_MIN      a divisor below it ends the decomposition with a failure;
//   kMaxPasses   passes per singular value in the QR diagonalisation.
#include "core/numerics/matrix_svd.h"

#include <cfloat>
#include <cmath>
#include <string>
#include <vector>

#include "core/errors/report.h"
#include "core/storage/sort.h"

namespace zoq::matrix_methods {

namespace {

constexpr double kNegligible = static_cast<double>(1e-30f);
constexpr int kMaxPasses = 30;
constexpr double kDefaultTolFloor = 1e-9;

message_line where(std::string_view routine) { return location(routine, "matrix_methods"); }

// |x| with the sign of y; a zero y of either sign counts as positive.
double sign(double x, double y) { return y >= 0 ? std::fabs(x) : -std::fabs(x); }

// Column-major m by n work matrix, 1-based.
struct work_matrix {
  int64_t m = 0;
  std::vector<double> d;
  double& operator()(int64_t i, int64_t j) { return d[static_cast<size_t>((i - 1) + m * (j - 1))]; }
};

// Rotates columns j and i of x (rows 1..rows) by (c, s).
template <class M>
void rotate(M& x, int64_t rows, int64_t j, int64_t i, double c, double s) {
  for (int64_t r = 1; r <= rows; ++r) {
    const double q1 = x(r, j), q2 = x(r, i);
    x(r, j) = q1 * c + q2 * s;
    x(r, i) = -(q1 * s) + q2 * c;
  }
}

enum class svd_status { ok, no_convergence };

// A work vector indexed from 1 (entry 0 unused), as the steps below are written.
struct one_based {
  std::vector<double>& d;
  double& operator()(int64_t i) const { return d[static_cast<size_t>(i)]; }
};

// Householder reduction to upper bidiagonal form: w the diagonal, e the superdiagonal, the
// reflections left in a for the accumulations that follow.
svd_status bidiagonalise(work_matrix& a, int64_t m, int64_t n, vector_view<double> w, one_based e,
                         one_based t, one_based tm) {
  double g = 0, scale = 0;
  int64_t l = 1;
  for (int64_t i = 1; i <= n; ++i) {
    l = i + 1;
    e(i) = scale * g;
    g = 0;
    scale = 0;
    if (i <= m) {
      for (int64_t k = i; k <= m; ++k) scale += std::fabs(a(k, i));
      if (scale > kNegligible) {
        double s = 0;
        for (int64_t k = i; k <= m; ++k) {
          a(k, i) /= scale;
          s += a(k, i) * a(k, i);
        }
        const double f = a(i, i);
        g = -sign(std::sqrt(s), f);
        const double h = f * g - s;
        a(i, i) = f - g;
        if (std::fabs(h) < DBL_MIN) return svd_status::no_convergence;
        for (int64_t j = l; j <= n; ++j) {
          double sum = 0;
          for (int64_t k = i; k <= m; ++k) sum += a(k, i) * a(k, j);
          t(j) = sum / h;
        }
        for (int64_t j = l; j <= n; ++j)
          for (int64_t k = i; k <= m; ++k) a(k, j) = a(k, j) + a(k, i) * t(j);
        for (int64_t k = i; k <= m; ++k) a(k, i) *= scale;
      }
    }
    w(i) = scale * g;
    g = 0;
    scale = 0;
    if (i <= m && i != n) {
      for (int64_t k = l; k <= n; ++k) scale += std::fabs(a(i, k));
      if (scale > kNegligible) {
        double s = 0;
        for (int64_t k = l; k <= n; ++k) {
          a(i, k) /= scale;
          s += a(i, k) * a(i, k);
        }
        const double f = a(i, l);
        g = -sign(std::sqrt(s), f);
        const double h = f * g - s;
        a(i, l) = f - g;
        if (std::fabs(h) < DBL_MIN) return svd_status::no_convergence;
        for (int64_t k = l; k <= n; ++k) e(k) = a(i, k) / h;
        for (int64_t j = l; j <= m; ++j) {
          double sum = 0;
          for (int64_t k = l; k <= n; ++k) sum += a(j, k) * a(i, k);
          tm(j) = sum;
        }
        for (int64_t k = l; k <= n; ++k)
          for (int64_t j = l; j <= m; ++j) a(j, k) = a(j, k) + tm(j) * e(k);
        for (int64_t k = l; k <= n; ++k) a(i, k) *= scale;
      }
    }
  }
  return svd_status::ok;
}

// Accumulation of the right-hand transformations into v, from the last row of the reduction up.
void accumulate_right(work_matrix& a, int64_t n, matrix_view<double> v, one_based e, one_based t) {
  double g = 0;
  int64_t l = n + 1;
  for (int64_t i = n; i >= 1; --i) {
    if (i < n) {
      if (std::fabs(g) > kNegligible) {
        for (int64_t k = l; k <= n; ++k) v(k, i) = (a(i, k) / a(i, l)) / g;
        for (int64_t j = l; j <= n; ++j) {
          double sum = 0;
          for (int64_t k = l; k <= n; ++k) sum += a(i, k) * v(k, j);
          t(j) = sum;
        }
        for (int64_t j = l; j <= n; ++j)
          for (int64_t k = l; k <= n; ++k) v(k, j) = v(k, j) + v(k, i) * t(j);
      }
      for (int64_t k = l; k <= n; ++k) {
        v(i, k) = 0;
        v(k, i) = 0;
      }
    }
    v(i, i) = 1;
    g = e(i);
    l = i;
  }
}

// Accumulation of the left-hand transformations into a, which becomes the left vectors.
svd_status accumulate_left(work_matrix& a, int64_t m, int64_t n, vector_view<double> w, one_based t) {
  for (int64_t i = std::min(m, n); i >= 1; --i) {
    const int64_t l = i + 1;
    double g = w(i);
    for (int64_t k = l; k <= n; ++k) a(i, k) = 0;
    if (std::fabs(g) > kNegligible) {
      g = 1 / g;
      if (std::fabs(a(i, i)) < DBL_MIN) return svd_status::no_convergence;
      for (int64_t j = l; j <= n; ++j) {
        double sum = 0;
        for (int64_t k = l; k <= m; ++k) sum += a(k, i) * a(k, j);
        t(j) = (sum / a(i, i)) * g;
      }
      for (int64_t j = l; j <= n; ++j)
        for (int64_t k = i; k <= m; ++k) a(k, j) = a(k, j) + a(k, i) * t(j);
      for (int64_t k = i; k <= m; ++k) a(k, i) *= g;
    } else {
      for (int64_t k = i; k <= m; ++k) a(k, i) = 0;
    }
    a(i, i) += 1;
  }
  return svd_status::ok;
}

// w(l-1) is negligible beside bound: e(l) is chased out of rows l..k with rotations from the
// left, so that the block from l to k splits off.
svd_status cancel_superdiagonal(work_matrix& a, int64_t m, int64_t l, int64_t k, double bound,
                                vector_view<double> w, one_based e) {
  double c = 0, s = 1;
  for (int64_t i = l; i <= k; ++i) {
    double f = s * e(i);
    e(i) = c * e(i);
    if (std::fabs(f) + bound == bound) break;
    const double g = w(i);
    double h = hypotenuse(f, g);
    w(i) = h;
    if (std::fabs(h) < DBL_MIN) return svd_status::no_convergence;
    h = 1 / h;
    c = g * h;
    s = -(f * h);
    rotate(a, m, l - 1, i, c, s);
  }
  return svd_status::ok;
}

// One implicit-shift QR sweep over the block l..k, the shift taken from its bottom 2 by 2 minor;
// the rotations go into v on the right and a on the left.
svd_status qr_sweep(work_matrix& a, int64_t m, int64_t n, int64_t l, int64_t k, vector_view<double> w,
                    matrix_view<double> v, one_based e) {
  double z = w(k);
  double x = w(l);
  double y = w(k - 1);
  double g = e(k - 1);
  double h = e(k);
  if (std::fabs(h) < DBL_MIN || std::fabs(y) < DBL_MIN) return svd_status::no_convergence;
  double f = ((y - z) * (y + z) + (g - h) * (g + h)) / ((h + h) * y);
  g = hypotenuse(f, 1);
  if (std::fabs(x) < DBL_MIN) return svd_status::no_convergence;
  f = ((x - z) * (x + z) + h * (y / (f + sign(g, f)) - h)) / x;
  double c = 1, s = 1;
  for (int64_t j = l; j <= k - 1; ++j) {
    const int64_t i = j + 1;
    g = e(i);
    y = w(i);
    h = s * g;
    g = c * g;
    z = hypotenuse(f, h);
    e(j) = z;
    if (std::fabs(z) < DBL_MIN) return svd_status::no_convergence;
    c = f / z;
    s = h / z;
    f = x * c + g * s;
    g = -(x * s) + g * c;
    h = y * s;
    y = y * c;
    rotate(v, n, j, i, c, s);
    z = hypotenuse(f, h);
    w(j) = z;
    if (z != 0) {
      z = 1 / z;
      c = f * z;
      s = h * z;
    }
    f = c * g + s * y;
    x = -(s * g) + c * y;
    rotate(a, m, j, i, c, s);
  }
  e(l) = 0;
  e(k) = f;
  w(k) = x;
  return svd_status::ok;
}

// Diagonalisation of the bidiagonal form, one singular value at a time from the last: split off
// the block that ends at k, then sweep it until its superdiagonal vanishes; the value is made
// non-negative by turning its right vector.
svd_status diagonalise(work_matrix& a, int64_t m, int64_t n, double bound, vector_view<double> w,
                       matrix_view<double> v, one_based e) {
  for (int64_t k = n; k >= 1; --k) {
    for (int pass = 1;; ++pass) {
      // Split search. e(1) is 0, so the search ends at l = 1 at the latest.
      bool cancel = false;
      int64_t l = k;
      for (; l > 1; --l) {
        if (std::fabs(e(l)) + bound == bound) break;
        if (std::fabs(w(l - 1)) + bound == bound) {
          cancel = true;
          break;
        }
      }
      if (cancel && cancel_superdiagonal(a, m, l, k, bound, w, e) != svd_status::ok)
        return svd_status::no_convergence;
      if (l == k) {
        const double z = w(k);
        if (z < 0) {
          w(k) = -z;
          for (int64_t r = 1; r <= n; ++r) v(r, k) = -v(r, k);
        }
        break;
      }
      if (pass >= kMaxPasses) return svd_status::no_convergence;
      if (qr_sweep(a, m, n, l, k, w, v, e) != svd_status::ok) return svd_status::no_convergence;
    }
  }
  return svd_status::ok;
}

// Steps after the shape checks, on the work matrix a (a copy of A), e, t and tm, with w and v
// the caller's views. On return a holds the left singular vectors in unsorted order.
svd_status decompose(work_matrix& a, int64_t m, int64_t n, vector_view<double> w, matrix_view<double> v,
                     std::vector<double>& e_store, std::vector<double>& t_store, std::vector<double>& tm_store) {
  const one_based e{e_store};
  const one_based t{t_store};
  const one_based tm{tm_store};
  if (bidiagonalise(a, m, n, w, e, t, tm) != svd_status::ok) return svd_status::no_convergence;
  double bound = 0;
  for (int64_t i = 1; i <= n; ++i) bound = std::fmax(bound, std::fabs(w(i)) + std::fabs(e(i)));
  // A non-finite bound defeats the exact convergence tests below; finite input cannot give one
  // unless it overflowed, which is a failure as well.
  if (!std::isfinite(bound)) return svd_status::no_convergence;
  accumulate_right(a, n, v, e, t);
  if (accumulate_left(a, m, n, w, t) != svd_status::ok) return svd_status::no_convergence;
  return diagonalise(a, m, n, bound, w, v, e);
}

}  // namespace

double hypotenuse(double a, double b) {
  const double p = std::fabs(a), q = std::fabs(b);
  if (p > q) return p * std::sqrt(1 + (q / p) * (q / p));
  if (q == 0) return 0;
  return q * std::sqrt(1 + (p / q) * (p / q));
}

int32_t indexx_dble_with_reverse(vector_view<const double> arr, std::span<int32_t> indx, error_type& err,
                                 std::optional<logical> reverse) {
  const message_line w = where("indexx_dble");
  const vector_view<int32_t> iv(indx.data(), static_cast<int64_t>(indx.size()), 1);
  if (sort::indexx_dble_located(arr, iv, w.view(), err) != 0) return -1;
  if (reverse.has_value())
    for (size_t j = 0; j < indx.size() / 2; ++j) std::swap(indx[j], indx[indx.size() - 1 - j]);
  return 0;
}

int32_t sv_decomp(matrix_view<const double> a, matrix_view<double> u, vector_view<double> w,
                  matrix_view<double> v, error_type& err) {
  const message_line loc = where("sv_decomp");
  const int64_t m = a.rows(), n = a.cols();
  if (u.rows() != m || u.cols() != n || v.rows() != n || v.cols() != n || w.size() != n) {
    return report_error(err, loc, {"Dimension of output matrix do not match input."});
  }
  if (m < n) {
    return report_error(err, loc, {"Rectangular input matrix must be taller than it is wide."});
  }
  work_matrix work;
  std::vector<double> e, t, tm, vcopy, wcopy;
  std::vector<int32_t> index;
  try {
    work.m = m;
    work.d.resize(static_cast<size_t>(m * n));
    e.assign(static_cast<size_t>(n) + 1, 0.0);
    t.assign(static_cast<size_t>(n) + 1, 0.0);
    tm.assign(static_cast<size_t>(m) + 1, 0.0);
    vcopy.resize(static_cast<size_t>(n * n));
    wcopy.resize(static_cast<size_t>(n));
    index.resize(static_cast<size_t>(n));
  } catch (const std::exception&) {
    return report_error(err, loc, {}, kErrAlloc, "sv_decomp: work storage");
  }
  bool finite = true;
  for (int64_t j = 1; j <= n; ++j)
    for (int64_t i = 1; i <= m; ++i) {
      work(i, j) = a(i, j);
      finite = finite && std::isfinite(a(i, j));
    }
  if (!finite || decompose(work, m, n, w, v, e, t, tm) != svd_status::ok) {
    return report_error(err, loc, {"Decomposition failed to converge."}, kErrOwnText, "input");
  }
  if (indexx_dble_with_reverse(w, index, err, logical(true)) != 0) {
    return report_error(err, loc, {"Could not sort w after", "singular value decomposition."});
  }
  // Reorder from copies of the unsorted values, keeping each column with its singular value.
  for (int64_t j = 1; j <= n; ++j) {
    wcopy[static_cast<size_t>(j - 1)] = w(j);
    for (int64_t i = 1; i <= n; ++i) vcopy[static_cast<size_t>((i - 1) + n * (j - 1))] = v(i, j);
  }
  for (int64_t j = 1; j <= n; ++j) {
    const int64_t from = index[static_cast<size_t>(j - 1)];
    for (int64_t i = 1; i <= m; ++i) u(i, j) = work(i, from);
    for (int64_t i = 1; i <= n; ++i) v(i, j) = vcopy[static_cast<size_t>((i - 1) + n * (from - 1))];
  }
  for (int64_t j = 1; j <= n; ++j) w(j) = wcopy[static_cast<size_t>(index[static_cast<size_t>(j - 1)] - 1)];
  return 0;
}

namespace {
// Distance from |x| to the next larger double, never below DBL_MIN.
double spacing(double x) {
  if (x == 0 || !std::isfinite(x)) return x == 0 ? DBL_MIN : x;
  int e = 0;
  std::frexp(std::fabs(x), &e);  // |x| = f * 2^e, 0.5 <= f < 1
  const int q = e - 1;
  return q - 52 < DBL_MIN_EXP - 1 ? DBL_MIN : std::ldexp(1.0, q - 52);
}
}  // namespace

int32_t pseudo_inv(matrix_view<const double> a, matrix_view<double> ainv, logical& rank_deficient,
                   error_type& err, std::optional<double> tol) {
  const message_line loc = where("pseudo_inv");
  for (int64_t j = 1; j <= ainv.cols(); ++j)
    for (int64_t i = 1; i <= ainv.rows(); ++i) ainv(i, j) = 0;
  const int64_t m = a.rows(), n = a.cols();
  if (ainv.cols() != m || ainv.rows() != n) {
    return report_error(err, loc, {"Dimension of output matrix do not match input."});
  }
  if (n > m) {
    return report_error(err, loc, {"Rectangular input matrix must be taller than it is wide."});
  }
  std::vector<double> ws, us, vs, acc;
  try {
    ws.resize(static_cast<size_t>(n));
    us.resize(static_cast<size_t>(m * n));
    vs.resize(static_cast<size_t>(n * n));
    acc.assign(static_cast<size_t>(n * m), 0.0);
  } catch (const std::exception&) {
    return report_error(err, loc, {}, kErrAlloc, "pseudo_inv: work storage");
  }
  matrix_view<double> u(us.data(), m, n), v(vs.data(), n, n);
  vector_view<double> w(ws.data(), n, 1);
  if (sv_decomp(a, u, w, v, err) != 0) {
    return report_error(err, loc, {"Singular value decomposition failed."});
  }
  double tolerance = 0;
  if (tol) {
    tolerance = *tol;
  } else {
    double wmax = 0;
    for (int64_t i = 1; i <= n; ++i) wmax = std::fmax(wmax, w(i));
    tolerance = std::fmax(kDefaultTolFloor, static_cast<double>(std::max(m, n)) * spacing(wmax));
  }
  int64_t r = 0;
  for (int64_t i = 1; i <= n; ++i)
    if (w(i) > tolerance) ++r;
  if (r > 0) {
    for (int64_t k = 1; k <= r; ++k)
      for (int64_t j = 1; j <= m; ++j) u(j, k) /= w(k);
    matrix_view<double> acc_v(acc.data(), n, m);
    for (int64_t k = 1; k <= r; ++k)
      for (int64_t j = 1; j <= m; ++j)
        for (int64_t i = 1; i <= n; ++i) acc_v(i, j) = acc_v(i, j) + v(i, k) * u(j, k);
    for (int64_t j = 1; j <= m; ++j)
      for (int64_t i = 1; i <= n; ++i) ainv(i, j) = acc_v(i, j);
  }
  rank_deficient = logical(r != n);
  return 0;
}

}  // namespace zoq::matrix_methods
