// M-steps of the class prevalences (gamma), initial statuses (delta) and transitions (tau)
// without covariates: weighted posterior sums per group, optional prior, the restricted row
// maximisation, and the copy of each group's values to its cases for the next E-step.
#include <algorithm>
#include <cstdint>

#include "core/estimation/case_blocks.h"
#include "core/estimation/mstep/msteps.h"
#include "core/estimation/mstep/restricted.h"
#include "core/estimation/pass/kernels.h"
#include "core/estimation/pass/sink.h"
#include "core/storage/typed_allocation.h"

namespace zoq::estimation {

namespace {

// Each group's size: its number of cases, or the sum of their weights. They depend on the data
// alone, so the first M-step of a fit sums them and the workspace keeps them until its reset
// (work.group_sizes). A step that divides by a size refuses an empty group itself, in its name.
const double* group_sizes(mlworkspace& w, error_type& err) {
  if (w.group_sizes.allocated()) return w.group_sizes.data();
  if (dynamic_allocation::alloc(w.group_sizes, err, "group_sizes: work%group_sizes", w.nstr) != 0)
    return nullptr;
  double* size = w.group_sizes.data();
  for (int32_t g = 0; g < w.nstr; ++g) {
    const int32_t m = w.nkase_by_str.data()[g];
    if (!cases_weighted(w)) {
      size[g] = static_cast<double>(m);
      continue;
    }
    const int32_t* cases = w.kase_by_str.data() + int64_t{w.max_kase_by_str} * g;
    const double* cw = w.combined_weight.data();
    double s = 0.0;
    auto body = [&](int64_t first, int64_t last, double* acc) {
      double t = 0.0;
      for (int64_t k = first; k < last; ++k) t += cw[cases[k] - 1];
      acc[0] += t;
    };
    if (blocked_sum(m, 1, &s, body, w.nthreads, w.scratch, err) != 0) {
      w.group_sizes.release();  // not to be taken for sizes summed
      return nullptr;
    }
    size[g] = s;
  }
  return size;
}

// Sets out[0, len) to the weighted sums over the cases of group g of the per-case columns
// column(e) (indexed by case - 1), in one pass over each block of cases. Each element is summed
// in a register, one element at a time, rather than case by case through memory: the same
// additions in the same order, without a store-to-load chain per case.
template <class Column>
int32_t group_sums(const mlworkspace& w, int32_t g, int64_t len, double* out, const Column& column,
                   error_type& err) {
  const int32_t* cases = w.kase_by_str.data() + int64_t{w.max_kase_by_str} * g;
  const double* cw = cases_weighted(w) ? w.combined_weight.data() : nullptr;
  std::fill(out, out + len, 0.0);
  auto body = [&](int64_t first, int64_t last, double* acc) {
    for (int64_t e = 0; e < len; ++e) {
      const double* col = column(e);
      double t = 0.0;
      if (cw)
        for (int64_t k = first; k < last; ++k) t += col[cases[k] - 1] * cw[cases[k] - 1];
      else
        for (int64_t k = first; k < last; ++k) t += col[cases[k] - 1];
      acc[e] += t;
    }
  };
  return blocked_sum(w.nkase_by_str.data()[g], len, out, body, w.nthreads, w.scratch, err);
}

// Cases copied in chunks of 2048; below 8192 of them a team costs more than the copy.
constexpr chunk_rule copy_rule() {
  chunk_rule r;
  r.block = 2048;
  r.team_cases = 8192;
  return r;
}
constexpr chunk_rule kCopyChunks = copy_rule();

// Copies each group's values (`per_group` doubles from `values` + g * per_group) to the rows of
// its cases in a per-case array laid out (nkase, per_group).
int32_t copy_to_cases(const mlworkspace& w, const double* values, int64_t per_group,
                      double* by_case, error_type& err) {
  if (by_case == nullptr) return 0;  // the fit keeps no per-case copy
  const int64_t n = w.nkase;
  for (int32_t g = 0; g < w.nstr; ++g) {
    const int32_t* cases = w.kase_by_str.data() + int64_t{w.max_kase_by_str} * g;
    const double* v = values + per_group * g;
    const case_plan plan = plan_cases(kCopyChunks, w.nkase_by_str.data()[g], per_group, w.nthreads);
    // A copy fails only if something throws.
    const region_end end = run_chunks(plan.team, plan.count, [&](int64_t h, int) {
      for (int64_t k = plan.first(h), last = plan.last(h); k < last; ++k) {
        const int64_t i = cases[k] - 1;
        for (int64_t e = 0; e < per_group; ++e) by_case[i + n * e] = v[e];
      }
      return true;
    });
    if (end.report(err, location("copy_to_cases", kModule).view()) != 0) return -1;
  }
  return 0;
}

// Each group's size, the weight that turns its shares back into counts, so that a set spanning
// groups pools them; null where no set can span groups.
bool group_weights(mlworkspace& w, const family_restrictions& r, const double*& sizes,
                   std::string_view routine, error_type& err) {
  sizes = nullptr;
  if (r.n_codes <= r.n_fixfree_codes || w.nstr < 2) return true;
  const double* s = group_sizes(w, err);
  if (s == nullptr) return false;
  for (int32_t g = 0; g < w.nstr; ++g)
    if (!denominator_ok(s[g], routine, kModule, err)) return false;
  sizes = s;
  return true;
}

double weight_of(const double* sizes, int64_t g) { return sizes != nullptr ? sizes[g] : 1.0; }

// Table column c (1-based) of entry e.
int64_t tcol(const dynamic_array<int32_t, 2>& t, int64_t e, int c) {
  return t.data()[(e - 1) + t.extent(1) * (c - 1)];
}

}  // namespace

int32_t mstep_gamma(mlworkspace& w, error_type& err) {
  const int32_t nc = w.nc, nstr = w.nstr;
  const int64_t n = w.nkase;
  double* num = w.gamma_numerator.data();
  const double* size = group_sizes(w, err);
  if (size == nullptr) return -1;
  for (int32_t g = 0; g < nstr; ++g) {
    if (!denominator_ok(size[g], "mstep_gamma", kModule, err)) return -1;
    double* sums = num + int64_t{nc} * g;
    const double* post = w.post_cls.data();
    auto column = [&](int64_t c) { return post + n * c; };
    if (group_sums(w, g, nc, sums, column, err) != 0) return -1;
    if (!gamma_numerator(w, g, sums, 1, size[g], err)) return -1;
  }
  if (update_gamma(w, err) != 0) return -1;
  return copy_to_cases(w, w.new_gamma.data(), nc, w.gamma_by_kase.data(), err);
}

int32_t update_gamma(mlworkspace& w, error_type& err) {
  const int32_t nc = w.nc;
  const double* sizes = nullptr;
  if (!group_weights(w, w.gamma_rest, sizes, "mstep_gamma", err))
    return -1;
  auto locate = [&](int64_t e) {
    const int64_t c = tcol(w.gamma_rest.loc, e, 2) - 1, g = tcol(w.gamma_rest.loc, e, 3) - 1;
    cell_loc l;
    l.base = l.sbase = int64_t{nc} * g;
    l.len = nc;
    l.k = static_cast<int32_t>(c);
    l.den = l.fix = g;
    l.weight = weight_of(sizes, g);
    return l;
  };
  family_arrays f = arrays_of(w, kRisingGamma);
  attach_em(f, w);
  return restricted_update<kEmRules>(w.gamma_rest, locate, f, nullptr,
                                             "mstep_gamma", kModule, err);
}

int32_t lca_gamma_step(mlworkspace& w, error_type& err) {
  if (lca_gamma_numerators(w, err) != 0) return -1;
  return update_gamma(w, err);
}

int32_t gamma_to_cases(mlworkspace& w, error_type& err) {
  return copy_to_cases(w, w.new_gamma.data(), w.nc, w.gamma_by_kase.data(), err);
}

int32_t mstep_delta(mlworkspace& w, error_type& err) {
  const int32_t ns = w.ns, nc = w.nc;
  const int64_t n = w.nkase;
  // Time-1 posteriors of post_cls_sta (nkase, nc, ns, nt), e = s + ns * c.
  const double* post = w.post_cls_sta.data();
  auto column = [&](int64_t e) { return post + n * (e / ns + nc * (e % ns)); };
  for (int32_t g = 0; g < w.nstr; ++g)
    if (group_sums(w, g, int64_t{ns} * nc, w.delta_numerator.data() + int64_t{ns} * nc * g, column, err) != 0)
      return -1;
  return update_delta(w, err);
}

int32_t mstep_tau(mlworkspace& w, error_type& err) {
  const int32_t ns = w.ns, nc = w.nc;
  const int64_t ntr = w.nt - 1;
  if (ntr <= 0) return 0;
  const int64_t n = w.nkase;
  // post_cls_adj_sta (nkase, nc, a at t, b at t+1, nt-1); tau (b, a, t, c, g).
  const int64_t pa_c = n, pa_a = n * nc, pa_b = pa_a * ns, pa_t = pa_b * ns;
  const int64_t per_group = int64_t{ns} * ns * ntr * nc;
  const double* post = w.post_cls_adj_sta.data();
  // e = b + ns * (a + ns * (t + ntr * c)).
  auto column = [&](int64_t e) {
    const int64_t b = e % ns, a = e / ns % ns, t = e / (int64_t{ns} * ns) % ntr, c = e / (int64_t{ns} * ns * ntr);
    return post + pa_c * c + pa_a * a + pa_b * b + pa_t * t;
  };
  for (int32_t g = 0; g < w.nstr; ++g)
    if (group_sums(w, g, per_group, w.tau_numerator.data() + per_group * g, column, err) != 0) return -1;
  return update_tau(w, err);
}

int32_t update_delta(mlworkspace& w, error_type& err) {
  const int32_t ns = w.ns, nc = w.nc, nstr = w.nstr, nt = w.nt;
  double* num = w.delta_numerator.data();
  const double* size = group_sizes(w, err);
  if (size == nullptr) return -1;
  for (int32_t g = 0; g < nstr; ++g) {
    if (!denominator_ok(size[g], "mstep_delta", kModule, err)) return -1;
    for (int32_t c = 0; c < nc; ++c)
      for (int32_t s = 0; s < ns; ++s) {
        const int64_t e = s + int64_t{ns} * (c + int64_t{nc} * g);
        double v = num[e] / size[g];
        if (static_cast<bool>(w.inrformative_delta_prior))
          v += w.delta_prior_ess.data()[c + int64_t{nc} * g] * w.delta_prior.data()[e];
        num[e] = v;
      }
  }
  const double* sizes = nullptr;
  if (!group_weights(w, w.delta_rest, sizes, "mstep_delta", err))
    return -1;
  auto locate = [&](int64_t e) {
    const int64_t s = tcol(w.delta_rest.loc, e, 2) - 1, c = tcol(w.delta_rest.loc, e, 3) - 1,
                  g = tcol(w.delta_rest.loc, e, 4) - 1;
    cell_loc l;
    l.base = l.sbase = int64_t{ns} * (c + int64_t{nc} * g);
    l.len = ns;
    l.k = static_cast<int32_t>(s);
    l.den = c + int64_t{nc} * g;
    l.fix = int64_t{nt} * (c + int64_t{nc} * g);  // sum_fix_delta (nt, nc, nstr) at time 1
    l.weight = weight_of(sizes, g);
    return l;
  };
  family_arrays f = arrays_of(w, kRisingDelta);
  attach_em(f, w);
  if (restricted_update<kEmRules>(w.delta_rest, locate, f, nullptr,
                                                  "mstep_delta", kModule, err) != 0)
    return -1;
  // delta_by_kase is (nkase, ns, nc): the group's (ns, nc) block per case.
  if (copy_to_cases(w, w.new_delta.data(), int64_t{ns} * nc, w.delta_by_kase.data(), err) != 0) return -1;
  w.delta_by_kase.note_least(least_positive(w.new_delta.data(), w.new_delta.size()));
  return 0;
}

int32_t update_tau(mlworkspace& w, error_type& err) {
  const int32_t ns = w.ns, nc = w.nc, nstr = w.nstr;
  const int64_t ntr = w.nt - 1;
  double* num = w.tau_numerator.data();
  const double* size = group_sizes(w, err);
  if (size == nullptr) return -1;
  for (int32_t g = 0; g < nstr; ++g) {
    if (!denominator_ok(size[g], "mstep_tau", kModule, err)) return -1;
    for (int32_t c = 0; c < nc; ++c)
      for (int64_t t = 0; t < ntr; ++t)
        for (int32_t a = 0; a < ns; ++a)
          for (int32_t b = 0; b < ns; ++b) {
            const int64_t row = a + ns * (t + ntr * (c + int64_t{nc} * g));
            const int64_t e = b + ns * row;
            double v = num[e] / size[g];
            if (static_cast<bool>(w.use_tau_prior)) v += w.tau_prior_ess.data()[row] * w.tau_prior.data()[e];
            num[e] = v;
          }
  }
  const double* sizes = nullptr;
  if (!group_weights(w, w.tau_rest, sizes, "mstep_tau", err)) return -1;
  auto locate = [&](int64_t e) {
    const int64_t b = tcol(w.tau_rest.loc, e, 2) - 1, a = tcol(w.tau_rest.loc, e, 3) - 1,
                  t = tcol(w.tau_rest.loc, e, 4) - 1, c = tcol(w.tau_rest.loc, e, 5) - 1,
                  g = tcol(w.tau_rest.loc, e, 6) - 1;
    const int64_t row = a + ns * (t + ntr * (c + int64_t{nc} * g));
    cell_loc l;
    l.base = l.sbase = ns * row;
    l.len = ns;
    l.k = static_cast<int32_t>(b);
    l.den = l.fix = row;
    l.weight = weight_of(sizes, g);
    return l;
  };
  family_arrays f = arrays_of(w, kRisingTau);
  attach_em(f, w);
  if (restricted_update<kEmRules>(w.tau_rest, locate, f, nullptr,
                                                  "mstep_tau", kModule, err) != 0)
    return -1;
  if (copy_to_cases(w, w.new_tau.data(), int64_t{ns} * ns * ntr * nc, w.tau_by_kase.data(), err) != 0)
    return -1;
  w.tau_by_kase.note_least(least_positive(w.new_tau.data(), w.new_tau.size()));
  return 0;
}

}  // namespace zoq::estimation
