/*
 * Builds the chunk plan and the slot sink declared in sink.h, and resets the M-step numerators to
 * their prior counts. pass_chunks lays groups end to end, and each group's chunk size and count
 * come from plan_cases over that group's case count. at() turns a flat chunk index back into a
 * group and a case range. numerator_sink takes one slot per chunk from workspace scratch, and
 * add_up adds each group's run of slots into that group's line-aligned totals. The prior-count
 * functions fill the numerators before the cases' counts are added to them.
 */
#include "core/estimation/pass/sink.h"

#include <algorithm>
#include <cstdint>

#include "core/errors/report.h"
#include "core/estimation/case_blocks.h"
#include "core/estimation/denominators.h"

namespace zoq::estimation {

namespace {

// Chunk sums (chunks times elements) from which the team adds them up: above this a barrier
// costs less than one thread reading every chunk's sums from the other threads' caches.
constexpr int64_t kTeamCombineSums = int64_t{1} << 14;

}  // namespace

pass_chunks::pass_chunks(const mlworkspace& w, int64_t len, bool every_case)
    : w_(&w), len_(len), every_(every_case) {
  // total_ counts the chunks of every group in group order, the same order at() and add_up walk.
  for (int64_t g = 0; g < w.nstr; ++g) total_ += count(g);
}

int64_t pass_chunks::cases_of(int64_t g) const {
  // With one group, or when every case counts for each group, a group spans all nkase cases;
  // otherwise it spans its own nkase_by_str entry.
  return w_->nstr == 1 || every_ ? w_->nkase : w_->nkase_by_str.data()[g];
}

int64_t pass_chunks::chunk(int64_t g) const { return plan_cases(kCaseSums, cases_of(g), len_, 1).chunk; }

int64_t pass_chunks::count(int64_t g) const { return plan_cases(kCaseSums, cases_of(g), len_, 1).count; }

case_range pass_chunks::at(int64_t h) const {
  case_range r;
  int64_t start = 0;
  while (h >= start + count(r.g)) start += count(r.g++);
  const int64_t size = chunk(r.g);
  r.first = (h - start) * size;
  // The last chunk may be short: 10 cases in chunks of 4 make chunk 2 cover [8, 10).
  r.last = std::min(cases_of(r.g), r.first + size);
  // Each group's case numbers take a row of max_kase_by_str entries.
  if (w_->nstr > 1 && !every_) r.cases = w_->kase_by_str.data() + int64_t{w_->max_kase_by_str} * r.g;
  return r;
}

int64_t pass_chunks::longest() const {
  int64_t most = 0;
  // A group with fewer cases than its chunk size has one chunk holding all of its cases.
  for (int64_t g = 0; g < w_->nstr; ++g) most = std::max(most, std::min(chunk(g), cases_of(g)));
  return most;
}

bool pass_chunks::same_as(const pass_chunks& other) const {
  for (int64_t g = 0; g < w_->nstr; ++g)
    if (cases_of(g) != other.cases_of(g) || chunk(g) != other.chunk(g)) return false;
  return true;
}

int64_t numerator_sink::group_stride() const {
  // Rounds summed_ up to the next multiple of kSlotLine, so each group's totals start on a line
  // boundary.
  return (summed_ + kSlotLine - 1) / kSlotLine * kSlotLine;
}

bool numerator_sink::open(mlworkspace& w, error_type& err) {
  stride_ = slot_stride(width_);
  if (width_ <= 0) return true;
  // Takes at least one slot even when there are no chunks.
  part_ = block_scratch(w.scratch, stride_ * std::max<int64_t>(chunks_.total(), 1), err);
  return part_ != nullptr;
}

bool failed_case(error_type& err) {
  report_error(err, location("estep", kModule), {}, kErrLogNonPos, "post_denom");
  return false;
}

bool numerator_sink::team_adds(int team) const {
  // Only a real team with enough chunk sums adds the totals together; otherwise one thread adds
  // them all.
  return team > 1 && chunks_.total() * summed_ >= kTeamCombineSums;
}

void numerator_sink::zero_totals(double* totals) const {
  std::fill(totals, totals + group_stride() * chunks_.groups(), 0.0);
}

void numerator_sink::add_up(double* totals, int64_t e0, int64_t e1) const {
  // start is the flat index of group g's first chunk, so each group's slots are contiguous.
  for (int64_t g = 0, start = 0; g < chunks_.groups(); start += chunks_.count(g++))
    combine_chunks(part_ + stride_ * start, stride_, chunks_.count(g), e0, e1, totals + group_stride() * g);
}

void rho_prior_counts(mlworkspace& w, int32_t g) {
  const int32_t nci = w.nci, nc = w.nc;
  const bool prior = static_cast<bool>(w.use_rho_prior);
  // Strides of (nci, nc, nrcmax, nstr) and of the rows (nci, nc, nstr).
  const int64_t s_c = nci, s_k = s_c * nc, s_g = s_k * w.nrcmax, r_g = int64_t{nci} * nc;
  double* num = w.rho_numerator.data();
  // A negative g covers every group.
  for (int32_t h = g < 0 ? 0 : g; h < (g < 0 ? w.nstr : g + 1); ++h)
    for (int32_t j = 0; j < nci; ++j)
      for (int32_t c = 0; c < nc; ++c)
        for (int32_t k = 0; k < w.nrc.data()[j]; ++k) {
          const int64_t e = j + s_c * c + s_k * k + s_g * h;
          num[e] = prior ? w.rho_prior_ess.data()[j + s_c * c + r_g * h] * w.rho_prior.data()[e] : 0.0;
        }
}

void big_rho_prior_counts(mlworkspace& w) {
  const int32_t ni = w.ni, ns = w.ns, nt = w.nt, nc = w.nc, nstr = w.nstr;
  const int64_t nrsmax = w.nrsmax;
  const bool prior = static_cast<bool>(w.inrformative_big_rho_prior);
  // Strides of (ni, ns, nrsmax, nt, nc, nstr) and of the rows (ni, ns, nt, nc, nstr).
  const int64_t s_s = ni, s_k = s_s * ns, s_t = s_k * nrsmax, s_c = s_t * nt, s_g = s_c * nc;
  const int64_t r_s = ni, r_t = r_s * ns, r_c = r_t * nt, r_g = r_c * nc;
  double* num = w.big_rho_numerator.data();
  for (int32_t g = 0; g < nstr; ++g)
    for (int32_t c = 0; c < nc; ++c)
      for (int32_t t = 0; t < nt; ++t)
        for (int32_t i = 0; i < ni; ++i) {
          const int32_t ncat = w.nrs.data()[i];
          for (int32_t s = 0; s < ns; ++s)
            for (int32_t k = 0; k < ncat; ++k) {
              const int64_t e = i + s_s * s + s_k * k + s_t * t + s_c * c + s_g * g;
              num[e] = prior ? w.big_rho_prior_ess.data()[i + r_s * s + r_t * t + r_c * c + r_g * g] *
                                   w.big_rho_prior.data()[e]
                             : 0.0;
            }
        }
}

bool gamma_numerator(mlworkspace& w, int32_t g, const double* sums, int64_t step, double size,
                     error_type& err) {
  // Checks that the size is a usable denominator before anything is divided by it.
  if (!denominator_ok(size, "mstep_gamma", kModule, err)) return false;
  const int64_t nc = w.nc;
  const bool prior = static_cast<bool>(w.inrformative_gamma_prior);
  double* num = w.gamma_numerator.data() + nc * g;
  for (int64_t c = 0; c < nc; ++c) {
    // Class c's sum lies step doubles after class c-1's.
    double v = sums[step * c];
    if (prior) v += w.gamma_prior_ess.data()[g] * w.gamma_prior.data()[c + nc * g];
    num[c] = v / size;
  }
  return true;
}

}  // namespace zoq::estimation
