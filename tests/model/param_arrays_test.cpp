// Whole-array setters and getters of a parameter set: shape, sum and sign checks with their
// exact messages, and that a refused put leaves the stored array as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/model/param.h"
#include "tests/model/param_test_util.h"

namespace zoq::param {
namespace {
using namespace zoq::param::testing;

// Each case runs on a fresh shaped_set and gives its expected message, empty for a put that must
// succeed. Together the cases fix the order of checks: shape first, dimension by dimension, then
// each distribution's sum and after that its signs.
TEST(ProbabilityArrays, ChecksInOrderWithTheirMessages) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<put_case> cases = {
      // Shape: the first wrong dimension is reported, before any value.
      {"gamma rows", [](param_type& p, error_type& e) { return put_gamma(make<2>({3, 1}, -1), p, e); },
       "The gamma array has    3 rows;\nThe number of rows must be equal to NC =   2." + at("put_gamma")},
      {"gamma columns", [](param_type& p, error_type& e) { return put_gamma(make<2>({2, 1}), p, e); },
       "The gamma array has    1 columns;\nThe number of columns must be equal to nstr =   2." +
           at("put_gamma")},
      {"rho second extent before values",
       [](param_type& p, error_type& e) { return put_rho(make<4>({2, 1, 3, 2}, -1), p, e); },
       "Dimension 2 of the rho array is    1;\nThis must be equal to NC =   2." + at("put_rho")},
      {"rho extent too wide for its field",
       [](param_type& p, error_type& e) { return put_rho(make<4>({10000, 0, 0, 0}), p, e); },
       "Dimension 1 of the rho array is ****;\nThis must be equal to NCI =   2." + at("put_rho")},
      {"delta third extent",
       [](param_type& p, error_type& e) { return put_delta(make<3>({2, 2, 1}), p, e); },
       "Dimension 3 of the delta array is    1;\nThis must be equal to NSTR =   2." + at("put_delta")},
      {"tau transitions",
       [](param_type& p, error_type& e) { return put_tau(make<5>({2, 2, 2, 2, 2}), p, e); },
       "Dimension 3 of the tau array is    2;\nThis must be equal to NT-1 =   1." + at("put_tau")},
      {"big_rho categories",
       [](param_type& p, error_type& e) { return put_big_rho(make<6>({2, 2, 2, 2, 2, 2}), p, e); },
       "Dimension 3 of the big_rho array is    2;\nThis must be equal to NRSMAX =   3." +
           at("put_big_rho")},

      // Sums come before signs, distribution by distribution.
      {"gamma sum of group 2",
       [](param_type& p, error_type& e) {
         auto g = clone(p.gamma);
         // Column 2 becomes 0.5 + 0.4 = 0.9, outside the tolerance.
         g(1, 2) = 0.5, g(2, 2) = 0.4;
         return put_gamma(g, p, e);
       },
       "Column    2 in the gamma array\nsums to       0.9000000000; it should sum to 1.0." +
           at("put_gamma")},
      {"gamma sign",
       [](param_type& p, error_type& e) {
         auto g = clone(p.gamma);
         // Column 1 still sums to 1.5 − 0.5 = 1, so only the sign check catches row 2.
         g(1, 1) = 1.5, g(2, 1) = -0.5;
         return put_gamma(g, p, e);
       },
       "The item in row    2, column    1\nin the gamma array is negative." + at("put_gamma")},
      {"gamma negative with a bad sum reports the sum",
       [](param_type& p, error_type& e) {
         auto g = clone(p.gamma);
         // Column 1 sums to 0 and is reported as a sum fault, although it also holds a negative
         // and column 2 holds -1. So column 1's sum is checked before its signs and before column
         // 2.
         g(1, 1) = -0.5, g(2, 1) = 0.5;
         g(2, 2) = -1.0;
         return put_gamma(g, p, e);
       },
       "Column    1 in the gamma array\nsums to       0.0000000000; it should sum to 1.0." +
           at("put_gamma")},
      {"NaN fails the sum",
       [nan](param_type& p, error_type& e) {
         auto g = clone(p.gamma);
         // NaN turns the column sum into NaN, which no tolerance comparison accepts; the sum field
         // prints NaN.
         g(2, 1) = nan;
         return put_gamma(g, p, e);
       },
       "Column    1 in the gamma array\nsums to                NaN; it should sum to 1.0." +
           at("put_gamma")},
      {"sum 1 - 5e-7 passes",
       [](param_type& p, error_type& e) {
         auto g = clone(p.gamma);
         // 0.9999995 is 5e-7 from 1 and passes, while the 0.999998 below is 2e-6 off and fails.
         g(1, 1) = 0.5, g(2, 1) = 0.4999995;
         return put_gamma(g, p, e);
       },
       ""},
      {"sum 0.999998 fails",
       [](param_type& p, error_type& e) {
         auto g = clone(p.gamma);
         g(1, 1) = 0.5, g(2, 1) = 0.499998;
         return put_gamma(g, p, e);
       },
       "Column    1 in the gamma array\nsums to       0.9999980000; it should sum to 1.0." +
           at("put_gamma")},
      {"just inside the tolerance above 1",
       [](param_type& p, error_type& e) {
         auto g = clone(p.gamma);
         // 0.999e-6 above 1 passes and 1.001e-6 above fails, so the limit above 1 lies between
         // them.
         g(1, 1) = 0.5, g(2, 1) = 0.5 + 0.999e-6;
         return put_gamma(g, p, e);
       },
       ""},
      {"just outside the tolerance above 1",
       [](param_type& p, error_type& e) {
         auto g = clone(p.gamma);
         g(1, 1) = 0.5, g(2, 1) = 0.5 + 1.001e-6;
         return put_gamma(g, p, e);
       },
       "Column    1 in the gamma array\nsums to       1.0000010010; it should sum to 1.0." +
           at("put_gamma")},
      {"negative zero passes",
       [](param_type& p, error_type& e) {
         auto g = clone(p.gamma);
         // -0.0 compares equal to 0, so it does not count as negative.
         g(1, 1) = 1.0, g(2, 1) = -0.0;
         return put_gamma(g, p, e);
       },
       ""},
      {"tiny negative fails",
       [](param_type& p, error_type& e) {
         auto g = clone(p.gamma);
         // -1e-300 leaves the sum at 1 within tolerance but is still below 0.
         g(1, 1) = 1.0, g(2, 1) = -1e-300;
         return put_gamma(g, p, e);
       },
       "The item in row    2, column    1\nin the gamma array is negative." + at("put_gamma")},

      // rho takes only an item's own categories; the cells beyond are stored as given.
      {"rho ignores cells beyond the item's categories",
       [nan](param_type& p, error_type& e) {
         // Item 2 has 2 categories, so category 3 of its rows is beyond it; the -5 and the NaN
         // there must pass every check and come back as given.
         auto r = clone(p.rho);
         r(2, 1, 3, 1) = -5.0;
         r(2, 2, 3, 2) = nan;
         if (put_rho(r, p, e) != 0) return -1;
         dynamic_array<double, 4> back;
         if (get_rho(back, p, e) != 0) return -1;
         // same_bits compares bit patterns, so the NaN must return exactly; a mismatch returns -2,
         // which fails the expected status 0.
         return same_bits(values(back), values(r)) ? 0 : -2;
       },
       ""},
      {"rho sum over the item's own categories",
       [](param_type& p, error_type& e) {
         auto r = clone(p.rho);
         // Only categories 1 and 2 of item 2 count, so 0.5 + 0.3 = 0.8 is reported and the 0.2 in
         // category 3 is left out.
         r(2, 1, 1, 1) = 0.5, r(2, 1, 2, 1) = 0.3, r(2, 1, 3, 1) = 0.2;
         return put_rho(r, p, e);
       },
       "The 'row' for stratum (group)    1, item    2,\nclass    1 in rho sums to\n      "
       "0.8000000000; it should sum to 1.0." +
           at("put_rho")},
      {"rho sign",
       [](param_type& p, error_type& e) {
         auto r = clone(p.rho);
         // The three values sum to 1, so the sign check finds the -0.2 in category 2.
         r(1, 2, 1, 2) = 1.2, r(1, 2, 2, 2) = -0.2, r(1, 2, 3, 2) = 0.0;
         return put_rho(r, p, e);
       },
       "Rho array value for stratum (group)    2, item    1,\ncategory    2, class    2 is "
       "negative." +
           at("put_rho")},
      {"delta sum",
       [](param_type& p, error_type& e) {
         auto d = clone(p.delta);
         // Those two cells sum to 0.25 + 0.25 = 0.5.
         d(1, 2, 1) = 0.25, d(2, 2, 1) = 0.25;
         return put_delta(d, p, e);
       },
       "The 'row' for stratum (group)    1, class    2 in delta sums to\n      0.5000000000; it "
       "should sum to 1.0." +
           at("put_delta")},
      {"delta sign",
       [](param_type& p, error_type& e) {
         auto d = clone(p.delta);
         // 1.1 − 0.1 = 1 passes the sum, so the negative status 2 is what fails.
         d(1, 1, 2) = 1.1, d(2, 1, 2) = -0.1;
         return put_delta(d, p, e);
       },
       "Delta array value for stratum (group)    2, class    1,\nstatus    2 is negative." +
           at("put_delta")},
      {"tau sum",
       [](param_type& p, error_type& e) {
         auto t = clone(p.tau);
         // 0.3 + 0.3 = 0.6 for row 2.
         t(1, 2, 1, 2, 1) = 0.3, t(2, 2, 1, 2, 1) = 0.3;
         return put_tau(t, p, e);
       },
       "Row    2 for stratum (group)    1,\nclass    2, transition    1 in tau\nsums to       "
       "0.6000000000; it should sum to 1.0." +
           at("put_tau")},
      {"tau sign",
       [](param_type& p, error_type& e) {
         auto t = clone(p.tau);
         // 1.2 − 0.2 = 1, so the sign is what fails.
         t(1, 1, 1, 1, 1) = 1.2, t(2, 1, 1, 1, 1) = -0.2;
         return put_tau(t, p, e);
       },
       "Column    2, row    1 of the tau\nmatrix value for stratum (group)    1, class    "
       "1,\ntransition    1 is negative." +
           at("put_tau")},
      // big_rho takes every category up to nrsmax, also beyond an item's own.
      {"big_rho counts cells beyond the item's categories",
       [](param_type& p, error_type& e) {
         auto b = clone(p.big_rho);
         // 0.5 + 0.5 + 0.2 = 1.2 with all three categories counted.
         b(1, 1, 1, 1, 1, 1) = 0.5, b(1, 1, 2, 1, 1, 1) = 0.5, b(1, 1, 3, 1, 1, 1) = 0.2;
         return put_big_rho(b, p, e);
       },
       "The 'row' for stratum (group)   1, class   1,\ntime   1, item   1,\nstatus   1 in big_rho "
       "sums to\n      1.2000000000; it should sum to 1.0." +
           at("put_big_rho")},
      {"big_rho accepts extra cells that keep the sum",
       [](param_type& p, error_type& e) {
         auto b = clone(p.big_rho);
         // 0.5 + 0.3 + 0.2 = 1, accepted with the third cell filled.
         b(1, 1, 1, 1, 1, 1) = 0.5, b(1, 1, 2, 1, 1, 1) = 0.3, b(1, 1, 3, 1, 1, 1) = 0.2;
         return put_big_rho(b, p, e);
       },
       ""},
      {"big_rho sign",
       [](param_type& p, error_type& e) {
         auto b = clone(p.big_rho);
         // 0.6 − 0.1 + 0.5 = 1, so the sum passes and the -0.1 is reported.
         b(2, 2, 1, 2, 1, 2) = 0.6, b(2, 2, 2, 2, 1, 2) = -0.1, b(2, 2, 3, 2, 1, 2) = 0.5;
         return put_big_rho(b, p, e);
       },
       "Big rho array value for stratum (group)    2class    1,\n, item    2, time    2,\n"
       "category    2, status    2 is negative." +
           at("put_big_rho")},
  };
  // For each case the five probability arrays are copied before the call. A refused case must
  // return -1 and leave all five bit for bit as they were, while an accepted case only has to
  // return 0 with no message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    param_type p = shaped_set();
    // before is an initializer_list of value copies, walked in step with after below.
    const auto before = {values(p.gamma), values(p.rho), values(p.delta), values(p.tau),
                         values(p.big_rho)};
    error_type err;
    const int32_t status = c.call(p, err);
    EXPECT_EQ(msg(err), c.expected);
    if (c.expected.empty()) {
      EXPECT_EQ(status, 0);
      continue;
    }
    EXPECT_EQ(status, -1);
    const auto after = {values(p.gamma), values(p.rho), values(p.delta), values(p.tau),
                        values(p.big_rho)};
    auto a = after.begin();
    for (const auto& b : before) EXPECT_TRUE(same_bits(b, *a++));
  }
}

TEST(ProbabilityArrays, UnshapedAndMissing) {
  param_type p;
  error_type err;
  // A set with no dimensions refuses the put with kUnshaped.
  EXPECT_EQ(put_big_rho(make<6>({1, 1, 1, 1, 1, 1}, 1.0), p, err), -1);
  EXPECT_EQ(msg(err), kUnshaped + at("put_big_rho"));
  clear_error(err);
  dynamic_array<double, 5> t = make<5>({1, 1, 1, 1, 1}, 7.0);
  // A failed get leaves the caller's array as it was, its 7.0 included.
  EXPECT_EQ(get_tau(t, p, err), -1);
  EXPECT_EQ(msg(err), "The tau array has not yet been specified\nin the parameter set provided." +
                          at("get_tau"));
  EXPECT_EQ(t(1, 1, 1, 1, 1), 7.0);  // untouched
}

TEST(ProbabilityArrays, RoundTripCreationAndEdgeShapes) {
  error_type err;
  // A latent transition set holds no gamma: a put creates it and a get returns it.
  param_type p;
  ASSERT_EQ(put_dims(std::vector<int32_t>{0, 1, 1, 0, 0, 0, 1, 3, 2, 2}, p, err), 0);
  ASSERT_FALSE(p.gamma.allocated());
  auto g = make<2>({3, 1});
  g(1, 1) = 0.2, g(2, 1) = 0.3, g(3, 1) = 0.5;
  ASSERT_EQ(put_gamma(g, p, err), 0) << msg(err);
  // back starts 5 × 5 filled with 9 and the get resizes it to the stored 3 × 1.
  auto back = make<2>({5, 5}, 9.0);  // resized to the stored shape
  ASSERT_EQ(get_gamma(back, p, err), 0);
  EXPECT_EQ(back.extent(1), 3);
  EXPECT_EQ(back.extent(2), 1);
  EXPECT_EQ(values(back), values(g));
  // One time: tau has no transitions, nothing is tested and the empty array is stored.
  ASSERT_EQ(put_tau(make<5>({2, 2, 0, 3, 1}, -1.0), p, err), 0);
  EXPECT_EQ(p.tau.extent(3), 0);
  // A strided source: the transposed view of a 1 x 3 buffer.
  const double buf[3] = {0.6, 0.3, 0.1};
  // The view has extents 3 × 1 and strides 1 and 3, so element (i, 1) is buf[i − 1]: 0.6, 0.3,
  // 0.1, which sums to 1.
  ASSERT_EQ(put_gamma(array_view<const double, 2>(buf, {3, 1}, {1, 3}), p, err), 0);
  EXPECT_EQ(p.gamma(3, 1), 0.1);
  // The set's own array as the source.
  ASSERT_EQ(put_gamma(p.gamma, p, err), 0);
  EXPECT_EQ(p.gamma(2, 1), 0.3);

  // No classes: the empty distribution of a group sums to 0.
  param_type q;
  ASSERT_EQ(put_dims(std::vector<int32_t>{1, 0, 1, 0, 0, 0, 1, 0, 1, 2}, q, err), 0);
  // With zero classes, column 1 has no cells and sums to 0, so the sum check refuses it.
  EXPECT_EQ(put_gamma(make<2>({0, 1}), q, err), -1);
  EXPECT_EQ(msg(err), "Column    1 in the gamma array\nsums to       0.0000000000; it should sum "
                      "to 1.0." + at("put_gamma"));
}

TEST(ProbabilityArrays, FailedAllocationLeavesTheArrayMissing) {
  param_type p = shaped_set();
  error_type err;
  auto g = clone(p.gamma);
  // The first allocation fails, so this refused put leaves gamma unallocated rather than as it
  // was, unlike a refusal from the checks; the later get then fails.
  storage_seam::fail_allocation_after(1);
  EXPECT_EQ(put_gamma(g, p, err), -1);
  storage_seam::reset();
  EXPECT_EQ(msg(err), "Unable to allocate memory for object\nput_gamma: param%gamma\nOCCURRED IN: "
                      "dbl2_alloc in MOD dynamic_allocation");
  EXPECT_FALSE(p.gamma.allocated());
  clear_error(err);
  EXPECT_EQ(get_gamma(g, p, err), -1);
}

TEST(CoefficientArrays, ShapeChecksAndRoundTrip) {
  error_type err;
  param_type lt;
  ASSERT_EQ(put_dims(std::vector<int32_t>{0, 1, 1, 2, 0, 0, 1, 3, 2, 2}, lt, err), 0);
  dynamic_array<double, 3> b;
  // This put_dims makes no beta array, so get_beta refuses.
  EXPECT_EQ(get_beta(b, lt, err), -1);
  EXPECT_EQ(msg(err), "The beta array has not yet been specified\nin the parameter set provided." +
                          at("get_beta"));
  clear_error(err);
  EXPECT_EQ(put_beta(make<3>({3, 2, 1}), lt, err), -1);
  EXPECT_EQ(msg(err), "Dimension 2 of the beta array is    2;\nThis must be equal to NC =   3." +
                          at("put_beta"));
  clear_error(err);
  // Any value is stored unchanged, non-finite ones included.
  auto x = make<3>({3, 3, 1}, -1e300);
  x(1, 1, 1) = std::numeric_limits<double>::infinity();
  x(2, 3, 1) = std::numeric_limits<double>::quiet_NaN();
  ASSERT_EQ(put_beta(x, lt, err), 0);
  ASSERT_EQ(get_beta(b, lt, err), 0);
  EXPECT_TRUE(same_bits(values(b), values(x)));
  // Put by put_dims: zeros of the full extents; one time leaves no transition.
  dynamic_array<double, 6> tb;
  ASSERT_EQ(get_tau_beta(tb, lt, err), 0);
  EXPECT_EQ(tb.extent(1), 1);
  EXPECT_EQ(tb.extent(4), 0);
  // A tau_beta with 1 in dimension 4 is refused, since NT − 1 is 0 for this set.
  EXPECT_EQ(put_tau_beta(make<6>({1, 2, 2, 1, 3, 1}), lt, err), -1);
  EXPECT_EQ(msg(err), "Dimension 4 of the tau_beta array is    1;\nThis must be equal to NT - 1 =   "
                      "0." + at("put_tau_beta"));
  clear_error(err);

  const std::vector<put_case> firsts = {
      {"beta rows", [](param_type& p, error_type& e) { return put_beta(make<3>({1, 2, 2}), p, e); },
       "Dimension 1 of the beta array is    1;\nThis must be equal to NCOV + 1 =   2." +
           at("put_beta")},
      {"delta_beta rows",
       [](param_type& p, error_type& e) { return put_delta_beta(make<4>({3, 1, 1, 1}), p, e); },
       "Dimension 1 of the delta_beta array is    3;\nThis must be equal to ncov_delta + 1 =   2." +
           at("put_delta_beta")},
      {"tau_beta rows",
       [](param_type& p, error_type& e) { return put_tau_beta(make<6>({1, 2, 2, 1, 2, 2}), p, e); },
       "Dimension 1 of the tau_beta array is    1;\nThis must be equal to ncov_tau + 1 =   2." +
           at("put_tau_beta")},
      {"tau_beta last", [](param_type& p, error_type& e) {
         // Dimensions 1 to 5 pass, so the extent 3 in dimension 6 is what gets reported against
         // NSTR 2.
         return put_tau_beta(make<6>({2, 2, 2, 1, 2, 3}), p, e); },
       "Dimension 6 of the tau_beta array is    3;\nThis must be equal to NSTR =   2." +
           at("put_tau_beta")},
  };
  // Each case runs on a fresh shaped_set and checks only that tau_beta stays as it was.
  for (const auto& c : firsts) {
    SCOPED_TRACE(c.name);
    param_type p = shaped_set();
    const auto before = values(p.tau_beta);
    error_type e;
    EXPECT_EQ(c.call(p, e), -1);
    EXPECT_EQ(msg(e), c.expected);
    EXPECT_EQ(values(p.tau_beta), before);
  }

  param_type none;
  // The unshaped set refuses a coefficient put in the same way as a probability put.
  EXPECT_EQ(put_delta_beta(make<4>({1, 1, 1, 1}), none, err), -1);
  EXPECT_EQ(msg(err), kUnshaped + at("put_delta_beta"));
}

}  // namespace
}  // namespace zoq::param
