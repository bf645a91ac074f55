// The team of a call is the call's own: a first call on one thread leaves nothing behind that
// keeps a later call with more cores on one thread. Seen from outside, as the threads the
// process holds: the runtime keeps the threads of the largest team it started for reuse.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "tests/api/process_threads.h"
#include "tests/api/zab_data.h"

namespace zoq::apitest {
namespace {

// Enough cases for four threads to be worth their wake-up (4 items, 2 classes: 12 units of
// work a case, against 2^18 a thread).
zab_problem fitted_with(int32_t cores) {
  zab_problem p = simulated_problem(70000, 0, 0.0, 21);
  p.cores = cores;
  p.shape();
  p.call();
  return p;
}

// A call with one core, then one with four, in a process that has started no team before;
// ends the process with 0 when each holds, else with 1 after naming what did not.
[[noreturn]] void one_then_four() {
  bool held = true;
  const auto check = [&](bool ok, const char* what, long got) {
    if (!ok) std::fprintf(stderr, "%s (got %ld)\n", what, got);
    held = held && ok;
  };
  const int at_start = threads_of_this_process();
  check(at_start == 1, "threads before any call", at_start);
  const zab_problem one = fitted_with(1);
  check(one.error_flag == 0, "the call on one core failed", one.error_flag);
  const int after_one = threads_of_this_process();
  check(after_one == 1, "threads after the call on one core", after_one);
  const zab_problem four = fitted_with(4);
  check(four.error_flag == 0, "the call on four cores failed", four.error_flag);
  const int after_four = threads_of_this_process();
  check(after_four == std::min(4, omp_get_num_procs()), "threads after the call on four cores",
        after_four);
  // The team leaves the fit alone.
  check(four.iterations == one.iterations, "iterations on four cores", four.iterations);
  check(four.loglik == one.loglik, "the log-likelihood differs on four cores", 0);
  check(four.post_cls == one.post_cls, "the posteriors differ on four cores", 0);
  std::fflush(stderr);
  std::_Exit(held ? 0 : 1);
}

TEST(RunZabThreads, CoresOneThenFourRunsTheSecondCallOnFourThreads) {
  // The threads a process holds tell of its first team only: the test runs in a process of its
  // own (the test program started again for it), whatever ran in this one before.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(one_then_four(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zoq::apitest
