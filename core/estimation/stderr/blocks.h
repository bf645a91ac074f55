// Sums over cases (or clusters) of weighted outer products for the information and the middle
// matrix: each unit's vector is laid in a block of rows, and a full block is added to a
// symmetric matrix as one rank-k update. The units are cut into chunks that depend only on
// their number; each chunk is summed in unit order by one thread into its own partial sums,
// which are then added in chunk order, so the sums are the same, bit for bit, for any team.
#pragma once

#include <algorithm>
#include <cstdint>

#include "core/errors/error.h"
#include "core/estimation/scratch_arena.h"
#include "core/numerics/case_plan.h"

namespace zoq::estimation::stderr_detail {

// Rounds a vector length up to whole lanes of the update kernel.
inline int64_t padded(int64_t n) { return (n + 3) / 4 * 4; }

// c(r, s) += sum over the k rows i of wv(i, r) v(i, s) for r >= s, at least; c is ld x ld,
// column-major, the rows ld apart, ld a multiple of 4. Entries above the diagonal may be
// touched; only the lower triangle is meaningful.
void lower_rank_update(int64_t k, int64_t ld, const double* wv, const double* v, double* c);

// Copies the lower triangle of the n x n leading part of c (leading dimension ld) to the upper.
void mirror_lower(int64_t n, int64_t ld, double* c);

// A block of rows for one symmetric matrix: row() hands out a row to fill, push(w) keeps it
// with weight w, and every full block is added to the target. A row holds what was last written
// to it, zeros at first: the caller writes every entry of the n it uses, and the padding past n
// stays 0, without a fill of every row of every unit. Its rows are cut from `cuts` (a measuring
// cut gives no rows: such a block only counts its room).
class rank_rows {
 public:
  static constexpr int64_t kRows = 64;
  rank_rows(int64_t n, double* target, scratch_cuts& cuts)
      : ld_(padded(n)), target_(target), v_(cuts.take<double>(kRows * ld_)),
        wv_(cuts.take<double>(kRows * ld_)) {
    if (v_ != nullptr) std::fill(v_, v_ + kRows * ld_, 0.0);
  }
  int64_t ld() const { return ld_; }
  double* row() { return v_ + k_ * ld_; }
  void push(double w) {
    const double* r = v_ + k_ * ld_;
    double* out = wv_ + k_ * ld_;
    for (int64_t e = 0; e < ld_; ++e) out[e] = w * r[e];
    if (++k_ == kRows) flush();
  }
  void flush() {
    if (k_ > 0) lower_rank_update(k_, ld_, wv_, v_, target_);
    k_ = 0;
  }

 private:
  int64_t ld_, k_ = 0;
  double* target_;
  double* v_;
  double* wv_;
};

// The chunks of the standard errors' sums over units: whole blocks of 256 units, at most 64
// chunks; from 65536 chunk sums (chunks times elements) the team adds them up.
constexpr chunk_rule unit_chunks_rule() {
  chunk_rule r;
  r.block = 256;
  r.max_chunks = 64;
  r.team_combine = 65536;
  return r;
}
constexpr chunk_rule kUnitChunks = unit_chunks_rule();

// Chunks of a sum over nunits units: `count` chunks of `size` units, the last one short.
struct chunking {
  int64_t size = 0, count = 0;
  explicit chunking(int64_t nunits) {
    if (nunits <= 0) return;
    const case_plan p = plan_cases(kUnitChunks, nunits, 1, 1);
    size = p.chunk;
    count = p.count;
  }
};

// Adds to out[0, len) the sum over units 0..nunits-1 computed by body(first, last, acc, own),
// which adds the units [first, last) into acc (len doubles, zeroed) and may work in own
// (`room` doubles of the scratch, the running thread's alone), on a team of nthreads. Partial
// sums are added in chunk order. Returns -1, with code 200 in `err` and out untouched, when the
// scratch cannot be had or a body runs short of storage.
template <class Body>
int32_t chunked_sum(int64_t nunits, int64_t len, int64_t room, int32_t nthreads, double* out,
                    scratch_arena& scratch, error_type& err, const Body& body) {
  if (nunits <= 0 || len <= 0) return 0;
  const case_plan plan = plan_cases(kUnitChunks, nunits, len, nthreads);
  double* const part = scratch.at_least<double>(scratch_piece::se_chunks, plan.stride * plan.count, err);
  if (part == nullptr) return -1;
  double* const own = scratch.at_least<double>(scratch_piece::se_threads, room * plan.team, err);
  if (own == nullptr) return -1;
  const region_end end = sum_chunks(plan, part, len, out, [&](int64_t h, int t, double* acc) {
    body(plan.first(h), plan.last(h), acc, own + room * t);
  });
  return end.report(err, "chunked_sum in MOD estimation");
}

}  // namespace zoq::estimation::stderr_detail
