// Tests that compare a kernel's copies: the levels above plain as test parameters, each skipped,
// with the reason shown, on a processor without it.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "core/simd/isa.h"

namespace zoq::simd {

// The level's name in the tests' messages.
inline void PrintTo(isa level, std::ostream* os) { *os << name(level); }

}  // namespace zoq::simd

namespace zoq::simdtest {

// The levels a comparison with the plain copies covers, one test each.
inline const auto kWideLevels = ::testing::Values(simd::isa::avx2, simd::isa::avx512);

// The test's name suffix of a level: "AVX2", "AVX512".
inline std::string level_name(const ::testing::TestParamInfo<simd::isa>& info) {
  return info.param == simd::isa::avx512 ? "AVX512" : "AVX2";
}

}  // namespace zoq::simdtest

// Skips the test, saying why, when the processor lacks `level`.
#define ZOQ_REQUIRE_ISA(level)                                                        \
  if (::zoq::simd::best() >= (level)) {                                               \
  } else                                                                              \
    GTEST_SKIP() << "this processor has no " << ::zoq::simd::name(level) << ": its copies " \
                 << "are not compared with the plain ones"
