// Shaping, emptying and reading back the shape of a parameter set, and its random starting
// values of the item-response probabilities.
#include "core/model/param.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/storage/allocation.h"
#include "tests/model/param_test_util.h"
#include "core/storage/dynamic_array.h"

namespace zoq::param {
namespace {
using zoq::param::testing::msg;

// dims of a set: the nine counts, then nrc and nrs.
std::vector<int32_t> dims_of(int32_t nci, int32_t ni, int32_t nt, int32_t ncov, int32_t ncov_delta,
                             int32_t ncov_tau, int32_t nstr, int32_t nc, int32_t ns,
                             std::vector<int32_t> cats = {}) {
  // Builds put_dims' input: the nine counts in this order, then the category counts of the class
  // items and then of the status items. With no cats, exactly nine elements.
  std::vector<int32_t> d = {nci, ni, nt, ncov, ncov_delta, ncov_tau, nstr, nc, ns};
  d.insert(d.end(), cats.begin(), cats.end());
  return d;
}

// The counts are checked through their sum. The array checks show that an unshaped set holds none
// of these arrays.
void expect_unshaped(const param_type& p) {
  EXPECT_TRUE(bool(p.is_null));
  EXPECT_EQ(p.nci + p.ni + p.nt + p.nc + p.ns + p.nstr + p.nrcmax + p.nrsmax, 0);
  EXPECT_FALSE(p.gamma.allocated());
  EXPECT_FALSE(p.rho.allocated());
  EXPECT_FALSE(p.big_rho.allocated());
  EXPECT_FALSE(p.baseline_tau.allocated());
}

// Extents from dimension 1 to R, in the order the shape expectations below list them.
template <class T, int R>
std::vector<int64_t> extents(const dynamic_array<T, R>& a) {
  std::vector<int64_t> e;
  for (int k = 1; k <= R; ++k) e.push_back(a.extent(k));
  return e;
}

// Compares exactly, so 1.0 / 3.0 must match bit for bit. An empty array passes.
template <class T, int R>
bool all_equal(const dynamic_array<T, R>& a, T v) {
  for (int64_t e = 0; e < a.size(); ++e)
    if (a.data()[e] != v) return false;
  return true;
}

struct bad_dims_case {
  const char* name;
  std::vector<int32_t> dims;
  std::string expected;
};

TEST(PutDims, RefusesTheFirstBadValueInOrder) {
  const std::string at = "\nOCCURRED IN: put_dims in MOD param";
  // 1000 class items with 1000 category counts make the vector 1009 long. The length then
  // suffices, and the item count itself (at most 999) is what is refused.
  const auto too_many_items = dims_of(1000, 0, 1, 0, 0, 0, 1, 2, 1, std::vector<int32_t>(1000, 2));
  // The cases give the order of the checks: times (1..99), ncov_tau, ncov_delta and ncov (at most
  // 99 each), nstr (1..999), classes, then statuses (0..99), then item counts (at least 0). After
  // those come the length against 9 + nci + ni, then category counts (0..999).
  const std::vector<bad_dims_case> cases = {
      {"short vector", {1, 0, 1, 0, 0, 0, 1, 2},
       "The array size was only     8; it must be at least 9."},
      {"empty vector", {}, "The array size was only     0; it must be at least 9."},
      // Every count bad: the times are reported first.
      {"times first", dims_of(1, 0, 0, 100, 100, 100, 0, -1, -1, {2}),
       "The number of times specified was            0\nThe allowable range is 1 to           99"},
      {"times above", dims_of(0, 0, 100, 0, 0, 0, 1, 1, 1),
       "The number of times specified was          100\nThe allowable range is 1 to           99"},
      {"ncov_tau before the others", dims_of(0, 0, 2, 100, 100, 100, 0, 1, 1),
       "The value of ncov_tau,      100,\nis greater than the maximum allowable,        99."},
      {"ncov_delta before ncov", dims_of(0, 0, 2, 100, 100, 99, 0, 1, 1),
       "The value of ncov_delta,      100,\nis greater than the maximum allowable,        99."},
      {"ncov before nstr", dims_of(0, 0, 2, 123456789, 0, 0, 0, 1, 1),
       "The value of ncov,123456789,\nis greater than the maximum allowable,        99."},
      {"nstr above", dims_of(0, 0, 2, 0, 0, 0, 1000, -1, 1),
       "The value of nstr specified, 1000, was out of range.\nThe allowable range is 1 to 999"},
      {"nstr zero", dims_of(0, 0, 2, 0, 0, 0, 0, 1, 1),
       "The value of nstr specified,    0, was out of range.\nThe allowable range is 1 to 999"},
      {"nstr overflows its field", dims_of(0, 0, 2, 0, 0, 0, -10000, 1, 1),
       "The value of nstr specified,*****, was out of range.\nThe allowable range is 1 to 999"},
      {"classes before statuses", dims_of(0, 0, 2, 0, 0, 0, 1, 100, -1),
       "The number of latent classes specified was          100\nThe allowable range is 0 to   "
       "        99"},
      {"statuses", dims_of(0, 0, 2, 0, 0, 0, 1, 1, -1),
       "The number of latent statuses specified was           -1\nThe allowable range is 0 to  "
       "         99"},
      {"negative class items", dims_of(-1, 0, 1, 0, 0, 0, 1, 1, 1),
       "The number of items specified was           -1\nThe minimum is            0"},
      {"negative status items", dims_of(2, -5, 1, 0, 0, 0, 1, 1, 1, {2, 2}),
       "The number of items specified was           -5\nThe minimum is            0"},
      {"too short for the categories", dims_of(2, 1, 1, 0, 0, 0, 1, 1, 1, {2, 2}),
       "The array size was only    11; it must be at least\n 9 + nci + ni =    12 to contain nrc "
       "and nrs."},
      {"too many items", too_many_items,
       "The number of items specified was         1000\nThe maximum is          999"},
      {"largest category count", dims_of(3, 0, 1, 0, 0, 0, 1, 1, 1, {2, 1000, -1}),
       "The maximum response value specified was         1000\nThe range is 0 to          999"},
      {"negative category count", dims_of(3, 0, 1, 0, 0, 0, 1, 1, 1, {2, 999, -1}),
       "The minimum response value specified was           -1\nThe range is 0 to          999"},
      {"status item categories", dims_of(1, 2, 1, 0, 0, 0, 1, 1, 1, {2, 3, 1000}),
       "The maximum response value specified was         1000\nThe range is 0 to          999"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    param_type p;
    error_type err;
    // Each case starts from a shaped set, so the check below can show that a refusal empties it.
    ASSERT_EQ(put_dims(std::vector<int32_t>{1, 0, 1, 0, 0, 0, 1, 2, 1, 2}, p, err), 0);
    EXPECT_EQ(put_dims(c.dims, p, err), -1);
    EXPECT_EQ(msg(err), c.expected + at);
    expect_unshaped(p);  // emptied before the checks
  }
}

TEST(PutDims, SizeMessageShowsAsterisksWhenTooWide) {
  // Both the length (100000) and the needed size (200009) need six characters. Each prints as five
  // asterisks.
  std::vector<int32_t> d(100000, 1);
  d[0] = 200000;  // needs 200009 elements
  d[1] = 0;
  d[2] = 1;
  d[6] = 1;
  param_type p;
  error_type err;
  EXPECT_EQ(put_dims(d, p, err), -1);
  EXPECT_EQ(msg(err),
            "The array size was only *****; it must be at least\n 9 + nci + ni = ***** to contain "
            "nrc and nrs.\nOCCURRED IN: put_dims in MOD param");
}

TEST(PutDims, LatentClassShapeDefaults) {
  param_type p;
  error_type err;
  // Trailing elements beyond 9 + nci + ni are ignored.
  ASSERT_EQ(put_dims(dims_of(3, 0, 1, 2, 0, 0, 2, 3, 1, {2, 4, 3, 77, 88}), p, err), 0) << msg(err);
  EXPECT_FALSE(bool(p.is_null));
  // nrcmax is the largest class-item category count: max(2, 4, 3) = 4. With no status items,
  // nrsmax is 0.
  EXPECT_EQ(p.nrcmax, 4);
  EXPECT_EQ(p.nrsmax, 0);

  // gamma is nc x nstr, and each cell is 1 / nc.
  EXPECT_EQ(extents(p.gamma), (std::vector<int64_t>{3, 2}));
  EXPECT_TRUE(all_equal(p.gamma, 1.0 / 3.0));
  // beta is (ncov + 1) x nc x nstr = 3 x 3 x 2, all zeros.
  EXPECT_EQ(extents(p.beta), (std::vector<int64_t>{3, 3, 2}));
  EXPECT_TRUE(all_equal(p.beta, 0.0));
  // rho is nci x nc x nrcmax x nstr.
  EXPECT_EQ(extents(p.rho), (std::vector<int64_t>{3, 3, 4, 2}));
  const int32_t nrc[] = {2, 4, 3};
  for (int g = 1; g <= 2; ++g)
    for (int c = 1; c <= 3; ++c)
      for (int j = 1; j <= 3; ++j) {
        double sum = 0.0;
        for (int k = 1; k <= 4; ++k) {
          const double v = p.rho(j, c, k, g);
          // Cells past an item's own category count are zero. Item 1 has 2 categories, so its
          // cells 3 and 4 are zero.
          if (k > nrc[j - 1]) {
            EXPECT_EQ(v, 0.0);
          } else {
            EXPECT_GT(v, 0.0);
            EXPECT_LE(v, 1.0);
          }
          EXPECT_EQ(v, p.rho(j, c, k, 1));  // groups start alike
          sum += v;
        }
        // The starting values of each item, class and group form a distribution.
        EXPECT_NEAR(sum, 1.0, 1e-14);
      }
  // The restriction arrays take the shapes of gamma and rho and start at 1 everywhere.
  EXPECT_EQ(extents(p.gamma_restrictions), (std::vector<int64_t>{3, 2}));
  EXPECT_EQ(extents(p.rho_restrictions), (std::vector<int64_t>{3, 3, 4, 2}));
  EXPECT_TRUE(all_equal(p.gamma_restrictions, 1));
  EXPECT_TRUE(all_equal(p.rho_restrictions, 1));
  // One status and one time: an empty reference-status table is still present.
  EXPECT_EQ(extents(p.baseline_tau), (std::vector<int64_t>{1, 0}));
  EXPECT_EQ(p.baseline_gamma, 1);
  EXPECT_EQ(p.baseline_delta, 1);
  EXPECT_EQ(p.binary_gamma, 1);
  EXPECT_EQ(p.binary_delta, 1);
  // None of the status-side, transition or prior arrays exist for this shape.
  for (bool absent : {p.delta.allocated(), p.tau.allocated(), p.big_rho.allocated(),
                      p.delta_beta.allocated(), p.tau_beta.allocated(),
                      p.delta_restrictions.allocated(), p.tau_restrictions.allocated(),
                      p.big_rho_restrictions.allocated(), p.binary_tau.allocated(),
                      p.gamma_prior.allocated(), p.beta_stabilizing_prior.allocated()})
    EXPECT_FALSE(absent);

  dynamic_array<int32_t, 1> back;
  // get_dims gives back only 9 + nci + ni elements, so the 77 and 88 put above are gone.
  ASSERT_EQ(get_dims(back, p, err), 0);
  std::vector<int32_t> got(back.data(), back.data() + back.size());
  EXPECT_EQ(got, dims_of(3, 0, 1, 2, 0, 0, 2, 3, 1, {2, 4, 3}));
}

TEST(PutDims, LatentTransitionShapeDefaults) {
  param_type p;
  error_type err;
  ASSERT_EQ(put_dims(dims_of(0, 2, 3, 0, 1, 2, 1, 1, 3, {2, 3}), p, err), 0) << msg(err);
  // max(2, 3) = 3. With no class items, nrcmax is 0.
  EXPECT_EQ(p.nrsmax, 3);
  EXPECT_EQ(p.nrcmax, 0);
  // delta is ns x nc x nstr. tau is ns x ns x (nt - 1) x nc x nstr, with nt - 1 = 2.
  EXPECT_EQ(extents(p.delta), (std::vector<int64_t>{3, 1, 1}));
  EXPECT_EQ(extents(p.tau), (std::vector<int64_t>{3, 3, 2, 1, 1}));
  // Both start at 1 / ns = 1 / 3.
  EXPECT_TRUE(all_equal(p.delta, 1.0 / 3.0));
  EXPECT_TRUE(all_equal(p.tau, 1.0 / 3.0));
  // big_rho is ni x ns x nrsmax x nt x nc x nstr.
  EXPECT_EQ(extents(p.big_rho), (std::vector<int64_t>{2, 3, 3, 3, 1, 1}));
  // delta_beta has ncov_delta + 1 = 2 rows. tau_beta has ncov_tau + 1 = 3 rows, and the
  // transitions come before the class and group.
  EXPECT_EQ(extents(p.delta_beta), (std::vector<int64_t>{2, 3, 1, 1}));
  EXPECT_EQ(extents(p.tau_beta), (std::vector<int64_t>{3, 3, 3, 2, 1, 1}));
  EXPECT_TRUE(all_equal(p.delta_beta, 0.0));
  EXPECT_TRUE(all_equal(p.tau_beta, 0.0));
  EXPECT_EQ(extents(p.big_rho_restrictions), (std::vector<int64_t>{2, 3, 3, 3, 1, 1}));
  EXPECT_TRUE(all_equal(p.delta_restrictions, 1));
  EXPECT_TRUE(all_equal(p.tau_restrictions, 1));
  EXPECT_TRUE(all_equal(p.big_rho_restrictions, 1));
  // baseline_tau is ns x (nt - 1), and each entry holds its own row index s.
  ASSERT_EQ(extents(p.baseline_tau), (std::vector<int64_t>{3, 2}));
  for (int t = 1; t <= 2; ++t)
    for (int s = 1; s <= 3; ++s) EXPECT_EQ(p.baseline_tau(s, t), s);
  // None of the class-side arrays exist here.
  for (bool absent : {p.gamma.allocated(), p.rho.allocated(), p.beta.allocated(),
                      p.gamma_restrictions.allocated(), p.rho_restrictions.allocated()})
    EXPECT_FALSE(absent);
  // Item 1 has two categories: its third cell is zero in every block.
  for (int t = 1; t <= 3; ++t)
    for (int s = 1; s <= 3; ++s) EXPECT_EQ(p.big_rho(1, s, 3, t, 1, 1), 0.0);
}

TEST(PutDims, EdgeShapes) {
  param_type p;
  error_type err;
  // Nine elements, no items: nothing but the reference-status table.
  ASSERT_EQ(put_dims(dims_of(0, 0, 1, 0, 0, 0, 1, 0, 2), p, err), 0);
  EXPECT_FALSE(bool(p.is_null));
  EXPECT_FALSE(p.gamma.allocated() || p.rho.allocated() || p.delta.allocated() ||
               p.tau_restrictions.allocated());
  // With ns = 2 and one time, the table is still allocated as 2 x 0.
  EXPECT_EQ(extents(p.baseline_tau), (std::vector<int64_t>{2, 0}));
  // With ns = 0 the table is not allocated at all.
  ASSERT_EQ(put_dims(dims_of(0, 0, 1, 0, 0, 0, 1, 0, 0), p, err), 0);
  EXPECT_FALSE(p.baseline_tau.allocated());

  // No classes, a negative covariate count, limits accepted.
  ASSERT_EQ(put_dims(dims_of(1, 0, 99, -1, 0, 0, 999, 0, 0, {999}), p, err), 0) << msg(err);
  EXPECT_EQ(extents(p.gamma), (std::vector<int64_t>{0, 999}));
  // ncov = -1 is accepted, and it gives ncov + 1 = 0 rows.
  EXPECT_EQ(extents(p.beta), (std::vector<int64_t>{0, 0, 999}));
  // nci = 1, nc = 0, nrcmax = 999, nstr = 999.
  EXPECT_EQ(extents(p.rho), (std::vector<int64_t>{1, 0, 999, 999}));

  // One time: every transition dimension is empty.
  ASSERT_EQ(put_dims(dims_of(0, 1, 1, 0, 0, 3, 1, 2, 2, {2}), p, err), 0);
  // With nt = 1 the transition dimension is 0 in tau, tau_beta and tau_restrictions.
  EXPECT_EQ(extents(p.tau), (std::vector<int64_t>{2, 2, 0, 2, 1}));
  // ncov_tau + 1 = 4 rows.
  EXPECT_EQ(extents(p.tau_beta), (std::vector<int64_t>{4, 2, 2, 0, 2, 1}));
  EXPECT_EQ(extents(p.tau_restrictions), (std::vector<int64_t>{2, 2, 0, 2, 1}));
  EXPECT_EQ(extents(p.baseline_tau), (std::vector<int64_t>{2, 0}));
  // None of the shapes in this test left an error behind.
  EXPECT_EQ(get_error_status(err), 0);
}

TEST(PutDims, SecondCallDiscardsEverySetting) {
  param_type p;
  error_type err;
  ASSERT_EQ(put_dims(dims_of(1, 0, 1, 0, 0, 0, 1, 2, 1, {2}), p, err), 0);
  // Every setting changed from here to the allocations is expected back at its default after the
  // second put_dims.
  p.gamma_restrictions(1, 1) = 0;
  p.rho_equal_across_strata = true;
  p.big_rho_equal_across_class = true;
  p.gamma_is_binary = true;
  p.tau_is_binary = true;
  p.baseline_gamma = 2;
  p.binary_delta = 3;
  p.gamma_prior_specified = true;
  p.beta_stabilizing_prior_specified = true;
  p.beta_stabilizing_prior_ess = 5.0;
  p.tau_beta_stabilizing_prior_ess = 2.0;
  ASSERT_EQ(dynamic_allocation::dbl2_alloc(p.gamma_prior, 2, 1, err), 0);
  ASSERT_EQ(dynamic_allocation::int2_alloc(p.binary_tau, 1, 0, err), 0);
  ASSERT_EQ(dynamic_allocation::dbl1_alloc(p.gamma_prior_ess, 1, err), 0);

  // Same dims as before. Even so, every setting is reset and every optional array is released.
  ASSERT_EQ(put_dims(dims_of(1, 0, 1, 0, 0, 0, 1, 2, 1, {2}), p, err), 0);
  EXPECT_EQ(p.gamma_restrictions(1, 1), 1);
  EXPECT_FALSE(p.rho_equal_across_strata || p.big_rho_equal_across_class || p.gamma_is_binary ||
               p.tau_is_binary || p.gamma_prior_specified || p.beta_stabilizing_prior_specified);
  EXPECT_EQ(p.baseline_gamma, 1);
  EXPECT_EQ(p.binary_delta, 1);
  EXPECT_EQ(p.beta_stabilizing_prior_ess, 0.0);
  EXPECT_EQ(p.tau_beta_stabilizing_prior_ess, 0.0);
  EXPECT_FALSE(p.gamma_prior.allocated() || p.binary_tau.allocated() ||
               p.gamma_prior_ess.allocated());
}

TEST(NullifyParam, EmptiesTheSetAndGetDimsGivesNineZeros) {
  param_type p;
  error_type err;
  dynamic_array<int32_t, 1> d;
  // A set that was never shaped already reports nine zeros.
  ASSERT_EQ(get_dims(d, p, err), 0);  // a new set
  EXPECT_EQ(std::vector<int32_t>(d.data(), d.data() + d.size()), std::vector<int32_t>(9, 0));

  ASSERT_EQ(put_dims(dims_of(2, 1, 2, 0, 0, 0, 2, 2, 2, {2, 3, 2}), p, err), 0);
  ASSERT_EQ(nullify_param(p, err), 0);
  expect_unshaped(p);
  EXPECT_FALSE(p.tau_beta.allocated() || p.big_rho_restrictions.allocated());
  ASSERT_EQ(get_dims(d, p, err), 0);
  EXPECT_EQ(std::vector<int32_t>(d.data(), d.data() + d.size()), std::vector<int32_t>(9, 0));

  // After nullify_param the set counts as unshaped, so random starting values are refused.
  EXPECT_EQ(run_random_rho_startvals(p, err, 1, 1), -1);
  EXPECT_EQ(msg(err),
            "The method could not be invoked because\nthe dimensions of the parameter set\n"
            "have not yet been specified.\nOCCURRED IN: run_random_rho_startvals in MOD param");
  clear_error(err);
  EXPECT_EQ(run_random_big_rho_startvals(p, err, 1, 1), -1);
  EXPECT_NE(msg(err).find("OCCURRED IN: run_random_big_rho_startvals in MOD param"),
            std::string::npos);
}

TEST(NullifyParam, ReleaseFailureKeepsTheRestAndTheFlag) {
  param_type p;
  error_type err;
  ASSERT_EQ(put_dims(dims_of(1, 0, 1, 0, 0, 0, 1, 2, 1, {2}), p, err), 0);
  // gamma, rho, beta: the third release fails.
  storage_seam::fail_release_after(3);
  // The trace nests the failed release under nullify_param's own line.
  EXPECT_EQ(nullify_param(p, err), -1);
  storage_seam::reset();
  EXPECT_EQ(msg(err),
            "Unable to deallocate memory for object\nOCCURRED IN: dbl3dealloc in MOD "
            "dynamic_allocation\nCould not deallocate part of param_type.\nOCCURRED IN: "
            "nullify_param in MOD param");
  // The set is not marked empty after a partial failure.
  EXPECT_FALSE(bool(p.is_null));
  // The release that failed still leaves beta unallocated. gamma_restrictions, released later, was
  // never reached.
  EXPECT_FALSE(p.gamma.allocated() || p.rho.allocated() || p.beta.allocated());
  EXPECT_TRUE(p.gamma_restrictions.allocated());

  clear_error(err);
  // The failing release occurs while put_dims is emptying the set, so put_dims is refused with its
  // own line.
  storage_seam::fail_release_after(1);
  EXPECT_EQ(put_dims(dims_of(1, 0, 1, 0, 0, 0, 1, 2, 1, {2}), p, err), -1);
  storage_seam::reset();
  EXPECT_NE(msg(err).find("Unable to nullify parameter type\nOCCURRED IN: put_dims in MOD param"),
            std::string::npos);
}

TEST(PutDims, AllocationFailureNamesTheArrayAndLeavesTheSetShaped) {
  param_type p;
  error_type err;
  // Requests: the temporary nrc, the stored nrc, then gamma.
  storage_seam::fail_allocation_after(3);
  // gamma is the third allocation, so its request fails.
  EXPECT_EQ(put_dims(dims_of(1, 0, 1, 0, 0, 0, 1, 2, 1, {2}), p, err), -1);
  storage_seam::reset();
  EXPECT_EQ(msg(err),
            "Unable to allocate memory for object\nput_dims: param%gamma\nOCCURRED IN: dbl2_alloc "
            "in MOD dynamic_allocation");
  // The counts are already stored and the set is marked shaped, though gamma is missing.
  EXPECT_FALSE(bool(p.is_null));
  EXPECT_EQ(p.nc, 2);
}

// ---- random starting values ---------------------------------------------------------------

TEST(RandomStartValues, KnownValuesFromSeeds) {
  param_type p;
  error_type err;
  // Two class items with 2 and 3 categories, three groups, two classes.
  ASSERT_EQ(put_dims(dims_of(2, 0, 1, 0, 0, 0, 3, 2, 1, {2, 3}), p, err), 0);
  ASSERT_EQ(run_random_rho_startvals(p, err, 12345, 12345), 0) << msg(err);
  // Indexed [class][item][category]. Item 1 has two categories, so its third value is 0, and each
  // triple sums to 1.
  const double expected[2][2][3] = {
      {{0.6916165364961078, 0.30838346350389223, 0.0},
       {0.15551213808767958, 0.778225222975533, 0.06626263893678738}},
      {{0.8861562217145447, 0.11384377828545535, 0.0},
       {0.38027081104362315, 0.08395227434313361, 0.5357769146132432}}};
  // Every group is compared with the same table, so all groups get identical draws.
  for (int g = 1; g <= 3; ++g)
    for (int c = 1; c <= 2; ++c)
      for (int j = 1; j <= 2; ++j)
        for (int k = 1; k <= 3; ++k)
          EXPECT_DOUBLE_EQ(p.rho(j, c, k, g), expected[c - 1][j - 1][k - 1])
              << g << " " << c << " " << j << " " << k;
  // Same seeds, same values, whatever came before.
  const std::vector<double> first(p.rho.data(), p.rho.data() + p.rho.size());
  // Reseeding with 12345 restores the values, whatever the earlier call drew.
  ASSERT_EQ(run_random_rho_startvals(p, err, 777, 777), 0);
  ASSERT_EQ(run_random_rho_startvals(p, err, 12345, 12345), 0);
  EXPECT_EQ(std::vector<double>(p.rho.data(), p.rho.data() + p.rho.size()), first);

  // The status items draw in the same order (status by status, item by item).
  ASSERT_EQ(put_dims(dims_of(0, 2, 3, 0, 0, 0, 2, 2, 2, {2, 3}), p, err), 0);
  // Same seeds, same numbers. The status takes the class's place in the table, and every time,
  // class and group repeats them.
  ASSERT_EQ(run_random_big_rho_startvals(p, err, 12345, 12345), 0);
  for (int g = 1; g <= 2; ++g)
    for (int c = 1; c <= 2; ++c)
      for (int t = 1; t <= 3; ++t)
        for (int s = 1; s <= 2; ++s)
          for (int i = 1; i <= 2; ++i)
            for (int k = 1; k <= 3; ++k)
              EXPECT_DOUBLE_EQ(p.big_rho(i, s, k, t, c, g), expected[s - 1][i - 1][k - 1]);
}

TEST(RandomStartValues, ItemWithoutCategoriesDrawsNothing) {
  param_type with_empty, without;
  error_type err;
  ASSERT_EQ(put_dims(dims_of(3, 0, 1, 0, 0, 0, 1, 2, 1, {2, 0, 3}), with_empty, err), 0);
  ASSERT_EQ(put_dims(dims_of(2, 0, 1, 0, 0, 0, 1, 2, 1, {2, 3}), without, err), 0);
  ASSERT_EQ(run_random_rho_startvals(with_empty, err, 99, 99), 0);
  ASSERT_EQ(run_random_rho_startvals(without, err, 99, 99), 0);
  for (int c = 1; c <= 2; ++c)
    for (int k = 1; k <= 3; ++k) {
      // The item without categories stays all zeros.
      EXPECT_EQ(with_empty.rho(2, c, k, 1), 0.0);
      // Items 1 and 3 match items 1 and 2 of the set without the empty item, so the empty item
      // uses no draws.
      EXPECT_EQ(with_empty.rho(1, c, k, 1), without.rho(1, c, k, 1));
      EXPECT_EQ(with_empty.rho(3, c, k, 1), without.rho(2, c, k, 1));
    }
}

TEST(RandomStartValues, SeedingFromTheClockAndBadSeeds) {
  param_type p;
  error_type err;
  ASSERT_EQ(put_dims(dims_of(1, 0, 1, 0, 0, 0, 1, 1, 1, {1}), p, err), 0);
  // A negative seed in either position seeds from the clock; one category is always 1.
  ASSERT_EQ(run_random_rho_startvals(p, err, -1, 12345), 0);
  // A single category is 1.0 whatever was drawn.
  EXPECT_EQ(p.rho(1, 1, 1, 1), 1.0);
  ASSERT_EQ(run_random_rho_startvals(p, err, 12345, -1), 0);

  // Seeds of 0 are refused by the generator's seeding. The trace shows its own line and then
  // run_random_rho_startvals'.
  EXPECT_EQ(run_random_rho_startvals(p, err, 0, 0), -1);
  EXPECT_EQ(msg(err),
            "Seed must be 1 or greater.\nOCCURRED IN: ran_setall in MOD random_generator\n"
            "Error initializing random number generator.\nOCCURRED IN: run_random_rho_startvals "
            "in MOD param");
  ASSERT_TRUE(p.rho.allocated());
  // The refused call leaves rho allocated but zeroed where it had been 1.0.
  EXPECT_EQ(p.rho(1, 1, 1, 1), 0.0);

  // No classes: nothing drawn, an empty array.
  ASSERT_EQ(put_dims(dims_of(2, 1, 1, 0, 0, 0, 1, 0, 0, {2, 2, 3}), p, err), 0);
  // The earlier trace is cleared only here, so the put_dims just above ran with err still holding
  // it.
  clear_error(err);
  ASSERT_EQ(run_random_rho_startvals(p, err, 5, 5), 0);
  ASSERT_EQ(run_random_big_rho_startvals(p, err, 5, 5), 0);
  // With nc = ns = 0 both arrays are empty and nothing is drawn.
  EXPECT_EQ(p.rho.size(), 0);
  EXPECT_EQ(p.big_rho.size(), 0);
}

}  // namespace
}  // namespace zoq::param
