// Blocked sums of the observed information over the cases, shared by both codings.
#include <algorithm>
#include <new>

#include "core/estimation/stderr/blocks.h"
#include "core/estimation/stderr/internal.h"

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

// The totals piece of the scratch: the sums (layout L), the blocks made of them, and what the
// case loop reads.
struct totals_cuts {
  double* total;
  double *head, *cross, *phi;  // nk x nk, nk x np, np x np; column-major
  const char** refusal;        // the first refusal of each chunk
  double* rho_of;              // fitted rho of each phi in each group
  int32_t* slot;               // slot of head parameter a in h_c, or -1
  int32_t* place;              // each phi's place among the phi of its class
  totals_cuts(scratch_cuts& c, const sums_layout& L, int64_t np, int64_t chunks)
      : total(c.take<double>(L.len)), head(c.take<double>(L.nk * L.nk)),
        cross(c.take<double>(L.nk * np)), phi(c.take<double>(np * np)),
        refusal(c.take<const char*>(chunks)), rho_of(c.take<double>(np * L.nstr)),
        slot(c.take<int32_t>(L.nc * std::max<int64_t>(L.nk, 1))), place(c.take<int32_t>(np)) {}
};

// What the case sums and the assembly of the information share.
struct sums_context {
  const mlworkspace& work;
  phi_list phis;
  const dynamic_array<double, 4>& rho;
  int32_t g, np, nk, zk;
  const sums_layout& L;
  const totals_cuts& T;
};

// One thread's room in the case loop: the blocks of rows and a block of cases gathered column
// by column (each array holds the case fastest), then laid out case by case in the rows of the
// updates, each case's answers and posteriors first copied out of their columns.
struct case_room {
  static constexpr int64_t B = rank_rows::kRows;
  // Columns S apart, an odd number of cache lines, so that a case's entries of all the columns
  // do not crowd into a few cache sets.
  static constexpr int64_t S = B + 8;
  rank_rows v;
  rank_rows* z;
  int32_t *cases, *group;
  double** zrow;
  double *wt, *pcol;
  int32_t* ans;  // each case's answer to each item, 0 when missing
  int32_t* ys;   // one case's answers
  double* ps;    // one case's posteriors
  double *head, *zh;
  double** zhead;
  case_room(scratch_cuts& c, const sums_context& x, double* acc)
      : v(x.L.nv, acc == nullptr ? nullptr : acc + x.L.v0, c), z(c.take<rank_rows>(x.work.nc)),
        cases(c.take<int32_t>(B)), group(c.take<int32_t>(B)), zrow(c.take<double*>(x.work.nc)),
        wt(c.take<double>(B)), pcol(c.take<double>(x.work.nc * S)),
        ans(c.take<int32_t>(int64_t{x.work.nci} * S)), ys(c.take<int32_t>(x.work.nci)),
        ps(c.take<double>(x.work.nc)), head(c.take<double>(x.nk)),
        zh(c.take<double>(x.work.nc * std::max(x.zk, 1))), zhead(c.take<double*>(x.work.nc)) {
    const sums_layout& L = x.L;
    for (int32_t k = 0; k < x.work.nc; ++k) {
      double* target = acc == nullptr ? nullptr : acc + L.z0 + k * L.ldz * L.ldz;
      if (z == nullptr) {
        rank_rows{L.zlen, target, c};  // counts its rows only
        continue;
      }
      new (z + k) rank_rows(L.zlen, target, c);
      zhead[k] = zh + static_cast<size_t>(k) * std::max(x.zk, 1);
    }
  }
};

// Sums over the cases into T.total (layout L); the refusal of the first case refused, or null in
// `refused`. Returns -1 with code 200 in `err` when the scratch cannot be had.
int32_t sum_cases(const sums_context& x, const class_terms& terms, const char*& refused,
                  error_type& err) {
  const mlworkspace& work = x.work;
  phi_list phis = x.phis;
  const int32_t* const place = x.T.place;
  const sums_layout& L = x.L;
  const int32_t g = x.g, np = x.np, nk = x.nk, zk = x.zk, nc = work.nc;
  const bool weighted = cases_weighted(work);
  const bool all_cases = static_cast<bool>(work.rho_equal_across_strata);
  const int64_t n = work.nkase;
  // The first refusal of each chunk; the first chunk with one holds the first case refused.
  const chunking ch(n);
  const char** const refusal = x.T.refusal;
  std::fill(refusal, refusal + ch.count, nullptr);

  double* const rho_of = x.T.rho_of;
  for (int32_t gr = 1; gr <= work.nstr; ++gr)
    for (int32_t a = 0; a < np; ++a)
      rho_of[a + static_cast<size_t>(np) * (gr - 1)] = x.rho(phis[a].j, phis[a].c, phis[a].r, gr);

  scratch_cuts measure;
  const case_room counted(measure, x, nullptr);
  std::fill(x.T.total, x.T.total + L.len, 0.0);
  const int32_t status = chunked_sum(n, L.len, measure.used(), work.nthreads, x.T.total,
                                     work.scratch, err,
                                     [&](int64_t first, int64_t last, double* acc, double* own) {
    constexpr int64_t B = case_room::B, S = case_room::S;
    scratch_cuts cuts(own);
    case_room r(cuts, x, acc);
    rank_rows& v = r.v;
    rank_rows* const z = r.z;
    int32_t* const cases = r.cases;
    int32_t* const group = r.group;
    double** const zrow = r.zrow;
    double* const wt = r.wt;
    double* const pcol = r.pcol;
    const int32_t* const ans = r.ans;
    int32_t* const ys = r.ys;
    double* const ps = r.ps;
    const int32_t nci = work.nci;
    double* const head = r.head;
    double* const zh = r.zh;
    double* const* const zhead = r.zhead;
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
      for (int32_t j = 0; j < nci; ++j)
        for (int64_t t = 0; t < m; ++t) r.ans[j * S + t] = work.ciy(cases[t], j + 1);
      for (int64_t t = 0; t < m; ++t) {
        const int32_t i = cases[t];
        const double w = wt[t];
        for (int32_t j = 0; j < nci; ++j) ys[j] = ans[j * S + t];
        for (int32_t c = 0; c < nc; ++c) ps[c] = pcol[c * S + t];
        const double* const rho_g = rho_of + static_cast<size_t>(np) * (group[t] - 1);
        double* row = v.row();
        for (int32_t c = 0; c < nc; ++c) zrow[c] = z[c].row();
        if (work.strata(i) == g && nk > 0) {
          std::fill(head, head + nk, 0.0);
          std::fill(zh, zh + int64_t{nc} * std::max(zk, 1), 0.0);
          if (const char* why = terms(i, w, head, zhead, acc + L.x0)) {
            refusal[h] = why;
            return;
          }
          std::copy(head, head + nk, row);
          for (int32_t c = 0; c < nc; ++c) std::copy(zhead[c], zhead[c] + zk, zrow[c]);
        } else {
          // The rows keep the last case's terms: a case of another group has none.
          std::fill(row, row + nk, 0.0);
          for (int32_t c = 0; c < nc; ++c) std::fill(zrow[c], zrow[c] + zk, 0.0);
        }
        for (int32_t a = 0; a < np; ++a) {
          const phi_par& p = phis[a];
          const int32_t y = ys[p.j - 1];
          const double u = y != 0 ? kIndicator[y == p.r] - rho_g[a] : 0.0;
          row[nk + a] = ps[p.c - 1] * u;
          zrow[p.c - 1][zk + place[a]] = u;
        }
        v.push(w);
        double* const mass = acc + L.r(0, 0, group[t] - 1);
        for (int32_t c = 0; c < nc; ++c) {
          const double wp = w * ps[c];
          z[c].push(wp);
          for (int32_t j = 0; j < nci; ++j)
            if (ys[j] != 0) mass[j + int64_t{nci} * c] += wp;
        }
      }
    }
    v.flush();
    for (int32_t c = 0; c < nc; ++c) z[c].flush();
  });
  if (status != 0) return -1;
  refused = nullptr;
  for (int64_t h = 0; h < ch.count && refused == nullptr; ++h) refused = refusal[h];
  return 0;
}

// The information blocks from the sums: head, head x phi and phi.
void assemble(const sums_context& x, const head_slots& slot_of, information_sums& out) {
  const mlworkspace& work = x.work;
  phi_list phis = x.phis;
  const dynamic_array<double, 4>& rho = x.rho;
  const int32_t* const place = x.T.place;
  const double* const total = x.T.total;
  const sums_layout& L = x.L;
  const int32_t np = x.np, nk = x.nk, zk = x.zk, nc = work.nc;
  // The lower triangles hold the sums; the information is symmetric.
  double* const vv = x.T.total + L.v0;
  mirror_lower(L.nv, L.ldv, vv);
  for (int32_t c = 0; c < nc; ++c) mirror_lower(L.zlen, L.ldz, x.T.total + L.z0 + c * L.ldz * L.ldz);
  auto V = [&](int64_t a, int64_t b) { return vv[a + L.ldv * b]; };
  auto Z = [&](int32_t c, int64_t a, int64_t b) {
    return total[static_cast<size_t>(L.z0 + c * L.ldz * L.ldz + a + L.ldz * b)];
  };
  // Slot of head parameter a in h_c, or -1.
  int32_t* const slot = x.T.slot;
  std::fill(slot, slot + static_cast<size_t>(nc) * std::max(nk, 1), -1);
  for (int32_t c = 0; c < nc; ++c)
    for (int32_t a = 0; a < nk; ++a) {
      const int32_t t = slot_of(c, a);
      if (t >= 0 && t < zk) slot[static_cast<size_t>(c) * nk + a] = t;
    }
  auto zslot = [&](int32_t c, int32_t a) { return slot[static_cast<size_t>(c) * nk + a]; };

  out.head = x.T.head;
  out.cross = x.T.cross;
  out.phi = x.T.phi;
  for (int32_t b = 0; b < nk; ++b)
    for (int32_t a = 0; a < nk; ++a) {
      double t = V(a, b);
      for (int32_t c = 0; c < nc; ++c) {
        const int32_t sa = zslot(c, a), sb = zslot(c, b);
        if (sa >= 0 && sb >= 0) t -= Z(c, sa, sb);
      }
      x.T.head[a + static_cast<size_t>(nk) * b] = t + total[static_cast<size_t>(L.x0 + a + nk * b)];
    }
  for (int32_t b = 0; b < np; ++b) {
    const int32_t c = phis[b].c - 1;
    for (int32_t a = 0; a < nk; ++a) {
      const int32_t sa = zslot(c, a);
      x.T.cross[a + static_cast<size_t>(nk) * b] =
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
      x.T.phi[a + static_cast<size_t>(np) * b] = t;
    }
  }
}

}  // namespace

int32_t sum_information(const mlworkspace& work, phi_list phis,
                        const dynamic_array<double, 4>& rho, int32_t g, int32_t np, int32_t nk,
                        int32_t zk, const head_slots& slot_of, const class_terms& terms,
                        information_sums& out, const char*& refused, error_type& err) {
  const int32_t nc = work.nc;
  // Each phi's place among the phi of its class, in parameter order.
  int64_t zmax = 0;
  for (int32_t c = 1; c <= nc; ++c) {
    int64_t m = 0;
    for (int32_t a = 0; a < np; ++a) m += phis[a].c == c ? 1 : 0;
    zmax = std::max(zmax, m);
  }
  const sums_layout L(nk, np, zk, zmax, work);
  const int64_t chunks = chunking(work.nkase).count;
  scratch_cuts measure;
  const totals_cuts counted(measure, L, np, chunks);
  double* const base = work.scratch.at_least<double>(scratch_piece::se_totals, measure.used(), err);
  if (base == nullptr) return -1;
  scratch_cuts cuts(base);
  const totals_cuts T(cuts, L, np, chunks);
  for (int32_t a = 0; a < np; ++a) {
    int32_t before = 0;
    for (int32_t e = 0; e < a; ++e) before += phis[e].c == phis[a].c ? 1 : 0;
    T.place[a] = before;
  }
  const sums_context x{work, phis, rho, g, np, nk, zk, L, T};

  if (sum_cases(x, terms, refused, err) != 0) return -1;
  if (refused == nullptr) assemble(x, slot_of, out);
  return 0;
}

}  // namespace zoq::estimation::stderr_detail
