// Sums over cases (or clusters) of weighted outer products for the information and the middle
// matrix: each unit's vector is laid in a block of rows, and a full block is added to a
// symmetric matrix as one rank-k update. The units are cut into chunks that depend only on
// their number; each chunk is summed in unit order by one thread into its own partial sums,
// which are then added in chunk order, so the sums are the same, bit for bit, for any team.
#pragma once

#include <algorithm>
#include <cstdint>
#include <exception>
#include <vector>

namespace zoq::estimation::stderr_detail {

// Rounds a vector length up to whole lanes of the update kernel.
inline int64_t padded(int64_t n) { return (n + 3) / 4 * 4; }

// c(r, s) += sum over the k rows i of wv(i, r) v(i, s) for r >= s, at least; c is ld x ld,
// column-major, the rows ld apart, ld a multiple of 4. Entries above the diagonal may be
// touched; only the lower triangle is meaningful.
void lower_rank_update(int64_t k, int64_t ld, const double* wv, const double* v, double* c);

// Copies the lower triangle of the n x n leading part of c (leading dimension ld) to the upper.
void mirror_lower(int64_t n, int64_t ld, double* c);

// A block of rows for one symmetric matrix: row() hands out a zeroed row to fill, push(w)
// keeps it with weight w, and every full block is added to the target.
class rank_rows {
 public:
  static constexpr int64_t kRows = 64;
  rank_rows(int64_t n, double* target)
      : ld_(padded(n)), target_(target), v_(static_cast<size_t>(kRows * ld_)), wv_(v_.size()) {}
  int64_t ld() const { return ld_; }
  double* row() {
    double* r = v_.data() + k_ * ld_;
    std::fill(r, r + ld_, 0.0);
    return r;
  }
  void push(double w) {
    const double* r = v_.data() + k_ * ld_;
    double* out = wv_.data() + k_ * ld_;
    for (int64_t e = 0; e < ld_; ++e) out[e] = w * r[e];
    if (++k_ == kRows) flush();
  }
  void flush() {
    if (k_ > 0) lower_rank_update(k_, ld_, wv_.data(), v_.data(), target_);
    k_ = 0;
  }

 private:
  int64_t ld_, k_ = 0;
  double* target_;
  std::vector<double> v_, wv_;
};

// Chunks of a sum over nunits units: whole blocks of units, at most kMaxChunks of them.
struct chunking {
  static constexpr int64_t kUnitBlock = 256;
  static constexpr int64_t kMaxChunks = 64;
  int64_t size = 0, count = 0;
  explicit chunking(int64_t nunits) {
    if (nunits <= 0) return;
    const int64_t blocks = (nunits + kUnitBlock - 1) / kUnitBlock;
    size = kUnitBlock * ((blocks + kMaxChunks - 1) / kMaxChunks);
    count = (nunits + size - 1) / size;
  }
};

// Adds to out[0, len) the sum over units 0..nunits-1 computed by body(first, last, acc), which
// adds the units [first, last) into acc (len doubles, zeroed), on a team of nthreads. Partial
// sums are added in chunk order. An exception of a body (a failed allocation) is passed on
// once the team has ended.
template <class Body>
void chunked_sum(int64_t nunits, int64_t len, int32_t nthreads, double* out, const Body& body) {
  const chunking ch(nunits);
  if (ch.count == 0 || len <= 0) return;
  const int64_t stride = padded(len) + 8;  // chunks a cache line apart at least
  std::vector<double> part(static_cast<size_t>(stride * ch.count), 0.0);
  const int team = static_cast<int>(std::clamp<int64_t>(nthreads, 1, ch.count));
  std::vector<std::exception_ptr> failed(static_cast<size_t>(ch.count));
#pragma omp parallel for num_threads(team) schedule(dynamic, 1) if (team > 1)
  for (int64_t h = 0; h < ch.count; ++h) {
    const int64_t first = h * ch.size;
    try {
      body(first, std::min(nunits, first + ch.size), part.data() + stride * h);
    } catch (...) {
      failed[static_cast<size_t>(h)] = std::current_exception();
    }
  }
  for (const auto& e : failed)
    if (e) std::rethrow_exception(e);
#pragma omp parallel for num_threads(team) schedule(static) if (team > 1 && len * ch.count >= 65536)
  for (int64_t e = 0; e < len; ++e) {
    double t = 0.0;
    for (int64_t h = 0; h < ch.count; ++h) t += part[static_cast<size_t>(e + stride * h)];
    out[e] += t;
  }
}

}  // namespace zoq::estimation::stderr_detail
