// Clusters of a data set.
#include <cfloat>
#include <climits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/model/dataset.h"
#include "tests/model/record_test_util.h"

namespace zoq::dataset {
namespace {

using namespace testing_records;

// Per-case snapshot of the cluster arrays, each vector in case order: cluster number, number of
// cases in that case's cluster, and that cluster's subject total.
struct cluster_state {
  std::vector<int32_t> clusters, counts;
  std::vector<double> subjects;
};

// Walks the one-based case accessors from 1 to nkase and copies each value, so with no cases it
// returns empty vectors.
cluster_state state_of(const dataset_type& d) {
  cluster_state s;
  for (int32_t i = 1; i <= d.nkase; ++i) {
    s.clusters.push_back(d.clusters(i));
    s.counts.push_back(d.clustercounts_kases(i));
    s.subjects.push_back(d.clustercounts_subjects(i));
  }
  return s;
}

// Worked case for ids {7, 3, 7, 9}: numbering follows first appearance, so 7 becomes 1, 3 becomes
// 2 and 9 becomes 3, giving clusters {1, 2, 1, 3}; cluster 1 holds cases 1 and 3, so both carry a
// count of 2, and the others carry 1.
TEST(Clusters, WorkedExampleWithoutAndWithFrequencies) {
  error_type err;
  const std::vector<int32_t> ids = {7, 3, 7, 9};
  {
    dataset_type d;
    loaded(d, 4);
    ASSERT_EQ(put_cluster_information(vec(ids), d, err), 0);
    const cluster_state s = state_of(d);
    EXPECT_EQ(s.clusters, (std::vector<int32_t>{1, 2, 1, 3}));
    EXPECT_EQ(s.counts, (std::vector<int32_t>{2, 1, 2, 1}));
    // Without frequencies each case counts as one subject, so subject totals equal the case
    // counts.
    EXPECT_EQ(s.subjects, (std::vector<double>{2.0, 1.0, 2.0, 1.0}));
    EXPECT_EQ(d.nclusters, 3);
    int32_t n = 0;
    double lo = -1, hi = -1;
    // The summary gives the cluster count and the smallest and largest subject totals, here 1
    // (clusters 2 and 3) and 2 (cluster 1).
    ASSERT_EQ(get_cluster_summary(n, lo, hi, d, err), 0);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(lo, 1.0);
    EXPECT_EQ(hi, 2.0);

    std::vector<int32_t> c(4), k(4);
    int32_t nclusters = 0;
    // Output views are exactly nkase long; the refusal table shows longer or shorter views are
    // refused.
    ASSERT_EQ(get_cluster_information({c.data(), 4}, {k.data(), 4}, nclusters, d, err), 0);
    EXPECT_EQ(c, s.clusters);
    EXPECT_EQ(k, s.counts);
    EXPECT_EQ(nclusters, 3);
    logical flag;
    get_cluster_specified(flag, d, err);
    // A value of -1 marks clusters as in force, while the switch-off test below reads 0.
    EXPECT_EQ(flag.value, -1);
  }
  {
    // A cluster's subjects are the frequencies of its cases added up.
    dataset_type d;
    loaded(d, 4);
    // Frequencies are put before the identifiers so the subject totals add them: cluster 1 gets 1
    // + 3 = 4, cluster 2 gets 5 and cluster 3 gets 2, so lo is 2 and hi is 5.
    ASSERT_EQ(put_freq(vec(std::vector<double>{1, 5, 3, 2}), d, err), 0);
    ASSERT_EQ(put_cluster_information(vec(ids), d, err), 0);
    EXPECT_EQ(state_of(d).subjects, (std::vector<double>{4.0, 5.0, 4.0, 2.0}));
    int32_t n = 0;
    double lo = 0, hi = 0;
    ASSERT_EQ(get_cluster_summary(n, lo, hi, d, err), 0);
    EXPECT_EQ(lo, 2.0);
    EXPECT_EQ(hi, 5.0);
  }
  // Every call above succeeded, so the error record is still clean.
  EXPECT_EQ(get_error_status(err), 0);
}

// Recoding against a plain first-appearance count written here, on identifiers with gaps.
TEST(Clusters, AgreesWithDirectCounting) {
  // A fixed seed makes any failure reproducible.
  std::mt19937 gen(20261214);
  std::uniform_int_distribution<int32_t> pick(1, 40);
  std::uniform_real_distribution<double> fpick(0.5, 3.0);
  const int n = 300;
  std::vector<int32_t> ids(n);
  std::vector<double> freq(n);
  for (int i = 0; i < n; ++i) {
    // The largest product, 40 * 1000003 = 40000120, fits in int32 and stays below INT32_MAX, so
    // the modulo leaves it as is; identifiers are spread out with wide gaps, and at most 40
    // distinct values occur.
    ids[i] = pick(gen) * 1000003 % 2147483647;
    freq[i] = fpick(gen);
  }
  std::map<int32_t, int32_t> code;
  std::map<int32_t, int32_t> cases;
  std::map<int32_t, double> subjects;
  for (int i = 0; i < n; ++i) {
    // The size is read before emplace inserts, so the first new identifier gets 1; emplace never
    // overwrites, so an identifier keeps the number of its first appearance.
    code.emplace(ids[i], static_cast<int32_t>(code.size()) + 1);
    ++cases[ids[i]];
    subjects[ids[i]] += freq[i];
  }
  dataset_type d;
  error_type err;
  loaded(d, n);
  ASSERT_EQ(put_freq(vec(freq), d, err), 0);
  ASSERT_EQ(put_cluster_information(vec(ids), d, err), 0);
  EXPECT_EQ(d.nclusters, static_cast<int32_t>(code.size()));
  int first_seen = 0;
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(d.clusters(i + 1), code[ids[i]]);
    // Each case's number is at most one above the largest number seen so far, so numbers are
    // handed out in order without skipping.
    EXPECT_LE(d.clusters(i + 1), first_seen + 1);  // new numbers appear in order
    first_seen = std::max(first_seen, d.clusters(i + 1));
    EXPECT_EQ(d.clustercounts_kases(i + 1), cases[ids[i]]);
    // The library may add the frequencies in a different order, so the totals are compared within
    // a tolerance.
    EXPECT_NEAR(d.clustercounts_subjects(i + 1), subjects[ids[i]], 1e-12);
  }
}

// Once clusters are built, identifier arrays whose largest value is 0 turn the flag off and leave
// the arrays alone; the five-entry array is accepted even though there are two cases, whereas an
// array of all negatives is refused in the table below.
TEST(Clusters, ZeroIdentifiersSwitchClustersOff) {
  dataset_type d;
  error_type err;
  loaded(d, 2);
  ASSERT_EQ(put_cluster_information(vec(std::vector<int32_t>{5, 6}), d, err), 0);
  for (const auto& ids : {std::vector<int32_t>{0, 0, 0, 0, 0}, std::vector<int32_t>{0, -5}}) {
    ASSERT_EQ(put_cluster_information(vec(ids), d, err), 0);
    EXPECT_EQ(d.cluster_specified.value, 0);
    EXPECT_EQ(d.nclusters, 2);  // what was built stays
    EXPECT_TRUE(d.clusters.allocated());
  }
  int32_t n = -1;
  double lo = -1, hi = -1;
  // While clusters are off, the summary reports zeros rather than failing, but
  // get_cluster_information refuses and returns -1.
  ASSERT_EQ(get_cluster_summary(n, lo, hi, d, err), 0);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(lo, 0.0);
  EXPECT_EQ(hi, 0.0);
  std::vector<int32_t> c(2), k(2);
  int32_t nclusters = 0;
  EXPECT_EQ(get_cluster_information({c.data(), 2}, {k.data(), 2}, nclusters, d, err), -1);
  EXPECT_EQ(trace(err), join({"There is no cluster information for this dataset.",
                              "OCCURRED IN: get_cluster_information in MOD dataset"}));
}

// With y given zero rows, an empty identifier array is accepted and the flag reads -1, but no
// cluster is counted: nclusters reads INT32_MIN and the summary returns DBL_MAX as lo and -DBL_MAX
// as hi.
TEST(Clusters, NoCases) {
  dataset_type d;
  error_type err;
  shape(d, {2});
  ASSERT_EQ(put_y(matrix_view<const int32_t>(nullptr, 0, 1), d, err), 0);
  ASSERT_EQ(put_cluster_information(vec(std::vector<int32_t>{}), d, err), 0);
  EXPECT_EQ(d.cluster_specified.value, -1);
  EXPECT_EQ(d.nclusters, INT32_MIN);
  int32_t n = 0;
  double lo = 0, hi = 0;
  ASSERT_EQ(get_cluster_summary(n, lo, hi, d, err), 0);
  EXPECT_EQ(n, INT32_MIN);
  EXPECT_EQ(lo, DBL_MAX);
  EXPECT_EQ(hi, -DBL_MAX);
}

// Each table row names a setup, an action and the trace lines that action is expected to leave;
// expect_refusal performs the checks.
class ClusterRefusal : public ::testing::TestWithParam<refusal_case> {};

TEST_P(ClusterRefusal, ReportsAndChangesNothing) { expect_refusal(GetParam()); }

const auto kEmpty = [](dataset_type&, error_type&) {};
const auto kFour = [](dataset_type& d, error_type&) { loaded(d, 4); };
const auto kFourClustered = [](dataset_type& d, error_type& e) {
  loaded(d, 4);
  put_cluster_information(vec(std::vector<int32_t>{7, 3, 7, 9}), d, e);
};
// 100000 rows cannot fit the five-character count field, so the message prints ***** instead.
const std::vector<int32_t> g_long(100000, 1);

// The vector is captured by value, so each table row owns its identifiers.
std::function<int32_t(dataset_type&, error_type&)> ids_of(std::vector<int32_t> ids) {
  return [ids](dataset_type& d, error_type& e) { return put_cluster_information(vec(ids), d, e); };
}
// Builds output arrays of lengths n1 and n2 independently, so each conformance check can be hit on
// its own.
std::function<int32_t(dataset_type&, error_type&)> info_into(int64_t n1, int64_t n2) {
  return [n1, n2](dataset_type& d, error_type& e) {
    std::vector<int32_t> c(static_cast<size_t>(n1)), k(static_cast<size_t>(n2));
    int32_t n = 0;
    return get_cluster_information({c.data(), n1}, {k.data(), n2}, n, d, e);
  };
}

// Counts and minimums are printed in five-character fields: -2 becomes "   -2", and -123456 needs
// seven characters and prints as *****. A failed summary is reported under
// get_cluster_information's name.
INSTANTIATE_TEST_SUITE_P(
    Table, ClusterRefusal,
    ::testing::Values(
        refusal_case{"OnEmptyRecord", kEmpty, ids_of({1}),
                     {"The property could not be set because",
                      "NRC or NRS have not yet been specified.",
                      "OCCURRED IN: put_cluster_information in MOD dataset"}},
        refusal_case{"OneShort", kFour, ids_of({1, 2, 3}),
                     {"The clusters array has     3 rows, and must have",
                      "    4 to be consistent with y.",
                      "OCCURRED IN: put_cluster_information in MOD dataset"}},
        refusal_case{"LengthOverflowsItsField", kFour,
                     [](auto& d, auto& e) { return put_cluster_information(vec(g_long), d, e); },
                     {"The clusters array has ***** rows, and must have",
                      "    4 to be consistent with y.",
                      "OCCURRED IN: put_cluster_information in MOD dataset"}},
        refusal_case{"ZeroBesidePositive", kFour, ids_of({0, 4, 4, 4}),
                     {"The minimum value in the clusters array is     0.",
                      " It should be a positive whole number.",
                      "OCCURRED IN: put_cluster_information in MOD dataset"}},
        refusal_case{"AllNegative", kFour, ids_of({-2, -1, -1, -1}),
                     {"The minimum value in the clusters array is    -2.",
                      " It should be a positive whole number.",
                      "OCCURRED IN: put_cluster_information in MOD dataset"}},
        refusal_case{"MinimumOverflowsItsField", kFour, ids_of({5, -123456, 5, 5}),
                     {"The minimum value in the clusters array is *****.",
                      " It should be a positive whole number.",
                      "OCCURRED IN: put_cluster_information in MOD dataset"}},
        refusal_case{"InformationOnEmptyRecord", kEmpty, info_into(0, 0),
                     {"The property could not be set because",
                      "NRC or NRS have not yet been specified.",
                      "OCCURRED IN: get_cluster_information in MOD dataset"}},
        refusal_case{"InformationWithoutClusters", kFour, info_into(4, 4),
                     {"There is no cluster information for this dataset.",
                      "OCCURRED IN: get_cluster_information in MOD dataset"}},
        refusal_case{"InformationIntoLongerArrays", kFourClustered, info_into(5, 5),
                     {"Dimensions of matrix arguments not conformable",
                      "OCCURRED IN: get_cluster_information in MOD dataset"}},
        refusal_case{"InformationIntoOneShortArray", kFourClustered, info_into(4, 3),
                     {"Dimensions of matrix arguments not conformable",
                      "OCCURRED IN: get_cluster_information in MOD dataset"}},
        refusal_case{"InformationOfOtherCases",
                     [](dataset_type& d, error_type& e) {
                       // Clusters are first built for four cases; y is then replaced with three
                       // rows, so the stored four-row clusters no longer match the case count.
                       kFourClustered(d, e);
                       put_y(mat(std::vector<int32_t>(6, 1), 3, 2), d, e);
                     },
                     info_into(3, 3),
                     {"The clusters array has     4 rows, and must have",
                      "    3 to be consistent with y.",
                      "OCCURRED IN: get_cluster_information in MOD dataset"}},
        refusal_case{"SummaryOnEmptyRecord", kEmpty,
                     [](auto& d, auto& e) {
                       int32_t n = 0;
                       double lo = 0, hi = 0;
                       return get_cluster_summary(n, lo, hi, d, e);
                     },
                     {"The property could not be set because",
                      "NRC or NRS have not yet been specified.",
                      "OCCURRED IN: get_cluster_information in MOD dataset"}}),
    case_name);

TEST(Clusters, FrequenciesOfOtherCasesAreRefused) {
  // Only reachable by editing the record: the flag in force always has one entry per case.
  dataset_type d;
  error_type err;
  loaded(d, 2);
  ASSERT_EQ(put_freq(vec(std::vector<double>{1, 2}), d, err), 0);
  // Reallocating freq directly to three entries leaves it out of step with the two cases without
  // going through put_freq.
  ASSERT_EQ(dynamic_allocation::dbl1_alloc(d.freq, 3, err), 0);
  EXPECT_EQ(put_cluster_information(vec(std::vector<int32_t>{1, 2}), d, err), -1);
  EXPECT_EQ(trace(err), join({"Dimensions of matrix arguments not conformable",
                              "OCCURRED IN: put_cluster_information in MOD dataset"}));
}

// An injected allocation failure strikes while the cluster arrays are being built; the trace
// reports the array that failed and the allocator it failed in.
TEST(Clusters, FailedAllocationNamesTheArray) {
  dataset_type d;
  error_type err;
  loaded(d, 3);
  storage_seam::fail_allocation_after(2);
  EXPECT_EQ(put_cluster_information(vec(std::vector<int32_t>{1, 1, 2}), d, err), -1);
  // The allocator is reset straight after the call so no later allocation fails.
  storage_seam::reset();
  EXPECT_EQ(trace(err), join({"Unable to allocate memory for object",
                              "put_cluster_information: dataset%clustercounts_kases",
                              "OCCURRED IN: int1_alloc in MOD dynamic_allocation"}));
  EXPECT_EQ(d.cluster_specified.value, -1);  // set before the arrays are built
}

}  // namespace
}  // namespace zoq::dataset
