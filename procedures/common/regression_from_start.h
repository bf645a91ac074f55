// Regressions on covariates started from START=: the values a regression cannot start from,
// and a regression that failed in the first iteration from START=, where the fit had not moved,
// so that the failure says nothing of the model, only of the values START= gave it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "procedures/common/messages.h"

namespace zoq::proc {

// The share of its row's free mass that a free START= value at 0 in a regression's row starts at.
inline constexpr double kLiftedStart = 0.01;

// Whether a START= value in a row that covariates predict is a start at 0 there: below what the
// regressions read as heading to 0 (1e-20, a subnormal), its first regression would fit a
// coefficient beyond any data's say.
bool starts_at_zero_where_predicted(double v);

// Lifts the free START= values at 0 of one row (codes[c] != 0 free, for the cells c of `at`) to
// kLiftedStart of the row's free mass, its other free values scaled to make room; the number
// lifted. A row whose free values are all 0 has nothing to share and is left as it is.
int32_t lift_row_zeros(double* start, const int32_t* codes, const std::vector<int64_t>& at);

// The NOTE on such values: `name` the first lifted, `exact` whether it was 0 itself, `lifted`
// how many were.
void note_lifted_start_zeros(const std::string& name, bool exact, int64_t lifted);

// Whether the estimation's lines (`text`, joined) report a regression that failed in the first
// iteration of a fit started from START=.
bool regression_failed_from_start(std::string_view text, const failure_words& words);

// Logs that failure: an ERROR naming START= (with `account`, the estimation's plain account of
// the regression in the model's words, when it gave one: which regression, and what the values
// of START= left it), a note on what to change in START=, and the estimation's other lines
// (`internal`) for a report, less their advice to add BETA PRIOR, which would change the model
// and does nothing for a start.
void log_regression_failure_from_start(std::string_view text,
                                       const std::vector<std::string>& account,
                                       const std::vector<std::string_view>& internal,
                                       const failure_words& words);

}  // namespace zoq::proc
