/*
 * Counts each call to zoq_test_new and can make one chosen call return null instead of storage.
 */
#include "tests/estimation/counting_new.h"

#include <atomic>
#include <cstdlib>

#include "tests/support/global_new.h"

namespace zoq::emtest {
namespace {
std::atomic<long> g_news{0};
std::atomic<long> g_fail_in{0};
}  // namespace

#ifdef ZOQ_TEST_SANITIZED
bool counting_news() { return false; }
#else
bool counting_news() { return true; }
#endif
long counted_news() { return g_news.load(); }
void fail_new_after(long n) { g_fail_in.store(n); }

}  // namespace zoq::emtest

void* zoq_test_new(std::size_t n) noexcept {
  zoq::emtest::g_news.fetch_add(1, std::memory_order_relaxed);
  // The countdown moves only while it is above 0: the call that takes it from 1 to 0 fails, and
  // later calls succeed.
  if (zoq::emtest::g_fail_in.load() > 0 && zoq::emtest::g_fail_in.fetch_sub(1) == 1) return nullptr;
  return std::malloc(n == 0 ? 1 : n);
}
