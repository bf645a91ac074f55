// E-step: posteriors and the weighted log-likelihood. Latent class models go to lca_pass and
// models with status items to estep_times; the loop here serves what is left (one status at one
// time, no status items), in one parallel loop over the cases.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>

#include "core/errors/report.h"
#include "core/estimation/case_blocks.h"
#include "core/estimation/em.h"
#include "core/estimation/em_internal.h"
#include "core/estimation/estep_times.h"
#include "core/estimation/pass/pass.h"
#include "core/storage/allocation.h"

namespace zoq::estimation {

namespace {

// One scratch slot of slot doubles per thread of the team, kept across iterations.
int32_t thread_slots(mlworkspace& w, int64_t slot, int nth, error_type& err) {
  dynamic_array<double, 2>& slots = w.estep_slots;
  if (!slots.allocated() || slots.extent(1) < slot || slots.extent(2) < nth) {
    if (slot > INT32_MAX ||
        dynamic_allocation::dbl2_alloc(slots, static_cast<int32_t>(slot), nth, err, {}, {},
                                       "estep: scratch") != 0)
      return -1;
  }
  return 0;
}

// old_rho (nci, nc, nrcmax, nstr) with the classes innermost, so that a case's answer reaches
// every class's probability in one run; room for nblocks log-likelihoods follows it.
int32_t class_major_rho(mlworkspace& w, int64_t nblocks, error_type& err) {
  const int64_t nci = w.nci, nc = w.nc, nrcmax = w.nrcmax, nstr = w.nstr;
  const int64_t r_c = nci, r_k = r_c * nc, r_g = r_k * nrcmax;
  const int64_t len_rho = nci > 0 ? nstr * nci * nrcmax * nc : 0;
  if (detail::grow_scratch(w.estep_tables, len_rho + nblocks, err, "estep: tables") != 0) return -1;
  const double* rho_in = nci > 0 ? w.old_rho.data() : nullptr;
  double* const rho_t = w.estep_tables.data();
  for (int64_t g = 0; g < nstr && nci > 0; ++g)
    for (int64_t j = 0; j < nci; ++j)
      for (int64_t k = 0; k < nrcmax; ++k)
        for (int64_t c = 0; c < nc; ++c)
          rho_t[c + nc * (k + nrcmax * (j + nci * g))] = rho_in[j + r_c * c + r_k * k + r_g * g];
  return 0;
}

// Prevalence times the answered citems' probabilities, for each class of case i. The products
// are kept in registers, four classes at a time, not multiplied through memory item by item;
// each class still takes its factors in item order. rho_g is the group's class-major table.
void class_likelihoods(int64_t i, int64_t n, int32_t nc, int32_t nci, int64_t nrcmax,
                       const int32_t* y, const int32_t* nrc, const double* rho_g,
                       const double* gam, double* __restrict cls_lik) {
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
}

}  // namespace

int32_t estep(mlworkspace& w, error_type& err, posteriors_kept kept) {
  if (detail::latent_class_only(w) || detail::has_times(w))
    return detail::run_pass(w, detail::estep_request(w, kept), err);
  const int64_t n = w.nkase;
  // From here one status at one time and no status items.
  const int32_t nci = w.nci, nc = w.nc;
  if (n <= 0) {
    w.loglik = 0.0;
    return 0;
  }

  // Scratch layout of one slot: cls_lik (nc), patt_lik (nc).
  const int64_t len_cls = nc;
  const int64_t slot = slot_stride(2 * len_cls);
  // Log-likelihood of each block of cases, added in block order after the loop.
  const case_plan plan = plan_cases(detail::kCaseBlocks, n, 1, w.nthreads);
  const int64_t nblocks = plan.count;
  const int nth = plan.team;
  if (thread_slots(w, slot, nth, err) != 0) return -1;
  const int64_t slot_step = w.estep_slots.extent(1);
  double* const scratch = w.estep_slots.data();

  // Raw views; every array counts from 1 in each dimension.
  const int32_t* y = w.answers();
  const int32_t* strata = w.strata.data();
  const double* gam = w.gamma_by_kase.data();
  const double* del = w.delta_by_kase.data();
  const int32_t* nrc = nci > 0 ? w.nrc.data() : nullptr;
  const double* cw = w.combined_weight.data();
  const bool weighted = cases_weighted(w);
  double* pcls = w.post_cls.data();
  double* psta = w.post_cls_sta.data();

  const int64_t nrcmax = w.nrcmax;
  // delta_by_kase (nkase, 1, nc) and post_cls_sta (nkase, nc, 1, 1) have the shape of post_cls.

  // rho_t(c; k, j, g), then the blocks' log-likelihoods.
  if (class_major_rho(w, nblocks, err) != 0) return -1;
  double* const rho_t = w.estep_tables.data();
  double* const block_ll = rho_t + (nci > 0 ? int64_t{w.nstr} * nci * nrcmax * nc : 0);

  // A single block runs on the calling thread; the sums do not depend on the team.
  const bool ok = run_chunks(nth, nblocks, [&](int64_t blk, int t) {
    double* __restrict const cls_lik = scratch + slot_step * t;
    double* const patt = cls_lik + len_cls;
    double part = 0.0;
    for (int64_t i = plan.first(blk), last = plan.last(blk); i < last; ++i) {
      const int64_t g = strata[i] - 1;

      // 1. Class part.
      class_likelihoods(i, n, nc, nci, nrcmax, y, nrc, rho_t + nc * nrcmax * nci * g, gam,
                        cls_lik);

      // 2. to 5. The one status: its time-1 probability; the case likelihood.
      double denom = 0.0;
      for (int32_t c = 0; c < nc; ++c) {
        const double v = del[i + n * c] * cls_lik[c];
        patt[c] = v;
        denom += v;
      }

      // 6. A case likelihood below the normal range (or not a number) cannot be logged.
      if (!(denom >= DBL_MIN)) return false;

      // 7. Log-likelihood term.
      part += weighted ? std::log(denom) * cw[i] : std::log(denom);

      // 8. and 9. Posteriors of class, and of class and the one status.
      for (int32_t c = 0; c < nc; ++c) {
        const double v = patt[c] / denom;
        pcls[i + n * c] = v;
        psta[i + n * c] = v;
      }
    }
    block_ll[blk] = part;
    return true;
  });
  if (!ok) {
    report_error(err, location("estep", kModule), {}, kErrLogNonPos, "post_denom");
    return -1;
  }
  double total = 0.0;
  for (int64_t blk = 0; blk < nblocks; ++blk) total += block_ll[blk];
  w.loglik = total;
  return 0;
}

}  // namespace zoq::estimation
