// Problems of the joint model and their seeded simulation: data and random parameters, for the
// benchmarks and the tests (the tests' reference EM fits the same problems).
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace zoq::emtest {

struct ref_problem {
  // Shape.
  int nci = 0, ni = 0, nt = 1, nc = 1, ns = 1, nstr = 1;
  std::vector<int> nrc, nrs;
  // Data: y is (nkase, nci + ni*nt) column-major, 0 = missing; group 1..nstr; w = frequency
  // times weight (1 when none given).
  int nkase = 0;
  std::vector<int> y, group;
  std::vector<double> w;
  // Equal-across settings.
  bool rho_eq_groups = false, brho_eq_groups = false, brho_eq_time = false;
  // Restriction codes (0 fixed, 1 free, >= 2 label), each the shape of its parameter; empty
  // means all free.
  std::vector<int> gamma_code, rho_code, delta_code, tau_code, brho_code;
  // Priors (empty = none): probabilities in the parameter's shape, sample sizes per row.
  std::vector<double> gamma_prior, gamma_ess;  // (nc, nstr), (nstr)
  std::vector<double> rho_prior, rho_ess;      // shape of rho, (nci, nc, nstr)
  std::vector<double> delta_prior, delta_ess;  // (ns, nc, nstr), (nc, nstr)
  std::vector<double> tau_prior, tau_ess;      // shape of tau, (ns, nt-1, nc, nstr)
  std::vector<double> brho_prior, brho_ess;    // shape of big_rho, (ni, ns, nt, nc, nstr)

  int nrcmax() const { return nrc.empty() ? 0 : *std::max_element(nrc.begin(), nrc.end()); }
  int nrsmax() const { return nrs.empty() ? 0 : *std::max_element(nrs.begin(), nrs.end()); }
  int ncol() const { return nci + ni * nt; }
  int yat(int i, int col) const { return y[static_cast<size_t>(i + nkase * col)]; }
  // Flat offsets (all indices 0-based).
  size_t gi(int c, int g) const { return static_cast<size_t>(c + nc * g); }
  size_t ri(int j, int c, int k, int g) const {
    return static_cast<size_t>(j + nci * (c + nc * (k + nrcmax() * g)));
  }
  size_t di(int s, int c, int g) const { return static_cast<size_t>(s + ns * (c + nc * g)); }
  size_t ti(int b, int a, int t, int c, int g) const {
    return static_cast<size_t>(b + ns * (a + ns * (t + (nt - 1) * (c + nc * g))));
  }
  size_t bi(int i, int s, int k, int t, int c, int g) const {
    return static_cast<size_t>(i + ni * (s + ns * (k + nrsmax() * (t + nt * (c + nc * g)))));
  }
  size_t n_gamma() const { return static_cast<size_t>(nc * nstr); }
  size_t n_rho() const { return static_cast<size_t>(nci * nc * nrcmax() * nstr); }
  size_t n_delta() const { return static_cast<size_t>(ns * nc * nstr); }
  size_t n_tau() const { return static_cast<size_t>(ns * ns * (nt - 1) * nc * nstr); }
  size_t n_brho() const { return static_cast<size_t>(ni * ns * nrsmax() * nt * nc * nstr); }
};

struct ref_params {
  std::vector<double> gamma, rho, delta, tau, brho;
};

// ---- Simulation --------------------------------------------------------------------------

inline int draw(std::mt19937_64& rng, const double* p, int64_t stride, int n) {
  double u = std::uniform_real_distribution<double>(0.0, 1.0)(rng);
  for (int k = 0; k < n - 1; ++k) {
    u -= p[k * stride];
    if (u < 0.0) return k;
  }
  return n - 1;
}

// Fills y, group and w of `m` with `n` cases drawn from `truth`; groups are drawn uniformly and
// each answer is missing with probability `missing`.
inline void simulate(ref_problem& m, const ref_params& truth, int n, uint64_t seed, double missing) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  m.nkase = n;
  m.y.assign(static_cast<size_t>(n * m.ncol()), 0);
  m.group.assign(static_cast<size_t>(n), 1);
  m.w.assign(static_cast<size_t>(n), 1.0);
  std::vector<int> seq(static_cast<size_t>(m.nt));
  for (int i = 0; i < n; ++i) {
    const int g = static_cast<int>(u(rng) * m.nstr) % m.nstr;
    m.group[static_cast<size_t>(i)] = g + 1;
    const int c = draw(rng, &truth.gamma[m.gi(0, g)], 1, m.nc);
    // Item j's row starts j places after item 0's (ri and bi look up the largest category count
    // on every call: too slow for a case's hundreds of items in an unoptimised test build).
    const double* rho0 = m.nci > 0 ? &truth.rho[m.ri(0, c, 0, g)] : nullptr;
    for (int j = 0; j < m.nci; ++j) {
      const int k = draw(rng, rho0 + j, static_cast<int64_t>(m.nci) * m.nc, m.nrc[static_cast<size_t>(j)]);
      m.y[static_cast<size_t>(i + n * j)] = u(rng) < missing ? 0 : k + 1;
    }
    if (m.ni == 0) continue;
    seq[0] = draw(rng, &truth.delta[m.di(0, c, g)], 1, m.ns);
    for (int t = 1; t < m.nt; ++t)
      seq[static_cast<size_t>(t)] = draw(rng, &truth.tau[m.ti(0, seq[static_cast<size_t>(t - 1)], t - 1, c, g)], 1, m.ns);
    for (int t = 0; t < m.nt; ++t) {
      const double* brho0 = &truth.brho[m.bi(0, seq[static_cast<size_t>(t)], 0, t, c, g)];
      for (int it = 0; it < m.ni; ++it) {
        const int k = draw(rng, brho0 + it, static_cast<int64_t>(m.ni) * m.ns, m.nrs[static_cast<size_t>(it)]);
        m.y[static_cast<size_t>(i + n * (m.nci + t * m.ni + it))] = u(rng) < missing ? 0 : k + 1;
      }
    }
  }
}

// Random probability vectors for every row of every family (Dirichlet(2) draws), zero in
// categories beyond an item's count.
inline ref_params random_params(const ref_problem& m, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::gamma_distribution<double> ga(2.0, 1.0);
  ref_params p;
  p.gamma.assign(m.n_gamma(), 0.0);
  p.rho.assign(m.n_rho(), 0.0);
  p.delta.assign(m.n_delta(), 0.0);
  p.tau.assign(m.n_tau(), 0.0);
  p.brho.assign(m.n_brho(), 0.0);
  auto fill = [&](std::vector<double>& v, auto index, int len) {
    double s = 0.0;
    for (int k = 0; k < len; ++k) s += (v[index(k)] = ga(rng));
    for (int k = 0; k < len; ++k) v[index(k)] /= s;
  };
  // Offsets as m.ri and m.bi give them, with the largest category counts found once.
  const size_t rho_k = static_cast<size_t>(m.nci) * m.nc, brho_k = static_cast<size_t>(m.ni) * m.ns;
  for (int g = 0; g < m.nstr; ++g)
    for (int c = 0; c < m.nc; ++c) {
      const size_t rho0 = m.nci > 0 ? m.ri(0, c, 0, g) : 0;
      for (int j = 0; j < m.nci; ++j)
        fill(p.rho, [&](int k) { return rho0 + static_cast<size_t>(j) + rho_k * static_cast<size_t>(k); },
             m.nrc[static_cast<size_t>(j)]);
      fill(p.delta, [&](int s) { return m.di(s, c, g); }, m.ns);
      for (int t = 0; t + 1 < m.nt; ++t)
        for (int a = 0; a < m.ns; ++a) fill(p.tau, [&](int b) { return m.ti(b, a, t, c, g); }, m.ns);
      for (int t = 0; t < m.nt; ++t)
        for (int s = 0; s < m.ns; ++s) {
          const size_t brho0 = m.ni > 0 ? m.bi(0, s, 0, t, c, g) : 0;
          for (int it = 0; it < m.ni; ++it)
            fill(p.brho, [&](int k) { return brho0 + static_cast<size_t>(it) + brho_k * static_cast<size_t>(k); },
                 m.nrs[static_cast<size_t>(it)]);
        }
    }
  for (int g = 0; g < m.nstr; ++g) fill(p.gamma, [&](int c) { return m.gi(c, g); }, m.nc);
  return p;
}

}  // namespace zoq::emtest
