#include "host/dataset.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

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

bool parse_number(std::string_view cell, double& value) {
  const std::string t = trim(cell);
  if (t.empty() || t == ".") {
    value = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  const char* first = t.data();
  const char* last = t.data() + t.size();
  if (*first == '+') ++first;
  auto [ptr, ec] = std::from_chars(first, last, value);
  return ec == std::errc() && ptr == last;
}

bool read_file(const std::filesystem::path& p, std::string& content) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  content = ss.str();
  return !in.bad();
}

std::string load_meta(const std::filesystem::path& p, std::vector<variable_info>& vars) {
  std::string content;
  if (!read_file(p, content)) return "cannot read " + p.filename().string();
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
  if (content.size() >= 3 && content.substr(0, 3) == "\xEF\xBB\xBF") content.remove_prefix(3);
  if (content.empty()) return {};
  std::vector<std::string> row;
  std::string field;
  size_t i = 0;
  int64_t line = 1;
  const size_t n = content.size();
  while (true) {
    // One field.
    field.clear();
    if (i < n && content[i] == '"') {
      const int64_t opened = line;
      ++i;
      while (true) {
        if (i >= n) return "quoted field opened on line " + std::to_string(opened) + " never closes";
        const char c = content[i++];
        if (c == '"') {
          if (i < n && content[i] == '"') {
            field += '"';
            ++i;
          } else {
            break;
          }
        } else {
          if (c == '\n') ++line;
          field += c;
        }
      }
      if (i < n && content[i] != ',' && content[i] != '\n' && content[i] != '\r')
        return "text after a closing quote on line " + std::to_string(line);
    } else {
      while (i < n && content[i] != ',' && content[i] != '\n' && content[i] != '\r') {
        if (content[i] == '"') return "quote inside an unquoted field on line " + std::to_string(line);
        field += content[i++];
      }
    }
    row.push_back(field);
    if (i < n && content[i] == ',') {
      ++i;
      continue;
    }
    // End of record.
    if (i < n && content[i] == '\r') ++i;
    if (i < n && content[i] == '\n') ++i;
    ++line;
    rows.push_back(std::move(row));
    row.clear();
    if (i >= n) break;
  }
  return {};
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
  char buf[64];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, value);  // shortest exact round trip
  if (ec != std::errc()) return {};
  return std::string(buf, ptr);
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

std::string load_table(const std::filesystem::path& dir, std::string_view name, table& out) {
  out = table{};
  if (!valid_data_set_name(name)) return "'" + std::string(name) + "' is not a valid data set name";
  const std::string stem = lower(name);
  const auto csv = dir / (stem + ".csv");
  std::error_code ec;
  if (!std::filesystem::is_regular_file(csv, ec))
    return "data set " + upper(name) + " does not exist (" + csv.string() + ")";
  std::string content;
  if (!read_file(csv, content)) return "cannot read " + csv.string();
  std::vector<std::vector<std::string>> rows;
  std::string err = parse_csv(content, rows);
  if (!err.empty()) return csv.filename().string() + ": " + err;
  if (rows.empty()) return csv.filename().string() + ": no header row";
  const auto& header = rows[0];
  for (size_t j = 0; j < header.size(); ++j) {
    const std::string nm = trim(header[j]);
    if (!valid_variable_name(nm))
      return csv.filename().string() + ": '" + nm + "' is not a valid variable name";
    for (size_t k = 0; k < j; ++k)
      if (same_name(out.variables[k].name, nm))
        return csv.filename().string() + ": variable " + nm + " appears twice";
    variable_info v;
    v.name = nm;
    out.variables.push_back(v);
  }
  const size_t nv = header.size();
  // Blank lines at the end of a file are no observations (with one variable they would read as
  // missing values, so they are kept there).
  while (nv > 1 && rows.size() > 1 && rows.back().size() == 1 && rows.back()[0].empty())
    rows.pop_back();
  for (size_t r = 1; r < rows.size(); ++r)
    if (rows[r].size() != nv)
      return csv.filename().string() + " row " + std::to_string(r + 1) + ": " +
             std::to_string(rows[r].size()) + " fields where the header has " +
             std::to_string(nv);
  const auto meta = dir / (stem + ".meta.csv");
  const bool has_meta = std::filesystem::is_regular_file(meta, ec);
  if (has_meta) {
    err = load_meta(meta, out.variables);
    if (!err.empty()) return err;
  }
  const size_t nobs = rows.size() - 1;
  out.observations = static_cast<int64_t>(nobs);
  out.numbers.assign(nv, {});
  out.texts.assign(nv, {});
  for (size_t j = 0; j < nv; ++j) {
    variable_info& v = out.variables[j];
    if (!has_meta) {
      // Without a sidecar a column is numeric when every cell reads as a number or missing.
      bool numeric = true;
      double x;
      for (size_t r = 1; r <= nobs && numeric; ++r) numeric = parse_number(rows[r][j], x);
      v.type = numeric ? 1 : 2;
      v.length = 8;
      if (!numeric) {
        size_t longest = 1;
        for (size_t r = 1; r <= nobs; ++r) longest = std::max(longest, rows[r][j].size());
        if (longest > static_cast<size_t>(kMaxCharacterLength))
          return csv.filename().string() + ": a value of " + v.name + " exceeds 32767 bytes";
        v.length = static_cast<int32_t>(longest);
      }
    }
    if (v.type == 1) {
      auto& col = out.numbers[j];
      col.resize(nobs);
      for (size_t r = 1; r <= nobs; ++r)
        if (!parse_number(rows[r][j], col[r - 1]))
          return csv.filename().string() + " row " + std::to_string(r + 1) + ": the value of " +
                 v.name + " is not a number";
    } else {
      auto& col = out.texts[j];
      col.resize(nobs);
      for (size_t r = 1; r <= nobs; ++r) {
        if (rows[r][j].size() > static_cast<size_t>(v.length))
          return csv.filename().string() + " row " + std::to_string(r + 1) + ": the value of " +
                 v.name + " is longer than its length " + std::to_string(v.length);
        col[r - 1] = std::move(rows[r][j]);
      }
    }
  }
  return {};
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
  std::string pattern = (dir / ("." + stem + ".csv.XXXXXX")).string();
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  const int fd = mkstemp(buf.data());
  if (fd < 0) return "cannot create a temporary file in " + dir.string();
  temp_csv_ = buf.data();
  file_ = fdopen(fd, "wb");
  if (file_ == nullptr) {
    ::close(fd);
    std::filesystem::remove(temp_csv_);
    temp_csv_.clear();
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
  const bool ok = std::fflush(file_) == 0 && std::fclose(file_) == 0;
  file_ = nullptr;
  if (!ok) return "cannot write " + temp_csv_.string();
  std::string meta = "name,type,length,label,format\n";
  for (const auto& v : variables_)
    meta += csv_field(v.name) + "," + (v.type == 1 ? "numeric" : "character") + "," +
            std::to_string(v.length) + "," + csv_field(v.label) + "," +
            csv_field(format_text_of(v)) + "\n";
  std::string pattern = final_meta_.parent_path() / ("." + final_meta_.filename().string() + ".XXXXXX");
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  const int fd = mkstemp(buf.data());
  if (fd < 0) return "cannot create a temporary file in " + final_meta_.parent_path().string();
  temp_meta_ = buf.data();
  std::FILE* f = fdopen(fd, "wb");
  if (f == nullptr) {
    ::close(fd);
    return "cannot open " + temp_meta_.string();
  }
  const bool written = std::fwrite(meta.data(), 1, meta.size(), f) == meta.size();
  const bool closed = std::fclose(f) == 0;
  if (!written || !closed) return "cannot write " + temp_meta_.string();
  finished_ = true;
  return {};
}

std::string table_writer::commit() {
  if (!finished_) return "data set was not finished";
  // mkstemp creates 0600 files; a data set should get the usual permissions.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  const auto perms = static_cast<std::filesystem::perms>(0666 & ~mask);
  std::error_code ec;
  std::filesystem::permissions(temp_csv_, perms, ec);
  std::filesystem::permissions(temp_meta_, perms, ec);
  std::filesystem::rename(temp_meta_, final_meta_, ec);
  if (ec) return "cannot rename " + temp_meta_.string() + ": " + ec.message();
  temp_meta_.clear();
  std::filesystem::rename(temp_csv_, final_csv_, ec);
  if (ec) return "cannot rename " + temp_csv_.string() + ": " + ec.message();
  temp_csv_.clear();
  finished_ = false;
  return {};
}

void table_writer::discard() {
  if (file_ != nullptr) {
    std::fclose(file_);
    file_ = nullptr;
  }
  std::error_code ec;
  if (!temp_csv_.empty()) std::filesystem::remove(temp_csv_, ec);
  if (!temp_meta_.empty()) std::filesystem::remove(temp_meta_, ec);
  temp_csv_.clear();
  temp_meta_.clear();
  finished_ = false;
}

}  // namespace zoq::host
