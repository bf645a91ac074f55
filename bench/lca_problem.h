// The speed programs' latent class data: n cases, J items of K categories, C classes, each
// answer missing with the given share; the same draws in every program.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include "bench/simulate.h"

namespace zoq::bench {

inline emtest::ref_problem lca_problem(int n, int nitems, int ncat, int nclass, double missing) {
  emtest::ref_problem m;
  m.nci = nitems;
  m.nrc.assign(static_cast<size_t>(nitems), ncat);
  m.nc = nclass;
  const emtest::ref_params truth = emtest::random_params(m, 1);
  emtest::simulate(m, truth, n, 2, missing);
  return m;
}

// The same items with class membership driven by covariates (n x ncov, column-major, standard
// normal draws, filled into x): class c has log-odds 0.5 * (c - 1) * (x1 + ... + xncov) against
// class 1, so the regression has something to find.
inline emtest::ref_problem lca_problem(int n, int nitems, int ncat, int nclass, double missing,
                                       int ncov, std::vector<double>& x) {
  emtest::ref_problem m = lca_problem(n, nitems, ncat, nclass, missing);
  if (ncov <= 0) return m;
  const emtest::ref_params truth = emtest::random_params(m, 1);
  std::mt19937_64 rng(5);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  x.assign(static_cast<size_t>(n) * ncov, 0.0);
  std::vector<double> p(static_cast<size_t>(nclass));
  for (int i = 0; i < n; ++i) {
    double sum_x = 0.0;
    for (int k = 0; k < ncov; ++k) sum_x += x[static_cast<size_t>(i + int64_t{n} * k)] = normal(rng);
    double total = 0.0;
    for (int c = 0; c < nclass; ++c) total += p[static_cast<size_t>(c)] = std::exp(0.5 * c * sum_x);
    for (double& v : p) v /= total;
    const int c = emtest::draw(rng, p.data(), 1, nclass);
    for (int j = 0; j < nitems; ++j) {
      const int k = emtest::draw(rng, &truth.rho[m.ri(j, c, 0, 0)], static_cast<int64_t>(nitems) * nclass, ncat);
      m.y[static_cast<size_t>(i + int64_t{n} * j)] = u(rng) < missing ? 0 : k + 1;
    }
  }
  return m;
}

// The distinct rows of y (n x nitems, column-major) in the order they first come, with counts.
inline int fold_rows(std::vector<int32_t>& y, int n, int nitems, std::vector<double>& freq) {
  std::map<std::vector<int32_t>, int> index;
  std::vector<std::vector<int32_t>> rows;
  std::vector<int32_t> row(static_cast<size_t>(nitems));
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < nitems; ++j) row[j] = y[static_cast<size_t>(i) + static_cast<size_t>(n) * j];
    const auto [it, added] = index.emplace(row, static_cast<int>(rows.size()));
    if (added) {
      rows.push_back(row);
      freq.push_back(0.0);
    }
    freq[static_cast<size_t>(it->second)] += 1.0;
  }
  const int np = static_cast<int>(rows.size());
  y.assign(static_cast<size_t>(np) * nitems, 0);
  for (int p = 0; p < np; ++p)
    for (int j = 0; j < nitems; ++j) y[static_cast<size_t>(p) + static_cast<size_t>(np) * j] = rows[p][j];
  return np;
}

}  // namespace zoq::bench
