// The analysis of a family's equality sets at load (see equality_sets.h).
#include "core/estimation/workspace/equality_sets.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <map>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "core/estimation/linear_rows.h"

namespace zoq::estimation {

namespace {

// Free cells and labels of the counted rows, less the sums to 1 that bind: one for each row with
// a unit of its own (a free cell, a label in no other counted row), and the rank of the other
// rows' sums, component by component.
int64_t free_dimensions(const sets_source& src) {
  const dynamic_array<int32_t, 2>& t = src.table;
  const int64_t n = t.allocated() ? t.extent(1) : 0;
  auto counted = [&](int64_t row) { return row < src.counted; };
  std::vector<char> own(static_cast<size_t>(src.nrows), 0);
  int64_t units = 0;
  for (int64_t e = 1; e <= src.n_fixfree_entries; ++e) {
    const int64_t row = src.row_of[static_cast<size_t>(e - 1)];
    if (t(e, 1) == 1 && counted(row)) {
      ++units;
      own[static_cast<size_t>(row)] = 1;
    }
  }
  // (row, label index, cells) of the labels that span counted rows.
  std::vector<std::pair<int64_t, std::pair<int32_t, int32_t>>> spans;
  int32_t n_spanning = 0;
  std::vector<int64_t> rows;
  for (int64_t e = src.n_fixfree_entries + 1; e <= n;) {
    const int64_t len = t(e, t.extent(2));
    rows.clear();
    for (int64_t k = e; k < e + len; ++k) {
      const int64_t row = src.row_of[static_cast<size_t>(k - 1)];
      if (counted(row)) rows.push_back(row);
    }
    e += len;
    if (rows.empty()) continue;
    ++units;
    std::sort(rows.begin(), rows.end());
    if (rows.front() == rows.back()) {
      own[static_cast<size_t>(rows.front())] = 1;
      continue;
    }
    for (size_t k = 0; k < rows.size();) {
      size_t j = k;
      while (j < rows.size() && rows[j] == rows[k]) ++j;
      spans.push_back({rows[k], {n_spanning, static_cast<int32_t>(j - k)}});
      k = j;
    }
    ++n_spanning;
  }
  int64_t bound = 0;
  for (int64_t r = 0; r < src.nrows; ++r) bound += own[static_cast<size_t>(r)];

  // The rows without a unit of their own, each once, by component of their labels.
  std::sort(spans.begin(), spans.end());
  std::set<std::vector<std::pair<int32_t, int32_t>>> distinct;
  linear_rows::union_find comp(static_cast<size_t>(n_spanning));
  for (size_t k = 0; k < spans.size();) {
    size_t j = k;
    std::vector<std::pair<int32_t, int32_t>> list;
    while (j < spans.size() && spans[j].first == spans[k].first) list.push_back(spans[j++].second);
    if (!own[static_cast<size_t>(spans[k].first)]) {
      for (const auto& [s, m] : list)
        comp.join(static_cast<size_t>(s), static_cast<size_t>(list.front().first));
      distinct.insert(std::move(list));
    }
    k = j;
  }
  std::vector<std::vector<const std::vector<std::pair<int32_t, int32_t>>*>> by_comp(
      static_cast<size_t>(n_spanning));
  for (const auto& list : distinct)
    by_comp[comp.find(static_cast<size_t>(list.front().first))].push_back(&list);
  std::vector<int32_t> column(static_cast<size_t>(n_spanning), -1);
  for (const auto& lists : by_comp) {
    if (lists.empty()) continue;
    size_t ncols = 0;
    for (const auto* l : lists)
      for (const auto& [s, m] : *l)
        if (column[static_cast<size_t>(s)] < 0) column[static_cast<size_t>(s)] = static_cast<int32_t>(ncols++);
    std::vector<double> a(lists.size() * ncols, 0.0);
    for (size_t r = 0; r < lists.size(); ++r)
      for (const auto& [s, m] : *lists[r]) a[r * ncols + static_cast<size_t>(column[static_cast<size_t>(s)])] = m;
    bound += static_cast<int64_t>(linear_rows::rank(std::move(a), lists.size(), ncols));
  }
  return units - bound;
}

// Each set spanning rows, with its rows and their sets, fixed sums and free cells.
void gather(const sets_source& src, equality_sets& out) {
  const dynamic_array<int32_t, 2>& t = src.table;
  const int64_t n = t.allocated() ? t.extent(1) : 0;
  const int64_t role = t.allocated() ? t.extent(2) - 1 : 0;
  std::vector<int32_t> index(static_cast<size_t>(src.nrows), -1);
  std::vector<linked_row> rows;
  std::vector<std::pair<int32_t, int32_t>> pairs;  // (row, set), one per cell
  for (int64_t e = src.n_fixfree_entries + 1; e <= n;) {
    const int64_t len = t(e, role + 1);
    if (t(e, role) == 3) {
      const int32_t s = static_cast<int32_t>(out.sets.size());
      spanning_set x;
      x.from = e;
      x.to = e + len - 1;
      out.sets.push_back(x);
      for (int64_t k = e; k < e + len; ++k) {
        const int64_t row = src.row_of[static_cast<size_t>(k - 1)];
        int32_t& at = index[static_cast<size_t>(row)];
        if (at < 0) {
          at = static_cast<int32_t>(rows.size());
          linked_row r;
          r.row = row;
          r.entry = k;
          r.fix = src.fix[row];
          rows.push_back(r);
        }
        pairs.emplace_back(at, s);
      }
    }
    e += len;
  }
  for (int64_t e = 1; e <= n; ++e)
    if (t(e, role) == 4 || t(e, role) == 5)
      rows[static_cast<size_t>(index[static_cast<size_t>(src.row_of[static_cast<size_t>(e - 1)])])]
          .has_free = true;

  linear_rows::union_find comp(out.sets.size());
  std::sort(pairs.begin(), pairs.end());
  for (size_t k = 1; k < pairs.size(); ++k)
    if (pairs[k].first == pairs[k - 1].first)
      comp.join(static_cast<size_t>(pairs[k].second), static_cast<size_t>(pairs[k - 1].second));

  // Components in the order of their first set; rows by component, then as met.
  std::vector<int32_t> comp_of_root(out.sets.size(), -1);
  for (size_t s = 0; s < out.sets.size(); ++s) {
    int32_t& c = comp_of_root[comp.find(s)];
    if (c < 0) c = static_cast<int32_t>(out.comps.size()), out.comps.emplace_back();
    out.sets[s].comp = c;
  }
  std::vector<int32_t> order(rows.size());
  std::iota(order.begin(), order.end(), 0);
  auto comp_of_row = [&](int32_t r) {
    const auto it = std::lower_bound(pairs.begin(), pairs.end(), std::make_pair(r, int32_t{-1}));
    return out.sets[static_cast<size_t>(it->second)].comp;
  };
  std::stable_sort(order.begin(), order.end(),
                   [&](int32_t a, int32_t b) { return comp_of_row(a) < comp_of_row(b); });
  for (int32_t r : order) {
    linked_row x = rows[static_cast<size_t>(r)];
    linked_component& c = out.comps[static_cast<size_t>(comp_of_row(r))];
    if (c.n_rows++ == 0) c.first_row = static_cast<int32_t>(out.rows.size());
    x.first = static_cast<int32_t>(out.cells.size());
    for (auto it = std::lower_bound(pairs.begin(), pairs.end(), std::make_pair(r, int32_t{-1}));
         it != pairs.end() && it->first == r; ++it) {
      if (x.n > 0 && out.cells.back().set == it->second) {
        ++out.cells.back().cells;
      } else {
        out.cells.push_back({it->second, 1});
        ++x.n;
      }
    }
    out.rows.push_back(x);
  }
}

bool same_sets(const equality_sets& a, const linked_row& x, const linked_row& y) {
  if (x.n != y.n) return false;
  for (int32_t k = 0; k < x.n; ++k) {
    const set_in_row& p = a.cells[static_cast<size_t>(x.first + k)];
    const set_in_row& q = a.cells[static_cast<size_t>(y.first + k)];
    if (p.set != q.set || p.cells != q.cells) return false;
  }
  return true;
}

// Closed form, and the values that rows without a free cell and with one set settle.
void settle(equality_sets& a) {
  for (linked_component& c : a.comps) {
    const linked_row& first = a.rows[static_cast<size_t>(c.first_row)];
    c.closed_form = true;
    for (int32_t r = c.first_row + 1; r < c.first_row + c.n_rows && c.closed_form; ++r) {
      const linked_row& x = a.rows[static_cast<size_t>(r)];
      c.closed_form = x.has_free == first.has_free && same_sets(a, x, first) &&
                      std::fabs(x.fix - first.fix) <= kSetsAlike;
    }
  }
  // A row without a free cell that holds one set not yet settled settles it, in rounds.
  struct load_rows {
    equality_sets& a;
    size_t n_rows() const { return a.rows.size(); }
    bool closed(size_t r) const { return !a.rows[r].has_free; }
    double fix(size_t r) const { return a.rows[r].fix; }
    std::span<const set_in_row> cells(size_t r) const {
      const linked_row& x = a.rows[r];
      return {a.cells.data() + x.first, static_cast<size_t>(x.n)};
    }
    bool settled(int32_t s) const { return a.sets[static_cast<size_t>(s)].settled; }
    double value(int32_t s) const { return a.sets[static_cast<size_t>(s)].value; }
    bool settle(int32_t s, double v, size_t r) {
      spanning_set& x = a.sets[static_cast<size_t>(s)];
      x.settled = true;
      x.value = v;
      x.settled_by = static_cast<int32_t>(r);
      return true;
    }
  } rows{a};
  settle_in_rounds(rows);
}

}  // namespace

// Rows: one per row of the component, per unknown and for delta <= 1. Columns: t (k), delta, a
// slack per open row, unknown and delta, an artificial per closed row, the right-hand side.
void simplex_storage::reserve(size_t rows, size_t k) {
  const size_t m = rows + k + 1, ncol = 2 * k + rows + 3;
  tableau.reserve((m + 1) * ncol);
  basis.reserve(m);
}

// Maximises the least margin delta (t_j >= delta, a . t + delta <= cap, delta <= 1) by the
// simplex method with Bland's rule, in two phases. Both phases are bounded (by 0 and by 1): a
// column that no row limits is rounding's, not a ray.
lp_answer strictly_feasible(std::span<const lp_row> rows, size_t k, std::vector<double>* point,
                            simplex_storage* work, size_t most_pivots) {
  constexpr double kPivot = 1e-11;
  if (point != nullptr) point->assign(k, 0.0);
  size_t n_open = 0, n_closed = 0;
  for (const lp_row& r : rows) {
    if (r.cap < -kSetsAlike) return lp_answer::infeasible;
    ++(r.closed ? n_closed : n_open);
  }
  const size_t m = rows.size() + k + 1, n_slack = n_open + k + 1;
  const size_t first_art = k + 1 + n_slack, ncol = first_art + n_closed + 1, rhs = ncol - 1;
  simplex_storage own;
  simplex_storage& s = work != nullptr ? *work : own;
  std::vector<double>& tab = s.tableau;
  std::vector<size_t>& basis = s.basis;
  tab.assign((m + 1) * ncol, 0.0);
  basis.assign(m, 0);
  auto t = [&](size_t i) { return tab.data() + i * ncol; };
  size_t slack = k + 1, art = first_art, i = 0;
  for (const lp_row& r : rows) {
    for (size_t j = 0; j < k; ++j) t(i)[j] = r.a[j];
    t(i)[rhs] = std::max(r.cap, 0.0);
    if (r.closed) {
      t(i)[art] = 1.0;
      basis[i] = art++;
    } else {
      t(i)[k] = 1.0;
      t(i)[slack] = 1.0;
      basis[i] = slack++;
    }
    ++i;
  }
  for (size_t j = 0; j < k; ++j, ++i) {
    t(i)[j] = -1.0;
    t(i)[k] = 1.0;
    t(i)[slack] = 1.0;
    basis[i] = slack++;
  }
  t(i)[k] = 1.0;
  t(i)[slack] = 1.0;
  t(i)[rhs] = 1.0;
  basis[i] = slack;

  double* z = t(m);  // reduced costs of the objective to maximise, z - c.x = 0
  auto pivot = [&](size_t r, size_t c) {
    double* pr = t(r);
    const double p = pr[c];
    for (size_t j = 0; j < ncol; ++j) pr[j] /= p;
    for (size_t q = 0; q <= m; ++q) {
      double* tq = t(q);
      if (q == r || tq[c] == 0.0) continue;
      const double f = tq[c];
      for (size_t j = 0; j < ncol; ++j) tq[j] -= f * pr[j];
    }
    basis[r] = c;
  };
  const size_t most = most_pivots > 0 ? most_pivots : 50 * (m + ncol);
  // Bland's rule over the columns below `limit`; false where the pivots run out or a column
  // is met that no row limits.
  auto simplex = [&](size_t limit) {
    for (size_t it = 0;; ++it) {
      size_t c = limit;
      for (size_t j = 0; j < limit && c == limit; ++j)
        if (z[j] < -kPivot) c = j;
      if (c == limit) return true;
      if (it == most) return false;
      size_t r = m;
      double best = 0.0;
      for (size_t q = 0; q < m; ++q) {
        if (t(q)[c] <= kPivot) continue;
        const double ratio = t(q)[rhs] / t(q)[c];
        if (r == m || ratio < best - 1e-15 || (ratio <= best + 1e-15 && basis[q] < basis[r])) {
          r = q;
          best = ratio;
        }
      }
      if (r == m) return false;
      pivot(r, c);
    }
  };
  // Phase 1: the artificials out (maximise minus their sum).
  if (n_closed > 0) {
    for (size_t q = 0; q < rows.size(); ++q)
      if (basis[q] >= first_art)
        for (size_t j = 0; j < ncol; ++j)
          if (j < first_art || j == rhs) z[j] -= t(q)[j];
    if (!simplex(first_art)) return lp_answer::undecided;
    if (z[rhs] < -kSetsAlike) return lp_answer::infeasible;
    for (size_t q = 0; q < m; ++q) {
      if (basis[q] < first_art) continue;
      for (size_t j = 0; j < first_art; ++j)
        if (std::fabs(t(q)[j]) > kPivot) {
          pivot(q, j);
          break;
        }
    }
  }
  // Phase 2: maximise delta.
  std::fill(z, z + ncol, 0.0);
  z[k] = -1.0;
  for (size_t q = 0; q < m; ++q)
    if (basis[q] < first_art && z[basis[q]] != 0.0) {
      const double f = z[basis[q]];
      for (size_t j = 0; j < ncol; ++j) z[j] -= f * t(q)[j];
    }
  if (!simplex(first_art)) return lp_answer::undecided;
  if (point != nullptr)
    for (size_t q = 0; q < m; ++q)
      if (basis[q] < k) (*point)[basis[q]] = t(q)[rhs];
  return z[rhs] > kSetsAlike ? lp_answer::feasible : lp_answer::infeasible;
}

namespace {

// The rows of component c that hold sets not settled, as the simplex takes them: their cells of
// those sets and what the rest of the row leaves them; rows alike once (of rows with free cells
// the tightest).
lp_answer component_feasible(const equality_sets& a, const linked_component& c,
                             const std::vector<double>& room, size_t most_pivots) {
  std::vector<int32_t> column(a.sets.size(), -1);
  size_t k = 0;
  for (int32_t r = c.first_row; r < c.first_row + c.n_rows; ++r) {
    const linked_row& x = a.rows[static_cast<size_t>(r)];
    for (int32_t q = x.first; q < x.first + x.n; ++q) {
      const int32_t s = a.cells[static_cast<size_t>(q)].set;
      if (!a.sets[static_cast<size_t>(s)].settled && column[static_cast<size_t>(s)] < 0)
        column[static_cast<size_t>(s)] = static_cast<int32_t>(k++);
    }
  }
  std::map<std::pair<bool, std::vector<double>>, std::vector<double>> distinct;
  for (int32_t r = c.first_row; r < c.first_row + c.n_rows; ++r) {
    const linked_row& x = a.rows[static_cast<size_t>(r)];
    std::vector<double> coef(k, 0.0);
    bool any = false;
    for (int32_t q = x.first; q < x.first + x.n; ++q) {
      const set_in_row& m = a.cells[static_cast<size_t>(q)];
      const int32_t j = column[static_cast<size_t>(m.set)];
      if (j >= 0) coef[static_cast<size_t>(j)] += m.cells, any = true;
    }
    if (!any) continue;
    std::vector<double>& caps = distinct[{!x.has_free, std::move(coef)}];
    const double cap = room[static_cast<size_t>(r - c.first_row)];
    if (x.has_free) {
      if (caps.empty()) caps.push_back(cap);
      else caps.front() = std::min(caps.front(), cap);
    } else if (std::none_of(caps.begin(), caps.end(),
                            [&](double v) { return std::fabs(v - cap) <= kSetsAlike; })) {
      caps.push_back(cap);
    }
  }
  std::vector<lp_row> rows;
  for (const auto& [key, caps] : distinct)
    for (double cap : caps) rows.push_back({key.second, cap, key.first});
  return strictly_feasible(rows, k, nullptr, nullptr, most_pivots);
}

}  // namespace

void analyse_equality_sets(const sets_source& src, equality_sets& out) {
  out.clear();
  gather(src, out);
  settle(out);
  out.n_params = static_cast<int32_t>(free_dimensions(src));
}

sets_refusal check_equality_sets(const equality_sets& a, size_t most_pivots) {
  std::vector<double> room;
  for (const linked_component& c : a.comps) {
    room.assign(static_cast<size_t>(c.n_rows), 0.0);
    int32_t open_row = -1;  // a row without a free cell that holds two sets not settled
    for (int32_t r = c.first_row; r < c.first_row + c.n_rows; ++r) {
      const linked_row& x = a.rows[static_cast<size_t>(r)];
      // What the fixed cells and the settled sets leave to the rest of the row.
      double left = 1.0 - x.fix;
      int32_t unsettled = 0, by = -1;
      for (int32_t k = x.first; k < x.first + x.n; ++k) {
        const set_in_row& m = a.cells[static_cast<size_t>(k)];
        const spanning_set& s = a.sets[static_cast<size_t>(m.set)];
        if (!s.settled) {
          ++unsettled;
          continue;
        }
        if (!(s.value > 0.0)) return {true, s.settled_by, -1, true};
        left -= m.cells * s.value;
        if (s.settled_by != r && by < 0) by = s.settled_by;
      }
      const bool open = x.has_free || unsettled > 0;
      if (!(open ? left > kSetsAlike : std::fabs(left) <= kSetsAlike))
        return {true, r, by};
      room[static_cast<size_t>(r - c.first_row)] = left;
      if (!x.has_free && unsettled >= 2 && open_row < 0) open_row = r;
    }
    // Rows alike leave their sets any values that fill them; otherwise rows without a free cell
    // that hold several sets not settled need values that fit every row at once.
    if (open_row < 0 || c.closed_form) continue;
    const lp_answer fits = component_feasible(a, c, room, most_pivots);
    if (fits == lp_answer::feasible) continue;
    sets_refusal no{true, open_row, -1, false, fits == lp_answer::undecided};
    const linked_row& x = a.rows[static_cast<size_t>(open_row)];
    for (int32_t r = c.first_row; r < c.first_row + c.n_rows && no.other < 0; ++r) {
      if (r == open_row) continue;
      const linked_row& y = a.rows[static_cast<size_t>(r)];
      for (int32_t p = x.first; p < x.first + x.n; ++p)
        for (int32_t q = y.first; q < y.first + y.n; ++q)
          if (a.cells[static_cast<size_t>(p)].set == a.cells[static_cast<size_t>(q)].set &&
              !a.sets[static_cast<size_t>(a.cells[static_cast<size_t>(p)].set)].settled)
            no.other = r;
    }
    return no;
  }
  return {};
}

}  // namespace zoq::estimation
