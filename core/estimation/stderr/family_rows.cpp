// The rows of a probability family seen as the directions in which the load's record of their
// codes and the boundary let them move, item-response rows (an item, class and group each) and
// the class sizes (a group each) alike: every row keeps its sum, a label's cells move alike
// wherever they stand, and fixed and held cells stay, as do the labels of a row without a free
// direction of its own and of a held cell, wherever those stand. The changes that keep all this
// span the restricted space. The rows, cells and codes are the record's, which the M-steps read,
// so that the two cannot see a family's structure apart.
#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "core/estimation/linear_rows.h"
#include "core/estimation/stderr/internal.h"

namespace zoq::estimation::stderr_detail {

bool no_free_direction(std::span<const int32_t> codes, std::span<const char> held) {
  int32_t left = 0, label = -1;
  bool one_label = true;
  for (size_t r = 0; r < codes.size(); ++r) {
    if (codes[r] < 1 || (r < held.size() && held[r])) continue;
    ++left;
    one_label = one_label && codes[r] >= 2 && (label < 0 || codes[r] == label);
    label = codes[r];
  }
  return left <= 1 || one_label;
}

family_rows record_rows(const equality_sets& sets, int64_t n, size_t ncell, int64_t nrows,
                        const std::function<record_place(int64_t)>& entry,
                        const std::function<row_use(int64_t)>& use) {
  family_rows f;
  f.ncell = ncell;
  f.code.assign(ncell, 0);
  f.held.assign(ncell, 0);
  const size_t nr = static_cast<size_t>(nrows);
  std::vector<char> binds(nr, 0);
  for (const linked_row& r : sets.rows) binds[static_cast<size_t>(r.row)] = r.has_free ? 0 : 1;
  std::vector<std::vector<std::pair<int32_t, size_t>>> cells(nr);
  for (int64_t e = 1; e <= n; ++e) {
    const record_place p = entry(e);
    if (p.row < 0) continue;
    cells[static_cast<size_t>(p.row)].emplace_back(p.k, p.cell);
    f.code[p.cell] = p.code;
    f.held[p.cell] = p.held ? 1 : 0;
  }
  for (size_t r = 0; r < nr; ++r) {
    const row_use u = cells[r].empty() ? row_use::none : use(static_cast<int64_t>(r));
    if (u == row_use::none || (u == row_use::without_members && !binds[r])) continue;
    std::sort(cells[r].begin(), cells[r].end());
    std::vector<size_t>& row = f.rows.emplace_back();
    for (const auto& [k, cell] : cells[r]) row.push_back(cell);
    f.id.push_back(static_cast<int64_t>(r));
  }
  return f;
}

bool family_rows::row_out(size_t a) const {
  std::vector<int32_t> c;
  std::vector<char> h;
  for (size_t cell : rows[a]) {
    c.push_back(code[cell]);
    h.push_back(held[cell]);
  }
  return no_free_direction(c, h);
}

std::vector<double> free_directions(const family_rows& f, int64_t& n) {
  std::vector<char> out(f.rows.size(), 0);
  std::set<int32_t> fixed_labels;
  for (size_t a = 0; a < f.rows.size(); ++a) {
    out[a] = f.row_out(a) ? 1 : 0;
    for (size_t cell : f.rows[a])
      if (f.code[cell] >= 2 && (out[a] || f.held[cell])) fixed_labels.insert(f.code[cell]);
  }
  // One unknown per free cell and per label that moves; -1 for a cell that stays.
  std::vector<int64_t> unknown(f.ncell, -1);
  std::map<int32_t, int64_t> of_label;
  int64_t nu = 0;
  std::vector<size_t> moving;
  for (size_t a = 0; a < f.rows.size(); ++a) {
    if (out[a]) continue;
    moving.push_back(a);
    for (size_t cell : f.rows[a]) {
      const int32_t v = f.code[cell];
      if (v < 1 || (v >= 2 && fixed_labels.count(v)) || f.held[cell]) continue;
      const int64_t u = v >= 2 ? of_label.emplace(v, nu).first->second : nu;
      if (u == nu) ++nu;
      unknown[cell] = u;
    }
  }
  // Each moving row's sum stays; one direction per unknown without a pivot, the pivots following.
  const size_t m = moving.size(), nuz = static_cast<size_t>(nu);
  std::vector<double> eq(m * nuz, 0.0);
  for (size_t i = 0; i < m; ++i)
    for (size_t cell : f.rows[moving[i]]) {
      const int64_t u = unknown[cell];
      if (u >= 0) eq[i * nuz + static_cast<size_t>(u)] += 1.0;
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
