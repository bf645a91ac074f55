// The cases of one chunk of the E-step of models with status items: for each case and class,
// scaled forward-backward recursions over the statuses of consecutive times, so that the work
// per case grows with nt * ns^2 (never with the ns^nt status sequences) and long sequences never
// underflow.
//
// Forward: a_1(s) = delta(s) e_1(s), a_t(s) = e_t(s) sum_r a^_{t-1}(r) tau(s <- r); each a_t is
// divided by its sum c_t, so the class likelihood is the class part times the product of the
// c_t. Backward: b^_nt = 1, b^_t(r) = sum_s tau(s <- r) e_{t+1}(s) b^_{t+1}(s) / c_{t+1}. Given
// the class, the status posterior at t is a^_t b^_t and the pair posterior a^_t(r) tau(s <- r)
// e_{t+1}(s) b^_{t+1}(s) / c_{t+1}; both are then weighted by the class posterior. Each case is
// computed alone (the same bits whichever cases share its group of lanes), and every sum takes
// the cases in order, one element at a time, as the separate M-steps add them.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>

#include <immintrin.h>

#include "core/estimation/pass/times_layout.h"
#include "core/simd/isa.h"

namespace zoq::estimation::detail {

namespace {
// Four values of one case.
typedef double quad __attribute__((vector_size(4 * sizeof(double))));
// The same, where they lie in memory (any double's alignment).
typedef double quad_unaligned __attribute__((vector_size(4 * sizeof(double)), aligned(8), may_alias));
typedef int64_t quad_index __attribute__((vector_size(4 * sizeof(int64_t))));
// Status-item sums (statuses times categories, four items each) held in registers at most.
constexpr int kQuadSums = 12;
}  // namespace

// The lanes' helpers pass quads by value; they stay within this file, so no calling convention
// of the plain copy is ever seen by other code (for the whole file: templates are made at its end).
#pragma GCC diagnostic ignored "-Wpsabi"

namespace plain_isa {
constexpr int64_t L = 16;
#define ZOQ_TIMES_TARGET
#include "core/estimation/pass/times_lanes.inc"
#undef ZOQ_TIMES_TARGET
}  // namespace plain_isa

namespace avx2_isa {
constexpr int64_t L = kLanes;
#define ZOQ_TIMES_TARGET __attribute__((target("avx2")))
#define ZOQ_TIMES_AVX2 1
#include "core/estimation/pass/times_lanes.inc"
#undef ZOQ_TIMES_AVX2
#undef ZOQ_TIMES_TARGET
}  // namespace avx2_isa

int64_t lane_scratch(const times_layout& a) {
  const int64_t ns = a.ns, nt = a.nt, nc = a.nc;
  return kLanes * (3 * nc + 2 * ns * nt * nc + nt * nc + 4 * ns + 2 * ns * ns + ns * nt);
}

namespace {

using chunk_runner = bool (*)(const times_layout&, int64_t, const int32_t*, int64_t, int64_t, double*,
                              double*);

// The lanes for `NS` statuses (0: any count) on the wide or the plain instruction set.
template <int NS>
chunk_runner lanes(bool wide) {
  return wide ? avx2_isa::chunk<NS> : plain_isa::chunk<NS>;
}

// The pass's lanes for the number of statuses (common counts fixed at compile time).
chunk_runner runner_for(int32_t ns, bool wide) {
  switch (ns) {
    case 2: return lanes<2>(wide);
    case 3: return lanes<3>(wide);
    case 4: return lanes<4>(wide);
    case 5: return lanes<5>(wide);
    case 6: return lanes<6>(wide);
    default: return lanes<0>(wide);
  }
}

}  // namespace

bool run_chunk(const times_layout& a, int64_t g, const int32_t* cases, int64_t first,
               int64_t last, double* scratch, double* acc) {
  // On the instruction set the process runs at.
  const chunk_runner run = runner_for(a.ns, simd::current() >= simd::isa::avx2);
  return run(a, g, cases, first, last, scratch, acc);
}

}  // namespace zoq::estimation::detail
