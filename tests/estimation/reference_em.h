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

// Maximises each row given expected counts `num`, under codes: fixed cells keep their value;
// free cells and within-row equality groups share what the fixed cells leave in proportion to
// their (group-mean) counts; a group spanning rows takes the pooled share of its rows; in a row
// touched by such a group the others share 1 minus the previous values of the fixed and tied
// cells. `start` gives the fixed values.
inline void ref_update_rows(const ref_rows& rr, const std::vector<int>& code_in,
                            const std::vector<double>& num, const std::vector<double>& start,
                            const std::vector<double>& old, std::vector<double>& out) {
  auto code = [&](size_t e) { return code_in.empty() ? 1 : code_in[e]; };
  std::map<size_t, size_t> row_of;
  for (size_t r = 0; r < rr.rows.size(); ++r)
    for (size_t e : rr.rows[r]) row_of[e] = r;
  std::map<int, std::vector<size_t>> label_cells;
  for (size_t r = 0; r < rr.rows.size(); ++r)
    for (size_t e : rr.rows[r])
      if (code(e) >= 2) label_cells[code(e)].push_back(e);
  std::set<int> cross_labels;
  for (auto& [lab, cells] : label_cells) {
    std::set<size_t> rows;
    for (size_t e : cells) rows.insert(row_of[e]);
    if (rows.size() > 1) cross_labels.insert(lab);
  }
  const size_t nr = rr.rows.size();
  std::vector<double> fixsum(nr, 0.0), den1(nr, 0.0), den2(nr, 0.0), kept(nr, 0.0);
  std::vector<bool> crossed(nr, false);
  for (size_t r = 0; r < nr; ++r)
    for (size_t e : rr.rows[r]) {
      const bool fixed = code(e) == 0;
      const bool tied = cross_labels.count(code(e)) > 0;
      if (fixed) fixsum[r] += start[e];
      if (!fixed) den1[r] += num[e];
      if (tied) crossed[r] = true;
      if (fixed || tied) kept[r] += old[e];
      else den2[r] += num[e];
    }
  for (size_t r = 0; r < nr; ++r)
    for (size_t e : rr.rows[r]) {
      const int k = code(e);
      if (k == 0) {
        out[e] = old[e];
      } else if (cross_labels.count(k)) {
        double s = 0.0, d = 0.0;
        for (size_t f : label_cells[k]) {
          s += (1.0 - fixsum[row_of[f]]) * num[f];
          d += den1[row_of[f]];
        }
        out[e] = s / d;
      } else {
        double share = num[e];
        if (k >= 2) {
          double s = 0.0;
          for (size_t f : label_cells[k]) s += num[f];
          share = s / static_cast<double>(label_cells[k].size());
        }
        out[e] = crossed[r] ? (1.0 - kept[r]) * share / den2[r]
                            : (1.0 - fixsum[r]) * share / den1[r];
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
      ref_update_rows(rr, m.rho_code, num, start.rho, cur.rho, next.rho);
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
            gnum[m.gi(c, g)] = s / group_size(g);
            row.push_back(m.gi(c, g));
          }
          gr.rows.push_back(row);
        }
        ref_update_rows(gr, m.gamma_code, gnum, start.gamma, cur.gamma, next.gamma);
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
      ref_update_rows(rr, m.brho_code, num, start.brho, cur.brho, next.brho);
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
              acc /= group_size(g);
              if (!m.delta_prior.empty())
                acc += m.delta_ess[static_cast<size_t>(c + m.nc * g)] * m.delta_prior[m.di(s, c, g)];
              dnum[m.di(s, c, g)] = acc;
              row.push_back(m.di(s, c, g));
            }
            dr.rows.push_back(row);
          }
        ref_update_rows(dr, m.delta_code, dnum, start.delta, cur.delta, next.delta);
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
                  acc /= group_size(g);
                  const size_t e = m.ti(b, a, t, c, g);
                  if (!m.tau_prior.empty())
                    acc += m.tau_ess[static_cast<size_t>(a + m.ns * (t + (m.nt - 1) * (c + m.nc * g)))] *
                           m.tau_prior[e];
                  tnum[e] = acc;
                  row.push_back(e);
                }
                tr.rows.push_back(row);
              }
        ref_update_rows(tr, m.tau_code, tnum, start.tau, cur.tau, next.tau);
      }
    }
    cur = next;
  }
};

}  // namespace zoq::emtest
