#include "procedures/common/regression_from_start.h"

#include "core/api/zoqcore.h"
#include "procedures/common/frame.h"

namespace zoq::proc {

bool starts_at_zero_where_predicted(double v) { return v < ZOQCORE_HEADING_TO_ZERO; }

int32_t lift_row_zeros(double* start, const int32_t* codes, const std::vector<int64_t>& at) {
  double free_mass = 0.0;
  int32_t zeros = 0;
  for (const int64_t c : at) {
    if (codes[c] == 0) continue;
    free_mass += start[c];
    zeros += starts_at_zero_where_predicted(start[c]) ? 1 : 0;
  }
  if (zeros == 0 || !(free_mass > 0.0)) return 0;
  const double keep = 1.0 - kLiftedStart * zeros;
  for (const int64_t c : at)
    if (codes[c] != 0)
      start[c] = starts_at_zero_where_predicted(start[c]) ? kLiftedStart * free_mass : start[c] * keep;
  return zeros;
}

void note_lifted_start_zeros(const std::string& name, bool exact, int64_t lifted) {
  const std::string more =
      lifted > 1 ? " (and " + std::to_string(lifted - 1) + " more such values)" : std::string();
  log_paragraph(
      false, "START= puts " + name +
                 (exact ? " at 0"
                        : " below " + value_text(ZOQCORE_HEADING_TO_ZERO) +
                              ", which a regression takes as heading to 0,") +
                 " where covariates predict it" + more +
                 ". A regression cannot start from a probability of 0 (its coefficient would be "
                 "infinite): the fit starts each such value at 0.01 of its row's free share, the "
                 "row's other free values scaled to make room and its coefficients at 0 (as "
                 "without coefficient rows). To hold a value at 0, give it RESTRICT= code 0.");
}

namespace {

bool has(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The phrase of the plain account that follows the regression's name; from START= no coefficient
// ran anywhere, so the ERROR keeps only what the values left the regression.
constexpr std::string_view kRunsTo = "runs to an infinite coefficient: ";

// The estimation's lines that advise a statement: a BETA PRIOR changes the model, and a start
// that a regression cannot take is no reason to change it.
constexpr std::string_view kSuggestion = "Could not fit logit model. We suggest";
constexpr std::string_view kSuggested = "using the BETA PRIOR statement.";

}  // namespace

bool regression_failed_from_start(std::string_view text, const failure_words& words) {
  if (!words.start_given || !has(text, "failed at iteration 1.")) return false;
  for (const std::string_view line : {std::string_view("runs to an infinite coefficient"),
                                      std::string_view("logit model"),
                                      std::string_view("Logistic regression failed"),
                                      std::string_view("BETA failed at iteration 1.")})
    if (has(text, line)) return true;
  return false;
}

void log_regression_failure_from_start(std::string_view text,
                                       const std::vector<std::string>& account,
                                       const std::vector<std::string_view>& internal,
                                       const failure_words& words) {
  std::string joined;
  for (const std::string& line : account) joined += (joined.empty() ? "" : " ") + line;
  const size_t runs = joined.find(kRunsTo);
  const std::string lead = "could not be fitted in the first iteration, from the values of START=, "
                           "before the fit had moved";
  if (runs == std::string::npos)
    log_paragraph(true, "A regression on the covariates " + lead + ".");
  else
    log_paragraph(true, joined.substr(0, runs) + lead + ". From those values, " +
                            joined.substr(runs + kRunsTo.size()));
  // Without a share to name, the values are most often regression rows beside probability rows
  // of another fit, or, in PROC ZOQ, a value just above what counts as 0, from whose responses
  // the first regression's Newton steps fall short.
  if (!has(text, "its share of the responses") && words.statuses)
    log_paragraph(false, "Most often START= holds regression rows that do not fit its probability "
                         "rows, or a value next to 0 where covariates predict it. Start from "
                         "OUTPARAM= of a fit of this model, remove the regression rows from START= "
                         "(they then start at 0), give a value next to 0 the value 0 (the fit "
                         "starts it at 0.01 of its row's free share), or use SEED.");
  else if (!has(text, "its share of the responses"))
    log_paragraph(false, "Start from OUTPARAM= of a fit of this model, remove the regression rows "
                         "from START= (they then start at 0), or use SEED.");
  else if (words.statuses)
    log_paragraph(false, "Those values leave that probability (almost) none of the responses, as "
                         "a value of it next to 0 does: give such a value 0 (the fit starts it at "
                         "0.01 of its row's free share) or a value well above 0, start from "
                         "OUTPARAM= of a fit of this model, or use SEED.");
  else
    log_paragraph(false, "Those values leave that class (almost) none of the responses, as a size "
                         "of it next to 0 does: give every class a probability well above 0 "
                         "(0.01, say), start from OUTPARAM= of a fit of this model, or use SEED.");
  // Values of a fit without covariates leave a move none of the responses where the data have
  // no such move (a status no one leaves): then no start helps, and the row wants no
  // regression. Whatever the start, the rows are named as a fit that moved names them.
  if (words.statuses && has(text, "its share of the responses") &&
      has(text, "the transitions from status")) {
    const auto rows = vanishing_rows(text);
    log_paragraph(false, "Where the data have (almost) no such move, as in a status that no one "
                         "leaves, no start helps: give that transition row REFERENCE2 0 (BINARY2 0 "
                         "with binary coding), and its probabilities are fitted without "
                         "covariates, a probability of 0 needing none.");
    if (words.transition_codes != nullptr && !rows.empty()) log_transition_codes(words, rows);
  }
  if (internal.empty()) return;
  log("%3zThe estimation's own lines, for a report to the maintainers:");
  for (const std::string_view line : internal) {
    if (line == kSuggested) continue;
    const std::string_view shown = line == kSuggestion ? "Could not fit logit model." : line;
    log("%6h        %s", {text_value(shown.data(), static_cast<int64_t>(shown.size()))});
  }
}

}  // namespace zoq::proc
