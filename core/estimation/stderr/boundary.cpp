// Estimates on the boundary of the parameter space. A probability at 0 or 1 puts its logistic
// parameter at infinity: its information is zero up to rounding, so whether the information
// matrix can be inverted at all (and what the other standard errors come out as) would depend
// on how close to 0 the EM happened to stop. Such parameters are held fixed instead, the usual
// practice, and the standard errors of the others come from the information of the free ones.
#include <cmath>
#include <limits>
#include <map>
#include <utility>
#include <vector>

#include "core/estimation/stderr/internal.h"
#include "core/estimation/stderr/stderr.h"

namespace zoq::estimation {

void mark_listed_indices(vector_view<logical> out, vector_view<const int32_t> idx, int64_t n) {
  for (int64_t i = 1; i <= n; ++i) out(idx(i)) = true;
}

namespace stderr_detail {

namespace {

// Codes that already leave a row out of the free parameters: all values but one fixed, or one
// equality set over the whole row.
bool row_restricted(const mlworkspace& w, int32_t j, int32_t c, int32_t g) {
  int32_t lo = w.rho_restrictions(j, c, 1, g), hi = lo, nzero = 0;
  for (int32_t r = 1; r <= w.nrc(j); ++r) {
    lo = std::min(lo, w.rho_restrictions(j, c, r, g));
    hi = std::max(hi, w.rho_restrictions(j, c, r, g));
    nzero += w.rho_restrictions(j, c, r, g) < 1;
  }
  return nzero >= w.nrc(j) - 1 || (lo == hi && lo > 1);
}

bool gammas_fixed(const mlworkspace& w, int32_t g) {
  for (int32_t c = 1; c <= w.nc; ++c)
    if (w.gamma_restrictions(c, g) < 1) return true;
  return false;
}

// Settled, a cell is on the boundary where the settling left it; a value alone decides only for
// the cells the settling leaves alone, and in a fit never settled. A cell at exactly 0 (a start
// there) is on it whatever its factor: the EM never moves it, so it has no information.
bool cell_on_boundary(const mlworkspace& w, const std::vector<char>& settled, int32_t j,
                      int32_t c, int32_t r, int32_t g) {
  if (w.new_rho(j, c, r, g) == 0.0) return true;
  const size_t at = rho_cell(w, j, c, r, g);
  const bool by_value = !w.boundary_settled || at >= settled.size() || !settled[at];
  if (by_value) return boundary::held(w.new_rho(j, c, r, g), probed(w.probed_rho, at));
  return w.boundary_cells.size() == static_cast<size_t>(w.new_rho.size()) && w.boundary_cells[at];
}

bool also_held(const mlworkspace& w, size_t at) {
  return at < w.also_held_cells.size() && w.also_held_cells[at] != 0;
}

// A label's cells are one value: held in one row, held in every row.
void hold_labels(const mlworkspace& w, boundary_hold& h) {
  std::map<int32_t, bool> held;
  auto each = [&](auto&& f) {
    for (int32_t g = 1; g <= w.nstr; ++g)
      for (int32_t c = 1; c <= w.nc; ++c)
        for (int32_t j = 1; j <= w.nci; ++j)
          for (int32_t r = 1; r <= w.nrc(j); ++r)
            if (w.rho_restrictions(j, c, r, g) >= 2 && !h.row_empty(j, c, g))
              f(w.rho_restrictions(j, c, r, g), h.cell[h.cell_at(j, c, r, g)]);
  };
  each([&](int32_t code, char& v) { held[code] = held[code] || v != 0; });
  each([&](int32_t code, char& v) { v = held[code] ? 1 : v; });
}

// Row (j, c, g) has no free direction left, by its codes and the cells the boundary holds.
bool nothing_left(const mlworkspace& w, const boundary_hold& h, int32_t j, int32_t c, int32_t g) {
  std::vector<int32_t> codes;
  std::vector<char> held;
  for (int32_t r = 1; r <= w.nrc(j); ++r) {
    codes.push_back(w.rho_restrictions(j, c, r, g));
    held.push_back(h.cell[h.cell_at(j, c, r, g)]);
  }
  return no_free_direction(codes, held);
}

}  // namespace

std::vector<char> settled_cells(const mlworkspace& w) {
  const bool shared = static_cast<bool>(w.rho_equal_across_strata) && w.nstr > 1;
  std::vector<char> out(static_cast<size_t>(w.new_rho.size()), 0);
  std::map<int32_t, bool> label_ok;  // every cell of the label in a row the settle covers
  for (int32_t g = 1; g <= (shared ? 1 : w.nstr); ++g)
    for (int32_t c = 1; c <= w.nc; ++c) {
      bool empty = true;
      for (int32_t h = shared ? 1 : g; h <= (shared ? w.nstr : g); ++h)
        empty = empty && class_empty(w, c, h);
      for (int32_t j = 1; j <= w.nci; ++j) {
        bool ok = !empty && !row_restricted(w, j, c, g);
        for (int32_t r = 1; r <= w.nrc(j); ++r) ok = ok && w.rho_restrictions(j, c, r, g) >= 1;
        for (int32_t r = 1; r <= w.nrc(j); ++r) {
          const int32_t code = w.rho_restrictions(j, c, r, g);
          if (code >= 2) {
            const auto it = label_ok.emplace(code, true).first;
            it->second = it->second && ok;
          }
          out[rho_cell(w, j, c, r, g)] = ok ? 1 : 0;
        }
      }
    }
  for (int32_t g = 1; g <= (shared ? 1 : w.nstr); ++g)
    for (int32_t c = 1; c <= w.nc; ++c)
      for (int32_t j = 1; j <= w.nci; ++j)
        for (int32_t r = 1; r <= w.nrc(j); ++r) {
          const int32_t code = w.rho_restrictions(j, c, r, g);
          if (code >= 2 && !label_ok[code]) out[rho_cell(w, j, c, r, g)] = 0;
        }
  return out;
}

boundary_hold find_boundary(const mlworkspace& w, bool class_regression) {
  boundary_hold h;
  h.nci = w.nci;
  h.nc = w.nc;
  h.nstr = w.nstr;
  h.nrcmax = w.nrcmax;
  h.class_regression = class_regression;
  h.row.assign(static_cast<size_t>(w.nci) * w.nc * w.nstr, 0);
  h.empty.assign(h.row.size(), 0);
  h.cell.assign(static_cast<size_t>(w.nci) * w.nc * w.nrcmax * w.nstr, 0);
  h.cls.assign(static_cast<size_t>(w.nc) * w.nstr, 0);
  const bool shared = static_cast<bool>(w.rho_equal_across_strata) && w.nstr > 1;
  const std::vector<char> settled = settled_cells(w);
  for (int32_t g = 1; g <= w.nstr; ++g) {
    for (int32_t c = 1; c <= w.nc; ++c) {
      if (class_regression && !gammas_fixed(w, g) && class_empty(w, c, g))
        h.cls[h.class_at(c, g)] = 1;
      // A class without members carries no information on its rows either; with rho shared by
      // the groups, only if it is empty in every group.
      bool empty = true;
      for (int32_t g2 = shared ? 1 : g; g2 <= (shared ? w.nstr : g); ++g2)
        empty = empty && class_empty(w, c, g2);
      const int32_t gr = shared ? 1 : g;  // the groups' rows are one row then
      for (int32_t j = 1; j <= w.nci; ++j) {
        if (w.nrc(j) < 2 || row_restricted(w, j, c, gr)) continue;
        if (empty) {
          h.row[h.row_at(j, c, g)] = h.empty[h.row_at(j, c, g)] = 1;
          continue;
        }
        for (int32_t r = 1; r <= w.nrc(j); ++r)
          if (cell_on_boundary(w, settled, j, c, r, gr) || also_held(w, h.cell_at(j, c, r, g)))
            h.cell[h.cell_at(j, c, r, g)] = 1;
      }
    }
  }
  h.ref.assign(static_cast<size_t>(w.nstr), w.baseline_gamma);
  for (int32_t g = 1; g <= w.nstr && class_regression; ++g) {
    if (!h.class_held(w.baseline_gamma, g)) continue;
    int32_t& r = h.ref[static_cast<size_t>(g - 1)];
    for (int32_t c = 1; c <= w.nc; ++c)
      if (c != w.baseline_gamma && (r == w.baseline_gamma || w.new_gamma(c, g) > w.new_gamma(r, g)))
        r = c;
  }
  hold_labels(w, h);
  for (int32_t g = 1; g <= w.nstr; ++g)
    for (int32_t c = 1; c <= w.nc; ++c)
      for (int32_t j = 1; j <= w.nci; ++j) {
        const int32_t gr = shared ? 1 : g;
        if (w.nrc(j) >= 2 && !h.row_empty(j, c, g) && !row_restricted(w, j, c, gr) &&
            nothing_left(w, h, j, c, g))
          h.row[h.row_at(j, c, g)] = 1;
      }
  for (char v : h.row) h.any = h.any || v;
  for (char v : h.cell) h.any = h.any || v;
  for (char v : h.cls) h.any = h.any || v;
  return h;
}

bool boundary_hold::beta_held(const mlworkspace& w, int32_t c, int32_t g) const {
  return class_regression && (class_held(c, g) || class_held(w.baseline_gamma, g));
}

std::vector<int32_t> held_positions(const mlworkspace& w, const boundary_hold& h, int32_t g,
                                    int64_t class0, int64_t phi0, bool binary) {
  std::vector<int32_t> out;
  if (!binary) {
    int64_t m = class0;
    for (int32_t c = 1; c <= w.nc; ++c) {
      if (!beta_class(w, c)) continue;
      for (int32_t k = 1; k <= w.ncolx; ++k) {
        ++m;
        if (h.slot_held(w, c, g)) out.push_back(static_cast<int32_t>(m));
      }
    }
  }
  int64_t q = phi0;
  for_each_phi(w, [&](phi_par p) {
    ++q;
    const int32_t k = w.nrc(p.j);
    bool held = h.cell_held(p.j, p.c, p.r, g);
    if (!held && h.cell_held(p.j, p.c, k, g)) {
      // The last category at 0 leaves the phi free to shift together: the first free one is
      // held to fix them.
      int32_t first = 1;
      while (first < k && h.cell_held(p.j, p.c, first, g)) ++first;
      held = p.r == first;
    }
    if (held) out.push_back(static_cast<int32_t>(q));
  });
  return out;
}

void blank_held(const mlworkspace& w, const boundary_hold& h, mlresult_type& res, int32_t g) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (int32_t c = 1; c <= w.nc; ++c)
    for (int32_t j = 1; j <= w.nci; ++j)
      for (int32_t r = 1; r <= w.nrc(j); ++r) {
        if (w.rho_restrictions(j, c, r, g) < 1) continue;
        double& se = res.std_rho(j, c, r, g);
        if (h.row_empty(j, c, g)) se = kSeNoMembers;
        else if (h.cell[h.cell_at(j, c, r, g)] != 0) se = kSeHeld;
        else if (h.row_held(j, c, g)) se = unmoved_rho(w, j, c, r, g);
      }
  if (!h.class_regression) return;
  // With every class but one held, the last one's prevalence is held at 1 as well.
  int32_t left = 0;
  for (int32_t c = 1; c <= w.nc; ++c) left += h.class_held(c, g) ? 0 : 1;
  for (int32_t c = 1; c <= w.nc; ++c)
    if (left <= 1 || h.class_held(c, g)) res.std_gamma(c, g) = kSeHeld;
  int32_t m = 0;
  for (int32_t c = 1; c <= w.nc; ++c) {
    if (!beta_class(w, c)) continue;
    for (int32_t k = 1; k <= w.ncolx; ++k) {
      ++m;
      if (!h.beta_held(w, c, g)) continue;
      res.std_beta(k, c, g) = kSeHeld;
      for (int32_t b = 1; b <= w.nbeta; ++b) res.cov_b(g, m, b) = res.cov_b(g, b, m) = nan;
    }
  }
}

slot_sets rebase_sets(const mlworkspace& w, const boundary_hold& h, int32_t g, int64_t offset) {
  slot_sets out;
  const int32_t r = h.reference(w, g);
  if (r == w.baseline_gamma) return out;
  for (int32_t k = 1; k <= w.ncolx; ++k) {
    std::vector<int64_t> set{0};
    int64_t m = 0;
    for (int32_t c = 1; c <= w.nc; ++c) {
      if (!beta_class(w, c)) continue;
      const int64_t at = offset + m++ * w.ncolx + k;
      if (c == r) set[0] = at;
      set.push_back(at);
    }
    out.push_back(std::move(set));
  }
  return out;
}

void rebase_columns(dynamic_array<double, 2>& a, const slot_sets& sets) {
  for (const std::vector<int64_t>& set : sets)
    for (int64_t i = 1; i <= a.extent(1); ++i) {
      double sum = 0.0;
      for (size_t x = 1; x < set.size(); ++x) sum += a(i, set[x]);
      a(i, set[0]) = -sum;
    }
}

void rebase_rows(dynamic_array<double, 2>& a, const slot_sets& sets) {
  for (const std::vector<int64_t>& set : sets)
    for (int64_t j = 1; j <= a.extent(2); ++j) {
      double sum = 0.0;
      for (size_t x = 1; x < set.size(); ++x) sum += a(set[x], j);
      a(set[0], j) = -sum;
    }
}

void rebase_vector(double* v, const slot_sets& sets) {
  for (const std::vector<int64_t>& set : sets) {
    double sum = 0.0;
    for (size_t x = 1; x < set.size(); ++x) sum += v[set[x] - 1];
    v[set[0] - 1] = -sum;
  }
}

}  // namespace stderr_detail

std::vector<char> held_rho_cells(const mlworkspace& work, bool binary) {
  const stderr_detail::boundary_hold h = stderr_detail::find_boundary(work, !binary);
  std::vector<char> out = h.cell;
  for (int32_t g = 1; g <= work.nstr; ++g)
    for (int32_t c = 1; c <= work.nc; ++c)
      for (int32_t j = 1; j <= work.nci; ++j)
        for (int32_t r = 1; r <= work.nrc(j) && h.row_held(j, c, g); ++r)
          out[h.cell_at(j, c, r, g)] = 1;
  return out;
}

}  // namespace zoq::estimation
