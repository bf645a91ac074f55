// The instruction set the vector kernels run on: the best the processor has, found once, capped
// while an isa_limit lives (for tests that compare the copies of a kernel, which give the same
// bits). This is the process's only switch of the vector kernels.
#pragma once

namespace zoq::simd {

// Ordered: each level has everything of those below it.
enum class isa : int {
  plain = 0,   // what every x86-64 processor (or any other) has
  avx2 = 1,    // 256-bit vectors
  avx512 = 2,  // 512-bit vectors (AVX-512 F and VL)
};

// The best level this processor (and its operating system) supports; found on the first call.
isa best();

// The level the kernels use now: best(), capped by the live isa_limit objects.
isa current();

// Its name, for messages: "plain", "AVX2", "AVX-512".
const char* name(isa level);

// Caps the level of every kernel in the process at `cap` (or keeps a lower cap) while alive; the
// previous cap comes back on destruction. Limits nest; they are for tests, which must not run
// fits alongside that expect another level.
class isa_limit {
 public:
  explicit isa_limit(isa cap);
  ~isa_limit();
  isa_limit(const isa_limit&) = delete;
  isa_limit& operator=(const isa_limit&) = delete;

 private:
  int before_;
};

}  // namespace zoq::simd
