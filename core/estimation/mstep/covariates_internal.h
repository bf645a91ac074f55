// The pieces the covariate M-steps share: one regression cell and its fit
// (regression_cells.cpp), and the per-case probabilities its coefficients give with their
// group means (regression_cases.cpp). The M-steps themselves go by family: class membership
// and initial status in class_regressions.cpp, transitions in transition_regressions.cpp.
#pragma once

#include <algorithm>
#include <atomic>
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
#include "core/numerics/case_plan.h"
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
};

// Fits one cell (its words completed from its categories) and writes its coefficients back
// to the cell's slice of the new_ coefficients.
int32_t fit_cell(mlworkspace& w, cell& c, const routine_info& ri, scratch& s,
                 error_type& err);

// A case's probabilities: 0, or the guard that failed (reported once, for the first such case,
// by for_cases).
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

// The probabilities of a block of the cases listed, under baseline-category or binary coding
// (see baseline_rows and binary_rows); buf holds kCaseBuffer doubles.
block_outcome baseline_cases(const double* x, int64_t n, const int32_t* cases, int32_t count,
                             const double* coef, int32_t p, int32_t m, const int32_t* restr,
                             const double* old, double sum_fix, double* out, double* buf);
block_outcome binary_cases(const double* x, int64_t n, const int32_t* cases, int32_t count,
                           const double* coef_b, int32_t p, int32_t m, int32_t b, double* out,
                           double* buf);

// Runs block_fn(cases, count, buf) for the cases of group g (1-based) in blocks of
// block_cases(m) on the fit's team; each case writes only its own rows. The failure of the
// lowest-numbered failing case is reported, as a loop in case order would report it. *low is
// raised where some block wrote a probability below the E-step's floor, unless it is null.
template <class BlockFn>
int32_t for_cases(const mlworkspace& w, int32_t g, int32_t m, const routine_info& ri,
                  error_type& err, const BlockFn& block_fn, bool* low = nullptr) {
  const int32_t ng = w.nkase_by_str(g);
  const int32_t* cases = group_cases(w, g);
  const int32_t rows = block_cases(m);
  // A chunk a block; below 4096 cases a team costs more than the cases.
  chunk_rule rule;
  rule.block = rows;
  rule.team_cases = 4096;
  const case_plan plan = plan_cases(rule, ng, 1, w.nthreads);
  int32_t first_bad = ng, bad_kind = kCaseOk;
  std::atomic<bool> any_low{false};
  // Blocks are handed out as threads come free, so that a thread kept from its CPU holds up
  // only the block it has.
  const region_end end = run_chunks(plan.team, plan.count, [&](int64_t h, int) {
    double buf[kCaseBuffer + 4];
    const int32_t e0 = static_cast<int32_t>(h) * rows;
    const block_outcome o = block_fn(cases + e0, std::min(rows, ng - e0), buf);
    if (o.low) any_low.store(true, std::memory_order_relaxed);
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
  if (low != nullptr) *low = *low || any_low.load();
  if (bad_kind == kCaseExp) return report_error(err, ri.where, {}, kErrExpTooLarge, ri.exp_name);
  if (bad_kind == kCaseDenom) return report_error(err, ri.where, {}, kErrDivZero, ri.denom_name);
  return 0;
}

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
