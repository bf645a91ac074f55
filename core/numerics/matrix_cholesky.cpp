// Cholesky factors, triangular inverses and the symmetric positive definite inverse.
//
// Every pivot and diagonal test is written as "fail unless valid", so a NaN or an infinity is
// refused by the test it reaches instead of spreading through the factor as if it were a number.
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>

#include "core/numerics/matrix_kernels.h"
#include "core/numerics/matrix_methods.h"
#include "core/storage/allocation.h"

namespace zoq::matrix_methods {

using kernels::axpy;
using kernels::axpy4;
using kernels::cols;
using kernels::dot;
using kernels::kModule;
using kernels::rows;

namespace {

constexpr double kDefaultRidge = 1e-15;
// A 1 by 1 matrix (plus ridge) smaller than this in magnitude is taken as singular.
constexpr double kScalarSingular = 1e-15;

// Start of the upper-triangle routines: shape tests, then the upper triangle of `input` copied
// into `output` (its strictly lower triangle is never written).
int32_t start_upper(const_matrix input, mutable_matrix output, const message_line& where,
                    error_type& err) {
  if (cols(input) != rows(input)) return report_error(err, where, {"input"}, kErrNonSquare);
  if (cols(output) != rows(output)) return report_error(err, where, {"output"}, kErrNonSquare);
  if (rows(output) != rows(input))
    return report_error(err, where, {"input, output"}, kErrNonConformable);
  for (int64_t j = 1; j <= rows(input); ++j)
    for (int64_t i = 1; i <= j; ++i) output(i, j) = input(i, j);
  return 0;
}

void set_zero(mutable_matrix a) {
  for (int64_t j = 1; j <= cols(a); ++j)
    for (int64_t i = 1; i <= rows(a); ++i) a(i, j) = 0.0;
}

}  // namespace

int32_t cholesky_lower(mutable_matrix a, error_type& err) {
  const int64_t n = rows(a);
  if (cols(a) != n)
    return report_error(err, location("cholesky_lower", kModule), {}, kErrNonSquare);
  for (int64_t j = 1; j <= n; ++j) {
    // Left-looking: column j takes the updates of all finished columns, four at a time, each a
    // contiguous run down the column.
    const int64_t len = n - j + 1;
    double* col = &a(j, j);
    int64_t k = 1;
    for (; k + 3 <= j - 1; k += 4) {
      const double coef[4] = {-a(j, k), -a(j, k + 1), -a(j, k + 2), -a(j, k + 3)};
      axpy4(len, coef, &a(j, k), &a(j, k + 1), &a(j, k + 2), &a(j, k + 3), a.s1, col, a.s1);
    }
    for (; k <= j - 1; ++k) axpy(len, -a(j, k), &a(j, k), a.s1, col, a.s1);
    // A subnormal pivot has lost its precision and its root's reciprocal squared overflows in
    // the inverse: it is refused like a zero one.
    const double pivot = a(j, j);
    if (!(pivot >= DBL_MIN && pivot <= DBL_MAX))
      return report_error(err, location("cholesky_lower", kModule), {}, kErrNotPosDef);
    const double r = std::sqrt(pivot);
    for (int64_t i = 0; i < len; ++i) col[i * a.s1] /= r;
  }
  return 0;
}

int32_t invert_lower(mutable_matrix a, error_type& err) {
  const int64_t n = rows(a);
  if (cols(a) != n) return report_error(err, location("invert_lower", kModule), {}, kErrNonSquare);
  for (int64_t i = 1; i <= n; ++i) {
    // Exact zero test: a tiny diagonal is inverted (possibly to infinity) as asked.
    const double lii = a(i, i);
    if (!(lii != 0.0 && std::isfinite(lii)))
      return report_error(err, location("invert_lower", kModule), {}, kErrSingular);
    const double d = 1.0 / lii;
    a(i, i) = d;
    // Row i of the factor times the finished rows of the inverse; l(i,j) is read before it
    // is replaced, and later j read only l(i,k) with k >= j.
    for (int64_t j = 1; j < i; ++j) a(i, j) = -d * dot(i - j, &a(i, j), a.s2, &a(j, j), a.s1);
  }
  return 0;
}

int32_t premult_lower_by_transpose(const_matrix factor, mutable_matrix product, error_type& err) {
  const message_line where = location("premult_lower_by_transpose", kModule);
  const int64_t n = rows(factor);
  if (cols(factor) != n) return report_error(err, where, {}, kErrNonSquare);
  if (rows(product) != n) return report_error(err, where, {}, kErrNonConformable);
  if (cols(product) != n) return report_error(err, where, {}, kErrNonConformable);
  for (int64_t c = 1; c <= n; ++c) {
    for (int64_t j = 1; j <= c; ++j)
      product(c, j) = dot(n - c + 1, &factor(c, c), factor.s1, &factor(c, j), factor.s1);
    for (int64_t j = 1; j < c; ++j) product(j, c) = product(c, j);
  }
  return 0;
}

int32_t symmetric_real_inverse(const_matrix matrix, mutable_matrix inverse, logical& singular,
                               std::optional<vector_view<const logical>> indices_to_include,
                               std::optional<double> ridge, error_type& err) {
  const message_line where = location("symmetric_real_inverse", kModule);
  singular = true;
  const double added = ridge.value_or(kDefaultRidge);
  const int64_t n = rows(matrix);
  if (cols(matrix) != n) return report_error(err, where, {}, kErrNonSquare);
  if (rows(inverse) != n || cols(inverse) != n)
    return report_error(err, where, {}, kErrNonConformable);
  if (indices_to_include && indices_to_include->n != n)
    return report_error(err, where, {}, kErrNonConformable);
  if (n > std::numeric_limits<int32_t>::max()) return report_error(err, where, {}, kErrAlloc);

  // A true flag leaves its row and column out.
  int64_t m = n;
  if (indices_to_include)
    for (int64_t i = 1; i <= n; ++i)
      if ((*indices_to_include)(i)) --m;

  dynamic_array<int32_t, 1> idx;
  dynamic_array<double, 2> y, yinv;
  if (dynamic_allocation::int1_alloc(idx, static_cast<int32_t>(m), err, {},
                                     "symmetric_real_inverse: indices_to_include") != 0)
    return report_error(err, where, {}, kErrAlloc);
  {
    int32_t next = 1;
    for (int64_t i = 1; i <= n; ++i)
      if (!indices_to_include || !(*indices_to_include)(i)) idx(next++) = static_cast<int32_t>(i);
  }

  int32_t status = 0;
  if (m == 0) {
    set_zero(inverse);
    idx.release();
    return 0;
  }
  if (n == 1) {
    const double v = matrix(1, 1) + added;
    if (!(std::fabs(v) >= kScalarSingular && std::isfinite(v))) {
      set_zero(inverse);
    } else {
      inverse(1, 1) = 1.0 / v;
      singular = false;
    }
  } else if (dynamic_allocation::dbl2_alloc(y, static_cast<int32_t>(m), static_cast<int32_t>(m),
                                            err, {}, {}, "symmetric_real_inverse: Y") != 0 ||
             dynamic_allocation::dbl2_alloc(yinv, static_cast<int32_t>(m),
                                            static_cast<int32_t>(m), err, {}, {},
                                            "symmetric_real_inverse: Yinv") != 0) {
    status = report_error(err, where, {}, kErrAlloc);
  } else {
    const mutable_matrix yv = view(y);
    for (int64_t j = 1; j <= m; ++j)
      for (int64_t i = 1; i <= m; ++i) yv(i, j) = matrix(idx(i), idx(j));
    for (int64_t i = 1; i <= m; ++i) yv(i, i) += added;
    // Not positive definite is an answer (singular), not a failure: the factor's reports go
    // to a record of our own and are dropped.
    error_type scratch_err;
    if (cholesky_lower(yv, scratch_err) != 0 || invert_lower(yv, scratch_err) != 0) {
      set_zero(inverse);
    } else if (premult_lower_by_transpose(yv, view(yinv), err) != 0) {
      status = report_error(err, where, {"Unknown error"}, kErrOwnText);
    } else {
      set_zero(inverse);
      for (int64_t j = 1; j <= m; ++j)
        for (int64_t i = 1; i <= m; ++i) inverse(idx(i), idx(j)) = yinv(i, j);
      singular = false;
    }
  }

  // Release in order; after the first failure the rest go without report.
  bool released = true;
  if (idx.allocated()) released = dynamic_allocation::int1_dealloc(idx, err, "indices_to_include") == 0;
  if (y.allocated()) {
    if (released) released = dynamic_allocation::dbl2_dealloc(y, err, "Y") == 0;
    else y.release();
  }
  if (yinv.allocated()) {
    if (released) released = dynamic_allocation::dbl2_dealloc(yinv, err, "Yinv") == 0;
    else yinv.release();
  }
  if (!released) return report_error(err, where, {}, kErrDealloc);
  return status;
}

int32_t backsolve(const_matrix input, mutable_matrix output, error_type& err) {
  const message_line where = location("backsolve", kModule);
  if (start_upper(input, output, where, err) != 0) return -1;
  const int64_t n = rows(input);
  for (int64_t j = 1; j <= n; ++j) {
    const double ujj = output(j, j);
    if (!(std::fabs(ujj) >= DBL_MIN && std::fabs(ujj) <= DBL_MAX))
      return report_error(err, where, {"input"}, kErrSingular);
    const double d = 1.0 / ujj;
    output(j, j) = d;
    // Row k of the finished inverse times column j of U; output(k,j) is read before it is
    // replaced, and later k read only rows m >= k of column j.
    for (int64_t k = 1; k < j; ++k)
      output(k, j) = -d * dot(j - k, &output(k, k), output.s2, &output(k, j), output.s1);
  }
  return 0;
}

int32_t cholesky(const_matrix input, mutable_matrix output, error_type& err) {
  const message_line where = location("cholesky", kModule);
  if (start_upper(input, output, where, err) != 0) return -1;
  const int64_t n = rows(input);
  for (int64_t i = 1; i <= n; ++i) {
    const double* ui = &output(1, i);
    const double s = dot(i - 1, ui, output.s1, ui, output.s1);
    const double d = output(i, i);
    if (!(s <= d && std::isfinite(d))) return report_error(err, where, {"input"}, kErrSingular);
    output(i, i) = std::sqrt(d - s);
    for (int64_t j = i + 1; j <= n; ++j) {
      const double t = dot(i - 1, ui, output.s1, &output(1, j), output.s1);
      if (!(std::fabs(output(i, i)) >= DBL_MIN))
        return report_error(err, where, {"input"}, kErrSingular);
      output(i, j) = (output(i, j) - t) / output(i, i);
    }
  }
  return 0;
}

}  // namespace zoq::matrix_methods
