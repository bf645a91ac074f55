// Analyses of the restriction codes of the five probability arrays: sorting the
// cells into fixed cells, free cells and equality sets with a role each, and
// flagging the cells that the M-steps keep out of a row's rescaling.
//
// Codes are counted from the sorted table (runs of equal codes), never through
// a table indexed by the code, so a very large label costs nothing.
#include "core/estimation/workspace/restrictions.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <new>
#include <string_view>
#include <vector>

#include "core/errors/report.h"
#include "core/estimation/workspace/equality_sets.h"
#include "core/storage/typed_allocation.h"
#include "core/storage/sort.h"
#include "core/storage/views.h"

namespace zoq::estimation {

using dynamic_allocation::alloc;

namespace {

// Room in the storage of the M-step of the sets that span rows for a family's sets, so that its
// iterations ask for none.
int32_t reserve_cross_sets(const equality_sets& a, cross_sets_scratch& x, error_type& err) {
  // Derives five sizes from the analysed sets: the set count, the linked-row count, the most sets
  // in one component, the most rows in one component and the largest per-row `n`. A bad_alloc from
  // the counter vector or from the reserve becomes an allocation report.
  try {
    size_t comp_rows = 0, row_sets = 0;
    // One counter per component, indexed by each set's `comp`; a component that no set names keeps
    // 0.
    std::vector<size_t> sets_of(a.comps.size(), 0);
    for (const spanning_set& s : a.sets) ++sets_of[static_cast<size_t>(s.comp)];
    for (const linked_component& c : a.comps) comp_rows = std::max(comp_rows, static_cast<size_t>(c.n_rows));
    for (const linked_row& r : a.rows) row_sets = std::max(row_sets, static_cast<size_t>(r.n));
    // With no components `max_element` would return the end iterator, so an empty family asks for
    // 0 sets per component.
    const size_t comp_sets = sets_of.empty() ? 0 : *std::max_element(sets_of.begin(), sets_of.end());
    x.reserve(a.sets.size(), a.rows.size(), comp_sets, comp_rows, row_sets);
  } catch (const std::bad_alloc&) {
    return report_error(err, location("reserve_cross_sets", kModule), {}, kErrAlloc, "cross_sets");
  }
  return 0;
}

// Reported before anything is allocated when any code that is read is below 0.
constexpr std::string_view kNegative = "Restriction codes must be 0 or more.";
// Reported when a code of 2 or more appears on a single cell, since an equality set needs two
// cells.
constexpr std::string_view kOnce = "Equality number must appear at least twice.";
// Reported by `begin` when the cell or row count passes INT32_MAX, the limit of the 32-bit table
// indices.
constexpr std::string_view kTooLarge = "The restriction array is too large to analyse.";
// Reported when a code array, a value array or the category-count vector of the rho families does
// not match the model's extents.
constexpr std::string_view kShape = "The restriction codes do not have the shape of the model.";

// What differs between the five analyses.
struct layout {
  std::string_view routine;
  std::string_view tmp;                   // name of the unsorted table
  std::string_view table;                 // workspace field of the sorted table
  std::string_view flags;                 // workspace field of the flags
  // Column 1 holds the code and columns 2 .. ncols - 2 the cell's indices; for gamma (ncols 5)
  // that gives code, class index, group index, role, count.
  int32_t ncols;                          // columns of the table; role and count are the last two
  std::array<std::string_view, 3> fixed;  // the all-fixed message
  std::string_view family;                // as the messages name it
  // Unused trailing names stay empty and `name_row` stops at the first empty one; name k is read
  // from table column 3 + k.
  std::array<std::string_view, 5> row;    // names of the row columns, from column 3
};

constexpr layout kGamma{
    "get_info_from_gamma_restriction",
    "gamma_tmp",
    "gamma_rest_loc",
    "scale_loc_gamma",
    5,
    {"Gamma parameter restrictions were FIXED for all", "latent classes in a row; please free the",
     "gamma parameters for at least one class."},
    "gamma",
    {"group"}};
constexpr layout kDelta{
    "get_info_from_delta_restriction",
    "detmp",
    "delta_rest_loc",
    "scale_loc_delta",
    7,
    {"Delta parameter restrictions were FIXED for all", "latent statuses in a row; please free the",
     "delta parameters for at least one status."},
    "delta",
    {"class", "group"}};
constexpr layout kTau{
    "get_info_from_tau_restriction",
    "tau_tmp",
    "tau_rest_loc",
    "scale_loc_tau",
    8,
    {"Tau parameter restrictions were FIXED for all", "latent statuses in a row; please free the",
     "tau parameters for at least one status."},
    "tau",
    {"from status", "transition", "class", "group"}};
constexpr std::array<std::string_view, 3> kRhoFixed = {
    "Rho parameter restrictions for one or more parameters",
    "were FIXED for all response categories; please free the",
    "rho parameters for at least one response category"};
constexpr layout kRho{"get_info_from_rho_restriction",
                      "rho_tmp",
                      "rho_rest_loc",
                      "scale_loc_rho",
                      7,
                      kRhoFixed,
                      "rho",
                      {"item", "class", "group"}};
constexpr layout kBigRho{"get_info_from_big_rho_restriction",
                         "rho_tmp",
                         "big_rho_rest_loc",
                         "scale_loc_big_rho",
                         9,
                         kRhoFixed,
                         "item-response",
                         {"item", "status", "time", "class", "group"}};

// Builds the object name for alloc and release: "routine: work%field" for arrays kept in the
// workspace, "routine: field" for the analysis's own working arrays.
message_line object(const layout& L, std::string_view field, bool in_work) {
  message_line l(L.routine);
  l.add(in_work ? ": work%" : ": ").add(field);
  return l;
}

// The census of one family's codes, handed to the family record only after every check has passed.
struct counts {
  int32_t n_rest = 0;
  int32_t n_codes = 0;
  int32_t n_fixfree_codes = 0;
  int32_t n_fixfree_entries = 0;
  int32_t n_labels = 0;
};

// Working state of one analysis. The unsorted table `tmp` carries two hidden
// columns after the table's own: the cell's row (0-based, flat) and the cell's
// offset in the flag array. rows(r, 1) counts the fixed cells of row r, rows(r,
// 2) all its cells.
class analysis {
 public:
  // `n` is the number of cells that will be added and `nrows` the number of rows they fall into;
  // both limits are checked in `begin`.
  analysis(const layout& L, int64_t n, int64_t nrows) : L_(L), n_(n), nrows_(nrows) {}

  // Refuses arrays past 32-bit indexing, then allocates the working arrays and
  // the table.
  int32_t begin(dynamic_array<int32_t, 2>& table, error_type& err) {
    if (n_ > INT32_MAX || nrows_ > INT32_MAX) {
      return report_error(err, location(L_.routine, kModule), {kTooLarge});
    }
    const int32_t n = static_cast<int32_t>(n_);
    // The first failing allocation stops the chain and leaves its report in `err`; nothing
    // allocated before it is released here.
    if (alloc(rows_, err, object(L_, "cnt_zero", false).view(), nrows_, 2) != 0 ||
        alloc(iarr_, err, object(L_, "iarr", false).view(), n) != 0 ||
        alloc(tmp_, err, object(L_, L_.tmp, false).view(), n, L_.ncols + 2) != 0 ||
        alloc(table, err, object(L_, L_.table, true).view(), n, L_.ncols) != 0 ||
        alloc(fix_, err, object(L_, "fix", false).view(), nrows_) != 0)
      return -1;
    rows_.fill(0);
    fix_.fill(0.0);
    return 0;
  }

  // Appends the next cell in visiting order; `idx` are the table columns 2 ..
  // ncols - 2.
  void add(int32_t code, int64_t row, int64_t flag_offset, std::initializer_list<int64_t> idx,
           double value) {
    // `next_` starts at 0, so cells take table rows 1 .. n in the order they are added; the caller
    // must add exactly `n` cells, because `finish` reads `n` rows.
    ++next_;
    tmp_(next_, 1) = code;
    int32_t col = 2;
    for (int64_t v : idx) tmp_(next_, col++) = static_cast<int32_t>(v);
    // The row is stored 0-based, while `rows_` and `fix_` are indexed 1-based, hence the `row + 1`
    // below.
    tmp_(next_, L_.ncols + 1) = static_cast<int32_t>(row);
    tmp_(next_, L_.ncols + 2) = static_cast<int32_t>(flag_offset);
    // Every cell raises its row's total; only code 0 raises the fixed count and adds its value to
    // the row's fixed sum.
    rows_(row + 1, 2) += 1;
    if (code == 0) {
      rows_(row + 1, 1) += 1;
      fix_(row + 1) += value;
    }
  }

  // Sort, census, all-fixed check, roles and flags (allocated; the hidden column holds each
  // cell's offset in it), the equality sets into dest.sets (checked within x's pivots) and room
  // for their M-step in `x`. The counts go to `dest` only on success.
  template <int R>
  int32_t finish(family_restrictions& dest, dynamic_array<int32_t, R>& flag_array,
                 cross_sets_scratch& x, error_type& err) {
    // The analysis fills `dest.loc` and `dest.sets`; the reserve for the cross-row M-step runs
    // only when the analysis succeeded.
    counts out;
    if (finish(dest.loc, flag_array.data(), flag_array.size(), out, dest.sets, x.most_pivots,
               err) != 0 ||
        reserve_cross_sets(dest.sets, x, err) != 0)
      return -1;
    dest.n_entries = out.n_rest;
    dest.n_codes = out.n_codes;
    dest.n_fixfree_codes = out.n_fixfree_codes;
    dest.n_fixfree_entries = out.n_fixfree_entries;
    dest.n_labels = out.n_labels;
    return 0;
  }

 private:
  int32_t finish(dynamic_array<int32_t, 2>& table, int32_t* flags, int64_t flag_size, counts& out,
                 equality_sets& sets, size_t most_pivots, error_type& err) {
    const int32_t n = static_cast<int32_t>(n_);
    const int32_t role = L_.ncols - 1;
    const int32_t cnt = L_.ncols;
    out = counts{};
    out.n_rest = n;

    // Indexes the codes of column 1 in ascending order into `iarr_`, which then maps sorted
    // position e to the cell's row in `tmp_`. The sort is what makes equal codes contiguous runs
    // below.
    if (zoq::sort::indexx_int(vector_view<const int32_t>(tmp_.data(), n),
                              vector_view<int32_t>(iarr_.data(), n), err) != 0) {
      message_line l("Could not sort ");
      l.add(L_.tmp).add("(:,1).");
      return report_error(err, location(L_.routine, kModule), {l.view()});
    }

    // Runs of equal codes in the sorted order give every count.
    int32_t c0 = 0;
    int32_t c1 = 0;
    // Example: sorted codes 0 0 1 2 2 5 5 5 form runs of 2, 1, 2 and 3, giving n_codes 4, c0 2, c1
    // 1 and two labels; each cell's count column holds its run's length.
    for (int32_t e = 1; e <= n;) {
      const int32_t code = tmp_(iarr_(e), 1);
      int32_t len = 0;
      while (e + len <= n && tmp_(iarr_(e + len), 1) == code) ++len;
      ++out.n_codes;
      if (code == 0)
        c0 = len;
      else if (code == 1)
        c1 = len;
      else if (len == 1) {
        return report_error(err, location(L_.routine, kModule), {kOnce});
      } else {
        ++out.n_labels;
      }
      for (int32_t m = e; m < e + len; ++m) tmp_(iarr_(m), cnt) = len;
      e += len;
    }
    // Codes were checked to be 0 or more, so the runs of 0 and 1 come first and sorted entries 1
    // .. n_fixfree_entries are exactly the fixed and free cells.
    out.n_fixfree_codes = (c0 > 0 ? 1 : 0) + (c1 > 0 ? 1 : 0);
    out.n_fixfree_entries = c0 + c1;

    // Only the table's own columns are copied; the hidden row and flag-offset columns stay in
    // `tmp_` and are reached through `iarr_(e)`.
    for (int32_t e = 1; e <= n; ++e)
      for (int32_t col = 1; col <= L_.ncols; ++col) table(e, col) = tmp_(iarr_(e), col);

    // A row whose fixed count equals its cell count has nothing left to rescale, so the whole
    // analysis is refused.
    for (int64_t r = 1; r <= nrows_; ++r)
      if (rows_(r, 1) == rows_(r, 2)) {
        return report_error(err, location(L_.routine, kModule),
                            {L_.fixed[0], L_.fixed[1], L_.fixed[2]});
      }

    // Roles. Column 1 of `rows` now marks the linked rows (rows holding a
    // cross-row set).
    for (int64_t r = 1; r <= nrows_; ++r) rows_(r, 1) = 0;
    const int32_t ff = out.n_fixfree_entries;
    auto row_of = [&](int32_t e) { return tmp_(iarr_(e), L_.ncols + 1) + 1; };
    // Each equality run is one set. It gets role 2 when all its cells lie in one row and role 3
    // when they span rows, and every row of a role-3 set is marked as linked.
    for (int32_t first = ff + 1; first <= n;) {
      const int32_t len = table(first, cnt);
      bool single = true;
      for (int32_t e = first + 1; e < first + len && single; ++e)
        single = row_of(e) == row_of(first);
      for (int32_t e = first; e < first + len; ++e) {
        table(e, role) = single ? 2 : 3;
        if (!single) rows_(row_of(e), 1) = 1;
      }
      first += len;
    }
    // A within-row set in a linked row becomes role 5; this needs every spanning set to be marked
    // first.
    for (int32_t e = ff + 1; e <= n; ++e)
      if (table(e, role) == 2 && rows_(row_of(e), 1) == 1) table(e, role) = 5;
    // Fixed cells get role 0 and free cells get 1, or 4 when their row is linked. Example: a free
    // cell in a row that also holds a cell of a two-row set gets 4.
    for (int32_t e = 1; e <= ff; ++e)
      table(e, role) = table(e, 1) == 0 ? 0 : (rows_(row_of(e), 1) == 1 ? 4 : 1);

    // The set analysis reads the roles, so it must follow the role pass; a refused set returns
    // here, before any flag is written.
    if (analyse_sets(table, out.n_fixfree_entries, sets, most_pivots, err) != 0) return -1;

    // The whole flag array is cleared first, so slots that match no cell read 0.
    for (int64_t k = 0; k < flag_size; ++k) flags[k] = 0;
    // Fixed cells (role 0) and cells of sets that span rows (role 3) are flagged 1, at the offset
    // each cell recorded in `add`.
    for (int32_t e = 1; e <= n; ++e)
      if (table(e, role) == 0 || table(e, role) == 3) flags[tmp_(iarr_(e), L_.ncols + 2)] = 1;

    // Working arrays released in the order cnt_zero, the unsorted table, iarr.
    if (dynamic_allocation::release(rows_, err, object(L_, "cnt_zero", false).view()) != 0 ||
        dynamic_allocation::release(tmp_, err, object(L_, L_.tmp, false).view()) != 0 ||
        dynamic_allocation::release(iarr_, err, object(L_, "iarr", false).view()) != 0 ||
        dynamic_allocation::release(fix_, err, object(L_, "fix", false).view()) != 0)
      return -1;
    return 0;
  }

  // The equality sets that span rows, analysed once and kept; refused where no values of their
  // rows sum to 1.
  int32_t analyse_sets(const dynamic_array<int32_t, 2>& table, int32_t n_fixfree_entries,
                       equality_sets& dest, size_t most_pivots, error_type& err) {
    try {
      // The 0-based row of each cell in sorted order, so the set analysis can read rows without
      // the hidden columns.
      std::vector<int64_t> row_of(static_cast<size_t>(n_));
      for (int32_t e = 1; e <= static_cast<int32_t>(n_); ++e)
        row_of[static_cast<size_t>(e - 1)] = tmp_(iarr_(e), L_.ncols + 1);
      // Rows after `counted_` are passed as uncounted; with `counted_` at -1 every row is counted.
      const sets_source src{table,   n_fixfree_entries, row_of,
                            fix_.data(), nrows_,     counted_ < 0 ? nrows_ : counted_};
      analyse_equality_sets(src, dest);
    } catch (const std::bad_alloc&) {
      return report_error(err, location(L_.routine, kModule), {}, kErrAlloc, "linked rows");
    }
    // The refusal names one row in `row` and possibly a second in `other`, which is below 0 when
    // there is none.
    const sets_refusal no = check_equality_sets(dest, most_pivots);
    if (!no.refused) return 0;
    auto entry = [&](int32_t r) { return dest.rows[static_cast<size_t>(r)].entry; };
    message_line row = name_row(table, entry(no.row));
    const std::string_view lead =
        no.undecided ? "Equality sets that span rows may leave no values above 0 that sum to 1 in"
                     : "Equality sets that span rows leave no values above 0 that sum to 1 in";
    // The last row named ends the sentence.
    const std::string_view stop = no.undecided ? " (the search for such values could not tell)." : ".";
    // When one row settles a label that would have to be 0 or less, that row gets its own
    // explanation line.
    if (no.other < 0 && no.at_zero) {
      row.add(".");
      return report_error(err, location(L_.routine, kModule),
                          {lead, row.view(),
                           "The label that this row settles would have to be 0 or less.",
                           "Change the fixed values or the equality sets of this row."});
    }
    if (no.other < 0) {
      row.add(stop);
      return report_error(err, location(L_.routine, kModule),
                          {lead, row.view(),
                           "Change the fixed values or the equality sets of this row."});
    }
    row.add(" and");
    message_line other = name_row(table, entry(no.other));
    other.add(stop);
    return report_error(err, location(L_.routine, kModule),
                        {lead, row.view(), other.view(),
                         "Change the fixed values or the equality sets of these rows."});
  }

  // "the rho row of item 1, class 2, group 1", from the indices of table entry e.
  message_line name_row(const dynamic_array<int32_t, 2>& table, int64_t e) const {
    message_line where("the ");
    where.add(L_.family).add(" row of");
    // Example for rho: an entry whose columns 3 to 5 hold 1, 2 and 1 reads "the rho row of item 1,
    // class 2, group 1".
    for (int32_t k = 0; k < 5 && !L_.row[static_cast<size_t>(k)].empty(); ++k) {
      where.add(k == 0 ? " " : ", ").add(L_.row[static_cast<size_t>(k)]).add(" ");
      const int32_t v = table(e, 3 + k);
      // `width` counts the decimal digits of `v`: for 123 the loop runs at 123 and at 12, giving
      // 3; any value below 10 gives 1.
      int width = 1;
      for (int32_t rest = v; rest >= 10; rest /= 10) ++width;
      where.num(v, width);
    }
    return where;
  }

  const layout& L_;
  int64_t n_;
  int64_t nrows_;
  int32_t next_ = 0;
  // Two counters per row, filled by `add`; after the all-fixed check, column 1 is reused as the
  // linked-row mark.
  dynamic_array<int32_t, 2> rows_;
  dynamic_array<double, 1> fix_;  // sum of the fixed values of each row
  dynamic_array<int32_t, 1> iarr_;
  // The unsorted table: the layout's ncols columns plus the hidden row and flag-offset columns.
  dynamic_array<int32_t, 2> tmp_;
  int64_t counted_ = -1;  // rows of the parameter count, from the first; -1: all

 public:
  // Counts the first group's rows only: a setting repeats them in the others.
  void count_first_group(int64_t ngroups) { counted_ = nrows_ / ngroups; }
};

// An unallocated array never matches, even when every expected extent is 0.
template <class T, int R>
bool has_extents(const dynamic_array<T, R>& a, const std::array<int64_t, R>& n) {
  if (!a.allocated()) return false;
  for (int k = 0; k < R; ++k)
    if (a.extent(k + 1) != n[k]) return false;
  return true;
}

// The fixed sums are the loader's; an array of another shape is replaced rather
// than written out of range.
template <int R, class... U>
int32_t ensure_sums(dynamic_array<double, R>& a, const layout& L, std::string_view field,
                    error_type& err, U... ub) {
  if (has_extents(a, {static_cast<int64_t>(ub)...})) return 0;
  return alloc(a, err, object(L, field, true).view(), ub...);
}

template <int R>
bool any_negative(const dynamic_array<int32_t, R>& a) {
  // Scans every element of the storage, including cells that the later loops never visit.
  for (int64_t k = 0; k < a.size(); ++k)
    if (a.data()[k] < 0) return true;
  return false;
}

}  // namespace

// ---- Structural arrays
// ------------------------------------------------------------------------

int32_t get_info_from_gamma_restriction(mlworkspace& w, error_type& err) {
  // The rows are the `nstr` groups, each holding `nc` cells; `n_entries` is set before the checks,
  // so it holds the product even when they fail.
  const layout& L = kGamma;
  const int64_t nc = w.nc, nstr = w.nstr;
  w.gamma_rest.n_entries = static_cast<int32_t>(nc * nstr);
  // With no cells the shape checks are skipped.
  if (nc * nstr > 0 &&
      (!has_extents(w.gamma_restrictions, {nc, nstr}) || !has_extents(w.new_gamma, {nc, nstr}))) {
    return report_error(err, location(L.routine, kModule), {kShape});
  }
  if (any_negative(w.gamma_restrictions)) {
    return report_error(err, location(L.routine, kModule), {kNegative});
  }
  analysis a(L, nc * nstr, nstr);
  // Order: the working arrays and sorted table, then the flags with the code array's shape, then
  // the fixed sums, which are kept when they already have extent nstr.
  if (a.begin(w.gamma_rest.loc, err) != 0 ||
      alloc(w.scale_loc_gamma, err, object(L, L.flags, true).view(), nc, nstr) != 0 ||
      ensure_sums(w.sum_fix_gamma, L, "sum_fix_gamma", err, nstr) != 0)
    return -1;
  for (int64_t g = 1; g <= nstr; ++g) {
    double sum = 0.0;
    for (int64_t c = 1; c <= nc; ++c) {
      const int32_t code = w.gamma_restrictions(c, g);
      // The flag offset comes from the flag array's own indexing, so `finish` can flag the cell
      // without recomputing it.
      a.add(code, g - 1, w.scale_loc_gamma.offset(c, g), {c, g}, w.new_gamma(c, g));
      if (code == 0) sum += w.new_gamma(c, g);
    }
    // The analysis keeps the same fixed sum for the set checks; this copy stays in the workspace.
    w.sum_fix_gamma(g) = sum;
  }
  if (a.finish(w.gamma_rest, w.scale_loc_gamma, w.cross_sets_work, err) != 0) return -1;
  return 0;
}

int32_t get_info_from_delta_restriction(mlworkspace& w, error_type& err) {
  const layout& L = kDelta;
  const int64_t ns = w.ns, nc = w.nc, nstr = w.nstr, nt = w.nt;
  w.delta_rest.n_entries = static_cast<int32_t>(ns * nc * nstr);
  if (ns * nc * nstr > 0 && (!has_extents(w.delta_restrictions, {ns, nc, nstr}) ||
                             !has_extents(w.new_delta, {ns, nc, nstr}))) {
    return report_error(err, location(L.routine, kModule), {kShape});
  }
  if (any_negative(w.delta_restrictions)) {
    return report_error(err, location(L.routine, kModule), {kNegative});
  }
  analysis a(L, ns * nc * nstr, nc * nstr);
  if (a.begin(w.delta_rest.loc, err) != 0 ||
      alloc(w.scale_loc_delta, err, object(L, L.flags, true).view(), ns, nc, nstr) != 0 ||
      ensure_sums(w.sum_fix_delta, L, "sum_fix_delta", err, nt, nc, nstr) != 0)
    return -1;
  for (int64_t g = 1; g <= nstr; ++g)
    for (int64_t c = 1; c <= nc; ++c) {
      double sum = 0.0;
      for (int64_t s = 1; s <= ns; ++s) {
        const int32_t code = w.delta_restrictions(s, c, g);
        // Row (c - 1) + nc (g - 1): with nc 3, c 2 and g 2 that is row 4, so groups are outermost;
        // the trailing 1 fills table column 5.
        a.add(code, (c - 1) + nc * (g - 1), w.scale_loc_delta.offset(s, c, g), {s, c, g, 1},
              w.new_delta(s, c, g));
        if (code == 0) sum += w.new_delta(s, c, g);
      }
      // The fixed-sum array has nt entries in its first extent, but only index 1 is written here.
      w.sum_fix_delta(1, c, g) = sum;
    }
  if (a.finish(w.delta_rest, w.scale_loc_delta, w.cross_sets_work, err) != 0) return -1;
  return 0;
}

int32_t get_info_from_tau_restriction(mlworkspace& w, error_type& err) {
  const layout& L = kTau;
  const int64_t ns = w.ns, nc = w.nc, nstr = w.nstr, ntr = w.nt - 1;
  // ntr = nt - 1; each row is one (from status, transition, class, group) with ns cells, one per
  // target status.
  w.tau_rest.n_entries = static_cast<int32_t>(ns * ns * ntr * nc * nstr);
  // Without transitions (nt = 1) there is no cell: an empty table and zero
  // counts.
  if (ns * ntr * nc * nstr > 0 && (!has_extents(w.tau_restrictions, {ns, ns, ntr, nc, nstr}) ||
                                   !has_extents(w.new_tau, {ns, ns, ntr, nc, nstr}))) {
    return report_error(err, location(L.routine, kModule), {kShape});
  }
  if (any_negative(w.tau_restrictions)) {
    return report_error(err, location(L.routine, kModule), {kNegative});
  }
  analysis a(L, ns * ns * ntr * nc * nstr, ns * ntr * nc * nstr);
  if (a.begin(w.tau_rest.loc, err) != 0 ||
      alloc(w.scale_loc_tau, err, object(L, L.flags, true).view(), ns, ns, ntr, nc, nstr) != 0 ||
      ensure_sums(w.sum_fix_tau, L, "sum_fix_tau", err, ns, ntr, nc, nstr) != 0)
    return -1;
  for (int64_t g = 1; g <= nstr; ++g)
    for (int64_t c = 1; c <= nc; ++c)
      for (int64_t t = 1; t <= ntr; ++t)
        for (int64_t sf = 1; sf <= ns; ++sf) {
          // Example: ns 2, ntr 3, nc 2, with sf 2, t 1, c 2, g 1, gives 1 + 2·(0 + 3·(1 + 0)) = 7;
          // the loops visit rows in increasing order.
          const int64_t row = (sf - 1) + ns * ((t - 1) + ntr * ((c - 1) + nc * (g - 1)));
          double sum = 0.0;
          for (int64_t st = 1; st <= ns; ++st) {
            const int32_t code = w.tau_restrictions(st, sf, t, c, g);
            a.add(code, row, w.scale_loc_tau.offset(st, sf, t, c, g), {st, sf, t, c, g},
                  w.new_tau(st, sf, t, c, g));
            if (code == 0) sum += w.new_tau(st, sf, t, c, g);
          }
          w.sum_fix_tau(sf, t, c, g) = sum;
        }
  if (a.finish(w.tau_rest, w.scale_loc_tau, w.cross_sets_work, err) != 0) return -1;
  return 0;
}

// ---- Item-response arrays
// ---------------------------------------------------------------------

int32_t get_info_from_rho_restriction(mlworkspace& w, error_type& err) {
  const layout& L = kRho;
  // nk is the third extent of the code array; item j uses its first nrc(j) categories.
  const int64_t nci = w.nci, nc = w.nc, nstr = w.nstr, nk = w.nrcmax;
  if (nci * nc * nk * nstr > 0 && (!has_extents(w.rho_restrictions, {nci, nc, nk, nstr}) ||
                                   !has_extents(w.new_rho, {nci, nc, nk, nstr}))) {
    return report_error(err, location(L.routine, kModule), {kShape});
  }
  if (w.nrc.extent(1) < nci) {
    return report_error(err, location(L.routine, kModule), {kShape});
  }
  // A negative nrc(j) adds nothing, and that item gets no cells.
  int64_t cells = 0;
  for (int64_t j = 1; j <= nci; ++j) {
    if (w.nrc(j) > nk) {
      return report_error(err, location(L.routine, kModule), {kShape});
    }
    cells += w.nrc(j) > 0 ? w.nrc(j) : 0;
  }
  const int64_t n = cells * nc * nstr;
  // Past INT32_MAX the entry count is 0, and `begin` then refuses the analysis.
  w.rho_rest.n_entries = n > INT32_MAX ? 0 : static_cast<int32_t>(n);
  // Only the categories in use are checked, so codes beyond nrc(j) are never read.
  for (int64_t g = 1; g <= nstr; ++g)
    for (int64_t c = 1; c <= nc; ++c)
      for (int64_t j = 1; j <= nci; ++j)
        for (int64_t k = 1; k <= w.nrc(j); ++k)
          if (w.rho_restrictions(j, c, k, g) < 0) {
            return report_error(err, location(L.routine, kModule), {kNegative});
          }

  analysis a(L, n, nci * nc * nstr);
  // Example: nci 3, nc 2 and nstr 4 give 24 rows, of which only the first 6, group 1's, are
  // counted.
  if (bool(w.rho_equal_across_strata)) a.count_first_group(nstr);
  if (a.begin(w.rho_rest.loc, err) != 0 ||
      alloc(w.scale_loc_rho, err, object(L, L.flags, true).view(), nci, nc, nk, nstr) != 0 ||
      ensure_sums(w.sum_fix_rho, L, "sum_fix_rho", err, nci, nc, nstr) != 0)
    return -1;
  const bool equal_strata = bool(w.rho_equal_across_strata);
  for (int64_t g = 1; g <= nstr; ++g)
    for (int64_t c = 1; c <= nc; ++c)
      for (int64_t j = 1; j <= nci; ++j) {
        // The item index is fastest and the group slowest, so group 1's rows come first, which the
        // counting of the first group relies on.
        const int64_t row = (j - 1) + nci * ((c - 1) + nc * (g - 1));
        double sum = 0.0;
        for (int64_t k = 1; k <= w.nrc(j); ++k) {
          const int32_t code = w.rho_restrictions(j, c, k, g);
          // Each group must match the previous one, which ties every group to the first; the first
          // difference stops the analysis.
          if (equal_strata && g >= 2 && code != w.rho_restrictions(j, c, k, g - 1)) {
            return report_error(err, location(L.routine, kModule),
                                {"Rho must be equal across strata."});
          }
          // The category goes first among the indices, so table column 2 holds it and the row
          // names start at column 3 with the item.
          a.add(code, row, w.scale_loc_rho.offset(j, c, k, g), {k, j, c, g}, w.new_rho(j, c, k, g));
          if (code == 0) sum += w.new_rho(j, c, k, g);
        }
        w.sum_fix_rho(j, c, g) = sum;
      }
  if (a.finish(w.rho_rest, w.scale_loc_rho, w.cross_sets_work, err) != 0) return -1;
  return 0;
}

int32_t get_info_from_big_rho_restriction(mlworkspace& w, error_type& err) {
  const layout& L = kBigRho;
  const int64_t ni = w.ni, ns = w.ns, nk = w.nrsmax, nt = w.nt, nc = w.nc, nstr = w.nstr;
  if (ni * ns * nk * nt * nc * nstr > 0 &&
      (!has_extents(w.big_rho_restrictions, {ni, ns, nk, nt, nc, nstr}) ||
       !has_extents(w.new_big_rho, {ni, ns, nk, nt, nc, nstr}))) {
    return report_error(err, location(L.routine, kModule), {kShape});
  }
  if (w.nrs.extent(1) < ni) {
    return report_error(err, location(L.routine, kModule), {kShape});
  }
  const bool equal_strata = bool(w.big_rho_equal_across_strata);
  const bool equal_class = bool(w.big_rho_equal_across_class);
  const bool equal_time = bool(w.big_rho_equal_across_time);
  // With equal times only the first time is analysed, so nta is 1.
  const int64_t nta = equal_time ? 1 : nt;
  int64_t cells = 0;
  for (int64_t i = 1; i <= ni; ++i) {
    if (w.nrs(i) > nk) {
      return report_error(err, location(L.routine, kModule), {kShape});
    }
    cells += w.nrs(i) > 0 ? w.nrs(i) : 0;
  }
  // Example: nta 1, two items with 3 and 2 categories, ns 2, nc 1 and nstr 1 give 1·5·2·1·1 = 10
  // cells.
  const int64_t n = nta * cells * ns * nc * nstr;
  w.big_rho_rest.n_entries = n > INT32_MAX ? 0 : static_cast<int32_t>(n);
  const auto& codes = w.big_rho_restrictions;
  for (int64_t g = 1; g <= nstr; ++g)
    for (int64_t c = 1; c <= nc; ++c)
      for (int64_t t = 1; t <= nt; ++t)
        for (int64_t s = 1; s <= ns; ++s)
          for (int64_t i = 1; i <= ni; ++i)
            for (int64_t k = 1; k <= w.nrs(i); ++k)
              if (codes(i, s, k, t, c, g) < 0) {
                return report_error(err, location(L.routine, kModule), {kNegative});
              }

  analysis a(L, n, ni * ns * nta * nc * nstr);
  if (equal_strata) a.count_first_group(nstr);
  if (a.begin(w.big_rho_rest.loc, err) != 0 ||
      alloc(w.scale_loc_big_rho, err, object(L, L.flags, true).view(), ni, ns, nk, nta, nc, nstr) !=
          0 ||
      ensure_sums(w.sum_fix_big_rho, L, "sum_fix_big_rho", err, ni, ns, nt, nc, nstr) != 0)
    return -1;
  for (int64_t g = 1; g <= nstr; ++g)
    for (int64_t c = 1; c <= nc; ++c)
      for (int64_t t = 1; t <= nt; ++t)
        for (int64_t s = 1; s <= ns; ++s)
          for (int64_t i = 1; i <= ni; ++i) {
            const bool analysed = t <= nta;
            // Same ordering as the rho rows, with status and time added; the item is fastest and
            // the group slowest.
            const int64_t row =
                (i - 1) + ni * ((s - 1) + ns * ((t - 1) + nta * ((c - 1) + nc * (g - 1))));
            double sum = 0.0;
            for (int64_t k = 1; k <= w.nrs(i); ++k) {
              const int32_t code = codes(i, s, k, t, c, g);
              if (equal_strata && g >= 2 && code != codes(i, s, k, t, c, g - 1)) {
                return report_error(err, location(L.routine, kModule),
                                    {"Big_Rho must be equal across strata."});
              }
              // Each comparison is with the previous class or time, which chains every class to
              // class 1 and every time to time 1.
              if (equal_class && c >= 2 && code != codes(i, s, k, t, c - 1, g)) {
                return report_error(err, location(L.routine, kModule),
                                    {"Big_Rho must be equal across class."});
              }
              if (equal_time && t >= 2 && code != codes(i, s, k, t - 1, c, g)) {
                return report_error(err, location(L.routine, kModule),
                                    {"Big_Rho must be equal across time."});
              }
              // Times past nta are still checked for equality above, but they add no cell and no
              // fixed sum.
              if (!analysed) continue;
              a.add(code, row, w.scale_loc_big_rho.offset(i, s, k, t, c, g), {k, i, s, t, c, g},
                    w.new_big_rho(i, s, k, t, c, g));
              if (code == 0) sum += w.new_big_rho(i, s, k, t, c, g);
            }
            // sum_fix_big_rho has all nt times; with equal times only time 1 is written.
            if (analysed) w.sum_fix_big_rho(i, s, t, c, g) = sum;
          }
  if (a.finish(w.big_rho_rest, w.scale_loc_big_rho, w.cross_sets_work, err) != 0) return -1;
  return 0;
}

}  // namespace zoq::estimation
