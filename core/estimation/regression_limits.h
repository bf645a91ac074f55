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
#include "core/storage/views.h"

namespace zoq::estimation {

struct mlworkspace;

// The words a regression cell is named by, and its outcomes.
struct regression_words {
  std::string what;     // "the transitions from status 3 at time 2", "class membership", ...
  std::string outcome;  // "status" or "class"
  std::string after;    // after an outcome's number: " at time 3", or nothing
  int32_t outcomes = 0;
  const int32_t* restr = nullptr;  // per outcome, 0 fixed: the fixed take no column
  bool binary = false;             // columns: the other outcomes together, then `category`
  int32_t category = 0;
};

// " in class c" when there are several classes, then " in group g" when there are several.
std::string cell_place(int32_t cls, int32_t nc, int32_t group, int32_t nstr);

// Responses that share of the whole, and fitted probabilities below this, are taken as a
// probability heading to 0: a finite coefficient that gives them is beyond any data's say.
inline constexpr double kVanishing = 1e-10;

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

// Where a fit meets its criterion: those lines as a report, and true, when the coefficients give
// some row a probability below the floor the E-step reads probabilities as (0x1p-340 with status
// items; none in a latent class model) or are not finite. A regression heading to an infinite
// coefficient comes to rest there, held by the floor, not by a maximum; a probability that small
// at a maximum would take a coefficient past 230 in the units of the covariates.
bool report_floor_held(const mlworkspace& w, error_type& err, std::string_view where,
                       matrix_view<const double> x, matrix_view<const double> y,
                       vector_view<const double> weight, vector_view<const int32_t> grpvar,
                       int32_t group, matrix_view<const double> beta,
                       const regression_words& words);

// After a transition regression failed: the rows of transitions (transition t from earlier status
// r) of which some outcome has no share of the responses (below kVanishing) in some class and
// group, so that no finite coefficient fits it whatever the covariates, as lines "Rows heading to
// 0 (transition/status): t/r ..." at `where`, in the posteriors of the last E-step; the rows that
// REFERENCE2 (BINARY2) 0 would fit without covariates. Nothing when there are none.
inline constexpr std::string_view kVanishingRows = "Rows heading to 0 (transition/status):";
void report_vanishing_transition_rows(const mlworkspace& w, bool binary, std::string_view where,
                                      error_type& err);

}  // namespace zoq::estimation
