// Why a regression of membership on covariates failed, when the reason is that it has no finite
// maximum: a probability heading to 0 (or 1) for every case, or at some covariate values, so
// that a coefficient heads to infinity. The covariate M-steps add these lines to the report of a
// regression that failed, naming it in words a user knows (which transition row, class, group).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/error.h"
#include "core/estimation/boundary.h"
#include "core/numerics/logit_model.h"
#include "core/storage/views.h"

namespace zoq::estimation {

struct mlworkspace;
using logit_ws = zoq::logit_model::logit_mt_workspace_type;

// The words a regression cell is named by, and its outcomes.
struct regression_words {
  std::string what;     // "the transitions from status 3 at time 2", "class membership", ...
  std::string outcome;  // "status" or "class"
  std::string after;    // after an outcome's number: " at time 3", or nothing
  int32_t outcomes = 0;
  const int32_t* restr = nullptr;  // per outcome, 0 fixed: the fixed take no column
  bool binary = false;             // columns: the other outcomes together, then `category`
  int32_t category = 0;
  // With BETA PRIOR, the fit without covariates' probabilities spread over the cases (the
  // prior's pseudo-posteriors: outcome k of case i, both 0-based, at prior[i + prior_stride * k]):
  // an outcome that fit gives (almost) nothing heads to 0 whatever the covariates, however this
  // fit's posteriors share the responses. Null without.
  const double* prior = nullptr;
  int64_t prior_stride = 0;
};

// Names a regression cell in failure reports: "Group:  g." for the class regression, with
// "; class:  c" for the initial-status one and also "; transition:  t; row:  r" for the
// transition one (each number in two characters, asterisks when it does not fit). Pass 0 for
// the parts that do not apply.
std::string regression_cell_label(int32_t group, int32_t cls = 0, int32_t transition = 0,
                                  int32_t row = 0);

// " in class c" when there are several classes, then " in group g" when there are several.
std::string cell_place(int32_t cls, int32_t nc, int32_t group, int32_t nstr);

// The share of the responses, and the fitted probability, below which a regression's outcome
// heads to 0 (boundary.h).
using boundary::kVanishing;

// Whether the responses y of the rows whose grpvar is `group` (each weighted) sum to less than
// the smallest normal double, not a number excepted: a regression of no one, such as the
// transitions from a status without members at that time, on whose coefficients the likelihood
// does not depend. The M-step keeps them as they were, as the model without covariates keeps
// such a row.
bool no_responses(matrix_view<const double> y, vector_view<const double> weight,
                  vector_view<const int32_t> grpvar, int32_t group);

// The least probability that coefficients `beta` (a column per outcome, the reference's 0) give
// a row of x whose grpvar is `group`, and its column (1-based); not finite when some linear
// predictor is not.
struct least_fit {
  double prob = 1.0;
  int64_t column = 1;
  bool finite = true;
};
least_fit least_fitted(matrix_view<const double> x, vector_view<const int32_t> grpvar,
                       int32_t group, matrix_view<const double> beta);

// The line a refusal at the stop gives where its own lines cannot be composed.
inline constexpr std::string_view kHeldByFloor =
    "A regression runs to an infinite coefficient (its lines could not be made).";

// At most four lines (each within an error line; the second begins "runs to an infinite
// coefficient:" when the name takes one line) saying that the regression named by `words`,
// of responses y on x over the rows whose grpvar is `group` (each weighted), runs to an infinite
// coefficient: when some column's share of the responses is below kVanishing, when the
// coefficients `beta` (columns of y's order) are not finite, or when they give some row a
// probability below kVanishing. None when neither shows.
std::vector<std::string> infinite_coefficient_lines(matrix_view<const double> x,
                                                    matrix_view<const double> y,
                                                    vector_view<const double> weight,
                                                    vector_view<const int32_t> grpvar,
                                                    int32_t group, matrix_view<const double> beta,
                                                    const regression_words& words);

// Those lines as a report at `where`, when there are any: whether there were. After a regression
// failed nothing else, the failure is reported already and stands; at the stop of a fit the
// report is the refusal.
bool report_infinite_coefficient(error_type& err, std::string_view where,
                                 matrix_view<const double> x, matrix_view<const double> y,
                                 vector_view<const double> weight,
                                 vector_view<const int32_t> grpvar, int32_t group,
                                 matrix_view<const double> beta, const regression_words& words);

// Where a fit meets its criterion: whether the regression of responses y on x (coefficients
// `beta`) stopped at a maximum, or was held short of an infinite coefficient by the floor the
// E-step reads probabilities as (0x1p-340 with status items; none in a latent class model) or
// by the rounding of its own Newton steps. Nothing to judge while every case's fitted
// probability is at least kVanishing. Below it the responses under the floor are what the floor
// made of them: each such response is taken at the probability the coefficients give it, over
// the case's likelihood as that probability moves it (the scratch piece floor_shifts, which
// judge_regressions fills: a case whose every path passes the probability keeps its response),
// and the regression refitted from `beta` (a few times, each from the last), its baseline the
// outcome with the most responses. Coefficients that then move by more than the criterion run
// on with the likelihood still rising or flat, and are refused with the lines of
// report_infinite_coefficient (a line of its own where those cannot be composed); coefficients
// that stay are a finite maximum, however small a probability they give a case, and stand as
// they were. Returns -1 when refused or when the judge itself fails (storage), else 0; `beta` is
// left as it came.
int32_t judge_at_floor(const mlworkspace& w, logit_ws& lw, error_type& err,
                       std::string_view where, matrix_view<const double> x,
                       matrix_view<const double> y, vector_view<const double> weight,
                       vector_view<const int32_t> grpvar, int32_t group, matrix_view<double> beta,
                       const regression_words& words);

// Whether one M-step of the EM, which took the coefficients of the regression of responses y on
// x (the rows whose grpvar is `group`, each weighted) from `before` (those its E-step read) to
// `after`, ran along a ridge to an infinite coefficient: some outcome's probability is below
// kVanishing at some rows (not at all of its rows that have responses; an outcome heading to 0
// everywhere is the boundary's and the judge's), and at every such row and outcome both the
// responses' share and the new fit are lower than that probability by more than a factor
// 1 - kGrows. The responses are the E-step's: a share below the probability says the data take
// the probability further down, each iteration again, the one-sided limit of a probability
// whose maximum is 0, which no finite coefficient reaches. Not finite coefficients give false.
bool runs_along_ridge(matrix_view<const double> x, matrix_view<const double> y,
                      vector_view<const double> weight, vector_view<const int32_t> grpvar,
                      int32_t group, matrix_view<const double> before,
                      matrix_view<const double> after);

// After a transition regression failed or was refused: every row of transitions (transition t
// from earlier status r) that heads to 0 where the fit stopped, in some class and group: some
// outcome has no share of the responses (below kVanishing) in the posteriors of the last E-step,
// so that no finite coefficient fits it whatever the covariates, or the row's coefficients as
// they stand give some case an outcome probability below kVanishing. As lines "Rows heading to 0
// (transition/status): t/r ..." at `where`: the rows that REFERENCE2 (BINARY2) 0 would fit
// without covariates, all in one report. Nothing when there are none.
inline constexpr std::string_view kVanishingRows = "Rows heading to 0 (transition/status):";
void report_vanishing_transition_rows(const mlworkspace& w, bool binary, std::string_view where,
                                      error_type& err);

}  // namespace zoq::estimation
