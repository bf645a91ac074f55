// Dirichlet parameters of the five probability families from the imputed data, and their
// restricted row updates.
#include "core/augmentation/augment_families.h"

#include <cstring>

#include "core/estimation/mstep/restricted.h"

namespace zoq::estimation::detail {

namespace {

// Pseudo-counts of the group slice starting at `from`.
template <int R>
void fill_pseudo(double* num, const dynamic_array<double, R>& prior, logical use_prior,
                 int64_t from, int64_t n) {
  // The prior is used only when the flag is set and the prior array reaches past the slice's end;
  // otherwise every cell of the slice starts at 1.0, so a short or unloaded prior falls back to a
  // flat one.
  const bool use = static_cast<bool>(use_prior) && prior.size() >= from + n;
  for (int64_t e = 0; e < n; ++e) num[from + e] = use ? prior.data()[from + e] : 1.0;
}

// Cases counted for group g (0-based): its own, or every case when the groups are pooled.
template <class Fn>
void for_cases(const mlworkspace& w, int32_t g, bool pooled, Fn fn) {
  // Pooled: every case 1..nkase is counted into each group's slice, so all groups end with the
  // same counts; the row update then copies group 1's result to the others.
  if (pooled) {
    for (int32_t n = 1; n <= w.nkase; ++n) fn(n);
    return;
  }
  // kase_by_str holds each group's case numbers in a column of length max_kase_by_str; only its
  // first nkase_by_str entries for the group are visited.
  const int64_t len = w.max_kase_by_str;
  const int32_t nk = w.nkase_by_str.data()[g];
  for (int32_t f = 0; f < nk; ++f) fn(w.kase_by_str.data()[f + len * g]);
}

// Imputed values outside 1..hi, such as a 0 left for a case not yet imputed, are skipped rather
// than counted.
bool in_range(int32_t v, int32_t hi) { return v >= 1 && v <= hi; }

// Column `c` (1-based) of table entry e, as a 0-based index.
inline int64_t tcol(const dynamic_array<int32_t, 2>& t, int64_t e, int c) {
  // The table is column-major with extent(1) entries per column, and its 1-based values become
  // 0-based. Example: e = 2, c = 3, extent(1) = 10 reads data[1 + 20] and returns that value minus
  // 1.
  return static_cast<int64_t>(t.data()[(e - 1) + t.extent(1) * (c - 1)]) - 1;
}

// Copies the first block of `block` doubles onto blocks 1..count-1, each `step` apart; with count
// 1 nothing is copied.
void copy_blocks(double* base, int64_t block, int32_t count, int64_t step) {
  for (int32_t b = 1; b < count; ++b) std::memcpy(base + step * b, base, sizeof(double) * block);
}

}  // namespace

void da_fill_counts(da_family_kind kind, mlworkspace& w, const daworkspace& dw) {
  const int32_t nstr = w.nstr, nc = w.nc, ns = w.ns, nt = w.nt;
  const int32_t* cls = dw.imputed_cls.data();
  const int32_t* sta = dw.imputed_sta.data();
  const int64_t nk = w.nkase;
  switch (kind) {
    case da_family_kind::rho: {
      const int32_t nci = w.nci;
      // Numerator layout, fastest first: item, class, response, group. Example: nci = 3, nc = 2,
      // nrcmax = 4 give s_c = 3, s_k = 6, s_g = 24, so item j = 1 (0-based), class 2 and answer 3
      // in group g land at 1 + 3 + 12 + 24g = 16 + 24g.
      const int64_t s_c = nci, s_k = s_c * nc, s_g = s_k * w.nrcmax;
      // Pooling needs at least two groups; with one group it would equal counting that group's own
      // cases.
      const bool pooled = static_cast<bool>(w.rho_equal_across_strata) && nstr >= 2;
      double* num = w.rho_numerator.data();
      for (int32_t g = 0; g < nstr; ++g) {
        fill_pseudo(num, w.rho_prior, w.use_rho_prior, s_g * g, s_g);
        for_cases(w, g, pooled, [&](int32_t n) {
          const int32_t c = cls[n - 1];
          if (!in_range(c, nc)) return;
          for (int32_t j = 0; j < nci; ++j) {
            // Completed answers are stored case-fastest, nkase entries per item column.
            const int32_t y = dw.ciy_imp.data()[(n - 1) + nk * j];
            if (in_range(y, w.nrc.data()[j])) num[j + s_c * (c - 1) + s_k * (y - 1) + s_g * g] += 1.0;
          }
        });
      }
      break;
    }
    case da_family_kind::big_rho: {
      const int32_t ni = w.ni;
      // Layout fastest first: item, status, response, time, class, group; each step is the product
      // of the sizes before it.
      const int64_t s_s = ni, s_k = s_s * ns, s_t = s_k * w.nrsmax, s_c = s_t * nt, s_g = s_c * nc;
      const bool pooled = static_cast<bool>(w.big_rho_equal_across_strata) && nstr >= 2;
      const bool one_time = static_cast<bool>(w.big_rho_equal_across_time);
      double* num = w.big_rho_numerator.data();
      for (int32_t g = 0; g < nstr; ++g) {
        fill_pseudo(num, w.big_rho_prior, w.inrformative_big_rho_prior, s_g * g, s_g);
        for_cases(w, g, pooled, [&](int32_t n) {
          const int32_t c = cls[n - 1];
          if (!in_range(c, nc)) return;
          for (int32_t t = 0; t < nt; ++t) {
            const int32_t s = sta[(n - 1) + nk * t];
            if (!in_range(s, ns)) continue;
            // Under equality across time every time adds into the time-1 slot, which the row
            // update later copies to the other times.
            const int64_t tt = one_time ? 0 : t;
            for (int32_t i = 0; i < ni; ++i) {
              // siy_imp is indexed by case, then item within time, then time.
              const int32_t y = dw.siy_imp.data()[(n - 1) + nk * (i + int64_t{ni} * t)];
              if (in_range(y, w.nrs.data()[i]))
                num[i + s_s * (s - 1) + s_k * (y - 1) + s_t * tt + s_c * (c - 1) + s_g * g] += 1.0;
            }
          }
        });
      }
      break;
    }
    case da_family_kind::gamma: {
      double* num = w.gamma_numerator.data();
      for (int32_t g = 0; g < nstr; ++g) {
        // Class-size counts are never pooled: each group counts only its own cases, one per case
        // in its imputed class.
        fill_pseudo(num, w.gamma_prior, w.inrformative_gamma_prior, int64_t{nc} * g, nc);
        for_cases(w, g, false, [&](int32_t n) {
          const int32_t c = cls[n - 1];
          if (in_range(c, nc)) num[(c - 1) + int64_t{nc} * g] += 1.0;
        });
      }
      break;
    }
    case da_family_kind::delta: {
      const int64_t s_g = int64_t{ns} * nc;
      double* num = w.delta_numerator.data();
      for (int32_t g = 0; g < nstr; ++g) {
        fill_pseudo(num, w.delta_prior, w.inrformative_delta_prior, s_g * g, s_g);
        for_cases(w, g, false, [&](int32_t n) {
          // The initial status is the first column of imputed_sta, that is time 1.
          const int32_t c = cls[n - 1], s = sta[n - 1];
          if (in_range(c, nc) && in_range(s, ns)) num[(s - 1) + int64_t{ns} * (c - 1) + s_g * g] += 1.0;
        });
      }
      break;
    }
    case da_family_kind::tau: {
      const int32_t ntr = nt - 1;
      // Layout fastest first: to-status, from-status, transition, class, group, with nt - 1
      // transitions.
      const int64_t s_f = ns, s_t = s_f * ns, s_c = s_t * ntr, s_g = s_c * nc;
      double* num = w.tau_numerator.data();
      // With a single time there are no transitions, and the numerators are left untouched.
      if (ntr < 1) break;
      for (int32_t g = 0; g < nstr; ++g) {
        fill_pseudo(num, w.tau_prior, w.use_tau_prior, s_g * g, s_g);
        for_cases(w, g, false, [&](int32_t n) {
          const int32_t c = cls[n - 1];
          if (!in_range(c, nc)) return;
          for (int32_t t = 0; t < ntr; ++t) {
            // Transition t links the statuses at times t and t + 1 (0-based); a case adds one
            // count per transition whose two statuses are both in range.
            const int32_t from = sta[(n - 1) + nk * t], to = sta[(n - 1) + nk * (t + 1)];
            if (in_range(from, ns) && in_range(to, ns))
              num[(to - 1) + s_f * (from - 1) + s_t * t + s_c * (c - 1) + s_g * g] += 1.0;
          }
        });
      }
      break;
    }
  }
}

namespace {

// Item-response rows of the latent class items; pooled groups share the first group's rows.
int32_t update_rho_rows(mlworkspace& w, double* effn, std::string_view routine, error_type& err) {
  const int32_t nstr = w.nstr, nc = w.nc;
  const int64_t nci = w.nci;
  // r_g gives the row layout of denominators and fixed sums, which drop the response dimension
  // that the numerators carry.
  const int64_t s_c = nci, s_k = s_c * nc, s_g = s_k * w.nrcmax, r_g = nci * nc;
  const auto& tb = w.rho_rest.loc;
  auto locate = [&](int64_t e) {
    // Columns 2 to 5 of the restriction table give the cell's response, item, class and group.
    const int64_t k = tcol(tb, e, 2), j = tcol(tb, e, 3), c = tcol(tb, e, 4), g = tcol(tb, e, 5);
    cell_loc l;
    // A row is one item, class and group across its responses, which lie s_k apart, and l.k picks
    // the cell in it. With the sizes above, item 1, class index 1, group 0 has base 1 + 3 = 4, and
    // response index 2 sits at 4 + 12 = 16.
    l.base = l.sbase = j + s_c * c + s_g * g;
    l.stride = s_k;
    // The row length is the item's own response count, which may be less than nrcmax.
    l.len = w.nrc.data()[j];
    l.k = static_cast<int32_t>(k);
    l.den = l.fix = j + s_c * c + r_g * g;
    return l;
  };
  const family_arrays f = arrays_of(w, kRisingRho);
  if (restricted_update<kAugmentationRules>(w.rho_rest, locate, f, effn, routine, kModule,
                                            err) != 0)
    return -1;
  // Under pooling every group's numerators equal group 1's, so group 1's updated block is copied
  // over every other group.
  if (static_cast<bool>(w.rho_equal_across_strata) && nstr >= 2)
    copy_blocks(w.new_rho.data(), s_g, nstr, s_g);
  return 0;
}

// Item-response rows of the status items; rows shared by groups or by times are copied from
// the first after the update, and the scale table may hold one time only.
int32_t update_big_rho_rows(mlworkspace& w, double* effn, std::string_view routine, error_type& err) {
  const int32_t nstr = w.nstr, nc = w.nc, ns = w.ns, nt = w.nt;
  const int64_t ni = w.ni;
  const int64_t s_s = ni, s_k = s_s * ns, s_t = s_k * w.nrsmax, s_c = s_t * nt, s_g = s_c * nc;
  const int64_t r_s = ni, r_t = r_s * ns, r_c = r_t * nt, r_g = r_c * nc;
  // The scale table's time extent may differ from nt; when that table is not allocated, the
  // numerators' time count is used.
  const int64_t nta = w.scale_loc_big_rho.allocated() ? w.scale_loc_big_rho.extent(4) : nt;
  const int64_t sc_c = s_t * nta, sc_g = sc_c * nc;
  const auto& tb = w.big_rho_rest.loc;
  auto locate = [&](int64_t e) {
    const int64_t k = tcol(tb, e, 2), i = tcol(tb, e, 3), s = tcol(tb, e, 4), t = tcol(tb, e, 5),
                  c = tcol(tb, e, 6), g = tcol(tb, e, 7);
    cell_loc l;
    l.base = i + s_s * s + s_t * t + s_c * c + s_g * g;
    // sbase indexes the scale table, whose class and group steps are built on nta times rather
    // than nt.
    l.sbase = i + s_s * s + s_t * t + sc_c * c + sc_g * g;
    l.stride = s_k;
    l.len = w.nrs.data()[i];
    l.k = static_cast<int32_t>(k);
    // Denominators and fixed sums use a layout of item, status, time, class and group, without the
    // response.
    l.den = l.fix = i + r_s * s + r_t * t + r_c * c + r_g * g;
    return l;
  };
  const family_arrays f = arrays_of(w, kRisingBigRho);
  if (restricted_update<kAugmentationRules>(w.big_rho_rest, locate, f, effn, routine, kModule,
                                            err) != 0)
    return -1;
  double* nv = w.new_big_rho.data();
  if (static_cast<bool>(w.big_rho_equal_across_strata) && nstr >= 2)
    copy_blocks(nv, s_g, nstr, s_g);
  // Groups are copied first; then, within each group and class, the time-1 block of s_t values is
  // copied to every later time.
  if (static_cast<bool>(w.big_rho_equal_across_time) && nt >= 2)
    for (int32_t g = 0; g < nstr; ++g)
      for (int32_t c = 0; c < nc; ++c) copy_blocks(nv + s_c * c + s_g * g, s_t, nt, s_t);
  return 0;
}

// Class sizes of each group: one row per group.
int32_t update_gamma_rows(mlworkspace& w, double* effn, std::string_view routine, error_type& err) {
  const int32_t nc = w.nc;
  const auto& tb = w.gamma_rest.loc;
  auto locate = [&](int64_t e) {
    const int64_t c = tcol(tb, e, 2), g = tcol(tb, e, 3);
    cell_loc l;
    // The row for group g holds its nc class sizes contiguously; its denominator and fixed sum are
    // indexed by g alone.
    l.base = l.sbase = int64_t{nc} * g;
    l.stride = 1;
    l.len = nc;
    l.k = static_cast<int32_t>(c);
    l.den = l.fix = g;
    return l;
  };
  const family_arrays f = arrays_of(w, kRisingGamma);
  return restricted_update<kAugmentationRules>(w.gamma_rest, locate, f, effn, routine, kModule,
                                               err);
}

// Initial status rows, one per class and group; its fixed sums keep their own layout.
int32_t update_delta_rows(mlworkspace& w, double* effn, std::string_view routine, error_type& err) {
  const int32_t nc = w.nc, ns = w.ns;
  const auto& tb = w.delta_rest.loc;
  const auto& sf = w.sum_fix_delta;
  auto locate = [&](int64_t e) {
    const int64_t s = tcol(tb, e, 2), c = tcol(tb, e, 3), g = tcol(tb, e, 4);
    cell_loc l;
    // The row for class c and group g holds ns contiguous initial statuses starting at ns * (c +
    // nc * g).
    l.base = l.sbase = int64_t{ns} * (c + int64_t{nc} * g);
    l.stride = 1;
    l.len = ns;
    l.k = static_cast<int32_t>(s);
    l.den = c + int64_t{nc} * g;
    // The fixed sum is found through sum_fix_delta's own 1-based offset, not through the
    // denominator index.
    l.fix = sf.offset(1, c + 1, g + 1);
    return l;
  };
  const family_arrays f = arrays_of(w, kRisingDelta);
  return restricted_update<kAugmentationRules>(w.delta_rest, locate, f, effn, routine, kModule,
                                               err);
}

// Transition rows, one per from-status, transition, class and group; none with one time.
int32_t update_tau_rows(mlworkspace& w, double* effn, std::string_view routine, error_type& err) {
  const int32_t nc = w.nc, ns = w.ns, nt = w.nt;
  const int64_t ntr = nt - 1;
  const auto& tb = w.tau_rest.loc;
  auto locate = [&](int64_t e) {
    const int64_t from = tcol(tb, e, 3), t = tcol(tb, e, 4), c = tcol(tb, e, 5),
                  g = tcol(tb, e, 6);
    // Row index of from-status, transition, class and group; multiplied by ns it equals the fill
    // layout's offset of to-status 0. Example: ns = 3, nt = 3 (so ntr = 2), nc = 2, from 1,
    // transition 1, class 0, group 1 give row 1 + 3 * (1 + 2 * 2) = 16 and base 48.
    const int64_t row = from + ns * (t + ntr * (c + int64_t{nc} * g));
    cell_loc l;
    l.base = l.sbase = int64_t{ns} * row;
    l.stride = 1;
    l.len = ns;
    // Column 2 holds the to-status, the cell within the row.
    l.k = static_cast<int32_t>(tcol(tb, e, 2));
    l.den = l.fix = row;
    return l;
  };
  // Checked before the update, so a single-time model returns success without touching tau.
  if (ntr < 1) return 0;
  const family_arrays f = arrays_of(w, kRisingTau);
  return restricted_update<kAugmentationRules>(w.tau_rest, locate, f, effn, routine, kModule,
                                               err);
}

}  // namespace

// Dispatches to the family's update; the trailing return 0 is reached only for a value outside the
// five kinds.
int32_t da_update_rows(da_family_kind kind, mlworkspace& w, double* effn, std::string_view routine,
                       error_type& err) {
  switch (kind) {
    case da_family_kind::rho:
      return update_rho_rows(w, effn, routine, err);
    case da_family_kind::big_rho:
      return update_big_rho_rows(w, effn, routine, err);
    case da_family_kind::gamma:
      return update_gamma_rows(w, effn, routine, err);
    case da_family_kind::delta:
      return update_delta_rows(w, effn, routine, err);
    case da_family_kind::tau:
      return update_tau_rows(w, effn, routine, err);
  }
  return 0;
}

}  // namespace zoq::estimation::detail
