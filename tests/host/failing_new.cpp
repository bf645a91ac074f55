#include "tests/host/failing_new.h"

#include <pthread.h>

#include <atomic>
#include <cstdlib>

#include "tests/support/global_new.h"

namespace zoq::host::testing {
namespace {

enum mode { none, this_thread, other_threads };
std::atomic<int> g_mode{none};
pthread_t g_thread;

}  // namespace

bool new_can_fail() { return kTestNewReplaced; }

void fail_new(bool others) {
  g_thread = ::pthread_self();
  g_mode.store(others ? other_threads : this_thread);
}

void stop_failing_new() { g_mode.store(none); }

}  // namespace zoq::host::testing

void* zoq_test_new(std::size_t n) noexcept {
  using namespace zoq::host::testing;
  const int m = g_mode.load(std::memory_order_acquire);
  if (m != none && (::pthread_equal(::pthread_self(), g_thread) != 0) == (m == this_thread))
    return nullptr;
  return std::malloc(n == 0 ? 1 : n);
}
