// Equality labels and fixed values on the item-response probabilities, seen as the directions in
// which they let the rows move. A label that makes whole rows equal category by category ties
// their logistic parameters cell by cell; any other pattern (a label on some categories of rows
// that differ on others, the same labels on other categories, a label twice in a row, a row
// with some values fixed and others free) ties no logistic parameter to another, but its
// restrictions are linear in the probabilities: the rows' changes that keep each row's sum, move
// a label's cells alike and leave fixed cells span the restricted space exactly.
#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <vector>

#include "core/estimation/linear_rows.h"
#include "core/estimation/stderr/internal.h"

namespace zoq::estimation::stderr_detail {

namespace {

struct label_row {
  int32_t j, c, g;
  bool out;      // no free direction of its own: held, fixed, or one label over the whole row
  bool partial;  // some values fixed or held, more than one not
};

std::vector<label_row> parameter_rows(const mlworkspace& w, const boundary_hold& hold,
                                      int32_t ngroups) {
  std::vector<label_row> rows;
  for (int32_t g = 1; g <= ngroups; ++g)
    for (int32_t c = 1; c <= w.nc; ++c)
      for (int32_t j = 1; j <= w.nci; ++j) {
        const int32_t k = w.nrc(j);
        // A class without members: its rows carry nothing and leave their labels to the others.
        if (k < 2 || hold.row_empty(j, c, g)) continue;
        int32_t lo = w.rho_restrictions(j, c, 1, g), hi = lo, nzero = 0;
        for (int32_t r = 1; r <= k; ++r) {
          lo = std::min(lo, w.rho_restrictions(j, c, r, g));
          hi = std::max(hi, w.rho_restrictions(j, c, r, g));
          nzero += w.rho_restrictions(j, c, r, g) < 1;
        }
        const bool out = hold.row_held(j, c, g) || nzero >= k - 1 || (lo == hi && lo > 1);
        rows.push_back({j, c, g, out, !out && (nzero > 0 || hold.row_in_part(j, c, g, k))});
      }
  return rows;
}

int32_t code(const mlworkspace& w, const label_row& a, int32_t r) {
  return w.rho_restrictions(a.j, a.c, r, a.g);
}

}  // namespace

bool labels_tie_whole_rows(const mlworkspace& w, const boundary_hold& hold, int32_t ngroups) {
  const std::vector<label_row> rows = parameter_rows(w, hold, ngroups);
  std::map<int32_t, std::vector<size_t>> in_rows;  // label -> rows with a direction of their own
  std::set<int32_t> left_out;                      // labels of rows without one
  for (size_t a = 0; a < rows.size(); ++a) {
    if (rows[a].partial) return false;
    std::set<int32_t> seen;
    for (int32_t r = 1; r <= w.nrc(rows[a].j); ++r) {
      const int32_t v = code(w, rows[a], r);
      if (v < 2) continue;
      if (rows[a].out) {
        left_out.insert(v);
        continue;
      }
      if (!seen.insert(v).second) return false;
      in_rows[v].push_back(a);
    }
  }
  linear_rows::union_find up(rows.size());
  for (const auto& [label, list] : in_rows) {
    if (left_out.count(label)) return false;
    for (size_t b : list) up.join(b, list[0]);
  }
  // Every two rows of a component alike on all their categories but at most one.
  std::map<size_t, std::vector<size_t>> parts;
  for (const auto& [label, list] : in_rows)
    for (size_t a : list) parts[up.find(a)].push_back(a);
  for (auto& [root, list] : parts) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    for (size_t x = 0; x < list.size(); ++x)
      for (size_t y = x + 1; y < list.size(); ++y) {
        const label_row &a = rows[list[x]], &b = rows[list[y]];
        const int32_t k = w.nrc(a.j);
        if (w.nrc(b.j) != k) return false;
        int32_t same = 0;
        for (int32_t r = 1; r <= k; ++r) same += code(w, a, r) > 1 && code(w, a, r) == code(w, b, r);
        if (same < k - 1) return false;
      }
  }
  return true;
}

std::vector<double> label_directions(const mlworkspace& w, const boundary_hold& hold,
                                     int32_t ngroups, int64_t& n) {
  const std::vector<label_row> rows = parameter_rows(w, hold, ngroups);
  std::set<int32_t> fixed_labels;
  for (const label_row& a : rows)
    for (int32_t r = 1; r <= w.nrc(a.j) && a.out; ++r)
      if (code(w, a, r) >= 2) fixed_labels.insert(code(w, a, r));
  // One unknown per free cell and per label that moves; -1 for a cell that stays.
  const size_t ncell = static_cast<size_t>(w.new_rho.size());
  std::vector<int64_t> unknown(ncell, -1);
  std::map<int32_t, int64_t> of_label;
  int64_t nu = 0;
  std::vector<size_t> moving;  // rows that move
  for (size_t a = 0; a < rows.size(); ++a) {
    const label_row& row = rows[a];
    if (row.out) continue;
    moving.push_back(a);
    for (int32_t r = 1; r <= w.nrc(row.j); ++r) {
      const int32_t v = code(w, row, r);
      if (v < 1 || (v >= 2 && fixed_labels.count(v)) || hold.cell_held(row.j, row.c, r, row.g))
        continue;
      const int64_t u = v >= 2 ? of_label.emplace(v, nu).first->second : nu;
      if (u == nu) ++nu;
      unknown[rho_cell(w, row.j, row.c, r, row.g)] = u;
    }
  }
  // Each moving row's sum stays; one direction per unknown without a pivot, the pivots following.
  const size_t m = moving.size(), nuz = static_cast<size_t>(nu);
  std::vector<double> eq(m * nuz, 0.0);
  for (size_t i = 0; i < m; ++i) {
    const label_row& row = rows[moving[i]];
    for (int32_t r = 1; r <= w.nrc(row.j); ++r) {
      const int64_t u = unknown[rho_cell(w, row.j, row.c, r, row.g)];
      if (u >= 0) eq[i * nuz + static_cast<size_t>(u)] += 1.0;
    }
  }
  return in_cells(linear_rows::null_space(std::move(eq), m, nuz), unknown, nuz, n);
}

std::vector<double> in_cells(const std::vector<double>& basis, const std::vector<int64_t>& unknown,
                             size_t nu, int64_t& n) {
  const size_t ncell = unknown.size();
  n = static_cast<int64_t>(basis.size() / std::max(nu, size_t{1}));
  std::vector<double> out(ncell * static_cast<size_t>(n), 0.0);
  for (size_t t = 0; t < static_cast<size_t>(n); ++t)
    for (size_t cell = 0; cell < ncell; ++cell)
      if (unknown[cell] >= 0)
        out[t * ncell + cell] = basis[t * nu + static_cast<size_t>(unknown[cell])];
  return out;
}

}  // namespace zoq::estimation::stderr_detail
