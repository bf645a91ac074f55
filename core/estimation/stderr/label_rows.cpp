// Equality labels and fixed values on the item-response probabilities, seen as the directions in
// which they let the rows move. A label that makes whole rows equal category by category ties
// their logistic parameters cell by cell; any other pattern (a label on some categories of rows
// that differ on others, the same labels on other categories, a label twice in a row, a row
// with some values fixed and others free) ties no logistic parameter to another, but its
// restrictions are linear in the probabilities: the family's free directions (family_rows.cpp)
// span the restricted space exactly.
#include <algorithm>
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

// The item-response rows of groups 1..ngroups that carry a parameter: items of two categories or
// more, in classes with members (a class without members leaves its labels to the others).
family_rows item_rows(const mlworkspace& w, const boundary_hold& hold, int32_t ngroups) {
  family_rows f;
  f.ncell = static_cast<size_t>(w.new_rho.size());
  f.code.assign(f.ncell, 0);
  f.held.assign(f.ncell, 0);
  for (int32_t g = 1; g <= ngroups; ++g)
    for (int32_t c = 1; c <= w.nc; ++c)
      for (int32_t j = 1; j <= w.nci; ++j) {
        if (w.nrc(j) < 2 || hold.row_empty(j, c, g)) continue;
        std::vector<size_t>& row = f.rows.emplace_back();
        for (int32_t r = 1; r <= w.nrc(j); ++r) {
          const size_t at = rho_cell(w, j, c, r, g);
          row.push_back(at);
          f.code[at] = w.rho_restrictions(j, c, r, g);
          f.held[at] = hold.cell_held(j, c, r, g) ? 1 : 0;
        }
      }
  return f;
}

std::vector<label_row> parameter_rows(const mlworkspace& w, const boundary_hold& hold,
                                      int32_t ngroups) {
  const family_rows f = item_rows(w, hold, ngroups);
  std::vector<label_row> rows;
  size_t a = 0;
  for (int32_t g = 1; g <= ngroups; ++g)
    for (int32_t c = 1; c <= w.nc; ++c)
      for (int32_t j = 1; j <= w.nci; ++j) {
        const int32_t k = w.nrc(j);
        if (k < 2 || hold.row_empty(j, c, g)) continue;
        const bool out = f.row_out(a++);
        bool fixed = false;
        for (int32_t r = 1; r <= k; ++r) fixed = fixed || w.rho_restrictions(j, c, r, g) < 1;
        rows.push_back({j, c, g, out, !out && (fixed || hold.row_in_part(j, c, g, k))});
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
  return free_directions(item_rows(w, hold, ngroups), n);
}

}  // namespace zoq::estimation::stderr_detail
