#pragma once
// A module's passes over many rows run on the host's threads where it lends them
// (host_run_tasks), else in order on the step's own thread. The library's team (its thread
// budget) is not for the procedures: they cannot include it, and their passes run outside any
// call of the library, so the few they take are decided here.
#include <cstdint>

#include "procedures/common/frame.h"

namespace zoq::proc {

// Units of work a thread takes at least (a row a pass reads, or a value it writes): below two of
// these a pass stays on the step's own thread.
constexpr int64_t kUnitsPerThread = int64_t{1} << 17;

// The threads a pass of `units` units takes at CORES `cores`: at most CORES, and one per
// kUnitsPerThread. CORES 1 keeps every pass on the step's thread.
inline int32_t pass_threads(int32_t cores, int64_t units) {
  const int64_t by_units = units / kUnitsPerThread;
  const int64_t n = by_units < cores ? by_units : cores;
  return n > 1 ? static_cast<int32_t>(n) : 1;
}

// task(i) for every i below `tasks`, on at most `threads` threads where the host offers them, in
// order here otherwise. A task calls no host service (host_exit would leave a thread of the host
// by an exception) and throws nothing.
template <class Task>
void run_tasks(int32_t tasks, int32_t threads, Task& task) {
  const host_services& h = host();
  if (threads > 1 && tasks > 1 && HOST_OFFERS(&h, host_run_tasks)) {
    h.host_run_tasks(
        tasks, threads, [](void* context, int32_t i) { (*static_cast<Task*>(context))(i); },
        &task);
    return;
  }
  for (int32_t i = 0; i < tasks; ++i) task(i);
}

// body(begin, end) over [0, n) in ranges of kRangeRows, on at most `threads` threads as
// run_tasks runs them.
constexpr int64_t kRangeRows = int64_t{1} << 14;
template <class Body>
void run_ranges(int64_t n, int32_t threads, const Body& body) {
  auto range = [&](int32_t i) {
    const int64_t begin = i * kRangeRows;
    body(begin, n - begin < kRangeRows ? n : begin + kRangeRows);
  };
  run_tasks(static_cast<int32_t>((n + kRangeRows - 1) / kRangeRows), threads, range);
}

}  // namespace zoq::proc
