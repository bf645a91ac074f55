// The team of a call is the call's own: a first call on one thread leaves nothing behind that
// keeps a later call with more cores on one thread. Seen from outside, as the threads the
// process holds: the runtime keeps the threads of the largest team it started for reuse.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>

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

TEST(RunZabThreads, CoresOneThenFourRunsTheSecondCallOnFourThreads) {
  ASSERT_EQ(threads_of_this_process(), 1);
  const zab_problem one = fitted_with(1);
  ASSERT_EQ(one.error_flag, 0) << one.message();
  EXPECT_EQ(threads_of_this_process(), 1);
  const zab_problem four = fitted_with(4);
  ASSERT_EQ(four.error_flag, 0) << four.message();
  EXPECT_EQ(threads_of_this_process(), std::min(4, omp_get_num_procs()));
  // The team leaves the fit alone.
  EXPECT_EQ(four.iterations, one.iterations);
  EXPECT_EQ(four.loglik, one.loglik);
  EXPECT_EQ(four.post_cls, one.post_cls);
}

}  // namespace
}  // namespace zoq::apitest
