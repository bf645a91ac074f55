// Covariates of the three regressions.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/model/dataset.h"
#include "tests/model/record_test_util.h"

namespace zoq::dataset {
namespace {

using namespace testing_records;

// Checks the three covariate counts and the covariate matrix they size. ncov, ncov_delta and
// ncov_tau fix the required column count ncov + ncov_delta + ncov_tau*(nt-1). put_cov checks the
// rows against y's cases and the columns against that sum, then builds default column names, and
// get_cov hands back a copy. Setting any count releases the stored matrix, so counts must be set
// before put_cov. A table of refusal cases pairs a setup with one call and the error trace it must
// leave. Because the ASSERTs here sit in a void helper, a failing setter ends only this helper,
// not the calling test.
void counts(dataset_type& d, int32_t ncov, int32_t ncov_delta, int32_t ncov_tau) {
  error_type err;
  ASSERT_EQ(put_ncov(ncov, d, err), 0);
  ASSERT_EQ(put_ncov_delta(ncov_delta, d, err), 0);
  ASSERT_EQ(put_ncov_tau(ncov_tau, d, err), 0);
}

// y is 2 cases by 4 columns, so every covariate column holds 2 values; with counts 2, 1 and 3 the
// matrix needs 2+1+3*3 = 12 columns.
TEST(Covariates, BlocksNamesAndCopies) {
  dataset_type d;
  error_type err;
  shape(d, {}, {2}, 4);
  ASSERT_EQ(put_y(mat(std::vector<int32_t>(8, 1), 2, 4), d, err), 0);
  counts(d, 2, 1, 3);
  int32_t n1 = 0, n2 = 0, n3 = 0;
  get_ncov(n1, d, err);
  get_ncov_delta(n2, d, err);
  get_ncov_tau(n3, d, err);
  // Packs the three counts into one number, 2*100 + 1*10 + 3 = 213; this works only because each
  // count is below 10.
  EXPECT_EQ(n1 * 100 + n2 * 10 + n3, 213);
  std::vector<double> x(24);
  // Every value differs (x[0] = -3.0, x[1] = -2.5, ...), so a misplaced column shows up; in
  // column-major order, element (r, c) is x[(c-1)*2 + (r-1)].
  for (size_t k = 0; k < x.size(); ++k) x[k] = 0.5 * static_cast<double>(k) - 3.0;
  EXPECT_EQ(put_cov(mat(x, 2, 11), d, err), -1);  // 2 + 1 + 3*(4-1) = 12 columns
  // Empties err after the refusal, so the status check at the end sees only errors from the later
  // steps.
  clear_error(err);
  ASSERT_EQ(put_cov(mat(x, 2, 12), d, err), 0);
  // The names follow the blocks: 2 gamma names, 1 delta name, then 3*3 = 9 tau names numbered on
  // through the transitions, each padded to 8 characters.
  EXPECT_EQ(list_of(d.cov_names),
            (std::vector<std::string>{"COV_01  ", "COV_02  ", "COV1_01 ", "COV2_01 ", "COV2_02 ",
                                      "COV2_03 ", "COV2_04 ", "COV2_05 ", "COV2_06 ", "COV2_07 ",
                                      "COV2_08 ", "COV2_09 "}));
  dynamic_array<double, 2> out;
  ASSERT_EQ(get_cov(out, d, err), 0);
  ASSERT_EQ(out.extent(1), 2);
  ASSERT_EQ(out.extent(2), 12);
  // Columns 4 to 6: the first transition's covariates, as given.
  for (int c = 4; c <= 6; ++c)
    for (int r = 1; r <= 2; ++r) EXPECT_EQ(out(r, c), x[(c - 1) * 2 + (r - 1)]);
  // Writing into the returned matrix leaves d.cov(1,1) at x[0] = -3.0, so get_cov returned a copy.
  out(1, 1) = 1e9;
  EXPECT_EQ(d.cov(1, 1), -3.0);

  // A count setter releases the matrix even when the count stays.
  ASSERT_EQ(put_ncov(2, d, err), 0);
  EXPECT_FALSE(d.cov.allocated());
  EXPECT_EQ(get_cov(out, d, err), -1);
  EXPECT_EQ(trace(err), join({"The cov array has not yet been specified.",
                              "OCCURRED IN: get_cov in MOD dataset"}));
  clear_error(err);

  // No columns at all: accepted, names untouched, an empty matrix of nkase rows comes back.
  counts(d, 0, 0, 0);
  // With all counts zero the required width is 0, so a null 2-by-0 view passes; the 12 names from
  // the earlier put stay in place.
  ASSERT_EQ(put_cov(matrix_view<const double>(nullptr, 2, 0), d, err), 0);
  EXPECT_EQ(d.cov_names.size(), 12);
  ASSERT_EQ(get_cov(out, d, err), 0);
  EXPECT_EQ(out.extent(1), 2);
  EXPECT_EQ(out.extent(2), 0);
  EXPECT_EQ(get_error_status(err), 0);
}

// 99 transitions with ncov_tau = 99 give 98*99 = 9801 tau names, far more than a two-digit field
// can count.
TEST(Covariates, TauNamesPastTheirTwoDigits) {
  dataset_type d;
  error_type err;
  shape(d, {}, {2}, 99);
  ASSERT_EQ(put_y(mat(std::vector<int32_t>(99, 1), 1, 99), d, err), 0);
  counts(d, 0, 0, 99);
  ASSERT_EQ(put_ncov(99, d, err), 0);
  // 99 gamma columns plus 99 tau covariates for each of the 98 later transitions: 99 + 9702 =
  // 9801.
  const int64_t ncols = 99 + 98 * 99;
  ASSERT_EQ(put_cov(mat(std::vector<double>(ncols, 0.0), 1, ncols), d, err), 0);
  EXPECT_EQ(d.cov_names.get(99), "COV_99  ");
  const std::pair<int, const char*> tau[] = {
      {1, "COV2_01 "}, {99, "COV2_99 "}, {100, "COV2_00 "}, {101, "COV2_01 "},
      {899, "COV2_99 "}, {900, "COV2_** "}, {98 * 99, "COV2_** "}};
  // The tau index runs 1 to 9702; as the table fixes, the two-digit field shows its last two
  // digits through 899 and asterisks from 900 on.
  for (const auto& [i, name] : tau) EXPECT_EQ(d.cov_names.get(99 + i), name) << i;
}

class CovariateRefusal : public ::testing::TestWithParam<refusal_case> {};

TEST_P(CovariateRefusal, ReportsAndChangesNothing) { expect_refusal(GetParam()); }

const auto kEmpty = [](dataset_type&, error_type&) {};
const auto kShaped = [](dataset_type& d, error_type&) { shape(d, {2}); };
// Three cases, one gamma and one delta covariate.
const auto kThree = [](dataset_type& d, error_type&) {
  loaded(d, 3);
  counts(d, 1, 1, 0);
};
// Covariates of 3 cases, then responses of 4.
const auto kCasesChanged = [](dataset_type& d, error_type& e) {
  kThree(d, e);
  // Return codes are ignored here; the later put_y of 4 cases leaves the stored 3-row matrix out
  // of step with y, which only get_cov then detects.
  put_cov(mat(std::vector<double>(6, 1.0), 3, 2), d, e);
  put_y(mat(std::vector<int32_t>(8, 1), 4, 2), d, e);
};

// Builds a zero-filled rows-by-cols matrix; with 0 by 0 the vector is empty.
std::function<int32_t(dataset_type&, error_type&)> cov_of(int64_t rows, int64_t cols) {
  return [rows, cols](dataset_type& d, error_type& e) {
    const std::vector<double> x(static_cast<size_t>(rows * cols), 0.0);
    return put_cov(mat(x, rows, cols), d, e);
  };
}

// Each case gives a name, a setup, the one call to refuse and the expected trace lines. 1000000000
// is too wide for its nine-character field and prints as asterisks. An empty record is reported as
// missing counts, while a shaped record without y is reported as missing y. With 2 rows and 5
// columns both are wrong, yet only the row mismatch is reported, so rows are checked first. kThree
// needs 1+1+0 = 2 columns.
INSTANTIATE_TEST_SUITE_P(
    Table, CovariateRefusal,
    ::testing::Values(
        refusal_case{"NcovAbove99", kThree, [](auto& d, auto& e) { return put_ncov(100, d, e); },
                     {"The value of ncov,      100,",
                      "is greater than the maximum allowable,        99.",
                      "OCCURRED IN: put_ncov in MOD dataset"}},
        refusal_case{"NcovDeltaOverflowsItsField", kThree,
                     [](auto& d, auto& e) { return put_ncov_delta(1000000000, d, e); },
                     {"The value of ncov_delta,*********,",
                      "is greater than the maximum allowable,        99.",
                      "OCCURRED IN: put_ncov_delta in MOD dataset"}},
        refusal_case{"NcovTauNegative", kThree,
                     [](auto& d, auto& e) { return put_ncov_tau(-1, d, e); },
                     {"The value of ncov_tau,       -1,",
                      "is less than the minimum allowable,         0.",
                      "OCCURRED IN: put_ncov_tau in MOD dataset"}},
        refusal_case{"CovOnEmptyRecord", kEmpty, cov_of(0, 0),
                     {"The property could not be set because",
                      "NRC or NRS have not yet been specified.",
                      "OCCURRED IN: put_cov in MOD dataset"}},
        refusal_case{"CovBeforeY", kShaped, cov_of(0, 0),
                     {"The array may not be loaded because", "y has not yet been specified.",
                      "OCCURRED IN: put_cov in MOD dataset"}},
        refusal_case{"CovRowsReportedBeforeColumns", kThree, cov_of(2, 5),
                     {"The cov array has         2 cases.",
                      "This must match y which has         3 cases.",
                      "OCCURRED IN: put_cov in MOD dataset"}},
        refusal_case{"CovColumns", kThree, cov_of(3, 3),
                     {"The cov array has         3 columns.",
                      "This must equal ncov + ncov_delta + ncov_tau*(nt-1) =         2.",
                      "OCCURRED IN: put_cov in MOD dataset"}},
        refusal_case{"CovOfOtherCases", kCasesChanged,
                     [](auto& d, auto& e) {
                       // get_cov compares the stored row count, 3, with y's current 4 cases before
                       // it copies anything.
                       dynamic_array<double, 2> out;
                       return get_cov(out, d, e);
                     },
                     {"The cov array has         3 cases.",
                      "This must match y which has         4 cases.",
                      "OCCURRED IN: get_cov in MOD dataset"}}),
    case_name);


}  // namespace
}  // namespace zoq::dataset
