// Where a pass over the cases puts the M-step numerators it gathers. Each group's cases are cut
// into chunks that depend only on their number (and on the length of the sum a separate M-step
// makes of them); a kernel adds a chunk's cases in case order into a slot of its own; the sink
// adds every element's chunks in chunk order into per-group totals and starts every numerator
// from its prior counts. A numerator made during the E-step and one made by its M-step alone
// therefore take the same additions in the same order, on any team.
#pragma once

#include <algorithm>
#include <cstdint>

#include "core/errors/error.h"
#include "core/numerics/case_plan.h"
#include "core/estimation/workspace/workspace.h"

namespace zoq::estimation {

// The cases [first, last) of group g in the order of `cases` (1-based case numbers; the
// positions themselves when null).
struct case_range {
  int64_t g = 0;
  const int32_t* cases = nullptr;
  int64_t first = 0, last = 0;
};

// The chunks of a pass: group 0's, then group 1's, ... Each group's cases (every case, for each
// group, when `every_case`: values held equal across groups take their counts from all cases)
// are cut as a sum of `len` doubles over them is (blocked_sum); `len` 1 cuts them as the
// E-step's own sums are cut.
class pass_chunks {
 public:
  explicit pass_chunks(const mlworkspace& w, int64_t len = 1, bool every_case = false);
  int64_t total() const { return total_; }
  int64_t groups() const { return w_->nstr; }
  int64_t count(int64_t g) const;
  case_range at(int64_t h) const;
  // Whether `other` cuts every group's cases the same way.
  bool same_as(const pass_chunks& other) const;
  // Cases of the longest chunk.
  int64_t longest() const;

 private:
  int64_t cases_of(int64_t g) const;
  int64_t chunk(int64_t g) const;
  const mlworkspace* w_;
  int64_t len_;
  bool every_;
  int64_t total_ = 0;
};

// The chunk slots of one pass and the group totals they add up to.
class numerator_sink {
 public:
  explicit numerator_sink(const pass_chunks& chunks) : chunks_(chunks) {}
  // Room for `len` doubles of sums in every slot, added up into the totals unless `scratch`
  // (a kernel's work space; it follows every sum); their offset in a slot.
  int64_t reserve(int64_t len, bool scratch = false) {
    const int64_t at = width_;
    width_ += len;
    if (!scratch) summed_ = width_;
    return at;
  }
  // Doubles of one group's totals, line-aligned: how far apart the groups' totals lie.
  int64_t group_stride() const;
  // The slots in the workspace's chunk sums scratch; false with code 200 when they cannot be had.
  bool open(mlworkspace& w, error_type& err);
  // Runs body(range, slot, thread) for every chunk, its slot zeroed (null without sums), on a
  // team of at most `threads`, then adds the slots up into `totals` (group_stride() doubles
  // per group, zeroed here) unless it is null. False when some body fails, a case likelihood
  // that cannot be logged (code 103, "post_denom"; no totals then), or throws (code 200 when
  // storage ran short).
  template <class Body>
  bool run(int32_t threads, double* totals, error_type& err, const Body& body) const;
  const pass_chunks& chunks() const { return chunks_; }
  // Doubles of a slot that the body's sums may take.
  int64_t width() const { return width_; }
  // Chunk h's slot, null when the pass has no sums.
  double* slot(int64_t h) const { return part_ != nullptr ? part_ + stride_ * h : nullptr; }

 private:
  void zero_totals(double* totals) const;
  void add_up(double* totals, int64_t e0, int64_t e1) const;
  bool team_adds(int team) const;
  const pass_chunks& chunks_;
  int64_t width_ = 0, summed_ = 0, stride_ = 0;
  double* part_ = nullptr;
};

// Prior counts of the class items: rho_numerator of group g (every group when g < 0) set to
// its pseudo-counts, or to zero without the prior. The cases' counts are added to them.
void rho_prior_counts(mlworkspace& work, int32_t g = -1);
// Prior counts of the status items: big_rho_numerator set as rho_prior_counts sets rho's.
void big_rho_prior_counts(mlworkspace& work);
// The prevalences' numerator of group g from its classes' posterior sums (nc of them, `step`
// apart) and its size (cases, or their weights): (sum + prior count) / size. False (code 102)
// when the size is below the normal range.
bool gamma_numerator(mlworkspace& work, int32_t g, const double* sums, int64_t step, double size,
                     error_type& err);

// Reports a case whose likelihood cannot be logged; false.
bool failed_case(error_type& err);

template <class Body>
bool numerator_sink::run(int32_t threads, double* totals, error_type& err, const Body& body) const {
  const int64_t nchunks = chunks_.total();
  const int team = team_for(threads, nchunks);
  const bool sums = totals != nullptr && summed_ > 0;
  if (sums) zero_totals(totals);
  const auto add = [&](int64_t e0, int64_t e1) { add_up(totals, e0, e1); };
  const region_end end = run_chunks(
      team, nchunks,
      [&](int64_t h, int t) {
        double* const s = slot(h);
        if (s != nullptr) std::fill(s, s + width_, 0.0);
        return body(chunks_.at(h), s, t);
      },
      slot_adding<decltype(add)>{sums ? summed_ : 0, sums && team_adds(team), add});
  if (!end && !end.threw()) return failed_case(err);
  return end.report(err, "estep in MOD estimation") == 0;
}

}  // namespace zoq::estimation
