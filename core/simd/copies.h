// A kernel written once and compiled for each instruction set: copies<K, R(A...)> holds one
// copy of K::run per level, each marked with its level's instructions, and picks one by the
// level the process runs at now (isa.h). K is a struct with
//   template <isa L, ...> static inline ZOQ_ALWAYS_INLINE R run(A...);
// always inlined, with every vector helper it calls, so that all of it takes the copy's
// instructions; L tells it the level (a width of lanes, say). Every copy does the same
// operations in the same order, so all give the same bits. Only run's arguments and result
// cross from a copy into the kernel, and they are no vectors: clang refuses a call that passes
// or returns a vector between functions of different instruction sets, inlined or not.
#pragma once

#include "core/simd/isa.h"
#include "core/simd/lanes.h"

#if defined(__x86_64__) && defined(__GNUC__)
#define ZOQ_SIMD_X86 1
#else
#define ZOQ_SIMD_X86 0
#endif

namespace zoq::simd {

// Top: the highest level K is worth compiling for; above it the Top copy runs.
template <class K, class Sig, isa Top = isa::avx512>
struct copies;

template <class K, isa Top, class R, class... A>
struct copies<K, R(A...), Top> {
  using fn = R (*)(A...);

  static R on_plain(A... a) { return K::template run<isa::plain>(static_cast<A&&>(a)...); }
#if ZOQ_SIMD_X86
  __attribute__((target("avx2"))) static R on_avx2(A... a) {
    return K::template run<isa::avx2>(static_cast<A&&>(a)...);
  }
  __attribute__((target("avx512f,avx512vl"))) static R on_avx512(A... a) {
    return K::template run<isa::avx512>(static_cast<A&&>(a)...);
  }
#endif

  // The copy for `level` (that of Top when above it).
  static fn at(isa level) {
#if ZOQ_SIMD_X86
    if constexpr (Top >= isa::avx512)
      if (level >= isa::avx512) return on_avx512;
    if constexpr (Top >= isa::avx2)
      if (level >= isa::avx2) return on_avx2;
#endif
    (void)level;
    return on_plain;
  }

  // The copy for the current level: pick it once for many calls.
  static fn now() { return at(current()); }

  static R run(A... a) { return now()(static_cast<A&&>(a)...); }
};

}  // namespace zoq::simd
