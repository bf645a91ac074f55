/*
 * Sets and reads the shape of a data set: the category counts of the two kinds of items, the
 * number of times, and the response matrix y whose width those counts fix. put_nrc and put_nrs
 * share put_item_counts, which checks the counts, partially resets the record so that y and
 * everything sized by cases is dropped, and builds default item and level names. put_y and
 * put_y_in_place share store_y, which needs the counts first and then either copies y or keeps a
 * pointer to the caller's contiguous buffer. The getters copy stored values out and refuse when
 * nothing has been stored.
 */
#include <algorithm>
#include <climits>

#include "core/model/dataset_internal.h"
#include "core/storage/allocation.h"

namespace zoq::dataset {

using namespace detail;
using namespace dynamic_allocation;

namespace {

// put_nrc and put_nrs differ only in the fields they fill and the names of their objects.
struct item_kind {
  // Routine named in every refusal raised by put_item_counts.
  std::string_view routine;
  // Object names handed to the allocators for the counts, the item names and the level table.
  std::string_view counts_obj;
  std::string_view names_obj;
  std::string_view levels_obj;
};

constexpr item_kind kCitems{"put_nrc", "put_nrc: dataset%nrc", "put_nrc: dataset%citem_names",
                            "put_nrc: dataset%citem_levels"};
constexpr item_kind kSitems{"put_nrs", "put_nrs: nrs", "put_nrs: dataset%sitem_names",
                            "put_nrs: dataset%sitem_levels"};

// Every check comes before the reset, so a refused call leaves the record as it was. Once the
// reset succeeds, y, strata, freq and cov are gone even if a later allocation fails.
int32_t put_item_counts(const item_kind& k, vector_view<const int32_t> in, dataset_type& d,
                        dynamic_array<int32_t, 1>& counts, int32_t& n_items, int32_t& max_count,
                        dynamic_array<str_elem, 1>& names, dynamic_array<str_elem, 2>& levels,
                        error_type& err) {
  const int64_t n = in.size();
  if (n > kMaxItems) {
    const line l1 = line("The number of items specified was ").num(n);
    const line l2 = line("The maximum is ").num(kMaxItems);
    return report_error(err, location(k.routine, kModule), {l1.view(), l2.view()});
  }
  // Starting at the extremes of int32_t lets the first element win both comparisons. With no items
  // they stay INT32_MIN and INT32_MAX, and the n >= 1 guards skip both range checks.
  int32_t largest = INT32_MIN, smallest = INT32_MAX;
  for (int64_t j = 1; j <= n; ++j) {
    largest = in(j) > largest ? in(j) : largest;
    smallest = in(j) < smallest ? in(j) : smallest;
  }
  const line range = line("The range is 0 to ").num(kMaxCategories);
  // Each count must lie in 0 to kMaxCategories. A count of 0 is accepted and gives that item a row
  // of placeholder levels only.
  if (n >= 1 && largest > kMaxCategories) {
    const line l1 = line("The maximum response value specified was ").num(largest);
    return report_error(err, location(k.routine, kModule), {l1.view(), range.view()});
  }
  if (n >= 1 && smallest < 0) {
    const line l1 = line("The minimum response value specified was ").num(smallest);
    return report_error(err, location(k.routine, kModule), {l1.view(), range.view()});
  }
  // reset_for_shape reports its own failure; this call only passes -1 on.
  if (reset_for_shape(d, k.routine, err) != 0) return -1;
  answers_changed(d);

  const auto n32 = static_cast<int32_t>(n);
  if (int1_alloc(counts, n32, err, {}, k.counts_obj) != 0) {
    n_items = 0;  // the counts are gone; nothing may index them by the old number of items
    return -1;
  }
  // in is read with 1-based indices, matching the stored counts.
  for (int32_t j = 1; j <= n32; ++j) counts(j) = in(j);
  n_items = n32;
  max_count = largest;  // INT32_MIN for no items: the level tables then have no columns
  if (str1_alloc(names, n32, err, {}, k.names_obj) != 0) return -1;
  // One row per item and max_count columns, so every row is as wide as the largest count.
  if (str2_alloc(levels, n32, max_count, err, {}, {}, k.levels_obj) != 0) return -1;
  for (int32_t j = 1; j <= n32; ++j) {
    // Each item name is ITEM_ followed by padded_number(j, 3) for its index.
    names.set(line("ITEM_").add(padded_number(j, 3).view()).view(), j);
    // Example: counts {2, 4} give max_count 4. Item 1 gets RCAT_ levels for 1 and 2 and then two "
    // --   " placeholders; item 2 gets four RCAT_ levels.
    for (int32_t c = 1; c <= max_count; ++c) {
      if (c <= in(j))
        levels.set(line("RCAT_").add(padded_number(c, 3).view()).view(), j, c);
      else levels.set("   --   ", j, c);
    }
  }
  // Cleared only once the counts, names and levels all exist. refuse_without_counts tests this
  // flag before y, the names and the strata name may be set.
  d.is_null = false;
  return 0;
}

// Reports the first answer above its item's number of categories.
void report_inconsistent(error_type& err, int64_t row, int64_t column, int32_t value,
                         std::string_view counts_name) {
  // Row and column are 1-based positions in y as the caller passed it.
  const line l1 =
      line("Row ").num(row, 9).add(", column ").num(column, 3).add(" of the response (y) array");
  const line l2 = line(" is inconsistent with ").add(counts_name).add("; the value was ")
                      .num(value, 9).add(".");
  report_error(err, location("put_y", kModule), {l1.view(), l2.view()});
}

// Copies the first n stored counts into a fresh out. It refuses with the given message when no
// counts are held, as after nullify_dataset.
int32_t copy_counts(dynamic_array<int32_t, 1>& out, const dynamic_array<int32_t, 1>& counts,
                    int32_t n, std::string_view routine, std::string_view missing,
                    std::string_view obj, error_type& err) {
  if (!counts.allocated()) {
    return report_error(err, location(routine, kModule), {missing});
  }
  if (int1_alloc(out, n, err, {}, obj) != 0) return -1;
  // Stops at the shorter of n and the stored size.
  for (int32_t j = 1; j <= n && j <= counts.size(); ++j) out(j) = counts(j);
  return 0;
}

}  // namespace

int32_t put_nrc(vector_view<const int32_t> nrc, dataset_type& d, error_type& err) {
  return put_item_counts(kCitems, nrc, d, d.nrc, d.nci, d.nrcmax, d.citem_names, d.citem_levels,
                         err);
}

int32_t put_nrs(vector_view<const int32_t> nrs, dataset_type& d, error_type& err) {
  return put_item_counts(kSitems, nrs, d, d.nrs, d.ni, d.nrsmax, d.sitem_names, d.sitem_levels,
                         err);
}

int32_t put_nt(int32_t nt, dataset_type& d, error_type& err) {
  // nt must lie in 1 to kMaxTimes; a refusal changes nothing.
  if (nt < 1 || nt > kMaxTimes) {
    const line l1 = line("The number of times specified was ").num(nt);
    const line l2 = line("The allowable range is 1 to ").num(kMaxTimes);
    return report_error(err, location("put_nt", kModule), {l1.view(), l2.view()});
  }
  // An unchanged number of times returns before the reset, so y and the covariates survive a
  // repeated call. Any other value drops them, because y's width depends on nt.
  if (nt == d.nt) return 0;
  if (reset_for_shape(d, "put_nt", err) != 0) return -1;
  d.nt = nt;
  return 0;
}

namespace {

int32_t store_y(matrix_view<const int32_t> y, dataset_type& d, bool in_place, error_type& err) {
  if (refuse_without_counts(d, "put_y", err)) return -1;
  const int64_t rows = y.rows(), cols = y.cols();
  // Columns are the nci items, then the ni items repeated once per time. Example: nci = 2, ni = 3,
  // nt = 2 give m = 8, with columns 3 to 5 for time 1 and 6 to 8 for time 2.
  const int64_t m = int64_t{d.nci} + int64_t{d.ni} * d.nt;
  if (cols != m) {
    const line l1 = line("The y array has ").num(cols, 4).add(" columns, and must have ").num(m, 4);
    const line l2 = line(" to be consistent with NCI = ").num(d.nci, 3).add(", NI = ").num(d.ni, 3)
                        .add(", and NT = ").num(d.nt, 3).add(".");
    return report_error(err, location("put_y", kModule), {l1.view(), l2.view()});
  }
  // nkase and the allocators take int32_t row counts.
  if (rows > INT32_MAX) {
    const line l1 = line("The y array has ").num(rows).add(" rows;");
    const line l2 = line("the maximum is ").num(INT32_MAX).add(".");
    return report_error(err, location("put_y", kModule), {l1.view(), l2.view()});
  }
  // Whether a column holds an answer below 0 or beyond its categories first, a column at a time
  // (y is column-major): the rows are walked, in the order the message names the first one out
  // of range, only where a column holds one. The answers' bits or'ed and their flags above the
  // top or'ed take a column of unit stride (the procedures' y) in vectors, where its least and
  // largest would take it an answer at a time.
  bool negative = false, beyond = false;
  // The rows >= 1 guard skips the scan for an empty y, where &y(1, c) names no element.
  for (int64_t c = 1; c <= cols && rows >= 1; ++c) {
    const int32_t* col = &y(1, c);
    // A column after the nci items maps to item (c - nci - 1) % ni + 1. With nci = 2 and ni = 3,
    // column 6 gives 3 % 3 + 1 = 1, which is item 1 at time 2.
    const int32_t top = c <= d.nci ? d.nrc(static_cast<int32_t>(c))
                                   : d.nrs(static_cast<int32_t>((c - d.nci - 1) % d.ni + 1));
    int32_t bits = 0, above = 0;
    if (y.s1 == 1) {
      for (int64_t r = 0; r < rows; ++r) {
        // The OR of all answers has its sign bit set exactly when at least one answer is negative,
        // so bits < 0 finds negatives without a comparison per value.
        bits |= col[r];
        above |= col[r] > top;
      }
    } else {
      for (int64_t r = 0; r < rows; ++r) {
        // s1 is the distance between rows in elements; the unit-stride branch above is this same
        // loop without the multiply.
        bits |= col[r * y.s1];
        above |= col[r * y.s1] > top;
      }
    }
    negative = negative || bits < 0;
    beyond = beyond || above != 0;
  }
  // Negative values are refused without a position; values above a count are refused with their
  // position below.
  if (negative) {
    return report_error(err, location("put_y", kModule),
                        {"One or more values in the y array", "was negative."});
  }
  // Runs only when the column scan found a value above its count, so it always returns from
  // inside. It walks row by row, taking the nci items first and then each time's ni items, so the
  // value named is the first in row order.
  for (int64_t r = 1; r <= rows && beyond; ++r) {
    for (int32_t j = 1; j <= d.nci; ++j)
      if (y(r, j) > d.nrc(j)) {
        report_inconsistent(err, r, j, y(r, j), "nrc");
        return -1;
      }
    for (int32_t t = 1; t <= d.nt; ++t)
      for (int32_t i = 1; i <= d.ni; ++i) {
        const int64_t c = int64_t{d.nci} + int64_t{t - 1} * d.ni + i;
        if (y(r, c) > d.nrs(i)) {
          report_inconsistent(err, r, c, y(r, c), "nrs");
          return -1;
        }
      }
  }
  const auto nrow = static_cast<int32_t>(rows);
  answers_changed(d);
  // Kept in place only when rows are contiguous (s1 == 1) and columns follow one another (s2 ==
  // rows), or when there is at most one column. d then reads the caller's buffer as rows x m
  // column-major, so that buffer must stay valid while d uses it. An empty y is always copied.
  if (in_place && rows >= 1 && y.s1 == 1 && (y.s2 == rows || m <= 1)) {
    // The owned copy is released so that the answers come from y_in_place alone.
    if (int2_dealloc(d.y, err, "put_y: dataset%y") != 0) return -1;
    d.y_in_place = y.base;
  } else {
    if (int2_alloc(d.y, nrow, static_cast<int32_t>(m), err, {}, {}, "put_y: dataset%y") != 0)
      return -1;
    for (int64_t c = 1; c <= m; ++c)
      for (int64_t r = 1; r <= rows; ++r) d.y(r, c) = y(r, c);
    // A null pointer marks that d.y owns the answers.
    d.y_in_place = nullptr;
  }
  // nkase is set only after y is stored; refuse_without_y tests it.
  d.nkase = nrow;
  d.freq_specified = false;
  // Every case starts in stratum 1, and any frequencies given before are marked as not given.
  if (int1_alloc(d.strata, nrow, err, {}, "put_y: dataset%strata") != 0) return -1;
  d.strata.fill(1);
  return 0;
}

}  // namespace

int32_t put_y(matrix_view<const int32_t> y, dataset_type& d, error_type& err) {
  return store_y(y, d, false, err);
}

int32_t put_y_in_place(matrix_view<const int32_t> y, dataset_type& d, error_type& err) {
  return store_y(y, d, true, err);
}

int32_t get_nrc(dynamic_array<int32_t, 1>& nrc, const dataset_type& d, error_type& err) {
  return copy_counts(nrc, d.nrc, d.nci, "get_nrc", "The nrc array has not yet been specified.",
                     "get_nrc: nrc", err);
}

int32_t get_nrs(dynamic_array<int32_t, 1>& nrs, const dataset_type& d, error_type& err) {
  return copy_counts(nrs, d.nrs, d.ni, "get_nrs", "The nrs array has not yet been specified.",
                     "get_nrs: nrs", err);
}

int32_t get_y(dynamic_array<int32_t, 2>& y, const dataset_type& d, error_type& err) {
  const int32_t* held = answers(d);
  if (held == nullptr) {
    return report_error(err, location("get_y", kModule),
                        {"The y array has not yet been specified."});
  }
  // y is dropped whenever a count it depends on changes, so its shape is always current.
  const int32_t rows = d.y.allocated() ? static_cast<int32_t>(d.y.extent(1)) : d.nkase;
  const int32_t cols = d.y.allocated() ? static_cast<int32_t>(d.y.extent(2)) : d.nci + d.ni * d.nt;
  if (int2_alloc(y, rows, cols, err, {}, {}, "get_y: y") != 0) return -1;
  // This flat copy needs held to be contiguous column-major rows x cols, which both storing
  // branches of store_y produce.
  for (int64_t k = 0; k < int64_t{rows} * cols; ++k) y.data()[k] = held[k];
  return 0;
}

int32_t get_nt(int32_t& nt, const dataset_type& d, error_type&) {
  nt = d.nt;
  return 0;
}

int32_t get_nkase(int32_t& nkase, const dataset_type& d, error_type&) {
  nkase = d.nkase;
  return 0;
}

int32_t get_nci(int32_t& nci, const dataset_type& d, error_type&) {
  nci = d.nci;
  return 0;
}

int32_t get_ni(int32_t& ni, const dataset_type& d, error_type&) {
  ni = d.ni;
  return 0;
}

}  // namespace zoq::dataset
