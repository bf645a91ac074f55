// M-steps of the item-response probabilities of the class items (rho) and of the status items
// (big_rho): expected counts from the posteriors (the class items' by the latent class kernel),
// the restricted row maximisation, and the copies that hold the values equal across groups and
// times.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/estimation/case_blocks.h"
#include "core/estimation/em.h"
#include "core/estimation/em_internal.h"
#include "core/estimation/mstep_restricted.h"
#include "core/estimation/pass/kernels.h"
#include "core/estimation/pass/sink.h"
#include "core/estimation/pass/times_layout.h"
#include "core/storage/allocation.h"

namespace zoq::estimation {

namespace {

// Cases of group g: all cases when the values are equal across groups (cases == null), else
// the group's case list.
struct case_set {
  const int32_t* cases;
  int64_t ncases;
};

case_set group_cases(const mlworkspace& w, int32_t g, bool all) {
  if (all) return {nullptr, w.nkase};
  return {w.kase_by_str.data() + int64_t{w.max_kase_by_str} * g, w.nkase_by_str.data()[g]};
}

// One status item's expected counts in one latent cell (categories k * s_k apart from a and o):
// the weighted posterior pw at the answered category, or each old probability as the E-step
// read it (at least the floor) times the posterior p (then times the weight) when unanswered.
inline void add_item(double* a, const double* o, int32_t yv, int32_t ncat, int64_t s_k, double p,
                     double pw, bool weighted, double wt) {
  if (yv > 0) {
    a[s_k * (yv - 1)] += pw;
    return;
  }
  for (int32_t k = 0; k < ncat; ++k) {
    double v = detail::floored(o[s_k * k]) * p;
    if (weighted) v *= wt;
    a[s_k * k] += v;
  }
}

// Expected counts of every status item of group g (all classes and times) in one pass over the
// cases, added to num_g (the layout of one group of big_rho).
int32_t sum_sitems(const mlworkspace& w, const case_set& cs, bool weighted, const double* old_g,
                   double* num_g, error_type& err) {
  const int32_t ni = w.ni, ns = w.ns, nt = w.nt, nc = w.nc, nci = w.nci;
  const int64_t n = w.nkase;
  const int64_t s_s = ni, s_k = s_s * ns, s_t = s_k * w.nrsmax, s_c = s_t * nt;
  // Posteriors post_cls_sta (nkase, nc, ns, nt).
  const int64_t p_c = n, p_s = n * nc, p_t = p_s * ns;
  const int32_t* y = w.y.data();
  const int32_t* nrs = w.nrs.data();
  const double* post = w.post_cls_sta.data();
  const double* cw = weighted ? w.combined_weight.data() : nullptr;
  // Posteriors outermost: each is read once per case and held in a register while the items add
  // it (the accumulators could alias the posteriors otherwise).
  auto body = [&](int64_t first, int64_t last, double* acc) {
    for (int64_t m = first; m < last; ++m) {
      const int64_t i = cs.cases ? cs.cases[m] - 1 : m;
      const double wt = cw ? cw[i] : 1.0;
      for (int32_t t = 0; t < nt; ++t) {
        const int32_t* yt = y + i + n * (nci + int64_t{t} * ni);
        for (int32_t c = 0; c < nc; ++c)
          for (int32_t s = 0; s < ns; ++s) {
            const double p = post[i + p_c * c + p_s * s + p_t * t];
            const double pw = cw ? p * wt : p;
            const int64_t cell = s_s * s + s_t * t + s_c * c;
            double* a = acc + cell;
            const double* o = old_g + cell;
            for (int32_t it = 0; it < ni; ++it)
              add_item(a + it, o + it, yt[n * it], nrs[it], s_k, p, pw, cw != nullptr, wt);
          }
      }
    }
  };
  return detail::blocked_sum(cs.ncases, s_c * nc, num_g, body, w.nthreads, w.block_sums, err);
}

}  // namespace

int32_t mstep_rho(mlworkspace& w, error_type& err) {
  if (w.nci <= 0) return 0;
  if (detail::class_item_counts(w, err) != 0) return -1;
  return detail::update_rho(w, err);
}

namespace detail {

int32_t update_rho(mlworkspace& w, error_type& err) {
  const int32_t nci = w.nci, nc = w.nc, nstr = w.nstr;
  const int64_t nrcmax = w.nrcmax;
  const bool equal = static_cast<bool>(w.rho_equal_across_strata);
  const int64_t s_c = nci, s_k = s_c * nc, s_g = s_k * nrcmax;
  const int64_t r_g = int64_t{nci} * nc;
  const double* old = w.old_rho.data();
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

}  // namespace detail

int32_t mstep_big_rho(mlworkspace& w, error_type& err) {
  if (w.ni <= 0) return 0;
  detail::big_rho_prior_counts(w);
  const bool equal_groups = static_cast<bool>(w.big_rho_equal_across_strata);
  const bool weighted = cases_weighted(w);
  const int64_t s_g = int64_t{w.ni} * w.ns * w.nrsmax * w.nt * w.nc;
  double* num = w.big_rho_numerator.data();
  const double* old = w.old_big_rho.data();
  for (int32_t g = 0; g < w.nstr; ++g)
    if (sum_sitems(w, group_cases(w, g, equal_groups), weighted, old + s_g * g, num + s_g * g, err) != 0)
      return -1;
  return detail::update_big_rho(w, err);
}

namespace detail {

int32_t update_big_rho(mlworkspace& w, error_type& err) {
  const int32_t ni = w.ni, ns = w.ns, nt = w.nt, nc = w.nc, nstr = w.nstr;
  const int64_t nrsmax = w.nrsmax;
  const bool equal_groups = static_cast<bool>(w.big_rho_equal_across_strata);
  const bool equal_time = static_cast<bool>(w.big_rho_equal_across_time);
  const int64_t s_s = ni, s_k = s_s * ns, s_t = s_k * nrsmax, s_c = s_t * nt, s_g = s_c * nc;
  const int64_t r_s = ni, r_t = r_s * ns, r_c = r_t * nt, r_g = r_c * nc;
  double* num = w.big_rho_numerator.data();
  const double* old = w.old_big_rho.data();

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

}  // namespace detail

}  // namespace zoq::estimation
