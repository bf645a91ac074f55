// An independent latent class model for the standard-error tests: parameters in the logistic
// parameterisation, the penalised log-likelihood written from the model's definition, brute-
// force posteriors, and a workspace filled with the state those parameters imply.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include "core/estimation/workspace/workspace.h"
#include "core/storage/allocation.h"
#include "tests/estimation/covariate_workspace.h"

namespace zoq::estimation::testing {

// Holds one self-contained latent class problem. draw() fills the data and true parameters from
// seed. The model methods then compute class probabilities, item probabilities and the penalised
// log-likelihood from those parameters. params() and params_joint() hand out pointers into the
// parameters, so the numeric Hessian and Jacobian below can shift them in place.
struct lca_case {
  // Shape and settings.
  int nkase = 40, nc = 3, nstr = 1, ncov = 0, baseline = 1;
  // Category counts per class item; the item count and every item loop follow its size.
  std::vector<int> nrc{3, 2};
  bool rho_equal = false, binary = false;
  int focal = 1;  // binary coding: the focal class
  bool freq = false, weight = false;
  bool simulate = false;
  int nclusters = 0;  // 0: no cluster information; else case i is in cluster 1 + (3i mod n)
  double missing_rate = 0.0;
  bool stab_prior = false, gamma_prior = false, rho_prior = false;
  uint64_t seed = 1;
  // Called on the drawn parameters before answers are simulated from them, e.g. to impose
  // fixed values or equalities.
  std::function<void(lca_case&)> constrain;

  // Data, drawn by draw().
  std::vector<std::vector<int>> y;     // [i][j], 0 missing
  std::vector<std::vector<double>> x;  // [i][k], k = 0 intercept
  std::vector<int> strata;
  std::vector<double> f, w;
  // Class regression: beta[g][c][k] (reference coding; the reference class stays 0) or, in
  // binary coding, b[g][k] and log-shares gt[g][c] (0 for the share's reference class).
  std::vector<std::vector<std::vector<double>>> beta;
  std::vector<std::vector<double>> b, gt;
  std::vector<std::vector<std::vector<std::vector<double>>>> phi;  // [g][j][c][r], last 0
  // Priors.
  double stab_ess = 0.0;
  std::vector<std::vector<double>> stab_post;  // [i][c]
  std::vector<double> gamma_ess;
  std::vector<std::vector<double>> gamma_prior_p;                // [g][c]
  std::vector<std::vector<std::vector<double>>> rho_ess;         // [g][j][c]
  std::vector<std::vector<std::vector<std::vector<double>>>> rho_prior_p;  // [g][j][c][r]

  int nci() const { return static_cast<int>(nrc.size()); }
  int nrcmax() const {
    int m = 0;
    for (int r : nrc) m = r > m ? r : m;
    return m;
  }
  int share_ref() const { return focal == 1 ? 2 : 1; }

  void draw() {
    test_rng rng(seed);
    // Returns a category in 1..n; the modulo folds a product that reaches n back to 1.
    auto pick = [&](int n) { return 1 + static_cast<int>(rng.uniform() * n) % n; };
    const int n = nkase, nci_ = nci();
    // Draws m shares, each offset by 0.2 before normalising, so they sum to one.
    auto unit = [&](int m) {
      std::vector<double> v(m);
      double s = 0.0;
      for (auto& e : v) s += (e = 0.2 + rng.uniform());
      for (auto& e : v) e /= s;
      return v;
    };
    y.assign(n, std::vector<int>(nci_));
    x.assign(n, std::vector<double>(ncov + 1, 1.0));
    strata.resize(n);
    f.assign(n, 1.0);
    w.assign(n, 1.0);
    for (int i = 0; i < n; ++i) {
      // Groups are dealt round-robin: with nstr = 2, cases 0, 1, 2, 3 fall in groups 1, 2, 1, 2,
      // so every group is non-empty once nkase >= nstr.
      strata[i] = 1 + i % nstr;
      for (int j = 0; j < nci_; ++j)
        y[i][j] = rng.uniform() < missing_rate ? 0 : pick(nrc[j]);
      for (int k = 1; k <= ncov; ++k) x[i][k] = 2.0 * rng.uniform() - 1.0;
      if (freq) f[i] = static_cast<double>(pick(3));
      if (weight) w[i] = 0.5 + rng.uniform();
    }
    // The baseline class's coefficients stay zero, which fixes the reference coding of
    // class_probs.
    beta.assign(nstr, std::vector<std::vector<double>>(nc, std::vector<double>(ncov + 1, 0.0)));
    b.assign(nstr, std::vector<double>(ncov + 1));
    gt.assign(nstr, std::vector<double>(nc, 0.0));
    for (int g = 0; g < nstr; ++g) {
      for (int c = 1; c <= nc; ++c)
        for (int k = 0; k <= ncov; ++k)
          if (c != baseline) beta[g][c - 1][k] = rng.uniform() - 0.5;
      for (int k = 0; k <= ncov; ++k) b[g][k] = rng.uniform() - 0.7;
      for (int c = 1; c <= nc; ++c)
        if (c != focal && c != share_ref()) gt[g][c - 1] = rng.uniform() - 0.5;
    }
    phi.assign(nstr, {});
    for (int g = 0; g < nstr; ++g) {
      phi[g].assign(nci_, {});
      for (int j = 0; j < nci_; ++j) {
        phi[g][j].assign(nc, std::vector<double>(nrc[j], 0.0));
        for (int c = 0; c < nc; ++c)
          for (int r = 0; r + 1 < nrc[j]; ++r)
            phi[g][j][c][r] = rho_equal && g > 0 ? phi[0][j][c][r]
                                                  : (simulate ? 5.0 : 2.0) * (rng.uniform() - 0.5);
      }
    }
    // Runs after the parameters are drawn but before answers are simulated and before the priors,
    // so it can change what the simulation uses.
    if (constrain) constrain(*this);
    if (simulate)  // answers drawn from the model itself, so its information is well defined
      for (int i = 0; i < n; ++i) {
        // Picks the class by inverse CDF: with p = {0.2, 0.5, 0.3} and u = 0.6, 0.6−0.2 = 0.4 > 0
        // moves to c = 1, then 0.4−0.5 < 0 stops there. The last class takes any remainder.
        const std::vector<double> p = class_probs(i);
        double u = rng.uniform();
        int c = 0;
        while (c + 1 < nc && (u -= p[c]) > 0.0) ++c;
        for (int j = 0; j < nci_; ++j) {
          if (y[i][j] == 0) continue;
          double v = rng.uniform();
          int r = 0;
          while (r + 1 < nrc[j] && (v -= rho(strata[i] - 1, j, c, r)) > 0.0) ++r;
          y[i][j] = r + 1;
        }
      }
    // Each pseudo-posterior row is a unit share vector scaled by 0.3, so each row sums to 0.3.
    stab_ess = 2.5;
    stab_post.assign(n, {});
    for (int i = 0; i < n; ++i) stab_post[i] = unit(nc);
    for (auto& row : stab_post)
      for (auto& e : row) e *= 0.3;
    gamma_ess.assign(nstr, 0.0);
    gamma_prior_p.assign(nstr, {});
    rho_ess.assign(nstr, {});
    rho_prior_p.assign(nstr, {});
    for (int g = 0; g < nstr; ++g) {
      // Prior sizes grow with the group index, so groups are told apart in prior-dependent terms.
      gamma_ess[g] = 1.5 + g;
      gamma_prior_p[g] = unit(nc);
      rho_ess[g].assign(nci_, std::vector<double>(nc));
      rho_prior_p[g].assign(nci_, {});
      for (int j = 0; j < nci_; ++j) {
        rho_prior_p[g][j].assign(nc, {});
        for (int c = 0; c < nc; ++c) {
          rho_ess[g][j][c] = 1.0 + rng.uniform() + 2.0 * g;
          rho_prior_p[g][j][c] = unit(nrc[j]);
        }
      }
    }
  }

  // ---- The model ----------------------------------------------------------------------------

  std::vector<double> class_probs(int i) const {
    const int g = strata[i] - 1;
    std::vector<double> p(nc);
    // Binary coding gives the focal class a logistic probability pf. The other classes split 1−pf
    // in proportion to exp(gt). With focal = 1, nc = 3 and gt = {·, 0, 0.5}, classes 2 and 3 get
    // (1−pf)·1/(1+e^0.5) and (1−pf)·e^0.5/(1+e^0.5).
    if (binary) {
      double eta = 0.0;
      for (int k = 0; k <= ncov; ++k) eta += x[i][k] * b[g][k];
      const double pf = 1.0 / (1.0 + std::exp(-eta));
      double s = 0.0;
      for (int c = 0; c < nc; ++c)
        if (c + 1 != focal) s += std::exp(gt[g][c]);
      for (int c = 0; c < nc; ++c)
        p[c] = c + 1 == focal ? pf : (1.0 - pf) * std::exp(gt[g][c]) / s;
      return p;
    }
    // Multinomial softmax over classes. The baseline's eta is zero, so its term is exp(0) = 1.
    double s = 0.0;
    for (int c = 0; c < nc; ++c) {
      double eta = 0.0;
      for (int k = 0; k <= ncov; ++k) eta += x[i][k] * beta[g][c][k];
      s += (p[c] = std::exp(eta));
    }
    for (auto& e : p) e /= s;
    return p;
  }

  // Softmax of phi over categories; with phi = {0.5, 0}, rho for r = 0 is e^0.5/(e^0.5+1) ≈ 0.622.
  double rho(int g, int j, int c, int r) const {  // 0-based g, j, c, r
    double s = 0.0;
    for (double v : phi[g][j][c]) s += std::exp(v);
    return std::exp(phi[g][j][c][r]) / s;
  }

  // Frequency times weight; either is 1 when its flag is off.
  double case_weight(int i) const { return f[i] * w[i]; }

  // Joint probability of case i's answers and each class.
  // rho of every group, item, class and category, computed once for many cases.
  using rho_table = std::vector<std::vector<std::vector<std::vector<double>>>>;
  // Precomputes every rho once, so per-case loops avoid repeating the exponential sums.
  rho_table rhos() const {
    rho_table t(nstr);
    for (int g = 0; g < nstr; ++g) {
      t[g].resize(nci());
      for (int j = 0; j < nci(); ++j) {
        t[g][j].assign(nc, std::vector<double>(nrc[j]));
        for (int c = 0; c < nc; ++c)
          for (int r = 0; r < nrc[j]; ++r) t[g][j][c][r] = rho(g, j, c, r);
      }
    }
    return t;
  }

  std::vector<double> joint(int i) const { return joint(i, rhos()); }
  // Missing answers (0) are skipped, contributing a factor of one to every class.
  std::vector<double> joint(int i, const rho_table& rt) const {
    std::vector<double> p = class_probs(i);
    const int g = strata[i] - 1;
    for (int c = 0; c < nc; ++c)
      for (int j = 0; j < nci(); ++j)
        if (y[i][j] > 0) p[c] *= rt[g][j][c][y[i][j] - 1];
    return p;
  }

  // Case i's own term of the penalised log-likelihood, before its weight.
  double case_term(int i) const { return case_term(i, rhos()); }
  // The log of the summed joint is the case's marginal log-likelihood; the stabilising prior is
  // added only when there are covariates.
  double case_term(int i, const rho_table& rt) const {
    double s = 0.0;
    for (double v : joint(i, rt)) s += v;
    double t = std::log(s);
    if (stab_prior && ncov > 0) {
      const std::vector<double> gam = class_probs(i);
      if (binary) {
        // The binary regression takes the whole ess times the pseudo-posteriors: the focal
        // class's against those of all others together.
        double others = 0.0;
        for (int c = 0; c < nc; ++c)
          if (c + 1 != focal) others += stab_post[i][c];
        t += stab_ess * (stab_post[i][focal - 1] * std::log(gam[focal - 1]) +
                         others * std::log(1.0 - gam[focal - 1]));
      } else {
        // Multinomial coding spreads the ess evenly over the nc classes.
        for (int c = 0; c < nc; ++c) t += stab_ess / nc * stab_post[i][c] * std::log(gam[c]);
      }
    }
    return t;
  }

  // What the EM maximises: the weighted log-likelihood with the prior terms its M-steps add.
  double penalised_loglik() const {
    double ll = 0.0;
    const rho_table rt = rhos();
    for (int i = 0; i < nkase; ++i) ll += case_weight(i) * case_term(i, rt);
    // Without covariates every case of a group has the same class probabilities, so the first case
    // of the group stands for it. The search assumes the group has a case.
    if (gamma_prior && ncov == 0) {
      for (int g = 0; g < nstr; ++g) {
        int i = 0;
        while (strata[i] != g + 1) ++i;
        const std::vector<double> gam = class_probs(i);
        for (int c = 0; c < nc; ++c) ll += gamma_ess[g] * gamma_prior_p[g][c] * std::log(gam[c]);
      }
    }
    if (rho_prior) {
      // With rho equal across groups, only group 0's prior is counted once.
      for (int g = 0; g < (rho_equal ? 1 : nstr); ++g)
        for (int j = 0; j < nci(); ++j)
          for (int c = 0; c < nc; ++c)
            for (int r = 0; r < nrc[j]; ++r)
              ll += rho_ess[g][j][c] * rho_prior_p[g][j][c][r] * std::log(rho(g, j, c, r));
    }
    return ll;
  }

  // Class prevalences of group g (1-based): the weighted mean of the cases' probabilities.
  std::vector<double> prevalence(int g) const {
    std::vector<double> out(nc, 0.0);
    double tot = 0.0;
    for (int i = 0; i < nkase; ++i) {
      if (strata[i] != g) continue;
      const std::vector<double> p = class_probs(i);
      for (int c = 0; c < nc; ++c) out[c] += case_weight(i) * p[c];
      tot += case_weight(i);
    }
    for (auto& e : out) e /= tot;
    return out;
  }

  // ---- Parameter addresses of group g in the standard-error order ---------------------------

  // Pointers to the free parameters of group g: beta (or b then gammatilde), then phi. With rho
  // equal across groups one phi is shared: a pointer list of every group's copy.
  // Every group's beta, then the phi of group 1 (shared by all groups when rho is equal).
  std::vector<std::vector<double*>> params_joint() {
    std::vector<std::vector<double*>> out;
    // Per-group regression count: binary has ncov+1 b's plus nc−2 gt's = ncov+nc−1. Multinomial
    // has (nc−1)(ncov+1), e.g. nc = 3, ncov = 2 gives 6.
    const int nb = binary ? ncov + nc - 1 : (nc - 1) * (ncov + 1);
    for (int g = 1; g <= nstr; ++g) {
      auto p = params(g);
      out.insert(out.end(), p.begin(), p.begin() + nb);
    }
    auto p = params(1);
    out.insert(out.end(), p.begin() + nb, p.end());
    return out;
  }

  // Order: regression parameters first, then phi with the category outermost, class next and item
  // innermost.
  std::vector<std::vector<double*>> params(int g) {
    std::vector<std::vector<double*>> out;
    const int gi = g - 1;
    if (binary) {
      for (int k = 0; k <= ncov; ++k) out.push_back({&b[gi][k]});
      for (int c = 1; c <= nc; ++c)
        if (c != focal && c != share_ref()) out.push_back({&gt[gi][c - 1]});
    } else {
      for (int c = 1; c <= nc; ++c)
        if (c != baseline)
          for (int k = 0; k <= ncov; ++k) out.push_back({&beta[gi][c - 1][k]});
    }
    // Items with fewer categories drop out at higher r. With nrc = {3, 2}, r = 0 lists both items
    // per class and r = 1 lists only item 0.
    for (int r = 0; r < nrcmax() - 1; ++r)
      for (int c = 0; c < nc; ++c)
        for (int j = 0; j < nci(); ++j) {
          if (r + 1 >= nrc[j]) continue;
          std::vector<double*> cell;
          // A shared cell holds every group's copy, so one shift moves all groups together and the
          // derivative is taken in the single shared parameter.
          if (rho_equal)
            for (int h = 0; h < nstr; ++h) cell.push_back(&phi[h][j][c][r]);
          else
            cell.push_back(&phi[gi][j][c][r]);
          out.push_back(cell);
        }
    return out;
  }
};

// Central-difference Hessian with one Richardson step, in the given parameters.
inline std::vector<std::vector<double>> numeric_hessian(lca_case& m,
                                                        std::vector<std::vector<double*>> pars) {
  const int n = static_cast<int>(pars.size());
  // Each parameter may be several addresses; all move by d together.
  auto shift = [&](int a, double d) {
    for (double* p : pars[a]) *p += d;
  };
  // Mixed four-point formula [f(++) − f(+−) − f(−+) + f(−−)]/(4h²). Each shift is undone right
  // after its evaluation, so the parameters end where they started. On the diagonal (a == b) the
  // two shifts stack into f(x±2h), which is still the second derivative over 4h².
  auto at = [&](double h) {
    std::vector<std::vector<double>> hs(n, std::vector<double>(n));
    for (int a = 0; a < n; ++a)
      for (int b = a; b < n; ++b) {
        double s = 0.0;
        for (int sa : {1, -1})
          for (int sb : {1, -1}) {
            shift(a, sa * h);
            shift(b, sb * h);
            s += sa * sb * m.penalised_loglik();
            shift(a, -sa * h);
            shift(b, -sb * h);
          }
        hs[a][b] = hs[b][a] = s / (4.0 * h * h);
      }
    return hs;
  };
  // Richardson with steps h and h/2: (4·H(h/2) − H(h))/3 cancels the h² error term of the central
  // difference.
  const double h = 2e-3;
  auto h1 = at(h), h2 = at(h / 2);
  for (int a = 0; a < n; ++a)
    for (int b = 0; b < n; ++b) h1[a][b] = (4.0 * h2[a][b] - h1[a][b]) / 3.0;
  return h1;
}

inline std::vector<std::vector<double>> numeric_hessian(lca_case& m, int g) {
  // Hessian in group g's own parameters only, each group's phi separate unless rho is equal.
  return numeric_hessian(m, m.params(g));
}

// Central-difference Jacobian (with Richardson) of fn in parameters first..first+count-1.
inline std::vector<std::vector<double>> numeric_jacobian(
    std::vector<std::vector<double*>> pars, const std::function<std::vector<double>()>& fn,
    int first, int count) {
  std::vector<std::vector<double>> jac;
  auto shift = [&](int a, double d) {
    for (double* p : pars[a]) *p += d;
  };
  // Shifts up by h, down by 2h, then back by h, so the parameter returns to its start; returns
  // (fn(x+h) − fn(x−h))/(2h) for every output.
  auto diff = [&](int a, double h) {
    shift(a, h);
    std::vector<double> up = fn();
    shift(a, -2 * h);
    std::vector<double> dn = fn();
    shift(a, h);
    for (size_t k = 0; k < up.size(); ++k) up[k] = (up[k] - dn[k]) / (2 * h);
    return up;
  };
  for (int a = first; a < first + count; ++a) {
    // Steps 1e-3 and 5e-4, combined by the same Richardson rule as the Hessian.
    const auto d1 = diff(a, 1e-3), d2 = diff(a, 5e-4);
    std::vector<double> col(d1.size());
    for (size_t k = 0; k < col.size(); ++k) col[k] = (4.0 * d2[k] - d1[k]) / 3.0;
    jac.push_back(col);  // jac[column][row]
  }
  return jac;
}

// The workspace state after a fit whose estimates are m's parameters.
inline void fill_workspace(mlworkspace& w, const lca_case& m) {
  namespace da = zoq::dynamic_allocation;
  error_type err;
  // Workspace arrays are 1-based, so every index below is shifted by one from the oracle's.
  const int n = m.nkase, nc = m.nc, nci = m.nci(), nrcmax = m.nrcmax(), nstr = m.nstr;
  const int ncolx = m.ncov + 1;
  w.nkase = n;
  w.nc = nc;
  w.nci = nci;
  w.ni = 0;
  w.nt = 1;
  w.nstr = nstr;
  w.nrcmax = nrcmax;
  w.ncov = m.ncov;
  w.ncolx = ncolx;
  // Flags use −1 for on and 0 for off.
  w.aggregated.value = m.freq ? -1 : 0;
  w.weighted.value = m.weight ? -1 : 0;
  w.rho_equal_across_strata.value = m.rho_equal ? -1 : 0;
  w.gamma_binary_regression.value = m.binary ? -1 : 0;
  // Binary coding has no baseline class; the focal class goes into binary_gamma instead.
  w.baseline_gamma = m.binary ? 0 : m.baseline;
  w.clustered.value = m.nclusters > 0 ? -1 : 0;
  w.nclusters = m.nclusters;
  da::int1_alloc(w.clusters, n, err);
  // Cluster of 1-based case i is 1 + (3i mod nclusters), or 0 without clusters.
  for (int i = 1; i <= n; ++i) w.clusters(i) = m.nclusters > 0 ? 1 + (3 * i) % m.nclusters : 0;
  w.binary_gamma = m.binary ? m.focal : 0;
  da::int1_alloc(w.nrc, nci, err);
  for (int j = 1; j <= nci; ++j) w.nrc(j) = m.nrc[j - 1];
  da::int1_alloc(w.strata, n, err);
  da::int1_alloc(w.nkase_by_str, nstr, err);
  w.nkase_by_str.fill(0);
  da::dbl1_alloc(w.combined_weight, n, err);
  da::dbl1_alloc(w.freq, n, err);
  da::dbl1_alloc(w.weight, n, err);
  da::dbl2_alloc(w.x, n, ncolx, err);
  da::int2_alloc(w.y, n, nci, err);
  da::dbl2_alloc(w.gamma_by_kase.rows(), n, nc, err);
  w.gamma_by_kase.hold(estimation::values_held::per_case);
  da::dbl2_alloc(w.post_cls, n, nc, err);
  da::dbl2_alloc(w.prior_post_cls, n, nc, err);
  const lca_case::rho_table rt = m.rhos();
  for (int i = 1; i <= n; ++i) {
    const int ii = i - 1;
    w.strata(i) = m.strata[ii];
    w.nkase_by_str(m.strata[ii]) += 1;
    w.freq(i) = m.f[ii];
    w.weight(i) = m.w[ii];
    w.combined_weight(i) = m.case_weight(ii);
    for (int k = 1; k <= ncolx; ++k) w.x(i, k) = m.x[ii][k - 1];
    for (int j = 1; j <= nci; ++j) w.y(i, j) = m.y[ii][j - 1];
    // Stores the posteriors as the normalised joint probabilities at these parameters, as an
    // E-step at the estimates would give them.
    const std::vector<double> gam = m.class_probs(ii), jt = m.joint(ii, rt);
    double s = 0.0;
    for (double v : jt) s += v;
    for (int c = 1; c <= nc; ++c) {
      w.gamma_by_kase(i, c) = gam[c - 1];
      w.post_cls(i, c) = jt[c - 1] / s;
      w.prior_post_cls(i, c) = m.stab_post[ii][c - 1];
    }
  }
  // Fitted prevalences per group are the weighted means of the case class probabilities.
  da::dbl2_alloc(w.new_gamma, nc, nstr, err);
  for (int g = 1; g <= nstr; ++g) {
    const std::vector<double> prev = m.prevalence(g);
    for (int c = 1; c <= nc; ++c) w.new_gamma(c, g) = prev[c - 1];
  }
  da::dbl4_alloc(w.new_rho, nci, nc, nrcmax, nstr, err);
  // Zero-filled first, so categories beyond an item's own count stay zero.
  w.new_rho.fill(0.0);
  for (int g = 1; g <= nstr; ++g)
    for (int j = 1; j <= nci; ++j)
      for (int c = 1; c <= nc; ++c)
        for (int r = 1; r <= m.nrc[j - 1]; ++r) w.new_rho(j, c, r, g) = m.rho(g - 1, j - 1, c - 1, r - 1);
  da::int2_alloc(w.gamma_restrictions, nc, nstr, err);
  w.gamma_restrictions.fill(1);
  da::int4_alloc(w.rho_restrictions, nci, nc, nrcmax, nstr, err);
  w.rho_restrictions.fill(1);
  w.use_beta_stabilizing_prior.value = m.stab_prior ? -1 : 0;
  w.beta_stabilizing_prior_ess = m.stab_ess;
  w.inrformative_gamma_prior.value = m.gamma_prior ? -1 : 0;
  da::dbl1_alloc(w.gamma_prior_ess, nstr, err);
  da::dbl2_alloc(w.gamma_prior, nc, nstr, err);
  w.use_rho_prior.value = m.rho_prior ? -1 : 0;
  da::dbl3_alloc(w.rho_prior_ess, nci, nc, nstr, err);
  da::dbl4_alloc(w.rho_prior, nci, nc, nrcmax, nstr, err);
  w.rho_prior.fill(0.0);
  for (int g = 1; g <= nstr; ++g) {
    w.gamma_prior_ess(g) = m.gamma_ess[g - 1];
    for (int c = 1; c <= nc; ++c) {
      w.gamma_prior(c, g) = m.gamma_prior_p[g - 1][c - 1];
      for (int j = 1; j <= nci; ++j) {
        w.rho_prior_ess(j, c, g) = m.rho_ess[g - 1][j - 1][c - 1];
        for (int r = 1; r <= m.nrc[j - 1]; ++r)
          w.rho_prior(j, c, r, g) = m.rho_prior_p[g - 1][j - 1][c - 1][r - 1];
      }
    }
  }
  // Counts the free parameters. With nrc = {3, 2} and nc = 3, cats = 3 and nphi = 9; binary coding
  // has ncov+1 betas and nc−2 gammatildes.
  int64_t cats = 0;
  for (int r : m.nrc) cats += r - 1;
  w.nbeta = m.binary ? ncolx : (nc - 1) * ncolx;
  w.ngammatilde = m.binary ? nc - 2 : 0;
  w.nphi = static_cast<int32_t>(cats * nc);
}

}  // namespace zoq::estimation::testing
