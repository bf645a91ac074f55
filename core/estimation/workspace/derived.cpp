// Pieces of the derived state of a loaded parameter set that stand on their own: the cell
// count and the stabilizing-prior pseudo-posteriors.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "core/storage/typed_allocation.h"
#include "core/estimation/workspace/params.h"

namespace zoq::estimation {

cell_count count_cells(int32_t nstr, const dynamic_array<int32_t, 1>& nrc, int32_t nci,
                       const dynamic_array<int32_t, 1>& nrs, int32_t ni, int32_t nt,
                       int32_t n_params_total) {
  // Exact count, saturating at a value far above the 32-bit range; the stored figure is the
  // count modulo 2^32 (unsigned arithmetic wraps by definition).
  constexpr uint64_t kCap = uint64_t{1} << 40;
  uint64_t exact = nstr > 0 ? static_cast<uint64_t>(nstr) : 0;
  uint32_t wrapped = static_cast<uint32_t>(nstr);
  auto times = [&](int32_t f) {
    const uint64_t u = f > 0 ? static_cast<uint64_t>(f) : 0;
    exact = (u != 0 && exact > kCap / u) ? kCap : std::min(exact * u, kCap);
    wrapped *= static_cast<uint32_t>(f);
  };
  if (nci >= 1)
    for (int32_t j = 1; j <= nci; ++j) times(nrc(j));
  if (ni >= 1) {
    for (int32_t t = 1; t <= nt; ++t)
      for (int32_t i = 1; i <= ni; ++i) times(nrs(i));
  }
  cell_count out;
  out.ncells = static_cast<int32_t>(wrapped);
  out.apparent_df = static_cast<int32_t>(wrapped - static_cast<uint32_t>(n_params_total) - 1u);
  out.overflow = exact > static_cast<uint64_t>(INT32_MAX);
  out.exact_df = static_cast<int64_t>(exact) - n_params_total - 1;
  return out;
}

namespace {

// Orders cases by group, then covariate row; rows are equivalent only when every value is
// equal (so 0.0 and -0.0 match). A NaN equals nothing, not even itself: the case index then
// decides, which keeps the order strict and weak.
struct row_order {
  const array_view<const double, 2>& x;
  const array_view<const int32_t, 1>& strata;
  bool operator()(int32_t i, int32_t j) const {
    if (strata(i) != strata(j)) return strata(i) < strata(j);
    for (int64_t col = 1; col <= x.extent(2); ++col) {
      const double a = x(i, col), b = x(j, col);
      if (a < b) return true;
      if (b < a) return false;
      if (a == b) continue;
      const bool na = std::isnan(a), nb = std::isnan(b);
      if (na != nb) return nb;
      return i < j;
    }
    return false;
  }
};

}  // namespace

int32_t compute_stabilizing_prior(const array_view<const double, 2>& x,
                                  const array_view<const int32_t, 1>& strata,
                                  const array_view<const double, 2>& prior,
                                  const array_view<double, 2>& post, error_type& err,
                                  const double* freq) {
  const int64_t n = x.extent(1);
  const int64_t q = prior.extent(1);
  dynamic_array<int32_t, 1> patt;
  dynamic_array<double, 1> cov_count;
  if (dynamic_allocation::alloc(patt, err, "compute_stabilizing_prior: patt", n) != 0) return -1;
  if (dynamic_allocation::alloc(cov_count, err, "compute_stabilizing_prior: cov_count", n) != 0) return -1;

  // Sorting brings each (group, covariate row) pattern together: n log n instead of the n^2/2
  // pairwise comparisons of a scan, which the transition blocks would repeat nc*ns times. A
  // pattern shares its prior among the subjects it holds: a folded row counts as its frequency,
  // so that folding the rows leaves each covariate row's share of the prior as it was.
  int32_t* order = patt.data();
  for (int64_t i = 0; i < n; ++i) order[i] = static_cast<int32_t>(i + 1);
  const row_order less{x, strata};
  std::sort(order, order + n, less);
  for (int64_t lo = 0; lo < n;) {
    int64_t hi = lo + 1;
    while (hi < n && !less(order[lo], order[hi])) ++hi;
    double subjects = 0.0;
    for (int64_t k = lo; k < hi; ++k) subjects += freq != nullptr ? freq[order[k] - 1] : 1.0;
    for (int64_t k = lo; k < hi; ++k) cov_count(order[k]) = subjects;
    lo = hi;
  }

  for (int64_t j = 1; j <= q; ++j)
    for (int64_t i = 1; i <= n; ++i) post(i, j) = prior(j, strata(i)) / cov_count(i);

  if (dynamic_allocation::release(cov_count, err, "compute_stabilizing_prior: cov_count") != 0) return -1;
  if (dynamic_allocation::release(patt, err, "compute_stabilizing_prior: patt") != 0) return -1;
  return 0;
}

}  // namespace zoq::estimation
