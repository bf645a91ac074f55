// Case and cluster scores of the reference coding and the middle matrices of the sandwich.
#include <algorithm>
#include <string>

#include "core/errors/report.h"
#include "core/estimation/stderr/blocks.h"
#include "core/estimation/objective.h"
#include "core/estimation/stderr/internal.h"
#include "core/estimation/stderr/stderr.h"
#include "core/storage/allocation.h"

namespace zoq::estimation {

namespace da = zoq::dynamic_allocation;

namespace {

using stderr_detail::score_plan;
using stderr_detail::score_units;

constexpr const char* kTooBig =
    "Cannot get derivatives or standard errors because the reference class is too big.";

// Parameters of one group's class-regression block.
int32_t block_length(const mlworkspace& work, const score_plan& plan,
                     stderr_detail::class_list cls) {
  return plan.binary ? work.ncolx + work.nc - 2 : static_cast<int32_t>(cls.size()) * work.ncolx;
}

// What the phi of a case's score read: the fitted rho of each phi in the plan's group, and
// room for the case's answers (nci) and posteriors (nc), read once for all its phi.
struct score_reads {
  const double* rho_of;
  int32_t* y;
  double* post;
};

// Score of case i, in the parameter order of the plan: the derivatives of the case's sampling-
// weighted contribution to the penalised log-likelihood (the stabilizing prior of the class
// regression is a per-case term; the gamma and rho priors are added to the total only).
// `cls` holds the classes of the reference coding's beta, or under binary coding the classes
// with a gammatilde. Returns the text of a refusal, or null.
const char* case_score(const mlworkspace& work, const score_plan& plan,
                       stderr_detail::class_list cls, stderr_detail::phi_list phis,
                       const score_reads& in, int32_t i, double share, const char* refusal,
                       double* t) {
  const double w = static_cast<bool>(work.weighted) ? work.weight(i) : 1.0;
  const int32_t ncolx = work.ncolx;
  const int32_t len = block_length(work, plan, cls);
  std::fill(t, t + plan.np, 0.0);
  double kplus = 0.0;
  if (share != 0.0)
    for (int32_t c = 1; c <= work.nc; ++c) kplus += work.prior_post_cls(i, c);
  const int32_t block = plan.units == score_units::group_cases ? 0 : work.strata(i) - 1;
  size_t m = static_cast<size_t>(block) * len;
  if (plan.binary) {
    const int32_t f = work.binary_gamma;
    const double p = work.class_prob(i, f), rest = 1.0 - p, qf = work.post_cls(i, f);
    if (const int side = boundary::binary_side_vanishes(p); side != 0)
      return side > 0 ? refusal : kTooBig;
    double resid = qf - p;
    if (share != 0.0) resid += share * (work.prior_post_cls(i, f) - kplus * p);
    for (int32_t k = 1; k <= ncolx; ++k) t[m++] = w * resid * work.design(i, k);
    for (int32_t c : cls)
      t[m++] = w * (work.post_cls(i, c) - (1.0 - qf) * work.class_prob(i, c) / rest);
  } else {
    for (int32_t c : cls) {
      const double gc = work.class_prob(i, c);
      double resid = work.post_cls(i, c) - gc;
      if (share != 0.0) resid += share * (work.prior_post_cls(i, c) - kplus * gc);
      for (int32_t k = 1; k <= ncolx; ++k) t[m++] = w * resid * work.design(i, k);
    }
  }
  m = static_cast<size_t>(plan.nblocks) * len;
  int32_t* const ys = in.y;
  double* const post = in.post;
  const double* const rho_of = in.rho_of;
  for (int32_t j = 1; j <= work.nci; ++j) ys[j - 1] = work.ciy(i, j);
  for (int32_t c = 1; c <= work.nc; ++c) post[c - 1] = work.post_cls(i, c);
  using stderr_detail::kIndicator;
  for (size_t a = 0; a < phis.size(); ++a, ++m) {
    const stderr_detail::phi_par& p = phis[a];
    const int32_t y = ys[p.j - 1];
    if (y != 0) t[m] = w * post[p.c - 1] * (kIndicator[y == p.r] - rho_of[a]);
  }
  return nullptr;
}

// Gradient of the gamma and rho prior terms, added once to the total score.
void add_prior_gradient(const mlworkspace& work, const score_plan& plan,
                        stderr_detail::class_list cls, stderr_detail::phi_list phis,
                        double* first) {
  const int32_t ncolx = work.ncolx;
  const size_t len = static_cast<size_t>(block_length(work, plan, cls));
  if (static_cast<bool>(work.inrformative_gamma_prior) && work.ncov == 0 && ncolx == 1) {
    for (int32_t b = 0; b < plan.nblocks; ++b) {
      const int32_t g = plan.units == score_units::group_cases ? plan.g : b + 1;
      const double e = work.gamma_prior_ess(g);
      double* at = first + b * len;
      if (plan.binary) {
        // e sum prior(c) log gamma(c) with gamma_f = logistic(b), the rest (1 - gamma_f) shares.
        const int32_t f = work.binary_gamma;
        const double pf = work.new_gamma(f, g), prior_f = work.gamma_prior(f, g);
        at[0] += prior_score(e * prior_f, e, pf);
        for (size_t m = 0; m < cls.size(); ++m)
          at[1 + m] += prior_score(e * work.gamma_prior(cls[m], g), e * (1.0 - prior_f),
                                   work.new_gamma(cls[m], g) / (1.0 - pf));
        continue;
      }
      for (size_t m = 0; m < cls.size(); ++m)
        at[m] += prior_score(e * work.gamma_prior(cls[m], g), e, work.new_gamma(cls[m], g));
    }
  }
  if (static_cast<bool>(work.use_rho_prior)) {
    size_t m = static_cast<size_t>(plan.nblocks) * len;
    for (const auto& p : phis) {
      const double e = work.rho_prior_ess(p.j, p.c, plan.g);
      first[m++] += prior_score(e * work.rho_prior(p.j, p.c, p.r, plan.g), e,
                                work.new_rho(p.j, p.c, p.r, plan.g));
    }
  }
}

int32_t fail(derivatives_type& deriv, error_type& err, const char* routine, int32_t code,
             std::string_view line = {}) {
  report_error(err, location(routine, kModule), {line}, code);
  nullify_derivatives(deriv, err);
  return -1;
}

// Whether the plan's units suit the workspace, and the refusal's text, which the case scores
// also use.
struct plan_check {
  bool refused;
  const char* refusal;
};

plan_check check_plan(const mlworkspace& work, const score_plan& plan) {
  const bool equal = static_cast<bool>(work.rho_equal_across_strata);
  const bool clustered = static_cast<bool>(work.clustered);
  switch (plan.units) {
    case score_units::group_cases:
      return {equal || clustered, "Unexpected error"};
    case score_units::all_cases:
      return {(work.nstr > 1 && !equal) || clustered,
              plan.binary ? "Unexpected error" : "Unexpected error."};
    default:
      return {(work.nstr > 1 && !equal) || !clustered, "Unexpected error."};
  }
}

// The cases of each cluster in case order: those of cluster h (1-based) are
// members[starts[h]..starts[h + 1]). In the scratch; false with code 200 in `err` when it
// cannot be had.
bool cluster_members(const mlworkspace& work, int32_t*& members, int32_t*& starts,
                     error_type& err) {
  const int64_t nh = work.nclusters;
  scratch_cuts measure;
  measure.take<int32_t>(nh + 2);
  measure.take<int32_t>(nh + 1);
  measure.take<int32_t>(work.nkase);
  double* const base = work.scratch.at_least<double>(scratch_piece::se_units, measure.used(), err);
  if (base == nullptr) return false;
  scratch_cuts cuts(base);
  starts = cuts.take<int32_t>(nh + 2);
  int32_t* const next = cuts.take<int32_t>(nh + 1);
  members = cuts.take<int32_t>(work.nkase);
  std::fill(starts, starts + nh + 2, 0);
  for (int32_t i = 1; i <= work.nkase; ++i)
    if (work.clusters(i) >= 1 && work.clusters(i) <= work.nclusters) ++starts[work.clusters(i) + 1];
  for (int64_t h = 1; h <= nh + 1; ++h) starts[h] += starts[h - 1];
  std::copy(starts, starts + nh + 1, next);
  for (int32_t i = 1; i <= work.nkase; ++i)
    if (work.clusters(i) >= 1 && work.clusters(i) <= work.nclusters)
      members[next[work.clusters(i)]++] = i;
  return true;
}

// Whether the plan's parameter counts agree with the workspace's.
bool counts_agree(const mlworkspace& work, const score_plan& plan, stderr_detail::class_list cls,
                  stderr_detail::phi_list phis) {
  const bool counts_match =
      plan.binary ? work.binary_gamma >= 1 && work.binary_gamma <= work.nc &&
                        work.nbeta == work.ncolx && work.ngammatilde == work.nc - 2 &&
                        static_cast<int64_t>(cls.size()) == work.ngammatilde
                  : static_cast<int64_t>(cls.size()) * work.ncolx == work.nbeta;
  return counts_match && static_cast<int64_t>(phis.size()) == work.nphi &&
         static_cast<int64_t>(plan.nblocks) * block_length(work, plan, cls) + work.nphi == plan.np;
}

// The units whose scores are summed: the cases (of the group), or the clusters, whose scores
// are their cases' scores added in case order.
struct score_source {
  const mlworkspace& work;
  const score_plan& plan;
  stderr_detail::class_list cls;
  stderr_detail::phi_list phis;
  const dynamic_array<double, 4>& rho;
  double share;
  const char* refusal;
  bool by_cluster;
  bool per_group;
  bool freq;
  int32_t* members;
  int32_t* starts;

  int64_t units() const { return by_cluster ? work.nclusters : work.nkase; }

  // The fitted rho of each phi in the plan's group into rho_of (phis.size() doubles).
  void fill_rho_of(double* rho_of) const {
    for (size_t a = 0; a < phis.size(); ++a)
      rho_of[a] = rho(phis[a].j, phis[a].c, phis[a].r, plan.g);
  }

  // Score and multiplicity of unit u (0-based) into t (np doubles, as tc), its rho_of from
  // fill_rho_of; false for a case of another group, or with the refusal in refused_by. A
  // cluster is one unit whose score adds its rows' scores, each row counted as often as its
  // frequency says.
  bool score(int64_t u, const score_reads& in, double*& t, double*& tc, double& f,
             const char*& refused_by) const {
    const int32_t np = plan.np;
    if (by_cluster) {
      std::fill(tc, tc + np, 0.0);
      for (int32_t m = starts[u + 1]; m < starts[u + 2]; ++m) {
        if ((refused_by = case_score(work, plan, cls, phis, in, members[m], share, refusal, t)))
          return false;
        const double times = freq ? work.freq(members[m]) : 1.0;
        for (int32_t a = 0; a < np; ++a) tc[a] += times * t[a];
      }
      std::swap(t, tc);
      f = 1.0;
      return true;
    }
    const int32_t i = static_cast<int32_t>(u + 1);
    if (per_group && work.strata(i) != plan.g) return false;
    refused_by = case_score(work, plan, cls, phis, in, i, share, refusal, t);
    f = freq ? work.freq(i) : 1.0;
    return refused_by == nullptr;
  }
};

// A thread's two score vectors and what its scores read (the rho filled by fill_rho_of).
struct score_room {
  double *t, *tc, *rho_of;
  score_reads in;
  score_room(scratch_cuts& c, const mlworkspace& w, int64_t np)
      : t(c.take<double>(np)), tc(c.take<double>(np)), rho_of(c.take<double>(np)),
        in{rho_of, c.take<int32_t>(w.nci), c.take<double>(w.nc)} {}
};

// Mean score into mean and the units' total multiplicity into n; the first unit refused stops the
// routine with its text in `refused`. Returns -1 with code 200 in `err` when the scratch
// cannot be had.
int32_t mean_score(const score_source& src, dynamic_array<double, 1>& mean, double& n,
                   const char*& refused, error_type& err) {
  const int32_t np = src.plan.np;
  const int64_t nunits = src.units();
  const stderr_detail::chunking ch(nunits);
  scratch_cuts measure;
  measure.take<double>(np + 1);
  measure.take<const char*>(ch.count);
  double* const base = src.work.scratch.at_least<double>(scratch_piece::se_totals, measure.used(), err);
  if (base == nullptr) return -1;
  scratch_cuts cuts(base);
  double* const sums = cuts.take<double>(np + 1);
  const char** const unit_refusal = cuts.take<const char*>(ch.count);
  std::fill(sums, sums + np + 1, 0.0);
  std::fill(unit_refusal, unit_refusal + ch.count, nullptr);
  scratch_cuts room;
  const score_room counted(room, src.work, np);
  const int32_t status = stderr_detail::chunked_sum(
      nunits, np + 1, room.used(), src.work.nthreads, sums, src.work.scratch, err,
      [&](int64_t first, int64_t last, double* acc, double* own) {
    scratch_cuts mine(own);
    score_room s(mine, src.work, np);
    double* t = s.t;
    double* tc = s.tc;
    src.fill_rho_of(s.rho_of);
    const char*& r = unit_refusal[first / ch.size];
    for (int64_t u = first; u < last; ++u) {
      double f = 0.0;
      if (!src.score(u, s.in, t, tc, f, r)) {
        if (r) return;
        continue;
      }
      for (int32_t a = 0; a < np; ++a) acc[a] += f * t[a];
      acc[np] += f;
    }
  });
  if (status != 0) return -1;
  refused = nullptr;
  for (int64_t h = 0; h < ch.count && refused == nullptr; ++h) refused = unit_refusal[h];
  if (refused != nullptr) return 0;
  n = src.by_cluster ? src.work.nclusters : sums[np];
  for (int32_t a = 1; a <= np; ++a) mean(a) = n > 0.0 ? sums[a - 1] / n : 0.0;
  return 0;
}

// Total score and the cross-product of the centred scores, the latter by rank-k updates, into
// column col of the record, the cross-product scaled by n / (n - 1). Returns -1 with code 200
// in `err` when the scratch cannot be had.
int32_t total_and_crossproduct(const score_source& src, const dynamic_array<double, 1>& mean,
                               double n, derivatives_type& deriv, int32_t col, error_type& err) {
  const int32_t np = src.plan.np;
  const int64_t ld = stderr_detail::padded(np);
  double* const total = src.work.scratch.at_least<double>(scratch_piece::se_totals, ld * ld + np, err);
  if (total == nullptr) return -1;
  std::fill(total, total + ld * ld + np, 0.0);
  scratch_cuts room;
  const score_room counted(room, src.work, np);
  const stderr_detail::rank_rows counted_rows(np, nullptr, room);
  const int32_t status = stderr_detail::chunked_sum(
      src.units(), ld * ld + np, room.used(), src.work.nthreads, total, src.work.scratch, err,
      [&](int64_t first, int64_t last, double* acc, double* own) {
    scratch_cuts mine(own);
    score_room s(mine, src.work, np);
    double* t = s.t;
    double* tc = s.tc;
    stderr_detail::rank_rows rows(np, acc, mine);
    src.fill_rho_of(s.rho_of);
    const char* r = nullptr;
    for (int64_t u = first; u < last; ++u) {
      double f = 0.0;
      if (!src.score(u, s.in, t, tc, f, r)) continue;
      double* row = rows.row();
      for (int32_t a = 0; a < np; ++a) {
        row[a] = t[a] - mean(a + 1);
        acc[ld * ld + a] += f * t[a];
      }
      rows.push(f);
    }
    rows.flush();
  });
  if (status != 0) return -1;
  stderr_detail::mirror_lower(np, ld, total);
  const double scale = n / (n - 1.0);
  for (int32_t b = 1; b <= np; ++b) {
    deriv.first(b, col) = total[static_cast<size_t>(ld * ld + b - 1)];
    for (int32_t a = 1; a <= np; ++a)
      deriv.firstcrossprod(a, b, col) = total[static_cast<size_t>(a - 1 + ld * (b - 1))] * scale;
  }
  return 0;
}

}  // namespace

namespace stderr_detail {

int32_t compute_first(const mlworkspace& work, derivatives_type& deriv, const score_plan& plan,
                      error_type& err) {
  const char* routine = plan.routine;
  deriv.is_empty = 0;
  dynamic_array<double, 4> rho;
  if (clamped_rho(work, rho, routine, err)) return -1;

  const plan_check check = check_plan(work, plan);
  const char* refusal = check.refusal;
  if (check.refused) return fail(deriv, err, routine, kErrOwnText, refusal);

  param_order order;
  if (!order_parameters(work, plan.binary, order, err)) return fail(deriv, err, routine, kErrAlloc);
  const class_list cls = order.cls;
  const phi_list phis = order.phi;
  const int32_t np = plan.np;
  if (!counts_agree(work, plan, cls, phis))
    return fail(deriv, err, routine, kErrOwnText,
                "Unexpected error in the indexing of the coefficients.");

  const bool per_group = plan.units == score_units::group_cases;
  const int32_t col = per_group ? plan.g : 1;
  const std::string o = std::string(routine) + ": ";
  const std::string mean_name =
      o + (plan.binary && plan.units == score_units::all_cases ? "mean_first" : "this_first");
  const std::string out = plan.binary ? o + "deriv%" : o;
  dynamic_array<double, 1> this_first, mean;
  if (da::dbl1_alloc(this_first, np, err, {}, o + "this_first") ||
      da::dbl1_alloc(mean, np, err, {}, mean_name) ||
      ((!per_group || plan.g == 1) &&
       (da::dbl2_alloc(deriv.first, np, per_group ? work.nstr : 1, err, {}, {}, out + "first") ||
        da::dbl3_alloc(deriv.firstcrossprod, np, np, per_group ? work.nstr : 1, err, {}, {}, {},
                       out + "firstcrossprod"))))
    return fail(deriv, err, routine, kErrAlloc);

  // The stabilizing prior's pseudo-posteriors enter the class regression's responses scaled by
  // ess / nc over all classes, by the whole ess in the binary regression.
  const double share = static_cast<bool>(work.use_beta_stabilizing_prior) && work.ncov >= 1
                           ? work.beta_stabilizing_prior_ess / (plan.binary ? 1.0 : work.nc)
                           : 0.0;
  score_source src{work, plan, cls, phis, rho, share, refusal,
                   plan.units == score_units::clusters, per_group,
                   static_cast<bool>(work.aggregated), nullptr, nullptr};
  if (src.by_cluster && !cluster_members(work, src.members, src.starts, err))
    return fail(deriv, err, routine, kErrAlloc);

  double n = 0.0;
  const char* refused = nullptr;
  if (mean_score(src, mean, n, refused, err) != 0) return fail(deriv, err, routine, kErrAlloc);
  if (refused != nullptr) return fail(deriv, err, routine, kErrOwnText, refused);
  // n / (n - 1) corrects the cross-product for the units it centres; the total score alone
  // (total_score) needs no such count, and frequencies that are proportions sum below 2.
  if (!(n >= 2.0))
    return fail(deriv, err, routine, kErrOwnText,
                "The sample size is too small to get sandwich standard errors.");
  if (total_and_crossproduct(src, mean, n, deriv, col, err) != 0)
    return fail(deriv, err, routine, kErrAlloc);
  add_prior_gradient(work, plan, cls, phis, &deriv.first(1, col));

  if (da::dbl1_dealloc(this_first, err, o + "this_first") ||
      da::dbl1_dealloc(mean, err, o + "this_first") ||
      da::dbl4dealloc(rho, err, o + "new_rho"))
    return fail(deriv, err, routine, kErrDealloc);
  return 0;
}

int32_t total_score(const mlworkspace& work, bool per_group, int32_t g, std::vector<double>& out,
                    error_type& err) {
  constexpr const char* kRoutine = "total_score";
  const score_plan plan{kRoutine, per_group ? score_units::group_cases : score_units::all_cases,
                        per_group ? g : 1, per_group ? 1 : work.nstr,
                        (per_group ? 1 : work.nstr) * work.nbeta + work.nphi};
  dynamic_array<double, 4> rho;
  if (clamped_rho(work, rho, kRoutine, err)) return -1;
  param_order order;
  if (!order_parameters(work, false, order, err))
    return report_error(err, location(kRoutine, kModule), {}, kErrAlloc);
  if (!counts_agree(work, plan, order.cls, order.phi))
    return report_error(err, location(kRoutine, kModule),
                        {"Unexpected error in the indexing of the coefficients."});
  const double share = static_cast<bool>(work.use_beta_stabilizing_prior) && work.ncov >= 1
                           ? work.beta_stabilizing_prior_ess / work.nc
                           : 0.0;
  const score_source src{work, plan, order.cls, order.phi, rho, share, "Unexpected error.",
                         false, per_group, static_cast<bool>(work.aggregated), nullptr, nullptr};
  dynamic_array<double, 1> mean;
  if (da::dbl1_alloc(mean, plan.np, err, {}, "total_score: mean"))
    return report_error(err, location(kRoutine, kModule), {}, kErrAlloc);
  double n = 0.0;
  const char* refused = nullptr;
  if (mean_score(src, mean, n, refused, err) != 0)
    return report_error(err, location(kRoutine, kModule), {}, kErrAlloc);
  if (refused != nullptr) return report_error(err, location(kRoutine, kModule), {refused});
  out.assign(static_cast<size_t>(plan.np), 0.0);
  for (int32_t a = 1; a <= plan.np; ++a) out[static_cast<size_t>(a - 1)] = mean(a) * n;
  add_prior_gradient(work, plan, order.cls, order.phi, out.data());
  if (da::dbl1_dealloc(mean, err, "total_score: mean") ||
      da::dbl4dealloc(rho, err, "total_score: new_rho"))
    return report_error(err, location(kRoutine, kModule), {}, kErrDealloc);
  return 0;
}

}  // namespace stderr_detail

int32_t run_compute_first_for_zab(const mlworkspace& work, derivatives_type& deriv, int32_t g,
                                  error_type& err) {
  return stderr_detail::compute_first(work, deriv,
                       {"run_compute_first_for_zab", score_units::group_cases, g, 1,
                        work.nbeta + work.nphi},
                       err);
}

int32_t run_compute_first_for_zab_meas_invar(const mlworkspace& work, derivatives_type& deriv,
                                             error_type& err) {
  return stderr_detail::compute_first(work, deriv,
                       {"run_compute_first_for_zab_meas_invar", score_units::all_cases, 1,
                        work.nstr, work.nstr * work.nbeta + work.nphi},
                       err);
}

int32_t run_compute_first_for_zab_meas_invar_clustered(const mlworkspace& work,
                                                       derivatives_type& deriv,
                                                       error_type& err) {
  return stderr_detail::compute_first(work, deriv,
                       {"run_compute_first_for_zab_meas_invar_clustered", score_units::clusters,
                        1, work.nstr, work.nstr * work.nbeta + work.nphi},
                       err);
}

}  // namespace zoq::estimation
