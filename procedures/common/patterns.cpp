#include "procedures/common/patterns.h"

#include <cstring>

#include "procedures/common/frame.h"
#include "procedures/common/messages.h"

namespace zoq::proc {
namespace {

constexpr int32_t kFirstCapacity = 1024;

// A 64-bit mix of the key, eight bytes at a time; any good spread will do, the keys are compared
// whole on a hit.
uint64_t hash_key(const unsigned char* key, int32_t n) {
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
  return h ^ (h >> 29);
}

template <class T>
T* grown(T* old, int64_t used, int64_t capacity) {
  T* fresh = allocate<T>(capacity);
  if (used > 0) std::memcpy(fresh, old, static_cast<size_t>(used) * sizeof(T));
  if (old != nullptr) host().host_free(old);
  return fresh;
}

}  // namespace

void pattern_table::start(int32_t key_bytes, bool folding) {
  release();
  key_bytes_ = key_bytes;
  folding_ = folding;
}

void pattern_table::release() {
  if (keys_ != nullptr) host().host_free(keys_);
  if (totals_ != nullptr) host().host_free(totals_);
  if (slots_ != nullptr) host().host_free(slots_);
  keys_ = nullptr;
  totals_ = nullptr;
  slots_ = nullptr;
  size_ = capacity_ = 0;
  slot_mask_ = 0;
}

void pattern_table::grow_patterns() {
  if (capacity_ == INT32_MAX) stop_too_many_rows();
  const int64_t wanted = capacity_ == 0 ? kFirstCapacity : int64_t{capacity_} * 2;
  const int32_t capacity = static_cast<int32_t>(wanted < INT32_MAX ? wanted : INT32_MAX);
  keys_ = grown(keys_, int64_t{size_} * key_bytes_, int64_t{capacity} * key_bytes_);
  totals_ = grown(totals_, size_, capacity);
  capacity_ = capacity;
}

uint64_t pattern_table::slot_of(const unsigned char* key) const {
  return hash_key(key, key_bytes_) & slot_mask_;
}

// Slots at most half full keep the probes short.
void pattern_table::grow_slots() {
  const uint64_t slots = slot_mask_ == 0 ? 2 * kFirstCapacity : 2 * (slot_mask_ + 1);
  if (slots_ != nullptr) host().host_free(slots_);
  slots_ = allocate<int32_t>(static_cast<int64_t>(slots));
  slot_mask_ = slots - 1;
  for (int32_t p = 0; p < size_; ++p) {
    uint64_t s = slot_of(key(p));
    while (slots_[s] != 0) s = (s + 1) & slot_mask_;
    slots_[s] = p + 1;
  }
}

int32_t pattern_table::add(const unsigned char* key, double count) {
  const size_t n = static_cast<size_t>(key_bytes_);
  uint64_t s = 0;
  if (folding_) {
    if (2 * static_cast<uint64_t>(size_) + 2 > slot_mask_ + 1) grow_slots();
    s = slot_of(key);
    for (int32_t p; (p = slots_[s]) != 0; s = (s + 1) & slot_mask_) {
      if (std::memcmp(this->key(p - 1), key, n) == 0) {
        totals_[p - 1] += count;
        return p - 1;
      }
    }
  }
  if (size_ == capacity_) grow_patterns();
  const int32_t p = size_++;
  if (n > 0) std::memcpy(keys_ + int64_t{p} * key_bytes_, key, n);
  totals_[p] = count;
  if (folding_) slots_[s] = p + 1;
  return p;
}

}  // namespace zoq::proc
