// Starts side by side: the runner reports the first failure in order whatever the tracks did,
// the plan stays within the cores, the starts and the storage, and a call gives the same bytes
// on one thread as on four.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/api/start_tracks.h"
#include "core/estimation/team.h"
#include "core/storage/dynamic_array.h"
#include "tests/api/failing_new.h"
#include "tests/api/process_threads.h"
#include "tests/api/zab_data.h"

namespace zoq::apitest {
namespace {

using api::driver_objects;

struct failing_starts_case {
  int32_t tracks;
  std::set<int64_t> failing;
};

TEST(RunStarts, TheFirstFailureInOrderIsReportedAfterTheCallsOwnLines) {
  constexpr int64_t kCount = 40;
  const failing_starts_case cases[] = {
      {1, {}}, {4, {}}, {1, {7}}, {4, {0}}, {4, {7}}, {3, {5, 31}}, {4, {39, 6, 2}}, {4, {1, 2, 3}},
  };
  for (const failing_starts_case& c : cases) {
    std::vector<driver_objects> objects(static_cast<size_t>(c.tracks));
    std::vector<driver_objects*> tracks;
    for (driver_objects& o : objects) tracks.push_back(&o);
    add_error_line("held before the starts", objects[0].main_err);
    std::vector<std::atomic<int>> runs(kCount);
    const int32_t rc = api::run_starts(
        kCount, tracks,
        [&](int32_t track, int64_t k) {
          ++runs[static_cast<size_t>(k)];
          if (c.failing.count(k) == 0) return 0;
          return report_error(tracks[static_cast<size_t>(track)]->main_err, std::nullopt,
                              {"start " + std::to_string(k) + " failed"});
        },
        "test");
    const std::string text = get_error_message(objects[0].main_err, "UNIX");
    if (c.failing.empty()) {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(text, "held before the starts");
      for (int64_t k = 0; k < kCount; ++k) EXPECT_EQ(runs[static_cast<size_t>(k)], 1) << k;
      continue;
    }
    const int64_t first = *c.failing.begin();
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(text, "held before the starts\nstart " + std::to_string(first) + " failed")
        << c.tracks << " tracks, first failure " << first;
    // Every start before the failure ran once, so nothing earlier could have failed unseen.
    for (int64_t k = 0; k <= first; ++k) EXPECT_EQ(runs[static_cast<size_t>(k)], 1) << k;
    for (size_t l = 1; l < objects.size(); ++l)
      EXPECT_EQ(objects[l].main_err.first_line, nullptr) << l;
  }
}

TEST(RunStarts, AnExceptionInsideATrackBecomesTheFailureOfItsStart) {
  struct exception_case {
    int64_t at;
    bool storage;
    const char* text;
  };
  const exception_case cases[] = {
      {0, true, "Unable to allocate memory"},
      {9, false, "Unexpected error."},
  };
  for (const exception_case& c : cases) {
    std::vector<driver_objects> objects(4);
    std::vector<driver_objects*> tracks;
    for (driver_objects& o : objects) tracks.push_back(&o);
    const int32_t rc = api::run_starts(
        20, tracks,
        [&](int32_t, int64_t k) -> int32_t {
          if (k != c.at) return 0;
          if (c.storage) throw std::bad_alloc();
          throw std::runtime_error("track");
        },
        "runzab");
    EXPECT_EQ(rc, -1);
    const std::string text = get_error_message(objects[0].main_err);
    EXPECT_NE(text.find(c.text), std::string::npos) << text;
    EXPECT_NE(text.find("runzab"), std::string::npos) << text;
  }
}

// A start that runs out of storage on a track's thread, where nothing more can be had: its
// failure is reported after the region, with code 200, not while the thread has no storage (a
// report made there would throw again and end the process).
TEST(RunStarts, AStartThatRanOutOfStorageOnItsThreadIsReportedAfterTheRegion) {
  if (!new_can_fail()) GTEST_SKIP() << "the sanitizers keep operator new";
  for (int32_t ntracks : {2, 4}) {
    SCOPED_TRACE(ntracks);
    std::vector<driver_objects> objects(static_cast<size_t>(ntracks));
    std::vector<driver_objects*> tracks;
    for (driver_objects& o : objects) tracks.push_back(&o);
    std::atomic<bool> failed{false};
    std::atomic<int64_t> failed_start{-1};
    const int32_t rc = api::run_starts(
        200, tracks,
        [&](int32_t track, int64_t k) -> int32_t {
          // The first start on a thread besides the caller's runs out; the caller's starts take
          // a while, so that the other threads come to some.
          if (track == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
          if (track == 0 || failed.exchange(true)) return 0;
          failed_start = k;
          fail_new_on_this_thread();
          throw std::bad_alloc();
        },
        "runzab in MOD test");
    stop_failing_new();
    ASSERT_GE(failed_start.load(), 0) << "no start ran beside the caller's thread";
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(get_error_message(objects[0].main_err, "UNIX"),
              "Unable to allocate memory for object\nOCCURRED IN: runzab in MOD test");
  }
}

TEST(PlanTracks, StaysWithinTheCoresTheStartsAndTheStorage) {
  const int32_t cpus = std::max(1, omp_get_num_procs());
  struct plan_case {
    int32_t cores;
    int64_t work, starts, bytes;
  };
  const plan_case cases[] = {
      {8, 5000, 1000, 1 << 20},          // small fits, many starts
      {8, 5000, 3, 1 << 20},             // fewer starts than cores
      {8, 5000, 1, 1 << 20},             // one start
      {1, 5000, 1000, 1 << 20},          // one core
      {8, int64_t{1} << 30, 11, 1 << 20},  // fits that keep every core busy alone
      {8, 5000, 1000, estimation::kTrackStorage / 2},  // tracks of half the storage each
      {8, 5000, 1000, estimation::kTrackStorage + 1},  // a track beyond the storage
      {0, 5000, 1000, 1 << 20},
  };
  for (const plan_case& c : cases) {
    const estimation::track_plan plan = estimation::plan_tracks(c.cores, c.work, c.starts, c.bytes);
    const int32_t usable = std::max(1, std::min(c.cores, cpus));
    EXPECT_GE(plan.tracks, 1);
    EXPECT_LE(plan.tracks, std::max<int64_t>(1, std::min<int64_t>(usable, c.starts)));
    EXPECT_LE((plan.tracks - 1) * c.bytes, estimation::kTrackStorage);
    if (plan.tracks > 1) {
      EXPECT_LE(plan.tracks * plan.cores, usable);
    }
  }
  // Small fits take a track for every core there is to take.
  const int32_t usable = std::min(8, cpus);
  EXPECT_EQ(estimation::plan_tracks(8, 5000, 1000, 1 << 20).tracks, usable);
  EXPECT_EQ(estimation::plan_tracks(8, 5000, 1000, estimation::kTrackStorage + 1).tracks, 1);
  // A fit of 10^5 cases of 4 classes and 10 items runs 8 threads about 3 times as fast as one:
  // eleven such fits end sooner on tracks, as few as take the fewest rounds.
  const int32_t rounds = (11 + usable - 1) / usable;
  EXPECT_EQ(estimation::plan_tracks(8, 4'400'000, 11, 1 << 20).tracks, (11 + rounds - 1) / rounds);
  // Fits of a hundred times that keep eight threads busy alone.
  if (usable == 8) {
    EXPECT_EQ(estimation::plan_tracks(8, 440'000'000, 11, 1 << 20).tracks, 1);
  }
}

// Every output of a call, as bytes.
std::string outputs(const zab_problem& p) {
  std::string s;
  auto add = [&](const auto& v) {
    s.append(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(v[0]));
  };
  add(p.gamma), add(p.rho), add(p.beta), add(p.gamma_se), add(p.rho_se), add(p.beta_se);
  add(p.covb), add(p.start_loglik), add(p.start_gamma), add(p.llvec), add(p.madvec);
  add(p.post_cls), add(p.test_loglik), add(p.test_g2), add(p.test_p), add(p.start_seeds);
  add(p.class_draws), add(p.n_params_counts), add(p.test_status), add(p.test_seed);
  add(p.message_codes), add(p.rho_start);
  const double scalars[] = {p.best_fit_percent, p.loglik, p.g2, p.aic, p.bic, p.caic, p.abic,
                            p.entropy_raw, p.entropy, p.mean_deff, p.cat_loglik, p.cat_g2};
  s.append(reinterpret_cast<const char*>(scalars), sizeof scalars);
  const int32_t ints[] = {p.iterations, p.apparent_df, p.cat_df};
  s.append(reinterpret_cast<const char*>(ints), sizeof ints);
  const uint8_t bytes[] = {p.se_valid, p.info_matrix_singular, p.converged, p.fit_stats_valid,
                           p.error_flag};
  s.append(reinterpret_cast<const char*>(bytes), sizeof bytes);
  return s;
}

struct side_by_side_case {
  const char* name;
  int ncov;
  int32_t nstarts;
  bool binary, priors, weights;
};

class StartsSideBySide : public ::testing::TestWithParam<side_by_side_case> {};

// The starts and the covariate tests' refits run on tracks at four cores; every byte the caller
// gets back is the one-thread call's.
TEST_P(StartsSideBySide, FourCoresGiveTheOneCoreCallsBytes) {
  const side_by_side_case& c = GetParam();
  auto call = [&](int32_t cores) {
    zab_problem p = simulated_problem(150, c.ncov, 1.2, 17, 0.05);
    p.nstarts = c.nstarts;
    p.random_starts = 0xFF;
    p.seed = 4711;
    p.seed_draws = 5;
    p.maxiter = 500;
    p.criterion = 1e-6;
    p.cores = cores;
    if (c.binary) {
      p.nc = 3;
      p.use_binary_gamma = 0xFF;
      p.binary_gamma = 2;
    }
    if (c.priors) {
      p.beta_prior_strength = 1.0;
      p.rho_prior_strength = 1.0;
    }
    if (c.weights)
      for (int i = 0; i < p.nkase; ++i) p.weight.push_back(0.5 + (i * 7 % 10) / 10.0);
    p.use_weight = c.weights ? 0xFF : 0;
    p.shape();
    p.call();
    return p;
  };
  const zab_problem one = call(1);
  ASSERT_EQ(one.error_flag, 0) << one.message();
  ASSERT_EQ(one.converged, 0xFF);
  const int before = threads_of_this_process();
  const zab_problem four = call(4);
  ASSERT_EQ(four.error_flag, 0) << four.message();
  EXPECT_TRUE(outputs(one) == outputs(four));
  EXPECT_EQ(four.start_loglik, one.start_loglik);
  EXPECT_EQ(four.test_loglik, one.test_loglik);
  EXPECT_EQ(four.test_seed, one.test_seed);
  // The tracks were taken: the runtime keeps their threads.
  EXPECT_GE(threads_of_this_process(), std::max(before, std::min(4, omp_get_num_procs())));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartsSideBySide,
    ::testing::Values(side_by_side_case{"starts_without_covariates", 0, 24, false, false, false},
                      side_by_side_case{"starts_and_two_tests", 2, 6, false, false, false},
                      side_by_side_case{"binary_coding_tests", 1, 3, true, false, false},
                      side_by_side_case{"priors_and_tests", 1, 5, false, true, false},
                      side_by_side_case{"weighted_tests", 1, 1, false, false, true}),
    [](const auto& info) { return std::string(info.param.name); });


// Storage that runs out in a track's set-up only means fewer tracks; in a start it fails the call
// with code 200, as on one core. The sanitizer build sees whether any path leaks.
TEST(StartsSideBySide, EveryFailedAllocationEndsTheCallCleanlyOrAsUndisturbed) {
  auto call = [](int64_t fail_at) {
    zab_problem p = simulated_problem(60, 0, 0.0, 23);
    p.nstarts = 6;
    p.random_starts = 0xFF;
    p.seed = 99;
    p.maxiter = 200;
    p.cores = 4;
    p.shape();
    storage_seam::fail_allocation_after(fail_at);
    p.call();
    storage_seam::reset();
    return p;
  };
  const zab_problem base = call(0);
  ASSERT_EQ(base.error_flag, 0) << base.message();
  int failures = 0, undisturbed = 0;
  for (int64_t n = 1; n <= 1500; n += 11) {
    const zab_problem p = call(n);
    if (p.error_flag != 0) {
      ++failures;
      EXPECT_EQ(p.message().rfind("Unable to allocate memory for object", 0), 0u) << n;
      continue;
    }
    // Later steps may survive a failure without their outputs (standard errors, fit
    // statistics); the starts and the fit are as undisturbed.
    ++undisturbed;
    EXPECT_EQ(p.start_loglik, base.start_loglik) << n;
    EXPECT_EQ(p.start_gamma, base.start_gamma) << n;
    // A failure among the standard errors or the Newton steps before them leaves the fit short
    // of the maximum the call otherwise reports (a cell the settle puts at 0 just above it).
    for (size_t k = 0; k < p.rho.size(); ++k) EXPECT_NEAR(p.rho[k], base.rho[k], 1e-6) << n;
    EXPECT_LE(p.loglik, base.loglik + 1e-12 * std::fabs(base.loglik)) << n;
    EXPECT_NEAR(p.loglik, base.loglik, 1e-8 * std::fabs(base.loglik)) << n;
  }
  EXPECT_GT(failures, 20);
  EXPECT_GT(undisturbed, 0);
}

}  // namespace
}  // namespace zoq::apitest
