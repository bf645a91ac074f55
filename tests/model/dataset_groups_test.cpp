// Groups, frequencies and weights of a data set.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/model/dataset.h"
#include "tests/model/record_test_util.h"

namespace zoq::dataset {
namespace {

using namespace testing_records;

// Checks strata counts and labels, the strata vector, case frequencies and case weights. put_nstr
// builds default labels STRA_nnn and a strata name from the count; put_strata checks its length
// against y's cases and its values against 1..nstr. put_freq and put_weight check length and
// positivity. Unless told not to, put_weight rescales the weights so that the sum of frequency
// times weight equals the number of subjects. get_combined_weight multiplies the two, giving 1 for
// a case that has neither. The refusal table pairs a setup with one call and the trace it must
// leave. values copies a 1-D array into a vector so it can be compared whole.
std::vector<double> values(const dynamic_array<double, 1>& a) {
  return {a.data(), a.data() + a.size()};
}

TEST(Groups, DefaultLabelsAndName) {
  dataset_type d;
  error_type err;
  ASSERT_EQ(put_nstr(1, d, err), 0);  // the stored value: nothing is built
  EXPECT_FALSE(d.strata_levels.allocated());
  // The specified flag stays 0 because 1 is the count a record already holds.
  EXPECT_EQ(d.nstr_specified.value, 0);
  ASSERT_EQ(put_nstr(2, d, err), 0);  // works on an empty record
  EXPECT_EQ(list_of(d.strata_levels), (std::vector<std::string>{"STRA_001", "STRA_002"}));
  EXPECT_EQ(std::string(d.strata_name.data(), 8), "02_LEVEL");
  logical flag;
  get_nstr_specified(flag, d, err);
  // Once a count other than the stored one is put, the flag reads -1.
  EXPECT_EQ(flag.value, -1);
  d.strata_levels.set("kept", 1);
  ASSERT_EQ(put_nstr(2, d, err), 0);
  // Putting the same count again keeps a label set by hand.
  EXPECT_EQ(d.strata_levels.get(1), "kept    ");

  // The name takes the count's last two digits, so 250 gives 50 and 899 gives 99; from 900 on the
  // field prints asterisks.
  const std::pair<int32_t, const char*> names[] = {
      {3, "03_LEVEL"}, {250, "50_LEVEL"}, {899, "99_LEVEL"}, {900, "**_LEVEL"}, {999, "**_LEVEL"}};
  for (const auto& [n, name] : names) {
    ASSERT_EQ(put_nstr(n, d, err), 0);
    EXPECT_EQ(std::string(d.strata_name.data(), 8), name) << n;
  }
  // After the loop ends at 999, the labels are the 999 defaults, zero-padded to three digits.
  EXPECT_EQ(d.strata_levels.size(), 999);
  EXPECT_EQ(d.strata_levels.get(7), "STRA_007");
  EXPECT_EQ(d.strata_levels.get(999), "STRA_999");
  int32_t nstr = 0;
  get_nstr(nstr, d, err);
  EXPECT_EQ(nstr, 999);
  EXPECT_EQ(get_error_status(err), 0);
}

TEST(Groups, StrataAcceptedRanges) {
  dataset_type d;
  error_type err;
  loaded(d, 3);
  // With nstr still at its starting 1, only the value 1 is accepted.
  ASSERT_EQ(put_strata(vec(std::vector<int32_t>{1, 1, 1}), d, err), 0);  // nstr still 1
  ASSERT_EQ(put_nstr(3, d, err), 0);
  ASSERT_EQ(put_strata(vec(std::vector<int32_t>{3, 1, 2}), d, err), 0);
  // Lowering nstr does not test the groups already loaded.
  ASSERT_EQ(put_nstr(2, d, err), 0);
  dynamic_array<int32_t, 1> out;
  ASSERT_EQ(get_strata(out, d, err), 0);
  EXPECT_EQ(std::vector<int32_t>(out.data(), out.data() + 3), (std::vector<int32_t>{3, 1, 2}));

  dataset_type e;
  shape(e, {2});
  // A y of zero cases with null data is accepted, and then an empty strata vector matches it.
  ASSERT_EQ(put_y(matrix_view<const int32_t>(nullptr, 0, 1), e, err), 0);
  ASSERT_EQ(put_strata(vec(std::vector<int32_t>{}), e, err), 0);
  EXPECT_EQ(get_error_status(err), 0);
}

TEST(Weights, RescalingAndCombinedWeight) {
  error_type err;
  dynamic_array<double, 1> w, c;
  {
    dataset_type d;
    loaded(d, 2);
    // With neither frequencies nor weights put, each case gets combined weight 1.
    ASSERT_EQ(get_combined_weight(c, d, err), 0);
    EXPECT_EQ(values(c), (std::vector<double>{1.0, 1.0}));
    // With no frequencies there are 2 subjects; the weights sum to 4, so each is scaled by 2/4,
    // giving 0.5 and 1.5.
    ASSERT_EQ(put_weight(vec(std::vector<double>{1, 3}), d, false, err), 0);
    ASSERT_EQ(get_weight(w, d, err), 0);
    EXPECT_EQ(values(w), (std::vector<double>{0.5, 1.5}));
    logical flag;
    get_weight_specified(flag, d, err);
    EXPECT_EQ(flag.value, -1);
    // Passing true stores the weights as given, replacing the rescaled ones.
    ASSERT_EQ(put_weight(vec(std::vector<double>{1, 3}), d, true, err), 0);
    ASSERT_EQ(get_weight(w, d, err), 0);
    EXPECT_EQ(values(w), (std::vector<double>{1.0, 3.0}));
  }
  {
    dataset_type d;
    loaded(d, 2);
    ASSERT_EQ(put_freq(vec(std::vector<double>{1, 3}), d, err), 0);
    // The frequencies give 1+3 = 4 subjects; the sum of frequency times weight is 1*1 + 3*3 = 10,
    // so the factor is 4/10 and the weights become 0.4 and 1.2.
    ASSERT_EQ(put_weight(vec(std::vector<double>{1, 3}), d, false, err), 0);
    ASSERT_EQ(get_weight(w, d, err), 0);
    EXPECT_DOUBLE_EQ(w(1), 0.4);
    EXPECT_DOUBLE_EQ(w(2), 1.2);
    ASSERT_EQ(get_combined_weight(c, d, err), 0);
    EXPECT_DOUBLE_EQ(c(1), 0.4);
    // Combined weight is frequency times weight: 1*0.4 = 0.4 and 3*1.2 = 3.6.
    EXPECT_DOUBLE_EQ(c(2), 3.6);
    logical flag;
    get_freq_specified(flag, d, err);
    EXPECT_EQ(flag.value, -1);
    c(1) = 99.0;  // a copy
    // The same array is refilled from the stored weights, so the 99.0 written into it is gone.
    ASSERT_EQ(get_combined_weight(c, d, err), 0);
    EXPECT_DOUBLE_EQ(c(1), 0.4);
  }
  {
    // Uneven data: after rescaling the weighted number of subjects is the number of subjects.
    dataset_type d;
    loaded(d, 5);
    const std::vector<double> f = {2, 7, 1, 4, 3}, wt = {0.3, 2.5, 1.0, 0.7, 9.0};
    ASSERT_EQ(put_freq(vec(f), d, err), 0);
    ASSERT_EQ(put_weight(vec(wt), d, false, err), 0);
    ASSERT_EQ(get_weight(w, d, err), 0);
    double total = 0;
    for (int i = 1; i <= 5; ++i) total += w(i) * f[i - 1];
    // The frequencies sum to 2+7+1+4+3 = 17, so the rescaled sum of w*f must be 17.
    EXPECT_NEAR(total, 17.0, 1e-12);
    // Equal ratios show that every weight was multiplied by one common factor.
    for (int i = 2; i <= 5; ++i) EXPECT_NEAR(w(i) / w(1), wt[i - 1] / wt[0], 1e-12);
  }
  EXPECT_EQ(get_error_status(err), 0);
}

class GroupRefusal : public ::testing::TestWithParam<refusal_case> {};

TEST_P(GroupRefusal, ReportsAndChangesNothing) { expect_refusal(GetParam()); }

const auto kEmpty = [](dataset_type&, error_type&) {};
const auto kShaped = [](dataset_type& d, error_type&) { shape(d, {2}); };
const auto kThree = [](dataset_type& d, error_type&) { loaded(d, 3); };
const auto kThreeInTwoGroups = [](dataset_type& d, error_type& e) {
  loaded(d, 3);
  // Return code ignored; this yields two groups for the StrataZero and StrataAboveNstr cases.
  put_nstr(2, d, e);
};
const auto kThreeWeighted = [](dataset_type& d, error_type& e) {
  loaded(d, 3);
  // Weights put first, so a later put_freq meets the order rule.
  put_weight(vec(std::vector<double>{1, 1, 1}), d, false, e);
};
// Frequencies and weights of 3 cases, then responses of 4.
const auto kCasesChanged = [](dataset_type& d, error_type& e) {
  loaded(d, 3);
  put_freq(vec(std::vector<double>{1, 2, 3}), d, e);
  put_weight(vec(std::vector<double>{1, 2, 3}), d, true, e);
  // Frequencies and weights stay at 3 cases while y now has 4, so only their getters can notice
  // the mismatch.
  put_y(mat(std::vector<int32_t>(8, 1), 4, 2), d, e);
};
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// 100000 entries, too many for the five-character length field, which then prints asterisks.
const std::vector<int32_t> g_many(100000, 1);

std::function<int32_t(dataset_type&, error_type&)> freq_of(std::vector<double> f) {
  return [f](dataset_type& d, error_type& e) { return put_freq(vec(f), d, e); };
}
std::function<int32_t(dataset_type&, error_type&)> weight_of(std::vector<double> w) {
  // Passes false, so these weights are rescaled before they are stored.
  return [w](dataset_type& d, error_type& e) { return put_weight(vec(w), d, false, e); };
}
std::function<int32_t(dataset_type&, error_type&)> strata_of(std::vector<int32_t> s) {
  return [s](dataset_type& d, error_type& e) { return put_strata(vec(s), d, e); };
}

// nstr must be 1 to 999, and -12345 does not fit its four-character field. A strata range error
// reports both the lowest and the highest value. put_freq names the first bad element, 2 in {2, 0,
// -1}, and counts NaN and infinity as non-positive. An invalid array put after weights reports its
// bad element rather than the order rule, so values are checked first. Three weights of 1e308 sum
// past the largest double.
INSTANTIATE_TEST_SUITE_P(
    Table, GroupRefusal,
    ::testing::Values(
        refusal_case{"NstrZero", kEmpty, [](auto& d, auto& e) { return put_nstr(0, d, e); },
                     {"The value of nstr specified,    0, was out of range.",
                      "The allowable range is 1 to 999", "OCCURRED IN: put_nstr in MOD dataset"}},
        refusal_case{"NstrThousand", kEmpty, [](auto& d, auto& e) { return put_nstr(1000, d, e); },
                     {"The value of nstr specified, 1000, was out of range.",
                      "The allowable range is 1 to 999", "OCCURRED IN: put_nstr in MOD dataset"}},
        refusal_case{"NstrOverflowsItsField", kEmpty,
                     [](auto& d, auto& e) { return put_nstr(-12345, d, e); },
                     {"The value of nstr specified,*****, was out of range.",
                      "The allowable range is 1 to 999", "OCCURRED IN: put_nstr in MOD dataset"}},
        refusal_case{"StrataOnEmptyRecord", kEmpty, strata_of({}),
                     {"The property could not be set because",
                      "NRC or NRS have not yet been specified.",
                      "OCCURRED IN: put_strata in MOD dataset"}},
        refusal_case{"StrataLength", kThree, strata_of({1, 1}),
                     {"The strata array has     2 rows, and must have",
                      "    3 to be consistent with y.", "OCCURRED IN: put_strata in MOD dataset"}},
        refusal_case{"StrataLengthOverflowsItsField", kThree,
                     [](auto& d, auto& e) { return put_strata(vec(g_many), d, e); },
                     {"The strata array has ***** rows, and must have",
                      "    3 to be consistent with y.", "OCCURRED IN: put_strata in MOD dataset"}},
        refusal_case{"StrataZero", kThreeInTwoGroups, strata_of({1, 0, 2}),
                     {"The range of values in the strata array is     0 through     2.",
                      "The acceptable range is 1 through   2, the specified value of nstr.",
                      "OCCURRED IN: put_strata in MOD dataset"}},
        refusal_case{"StrataAboveNstr", kThreeInTwoGroups, strata_of({1, 3, 1}),
                     {"The range of values in the strata array is     1 through     3.",
                      "The acceptable range is 1 through   2, the specified value of nstr.",
                      "OCCURRED IN: put_strata in MOD dataset"}},
        refusal_case{"StrataValuesOverflow", kThreeInTwoGroups, strata_of({-10000, 1, 123456}),
                     {"The range of values in the strata array is ***** through *****.",
                      "The acceptable range is 1 through   2, the specified value of nstr.",
                      "OCCURRED IN: put_strata in MOD dataset"}},
        refusal_case{"FreqOnEmptyRecord", kEmpty, freq_of({1}),
                     {"The property could not be set because",
                      "NRC or NRS have not yet been specified.",
                      "OCCURRED IN: put_freq in MOD dataset"}},
        refusal_case{"FreqBeforeY", kShaped, freq_of({1}),
                     {"The array may not be loaded because", "y has not yet been specified.",
                      "OCCURRED IN: put_freq in MOD dataset"}},
        refusal_case{"FreqLength", kThree, freq_of({1, 1}),
                     {"The freq array has         2 elements.",
                      "This must match y which has         3 cases.",
                      "OCCURRED IN: put_freq in MOD dataset"}},
        refusal_case{"FreqFirstNonPositive", kThree, freq_of({2, 0, -1}),
                     {"Element         2of the freq array is zero or negative.",
                      "OCCURRED IN: put_freq in MOD dataset"}},
        refusal_case{"FreqNaN", kThree, freq_of({1, 1, kNaN}),
                     {"Element         3of the freq array is zero or negative.",
                      "OCCURRED IN: put_freq in MOD dataset"}},
        refusal_case{"FreqInfinite", kThree, freq_of({kInf, 1, 1}),
                     {"Element         1of the freq array is zero or negative.",
                      "OCCURRED IN: put_freq in MOD dataset"}},
        refusal_case{"FreqAfterWeight", kThreeWeighted, freq_of({1, 1, 1}),
                     {"The frequency property cannot be set after the weight property is set.",
                      "OCCURRED IN: put_freq in MOD dataset"}},
        refusal_case{"InvalidFreqAfterWeightReportedFirst", kThreeWeighted, freq_of({1, -1, 1}),
                     {"Element         2of the freq array is zero or negative.",
                      "OCCURRED IN: put_freq in MOD dataset"}},
        refusal_case{"WeightOnEmptyRecord", kEmpty, weight_of({1}),
                     {"The property could not be set because",
                      "NRC or NRS have not yet been specified.",
                      "OCCURRED IN: put_weight in MOD dataset"}},
        refusal_case{"WeightBeforeY", kShaped, weight_of({1}),
                     {"The array may not be loaded because", "y has not yet been specified.",
                      "OCCURRED IN: put_weight in MOD dataset"}},
        refusal_case{"WeightLength", kThree, weight_of({1, 1, 1, 1}),
                     {"The weight array has         4 elements.",
                      "This must match y which has         3 cases.",
                      "OCCURRED IN: put_weight in MOD dataset"}},
        refusal_case{"WeightNonPositive", kThree, weight_of({1, 0, 1}),
                     {"At least one of the weights is zero or negative.",
                      "OCCURRED IN: put_weight in MOD dataset"}},
        refusal_case{"WeightNaN", kThree, weight_of({1, kNaN, 1}),
                     {"At least one of the weights is zero or negative.",
                      "OCCURRED IN: put_weight in MOD dataset"}},
        refusal_case{"WeightsTooLargeToRescale", kThree, weight_of({1e308, 1e308, 1e308}),
                     {"The weights are too large to be rescaled.",
                      "OCCURRED IN: put_weight in MOD dataset"}},
        // The smallest subnormal: three of them sum to a number whose inverse overflows.
        refusal_case{"WeightsTooSmallToRescale", kThree,
                     weight_of({4.9e-324, 4.9e-324, 4.9e-324}),
                     {"The weights are too small to be rescaled.",
                      "OCCURRED IN: put_weight in MOD dataset"}},
        refusal_case{"StrataMissing", kShaped,
                     [](auto& d, auto& e) {
                       // No strata vector is ever built by default, even though nstr starts at 1.
                       dynamic_array<int32_t, 1> out;
                       return get_strata(out, d, e);
                     },
                     {"The strata array has not yet been specified.",
                      "OCCURRED IN: get_strata in MOD dataset"}},
        refusal_case{"FreqMissing", kThree,
                     [](auto& d, auto& e) {
                       dynamic_array<double, 1> out;
                       return get_freq(out, d, e);
                     },
                     {"The freq array has not yet been specified.",
                      "OCCURRED IN: get_freq in MOD dataset"}},
        refusal_case{"WeightMissing", kThree,
                     [](auto& d, auto& e) {
                       // Unlike get_combined_weight, which falls back to 1 per case, get_weight
                       // refuses when no weights were put.
                       dynamic_array<double, 1> out;
                       return get_weight(out, d, e);
                     },
                     {"The weight array has not yet been specified.",
                      "OCCURRED IN: get_weight in MOD dataset"}},
        refusal_case{"CombinedBeforeY", kShaped,
                     [](auto& d, auto& e) {
                       // The refusal comes from get_weight, so the combined getter's check for y
                       // goes through it.
                       dynamic_array<double, 1> out;
                       return get_combined_weight(out, d, e);
                     },
                     {"The array may not be loaded because", "y has not yet been specified.",
                      "OCCURRED IN: get_weight in MOD dataset"}},
        refusal_case{"CombinedFlagWithoutFrequencies",
                     [](dataset_type& d, error_type&) {
                       loaded(d, 3);
                       // The flag is set without an array, so the combined getter fails inside
                       // get_freq rather than using 1 for each case.
                       d.freq_specified = true;
                     },
                     [](auto& d, auto& e) {
                       dynamic_array<double, 1> out;
                       return get_combined_weight(out, d, e);
                     },
                     {"The freq array has not yet been specified.",
                      "OCCURRED IN: get_freq in MOD dataset"}},
        refusal_case{"CombinedFlagWithoutWeights",
                     [](dataset_type& d, error_type&) {
                       loaded(d, 3);
                       // Same as above for weights: the flag alone sends the combined getter to
                       // get_weight, which finds no array.
                       d.weight_specified = true;
                     },
                     [](auto& d, auto& e) {
                       dynamic_array<double, 1> out;
                       return get_combined_weight(out, d, e);
                     },
                     {"The weight array has not yet been specified.",
                      "OCCURRED IN: get_weight in MOD dataset"}},
        refusal_case{"FreqOfOtherCases", kCasesChanged,
                     [](auto& d, auto& e) {
                       // 3 stored frequencies against y's 4 cases.
                       dynamic_array<double, 1> out;
                       return get_freq(out, d, e);
                     },
                     {"The freq array has         3 elements.",
                      "This must match y which has         4 cases.",
                      "OCCURRED IN: get_freq in MOD dataset"}},
        refusal_case{"CombinedWithWeightsOfOtherCases", kCasesChanged,
                     [](auto& d, auto& e) {
                       // Both arrays hold 3 cases, but the weight mismatch is the one reported.
                       dynamic_array<double, 1> out;
                       return get_combined_weight(out, d, e);
                     },
                     {"The weight array has         3 elements.",
                      "This must match y which has         4 cases.",
                      "OCCURRED IN: get_weight in MOD dataset"}}),
    case_name);

TEST(Groups, FailedAllocationOfLabels) {
  dataset_type d;
  error_type err;
  storage_seam::fail_allocation_after(1);
  // The storage seam makes an allocation inside put_nstr fail, so the label array is never built.
  EXPECT_EQ(put_nstr(4, d, err), -1);
  // Reset at once, before any ASSERT can end the test, so later tests allocate normally.
  storage_seam::reset();
  EXPECT_EQ(trace(err), join({"Unable to allocate memory for object",
                              "put_nstr: dataset%strata_levels",
                              "OCCURRED IN: str1_alloc in MOD dynamic_allocation"}));
  // After the failed allocation the count 4 and the -1 flag are already stored, while the labels
  // are absent.
  EXPECT_EQ(d.nstr, 4);
  EXPECT_EQ(d.nstr_specified.value, -1);
  EXPECT_FALSE(d.strata_levels.allocated());
}

}  // namespace
}  // namespace zoq::dataset
