#include "core/api/start_tracks.h"

#include <omp.h>

#include <algorithm>
#include <atomic>

#include "core/numerics/team_threads.h"
#include "core/storage/dynamic_array.h"

namespace zoq::api {

int32_t run_starts(int64_t count, const std::vector<driver_objects*>& tracks,
                   const std::function<int32_t(int32_t track, int64_t k)>& start,
                   std::string_view where) {
  const auto ntracks = static_cast<int32_t>(tracks.size());
  std::vector<int64_t> failed_at(static_cast<size_t>(ntracks), count);
  // What a track's start threw, reported after the region: a report made in the catch would ask
  // for storage, which may be what ran short, and a second throw there ends the process.
  std::vector<thrown_kind> thrown(static_cast<size_t>(ntracks), thrown_kind::none);
  error_type& call_err = tracks[0]->main_err;
  // Track 0 reports into an empty record like the others; the call's lines come back after.
  error_type held = std::move(call_err);
  std::atomic<int64_t> next{0};
  std::atomic<int64_t> first_failed{count};

  const auto run_track = [&](int32_t track) {
    // Every start of a track makes and drops the same arrays.
    const storage::keep_large_blocks keep;
    for (;;) {
      const int64_t k = next.fetch_add(1);
      // Starts after a failure are left out, as they would be one after another; the ones
      // before it all run, so that the first failure in order is known.
      if (k >= count || k > first_failed.load()) return;
      int32_t rc = -1;
      try {
        rc = start(track, k);
      } catch (...) {
        thrown[static_cast<size_t>(track)] = caught_kind();
      }
      if (rc == 0) continue;
      failed_at[static_cast<size_t>(track)] = k;
      int64_t seen = first_failed.load();
      while (k < seen && !first_failed.compare_exchange_weak(seen, k)) {
      }
      return;
    }
  };

  const int team = affordable_team(ntracks);
  if (team == 1) {
    run_track(0);
  } else {
#pragma omp parallel num_threads(team)
    run_track(omp_get_thread_num());
  }

  const int64_t failed = first_failed.load();
  error_type failure;
  for (int32_t track = 0; track < ntracks; ++track) {
    const auto t = static_cast<size_t>(track);
    error_type& err = tracks[t]->main_err;
    if (failed_at[t] == failed && failed < count) {
      if (thrown[t] != thrown_kind::none) report_thrown(err, where, thrown[t]);
      failure = std::move(err);
    }
    clear_error(err);
  }
  call_err = std::move(held);
  if (failed >= count) return 0;
  adopt_error_lines(failure, call_err);
  return -1;
}

}  // namespace zoq::api
