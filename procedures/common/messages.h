#pragma once
// Rules and messages that both procedures share, each with one home.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "procedures/common/host_api.h"

namespace zoq::proc {

// A number the procedures hold as an integer: truncated toward zero, held within the 32-bit range
// (NaN gives 0) so that the conversion is always defined.
int32_t truncated_int32(double v);

// DATA= without observations (of `variables` variables; none when there is no data set at all):
// logs the error and ends the step with 1012.
[[noreturn]] void stop_no_data(int32_t variables);
// Fewer than two rows that carry an answer: the step stops, saying whether rows were left out
// (skipped, or without any answer) or the data set is simply too small. `procedure`: "ZAB", "ZOQ".
[[noreturn]] void stop_too_little_data(const char* procedure, bool rows_left_out);
// More rows kept (or patterns of them) than a 32-bit count of the library can hold.
[[noreturn]] void stop_too_many_rows();
// The STABILIZE statement: logs its three lines and ends the step with 3000.
[[noreturn]] void stop_stabilize_replaced();
// START= (or RESTRICT=, `restrict_data`) with another number of variables than the `variables`
// of the layout: says so and names the layout OUTPARAM= writes, whose `named` columns are followed
// by one column per `unit` (class, status). Ends the step with 3000.
[[noreturn]] void stop_layout_width(bool restrict_data, int32_t variables, const char* named,
                                    const char* unit);

// One ERROR (or NOTE) of the log from a text, wrapped at the log's width of 88 characters, the
// lines after the first indented under it.
void log_paragraph(bool error, const std::string& text);
// Items listed as the messages list them: "1", "1 and 2", "1, 2 and 3".
std::string listed(const std::vector<std::string>& items);

// RESTRICT= with `rows` rows of regression coefficients of the kind `kind` ("BETA"): they give no
// codes, and the note says so; nothing without rows.
void note_coefficient_codes_unused(const char* kind, int64_t rows);
// The NOTE on START= regression rows written against another reference and re-expressed against
// the step's: `rows` names them ("BETA"), `noun` what they predict ("class"); `reference` is the
// step's reference, or 0 where each row has its own (REFERENCE2).
void note_start_rebased(const char* rows, const char* noun, int32_t reference);

// A GROUPS value of a row: false when missing (the row is skipped); a positive whole number is
// the group; anything else stops the step, naming the variable (number `variable` of `data`)
// and the observation.
bool read_group_value(double v, int64_t observation, host_data_set* data, int32_t variable,
                      int32_t& group);
// Where an answer was read: variable number `variable` of `data`, column `column` of `columns`,
// which hold `observations` rows.
struct read_columns;
struct answer_column {
  host_data_set* data;
  int32_t variable;
  const read_columns& columns;
  int32_t column;
  int64_t observations;
};
// An answer that is no whole number from 1 to the item's `categories`: names the ITEMS variable,
// the value, the observation (and the time, from 1, where `time` is not 0) and the range; where
// every answer of a two-category item is 0 or 1, says to recode them. Ends the step with 3000.
[[noreturn]] void stop_answer_out_of_range(const answer_column& at, double v, int64_t observation,
                                           int32_t time, int32_t categories);
// A FREQ value of a kept row: must be present and positive (a subnormal number counts as 0),
// else the step stops.
double read_freq_value(double v, int64_t observation);
// The sum of the kept rows' FREQ values: past the largest double it is infinite, and no count
// or likelihood can hold it; the step stops.
void check_freq_total(double subjects);

// Groups among the kept rows: the number of distinct values (1 without GROUPS or without rows),
// with the smallest and largest value. The levels must run from 1 without a gap and, with
// GROUPNAMES, match the names; otherwise the step stops.
struct group_levels {
  int32_t count = 1;
  int32_t smallest = 0;
  int32_t largest = 0;
};
group_levels count_group_levels(const int32_t* groups, int32_t nkase, bool groups_given,
                                bool groupnames_given, int32_t n_groupnames);

// The kept rows as the fit sees them, for the test that every item can be estimated.
struct answered_items {
  const int32_t* answers = nullptr;  // rows x columns, column by column; 0 is a missing answer
  int64_t rows = 0;
  int32_t columns = 0;
  const int32_t* groups = nullptr;   // group (1 to ngroups) of each row; null: rows pooled
  int32_t ngroups = 1;
  // Columns that share their response probabilities form a pool, numbered 0 to columns - 1;
  // null: every column its own.
  const int32_t* pool = nullptr;
  host_data_set* data = nullptr;     // DATA=, and the variable number of each column in it,
  const int32_t* variables = nullptr;  // for the name the message gives
};
// Stops the step, naming the item (and the group), when the response probabilities of an item
// would rest on no answer at all: their estimates would be the starting values.
void stop_unless_items_answered(const answered_items& items);

// Declared categories that no kept row chose: a warning that names them, item by item, for
// CATEGORIES may be wrong. Column q of a row is item q % items (ZOQ: at time q / items + 1);
// an item's categories count as chosen at any time. Names list the item's columns.
struct chosen_categories {
  const int32_t* answers = nullptr;  // rows x columns, column by column; 0 is a missing answer
  int64_t rows = 0;
  int32_t columns = 0;
  int32_t items = 0;
  const int32_t* categories = nullptr;  // declared categories of each item
  host_data_set* data = nullptr;        // DATA=, and the variable number of each column in it
  const int32_t* variables = nullptr;
};
void warn_unchosen_categories(const chosen_categories& items);

// Restriction codes of the item-response probabilities, (items, latent, nrcmax, blocks) column-
// major: a block is a group (ZAB) or a time of a group (ZOQ).
struct item_codes {
  const int32_t* codes = nullptr;
  int32_t items = 0, latent = 0, nrcmax = 0, blocks = 0;
  const int32_t* nrc = nullptr;  // categories of each item
  const char* latent_word = "";  // "class", "status"
  // The variable of an item in a block, and the words that name the block's group ("" for one).
  std::function<std::string(int32_t item, int32_t block)> name;
  std::function<std::string(int32_t block)> group;
};
// Stops the step, naming the item and the class or status (and the group), when every category
// of an item is fixed (code 0) there: the probabilities sum to 1, so one must stay free.
void stop_items_fixed_whole(const item_codes& rho);
// RESTRICT= without START=: a value fixed (code 0) is held at its starting value, which only
// START= gives; the step stops, naming the first such `cell` ("the probability of ...").
[[noreturn]] void stop_fixed_without_start(const std::string& cell);

// Degrees of freedom of G-squared: the saturated model holds every group's size, so it has
// G (cells - 1) free cells, G - 1 fewer than the library's count of cells - parameters - 1.
inline int64_t fit_degrees_of_freedom(int32_t apparent_df, int32_t groups) {
  return int64_t{apparent_df} - (groups - 1);
}
// After the run, for a model with fewer free cells than parameters (degrees of freedom df < 0):
// `latent` names what to fit fewer of ("classes", "statuses"); `no_standard_errors` adds that
// none were computed.
void warn_not_identified(int64_t parameters, int64_t df, const char* latent,
                         bool no_standard_errors);

// Estimated coefficients of a regression over m categories (codes: 0 fixed) beyond the m - 1
// free probabilities it stands for: each covariate's slope for every free category but the
// reference, or with binary coding for the comparison category alone.
int64_t regression_slopes(const int32_t* codes, int32_t m, int32_t ncov, bool binary);

// Before the run: the covariate tests' refits, one per tested covariate, each from the full
// model's estimates and max(random_starts, the library's least) random starts.
void note_covariate_refits(int32_t tests, int32_t random_starts);

// Before a run whose answers are missing (and that has no covariates): a note when the saturated
// model behind G-squared and the MCAR test will take long, each of its steps walking every
// completion of each incomplete pattern. items is column-major, pattern p's answer in column q
// at items[p + npatterns * q] (0 missing), with categories[q % period] categories; `times`
// for PROC ZOQ, whose columns are the items of every time.
void note_long_saturated_model(const int32_t* items, int32_t npatterns, int32_t columns,
                               const int32_t* categories, int32_t period, bool times);

// What a procedure's model makes of the estimation's lines when a run fails.
struct failure_words {
  bool start_given = false;
  double subjects = 0.0;  // the FREQ values' sum, 0 without FREQ
  bool statuses = false;  // PROC ZOQ: the latent variable is a status, and rows name no class
  // The variable of item `item` at time `time` (both from 1), for rows named by item number.
  std::function<std::string(int32_t item, int32_t time)> item_name;
  // PROC ZOQ with COVARIATES2: the REFERENCE2 (BINARY2 under `binary2`) value of each
  // (transition, earlier status) cell, statuses fastest; null without.
  const int32_t* transition_codes = nullptr;
  int32_t transitions = 0;
  int32_t ns = 0;
  bool binary2 = false;
};

// The lines of a failed run (`text`, the estimation's lines joined): where the estimation
// explains the failure in plain words (a regression without a finite maximum, rows that equality
// sets cannot fill) that explanation first, in the model's words, then what to change, then the
// estimation's other lines, for a report; otherwise the estimation's lines and what to change.
void log_estimation_failure(std::string_view text, const failure_words& words);

// The transition rows the estimation's lines (`text`) list as heading to 0 ("Rows heading to 0
// (transition/status): 1/3 2/3"), as (transition, earlier status).
std::vector<std::pair<int32_t, int32_t>> vanishing_rows(std::string_view text);

// The REFERENCE2 (BINARY2) statement that gives every row listed code 0, the other cells their
// codes of the step, after a line that says what it is for.
void log_transition_codes(const failure_words& words,
                          const std::vector<std::pair<int32_t, int32_t>>& rows);

// After the estimation's own lines of a failed run (`text`, lines joined): a note on what to
// change in the program, for the cause the lines show, or where they are explained.
void note_estimation_remedy(std::string_view text, const failure_words& words);
// A fit statistic of the listing and OUTEST=, by the name the listing gives it.
struct fit_statistic {
  const char* name;
  double* value;
};
// Statistics that are not finite (FREQ values near the largest number overflow them) become
// missing values, with a warning that names them and says why; whether any did.
bool leave_out_infinite_statistics(std::initializer_list<fit_statistic> statistics,
                                   bool freq_given);

// Warnings and notes after the run. A fit that stopped at MAXITER, first of them, with what held
// it back and what to change (`moving`, Newton steps after the EM that ran out still moving an
// estimate, has its own warning; `approaching`, a probability near 0 still far from the value
// its EM steps were taking it to); of several starts (NSTARTS), a best log-likelihood that fewer than
// three (or than all of two) reached.
enum class held_back { change, rising, sets_short, moving, approaching };
void warn_not_converged(int32_t maxiter, double criterion, held_back why = held_back::change);
// Under NOPRINT the log is all that shows the fit: its log-likelihood and iterations, on one line.
void note_fit_without_listing(double loglik, int32_t iterations);
void note_few_best_starts(int32_t reached, int32_t nstarts);
void warn_saturated_model();
// The saturated model used up its budget of work: no G-squared, criteria or MCAR test.
void warn_saturated_not_converged();
void warn_test_problem(int32_t test);  // "There was a problem with logistic regression ..."
void warn_sparse_data();               // the two lines that follow it for a failed logistic fit
// After the warning of test `test` whose refit failed: the library's note on it in `text` (the
// text of a successful run: that the refit without `covariate` failed from every start, where the
// full model's estimates failed, and the lines of that failure). Nothing when the text holds no note for the test.
void explain_failed_refit(const char* text, int32_t length, int32_t test,
                          std::string_view covariate);

}  // namespace zoq::proc
