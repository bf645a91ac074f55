// Covariate M-steps. Every regression sees all nkase rows and picks its group's rows itself
// (grpvar = strata), so no per-group copies are made; copies of coefficients or responses are
// made only for the free-category subset, binary coding and responses raised by a prior.
#include "core/estimation/mstep/covariates.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors/message_format.h"
#include "core/errors/report.h"
#include "core/estimation/regression_limits.h"
#include "core/numerics/logit_model.h"
#include "core/numerics/logit_model_rows.h"
#include "core/numerics/case_plan.h"
#include "core/simd/copies.h"
#include "core/storage/allocation.h"
#include "core/storage/views.h"

namespace zoq::estimation {

namespace {

namespace dpa = zoq::dynamic_pointer_allocation;
namespace da = zoq::dynamic_allocation;

constexpr double kMaxExpArg = 709.782712893384;
constexpr double kSmallestNormal = DBL_MIN;
constexpr int32_t kLogitMaxits = 20;
constexpr int32_t kMaxNonconverged = 5;

// Names one routine reports with.
struct routine_info {
  message_line where;
  std::string_view exp_name;
  std::string_view denom_name;
  std::string_view beta_name;
  std::string_view post_name;
  std::string_view imask_name;
  bool prior = false;  // a stabilizing prior raises the responses
  double ess = 0.0;
  regression_pass pass = regression_pass::fit;
};

// Scratch of one call: the coefficient and response matrices handed to a regression when they
// cannot be views of the workspace, and the free categories of a cell. Released after each
// cell and, on a failure, by the destructors.
struct scratch {
  dynamic_array<double, 2> beta;
  dynamic_array<double, 2> post;
  dynamic_array<int32_t, 1> imask;
};

const int32_t* group_cases(const mlworkspace& w, int32_t g) {
  return w.kase_by_str.data() + w.kase_by_str.stride(2) * (g - 1);
}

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
  if (rc != 0) {
    report_error(err, ri.where, {"Could not fit logit model.  The problem occurred in:", label});
    report_infinite_coefficient(err, ri.where.view(), x, y, weight, grpvar, g, beta, words);
    return -1;
  }
  if (!static_cast<bool>(converged)) ++w.logit_nonconvergence_count;
  if (w.logit_nonconvergence_count >= kMaxNonconverged) {
    if (ri.prior)
      report_error(err, ri.where,
                   {"Logit model did not converge after 5 attempts.",
                    "Could not fit logit model. The problem occured in", label});
    else
      report_error(err, ri.where,
                   {"Logit model did not converge after 5 attempts.",
                    "Could not fit logit model. We suggest", "using the BETA PRIOR statement."});
    report_infinite_coefficient(err, ri.where.view(), x, y, weight, grpvar, g, beta, words);
    return -1;
  }
  return 0;
}

// One regression cell over m categories. `coef` is the cell's p x m slice of the new_
// coefficients (contiguous); the response of category k (0-based) for case i is
// post[i + k * post_stride], raised by scale * prior[i + k * post_stride] under a prior.
struct cell {
  logit_ws* lw = nullptr;
  std::string label;
  int32_t group = 0;
  matrix_view<const double> x;
  double* coef = nullptr;
  int32_t p = 0;
  int32_t m = 0;
  const double* post = nullptr;
  const double* prior = nullptr;  // same layout as post; null without a prior
  int64_t post_stride = 0;
  double all_free_scale = 0.0;  // prior multiplier when every category is free
  const int32_t* restr = nullptr;  // per category; 0 fixed
  bool binary = false;
  int32_t category = 0;  // reference (baseline coding) or comparison (binary coding), 1-based
  regression_words words;  // the cell in a user's words, with its outcomes as above
};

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

int32_t fit_cell(mlworkspace& w, cell& c, const routine_info& ri, scratch& s,
                 error_type& err) {
  c.words.outcomes = c.m;
  c.words.restr = c.restr;
  c.words.binary = c.binary;
  c.words.category = c.category;
  if (c.binary) return fit_binary(w, c, ri, s, err);
  for (int32_t k = 0; k < c.m; ++k)
    if (c.restr[k] == 0) return fit_some_fixed(w, c, ri, s, err);
  return fit_all_free(w, c, ri, s, err);
}

// A case's probabilities: 0, or the guard that failed (reported once, for the first such case,
// by for_cases).
enum case_failure : int32_t { kCaseOk = 0, kCaseExp = 1, kCaseDenom = 2 };

// The first failing case of a block (its position in the block) and its failure.
struct block_outcome {
  int32_t at = 0;
  int32_t kind = kCaseOk;
};

// Cases are taken in blocks whose linear predictors (one row per category) and sums fit a
// buffer of this many doubles, so that their exponentials are taken side by side.
constexpr int32_t kCaseBuffer = 4096;

int32_t block_cases(int32_t m) { return std::max(4, kCaseBuffer / (m + 1) / 4 * 4); }

// The block kernels are inlined into a plain and an AVX2 copy (see on_rows); neither
// contracts or reorders an operation, so both give the same bits.
// Linear predictors of a block's cases for one category, eta[t] for the case of row(t)
// (0-based), summed over the regressors in their order.
//
//              t = 0 1 2 3 ... count-1
//     eta   [ 0 0 0 0 ...               ]
//     j = 0   += x[row(t) + n 0] coef[0]
//     ...
//     j = p-1 += x[row(t) + n (p-1)] coef[p-1]
//
//   Lanes: the cases t; the regressors j are the outer loop, in order.
template <class Row>
inline ZOQ_ALWAYS_INLINE void block_predictors(const double* x, int64_t n, const Row& row, int32_t count,
                      const double* coef, int32_t p, double* eta) {
  for (int32_t t = 0; t < count; ++t) eta[t] = 0.0;
  for (int32_t j = 0; j < p; ++j)
    for (int32_t t = 0; t < count; ++t) eta[t] += x[row(t) + n * j] * coef[j];
}

// The first of eta[0..count-1] above the largest argument of exp or not a number, count if
// none: a quick test of them all first, as a refused predictor is rare.
inline ZOQ_ALWAYS_INLINE int32_t first_refused(const double* eta, int32_t count) {
  int32_t refused = 0;
  for (int32_t t = 0; t < count; ++t) refused |= eta[t] <= kMaxExpArg ? 0 : 1;
  if (refused == 0) return count;
  for (int32_t t = 0; t < count; ++t)
    if (!(eta[t] <= kMaxExpArg)) return t;
  return count;
}

// Every category of a block free (M of them; buf as below, exponentials taken): each case's
// sum of exponentials in category order, then its probabilities, in one pass. False when a
// case's sum fails its checks; the caller then finds the first such case itself.
//
//              t = 0 1 2 3 ... valid-1
//     k = 0   [ e e e e ...             ]  buf + rows k
//     ...                                    sum(t) = e_0(t) + ... + e_M-1(t)
//     k = M-1 [ e e e e ...             ]    out[row(t) + n k] = e_k(t) keep / sum(t)
//
//   Lanes: the cases t; the M categories unrolled within each case.
template <int M, class Row>
inline ZOQ_ALWAYS_INLINE bool free_rows(const double* buf, int64_t rows, const Row& row, int32_t valid,
                                double keep, int64_t n, double* out) {
  int64_t bad = 0;
  // The cases' rows of `out` are not the buffer's (GCC's hint: clang does not vectorize the
  // scattered stores either way).
#if !defined(__clang__)
#pragma GCC ivdep
#endif
  for (int32_t t = 0; t < valid; ++t) {
    double sum = 0.0;
    for (int k = 0; k < M; ++k) sum += buf[rows * k + t];
    bad |= static_cast<int64_t>(!(sum >= kSmallestNormal)) | static_cast<int64_t>(!(sum <= DBL_MAX));
    for (int k = 0; k < M; ++k) out[row(t) + n * k] = (buf[rows * k + t] * keep) / sum;
  }
  return bad == 0;
}

template <class Row>
inline ZOQ_ALWAYS_INLINE bool all_free_rows(const double* buf, int64_t rows, const Row& row, int32_t valid,
                                    int32_t m, double keep, int64_t n, double* out) {
  switch (m) {
    case 2: return free_rows<2>(buf, rows, row, valid, keep, n, out);
    case 3: return free_rows<3>(buf, rows, row, valid, keep, n, out);
    case 4: return free_rows<4>(buf, rows, row, valid, keep, n, out);
    case 5: return free_rows<5>(buf, rows, row, valid, keep, n, out);
    case 6: return free_rows<6>(buf, rows, row, valid, keep, n, out);
    default: return false;
  }
}

// Baseline-category probabilities of a block of cases: fixed categories keep their previous
// values, the free ones share 1 - sum_fix in proportion to exp(eta). out[row(t) + n * k] is
// category k of the block's case t; buf holds m + 1 rows of block_cases(m).
//
//   buf, rows = block_cases(m) doubles a row:
//              t = 0 1 2 3 ... count-1
//     k = 0   [ eta_0(t), then exp eta_0(t) if k is free ]
//     ...
//     k = m-1 [ eta_m-1(t), ...                          ]
//     k = m   [ sum(t): the free categories' exp         ]  (free_rows needs none)
//
//   Lanes: the cases t of one row; the categories are the outer loop.
template <class Row>
inline ZOQ_ALWAYS_INLINE block_outcome baseline_rows(const double* x, int64_t n, const Row& row, int32_t count,
                            const double* coef, int32_t p, int32_t m, const int32_t* restr,
                            const double* old, double sum_fix, double* out, double* buf) {
  const int64_t rows = block_cases(m);
  for (int32_t k = 0; k < m; ++k)
    block_predictors(x, n, row, count, coef + int64_t{p} * k, p, buf + rows * k);
  // The first failing case is judged before any exponential: a refused predictor in any
  // category fails its case.
  int32_t valid = count;
  for (int32_t k = 0; k < m; ++k) valid = first_refused(buf + rows * k, valid);
  bool all_free = true;
  for (int32_t k = 0; k < m; ++k) {
    all_free = all_free && restr[k] != 0;
    if (restr[k] == 0) continue;
    double* const e = buf + rows * k;
    // The reference category's coefficients are 0: its predictors are 0 in every valid case.
    const double* const ck = coef + int64_t{p} * k;
    if (std::all_of(ck, ck + p, [](double c) { return c == 0.0; }))
      std::fill(e, e + valid, 1.0);
    else
      logit_model::rows::exp_rows(e, e, valid);
  }
  block_outcome o = valid < count ? block_outcome{valid, kCaseExp} : block_outcome{};
  if (all_free && all_free_rows(buf, rows, row, valid, m, 1.0 - sum_fix, n, out)) return o;
  double* const sum = buf + rows * m;
  for (int32_t t = 0; t < valid; ++t) sum[t] = 0.0;
  for (int32_t k = 0; k < m; ++k)
    if (restr[k] != 0)
      for (int32_t t = 0; t < valid; ++t) sum[t] += buf[rows * k + t];
  for (int32_t t = 0; t < valid; ++t) {
    if (!(sum[t] >= kSmallestNormal)) return {t, kCaseDenom};
    // Several predictors near the limit can overflow the sum and zero every probability.
    if (!(sum[t] <= DBL_MAX)) return {t, kCaseExp};
  }
  for (int32_t k = 0; k < m; ++k) {
    const double* const e = buf + rows * k;
    if (restr[k] == 0) {
      for (int32_t t = 0; t < valid; ++t) out[row(t) + n * k] = old[k];
    } else {
      for (int32_t t = 0; t < valid; ++t) out[row(t) + n * k] = (e[t] * (1.0 - sum_fix)) / sum[t];
    }
  }
  return o;
}

// Binary coding for a block of cases, whose rows hold the group totals: the comparison
// category b (0-based) gets the logistic probability, the others share the rest in proportion
// to their totals.
//
//              t = 0 1 2 3 ... count-1
//     buf     [ eta_b(t), then e(t) = exp eta_b(t)        ]
//     out(row(t), b) = pb = e / (e + 1)
//     out(row(t), k) = (1 - pb) out(row(t), k) / sum_{k' != b} out(row(t), k')   k != b
//
//   Lanes: the cases t of the predictors and exponentials; each case's categories are loops.
template <class Row>
inline ZOQ_ALWAYS_INLINE block_outcome binary_rows(const double* x, int64_t n, const Row& row, int32_t count,
                          const double* coef_b, int32_t p, int32_t m, int32_t b, double* out,
                          double* buf) {
  block_predictors(x, n, row, count, coef_b, p, buf);
  const int32_t valid = first_refused(buf, count);
  logit_model::rows::exp_rows(buf, buf, valid);
  for (int32_t t = 0; t < valid; ++t) {
    const int64_t i = row(t);
    const double e = buf[t];
    const double pb = e / (e + 1.0);
    double others = 0.0;
    for (int32_t k = 0; k < m; ++k)
      if (k != b) others += out[i + n * k];
    if (!(others >= kSmallestNormal)) return {t, kCaseDenom};
    out[i + n * b] = pb;
    for (int32_t k = 0; k < m; ++k)
      if (k != b) out[i + n * k] = ((1.0 - pb) * out[i + n * k]) / others;
  }
  return valid < count ? block_outcome{valid, kCaseExp} : block_outcome{};
}

// Case numbers of a block, 0-based: a run of consecutive cases (one group, or a group's run
// of cases) is addressed directly, so that the loops over them run side by side.
struct consecutive_rows {
  int64_t first;
  inline ZOQ_ALWAYS_INLINE int64_t operator()(int32_t t) const { return first + t; }
};
struct listed_rows {
  const int32_t* cases;
  inline ZOQ_ALWAYS_INLINE int64_t operator()(int32_t t) const { return static_cast<int64_t>(cases[t]) - 1; }
};

// fn(row), compiled in each instruction set's copy with everything it inlines. Scalar loops
// gain little from 512-bit vectors: the AVX2 copy serves above it.
struct rows_kernel {
  template <simd::isa L, class Fn, class Row>
  static inline ZOQ_ALWAYS_INLINE block_outcome run(const Fn& fn, const Row& row) {
    return fn(row);
  }
};

template <class Fn, class Row>
block_outcome on_rows(const Fn& fn, const Row& row) {
  return simd::copies<rows_kernel, block_outcome(const Fn&, const Row&), simd::isa::avx2>::run(fn, row);
}

// Calls fn(row) with the block's case numbers as row(t), on the instruction set of the
// regression's kernels.
template <class Fn>
block_outcome with_rows(const int32_t* cases, int32_t count, const Fn& fn) {
  if (count > 0 && cases[count - 1] - cases[0] == count - 1)
    return on_rows(fn, consecutive_rows{cases[0] - int64_t{1}});
  return on_rows(fn, listed_rows{cases});
}

block_outcome baseline_cases(const double* x, int64_t n, const int32_t* cases, int32_t count,
                             const double* coef, int32_t p, int32_t m, const int32_t* restr,
                             const double* old, double sum_fix, double* out, double* buf) {
  return with_rows(cases, count, [&](const auto& row) ZOQ_ALWAYS_INLINE {
    return baseline_rows(x, n, row, count, coef, p, m, restr, old, sum_fix, out, buf);
  });
}

block_outcome binary_cases(const double* x, int64_t n, const int32_t* cases, int32_t count,
                           const double* coef_b, int32_t p, int32_t m, int32_t b, double* out,
                           double* buf) {
  return with_rows(cases, count, [&](const auto& row) ZOQ_ALWAYS_INLINE {
    return binary_rows(x, n, row, count, coef_b, p, m, b, out, buf);
  });
}

// Runs block_fn(cases, count, buf) for the cases of group g (1-based) in blocks of
// block_cases(m) on the fit's team; each case writes only its own rows. The failure of the
// lowest-numbered failing case is reported, as a loop in case order would report it.
template <class BlockFn>
int32_t for_cases(const mlworkspace& w, int32_t g, int32_t m, const routine_info& ri,
                  error_type& err, const BlockFn& block_fn) {
  const int32_t ng = w.nkase_by_str(g);
  const int32_t* cases = group_cases(w, g);
  const int32_t rows = block_cases(m);
  // A chunk a block; below 4096 cases a team costs more than the cases.
  chunk_rule rule;
  rule.block = rows;
  rule.team_cases = 4096;
  const case_plan plan = plan_cases(rule, ng, 1, w.nthreads);
  int32_t first_bad = ng, bad_kind = kCaseOk;
  // Blocks are handed out as threads come free, so that a thread kept from its CPU holds up
  // only the block it has.
  const region_end end = run_chunks(plan.team, plan.count, [&](int64_t h, int) {
    double buf[kCaseBuffer + 4];
    const int32_t e0 = static_cast<int32_t>(h) * rows;
    const block_outcome o = block_fn(cases + e0, std::min(rows, ng - e0), buf);
    if (o.kind == kCaseOk) return true;
#pragma omp critical(zoq_covariate_case_failure)
    if (e0 + o.at < first_bad) {
      first_bad = e0 + o.at;
      bad_kind = o.kind;
    }
    // Every block runs: the failure reported is that of the lowest case, whichever block met
    // one first.
    return true;
  });
  if (end.report(err, ri.where.view()) != 0) return -1;
  if (bad_kind == kCaseExp) return report_error(err, ri.where, {}, kErrExpTooLarge, ri.exp_name);
  if (bad_kind == kCaseDenom) return report_error(err, ri.where, {}, kErrDivZero, ri.denom_name);
  return 0;
}

// Writes the group's posterior total of each category, post[i + k * post_stride], each case
// weighted as in the regressions (a folded row counts as its subjects), into the rows of every
// case of the group (out[i + n * k]).
void write_group_totals(const mlworkspace& w, int32_t g, const double* post, int64_t post_stride,
                        int32_t m, double* out) {
  const int64_t n = w.nkase;
  const int32_t ng = w.nkase_by_str(g);
  const int32_t* cases = group_cases(w, g);
  const double* cw = cases_weighted(w) ? w.combined_weight.data() : nullptr;
  for (int32_t k = 0; k < m; ++k) {
    double t = 0.0;
    for (int32_t e = 0; e < ng; ++e)
      t += post[(cases[e] - 1) + post_stride * k] * (cw != nullptr ? cw[cases[e] - 1] : 1.0);
    for (int32_t e = 0; e < ng; ++e) out[(cases[e] - 1) + n * k] = t;
  }
}

// Group-level values: the mean of each category's per-case probability over the group's cases
// (weighted by combined_weight when frequencies or weights were given).
int32_t group_means(const mlworkspace& w, int32_t g, const double* by_kase, int32_t m,
                    double* out, const routine_info& ri, error_type& err) {
  const int64_t n = w.nkase;
  const int32_t ng = w.nkase_by_str(g);
  const int32_t* cases = group_cases(w, g);
  const bool weighted = cases_weighted(w);
  const double* cw = w.combined_weight.data();
  double size = static_cast<double>(ng);
  if (weighted) {
    size = 0.0;
    for (int32_t e = 0; e < ng; ++e) size += cw[cases[e] - 1];
  }
  if (!(size >= kSmallestNormal)) return report_error(err, ri.where, {}, kErrDivZero, ri.denom_name);
  // Four categories at a time, each summed in case order: four chains of additions overlap
  // (a short last group repeats its last category in the spare lanes).
  //
  //                  k0  k0+1  k0+2  k0+3      (lanes l)
  //     case i     [ v    v     v     v   ]  x cw[i] when weighted
  //     s        += [ s0   s1    s2    s3  ]  over the group's cases, in order
  for (int32_t k0 = 0; k0 < m; k0 += 4) {
    const double* col[4];
    for (int32_t l = 0; l < 4; ++l) col[l] = by_kase + n * (k0 + std::min(l, m - k0 - 1));
    double s[4] = {0.0, 0.0, 0.0, 0.0};
    if (weighted) {
      for (int32_t e = 0; e < ng; ++e) {
        const int64_t i = cases[e] - 1;
        for (int32_t l = 0; l < 4; ++l) s[l] += col[l][i] * cw[i];
      }
    } else {
      for (int32_t e = 0; e < ng; ++e) {
        const int64_t i = cases[e] - 1;
        for (int32_t l = 0; l < 4; ++l) s[l] += col[l][i];
      }
    }
    for (int32_t l = 0; l < std::min(4, m - k0); ++l) out[k0 + l] = s[l] / size;
  }
  return 0;
}

}  // namespace

int32_t mstep_beta(mlworkspace& w, error_type& err, regression_pass pass) {
  const bool prior = static_cast<bool>(w.use_beta_stabilizing_prior);
  const routine_info ri{location("mstep_beta", kModule), "exp for gamma", "denom for gamma",
                        "mstep_beta: beta", "mstep_beta: post", "mstep_beta:imask", prior,
                        w.beta_stabilizing_prior_ess, pass};
  const int64_t n = w.nkase;
  const int32_t nc = w.nc, p = w.ncolx;
  const bool binary = static_cast<bool>(w.gamma_binary_regression);
  scratch s;

  for (int32_t g = 1; g <= w.nstr; ++g) {
    cell c;
    c.lw = &w.logit_ws_beta(g);
    try {
      c.label = regression_cell_label(g);
      c.words = {"class membership" + cell_place(0, 1, g, w.nstr), "class"};
    } catch (...) { return report_error(err, ri.where, {}, kErrAlloc, ri.beta_name); }
    c.group = g;
    c.x = matrix_view<const double>(w.x.data(), n, p);
    c.coef = &w.new_beta(1, 1, g);
    c.p = p;
    c.m = nc;
    c.post = w.post_cls.data();
    c.prior = prior ? w.prior_post_cls.data() : nullptr;
    c.post_stride = w.post_cls.stride(2);
    // Over all classes the pseudo-posteriors are spread over the classes.
    c.all_free_scale = ri.ess / static_cast<double>(nc);
    c.restr = &w.gamma_restrictions(1, g);
    c.binary = binary;
    c.category = binary ? w.binary_gamma : w.baseline_gamma;
    if (fit_cell(w, c, ri, s, err) != 0) return -1;
  }
  if (pass == regression_pass::judge) return 0;

  // Class probabilities of every case.
  const int32_t b = w.binary_gamma - 1;
  double* by_kase = w.gamma_by_kase.data();
  for (int32_t g = 1; g <= w.nstr; ++g) {
    const int32_t ng = w.nkase_by_str(g);
    const double* coef = &w.new_beta(1, 1, g);
    if (binary && ng > 0) write_group_totals(w, g, w.post_cls.data(), w.post_cls.stride(2), nc, by_kase);
    const int32_t* restr = &w.gamma_restrictions(1, g);
    const double* old = &w.old_gamma(1, g);
    const double sum_fix = w.sum_fix_gamma(g);
    const double* x = w.x.data();
    auto block = [&](const int32_t* cases, int32_t count, double* buf) {
      return binary ? binary_cases(x, n, cases, count, coef + int64_t{p} * b, p, nc, b, by_kase, buf)
                    : baseline_cases(x, n, cases, count, coef, p, nc, restr, old, sum_fix, by_kase, buf);
    };
    if (for_cases(w, g, nc, ri, err, block) != 0) return -1;
  }

  for (int32_t g = 1; g <= w.nstr; ++g)
    if (group_means(w, g, by_kase, nc, &w.new_gamma(1, g), ri, err) != 0) return -1;
  return 0;
}

int32_t mstep_delta_beta(mlworkspace& w, error_type& err, regression_pass pass) {
  const bool prior = static_cast<bool>(w.use_delta_beta_stabilizing_prior);
  const routine_info ri{location("mstep_delta_beta", kModule), "exp for delta",
                        "denom for delta", "mstep_delta_beta: beta", "mstep_delta_beta: post",
                        "mstep_delta_beta: imask", prior, w.delta_beta_stabilizing_prior_ess,
                        pass};
  const int64_t n = w.nkase;
  const int32_t ns = w.ns, p = w.ncolx_delta;
  const bool binary = static_cast<bool>(w.delta_binary_regression);
  scratch s;

  for (int32_t g = 1; g <= w.nstr; ++g) {
    for (int32_t cl = 1; cl <= w.nc; ++cl) {
      cell c;
      c.lw = &w.logit_ws_delta_beta(g, cl);
      try {
        c.label = regression_cell_label(g, cl);
        c.words = {"the status at time 1" + cell_place(cl, w.nc, g, w.nstr), "status"};
      } catch (...) { return report_error(err, ri.where, {}, kErrAlloc, ri.beta_name); }
      c.group = g;
      c.x = matrix_view<const double>(w.x_delta.data(), n, p);
      c.coef = &w.new_delta_beta(1, 1, cl, g);
      c.p = p;
      c.m = ns;
      c.post = &w.post_cls_sta(1, cl, 1, 1);
      c.prior = prior ? &w.prior_post_cls_sta(1, cl, 1) : nullptr;
      c.post_stride = w.post_cls_sta.stride(3);
      c.all_free_scale = ri.ess;
      c.restr = &w.delta_restrictions(1, cl, g);
      c.binary = binary;
      c.category = binary ? w.binary_delta : w.baseline_delta;
      if (fit_cell(w, c, ri, s, err) != 0) return -1;
    }
  }
  if (pass == regression_pass::judge) return 0;

  const int32_t b = w.binary_delta - 1;
  for (int32_t g = 1; g <= w.nstr; ++g) {
    const int32_t ng = w.nkase_by_str(g);
    for (int32_t cl = 1; cl <= w.nc; ++cl) {
      double* by_kase = &w.delta_by_kase(1, 1, cl);
      const double* coef = &w.new_delta_beta(1, 1, cl, g);
      if (binary && ng > 0)
        write_group_totals(w, g, &w.post_cls_sta(1, cl, 1, 1), w.post_cls_sta.stride(3), ns, by_kase);
      const int32_t* restr = &w.delta_restrictions(1, cl, g);
      const double* old = &w.old_delta(1, cl, g);
      const double sum_fix = w.sum_fix_delta(1, cl, g);
      const double* x = w.x_delta.data();
      auto block = [&](const int32_t* cases, int32_t count, double* buf) {
        return binary ? binary_cases(x, n, cases, count, coef + int64_t{p} * b, p, ns, b, by_kase, buf)
                      : baseline_cases(x, n, cases, count, coef, p, ns, restr, old, sum_fix, by_kase, buf);
      };
      if (for_cases(w, g, ns, ri, err, block) != 0) return -1;
    }
  }

  for (int32_t g = 1; g <= w.nstr; ++g)
    for (int32_t cl = 1; cl <= w.nc; ++cl)
      if (group_means(w, g, &w.delta_by_kase(1, 1, cl), ns, &w.new_delta(1, cl, g), ri, err) != 0)
        return -1;
  return 0;
}

int32_t mstep_tau_beta(mlworkspace& w, error_type& err, regression_pass pass) {
  if (w.nt < 2) return 0;
  const bool prior = static_cast<bool>(w.use_tau_beta_stabilizing_prior);
  const routine_info ri{location("mstep_tau_beta", kModule), "exp for tau", "denom for tau",
                        "mstep_tau_beta: beta", "mstep_tau_beta: post", "mstep_tau_beta: imask",
                        prior, w.tau_beta_stabilizing_prior_ess, pass};
  const int64_t n = w.nkase;
  const int32_t ns = w.ns, p = w.ncolx_tau;
  const bool binary = static_cast<bool>(w.tau_binary_regression);
  // The category that makes a row's regression, 0 for a row without one.
  auto row_category = [&w, binary](int32_t r, int32_t t) {
    return binary ? w.binary_tau(r, t) : w.baseline_tau(r, t);
  };
  scratch s;

  for (int32_t g = 1; g <= w.nstr; ++g)
    for (int32_t cl = 1; cl <= w.nc; ++cl)
      for (int32_t t = 1; t <= w.nt - 1; ++t)
        for (int32_t r = 1; r <= ns; ++r) {
          double* coef = &w.new_tau_beta(1, 1, r, t, cl, g);
          if (row_category(r, t) == 0) {
            for (int64_t e = 0; e < int64_t{p} * ns; ++e) coef[e] = 0.0;
            continue;
          }
          cell c;
          c.lw = &w.logit_ws_tau_beta(g, cl, t, r);
          try {
            c.label = regression_cell_label(g, cl, t, r);
            c.words = {"the transitions from status " + std::to_string(r) + " at time " +
                           std::to_string(t) + cell_place(cl, w.nc, g, w.nstr),
                       "status", " at time " + std::to_string(t + 1)};
          } catch (...) { return report_error(err, ri.where, {}, kErrAlloc, ri.beta_name); }
          c.group = g;
          c.x = matrix_view<const double>(&w.x_tau(1, 1, t), n, p);
          c.coef = coef;
          c.p = p;
          c.m = ns;
          c.post = &w.post_cls_adj_sta(1, cl, r, 1, t);
          c.prior = prior ? &w.prior_post_cls_adj_sta(1, cl, r, 1, t) : nullptr;
          c.post_stride = w.post_cls_adj_sta.stride(4);
          c.all_free_scale = ri.ess;
          c.restr = &w.tau_restrictions(1, r, t, cl, g);
          c.binary = binary;
          c.category = row_category(r, t);
          if (fit_cell(w, c, ri, s, err) != 0) {
            report_vanishing_transition_rows(w, binary, ri.where.view(), err);
            return -1;
          }
        }
  if (pass == regression_pass::judge) return 0;

  for (int32_t g = 1; g <= w.nstr; ++g) {
    const int32_t ng = w.nkase_by_str(g);
    if (ng == 0) continue;  // nothing per case; the group mean below refuses the empty group
    const int32_t* cases = group_cases(w, g);
    for (int32_t cl = 1; cl <= w.nc; ++cl)
      for (int32_t t = 1; t <= w.nt - 1; ++t)
        for (int32_t r = 1; r <= ns; ++r) {
          double* by_kase = &w.tau_by_kase(1, 1, r, t, cl);
          const double* xt = &w.x_tau(1, 1, t);
          const double* coef = &w.new_tau_beta(1, 1, r, t, cl, g);
          const int32_t* restr = &w.tau_restrictions(1, r, t, cl, g);
          const int32_t category = row_category(r, t);
          if (binary || category == 0)
            write_group_totals(w, g, &w.post_cls_adj_sta(1, cl, r, 1, t),
                               w.post_cls_adj_sta.stride(4), ns, by_kase);
          if (category == 0) {
            // Closed form from the group's posterior totals, the same for every case.
            const int64_t i1 = cases[0] - 1;
            const double f = w.sum_fix_tau(r, t, cl, g);
            double d = 0.0;
            for (int32_t k = 0; k < ns; ++k)
              if (restr[k] != 0) d += by_kase[i1 + n * k];
            // A row of a status without members at that time is kept, as without covariates.
            const bool kept = d >= 0.0 && d < kSmallestNormal;
            for (int32_t k = 0; k < ns; ++k) {
              if (restr[k] == 0 || kept) {
                by_kase[i1 + n * k] = w.old_tau(k + 1, r, t, cl, g);
                continue;
              }
              if (!(d >= kSmallestNormal)) return report_error(err, ri.where, {}, kErrDivZero, ri.denom_name);
              by_kase[i1 + n * k] = (by_kase[i1 + n * k] * (1.0 - f)) / d;
            }
            for (int32_t e = 1; e < ng; ++e)
              for (int32_t k = 0; k < ns; ++k)
                by_kase[(cases[e] - 1) + n * k] = by_kase[i1 + n * k];
            continue;
          }
          const double* old = &w.old_tau(1, r, t, cl, g);
          const double sum_fix = w.sum_fix_tau(r, t, cl, g);
          auto block = [&](const int32_t* cases_of, int32_t count, double* buf) {
            return binary ? binary_cases(xt, n, cases_of, count, coef + int64_t{p} * (category - 1),
                                         p, ns, category - 1, by_kase, buf)
                          : baseline_cases(xt, n, cases_of, count, coef, p, ns, restr, old, sum_fix,
                                           by_kase, buf);
          };
          if (for_cases(w, g, ns, ri, err, block) != 0) return -1;
        }
  }

  for (int32_t g = 1; g <= w.nstr; ++g)
    for (int32_t cl = 1; cl <= w.nc; ++cl)
      for (int32_t t = 1; t <= w.nt - 1; ++t)
        for (int32_t r = 1; r <= ns; ++r)
          if (group_means(w, g, &w.tau_by_kase(1, 1, r, t, cl), ns, &w.new_tau(1, r, t, cl, g),
                          ri, err) != 0)
            return -1;
  return 0;
}

}  // namespace zoq::estimation
