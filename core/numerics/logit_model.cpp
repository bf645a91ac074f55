// Multithreaded Newton-Raphson fit of the baseline-category logit. One parallel region runs the
// whole fit: every iteration, the threads share chunks of rows fixed by n (logit_model_rows.cpp
// sums each into a slot of its own); one thread then sums the slots in chunk order, factors the
// information and takes the Newton step between barriers.
#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

#include "core/errors/report.h"
#include "core/numerics/case_plan.h"
#include "core/numerics/logit_model.h"
#include "core/numerics/logit_model_newton.h"
#include "core/numerics/logit_model_rows.h"
#include "core/simd/lanes.h"
#include "core/storage/allocation.h"

namespace zoq::logit_model {

namespace {

using namespace dynamic_allocation;

constexpr double kTiny = DBL_MIN;
constexpr double kMaxWeight = 1e10;
constexpr double kRelTol = 9.999999747378752e-6;  // 1e-5 held in single precision
constexpr int32_t kDefaultMaxits = 20;
// |ln p| of a category whose response enters the log-likelihood: its predictor lies within
// [-746, 709.79] (its exponential is positive and not refused) and ln of the sum of the
// exponentials within [0, 709.79] (the sum is finite).
constexpr double kLogShareBound = 1500.0;

constexpr std::string_view kWhereRun = "run_logit_model_threads in MOD logit_model";
constexpr std::string_view kWhereSetup = "setup_logit_mt_workspace_type in MOD logit_model";
constexpr std::string_view kWhereNullify = "nullify_logit_mt_workspace_type in MOD logit_model";
constexpr std::string_view kTeamTooLarge1 = "More threads in the team than per-thread";
constexpr std::string_view kTeamTooLarge2 = "slots in the workspace (nthreads).";

int64_t round_up_to_line(int64_t count) {
  return (count + kSlotLine - 1) / kSlotLine * kSlotLine;
}

// Reports from inside the parallel region must not let an exception out.
void report_in_region(error_type& err, std::initializer_list<std::string_view> lines,
                      int32_t code = kErrOwnText) noexcept {
  try {
    report_error(err, kWhereRun, lines, code);
  } catch (...) {
  }
}

// The rows in chunks whose size depends on n alone: at least 2048 rows each (so a small
// regression is one chunk, summed in row order), at most 512 of them. A chunk's slot holds its
// log-likelihood on a line of its own, then the score (slot_rows) and the information
// (slot_rows x npar), a line apart from the next slot. Below 16384 rows a team costs more than
// the weights' checks.
constexpr chunk_rule row_chunks_rule() {
  chunk_rule r;
  r.min_cases = 2048;
  r.max_chunks = 512;
  r.team_cases = 16384;
  return r;
}
constexpr chunk_rule kRowChunks = row_chunks_rule();

// The plan of the rows, at least one chunk (a regression without rows still has its slot).
case_plan chunks_of(int64_t n, int64_t slot_rows, int64_t npar, int32_t threads) {
  case_plan p = plan_cases(kRowChunks, n, kSlotLine + slot_rows + slot_rows * npar, threads);
  p.count = std::max<int64_t>(p.count, 1);
  return p;
}

}  // namespace

int32_t setup_logit_mt_workspace_type(int32_t n, int32_t r, int32_t p, int32_t baseline,
                                      int32_t nthreads, logit_mt_workspace_type& work,
                                      error_type& err) {
  work.n = n;
  work.p = p;
  work.r = r;
  work.baseline = baseline;
  work.nthreads = nthreads;
  const int64_t p64 = p < 0 ? 0 : p;
  const int64_t r64 = r < 1 ? 0 : r - 1;
  const int64_t npar64 = p64 * r64;
  const int64_t slot_rows64 = round_up_to_line(npar64 > 0 ? npar64 : 1);
  const int64_t row_scratch64 = round_up_to_line(rows::scratch_doubles(p64, r64 + 1));
  if (slot_rows64 > INT32_MAX || row_scratch64 > INT32_MAX) {
    return report_error(err, kWhereSetup, {"Too many coefficients for the regression."});
  }
  const auto npar = static_cast<int32_t>(npar64);
  const auto slot_rows = static_cast<int32_t>(slot_rows64);
  const auto row_scratch = static_cast<int32_t>(row_scratch64);

  auto failed = [&]() {
    return report_error(err, kWhereSetup, {});
  };
  if (dbl2_alloc(work.beta_snapshot, p, r, err, {}, {}, "beta_snapshot") != 0) return failed();
  if (dbl1_alloc(work.old_coef, npar, err, {}, "old_coef") != 0) return failed();
  if (dbl1_alloc(work.new_coef, npar, err, {}, "new_coef") != 0) return failed();
  if (dbl2_alloc(work.inv_info, npar, npar, err, {}, {}, "inv_info") != 0) return failed();
  if (dbl1_alloc(work.cat_prop, r, err, {}, "cat_prop") != 0) return failed();
  if (dbl1_alloc(work.score, npar, err, {}, "score") != 0) return failed();
  if (dbl2_alloc(work.info, npar, npar, err, {}, {}, "info") != 0) return failed();
  if (dbl2_alloc(work.score_by_thread, slot_rows, nthreads, err, {}, {}, "score_by_thread") != 0)
    return failed();
  if (dbl3_alloc(work.info_by_thread, slot_rows, npar, nthreads, err, {}, {}, {}, "info_by_thread") != 0)
    return failed();
  const int32_t fitted_rows = work.keep_fitted ? n : 0;
  if (dbl2_alloc(work.fitted_count, fitted_rows, r, err, {}, {}, "fitted_count") != 0) return failed();
  if (dbl2_alloc(work.fitted_prob, fitted_rows, r, err, {}, {}, "fitted_prob") != 0) return failed();
  if (dbl2_alloc(work.row_by_thread, row_scratch, nthreads, err, {}, {}, "row_by_thread") != 0)
    return failed();
  const case_plan ch = chunks_of(n, slot_rows, npar, 1);
  if (ch.count * ch.stride > INT32_MAX) {
    return report_error(err, kWhereSetup, {"Too many coefficients for the regression."});
  }
  if (dbl1_alloc(work.chunk_sums, static_cast<int32_t>(ch.count * ch.stride), err, {}, "chunk_sums") != 0)
    return failed();
  work.fitted_count.fill(0.0);
  work.fitted_prob.fill(0.0);
  work.needs_setup = false;
  return 0;
}

int32_t nullify_logit_mt_workspace_type(logit_mt_workspace_type& work, error_type& err) {
  auto failed = [&]() {
    return report_error(err, kWhereNullify, {});
  };
  if (dbl2_dealloc(work.beta_snapshot, err, "beta_snapshot") != 0) return failed();
  if (dbl1_dealloc(work.old_coef, err, "old_coef") != 0) return failed();
  if (dbl1_dealloc(work.new_coef, err, "new_coef") != 0) return failed();
  if (dbl2_dealloc(work.inv_info, err, "inv_info") != 0) return failed();
  if (dbl1_dealloc(work.cat_prop, err, "cat_prop") != 0) return failed();
  if (dbl1_dealloc(work.score, err, "score") != 0) return failed();
  if (dbl2_dealloc(work.info, err, "info") != 0) return failed();
  if (dbl2_dealloc(work.score_by_thread, err, "score_by_thread") != 0) return failed();
  if (dbl3dealloc(work.info_by_thread, err, "info_by_thread") != 0) return failed();
  if (dbl2_dealloc(work.fitted_count, err, "fitted_count") != 0) return failed();
  if (dbl2_dealloc(work.fitted_prob, err, "fitted_prob") != 0) return failed();
  if (dbl2_dealloc(work.row_by_thread, err, "row_by_thread") != 0) return failed();
  if (dbl1_dealloc(work.chunk_sums, err, "chunk_sums") != 0) return failed();
  work.n = work.p = work.r = work.baseline = work.nthreads = 0;
  work.loglik_every_pass = false;
  work.loglik_wanted = false;
  work.needs_setup = true;
  return 0;
}

namespace newton {

void take_point(const fit_arrays& f) {
  for (int64_t k = 1; k <= f.r; ++k) {
    const int64_t q = f.cat_pos(k);
    for (int64_t j = 1; j <= f.p; ++j) {
      f.beta_snapshot[(k - 1) * f.p + (j - 1)] = f.beta(j, k);
      if (q >= 0) f.old_coef[q * f.p + (j - 1)] = f.beta(j, k);
    }
  }
}

void set_snapshot(const fit_arrays& f, const double* coef) {
  for (int64_t k = 1; k <= f.r; ++k) {
    const int64_t q = f.cat_pos(k);
    for (int64_t j = 1; j <= f.p; ++j)
      f.beta_snapshot[(k - 1) * f.p + (j - 1)] = q < 0 ? 0.0 : coef[q * f.p + (j - 1)];
  }
}

void set_point(const fit_arrays& f, const double* coef) {
  for (int64_t a = 0; a < f.npar; ++a) f.old_coef[a] = coef[a];
  for (int64_t k = 1; k <= f.r; ++k) {
    const int64_t q = f.cat_pos(k);
    if (q < 0) continue;
    for (int64_t j = 1; j <= f.p; ++j) f.beta(j, k) = f.old_coef[q * f.p + (j - 1)];
  }
  take_point(f);
}

}  // namespace newton

namespace {

using namespace newton;

// What one pass over the rows before a fit finds: whether every weight is positive and bounded
// and whether they differ, and each category's count of the group in each chunk of rows (r per
// chunk, rows in order; category_shares adds the chunks up in order).
struct row_scan {
  bool positive = true, bounded = true, weighted = false;
  bool ones_first = false;  // the first column of x is 1 in every row
  bool negative = false;  // a response of the group is below 0
  std::vector<double> counts;
  // Where asked for and the rows are one chunk: response_total's sum, found on the way.
  bool totalled = false;
  double total = 0.0;
};

// The rows first..last-1 of the group into c (R categories, 0: r), each category's sum in a
// register chain of its own, and where `total` is given, each row's responses summed, times its
// weight w (when given), added to it: the rows in order, as response_total adds them.
// Returns whether a response is below 0.
template <int R>
bool add_counts(matrix_view<const double> y, vector_view<const int32_t> grpvar, int32_t group,
                int64_t first, int64_t last, double* c, const double* w, int64_t ws,
                double* total) {
  const int64_t r = R > 0 ? R : y.cols();
  double s[R > 0 ? R : 1];
  bool negative = false;
  double t = total != nullptr ? *total : 0.0;
  for (int64_t k = 0; k < (R > 0 ? R : 0); ++k) s[k] = c[k];
  for (int64_t i = first; i < last; ++i) {
    if (grpvar.base[i * grpvar.stride] != group) continue;
    const double* yi = y.base + i * y.s1;
    double row = 0.0;
    if constexpr (R > 0) {
      for (int64_t k = 0; k < R; ++k) {
        s[k] += yi[k * y.s2];
        row += yi[k * y.s2];
        negative |= yi[k * y.s2] < 0.0;
      }
    } else {
      for (int64_t k = 0; k < r; ++k) {
        c[k] += yi[k * y.s2];
        row += yi[k * y.s2];
        negative |= yi[k * y.s2] < 0.0;
      }
    }
    if (total != nullptr) t += w != nullptr ? w[i * ws] * row : row;
  }
  for (int64_t k = 0; k < (R > 0 ? R : 0); ++k) c[k] = s[k];
  if (total != nullptr) *total = t;
  return negative;
}

// Over rows first..last-1 (stride S, 0: s): whether every weight is positive, whether every one
// is bounded, whether any differs from w1. Contiguous rows go two at a time, the flags in masks
// (a vector of two lanes is one register on every x86-64 processor).
struct weight_flags {
  int pos = 1, bnd = 1, dif = 0;
};
template <int S>
weight_flags check_weights(const double* w, int64_t s, int64_t first, int64_t last, double w1) {
  const int64_t st = S > 0 ? S : s;
  weight_flags f;
  int64_t i = first;
  if constexpr (S == 1) {
    using vec2 = simd::vec<2>;
    simd::mask<2> bad = {0, 0}, big = bad, dif = bad;
    for (; i + 2 <= last; i += 2) {
      const vec2 wi = simd::load<vec2>(w + i);
      bad |= ~(wi > 0.0);
      big |= ~(wi <= kMaxWeight);
      dif |= wi != w1;
    }
    f.pos = simd::any(bad) ? 0 : 1;
    f.bnd = simd::any(big) ? 0 : 1;
    f.dif = simd::any(dif) ? 1 : 0;
  }
  for (; i < last; ++i) {
    const double wi = w[i * st];
    f.pos &= wi > 0.0;
    f.bnd &= wi <= kMaxWeight;
    f.dif |= wi != w1;
  }
  return f;
}
template <int S>
int all_ones(const double* x0, int64_t s, int64_t first, int64_t last) {
  const int64_t st = S > 0 ? S : s;
  int one = 1;
  int64_t i = first;
  if constexpr (S == 1) {
    simd::mask<2> other = {0, 0};
    for (; i + 2 <= last; i += 2) other |= simd::load<simd::vec<2>>(x0 + i) != 1.0;
    one = simd::any(other) ? 0 : 1;
  }
  for (; i < last; ++i) one &= x0[i * st] == 1.0;
  return one;
}

int32_t scan_rows(matrix_view<const double> x, matrix_view<const double> y,
                  const std::optional<vector_view<const double>>& weight,
                  vector_view<const int32_t> grpvar, int32_t group, int team,
                  logit_mt_workspace_type& work, row_scan& scan, error_type& err) {
  const int64_t n = y.rows(), r = y.cols(), p = x.cols(), npar = p * (r - 1);
  case_plan ch = chunks_of(n, round_up_to_line(npar > 0 ? npar : 1), npar, team);
  // Counts too many for a chunk's slot are taken in one chunk.
  if (r > ch.stride) {
    ch.chunk = std::max<int64_t>(n, 1);
    ch.count = 1;
    ch.team = 1;
  }
  scan.counts.assign(static_cast<size_t>(ch.count * r), 0.0);
  scan.totalled = work.shorten_steps && ch.count == 1;
  scan.total = 0.0;
  double* const t = scan.totalled ? &scan.total : nullptr;
  double* const counts = scan.counts.data();
  const double* const w = weight ? weight->base : nullptr;
  const int64_t ws = weight ? weight->stride : 0;
  const double w1 = w != nullptr && n > 0 ? w[0] : 0.0;
  logit_mt_workspace_type::design_checks key{work.design_stamp, x.base, w, n, p, x.s1, ws};
  const bool known = work.checked.recall(key);
  bool positive = key.pos, bounded = key.bnd, weighted = key.wtd, ones = known ? key.one : p >= 1;
  auto scan_chunk = [&](int64_t h, bool& pos, bool& bnd, bool& wtd, bool& one, bool& neg) {
    const int64_t first = ch.first(h), last = ch.last(h);
    // "Fail unless valid": a NaN weight is refused as not positive, an infinite one as too
    // large; a weight that is not positive is reported before one that is too large.
    const weight_flags wf = w == nullptr || known ? weight_flags{}
                            : ws == 1 ? check_weights<1>(w, ws, first, last, w1) : check_weights<0>(w, ws, first, last, w1);
    pos = pos && wf.pos != 0;
    bnd = bnd && wf.bnd != 0;
    wtd = wtd || wf.dif != 0;
    if (p >= 1 && !known)
      one = one && (x.s1 == 1 ? all_ones<1>(x.base, 1, first, last) : all_ones<0>(x.base, x.s1, first, last)) != 0;
    double* const c = counts + r * h;
    switch (r) {
      case 2: neg = add_counts<2>(y, grpvar, group, first, last, c, w, ws, t); break;
      case 3: neg = add_counts<3>(y, grpvar, group, first, last, c, w, ws, t); break;
      case 4: neg = add_counts<4>(y, grpvar, group, first, last, c, w, ws, t); break;
      case 5: neg = add_counts<5>(y, grpvar, group, first, last, c, w, ws, t); break;
      default: neg = add_counts<0>(y, grpvar, group, first, last, c, w, ws, t); break;
    }
  };
  // Each chunk's findings apart, joined once the chunks are done.
  struct findings {
    bool pos, bnd, wtd, one, neg;
  };
  std::vector<findings> found(static_cast<size_t>(ch.count), findings{true, true, false, ones, false});
  // The scan only reads and counts: its chunks fail only if something throws.
  const region_end end = run_chunks(ch.team, ch.count, [&](int64_t h, int) {
    findings& f = found[static_cast<size_t>(h)];
    scan_chunk(h, f.pos, f.bnd, f.wtd, f.one, f.neg);
    return true;
  });
  if (end.report(err, kWhereRun) != 0) return -1;
  bool negative = false;
  for (const findings& f : found) {
    positive = positive && f.pos;
    bounded = bounded && f.bnd;
    weighted = weighted || f.wtd;
    ones = ones && f.one;
    negative = negative || f.neg;
  }
  if (!known && key.stamp != 0) work.checked = {key.stamp, x.base, w, n, p, x.s1, ws, positive, bounded, weighted, ones};
  scan.negative = negative;
  scan.positive = positive;
  scan.bounded = bounded;
  scan.weighted = weighted;
  scan.ones_first = ones;
  return 0;
}

// The checks of a call, in the order their reports take precedence: the first that fails
// reports and nothing is changed. `weighted` tells whether the weights differ.
int32_t check_call(matrix_view<const double> x, matrix_view<const double> y,
                   const std::optional<vector_view<const double>>& weight, int32_t baseline,
                   matrix_view<double> beta, vector_view<const int32_t> grpvar, int32_t group,
                   int32_t max_iter, int team, logit_mt_workspace_type& work, bool& weighted,
                   row_scan& scan, error_type& err) {
  const int64_t n = y.rows(), p = x.cols(), r = y.cols();
  if (x.rows() != n) return report_error(err, kWhereRun, {}, kErrNonConformable, "x and y");
  if (grpvar.size() != n) return report_error(err, kWhereRun, {}, kErrNonConformable, "x and grpvar");
  if (r < 2)
    return report_error(err, kWhereRun, {"There must be at least two response categories."});
  if (baseline < 1 || baseline > r)
    return report_error(err, kWhereRun,
                        {"Invalid value for baseline category;", "must lie between 0 and ncol(y)."});
  weighted = false;
  if (weight) {
    if (weight->size() != n) return report_error(err, kWhereRun, {}, kErrNonConformable, "y and weight");
    if (scan_rows(x, y, weight, grpvar, group, team, work, scan, err) != 0) return -1;
    if (!scan.positive) return report_error(err, kWhereRun, {"weight must be positive."});
    if (!scan.bounded) return report_error(err, kWhereRun, {"One or more of the weights is too large."});
    weighted = scan.weighted;
  }
  if (max_iter < 1)
    return report_error(err, kWhereRun, {"Maximum number of iterations", "must be positive."});
  if (beta.rows() != p || beta.cols() != r)
    return report_error(err, kWhereRun,
                        {"Input array beta not of correct size;", "starting values could not be used."});
  for (int64_t j = 1; j <= p; ++j)
    if (beta(j, baseline) != 0.0)
      return report_error(err, kWhereRun,
                          {"Starting value for beta not valid;",
                           "column corresponding to the baseline category", "should be entirely zero."});
  // The record's arrays are sized at set-up: a call with other sizes would write outside them.
  if (!work.needs_setup && (work.n != n || work.p != p || work.r != r))
    return report_error(err, kWhereRun,
                        {"Sizes of x and y differ from those of the", "set-up workspace; nullify it first."},
                        kErrNonConformable, "x, y and work");
  if (n > INT32_MAX || p > INT32_MAX || r > INT32_MAX)
    return report_error(err, kWhereRun, {"Too many rows or columns in x or y."});
  if (!weight) return scan_rows(x, y, weight, grpvar, group, team, work, scan, err);
  return 0;
}

// Each category's share of the group's (unweighted) count, from the chunks' counts of the scan
// added in chunk order; a category without count is refused. An empty group gives NaN shares,
// which pass here; its first Newton step then fails.
int32_t category_shares(int64_t r, const row_scan& scan, logit_mt_workspace_type& work,
                        error_type& err) {
  double* cat_prop = work.cat_prop.data();
  for (int64_t k = 0; k < r; ++k) cat_prop[k] = 0.0;
  const int64_t nchunks = static_cast<int64_t>(scan.counts.size()) / r;
  for (int64_t h = 0; h < nchunks; ++h)
    for (int64_t k = 0; k < r; ++k) cat_prop[k] += scan.counts[r * h + k];
  double all = 0.0;
  for (int64_t k = 1; k <= r; ++k) all += cat_prop[k - 1];
  for (int64_t k = 1; k <= r; ++k) cat_prop[k - 1] /= all;
  for (int64_t k = 1; k <= r; ++k)
    if (cat_prop[k - 1] < kTiny)
      return report_error(err, kWhereRun,
                          {"Non-positive total count for one or more", "response categories."});
  return 0;
}

// Whether the log-likelihood of a pass is finite at any coefficients, so that summing it only
// to test that is needless: the group's responses are not below 0 and their counts are finite
// (an infinite or NaN response makes its category's count so, as no negative one can cancel
// it), and their total times the largest weight and kLogShareBound stays far from overflow.
bool loglik_bounded(const row_scan& scan) {
  if (scan.negative) return false;
  double all = 0.0;
  for (const double c : scan.counts) all += c;
  return all * (kMaxWeight * kLogShareBound) <= 1e300;
}

// A weighted total of responses, 0 where it is not a positive finite number.
double usable_total(double total) { return total > 0.0 && total <= DBL_MAX ? total : 0.0; }

// The weighted total of the group's responses (0 where it is not a positive finite number).
double response_total(matrix_view<const double> y,
                      const std::optional<vector_view<const double>>& weight,
                      vector_view<const int32_t> grpvar, int32_t group) {
  double total = 0.0;
  for (int64_t i = 1; i <= y.rows(); ++i) {
    if (grpvar(i) != group) continue;
    double row = 0.0;
    for (int64_t k = 1; k <= y.cols(); ++k) row += y(i, k);
    total += weight ? (*weight)(i) * row : row;
  }
  return usable_total(total);
}

void report_overflow(const newton_state& st, error_type& err) {
  char line[40];
  std::snprintf(line, sizeof line, "at iteration %d", st.iteration);
  report_in_region(err, {line}, kErrExpTooLarge);
}

// Run by one thread: the coefficients the next iteration starts from.
void start_iteration(newton_state& st, const fit_arrays& f) {
  ++st.iteration;
  take_point(f);
}

double summed_loglik(const fit_arrays& f) {
  double ll = 0.0;
  for (int64_t h = 0; h < f.nchunks; ++h) ll += f.chunk_sums[f.chunk_stride * h];
  return ll;
}

// The chunk slots summed in chunk order into the log-likelihood, score and information (its
// strict upper triangle 0).
void sum_slots(newton_state& st, const fit_arrays& f) {
  const double* sums = f.chunk_sums;
  st.loglik = summed_loglik(f);
  for (int64_t a = 0; a < f.npar; ++a) {
    double s = 0.0;
    for (int64_t h = 0; h < f.nchunks; ++h) s += sums[f.chunk_stride * h + kSlotLine + a];
    f.score[a] = s;
  }
  for (int64_t b = 1; b <= f.npar; ++b) {
    for (int64_t a = 1; a < b; ++a) f.info(a, b) = 0.0;
    for (int64_t a = b; a <= f.npar; ++a) {
      double s = 0.0;
      const int64_t off = kSlotLine + f.slot_rows + (b - 1) * f.slot_rows + (a - 1);
      for (int64_t h = 0; h < f.nchunks; ++h) s += sums[f.chunk_stride * h + off];
      f.info(a, b) = s;
    }
  }
}

// A step whose predicted rise is lost in rounding is rounding, not ascent: it ends the fit
// where it stands. Taken, it moved the coefficients of every M-step along a direction the data
// do not determine, and the EM's criterion, which reads them, never settled.
void judge_rise(newton_state& st, const fit_arrays& f) {
  if (rise_lost(st, st.rise)) {
    st.converged = true;
    st.end = logit_end::rise_lost;
    set_point(f, f.old_coef);
  }
}

// Run by one thread: the next pass sums the log-likelihood alone, at the step's base or at the
// point the pass read (beta_snapshot as it is).
void want_loglik(newton_state& st, const fit_arrays& f, rows::pass_input& in, newton_state::wanted w) {
  st.want = w;
  in.loglik_only = true;
  if (w == newton_state::wanted::base) set_snapshot(f, f.base_coef);
}

// Run by one thread after a pass of the log-likelihood alone: its sum where it was wanted.
// False while the point's is still wanted after the base's.
bool take_loglik(newton_state& st, const fit_arrays& f, rows::pass_input& in) {
  const double ll = summed_loglik(f);
  if (st.want == newton_state::wanted::base) {
    st.base_loglik = ll;
    st.base_known = true;
    take_point(f);
    if (!st.known) {
      st.want = newton_state::wanted::point;
      return false;
    }
  } else {
    st.loglik = ll;
    st.known = true;
  }
  if (st.want == newton_state::wanted::rise) {
    // The base is this point. A lifted information comes back step after step along a ridge:
    // the fit's passes sum the log-likelihood from here on.
    st.base_loglik = ll;
    st.base_known = true;
    in.loglik = true;
  }
  in.loglik_only = false;
  return true;
}

// The Newton step from the summed slots: new_coef = old_coef + I^-1 score, taken into beta;
// then the convergence test. False, reported, when the information cannot be inverted or the
// step is not finite.
bool newton_step(newton_state& st, const fit_arrays& f, rows::pass_input& in, error_type& err) {
  // Formatted only for a report: a fit takes a step or two in every M-step.
  auto failed = [&st, &err](std::string_view why) {
    char at[64];
    std::snprintf(at, sizeof at, "Logistic regression failed at iteration %d", st.iteration);
    report_in_region(err, {at, why});
    return false;
  };
  if (!factor_information(st, f, err)) return failed("-Hessian not positive definite.");
  if (invert_lower(f.info, err) != 0) return failed("-Hessian apparently singular.");
  if (premult_lower_by_transpose(f.info, f.inv_info, err) != 0) {
    report_in_region(err, {});
    return false;
  }
  bool finite = std::isfinite(st.loglik);
  double rise = 0.0;
  for (int64_t a = 1; a <= f.npar; ++a) {
    double step = 0.0;
    for (int64_t b = 1; b <= f.npar; ++b) step += f.inv_info(a, b) * f.score[b - 1];
    f.new_coef[a - 1] = f.old_coef[a - 1] + step;
    rise += f.score[a - 1] * step;
    finite = finite && std::isfinite(f.new_coef[a - 1]);
  }
  // Overflowing coefficients (as with separated data) must not come back as a fit.
  if (!finite) return failed("-estimates not finite.");
  for (int64_t k = 1; k <= f.r; ++k) {
    const int64_t q = f.cat_pos(k);
    if (q < 0) continue;
    for (int64_t j = 1; j <= f.p; ++j) f.beta(j, k) = f.new_coef[q * f.p + (j - 1)];
  }
  bool all_small = true;
  for (int64_t a = 0; a < f.npar && all_small; ++a)
    all_small = std::fabs(f.old_coef[a] - f.new_coef[a]) < std::fabs(f.old_coef[a]) * kRelTol;
  st.converged = f.npar < 1 || all_small;
  if (st.converged) st.end = logit_end::converged;
  st.rise = rise;
  if (st.lifted && !st.known) {
    want_loglik(st, f, in, newton_state::wanted::rise);
    return true;
  }
  judge_rise(st, f);
  return true;
}

// What follows a pass: the exit test and the next iteration, another pass first (a halved
// step, or a log-likelihood to sum), or the fit's end.
enum class after_pass { iterate, again, end };

// Run by one thread after a pass: its step, or its halving.
after_pass judge_pass(newton_state& st, const fit_arrays& f, rows::pass_input& in, error_type& err) {
  if (st.back_at_base) {
    st.converged = false;
    st.end = logit_end::halvings_out;
    return after_pass::end;
  }
  if (st.lazy && st.can_shorten && !st.overflow.load() && !no_fall_by_slope(st, f)) {
    st.slope_short = true;
    if (!(st.known && st.base_known)) {
      want_loglik(st, f, in, st.base_known ? newton_state::wanted::point : newton_state::wanted::base);
      return after_pass::again;
    }
  }
  if (shorten_step(st, f)) return after_pass::again;
  if (st.overflow.load()) {
    report_overflow(st, err);
    st.end = logit_end::overflow;
    st.failed.store(true);
    return after_pass::iterate;
  }
  keep_base(st, f);
  if (!newton_step(st, f, in, err)) {
    st.end = logit_end::singular;
    st.failed.store(true);
    return after_pass::iterate;
  }
  return st.want == newton_state::wanted::none ? after_pass::iterate : after_pass::again;
}

// Run by one thread between the row pass and the next: the step (or its halving), the exit test
// and the start of the next iteration.
void finish_iteration(newton_state& st, const fit_arrays& f, rows::pass_input& in,
                      error_type& err) {
  try {
    if (!st.failed.load()) {
      const bool rise_waited = st.want == newton_state::wanted::rise;
      after_pass next = after_pass::iterate;
      if (st.want != newton_state::wanted::none) {
        if (!take_loglik(st, f, in)) next = after_pass::again;
        else st.want = newton_state::wanted::none;
      } else if (!st.overflow.load()) {
        sum_slots(st, f);
        st.known = in.loglik;
      }
      if (next != after_pass::again) {
        if (rise_waited) judge_rise(st, f);
        else next = judge_pass(st, f, in, err);
      }
      if (next != after_pass::iterate) {
        st.done = next == after_pass::end;
        return;
      }
    }
    st.done = st.failed.load() || st.converged || st.iteration >= st.max_iter;
    if (!st.done) start_iteration(st, f);
  } catch (...) {
    // Only a report that could not be stored can throw here; the step has failed anyway.
    st.failed.store(true);
    st.done = true;
  }
}

// The iterations on a team of `team` threads. Two barriers per iteration: the end of the row
// pass, and the end of the Newton step, which also decides the exit test and prepares the next
// iteration. Nothing read by the exit test is written again before every thread has passed the
// next row-pass barrier.
void iterate(newton_state& st, const fit_arrays& f, rows::pass_input& in, int team,
             int32_t slots, error_type& err) {
  start_iteration(st, f);
  // Each chunk of rows, fixed by n alone, is summed into a slot of its own, so that the sums do
  // not depend on the team; the team is no larger than the slots (checked before).
  auto sum_chunk = [&](int64_t h, int t) {
    if (st.failed.load(std::memory_order_relaxed)) return false;
    if (st.overflow.load(std::memory_order_relaxed)) return true;
    const int64_t first = h * f.chunk_rows, last = std::min(in.n, first + f.chunk_rows);
    if (!rows::sum_chunk(in, first, last, f.chunk_sums + f.chunk_stride * h, kSlotLine,
                         kSlotLine + f.slot_rows, f.slot_rows, f.row_by_thread + t * f.scratch_rows)) {
      // Where the step can be shortened, the pass is judged after it, the rest skipped.
      if (st.can_shorten) {
        st.overflow.store(true);
        return true;
      }
      st.end = logit_end::overflow;
      st.failed.store(true);
      report_overflow(st, err);
      return false;
    }
    return true;
  };
  const region_end end =
      run_rounds(team_for(std::min(team, slots), f.nchunks), f.nchunks, sum_chunk, [&] {
        finish_iteration(st, f, in, err);
        return st.done;
      });
  if (end.report(err, kWhereRun) != 0) st.failed.store(true);
}

}  // namespace

// The routine's few standard containers (the scan's counts, the kept base) are its own locals:
// running short of them is code 200, as of any other storage.
int32_t run_logit_model_threads(matrix_view<const double> x, matrix_view<const double> y,
                                std::optional<vector_view<const double>> weight, int32_t baseline,
                                int32_t& iter, logical& converged, double& loglik,
                                matrix_view<double> beta, vector_view<const int32_t> grpvar,
                                int32_t group, int32_t nthreads, logit_mt_workspace_type& work,
                                error_type& err, std::optional<int32_t> maxits) try {
  const int32_t max_iter = maxits.value_or(kDefaultMaxits);
  bool weighted = false;
  const int32_t team = nthreads < 1 ? 1 : nthreads;
  row_scan scan;
  if (check_call(x, y, weight, baseline, beta, grpvar, group, max_iter, team, work, weighted, scan,
                 err) != 0)
    return -1;
  const int64_t n = y.rows(), p = x.cols(), r = y.cols();
  // A team larger than the record's slots would write outside them.
  const int32_t slots = work.needs_setup ? nthreads : work.nthreads;
  if (team > slots)
    return report_error(err, kWhereRun, {kTeamTooLarge1, kTeamTooLarge2});
  if (work.needs_setup &&
      setup_logit_mt_workspace_type(static_cast<int32_t>(n), static_cast<int32_t>(r),
                                    static_cast<int32_t>(p), baseline, nthreads, work, err) != 0)
    return report_error(err, kWhereRun, {});
  if (category_shares(r, scan, work, err) != 0) return -1;

  fit_arrays f;
  f.p = p;
  f.r = r;
  f.npar = p * (r - 1);
  f.baseline = baseline;
  f.slot_rows = work.score_by_thread.extent(1);
  f.scratch_rows = work.row_by_thread.extent(1);
  const case_plan ch = chunks_of(n, f.slot_rows, f.npar, 1);
  f.chunk_rows = ch.chunk;
  f.nchunks = ch.count;
  f.chunk_stride = ch.stride;
  f.chunk_sums = work.chunk_sums.data();
  f.row_by_thread = work.row_by_thread.data();
  f.beta_snapshot = work.beta_snapshot.data();
  f.old_coef = work.old_coef.data();
  f.new_coef = work.new_coef.data();
  std::vector<double> base_coef(work.shorten_steps ? static_cast<size_t>(f.npar) : 0);
  f.base_coef = base_coef.data();
  f.score = work.score.data();
  f.info = view(work.info);
  f.inv_info = view(work.inv_info);
  f.beta = beta;

  rows::pass_input in;
  in.n = n;
  in.p = p;
  in.r = r;
  in.baseline = baseline - 1;
  in.x = x.base;
  in.x_row = x.s1;
  in.x_col = x.s2;
  in.y = y.base;
  in.y_row = y.s1;
  in.y_col = y.s2;
  if (weight) {
    in.weight = weight->base;
    in.weight_stride = weight->stride;
  }
  in.weighted = weighted;
  in.ones_first = scan.ones_first;
  in.grpvar = grpvar.base;
  in.grpvar_stride = grpvar.stride;
  in.group = group;
  const bool bounded = loglik_bounded(scan);
  in.loglik = work.keep_loglik || work.shorten_steps || !bounded;
  in.beta = f.beta_snapshot;
  if (work.keep_fitted && work.fitted_prob.extent(1) == n) {
    in.fitted_prob = work.fitted_prob.data();
    in.fitted_count = work.fitted_count.data();
  }

  newton_state st;
  st.max_iter = max_iter;
  st.shorten = work.shorten_steps;
  // Bounded responses are not below 0, so the log-likelihood is concave.
  st.lazy = st.shorten && !work.keep_loglik && bounded && in.fitted_prob == nullptr;
  if (st.lazy && !work.loglik_every_pass && !work.loglik_wanted) in.loglik = false;
  st.known = in.loglik;
  st.base_known = in.loglik;
  if (st.shorten) {
    const double total =
        scan.totalled ? usable_total(scan.total) : response_total(y, weight, grpvar, group);
    if (total > 0.0) st.unit = std::min(total, 1.0);
    st.total = total;
  }
  iterate(st, f, in, team, slots, err);
  iter = st.iteration;
  converged = st.converged;
  // A failure of the region itself (a report that could not be stored) is the step's.
  work.end = st.failed.load() && (st.end == logit_end::converged || st.end == logit_end::iterations_out ||
                                   st.end == logit_end::rise_lost)
                 ? logit_end::singular
                 : st.end;
  work.lifted = st.lifted_any;
  if (st.lazy) {
    work.loglik_every_pass = work.loglik_every_pass || st.lifted_any;
    work.loglik_wanted = st.slope_short;
  }
  loglik = st.known ? st.loglik : std::numeric_limits<double>::quiet_NaN();
  return st.failed.load() ? -1 : 0;
} catch (...) {
  return report_thrown(err, kWhereRun, caught_kind());
}

}  // namespace zoq::logit_model
