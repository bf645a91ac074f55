// The standard errors of a latent class fit with only what lies at the boundary held, by brute
// force and in probability coordinates: the restricted space at the fit (a value per label and
// per free cell above 0 of a row with members, the last free cell of each row taking what the
// others leave, the class sizes alike), the log-likelihood's exact gradient there, its Hessian
// by central differences of that gradient, and the standard errors of the probabilities, linear
// in those coordinates. Rows of a class without members carry no information: their labels
// follow the other rows and have the standard errors those give, their other values none.
#pragma once

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <map>
#include <vector>

#include "bench/simulate.h"

namespace zoq::oracle {

using emtest::ref_params;
using emtest::ref_problem;

// The restricted space at the fit: value = base + a . t for every class size (gamma's order)
// and rho cell (rho's order).
struct space {
  std::vector<double> base;
  std::vector<std::vector<double>> a;  // per value, one entry per coordinate
  std::vector<double> t;               // the coordinates at the fit
  std::vector<char> held;              // per value: at the boundary, or of an empty class
};

// The coordinates: per group the class sizes above `zero` but the last, per label and per free cell
// above 0 of a row with members, the last free cell of each row taking the rest.
inline space restricted_space(const ref_problem& p, const ref_params& est, double zero) {
  const size_t ng = p.n_gamma(), nr = p.n_rho();
  space s;
  s.base.assign(ng + nr, 0.0);
  s.held.assign(ng + nr, 0);
  std::vector<std::map<size_t, double>> lin(ng + nr);
  size_t nt = 0;
  auto coord = [&](double v) { s.t.push_back(v); return nt++; };
  for (int g = 0; g < p.nstr; ++g) {
    int last = -1;
    for (int c = 0; c < p.nc; ++c)
      if (est.gamma[p.gi(c, g)] > zero) last = c;
    for (int c = 0; c < p.nc; ++c) {
      const size_t v = p.gi(c, g);
      if (!(est.gamma[v] > zero)) {
        s.held[v] = 1;
        continue;
      }
      if (c == last) continue;
      const size_t k = coord(est.gamma[v]);
      lin[v][k] = 1.0;
      lin[p.gi(last, g)][k] -= 1.0;
    }
    s.base[p.gi(last, g)] = 1.0;
  }
  auto code = [&](int j, int c, int r, int g) {
    return p.rho_code.empty() ? 1 : p.rho_code[p.ri(j, c, r, g)];
  };
  std::map<int, size_t> label;
  // Rows shared by the groups are the first group's, empty where the class is in every group.
  const int row_groups = p.rho_eq_groups ? 1 : p.nstr;
  for (int g = 0; g < row_groups; ++g)
    for (int c = 0; c < p.nc; ++c) {
      bool empty = true;
      for (int h = g; h < (p.rho_eq_groups ? p.nstr : g + 1); ++h)
        empty = empty && !(est.gamma[p.gi(c, h)] > zero);
      for (int j = 0; j < p.nci; ++j) {
        int absorb = -1;
        for (int r = 0; r < p.nrc[j]; ++r)
          if (code(j, c, r, g) == 1 && est.rho[p.ri(j, c, r, g)] > zero) absorb = r;
        double rest = 1.0;
        std::map<size_t, double> taken;
        for (int r = 0; r < p.nrc[j]; ++r) {
          const size_t v = ng + p.ri(j, c, r, g);
          const double x = est.rho[p.ri(j, c, r, g)];
          const int k = code(j, c, r, g);
          if (k == 0 || (empty && k == 1)) {
            s.base[v] = x;
            rest -= x;
            s.held[v] = empty;
            continue;
          }
          if (!(x > zero)) {
            s.held[v] = 1;
            continue;
          }
          // Here a free cell of a row with members, or a label's cell in any row.
          if (r == absorb) continue;
          const size_t t = k >= 2 ? label.emplace(k, nt).first->second : nt;
          if (t == nt) coord(x);
          lin[v][t] = 1.0;
          taken[t] += 1.0;
        }
        if (empty) continue;
        if (absorb < 0) {
          EXPECT_TRUE(taken.empty()) << "a row without a free cell to take the rest";
          continue;
        }
        const size_t v = ng + p.ri(j, c, absorb, g);
        s.base[v] = rest;
        for (const auto& [t, n] : taken) lin[v][t] -= n;
      }
    }
  for (int g = 1; g < p.nstr && p.rho_eq_groups; ++g)
    for (int j = 0; j < p.nci; ++j)
      for (int c = 0; c < p.nc; ++c)
        for (int r = 0; r < p.nrc[j]; ++r) {
          const size_t v = ng + p.ri(j, c, r, g), v0 = ng + p.ri(j, c, r, 0);
          lin[v] = lin[v0];
          s.base[v] = s.base[v0];
          s.held[v] = s.held[v0];
        }
  for (const auto& row : lin) {
    s.a.emplace_back(nt, 0.0);
    for (const auto& [t, x] : row) s.a.back()[t] = x;
  }
  return s;
}

inline std::vector<double> values(const space& s, const std::vector<double>& t) {
  std::vector<double> v = s.base;
  for (size_t i = 0; i < v.size(); ++i)
    for (size_t k = 0; k < t.size(); ++k) v[i] += s.a[i][k] * t[k];
  return v;
}

// Gradient of the log-likelihood in the coordinates: each value's derivative (the posteriors'
// expected count over the value) carried by a.
inline std::vector<double> gradient(const ref_problem& p, const space& s, const std::vector<double>& t) {
  const std::vector<double> v = values(s, t);
  const size_t ng = p.n_gamma();
  std::vector<double> dv(v.size(), 0.0), post(static_cast<size_t>(p.nc));
  for (int i = 0; i < p.nkase; ++i) {
    const int g = p.group[static_cast<size_t>(i)] - 1;
    double sum = 0.0;
    for (int c = 0; c < p.nc; ++c) {
      double f = v[p.gi(c, g)];
      for (int j = 0; j < p.nci; ++j)
        if (p.yat(i, j) > 0) f *= v[ng + p.ri(j, c, p.yat(i, j) - 1, g)];
      post[static_cast<size_t>(c)] = f;
      sum += f;
    }
    const double w = p.w[static_cast<size_t>(i)] / sum;
    for (int c = 0; c < p.nc; ++c) {
      const double q = w * post[static_cast<size_t>(c)];
      if (q == 0.0) continue;
      dv[p.gi(c, g)] += q / v[p.gi(c, g)];
      for (int j = 0; j < p.nci; ++j)
        if (p.yat(i, j) > 0) {
          const size_t at = ng + p.ri(j, c, p.yat(i, j) - 1, g);
          dv[at] += q / v[at];
        }
    }
  }
  std::vector<double> out(t.size(), 0.0);
  for (size_t i = 0; i < v.size(); ++i)
    for (size_t k = 0; k < t.size(); ++k) out[k] += s.a[i][k] * dv[i];
  return out;
}

// The standard error of every value, -1 for the held ones: the delta method over the inverse
// of minus the Hessian, by central differences of the gradient.
inline std::vector<double> oracle_errors(const ref_problem& p, const space& s) {
  const size_t n = s.t.size();
  Eigen::MatrixXd h(n, n);
  for (size_t k = 0; k < n; ++k) {
    const double step = 1e-6 * s.t[k];
    std::vector<double> up = s.t, down = s.t;
    up[k] += step;
    down[k] -= step;
    const std::vector<double> gu = gradient(p, s, up), gd = gradient(p, s, down);
    for (size_t l = 0; l < n; ++l) h(l, k) = -(gu[l] - gd[l]) / (2.0 * step);
  }
  const Eigen::MatrixXd cov = ((h + h.transpose()) / 2.0).inverse();
  std::vector<double> out;
  for (size_t i = 0; i < s.a.size(); ++i) {
    const Eigen::Map<const Eigen::VectorXd> a(s.a[i].data(), static_cast<Eigen::Index>(n));
    // A value that nothing moves (its row's other values held) has no standard error either.
    out.push_back(s.held[i] || a.isZero() ? -1.0 : std::sqrt(a.dot(cov * a)));
  }
  return out;
}

}  // namespace zoq::oracle
