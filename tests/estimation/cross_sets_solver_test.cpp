// The M-step of the equality sets that span rows, called directly: its values against an
// independent maximiser of the same objective (a search over a shrinking grid of the feasible
// values), from starts good and bad, with rows of plenty, little and no free mass.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "core/estimation/cross_sets.h"

namespace zoq::estimation {
namespace {

constexpr double kMinusInf = -std::numeric_limits<double>::infinity();

// f(t) = sum_s N_s log t_s + sum_r D_r log R_r, -infinity off the feasible values; rows without
// free cells must be filled to within `tol`.
double objective(const cross_component& c, const std::vector<double>& t, double tol) {
  double f = 0.0;
  for (size_t s = 0; s < t.size(); ++s) {
    if (t[s] < 0.0) return kMinusInf;
    if (c.count[s] > 0.0) f += t[s] > 0.0 ? c.count[s] * std::log(t[s]) : kMinusInf;
  }
  for (const auto& r : c.rows) {
    double left = 1.0 - r.fix;
    for (const auto& [s, m] : r.cells) left -= m * t[static_cast<size_t>(s)];
    if (!r.has_free) {
      if (std::fabs(left) > tol) return kMinusInf;
    } else if (left < -tol) {
      return kMinusInf;
    } else if (r.free_mass > 0.0) {
      f += left > 0.0 ? r.free_mass * std::log(left) : kMinusInf;
    }
  }
  return f;
}

// The best point of a grid of `steps` + 1 points over [0, 1] in each value, recentred on its best
// point and shrunk by 3 each round.
std::vector<double> grid_maximum(size_t dims, const std::function<double(const std::vector<double>&)>& f,
                                 int kSteps = 24, int rounds = 60) {
  std::vector<double> best(dims, 0.5), half(dims, 0.5);
  for (int round = 0; round < rounds; ++round) {
    std::vector<double> at = best;
    double top = f(best);
    std::vector<int> idx(dims, 0);
    for (;;) {
      std::vector<double> p(dims);
      for (size_t d = 0; d < dims; ++d)
        p[d] = best[d] - half[d] + 2.0 * half[d] * idx[d] / kSteps;
      const double v = f(p);
      if (v > top) top = v, at = p;
      size_t d = 0;
      while (d < dims && ++idx[d] > kSteps) idx[d++] = 0;
      if (d == dims) break;
    }
    best = at;
    for (double& h : half) h /= 3.0;
  }
  return best;
}

cross_component two_sets_two_rows(double free_mass) {
  cross_component c;
  c.count = {500.0, 400.0};
  c.rows = {{0.0, free_mass, true, {{0, 1}, {1, 1}}}, {0.05, free_mass, true, {{0, 1}, {1, 1}}}};
  return c;
}

TEST(CrossSetsSolver, TwoSetsInRowsOfShrinkingFreeMass) {
  // The maxima at free mass 10, 1, 0.1 and 0 in each row; below 1e-12 the room the maximum
  // leaves the rows (about D / 900) is below their rounding, and the maximum is that of D = 0,
  // t1 + t2 = 0.95 in the ratio 500 : 400.
  const struct {
    double mass, t1, t2;
  } cases[] = {{10.0, 0.5208, 0.4167}, {1.0, 0.5272, 0.4217}, {0.1, 0.5277, 0.4222}, {1e-14, 0.5278, 0.4222},
               {1e-16, 0.5278, 0.4222}, {1e-20, 0.5278, 0.4222}, {0.0, 0.5278, 0.4222}};
  for (const auto& k : cases) {
    for (const std::vector<double>& start : {std::vector<double>{0.0, 0.0}, {0.3, 0.3}, {0.95, 0.0}, {0.7, 0.25}}) {
      cross_component c = two_sets_two_rows(k.mass);
      c.value = start;
      // As the EM calls it: each call from the last one's values, until one says converged.
      int calls = 1;
      while (maximise_component(c) != set_solve_status::converged && calls < 3) ++calls;
      ASSERT_LT(calls, 3) << "free mass " << k.mass << " from " << start[0];
      EXPECT_NEAR(c.value[0], k.t1, 5e-5) << "free mass " << k.mass << " from " << start[0];
      EXPECT_NEAR(c.value[1], k.t2, 5e-5) << "free mass " << k.mass << " from " << start[0];
      const cross_component ref = two_sets_two_rows(k.mass);
      const std::vector<double> g = grid_maximum(2, [&](const std::vector<double>& t) { return objective(ref, t, 0.0); });
      EXPECT_NEAR(c.value[0], g[0], 1e-7) << k.mass;
      EXPECT_NEAR(c.value[1], g[1], 1e-7) << k.mass;
      // Both sets lie in both rows alike, so t1 : t2 = 500 : 400 and their sum s solves
      // 900 / s = D / (1 - s) + D / (0.95 - s), or is 0.95 without free mass.
      double lo = 0.0, hi = 0.95;
      for (int it = 0; it < 200 && k.mass > 0.0; ++it) {
        const double s = 0.5 * (lo + hi);
        (900.0 / s > k.mass / (1.0 - s) + k.mass / (0.95 - s) ? lo : hi) = s;
      }
      EXPECT_NEAR(c.value[0], hi * 5.0 / 9.0, 1e-14) << k.mass;
      EXPECT_NEAR(c.value[1], hi * 4.0 / 9.0, 1e-14) << k.mass;
      EXPECT_LE(c.value[0] + c.value[1], 0.95 + 1e-15);
      if (k.mass < 1e-12) {
        EXPECT_NEAR(c.value[0], 0.95 * 5.0 / 9.0, 1e-12) << k.mass;
        EXPECT_NEAR(c.value[1], 0.95 * 4.0 / 9.0, 1e-12) << k.mass;
      }
    }
  }
}

TEST(CrossSetsSolver, StartAtTheMaximumStaysThere) {
  cross_component c = two_sets_two_rows(1.0);
  c.value = {0.1, 0.1};
  ASSERT_EQ(maximise_component(c), set_solve_status::converged);
  const std::vector<double> at = c.value;
  ASSERT_EQ(maximise_component(c), set_solve_status::converged);
  EXPECT_NEAR(c.value[0], at[0], 1e-15);
  EXPECT_NEAR(c.value[1], at[1], 1e-15);
}

// Three sets over four rows: a row without free cells holding two sets (so it fixes their sum,
// not each), a set of no count, rows of no free mass, and cells counted twice in a row.
TEST(CrossSetsSolver, RowsWithoutFreeCellsAndSetsOfNoCount) {
  cross_component c;
  c.count = {120.0, 30.0, 0.0};
  c.rows = {{0.2, 0.0, false, {{0, 1}, {1, 1}}},    // t0 + t1 = 0.8
            {0.0, 50.0, true, {{0, 1}, {2, 1}}},    // t0 + t2 <= 1
            {0.1, 0.0, true, {{1, 2}, {2, 1}}},     // 2 t1 + t2 <= 0.9, no free mass
            {0.3, 5.0, true, {{1, 1}, {2, 2}}}};    // t1 + 2 t2 <= 0.7
  c.value = {0.5, 0.5, 0.5};  // meets no row without free cells
  ASSERT_EQ(maximise_component(c), set_solve_status::converged);
  EXPECT_EQ(c.value[2], 0.0);
  EXPECT_NEAR(c.value[0] + c.value[1], 0.8, 1e-14);
  // One value is free: t0, with t1 = 0.8 - t0 and t2 = 0.
  const std::vector<double> g = grid_maximum(1, [&](const std::vector<double>& t) {
    return objective(c, {t[0], 0.8 - t[0], 0.0}, 1e-12);
  });
  EXPECT_NEAR(c.value[0], g[0], 1e-7);
  // Its score 120 / t0 - 30 / (0.8 - t0) - 50 / (1 - t0) + 5 / (t0 - 0.1), where t0 >= 0.35
  // keeps row 3 within its room.
  double lo = 0.35, hi = 0.8;
  for (int it = 0; it < 200; ++it) {
    const double t = 0.5 * (lo + hi);
    (120 / t - 30 / (0.8 - t) - 50 / (1 - t) + 5 / (t - 0.1) > 0.0 ? lo : hi) = t;
  }
  EXPECT_NEAR(c.value[0], lo, 1e-14);
}

// A row without free cells that holds one set settles it, and through it the next.
TEST(CrossSetsSolver, RowsSettleTheirSetsInTurn) {
  cross_component c;
  c.count = {10.0, 20.0, 30.0};
  c.rows = {{0.4, 0.0, false, {{0, 2}}},            // t0 = 0.3
            {0.1, 0.0, false, {{0, 1}, {1, 1}}},    // t1 = 0.6
            {0.0, 40.0, true, {{1, 1}, {2, 1}}}};   // t2 <= 0.4
  c.value = {0.0, 0.0, 0.0};
  ASSERT_EQ(maximise_component(c), set_solve_status::converged);
  EXPECT_EQ(c.value[0], (1.0 - 0.4) / 2);
  EXPECT_NEAR(c.value[1], 0.6, 1e-15);
  EXPECT_NEAR(c.value[2], 0.4 * 30.0 / 70.0, 1e-14);
}

// A row without free cells, 0.5 + t0 = 1, beside a row of free mass: a component that marks t0
// settled at 0.3 gets 0.3, whether or not it asks for the rounds (which find no row to settle
// it again), and t1 the maximum of 30 log t1 + 40 log(1 - t0 - t1), 3/7 of what t0 leaves. With
// nothing marked, the rounds settle t0 = 0.5; asked for no rounds, the climb meets the row.
TEST(CrossSetsSolver, SetsMarkedSettledKeepTheirValues) {
  const struct {
    std::vector<char> settled;
    bool settle;
    double t0;
    bool exact;
  } cases[] = {{{1, 0}, false, 0.3, true},
               {{1, 0}, true, 0.3, true},
               {{}, true, 0.5, true},
               {{0, 0}, false, 0.5, false}};
  for (const auto& k : cases) {
    cross_component c;
    c.count = {60.0, 30.0};
    c.rows = {{0.5, 0.0, false, {{0, 1}}}, {0.0, 40.0, true, {{0, 1}, {1, 1}}}};
    c.value = {0.3, 0.1};
    c.settled = k.settled;
    c.settle = k.settle;
    ASSERT_EQ(maximise_component(c), set_solve_status::converged) << k.settled.size() << k.settle;
    if (k.exact) EXPECT_EQ(c.value[0], k.t0) << k.settled.size() << k.settle;
    else EXPECT_NEAR(c.value[0], k.t0, 1e-12);
    EXPECT_NEAR(c.value[1], (1.0 - k.t0) * 3.0 / 7.0, 1e-14) << k.settled.size() << k.settle;
  }
}

// Rows without free cells that settle no set alone, (t0, 0.1, t1) and (t0, t2, t1), with t2 in a
// row of free cells: t2 = 0.1 and t0 + t1 = 0.9, where t0 takes 100 / 300 of it. A row repeated
// adds nothing. Every start, none of which meets the rows, must reach it.
TEST(CrossSetsSolver, RowsWithoutFreeCellsThatSettleNoSetAlone) {
  for (bool repeated : {false, true})
    for (const std::vector<double>& start :
         {std::vector<double>{0.0, 0.0, 0.0}, {0.3, 0.3, 0.3}, {0.45, 0.45, 0.1}, {1.0, 1.0, 1.0}}) {
      cross_component c;
      c.count = {100.0, 200.0, 50.0};
      c.rows = {{0.1, 0.0, false, {{0, 1}, {1, 1}}},
                {0.0, 0.0, false, {{0, 1}, {1, 1}, {2, 1}}},
                {0.0, 300.0, true, {{2, 1}}}};
      if (repeated) c.rows.push_back(c.rows[1]);
      c.value = start;
      ASSERT_EQ(maximise_component(c), set_solve_status::converged) << start[0];
      EXPECT_NEAR(c.value[0], 0.3, 1e-14);
      EXPECT_NEAR(c.value[1], 0.6, 1e-14);
      EXPECT_NEAR(c.value[2], 0.1, 1e-14);
    }
}

// Where the search for a start inside rows without a free cell cannot tell whether one exists
// (its simplex cut short by the test's budget), there is no start: the values stay as they
// came. Previous values that meet the rows need no search.
TEST(CrossSetsSolver, AStartTheSearchCannotFindIsNone) {
  cross_component c;
  c.count = {100.0, 200.0, 50.0};
  c.rows = {{0.1, 0.0, false, {{0, 1}, {1, 1}}},
            {0.0, 0.0, false, {{0, 1}, {1, 1}, {2, 1}}},
            {0.0, 300.0, true, {{2, 1}}}};
  const std::vector<double> off = {0.3, 0.3, 0.3}, on = {0.45, 0.45, 0.1};
  cross_solver kept;
  c.value = off;
  EXPECT_EQ(kept.maximise(c, 1), set_solve_status::infeasible);
  EXPECT_EQ(c.value, off);
  c.value = on;
  EXPECT_EQ(kept.maximise(c, 1), set_solve_status::converged);
  EXPECT_NEAR(c.value[0], 0.3, 1e-14);
  // A budget holds for its call only: after it, this solver and one of its own search in full.
  c.value = off;
  EXPECT_EQ(kept.maximise(c), set_solve_status::converged);
  EXPECT_NEAR(c.value[2], 0.1, 1e-14);
  c.value = off;
  EXPECT_EQ(maximise_component(c, 1), set_solve_status::infeasible);
  EXPECT_EQ(maximise_component(c), set_solve_status::converged);
  EXPECT_NEAR(c.value[2], 0.1, 1e-14);
}

// Rows that cannot be met leave the values as they came, those a row settles before the
// failure included.
TEST(CrossSetsSolver, RowsThatCannotBeMetAreReported) {
  cross_component c;
  c.count = {10.0, 20.0, 5.0};
  c.rows = {{0.0, 0.0, false, {{0, 1}, {1, 1}}}, {0.0, 0.0, false, {{0, 1}, {1, 1}}},
            {0.5, 0.0, false, {{0, 1}, {1, 1}}}, {0.4, 0.0, false, {{2, 2}}}};
  c.value = {0.5, 0.5, 0.25};
  EXPECT_EQ(maximise_component(c), set_solve_status::infeasible);
  EXPECT_EQ(c.value, (std::vector<double>{0.5, 0.5, 0.25}));
}

// A row of little free mass and a row of the same cells and room whose free cells have no
// count: at the bound of the second the first's log term is lost to rounding, and a step-size
// test alone took a point 8 below the maximum for it. From each start the solver must reach the
// maximum of the grid search (0.1934, 0.8044), and stay there when called again.
TEST(CrossSetsSolver, LittleFreeMassBesideARowOfNone) {
  auto direct = [] {
    cross_component c;
    c.count = {20.7, 56.2};
    c.rows = {{0.0, 0.158, true, {{0, 1}, {1, 1}}},
              {0.0, 0.0, true, {{0, 1}, {1, 1}}},
              {0.0, 30.0, true, {{0, 1}}}};
    return c;
  };
  const cross_component ref = direct();
  const std::vector<double> g = grid_maximum(2, [&](const std::vector<double>& t) { return objective(ref, t, 0.0); });
  EXPECT_NEAR(g[0], 0.1934, 1e-4);
  EXPECT_NEAR(g[1], 0.8044, 1e-4);
  const double top = objective(ref, g, 0.0);
  EXPECT_NEAR(top, -53.66, 5e-3);
  for (const std::vector<double>& start : {std::vector<double>{0.1585, 0.01796}, {0.3115, 0.6885},
                                           {0.3115416, 0.6884584}, {0.0, 1.0}, {0.5, 0.5}}) {
    cross_component c = direct();
    c.value = start;
    for (int call = 0; call < 2; ++call) {
      ASSERT_EQ(maximise_component(c), set_solve_status::converged) << start[0] << " call " << call;
      EXPECT_NEAR(c.value[0], g[0], 1e-7) << start[0];
      EXPECT_NEAR(c.value[1], g[1], 1e-7) << start[0];
      EXPECT_GE(objective(ref, c.value, 0.0), top - 1e-9) << start[0];
    }
  }
}

// Random components of two sets in one to three rows of plenty, little, next to no and no free
// mass, with a twin of the first row beside it (the same cells and room; of little mass where
// the first has none, else of none), sets of no count, starts inside and outside the rows: a
// component called converged is at the maximum of the grid search, and none is called
// infeasible. A step-size test alone called 3 of these converged below the maximum and left 12
// short of it.
TEST(CrossSetsSolver, RandomComponentsEndAtTheMaximumOrSaySo) {
  std::mt19937_64 rng(70);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  int converged = 0;
  for (int it = 0; it < 200; ++it) {
    cross_component c;
    for (int s = 0; s < 2; ++s) c.count.push_back(u(rng) < 0.15 ? 0.0 : 0.1 * std::pow(1000.0, u(rng)));
    const int nrows = 1 + static_cast<int>(u(rng) * 3);
    for (int r = 0; r < nrows; ++r) {
      cross_component::row row;
      row.fix = std::array<double, 4>{0.0, 0.0, 0.05, 0.3}[static_cast<size_t>(u(rng) * 4)];
      const double q = u(rng);
      row.free_mass = q < 0.3 ? 0.0 : q < 0.4 ? 1e-9 * u(rng) : q < 0.7 ? 0.01 + u(rng) : 1.0 + 99.0 * u(rng);
      row.has_free = true;
      for (int s = 0; s < 2; ++s)
        if (u(rng) < 0.7 || (s == 1 && row.cells.empty())) row.cells.push_back({s, u(rng) < 0.75 ? 1 : 2});
      c.rows.push_back(row);
    }
    for (int s = 0; s < 2; ++s) {
      bool in = false;
      for (const auto& r : c.rows)
        for (const auto& [q, m] : r.cells) in = in || q == s;
      if (!in) c.rows.front().cells.insert(c.rows.front().cells.begin(), {s, 1});
    }
    cross_component::row twin = c.rows.front();
    twin.free_mass = twin.free_mass > 0.0 ? 0.0 : 0.01 + u(rng);
    c.rows.push_back(twin);
    for (int s = 0; s < 2; ++s) c.value.push_back(u(rng) < 0.2 ? 0.0 : u(rng));
    const cross_component ref = c;
    const std::vector<double> g =
        grid_maximum(2, [&](const std::vector<double>& t) { return objective(ref, t, 0.0); }, 12, 40);
    const double top = objective(ref, g, 0.0);
    const set_solve_status st = maximise_component(c);
    ASSERT_NE(st, set_solve_status::infeasible) << it;
    if (st != set_solve_status::converged) continue;
    ++converged;
    EXPECT_GE(objective(ref, c.value, 1e-12), top - 1e-9 * (1.0 + std::fabs(top))) << it;
  }
  EXPECT_GE(converged, 195);
}

}  // namespace
}  // namespace zoq::estimation
