// The sidecar NAME.meta.csv of a data set: the variables' exact types, lengths, labels and
// formats, read for the data set's columns and written with them.
#include "host/sidecar.h"

#include <cctype>
#include <charconv>
#include <string>
#include <utility>

#include "host/csv.h"
#include "host/journal.h"
#include "host/names.h"

namespace zoq::host {
namespace {

// The longest value a character variable holds; no cell is longer (kMaxCellBytes).
constexpr int32_t kMaxCharacterLength = 32767;
// A length read from a sidecar is checked against this limit, so no character variable can be
// declared longer than the longest cell the data file can hold.
static_assert(kMaxCharacterLength == kMaxCellBytes);

// Row `row` (from 1) of a sidecar, of `count` fields, describing `v`; `stale` ends the message
// of a row that names another variable.
outcome check_meta_row(const std::string& file, size_t row, const std::vector<std::string>& r,
                       size_t count, variable_info& v, const std::string& stale) {
  // Each fault is placed on the variables row `row` of the sidecar, with column 0.
  const auto fault = [&](std::string message) {
    return outcome::in_row(file, outcome::rows::variables, static_cast<int64_t>(row), 0,
                           std::move(message));
  };
  // The field count is checked before any r[j] is read.
  if (count != 5) return fault("expected 5 fields");
  if (!same_name(trim(r[0]), v.name))
    return fault("names " + trim(r[0]) + " where the data set has " + v.name + stale);
  const std::string type = lower(trim(r[1]));
  // The short and long spellings are both accepted, in any case and with surrounding blanks, since
  // the field is trimmed and lowered.
  if (type == "numeric" || type == "num") {
    v.type = 1;
  } else if (type == "character" || type == "char") {
    v.type = 2;
  } else {
    return fault("type must be numeric or character");
  }
  // The length must parse whole, with no trailing text, and lie in 1..32767 for both types: "8x"
  // or "0" fail here.
  long length = 0;
  const std::string ls = trim(r[2]);
  auto [ptr, ec] = std::from_chars(ls.data(), ls.data() + ls.size(), length);
  if (ec != std::errc() || ptr != ls.data() + ls.size() || length < 1 ||
      length > kMaxCharacterLength)
    return fault("length must be a whole number from 1 to 32767");
  // A numeric variable always gets length 8, whatever valid length its row gave.
  v.length = v.type == 1 ? 8 : static_cast<int32_t>(length);
  if (r[3].size() > 256) return fault("label longer than 256 characters");
  // The label is kept untrimmed, unlike every other field.
  v.label = r[3];
  if (!parse_format(trim(r[4]), v)) return fault("format '" + trim(r[4]) + "' is invalid");
  return {};
}

}  // namespace

outcome load_meta(const std::filesystem::path& p, int fd, int64_t size, const std::string& csv,
                  std::vector<variable_info>& vars) {
  const std::string file = p.filename().string();
  // A sidecar left from an earlier data set of the name, after the CSV file was replaced or
  // restored by hand.
  const std::string stale = "; it does not fit " + csv + " as it stands: delete " + file +
                            " (the types are then read from the values) or rewrite it for the "
                            "variables of " + csv;
  const std::vector<std::string> header = {"name", "type", "length", "label", "format"};
  csv_reader reader(fd, size);
  reader.keep_fields(header.size());
  std::vector<std::string> r;
  size_t count = 0;
  outcome read;
  // The header is read before the first row, so row 1 is the first variable.
  bool header_ok = reader.next(r, count, read) && count == header.size();
  for (size_t j = 0; header_ok && j < header.size(); ++j)
    header_ok = same_name(trim(r[j]), header[j]);
  size_t described = 0;
  outcome first_fault;
  // Every row is read to count them, but once a row fails or the rows outnumber `vars`, later rows
  // are no longer checked; first_fault keeps the earliest failing row.
  while (read && reader.next(r, count, read))
    if (++described <= vars.size() && first_fault)
      first_fault = check_meta_row(file, described, r, count, vars[described - 1], stale);
  // The return order sets the precedence: I/O error, then CSV text, then header, then row count,
  // then the first bad row.
  if (reader.read_error() != 0) return outcome::failure(read_error_text(p.string(), reader.read_error()));
  if (!read) return read.in_file(file);
  if (!header_ok) return outcome::in_file(file, "the header must be name,type,length,label,format");
  if (described != vars.size())
    return outcome::failure(file + " describes " + std::to_string(described) +
                            " variables, the data set has " + std::to_string(vars.size()) +
                            stale);
  return first_fault;
}

std::string format_text_of(const variable_info& v) {
  // The name or the width makes a format; with neither, no text is written, so a parsed "." gives
  // back "".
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
  // A leading '$' belongs to the name and counts toward its eight characters.
  if (text[0] == '$') ++i;
  while (i < text.size() && (std::isalpha(static_cast<unsigned char>(text[i])) || text[i] == '_'))
    ++i;
  if (i > 8) return false;
  v.format_name = upper(text.substr(0, i));
  long w = 0, d = 0;
  size_t j = i;
  // Stopping at 100000 keeps `w` from overflowing: with "1234567." the loop stops on the '7',
  // which then fails the '.' check.
  while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j])) && w < 100000)
    w = w * 10 + (text[j++] - '0');
  if (j >= text.size() || text[j] != '.') return false;
  ++j;
  while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j])) && d < 100000)
    d = d * 10 + (text[j++] - '0');
  // Example: "BEST12." gives name BEST, width 12 and decimals 0, and "8.6" gives no name, width 8
  // and decimals 6.
  if (j != text.size() || w > 32767 || d > 99) return false;
  v.format_width = static_cast<int32_t>(w);
  v.format_decimals = static_cast<int32_t>(d);
  return true;
}

}  // namespace zoq::host
