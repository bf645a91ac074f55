// Dense kernels of the logistic regression's Newton step and the sweep operator. Each works in
// place on the lower triangle and leaves the strict upper triangle alone.
#include <cfloat>
#include <cmath>

#include "core/errors/report.h"
#include "core/numerics/logit_model.h"

namespace zoq::logit_model {

namespace {

constexpr double kTiny = DBL_MIN;  // smallest positive normal double

constexpr std::string_view kWhereCholesky = "cholesky_in_place in MOD logit_model";
constexpr std::string_view kWhereInvert = "invert_lower in MOD logit_model";
constexpr std::string_view kWherePremult = "premult_lower_by_transpose in MOD logit_model";
constexpr std::string_view kWhereSweepForward = "sweep_forward in MOD logit_model";
constexpr std::string_view kWhereSweepReverse = "sweep_reverse in MOD logit_model";

// Both sweeps differ only in the factor applied to row and column k.
int32_t sweep(matrix_view<double> a, int32_t k, bool forward, error_type& err) {
  const std::string_view where = forward ? kWhereSweepForward : kWhereSweepReverse;
  if (a.rows() != a.cols()) return report_error(err, where, {}, kErrNonSquare);
  const int64_t n = a.rows();
  if (k < 1 || k > n) {
    set_error(err, kErrOwnText, {.where = where, .text1 = "Pivot out of bounds."});
    return -1;
  }
  // Both pivot tests come before any write, so a refused sweep leaves A as it was; written as
  // "fail unless valid" so that NaN and infinite pivots are refused too.
  const double d = a(k, k);
  if (!(std::fabs(d) > kTiny)) return report_error(err, where, {}, kErrSingular);
  const double new_pivot = -1.0 / d;
  if (!(std::fabs(new_pivot) > kTiny)) return report_error(err, where, {}, kErrSingular);

  // Entry of row/column k for index m, inside the lower triangle.
  auto rc = [&](int64_t m) -> double& { return m < k ? a(k, m) : a(m, k); };
  a(k, k) = new_pivot;
  const double factor = forward ? -new_pivot : new_pivot;
  for (int64_t m = 1; m <= n; ++m)
    if (m != k) rc(m) *= factor;
  for (int64_t j = 1; j <= n; ++j) {
    if (j == k) continue;
    const double bj = rc(j) / new_pivot;
    for (int64_t i = j; i <= n; ++i)
      if (i != k) a(i, j) += rc(i) * bj;
  }
  return 0;
}

}  // namespace

int32_t cholesky_in_place(matrix_view<double> a, error_type& err) {
  if (a.rows() != a.cols()) return report_error(err, kWhereCholesky, {}, kErrNonSquare);
  const int64_t n = a.rows();
  for (int64_t j = 1; j <= n; ++j) {
    // Left-looking: bring column j up to date with every finished column, then scale it.
    for (int64_t i = 1; i < j; ++i) {
      const double lji = a(j, i);
      for (int64_t m = j; m <= n; ++m) a(m, j) -= a(m, i) * lji;
    }
    const double d = a(j, j);
    // An infinite or NaN pivot is no more usable than a negative one.
    if (!(d >= kTiny && d <= DBL_MAX)) return report_error(err, kWhereCholesky, {}, kErrNotPosDef);
    const double s = std::sqrt(d);
    a(j, j) = s;
    for (int64_t m = j + 1; m <= n; ++m) a(m, j) /= s;
  }
  return 0;
}

int32_t invert_lower(matrix_view<double> a, error_type& err) {
  if (a.rows() != a.cols()) return report_error(err, kWhereInvert, {}, kErrNonSquare);
  const int64_t n = a.rows();
  for (int64_t j = 1; j <= n; ++j) {
    // A NaN or infinite diagonal would give a NaN or singular "inverse": refused like a zero.
    const double d = a(j, j);
    if (!(std::fabs(d) >= kTiny && std::fabs(d) <= DBL_MAX))
      return report_error(err, kWhereInvert, {}, kErrSingular);
    const double inv_d = 1.0 / d;
    a(j, j) = inv_d;
    // Row j is rewritten left to right, so a(j, m) for m >= k still holds the input when
    // column k is computed; rows above j already hold the inverse.
    for (int64_t k = 1; k < j; ++k) {
      double sum = 0.0;
      for (int64_t m = k; m < j; ++m) sum += a(j, m) * a(m, k);
      a(j, k) = -inv_d * sum;
    }
  }
  return 0;
}

int32_t premult_lower_by_transpose(matrix_view<const double> l, matrix_view<double> out,
                                   error_type& err) {
  if (l.rows() != l.cols()) return report_error(err, kWherePremult, {}, kErrNonSquare);
  const int64_t n = l.rows();
  if (out.rows() != n || out.cols() != n)
    return report_error(err, kWherePremult, {}, kErrNonConformable);
  for (int64_t b = 1; b <= n; ++b) {
    for (int64_t a = b; a <= n; ++a) {
      double sum = 0.0;
      for (int64_t m = a; m <= n; ++m) sum += l(m, a) * l(m, b);
      out(a, b) = sum;
      out(b, a) = sum;
    }
  }
  return 0;
}

int32_t sweep_forward(matrix_view<double> a, int32_t k, error_type& err) {
  return sweep(a, k, true, err);
}

int32_t sweep_reverse(matrix_view<double> a, int32_t k, error_type& err) {
  return sweep(a, k, false, err);
}

}  // namespace zoq::logit_model
