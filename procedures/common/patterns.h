#pragma once
// Identical rows gathered into patterns as DATA= is read. A latent class fit treats a row by its
// answers, group, covariates and weight alone, so rows alike in all of them are one pattern that
// counts as many times as its rows (or their FREQ) add up to: every sum of the fit then runs over
// patterns, and a file of 10^8 rows with few distinct answers costs what its patterns cost.
#include <cstdint>

#include "core/storage/key_patterns.h"
#include "procedures/common/frame.h"
#include "procedures/common/messages.h"
#include "procedures/common/tasks.h"

namespace zoq::proc {

// The patterns live in host memory, grown as they come; a request the host cannot meet, or more
// patterns than a table holds, ends the step.
struct host_memory {
  template <class T>
  static T* allocate(int64_t count) {
    return proc::allocate<T>(count);
  }
  static void release(void* block) { host().host_free(block); }
  [[noreturn]] static void too_many() { stop_too_many_rows(); }
};

using pattern_table = storage::key_patterns<host_memory>;

// The patterns' totals, as FREQ where `use_freq` (else zeros), and their first rows, taken from
// a finished table as they lie rather than copied into fresh memory, which the system would
// clear a page at a time first.
void hand_over_patterns(pattern_table& table, bool use_freq, double*& freq, int64_t*& first_row);

// The covariates' part of a row's key. A covariate the host holds in a column of one-byte
// integers (most 0/1 or few-valued covariates) takes one byte, its value less the column's least,
// which tells its values apart as their doubles do; the others take their 8 bytes. When every
// covariate takes a byte the key can spell its row's place (`radices`) instead of being hashed.
struct covariate_keys {
  int32_t ncov = 0;
  int32_t bytes = 0;       // of the key
  int32_t* at = nullptr;   // where covariate c begins in the key
  int32_t* low = nullptr;  // the least value of a one-byte column; unused for 8 bytes
  int32_t* radices = nullptr;  // values a one-byte covariate's byte spans; 0 for 8 bytes
  bool all_bytes = false;

  // Covariates c < ncov are columns[c] of `nobs` observations, laid from byte `start` of the key.
  covariate_keys(const column_values* columns, int32_t ncov, int64_t nobs, int32_t start);
  // Covariate c of observation `row` into the key; false, writing nothing, when missing.
  bool put(const column_values& column, int32_t c, int64_t row, unsigned char* key) const {
    if (radices[c] > 0) {
      const auto v = static_cast<int8_t>(column.bytes[row]);
      if (v == INT8_MIN) return false;
      key[at[c]] = static_cast<unsigned char>(v - low[c]);
      return true;
    }
    const double x = column.value(row);
    if (host().host_is_missing(x)) return false;
    std::memcpy(key + at[c], &x, 8);
    return true;
  }
  // Covariate c as the key holds it, the double the column gave.
  double get(int32_t c, const unsigned char* key) const {
    if (radices[c] > 0) return static_cast<double>(key[at[c]] + low[c]);
    double x;
    std::memcpy(&x, key + at[c], 8);
    return x;
  }
};

// table.finish() with the patterns' totals taken by ranges of them on up to `threads` threads.
inline void finish_patterns(pattern_table& table, int32_t threads) {
  table.settle();
  run_ranges(table.size(), threads, [&](int64_t begin, int64_t end) {
    table.finish_totals(static_cast<int32_t>(begin), static_cast<int32_t>(end));
  });
}

// The answers (the keys' first `nitems` bytes) and covariates of patterns 0..size()-1 into
// `items` and `covariates` column by column, and more(p, key) for what else the procedure keeps of
// pattern p's key; by ranges of patterns on up to `threads` threads, each pattern by one.
template <class More>
void unpack_patterns(const pattern_table& table, const covariate_keys& keys, int32_t nitems,
                     int32_t* items, double* covariates, int32_t threads, const More& more) {
  const int32_t n = table.size();
  run_ranges(n, threads, [&](int64_t begin, int64_t end) {
    for (auto p = static_cast<int32_t>(begin); p < end; ++p) {
      const unsigned char* key = table.key(p);
      table.unpack(p, nitems, items + p, n);
      for (int32_t c = 0; c < keys.ncov; ++c) covariates[p + int64_t{n} * c] = keys.get(c, key);
      more(p, key);
    }
  });
}

// The rows of a spelled table read a block at a time, where every column read is held in place
// in one byte a value: a row's cell is the sum of one code a column, looked up by its byte, with
// no key written and no call a row. A code holds what the byte adds to the cell, and counts of
// answers missing, of bytes that are no answer in range, and of covariates missing, in fields of
// their own that no sum overflows. Blocks with a byte that is no answer are left to the reader's
// row-by-row path, which names what it finds.
class spelled_rows {
 public:
  static constexpr int32_t kRows = 512;
  uint64_t cell[kRows];  // after spell(): the row's code sum
  int64_t row[kRows];

  // Null unless the answers' columns[0..nanswers) (categories[q] for column q) and the
  // covariates' columns that follow are all held in place in one byte, and `table` spells.
  static spelled_rows* make(const pattern_table& table, const read_columns& columns,
                            const int32_t* categories, int32_t nanswers,
                            const covariate_keys& covariates);
  // Gives back what make() took.
  static void release(spelled_rows* rows);
  // Rows from..from+n-1 (n at most kRows) of `columns` into sums[0..n); false when a byte among
  // them is neither an answer in range nor missing.
  bool spell(const column_values* columns, int64_t from, int32_t n, uint64_t* sums) const;
  // What a pass over the rows counts.
  struct counts {
    int64_t kept = 0, skipped = 0, all_missing = 0, kept_without_answers = 0;
  };
  // Rows from..from+n-1 (n at most kRows) of `columns` spelled and folded into `table`, each
  // counted: a row missing every one of its `nanswers` answers is left out where
  // `unanswered_out` (kept otherwise), one missing a covariate always; more than INT32_MAX rows
  // kept end the step. False, nothing taken, where the rows cannot be spelled: the reader's
  // row-by-row path reads them. `missing` is set where some row misses an answer.
  bool fold(const column_values* columns, int64_t from, int32_t n, int32_t nanswers,
            bool unanswered_out, pattern_table& table, counts& c, bool& missing);
  // Whether a row of code sum `sum` is kept (as fold keeps it), counted in `c` but for the limit
  // on rows kept, which the caller sees to.
  static bool keeps(uint64_t sum, int32_t nanswers, bool unanswered_out, counts& c) {
    const bool unanswered = answers_missing(sum) == nanswers;
    if (unanswered) ++c.all_missing;
    if ((unanswered && unanswered_out) || covariate_missing(sum)) {
      ++c.skipped;
      return false;
    }
    ++c.kept;
    if (unanswered) ++c.kept_without_answers;
    return true;
  }
  // What the code sum of a row holds.
  static uint64_t cell_of(uint64_t sum) { return sum & 0xFFFFFFFFu; }
  static int32_t answers_missing(uint64_t sum) {
    return static_cast<int32_t>((sum >> kMissingAt) & kFieldMask);
  }
  static bool covariate_missing(uint64_t sum) { return (sum >> kCovariateAt) != 0; }

 private:
  // Fields of the code sums, above the cell (below 2^32, as a spelled table is).
  static constexpr int kMissingAt = 32, kStrayAt = 43, kCovariateAt = 54;
  static constexpr uint64_t kFieldMask = 0x7FF;
  static constexpr int32_t kMostColumns = 0x3FF;  // so that no field of a sum overflows
  uint64_t* codes_ = nullptr;  // (256, columns)
  int32_t columns_ = 0;
};

// Every observation of `data` the host has, up to `nobs` of them a block of up to `rows` rows at a
// time where `block` is not null (read_block(from, n)), the rest row by row: read_row(k) for
// observation k (from 0), false to read no further.
template <class Block, class Row>
void read_observations(host_data_set* data, int64_t nobs, const spelled_rows* block,
                       const Block& read_block, const Row& read_row,
                       int32_t rows = spelled_rows::kRows) {
  const host_services& h = host();
  int64_t k = 0;
  while (true) {
    int32_t n = 0;
    bool ended = false;
    while (block != nullptr && n < rows && k + n < nobs) {
      if (h.host_read_next_observation(data) == 0) {
        ended = true;
        break;
      }
      ++n;
    }
    if (n > 0) read_block(k, n);
    k += n;
    if (ended) break;
    if (n == rows) continue;
    if (h.host_read_next_observation(data) == 0 || !read_row(k++)) break;
  }
}

}  // namespace zoq::proc
