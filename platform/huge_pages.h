#pragma once
// Large blocks asked to be backed by huge pages. Fresh memory is faulted in a page at a time on
// first touch, and on a virtual machine each fault can cost tens of microseconds: a run that
// touches a few hundred megabytes for the first time then spends seconds in faults. With 2 MiB
// pages there are 512 times fewer. Only the whole huge pages inside the block are advised, and
// the advice is a hint that the system may ignore.
//
// Below every floor: the library and the host both ask it of the system, and the host includes
// nothing of the library but its C interface.
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace zoq::platform {

// Below this a block gains too little to be worth the call.
inline constexpr size_t kHugePageAdviceBytes = size_t{4} << 20;

inline void advise_huge_pages(void* block, size_t bytes) {
#ifdef MADV_HUGEPAGE
  constexpr uintptr_t kHuge = uintptr_t{1} << 21;
  if (block == nullptr || bytes < kHugePageAdviceBytes) return;
  const auto at = reinterpret_cast<uintptr_t>(block);
  const uintptr_t begin = (at + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t end = (at + bytes) & ~(kHuge - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)block;
  (void)bytes;
#endif
}

// Faults in the pages of a block for writing ahead of the writes, leaving what it holds as it
// is: run on another thread, the system's zeroing of fresh pages leaves the writer's path. A
// system that does not know the request, or a range no longer mapped, does nothing.
inline void populate_for_writing(const void* block, size_t bytes) {
#ifdef MADV_POPULATE_WRITE
  constexpr uintptr_t kPage = 4096;
  if (block == nullptr || bytes == 0) return;
  const auto at = reinterpret_cast<uintptr_t>(block);
  const uintptr_t begin = at & ~(kPage - 1);
  ::madvise(reinterpret_cast<void*>(begin), at + bytes - begin, MADV_POPULATE_WRITE);
#else
  (void)block;
  (void)bytes;
#endif
}

}  // namespace zoq::platform
