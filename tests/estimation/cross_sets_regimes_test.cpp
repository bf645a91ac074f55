// The solver of sets that span rows by regime, against an exact maximiser of its own: two sets
// in rows of free mass from plenty down to none and below rounding, whose row of least mass binds
// at the maximum or does not, from starts on that row's bound and away from it. Called as the EM
// calls it (each call from the last one's values), every component must be at the maximum within
// a few calls, and a row of free mass must leave its free cells some room.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/estimation/cross_sets.h"

namespace zoq::estimation {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

double room_of(const cross_component::row& r, double t0, double t1) {
  double left = 1.0 - r.fix;
  for (const auto& [s, m] : r.cells) left -= m * (s == 0 ? t0 : t1);
  return left;
}
double cells_of(const cross_component::row& r, int set) {
  double m = 0.0;
  for (const auto& [s, k] : r.cells) m += s == set ? k : 0;
  return m;
}

// The exact maximum of N0 log t0 + N1 log t1 + sum_r D_r log R_r over two sets, both counts
// positive and every row with free cells: the inner maximum over t1 by bisection on the sign of
// its score, the outer over t0 by bisection on the sign of the derivative of that maximum (the
// score in t0, or along the face of the row that bounds t1 where t1 sits on it). Scores are sums
// of terms each exact to its rounding, so the bisections resolve the values to their last bits,
// where a search on f would stop at sqrt(eps).
struct exact_maximum {
  const cross_component& c;
  // Score of f in each set, leaving out row `skip`'s log term.
  void score(double t0, double t1, int skip, double& g0, double& g1) const {
    g0 = c.count[0] / t0;
    g1 = c.count[1] / t1;
    for (size_t r = 0; r < c.rows.size(); ++r) {
      const auto& row = c.rows[r];
      if (static_cast<int>(r) == skip || !(row.free_mass > 0.0)) continue;
      const double left = room_of(row, t0, t1);
      if (!(left > 0.0)) {
        g0 = g1 = -kInf;
        return;
      }
      g0 -= row.free_mass * cells_of(row, 0) / left;
      g1 -= row.free_mass * cells_of(row, 1) / left;
    }
  }
  // The largest t1 the rows allow at t0, and the row that sets it.
  double top1(double t0, int& by) const {
    double top = kInf;
    by = -1;
    for (size_t r = 0; r < c.rows.size(); ++r) {
      const double m1 = cells_of(c.rows[r], 1);
      if (m1 <= 0.0) continue;
      const double v = (1.0 - c.rows[r].fix - cells_of(c.rows[r], 0) * t0) / m1;
      if (v < top) top = v, by = static_cast<int>(r);
    }
    return top;
  }
  double inner(double t0, int& on) const {
    int by = -1;
    double lo = 0.0, hi = top1(t0, by);
    for (int it = 0; it < 1100 && lo < hi; ++it) {
      const double mid = 0.5 * (lo + hi);
      if (mid <= lo || mid >= hi) break;
      double g0 = 0.0, g1 = 0.0;
      score(t0, mid, -1, g0, g1);
      (g1 > 0.0 ? lo : hi) = mid;
    }
    on = by;
    return lo;
  }
  // Derivative of max over t1 of f at t0, with t1 its maximiser: the score in t0 where the
  // price of row `on` (the row that bounds t1) is taken from the score in t1 rather than from
  // its room, D / R. At a stationary t1 the two agree; but next to the bound R is known only to
  // its rounding, while the price is not, and with no free mass this is the slope along the face.
  double slope(double t0, double t1, int on) const {
    const auto& row = c.rows[static_cast<size_t>(on)];
    const bool near = room_of(row, t0, t1) < 1e-6;
    double g0 = 0.0, g1 = 0.0;
    score(t0, t1, near ? on : -1, g0, g1);
    return near ? g0 - cells_of(row, 0) / cells_of(row, 1) * std::max(g1, 0.0) : g0;
  }
  std::array<double, 2> operator()() const {
    double top0 = kInf;
    for (const auto& row : c.rows)
      if (cells_of(row, 0) > 0.0) top0 = std::min(top0, (1.0 - row.fix) / cells_of(row, 0));
    double lo = 0.0, hi = top0;
    for (int it = 0; it < 1100; ++it) {
      const double mid = 0.5 * (lo + hi);
      if (mid <= lo || mid >= hi) break;
      int on = -1;
      const double t1 = inner(mid, on);
      (slope(mid, t1, on) > 0.0 ? lo : hi) = mid;
    }
    int on = -1;
    return {lo, inner(lo, on)};
  }
};

// f with each row's room as the values leave it, or as the solver gave it where they cannot.
double objective(const cross_component& c, double t0, double t1) {
  double f = c.count[0] * std::log(t0) + c.count[1] * std::log(t1);
  for (const auto& r : c.rows)
    if (r.free_mass > 0.0) f += r.free_mass * std::log(std::max(room_of(r, t0, t1), r.room));
  return f;
}

// Row 0 is the row of the regime's mass; one or two more rows of plenty. `binding`: whether row 0
// binds at the maximum of its own mass taken as 0 (the oracle's maximum says which case it is).
cross_component draw(std::mt19937_64& rng, double mass, bool bind) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  cross_component c;
  c.count = {1.0 + 499.0 * u(rng), 1.0 + 499.0 * u(rng)};
  cross_component::row small;
  small.has_free = true;
  small.free_mass = mass;
  small.cells = {{0, u(rng) < 0.7 ? 1 : 2}, {1, u(rng) < 0.7 ? 1 : 2}};
  small.fix = bind ? 0.05 + 0.3 * u(rng) : 0.0;
  c.rows.push_back(small);
  const int more = 1 + static_cast<int>(u(rng) * 2);
  for (int r = 0; r < more; ++r) {
    cross_component::row row;
    row.has_free = true;
    row.free_mass = bind ? 0.01 * u(rng) : 50.0 + 500.0 * u(rng);
    row.fix = bind ? 0.0 : 0.05 + 0.3 * u(rng);
    for (int s = 0; s < 2; ++s)
      if (u(rng) < 0.8 || (s == 1 && row.cells.empty())) row.cells.push_back({s, 1});
    c.rows.push_back(row);
  }
  return c;
}

// A start: on row 0's bound, feasible for the others, or inside every row.
bool place_start(std::mt19937_64& rng, cross_component& c, bool on_bound) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (int tries = 0; tries < 200; ++tries) {
    double t0 = 0.0, t1 = 0.0;
    if (on_bound) {
      const auto& r = c.rows[0];
      const double w = 0.05 + 0.9 * u(rng);
      t0 = w * (1.0 - r.fix) / cells_of(r, 0);
      t1 = (1.0 - r.fix - cells_of(r, 0) * t0) / cells_of(r, 1);
    } else {
      t0 = u(rng), t1 = u(rng);
    }
    bool ok = t0 > 0.0 && t1 > 0.0;
    for (size_t q = on_bound ? 1 : 0; q < c.rows.size() && ok; ++q) ok = room_of(c.rows[q], t0, t1) > (on_bound ? 0.0 : 1e-3);
    if (!ok) continue;
    c.value = {t0, t1};
    return true;
  }
  return false;
}

TEST(CrossSetsRegimes, EveryRegimeReachesTheExactMaximumWithinAFewCalls) {
  constexpr int kCallsAllowed = 3;
  constexpr int kPerCell = 25;
  const double masses[] = {1.0, 1e-3, 1e-9, 1e-14, 1e-16, 1e-18, 1e-20, 0.0};
  std::mt19937_64 rng(83);
  int cells_seen = 0, most_calls = 0;
  for (const double mass : masses)
    for (const bool bind : {true, false})
      for (const bool on_bound : {true, false}) {
        int done = 0;
        for (int attempt = 0; attempt < 400 && done < kPerCell; ++attempt) {
          cross_component c = draw(rng, mass, bind);
          // The case the maximum gives: row 0 within 1e-9 of its bound, or well inside it.
          cross_component without = c;
          without.rows[0].free_mass = 0.0;
          const std::array<double, 2> bare = exact_maximum{without}();
          const bool binds = room_of(c.rows[0], bare[0], bare[1]) <= 1e-9;
          if (binds != bind || (!bind && room_of(c.rows[0], bare[0], bare[1]) < 1e-3)) continue;
          if (!place_start(rng, c, on_bound)) continue;
          ++done;
          const std::array<double, 2> best = exact_maximum{c}();
          char mass_text[32];
          std::snprintf(mass_text, sizeof mass_text, "%g", mass);
          const std::string what = "mass " + std::string(mass_text) + (bind ? " binding" : " not binding") +
                                   (on_bound ? ", from its bound" : ", from inside") + ", case " + std::to_string(done);
          int calls = 1;
          set_solve_status st = maximise_component(c);
          while (st != set_solve_status::converged && calls < kCallsAllowed) st = maximise_component(c), ++calls;
          most_calls = std::max(most_calls, calls);
          ASSERT_EQ(st, set_solve_status::converged) << what;
          EXPECT_NEAR(c.value[0], best[0], 1e-10) << what;
          EXPECT_NEAR(c.value[1], best[1], 1e-10) << what;
          EXPECT_GE(objective(c, c.value[0], c.value[1]),
                    objective(c, best[0], best[1]) - 1e-12 * (c.count[0] + c.count[1]))
              << what;
          // A row of free mass never leaves its free cells at 0: its room is what the values
          // leave, or the solver's, which for a row at its bound is its mass over its price.
          for (size_t r = 0; r < c.rows.size(); ++r) {
            const auto& row = c.rows[r];
            if (!(row.free_mass > 0.0)) continue;
            const double left = room_of(row, c.value[0], c.value[1]);
            const double room = row.room >= 0.0 ? row.room : left;
            EXPECT_GT(room, 0.0) << what << ", row " << r;
            if (r != 0 || !bind || !(mass < 1e-12)) continue;
            // At the maximum the score of the other rows' terms is row 0's price times its
            // cells: D / price is the room the maximum gives it.
            double g0 = 0.0, g1 = 0.0;
            exact_maximum{c}.score(best[0], best[1], 0, g0, g1);
            const double price = (g0 * cells_of(row, 0) + g1 * cells_of(row, 1)) /
                                 (cells_of(row, 0) * cells_of(row, 0) + cells_of(row, 1) * cells_of(row, 1));
            EXPECT_NEAR(room, mass / price, 1e-6 * mass / price) << what;
          }
        }
        EXPECT_EQ(done, kPerCell) << "mass " << mass << (bind ? " binding" : " not binding")
                                  << (on_bound ? " from its bound" : " from inside");
        ++cells_seen;
      }
  EXPECT_EQ(cells_seen, 32);
  std::printf("most calls to the maximum: %d\n", most_calls);
}

// A set that a count next to 0 keeps next to 0 (a label on its way to 0 in the EM), alone in a
// row of plenty and beside a set in a row of little free mass: the row of the small set alone
// put an infinite diagonal into the Newton system, and every call stopped short where it began.
TEST(CrossSetsRegimes, ASetNextTo0InARowOfItsOwn) {
  cross_component c;
  c.count = {4.7945006344397232e-153, 38.536784833054732};
  c.value = {1.024782508941083e-154, 0.3899995};
  c.rows = {{0.0, 21.220353411718463, true, {{0, 1}, {1, 1}}},
            {0.0, 28.491237318080369, true, {{0, 1}}},
            {0.22, 1.5093380078695563e-05, true, {{1, 2}}}};
  const std::array<double, 2> best = exact_maximum{c}();
  ASSERT_EQ(maximise_component(c), set_solve_status::converged);
  EXPECT_NEAR(c.value[0], best[0], 1e-10);
  EXPECT_NEAR(c.value[1], best[1], 1e-10);
  EXPECT_GT(c.value[0], 0.0);
}

}  // namespace
}  // namespace zoq::estimation
