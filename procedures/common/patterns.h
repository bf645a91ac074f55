#pragma once
// Identical rows gathered into patterns as DATA= is read. A latent class fit treats a row by its
// answers, group, covariates and weight alone, so rows alike in all of them are one pattern that
// counts as many times as its rows (or their FREQ) add up to: every sum of the fit then runs over
// patterns, and a file of 10^8 rows with few distinct answers costs what its patterns cost.
#include <cstdint>

namespace zoq::proc {

// Patterns in the order their first rows came, each with its key (the bytes that make two rows
// alike) and the total of the counts its rows brought. Host memory, grown as patterns come.
class pattern_table {
 public:
  // Rows of key_bytes bytes each; without folding every row is a pattern of its own (the key is
  // still kept, so the reader has one way to hand rows on). With `row_patterns`, row r's entry
  // receives 1 + its pattern.
  void start(int32_t key_bytes, bool folding, int32_t* row_patterns);
  // Before the first row: when every key byte is a digit below its radix (one per byte) and the
  // radices multiply to at most max_cells, a row finds its pattern at the number its digits
  // spell, in a table of that many cells, instead of by hash; with unit_counts every count is 1
  // and is kept in that cell too. Rows then cost one fetch from memory rather than two or three.
  void spell_keys(const int32_t* radices, int64_t max_cells, bool unit_counts);
  // spell_keys for keys that are answers alone, a byte each from 0 (missing) to the categories
  // of its item (categories[q % nitems] for byte q), in a table of at most as many cells as the
  // data set's `nobs` rows, or 4096, and never more than 2^22.
  void spell_answers(const int32_t* categories, int32_t nitems, int64_t nobs, bool unit_counts);
  // Pattern p's answers (the key's first `answers` bytes) into items[0..answers), and the `ncov`
  // covariates that begin at byte `covariates_at` of its key into covariates[0..ncov).
  void unpack(int32_t p, int32_t answers, int32_t* items, int32_t covariates_at, int32_t ncov,
              double* covariates) const;
  // Takes a row with this key, which adds `count` to its pattern's total. Rows are placed a few
  // rows later, so that the table's memory is fetched while other rows are hashed; finish()
  // places the last ones.
  void add(const unsigned char* key, double count, int64_t row);
  void finish();
  int32_t size() const { return size_; }
  const unsigned char* key(int32_t p) const { return keys_ + int64_t{p} * key_bytes_; }
  double total(int32_t p) const { return totals_[p]; }
  // Gives the table's memory back.
  void release();

 private:
  static constexpr int32_t kAhead = 16;  // rows between a row's arrival and its placement
  struct pending {
    uint64_t hash;
    double count;
    int64_t row;
  };
  void place(int32_t at);
  void place_spelled(int32_t at);
  uint64_t spell(const unsigned char* key) const;
  void grow_patterns();
  void grow_slots();

  int32_t key_bytes_ = 0;
  bool folding_ = false;
  int32_t* row_patterns_ = nullptr;
  int32_t size_ = 0;
  int32_t capacity_ = 0;           // patterns the arrays hold
  unsigned char* keys_ = nullptr;  // (capacity, key_bytes)
  double* totals_ = nullptr;       // (capacity)
  // Open addressing: 1 + pattern in the low half, 0 for an empty slot; the high half holds the
  // high half of the pattern's hash, so that most slots of other patterns are passed over
  // without reading their keys.
  uint64_t* slots_ = nullptr;
  uint64_t slot_mask_ = 0;  // slots - 1, a power of two
  // Spelled keys: place values of the bytes, and per cell 1 + pattern in the low half, 0 for
  // none, and with unit counts the rows so far in the high half.
  int64_t* place_values_ = nullptr;
  uint64_t* cells_ = nullptr;
  bool unit_counts_ = false;
  // Rows taken but not yet placed, in a ring of kAhead: their keys, hashes, counts and rows.
  unsigned char* ring_keys_ = nullptr;
  pending ring_[kAhead] = {};
  int64_t taken_ = 0, placed_ = 0;
};

}  // namespace zoq::proc
