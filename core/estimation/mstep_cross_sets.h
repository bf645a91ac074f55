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
// feasible and is taken only where f does not fall.
#pragma once

#include <cstdint>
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
  };
  std::vector<double> count;  // N_s
  std::vector<double> value;  // t_s: the previous values in, the maximum out
  std::vector<row> rows;
};

enum class set_solve_status : int32_t {
  converged,     // value is the maximum
  short_of_max,  // the steps ran out or stalled: value is feasible, no worse than where it began
  infeasible,    // no values of the sets fit the rows; value is left as it came
};

// Sets c.value to the maximum of f over the sets of the component. Storage comes from the
// standard library: the caller catches std::bad_alloc.
set_solve_status maximise_component(cross_component& c);

}  // namespace zoq::estimation
