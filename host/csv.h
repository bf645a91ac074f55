#pragma once
// CSV text as data sets hold it: RFC 4180 records read a block at a time, and fields and numbers
// written so that they read back the same.
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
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

// The structural bytes of a stretch of CSV text, found 64 at a time: bit k of word w stands for
// byte 64 w + k. The general reader takes its separators, quotes and record ends from here: every
// byte below '-' is marked, which holds the four structural bytes (',', '"', '\r', '\n') and few
// others in most files: one test a byte instead of four, the others passed over where the marks
// are read.
class csv_marks {
 public:
  // The bytes text[0..n), which follow the bytes scanned before, standing at `offset` (a multiple
  // of 64) of the stretch whose marks are kept: 0 starts a stretch, more adds to it, so that a
  // block can be scanned a piece at a time while the piece is at hand.
  void scan(const char* text, size_t n, size_t offset = 0);
  // Where the first byte marked at or after `from` stands; size() when none is.
  size_t next(size_t from) const {
    size_t w = from / 64;
    if (from >= size_) return size_;
    uint64_t m = marks_[w] & (~uint64_t{0} << (from % 64));
    while (m == 0) {
      if (++w == (size_ + 63) / 64) return size_;
      m = marks_[w];
    }
    return 64 * w + static_cast<size_t>(std::countr_zero(m));
  }
  size_t size() const { return size_; }
  // The bytes below '-'.
  const uint64_t* marks() const { return marks_.data(); }
  static bool structural(char c) { return c == ',' || c == '\n' || c == '"' || c == '\r'; }

 private:
  static_assert(std::endian::native == std::endian::little, "byte k of a word read is its k-th");
  // Per byte of `word`, the high bit set exactly where the byte is below c (c at most 128): the
  // high bit set first keeps every subtraction within its byte.
  static uint64_t below(uint64_t word, unsigned char c) {
    constexpr uint64_t kHigh = 0x8080808080808080ULL;
    return ~((word | kHigh) - 0x0101010101010101ULL * c) & ~word & kHigh;
  }
  // The high bits of the 8 bytes as 8 bits, byte k's at bit k.
  static uint64_t gather(uint64_t high) {
    return ((high >> 7) * 0x0102040810204080ULL) >> 56;
  }

  std::vector<uint64_t> marks_;
  size_t size_ = 0;
};

// Records of a CSV file read a block at a time, so that a large file never sits in memory.
class csv_reader {
 public:
  // A file of `size` bytes (a hint: it sizes the block, at most 1 MiB).
  csv_reader(int fd, int64_t size)
      : fd_(fd), buf_(block_size(size)), data_(buf_.data()), ahead_worth_(reads_ahead(size)) {}
  // Records of a text in memory.
  explicit csv_reader(std::string_view text) : data_(text.data()), end_(text.size()) {}
  // From here on each next block of a large file is read on a thread of its own while the
  // records of the block at hand are taken: the same reads in the same order, the same bytes and
  // digest, without the system's copy of each block on the reader's path. Only after the first
  // record (next() reads it); a thread that cannot start leaves the reads here.
  void read_ahead();
  // The bytes read from the file so far, so that two passes can be told to have read the same.
  const byte_digest& digest() const { return digest_; }
  // The system's reason a read of the file failed; 0 while none has. A failed read ends the
  // reading: no later read may pass over the bytes it lost.
  int read_error() const { return read_error_; }
  // Bytes read at a time from a file of `file_size` bytes.
  static size_t block_size(int64_t file_size) {
    return static_cast<size_t>(std::clamp<int64_t>(file_size + 1, 64, int64_t{1} << 20));
  }
  // Fields of a record beyond the first `n` are counted but not kept: a record longer than the
  // header costs no storage.
  void keep_fields(size_t n) { kept_ = n; }

  // About how many records follow in a file of `file_size` bytes, from the line breaks of the
  // block at hand, so that the columns are reserved once without a pass of their own: exact for
  // a file read whole, else the block's records scaled to the bytes left, and a sixteenth more,
  // as later records seldom run shorter than the first by as much.
  int64_t records_estimate(int64_t file_size) const;

  // The next record when it lies whole in the block read and holds no quote or carriage return,
  // as most records of a large file do: its cells, each up to its comma, into cells[0..count),
  // valid until the next call. False leaves the record to next(), as it does the first record
  // of a file.
  bool next_plain(std::vector<std::string_view>& cells, size_t& count) {
    if (first_ || (pos_ == end_ && !fill())) return false;
    size_t start = pos_;
    if (start >= window_end_ && next_mark(start) == end_) return false;
    // The marks of the bytes at hand, taken in order; a record that runs past them is next()'s.
    const uint64_t* const marks = marks_.marks();
    const size_t words = (window_end_ - window_ + 63) / 64;
    size_t w = (start - window_) / 64;
    uint64_t m = marks[w] & (~uint64_t{0} << ((start - window_) % 64));
    count = 0;
    while (true) {
      while (m == 0) {
        if (++w == words) return false;
        m = marks[w];
      }
      const size_t at = window_ + 64 * w + static_cast<size_t>(std::countr_zero(m));
      m &= m - 1;
      const char c = data_[at];
      if (c != ',' && c != '\n') {
        if (c == '"' || c == '\r') return false;
        continue;  // another byte below '-'
      }
      if (at - start > kMaxCellBytes) return false;
      if (count < kept_) {
        if (count == cells.size()) cells.emplace_back();
        cells[count] = {data_ + start, at - start};
      }
      ++count;
      start = at + 1;
      if (c == '\n') {
        pos_ = start;
        ++line_;
        return true;
      }
    }
  }

  // The bytes at hand from the next record on, for a reader that takes plain records itself;
  // empty at the end of the file, on an error, and before the first record, which next() reads.
  std::string_view plain_bytes() {
    if (first_ || (pos_ == end_ && !fill())) return {};
    return {data_ + pos_, end_ - pos_};
  }
  // Moves past `bytes` of plain_bytes() holding `records` whole records.
  void take_plain(size_t bytes, int64_t records) {
    pos_ += bytes;
    line_ += records;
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
          if (pos_ == end_ && !fill()) {
            if (failed(error)) return false;
            error = outcome::failure("quoted field opened on line " + std::to_string(opened) +
                                     " never closes");
            return false;
          }
          // Bytes up to the next mark are the cell's as they stand.
          if (const size_t stop = next_mark(pos_); stop > pos_) {
            if (field.size() + (stop - pos_) > kMaxCellBytes) return too_long(error, opened);
            field.append(data_ + pos_, stop - pos_);
            pos_ = stop;
            if (pos_ == end_) continue;
          }
          c = static_cast<unsigned char>(data_[pos_++]);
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
          const size_t start = pos_;
          pos_ = next_mark(pos_);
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
  // Bytes scanned for fields at a time.
  static constexpr size_t kWindow = size_t{16} << 10;

  // Where the first structural byte at or after `from` stands in the bytes at hand; end_ when
  // none does.
  size_t next_mark(size_t from) {
    while (true) {
      if (from < window_end_) {
        const size_t at = marks_.next(from - window_) + window_;
        if (at < window_end_) {
          if (csv_marks::structural(data_[at])) return at;
          from = at + 1;
          continue;
        }
        from = window_end_;
      }
      if (window_end_ == end_) return end_;
      // The bytes are scanned a window at a time, from where a mark is first asked for: what
      // the plain records took before needs none.
      window_ = std::max(window_end_, from);
      window_end_ = window_ + std::min(kWindow, end_ - window_);
      marks_.scan(data_ + window_, window_end_ - window_);
    }
  }
  int peek() {
    if (pos_ == end_ && !fill()) return -1;
    return static_cast<unsigned char>(data_[pos_]);
  }
  // Whether a file of `size` bytes pays for a thread that reads ahead.
  static bool reads_ahead(int64_t size);
  struct block_reader;
  // Ends its thread, once the read under way is done, and frees it.
  struct block_reader_end {
    void operator()(block_reader* a) const;
  };
  // The next block, digested; false at the end of the file or on an error.
  bool fill();
  // fill() from the block read ahead: false where none was asked for.
  bool take_ahead(bool& filled);
  // At least n bytes at hand, those not yet taken moved to the block's start and scanned again.
  bool fill_at_least(size_t n);
  static bool too_long(outcome& error, int64_t line) {
    error = outcome::failure("a field on line " + std::to_string(line) + " is longer than " +
                             std::to_string(kMaxCellBytes) + " bytes");
    return false;
  }
  bool failed(outcome& error) const {
    if (read_error_ != 0) error = outcome::failure("the file cannot be read");
    return read_error_ != 0;
  }
  void read_failed() { read_error_ = errno != 0 ? errno : EIO; }

  int fd_ = -1;
  size_t kept_ = kMaxColumns;
  std::string spare_;  // a field beyond those kept
  std::vector<char> buf_;
  const char* data_;
  size_t pos_ = 0, end_ = 0;
  size_t window_ = 0, window_end_ = 0;  // the bytes marks_ holds, data_[window_, window_end_)
  csv_marks marks_;
  int64_t line_ = 1;
  bool first_ = true;
  int read_error_ = 0;
  byte_digest digest_;
  bool ahead_worth_ = false;
  // The thread reading ahead, once read_ahead() starts it.
  std::unique_ptr<block_reader, block_reader_end> ahead_;
};

// RFC 4180 records of a text.
outcome parse_csv(std::string_view content, std::vector<std::vector<std::string>>& rows);
std::string csv_field(std::string_view text);
// Shortest text that reads back as the same double; whole numbers up to 2^53 in plain digits.
// Missing (NaN) is an empty cell.
std::string number_text(double value);

// Test hook: replaces read(2) wherever a data set or its sidecar is read, so that a test can fail
// any such read. Null restores the system's call.
using data_read_function = ssize_t (*)(int fd, void* buf, size_t n);
void set_data_read(data_read_function f);
// Test hook: the size from which a file's blocks are read ahead (csv_reader::read_ahead), so that
// small files take that path too; -1 restores the default.
void set_read_ahead_from(int64_t bytes);

}  // namespace zoq::host
