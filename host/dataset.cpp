#include "host/dataset.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cfloat>
#include <charconv>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace zoq::host {
namespace {

constexpr size_t kMaxNameLength = 64;
constexpr size_t kMaxDataSetNameLength = 32;
constexpr int32_t kMaxCharacterLength = 32767;

bool name_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

bool plain_name(std::string_view s, size_t max_length) {
  if (s.empty() || s.size() > max_length || !name_start(s[0])) return false;
  for (char c : s)
    if (!name_char(c)) return false;
  return true;
}

std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return std::string(s.substr(b, e - b));
}

enum class cell_kind { number, missing, not_finite, text };

// What a cell of a numeric column holds. Decimal texts are rounded to the nearest double, so
// a magnitude below the smallest subnormal reads as a signed zero; one beyond the largest double
// has no nearest value and counts as not finite, like inf and nan.
cell_kind classify_number(std::string_view cell, double& value) {
  size_t b = 0, e = cell.size();
  while (b < e && (cell[b] == ' ' || cell[b] == '\t')) ++b;
  while (e > b && (cell[e - 1] == ' ' || cell[e - 1] == '\t')) --e;
  value = std::numeric_limits<double>::quiet_NaN();
  if (b == e || (e - b == 1 && cell[b] == '.')) return cell_kind::missing;
  const char* first = cell.data() + b;
  const char* last = cell.data() + e;
  if (*first == '+') ++first;
  auto [ptr, ec] = std::from_chars(first, last, value);
  if (ptr != last || first == last) return cell_kind::text;
  if (ec == std::errc::result_out_of_range) {
    // from_chars reports both ends of the range; strtod tells overflow from underflow.
    const std::string copy(first, last);
    errno = 0;
    value = std::strtod(copy.c_str(), nullptr);
    if (std::isfinite(value) && std::fabs(value) <= DBL_MIN) return cell_kind::number;
    value = std::numeric_limits<double>::quiet_NaN();
    return cell_kind::not_finite;
  }
  if (ec != std::errc()) return cell_kind::text;
  return std::isfinite(value) ? cell_kind::number : cell_kind::not_finite;
}

bool read_fd(int fd, std::string& content) {
  content.clear();
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    content.append(buf, static_cast<size_t>(n));
  }
}

size_t block_size(int64_t file_size) {
  return static_cast<size_t>(std::clamp<int64_t>(file_size + 1, 64, int64_t{1} << 20));
}

// Records of a CSV file read a block at a time, so that a large file never sits in memory.
class csv_reader {
 public:
  // A file of `size` bytes (a hint: it sizes the block, at most 1 MiB).
  csv_reader(int fd, int64_t size)
      : fd_(fd), buf_(block_size(size)), data_(buf_.data()) {}
  // Records of a text in memory.
  explicit csv_reader(std::string_view text) : data_(text.data()), end_(text.size()) {}

  // The next record into fields[0..count), reusing their storage; false at the end of the file
  // or on an error (then `error` is set).
  bool next(std::vector<std::string>& fields, size_t& count, std::string& error) {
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
      if (count == fields.size()) fields.emplace_back();
      std::string& field = fields[count++];
      field.clear();
      int c = peek();
      if (c == '"') {
        const int64_t opened = line_;
        ++pos_;
        while (true) {
          c = peek();
          if (c < 0) {
            if (failed(error)) return false;
            error = "quoted field opened on line " + std::to_string(opened) + " never closes";
            return false;
          }
          ++pos_;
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
          error = "text after a closing quote on line " + std::to_string(line_);
          return false;
        }
      } else {
        while (c >= 0 && c != ',' && c != '\n' && c != '\r') {
          if (c == '"') {
            error = "quote inside an unquoted field on line " + std::to_string(line_);
            return false;
          }
          // Runs of plain bytes are copied at once.
          const size_t start = pos_;
          while (pos_ < end_) {
            const char d = data_[pos_];
            if (d == ',' || d == '\n' || d == '\r' || d == '"') break;
            ++pos_;
          }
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
      end_ += static_cast<size_t>(got);
    }
    return true;
  }
  bool failed(std::string& error) const {
    if (read_error_) error = "the file cannot be read";
    return read_error_;
  }

  int fd_ = -1;
  std::vector<char> buf_;
  const char* data_;
  size_t pos_ = 0, end_ = 0;
  int64_t line_ = 1;
  bool first_ = true;
  bool read_error_ = false;
};

// The records of a file that hold something, so that the columns are allocated once at their
// final size: blank lines (ignored at the end of a file) and line breaks inside quoted cells
// reserve nothing. A quote toggles the quoted state, which a doubled quote inside a cell leaves
// as it was.
int64_t count_records(int fd, int64_t size) {
  std::vector<char> buf(block_size(size));
  int64_t records = 0;
  bool quoted = false;
  bool filled = false;  // the line so far holds more than a carriage return
  while (true) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const char* p = buf.data();
    const char* const end = p + n;
    while (p < end) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
      const char* const stop = nl != nullptr ? nl : end;
      for (const char* q = p; (q = static_cast<const char*>(
                                   std::memchr(q, '"', static_cast<size_t>(stop - q)))) != nullptr;
           ++q)
        quoted = !quoted;
      if (stop - p > 1 || (stop > p && *p != '\r')) filled = true;
      if (nl == nullptr) break;
      if (!quoted && filled) {
        ++records;
        filled = false;
      }
      p = nl + 1;
    }
  }
  if (filled) ++records;
  ::lseek(fd, 0, SEEK_SET);
  return records;
}

// A cell's text as an error shows it: at most 40 bytes, on one line of the log.
std::string shown_text(const std::string& text) {
  std::string r = text.size() <= 40 ? text : text.substr(0, 40) + "...";
  for (char& c : r)
    if (static_cast<unsigned char>(c) < 0x20) c = '?';
  return r;
}

class fd_closer {
 public:
  explicit fd_closer(int fd = -1) : fd_(fd) {}
  ~fd_closer() {
    if (fd_ >= 0) ::close(fd_);
  }
  fd_closer(const fd_closer&) = delete;
  fd_closer& operator=(const fd_closer&) = delete;
  int get() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

std::string load_meta(const std::filesystem::path& p, int fd, std::vector<variable_info>& vars) {
  std::string content;
  if (!read_fd(fd, content)) return "cannot read " + p.filename().string();
  std::vector<std::vector<std::string>> rows;
  std::string err = parse_csv(content, rows);
  if (!err.empty()) return p.filename().string() + ": " + err;
  const std::vector<std::string> header = {"name", "type", "length", "label", "format"};
  if (rows.empty() || rows[0].size() != header.size())
    return p.filename().string() + ": the header must be name,type,length,label,format";
  for (size_t j = 0; j < header.size(); ++j)
    if (!same_name(trim(rows[0][j]), header[j]))
      return p.filename().string() + ": the header must be name,type,length,label,format";
  if (rows.size() - 1 != vars.size())
    return p.filename().string() + " describes " + std::to_string(rows.size() - 1) +
           " variables, the data set has " + std::to_string(vars.size());
  for (size_t i = 0; i < vars.size(); ++i) {
    const auto& r = rows[i + 1];
    const std::string where = p.filename().string() + " row " + std::to_string(i + 2) + ": ";
    if (r.size() != header.size()) return where + "expected 5 fields";
    if (!same_name(trim(r[0]), vars[i].name))
      return where + "names " + trim(r[0]) + " where the data set has " + vars[i].name;
    const std::string type = lower(trim(r[1]));
    if (type == "numeric" || type == "num") {
      vars[i].type = 1;
    } else if (type == "character" || type == "char") {
      vars[i].type = 2;
    } else {
      return where + "type must be numeric or character";
    }
    long length = 0;
    const std::string ls = trim(r[2]);
    auto [ptr, ec] = std::from_chars(ls.data(), ls.data() + ls.size(), length);
    if (ec != std::errc() || ptr != ls.data() + ls.size() || length < 1 ||
        length > kMaxCharacterLength)
      return where + "length must be a whole number from 1 to 32767";
    vars[i].length = vars[i].type == 1 ? 8 : static_cast<int32_t>(length);
    if (r[3].size() > 256) return where + "label longer than 256 characters";
    vars[i].label = r[3];
    if (!parse_format(trim(r[4]), vars[i])) return where + "format '" + trim(r[4]) + "' is invalid";
  }
  return {};
}

}  // namespace

bool valid_data_set_name(std::string_view name) { return plain_name(name, kMaxDataSetNameLength); }
bool valid_variable_name(std::string_view name) { return plain_name(name, kMaxNameLength); }

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) !=
        std::toupper(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

std::string upper(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return r;
}

std::string lower(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

std::string parse_csv(std::string_view content, std::vector<std::vector<std::string>>& rows) {
  rows.clear();
  csv_reader reader(content);
  std::vector<std::string> fields;
  size_t count = 0;
  std::string error;
  while (reader.next(fields, count, error))
    rows.emplace_back(fields.begin(), fields.begin() + static_cast<std::ptrdiff_t>(count));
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

namespace {

// Bytes a value needs: a whole number (not -0) in the range of a 1-, 2- or 4-byte integer less
// its smallest value, which marks the missing value; the missing value itself fits any width.
size_t width_for(double x) {
  if (std::isnan(x)) {
    const double missing = std::numeric_limits<double>::quiet_NaN();
    return std::memcmp(&x, &missing, sizeof x) == 0 ? 1 : 8;
  }
  if (x != std::trunc(x) || (x == 0 && std::signbit(x))) return 8;
  const double a = std::fabs(x);
  if (a <= std::numeric_limits<int8_t>::max()) return 1;
  if (a <= std::numeric_limits<int16_t>::max()) return 2;
  if (a <= std::numeric_limits<int32_t>::max()) return 4;
  return 8;
}

template <class I>
double read_integer(const unsigned char* p) {
  I v;
  std::memcpy(&v, p, sizeof v);
  return v == std::numeric_limits<I>::min() ? std::numeric_limits<double>::quiet_NaN()
                                             : static_cast<double>(v);
}

template <class I>
void write_integer(double x, unsigned char* p) {
  const I v = std::isnan(x) ? std::numeric_limits<I>::min() : static_cast<I>(x);
  std::memcpy(p, &v, sizeof v);
}

double read_value(const unsigned char* p, size_t width) {
  switch (width) {
    case 1: return read_integer<int8_t>(p);
    case 2: return read_integer<int16_t>(p);
    case 4: return read_integer<int32_t>(p);
    default: {
      double x;
      std::memcpy(&x, p, sizeof x);
      return x;
    }
  }
}

void write_value(double x, unsigned char* p, size_t width) {
  switch (width) {
    case 1: return write_integer<int8_t>(x, p);
    case 2: return write_integer<int16_t>(x, p);
    case 4: return write_integer<int32_t>(x, p);
    default: std::memcpy(p, &x, sizeof x);
  }
}

}  // namespace

double numeric_column::operator[](size_t row) const {
  return read_value(bytes_.data() + row * width_, width_);
}

void numeric_column::push_back(double x) {
  const size_t need = width_for(x);
  if (need > width_) widen(need);
  const size_t at = bytes_.size();
  bytes_.resize(at + width_);
  write_value(x, bytes_.data() + at, width_);
}

void numeric_column::widen(size_t width) {
  const size_t n = size();
  std::vector<unsigned char> wider;
  wider.reserve(std::max(capacity(), n + 1) * width);
  wider.resize(n * width);
  for (size_t i = 0; i < n; ++i) write_value((*this)[i], wider.data() + i * width, width);
  bytes_.swap(wider);
  width_ = width;
}

std::string format_text_of(const variable_info& v) {
  if (v.format_name.empty() && v.format_width == 0) return {};
  std::string r = v.format_name;
  if (v.format_width > 0) r += std::to_string(v.format_width);
  r += '.';
  if (v.format_decimals > 0) r += std::to_string(v.format_decimals);
  return r;
}

bool parse_format(std::string_view text, variable_info& v) {
  v.format_name.clear();
  v.format_width = 0;
  v.format_decimals = 0;
  if (text.empty()) return true;
  size_t i = 0;
  if (text[0] == '$') ++i;
  while (i < text.size() && (std::isalpha(static_cast<unsigned char>(text[i])) || text[i] == '_'))
    ++i;
  if (i > 8) return false;
  v.format_name = upper(text.substr(0, i));
  long w = 0, d = 0;
  size_t j = i;
  while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j])) && w < 100000)
    w = w * 10 + (text[j++] - '0');
  if (j >= text.size() || text[j] != '.') return false;
  ++j;
  while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j])) && d < 100000)
    d = d * 10 + (text[j++] - '0');
  if (j != text.size() || w > 32767 || d > 99) return false;
  v.format_width = static_cast<int32_t>(w);
  v.format_decimals = static_cast<int32_t>(d);
  return true;
}

namespace {

constexpr const char* kJournal = ".zhost-journal";
constexpr const char* kTempMark = ".zhost-";

std::atomic<rename_function> g_rename{nullptr};

int commit_rename(const char* from, const char* to) {
  const rename_function f = g_rename.load();
  return f != nullptr ? f(from, to) : std::rename(from, to);
}

// Temporary files of this process, for the signal handler: fixed slots of heap copies, so that
// the handler reads them without allocating or locking.
constexpr int kTempSlots = 64;
std::atomic<char*> g_temps[kTempSlots];

void register_temp(const std::filesystem::path& p) {
  char* copy = ::strdup(p.c_str());
  if (copy == nullptr) return;
  for (auto& slot : g_temps) {
    char* expected = nullptr;
    if (slot.compare_exchange_strong(expected, copy)) return;
  }
  std::free(copy);  // every slot taken: this file is only removed by a later sweep
}

void unregister_temp(const std::filesystem::path& p) {
  for (auto& slot : g_temps) {
    char* held = slot.load();
    if (held != nullptr && p == held && slot.compare_exchange_strong(held, nullptr)) {
      std::free(held);
      return;
    }
  }
}

extern "C" void remove_temporaries_and_end(int sig) {
  for (auto& slot : g_temps) {
    const char* p = slot.load();
    if (p != nullptr) ::unlink(p);
  }
  std::signal(sig, SIG_DFL);
  ::raise(sig);
}

// SIGINT and SIGTERM wait while renames are under way, so that a commit is never cut in half
// by them and the handler never removes a file that has just become a data set.
class signals_held {
 public:
  signals_held() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~signals_held() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  signals_held(const signals_held&) = delete;
  signals_held& operator=(const signals_held&) = delete;

 private:
  sigset_t old_;
};

// The data directory's lock: flock on the directory itself, so that no lock file appears among
// the data sets. Commits hold it exclusively; readers hold it shared while they open the files.
class directory_lock {
 public:
  directory_lock(const std::filesystem::path& dir, bool exclusive)
      : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ >= 0) take(exclusive ? LOCK_EX : LOCK_SH);
  }
  ~directory_lock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  directory_lock(const directory_lock&) = delete;
  directory_lock& operator=(const directory_lock&) = delete;
  void take(int how) {
    while (::flock(fd_, how) != 0 && errno == EINTR) {
    }
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

struct journal_entry {
  std::string final_name;  // file name in the directory
  std::string backup;      // hidden copy of what it replaced; empty when nothing was there
};

// Undoes the renames of a commit: every final name gets back what it held before. A backup of
// a file not yet replaced is a second link to it, which rename leaves in place, so backups are
// unlinked afterwards.
bool roll_back(const std::filesystem::path& dir, const std::vector<journal_entry>& entries) {
  bool ok = true;
  for (const auto& e : entries) {
    const auto final_path = dir / e.final_name;
    if (e.backup.empty()) {
      if (::unlink(final_path.c_str()) != 0 && errno != ENOENT) ok = false;
    } else if (std::rename((dir / e.backup).c_str(), final_path.c_str()) != 0 && errno != ENOENT) {
      ok = false;
    }
  }
  if (ok)
    for (const auto& e : entries)
      if (!e.backup.empty()) ::unlink((dir / e.backup).c_str());
  return ok;
}

bool journal_name_ok(const std::string& n) {
  return !n.empty() && n.find('/') == std::string::npos && n != "." && n != "..";
}

// A journal left by a commit that did not finish: its run ended between the renames. Called with
// the lock held exclusively.
void recover(const std::filesystem::path& dir) {
  const auto path = dir / kJournal;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  std::string content;
  const bool read_ok = read_fd(fd, content);
  ::close(fd);
  if (!read_ok) return;
  std::vector<journal_entry> entries;
  size_t start = 0;
  while (start < content.size()) {
    size_t nl = content.find('\n', start);
    if (nl == std::string::npos) nl = content.size();
    const std::string line = content.substr(start, nl - start);
    start = nl + 1;
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    journal_entry e{line.substr(0, tab), line.substr(tab + 1)};
    if (e.backup == "-") e.backup.clear();
    if (!journal_name_ok(e.final_name) || (!e.backup.empty() && !journal_name_ok(e.backup))) continue;
    entries.push_back(std::move(e));
  }
  if (roll_back(dir, entries)) ::unlink(path.c_str());
}

bool journal_present(const directory_lock& lock) {
  return lock.fd() >= 0 && ::faccessat(lock.fd(), kJournal, F_OK, 0) == 0;
}

std::string make_temp(const std::filesystem::path& dir, const std::string& stem_file,
                      std::filesystem::path& out, int& fd) {
  std::string pattern =
      (dir / ("." + stem_file + kTempMark + std::to_string(::getpid()) + "-XXXXXX")).string();
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  {
    // The file is registered before a signal can end the process with it unknown.
    signals_held held;
    fd = ::mkostemp(buf.data(), O_CLOEXEC);
    if (fd < 0) return "cannot create a temporary file in " + dir.string();
    out = buf.data();
    register_temp(out);
  }
  return {};
}

void remove_temp(std::filesystem::path& p) {
  if (p.empty()) return;
  std::error_code ec;
  std::filesystem::remove(p, ec);
  unregister_temp(p);
  p.clear();
}

// What the reader knows of a column while it reads. Without a sidecar a column is numeric while
// every cell reads as a number or missing; a column that turns out to be character after numbers
// were stored is read again in a second pass for its texts.
struct column_state {
  bool inferred = false;
  bool numeric = true;
  bool collect = true;
  bool any_number = false;
  int64_t not_finite_row = 0;
  std::string not_finite_text;
  size_t longest = 1;
};

std::string cell_error(const std::string& file, int64_t row, const variable_info& v,
                       const std::string& text, const char* what) {
  return file + " row " + std::to_string(row) + ": the value '" + shown_text(text) +
         "' of variable " + v.name + " is " + what;
}

// The variables named by the header row.
std::string read_header(int fd, int64_t size, const std::string& file,
                        std::vector<variable_info>& variables) {
  std::vector<std::string> fields;
  size_t count = 0;
  std::string err;
  csv_reader reader(fd, size);
  if (!reader.next(fields, count, err))
    return file + ": " + (err.empty() ? std::string("no header row") : err);
  name_set names;
  for (size_t j = 0; j < count; ++j) {
    const std::string nm = trim(fields[j]);
    if (!valid_variable_name(nm)) return file + ": '" + nm + "' is not a valid variable name";
    if (!names.insert(nm)) return file + ": variable " + nm + " appears twice";
    variable_info v;
    v.name = nm;
    variables.push_back(v);
  }
  return {};
}

// One cell of a column read as numbers; a text cell of an inferred column makes it character,
// its numbers dropped, to be read again.
std::string store_number(const std::string& file, int64_t row, const std::string& cell,
                         column_state& c, variable_info& v, numeric_column& numbers,
                         bool& read_again) {
  double x;
  switch (classify_number(cell, x)) {
    case cell_kind::number:
      c.any_number = true;
      break;
    case cell_kind::missing:
      break;
    case cell_kind::not_finite:
      if (!c.inferred) return cell_error(file, row, v, cell, "not a finite number");
      if (c.not_finite_row == 0) {
        c.not_finite_row = row;
        c.not_finite_text = cell;
      }
      break;
    case cell_kind::text:
      if (!c.inferred) return cell_error(file, row, v, cell, "not a number");
      c.numeric = false;
      c.collect = false;
      read_again = true;
      v.text_row = row;
      v.text_found = shown_text(cell);
      numbers = numeric_column{};
      return {};
  }
  numbers.push_back(x);
  return {};
}

std::string store_text(const std::string& file, int64_t row, const std::string& cell,
                       column_state& c, variable_info& v, std::vector<std::string>& texts) {
  if (c.inferred) {
    double x;
    const cell_kind k = classify_number(cell, x);
    if (k == cell_kind::number) c.any_number = true;
    if (k == cell_kind::text && v.text_row == 0) {
      v.text_row = row;
      v.text_found = shown_text(cell);
    }
  } else if (cell.size() > static_cast<size_t>(v.length)) {
    return file + " row " + std::to_string(row) + ": the value of " + v.name +
           " is longer than its length " + std::to_string(v.length);
  }
  c.longest = std::max(c.longest, cell.size());
  texts.push_back(cell);
  return {};
}

// One pass over the rows, storing the cells of the columns still collected; `read_again` is set
// when a column turned out to be character.
std::string read_rows(int fd, int64_t size, const std::string& file, table& out,
                      std::vector<column_state>& cols, bool& read_again) {
  const size_t nv = out.variables.size();
  std::vector<std::string> fields;
  size_t count = 0;
  std::string err;
  csv_reader reader(fd, size);
  reader.next(fields, count, err);  // the header again
  int64_t row = 1;
  int64_t blank_row = 0;  // first of a run of blank lines not yet known to be inside the file
  int64_t observations = 0;
  while (true) {
    if (!reader.next(fields, count, err)) {
      if (!err.empty()) return file + ": " + err;
      break;
    }
    ++row;
    // Blank lines at the end of a file are no observations (with one variable they read as
    // missing values, so they are kept there).
    if (nv > 1 && count == 1 && fields[0].empty()) {
      if (blank_row == 0) blank_row = row;
      continue;
    }
    if (blank_row != 0 || count != nv)
      return file + " row " + std::to_string(blank_row != 0 ? blank_row : row) + ": " +
             std::to_string(blank_row != 0 ? 1 : count) + " fields where the header has " +
             std::to_string(nv);
    ++observations;
    for (size_t j = 0; j < nv; ++j) {
      column_state& c = cols[j];
      if (!c.collect) continue;
      err = c.numeric ? store_number(file, row, fields[j], c, out.variables[j], out.numbers[j],
                                     read_again)
                      : store_text(file, row, fields[j], c, out.variables[j], out.texts[j]);
      if (!err.empty()) return err;
    }
  }
  out.observations = observations;
  return {};
}

// The types and lengths the cells read decide, and storage trimmed to the rows.
std::string settle_columns(const std::string& file, table& out, std::vector<column_state>& cols) {
  for (size_t j = 0; j < out.variables.size(); ++j) {
    variable_info& v = out.variables[j];
    column_state& c = cols[j];
    if (c.numeric) {
      if (c.not_finite_row != 0)
        return cell_error(file, c.not_finite_row, v, c.not_finite_text, "not a finite number");
      v.type = 1;
      v.length = 8;
      v.text_row = 0;
      v.text_found.clear();
      if (out.numbers[j].capacity() > out.numbers[j].size() + out.numbers[j].size() / 8)
        out.numbers[j].shrink_to_fit();
    } else {
      if (out.texts[j].capacity() > out.texts[j].size() + out.texts[j].size() / 8)
        out.texts[j].shrink_to_fit();
      if (!c.inferred) continue;
      if (c.longest > static_cast<size_t>(kMaxCharacterLength))
        return file + ": a value of " + v.name + " exceeds 32767 bytes";
      v.type = 2;
      v.length = static_cast<int32_t>(c.longest);
      if (!c.any_number) {
        v.text_row = 0;
        v.text_found.clear();
      }
    }
  }
  return {};
}

}  // namespace

std::string load_table(const std::filesystem::path& dir, std::string_view name, table& out) {
  out = table{};
  if (!valid_data_set_name(name)) return "'" + std::string(name) + "' is not a valid data set name";
  const std::string stem = lower(name);
  const auto csv = dir / (stem + ".csv");
  const auto meta = dir / (stem + ".meta.csv");
  const std::string file = csv.filename().string();
  // Both files are opened under the directory's lock, so they come from one commit; after that
  // a commit only renames over them, which leaves the open files as they were.
  fd_closer csv_fd, meta_fd;
  {
    directory_lock lock(dir, false);
    if (journal_present(lock)) {
      lock.take(LOCK_EX);
      recover(dir);
    }
    csv_fd.reset(::open(csv.c_str(), O_RDONLY | O_CLOEXEC));
    meta_fd.reset(::open(meta.c_str(), O_RDONLY | O_CLOEXEC));
  }
  struct stat st{};
  if (csv_fd.get() < 0 || ::fstat(csv_fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return "data set " + upper(name) + " does not exist (" + csv.string() + ")";
  const int64_t size = st.st_size;
  if (meta_fd.get() >= 0 && (::fstat(meta_fd.get(), &st) != 0 || !S_ISREG(st.st_mode)))
    meta_fd.reset(-1);
  const bool has_meta = meta_fd.get() >= 0;

  const int64_t records = count_records(csv_fd.get(), size);
  std::string err = read_header(csv_fd.get(), size, file, out.variables);
  if (!err.empty()) return err;
  const size_t nv = out.variables.size();
  if (has_meta) {
    err = load_meta(meta, meta_fd.get(), out.variables);
    if (!err.empty()) return err;
  }

  std::vector<column_state> cols(nv);
  for (size_t j = 0; j < nv; ++j) {
    cols[j].inferred = !has_meta;
    cols[j].numeric = has_meta ? out.variables[j].type == 1 : true;
  }
  out.numbers.assign(nv, {});
  out.texts.assign(nv, {});
  const auto capacity = static_cast<size_t>(std::max<int64_t>(records - 1, 0));
  for (size_t j = 0; j < nv; ++j) {
    if (cols[j].numeric) out.numbers[j].reserve(capacity);
    else out.texts[j].reserve(capacity);
  }
  for (int pass = 0; pass < 2; ++pass) {
    if (::lseek(csv_fd.get(), 0, SEEK_SET) != 0) return "cannot read " + csv.string();
    bool read_again = false;
    err = read_rows(csv_fd.get(), size, file, out, cols, read_again);
    if (!err.empty()) return err;
    if (!read_again) break;
    for (size_t j = 0; j < nv; ++j) {
      column_state& c = cols[j];
      c.collect = !c.numeric && out.texts[j].empty() && out.observations > 0;
      if (c.collect) out.texts[j].reserve(static_cast<size_t>(out.observations));
    }
  }
  return settle_columns(file, out, cols);
}

table_writer::~table_writer() { discard(); }

std::string table_writer::begin(const std::filesystem::path& dir, std::string_view name,
                                std::vector<variable_info> variables) {
  discard();
  if (!valid_data_set_name(name)) return "'" + std::string(name) + "' is not a valid data set name";
  variables_ = std::move(variables);
  const std::string stem = lower(name);
  final_csv_ = dir / (stem + ".csv");
  final_meta_ = dir / (stem + ".meta.csv");
  int fd = -1;
  std::string err = make_temp(dir, stem + ".csv", temp_csv_, fd);
  if (!err.empty()) return err;
  file_ = fdopen(fd, "wb");
  if (file_ == nullptr) {
    ::close(fd);
    remove_temp(temp_csv_);
    return "cannot open a temporary file in " + dir.string();
  }
  std::string line;
  for (size_t j = 0; j < variables_.size(); ++j) {
    if (j) line += ',';
    line += csv_field(variables_[j].name);
  }
  line += '\n';
  if (std::fwrite(line.data(), 1, line.size(), file_) != line.size())
    return "cannot write " + temp_csv_.string();
  return {};
}

std::string table_writer::write_row(const std::vector<double>& numbers,
                                    const std::vector<std::string>& texts) {
  if (file_ == nullptr) return "data set is not open for writing";
  std::string line;
  for (size_t j = 0; j < variables_.size(); ++j) {
    if (j) line += ',';
    if (variables_[j].type == 1)
      line += number_text(j < numbers.size() ? numbers[j] : std::nan(""));
    else
      line += csv_field(j < texts.size() ? texts[j] : std::string());
  }
  line += '\n';
  if (std::fwrite(line.data(), 1, line.size(), file_) != line.size())
    return "cannot write " + temp_csv_.string();
  return {};
}

std::string table_writer::finish() {
  if (file_ == nullptr) return "data set is not open for writing";
  // Written through to the disk before any rename can make it a data set.
  const bool ok = std::fflush(file_) == 0 && ::fsync(fileno(file_)) == 0 && std::fclose(file_) == 0;
  file_ = nullptr;
  if (!ok) return "cannot write " + temp_csv_.string();
  std::string meta = "name,type,length,label,format\n";
  for (const auto& v : variables_)
    meta += csv_field(v.name) + "," + (v.type == 1 ? "numeric" : "character") + "," +
            std::to_string(v.length) + "," + csv_field(v.label) + "," +
            csv_field(format_text_of(v)) + "\n";
  int fd = -1;
  std::string err = make_temp(final_meta_.parent_path(), final_meta_.filename().string(), temp_meta_, fd);
  if (!err.empty()) return err;
  std::FILE* f = fdopen(fd, "wb");
  if (f == nullptr) {
    ::close(fd);
    return "cannot open " + temp_meta_.string();
  }
  const bool written = std::fwrite(meta.data(), 1, meta.size(), f) == meta.size() &&
                       std::fflush(f) == 0 && ::fsync(fileno(f)) == 0;
  const bool closed = std::fclose(f) == 0;
  if (!written || !closed) return "cannot write " + temp_meta_.string();
  finished_ = true;
  return {};
}

std::string table_writer::commit() { return commit_together({this}); }

void table_writer::discard() {
  if (file_ != nullptr) {
    std::fclose(file_);
    file_ = nullptr;
  }
  remove_temp(temp_csv_);
  remove_temp(temp_meta_);
  finished_ = false;
}

std::string commit_together(const std::vector<table_writer*>& writers) {
  if (writers.empty()) return {};
  for (const table_writer* w : writers)
    if (!w->finished_) return "data set was not finished";
  const std::filesystem::path dir = writers.front()->final_csv_.parent_path();
  // mkstemp creates 0600 files; a data set should get the usual permissions.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  for (table_writer* w : writers) {
    ::chmod(w->temp_csv_.c_str(), 0666 & ~mask);
    ::chmod(w->temp_meta_.c_str(), 0666 & ~mask);
  }

  signals_held held;
  directory_lock lock(dir, true);
  if (journal_present(lock)) recover(dir);

  // The sidecar goes first: a data set may lack a sidecar for a moment, never carry a stranger's.
  struct step {
    std::filesystem::path* temp;
    const std::filesystem::path* final_path;
    journal_entry entry;
  };
  std::vector<step> steps;
  for (table_writer* w : writers) {
    steps.push_back({&w->temp_meta_, &w->final_meta_, {w->final_meta_.filename().string(), {}}});
    steps.push_back({&w->temp_csv_, &w->final_csv_, {w->final_csv_.filename().string(), {}}});
  }
  std::string error;
  const auto drop_backups = [&] {
    for (auto& s : steps)
      if (!s.entry.backup.empty()) ::unlink((dir / s.entry.backup).c_str());
  };
  for (auto& s : steps) {
    struct stat st{};
    if (::lstat(s.final_path->c_str(), &st) != 0) continue;
    const std::string backup = s.temp->filename().string() + ".old";
    // A file system without hard links gets a copy instead.
    std::error_code copy_ec;
    if (::link(s.final_path->c_str(), (dir / backup).c_str()) != 0 &&
        !(errno != EEXIST && S_ISREG(st.st_mode) &&
          std::filesystem::copy_file(*s.final_path, dir / backup, copy_ec))) {
      error = "cannot keep " + s.final_path->string() + " until the commit: " + std::strerror(errno);
      drop_backups();
      return error;
    }
    s.entry.backup = backup;
  }
  std::vector<journal_entry> entries;
  for (const auto& s : steps) entries.push_back(s.entry);
  {
    std::string text;
    for (const auto& e : entries)
      text += e.final_name + "\t" + (e.backup.empty() ? std::string("-") : e.backup) + "\n";
    std::filesystem::path temp;
    int fd = -1;
    error = make_temp(dir, "journal", temp, fd);
    if (error.empty()) {
      const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                      ::fsync(fd) == 0;
      ::close(fd);
      if (!ok || std::rename(temp.c_str(), (dir / kJournal).c_str()) != 0)
        error = "cannot write the commit journal in " + dir.string();
      remove_temp(temp);
    }
    if (!error.empty()) {
      drop_backups();
      return error;
    }
  }
  for (auto& s : steps) {
    if (commit_rename(s.temp->c_str(), s.final_path->c_str()) != 0) {
      error = "cannot rename " + s.temp->string() + ": " + std::strerror(errno);
      // Back to the data sets as they were; the journal stays if even that fails, so that the
      // next reader or writer of the directory tries again.
      if (roll_back(dir, entries)) ::unlink((dir / kJournal).c_str());
      return error;
    }
  }
  // Done: the journal's removal is the moment the new data sets count.
  if (lock.fd() >= 0) ::fsync(lock.fd());
  ::unlink((dir / kJournal).c_str());
  drop_backups();
  for (table_writer* w : writers) {
    unregister_temp(w->temp_csv_);
    unregister_temp(w->temp_meta_);
    w->temp_csv_.clear();
    w->temp_meta_.clear();
    w->finished_ = false;
  }
  for (size_t k = 0; k < writers.size(); ++k) writers[k]->replaced_ = !steps[2 * k + 1].entry.backup.empty();
  return {};
}

int sweep_stale_temporaries(const std::filesystem::path& dir,
                            std::filesystem::file_time_type run_start) {
  directory_lock lock(dir, true);
  if (journal_present(lock)) recover(dir);
  int removed = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string n = it->path().filename().string();
    if (n.size() < 2 || n[0] != '.') continue;
    // .NAME.csv.zhost-PID-XXXXXX (with .old for a backup) and .journal.zhost-PID-XXXXXX, or
    // .NAME.csv.XXXXXX of earlier versions.
    bool ours = false;
    long pid = 0;
    const size_t mark = n.find(kTempMark);
    if (mark != std::string::npos) {
      const char* p = n.c_str() + mark + std::strlen(kTempMark);
      char* e = nullptr;
      pid = std::strtol(p, &e, 10);
      ours = e != p && *e == '-' && std::strlen(e + 1) >= 6;
    } else {
      const size_t csv_at = n.rfind(".csv.");
      ours = csv_at != std::string::npos && n.size() - (csv_at + 5) == 6 &&
             valid_data_set_name(n.substr(1, n.find('.', 1) - 1));
    }
    if (!ours) continue;
    // A run still alive keeps its files, whatever their age.
    if (pid > 0 && pid != ::getpid() && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM))
      continue;
    std::error_code fec;
    if (!it->is_regular_file(fec) || it->last_write_time(fec) >= run_start || fec) continue;
    if (std::filesystem::remove(it->path(), fec)) ++removed;
  }
  return removed;
}

void remove_temporaries_on_signals() {
  struct sigaction sa{};
  sa.sa_handler = remove_temporaries_and_end;
  sigemptyset(&sa.sa_mask);
  sigaddset(&sa.sa_mask, SIGINT);
  sigaddset(&sa.sa_mask, SIGTERM);
  for (int sig : {SIGINT, SIGTERM}) {
    struct sigaction old{};
    // A signal the caller chose to ignore stays ignored.
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    ::sigaction(sig, &sa, nullptr);
  }
}

void set_commit_rename(rename_function f) { g_rename.store(f); }

}  // namespace zoq::host
