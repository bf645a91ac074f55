// The M-step of the equality sets that span rows whose rows differ (in fixed sums, in the sets
// they hold or in having free cells): the values of one component's sets (sets linked through
// the rows they share) at the maximum of the expected complete-data log-likelihood of its rows.
//
// With each row's fixed cells summing to F_r and its free cells and inner sets sharing what is
// left in proportion to their numerators (D_r in all), the sets' values t_s maximise
//   f(t) = sum_s N_s log t_s + sum_r D_r log R_r(t),   R_r(t) = 1 - F_r - sum_s m_rs t_s,
// N_s the set's numerators and m_rs its cells in row r, all on one scale of counts. The
// constraints are t_s >= 0, R_r >= 0, and R_r = 0 in a row without free cells. f is concave;
// the solver is a joint Newton ascent on the sets of the component with the constraints that no
// log term guards (a set of no count, a row of no free mass, a row of no free cell) kept as an
// active set: started from the previous values where they are feasible, every step stays
// feasible and is taken only where f does not fall beyond its rounding.
//
// The sets that rows without a free cell settle are no unknowns: they take the value the row
// leaves. The load settles them once (workspace/equality_sets.h) and the M-step hands them over
// settled; the solver settles further sets, in the load's rounds from those given, only where it
// is asked to: where the M-step holds rows whose free cells are all at 0 full, as rows without a
// free cell, and in components built by hand with no record of what is settled.
//
// Declared here, below the M-steps, because the workspace holds the solver's storage; the
// solver itself is mstep/cross_sets.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace zoq::estimation {

// One component, as plain numbers: the input of the solver wherever the rows come from.
struct cross_component {
  struct row {
    double fix = 0.0;        // sum of the row's fixed cells
    double free_mass = 0.0;  // numerators of the row's free cells and inner sets (D_r)
    bool has_free = false;   // whether the row has free cells or inner sets at all
    std::vector<std::pair<int32_t, int32_t>> cells;  // (set, its cells in the row)
    // Out: the room the row's free cells share at the maximum where the values cannot carry
    // it, a row of free mass held at its bound whose room lies within the rounding of its sum:
    // its mass over its multiplier, never 0 where the mass is not. Below 0 elsewhere: the room
    // is what the values leave.
    double room = -1.0;
  };
  std::vector<double> count;  // N_s
  std::vector<double> value;  // t_s: the previous (and the settled) values in, the maximum out
  // By set, 1 where rows without a free cell settle it and `value` holds what they settle it at
  // (the load's record); empty where nothing is known to be settled.
  std::vector<char> settled;
  // Whether rows without a free cell may settle sets that `settled` does not mark: the solver
  // then settles them in rounds from those marked. False where the record is the whole of it.
  bool settle = true;
  std::vector<row> rows;
};

enum class set_solve_status : int32_t {
  converged,     // value is the maximum: its gradient is the limits' to 1e-9 of the counts
  short_of_max,  // the steps ran out or stalled: value is feasible, no worse than where it began
  infeasible,    // no values of the sets fit the rows, or no start was found; value as it came
};

// The solver with its storage, kept over a fit: once reserved for the largest component it
// asks for none, its search for a start inside rows without a free cell included.
class cross_solver {
 public:
  cross_solver();
  ~cross_solver();
  cross_solver(const cross_solver&) = delete;
  cross_solver& operator=(const cross_solver&) = delete;
  // Room for a component of `sets` sets and `rows` rows.
  void reserve(size_t sets, size_t rows);
  // Sets c.value to the maximum of f over the sets of the component. `most_pivots` bounds each
  // phase of the search for a start, as strictly_feasible's argument (0: its own budget).
  set_solve_status maximise(cross_component& c, size_t most_pivots = 0);

 private:
  struct impl;
  std::unique_ptr<impl> p_;
};

// The same with storage of its own. Storage comes from the standard library: the callers catch
// std::bad_alloc.
set_solve_status maximise_component(cross_component& c, size_t most_pivots = 0);

// What the M-step of a family's sets that span rows works in, kept over a fit and shared by
// the families: each set's count, value and place in its component, each linked row's free
// mass and whether its free cells are all at 0, the rooms the solver gave, the component the
// solver takes, the solver.
struct cross_sets_scratch {
  std::vector<double> n, t;
  std::vector<int32_t> local;
  std::vector<double> d;
  std::vector<char> zero_free;
  // (row's entry in the fixed-value sums, room) of each linked row whose room the solver gave.
  std::vector<std::pair<int64_t, double>> rooms;
  cross_component comp;
  cross_solver solver;
  // Pivots of each phase of every simplex the workspace runs, the load's check of the sets and
  // the solver's search for a start: 0, the simplex's own budget, but in tests that cut it short.
  size_t most_pivots = 0;
  // Room for `sets` sets and `rows` linked rows in all, components of up to `comp_sets` sets,
  // `comp_rows` rows and `row_sets` sets in a row.
  void reserve(size_t sets, size_t rows, size_t comp_sets, size_t comp_rows, size_t row_sets) {
    n.reserve(sets);
    t.reserve(sets);
    local.reserve(sets);
    d.reserve(rows);
    zero_free.reserve(rows);
    rooms.reserve(rows);
    comp.count.reserve(comp_sets);
    comp.value.reserve(comp_sets);
    comp.settled.reserve(comp_sets);
    if (comp.rows.size() < comp_rows) comp.rows.resize(comp_rows);
    for (cross_component::row& r : comp.rows) r.cells.reserve(row_sets);
    solver.reserve(comp_sets, comp_rows);
  }
};

}  // namespace zoq::estimation
