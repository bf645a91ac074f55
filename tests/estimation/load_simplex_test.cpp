// The load's simplex on small problems whose answer is known by hand: the largest least margin
// delta of t_j >= delta, a . t + delta <= cap (rows with free cells), a . t = cap (rows without),
// delta <= 1; feasible where it exceeds kSetsAlike. A simplex cut short says it cannot tell.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

#include "core/estimation/workspace/equality_sets.h"

namespace zoq::estimation {
namespace {

TEST(LoadSimplex, AnswersFeasibleInfeasibleOrUndecided) {
  struct lp_case {
    const char* name;
    std::vector<lp_row> rows;
    size_t k;
    size_t budget;  // 0: the simplex's own
    lp_answer answer;
    std::vector<double> point;  // where feasible: the values of the largest least margin
  };
  const lp_row fill_08{{1.0, 1.0}, 0.8, true};
  const lp_row fill_09{{1.0, 1.0}, 0.9, true};
  const lp_row t1_below_03{{0.0, 1.0}, 0.3, false};
  const lp_case cases[] = {
      // t0 + t1 = 0.8: delta = 0.4 with both at 0.4.
      {"one row without a free cell", {fill_08}, 2, 0, lp_answer::feasible, {0.4, 0.4}},
      // t0 + t1 = 0.9, t1 + delta <= 0.3: delta = 0.15 at t1 = 0.15, t0 = 0.75.
      {"a row with free cells caps one set", {fill_09, t1_below_03}, 2, 0, lp_answer::feasible,
       {0.75, 0.15}},
      // Without rows that fix a sum, t0 + t1 + delta <= 0.6: delta = 0.2.
      {"rows with free cells only", {{{1.0, 1.0}, 0.6, false}}, 2, 0, lp_answer::feasible,
       {0.2, 0.2}},
      // Three sets, two rows without a free cell: t0 + t1 = 0.9, t0 + t1 + t2 = 1, so t2 = 0.1
      // and delta = 0.1 (t0, t1 anywhere in [0.1, 0.8] with sum 0.9).
      {"rows that settle a set only together",
       {{{1.0, 1.0, 0.0}, 0.9, true}, {{1.0, 1.0, 1.0}, 1.0, true}}, 3, 0, lp_answer::feasible, {}},
      {"two sums of the same sets", {fill_08, fill_09}, 2, 0, lp_answer::infeasible, {}},
      // t0 + t1 = 0.5 fills 2 t0 + 2 t1 < 1 exactly: no room is left above kSetsAlike.
      {"a row left no room", {{{1.0, 1.0}, 0.5, true}, {{2.0, 2.0}, 1.0, false}}, 2, 0,
       lp_answer::infeasible, {}},
      {"a row already over", {{{1.0, 1.0}, -1e-9, false}}, 2, 0, lp_answer::infeasible, {}},
      // Two sums of the same sets show apart in one pivot, before the budget matters.
      {"infeasible within a budget of one", {fill_08, fill_09}, 2, 1, lp_answer::infeasible, {}},
      {"cut short after one pivot", {fill_09, t1_below_03}, 2, 1, lp_answer::undecided, {}},
      {"cut short with free cells only", {{{1.0, 1.0}, 0.6, false}}, 2, 1, lp_answer::undecided,
       {}},
  };
  for (const lp_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> point;
    simplex_storage kept;
    EXPECT_EQ(strictly_feasible(c.rows, c.k, &point, &kept, c.budget), c.answer);
    // Storage of its own.
    EXPECT_EQ(strictly_feasible(c.rows, c.k, nullptr, nullptr, c.budget), c.answer);
    if (c.answer != lp_answer::feasible) continue;
    ASSERT_EQ(point.size(), c.k);
    for (const lp_row& r : c.rows) {
      double sum = 0.0;
      for (size_t j = 0; j < c.k; ++j) sum += r.a[j] * point[j];
      if (r.closed) EXPECT_NEAR(sum, r.cap, 1e-14);
      else EXPECT_LT(sum, r.cap);
    }
    for (size_t j = 0; j < c.point.size(); ++j) EXPECT_NEAR(point[j], c.point[j], 1e-14) << j;
    for (double v : point) EXPECT_GT(v, kSetsAlike);
  }
}

// A budget of pivots is its call's alone: the calls after it on the same storage, and those on
// another thread meanwhile, take their own.
TEST(LoadSimplex, ABudgetHoldsForItsCallOnly) {
  const std::vector<lp_row> rows = {{{1.0, 1.0}, 0.9, true}, {{0.0, 1.0}, 0.3, false}};
  auto misses = [&](size_t budget, lp_answer want) {
    simplex_storage kept;
    std::vector<double> point;
    int missed = 0;
    for (int i = 0; i < 2000; ++i)
      missed += strictly_feasible(rows, 2, &point, &kept, budget) != want ? 1 : 0;
    return missed;
  };
  int cut_missed = -1, own_missed = -1;
  std::thread cut([&] { cut_missed = misses(1, lp_answer::undecided); });
  std::thread own([&] { own_missed = misses(0, lp_answer::feasible); });
  cut.join();
  own.join();
  EXPECT_EQ(cut_missed, 0);
  EXPECT_EQ(own_missed, 0);
  simplex_storage kept;
  for (size_t budget : {size_t{1}, size_t{0}, size_t{1}, size_t{0}})
    EXPECT_EQ(strictly_feasible(rows, 2, nullptr, &kept, budget),
              budget == 1 ? lp_answer::undecided : lp_answer::feasible);
}

// Once reserved for a size, the tableau keeps its storage for every problem up to it.
TEST(LoadSimplex, ReservedStorageIsKept) {
  simplex_storage kept;
  kept.reserve(2, 3);
  const double* tableau = kept.tableau.data();
  const size_t* basis = kept.basis.data();
  const std::vector<lp_row> rows = {{{1.0, 1.0, 0.0}, 0.9, true}, {{1.0, 1.0, 1.0}, 1.0, true}};
  std::vector<double> point;
  point.reserve(3);
  EXPECT_EQ(strictly_feasible(rows, 3, &point, &kept), lp_answer::feasible);
  EXPECT_EQ(strictly_feasible({rows.data(), 1}, 2, &point, &kept), lp_answer::feasible);
  EXPECT_EQ(kept.tableau.data(), tableau);
  EXPECT_EQ(kept.basis.data(), basis);
}

}  // namespace
}  // namespace zoq::estimation
