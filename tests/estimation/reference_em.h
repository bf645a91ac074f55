// An independent EM for the joint latent class / latent transition model, used only as a test
// oracle. It is deliberately naive: the likelihood of a case is a brute-force sum over every
// class and every status sequence, and the restricted updates work row by row from the
// restriction codes (no precomputed tables). Arrays use the library's column-major layouts
// (0-based here) so that values can be compared cell by cell.
#pragma once

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <vector>

#include "bench/simulate.h"

namespace zoq::emtest {

struct ref_posteriors {
  double loglik = 0.0;
  std::vector<double> cls;      // (nkase, nc)
  std::vector<double> cls_sta;  // (nkase, nc, ns, nt)
  std::vector<double> adj;      // (nkase, nc, a at t, b at t+1, nt-1)
};

// Brute force over classes and status sequences.
inline ref_posteriors ref_estep(const ref_problem& m, const ref_params& p) {
  ref_posteriors r;
  const int n = m.nkase;
  r.cls.assign(static_cast<size_t>(n * m.nc), 0.0);
  r.cls_sta.assign(static_cast<size_t>(n * m.nc * m.ns * m.nt), 0.0);
  r.adj.assign(static_cast<size_t>(n * m.nc * m.ns * m.ns * std::max(m.nt - 1, 0)), 0.0);
  auto cst = [&](int i, int c, int s, int t) {
    return static_cast<size_t>(i + n * (c + m.nc * (s + m.ns * t)));
  };
  auto adj = [&](int i, int c, int a, int b, int t) {
    return static_cast<size_t>(i + n * (c + m.nc * (a + m.ns * (b + m.ns * t))));
  };
  std::vector<int> seq(static_cast<size_t>(m.nt));
  for (int i = 0; i < n; ++i) {
    const int g = m.group[static_cast<size_t>(i)] - 1;
    std::vector<double> joint_c(static_cast<size_t>(m.nc), 0.0);
    std::vector<std::pair<std::vector<int>, std::vector<double>>> terms;  // per sequence
    double total = 0.0;
    long nseq = 1;
    for (int t = 0; t < m.nt; ++t) nseq *= m.ns;
    std::vector<double> by_seq(static_cast<size_t>(nseq * m.nc));
    for (int c = 0; c < m.nc; ++c) {
      for (long q = 0; q < nseq; ++q) {
        long rest = q;
        for (int t = 0; t < m.nt; ++t) {
          seq[static_cast<size_t>(t)] = static_cast<int>(rest % m.ns);
          rest /= m.ns;
        }
        double v = p.gamma[m.gi(c, g)];
        for (int j = 0; j < m.nci; ++j) {
          const int k = m.yat(i, j);
          if (k > 0) v *= p.rho[m.ri(j, c, k - 1, g)];
        }
        v *= p.delta[m.di(seq[0], c, g)];
        for (int t = 0; t + 1 < m.nt; ++t)
          v *= p.tau[m.ti(seq[static_cast<size_t>(t + 1)], seq[static_cast<size_t>(t)], t, c, g)];
        for (int t = 0; t < m.nt; ++t)
          for (int it = 0; it < m.ni; ++it) {
            const int k = m.yat(i, m.nci + t * m.ni + it);
            if (k > 0) v *= p.brho[m.bi(it, seq[static_cast<size_t>(t)], k - 1, t, c, g)];
          }
        by_seq[static_cast<size_t>(c * nseq + q)] = v;
        total += v;
      }
    }
    r.loglik += m.w[static_cast<size_t>(i)] * std::log(total);
    for (int c = 0; c < m.nc; ++c)
      for (long q = 0; q < nseq; ++q) {
        const double post = by_seq[static_cast<size_t>(c * nseq + q)] / total;
        long rest = q;
        for (int t = 0; t < m.nt; ++t) {
          seq[static_cast<size_t>(t)] = static_cast<int>(rest % m.ns);
          rest /= m.ns;
        }
        r.cls[static_cast<size_t>(i + n * c)] += post;
        for (int t = 0; t < m.nt; ++t) r.cls_sta[cst(i, c, seq[static_cast<size_t>(t)], t)] += post;
        for (int t = 0; t + 1 < m.nt; ++t)
          r.adj[adj(i, c, seq[static_cast<size_t>(t)], seq[static_cast<size_t>(t + 1)], t)] += post;
      }
  }
  return r;
}

// One probability family seen as rows of cells (flat offsets) that sum to 1.
struct ref_rows {
  std::vector<std::vector<size_t>> rows;
};

// Maximises sum_e num(e) log p(e) over rows that each sum to 1, given expected counts `num` on
// one scale for every row, under the codes: fixed cells keep their value, a label ties its
// cells to one value. Within a row the free cells and the labels of that row alone share what
// the rest leaves in proportion to their (label-mean) counts. The labels spanning rows are
// found by bisection on the score of the profile
//   sum_L N_L log t_L + sum_r D_r log(1 - F_r - sum_L m_rL t_L),
// one label at a time until none moves; a row with nothing of its own holds one such label
// and fixes it at (1 - F_r) / m_r. `start` gives the fixed values.
inline void ref_update_rows(const ref_rows& rr, const std::vector<int>& code_in,
                            const std::vector<double>& num, const std::vector<double>& start,
                            std::vector<double>& out) {
  auto code = [&](size_t e) { return code_in.empty() ? 1 : code_in[e]; };
  const size_t nr = rr.rows.size();
  std::map<int, std::set<size_t>> rows_of;
  std::map<int, std::vector<size_t>> cells_of;
  for (size_t r = 0; r < nr; ++r)
    for (size_t e : rr.rows[r])
      if (code(e) >= 2) {
        rows_of[code(e)].insert(r);
        cells_of[code(e)].push_back(e);
      }
  auto spans = [&](int k) { return k >= 2 && rows_of[k].size() > 1; };
  std::vector<double> fix(nr, 0.0), own(nr, 0.0);
  std::vector<bool> has_own(nr, false);
  std::vector<std::map<int, int>> m(nr);
  std::map<int, double> n, t;
  for (size_t r = 0; r < nr; ++r)
    for (size_t e : rr.rows[r]) {
      const int k = code(e);
      if (k == 0) fix[r] += start[e];
      else if (spans(k)) {
        ++m[r][k];
        n[k] += num[e];
        t[k] = 0.0;
      } else {
        own[r] += num[e];
        has_own[r] = true;
      }
    }
  auto room = [&](size_t r, int skip) {
    double c = 1.0 - fix[r];
    for (auto [k, cells] : m[r])
      if (k != skip) c -= cells * t[k];
    return c;
  };
  std::set<int> pinned;
  for (size_t r = 0; r < nr; ++r)
    if (!has_own[r] && m[r].size() == 1) {
      t[m[r].begin()->first] = (1.0 - fix[r]) / m[r].begin()->second;
      pinned.insert(m[r].begin()->first);
    }
  for (int sweep = 0; sweep < 10000; ++sweep) {
    double moved = 0.0;
    for (auto& [k, tk] : t) {
      if (pinned.count(k)) continue;
      double hi = 1e300;
      for (size_t r : rows_of[k]) hi = std::min(hi, room(r, k) / m[r][k]);
      double lo = 0.0;
      for (int it = 0; it < 400 && lo < hi; ++it) {
        const double mid = 0.5 * (lo + hi);
        if (mid <= lo || mid >= hi) break;
        double score = n[k] / mid;
        for (size_t r : rows_of[k])
          if (own[r] > 0.0) score -= own[r] * m[r][k] / (room(r, k) - m[r][k] * mid);
        (score > 0.0 ? lo : hi) = mid;
      }
      moved = std::max(moved, std::fabs(lo - tk));
      tk = lo;
    }
    if (moved <= 1e-16) break;
  }
  for (size_t r = 0; r < nr; ++r)
    for (size_t e : rr.rows[r]) {
      const int k = code(e);
      if (k == 0) {
        out[e] = start[e];
      } else if (spans(k)) {
        out[e] = t[k];
      } else {
        double share = num[e];
        if (k >= 2) {
          double s = 0.0;
          for (size_t f : cells_of[k]) s += num[f];
          share = s / static_cast<double>(cells_of[k].size());
        }
        out[e] = room(r, 0) * share / own[r];
      }
    }
}

struct ref_em {
  ref_problem m;
  ref_params start;  // fixed values
  ref_params cur;
  std::vector<double> llvec;

  double group_size(int g) const {
    double n = 0.0;
    for (int i = 0; i < m.nkase; ++i)
      if (m.group[static_cast<size_t>(i)] == g + 1) n += m.w[static_cast<size_t>(i)];
    return n;
  }

  // One EM iteration: E-step at the current values (its log-likelihood is recorded), then the
  // M-steps of every family from those posteriors.
  void iterate() {
    const ref_posteriors post = ref_estep(m, cur);
    llvec.push_back(post.loglik);
    ref_params next = cur;
    const int n = m.nkase;
    auto in_set = [&](int i, int g, bool all) { return all || m.group[static_cast<size_t>(i)] == g + 1; };
    if (m.nci > 0) {
      // Class items.
      std::vector<double> num(m.n_rho(), 0.0);
      ref_rows rr;
      for (int g = 0; g < m.nstr; ++g)
        for (int c = 0; c < m.nc; ++c)
          for (int j = 0; j < m.nci; ++j) {
            std::vector<size_t> row;
            for (int k = 0; k < m.nrc[static_cast<size_t>(j)]; ++k) {
              const size_t e = m.ri(j, c, k, g);
              row.push_back(e);
              double s = m.rho_prior.empty()
                             ? 0.0
                             : m.rho_ess[static_cast<size_t>(j + m.nci * (c + m.nc * g))] * m.rho_prior[e];
              for (int i = 0; i < n; ++i) {
                if (!in_set(i, g, m.rho_eq_groups)) continue;
                const int y = m.yat(i, j);
                const double pc = post.cls[static_cast<size_t>(i + n * c)] * m.w[static_cast<size_t>(i)];
                if (y == 0) s += cur.rho[e] * pc;
                else if (y == k + 1) s += pc;
              }
              num[e] = s;
            }
            rr.rows.push_back(row);
          }
      ref_update_rows(rr, m.rho_code, num, start.rho, next.rho);
      if (m.rho_eq_groups)
        for (int g = 1; g < m.nstr; ++g)
          for (int c = 0; c < m.nc; ++c)
            for (int j = 0; j < m.nci; ++j)
              for (int k = 0; k < m.nrcmax(); ++k) next.rho[m.ri(j, c, k, g)] = next.rho[m.ri(j, c, k, 0)];
      // Prevalences.
      if (m.nc > 1) {
        std::vector<double> gnum(m.n_gamma());
        ref_rows gr;
        for (int g = 0; g < m.nstr; ++g) {
          std::vector<size_t> row;
          for (int c = 0; c < m.nc; ++c) {
            double s = 0.0;
            for (int i = 0; i < n; ++i)
              if (in_set(i, g, false)) s += post.cls[static_cast<size_t>(i + n * c)] * m.w[static_cast<size_t>(i)];
            if (!m.gamma_prior.empty()) s += m.gamma_ess[static_cast<size_t>(g)] * m.gamma_prior[m.gi(c, g)];
            gnum[m.gi(c, g)] = s;
            row.push_back(m.gi(c, g));
          }
          gr.rows.push_back(row);
        }
        ref_update_rows(gr, m.gamma_code, gnum, start.gamma, next.gamma);
      }
    }
    if (m.ni > 0) {
      const int nr = m.nrsmax();
      std::vector<double> num(m.n_brho(), 0.0);
      auto cst = [&](int i, int c, int s, int t) {
        return static_cast<size_t>(i + n * (c + m.nc * (s + m.ns * t)));
      };
      for (int g = 0; g < m.nstr; ++g)
        for (int c = 0; c < m.nc; ++c)
          for (int t = 0; t < m.nt; ++t)
            for (int it = 0; it < m.ni; ++it)
              for (int s = 0; s < m.ns; ++s)
                for (int k = 0; k < m.nrs[static_cast<size_t>(it)]; ++k) {
                  const size_t e = m.bi(it, s, k, t, c, g);
                  const size_t row = static_cast<size_t>(it + m.ni * (s + m.ns * (t + m.nt * (c + m.nc * g))));
                  double acc = m.brho_prior.empty() ? 0.0 : m.brho_ess[row] * m.brho_prior[e];
                  for (int i = 0; i < n; ++i) {
                    if (!in_set(i, g, m.brho_eq_groups)) continue;
                    const int y = m.yat(i, m.nci + t * m.ni + it);
                    const double pc = post.cls_sta[cst(i, c, s, t)] * m.w[static_cast<size_t>(i)];
                    if (y == 0) acc += cur.brho[e] * pc;
                    else if (y == k + 1) acc += pc;
                  }
                  num[e] = acc;
                }
      const int tmax = m.brho_eq_time ? 1 : m.nt;
      if (m.brho_eq_time)
        for (int g = 0; g < m.nstr; ++g)
          for (int c = 0; c < m.nc; ++c)
            for (int it = 0; it < m.ni; ++it)
              for (int s = 0; s < m.ns; ++s)
                for (int k = 0; k < nr; ++k) {
                  double acc = 0.0;
                  for (int t = 0; t < m.nt; ++t) acc += num[m.bi(it, s, k, t, c, g)];
                  num[m.bi(it, s, k, 0, c, g)] = acc / m.nt;
                }
      ref_rows rr;
      for (int g = 0; g < m.nstr; ++g)
        for (int c = 0; c < m.nc; ++c)
          for (int t = 0; t < tmax; ++t)
            for (int it = 0; it < m.ni; ++it)
              for (int s = 0; s < m.ns; ++s) {
                std::vector<size_t> row;
                for (int k = 0; k < m.nrs[static_cast<size_t>(it)]; ++k) row.push_back(m.bi(it, s, k, t, c, g));
                rr.rows.push_back(row);
              }
      ref_update_rows(rr, m.brho_code, num, start.brho, next.brho);
      for (int g = 0; g < m.nstr; ++g)
        for (int c = 0; c < m.nc; ++c)
          for (int t = 0; t < m.nt; ++t)
            for (int it = 0; it < m.ni; ++it)
              for (int s = 0; s < m.ns; ++s)
                for (int k = 0; k < nr; ++k) {
                  const int gs = m.brho_eq_groups ? 0 : g;
                  const int ts = m.brho_eq_time ? 0 : t;
                  next.brho[m.bi(it, s, k, t, c, g)] = next.brho[m.bi(it, s, k, ts, c, gs)];
                }
      if (m.ns > 1) {
        // Initial status.
        std::vector<double> dnum(m.n_delta());
        ref_rows dr;
        for (int g = 0; g < m.nstr; ++g)
          for (int c = 0; c < m.nc; ++c) {
            std::vector<size_t> row;
            for (int s = 0; s < m.ns; ++s) {
              double acc = 0.0;
              for (int i = 0; i < n; ++i)
                if (in_set(i, g, false)) acc += post.cls_sta[cst(i, c, s, 0)] * m.w[static_cast<size_t>(i)];
              // The prior adds ess x prior to the group's shares: ess x size x prior counts.
              if (!m.delta_prior.empty())
                acc += group_size(g) * m.delta_ess[static_cast<size_t>(c + m.nc * g)] * m.delta_prior[m.di(s, c, g)];
              dnum[m.di(s, c, g)] = acc;
              row.push_back(m.di(s, c, g));
            }
            dr.rows.push_back(row);
          }
        ref_update_rows(dr, m.delta_code, dnum, start.delta, next.delta);
        // Transitions.
        std::vector<double> tnum(m.n_tau());
        ref_rows tr;
        for (int g = 0; g < m.nstr; ++g)
          for (int c = 0; c < m.nc; ++c)
            for (int t = 0; t + 1 < m.nt; ++t)
              for (int a = 0; a < m.ns; ++a) {
                std::vector<size_t> row;
                for (int b = 0; b < m.ns; ++b) {
                  double acc = 0.0;
                  for (int i = 0; i < n; ++i)
                    if (in_set(i, g, false))
                      acc += post.adj[static_cast<size_t>(i + n * (c + m.nc * (a + m.ns * (b + m.ns * t))))] *
                             m.w[static_cast<size_t>(i)];
                  const size_t e = m.ti(b, a, t, c, g);
                  if (!m.tau_prior.empty())
                    acc += group_size(g) * m.tau_ess[static_cast<size_t>(a + m.ns * (t + (m.nt - 1) * (c + m.nc * g)))] *
                           m.tau_prior[e];
                  tnum[e] = acc;
                  row.push_back(e);
                }
                tr.rows.push_back(row);
              }
        ref_update_rows(tr, m.tau_code, tnum, start.tau, next.tau);
      }
    }
    cur = next;
  }
};

}  // namespace zoq::emtest
