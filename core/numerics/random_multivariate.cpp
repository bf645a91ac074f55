// Multivariate normal and categorical draws of module random_generator.
#include <cmath>

#include "core/errors/report.h"
#include "core/numerics/random_generator.h"
#include "core/numerics/random_generator_messages.h"

namespace zoq::random_generator {

namespace {

// Work storage of this module, 1-based; the caller reports a failure in its own words.
bool obtain(dynamic_array<double, 1>& a, int64_t n) {
  // The lower bound 1 makes the valid indices 1..n, matching the 1-based loops below. A zero from
  // allocate means success.
  const int64_t lb[1] = {1};
  const int64_t ext[1] = {n};
  return a.allocate(lb, ext) == 0;
}
// The square n by n overload, also 1-based in both dimensions.
bool obtain(dynamic_array<double, 2>& a, int64_t n) {
  const int64_t lb[2] = {1, 1};
  const int64_t ext[2] = {n, n};
  return a.allocate(lb, ext) == 0;
}

}  // namespace

// Copies all of a into l, then overwrites the lower triangle column by column in place. The upper
// triangle keeps a's entries, so callers read only l(i, k) with k <= i. Example: a = [[4,2],[2,3]]
// gives l11 = 2, l21 = 2/2 = 1, and l22 = sqrt(3 - 1) = sqrt(2).
int32_t cholesky_lower(matrix_view<const double> a, dynamic_array<double, 2>& l, error_type& err) {
  const int64_t n = a.rows();
  if (n != a.cols()) {
    return report_error(err, msg::kAtCholesky, {}, kErrNonSquare);
  }
  // An existing 1-based n by n array is reused as it stands; any other shape is allocated afresh.
  const bool fits = l.allocated() && l.extent(1) == n && l.extent(2) == n && l.lbound(1) == 1 && l.lbound(2) == 1;
  if (!fits && !obtain(l, n)) {
    return report_error(err, msg::kAtCholesky, {"Could not allocate return array."});
  }
  for (int64_t j = 1; j <= n; ++j) {
    for (int64_t i = 1; i <= n; ++i) l(i, j) = a(i, j);
  }
  for (int64_t k = 1; k <= n; ++k) {
    double s = 0.0;
    // s is the squared length of row k left of the pivot. Requiring s strictly below l(k, k)
    // rejects zero pivots, so a singular semidefinite matrix fails as well.
    for (int64_t j = 1; j < k; ++j) s += l(k, j) * l(k, j);
    // Written so that a NaN pivot fails too.
    if (!(s < l(k, k))) {
      return report_error(err, msg::kAtCholesky, {}, kErrNotPosDef);
    }
    l(k, k) = std::sqrt(l(k, k) - s);
    for (int64_t i = k + 1; i <= n; ++i) {
      double dot = 0.0;
      for (int64_t j = 1; j < k; ++j) dot += l(i, j) * l(k, j);
      l(i, k) = (l(i, k) - dot) / l(k, k);
    }
  }
  return 0;
}

// Row i of x becomes row i of mean plus L·z, where z holds p fresh standard normals. Each row can
// therefore carry its own mean.
int32_t ran_genmn(random_state_type& state, matrix_view<double> x, matrix_view<const double> mean,
                  matrix_view<const double> cov, error_type& err) {
  if (mean.base == nullptr) {
    return report_error(err, msg::kAtGenmn, {"Argument mean is not associated with an array."});
  }
  if (cov.base == nullptr) {
    return report_error(err, msg::kAtGenmn, {"Argument cov is not associated with an array."});
  }
  if (cov.rows() != cov.cols()) {
    return report_error(err, msg::kAtGenmn, {"Array cov is not square."});
  }
  const int64_t p = cov.rows();
  if (p != mean.cols()) {
    return report_error(err, msg::kAtGenmn,
                        {"Dimensions of mean and cov arrays", "do not conform."});
  }
  if (p != x.cols()) {
    return report_error(err, msg::kAtGenmn, {"Dimensions of x and cov arrays", "do not conform."});
  }
  if (mean.rows() != x.rows()) {
    return report_error(err, msg::kAtGenmn,
                        {"Dimension 1 of x and mean arrays", "does not conform."});
  }
  // The p normals of one row, reused for every row.
  dynamic_array<double, 1> rtmp;
  if (!obtain(rtmp, p)) {
    return report_error(err, msg::kAtGenmn, {"Could not allocate rtmp array."});
  }
  dynamic_array<double, 2> factor;
  if (cholesky_lower(cov, factor, err) != 0) {
    return report_error(err, msg::kAtGenmn, {"Unable to compute Cholesky factorization."});
  }
  for (int64_t i = 1; i <= x.rows(); ++i) {
    for (int64_t j = 1; j <= p; ++j) {
      // Normals are consumed row by row, p at a time, so the stream order follows the rows of x.
      if (ran_snorm(state, rtmp(j), err) != 0) {
        return report_error(err, msg::kAtGenmn, {"Error calling ran_snorm."});
      }
    }
    for (int64_t j = 1; j <= p; ++j) {
      double v = mean(i, j);
      // Only k <= j is read, the lower triangle of factor.
      for (int64_t k = 1; k <= j; ++k) v += factor(j, k) * rtmp(k);
      x(i, j) = v;
    }
  }
  return 0;
}

// result stays 0 on every failure path and is set to 1 only after the checks and the uniform draw
// succeed.
int32_t ran_genmuln(random_state_type& state, vector_view<const double> probabilities, int32_t n,
                    int32_t& result, error_type& err) {
  result = 0;
  const int64_t count = probabilities.size();
  // Reading past the vector would be the alternative: refuse rather than guess.
  if (n < 1 || n > count) {
    return report_error(err, msg::kAtGenmuln,
                        {"Argument n must be from 1 to the number of probabilities."});
  }
  double sum = 0.0;
  bool nonnegative = true;
  for (int64_t k = 1; k <= count; ++k) {
    sum += probabilities(k);
    if (!(probabilities(k) >= 0.0)) nonnegative = false;
  }
  // The tolerance is 1e-5 as a single-precision constant; NaN fails both tests.
  constexpr double tolerance = 1e-5f;
  // The sum and sign checks cover every entry of probabilities, not just the first n.
  if (!(std::fabs(sum - 1.0) <= tolerance) || !nonnegative) {
    return report_error(
        err, msg::kAtGenmuln,
        {"Error in probabilities, they should be nonnegative numbers summing to 1."});
  }
  double u = 0.0;
  if (ran_unit_uniform(state, u, err) != 0) {
    return report_error(err, msg::kAtGenmuln, {msg::kOperationFailed});
  }
  // A draw beyond the cumulative sum (possible within the tolerance) falls back to category 1.
  result = 1;
  double lower = 0.0;
  double upper = probabilities(1);
  // Category m+1 is chosen when u lies in (sum of the first m, sum of the first m+1]. For
  // probabilities (0.2, 0.3, 0.5) and u = 0.6, the step m = 1 tests (0.2, 0.5] and m = 2 tests
  // (0.5, 1.0], giving 3.
  for (int32_t m = 1; m < n; ++m) {
    lower += probabilities(m);
    upper += probabilities(m + 1);
    if (u > lower && u <= upper) {
      result = m + 1;
      break;
    }
  }
  return 0;
}

}  // namespace zoq::random_generator
