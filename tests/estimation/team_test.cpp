// The thread budgets, worked out by hand from the speed model: a fit of w units on t threads runs
// at t / (1 + (t - 1) / 16 + (t - 1) * 3 * 2^18 / w) times the speed of one thread.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cstdint>

#include "core/estimation/team.h"

namespace zoq {
namespace {

using estimation::kTrackStorage;
using estimation::kWorkPerThread;

struct plan_case {
  const char* what;
  int32_t cpus_needed;
  int32_t cores;
  int64_t work, starts, bytes;
  int32_t tracks, track_cores;
};

TEST(Team, StartsRunSideBySideOnlyWhenTheyEndSooner) {
  const int32_t cpus = std::min(omp_get_num_procs(), omp_get_thread_limit());
  constexpr int64_t kSmall = 1 << 20;
  const plan_case cases[] = {
      {"one core runs the starts one after another", 1, 1, 5000, 1000, kSmall, 1, 1},
      {"no cores asked for count as one", 1, 0, 5000, 1000, kSmall, 1, 0},
      {"below zero as well", 1, -3, 5000, 1000, kSmall, 1, -3},
      {"one start has nothing to share", 4, 4, 5000, 1, kSmall, 1, 4},
      // 1000 starts on 4 tracks: 250 rounds against 1000 fits of one thread's work.
      {"small fits take every core", 4, 4, 5000, 1000, kSmall, 4, 1},
      {"storage of no account", 4, 4, 5000, 1000, 0, 4, 1},
      // Two rounds either way; three tracks end them as soon as four.
      {"as few tracks as end in as few rounds", 4, 4, 5000, 6, kSmall, 3, 1},
      {"two tracks' storage beside the call's", 4, 4, 5000, 1000, kTrackStorage / 2, 3, 1},
      {"a track beyond the storage", 4, 4, 5000, 1000, kTrackStorage + 1, 1, 4},
      // Speed 2.32 on 4 threads: 11 fits take 4.74 fits' time against 3 rounds.
      {"10^5 cases, 4 classes, 10 items", 4, 4, 4'400'000, 11, kSmall, 4, 1},
      // Speed 3.36: 3 fits take 0.89 against one round.
      {"fits that keep four threads busy", 4, 4, int64_t{1} << 30, 3, kSmall, 1, 4},
      // Speed 1.88 on 2 threads: 2 fits take 1.06 against one round, 3 take 1.59 against two.
      {"two large fits on two cores", 2, 2, int64_t{1} << 30, 2, kSmall, 2, 1},
      {"three large fits on two cores", 2, 2, int64_t{1} << 30, 3, kSmall, 1, 2},
      // The fit's own team is 3 threads by its work, at speed 0.73: 2 fits take 2.75 rounds.
      {"a fit worth three threads", 4, 4, 2 * kWorkPerThread + 1, 2, kSmall, 2, 1},
  };
  for (const plan_case& c : cases) {
    if (cpus < c.cpus_needed) continue;
    SCOPED_TRACE(c.what);
    const estimation::track_plan plan = estimation::plan_tracks(c.cores, c.work, c.starts, c.bytes);
    EXPECT_EQ(plan.tracks, c.tracks);
    EXPECT_EQ(plan.cores, c.track_cores);
  }
}

// A pass's work by hand: a latent class case is classes x (items + 2); a status step (a time,
// class and status, by item or status before) weighs 6, so a mid-sized panel keeps a team busy.
TEST(Team, FitWorkWeighsStatusSteps) {
  struct work_case {
    const char* what;
    int32_t nkase, nc, nci, nt, ns, ni;
    int64_t work;
  };
  const work_case cases[] = {
      {"10 items, 4 classes", 1000, 4, 10, 0, 0, 0, 1000 * 4 * 12},
      {"8 times, 2 statuses, 1 item", 6049, 1, 0, 8, 2, 1, 6049 * (1 + 6 * 8 * 2 * 3)},
      {"2 classes with 3 items, 3 times, 3 statuses, 2 items", 100, 2, 3, 3, 3, 2,
       100 * 2 * (3 + 1 + 6 * 3 * 3 * 5)},
  };
  for (const work_case& c : cases) {
    SCOPED_TRACE(c.what);
    estimation::mlworkspace w;
    w.nkase = c.nkase;
    w.nc = c.nc;
    w.nci = c.nci;
    w.nt = c.nt;
    w.ns = c.ns;
    w.ni = c.ni;
    EXPECT_EQ(estimation::fit_work(w), c.work);
  }
  // The panel of 6,049 cases: 1,748,161 units, 7 threads' worth.
  const int32_t cpus = std::min(omp_get_num_procs(), omp_get_thread_limit());
  EXPECT_EQ(estimation::fit_team_size(8, cases[1].work), std::min(7, cpus));
}

TEST(Team, ACallLeftAloneKeepsItsCores) {
  struct cores_case {
    int64_t made;
    int32_t cores, planned, expected;
  };
  const cores_case cases[] = {
      {1, 4, 4, 4},  // planned alone
      {1, 4, 1, 4},  // planned side by side, but no other track could be set up
      {3, 4, 1, 1},
      {1, 0, 0, 0},
  };
  for (const cores_case& c : cases)
    EXPECT_EQ(estimation::start_cores(c.made, c.cores, c.planned), c.expected) << c.made;
}

}  // namespace
}  // namespace zoq
