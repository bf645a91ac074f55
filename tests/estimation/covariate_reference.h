// An independent EM for latent class and latent transition models with covariates, written
// only from the model's definition: the likelihood by brute force over classes and status
// sequences, item probabilities in closed form, and every logistic step solved by Newton's
// method to machine precision (Eigen solves the linear systems). Used to check that the
// library's EM reaches the same maximum, and to differentiate the log-likelihood numerically.
#pragma once

#include <Eigen/Dense>

#include <cmath>
#include <cstdint>
#include <vector>

#include "tests/estimation/covariate_workspace.h"

namespace zoq::estimation::testing {

// Column-major n x p regressors with the intercept first.
struct design {
  int n = 0, p = 0;
  std::vector<double> v;
  double operator()(int i, int j) const { return v[i + static_cast<size_t>(n) * j]; }
};

inline design random_design(test_rng& rng, int n, int ncov) {
  design x{n, ncov + 1, std::vector<double>(static_cast<size_t>(n) * (ncov + 1))};
  for (int i = 0; i < n; ++i) {
    x.v[i] = 1.0;
    for (int j = 1; j <= ncov; ++j) x.v[i + static_cast<size_t>(n) * j] = rng.normal();
  }
  return x;
}

// Softmax probabilities of case i under coefficients beta (p x m, column-major).
inline std::vector<double> softmax_row(const design& x, int i, const std::vector<double>& beta, int m) {
  std::vector<double> e(m);
  double s = 0.0;
  for (int k = 0; k < m; ++k) {
    double eta = 0.0;
    for (int j = 0; j < x.p; ++j) eta += x(i, j) * beta[j + static_cast<size_t>(x.p) * k];
    e[k] = std::exp(eta);
    s += e[k];
  }
  for (double& v : e) v /= s;
  return e;
}

// Maximises sum_i sum_k y_ik log softmax_k(x_i beta) over the columns other than `baseline`
// (0-based, kept at zero); y is n x m. Newton's method until the step is negligible.
inline void newton_logit(const design& x, const std::vector<double>& y, int m, int baseline,
                         std::vector<double>& beta) {
  const int p = x.p, npar = p * (m - 1);
  auto col = [baseline](int q) { return q < baseline ? q : q + 1; };
  for (int it = 0; it < 200; ++it) {
    Eigen::VectorXd score = Eigen::VectorXd::Zero(npar);
    Eigen::MatrixXd info = Eigen::MatrixXd::Zero(npar, npar);
    for (int i = 0; i < x.n; ++i) {
      const std::vector<double> pr = softmax_row(x, i, beta, m);
      double tot = 0.0;
      for (int k = 0; k < m; ++k) tot += y[i + static_cast<size_t>(x.n) * k];
      for (int q = 0; q < m - 1; ++q) {
        const int k = col(q);
        const double r = y[i + static_cast<size_t>(x.n) * k] - tot * pr[k];
        for (int j = 0; j < p; ++j) score(q * p + j) += x(i, j) * r;
        for (int q2 = 0; q2 < m - 1; ++q2) {
          const int k2 = col(q2);
          const double h = tot * pr[k] * ((k == k2 ? 1.0 : 0.0) - pr[k2]);
          for (int j = 0; j < p; ++j)
            for (int j2 = 0; j2 < p; ++j2) info(q * p + j, q2 * p + j2) += h * x(i, j) * x(i, j2);
        }
      }
    }
    const Eigen::VectorXd step = info.ldlt().solve(score);
    for (int q = 0; q < m - 1; ++q)
      for (int j = 0; j < p; ++j) beta[j + static_cast<size_t>(p) * col(q)] += step(q * p + j);
    if (step.cwiseAbs().maxCoeff() < 1e-13) break;
  }
}

// ---- Latent class model: C classes, J items, class membership on covariates -------------

struct lca_problem {
  int n = 0, nc = 0;
  std::vector<int> nrc;  // categories per item
  std::vector<int> y;    // n x J, 1-based answers
  design x;
  bool binary = false;
  int reference = 0;  // baseline class (0-based), or the comparison class under binary coding
  int item(int i, int j) const { return y[i + static_cast<size_t>(n) * j]; }
};

struct lca_params {
  std::vector<double> beta;   // p x nc
  std::vector<double> rho;    // J x nc x kmax, item fastest
  std::vector<double> split;  // binary coding: share of each other class in 1 - p
  int kmax = 0;
  double& r(int j, int c, int k, int J, int nc) { return rho[j + J * (c + nc * static_cast<size_t>(k))]; }
  double r(int j, int c, int k, int J, int nc) const { return rho[j + J * (c + nc * static_cast<size_t>(k))]; }
};

inline std::vector<double> lca_gamma(const lca_problem& m, const lca_params& th, int i) {
  if (!m.binary) return softmax_row(m.x, i, th.beta, m.nc);
  double eta = 0.0;
  for (int j = 0; j < m.x.p; ++j) eta += m.x(i, j) * th.beta[j + static_cast<size_t>(m.x.p) * m.reference];
  const double pb = 1.0 / (1.0 + std::exp(-eta));
  std::vector<double> g(m.nc);
  for (int c = 0; c < m.nc; ++c) g[c] = c == m.reference ? pb : (1.0 - pb) * th.split[c];
  return g;
}

// Log-likelihood, and the posteriors (n x nc) when asked.
inline double lca_loglik(const lca_problem& m, const lca_params& th, std::vector<double>* post = nullptr) {
  const int J = static_cast<int>(m.nrc.size());
  double ll = 0.0;
  if (post) post->assign(static_cast<size_t>(m.n) * m.nc, 0.0);
  for (int i = 0; i < m.n; ++i) {
    const std::vector<double> g = lca_gamma(m, th, i);
    std::vector<double> joint(m.nc);
    double s = 0.0;
    for (int c = 0; c < m.nc; ++c) {
      double v = g[c];
      for (int j = 0; j < J; ++j) v *= th.r(j, c, m.item(i, j) - 1, J, m.nc);
      joint[c] = v;
      s += v;
    }
    ll += std::log(s);
    if (post)
      for (int c = 0; c < m.nc; ++c) (*post)[i + static_cast<size_t>(m.n) * c] = joint[c] / s;
  }
  return ll;
}

// EM from `th` until the log-likelihood stops changing; returns the final log-likelihood.
inline double lca_em(const lca_problem& m, lca_params& th, int maxit = 20000) {
  const int J = static_cast<int>(m.nrc.size());
  std::vector<double> post;
  double last = -1e300;
  for (int it = 0; it < maxit; ++it) {
    const double ll = lca_loglik(m, th, &post);
    if (std::fabs(ll - last) < 1e-13 * std::fabs(ll)) break;
    last = ll;
    for (int j = 0; j < J; ++j)
      for (int c = 0; c < m.nc; ++c) {
        double tot = 0.0;
        for (int k = 0; k < m.nrc[j]; ++k) th.r(j, c, k, J, m.nc) = 0.0;
        for (int i = 0; i < m.n; ++i) {
          th.r(j, c, m.item(i, j) - 1, J, m.nc) += post[i + static_cast<size_t>(m.n) * c];
          tot += post[i + static_cast<size_t>(m.n) * c];
        }
        for (int k = 0; k < m.nrc[j]; ++k) th.r(j, c, k, J, m.nc) /= tot;
      }
    if (!m.binary) {
      newton_logit(m.x, post, m.nc, m.reference, th.beta);
    } else {
      std::vector<double> y2(static_cast<size_t>(m.n) * 2, 0.0), b2(static_cast<size_t>(m.x.p) * 2, 0.0);
      std::vector<double> tot(m.nc, 0.0);
      for (int i = 0; i < m.n; ++i)
        for (int c = 0; c < m.nc; ++c) {
          const double v = post[i + static_cast<size_t>(m.n) * c];
          y2[i + static_cast<size_t>(m.n) * (c == m.reference ? 1 : 0)] += v;
          tot[c] += v;
        }
      for (int j = 0; j < m.x.p; ++j) b2[j + m.x.p] = th.beta[j + static_cast<size_t>(m.x.p) * m.reference];
      newton_logit(m.x, y2, 2, 0, b2);
      for (int j = 0; j < m.x.p; ++j) th.beta[j + static_cast<size_t>(m.x.p) * m.reference] = b2[j + m.x.p];
      double others = 0.0;
      for (int c = 0; c < m.nc; ++c)
        if (c != m.reference) others += tot[c];
      for (int c = 0; c < m.nc; ++c) th.split[c] = c == m.reference ? 0.0 : tot[c] / others;
    }
  }
  return lca_loglik(m, th);
}

// ---- Latent transition model: one class, S statuses over T times -------------------------
// Initial status on x_delta, each transition t and previous status r on x_tau[t].

struct lta_problem {
  int n = 0, ns = 0, nt = 0;
  std::vector<int> nrs;  // categories per item
  std::vector<int> y;    // n x (I * T): items of time 1, then time 2, ...
  design x_delta;
  std::vector<design> x_tau;  // one per transition
  int baseline_delta = 0;
  std::vector<int> baseline_tau;  // per (r, t): r + ns * t, 0-based
  int item(int i, int j, int t) const {
    return y[i + static_cast<size_t>(n) * (j + nrs.size() * static_cast<size_t>(t))];
  }
};

struct lta_params {
  std::vector<double> delta_beta;               // p_delta x ns
  std::vector<std::vector<double>> tau_beta;    // per (r, t): p_tau x ns
  std::vector<double> rho;                      // item, status, category, time
  int kmax = 0;
  size_t ri(int j, int s, int k, int t, int I, int ns) const {
    return j + I * (s + ns * (k + static_cast<size_t>(kmax) * t));
  }
};

// Log-likelihood by summing over every status sequence; posteriors of status at time 1
// (n x ns) and of each adjacent pair (per (r, t): n x ns over the next status) when asked.
inline double lta_loglik(const lta_problem& m, const lta_params& th, std::vector<double>* post1 = nullptr,
                         std::vector<std::vector<double>>* pair = nullptr) {
  const int I = static_cast<int>(m.nrs.size()), S = m.ns, T = m.nt;
  int npatt = 1;
  for (int t = 0; t < T; ++t) npatt *= S;
  if (post1) post1->assign(static_cast<size_t>(m.n) * S, 0.0);
  if (pair) pair->assign(static_cast<size_t>(S) * (T - 1), std::vector<double>(static_cast<size_t>(m.n) * S, 0.0));
  double ll = 0.0;
  std::vector<int> seq(T);
  std::vector<double> pj(npatt);
  for (int i = 0; i < m.n; ++i) {
    const std::vector<double> d = softmax_row(m.x_delta, i, th.delta_beta, S);
    std::vector<std::vector<double>> tau(static_cast<size_t>(S) * (T - 1));
    for (int t = 0; t + 1 < T; ++t)
      for (int r = 0; r < S; ++r) tau[r + S * t] = softmax_row(m.x_tau[t], i, th.tau_beta[r + S * t], S);
    double s = 0.0;
    for (int q = 0; q < npatt; ++q) {
      for (int t = 0, v = q; t < T; ++t, v /= S) seq[t] = v % S;
      double v = d[seq[0]];
      for (int t = 0; t + 1 < T; ++t) v *= tau[seq[t] + S * t][seq[t + 1]];
      for (int t = 0; t < T; ++t)
        for (int j = 0; j < I; ++j) v *= th.rho[th.ri(j, seq[t], m.item(i, j, t) - 1, t, I, S)];
      pj[q] = v;
      s += v;
    }
    ll += std::log(s);
    if (!post1) continue;
    for (int q = 0; q < npatt; ++q) {
      for (int t = 0, v = q; t < T; ++t, v /= S) seq[t] = v % S;
      const double w = pj[q] / s;
      (*post1)[i + static_cast<size_t>(m.n) * seq[0]] += w;
      for (int t = 0; t + 1 < T; ++t) (*pair)[seq[t] + S * t][i + static_cast<size_t>(m.n) * seq[t + 1]] += w;
    }
  }
  return ll;
}

inline double lta_em(const lta_problem& m, lta_params& th, int maxit = 20000) {
  const int I = static_cast<int>(m.nrs.size()), S = m.ns, T = m.nt;
  std::vector<double> post1;
  std::vector<std::vector<double>> pair;
  double last = -1e300;
  for (int it = 0; it < maxit; ++it) {
    const double ll = lta_loglik(m, th, &post1, &pair);
    if (std::fabs(ll - last) < 1e-13 * std::fabs(ll)) break;
    last = ll;
    // Status at time t: time 1 directly, later times from the pairs.
    for (int t = 0; t < T; ++t)
      for (int s = 0; s < S; ++s) {
        std::vector<double> ps(m.n, 0.0);
        for (int i = 0; i < m.n; ++i) {
          if (t == 0) {
            ps[i] = post1[i + static_cast<size_t>(m.n) * s];
          } else {
            for (int r = 0; r < S; ++r) ps[i] += pair[r + S * (t - 1)][i + static_cast<size_t>(m.n) * s];
          }
        }
        for (int j = 0; j < I; ++j) {
          double tot = 0.0;
          for (int k = 0; k < m.nrs[j]; ++k) th.rho[th.ri(j, s, k, t, I, S)] = 0.0;
          for (int i = 0; i < m.n; ++i) {
            th.rho[th.ri(j, s, m.item(i, j, t) - 1, t, I, S)] += ps[i];
            tot += ps[i];
          }
          for (int k = 0; k < m.nrs[j]; ++k) th.rho[th.ri(j, s, k, t, I, S)] /= tot;
        }
      }
    newton_logit(m.x_delta, post1, S, m.baseline_delta, th.delta_beta);
    for (int t = 0; t + 1 < T; ++t)
      for (int r = 0; r < S; ++r)
        newton_logit(m.x_tau[t], pair[r + S * t], S, m.baseline_tau[r + S * t], th.tau_beta[r + S * t]);
  }
  return lta_loglik(m, th);
}

// Central difference of f at its argument v[k].
template <class F>
double numeric_derivative(F f, double& v, double h = 1e-5) {
  const double keep = v;
  v = keep + h;
  const double up = f();
  v = keep - h;
  const double down = f();
  v = keep;
  return (up - down) / (2.0 * h);
}

}  // namespace zoq::estimation::testing
