// The equality sets of one probability family as the load analyses them, once, and the workspace
// keeps them: the sets that span rows, the rows they link in components, each row's sets and fixed
// sum, the values that rows without a free cell settle (which the M-step takes as they are),
// whether a component has the closed form; and the number of free dimensions the codes leave (the
// family's parameter count).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/storage/dynamic_array.h"

namespace zoq::estimation {

// Fixed sums and settled values that differ by no more are taken as one; a row must leave more
// than this to its free and tied cells.
inline constexpr double kSetsAlike = 1e-12;

// A set spanning rows: its run of entries in the sorted table.
struct spanning_set {
  int64_t from = 0, to = 0;
  int32_t comp = 0;
  bool settled = false;   // rows without a free cell give it its value
  double value = 0.0;     // when settled
  int32_t settled_by = -1;  // the row that settles it last (index in rows)
};

// A row that holds a spanning set. Its sets are cells[first .. first + n), by set.
struct linked_row {
  int64_t row = 0;        // the family's flat 0-based row, the M-steps' denominator index
  int64_t entry = 0;      // an entry of the row in the sorted table
  double fix = 0.0;       // sum of its fixed values
  bool has_free = false;  // a free cell or a set of its own
  int32_t first = 0, n = 0;
};

struct set_in_row {
  int32_t set = 0;
  int32_t cells = 0;
};

// Rows rows[first_row .. first_row + n_rows).
struct linked_component {
  int32_t first_row = 0, n_rows = 0;
  // Every row alike (fixed sum, sets and their cells, free cells or none): each set takes the
  // pooled share of what the fixed cells leave.
  bool closed_form = false;
};

struct equality_sets {
  std::vector<spanning_set> sets;  // in table order
  std::vector<linked_row> rows;    // by component
  std::vector<set_in_row> cells;
  std::vector<linked_component> comps;
  int32_t n_params = 0;
  void clear() { *this = equality_sets{}; }
};

// The rounds in which a row without a free cell that holds one set not yet settled settles it
// (what the row's fixed cells and settled sets leave, over its cells of the set), until a round
// settles none. The load's analysis and the solver of the sets (mstep/cross_sets.cpp) both settle
// by it, so that the values they settle agree to the bit. `rows` gives n_rows(), closed(r),
// fix(r) and cells(r) (a range of (set, cells)); settled(s) and value(s) the state of a set, and
// settle(s, v, r) settles set s at v by row r, or answers false to end the rounds (and the
// routine returns false).
template <class Rows>
bool settle_in_rounds(Rows& rows) {
  for (bool changed = true; changed;) {
    changed = false;
    for (size_t r = 0; r < rows.n_rows(); ++r) {
      if (!rows.closed(r)) continue;
      double rest = 1.0 - rows.fix(r);
      int32_t open = -1, cells = 0, unsettled = 0;
      for (const auto& [s, m] : rows.cells(r)) {
        if (rows.settled(s)) {
          rest -= m * rows.value(s);
        } else {
          open = s;
          cells = m;
          ++unsettled;
        }
      }
      if (unsettled != 1) continue;
      if (!rows.settle(open, rest / cells, r)) return false;
      changed = true;
    }
  }
  return true;
}

// What the analysis reads of a family: the sorted table (code first, role and count last), the
// row of each entry, each row's fixed sum; the parameter count covers rows 0 .. counted - 1
// (the rows that a setting repeats come last and are left out).
struct sets_source {
  const dynamic_array<int32_t, 2>& table;
  int32_t n_fixfree_entries;
  const std::vector<int64_t>& row_of;  // by entry, 0-based
  const double* fix;                   // by row, 0-based
  int64_t nrows;
  int64_t counted;
};

// A row of a component as a limit on the values t of its sets not settled: a . t = cap for a
// row without a free cell, a . t < cap for the others.
struct lp_row {
  std::vector<double> a;
  double cap = 0.0;
  bool closed = false;
};

// What the simplex can say: it may run out of pivots, or meet a pivot that rounding made
// (a ray where none can be), and then cannot tell.
enum class lp_answer : int32_t { feasible, infeasible, undecided };

// The simplex's tableau and basis, kept by a caller that searches often: reserved for a size,
// a search of that size or less asks for no storage.
struct simplex_storage {
  std::vector<double> tableau;
  std::vector<size_t> basis;
  void reserve(size_t rows, size_t k);
};

// Whether values above 0 of the k unknowns meet every row with a margin above kSetsAlike (in
// the values and in the room of the rows with free cells). `point`, where not null, receives the
// values of the largest least margin, which meet the rows without a free cell to rounding; it
// means nothing but where the answer is feasible. Storage from the standard library, `work`'s
// where given. Each phase takes at most `most_pivots` pivots before it answers undecided; 0, as
// everywhere but in tests that cut it short, is 50 per row and column of the tableau.
lp_answer strictly_feasible(std::span<const lp_row> rows, size_t k, std::vector<double>* point,
                            simplex_storage* work = nullptr, size_t most_pivots = 0);

// Builds `out` (may throw std::bad_alloc).
void analyse_equality_sets(const sets_source& src, equality_sets& out);

// A reason to refuse the sets at load: no values of the rows of a component sum to 1 in each
// with every free and tied value above 0. `row` (an index in `rows`) is a row that cannot,
// `other` -1 or a second row that settles values it cannot take or shares its sets; `at_zero`
// where `row` settles a set at 0 or below; `undecided` where the simplex could not tell whether
// the rows of `row`'s component can be met.
struct sets_refusal {
  bool refused = false;
  int32_t row = -1;
  int32_t other = -1;
  bool at_zero = false;
  bool undecided = false;
};
// `most_pivots` bounds each simplex as strictly_feasible's does.
sets_refusal check_equality_sets(const equality_sets& a, size_t most_pivots = 0);

}  // namespace zoq::estimation
