// Blocked sums of the observed information over the cases, shared by both codings.
#include <algorithm>
#include <vector>

#include "core/estimation/stderr_blocks.h"
#include "core/estimation/stderr_internal.h"

namespace zoq::estimation::stderr_detail {

namespace {

// Offsets of the parts of one chunk's sums.
struct sums_layout {
  int64_t nv, ldv, zlen, ldz, nk, nci, nc, nstr;
  int64_t v0, z0, x0, r0, len;
  sums_layout(int64_t nk_, int64_t np, int64_t zk, int64_t zmax, const mlworkspace& w)
      : nv(nk_ + np), ldv(padded(nk_ + np)), zlen(zk + zmax), ldz(padded(zk + zmax)), nk(nk_),
        nci(w.nci), nc(w.nc), nstr(w.nstr) {
    v0 = 0;
    z0 = v0 + ldv * ldv;
    x0 = z0 + nc * ldz * ldz;
    r0 = x0 + nk * nk;
    len = r0 + nci * nc * nstr;
  }
  // Weighted posterior mass of item j (0-based) answered in class c, rho of group g.
  int64_t r(int64_t j, int64_t c, int64_t g) const { return r0 + j + nci * (c + nc * g); }
};

// What the case sums and the assembly of the information share.
struct sums_context {
  const mlworkspace& work;
  const std::vector<phi_par>& phis;
  const dynamic_array<double, 4>& rho;
  int32_t g, np, nk, zk;
  const std::vector<int32_t>& place;  // each phi's place among the phi of its class
  const sums_layout& L;
};

// Sums over the cases into `total` (layout L); the refusal of the first case refused, or null.
const char* sum_cases(const sums_context& x, const class_terms& terms, std::vector<double>& total) {
  const mlworkspace& work = x.work;
  const std::vector<phi_par>& phis = x.phis;
  const std::vector<int32_t>& place = x.place;
  const sums_layout& L = x.L;
  const int32_t g = x.g, np = x.np, nk = x.nk, zk = x.zk, nc = work.nc;
  const bool weighted = cases_weighted(work);
  const bool all_cases = static_cast<bool>(work.rho_equal_across_strata);
  const int64_t n = work.nkase;
  // The first refusal of each chunk; the first chunk with one holds the first case refused.
  const chunking ch(n);
  std::vector<const char*> refusal(static_cast<size_t>(ch.count), nullptr);

  // Fitted rho of each phi in each group.
  std::vector<double> rho_of(static_cast<size_t>(np) * work.nstr);
  for (int32_t gr = 1; gr <= work.nstr; ++gr)
    for (int32_t a = 0; a < np; ++a)
      rho_of[a + static_cast<size_t>(np) * (gr - 1)] = x.rho(phis[a].j, phis[a].c, phis[a].r, gr);

  chunked_sum(n, L.len, work.nthreads, total.data(), [&](int64_t first, int64_t last, double* acc) {
    constexpr int64_t B = rank_rows::kRows;
    rank_rows v(L.nv, acc + L.v0);
    std::vector<rank_rows> z;
    z.reserve(static_cast<size_t>(nc));
    for (int32_t c = 0; c < nc; ++c) z.emplace_back(L.zlen, acc + L.z0 + c * L.ldz * L.ldz);
    // A block of cases is gathered column by column (each array holds the case fastest), then
    // laid out case by case in the rows of the updates.
    std::vector<int32_t> cases(B), group(B);
    std::vector<double*> zrow(static_cast<size_t>(nc));
    // Columns S apart, an odd number of cache lines, so that a case's entries of all the
    // columns do not crowd into a few cache sets.
    constexpr int64_t S = B + 8;
    std::vector<double> wt(B), pcol(static_cast<size_t>(nc) * S), ucol(static_cast<size_t>(np) * S);
    std::vector<char> seen(static_cast<size_t>(work.nci) * S);
    std::vector<double> head(static_cast<size_t>(nk)), zh(static_cast<size_t>(nc) * std::max(zk, 1));
    std::vector<double*> zhead(static_cast<size_t>(nc));
    for (int32_t c = 0; c < nc; ++c) zhead[c] = zh.data() + static_cast<size_t>(c) * std::max(zk, 1);
    const int64_t h = first / ch.size;
    for (int64_t b0 = first; b0 < last; b0 += B) {
      int64_t m = 0;
      for (int64_t k = b0; k < std::min(last, b0 + B); ++k) {
        const int32_t i = static_cast<int32_t>(k + 1);
        if (work.strata(i) != g && !all_cases) continue;
        cases[m] = i;
        group[m] = all_cases ? work.strata(i) : g;
        wt[m] = weighted ? work.combined_weight(i) : 1.0;
        ++m;
      }
      for (int32_t c = 0; c < nc; ++c)
        for (int64_t t = 0; t < m; ++t) pcol[c * S + t] = work.post_cls(cases[t], c + 1);
      for (int32_t j = 0; j < work.nci; ++j)
        for (int64_t t = 0; t < m; ++t) seen[j * S + t] = work.indic_ci(cases[t], j + 1, 1) != 99;
      for (int32_t a = 0; a < np; ++a) {
        const phi_par& p = phis[a];
        double* col = ucol.data() + a * S;
        for (int64_t t = 0; t < m; ++t) {
          const int32_t ind = work.indic_ci(cases[t], p.j, p.r);
          col[t] = ind != 99 ? ind - rho_of[a + static_cast<size_t>(np) * (group[t] - 1)] : 0.0;
        }
      }
      for (int64_t t = 0; t < m; ++t) {
        const int32_t i = cases[t];
        const double w = wt[t];
        double* row = v.row();
        for (int32_t c = 0; c < nc; ++c) zrow[c] = z[c].row();
        if (work.strata(i) == g && nk > 0) {
          std::fill(head.begin(), head.end(), 0.0);
          std::fill(zh.begin(), zh.end(), 0.0);
          if (const char* r = terms(i, w, head.data(), zhead.data(), acc + L.x0)) {
            refusal[h] = r;
            return;
          }
          std::copy(head.begin(), head.end(), row);
          for (int32_t c = 0; c < nc; ++c) std::copy(zhead[c], zhead[c] + zk, zrow[c]);
        }
        for (int32_t a = 0; a < np; ++a) {
          const int32_t c = phis[a].c - 1;
          const double u = ucol[a * S + t];
          row[nk + a] = pcol[c * S + t] * u;
          zrow[c][zk + place[a]] = u;
        }
        v.push(w);
        for (int32_t c = 0; c < nc; ++c) {
          const double wp = w * pcol[c * S + t];
          z[c].push(wp);
          for (int32_t j = 0; j < work.nci; ++j)
            if (seen[j * S + t]) acc[L.r(j, c, group[t] - 1)] += wp;
        }
      }
    }
    v.flush();
    for (auto& zc : z) zc.flush();
  });
  for (int64_t h = 0; h < ch.count; ++h)
    if (refusal[h]) return refusal[h];
  return nullptr;
}

// The information blocks from the sums: head, head x phi and phi.
void assemble(const sums_context& x, const std::vector<std::vector<int32_t>>& zhead_index,
              std::vector<double>& total, information_sums& out) {
  const mlworkspace& work = x.work;
  const std::vector<phi_par>& phis = x.phis;
  const dynamic_array<double, 4>& rho = x.rho;
  const std::vector<int32_t>& place = x.place;
  const sums_layout& L = x.L;
  const int32_t np = x.np, nk = x.nk, zk = x.zk, nc = work.nc;
  // The lower triangles hold the sums; the information is symmetric.
  double* const vv = total.data() + L.v0;
  mirror_lower(L.nv, L.ldv, vv);
  for (int32_t c = 0; c < nc; ++c) mirror_lower(L.zlen, L.ldz, total.data() + L.z0 + c * L.ldz * L.ldz);
  auto V = [&](int64_t a, int64_t b) { return vv[a + L.ldv * b]; };
  auto Z = [&](int32_t c, int64_t a, int64_t b) {
    return total[static_cast<size_t>(L.z0 + c * L.ldz * L.ldz + a + L.ldz * b)];
  };
  // Slot of head parameter a in h_c, or -1.
  std::vector<int32_t> slot(static_cast<size_t>(nc) * std::max(nk, 1), -1);
  for (int32_t c = 0; c < nc && c < static_cast<int32_t>(zhead_index.size()); ++c)
    for (int32_t t = 0; t < zk && t < static_cast<int32_t>(zhead_index[c].size()); ++t)
      if (zhead_index[c][t] >= 0 && zhead_index[c][t] < nk)
        slot[static_cast<size_t>(c) * nk + zhead_index[c][t]] = t;
  auto zslot = [&](int32_t c, int32_t a) { return slot[static_cast<size_t>(c) * nk + a]; };

  out.head.assign(static_cast<size_t>(nk) * nk, 0.0);
  out.cross.assign(static_cast<size_t>(nk) * np, 0.0);
  out.phi.assign(static_cast<size_t>(np) * np, 0.0);
  for (int32_t b = 0; b < nk; ++b)
    for (int32_t a = 0; a < nk; ++a) {
      double t = V(a, b);
      for (int32_t c = 0; c < nc; ++c) {
        const int32_t sa = zslot(c, a), sb = zslot(c, b);
        if (sa >= 0 && sb >= 0) t -= Z(c, sa, sb);
      }
      out.head[a + static_cast<size_t>(nk) * b] = t + total[static_cast<size_t>(L.x0 + a + nk * b)];
    }
  for (int32_t b = 0; b < np; ++b) {
    const int32_t c = phis[b].c - 1;
    for (int32_t a = 0; a < nk; ++a) {
      const int32_t sa = zslot(c, a);
      out.cross[a + static_cast<size_t>(nk) * b] =
          V(a, nk + b) - (sa >= 0 ? Z(c, sa, zk + place[b]) : 0.0);
    }
  }
  for (int32_t b = 0; b < np; ++b) {
    const phi_par& q = phis[b];
    for (int32_t a = 0; a < np; ++a) {
      const phi_par& p = phis[a];
      double t = V(nk + a, nk + b);
      if (p.c == q.c) {
        t -= Z(p.c - 1, zk + place[a], zk + place[b]);
        if (p.j == q.j)
          for (int32_t gr = 1; gr <= work.nstr; ++gr) {
            const double mass = total[static_cast<size_t>(L.r(p.j - 1, p.c - 1, gr - 1))];
            if (mass != 0.0)
              t += rho(p.j, p.c, p.r, gr) * ((p.r == q.r ? 1.0 : 0.0) - rho(q.j, q.c, q.r, gr)) * mass;
          }
      }
      out.phi[a + static_cast<size_t>(np) * b] = t;
    }
  }
}

}  // namespace

const char* sum_information(const mlworkspace& work, const std::vector<phi_par>& phis,
                            const dynamic_array<double, 4>& rho, int32_t g, int32_t np,
                            int32_t nk, int32_t zk,
                            const std::vector<std::vector<int32_t>>& zhead_index,
                            const class_terms& terms, information_sums& out) {
  const int32_t nc = work.nc;
  // Phi of each class in parameter order, and each phi's place among them.
  std::vector<std::vector<int32_t>> of_class(static_cast<size_t>(nc));
  std::vector<int32_t> place(static_cast<size_t>(np));
  for (int32_t a = 0; a < np; ++a) {
    auto& list = of_class[static_cast<size_t>(phis[a].c - 1)];
    place[a] = static_cast<int32_t>(list.size());
    list.push_back(a);
  }
  int64_t zmax = 0;
  for (const auto& list : of_class) zmax = std::max<int64_t>(zmax, static_cast<int64_t>(list.size()));
  const sums_layout L(nk, np, zk, zmax, work);
  const sums_context x{work, phis, rho, g, np, nk, zk, place, L};

  std::vector<double> total(static_cast<size_t>(L.len), 0.0);
  if (const char* refusal = sum_cases(x, terms, total)) return refusal;
  assemble(x, zhead_index, total, out);
  return nullptr;
}

}  // namespace zoq::estimation::stderr_detail
