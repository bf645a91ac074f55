#pragma once
// Data sets of the data directory: NAME.csv with an optional NAME.meta.csv sidecar.
#include <cstdint>
#include <cstdio>
#include <cstddef>
#include <filesystem>
#include <iterator>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace zoq::host {

// A data set name is one plain name; anything that could name another place is refused.
bool valid_data_set_name(std::string_view name);
bool valid_variable_name(std::string_view name);
// Case-insensitive ASCII comparison.
bool same_name(std::string_view a, std::string_view b);
std::string upper(std::string_view s);
std::string lower(std::string_view s);

// Names seen so far, compared as same_name does; a data set can have tens of thousands of
// variables, so looking each one up against all before it would be quadratic.
class name_set {
 public:
  // False when the name, in any case, is already in the set.
  bool insert(std::string_view name) { return seen_.insert(upper(name)).second; }

 private:
  std::unordered_set<std::string> seen_;
};

struct variable_info {
  std::string name;
  int32_t type = 1;  // 1 numeric, 2 character
  int32_t length = 8;
  std::string label;
  std::string format_name;  // upper case, empty for the plain w.d format
  int32_t format_width = 0;
  int32_t format_decimals = 0;
  // A column read as character without a sidecar although some of its cells are numbers: where
  // its first text that is no number stands (the observation, from 1; 0 when none), so that a statement
  // needing a number can say which cell made the column character.
  int64_t text_observation = 0;
  std::string text_found;
};

// The values of a numeric column in the narrowest of 1-, 2- and 4-byte integers that holds
// every value read so far (missing as the type's smallest value), else as doubles; reads give
// back the double that was stored, bit for bit (missing as a quiet NaN).
class numeric_column {
 public:
  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = double;
    using difference_type = std::ptrdiff_t;
    using pointer = const double*;
    using reference = double;
    iterator(const numeric_column* c, size_t i) : c_(c), i_(i) {}
    double operator*() const { return (*c_)[i_]; }
    iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator!=(const iterator& o) const { return i_ != o.i_; }
    bool operator==(const iterator& o) const { return i_ == o.i_; }

   private:
    const numeric_column* c_;
    size_t i_;
  };

  double operator[](size_t row) const;
  void push_back(double x);
  // The same as push_back of a whole number from 0 to 999999999, or of the missing value, without
  // the checks a double needs: most cells of a large file are one of these.
  void push_whole(int32_t v);
  void push_missing();
  size_t size() const { return bytes_.size() / width_; }
  bool empty() const { return bytes_.empty(); }
  size_t capacity() const { return bytes_.capacity() / width_; }
  void reserve(size_t n) { bytes_.reserve(n * width_); }
  void shrink_to_fit() { bytes_.shrink_to_fit(); }
  size_t width() const { return width_; }  // bytes per value: 1, 2, 4 or 8 (double)
  iterator begin() const { return {this, 0}; }
  iterator end() const { return {this, size()}; }

 private:
  void widen(size_t width);
  std::vector<unsigned char> bytes_;
  size_t width_ = 1;
};

// Column-wise contents of a data set; character columns hold their values untrimmed of nothing.
struct table {
  std::vector<variable_info> variables;
  std::vector<numeric_column> numbers;           // per variable; empty for character variables
  std::vector<std::vector<std::string>> texts;   // per variable; empty for numeric variables
  int64_t observations = 0;
};

// RFC 4180 records; returns an empty string or the error.
std::string parse_csv(std::string_view content, std::vector<std::vector<std::string>>& rows);
std::string csv_field(std::string_view text);
// Shortest text that reads back as the same double; whole numbers up to 2^53 in plain digits.
// Missing (NaN) is an empty cell.
std::string number_text(double value);
std::string format_text_of(const variable_info& v);
bool parse_format(std::string_view text, variable_info& v);

// Reads DIR/NAME.csv (and the sidecar when present) straight into typed columns. Numeric cells
// must be numbers or missing (empty or "."); infinities, NaN texts and magnitudes beyond the
// largest double are refused with the file, row, variable and text; magnitudes below the
// smallest double read as the nearest double (0 or a subnormal). Returns an empty string or
// the error.
std::string load_table(const std::filesystem::path& dir, std::string_view name, table& out);

// Writes a data set to temporary files beside its final place; commit() renames them into place,
// discard() (or destruction without commit) removes them. Several writers are committed as one
// by commit_together().
class table_writer {
 public:
  table_writer() = default;
  table_writer(const table_writer&) = delete;
  table_writer& operator=(const table_writer&) = delete;
  ~table_writer();

  std::string begin(const std::filesystem::path& dir, std::string_view name,
                    std::vector<variable_info> variables);
  // One cell per variable: numbers for numeric variables, texts for character ones.
  std::string write_row(const std::vector<double>& numbers, const std::vector<std::string>& texts);
  std::string finish();  // flushes and closes the temporary files
  std::string commit();
  void discard();
  bool active() const { return file_ != nullptr || finished_; }
  // After a commit: whether a data set of that name was replaced.
  bool replaced() const { return replaced_; }

 private:
  friend std::string commit_together(const std::vector<table_writer*>& writers);
  std::vector<variable_info> variables_;
  std::filesystem::path final_csv_, final_meta_, temp_csv_, temp_meta_;
  std::FILE* file_ = nullptr;
  int lock_csv_ = -1, lock_meta_ = -1;  // hold the temporary files' locks until commit or discard
  bool finished_ = false;
  bool replaced_ = false;
};

// Commits finished writers of one data directory all or none: under the directory's lock, the
// data sets they replace are kept as hidden backups and a journal names them, with the files the
// commit found and made, until every rename has been made; a failed rename restores them, and a
// commit cut short by a crash is rolled back by the next reader or writer of the directory, for
// each data set that nobody has written since. Returns an empty string or the error.
std::string commit_together(const std::vector<table_writer*>& writers);

// Removes zhost's temporary files of the data directory, older than `run_start`, that no writer
// holds locked (and rolls back a commit that a run left unfinished; the backups of a commit that
// cannot be rolled back stay). Returns how many were removed.
int sweep_stale_temporaries(const std::filesystem::path& dir,
                            std::filesystem::file_time_type run_start);

// Lines for the log on what this process found in data directories (unfinished commits rolled
// back or not), each given once; the lines not taken before.
std::vector<std::string> take_directory_notes();

// Removes the temporary files of this process when SIGINT or SIGTERM ends it; a signal that
// arrives, at whichever thread, while a commit is under way ends the process once it is done.
void remove_temporaries_on_signals();

// Test hook: replaces rename(2) in commits and their roll-backs, so that a test can fail any
// step of one.
using rename_function = int (*)(const char* from, const char* to);
void set_commit_rename(rename_function f);  // null restores rename(2)

}  // namespace zoq::host
