/*
 * Keeps each error record as a singly linked list of fixed-width, blank-padded lines that the
 * record owns. set_error appends a code text, up to four caller texts, and file, line, object and
 * location lines under one process-wide mutex. get_error_message joins the lines, trimmed of
 * trailing blanks, with a separator chosen by platform, into a caller's buffer or a string. Moving
 * a record hands its list over and empties the source, and destroying or clearing a record frees
 * every line. The list helpers keep first and last consistent, with last null whenever the list is
 * empty.
 */
#include "core/errors/error.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <mutex>
#include <new>

namespace zoq {

namespace {

// One lock for all records: reports are rare, and it lets any routine report from a parallel
// region without owning a per-record lock.
std::mutex& report_mutex() {
  static std::mutex m;
  return m;
}

error_line* new_line(std::string_view text) {
  // A null result is ignored by append_error_line, so the line is dropped.
  auto* line = new (std::nothrow) error_line;
  if (line == nullptr) return nullptr;  // nothing can be reported about a failure to report
  // Text longer than kErrorLineLength is cut; the rest of the line is padded with blanks and
  // carries no terminator.
  const size_t n = std::min<size_t>(text.size(), kErrorLineLength);
  std::memcpy(line->line_text, text.data(), n);
  std::memset(line->line_text + n, ' ', kErrorLineLength - n);
  line->next_line = nullptr;
  return line;
}

}  // namespace

error_type::error_type(error_type&& o) noexcept
    : error_status(o.error_status), first_line(o.first_line), last_line(o.last_line) {
  // The source is left empty so its destructor frees nothing that now belongs to this record.
  o.error_status = 0;
  o.first_line = o.last_line = nullptr;
}

error_type& error_type::operator=(error_type&& o) noexcept {
  if (this != &o) {
    // Own lines are freed before the source's list is taken over; a self-move changes nothing.
    free_error_lines(first_line, last_line);
    error_status = o.error_status;
    first_line = o.first_line;
    last_line = o.last_line;
    o.error_status = 0;
    o.first_line = o.last_line = nullptr;
  }
  return *this;
}

error_type::~error_type() { free_error_lines(first_line, last_line); }

std::string_view error_code_text(int32_t code) {
  switch (code) {
    case 0: return "No errors";
    case 1: return "File could not be opened for read-access";
    case 2: return "File could not be opened for write-access";
    case 3: return "Error in reading file";
    case 4: return "Error in writing to file";
    case 5: return "Error in reading file: EOR or EOF encountered";
    case 6: return "File open for write-access could not be closed";
    case 7: return "File open for read-access could not be closed";
    case 100: return "Matrix apparently singular";
    case 101: return "Matrix not positive definite";
    case 102: return "Attempted division by zero";
    case 103: return "Attempted logarithm of non-positive number";
    case 104: return "Argument to exp function too large";
    case 105: return "Attempted square root of negative number";
    case 200: return "Unable to allocate memory for object";
    case 201: return "Unable to deallocate memory for object";
    case 300: return "Non-square matrix encountered; square expected";
    case 301: return "Dimensions of matrix arguments not conformable";
    case 1000: return {};
    default: return "Unknown error code.";
  }
}

void add_error_line(std::string_view text, error_type& err) noexcept {
  append_error_line(new_line(text), err.first_line, err.last_line);
}

namespace {

// `head` then `tail` as one line, cut at the line's length: built in place, since a report of
// storage that ran short must not ask for more.
void add_joined_line(std::string_view head, std::string_view tail, error_type& err) {
  char text[kErrorLineLength];
  const size_t h = std::min<size_t>(head.size(), kErrorLineLength);
  // The tail gets only the room the head leaves; for example, with the 13-character location head
  // only kErrorLineLength - 13 characters of the location fit.
  const size_t t = std::min<size_t>(tail.size(), kErrorLineLength - h);
  std::memcpy(text, head.data(), h);
  if (t > 0) std::memcpy(text + h, tail.data(), t);
  add_error_line({text, h + t}, err);
}

}  // namespace

void set_error(error_type& err, int32_t code, const error_args& a) noexcept {
  // Every append of one report happens under the lock, so the lines of concurrent reports do not
  // interleave within a list.
  std::lock_guard<std::mutex> lock(report_mutex());
  err.error_status = -1;
  // With kErrOwnText the generic code text is skipped, so the record opens with the caller's own
  // lines.
  if (code != kErrOwnText) add_error_line(error_code_text(code), err);
  // Lines always follow this order: code text, texts 1 to 4, file, line number, object name,
  // location.
  for (const auto* t : {&a.text1, &a.text2, &a.text3, &a.text4})
    if (t->has_value()) add_error_line(**t, err);
  if (a.file) add_joined_line("FILE: ", *a.file, err);
  if (a.line) {
    char digits[12];
    // The line number is formatted into a stack buffer, so this step asks for no storage.
    const auto r = std::to_chars(digits, digits + sizeof digits, *a.line);
    add_joined_line("LINE: ", {digits, static_cast<size_t>(r.ptr - digits)}, err);
  }
  if (a.object_name) add_error_line(*a.object_name, err);
  if (a.where) add_joined_line("OCCURRED IN: ", *a.where, err);
}

void clear_error(error_type& err) {
  free_error_lines(err.first_line, err.last_line);
  err.error_status = 0;
}

int32_t get_error_status(const error_type& err) { return err.error_status; }

void get_error_message(const error_type& err, char* message, int64_t length,
                       std::optional<std::string_view> platform) {
  if (length <= 0) return;
  // The whole buffer is blanked first, so unwritten space stays blank; no terminator is written.
  std::memset(message, ' ', static_cast<size_t>(length));
  std::string_view sep = "\r\n";
  if (platform) {
    // Only the first four characters of the platform are compared, padded with blanks, so "MAC"
    // matches "MAC "; any other key keeps CR LF.
    char key[4] = {' ', ' ', ' ', ' '};
    std::memcpy(key, platform->data(), std::min<size_t>(platform->size(), 4));
    const std::string_view k(key, 4);
    if (k == "UNIX") sep = "\n";
    else if (k == "MAC ") sep = "\r";
  }
  int64_t t = 0;  // 1-based position of the last non-blank character written so far
  bool first = true;
  for (const error_line* l = err.first_line; l != nullptr; l = l->next_line) {
    // A further line starts only if more than three positions remain past the last non-blank; its
    // text is cut at the buffer's end.
    if (t + 3 >= length) break;
    int64_t pos = t;  // 0-based write position
    if (!first) {
      for (char c : sep)
        if (pos < length) message[pos++] = c;
    }
    first = false;
    std::string_view text = l->text();
    const size_t end = text.find_last_not_of(' ');
    text = end == std::string_view::npos ? std::string_view{} : text.substr(0, end + 1);
    for (char c : text)
      if (pos < length) message[pos++] = c;
    // The scan for the last non-blank restarts from the whole message, as a separator or text
    // ending in blanks does not count.
    t = 0;
    for (int64_t i = std::min(pos, length); i > 0; --i)
      if (message[i - 1] != ' ') { t = i; break; }
  }
}

std::string get_error_message(const error_type& err, std::optional<std::string_view> platform) {
  int64_t total = 0;
  for (const error_line* l = err.first_line; l != nullptr; l = l->next_line)
    total += kErrorLineLength + 2;
  // Each line needs at most its width plus a two-character separator, with 4 spare; with no lines
  // the result is empty.
  std::string s(static_cast<size_t>(total + 4), ' ');
  get_error_message(err, s.data(), static_cast<int64_t>(s.size()), platform);
  const size_t end = s.find_last_not_of(' ');
  // Trailing blanks of the buffer are trimmed off.
  s.resize(end == std::string::npos ? 0 : end + 1);
  return s;
}

void free_error_lines(error_line*& first, error_line*& last) {
  while (first != nullptr) {
    error_line* next = first->next_line;
    delete first;
    first = next;
  }
  // last is reset even when the list was already empty.
  last = nullptr;
}

void pop_error_line(error_line*& first, error_line*& last, error_line*& popped) {
  popped = first;
  // popped is null on an empty list; last is cleared when the only line is taken, and the taken
  // line is detached from the rest.
  if (first == nullptr) return;
  first = first->next_line;
  if (first == nullptr) last = nullptr;
  popped->next_line = nullptr;
}

void append_error_line(error_line* line, error_line*& first, error_line*& last) {
  // A null line, as from a failed new_line, is ignored; any other line becomes the new tail.
  if (line == nullptr) return;
  line->next_line = nullptr;
  if (last == nullptr) {
    first = last = line;
  } else {
    last->next_line = line;
    last = line;
  }
}

}  // namespace zoq
