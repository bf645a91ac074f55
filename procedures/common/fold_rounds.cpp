#include "procedures/common/fold_rounds.h"

#include <algorithm>
#include <new>

#include "platform/huge_pages.h"
#include "procedures/common/tasks.h"

namespace zoq::proc {
namespace {

struct memory_block {
  const void* at;
  int64_t bytes;
};

// Fresh memory faulted in on up to `threads` threads ahead of its writers, each stretch of 2 MiB
// (a huge page) by one thread: threads that fault one huge page at once wait on each other, as
// the writers spread over a block's pages would.
void fault_in(const memory_block* blocks, int32_t n, int32_t threads) {
  constexpr uintptr_t kStretch = uintptr_t{1} << 21;
  struct stretch {
    uintptr_t begin, end;
  };
  stretch stretches[64];  // beyond them the writers fault the rest in
  int32_t count = 0;
  for (int32_t b = 0; b < n; ++b) {
    const auto at = reinterpret_cast<uintptr_t>(blocks[b].at);
    const uintptr_t end = at + static_cast<uintptr_t>(std::max<int64_t>(blocks[b].bytes, 0));
    for (uintptr_t from = at; blocks[b].at != nullptr && from < end && count < 64;) {
      const uintptr_t to = std::min(end, (from & ~(kStretch - 1)) + kStretch);
      stretches[count++] = {from, to};
      from = to;
    }
  }
  auto fault = [&](int32_t i) {
    platform::populate_for_writing(reinterpret_cast<const void*>(stretches[i].begin),
                                   stretches[i].end - stretches[i].begin);
  };
  run_tasks(count, threads, fault);
}

}  // namespace

spelled_rounds* spelled_rounds::make(const spelled_rows* rows, const pattern_table& table,
                                     int32_t threads, int64_t nobs, int32_t round_rows) {
  threads = std::min(threads, kMostParts);
  // A host that lends no threads reads the blocks one by one, which costs less on one thread.
  if (rows == nullptr || threads < 2 || !table.takes_rounds() || round_rows < 1 ||
      round_rows % spelled_rows::kRows != 0 || !HOST_OFFERS(&host(), host_run_tasks))
    return nullptr;
  // No round longer than the data set, in whole blocks.
  const int64_t blocks =
      (std::max<int64_t>(nobs, 1) + spelled_rows::kRows - 1) / spelled_rows::kRows;
  round_rows = static_cast<int32_t>(std::min<int64_t>(round_rows, blocks * spelled_rows::kRows));
  auto* r = ::new (allocate<spelled_rounds>(1)) spelled_rounds;
  r->rows_ = rows;
  r->threads_ = threads;
  r->round_rows_ = round_rows;
  const int32_t pieces = (round_rows + kPieceRows - 1) / kPieceRows;
  r->by_part_ = allocate<uint64_t>(round_rows);
  r->pieces_ = allocate<piece>(pieces);
  r->part_at_ = allocate<int32_t>(int64_t{pieces} * (threads + 1));
  // The table's cells and the rounds' words, which the first round touches throughout.
  int64_t cells = 0;
  const uint64_t* table_cells = table.cell_block(cells);
  const memory_block touched[] = {
      {table_cells, cells * int64_t{sizeof(uint64_t)}},
      {r->by_part_, int64_t{round_rows} * int64_t{sizeof(uint64_t)}}};
  fault_in(touched, 2, threads);
  r->firsts_ = allocate<uint64_t>(round_rows);
  r->first_at_ = allocate<int32_t>(threads);
  r->listed_ = allocate<int32_t>(threads);
  return r;
}

void spelled_rounds::release(spelled_rounds* r) {
  if (r == nullptr) return;
  const host_services& h = host();
  h.host_free(r->by_part_);
  h.host_free(r->pieces_);
  h.host_free(r->part_at_);
  h.host_free(r->firsts_);
  h.host_free(r->first_at_);
  h.host_free(r->listed_);
  h.host_free(r);
}

// Piece j's rows spelled and counted, its kept rows put as words (cell, place in the round) by
// the part that takes their cells; a block with a stray byte ends the piece.
void spelled_rounds::spell_piece(int32_t j) const {
  piece& p = pieces_[j];
  p = piece{};
  const int32_t begin = j * kPieceRows, end = std::min(n_, begin + kPieceRows);
  uint64_t kept[kPieceRows];
  int32_t k = 0;
  for (int32_t b = begin; b < end; b += spelled_rows::kRows) {
    const int32_t n = std::min(end - b, spelled_rows::kRows);
    uint64_t* sums = kept + (b - begin);
    if (!rows_->spell(columns_, from_ + b, n, sums)) {
      p.stray = true;
      return;
    }
    for (int32_t i = 0; i < n; ++i) {
      const uint64_t sum = sums[i];
      p.seen |= sum;
      if (spelled_rows::keeps(sum, nanswers_, unanswered_out_, p.c))
        kept[k++] = static_cast<uint64_t>(b + i) << 32 | spelled_rows::cell_of(sum);
    }
  }
  const auto parts = static_cast<uint32_t>(threads_);
  int32_t* at = part_at_ + int64_t{j} * (threads_ + 1);
  std::fill(at, at + threads_ + 1, 0);
  for (int32_t i = 0; i < k; ++i) ++at[cell_part(kept[i] & 0xFFFFFFFFu, parts) + 1];
  for (int32_t t = 0; t < threads_; ++t) at[t + 1] += at[t];
  int32_t put[kMostParts];
  std::copy(at, at + threads_, put);
  uint64_t* out = by_part_ + begin;
  for (int32_t i = 0; i < k; ++i) out[put[cell_part(kept[i] & 0xFFFFFFFFu, parts)]++] = kept[i];
}

// Each part's rows counted into the table, piece after piece, the cells it met first listed in
// row order; a part's list has room for all its rows.
void spelled_rounds::take_parts(pattern_table& table, int32_t pieces) const {
  int32_t room = 0;
  for (int32_t t = 0; t < threads_; ++t) {
    first_at_[t] = room;
    for (int32_t j = 0; j < pieces; ++j) {
      const int32_t* at = part_at_ + int64_t{j} * (threads_ + 1);
      room += at[t + 1] - at[t];
    }
  }
  auto take = [&](int32_t t) {
    int32_t listed = 0;
    uint64_t* firsts = firsts_ + first_at_[t];
    for (int32_t j = 0; j < pieces; ++j) {
      const int32_t* at = part_at_ + int64_t{j} * (threads_ + 1);
      listed += table.take_rows(by_part_ + int64_t{j} * kPieceRows + at[t], at[t + 1] - at[t],
                                firsts + listed);
    }
    listed_[t] = listed;
  };
  run_tasks(threads_, threads_, take);
}

// The parts' lists merged by row and numbered, by ranges of the round's rows side by side: a
// range's new patterns follow those of every row before it, as many as the lists hold there.
void spelled_rounds::number_firsts(pattern_table& table) const {
  const int32_t parts = threads_, ranges = 4 * threads_;
  auto number = [&](int32_t r) {
    const uint64_t low = static_cast<uint64_t>(int64_t{n_} * r / ranges) << 32;
    const uint64_t high = static_cast<uint64_t>(int64_t{n_} * (r + 1) / ranges) << 32;
    const uint64_t* head[kMostParts];
    const uint64_t* end[kMostParts];
    int32_t at = 0;
    for (int32_t t = 0; t < parts; ++t) {
      const uint64_t* list = firsts_ + first_at_[t];
      head[t] = std::lower_bound(list, list + listed_[t], low);
      end[t] = std::lower_bound(head[t], list + listed_[t], high);
      at += static_cast<int32_t>(head[t] - list);
    }
    while (true) {
      int32_t best = -1;
      for (int32_t t = 0; t < parts; ++t)
        if (head[t] < end[t] && (best < 0 || *head[t] < *head[best])) best = t;
      if (best < 0) break;
      table.number_firsts(head[best]++, 1, at++, from_);
    }
  };
  run_tasks(ranges, threads_, number);
}

bool spelled_rounds::fold(const column_values* columns, int64_t from, int32_t n,
                          int32_t nanswers, bool unanswered_out, pattern_table& table,
                          spelled_rows::counts& c, bool& missing) {
  columns_ = columns;
  from_ = from;
  n_ = n;
  nanswers_ = nanswers;
  unanswered_out_ = unanswered_out;
  const int32_t pieces = (n + kPieceRows - 1) / kPieceRows;
  auto spell = [this](int32_t j) { spell_piece(j); };
  run_tasks(pieces, threads_, spell);
  spelled_rows::counts round;
  uint64_t seen = 0;
  for (int32_t j = 0; j < pieces; ++j) {
    const piece& p = pieces_[j];
    if (p.stray) return false;
    round.kept += p.c.kept;
    round.skipped += p.c.skipped;
    round.all_missing += p.c.all_missing;
    round.kept_without_answers += p.c.kept_without_answers;
    seen |= p.seen;
  }
  if (c.kept + round.kept > INT32_MAX) return false;
  c.kept += round.kept;
  c.skipped += round.skipped;
  c.all_missing += round.all_missing;
  c.kept_without_answers += round.kept_without_answers;
  if (spelled_rows::answers_missing(seen) > 0) missing = true;

  table.settle();
  take_parts(table, pieces);
  int32_t firsts = 0;
  for (int32_t t = 0; t < threads_; ++t) firsts += listed_[t];
  table.make_room(firsts);
  memory_block fresh[3];
  const int32_t nfresh = table.pattern_blocks(firsts, fresh);
  fault_in(fresh, nfresh, threads_);
  number_firsts(table);
  if (table.wants_row_patterns()) {
    auto note = [&](int32_t j) {
      table.note_row_patterns(by_part_ + int64_t{j} * kPieceRows,
                              static_cast<int32_t>(pieces_[j].c.kept), from);
    };
    run_tasks(pieces, threads_, note);
  }
  table.end_round(round.kept, firsts);
  return true;
}

}  // namespace zoq::proc
