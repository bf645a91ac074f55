// E-step of models with status items: for each case and class, scaled forward-backward
// recursions over the statuses of consecutive times, so that the work per case grows with
// nt * ns^2 (never with the ns^nt status sequences) and long sequences never underflow.
//
// Forward: a_1(s) = delta(s) e_1(s), a_t(s) = e_t(s) sum_r a^_{t-1}(r) tau(s <- r); each a_t is
// divided by its sum c_t, so the class likelihood is the class part times the product of the
// c_t. Backward: b^_nt = 1, b^_t(r) = sum_s tau(s <- r) e_{t+1}(s) b^_{t+1}(s) / c_{t+1}. Given
// the class, the status posterior at t is a^_t b^_t and the pair posterior a^_t(r) tau(s <- r)
// e_{t+1}(s) b^_{t+1}(s) / c_{t+1}; both are then weighted by the class posterior.
#include "core/estimation/estep_times.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdint>

#include "core/estimation/case_blocks.h"
#include "core/storage/allocation.h"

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

}  // namespace

int32_t estep_times(mlworkspace& w, error_type& err) {
  const int64_t n = w.nkase;
  const int32_t nci = w.nci, ni = w.ni, nt = w.nt, nc = w.nc, ns = w.ns;
  if (n <= 0) {
    w.loglik = 0.0;
    return 0;
  }
  const int64_t ntr = nt > 1 ? nt - 1 : 0;
  const int64_t nrcmax = w.nrcmax, nrsmax = w.nrsmax, nstr = w.nstr;
  const int nth = w.nthreads > 1 ? w.nthreads : 1;
  const int64_t nblocks = case_blocks(n);

  // One slot per thread: class parts (nc), class likelihood mantissas (nc) and exponents (nc),
  // emissions (ns, nt, nc), scaled forward values (ns, nt, nc), scale factors (nt, nc), and
  // two backward vectors and one work vector (ns each).
  const int64_t len_st = int64_t{ns} * nt * nc;
  const int64_t slot = round_to_line(3 * int64_t{nc} + 2 * len_st + int64_t{nt} * nc + 3 * int64_t{ns}) +
                       kLineDoubles;
  // Shared: the item-response tables with the latent index fastest, then the block sums.
  const int64_t len_rho = nci > 0 ? nstr * nci * nrcmax * nc : 0;
  const int64_t len_brho = ni > 0 ? nstr * nc * nt * ni * nrsmax * ns : 0;
  const int64_t shared = round_to_line(len_rho + len_brho + nblocks);
  const int64_t need = shared + slot * nth;
  if (!w.times_scratch.allocated() || w.times_scratch.extent(1) < need) {
    if (need > INT32_MAX) {
      set_error(err, kErrAlloc, {.where = where_text("dbl1_alloc", "dynamic_allocation"), .object_name = "estep: scratch"});
      return -1;
    }
    if (dynamic_allocation::dbl1_alloc(w.times_scratch, static_cast<int32_t>(need), err, {}, "estep: scratch") != 0)
      return -1;
  }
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
  const bool weighted = static_cast<bool>(w.aggregated) || static_cast<bool>(w.weighted);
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

#pragma omp parallel num_threads(nth) if (nth > 1 && nblocks > 1)
  {
    double* const base = slots + slot * omp_get_thread_num();
    double* __restrict const cls = base;
    double* __restrict const mant = cls + nc;
    double* __restrict const expo = mant + nc;
    double* __restrict const emis = expo + nc;
    double* __restrict const alpha = emis + len_st;
    double* __restrict const scale = alpha + len_st;
    double* __restrict bnext = scale + int64_t{nt} * nc;
    double* __restrict bcur = bnext + ns;
    double* __restrict const v = bcur + ns;

#pragma omp for schedule(dynamic, 1)
    for (int64_t blk = 0; blk < nblocks; ++blk) {
      double part = 0.0;
      const int64_t last = std::min(n, (blk + 1) * kCaseBlock);
      for (int64_t i = blk * kCaseBlock; i < last; ++i) {
        if (failed.load(std::memory_order_relaxed)) continue;
        const int64_t g = strata[i] - 1;

        // Class parts: prevalence times the answered class items' probabilities.
        const double* const rho_g = rho_t + nc * nrcmax * nci * g;
        for (int32_t c = 0; c < nc; ++c) {
          double p = 1.0;
          for (int32_t j = 0; j < nci; ++j) {
            const int32_t k = y[i + n * j];
            if (k <= 0 || k > nrc[j]) continue;
            p *= rho_g[nc * ((k - 1) + nrcmax * j) + c];
          }
          cls[c] = p * gam[i + n * c];
        }

        // Emissions: products of the answered status items for every status, time and class;
        // a missing answer is a factor 1.
        std::fill(emis, emis + len_st, 1.0);
        for (int32_t t = 0; t < nt; ++t)
          for (int32_t it = 0; it < ni; ++it) {
            const int32_t k = y[i + n * (nci + int64_t{t} * ni + it)];
            if (k <= 0 || k > nrs[it]) continue;
            for (int32_t c = 0; c < nc; ++c) {
              double* __restrict out = emis + ns * (t + int64_t{nt} * c);
              const double* __restrict b =
                  brho_t + ns * ((k - 1) + nrsmax * (it + ni * (t + int64_t{nt} * (c + nc * g))));
              for (int32_t s = 0; s < ns; ++s) out[s] *= b[s];
            }
          }

        // Forward, class by class. A class whose part or some scale factor is below the normal
        // range has likelihood 0 (its share of the case is below that range too); something
        // not a number fails the case.
        bool bad = false;
        int64_t emax = INT64_MIN;
        for (int32_t c = 0; c < nc; ++c) {
          const double* e = emis + int64_t{ns} * nt * c;
          double* al = alpha + int64_t{ns} * nt * c;
          double* sc = scale + int64_t{nt} * c;
          mant[c] = 0.0;
          if (!(cls[c] >= DBL_MIN)) {
            bad = bad || std::isnan(cls[c]);
            continue;
          }
          scaled_product prod;
          prod.mul(cls[c]);
          double sum = 0.0;
          for (int32_t s = 0; s < ns; ++s) sum += (al[s] = e[s] * del[i + d_s * s + d_c * c]);
          bool zero = false;
          for (int32_t t = 0;;) {
            if (!(sum >= DBL_MIN)) {
              bad = bad || std::isnan(sum);
              zero = true;
              break;
            }
            sc[t] = sum;
            prod.mul(sum);
            const double inv = 1.0 / sum;
            for (int32_t s = 0; s < ns; ++s) al[ns * int64_t{t} + s] *= inv;
            if (++t == nt) break;
            const double* prev = al + ns * int64_t{t - 1};
            double* cur = al + ns * int64_t{t};
            const double* et = e + ns * int64_t{t};
            const double* tk = tau + i + t_t * (t - 1) + t_c * c;
            sum = 0.0;
            for (int32_t a = 0; a < ns; ++a) {
              double acc = 0.0;
              for (int32_t r = 0; r < ns; ++r) acc += prev[r] * tk[t_to * a + t_from * r];
              sum += (cur[a] = acc * et[a]);
            }
          }
          if (zero) continue;
          prod.normalize();
          mant[c] = prod.m;
          expo[c] = static_cast<double>(prod.e);
          emax = std::max(emax, prod.e);
        }

        // Case likelihood and class posteriors, relative to the largest exponent.
        double total = 0.0;
        for (int32_t c = 0; c < nc; ++c) {
          if (mant[c] > 0.0) mant[c] = std::ldexp(mant[c], static_cast<int>(static_cast<int64_t>(expo[c]) - emax));
          total += mant[c];
        }
        if (bad || !(total > 0.0)) {
          if (!failed.exchange(true)) {
            set_error(err, kErrLogNonPos, {.where = where_text("estep", kModule), .object_name = "post_denom"});
          }
          continue;
        }
        const double ll = std::log(total) + static_cast<double>(emax) * M_LN2;
        part += weighted ? ll * cw[i] : ll;

        // Backward, class by class, writing the posteriors.
        for (int32_t c = 0; c < nc; ++c) {
          const double pc = mant[c] / total;
          pcls[i + n * c] = pc;
          double* const out_s = psta + i + ps_c * c;
          double* const out_a = padj != nullptr ? padj + i + pa_c * c : nullptr;
          if (pc == 0.0) {
            for (int64_t t = 0; t < nt; ++t)
              for (int32_t s = 0; s < ns; ++s) out_s[ps_s * s + ps_t * t] = 0.0;
            for (int64_t t = 0; t < ntr; ++t)
              for (int32_t b = 0; b < ns; ++b)
                for (int32_t a = 0; a < ns; ++a) out_a[pa_from * b + pa_to * a + pa_t * t] = 0.0;
            continue;
          }
          const double* e = emis + int64_t{ns} * nt * c;
          const double* al = alpha + int64_t{ns} * nt * c;
          const double* sc = scale + int64_t{nt} * c;
          for (int32_t s = 0; s < ns; ++s) {
            out_s[ps_s * s + ps_t * (nt - 1)] = pc * al[ns * int64_t{nt - 1} + s];
            bnext[s] = 1.0;
          }
          for (int64_t t = ntr - 1; t >= 0; --t) {
            const double inv = 1.0 / sc[t + 1];
            const double* et = e + ns * (t + 1);
            for (int32_t a = 0; a < ns; ++a) v[a] = et[a] * bnext[a] * inv;
            const double* tk = tau + i + t_t * t + t_c * c;
            const double* at = al + ns * t;
            for (int32_t r = 0; r < ns; ++r) {
              const double w_r = pc * at[r];
              double acc = 0.0;
              for (int32_t a = 0; a < ns; ++a) {
                const double x = tk[t_to * a + t_from * r] * v[a];
                acc += x;
                out_a[pa_from * r + pa_to * a + pa_t * t] = w_r * x;
              }
              bcur[r] = acc;
              out_s[ps_s * r + ps_t * t] = w_r * acc;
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
