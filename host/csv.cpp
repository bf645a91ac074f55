#include "host/csv.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>

namespace zoq::host {

namespace {
std::atomic<data_read_function> g_data_read{nullptr};

ssize_t data_read(int fd, void* buf, size_t n) {
  const data_read_function f = g_data_read.load(std::memory_order_relaxed);
  return f != nullptr ? f(fd, buf, n) : ::read(fd, buf, n);
}
}  // namespace

void set_data_read(data_read_function f) { g_data_read.store(f); }

template <csv_marks::mode M>
void csv_marks::scan(const char* text, size_t n, size_t offset) {
  const size_t first = offset / 64, words = (n + 63) / 64;
  if (marks_.size() < first + words) marks_.resize(first + words);
  size_ = offset + n;
  if constexpr (M == mode::records) {
    std::fill_n(marks_.begin() + static_cast<ptrdiff_t>(first), words, 0);
    if (filled_.size() < first + words) filled_.resize(first + words);
    std::fill_n(filled_.begin() + static_cast<ptrdiff_t>(first), words, 0);
    // Line breaks and quotes are few: the library's search finds them faster than any test of
    // every byte.
    const auto mark = [offset](std::vector<uint64_t>& bits, ptrdiff_t at) {
      const size_t bit = offset + static_cast<size_t>(at);
      bits[bit / 64] |= uint64_t{1} << (bit % 64);
    };
    for (const char* p = text; p < text + n;) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(text + n - p)));
      const char* const stop = nl != nullptr ? nl : text + n;
      for (const char* q = p; (q = static_cast<const char*>(
                                   std::memchr(q, '"', static_cast<size_t>(stop - q)))) != nullptr;
           ++q)
        quoted_ = !quoted_;
      // A piece of a line that holds more than a carriage return fills its record.
      if (stop - p > 1 || (stop > p && *p != '\r')) mark(filled_, p - text);
      if (nl == nullptr) break;
      if (!quoted_) mark(marks_, nl - text);
      p = nl + 1;
    }
    return;
  }
  for (size_t w = 0; w < words; ++w) {
    const size_t at = 64 * w, len = std::min<size_t>(64, n - at);
    uint64_t marks = 0;
    if (len == 64) {
      for (int k = 0; k < 8; ++k) {
        uint64_t word;
        std::memcpy(&word, text + at + 8 * k, sizeof word);
        marks |= gather(below(word, '-')) << (8 * k);
      }
    } else {
      for (size_t k = 0; k < len; ++k)
        if (static_cast<unsigned char>(text[at + k]) < '-') marks |= uint64_t{1} << k;
    }
    marks_[first + w] = marks;
  }
}

template void csv_marks::scan<csv_marks::mode::fields>(const char*, size_t, size_t);
template void csv_marks::scan<csv_marks::mode::records>(const char*, size_t, size_t);

namespace {

// What a piece of text without quotes or carriage returns holds: its line breaks, and those
// right after another. Counted 255 bytes at a time in byte-wide sums, which the compiler keeps
// in vector registers.
struct plain_breaks {
  size_t breaks = 0, doubled = 0;
};
plain_breaks count_plain_breaks(const char* p, size_t n) {
  plain_breaks r;
  if (n == 0) return r;
  // Each byte but the last beside the one after it; the last alone.
  const size_t pairs = n - 1;
  for (size_t at = 0; at < pairs;) {
    const size_t m = std::min<size_t>(255, pairs - at);
    const char* const q = p + at;
    unsigned char breaks = 0, doubled = 0;
    for (size_t k = 0; k < m; ++k) {
      const unsigned char here = q[k] == '\n', next = q[k + 1] == '\n';
      breaks = static_cast<unsigned char>(breaks + here);
      doubled = static_cast<unsigned char>(doubled + (here & next));
    }
    r.breaks += breaks;
    r.doubled += doubled;
    at += m;
  }
  r.breaks += p[n - 1] == '\n';
  return r;
}

}  // namespace

int64_t csv_reader::count_records() {
  int64_t records = 0;
  bool filled = false;  // the record so far holds more than line breaks and carriage returns
  while (fill(csv_marks::mode::records)) {
    for (size_t at = 0; at < end_; at += kPiece) {
      const char* const piece = data_ + at;
      const size_t n = std::min(kPiece, end_ - at);
      digest_.add(piece, n);
      // Most pieces hold neither quotes nor carriage returns: every line break there ends a
      // record, which holds something unless the line is empty.
      if (!marks_.quoted() && std::memchr(piece, '"', n) == nullptr &&
          std::memchr(piece, '\r', n) == nullptr) {
        const plain_breaks b = count_plain_breaks(piece, n);
        records += static_cast<int64_t>(b.breaks - b.doubled) - (piece[0] == '\n' && !filled);
        filled = piece[n - 1] != '\n';
        continue;
      }
      marks_.scan<csv_marks::mode::records>(piece, n);
      const uint64_t* ends = marks_.marks();
      const uint64_t* full = marks_.filled();
      for (size_t w = 0, words = (n + 63) / 64; w < words; ++w) {
        uint64_t e = ends[w], f = full[w];
        while (e != 0) {
          const uint64_t upto = e ^ (e - 1);  // bits up to the lowest record end
          if (filled || (f & upto) != 0) ++records;
          filled = false;
          f &= ~upto;
          e &= e - 1;
        }
        filled = filled || f != 0;
      }
    }
  }
  return records + (filled ? 1 : 0);
}

int64_t csv_reader::records_estimate(int64_t file_size) const {
  const size_t n = end_ - pos_;
  const plain_breaks b = count_plain_breaks(data_ + pos_, n);
  const auto lines = static_cast<int64_t>(b.breaks) + (n > 0 && data_[end_ - 1] != '\n');
  const int64_t left = file_size - static_cast<int64_t>(digest_.bytes() - n);
  if (left <= static_cast<int64_t>(n)) return lines;
  if (n == 0) return 0;  // a read of no bytes after the header tells nothing
  const double scaled = static_cast<double>(lines) * static_cast<double>(left) / static_cast<double>(n);
  return static_cast<int64_t>(scaled + scaled / 16) + 16;
}

bool csv_reader::fill(csv_marks::mode what) {
  if (fd_ < 0 || read_error_ != 0) return false;
  pos_ = end_ = window_ = window_end_ = 0;
  while (true) {
    const ssize_t n = data_read(fd_, buf_.data(), buf_.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) read_failed();
    if (n <= 0) return false;
    end_ = static_cast<size_t>(n);
    // A count of records digests and scans its pieces itself. Fields are marked only when the
    // general path first asks for a mark (next_mark): the plain records of most blocks need none.
    if (what == csv_marks::mode::fields) digest_.add(data_, end_);
    return true;
  }
}

bool csv_reader::fill_at_least(size_t n) {
  while (end_ - pos_ < n) {
    if (fd_ < 0 || read_error_ != 0) return false;
    std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
    const ssize_t got = data_read(fd_, buf_.data() + end_, buf_.size() - end_);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) read_failed();
    if (got <= 0) return false;
    digest_.add(buf_.data() + end_, static_cast<size_t>(got));
    end_ += static_cast<size_t>(got);
    window_ = 0;
    window_end_ = end_;
    marks_.scan<csv_marks::mode::fields>(data_, end_);
  }
  return true;
}

int64_t count_records(int fd, int64_t size, byte_digest& bytes, int& error) {
  csv_reader reader(fd, size);
  const int64_t records = reader.count_records();
  bytes = reader.digest();
  error = reader.read_error();
  if (error == 0 && ::lseek(fd, 0, SEEK_SET) != 0) error = errno;
  return records;
}

outcome parse_csv(std::string_view content, std::vector<std::vector<std::string>>& rows) {
  rows.clear();
  csv_reader reader(content);
  std::vector<std::string> fields;
  size_t count = 0;
  outcome error;
  while (reader.next(fields, count, error)) {
    if (count > kMaxColumns)
      return outcome::failure("record " + std::to_string(rows.size() + 1) + " holds more than " +
                              std::to_string(kMaxColumns) + " fields");
    rows.emplace_back(fields.begin(), fields.begin() + static_cast<std::ptrdiff_t>(count));
  }
  return error;
}

std::string csv_field(std::string_view text) {
  bool quote = !text.empty() && (text.front() == ' ' || text.back() == ' ');
  for (char c : text)
    if (c == ',' || c == '"' || c == '\n' || c == '\r') quote = true;
  if (!quote) return std::string(text);
  std::string r = "\"";
  for (char c : text) {
    if (c == '"') r += '"';
    r += c;
  }
  r += '"';
  return r;
}

std::string number_text(double value) {
  if (std::isnan(value)) return {};
  // Identifiers and counts keep the digits they were read with: the shortest form would turn
  // 100000 into 1e+05.
  constexpr double kExactIntegers = 9007199254740992.0;  // 2^53
  if (value == std::trunc(value) && std::fabs(value) <= kExactIntegers &&
      !(value == 0 && std::signbit(value)))
    return std::to_string(static_cast<int64_t>(value));
  char buf[64];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, value);  // shortest exact round trip
  if (ec != std::errc()) return {};
  return std::string(buf, ptr);
}

}  // namespace zoq::host
