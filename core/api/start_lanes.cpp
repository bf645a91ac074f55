#include "core/api/start_lanes.h"

#include <omp.h>

#include <algorithm>
#include <atomic>

#include "core/estimation/fit_steps.h"

namespace zoq::api {

namespace {

namespace ed = zoq::estimation::detail;

// Work (in fit_work's units) whose time each thread beyond the first of a fit's team loses at
// every iteration: the waits at the ends of the parallel steps and the steps run on one thread.
// Measured: 8 threads run a fit of 10^5 cases, 4 classes and 10 items (4.4 million units) about
// 3.1 times as fast as one, a fit of 10^6 cases about 5.8 times (the model: 3.0 and 5.2).
constexpr double kThreadLoss = 3.0 * ed::kWorkPerThread;

// Relative speed of a fit of `work` units on t threads of its own: each thread beyond the first
// adds a little less, and less still when the fit's work is small.
double fit_speed(int32_t t, int64_t work) {
  const double extra = t - 1;
  return t / (1.0 + extra / 16.0 + extra * kThreadLoss / std::max<double>(work, 1.0));
}

}  // namespace

lane_plan plan_lanes(int32_t cores, int64_t work, int64_t starts, int64_t lane_bytes) {
  // Every core asked for that the process may run on: work without bound would take them all.
  const int32_t all = ed::fit_team_size(cores, ed::kWorkPerThread * int64_t{1 << 20});
  const lane_plan alone{1, cores};
  int64_t lanes = std::min<int64_t>(all, starts);
  if (lane_bytes > 0) lanes = std::min(lanes, 1 + kLaneStorage / lane_bytes);
  if (lanes < 2) return alone;
  // Lanes of one thread each (a team inside a lane would start threads of its own at every
  // parallel step), as few as end the starts in as few rounds.
  const int64_t rounds = (starts + lanes - 1) / lanes;
  lanes = (starts + rounds - 1) / rounds;
  const double side_by_side = static_cast<double>(rounds);
  const double one_by_one =
      static_cast<double>(starts) / fit_speed(ed::fit_team_size(cores, work), work);
  if (!(side_by_side < one_by_one)) return alone;
  return {static_cast<int32_t>(lanes), 1};
}

int64_t lane_bytes(const estimation::mlworkspace& w) {
  const int64_t nc = std::max(w.nc, 1), ns = std::max(w.ns, 1), nt = std::max(w.nt, 1);
  const int64_t ni = std::max(w.ni, 0), answers = std::max(w.nci, 0) + ni * nt;
  const int64_t covariates = w.ncolx + w.ncolx_delta + int64_t{w.ncolx_tau} * (nt - 1);
  int64_t doubles = 2 * covariates + 3 * nc + 4;
  if (ni >= 1) doubles += nc * ns * (nt + 2 * ns * (nt - 1) + 2);
  const int64_t ints = 2 * answers + 4 + ni * nt * (1 + std::max(w.nrsmax, 1));
  const int64_t per_case = 8 * doubles + 4 * ints + answers + 2 * nt;
  return std::max<int64_t>(w.nkase, 0) * per_case;
}

int32_t run_starts(int64_t count, const std::vector<driver_objects*>& lanes,
                   const std::function<int32_t(int32_t lane, int64_t k)>& start,
                   std::string_view where) {
  const auto nlanes = static_cast<int32_t>(lanes.size());
  error_type& call_err = lanes[0]->main_err;
  // Lane 0 reports into an empty record like the others; the call's lines come back after.
  error_type held = std::move(call_err);
  std::atomic<int64_t> next{0};
  std::atomic<int64_t> first_failed{count};
  std::vector<int64_t> failed_at(static_cast<size_t>(nlanes), count);

  const auto run_lane = [&](int32_t lane) {
    error_type& err = lanes[static_cast<size_t>(lane)]->main_err;
    for (;;) {
      const int64_t k = next.fetch_add(1);
      // Starts after a failure are left out, as they would be one after another; the ones
      // before it all run, so that the first failure in order is known.
      if (k >= count || k > first_failed.load()) return;
      int32_t rc = -1;
      try {
        rc = start(lane, k);
      } catch (...) {
        report_exception(err, where);
      }
      if (rc == 0) continue;
      failed_at[static_cast<size_t>(lane)] = k;
      int64_t seen = first_failed.load();
      while (k < seen && !first_failed.compare_exchange_weak(seen, k)) {
      }
      return;
    }
  };

  if (nlanes == 1) {
    run_lane(0);
  } else {
#pragma omp parallel num_threads(nlanes)
    run_lane(omp_get_thread_num());
  }

  const int64_t failed = first_failed.load();
  error_type failure;
  for (int32_t lane = 0; lane < nlanes; ++lane) {
    error_type& err = lanes[static_cast<size_t>(lane)]->main_err;
    if (failed_at[static_cast<size_t>(lane)] == failed && failed < count) failure = std::move(err);
    clear_error(err);
  }
  call_err = std::move(held);
  if (failed >= count) return 0;
  adopt_error_lines(failure, call_err);
  return -1;
}

}  // namespace zoq::api
