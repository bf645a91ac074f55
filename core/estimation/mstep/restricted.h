// The closed-form maximisation of rows of probabilities under fixed values and equality sets,
// shared by every probability family. A family describes where each entry of its restriction
// table lives (cell, row, fixed-value sum) through a locator; the walk over the table is the same.
#pragma once

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors/report.h"
#include "core/estimation/denominators.h"
#include "core/estimation/cross_sets.h"
#include "core/estimation/results.h"
#include "core/estimation/workspace/equality_sets.h"
#include "core/estimation/workspace/family_restrictions.h"
#include "core/storage/dynamic_array.h"

namespace zoq::estimation {

// Where one table entry sits: the row's cells are base + k * stride for k = 0..len-1 in the
// parameter arrays (sbase + k * stride in the rescaling flags, whose time extent may be
// shorter); the entry itself is category (or class, status) k of its row. weight turns the
// row's numerators into counts on a scale common to every row (the group's size where the
// numerators are shares of their group, 1 where they are counts already).
struct cell_loc {
  int64_t base = 0;
  int64_t sbase = 0;
  int64_t stride = 1;
  int32_t len = 0;
  int32_t k = 0;
  int64_t den = 0;  // row's entry in the denominators
  int64_t fix = 0;  // row's entry in the fixed-value sums
  double weight = 1.0;
  int64_t cell() const { return base + k * stride; }
};

// Arrays of one family, all flat and 0-based.
struct family_arrays {
  const double* num;
  double* den;
  const double* sumfix;
  const int32_t* code;  // restriction codes, shape of the parameter
  const int32_t* scale;
  const double* oldv;
  double* newv;
  // EM only: set where a solver stops short of its maximum; the storage of the M-step of the
  // sets that span rows.
  bool* short_of_max = nullptr;
  cross_sets_scratch* cross = nullptr;
};

// The arrays of one family's update, named in this one place for the EM and the data
// augmentation alike (the kinds of rising_kind, results.h).
template <class Workspace>
family_arrays arrays_of(Workspace& w, int32_t family) {
  switch (family) {
    case kRisingGamma:
      return {w.gamma_numerator.data(), w.gamma_denominator.data(), w.sum_fix_gamma.data(),
              w.gamma_restrictions.data(), w.scale_loc_gamma.data(), w.old_gamma.data(),
              w.new_gamma.data()};
    case kRisingRho:
      return {w.rho_numerator.data(), w.rho_denominator.data(), w.sum_fix_rho.data(),
              w.rho_restrictions.data(), w.scale_loc_rho.data(), w.old_rho.data(),
              w.new_rho.data()};
    case kRisingDelta:
      return {w.delta_numerator.data(), w.delta_denominator.data(), w.sum_fix_delta.data(),
              w.delta_restrictions.data(), w.scale_loc_delta.data(), w.old_delta.data(),
              w.new_delta.data()};
    case kRisingTau:
      return {w.tau_numerator.data(), w.tau_denominator.data(), w.sum_fix_tau.data(),
              w.tau_restrictions.data(), w.scale_loc_tau.data(), w.old_tau.data(),
              w.new_tau.data()};
    default:
      return {w.big_rho_numerator.data(), w.big_rho_denominator.data(), w.sum_fix_big_rho.data(),
              w.big_rho_restrictions.data(), w.scale_loc_big_rho.data(), w.old_big_rho.data(),
              w.new_big_rho.data()};
  }
}

// The EM's part of a family, which the families share: the solver storage and the flag a
// solver raises when it stops short of its maximum.
template <class Workspace>
void attach_em(family_arrays& f, Workspace& w) {
  f.short_of_max = &w.msteps_short;
  f.cross = &w.cross_sets_work;
}

// The two users of the update keep results that were published from them, so each keeps its
// arithmetic to the last bit; the rules say where they part.
struct restricted_rules {
  // Rows holding a set that spans rows share 1 minus their set-aside cells (fixed cells and
  // spanning sets), taken at their new values so that every row sums to one.
  bool set_aside_new = true;
  // A share of fixed-left mass, (1 - fixed) * num / d: EM divides first, (1 - fixed) * (num / d);
  // the augmentation multiplies first.
  bool multiply_first = false;
  // The augmentation refuses a set of no entries as a zero denominator and stops its walk at
  // the table's end; EM's tables come from the analysis of its own call, which leaves no set
  // empty, and it walks them unguarded as it always has.
  bool guard_empty_sets = false;
  // EM gives the sets that span rows the values that maximise their rows' expected
  // log-likelihood (maximise_cross_sets); the augmentation keeps its pooled share of the
  // fixed-left mass.
  bool maximise_cross_sets = true;
  // A row whose free cells have no expected count in the normal range (a class or status that
  // emptied in a group) leaves the likelihood free of them: EM keeps their previous values, or
  // takes a set from the rows that still have mass; the augmentation refuses the row.
  bool hold_empty_rows = true;
};
inline constexpr restricted_rules kEmRules{};
inline constexpr restricted_rules kAugmentationRules{true, true, true, false, false};

// Whether a row's denominator leaves its cells to hold their previous values.
template <restricted_rules Rules>
bool held_empty(double d) {
  return Rules.hold_empty_rows && d >= 0.0 && d < DBL_MIN;
}

// The table's role and size columns, and its equality groups in table order: fn(from, to, w,
// role) for entries from..to, w of them, until fn returns false.
struct restriction_walk {
  const int32_t* tab;
  int64_t ne, ncol;
  const family_restrictions& tc;
  explicit restriction_walk(const family_restrictions& r)
      : tab(r.loc.data()), ne(r.loc.extent(1)), ncol(r.loc.extent(2)), tc(r) {}
  int32_t role(int64_t e) const { return tab[(e - 1) + ne * (ncol - 2)]; }
  int32_t size(int64_t e) const { return tab[(e - 1) + ne * (ncol - 1)]; }
  template <bool GuardEmpty, class Fn>
  bool groups(Fn&& fn) const {
    int64_t p = tc.n_fixfree_entries;
    for (int32_t q = tc.n_fixfree_codes + 1; q <= tc.n_codes; ++q) {
      if (GuardEmpty && p >= tc.n_entries) break;
      const int64_t w = size(p + 1);
      if (GuardEmpty && w < 1) return fn(p + 1, p, w, role(p + 1));
      p += w;
      if (!fn(p - w + 1, p, w, role(p))) return false;
    }
    return true;
  }
};

// Each row's denominator from the cells `take` admits; every row has exactly one entry at its
// first cell.
template <class Locate, class Take>
void row_denominators(const family_restrictions& tc, Locate& locate, const family_arrays& f,
                      Take take) {
  for (int64_t e = 1; e <= tc.n_entries; ++e) {
    const cell_loc l = locate(e);
    if (l.k != 0) continue;
    double d = 0.0;
    for (int32_t k = 0; k < l.len; ++k)
      if (take(l, k)) d += f.num[l.base + k * l.stride];
    f.den[l.den] = d;
  }
}

// ---- Sets that span rows, at the maximum of their rows' expected log-likelihood ------------
//
// The load's analysis of the family (equality_sets.h) gives the sets, their components and each
// row's sets. Where every row of a component is alike (the analysis's closed form, and the
// same rows with free cells at 0 and no numerator), the maximum is the closed form
// sum (1 - F) num / sum den, kept to its bits; otherwise the component goes to the solver of
// cross_sets.h, with each row's numerators in counts (cell_loc::weight), so that a set
// across groups takes the pooled share. The work is done in f.cross, sized at load.

// Each set's count and each linked row's free mass (in counts) and whether its free cells are
// all at 0 with no numerator (a START= of 0): such a row is held full, as such a cell stays 0,
// wherever the other rows allow.
template <class Locate>
void cross_set_counts(const equality_sets& a, Locate& locate, const family_arrays& f,
                      cross_sets_scratch& x) {
  x.n.assign(a.sets.size(), 0.0);
  for (size_t s = 0; s < a.sets.size(); ++s)
    for (int64_t e = a.sets[s].from; e <= a.sets[s].to; ++e) {
      const cell_loc l = locate(e);
      x.n[s] += f.num[l.cell()] * l.weight;
    }
  x.d.assign(a.rows.size(), 0.0);
  x.zero_free.assign(a.rows.size(), 0);
  for (size_t r = 0; r < a.rows.size(); ++r) {
    if (!a.rows[r].has_free) continue;
    const cell_loc l = locate(a.rows[r].entry);
    double d = 0.0;
    bool zero = true;
    for (int32_t k = 0; k < l.len; ++k)
      if (f.scale[l.sbase + k * l.stride] == 0) {
        d += f.num[l.base + k * l.stride];
        zero = zero && f.oldv[l.base + k * l.stride] == 0.0;
      }
    x.d[r] = d * l.weight;
    x.zero_free[r] = d == 0.0 && zero ? 1 : 0;
  }
}

// Component c as the solver takes it: the sets the load settled at its values, the others
// starting from the mean of their cells' previous values; with hold_zeros, rows whose free cells
// are all at 0 count as rows without a free cell, and where there are any the solver settles
// what they settle beyond the load.
template <class Locate>
void cross_component_of(const equality_sets& a, int32_t c, Locate& locate, const family_arrays& f,
                        bool hold_zeros, cross_sets_scratch& x) {
  cross_component& p = x.comp;
  p.count.clear();
  p.value.clear();
  p.settled.clear();
  p.settle = false;
  x.local.assign(a.sets.size(), -1);
  for (size_t s = 0; s < a.sets.size(); ++s) {
    const spanning_set& si = a.sets[s];
    if (si.comp != c) continue;
    x.local[s] = static_cast<int32_t>(p.count.size());
    double v = 0.0;
    if (si.settled) v = si.value;
    else {
      for (int64_t e = si.from; e <= si.to; ++e) v += f.oldv[locate(e).cell()];
      v /= static_cast<double>(si.to - si.from + 1);
    }
    p.count.push_back(x.n[s]);
    p.value.push_back(v);
    p.settled.push_back(si.settled ? 1 : 0);
  }
  const linked_component& lc = a.comps[static_cast<size_t>(c)];
  p.rows.resize(static_cast<size_t>(lc.n_rows));
  for (int32_t i = 0; i < lc.n_rows; ++i) {
    const size_t r = static_cast<size_t>(lc.first_row + i);
    const linked_row& lr = a.rows[r];
    cross_component::row& pr = p.rows[static_cast<size_t>(i)];
    pr.fix = f.sumfix[locate(lr.entry).fix];
    pr.free_mass = x.d[r];
    pr.has_free = lr.has_free && !(hold_zeros && x.zero_free[r] != 0);
    if (lr.has_free && !pr.has_free) p.settle = true;
    pr.cells.clear();
    for (int32_t q = lr.first; q < lr.first + lr.n; ++q) {
      const set_in_row& m = a.cells[static_cast<size_t>(q)];
      pr.cells.emplace_back(x.local[static_cast<size_t>(m.set)], m.cells);
    }
  }
}

// Whether the closed form holds for component c at this step: the rows alike, their free cells
// at 0 with no numerator in all of them or in none.
inline bool closed_form_now(const equality_sets& a, int32_t c, const cross_sets_scratch& x) {
  const linked_component& lc = a.comps[static_cast<size_t>(c)];
  if (!lc.closed_form) return false;
  const size_t first = static_cast<size_t>(lc.first_row);
  for (int32_t i = 1; i < lc.n_rows; ++i)
    if (x.zero_free[first + static_cast<size_t>(i)] != x.zero_free[first]) return false;
  return true;
}

// The values of the sets that span rows. A component the solver could not take to its maximum
// sets *f.short_of_max (the EM does not stop on such an iteration).
template <class Locate>
int32_t maximise_cross_sets(const equality_sets& a, Locate& locate, const family_arrays& f,
                            std::string_view routine, std::string_view module, error_type& err) {
  if (a.sets.empty()) return 0;
  try {
    cross_sets_scratch& x = *f.cross;
    cross_set_counts(a, locate, f, x);
    x.t.assign(a.sets.size(), 0.0);
    x.rooms.clear();
    bool short_of_max = false;
    for (int32_t c = 0; c < static_cast<int32_t>(a.comps.size()); ++c) {
      if (!closed_form_now(a, c, x)) {
        cross_component_of(a, c, locate, f, true, x);
        set_solve_status st = x.solver.maximise(x.comp, x.most_pivots);
        if (st == set_solve_status::infeasible) {
          cross_component_of(a, c, locate, f, false, x);
          st = x.solver.maximise(x.comp, x.most_pivots);
        }
        if (st == set_solve_status::infeasible) {
          report_error(err, location(routine, module),
                       {"No values of the equality sets that span rows fit their rows."});
          return -1;
        }
        if (st == set_solve_status::short_of_max) short_of_max = true;
        for (size_t s = 0; s < a.sets.size(); ++s)
          if (x.local[s] >= 0) x.t[s] = x.comp.value[static_cast<size_t>(x.local[s])];
        const linked_component& lc = a.comps[static_cast<size_t>(c)];
        for (int32_t i = 0; i < lc.n_rows; ++i)
          if (const double room = x.comp.rows[static_cast<size_t>(i)].room; room >= 0.0)
            x.rooms.emplace_back(locate(a.rows[static_cast<size_t>(lc.first_row + i)].entry).fix, room);
        continue;
      }
      for (size_t s = 0; s < a.sets.size(); ++s) {
        const spanning_set& si = a.sets[s];
        if (si.comp != c) continue;
        // Weights relative to the set's first row, so that a set within one group keeps
        // the bits of the plain pooled share.
        const double w0 = locate(si.from).weight;
        double num = 0.0, den = 0.0;
        for (int64_t e = si.from; e <= si.to; ++e) {
          const cell_loc l = locate(e);
          const double rel = l.weight / w0;
          num += (1.0 - f.sumfix[l.fix]) * f.num[l.cell()] * rel;
          den += f.den[l.den] * rel;
        }
        if (held_empty<kEmRules>(den)) {
          x.t[s] = f.oldv[locate(si.from).cell()];
          continue;
        }
        if (!denominator_ok(den, routine, module, err)) return -1;
        x.t[s] = num / den;
      }
    }
    if (short_of_max && f.short_of_max != nullptr) *f.short_of_max = true;
    for (size_t s = 0; s < a.sets.size(); ++s)
      for (int64_t e = a.sets[s].from; e <= a.sets[s].to; ++e) f.newv[locate(e).cell()] = x.t[s];
    return 0;
  } catch (const std::bad_alloc&) {
    report_error(err, location(routine, module), {}, kErrAlloc, "cross_sets");
    return -1;
  }
}

// What the set-aside cells (fixed cells and sets that span rows) of a row leave its free cells
// and inner groups; under EM, where the sets that span rows fill a row to its last bits, no less
// than 0.
template <restricted_rules Rules>
double linked_room(const cell_loc& l, const family_arrays& f) {
  const double* v = Rules.set_aside_new ? f.newv : f.oldv;
  double kept = 0.0;
  for (int32_t k = 0; k < l.len; ++k)
    if (f.scale[l.sbase + k * l.stride] == 1) kept += v[l.base + k * l.stride];
  const double left = 1.0 - kept;
  if constexpr (Rules.maximise_cross_sets) return std::max(left, 0.0);
  else return left;
}

// What a row's free cells and inner groups share: under EM the room the solver of the sets that
// span rows gave a row held at its bound (what the values leave there is their rounding, and a
// free cell put at 0 would stay there), else what the set-aside cells leave.
template <restricted_rules Rules>
double free_room(const cell_loc& l, const family_arrays& f) {
  if constexpr (Rules.maximise_cross_sets) {
    if (f.cross != nullptr)
      for (const auto& [fix, room] : f.cross->rooms)
        if (fix == l.fix) return room;
  }
  return linked_room<Rules>(l, f);
}

// Under EM a row whose free cells and inner groups have no numerators at all (a START= of 0 on
// them) may give them any share of what the sets leave: none where the sets fill the row, as
// their maximum does whenever it can, else the same share for each cell.
template <restricted_rules Rules>
double zero_mass_value(const cell_loc& l, const family_arrays& f) {
  const double left = linked_room<Rules>(l, f);
  if (!(left > 64.0 * DBL_EPSILON)) return 0.0;
  int32_t cells = 0;
  for (int32_t k = 0; k < l.len; ++k) cells += f.scale[l.sbase + k * l.stride] != 1 ? 1 : 0;
  return left / cells;
}

// Fixed cells keep their values; free cells and groups within one row share what the fixed
// cells leave in proportion to their (group-mean) numerators; a group spanning rows takes the
// pooled share of its rows, or under EM its maximum; in rows that hold such a group the free
// cells and inner groups share what the set-aside cells leave. effn (shape of the parameter,
// or null) receives the denominator behind every cell, 0 for a fixed one.
template <restricted_rules Rules, class Locate>
int32_t restricted_update(const family_restrictions& tc, Locate locate, const family_arrays& f,
                          double* effn, std::string_view routine, std::string_view module,
                          error_type& err) {
  if (tc.n_entries <= 0 || !tc.loc.allocated()) return 0;
  const restriction_walk t(tc);
  auto role = [&](int64_t e) { return t.role(e); };
  auto walk_groups = [&](auto&& fn) { return t.groups<Rules.guard_empty_sets>(fn); };
  auto set_effn = [&](int64_t cell, double v) {
    if (effn != nullptr) effn[cell] = v;
  };
  auto share = [](double left, double num, double d) {
    if constexpr (Rules.multiply_first) return left * num / d;
    else return left * (num / d);
  };

  auto set_group = [&](int64_t from, int64_t to, double v, double d) {
    for (int64_t e = from; e <= to; ++e) {
      f.newv[locate(e).cell()] = v;
      set_effn(locate(e).cell(), d);
    }
  };

  // First denominators: every cell that is not fixed.
  row_denominators(tc, locate, f, [&](const cell_loc& l, int32_t k) { return f.code[l.base + k * l.stride] != 0; });

  // Fixed and free cells.
  for (int64_t e = 1; e <= tc.n_fixfree_entries; ++e) {
    const int32_t r = role(e);
    const cell_loc l = locate(e);
    if (r == 0) {
      f.newv[l.cell()] = f.oldv[l.cell()];
      set_effn(l.cell(), 0.0);
    } else if (r == 1) {
      const double d = f.den[l.den];
      if (held_empty<Rules>(d)) {
        f.newv[l.cell()] = f.oldv[l.cell()];
        set_effn(l.cell(), d);
        continue;
      }
      if (!denominator_ok(d, routine, module, err)) return -1;
      f.newv[l.cell()] = share(1.0 - f.sumfix[l.fix], f.num[l.cell()], d);
      set_effn(l.cell(), d);
    }
  }

  // Equality groups, first pass: groups within an untouched row, and groups spanning rows.
  const bool first_ok = walk_groups([&](int64_t from, int64_t to, int64_t w, int32_t r) {
    if (r == 2) {
      double s = 0.0;
      for (int64_t e = from; e <= to; ++e) s += f.num[locate(e).cell()];
      const cell_loc l = locate(to);
      const double d = static_cast<double>(w) * f.den[l.den];
      if (held_empty<Rules>(d)) {
        set_group(from, to, f.oldv[locate(from).cell()], d);
        return true;
      }
      if (!denominator_ok(d, routine, module, err)) return false;
      set_group(from, to, share(1.0 - f.sumfix[l.fix], s, d), d);
    } else if (r == 3 && !Rules.maximise_cross_sets) {
      if (Rules.guard_empty_sets && w < 1) return denominator_ok(0.0, routine, module, err);
      double s = 0.0, d = 0.0;
      for (int64_t e = from; e <= to; ++e) {
        const cell_loc l = locate(e);
        d += f.den[l.den];
        s += (1.0 - f.sumfix[l.fix]) * f.num[l.cell()];
      }
      if (!denominator_ok(d, routine, module, err)) return false;
      set_group(from, to, s / d, d);
    }
    return true;
  });
  if (!first_ok) return -1;
  if constexpr (Rules.maximise_cross_sets) {
    if (maximise_cross_sets(tc.sets, locate, f, routine, module, err) != 0) return -1;
  }

  // Second denominators: the cells that take part in the rescaling.
  row_denominators(tc, locate, f, [&](const cell_loc& l, int32_t k) { return f.scale[l.sbase + k * l.stride] != 1; });

  // Free cells in rows that hold a spanning group.
  for (int64_t e = 1; e <= tc.n_fixfree_entries; ++e) {
    if (role(e) != 4) continue;
    const cell_loc l = locate(e);
    const double d = f.den[l.den];
    if (Rules.maximise_cross_sets && (d == 0.0 || held_empty<Rules>(d))) {
      f.newv[l.cell()] = zero_mass_value<Rules>(l, f);
      set_effn(l.cell(), d);
      continue;
    }
    if (!denominator_ok(d, routine, module, err)) return -1;
    f.newv[l.cell()] = share(free_room<Rules>(l, f), f.num[l.cell()], d);
    set_effn(l.cell(), d);
  }

  // Groups within such rows.
  const bool second_ok = walk_groups([&](int64_t from, int64_t to, int64_t w, int32_t r) {
    if (r != 5) return true;
    double s = 0.0;
    for (int64_t e = from; e <= to; ++e) s += f.num[locate(e).cell()];
    const cell_loc l = locate(to);
    const double d = static_cast<double>(w) * f.den[l.den];
    if (Rules.maximise_cross_sets && (d == 0.0 || held_empty<Rules>(d))) {
      set_group(from, to, zero_mass_value<Rules>(l, f), d);
      return true;
    }
    if (!denominator_ok(d, routine, module, err)) return false;
    set_group(from, to, share(free_room<Rules>(l, f), s, d), d);
    return true;
  });
  return second_ok ? 0 : -1;
}

}  // namespace zoq::estimation
