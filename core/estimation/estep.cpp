// E-step: per-case likelihood over classes and latent status sequences, posteriors and the
// weighted log-likelihood, in one parallel loop over the cases.
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdint>

#include "core/errors/error.h"
#include "core/estimation/case_blocks.h"
#include "core/estimation/em.h"
#include "core/estimation/em_internal.h"
#include "core/estimation/estep_times.h"
#include "core/storage/allocation.h"

namespace zoq::estimation {

namespace {

// Slots are rounded up to whole cache lines and one line apart so that threads never share one.
using detail::kLineDoubles;

int64_t round_to_line(int64_t n) { return (n + kLineDoubles - 1) / kLineDoubles * kLineDoubles; }

}  // namespace

void release_estep_scratch(mlworkspace& w) {
  w.estep_slots.release();
  w.estep_tables.release();
  w.block_sums.release();
  w.lca_answers.release();
}

int32_t estep(mlworkspace& w, error_type& err) {
  if (detail::latent_class_only(w)) return detail::lca_pass(w, true, false, err);
  if (detail::has_times(w)) return detail::estep_times(w, err);
  const int64_t n = w.nkase;
  const int32_t nci = w.nci, ni = w.ni, nt = w.nt, nc = w.nc, ns = w.ns;
  const int32_t npatt = w.npatt;
  const int32_t n1 = w.npatt_less_one_time;
  const int32_t n2 = w.npatt_less_two_times;
  if (n <= 0) {
    w.loglik = 0.0;
    return 0;
  }

  // Scratch layout of one slot: cls_lik (nc), first_sta_lik (ns, nc), trans_lik (ns, ns, nt-1,
  // nc), patt_lik (nc, npatt), post_patt (nc, npatt), item products (ns, nt, nc).
  const int64_t ntr = nt > 1 ? nt - 1 : 0;
  const int64_t len_cls = nc, len_first = int64_t{ns} * nc, len_trans = int64_t{ns} * ns * ntr * nc;
  const int64_t len_patt = int64_t{nc} * npatt, len_items = int64_t{ns} * nt * nc;
  const int64_t slot = round_to_line(len_cls + len_first + len_trans + 2 * len_patt + len_items) +
                       kLineDoubles;
  // Log-likelihood of each block of cases, added in block order after the loop.
  const int64_t nblocks = detail::case_blocks(n);
  const int nth = detail::team_for(w.nthreads, nblocks);
  dynamic_array<double, 2>& slots = w.estep_slots;
  if (!slots.allocated() || slots.extent(1) < slot || slots.extent(2) < nth) {
    if (slot > INT32_MAX ||
        dynamic_allocation::dbl2_alloc(slots, static_cast<int32_t>(slot), nth, err, {}, {},
                                       "estep: scratch") != 0)
      return -1;
  }
  const int64_t slot_stride = slots.extent(1);
  double* const scratch = slots.data();

  // Raw views; every array counts from 1 in each dimension.
  const int32_t* y = w.y.data();
  const int32_t* strata = w.strata.data();
  const double* gam = w.gamma_by_kase.data();
  const double* del = w.delta_by_kase.data();
  const double* tau = ntr > 0 && w.tau_by_kase.allocated() ? w.tau_by_kase.data() : nullptr;
  const double* rho_in = nci > 0 ? w.old_rho.data() : nullptr;
  const double* brho_in = ni > 0 ? w.old_big_rho.data() : nullptr;
  const int32_t* loc = w.loc.data();
  const int32_t* ploc = w.patt_loc.data();
  const int32_t* padj = ntr > 0 ? w.patt_adj_loc.data() : nullptr;
  const int32_t* nrc = nci > 0 ? w.nrc.data() : nullptr;
  const int32_t* nrs = ni > 0 ? w.nrs.data() : nullptr;
  const double* cw = w.combined_weight.data();
  const bool weighted = static_cast<bool>(w.aggregated) || static_cast<bool>(w.weighted);
  double* pcls = w.post_cls.data();
  double* psta = w.post_cls_sta.data();
  double* padjs = ntr > 0 ? w.post_cls_adj_sta.data() : nullptr;

  const int64_t nrcmax = w.nrcmax, nrsmax = w.nrsmax;
  // Strides of old_rho (nci, nc, nrcmax, nstr) and old_big_rho (ni, ns, nrsmax, nt, nc, nstr).
  const int64_t r_c = nci, r_k = r_c * nc, r_g = r_k * nrcmax;
  const int64_t b_s = ni, b_k = b_s * ns, b_t = b_k * nrsmax, b_c = b_t * nt, b_g = b_c * nc;
  // Per-case arrays: delta_by_kase (nkase, ns, nc), tau_by_kase (nkase, ns, ns, nt-1, nc).
  const int64_t d_s = n, d_c = n * ns;
  const int64_t t_b = n, t_a = n * ns, t_t = t_a * ns, t_c = t_t * ntr;
  // Posteriors: post_cls_sta (nkase, nc, ns, nt), post_cls_adj_sta (nkase, nc, ns, ns, nt-1).
  const int64_t ps_c = n, ps_s = n * nc, ps_t = ps_s * ns;
  const int64_t pa_c = n, pa_a = n * nc, pa_b = pa_a * ns, pa_t = pa_b * ns;

  // rho_t(c; k, j, g) and brho_t(s; k, i, t, c, g).
  const int64_t nstr = w.nstr;
  const int64_t len_rho = nci > 0 ? nstr * nci * nrcmax * nc : 0;
  const int64_t len_brho = ni > 0 ? nstr * nc * nt * ni * nrsmax * ns : 0;
  if (detail::grow_scratch(w.estep_tables, len_rho + len_brho + nblocks, err, "estep: tables") != 0) return -1;
  double* const rho_t = w.estep_tables.data();
  double* const brho_t = rho_t + len_rho;
  double* const block_ll = brho_t + len_brho;
  for (int64_t g = 0; g < nstr && nci > 0; ++g)
    for (int64_t j = 0; j < nci; ++j)
      for (int64_t k = 0; k < nrcmax; ++k)
        for (int64_t c = 0; c < nc; ++c)
          rho_t[c + nc * (k + nrcmax * (j + nci * g))] = rho_in[j + r_c * c + r_k * k + r_g * g];
  for (int64_t g = 0; g < nstr && ni > 0; ++g)
    for (int64_t c = 0; c < nc; ++c)
      for (int64_t t = 0; t < nt; ++t)
        for (int64_t it = 0; it < ni; ++it)
          for (int64_t k = 0; k < nrsmax; ++k)
            for (int64_t s = 0; s < ns; ++s)
              brho_t[s + ns * (k + nrsmax * (it + ni * (t + nt * (c + nc * g))))] =
                  brho_in[it + b_s * s + b_k * k + b_t * t + b_c * c + b_g * g];

  std::atomic<bool> failed{false};

  // A single block runs on the calling thread; the sums do not depend on the team.
#pragma omp parallel num_threads(nth) if (nth > 1)
  {
    double* const base = scratch + slot_stride * omp_get_thread_num();
    double* __restrict const cls_lik = base;
    double* const first = cls_lik + len_cls;
    double* const trans = first + len_first;
    double* const patt = trans + len_trans;
    double* const post_patt = patt + len_patt;
    double* __restrict const items = post_patt + len_patt;

#pragma omp for schedule(dynamic, 1)
    for (int64_t blk = 0; blk < nblocks; ++blk) {
      double part = 0.0;
      const int64_t last = std::min(n, (blk + 1) * detail::kCaseBlock);
      for (int64_t i = blk * detail::kCaseBlock; i < last; ++i) {
        if (failed.load(std::memory_order_relaxed)) continue;
        const int64_t g = strata[i] - 1;

        // 1. Class part: prevalence times the answered citems' probabilities. The products
        // are kept in registers, four classes at a time, not multiplied through memory item
        // by item; each class still takes its factors in item order.
        const double* const rho_g = rho_t + nc * nrcmax * nci * g;
        int32_t c0 = 0;
        for (; c0 + 4 <= nc; c0 += 4) {
          double v0 = 1.0, v1 = 1.0, v2 = 1.0, v3 = 1.0;
          for (int32_t j = 0; j < nci; ++j) {
            const int32_t k = y[i + n * j];
            if (k <= 0 || k > nrc[j]) continue;
            const double* r = rho_g + nc * ((k - 1) + nrcmax * j) + c0;
            v0 *= r[0];
            v1 *= r[1];
            v2 *= r[2];
            v3 *= r[3];
          }
          cls_lik[c0] = v0 * gam[i + n * c0];
          cls_lik[c0 + 1] = v1 * gam[i + n * (c0 + 1)];
          cls_lik[c0 + 2] = v2 * gam[i + n * (c0 + 2)];
          cls_lik[c0 + 3] = v3 * gam[i + n * (c0 + 3)];
        }
        for (; c0 < nc; ++c0) {
          double v = 1.0;
          for (int32_t j = 0; j < nci; ++j) {
            const int32_t k = y[i + n * j];
            if (k <= 0 || k > nrc[j]) continue;
            v *= rho_g[nc * ((k - 1) + nrcmax * j) + c0];
          }
          cls_lik[c0] = v * gam[i + n * c0];
        }

        // Products of the answered sitems for every status, time and class.
        for (int64_t e = 0; e < len_items; ++e) items[e] = 1.0;
        for (int32_t t = 0; t < nt; ++t)
          for (int32_t it = 0; it < ni; ++it) {
            const int32_t k = y[i + n * (nci + int64_t{t} * ni + it)];
            if (k <= 0 || k > nrs[it]) continue;
            for (int32_t c = 0; c < nc; ++c) {
              double* __restrict out = items + ns * (t + int64_t{nt} * c);
              const double* __restrict b =
                  brho_t + ns * ((k - 1) + nrsmax * (it + ni * (t + int64_t{nt} * (c + nc * g))));
              for (int32_t s = 0; s < ns; ++s) out[s] *= b[s];
            }
          }

        // 2. and 3. Time-1 status parts and transition parts.
        for (int32_t c = 0; c < nc; ++c) {
          const double* it1 = items + ns * (int64_t{nt} * c);
          for (int32_t s = 0; s < ns; ++s) first[s + int64_t{ns} * c] = it1[s] * del[i + d_s * s + d_c * c];
          for (int64_t t = 1; t < nt; ++t) {
            const double* itt = items + ns * (t + int64_t{nt} * c);
            double* tr = trans + int64_t{ns} * ns * ((t - 1) + ntr * c);
            const double* tk = tau + i + t_t * (t - 1) + t_c * c;
            for (int32_t b = 0; b < ns; ++b)    // status at t-1
              for (int32_t a = 0; a < ns; ++a)  // status at t
                tr[a + int64_t{ns} * b] = itt[a] * tk[t_b * a + t_a * b];
          }
        }

        // 4. and 5. Sequence likelihoods and the case likelihood.
        double denom = 0.0;
        for (int32_t c = 0; c < nc; ++c) {
          const double* tr = trans + int64_t{ns} * ns * ntr * c;
          for (int32_t p = 0; p < npatt; ++p) {
            int32_t prev = loc[p] - 1;
            double v = first[prev + int64_t{ns} * c] * cls_lik[c];
            for (int64_t t = 1; t < nt; ++t) {
              const int32_t cur = loc[p + int64_t{npatt} * t] - 1;
              v *= tr[cur + int64_t{ns} * prev + int64_t{ns} * ns * (t - 1)];
              prev = cur;
            }
            patt[c + int64_t{nc} * p] = v;
            denom += v;
          }
        }

        // 6. A case likelihood below the normal range (or not a number) cannot be logged.
        if (!(denom >= DBL_MIN)) {
          if (!failed.exchange(true)) {
            set_error(err, kErrLogNonPos, {.where = where_text("estep", kModule), .object_name = "post_denom"});
          }
          continue;
        }

        // 7. Log-likelihood term.
        part += weighted ? std::log(denom) * cw[i] : std::log(denom);

        // 8. Posteriors of class and sequence.
        for (int32_t c = 0; c < nc; ++c) {
          double s = 0.0;
          for (int32_t p = 0; p < npatt; ++p) {
            const double v = patt[c + int64_t{nc} * p] / denom;
            post_patt[c + int64_t{nc} * p] = v;
            s += v;
          }
          pcls[i + n * c] = s;
        }

        // 9. Status posteriors at each time.
        for (int32_t c = 0; c < nc; ++c)
          for (int32_t t = 0; t < nt; ++t)
            for (int32_t s = 0; s < ns; ++s) {
              const int32_t* pl = ploc + int64_t{n1} * (s + int64_t{ns} * t);
              double acc = 0.0;
              for (int32_t m = 0; m < n1; ++m) acc += post_patt[c + int64_t{nc} * (pl[m] - 1)];
              psta[i + ps_c * c + ps_s * s + ps_t * t] = acc;
            }

        // 10. Adjacent status pairs.
        for (int32_t c = 0; c < nc; ++c)
          for (int64_t t = 0; t < ntr; ++t)
            for (int32_t a = 0; a < ns; ++a)
              for (int32_t b = 0; b < ns; ++b) {
                const int32_t* pl = padj + int64_t{n2} * (b + int64_t{ns} * (a + int64_t{ns} * t));
                double acc = 0.0;
                for (int32_t m = 0; m < n2; ++m) acc += post_patt[c + int64_t{nc} * (pl[m] - 1)];
                padjs[i + pa_c * c + pa_a * a + pa_b * b + pa_t * t] = acc;
              }
      }
      block_ll[blk] = part;
    }
  }

  if (failed.load()) return -1;
  double total = 0.0;
  for (int64_t blk = 0; blk < nblocks; ++blk) total += block_ll[blk];
  w.loglik = total;
  return 0;
}

}  // namespace zoq::estimation
