// Sums over the cases in a fixed order: the cases are cut into blocks of a constant size, each
// block (or run of blocks) is summed in case order on one thread, and the block sums are added
// in block order. The result is then the same, bit for bit, for any number of threads.
#pragma once

#include <algorithm>
#include <cstdint>

#include "core/errors/error.h"
#include "core/numerics/team_loop.h"
#include "core/storage/dynamic_array.h"

namespace zoq::estimation::detail {

constexpr int64_t kCaseBlock = 256;
constexpr int64_t kLineDoubles = 8;
// Bounds on the chunks of one sum: enough of them to balance a team, few enough that their
// partial sums fit a fixed scratch and the combination stays cheap.
constexpr int64_t kMaxChunks = 1024;
constexpr int64_t kMinChunks = 64;
constexpr int64_t kChunkScratchDoubles = int64_t{1} << 21;
// Chunk sums (chunks times elements) from which the team, not the calling thread, combines.
constexpr int64_t kTeamCombine = int64_t{1} << 16;

inline int64_t case_blocks(int64_t ncases) { return (ncases + kCaseBlock - 1) / kCaseBlock; }

// Grows `scratch` to at least `len` doubles (never shrinks it); code 200 naming `name` when it
// cannot.
int32_t grow_scratch(dynamic_array<double, 1>& scratch, int64_t len, error_type& err,
                     const char* name);

// Grows the fit's chunk scratch to at least `len` doubles (never shrinks it); null with code
// 200 in `err` when it cannot grow.
double* block_scratch(dynamic_array<double, 1>& scratch, int64_t len, error_type& err);

// Team size for a loop over `nchunks` chunks: no more threads than chunks.
inline int team_for(int32_t threads, int64_t nchunks) {
  const int64_t t = std::min<int64_t>(threads < 1 ? 1 : threads, nchunks);
  return static_cast<int>(t < 1 ? 1 : t);
}

// out[e] += chunk sums of element e, in chunk order.
inline void combine(const double* part, int64_t stride, int64_t nchunks, int64_t e, double* out) {
  double t = 0.0;
  for (int64_t h = 0; h < nchunks; ++h) t += part[e + stride * h];
  out[e] += t;
}

// Adds to out[0, len) the sum over the case indices 0..ncases-1 computed by
// body(first, last, acc), which adds the cases [first, last) into acc (len doubles, zeroed).
// The cases are cut into chunks of whole blocks whose size depends only on ncases and len;
// each chunk is summed in case order by one thread, then every element adds its chunk sums in
// chunk order. One parallel region per call, on a team of at most `threads`: a team that loses
// a thread to another process waits for it once, not once per wave of blocks.
template <class Body>
int32_t blocked_sum(int64_t ncases, int64_t len, double* out, const Body& body, int32_t threads,
                    dynamic_array<double, 1>& scratch, error_type& err) {
  if (ncases <= 0 || len <= 0) return 0;
  // Chunk slots a whole number of cache lines long and one line apart.
  const int64_t stride = (len + kLineDoubles - 1) / kLineDoubles * kLineDoubles + kLineDoubles;
  const int64_t cap = std::clamp(kChunkScratchDoubles / stride, kMinChunks, kMaxChunks);
  const int64_t nb = case_blocks(ncases);
  const int64_t chunk = kCaseBlock * ((nb + cap - 1) / cap);
  const int64_t nchunks = (ncases + chunk - 1) / chunk;
  double* const part = block_scratch(scratch, stride * nchunks, err);
  if (part == nullptr) return -1;
  const int team = team_for(threads, nchunks);
  // A small combination is cheaper on the calling thread than a second barrier in the team.
  const bool team_combines = team > 1 && nchunks * len >= kTeamCombine;
  for_each_chunk(
      team, nchunks,
      [&](int64_t h) {
        double* const acc = part + stride * h;
        std::fill(acc, acc + len, 0.0);
        const int64_t first = h * chunk;
        body(first, std::min(ncases, first + chunk), acc);
      },
      team_combines,
      [&](int, int) {
#pragma omp for schedule(static) nowait
        for (int64_t e = 0; e < len; ++e) combine(part, stride, nchunks, e, out);
      });
  if (!team_combines)
    for (int64_t e = 0; e < len; ++e) combine(part, stride, nchunks, e, out);
  return 0;
}

}  // namespace zoq::estimation::detail
