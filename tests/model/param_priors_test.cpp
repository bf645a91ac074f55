// Priors of the probabilities with their effective sample sizes, and the stabilizing priors of
// the regressions.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/model/param_restrict.h"
#include "tests/model/param_settings_test_util.h"

namespace zoq::param {
namespace {

using namespace settings_testing;

// Valid arrays for the both-sides fixture (nc 2, nstr 2, ns 3, nt 3, nrc 3 2, nrs 2 4).
reals<2> gamma_ok() { return reals<2>({2, 2}, 0.5); }
// ns by nc by nstr, here 3 by 2 by 2. Each 'row' runs over the three statuses, so 1/3 everywhere
// sums to 1.
reals<3> delta_ok() { return reals<3>({3, 2, 2}, 1.0 / 3); }
// ns by ns by nt - 1 by nc by nstr. The second index is the row and the first the column, as the
// tau messages show. Each row of three 1/3 values sums to 1.
reals<5> tau_ok() { return reals<5>({3, 3, 2, 2, 2}, 1.0 / 3); }
// Item 2 has two categories; its third cell is outside every test and stored as given.
reals<4> rho_ok() {
  // Indexed item, class, category, stratum, with category up to NRCMAX 3. Item 1 keeps three cells
  // of 1/3 that sum to 1, and item 2 gets 0.25 and 0.75.
  reals<4> x({2, 2, 3, 2}, 1.0 / 3);
  for (int g = 1; g <= 2; ++g)
    for (int c = 1; c <= 2; ++c) {
      x(2, c, 1, g) = 0.25;
      x(2, c, 2, g) = 0.75;
      x(2, c, 3, g) = -7.0;
    }
  return x;
}
// Indexed item, status, category, time, class, stratum, with four category cells of 0.25 per row,
// so every row sums to 1.
reals<6> big_rho_ok() { return reals<6>({2, 3, 4, 3, 2, 2}, 0.25); }

// Takes x by value, applies change to the copy and returns it. The *_ok builders therefore stay
// the valid reference for every case.
template <int R, class F>
reals<R> with(reals<R> x, F change) {
  change(x);
  return x;
}

// Builds the sum tail shared by the messages; ff gives the value in its padded fixed form, as in
// the beta sum case further down.
std::string sums(double v) { return "sums to " + ff(v) + "; it should sum to 1.0."; }

// For puts that take only the array. Overload resolution on the function pointer type picks
// between this form and the next.
template <int R>
std::function<int32_t(param_type&, error_type&)> call(
    int32_t (*put)(const array_view<const double, R>&, param_type&, error_type&), reals<R> x) {
  return [put, x](param_type& p, error_type& e) { return put(x, p, e); };
}
// For puts that also take a double ESS, the stabilizing priors, with 5.0 passed when the case
// gives none.
template <int R>
std::function<int32_t(param_type&, error_type&)> call(
    int32_t (*put)(const array_view<const double, R>&, double, param_type&, error_type&),
    reals<R> x, double ess = 5.0) {
  return [put, x, ess](param_type& p, error_type& e) { return put(x, ess, p, e); };
}

TEST(PriorSetters, RefuseInOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // In 'delta sum' group 2, class 1 sums to 0 + 1/3 + 1/3 = 2/3 and class 2 to 7/6, yet only class
  // 1 is reported. In 'rho sum' item 2 of class 2, group 1 sums to 0.25 + 0.5 = 0.75, its third
  // cell left out. In 'rho sign' the row sums to 1/3 + 7/6 - 1/2 = 1, so the sign check fires.
  // 1.000002 lies outside the 1e-6 tolerance, and a NaN reaches the sum message. A class-less
  // column sums to 0.
  const std::vector<refusal> cases = {
      {"gamma unshaped", unshaped_set, "put_gamma_prior", call(put_gamma_prior, reals<2>({9, 9})),
       kUnshaped},
      {"delta unshaped", unshaped_set, "put_delta_prior", call(put_delta_prior, delta_ok()), kUnshaped},
      {"tau unshaped", unshaped_set, "put_tau_prior", call(put_tau_prior, tau_ok()), kUnshaped},
      {"rho unshaped", unshaped_set, "put_rho_prior", call(put_rho_prior, rho_ok()), kUnshaped},
      {"big_rho unshaped", unshaped_set, "put_big_rho_prior", call(put_big_rho_prior, big_rho_ok()),
       kUnshaped},
      // Shapes, in the words of the family.
      {"gamma rows", both_sides, "put_gamma_prior", call(put_gamma_prior, reals<2>({3, 3})),
       "The gamma array has    3 rows;\nThe number of rows must be equal to NC =   2."},
      {"gamma columns", both_sides, "put_gamma_prior", call(put_gamma_prior, reals<2>({2, 1})),
       "The gamma array has    1 columns;\nThe number of columns must be equal to nstr =   2."},
      {"delta dimension 3", both_sides, "put_delta_prior", call(put_delta_prior, reals<3>({3, 2, 1})),
       "Dimension 3 of the delta array is    1;\nThis must be equal to NSTR =   2."},
      {"tau dimension 3", both_sides, "put_tau_prior", call(put_tau_prior, reals<5>({3, 3, 3, 2, 2})),
       "Dimension 3 of the tau array is    3;\nThis must be equal to NT-1 =   2."},
      {"rho dimension 3", both_sides, "put_rho_prior", call(put_rho_prior, reals<4>({2, 2, 2, 2})),
       "Dimension 3 of the rho array is    2;\nThis must be equal to NRCMAX =   3."},
      {"big_rho dimension 4", both_sides, "put_big_rho_prior",
       call(put_big_rho_prior, reals<6>({2, 3, 4, 1, 2, 2})),
       "Dimension 4 of the big_rho array is    1;\nThis must be equal to NT =   3."},
      // Rows: the sum before the sign, the first bad row in loop order.
      {"gamma sum", both_sides, "put_gamma_prior",
       call(put_gamma_prior, with(gamma_ok(), [](auto& x) { x(2, 2) = 0.45; })),
       "Column    2 in the gamma array\n" + sums(0.95)},
      {"gamma sign", both_sides, "put_gamma_prior",
       call(put_gamma_prior, with(gamma_ok(), [](auto& x) {
              // Column 1 sums to 1.2 - 0.2 = 1, so only its sign fails, while column 2 sums to
              // 0.6. The column 1 negative is reported, so one column's sum and sign are both
              // checked before the next column.
              x(1, 1) = 1.2, x(2, 1) = -0.2;
              x(2, 2) = 0.1;
            })),
       "The item in row    2, column    1\nin the gamma array is negative."},
      {"gamma negative and off", both_sides, "put_gamma_prior",
       call(put_gamma_prior, with(gamma_ok(), [](auto& x) { x(1, 1) = -0.2; })),
       "Column    1 in the gamma array\n" + sums(0.3)},
      {"gamma just outside", both_sides, "put_gamma_prior",
       call(put_gamma_prior, with(gamma_ok(), [](auto& x) { x(1, 2) = 0.500002; })),
       "Column    2 in the gamma array\n" + sums(1.000002)},
      {"gamma NaN", both_sides, "put_gamma_prior",
       call(put_gamma_prior, with(gamma_ok(), [nan](auto& x) { x(1, 1) = nan; })),
       "Column    1 in the gamma array\nsums to                NaN; it should sum to 1.0."},
      {"gamma without classes", [] { return shaped({1, 0, 1, 0, 0, 0, 1, 0, 0, 2}); },
       "put_gamma_prior", call(put_gamma_prior, reals<2>({0, 1})),
       "Column    1 in the gamma array\nsums to       0.0000000000; it should sum to 1.0."},
      {"delta sum", both_sides, "put_delta_prior",
       call(put_delta_prior, with(delta_ok(), [](auto& x) { x(3, 2, 2) = 0.5, x(1, 1, 2) = 0; })),
       "The 'row' for stratum (group)    2, class    1 in delta sums to\n" + ff(2.0 / 3) +
           "; it should sum to 1.0."},
      {"delta sign", both_sides, "put_delta_prior",
       call(put_delta_prior, with(delta_ok(), [](auto& x) { x(2, 2, 1) = -1.0 / 3, x(3, 2, 1) = 1; })),
       "Delta array value for stratum (group)    1, class    2,\nstatus    2 is negative."},
      {"tau sum", both_sides, "put_tau_prior",
       call(put_tau_prior, with(tau_ok(), [](auto& x) { x(1, 3, 2, 1, 2) = 2; })),
       "Row    3 for stratum (group)    2,\nclass    1, transition    2 in tau\n" +
           sums(2 + 2.0 / 3)},
      {"tau sign", both_sides, "put_tau_prior",
       call(put_tau_prior, with(tau_ok(), [](auto& x) {
              // Row 2 of transition 1 sums to 1 + 1/3 - 1/3 = 1, so the sum passes and the
              // negative at column 3 is reported.
              x(3, 2, 1, 2, 1) = -1.0 / 3, x(1, 2, 1, 2, 1) = 1;
            })),
       "Column    3, row    2 of the tau\nmatrix value for stratum (group)    1, class    2,\n"
       "transition    1 is negative."},
      {"rho sum", both_sides, "put_rho_prior",
       call(put_rho_prior, with(rho_ok(), [](auto& x) { x(2, 2, 2, 1) = 0.5; })),
       "The 'row' for stratum (group)    1, item    2,\nclass    2 in rho sums to\n" +
           ff(0.75) + "; it should sum to 1.0."},
      {"rho sign", both_sides, "put_rho_prior",
       call(put_rho_prior, with(rho_ok(), [](auto& x) { x(1, 1, 3, 2) = -0.5, x(1, 1, 2, 2) = 7.0 / 6; })),
       "Rho array value for stratum (group)    2, item    1,\ncategory    3, class    1 is negative."},
      // big_rho tests every category cell, even those beyond an item's own count.
      {"big_rho sum", both_sides, "put_big_rho_prior",
       call(put_big_rho_prior, with(big_rho_ok(), [](auto& x) { x(1, 2, 4, 3, 1, 2) = 0; })),
       "The 'row' for stratum (group)   2, class   1,\ntime   3, item   1,\n"
       "status   2 in big_rho sums to\n" + ff(0.75) + "; it should sum to 1.0."},
      {"big_rho sign", both_sides, "put_big_rho_prior",
       call(put_big_rho_prior, with(big_rho_ok(), [](auto& x) {
              // Item 1, status 3, time 2, class 2, group 1 sums to 0.25 + 0.25 + 0.75 - 0.25 = 1,
              // so the negative category 4 cell is what fails.
              x(1, 3, 4, 2, 2, 1) = -0.25, x(1, 3, 3, 2, 2, 1) = 0.75;
            })),
       "Big rho array value for stratum (group)    1class    2,\n, item    1, time    2,\n"
       "category    4, status    3 is negative."},
  };
  for (const auto& c : cases) expect_refusal(c);
}

// The ESS puts check in three stages. Shape comes first, even on an unshaped set, which gets the
// conformability message rather than the unshaped one. Then whether the family's prior is given,
// then the values.
TEST(PriorSetters, EssRefuseInOrder) {
  using ess_call = std::function<int32_t(param_type&, error_type&)>;
  // Generic over the put and the array type, so one adapter covers the five ESS puts of different
  // ranks.
  auto ess = [](auto put, auto x) -> ess_call {
    return [put, x](param_type& p, error_type& e) { return put(x, p, e); };
  };
  const std::string not_conformable = "Dimensions of matrix arguments not conformable";
  // A shaped set with the gamma and rho priors given. The delta case then fails only on its own
  // missing prior, and the rho cases reach the shape and value checks.
  const auto gamma_given = [] {
    param_type p = both_sides();
    error_type e;
    EXPECT_EQ(put_gamma_prior(gamma_ok(), p, e), 0);
    EXPECT_EQ(put_rho_prior(rho_ok(), p, e), 0);
    return p;
  };
  // 'gamma before its prior' holds -1.0 values yet gets the prior message, so the prior check
  // precedes the value check. -1e-300 is refused however small, and a NaN gets the same
  // negative-numbers text.
  const std::vector<refusal> cases = {
      // The shape comes first, whatever the state of the set.
      {"gamma length, unshaped", unshaped_set, "put_gamma_prior_ess",
       ess(put_gamma_prior_ess, reals<1>({2}, 1.0)), not_conformable},
      {"gamma length", both_sides, "put_gamma_prior_ess", ess(put_gamma_prior_ess, reals<1>({3}, 1.0)),
       not_conformable},
      {"delta shape", both_sides, "put_delta_prior_ess", ess(put_delta_prior_ess, reals<2>({2, 1})),
       not_conformable},
      {"tau shape", both_sides, "put_tau_prior_ess", ess(put_tau_prior_ess, reals<4>({3, 3, 2, 2})),
       not_conformable},
      {"rho shape", gamma_given, "put_rho_prior_ess", ess(put_rho_prior_ess, reals<3>({2, 2, 1})),
       not_conformable},
      {"big_rho shape", both_sides, "put_big_rho_prior_ess",
       ess(put_big_rho_prior_ess, reals<5>({2, 3, 2, 2, 2})), not_conformable},
      // Then the prior.
      {"gamma before its prior", both_sides, "put_gamma_prior_ess",
       ess(put_gamma_prior_ess, reals<1>({2}, -1.0)),
       "The gamma_prior array must first be specified\nbefore specifying gamma_prior_ess."},
      {"delta before its prior", gamma_given, "put_delta_prior_ess",
       ess(put_delta_prior_ess, reals<2>({2, 2})),
       "The delta_prior array must first be specified\nbefore specifying delta_prior_ess."},
      {"tau before its prior", both_sides, "put_tau_prior_ess",
       ess(put_tau_prior_ess, reals<4>({3, 2, 2, 2})),
       "The tau_prior array must first be specified\nbefore specifying tau_prior_ess."},
      {"big_rho before its prior", both_sides, "put_big_rho_prior_ess",
       ess(put_big_rho_prior_ess, reals<5>({2, 3, 3, 2, 2})),
       "The big_rho_prior array must first be specified\nbefore specifying big_rho_prior_ess."},
      // Then the values: any negative or NaN element, unnamed.
      {"gamma negative", gamma_given, "put_gamma_prior_ess",
       ess(put_gamma_prior_ess, with(reals<1>({2}, 0.0), [](auto& x) { x(2) = -1e-300; })),
       "The gamma_prior_ess array contained one or more\nnegative numbers."},
      {"rho NaN", gamma_given, "put_rho_prior_ess",
       ess(put_rho_prior_ess, with(reals<3>({2, 2, 2}, 3.0), [](auto& x) {
             x(2, 1, 2) = std::numeric_limits<double>::quiet_NaN();
           })),
       "The rho_prior_ess array contained one or more\nnegative numbers."},
  };
  for (const auto& c : cases) expect_refusal(c);
}

// Walks one set from no priors through puts, round-trip gets, default and overridden ESS values,
// to put_dims clearing everything.
TEST(PriorSetters, PriorThenEssRoundTrip) {
  param_type p = both_sides();
  error_type err;
  logical flag = true;
  dynamic_array<double, 2> g;
  dynamic_array<double, 1> ge;
  // Before any put: flags false, getters report their fields.
  ASSERT_EQ(get_gamma_prior_specified(flag, p, err), 0);
  EXPECT_FALSE(bool(flag));
  // Both failures append to err, so the message holds the two reports joined by a newline.
  EXPECT_EQ(get_gamma_prior(g, p, err), -1);
  EXPECT_EQ(get_gamma_prior_ess(ge, p, err), -1);
  EXPECT_EQ(msg(err),
            "The gamma_prior array has not yet been specified\nin the parameter set provided.\n"
            "OCCURRED IN: get_gamma_prior in MOD param\n"
            "The gamma_prior_ess array has not yet been\nspecified in the parameter set provided.\n"
            "OCCURRED IN: get_gamma_prior_ess in MOD param");
  // Cleared so the status check near the end sees only the calls after this point.
  clear_error(err);

  // A sum within 1e-6 of 1 passes; rho cells beyond an item's categories are stored unchanged.
  auto gx = with(gamma_ok(), [](auto& x) { x(1, 2) = 0.5000005; });
  ASSERT_EQ(put_gamma_prior(gx, p, err), 0) << msg(err);
  ASSERT_EQ(put_delta_prior(delta_ok(), p, err), 0) << msg(err);
  ASSERT_EQ(put_tau_prior(tau_ok(), p, err), 0) << msg(err);
  ASSERT_EQ(put_rho_prior(rho_ok(), p, err), 0) << msg(err);
  ASSERT_EQ(put_big_rho_prior(big_rho_ok(), p, err), 0) << msg(err);

  dynamic_array<double, 3> d, re;
  dynamic_array<double, 5> t, be;
  dynamic_array<double, 4> r, te;
  dynamic_array<double, 6> b;
  dynamic_array<double, 2> dee;
  // Getters reshape what the caller's arrays held.
  ASSERT_EQ(dynamic_allocation::dbl3_alloc(d, 1, 4, 1, err), 0);
  ASSERT_EQ(dynamic_allocation::dbl2_alloc(dee, 9, 9, err, 0, 0), 0);
  ASSERT_EQ(get_gamma_prior(g, p, err), 0);
  EXPECT_EQ(values(g), gx.v);
  ASSERT_EQ(get_delta_prior(d, p, err), 0);
  EXPECT_EQ(values(d), delta_ok().v);
  ASSERT_EQ(get_tau_prior(t, p, err), 0);
  EXPECT_EQ(values(t), tau_ok().v);
  ASSERT_EQ(get_rho_prior(r, p, err), 0);
  EXPECT_EQ(values(r), rho_ok().v);
  ASSERT_EQ(get_big_rho_prior(b, p, err), 0);
  EXPECT_EQ(values(b), big_rho_ok().v);

  // Every ESS starts at 1.0 with the shape of its family's rows.
  ASSERT_EQ(get_gamma_prior_ess(ge, p, err), 0);
  ASSERT_EQ(get_delta_prior_ess(dee, p, err), 0);
  ASSERT_EQ(get_tau_prior_ess(te, p, err), 0);
  ASSERT_EQ(get_rho_prior_ess(re, p, err), 0);
  ASSERT_EQ(get_big_rho_prior_ess(be, p, err), 0);
  EXPECT_EQ(extents(d), (std::vector<int64_t>{3, 2, 2}));
  EXPECT_EQ(dee.lbound(1), 1);
  EXPECT_EQ(extents(ge), (std::vector<int64_t>{2}));
  EXPECT_EQ(extents(dee), (std::vector<int64_t>{2, 2}));
  EXPECT_EQ(extents(te), (std::vector<int64_t>{3, 2, 2, 2}));
  EXPECT_EQ(extents(re), (std::vector<int64_t>{2, 2, 2}));
  EXPECT_EQ(extents(be), (std::vector<int64_t>{2, 3, 3, 2, 2}));
  for (const auto& v : {values(ge), values(dee), values(te), values(re), values(be)})
    EXPECT_EQ(v, std::vector<double>(v.size(), 1.0));
  for (auto get : {get_gamma_prior_specified, get_delta_prior_specified, get_tau_prior_specified,
                   get_rho_prior_specified, get_big_rho_prior_specified}) {
    flag = false;
    get(flag, p, err);
    EXPECT_TRUE(bool(flag));
  }

  // ESS values of 0 and more are stored; a second put of the prior resets them.
  reals<4> tx({3, 2, 2, 2});
  // Values 0, 0.5, 1.0 and so on, so the first element shows that zero is accepted.
  for (size_t i = 0; i < tx.v.size(); ++i) tx.v[i] = 0.5 * static_cast<double>(i);
  ASSERT_EQ(put_tau_prior_ess(tx, p, err), 0);
  ASSERT_EQ(put_gamma_prior_ess(reals<1>({2}, 0.0), p, err), 0);
  ASSERT_EQ(get_tau_prior_ess(te, p, err), 0);
  EXPECT_EQ(values(te), tx.v);
  // Putting the tau prior again restores its ESS to 1.0 but leaves gamma's zero ESS alone, as the
  // next check shows.
  ASSERT_EQ(put_tau_prior(tau_ok(), p, err), 0);
  ASSERT_EQ(get_tau_prior_ess(te, p, err), 0);
  EXPECT_EQ(values(te), std::vector<double>(te.size(), 1.0));
  ASSERT_EQ(get_gamma_prior_ess(ge, p, err), 0);
  EXPECT_EQ(values(ge), (std::vector<double>{0.0, 0.0}));
  EXPECT_EQ(get_error_status(err), 0);

  // put_dims discards every prior.
  ASSERT_EQ(put_dims(std::vector<int32_t>{2, 2, 3, 1, 1, 1, 2, 2, 3, 3, 2, 2, 4}, p, err), 0);
  for (auto get : {get_gamma_prior_specified, get_delta_prior_specified, get_tau_prior_specified,
                   get_rho_prior_specified, get_big_rho_prior_specified}) {
    flag = true;
    get(flag, p, err);
    EXPECT_FALSE(bool(flag));
  }
  EXPECT_EQ(get_big_rho_prior(b, p, err), -1);
  EXPECT_EQ(msg(err),
            "The big_rho_prior array has not yet been specified\nin the parameter set provided.\n"
            "OCCURRED IN: get_big_rho_prior in MOD param");
}

TEST(PriorSetters, OneTimeAndFailedEssAllocation) {
  // One time: an empty tau prior and ESS are stored and the flag is set.
  param_type p = shaped({0, 1, 1, 0, 0, 0, 1, 2, 2, 3});
  error_type err;
  // The stored ESS has the prior's extents without the first, giving 2 by 0 by 2 by 1.
  ASSERT_EQ(put_tau_prior(reals<5>({2, 2, 0, 2, 1}), p, err), 0) << msg(err);
  EXPECT_TRUE(bool(p.tau_prior_specified));
  EXPECT_EQ(extents(p.tau_prior_ess), (std::vector<int64_t>{2, 0, 2, 1}));

  // The ESS allocation fails: the flag keeps its value and the record holds only that failure.
  param_type q = both_sides();
  // The seam is armed so the failure falls on the ESS allocation, as the expected message names
  // param%gamma_prior_ess and dbl1_alloc.
  storage_seam::fail_allocation_after(2);
  EXPECT_EQ(put_gamma_prior(gamma_ok(), q, err), -1);
  storage_seam::reset();
  EXPECT_EQ(msg(err), alloc_failure("put_gamma_prior: param%gamma_prior_ess", "dbl1_alloc"));
  EXPECT_FALSE(bool(q.gamma_prior_specified));
  EXPECT_FALSE(q.gamma_prior_ess.allocated());
  // The weights can still be given afterwards.
  error_type later;
  // A fresh record. The ESS put succeeds here even though gamma_prior_specified is still false.
  ASSERT_EQ(put_gamma_prior_ess(reals<1>({2}, 4.0), q, later), 0) << msg(later);
  EXPECT_EQ(values(q.gamma_prior_ess), (std::vector<double>{4.0, 4.0}));
}

// The stabilizing puts reuse the gamma, delta and tau wording in their messages. They follow the
// same order: unshaped, shape, then sum before sign.
TEST(StabilizingPriors, RefuseInOrder) {
  const std::vector<refusal> cases = {
      {"beta unshaped", unshaped_set, "put_beta_stabilizing_prior",
       call(put_beta_stabilizing_prior, reals<2>({7, 7})), kUnshaped},
      {"delta_beta unshaped", unshaped_set, "put_delta_beta_stabilizing_prior",
       call(put_delta_beta_stabilizing_prior, delta_ok()), kUnshaped},
      {"tau_beta unshaped", unshaped_set, "put_tau_beta_stabilizing_prior",
       call(put_tau_beta_stabilizing_prior, tau_ok()), kUnshaped},
      {"beta rows", both_sides, "put_beta_stabilizing_prior",
       call(put_beta_stabilizing_prior, reals<2>({1, 2})),
       "The gamma array has    1 rows;\nThe number of rows must be equal to NC =   2."},
      {"delta_beta dimension 1", both_sides, "put_delta_beta_stabilizing_prior",
       call(put_delta_beta_stabilizing_prior, reals<3>({2, 9, 9})),
       "Dimension 1 of the delta array is    2;\nThis must be equal to NS =   3."},
      {"tau_beta dimension 5", both_sides, "put_tau_beta_stabilizing_prior",
       call(put_tau_beta_stabilizing_prior, reals<5>({3, 3, 2, 2, 3})),
       "Dimension 5 of the tau array is    3;\nThis must be equal to NSTR =   2."},
      {"beta sum", both_sides, "put_beta_stabilizing_prior",
       call(put_beta_stabilizing_prior, with(gamma_ok(), [](auto& x) { x(2, 2) = 0.45; })),
       "Column    2 in the gamma array\nsums to       0.9500000000; it should sum to 1.0."},
      {"beta sign", both_sides, "put_beta_stabilizing_prior",
       call(put_beta_stabilizing_prior, with(gamma_ok(), [](auto& x) { x(1, 2) = 1.2, x(2, 2) = -0.2; })),
       "The item in row    2, column    2\nin the gamma array is negative."},
      // Both sums of group 1 wrong: class 1 is reported.
      {"delta_beta first row", both_sides, "put_delta_beta_stabilizing_prior",
       call(put_delta_beta_stabilizing_prior, with(delta_ok(), [](auto& x) {
              // Group 1 class 1 sums to 0.5 + 1/3 + 1/3 = 7/6, and class 2 the same; class 1 comes
              // first in the loop.
              x(1, 1, 1) = 0.5;
              x(1, 2, 1) = 0.5;
            })),
       "The 'row' for stratum (group)    1, class    1 in delta sums to\n" + ff(0.5 + 2.0 / 3) +
           "; it should sum to 1.0."},
      {"tau_beta sign", both_sides, "put_tau_beta_stabilizing_prior",
       call(put_tau_beta_stabilizing_prior, with(tau_ok(), [](auto& x) {
              // Row 1 of transition 2, class 2, group 2 sums to -1/3 + 1 + 1/3 = 1, so only the
              // sign at column 1 fails.
              x(1, 1, 2, 2, 2) = -1.0 / 3, x(2, 1, 2, 2, 2) = 1;
            })),
       "Column    1, row    1 of the tau\nmatrix value for stratum (group)    2, class    2,\n"
       "transition    2 is negative."},
  };
  for (const auto& c : cases) expect_refusal(c);
}

TEST(StabilizingPriors, AbsentGivenAndReplaced) {
  param_type p = both_sides();
  error_type err;
  logical flag = true;
  double ess = -1;
  // Before any stabilizing put, each flag is false and each ESS getter succeeds with 0.0, while
  // the array getters below fail.
  for (auto get : {get_beta_stabilizing_prior_specified, get_delta_beta_stabilizing_prior_specified,
                   get_tau_beta_stabilizing_prior_specified}) {
    flag = true;
    ASSERT_EQ(get(flag, p, err), 0);
    EXPECT_FALSE(bool(flag));
  }
  for (auto get : {get_beta_stabilizing_prior_ess, get_delta_beta_stabilizing_prior_ess,
                   get_tau_beta_stabilizing_prior_ess}) {
    ess = -1;
    ASSERT_EQ(get(ess, p, err), 0);
    EXPECT_EQ(ess, 0.0);
  }
  dynamic_array<double, 2> b;
  dynamic_array<double, 3> d;
  dynamic_array<double, 5> t;
  EXPECT_EQ(get_beta_stabilizing_prior(b, p, err), -1);
  EXPECT_EQ(get_delta_beta_stabilizing_prior(d, p, err), -1);
  EXPECT_EQ(get_tau_beta_stabilizing_prior(t, p, err), -1);
  const std::string tail = " array has not yet been specified\nin the parameter set provided.\n";
  // Three failures appended to one record, joined by newlines.
  EXPECT_EQ(msg(err),
            "The beta_stabilizing_prior" + tail +
                "OCCURRED IN: get_beta_stabilizing_prior in MOD param\nThe delta_beta_stabilizing_prior" +
                tail + "OCCURRED IN: get_delta_beta_stabilizing_prior in MOD param\n"
                "The tau_beta_stabilizing_prior" + tail +
                "OCCURRED IN: get_tau_beta_stabilizing_prior in MOD param");
  clear_error(err);

  // A negative ESS is stored as passed; a second put replaces array and ESS.
  auto first = with(gamma_ok(), [](auto& x) { x(1, 1) = 0.2, x(2, 1) = 0.8; });
  ASSERT_EQ(put_beta_stabilizing_prior(first, -3.5, p, err), 0);
  ASSERT_EQ(get_beta_stabilizing_prior_ess(ess, p, err), 0);
  EXPECT_EQ(ess, -3.5);
  ASSERT_EQ(put_beta_stabilizing_prior(gamma_ok(), 12.0, p, err), 0);
  // b starts with another shape, so the 2 by 2 result shows the getter reshaped it.
  ASSERT_EQ(dynamic_allocation::dbl2_alloc(b, 1, 3, err), 0);
  ASSERT_EQ(get_beta_stabilizing_prior(b, p, err), 0);
  EXPECT_EQ(extents(b), (std::vector<int64_t>{2, 2}));
  EXPECT_EQ(values(b), gamma_ok().v);
  ASSERT_EQ(get_beta_stabilizing_prior_ess(ess, p, err), 0);
  EXPECT_EQ(ess, 12.0);
  ASSERT_EQ(put_delta_beta_stabilizing_prior(delta_ok(), 2.0, p, err), 0);
  ASSERT_EQ(get_delta_beta_stabilizing_prior(d, p, err), 0);
  EXPECT_EQ(values(d), delta_ok().v);
  ASSERT_EQ(put_tau_beta_stabilizing_prior(tau_ok(), 3.0, p, err), 0);
  ASSERT_EQ(get_tau_beta_stabilizing_prior(t, p, err), 0);
  EXPECT_EQ(values(t), tau_ok().v);
  ASSERT_EQ(get_tau_beta_stabilizing_prior_ess(ess, p, err), 0);
  EXPECT_EQ(ess, 3.0);
  get_tau_beta_stabilizing_prior_specified(flag, p, err);
  EXPECT_TRUE(bool(flag));
  EXPECT_EQ(get_error_status(err), 0);

  // A failed allocation leaves the prior absent and keeps ESS and flag.
  storage_seam::fail_allocation_after(1);
  EXPECT_EQ(put_delta_beta_stabilizing_prior(delta_ok(), 9.0, p, err), -1);
  storage_seam::reset();
  EXPECT_EQ(msg(err), alloc_failure("put_delta_beta_stabilizing_prior: param%delta_beta_stabilizing_prior",
                                    "dbl3_alloc"));
  EXPECT_FALSE(p.delta_beta_stabilizing_prior.allocated());
  EXPECT_EQ(p.delta_beta_stabilizing_prior_ess, 2.0);
  EXPECT_TRUE(bool(p.delta_beta_stabilizing_prior_specified));

  // The ESS getters refuse an unshaped set.
  ASSERT_EQ(nullify_param(p, err), 0);
  // A fresh record, so only this refusal is compared.
  error_type un;
  EXPECT_EQ(get_delta_beta_stabilizing_prior_ess(ess, p, un), -1);
  EXPECT_EQ(msg(un), "The method could not be invoked because\n"
                     "the parameter set has not yet been specified.\n"
                     "OCCURRED IN: get_delta_beta_stabilizing_prior_ess in MOD param");
}

// In a one-time set the transition prior has 0 in its third extent. It is accepted with an ESS and
// round-trips its empty extents.
TEST(StabilizingPriors, OneTimeTransitionPriorIsEmpty) {
  param_type p = shaped({0, 1, 1, 0, 0, 1, 1, 2, 2, 3});
  error_type err;
  ASSERT_EQ(put_tau_beta_stabilizing_prior(reals<5>({2, 2, 0, 2, 1}), 1.5, p, err), 0) << msg(err);
  EXPECT_TRUE(bool(p.tau_beta_stabilizing_prior_specified));
  dynamic_array<double, 5> t;
  ASSERT_EQ(get_tau_beta_stabilizing_prior(t, p, err), 0);
  EXPECT_EQ(extents(t), (std::vector<int64_t>{2, 2, 0, 2, 1}));
}

}  // namespace
}  // namespace zoq::param
