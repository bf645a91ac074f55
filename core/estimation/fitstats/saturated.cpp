#include "core/estimation/fitstats/saturated.h"

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/errors/report.h"
#include "core/estimation/fitstats/row_passes_internal.h"
#include "core/estimation/fitstats/saturated_internal.h"
#include "core/estimation/team.h"
#include "core/storage/allocation.h"
#include "core/storage/huge_pages.h"
#include "core/storage/radix_sort.h"

namespace zoq::estimation {
namespace {

using namespace zoq::dynamic_allocation;

constexpr std::string_view kModuleName = "estimation";
constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();
constexpr int64_t kInt32Min = std::numeric_limits<int32_t>::min();

template <class T, int R>
int32_t obtain(dynamic_array<T, R>& a, const std::array<int64_t, R>& n, bool zeroed = false) {
  int64_t lb[R];
  for (int k = 0; k < R; ++k) lb[k] = 1;
  return zeroed ? a.allocate_zeroed(lb, n.data()) : a.allocate(lb, n.data());
}

// Missingness order of two rows: the sets of missing items compared as binary numbers with
// item 1 the least significant digit. Negative, zero or positive like a three-way compare.
int missingness_compare(const dynamic_array<int32_t, 2>& obspat, int64_t a, int64_t b,
                        int64_t nitems) {
  for (int64_t j = nitems; j >= 1; --j) {
    const bool ma = obspat(a, j) == 0;
    const bool mb = obspat(b, j) == 0;
    if (ma != mb) return ma ? 1 : -1;
  }
  return 0;
}

}  // namespace

namespace detail {

void list_group_cells(const mdinfo& md, int32_t k, int32_t nitems, md_group_cells& g) {
  g.group = k;
  g.nmiss = 0;
  g.ncomb = 1;
  for (int32_t j = 1; j <= nitems; ++j) {
    if (md.r(k, j) != 0) continue;
    ++g.nmiss;
    g.ncomb *= md.levs(j);
  }
  g.offsets.clear();
  if (g.ncomb > kListedCells) return;
  g.offsets.reserve(static_cast<size_t>(g.ncomb));
  g.offsets.push_back(0);
  for (int32_t j = 1; j <= nitems; ++j) {
    if (md.r(k, j) != 0) continue;
    const size_t before = g.offsets.size();
    for (int32_t d = 1; d < md.levs(j); ++d)
      for (size_t q = 0; q < before; ++q) g.offsets.push_back(g.offsets[q] + int64_t{d} * md.jmp(j));
  }
}

int64_t listed_cells_at_most(const mdinfo& md, int32_t nitems) {
  int64_t most = 1;
  for (int32_t k = 1; k <= md.numdp; ++k) {
    int64_t ncomb = 1;
    for (int32_t j = 1; j <= nitems; ++j)
      if (md.r(k, j) == 0) ncomb *= md.levs(j);
    if (ncomb <= kListedCells) most = std::max(most, ncomb);
  }
  return most;
}

}  // namespace detail

using detail::list_group_cells;
using detail::listed_cells_at_most;
using detail::listed_marginal;
using detail::walked_marginal;

int32_t nullify_mdinfo(mdinfo& md, error_type& err) {
  md.numdp = 0;
  md.ncells = 0;
  md.ntotal = 0.0;
  if (int1_dealloc(md.levs, err, "nullify_mdinfo: mdinfo%levs") != 0) return -1;
  if (int2_dealloc(md.r, err, "nullify_mdinfo: mdinfo%r") != 0) return -1;
  if (int1_dealloc(md.mdp, err, "nullify_mdinfo: mdinfo%mdp") != 0) return -1;
  if (int1_dealloc(md.jmp, err, "nullify_mdinfo: mdinfo%jmp") != 0) return -1;
  if (int1_dealloc(md.mobs, err, "nullify_mdinfo: mdinfo%mobs") != 0) return -1;
  if (int1_dealloc(md.ord, err, "nullify_mdinfo: mdinfo%ord") != 0) return -1;
  if (int1_dealloc(md.mdpst, err, "nullify_mdinfo: mdinfo%mdpst") != 0) return -1;
  if (int1_dealloc(md.umdp, err, "nullify_mdinfo: mdinfo%umdp") != 0) return -1;
  if (int1_dealloc(md.nmdp, err, "nullify_mdinfo: mdinfo%nmdp") != 0) return -1;
  if (int2_dealloc(md.orig_obspat, err, "nullify_mdinfo: mdinfo%orig_obspat") != 0) return -1;
  if (dbl1_dealloc(md.orig_counts, err, "nullify_mdinfo: mdinfo%orig_counts") != 0) return -1;
  if (dbl1_dealloc(md.x, err, "nullify_mdinfo: mdinfo%x") != 0) return -1;
  if (dbl1_dealloc(md.theta, err, "nullify_mdinfo: mdinfo%theta") != 0) return -1;
  if (dbl1_dealloc(md.expect_sat, err, "nullify_mdinfo: mdinfo%expect_sat") != 0) return -1;
  if (dbl1_dealloc(md.expected, err, "nullify_mdinfo: mdinfo%expected") != 0) return -1;
  if (int1_dealloc(md.cells, err, "nullify_mdinfo: mdinfo%cells") != 0) return -1;
  if (int1_dealloc(md.fills, err, "nullify_mdinfo: mdinfo%fills") != 0) return -1;
  md.fills_at = {};
  md.is_null = true;
  return 0;
}

namespace {

// The routine that prepares the record, as its messages name it.
constexpr std::string_view kPreliminaries = "md_preliminaries";

int32_t preliminaries_error(error_type& err, std::initializer_list<std::string_view> lines,
                            int32_t code = kErrOwnText) {
  return report_error(err, location(kPreliminaries, kModuleName), lines, code);
}

// Shapes that disagree would send the cell arithmetic outside the arrays.
int32_t check_pattern_shapes(const dynamic_array<int32_t, 2>& obspat,
                             const dynamic_array<double, 1>& counts, int32_t nci, int32_t ni,
                             const dynamic_array<int32_t, 1>& nrc,
                             const dynamic_array<int32_t, 1>& nrs, int32_t nt, error_type& err) {
  const int64_t npatt = obspat.allocated() ? obspat.extent(1) : 0;
  const int64_t nitems = obspat.allocated() ? obspat.extent(2) : 0;
  const int64_t nt_items = ni > 0 ? int64_t{ni} * nt : 0;
  if (nci < 0 || ni < 0 || (ni > 0 && nt < 1) || nitems != int64_t{nci} + nt_items ||
      counts.size() != npatt || nrc.size() < nci || nrs.size() < ni) {
    return preliminaries_error(err, {}, kErrNonConformable);
  }
  if (npatt < 1)
    return preliminaries_error(err, {"There are no response patterns for the CAT model."});
  return 0;
}

// What the pass over the columns finds of each pattern, in input order from 0: its base cell and,
// up to 64 items (`keyed`), its missing set as one number (bit j - 1 for item j), else its
// missingness code; sorting by comparison sets `order` to the input rows (from 1) of the sorted
// patterns. A missing set spells its code, and the sort by it needs no order.
struct pattern_keys {
  dynamic_array<int32_t, 1> order, base, code;
  bool keyed = false;
  uint64_t* missing = nullptr;  // the missing sets, held in missing_store or lent
  std::unique_ptr<uint64_t[]> missing_store;
  int32_t team = 1;  // threads of each pass
};

// One joint request for the record's arrays and the local ones; it refuses a record that still
// holds arrays of an earlier group.
int32_t obtain_preliminary_arrays(mdinfo& md, pattern_keys& keys, int64_t npatt, int64_t nitems,
                                  error_type& err) {
  const bool stale = md.r.allocated() || md.levs.allocated() || md.mdp.allocated() ||
                     md.jmp.allocated() || md.mobs.allocated() || md.ord.allocated() ||
                     md.mdpst.allocated() || md.umdp.allocated() || md.nmdp.allocated() ||
                     md.orig_obspat.allocated() || md.orig_counts.allocated() ||
                     md.expected.allocated();
  const bool stale_cells = md.cells.allocated() || md.fills.allocated();
  if (stale || stale_cells || obtain(keys.order, {npatt}) || obtain(keys.base, {npatt}) ||
      obtain(keys.code, {npatt}) || obtain(md.r, {npatt, nitems}, true) || obtain(md.levs, {nitems}) ||
      obtain(md.mdp, {npatt}) || obtain(md.jmp, {nitems}) || obtain(md.mobs, {npatt}) ||
      obtain(md.ord, {npatt}) || obtain(md.mdpst, {npatt}) || obtain(md.umdp, {npatt}) ||
      obtain(md.nmdp, {npatt}) || obtain(md.orig_obspat, {npatt, nitems}) ||
      obtain(md.orig_counts, {npatt}) || obtain(md.expected, {npatt})) {
    return preliminaries_error(err, {"Could not allocate one or more of the local variables."});
  }
  return 0;
}

// The total count, each item's categories and its place value in the cell number, the class
// items first, then the items of each time; the cell count is formed in 64 bits, and a count
// past the 32-bit range cannot be held.
int32_t lay_out_cells(mdinfo& md, double total, int32_t nci, int32_t ni,
                      const dynamic_array<int32_t, 1>& nrc, const dynamic_array<int32_t, 1>& nrs,
                      int32_t nt, int64_t nitems, error_type& err) {
  md.ntotal = total;

  for (int64_t j = 1; j <= nci; ++j) md.levs(j) = nrc(nrc.lbound(1) + j - 1);
  for (int64_t t = 1; t <= (ni > 0 ? nt : 0); ++t) {
    for (int64_t i = 1; i <= ni; ++i) md.levs(nci + (t - 1) * ni + i) = nrs(nrs.lbound(1) + i - 1);
  }

  for (int64_t j = 1; j <= nitems; ++j) {
    if (md.levs(j) < 1) {
      return preliminaries_error(
          err, {"There is a zero or negative number", "in the nrc or nrs array."});
    }
  }
  int64_t ncells = 1;
  for (int64_t j = 1; j <= nitems; ++j) {
    md.jmp(j) = static_cast<int32_t>(ncells);
    ncells *= md.levs(j);
    if (ncells > kInt32Max) {
      return preliminaries_error(
          err, {"The CAT model has too many cells.", "The allowable maximum is 2147483647."});
    }
  }
  md.ncells = static_cast<int32_t>(ncells);
  return 0;
}

// Column by column within a range of patterns, obspat being column-major, each pattern's keys,
// straight into their arrays: a base cell is below the cell count, which fits 32 bits.
int32_t read_pattern_columns(const mdinfo& md, const dynamic_array<int32_t, 2>& obspat,
                             pattern_keys& keys, error_type& err) {
  const int64_t npatt = obspat.extent(1), nitems = obspat.extent(2);
  keys.keyed = nitems <= 64;
  int32_t* base = keys.base.data();
  // Codes wrap in 32 bits: kept unsigned, where a wrap is defined.
  auto* code = reinterpret_cast<uint32_t*>(keys.code.data());
  keys.missing_store =
      storage::advised_array<uint64_t>(keys.keyed ? static_cast<size_t>(npatt) : 0);
  keys.missing = keys.missing_store.get();
  uint64_t* missing = keys.missing;
  const bool inside = detail::over_row_ranges(keys.team, npatt, [&](int64_t first, int64_t last) {
    std::fill(base + first, base + last, 1);
    if (keys.keyed) std::fill(missing + first, missing + last, uint64_t{0});
    else std::fill(code + first, code + last, uint32_t{1});
    for (int64_t j = 0; j < nitems; ++j) {
      const int32_t* col = obspat.data() + j * npatt;
      const int32_t top = md.levs(j + 1);
      const int32_t pv = md.jmp(j + 1);
      const uint32_t code_bit = j < 32 ? uint32_t{1} << j : 0;
      const uint64_t key_bit = keys.keyed ? uint64_t{1} << j : 0;
      for (int64_t i = first; i < last; ++i) {
        const int32_t v = col[i];
        if (v < 0 || v > top) return false;
        if (v != 0) base[i] += (v - 1) * pv;
        else if (keys.keyed) missing[i] |= key_bit;
        else code[i] += code_bit;
      }
    }
    return true;
  });
  if (inside) return 0;
  return preliminaries_error(
      err, {"A response pattern holds a category outside", "the range of its item."});
}

// What a sorted pattern is written from: its missing set, base cell, input row (from 1) and
// count.
struct sorted_key {
  uint64_t missing;
  int32_t base, row;
  double count;
};

// The arrays of sorted patterns [first, last), pattern i's key at(i): the missing set and the
// base cell spell a pattern whole, so its items are written from them, item by item, rather than
// gathered from rows all over the input.
template <class At>
void write_sorted(mdinfo& md, pattern_keys& keys, int64_t first, int64_t last, const At& at) {
  const int64_t npatt = md.orig_obspat.extent(1), nitems = md.orig_obspat.extent(2);
  uint64_t* missing = keys.missing;
  double* count = md.orig_counts.data();
  int32_t *mdp = md.mdp.data(), *mobs = md.mobs.data();
  for (int64_t i = first; i < last; ++i) {
    const sorted_key key = at(i);
    missing[i] = key.missing;
    count[i] = key.count;
    mdp[i] = static_cast<int32_t>(uint32_t{1} + static_cast<uint32_t>(key.missing));
    mobs[i] = key.base;
  }
  // Item j's digit of base - 1, below the cell count and so within 32 bits: a division by its
  // place value and one by its categories, each by multiplication.
  for (int64_t j = 0; j < nitems; ++j) {
    const detail::fixed_divisor place(static_cast<uint32_t>(md.jmp(j + 1)));
    const detail::fixed_divisor level(static_cast<uint32_t>(md.levs(j + 1)));
    int32_t* out = md.orig_obspat.data() + j * npatt;
    for (int64_t i = first; i < last; ++i) {
      const uint32_t digit = level.remainder(place.quotient(static_cast<uint32_t>(mobs[i] - 1)));
      out[i] = (missing[i] >> j & 1) != 0 ? 0 : static_cast<int32_t>(digit) + 1;
    }
  }
}

// The patterns sorted by missing set, then base cell, then input row. The missing sets follow
// the sort. False where the team could not sort them.
bool sort_by_missing_set(mdinfo& md, const dynamic_array<double, 1>& counts, pattern_keys& keys) {
  const int64_t npatt = md.orig_obspat.extent(1), nitems = md.orig_obspat.extent(2);
  const double* count_of = counts.data();
  const int32_t* base_of = keys.base.data();
  const uint64_t* missing = keys.missing;
  const int32_t team = keys.team;
  // A missing set and a base cell that fit 32 bits together share a word with the input row,
  // sorted by their digits alone, which keeps the input order among equals.
  const int base_bits = storage::key_bits(static_cast<uint64_t>(md.ncells) + 1);
  const int bits = static_cast<int>(nitems) + base_bits;
  if (bits <= 32) {
    auto words = storage::advised_array<uint64_t>(2 * static_cast<size_t>(npatt));
    uint64_t* word = words.get();
    (void)detail::over_row_ranges(team, npatt, [&](int64_t first, int64_t last) {
      for (int64_t i = first; i < last; ++i)
        word[i] = ((missing[i] << base_bits | static_cast<uint64_t>(base_of[i])) << 32) |
                  static_cast<uint64_t>(i);
      return true;
    });
    const uint64_t* sorted =
        detail::team_radix_sort(team, word, word + npatt, static_cast<size_t>(npatt), bits,
                                [](uint64_t w) { return w >> 32; });
    if (sorted == nullptr) return false;
    const uint64_t base_mask = (uint64_t{1} << base_bits) - 1;
    return detail::over_row_ranges(team, npatt, [&](int64_t first, int64_t last) {
      write_sorted(md, keys, first, last, [&](int64_t i) {
        const uint64_t key = sorted[i] >> 32;
        const auto row = static_cast<int32_t>(sorted[i] & 0xFFFFFFFFu);
        return sorted_key{key >> base_bits, static_cast<int32_t>(key & base_mask), row + 1,
                          count_of[row]};
      });
      return true;
    });
  }
  auto rows = storage::advised_vector<sorted_key>(static_cast<size_t>(npatt));
  for (int64_t i = 0; i < npatt; ++i)
    rows[i] = {missing[i], base_of[i], static_cast<int32_t>(i + 1), count_of[i]};
  std::sort(rows.begin(), rows.end(), [](const sorted_key& a, const sorted_key& b) {
    if (a.missing != b.missing) return a.missing < b.missing;
    if (a.base != b.base) return a.base < b.base;
    return a.row < b.row;
  });
  return detail::over_row_ranges(team, npatt, [&](int64_t first, int64_t last) {
    write_sorted(md, keys, first, last, [&](int64_t i) { return rows[i]; });
    return true;
  });
}

// The same order for more items than a missing set as one number holds: rows compared item by
// item, then gathered.
void sort_by_comparison(mdinfo& md, const dynamic_array<int32_t, 2>& obspat,
                        const dynamic_array<double, 1>& counts, pattern_keys& keys) {
  const int64_t npatt = obspat.extent(1), nitems = obspat.extent(2);
  int32_t* order = keys.order.data();
  const int32_t* base_of = keys.base.data();
  const int32_t* code_of = keys.code.data();
  for (int64_t i = 0; i < npatt; ++i) order[i] = static_cast<int32_t>(i + 1);
  std::sort(order, order + npatt, [&](int32_t a, int32_t b) {
    if (const int c = missingness_compare(obspat, a, b, nitems); c != 0) return c < 0;
    if (base_of[a - 1] != base_of[b - 1]) return base_of[a - 1] < base_of[b - 1];
    return a < b;
  });
  for (int64_t j = 0; j < nitems; ++j) {
    const int32_t* col = obspat.data() + j * npatt;
    int32_t* out = md.orig_obspat.data() + j * npatt;
    for (int64_t i = 0; i < npatt; ++i) out[i] = col[order[i] - 1];
  }
  for (int64_t i = 0; i < npatt; ++i) {
    const int32_t src = order[i];
    md.orig_counts(i + 1) = counts(src);
    md.mdp(i + 1) = code_of[src - 1];
    md.mobs(i + 1) = base_of[src - 1];
  }
}

// The missingness groups of the sorted patterns: where each starts, how many patterns it holds,
// its code and which items it observes.
void mark_missingness_groups(mdinfo& md, const pattern_keys& keys) {
  const int64_t npatt = md.orig_obspat.extent(1), nitems = md.orig_obspat.extent(2);
  // The rows past the groups stay as allocated, 0, mostly never touched.
  int32_t numdp = 0;
  for (int64_t i = 1; i <= npatt; ++i) {
    if (i > 1) {
      const bool same = keys.keyed ? keys.missing[i - 2] == keys.missing[i - 1]
                                   : missingness_compare(md.orig_obspat, i - 1, i, nitems) == 0;
      if (same) continue;
    }
    ++numdp;
    md.mdpst(numdp) = static_cast<int32_t>(i);
    md.umdp(numdp) = md.mdp(i);
    for (int64_t j = 1; j <= nitems; ++j) md.r(numdp, j) = md.orig_obspat(i, j) != 0 ? 1 : 0;
  }
  md.numdp = numdp;
  for (int32_t k = 1; k < numdp; ++k) md.nmdp(k) = md.mdpst(k + 1) - md.mdpst(k);
  md.nmdp(numdp) = static_cast<int32_t>(npatt - md.mdpst(numdp) + 1);
}

}  // namespace

// The patterns sorted by missingness group first, then base cell; the input position settles
// ties so that the order never depends on the sort.
int32_t md_preliminaries(mdinfo& md, dynamic_array<int32_t, 2>& obspat,
                         dynamic_array<double, 1>& counts, int32_t nci, int32_t ni,
                         const dynamic_array<int32_t, 1>& nrc, const dynamic_array<int32_t, 1>& nrs,
                         int32_t nt, error_type& err, int32_t nthreads) {
  if (check_pattern_shapes(obspat, counts, nci, ni, nrc, nrs, nt, err) != 0) return -1;
  const int64_t npatt = obspat.extent(1), nitems = obspat.extent(2);
  pattern_keys keys;
  keys.team = row_pass_team(nthreads, npatt, nitems);
  if (obtain_preliminary_arrays(md, keys, npatt, nitems, err) != 0) return -1;
  double total = 0.0;
  for (int64_t i = 1; i <= counts.size(); ++i) total += counts(i);
  if (lay_out_cells(md, total, nci, ni, nrc, nrs, nt, nitems, err) != 0) return -1;
  if (read_pattern_columns(md, obspat, keys, err) != 0) return -1;
  if (keys.keyed && !sort_by_missing_set(md, counts, keys))
    return preliminaries_error(err, {"Could not allocate one or more of the local variables."});
  if (!keys.keyed) sort_by_comparison(md, obspat, counts, keys);
  mark_missingness_groups(md, keys);
  if (md_hold_cells(md, err) != 0) return -1;

  // The caller's patterns and counts come back in the record's order.
  const int32_t* from = md.orig_obspat.data();
  int32_t* to = obspat.data();
  (void)detail::over_row_ranges(keys.team, npatt * nitems, [&](int64_t first, int64_t last) {
    std::copy(from + first, from + last, to + first);
    return true;
  });
  std::copy(md.orig_counts.data(), md.orig_counts.data() + npatt, counts.data());
  return 0;
}

namespace {

// The layout of rows that one word keys: at most 32 items, each of 1 category or more, whose
// missing set and base cell fit 32 bits together (bit_width of the base cells).
struct row_layout {
  int64_t nitems = 0;
  int32_t levels[32] = {}, place[32] = {};
  int base_bits = 0;
};

bool lay_out_row_keys(const dynamic_array<int32_t, 1>& nrc, const dynamic_array<int32_t, 1>& nrs,
                      int32_t nci, int32_t ni, int64_t nitems, row_layout& l) {
  if (nitems < 1 || nitems > 32) return false;
  l.nitems = nitems;
  int64_t ncells = 1;
  for (int64_t j = 0; j < nitems; ++j) {
    l.levels[j] = j < nci ? nrc.data()[j] : nrs.data()[(j - nci) % ni];
    if (l.levels[j] < 1) return false;
    l.place[j] = static_cast<int32_t>(ncells);
    ncells *= l.levels[j];
    if (ncells > kInt32Max) return false;
  }
  l.base_bits = storage::key_bits(static_cast<uint64_t>(ncells) + 1);
  return nitems + l.base_bits <= 32;
}

// Each row's word, its missing set and base cell above its row number (from 0), into word[0, n)
// on the plan's ranges; false where an answer lies outside its item's categories or a weight is
// not a whole number, or the weights' magnitudes sum to 2^53 or more.
bool word_rows(const row_layout& l, matrix_view<const int32_t> y, const double* wd,
               const case_plan& plan, uint64_t* word) {
  std::vector<double> mass(static_cast<size_t>(plan.count), 0.0);
  const bool inside = detail::over_ranges(plan, [&](int64_t h, int64_t first, int64_t last) {
    bool whole = true;
    double sum = 0.0;
    for (int64_t i = first; i < last; ++i) {
      word[i] = uint64_t{1} << 32 | static_cast<uint64_t>(i);
      whole = whole && std::isfinite(wd[i]) && std::trunc(wd[i]) == wd[i];
      sum += std::fabs(wd[i]);
    }
    bool out = false;
    for (int64_t j = 0; j < l.nitems; ++j) {
      const int32_t* col = y.base + j * y.s2;
      const int32_t top = l.levels[j];
      const uint64_t pv = static_cast<uint64_t>(l.place[j]) << 32;
      const uint64_t missing = uint64_t{1} << (32 + l.base_bits + j);
      for (int64_t i = first; i < last; ++i) {
        const int32_t v = col[i];
        out |= v < 0 || v > top;
        word[i] += v != 0 ? static_cast<uint64_t>(int64_t{v} - 1) * pv : missing;
      }
    }
    mass[static_cast<size_t>(h)] = sum;
    return whole && !out;
  });
  double weight = 0.0;
  for (const double m : mass) weight += m;
  // Partial sums of whole numbers below 2^53 are exact, and a sum that reaches it rounds to it
  // or above.
  return inside && weight < 0x1p53;
}

}  // namespace

int32_t md_preliminaries_of_rows(mdinfo& md, matrix_view<const int32_t> y,
                                 const dynamic_array<double, 1>& w, int32_t nci, int32_t ni,
                                 const dynamic_array<int32_t, 1>& nrc,
                                 const dynamic_array<int32_t, 1>& nrs, int32_t nt, bool& taken,
                                 error_type& err, int32_t nthreads) {
  taken = false;
  const int64_t n = y.rows(), nitems = y.cols();
  row_layout l;
  if (nci < 0 || ni < 0 || (ni > 0 && nt < 1) ||
      nitems != nci + (ni > 0 ? int64_t{ni} * nt : 0) || n < 1 || n > kInt32Max || y.s1 != 1 ||
      w.size() < n || nrc.size() < nci || nrs.size() < ni ||
      !lay_out_row_keys(nrc, nrs, nci, ni, nitems, l))
    return 0;
  const int32_t team = row_pass_team(nthreads, n, nitems);
  const case_plan plan = detail::row_ranges(team, n);
  auto words = storage::advised_array<uint64_t>(2 * static_cast<size_t>(n));
  uint64_t* word = words.get();
  const double* wd = w.data();
  if (!word_rows(l, y, wd, plan, word)) return 0;
  const int bits = static_cast<int>(nitems) + l.base_bits;
  uint64_t* sorted = detail::team_radix_sort(team, word, word + n, static_cast<size_t>(n), bits,
                                             [](uint64_t v) { return v >> 32; });
  const auto same = [](uint64_t a, uint64_t b) { return (a >> 32) == (b >> 32); };
  // Where the team's counts cannot be had, the fold takes the rows on one thread.
  const std::vector<int64_t> begun =
      sorted != nullptr ? detail::count_runs(plan, sorted, same) : std::vector<int64_t>();
  if (begun.empty()) return 0;
  taken = true;
  const int64_t npatt = begun.back();
  pattern_keys keys;
  keys.keyed = true;
  keys.team = row_pass_team(nthreads, npatt, nitems);
  if (obtain_preliminary_arrays(md, keys, npatt, nitems, err) != 0) return -1;
  // Each run of equal rows is a pattern: its first row's word into the sort's other half, its
  // weights summed in row order.
  uint64_t* first_of = sorted == word ? word + n : word;
  double* count = md.orig_counts.data();
  (void)detail::over_ranges(plan, [&](int64_t h, int64_t first, int64_t last) {
    int64_t p = begun[static_cast<size_t>(h)];
    for (int64_t i = first; i < last; ++i) {
      if (i > 0 && same(sorted[i - 1], sorted[i])) continue;
      double sum = wd[sorted[i] & 0xFFFFFFFFu];
      for (int64_t j = i + 1; j < n && same(sorted[i], sorted[j]); ++j)
        sum += wd[sorted[j] & 0xFFFFFFFFu];
      count[p] = sum;
      first_of[p++] = sorted[i];
    }
    return true;
  });
  // The sorted rows' words have served: their pages take the patterns' missing sets.
  keys.missing = sorted;
  double total = 0.0;
  for (int64_t p = 0; p < npatt; ++p) total += count[p];
  if (lay_out_cells(md, total, nci, ni, nrc, nrs, nt, nitems, err) != 0) return -1;
  const uint64_t base_mask = (uint64_t{1} << l.base_bits) - 1;
  (void)detail::over_row_ranges(keys.team, npatt, [&](int64_t first, int64_t last) {
    write_sorted(md, keys, first, last, [&](int64_t i) {
      const uint64_t key = first_of[i] >> 32;
      return sorted_key{key >> l.base_bits, static_cast<int32_t>(key & base_mask),
                        static_cast<int32_t>(i + 1), count[i]};
    });
    return true;
  });
  mark_missingness_groups(md, keys);
  return md_hold_cells(md, err);
}

void md_missing_items(const dynamic_array<int32_t, 2>& r, int32_t k, int32_t nitems,
                      dynamic_array<int32_t, 1>& list, int32_t& nmiss) {
  nmiss = 0;
  for (int32_t j = 1; j <= nitems; ++j) {
    if (r(k, j) == 0) list(++nmiss) = j;
  }
}

int64_t md_cell_count(const dynamic_array<int32_t, 1>& levs, const dynamic_array<int32_t, 1>& list,
                      int32_t nmiss) {
  int64_t ncomb = 1;
  for (int32_t m = 1; m <= nmiss; ++m) ncomb *= levs(list(m));
  return ncomb;
}

void md_next_combination(dynamic_array<int32_t, 1>& c, const dynamic_array<int32_t, 1>& levs,
                         const dynamic_array<int32_t, 1>& list, int32_t nmiss) {
  for (int32_t m = 1; m <= nmiss; ++m) {
    const int32_t j = list(m);
    if (c(j) < levs(j)) {
      ++c(j);
      return;
    }
    c(j) = 1;
  }
}

int64_t md_cell_offset(const dynamic_array<int32_t, 1>& c, const dynamic_array<int32_t, 1>& list,
                       int32_t nmiss, const dynamic_array<int32_t, 1>& jmp) {
  int64_t offset = 0;
  for (int32_t m = 1; m <= nmiss; ++m) {
    const int32_t j = list(m);
    offset += int64_t{c(j) - 1} * jmp(j);
  }
  return offset;
}

double md_pattern_marginal(dynamic_array<int32_t, 1>& c, const dynamic_array<int32_t, 1>& list,
                           int32_t nmiss, const dynamic_array<int32_t, 1>& levs,
                           const dynamic_array<int32_t, 1>& jmp, int64_t base, int64_t ncomb,
                           const dynamic_array<double, 1>& theta) {
  return walked_marginal(c, list, nmiss, levs, jmp, base, ncomb,
                         theta.data() + (1 - theta.lbound(1)));
}

int32_t md_mcar_df(int32_t ncells, int32_t numdp, int32_t nitems, const dynamic_array<int32_t, 2>& r,
                   const dynamic_array<int32_t, 1>& levs, bool& overflow) {
  // Every group's product is at most ncells, so only the sum can leave the 32-bit range. A group
  // that misses every item has one answer pattern, the empty one, which cancels the group itself:
  // rows without an answer change nothing.
  int64_t sum = 0;
  for (int32_t k = 1; k <= numdp; ++k) {
    int64_t p = 1;
    for (int32_t j = 1; j <= nitems; ++j)
      if (r(k, j) == 1) p *= levs(j);
    sum += p;
  }
  const int64_t df = sum - ncells - numdp + 1;
  if (df > kInt32Max || df < kInt32Min) {
    overflow = true;
    return static_cast<int32_t>(df > kInt32Max ? kInt32Max : kInt32Min);
  }
  return static_cast<int32_t>(df);
}

int32_t md_lr_catmod(mdinfo& md, double& g2, error_type& err) {
  const int32_t nitems = static_cast<int32_t>(md.orig_obspat.extent(2));
  g2 = 0.0;
  dynamic_array<int32_t, 1> mc, c;
  if (int1_alloc(mc, nitems, err, {}, "md_lr_catmod: mc") != 0) return -1;
  if (int1_alloc(c, nitems, err, {}, "md_lr_catmod: c") != 0) return -1;
  md_group_cells g;
  try {
    g.offsets.reserve(static_cast<size_t>(listed_cells_at_most(md, nitems)));
  } catch (...) {
    return report_thrown(err, location("md_lr_catmod", kModuleName).view(), caught_kind());
  }
  for (int32_t k = 1; k <= md.numdp; ++k) {
    list_group_cells(md, k, nitems, g);
    int32_t nmiss = 0;
    if (g.offsets.empty()) md_missing_items(md.r, k, nitems, mc, nmiss);
    const int32_t first = md.mdpst(k);
    const int32_t last = first + md.nmdp(k) - 1;
    double total = 0.0;
    for (int32_t p = first; p <= last; ++p) total += md.orig_counts(p);
    for (int32_t p = first; p <= last; ++p) {
      const double n = md.orig_counts(p);
      const int64_t b = md.mobs(p);
      double m = 0.0;
      if (md.cells.allocated()) m = md_held_marginal(md, md.theta.data(), p);
      else if (g.nmiss == 0) m = md.theta(b);
      else if (!g.offsets.empty()) m = listed_marginal(g, md.theta.data(), b);
      else m = md_pattern_marginal(c, mc, nmiss, md.levs, md.jmp, b, g.ncomb, md.theta);
      const double e = total * m;
      md.expect_sat(p) = e;
      if (e != 0.0 && n != 0.0) g2 += 2.0 * n * std::log(n / e);
    }
  }
  if (int1_dealloc(mc, err, "md_lr_catmod: mc") != 0) return -1;
  if (int1_dealloc(c, err, "md_lr_catmod: c") != 0) return -1;
  return 0;
}

}  // namespace zoq::estimation
