/*
 * Replaces allocation for the host tests with a failure that can be switched on. The setters store
 * the calling thread, then a mode, in shared atomics. zoq_test_new returns null for the requests
 * that mode picks, and otherwise takes memory from malloc.
 */
#include "tests/host/failing_new.h"

#include <pthread.h>

#include <atomic>
#include <cstdlib>

#include "tests/support/global_new.h"

namespace zoq::host::testing {
namespace {

enum mode { none, this_thread, other_threads, nth_request };
std::atomic<int> g_mode{none};
pthread_t g_thread;
std::atomic<int> g_left{0};  // requests of g_thread until the one that fails
std::atomic<bool> g_failed{false};

}  // namespace

bool new_can_fail() { return kTestNewReplaced; }

void fail_new(bool others) {
  g_thread = ::pthread_self();
  g_mode.store(others ? other_threads : this_thread);
}

void stop_failing_new() { g_mode.store(none); }

void fail_new_once_at(int n) {
  g_thread = ::pthread_self();
  g_left.store(n);
  g_failed.store(false);
  g_mode.store(nth_request);
}

bool new_failed_once() { return g_failed.load(); }

}  // namespace zoq::host::testing

void* zoq_test_new(std::size_t n) noexcept {
  using namespace zoq::host::testing;
  const int m = g_mode.load(std::memory_order_acquire);
  // Only the recorded thread counts down: with n = 2 its first request leaves g_left at 1 and
  // allocates, and its second fails and resets the mode to none.
  if (m == nth_request && ::pthread_equal(::pthread_self(), g_thread) != 0 &&
      g_left.fetch_sub(1) == 1) {
    g_failed.store(true);
    g_mode.store(none);
    return nullptr;
  }
  if (m != none && m != nth_request && (::pthread_equal(::pthread_self(), g_thread) != 0) == (m == this_thread))
    return nullptr;
  return std::malloc(n == 0 ? 1 : n);
}
