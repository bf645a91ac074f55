// Rows alike in a key of bytes gathered into patterns, in the order their first rows came, each
// with the total of the counts its rows brought. The procedures fold a data set's rows with it as
// they read them, and the library the cases of a covariate test's refits: one folding, so both
// see the same patterns in the same order, and their sums run in that order.
// Header only: the procedures take it without linking the library.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace zoq::storage {

// Memory is where the table's storage comes from: Memory::allocate<T>(count) returns `count`
// zero-filled elements or does not return (it throws or ends the step), Memory::release(block)
// gives a block back, and Memory::too_many() does not return either, for a table past 2^31 - 1
// patterns.
template <class Memory>
class key_patterns {
 public:
  // Rows of key_bytes bytes each; without folding every row is a pattern of its own (the key is
  // still kept, so the reader has one way to hand rows on). With `row_patterns`, row r's entry
  // receives 1 + its pattern.
  void start(int32_t key_bytes, bool folding, int32_t* row_patterns) {
    release();
    key_bytes_ = key_bytes;
    folding_ = folding;
    row_patterns_ = row_patterns;
    ring_keys_ = Memory::template allocate<unsigned char>(int64_t{kAhead} *
                                                         (key_bytes > 0 ? key_bytes : 1));
  }
  // Before the first row: when every key byte is a digit below its radix (one per byte) and the
  // radices multiply to at most max_cells, a row finds its pattern at the number its digits
  // spell, in a table of that many cells, instead of by hash; with unit_counts every count is 1
  // and is kept in that cell too. Rows then cost one fetch from memory rather than two or three.
  void spell_keys(const int32_t* radices, int64_t max_cells, bool unit_counts);
  // spell_keys for keys that are answers, a byte each from 0 (missing) to the categories of its
  // item (categories[q % nitems] for byte q), followed by `ncodes` bytes each below its radix
  // codes[i], in a table of at most as many cells as the data set's `nobs` rows, or 4096, and
  // never more than 2^22.
  void spell_answers(const int32_t* categories, int32_t nitems, int64_t nobs, bool unit_counts,
                     const int32_t* codes = nullptr, int32_t ncodes = 0);
  // Pattern p's answers (the key's first `answers` bytes) into items[stride * q] for q below
  // `answers`: a stride of the patterns' count lays them column by column.
  void unpack(int32_t p, int32_t answers, int32_t* items, int64_t stride) const {
    const unsigned char* k = key(p);
    for (int32_t q = 0; q < answers; ++q) items[stride * q] = k[q];
  }
  // Where the next row's key is to be written, in the ring of rows not yet placed, so that a
  // reader writes each key once; the key stays there until take() or the next call. Rows are
  // placed a few rows later, so that the table's memory is fetched while other rows are hashed;
  // finish() places the last ones.
  unsigned char* next_key() {
    const int32_t at = static_cast<int32_t>(taken_ % kAhead);
    if (taken_ - placed_ == kAhead) place(at);
    return ring_key(at);
  }
  // Takes the row whose key was written at next_key(), which adds `count` to its pattern's
  // total. A row not taken leaves no trace.
  void take(double count, int64_t row);
  // The same with the key copied from `key`.
  void add(const unsigned char* key, double count, int64_t row) {
    unsigned char* slot = next_key();
    if (key_bytes_ > 0) std::memcpy(slot, key, static_cast<size_t>(key_bytes_));
    take(count, row);
  }
  // Whether rows find their patterns by the cells their keys spell (spell_keys took).
  bool spelled() const { return cells_ != nullptr; }
  // In a spelled table, what a digit of key byte q adds to the cell a key spells.
  int64_t place_value(int32_t q) const { return place_values_[q]; }
  // A cell's digits are read off by multiplying with about 2^64 / place value rather than by
  // dividing, a tenth of take_cells: exact for dividends and divisors below 2^32, as a spelled
  // table's cells and place values are. A divisor of 1, which has no such reciprocal, takes 0.
  static uint64_t reciprocal(uint64_t divisor) {
    return divisor > 1 ? ~uint64_t{0} / divisor + 1 : 0;
  }
  static uint64_t quotient(uint64_t dividend, uint64_t reciprocal) {
    if (reciprocal == 0) return dividend;
    return static_cast<uint64_t>((static_cast<unsigned __int128>(reciprocal) * dividend) >> 64);
  }
  // Rows of a spelled table taken as take(1, rows[i]) would take them, in order, each with a
  // key spelling cells[i]: a reader that spells cells a block at a time writes no key, and a new
  // pattern's key is read off its cell's digits.
  void take_cells(const uint64_t* cells, const int64_t* rows, int32_t n);
  // Rows of a spelled table with unit counts taken a round at a time on several threads, with
  // what take_cells would leave after taking them in order. A row is a word: its cell in the low
  // half, its place in the round in the high half. A round: settle() (one thread); take_rows()
  // side by side, each thread on rows of cells no other thread takes; make_room() for the new
  // patterns; number_firsts() over ranges of them, in the order of their first rows, side by
  // side; where asked, note_row_patterns() over ranges of the rows side by side; end_round().
  bool takes_rounds() const { return cells_ != nullptr && unit_counts_; }
  void settle() {
    while (placed_ < taken_) place(static_cast<int32_t>(placed_ % kAhead));
  }
  // Rows counted into their cells; those whose cell had no pattern listed in `firsts`, in order,
  // and their cells held for number_firsts. Returns how many.
  int32_t take_rows(const uint64_t* words, int32_t n, uint64_t* firsts);
  bool wants_row_patterns() const { return row_patterns_ != nullptr; }
  // A spelled table's cells, (cells) of them, for a reader that has their pages faulted in on
  // several threads ahead of the rows.
  const uint64_t* cell_block(int64_t& cells) const {
    cells = cells_ != nullptr ? cell_count_ : 0;
    return cells_;
  }
  // Where the next `firsts` patterns' keys, totals and first rows will lie: block i from at[i]
  // (a void*) of bytes[i] bytes into out[i] as {at, bytes}; returns how many.
  template <class Block>
  int32_t pattern_blocks(int32_t firsts, Block* out) const {
    out[0] = {keys_ + int64_t{size_} * key_bytes_, int64_t{firsts} * key_bytes_};
    out[1] = {totals_ + size_, int64_t{firsts} * int64_t{sizeof(double)}};
    out[2] = {first_rows_ + size_, int64_t{firsts} * int64_t{sizeof(int64_t)}};
    return 3;
  }
  void make_room(int64_t firsts) {
    while (capacity_ - int64_t{size_} < firsts) grow_patterns(static_cast<int32_t>(
        std::min<int64_t>(int64_t{size_} + firsts, INT32_MAX)));
  }
  // Patterns size() + at ... for the rows `firsts[0..n)`, the round's first row being `row0`.
  void number_firsts(const uint64_t* firsts, int32_t n, int32_t at, int64_t row0) {
    for (int32_t i = 0; i < n; ++i) {
      const uint64_t word = firsts[i], cell = word & 0xFFFFFFFFu;
      const int32_t found = size_ + at + i;
      write_cell_key(found, cell);
      totals_[found] = 0;
      first_rows_[found] = row0 + static_cast<int64_t>(word >> 32);
      cells_[cell] = (cells_[cell] & ~uint64_t{0xFFFFFFFFu}) | static_cast<uint32_t>(found + 1);
    }
  }
  void note_row_patterns(const uint64_t* words, int32_t n, int64_t row0) const {
    for (int32_t i = 0; i < n; ++i)
      row_patterns_[row0 + static_cast<int64_t>(words[i] >> 32)] =
          static_cast<int32_t>(cells_[words[i] & 0xFFFFFFFFu] & 0xFFFFFFFFu);
  }
  void end_round(int64_t kept, int32_t firsts) {
    size_ += firsts;
    taken_ += kept;
    placed_ += kept;
  }
  void finish() {
    settle();
    finish_totals(0, size_);
  }
  // finish() in parts: settle(), then the totals of patterns begin..end-1 for every range of them,
  // side by side where a caller runs them so.
  void finish_totals(int32_t begin, int32_t end) {
    // Each pattern's cell fetched ahead, as take_cells fetches the rows'.
    if (cells_ != nullptr && unit_counts_)
      for (int32_t p = begin; p < end; ++p) {
        if (p + kFetchAhead < end) __builtin_prefetch(&cells_[spell(key(p + kFetchAhead))]);
        totals_[p] = static_cast<double>(cells_[spell(key(p))] >> 32);
      }
  }
  int32_t size() const { return size_; }
  const unsigned char* key(int32_t p) const { return keys_ + int64_t{p} * key_bytes_; }
  double total(int32_t p) const { return totals_[p]; }
  // The row (as take() was given it) that brought pattern p first.
  int64_t first_row(int32_t p) const { return first_rows_[p]; }
  // After finish(): the totals, or the first rows, of patterns 0..size()-1 at the front of a
  // block from Memory that the caller now owns, so that it keeps them without copying them into
  // fresh memory; total() or first_row() are not to be asked after.
  double* hand_over_totals() { return handed_over(totals_); }
  int64_t* hand_over_first_rows() { return handed_over(first_rows_); }
  // Gives the table's memory back.
  void release() {
    give_back(place_values_);
    give_back(reciprocals_);
    give_back(cells_);
    unit_counts_ = false;
    give_back(keys_);
    give_back(totals_);
    give_back(first_rows_);
    give_back(slots_);
    give_back(ring_keys_);
    size_ = capacity_ = 0;
    slot_mask_ = 0;
    taken_ = placed_ = 0;
  }

 private:
  static constexpr int32_t kAhead = 16;  // rows between a row's arrival and its placement
  static constexpr int32_t kFirstCapacity = 1024;
  // Cells of a spelled table fetched this far ahead, far enough for a cell to arrive, as the ring
  // does for rows taken one by one.
  static constexpr int32_t kFetchAhead = 16;
  struct pending {
    uint64_t hash;
    double count;
    int64_t row;
  };
  // A 64-bit mix of the key, eight bytes at a time; any good spread will do, the keys are
  // compared whole on a hit.
  static uint64_t hash_key(const unsigned char* key, int32_t n) {
    uint64_t h = 0x9E3779B97F4A7C15ull ^ static_cast<uint64_t>(n);
    int32_t i = 0;
    for (; i + 8 <= n; i += 8) {
      uint64_t w = 0;
      std::memcpy(&w, key + i, 8);
      h = (h ^ w) * 0xBF58476D1CE4E5B9ull;
      h ^= h >> 31;
    }
    uint64_t tail = 0;
    std::memcpy(&tail, key + i, static_cast<size_t>(n - i));
    h = (h ^ tail) * 0x94D049BB133111EBull;
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ull;
    return h ^ (h >> 32);
  }
  // Keys are a few bytes to a few dozen: compared eight bytes at a time in place.
  static bool same_key(const unsigned char* a, const unsigned char* b, int32_t n) {
    int32_t i = 0;
    for (; i + 8 <= n; i += 8) {
      uint64_t x, y;
      std::memcpy(&x, a + i, 8);
      std::memcpy(&y, b + i, 8);
      if (x != y) return false;
    }
    for (; i < n; ++i)
      if (a[i] != b[i]) return false;
    return true;
  }
  static uint64_t tag_of(uint64_t hash) { return hash & 0xFFFFFFFF00000000ull; }
  template <class T>
  static T* grown(T* old, int64_t used, int64_t capacity) {
    T* fresh = Memory::template allocate<T>(capacity);
    if (used > 0) std::memcpy(fresh, old, static_cast<size_t>(used) * sizeof(T));
    if (old != nullptr) Memory::release(old);
    return fresh;
  }
  template <class T>
  static T* handed_over(T*& block) {
    T* out = block;
    block = nullptr;
    return out;
  }
  template <class T>
  static void give_back(T*& block) {
    if (block != nullptr) Memory::release(block);
    block = nullptr;
  }
  // A pattern for a cell no row has spelled before, its key read off the cell's digits.
  int32_t new_cell_pattern(uint64_t cell, int64_t row);
  // Pattern p's key read off the digits of its cell.
  void write_cell_key(int32_t p, uint64_t cell);
  uint64_t spell(const unsigned char* key) const {
    uint64_t at = 0;
    for (int32_t i = 0; i < key_bytes_; ++i)
      at += key[i] * static_cast<uint64_t>(place_values_[i]);
    return at;
  }
  unsigned char* ring_key(int32_t at) const { return ring_keys_ + int64_t{at} * key_bytes_; }
  void place(int32_t at);
  void place_spelled(int32_t at);
  void grow_patterns(int32_t at_least = 0);
  void grow_slots();

  int32_t key_bytes_ = 0;
  bool folding_ = false;
  int32_t* row_patterns_ = nullptr;
  int32_t size_ = 0;
  int32_t capacity_ = 0;           // patterns the arrays hold
  unsigned char* keys_ = nullptr;  // (capacity, key_bytes)
  double* totals_ = nullptr;       // (capacity)
  int64_t* first_rows_ = nullptr;  // (capacity)
  // Open addressing: 1 + pattern in the low half, 0 for an empty slot; the high half holds the
  // high half of the pattern's hash, so that most slots of other patterns are passed over
  // without reading their keys.
  uint64_t* slots_ = nullptr;
  uint64_t slot_mask_ = 0;  // slots - 1, a power of two
  // Spelled keys: place values of the bytes, and per cell 1 + pattern in the low half, 0 for
  // none, and with unit counts the rows so far in the high half.
  int64_t* place_values_ = nullptr;
  uint64_t* reciprocals_ = nullptr;  // of the place values
  uint64_t* cells_ = nullptr;
  int64_t cell_count_ = 0;
  bool unit_counts_ = false;
  // Rows taken but not yet placed, in a ring of kAhead: their keys, hashes, counts and rows.
  unsigned char* ring_keys_ = nullptr;
  pending ring_[kAhead] = {};
  int64_t taken_ = 0, placed_ = 0;
};

template <class Memory>
void key_patterns<Memory>::spell_keys(const int32_t* radices, int64_t max_cells,
                                      bool unit_counts) {
  if (!folding_ || taken_ > 0 || key_bytes_ < 1) return;
  int64_t cells = 1;
  for (int32_t i = 0; i < key_bytes_; ++i) {
    if (radices[i] < 1 || radices[i] > 256 || cells > max_cells / radices[i]) return;
    cells *= radices[i];
  }
  // Cells are spelled in 32 bits (take_cells reads their digits so).
  if (cells > (int64_t{1} << 32)) return;
  place_values_ = Memory::template allocate<int64_t>(key_bytes_);
  reciprocals_ = Memory::template allocate<uint64_t>(key_bytes_);
  int64_t value = 1;
  for (int32_t i = 0; i < key_bytes_; ++i) {
    place_values_[i] = value;
    reciprocals_[i] = reciprocal(static_cast<uint64_t>(value));
    value *= radices[i];
  }
  cells_ = Memory::template allocate<uint64_t>(cells);
  cell_count_ = cells;
  unit_counts_ = unit_counts;
  // No more patterns than cells: the arrays are taken at once rather than copied as they grow.
  grow_patterns(static_cast<int32_t>(cells));
}

template <class Memory>
void key_patterns<Memory>::spell_answers(const int32_t* categories, int32_t nitems, int64_t nobs,
                                         bool unit_counts, const int32_t* codes, int32_t ncodes) {
  // A table of every possible row costs 8 bytes a cell.
  constexpr int64_t kFewCells = 4096, kMostCells = int64_t{1} << 22;
  if (!folding_ || nitems < 1 || ncodes < 0 || ncodes >= key_bytes_) return;
  auto* radices = Memory::template allocate<int32_t>(key_bytes_);
  const int32_t answers = key_bytes_ - ncodes;
  for (int32_t q = 0; q < key_bytes_; ++q)
    radices[q] = q < answers ? categories[q % nitems] + 1 : codes[q - answers];
  spell_keys(radices, std::min(kMostCells, std::max(kFewCells, nobs)), unit_counts);
  Memory::release(radices);
}

template <class Memory>
void key_patterns<Memory>::grow_patterns(int32_t at_least) {
  if (capacity_ == INT32_MAX) Memory::too_many();
  int64_t wanted = capacity_ == 0 ? kFirstCapacity : int64_t{capacity_} * 2;
  if (wanted < at_least) wanted = at_least;
  const int32_t capacity = static_cast<int32_t>(wanted < INT32_MAX ? wanted : INT32_MAX);
  keys_ = grown(keys_, int64_t{size_} * key_bytes_, int64_t{capacity} * key_bytes_);
  totals_ = grown(totals_, size_, capacity);
  first_rows_ = grown(first_rows_, size_, capacity);
  capacity_ = capacity;
}

// Slots at most half full keep the probes short.
template <class Memory>
void key_patterns<Memory>::grow_slots() {
  const uint64_t slots = slot_mask_ == 0 ? 2 * kFirstCapacity : 2 * (slot_mask_ + 1);
  give_back(slots_);
  slots_ = Memory::template allocate<uint64_t>(static_cast<int64_t>(slots));
  slot_mask_ = slots - 1;
  for (int32_t p = 0; p < size_; ++p) {
    const uint64_t hash = hash_key(key(p), key_bytes_);
    uint64_t s = hash & slot_mask_;
    while (slots_[s] != 0) s = (s + 1) & slot_mask_;
    slots_[s] = tag_of(hash) | static_cast<uint32_t>(p + 1);
  }
}

template <class Memory>
void key_patterns<Memory>::take(double count, int64_t row) {
  const int32_t at = static_cast<int32_t>(taken_ % kAhead);
  const unsigned char* key = ring_key(at);
  pending& p = ring_[at];
  p.count = count;
  p.row = row;
  p.hash = 0;
  if (cells_ != nullptr) {
    p.hash = spell(key);
    __builtin_prefetch(&cells_[p.hash]);
  } else if (folding_) {
    p.hash = hash_key(key, key_bytes_);
    if (slots_ != nullptr) {
      __builtin_prefetch(&slots_[p.hash & slot_mask_]);
      // Halfway to its placement a row's slot has arrived: the key it points to is fetched next.
      if (taken_ - placed_ >= kAhead / 2) {
        const pending& half = ring_[(taken_ - kAhead / 2) % kAhead];
        const uint64_t slot = slots_[half.hash & slot_mask_];
        if (slot != 0)
          __builtin_prefetch(this->key(static_cast<int32_t>(slot & 0xFFFFFFFFu) - 1));
      }
    }
  }
  ++taken_;
}

template <class Memory>
void key_patterns<Memory>::place_spelled(int32_t at) {
  const pending& row = ring_[at];
  ++placed_;
  uint64_t& cell = cells_[row.hash];
  int32_t found = static_cast<int32_t>(cell & 0xFFFFFFFFu) - 1;
  if (found < 0) {
    if (size_ == capacity_) grow_patterns();
    found = size_++;
    std::memcpy(keys_ + int64_t{found} * key_bytes_, ring_key(at),
                static_cast<size_t>(key_bytes_));
    totals_[found] = 0;
    first_rows_[found] = row.row;
    cell = static_cast<uint32_t>(found + 1);
  }
  if (unit_counts_) cell += uint64_t{1} << 32;
  else totals_[found] += row.count;
  if (row_patterns_ != nullptr) row_patterns_[row.row] = found + 1;
}

template <class Memory>
void key_patterns<Memory>::take_cells(const uint64_t* cells, const int64_t* rows, int32_t n) {
  while (placed_ < taken_) place(static_cast<int32_t>(placed_ % kAhead));
  // Held apart: a store through a cell may alias the members as far as the compiler knows, so
  // each row would load them again.
  uint64_t* const table = cells_;
  int32_t* const row_patterns = row_patterns_;
  const bool unit_counts = unit_counts_;
  for (int32_t i = 0; i < n; ++i) {
    if (i + kFetchAhead < n) __builtin_prefetch(&table[cells[i + kFetchAhead]]);
    uint64_t& cell = table[cells[i]];
    int32_t found = static_cast<int32_t>(cell & 0xFFFFFFFFu) - 1;
    if (found < 0) {
      found = new_cell_pattern(cells[i], rows[i]);
      cell = static_cast<uint32_t>(found + 1);
    }
    if (unit_counts) cell += uint64_t{1} << 32;
    else totals_[found] += 1;
    if (row_patterns != nullptr) row_patterns[rows[i]] = found + 1;
  }
  taken_ += n;
  placed_ += n;
}

template <class Memory>
int32_t key_patterns<Memory>::new_cell_pattern(uint64_t cell, int64_t row) {
  if (size_ == capacity_) grow_patterns();
  const int32_t found = size_++;
  write_cell_key(found, cell);
  totals_[found] = 0;
  first_rows_[found] = row;
  return found;
}

template <class Memory>
void key_patterns<Memory>::write_cell_key(int32_t p, uint64_t cell) {
  unsigned char* key = keys_ + int64_t{p} * key_bytes_;
  uint64_t rest = cell;
  for (int32_t q = key_bytes_ - 1; q >= 0; --q) {
    const uint64_t digit = quotient(rest, reciprocals_[q]);
    key[q] = static_cast<unsigned char>(digit);
    rest -= digit * static_cast<uint64_t>(place_values_[q]);
  }
}

template <class Memory>
int32_t key_patterns<Memory>::take_rows(const uint64_t* words, int32_t n, uint64_t* firsts) {
  // A cell no earlier row had is held by a mark no pattern's number reaches (patterns stay
  // below 2^31 - 1), so that its later rows in the round only count.
  constexpr uint64_t kHeld = uint64_t{1} << 31;
  uint64_t* const table = cells_;
  int32_t listed = 0;
  for (int32_t i = 0; i < n; ++i) {
    if (i + kFetchAhead < n) __builtin_prefetch(&table[words[i + kFetchAhead] & 0xFFFFFFFFu]);
    uint64_t& cell = table[words[i] & 0xFFFFFFFFu];
    if ((cell & 0xFFFFFFFFu) == 0) {
      firsts[listed++] = words[i];
      cell = kHeld;
    }
    cell += uint64_t{1} << 32;
  }
  return listed;
}

template <class Memory>
void key_patterns<Memory>::place(int32_t at) {
  if (cells_ != nullptr) {
    place_spelled(at);
    return;
  }
  const pending& row = ring_[at];
  const unsigned char* key = ring_key(at);
  const size_t n = static_cast<size_t>(key_bytes_);
  ++placed_;
  uint64_t s = 0;
  int32_t found = -1;
  if (folding_) {
    if (2 * static_cast<uint64_t>(size_) + 2 > slot_mask_ + 1) grow_slots();
    const uint64_t tag = tag_of(row.hash);
    for (s = row.hash & slot_mask_; slots_[s] != 0; s = (s + 1) & slot_mask_) {
      const uint64_t slot = slots_[s];
      if (tag_of(slot) != tag) continue;
      const int32_t p = static_cast<int32_t>(slot & 0xFFFFFFFFu) - 1;
      if (same_key(this->key(p), key, key_bytes_)) {
        found = p;
        break;
      }
    }
  }
  if (found < 0) {
    if (size_ == capacity_) grow_patterns();
    found = size_++;
    if (n > 0) std::memcpy(keys_ + int64_t{found} * key_bytes_, key, n);
    totals_[found] = 0;
    first_rows_[found] = row.row;
    if (folding_) slots_[s] = tag_of(row.hash) | static_cast<uint32_t>(found + 1);
  }
  totals_[found] += row.count;
  if (row_patterns_ != nullptr) row_patterns_[row.row] = found + 1;
}

}  // namespace zoq::storage
