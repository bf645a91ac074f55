// The lane vocabulary against scalar arithmetic, in every copy the processor can run: loads and
// stores at addresses of any double's alignment, sums in their fixed order, masks, shuffles.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "core/simd/copies.h"
#include "tests/simd/levels.h"

namespace zoq::simdtest {
namespace {

using simd::isa;

// The width a level's copies use here: 8 lanes with AVX-512, else 4.
template <isa L>
constexpr int lanes_at = L == isa::avx512 ? 8 : 4;

// out[t] = in[t] * in[t] + in[t + 1] over whole vectors from `in`, and out[n + v] the sum of
// vector v; in and out at any double's address.
struct square_and_sum {
  template <isa L>
  static inline ZOQ_ALWAYS_INLINE void run(const double* in, double* out, int64_t n) {
    using V = simd::vec<lanes_at<L>>;
    constexpr int W = lanes_at<L>;
    for (int64_t t = 0; t + W <= n; t += W) {
      const V x = simd::load<V>(in + t);
      simd::store(out + t, x * x + simd::load<V>(in + t + 1));
      out[n + t / W] = simd::sum(x);
    }
  }
};
using square_copies = simd::copies<square_and_sum, void(const double*, double*, int64_t)>;

// The kernel at `level` on data offset by one double from a 64-byte boundary (alignment 8 only).
std::vector<double> squares_at(isa level, int W) {
  const int64_t n = 64;
  alignas(64) static double in[n + 8], out[n + n / 4 + 8];
  for (int64_t i = 0; i < n + 8; ++i) in[i] = 0.25 * static_cast<double>(i % 13) - 1.0;
  std::fill(std::begin(out), std::end(out), -99.0);
  square_copies::at(level)(in + 1, out + 1, n);
  std::vector<double> got(out + 1, out + 1 + n + n / W);
  // The scalar oracle: the same products, and each vector's lanes added in pairs of neighbours.
  for (int64_t t = 0; t < n; ++t) EXPECT_EQ(got[size_t(t)], in[1 + t] * in[1 + t] + in[2 + t]) << t;
  for (int64_t v = 0; v < n / W; ++v) {
    const double* x = in + 1 + v * W;
    double want = (x[0] + x[1]) + (x[2] + x[3]);
    if (W == 8) want += (x[4] + x[5]) + (x[6] + x[7]);
    EXPECT_EQ(got[size_t(n + v)], want) << "vector " << v;
  }
  EXPECT_EQ(out[0], -99.0);
  EXPECT_EQ(out[1 + n + n / W], -99.0);
  return got;
}

TEST(Lanes, PlainCopyAtAnyDoublesAddress) { squares_at(isa::plain, 4); }

class LanesAt : public ::testing::TestWithParam<isa> {};

TEST_P(LanesAt, WideCopyAtAnyDoublesAddress) {
  ZOQ_REQUIRE_ISA(GetParam());
  const simd::isa_limit limit(GetParam());
  squares_at(simd::current(), GetParam() == isa::avx512 ? 8 : 4);
}

INSTANTIATE_TEST_SUITE_P(Levels, LanesAt, kWideLevels, level_name);

TEST(Lanes, SumsInTheirFixedOrder) {
  // Left to right, 1e16 + 1 loses the 1 and the last 1 survives; pairwise, both ones are lost.
  const simd::vec4 v4 = {1e16, 1.0, -1e16, 1.0};
  EXPECT_EQ(simd::sum(v4), 0.0);
  const simd::vec8 v8 = {1.0, 2.0, 3.0, 4.0, 1e16, 1.0, -1e16, 1.0};
  EXPECT_EQ(simd::sum(v8), 10.0);
  const simd::vec<2> v2 = {0.5, 0.25};
  EXPECT_EQ(simd::sum(v2), 0.75);
}

TEST(Lanes, SplatMasksShufflesAndBytes) {
  const simd::vec4 z = simd::splat<simd::vec4>(-0.0);
  for (int l = 0; l < 4; ++l) EXPECT_TRUE(std::signbit(z[l]));
  const simd::vec8 e = simd::splat<simd::vec8>(2.5);
  for (int l = 0; l < 8; ++l) EXPECT_EQ(e[l], 2.5);
  const simd::vec4 a = {1.0, 2.0, 3.0, 4.0};
  EXPECT_FALSE(simd::any(simd::mask4(a > 4.0)));
  EXPECT_TRUE(simd::any(simd::mask4(a > 3.5)));
  const simd::vec8 b = {1, 1, 1, 1, 1, 1, 1, 2};
  EXPECT_TRUE(simd::any(simd::mask8(b > 1.5)));
  EXPECT_FALSE(simd::any(simd::mask8(b > 2.0)));
  simd::vec4 rows[4], cols[4];
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) rows[r][c] = 10.0 * r + c;
  simd::transpose4(rows[0], rows[1], rows[2], rows[3], cols);
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) EXPECT_EQ(cols[c][r], 10.0 * r + c) << r << " " << c;
  const simd::mask4 w = simd::widen_bytes(0xFF800701u);
  const long long want[4] = {0x01, 0x07, 0x80, 0xFF};
  for (int l = 0; l < 4; ++l) EXPECT_EQ(w[l], want[l]);
}

TEST(Lanes, JoinAndHalves) {
  const simd::vec4 lo = {1.0, -0.0, 3.0, 4.0}, hi = {5.0, 6.0, 7.0, 8.0};
  const simd::vec8 both = simd::join(lo, hi);
  for (int l = 0; l < 4; ++l) {
    EXPECT_EQ(std::bit_cast<uint64_t>(both[l]), std::bit_cast<uint64_t>(lo[l])) << l;
    EXPECT_EQ(both[4 + l], hi[l]) << l;
  }
  const simd::vec4 a = simd::half<0>(both), b = simd::half<1>(both);
  for (int l = 0; l < 4; ++l) {
    EXPECT_EQ(std::bit_cast<uint64_t>(a[l]), std::bit_cast<uint64_t>(lo[l])) << l;
    EXPECT_EQ(b[l], hi[l]) << l;
  }
}

// Each pair gets its additions in the order of the offsets, repeated offsets included, as the
// plain loop adds them: rounding that depends on the order shows in the low bits.
TEST(Lanes, PairsAddedAtOffsetsInOrder) {
  const std::vector<int32_t> off = {3, 0, 3, 5, 1, 3, 0};
  struct step {
    double a, b;
  };
  const std::vector<step> steps = {{0.1, 1e16}, {1.0, -1e16}, {-0.0, 3.0}, {1e-17, 0.3}};
  std::vector<double> got(2 * 6 + 2, -0.0), want(got);
  got.back() = want.back() = 42.0;
  for (const step& s : steps) {
    simd::add_pair_at(got.data() + 1, off.data(), static_cast<int64_t>(off.size()), s.a, s.b);
    for (const int32_t o : off) {
      want[1 + 2 * size_t(o)] += s.a;
      want[2 + 2 * size_t(o)] += s.b;
    }
  }
  for (size_t i = 0; i < got.size(); ++i)
    EXPECT_EQ(std::bit_cast<uint64_t>(got[i]), std::bit_cast<uint64_t>(want[i])) << i;
}

}  // namespace
}  // namespace zoq::simdtest
