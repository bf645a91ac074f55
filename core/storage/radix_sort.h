// A stable sort by unsigned keys of few bits, least significant digit first: linear in the
// count, where a comparison sort of the many distinct patterns of a large file costs n log n and
// a branch missed at every comparison.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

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

// The same sort cut into `parts` ranges of items for a team: run(parts, body) calls body(part)
// for each part, on any threads, and returns false where a body failed (the sort then returns
// null). Each pass counts each range's digits, places the ranges' runs of each digit one after
// another in range order, and moves each range's items there: the order is the one sort's.
template <class T, class Key, class Run>
T* stable_radix_sort(T* items, T* scratch, size_t n, int bits, const Key& key, size_t parts,
                     const Run& run) {
  constexpr int kMostDigitBits = 11;
  if (parts <= 1 || n < 2 * parts) return stable_radix_sort(items, scratch, n, bits, key);
  if (bits <= 0) return items;
  const int passes = (bits + kMostDigitBits - 1) / kMostDigitBits;
  const int width = (bits + passes - 1) / passes;
  const size_t buckets = size_t{1} << width;
  const uint64_t mask = buckets - 1;
  std::vector<size_t> start(parts * buckets);
  const auto first = [&](size_t part) { return n / parts * part + std::min(part, n % parts); };
  T* from = items;
  T* to = scratch;
  for (int d = 0; d < passes; ++d) {
    const int shift = d * width;
    const bool counted = run(parts, [&](size_t part) {
      size_t* at = start.data() + part * buckets;
      std::fill_n(at, buckets, 0);
      for (size_t i = first(part); i < first(part + 1); ++i) ++at[(key(from[i]) >> shift) & mask];
      return true;
    });
    if (!counted) return nullptr;
    size_t at = 0;
    bool shared = false;
    for (size_t b = 0; b < buckets; ++b) {
      const size_t before = at;
      for (size_t part = 0; part < parts; ++part) {
        const size_t count = start[part * buckets + b];
        start[part * buckets + b] = at;
        at += count;
      }
      shared = shared || at - before == n;
    }
    // A digit every key shares moves nothing.
    if (shared) continue;
    const bool moved = run(parts, [&](size_t part) {
      size_t* at = start.data() + part * buckets;
      for (size_t i = first(part); i < first(part + 1); ++i)
        to[at[(key(from[i]) >> shift) & mask]++] = from[i];
      return true;
    });
    if (!moved) return nullptr;
    std::swap(from, to);
  }
  return from;
}

// The bits that hold every value below `span`.
inline int key_bits(uint64_t span) { return span <= 1 ? 0 : std::bit_width(span - 1); }

}  // namespace zoq::storage
