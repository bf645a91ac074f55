#include "host/csv.h"

#include <charconv>
#include <cmath>

namespace zoq::host {

int64_t count_records(int fd, int64_t size) {
  std::vector<char> buf(csv_reader::block_size(size));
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
