/*
 * Folds cases whose answers and group match into patterns. Each case becomes a byte key of its
 * answers, then its group, and is fed with its frequency into a key_patterns table on heap
 * storage. The table's distinct keys and totals are then copied back out column-major.
 */
#include "core/api/case_patterns.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/storage/key_patterns.h"

namespace zoq::api {

namespace {

// The folding's storage from the C++ heap: a refusal throws, and the caller keeps its cases.
struct heap_memory {
  template <class T>
  static T* allocate(int64_t count) {
    // A negative count gets no block; zero still asks for one element, so a refusal alone yields
    // null.
    void* block = count >= 0 ? std::calloc(count > 0 ? size_t(count) : 1, sizeof(T)) : nullptr;
    if (block == nullptr) throw std::bad_alloc();
    return static_cast<T*>(block);
  }
  static void release(void* block) { std::free(block); }
  [[noreturn]] static void too_many() { throw std::bad_alloc(); }
};

struct case_table : storage::key_patterns<heap_memory> {
  case_table() = default;
  case_table(const case_table&) = delete;
  case_table& operator=(const case_table&) = delete;
  // The table is a local, so an exception out of add or finish still frees its storage.
  ~case_table() { release(); }
};

// Cases whose keys are gathered at a time: each column is read straight through its block.
constexpr int64_t kKeyBlock = 256;

}  // namespace

bool fold_cases(const int32_t* y, int64_t n, int32_t columns, const int32_t* group,
                const double* freq, case_patterns& out) {
  // Reset first, so every false return leaves `out` empty.
  out = {};
  if (n < 2) return false;
  // A case's key: its answers, then its group, four bytes each.
  const int32_t fields = columns + (group != nullptr ? 1 : 0);
  const int32_t key_bytes = 4 * fields;
  case_table table;
  table.start(key_bytes, true, nullptr);
  // One block of keys, row-major: case i's key starts at i * key_bytes.
  std::vector<unsigned char> keys(static_cast<size_t>(kKeyBlock * key_bytes));
  for (int64_t s = 0; s < n; s += kKeyBlock) {
    const int64_t len = std::min(kKeyBlock, n - s);
    for (int32_t j = 0; j < fields; ++j) {
      // With columns 2 and a group, fields is 3: answers fill bytes 0–7 and the group bytes 8–11.
      const int32_t* col = j < columns ? y + n * j + s : group + s;
      for (int64_t i = 0; i < len; ++i) std::memcpy(&keys[size_t(i * key_bytes + 4 * j)], col + i, 4);
    }
    for (int64_t i = 0; i < len; ++i)
      table.add(&keys[size_t(i * key_bytes)], freq != nullptr ? freq[s + i] : 1.0, s + i);
  }
  table.finish();
  const int64_t count = table.size();
  // Every case distinct: out.count is still 0.
  if (count == n) return false;
  out.count = count;
  out.y.resize(static_cast<size_t>(count * columns));
  if (group != nullptr) out.group.resize(static_cast<size_t>(count));
  out.freq.resize(static_cast<size_t>(count));
  for (int64_t p = 0; p < count; ++p) {
    const unsigned char* key = table.key(static_cast<int32_t>(p));
    // Pattern p's answer j goes to p + count * j, matching the input's column-major layout.
    for (int32_t j = 0; j < columns; ++j) std::memcpy(&out.y[size_t(p + count * j)], key + 4 * j, 4);
    if (group != nullptr) std::memcpy(&out.group[size_t(p)], key + 4 * columns, 4);
    out.freq[size_t(p)] = table.total(static_cast<int32_t>(p));
  }
  return true;
}

}  // namespace zoq::api
