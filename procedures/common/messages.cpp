#include "procedures/common/messages.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/api/zoqcore.h"
#include "procedures/common/frame.h"
#include "procedures/common/regression_from_start.h"
#include "procedures/common/sort_ints.h"

namespace zoq::proc {

int32_t truncated_int32(double v) {
  if (std::isnan(v)) return 0;
  if (v <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  if (v >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(v);
}

void stop_no_data(int32_t variables) {
  // A header row without rows of data is a data set of variables and no observations.
  if (variables > 0)
    log("%1z The data set of DATA= has variables but no observations: its file holds a header row"
        " only. Add the rows of data, or name in DATA= the data set that holds them.");
  else
    log("%1z There was a problem with reading the data, or an error on a previous step.");
  end_step(kReturnNoData);
}

void stop_too_many_rows() {
  stop("%1zThe DATA= data set holds more observations than can be analysed.");
}

void stop_too_little_data(const char* procedure, bool rows_left_out) {
  if (rows_left_out)
    stop("%1zThere was not enough valid and non-missing data in the dataset to run %s.",
         {text_value(procedure)});
  stop("%1zThere was not enough data in the dataset to run %s.", {text_value(procedure)});
}

void note_covariate_refits(int32_t tests, int32_t random_starts) {
  const int32_t starts = std::max(random_starts, ZOQCORE_LEAST_REFIT_STARTS) + 1;
  if (tests == 1)
    log("%3zThe covariate test will take 1 refit of the model, from %d starts.",
        {int_value(starts)});
  else
    log("%3zThe covariate tests will take %d refits of the model, each from %d starts.",
        {int_value(tests), int_value(starts)});
}

namespace {

// Completions of the incomplete patterns at which a step of the saturated model takes a few
// milliseconds, the budget of work of its steps some seconds.
constexpr double kLongSaturatedWalk = 1e6;

}  // namespace

void note_long_saturated_model(const int32_t* items, int32_t npatterns, int32_t columns,
                               const int32_t* categories, int32_t period, bool times) {
  double walk = 0.0;
  for (int32_t p = 0; p < npatterns; ++p) {
    double ways = 1.0;
    // The item of column q is q % period, kept up rather than divided for at every cell.
    for (int32_t q = 0, item = 0; q < columns; ++q, item = item + 1 == period ? 0 : item + 1)
      if (items[p + int64_t{npatterns} * q] == 0) ways *= categories[item];
    if (ways > 1.0) walk += ways;
  }
  if (walk < kLongSaturatedWalk) return;
  log("%3zThe saturated model behind G-squared and the test for MCAR fills in the missing");
  log("%6h      answers of each incomplete response pattern in every way they could have been");
  log("%6h      given: about %ld ways at each of its steps here, within a budget of 4 billion",
      {int_value(static_cast<int64_t>(std::min(walk, 1e18)))});
  log("%6h      cells visited in all, which may take some seconds (or none, when a single step");
  log("%6h      would pass it: it is then left out).");
  log("%6h      Without missing answers it takes no steps at all, which is why this run takes far");
  log("%6h      longer than one without.");
  if (!times) return;
  log("%6h      The items of every time are items of that model, so the ways multiply over the");
  log("%6h      answers missing at every time.");
}

void stop_stabilize_replaced() {
  log("%1zThe STABILIZE statement used in a previous release has been replaced by");
  log("%6h       the statement BETA PRIOR=value. A value of 1 is recommended. See docs/messages.md");
  stop("%6h       of the users' guide for more information about stabilizing estimation.");
}

void stop_layout_width(bool restrict_data, int32_t variables, const char* named, const char* unit) {
  const host_value word = text_value(restrict_data ? "RESTRICT" : "START");
  log("%1z%s FILE should have %d variables.", {word, int_value(variables)});
  // OUTEST= is the data set most often given in its place.
  stop("%1z%s= takes the layout that OUTPARAM= writes: %s, then one column per %s.",
       {word, text_value(named), text_value(unit)});
}

void note_coefficient_codes_unused(const char* kind, int64_t rows) {
  if (rows < 1) return;
  log("%3zRESTRICT= has %d %s rows: regression coefficients take no restriction codes, so their",
      {int_value(rows), text_value(kind)});
  log("%6h      values were not used and every coefficient is estimated.");
}

void note_start_rebased(const char* rows, const char* noun, int32_t reference) {
  if (reference > 0) {
    log("%3zThe %s rows of START= give coefficients to %s %d, this step's reference:",
        {text_value(rows), text_value(noun), int_value(reference)});
    log("%6h      they are written against another reference %s, so each %s's coefficients were",
        {text_value(noun), text_value(noun)});
    log("%6h      taken less those of %s %d (the same model, now against %s %d).",
        {text_value(noun), int_value(reference), text_value(noun), int_value(reference)});
    return;
  }
  log("%3zThe %s rows of START= give coefficients to the reference %s of a transition row:",
      {text_value(rows), text_value(noun)});
  log("%6h      they are written against another reference %s, so each %s's coefficients were",
      {text_value(noun), text_value(noun)});
  log("%6h      taken less those of the row's reference (the same model, now against it).");
}

namespace {

// A row of probabilities sums to 1, so one entry of it must stay free: the estimation's line on
// each such row, and what of it to free.
struct fixed_row {
  const char* line;
  const char* fixed;  // what RESTRICT= fixed
  const char* freed;  // what to give code 1
};
constexpr fixed_row kFixedRows[] = {
    {"Gamma parameter restrictions were FIXED", "every class of a GAMMA row", "class of that row"},
    {"Delta parameter restrictions were FIXED", "every status of a DELTA row", "status of that row"},
    {"Tau parameter restrictions were FIXED", "every status of a TAU row", "status of that row"},
    {"Rho parameter restrictions", "every response category of an item in some class",
     "category of that item in that class"},
};

bool holds(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

std::string replaced(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The first lines of the estimation's plain accounts of a failure; each runs to the location
// that closes its report. Rows that equality sets cannot fill lead both the load's refusals,
// the one that could not tell as well.
constexpr std::string_view kUnfilledRows = "Equality sets that span rows ";
constexpr std::string_view kPlainAccounts[] = {"The regression of ", kUnfilledRows};
constexpr std::string_view kLocation = "OCCURRED IN: ";
constexpr std::string_view kRowsHeadingTo0 = "Rows heading to 0 (transition/status):";

// The estimation's lines on equality labels name its own arrays; what they mean in RESTRICT=.
struct label_fault {
  const char* line;
  const char* notes[3];
};
constexpr label_fault kLabelFaults[] = {
    {"Equality number must appear at least twice.",
     {"An equality label (code 2 and above) of RESTRICT= is used by one value only. A label holds",
      "values of one kind equal (GAMMA or RHO; in PROC ZOQ DELTA, TAU or RHO), never across kinds:",
      "give each label to two or more values of the same kind."}},
    {"must be equal across strata.",
     {"With MEASUREMENT GROUP every group has the item-response probabilities of group 1: the RHO",
      "rows of RESTRICT= must give every group the codes of group 1 (a label on group 1's rows only",
      "is refused)."}},
    {"Big_Rho must be equal across time.",
     {"With MEASUREMENT TIME every time has the item-response probabilities of time 1: the RHO",
      "rows of RESTRICT= must give every time the codes of time 1 (codes given at time 1 only are",
      "refused)."}},
};

}  // namespace

// The transition rows the estimation lists as heading to 0 whatever the covariates
// ("Rows heading to 0 (transition/status): 1/3 2/3"), as (transition, earlier status).
std::vector<std::pair<int32_t, int32_t>> vanishing_rows(std::string_view text) {
  constexpr std::string_view kLead = "Rows heading to 0 (transition/status):";
  std::vector<std::pair<int32_t, int32_t>> rows;
  for (size_t at = text.find(kLead); at != std::string_view::npos; at = text.find(kLead, at)) {
    at += kLead.size();
    const size_t end = std::min(text.find_first_of("\r\n", at), text.size());
    const std::string list(text.substr(at, end - at));
    int32_t t = 0, r = 0, used = 0;
    for (const char* p = list.c_str(); std::sscanf(p, " %d/%d%n", &t, &r, &used) == 2; p += used)
      rows.emplace_back(t, r);
  }
  return rows;
}

// The statement that gives every row listed code 0, the other cells their codes of the step, in
// lines of the log's width.
void log_transition_codes(const failure_words& words,
                          const std::vector<std::pair<int32_t, int32_t>>& rows) {
  std::vector<int32_t> codes(words.transition_codes,
                             words.transition_codes + int64_t{words.transitions} * words.ns);
  for (const auto& [t, r] : rows)
    if (t >= 1 && t <= words.transitions && r >= 1 && r <= words.ns)
      codes[static_cast<size_t>(int64_t{t - 1} * words.ns + (r - 1))] = 0;
  log("%6h      For every row whose status heads to 0 in these estimates (%d), write:",
      {int_value(static_cast<int64_t>(rows.size()))});
  std::string line = std::string("        ") + (words.binary2 ? "BINARY2" : "REFERENCE2");
  for (size_t k = 0; k < codes.size(); ++k) {
    std::string code(1, ' ');
    code.append(std::to_string(codes[k])).append(k + 1 == codes.size() ? ";" : "");
    if (line.size() + code.size() > 88) {
      log("%6h%s", {text_value(line.c_str())});
      line = "          ";
    }
    line += code;
  }
  log("%6h%s", {text_value(line.c_str())});
}

namespace {

// A regression that ran to an infinite coefficient (the library's lines name it and the
// probability that heads to 0): what one start saw, a ridge the likelihood still rises along,
// which says nothing of the other starts; a model may have a finite maximum another start
// reaches. What helps where none does depends on whether the covariates have any say in that
// probability. (In the first iteration from START= the fit had not moved: that failure is
// regression_from_start.h's.)
void note_infinite_coefficient(std::string_view text, const failure_words& words) {
  log("%3zFrom its start, this fit ran along a ridge of the regression named above: the");
  log("%6h      probability it names heads to 0 (or 1) and a coefficient to infinity, the");
  log("%6h      log-likelihood still rising, so the estimates never settle. That is what this start");
  log("%6h      reached, not the model: another start (SEED) may reach a finite maximum of it,");
  log("%6h      worth trying before the model is changed. Where none does, change it:");
  if (holds(text, "the transitions from status")) {
    log("%6h      Give that transition row REFERENCE2 0 (BINARY2 0 with binary coding): its");
    log("%6h      probabilities are then fitted without covariates, and a probability of 0 needs");
    log("%6h      none. REFERENCE2 takes one value per transition and earlier status.");
    const auto rows = vanishing_rows(text);
    if (words.transition_codes != nullptr && !rows.empty()) log_transition_codes(words, rows);
  }
  if (holds(text, "whatever the covariates")) {
    log("%6h      BETA PRIOR helps only where the model without covariates keeps that probability");
    log("%6h      above 0; otherwise fit fewer %s, or that regression without covariates.",
        {text_value(words.statuses ? "statuses" : "classes")});
  } else {
    log("%6h      BETA PRIOR = 1; (a larger value if one is in use) keeps the coefficients finite");
    log("%6h      where the model without covariates keeps that probability above 0; leaving a");
    log("%6h      covariate out may also do.");
  }
}

}  // namespace

namespace {

// A line of a plain account in the model's words: an item named by its variable, not its number
// ("the rho row of ACCURACY, class 1"), and in a status model no class ("the item-response row of
// A2, status 1, time 2, group 1").
std::string in_model_words(std::string_view line, const failure_words& words) {
  std::string out(line);
  constexpr std::string_view kItem = "row of item ";
  const size_t at = out.find(kItem);
  if (at != std::string::npos && words.item_name) {
    const size_t from = at + kItem.size();
    const size_t end = out.find_first_not_of("0123456789", from);
    int32_t time = 1;
    const size_t t = out.find(", time ", end);
    if (t != std::string::npos) time = std::atoi(out.c_str() + t + 7);
    const std::string name = words.item_name(std::atoi(out.c_str() + from), time);
    if (end != from && !name.empty()) out.replace(at + 7, end - at - 7, name);
  }
  if (!words.statuses) return out;
  for (const std::string_view lead : {", class ", "of class "}) {
    const size_t c = out.find(lead);
    if (c == std::string::npos) continue;
    size_t end = out.find_first_not_of("0123456789", c + lead.size());
    if (end == std::string::npos) end = out.size();
    // "of class 1, group 1" keeps "of "; ", class 1" goes whole.
    if (lead[0] == 'o') out.erase(c + 3, end + (out.compare(end, 2, ", ") == 0 ? 2 : 0) - c - 3);
    else out.erase(c, end - c);
  }
  return out;
}

}  // namespace

void log_estimation_failure(std::string_view text, const failure_words& words) {
  std::vector<std::string_view> lines;
  for_each_text_line(text.data(), static_cast<int32_t>(text.size()),
                     [&](std::string_view line) { lines.push_back(line); });
  size_t first = lines.size(), last = lines.size();
  for (size_t k = 0; k < lines.size() && first == lines.size(); ++k)
    for (const std::string_view lead : kPlainAccounts)
      if (lines[k].rfind(lead, 0) == 0) first = k;
  // An account ends at the location that closes its report, or with its own last line: the one
  // that says what to change, or for a regression the first whole sentence.
  const bool regression = first < lines.size() && lines[first].rfind(kPlainAccounts[0], 0) == 0;
  for (size_t k = first; k < lines.size() && last == lines.size(); ++k) {
    if (lines[k].rfind(kLocation, 0) == 0) last = k;
    else if (lines[k].rfind("Change the ", 0) == 0 || (regression && lines[k].back() == '.'))
      last = k + 1;
  }
  const bool plain = first < lines.size();
  // The plain account and the rows listed for the notes are left out, with a location that
  // closes their report.
  std::vector<std::string_view> internal;
  bool hidden = false;
  for (size_t k = 0; k < lines.size(); ++k) {
    const bool located = lines[k].rfind(kLocation, 0) == 0;
    if ((k >= first && k < last) || lines[k].rfind(kRowsHeadingTo0, 0) == 0) {
      hidden = true;
      continue;
    }
    if (!(hidden && located)) internal.push_back(lines[k]);
    hidden = false;
  }
  if (regression_failed_from_start(text, words)) {
    std::vector<std::string> account;
    for (size_t k = first; k < last; ++k) account.push_back(in_model_words(lines[k], words));
    log_regression_failure_from_start(text, account, internal, words);
    return;
  }
  auto log_internal = [&] {
    for (const std::string_view line : internal)
      log("%6h        %s", {text_value(line.data(), static_cast<int64_t>(line.size()))});
  };
  if (!plain) {
    log("%1zA problem occurred during model estimation.  Diagnostic information is as follows:");
    log(" ");
    log_internal();
    log(" ");
    note_estimation_remedy(text, words);
    return;
  }
  for (size_t k = first; k < last; ++k)
    log(k == first ? "%1z%s" : "%7h       %s",
        {text_value(in_model_words(lines[k], words).c_str())});
  note_estimation_remedy(text, words);
  if (internal.empty()) return;
  log("%3zThe estimation's own lines, for a report to the maintainers:");
  log_internal();
}

void note_estimation_remedy(std::string_view text, const failure_words& words) {
  const bool start_given = words.start_given;
  // The fit weighs each row's log-probability, down to -745, by its FREQ: past this sum of the
  // FREQ values its sums may pass the largest number they can hold.
  if (holds(text, "not finite") && words.subjects > std::numeric_limits<double>::max() / 745) {
    log("%3zThe FREQ values add up to %s, more than the fit can take:",
        {text_value(value_text(words.subjects).c_str())});
    log("%6h      it weighs each row's log-probability by its FREQ, and with counts this large its");
    log("%6h      sums pass the largest number they can hold. FREQ counts the subjects of each row:");
    log("%6h      give each row its count.");
    return;
  }
  for (const fixed_row& row : kFixedRows) {
    if (!holds(text, row.line)) continue;
    std::string fixed = row.fixed, freed = row.freed;
    if (words.statuses) {
      fixed = replaced(fixed, "class", "status");
      freed = replaced(freed, "class", "status");
    }
    log("%3zRESTRICT= fixes (code 0) %s.", {text_value(fixed.c_str())});
    log("%6h      Give one %s code 1 (it takes what the fixed ones leave of 1).",
        {text_value(freed.c_str())});
    return;
  }
  for (const label_fault& fault : kLabelFaults) {
    if (!holds(text, fault.line)) continue;
    log("%3z%s", {text_value(fault.notes[0])});
    for (int i = 1; i < 3; ++i) log("%6h      %s", {text_value(fault.notes[i])});
    return;
  }
  if (holds(text, "runs to an infinite coefficient")) {
    note_infinite_coefficient(text, words);
    return;
  }
  // The plain account of the rows says what to change.
  if (holds(text, kUnfilledRows)) return;
  // Values the first iteration cannot move from: most often regression rows of another fit
  // beside probability rows edited by hand.
  if (start_given && holds(text, "failed at iteration 1.")) {
    log("%3zThe estimation failed in its first iteration, from the values of START=: the model");
    log("%6h      cannot leave them (a probability of 0 or 1, or regression rows that do not fit the");
    log("%6h      probability rows). Start from OUTPARAM= of a fit of this model, remove the");
    log("%6h      regression rows from START= (they then start at 0), or use SEED instead.");
    return;
  }
  if (holds(text, "logit model") || holds(text, "Logistic regression failed") ||
      holds(text, "BETA failed at iteration")) {
    log("%3zA regression on the covariates could not be fitted: some %s has almost no members",
        {text_value(words.statuses ? "status" : "class")});
    log("%6h      at some covariate values. Add BETA PRIOR = 1; (a larger value if one is");
    log("%6h      in use), or leave a covariate out.");
    return;
  }
  log("%3zdocs/messages.md (Errors of the estimation) says what the lines above mean and what to");
  log("%6h      change. Common causes: RESTRICT= fixing every entry of a row of probabilities, a");
  log("%6h      regression that does not converge (BETA PRIOR = 1;), and START= values the model");
  log("%6h      cannot leave (use SEED, or OUTPARAM= of a fit of this model).");
}

std::string listed(const std::vector<std::string>& items) {
  std::string out;
  for (size_t k = 0; k < items.size(); ++k) {
    if (k > 0) out += k + 1 == items.size() ? " and " : ", ";
    out += items[k];
  }
  return out;
}

void log_paragraph(bool error, const std::string& text) {
  // "ERROR: " and its indent take 7 characters, "NOTE: " and its indent 6.
  const size_t width = error ? 81 : 82;
  std::string line;
  bool first = true;
  auto flush = [&] {
    if (error) log(first ? "%1z%s" : "%7h       %s", {text_value(line.c_str())});
    else log(first ? "%3z%s" : "%6h      %s", {text_value(line.c_str())});
    first = false;
    line.clear();
  };
  for (size_t at = 0; at < text.size();) {
    const size_t end = std::min(text.find(' ', at), text.size());
    const std::string word = text.substr(at, end - at);
    if (!line.empty() && line.size() + 1 + word.size() > width) flush();
    line += (line.empty() ? "" : " ") + word;
    at = end + 1;
  }
  if (!line.empty()) flush();
}

bool read_group_value(double v, int64_t observation, host_data_set* data, int32_t variable,
                      int32_t& group) {
  if (host().host_is_missing(v)) return false;
  if (!whole_number(v) || !(v > 0)) {
    const std::string_view name = data_variable_name(data, variable);
    log("%1zThe GROUPS variable %s has value %s for observation %d.",
        {text_value(name.data(), static_cast<int64_t>(name.size())),
         text_value(value_text(v).c_str()), int_value(observation)});
    stop("%1zRecode the groups 1, 2, ...; GROUPNAMES can give them names.");
  }
  group = static_cast<int32_t>(v);
  return true;
}

namespace {

// Whether every value of the column is 0, 1 or missing: an item coded as many programs code a
// yes/no answer. Read again from the first observation where the columns are not held in place.
bool only_zero_one(const answer_column& at) {
  const column_values& c = at.columns.columns[at.column];
  auto zero_one = [](double x) { return host().host_is_missing(x) || x == 0 || x == 1; };
  if (at.columns.record == nullptr) {
    for (int64_t k = 0; k < at.observations; ++k)
      if (!zero_one(c.value(k))) return false;
    return true;
  }
  host().host_restart_reading(at.data, 70);
  for (int64_t k = 0; k < at.observations && host().host_read_next_observation(at.data) != 0; ++k)
    if (!zero_one(c.value(at.columns.fetch(k)))) return false;
  return true;
}

}  // namespace

void stop_answer_out_of_range(const answer_column& at, double v, int64_t observation, int32_t time,
                              int32_t categories) {
  const std::string_view name = data_variable_name(at.data, at.variable);
  const host_value name_text = text_value(name.data(), static_cast<int64_t>(name.size()));
  const std::string value = value_text(v);
  if (time > 0)
    log("%1zThe ITEMS variable %s has value %s for time %d, observation %d.",
        {name_text, text_value(value.c_str()), int_value(time), int_value(observation)});
  else
    log("%1zThe ITEMS variable %s has value %s for observation %d.",
        {name_text, text_value(value.c_str()), int_value(observation)});
  if (categories != 2 || !only_zero_one(at))
    stop("%1zValue should be an integer from 1 to %d.", {int_value(categories)});
  log("%1zValue should be an integer from 1 to %d.", {int_value(categories)});
  stop("%1zEvery answer of %s is 0 or 1: recode 0/1 as 1/2.", {name_text});
}

double read_freq_value(double v, int64_t observation) {
  if (host().host_is_missing(v)) stop("%1zFREQ is missing for observation %d.", {int_value(observation)});
  // A subnormal frequency counts for nothing beside any other (318 + 4.9e-324 is 318): it is
  // refused like 0.
  if (!(v >= std::numeric_limits<double>::min())) {
    log("%1zFREQ has value %s for observation %d.",
        {text_value(value_text(v).c_str()), int_value(observation)});
    if (v < 0) stop("%1zValue should be greater than 0.");
    if (v > 0)
      stop("%1zValue should be at least 2.2250738585072014e-308; a smaller one counts as 0.");
    log("%1zValue should be greater than 0.");
    // A tabulated data set lists its empty cells too; a row of nobody adds nothing to the fit.
    stop("%1zRows with FREQ 0 (empty cells of a table) hold no subject: delete them from the data set.");
  }
  return v;
}

bool leave_out_infinite_statistics(std::initializer_list<fit_statistic> statistics,
                                   bool freq_given) {
  std::string names;
  for (const fit_statistic& s : statistics) {
    if (std::isfinite(*s.value)) continue;
    names += std::string(names.empty() ? "" : ", ") + s.name;
    *s.value = host().host_missing_value(46);
  }
  if (names.empty()) return false;
  log(freq_given ? "%2zThe fit statistics %s are left out: they are not finite with these FREQ "
                   "values (counts this large, or this far apart, lie beyond the numbers they are "
                   "computed with)."
                 : "%2zThe fit statistics %s are left out: they are not finite.",
      {text_value(names.c_str())});
  return true;
}

void check_freq_total(double subjects) {
  if (std::isfinite(subjects)) return;
  log("%1zThe FREQ values add up to more than 1.7976931348623157e308, the largest number a count "
      "can hold.");
  stop("%1zFREQ counts the subjects of each row: give each row its count.");
}

group_levels count_group_levels(const int32_t* groups, int32_t nkase, bool groups_given,
                                bool groupnames_given, int32_t n_groupnames) {
  group_levels levels;
  if (groups_given && nkase > 0) {
    auto* sorted = allocate<int32_t>(nkase);
    std::memcpy(sorted, groups, sizeof(int32_t) * static_cast<size_t>(nkase));
    sort_ints(sorted, nkase);
    for (int32_t r = 1; r < nkase; ++r)
      if (sorted[r] != sorted[r - 1]) ++levels.count;
    levels.smallest = sorted[0];
    levels.largest = sorted[nkase - 1];
  } else {
    // Every row in the one group.
    levels.smallest = 1;
    levels.largest = 1;
  }
  if (!groupnames_given) {
    // The library takes groups as 1 to the number of groups; other codes are refused here, where
    // the message can say how groups are given.
    if (levels.smallest != 1 || levels.largest != levels.count) {
      log("%1zThe grouping variable has %d levels, from %d to %d; groups must be coded 1 to %d.",
          {int_value(levels.count), int_value(levels.smallest), int_value(levels.largest),
           int_value(levels.count)});
      stop("%1zRecode the groups 1 to %d; GROUPNAMES can give them names.",
           {int_value(levels.count)});
    }
    return levels;
  }
  if (levels.count != n_groupnames)
    stop("%1zThe number of group names, %d, is not the same as the number of group levels, %d.",
         {int_value(n_groupnames), int_value(levels.count)});
  if (levels.smallest != 1)
    stop("%1zLevels in the grouping variable must start with 1; the smallest level was %d.",
         {int_value(levels.smallest)});
  if (levels.count != levels.largest)
    stop("%1zThe grouping variable does not have contiguous levels; %d level(s) not found.",
         {int_value(static_cast<int64_t>(levels.largest) - levels.count)});
  return levels;
}

void stop_unless_items_answered(const answered_items& items) {
  const int32_t groups = items.groups != nullptr ? items.ngroups : 1;
  const int32_t pools = items.columns;
  // Whether a pool has an answer in a group, and the groups each pool still lacks: a column is
  // read only until its pool has an answer in every group, most often its first rows.
  auto* counts = allocate<int64_t>(int64_t{pools} * groups);
  std::memset(counts, 0, sizeof(int64_t) * static_cast<size_t>(pools) * static_cast<size_t>(groups));
  auto* lacking = allocate<int32_t>(pools);
  std::fill_n(lacking, pools, groups);
  auto pool_of = [&](int32_t q) { return items.pool != nullptr ? items.pool[q] : q; };
  for (int32_t q = 0; q < items.columns; ++q) {
    const int32_t* column = items.answers + items.rows * q;
    const int32_t pool = pool_of(q);
    for (int64_t r = 0; r < items.rows && lacking[pool] > 0; ++r) {
      if (column[r] == 0) continue;
      const int32_t group = items.groups != nullptr ? items.groups[r] - 1 : 0;
      int64_t& seen = counts[pool + int64_t{pools} * group];
      if (seen == 0) --lacking[pool];
      seen = 1;
    }
  }
  host().host_free(lacking);

  auto stop_for = [&](int32_t q, int32_t group) {
    const std::string_view text = data_variable_name(items.data, items.variables[q]);
    const host_value name = text_value(text.data(), static_cast<int64_t>(text.size()));
    if (group == 0)
      log("%1zThe item %s has no answer in the observations analysed.", {name});
    else
      log("%1zThe item %s has no answer in the observations analysed in group %d.",
          {name, int_value(group)});
    stop("%1zIts response probabilities cannot be estimated from these data.");
  };
  // An item without any answer first; then one without an answer in a group of its own.
  for (int32_t q = 0; q < items.columns; ++q) {
    int64_t total = 0;
    for (int32_t g = 0; g < groups; ++g) total += counts[pool_of(q) + int64_t{pools} * g];
    if (total == 0) stop_for(q, 0);
  }
  for (int32_t g = 0; g < groups; ++g)
    for (int32_t q = 0; q < items.columns; ++q)
      if (counts[pool_of(q) + int64_t{pools} * g] == 0) stop_for(q, g + 1);
  host().host_free(counts);
}

namespace {

// "3", "3 to 99", "2, 5 to 7": runs of the sorted categories.
std::string category_runs(const std::vector<int32_t>& cats) {
  std::string out = cats.size() == 1 ? "category " : "categories ";
  for (size_t a = 0; a < cats.size();) {
    size_t b = a;
    while (b + 1 < cats.size() && cats[b + 1] == cats[b] + 1) ++b;
    if (a > 0) out += ", ";
    out += std::to_string(cats[a]);
    if (b > a) out += (b == a + 1 ? ", " : " to ") + std::to_string(cats[b]);
    a = b + 1;
  }
  return out;
}

}  // namespace

void warn_unchosen_categories(const chosen_categories& items) {
  std::vector<int32_t> offset(static_cast<size_t>(items.items) + 1, 0);
  for (int32_t i = 0; i < items.items; ++i) offset[i + 1] = offset[i] + items.categories[i];
  std::vector<bool> chosen(static_cast<size_t>(offset[items.items]), false);
  // The categories each item has yet to be chosen in: a column is read only until none is left,
  // most often within its first rows.
  std::vector<int32_t> unchosen(items.categories, items.categories + items.items);
  for (int32_t q = 0; q < items.columns; ++q) {
    const int32_t i = q % items.items;
    const int32_t* column = items.answers + items.rows * q;
    for (int64_t r = 0; r < items.rows && unchosen[i] > 0; ++r) {
      if (column[r] < 1 || column[r] > items.categories[i]) continue;
      const auto at = static_cast<size_t>(offset[i] + column[r] - 1);
      if (!chosen[at]) --unchosen[i];
      chosen[at] = true;
    }
  }
  std::vector<std::string> lines;
  for (int32_t i = 0; i < items.items; ++i) {
    std::vector<int32_t> empty;
    for (int32_t k = 1; k <= items.categories[i]; ++k)
      if (!chosen[offset[i] + k - 1]) empty.push_back(k);
    if (empty.empty()) continue;
    std::string line = category_runs(empty) + " of ";
    for (int32_t q = i; q < items.columns; q += items.items)
      line.append(q == i ? "" : ", ").append(data_variable_name(items.data, items.variables[q]));
    lines.push_back(line);
  }
  if (lines.empty()) return;
  log("%2zNo observation analysed gave these answers, which CATEGORIES declares:");
  for (const std::string& line : lines) log("%7h          %s", {text_value(line.c_str())});
  log("%7h          CATEGORIES may be wrong. These categories have no answer to estimate their");
  log("%7h          probabilities from, yet count as parameters in AIC, BIC and the degrees of "
      "freedom.");
}

void stop_items_fixed_whole(const item_codes& rho) {
  auto code = [&](int32_t j, int32_t c, int32_t r, int32_t b) {
    return rho.codes[j + int64_t{rho.items} * (c + int64_t{rho.latent} * (r + int64_t{rho.nrcmax} * b))];
  };
  for (int32_t b = 0; b < rho.blocks; ++b)
    for (int32_t j = 0; j < rho.items; ++j)
      for (int32_t c = 0; c < rho.latent; ++c) {
        bool all_fixed = true;
        for (int32_t r = 0; r < rho.nrc[j] && all_fixed; ++r) all_fixed = code(j, c, r, b) == 0;
        if (!all_fixed) continue;
        const std::string name = rho.name(j, b), group = rho.group(b);
        log("%1zRESTRICT= fixes (code 0) every response category of the item %s in %s %d%s.",
            {text_value(name.c_str()), text_value(rho.latent_word), int_value(c + 1),
             text_value(group.c_str())});
        log("%1zIts probabilities sum to 1, so one category must stay free: give it code 1 and");
        stop("%1zit takes what the fixed ones leave of 1. A binary item is fixed by code 0 on one "
             "category and code 1 on the other.");
      }
}

void stop_fixed_without_start(const std::string& cell) {
  log("%1zRESTRICT= fixes (code 0) %s, but no START= gives the value to fix it at.",
      {text_value(cell.c_str())});
  log("%7h          Fixed values are read from START=: take OUTPARAM= of a fit of this model, set");
  log("%7h          each fixed cell to its value there, and give it as START= in place of SEED.");
  stop("%7h          docs/start-and-restrict.md shows how to give such a model several starts.");
}

void warn_not_identified(int64_t parameters, int64_t df, const char* latent,
                         bool no_standard_errors) {
  log("%2zThe model is not identified: it has %ld parameters to estimate and the table of",
      {int_value(parameters)});
  log("%7h          response patterns only %ld free cells (degrees of freedom %ld), so other",
      {int_value(parameters + df), int_value(df)});
  const char* standard_errors = no_standard_errors ? " No standard errors are computed." : "";
  log("%7h          estimates fit these data as well.%s", {text_value(standard_errors)});
  log("%7h          Fit fewer %s, or restrict parameters (RESTRICT=).", {text_value(latent)});
  log("%7h          Please see docs/messages.md in the users' guide for details.");
}

int64_t regression_slopes(const int32_t* codes, int32_t m, int32_t ncov, bool binary) {
  if (binary) return ncov;
  const auto free = std::count_if(codes, codes + m, [](int32_t c) { return c != 0; });
  return free >= 2 ? int64_t{ncov} * (free - 1) : 0;
}

void note_fit_without_listing(double loglik, int32_t iterations) {
  log("%3zThe fit ended at log-likelihood %.4f after %d iteration%s.",
      {double_value(loglik), int_value(iterations), text_value(iterations == 1 ? "" : "s")});
}

void warn_not_converged(int32_t maxiter, double criterion, held_back why) {
  // Advice is never a MAXITER at or below the one that ran out.
  const int64_t more = std::max<int64_t>(20000, int64_t{maxiter} * 4);
  const int32_t advised = static_cast<int32_t>(std::min<int64_t>(more, std::numeric_limits<int32_t>::max()));
  log("%2z The model did not converge.");
  log("%7h          The EM algorithm stopped at MAXITER (%d iterations) before", {int_value(maxiter)});
  if (why == held_back::rising || why == held_back::approaching) {
    log(why == held_back::rising
            ? "%7h          a probability near 0 stopped rising (named above): the likelihood still"
            : "%7h          a probability near 0 came near its limit (named above): the likelihood still");
    log("%7h          rises along it. Raise MAXITER (MAXITER %d;).", {int_value(advised)});
  } else if (why == held_back::sets_short) {
    log("%7h          equality labels that span rows reached their maximum (named above).");
    log("%7h          Raise MAXITER (MAXITER %d;), or try other starting values.", {int_value(advised)});
  } else {
    log("%7h          the largest change of an estimate fell below CRITERION (%g): the estimates",
        {double_value(criterion)});
    log("%7h          may not be a maximum of the likelihood. Raise MAXITER (MAXITER %d;); a CRITERION",
        {int_value(advised)});
    log("%7h          smaller than its default 0.000001 takes more iterations still.");
  }
  log("%7h          Please see docs/messages.md.");
}

void note_few_best_starts(int32_t reached, int32_t nstarts) {
  // Two starts that agree are all that two starts can show; from three on, a best reached by
  // fewer than three is not yet confirmed.
  if (nstarts < 2 || reached >= std::min(nstarts, 3)) return;
  log("%3zOnly %d of the %d starts reached the best log-likelihood: a better maximum may exist",
      {int_value(reached), int_value(nstarts)});
  log("%6h      that no start found. Run the step again with more starts (NSTARTS), until the best");
  log("%6h      log-likelihood is reached from several starts; see docs/messages.md.");
}

void warn_saturated_model() {
  log("%2zThe estimation engine was not able to fit the saturated model ");
  log("%7h          in order to adjust G-squared to account for missing data.");
  log("%7h          This may be due to having a large number of response items.");
  log("%7h          The G-squared, AIC and BIC fit statistics will NOT be provided in the output.");
}

void warn_saturated_not_converged() {
  log("%2zThe saturated model of the items with missing answers did not converge ");
  log("%7h          within its budget of 4 billion cells visited, so G-squared would be too low.");
  log("%7h          G-squared, the information criteria built on it (AIC, BIC, CAIC, adjusted BIC)");
  log("%7h          and the test for MCAR are NOT provided. See docs/messages.md in the users' guide.");
}

void warn_test_problem(int32_t test) {
  log("%2zThere was a problem with logistic regression during significance test %d.",
      {int_value(test)});
}

void explain_failed_refit(const char* text, int32_t length, int32_t test,
                          std::string_view covariate) {
  const std::string head = "Test " + std::to_string(test) + " ";
  const std::string_view failed = "failed ";
  bool in_note = false;
  for_each_text_line(text, length, [&](std::string_view line) {
    // A note runs from its test's first line to the next note's.
    const bool first = line.rfind("Test ", 0) == 0 && line.find(" failed ") != std::string_view::npos &&
                       line.find("at iteration ") != std::string_view::npos;
    if (first) in_note = line.rfind(head, 0) == 0 && line.substr(head.size()).rfind(failed, 0) == 0;
    if (!in_note) return;
    if (first) {
      const std::string_view rest = line.substr(head.size());
      log("%7h          The refit without %s %s",
          {text_value(covariate.data(), static_cast<int64_t>(covariate.size())),
           text_value(rest.data(), static_cast<int64_t>(rest.size()))});
      return;
    }
    log("%7h            %s", {text_value(line.data(), static_cast<int64_t>(line.size()))});
  });
}

void warn_sparse_data() {
  log("%7h          This problem is most likely due to sparse data.");
  log("%7h          Consider using the BETA PRIOR statement.  See docs/messages.md in the users' guide.");
}

}  // namespace zoq::proc
