// The sparse table of the saturated model: which cells it holds and the sums over them that
// differ from the whole table's (saturated.h).
#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include <unistd.h>

#include "core/errors/report.h"
#include "core/estimation/fitstats/saturated.h"
#include "core/storage/allocation.h"

namespace zoq::estimation {
namespace {

using namespace zoq::dynamic_allocation;

constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();

int32_t preliminaries_error(error_type& err, std::initializer_list<std::string_view> lines) {
  return report_error(err, location("md_preliminaries", "estimation"), lines);
}

int32_t obtain(dynamic_array<int32_t, 1>& a, int64_t n) {
  const int64_t lb = 1;
  return a.allocate(&lb, &n);
}

// Cells a table may hold on this machine: a quarter of its memory at 80 bytes a cell (the
// EM's seven arrays of doubles and one of flags; a sparse table's completions, twice while they
// are sorted, and cells).
int64_t cells_held_at_most() {
  const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return kInt32Max;
  return std::min<int64_t>(kInt32Max, int64_t{pages} * page / 4 / 80);
}

// The completions of the sorted patterns as cell numbers into md.fills, pattern after pattern in
// odometer order, then the cells they reach, ascending, into md.cells and the completions as
// places in it.
int32_t fill_sparse_table(mdinfo& md, error_type& err) {
  const int32_t nitems = static_cast<int32_t>(md.orig_obspat.extent(2));
  dynamic_array<int32_t, 1> c, list;
  const int64_t total = md.fills_at.back(), n = std::max(nitems, 1);
  if (obtain(c, n) || obtain(list, n) || obtain(md.fills, total))
    return preliminaries_error(err, {"Could not allocate one or more of the local variables."});
  int32_t* fills = md.fills.data();
  for (int32_t k = 1; k <= md.numdp; ++k) {
    int32_t nmiss = 0;
    md_missing_items(md.r, k, nitems, list, nmiss);
    for (int32_t p = md.mdpst(k); p < md.mdpst(k) + md.nmdp(k); ++p) {
      const int64_t at = md.fills_at[p - 1], ncomb = md.fills_at[p] - at;
      for (int32_t m = 1; m <= nmiss; ++m) c(list(m)) = 1;
      for (int64_t q = 0; q < ncomb; ++q) {
        if (q > 0) md_next_combination(c, md.levs, list, nmiss);
        fills[at + q] = static_cast<int32_t>(md.mobs(p) + md_cell_offset(c, list, nmiss, md.jmp));
      }
    }
  }
  std::vector<int32_t> held;
  try {
    held.assign(fills, fills + total);
  } catch (const std::bad_alloc&) {
    return preliminaries_error(err, {"Could not allocate one or more of the local variables."});
  }
  std::sort(held.begin(), held.end());
  held.erase(std::unique(held.begin(), held.end()), held.end());
  if (obtain(md.cells, static_cast<int64_t>(held.size())))
    return preliminaries_error(err, {"Could not allocate one or more of the local variables."});
  std::copy(held.begin(), held.end(), md.cells.data());
  for (int64_t q = 0; q < total; ++q)
    fills[q] = static_cast<int32_t>(std::lower_bound(held.begin(), held.end(), fills[q]) - held.begin());
  return 0;
}

}  // namespace

int32_t md_hold_cells(mdinfo& md, error_type& err) {
  const int64_t npatt = md.orig_obspat.extent(1);
  const int32_t nitems = static_cast<int32_t>(md.orig_obspat.extent(2));
  // Each group's completions, whose sum decides how the table is held; each pattern's first
  // place among them only for a sparse table.
  std::vector<int64_t> ways;
  try {
    ways.assign(static_cast<size_t>(md.numdp) + 1, 1);
  } catch (const std::bad_alloc&) {
    return preliminaries_error(err, {"Could not allocate one or more of the local variables."});
  }
  int64_t total = 0;
  for (int32_t k = 1; k <= md.numdp; ++k) {
    for (int32_t j = 1; j <= nitems; ++j)
      if (md.r(k, j) == 0) ways[k] *= md.levs(j);
    total += ways[k] * md.nmdp(k);
  }
  const bool sparse = md.ncells > md.whole_cells && total < md.ncells;
  const int64_t held = sparse ? total : md.ncells, most = cells_held_at_most();
  if (held > most) {
    const std::string limit = "The allowable maximum on this machine is " + std::to_string(most) + ".";
    return preliminaries_error(err, {"The CAT model has too many cells.", limit});
  }
  md.fills_at = {};
  if (sparse) {
    try {
      md.fills_at.assign(static_cast<size_t>(npatt) + 1, 0);
    } catch (const std::bad_alloc&) {
      return preliminaries_error(err, {"Could not allocate one or more of the local variables."});
    }
    int64_t at = 0;
    for (int32_t k = 1; k <= md.numdp; ++k)
      for (int32_t p = md.mdpst(k); p < md.mdpst(k) + md.nmdp(k); ++p) md.fills_at[p] = at += ways[k];
  }
  if (sparse && fill_sparse_table(md, err) != 0) return -1;
  const int32_t nheld = static_cast<int32_t>(sparse ? md.cells.size() : held);
  return dbl1_alloc(md.x, nheld, err, {}, "md_preliminaries: mdinfo%x") != 0 ? -1 : 0;
}

double md_held_marginal(const mdinfo& md, const double* theta, int64_t p) {
  const int32_t* f = md.fills.data();
  double sum = 0.0;
  for (int64_t q = md.fills_at[p - 1]; q < md.fills_at[p]; ++q) sum += theta[f[q]];
  return sum;
}

}  // namespace zoq::estimation
