// The E-step of the saturated model and its product by the curvature (saturated.h): the
// patterns' probabilities on the team, then the sums over the cells they complete.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <new>
#include <vector>

#include "core/errors/report.h"
#include "core/estimation/fitstats/saturated.h"
#include "core/estimation/fitstats/row_passes_internal.h"
#include "core/estimation/fitstats/saturated_internal.h"
#include "core/estimation/team.h"
#include "core/numerics/case_plan.h"
#include "core/simd/lanes.h"
#include "core/storage/huge_pages.h"
#include "platform/always_inline.h"

namespace zoq::estimation {
namespace {

constexpr std::string_view kModuleName = "estimation";

using group_cells = md_group_cells;
using detail::kListedCells;
using detail::list_group_cells;
using detail::over_row_ranges;
using detail::listed_cells_at_most;
using detail::listed_marginal;
using detail::walk_completions;
using detail::walked_marginal;

}  // namespace

namespace {

// Patterns in chunks of 512, handed to the team as it comes free; below 4096 patterns a team
// costs more than their probabilities. Each pattern's values land in a place of their own, so
// the chunks change no sum: the sums over the patterns run after them, in pattern order.
constexpr chunk_rule pattern_chunks_rule() {
  chunk_rule r;
  r.block = 512;
  r.team_cases = 4096;
  return r;
}
constexpr chunk_rule kPatternChunks = pattern_chunks_rule();

// The team's odometers (the first thread takes the caller's) and lists, each list as long as the
// longest a group keeps, taken once before the first region, which then allocates nothing: the
// team, 1 when an odometer cannot be had. What the lists cannot get throws.
void prepare_threads(const mdinfo& md, int32_t nitems, int team, md_estep_scratch& th) {
  if (th.planned == team) return;
  const int asked = team;
  th.planned = 0;
  th.cs.resize(static_cast<size_t>(team));
  th.mcs.resize(th.cs.size());
  for (int t = 1; t < team; ++t) {
    const int64_t lb = 1, n = std::max(nitems, 1);
    if (th.cs[t].allocate(&lb, &n) != 0 || th.mcs[t].allocate(&lb, &n) != 0) team = 1;  // alone then
  }
  th.groups.resize(static_cast<size_t>(team));
  const auto listed = static_cast<size_t>(listed_cells_at_most(md, nitems));
  for (group_cells& g : th.groups) g.offsets.reserve(listed);
  th.serial.offsets.reserve(listed);
  th.team = team;
  th.planned = asked;
}

// What a pass spreads of each pattern with a count, taken beside its sum where the team has it
// rather than one by one in the pass: at an E-step (marg null) with the sum m, the log-likelihood's
// term n log m and a = n / m, b = a / m where m > 0 (else short_of_zero is set); at a product by
// the curvature with the sum u, a = n u / marg^2. Into log_term by pattern from 1, and a and b
// side by side into spread from 2, so that a cell reads both of a pattern in one line.
struct pattern_terms {
  const double* marg = nullptr;
  double *log_term = nullptr, *spread = nullptr;
  std::atomic<bool>* short_of_zero = nullptr;
};

// Sums of theta over the listed completions (offs, count of them) of n patterns of one group,
// their base cells in base: kSideBySide at once where there are as many, each in the list's
// order from 0, as listed_marginal adds it, side by side so that the latency of one's additions
// hides the others'.
constexpr int kSideBySide = 4;
template <class Offset>
inline ZOQ_ALWAYS_INLINE void listed_marginals(const Offset* offs, int64_t count,
                                               const double* theta, const int64_t* base, int n,
                                               double* out) {
  if (n < kSideBySide) {
    for (int i = 0; i < n; ++i) {
      const double* at = theta + (base[i] - 1);
      double sum = 0.0;
      for (int64_t q = 0; q < count; ++q) sum += at[offs[q]];
      out[i] = sum;
    }
    return;
  }
  const double *a0 = theta + (base[0] - 1), *a1 = theta + (base[1] - 1),
               *a2 = theta + (base[2] - 1), *a3 = theta + (base[3] - 1);
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  for (int64_t q = 0; q < count; ++q) {
    const Offset o = offs[q];
    s0 += a0[o];
    s1 += a1[o];
    s2 += a2[o];
    s3 += a3[o];
  }
  out[0] = s0;
  out[1] = s1;
  out[2] = s2;
  out[3] = s3;
}

// Whether the table was cut into blocks (cut_blocks), its groups' completions listed.
bool cut(const md_estep_scratch& scratch) {
  return !scratch.run_at.empty() &&
         scratch.run_at.size() == static_cast<size_t>(scratch.blocks) + 1;
}

// Sum of x over the completions of each pattern with a count (into out, by pattern from 1), and
// its terms, on the team: each pattern's values land in places of their own, so the chunks
// change no bit. run(team, chunks, body) runs the chunks' region (run_chunks, or a region that
// passes on to what reads the sums). Ends failed with what was thrown.
template <class Run>
region_end pattern_sums(const mdinfo& md, const double* x, dynamic_array<int32_t, 1>& c,
                        dynamic_array<int32_t, 1>& mc, int32_t nthreads,
                        md_estep_scratch& scratch, double* out, const pattern_terms& terms,
                        const Run& run) {
  const bool sparse = md.cells.allocated();
  const int32_t nitems = static_cast<int32_t>(md.orig_obspat.extent(2));
  const int32_t npatt = static_cast<int32_t>(md.orig_obspat.extent(1));
  const double* counts = md.orig_counts.data() - 1;  // from 1
  const int32_t* mobs = md.mobs.data() - 1;
  const case_plan plan = plan_cases(kPatternChunks, npatt, 0, nthreads);
  md_estep_scratch& th = scratch;
  try {
    prepare_threads(md, nitems, plan.team, th);
  } catch (...) {
    return {true, caught_kind()};
  }
  const int team = th.team;
  const bool listed = cut(scratch);
  // The first thread's odometers are the caller's, which the passes in pattern order move: every
  // list is made afresh at its thread's first pattern.
  for (group_cells& g : th.groups) g.group = 0;
  const int32_t* group_of = scratch.group_of.data();
  // A pattern's sum m and its terms.
  const auto finish = [&](int32_t p, double m) {
    out[p] = m;
    const double n = counts[p];
    double* spread = terms.spread + 2 * int64_t{p};
    if (terms.marg != nullptr) {
      spread[0] = n * m / (terms.marg[p] * terms.marg[p]);
    } else if (m > 0.0) {
      terms.log_term[p] = n * std::log(m);
      spread[0] = n / m;
      spread[1] = spread[0] / m;
    } else {
      terms.short_of_zero->store(true, std::memory_order_relaxed);
    }
  };
  return run(team, plan.count, [&](int64_t chunk, int t) {
    dynamic_array<int32_t, 1>& tc = t == 0 ? c : th.cs[t];
    dynamic_array<int32_t, 1>& tmc = t == 0 ? mc : th.mcs[t];
    group_cells& g = th.groups[t];
    const auto last = static_cast<int32_t>(plan.last(chunk));
    for (int32_t p = static_cast<int32_t>(plan.first(chunk)) + 1; p <= last;) {
      const int32_t k = group_of[p];
      if (k != g.group && listed) {
        // The lists the cut keeps serve: only the missing items are counted.
        g.group = k;
        g.nmiss = scratch.missing[k];
      } else if (k != g.group) {
        list_group_cells(md, k, nitems, g);
        if (g.offsets.empty()) {
          int32_t nmiss = 0;
          md_missing_items(md.r, k, nitems, tmc, nmiss);
        }
      }
      // A pattern nobody gave carries no likelihood, whatever its cells' probabilities.
      if (counts[p] == 0.0) {
        ++p;
        continue;
      }
      if (!sparse && g.nmiss > 0 && (listed || !g.offsets.empty())) {
        int32_t batch[kSideBySide];
        int64_t base[kSideBySide];
        int n = 0;
        int32_t q = p;
        for (; q <= last && group_of[q] == k && n < kSideBySide; ++q) {
          if (counts[q] == 0.0) continue;
          batch[n] = q;
          base[n++] = mobs[q];
        }
        double m[kSideBySide];
        if (listed) {
          const int64_t from = scratch.listed_at[k - 1], count = scratch.listed_at[k] - from;
          listed_marginals(scratch.listed.data() + from, count, x, base, n, m);
        } else {
          listed_marginals(g.offsets.data(), static_cast<int64_t>(g.offsets.size()), x, base, n, m);
        }
        for (int i = 0; i < n; ++i) finish(batch[i], m[i]);
        p = q;
        continue;
      }
      const int64_t b = mobs[p];
      double m = 0.0;
      if (sparse) m = md_held_marginal(md, x, p);
      else if (g.nmiss == 0) m = x[b - 1];
      else m = walked_marginal(tc, tmc, g.nmiss, md.levs, md.jmp, b, g.ncomb, x);
      finish(p, m);
      ++p;
    }
    return true;
  });
}

// In pattern order, for each pattern with a count: at(p), then to(i) for each held cell i (from
// 0) that the pattern's completions reach, in odometer order. g is sized for the longest list.
template <class At, class To>
void spread_patterns(const mdinfo& md, dynamic_array<int32_t, 1>& c, dynamic_array<int32_t, 1>& mc,
                     group_cells& g, At at, To to) {
  const bool sparse = md.cells.allocated();
  const int32_t* fills = md.fills.data();
  const int32_t nitems = static_cast<int32_t>(md.orig_obspat.extent(2));
  const double* counts = md.orig_counts.data() - 1;  // from 1
  const int32_t* mobs = md.mobs.data() - 1;
  for (int32_t k = 1; k <= md.numdp; ++k) {
    list_group_cells(md, k, nitems, g);
    int32_t nmiss = 0;
    if (g.offsets.empty()) md_missing_items(md.r, k, nitems, mc, nmiss);
    const int32_t first = md.mdpst(k);
    for (int32_t p = first; p < first + md.nmdp(k); ++p) {
      if (counts[p] == 0.0) continue;
      at(p);
      const int64_t b = mobs[p] - 1;
      if (sparse) {
        for (int64_t q = md.fills_at[p - 1]; q < md.fills_at[p]; ++q) to(int64_t{fills[q]});
      } else if (!g.offsets.empty()) {
        for (const int64_t o : g.offsets) to(b + o);
      } else {
        walk_completions(c, mc, nmiss, md.levs, md.jmp, g.ncomb, [&](int64_t o) { to(b + o); });
      }
    }
  }
}

// Held cells a chunk of the gathers takes; as each cell's sums are taken whole by one thread in
// pattern order, the cut changes no bit.
constexpr chunk_rule cell_chunks_rule() {
  chunk_rule r;
  r.block = 4096;
  return r;
}
constexpr chunk_rule kCellChunks = cell_chunks_rule();
// Completions beyond which the passes are not turned round (4 bytes each).
constexpr int64_t kGatheredMost = int64_t{1} << 24;

// The passes turned round (md_estep_scratch::by_cell), for a team: counted, then filled in
// pattern order. Left empty when they are too long or storage runs short; the spreads then serve.
void turn_passes(const mdinfo& md, dynamic_array<int32_t, 1>& c, dynamic_array<int32_t, 1>& mc,
                 md_estep_scratch& scratch) {
  const int64_t nheld = md.cells.allocated() ? md.cells.size() : md.ncells;
  if (scratch.ways > kGatheredMost) return;
  try {
    std::vector<int64_t> at(static_cast<size_t>(nheld) + 1, 0);
    spread_patterns(md, c, mc, scratch.serial, [](int32_t) {}, [&](int64_t i) { ++at[i + 1]; });
    for (int64_t i = 0; i < nheld; ++i) at[i + 1] += at[i];
    std::vector<int32_t> by(static_cast<size_t>(at[nheld]));
    std::vector<int64_t> next(at.begin(), at.end() - 1);
    int32_t pattern = 0;
    spread_patterns(md, c, mc, scratch.serial, [&](int32_t p) { pattern = p; },
                    [&](int64_t i) { by[next[i]++] = pattern; });
    scratch.at_cell = std::move(at);
    scratch.by_cell = std::move(by);
  } catch (const std::bad_alloc&) {
    scratch.at_cell.clear();
    scratch.by_cell.clear();
  }
}

bool turned(const md_estep_scratch& scratch, int64_t nheld) {
  return scratch.at_cell.size() == static_cast<size_t>(nheld) + 1;
}

// The log-likelihood's terms of the patterns with a count added to loglik in pattern order.
void add_log_terms(const mdinfo& md, const double* log_term, double& loglik) {
  const double* counts = md.orig_counts.data() - 1;  // from 1
  double sum = loglik;
  for (int32_t k = 1; k <= md.numdp; ++k)
    for (int32_t p = md.mdpst(k); p < md.mdpst(k) + md.nmdp(k); ++p)
      if (counts[p] != 0.0) sum += log_term[p];
  loglik = sum;
}

// For each held cell, the sum of w[2p] (and of w[2p + 1] where h is given) over the patterns
// that reach it, in pattern order, into s (and h): what the spread in pattern order adds up, bit
// for bit, on the team. Where log_term is given, the first chunk adds up its terms of the
// patterns with a count into loglik, in pattern order, beside the cells' chunks.
region_end gather_cells(const mdinfo& md, const md_estep_scratch& scratch, int32_t nthreads,
                        const double* w, double* s, double* h, const double* log_term,
                        double& loglik) {
  const int64_t nheld = md.cells.allocated() ? md.cells.size() : md.ncells;
  const case_plan plan = plan_cases(kCellChunks, nheld, 0, nthreads);
  const int64_t* at = scratch.at_cell.data();
  const int32_t* by = scratch.by_cell.data();
  const int64_t lead = log_term != nullptr ? 1 : 0;
  const int team = team_for(nthreads, plan.count + lead);
  return run_chunks(team, plan.count + lead, [&](int64_t chunk, int) {
    if (chunk < lead) {
      add_log_terms(md, log_term, loglik);
      return true;
    }
    for (int64_t i = plan.first(chunk - lead); i < plan.last(chunk - lead); ++i) {
      double a = 0.0, b = 0.0;
      for (int64_t q = at[i]; q < at[i + 1]; ++q) {
        const double* wp = w + 2 * int64_t{by[q]};
        a += wp[0];
        b += wp[1];
      }
      s[i] = a;
      if (h != nullptr) h[i] = b;
    }
    return true;
  });
}

// Blocks a pass is cut into for each thread of its team, and completions a pass visits for each
// block it is cut into below that, and for each of a block's groups: enough blocks for a team to
// share as it comes free, the largest first, few enough that walking every group in every block
// stays a small part of the pass (a pattern that misses items above the cut is read in each
// block it reaches: cut into 81 blocks, the distinct patterns of 10^6 rows of ten items of three
// categories, 5 % of the answers missing, are read 2.1 times over). One thread takes one block.
constexpr int64_t kBlocksAThread = 3;
constexpr int64_t kWaysABlock = int64_t{1} << 15;
constexpr int64_t kWaysARun = 16;

// Each group's completions in odometer order, into scratch.listed, with its missing items and
// how many of its completions lie within a block (those of its missing items below the cut, items
// 1 .. below: the first of the list); false where the lists pass kGatheredMost.
bool list_group_completions(const mdinfo& md, int32_t below, md_estep_scratch& scratch) {
  const int32_t nitems = static_cast<int32_t>(md.orig_obspat.extent(2));
  int64_t listed = 0;
  for (int32_t k = 1; k <= md.numdp && listed <= kGatheredMost; ++k) {
    int64_t ncomb = 1;
    for (int32_t j = 1; j <= nitems && ncomb <= kGatheredMost; ++j)
      if (md.r(k, j) == 0) ncomb *= md.levs(j);
    listed += ncomb;
  }
  if (listed > kGatheredMost) return false;
  const auto groups = static_cast<size_t>(md.numdp) + 1;
  std::vector<int64_t> at(groups, 0), low(groups, 0);
  std::vector<int32_t> missing(groups, 0), list;
  list.reserve(static_cast<size_t>(listed));
  for (int32_t k = 1; k <= md.numdp; ++k) {
    const size_t first = list.size();
    list.push_back(0);
    for (int32_t j = 1; j <= nitems; ++j) {
      if (j == below + 1) low[k] = static_cast<int64_t>(list.size() - first);
      if (md.r(k, j) != 0) continue;
      ++missing[k];
      const size_t before = list.size() - first;
      for (int32_t d = 1; d < md.levs(j); ++d)
        for (size_t q = 0; q < before; ++q) list.push_back(list[first + q] + d * md.jmp(j));
    }
    at[static_cast<size_t>(k)] = static_cast<int64_t>(list.size());
    if (below == nitems) low[k] = at[k] - at[k - 1];
  }
  scratch.listed = std::move(list);
  scratch.listed_at = std::move(at);
  scratch.low = std::move(low);
  scratch.missing = std::move(missing);
  return true;
}

// The runs of each block (md_estep_scratch::runs): a group's patterns that reach a block agree
// with it on their observed items above the cut, so their base cells are one run, from v on.
void find_runs(const mdinfo& md, md_estep_scratch& scratch) {
  const int32_t nitems = static_cast<int32_t>(md.orig_obspat.extent(2));
  const int32_t* mobs = md.mobs.data() - 1;  // from 1
  const int64_t size = scratch.block;
  std::vector<int64_t> at(static_cast<size_t>(scratch.blocks) + 1, 0);
  std::vector<md_block_run> runs;
  for (int64_t b = 0; b < scratch.blocks; ++b) {
    for (int32_t k = 1; k <= md.numdp; ++k) {
      int64_t v = 0;
      for (int32_t j = nitems - scratch.top + 1; j <= nitems; ++j)
        if (md.r(k, j) != 0) v += (b * size / md.jmp(j)) % md.levs(j) * int64_t{md.jmp(j)};
      const int32_t* first = mobs + md.mdpst(k);
      const int32_t* end = first + md.nmdp(k);
      const int32_t* from = std::lower_bound(first, end, v + 1);
      const int32_t* to = std::lower_bound(from, end, v + size + 1);
      if (from < to)
        runs.push_back({k, static_cast<int32_t>(from - mobs), static_cast<int32_t>(to - mobs),
                        static_cast<int32_t>(v)});
    }
    at[static_cast<size_t>(b) + 1] = static_cast<int64_t>(runs.size());
  }
  // The blocks by the patterns and completions they read, the most first: the last a team takes
  // are the shortest.
  std::vector<int64_t> work(static_cast<size_t>(scratch.blocks), 0), order(work.size());
  for (int64_t b = 0; b < scratch.blocks; ++b) {
    order[b] = b;
    for (int64_t r = at[b]; r < at[b + 1]; ++r) {
      const md_block_run& run = runs[static_cast<size_t>(r)];
      work[b] += int64_t{run.to - run.from} * (scratch.low[run.group] + 1);
    }
  }
  std::stable_sort(order.begin(), order.end(),
                   [&](int64_t a, int64_t b) { return work[a] > work[b]; });
  scratch.run_at = std::move(at);
  scratch.runs = std::move(runs);
  scratch.order = std::move(order);
}

// Cuts a whole table into blocks by its last items (md_estep_scratch::top) for a team, as many
// as the completions a pass visits pay for, and finds their runs. Left uncut where the table is
// sparse, the lists would pass kGatheredMost, or storage runs short; the turned passes or the
// spreads then serve.
void cut_blocks(const mdinfo& md, int32_t team, md_estep_scratch& scratch) {
  if (md.cells.allocated()) return;
  const int32_t nitems = static_cast<int32_t>(md.orig_obspat.extent(2));
  const int64_t paid =
      std::min(scratch.ways / kWaysABlock, scratch.ways / (kWaysARun * std::max(md.numdp, 1)));
  const int64_t wanted = team > 1 ? std::clamp<int64_t>(paid, 1, kBlocksAThread * team) : 1;
  int32_t top = 0;
  int64_t blocks = 1;
  while (blocks < wanted && top < nitems) blocks *= md.levs(nitems - top++);
  try {
    if (!list_group_completions(md, nitems - top, scratch)) return;
    scratch.top = top;
    scratch.blocks = blocks;
    scratch.block = md.ncells / blocks;
    find_runs(md, scratch);
    scratch.pairs.assign(static_cast<size_t>(2 * scratch.block * std::max(team, 1)), 0.0);
    scratch.block_most.assign(static_cast<size_t>(blocks), 0.0);
  } catch (const std::bad_alloc&) {
    scratch.listed_at.clear();
    scratch.run_at.clear();
  }
}

// The extras (md_cell_extras) of the cells [at, at + n) at an E-step at x, cell by cell as the
// fit's own loops take them; the cells' part of the largest derivative into most.
void take_extras(const double* x, const double* s, const double* h, int64_t at, int64_t n,
                 const md_cell_extras& e, double& most) {
  double m = 0.0;
  for (int64_t i = at; i < at + n; ++i) {
    if (e.em_step != nullptr) e.em_step[i] = detail::em_step(x[i], s[i], e.total);
    if (!(h[i] > 0.0)) {
      e.gain[i] = -0.0;
      continue;
    }
    m = std::max(m, s[i]);
    e.gain[i] = detail::newton_gain(x[i], s[i], h[i], e.total);
  }
  most = m;
}

// The sums of gather_cells block by block (cut_blocks): each block's cells summed whole by one
// thread, group after group, a group adding at most one pattern to a cell (its patterns differ
// on the observed items; only repeated rows share a base cell, adjacent), so each cell's sum
// takes its patterns in pattern order, bit for bit as the spread in pattern order. A chunk of
// the pass is a block, or the lead chunk that adds up the log terms where they are given.
struct block_pass {
  const mdinfo& md;
  md_estep_scratch& scratch;
  const double* w;
  double *s, *h;
  const double* log_term;
  double& loglik;
  int64_t lead = 0;
  int team = 1;
  // At an E-step at x, what it takes on beside the sums (null for none).
  const double* x = nullptr;
  const md_cell_extras* extras = nullptr;

  int64_t count() const { return scratch.blocks + lead; }
  bool operator()(int64_t chunk, int t) const;
};

block_pass blocks_of(const mdinfo& md, md_estep_scratch& scratch, int32_t nthreads,
                     const double* w, double* s, double* h, const double* log_term,
                     double& loglik) {
  block_pass pass{md, scratch, w, s, h, log_term, loglik};
  pass.lead = log_term != nullptr ? 1 : 0;
  // As many threads as the cut took room for, each summing a block's derivative and curvature
  // side by side there, a cell's two in one line.
  const int64_t room = static_cast<int64_t>(scratch.pairs.size()) / (2 * scratch.block);
  pass.team = team_for(static_cast<int32_t>(std::min<int64_t>(nthreads, room)), pass.count());
  return pass;
}

bool block_pass::operator()(int64_t chunk, int t) const {
  if (chunk < lead) {
    add_log_terms(md, log_term, loglik);
    return true;
  }
  const int32_t* mobs = md.mobs.data() - 1;  // from 1
  const int64_t size = scratch.block;
  const int64_t b = scratch.order[static_cast<size_t>(chunk - lead)];
  double* sb = s + b * size;
  double* pair = h != nullptr ? scratch.pairs.data() + 2 * size * t : nullptr;
  if (pair != nullptr) std::fill(pair, pair + 2 * size, 0.0);
  else std::fill(sb, sb + size, 0.0);
  // A pattern nobody gave spreads +0 (what pattern_sums leaves it), which changes no sum.
  for (int64_t r = scratch.run_at[b]; r < scratch.run_at[b + 1]; ++r) {
    const md_block_run& run = scratch.runs[static_cast<size_t>(r)];
    const int32_t* low = scratch.listed.data() + scratch.listed_at[run.group - 1];
    const int64_t nlow = scratch.low[run.group];
    for (int32_t p = run.from; p < run.to; ++p) {
      const int64_t at = mobs[p] - 1 - int64_t{run.v};
      const double a = w[2 * int64_t{p}];
      if (pair == nullptr) {
        double* sp = sb + at;
        for (int64_t o = 0; o < nlow; ++o) sp[low[o]] += a;
        continue;
      }
      simd::add_pair_at(pair + 2 * at, low, nlow, a, w[2 * int64_t{p} + 1]);
    }
  }
  if (pair == nullptr) return true;
  double* hb = h + b * size;
  for (int64_t i = 0; i < size; ++i) {
    sb[i] = pair[2 * i];
    hb[i] = pair[2 * i + 1];
  }
  if (extras != nullptr) take_extras(x, s, h, b * size, size, *extras, scratch.block_most[b]);
  return true;
}

// The patterns' sums (pattern_sums, its arguments after x) and then the blocks' pass over what
// they spread: in one region where both take the same team, the blocks skipped where a pattern
// with a count is short of zero (short_of_zero, when given).
template <class PatternSums>
region_end sums_then_blocks(const PatternSums& sums, const block_pass& blocks,
                            const std::atomic<bool>* short_of_zero) {
  const auto skipped = [&] { return short_of_zero != nullptr && short_of_zero->load(); };
  return sums([&](int team, int64_t count, const auto& body) {
    if (team != blocks.team) {
      const region_end end = run_chunks(team, count, body);
      if (!end || skipped()) return end;
      return run_chunks(blocks.team, blocks.count(), blocks);
    }
    return run_two_passes(team, count, body, blocks.count(),
                          [&](int64_t chunk, int t) { return skipped() || blocks(chunk, t); });
  });
}

// The per-pattern arrays, zero, and which group each pattern is of (0 for none), made at the
// first pass a range of patterns at a time on up to `team` threads.
void prepare_scratch(const mdinfo& md, md_estep_scratch& scratch, int32_t team) {
  const int32_t npatt = static_cast<int32_t>(md.orig_obspat.extent(1));
  const size_t n = static_cast<size_t>(npatt) + 1;
  scratch.marg = storage::advised_unfilled<double>(n);
  scratch.term = storage::advised_unfilled<double>(n);
  scratch.spread = storage::advised_unfilled<double>(2 * n);
  scratch.group_of = storage::advised_unfilled<int32_t>(n);
  double *marg = scratch.marg.data(), *term = scratch.term.data(), *spread = scratch.spread.data();
  int32_t* group_of = scratch.group_of.data();
  const int32_t* start = md.mdpst.data();  // group k's first pattern at start[k - 1]
  (void)detail::over_row_ranges(team, static_cast<int64_t>(n), [&](int64_t first, int64_t last) {
    std::fill(marg + first, marg + last, 0.0);
    std::fill(term + first, term + last, 0.0);
    std::fill(spread + 2 * first, spread + 2 * last, 0.0);
    // The last group that starts at or before the range.
    int32_t k = static_cast<int32_t>(std::upper_bound(start, start + md.numdp, first) - start);
    for (int64_t p = first; p < last; ++p) {
      while (k < md.numdp && start[k] <= p) ++k;
      group_of[p] = k > 0 && p < start[k - 1] + md.nmdp(k) ? k : 0;
    }
    return true;
  });
}

// The completions of the patterns with a count: what a pass visits. A group of more completions
// than 2^40 counts as 2^40, more than any pass the budget of work affords.
int64_t counted_completions(const mdinfo& md) {
  constexpr int64_t kMost = int64_t{1} << 40;
  const double* counts = md.orig_counts.data() - 1;  // from 1
  const int32_t nitems = static_cast<int32_t>(md.orig_obspat.extent(2));
  int64_t ways = 0;
  for (int32_t k = 1; k <= md.numdp; ++k) {
    int64_t ncomb = 1;
    for (int32_t j = 1; j <= nitems && ncomb <= kMost; ++j)
      if (md.r(k, j) == 0) ncomb *= md.levs(j);
    ncomb = std::min(ncomb, kMost);
    for (int32_t p = md.mdpst(k); p < md.mdpst(k) + md.nmdp(k); ++p)
      if (counts[p] != 0.0) ways = std::min(ways + ncomb, kMost);
  }
  return ways;
}

// The E-step of the saturated model at the held cells' probabilities theta: the patterns'
// probabilities on the team, then in pattern order the log-likelihood and, for each held cell,
// the derivative of the log-likelihood s = sum of n / m and its curvature h = sum of n / m^2 over
// the patterns it completes (n a pattern's count, m its probability). The M-step is theta s / N,
// the expected counts theta s. positive is false, and nothing is summed, when a pattern with a
// positive count has a probability that is not positive. Ends failed with what was thrown.
region_end catmod_estep(const mdinfo& md, const double* theta, dynamic_array<int32_t, 1>& c,
                        dynamic_array<int32_t, 1>& mc, double* s, double* h, double& loglik,
                        bool& positive, int32_t nthreads, md_estep_scratch& scratch,
                        md_cell_extras* extras) {
  const int64_t nheld = md.cells.allocated() ? md.cells.size() : md.ncells;
  loglik = 0.0;
  positive = true;
  try {
    if (scratch.marg.empty()) {
      prepare_scratch(md, scratch, row_pass_team(nthreads, md.orig_obspat.extent(1), 4));
      scratch.ways = counted_completions(md);
      cut_blocks(md, saturated_team(nthreads, scratch.ways), scratch);
      // One thread spreads the patterns as fast as it gathers the cells.
      if (!cut(scratch) && saturated_team(nthreads, scratch.ways) >= 2)
        turn_passes(md, c, mc, scratch);
    }
  } catch (...) {
    return {true, caught_kind()};
  }
  const int32_t team = saturated_team(nthreads, scratch.ways);
  const double* log_term = scratch.term.data();
  const double* w = scratch.spread.data();
  std::atomic<bool> short_of_zero{false};
  const pattern_terms terms{nullptr, scratch.term.data(), scratch.spread.data(), &short_of_zero};
  const auto sums = [&](const auto& run) {
    return pattern_sums(md, theta, c, mc, team, scratch, scratch.marg.data(), terms, run);
  };
  region_end end;
  if (cut(scratch)) {
    block_pass blocks = blocks_of(md, scratch, team, w, s, h, log_term, loglik);
    blocks.x = theta;
    // On one thread the fit's own loops take them, as they always did.
    blocks.extras = team > 1 ? extras : nullptr;
    end = sums_then_blocks(sums, blocks, &short_of_zero);
  } else {
    end = sums([](int t, int64_t count, const auto& body) { return run_chunks(t, count, body); });
  }
  if (!end) return end;
  if (short_of_zero.load()) {
    std::fill(s, s + nheld, 0.0);
    std::fill(h, h + nheld, 0.0);
    positive = false;
    return {};
  }
  if (cut(scratch)) {
    if (extras != nullptr && team > 1) {
      extras->most = 0.0;
      for (const double m : scratch.block_most) extras->most = std::max(extras->most, m);
      extras->done = true;
    }
    return end;
  }
  if (turned(scratch, nheld)) return gather_cells(md, scratch, team, w, s, h, log_term, loglik);
  std::fill(s, s + nheld, 0.0);
  std::fill(h, h + nheld, 0.0);
  double wp = 0.0, w2p = 0.0;
  spread_patterns(
      md, c, mc, scratch.serial,
      [&](int32_t p) {
        loglik += log_term[p];
        wp = w[2 * int64_t{p}];
        w2p = w[2 * int64_t{p} + 1];
      },
      [&](int64_t i) {
        s[i] += wp;
        h[i] += w2p;
      });
  return {};
}

// The curvature times v: out = sum over the patterns of n u / m^2 on each cell a pattern's
// completions reach, u the pattern's sum of v and m its probability at the last E-step.
region_end catmod_curvature(const mdinfo& md, const double* v, dynamic_array<int32_t, 1>& c,
                            dynamic_array<int32_t, 1>& mc, double* out, int32_t nthreads,
                            md_estep_scratch& scratch) {
  const int64_t nheld = md.cells.allocated() ? md.cells.size() : md.ncells;
  const double* w = scratch.spread.data();
  const int32_t team = saturated_team(nthreads, scratch.ways);
  const pattern_terms terms{scratch.marg.data(), nullptr, scratch.spread.data()};
  const auto sums = [&](const auto& run) {
    return pattern_sums(md, v, c, mc, team, scratch, scratch.term.data(), terms, run);
  };
  double unused = 0.0;
  if (cut(scratch))
    return sums_then_blocks(sums, blocks_of(md, scratch, team, w, out, nullptr, nullptr, unused),
                            nullptr);
  const region_end end =
      sums([](int t, int64_t count, const auto& body) { return run_chunks(t, count, body); });
  if (!end) return end;
  if (turned(scratch, nheld)) return gather_cells(md, scratch, team, w, out, nullptr, nullptr, unused);
  std::fill(out, out + nheld, 0.0);
  double wp = 0.0;
  spread_patterns(
      md, c, mc, scratch.serial, [&](int32_t p) { wp = w[2 * int64_t{p}]; },
      [&](int64_t i) { out[i] += wp; });
  return {};
}

}  // namespace

namespace detail {

bool lr_from_lists(mdinfo& md, md_estep_scratch& scratch, int32_t nthreads, double& g2) {
  if (!cut(scratch) || scratch.marg.empty()) return false;
  const int32_t npatt = static_cast<int32_t>(md.orig_obspat.extent(1));
  const double* counts = md.orig_counts.data() - 1;  // from 1
  const int32_t* mobs = md.mobs.data() - 1;
  const double* theta = md.theta.data();
  double* expected = md.expect_sat.data() - 1;
  double* term = scratch.term.data();  // free once the fit has ended
  const int32_t* group_of = scratch.group_of.data();
  // Each group's total in pattern order, as md_lr_catmod adds it; md_lr_catmod's own way where
  // even these cannot be had.
  std::vector<double> total;
  try {
    total.assign(static_cast<size_t>(md.numdp) + 1, 0.0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  for (int32_t k = 1; k <= md.numdp; ++k)
    for (int32_t p = md.mdpst(k); p < md.mdpst(k) + md.nmdp(k); ++p) total[k] += counts[p];
  const int32_t team = row_pass_team(nthreads, npatt, 16);
  (void)over_row_ranges(team, npatt, [&](int64_t first, int64_t last) {
    for (int64_t p = first + 1; p <= last; ++p) {
      const int32_t k = group_of[p];
      const int32_t* offs = scratch.listed.data() + scratch.listed_at[k - 1];
      const int64_t count = scratch.listed_at[k] - scratch.listed_at[k - 1];
      const double* at = theta + (mobs[p] - 1);
      double m = 0.0;
      for (int64_t q = 0; q < count; ++q) m += at[offs[q]];
      const double n = counts[p], e = total[k] * m;
      expected[p] = e;
      if (e != 0.0 && n != 0.0) term[p] = 2.0 * n * std::log(n / e);
    }
    return true;
  });
  double sum = 0.0;
  for (int32_t p = 1; p <= npatt; ++p)
    if (expected[p] != 0.0 && counts[p] != 0.0) sum += term[p];
  g2 = sum;
  return true;
}

}  // namespace detail

int32_t md_estep_sums(const mdinfo& md, const double* theta, dynamic_array<int32_t, 1>& c,
                      dynamic_array<int32_t, 1>& mc, double* s, double* h, double& loglik,
                      bool& positive, int32_t nthreads, md_estep_scratch& scratch,
                      error_type& err, md_cell_extras* extras) {
  if (extras != nullptr) extras->done = false;
  const region_end estep =
      catmod_estep(md, theta, c, mc, s, h, loglik, positive, nthreads, scratch, extras);
  if (!estep && !estep.threw())
    return report_error(err, location("md_catmod", kModuleName), {"Error invoking CAT model E-step."});
  return estep.report(err, location("md_catmod", kModuleName).view());
}

int32_t md_curvature_times(const mdinfo& md, const double* v, dynamic_array<int32_t, 1>& c,
                           dynamic_array<int32_t, 1>& mc, double* out, int32_t nthreads,
                           md_estep_scratch& scratch, error_type& err) {
  const region_end pass = catmod_curvature(md, v, c, mc, out, nthreads, scratch);
  return pass.report(err, location("md_catmod", kModuleName).view());
}

double md_estep_work(const mdinfo& md) {
  const int32_t nitems = static_cast<int32_t>(md.orig_obspat.extent(2));
  const int64_t nheld = md.cells.allocated() ? md.cells.size() : md.ncells;
  double work = 8.0 * static_cast<double>(nheld);
  for (int32_t k = 1; k <= md.numdp; ++k) {
    double ncomb = 1.0;
    for (int32_t j = 1; j <= nitems; ++j)
      if (md.r(k, j) == 0) ncomb *= md.levs(j);
    work += 2.0 * ncomb * md.nmdp(k) * (ncomb > static_cast<double>(kListedCells) ? 4.0 : 1.0);
  }
  return work;
}


}  // namespace zoq::estimation
