#pragma once
// What both procedure modules share: the host's service table, log messages, host memory, the
// order of a step's opening and the hand-off to zoqcore with its message buffer.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "procedures/common/host_api.h"
#include "procedures/common/host_values.h"

namespace zoq::proc {

constexpr int32_t kReturnOk = 0;
constexpr int32_t kReturnNoData = 1012;
constexpr int32_t kReturnError = 3000;
constexpr int32_t kMessageLength = 3001;

// The table the host handed to mcn_main; kept for the life of the module.
void set_host(const host_services* services);
const host_services& host();

// The image-information record of a module: its procedure name in lower case (blank-padded to 8
// characters) and main routine.
host_image_info module_image(const char* procedure, host_main_routine main_routine);
// What a module's mcn_main does: keeps the host's table and hands back the module's record.
template <host_main_routine Main>
const host_image_info* enter_module(const host_services* services, const char* procedure) {
  static const host_image_info image = module_image(procedure, Main);
  set_host(services);
  return &image;
}

// One log line; the format opens with its class directive (%1z, %2z, %3z, %Nh).
void log(const char* format, std::initializer_list<host_value> values = {});
// Ends the step with the return code; never returns.
[[noreturn]] void end_step(int32_t code);
// The same through a table handed to the caller rather than the module's own.
void log(const host_services& services, const char* format,
         std::initializer_list<host_value> values = {});
[[noreturn]] void end_step(const host_services& services, int32_t code);
// Logs one error line and ends the step with 3000.
[[noreturn]] void stop(const char* format, std::initializer_list<host_value> values = {});

// The listing: text appended to the current line, the line ended, both at once, and title n.
void print(const char* format, std::initializer_list<host_value> values = {});
void end_line();
void print_line(const char* format, std::initializer_list<host_value> values = {});
void set_title(int32_t number, const char* text);
// The format of a value in a cell of the listing's tables: `fixed` ("%10.4f", say) for a value
// the widest cells hold (5 digits before the point), `wide` ("%10.3e") for one beyond, such as
// the odds ratio exp(148) of a coefficient heading to infinity, which in fixed point takes 65
// digits.
inline const char* cell_format(double v, const char* fixed, const char* wide) {
  return v >= 1e5 || v <= -1e5 ? wide : fixed;
}
// Asks the host to keep the next `lines` lines of the listing on one page (a page break before
// them rather than among them); a host without the service pages as it will.
void keep_lines(int32_t lines);
// A line that heads what follows it: it stays on the page of the next line.
void heading_line(const char* format, std::initializer_list<host_value> values = {});
// The line heading a binary regression table: the compared class against the others, `noun` and
// `nouns` naming one and several ("class", "classes"): "Class 2 versus class 1", "Class 3 versus
// combined classes 1 and 2", "Class 2 versus combined classes 1, 3, and 4".
std::string comparison_text(int32_t comparison, int32_t count, const char* noun, const char* nouns);
// The opening lines of a listing's summary: a blank line, the observations of DATA=, and the rows
// analysed (with FREQ, the subjects they stand for and the distinct response patterns).
void print_subject_counts(int64_t nobs, bool aggregated, double subjects, int32_t nkase);
// Under the test for MCAR: a caution where its degrees of freedom exceed the subjects (`df`
// against `subjects`), a table so sparse that G-squared is far from its chi-square distribution.
void print_sparse_mcar_caution(int64_t df, double subjects);
// The head of the covariate-test table, and one covariate's row of it: `mark` '*' for a refit
// that did not converge, else ' '; `name` the covariate's 12-character field; without a
// positive change in 2*LL the p-value is a period, and below 0.0001 it reads "<.0001".
void print_test_head();
void print_test_row(char mark, const host_value& name, double loglik, double change, int64_t df,
                    double p);

// count elements of T from host memory, zero-filled; a size that cannot be met ends the step.
template <class T>
T* allocate(int64_t count) {
  const int64_t limit = INT64_MAX / static_cast<int64_t>(sizeof(T));
  const int64_t bytes = count < 0 || count > limit ? -1 : count * static_cast<int64_t>(sizeof(T));
  return static_cast<T*>(host().host_allocate(bytes));
}

// Cells of the iteration histories: MAXITER, and one when MAXITER is below 1 (the library's to
// refuse).
inline int32_t history_length(int32_t maxiter) { return maxiter > 0 ? maxiter : 1; }

// The per-covariate results of the significance tests in a procedure's results record, one
// each per test; none without tests.
template <class Results>
void allocate_test_results(Results& res, int32_t ntests) {
  if (ntests <= 0) return;
  res.test_loglik = allocate<double>(ntests);
  res.test_g2 = allocate<double>(ntests);
  res.test_p = allocate<double>(ntests);
  res.test_status = allocate<int32_t>(ntests);
  res.test_seed = allocate<int32_t>(ntests);
}

// Copies text into a blank-padded field of n bytes, cut at n.
void pad_text(char* field, int32_t n, std::string_view text);
// The text of a blank-padded field without its trailing blanks.
std::string_view trimmed(const char* field, int32_t n);

// Observations and variables of a data set as the host reports them.
void read_data_set_size(host_data_set* data, int64_t& observations, int32_t& variables);

// The names of n variables of a data set (numbers[k]), each blank-padded into a field of `width`
// bytes (cut at it), field k at fields + k * width.
void store_variable_names(host_data_set* data, const int32_t* numbers, int32_t n, char* fields,
                          int32_t width);
// n names of a parsed name list (fields of list_width bytes) into fields of `width` bytes.
void store_list_names(const char* list, int32_t n, int32_t list_width, char* fields, int32_t width);

// Selects the n variables of a read list in a data set and binds variable k to buffer[k] (a
// double each); returns the read record.
host_read_record* bind_read_list(host_data_set* data, const int32_t* list, int32_t n,
                                 double* buffer);

// The variables of a read list as a reading pass takes them: column k is list[k]'s.
struct read_columns {
  column_values* columns = nullptr;
  host_read_record* record = nullptr;  // null when every column is read in place
  // Where observation k (from 0, the host's current one) is read: in place at k, or at 0 in the
  // bound buffer once the record has taken the observation.
  int64_t fetch(int64_t k) const {
    if (record == nullptr) return k;
    host().host_transfer_observation(record, 0);
    return 0;
  }
};
// Each variable of the list read in place when the host offers every one as a numeric column of
// at least `observations` values; else all through `record`, bound to buffer by bind_read_list.
read_columns read_list_columns(host_data_set* data, const int32_t* list, int32_t n,
                               int64_t observations, double* buffer, host_read_record* record);

// Writes the current row of an output data set and commits it to its descriptor.
void write_output_row(host_output* handle, host_data_set* descriptor);

// The name of variable `number` of a data set, in host memory kept to the step's end.
std::string_view data_variable_name(host_data_set* data, int32_t number);

// The leading variables of OUTPOST=: the ID variables copied from `data`, then each variable
// read (number read[i], value bound at buffer[i]). A variable named more than once, among the IDs
// or the variables read or in both lists, is written once, at its first place.
void define_outpost_copies(host_output* out, host_data_set* data, const int32_t* ids, int32_t nid,
                           const int32_t* read, double* buffer, int32_t nread);

// A value held as an integer: the double truncated toward zero; whole when equal to it. Values
// outside the 32-bit range are never whole.
bool whole_number(double v);
// A value of a data set as a message shows it: the shortest text that reads back as the same
// double, which is how the file spells it unless it wrote digits the value does not need ("2.50"
// shows as 2.5); whole numbers up to 2^53 with all their digits (100000, not 1e+05). Six fixed
// decimals would show 2.0000000000000004 as 2.000000 and 1e-320 as 0.000000.
std::string value_text(double v);

// The library side of a step: interface version, message buffer, its text and the error flag.
struct library_handoff {
  int32_t version[3];
  int32_t* message_codes;  // kMessageLength codes, blanks before the call
  char* message_text;      // kMessageLength bytes
  uint8_t error_flag;
};

// Step 2 of the frame: parses the statements; a status of 999 or more ends the step with 3000.
const host_options* parse_statements(const host_grammar& grammar);
// Steps 1 and 3: the version triple, the message buffer and its text, the error flag cleared.
library_handoff* begin_handoff();
// Step 4: the banner, procedure given in upper case ("ZAB").
void write_banner(const char* procedure);
// Step 8: on a version mismatch logs the message and a blank line and ends with 3000.
void check_library_version(library_handoff& handoff, const char* mismatch_message);
// Step 10: the text of the message codes; when the error flag is set, logs the library's text
// and a note on what to change in the words of the procedure's model (START= given or not, and
// the FREQ values' sum, 0 without FREQ, tell causes), and ends with 3000.
struct failure_words;  // messages.h
void finish_library_call(library_handoff& handoff, const failure_words& words);

// The library's note on a call that succeeded with a fit stopped at MAXITER while a probability
// near 0 was still rising: its family (1 gamma, 2 rho, 3 delta, 4 tau, 5 big_rho), indices from
// 1 in the order of its array, value and the factor of the last iteration.
struct rising_note {
  int32_t kind = 0;
  int32_t index[6] = {};
  double value = 0.0;
  double factor = 0.0;
};
bool read_rising_note(const library_handoff& handoff, rising_note& note);
// A successful call whose search for the estimates on the boundary ran out before the standard
// errors: its message ends with the line "Boundary not settled at MAXITER".
bool read_boundary_unsettled(const library_handoff& handoff);
// Whether the library found the converged point a saddle ("Converged point not a maximum").
bool read_not_a_maximum(const library_handoff& handoff);
// Why a successful call has no standard errors: the k of its line "Standard errors withheld: k"
// (ZOQCORE_SE_*), 0 where the message has none.
int32_t read_se_withheld(const library_handoff& handoff);
// The WARNING on such a fit; `what` names the probability ("the probability of ...").
void warn_still_rising(const std::string& what, const rising_note& note);
// The library's note on a fit whose Newton steps after the EM ran out still moving a value
// ("Still moving after the Newton steps:"): named as above, `factor` the change their next step
// would make.
bool read_moving_note(const library_handoff& handoff, rising_note& note);
// The WARNING on such a fit.
void warn_still_moving(const std::string& what, const rising_note& note);
// The library's note on a latent transition fit stopped at MAXITER with a probability near 0
// still far from the value its EM steps were taking it to ("Still approaching at MAXITER:"):
// named as above, `factor` that value.
bool read_approaching_note(const library_handoff& handoff, rising_note& note);
// The WARNING on such a fit.
void warn_still_approaching(const std::string& what, const rising_note& note);

// The library's note on a call that succeeded with a fit stopped at MAXITER where the M-step of
// equality sets that span rows fell short of its maximum in the last iteration: the families
// that did (bit k - 1 for family k, numbered as above) and the iterations that fell short.
struct short_note {
  uint32_t families = 0;
  int32_t iterations = 0;
};
bool read_short_note(const library_handoff& handoff, short_note& note);
// The WARNING on such a fit of `fit_iterations` iterations.
void warn_sets_short(const short_note& note, int32_t fit_iterations);

// The pieces of the library's text, split at every CR and LF, empty pieces dropped; the text
// ends at the first NUL or after n bytes.
template <class Fn>
void for_each_text_line(const char* text, int32_t n, Fn&& fn) {
  int32_t end = 0;
  while (end < n && text[end] != '\0') ++end;
  int32_t start = 0;
  for (int32_t k = 0; k <= end; ++k) {
    if (k == end || text[k] == '\r' || text[k] == '\n') {
      if (k > start) fn(std::string_view(text + start, static_cast<size_t>(k - start)));
      start = k + 1;
    }
  }
}

// What the listing of a procedure prints with, brought in at once by
// `using namespace proc::listing_tools;` (log stays apart: it would hide std::log).
namespace listing_tools {
using proc::char_value;
using proc::double_value;
using proc::end_line;
using proc::heading_line;
using proc::host;
using proc::int_value;
using proc::keep_lines;
using proc::print;
using proc::print_line;
using proc::set_title;
using proc::text_value;
}  // namespace listing_tools

}  // namespace zoq::proc
