#pragma once
// Threads of the host lent to a module's tasks (host_run_tasks). They are made when first asked
// for and wait between calls, so that a module pays for no thread's start but the first: for a
// while looking for the next call, then asleep.
#include <cstdint>

namespace zoq::host {

// The CPUs the process may run on (at least 1).
int32_t usable_cpus();

// task(context, i) for every i below `tasks` on at most `threads` threads, this one among them,
// and never more than usable_cpus(); returns when all have returned. A task throws nothing. A
// call from inside a task, or when no other thread can start, runs the tasks here in order.
void run_tasks(int32_t tasks, int32_t threads, void (*task)(void* context, int32_t index),
               void* context) noexcept;

}  // namespace zoq::host
