// The derived state of a loaded parameter set, piece by piece: cell counts, stabilizing-prior
// pseudo-posteriors, and the accessors that read the workspace.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/estimation/results.h"
#include "core/estimation/workspace/workspace.h"
#include "core/estimation/workspace/load.h"
#include "core/estimation/workspace/params.h"
#include "core/storage/allocation.h"

namespace zoq::estimation {
namespace {

// Renders the error's message chain to the text the assertions below compare against, with "UNIX"
// as the second argument.
std::string trace(const error_type& err) { return get_error_message(err, "UNIX"); }

// Gives the tested calls a read-only rank-R view of a vector's data with extents n, so one flat
// vector can be read as, say, 5 cases by 2 columns.
template <class T, int R>
array_view<const T, R> av(const std::vector<T>& v, std::array<int64_t, R> n) {
  return array_view<const T, R>(v.data(), n);
}

// Needs an error_type named err in scope; its trace is printed only when the call returns
// non-zero, and the test stops there.
#define OK(call) ASSERT_EQ((call), 0) << trace(err)

// ---- Cells, apparent degrees of freedom, overflow ---------------------------------------------

TEST(Cells, WrapAndOverflow) {
  // Inputs (strata, two kinds of item counts, times, parameters) and the expected 32-bit cell
  // count and degrees of freedom, their overflow flag and the 64-bit degrees of freedom, which the
  // rows show as cells - params - 1: 2^30 cells and 31 parameters give 2^30 - 32.
  struct row {
    int32_t nstr, nci, ni, nt, params;
    int32_t ncells, df;
    bool overflow;
    int64_t exact_df;
  };
  // exact_df stops growing at 2^40 cells: 45 two-category items would give 2^45, yet the row
  // expects 2^40 - 8.
  constexpr int64_t k2to40 = int64_t{1} << 40;
  // The 32-bit fields wrap: 2^31 cells become INT32_MIN and 2^32 become 0, so df goes negative
  // while exact_df keeps the true value.
  const std::vector<row> rows = {
      {1, 30, 0, 1, 31, 1 << 30, (1 << 30) - 32, false, (1 << 30) - 32},
      {1, 31, 0, 1, 10, INT32_MIN, INT32_MAX - 10, true, (int64_t{1} << 31) - 11},  // 2^31 does not fit
      {1, 32, 0, 1, 33, 0, -34, true, (int64_t{1} << 32) - 34},
      {2, 31, 0, 1, 5, 0, -6, true, (int64_t{1} << 32) - 6},
      {2, 0, 3, 3, 46, 1024, 977, false, 977},
      {1, 0, 11, 3, 0, 0, -1, true, (int64_t{1} << 33) - 1},  // 2^33
      {1, 45, 0, 1, 7, 0, -8, true, k2to40 - 8},  // held at 2^40
      {1, 3, 0, 1, 8, 8, -1, false, -1},  // more parameters than free cells
  };
  for (const row& c : rows) {
    error_type err;
    dynamic_array<int32_t, 1> nrc, nrs;
    OK(dynamic_allocation::int1_alloc(nrc, c.nci, err));
    OK(dynamic_allocation::int1_alloc(nrs, c.ni, err));
    // Every item has two categories, so the cells multiply by 2 per nci item and by 2^nt per ni
    // item: 2 strata * 2^(3*3) = 1024.
    nrc.fill(2);
    nrs.fill(2);
    const cell_count got = count_cells(c.nstr, nrc, c.nci, nrs, c.ni, c.nt, c.params);
    EXPECT_EQ(got.ncells, c.ncells) << c.nci << " " << c.ni;
    EXPECT_EQ(got.apparent_df, c.df) << c.nci << " " << c.ni;
    EXPECT_EQ(got.overflow, c.overflow) << c.nci << " " << c.ni;
    EXPECT_EQ(got.exact_df, c.exact_df) << c.nci << " " << c.ni;
  }
}

// ---- Pseudo-posteriors by covariate pattern ---------------------------------------------------

TEST(StabilizingPrior, SharedOverEachPatternOfAGroup) {
  // Cases 1 and 3 equal, case 2 differs in the last bit, case 4 equals case 1 but in group 2,
  // case 5 has a NaN (equal to nothing).
  const double tiny = 1.0 + 2.220446049250313e-16;
  // tiny is the next double after 1, so case 2's pattern differs from case 1's only in its last
  // bit; a NaN matches no other case.
  const std::vector<double> x = {1, 1, 1, 1, 1, /* col 2 */ 1.0, tiny, 1.0, 1.0, 0.0 / 0.0};
  const std::vector<int32_t> strata = {1, 1, 1, 2, 2};
  // Column-major (q, stratum): stratum 1 holds 0.2 and 0.8, stratum 2 holds 0.6 and 0.4.
  const std::vector<double> prior = {0.2, 0.8, 0.6, 0.4};  // (q = 2, nstr = 2)
  std::vector<double> post(10, -1.0);
  error_type err;
  OK(compute_stabilizing_prior(av<double, 2>(x, {5, 2}), av<int32_t, 1>(strata, {5}),
                               av<double, 2>(prior, {2, 2}),
                               array_view<double, 2>(post.data(), {5, 2}), err));
  // Each case gets its stratum's prior divided by the number of cases in that stratum sharing its
  // pattern: cases 1 and 3 split 0.2 and 0.8 into 0.1 and 0.4, while cases 2, 4 and 5 keep theirs
  // whole.
  const std::vector<double> expect = {0.1, 0.2, 0.1, 0.6, 0.6, 0.4, 0.8, 0.4, 0.4, 0.4};
  for (size_t i = 0; i < post.size(); ++i) EXPECT_DOUBLE_EQ(post[i], expect[i]) << i;

  // No cases: nothing to do.
  std::vector<double> none;
  // Zero cases with a null strata view must still succeed.
  OK(compute_stabilizing_prior(array_view<const double, 2>(none.data(), {0, 2}),
                               array_view<const int32_t, 1>(nullptr, {0}),
                               av<double, 2>(prior, {2, 2}),
                               array_view<double, 2>(none.data(), {0, 2}), err));

  // Forcing an allocation to fail makes the call return -1 with a trace naming the cov_count
  // buffer; reset restores normal allocation for later tests.
  storage_seam::fail_allocation_after(2);
  EXPECT_EQ(compute_stabilizing_prior(av<double, 2>(x, {5, 2}), av<int32_t, 1>(strata, {5}),
                                      av<double, 2>(prior, {2, 2}),
                                      array_view<double, 2>(post.data(), {5, 2}), err),
            -1);
  storage_seam::reset();
  EXPECT_EQ(trace(err),
            "Unable to allocate memory for object\ncompute_stabilizing_prior: cov_count\n"
            "OCCURRED IN: dbl1_alloc in MOD dynamic_allocation");
}

// ---- Accessors that read the workspace --------------------------------------------------------

TEST(WorkspaceAccessors, ParameterCountsAndClusters) {
  mlworkspace w;
  error_type err;
  dynamic_array<int32_t, 1> counts;
  // A fresh workspace has no estimates, so the call fails and leaves counts unallocated.
  EXPECT_EQ(n_params_estimated(counts, w, err), -1);
  EXPECT_FALSE(counts.allocated());
  EXPECT_EQ(trace(err),
            "Values for this property have not yet been determined by the engine.\n"
            "OCCURRED IN: n_params_estimated in MOD estimation");

  int32_t n = 0, lo = 0, hi = 0;
  error_type e2;
  EXPECT_EQ(get_workspace_cluster_summary(n, lo, hi, w, e2), -1);
  EXPECT_EQ(trace(e2),
            "The property could not be read because\nthe workspace has not been initialized.\n"
            "OCCURRED IN: get_workspace_cluster_summary in MOD estimation");
  w.is_null = false;
  // Once the workspace is no longer null, the unclustered summary is accepted; only its sum, 3, is
  // checked.
  EXPECT_EQ(get_workspace_cluster_summary(n, lo, hi, w, e2), 0);
  EXPECT_EQ(n + lo + hi, 3);
  // Three clusters of 3, 5 and 5 cases.
  w.clustered = true;
  w.nclusters = 3;
  OK(dynamic_allocation::int1_alloc(w.clustercounts_kases, 13, err));
  // Indexed from 1, one entry per case giving its cluster's size: 3 cases of size 3 and 10 of size
  // 5, hence a smallest of 3 and a largest of 5.
  for (int i = 1; i <= 13; ++i) w.clustercounts_kases(i) = i <= 3 ? 3 : 5;
  EXPECT_EQ(get_workspace_cluster_summary(n, lo, hi, w, e2), 0);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(lo, 3);
  EXPECT_EQ(hi, 5);
}

}  // namespace
}  // namespace zoq::estimation
