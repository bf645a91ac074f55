// Rows of probabilities from Dirichlet parameters (or their variates) under fixed values and
// equality sets, shared by the posterior draws and the per-imputation estimates. Unlike the
// M-step, rows that hold a set spanning rows are rescaled with that set's new value, and the
// effective sample size behind every cell can be recorded.
#pragma once

#include <cfloat>
#include <cstdint>
#include <string_view>

#include "core/errors/error.h"
#include "core/estimation/mstep_restricted.h"
#include "core/storage/dynamic_array.h"

namespace zoq::estimation::detail {

// Fixed cells keep their values; free cells and one-row sets share what the fixed cells leave
// in proportion to their numerators; a set spanning rows takes the pooled share of its rows; in
// rows holding such a set the other cells share what the fixed cells and the set's new value
// leave, so that every row sums to one.
// effn (shape of the parameter) may be null.
template <class Locate>
int32_t da_restricted_update(const dynamic_array<int32_t, 2>& table, const table_counts& tc,
                             Locate locate, const family_arrays& f, double* effn,
                             std::string_view routine, error_type& err) {
  if (tc.n_entries <= 0 || !table.allocated()) return 0;
  const int32_t* tab = table.data();
  const int64_t ne = table.extent(1);
  const int64_t ncol = table.extent(2);
  auto role = [&](int64_t e) { return tab[(e - 1) + ne * (ncol - 2)]; };
  auto size = [&](int64_t e) { return tab[(e - 1) + ne * (ncol - 1)]; };
  auto set_effn = [&](int64_t cell, double v) {
    if (effn != nullptr) effn[cell] = v;
  };

  // Every row has exactly one entry for its first cell.
  auto row_sums = [&](auto&& take) {
    for (int64_t e = 1; e <= tc.n_entries; ++e) {
      const cell_loc l = locate(e);
      if (l.k != 0) continue;
      double d = 0.0;
      for (int32_t k = 0; k < l.len; ++k)
        if (take(l, k)) d += f.num[l.base + k * l.stride];
      f.den[l.den] = d;
    }
  };
  auto walk_sets = [&](auto&& fn) -> bool {
    int64_t p = tc.n_fixfree_entries;
    for (int32_t q = tc.n_fixfree_codes + 1; q <= tc.n_codes && p < tc.n_entries; ++q) {
      const int64_t w = size(p + 1);
      if (w < 1) return fn(p + 1, p, w, role(p + 1));
      p += w;
      if (!fn(p - w + 1, p, w, role(p))) return false;
    }
    return true;
  };
  // What the set-aside cells of a row hold now: fixed values and spanning sets' new values.
  auto kept_sum = [&](const cell_loc& l) {
    double s = 0.0;
    for (int32_t k = 0; k < l.len; ++k)
      if (f.scale[l.sbase + k * l.stride] == 1) s += f.newv[l.base + k * l.stride];
    return s;
  };

  row_sums([&](const cell_loc& l, int32_t k) { return f.code[l.base + k * l.stride] != 0; });

  for (int64_t e = 1; e <= tc.n_fixfree_entries; ++e) {
    const int32_t r = role(e);
    const cell_loc l = locate(e);
    if (r == 0) {
      f.newv[l.cell()] = f.oldv[l.cell()];
      set_effn(l.cell(), 0.0);
    } else if (r == 1) {
      const double d = f.den[l.den];
      if (!denominator_ok(d, routine, "estimation", err)) return -1;
      f.newv[l.cell()] = (1.0 - f.sumfix[l.fix]) * f.num[l.cell()] / d;
      set_effn(l.cell(), d);
    }
  }

  const bool first_ok = walk_sets([&](int64_t from, int64_t to, int64_t w, int32_t r) {
    if (r == 2) {
      double s = 0.0;
      for (int64_t e = from; e <= to; ++e) s += f.num[locate(e).cell()];
      const cell_loc l = locate(to);
      const double d = static_cast<double>(w) * f.den[l.den];
      if (!denominator_ok(d, routine, "estimation", err)) return false;
      const double v = (1.0 - f.sumfix[l.fix]) * s / d;
      for (int64_t e = from; e <= to; ++e) {
        f.newv[locate(e).cell()] = v;
        set_effn(locate(e).cell(), d);
      }
    } else if (r == 3) {
      if (w < 1) return denominator_ok(0.0, routine, "estimation", err);
      double s = 0.0, d = 0.0;
      for (int64_t e = from; e <= to; ++e) {
        const cell_loc l = locate(e);
        d += f.den[l.den];
        s += (1.0 - f.sumfix[l.fix]) * f.num[l.cell()];
      }
      if (!denominator_ok(d, routine, "estimation", err)) return false;
      for (int64_t e = from; e <= to; ++e) {
        f.newv[locate(e).cell()] = s / d;
        set_effn(locate(e).cell(), d);
      }
    }
    return true;
  });
  if (!first_ok) return -1;

  row_sums([&](const cell_loc& l, int32_t k) { return f.scale[l.sbase + k * l.stride] != 1; });

  for (int64_t e = 1; e <= tc.n_fixfree_entries; ++e) {
    if (role(e) != 4) continue;
    const cell_loc l = locate(e);
    const double d = f.den[l.den];
    if (!denominator_ok(d, routine, "estimation", err)) return -1;
    f.newv[l.cell()] = (1.0 - kept_sum(l)) * f.num[l.cell()] / d;
    set_effn(l.cell(), d);
  }

  const bool second_ok = walk_sets([&](int64_t from, int64_t to, int64_t w, int32_t r) {
    if (r != 5) return true;
    double s = 0.0;
    for (int64_t e = from; e <= to; ++e) s += f.num[locate(e).cell()];
    const cell_loc l = locate(to);
    const double d = static_cast<double>(w) * f.den[l.den];
    if (!denominator_ok(d, routine, "estimation", err)) return false;
    const double v = (1.0 - kept_sum(l)) * s / d;
    for (int64_t e = from; e <= to; ++e) {
      f.newv[locate(e).cell()] = v;
      set_effn(locate(e).cell(), d);
    }
    return true;
  });
  return second_ok ? 0 : -1;
}

}  // namespace zoq::estimation::detail
