// Baseline-category and binary coding of the three regressions.
#include <gtest/gtest.h>

#include "core/model/param_restrict.h"
#include "tests/model/param_settings_test_util.h"

namespace zoq::param {
namespace {

using namespace settings_testing;

// Three classes, three statuses, four times.
param_type coded_set() { return shaped({1, 1, 4, 2, 2, 2, 1, 3, 3, 2, 2}); }

// Shapes the set with coded_set and checks the state before any coding put. All four class and
// status getters give 1, all three coding logicals are false and baseline_tau holds a default.
// binary_tau is absent until a put gives it.
TEST(Coding, DefaultsOfAShapedSet) {
  param_type p = coded_set();
  error_type err;
  int32_t v = 0;
  logical b = true;
  for (auto get : {get_baseline_gamma, get_binary_gamma, get_baseline_delta, get_binary_delta}) {
    ASSERT_EQ(get(v, p, err), 0);
    EXPECT_EQ(v, 1);
  }
  for (auto get : {get_gamma_is_binary, get_delta_is_binary, get_tau_is_binary}) {
    // Reset to true before each call, so a false result can only come from the getter writing it.
    b = true;
    ASSERT_EQ(get(b, p, err), 0);
    EXPECT_FALSE(bool(b));
  }
  // Each row's own status is its reference.
  dynamic_array<int32_t, 2> tau;
  ASSERT_EQ(get_baseline_tau(tau, p, err), 0);
  // The default array is ns by nt - 1, here 3 by 3 for three statuses and four times. In storage
  // order each column runs through statuses 1, 2, 3, so entry (s, t) equals s.
  EXPECT_EQ(extents(tau), (std::vector<int64_t>{3, 3}));
  EXPECT_EQ(values(tau), (std::vector<int32_t>{1, 2, 3, 1, 2, 3, 1, 2, 3}));
  EXPECT_EQ(get_error_status(err), 0);

  // The missing field is refused with -1 and a message naming the array and the routine. The
  // caller's array keeps the 3 by 3 shape it got above.
  EXPECT_EQ(get_binary_tau(tau, p, err), -1);
  EXPECT_EQ(msg(err), "The binary_tau array has not yet been specified\nin the model provided.\n"
                      "OCCURRED IN: get_binary_tau in MOD param");
  EXPECT_EQ(extents(tau), (std::vector<int64_t>{3, 3}));  // untouched

  // Unshaped: the scalar getters still answer, the array getter reports the field.
  ASSERT_EQ(nullify_param(p, err), 0);
  // A new error record, so the message compared below holds only the get_baseline_tau failure and
  // not the earlier binary_tau report.
  error_type quiet;
  v = 0;
  EXPECT_EQ(get_binary_delta(v, p, quiet), 0);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(get_tau_is_binary(b, p, quiet), 0);
  EXPECT_FALSE(bool(b));
  EXPECT_EQ(get_error_status(quiet), 0);
  EXPECT_EQ(get_baseline_tau(tau, p, quiet), -1);
  EXPECT_EQ(msg(quiet), "The baseline_tau array has not yet been specified\nin the model provided.\n"
                        "OCCURRED IN: get_baseline_tau in MOD param");
}

// Each case gives a set builder, the routine named in the message, a call and the expected text.
// The cases show the order of checks: an unshaped set first, then the range 1 to 3, then dimension
// 1 before dimension 2, then minimum before maximum.
TEST(Coding, SettersRefuseInOrder) {
  // Adapts a put taking one int32_t into the (param_type&, error_type&) call a case stores,
  // capturing the value by copy.
  const auto scalar = [](int32_t (*put)(int32_t, param_type&, error_type&), int32_t v) {
    return [put, v](param_type& p, error_type& e) { return put(v, p, e); };
  };
  const auto array = [](int32_t (*put)(const array_view<const int32_t, 2>&, param_type&, error_type&),
                        codes<2> x) {
    return [put, x](param_type& p, error_type& e) { return put(x, p, e); };
  };
  // Takes x by value, so ok stays unchanged; nesting two calls sets two cells of one copy.
  const auto with = [](codes<2> x, int64_t s, int64_t t, int32_t v) {
    x(s, t) = v;
    return x;
  };
  // A 3 by 3 array of 2 passes every tau check for the coded set, so each tau case differs from it
  // only in the point under test.
  const codes<2> ok({3, 3}, 2);
  // The smallest int32_t is written as -2147483647 - 1 because the literal 2147483648 does not fit
  // in int. fw pads to width 12, so 4 appears after eleven spaces.
  const std::vector<refusal> cases = {
      {"baseline gamma unshaped", unshaped_set, "put_baseline_gamma", scalar(put_baseline_gamma, 1),
       kUnshaped},
      {"binary delta unshaped", unshaped_set, "put_binary_delta", scalar(put_binary_delta, 1),
       kUnshaped},
      {"baseline tau unshaped", unshaped_set, "put_baseline_tau", array(put_baseline_tau, ok),
       kUnshaped},
      {"binary tau unshaped", unshaped_set, "put_binary_tau", array(put_binary_tau, ok), kUnshaped},
      {"baseline class 0", coded_set, "put_baseline_gamma", scalar(put_baseline_gamma, 0),
       "The baseline class specified was " + fw(0, 12) + "\nThe allowable range is 1 to " +
           fw(3, 12)},
      {"baseline class nc+1", coded_set, "put_baseline_gamma", scalar(put_baseline_gamma, 4),
       "The baseline class specified was            4\nThe allowable range is 1 to            3"},
      {"comparison class", coded_set, "put_binary_gamma", scalar(put_binary_gamma, -2147483647 - 1),
       "The comparison class specified was  -2147483648\nThe allowable range is 1 to            3"},
      {"baseline status", coded_set, "put_baseline_delta", scalar(put_baseline_delta, 4),
       "The baseline status specified was            4\nThe allowable range is 1 to            3"},
      {"comparison status", coded_set, "put_binary_delta", scalar(put_binary_delta, 0),
       "The comparison status specified was            0\nThe allowable range is 1 to            3"},
      // Both extents wrong: dimension 1 only.
      {"tau dimension 1", coded_set, "put_baseline_tau", array(put_baseline_tau, codes<2>({2, 2})),
       "Dimension 1 of the baseline_tau array is    2;\nThis must be equal to NS =   3."},
      {"tau dimension 2", coded_set, "put_binary_tau", array(put_binary_tau, codes<2>({3, 4}, 1)),
       "Dimension 2 of the binary_tau array is    4;\nThis must be equal to NT - 1 =   3."},
      // A negative entry and one above ns: the minimum only.
      {"tau minimum", coded_set, "put_baseline_tau",
       array(put_baseline_tau, with(with(ok, 3, 1, 4), 2, 3, -1)),
       "The minimum value in the array specified was           -1\nThe allowable minimum is 1."},
      {"tau maximum", coded_set, "put_binary_tau", array(put_binary_tau, with(ok, 1, 2, 4)),
       "The maximum value in the array specified was            4\n"
       "The allowable maximum is            3."},
  };
  for (const auto& c : cases) expect_refusal(c);
}

// A baseline class or status equal to the stored one keeps binary coding. A different one switches
// to baseline coding while the comparison value stays stored. For tau any baseline put switches.
TEST(Coding, StateTransitions) {
  param_type p = coded_set();
  error_type err;
  int32_t v = 0;
  logical b;
  // Binary, then baseline with the class already stored: still binary.
  ASSERT_EQ(put_binary_gamma(2, p, err), 0);
  // Class 1 is the baseline class from the shaped defaults, so this put changes nothing stored.
  ASSERT_EQ(put_baseline_gamma(1, p, err), 0);
  ASSERT_EQ(get_gamma_is_binary(b, p, err), 0);
  EXPECT_TRUE(bool(b));
  // Another baseline class switches to baseline coding and keeps the comparison class.
  ASSERT_EQ(put_baseline_gamma(3, p, err), 0);
  get_gamma_is_binary(b, p, err);
  EXPECT_FALSE(bool(b));
  get_baseline_gamma(v, p, err);
  EXPECT_EQ(v, 3);
  get_binary_gamma(v, p, err);
  EXPECT_EQ(v, 2);

  // The same for the time-1 regression.
  ASSERT_EQ(put_binary_delta(3, p, err), 0);
  // Status 1 matches the default baseline status, so the logical stays true; status 2 below
  // differs and clears it.
  ASSERT_EQ(put_baseline_delta(1, p, err), 0);
  get_delta_is_binary(b, p, err);
  EXPECT_TRUE(bool(b));
  ASSERT_EQ(put_baseline_delta(2, p, err), 0);
  get_delta_is_binary(b, p, err);
  EXPECT_FALSE(bool(b));
  get_binary_delta(v, p, err);
  EXPECT_EQ(v, 3);

  // Transitions: a baseline put always wins, even with the default array; 0 marks a row
  // without a regression.
  codes<2> x({3, 3}, 3);
  x(2, 2) = 0;
  ASSERT_EQ(put_binary_tau(x, p, err), 0);
  get_tau_is_binary(b, p, err);
  EXPECT_TRUE(bool(b));
  dynamic_array<int32_t, 2> out;
  // out is first given another shape, so the comparison shows the getter replaces it with the
  // stored 3 by 3 array.
  ASSERT_EQ(dynamic_allocation::int2_alloc(out, 1, 7, err), 0);
  ASSERT_EQ(get_binary_tau(out, p, err), 0);
  EXPECT_EQ(values(out), x.v);
  // def equals the default baseline array checked in the first test.
  codes<2> def({3, 3});
  for (int t = 1; t <= 3; ++t)
    for (int s = 1; s <= 3; ++s) def(s, t) = s;
  ASSERT_EQ(put_baseline_tau(x, p, err), 0);
  ASSERT_EQ(get_baseline_tau(out, p, err), 0);
  EXPECT_EQ(values(out), x.v);
  ASSERT_EQ(put_binary_tau(x, p, err), 0);
  // Unlike gamma and delta, putting the default back still clears tau_is_binary.
  ASSERT_EQ(put_baseline_tau(def, p, err), 0);
  get_tau_is_binary(b, p, err);
  EXPECT_FALSE(bool(b));
  ASSERT_EQ(get_binary_tau(out, p, err), 0);
  EXPECT_EQ(values(out), x.v);  // the comparison array is kept
  EXPECT_EQ(get_error_status(err), 0);

  // put_dims returns everything to the defaults.
  ASSERT_EQ(put_dims(std::vector<int32_t>{1, 1, 4, 2, 2, 2, 1, 3, 3, 2, 2}, p, err), 0);
  get_baseline_gamma(v, p, err);
  EXPECT_EQ(v, 1);
  get_binary_gamma(v, p, err);
  EXPECT_EQ(v, 1);
  EXPECT_FALSE(p.binary_tau.allocated());
  EXPECT_FALSE(bool(p.gamma_is_binary) || bool(p.delta_is_binary) || bool(p.tau_is_binary));
}

TEST(Coding, EmptyTransitionsAndFailedAllocation) {
  // One time: the arrays are ns x 0 and only the logical changes.
  param_type p = shaped({0, 1, 1, 0, 0, 2, 1, 2, 3, 2});
  error_type err;
  // A 3 by 0 array passes every check and is stored with its empty extents.
  ASSERT_EQ(put_binary_tau(codes<2>({3, 0}), p, err), 0) << msg(err);
  EXPECT_TRUE(bool(p.tau_is_binary));
  EXPECT_EQ(extents(p.binary_tau), (std::vector<int64_t>{3, 0}));

  // A failed allocation leaves the field absent and the logical as it was.
  param_type q = coded_set();
  // The seam makes the allocation in put_binary_tau fail. It is reset at once, so later
  // allocations are unaffected.
  storage_seam::fail_allocation_after(1);
  EXPECT_EQ(put_binary_tau(codes<2>({3, 3}, 1), q, err), -1);
  storage_seam::reset();
  // alloc_failure builds the expected text from the field path and the allocator name.
  EXPECT_EQ(msg(err), alloc_failure("put_binary_tau: param%binary_tau", "int2_alloc"));
  EXPECT_FALSE(q.binary_tau.allocated());
  EXPECT_FALSE(bool(q.tau_is_binary));
}

}  // namespace
}  // namespace zoq::param
