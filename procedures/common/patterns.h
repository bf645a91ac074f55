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
  // still kept, so the reader has one way to hand rows on).
  void start(int32_t key_bytes, bool folding);
  // The pattern (from 0) of a row with this key, found or new; `count` is added to its total.
  int32_t add(const unsigned char* key, double count);
  int32_t size() const { return size_; }
  bool folding() const { return folding_; }
  const unsigned char* key(int32_t p) const { return keys_ + int64_t{p} * key_bytes_; }
  double total(int32_t p) const { return totals_[p]; }
  // Gives the table's memory back.
  void release();

 private:
  void grow_patterns();
  void grow_slots();
  uint64_t slot_of(const unsigned char* key) const;

  int32_t key_bytes_ = 0;
  bool folding_ = false;
  int32_t size_ = 0;
  int32_t capacity_ = 0;           // patterns the arrays hold
  unsigned char* keys_ = nullptr;  // (capacity, key_bytes)
  double* totals_ = nullptr;       // (capacity)
  int32_t* slots_ = nullptr;       // open addressing: pattern + 1, 0 for an empty slot
  uint64_t slot_mask_ = 0;         // slots - 1, a power of two
};

}  // namespace zoq::proc
