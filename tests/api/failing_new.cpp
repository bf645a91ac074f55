#include "tests/api/failing_new.h"

#include <atomic>
#include <cstdlib>

#include "tests/support/global_new.h"

namespace zoq::apitest {
namespace {

// A thread fails while its mark is the current round; stop_failing_new starts the next round.
std::atomic<int> g_round{1};
thread_local int t_failing_round = 0;

}  // namespace

bool new_can_fail() { return kTestNewReplaced; }
void fail_new_on_this_thread() { t_failing_round = g_round.load(); }
void stop_failing_new() { g_round.fetch_add(1); }

}  // namespace zoq::apitest

void* zoq_test_new(std::size_t n) noexcept {
  if (zoq::apitest::t_failing_round == zoq::apitest::g_round.load(std::memory_order_relaxed))
    return nullptr;
  return std::malloc(n == 0 ? 1 : n);
}
