// The level the kernels run at: what the processor reports, capped by nested limits.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "core/simd/copies.h"
#include "core/simd/isa.h"

namespace zoq::simdtest {
namespace {

using simd::isa;

// The flags the kernel reports for the first processor (Linux), empty elsewhere.
std::set<std::string> cpu_flags() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("flags", 0) == 0) {
      std::istringstream words(line.substr(line.find(':') + 1));
      std::set<std::string> flags;
      for (std::string w; words >> w;) flags.insert(w);
      return flags;
    }
  return {};
}

TEST(Isa, BestIsWhatTheProcessorReports) {
  const std::set<std::string> flags = cpu_flags();
  if (flags.empty()) GTEST_SKIP() << "no /proc/cpuinfo to compare with";
  const bool avx2 = flags.count("avx2") != 0;
  const bool avx512 = avx2 && flags.count("avx512f") != 0 && flags.count("avx512vl") != 0;
  const isa want = avx512 ? isa::avx512 : avx2 ? isa::avx2 : isa::plain;
  EXPECT_EQ(simd::best(), want) << "found " << simd::name(simd::best());
  EXPECT_EQ(simd::current(), want);
}

TEST(Isa, LimitsCapNestAndRestore) {
  const isa top = simd::best();
  {
    const simd::isa_limit outer(isa::avx2);
    const isa capped = top < isa::avx2 ? top : isa::avx2;
    EXPECT_EQ(simd::current(), capped);
    {
      const simd::isa_limit inner(isa::plain);
      EXPECT_EQ(simd::current(), isa::plain);
      // A higher cap inside a lower one keeps the lower.
      const simd::isa_limit higher(isa::avx512);
      EXPECT_EQ(simd::current(), isa::plain);
    }
    EXPECT_EQ(simd::current(), capped);
  }
  EXPECT_EQ(simd::current(), top);
  EXPECT_STREQ(simd::name(isa::plain), "plain");
  EXPECT_STREQ(simd::name(isa::avx2), "AVX2");
  EXPECT_STREQ(simd::name(isa::avx512), "AVX-512");
}

// A kernel that says which copy runs it.
struct which_copy {
  template <isa L>
  static inline ZOQ_ALWAYS_INLINE int run(int base) {
    return base + static_cast<int>(L);
  }
};

TEST(Isa, CopiesFollowTheLevelUpToTheirTop) {
  const isa levels[] = {isa::plain, isa::avx2, isa::avx512};
  for (isa cap : levels) {
    const simd::isa_limit limit(cap);
    const isa now = simd::current();
    const int want = 10 + static_cast<int>(now);
    EXPECT_EQ((simd::copies<which_copy, int(int)>::run(10)), want) << simd::name(cap);
    // A kernel worth no more than AVX2 runs its AVX2 copy above it.
    const int want2 = 10 + static_cast<int>(now < isa::avx2 ? now : isa::avx2);
    EXPECT_EQ((simd::copies<which_copy, int(int), isa::avx2>::run(10)), want2) << simd::name(cap);
    EXPECT_EQ((simd::copies<which_copy, int(int)>::at(isa::plain)(1)), 1);
  }
}

}  // namespace
}  // namespace zoq::simdtest
