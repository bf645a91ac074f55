// One-slice setters and getters: order of the checks, their messages, and that only the
// addressed slice changes.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "core/model/param.h"
#include "tests/model/param_test_util.h"

namespace zoq::param {
namespace {
using namespace zoq::param::testing;

// A slice of the given shape, rows filled with `row` (repeated to the number of columns).
dynamic_array<double, 2> slice(int32_t rows, int32_t cols, std::vector<double> row = {}) {
  // Every row gets the values of row, column by column. Columns beyond row.size() keep whatever
  // make gave them, and so does every cell when row is empty. Example: slice(2, 3, {0.5, 0.5,
  // 0.2}) gives two rows of 0.5, 0.5, 0.2, so row 1 sums to 1.2.
  auto a = make<2>({rows, cols});
  for (int32_t i = 1; i <= rows; ++i)
    for (int32_t j = 1; j <= cols && static_cast<size_t>(j) <= row.size(); ++j) a(i, j) = row[j - 1];
  return a;
}
// Columns filled with `col`.
dynamic_array<double, 2> slice_by_cols(int32_t rows, int32_t cols, std::vector<double> col) {
  // Every column is a copy of col, so col needs at least rows values. Example: slice_by_cols(2, 2,
  // {0.3, 0.3}) gives four cells of 0.3. Each row and each column then sums to 0.6.
  auto a = make<2>({rows, cols});
  for (int32_t j = 1; j <= cols; ++j)
    for (int32_t i = 1; i <= rows; ++i) a(i, j) = col[i - 1];
  return a;
}

// The seven stored probability and coefficient arrays, in a fixed order: rho, delta, tau, big_rho,
// beta, delta_beta, tau_beta. The index k that run_table streams on a mismatch refers to this
// order.
std::vector<std::vector<double>> stored(const param_type& p) {
  return {values(p.rho), values(p.delta), values(p.tau), values(p.big_rho), values(p.beta),
          values(p.delta_beta), values(p.tau_beta)};
}

// Each case starts from a fresh shaped_set, so no case sees what an earlier one stored. An empty
// expected message means success with status 0. Otherwise the status must be -1, and every stored
// array must keep its exact bits.
void run_table(const std::vector<put_case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    param_type p = shaped_set();
    const auto before = stored(p);
    error_type err;
    const int32_t status = c.call(p, err);
    EXPECT_EQ(msg(err), c.expected);
    EXPECT_EQ(status, c.expected.empty() ? 0 : -1);
    // Successful cases are not compared, because they are meant to change one slice.
    if (!c.expected.empty()) {
      const auto after = stored(p);
      for (size_t k = 0; k < before.size(); ++k) EXPECT_TRUE(same_bits(before[k], after[k])) << k;
    }
  }
}

// nc = ns = 2, nrcmax = nrsmax = 3, nt = 2, nstr = 2; class item 2 and status item 1 have two
// categories.
TEST(ProbabilitySlices, ChecksInOrderWithTheirMessages) {
  // Wraps a dynamic_array in a view. A temporary slice(...) lives until the end of the full
  // expression, so it outlives the put call that reads it.
  const auto v = [](const dynamic_array<double, 2>& a) { return view(a); };
  run_table({
      // put_rho2 checks its indices before the shape.
      {"rho2 citem before shape",
       [&](param_type& p, error_type& e) { return put_rho2(v(slice(5, 1)), p, e, 3, 0); },
       "The value of the argument 'citem',   3, is out of range.\nThe valid range is 1 to    2." +
           at("put_rho2")},
      {"rho2 stratum zero",
       [&](param_type& p, error_type& e) { return put_rho2(v(slice(5, 1)), p, e, 1, 0); },
       "The value of the argument 'stratum' (group),   0, is out of range.\nThe valid range is 1 "
       "to    2." +
           at("put_rho2")},
      {"rho2 rows",
       [&](param_type& p, error_type& e) { return put_rho2(v(slice(3, 3)), p, e, 1, 1); },
       "The rho2 array has    3 rows;\nThe number of rows must be equal to NC =   2." +
           at("put_rho2")},
      {"rho2 columns",
       [&](param_type& p, error_type& e) { return put_rho2(v(slice(2, 2)), p, e, 1, 1); },
       "The rho2 array has    2 columns;\nThe number of columns must be equal to nrcmax =   3." +
           at("put_rho2")},
      {"rho2 sum just too large",
       [&](param_type& p, error_type& e) {
         // 1.00001 is 1e-5 over, and it is refused. The next case is 5e-7 under, and it is
         // accepted. So the tolerance on the sum lies between these two deviations.
         return put_rho2(v(slice(2, 3, {1.00001, 0, 0})), p, e, 1, 1);
       },
       "Row    1 in the rho2 array\nsums to       1.0000100000; it should sum to 1.0." +
           at("put_rho2")},
      {"rho2 sum within the tolerance",
       [&](param_type& p, error_type& e) {
         return put_rho2(v(slice(2, 3, {1.0 - 5e-7, 0, 0})), p, e, 1, 1);
       },
       ""},
      {"rho2 sign after a good sum",
       [&](param_type& p, error_type& e) {
         // The row sums to 1.5 - 0.5 + 0 = 1.0, so only the sign check can fire. This shows the
         // sum is checked before the sign.
         return put_rho2(v(slice(2, 3, {1.5, -0.5, 0})), p, e, 1, 1);
       },
       "The item in row    1, column    2\nin the rho2 array is negative." + at("put_rho2")},
      // Item 2 has two categories, but every column of the slice counts.
      {"rho2 counts the cell beyond the item's categories",
       [&](param_type& p, error_type& e) {
         // 0.5 + 0.3 + 0.2 = 1.0. The third cell counts toward the sum even though item 2 has only
         // two categories.
         return put_rho2(v(slice(2, 3, {0.5, 0.3, 0.2})), p, e, 2, 2);
       },
       ""},
      {"rho2 rejects an extra cell that breaks the sum",
       [&](param_type& p, error_type& e) {
         // 0.5 + 0.5 + 0.2 = 1.2. The third cell is not ignored, so the row is refused.
         return put_rho2(v(slice(2, 3, {0.5, 0.5, 0.2})), p, e, 2, 2);
       },
       "Row    1 in the rho2 array\nsums to       1.2000000000; it should sum to 1.0." +
           at("put_rho2")},
      {"rho2 NaN fails the sum",
       [&](param_type& p, error_type& e) {
         // The NaN makes the row sum NaN, and the sum check refuses it. The message prints NaN
         // right-aligned in the same field as a number.
         return put_rho2(v(slice(2, 3, {1.0, 0.0, std::numeric_limits<double>::quiet_NaN()})), p,
                         e, 1, 1);
       },
       "Row    1 in the rho2 array\nsums to                NaN; it should sum to 1.0." +
           at("put_rho2")},
      // The other members check the shape and the values before the indices.
      {"delta2 shape before stratum",
       [&](param_type& p, error_type& e) { return put_delta2(v(slice(3, 2)), p, e, 9); },
       "The delta2 array has    3 rows;\nThe number of rows must be equal to NS =   2." +
           at("put_delta2")},
      {"delta2 column sum",
       [&](param_type& p, error_type& e) {
         // Column 1 sums to 1.0. Setting cell (2, 2) to 0.4 makes column 2 sum to 0.5 + 0.4 = 0.9.
         // Unlike rho2, which sums rows, delta2 sums columns.
         auto x = slice_by_cols(2, 2, {0.5, 0.5});
         x(2, 2) = 0.4;
         return put_delta2(v(x), p, e, 1);
       },
       "Column    2 in the delta2 array\nsums to       0.9000000000; it should sum to 1.0." +
           at("put_delta2")},
      {"delta2 sign",
       [&](param_type& p, error_type& e) {
         // Each column is 1.25 - 0.25 = 1.0, so the sum passes. Both cells in row 2 are negative,
         // and the first one reported is row 2, column 1.
         return put_delta2(v(slice_by_cols(2, 2, {1.25, -0.25})), p, e, 1);
       },
       "The item in row    2, column    1\nin the delta2 array is negative." + at("put_delta2")},
      {"delta2 stratum after the values",
       [&](param_type& p, error_type& e) {
         // The values are valid, and stratum 3 exceeds nstr = 2. The stratum is refused only once
         // the values have passed.
         return put_delta2(v(slice_by_cols(2, 2, {0.5, 0.5})), p, e, 3);
       },
       "The value of the argument 'stratum' (group),   3, is out of range.\nThe valid range is 1 "
       "to    2." +
           at("put_delta2")},
      {"tau2 shape before a bad sum",
       [&](param_type& p, error_type& e) { return put_tau2(v(slice(2, 3)), p, e, 1, 1, 1); },
       "The tau2 array has    3 columns;\nThe number of columns must be equal to NS =   2." +
           at("put_tau2")},
      {"tau2 sum before the transition",
       [&](param_type& p, error_type& e) {
         // Each column sums to 0.3 + 0.3 = 0.6, and the message numbers it "Row 1". It is reported
         // even though transition 5 is out of range, so the sum comes before the transition check.
         return put_tau2(v(slice_by_cols(2, 2, {0.3, 0.3})), p, e, 5, 1, 1);
       },
       "Row    1 in the tau2 array\nsums to       0.6000000000; it should sum to 1.0." +
           at("put_tau2")},
      {"tau2 sign names the row as a column",
       [&](param_type& p, error_type& e) {
         // Each column is 1.2 - 0.2 = 1.0, so the sum passes. The negative cell sits at row 2,
         // column 1, and the expected message gives these numbers as "column 2, row 1".
         return put_tau2(v(slice_by_cols(2, 2, {1.2, -0.2})), p, e, 1, 1, 1);
       },
       "The item in column    2, row    1\nin the tau2 array is negative." + at("put_tau2")},
      {"tau2 transition beyond nt-1",
       [&](param_type& p, error_type& e) {
         // Transitions run from 1 to nt - 1. With nt = 2, transition 2 is one past the end.
         return put_tau2(v(slice_by_cols(2, 2, {0.5, 0.5})), p, e, 2, 1, 1);
       },
       "The value of the argument 'transition',   2, is out of range.\nThe valid range is 1 to    "
       "1." +
           at("put_tau2")},
      {"tau2 class",
       [&](param_type& p, error_type& e) {
         // -1000 needs five characters, so the four-character field prints asterisks.
         return put_tau2(v(slice_by_cols(2, 2, {0.5, 0.5})), p, e, 1, -1000, 1);
       },
       "The value of the argument 'clss',****, is out of range.\nThe valid range is 1 to    2." +
           at("put_tau2")},
      {"big_rho2 columns",
       [&](param_type& p, error_type& e) { return put_big_rho2(v(slice(2, 2)), p, e, 1, 1, 1, 1); },
       "The big_rho2 array has    2 columns;\nThe number of columns must be equal to nrsmax =   3." +
           at("put_big_rho2")},
      {"big_rho2 counts every column",
       [&](param_type& p, error_type& e) {
         // All three columns count: 0.5 + 0.5 + 0.2 = 1.2.
         return put_big_rho2(v(slice(2, 3, {0.5, 0.5, 0.2})), p, e, 1, 1, 1, 1);
       },
       "Row    1 in the big_rho2 array\nsums to       1.2000000000; it should sum to 1.0." +
           at("put_big_rho2")},
      {"big_rho2 sign",
       [&](param_type& p, error_type& e) {
         auto x = slice(2, 3, {0.5, 0.5, 0.0});
         // Row 1 sums to 0.5 + 0.5 + 0 = 1.0, and row 2 to 1.0 + 0.5 - 0.5 = 1.0. So only the
         // negative cell at (2, 3) is reported.
         x(2, 1) = 1.0, x(2, 2) = 0.5, x(2, 3) = -0.5;
         return put_big_rho2(v(x), p, e, 1, 1, 1, 1);
       },
       "The item in row    2, column    3\nin the big_rho2 array is negative." +
           at("put_big_rho2")},
      {"big_rho2 time beyond nt",
       [&](param_type& p, error_type& e) {
         // The second index is the time. Its range goes up to nt = 2, unlike a transition, which
         // stops at nt - 1.
         return put_big_rho2(v(slice(2, 3, {0.5, 0.5, 0.0})), p, e, 2, 3, 1, 1);
       },
       "The value of the argument 'time',   3, is out of range.\nThe valid range is 1 to    2." +
           at("put_big_rho2")},
      {"big_rho2 item index too wide for its field",
       [&](param_type& p, error_type& e) {
         // 10000 does not fit the four-character field, so it prints as asterisks.
         return put_big_rho2(v(slice(2, 3, {0.5, 0.5, 0.0})), p, e, 10000, 1, 1, 1);
       },
       "The value of the argument 'sitem',****, is out of range.\nThe valid range is 1 to    2." +
           at("put_big_rho2")},
      {"big_rho2 last time is valid",
       [&](param_type& p, error_type& e) {
         // Every index is at its upper bound (item 2, time 2 = nt, class 2, group 2), and the call
         // is accepted.
         return put_big_rho2(v(slice(2, 3, {0.5, 0.5, 0.0})), p, e, 2, 2, 2, 2);
       },
       ""},
  });
}

TEST(ProbabilitySlices, GettersCheckPresenceThenIndices) {
  param_type p;
  error_type err;
  auto out = make<2>({1, 1}, 4.0);
  // A set that was never shaped is refused with the unshaped message before the 1 x 1 slice or any
  // index is looked at.
  EXPECT_EQ(put_tau2(view(out), p, err, 1, 1, 1), -1);
  EXPECT_EQ(msg(err), kUnshaped + at("put_tau2"));
  clear_error(err);
  // A latent class set holds no big_rho: missing, whatever the indices.
  ASSERT_EQ(put_dims(std::vector<int32_t>{1, 0, 1, 0, 0, 0, 1, 2, 1, 2}, p, err), 0);
  // All four indices are 0 and out of range. The missing array is still the error reported, so
  // presence is checked first.
  EXPECT_EQ(get_big_rho2(out, p, err, 0, 0, 0, 0), -1);
  EXPECT_EQ(msg(err), "The big_rho array has not yet been specified\nin the parameter set "
                      "provided." + at("get_big_rho2"));
  // A refused get leaves the caller's array as it was.
  EXPECT_EQ(out(1, 1), 4.0);
  clear_error(err);
  // One time: no transition is valid.
  ASSERT_EQ(put_dims(std::vector<int32_t>{0, 1, 1, 0, 0, 0, 1, 1, 2, 2}, p, err), 0);
  // With nt = 1 the valid range is 1 to 0, so no transition is accepted.
  EXPECT_EQ(get_tau2(out, p, err, 1, 1, 1), -1);
  EXPECT_EQ(msg(err), "The value of the argument 'transition',   1, is out of range.\nThe valid "
                      "range is 1 to    0." + at("get_tau2"));
  clear_error(err);
  p = shaped_set();
  // -999 fills the four-character field exactly, with no leading space.
  EXPECT_EQ(get_rho2(out, p, err, 1, -999), -1);
  EXPECT_EQ(msg(err), "The value of the argument 'stratum' (group),-999, is out of range.\nThe "
                      "valid range is 1 to    2." + at("get_rho2"));
}

TEST(ProbabilitySlices, OnlyTheAddressedSliceChanges) {
  param_type p = shaped_set();
  error_type err;
  // A copy of big_rho taken before the put, so each untouched cell can be compared afterwards.
  auto before = clone(p.big_rho);
  auto x = slice(2, 3, {0.2, 0.3, 0.5});
  // Rows are statuses and columns are categories. Row 1 is 0.2 + 0.3 + 0.5 and row 2 is 0 + 1 + 0,
  // so both sum to 1.
  x(2, 1) = 0.0, x(2, 2) = 1.0, x(2, 3) = 0.0;
  // Indices are item 2, time 1, class 2, group 1. This is the block the loop below skips.
  ASSERT_EQ(put_big_rho2(view(x), p, err, 2, 1, 2, 1), 0) << msg(err);
  // The 7 x 7 array is sized wrongly on purpose. Its values can only equal x's after the get
  // reshapes it to 2 x 3.
  auto back = make<2>({7, 7});
  ASSERT_EQ(get_big_rho2(back, p, err, 2, 1, 2, 1), 0);
  EXPECT_EQ(values(back), values(x));
  // big_rho is indexed (item, status, category, time, class, group), with extents 2, 2, 3, 2, 2,
  // 2. Every cell outside the addressed block must equal its copy.
  for (int g = 1; g <= 2; ++g)
    for (int c = 1; c <= 2; ++c)
      for (int t = 1; t <= 2; ++t)
        for (int k = 1; k <= 3; ++k)
          for (int s = 1; s <= 2; ++s)
            for (int i = 1; i <= 2; ++i) {
              if (i == 2 && t == 1 && c == 2 && g == 1) continue;
              EXPECT_EQ(p.big_rho(i, s, k, t, c, g), before(i, s, k, t, c, g));
            }

  // A missing array is created with zeros around the slice.
  p.tau.release();
  // tau was released just above, so this put has to create it. Indices are transition 1, class 2,
  // group 2.
  auto t2 = slice_by_cols(2, 2, {0.25, 0.75});
  ASSERT_EQ(put_tau2(view(t2), p, err, 1, 2, 2), 0);
  ASSERT_EQ(get_tau2(back, p, err, 1, 2, 2), 0);
  EXPECT_EQ(values(back), values(t2));
  // Class 1 was never put, so it reads as the zeros the put created around the slice.
  ASSERT_EQ(get_tau2(back, p, err, 1, 1, 2), 0);
  EXPECT_EQ(values(back), std::vector<double>(4, 0.0));

  // delta2 reads the columns of one group.
  ASSERT_EQ(put_delta2(view(slice_by_cols(2, 2, {0.9, 0.1})), p, err, 2), 0);
  // delta is (status, class, group). The slice's column j is class j, and its row 1 holds 0.9, so
  // group 2, class 2, status 1 is 0.9.
  EXPECT_EQ(p.delta(1, 2, 2), 0.9);
  // Group 1 was not addressed and keeps its earlier 0.5.
  EXPECT_EQ(p.delta(1, 2, 1), 0.5);
  // A rho2 slice is nc x nrcmax, here 2 x 3, even for item 2 with two categories. Its extra cell
  // reads 0.
  ASSERT_EQ(get_rho2(back, p, err, 2, 1), 0);
  EXPECT_EQ(back.extent(1), 2);
  EXPECT_EQ(back.extent(2), 3);
  EXPECT_EQ(back(1, 3), 0.0);  // item 2 has two categories
}

TEST(CoefficientSlices, ChecksInOrderWithTheirMessages) {
  // Same view wrapper as in the probability test.
  const auto v = [](const dynamic_array<double, 2>& a) { return view(a); };
  // ncov = ncov_delta = ncov_tau = 1, nc = ns = 2, nt = 2, nstr = 2.
  run_table({
      {"beta2 rows before the index",
       [&](param_type& p, error_type& e) { return put_beta2(v(slice(1, 2)), p, e, 0); },
       "The beta2 array has    1 rows;\nThe number of rows must be equal to NCOV+1 =   2." +
           at("put_beta2")},
      {"beta2 columns",
       [&](param_type& p, error_type& e) { return put_beta2(v(slice(2, 3)), p, e, 1); },
       "The beta2 array has    3 columns;\nThe number of columns must be equal to NC =   2." +
           at("put_beta2")},
      {"beta2 stratum",
       [&](param_type& p, error_type& e) { return put_beta2(v(slice(2, 2)), p, e, 3); },
       "The value of the argument 'stratum' (group),   3, is out of range.\nThe valid range is 1 "
       "to    2." +
           at("put_beta2")},
      {"delta_beta2 rows",
       [&](param_type& p, error_type& e) { return put_delta_beta2(v(slice(3, 2)), p, e, 1, 1); },
       "The delta_beta2 array has    3 rows;\nThe number of rows must be equal to ncov_delta + 1 "
       "=   2." +
           at("put_delta_beta2")},
      {"delta_beta2 class before stratum",
       [&](param_type& p, error_type& e) { return put_delta_beta2(v(slice(2, 2)), p, e, 3, 3); },
       "The value of the argument 'clss',   3, is out of range.\nThe valid range is 1 to    2." +
           at("put_delta_beta2")},
      {"tau_beta2 columns",
       [&](param_type& p, error_type& e) {
         return put_tau_beta2(v(slice(2, 3)), p, e, 1, 1, 1, 1);
       },
       "The tau_beta2 array has    3 columns;\nThe number of columns must be equal to NS =   2." +
           at("put_tau_beta2")},
      {"tau_beta2 rows",
       [&](param_type& p, error_type& e) {
         return put_tau_beta2(v(slice(1, 2)), p, e, 1, 1, 1, 1);
       },
       "The tau_beta2 array has    1 rows;\nThe number of rows must be equal to ncov_tau+1 =   2." +
           at("put_tau_beta2")},
      {"tau_beta2 status in argument order",
       [&](param_type& p, error_type& e) {
         // The first and third indices are both 3, which is out of range with nc = ns = 2. The
         // setter reports 'status'. The getter at the end of this test gets the same indices and
         // reports 'clss'.
         return put_tau_beta2(v(slice(2, 2)), p, e, 3, 1, 3, 1);
       },
       "The value of the argument 'status',   3, is out of range.\nThe valid range is 1 to    2." +
           at("put_tau_beta2")},
      {"any value is stored",
       [&](param_type& p, error_type& e) {
         // -1e300 and infinity pass. Coefficients get no range check, and they read back exactly.
         auto x = slice(2, 2, {-1e300, std::numeric_limits<double>::infinity()});
         if (put_tau_beta2(v(x), p, e, 2, 1, 2, 1) != 0) return -1;
         dynamic_array<double, 2> back;
         if (get_tau_beta2(back, p, e, 2, 1, 2, 1) != 0) return -1;
         // Returning -2 on a mismatch gives a status other than the expected 0, so the case fails.
         return values(back) == values(x) ? 0 : -2;
       },
       ""},
  });

  param_type p = shaped_set();
  error_type err;
  dynamic_array<double, 2> out;
  // The getter checks the class first.
  EXPECT_EQ(get_tau_beta2(out, p, err, 3, 1, 3, 1), -1);
  EXPECT_NE(msg(err).find("'clss',   3,"), std::string::npos) << msg(err);
}

TEST(CoefficientSlices, MissingArraysAndNoTransitions) {
  error_type err;
  param_type p;
  // Latent class shape with ncov = 2, nc = 3: a 2 x 3 slice is one row short.
  ASSERT_EQ(put_dims(std::vector<int32_t>{1, 0, 1, 2, 0, 0, 1, 3, 1, 2}, p, err), 0);
  // ncov = 2 needs ncov + 1 = 3 rows, and the slice has 2.
  EXPECT_EQ(put_beta2(view(slice(2, 3)), p, err, 1), -1);
  EXPECT_EQ(msg(err), "The beta2 array has    2 rows;\nThe number of rows must be equal to "
                      "NCOV+1 =   3." + at("put_beta2"));
  clear_error(err);
  dynamic_array<double, 2> out;
  // This shape does not hold a delta_beta array. Absence is reported even with both indices 0.
  EXPECT_EQ(get_delta_beta2(out, p, err, 0, 0), -1);
  EXPECT_EQ(msg(err), "The delta_beta array has not yet been specified\nin the parameter set "
                      "provided." + at("get_delta_beta2"));
  clear_error(err);
  // A put creates the missing array; the other slices read back as zeros.
  auto x = slice(1, 1, {-3.5});
  // The shape is 1 x 1: ncov_delta + 1 = 1 row and ns = 1 column. The indices are class 2 of nc =
  // 3 and stratum 1.
  ASSERT_EQ(put_delta_beta2(view(x), p, err, 2, 1), 0) << msg(err);
  ASSERT_EQ(get_delta_beta2(out, p, err, 2, 1), 0);
  EXPECT_EQ(out(1, 1), -3.5);
  // Class 1 was never put, so it reads as 0 in the created array.
  ASSERT_EQ(get_delta_beta2(out, p, err, 1, 1), 0);
  EXPECT_EQ(out(1, 1), 0.0);
  // One time: no transition can be addressed.
  EXPECT_EQ(put_tau_beta2(view(slice(1, 1)), p, err, 1, 1, 1, 1), -1);
  // The 1 x 1 slice fits, since ncov_tau + 1 = 1 row and ns = 1 column. Only the transition fails,
  // because with nt = 1 the range is 1 to 0.
  EXPECT_EQ(msg(err), "The value of the argument 'transition',   1, is out of range.\nThe valid "
                      "range is 1 to    0." + at("put_tau_beta2"));
}

}  // namespace
}  // namespace zoq::param
