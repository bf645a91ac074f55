#pragma once
// Data sets of the data directory as typed columns: NAME.csv with an optional NAME.meta.csv
// sidecar that gives the variables their exact types.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "host/directory.h"
#include "host/outcome.h"

namespace zoq::host {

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

  double operator[](size_t row) const {
    // One byte a value, the width of most columns of answers, is read here without a call.
    if (width_ == 1) {
      const auto v = static_cast<int8_t>(bytes_[row]);
      return v == std::numeric_limits<int8_t>::min() ? std::numeric_limits<double>::quiet_NaN()
                                                     : static_cast<double>(v);
    }
    return wide_value(row);
  }
  void push_back(double x);
  // The same as push_back of a whole number from 0 to 999999999, or of the missing value, without
  // the checks a double needs: most cells of a large file are one of these.
  void push_whole(int32_t v);
  void push_missing();
  size_t size() const { return bytes_.size() / width_; }
  bool empty() const { return bytes_.empty(); }
  size_t capacity() const { return bytes_.capacity() / width_; }
  void reserve(size_t n);
  void shrink_to_fit() { bytes_.shrink_to_fit(); }
  size_t width() const { return width_; }  // bytes per value: 1, 2, 4 or 8 (double)
  iterator begin() const { return {this, 0}; }
  iterator end() const { return {this, size()}; }

 private:
  double wide_value(size_t row) const;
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

std::string format_text_of(const variable_info& v);
bool parse_format(std::string_view text, variable_info& v);

// Reads DIR/NAME.csv (and the sidecar when present) straight into typed columns. Numeric cells
// must be numbers or missing (empty or "."); infinities, NaN texts and magnitudes beyond the
// largest double are refused with the file, row, variable and text; magnitudes below the
// smallest double read as the nearest double (0 or a subnormal).
// A file that changes while it is read is refused: "data set NAME changed while it was read".
// What opening the data set found in the directory goes to `notes` (null: not wanted).
outcome load_table(const std::filesystem::path& dir, std::string_view name, table& out,
                   directory_notes* notes = nullptr);

// Test hook: called before each pass over a data set's rows with the pass's number (1, or 2 for
// the texts of columns that turned out to be character), so that a test can change the file
// between passes.
using read_pass_hook = void (*)(int pass);
void set_read_pass_hook(read_pass_hook f);  // null: none

}  // namespace zoq::host
