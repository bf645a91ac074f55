// Sums over the cases in a fixed order: the cases are cut into blocks of a constant size, each
// block is summed in case order on one thread, and the block sums are added in block order.
// The result is then the same, bit for bit, for any number of threads.
#pragma once

#include <algorithm>
#include <cstdint>

#include "core/errors/error.h"

namespace zoq::estimation::detail {

constexpr int64_t kCaseBlock = 256;
// Block sums are held for this many blocks at a time, which bounds the scratch storage.
constexpr int64_t kBlocksPerWave = 64;
constexpr int64_t kLineDoubles = 8;

inline int64_t case_blocks(int64_t ncases) { return (ncases + kCaseBlock - 1) / kCaseBlock; }

// Grow-only scratch shared by the block sums (one fit at a time runs in a process); null with
// code 200 in `err` when it cannot grow.
double* block_scratch(int64_t len, error_type& err);
void release_block_scratch();

// Adds to out[0, len) the sum over the case indices 0..ncases-1 computed by
// body(first, last, acc), which adds the cases [first, last) into acc (len doubles, zeroed).
template <class Body>
int32_t blocked_sum(int64_t ncases, int64_t len, double* out, const Body& body, error_type& err) {
  if (ncases <= 0 || len <= 0) return 0;
  const int64_t nb = case_blocks(ncases);
  // Block slots a whole number of cache lines long and one line apart.
  const int64_t stride = (len + kLineDoubles - 1) / kLineDoubles * kLineDoubles + kLineDoubles;
  const int64_t wave = std::min(nb, kBlocksPerWave);
  double* const part = block_scratch(stride * (wave + 1), err);
  if (part == nullptr) return -1;
  double* const total = part + stride * wave;
  std::fill(total, total + len, 0.0);
  for (int64_t b0 = 0; b0 < nb; b0 += wave) {
    const int64_t nw = std::min(wave, nb - b0);
#pragma omp parallel for schedule(dynamic, 1) if (nw > 1)
    for (int64_t b = 0; b < nw; ++b) {
      double* const acc = part + stride * b;
      std::fill(acc, acc + len, 0.0);
      const int64_t first = (b0 + b) * kCaseBlock;
      body(first, std::min(ncases, first + kCaseBlock), acc);
    }
    for (int64_t b = 0; b < nw; ++b) {
      const double* acc = part + stride * b;
      for (int64_t e = 0; e < len; ++e) total[e] += acc[e];
    }
  }
  for (int64_t e = 0; e < len; ++e) out[e] += total[e];
  return 0;
}

}  // namespace zoq::estimation::detail
