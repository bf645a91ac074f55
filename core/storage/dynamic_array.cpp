#include "core/storage/dynamic_array.h"

#include "core/storage/huge_pages.h"

#include <atomic>
#include <cstdlib>

namespace zoq::storage_seam {

namespace {
std::atomic<int64_t> alloc_countdown{0};
std::atomic<int64_t> release_countdown{0};

// True when the countdown was armed and reaches zero with this request.
bool trips(std::atomic<int64_t>& c) {
  int64_t v = c.load(std::memory_order_relaxed);
  while (v > 0) {
    if (c.compare_exchange_weak(v, v - 1, std::memory_order_relaxed)) return v == 1;
  }
  return false;
}
}  // namespace

void fail_allocation_after(int64_t n) { alloc_countdown.store(n < 0 ? 0 : n); }
void fail_release_after(int64_t n) { release_countdown.store(n < 0 ? 0 : n); }
void reset() {
  alloc_countdown.store(0);
  release_countdown.store(0);
}

void* obtain(int64_t bytes) {
  if (trips(alloc_countdown)) return nullptr;
  // 64-byte alignment keeps hot arrays on cache-line boundaries; a zero-size array still gets
  // a distinct block so that "allocated" never rests on a null pointer.
  constexpr int64_t align = 64;
  if (bytes > INT64_MAX - align) return nullptr;
  const int64_t rounded = bytes <= 0 ? align : (bytes + align - 1) / align * align;
  if (static_cast<uint64_t>(rounded) > SIZE_MAX) return nullptr;
  void* block = std::aligned_alloc(align, static_cast<size_t>(rounded));
  storage::advise_huge_pages(block, static_cast<size_t>(rounded));
  return block;
}

bool give_back(void* p) {
  std::free(p);
  return !trips(release_countdown);
}

}  // namespace zoq::storage_seam
