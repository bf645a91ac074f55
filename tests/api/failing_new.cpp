#include "tests/api/failing_new.h"

#include <atomic>
#include <cstdlib>
#include <new>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(undefined_behavior_sanitizer)
#define ZOQ_TEST_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define ZOQ_TEST_SANITIZED 1
#endif

namespace zoq::apitest {
namespace {

// A thread fails while its mark is the current round; stop_failing_new starts the next round.
std::atomic<int> g_round{1};
thread_local int t_failing_round = 0;

[[maybe_unused]] void* take(std::size_t n) noexcept {
  if (t_failing_round == g_round.load(std::memory_order_relaxed)) return nullptr;
  return std::malloc(n == 0 ? 1 : n);
}

}  // namespace

#ifdef ZOQ_TEST_SANITIZED
bool new_can_fail() { return false; }
#else
bool new_can_fail() { return true; }
#endif
void fail_new_on_this_thread() { t_failing_round = g_round.load(); }
void stop_failing_new() { g_round.fetch_add(1); }

}  // namespace zoq::apitest

#ifndef ZOQ_TEST_SANITIZED
void* operator new(std::size_t n) {
  if (void* p = zoq::apitest::take(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  if (void* p = zoq::apitest::take(n)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return zoq::apitest::take(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return zoq::apitest::take(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#endif
