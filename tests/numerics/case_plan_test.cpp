// Chunk plans: sizes worked out by hand from each kind of rule, teams, the failure flag of the
// parallel loop, what a body throws, and the order of the combination.
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/numerics/case_plan.h"

namespace zoq {
namespace {

chunk_rule capped_by_scratch() {
  chunk_rule r;
  r.block = 256;
  r.max_chunks = 1024;
  r.scratch = int64_t{1} << 21;
  r.min_chunks = 64;
  r.team_combine = int64_t{1} << 16;
  return r;
}

chunk_rule every_block() {
  chunk_rule r;
  r.block = 256;
  return r;
}

chunk_rule rows_at_least() {
  chunk_rule r;
  r.min_cases = 2048;
  r.max_chunks = 512;
  r.team_cases = 16384;
  return r;
}

TEST(CasePlan, ChunksTeamsAndCombinerFollowTheRule) {
  struct row {
    const char* what;
    chunk_rule rule;
    int64_t ncases, len;
    int32_t threads;
    int64_t chunk, count, stride;
    int team;
    bool team_combines;
  };
  const row rows[] = {
      {"no cases", capped_by_scratch(), 0, 1, 4, 256, 0, 16, 1, false},
      {"one case", capped_by_scratch(), 1, 1, 4, 256, 1, 16, 1, false},
      // 1172 blocks, at most 1024 chunks: two blocks a chunk.
      {"blocks over the cap", capped_by_scratch(), 300001, 1, 4, 512, 586, 16, 4, false},
      // Slots of 300008 doubles: 6 fit the scratch, the floor of 64 holds; 19 blocks a chunk.
      {"wide slots", capped_by_scratch(), 300001, 300000, 4, 4864, 62, 300008, 4, true},
      // 586 chunks of 100 sums stay below 65536, of 112 reach it, but not on one thread.
      {"small combination", capped_by_scratch(), 300001, 100, 2, 512, 586, 112, 2, false},
      {"large combination", capped_by_scratch(), 300001, 112, 2, 512, 586, 120, 2, true},
      {"large combination, one thread", capped_by_scratch(), 300001, 112, 1, 512, 586, 120, 1, false},
      {"a chunk per block", every_block(), 1000, 3, 8, 256, 4, 16, 4, false},
      {"a chunk per block, last one short", every_block(), 257, 3, 0, 256, 2, 16, 1, false},
      {"rows below the floor", rows_at_least(), 1, 9, 8, 2048, 1, 24, 1, false},
      // 2e6 / 512 = 3906.25 rows a chunk.
      {"rows over the cap", rows_at_least(), 2000000, 9, 8, 3907, 512, 24, 8, false},
      {"too few rows for a team", rows_at_least(), 16383, 9, 8, 2048, 8, 24, 1, false},
      {"just enough rows for a team", rows_at_least(), 16384, 9, 8, 2048, 8, 24, 8, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    const case_plan p = plan_cases(r.rule, r.ncases, r.len, r.threads);
    EXPECT_EQ(p.chunk, r.chunk);
    EXPECT_EQ(p.count, r.count);
    EXPECT_EQ(p.stride, r.stride);
    EXPECT_EQ(p.team, r.team);
    EXPECT_EQ(p.team_combines, r.team_combines);
    if (p.count > 0) {
      EXPECT_EQ(p.first(0), 0);
      EXPECT_EQ(p.last(p.count - 1), r.ncases);
      EXPECT_LT(p.first(p.count - 1), r.ncases);
    }
  }
}

TEST(CasePlan, EveryChunkRunsOnceAndAFailureStopsTheRestAndTheCombination) {
  for (int team : {1, 4}) {
    for (bool by_team : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "team " << team << (by_team ? ", by the team" : ""));
      std::vector<std::atomic<int>> runs(100);
      // Each element of 37 is added once, by whichever thread.
      std::vector<std::atomic<int>> added(37);
      std::atomic<int> shares{0};
      const auto add = [&](int64_t e0, int64_t e1) {
        ++shares;
        for (int64_t e = e0; e < e1; ++e) ++added[static_cast<size_t>(e)];
      };
      const region_end end = run_chunks(
          team, 100,
          [&](int64_t h, int t) {
            EXPECT_LT(t, team);
            ++runs[static_cast<size_t>(h)];
            return true;
          },
          slot_adding<decltype(add)>{37, by_team, add});
      EXPECT_TRUE(end);
      for (const auto& n : runs) EXPECT_EQ(n.load(), 1);
      for (const auto& n : added) EXPECT_EQ(n.load(), 1);
      // A team shares the adding out only when asked to; the caller's thread adds it otherwise.
      if (team == 1 || !by_team) {
        EXPECT_EQ(shares.load(), 1);
      }

      // Chunk 0 fails: on one thread nothing after it runs; on a team the chunks already handed
      // out may finish, but nothing is added up.
      std::atomic<int> ran{0};
      shares = 0;
      const region_end failed = run_chunks(
          team, 1000,
          [&](int64_t h, int) {
            ++ran;
            return h != 0;
          },
          slot_adding<decltype(add)>{37, by_team, add});
      EXPECT_FALSE(failed);
      EXPECT_EQ(shares.load(), 0);
      if (team == 1) {
        EXPECT_EQ(ran.load(), 1);
      }
    }
  }
}

TEST(CasePlan, RoundsRunEveryChunkOnceARoundUntilTheStepBetweenEndsThem) {
  for (int team : {1, 3}) {
    SCOPED_TRACE(team);
    std::vector<std::atomic<int>> runs(20);
    int rounds = 0;
    bool each_once = true;
    EXPECT_TRUE(run_rounds(
        team, 20,
        [&](int64_t h, int) {
          ++runs[static_cast<size_t>(h)];
          return true;
        },
        [&] {
          ++rounds;
          for (const auto& n : runs) each_once = each_once && n.load() == rounds;
          return rounds == 4;
        }));
    EXPECT_EQ(rounds, 4);
    EXPECT_TRUE(each_once);

    // A failed chunk: the rounds still end through the step between, no chunk runs after it
    // on one thread.
    std::atomic<int> ran{0};
    rounds = 0;
    EXPECT_FALSE(run_rounds(
        team, 20,
        [&](int64_t h, int) {
          ++ran;
          return h != 0;
        },
        [&] { return ++rounds == 2; }));
    EXPECT_EQ(rounds, 2);
    if (team == 1) {
      EXPECT_EQ(ran.load(), 1);
    }
  }
}

TEST(CasePlan, TwoPassesRunEveryChunkOnceTheSecondAfterTheWholeFirst) {
  for (int team : {1, 2, 3, 8}) {
    SCOPED_TRACE(team);
    std::vector<std::atomic<int>> first(300), second(20);
    std::atomic<int> firsts_done{0}, early{0};
    EXPECT_TRUE(run_two_passes(
        team, 300,
        [&](int64_t h, int t) {
          EXPECT_LT(t, team);
          // The last chunk handed out ends well after the others come free.
          if (h == 299) std::this_thread::sleep_for(std::chrono::milliseconds(20));
          ++first[static_cast<size_t>(h)];
          ++firsts_done;
          return true;
        },
        20,
        [&](int64_t h, int t) {
          EXPECT_LT(t, team);
          if (firsts_done.load() != 300) ++early;
          ++second[static_cast<size_t>(h)];
          return true;
        }));
    EXPECT_EQ(early.load(), 0);
    for (const auto& n : first) EXPECT_EQ(n.load(), 1);
    for (const auto& n : second) EXPECT_EQ(n.load(), 1);

    // A failure in the first pass is known before the second begins: no chunk of it runs.
    std::atomic<int> ran_second{0};
    EXPECT_FALSE(run_two_passes(
        team, 300, [](int64_t h, int) { return h != 7; }, 20,
        [&](int64_t, int) {
          ++ran_second;
          return true;
        }));
    EXPECT_EQ(ran_second.load(), 0);
    EXPECT_FALSE(run_two_passes(
        team, 300, [](int64_t, int) { return true; }, 20, [](int64_t h, int) { return h != 3; }));
  }
}

TEST(CasePlan, SlotsAddInChunkOrderOntoWhatTheOutputHolds) {
  // Chunk order shows in the bits: 1e16 + 1 - 1e16 is 0, 1e16 - 1e16 + 1 is 1.
  const int64_t len = 11, count = 3, stride = slot_stride(len);
  std::vector<double> part(static_cast<size_t>(stride * count), 0.0);
  for (int64_t e = 0; e < len; ++e) {
    part[e] = 1e16;
    part[e + stride] = e % 2 == 0 ? 1.0 : -1e16;
    part[e + 2 * stride] = e % 2 == 0 ? -1e16 : 1.0;
  }
  for (int nt : {1, 3}) {
    SCOPED_TRACE(nt);
    std::vector<double> out(len, 0.5);
    for (int t = 0; t < nt; ++t) {
      int64_t e0 = 0, e1 = 0;
      line_share(len, t, nt, e0, e1);
      EXPECT_EQ(e0 % kSlotLine, 0);
      combine_chunks(part.data(), stride, count, e0, e1, out.data());
    }
    for (int64_t e = 0; e < len; ++e) EXPECT_EQ(out[e], e % 2 == 0 ? 0.5 : 1.5) << e;
  }
}

// A sum over 40 chunks of 256 cases on a team of `team`: each chunk adds 1, its number and its
// thread's; the sum of the thread numbers is 0 when only the calling thread ran.
struct chunk_sums {
  region_end end;
  std::vector<double> out;
  int most_threads = 0;
};
chunk_sums sum_over_chunks(int team) {
  const case_plan plan = plan_cases(every_block(), 256 * 40, 3, team);
  std::vector<double> part(static_cast<size_t>(plan.stride * plan.count));
  chunk_sums s{{}, std::vector<double>(3, 0.0), 0};
  std::atomic<int> most{0};
  s.end = sum_chunks(plan, part.data(), 3, s.out.data(), [&](int64_t h, int t, double* acc) {
    acc[0] += 1.0;
    acc[1] += static_cast<double>(h);
    acc[2] += t;
    int m = most.load();
    while (t + 1 > m && !most.compare_exchange_weak(m, t + 1)) {
    }
  });
  s.most_threads = most.load();
  return s;
}

// Where threads cannot be made, a region runs on those that can, down to the calling thread
// alone, and sums as a full team would.
TEST(CasePlan, ARegionRunsOnTheThreadsThatCanBeMade) {
  const chunk_sums two = sum_over_chunks(2);
  ASSERT_TRUE(two.end);
  EXPECT_EQ(two.out[0], 40.0);
  EXPECT_EQ(two.out[1], 780.0);
  // The runtime keeps the team of two; no more threads can be made.
  limit_new_threads(0);
  const chunk_sums four = sum_over_chunks(4);
  std::atomic<int> most{0}, ran{0};
  int rounds = 0;
  const region_end rounds_end = run_rounds(
      4, 20,
      [&](int64_t, int t) {
        ++ran;
        most = std::max(most.load(), t + 1);
        return true;
      },
      [&] { return ++rounds == 3; });
  limit_new_threads(-1);
  ASSERT_TRUE(four.end);
  EXPECT_LE(four.most_threads, 2);
  EXPECT_EQ(four.out[0], 40.0);
  EXPECT_EQ(four.out[1], 780.0);
  EXPECT_TRUE(rounds_end);
  EXPECT_EQ(ran.load(), 60);
  EXPECT_LE(most.load(), 2);
}

// Thread stacks that no address space can hold: the runtime could make no thread and would end
// the process; the region runs on the calling thread instead.
TEST(CasePlanDeathTest, NoThreadCanBeMadeAndTheRegionRunsOnTheCallingThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        pthread_attr_t a;
        pthread_attr_init(&a);
        pthread_attr_setstacksize(&a, size_t{1} << 47);
        pthread_setattr_default_np(&a);
        const chunk_sums s = sum_over_chunks(4);
        std::exit(s.end && s.out[0] == 40.0 && s.out[1] == 780.0 && s.out[2] == 0.0 ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

// Throws what `kind` names from chunk 5 of a region.
void throw_at_five(int64_t h, thrown_kind kind) {
  if (h != 5) return;
  if (kind == thrown_kind::storage) throw std::bad_alloc();
  throw std::runtime_error("a body's own fault");
}

TEST(CasePlan, WhatABodyThrowsEndsTheRegionAndIsReportedAfterIt) {
  const std::string storage = "Unable to allocate memory for object\nOCCURRED IN: sum in MOD test";
  const std::string other = "Unexpected error.\nOCCURRED IN: sum in MOD test";
  const struct {
    thrown_kind kind;
    const std::string& message;
  } cases[] = {{thrown_kind::storage, storage}, {thrown_kind::other, other}};
  for (const auto& c : cases) {
    for (int team : {1, 2}) {
      SCOPED_TRACE(::testing::Message() << "team " << team << ", " << c.message);
      const auto check = [&](const region_end& end) {
        EXPECT_FALSE(end);
        EXPECT_EQ(end.thrown, c.kind);
        error_type err;
        EXPECT_EQ(end.report(err, "sum in MOD test"), -1);
        EXPECT_EQ(get_error_message(err, "UNIX"), c.message);
      };
      std::atomic<int> added{0};
      const auto add = [&](int64_t, int64_t) { ++added; };
      check(run_chunks(
          team, 200,
          [&](int64_t h, int) {
            throw_at_five(h, c.kind);
            return true;
          },
          slot_adding<decltype(add)>{8, true, add}));
      EXPECT_EQ(added.load(), 0);
      // What the adding throws, on the team's threads or the caller's.
      for (bool by_team : {false, true}) {
        const auto add_throws = [&](int64_t e0, int64_t) { throw_at_five(e0 == 0 ? 5 : 0, c.kind); };
        check(run_chunks(
            team, 200, [](int64_t, int) { return true; },
            slot_adding<decltype(add_throws)>{64, by_team, add_throws}));
      }

      // The round that threw is the last: the step between does not run after it.
      int rounds = 0;
      check(run_rounds(
          team, 20,
          [&](int64_t h, int) {
            if (rounds == 1) throw_at_five(h, c.kind);
            return true;
          },
          [&] { return ++rounds == 4; }));
      EXPECT_EQ(rounds, 1);
      int between_rounds = 0;
      check(run_rounds(
          team, 20, [](int64_t, int) { return true; },
          [&] {
            if (++between_rounds == 2) throw_at_five(5, c.kind);
            return false;
          }));
      EXPECT_EQ(between_rounds, 2);

      // What either of two passes throws; a throw in the first skips the second.
      bool second_ran = false;
      check(run_two_passes(
          team, 20,
          [&](int64_t h, int) {
            throw_at_five(h, c.kind);
            return true;
          },
          4,
          [&](int64_t, int) {
            second_ran = true;
            return true;
          }));
      EXPECT_FALSE(second_ran);
      check(run_two_passes(
          team, 20, [](int64_t, int) { return true; }, 20,
          [&](int64_t h, int) {
            throw_at_five(h, c.kind);
            return true;
          }));

      // Sums of a region that threw leave the output as it was.
      const case_plan plan = plan_cases(every_block(), 256 * 20, 3, team);
      std::vector<double> part(static_cast<size_t>(plan.stride * plan.count));
      std::vector<double> out(3, 0.5);
      check(sum_chunks(plan, part.data(), 3, out.data(), [&](int64_t h, int, double* acc) {
        acc[0] += 1.0;
        throw_at_five(h, c.kind);
      }));
      EXPECT_EQ(out, std::vector<double>(3, 0.5));
    }
  }
  // A body that failed without throwing made its own report: the region's adds nothing to it,
  // but says the region failed.
  for (int team : {1, 2}) {
    error_type err;
    const region_end end = run_chunks(team, 10, [&](int64_t h, int) {
      if (h != 3) return true;
      report_error(err, "chunk in MOD test", {"Chunk 3 failed."});
      return false;
    });
    EXPECT_FALSE(end.threw());
    EXPECT_EQ(end.report(err, "x"), -1);
    EXPECT_EQ(get_error_message(err, "UNIX"), "Chunk 3 failed.\nOCCURRED IN: chunk in MOD test");
  }
}

}  // namespace
}  // namespace zoq
