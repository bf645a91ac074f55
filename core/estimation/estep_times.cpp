// E-step of models with status items: for each case and class, scaled forward-backward
// recursions over the statuses of consecutive times, so that the work per case grows with
// nt * ns^2 (never with the ns^nt status sequences) and long sequences never underflow.
//
// Forward: a_1(s) = delta(s) e_1(s), a_t(s) = e_t(s) sum_r a^_{t-1}(r) tau(s <- r); each a_t is
// divided by its sum c_t, so the class likelihood is the class part times the product of the
// c_t. Backward: b^_nt = 1, b^_t(r) = sum_s tau(s <- r) e_{t+1}(s) b^_{t+1}(s) / c_{t+1}. Given
// the class, the status posterior at t is a^_t b^_t and the pair posterior a^_t(r) tau(s <- r)
// e_{t+1}(s) b^_{t+1}(s) / c_{t+1}; both are then weighted by the class posterior. Each case is
// computed alone (the same bits whichever cases share its group of lanes); the log-likelihood
// is summed in case order within blocks and the blocks in order, at any team size.
#include "core/estimation/estep_times.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <numbers>

#include "core/estimation/case_blocks.h"

namespace zoq::estimation::detail {

namespace {

int64_t round_to_line(int64_t n) { return (n + kLineDoubles - 1) / kLineDoubles * kLineDoubles; }

// Running product of factors in (0, 1] kept as mantissa times 2^exponent, so that the
// likelihood of a long sequence is never rounded to 0.
struct scaled_product {
  double m = 1.0;
  int64_t e = 0;
  void mul(double f) {
    if (f >= 0x1p-400) {
      m *= f;
    } else {
      int fe = 0;
      m *= std::frexp(f, &fe);
      e += fe;
    }
    if (m < 0x1p-400) {
      m *= 0x1p400;
      e -= 400;
    }
  }
  // Mantissa in [0.5, 1).
  void normalize() {
    int fe = 0;
    m = std::frexp(m, &fe);
    e += fe;
  }
};

// Cases handled side by side: every per-case array has the case index fastest, so the
// recursions read and write whole runs of consecutive cases. Divides kCaseBlock.
constexpr int64_t kLanes = 8;
static_assert(kCaseBlock % kLanes == 0);
// Most transition values (times the lanes) a thread keeps between the two passes.
constexpr int64_t kKeptTransitions = int64_t{1} << 15;

}  // namespace

int32_t estep_times(mlworkspace& w, error_type& err) {
  const int64_t n = w.nkase;
  const int32_t nci = w.nci, ni = w.ni, nt = w.nt, nc = w.nc, ns = w.ns;
  if (n <= 0) {
    w.loglik = 0.0;
    return 0;
  }
  constexpr int64_t L = kLanes;
  const int64_t ntr = nt > 1 ? nt - 1 : 0;
  const int64_t nrcmax = w.nrcmax, nrsmax = w.nrsmax, nstr = w.nstr;
  const int64_t nblocks = case_blocks(n);
  const int nth = team_for(w.nthreads, nblocks);

  // One slot per thread, every entry L wide (one value per case of a group of lanes): class
  // parts, class likelihood mantissas and exponents (nc each), emissions and scaled forward
  // values (ns, nt, nc each), scale factors (nt, nc), two backward vectors and one work vector
  // (ns each), and the kept transitions (s_to, s_from, nt-1, nc).
  const int64_t len_st = int64_t{ns} * nt * nc;
  // The forward pass keeps the transitions of its cases for the backward pass when they are
  // few (a memory pass saved); with many statuses the backward pass reads them again.
  const int64_t len_tr = int64_t{ns} * ns * ntr * nc;
  const bool keep_tau = L * len_tr <= kKeptTransitions;
  const int64_t slot = round_to_line(L * (3 * int64_t{nc} + 2 * len_st + int64_t{nt} * nc + 3 * int64_t{ns} +
                                          (keep_tau ? len_tr : 0))) +
                       kLineDoubles;
  // Shared: the item-response tables with the latent index fastest, then the block sums.
  const int64_t len_rho = nci > 0 ? nstr * nci * nrcmax * nc : 0;
  const int64_t len_brho = ni > 0 ? nstr * nc * nt * ni * nrsmax * ns : 0;
  const int64_t shared = round_to_line(len_rho + len_brho + nblocks);
  const int64_t need = shared + slot * nth;
  if (grow_scratch(w.times_scratch, need, err, "estep: scratch") != 0) return -1;
  double* const rho_t = w.times_scratch.data();
  double* const brho_t = rho_t + len_rho;
  double* const block_ll = brho_t + len_brho;
  double* const slots = rho_t + shared;

  const auto* y = w.y.data();
  const int32_t* strata = w.strata.data();
  const double* gam = w.gamma_by_kase.data();
  const double* del = w.delta_by_kase.data();
  const double* tau = ntr > 0 ? w.tau_by_kase.data() : nullptr;
  const int32_t* nrc = nci > 0 ? w.nrc.data() : nullptr;
  const int32_t* nrs = ni > 0 ? w.nrs.data() : nullptr;
  const double* cw = w.combined_weight.data();
  const bool weighted = cases_weighted(w);
  double* const pcls = w.post_cls.data();
  double* const psta = w.post_cls_sta.data();
  double* const padj = ntr > 0 ? w.post_cls_adj_sta.data() : nullptr;

  // Per-case arrays: delta_by_kase (nkase, ns, nc), tau_by_kase (nkase, s_to, s_from, nt-1, nc).
  const int64_t d_s = n, d_c = n * ns;
  const int64_t t_to = n, t_from = n * ns, t_t = t_from * ns, t_c = t_t * ntr;
  // Posteriors: post_cls_sta (nkase, nc, ns, nt), post_cls_adj_sta (nkase, nc, s_from, s_to, nt-1).
  const int64_t ps_c = n, ps_s = n * nc, ps_t = ps_s * ns;
  const int64_t pa_c = n, pa_from = n * nc, pa_to = pa_from * ns, pa_t = pa_to * ns;

  if (nci > 0) {
    const double* rho_in = w.old_rho.data();
    const int64_t r_c = nci, r_k = r_c * nc, r_g = r_k * nrcmax;
    for (int64_t g = 0; g < nstr; ++g)
      for (int64_t j = 0; j < nci; ++j)
        for (int64_t k = 0; k < nrcmax; ++k)
          for (int64_t c = 0; c < nc; ++c)
            rho_t[c + nc * (k + nrcmax * (j + nci * g))] = rho_in[j + r_c * c + r_k * k + r_g * g];
  }
  if (ni > 0) {
    const double* brho_in = w.old_big_rho.data();
    const int64_t b_s = ni, b_k = b_s * ns, b_t = b_k * nrsmax, b_c = b_t * nt, b_g = b_c * nc;
    for (int64_t g = 0; g < nstr; ++g)
      for (int64_t c = 0; c < nc; ++c)
        for (int64_t t = 0; t < nt; ++t)
          for (int64_t it = 0; it < ni; ++it)
            for (int64_t k = 0; k < nrsmax; ++k)
              for (int64_t s = 0; s < ns; ++s)
                brho_t[s + ns * (k + nrsmax * (it + ni * (t + nt * (c + nc * g))))] =
                    brho_in[it + b_s * s + b_k * k + b_t * t + b_c * c + b_g * g];
  }

  std::atomic<bool> failed{false};

#pragma omp parallel num_threads(nth) if (nth > 1)
  {
    double* const base = slots + slot * omp_get_thread_num();
    double* __restrict const cls = base;
    double* __restrict const mant = cls + L * nc;
    double* __restrict const expo = mant + L * nc;
    double* __restrict const emis = expo + L * nc;
    double* __restrict const alpha = emis + L * len_st;
    double* __restrict const scale = alpha + L * len_st;
    double* __restrict bnext = scale + L * nt * nc;
    double* __restrict bcur = bnext + L * ns;
    double* __restrict const v = bcur + L * ns;
    double* __restrict const kept = v + L * ns;

#pragma omp for schedule(dynamic, 1)
    for (int64_t blk = 0; blk < nblocks; ++blk) {
      double part = 0.0;
      const int64_t last = std::min(n, (blk + 1) * kCaseBlock);
      for (int64_t i0 = blk * kCaseBlock; i0 < last; i0 += L) {
        if (failed.load(std::memory_order_relaxed)) break;
        const int64_t nb = std::min(L, last - i0);

        // Class parts: prevalence times the answered class items' probabilities.
        for (int64_t b = 0; b < nb; ++b) {
          const int64_t i = i0 + b;
          const double* const rho_g = rho_t + nc * nrcmax * nci * (strata[i] - 1);
          for (int32_t c = 0; c < nc; ++c) {
            double p = 1.0;
            for (int32_t j = 0; j < nci; ++j) {
              const int32_t k = y[i + n * j];
              if (k <= 0 || k > nrc[j]) continue;
              p *= rho_g[nc * ((k - 1) + nrcmax * j) + c];
            }
            cls[L * c + b] = p * gam[i + n * c];
          }
        }

        // Emissions (s, t, c; lanes): products of the answered status items; a missing answer
        // is a factor 1.
        std::fill(emis, emis + L * len_st, 1.0);
        for (int32_t t = 0; t < nt; ++t)
          for (int32_t it = 0; it < ni; ++it) {
            const auto* col = y + i0 + n * (nci + int64_t{t} * ni + it);
            for (int64_t b = 0; b < nb; ++b) {
              const int32_t k = col[b];
              if (k <= 0 || k > nrs[it]) continue;
              const int64_t g = strata[i0 + b] - 1;
              for (int32_t c = 0; c < nc; ++c) {
                double* out = emis + L * ns * (t + int64_t{nt} * c) + b;
                const double* bp = brho_t + ns * ((k - 1) + nrsmax * (it + ni * (t + int64_t{nt} * (c + nc * g))));
                for (int32_t s = 0; s < ns; ++s) out[L * s] *= bp[s];
              }
            }
          }

        // Forward, class by class. A class whose part or some scale factor is below the normal
        // range has likelihood 0 in that case (its share is below that range too); something
        // not a number fails the case.
        bool bad[L] = {};
        for (int32_t c = 0; c < nc; ++c) {
          const double* e = emis + L * ns * nt * c;
          double* al = alpha + L * ns * nt * c;
          double* sc = scale + L * nt * c;
          scaled_product prod[L];
          bool live[L];
          for (int64_t b = 0; b < nb; ++b) {
            const double x = cls[L * c + b];
            live[b] = x >= DBL_MIN;
            bad[b] = bad[b] || std::isnan(x);
            if (live[b]) prod[b].mul(x);
          }
          for (int32_t s = 0; s < ns; ++s) {
            const double* dcol = del + i0 + d_s * s + d_c * c;
            for (int64_t b = 0; b < nb; ++b) al[L * s + b] = e[L * s + b] * dcol[b];
          }
          for (int32_t t = 0;;) {
            double* at = al + L * ns * t;
            double sum[L] = {};
            for (int32_t s = 0; s < ns; ++s)
              for (int64_t b = 0; b < nb; ++b) sum[b] += at[L * s + b];
            double inv[L];
            for (int64_t b = 0; b < nb; ++b) {
              if (!(sum[b] >= DBL_MIN)) {
                bad[b] = bad[b] || std::isnan(sum[b]);
                live[b] = false;
                sum[b] = 1.0;  // keeps the dead lane's arithmetic finite
              }
              sc[L * t + b] = sum[b];
              if (live[b]) prod[b].mul(sum[b]);
              inv[b] = 1.0 / sum[b];
            }
            for (int32_t s = 0; s < ns; ++s)
              for (int64_t b = 0; b < nb; ++b) at[L * s + b] *= inv[b];
            if (++t == nt) break;
            const double* prev = at;
            double* __restrict cur = al + L * ns * t;
            const double* et = e + L * ns * t;
            std::fill(cur, cur + L * ns, 0.0);
            for (int32_t r = 0; r < ns; ++r)
              for (int32_t a = 0; a < ns; ++a) {
                const double* tcol = tau + i0 + t_to * a + t_from * r + t_t * (t - 1) + t_c * c;
                if (keep_tau) {
                  double* k = kept + L * (a + ns * (r + ns * ((t - 1) + ntr * c)));
                  for (int64_t b = 0; b < nb; ++b) k[b] = tcol[b];
                }
                for (int64_t b = 0; b < nb; ++b) cur[L * a + b] += prev[L * r + b] * tcol[b];
              }
            for (int32_t a = 0; a < ns; ++a)
              for (int64_t b = 0; b < nb; ++b) cur[L * a + b] *= et[L * a + b];
          }
          for (int64_t b = 0; b < nb; ++b) {
            if (live[b]) prod[b].normalize();
            mant[L * c + b] = live[b] ? prod[b].m : 0.0;
            expo[L * c + b] = static_cast<double>(prod[b].e);
          }
        }

        // Case likelihoods and class posteriors (in place of the mantissas), relative to the
        // largest exponent; the log-likelihood in case order.
        for (int64_t b = 0; b < nb; ++b) {
          int64_t emax = INT64_MIN;
          for (int32_t c = 0; c < nc; ++c)
            if (mant[L * c + b] > 0.0) emax = std::max(emax, static_cast<int64_t>(expo[L * c + b]));
          double total = 0.0;
          for (int32_t c = 0; c < nc; ++c) {
            double& m = mant[L * c + b];
            if (m > 0.0) m = std::ldexp(m, static_cast<int>(static_cast<int64_t>(expo[L * c + b]) - emax));
            total += m;
          }
          if (bad[b] || !(total > 0.0)) {
            if (!failed.exchange(true)) {
              set_error(err, kErrLogNonPos, {.where = where_text("estep", kModule), .object_name = "post_denom"});
            }
            total = 1.0;  // the pass fails; the lane's posteriors are not read
          }
          const double ll = std::log(total) + static_cast<double>(emax) * std::numbers::ln2;
          part += weighted ? ll * cw[i0 + b] : ll;
          for (int32_t c = 0; c < nc; ++c) {
            mant[L * c + b] /= total;
            pcls[i0 + b + n * c] = mant[L * c + b];
          }
        }

        // Backward, class by class, writing the posteriors.
        for (int32_t c = 0; c < nc; ++c) {
          const double* pc = mant + L * c;
          const double* e = emis + L * ns * nt * c;
          const double* al = alpha + L * ns * nt * c;
          const double* sc = scale + L * nt * c;
          for (int32_t s = 0; s < ns; ++s) {
            double* out = psta + i0 + ps_c * c + ps_s * s + ps_t * (nt - 1);
            const double* a_last = al + L * (ns * int64_t{nt - 1} + s);
            for (int64_t b = 0; b < nb; ++b) {
              out[b] = pc[b] * a_last[b];
              bnext[L * s + b] = 1.0;
            }
          }
          for (int64_t t = ntr - 1; t >= 0; --t) {
            const double* et = e + L * ns * (t + 1);
            const double* st = sc + L * (t + 1);
            for (int32_t a = 0; a < ns; ++a)
              for (int64_t b = 0; b < nb; ++b) v[L * a + b] = et[L * a + b] * bnext[L * a + b] * (1.0 / st[b]);
            const double* at = al + L * ns * t;
            for (int32_t r = 0; r < ns; ++r) {
              double wr[L], acc[L] = {};
              for (int64_t b = 0; b < nb; ++b) wr[b] = pc[b] * at[L * r + b];
              for (int32_t a = 0; a < ns; ++a) {
                const double* tcol = keep_tau ? kept + L * (a + ns * (r + ns * (t + ntr * c)))
                                              : tau + i0 + t_to * a + t_from * r + t_t * t + t_c * c;
                double* pair = padj + i0 + pa_c * c + pa_from * r + pa_to * a + pa_t * t;
                const double* va = v + L * a;
                for (int64_t b = 0; b < nb; ++b) {
                  const double x = tcol[b] * va[b];
                  acc[b] += x;
                  pair[b] = wr[b] * x;
                }
              }
              double* out = psta + i0 + ps_c * c + ps_s * r + ps_t * t;
              for (int64_t b = 0; b < nb; ++b) {
                bcur[L * r + b] = acc[b];
                out[b] = wr[b] * acc[b];
              }
            }
            std::swap(bnext, bcur);
          }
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

}  // namespace zoq::estimation::detail
