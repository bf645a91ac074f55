// The global operator new and delete of a test binary, over malloc, where the build lets a test
// replace them (not under the sanitizers, which keep their own: ZOQ_TEST_SANITIZED). Every
// request goes through zoq_test_new, which the including file defines. Include this header in
// one file of a binary only.
#pragma once

#include <cstddef>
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

// Storage for a request of n bytes, or null.
void* zoq_test_new(std::size_t n) noexcept;

// Whether the requests of this binary go through zoq_test_new.
#ifdef ZOQ_TEST_SANITIZED
constexpr bool kTestNewReplaced = false;
#else
constexpr bool kTestNewReplaced = true;
#endif

#ifndef ZOQ_TEST_SANITIZED
void* operator new(std::size_t n) {
  if (void* p = zoq_test_new(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  if (void* p = zoq_test_new(n)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return zoq_test_new(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return zoq_test_new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#endif
