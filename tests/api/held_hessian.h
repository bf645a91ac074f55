// The standard errors of a fitted latent class model by brute force, to hold the library's to:
// the log-likelihood summed class by class from the estimates (reference logits of beta with
// covariates), in the free coordinates of the restricted space that only the values at the
// boundary leave (every free cell and label a unit, each row's sum kept, rows that MEASUREMENT
// GROUP repeats moved with their first group's), its Hessian by central differences there, and
// the covariance of the probabilities by the delta method (with WEIGHT or CLUSTERS the sandwich
// of that Hessian and the units' scores). A unit is at the boundary when its
// value is below 1e-7. Cells whose every row lies in a class without members carry no
// information: they only give what the rows' sums ask of them, and have no error of their own.
#pragma once

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/api/zab_harness.h"
#include "tests/estimation/restricted_space.h"

namespace zoq::apitest {

enum class se_kind {
  free,        // an error of its own
  held,        // at the boundary (a class without members included)
  still,       // no free direction moves it: fixed by its code, or else determined
  no_members,  // an item-response probability of a class without members
};

struct held_hessian_errors {
  std::vector<se_kind> gamma_kind, rho_kind, beta_kind;
  std::vector<double> gamma_var, rho_var, beta_var;  // variance of the free ones
  double worst_score = 0.0;  // largest score along a free direction over its root information
  double worst_score_error = 0.0;  // and of a score from the log-likelihood's differences
  int nfree = 0;
};

namespace held_hessian_detail {

using emtest::direction;
using emtest::family;
using emtest::ref_params;
using emtest::ref_problem;

inline bool clustered(const zab_problem& p) {
  return !p.clusters.empty() && *std::max_element(p.clusters.begin(), p.clusters.end()) > 0;
}
// WEIGHT or CLUSTERS: the errors are a sandwich of the information and the units' scores.
inline bool survey(const zab_problem& p) { return p.use_weight != 0 || clustered(p); }

// The model and its data; without covariates, weights or clusters the cases are folded into their patterns of group
// and answers, each weighed by its cases.
inline ref_problem as_ref_problem(const zab_problem& p) {
  ref_problem m;
  m.nci = p.nci;
  m.nrc = p.nrc;
  m.nc = p.nc;
  m.nstr = p.nstr;
  std::map<std::vector<int>, size_t> pattern;  // group and answers -> row
  std::vector<std::vector<int>> rows;
  for (int i = 0; i < p.nkase; ++i) {
    std::vector<int> key{p.strata[size_t(i)]};
    for (int j = 0; j < p.nci; ++j) key.push_back(p.y[size_t(i) + size_t(p.nkase) * j]);
    if (p.ncov > 0 || survey(p)) key.push_back(i);
    const auto [it, added] = pattern.emplace(key, rows.size());
    if (added) {
      rows.push_back(key);
      m.w.push_back(0.0);
    }
    m.w[it->second] += (p.use_freq ? p.freq[size_t(i)] : 1.0) * (p.use_weight ? p.weight[size_t(i)] : 1.0);
  }
  m.nkase = int(rows.size());
  m.y.assign(rows.size() * size_t(p.nci), 0);
  for (size_t r = 0; r < rows.size(); ++r) {
    m.group.push_back(rows[r][0]);
    for (int j = 0; j < p.nci; ++j) m.y[r + rows.size() * size_t(j)] = rows[r][size_t(j) + 1];
  }
  m.rho_eq_groups = p.rho_equal_across_strata != 0;
  // With covariates the class sizes follow the regression: no unit of their own.
  m.gamma_code.assign(p.gamma_restrictions.begin(), p.gamma_restrictions.end());
  if (p.ncov > 0) m.gamma_code.assign(p.n_gamma(), 0);
  m.rho_code.assign(p.rho_restrictions.begin(), p.rho_restrictions.end());
  return m;
}

// The model's estimates and the coefficients, one coordinate per coefficient of a class other
// than the reference.
struct point {
  ref_params q;
  std::vector<double> beta;  // zab_problem layout
};

struct model {
  const zab_problem& p;
  ref_problem m;
  std::vector<family> fams;
  std::vector<size_t> beta_at;  // coordinate -> offset in beta
  std::vector<direction> dirs;  // coordinate (after the coefficients) -> direction
};

// Case i's class probabilities (with covariates the cases are not folded).
inline void class_probs(const model& md, const point& x, int i, std::vector<double>& pr) {
  const zab_problem& p = md.p;
  const int g = md.m.group[size_t(i)] - 1, nx = p.ncov + 1;
  pr.resize(size_t(p.nc));
  if (p.ncov == 0) {
    for (int c = 0; c < p.nc; ++c) pr[size_t(c)] = x.q.gamma[md.m.gi(c, g)];
    return;
  }
  double top = -1e300, sum = 0.0;
  for (int c = 0; c < p.nc; ++c) {
    double eta = 0.0;
    for (int k = 0; k < nx; ++k)
      eta += x.beta[size_t(k + nx * (c + p.nc * g))] * (k == 0 ? 1.0 : p.cov[size_t(i) + size_t(p.nkase) * (k - 1)]);
    pr[size_t(c)] = eta;
    top = std::max(top, eta);
  }
  for (double& v : pr) sum += v = std::exp(v - top);
  for (double& v : pr) v /= sum;
}

// Case i's probability of its answers and each class (into joint), and their sum.
inline double case_joint(const model& md, const point& x, int i, const std::vector<double>& pr,
                         std::vector<double>& joint) {
  const ref_problem& m = md.m;
  const int g = m.group[size_t(i)] - 1;
  double s = 0.0;
  for (int c = 0; c < m.nc; ++c) {
    double v = pr[size_t(c)];
    for (int j = 0; j < m.nci; ++j) {
      const int k = m.yat(i, j);
      if (k > 0) v *= x.q.rho[m.ri(j, c, k - 1, g)];
    }
    s += joint[size_t(c)] = v;
  }
  return s;
}

inline double loglik(const model& md, const point& x) {
  double ll = 0.0;
  std::vector<double> joint(size_t(md.m.nc)), pr;
  for (int i = 0; i < md.m.nkase; ++i) {
    class_probs(md, x, i, pr);
    ll += md.m.w[size_t(i)] * std::log(case_joint(md, x, i, pr, joint));
  }
  return ll;
}

// The derivatives of the log-likelihood in the values, gamma, rho and beta.
struct value_derivatives {
  std::vector<double> gamma, rho, beta;
  explicit value_derivatives(const point& x)
      : gamma(x.q.gamma.size(), 0.0), rho(x.q.rho.size(), 0.0), beta(x.beta.size(), 0.0) {}
};

// Adds row i's: its posterior of class c times the relative change of its class probability and
// of the probabilities of its answers.
inline void add_row(const model& md, const point& x, int i, value_derivatives& d) {
  const ref_problem& m = md.m;
  const zab_problem& p = md.p;
  const int nx = p.ncov + 1;
  std::vector<double> post(size_t(m.nc)), pr;
  const int g = m.group[size_t(i)] - 1;
  class_probs(md, x, i, pr);
  const double s = case_joint(md, x, i, pr, post);
  const double w = m.w[size_t(i)];
  for (int c = 0; c < m.nc; ++c) {
    const double pc = post[size_t(c)] / s;
    if (pc == 0.0) continue;
    if (p.ncov == 0) d.gamma[m.gi(c, g)] += w * pc / pr[size_t(c)];
    for (int j = 0; j < m.nci; ++j) {
      const int k = m.yat(i, j);
      if (k > 0) d.rho[m.ri(j, c, k - 1, g)] += w * pc / x.q.rho[m.ri(j, c, k - 1, g)];
    }
    for (int k = 0; k < nx && p.ncov > 0; ++k)
      d.beta[size_t(k + nx * (c + p.nc * g))] +=
          w * (k == 0 ? 1.0 : p.cov[size_t(i) + size_t(p.nkase) * (k - 1)]) * (pc - pr[size_t(c)]);
  }
}

// The derivatives in the values carried to every coordinate.
inline std::vector<double> along_coordinates(const model& md, const value_derivatives& d) {
  const std::vector<double>&d_gamma = d.gamma, &d_rho = d.rho, &d_beta = d.beta;
  std::vector<double> out;
  for (size_t b : md.beta_at) out.push_back(d_beta[b]);
  for (const direction& dir : md.dirs) {
    double v = 0.0;
    for (size_t fi = 0; fi < md.fams.size(); ++fi) {
      const std::vector<double>& dv = md.fams[fi].values == &ref_params::gamma ? d_gamma : d_rho;
      for (size_t e = 0; e < dir[fi].size(); ++e)
        if (dir[fi][e] != 0.0) v += dir[fi][e] * dv[e];
    }
    out.push_back(v);
  }
  return out;
}

// The derivatives of loglik along every coordinate.
inline std::vector<double> scores(const model& md, const point& x) {
  value_derivatives d(x);
  for (int i = 0; i < md.m.nkase; ++i) add_row(md, x, i, d);
  return along_coordinates(md, d);
}

// Under WEIGHT or CLUSTERS, the middle of the sandwich: the cross-product of the units' scores
// (the cases', weighted, or the clusters' sums) less their mean, times n / (n - 1) for n units;
// apart per group where the groups have rows of their own (each a block of its own), else over
// every unit at once.
inline Eigen::MatrixXd middle(const model& md, const point& x, size_t n) {
  const zab_problem& p = md.p;
  const bool apart = p.nstr > 1 && p.rho_equal_across_strata == 0;
  std::map<std::pair<int, int>, Eigen::VectorXd> unit;  // (block, unit) -> score
  for (int i = 0; i < md.m.nkase; ++i) {
    value_derivatives d(x);
    add_row(md, x, i, d);
    const std::vector<double> si = along_coordinates(md, d);
    const std::pair<int, int> key{apart ? p.strata[size_t(i)] : 0, clustered(p) ? p.clusters[size_t(i)] : i};
    auto [it, added] = unit.emplace(key, Eigen::VectorXd::Zero(Eigen::Index(n)));
    it->second += Eigen::Map<const Eigen::VectorXd>(si.data(), Eigen::Index(n));
  }
  Eigen::MatrixXd out = Eigen::MatrixXd::Zero(Eigen::Index(n), Eigen::Index(n));
  for (int b = apart ? 1 : 0; b <= (apart ? p.nstr : 0); ++b) {
    Eigen::VectorXd mean = Eigen::VectorXd::Zero(Eigen::Index(n));
    double count = 0.0;
    for (const auto& [key, v] : unit)
      if (key.first == b) mean += v, count += 1.0;
    mean /= count;
    for (const auto& [key, v] : unit)
      if (key.first == b) out += count / (count - 1.0) * (v - mean) * (v - mean).transpose();
  }
  return out;
}

// Class sizes of group g (0-based): the weighted mean of its cases' probabilities.
inline std::vector<double> class_sizes(const model& md, const point& x, int g) {
  std::vector<double> out(size_t(md.p.nc), 0.0);
  double tot = 0.0;
  std::vector<double> pr;
  for (int i = 0; i < md.m.nkase; ++i) {
    if (md.m.group[size_t(i)] != g + 1) continue;
    class_probs(md, x, i, pr);
    for (int c = 0; c < md.p.nc; ++c) out[size_t(c)] += md.m.w[size_t(i)] * pr[size_t(c)];
    tot += md.m.w[size_t(i)];
  }
  for (double& v : out) v /= tot;
  return out;
}

// The point moved by h along coordinate a.
inline point moved(const model& md, const point& x, size_t a, double h) {
  if (a < md.beta_at.size()) {
    point y = x;
    y.beta[md.beta_at[a]] += h;
    return y;
  }
  return {emtest::moved(x.q, md.fams, md.dirs[a - md.beta_at.size()], h), x.beta};
}

// Class and group (0-based) of a cell of family fi.
inline std::pair<int, int> class_group(const model& md, size_t fi, size_t cell) {
  const ref_problem& m = md.m;
  if (md.fams[fi].values == &ref_params::gamma) return {int(cell) % m.nc, int(cell) / m.nc};
  const size_t per_group = size_t(m.nci) * m.nc * m.nrcmax();
  return {int(cell / size_t(m.nci)) % m.nc, int(cell / per_group)};
}

}  // namespace held_hessian_detail

// The oracle's errors of the model fitted in `p` (after its call).
inline held_hessian_errors held_hessian(const zab_problem& p) {
  namespace d = held_hessian_detail;
  using emtest::direction;
  using emtest::family;
  using emtest::ref_params;
  using emtest::ref_problem;
  d::model md{p, d::as_ref_problem(p), {}, {}, {}};
  md.fams = emtest::families(md.m);
  const d::point at{{p.ncov > 0 ? std::vector<double>(p.n_gamma(), 0.0) : p.gamma, p.rho, {}, {}, {}},
                    p.beta};
  const ref_problem& m = md.m;

  // Classes with members, by group.
  std::vector<bool> mass(p.n_gamma());
  for (int g = 0; g < p.nstr; ++g) {
    const std::vector<double> size = d::class_sizes(md, at, g);
    for (int c = 0; c < p.nc; ++c) mass[m.gi(c, g)] = size[size_t(c)] >= emtest::kNearZero;
  }
  const emtest::unit_space us = emtest::units(at.q, md.fams);
  std::vector<bool> informative(us.value.size(), false);
  for (size_t u = 0; u < us.value.size(); ++u)
    for (auto [fi, cell] : us.cells_of[u]) {
      const auto [c, g] = d::class_group(md, fi, cell);
      informative[u] = informative[u] || mass[m.gi(c, g)];
    }

  // The moves of the units off the boundary that the rows allow, seen in the informative ones.
  const std::vector<size_t> on = emtest::off_the_boundary(us);
  const Eigen::MatrixXd k = emtest::kernel_over(us, on);
  std::vector<size_t> on_inf;
  std::vector<Eigen::Index> rows_inf;
  for (size_t t = 0; t < on.size(); ++t)
    if (informative[on[t]]) on_inf.push_back(on[t]), rows_inf.push_back(Eigen::Index(t));
  Eigen::MatrixXd k_inf(Eigen::Index(rows_inf.size()), k.cols());
  for (size_t t = 0; t < rows_inf.size(); ++t) k_inf.row(Eigen::Index(t)) = k.row(rows_inf[t]);
  if (k_inf.size() > 0) {
    const Eigen::MatrixXd basis = Eigen::FullPivLU<Eigen::MatrixXd>(k_inf).image(k_inf);
    for (Eigen::Index j = 0; j < basis.cols(); ++j) {
      const Eigen::VectorXd z = basis.col(j) / basis.col(j).cwiseAbs().maxCoeff();
      md.dirs.push_back(emtest::as_direction(us, md.fams, at.q, on_inf, z));
    }
  }
  const int nx = p.ncov + 1;
  if (p.ncov > 0)
    for (int g = 0; g < p.nstr; ++g)
      for (int c = 0; c < p.nc; ++c)
        for (int kx = 0; kx < nx && c + 1 != p.baseline_gamma; ++kx)
          md.beta_at.push_back(size_t(kx + nx * (c + p.nc * g)));

  // Steps: 1e-4 in a logit, 1e-3 of the smallest moved value along a direction.
  const size_t n = md.beta_at.size() + md.dirs.size();
  std::vector<double> h(n, 1e-4);
  for (size_t a = md.beta_at.size(); a < n; ++a) {
    const direction& dir = md.dirs[a - md.beta_at.size()];
    double room = 1.0;
    for (size_t fi = 0; fi < md.fams.size(); ++fi)
      for (size_t e = 0; e < dir[fi].size(); ++e)
        if (dir[fi][e] != 0.0) room = std::min(room, (at.q.*md.fams[fi].values)[e] / std::fabs(dir[fi][e]));
    h[a] = 1e-3 * room;
  }
  // The information by central differences of the scores, which are checked against central
  // differences of the log-likelihood.
  Eigen::MatrixXd info(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(n));
  const std::vector<double> score = d::scores(md, at);
  std::vector<double> score_error(n);
  held_hessian_errors out;
  out.nfree = int(n);
  for (size_t a = 0; a < n; ++a) {
    const d::point up = d::moved(md, at, a, h[a]), down = d::moved(md, at, a, -h[a]);
    const double by_loglik = (d::loglik(md, up) - d::loglik(md, down)) / (2.0 * h[a]);
    score_error[a] = std::fabs(by_loglik - score[a]);
    const std::vector<double> su = d::scores(md, up), sd = d::scores(md, down);
    for (size_t b = 0; b < n; ++b) info(Eigen::Index(b), Eigen::Index(a)) = -(su[b] - sd[b]) / (2.0 * h[a]);
  }
  info = (0.5 * (info + info.transpose())).eval();
  // The differences' error grows with the counts as the scores do, their root information as
  // its root: judged per unit of count (the mean of a case's frequency times its weight).
  double per_case = 0.0;
  for (int i = 0; i < p.nkase; ++i)
    per_case += (p.use_freq ? p.freq[size_t(i)] : 1.0) * (p.use_weight ? p.weight[size_t(i)] : 1.0);
  per_case /= p.nkase;
  for (size_t a = 0; a < n; ++a) {
    const double root = std::sqrt(std::fabs(info(Eigen::Index(a), Eigen::Index(a))));
    out.worst_score = std::max(out.worst_score, std::fabs(score[a]) / root);
    out.worst_score_error =
        std::max(out.worst_score_error, score_error[a] / root / std::sqrt(per_case));
  }
  Eigen::MatrixXd v = n > 0 ? Eigen::MatrixXd(info.inverse()) : Eigen::MatrixXd();
  if (d::survey(p) && n > 0) v = (v * d::middle(md, at, n) * v).eval();

  // A cell's variance from its change along every coordinate.
  auto variance = [&](const Eigen::VectorXd& jac) { return n > 0 ? double(jac.dot(v * jac)) : 0.0; };
  auto cell_jac = [&](size_t fi, size_t cell) {
    Eigen::VectorXd j = Eigen::VectorXd::Zero(Eigen::Index(n));
    for (size_t a = 0; a < md.dirs.size(); ++a) j[Eigen::Index(md.beta_at.size() + a)] = md.dirs[a][fi][cell];
    return j;
  };
  auto kind_of_cells = [&](size_t fi, std::vector<se_kind>& kind, std::vector<double>& var) {
    const family& f = md.fams[fi];
    const size_t ncell = (at.q.*f.values).size();
    kind.assign(ncell, se_kind::still);
    var.assign(ncell, 0.0);
    const bool sizes = f.values == &ref_params::gamma;
    std::vector<se_kind> held(ncell, se_kind::free);
    for (size_t u = 0; u < us.value.size(); ++u)
      for (auto [fu, cell] : us.cells_of[u])
        if (fu == fi && (us.value[u] < emtest::kNearZero || !informative[u]))
          held[cell] = us.value[u] < emtest::kNearZero || sizes ? se_kind::held : se_kind::no_members;
    for (size_t r = 0; r < f.rows.size(); ++r)
      for (size_t cell : f.rows[r]) {
        // The basis is scaled to 1 at its largest: what rounding leaves of a cell it keeps still is
        // far below 1e-9.
        const Eigen::VectorXd j = cell_jac(fi, cell);
        const bool moves = j.cwiseAbs().maxCoeff() > 1e-9;
        var[cell] = variance(j);
        kind[cell] = held[cell] != se_kind::free ? held[cell] : moves ? se_kind::free : se_kind::still;
      }
  };
  for (size_t fi = 0; fi < md.fams.size(); ++fi) {
    if (md.fams[fi].values == &ref_params::gamma && p.ncov == 0) kind_of_cells(fi, out.gamma_kind, out.gamma_var);
    if (md.fams[fi].values == &ref_params::rho) kind_of_cells(fi, out.rho_kind, out.rho_var);
  }
  out.beta_kind.assign(p.n_beta(), se_kind::still);
  out.beta_var.assign(p.n_beta(), 0.0);
  if (p.ncov > 0) {
    // Class sizes: the mean probabilities, by differences in the coefficients.
    out.gamma_kind.assign(p.n_gamma(), se_kind::free);
    out.gamma_var.assign(p.n_gamma(), 0.0);
    for (int g = 0; g < p.nstr; ++g) {
      Eigen::MatrixXd jac = Eigen::MatrixXd::Zero(p.nc, Eigen::Index(n));
      for (size_t a = 0; a < md.beta_at.size(); ++a) {
        const std::vector<double> up = d::class_sizes(md, d::moved(md, at, a, 1e-5), g);
        const std::vector<double> down = d::class_sizes(md, d::moved(md, at, a, -1e-5), g);
        for (int c = 0; c < p.nc; ++c) jac(c, Eigen::Index(a)) = (up[size_t(c)] - down[size_t(c)]) / 2e-5;
      }
      for (int c = 0; c < p.nc; ++c) out.gamma_var[m.gi(c, g)] = variance(jac.row(c).transpose());
    }
    for (size_t a = 0; a < md.beta_at.size(); ++a) {
      out.beta_kind[md.beta_at[a]] = se_kind::free;
      out.beta_var[md.beta_at[a]] = v(Eigen::Index(a), Eigen::Index(a));
    }
  }
  return out;
}

// What the library adds to a variance before its root: nothing under restrictions, else 1e-12
// (1e-30 to a class size's), both stored in single precision.
inline double variance_tolerance(const zab_problem& p, bool class_size) {
  const auto coded = [](const std::vector<int32_t>& v) {
    return std::any_of(v.begin(), v.end(), [](int32_t c) { return c != 1; });
  };
  if (coded(p.gamma_restrictions) || coded(p.rho_restrictions)) return 0.0;
  return static_cast<double>(class_size ? 1e-30f : 1e-12f);
}

// The library's errors in `p` against the oracle's: a free value within `rel` of the root of its
// variance (with variance_tolerance added), a held one missing (-1), an
// item-response probability of a class without members -3; one that no free direction moves no
// more than the root of 1e-10 where its code fixes it, else missing as determined (-2), or
// as held where it lies within 1e-6 of 0 or 1. Returns how many of each kind were compared
// (free, missing as held or without members, still otherwise).
inline std::array<int, 3> expect_held_hessian(const zab_problem& p, double rel) {
  EXPECT_EQ(p.se_valid, 0xFF) << p.message();
  std::array<int, 3> count{0, 0, 0};
  if (p.se_valid != 0xFF) return count;
  const held_hessian_errors o = held_hessian(p);
  EXPECT_LT(o.worst_score, 1e-2) << "not at the maximum";
  EXPECT_LT(o.worst_score_error, 1e-5) << "scores unlike the log-likelihood's";
  auto check = [&](const char* what, size_t at, se_kind kind, double var, double got, int32_t code,
                   double value) {
    std::ostringstream where;
    where << what << " at " << at;
    switch (kind) {
      case se_kind::free: {
        ++count[0];
        const double want = std::sqrt(var + variance_tolerance(p, what[0] == 'g'));
        EXPECT_NEAR(got, want, rel * want) << where.str();
        break;
      }
      case se_kind::held:
      case se_kind::no_members:
        ++count[1];
        EXPECT_EQ(got, kind == se_kind::held ? -1.0 : -3.0) << where.str();
        break;
      case se_kind::still:
        ++count[code >= 1 && !(value >= 1e-6 && value <= 1.0 - 1e-6) ? 1 : 2];
        if (code < 1) {
          EXPECT_TRUE(got > 0.0 && got <= 1.0000001e-5) << where.str() << ": " << got;
        } else {
          EXPECT_EQ(got, value >= 1e-6 && value <= 1.0 - 1e-6 ? -2.0 : -1.0) << where.str();
        }
        break;
    }
  };
  for (size_t c = 0; c < o.gamma_kind.size(); ++c)
    check("gamma", c, o.gamma_kind[c], o.gamma_var[c], p.gamma_se[c], p.gamma_restrictions[c], p.gamma[c]);
  const emtest::ref_problem m = held_hessian_detail::as_ref_problem(p);
  for (int g = 0; g < p.nstr; ++g)
    for (int c = 0; c < p.nc; ++c)
      for (int j = 0; j < p.nci; ++j)
        for (int k = 0; k < p.nrc[size_t(j)]; ++k) {
          const size_t at = m.ri(j, c, k, g);
          check("rho", at, o.rho_kind[at], o.rho_var[at], p.rho_se[at], p.rho_restrictions[at], p.rho[at]);
        }
  for (size_t b = 0; b < o.beta_kind.size() && p.ncov > 0; ++b) {
    if (o.beta_kind[b] == se_kind::still) continue;  // the reference class's
    check("beta", b, o.beta_kind[b], o.beta_var[b], p.beta_se[b], 1, 0.5);
  }
  return count;
}

}  // namespace zoq::apitest
