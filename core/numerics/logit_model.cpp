// Multithreaded Newton-Raphson fit of the baseline-category logit. One parallel region runs the
// whole fit: every iteration, the threads share the rows (dynamic chunks of 8) and add score
// and information into their own padded slots; one thread then sums the slots in slot order,
// factors the information and takes the Newton step between barriers.
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdio>

#include "core/numerics/logit_model.h"
#include "core/storage/allocation.h"

namespace zoq::logit_model {

namespace {

using namespace dynamic_allocation;

constexpr double kTiny = DBL_MIN;
constexpr double kMaxExpArg = 709.782712893384;
constexpr double kMaxWeight = 1e10;
constexpr double kRelTol = 9.999999747378752e-6;  // 1e-5 held in single precision
constexpr int32_t kDefaultMaxits = 20;
constexpr int64_t kLineDoubles = 8;  // doubles per 64-byte cache line

constexpr std::string_view kWhereRun = "run_logit_model_threads in MOD logit_model";
constexpr std::string_view kWhereSetup = "setup_logit_mt_workspace_type in MOD logit_model";
constexpr std::string_view kWhereNullify = "nullify_logit_mt_workspace_type in MOD logit_model";
constexpr std::string_view kTeamTooLarge1 = "More threads in the team than per-thread";
constexpr std::string_view kTeamTooLarge2 = "slots in the workspace (nthreads).";

int64_t round_up_to_line(int64_t count) {
  return (count + kLineDoubles - 1) / kLineDoubles * kLineDoubles;
}

int32_t fail_run(error_type& err, int32_t code, const error_args& args) {
  error_args a = args;
  a.where = kWhereRun;
  set_error(err, code, a);
  return -1;
}

// Reports from inside the parallel region must not let an exception out.
void report_in_region(error_type& err, int32_t code, const error_args& args) noexcept {
  try {
    set_error(err, code, args);
  } catch (...) {
  }
}

// The rows in chunks whose size depends on n alone: at least kChunkRows rows each (so a small
// regression is one chunk, summed in row order), at most kMaxChunks of them. A chunk's slot
// holds its log-likelihood on a line of its own, then the score (slot_rows) and the
// information (slot_rows x npar), a line apart from the next slot.
constexpr int64_t kChunkRows = 2048;
constexpr int64_t kMaxChunks = 512;

struct chunking {
  int64_t rows;
  int64_t count;
  int64_t stride;
};

chunking chunks_of(int64_t n, int64_t slot_rows, int64_t npar) {
  const int64_t rows = std::max(kChunkRows, (n + kMaxChunks - 1) / kMaxChunks);
  const int64_t count = n > 0 ? (n + rows - 1) / rows : 1;
  return {rows, count, round_up_to_line(kLineDoubles + slot_rows + slot_rows * npar) + kLineDoubles};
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
  const int64_t row_scratch64 = round_up_to_line(p64 + 2 * (r64 + 1) + 1);
  if (slot_rows64 > INT32_MAX || row_scratch64 > INT32_MAX) {
    set_error(err, kErrOwnText, {.where = kWhereSetup, .text1 = "Too many coefficients for the regression."});
    return -1;
  }
  const auto npar = static_cast<int32_t>(npar64);
  const auto slot_rows = static_cast<int32_t>(slot_rows64);
  const auto row_scratch = static_cast<int32_t>(row_scratch64);

  auto failed = [&]() {
    set_error(err, kErrOwnText, {.where = kWhereSetup});
    return -1;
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
  if (dbl2_alloc(work.fitted_count, n, r, err, {}, {}, "fitted_count") != 0) return failed();
  if (dbl2_alloc(work.fitted_prob, n, r, err, {}, {}, "fitted_prob") != 0) return failed();
  if (dbl1_alloc(work.row_total, n, err, {}, "row_total") != 0) return failed();
  if (dbl2_alloc(work.row_by_thread, row_scratch, nthreads, err, {}, {}, "row_by_thread") != 0)
    return failed();
  const chunking ch = chunks_of(n, slot_rows, npar);
  if (ch.count * ch.stride > INT32_MAX) {
    set_error(err, kErrOwnText, {.where = kWhereSetup, .text1 = "Too many coefficients for the regression."});
    return -1;
  }
  if (dbl1_alloc(work.chunk_sums, static_cast<int32_t>(ch.count * ch.stride), err, {}, "chunk_sums") != 0)
    return failed();
  work.fitted_count.fill(0.0);
  work.fitted_prob.fill(0.0);
  work.row_total.fill(0.0);
  work.needs_setup = false;
  return 0;
}

int32_t nullify_logit_mt_workspace_type(logit_mt_workspace_type& work, error_type& err) {
  auto failed = [&]() {
    set_error(err, kErrOwnText, {.where = kWhereNullify});
    return -1;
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
  if (dbl1_dealloc(work.row_total, err, "row_total") != 0) return failed();
  if (dbl2_dealloc(work.row_by_thread, err, "row_by_thread") != 0) return failed();
  if (dbl1_dealloc(work.chunk_sums, err, "chunk_sums") != 0) return failed();
  work.n = work.p = work.r = work.baseline = work.nthreads = 0;
  work.needs_setup = true;
  return 0;
}

int32_t run_logit_model_threads(matrix_view<const double> x, matrix_view<const double> y,
                                std::optional<vector_view<const double>> weight, int32_t baseline,
                                int32_t& iter, logical& converged, double& loglik,
                                matrix_view<double> beta, vector_view<const int32_t> grpvar,
                                int32_t group, int32_t nthreads, logit_mt_workspace_type& work,
                                error_type& err, std::optional<int32_t> maxits) {
  const int64_t n = y.rows();
  const int64_t p = x.cols();
  const int64_t r = y.cols();

  // Checks: the first that fails reports and nothing is changed.
  if (x.rows() != n) return fail_run(err, kErrNonConformable, {.object_name = "x and y"});
  if (grpvar.size() != n) return fail_run(err, kErrNonConformable, {.object_name = "x and grpvar"});
  if (r < 2)
    return fail_run(err, kErrOwnText, {.text1 = "There must be at least two response categories."});
  if (baseline < 1 || baseline > r)
    return fail_run(err, kErrOwnText, {.text1 = "Invalid value for baseline category;",
                                       .text2 = "must lie between 0 and ncol(y)."});
  bool weighted = false;
  if (weight) {
    const vector_view<const double>& w = *weight;
    if (w.size() != n) return fail_run(err, kErrNonConformable, {.object_name = "y and weight"});
    // "Fail unless valid": a NaN weight is refused as not positive, an infinite one as too large.
    for (int64_t i = 1; i <= n; ++i)
      if (!(w(i) > 0.0)) return fail_run(err, kErrOwnText, {.text1 = "weight must be positive."});
    for (int64_t i = 1; i <= n; ++i)
      if (!(w(i) <= kMaxWeight))
        return fail_run(err, kErrOwnText, {.text1 = "One or more of the weights is too large."});
    for (int64_t i = 2; i <= n && !weighted; ++i) weighted = w(i) != w(1);
  }
  const int32_t max_iter = maxits.value_or(kDefaultMaxits);
  if (max_iter < 1)
    return fail_run(err, kErrOwnText,
                    {.text1 = "Maximum number of iterations", .text2 = "must be positive."});
  if (beta.rows() != p || beta.cols() != r)
    return fail_run(err, kErrOwnText, {.text1 = "Input array beta not of correct size;",
                                       .text2 = "starting values could not be used."});
  for (int64_t j = 1; j <= p; ++j)
    if (beta(j, baseline) != 0.0)
      return fail_run(err, kErrOwnText,
                      {.text1 = "Starting value for beta not valid;",
                       .text2 = "column corresponding to the baseline category",
                       .text3 = "should be entirely zero."});
  // The record's arrays are sized at set-up: a call with other sizes, or a team larger than
  // its slots, would write outside them.
  if (!work.needs_setup && (work.n != n || work.p != p || work.r != r))
    return fail_run(err, kErrNonConformable, {.object_name = "x, y and work",
                                              .text1 = "Sizes of x and y differ from those of the",
                                              .text2 = "set-up workspace; nullify it first."});
  if (n > INT32_MAX || p > INT32_MAX || r > INT32_MAX)
    return fail_run(err, kErrOwnText, {.text1 = "Too many rows or columns in x or y."});
  const int32_t slots = work.needs_setup ? nthreads : work.nthreads;
  const int32_t team = nthreads < 1 ? 1 : nthreads;
  if (team > slots)
    return fail_run(err, kErrOwnText, {.text1 = kTeamTooLarge1, .text2 = kTeamTooLarge2});

  if (work.needs_setup) {
    if (setup_logit_mt_workspace_type(static_cast<int32_t>(n), static_cast<int32_t>(r),
                                      static_cast<int32_t>(p), baseline, nthreads, work, err) != 0)
      return fail_run(err, kErrOwnText, {});
  }

  // Category shares of the group (unweighted) and row totals.
  double* cat_prop = work.cat_prop.data();
  double* row_total = work.row_total.data();
  for (int64_t k = 1; k <= r; ++k) cat_prop[k - 1] = 0.0;
  for (int64_t i = 1; i <= n; ++i) {
    if (grpvar(i) != group) continue;
    double total = 0.0;
    for (int64_t k = 1; k <= r; ++k) {
      cat_prop[k - 1] += y(i, k);
      total += y(i, k);
    }
    row_total[i - 1] = total;
  }
  double all = 0.0;
  for (int64_t k = 1; k <= r; ++k) all += cat_prop[k - 1];
  for (int64_t k = 1; k <= r; ++k) cat_prop[k - 1] /= all;
  // An empty group gives NaN shares, which pass here; its first Newton step then fails.
  for (int64_t k = 1; k <= r; ++k)
    if (cat_prop[k - 1] < kTiny)
      return fail_run(err, kErrOwnText, {.text1 = "Non-positive total count for one or more",
                                         .text2 = "response categories."});

  const int64_t npar = p * (r - 1);
  const int64_t slot_rows = work.score_by_thread.extent(1);
  const int64_t scratch_rows = work.row_by_thread.extent(1);
  const chunking ch = chunks_of(n, slot_rows, npar);
  const int64_t chunk_rows = ch.rows, nchunks = ch.count, chunk_stride = ch.stride;
  double* chunk_sums = work.chunk_sums.data();
  double* row_by_thread = work.row_by_thread.data();
  double* fitted_prob = work.fitted_prob.data();
  double* fitted_count = work.fitted_count.data();
  double* beta_snapshot = work.beta_snapshot.data();
  double* old_coef = work.old_coef.data();
  double* new_coef = work.new_coef.data();
  double* score = work.score.data();
  const matrix_view<double> info = view(work.info);
  const matrix_view<double> inv_info = view(work.inv_info);
  const vector_view<const double> w = weight ? *weight : vector_view<const double>{};
  const bool has_weight = weight.has_value();

  // Position q (0-based) of category k among the non-baseline categories, -1 for the baseline.
  auto cat_pos = [baseline](int64_t k) -> int64_t { return k < baseline ? k - 1 : (k == baseline ? -1 : k - 2); };

  // What the threads share besides the workspace, on cache lines of its own so that the
  // stacks of the team never share a line with it.
  struct alignas(64) region_state {
    int32_t iteration = 0;
    bool converged = false;
    bool done = false;  // the exit test, decided by the thread that took the step
    double loglik = 0.0;
    std::atomic<bool> failed{false};
    char iter_text[16] = "0";
  };
  region_state st;
  std::atomic<bool>& failed = st.failed;

  // Run by one thread: the coefficients the next iteration starts from.
  auto start_iteration = [&st, &beta, beta_snapshot, old_coef, p, r, cat_pos]() {
    ++st.iteration;
    std::snprintf(st.iter_text, sizeof st.iter_text, "%d", st.iteration);
    for (int64_t k = 1; k <= r; ++k) {
      const int64_t q = cat_pos(k);
      for (int64_t j = 1; j <= p; ++j) {
        beta_snapshot[(k - 1) * p + (j - 1)] = beta(j, k);
        if (q >= 0) old_coef[q * p + (j - 1)] = beta(j, k);
      }
    }
  };
  start_iteration();

#pragma omp parallel num_threads(team) if (team > 1) default(none)                            \
    shared(beta, err, st, failed, info, inv_info, start_iteration)                            \
    firstprivate(x, y, w, grpvar, cat_pos, n, p, r, npar, baseline, group, max_iter, slots,    \
                     slot_rows, scratch_rows, chunk_sums, chunk_rows, nchunks, chunk_stride,   \
                     row_by_thread, fitted_prob, fitted_count, beta_snapshot, old_coef,        \
                     new_coef, score, row_total, has_weight, weighted)
  {
    const int team = omp_get_num_threads();
    const int tid = omp_get_thread_num();
    // Checked before the region; every thread sees the same team size, so either all of them
    // run the loop below or none does.
    const bool team_fits = team <= slots;
    if (!team_fits && tid == 0) {
      failed.store(true);
      report_in_region(err, kErrOwnText, {.where = kWhereRun, .text1 = kTeamTooLarge1, .text2 = kTeamTooLarge2});
    }
    const int slot = team_fits ? tid : 0;
    // Scratch of this thread: the row of x (p), the row's probabilities (r) and linear
    // predictors (r).
    double* xrow = row_by_thread + slot * scratch_rows;
    double* prow = xrow + p;
    double* etarow = prow + r;

    // Two barriers per iteration: the end of the row loop, and the end of the Newton step,
    // which also decides the exit test and prepares the next iteration. Nothing read by the
    // exit test is written again before every thread has passed the next row-loop barrier.
    while (team_fits) {
      // The rows in chunks fixed by n alone, each summed in row order into a slot of its own
      // (only the lower triangle of the information), so that the sums do not depend on the
      // team.
#pragma omp for schedule(dynamic, 1)
      for (int64_t h = 0; h < nchunks; ++h) {
      double* const base = chunk_sums + chunk_stride * h;
      double& my_loglik = base[0];
      double* const my_score = base + kLineDoubles;
      double* const my_info = my_score + slot_rows;
      my_loglik = 0.0;
      for (int64_t a = 0; a < npar; ++a) my_score[a] = 0.0;
      for (int64_t b = 0; b < npar; ++b)
        for (int64_t a = b; a < npar; ++a) my_info[b * slot_rows + a] = 0.0;
      const int64_t last = std::min(n, (h + 1) * chunk_rows);
      for (int64_t i = h * chunk_rows + 1; i <= last; ++i) {
        if (grpvar(i) != group || failed.load(std::memory_order_relaxed)) continue;
        for (int64_t j = 1; j <= p; ++j) xrow[j - 1] = x(i, j);
        // Linear predictors and probabilities against the baseline.
        bool overflow = false;
        double den = 0.0;
        for (int64_t k = 1; k <= r; ++k) {
          double e = 1.0;
          double eta = 0.0;
          if (k != baseline) {
            const double* bk = beta_snapshot + (k - 1) * p;
            for (int64_t j = 0; j < p; ++j) eta += xrow[j] * bk[j];
            // "Fail unless valid": a NaN predictor is refused with the overflow report.
            if (!(eta <= kMaxExpArg)) {
              overflow = true;
              break;
            }
            e = std::exp(eta);
          }
          etarow[k - 1] = eta;
          fitted_prob[(k - 1) * n + (i - 1)] = e;
          den += e;
        }
        if (overflow) {
          failed.store(true);
          char line[40];
          std::snprintf(line, sizeof line, "at iteration %s", st.iter_text);
          report_in_region(err, kErrExpTooLarge, {.where = kWhereRun, .text1 = line});
          continue;
        }
        const double ni = row_total[i - 1];
        const double wi = has_weight ? w(i) : 1.0;
        const double vi = weighted ? wi : 1.0;
        // ln p_k = eta_k - ln den: one logarithm per row instead of one per category.
        const double log_den = std::log(den);
        double row_ll = 0.0;
        for (int64_t k = 1; k <= r; ++k) {
          const double pk = fitted_prob[(k - 1) * n + (i - 1)] / den;
          fitted_prob[(k - 1) * n + (i - 1)] = pk;
          fitted_count[(k - 1) * n + (i - 1)] = ni * pk;
          prow[k - 1] = pk;
          const double yik = y(i, k);
          if (yik >= kTiny && pk >= kTiny) row_ll += yik * (etarow[k - 1] - log_den);
        }
        my_loglik += wi * row_ll;

        // Score and lower triangle of the information, block (q', q) for q' >= q:
        // v x_j' x_j (m_k (1 - p_k)) on the diagonal block, v x_j' x_j (-m_k p_k') below it.
        for (int64_t k = 1; k <= r; ++k) {
          const int64_t q = cat_pos(k);
          if (q < 0) continue;
          const double pk = prow[k - 1];
          const double mk = ni * pk;
          const double resid = vi * (y(i, k) - mk);
          for (int64_t j = 0; j < p; ++j) {
            const int64_t a = q * p + j;
            my_score[a] += resid * xrow[j];
            double* col = my_info + a * slot_rows;
            const double vxj = vi * xrow[j];
            const double cdiag = vxj * (mk * (1.0 - pk));
            for (int64_t jj = j; jj < p; ++jj) col[q * p + jj] += cdiag * xrow[jj];
            for (int64_t k2 = k + 1; k2 <= r; ++k2) {
              const int64_t q2 = cat_pos(k2);
              if (q2 < 0) continue;
              const double coff = vxj * (prow[k2 - 1] * (0.0 - mk));
              double* block = col + q2 * p;
              for (int64_t jj = 0; jj < p; ++jj) block[jj] += coff * xrow[jj];
            }
          }
        }
      }
      }  // implicit barrier: every slot is complete

#pragma omp single
      try {
        if (!failed.load()) {
          // Sum the chunk slots in chunk order; the strict upper triangle of info stays 0.
          double ll = 0.0;
          for (int64_t h = 0; h < nchunks; ++h) ll += chunk_sums[chunk_stride * h];
          st.loglik = ll;
          for (int64_t a = 0; a < npar; ++a) {
            double s = 0.0;
            for (int64_t h = 0; h < nchunks; ++h) s += chunk_sums[chunk_stride * h + kLineDoubles + a];
            score[a] = s;
          }
          for (int64_t b = 1; b <= npar; ++b) {
            for (int64_t a = 1; a < b; ++a) info(a, b) = 0.0;
            for (int64_t a = b; a <= npar; ++a) {
              double s = 0.0;
              const int64_t off = kLineDoubles + slot_rows + (b - 1) * slot_rows + (a - 1);
              for (int64_t h = 0; h < nchunks; ++h) s += chunk_sums[chunk_stride * h + off];
              info(a, b) = s;
            }
          }
          char failed_at[64];
          std::snprintf(failed_at, sizeof failed_at, "Logistic regression failed at iteration %s", st.iter_text);
          bool step_ok = false;
          if (cholesky_in_place(info, err) != 0) {
            report_in_region(err, kErrOwnText, {.where = kWhereRun, .text1 = failed_at,
                                                .text2 = "-Hessian not positive definite."});
          } else if (invert_lower(info, err) != 0) {
            report_in_region(err, kErrOwnText, {.where = kWhereRun, .text1 = failed_at,
                                                .text2 = "-Hessian apparently singular."});
          } else if (premult_lower_by_transpose(info, inv_info, err) != 0) {
            report_in_region(err, kErrOwnText, {.where = kWhereRun});
          } else {
            bool finite = std::isfinite(st.loglik);
            for (int64_t a = 1; a <= npar; ++a) {
              double step = 0.0;
              for (int64_t b = 1; b <= npar; ++b) step += inv_info(a, b) * score[b - 1];
              new_coef[a - 1] = old_coef[a - 1] + step;
              finite = finite && std::isfinite(new_coef[a - 1]);
            }
            // Overflowing coefficients (as with separated data) must not come back as a fit.
            if (!finite) {
              report_in_region(err, kErrOwnText, {.where = kWhereRun, .text1 = failed_at,
                                                  .text2 = "-estimates not finite."});
            } else {
              step_ok = true;
            }
          }
          if (!step_ok) {
            failed.store(true);
          } else {
            for (int64_t k = 1; k <= r; ++k) {
              const int64_t q = cat_pos(k);
              if (q < 0) continue;
              for (int64_t j = 1; j <= p; ++j) beta(j, k) = new_coef[q * p + (j - 1)];
            }
            bool all_small = true;
            for (int64_t a = 0; a < npar && all_small; ++a)
              all_small = std::fabs(old_coef[a] - new_coef[a]) < std::fabs(old_coef[a]) * kRelTol;
            st.converged = npar < 1 || all_small;
          }
        }
        st.done = failed.load() || st.converged || st.iteration >= max_iter;
        if (!st.done) start_iteration();
      } catch (...) {
        // Only a report that could not be stored can throw here; the step has failed anyway.
        failed.store(true);
        st.done = true;
      }  // implicit barrier

      if (st.done) break;
    }
  }

  iter = st.iteration;
  converged = st.converged;
  loglik = st.loglik;
  return failed.load() ? -1 : 0;
}

}  // namespace zoq::logit_model
