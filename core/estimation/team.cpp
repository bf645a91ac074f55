#include "core/estimation/team.h"

#include <omp.h>

#include <algorithm>

namespace zoq::estimation {

namespace {

// Work (in fit_work's units) whose time each thread beyond the first of a fit's team loses at
// every iteration: the waits at the ends of the parallel steps and the steps run on one thread.
// Measured: 8 threads run a fit of 10^5 cases, 4 classes and 10 items (4.4 million units) about
// 3.1 times as fast as one, a fit of 10^6 cases about 5.8 times (the model: 3.0 and 5.2).
constexpr double kThreadLoss = 3.0 * kWorkPerThread;

// Units of one status step of the forward-backward pass (a time, class and status, by item or
// status before): its forward, backward and posterior recursions and the per-case transitions
// they read. Measured: 2.3 to 2.7 ns a step in a pass of 3,207 cases of 8 times, 2 statuses and
// a 5-category item, against 0.4 ns a unit of a latent class pass (10 items, 4 classes).
constexpr int64_t kStatusStepWork = 6;

// Relative speed of a fit of `work` units on t threads of its own: each thread beyond the first
// adds a little less, and less still when the fit's work is small.
double fit_speed(int32_t t, int64_t work) {
  const double extra = t - 1;
  return t / (1.0 + extra / 16.0 + extra * kThreadLoss / std::max<double>(work, 1.0));
}

}  // namespace

int64_t fit_work(const mlworkspace& w) {
  const int64_t nc = std::max(w.nc, 1), nt = std::max(w.nt, 1), ns = std::max(w.ns, 1);
  // Without status items (a latent class model) the term is the 1 of nt = ns = 1, no step.
  const int64_t steps = nt * ns * (std::max(w.ni, 0) + ns);
  const int64_t per_case = nc * (std::max(w.nci, 0) + 1 + (w.ni > 0 ? kStatusStepWork * steps : steps));
  return std::max<int64_t>(w.nkase, 0) * per_case;
}

int32_t fit_team_size(std::optional<int32_t> cores, int64_t work) {
  int64_t cpus = omp_get_num_procs();
  const int64_t limit = omp_get_thread_limit();
  if (limit < cpus) cpus = limit;
  int64_t team = cores ? *cores : cpus;
  team = std::min(team, cpus);
  team = std::min(team, (work + kWorkPerThread - 1) / kWorkPerThread);
  return static_cast<int32_t>(team < 1 ? 1 : team);
}

int32_t regression_team(int32_t team, int64_t rows, int64_t p, int64_t m) {
  const int64_t per_row = m * (p + 20) + m * (m - 1) / 2 * (p * (p + 1) / 2);
  const int64_t wanted = rows * std::max<int64_t>(per_row, 1) / kWorkPerThread;
  return static_cast<int32_t>(std::clamp<int64_t>(wanted, 1, std::max(team, 1)));
}

int32_t saturated_team(int32_t team, int64_t ways) {
  // A pass reads each completion twice: for its pattern's sum, then for its cell's.
  const int64_t work = ways > INT64_MAX / 2 ? INT64_MAX : 2 * ways;
  return static_cast<int32_t>(std::clamp<int64_t>(work / kWorkPerThread, 1, std::max(team, 1)));
}

int32_t row_pass_team(int32_t team, int64_t rows, int64_t items) {
  items = std::max<int64_t>(items, 1);
  const int64_t work = rows > INT64_MAX / items ? INT64_MAX : rows * items;
  return static_cast<int32_t>(std::clamp<int64_t>(work / kWorkPerThread, 1, std::max(team, 1)));
}

track_plan plan_tracks(int32_t cores, int64_t work, int64_t starts, int64_t track_bytes) {
  // Every core asked for that the process may run on: work without bound would take them all.
  const int32_t all = fit_team_size(cores, kWorkPerThread * int64_t{1 << 20});
  const track_plan alone{1, cores};
  int64_t tracks = std::min<int64_t>(all, starts);
  if (track_bytes > 0) tracks = std::min(tracks, 1 + kTrackStorage / track_bytes);
  if (tracks < 2) return alone;
  // Tracks of one thread each (a team inside a track would start threads of its own at every
  // parallel step), as few as end the starts in as few rounds.
  const int64_t rounds = (starts + tracks - 1) / tracks;
  tracks = (starts + rounds - 1) / rounds;
  const double side_by_side = static_cast<double>(rounds);
  const double one_by_one =
      static_cast<double>(starts) / fit_speed(fit_team_size(cores, work), work);
  if (!(side_by_side < one_by_one)) return alone;
  return {static_cast<int32_t>(tracks), 1};
}

int64_t track_bytes(const mlworkspace& w) {
  const int64_t nc = std::max(w.nc, 1), ns = std::max(w.ns, 1), nt = std::max(w.nt, 1);
  const int64_t ni = std::max(w.ni, 0), answers = std::max(w.nci, 0) + ni * nt;
  const int64_t covariates = w.ncolx + w.ncolx_delta + int64_t{w.ncolx_tau} * (nt - 1);
  int64_t doubles = 2 * covariates + 3 * nc + 4;
  if (ni >= 1) doubles += nc * ns * (nt + 2 * ns * (nt - 1) + 2);
  const int64_t ints = 2 * answers + 4 + ni * nt * (1 + std::max(w.nrsmax, 1));
  const int64_t per_case = 8 * doubles + 4 * ints + answers + 2 * nt;
  return std::max<int64_t>(w.nkase, 0) * per_case;
}

}  // namespace zoq::estimation
