// A stable sort by unsigned keys of few bits, least significant digit first: linear in the
// count, where a comparison sort of the many distinct patterns of a large file costs n log n and
// a branch missed at every comparison.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>

namespace zoq::storage {

// Sorts items[0..n) by key(item), of which only the low `bits` bits may be set, keeping items of
// equal keys in their order; scratch holds n items. Returns the array that holds the sorted items
// (items or scratch).
template <class T, class Key>
T* stable_radix_sort(T* items, T* scratch, size_t n, int bits, const Key& key) {
  constexpr int kMostDigitBits = 11;  // a pass's counts stay in the nearest cache
  if (n < 2 || bits <= 0) return items;
  const int passes = (bits + kMostDigitBits - 1) / kMostDigitBits;
  const int width = (bits + passes - 1) / passes;
  const size_t buckets = size_t{1} << width;
  const uint64_t mask = buckets - 1;
  T* from = items;
  T* to = scratch;
  size_t start[size_t{1} << kMostDigitBits];
  for (int d = 0; d < passes; ++d) {
    const int shift = d * width;
    std::fill_n(start, buckets, 0);
    for (size_t i = 0; i < n; ++i) ++start[(key(from[i]) >> shift) & mask];
    // A digit every key shares moves nothing.
    if (std::find(start, start + buckets, n) != start + buckets) continue;
    size_t at = 0;
    for (size_t b = 0; b < buckets; ++b) {
      const size_t count = start[b];
      start[b] = at;
      at += count;
    }
    for (size_t i = 0; i < n; ++i) to[start[(key(from[i]) >> shift) & mask]++] = from[i];
    std::swap(from, to);
  }
  return from;
}

// The bits that hold every value below `span`.
inline int key_bits(uint64_t span) { return span <= 1 ? 0 : std::bit_width(span - 1); }

}  // namespace zoq::storage
