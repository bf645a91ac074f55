#include "core/estimation/regression_folds.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <numeric>
#include <vector>

#include "core/errors/report.h"
#include "core/storage/typed_allocation.h"

namespace zoq::estimation {

namespace {

constexpr std::string_view kWhere = "make_regression_fold in MOD estimation";

// The order of the folded rows: by group, then by the covariates in column order.
struct row_order {
  matrix_view<const double> x;
  const int32_t* strata;
  bool less(int32_t a, int32_t b) const {
    if (strata[a] != strata[b]) return strata[a] < strata[b];
    for (int64_t j = 1; j <= x.cols(); ++j) {
      const double u = x(a + 1, j), v = x(b + 1, j);
      if (u != v) return u < v;
    }
    return false;
  }
  bool same(int32_t a, int32_t b) const { return !less(a, b) && !less(b, a); }
};

int32_t allocate(regression_fold& f, int64_t n, int64_t p, int32_t nstr, int32_t m,
                 error_type& err) {
  namespace da = zoq::dynamic_allocation;
  if (da::alloc(f.x, err, "regression fold: x", f.rows, p) != 0 ||
      da::alloc(f.group, err, "regression fold: group", f.rows) != 0 ||
      da::alloc(f.first, err, "regression fold: first", nstr + 1) != 0 ||
      da::alloc(f.row_of, err, "regression fold: row_of", n) != 0 ||
      da::alloc(f.size, err, "regression fold: size", f.rows) != 0 ||
      da::alloc(f.ones, err, "regression fold: ones", f.rows) != 0 ||
      da::alloc(f.y, err, "regression fold: y", f.rows, m) != 0 ||
      da::alloc(f.prob, err, "regression fold: prob", f.rows, m) != 0)
    return -1;
  return 0;
}

}  // namespace

void release_regression_fold(regression_fold& f) {
  f.x.release();
  f.group.release();
  f.first.release();
  f.row_of.release();
  f.size.release();
  f.ones.release();
  f.y.release();
  f.prob.release();
  f.folded = false;
  f.rows = 0;
}

// The few standard containers here are the routine's own locals: running short of them is
// code 200, as of the fold's arrays.
int32_t make_regression_fold(matrix_view<const double> x, const int32_t* strata, int32_t nstr,
                             const double* weight, int32_t m, regression_fold& f,
                             error_type& err) try {
  release_regression_fold(f);
  const int64_t n = x.rows(), p = x.cols();
  // A covariate not a number has no order to sort by (such cases are left out before a fit).
  for (int64_t j = 1; j <= p; ++j)
    for (int64_t i = 1; i <= n; ++i)
      if (std::isnan(x(i, j))) return 0;
  std::vector<int32_t> order(static_cast<size_t>(n));
  std::iota(order.begin(), order.end(), 0);
  const row_order by{x, strata};
  std::sort(order.begin(), order.end(), [&by](int32_t a, int32_t b) { return by.less(a, b); });
  int64_t rows = 0;
  for (int64_t e = 0; e < n; ++e)
    if (e == 0 || !by.same(order[static_cast<size_t>(e - 1)], order[static_cast<size_t>(e)])) ++rows;
  // Below a quarter fewer rows, the sums per row cost about what they save.
  if (rows * 4 > n * 3) return 0;
  f.rows = static_cast<int32_t>(rows);
  if (allocate(f, n, p, nstr, m, err) != 0) {
    release_regression_fold(f);
    return report_error(err, kWhere, {});
  }
  int32_t u = -1;
  for (int64_t e = 0; e < n; ++e) {
    const int32_t i = order[static_cast<size_t>(e)];
    if (e == 0 || !by.same(order[static_cast<size_t>(e - 1)], i)) {
      ++u;
      for (int64_t j = 1; j <= p; ++j) f.x(u + 1, j) = x(i + 1, j);
      f.group(u + 1) = strata[i];
      f.size(u + 1) = 0.0;
      f.ones(u + 1) = 1.0;
    }
    f.row_of(i + 1) = u;
  }
  for (int64_t i = 0; i < n; ++i)
    f.size(f.row_of(i + 1) + 1) += weight != nullptr ? weight[i] : 1.0;
  for (int32_t g = 0, at = 0; g <= nstr; ++g) {
    while (at < f.rows && f.group(at + 1) <= g) ++at;
    f.first(g + 1) = at;  // first(g) is group g's first row; first(nstr + 1) = rows
  }
  f.folded = true;
  return 0;
} catch (const std::bad_alloc&) {
  release_regression_fold(f);
  return report_error(err, kWhere, {}, kErrAlloc, "make_regression_fold: order");
}

}  // namespace zoq::estimation
