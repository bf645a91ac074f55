// A small procedure module used only by the tests: it reads numeric variables of its input,
// logs and prints their sums and writes one output row per observation (to OUT and OUT2).
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "procedures/common/host_api.h"
#include "procedures/common/host_values.h"

namespace {

// The services table handed in by mcn_main; main_routine makes every host call through it, so
// mcn_main has to run first.
const host_services* host = nullptr;

const char* const kKeywords[] = {"ZFAKE", "DATA", "OUT", "NOPRINT", "VAR", "ID", "NCLASS",
                                 "LEVELS", "NAMES", "METHOD", "WEIGHT", "BETA", "PRIOR", "TO",
                                 "BY", "NUMERIC", "CHARACTER", "CHAR", "_ALL_", "_NUMERIC_",
                                 "_CHARACTER_", "_CHAR_", "STOP", "OUT2", "SIGNAL", "EXIT"};
// The third field is the slot main_routine asks for: DATA as option pointer 1, OUT and OUT2 as 2
// and 3, NOPRINT as flag 1.
const host_proc_option kProcOptions[] = {
    {"DATA", HOST_PROC_INPUT_DEFAULT, 1},
    {"OUT", HOST_PROC_OUTPUT, 2},
    {"NOPRINT", HOST_PROC_FLAG, 1},
    {"OUT2", HOST_PROC_OUTPUT, 3},
};
// The third field of each rule is the slot main_routine reads back: VAR 5, ID 4, NCLASS 7, LEVELS
// 8, NAMES 16, STOP 22, SIGNAL 25, EXIT 26.
const host_statement_rule kStatements[] = {
    {"ID", HOST_FORM_VARIABLE_LIST, 4, 0, 0, 0, 0},
    {"VAR", HOST_FORM_VARIABLE_LIST, 5, 1, 0, 0, 0},
    {"NCLASS", HOST_FORM_INTEGER, 7, 0, 1, 1, 99},
    {"LEVELS", HOST_FORM_NUMBER_LIST, 8, 0, 0, 0, 0},
    {"METHOD", HOST_FORM_NAME, 13, 0, 0, 0, 0},
    {"NAMES", HOST_FORM_NAME_LIST, 16, 0, 0, 0, 0},
    {"WEIGHT", HOST_FORM_VARIABLE, 19, 1, 0, 0, 0},
    {"BETA PRIOR =", HOST_FORM_NUMBER, 24, 0, 0, 0, 0},
    {"STOP", HOST_FORM_FLAG, 22, 0, 0, 0, 0},
    {"SIGNAL", HOST_FORM_INTEGER, 25, 0, 1, 1, 64},
    {"EXIT", HOST_FORM_INTEGER, 26, 0, 1, 0, 255},
};
// The 4 is the count of kProcOptions written out by hand, so it has to change with that array; the
// keyword and statement counts follow their arrays through sizeof.
const host_grammar kGrammar = {"ZFAKE",      kKeywords,  sizeof kKeywords / sizeof *kKeywords,
                               kProcOptions, 4,          kStatements,
                               sizeof kStatements / sizeof *kStatements};

using zoq::proc::double_value;
using zoq::proc::int_value;
using zoq::proc::text_value;

void main_routine() {
  host_parse_result parsed{};
  host->host_parse_statements(&kGrammar, 0, &parsed);
  // A parse status of 999 or more calls host_exit with 3000 before any option is read.
  if (parsed.status >= 999) host->host_exit(3000, 0);
  const host_options* o = parsed.options;
  host->host_log_message("%8h *** PROC ZFAKE ***", nullptr, 0);

  host_data_set* data = host->option_pointer(o, 1);
  int64_t nobs = 0, nvars = 0;
  host->host_data_set_attribute(data, HOST_ATTR_OBSERVATIONS, &nobs);
  host->host_data_set_attribute(data, HOST_ATTR_VARIABLES, &nvars);
  // An input with no observations ends with code 1012, and a missing VAR ends with 3000, each
  // after an error line is logged.
  if (nobs < 1) {
    host->host_log_message("%1z There was a problem with reading the data.", nullptr, 0);
    host->host_exit(1012, 0);
  }
  if (!host->option_given(o, 5)) {
    host->host_log_message("%1zVAR must be specified.", nullptr, 0);
    host->host_exit(3000, 0);
  }
  const int32_t nvar = host->option_count(o, 5);
  const auto* vars = static_cast<const int32_t*>(host->option_list(o, 5));
  const int32_t nid = host->option_count(o, 4);
  const auto* ids = static_cast<const int32_t*>(host->option_list(o, 4));
  if (host->option_given(o, 7)) {
    // Echo what the option context holds, so the tests see every accessor through the table.
    const auto* levels = static_cast<const double*>(host->option_list(o, 8));
    const auto* names = static_cast<const char*>(host->option_list(o, 16));
    int32_t position = 0;
    // Looks up a name padded to eight bytes; the result and the position it writes are logged
    // together as Q2=%d,%d.
    const int32_t absent = host->host_find_variable(data, "Q2      ", 8, &position);
    host_value e[] = {int_value(static_cast<int64_t>(host->option_number(o, 7))),
                      int_value(host->option_count(o, 8)),
                      double_value(levels ? levels[0] : -1),
                      int_value(host->option_count(o, 16)),
                      text_value(names, names ? 8 : 0),
                      int_value(absent),
                      int_value(position),
                      int_value(host->host_compare_text("gamma", "GAMMA", 5))};
    host->host_log_message("%3zNCLASS=%d LEVELS=%d first=%g NAMES=%d first=%s Q2=%d,%d cmp=%d", e, 8);
  }
  char method[8];
  // METHOD's text, or EM when METHOD is not given, goes into the 8-byte method buffer, which is
  // later logged as text of length 8.
  host->option_text_or_default(o, 13, "EM", 2, method, 8);

  auto* buffer = static_cast<double*>(host->host_allocate(8 * static_cast<int64_t>(nvar)));
  auto* sums = static_cast<double*>(host->host_allocate(8 * static_cast<int64_t>(nvar)));
  host->host_select_variables(data, 70, vars, nvar);
  host_read_record* record = nullptr;
  // Binds each selected variable to its slot of buffer, so each host_transfer_observation fills
  // buffer[k] from vars[k]; binding is finished before the first read.
  host->host_create_read_record(data, nvar, &record);
  for (int32_t k = 0; k < nvar; ++k) host->host_bind_variable(record, vars[k], 0, &buffer[k], 8, 122);
  host->host_finish_binding(record);
  int64_t rows = 0;
  while (host->host_read_next_observation(data)) {
    host->host_transfer_observation(record, 0);
    for (int32_t k = 0; k < nvar; ++k)
      if (!host->host_is_missing(buffer[k])) sums[k] += buffer[k];
    ++rows;
  }
  host_value v[] = {int_value(rows), text_value(method, 8)};
  host->host_log_message("%3z %ld observations read with method %s.", v, 2);

  // When NOPRINT (flag 1) is given, printing is skipped; otherwise title 0 is cleared and title 1
  // is set to the formatted heading.
  if (!host->option_flag(o, 1)) {
    char title[256];
    host->host_set_title(0, nullptr, 0);
    host->host_fill_bytes(' ', title, 256);
    // %10t pads to column 10, so the title is nine blanks followed by Fake Summary; n is the
    // length passed on to host_set_title.
    const int32_t n = host->host_format_text(title, 256, "%10tFake Summary", nullptr, 0);
    host->host_set_title(1, title, n);
    host->host_new_page();
    for (int32_t k = 0; k < nvar; ++k) {
      host_attribute_record a;
      host->host_variable_attributes(data, vars[k], &a);
      host_value p[] = {text_value(a.name, a.name_length), double_value(sums[k])};
      host->host_print_text("Sum of %s:", p, 1);
      host->host_print_text("%20t%12.4f", p + 1, 1);
      host->host_end_line();
    }
  }

  // Both outputs get the same variables and rows.
  host_output* outs[2] = {nullptr, nullptr};
  host_data_set* out_sets[2] = {host->option_pointer(o, 2), host->option_pointer(o, 3)};
  double total = 0;
  char kind[6];
  for (int w = 0; w < 2; ++w) {
    host_output*& out = outs[w];
    // Room is given for nid + nvar + 2 variables: the copied IDs, the input variables, TOTAL and
    // KIND.
    host->host_open_output_data_set(out_sets[w], nid + nvar + 2, &out);
    host->host_copy_id_variables(out, data, ids, nid);
    for (int32_t k = 0; k < nvar; ++k) {
      host_attribute_record a;
      host->host_variable_attributes(data, vars[k], &a);
      // Output variables are bound to the same buffer the read record fills, so each written row
      // carries the values just transferred.
      host->host_define_variable(out, &a, 0, &buffer[k], 8);
    }
    host_attribute_record a;
    host->host_init_variable_attributes(&a);
    std::memcpy(a.name, "TOTAL", 5);
    a.name_length = host->host_prepare_name(a.name, 5);
    std::memcpy(a.label, "Row total", 9);
    a.label_length = 9;
    a.format_width = 12;
    a.format_decimals = 4;
    host->host_define_variable(out, &a, 0, &total, 8);
    host->host_init_variable_attributes(&a);
    a.type = HOST_CHARACTER;
    a.length = 6;
    std::memcpy(a.name, "KIND", 4);
    a.name_length = 4;
    host->host_define_variable(out, &a, 0, kind, 6);
    host->host_finish_definitions(out);
  }

  // Reading starts over with the same selection code 70 for a second pass, which writes the rows.
  host->host_restart_reading(data, 70);
  while (host->host_read_next_observation(data)) {
    host->host_transfer_observation(record, 0);
    total = 0;
    for (int32_t k = 0; k < nvar; ++k) total += buffer[k];
    if (host->host_is_missing(total)) total = host->host_missing_value('.');
    std::memcpy(kind, "ROW   ", 6);
    for (int w = 0; w < 2; ++w) {
      // Each row goes to OUT, then OUT2, and is committed to that data set at once, so both
      // outputs get the same rows.
      host->host_write_row(outs[w], 0);
      host->host_commit_row(out_sets[w], 0);
    }
  }
  // A run ended by a signal in the middle of writing its outputs.
  if (host->option_given(o, 25)) std::raise(static_cast<int>(host->option_number(o, 25)));
  // A library that ends the process there, as the OpenMP runtime does when it cannot make a team.
  if (host->option_given(o, 26)) std::exit(static_cast<int>(host->option_number(o, 26)));
  for (int w = 0; w < 2; ++w) host->host_close_output_data_set(outs[w]);
  host->host_end_reading(record);

  // A step that fails after writing must leave no data set behind.
  if (host->option_flag(o, 22)) {
    host->host_log_message("%1zStopped on request.", nullptr, 0);
    host->host_exit(3000, 0);
  }
  host->host_exit(0, 0);
}

const host_image_info kImage = {{'z', 'f', 'a', 'k', 'e', ' ', ' ', ' '}, main_routine,
                                HOST_API_VERSION};

}  // namespace

// The host finds this entry point by name. It keeps services for main_routine and returns the
// image, which holds the module name zfake padded to eight bytes and points at main_routine.
extern "C" __attribute__((visibility("default"))) const host_image_info* mcn_main(
    const host_services* services) {
  host = services;
  return &kImage;
}
