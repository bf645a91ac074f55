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
  size_t a;      // in the family's rows
  bool out;      // no free direction of its own: held, fixed, or one label over the whole row
  bool partial;  // some values fixed or held, more than one not
};

// Item, class and group of the record's flat row `id` of an item-response row.
label_row row_of(const mlworkspace& w, int64_t id) {
  const int64_t nci = w.nci, nc = w.nc;
  return {static_cast<int32_t>(id % nci) + 1, static_cast<int32_t>(id / nci % nc) + 1,
          static_cast<int32_t>(id / (nci * nc)) + 1, 0, false, false};
}

// The item-response rows of groups 1..ngroups from the load's record (rho_rest): items of two
// categories or more, in classes with members, and in classes without any those that settle or
// link sets spanning rows (their other labels they leave to the rows with members).
family_rows item_rows(const mlworkspace& w, const boundary_hold& hold, int32_t ngroups) {
  const dynamic_array<int32_t, 2>& t = w.rho_rest.loc;
  const bool recorded = t.allocated();
  auto entry = [&](int64_t e) {
    record_place p;
    int32_t r = 0, j = 0, c = 0, g = 0;
    if (recorded) {
      p.code = t(e, 1), r = t(e, 2), j = t(e, 3), c = t(e, 4), g = t(e, 5);
    } else {  // cell e - 1 in rho_cell's order
      const int64_t x = e - 1, nci = w.nci, nc = w.nc;
      j = static_cast<int32_t>(x % nci) + 1;
      c = static_cast<int32_t>(x / nci % nc) + 1;
      r = static_cast<int32_t>(x / (nci * nc) % w.nrcmax) + 1;
      g = static_cast<int32_t>(x / (nci * nc * w.nrcmax)) + 1;
      if (r > w.nrc(j)) return p;
      p.code = w.rho_restrictions(j, c, r, g);
    }
    p.row = static_cast<int64_t>(hold.row_at(j, c, g));
    p.k = r - 1;
    p.cell = rho_cell(w, j, c, r, g);
    p.held = !hold.row_empty(j, c, g) && hold.cell_held(j, c, r, g);
    return p;
  };
  auto use = [&](int64_t id) {
    const label_row x = row_of(w, id);
    if (x.g > ngroups || w.nrc(x.j) < 2) return row_use::none;
    return hold.row_empty(x.j, x.c, x.g) ? row_use::without_members : row_use::carries;
  };
  return record_rows(w.rho_rest.sets, recorded ? t.extent(1) : w.new_rho.size(),
                     static_cast<size_t>(w.new_rho.size()), int64_t{w.nci} * w.nc * w.nstr, entry,
                     use);
}

std::vector<label_row> parameter_rows(const mlworkspace& w, const family_rows& f,
                                      const boundary_hold& hold) {
  std::vector<label_row> rows;
  for (size_t a = 0; a < f.rows.size(); ++a) {
    label_row x = row_of(w, f.id[a]);
    bool fixed = false;
    for (size_t cell : f.rows[a]) fixed = fixed || f.code[cell] < 1;
    x.a = a;
    x.out = f.row_out(a);
    x.partial = !x.out && (fixed || hold.row_in_part(x.j, x.c, x.g, w.nrc(x.j)));
    rows.push_back(x);
  }
  return rows;
}

}  // namespace

bool labels_tie_whole_rows(const mlworkspace& w, const boundary_hold& hold, int32_t ngroups) {
  const family_rows f = item_rows(w, hold, ngroups);
  const std::vector<label_row> rows = parameter_rows(w, f, hold);
  // Code of category r (from 1) of row a, as the record has it.
  auto code = [&](const label_row& a, int32_t r) {
    return f.code[f.rows[a.a][static_cast<size_t>(r - 1)]];
  };
  std::map<int32_t, std::vector<size_t>> in_rows;  // label -> rows with a direction of their own
  std::set<int32_t> left_out;                      // labels of rows without one
  for (size_t a = 0; a < rows.size(); ++a) {
    if (rows[a].partial) return false;
    std::set<int32_t> seen;
    for (int32_t r = 1; r <= w.nrc(rows[a].j); ++r) {
      const int32_t v = code(rows[a], r);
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
        for (int32_t r = 1; r <= k; ++r) same += code(a, r) > 1 && code(a, r) == code(b, r);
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
