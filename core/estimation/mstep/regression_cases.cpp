// The per-case probabilities of the covariate regressions, taken in blocks of cases, and the
// group totals and means the M-steps derive from them.
#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdint>

#include "core/errors/report.h"
#include "core/estimation/mstep/covariates_internal.h"
#include "core/numerics/case_plan.h"
#include "core/numerics/logit_model_rows.h"
#include "core/simd/copies.h"
#include "platform/always_inline.h"

namespace zoq::estimation::covariates_detail {

namespace {

using logit_model::rows::kShiftFrom;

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
  // The first term is added to 0 as the others are (0 + -0 is +0), without a pass of zeros.
  if (p == 0) {
    for (int32_t t = 0; t < count; ++t) eta[t] = 0.0;
    return;
  }
  for (int32_t t = 0; t < count; ++t) eta[t] = 0.0 + x[row(t)] * coef[0];
  for (int32_t j = 1; j < p; ++j)
    for (int32_t t = 0; t < count; ++t) eta[t] += x[row(t) + n * j] * coef[j];
}

// The first of eta[0..count-1] not finite, count if none: a quick test of them all first, as a
// refused predictor is rare. One comparison a case and no branch, so that the test vectorizes
// (a NaN fails it as an infinity does).
inline ZOQ_ALWAYS_INLINE bool finite_eta(double eta) { return std::fabs(eta) <= DBL_MAX; }
inline ZOQ_ALWAYS_INLINE int32_t first_refused(const double* eta, int32_t count) {
  int32_t refused = 0;
  for (int32_t t = 0; t < count; ++t) refused |= static_cast<int32_t>(!finite_eta(eta[t]));
  if (refused == 0) return count;
  for (int32_t t = 0; t < count; ++t)
    if (!finite_eta(eta[t])) return t;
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
                                double keep, int64_t n, double* out, int64_t& low) {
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
    for (int k = 0; k < M; ++k) {
      const double v = (buf[rows * k + t] * keep) / sum;
      low |= below_floor(v);
      out[row(t) + n * k] = v;
    }
  }
  return bad == 0;
}

template <class Row>
inline ZOQ_ALWAYS_INLINE bool all_free_rows(const double* buf, int64_t rows, const Row& row, int32_t valid,
                                    int32_t m, double keep, int64_t n, double* out, int64_t& low) {
  switch (m) {
    case 2: return free_rows<2>(buf, rows, row, valid, keep, n, out, low);
    case 3: return free_rows<3>(buf, rows, row, valid, keep, n, out, low);
    case 4: return free_rows<4>(buf, rows, row, valid, keep, n, out, low);
    case 5: return free_rows<5>(buf, rows, row, valid, keep, n, out, low);
    case 6: return free_rows<6>(buf, rows, row, valid, keep, n, out, low);
    default: return false;
  }
}

// Baseline-category probabilities of a block of cases: fixed categories keep their previous
// values, the free ones share 1 - sum_fix in proportion to exp(eta). A case whose largest free
// predictor passes kShiftFrom has its predictors taken less that largest, so that no
// exponential overflows and their sum is at least 1; the others are taken as they are.
// out[row(t) + n * k] is category k of the block's case t; buf holds m + 1 rows of
// block_cases(m).
//
//   buf, rows = block_cases(m) doubles a row:
//              t = 0 1 2 3 ... count-1
//     k = 0   [ eta_0(t), then exp(eta_0(t) - shift(t)) if k is free ]
//     ...
//     k = m-1 [ eta_m-1(t), ...                                      ]
//     k = m   [ shift(t): the largest free eta past kShiftFrom, else 0;
//               then sum(t): the free categories' exp                ]  (free_rows needs none)
//
//   Lanes: the cases t of one row; the categories are the outer loop.
template <class Row>
inline ZOQ_ALWAYS_INLINE block_outcome baseline_rows(const double* x, int64_t n, const Row& row, int32_t count,
                            const double* coef, int32_t p, int32_t m, const int32_t* restr,
                            const double* old, double sum_fix, double* out, double* buf) {
  const int64_t rows = block_cases(m);
  double* const shift = buf + rows * m;
  // The shifts are set (from 0) by the first category with a case past kShiftFrom; with none,
  // no case is shifted.
  bool any_far = false;
  int32_t valid = count;
  for (int32_t k = 0; k < m; ++k) {
    if (restr[k] == 0) continue;
    double* const e = buf + rows * k;
    block_predictors(x, n, row, count, coef + int64_t{p} * k, p, e);
    int64_t far = 0;
    for (int32_t t = 0; t < count; ++t) far |= static_cast<int64_t>(e[t] > kShiftFrom);
    if (far != 0) {
      if (!any_far)
        for (int32_t t = 0; t < count; ++t) shift[t] = 0.0;
      any_far = true;
      for (int32_t t = 0; t < count; ++t) shift[t] = e[t] > kShiftFrom && e[t] > shift[t] ? e[t] : shift[t];
    }
    // The first failing case is judged before any exponential: a predictor not finite in any
    // free category fails its case.
    valid = first_refused(e, valid);
  }
  // Whether a valid case is shifted, the same for every category.
  int64_t shifted_cases = 0;
  if (any_far)
    for (int32_t t = 0; t < valid; ++t) shifted_cases |= static_cast<int64_t>(shift[t] != 0.0);
  const bool shifted = shifted_cases != 0;
  bool all_free = true;
  for (int32_t k = 0; k < m; ++k) {
    all_free = all_free && restr[k] != 0;
    if (restr[k] == 0) continue;
    double* const e = buf + rows * k;
    // The reference category's coefficients are 0: its predictors are 0 in every valid case.
    const double* const ck = coef + int64_t{p} * k;
    const bool zero = std::all_of(ck, ck + p, [](double c) { return c == 0.0; });
    if (zero && !shifted) {
      std::fill(e, e + valid, 1.0);
      continue;
    }
    // Less 0 is exact: an unshifted case keeps its figures.
    if (shifted)
      for (int32_t t = 0; t < valid; ++t) e[t] -= shift[t];
    logit_model::rows::exp_rows(e, e, valid);
  }
  block_outcome o = valid < count ? block_outcome{valid, kCaseExp} : block_outcome{};
  int64_t low = 0;
  if (all_free && all_free_rows(buf, rows, row, valid, m, 1.0 - sum_fix, n, out, low)) {
    o.low = low != 0;
    return o;
  }
  low = 0;
  double* const sum = shift;
  for (int32_t t = 0; t < valid; ++t) sum[t] = 0.0;
  for (int32_t k = 0; k < m; ++k)
    if (restr[k] != 0)
      for (int32_t t = 0; t < valid; ++t) sum[t] += buf[rows * k + t];
  for (int32_t t = 0; t < valid; ++t)
    if (!(sum[t] >= kSmallestNormal)) return {t, kCaseDenom};
  for (int32_t k = 0; k < m; ++k) {
    const double* const e = buf + rows * k;
    if (restr[k] == 0) {
      for (int32_t t = 0; t < valid; ++t) out[row(t) + n * k] = old[k];
      if (valid > 0) low |= below_floor(old[k]);
    } else {
      for (int32_t t = 0; t < valid; ++t) {
        const double v = (e[t] * (1.0 - sum_fix)) / sum[t];
        low |= below_floor(v);
        out[row(t) + n * k] = v;
      }
    }
  }
  o.low = low != 0;
  return o;
}

// Binary coding for a block of cases, whose rows hold the group totals: the comparison
// category b (0-based) gets the logistic probability, the others share the rest in proportion
// to their totals. Past kShiftFrom the exponential is taken of -eta, so that it never
// overflows, and the rest directly, so that it keeps its digits.
//
//              t = 0 1 2 3 ... count-1
//     buf     [ eta_b(t)                                         ]
//     buf + r [ e(t) = exp(eta_b(t)), exp(-eta_b(t)) past kShiftFrom ]
//     out(row(t), b) = pb = e / (e + 1), or 1 / (1 + e) past kShiftFrom
//     rest = 1 - pb, or e / (1 + e) past kShiftFrom
//     out(row(t), k) = rest out(row(t), k) / sum_{k' != b} out(row(t), k')   k != b
//
//   Lanes: the cases t of the predictors and exponentials; each case's categories are loops.
template <class Row>
inline ZOQ_ALWAYS_INLINE block_outcome binary_rows(const double* x, int64_t n, const Row& row, int32_t count,
                          const double* coef_b, int32_t p, int32_t m, int32_t b, double* out,
                          double* buf) {
  const int64_t rows = block_cases(m);
  block_predictors(x, n, row, count, coef_b, p, buf);
  const int32_t valid = first_refused(buf, count);
  double* const e = buf + rows;
  for (int32_t t = 0; t < valid; ++t) e[t] = buf[t] > kShiftFrom ? -buf[t] : buf[t];
  logit_model::rows::exp_rows(e, e, valid);
  int64_t low = 0;
  for (int32_t t = 0; t < valid; ++t) {
    const int64_t i = row(t);
    const bool far = buf[t] > kShiftFrom;
    const double pb = far ? 1.0 / (1.0 + e[t]) : e[t] / (e[t] + 1.0);
    const double rest = far ? e[t] / (1.0 + e[t]) : 1.0 - pb;
    double others = 0.0;
    for (int32_t k = 0; k < m; ++k)
      if (k != b) others += out[i + n * k];
    if (!(others >= kSmallestNormal)) return {t, kCaseDenom};
    out[i + n * b] = pb;
    low |= below_floor(pb);
    for (int32_t k = 0; k < m; ++k)
      if (k != b) {
        out[i + n * k] = (rest * out[i + n * k]) / others;
        low |= below_floor(out[i + n * k]);
      }
  }
  block_outcome o = valid < count ? block_outcome{valid, kCaseExp} : block_outcome{};
  o.low = low != 0;
  return o;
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

// Calls fn(row) with the block's rows as row(t), on the instruction set of the regression's
// kernels.
template <class Fn>
block_outcome with_rows(const block_rows& r, int32_t count, const Fn& fn) {
  if (r.cases == nullptr) return on_rows(fn, consecutive_rows{r.first});
  if (count > 0 && r.cases[count - 1] - r.cases[0] == count - 1)
    return on_rows(fn, consecutive_rows{r.cases[0] - int64_t{1}});
  return on_rows(fn, listed_rows{r.cases});
}

// Runs block_fn(e0, count, buf) for rows e0.. of `total` in blocks of block_cases(m) on the
// fit's team; each row writes only its own probabilities. The failure of the lowest-numbered
// failing row is reported, as a loop in row order would report it. *low is raised where some
// block wrote a probability below the E-step's floor, unless it is null.
template <class BlockFn>
int32_t for_rows(int32_t total, int32_t m, int32_t threads, const routine_info& ri,
                 error_type& err, const BlockFn& block_fn, bool* low) {
  const int32_t rows = block_cases(m);
  // A chunk a block; below 4096 rows a team costs more than the rows.
  chunk_rule rule;
  rule.block = rows;
  rule.team_cases = 4096;
  const case_plan plan = plan_cases(rule, total, 1, threads);
  int32_t first_bad = total, bad_kind = kCaseOk;
  std::atomic<bool> any_low{false};
  // Blocks are handed out as threads come free, so that a thread kept from its CPU holds up
  // only the block it has.
  const region_end end = run_chunks(plan.team, plan.count, [&](int64_t h, int) {
    double buf[kCaseBuffer + 4];
    const int32_t e0 = static_cast<int32_t>(h) * rows;
    const block_outcome o = block_fn(e0, std::min(rows, total - e0), buf);
    if (o.low) any_low.store(true, std::memory_order_relaxed);
    if (o.kind == kCaseOk) return true;
#pragma omp critical(zoq_covariate_case_failure)
    if (e0 + o.at < first_bad) {
      first_bad = e0 + o.at;
      bad_kind = o.kind;
    }
    // Every block runs: the failure reported is that of the lowest row, whichever block met
    // one first.
    return true;
  });
  if (end.report(err, ri.where.view()) != 0) return -1;
  if (low != nullptr) *low = *low || any_low.load();
  if (bad_kind == kCaseExp) return report_error(err, ri.where, {}, kErrExpTooLarge, ri.exp_name);
  if (bad_kind == kCaseDenom) return report_error(err, ri.where, {}, kErrDivZero, ri.denom_name);
  return 0;
}

// s[l] += col[i + n l] (times cw[i] when given) over the cases (1-based), in their order, for
// L columns (1 to 4, `lanes`): most regressions have two or three categories, and lanes beyond
// them cost as much.
template <int L>
void sum_columns(const double* col, int64_t n, const int32_t* cases, int32_t ng, const double* cw, double* s) {
  double t[L];
  for (int l = 0; l < L; ++l) t[l] = s[l];
  if (cw != nullptr) {
    for (int32_t e = 0; e < ng; ++e) {
      const int64_t i = cases[e] - 1;
      for (int l = 0; l < L; ++l) t[l] += col[i + n * l] * cw[i];
    }
  } else {
    for (int32_t e = 0; e < ng; ++e) {
      const int64_t i = cases[e] - 1;
      for (int l = 0; l < L; ++l) t[l] += col[i + n * l];
    }
  }
  for (int l = 0; l < L; ++l) s[l] = t[l];
}
void sum_columns(int32_t lanes, const double* col, int64_t n, const int32_t* cases, int32_t ng, const double* cw,
                 double* s) {
  switch (lanes) {
    case 1: return sum_columns<1>(col, n, cases, ng, cw, s);
    case 2: return sum_columns<2>(col, n, cases, ng, cw, s);
    case 3: return sum_columns<3>(col, n, cases, ng, cw, s);
    default: return sum_columns<4>(col, n, cases, ng, cw, s);
  }
}

// The group's posterior total of category k, each case weighted as in the regressions (a folded
// row counts as its subjects).
double group_total(const mlworkspace& w, int32_t g, const double* post, int64_t post_stride,
                   int32_t k) {
  const int32_t ng = w.nkase_by_str(g);
  const int32_t* cases = group_cases(w, g);
  const double* cw = cases_weighted(w) ? w.combined_weight.data() : nullptr;
  double t = 0.0;
  for (int32_t e = 0; e < ng; ++e)
    t += post[(cases[e] - 1) + post_stride * k] * (cw != nullptr ? cw[cases[e] - 1] : 1.0);
  return t;
}

}  // namespace

block_outcome baseline_cases(const double* x, int64_t n, const block_rows& rows, int32_t count,
                             const double* coef, int32_t p, int32_t m, const int32_t* restr,
                             const double* old, double sum_fix, double* out, double* buf) {
  return with_rows(rows, count, [&](const auto& row) ZOQ_ALWAYS_INLINE {
    return baseline_rows(x, n, row, count, coef, p, m, restr, old, sum_fix, out, buf);
  });
}

block_outcome binary_cases(const double* x, int64_t n, const block_rows& rows, int32_t count,
                           const double* coef_b, int32_t p, int32_t m, int32_t b, double* out,
                           double* buf) {
  return with_rows(rows, count, [&](const auto& row) ZOQ_ALWAYS_INLINE {
    return binary_rows(x, n, row, count, coef_b, p, m, b, out, buf);
  });
}

int32_t cell_probabilities(const mlworkspace& w, regression_fold& fold, const double* x,
                           int32_t g, const cell_coding& c, double* by_kase, double* means,
                           const routine_info& ri, error_type& err, bool* low) {
  const int64_t n = w.nkase;
  const int32_t ng = w.nkase_by_str(g);
  if (ng == 0) return group_means(w, g, by_kase, c.m, means, ri, err);  // refuses the empty group
  const int32_t* cases = group_cases(w, g);
  // Folded, the probabilities are those of the group's rows of the fold, each then copied to
  // its cases; else each case's own.
  const bool folded = fold.folded;
  double* const out = folded ? fold.prob.data() : by_kase;
  const int64_t ld = folded ? fold.rows : n;
  const double* const xs = folded ? fold.x.data() : x;
  const int32_t r0 = folded ? fold.first(g) : 0;
  const int32_t count = folded ? fold.first(g + 1) - r0 : ng;
  if (c.binary)
    for (int32_t k = 0; k < c.m; ++k) {
      const double t = group_total(w, g, c.post, c.post_stride, k);
      if (folded)
        for (int32_t u = r0; u < r0 + count; ++u) out[u + ld * k] = t;
      else
        for (int32_t e = 0; e < ng; ++e) out[(cases[e] - 1) + n * k] = t;
    }
  auto block = [&](int32_t e0, int32_t len, double* buf) {
    const block_rows rows = folded ? block_rows{nullptr, int64_t{r0} + e0} : block_rows{cases + e0, 0};
    return c.binary ? binary_cases(xs, ld, rows, len, c.coef + int64_t{c.p} * c.b, c.p, c.m, c.b, out, buf)
                    : baseline_cases(xs, ld, rows, len, c.coef, c.p, c.m, c.restr, c.old, c.sum_fix, out, buf);
  };
  if (for_rows(count, c.m, w.nthreads, ri, err, block, low) != 0) return -1;
  if (!folded) return group_means(w, g, by_kase, c.m, means, ri, err);
  // One sweep over the cases for every category: each case's row is read once.
  const int32_t* row_of = fold.row_of.data();
  if (c.m == 2)
    for (int32_t e = 0; e < ng; ++e) {
      const int64_t i = cases[e] - 1;
      const int32_t u = row_of[i];
      by_kase[i] = out[u];
      by_kase[i + n] = out[u + ld];
    }
  else
    for (int32_t e = 0; e < ng; ++e) {
      const int64_t i = cases[e] - 1;
      const int32_t u = row_of[i];
      for (int32_t k = 0; k < c.m; ++k) by_kase[i + n * k] = out[u + ld * k];
    }
  // The group's means over its rows, each weighted by its cases: the means over the cases.
  double size = 0.0;
  for (int32_t u = r0; u < r0 + count; ++u) size += fold.size(u + 1);
  if (!(size >= kSmallestNormal)) return report_error(err, ri.where, {}, kErrDivZero, ri.denom_name);
  for (int32_t k = 0; k < c.m; ++k) {
    double sum = 0.0;
    for (int32_t u = r0; u < r0 + count; ++u) sum += fold.size(u + 1) * out[u + ld * k];
    means[k] = sum / size;
  }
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
  // The categories' totals up to four at a time in one sweep of the cases, each in case order as
  // group_total sums it (times a weight of 1 is exact); then each written to the group's cases,
  // at once where they are consecutive.
  const bool run = ng > 0 && cases[ng - 1] - cases[0] == ng - 1;
  for (int32_t k0 = 0; k0 < m; k0 += 4) {
    const int32_t lanes = std::min(4, m - k0);
    double t[4] = {0.0, 0.0, 0.0, 0.0};
    const double* const col = post + post_stride * k0;
    sum_columns(lanes, col, post_stride, cases, ng, cw, t);
    for (int32_t l = 0; l < lanes; ++l) {
      double* const o = out + n * (k0 + l);
      if (run) {
        std::fill_n(o + (cases[0] - 1), ng, t[l]);
      } else {
        for (int32_t e = 0; e < ng; ++e) o[cases[e] - 1] = t[l];
      }
    }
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
  // Up to four categories at a time, each summed in case order: their chains of additions
  // overlap.
  //
  //                  k0  k0+1  k0+2  k0+3      (lanes l)
  //     case i     [ v    v     v     v   ]  x cw[i] when weighted
  //     s        += [ s0   s1    s2    s3  ]  over the group's cases, in order
  for (int32_t k0 = 0; k0 < m; k0 += 4) {
    const int32_t lanes = std::min(4, m - k0);
    double s[4] = {0.0, 0.0, 0.0, 0.0};
    const double* const col = by_kase + n * k0;
    sum_columns(lanes, col, n, cases, ng, weighted ? cw : nullptr, s);
    for (int32_t l = 0; l < lanes; ++l) out[k0 + l] = s[l] / size;
  }
  return 0;
}

}  // namespace zoq::estimation::covariates_detail
