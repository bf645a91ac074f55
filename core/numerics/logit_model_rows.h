// The row pass of the logistic regression: log-likelihood, score and information of a chunk of
// rows at fixed coefficients, and the exponential it uses, for vectors of rows. Four rows go
// side by side and each sum keeps four partial sums (one per row position modulo 4) that are
// joined in a fixed order, so the figures are the same on every processor and team.
#pragma once

#include <cstdint>

namespace zoq::logit_model::rows {

// Predictors up to this are taken as they are: any 99 of their exponentials sum to a finite
// double. A row (or case) with a larger one has its predictors taken less it, so that its largest
// term is 1; below it a regression keeps its figures bit for bit. The row pass and the cases'
// probabilities of the M-steps read this one level.
inline constexpr double kShiftFrom = 700.0;

// Rows per block: the unit in which a chunk's rows of the group are gathered.
inline constexpr int64_t kBlockRows = 128;

// What every chunk of one pass reads. Matrices are addressed as base[i * row_stride + k *
// col_stride] with i, k 0-based.
struct pass_input {
  int64_t n = 0, p = 0, r = 0;
  int64_t baseline = 0;  // 0-based
  const double* x = nullptr;
  int64_t x_row = 1, x_col = 0;
  const double* y = nullptr;
  int64_t y_row = 1, y_col = 0;
  const double* weight = nullptr;  // null: every weight 1
  int64_t weight_stride = 1;
  bool weighted = false;  // weights differ: they enter the score and information too
  bool ones_first = false;  // the first column of x is 1 in every row
  bool loglik = true;  // false: the log-likelihood is not summed and slot[0] is 0
  // The log-likelihood alone, with the same bits as a full pass at the same coefficients; the
  // score and information are left 0 and no fitted value is written.
  bool loglik_only = false;
  const int32_t* grpvar = nullptr;
  int64_t grpvar_stride = 1;
  int32_t group = 0;
  const double* beta = nullptr;  // p x r, category by category
  double* fitted_prob = nullptr;   // n x r, or null when not kept
  double* fitted_count = nullptr;  // n x r
};

// Doubles of per-thread scratch that sum_chunk needs.
int64_t scratch_doubles(int64_t p, int64_t r);

// Sums rows first..last-1 of the group into `slot`: the log-likelihood at slot[0], the score at
// slot[score_at + a] and the lower triangle of the information at slot[info_at + a + b * ld]
// (a >= b, coefficients packed category by category without the baseline). Writes the fitted
// probabilities and counts of those rows when the input has room for them. Returns false when a
// linear predictor is not finite; the slot is then incomplete. No finite predictor overflows:
// each row's are taken less its largest.
bool sum_chunk(const pass_input& in, int64_t first, int64_t last, double* slot, int64_t score_at,
               int64_t info_at, int64_t ld, double* scratch);

// out[i] = exp(in[i]) for i < count (in[i] <= 709.78 or -inf; out and in may be the same), the
// exponential of the row pass, within an ulp of the exact value.
void exp_rows(const double* in, double* out, int64_t count);

}  // namespace zoq::logit_model::rows
