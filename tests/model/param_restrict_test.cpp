// Restriction codes (whole arrays and one-item slices) and the equal-across settings.
#include "core/model/param_restrict.h"

#include <gtest/gtest.h>

#include "tests/model/param_settings_test_util.h"

namespace zoq::param {
namespace {

using namespace settings_testing;

// Extents of the both-sides fixture.
constexpr std::array<int64_t, 2> kGamma = {2, 2};
// Per the refusal messages below, rho's dimensions are NCI, NC, NRCMAX and NSTR, so this fixture
// has 2 class items, 2 classes, at most 3 categories and 2 groups.
constexpr std::array<int64_t, 4> kRho = {2, 2, 3, 2};
// Dimension 2 of delta must equal NC, which is 2 here.
constexpr std::array<int64_t, 3> kDelta = {3, 2, 2};
// Dimension 3 of tau must equal NT-1; with NT = 3 on this fixture that gives 2.
constexpr std::array<int64_t, 5> kTau = {3, 3, 2, 2, 2};
// Indexed as (status item, row, column, time, class, group), with NS = 3 rows, nrsmax = 4 columns,
// NT = 3, NC = 2 and NSTR = 2, as the slice test below confirms.
constexpr std::array<int64_t, 6> kBigRho = {2, 3, 4, 3, 2, 2};

// Each refusal is built so that the first failing check is the one named in its message, which
// pins down the order the setters test things in: shape, then the needed parameter array, then
// extents dimension by dimension, then values.
TEST(RestrictionSetters, RefuseInTheOrderOfTheirChecks) {
  // Takes the code array by value, writes -1 at the given indices and returns the copy, so calls
  // can be nested to mark several cells.
  const auto neg = [](auto a, auto... at) {
    a(at...) = -1;
    return a;
  };
  // Every case names its fixture factory and the routine expected in the error, so one loop at the
  // end can run them all.
  const std::vector<refusal> cases = {
      // An unshaped set is reported even when the array is wrong too.
      {"gamma unshaped", unshaped_set, "put_gamma_restrictions",
       [](param_type& p, error_type& e) { return put_gamma_restrictions(codes<2>({7, 7}), p, e); },
       kUnshaped},
      {"rho unshaped", unshaped_set, "put_rho_restrictions",
       [](param_type& p, error_type& e) { return put_rho_restrictions(codes<4>({1, 1, 1, 1}), p, e); },
       kUnshaped},
      {"delta unshaped", unshaped_set, "put_delta_restrictions",
       [](param_type& p, error_type& e) { return put_delta_restrictions(codes<3>({1, 1, 1}), p, e); },
       kUnshaped},
      {"tau unshaped", unshaped_set, "put_tau_restrictions",
       [](param_type& p, error_type& e) { return put_tau_restrictions(codes<5>({1, 1, 1, 1, 1}), p, e); },
       kUnshaped},
      {"big_rho unshaped", unshaped_set, "put_big_rho_restrictions",
       [](param_type& p, error_type& e) {
         // All six extents are 1 and so wrong, yet the unshaped refusal still comes first.
         return put_big_rho_restrictions(codes<6>({1, 1, 1, 1, 1, 1}), p, e);
       },
       kUnshaped},
      // Missing parameter arrays before any extent.
      {"rho without class items", status_side, "put_rho_restrictions",
       [](param_type& p, error_type& e) { return put_rho_restrictions(codes<4>({5, 5, 5, 5}), p, e); },
       "The rho array has not yet been specified\nin the parameter set provided."},
      {"big_rho without status items", class_side, "put_big_rho_restrictions",
       [](param_type& p, error_type& e) {
         // On the class-only fixture the big_rho array is missing, and that is reported before any
         // extent is compared.
         return put_big_rho_restrictions(codes<6>({5, 5, 5, 5, 5, 5}), p, e);
       },
       "The big_rho array has not yet been specified\nin the parameter set provided."},
      // Extents, dimension by dimension.
      {"gamma rows", both_sides, "put_gamma_restrictions",
       [](param_type& p, error_type& e) { return put_gamma_restrictions(codes<2>({3, 9}), p, e); },
       "The gamma_restrictions array has    3 rows;\nThe number of rows must be equal to NC =   2."},
      {"gamma columns", both_sides, "put_gamma_restrictions",
       [](param_type& p, error_type& e) { return put_gamma_restrictions(codes<2>({2, 10000}), p, e); },
       "The gamma_restrictions array has **** columns;\n"
       "The number of columns must be equal to nstr =   2."},
      {"rho dimension 1", both_sides, "put_rho_restrictions",
       [](param_type& p, error_type& e) { return put_rho_restrictions(codes<4>({1, 2, 3, 2}), p, e); },
       "Dimension 1 of the rho_restrictions array is    1;\nThis must be equal to NCI =   2."},
      {"rho dimension 3", both_sides, "put_rho_restrictions",
       [](param_type& p, error_type& e) { return put_rho_restrictions(codes<4>({2, 2, 2, 1}), p, e); },
       "Dimension 3 of the rho_restrictions array is    2;\nThis must be equal to NRCMAX =   3."},
      {"rho dimension 4 spelt with a blank", both_sides, "put_rho_restrictions",
       [](param_type& p, error_type& e) { return put_rho_restrictions(codes<4>({2, 2, 3, 0}), p, e); },
       "Dimension 4 of the rho restrictions array is    0;\nThis must be equal to NSTR =   2."},
      {"delta dimension 2", both_sides, "put_delta_restrictions",
       [](param_type& p, error_type& e) { return put_delta_restrictions(codes<3>({3, 1, 1}), p, e); },
       "Dimension 2 of the delta_restrictions array is    1;\nThis must be equal to NC =   2."},
      {"tau dimension 3", both_sides, "put_tau_restrictions",
       [](param_type& p, error_type& e) { return put_tau_restrictions(codes<5>({3, 3, 3, 2, 2}), p, e); },
       "Dimension 3 of the tau_restrictions array is    3;\nThis must be equal to NT-1 =   2."},
      {"tau with one time", class_side, "put_tau_restrictions",
       [](param_type& p, error_type& e) { return put_tau_restrictions(codes<5>({0, 0, 1, 3, 2}), p, e); },
       "Dimension 3 of the tau_restrictions array is    1;\nThis must be equal to NT-1 =   0."},
      {"big_rho dimension 6", both_sides, "put_big_rho_restrictions",
       [](param_type& p, error_type& e) {
         // Dimensions 1 to 5 match the both-sides extents, so only the last one is wrong.
         return put_big_rho_restrictions(codes<6>({2, 3, 4, 3, 2, 1}), p, e);
       },
       "Dimension 6 of the big_rho_restrictions array is    1;\nThis must be equal to NSTR =   2."},
      {"big_rho dimension 4", both_sides, "put_big_rho_restrictions",
       [](param_type& p, error_type& e) {
         // Dimensions 5 and 6 are also wrong, but dimension 4 is reported because extents are
         // checked in dimension order.
         return put_big_rho_restrictions(codes<6>({2, 3, 4, 2, 9, 9}), p, e);
       },
       "Dimension 4 of the big_rho_restrictions array is    2;\nThis must be equal to NT =   3."},
      // Values last: gamma at the first negative code, groups outermost.
      {"gamma negative", both_sides, "put_gamma_restrictions",
       [neg](param_type& p, error_type& e) {
         // Cells (1,2) and (2,1) are negative; (2,1) sits at storage offset 1 and (1,2) at offset
         // 2 in first-index-fastest order, so (2,1) is the one reported.
         auto x = neg(neg(codes<2>(kGamma, 1), 1, 2), 2, 1);
         return put_gamma_restrictions(x, p, e);
       },
       "The item in row    2, column    1\nin the gamma_restrictions array is negative."},
      // rho reports the most negative code, at its first position in storage order.
      {"rho most negative", both_sides, "put_rho_restrictions",
       [](param_type& p, error_type& e) {
         // All codes start at 1; three cells are then made negative to show which one the message
         // picks.
         codes<4> x(kRho, 1);
         // At storage offset 1 this is the first negative cell, but -3 is not the smallest value,
         // so it is not reported.
         x(2, 1, 1, 1) = -3;
         // Offset 2: this is the first cell holding the smallest value, -5, so the message reports
         // it.
         x(1, 2, 1, 1) = -5;
         // A second -5 later in storage; the tie goes to the earlier cell.
         x(2, 2, 3, 2) = -5;
         return put_rho_restrictions(x, p, e);
       },
       "The following element in rho_restrictions was negative:\n"
       "(   1,   2,   1,   1 ) =           -5"},
      // A cell beyond the item's own categories (item 2 has two) is still tested.
      {"rho unread cell", both_sides, "put_rho_restrictions",
       [](param_type& p, error_type& e) {
         // Both class items get codes for NRCMAX = 3 categories, even for an item with fewer.
         codes<4> x(kRho, 2);
         // Written as -2147483647 - 1 so the expression stays a 32-bit int, since 2147483648 on
         // its own does not fit; the message shows the full value in a wider field.
         x(2, 1, 3, 2) = -2147483647 - 1;
         return put_rho_restrictions(x, p, e);
       },
       "The following element in rho_restrictions was negative:\n"
       "(   2,   1,   3,   2 ) =  -2147483648"},
  };
  // Each case runs against a fresh set from its own fixture factory, so one refusal cannot affect
  // the next.
  for (const auto& c : cases) expect_refusal(c);
}

// Values put through each setter must come back unchanged from the matching getter, with the
// getter's extents.
TEST(RestrictionSetters, StoreWhatTheGettersReturn) {
  param_type p = both_sides();
  error_type err;
  codes<2> g(kGamma);
  codes<4> r(kRho);
  codes<3> d(kDelta);
  codes<5> t(kTau);
  codes<6> b(kBigRho);
  // Distinct codes everywhere, including negative ones where they are stored unchanged.
  for (size_t i = 0; i < g.v.size(); ++i) g.v[i] = static_cast<int32_t>(i);
  for (size_t i = 0; i < r.v.size(); ++i) r.v[i] = static_cast<int32_t>(2 * i);
  for (size_t i = 0; i < d.v.size(); ++i) d.v[i] = -static_cast<int32_t>(i);
  for (size_t i = 0; i < t.v.size(); ++i) t.v[i] = static_cast<int32_t>(i) - 30;
  for (size_t i = 0; i < b.v.size(); ++i) b.v[i] = static_cast<int32_t>(i) % 7 - 3;
  // Each put must succeed on the both-sides fixture, because every extent matches the constants
  // above.
  ASSERT_EQ(put_gamma_restrictions(g, p, err), 0);
  ASSERT_EQ(put_rho_restrictions(r, p, err), 0);
  ASSERT_EQ(put_delta_restrictions(d, p, err), 0);
  ASSERT_EQ(put_tau_restrictions(t, p, err), 0);
  ASSERT_EQ(put_big_rho_restrictions(b, p, err), 0);
  // A zero status confirms that none of the five puts left an error behind.
  ASSERT_EQ(get_error_status(err), 0);

  // Each getter is given an array of another shape, which it reshapes.
  auto check = [&](auto getter, auto& caller, const auto& expected, auto ext) {
    // The stream suffix prints the error text when a getter fails, so a failure can be read
    // straight from the test log.
    EXPECT_EQ(getter(caller, p, err), 0) << msg(err);
    // The getter must replace whatever extents the caller's array had with the stored ones.
    EXPECT_EQ(extents(caller), std::vector<int64_t>(ext.begin(), ext.end()));
    // Compared in storage order against the array that was put.
    EXPECT_EQ(values(caller), expected.v);
  };
  // g2, r2 and d2 are allocated below with wrong shapes; t2 and b2 stay unallocated, so the getter
  // must handle both cases.
  dynamic_array<int32_t, 2> g2;
  dynamic_array<int32_t, 4> r2;
  dynamic_array<int32_t, 3> d2;
  dynamic_array<int32_t, 5> t2;
  dynamic_array<int32_t, 6> b2;
  // A 5x1 array, while the stored gamma codes are 2x2.
  ASSERT_EQ(dynamic_allocation::int2_alloc(g2, 5, 1, err), 0);
  ASSERT_EQ(dynamic_allocation::int4_alloc(r2, 1, 1, 1, 1, err), 0);
  // d2 starts with a zero middle extent and extra trailing allocation arguments.
  ASSERT_EQ(dynamic_allocation::int3_alloc(d2, 7, 0, 2, err, 0, 0, 0), 0);
  check(get_gamma_restrictions, g2, g, kGamma);
  check(get_rho_restrictions, r2, r, kRho);
  check(get_delta_restrictions, d2, d, kDelta);
  check(get_tau_restrictions, t2, t, kTau);
  check(get_big_rho_restrictions, b2, b, kBigRho);
  // After the getter reshapes d2, its first dimension starts at 1, whatever d2's earlier
  // allocation used.
  EXPECT_EQ(d2.lbound(1), 1);
  EXPECT_EQ(get_error_status(err), 0);
}

// Fixtures with items on only one side, and a time dimension of extent zero, must still accept the
// codes that apply.
TEST(RestrictionSetters, SideWithoutItemsAndEmptyTransitions) {
  // Class items only: gamma codes may still be put, and tau codes of extent 0 in time.
  param_type p = class_side();
  error_type err;
  EXPECT_TRUE(p.gamma_restrictions.allocated());
  // The class-only fixture takes 3x2 gamma codes, so there NC is 3 and nstr is 2.
  ASSERT_EQ(put_gamma_restrictions(codes<2>({3, 2}, 0), p, err), 0);
  EXPECT_EQ(values(p.gamma_restrictions), std::vector<int32_t>(6, 0));

  param_type q = status_side();
  // On the status-only fixture gamma has no storage yet; the put below must allocate it.
  ASSERT_FALSE(q.gamma_restrictions.allocated());
  ASSERT_EQ(put_gamma_restrictions(codes<2>({2, 2}, 4), q, err), 0);
  EXPECT_EQ(values(q.gamma_restrictions), std::vector<int32_t>(4, 4));

  param_type one_time = shaped({0, 1, 1, 0, 0, 0, 1, 2, 2, 3});
  // Accepted with a third extent of 0, which matches NT-1 when there is a single time.
  ASSERT_EQ(put_tau_restrictions(codes<5>({2, 2, 0, 2, 1}), one_time, err), 0) << msg(err);
  EXPECT_EQ(extents(one_time.tau_restrictions), (std::vector<int64_t>{2, 2, 0, 2, 1}));
}

// On an unshaped set every restriction getter refuses; after shaping they return the default
// codes.
TEST(RestrictionGetters, AbsentFieldsAndDefaults) {
  param_type p = unshaped_set();
  struct absent {
    const char* routine;
    std::function<int32_t(error_type&)> call;
    std::string lines;
  };
  dynamic_array<int32_t, 2> two;
  error_type setup;
  ASSERT_EQ(dynamic_allocation::int2_alloc(two, 2, 3, setup), 0);
  // Filled with a marker value so the test can tell whether a refusing getter wrote to it.
  two.fill(42);
  dynamic_array<int32_t, 4> four;
  dynamic_array<int32_t, 3> three;
  dynamic_array<int32_t, 5> five;
  dynamic_array<int32_t, 6> six;
  const std::vector<absent> cases = {
      {"get_gamma_restrictions", [&](error_type& e) { return get_gamma_restrictions(two, p, e); },
       "The gamma_restrictions array has not yet\nbeen specified in the parameter set provided."},
      {"get_rho_restrictions", [&](error_type& e) { return get_rho_restrictions(four, p, e); },
       "The rho_restrictions array has not yet been\nspecified in the parameter set provided."},
      {"get_delta_restrictions", [&](error_type& e) { return get_delta_restrictions(three, p, e); },
       "The delta_restrictions array has not yet been specified\nin the parameter set provided."},
      {"get_tau_restrictions", [&](error_type& e) { return get_tau_restrictions(five, p, e); },
       "The tau_restrictions array has not yet been specified\nin the parameter set provided."},
      {"get_big_rho_restrictions", [&](error_type& e) { return get_big_rho_restrictions(six, p, e); },
       "The big_rho_restrictions array has not yet\nbeen specified in the parameter set provided."},
      {"get_rho_restrictions2", [&](error_type& e) { return get_rho_restrictions2(two, p, e, 1, 1); },
       "The rho_restrictions array has not yet been\nspecified in the parameter set provided."},
      {"get_big_rho_restrictions2",
       [&](error_type& e) { return get_big_rho_restrictions2(two, p, e, 1, 1, 1, 1); },
       "The big_rho_restrictions array has not yet\nbeen specified in the parameter set provided."},
  };
  // Each call gets its own error record, so the expected message holds only that routine's lines.
  for (const auto& c : cases) {
    error_type err;
    // A refusal returns -1; the routine name is printed if the check fails.
    EXPECT_EQ(c.call(err), -1) << c.routine;
    // The error text is the reason lines followed by a line naming the routine.
    EXPECT_EQ(msg(err), c.lines + "\nOCCURRED IN: " + c.routine + " in MOD param");
  }
  // The caller's array is untouched by a refusal.
  EXPECT_EQ(extents(two), (std::vector<int64_t>{2, 3}));
  // The refusal left both the extents and the 42s in place.
  EXPECT_EQ(values(two), std::vector<int32_t>(6, 42));

  // After put_dims every code is free.
  param_type q = both_sides();
  error_type err;
  ASSERT_EQ(get_big_rho_restrictions(six, q, err), 0);
  EXPECT_EQ(extents(six), std::vector<int64_t>(kBigRho.begin(), kBigRho.end()));
  // Shaping fills every big_rho code with 1, the value the slice tests below also count on.
  EXPECT_EQ(values(six), std::vector<int32_t>(six.size(), 1));
}

// The slice setters check shape, parameter array, view extents, then each index in argument order;
// a null view is enough wherever refusal comes before any read.
TEST(RestrictionSlices, RefuseInTheOrderOfTheirChecks) {
  const std::vector<refusal> cases = {
      {"rho2 unshaped", unshaped_set, "put_rho_restrictions2",
       [](param_type& p, error_type& e) {
         // A null 0x0 view is fine here because the shape check comes first.
         return put_rho_restrictions2(matrix_view<const int32_t>(nullptr, 0, 0), p, e, 0, 0);
       },
       kUnshaped},
      {"rho2 without class items", status_side, "put_rho_restrictions2",
       [](param_type& p, error_type& e) {
         return put_rho_restrictions2(matrix_view<const int32_t>(nullptr, 0, 0), p, e, 0, 0);
       },
       "The rho array has not yet been specified\nin the parameter set provided."},
      {"rho2 rows", both_sides, "put_rho_restrictions2",
       [](param_type& p, error_type& e) {
         const std::vector<int32_t> x(9, 1);
         // Rows must equal NC = 2; the column count of 3 would be right, so only rows fail.
         return put_rho_restrictions2(matrix_view<const int32_t>(x.data(), 3, 3), p, e, 0, 0);
       },
       "Dimension 1 of the rho_restrictions2 array is    3;\nThis must be equal to NC =   2."},
      {"rho2 columns", both_sides, "put_rho_restrictions2",
       [](param_type& p, error_type& e) {
         const std::vector<int32_t> x(4, 1);
         return put_rho_restrictions2(matrix_view<const int32_t>(x.data(), 2, 2), p, e, 0, 0);
       },
       "Dimension 2 of the rho_restrictions2 array is    2;\nThis must be equal to nrcmax =   3."},
      {"rho2 citem 0", both_sides, "put_rho_restrictions2",
       [](param_type& p, error_type& e) {
         const std::vector<int32_t> x(6, 1);
         // The view is 2x3 and fits, so the citem range is checked next; 0 is below the lower
         // bound of 1.
         return put_rho_restrictions2(matrix_view<const int32_t>(x.data(), 2, 3), p, e, 0, 0);
       },
       "The value of the argument 'citem',   0, is out of range.\nThe valid range is 1 to    2."},
      {"rho2 citem nci+1", both_sides, "put_rho_restrictions2",
       [](param_type& p, error_type& e) {
         const std::vector<int32_t> x(6, 1);
         return put_rho_restrictions2(matrix_view<const int32_t>(x.data(), 2, 3), p, e, 3, 1);
       },
       "The value of the argument 'citem',   3, is out of range.\nThe valid range is 1 to    2."},
      {"rho2 stratum overflowing its field", both_sides, "put_rho_restrictions2",
       [](param_type& p, error_type& e) {
         const std::vector<int32_t> x(6, 1);
         // -1000 needs five characters, so the four-wide field prints asterisks, as the gamma
         // columns case does with 10000.
         return put_rho_restrictions2(matrix_view<const int32_t>(x.data(), 2, 3), p, e, 2, -1000);
       },
       "The value of the argument 'stratum' (group),****, is out of range.\n"
       "The valid range is 1 to    2."},
      {"big_rho2 unshaped", unshaped_set, "put_big_rho_restrictions2",
       [](param_type& p, error_type& e) {
         return put_big_rho_restrictions2(matrix_view<const int32_t>(nullptr, 5, 5), p, e, 1, 1, 1, 1);
       },
       kUnshaped},
      {"big_rho2 rows", both_sides, "put_big_rho_restrictions2",
       [](param_type& p, error_type& e) {
         const std::vector<int32_t> x(8, 1);
         // All indices are 0, yet the row count is reported, so extents are checked before any
         // index.
         return put_big_rho_restrictions2(matrix_view<const int32_t>(x.data(), 2, 4), p, e, 0, 0, 0, 0);
       },
       "The big_rho_restrictions2 array has    2 rows;\nThe number of rows must be equal to NS =   3."},
      {"big_rho2 columns", both_sides, "put_big_rho_restrictions2",
       [](param_type& p, error_type& e) {
         const std::vector<int32_t> x(9, 1);
         return put_big_rho_restrictions2(matrix_view<const int32_t>(x.data(), 3, 3), p, e, 0, 0, 0, 0);
       },
       "The big_rho_restrictions2 array has    3 columns;\n"
       "The number of columns must be equal to nrsmax =   4."},
      {"big_rho2 time", both_sides, "put_big_rho_restrictions2",
       [](param_type& p, error_type& e) {
         const std::vector<int32_t> x(12, 1);
         // time must be within 1..NT = 3; clss and stratum are 0 here but are never reached.
         return put_big_rho_restrictions2(matrix_view<const int32_t>(x.data(), 3, 4), p, e, 2, 4, 0, 0);
       },
       "The value of the argument 'time',   4, is out of range.\nThe valid range is 1 to    3."},
      {"big_rho2 clss", both_sides, "put_big_rho_restrictions2",
       [](param_type& p, error_type& e) {
         const std::vector<int32_t> x(12, 1);
         return put_big_rho_restrictions2(matrix_view<const int32_t>(x.data(), 3, 4), p, e, 2, 3, 3, 0);
       },
       "The value of the argument 'clss',   3, is out of range.\nThe valid range is 1 to    2."},
      // Without status items no sitem is valid.
      {"big_rho2 without status items", class_side, "put_big_rho_restrictions2",
       [](param_type& p, error_type& e) {
         // The 0x0 view passes the extent checks here, so on the class-only fixture NS and nrsmax
         // are both 0, and sitem is the first check to fail.
         return put_big_rho_restrictions2(matrix_view<const int32_t>(nullptr, 0, 0), p, e, 1, 1, 1, 1);
       },
       "The value of the argument 'sitem',   1, is out of range.\nThe valid range is 1 to    0."},
  };
  for (const auto& c : cases) expect_refusal(c);

  // The getters check their indices in argument order as well.
  param_type p = both_sides();
  dynamic_array<int32_t, 2> out;
  error_type err;
  // Only stratum, the last index, is out of range, so the earlier indices passed their checks.
  EXPECT_EQ(get_big_rho_restrictions2(out, p, err, 1, 1, 1, 3), -1);
  EXPECT_EQ(msg(err), "The value of the argument 'stratum' (group),   3, is out of range.\n"
                      "The valid range is 1 to    2.\n"
                      "OCCURRED IN: get_big_rho_restrictions2 in MOD param");
  // The refused getter did not allocate the caller's array.
  EXPECT_FALSE(out.allocated());
}

// Writing a slice must change only that slice's cells, and reading it back must return the view's
// values in the view's order.
TEST(RestrictionSlices, OnlyTheChosenItemChanges) {
  param_type p = both_sides();
  error_type err;
  // nc x nrcmax codes for class item 2 of group 2, negative ones included.
  const std::vector<int32_t> x = {5, -6, 7, 8, 0, 9};
  // Writes class item 2 of group 2 of rho.
  ASSERT_EQ(put_rho_restrictions2(matrix_view<const int32_t>(x.data(), 2, 3), p, err, 2, 2), 0);
  for (int j = 1; j <= 2; ++j)
    for (int c = 1; c <= 2; ++c)
      for (int k = 1; k <= 3; ++k)
        for (int g = 1; g <= 2; ++g) {
          // The view is first-index-fastest, so element (c, k) is at (c-1) + 2*(k-1); for example
          // (2, 3) is at 1 + 4 = 5, which holds 9.
          const int32_t want = (j == 2 && g == 2) ? x[static_cast<size_t>((c - 1) + 2 * (k - 1))] : 1;
          EXPECT_EQ(p.rho_restrictions(j, c, k, g), want) << j << c << k << g;
        }
  dynamic_array<int32_t, 2> out;
  // Reading the same slice back gives a 2x3 array equal to x.
  ASSERT_EQ(get_rho_restrictions2(out, p, err, 2, 2), 0);
  EXPECT_EQ(extents(out), (std::vector<int64_t>{2, 3}));
  EXPECT_EQ(values(out), x);

  // big_rho: status item 1, time 3, class 2, group 1.
  std::vector<int32_t> y(12);
  // y holds 10 to 21, none equal to the default 1, so counting cells that differ from 1 counts
  // exactly the written cells.
  for (size_t i = 0; i < y.size(); ++i) y[i] = static_cast<int32_t>(10 + i);
  ASSERT_EQ(put_big_rho_restrictions2(matrix_view<const int32_t>(y.data(), 3, 4), p, err, 1, 3, 2, 1), 0);
  int64_t changed = 0;
  for (int64_t e = 0; e < p.big_rho_restrictions.size(); ++e) changed += p.big_rho_restrictions.data()[e] != 1;
  // 12 = NS x nrsmax = 3 x 4: only the chosen slice changed.
  EXPECT_EQ(changed, 12);
  // Row 3, column 4 is at offset 2 + 3*3 = 11 of y, which holds 10 + 11 = 21.
  EXPECT_EQ(p.big_rho_restrictions(1, 3, 4, 3, 2, 1), 21);
  // Row 1, column 1 is offset 0, which holds 10.
  EXPECT_EQ(p.big_rho_restrictions(1, 1, 1, 3, 2, 1), 10);
  ASSERT_EQ(get_big_rho_restrictions2(out, p, err, 1, 3, 2, 1), 0);
  EXPECT_EQ(extents(out), (std::vector<int64_t>{3, 4}));
  EXPECT_EQ(values(out), y);
  EXPECT_EQ(get_error_status(err), 0);
}

// A setter whose allocation fails leaves its field without storage; a later slice put then
// rebuilds the whole array.
TEST(RestrictionStorage, FailedAllocationLeavesTheFieldAbsentAndASliceRecreatesIt) {
  param_type p = both_sides();
  error_type err;
  // The storage seam is made to fail an allocation, and the put then fails.
  storage_seam::fail_allocation_after(1);
  EXPECT_EQ(put_rho_restrictions(codes<4>(kRho, 3), p, err), -1);
  // Reset before anything else runs, so later allocations in this test succeed.
  storage_seam::reset();
  // The message names the field and the allocator that failed.
  EXPECT_EQ(msg(err), alloc_failure("put_rho_restrictions: param%rho_restrictions", "int4_alloc"));
  EXPECT_FALSE(p.rho_restrictions.allocated());

  error_type ok;
  const std::vector<int32_t> x(6, 0);
  // Writes zeros into class item 1 of group 2; this works even though the full array is gone.
  ASSERT_EQ(put_rho_restrictions2(matrix_view<const int32_t>(x.data(), 2, 3), p, ok, 1, 2), 0);
  ASSERT_TRUE(p.rho_restrictions.allocated());
  int64_t zeros = 0, ones = 0;
  for (int32_t v : values(p.rho_restrictions)) (v == 0 ? zeros : ones) += 1;
  EXPECT_EQ(zeros, 6);
  // The array has 2*2*3*2 = 24 cells: the 6 written zeros and 18 nonzero cells from the rebuild.
  EXPECT_EQ(ones, 18);

  // A getter whose caller's array cannot be allocated adds only the allocation's lines.
  dynamic_array<int32_t, 2> out;
  error_type g;
  storage_seam::fail_allocation_after(1);
  // The getter allocates the caller's array for the stored gamma codes, and that allocation is the
  // one that fails.
  EXPECT_EQ(get_gamma_restrictions(out, p, g), -1);
  storage_seam::reset();
  EXPECT_EQ(msg(g), alloc_failure("get_gamma_restrictions: gamma_restrictions", "int2_alloc"));
}

// Each equal-across setter is refused on an unshaped set and on a set that lacks the array it
// applies to.
TEST(EqualAcross, SettersNeedAShapeAndTheirArray) {
  using setter = int32_t (*)(logical, param_type&, error_type&);
  const std::vector<std::tuple<const char*, setter, const char*>> setters = {
      {"put_rho_equal_across_strata", put_rho_equal_across_strata, "rho"},
      {"put_big_rho_equal_across_strata", put_big_rho_equal_across_strata, "big_rho"},
      {"put_big_rho_equal_across_time", put_big_rho_equal_across_time, "big_rho"},
      {"put_big_rho_equal_across_class", put_big_rho_equal_across_class, "big_rho"},
  };
  std::vector<refusal> cases;
  for (const auto& [routine, put, array] : setters) {
    // put is copied into a named capture because a structured binding cannot be captured directly
    // before C++20.
    const auto call = [put = put](param_type& p, error_type& e) { return put(true, p, e); };
    cases.push_back({routine, unshaped_set, routine, call, kUnshaped});
    // rho needs class items, so its setting is refused on the status-only fixture; the big_rho
    // settings are refused on the class-only fixture.
    cases.push_back({routine, std::string(array) == "rho" ? status_side : class_side, routine,
                     call,
                     "The " + std::string(array) +
                         " array has not yet been specified\nin the parameter set provided."});
  }
  for (const auto& c : cases) expect_refusal(c);
}

// Each setting starts false after shaping, keeps the raw 32-bit value it is given, and is reset by
// put_dims.
TEST(EqualAcross, SettingsRoundTripAndPutDimsClearsThem) {
  using setter = int32_t (*)(logical, param_type&, error_type&);
  using getter = int32_t (*)(logical&, const param_type&, error_type&);
  const std::vector<std::pair<setter, getter>> pairs = {
      {put_rho_equal_across_strata, get_rho_equal_across_strata},
      {put_big_rho_equal_across_strata, get_big_rho_equal_across_strata},
      {put_big_rho_equal_across_time, get_big_rho_equal_across_time},
      {put_big_rho_equal_across_class, get_big_rho_equal_across_class},
  };
  param_type p = both_sides();
  error_type err;
  for (size_t i = 0; i < pairs.size(); ++i) {
    logical v = true;
    // The getter overwrites the caller's true with the stored false.
    ASSERT_EQ(pairs[i].second(v, p, err), 0);
    EXPECT_FALSE(bool(v));
    // The caller's 32-bit value is stored as given.
    ASSERT_EQ(pairs[i].first(logical::from_raw(static_cast<int32_t>(2 * i + 1)), p, err), 0);
  }
  for (size_t i = 0; i < pairs.size(); ++i) {
    logical v;
    ASSERT_EQ(pairs[i].second(v, p, err), 0);
    // The raw value, not just its truth, comes back.
    EXPECT_EQ(v.value, static_cast<int32_t>(2 * i + 1));
  }
  // Settings are independent: changing one leaves the others.
  ASSERT_EQ(put_big_rho_equal_across_time(false, p, err), 0);
  // 3 and 7 are the values stored for pairs 1 and 3, untouched by the change to pair 2.
  EXPECT_EQ(p.big_rho_equal_across_strata.value, 3);
  EXPECT_EQ(p.big_rho_equal_across_class.value, 7);

  const std::vector<int32_t> dims = {2, 2, 3, 1, 1, 1, 2, 2, 3, 3, 2, 2, 4};
  // Shaping the set again must reset all four settings to false.
  ASSERT_EQ(put_dims(dims, p, err), 0);
  for (const auto& [put, get] : pairs) {
    logical v = true;
    ASSERT_EQ(get(v, p, err), 0);
    EXPECT_FALSE(bool(v));
  }
  // Getters work on an unshaped set and never write to the record.
  ASSERT_EQ(nullify_param(p, err), 0);
  for (const auto& [put, get] : pairs) {
    logical v = true;
    // Unlike the restriction getters, these return 0 with no array behind them and give false.
    EXPECT_EQ(get(v, p, err), 0);
    EXPECT_FALSE(bool(v));
  }
  // None of the calls in this test left an error in the shared record.
  EXPECT_EQ(get_error_status(err), 0);
}

}  // namespace
}  // namespace zoq::param
