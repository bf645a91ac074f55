// The fit of one regression cell. A regression runs on its design's distinct covariate vectors
// where those are few (regression_folds.h), each row's responses the sum of its cases', else on
// all nkase cases; either way it picks its group's rows itself (grpvar), so no per-group copies
// are made. The judge of a fit's stop reads every case (its floor is a case's).
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors/report.h"
#include "core/estimation/mstep/covariates_internal.h"
#include "core/estimation/regression_limits.h"
#include "core/estimation/team.h"
#include "core/numerics/logit_model.h"
#include "core/storage/allocation.h"
#include "core/storage/views.h"

namespace zoq::estimation::covariates_detail {

namespace {

namespace dpa = zoq::dynamic_pointer_allocation;
namespace da = zoq::dynamic_allocation;

constexpr int32_t kLogitMaxits = 20;
constexpr int32_t kMaxNonconverged = 5;

// The rows a regression runs on: the cases, or the rows of its fold.
struct regression_rows {
  matrix_view<const double> x;
  vector_view<const double> weight;
  vector_view<const int32_t> grpvar;
};

// The regression's workspace for `rows` rows: one set up for other rows (the fold's, the cases'
// for the judge) is set up again. Its per-thread slots are the fit's team's; a Newton round
// takes what team.h gives its size.
int32_t ready_workspace(const mlworkspace& w, logit_ws& lw, int64_t rows, int64_t p, int64_t m,
                        int32_t baseline, error_type& err) {
  if (!static_cast<bool>(lw.needs_setup) && lw.n != rows &&
      zoq::logit_model::nullify_logit_mt_workspace_type(lw, err) != 0)
    return -1;
  // Only the coefficients are used: the fitted values and log-likelihood are not kept.
  lw.keep_fitted = false;
  lw.keep_loglik = false;
  if (!static_cast<bool>(lw.needs_setup)) return 0;
  return zoq::logit_model::setup_logit_mt_workspace_type(
      static_cast<int32_t>(rows), static_cast<int32_t>(m), static_cast<int32_t>(p), baseline,
      std::max(w.nthreads, 1), lw, err);
}

// One regression and the judging of its outcome: a failure, or the fifth non-converged fit of
// the whole fit, ends the M-step; otherwise the coefficients are taken, converged or not.
int32_t fit_regression(mlworkspace& w, logit_ws& lw, const routine_info& ri,
                       const std::string& label, const regression_words& words,
                       const regression_rows& rows, matrix_view<const double> y,
                       int32_t baseline, matrix_view<double> beta, int32_t g, error_type& err) {
  int32_t iter = 0;
  logical converged = false;
  double loglik = 0.0;
  const matrix_view<const double> x = rows.x;
  const vector_view<const double> weight = rows.weight;
  const vector_view<const int32_t> grpvar = rows.grpvar;
  if (ready_workspace(w, lw, y.rows(), x.cols(), y.cols(), baseline, err) != 0) return -1;
  if (no_responses(y, weight, grpvar, g)) return 0;  // kept as it was
  if (ri.pass == regression_pass::judge)
    return judge_at_floor(w, lw, err, ri.where.view(), x, y, weight, grpvar, g, beta, words);
  const int32_t team = regression_team(w.nthreads, y.rows(), x.cols(), y.cols());
  auto fit = [&] {
    return zoq::logit_model::run_logit_model_threads(x, y, weight, baseline, iter, converged,
                                                     loglik, beta, grpvar, g, team, lw, err,
                                                     kLogitMaxits);
  };
  // A Newton step from a start far from the maximum can overshoot, to a lower log-likelihood or
  // on to infinity; without overflow to stop it nothing else would. Every step whose end lowers
  // the log-likelihood is halved towards the point it was taken from.
  // The coefficients the E-step read, for the ridge's watch (a lifted fit is rare: the copy
  // is not).
  const bool watch = w.watch_ridges && ri.pass == regression_pass::fit;
  std::vector<double> read;
  if (watch) {
    try {
      read.resize(static_cast<size_t>(beta.rows() * beta.cols()));
    } catch (...) { return report_error(err, ri.where, {}, kErrAlloc, ri.beta_name); }
    for (int64_t k = 1; k <= beta.cols(); ++k)
      for (int64_t j = 1; j <= beta.rows(); ++j) read[static_cast<size_t>((k - 1) * beta.rows() + j - 1)] = beta(j, k);
  }
  lw.shorten_steps = true;
  lw.design_stamp = w.design_stamp;
  const int32_t rc = fit();
  lw.shorten_steps = false;
  lw.design_stamp = 0;
  // An information that needed the lift where the responses take a probability next to 0
  // further down at every covariate value that has it: the EM runs along a ridge, which the
  // criterion would meet only once the probabilities reach the E-step's floor, thousands of
  // iterations on, and the judge then refuse.
  if (rc == 0 && watch && lw.lifted &&
      runs_along_ridge(x, y, weight, grpvar, g, matrix_view<const double>(read.data(), beta.rows(), beta.cols()),
                       beta)) {
    if (!report_infinite_coefficient(err, ri.where.view(), x, y, weight, grpvar, g, beta, words))
      report_error(err, ri.where, {kHeldByFloor});
    w.along_ridge = true;
    return -1;
  }
  // However far a subject lies, finite coefficients give it probabilities (each taken on the
  // log scale): only a fit that cannot go on is refused here. Coefficients that run off to
  // infinity across iterations are judged where the fit stops (judge_at_floor).
  if (rc != 0) {
    report_error(err, ri.where, {"Could not fit logit model.  The problem occurred in:", label});
    report_infinite_coefficient(err, ri.where.view(), x, y, weight, grpvar, g, beta, words);
    return -1;
  }
  if (!static_cast<bool>(converged)) ++w.logit_nonconvergence_count;
  if (w.logit_nonconvergence_count >= kMaxNonconverged) {
    // Why the last of them stopped, as its fit says.
    const std::string_view why = lw.end == zoq::logit_model::logit_end::halvings_out
                                     ? "The last: its step still fell after its halvings."
                                     : "The last: its Newton steps ran out.";
    if (ri.prior)
      report_error(err, ri.where,
                   {"Logit model did not converge after 5 attempts.", why,
                    "Could not fit logit model. The problem occurred in", label});
    else
      report_error(err, ri.where,
                   {"Logit model did not converge after 5 attempts.", why,
                    "Could not fit logit model. We suggest", "using the BETA PRIOR statement."});
    report_infinite_coefficient(err, ri.where.view(), x, y, weight, grpvar, g, beta, words);
    return -1;
  }
  return 0;
}

double response(const cell& c, int64_t i, int32_t k, double scale) {
  const int64_t at = i + c.post_stride * k;
  return c.prior != nullptr ? c.post[at] + scale * c.prior[at] : c.post[at];
}

// The responses of a cell's regression, column column_of(c, k) taking category k's:
// per case, or per row of the fold, each case's weighted by its weight (a row's weight is then
// 1; the score and information are the sums of the cases' all the same).
struct responses {
  regression_rows rows;
  matrix_view<const double> y;
};

// The column of category k (0-based) in a cell's responses, -1 for a fixed one: under binary
// coding the compared category's is 1 and the others' 0, else the free categories' in order.
int32_t column_of(const cell& c, int32_t k) {
  if (c.binary) return k + 1 == c.category ? 1 : 0;
  if (c.restr[k] == 0) return -1;
  int32_t f = 0;
  for (int32_t q = 0; q < k; ++q) f += c.restr[q] != 0 ? 1 : 0;
  return f;
}

// Responses of `count` categories added into the fold's rows (yk[a][row], 0-based rows) in one
// sweep over the group's cases in case order: each row's sum of a category takes its cases in
// that order. The cases' posteriors, weights and rows are read as they lie, once for every
// category of the sweep.
// Count: the categories when fixed at compile time (two outcomes, the usual case), else 0.
template <bool Prior, bool Weighted, int32_t Count>
void add_cases(const int32_t* cases, int32_t ng, const int32_t* row_of, int32_t count,
               const double* const* pk, const double* const* qk, double scale, const double* cw,
               double* const* yk) {
  const int32_t sweep = Count > 0 ? Count : count;
  for (int32_t e = 0; e < ng; ++e) {
    const int64_t i = cases[e] - 1;
    const int32_t u = row_of[i];
    for (int32_t a = 0; a < sweep; ++a) {
      double v = pk[a][i];
      if constexpr (Prior) v += scale * qk[a][i];
      if constexpr (Weighted) v = cw[i] * v;
      yk[a][u] += v;
    }
  }
}

template <bool Prior, bool Weighted>
void add_cases(const int32_t* cases, int32_t ng, const int32_t* row_of, int32_t count,
               const double* const* pk, const double* const* qk, double scale, const double* cw,
               double* const* yk) {
  (count == 2 ? add_cases<Prior, Weighted, 2> : add_cases<Prior, Weighted, 0>)(
      cases, ng, row_of, count, pk, qk, scale, cw, yk);
}

bool use_fold(const cell& c, const routine_info& ri) {
  return c.fold != nullptr && c.fold->folded && ri.pass == regression_pass::fit;
}

int32_t cell_responses(const mlworkspace& w, const cell& c, int32_t cols, double scale, const routine_info& ri, scratch& s, error_type& err,
                       responses& out) {
  const int64_t n = w.nkase;
  if (use_fold(c, ri)) {
    regression_fold& f = *c.fold;
    const int32_t r0 = f.first(c.group), r1 = f.first(c.group + 1);
    const double* cw = cases_weighted(w) ? w.combined_weight.data() : nullptr;
    for (int32_t q = 1; q <= cols; ++q)
      for (int32_t u = r0; u < r1; ++u) f.y(u + 1, q) = 0.0;
    // Every category in one sweep where each has a column of its own; under binary coding the
    // categories the first column shares are added one sweep each, in category order.
    constexpr int32_t kSweep = 8;
    const double* pk[kSweep];
    const double* qk[kSweep];
    double* yk[kSweep];
    int32_t count = 0;
    const auto sweep = [&] {
      const int32_t ng = w.nkase_by_str(c.group);
      const int32_t* cases = group_cases(w, c.group);
      const int32_t* row_of = f.row_of.data();
      if (c.prior == nullptr)
        (cw == nullptr ? add_cases<false, false> : add_cases<false, true>)(cases, ng, row_of, count, pk, qk, scale, cw, yk);
      else
        (cw == nullptr ? add_cases<true, false> : add_cases<true, true>)(cases, ng, row_of, count, pk, qk, scale, cw, yk);
      count = 0;
    };
    for (int32_t k = 0; k < c.m; ++k) {
      const int32_t col = column_of(c, k);
      if (col < 0) continue;
      yk[count] = &f.y(1, col + 1);
      pk[count] = c.post + c.post_stride * k;
      qk[count] = c.prior != nullptr ? c.prior + c.post_stride * k : nullptr;
      if (++count == kSweep || c.binary) sweep();
    }
    if (count > 0) sweep();
    out.rows = {view(std::as_const(f.x)), vector_view<const double>(f.ones.data(), f.rows),
                vector_view<const int32_t>(f.group.data(), f.rows)};
    out.y = matrix_view<const double>(f.y.data(), f.rows, cols, 1, f.y.stride(2));
    return 0;
  }
  out.rows = {c.x, vector_view<const double>(w.combined_weight.data(), n),
              vector_view<const int32_t>(w.strata.data(), n)};
  bool direct = c.prior == nullptr && cols == c.m;
  for (int32_t k = 0; k < c.m && direct; ++k) direct = column_of(c, k) == k;
  if (direct) {
    out.y = matrix_view<const double>(c.post, n, c.m, 1, c.post_stride);
    return 0;
  }
  if (dpa::dbl2_alloc(s.post, static_cast<int32_t>(n), cols, err, {}, {}, ri.post_name) != 0)
    return -1;
  s.post.fill(0.0);
  for (int32_t k = 0; k < c.m; ++k)
    if (const int32_t col = column_of(c, k); col >= 0)
      for (int64_t i = 0; i < n; ++i) s.post(i + 1, col + 1) += response(c, i, k, scale);
  out.y = view(std::as_const(s.post));
  return 0;
}

int32_t release_matrices(scratch& s, const routine_info& ri, error_type& err) {
  if (dpa::dbl2_dealloc(s.beta, err, ri.beta_name) != 0) return -1;
  if (dpa::dbl2_dealloc(s.post, err, ri.post_name) != 0) return -1;
  return 0;
}

int32_t fit_all_free(mlworkspace& w, const cell& c, const routine_info& ri, scratch& s,
                     error_type& err) {
  const matrix_view<double> beta(c.coef, c.p, c.m);
  responses r;
  if (cell_responses(w, c, c.m, c.all_free_scale, ri, s, err, r) != 0) return -1;
  if (fit_regression(w, *c.lw, ri, c.label, c.words, r.rows, r.y, c.category, beta, c.group, err) != 0)
    return -1;
  return dpa::dbl2_dealloc(s.post, err, ri.post_name);
}

int32_t fit_some_fixed(mlworkspace& w, const cell& c, const routine_info& ri, scratch& s,
                       error_type& err) {
  int32_t nfree = 0;
  for (int32_t k = 0; k < c.m; ++k) nfree += c.restr[k] != 0 ? 1 : 0;
  if (da::int1_alloc(s.imask, nfree, err, {}, ri.imask_name) != 0) return -1;
  int32_t reference = -1;  // a fixed reference category: the regression refuses it
  for (int32_t k = 0, f = 0; k < c.m; ++k) {
    if (c.restr[k] == 0) continue;
    s.imask(++f) = k + 1;
    if (k + 1 == c.category) reference = f;
  }
  if (nfree < 2) {
    // Nothing to estimate: the one free category takes what the fixed ones leave.
    for (int64_t e = 0; e < int64_t{c.p} * c.m; ++e) c.coef[e] = 0.0;
    return da::int1_dealloc(s.imask, err, ri.imask_name);
  }
  if (dpa::dbl2_alloc(s.beta, c.p, nfree, err, {}, {}, ri.beta_name) != 0) return -1;
  for (int32_t f = 1; f <= nfree; ++f) {
    const int32_t k = s.imask(f) - 1;
    for (int32_t j = 0; j < c.p; ++j) s.beta(j + 1, f) = c.coef[j + int64_t{c.p} * k];
  }
  responses r;
  if (cell_responses(w, c, nfree, ri.ess, ri, s, err, r) != 0) return -1;
  if (fit_regression(w, *c.lw, ri, c.label, c.words, r.rows, r.y, reference, view(s.beta),
                     c.group, err) != 0)
    return -1;
  for (int32_t f = 1; f <= nfree; ++f) {
    const int32_t k = s.imask(f) - 1;
    for (int32_t j = 0; j < c.p; ++j) c.coef[j + int64_t{c.p} * k] = s.beta(j + 1, f);
  }
  if (release_matrices(s, ri, err) != 0) return -1;
  return da::int1_dealloc(s.imask, err, ri.imask_name);
}

// Column 2 is the comparison category, column 1 all others together (the reference); column 1
// starts from the coefficients of the last other category, which must be zero.
int32_t fit_binary(mlworkspace& w, const cell& c, const routine_info& ri, scratch& s,
                   error_type& err) {
  if (dpa::dbl2_alloc(s.beta, c.p, 2, err, {}, {}, ri.beta_name) != 0) return -1;
  for (int32_t k = 0; k < c.m; ++k)
    for (int32_t j = 0; j < c.p; ++j) s.beta(j + 1, column_of(c, k) + 1) = c.coef[j + int64_t{c.p} * k];
  responses r;
  if (cell_responses(w, c, 2, ri.ess, ri, s, err, r) != 0) return -1;
  if (fit_regression(w, *c.lw, ri, c.label, c.words, r.rows, r.y, 1, view(s.beta), c.group,
                     err) != 0)
    return -1;
  for (int32_t k = 0; k < c.m; ++k)
    for (int32_t j = 0; j < c.p; ++j) c.coef[j + int64_t{c.p} * k] = s.beta(j + 1, column_of(c, k) + 1);
  return release_matrices(s, ri, err);
}

}  // namespace

int32_t make_folds(mlworkspace& w, const routine_info& ri, error_type& err) {
  if (w.folds_made) return 0;
  const int64_t n = w.nkase;
  const double* weight = cases_weighted(w) ? w.combined_weight.data() : nullptr;
  auto fold = [&](const double* x, int32_t p, int32_t m, regression_fold& f) {
    return make_regression_fold(matrix_view<const double>(x, n, p), w.strata.data(), w.nstr,
                                weight, m, f, err);
  };
  if (w.ncov >= 1 && fold(w.x.data(), w.ncolx, w.nc, w.fold_beta) != 0) return -1;
  if (w.ncov_delta >= 1 && fold(w.x_delta.data(), w.ncolx_delta, w.ns, w.fold_delta) != 0)
    return -1;
  if (w.ncov_tau >= 1 && w.nt >= 2) {
    if (!w.fold_tau.allocate({w.nt - 1}))
      return report_error(err, ri.where, {}, kErrAlloc, "make_folds: fold_tau");
    for (int32_t t = 1; t <= w.nt - 1; ++t)
      if (fold(&w.x_tau(1, 1, t), w.ncolx_tau, w.ns, w.fold_tau.data()[t - 1]) != 0) return -1;
  }
  w.folds_made = true;
  return 0;
}

int32_t fit_cell(mlworkspace& w, cell& c, const routine_info& ri, scratch& s,
                 error_type& err) {
  c.words.outcomes = c.m;
  c.words.restr = c.restr;
  c.words.binary = c.binary;
  c.words.category = c.category;
  c.words.prior = c.prior;
  c.words.prior_stride = c.post_stride;
  if (c.binary) return fit_binary(w, c, ri, s, err);
  for (int32_t k = 0; k < c.m; ++k)
    if (c.restr[k] == 0) return fit_some_fixed(w, c, ri, s, err);
  return fit_all_free(w, c, ri, s, err);
}

}  // namespace zoq::estimation::covariates_detail
