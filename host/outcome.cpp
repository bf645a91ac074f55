/*
 * Builds outcomes and renders them for the log: each factory wraps its fault in one shared
 * immutable record, the accessors give empty or zero when ok, and text() puts the place before the
 * message.
 */
#include "host/outcome.h"

#include <utility>

namespace zoq::host {
namespace {

// The accessors return it by reference when ok, so it must outlive every call.
const std::string kNothing;

}  // namespace

outcome outcome::failure(std::string message) { return outcome(fault{std::move(message)}); }

outcome outcome::in_file(std::string file, std::string message) {
  return outcome(fault{std::move(message), std::move(file)});
}

outcome outcome::in_row(std::string file, rows counted, int64_t row, int64_t column,
                        std::string message) {
  return outcome(fault{std::move(message), std::move(file), counted, row, column});
}

outcome outcome::at_line(int64_t line, int64_t column, std::string message) {
  return outcome(fault{std::move(message), {}, rows::lines, line, column});
}

const std::string& outcome::message() const { return ok() ? kNothing : fault_->message; }
const std::string& outcome::file() const { return ok() ? kNothing : fault_->file; }
int64_t outcome::row() const { return ok() ? 0 : fault_->row; }
int64_t outcome::column() const { return ok() ? 0 : fault_->column; }

std::string outcome::text() const {
  if (ok()) return {};
  const fault& f = *fault_;
  // A program line is checked first; row 0 falls through, so at_line(0, 5, "m") shows just "m".
  if (f.row > 0 && f.counted == rows::lines)
    return "Line " + std::to_string(f.row) + ", column " + std::to_string(f.column) + ": " +
           f.message;
  if (f.file.empty()) return f.message;
  if (f.row <= 0) return f.file + ": " + f.message;
  // Any row count other than observations, that is variables, is named ", variable ".
  const char* unit = f.counted == rows::observations ? ", observation " : ", variable ";
  return f.file + unit + std::to_string(f.row) + ": " + f.message;
}

outcome outcome::at_line(int64_t line, int64_t column) const {
  // Since text() already carries any earlier place, it stays inside the new message.
  return ok() ? *this : at_line(line, column, text());
}

outcome outcome::in_file(const std::string& file) const {
  // Only a failure without file or row takes on `file`.
  if (ok() || !fault_->file.empty() || fault_->row > 0) return *this;
  return in_file(file, fault_->message);
}

}  // namespace zoq::host
