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
  // Rows taken but not yet placed, in a ring of kAhead: their keys, hashes, counts and rows.
  unsigned char* ring_keys_ = nullptr;
  pending ring_[kAhead] = {};
  int64_t taken_ = 0, placed_ = 0;
};

}  // namespace zoq::proc
