// M-steps of the item-response probabilities of the class items (rho) and of the status items
// (big_rho): expected counts from the posteriors, prior pseudo-counts, the restricted row
// maximisation, and the copies that hold the values equal across groups and times.
#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/estimation/em.h"
#include "core/estimation/mstep_restricted.h"
#include "core/storage/allocation.h"

namespace zoq::estimation {

namespace {

// Accumulators of one parallel case sum live on each thread's stack up to this many cells;
// larger item rows are summed one class or status at a time.
constexpr int32_t kMaxAccumulators = 4096;

// Below this many cases a case sum runs on the calling thread: starting a team would cost more
// than the sum.
constexpr int64_t kMinParallelCases = 1024;

// Expected counts of one item for `nlat` latent values (classes, or statuses of one class and
// time) over a set of cases: acc[l + nlat * k] += post(case, l) * weight at the answered
// category k, or old(l, k) * post(case, l) * weight at every category when unanswered. Each
// thread sums a contiguous block of the cases in ascending order; the blocks are then added.
// `lat_from` / `lat_to` select the latent values summed in this call.
struct item_sum {
  const int32_t* answer;  // answers of the item, indexed by case - 1; 0 = missing
  const int32_t* cases;   // case numbers (1-based) or null for all cases 1..ncases
  int64_t ncases;
  const double* post;     // post(case, l) at post[case - 1 + post_l * l]
  int64_t post_l;
  const double* old;      // old(l, k) at old[old_l * l + old_k * k]
  int64_t old_l, old_k;
  const double* weight;   // null when unweighted
  int32_t ncat;
};

void sum_item(const item_sum& s, int32_t lat_from, int32_t lat_to, double* out, int64_t out_l,
              int64_t out_k) {
  const int32_t nl = lat_to - lat_from;
  const int32_t len = nl * s.ncat;
  double acc[kMaxAccumulators];
  std::fill(acc, acc + len, 0.0);
  const int64_t n = s.ncases;
#pragma omp parallel for schedule(static) reduction(+ : acc[:len]) if (n >= kMinParallelCases)
  for (int64_t m = 0; m < n; ++m) {
    const int64_t i = s.cases ? s.cases[m] - 1 : m;
    const int32_t y = s.answer[i];
    const double* p = s.post + i;
    if (y <= 0) {
      for (int32_t k = 0; k < s.ncat; ++k)
        for (int32_t l = 0; l < nl; ++l) {
          const int32_t lat = lat_from + l;
          double v = s.old[s.old_l * lat + s.old_k * k] * p[s.post_l * lat];
          if (s.weight) v *= s.weight[i];
          acc[l + nl * k] += v;
        }
    } else {
      for (int32_t l = 0; l < nl; ++l) {
        double v = p[s.post_l * (lat_from + l)];
        if (s.weight) v *= s.weight[i];
        acc[l + nl * (y - 1)] += v;
      }
    }
  }
  for (int32_t k = 0; k < s.ncat; ++k)
    for (int32_t l = 0; l < nl; ++l) out[out_l * (lat_from + l) + out_k * k] += acc[l + nl * k];
}

// Sums every latent value, in slices small enough for the accumulators.
void sum_item_all(const item_sum& s, int32_t nlat, double* out, int64_t out_l, int64_t out_k) {
  const int32_t per = std::max(1, kMaxAccumulators / std::max(1, s.ncat));
  for (int32_t from = 0; from < nlat; from += per)
    sum_item(s, from, std::min(nlat, from + per), out, out_l, out_k);
}

// Expected counts of every class item of group g in one pass over the cases, when all the
// cells of a group fit the accumulators: acc has the layout of one group of rho.
void sum_all_citems(const mlworkspace& w, int32_t g, bool equal, bool weighted,
                    const double* old_g, double* num_g) {
  const int32_t nci = w.nci, nc = w.nc;
  const int64_t n = w.nkase, s_c = nci, s_k = s_c * nc;
  const int32_t len = static_cast<int32_t>(s_k * w.nrcmax);
  double acc[kMaxAccumulators];
  std::fill(acc, acc + len, 0.0);
  const int32_t* y = w.y.data();
  const int32_t* nrc = w.nrc.data();
  const double* post = w.post_cls.data();
  const double* cw = weighted ? w.combined_weight.data() : nullptr;
  const int32_t* cases = equal ? nullptr : w.kase_by_str.data() + int64_t{w.max_kase_by_str} * g;
  const int64_t ncases = equal ? n : w.nkase_by_str.data()[g];
#pragma omp parallel for schedule(static) reduction(+ : acc[:len]) if (ncases >= kMinParallelCases)
  for (int64_t m = 0; m < ncases; ++m) {
    const int64_t i = cases ? cases[m] - 1 : m;
    for (int32_t j = 0; j < nci; ++j) {
      const int32_t yv = y[i + n * j];
      if (yv <= 0) {
        for (int32_t k = 0; k < nrc[j]; ++k)
          for (int32_t c = 0; c < nc; ++c) {
            double v = old_g[j + s_c * c + s_k * k] * post[i + n * c];
            if (cw) v *= cw[i];
            acc[j + s_c * c + s_k * k] += v;
          }
      } else {
        for (int32_t c = 0; c < nc; ++c) {
          double v = post[i + n * c];
          if (cw) v *= cw[i];
          acc[j + s_c * c + s_k * (yv - 1)] += v;
        }
      }
    }
  }
  for (int32_t j = 0; j < nci; ++j)
    for (int32_t k = 0; k < nrc[j]; ++k)
      for (int32_t c = 0; c < nc; ++c) num_g[j + s_c * c + s_k * k] += acc[j + s_c * c + s_k * k];
}

}  // namespace

int32_t mstep_rho(mlworkspace& w, error_type& err) {
  const int32_t nci = w.nci, nc = w.nc, nstr = w.nstr;
  const int64_t n = w.nkase, nrcmax = w.nrcmax;
  if (nci <= 0) return 0;
  const bool equal = static_cast<bool>(w.rho_equal_across_strata);
  const bool prior = static_cast<bool>(w.use_rho_prior);
  const bool weighted = static_cast<bool>(w.aggregated) || static_cast<bool>(w.weighted);
  // Strides of (nci, nc, nrcmax, nstr) and of the rows (nci, nc, nstr).
  const int64_t s_c = nci, s_k = s_c * nc, s_g = s_k * nrcmax;
  const int64_t r_g = int64_t{nci} * nc;
  double* num = w.rho_numerator.data();
  const double* old = w.old_rho.data();

  const bool one_pass = s_g <= kMaxAccumulators;
  for (int32_t g = 0; g < nstr; ++g) {
    for (int32_t j = 0; j < nci; ++j) {
      const int32_t ncat = w.nrc.data()[j];
      for (int32_t c = 0; c < nc; ++c)
        for (int32_t k = 0; k < ncat; ++k) {
          const int64_t e = j + s_c * c + s_k * k + s_g * g;
          num[e] = prior ? w.rho_prior_ess.data()[j + s_c * c + r_g * g] * w.rho_prior.data()[e] : 0.0;
        }
    }
    if (one_pass) {
      sum_all_citems(w, g, equal, weighted, old + s_g * g, num + s_g * g);
      continue;
    }
    for (int32_t j = 0; j < nci; ++j) {
      const int32_t ncat = w.nrc.data()[j];
      item_sum s{.answer = w.y.data() + n * j,
                 .cases = equal ? nullptr : w.kase_by_str.data() + int64_t{w.max_kase_by_str} * g,
                 .ncases = equal ? n : w.nkase_by_str.data()[g],
                 .post = w.post_cls.data(),
                 .post_l = n,
                 .old = old + j + s_g * g,
                 .old_l = s_c,
                 .old_k = s_k,
                 .weight = weighted ? w.combined_weight.data() : nullptr,
                 .ncat = ncat};
      sum_item_all(s, nc, num + j + s_g * g, s_c, s_k);
    }
  }

  const int32_t* nrc = w.nrc.data();
  auto locate = [&](int64_t e) {
    const auto& t = w.rho_rest_loc;
    const int64_t ne = t.extent(1);
    const int32_t* d = t.data();
    const int64_t k = d[(e - 1) + ne] - 1, j = d[(e - 1) + 2 * ne] - 1, c = d[(e - 1) + 3 * ne] - 1,
                  g = d[(e - 1) + 4 * ne] - 1;
    detail::cell_loc l;
    l.base = j + s_c * c + s_g * g;
    l.sbase = l.base;
    l.stride = s_k;
    l.len = nrc[j];
    l.k = static_cast<int32_t>(k);
    l.den = j + s_c * c + r_g * g;
    l.fix = l.den;
    return l;
  };
  const detail::family_arrays f{w.rho_numerator.data(), w.rho_denominator.data(),
                                w.sum_fix_rho.data(),   w.rho_restrictions.data(),
                                w.scale_loc_rho.data(), old,
                                w.new_rho.data()};
  const detail::table_counts tc{w.n_rho_rest, w.n_rho_codes, w.n_rho_fixfree_codes,
                                w.n_rho_fixfree_entries};
  if (detail::restricted_update(w.rho_rest_loc, tc, locate, f, "mstep_rho", kModule, err) != 0)
    return -1;

  if (equal && nstr >= 2) {
    double* nv = w.new_rho.data();
    for (int32_t g = 1; g < nstr; ++g) std::memcpy(nv + s_g * g, nv, sizeof(double) * s_g);
  }
  return 0;
}

int32_t mstep_big_rho(mlworkspace& w, error_type& err) {
  const int32_t ni = w.ni, ns = w.ns, nt = w.nt, nc = w.nc, nstr = w.nstr;
  const int64_t n = w.nkase, nrsmax = w.nrsmax;
  if (ni <= 0) return 0;
  const bool equal_groups = static_cast<bool>(w.big_rho_equal_across_strata);
  const bool equal_time = static_cast<bool>(w.big_rho_equal_across_time);
  const bool prior = static_cast<bool>(w.inrformative_big_rho_prior);
  const bool weighted = static_cast<bool>(w.aggregated) || static_cast<bool>(w.weighted);
  // Strides of (ni, ns, nrsmax, nt, nc, nstr) and of the rows (ni, ns, nt, nc, nstr).
  const int64_t s_s = ni, s_k = s_s * ns, s_t = s_k * nrsmax, s_c = s_t * nt, s_g = s_c * nc;
  const int64_t r_s = ni, r_t = r_s * ns, r_c = r_t * nt, r_g = r_c * nc;
  // Posteriors post_cls_sta (nkase, nc, ns, nt).
  const int64_t p_c = n, p_s = n * nc, p_t = p_s * ns;
  double* num = w.big_rho_numerator.data();
  const double* old = w.old_big_rho.data();

  for (int32_t g = 0; g < nstr; ++g)
    for (int32_t c = 0; c < nc; ++c)
      for (int32_t t = 0; t < nt; ++t)
        for (int32_t i = 0; i < ni; ++i) {
          const int32_t ncat = w.nrs.data()[i];
          for (int32_t s = 0; s < ns; ++s)
            for (int32_t k = 0; k < ncat; ++k) {
              const int64_t e = i + s_s * s + s_k * k + s_t * t + s_c * c + s_g * g;
              num[e] = prior ? w.big_rho_prior_ess.data()[i + r_s * s + r_t * t + r_c * c + r_g * g] *
                                   w.big_rho_prior.data()[e]
                             : 0.0;
            }
          item_sum sm{.answer = w.y.data() + n * (w.nci + int64_t{t} * ni + i),
                      .cases = equal_groups ? nullptr
                                            : w.kase_by_str.data() + int64_t{w.max_kase_by_str} * g,
                      .ncases = equal_groups ? n : w.nkase_by_str.data()[g],
                      .post = w.post_cls_sta.data() + p_c * c + p_t * t,
                      .post_l = p_s,
                      .old = old + i + s_t * t + s_c * c + s_g * g,
                      .old_l = s_s,
                      .old_k = s_k,
                      .weight = weighted ? w.combined_weight.data() : nullptr,
                      .ncat = ncat};
          sum_item_all(sm, ns, num + i + s_t * t + s_c * c + s_g * g, s_s, s_k);
        }

  if (equal_time && nt >= 1) {
    // Pool the times into time 1: the mean over the times of every cell.
    for (int32_t g = 0; g < nstr; ++g)
      for (int32_t c = 0; c < nc; ++c) {
        double* base = num + s_c * c + s_g * g;
        for (int64_t e = 0; e < s_t; ++e) {
          double acc = 0.0;
          for (int32_t t = 0; t < nt; ++t) acc += base[e + s_t * t];
          base[e] = acc / nt;
        }
      }
  }

  const int32_t* nrs = w.nrs.data();
  const int64_t sc_t = w.scale_loc_big_rho.allocated() ? w.scale_loc_big_rho.extent(4) : nt;
  const int64_t sc_c = s_t * sc_t, sc_g = sc_c * nc;
  auto locate = [&](int64_t e) {
    const auto& tb = w.big_rho_rest_loc;
    const int64_t ne = tb.extent(1);
    const int32_t* d = tb.data();
    auto col = [&](int c) { return static_cast<int64_t>(d[(e - 1) + ne * (c - 1)]) - 1; };
    const int64_t k = col(2), i = col(3), s = col(4), t = col(5), c = col(6), g = col(7);
    detail::cell_loc l;
    l.base = i + s_s * s + s_t * t + s_c * c + s_g * g;
    l.sbase = i + s_s * s + s_t * t + sc_c * c + sc_g * g;
    l.stride = s_k;
    l.len = nrs[i];
    l.k = static_cast<int32_t>(k);
    l.den = i + r_s * s + r_t * t + r_c * c + r_g * g;
    l.fix = l.den;
    return l;
  };
  const detail::family_arrays f{w.big_rho_numerator.data(), w.big_rho_denominator.data(),
                                w.sum_fix_big_rho.data(),   w.big_rho_restrictions.data(),
                                w.scale_loc_big_rho.data(), old,
                                w.new_big_rho.data()};
  const detail::table_counts tc{w.n_big_rho_rest, w.n_big_rho_codes, w.n_big_rho_fixfree_codes,
                                w.n_big_rho_fixfree_entries};
  if (detail::restricted_update(w.big_rho_rest_loc, tc, locate, f, "mstep_big_rho", kModule,
                                err) != 0)
    return -1;

  double* nv = w.new_big_rho.data();
  if (equal_groups && nstr >= 2)
    for (int32_t g = 1; g < nstr; ++g) std::memcpy(nv + s_g * g, nv, sizeof(double) * s_g);
  if (equal_time && nt >= 2)
    for (int32_t g = 0; g < nstr; ++g)
      for (int32_t c = 0; c < nc; ++c) {
        double* base = nv + s_c * c + s_g * g;
        for (int32_t t = 1; t < nt; ++t) std::memcpy(base + s_t * t, base, sizeof(double) * s_t);
      }
  return 0;
}

}  // namespace zoq::estimation
