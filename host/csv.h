#pragma once
// CSV text as data sets hold it: RFC 4180 records read a block at a time, and fields and numbers
// written so that they read back the same.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "host/digest.h"
#include "host/outcome.h"

namespace zoq::host {

// Caps on what one record may hold, checked as the bytes are read so that no file, however made,
// makes the reader allocate more than its bytes justify: a cell holds at most as much as the
// longest character value, a header names at most kMaxColumns variables.
constexpr size_t kMaxCellBytes = 32767;
constexpr size_t kMaxColumns = 1000000;

// Records of a CSV file read a block at a time, so that a large file never sits in memory.
class csv_reader {
 public:
  // A file of `size` bytes (a hint: it sizes the block, at most 1 MiB).
  csv_reader(int fd, int64_t size)
      : fd_(fd), buf_(block_size(size)), data_(buf_.data()) {}
  // Records of a text in memory.
  explicit csv_reader(std::string_view text) : data_(text.data()), end_(text.size()) {}
  // The bytes read from the file so far, so that two passes can be told to have read the same.
  const byte_digest& digest() const { return digest_; }
  // Bytes read at a time from a file of `file_size` bytes.
  static size_t block_size(int64_t file_size) {
    return static_cast<size_t>(std::clamp<int64_t>(file_size + 1, 64, int64_t{1} << 20));
  }
  // Fields of a record beyond the first `n` are counted but not kept: a record longer than the
  // header costs no storage.
  void keep_fields(size_t n) { kept_ = n; }

  // The next record when it lies whole in the block read and holds no quote or carriage return,
  // as most records of a large file do: its cells, each up to its comma, into cells[0..count),
  // valid until the next call. False leaves the record to next(), as it does the first record
  // of a file.
  bool next_plain(std::vector<std::string_view>& cells, size_t& count) {
    if (first_ || (pos_ == end_ && !fill())) return false;
    const char* const line = data_ + pos_;
    const size_t left = end_ - pos_;
    count = 0;
    size_t start = 0;
    for (size_t i = 0; i < left; ++i) {
      const char c = line[i];
      if (!kPlainStop[static_cast<unsigned char>(c)]) continue;
      if (c == '"' || c == '\r' || i - start > kMaxCellBytes) return false;
      if (count < kept_) {
        if (count == cells.size()) cells.emplace_back();
        cells[count] = {line + start, i - start};
      }
      ++count;
      start = i + 1;
      if (c == '\n') {
        pos_ += i + 1;
        ++line_;
        return true;
      }
    }
    return false;
  }

  // The next record into fields[0..count), reusing their storage; false at the end of the file
  // or on an error (then `error` says which, with the line where it stands).
  bool next(std::vector<std::string>& fields, size_t& count, outcome& error) {
    if (first_) {
      first_ = false;
      if (peek() == 0xEF && fill_at_least(3) && data_[pos_ + 1] == '\xBB' && data_[pos_ + 2] == '\xBF')
        pos_ += 3;
    }
    count = 0;
    if (peek() < 0) {
      failed(error);
      return false;
    }
    while (true) {
      if (count < kept_ && count == fields.size()) fields.emplace_back();
      std::string& field = count < kept_ ? fields[count] : spare_;
      ++count;
      field.clear();
      int c = peek();
      if (c == '"') {
        const int64_t opened = line_;
        ++pos_;
        while (true) {
          c = peek();
          if (c < 0) {
            if (failed(error)) return false;
            error = outcome::failure("quoted field opened on line " + std::to_string(opened) +
                                     " never closes");
            return false;
          }
          ++pos_;
          if (field.size() == kMaxCellBytes && (c != '"' || peek() == '"'))
            return too_long(error, opened);
          if (c == '"') {
            if (peek() == '"') {
              field += '"';
              ++pos_;
            } else {
              break;
            }
          } else {
            if (c == '\n') ++line_;
            field += static_cast<char>(c);
          }
        }
        c = peek();
        if (c >= 0 && c != ',' && c != '\n' && c != '\r') {
          error = outcome::failure("text after a closing quote on line " + std::to_string(line_));
          return false;
        }
      } else {
        while (c >= 0 && c != ',' && c != '\n' && c != '\r') {
          if (c == '"') {
            error = outcome::failure("quote inside an unquoted field on line " + std::to_string(line_));
            return false;
          }
          // Runs of plain bytes are copied at once.
          const size_t start = pos_;
          while (pos_ < end_) {
            const char d = data_[pos_];
            if (d == ',' || d == '\n' || d == '\r' || d == '"') break;
            ++pos_;
          }
          if (field.size() + (pos_ - start) > kMaxCellBytes) return too_long(error, line_);
          field.append(data_ + start, pos_ - start);
          c = peek();
        }
      }
      if (c == ',') {
        ++pos_;
        continue;
      }
      if (failed(error)) return false;
      if (c == '\r') {
        ++pos_;
        c = peek();
      }
      if (c == '\n') ++pos_;
      ++line_;
      return true;
    }
  }

 private:
  int peek() {
    if (pos_ == end_ && !fill()) return -1;
    return static_cast<unsigned char>(data_[pos_]);
  }
  bool fill() {
    if (fd_ < 0) return false;
    pos_ = end_ = 0;
    while (true) {
      const ssize_t n = ::read(fd_, buf_.data(), buf_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) read_error_ = true;
      if (n <= 0) return false;
      end_ = static_cast<size_t>(n);
      digest_.add(buf_.data(), end_);
      return true;
    }
  }
  bool fill_at_least(size_t n) {
    while (end_ - pos_ < n) {
      if (fd_ < 0) return false;
      std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
      end_ -= pos_;
      pos_ = 0;
      const ssize_t got = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      digest_.add(buf_.data() + end_, static_cast<size_t>(got));
      end_ += static_cast<size_t>(got);
    }
    return true;
  }
  static bool too_long(outcome& error, int64_t line) {
    error = outcome::failure("a field on line " + std::to_string(line) + " is longer than " +
                             std::to_string(kMaxCellBytes) + " bytes");
    return false;
  }
  bool failed(outcome& error) const {
    if (read_error_) error = outcome::failure("the file cannot be read");
    return read_error_;
  }

  // The bytes that end or spoil a plain record's cell: one lookup a byte in the common case.
  static constexpr auto kPlainStop = [] {
    std::array<bool, 256> stop{};
    for (const unsigned char c : {',', '\n', '"', '\r'}) stop[c] = true;
    return stop;
  }();

  int fd_ = -1;
  size_t kept_ = kMaxColumns;
  std::string spare_;  // a field beyond those kept
  std::vector<char> buf_;
  const char* data_;
  size_t pos_ = 0, end_ = 0;
  int64_t line_ = 1;
  bool first_ = true;
  bool read_error_ = false;
  byte_digest digest_;
};

// RFC 4180 records of a text.
outcome parse_csv(std::string_view content, std::vector<std::vector<std::string>>& rows);
std::string csv_field(std::string_view text);
// Shortest text that reads back as the same double; whole numbers up to 2^53 in plain digits.
// Missing (NaN) is an empty cell.
std::string number_text(double value);

// The records of a file that hold something, so that the columns are allocated once at their
// final size: blank lines (ignored at the end of a file) and line breaks inside quoted cells
// reserve nothing. A quote toggles the quoted state, which a doubled quote inside a cell leaves
// as it was.
int64_t count_records(int fd, int64_t size);

}  // namespace zoq::host
