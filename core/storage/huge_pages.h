#pragma once
// Large blocks asked to be backed by huge pages. Fresh memory is faulted in a page at a time on
// first touch, and on a virtual machine each fault can cost tens of microseconds: a run that
// touches a few hundred megabytes for the first time then spends seconds in faults. With 2 MiB
// pages there are 512 times fewer. Only the whole huge pages inside the block are advised, and
// the advice is a hint that the system may ignore.
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zoq::storage {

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

// n copies of value in a vector whose storage is advised before it is first touched.
template <class T>
std::vector<T> advised_vector(size_t n, const T& value = T()) {
  std::vector<T> v;
  v.reserve(n);
  advise_huge_pages(v.data(), n * sizeof(T));
  v.assign(n, value);
  return v;
}

}  // namespace zoq::storage
