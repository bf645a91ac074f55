// The fit of one regression cell. Every regression sees all nkase rows and picks its group's
// rows itself (grpvar = strata), so no per-group copies are made; copies of coefficients or
// responses are made only for the free-category subset, binary coding and responses raised by
// a prior.
#include <cstdint>
#include <string>
#include <utility>

#include "core/errors/report.h"
#include "core/estimation/mstep/covariates_internal.h"
#include "core/estimation/regression_limits.h"
#include "core/numerics/logit_model.h"
#include "core/storage/allocation.h"
#include "core/storage/views.h"

namespace zoq::estimation::covariates_detail {

namespace {

namespace dpa = zoq::dynamic_pointer_allocation;
namespace da = zoq::dynamic_allocation;

constexpr int32_t kLogitMaxits = 20;
constexpr int32_t kMaxNonconverged = 5;

// One regression and the judging of its outcome: a failure, or the fifth non-converged fit of
// the whole fit, ends the M-step; otherwise the coefficients are taken, converged or not.
int32_t fit_regression(mlworkspace& w, logit_ws& lw, const routine_info& ri,
                       const std::string& label, const regression_words& words,
                       matrix_view<const double> x, matrix_view<const double> y,
                       int32_t baseline, matrix_view<double> beta, int32_t g, error_type& err) {
  int32_t iter = 0;
  logical converged = false;
  double loglik = 0.0;
  const vector_view<const double> weight(w.combined_weight.data(), w.nkase);
  const vector_view<const int32_t> grpvar(w.strata.data(), w.nkase);
  // Only the coefficients are used: the fitted values and log-likelihood are not kept.
  lw.keep_fitted = false;
  lw.keep_loglik = false;
  if (no_responses(y, weight, grpvar, g)) return 0;  // kept as it was
  if (ri.pass == regression_pass::judge)
    return judge_at_floor(w, lw, err, ri.where.view(), x, y, weight, grpvar, g, baseline, beta, words);
  auto fit = [&] {
    return zoq::logit_model::run_logit_model_threads(x, y, weight, baseline, iter, converged,
                                                     loglik, beta, grpvar, g, w.nthreads, lw, err,
                                                     kLogitMaxits);
  };
  // Newton steps from a start far from the maximum can overshoot, to where exp overflows or
  // the information is no longer positive definite. A fit that fails after its first step is
  // taken again from its start with every step that overflows or lowers the log-likelihood
  // halved; fits that succeed without are left as they were, and failures at the start stand.
  double* start = w.scratch.at_least<double>(scratch_piece::regression_start,
                                             beta.rows() * beta.cols(), err);
  if (start == nullptr) return -1;
  for (int64_t k = 1, at = 0; k <= beta.cols(); ++k)
    for (int64_t j = 1; j <= beta.rows(); ++j) start[at++] = beta(j, k);
  const bool clean = err.first_line == nullptr;
  int32_t rc = fit();
  if (rc != 0 && clean && iter >= 2) {
    clear_error(err);
    for (int64_t k = 1, at = 0; k <= beta.cols(); ++k)
      for (int64_t j = 1; j <= beta.rows(); ++j) beta(j, k) = start[at++];
    lw.shorten_steps = true;
    rc = fit();
    lw.shorten_steps = false;
  }
  // Coefficients whose linear predictor passes the range of exp at some case are on their way to
  // an infinite coefficient (the EM pushes them on each iteration): they are refused here, with
  // the lines that name the regression, not as an overflow of the cases' probabilities.
  if (rc != 0 || predictor_beyond_exp(x, grpvar, g, beta, &lw)) {
    report_error(err, ri.where, {"Could not fit logit model.  The problem occurred in:", label});
    report_infinite_coefficient(err, ri.where.view(), x, y, weight, grpvar, g, beta, words);
    return -1;
  }
  if (!static_cast<bool>(converged)) ++w.logit_nonconvergence_count;
  if (w.logit_nonconvergence_count >= kMaxNonconverged) {
    if (ri.prior)
      report_error(err, ri.where,
                   {"Logit model did not converge after 5 attempts.",
                    "Could not fit logit model. The problem occurred in", label});
    else
      report_error(err, ri.where,
                   {"Logit model did not converge after 5 attempts.",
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

int32_t release_matrices(scratch& s, const routine_info& ri, error_type& err) {
  if (dpa::dbl2_dealloc(s.beta, err, ri.beta_name) != 0) return -1;
  if (dpa::dbl2_dealloc(s.post, err, ri.post_name) != 0) return -1;
  return 0;
}

int32_t fit_all_free(mlworkspace& w, const cell& c, const routine_info& ri, scratch& s,
                     error_type& err) {
  const int64_t n = w.nkase;
  const matrix_view<double> beta(c.coef, c.p, c.m);
  matrix_view<const double> y(c.post, n, c.m, 1, c.post_stride);
  if (c.prior != nullptr) {
    if (dpa::dbl2_alloc(s.post, static_cast<int32_t>(n), c.m, err, {}, {}, ri.post_name) != 0)
      return -1;
    for (int32_t k = 0; k < c.m; ++k)
      for (int64_t i = 0; i < n; ++i) s.post(i + 1, k + 1) = response(c, i, k, c.all_free_scale);
    y = view(std::as_const(s.post));
  }
  if (fit_regression(w, *c.lw, ri, c.label, c.words, c.x, y, c.category, beta, c.group, err) != 0)
    return -1;
  return dpa::dbl2_dealloc(s.post, err, ri.post_name);
}

int32_t fit_some_fixed(mlworkspace& w, const cell& c, const routine_info& ri, scratch& s,
                       error_type& err) {
  const int64_t n = w.nkase;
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
  if (dpa::dbl2_alloc(s.beta, c.p, nfree, err, {}, {}, ri.beta_name) != 0 ||
      dpa::dbl2_alloc(s.post, static_cast<int32_t>(n), nfree, err, {}, {}, ri.post_name) != 0)
    return -1;
  for (int32_t f = 1; f <= nfree; ++f) {
    const int32_t k = s.imask(f) - 1;
    for (int32_t j = 0; j < c.p; ++j) s.beta(j + 1, f) = c.coef[j + int64_t{c.p} * k];
    for (int64_t i = 0; i < n; ++i) s.post(i + 1, f) = response(c, i, k, ri.ess);
  }
  if (fit_regression(w, *c.lw, ri, c.label, c.words, c.x, view(std::as_const(s.post)),
                     reference, view(s.beta), c.group, err) != 0)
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
  const int64_t n = w.nkase;
  if (dpa::dbl2_alloc(s.beta, c.p, 2, err, {}, {}, ri.beta_name) != 0 ||
      dpa::dbl2_alloc(s.post, static_cast<int32_t>(n), 2, err, {}, {}, ri.post_name) != 0)
    return -1;
  s.post.fill(0.0);
  for (int32_t k = 0; k < c.m; ++k) {
    const int32_t col = k + 1 == c.category ? 2 : 1;
    for (int32_t j = 0; j < c.p; ++j) s.beta(j + 1, col) = c.coef[j + int64_t{c.p} * k];
    for (int64_t i = 0; i < n; ++i) s.post(i + 1, col) += response(c, i, k, ri.ess);
  }
  if (fit_regression(w, *c.lw, ri, c.label, c.words, c.x, view(std::as_const(s.post)), 1,
                     view(s.beta), c.group, err) != 0)
    return -1;
  for (int32_t k = 0; k < c.m; ++k) {
    const int32_t col = k + 1 == c.category ? 2 : 1;
    for (int32_t j = 0; j < c.p; ++j) c.coef[j + int64_t{c.p} * k] = s.beta(j + 1, col);
  }
  return release_matrices(s, ri, err);
}

}  // namespace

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
