#include "core/api/case_patterns.h"

#include <bit>
#include <cstddef>

namespace zoq::api {

namespace {

uint64_t mix(uint64_t h, uint32_t v) {
  h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h * 0xff51afd7ed558ccdULL;
}

}  // namespace

bool fold_cases(const int32_t* y, int64_t n, int32_t columns, const int32_t* group,
                const double* freq, case_patterns& out) {
  out = {};
  if (n < 2) return false;
  // Hashes column by column: each pass reads one column straight through.
  std::vector<uint64_t> hash(static_cast<size_t>(n), 0x243f6a8885a308d3ULL);
  for (int32_t j = 0; j < columns; ++j) {
    const int32_t* col = y + n * j;
    for (int64_t i = 0; i < n; ++i) hash[std::size_t(i)] = mix(hash[std::size_t(i)], uint32_t(col[i]));
  }
  if (group != nullptr)
    for (int64_t i = 0; i < n; ++i) hash[std::size_t(i)] = mix(hash[std::size_t(i)], uint32_t(group[i]));
  auto alike = [&](int64_t a, int64_t b) {
    if (group != nullptr && group[a] != group[b]) return false;
    for (int32_t j = 0; j < columns; ++j)
      if (y[a + n * j] != y[b + n * j]) return false;
    return true;
  };
  // Open addressing over at least twice as many slots as cases; a slot holds 1 + its pattern.
  const uint64_t slots = std::bit_ceil(static_cast<uint64_t>(2 * n));
  const uint64_t mask = slots - 1;
  std::vector<int32_t> table(slots, 0);
  std::vector<int64_t> first;  // the first case of each pattern
  std::vector<double> total;
  for (int64_t i = 0; i < n; ++i) {
    const uint64_t h = hash[std::size_t(i)];
    uint64_t at = (h ^ (h >> 29)) & mask;
    const double f = freq != nullptr ? freq[i] : 1.0;
    for (;;) {
      const int32_t p = table[at];
      if (p == 0) {
        table[at] = static_cast<int32_t>(first.size()) + 1;
        first.push_back(i);
        total.push_back(f);
        break;
      }
      const int64_t c = first[std::size_t(p - 1)];
      if (hash[std::size_t(c)] == h && alike(c, i)) {
        total[std::size_t(p - 1)] += f;
        break;
      }
      at = (at + 1) & mask;
    }
  }
  const auto count = static_cast<int64_t>(first.size());
  if (count == n) return false;
  out.count = count;
  out.y.resize(static_cast<size_t>(count * columns));
  for (int32_t j = 0; j < columns; ++j)
    for (int64_t p = 0; p < count; ++p)
      out.y[std::size_t(p + count * j)] = y[first[std::size_t(p)] + n * j];
  if (group != nullptr) {
    out.group.resize(static_cast<size_t>(count));
    for (int64_t p = 0; p < count; ++p) out.group[std::size_t(p)] = group[first[std::size_t(p)]];
  }
  out.freq = std::move(total);
  return true;
}

}  // namespace zoq::api
