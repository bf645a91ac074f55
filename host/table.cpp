#include "host/table.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>

#include "host/csv.h"
#include "host/digest.h"
#include "host/directory.h"
#include "host/journal.h"
#include "host/names.h"
#include "host/plain_records.h"
#include "host/sidecar.h"
#include "platform/always_inline.h"

namespace zoq::host {
namespace {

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
  // from_chars takes a '-' but no '+'; one sign only, so "+-1" stays text like "-+1".
  if (*first == '+' && last - first > 1 && first[1] != '-') ++first;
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

// The text a stored value of a column without a sidecar stands for unless its cell was kept:
// the digits of a whole number the plain path reads, else the shortest text that reads back as
// the value; a missing value is an empty cell. At most 24 bytes.
size_t spelling(double x, char* buf) {
  if (std::isnan(x)) return 0;
  const auto [end, ec] = x >= 0 && x <= 999999999 && x == std::trunc(x)
                             ? std::to_chars(buf, buf + 32, static_cast<int32_t>(x))
                             : std::to_chars(buf, buf + 32, x);
  return ec == std::errc() ? static_cast<size_t>(end - buf) : 0;
}


// The texts of the rows stored as numbers, as their cells held them.
void rebuild_texts(const numeric_column& numbers, const kept_cells& kept, size_t& longest,
                   std::vector<std::string>& texts) {
  char buf[32];
  size_t e = 0, from = 0;
  for (size_t r = 0; r < numbers.size(); ++r) {
    if (e < kept.rows.size() && static_cast<size_t>(kept.rows[e]) == r) {
      texts.emplace_back(kept.bytes, from, kept.ends[e] - from);
      from = kept.ends[e++];
    } else {
      texts.emplace_back(buf, spelling(numbers[r], buf));
    }
    longest = std::max(longest, texts.back().size());
  }
}

outcome row_error(const std::string& file, int64_t observation, size_t variable,
                  std::string message) {
  return outcome::in_row(file, outcome::rows::observations, observation,
                         static_cast<int64_t>(variable), std::move(message));
}

// `variable` counts from 1.
outcome cell_error(const std::string& file, int64_t observation, size_t variable,
                   const variable_info& v, const std::string& text, const char* what) {
  return row_error(file, observation, variable,
                   "the value '" + shown_text(text) + "' of variable " + v.name + " is " + what);
}

// The variables named by the header row.
outcome read_header(csv_reader& reader, const std::string& file,
                    std::vector<variable_info>& variables) {
  std::vector<std::string> fields;
  size_t count = 0;
  outcome err;
  if (!reader.next(fields, count, err))
    return err ? outcome::in_file(file, "no header row") : err.in_file(file);
  if (count > kMaxColumns)
    return outcome::in_file(file, "the header names more than " + std::to_string(kMaxColumns) +
                                      " variables");
  name_set names;
  for (size_t j = 0; j < count; ++j) {
    const std::string nm = trim(fields[j]);
    if (!valid_variable_name(nm)) {
      // What many spreadsheets write where a comma is the decimal mark.
      const bool semicolons = count == 1 && nm.find(';') != std::string::npos;
      return outcome::in_file(file, "'" + nm + "' is not a valid variable name" +
                                        (semicolons ? "; fields are separated by commas, not "
                                                      "semicolons (save the file as comma-separated "
                                                      "values)"
                                                    : ""));
    }
    if (!names.insert(nm)) return outcome::in_file(file, "variable " + nm + " appears twice");
    variable_info v;
    v.name = nm;
    variables.push_back(v);
  }
  return {};
}

// Empty cells and short runs of digits, most cells of a large file, read without the parser;
// false leaves the cell to it.
inline ZOQ_ALWAYS_INLINE bool store_plain_number(std::string_view cell, column_state& c,
                                                      numeric_column& numbers) {
  if (cell.empty()) {
    numbers.push_missing();
    return true;
  }
  if (cell.size() > 9) return false;
  int64_t whole = 0;
  for (const char ch : cell) {
    if (ch < '0' || ch > '9') return false;
    whole = whole * 10 + (ch - '0');
  }
  if (cell[0] == '0' && cell.size() > 1 && c.keeping) [[unlikely]]
    keep_cell(c, numbers.size(), cell);
  c.any_number = true;
  numbers.push_whole(static_cast<int32_t>(whole));
  return true;
}

outcome store_text(const std::string& file, int64_t observation, size_t variable,
                   const std::string& cell, column_state& c, variable_info& v,
                   std::vector<std::string>& texts);

// One cell of a column read as numbers; a text cell of an inferred column makes it character,
// its numbers turned into the texts they were read from, or dropped to be read again.
// `variable` counts from 1.
outcome store_number(const std::string& file, int64_t observation, size_t variable,
                     const std::string& cell, column_state& c, variable_info& v,
                     numeric_column& numbers, std::vector<std::string>& texts, bool& read_again) {
  if (store_plain_number(cell, c, numbers)) return {};
  double x;
  const cell_kind kind = classify_number(cell, x);
  if (c.keeping && kind != cell_kind::text && !spelled_as_written(cell))
    keep_cell(c, numbers.size(), cell);
  switch (kind) {
    case cell_kind::number:
      c.any_number = true;
      break;
    case cell_kind::missing:
      break;
    case cell_kind::not_finite:
      if (!c.inferred)
        return cell_error(file, observation, variable, v, cell, "not a finite number");
      if (c.not_finite_observation == 0) {
        c.not_finite_observation = observation;
        c.not_finite_text = cell;
      }
      break;
    case cell_kind::text:
      if (!c.inferred) return cell_error(file, observation, variable, v, cell, "not a number");
      c.numeric = false;
      v.text_observation = observation;
      v.text_found = shown_text(cell);
      if (c.keeping) {
        c.keeping = false;
        texts.reserve(c.rows_reserved);
        rebuild_texts(numbers, c.kept, c.longest, texts);
        numbers = numeric_column{};
        c.kept = kept_cells{};
        return store_text(file, observation, variable, cell, c, v, texts);
      }
      c.collect = false;
      read_again = true;
      numbers = numeric_column{};
      return {};
  }
  numbers.push_back(x);
  return {};
}

outcome store_text(const std::string& file, int64_t observation, size_t variable,
                   const std::string& cell, column_state& c, variable_info& v,
                   std::vector<std::string>& texts) {
  if (c.inferred) {
    double x;
    const cell_kind k = classify_number(cell, x);
    if (k == cell_kind::number) c.any_number = true;
    if (k == cell_kind::text && v.text_observation == 0) {
      v.text_observation = observation;
      v.text_found = shown_text(cell);
    }
  } else if (cell.size() > static_cast<size_t>(v.length)) {
    return row_error(file, observation, variable,
                     "the value of " + v.name + " is longer than its length " +
                         std::to_string(v.length));
  }
  c.longest = std::max(c.longest, cell.size());
  texts.push_back(cell);
  return {};
}

// One pass over the rows below the header, storing the cells of the columns still collected;
// `read_again` is set when a column turned out to be character. `bytes` tells what a pass that
// ended well read.
outcome read_rows(csv_reader& reader, const std::string& file, table& out,
                  std::vector<column_state>& cols, bool& read_again, byte_digest& bytes) {
  const size_t nv = out.variables.size();
  std::vector<std::string> fields;
  std::vector<std::string_view> cells;
  std::string cell;
  size_t count = 0;
  outcome err;
  reader.keep_fields(nv);
  reader.read_ahead();
  // Records below the header are numbered from 1, as observations are in every message.
  int64_t record = 0;
  int64_t blank_record = 0;  // first of a run of blank lines not yet known to be inside the file
  int64_t observations = 0;
  plain_records plain_reader;
  // Records read by the general path before plain records are tried again: a file whose records
  // are seldom plain costs little more than the general path.
  int64_t general = 0;
  while (true) {
    if (general > 0) {
      --general;
    } else if (blank_record == 0 &&
               std::all_of(cols.begin(), cols.end(),
                           [](const column_state& c) { return c.collect && c.numeric; })) {
      const std::string_view text = reader.plain_bytes();
      size_t used = 0;
      const int64_t plain = plain_reader.read(text, cols, out.numbers, used);
      reader.take_plain(used, plain);
      record += plain;
      observations += plain;
      if (plain > 0) continue;
      if (!text.empty()) general = 16;
    }
    if (!reader.next_plain(cells, count)) {
      if (!reader.next(fields, count, err)) {
        if (!err) return err.in_file(file);
        break;
      }
      const size_t kept = std::min(count, nv);
      if (cells.size() < kept) cells.resize(kept);
      for (size_t j = 0; j < kept; ++j) cells[j] = fields[j];
    }
    ++record;
    // Blank lines at the end of a file are no observations (with one variable they read as
    // missing values, so they are kept there).
    if (nv > 1 && count == 1 && cells[0].empty()) {
      if (blank_record == 0) blank_record = record;
      continue;
    }
    if (blank_record != 0 || count != nv)
      return row_error(file, blank_record != 0 ? blank_record : record, 0,
                       std::to_string(blank_record != 0 ? 1 : count) +
                           " fields where the header has " + std::to_string(nv));
    ++observations;
    for (size_t j = 0; j < nv; ++j) {
      column_state& c = cols[j];
      if (!c.collect) continue;
      if (c.numeric && store_plain_number(cells[j], c, out.numbers[j])) continue;
      cell.assign(cells[j]);
      err = c.numeric ? store_number(file, record, j + 1, cell, c, out.variables[j],
                                     out.numbers[j], out.texts[j], read_again)
                      : store_text(file, record, j + 1, cell, c, out.variables[j], out.texts[j]);
      if (!err) return err;
    }
  }
  out.observations = observations;
  bytes = reader.digest();
  return {};
}

// The types and lengths the cells read decide, and storage trimmed to the rows.
outcome settle_columns(const std::string& file, table& out, std::vector<column_state>& cols) {
  for (size_t j = 0; j < out.variables.size(); ++j) {
    variable_info& v = out.variables[j];
    column_state& c = cols[j];
    if (c.numeric) {
      if (c.not_finite_observation != 0)
        return cell_error(file, c.not_finite_observation, j + 1, v, c.not_finite_text,
                          "not a finite number");
      v.type = 1;
      v.length = 8;
      v.text_observation = 0;
      v.text_found.clear();
      if (out.numbers[j].capacity() > out.numbers[j].size() + out.numbers[j].size() / 8)
        out.numbers[j].shrink_to_fit();
    } else {
      if (out.texts[j].capacity() > out.texts[j].size() + out.texts[j].size() / 8)
        out.texts[j].shrink_to_fit();
      if (!c.inferred) continue;
      v.type = 2;
      v.length = static_cast<int32_t>(c.longest);
      if (!c.any_number) {
        v.text_observation = 0;
        v.text_found.clear();
      }
    }
  }
  return {};
}

// What a write to a file changes in its status, whoever makes it: its size or its time of
// modification. Not its time of change, which a rename over its name sets too: a file renamed
// over the one being read (as commits replace data sets) leaves the open one as it was.
struct file_marks {
  int64_t size;
  timespec modified;

  explicit file_marks(const struct stat& st) : size(st.st_size), modified(st.st_mtim) {}
  static bool unchanged(int fd, const file_marks& then) {
    struct stat st{};
    return ::fstat(fd, &st) == 0 && file_marks(st).same(then);
  }
  bool same(const file_marks& o) const {
    return size == o.size && modified.tv_sec == o.modified.tv_sec &&
           modified.tv_nsec == o.modified.tv_nsec;
  }
};

std::atomic<read_pass_hook> g_pass_hook{nullptr};
std::atomic<bool> g_keep_cells{true};

// Whether every column collected holds one value per observation, as the procedures index them.
bool columns_filled(const table& t, const std::vector<column_state>& cols) {
  const auto n = static_cast<size_t>(t.observations);
  for (size_t j = 0; j < cols.size(); ++j)
    if (cols[j].numeric ? t.numbers[j].size() != n : t.texts[j].size() != n) return false;
  return true;
}

void call_pass_hook(int pass) {
  if (const read_pass_hook hook = g_pass_hook.load()) hook(pass);
}

outcome cannot_read(const std::filesystem::path& csv, int error) {
  return outcome::failure(read_error_text(csv.string(), error));
}

// The header read again by `reader` from the file's start: it must be the one read before.
outcome reread_header(int fd, const std::filesystem::path& csv,
                      const std::string& changed, const table& out, csv_reader& reader) {
  if (::lseek(fd, 0, SEEK_SET) != 0) return cannot_read(csv, errno);
  const size_t nv = out.variables.size();
  std::vector<std::string> fields;
  size_t count = 0;
  outcome err;
  bool same_header = reader.next(fields, count, err) && count == nv;
  for (size_t j = 0; same_header && j < nv; ++j) same_header = trim(fields[j]) == out.variables[j].name;
  if (reader.read_error() != 0) return cannot_read(csv, reader.read_error());
  return same_header ? outcome{} : outcome::failure(changed);
}

// The passes over the rows that the columns need: the one of `reader`, which read the header,
// and a second for the texts of columns that turned out
// to be character when their kept cells could not rebuild them. The file must read the same in
// each, its whole `marks.size` bytes, and its status must not change: a file written while it is
// read is refused, never read as a mix of what it held before and after.
outcome read_all_rows(int fd, const file_marks& marks, const std::filesystem::path& csv,
                      const std::string& changed, csv_reader& reader, table& out,
                      std::vector<column_state>& cols) {
  const std::string file = csv.filename().string();
  const size_t nv = out.variables.size();
  std::optional<csv_reader> again;
  byte_digest first;  // what the first pass read, which a second one must read again
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 1) {
      call_pass_hook(2);
      again.emplace(fd, marks.size);
      if (outcome header = reread_header(fd, csv, changed, out, *again); !header) return header;
    }
    bool read_again = false;
    byte_digest read;
    const int64_t observed = out.observations;
    csv_reader& passing = pass == 0 ? reader : *again;
    const outcome rows = read_rows(passing, file, out, cols, read_again, read);
    // A read that failed is said for what it is, not taken for a file that changed.
    if (passing.read_error() != 0) return cannot_read(csv, passing.read_error());
    const bool still = file_marks::unchanged(fd, marks);
    // A second pass cannot fail on bytes the first one read well.
    if (!rows) return still && pass == 0 ? rows : outcome::failure(changed);
    if (!still || static_cast<int64_t>(read.bytes()) != marks.size ||
        (pass == 1 && (read.value() != first.value() || out.observations != observed)))
      return outcome::failure(changed);
    first = read;
    if (!read_again) break;
    for (size_t j = 0; j < nv; ++j) {
      column_state& c = cols[j];
      c.collect = !c.numeric && out.texts[j].empty() && out.observations > 0;
      if (c.collect) out.texts[j].reserve(static_cast<size_t>(out.observations));
    }
  }
  if (!columns_filled(out, cols)) return outcome::failure(changed);
  return {};
}

}  // namespace

void set_read_pass_hook(read_pass_hook f) { g_pass_hook.store(f); }
void set_keep_cells(bool keep) { g_keep_cells.store(keep); }

outcome load_table(const data_directory& dir, std::string_view name, table& out,
                   directory_notes* notes) {
  out = table{};
  if (!valid_data_set_name(name))
    return outcome::failure(std::string("'").append(name).append("' is not a valid data set name"));
  const std::string stem = lower(name);
  const auto csv = dir.path() / (stem + ".csv");
  const auto meta = dir.path() / (stem + ".meta.csv");
  const std::string file = csv.filename().string();
  fd_closer csv_fd, meta_fd;
  int csv_error = 0, meta_error = 0;
  {
    int c = -1, m = -1;
    const outcome opened = open_data_set_files(dir, stem, c, m, csv_error, meta_error, notes);
    csv_fd.reset(c);
    meta_fd.reset(m);
    if (!opened)
      return outcome::failure("data set " + upper(name) + " cannot be read: " + opened.message());
  }
  // What stands at a name but cannot be opened is said for what it is, not taken for nothing.
  const auto not_opened = [&](const std::filesystem::path& p, int error) {
    return outcome::failure(
        "data set " + upper(name) + " cannot be read: " + p.string() +
        (error == kForeignLink
             ? std::string(" is a symbolic link of another user in a directory that other users "
                           "may write; it is not followed")
         : error == ENOENT || error == ELOOP
             ? std::string(" is a symbolic link that leads to no file")
             : std::string(" cannot be opened: ") + std::strerror(error)));
  };
  // A directory removed or renamed since its lock was taken holds none of its data sets.
  if ((csv_error != 0 || csv_fd.get() < 0 || meta_error != 0) && !dir.refusal().empty())
    return outcome::failure("data set " + upper(name) + " cannot be read: " + dir.refusal());
  if (csv_error != 0) return not_opened(csv, csv_error);
  struct stat st{};
  if (csv_fd.get() < 0 || ::fstat(csv_fd.get(), &st) != 0)
    return outcome::failure("data set " + upper(name) + " does not exist (" + csv.string() + ")");
  // A pipe, a device or a directory under the name is refused, not read or waited on.
  const auto not_regular = [&](const std::filesystem::path& p) {
    return outcome::failure("data set " + upper(name) + " cannot be read: " + p.string() +
                            " is not a regular file");
  };
  if (!S_ISREG(st.st_mode)) return not_regular(csv);
  const file_marks marks(st);
  const int64_t size = marks.size;
  if (meta_fd.get() >= 0 && (::fstat(meta_fd.get(), &st) != 0 || !S_ISREG(st.st_mode)))
    return not_regular(meta);
  // No data set is read without the sidecar whose name something holds: its types would be
  // guessed (an identifier 001 read as the number 1).
  if (meta_error != 0) return not_opened(meta, meta_error);
  const int64_t meta_size = st.st_size;
  const bool has_meta = meta_fd.get() >= 0;

  // The header and the rows are read in one pass, which must read the file's whole size.
  call_pass_hook(1);
  csv_reader reader(csv_fd.get(), size);
  if (outcome header = read_header(reader, file, out.variables); !header)
    return reader.read_error() != 0 ? cannot_read(csv, reader.read_error()) : header;
  const size_t nv = out.variables.size();
  const int64_t records = reader.records_estimate(size);
  if (has_meta)
    if (outcome sidecar = load_meta(meta, meta_fd.get(), meta_size, file, out.variables);
        !sidecar)
      return sidecar;

  std::vector<column_state> cols(nv);
  for (size_t j = 0; j < nv; ++j) {
    cols[j].inferred = !has_meta;
    cols[j].numeric = has_meta ? out.variables[j].type == 1 : true;
  }
  out.numbers.assign(nv, {});
  out.texts.assign(nv, {});
  // The records the first block holds, scaled to the file, size the columns. A record of nv
  // fields holds at least nv - 1 commas and a line break: what the bytes can hold bounds the
  // reservation, whatever the records turn out to be.
  const auto capacity = static_cast<size_t>(
      std::clamp<int64_t>(records, 0, size / static_cast<int64_t>(nv) + 1));
  // The cells a column keeps for its texts cost memory only while it stays numeric, as most do:
  // all columns together keep at most a quarter of the file's bytes (beyond 64 KiB a column), a
  // fraction of what their texts would take should they turn character (32 bytes a row and
  // more). A column that needs more is read again if it turns.
  const int64_t share = size / static_cast<int64_t>(nv) / 4;
  const size_t keep_budget =
      g_keep_cells.load() ? static_cast<size_t>(std::clamp<int64_t>(
                                share, int64_t{64} << 10, std::numeric_limits<uint32_t>::max()))
                          : 0;
  for (size_t j = 0; j < nv; ++j) {
    cols[j].keeping = cols[j].inferred && keep_budget > 0;
    cols[j].keep_budget = keep_budget;
    cols[j].rows_reserved = capacity;
    if (cols[j].numeric) out.numbers[j].reserve(capacity);
    else out.texts[j].reserve(capacity);
  }
  const std::string changed = "data set " + upper(name) + " changed while it was read (" + file + ")";
  {
    const column_prefault prefault(out.numbers);
    if (outcome rows =
            read_all_rows(csv_fd.get(), marks, csv, changed, reader, out, cols);
        !rows)
      return rows;
  }
  return settle_columns(file, out, cols);
}

}  // namespace zoq::host
