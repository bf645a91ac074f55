// Sums over the cases in a fixed order: the cases are cut into blocks of a constant size, each
// block (or run of blocks) is summed in case order on one thread, and the block sums are added
// in block order. The result is then the same, bit for bit, for any number of threads.
#pragma once

#include <algorithm>
#include <cstdint>

#include "core/errors/error.h"
#include "core/estimation/scratch_arena.h"
#include "core/numerics/case_plan.h"

namespace zoq::estimation {

constexpr int64_t kCaseBlock = 256;

// The chunks of the estimation's sums over cases: whole blocks, enough of them to balance a
// team, few enough that their slots fit a fixed scratch and the combination stays cheap.
constexpr chunk_rule case_sums_rule() {
  chunk_rule r;
  r.block = kCaseBlock;
  r.max_chunks = 1024;
  r.scratch = int64_t{1} << 21;
  r.min_chunks = 64;
  r.team_combine = int64_t{1} << 16;
  return r;
}
constexpr chunk_rule kCaseSums = case_sums_rule();

// The fit's chunk sums: at least `len` doubles of the scratch; null with code 200 in `err`
// when it cannot grow.
inline double* block_scratch(scratch_arena& scratch, int64_t len, error_type& err) {
  return scratch.at_least<double>(scratch_piece::chunk_sums, len, err);
}

// Adds to out[0, len) the sum over the case indices 0..ncases-1 computed by
// body(first, last, acc), which adds the cases [first, last) into acc (len doubles, zeroed).
// The cases are cut into chunks of whole blocks whose size depends only on ncases and len;
// each chunk is summed in case order by one thread, then every element adds its chunk sums in
// chunk order. One parallel region per call, on a team of at most `threads`: a team that loses
// a thread to another process waits for it once, not once per wave of blocks. Returns -1 with
// code 200 in `err` when the scratch cannot be had or a body runs short of storage.
template <class Body>
int32_t blocked_sum(int64_t ncases, int64_t len, double* out, const Body& body, int32_t threads,
                    scratch_arena& scratch, error_type& err) {
  if (ncases <= 0 || len <= 0) return 0;
  const case_plan plan = plan_cases(kCaseSums, ncases, len, threads);
  double* const part = block_scratch(scratch, plan.stride * plan.count, err);
  if (part == nullptr) return -1;
  const region_end end = sum_chunks(
      plan, part, len, out, [&](int64_t h, int, double* acc) { body(plan.first(h), plan.last(h), acc); });
  return end.report(err, "blocked_sum in MOD estimation");
}

}  // namespace zoq::estimation
