#pragma once
// What reading a program, a step's statements or a data set, or writing a data set, came to: ok,
// or a message with the place it concerns (a file, a row of it and a column), for the log.
#include <cstdint>
#include <memory>
#include <string>

namespace zoq::host {

class [[nodiscard]] outcome {
 public:
  // What the rows of a place count, as the log names them.
  enum class rows {
    lines,         // of the program: "Line 3, column 7: ..."
    observations,  // of a data set, from 1 below the header: "x.csv, observation 2: ..."
    variables,     // of a sidecar, one per variable: "x.meta.csv, variable 1: ..."
  };

  outcome() = default;  // ok

  // A message that needs no place, or says it in its own words.
  static outcome failure(std::string message);
  // A message on a file as a whole: "FILE: message".
  static outcome in_file(std::string file, std::string message);
  // A message on a row of a file; `column`, from 1, is the variable of an observation (0 for
  // the row as a whole), which the message names in its own words.
  static outcome in_row(std::string file, rows counted, int64_t row, int64_t column,
                        std::string message);
  // A message on a place of the program.
  static outcome at_line(int64_t line, int64_t column, std::string message);

  bool ok() const { return fault_ == nullptr; }
  explicit operator bool() const { return ok(); }

  // The message without its place; empty when ok.
  const std::string& message() const;
  // The place: the file (empty for the program and for no place), the row and column (0 for none).
  const std::string& file() const;
  int64_t row() const;
  int64_t column() const;
  // The message as the log shows it, its place first; empty when ok.
  std::string text() const;

  // This failure as the message of a place of the program that led to it, such as the data set
  // option whose data set could not be read; ok stays ok.
  outcome at_line(int64_t line, int64_t column) const;
  // A failure with no place as a message on `file`, as a reader that knows only its text
  // reports it to whoever opened the file; ok, or a failure with a place, stays as it is.
  outcome in_file(const std::string& file) const;

 private:
  struct fault {
    std::string message;
    std::string file;
    rows counted = rows::lines;
    int64_t row = 0;
    int64_t column = 0;
  };
  explicit outcome(fault f) : fault_(std::make_shared<const fault>(std::move(f))) {}

  // Null when ok: a success costs no allocation, as most cells of a large file succeed.
  std::shared_ptr<const fault> fault_;
};

}  // namespace zoq::host
