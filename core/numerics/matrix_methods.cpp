// Dense products, and the diagonal, ridge and trace operations.
#include "core/numerics/matrix_methods.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "core/numerics/matrix_kernels.h"
#include "core/storage/allocation.h"

namespace zoq::matrix_methods {

using kernels::cols;
using kernels::dot;
using kernels::kModule;
using kernels::length;
using kernels::rows;

namespace {

constexpr std::string_view kDimensionsDoNotMatch = "Input and output dimensions do not match";
constexpr std::string_view kInvalidMatrix = "Invalid matrix";
constexpr std::string_view kInvalidRidgeVector = "Invalid ridge vector";
// Upper bound for ridge constants and diagonal additions: anything above it, anything negative and
// NaN are refused by the negated range tests below.
constexpr double kMaxRidge = 1e15;
// Bound on the magnitude of every element of both matrices in quadratic_form_trace_real_matrix,
// checked before any product is formed.
constexpr double kMaxQuadraticFormElement = 1e20;

// Copies the upper triangle of an n by n matrix into its strictly lower triangle.
void mirror_upper(const mutable_matrix& c, int64_t n) {
  // Reads only the strictly upper triangle and leaves the diagonal alone: for n = 3 it sets
  // c(2,1), c(3,1), c(3,2) from c(1,2), c(1,3), c(2,3).
  for (int64_t j = 1; j <= n; ++j)
    for (int64_t i = j + 1; i <= n; ++i) c(i, j) = c(j, i);
}

}  // namespace

// ---- Products -------------------------------------------------------------------------------

int32_t mat_mult(const_matrix input_1, const_matrix input_2, mutable_matrix output,
                 error_type& err) {
  // Checks run in a fixed order (inputs against each other, then output rows, then output
  // columns), and only the first mismatch is reported.
  const message_line where = location("mat_mult", kModule);
  if (cols(input_1) != rows(input_2))
    return report_error(err, where, {"input_1, input_2"}, kErrNonConformable);
  if (rows(output) != rows(input_1))
    return report_error(err, where, {"input_1, output"}, kErrNonConformable);
  if (cols(output) != cols(input_2))
    return report_error(err, where, {"input_2, output"}, kErrNonConformable);
  // The kernel needs m >= 1, so an empty row count returns here. With n = 0 the kernel still runs
  // and zeroes each output column, which is the empty sum.
  if (rows(input_1) == 0) return 0;
  kernels::multiply(input_1, input_2, output);
  return 0;
}

int32_t mat_mult_by_transpose(const_matrix input_1, const_matrix input_2, mutable_matrix output,
                              error_type& err) {
  // The plain product with input_2 read transposed: same checks, lines and location name.
  return mat_mult(input_1, input_2.transposed(), output, err);
}

int32_t mat_mult_pre_and_post(const_matrix input_1, const_matrix input_2, mutable_matrix output,
                              error_type& err) {
  const message_line where = location("mat_mult_pre_and_post", kModule);
  const int64_t n = rows(input_1), m = cols(input_2);
  if (cols(input_1) != n) return report_error(err, where, {"input_1"}, kErrNonSquare);
  if (rows(input_2) != n) return report_error(err, where, {"input_1, input_2"}, kErrNonConformable);
  if (rows(output) != m) return report_error(err, where, {"input_2, output"}, kErrNonConformable);
  if (cols(output) != m) return report_error(err, where, {"input_2, output"}, kErrNonConformable);
  // Zero m leaves nothing to write. Zero n makes every sum empty, so the m by m output is zeroed
  // without taking scratch.
  if (m == 0) return 0;
  if (n == 0) {
    for (int64_t j = 1; j <= m; ++j)
      for (int64_t i = 1; i <= m; ++i) output(i, j) = 0.0;
    return 0;
  }
  // dbl2_alloc takes 32-bit extents, so sizes that would not survive the narrowing casts are
  // reported as an allocation failure instead.
  if (n > std::numeric_limits<int32_t>::max() || m > std::numeric_limits<int32_t>::max())
    return report_error(err, where, {}, kErrAlloc);
  // Two stages through an n by m scratch (A B, then B' (A B)): n m (n + m) operations
  // instead of the n^2 m^2 of summing every triple product afresh.
  dynamic_array<double, 2> ab;
  if (dynamic_allocation::dbl2_alloc(ab, static_cast<int32_t>(n), static_cast<int32_t>(m), err, {},
                                     {}, "mat_mult_pre_and_post: AB") != 0)
    return report_error(err, where, {}, kErrAlloc);
  // The scratch holds AB (n by m). Below, output(i,j) is column i of input_2 dotted with column j
  // of AB, read down it with unit stride. For n = 2 and m = 3 that is six products to build AB and
  // nine dots of length 2.
  const mutable_matrix abv = view(ab);
  kernels::multiply(input_1, input_2, abv);
  for (int64_t j = 1; j <= m; ++j)
    for (int64_t i = 1; i <= m; ++i)
      output(i, j) = dot(n, &input_2(1, i), input_2.s1, &abv(1, j), 1);
  // A failed release is reported after the output has been fully written, so the output stays
  // valid even though the status is -1.
  if (dynamic_allocation::dbl2_dealloc(ab, err, "AB") != 0)
    return report_error(err, where, {}, kErrDealloc);
  return 0;
}

int32_t mult_tri_by_its_transpose(const_matrix input, mutable_matrix output, logical fill_lower,
                                  error_type& err) {
  const message_line where = location("mult_tri_by_its_transpose", kModule);
  const int64_t n = rows(input);
  if (cols(input) != n) return report_error(err, where, {"input"}, kErrNonSquare);
  if (cols(output) != rows(output)) return report_error(err, where, {"output"}, kErrNonSquare);
  if (rows(output) != n) return report_error(err, where, {"input, output"}, kErrNonConformable);
  // Only the upper triangle of the input is read. output(i,j), for j >= i, is row i dotted with
  // row j from column j onward. For n = 3, output(1,2) = U(1,2)U(2,2) + U(1,3)U(2,3).
  for (int64_t i = 1; i <= n; ++i)
    for (int64_t j = i; j <= n; ++j)
      output(i, j) = dot(n - j + 1, &input(i, j), input.s2, &input(j, j), input.s2);
  // Without the flag the strictly lower triangle of the output keeps whatever it held.
  if (fill_lower) mirror_upper(output, n);
  return 0;
}

int32_t outer_product_of_vector(const_vector v, mutable_matrix c, error_type& err) {
  const int64_t n = length(v);
  if (rows(c) != n || cols(c) != n)
    return report_error(err, location("outer_product_of_vector", kModule), {}, kErrNonConformable);
  // Every entry is computed, and v(k)v(j) equals v(j)v(k) exactly, so the result is exactly
  // symmetric.
  for (int64_t j = 1; j <= n; ++j)
    for (int64_t k = 1; k <= n; ++k) c(k, j) = v(k) * v(j);
  return 0;
}

namespace {

// c := a a', each entry the product of two rows of a; the upper triangle is mirrored.
int32_t row_gram(const_matrix a, mutable_matrix c, const message_line& where, error_type& err) {
  const int64_t n = rows(a), p = cols(a);
  if (rows(c) != n || cols(c) != n)
    return report_error(err, where, {kDimensionsDoNotMatch}, kErrOwnText);
  for (int64_t r = 1; r <= n; ++r)
    for (int64_t s = r; s <= n; ++s) c(r, s) = p == 0 ? 0.0 : dot(p, &a(r, 1), a.s2, &a(s, 1), a.s2);
  mirror_upper(c, n);
  return 0;
}

}  // namespace

int32_t postmult_by_transpose(const_matrix a, mutable_matrix c, error_type& err) {
  return row_gram(a, c, location("postmult_by_transpose", kModule), err);
}

int32_t premult_by_transpose(const_matrix a, mutable_matrix c, error_type& err) {
  // Row products of the transposed view are column products of a, which gives a' a through the
  // same row_gram path and checks.
  return row_gram(a.transposed(), c, location("premult_by_transpose", kModule), err);
}

int32_t real_cross_product(const_matrix x, mutable_matrix c, std::optional<const_vector> w,
                           error_type& err) {
  const message_line where = location("real_cross_product", kModule);
  const int64_t r_count = rows(x), n = cols(x);
  if (rows(c) != n) return report_error(err, where, {}, kErrNonConformable);
  if (cols(c) != n) return report_error(err, where, {}, kErrNonConformable);
  if (w && length(*w) != r_count) return report_error(err, where, {}, kErrNonConformable);
  // Only the lower triangle (s <= r) is computed, and the loop at the end copies it upward. The
  // weighted path sums x(j,r) w(j) x(j,s) in one scalar loop. The unweighted path uses dot and is
  // skipped when x has no rows, leaving a zero.
  for (int64_t r = 1; r <= n; ++r) {
    for (int64_t s = 1; s <= r; ++s) {
      double sum = 0.0;
      if (w) {
        for (int64_t j = 1; j <= r_count; ++j) sum += x(j, r) * (*w)(j) * x(j, s);
      } else if (r_count > 0) {
        sum = dot(r_count, &x(1, r), x.s1, &x(1, s), x.s1);
      }
      c(r, s) = sum;
    }
  }
  for (int64_t r = 1; r <= n; ++r)
    for (int64_t s = 1; s < r; ++s) c(s, r) = c(r, s);
  return 0;
}

int32_t real_cross_product(const_matrix x, mutable_matrix c, error_type& err) {
  return real_cross_product(x, c, std::nullopt, err);
}

// ---- Diagonal, ridge and trace --------------------------------------------------------------

int32_t add_a_diag_matrix_to(mutable_matrix m, const_vector v, error_type& err) {
  const message_line where = location("add_a_diag_matrix_to", kModule);
  // Checks run in order: empty matrix, then vector length against columns, then each entry's
  // range.
  if (rows(m) < 1 || cols(m) < 1) return report_error(err, where, {kInvalidMatrix}, kErrOwnText);
  if (length(v) != cols(m)) return report_error(err, where, {kInvalidRidgeVector}, kErrOwnText);
  // Written so that a NaN entry is refused along with the out-of-range ones.
  for (int64_t i = 1; i <= length(v); ++i)
    if (!(v(i) >= 0.0 && v(i) <= kMaxRidge))
      return report_error(err, where, {kInvalidRidgeVector}, kErrOwnText);
  // Every entry of v is validated, but only the first min(rows, cols) are added. For a 3 by 5
  // matrix, v(4) and v(5) are checked and then ignored.
  const int64_t k = std::min(rows(m), cols(m));
  for (int64_t i = 1; i <= k; ++i) m(i, i) += v(i);
  return 0;
}

int32_t add_a_ridge_to(mutable_matrix m, double c, error_type& err) {
  const message_line where = location("add_a_ridge_to", kModule);
  if (rows(m) < 1 || cols(m) < 1) return report_error(err, where, {kInvalidMatrix}, kErrOwnText);
  // The negated test also refuses a NaN constant.
  if (!(c >= 0.0 && c <= kMaxRidge))
    return report_error(err, where, {"Invalid ridge constant"}, kErrOwnText);
  const int64_t k = std::min(rows(m), cols(m));
  for (int64_t i = 1; i <= k; ++i) m(i, i) += c;
  return 0;
}

int32_t take_diag_real(const_matrix m, dynamic_array<double, 1>& d, error_type& err) {
  const message_line where = location("take_diag_real", kModule);
  // The old storage goes whatever happens next; a failed release still returns it.
  d.release();
  const int64_t n = rows(m);
  if (cols(m) != n) return report_error(err, where, {}, kErrNonSquare);
  const int64_t lb[1] = {1}, extent[1] = {n};
  if (d.allocate(lb, extent) != 0) return report_error(err, where, {}, kErrAlloc);
  for (int64_t i = 1; i <= n; ++i) d(i) = m(i, i);
  return 0;
}

int32_t take_trace_real(const_matrix a, double& t, error_type& err) {
  const int64_t n = rows(a);
  if (cols(a) != n)
    return report_error(err, location("take_trace_real", kModule), {}, kErrNonSquare);
  double sum = 0.0;
  // An empty matrix gives t = 0. t is written only on success.
  for (int64_t i = 1; i <= n; ++i) sum += a(i, i);
  t = sum;
  return 0;
}

int32_t trace_of_product(const_matrix a, const_matrix b, double& t, error_type& err) {
  // Reports under the location name of the factor product, as callers expect.
  const message_line where = location("premult_lower_by_transpose", kModule);
  const int64_t n = rows(a);
  if (cols(a) != n) return report_error(err, where, {}, kErrNonSquare);
  if (rows(b) != n) return report_error(err, where, {}, kErrNonConformable);
  if (cols(b) != n) return report_error(err, where, {}, kErrNonConformable);
  double sum = 0.0;
  for (int64_t j = 1; j <= n; ++j)
    for (int64_t i = 1; i <= n; ++i) sum += a(i, j) * b(j, i);
  t = sum;
  return 0;
}

int32_t quadratic_form_trace_real_matrix(const_matrix a, const_matrix b, double& t,
                                         error_type& err) {
  const message_line where = location("quadratic_form_trace_real_matrix", kModule);
  const int64_t n = rows(b), p = cols(a);
  if (cols(b) != n) return report_error(err, where, {}, kErrNonSquare);
  if (rows(a) != n) return report_error(err, where, {}, kErrNonConformable);
  // Each bound is scanned over the whole matrix before the next, so the positive report wins
  // when both occur. A NaN fails the first test.
  const auto all_at_most = [](const_matrix x, double bound) {
    for (int64_t j = 1; j <= cols(x); ++j)
      for (int64_t i = 1; i <= rows(x); ++i)
        if (!(x(i, j) <= bound)) return false;
    return true;
  };
  const auto all_at_least = [](const_matrix x, double bound) {
    for (int64_t j = 1; j <= cols(x); ++j)
      for (int64_t i = 1; i <= rows(x); ++i)
        if (!(x(i, j) >= bound)) return false;
    return true;
  };
  // The report order is a positive, a negative, b positive, b negative, so the first failing scan
  // decides the message.
  if (!all_at_most(a, kMaxQuadraticFormElement))
    return report_error(err, where, {"Some element of A is too large (positive)"}, kErrOwnText);
  if (!all_at_least(a, -kMaxQuadraticFormElement))
    return report_error(err, where, {"Some element of A is too large (negative)"}, kErrOwnText);
  if (!all_at_most(b, kMaxQuadraticFormElement))
    return report_error(err, where, {"Some element of B is too large (positive)"}, kErrOwnText);
  if (!all_at_least(b, -kMaxQuadraticFormElement))
    return report_error(err, where, {"Some element of B is too large (negative)"}, kErrOwnText);
  double sum = 0.0;
  // The trace is the sum over i and k of b(i,k) times row i of a dotted with row k of a. For n = 2
  // and p = 1 that is b11 a1² + (b12 + b21) a1 a2 + b22 a2². With p = 0 every term is empty and t
  // = 0.
  if (p > 0) {
    for (int64_t i = 1; i <= n; ++i)
      for (int64_t k = 1; k <= n; ++k) sum += b(i, k) * dot(p, &a(i, 1), a.s2, &a(k, 1), a.s2);
  }
  t = sum;
  return 0;
}

}  // namespace zoq::matrix_methods
