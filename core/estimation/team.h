// Every thread budget of the library: the team of one fit (the threads of each of its parallel
// steps), and whether the starts of one step run one after another on that team or side by side
// on tracks, each a copy of the call's objects fitting one start at a time on a thread of its
// own. The parallel regions (numerics/case_plan.h, api/start_tracks.cpp) run the sizes decided
// here and decide none themselves.
#pragma once

#include <cstdint>
#include <optional>

#include "core/estimation/workspace/workspace.h"

namespace zoq::estimation {

// Least work (in fit_work's units, about a multiply-add each) worth a thread of its own in one
// parallel step: tens of microseconds, what waking a sleeping thread costs. With less, extra
// threads only add waits, and on a busy machine every wait can last a time slice.
constexpr int64_t kWorkPerThread = int64_t{1} << 18;

// Work of one pass over the cases of the workspace's model: cases times the classes times the
// class items and the statuses' steps at every time, a step weighed as the several units it takes.
int64_t fit_work(const mlworkspace& work);

// Team size of a fit of `work` units: `cores` (every CPU when absent; below 1 counts as 1), at
// most the CPUs the process may run on and one thread per kWorkPerThread units.
int32_t fit_team_size(std::optional<int32_t> cores, int64_t work);

// Threads of one Newton round of a regression over `rows` rows with p regressors and m outcomes
// in a fit of `team` threads: a round does about m(p + 20) operations a row for the predictors
// and exponentials and m(m - 1)/2 p(p + 1)/2 for the information; one thread per
// kWorkPerThread of that, so that the rounds of a regression over a few distinct covariate
// vectors run on the calling thread, without waking the team twice a round.
int32_t regression_team(int32_t team, int64_t rows, int64_t p, int64_t m);

// Threads of one pass of the saturated model (an E-step or a product by the curvature) that
// visits `ways` completions of its patterns in a fit of `team` threads: one per kWorkPerThread
// of its work, two units a completion, so that a table whose passes take a fraction of a
// millisecond sums them on the calling thread, without waking the team twice a pass.
int32_t saturated_team(int32_t team, int64_t ways);

// Threads of one pass over `rows` rows (or patterns) of `items` items each that readies the
// saturated model (sorting them, folding and laying them out) in a fit of `team` threads: one
// per kWorkPerThread of rows times items, so that a small table is readied on the calling thread.
int32_t row_pass_team(int32_t team, int64_t rows, int64_t items);

// The storage all tracks besides the call's own may hold together.
inline constexpr int64_t kTrackStorage = int64_t{256} << 20;

// How the starts of one step run: `tracks` fits at once, each asking for `cores` threads.
struct track_plan {
  int32_t tracks = 1;
  int32_t cores = 1;
};

// How `starts` fits of `work` units each (fit_work) end soonest on the team `cores` asks for, by
// a model of a fit's speed on t threads: one after another on the whole team, or side by side on
// tracks of one thread each, as few tracks as end them in as few rounds and with the extra
// tracks' storage (`track_bytes` each) within kTrackStorage.
track_plan plan_tracks(int32_t cores, int64_t work, int64_t starts, int64_t track_bytes);

// Bytes a track holding the workspace's model adds: its data set's and workspace's per-case
// arrays, over-rather than under-estimated.
int64_t track_bytes(const mlworkspace& work);

// The cores each start's fit asks for when `made` tracks (the call's own included) could be set
// up for a plan of `planned_cores` a track: the call alone, whatever was planned, keeps the
// `cores` it was given.
inline int32_t start_cores(int64_t made, int32_t cores, int32_t planned_cores) {
  return made == 1 ? cores : planned_cores;
}

}  // namespace zoq::estimation
