#include "host/csv.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace zoq::host {

namespace {
std::atomic<data_read_function> g_data_read{nullptr};

ssize_t data_read(int fd, void* buf, size_t n) {
  const data_read_function f = g_data_read.load(std::memory_order_relaxed);
  return f != nullptr ? f(fd, buf, n) : ::read(fd, buf, n);
}
}  // namespace

void set_data_read(data_read_function f) { g_data_read.store(f); }

namespace {
// Below 4 MiB a file's blocks are read on the reader's thread: a thread would cost more than the
// copies it takes off it.
constexpr int64_t kReadAheadFrom = int64_t{4} << 20;
std::atomic<int64_t> g_read_ahead_from{kReadAheadFrom};
}  // namespace

void set_read_ahead_from(int64_t bytes) {
  g_read_ahead_from.store(bytes < 0 ? kReadAheadFrom : bytes);
}

bool csv_reader::reads_ahead(int64_t size) { return size >= g_read_ahead_from.load(); }

void csv_marks::scan(const char* text, size_t n, size_t offset) {
  const size_t first = offset / 64, words = (n + 63) / 64;
  if (marks_.size() < first + words) marks_.resize(first + words);
  size_ = offset + n;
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

int64_t csv_reader::records_estimate(int64_t file_size) const {
  const size_t n = end_ - pos_;
  const auto lines = static_cast<int64_t>(std::count(data_ + pos_, data_ + end_, '\n')) +
                     (n > 0 && data_[end_ - 1] != '\n');
  const int64_t left = file_size - static_cast<int64_t>(digest_.bytes() - n);
  if (left <= static_cast<int64_t>(n)) return lines;
  if (n == 0) return 0;  // a read of no bytes after the header tells nothing
  const double scaled = static_cast<double>(lines) * static_cast<double>(left) / static_cast<double>(n);
  return static_cast<int64_t>(scaled + scaled / 16) + 16;
}

// The block after the reader's, read on a thread of its own: one read at a time, asked for once
// the reader has let go of the buffer it goes into.
struct csv_reader::block_reader {
  std::mutex mutex;
  std::condition_variable changed;
  bool asked = false;  // a read is asked for, or under way
  bool over = false;   // the end or a failure was handed to the reader
  bool stop = false;
  ssize_t got = 0;     // what the last read gave
  int error = 0;       // and the system's reason where it failed
  std::vector<char> block;
  byte_digest digest;  // of the reader's bytes through the last block read here
  std::thread thread;

  void run(int fd) {
    std::unique_lock lock(mutex);
    while (true) {
      changed.wait(lock, [&] { return asked || stop; });
      if (stop) return;
      lock.unlock();
      ssize_t n;
      int e = 0;
      do {
        errno = 0;
        n = data_read(fd, block.data(), block.size());
      } while (n < 0 && errno == EINTR);
      if (n < 0) e = errno != 0 ? errno : EIO;
      if (n > 0) digest.add(block.data(), static_cast<size_t>(n));
      lock.lock();
      got = n;
      error = e;
      asked = false;
      changed.notify_all();
    }
  }
};

void csv_reader::block_reader_end::operator()(block_reader* a) const {
  {
    const std::lock_guard lock(a->mutex);
    a->stop = true;
  }
  a->changed.notify_all();
  a->thread.join();
  delete a;
}

void csv_reader::read_ahead() {
  if (!ahead_worth_ || ahead_ || first_ || fd_ < 0 || read_error_ != 0) return;
  try {
    auto ahead = std::make_unique<block_reader>();
    ahead->block.resize(buf_.size());
    ahead->digest = digest_;
    ahead->asked = true;
    block_reader* const a = ahead.get();
    ahead->thread = std::thread([a, fd = fd_] { a->run(fd); });
    ahead_.reset(ahead.release());
  } catch (...) {
    // No storage or no thread: the blocks are read here, as before.
  }
}

bool csv_reader::take_ahead(bool& filled) {
  block_reader& a = *ahead_;
  std::unique_lock lock(a.mutex);
  // Once the end or a failure is handed over nothing more is asked for: the reads go on here, as
  // they would have. Until then it is handed over even where the thread had it before the reader
  // asked (a failure that finished first must not be read past).
  if (a.over) return false;
  a.changed.wait(lock, [&] { return !a.asked; });
  pos_ = end_ = window_ = window_end_ = 0;
  filled = a.got > 0;
  if (a.got < 0) read_error_ = a.error;
  if (!filled) {
    a.over = true;
    return true;
  }
  buf_.swap(a.block);
  data_ = buf_.data();
  end_ = static_cast<size_t>(a.got);
  digest_ = a.digest;
  a.asked = true;
  lock.unlock();
  a.changed.notify_all();
  return true;
}

bool csv_reader::fill() {
  if (fd_ < 0 || read_error_ != 0) return false;
  if (bool filled; ahead_ && take_ahead(filled)) return filled;
  pos_ = end_ = window_ = window_end_ = 0;
  while (true) {
    const ssize_t n = data_read(fd_, buf_.data(), buf_.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) read_failed();
    if (n <= 0) return false;
    end_ = static_cast<size_t>(n);
    // Fields are marked only when the general path first asks for a mark (next_mark): the plain
    // records of most blocks need none.
    digest_.add(data_, end_);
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
    marks_.scan(data_, end_);
  }
  return true;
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
