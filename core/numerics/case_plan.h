// Loops over the cases (or rows, or units) of a sum, cut into chunks that depend only on their
// number: each chunk is summed in case order by one thread into a slot of its own, and the slots
// are added element by element in chunk order. The sums are then the same, bit for bit, on any
// team. Each family of loops keeps its own constants (its chunk_rule): changing them would
// change its sums in the last bits.
#pragma once

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <string_view>
#include <type_traits>

#include "core/errors/report.h"
#include "core/numerics/team_threads.h"

namespace zoq {

// Doubles in a 64-byte cache line: slots are whole lines, a line apart, so no two threads share one.
constexpr int64_t kSlotLine = 8;

// Doubles from one slot to the next for slots of `len` doubles.
constexpr int64_t slot_stride(int64_t len) {
  return (len + kSlotLine - 1) / kSlotLine * kSlotLine + kSlotLine;
}

// How a family cuts its cases into chunks and how large a team it takes.
struct chunk_rule {
  int64_t block = 1;                                         // chunks are whole blocks of this many cases
  int64_t min_cases = 1;                                     // cases of a chunk at least
  int64_t max_chunks = std::numeric_limits<int64_t>::max();  // chunks at most
  // When above 0, chunks times their slot stride stay within this many doubles, but the chunks
  // are not held below min_chunks by it.
  int64_t scratch = 0;
  int64_t min_chunks = 1;
  int64_t team_cases = 0;  // fewer cases than this run on the calling thread
  // Slot sums (chunks times elements) from which the team, not the calling thread, adds the
  // slots up: below it a second barrier costs more than one thread reading them all.
  int64_t team_combine = std::numeric_limits<int64_t>::max();
};

// The chunks of one sum: chunk h holds the cases [first(h), last(h)), its slot `stride` doubles
// from the previous one; `team` threads at most run them, and the team adds the slots up when
// `team_combines`.
struct case_plan {
  int64_t ncases = 0, chunk = 0, count = 0, stride = 0;
  int team = 1;
  bool team_combines = false;
  int64_t first(int64_t h) const { return h * chunk; }
  int64_t last(int64_t h) const { return std::min(ncases, (h + 1) * chunk); }
};

// Threads for `count` chunks on at most `threads`: no more threads than chunks, at least one.
inline int team_for(int32_t threads, int64_t count) {
  const int64_t t = std::min<int64_t>(threads < 1 ? 1 : threads, count);
  return static_cast<int>(t < 1 ? 1 : t);
}

// The plan of a sum of `len` doubles over `ncases` cases by `rule` on at most `threads` threads.
// Chunk size and count depend on ncases and len only, never on the threads.
inline case_plan plan_cases(const chunk_rule& rule, int64_t ncases, int64_t len, int32_t threads) {
  case_plan p;
  p.ncases = std::max<int64_t>(ncases, 0);
  p.stride = slot_stride(len);
  int64_t cap = rule.max_chunks;
  if (rule.scratch > 0) cap = std::clamp(rule.scratch / p.stride, rule.min_chunks, rule.max_chunks);
  const int64_t blocks = p.ncases > 0 ? (p.ncases - 1) / rule.block + 1 : 0;
  const int64_t per_chunk = blocks > 0 ? (blocks - 1) / cap + 1 : 1;
  p.chunk = std::max(rule.min_cases, rule.block * per_chunk);
  p.count = p.ncases > 0 ? (p.ncases - 1) / p.chunk + 1 : 0;
  p.team = p.ncases >= rule.team_cases ? team_for(threads, p.count) : 1;
  p.team_combines = p.team > 1 && len > 0 &&
                    p.count >= rule.team_combine / len + (rule.team_combine % len != 0 ? 1 : 0);
  return p;
}

// The share of thread t of nt in [0, len): whole lines, in thread order.
inline void line_share(int64_t len, int t, int nt, int64_t& e0, int64_t& e1) {
  const int64_t lines = (len + kSlotLine - 1) / kSlotLine;
  e0 = std::min(len, lines * t / nt * kSlotLine);
  e1 = std::min(len, lines * (t + 1) / nt * kSlotLine);
}

// How the chunks of a region ended. Nothing may leave a region, so the region catches around
// each chunk's body (once a chunk, not once a case) and keeps the kind of the first exception
// caught; a chunk that threw counts as failed, and the caller reports what was thrown after the
// region (report). Dropping it would lose a failure: it must be looked at.
struct [[nodiscard]] region_end {
  bool failed = false;  // a body returned false or threw
  thrown_kind thrown = thrown_kind::none;

  explicit operator bool() const { return !failed; }
  bool threw() const { return thrown != thrown_kind::none; }
  // 0 when every body went well; else -1, with what a body threw reported at `where` (code 200
  // when storage ran short). A body that failed without throwing reported its failure itself,
  // or its caller does, having asked threw().
  [[nodiscard]] int32_t report(error_type& err, std::string_view where) const {
    if (threw()) return report_thrown(err, where, thrown);
    return failed ? -1 : 0;
  }
};

// What a region's threads catch, the first kind kept. Recording it takes no storage, so it
// cannot throw again inside the region.
class region_catch {
 public:
  // fn() with what it throws caught and kept; `failed` then.
  template <class Fn, class R>
  R guard(const Fn& fn, R failed) noexcept {
    try {
      return fn();
    } catch (...) {
      thrown_kind none = thrown_kind::none;
      kind_.compare_exchange_strong(none, caught_kind());
      return failed;
    }
  }
  bool caught() const { return kind_.load() != thrown_kind::none; }
  region_end end(bool failed) const { return {failed || caught(), kind_.load()}; }

 private:
  std::atomic<thrown_kind> kind_{thrown_kind::none};
};

// A region's bodies may throw: the region's catch turns what they throw into a report (code 200
// when storage ran short). A body declared noexcept would end the process instead.
template <class Body, class... Args>
constexpr bool kMayThrow = !std::is_nothrow_invocable_v<const Body&, Args...>;

// How the slots of a region's chunks are added onto its output once every chunk is done and none
// failed: add(e0, e1) adds the elements [e0, e1) of the `len` the sum has. The team shares them
// out by whole lines (line_share) when `by_team` and the team has more than one thread, each
// thread adding its own lines alone; otherwise the calling thread adds them all after the
// region. Either way every element is added in the same order. `add` holds no construct of the
// team (no worksharing loop, no barrier): a thread that threw would leave the others waiting.
template <class Add>
struct slot_adding {
  int64_t len = 0;
  bool by_team = false;
  const Add& add;
};

// body(h, thread) for h = 0 .. count-1, handed out one at a time as the threads come free; a
// body returns false when it fails (or throws), and the chunks not yet begun are then skipped.
// Then, when none failed, the slots are added as `adding` says (nothing when its len is 0). A team of one runs on the
// calling thread without entering a parallel region: even a region of one thread costs system
// calls, and a small fit meets several at every iteration.
template <class Body, class Add>
region_end run_chunks(int team, int64_t count, const Body& body, const slot_adding<Add>& adding) {
  static_assert(kMayThrow<Body, int64_t, int>, "a region's body is never noexcept");
  team = affordable_team(team);
  region_catch caught;
  const auto add_all = [&] {
    if (adding.len > 0) caught.guard([&] { return adding.add(int64_t{0}, adding.len), true; }, false);
    return caught.end(false);
  };
  if (team <= 1) {
    for (int64_t h = 0; h < count; ++h)
      if (!caught.guard([&] { return body(h, 0); }, false)) return caught.end(true);
    return add_all();
  }
  const bool team_adds = adding.by_team && adding.len > 0;
  std::atomic<bool> failed{false};
#pragma omp parallel num_threads(team)
  {
    const int t = omp_get_thread_num();
#pragma omp for schedule(dynamic, 1) nowait
    for (int64_t h = 0; h < count; ++h) {
      if (failed.load(std::memory_order_relaxed)) continue;
      if (!caught.guard([&] { return body(h, t); }, false))
        failed.store(true, std::memory_order_relaxed);
    }
    if (team_adds) {
#pragma omp barrier
      if (!failed.load(std::memory_order_relaxed)) {
        int64_t e0 = 0, e1 = 0;
        line_share(adding.len, t, omp_get_num_threads(), e0, e1);
        caught.guard([&] { return adding.add(e0, e1), true; }, false);
      }
    }
  }
  if (failed.load() || caught.caught() || team_adds) return caught.end(failed.load());
  return add_all();
}

// Chunks that add nothing up afterwards.
template <class Body>
region_end run_chunks(int team, int64_t count, const Body& body) {
  const auto none = [](int64_t, int64_t) {};
  return run_chunks(team, count, body, slot_adding<decltype(none)>{0, false, none});
}

// first(h, thread) for h = 0 .. first_count-1, then, once every one of them is done, second(h,
// thread) for h = 0 .. second_count-1, each pass handed out as run_chunks does, in one region:
// for a pass that reads what all of the one before wrote, where the threads that end one region
// and start the next would cost more than the passes' waiting at one barrier. A body that fails
// or throws skips the chunks not yet begun of both passes.
template <class First, class Second>
region_end run_two_passes(int team, int64_t first_count, const First& first, int64_t second_count,
                          const Second& second) {
  static_assert(kMayThrow<First, int64_t, int>, "a region's body is never noexcept");
  static_assert(kMayThrow<Second, int64_t, int>, "a region's body is never noexcept");
  team = affordable_team(team);
  region_catch caught;
  if (team <= 1) {
    for (int64_t h = 0; h < first_count; ++h)
      if (!caught.guard([&] { return first(h, 0); }, false)) return caught.end(true);
    for (int64_t h = 0; h < second_count; ++h)
      if (!caught.guard([&] { return second(h, 0); }, false)) return caught.end(true);
    return caught.end(false);
  }
  std::atomic<bool> failed{false};
#pragma omp parallel num_threads(team)
  {
    const int t = omp_get_thread_num();
#pragma omp for schedule(dynamic, 1)
    for (int64_t h = 0; h < first_count; ++h) {
      if (failed.load(std::memory_order_relaxed)) continue;
      if (!caught.guard([&] { return first(h, t); }, false))
        failed.store(true, std::memory_order_relaxed);
    }
    // implicit barrier: every chunk of the first pass is done
#pragma omp for schedule(dynamic, 1) nowait
    for (int64_t h = 0; h < second_count; ++h) {
      if (failed.load(std::memory_order_relaxed)) continue;
      if (!caught.guard([&] { return second(h, t); }, false))
        failed.store(true, std::memory_order_relaxed);
    }
  }
  return caught.end(failed.load());
}

// Rounds over the same chunks, for an iteration that passes over them again and again:
// body(h, thread) for every chunk as in run_chunks, then between() on one thread while the others
// wait; the rounds end when between returns true. A body that fails (returns false) leaves the
// rest of the chunks to be skipped, every round after too; between is told of it by its own
// means. A body (or between) that throws ends the rounds after its round, between not called
// again. One parallel region for all the rounds: two barriers a round instead of a region each.
template <class Body, class Between>
region_end run_rounds(int team, int64_t count, const Body& body, const Between& between) {
  static_assert(kMayThrow<Body, int64_t, int>, "a region's body is never noexcept");
  static_assert(kMayThrow<Between>, "a region's step between rounds is never noexcept");
  team = affordable_team(team);
  region_catch caught;
  // between(), or the end of the rounds once something was thrown.
  const auto next = [&] { return caught.caught() || caught.guard(between, true); };
  if (team <= 1) {
    bool failed = false;
    do {
      for (int64_t h = 0; h < count && !failed; ++h)
        failed = !caught.guard([&] { return body(h, 0); }, false);
    } while (!next());
    return caught.end(failed);
  }
  std::atomic<bool> stop{false};
  bool done = false;
#pragma omp parallel num_threads(team) shared(stop, done)
  {
    const int t = omp_get_thread_num();
    for (;;) {
#pragma omp for schedule(dynamic, 1)
      for (int64_t h = 0; h < count; ++h) {
        if (stop.load(std::memory_order_relaxed)) continue;
        if (!caught.guard([&] { return body(h, t); }, false))
          stop.store(true, std::memory_order_relaxed);
      }
      // implicit barrier: every chunk of the round is done
#pragma omp single
      done = next();
      // implicit barrier: every thread sees `done`
      if (done) break;
    }
  }
  return caught.end(stop.load());
}

// out[e] += the sum over the chunks h = 0 .. count-1, in that order from zero, of
// part[e + stride * h], for e in [e0, e1). A line of elements at a time, so that each chunk's
// slot is read a line at once.
inline void combine_chunks(const double* part, int64_t stride, int64_t count, int64_t e0,
                           int64_t e1, double* out) {
  for (int64_t e = e0; e < e1; e += kSlotLine) {
    const int64_t m = std::min(kSlotLine, e1 - e);
    double t[kSlotLine] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    for (int64_t h = 0; h < count; ++h) {
      const double* in = part + e + stride * h;
      for (int64_t k = 0; k < m; ++k) t[k] += in[k];
    }
    for (int64_t k = 0; k < m; ++k) out[e + k] += t[k];
  }
}

// Adds to out[0, len) the chunks' sums: body(h, t, acc) adds chunk h (run by thread t) into acc,
// its zeroed slot of `part` (plan.stride apart); the slots are then added in chunk order, by the
// team when the plan says so. When a body throws, out is left as it was.
template <class Body>
region_end sum_chunks(const case_plan& plan, double* part, int64_t len, double* out,
                      const Body& body) {
  static_assert(kMayThrow<Body, int64_t, int, double*>, "a region's body is never noexcept");
  const auto add = [&](int64_t e0, int64_t e1) {
    combine_chunks(part, plan.stride, plan.count, e0, e1, out);
  };
  return run_chunks(
      plan.team, plan.count,
      [&](int64_t h, int t) {
        double* const acc = part + plan.stride * h;
        std::fill(acc, acc + len, 0.0);
        body(h, t, acc);
        return true;
      },
      slot_adding<decltype(add)>{len, plan.team_combines, add});
}

}  // namespace zoq
