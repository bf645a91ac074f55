// Simulated latent class data for the runzab tests, and brute-force oracles evaluated at a
// fitted model: log-likelihood and posteriors summed class by class.
#pragma once

#include <cmath>
#include <random>
#include <vector>

#include "tests/api/zab_harness.h"

namespace zoq::apitest {

// Two classes, items of 2, 3, 2 and 2 categories. Covariate 1 shifts class 2's log-odds by
// `slope1`; covariate 2 (when ncov = 2) has no effect. Answers go missing with `missing`.
inline zab_problem simulated_problem(int nkase, int ncov, double slope1, uint64_t seed,
                                     double missing = 0.0) {
  zab_problem p;
  p.nci = 4;
  p.nrc = {2, 3, 2, 2};
  p.nrcmax = 3;
  p.nkase = nkase;
  p.ncov = ncov;
  p.nc = 2;
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::uniform_real_distribution<double> unif(0.0, 1.0);
  const double rho[2][4][3] = {{{0.85, 0.15, 0}, {0.7, 0.2, 0.1}, {0.8, 0.2, 0}, {0.75, 0.25, 0}},
                               {{0.2, 0.8, 0}, {0.1, 0.3, 0.6}, {0.25, 0.75, 0}, {0.3, 0.7, 0}}};
  p.cov.assign(size_t(nkase) * ncov, 0.0);
  p.y.assign(size_t(nkase) * p.nci, 0);
  for (int i = 0; i < nkase; ++i) {
    double eta = -0.3;
    for (int k = 0; k < ncov; ++k) {
      const double x = normal(rng);
      p.cov[size_t(i) + size_t(nkase) * k] = x;
      if (k == 0) eta += slope1 * x;
    }
    const int cls = unif(rng) < 1.0 / (1.0 + std::exp(-eta)) ? 1 : 0;
    for (int j = 0; j < p.nci; ++j) {
      double u = unif(rng);
      int cat = 0;
      while (cat + 1 < p.nrc[size_t(j)] && (u -= rho[cls][j][cat]) >= 0.0) ++cat;
      p.y[size_t(i) + size_t(nkase) * j] = unif(rng) < missing ? 0 : cat + 1;
    }
  }
  p.has_missing = missing > 0.0 ? 0xFF : 0;
  return p;
}

// Class probabilities of case i under the returned estimates (gamma without covariates,
// reference or binary logits of beta with them).
inline std::vector<double> class_probs(const zab_problem& p, int i, const std::vector<double>& gamma,
                                       const std::vector<double>& beta) {
  const int g = p.strata[size_t(i)];
  std::vector<double> pr(size_t(p.nc));
  if (p.ncov == 0) {
    for (int c = 0; c < p.nc; ++c) pr[size_t(c)] = gamma[size_t(c) + size_t(p.nc) * (g - 1)];
    return pr;
  }
  double sum = 0.0;
  for (int c = 0; c < p.nc; ++c) {
    double eta = 0.0;
    for (int k = 0; k <= p.ncov; ++k) {
      const double x = k == 0 ? 1.0 : p.cov[size_t(i) + size_t(p.nkase) * (k - 1)];
      eta += x * beta[size_t(k) + size_t(p.ncov + 1) * (size_t(c) + size_t(p.nc) * (g - 1))];
    }
    sum += pr[size_t(c)] = std::exp(eta);
  }
  for (double& v : pr) v /= sum;
  return pr;
}

// Joint probability of case i's answers and each class.
inline std::vector<double> joint(const zab_problem& p, int i, const std::vector<double>& gamma,
                                 const std::vector<double>& rho, const std::vector<double>& beta) {
  std::vector<double> pr = class_probs(p, i, gamma, beta);
  const int g = p.strata[size_t(i)];
  for (int c = 0; c < p.nc; ++c)
    for (int j = 1; j <= p.nci; ++j) {
      const int a = p.y[size_t(i) + size_t(p.nkase) * (j - 1)];
      if (a > 0) pr[size_t(c)] *= rho[p.ri(j, c + 1, a, g)];
    }
  return pr;
}

inline double brute_loglik(const zab_problem& p, const std::vector<double>& gamma,
                           const std::vector<double>& rho, const std::vector<double>& beta) {
  double ll = 0.0;
  for (int i = 0; i < p.nkase; ++i) {
    double s = 0.0;
    for (double v : joint(p, i, gamma, rho, beta)) s += v;
    const double w = (p.use_freq & 1 ? p.freq[size_t(i)] : 1.0) *
                     (p.use_weight & 1 ? p.weight[size_t(i)] : 1.0);
    ll += w * std::log(s);
  }
  return ll;
}

}  // namespace zoq::apitest
