#pragma once
// Records of numbers read straight into the columns: most records of a large file hold nothing
// but empty cells, whole numbers and decimals, and are read here from the bytes at hand, their
// fields found by the separators' marks (core/simd/separators.h), without the general reader's
// copies of each cell.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/column.h"

namespace zoq::host {

// The cells of a column without a sidecar that their stored values do not spell ("007", "2.50",
// " 1", "."), in the order of their rows: with the values they give back every cell as it was,
// should the column turn out to be character.
struct kept_cells {
  std::string bytes;
  std::vector<int64_t> rows;
  std::vector<uint32_t> ends;  // where each cell's bytes end
  size_t used() const { return bytes.size() + rows.size() * (sizeof(int64_t) + sizeof(uint32_t)); }
};

// What the reader knows of a column while it reads. Without a sidecar a column is numeric while
// every cell reads as a number or missing; a column that turns out to be character after numbers
// were stored takes the texts of its earlier rows from their values and its kept cells, or, when
// the cells it kept passed their budget, from a second pass over the file.
struct column_state {
  bool inferred = false;
  bool numeric = true;
  bool collect = true;
  bool any_number = false;
  bool keeping = false;     // the cells its values do not spell are kept
  size_t keep_budget = 0;   // bytes the kept cells may take
  size_t rows_reserved = 0;  // texts to set aside when it turns character
  kept_cells kept;
  int64_t not_finite_observation = 0;
  std::string not_finite_text;
  size_t longest = 1;
};

// Keeps the cell of `row`; past the budget the column keeps nothing more, and would be read
// again should it turn character.
void keep_cell(column_state& c, size_t row, std::string_view cell);

// Whether `spelling` gives back `cell`, the text of a number, told from the text alone: a
// shortest text holds at most 15 significant digits, which every double keeps, without a leading
// or trailing zero, in fixed notation where that is no longer than the scientific one. False
// for some cells it does spell (17 digits, "1e-05"): those are kept for nothing, cheaper than
// writing every value's shortest text to compare.
bool spelled_as_written(std::string_view cell);

// Records whose cells are all empty, whole numbers of 1 to 9 digits without a leading zero, or
// numbers of at most 15 digits with a '-' or a decimal point ("-2", "0.8950"), read from `text`
// straight into the columns, each record checked whole before any cell is stored: the same
// values, kept cells and counts as the general path gives them cell by cell. Stops before the
// first record of anything else (a quote, a carriage return, a space, a '+', an exponent,
// another count of fields, or one that runs past the bytes at hand), which the general path then
// reads. Every column must be numeric and collected.
struct separator_piece;

class plain_records {
 public:
  // The records read; `used` says how many bytes they took.
  int64_t read(std::string_view text, std::vector<column_state>& cols,
               std::vector<numeric_column>& numbers, size_t& used);

 private:
  // Records whose values wait here before they go to the columns together: kBatch, or fewer
  // where that many would hold more than kBatchCells cells.
  static constexpr size_t kBatch = 256, kBatchCells = size_t{1} << 16;
  size_t batch_ = kBatch;
  int64_t read_digit_run(const char* p, size_t n, size_t& record, std::vector<column_state>& cols,
                         std::vector<numeric_column>& numbers);
  static void store_digit_run(const unsigned char* cells, size_t n, std::vector<column_state>& cols,
                              std::vector<numeric_column>& numbers);
  size_t read_fields(const char* p, size_t n, size_t record, size_t& batch, int64_t& records,
                     std::vector<column_state>& cols, std::vector<numeric_column>& numbers);
  size_t take_separators(const char* p, size_t n, size_t& at, size_t count,
                         separator_piece& piece, size_t& lines);
  size_t read_cells(const char* p, size_t count, size_t batch, size_t nv);
  void store(std::vector<column_state>& cols, std::vector<numeric_column>& numbers, size_t n);

  // Column j's values at j * batch_: a whole number, -1 for an empty cell, kDecimal for a number
  // in decimals_ whose text is in cells_, kSpelledDecimal for one whose value prints as that text.
  static constexpr int32_t kDecimal = -2, kSpelledDecimal = -3;
  std::vector<int32_t> values_;
  std::vector<double> decimals_;
  std::vector<std::string_view> cells_;
  std::vector<unsigned char> has_decimal_;  // per column, in the batch
  std::vector<uint64_t> marks_, others_;  // of the separators, and of the other bytes
  // The separators of the records under way, after the one before the first (seps_[0]), and
  // the line breaks among them; the first record with a decimal, per column.
  std::vector<size_t> seps_, breaks_, first_decimal_;
  std::vector<unsigned char> digit_column_, cell_value_;
  std::vector<unsigned char> decimal_column_;  // that held a decimal in the batch before  // whose cells in the batch before were a digit or none
  std::vector<unsigned char> run_;  // the cells of a run of digit records, in the file's order
};

}  // namespace zoq::host
