#include "core/storage/dynamic_array.h"

#include "core/storage/huge_pages.h"

#include <malloc.h>
#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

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
// Small blocks given back wait on their thread for the next request of their size. A fit from
// each of many starts gives back and asks again for the same arrays; handing them to the system
// every time trimmed the heap and faulted the memory in afresh at the next fit, which cost more
// than a small fit's own work, and beside other threads each trim interrupted their processors
// as well. Sanitized builds hand every block back, so that a use after release is still seen.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kKeepBlocks = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kKeepBlocks = false;
#else
constexpr bool kKeepBlocks = true;
#endif
#else
constexpr bool kKeepBlocks = true;
#endif

class kept_blocks {
 public:
  kept_blocks() = default;
  kept_blocks(const kept_blocks&) = delete;
  kept_blocks& operator=(const kept_blocks&) = delete;
  ~kept_blocks() {
    for (int i = 0; i < count_; ++i) std::free(block_[i]);
  }
  // A kept block of at least `bytes` and less than twice that, the latest kept first; or null.
  void* take(size_t bytes) {
    for (int i = count_ - 1; i >= 0; --i) {
      if (size_[i] < bytes || size_[i] / 2 >= bytes) continue;
      void* p = block_[i];
      bytes_ -= size_[i];
      --count_;
      block_[i] = block_[count_];
      size_[i] = size_[count_];
      return p;
    }
    return nullptr;
  }
  // Whether the block was kept (else the caller frees it).
  bool keep(void* p) {
    const size_t size = malloc_usable_size(p);
    const bool wide = wide_ > 0;
    if (count_ == kBlocks || size > (wide ? kWideBytes : kLargest) ||
        bytes_ + size > (wide ? kWideBytes : kBytes))
      return false;
    block_[count_] = p;
    size_[count_] = size;
    ++count_;
    bytes_ += size;
    return true;
  }
  void widen() { ++wide_; }
  // Back to the usual bounds: the blocks past them go, the largest first.
  void narrow() {
    if (--wide_ > 0) return;
    for (;;) {
      int largest = -1;
      for (int i = 0; i < count_; ++i)
        if (largest < 0 || size_[i] > size_[largest]) largest = i;
      if (largest < 0 || (size_[largest] <= kLargest && bytes_ <= kBytes)) return;
      std::free(block_[largest]);
      bytes_ -= size_[largest];
      --count_;
      block_[largest] = block_[count_];
      size_[largest] = size_[count_];
    }
  }

 private:
  static constexpr int kBlocks = 64;
  static constexpr size_t kLargest = size_t{256} << 10;
  static constexpr size_t kBytes = size_t{2} << 20;
  static constexpr size_t kWideBytes = size_t{256} << 20;
  void* block_[kBlocks] = {};
  size_t size_[kBlocks] = {};
  int count_ = 0;
  size_t bytes_ = 0;
  int wide_ = 0;  // keep_large_blocks alive on the thread
};

// Each thread's kept blocks hang from a key of the thread library rather than a thread_local
// object: the library is loaded at run time, and the system makes such an object's storage, and
// registers its destructor, at the thread's first use, ending the process when memory has run
// out. A key's value needs no storage of the system's, and a thread whose record cannot be had
// keeps nothing (null).
void drop_kept_blocks(void* blocks) { delete static_cast<kept_blocks*>(blocks); }

pthread_key_t g_blocks_key;
const bool g_blocks_keyed = pthread_key_create(&g_blocks_key, drop_kept_blocks) == 0;

kept_blocks* thread_blocks() {
  if (!g_blocks_keyed) return nullptr;
  if (void* held = pthread_getspecific(g_blocks_key)) return static_cast<kept_blocks*>(held);
  auto* blocks = new (std::nothrow) kept_blocks;
  if (blocks != nullptr && pthread_setspecific(g_blocks_key, blocks) != 0) {
    delete blocks;
    blocks = nullptr;
  }
  return blocks;
}

}  // namespace

void fail_allocation_after(int64_t n) { alloc_countdown.store(n < 0 ? 0 : n); }
void fail_release_after(int64_t n) { release_countdown.store(n < 0 ? 0 : n); }
int64_t allocations_left() { return alloc_countdown.load(); }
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
  if (kKeepBlocks) {
    if (kept_blocks* blocks = thread_blocks())
      if (void* kept = blocks->take(static_cast<size_t>(rounded))) return kept;
  }
  void* block = std::aligned_alloc(align, static_cast<size_t>(rounded));
  storage::advise_huge_pages(block, static_cast<size_t>(rounded));
  return block;
}

void* obtain_zeroed(int64_t bytes) {
  if (trips(alloc_countdown)) return nullptr;
  const int64_t rounded = bytes <= 0 ? 1 : bytes;
  if (static_cast<uint64_t>(rounded) > SIZE_MAX) return nullptr;
  if (kKeepBlocks) {
    if (kept_blocks* blocks = thread_blocks())
      if (void* kept = blocks->take(static_cast<size_t>(rounded)))
        return std::memset(kept, 0, static_cast<size_t>(rounded));
  }
  // Not advised to huge pages: a write would fault in and clear 2 MiB around it.
  return std::calloc(1, static_cast<size_t>(rounded));
}

void keep_large(bool on) {
  if (!kKeepBlocks) return;
  if (kept_blocks* blocks = thread_blocks()) {
    if (on) blocks->widen();
    else blocks->narrow();
  }
}

bool give_back(void* p) {
  // A zeroed block off the 64-byte line is not kept: obtain hands out whole lines.
  const bool aligned = (reinterpret_cast<uintptr_t>(p) & 63) == 0;
  kept_blocks* blocks = kKeepBlocks && p != nullptr && aligned ? thread_blocks() : nullptr;
  if (blocks == nullptr || !blocks->keep(p)) std::free(p);
  return !trips(release_countdown);
}

}  // namespace zoq::storage_seam
