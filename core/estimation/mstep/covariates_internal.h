// The pieces the covariate M-steps share: one regression cell and its fit
// (regression_cells.cpp), and the per-case probabilities its coefficients give with their
// group means (regression_cases.cpp). The M-steps themselves go by family: class membership
// and initial status in class_regressions.cpp, transitions in transition_regressions.cpp.
#pragma once

#include <algorithm>
#include <cfloat>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/errors/error.h"
#include "core/errors/report.h"
#include "core/estimation/mstep/covariates.h"
#include "core/estimation/probability_floor.h"
#include "core/estimation/regression_limits.h"
#include "core/estimation/workspace/workspace.h"
#include "core/numerics/logit_model.h"
#include "core/storage/dynamic_array.h"
#include "core/storage/views.h"

namespace zoq::estimation::covariates_detail {

constexpr double kSmallestNormal = DBL_MIN;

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

inline const int32_t* group_cases(const mlworkspace& w, int32_t g) {
  return w.kase_by_str.data() + w.kase_by_str.stride(2) * (g - 1);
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
  regression_fold* fold = nullptr;  // the design over its distinct covariate vectors
};

// Makes the folds of the fit's regression designs, once a fit (folds_made).
int32_t make_folds(mlworkspace& w, const routine_info& ri, error_type& err);

// Fits one cell (its words completed from its categories) and writes its coefficients back
// to the cell's slice of the new_ coefficients.
int32_t fit_cell(mlworkspace& w, cell& c, const routine_info& ri, scratch& s,
                 error_type& err);

// A case's probabilities: 0, or the guard that failed (reported once, for the first such case,
// by cell_probabilities).
enum case_failure : int32_t { kCaseOk = 0, kCaseExp = 1, kCaseDenom = 2 };

// The first failing case of a block (its position in the block) and its failure.
struct block_outcome {
  int32_t at = 0;
  int32_t kind = kCaseOk;
  bool low = false;  // some probability written is positive and below the E-step's floor
};

// Whether p is positive and below the floor the E-step reads: where an M-step writes none such
// per case, the E-step looks for no case that reads one (case_values::least).
inline int64_t below_floor(double p) {
  return static_cast<int64_t>(p > 0.0) & static_cast<int64_t>(p < kProbabilityFloor);
}

// Cases are taken in blocks whose linear predictors (one row per category) and sums fit a
// buffer of this many doubles, so that their exponentials are taken side by side.
constexpr int32_t kCaseBuffer = 4096;

inline int32_t block_cases(int32_t m) { return std::max(4, kCaseBuffer / (m + 1) / 4 * 4); }

// The rows of a block: the case numbers listed (1-based), or, when none are, a run of rows from
// `first` (0-based).
struct block_rows {
  const int32_t* cases = nullptr;
  int64_t first = 0;
};

// The probabilities of a block of rows of x (n rows), under baseline-category or binary coding
// (see baseline_rows and binary_rows); buf holds kCaseBuffer doubles.
block_outcome baseline_cases(const double* x, int64_t n, const block_rows& rows, int32_t count,
                             const double* coef, int32_t p, int32_t m, const int32_t* restr,
                             const double* old, double sum_fix, double* out, double* buf);
block_outcome binary_cases(const double* x, int64_t n, const block_rows& rows, int32_t count,
                           const double* coef_b, int32_t p, int32_t m, int32_t b, double* out,
                           double* buf);

// How one cell's coefficients (p x m) give probabilities: baseline coding, the fixed categories
// keeping `old` and the free ones sharing 1 - sum_fix; or binary coding of category b (0-based)
// against the others, which share the rest in proportion to their group totals of `post`.
struct cell_coding {
  const double* coef = nullptr;
  int32_t p = 0;
  int32_t m = 0;
  bool binary = false;
  int32_t b = 0;
  const int32_t* restr = nullptr;
  const double* old = nullptr;
  double sum_fix = 0.0;
  const double* post = nullptr;  // binary: post[i + post_stride * k]
  int64_t post_stride = 0;
};

// Every case of group g's probabilities under `c`, category k of case i at by_kase[i + nkase k],
// and their means over the group's cases (as group_means) at means[k]: those of the fold's rows,
// each case taking its row's, when the regression is folded, else each case's own from x
// (nkase x p). A failure is reported for the lowest failing row, once. *low is raised where
// some probability written is below the E-step's floor, unless it is null.
int32_t cell_probabilities(const mlworkspace& w, regression_fold& fold, const double* x,
                           int32_t g, const cell_coding& c, double* by_kase, double* means,
                           const routine_info& ri, error_type& err, bool* low = nullptr);

// Writes the group's posterior total of each category, post[i + k * post_stride], each case
// weighted as in the regressions (a folded row counts as its subjects), into the rows of every
// case of the group (out[i + n * k]).
void write_group_totals(const mlworkspace& w, int32_t g, const double* post, int64_t post_stride,
                        int32_t m, double* out);

// Group-level values: the mean of each category's per-case probability over the group's cases
// (weighted by combined_weight when frequencies or weights were given).
int32_t group_means(const mlworkspace& w, int32_t g, const double* by_kase, int32_t m,
                    double* out, const routine_info& ri, error_type& err);

}  // namespace zoq::estimation::covariates_detail
