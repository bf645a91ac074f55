#include <algorithm>
#include <atomic>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "core/errors/report.h"
#include "core/estimation/fitstats/fitstats.h"
#include "core/estimation/fitstats/row_passes_internal.h"
#include "core/estimation/team.h"
#include "core/storage/allocation.h"
#include "core/storage/radix_sort.h"

namespace zoq::estimation {
namespace {

using detail::count_runs;
using detail::fixed_divisor;
using detail::over_ranges;
using detail::over_row_ranges;

constexpr std::string_view kRoutine = "aggregate_items";

struct keyed_row {
  int64_t key;
  int32_t row;  // 0-based row of y
};

int32_t obtain_failed(error_type& err, std::string_view object_name) {
  return report_error(err, location(kRoutine, "estimation"), {}, kErrAlloc, object_name);
}

template <class T>
int32_t obtain_local(dynamic_array<T, 1>& a, int64_t n, std::string_view object_name,
                     error_type& err) {
  const int64_t lb = 1;
  if (a.allocate(&lb, &n) == 0) return 0;
  return obtain_failed(err, object_name);
}

// The items a row's key spells: item k (from 1) of key x is x / place[k - 1] % (levels(k) + 1)
// for k up to `count`.
template <class Levels>
struct key_digits {
  int64_t count;
  const int64_t* place;
  const Levels& levels;
};

// Item k (from 1) of the keys below 2^32 of patterns [first, last) into out, without a division.
template <class Row, class Levels, class KeyOf>
void spell_narrow_item(const Row* sorted, int64_t first, int64_t last,
                       const key_digits<Levels>& digits, int64_t k, const KeyOf& key_of,
                       int32_t* out) {
  const fixed_divisor place(static_cast<uint32_t>(digits.place[k - 1]));
  const fixed_divisor radix(static_cast<uint32_t>(digits.levels(k) + 1));
  for (int64_t q = first; q < last; ++q) {
    const auto key = static_cast<uint32_t>(key_of(sorted[q]));
    out[q] = static_cast<int32_t>(radix.remainder(place.quotient(key)));
  }
}

// The sorted rows folded into patterns: each run of rows that `same` finds equal is one pattern
// whose count sums their weights in order, its items spelled by the key (`narrow`: below 2^32) or
// read from its first row. The runs' first rows are gathered to the front of `spare` (n rows) on
// the team, each range's runs by the range they begin in, or, without spare rows, to the front
// of `sorted` on one thread.
template <class Row, class Levels, class KeyOf, class RowOf, class Same>
int32_t fold_sorted(error_type& err, dynamic_array<int32_t, 2>& obspat,
                    dynamic_array<double, 1>& counts, Row* sorted, Row* spare, int64_t n,
                    int64_t nitems, const key_digits<Levels>& digits, bool narrow,
                    matrix_view<const int32_t> y, const dynamic_array<double, 1>& w,
                    const KeyOf& key_of, const RowOf& row_of, const Same& same, int32_t team) {
  const case_plan plan = detail::row_ranges(spare != nullptr ? team : 1, n);
  const std::vector<int64_t> begun =
      plan.team > 1 ? count_runs(plan, sorted, same) : std::vector<int64_t>();
  int32_t npatt = 0;
  if (!begun.empty()) npatt = static_cast<int32_t>(begun.back());
  for (int64_t i = 0; i < n && begun.empty(); ++i) {
    if (i == 0 || !same(sorted[i - 1], sorted[i])) ++npatt;
  }
  if (dynamic_allocation::int2_alloc(obspat, npatt, static_cast<int32_t>(nitems), err, {}, {},
                                     "aggregate_items: obspat") != 0 ||
      dynamic_allocation::dbl1_alloc(counts, npatt, err, {}, "aggregate_items: counts") != 0) {
    return -1;
  }
  // Weights summed in sorted order.
  const double* wd = w.data();
  double* count = counts.data();
  if (!begun.empty()) {
    (void)over_ranges(plan, [&](int64_t h, int64_t first, int64_t last) {
      int64_t p = begun[static_cast<size_t>(h)];
      for (int64_t i = first; i < last; ++i) {
        if (i > 0 && same(sorted[i - 1], sorted[i])) continue;
        double sum = wd[row_of(sorted[i])];
        for (int64_t j = i + 1; j < n && same(sorted[i], sorted[j]); ++j) sum += wd[row_of(sorted[j])];
        count[p] = sum;
        spare[p++] = sorted[i];
      }
      return true;
    });
    sorted = spare;
  } else {
    Row prev{};
    int32_t p = 0;
    for (int64_t i = 0; i < n; ++i) {
      const Row cur = sorted[i];
      if (i > 0 && same(prev, cur)) {
        counts(p) += wd[row_of(cur)];
        continue;
      }
      ++p;
      counts(p) = wd[row_of(cur)];
      sorted[p - 1] = cur;
      prev = cur;
    }
  }
  const int64_t ld = n > 0 ? y.s2 : 0;
  // Each pattern's items, a range of patterns at a time: item by item within it.
  (void)over_row_ranges(team, npatt, [&](int64_t first, int64_t last) {
    for (int64_t k = 1; k <= nitems; ++k) {
      int32_t* out = obspat.data() + (k - 1) * npatt;
      if (k <= digits.count && narrow) {
        spell_narrow_item(sorted, first, last, digits, k, key_of, out);
        continue;
      }
      if (k <= digits.count) {
        // The key spells the item: its digit, in order, rather than a gather from rows all over y.
        const int64_t pv = digits.place[k - 1], radix = digits.levels(k) + 1;
        for (int64_t q = first; q < last; ++q)
          out[q] = static_cast<int32_t>(key_of(sorted[q]) / pv % radix);
        continue;
      }
      const int32_t* col = y.base + (k - 1) * ld;
      for (int64_t q = first; q < last; ++q) out[q] = col[row_of(sorted[q])];
    }
    return true;
  });
  return 0;
}

}  // namespace

int32_t aggregate_items(error_type& err, dynamic_array<int32_t, 2>& obspat,
                        dynamic_array<double, 1>& counts, int32_t nci, int32_t nrows, int32_t ni,
                        int32_t nt, const dynamic_array<int32_t, 1>& nrc,
                        const dynamic_array<int32_t, 1>& nrs, matrix_view<const int32_t> y,
                        const dynamic_array<double, 1>& w, int32_t nthreads) {
  const int64_t nitems = int64_t{nci} + (ni > 0 ? int64_t{ni} * nt : 0);
  const int64_t n = nrows;
  if (nci < 0 || ni < 0 || (ni > 0 && nt < 1) || n < 0 || nrc.size() < nci ||
      nrs.size() < ni || (n > 0 && (y.rows() < n || y.cols() != nitems || w.size() < n))) {
    return report_error(err, location(kRoutine, "estimation"), {}, kErrNonConformable);
  }

  // Rows are ordered by a mixed-radix key of their leading items, as many as the key can hold
  // in 64 bits (radix = categories + 1, since 0, missing, is one more digit; the last of them
  // least significant), then item by item over the rest. The key identifies its items only
  // while every answer lies within its item's range; otherwise whole rows are compared.
  dynamic_array<int64_t, 1> place_val;
  if (obtain_local(place_val, nitems, "aggregate_items: place_val", err) != 0) return -1;
  auto levels = [&](int64_t k) -> int64_t {  // k 1-based
    if (k <= nci) return nrc.data()[k - 1];
    return nrs.data()[(k - nci - 1) % ni];
  };
  int64_t nkeyed = 0, span = 1;
  {
    while (nkeyed < nitems) {
      const int64_t radix = levels(nkeyed + 1) + 1;
      if (radix < 1 || span > INT64_MAX / radix) break;
      span *= radix;
      ++nkeyed;
    }
    int64_t pv = 1;
    for (int64_t k = nkeyed; k >= 1; --k) {
      place_val(k) = pv;
      pv *= levels(k) + 1;
    }
  }

  const int32_t* yd = y.base;
  const int64_t ld = n > 0 ? y.s2 : 0;
  const int32_t team = row_pass_team(nthreads, n, nitems);
  // Column by column within a range of rows: y is column-major.
  std::atomic<bool> outside{false};
  (void)over_row_ranges(team, n, [&](int64_t first, int64_t last) {
    bool out = false;
    for (int64_t k = 1; k <= nkeyed; ++k) {
      const int32_t* col = yd + (k - 1) * ld;
      const int64_t top = levels(k);
      for (int64_t i = first; i < last; ++i) out = out || col[i] < 0 || col[i] > top;
    }
    if (out) outside.store(true, std::memory_order_relaxed);
    return true;
  });
  if (outside.load()) nkeyed = 0;
  const key_digits<decltype(levels)> digits{nkeyed, place_val.data(), levels};
  // A key of every item in 32 bits spells its row whole: the key and the row share one word,
  // sorted by the key's digits alone, which keeps equal rows in row order.
  const int bits = nkeyed == nitems ? storage::key_bits(static_cast<uint64_t>(span)) : 64;
  if (bits <= 32) {
    dynamic_array<uint64_t, 1> y_sort;  // the rows' words, then as many for the sort to use
    if (obtain_local(y_sort, 2 * n, "aggregate_items: y_sort", err) != 0) return -1;
    uint64_t* words = y_sort.data();
    (void)over_row_ranges(team, n, [&](int64_t first, int64_t last) {
      for (int64_t i = first; i < last; ++i) words[i] = static_cast<uint64_t>(i);
      for (int64_t k = 1; k <= nkeyed; ++k) {
        const int32_t* col = yd + (k - 1) * ld;
        const uint64_t pv = static_cast<uint64_t>(place_val(k)) << 32;
        for (int64_t i = first; i < last; ++i) words[i] += static_cast<uint64_t>(col[i]) * pv;
      }
      return true;
    });
    uint64_t* sorted = detail::team_radix_sort(team, words, words + n, static_cast<size_t>(n), bits,
                                               [](uint64_t word) { return word >> 32; });
    if (sorted == nullptr) return obtain_failed(err, "aggregate_items: y_sort");
    // The sort's other half of y_sort takes the folded rows.
    uint64_t* spare = sorted == words ? words + n : words;
    return fold_sorted(
        err, obspat, counts, sorted, spare, n, nitems, digits, true, y, w,
        [](uint64_t word) { return static_cast<int64_t>(word >> 32); },
        [](uint64_t word) { return static_cast<int64_t>(word & 0xFFFFFFFFu); },
        [](uint64_t a, uint64_t b) { return (a >> 32) == (b >> 32); }, team);
  }

  dynamic_array<keyed_row, 1> y_sort;
  if (obtain_local(y_sort, n, "aggregate_items: y_sort", err) != 0) return -1;
  keyed_row* first = y_sort.data();
  for (int64_t i = 0; i < n; ++i) first[i] = {0, static_cast<int32_t>(i)};
  for (int64_t k = 1; k <= nkeyed; ++k) {
    const int32_t* col = yd + (k - 1) * ld;
    const int64_t pv = place_val(k);
    for (int64_t i = 0; i < n; ++i) first[i].key += col[i] * pv;
  }

  // Three-way comparison of two rows' answers.
  auto compare_rows = [&](const keyed_row& a, const keyed_row& b) -> int {
    if (a.key != b.key) return a.key < b.key ? -1 : 1;
    for (int64_t k = nkeyed; k < nitems; ++k) {
      const int32_t va = yd[a.row + k * ld];
      const int32_t vb = yd[b.row + k * ld];
      if (va != vb) return va < vb ? -1 : 1;
    }
    return 0;
  };
  // Equal rows stay in row order, so the summed weights do not depend on the sort.
  std::sort(first, first + n, [&](const keyed_row& a, const keyed_row& b) {
    const int c = compare_rows(a, b);
    return c != 0 ? c < 0 : a.row < b.row;
  });
  return fold_sorted(
      err, obspat, counts, first, static_cast<keyed_row*>(nullptr), n, nitems, digits, false, y, w,
      [](const keyed_row& r) { return r.key; }, [](const keyed_row& r) { return int64_t{r.row}; },
      [&](const keyed_row& a, const keyed_row& b) { return compare_rows(a, b) == 0; }, team);
}

int32_t aggregate_items(error_type& err, dynamic_array<int32_t, 2>& obspat,
                        dynamic_array<double, 1>& counts, int32_t nci, int32_t nrows, int32_t ni,
                        int32_t nt, const dynamic_array<int32_t, 1>& nrc,
                        const dynamic_array<int32_t, 1>& nrs, const dynamic_array<int32_t, 2>& y,
                        const dynamic_array<double, 1>& w, int32_t nthreads) {
  return aggregate_items(err, obspat, counts, nci, nrows, ni, nt, nrc, nrs, view(y), w, nthreads);
}

}  // namespace zoq::estimation
