// Baseline-category (multinomial) logistic regression fitted by Newton-Raphson on one OpenMP
// team, with the small dense kernels its Newton step needs (in-place Cholesky factor, inverse
// of a lower-triangular matrix, L'L) and the sweep operator.
//
// Matrices are held column-major and addressed 1-based through matrix_view. The kernels read
// and write only the lower triangle (row index >= column index); the strict upper triangle is
// never touched, so callers may keep other data there.
#pragma once

#include <cstdint>
#include <optional>

#include "core/errors/error.h"
#include "core/storage/dynamic_array.h"
#include "core/storage/views.h"

namespace zoq::logit_model {

// Why a fit stopped. A fit returns 0 for the first four (converged for the first two), -1 for
// the others.
enum class logit_end : int8_t {
  converged,       // every coefficient's step below 1e-5 of itself
  rise_lost,       // a step from a lifted information would rise by less than rounding: not taken
  halvings_out,    // a step whose end still fell after its halvings: not taken
  iterations_out,  // maxits ran out
  overflow,        // a linear predictor not finite
  singular,        // the information not positive definite or singular, or a step not finite
};

// Working arrays of one regression cell; set up by the first fit that needs them and reused by
// every later fit with the same n, p and r. npar = p(r - 1) coefficients, packed category by
// category (non-baseline categories in increasing order, covariates within each).
struct logit_mt_workspace_type {
  int32_t n = 0;         // rows of x at set-up
  int32_t p = 0;         // columns of x at set-up
  int32_t r = 0;         // response categories at set-up
  int32_t baseline = 0;  // baseline category at set-up
  int32_t nthreads = 0;  // per-thread slots
  dynamic_array<double, 2> beta_snapshot;  // p x r: the coefficients an iteration starts from
  dynamic_array<double, 1> old_coef;       // npar: packed beta_snapshot
  dynamic_array<double, 1> new_coef;       // npar: after the Newton step
  dynamic_array<double, 2> inv_info;       // npar x npar: inverse information, full
  dynamic_array<double, 1> cat_prop;       // r: each category's share of the group's count
  // Per-thread slots. Their leading extent is npar rounded up to whole cache lines, so no two
  // threads ever write the same line; only rows 1..npar carry data.
  dynamic_array<double, 2> score_by_thread;  // slot_rows x nthreads
  dynamic_array<double, 1> score;            // npar
  dynamic_array<double, 3> info_by_thread;   // slot_rows x npar x nthreads, lower triangle
  dynamic_array<double, 2> info;             // npar x npar; becomes L, then L^-1, in place
  // Fitted probabilities and counts of the group's rows at the coefficients of the last
  // iteration; n x r when keep_fitted was set at set-up, else 0 x r and not written.
  dynamic_array<double, 2> fitted_prob;
  dynamic_array<double, 2> fitted_count;
  bool keep_fitted = true;
  // false: the log-likelihood is summed only where a pass needs it (halved steps, responses too
  // large or not finite to bound it); loglik then returns NaN unless it was summed.
  bool keep_loglik = true;
  // A step whose end gives a predictor not finite or lowers the log-likelihood is halved towards
  // the point it was taken from (at most 30 times), and the pass repeated there; a point still
  // lower then is not taken: the fit ends there, not converged, at the point of the step's start.
  // "Lower" allows for rounding relative to the log-likelihood and to the weighted total of the
  // responses, so that weights w and c w halve the same steps. Such a fit also factors an
  // information that rounding leaves not positive definite with its diagonal raised a little,
  // and ends converged, where it stands, where a step from it would raise the log-likelihood by
  // less than rounding.
  bool shorten_steps = false;
  // Such a fit, with keep_loglik false and no fitted values kept, sums the log-likelihood only
  // where a step's judgement needs it, until one of its steps comes from a lifted information:
  // from then on every pass of the record's fits sums it, as steps along a ridge need it.
  bool loglik_every_pass = false;
  // Where the last such fit met an end its slope did not show no lower than its base, the next
  // sums it in every pass: the M-steps of one EM meet the same steps, and summing it alone at
  // the base and the end costs more than in the passes.
  bool loglik_wanted = false;
  logit_end end = logit_end::converged;  // why the last fit stopped
  // Some step of the last fit factored its information with the diagonal raised.
  bool lifted = false;
  logical needs_setup = true;
  // Set by a caller while the x and weights it passes stay as they are (0: no such promise),
  // a value no other design ever had: the weights' checks and the test of a first column of
  // ones are then made once for the value and the rows, not in every fit.
  uint64_t design_stamp = 0;
  // What they found (weights positive, bounded, differing; x's first column all 1), kept for
  // the stamp and the rows (x's first column, the weights, their strides and counts).
  struct design_checks {
    uint64_t stamp = 0;
    const double* x = nullptr;
    const double* w = nullptr;
    int64_t n = 0, p = 0, xs = 0, ws = 0;
    bool pos = true, bnd = true, wtd = false, one = false;
    bool holds(const design_checks& k) const {
      return k.stamp != 0 && stamp == k.stamp && x == k.x && w == k.w && n == k.n && p == k.p &&
             xs == k.xs && ws == k.ws;
    }
    // Where they hold for k's stamp and rows, k takes what they found.
    bool recall(design_checks& k) const {
      if (!holds(k)) return false;
      k = *this;
      return true;
    }
  } checked;
  // Per-thread scratch of the row pass (gathered rows and partial sums), so that it never
  // allocates.
  dynamic_array<double, 2> row_by_thread;
  // Log-likelihood, score and information of each chunk of rows, summed in chunk order, so
  // that the fit is the same for any team.
  dynamic_array<double, 1> chunk_sums;

  logit_mt_workspace_type() = default;
  logit_mt_workspace_type(const logit_mt_workspace_type&) = delete;
  logit_mt_workspace_type& operator=(const logit_mt_workspace_type&) = delete;
  logit_mt_workspace_type(logit_mt_workspace_type&&) = default;
  logit_mt_workspace_type& operator=(logit_mt_workspace_type&&) = default;
};

// Fits the rows with grpvar(i) == group. x: n x p (callers put an intercept column first);
// y: n x r counts or fractional counts; weight: optional, each in (0, 1e10]; beta: p x r starting
// values in, estimates out, column `baseline` all zero. nthreads: the team size of the fit's
// parallel region and the slots to set up (a set-up record refuses a larger team). maxits: 20
// when absent. Returns 0 on convergence or on reaching maxits (see `converged`), -1 on failure.
int32_t run_logit_model_threads(matrix_view<const double> x, matrix_view<const double> y,
                                std::optional<vector_view<const double>> weight, int32_t baseline,
                                int32_t& iter, logical& converged, double& loglik,
                                matrix_view<double> beta, vector_view<const int32_t> grpvar,
                                int32_t group, int32_t nthreads, logit_mt_workspace_type& work,
                                error_type& err, std::optional<int32_t> maxits = std::nullopt);

// Stores the counts (note: r before p) and allocates every array of the record.
int32_t setup_logit_mt_workspace_type(int32_t n, int32_t r, int32_t p, int32_t baseline,
                                      int32_t nthreads, logit_mt_workspace_type& work,
                                      error_type& err);

// Releases every array and returns the record to its new state.
int32_t nullify_logit_mt_workspace_type(logit_mt_workspace_type& work, error_type& err);

// Lower triangle of A := L with L L' = A (A symmetric positive definite, lower triangle read).
int32_t cholesky_in_place(matrix_view<double> a, error_type& err);

// Lower triangle of A := its inverse (A lower triangular).
int32_t invert_lower(matrix_view<double> a, error_type& err);

// out := L'L in full, L the lower triangle of `l`. The Newton step passes L^-1 of the
// information and gets the inverse information.
int32_t premult_lower_by_transpose(matrix_view<const double> l, matrix_view<double> out,
                                   error_type& err);

// Sweep of a symmetric matrix held in its lower triangle on pivot k (d becomes -1/d), and its
// inverse. A failure leaves A unchanged.
int32_t sweep_forward(matrix_view<double> a, int32_t k, error_type& err);
int32_t sweep_reverse(matrix_view<double> a, int32_t k, error_type& err);

}  // namespace zoq::logit_model
