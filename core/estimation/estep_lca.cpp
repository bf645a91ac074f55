// The latent class path: E-step and M-step numerators of a model without status items in one
// pass over the cases. The answers are read from a one-byte copy, case by case; the item-response
// tables hold a row of ones for a missing answer, so the inner loop has no branch; the expected
// counts of a missing answer are gathered as posterior mass per item and class and spread over
// the categories by the old probabilities once, after the pass.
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
#include "core/estimation/mstep_restricted.h"
#include "core/storage/allocation.h"

namespace zoq::estimation::detail {

namespace {

constexpr int32_t kMaxClasses = 100;

// What one pass reads and where it writes; every index 0-based.
struct lca_layout {
  int64_t n = 0;
  int32_t nci = 0, nc = 0;
  int64_t k1 = 0;     // categories per item in the tables: nrcmax + 1, missing first
  int64_t tab_g = 0;  // table doubles per group: nci * k1 * nc
  const uint8_t* ans = nullptr;     // (nci, n): answer of case i at ans[j + nci * i], 0 missing
  const int32_t* nrc = nullptr;
  const double* tables = nullptr;     // (nc, k1, nci, nstr)
  const double* gam_group = nullptr;  // (nc, nstr), or null: per case from gam_case
  const double* gam_case = nullptr;   // (n, nc)
  const double* cw = nullptr;         // weights, null when unweighted
  double* post = nullptr;             // (n, nc), null when not wanted
  double* post_sta = nullptr;         // (n, nc), null when not wanted
  bool sums = false;
};

// Cases cases[first..last) of group g (case m itself when `cases` is null): log-likelihood into
// `ll`; with sums, into acc the group's expected counts (tab_g doubles laid as the tables; the
// row of the missing answer is scratch), class totals (nc) and size (1), all zeroed. The counts
// of an unanswered item are its old probabilities times the posterior (times the weight), as
// in mstep_rho. False when a case likelihood cannot be logged. NC > 0 fixes the number of
// classes at compile time.
template <int NC>
bool run_cases(const lca_layout& a, int64_t g, const int32_t* cases, int64_t first, int64_t last,
               double* acc, double& ll) {
  const int32_t nc = NC > 0 ? NC : a.nc;
  const int32_t nci = a.nci;
  const int64_t n = a.n, k1nc = a.k1 * nc;
  const double* tg = a.tables + a.tab_g * g;
  double part = 0.0;
  // The rest of case i from its item products v: prevalences, likelihood, posteriors, counts.
  auto finish = [&](int64_t i, const uint8_t* yi, bool missing, double* v) {
    double pw[NC > 0 ? NC : kMaxClasses];
    if (a.gam_group != nullptr) {
      const double* gm = a.gam_group + int64_t{nc} * g;
      for (int32_t c = 0; c < nc; ++c) v[c] *= gm[c];
    } else {
      for (int32_t c = 0; c < nc; ++c) v[c] *= a.gam_case[i + n * c];
    }
    double denom = 0.0;
    for (int32_t c = 0; c < nc; ++c) denom += v[c];
    if (!(denom >= DBL_MIN)) return false;
    const double wt = a.cw != nullptr ? a.cw[i] : 1.0;
    part += a.cw != nullptr ? std::log(denom) * wt : std::log(denom);
    for (int32_t c = 0; c < nc; ++c) v[c] /= denom;
    if (a.post != nullptr)
      for (int32_t c = 0; c < nc; ++c) a.post[i + n * c] = v[c];
    if (a.post_sta != nullptr)
      for (int32_t c = 0; c < nc; ++c) a.post_sta[i + n * c] = v[c];
    if (!a.sums) return true;
    for (int32_t c = 0; c < nc; ++c) pw[c] = a.cw != nullptr ? v[c] * wt : v[c];
    for (int32_t j = 0; j < nci; ++j) {
      double* r = acc + k1nc * j + int64_t{nc} * yi[j];
      for (int32_t c = 0; c < nc; ++c) r[c] += pw[c];
    }
    if (missing) {
      for (int32_t j = 0; j < nci; ++j) {
        if (yi[j] != 0) continue;
        for (int32_t k = 1; k <= a.nrc[j]; ++k) {
          double* r = acc + k1nc * j + int64_t{nc} * k;
          const double* o = tg + k1nc * j + int64_t{nc} * k;
          for (int32_t c = 0; c < nc; ++c) {
            double t = o[c] * v[c];
            if (a.cw != nullptr) t *= wt;
            r[c] += t;
          }
        }
      }
    }
    double* tot = acc + a.tab_g;
    for (int32_t c = 0; c < nc; ++c) tot[c] += pw[c];
    tot[nc] += wt;
    return true;
  };
  // Two cases at a time: each class's product over the items is a chain of dependent
  // multiplications, and two independent chains keep the multiplier busy. Each case still
  // takes its factors in item order, and the cases are finished in case order.
  double v0[NC > 0 ? NC : kMaxClasses], v1[NC > 0 ? NC : kMaxClasses];
  for (int64_t m = first; m < last; m += 2) {
    const bool pair = m + 1 < last;
    const int64_t i0 = cases != nullptr ? cases[m] - 1 : m;
    const int64_t i1 = !pair ? i0 : cases != nullptr ? cases[m + 1] - 1 : m + 1;
    const uint8_t* y0 = a.ans + int64_t{nci} * i0;
    const uint8_t* y1 = a.ans + int64_t{nci} * i1;
    for (int32_t c = 0; c < nc; ++c) v0[c] = v1[c] = 1.0;
    uint32_t miss0 = 0, miss1 = 0;
    for (int32_t j = 0; j < nci; ++j) {
      miss0 |= y0[j] == 0;
      miss1 |= y1[j] == 0;
      const double* r0 = tg + k1nc * j + int64_t{nc} * y0[j];
      const double* r1 = tg + k1nc * j + int64_t{nc} * y1[j];
      for (int32_t c = 0; c < nc; ++c) {
        v0[c] *= r0[c];
        v1[c] *= r1[c];
      }
    }
    if (!finish(i0, y0, miss0 != 0, v0) || (pair && !finish(i1, y1, miss1 != 0, v1))) {
      ll = part;
      return false;
    }
  }
  ll = part;
  return true;
}

using case_runner = bool (*)(const lca_layout&, int64_t, const int32_t*, int64_t, int64_t,
                            double*, double&);

case_runner runner_for(int32_t nc) {
  switch (nc) {
    case 1: return run_cases<1>;
    case 2: return run_cases<2>;
    case 3: return run_cases<3>;
    case 4: return run_cases<4>;
    case 5: return run_cases<5>;
    case 6: return run_cases<6>;
    case 8: return run_cases<8>;
    default: return run_cases<0>;
  }
}

// The one-byte answers, made once per load: an answer outside 1..nrc(j) counts as missing, as
// in the general E-step.
int32_t compact_answers(mlworkspace& w, error_type& err) {
  const int64_t n = w.nkase, nci = w.nci;
  dynamic_array<uint8_t, 1>& a = w.lca_answers;
  if (a.allocated() && a.size() == n * nci) return 0;
  const int64_t lb[1] = {1}, ext[1] = {n * nci};
  if (a.allocate(lb, ext) != 0) {
    set_error(err, kErrAlloc, {.where = where_text("estep", kModule), .object_name = "estep: answers"});
    return -1;
  }
  const int32_t* y = w.y.data();
  const int32_t* nrc = w.nrc.data();
  uint8_t* out = a.data();
  for (int64_t i = 0; i < n; ++i)
    for (int64_t j = 0; j < nci; ++j) {
      const int32_t k = y[i + n * j];
      out[j + nci * i] = static_cast<uint8_t>(k >= 1 && k <= nrc[j] ? k : 0);
    }
  return 0;
}

}  // namespace

int32_t lca_pass(mlworkspace& w, bool posteriors, bool numerators, error_type& err) {
  const int64_t n = w.nkase;
  const int32_t nci = w.nci, nc = w.nc, nstr = w.nstr;
  if (n <= 0) {
    w.loglik = 0.0;
    return 0;
  }
  if (nc > kMaxClasses || w.nrcmax > 254) {
    set_error(err, kErrOwnText, {.where = where_text("estep", kModule), .text1 = "Too many classes or categories."});
    return -1;
  }
  if (compact_answers(w, err) != 0) return -1;

  lca_layout a;
  a.n = n;
  a.nci = nci;
  a.nc = nc;
  a.k1 = int64_t{w.nrcmax} + 1;
  a.tab_g = int64_t{nci} * a.k1 * nc;
  a.sums = numerators;
  const int64_t len_g = a.tab_g + nc + 1;

  // Tables (nc, k1, nci, nstr) with a row of ones for the missing answer, then the group sums.
  const int64_t len_tab = a.tab_g * nstr;
  if (grow_scratch(w.estep_tables, len_tab + len_g * nstr, err, "estep: tables") != 0) return -1;
  double* const tab = w.estep_tables.data();
  double* const totals = tab + len_tab;
  const double* rho = w.old_rho.data();
  const int64_t r_c = nci, r_k = r_c * nc, r_g = r_k * w.nrcmax;
  for (int64_t g = 0; g < nstr; ++g)
    for (int64_t j = 0; j < nci; ++j) {
      double* t = tab + a.tab_g * g + a.k1 * nc * j;
      for (int64_t c = 0; c < nc; ++c) t[c] = 1.0;
      for (int64_t k = 0; k < w.nrcmax; ++k)
        for (int64_t c = 0; c < nc; ++c) t[nc * (k + 1) + c] = rho[j + r_c * c + r_k * k + r_g * g];
    }

  a.ans = w.lca_answers.data();
  a.nrc = w.nrc.data();
  a.tables = tab;
  // Without covariates a case's class probabilities are its group's.
  if (w.ncov <= 0) a.gam_group = w.new_gamma.data();
  else a.gam_case = w.gamma_by_kase.data();
  const bool weighted = cases_weighted(w);
  a.cw = weighted ? w.combined_weight.data() : nullptr;
  if (posteriors) {
    a.post = w.post_cls.data();
    a.post_sta = w.post_cls_sta.allocated() ? w.post_cls_sta.data() : nullptr;
  }

  // Each group's cases in chunks of whole blocks, sized from the group's number of cases only,
  // as blocked_sum cuts them; each chunk's log-likelihood and sums on a line-aligned slot.
  const int64_t width = numerators ? len_g : 0;
  const int64_t stride = (width + 1 + kLineDoubles - 1) / kLineDoubles * kLineDoubles + kLineDoubles;
  const int32_t* by_group = w.kase_by_str.data();
  const int64_t ld_group = w.max_kase_by_str;
  auto group_size = [&](int64_t g) -> int64_t { return nstr == 1 ? n : w.nkase_by_str.data()[g]; };
  auto chunk_size = [&](int64_t g) {
    return kCaseBlock * std::max<int64_t>(1, (case_blocks(group_size(g)) + kMaxChunks - 1) / kMaxChunks);
  };
  auto chunks = [&](int64_t g) { return (group_size(g) + chunk_size(g) - 1) / chunk_size(g); };
  int64_t nchunks = 0;
  for (int64_t g = 0; g < nstr; ++g) nchunks += chunks(g);
  double* const part = block_scratch(w.block_sums, stride * std::max<int64_t>(nchunks, 1), err);
  if (part == nullptr) return -1;
  const case_runner run = runner_for(nc);
  const int team = team_for(w.nthreads, nchunks);
  std::atomic<bool> failed{false};

#pragma omp parallel for schedule(dynamic, 1) num_threads(team) if (team > 1)
  for (int64_t h = 0; h < nchunks; ++h) {
    if (failed.load(std::memory_order_relaxed)) continue;
    int64_t g = 0, start = 0;
    while (h >= start + chunks(g)) start += chunks(g++);
    const int64_t size = chunk_size(g), first = (h - start) * size;
    const int32_t* cases = nstr == 1 ? nullptr : by_group + ld_group * g;
    double* const acc = part + stride * h;
    std::fill(acc, acc + width + 1, 0.0);
    if (!run(a, g, cases, first, std::min(group_size(g), first + size), acc + 1, acc[0]))
      failed.store(true);
  }
  if (failed.load()) {
    set_error(err, kErrLogNonPos, {.where = where_text("estep", kModule), .object_name = "post_denom"});
    return -1;
  }

  double ll = 0.0;
  for (int64_t h = 0; h < nchunks; ++h) ll += part[stride * h];
  w.loglik = ll;
  if (!numerators) return 0;
  std::fill(totals, totals + len_g * nstr, 0.0);
  for (int64_t g = 0, start = 0; g < nstr; start += chunks(g++))
    for (int64_t e = 0; e < len_g; ++e)
      combine(part + 1 + stride * start, stride, chunks(g), e, totals + len_g * g);

  // Expected counts: the prior, then the case sums (rho_numerator (nci, nc, nrcmax, nstr)).
  const bool prior = static_cast<bool>(w.use_rho_prior);
  const int32_t* nrc = w.nrc.data();
  double* num = w.rho_numerator.data();
  for (int64_t g = 0; g < nstr; ++g) {
    const double* tg = totals + len_g * g;
    for (int64_t j = 0; j < nci; ++j)
      for (int64_t c = 0; c < nc; ++c)
        for (int64_t k = 0; k < nrc[j]; ++k) {
          const int64_t e = j + r_c * c + r_k * k + r_g * g;
          num[e] = prior ? w.rho_prior_ess.data()[j + r_c * c + int64_t{nci} * nc * g] * w.rho_prior.data()[e] : 0.0;
          num[e] += tg[a.k1 * nc * j + nc * (k + 1) + c];
        }
  }
  return 0;
}

int32_t lca_gamma_step(mlworkspace& w, error_type& err) {
  const int32_t nci = w.nci, nc = w.nc, nstr = w.nstr;
  const int64_t tab_g = int64_t{nci} * (int64_t{w.nrcmax} + 1) * nc, len_g = tab_g + nc + 1;
  const double* totals = w.estep_tables.data() + tab_g * nstr;
  const bool weighted = cases_weighted(w);
  const bool prior = static_cast<bool>(w.inrformative_gamma_prior);
  double* num = w.gamma_numerator.data();
  for (int32_t g = 0; g < nstr; ++g) {
    const double* tg = totals + len_g * g + tab_g;
    const double size = weighted ? 0.0 + tg[nc] : static_cast<double>(w.nkase_by_str.data()[g]);
    if (!denominator_ok(size, "mstep_gamma", kModule, err)) return -1;
    for (int32_t c = 0; c < nc; ++c) {
      double v = tg[c];
      if (prior) v += w.gamma_prior_ess.data()[g] * w.gamma_prior.data()[c + int64_t{nc} * g];
      num[c + int64_t{nc} * g] = v / size;
    }
  }
  return update_gamma(w, err);
}

}  // namespace zoq::estimation::detail
