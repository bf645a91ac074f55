// Loops over chunks on a team of threads. A team of one runs on the calling thread without
// entering a parallel region: even a region of one thread costs system calls, two inside a
// lane of side-by-side starts, and a small fit meets several at every iteration.
#pragma once

#include <omp.h>

#include <cstdint>

namespace zoq {

// chunk(h) for h = 0 .. count-1, handed out one at a time as the threads come free; then, when
// `team_after` and the team has more than one thread, after(t, nt) on every thread t of the nt
// once all chunks are done (after may hold worksharing loops of the team).
template <class Chunk, class After>
void for_each_chunk(int32_t team, int64_t count, const Chunk& chunk, bool team_after,
                    const After& after) {
  if (team <= 1) {
    for (int64_t h = 0; h < count; ++h) chunk(h);
    return;
  }
#pragma omp parallel num_threads(team)
  {
#pragma omp for schedule(dynamic, 1) nowait
    for (int64_t h = 0; h < count; ++h) chunk(h);
    if (team_after) {
#pragma omp barrier
      after(omp_get_thread_num(), omp_get_num_threads());
    }
  }
}

template <class Chunk>
void for_each_chunk(int32_t team, int64_t count, const Chunk& chunk) {
  for_each_chunk(team, count, chunk, false, [](int, int) {});
}

}  // namespace zoq
