// A regression that failed in the first iteration from START=: the fit had not moved, so the
// failure says nothing of the model, only of the values START= gave the regression.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "procedures/common/messages.h"

namespace zoq::proc {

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
