// The closed-form maximisation of rows of probabilities under fixed values and equality sets,
// shared by every probability family. A family describes where each entry of its restriction
// table lives (cell, row, fixed-value sum) through a locator; the walk over the table is the same.
#pragma once

#include <cfloat>
#include <cstdint>
#include <string_view>

#include "core/errors/report.h"
#include "core/storage/dynamic_array.h"

namespace zoq::estimation::detail {

// Where one table entry sits: the row's cells are base + k * stride for k = 0..len-1 in the
// parameter arrays (sbase + k * stride in the rescaling flags, whose time extent may be
// shorter); the entry itself is category (or class, status) k of its row.
struct cell_loc {
  int64_t base = 0;
  int64_t sbase = 0;
  int64_t stride = 1;
  int32_t len = 0;
  int32_t k = 0;
  int64_t den = 0;  // row's entry in the denominators
  int64_t fix = 0;  // row's entry in the fixed-value sums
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
};

struct table_counts {
  int32_t n_entries;
  int32_t n_codes;
  int32_t n_fixfree_codes;
  int32_t n_fixfree_entries;
};

// Refuses a denominator below the normal range or not a number (code 102, "rtmp_denom").
inline bool denominator_ok(double d, std::string_view routine, std::string_view module,
                           error_type& err) {
  if (d >= DBL_MIN) return true;
  report_error(err, location(routine, module), {}, kErrDivZero, "rtmp_denom");
  return false;
}

// The two users of the update keep results that were published from them, so each keeps its
// arithmetic to the last bit; the rules say where they part.
struct restricted_rules {
  // Rows holding a set that spans rows share 1 minus their set-aside cells (fixed cells and
  // spanning sets): EM takes the previous values, as a maximisation step of the previous
  // estimates; the augmentation the new values, so that every drawn row sums to one.
  bool set_aside_new = false;
  // A share of fixed-left mass, (1 - fixed) * num / d: EM divides first, (1 - fixed) * (num / d);
  // the augmentation multiplies first.
  bool multiply_first = false;
  // The augmentation refuses a set of no entries as a zero denominator and stops its walk at
  // the table's end; EM's tables come from the analysis of its own call, which leaves no set
  // empty, and it walks them unguarded as it always has.
  bool guard_empty_sets = false;
};
inline constexpr restricted_rules kEmRules{};
inline constexpr restricted_rules kAugmentationRules{true, true, true};

// The table's role and size columns, and its equality groups in table order: fn(from, to, w,
// role) for entries from..to, w of them, until fn returns false.
struct restriction_walk {
  const int32_t* tab;
  int64_t ne, ncol;
  const table_counts& tc;
  restriction_walk(const dynamic_array<int32_t, 2>& table, const table_counts& counts)
      : tab(table.data()), ne(table.extent(1)), ncol(table.extent(2)), tc(counts) {}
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
void row_denominators(const table_counts& tc, Locate& locate, const family_arrays& f, Take take) {
  for (int64_t e = 1; e <= tc.n_entries; ++e) {
    const cell_loc l = locate(e);
    if (l.k != 0) continue;
    double d = 0.0;
    for (int32_t k = 0; k < l.len; ++k)
      if (take(l, k)) d += f.num[l.base + k * l.stride];
    f.den[l.den] = d;
  }
}

// Fixed cells keep their values; free cells and groups within one row share what the fixed
// cells leave in proportion to their (group-mean) numerators; a group spanning rows takes the
// pooled share of its rows; in rows that hold such a group the free cells and inner groups
// share what the set-aside cells leave (see restricted_rules). effn (shape of the parameter,
// or null) receives the denominator behind every cell, 0 for a fixed one.
template <restricted_rules Rules, class Locate>
int32_t restricted_update(const dynamic_array<int32_t, 2>& table, const table_counts& tc,
                          Locate locate, const family_arrays& f, double* effn,
                          std::string_view routine, std::string_view module, error_type& err) {
  if (tc.n_entries <= 0 || !table.allocated()) return 0;
  const restriction_walk t(table, tc);
  auto role = [&](int64_t e) { return t.role(e); };
  auto walk_groups = [&](auto&& fn) { return t.groups<Rules.guard_empty_sets>(fn); };
  auto set_effn = [&](int64_t cell, double v) {
    if (effn != nullptr) effn[cell] = v;
  };
  auto share = [](double left, double num, double d) {
    if constexpr (Rules.multiply_first) return left * num / d;
    else return left * (num / d);
  };

  // What the set-aside cells of a row hold.
  auto kept_sum = [&](const cell_loc& l) {
    const double* v = Rules.set_aside_new ? f.newv : f.oldv;
    double s = 0.0;
    for (int32_t k = 0; k < l.len; ++k)
      if (f.scale[l.sbase + k * l.stride] == 1) s += v[l.base + k * l.stride];
    return s;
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
      if (!denominator_ok(d, routine, module, err)) return false;
      set_group(from, to, share(1.0 - f.sumfix[l.fix], s, d), d);
    } else if (r == 3) {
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

  // Second denominators: the cells that take part in the rescaling.
  row_denominators(tc, locate, f, [&](const cell_loc& l, int32_t k) { return f.scale[l.sbase + k * l.stride] != 1; });

  // Free cells in rows that hold a spanning group.
  for (int64_t e = 1; e <= tc.n_fixfree_entries; ++e) {
    if (role(e) != 4) continue;
    const cell_loc l = locate(e);
    const double d = f.den[l.den];
    if (!denominator_ok(d, routine, module, err)) return -1;
    f.newv[l.cell()] = share(1.0 - kept_sum(l), f.num[l.cell()], d);
    set_effn(l.cell(), d);
  }

  // Groups within such rows.
  const bool second_ok = walk_groups([&](int64_t from, int64_t to, int64_t w, int32_t r) {
    if (r != 5) return true;
    double s = 0.0;
    for (int64_t e = from; e <= to; ++e) s += f.num[locate(e).cell()];
    const cell_loc l = locate(to);
    const double d = static_cast<double>(w) * f.den[l.den];
    if (!denominator_ok(d, routine, module, err)) return false;
    set_group(from, to, share(1.0 - kept_sum(l), s, d), d);
    return true;
  });
  return second_ok ? 0 : -1;
}

}  // namespace zoq::estimation::detail
