/*
 * Links a procedure to its host: it keeps the host's table of services and wraps the host's
 * logging, printing, titles and end of step. It also reads data set sizes and variable names,
 * binds read records or reads columns where the host holds them, and formats values. It sets up
 * the buffers handed to the estimation library and, after the call, reads that library's message
 * text for notes and turns them into warnings. Every function that calls host() needs set_host to
 * have run first, because host() dereferences the stored pointer without a check.
 */
#include "procedures/common/frame.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "core/api/zoqcore.h"
#include "procedures/common/messages.h"

namespace zoq::proc {
namespace {

// Set only by set_host; it stays null until then, and host() reads through it unchecked.
const host_services* g_host = nullptr;

}  // namespace

void set_host(const host_services* services) { g_host = services; }
const host_services& host() { return *g_host; }

// The image is zero-initialized, so fields not set here stay zero. The procedure name is
// space-padded into its fixed field, cut short if it is longer.
host_image_info module_image(const char* procedure, host_main_routine main_routine) {
  host_image_info image{};
  pad_text(image.procedure, sizeof image.procedure, procedure);
  image.main_routine = main_routine;
  image.api_version = HOST_API_VERSION;
  return image;
}

void log(const host_services& services, const char* format,
         std::initializer_list<host_value> values) {
  // An empty list passes a null pointer and a count of 0 rather than begin() of an empty list.
  services.host_log_message(format, values.size() ? values.begin() : nullptr,
                            static_cast<int32_t>(values.size()));
}

void log(const char* format, std::initializer_list<host_value> values) {
  log(host(), format, values);
}

void end_step(const host_services& services, int32_t code) {
  services.host_exit(code, 0);
  // host_exit unwinds the step; reaching here means the host broke its promise.
  std::abort();
}

void end_step(int32_t code) { end_step(host(), code); }

void print(const char* format, std::initializer_list<host_value> values) {
  host().host_print_text(format, values.size() ? values.begin() : nullptr,
                         static_cast<int32_t>(values.size()));
}

void end_line() { host().host_end_line(); }

void print_line(const char* format, std::initializer_list<host_value> values) {
  print(format, values);
  end_line();
}

// The buffer is blanked with spaces before the text is formatted in with no values. The length the
// host returns, not 256, tells set_title how much of the buffer is the title.
void set_title(int32_t number, const char* text) {
  char buffer[256];
  host().host_fill_bytes(' ', buffer, sizeof buffer);
  const int32_t length = host().host_format_text(buffer, sizeof buffer, text, nullptr, 0);
  host().host_set_title(number, buffer, length);
}

void keep_lines(int32_t lines) {
  // Where the host does not offer host_keep_lines this does nothing, and lines may split across
  // pages.
  if (HOST_OFFERS(&host(), host_keep_lines)) host().host_keep_lines(lines);
}

void heading_line(const char* format, std::initializer_list<host_value> values) {
  // Asks that the heading and the line after it stay together.
  keep_lines(2);
  print_line(format, values);
}

// The label for one group against the rest. For example, comparison 2 of count 3 with noun "group"
// gives "Group 2 versus combined groups 1 and 3". Comparison 1 of 2 gives "Group 1 versus group
// 2". Comparison 1 of 4 ends "groups 2, 3, and 4". A comparison outside 1..count lists every
// number.
std::string comparison_text(int32_t comparison, int32_t count, const char* noun,
                            const char* nouns) {
  std::string others;
  int32_t listed = 0;
  for (int32_t m = 1; m <= count; ++m) listed += m != comparison;
  int32_t at = 0;
  for (int32_t m = 1; m <= count; ++m) {
    if (m == comparison) continue;
    ++at;
    // Two others are joined by " and ". With three or more, commas separate them and the last gets
    // ", and ".
    if (at > 1) others += listed == 2 ? " and " : at == listed ? ", and " : ", ";
    others += std::to_string(m);
  }
  std::string text = std::string(noun) + " " + std::to_string(comparison) + " versus " +
                     (listed == 1 ? std::string(noun) : std::string("combined ") + nouns) + " " +
                     others;
  text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  return text;
}

void print_sparse_mcar_caution(int64_t df, double subjects) {
  // Written as a negation so that a NaN subject count prints no caution. The caution appears only
  // when df strictly exceeds subjects.
  if (!(static_cast<double>(df) > subjects)) return;
  print_line("      Caution: more degrees of freedom than subjects; the table is too sparse");
  print_line("      for this G-squared to follow its chi-square distribution.");
}

void print_subject_counts(int64_t nobs, bool aggregated, double subjects, int32_t nkase) {
  print_line(" ");
  end_line();
  print_line("Number of subjects in dataset:   %9ld", {int_value(nobs)});
  // When data are aggregated, subjects is a weighted total shown without decimals and nkase counts
  // patterns. Otherwise nkase is the number of subjects analysed.
  if (aggregated) {
    print_line("Data aggregated by response pattern: ");
    print("%10.0f subjects in analysis", {double_value(subjects)});
    print_line(" and %ld unique response patterns", {int_value(nkase)});
  } else {
    print_line("Number of subjects in analysis:  %9ld", {int_value(nkase)});
  }
}

void print_test_head() {
  keep_lines(3);
  print_line("    Covariate     Exclusion LL   Change in 2*LL    deg freedom     p-Value");
  print_line("---------------------------------------------------------------------------");
}

void print_test_row(char mark, const host_value& name, double loglik, double change, int64_t df,
                    double p) {
  print("%c%10s    %15.2f  %15.2f  %8d  ",
        {char_value(mark), name, double_value(loglik), double_value(change), int_value(df)});
  // A change that is not positive, NaN included, shows "." for p. A p below 1e-4 shows "<.0001",
  // and any other p shows four decimals.
  if (!(change > 0))
    print_line("       .         ");
  else if (p < 0.0001)
    print_line("%15s  ", {text_value("<.0001")});
  else
    print_line("%15.4f  ", {double_value(p)});
}

// Does not return: end_step leaves the step after the message is logged.
void stop(const char* format, std::initializer_list<host_value> values) {
  log(format, values);
  end_step(kReturnError);
}

// The field gets no terminator. It is all spaces past the text, and text longer than n is cut at
// n. A null field or a non-positive n leaves everything untouched.
void pad_text(char* field, int32_t n, std::string_view text) {
  if (field == nullptr || n <= 0) return;
  std::memset(field, ' ', static_cast<size_t>(n));
  std::memcpy(field, text.data(), std::min(text.size(), static_cast<size_t>(n)));
}

// The host reports the variable count as 64 bits; it is narrowed to int32 here.
void read_data_set_size(host_data_set* data, int64_t& observations, int32_t& variables) {
  int64_t count = 0;
  host().host_data_set_attribute(data, HOST_ATTR_VARIABLES, &count);
  variables = static_cast<int32_t>(count);
  host().host_data_set_attribute(data, HOST_ATTR_OBSERVATIONS, &observations);
}

void store_variable_names(host_data_set* data, const int32_t* numbers, int32_t n, char* fields,
                          int32_t width) {
  for (int32_t k = 0; k < n; ++k) {
    host_attribute_record a{};
    host().host_variable_attributes(data, numbers[k], &a);
    // The name length is clamped to 0..HOST_NAME_CAPACITY before trimming, so a bad length never
    // reads past the name field. Slot k starts k*width bytes into fields.
    pad_text(fields + static_cast<int64_t>(k) * width, width,
             trimmed(a.name, std::clamp(a.name_length, 0, HOST_NAME_CAPACITY)));
  }
}

void store_list_names(const char* list, int32_t n, int32_t list_width, char* fields,
                      int32_t width) {
  // Entries of the list are copied as they stand, trailing blanks included, then padded or cut to
  // width.
  for (int32_t k = 0; k < n; ++k)
    pad_text(fields + static_cast<int64_t>(k) * width, width,
             std::string_view(list + static_cast<int64_t>(k) * list_width,
                              static_cast<size_t>(list_width)));
}

host_read_record* bind_read_list(host_data_set* data, const int32_t* list, int32_t n,
                                 double* buffer) {
  // Selects the listed variables, makes a record and binds variable k to buffer[k], one double
  // each. Binding is finished only after all n are bound. The caller keeps the returned record.
  host().host_select_variables(data, 70, list, n);
  host_read_record* record = nullptr;
  host().host_create_read_record(data, n, &record);
  for (int32_t k = 0; k < n; ++k) host().host_bind_variable(record, list[k], 0, &buffer[k], 8, 122);
  host().host_finish_binding(record);
  return record;
}

read_columns read_list_columns(host_data_set* data, const int32_t* list, int32_t n,
                               int64_t observations, double* buffer, host_read_record* record) {
  read_columns read;
  read.columns = allocate<column_values>(n > 0 ? n : 1);
  // The columns are read in place only if every variable passes three checks: the host answers 0,
  // it holds at least `observations` values, and its width is one column_values can read. The
  // first failure ends the loop.
  bool in_place = HOST_OFFERS(&host(), host_numeric_column);
  for (int32_t k = 0; k < n && in_place; ++k) {
    const void* values = nullptr;
    int32_t width = 0;
    int64_t count = 0;
    in_place = host().host_numeric_column(data, list[k], &values, &width, &count) == 0 &&
               count >= observations && (width == 1 || width == 2 || width == 4 || width == 8);
    // Stored even when the check fails; the fallback below then overwrites every column.
    read.columns[k] = {static_cast<const unsigned char*>(values), width};
  }
  if (in_place) return read;
  read.record = record;
  // In the fallback each column points at its buffer slot with width 8, so only row 0 reads a
  // value: the one the record last read into buffer[k].
  for (int32_t k = 0; k < n; ++k)
    read.columns[k] = {reinterpret_cast<const unsigned char*>(&buffer[k]), 8};
  return read;
}

void write_output_row(host_output* handle, host_data_set* descriptor) {
  // The row is written to the output before it is committed to the data set.
  host().host_write_row(handle, 0);
  host().host_commit_row(descriptor, 0);
}

std::string_view data_variable_name(host_data_set* data, int32_t number) {
  host_attribute_record a;
  host().host_variable_attributes(data, number, &a);
  // The name length is clamped to 0..HOST_NAME_CAPACITY. At least one byte is allocated, so a
  // zero-length name still gets a valid pointer. The returned view points at memory allocated here
  // and not freed in this function.
  const int32_t n = a.name_length < 0                   ? 0
                    : a.name_length < HOST_NAME_CAPACITY ? a.name_length
                                                         : HOST_NAME_CAPACITY;
  char* name = allocate<char>(n > 0 ? n : 1);
  std::memcpy(name, a.name, static_cast<size_t>(n));
  return {name, static_cast<size_t>(n)};
}

void define_outpost_copies(host_output* out, host_data_set* data, const int32_t* ids, int32_t nid,
                           const int32_t* read, double* buffer, int32_t nread) {
  // There is room for every id and read variable. The ids go in first, duplicates dropped, and are
  // copied as id variables in one call.
  auto* kept = allocate<int32_t>(int64_t{nid} + nread);
  int32_t nkept = 0;
  auto seen = [&](int32_t number) { return std::find(kept, kept + nkept, number) != kept + nkept; };
  for (int32_t i = 0; i < nid; ++i)
    if (!seen(ids[i])) kept[nkept++] = ids[i];
  if (nkept > 0) host().host_copy_id_variables(out, data, kept, nkept);
  for (int32_t i = 0; i < nread; ++i) {
    // A read variable already among the ids or earlier reads gets no new output variable. Each new
    // one is defined over buffer[i] with its input attributes.
    if (seen(read[i])) continue;
    kept[nkept++] = read[i];
    host_attribute_record a;
    host().host_variable_attributes(data, read[i], &a);
    host().host_define_variable(out, &a, 0, &buffer[i], 8);
  }
  host().host_free(kept);
}

// The text ends at the first NUL or at n, whichever comes first, and trailing spaces are then
// dropped. For example, "AGE  " with n 5 gives "AGE".
std::string_view trimmed(const char* field, int32_t n) {
  int32_t end = 0;
  while (end < n && field[end] != '\0') ++end;
  while (end > 0 && field[end - 1] == ' ') --end;
  return {field, static_cast<size_t>(end)};
}

bool whole_number(double v) {
  // Out-of-range values would make the truncation undefined; they are never whole.
  if (!(v >= -2147483648.0 && v <= 2147483647.0)) return false;
  return static_cast<double>(static_cast<int32_t>(v)) == v;
}

// NaN prints ".". Whole values up to 2^53 in magnitude print as integers, so 12.0 gives "12".
// Negative zero is kept out of the integer path so its sign survives. Other values take to_chars'
// shortest round-trip form, and a failed conversion gives "?".
std::string value_text(double v) {
  if (std::isnan(v)) return ".";
  char buf[48];
  constexpr double kExactIntegers = 9007199254740992.0;  // 2^53
  const bool digits = v == std::trunc(v) && std::fabs(v) <= kExactIntegers &&
                      !(v == 0 && std::signbit(v));
  const auto [end, ec] = digits ? std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(v))
                                : std::to_chars(buf, buf + sizeof buf, v);
  return ec == std::errc() ? std::string(buf, end) : std::string("?");
}

const host_options* parse_statements(const host_grammar& grammar) {
  host_parse_result parsed{};
  host().host_parse_statements(&grammar, 0, &parsed);
  // A status of 999 or more ends the step; below that the parsed options are returned.
  if (parsed.status >= 999) end_step(kReturnError);
  return parsed.options;
}

// The version fields come from the library interface's numbers. message_codes is blanked with 32,
// the code of a space. message_text is left unfilled until finish_library_call copies the codes
// into it.
library_handoff* begin_handoff() {
  auto* h = allocate<library_handoff>(1);
  h->version[0] = ZOQCORE_INTERFACE_VERSION_MAJOR;
  h->version[1] = ZOQCORE_INTERFACE_VERSION_MINOR;
  h->version[2] = ZOQCORE_INTERFACE_VERSION_PATCH;
  h->message_codes = allocate<int32_t>(kMessageLength);
  for (int32_t k = 0; k < kMessageLength; ++k) h->message_codes[k] = 32;
  h->message_text = allocate<char>(kMessageLength);
  h->error_flag = 0;
  return h;
}

void write_banner(const char* procedure) {
  log("%8h *** PROC %s ***", {text_value(procedure)});
  log("  Version %s", {text_value("1.3.2 Beta")});
  log("  %s", {text_value("Copyright (c) 2014-2026 the zoq authors.")});
  log("  %s", {text_value("zoq latent class and latent transition analysis")});
  log("  %s", {text_value("Published by the zoq project.")});
  log("  Revision Date: %s", {text_value("Nov 18 2014")});
  log(" ");
}

namespace {

// The library's note that begins with `head`, from there on; empty when there is none (or the
// call failed, and the text is its error).
std::string library_note(const library_handoff& handoff, std::string_view head) {
  if (handoff.error_flag != 0) return {};
  // strnlen bounds the read to kMessageLength, since the text need not end with a NUL.
  const std::string text(handoff.message_text, strnlen(handoff.message_text, kMessageLength));
  const size_t at = text.find(head);
  return at == std::string::npos ? std::string() : text.substr(at);
}

}  // namespace

bool read_rising_note(const library_handoff& handoff, rising_note& note) {
  const std::string text = library_note(handoff, "Still rising at MAXITER:");
  // True only when all nine fields parse. Missing text makes sscanf fail, and a partial parse
  // leaves the earlier fields of note written.
  return std::sscanf(text.c_str(), "Still rising at MAXITER: %d %d %d %d %d %d %d %lg %lg",
                     &note.kind, &note.index[0], &note.index[1], &note.index[2], &note.index[3],
                     &note.index[4], &note.index[5], &note.value, &note.factor) == 9;
}

bool read_moving_note(const library_handoff& handoff, rising_note& note) {
  const std::string text = library_note(handoff, "Still moving after the Newton steps:");
  return std::sscanf(text.c_str(), "Still moving after the Newton steps: %d %d %d %d %d %d %d %lg %lg",
                     &note.kind, &note.index[0], &note.index[1], &note.index[2], &note.index[3],
                     &note.index[4], &note.index[5], &note.value, &note.factor) == 9;
}

bool read_approaching_note(const library_handoff& handoff, rising_note& note) {
  const std::string text = library_note(handoff, "Still approaching at MAXITER:");
  return std::sscanf(text.c_str(), "Still approaching at MAXITER: %d %d %d %d %d %d %d %lg %lg",
                     &note.kind, &note.index[0], &note.index[1], &note.index[2], &note.index[3],
                     &note.index[4], &note.index[5], &note.value, &note.factor) == 9;
}

// Only looks for the phrase anywhere in the text; nothing is parsed. It reports false whenever the
// call failed.
bool read_boundary_unsettled(const library_handoff& handoff) {
  if (handoff.error_flag != 0) return false;
  const std::string text(handoff.message_text, strnlen(handoff.message_text, kMessageLength));
  return text.find("Boundary not settled at MAXITER") != std::string::npos;
}

bool read_not_a_maximum(const library_handoff& handoff) {
  if (handoff.error_flag != 0) return false;
  const std::string text(handoff.message_text, strnlen(handoff.message_text, kMessageLength));
  return text.find("Converged point not a maximum") != std::string::npos;
}

int32_t read_se_withheld(const library_handoff& handoff) {
  const std::string text = library_note(handoff, "Standard errors withheld:");
  int reason = 0;
  // Returns 0 both when the note is absent and when it gives reason 0.
  return std::sscanf(text.c_str(), "Standard errors withheld: %d", &reason) == 1 ? reason : 0;
}

bool read_short_note(const library_handoff& handoff, short_note& note) {
  const std::string text = library_note(handoff, "Sets short at MAXITER:");
  return std::sscanf(text.c_str(), "Sets short at MAXITER: %u %d", &note.families,
                     &note.iterations) == 2 &&
         note.families != 0;
}

void warn_still_rising(const std::string& what, const rising_note& note) {
  char value[32], factor[32];
  std::snprintf(value, sizeof value, "%.3g", note.value);
  // Four digits, or as many as it takes to show a factor's excess over 1 (a slow rise).
  int digits = 4;
  for (double excess = note.factor - 1.0; excess > 0.0 && excess < 1e-3 && digits < 12; excess *= 10.0)
    ++digits;
  std::snprintf(factor, sizeof factor, "%.*g", digits, note.factor);
  log("%2zThe fit stopped at MAXITER short of its maximum: a probability near 0 was still rising.");
  log("%7h          It is %s, now %s, multiplied by %s in the last iteration;",
      {text_value(what.c_str()), text_value(value), text_value(factor)});
  log("%7h          such a probability grows by that factor each iteration. Raise MAXITER,");
  log("%7h          or start it at 0.01 in START=.");
}

void warn_still_moving(const std::string& what, const rising_note& note) {
  char value[32], change[32];
  std::snprintf(value, sizeof value, "%.3g", note.value);
  std::snprintf(change, sizeof change, "%.3g", note.factor);
  log("%2zThe fit stopped short of its maximum: its Newton steps were still moving an estimate.");
  log("%7h          It is %s, now %s, which their next step would move by %s;",
      {text_value(what.c_str()), text_value(value), text_value(change)});
  log("%7h          the EM met CRITERION where the likelihood is nearly flat, far from its maximum.");
  log("%7h          Fit the model from more starts (NSTARTS), from another start (SEED or START=),");
  log("%7h          or with a smaller CRITERION.");
}

void warn_still_approaching(const std::string& what, const rising_note& note) {
  char value[32], limit[32];
  // Three digits, or as many as it takes to tell the two apart.
  for (int digits = 3; digits <= 12; ++digits) {
    std::snprintf(value, sizeof value, "%.*g", digits, note.value);
    std::snprintf(limit, sizeof limit, "%.*g", digits, note.factor);
    if (std::strcmp(value, limit) != 0) break;
  }
  log("%2zThe fit stopped at MAXITER short of its maximum: a probability near 0 was still moving.");
  log("%7h          It is %s, now %s, which its EM steps were taking towards %s;",
      {text_value(what.c_str()), text_value(value), text_value(limit)});
  log("%7h          the EM approaches such a value as slowly as its step on it differs from 1.");
  log("%7h          Raise MAXITER, or start it near that value in START=.");
}

void warn_sets_short(const short_note& note, int32_t fit_iterations) {
  static const char* const names[] = {"the class sizes", "the item-response probabilities",
                                      "the initial statuses", "the transitions",
                                      "the item-response probabilities"};
  std::string which;
  // Bit k of families picks names[k]. Bits above 4 are ignored, and the picks are joined with "
  // and ". For example, families 9 (bits 0 and 3) gives "the class sizes and the transitions".
  for (uint32_t k = 0; k < 5; ++k) {
    if ((note.families >> k & 1U) == 0) continue;
    which += (which.empty() ? "" : " and ") + std::string(names[k]);
  }
  log("%2zThe fit stopped at MAXITER short of its maximum: equality labels did not reach theirs.");
  log("%7h          They are labels of %s that span rows;", {text_value(which.c_str())});
  log("%7h          their M-step fell short of its maximum in %d of the %d iterations,",
      {int_value(note.iterations), int_value(fit_iterations)});
  log("%7h          the last among them, and an iteration where it falls short does not end the fit.");
  log("%7h          Raise MAXITER, or try other starting values.");
}

void finish_library_call(library_handoff& handoff, const failure_words& words) {
  // Each code's low byte becomes a character, whatever the error flag, so later reads of notes see
  // the text. On error the text up to its first NUL is logged as the failure, and the step ends.
  for (int32_t k = 0; k < kMessageLength; ++k)
    handoff.message_text[k] = static_cast<char>(handoff.message_codes[k] & 0xFF);
  if (handoff.error_flag == 0) return;
  log_estimation_failure(
      std::string_view(handoff.message_text, strnlen(handoff.message_text, kMessageLength)),
      words);
  end_step(kReturnError);
}

}  // namespace zoq::proc
