#pragma once
// A module's passes over many rows run on the host's threads where it lends them
// (host_run_tasks), else in order on the step's own thread. The library's team (its thread
// budget) is not for the procedures: they cannot include it, and their passes run outside any
// call of the library, so the few they take are decided here.
#include <cstdint>

#include "procedures/common/frame.h"

namespace zoq::proc {

// Rows a thread takes at least: below two of these a pass stays on the step's own thread.
constexpr int64_t kRowsPerThread = int64_t{1} << 17;

// The threads a pass over `rows` rows takes at CORES `cores`: at most CORES, and one per
// kRowsPerThread rows. CORES 1 keeps every pass on the step's thread.
inline int32_t row_threads(int32_t cores, int64_t rows) {
  const int64_t by_rows = rows / kRowsPerThread;
  const int64_t n = by_rows < cores ? by_rows : cores;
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

}  // namespace zoq::proc
