/*
 * Gathers rows into a pattern table and hands the finished table's arrays over. covariate_keys
 * places each covariate in a row's key: one byte, less the column's least value, for a one-byte
 * column, else 8 bytes. spelled_rows::make builds one code for each column and byte value. spell
 * adds those codes over a block of rows, and fold keeps some of the rows and passes their cells
 * and row numbers to the table. make must come before spell and fold, and release frees what make
 * took.
 */
#include "procedures/common/patterns.h"

#include <algorithm>
#include <new>

namespace zoq::proc {

void hand_over_patterns(pattern_table& table, bool use_freq, double*& freq, int64_t*& first_row) {
  // At least 1, so an empty table still gets arrays of its own.
  const int64_t n = table.size() > 0 ? table.size() : 1;
  freq = use_freq ? table.hand_over_totals() : nullptr;
  if (freq == nullptr) freq = allocate<double>(n);
  first_row = table.hand_over_first_rows();
  if (first_row == nullptr) first_row = allocate<int64_t>(n);
}

covariate_keys::covariate_keys(const column_values* columns, int32_t n, int64_t nobs,
                               int32_t start)
    : ncov(n) {
  at = allocate<int32_t>(n > 0 ? n : 1);
  low = allocate<int32_t>(n > 0 ? n : 1);
  radices = allocate<int32_t>(n > 0 ? n : 1);
  all_bytes = true;
  int32_t to = start;
  for (int32_t c = 0; c < n; ++c) {
    at[c] = to;
    if (columns[c].width != 1) {
      all_bytes = false;
      to += 8;
      continue;
    }
    // These starts leave least > most when every value is missing. For values 2 and 5 they give
    // low 2 and radix 4, so the key byte runs 0..3.
    int32_t least = INT8_MAX, most = INT8_MIN + 1;
    const auto* v = reinterpret_cast<const int8_t*>(columns[c].bytes);
    for (int64_t r = 0; r < nobs; ++r)
      if (v[r] != INT8_MIN) {
        least = v[r] < least ? v[r] : least;
        most = v[r] > most ? v[r] : most;
      }
    // A column of missing values only gives no byte any value.
    low[c] = least <= most ? least : 0;
    radices[c] = least <= most ? most - least + 1 : 1;
    to += 1;
  }
  bytes = to;
}

spelled_rows* spelled_rows::make(const pattern_table& table, const read_columns& columns,
                                 const int32_t* categories, int32_t nanswers,
                                 const covariate_keys& covariates) {
  const int32_t n = nanswers + covariates.ncov;
  // Spelling needs a spelled table, no record read and one-byte covariates. The column limit keeps
  // each 11-bit count field of a sum from overflowing.
  if (!table.spelled() || columns.record != nullptr || !covariates.all_bytes || n > kMostColumns)
    return nullptr;
  for (int32_t q = 0; q < nanswers; ++q)
    if (columns.columns[q].width != 1) return nullptr;
  // Placement new into host memory; release frees it with host_free, and no destructor runs.
  auto* rows = ::new (allocate<spelled_rows>(1)) spelled_rows;
  rows->codes_ = allocate<uint64_t>(int64_t{256} * n);
  rows->columns_ = n;
  for (int32_t q = 0; q < n; ++q) {
    uint64_t* code = rows->codes_ + int64_t{256} * q;
    const bool answer = q < nanswers;
    const int32_t c = q - nanswers;
    const auto place =
        static_cast<uint64_t>(table.place_value(answer ? q : covariates.at[c]));
    const int32_t low = answer ? 1 : covariates.low[c];
    const int32_t high = answer ? categories[q] : low + covariates.radices[c] - 1;
    for (int32_t b = 0; b < 256; ++b) {
      const int32_t x = static_cast<int8_t>(b);
      // A missing byte adds 1 to the missing-answer or missing-covariate count. An in-range byte
      // adds its value times the place: answers count from 1, covariates from low. Any other byte
      // adds 1 to the stray count.
      code[b] = x == INT8_MIN ? uint64_t{1} << (answer ? kMissingAt : kCovariateAt)
                : x >= low && x <= high
                    ? static_cast<uint64_t>(answer ? x : x - low) * place
                    : uint64_t{1} << kStrayAt;
    }
  }
  return rows;
}

void spelled_rows::release(spelled_rows* rows) {
  if (rows == nullptr) return;
  host().host_free(rows->codes_);
  host().host_free(rows);
}

bool spelled_rows::spell(const column_values* columns, int64_t from, int32_t n,
                         uint64_t* sums) const {
  // Two columns a pass: each pass loads and stores the sums once.
  int32_t q = columns_ % 2;
  // An odd count takes column 0 alone so the rest pair up; 5 columns go 0, then (1,2), then (3,4).
  if (q == 1) {
    const unsigned char* v = columns[0].bytes + from;
    for (int32_t r = 0; r < n; ++r) sums[r] = codes_[v[r]];
  } else {
    std::fill(sums, sums + n, uint64_t{0});
  }
  for (; q < columns_; q += 2) {
    const unsigned char* v = columns[q].bytes + from;
    const unsigned char* w = columns[q + 1].bytes + from;
    const uint64_t* code = codes_ + int64_t{256} * q;
    const uint64_t* next = code + 256;
    for (int32_t r = 0; r < n; ++r) sums[r] += code[v[r]] + next[w[r]];
  }
  uint64_t any = 0;
  for (int32_t r = 0; r < n; ++r) any |= sums[r];
  // OR-ing the sums leaves the stray field nonzero when any row has a stray byte.
  return ((any >> kStrayAt) & kFieldMask) == 0;
}

bool spelled_rows::fold(const column_values* columns, int64_t from, int32_t n, int32_t nanswers,
                        bool unanswered_out, pattern_table& table, counts& c, bool& missing) {
  // cell holds the sums and is then compacted in place. kept never passes i, so no unread sum is
  // overwritten.
  if (!spell(columns, from, n, cell)) return false;
  int32_t kept = 0;
  uint64_t seen = 0;  // the rows' sums or'ed: some row misses an answer where its field is not 0
  for (int32_t i = 0; i < n; ++i) {
    const uint64_t sum = cell[i];
    seen |= sum;
    // This stops the step before c.kept passes INT32_MAX, and only for a row that keeps would
    // count.
    if (c.kept == INT32_MAX && !covariate_missing(sum) &&
        !(unanswered_out && answers_missing(sum) == nanswers))
      stop_too_many_rows();
    if (!keeps(sum, nanswers, unanswered_out, c)) continue;
    cell[kept] = cell_of(sum);
    row[kept++] = from + i;
  }
  // The OR has a nonzero missing-answer field only when some row misses an answer.
  if (answers_missing(seen) > 0) missing = true;
  table.take_cells(cell, row, kept);
  return true;
}

}  // namespace zoq::proc
