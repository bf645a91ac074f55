// The Newton fit of the baseline-category logit inside its parallel region, as its two halves
// share it: the loop (logit_model.cpp: the row passes, the step, the exit test) and the control
// of each step (logit_model_steps.cpp: halvings of a step that falls, the raised diagonal of an
// information that does not factor, a rise lost in rounding).
#pragma once

#include <atomic>
#include <cstdint>

#include "core/errors/error.h"
#include "core/numerics/logit_model.h"
#include "core/storage/views.h"

namespace zoq::logit_model::newton {

// What the threads of one fit share besides the workspace, on cache lines of its own so that
// the stacks of the team never share a line with it.
struct alignas(64) newton_state {
  int32_t iteration = 0;
  int32_t max_iter = 0;
  bool converged = false;
  bool done = false;  // the exit test, decided by the thread that took the step
  double loglik = 0.0;
  std::atomic<bool> failed{false};
  // A step's end that overflows or lowers the log-likelihood is halved towards the point the
  // step was taken from (base_coef, base_loglik) once a pass has found that point sound.
  bool shorten = false;  // the record's shorten_steps
  bool can_shorten = false;
  std::atomic<bool> overflow{false};
  int32_t halvings = 0;
  double base_loglik = 0.0;
  bool back_at_base = false;  // the halvings ran out: the pass under way is the fit's last
  // The least fall judged more than rounding where the log-likelihood is next to 0: 1, or the
  // weighted total of the responses where that is smaller, so that weights w and c w (the same
  // maximum) halve the same steps.
  double unit = 1.0;
  double total = 0.0;  // the weighted total of the responses (0 where not finite)
  bool lifted = false;  // the last step's information was factored with its diagonal raised
  bool lifted_any = false;  // and some step's of this fit
  logit_end end = logit_end::iterations_out;  // why the fit stopped, once it has
  // Where the log-likelihood is concave and bounded, a pass sums it only where a judgement needs
  // it: a step whose end is not certified by its slope not to fall (no_fall_by_slope), and a
  // step from a lifted information. Such a pass is taken again at the step's base and its end,
  // the log-likelihood alone, with the bits a full pass gives.
  bool lazy = false;
  bool known = true;       // loglik is the pass's point's
  bool base_known = true;  // base_loglik is the base's
  enum class wanted : int8_t { none, base, point, rise } want = wanted::none;
  double rise = 0.0;  // the predicted rise of the step that waits on the log-likelihood
  bool slope_short = false;  // an end's slope did not show it no lower than its base
};

// Sizes and arrays of one fit, as the region and the Newton step see them.
struct fit_arrays {
  int64_t p = 0, r = 0, npar = 0, baseline = 0;  // baseline 1-based
  int64_t slot_rows = 0, scratch_rows = 0, chunk_rows = 0, nchunks = 0, chunk_stride = 0;
  double* chunk_sums = nullptr;
  double* row_by_thread = nullptr;
  double* beta_snapshot = nullptr;
  double* old_coef = nullptr;
  double* new_coef = nullptr;
  double* base_coef = nullptr;
  double* score = nullptr;
  matrix_view<double> info, inv_info;
  matrix_view<double> beta;

  // Position q (0-based) of category k among the non-baseline categories, -1 for the baseline.
  int64_t cat_pos(int64_t k) const { return k < baseline ? k - 1 : (k == baseline ? -1 : k - 2); }
};

// Run by one thread: beta as the point the next pass reads.
void take_point(const fit_arrays& f);

// Sets beta, and the point the next pass reads, to coef.
void set_point(const fit_arrays& f, const double* coef);

// Run by one thread after a pass: whether the step that led to its point is to be halved (beta
// set to the halved point, or back to the step's base once the halvings ran out).
bool shorten_step(newton_state& st, const fit_arrays& f);

// Run by one thread after a pass that stands: its point is the base of the next step.
void keep_base(newton_state& st, const fit_arrays& f);

// The information factored in place, its diagonal raised where it does not factor and the
// fit's steps are judged by the log-likelihood; false, reported, where it still does not.
bool factor_information(newton_state& st, const fit_arrays& f, error_type& err);

// Whether a step predicted to raise the log-likelihood by `rise`, from an information the lift
// factored, would raise it by less than its rounding.
bool rise_lost(const newton_state& st, double rise);

// Run by one thread after a pass: whether the log-likelihood's concavity certifies that the
// pass's point (f.old_coef) is not lower than the step's base by more than shorten_step allows,
// from the slope there along the step; the log-likelihood itself is then not needed.
bool no_fall_by_slope(const newton_state& st, const fit_arrays& f);

}  // namespace zoq::logit_model::newton
