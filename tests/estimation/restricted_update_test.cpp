// The restricted row update under the rules of its two users, EM and the data augmentation, on
// one table that holds every role: what each shares out, and where the two part.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <vector>

#include "core/estimation/mstep/restricted.h"
#include "core/estimation/workspace/workspace.h"
#include "core/estimation/workspace/restrictions.h"
#include "core/storage/allocation.h"

namespace zoq::estimation::detail {
namespace {

namespace da = zoq::dynamic_allocation;

constexpr int32_t kNc = 4;

// By default, group 1: code 2 spans groups 1 and 2, code 3 is a set within the linked row, and a
// free cell. Group 2: the spanning set, two free cells and a fixed cell (0.4). Group 3: a set of
// two and two free cells in a row of its own.
struct gamma_fixture {
  mlworkspace w;
  int32_t nstr;
  std::vector<double> effn;

  // A table of kNc classes in codes.size() / kNc groups, loaded with `old` (its fixed values).
  gamma_fixture(const std::vector<int32_t>& codes = {2, 3, 3, 1, /**/ 2, 1, 1, 0, /**/ 4, 4, 1, 1},
                const std::vector<double>& old = {0.1, 0.2, 0.3, 0.4, 0.1, 0.2, 0.3, 0.4, 0.1, 0.2, 0.3,
                                                  0.4},
                const std::vector<double>& num = {10, 20, 30, 40, 15, 25, 35, 45, 3, 7, 11, 13})
      : nstr(static_cast<int32_t>(codes.size()) / kNc), effn(codes.size(), -1.0) {
    error_type err;
    w.nc = kNc;
    w.nstr = nstr;
    EXPECT_EQ(da::int2_alloc(w.gamma_restrictions, kNc, nstr, err), 0);
    EXPECT_EQ(da::dbl2_alloc(w.new_gamma, kNc, nstr, err), 0);
    EXPECT_EQ(da::dbl2_alloc(w.old_gamma, kNc, nstr, err), 0);
    EXPECT_EQ(da::dbl2_alloc(w.gamma_numerator, kNc, nstr, err), 0);
    EXPECT_EQ(da::dbl1_alloc(w.gamma_denominator, nstr, err), 0);
    EXPECT_EQ(da::dbl1_alloc(w.sum_fix_gamma, nstr, err), 0);
    std::copy(codes.begin(), codes.end(), w.gamma_restrictions.data());
    std::copy(old.begin(), old.end(), w.new_gamma.data());
    EXPECT_EQ(get_info_from_gamma_restriction(w, err), 0) << get_error_message(err, "UNIX");
    std::copy(old.begin(), old.end(), w.old_gamma.data());
    std::copy(num.begin(), num.end(), w.gamma_numerator.data());
    std::fill(w.new_gamma.data(), w.new_gamma.data() + w.new_gamma.size(), -1.0);
  }

  cell_loc locate(int64_t e) const {
    const auto& t = w.gamma_rest.loc;
    cell_loc l;
    l.base = l.sbase = int64_t{kNc} * (t(e, 3) - 1);
    l.len = kNc;
    l.k = t(e, 2) - 1;
    l.den = l.fix = t(e, 3) - 1;
    return l;
  }

  template <restricted_rules Rules>
  int32_t run(error_type& err) {
    family_arrays f{w.gamma_numerator.data(), w.gamma_denominator.data(),
                    w.sum_fix_gamma.data(),   w.gamma_restrictions.data(),
                    w.scale_loc_gamma.data(), w.old_gamma.data(),
                    w.new_gamma.data()};
    f.cross = &w.cross_sets_work;
    auto at = [this](int64_t e) { return locate(e); };
    return restricted_update<Rules>(w.gamma_rest, at, f, effn.data(), "test", kModule,
                                    err);
  }

  double value(int c, int g) const { return w.new_gamma(c, g); }
  double row_sum(int g) const {
    double s = 0.0;
    for (int c = 1; c <= kNc; ++c) s += value(c, g);
    return s;
  }
};

// The shares worked by hand. Rows holding the spanning set (code 2) share what their set-aside
// cells leave at their new values, so every row sums to one. The augmentation gives the set
// the pooled share of the fixed-left mass, (10 + 0.6 * 15) / (100 + 75) = 19/175; EM its
// maximum, where the rows' fixed sums differ (0 and 0.4): the root in (0, 0.6) of the score
//   25 / t - 90 / (1 - t) - 60 / (0.6 - t) = 0,  that is 175 t^2 - 154 t + 15 = 0.
TEST(RestrictedUpdate, EachUserSharesOutItsOwnWay) {
  struct expected_cell {
    int c, g;
    double em, augmentation;
  };
  const double pooled = 19.0 / 175.0;
  const double best = (154.0 - std::sqrt(154.0 * 154.0 - 4.0 * 175.0 * 15.0)) / 350.0;
  const double a1 = 1.0 - pooled, a2 = 0.6 - pooled, e1 = 1.0 - best, e2 = 0.6 - best;
  const std::array<expected_cell, 12> cells{{
      {1, 1, best, pooled},
      {2, 1, e1 * 50 / 180, a1 * 50 / 180},
      {3, 1, e1 * 50 / 180, a1 * 50 / 180},
      {4, 1, e1 * 40 / 90, a1 * 40 / 90},
      {1, 2, best, pooled},
      {2, 2, e2 * 25 / 60, a2 * 25 / 60},
      {3, 2, e2 * 35 / 60, a2 * 35 / 60},
      {4, 2, 0.4, 0.4},
      {1, 3, 5.0 / 34, 5.0 / 34},
      {2, 3, 5.0 / 34, 5.0 / 34},
      {3, 3, 11.0 / 34, 11.0 / 34},
      {4, 3, 13.0 / 34, 13.0 / 34},
  }};
  gamma_fixture em, aug;
  error_type err;
  ASSERT_EQ(em.run<kEmRules>(err), 0) << get_error_message(err, "UNIX");
  ASSERT_EQ(aug.run<kAugmentationRules>(err), 0) << get_error_message(err, "UNIX");
  for (const expected_cell& x : cells) {
    EXPECT_NEAR(em.value(x.c, x.g), x.em, 1e-15) << "EM, class " << x.c << " group " << x.g;
    EXPECT_NEAR(aug.value(x.c, x.g), x.augmentation, 4e-16)
        << "augmentation, class " << x.c << " group " << x.g;
  }
  for (int g = 1; g <= aug.nstr; ++g) {
    EXPECT_NEAR(aug.row_sum(g), 1.0, 1e-15) << "group " << g;
    EXPECT_NEAR(em.row_sum(g), 1.0, 1e-15) << "group " << g;
  }
  // The effective sizes behind the cells: the row's denominator, the pooled one for the
  // spanning set, twice the row's for a set of two, none for the fixed cell.
  const std::vector<double> effn{175, 180, 180, 90, 175, 60, 60, 0, 68, 68, 34, 34};
  EXPECT_EQ(aug.effn, effn);
}

// Each user keeps its own rounding of a share, so that results published from it keep their
// bits: EM divides before it scales, the augmentation scales before it divides. The cells are
// ones where the two orders round apart.
TEST(RestrictedUpdate, EachUserKeepsItsRoundingOrder) {
  gamma_fixture em, aug;
  error_type err;
  ASSERT_EQ(em.run<kEmRules>(err), 0);
  ASSERT_EQ(aug.run<kAugmentationRules>(err), 0);
  struct share_case {
    const gamma_fixture& x;
    int c;
    double left, num, den;
    bool divide_first;
  };
  const share_case cases[] = {
      {em, 4, 1.0 - em.value(1, 1), 40, 90, true},
      {aug, 2, 1.0 - aug.value(1, 1), 50, 180, false},
  };
  for (const share_case& k : cases) {
    const double divided = k.left * (k.num / k.den), scaled = k.left * k.num / k.den;
    ASSERT_NE(divided, scaled) << "the fixture no longer tells the orders apart";
    EXPECT_EQ(std::bit_cast<uint64_t>(k.x.value(k.c, 1)),
              std::bit_cast<uint64_t>(k.divide_first ? divided : scaled))
        << "class " << k.c;
  }
}

// A table whose first set claims no entries: the augmentation refuses it as a zero
// denominator; EM, whose tables come from its own analysis, walks on past every set, and takes
// the sets that span rows from the load's analysis of them, not from the table.
TEST(RestrictedUpdate, OnlyTheAugmentationRefusesAnEmptySet) {
  for (const bool augmentation : {false, true}) {
    gamma_fixture x;
    auto& t = x.w.gamma_rest.loc;
    const int64_t first_set = x.w.gamma_rest.n_fixfree_entries + 1;
    ASSERT_EQ(t(first_set, 4), 3);
    t(first_set, 5) = 0;
    error_type err;
    const int32_t rc = augmentation ? x.run<kAugmentationRules>(err) : x.run<kEmRules>(err);
    if (augmentation) {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(get_error_message(err, "UNIX"),
                "Attempted division by zero\nrtmp_denom\nOCCURRED IN: test in MOD estimation");
    } else {
      EXPECT_EQ(rc, 0) << get_error_message(err, "UNIX");
      EXPECT_DOUBLE_EQ(x.value(3, 3), 11.0 / 34);
      EXPECT_GT(x.value(1, 1), 0.0);
      EXPECT_EQ(x.value(1, 1), x.value(1, 2));
    }
  }
}

// Group 3's row with counts below the normal range (its class emptied): EM keeps the row's
// previous values, as the likelihood no longer depends on them, and shares out the other rows
// as before; the augmentation refuses the row.
TEST(RestrictedUpdate, OnlyEmKeepsARowThatEmptied) {
  for (const double count : {0.0, 1e-310}) {
    gamma_fixture em, aug, full;
    for (gamma_fixture* x : {&em, &aug}) {
      x->w.old_gamma(1, 3) = x->w.old_gamma(2, 3) = 0.15;
      for (int c = 1; c <= kNc; ++c) x->w.gamma_numerator(c, 3) = count;
    }
    error_type err;
    ASSERT_EQ(full.run<kEmRules>(err), 0);
    ASSERT_EQ(em.run<kEmRules>(err), 0) << get_error_message(err, "UNIX");
    const double kept[kNc] = {0.15, 0.15, 0.3, 0.4};
    for (int c = 1; c <= kNc; ++c) {
      EXPECT_EQ(em.value(c, 3), kept[c - 1]) << "class " << c << ", count " << count;
      for (int g = 1; g <= 2; ++g) EXPECT_EQ(em.value(c, g), full.value(c, g)) << "class " << c;
    }
    EXPECT_EQ(aug.run<kAugmentationRules>(err), -1);
    EXPECT_EQ(get_error_message(err, "UNIX"),
              "Attempted division by zero\nrtmp_denom\nOCCURRED IN: test in MOD estimation");
  }
}

// Group 2 emptied (counts below the normal range): the set spanning groups 1 and 2 takes group 1's maximum alone, 10 / 100
// (the cap 0.6 that group 2's fixed cell sets does not bind), and group 2's free cells share
// what the set and the fixed cell leave.
TEST(RestrictedUpdate, ASetTakesItsValueFromTheRowsWithMass) {
  gamma_fixture em;
  for (int c = 1; c <= kNc; ++c) em.w.gamma_numerator(c, 2) = 1e-310;
  error_type err;
  ASSERT_EQ(em.run<kEmRules>(err), 0) << get_error_message(err, "UNIX");
  EXPECT_NEAR(em.value(1, 1), 0.1, 1e-12);
  EXPECT_EQ(em.value(1, 2), em.value(1, 1));
  EXPECT_NEAR(em.value(4, 1), 0.9 * 40 / 90, 1e-12);
  EXPECT_NEAR(em.value(2, 2), 0.25, 1e-12);
  EXPECT_EQ(em.value(2, 2), em.value(3, 2));
  for (int g = 1; g <= em.nstr; ++g) EXPECT_NEAR(em.row_sum(g), 1.0, 1e-15) << "group " << g;
}

// One component of three labels over four groups. Group 1 settles label 4 alone, (1 - 0.4) / 2,
// as the load does. Group 2 holds label 4, label 2, a free cell and a fixed cell of 0.13; group 3
// labels 2 and 3 (twice) and a fixed cell of 0.07, so that it settles neither alone; group 4
// label 3 and free cells. With group 2's free cell started at 0 with no numerator (`held`), EM
// holds that row full, and it settles label 2 where the load could not, which lets group 3
// settle label 3.
gamma_fixture settling_fixture(bool held) {
  return gamma_fixture({4, 4, 0, 0, /**/ 4, 2, 1, 0, /**/ 2, 3, 3, 0, /**/ 3, 1, 1, 1},
                       {0.3, 0.3, 0.17, 0.23, /**/ 0.3, 0.52, held ? 0.0 : 0.05, 0.13,
                        /**/ 0.57, 0.18, 0.18, 0.07, /**/ 0.18, 0.3, 0.3, 0.22},
                       {20, 20, 0, 0, /**/ 5, 10, held ? 0.0 : 5.0, 0, /**/ 20, 15, 15, 0,
                        /**/ 10, 30, 30, 30});
}

TEST(RestrictedUpdate, ARowHeldFullSettlesWhatTheLoadCouldNot) {
  gamma_fixture em = settling_fixture(true);
  const auto& sets = em.w.gamma_rest.sets.sets;
  ASSERT_EQ(sets.size(), 3u);
  EXPECT_FALSE(sets[0].settled);
  EXPECT_FALSE(sets[1].settled);
  ASSERT_TRUE(sets[2].settled);
  EXPECT_NEAR(sets[2].value, 0.3, 1e-15);
  error_type err;
  ASSERT_EQ(em.run<kEmRules>(err), 0) << get_error_message(err, "UNIX");
  const struct {
    int c, g;
    double value;
  } cells[] = {{1, 1, 0.3},  {2, 1, 0.3},      {1, 2, 0.3},      {2, 2, 0.57},
               {3, 2, 0.0},  {1, 3, 0.57},     {2, 3, 0.18},     {3, 3, 0.18},
               {1, 4, 0.18}, {2, 4, 0.82 / 3}, {3, 4, 0.82 / 3}, {4, 4, 0.82 / 3}};
  for (const auto& x : cells)
    EXPECT_NEAR(em.value(x.c, x.g), x.value, 1e-15) << "class " << x.c << " group " << x.g;
  for (int g = 1; g <= em.nstr; ++g) EXPECT_NEAR(em.row_sum(g), 1.0, 1e-15) << "group " << g;
  // Each as the row that settles it leaves it, to the bit.
  const double settled4 = (1.0 - (0.17 + 0.23)) / 2, settled2 = (1.0 - 0.13) - settled4;
  EXPECT_EQ(em.value(1, 1), settled4);
  EXPECT_EQ(em.value(2, 2), settled2);
  EXPECT_EQ(em.value(2, 3), ((1.0 - 0.07) - settled2) / 2);
}

// The M-step takes the value the load settled a label at, and does not settle it again: a record
// changed after the load (to 0.25, where the rows give 0.3) is what the label gets, to the bit,
// and what a row held full settles from. Without a row held full the solver climbs to the other
// labels' maximum with it.
TEST(RestrictedUpdate, TheLoadsSettledValueIsTakenAsItIs) {
  for (const bool held : {true, false}) {
    gamma_fixture em = settling_fixture(held);
    ASSERT_TRUE(em.w.gamma_rest.sets.sets[2].settled);
    em.w.gamma_rest.sets.sets[2].value = 0.25;
    error_type err;
    ASSERT_EQ(em.run<kEmRules>(err), 0) << get_error_message(err, "UNIX");
    EXPECT_EQ(em.value(1, 1), 0.25) << held;
    EXPECT_EQ(em.value(1, 2), 0.25) << held;
    EXPECT_NEAR(em.value(1, 3) + em.value(2, 3) + em.value(3, 3), 0.93, 1e-12) << held;
    if (held) {
      EXPECT_NEAR(em.value(2, 2), 0.62, 1e-15);
      EXPECT_NEAR(em.value(2, 3), 0.155, 1e-15);
    } else {
      EXPECT_LT(em.value(2, 2), 0.62);
      EXPECT_GT(em.value(3, 2), 0.0);
    }
  }
}

}  // namespace
}  // namespace zoq::estimation::detail
