// What the saturated model's E-step (saturated_estep.cpp) shares with the rest of its routines
// (saturated.cpp): the completions of a missingness group, listed or walked.
#pragma once

#include <algorithm>
#include <cstdint>

#include "core/estimation/fitstats/saturated.h"
#include "core/storage/dynamic_array.h"

namespace zoq::estimation::detail {

// The completions of one missingness group's patterns as offsets from a pattern's base cell,
// in the odometer's order (the first missing item fastest), so that sums over them add in the
// same order as a walk of the odometer. A group with more completions than kListedCells keeps
// no list and is walked.
inline constexpr int64_t kListedCells = int64_t{1} << 16;

// Lists the completions of group k into g (none where the group has more than kListedCells).
void list_group_cells(const mdinfo& md, int32_t k, int32_t nitems, md_group_cells& g);
// The most completions a group's list holds, so that the lists can be sized before the
// region that fills them.
int64_t listed_cells_at_most(const mdinfo& md, int32_t nitems);
// Sum of theta over the listed completions of the pattern with this base cell.
inline double listed_marginal(const md_group_cells& g, const double* theta, int64_t base) {
  const double* at = theta + (base - 1);
  double sum = 0.0;
  for (const int64_t o : g.offsets) sum += at[o];
  return sum;
}

// Calls visit(offset) for the ncomb completions of the listed items in odometer order, the
// offset kept up step by step instead of summed afresh: the same offsets, in the same order, as
// md_next_combination and md_cell_offset give, at a fraction of the cost on the long walks.
template <class Visit>
void walk_completions(dynamic_array<int32_t, 1>& c, const dynamic_array<int32_t, 1>& list,
                      int32_t nmiss, const dynamic_array<int32_t, 1>& levs,
                      const dynamic_array<int32_t, 1>& jmp, int64_t ncomb, Visit visit) {
  for (int32_t m = 1; m <= nmiss; ++m) c(list(m)) = 1;
  int64_t offset = 0;
  for (int64_t q = 1; q <= ncomb; ++q) {
    visit(offset);
    if (q == ncomb) break;
    for (int32_t m = 1; m <= nmiss; ++m) {
      const int32_t j = list(m);
      if (c(j) < levs(j)) {
        ++c(j);
        offset += jmp(j);
        break;
      }
      offset -= int64_t{levs(j) - 1} * jmp(j);
      c(j) = 1;
    }
  }
}

// Sum of theta (from 0) over the ncomb completions of the pattern with this base cell.
inline double walked_marginal(dynamic_array<int32_t, 1>& c, const dynamic_array<int32_t, 1>& list,
                              int32_t nmiss, const dynamic_array<int32_t, 1>& levs,
                              const dynamic_array<int32_t, 1>& jmp, int64_t base, int64_t ncomb,
                              const double* theta) {
  const double* at = theta + (base - 1);
  double sum = 0.0;
  walk_completions(c, list, nmiss, levs, jmp, ncomb, [&](int64_t offset) { sum += at[offset]; });
  return sum;
}

// The EM step of a cell from its probability theta and derivative s: theta s / N.
inline double em_step(double theta, double s, double total) { return theta * s / total; }

// The gain of a Newton step on a cell alone, held at 0 from below, from its probability theta,
// derivative s and curvature h > 0.
inline double newton_gain(double theta, double s, double h, double total) {
  const double g = s - total;
  const double d = std::max(g / h, -theta);
  return g * d - 0.5 * h * d * d;
}

// md_lr_catmod's expected counts and G-squared at the end of a fit whose table was cut into
// blocks, from each group's listed completions (the same offsets in the same order as the
// walks and lists of md_lr_catmod), the patterns on up to nthreads threads, each into its own
// place, and G-squared's terms added in pattern order: bit for bit md_lr_catmod's. False, with
// nothing done, where the table was not cut.
bool lr_from_lists(mdinfo& md, md_estep_scratch& scratch, int32_t nthreads, double& g2);

}  // namespace zoq::estimation::detail
