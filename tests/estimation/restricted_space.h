#pragma once
// The restricted space of a reference model, for checks of a fit at its maximum: the probability
// families with their rows and the cells a setting repeats, the units a move may take (a free
// cell or a label), the directions the restrictions leave free, and the moves off 0.
#include <Eigen/Dense>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <vector>

#include "tests/estimation/em_fixtures.h"

namespace zoq::emtest {
// One probability family: its rows (offsets into its values) and where each cell's values
// come from when a setting holds them equal to another cell's.
struct family {
  std::vector<double> ref_params::*values;
  const std::vector<int>* codes;
  std::vector<std::vector<size_t>> rows;
  std::vector<bool> copy_row;     // the row repeats another's (equal across groups or times)
  std::map<size_t, size_t> base;  // copied cell -> the cell it repeats
};

inline std::vector<family> families(const ref_problem& m) {
  std::vector<family> out;
  if (m.nc > 1) {
    family f{&ref_params::gamma, &m.gamma_code, {}, {}, {}};
    for (int g = 0; g < m.nstr; ++g) {
      std::vector<size_t> row;
      for (int c = 0; c < m.nc; ++c) row.push_back(m.gi(c, g));
      f.rows.push_back(row);
      f.copy_row.push_back(false);
    }
    out.push_back(f);
  }
  if (m.nci > 0) {
    family f{&ref_params::rho, &m.rho_code, {}, {}, {}};
    for (int g = 0; g < m.nstr; ++g)
      for (int c = 0; c < m.nc; ++c)
        for (int j = 0; j < m.nci; ++j) {
          std::vector<size_t> row;
          for (int k = 0; k < m.nrc[static_cast<size_t>(j)]; ++k) {
            row.push_back(m.ri(j, c, k, g));
            if (m.rho_eq_groups && g > 0) f.base[m.ri(j, c, k, g)] = m.ri(j, c, k, 0);
          }
          f.rows.push_back(row);
          f.copy_row.push_back(m.rho_eq_groups && g > 0);
        }
    out.push_back(f);
  }
  if (m.ni > 0) {
    family d{&ref_params::delta, &m.delta_code, {}, {}, {}};
    family t{&ref_params::tau, &m.tau_code, {}, {}, {}};
    family b{&ref_params::brho, &m.brho_code, {}, {}, {}};
    for (int g = 0; g < m.nstr; ++g)
      for (int c = 0; c < m.nc; ++c) {
        std::vector<size_t> row;
        for (int s = 0; s < m.ns; ++s) row.push_back(m.di(s, c, g));
        d.rows.push_back(row);
        d.copy_row.push_back(false);
        for (int tr = 0; tr + 1 < m.nt; ++tr)
          for (int a = 0; a < m.ns; ++a) {
            std::vector<size_t> trow;
            for (int s = 0; s < m.ns; ++s) trow.push_back(m.ti(s, a, tr, c, g));
            t.rows.push_back(trow);
            t.copy_row.push_back(false);
          }
        for (int tm = 0; tm < m.nt; ++tm)
          for (int s = 0; s < m.ns; ++s)
            for (int i = 0; i < m.ni; ++i) {
              const int gs = m.brho_eq_groups ? 0 : g, ts = m.brho_eq_time ? 0 : tm;
              std::vector<size_t> brow;
              for (int k = 0; k < m.nrs[static_cast<size_t>(i)]; ++k) {
                brow.push_back(m.bi(i, s, k, tm, c, g));
                if (gs != g || ts != tm) b.base[m.bi(i, s, k, tm, c, g)] = m.bi(i, s, k, ts, c, gs);
              }
              b.rows.push_back(brow);
              b.copy_row.push_back(gs != g || ts != tm);
            }
      }
    if (m.ns > 1) out.push_back(d);
    if (m.ns > 1 && m.nt > 1) out.push_back(t);
    out.push_back(b);
  }
  return out;
}

// A direction of the estimates: a change per cell, by family.
using direction = std::vector<std::vector<double>>;

// The units of the restricted space: a free cell or a label is one unit that moves all its
// cells alike; each row's units must cancel (rows that a setting repeats left out).
struct unit_space {
  std::vector<std::vector<std::pair<size_t, size_t>>> cells_of;  // unit -> (family, cell)
  std::vector<double> value;
  Eigen::MatrixXd sums;         // (row, unit)
};

inline unit_space units(const ref_params& p, const std::vector<family>& fams) {
  unit_space us;
  std::map<std::pair<size_t, long>, int> unit_of;  // (family, label or -1 - cell) -> unit
  auto unit = [&](size_t fi, size_t cell) -> int {
    const family& f = fams[fi];
    const auto b = f.base.find(cell);
    const size_t at = b == f.base.end() ? cell : b->second;
    const int code = f.codes->empty() ? 1 : (*f.codes)[at];
    if (code == 0) return -1;
    const std::pair<size_t, long> key{fi, code >= 2 ? long{code} : -1 - static_cast<long>(at)};
    auto [it, added] = unit_of.emplace(key, static_cast<int>(us.cells_of.size()));
    if (added) {
      us.cells_of.emplace_back();
      us.value.push_back((p.*f.values)[at]);
    }
    return it->second;
  };
  std::vector<std::map<int, double>> constraints;
  for (size_t fi = 0; fi < fams.size(); ++fi)
    for (size_t r = 0; r < fams[fi].rows.size(); ++r) {
      std::map<int, double> row;
      for (size_t cell : fams[fi].rows[r]) {
        const int u = unit(fi, cell);
        if (u < 0) continue;
        us.cells_of[static_cast<size_t>(u)].emplace_back(fi, cell);
        row[u] += 1.0;
      }
      if (!fams[fi].copy_row[r]) constraints.push_back(row);
    }
  us.sums = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(constraints.size()),
                                  static_cast<Eigen::Index>(us.cells_of.size()));
  for (size_t r = 0; r < constraints.size(); ++r)
    for (auto [u, v] : constraints[r]) us.sums(static_cast<Eigen::Index>(r), u) = v;
  return us;
}

inline constexpr double kNearZero = 1e-7;

// A move of the units `on` (one per unit; 0 elsewhere) as a change per cell, by family.
inline direction as_direction(const unit_space& us, const std::vector<family>& fams,
                              const ref_params& p, const std::vector<size_t>& on,
                              const Eigen::VectorXd& z) {
  direction d(fams.size());
  for (size_t fi = 0; fi < fams.size(); ++fi) d[fi].assign((p.*fams[fi].values).size(), 0.0);
  for (size_t k = 0; k < on.size(); ++k)
    for (auto [fi, cell] : us.cells_of[on[k]]) d[fi][cell] = z[static_cast<Eigen::Index>(k)];
  return d;
}

// The kernel of the rows' sums over the units `on`.
inline Eigen::MatrixXd kernel_over(const unit_space& us, const std::vector<size_t>& on) {
  Eigen::MatrixXd a(us.sums.rows(), static_cast<Eigen::Index>(on.size()));
  for (size_t k = 0; k < on.size(); ++k) a.col(static_cast<Eigen::Index>(k)) = us.sums.col(static_cast<Eigen::Index>(on[k]));
  return Eigen::FullPivLU<Eigen::MatrixXd>(a).kernel();
}

inline std::vector<size_t> off_the_boundary(const unit_space& us) {
  std::vector<size_t> on;
  for (size_t u = 0; u < us.value.size(); ++u)
    if (us.value[u] >= kNearZero) on.push_back(u);
  return on;
}

// Every direction the restrictions leave free among the values off 0, as a basis.
inline std::vector<direction> free_directions(const ref_params& p, const unit_space& us,
                                              const std::vector<family>& fams) {
  const std::vector<size_t> on = off_the_boundary(us);
  const Eigen::MatrixXd kernel = kernel_over(us, on);
  std::vector<direction> out;
  for (Eigen::Index j = 0; j < kernel.cols(); ++j) {
    const double scale = kernel.col(j).cwiseAbs().maxCoeff();
    if (scale == 0.0) continue;
    out.push_back(as_direction(us, fams, p, on, kernel.col(j) / scale));
  }
  return out;
}

// For every unit at or next to 0 (a START= value of 0 too: only a code fixes a value), the move that
// raises it by 1, the units off 0 giving what the rows need: the likelihood must not rise along
// it, or the fit was not at its maximum.
inline std::vector<direction> off_zero_directions(const ref_params& p, const unit_space& us,
                                                  const std::vector<family>& fams) {
  std::vector<direction> out;
  for (size_t b = 0; b < us.value.size(); ++b) {
    if (us.value[b] >= kNearZero) continue;
    std::vector<size_t> on = off_the_boundary(us);
    on.push_back(b);
    const Eigen::MatrixXd k = kernel_over(us, on);
    if (k.cols() == 0) continue;
    // The projection of the unit's own axis on the moves the rows allow.
    Eigen::VectorXd axis = Eigen::VectorXd::Zero(static_cast<Eigen::Index>(on.size()));
    axis[axis.size() - 1] = 1.0;
    const Eigen::VectorXd z = k * (k.transpose() * k).ldlt().solve(k.transpose() * axis);
    if (z[z.size() - 1] < 1e-9) continue;  // the rows hold it where it is
    out.push_back(as_direction(us, fams, p, on, z / z[z.size() - 1]));
  }
  return out;
}

// The number of free parameters counted here: every free cell and label a unit, less the rank of
// the rows' sums to 1 over them (rows that a setting repeats left out).
inline long own_count(const std::vector<family>& fams) {
  std::map<std::pair<size_t, long>, int> unit_of;
  std::vector<std::map<int, double>> constraints;
  for (size_t fi = 0; fi < fams.size(); ++fi)
    for (size_t r = 0; r < fams[fi].rows.size(); ++r) {
      if (fams[fi].copy_row[r]) continue;
      std::map<int, double> row;
      for (size_t cell : fams[fi].rows[r]) {
        const int code = fams[fi].codes->empty() ? 1 : (*fams[fi].codes)[cell];
        if (code == 0) continue;
        const std::pair<size_t, long> key{fi, code >= 2 ? long{code} : -1 - static_cast<long>(cell)};
        const int u = unit_of.emplace(key, static_cast<int>(unit_of.size())).first->second;
        row[u] += 1.0;
      }
      constraints.push_back(row);
    }
  Eigen::MatrixXd a = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(constraints.size()),
                                            static_cast<Eigen::Index>(unit_of.size()));
  for (size_t r = 0; r < constraints.size(); ++r)
    for (auto [u, v] : constraints[r]) a(static_cast<Eigen::Index>(r), u) = v;
  return static_cast<long>(unit_of.size()) - static_cast<long>(Eigen::FullPivLU<Eigen::MatrixXd>(a).rank());
}

inline ref_params moved(const ref_params& p, const std::vector<family>& fams, const direction& d,
                        double h) {
  ref_params q = p;
  for (size_t fi = 0; fi < fams.size(); ++fi) {
    std::vector<double>& v = q.*fams[fi].values;
    for (size_t e = 0; e < v.size(); ++e) v[e] += h * d[fi][e];
  }
  return q;
}

// The largest step along d that keeps every moved cell (or every falling one) at least half its
// value from 0.
inline double room_along(const ref_params& p, const std::vector<family>& fams, const direction& d,
                         bool falling_only = false) {
  double h = 1e-3;
  for (size_t fi = 0; fi < fams.size(); ++fi) {
    const std::vector<double>& v = p.*fams[fi].values;
    for (size_t e = 0; e < v.size(); ++e)
      if (d[fi][e] < 0.0 || (d[fi][e] > 0.0 && !falling_only)) h = std::min(h, 0.5 * v[e] / std::fabs(d[fi][e]));
  }
  return h;
}

// Sets cell `e` of `row` to `value` and rescales the row's other cells to what is left.
inline void fix_at(std::vector<double>& v, const std::vector<size_t>& row, size_t e, double value) {
  double rest = 0.0;
  for (size_t f : row)
    if (f != e) rest += v[f];
  for (size_t f : row) v[f] = f == e ? value : v[f] * (1.0 - value) / rest;
}

inline std::vector<size_t> rho_row(const ref_problem& m, int j, int c, int g) {
  std::vector<size_t> row;
  for (int k = 0; k < m.nrc[static_cast<size_t>(j)]; ++k) row.push_back(m.ri(j, c, k, g));
  return row;
}

inline std::vector<size_t> tau_row(const ref_problem& m, int a, int t, int c, int g) {
  std::vector<size_t> row;
  for (int b = 0; b < m.ns; ++b) row.push_back(m.ti(b, a, t, c, g));
  return row;
}

// A category tied across the groups in a row that holds a fixed cell in one group only.
inline fixture category_beside_a_fixed_cell() {
  fixture f = lca_fixture(90);
  ref_problem& m = f.m;
  m.rho_code.assign(m.n_rho(), 1);
  m.rho_code[m.ri(1, 0, 0, 0)] = 2;
  m.rho_code[m.ri(1, 0, 0, 1)] = 2;
  m.rho_code[m.ri(1, 0, 2, 0)] = 0;
  fix_at(f.start.rho, rho_row(m, 1, 0, 0), m.ri(1, 0, 2, 0), 0.2);
  return f;
}

// The checks of a maximum on the restricted space, against the likelihood by brute force
// (ref_estep) alone: along every direction the restrictions leave free its numerical derivative
// is about 0, small moves in random free directions lower it, and no value at or next to 0 (but
// one START= put at 0) would raise it by leaving 0. Returns the brute-force log-likelihood at p.
inline double expect_no_rising_direction(const ref_problem& m, const ref_params& p) {
  const std::vector<family> fams = families(m);
  auto loglik = [&](const ref_params& q) { return ref_estep(m, q).loglik; };
  const double at = loglik(p);
  const unit_space us = units(p, fams);
  const std::vector<direction> dirs = free_directions(p, us, fams);
  EXPECT_FALSE(dirs.empty());
  // Central differences over h and h/2, extrapolated (their error in h^2 cancels): a value
  // near 0 curves the likelihood sharply on the scale of the value itself.
  auto slope_along = [&](const direction& d, double h) {
    return (loglik(moved(p, fams, d, h)) - loglik(moved(p, fams, d, -h))) / (2 * h);
  };
  for (size_t j = 0; j < dirs.size(); ++j) {
    const double h = std::min(1e-5, 0.02 * room_along(p, fams, dirs[j]));
    const double slope = (4.0 * slope_along(dirs[j], h / 2) - slope_along(dirs[j], h)) / 3.0;
    EXPECT_NEAR(slope, 0.0, 2e-4) << "free direction " << j;
  }
  std::mt19937_64 rng(7);
  std::normal_distribution<double> z(0.0, 1.0);
  for (int trial = 0; trial < 12 && !dirs.empty(); ++trial) {
    direction d = dirs[0];
    for (auto& v : d) std::fill(v.begin(), v.end(), 0.0);
    for (const direction& b : dirs) {
      const double c = z(rng);
      for (size_t fi = 0; fi < d.size(); ++fi)
        for (size_t e = 0; e < d[fi].size(); ++e) d[fi][e] += c * b[fi][e];
    }
    const double h = room_along(p, fams, d);
    for (double step : {h, -h}) EXPECT_LT(loglik(moved(p, fams, d, step)), at) << "trial " << trial;
  }
  const std::vector<direction> off_zero = off_zero_directions(p, us, fams);
  for (size_t j = 0; j < off_zero.size(); ++j) {
    const double h = std::min(1e-7, room_along(p, fams, off_zero[j], true));
    EXPECT_LT((loglik(moved(p, fams, off_zero[j], h)) - at) / h, 1e-3) << "off 0, direction " << j;
  }
  return at;
}

}  // namespace zoq::emtest
