// Pieces of the derived state of a loaded parameter set that stand on their own: the status
// sequence tables, the cell count and the stabilizing-prior pseudo-posteriors.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "core/estimation/param_load.h"
#include "core/estimation/workspace_internal.h"
#include "core/estimation/workspace_load.h"

namespace zoq::estimation {

// Sequence p (from 1) holds status ((p-1) div ns^(t-1)) mod ns + 1 at time t, so the sequences
// with a given status at time t (and at t+1) are known in closed form, already ascending: with
// b = ns^(t-1), p - 1 = a + b*(s-1) + b*ns*r for a < b, r the repeat of the block.
void fill_sequence_tables(mlworkspace& work) {
  const int64_t ns = work.ns, nt = work.nt, npatt = work.npatt;
  if (ns < 1 || npatt < 1 || !work.loc.allocated()) return;
  int32_t* loc = work.loc.data();
  const int64_t loc_t = work.loc.stride(2);
  int64_t block = 1;
  for (int64_t t = 1; t <= nt; ++t, block *= ns) {
    int32_t* col = loc + (t - 1) * loc_t;
    for (int64_t r = 0; r < npatt / (block * ns); ++r)
      for (int32_t s = 1; s <= ns; ++s)
        for (int64_t a = 0; a < block; ++a) *col++ = s;
  }

  const auto& pl = work.patt_loc;  // (npatt/ns, ns, nt)
  if (pl.allocated() && pl.extent(1) * ns == npatt) {
    int32_t* d = work.patt_loc.data();
    block = 1;
    for (int64_t t = 1; t <= nt; ++t, block *= ns) {
      const int64_t repeats = npatt / (block * ns);
      for (int64_t s = 1; s <= ns; ++s) {
        int32_t* out = d + (s - 1) * pl.stride(2) + (t - 1) * pl.stride(3);
        for (int64_t r = 0; r < repeats; ++r)
          for (int64_t a = 0; a < block; ++a)
            *out++ = static_cast<int32_t>(a + block * (s - 1) + block * ns * r + 1);
      }
    }
  }

  const auto& pa = work.patt_adj_loc;  // (npatt/ns^2, s_to, s_from, nt-1)
  if (nt >= 2 && pa.allocated() && pa.extent(1) * ns * ns == npatt) {
    int32_t* d = work.patt_adj_loc.data();
    block = 1;
    for (int64_t t = 1; t <= nt - 1; ++t, block *= ns) {
      const int64_t repeats = npatt / (block * ns * ns);
      for (int64_t sf = 1; sf <= ns; ++sf) {
        for (int64_t st = 1; st <= ns; ++st) {
          int32_t* out = d + (st - 1) * pa.stride(2) + (sf - 1) * pa.stride(3) +
                         (t - 1) * pa.stride(4);
          const int64_t base = block * (sf - 1) + block * ns * (st - 1);
          for (int64_t r = 0; r < repeats; ++r)
            for (int64_t a = 0; a < block; ++a)
              *out++ = static_cast<int32_t>(a + base + block * ns * ns * r + 1);
        }
      }
    }
  }
}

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
                                  const array_view<double, 2>& post, error_type& err) {
  const int64_t n = x.extent(1);
  const int64_t q = prior.extent(1);
  dynamic_array<int32_t, 1> patt;
  dynamic_array<int32_t, 1> cov_count;
  if (detail::alloc(patt, err, "compute_stabilizing_prior: patt", n) != 0) return -1;
  if (detail::alloc(cov_count, err, "compute_stabilizing_prior: cov_count", n) != 0) return -1;

  // Sorting brings each (group, covariate row) pattern together: n log n instead of the n^2/2
  // pairwise comparisons of a scan, which the transition blocks would repeat nc*ns times.
  int32_t* order = patt.data();
  for (int64_t i = 0; i < n; ++i) order[i] = static_cast<int32_t>(i + 1);
  const row_order less{x, strata};
  std::sort(order, order + n, less);
  for (int64_t lo = 0; lo < n;) {
    int64_t hi = lo + 1;
    while (hi < n && !less(order[lo], order[hi])) ++hi;
    for (int64_t k = lo; k < hi; ++k) cov_count(order[k]) = static_cast<int32_t>(hi - lo);
    lo = hi;
  }

  for (int64_t j = 1; j <= q; ++j)
    for (int64_t i = 1; i <= n; ++i)
      post(i, j) = prior(j, strata(i)) / static_cast<double>(cov_count(i));

  if (detail::release(cov_count, err, "compute_stabilizing_prior: cov_count") != 0) return -1;
  if (detail::release(patt, err, "compute_stabilizing_prior: patt") != 0) return -1;
  return 0;
}

}  // namespace zoq::estimation
