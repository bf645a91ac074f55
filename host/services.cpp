/*
 * Gives the modules a table of host services for one step and carries out each service against the
 * context that bind_services stores. A module parses its statements into options, then reads
 * inputs through a cursor and bound read records, or column by column, and writes outputs through
 * a handle. An output goes open, then defines its variables, then finishes its definitions, then
 * writes rows, then closes. Memory blocks, records, option sets and outputs are all kept in the
 * step's state. A misuse writes an ERROR line, marks the step failed and throws step_exit out of
 * the module.
 */
#include "host/services.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <optional>

#include "host/format.h"
#include "host/names.h"
#include "host/tasks.h"
#include "platform/huge_pages.h"

namespace zoq::host {
namespace {

// The step that is running; modules reach it only through the table.
std::optional<service_context> g_context;

// Every service reaches the step through this without a check, so services may be called only
// between bind_services and unbind_services.
const service_context& S() { return *g_context; }

void write_log(const std::string& text) { log_line(S().log, text); }

// An ERROR line that fails the step.
void host_error(const std::string& text) {
  // Only logs and marks the step failed; each caller decides whether to throw or go on.
  write_log("ERROR: " + text);
  S().step->failed = true;
}

// Never returns, so the code after a call to misuse can take the checked argument as valid.
[[noreturn]] void misuse(const std::string& what) {
  host_error("The procedure misused a host service: " + what + ".");
  throw step_exit{kReturnError};
}

// Reads a fixed-width field: it stops at the first NUL and trims trailing blanks only. For
// example, "AB  \0x" with n 6 gives "AB". A null pointer or n <= 0 gives an empty string.
std::string field(const char* p, int64_t n) {
  if (p == nullptr || n <= 0) return {};
  std::string s(p, static_cast<size_t>(n));
  const size_t nul = s.find('\0');
  if (nul != std::string::npos) s.resize(nul);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// Blank-fills the whole buffer and then copies at most `length` bytes, with no terminating NUL.
// Text "XYZ" into 5 bytes gives "XYZ  "; into 2 bytes it gives "XY".
void pad_into(char* buffer, int32_t length, const std::string& text) {
  if (buffer == nullptr || length <= 0) return;
  std::memset(buffer, ' ', static_cast<size_t>(length));
  std::memcpy(buffer, text.data(), std::min(text.size(), static_cast<size_t>(length)));
}

// Null options or an unknown number give null, which the option services treat as not given.
const zoq::host::option_value* find_option(const host_options* o, int32_t n) {
  if (o == nullptr) return nullptr;
  auto it = o->values.find(n);
  return it == o->values.end() ? nullptr : &it->second;
}

host_data_set& checked(host_data_set* ds, const char* service) {
  if (ds == nullptr) misuse(std::string(service) + " was given no data set");
  return *ds;
}

// Variable numbers are 1-based and the result is the 0-based index. Number 3 of 5 gives 2, while 0
// or 6 is a misuse.
int32_t checked_variable(host_data_set& ds, int32_t number, const char* service) {
  const auto n = static_cast<int32_t>(ds.contents.variables.size());
  if (number < 1 || number > n)
    misuse(std::string(service) + " was given variable number " + std::to_string(number) +
           " of data set " + ds.name + ", which has " + std::to_string(n));
  return number - 1;
}

// ---- Step and options ----------------------------------------------------------------------

int32_t svc_parse_statements(const host_grammar* grammar, int32_t, host_parse_result* result) {
  // Checked before anything else, since the result's options and status are written next.
  if (result == nullptr) misuse("host_parse_statements was given no result");
  auto& st = *S().step;
  // Each call adds a new option set that the step's list owns; the module only gets a raw pointer
  // to it.
  st.options.push_back(std::make_unique<host_options>());
  result->options = st.options.back().get();
  result->status = 0;
  // A missing grammar becomes a failure outcome and takes the parse-failure path. That path writes
  // the ERROR line directly rather than through host_error, so the step is not marked failed here.
  const outcome parsed = grammar == nullptr
                            ? outcome::failure("host_parse_statements was given no grammar")
                            : parse_step(*grammar, *st.current, *S().data_sets, *result->options);
  if (!parsed) {
    write_log("ERROR: " + parsed.text());
    result->status = kParseFailed;
  }
  return result->status;
}

// The second argument is ignored, and the code reaches whoever catches step_exit.
void svc_exit(int32_t code, int32_t) { throw step_exit{code}; }

int32_t svc_option_flag(const host_options* o, int32_t bit) {
  // Only bits 0 to 63 exist, and any other bit reads as 0. For example, flags 0b1000 with bit 3
  // gives 1.
  if (o == nullptr || bit < 0 || bit > 63) return 0;
  return (o->flags >> bit) & 1U ? 1 : 0;
}

int32_t svc_option_given(const host_options* o, int32_t n) {
  const auto* v = find_option(o, n);
  return v != nullptr && v->given ? 1 : 0;
}

double svc_option_number(const host_options* o, int32_t n) {
  const auto* v = find_option(o, n);
  return v != nullptr && v->given ? v->number : 0.0;
}

double svc_option_number_or_default(const host_options* o, int32_t n, double d) {
  const auto* v = find_option(o, n);
  return v != nullptr && v->given ? v->number : d;
}

int32_t svc_option_count(const host_options* o, int32_t n) {
  const auto* v = find_option(o, n);
  if (v == nullptr || !v->given) return 0;
  // Kind 1 counts variables and kind 2 counts numbers. Kind 3 counts names in 8-byte slots, so 24
  // bytes give 3. Any other kind counts as 0.
  switch (v->list_kind) {
    case 1: return static_cast<int32_t>(v->variables.size());
    case 2: return static_cast<int32_t>(v->numbers.size());
    case 3: return static_cast<int32_t>(v->names.size() / 8);
    default: return 0;
  }
}

// Points into the option's own storage, with the same kinds as svc_option_count.
const void* svc_option_list(const host_options* o, int32_t n) {
  const auto* v = find_option(o, n);
  if (v == nullptr || !v->given) return nullptr;
  switch (v->list_kind) {
    case 1: return v->variables.data();
    case 2: return v->numbers.data();
    case 3: return v->names.data();
    default: return nullptr;
  }
}

// Unlike the other option services, this one and svc_option_entry do not check `given`.
host_data_set* svc_option_pointer(const host_options* o, int32_t n) {
  const auto* v = find_option(o, n);
  return v != nullptr ? v->data : nullptr;
}

const host_option_entry* svc_option_entry(const host_options* o, int32_t n) {
  const auto* v = find_option(o, n);
  return v != nullptr ? &v->entry : nullptr;
}

// Returns the full text length, not the bytes copied. A 10-character value in a 6-byte buffer
// fills the 6 bytes and returns 10.
int32_t svc_option_inline_text(const host_options* o, int32_t n, char* buffer, int32_t length) {
  const auto* v = find_option(o, n);
  const std::string text = v != nullptr && v->given ? v->text : std::string();
  pad_into(buffer, length, text);
  return static_cast<int32_t>(text.size());
}

int32_t svc_option_text_or_default(const host_options* o, int32_t n, const char* def,
                                   int32_t def_length, char* buffer, int32_t length) {
  const auto* v = find_option(o, n);
  // The default goes through field, so its trailing blanks and anything after a NUL are dropped.
  const std::string text = v != nullptr && v->given ? v->text : field(def, def_length);
  pad_into(buffer, length, text);
  return static_cast<int32_t>(text.size());
}

// ---- Memory and values -----------------------------------------------------------------------

void* svc_allocate(int64_t bytes) {
  void* p = nullptr;
  // Negative sizes and sizes of 2^48 bytes or more are refused. A request for zero bytes asks for
  // one byte, so it still gets a distinct zero-filled block.
  if (bytes >= 0 && static_cast<uint64_t>(bytes) < (uint64_t{1} << 48))
    p = std::calloc(static_cast<size_t>(bytes > 0 ? bytes : 1), 1);
  // The huge-page advice uses the requested size, and 0 for a zero request.
  platform::advise_huge_pages(p, static_cast<size_t>(bytes > 0 ? bytes : 0));
  // A failed request logs its byte count and ends the step.
  if (p == nullptr) {
    host_error("Insufficient memory: a request for " + std::to_string(bytes) +
               " bytes could not be met.");
    throw step_exit{kReturnError};
  }
  // Recording the block in the step's set is what lets svc_free tell its own blocks apart. If
  // recording runs out of memory, the block is freed first, so no block escapes untracked.
  try {
    S().step->blocks.insert(p);
  } catch (const std::bad_alloc&) {
    std::free(p);
    host_error("Insufficient memory for the step's bookkeeping.");
    throw step_exit{kReturnError};
  }
  return p;
}

void svc_free(void* block) {
  auto& blocks = S().step->blocks;
  auto it = blocks.find(block);
  if (it == blocks.end()) return;  // not ours: leave it alone
  blocks.erase(it);
  std::free(block);
}

void svc_fill_bytes(int32_t c, void* buffer, int64_t n) {
  // Only the low byte of c is used, so 0x141 fills with 0x41.
  if (buffer != nullptr && n > 0) std::memset(buffer, c & 0xFF, static_cast<size_t>(n));
}

// Compares exactly n bytes without regard to case, and NULs are not special. It returns 0 when the
// bytes match and 1 when they differ. A length of n <= 0 counts as equal, and a null pointer
// counts as different.
int32_t svc_compare_text(const char* a, const char* b, int64_t n) {
  if (n <= 0) return 0;
  if (a == nullptr || b == nullptr) return 1;
  for (int64_t k = 0; k < n; ++k)
    if (std::toupper(static_cast<unsigned char>(a[k])) != std::toupper(static_cast<unsigned char>(b[k])))
      return 1;
  return 0;
}

// A missing value is a quiet NaN whatever the argument, and any NaN counts as missing.
double svc_missing_value(int32_t) { return std::numeric_limits<double>::quiet_NaN(); }
int32_t svc_is_missing(double x) { return std::isnan(x) ? 1 : 0; }

// ---- Log and listing -------------------------------------------------------------------------

void svc_log_message(const char* format, const host_value* values, int32_t count) {
  // Each newline-separated piece becomes its own log line, so a trailing newline adds an empty
  // last line. For example, "a\nb\n" logs "a", "b" and "".
  const std::string text = format_text(format, values, count);
  size_t start = 0;
  while (true) {
    const size_t nl = text.find('\n', start);
    write_log(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
}

void svc_print_text(const char* format, const host_value* values, int32_t count) {
  // Appends to the listing's current line; svc_end_line closes that line.
  format_append(S().print->current(), format, values, count);
}

void svc_end_line() { S().print->end_line(); }
void svc_new_page() { S().print->new_page(); }
void svc_keep_lines(int32_t lines) { S().print->keep_lines(lines); }

void svc_run_tasks(int32_t tasks, int32_t threads, void (*task)(void*, int32_t), void* context) {
  // A null task is accepted only when there are no tasks to run.
  if (task == nullptr && tasks > 0) misuse("host_run_tasks was given no task");
  run_tasks(tasks, threads, task, context);
}

void svc_set_title(int32_t line, const char* text, int32_t length) {
  S().print->set_title(line, field(text, length));
}

int32_t svc_format_text(char* buffer, int32_t capacity, const char* format,
                        const host_value* values, int32_t count) {
  // Formats even when there is no buffer. The copy is cut at `capacity`, has no NUL, and the count
  // of bytes copied is returned.
  const std::string text = format_text(format, values, count);
  if (buffer == nullptr || capacity <= 0) return 0;
  const size_t n = std::min(text.size(), static_cast<size_t>(capacity));
  std::memcpy(buffer, text.data(), n);
  return static_cast<int32_t>(n);
}

// ---- Reading ---------------------------------------------------------------------------------

int32_t svc_data_set_attribute(host_data_set* ds, int32_t code, int64_t* result) {
  // The result is set to 0 before any other check, so an unknown code or a null data set still
  // leaves 0 and returns -1.
  if (result == nullptr) return -1;
  *result = 0;
  if (ds == nullptr) return -1;
  if (code == HOST_ATTR_OBSERVATIONS) *result = ds->contents.observations;
  else if (code == HOST_ATTR_VARIABLES) *result = static_cast<int64_t>(ds->contents.variables.size());
  else return -1;
  return 0;
}

int32_t svc_open_option_data_set(host_data_set* ds, int32_t, const host_option_entry*, int32_t) {
  // Inputs are read when the statements are parsed; opening only starts from the top.
  if (ds == nullptr || ds->output) return -1;
  // A cursor of -1 means before the first observation; the first svc_read_next_observation moves
  // it to 0.
  ds->cursor = -1;
  return 0;
}

int32_t svc_select_variables(host_data_set* ds, int32_t, const int32_t* numbers, int32_t count) {
  host_data_set& d = checked(ds, "host_select_variables");
  if (count < 0 || (count > 0 && numbers == nullptr)) misuse("host_select_variables was given a bad list");
  // Replaces any earlier selection. A bad number misuses after the numbers before it have already
  // been added.
  d.selected.clear();
  for (int32_t k = 0; k < count; ++k) {
    checked_variable(d, numbers[k], "host_select_variables");
    d.selected.push_back(numbers[k]);
  }
  return 0;
}

int32_t svc_create_read_record(host_data_set* ds, int32_t count, host_read_record** record) {
  host_data_set& d = checked(ds, "host_create_read_record");
  if (record == nullptr || count < 0) misuse("host_create_read_record was given bad arguments");
  // The step's list owns the record. Its capacity caps how many svc_bind_variable calls it
  // accepts.
  auto r = std::make_unique<host_read_record>();
  r->data = &d;
  r->capacity = count;
  *record = r.get();
  S().step->records.push_back(std::move(r));
  return 0;
}

int32_t svc_variable_attributes(host_data_set* ds, int32_t number, host_attribute_record* a) {
  host_data_set& d = checked(ds, "host_variable_attributes");
  const int32_t j = checked_variable(d, number, "host_variable_attributes");
  if (a == nullptr) misuse("host_variable_attributes was given no record");
  const variable_info& v = d.contents.variables[j];
  // Zeroed first, then the names are blank-padded. The lengths are clamped to the field
  // capacities, and the format gets 8 bytes.
  std::memset(a, 0, sizeof *a);
  a->type = v.type;
  a->length = v.length;
  pad_into(a->name, HOST_NAME_CAPACITY, v.name);
  a->name_length = static_cast<int32_t>(std::min<size_t>(v.name.size(), HOST_NAME_CAPACITY));
  pad_into(a->label, HOST_LABEL_CAPACITY, v.label);
  a->label_length = static_cast<int32_t>(std::min<size_t>(v.label.size(), HOST_LABEL_CAPACITY));
  pad_into(a->format, 8, v.format_name);
  a->format_width = v.format_width;
  a->format_decimals = v.format_decimals;
  return 0;
}

int32_t svc_find_variable(host_data_set* ds, const char* name, int32_t length, int32_t* position) {
  if (position != nullptr) *position = 0;
  if (ds == nullptr) return 1;
  // The wanted name is trimmed and compared with same_name. The position is 1-based, and it is 0
  // with a return of 1 when no variable matches.
  const std::string wanted = field(name, length);
  const auto& vars = ds->contents.variables;
  for (size_t j = 0; j < vars.size(); ++j)
    if (same_name(vars[j].name, wanted)) {
      if (position != nullptr) *position = static_cast<int32_t>(j + 1);
      return 0;
    }
  return 1;
}

int32_t svc_bind_variable(host_read_record* r, int32_t number, int32_t, void* buffer,
                          int32_t length, int32_t) {
  if (r == nullptr || r->ended) misuse("host_bind_variable was given no open record");
  const int32_t j = checked_variable(*r->data, number, "host_bind_variable");
  if (buffer == nullptr || length < 1) misuse("host_bind_variable was given no buffer");
  // A numeric value is copied as an 8-byte double, so a shorter buffer is refused.
  if (r->data->contents.variables[j].type == 1 && length < 8)
    misuse("host_bind_variable was given " + std::to_string(length) +
           " bytes for numeric variable " + r->data->contents.variables[j].name);
  if (static_cast<int32_t>(r->bindings.size()) >= r->capacity)
    misuse("host_bind_variable went past the record's " + std::to_string(r->capacity) + " variables");
  r->bindings.push_back({j, buffer, length});
  return 0;
}

int32_t svc_finish_binding(host_read_record* r) { return r == nullptr ? -1 : 0; }

int32_t svc_read_next_observation(host_data_set* ds) {
  if (ds == nullptr || ds->output) return 0;
  // The cursor stops at the observation count. With 2 observations, calls take -1 to 0 (1), 0 to 1
  // (1), 1 to 2 (0), and then 2 stays 2 (0).
  if (ds->cursor < ds->contents.observations) ++ds->cursor;
  return ds->cursor < ds->contents.observations ? 1 : 0;
}

int32_t svc_transfer_observation(host_read_record* r, int32_t) {
  if (r == nullptr || r->ended) misuse("host_transfer_observation was given no open record");
  host_data_set& d = *r->data;
  // Valid only after svc_read_next_observation has returned 1.
  if (d.cursor < 0 || d.cursor >= d.contents.observations)
    misuse("host_transfer_observation was called with no current observation");
  const auto row = static_cast<size_t>(d.cursor);
  // A numeric binding gets the raw double, and a character binding gets the text blank-padded to
  // its length.
  for (const auto& b : r->bindings) {
    if (d.contents.variables[b.index].type == 1) {
      const double x = d.contents.numbers[b.index][row];
      std::memcpy(b.buffer, &x, sizeof x);
    } else {
      pad_into(static_cast<char*>(b.buffer), b.length, d.contents.texts[b.index][row]);
    }
  }
  return 0;
}

// An input's columns are filled when the statements are parsed and neither grow nor go before
// the step ends (step_state::data_sets keeps them), so their bytes stay where they are.
int32_t svc_numeric_column(host_data_set* ds, int32_t number, const void** values, int32_t* width,
                           int64_t* count) {
  host_data_set& d = checked(ds, "host_numeric_column");
  const int32_t j = checked_variable(d, number, "host_numeric_column");
  if (values == nullptr || width == nullptr || count == nullptr)
    misuse("host_numeric_column was given nowhere to put the column");
  *values = nullptr;
  *width = 0;
  *count = 0;
  // For a character variable it returns 1 with all three outputs left at zero.
  if (d.contents.variables[j].type != 1) return 1;
  const numeric_column& column = d.contents.numbers[j];
  *values = column.data();
  *width = static_cast<int32_t>(column.width());
  *count = static_cast<int64_t>(column.size());
  return 0;
}

int32_t svc_restart_reading(host_data_set* ds, int32_t) {
  // Unlike opening, this resets outputs too, because it does not check `output`.
  if (ds == nullptr) return -1;
  ds->cursor = -1;
  return 0;
}

int32_t svc_end_reading(host_read_record* r) {
  if (r == nullptr) return -1;
  // An ended record is refused by binding and transfer, and its bindings are dropped.
  r->ended = true;
  r->bindings.clear();
  return 0;
}

// ---- Writing ---------------------------------------------------------------------------------

void output_failed(host_output& h, const std::string& why) {
  // Only the first failure is logged. Every failure discards whatever the writer has written.
  if (!h.failed) host_error("Data set " + h.data->name + " cannot be written: " + why);
  h.failed = true;
  h.writer.discard();
}

int32_t svc_open_output_data_set(host_data_set* ds, int32_t count, host_output** handle) {
  if (handle == nullptr) misuse("host_open_output_data_set was given no handle");
  *handle = nullptr;
  // A null handle makes every later writing service return 0 and do nothing.
  if (ds == nullptr) return 0;  // option not given: every later operation does nothing
  if (!ds->output) misuse("host_open_output_data_set was given input data set " + ds->name);
  auto h = std::make_unique<host_output>();
  h->data = ds;
  // Checked against the defined variables in svc_finish_definitions.
  h->declared = count;
  *handle = h.get();
  S().step->outputs.push_back(std::move(h));
  return 0;
}

void svc_init_variable_attributes(host_attribute_record* a) {
  if (a == nullptr) return;
  std::memset(a, 0, sizeof *a);
  // The default is numeric with length 8, with blank name, label and format fields.
  a->type = HOST_NUMERIC;
  a->length = 8;
  std::memset(a->name, ' ', sizeof a->name);
  std::memset(a->label, ' ', sizeof a->label);
  std::memset(a->format, ' ', sizeof a->format);
}

// Edits in place. The name ends at a NUL or at `capacity` and loses its trailing blanks. Any byte
// that is not a letter, digit or underscore, and a leading digit, becomes '_'. For example, "1a-b
// " becomes "_a_b" and the call returns 4.
int32_t svc_prepare_name(char* name, int32_t capacity) {
  if (name == nullptr || capacity <= 0) return 0;
  int32_t n = 0;
  while (n < capacity && name[n] != '\0') ++n;
  while (n > 0 && name[n - 1] == ' ') --n;
  for (int32_t k = 0; k < n; ++k) {
    const unsigned char c = static_cast<unsigned char>(name[k]);
    if (!(std::isalnum(c) || c == '_') || (k == 0 && std::isdigit(c))) name[k] = '_';
  }
  return n;
}

int32_t svc_define_variable(host_output* h, const host_attribute_record* a, int32_t,
                            void* buffer, int32_t length) {
  // A failed output quietly accepts further definitions.
  if (h == nullptr || h->failed) return 0;
  if (h->finished) misuse("host_define_variable was called after host_finish_definitions");
  if (a == nullptr || buffer == nullptr) misuse("host_define_variable was given no attributes or buffer");
  host_output::variable v;
  v.info.name = field(a->name, std::clamp(a->name_length, 0, HOST_NAME_CAPACITY));
  // The type is stored as 2 for character and 1 for numeric. It is checked afterwards so that the
  // message can give the name.
  v.info.type = a->type == HOST_CHARACTER ? 2 : 1;
  if (a->type != HOST_NUMERIC && a->type != HOST_CHARACTER)
    misuse("variable " + v.info.name + " has type " + std::to_string(a->type));
  // Numeric variables always get length 8, and character lengths must be 1 to 32767.
  v.info.length = v.info.type == 1 ? 8 : a->length;
  if (v.info.type == 1 && length < 8)
    misuse("numeric variable " + v.info.name + " was bound to " + std::to_string(length) + " bytes");
  if (v.info.type == 2 && (a->length < 1 || a->length > 32767 || length < 1))
    misuse("character variable " + v.info.name + " has length " + std::to_string(a->length));
  v.info.label = field(a->label, std::clamp(a->label_length, 0, HOST_LABEL_CAPACITY));
  v.info.format_name = upper(field(a->format, 8));
  v.info.format_width = std::clamp(a->format_width, 0, 32767);
  v.info.format_decimals = std::clamp(a->format_decimals, 0, 99);
  v.buffer = buffer;
  // A character value is read from the smaller of the bound length and the declared length.
  v.buffer_length = v.info.type == 1 ? 8 : std::min(length, v.info.length);
  h->variables.push_back(std::move(v));
  return 0;
}

int32_t svc_copy_id_variables(host_output* h, host_data_set* input, const int32_t* numbers,
                              int32_t count) {
  if (h == nullptr || h->failed) return 0;
  host_data_set& d = checked(input, "host_copy_id_variables");
  if (count < 0 || (count > 0 && numbers == nullptr)) misuse("host_copy_id_variables was given a bad list");
  // Identifier variables take the input's attributes. svc_write_row takes their values from the
  // input's current observation.
  for (int32_t k = 0; k < count; ++k) {
    const int32_t j = checked_variable(d, numbers[k], "host_copy_id_variables");
    host_output::variable v;
    v.info = d.contents.variables[j];
    v.source = &d;
    v.source_index = j;
    h->variables.push_back(std::move(v));
  }
  return 0;
}

int32_t svc_finish_definitions(host_output* h) {
  if (h == nullptr || h->failed) return 0;
  if (h->finished) return 0;
  // Set before the checks, so a failing finish is not run a second time.
  h->finished = true;
  // Defining more variables than were announced fails; defining fewer is allowed.
  if (static_cast<int32_t>(h->variables.size()) > h->declared) {
    output_failed(*h, std::to_string(h->variables.size()) + " variables were defined where " +
                          std::to_string(h->declared) + " were announced");
    return -1;
  }
  std::vector<variable_info> infos;
  name_set names;
  for (const auto& v : h->variables) {
    if (!valid_variable_name(v.info.name)) {
      output_failed(*h, "'" + v.info.name + "' is not a valid variable name");
      return -1;
    }
    // The name set refuses a second insert of the same name, which marks a duplicate variable.
    if (!names.insert(v.info.name)) {
      output_failed(*h, "variable " + v.info.name + " is defined twice");
      return -1;
    }
    infos.push_back(v.info);
  }
  // The writer is started only after every variable has passed the checks.
  const outcome begun = h->writer.begin(S().data_dir, h->data->name, std::move(infos));
  if (!begun) {
    output_failed(*h, begun.text());
    return -1;
  }
  return 0;
}

int32_t svc_write_row(host_output* h, int32_t) {
  if (h == nullptr || h->failed) return 0;
  if (!h->finished) misuse("host_write_row was called before host_finish_definitions");
  if (h->closed) misuse("host_write_row was called after the data set was closed");
  // Values start as missing NaN and empty text, so an identifier variable whose input has no
  // current observation writes a missing value.
  std::vector<double> numbers(h->variables.size(), std::nan(""));
  std::vector<std::string> texts(h->variables.size());
  for (size_t j = 0; j < h->variables.size(); ++j) {
    const auto& v = h->variables[j];
    if (v.source != nullptr) {
      const int64_t row = v.source->cursor;
      if (row < 0 || row >= v.source->contents.observations) continue;
      if (v.info.type == 1) numbers[j] = v.source->contents.numbers[v.source_index][row];
      else texts[j] = v.source->contents.texts[v.source_index][row];
    } else if (v.info.type == 1) {
      // A numeric value is taken as the raw 8 bytes of its bound buffer.
      std::memcpy(&numbers[j], v.buffer, sizeof(double));
    } else {
      texts[j] = field(static_cast<const char*>(v.buffer), v.buffer_length);
    }
  }
  const outcome written = h->writer.write_row(numbers, texts);
  if (!written) {
    output_failed(*h, written.text());
    return -1;
  }
  // Counted only after the writer accepts the row.
  ++h->rows;
  return 0;
}

// Rows are written by svc_write_row, so committing does nothing.
int32_t svc_commit_row(host_data_set*, int32_t) { return 0; }

int32_t svc_close_output_data_set(host_output* h) {
  if (h == nullptr || h->failed || h->closed) return 0;
  // Closing without finishing the definitions finishes them first, and returns -1 if that fails.
  if (!h->finished) svc_finish_definitions(h);
  if (h->failed) return -1;
  // Set before the writer finishes, so svc_write_row misuses afterwards and a failed finish is not
  // tried again.
  h->closed = true;
  const outcome finished = h->writer.finish();
  if (!finished) {
    output_failed(*h, finished.text());
    return -1;
  }
  return 0;
}

// The member order must follow host_services. The version and size at the head let a module check
// the table it was given.
const host_services kServices = {
    HOST_API_VERSION,
    static_cast<int32_t>(sizeof(host_services)),
    svc_parse_statements,
    svc_exit,
    svc_option_flag,
    svc_option_given,
    svc_option_number,
    svc_option_number_or_default,
    svc_option_count,
    svc_option_list,
    svc_option_pointer,
    svc_option_entry,
    svc_option_inline_text,
    svc_option_text_or_default,
    svc_allocate,
    svc_free,
    svc_fill_bytes,
    svc_compare_text,
    svc_missing_value,
    svc_is_missing,
    svc_log_message,
    svc_print_text,
    svc_end_line,
    svc_new_page,
    svc_set_title,
    svc_format_text,
    svc_data_set_attribute,
    svc_open_option_data_set,
    svc_select_variables,
    svc_create_read_record,
    svc_variable_attributes,
    svc_find_variable,
    svc_bind_variable,
    svc_finish_binding,
    svc_read_next_observation,
    svc_transfer_observation,
    svc_restart_reading,
    svc_end_reading,
    svc_open_output_data_set,
    svc_init_variable_attributes,
    svc_prepare_name,
    svc_define_variable,
    svc_copy_id_variables,
    svc_finish_definitions,
    svc_write_row,
    svc_commit_row,
    svc_close_output_data_set,
    svc_numeric_column,
    svc_keep_lines,
    svc_run_tasks,
};

}  // namespace

const host_services& bind_services(const service_context& c) {
  // Replaces any earlier context. The same static table is returned every time.
  g_context = c;
  return kServices;
}

// After this call, every service dereferences an empty context, so none may be called.
void unbind_services() { g_context.reset(); }

}  // namespace zoq::host
