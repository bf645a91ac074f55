// Restriction analyses and parameter counts. Tables are compared as sets within
// each code block (the order inside a block is the sort's), with the blocks in
// ascending code order.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <string>
#include <vector>

#include "core/estimation/workspace/equality_sets.h"
#include "core/estimation/workspace/workspace.h"
#include "core/estimation/workspace/restrictions.h"
#include "core/storage/allocation.h"

namespace zoq::estimation {
namespace {

namespace da = zoq::dynamic_allocation;
using row = std::vector<int32_t>;
using block_map = std::map<int32_t, std::vector<row>>;

// Renders the error as one string, the form every refusal check compares in full, so any change to
// a message's wording or line breaks shows up as a failed expectation.
std::string message(const error_type& err) { return get_error_message(err, "UNIX"); }

// Copies `v` into the array in storage order, where the first index runs fastest. The gamma codes
// below list the classes of group 1, then those of group 2. ASSERT_EQ here ends only this helper,
// not the calling test, so a size mismatch leaves the array unfilled while the caller goes on.
template <class T, int R>
void fill(dynamic_array<T, R>& a, const std::vector<T>& v) {
  ASSERT_EQ(a.size(), static_cast<int64_t>(v.size()));
  std::copy(v.begin(), v.end(), a.data());
}

// The table's entries grouped by code; fails when the codes are not ascending.
block_map blocks(const dynamic_array<int32_t, 2>& t) {
  // Keyed by code, so the std::map comparison also checks that the same set of codes appears,
  // block by block.
  block_map m;
  int32_t last = -1;
  // Extent 1 counts the table's entries and extent 2 its columns. An empty table, as with a single
  // time for tau, gives an empty map.
  for (int64_t e = 1; e <= t.extent(1); ++e) {
    row r;
    for (int64_t c = 1; c <= t.extent(2); ++c) r.push_back(t(e, c));
    // `last` starts at -1, so a leading block of code 0 (fixed cells) passes. Equal codes pass
    // too, which allows a block of several entries.
    EXPECT_GE(r[0], last) << "codes not ascending at entry " << e;
    last = r[0];
    m[r[0]].push_back(r);
  }
  // Sorting inside each block makes the comparison blind to the order the analysis's sort leaves
  // within a code. Across blocks, order is checked above.
  for (auto& [code, rows] : m) std::sort(rows.begin(), rows.end());
  return m;
}
block_map expected(std::vector<row> rows) {
  // Built the same way as blocks(), so the literal rows in a test may be written in any order.
  block_map m;
  for (auto& r : rows) m[r[0]].push_back(r);
  for (auto& [code, rs] : m) std::sort(rs.begin(), rs.end());
  return m;
}

template <int R>
std::vector<int32_t> flat(const dynamic_array<int32_t, R>& a) {
  // Copies every element in storage order. This lets a per-cell array such as scale_loc_gamma be
  // compared with one literal, class fastest within each group.
  return std::vector<int32_t>(a.data(), a.data() + a.size());
}

// ---- gamma
// --------------------------------------------------------------------------------

void gamma_ws(mlworkspace& w, int32_t nc, int32_t nstr, const std::vector<int32_t>& codes,
              std::vector<double> start = {}) {
  // Allocates only the codes, the starting values and the per-group fixed sums. The analysis reads
  // the starting values as the fixed cells' values.
  error_type err;
  w.nc = nc;
  w.nstr = nstr;
  ASSERT_EQ(da::int2_alloc(w.gamma_restrictions, nc, nstr, err), 0);
  ASSERT_EQ(da::dbl2_alloc(w.new_gamma, nc, nstr, err), 0);
  ASSERT_EQ(da::dbl1_alloc(w.sum_fix_gamma, nstr, err), 0);
  fill(w.gamma_restrictions, codes);
  // With no start given, each cell gets 1/nc, so every row sums to one. For nc = 3, each cell is a
  // third.
  if (start.empty()) start.assign(codes.size(), 1.0 / nc);
  fill(w.new_gamma, start);
}

TEST(GammaAnalysis, WorkedExampleWithAFixedCellAndACrossGroupSet) {
  mlworkspace w;
  error_type err;
  // Group 1 holds label 2, a free cell and a fixed 0.2; group 2 holds label 2 and two free cells.
  // The label is the only code of 2 or more, hence one label among three codes.
  gamma_ws(w, 3, 2, {2, 1, 0, 2, 1, 1}, {0.5, 0.3, 0.2, 0.4, 0.4, 0.2});
  ASSERT_EQ(get_info_from_gamma_restriction(w, err), 0) << message(err);
  // Every cell is an entry, fixed ones included. Of the six, four carry code 0 or 1: one fixed
  // cell and three free ones.
  EXPECT_EQ(w.gamma_rest.n_entries, 6);
  EXPECT_EQ(w.gamma_rest.n_codes, 3);
  EXPECT_EQ(w.gamma_rest.n_labels, 1);
  EXPECT_EQ(w.gamma_rest.n_fixfree_codes, 2);
  EXPECT_EQ(w.gamma_rest.n_fixfree_entries, 4);
  // Columns: code, c, g, role, count.
  EXPECT_EQ(blocks(w.gamma_rest.loc), expected({{0, 3, 1, 0, 1},
                                                {1, 2, 1, 4, 3},
                                                {1, 2, 2, 4, 3},
                                                {1, 3, 2, 4, 3},
                                                {2, 1, 1, 3, 2},
                                                {2, 1, 2, 3, 2}}));
  EXPECT_EQ(w.gamma_rest.loc(1, 2), 3);  // the fixed cell leads the table
  // The marks fall on group 1's label and fixed cell and on group 2's label. Free cells get 0 even
  // in the rows that the label links.
  EXPECT_EQ(flat(w.scale_loc_gamma), (std::vector<int32_t>{1, 0, 1, 1, 0, 0}));
  // Only group 1 has a fixed cell, so its fixed sum is that cell's starting value, 0.2, exactly.
  EXPECT_EQ(w.sum_fix_gamma(1), 0.2);
  EXPECT_EQ(w.sum_fix_gamma(2), 0.0);
}

TEST(GammaAnalysis, AllFreeCells) {
  mlworkspace w;
  error_type err;
  // Two classes in three groups, every code 1: six free cells, none linked, so each entry has role
  // 1 and a count of six.
  gamma_ws(w, 2, 3, {1, 1, 1, 1, 1, 1});
  ASSERT_EQ(get_info_from_gamma_restriction(w, err), 0);
  for (int e = 1; e <= 6; ++e) {
    EXPECT_EQ(w.gamma_rest.loc(e, 4), 1);
    // The count column gives the size of the entry's code block, here all six free cells.
    EXPECT_EQ(w.gamma_rest.loc(e, 5), 6);
  }
  EXPECT_EQ(flat(w.scale_loc_gamma), std::vector<int32_t>(6, 0));
  EXPECT_EQ(w.gamma_rest.n_codes, 1);
  EXPECT_EQ(w.gamma_rest.n_fixfree_codes, 1);
  EXPECT_EQ(w.gamma_rest.n_fixfree_entries, 6);
  EXPECT_EQ(w.gamma_rest.n_labels, 0);
  for (int g = 1; g <= 3; ++g) EXPECT_EQ(w.sum_fix_gamma(g), 0.0);
}

// Group 1: label 2 reaches group 2 (cross-row) and label 3 lies in the linked
// row 1. Group 3: label 4 within a row that is not linked. Group 2 holds label
// 2 and free cells.
TEST(GammaAnalysis, RolesOfLinkedAndUnlinkedRows) {
  mlworkspace w;
  error_type err;
  gamma_ws(w, 4, 3, {2, 3, 3, 1, /**/ 2, 1, 1, 0, /**/ 4, 4, 1, 1},
           {0.1, 0.2, 0.3, 0.4, 0.1, 0.2, 0.3, 0.4, 0.1, 0.2, 0.3, 0.4});
  ASSERT_EQ(get_info_from_gamma_restriction(w, err), 0) << message(err);
  EXPECT_EQ(blocks(w.gamma_rest.loc), expected({{0, 4, 2, 0, 1},
                                                {1, 4, 1, 4, 5},
                                                {1, 2, 2, 4, 5},
                                                {1, 3, 2, 4, 5},
                                                {1, 3, 3, 1, 5},
                                                {1, 4, 3, 1, 5},
                                                {2, 1, 1, 3, 2},
                                                {2, 1, 2, 3, 2},
                                                {3, 2, 1, 5, 2},
                                                {3, 3, 1, 5, 2},
                                                {4, 1, 3, 2, 2},
                                                {4, 2, 3, 2, 2}}));
  EXPECT_EQ(flat(w.scale_loc_gamma), (std::vector<int32_t>{1, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0}));
  EXPECT_EQ(w.sum_fix_gamma(2), 0.4);
  EXPECT_EQ(w.gamma_rest.n_codes, 5);
  EXPECT_EQ(w.gamma_rest.n_labels, 3);
  EXPECT_EQ(w.gamma_rest.n_fixfree_entries, 6);
}

TEST(GammaAnalysis, OneGroupSetsStayWithinTheirRow) {
  mlworkspace w;
  error_type err;
  // One group, so no set can span rows. Codes 2 and 3 each stay inside the single row.
  gamma_ws(w, 5, 1, {2, 2, 3, 3, 1});
  ASSERT_EQ(get_info_from_gamma_restriction(w, err), 0);
  for (int e = 1; e <= 5; ++e) {
    const int32_t role = w.gamma_rest.loc(e, 4);
    // Role 1 for a free cell, role 2 for a set inside a row that no spanning set links.
    EXPECT_EQ(role, w.gamma_rest.loc(e, 1) == 1 ? 1 : 2);
  }
  EXPECT_EQ(flat(w.scale_loc_gamma), std::vector<int32_t>(5, 0));
}

TEST(GammaAnalysis, CrossRowSetWithTwoCellsInOneRowAndFixedRowsWithoutFreeCells) {
  mlworkspace w;
  error_type err;
  // Label 2: two cells in group 1, one in group 2. Group 3: fixed cells and a
  // set, no free cell.
  gamma_ws(w, 3, 3, {2, 2, 1, 2, 1, 1, 0, 5, 5}, {0.3, 0.3, 0.4, 0.3, 0.3, 0.4, 0.2, 0.4, 0.4});
  // Label 2 gets count 3 from two cells in group 1 and one in group 2. Group 3 has no free cell,
  // but its own set of two can take what the fixed 0.2 leaves.
  ASSERT_EQ(get_info_from_gamma_restriction(w, err), 0) << message(err);
  EXPECT_EQ(blocks(w.gamma_rest.loc), expected({{0, 1, 3, 0, 1},
                                                {1, 3, 1, 4, 3},
                                                {1, 2, 2, 4, 3},
                                                {1, 3, 2, 4, 3},
                                                {2, 1, 1, 3, 3},
                                                {2, 2, 1, 3, 3},
                                                {2, 1, 2, 3, 3},
                                                {5, 2, 3, 2, 2},
                                                {5, 3, 3, 2, 2}}));
  // Group 3's one fixed cell, 0.2, is its fixed sum.
  EXPECT_EQ(w.sum_fix_gamma(3), 0.2);
}

// Labels are counted from the sorted codes: unused labels below the largest
// cost nothing, and a label near the top of the int32 range is as cheap as any.
TEST(GammaAnalysis, SparseAndHugeLabels) {
  mlworkspace w;
  error_type err;
  // Class fastest: group 1 is (1, 5, 5) and group 2 is (2147483646, 1, 2147483646). Each label
  // sits within a single row.
  gamma_ws(w, 3, 2, {1, 5, 5, 2147483646, 1, 2147483646});
  ASSERT_EQ(get_info_from_gamma_restriction(w, err), 0) << message(err);
  // Three distinct codes (1, 5 and 2147483646), of which two are labels, whatever their size.
  EXPECT_EQ(w.gamma_rest.n_codes, 3);
  EXPECT_EQ(w.gamma_rest.n_labels, 2);
  EXPECT_EQ(w.gamma_rest.loc(6, 1), 2147483646);
  // The largest code sorts last, and since its two cells share group 2's row, its role is 2.
  EXPECT_EQ(w.gamma_rest.loc(6, 4), 2);
}

// One refusal case: the table shape, the codes and the full message the analysis must give.
struct refusal {
  std::string name;
  int32_t nc, nstr;
  std::vector<int32_t> codes;
  std::string text;
};

const std::string kOnce =
    "Equality number must appear at least twice.\n"
    "OCCURRED IN: get_info_from_gamma_restriction in MOD estimation";
const std::string kGammaFixed =
    "Gamma parameter restrictions were FIXED for all\n"
    "latent classes in a row; please free the\n"
    "gamma parameters for at least one class.\n"
    "OCCURRED IN: get_info_from_gamma_restriction in MOD estimation";
const std::string kNegative =
    "Restriction codes must be 0 or more.\n"
    "OCCURRED IN: get_info_from_gamma_restriction in MOD estimation";

TEST(GammaAnalysis, RefusalsInTheirPrecedence) {
  // Read in pairs, the rows show the order of checks: a negative code is reported before a lone
  // label, and a lone label before a row that is fixed throughout.
  const refusal cases[] = {
      {"label once", 3, 1, {2, 1, 1}, kOnce},
      {"label once before an all-fixed row", 2, 2, {3, 1, 0, 0}, kOnce},
      {"all fixed row", 2, 2, {1, 1, 0, 0}, kGammaFixed},
      {"every code 0", 2, 1, {0, 0}, kGammaFixed},
      {"negative code", 2, 1, {-1, 1}, kNegative},
      {"negative before a lone label", 3, 1, {4, -2, 1}, kNegative},
  };
  // Each case gets a fresh workspace and error, so no message carries over from one case to the
  // next.
  for (const auto& c : cases) {
    mlworkspace w;
    error_type err;
    gamma_ws(w, c.nc, c.nstr, c.codes);
    EXPECT_EQ(get_info_from_gamma_restriction(w, err), -1) << c.name;
    EXPECT_EQ(message(err), c.text) << c.name;
  }
}

// A row with no free cell takes its values from the spanning sets in it: accepted when it
// holds one set (whose value it then fixes, alike wherever so fixed) or every row tied to it is
// like it; the values a row settles must fit every row they reach. Refused, naming the rows,
// before any fit otherwise.
std::string unfit(const std::string& rows, bool two, bool at_zero = false) {
  // `rows` names the rows, already joined by " and\n". `two` picks the plural closing line.
  // `at_zero` adds the line for a label settled at 0 or less. The order of the named rows varies
  // between cases, so each case passes its own.
  return "Equality sets that span rows leave no values above 0 that sum to 1 in\n" + rows + ".\n" +
         (at_zero ? "The label that this row settles would have to be 0 or less.\n" : "") +
         "Change the fixed values or the equality sets of " + (two ? "these rows." : "this row.") +
         "\nOCCURRED IN: get_info_from_gamma_restriction in MOD estimation";
}

TEST(GammaAnalysis, LinkedRowsWithoutAFreeCellMustBeDetermined) {
  // Every case has three classes in two groups. In each, at least one row has no free cell, so the
  // spanning sets must supply that row's remaining mass.
  struct linked_case {
    const char* name;
    std::vector<int32_t> codes;  // nc = 3, nstr = 2
    std::vector<double> start;
    std::string refusal;  // empty: accepted
  };
  // A third per cell, so rows tied cell by cell across both groups sum to one.
  const std::vector<double> even(6, 1.0 / 3);
  const std::string both = "the gamma row of group 2 and\nthe gamma row of group 1";
  // Traced through two cases. "Two sets, fixed sums apart": group 1's fixed 0.2 asks the two sets
  // for 0.8, but group 2's fixed 0.3 asks for 0.7, so the load refuses. "Fixed at nothing": group
  // 1's fixed cells already sum to 1.0, which would settle label 2 at 0, so the load refuses with
  // the at-zero line.
  const linked_case cases[] = {
      {"one set fixed by a row", {2, 1, 1, 2, 0, 0}, {0.5, 0.3, 0.2, 0.4, 0.3, 0.3}, ""},
      {"the same, rows swapped", {2, 0, 0, 2, 1, 1}, {0.4, 0.3, 0.3, 0.5, 0.3, 0.2}, ""},
      {"two sets, rows alike", {2, 3, 0, 2, 3, 0}, {0.4, 0.4, 0.2, 0.3, 0.5, 0.2}, ""},
      {"every cell tied across the groups", {2, 3, 4, 2, 3, 4}, even, ""},
      // Group 2 leaves the two sets 0.8 between them, which group 1 can take.
      {"two sets, the other row free", {2, 3, 1, 2, 3, 0}, {0.4, 0.4, 0.2, 0.3, 0.5, 0.2}, ""},
      {"two sets, fixed sums apart", {2, 3, 0, 2, 3, 0}, {0.4, 0.4, 0.2, 0.3, 0.4, 0.3},
       unfit("the gamma row of group 1 and\nthe gamma row of group 2", true)},
      // The sets fill group 2's row (0.8) and group 1's with room to spare for its free class.
      {"sets filling one row, a free class in the other", {2, 3, 1, 2, 3, 0},
       {0.5, 0.4, 0.1, 0.5, 0.3, 0.2}, ""},
      {"one set fixed two ways", {2, 0, 0, 2, 0, 0}, {0.4, 0.3, 0.3, 0.5, 0.3, 0.2},
       unfit(both, true)},
      {"one set fixed at nothing", {2, 0, 0, 2, 1, 1}, {0.0, 0.5, 0.5, 0.2, 0.4, 0.4},
       unfit("the gamma row of group 1", false, true)},
      // The value group 1 settles (0.8) reaches a row that holds it twice, or once beside a
      // free cell that it would leave nothing.
      {"a settled set twice in a free row", {2, 0, 0, 2, 2, 1}, {0.8, 0.1, 0.1, 0.3, 0.3, 0.4},
       unfit(both, true)},
      {"a settled set leaving a free cell nothing", {2, 0, 0, 2, 0, 1},
       {0.8, 0.1, 0.1, 0.3, 0.2, 0.5}, unfit(both, true)},
      {"a settled set once in a free row", {2, 0, 0, 2, 1, 1}, {0.8, 0.1, 0.1, 0.3, 0.3, 0.4},
       ""},
  };
  // Accepted cases check only the return code, printing the message if there is a failure. Refused
  // cases check both the code and the full text.
  for (const auto& c : cases) {
    mlworkspace w;
    error_type err;
    gamma_ws(w, 3, 2, c.codes, c.start);
    const int32_t rc = get_info_from_gamma_restriction(w, err);
    if (c.refusal.empty()) {
      EXPECT_EQ(rc, 0) << c.name << ": " << message(err);
      continue;
    }
    EXPECT_EQ(rc, -1) << c.name;
    EXPECT_EQ(message(err), c.refusal) << c.name;
  }
}

// Where the simplex cannot tell whether rows without a free cell can be met (here cut short by
// the test's budget of pivots), the load refuses them with a line of its own rather than take
// them as met: group 2 holds two sets and no free cell, which group 1 holds beside a free class.
TEST(GammaAnalysis, LinkedRowsTheSearchCannotDecideAreRefusedSo) {
  // These are the codes and start of "two sets, the other row free", which the previous test
  // accepts.
  const std::vector<int32_t> codes = {2, 3, 1, 2, 3, 0};
  const std::vector<double> start = {0.4, 0.4, 0.2, 0.3, 0.5, 0.2};
  // Each budget runs on a fresh workspace, so the pivot limit set for one run does not reach the
  // other.
  for (size_t budget : {size_t{0}, size_t{1}}) {
    mlworkspace w;
    error_type err;
    gamma_ws(w, 3, 2, codes, start);
    // `most_pivots` is set before the load, and the load reads it while it checks the linked rows.
    w.cross_sets_work.most_pivots = budget;
    const int32_t rc = get_info_from_gamma_restriction(w, err);
    // With the budget at 0, the load accepts, the same outcome as the unbudgeted case above. With
    // one pivot, it gives the "may leave" message, which ends with the parenthesised clause that
    // the search could not tell.
    if (budget == 0) {
      EXPECT_EQ(rc, 0) << message(err);
      continue;
    }
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(message(err),
              "Equality sets that span rows may leave no values above 0 that sum to 1 in\n"
              "the gamma row of group 2 and\n"
              "the gamma row of group 1 (the search for such values could not tell).\n"
              "Change the fixed values or the equality sets of these rows.\n"
              "OCCURRED IN: get_info_from_gamma_restriction in MOD estimation");
  }
}

// Two statuses and three times give two transitions. Each row is the set of destination statuses
// for one origin, transition, class and group.
TEST(TauAnalysis, ARefusedRowIsNamedByAllItsIndices) {
  mlworkspace w;
  error_type err;
  w.ns = 2;
  w.nt = 3;
  w.nc = 1;
  w.nstr = 1;
  // Dimensions (s_to, s_from, t, c, g), as the tau table's columns list them. The fixed sums leave
  // out s_to, since they are per row.
  ASSERT_EQ(da::int5_alloc(w.tau_restrictions, 2, 2, 2, 1, 1, err), 0);
  ASSERT_EQ(da::dbl5_alloc(w.new_tau, 2, 2, 2, 1, 1, err), 0);
  ASSERT_EQ(da::dbl4_alloc(w.sum_fix_tau, 2, 2, 1, 1, err), 0);
  // The row from status 2 at transition 1 holds two sets and no free cell; the rows at
  // transition 2 settle them at 0.2 and 0.5, which leave it short of 1.
  fill(w.tau_restrictions, {1, 1, 2, 3, 2, 0, 3, 3});
  // At transition 2, origin 1 holds label 2 beside a fixed 0.8, settling it at 0.2. Origin 2 holds
  // label 3 twice, settling it at 0.5. Origin 2 at transition 1 then holds 0.2 + 0.5 = 0.7.
  fill(w.new_tau, {0.5, 0.5, 0.5, 0.5, 0.2, 0.8, 0.5, 0.5});
  // The message names each row by origin, transition, class and group. The row with no free cell
  // is listed first.
  EXPECT_EQ(get_info_from_tau_restriction(w, err), -1);
  EXPECT_EQ(message(err),
            "Equality sets that span rows leave no values above 0 that sum to 1 in\n"
            "the tau row of from status 2, transition 1, class 1, group 1 and\n"
            "the tau row of from status 1, transition 2, class 1, group 1.\n"
            "Change the fixed values or the equality sets of these rows.\n"
            "OCCURRED IN: get_info_from_tau_restriction in MOD estimation");
}

// Two classes, one group, both free: the analysis would succeed but for the forced allocation
// failure.
TEST(GammaAnalysis, AllocationFailureNamesTheWorkingArray) {
  mlworkspace w;
  error_type err;
  gamma_ws(w, 2, 1, {1, 1});
  // Per the message below, the allocation that fails is the analysis's working array cnt_zero, not
  // one of gamma_ws's, since those were made before the seam was set.
  storage_seam::fail_allocation_after(1);
  EXPECT_EQ(get_info_from_gamma_restriction(w, err), -1);
  // Reset straight after the call under test, so only that call runs with the forced failure.
  storage_seam::reset();
  EXPECT_EQ(message(err),
            "Unable to allocate memory for object\n"
            "get_info_from_gamma_restriction: cnt_zero\n"
            "OCCURRED IN: int2_alloc in MOD dynamic_allocation");
}

// ---- delta and tau
// --------------------------------------------------------------------------

TEST(DeltaAnalysis, ASetAcrossClassesIsCrossRow) {
  // Delta rows run over statuses for each class and group. With nc = 2, a label shared by the two
  // classes spans two rows.
  mlworkspace w;
  error_type err;
  w.ns = 3;
  w.nc = 2;
  w.nstr = 1;
  w.nt = 2;
  // The codes and starting values are indexed (s, c, g). The fixed sums, allocated below, are
  // indexed (time, c, g).
  ASSERT_EQ(da::int3_alloc(w.delta_restrictions, 3, 2, 1, err), 0);
  ASSERT_EQ(da::dbl3_alloc(w.new_delta, 3, 2, 1, err), 0);
  ASSERT_EQ(da::dbl3_alloc(w.sum_fix_delta, 2, 2, 1, err), 0);
  // Pre-filled with -1 so that the checks below can tell which entries the analysis wrote.
  w.sum_fix_delta.fill(-1.0);
  fill(w.delta_restrictions, {2, 1, 0, 2, 1, 1});
  fill(w.new_delta, {0.5, 0.25, 0.25, 0.2, 0.3, 0.5});
  ASSERT_EQ(get_info_from_delta_restriction(w, err), 0) << message(err);
  // Columns: code, s, c, g, time 1, role, count.
  EXPECT_EQ(blocks(w.delta_rest.loc), expected({{0, 3, 1, 1, 1, 0, 1},
                                                {1, 2, 1, 1, 1, 4, 3},
                                                {1, 2, 2, 1, 1, 4, 3},
                                                {1, 3, 2, 1, 1, 4, 3},
                                                {2, 1, 1, 1, 1, 3, 2},
                                                {2, 1, 2, 1, 1, 3, 2}}));
  EXPECT_EQ(flat(w.scale_loc_delta), (std::vector<int32_t>{1, 0, 1, 1, 0, 0}));
  // Class 1's fixed status 3 holds 0.25, and that is its sum at time 1. Class 2 has no fixed cell,
  // so it gets 0.0.
  EXPECT_EQ(w.sum_fix_delta(1, 1, 1), 0.25);
  EXPECT_EQ(w.sum_fix_delta(1, 2, 1), 0.0);
  EXPECT_EQ(w.sum_fix_delta(2, 1, 1), -1.0);  // only time 1 is written
}

// With a single status, any fixed code fixes the whole row.
TEST(DeltaAnalysis, OneStatusCannotBeFixed) {
  mlworkspace w;
  error_type err;
  w.ns = 1;
  w.nc = 2;
  w.nstr = 1;
  ASSERT_EQ(da::int3_alloc(w.delta_restrictions, 1, 2, 1, err), 0);
  ASSERT_EQ(da::dbl3_alloc(w.new_delta, 1, 2, 1, err), 0);
  ASSERT_EQ(da::dbl3_alloc(w.sum_fix_delta, 1, 2, 1, err), 0);
  // Class 1's one status is free. Class 2's is fixed at 1.0, which is refused as a row fixed
  // throughout, even though its value is a valid row sum.
  fill(w.delta_restrictions, {1, 0});
  fill(w.new_delta, {1.0, 1.0});
  EXPECT_EQ(get_info_from_delta_restriction(w, err), -1);
  EXPECT_EQ(message(err),
            "Delta parameter restrictions were FIXED for all\n"
            "latent statuses in a row; please free the\n"
            "delta parameters for at least one status.\n"
            "OCCURRED IN: get_info_from_delta_restriction in MOD estimation");
}

// nt times give nt - 1 transitions. With nt = 1 every dimension for t is 0, so the arrays hold no
// cells.
void tau_ws(mlworkspace& w, int32_t ns, int32_t nt, int32_t nc, int32_t nstr) {
  error_type err;
  w.ns = ns;
  w.nt = nt;
  w.nc = nc;
  w.nstr = nstr;
  // Indexed (s_to, s_from, t, c, g). The fixed sums are indexed per row as (s_from, t, c, g).
  ASSERT_EQ(da::int5_alloc(w.tau_restrictions, ns, ns, nt - 1, nc, nstr, err), 0);
  ASSERT_EQ(da::dbl5_alloc(w.new_tau, ns, ns, nt - 1, nc, nstr, err), 0);
  // Every cell free with value 1/ns, so each row starts summing to one.
  ASSERT_EQ(da::dbl4_alloc(w.sum_fix_tau, ns, nt - 1, nc, nstr, err), 0);
  w.tau_restrictions.fill(1);
  w.new_tau.fill(1.0 / ns);
}

// The shapes here give 2 × 2 × 2 × 2 = 16 cells: two destinations, two origins, two transitions,
// two classes.
TEST(TauAnalysis, RowsAreOriginTransitionClassAndGroup) {
  mlworkspace w;
  error_type err;
  tau_ws(w, 2, 3, 2, 1);
  // Label 2 on (to 1, from 1) at transitions 1 and 2 of class 1: two rows, so
  // cross-row.
  w.tau_restrictions(1, 1, 1, 1, 1) = 2;
  w.tau_restrictions(1, 1, 2, 1, 1) = 2;
  // Class 2, transition 2, from status 2: stay fixed at 0.7.
  w.tau_restrictions(2, 2, 2, 2, 1) = 0;
  w.new_tau(2, 2, 2, 2, 1) = 0.7;
  ASSERT_EQ(get_info_from_tau_restriction(w, err), 0) << message(err);
  // Sixteen cells hold three codes: one fixed cell, two cells of label 2, and thirteen free cells,
  // the count the free block reports.
  EXPECT_EQ(w.tau_rest.n_entries, 16);
  EXPECT_EQ(w.tau_rest.n_codes, 3);
  // Fixed plus free is 1 + 13 = 14. The two label cells make up the rest of the 16.
  EXPECT_EQ(w.tau_rest.n_fixfree_entries, 14);
  const block_map b = blocks(w.tau_rest.loc);
  // Columns: code, s_to, s_from, t, c, g, role, count.
  EXPECT_EQ(b.at(0), (std::vector<row>{{0, 2, 2, 2, 2, 1, 0, 1}}));
  EXPECT_EQ(b.at(2), (std::vector<row>{{2, 1, 1, 1, 1, 1, 3, 2}, {2, 1, 1, 2, 1, 1, 3, 2}}));
  for (const row& r : b.at(1)) {
    // r[2] is the origin and r[4] the class. Label 2's cells lie in the rows of origin 1 and class
    // 1 at both transitions, so the free cells there, destination 2, are linked.
    const bool linked = r[2] == 1 && r[4] == 1;  // origin 1 of class 1, either transition
    EXPECT_EQ(r[6], linked ? 4 : 1) << r[1] << r[2] << r[3] << r[4];
    EXPECT_EQ(r[7], 13);
  }
  EXPECT_EQ(w.scale_loc_tau(1, 1, 1, 1, 1), 1);
  EXPECT_EQ(w.scale_loc_tau(2, 2, 2, 2, 1), 1);
  EXPECT_EQ(w.scale_loc_tau(2, 1, 1, 1, 1), 0);
  // Indexed (s_from, t, c, g): the row from status 2 at transition 2 for class 2 holds the one
  // fixed cell, 0.7.
  EXPECT_EQ(w.sum_fix_tau(2, 2, 2, 1), 0.7);
  EXPECT_EQ(w.sum_fix_tau(1, 2, 2, 1), 0.0);
}

// Three statuses, one time, two classes, two groups: nt = 1 leaves no transitions.
TEST(TauAnalysis, OneTimeGivesAnEmptyTable) {
  mlworkspace w;
  error_type err;
  tau_ws(w, 3, 1, 2, 2);
  ASSERT_EQ(get_info_from_tau_restriction(w, err), 0) << message(err);
  // The table is allocated even with no entries. Its eight columns are the code, the five indices,
  // the role and the count.
  EXPECT_TRUE(w.tau_rest.loc.allocated());
  EXPECT_EQ(w.tau_rest.loc.extent(1), 0);
  EXPECT_EQ(w.tau_rest.loc.extent(2), 8);
  EXPECT_EQ(w.tau_rest.n_entries + w.tau_rest.n_codes + w.tau_rest.n_fixfree_codes +
                w.tau_rest.n_fixfree_entries + w.tau_rest.n_labels,
            0);
  // Without the tau arrays allocated at all, the analysis still returns 0.
  mlworkspace bare;  // nothing loaded for tau at all
  bare.ns = 2;
  bare.nc = 1;
  EXPECT_EQ(get_info_from_tau_restriction(bare, err), 0) << message(err);
}

// Two statuses at the one transition, with one class and one group.
TEST(TauAnalysis, FixedRowMessage) {
  mlworkspace w;
  error_type err;
  tau_ws(w, 2, 2, 1, 1);
  // Both destinations from status 2 are fixed, so that row has no free cell and no set, and the
  // load refuses it.
  w.tau_restrictions(1, 2, 1, 1, 1) = 0;
  w.tau_restrictions(2, 2, 1, 1, 1) = 0;
  EXPECT_EQ(get_info_from_tau_restriction(w, err), -1);
  EXPECT_EQ(message(err),
            "Tau parameter restrictions were FIXED for all\n"
            "latent statuses in a row; please free the\n"
            "tau parameters for at least one status.\n"
            "OCCURRED IN: get_info_from_tau_restriction in MOD estimation");
}

// ---- rho
// --------------------------------------------------------------------------------------

void rho_ws(mlworkspace& w, const std::vector<int32_t>& nrc, int32_t nc, int32_t nstr) {
  // nci items, each with its own number of categories. The arrays are sized to the largest,
  // nrcmax, so shorter items leave positions that are not cells.
  error_type err;
  w.nci = static_cast<int32_t>(nrc.size());
  w.nc = nc;
  w.nstr = nstr;
  // Taken from a non-empty vector; every caller passes at least one item.
  w.nrcmax = *std::max_element(nrc.begin(), nrc.end());
  ASSERT_EQ(da::int1_alloc(w.nrc, w.nci, err), 0);
  fill(w.nrc, nrc);
  // Indexed (item, class, category, group). The fixed sums are per row: (item, class, group).
  ASSERT_EQ(da::int4_alloc(w.rho_restrictions, w.nci, nc, w.nrcmax, nstr, err), 0);
  ASSERT_EQ(da::dbl4_alloc(w.new_rho, w.nci, nc, w.nrcmax, nstr, err), 0);
  ASSERT_EQ(da::dbl3_alloc(w.sum_fix_rho, w.nci, nc, nstr, err), 0);
  w.rho_restrictions.fill(1);
  // Every position gets code 1 and 0.25, including positions beyond an item's categories.
  w.new_rho.fill(0.25);
}

// Items of 2 and 3 categories in two classes: 2 × 2 + 3 × 2 = 10 cells among 12 positions.
TEST(RhoAnalysis, PositionsBeyondAnItemsCategoriesAreNoCells) {
  mlworkspace w;
  error_type err;
  rho_ws(w, {2, 3}, 2, 1);
  w.rho_restrictions(1, 1, 3, 1) = 7;  // no cell: counts only towards the largest code
  w.rho_restrictions(1, 2, 3, 1) = 0;
  ASSERT_EQ(get_info_from_rho_restriction(w, err), 0) << message(err);
  // Only real cells become entries. The two codes written past item 1's categories add no entries
  // and no code: n_codes stays 1.
  EXPECT_EQ(w.rho_rest.n_entries, 10);
  EXPECT_EQ(w.rho_rest.n_codes, 1);
  EXPECT_EQ(w.rho_rest.n_labels, 0);
  for (int e = 1; e <= 10; ++e) {
    EXPECT_EQ(w.rho_rest.loc(e, 6), 1);
    EXPECT_FALSE(w.rho_rest.loc(e, 3) == 1 && w.rho_rest.loc(e, 2) == 3);
  }
  // No marks, even where a position holds code 0, because those positions are not cells.
  EXPECT_EQ(flat(w.scale_loc_rho), std::vector<int32_t>(12, 0));
  // The 0 written at a non-cell position adds nothing to item 1's class-2 sum, though that
  // position's start is 0.25.
  EXPECT_EQ(w.sum_fix_rho(1, 2, 1), 0.0);
}

TEST(RhoAnalysis, WithinRowSetAndTheEffectOfEqualityAcrossGroups) {
  {
    mlworkspace w;
    error_type err;
    // One item of three categories, one class, one group: codes (2, 2, 1) leave a set of two and a
    // free cell in an unlinked row.
    rho_ws(w, {3}, 1, 1);
    fill(w.rho_restrictions, {2, 2, 1});
    ASSERT_EQ(get_info_from_rho_restriction(w, err), 0);
    // Columns: code, k, j, c, g, role, count.
    EXPECT_EQ(blocks(w.rho_rest.loc),
              expected({{1, 3, 1, 1, 1, 1, 1}, {2, 1, 1, 1, 1, 2, 2}, {2, 2, 1, 1, 1, 2, 2}}));
    EXPECT_EQ(flat(w.scale_loc_rho), std::vector<int32_t>(3, 0));
  }
  {
    mlworkspace w;
    error_type err;
    rho_ws(w, {3}, 1, 2);
    fill(w.rho_restrictions, {2, 2, 1, 2, 2, 1});
    // Equal across strata makes label 2 one set across both groups' rows, so it spans rows.
    w.rho_equal_across_strata = true;
    ASSERT_EQ(get_info_from_rho_restriction(w, err), 0) << message(err);
    // The label now has role 3 with a count of four, from two cells per group. The free third
    // category of each row is linked, with role 4 and a count of two.
    EXPECT_EQ(blocks(w.rho_rest.loc), expected({{1, 3, 1, 1, 1, 4, 2},
                                                {1, 3, 1, 1, 2, 4, 2},
                                                {2, 1, 1, 1, 1, 3, 4},
                                                {2, 2, 1, 1, 1, 3, 4},
                                                {2, 1, 1, 1, 2, 3, 4},
                                                {2, 2, 1, 1, 2, 3, 4}}));
    // Both groups mark their label cells. The free cells stay 0.
    EXPECT_EQ(flat(w.scale_loc_rho), (std::vector<int32_t>{1, 1, 0, 1, 1, 0}));
    EXPECT_EQ(w.rho_rest.n_codes, 2);
    EXPECT_EQ(w.rho_rest.n_fixfree_codes, 1);
    EXPECT_EQ(w.rho_rest.n_fixfree_entries, 2);
    EXPECT_EQ(w.rho_rest.n_labels, 1);
  }
  {
    mlworkspace w;  // different codes per group: fine without the setting,
                    // refused with it
    error_type err;
    rho_ws(w, {3}, 1, 2);
    // Group 1 holds (2, 2, 1) and group 2 is all free, so the codes differ between groups.
    fill(w.rho_restrictions, {2, 2, 1, 1, 1, 1});
    ASSERT_EQ(get_info_from_rho_restriction(w, err), 0);
    // Entry 5 is the first of code 2's block, after four free cells. Without the setting, the set
    // stays within group 1's row, role 2.
    EXPECT_EQ(w.rho_rest.loc(5, 6), 2);
    w.rho_equal_across_strata = true;
    EXPECT_EQ(get_info_from_rho_restriction(w, err), -1);
    EXPECT_EQ(message(err),
              "Rho must be equal across strata.\n"
              "OCCURRED IN: get_info_from_rho_restriction in MOD estimation");
  }
}

TEST(RhoAnalysis, GroupCheckIgnoresPositionsThatAreNoCells) {
  mlworkspace w;
  error_type err;
  rho_ws(w, {2, 3}, 1, 2);
  w.rho_equal_across_strata = true;
  // Code 9 sits at item 1's third position in group 2, which is not a cell. The group check skips
  // it, and a lone code there is not refused either.
  w.rho_restrictions(1, 1, 3, 2) = 9;
  EXPECT_EQ(get_info_from_rho_restriction(w, err), 0) << message(err);
}

// Two items of two categories. Rows run over (item, class, group), so label 2 on both items' first
// category joins two rows.
TEST(RhoAnalysis, ALabelAcrossItemsIsCrossRow) {
  mlworkspace w;
  error_type err;
  rho_ws(w, {2, 2}, 1, 1);
  fill(w.rho_restrictions, {2, 2, 1, 1});  // (item, class, category, group), item fastest
  ASSERT_EQ(get_info_from_rho_restriction(w, err), 0);
  // Label 2 has role 3. Each item's free second category has role 4, since its row is linked.
  EXPECT_EQ(blocks(w.rho_rest.loc), expected({{1, 2, 1, 1, 1, 4, 2},
                                              {1, 2, 2, 1, 1, 4, 2},
                                              {2, 1, 1, 1, 1, 3, 2},
                                              {2, 1, 2, 1, 1, 3, 2}}));
}

TEST(RhoAnalysis, RefusalsInTheirPrecedence) {
  const std::string where = "\nOCCURRED IN: get_info_from_rho_restriction in MOD estimation";
  const std::string fixed =
      "Rho parameter restrictions for one or more parameters\n"
      "were FIXED for all response categories; please free the\n"
      "rho parameters for at least one response category" +
      where;
  {
    mlworkspace w;  // a lone label
    error_type err;
    // Group 1 holds (3, 1, 1) and group 2 is all free: label 3 appears once.
    rho_ws(w, {3}, 1, 2);
    fill(w.rho_restrictions, {3, 1, 1, 1, 1, 1});
    EXPECT_EQ(get_info_from_rho_restriction(w, err), -1);
    EXPECT_EQ(message(err), "Equality number must appear at least twice." + where);
    // The groups also differ, and with the setting on, that refusal wins over the lone label.
    w.rho_equal_across_strata = true;  // the group check comes first
    // The error is cleared before the workspace is loaded again, so the second message is checked
    // on its own.
    clear_error(err);
    EXPECT_EQ(get_info_from_rho_restriction(w, err), -1);
    EXPECT_EQ(message(err), "Rho must be equal across strata." + where);
  }
  {
    mlworkspace w;  // a row with every category fixed
    error_type err;
    rho_ws(w, {2, 2}, 1, 1);
    // Item fastest: item 1 is (1, 1) and item 2 is (0, 0), so item 2's row is fixed throughout.
    fill(w.rho_restrictions, {1, 0, 1, 0});
    EXPECT_EQ(get_info_from_rho_restriction(w, err), -1);
    EXPECT_EQ(message(err), fixed);
  }
  {
    mlworkspace w;  // an item without categories has rows without cells
    error_type err;
    // An item with zero categories gives rows with no cells, which is refused with the same
    // message as a row fixed throughout.
    rho_ws(w, {2, 0}, 1, 1);
    EXPECT_EQ(get_info_from_rho_restriction(w, err), -1);
    EXPECT_EQ(message(err), fixed);
  }
  {
    mlworkspace w;  // fixed cells and one set, no free cell: accepted
    error_type err;
    rho_ws(w, {3}, 1, 1);
    // A fixed first category and a set of two: the set takes the remainder, (1 - 0.25) / 2 = 0.375
    // per cell, so the row needs no free cell.
    fill(w.rho_restrictions, {0, 2, 2});
    EXPECT_EQ(get_info_from_rho_restriction(w, err), 0);
    // Reloading the same workspace with a negative code is refused, even though the earlier load
    // on it succeeded.
    w.rho_restrictions(1, 1, 2, 1) = -3;
    EXPECT_EQ(get_info_from_rho_restriction(w, err), -1);
    EXPECT_EQ(message(err), "Restriction codes must be 0 or more." + where);
  }
}

// ---- big_rho
// ----------------------------------------------------------------------------------

void big_rho_ws(mlworkspace& w, int32_t ns, int32_t nt, int32_t nc, int32_t nstr) {
  // One item with two response categories, so each row holds two cells.
  error_type err;
  w.ni = 1;
  w.ns = ns;
  w.nt = nt;
  w.nc = nc;
  w.nstr = nstr;
  // nrsmax matches the one item's count, so every position is a cell.
  w.nrsmax = 2;
  ASSERT_EQ(da::int1_alloc(w.nrs, 1, err), 0);
  w.nrs(1) = 2;
  // Indexed (item, status, category, time, class, group). The fixed sums are per row, without the
  // category.
  ASSERT_EQ(da::int6_alloc(w.big_rho_restrictions, 1, ns, 2, nt, nc, nstr, err), 0);
  ASSERT_EQ(da::dbl6_alloc(w.new_big_rho, 1, ns, 2, nt, nc, nstr, err), 0);
  // Every cell free at 0.5, so each row starts summing to one.
  ASSERT_EQ(da::dbl5_alloc(w.sum_fix_big_rho, 1, ns, nt, nc, nstr, err), 0);
  w.big_rho_restrictions.fill(1);
  w.new_big_rho.fill(0.5);
}

// Two statuses, three times, one class, one group: 2 × 2 × 3 = 12 cells.
TEST(BigRhoAnalysis, EqualityAcrossTimeAnalysesTimeOneOnly) {
  mlworkspace w;
  error_type err;
  big_rho_ws(w, 2, 3, 1, 1);
  ASSERT_EQ(get_info_from_big_rho_restriction(w, err), 0);
  // All twelve cells are entries when time is not pooled.
  EXPECT_EQ(w.big_rho_rest.n_entries, 12);
  EXPECT_EQ(w.scale_loc_big_rho.extent(4), 3);
  // With the setting on, the next load analyses time 1 only. The status-2 code is set to 0 at all
  // three times so that the times still agree.
  w.big_rho_equal_across_time = true;
  w.big_rho_restrictions(1, 2, 1, 1, 1, 1) = 0;
  w.big_rho_restrictions(1, 2, 1, 2, 1, 1) = 0;
  w.big_rho_restrictions(1, 2, 1, 3, 1, 1) = 0;
  w.new_big_rho(1, 2, 1, 1, 1, 1) = 0.375;
  // Pre-filled with -1 to show that only time 1's sums are written.
  w.sum_fix_big_rho.fill(-1.0);
  ASSERT_EQ(get_info_from_big_rho_restriction(w, err), 0) << message(err);
  // Time 1 alone holds 2 statuses × 2 categories = 4 entries, one of them the fixed cell.
  EXPECT_EQ(w.big_rho_rest.n_entries, 4);
  EXPECT_EQ(w.scale_loc_big_rho.extent(4), 1);
  // Columns: code, k, i, s, t, c, g, role, count.
  EXPECT_EQ(blocks(w.big_rho_rest.loc), expected({{0, 1, 1, 2, 1, 1, 1, 0, 1},
                                                  {1, 2, 1, 2, 1, 1, 1, 1, 3},
                                                  {1, 1, 1, 1, 1, 1, 1, 1, 3},
                                                  {1, 2, 1, 1, 1, 1, 1, 1, 3}}));
  EXPECT_EQ(w.scale_loc_big_rho(1, 2, 1, 1, 1, 1), 1);
  EXPECT_EQ(w.sum_fix_big_rho(1, 2, 1, 1, 1), 0.375);
  EXPECT_EQ(w.sum_fix_big_rho(1, 2, 2, 1, 1), -1.0);  // later times untouched
}

// Each block checks that one setting refuses codes that differ along its dimension, and the third
// block shows which check comes first.
TEST(BigRhoAnalysis, EqualAcrossChecksInTheirOrder) {
  const std::string where = "\nOCCURRED IN: get_info_from_big_rho_restriction in MOD estimation";
  {
    mlworkspace w;
    error_type err;
    big_rho_ws(w, 2, 3, 1, 1);
    // Time 3 differs from time 2. Without the setting the load accepts this; with it, the load
    // refuses.
    w.big_rho_restrictions(1, 1, 2, 3, 1, 1) = 0;  // time 3 differs from time 2
    EXPECT_EQ(get_info_from_big_rho_restriction(w, err), 0);
    w.big_rho_equal_across_time = true;
    EXPECT_EQ(get_info_from_big_rho_restriction(w, err), -1);
    EXPECT_EQ(message(err), "Big_Rho must be equal across time." + where);
  }
  {
    mlworkspace w;
    error_type err;
    big_rho_ws(w, 1, 1, 2, 1);
    w.big_rho_restrictions(1, 1, 1, 1, 2, 1) = 0;
    w.big_rho_equal_across_class = true;
    EXPECT_EQ(get_info_from_big_rho_restriction(w, err), -1);
    EXPECT_EQ(message(err), "Big_Rho must be equal across class." + where);
  }
  {
    mlworkspace w;  // one cell of group 2 and class 2 differs: the group
                    // comparison is first
    error_type err;
    // One status, one time, two classes, two groups. The single changed cell differs both from
    // class 1 and from group 1.
    big_rho_ws(w, 1, 1, 2, 2);
    w.big_rho_restrictions(1, 1, 1, 1, 2, 2) = 0;
    w.big_rho_equal_across_strata = true;
    w.big_rho_equal_across_class = true;
    EXPECT_EQ(get_info_from_big_rho_restriction(w, err), -1);
    EXPECT_EQ(message(err), "Big_Rho must be equal across strata." + where);
  }
  {
    mlworkspace w;  // with equal codes, two classes and the class setting:
                    // cross-row sets
    error_type err;
    // With the class setting, both classes carry label 4 on category 1, which spans their two
    // rows.
    big_rho_ws(w, 1, 1, 2, 1);
    w.big_rho_equal_across_class = true;
    w.big_rho_restrictions(1, 1, 1, 1, 1, 1) = 4;
    w.big_rho_restrictions(1, 1, 1, 1, 2, 1) = 4;
    ASSERT_EQ(get_info_from_big_rho_restriction(w, err), 0) << message(err);
    EXPECT_EQ(blocks(w.big_rho_rest.loc), expected({{1, 2, 1, 1, 1, 1, 1, 4, 2},
                                                    {1, 2, 1, 1, 1, 2, 1, 4, 2},
                                                    {4, 1, 1, 1, 1, 1, 1, 3, 2},
                                                    {4, 1, 1, 1, 1, 2, 1, 3, 2}}));
  }
}

// ---- parameter counts
// -------------------------------------------------------------------------
// The analysis counts each free cell and label once, less the row sums that bind.

TEST(ParameterCounts, StructuralArrays) {
  // One gamma case: the table shape, the codes, and the parameter count the analysis must give.
  struct count_case {
    std::string name;
    int32_t nc, nstr;
    std::vector<int32_t> codes;
    int32_t expect;
  };
  // Traced: "label counted once" has four free cells plus one label, 5, less two row sums = 3.
  // "Labels tied across groups" has three labels less one shared row sum = 2.
  const count_case cases[] = {
      {"gamma all free", 3, 2, {1, 1, 1, 1, 1, 1}, 4},
      {"label counted once", 3, 2, {2, 1, 1, 2, 1, 1}, 3},
      // A row of fixed cells and one spanning set fixes the set's value, whichever row comes
      // first; rows alike repeat one sum.
      {"label first in a free row", 3, 2, {2, 1, 1, 2, 0, 0}, 1},
      {"label first in a fixed row", 3, 2, {2, 0, 0, 2, 1, 1}, 1},
      {"two fixed rows of one label", 3, 3, {2, 0, 0, 2, 0, 0, 2, 1, 1}, 1},
      {"rows alike of two labels", 3, 2, {2, 3, 0, 2, 3, 0}, 1},
      {"labels tied across groups", 3, 2, {2, 3, 4, 2, 3, 4}, 2},
  };
  // Every case uses the default start of 1/nc, so fixed rows alike give the label one and the same
  // value.
  for (const auto& c : cases) {
    mlworkspace w;
    error_type err;
    gamma_ws(w, c.nc, c.nstr, c.codes);
    ASSERT_EQ(get_info_from_gamma_restriction(w, err), 0) << c.name << ": " << message(err);
    EXPECT_EQ(w.gamma_rest.sets.n_params, c.expect) << c.name;
  }
  // Delta rows (class, group): (1,1) (2,0) / (2,1) (1,1).
  mlworkspace w;
  error_type err;
  w.ns = 2;
  w.nc = 2;
  w.nstr = 2;
  ASSERT_EQ(da::int3_alloc(w.delta_restrictions, 2, 2, 2, err), 0);
  ASSERT_EQ(da::dbl3_alloc(w.new_delta, 2, 2, 2, err), 0);
  // Indexed (status, class, group). Row (2, 1) fixes its second status at 0.5, settling label 2 at
  // 0.5.
  fill(w.delta_restrictions, {1, 1, 2, 0, 2, 1, 1, 1});
  w.new_delta.fill(0.5);
  ASSERT_EQ(get_info_from_delta_restriction(w, err), 0) << message(err);
  // Free cells 2 + 1 + 2 = 5, plus one label, gives 6; four row sums bind, leaving 2.
  EXPECT_EQ(w.delta_rest.sets.n_params, 2);
  // Without transitions there is nothing to count.
  mlworkspace bare;
  // Two statuses and one time give no transitions, so no tau parameters.
  tau_ws(bare, 2, 1, 1, 1);
  ASSERT_EQ(get_info_from_tau_restriction(bare, err), 0) << message(err);
  EXPECT_EQ(bare.tau_rest.sets.n_params, 0);
}

TEST(ParameterCounts, ItemResponseArrays) {
  error_type err;
  {
    mlworkspace w;
    // Two items of three categories, two classes, two groups: 8 rows.
    rho_ws(w, {3, 3}, 2, 2);
    ASSERT_EQ(get_info_from_rho_restriction(w, err), 0);
    // Each row has 3 categories, less its sum, for 2 free; 8 rows give 16. Pooling the groups
    // halves this to 8.
    EXPECT_EQ(w.rho_rest.sets.n_params, 16);
    w.rho_equal_across_strata = true;  // the groups repeat group 1
    ASSERT_EQ(get_info_from_rho_restriction(w, err), 0);
    EXPECT_EQ(w.rho_rest.sets.n_params, 8);
  }
  // One class and group: (item, category) codes, item fastest.
  struct two_items {
    std::vector<int32_t> codes;
    int32_t expect;
  };
  // The first entry has three free cells plus a label, less two sums, for 2. In the others, one
  // item holds a fixed cell beside the set, which settles the set and leaves 1.
  const two_items items[] = {{{2, 2, 2, 1, 1, 1}, 2},   // item 1 (2,2,1), item 2 (2,1,1)
                             {{2, 2, 2, 1, 0, 1}, 1},   // item 1 (2,2,0), item 2 (2,1,1)
                             {{2, 2, 1, 2, 1, 0}, 1}};  // item 1 (2,1,1), item 2 (2,2,0)
  for (const auto& c : items) {
    mlworkspace w;
    // Three categories per item, one class, one group: two rows, item fastest in the codes.
    rho_ws(w, {3, 3}, 1, 1);
    fill(w.rho_restrictions, c.codes);
    ASSERT_EQ(get_info_from_rho_restriction(w, err), 0) << message(err);
    EXPECT_EQ(w.rho_rest.sets.n_params, c.expect);
  }
  {
    // big_rho (ni, ns, nrsmax, nt, nc, nstr) = (1, 2, 2, 3, 1, 1), every code 1.
    mlworkspace w;
    // Six rows: two statuses times three times, each with two categories, for one free parameter
    // per row.
    big_rho_ws(w, 2, 3, 1, 1);
    ASSERT_EQ(get_info_from_big_rho_restriction(w, err), 0);
    // Pooling time leaves time 1's two rows, for two parameters.
    EXPECT_EQ(w.big_rho_rest.sets.n_params, 6);
    w.big_rho_equal_across_time = true;
    ASSERT_EQ(get_info_from_big_rho_restriction(w, err), 0);
    EXPECT_EQ(w.big_rho_rest.sets.n_params, 2);
  }
  {
    // Two classes are both counted whatever the class setting says; equal groups count one.
    mlworkspace w;
    // One status and one time in two classes and two groups: four rows, one parameter each.
    big_rho_ws(w, 1, 1, 2, 2);
    w.big_rho_equal_across_class = true;
    ASSERT_EQ(get_info_from_big_rho_restriction(w, err), 0);
    // Four, because every class is counted, setting or not. Pooling the groups below then halves
    // it to 2.
    EXPECT_EQ(w.big_rho_rest.sets.n_params, 4);
    w.big_rho_equal_across_strata = true;
    ASSERT_EQ(get_info_from_big_rho_restriction(w, err), 0);
    EXPECT_EQ(w.big_rho_rest.sets.n_params, 2);
  }
}

}  // namespace
}  // namespace zoq::estimation
