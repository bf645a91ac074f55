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

// Fixed cells keep their values; free cells and groups within one row share what the fixed
// cells leave in proportion to their (group-mean) numerators; a group spanning rows takes the
// pooled share of its rows; in rows that hold such a group the free cells and inner groups
// share 1 minus the previous values of the fixed and spanning cells.
template <class Locate>
int32_t restricted_update(const dynamic_array<int32_t, 2>& table, const table_counts& tc,
                          Locate locate, const family_arrays& f, std::string_view routine,
                          std::string_view module, error_type& err) {
  if (tc.n_entries <= 0 || !table.allocated()) return 0;
  const int32_t* tab = table.data();
  const int64_t ne = table.extent(1);
  const int64_t ncol = table.extent(2);
  auto col = [&](int64_t e, int64_t c) { return tab[(e - 1) + ne * (c - 1)]; };
  auto role = [&](int64_t e) { return col(e, ncol - 1); };
  auto size = [&](int64_t e) { return col(e, ncol); };

  // Step over every row once: each row has exactly one entry at its first cell.
  auto for_each_row = [&](auto&& fn) {
    for (int64_t e = 1; e <= tc.n_entries; ++e) {
      const cell_loc l = locate(e);
      if (l.k == 0) fn(l);
    }
  };
  // Sum over the rows' cells that are kept out of the rescaling: old values.
  auto kept_sum = [&](const cell_loc& l) {
    double s = 0.0;
    for (int32_t k = 0; k < l.len; ++k)
      if (f.scale[l.sbase + k * l.stride] == 1) s += f.oldv[l.base + k * l.stride];
    return s;
  };

  // First denominators: every cell that is not fixed.
  for_each_row([&](const cell_loc& l) {
    double d = 0.0;
    for (int32_t k = 0; k < l.len; ++k)
      if (f.code[l.base + k * l.stride] != 0) d += f.num[l.base + k * l.stride];
    f.den[l.den] = d;
  });

  // Fixed and free cells.
  for (int64_t e = 1; e <= tc.n_fixfree_entries; ++e) {
    const int32_t r = role(e);
    const cell_loc l = locate(e);
    if (r == 0) {
      f.newv[l.cell()] = f.oldv[l.cell()];
    } else if (r == 1) {
      const double d = f.den[l.den];
      if (!denominator_ok(d, routine, module, err)) return -1;
      f.newv[l.cell()] = (1.0 - f.sumfix[l.fix]) * (f.num[l.cell()] / d);
    }
  }

  // Equality groups, first pass: groups within an untouched row, and groups spanning rows.
  auto walk_groups = [&](auto&& fn) -> bool {
    int64_t p = tc.n_fixfree_entries;
    for (int32_t q = tc.n_fixfree_codes + 1; q <= tc.n_codes; ++q) {
      const int64_t w = size(p + 1);
      p += w;
      if (!fn(p - w + 1, p, w, role(p))) return false;
    }
    return true;
  };
  const bool first_ok = walk_groups([&](int64_t from, int64_t to, int64_t w, int32_t r) {
    if (r == 2) {
      double s = 0.0;
      for (int64_t e = from; e <= to; ++e) s += f.num[locate(e).cell()];
      const cell_loc l = locate(to);
      const double d = static_cast<double>(w) * f.den[l.den];
      if (!denominator_ok(d, routine, module, err)) return false;
      const double v = (1.0 - f.sumfix[l.fix]) * (s / d);
      for (int64_t e = from; e <= to; ++e) f.newv[locate(e).cell()] = v;
    } else if (r == 3) {
      double s = 0.0, d = 0.0;
      for (int64_t e = from; e <= to; ++e) {
        const cell_loc l = locate(e);
        d += f.den[l.den];
        s += (1.0 - f.sumfix[l.fix]) * f.num[l.cell()];
      }
      if (!denominator_ok(d, routine, module, err)) return false;
      const double v = s / d;
      for (int64_t e = from; e <= to; ++e) f.newv[locate(e).cell()] = v;
    }
    return true;
  });
  if (!first_ok) return -1;

  // Second denominators: the cells that take part in the rescaling.
  for_each_row([&](const cell_loc& l) {
    double d = 0.0;
    for (int32_t k = 0; k < l.len; ++k)
      if (f.scale[l.sbase + k * l.stride] != 1) d += f.num[l.base + k * l.stride];
    f.den[l.den] = d;
  });

  // Free cells in rows that hold a spanning group.
  for (int64_t e = 1; e <= tc.n_fixfree_entries; ++e) {
    if (role(e) != 4) continue;
    const cell_loc l = locate(e);
    const double kept = kept_sum(l);
    const double d = f.den[l.den];
    if (!denominator_ok(d, routine, module, err)) return -1;
    f.newv[l.cell()] = (1.0 - kept) * (f.num[l.cell()] / d);
  }

  // Groups within such rows.
  const bool second_ok = walk_groups([&](int64_t from, int64_t to, int64_t w, int32_t r) {
    if (r != 5) return true;
    double s = 0.0;
    for (int64_t e = from; e <= to; ++e) s += f.num[locate(e).cell()];
    const cell_loc l = locate(to);
    const double d = static_cast<double>(w) * f.den[l.den];
    const double kept = kept_sum(l);
    if (!denominator_ok(d, routine, module, err)) return false;
    const double v = (s / d) * (1.0 - kept);
    for (int64_t e = from; e <= to; ++e) f.newv[locate(e).cell()] = v;
    return true;
  });
  return second_ok ? 0 : -1;
}

}  // namespace zoq::estimation::detail
