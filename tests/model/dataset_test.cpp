// The data set record as a whole, item categories, times and responses.
#include "core/model/dataset.h"

#include <climits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/storage/allocation.h"
#include "tests/model/record_test_util.h"

namespace zoq::dataset {
namespace {

using namespace testing_records;

// Checks the state that both a new record and a fully nullified one must show. is_null at -1 marks
// a record that nothing has shaped yet. Every count is 0 except nt and nstr, which start at 1. All
// four specified flags read 0, and no array is held.
void expect_initial(const dataset_type& d) {
  EXPECT_EQ(d.is_null.value, -1);
  for (int32_t v : {d.nkase, d.nci, d.ni, d.nrcmax, d.nrsmax, d.ncov, d.ncov_delta, d.ncov_tau,
                    d.nclusters})
    EXPECT_EQ(v, 0);
  EXPECT_EQ(d.nt, 1);
  EXPECT_EQ(d.nstr, 1);
  for (logical f : {d.freq_specified, d.weight_specified, d.nstr_specified, d.cluster_specified})
    EXPECT_EQ(f.value, 0);
  EXPECT_FALSE(d.nrc.allocated() || d.nrs.allocated() || d.y.allocated() ||
               d.strata.allocated() || d.clusters.allocated() ||
               d.clustercounts_kases.allocated() || d.freq.allocated() ||
               d.weight.allocated() || d.cov.allocated() ||
               d.clustercounts_subjects.allocated() || d.citem_names.allocated() ||
               d.sitem_names.allocated() || d.citem_levels.allocated() ||
               d.sitem_levels.allocated() || d.cov_names.allocated() ||
               d.strata_levels.allocated());
  // strata_name is a fixed field of eight characters, read through data() for exactly 8, so an
  // unset or reset name reads as eight blanks.
  EXPECT_EQ(std::string(d.strata_name.data(), 8), "        ");
}

// Every array of the record held: 1 citem, 1 sitem over 2 times, 3 cases.
void fill_everything(dataset_type& d) {
  error_type err;
  // The shape gives one citem with 2 categories, one sitem with 3 and nt 2, so y needs 1 + 1 × 2 =
  // 3 columns; the partial-reset test reads these back as nrcmax 2, nrsmax 3 and nt 2.
  shape(d, {2}, {3}, 2);
  // These two groups are why the partial-reset test later finds two strata level names, the second
  // being STRA_002.
  ASSERT_EQ(put_nstr(2, d, err), 0);
  ASSERT_EQ(put_ncov(1, d, err), 0);
  // mat fills column by column, so the citem column is {1, 2, 0} and the sitem columns at times 1
  // and 2 are {3, 1, 2} and {0, 0, 3}; every value lies between 0 and its item's count.
  const std::vector<int32_t> y = {1, 2, 0, 3, 1, 2, 0, 0, 3};
  ASSERT_EQ(put_y(mat(y, 3, 3), d, err), 0);
  ASSERT_EQ(put_strata(vec(std::vector<int32_t>{1, 2, 2}), d, err), 0);
  ASSERT_EQ(put_freq(vec(std::vector<double>{1, 2, 3}), d, err), 0);
  ASSERT_EQ(put_weight(vec(std::vector<double>{1, 1, 2}), d, true, err), 0);
  ASSERT_EQ(put_cov(mat(std::vector<double>{0.5, 1.5, 2.5}, 3, 1), d, err), 0);
  // The ids 4, 4, 8 put the three cases in two distinct clusters, which the partial-reset test
  // reads back as nclusters 2.
  ASSERT_EQ(put_cluster_information(vec(std::vector<int32_t>{4, 4, 8}), d, err), 0);
  // Each put above adds to the same err, so this single check confirms that none of them left an
  // error behind; an ASSERT that fails inside this void helper only leaves the helper, not the
  // test.
  EXPECT_EQ(get_error_status(err), 0);
}

// Nullifying a fully loaded record must restore exactly the initial state, and a second nullify of
// an already initial record must succeed and change nothing.
TEST(DatasetRecord, NewAndNullifiedRecordsHoldInitialValues) {
  dataset_type d;
  expect_initial(d);
  fill_everything(d);
  error_type err;
  ASSERT_EQ(nullify_dataset(d, err), 0);
  expect_initial(d);
  ASSERT_EQ(nullify_dataset(d, err), 0);
  expect_initial(d);
  EXPECT_EQ(get_error_status(err), 0);
}

TEST(DatasetRecord, PartialResetDropsTheDataAndKeepsTheRest) {
  dataset_type d;
  fill_everything(d);
  error_type err;
  ASSERT_EQ(put_strata_name("grp", d, err), 0);
  // A partial reset drops the responses and everything tied to them but leaves the record shaped,
  // so is_null becomes 0 rather than the -1 of a new record.
  ASSERT_EQ(partially_nullify_dataset(d, err), 0);
  EXPECT_EQ(d.is_null.value, 0);
  EXPECT_EQ(d.nkase, 0);
  EXPECT_EQ(d.ncov, 0);
  EXPECT_EQ(d.nstr, 1);
  EXPECT_EQ(d.freq_specified.value, 0);
  EXPECT_EQ(d.nstr_specified.value, 0);
  EXPECT_EQ(std::string(d.strata_name.data(), 8), "        ");
  EXPECT_FALSE(d.y.allocated() || d.strata.allocated() || d.freq.allocated() ||
               d.cov.allocated());
  // Kept: shape, weights, clusters and every name array.
  EXPECT_EQ(d.nci, 1);
  EXPECT_EQ(d.ni, 1);
  EXPECT_EQ(d.nt, 2);
  EXPECT_EQ(d.nrcmax, 2);
  EXPECT_EQ(d.nrsmax, 3);
  EXPECT_EQ(d.nclusters, 2);
  // A set flag reads -1 and a cleared one 0, so weights and clusters stay marked as given while
  // freq and nstr are cleared.
  EXPECT_EQ(d.weight_specified.value, -1);
  EXPECT_EQ(d.cluster_specified.value, -1);
  EXPECT_TRUE(d.nrc.allocated() && d.nrs.allocated() && d.weight.allocated() &&
              d.clusters.allocated() && d.clustercounts_kases.allocated() &&
              d.clustercounts_subjects.allocated() && d.citem_names.allocated() &&
              d.sitem_names.allocated() && d.citem_levels.allocated() &&
              d.sitem_levels.allocated() && d.cov_names.allocated());
  // The level names of both groups survive even though nstr is back to 1, so after a partial reset
  // strata_levels can be longer than nstr says.
  ASSERT_TRUE(d.strata_levels.allocated());
  EXPECT_EQ(d.strata_levels.size(), 2);
  EXPECT_EQ(d.strata_levels.get(2), "STRA_002");
  EXPECT_EQ(get_error_status(err), 0);
}

TEST(DatasetRecord, ReshapingDropsResponsesAndCounts) {
  dataset_type d;
  error_type err;
  // Only citem counts {2, 2} are given, so there are two citems, no sitems, and y takes two
  // columns.
  shape(d, {2, 2});
  ASSERT_EQ(put_nstr(3, d, err), 0);
  ASSERT_EQ(put_y(mat(std::vector<int32_t>{1, 2, 2, 1}, 2, 2), d, err), 0);
  ASSERT_EQ(put_freq(vec(std::vector<double>{1, 1}), d, err), 0);
  // put_nrc on a record that already holds responses reshapes it: y, strata, freq and cov go,
  // nkase drops to 0 and nstr returns to 1 whatever was put before.
  ASSERT_EQ(put_nrc(vec(std::vector<int32_t>{3}), d, err), 0);
  EXPECT_EQ(d.nstr, 1);
  EXPECT_EQ(d.nkase, 0);
  EXPECT_FALSE(d.y.allocated() || d.strata.allocated() || d.freq.allocated() ||
               d.cov.allocated());
  // A new number of times does the same; the stored one keeps the responses.
  ASSERT_EQ(put_y(mat(std::vector<int32_t>{3, 1}, 2, 1), d, err), 0);
  // nt is already 1, so this put changes nothing and the two cases just loaded stay. The put of 2
  // below differs and drops y, even though with no sitems the column count 1 + 0 × 2 = 1 would not
  // change.
  ASSERT_EQ(put_nt(1, d, err), 0);
  EXPECT_EQ(d.nkase, 2);
  ASSERT_EQ(put_nt(2, d, err), 0);
  EXPECT_EQ(d.nkase, 0);
  EXPECT_FALSE(d.y.allocated());
  EXPECT_EQ(get_error_status(err), 0);
}

TEST(DatasetRecord, FailedReleases) {
  {
    dataset_type d;
    fill_everything(d);
    error_type err;
    storage_seam::fail_release_after(9);  // y, the ninth array released
    // The trace nests outward: the failing deallocation with its OCCURRED IN line first, then the
    // dataset's own message and location.
    EXPECT_EQ(nullify_dataset(d, err), -1);
    storage_seam::reset();
    EXPECT_EQ(trace(err), join({"Unable to deallocate memory for object",
                                "OCCURRED IN: int2_dealloc in MOD dynamic_allocation",
                                "Could not deallocate part of dataset_type.",
                                "OCCURRED IN: nullify_dataset in MOD dataset"}));
    // The scalars are already reset when the release fails, yet is_null stays 0 instead of -1.
    // strata_levels is gone, while strata and clustercounts_subjects are still held, so they come
    // later in the release order.
    EXPECT_EQ(d.nkase, 0);
    EXPECT_EQ(d.nstr, 1);
    EXPECT_EQ(d.is_null.value, 0);
    EXPECT_FALSE(d.strata_levels.allocated() || d.y.allocated());
    EXPECT_TRUE(d.strata.allocated() && d.clustercounts_subjects.allocated());
  }
  {
    dataset_type d;
    fill_everything(d);
    error_type err;
    storage_seam::fail_release_after(3);  // freq
    // put_nrc on a loaded record runs a partial reset first, so a failed release there makes
    // put_nrc fail with a third layer of trace. cov, released after freq, is still held, while
    // nkase is already 0.
    EXPECT_EQ(put_nrc(vec(std::vector<int32_t>{2}), d, err), -1);
    storage_seam::reset();
    EXPECT_EQ(trace(err), join({"Unable to deallocate memory for object",
                                "OCCURRED IN: dbl1_dealloc in MOD dynamic_allocation",
                                "Could not deallocate part of dataset_type.",
                                "OCCURRED IN: partially_nullify_dataset in MOD dataset",
                                "Unable to nullify the dataset.",
                                "OCCURRED IN: put_nrc in MOD dataset"}));
    EXPECT_TRUE(d.cov.allocated());
    EXPECT_EQ(d.nkase, 0);
  }
}

TEST(Items, DefaultNamesAndLevels) {
  dataset_type d;
  error_type err;
  // Three citems with 2, 4 and 0 categories give nci 3 and nrcmax 4, and the level table is 3 ×
  // nrcmax. A row holds RCAT_00k up to its item's count and dashes beyond, so the item with 0
  // categories gets a row of dashes only.
  ASSERT_EQ(put_nrc(vec(std::vector<int32_t>{2, 4, 0}), d, err), 0);
  EXPECT_EQ(d.nci, 3);
  EXPECT_EQ(d.nrcmax, 4);
  EXPECT_EQ(d.is_null.value, 0);
  EXPECT_EQ(list_of(d.citem_names), (std::vector<std::string>{"ITEM_001", "ITEM_002", "ITEM_003"}));
  const std::vector<std::vector<std::string>> levels = {
      {"RCAT_001", "RCAT_002", "   --   ", "   --   "},
      {"RCAT_001", "RCAT_002", "RCAT_003", "RCAT_004"},
      {"   --   ", "   --   ", "   --   ", "   --   "}};
  for (int j = 1; j <= 3; ++j)
    for (int k = 1; k <= 4; ++k) EXPECT_EQ(d.citem_levels.get(j, k), levels[j - 1][k - 1]);

  std::vector<int32_t> many(999, 999);
  // 999 sitems with 999 categories each take the three-digit numbering to its top in both names
  // and levels; putting nrs leaves the citems alone.
  ASSERT_EQ(put_nrs(vec(many), d, err), 0);
  EXPECT_EQ(d.sitem_names.get(17), "ITEM_017");
  EXPECT_EQ(d.sitem_names.get(999), "ITEM_999");
  EXPECT_EQ(d.sitem_levels.get(999, 999), "RCAT_999");
  EXPECT_EQ(d.nci, 3);  // the citems stay

  dataset_type e;
  // An empty count list still shapes the record: is_null turns 0 with no items, and nrcmax reads
  // INT32_MIN, the maximum over no counts.
  ASSERT_EQ(put_nrc(vec(std::vector<int32_t>{}), e, err), 0);
  EXPECT_EQ(e.nci, 0);
  EXPECT_EQ(e.nrcmax, INT32_MIN);
  EXPECT_EQ(e.is_null.value, 0);
  EXPECT_EQ(e.citem_names.size(), 0);
  EXPECT_EQ(e.citem_levels.size(), 0);
  EXPECT_EQ(get_error_status(err), 0);
}

TEST(Items, ResponsesAndCopies) {
  dataset_type d;
  error_type err;
  // nrc {2, 3}, one sitem with 2 categories and nt 3, so y needs 2 + 1 × 3 = 5 columns.
  shape(d, {2, 3}, {2}, 3);
  // Columns: c1, c2, then the sitem at times 1..3.
  const std::vector<int32_t> y = {1, 0, 2, 3, 0, 0, 2, 1, 1, 2, 0, 2, 0, 1, 2};
  ASSERT_EQ(put_y(mat(y, 3, 5), d, err), 0);
  EXPECT_EQ(d.nkase, 3);
  dynamic_array<int32_t, 2> out;
  ASSERT_EQ(get_y(out, d, err), 0);
  ASSERT_EQ(out.extent(1), 3);
  ASSERT_EQ(out.extent(2), 5);
  // get_y hands the values back in the same column-major order they were put.
  for (int64_t k = 0; k < 15; ++k) EXPECT_EQ(out.data()[k], y[k]);
  // Writing into the copy must leave the record's y as it was, which shows get_y copied rather
  // than shared.
  out(1, 1) = 2;
  EXPECT_EQ(d.y(1, 1), 1);
  dynamic_array<int32_t, 1> strata;
  ASSERT_EQ(get_strata(strata, d, err), 0);
  // No strata were put, so every case falls in group 1.
  EXPECT_EQ(std::vector<int32_t>(strata.data(), strata.data() + 3), (std::vector<int32_t>{1, 1, 1}));
  dynamic_array<int32_t, 1> nrc, nrs;
  ASSERT_EQ(get_nrc(nrc, d, err), 0);
  ASSERT_EQ(get_nrs(nrs, d, err), 0);
  EXPECT_EQ(nrc.size(), 2);
  EXPECT_EQ(nrc(2), 3);
  EXPECT_EQ(nrs(1), 2);
  int32_t nt = 0, nkase = 0, nci = 0, ni = 0;
  get_nt(nt, d, err);
  get_nkase(nkase, d, err);
  get_nci(nci, d, err);
  get_ni(ni, d, err);
  EXPECT_EQ(nt, 3);
  EXPECT_EQ(nkase, 3);
  EXPECT_EQ(nci, 2);
  EXPECT_EQ(ni, 1);

  // Loading again refills the groups and forgets the frequencies, keeping their array.
  ASSERT_EQ(put_nstr(2, d, err), 0);
  ASSERT_EQ(put_strata(vec(std::vector<int32_t>{2, 2, 1}), d, err), 0);
  ASSERT_EQ(put_freq(vec(std::vector<double>{1, 2, 3}), d, err), 0);
  ASSERT_EQ(put_y(mat(y, 3, 5), d, err), 0);
  // Case 1 was put in group 2 just before and reads 1 again after the reload.
  EXPECT_EQ(d.strata(1), 1);
  EXPECT_EQ(d.freq_specified.value, 0);
  EXPECT_TRUE(d.freq.allocated());

  // No rows: stored, but the record still holds no responses.
  ASSERT_EQ(put_y(matrix_view<const int32_t>(nullptr, 0, 5), d, err), 0);
  EXPECT_EQ(d.nkase, 0);
  EXPECT_TRUE(d.y.allocated());
  // freq is refused although the zero-row y array is still held; with nkase at 0 the message
  // treats y as not yet specified.
  EXPECT_EQ(put_freq(vec(std::vector<double>{}), d, err), -1);
  EXPECT_EQ(trace(err), join({"The array may not be loaded because", "y has not yet been specified.",
                              "OCCURRED IN: put_freq in MOD dataset"}));
}

// Answers left in the caller's array read as a copy would, are checked as a copy is, and are
// forgotten by whatever drops a copy; an array with gaps between its columns is copied.
TEST(Items, AnswersLeftInPlace) {
  dataset_type d;
  error_type err;
  shape(d, {2, 3}, {2}, 3);
  std::vector<int32_t> y = {1, 0, 2, 3, 0, 0, 2, 1, 1, 2, 0, 2, 0, 1, 2};
  // No copy is made: d.y stays unallocated and answers(d) points at the caller's buffer, so y must
  // outlive every use of d that reads the answers.
  ASSERT_EQ(put_y_in_place(mat(y, 3, 5), d, err), 0);
  EXPECT_FALSE(d.y.allocated());
  EXPECT_EQ(answers(d), y.data());
  dynamic_array<int32_t, 2> out;
  ASSERT_EQ(get_y(out, d, err), 0);
  EXPECT_EQ(std::vector<int32_t>(out.data(), out.data() + out.size()), y);
  EXPECT_EQ(out.extent(2), 5);
  EXPECT_EQ(d.nkase, 3);

  std::vector<int32_t> bad = y;
  // With 3 rows in column-major order, index 4 is row 2 of column 2.
  bad[4] = 4;  // case 2, item 2 has 3 categories
  dataset_type e;
  shape(e, {2, 3}, {2}, 3);
  error_type in_place_err, copy_err;
  EXPECT_EQ(put_y_in_place(mat(bad, 3, 5), e, in_place_err), -1);
  EXPECT_EQ(put_y(mat(bad, 3, 5), e, copy_err), -1);
  // In place or copied, the same checks run and give the same message, and a refused in-place put
  // keeps no pointer.
  EXPECT_EQ(trace(in_place_err), trace(copy_err));
  EXPECT_EQ(answers(e), nullptr);

  ASSERT_EQ(put_y(mat(y, 3, 5), d, err), 0);  // a copy replaces the answers in place
  EXPECT_NE(answers(d), y.data());
  ASSERT_EQ(put_y_in_place(mat(y, 3, 5), d, err), 0);
  EXPECT_FALSE(d.y.allocated());
  // A partial reset forgets the borrowed answers just as it drops a copy, after which get_y fails.
  ASSERT_EQ(partially_nullify_dataset(d, err), 0);
  EXPECT_EQ(answers(d), nullptr);
  EXPECT_EQ(get_y(out, d, err), -1);

  // Every other row of a taller array: not contiguous, so copied.
  std::vector<int32_t> tall(30, 1);
  // The view takes rows, columns, row stride and column stride, so strides 2 and 6 read every
  // other row of a 6 × 5 column-major buffer. The last element sits at 2 × 2 + 4 × 6 = 28, inside
  // the 30. A row stride above 1 is not contiguous, so the values are copied into d.y.
  ASSERT_EQ(put_y_in_place(matrix_view<const int32_t>(tall.data(), 3, 5, 2, 6), d, err), 0);
  EXPECT_TRUE(d.y.allocated());
  // A full nullify clears the answers pointer as well.
  ASSERT_EQ(nullify_dataset(d, err), 0);
  EXPECT_EQ(answers(d), nullptr);
}

TEST(Items, MessageLinesArePaddedTo80) {
  dataset_type d;
  error_type err;
  ASSERT_EQ(put_nt(0, d, err), -1);
  ASSERT_NE(err.first_line, nullptr);
  // The text before the padding is 33 characters plus a 13-character number field (a space and 12
  // columns), 46 in all, so 34 blanks bring the first line to 80.
  EXPECT_EQ(err.first_line->text(),
            "The number of times specified was            0" + std::string(34, ' '));
}

class ItemRefusal : public ::testing::TestWithParam<refusal_case> {};

// Each refusal_case gives a name, a setup for the record, the call expected to be refused and its
// expected trace lines, all handed to expect_refusal.
TEST_P(ItemRefusal, ReportsAndChangesNothing) { expect_refusal(GetParam()); }

const auto kNothing = [](dataset_type&, error_type&) {};
const auto kTwoBinary = [](dataset_type& d, error_type&) { loaded(d, 2); };
// One citem with 2 categories and sitems with 2 and 3 over 2 times, so y has 1 + 2 × 2 = 5
// columns.
const auto kMixed = [](dataset_type& d, error_type&) { shape(d, {2}, {2, 3}, 2); };
// g_wide backs the 0-row view of the column-overflow case below; its 10000 entries match the 0 +
// 200 × 50 columns that record expects.
std::vector<int32_t> g_wide(10000, 0);
// Two cases' answers laid row by row (a view of row stride 5): the second's fourth negative, or
// its first beyond its item's count.
const int32_t g_by_rows_negative[] = {0, 0, 0, 0, 0, 0, 0, 0, -1, 0};
// In the row-major view, entry 5 starts row 2, so the 3 lands in column 1, above the citem's 2
// categories.
const int32_t g_by_rows_beyond[] = {0, 0, 0, 0, 0, 3, 0, 0, 0, 0};

// The table pins down the order of checks. For nrc and nrs the maximum is tested before the
// minimum, so {-5, 1234} reports 1234. For y, the negative scan covers the whole array before any
// range check, and the range scan goes row by row, so row 1, column 5 is reported before row 2,
// column 1.
INSTANTIATE_TEST_SUITE_P(
    Table, ItemRefusal,
    ::testing::Values(
        refusal_case{"NrcTooManyItems", kTwoBinary,
                     [](auto& d, auto& e) { return put_nrc(vec(std::vector<int32_t>(1000, 2)), d, e); },
                     {"The number of items specified was         1000",
                      "The maximum is          999", "OCCURRED IN: put_nrc in MOD dataset"}},
        refusal_case{"NrcCountAbove999", kTwoBinary,
                     [](auto& d, auto& e) { return put_nrc(vec(std::vector<int32_t>{2, 1000}), d, e); },
                     {"The maximum response value specified was " + fw(1000, 12),
                      "The range is 0 to " + fw(999, 12), "OCCURRED IN: put_nrc in MOD dataset"}},
        refusal_case{"NrcNegativeCount", kTwoBinary,
                     [](auto& d, auto& e) { return put_nrc(vec(std::vector<int32_t>{-1, 2}), d, e); },
                     {"The minimum response value specified was           -1",
                      "The range is 0 to          999", "OCCURRED IN: put_nrc in MOD dataset"}},
        refusal_case{"NrsChecksInTheSameOrder", kTwoBinary,
                     [](auto& d, auto& e) { return put_nrs(vec(std::vector<int32_t>{-5, 1234}), d, e); },
                     {"The maximum response value specified was         1234",
                      "The range is 0 to          999", "OCCURRED IN: put_nrs in MOD dataset"}},
        refusal_case{"NtZero", kTwoBinary, [](auto& d, auto& e) { return put_nt(0, d, e); },
                     {"The number of times specified was            0",
                      "The allowable range is 1 to           99",
                      "OCCURRED IN: put_nt in MOD dataset"}},
        refusal_case{"NtHundred", kNothing, [](auto& d, auto& e) { return put_nt(100, d, e); },
                     {"The number of times specified was          100",
                      "The allowable range is 1 to           99",
                      "OCCURRED IN: put_nt in MOD dataset"}},
        refusal_case{"YOnEmptyRecord", kNothing,
                     [](auto& d, auto& e) { return put_y(mat(std::vector<int32_t>{1}, 1, 1), d, e); },
                     {"The property could not be set because",
                      "NRC or NRS have not yet been specified.",
                      "OCCURRED IN: put_y in MOD dataset"}},
        refusal_case{"YColumns",
                     [](auto& d, auto&) { shape(d, {2, 2, 2}, {2, 2}, 4); },
                     [](auto& d, auto& e) { return put_y(mat(std::vector<int32_t>(10, 1), 1, 10), d, e); },
                     {"The y array has   10 columns, and must have   11",
                      " to be consistent with NCI =   3, NI =   2, and NT =   4.",
                      "OCCURRED IN: put_y in MOD dataset"}},
        refusal_case{"YColumnsOverflowTheirFields",
                     [](auto& d, auto&) { shape(d, {}, std::vector<int32_t>(200, 2), 50); },
                     [](auto& d, auto& e) {
                       // Both 12345 and the expected 0 + 200 × 50 = 10000 need five digits, more
                       // than the four-character field, so both print as ****; NI = 200 still fits
                       // its own field.
                       return put_y(matrix_view<const int32_t>(g_wide.data(), 0, 12345), d, e);
                     },
                     {"The y array has **** columns, and must have ****",
                      " to be consistent with NCI =   0, NI = 200, and NT =  50.",
                      "OCCURRED IN: put_y in MOD dataset"}},
        refusal_case{"YNegativeReportedBeforeRange", kMixed,
                     [](auto& d, auto& e) {
                       // Column-major, the 3 at row 1, column 1 is already above nrc, yet the -1
                       // at row 2, column 4 is what gets reported.
                       return put_y(mat(std::vector<int32_t>{3, 1, 0, 0, 0, 0, 0, -1, 0, 0}, 2, 5), d, e);
                     },
                     {"One or more values in the y array", "was negative.",
                      "OCCURRED IN: put_y in MOD dataset"}},
        refusal_case{"YNegativeInAViewByRows", kMixed,
                     [](auto& d, auto& e) {
                       // Negatives are found through a view's strides just as in a column-major
                       // array.
                       return put_y(matrix_view<const int32_t>(g_by_rows_negative, 2, 5, 5, 1), d, e);
                     },
                     {"One or more values in the y array", "was negative.",
                      "OCCURRED IN: put_y in MOD dataset"}},
        refusal_case{"YAboveItsCountInAViewByRows", kMixed,
                     [](auto& d, auto& e) {
                       return put_y(matrix_view<const int32_t>(g_by_rows_beyond, 2, 5, 5, 1), d, e);
                     },
                     {"Row         2, column   1 of the response (y) array",
                      " is inconsistent with nrc; the value was         3.",
                      "OCCURRED IN: put_y in MOD dataset"}},
        refusal_case{"YCitemAboveItsCount", kMixed,
                     [](auto& d, auto& e) {
                       // The same 3 as in the negative case, now alone, is reported against nrc
                       // because column 1 is the citem.
                       return put_y(mat(std::vector<int32_t>{3, 1, 0, 0, 0, 0, 0, 0, 0, 0}, 2, 5), d, e);
                     },
                     {"Row         1, column   1 of the response (y) array",
                      " is inconsistent with nrc; the value was         3.",
                      "OCCURRED IN: put_y in MOD dataset"}},
        refusal_case{"YRowsBeforeColumns", kMixed,
                     [](auto& d, auto& e) {
                       // Row 2 breaks column 1, row 1 breaks sitem 2 at time 2 (column 5).
                       return put_y(mat(std::vector<int32_t>{0, 3, 0, 0, 0, 0, 0, 0, 4, 0}, 2, 5), d, e);
                     },
                     {"Row         1, column   5 of the response (y) array",
                      " is inconsistent with nrs; the value was         4.",
                      "OCCURRED IN: put_y in MOD dataset"}},
        refusal_case{"YValueOverflowsItsField", kMixed,
                     [](auto& d, auto& e) {
                       // INT32_MAX has ten digits, one more than the nine-character value field,
                       // so it prints as asterisks; column 3 is a sitem column, so nrs is named.
                       return put_y(mat(std::vector<int32_t>{0, 0, INT32_MAX, 0, 0}, 1, 5), d, e);
                     },
                     {"Row         1, column   3 of the response (y) array",
                      " is inconsistent with nrs; the value was *********.",
                      "OCCURRED IN: put_y in MOD dataset"}},
        refusal_case{"YAnswerToAnItemWithoutCategories",
                     [](auto& d, auto&) { shape(d, {2, 0}); },
                     [](auto& d, auto& e) { return put_y(mat(std::vector<int32_t>{0, 1}, 1, 2), d, e); },
                     {"Row         1, column   2 of the response (y) array",
                      " is inconsistent with nrc; the value was         1.",
                      "OCCURRED IN: put_y in MOD dataset"}},
        refusal_case{"NrcOfSitemsOnly", [](auto& d, auto&) { shape(d, {}, {2}); },
                     [](auto& d, auto& e) {
                       // A record with sitems only: nci reads 0 without error, yet get_nrc refuses
                       // because no nrc array was ever made.
                       dynamic_array<int32_t, 1> out;
                       int32_t nci = -1;
                       get_nci(nci, d, e);
                       EXPECT_EQ(nci, 0);
                       return get_nrc(out, d, e);
                     },
                     {"The nrc array has not yet been specified.",
                      "OCCURRED IN: get_nrc in MOD dataset"}},
        refusal_case{"NrsMissing", kTwoBinary,
                     [](auto& d, auto& e) {
                       // The record set up by kTwoBinary holds no nrs array, so get_nrs refuses.
                       dynamic_array<int32_t, 1> out;
                       return get_nrs(out, d, e);
                     },
                     {"The nrs array has not yet been specified.",
                      "OCCURRED IN: get_nrs in MOD dataset"}},
        refusal_case{"YMissing", [](auto& d, auto&) { shape(d, {2}); },
                     [](auto& d, auto& e) {
                       // A record that is shaped but holds no responses refuses get_y.
                       dynamic_array<int32_t, 2> out;
                       return get_y(out, d, e);
                     },
                     {"The y array has not yet been specified.",
                      "OCCURRED IN: get_y in MOD dataset"}}),
    case_name);

}  // namespace
}  // namespace zoq::dataset
