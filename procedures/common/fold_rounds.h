#pragma once
// Spelled rows folded on several threads, a round of rows at a time, into the table the one-thread
// fold fills: the same patterns in the order of their first rows, the same counts and the same
// row patterns. In a round the rows are spelled by ranges of rows side by side, each range's kept
// rows put in order by the thread that is to take their cells; then each thread takes its rows,
// range after range, and lists the cells it met first; the lists, merged by row over ranges of
// the round side by side, number the new patterns as the rows would one by one. A thread takes
// the cells of pages of the table of its own. The memory a round writes first is faulted in ahead,
// a huge page by one thread.
#include <cstdint>

#include "procedures/common/patterns.h"

namespace zoq::proc {

class spelled_rounds {
 public:
  static constexpr int32_t kRoundRows = 1 << 20;

  // Rounds of up to `round_rows` rows (a multiple of spelled_rows::kRows) of a data set of `nobs`;
  // null where `threads` is below 2, the host lends no threads or the table does not take rounds.
  static spelled_rounds* make(const spelled_rows* rows, const pattern_table& table,
                              int32_t threads, int64_t nobs, int32_t round_rows = kRoundRows);
  static void release(spelled_rounds* rounds);
  int32_t round_rows() const { return round_rows_; }
  // Rows from..from+n-1 (n at most round_rows()) folded as spelled_rows::fold folds them block
  // by block. False, nothing taken or counted, where a block cannot be spelled or the rows kept
  // would pass INT32_MAX: the caller reads the round block by block, which says what it finds.
  bool fold(const column_values* columns, int64_t from, int32_t n, int32_t nanswers,
            bool unanswered_out, pattern_table& table, spelled_rows::counts& c, bool& missing);

 private:
  static constexpr int32_t kPieceRows = 1 << 12;  // rows a spelling task takes
  static constexpr int32_t kMostParts = 64;        // threads a round takes at most
  struct piece {
    spelled_rows::counts c;
    uint64_t seen;
    bool stray;
  };
  // The part that takes a cell: by the cell's page of the table (512 cells), hashed, so that
  // each part has about as many pages as any other.
  static uint32_t cell_part(uint64_t cell, uint32_t parts) {
    const uint32_t page = static_cast<uint32_t>(cell >> 9) * 0x9E3779B1u;
    return static_cast<uint32_t>((uint64_t{page} * parts) >> 32);
  }
  void spell_piece(int32_t j) const;
  void take_parts(pattern_table& table, int32_t pieces) const;
  void number_firsts(pattern_table& table) const;

  const spelled_rows* rows_ = nullptr;
  int32_t threads_ = 0, round_rows_ = 0;
  // The round at hand, for the tasks.
  const column_values* columns_ = nullptr;
  int64_t from_ = 0;
  int32_t n_ = 0, nanswers_ = 0;
  bool unanswered_out_ = false;
  // (round_rows): a piece's kept rows as words (cell, place in the round) from the piece's first
  // row on, by part, in order within each.
  uint64_t* by_part_ = nullptr;
  piece* pieces_ = nullptr;     // (round_rows / kPieceRows, rounded up)
  int32_t* part_at_ = nullptr;  // (pieces, threads + 1): where each part's rows begin
  // (round_rows): each part's rows that met a cell first, from first_at_[part] on.
  uint64_t* firsts_ = nullptr;
  int32_t* first_at_ = nullptr;  // (threads)
  int32_t* listed_ = nullptr;    // (threads)
};

}  // namespace zoq::proc
