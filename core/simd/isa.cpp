/*
 * Detects the processor's instruction-set level once and caps it by a process-wide value that
 * isa_limit objects lower and later restore; current() returns the smaller. The cap starts at
 * avx512, capping nothing until a limit lives.
 */
#include "core/simd/isa.h"

#include <algorithm>
#include <atomic>

namespace zoq::simd {

namespace {

isa detect() {
#if defined(__x86_64__) && defined(__GNUC__)
  __builtin_cpu_init();
  if (!__builtin_cpu_supports("avx2")) return isa::plain;
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl")) return isa::avx512;
  return isa::avx2;
#else
  return isa::plain;
#endif
}

std::atomic<int> cap{static_cast<int>(isa::avx512)};

}  // namespace

isa best() {
  // Initialised on the first call only; the language makes that happen once, even across threads.
  static const isa level = detect();
  return level;
}

isa current() {
  return static_cast<isa>(std::min(static_cast<int>(best()), cap.load(std::memory_order_relaxed)));
}

const char* name(isa level) {
  switch (level) {
    case isa::avx2: return "AVX2";
    case isa::avx512: return "AVX-512";
    default: return "plain";
  }
}

isa_limit::isa_limit(isa level) : before_(cap.load(std::memory_order_relaxed)) {
  cap.store(std::min(before_, static_cast<int>(level)), std::memory_order_relaxed);
}

isa_limit::~isa_limit() { cap.store(before_, std::memory_order_relaxed); }

}  // namespace zoq::simd
