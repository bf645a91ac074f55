// The exponential and logarithms on lanes against the C library's, which rounds correctly or
// nearly: within the bounds stated with them over the whole range their callers give them, the
// exact values exact, and the same bits in every copy and at every width.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "core/simd/copies.h"
#include "core/simd/lane_math.h"
#include "tests/simd/levels.h"

namespace zoq::simdtest {
namespace {

using simd::isa;
using simd::vec4;

constexpr double kInf = std::numeric_limits<double>::infinity();

// Units in the last place between a and b (same sign).
int64_t ulps_apart(double a, double b) {
  const auto ia = std::bit_cast<int64_t>(a), ib = std::bit_cast<int64_t>(b);
  return ia > ib ? ia - ib : ib - ia;
}

// The worst distance from the library's logarithm over four values, by either vector logarithm.
template <bool FromOne>
int64_t worst_log(const double (&x)[4]) {
  const vec4 in = {x[0], x[1], x[2], x[3]};
  const vec4 l = FromOne ? simd::lane_log_from_one(in) : simd::lane_log(in);
  int64_t worst = 0;
  for (int u = 0; u < 4; ++u) {
    const double want = std::log(x[u]);
    // The sign of a result near zero decides nothing: compare by distance there.
    const int64_t d = want == 0.0 ? (l[u] == 0.0 ? 0 : 2) : ulps_apart(l[u], want);
    if (d > worst) worst = d;
  }
  return worst;
}

struct log_range {
  const char* what;
  double lo_exp, hi_exp;  // log2 of the bounds; values drawn uniformly in the exponent
};

template <bool FromOne>
void expect_log_within(int64_t ulps, const log_range (&ranges)[4]) {
  std::mt19937_64 rng(7);
  for (const log_range& r : ranges) {
    SCOPED_TRACE(r.what);
    std::uniform_real_distribution<double> e(r.lo_exp, r.hi_exp);
    int64_t worst = 0;
    for (int i = 0; i < 50000; ++i) {
      double x[4];
      for (double& v : x) v = std::exp2(e(rng));
      worst = std::max(worst, worst_log<FromOne>(x));
    }
    EXPECT_LE(worst, ulps);
  }
}

TEST(LaneLog, WithinOneUlpOfTheLibraryLogarithm) {
  const log_range ranges[] = {{"the whole normal range", -1022.0, 1023.99},
                              {"near one", -1e-3, 1e-3},
                              {"around the halving point sqrt(2)", 0.49, 0.51},
                              {"likelihoods of long patterns", -400.0, 0.0}};
  expect_log_within<false>(1, ranges);
}

TEST(LaneLog, ExactAndBoundaryValues) {
  const double cases[][4] = {{1.0, 2.0, 0.5, 1024.0},
                             {DBL_MIN, DBL_MAX, std::nextafter(1.0, 2.0), std::nextafter(1.0, 0.0)},
                             {std::sqrt(2.0), std::nextafter(std::sqrt(2.0), 0.0), 0x1p-1000, 3.0},
                             {std::exp(1.0), 10.0, 1e-300, 1e300}};
  for (const auto& x : cases)
    EXPECT_LE(worst_log<false>(x), 1) << x[0] << " " << x[1] << " " << x[2] << " " << x[3];
  const vec4 zero = simd::lane_log(simd::splat<vec4>(1.0));
  for (int u = 0; u < 4; ++u) EXPECT_EQ(zero[u], 0.0);
}

TEST(LaneLogFromOne, WithinTwoUlpsOfTheLibraryLogarithm) {
  const log_range ranges[] = {{"from one to the largest double", 0.0, 1023.99},
                              {"just above one", 0.0, 1e-3},
                              {"around the halving point sqrt(2)", 0.49, 0.51},
                              {"sums of a few exponentials", 0.0, 20.0}};
  expect_log_within<true>(2, ranges);
  const double cases[][4] = {{1.0, 2.0, 1024.0, DBL_MAX},
                             {std::nextafter(1.0, 2.0), std::sqrt(2.0), std::nextafter(std::sqrt(2.0), 0.0), 3.0},
                             {std::exp(1.0), 10.0, 1e300, 1.5}};
  for (const auto& x : cases)
    EXPECT_LE(worst_log<true>(x), 2) << x[0] << " " << x[1] << " " << x[2] << " " << x[3];
  EXPECT_EQ(simd::lane_log_from_one(simd::splat<vec4>(1.0))[2], 0.0);
}

enum class fn { exp, exp_normal, log, log_from_one };

// One of the functions over `in` at the width of a level's copy.
template <fn F>
struct apply_all {
  template <isa L>
  static inline ZOQ_ALWAYS_INLINE void run(const double* in, double* out, int64_t n) {
    using V = simd::vec<L == isa::avx512 ? 8 : 4>;
    for (int64_t t = 0; t < n; t += simd::width<V>) {
      const V x = simd::load<V>(in + t);
      if constexpr (F == fn::exp) simd::store(out + t, simd::lane_exp(x));
      if constexpr (F == fn::exp_normal) simd::store(out + t, simd::lane_exp<true>(x));
      if constexpr (F == fn::log) simd::store(out + t, simd::lane_log(x));
      if constexpr (F == fn::log_from_one) simd::store(out + t, simd::lane_log_from_one(x));
    }
  }
};

// `in` padded to a multiple of 8 with `pad`, and F of it by the copy for `level`.
template <fn F>
std::vector<double> apply_at(isa level, std::vector<double> in, double pad = 1.0) {
  while (in.size() % 8 != 0) in.push_back(pad);
  std::vector<double> out(in.size());
  simd::copies<apply_all<F>, void(const double*, double*, int64_t)>::at(level)(
      in.data(), out.data(), static_cast<int64_t>(in.size()));
  return out;
}

template <bool Normal = false>
std::vector<double> exps_at(isa level, const std::vector<double>& in) {
  return apply_at<Normal ? fn::exp_normal : fn::exp>(level, in);
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::bit_cast<uint64_t>(a[i]) != std::bit_cast<uint64_t>(b[i])) return false;
  return true;
}

// Arguments across the whole range, the exact and the boundary values, and those below it.
std::vector<double> exp_arguments() {
  std::vector<double> in;
  for (double v = -745.0; v <= 709.78; v += 0.37) in.push_back(v);
  for (double v : {0.0, -0.0, 1e-300, -1e-20, 1.0, -1.0, 0.5 * std::log(2.0), 709.782712893384,
                   -708.3964185322641, -744.4400719213812, -745.1332191019411, -kInf, -746.0,
                   -1e300})
    in.push_back(v);
  return in;
}

TEST(LaneExp, WithinAnUlpOfTheLibraryExponential) {
  const std::vector<double> in = exp_arguments();
  const std::vector<double> out = exps_at(isa::plain, in);
  for (size_t i = 0; i < in.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "exp(" << in[i] << ")");
    const double want = std::exp(in[i]);
    EXPECT_LE(std::fabs(out[i] - want), std::nextafter(want, kInf) - want);
    if (in[i] <= -746.0) {
      EXPECT_EQ(out[i], 0.0);
    }
    if (in[i] == 0.0) {
      EXPECT_EQ(out[i], 1.0);
    }
  }
}

// Arguments whose powers of two are all normal, taken in one step and in two.
TEST(LaneExp, OneStepPowerGivesTheBitsOfTwo) {
  std::mt19937_64 gen(11);
  std::uniform_real_distribution<double> u(simd::kExpNormalLow, simd::kExpNormalHigh);
  std::vector<double> in(4096);
  for (double& v : in) v = u(gen);
  for (double v : {-708.0, 709.0, -707.9999999999999, 708.9999999999999, -0.0, 0.0}) in.push_back(v);
  const std::vector<double> two = exps_at<false>(isa::plain, in), one = exps_at<true>(isa::plain, in);
  for (size_t i = 0; i < in.size(); ++i)
    ASSERT_EQ(std::bit_cast<uint64_t>(one[i]), std::bit_cast<uint64_t>(two[i])) << "exp(" << in[i] << ")";
  const simd::vec4 x = {-708.0, 709.0, -709.0, std::numeric_limits<double>::quiet_NaN()};
  const simd::mask4 off = simd::outside_exp_normal(x);
  EXPECT_EQ(off[0], 0);
  EXPECT_EQ(off[1], 0);
  EXPECT_NE(off[2], 0);
  EXPECT_NE(off[3], 0);
}

// The batch exponential at a level's width, told whether its arguments are normal (1 or 0) or
// left to find out (-1).
template <int Told>
struct exp_batch_all {
  template <isa L>
  static inline ZOQ_ALWAYS_INLINE void run(const double* in, double* out, int64_t n) {
    constexpr int W = L == isa::avx512 ? 8 : 4;
    if constexpr (Told < 0) simd::exp_batch<W>(in, out, n);
    else simd::exp_batch<W>(in, out, n, Told == 1);
  }
};

template <int Told>
std::vector<double> batch_at(isa level, const std::vector<double>& in) {
  std::vector<double> out(in.size(), std::numeric_limits<double>::quiet_NaN());
  simd::copies<exp_batch_all<Told>, void(const double*, double*, int64_t)>::at(level)(
      in.data(), out.data(), static_cast<int64_t>(in.size()));
  return out;
}

// Both ways a caller uses the batch exponential, told by the pass that computed the arguments
// that they are normal (or not), or leaving it to look: every value has the lane exponential's
// bits, a tail shorter than four included, and the values past the count stay untouched.
void expect_batch_gives_lane_bits(isa level) {
  std::vector<double> normal(4099);
  std::mt19937_64 gen(5);
  std::uniform_real_distribution<double> u(simd::kExpNormalLow, simd::kExpNormalHigh);
  for (double& v : normal) v = u(gen);
  std::vector<double> mixed = exp_arguments();
  while (mixed.size() % 4 != 2) mixed.push_back(-745.5);
  struct batch_case {
    const char* what;
    const std::vector<double>& in;
    std::vector<double> (*run)(isa, const std::vector<double>&);
  };
  const batch_case cases[] = {{"normal, told so", normal, batch_at<1>},
                              {"normal, told otherwise", normal, batch_at<0>},
                              {"normal, found", normal, batch_at<-1>},
                              {"below the normal range, told so", mixed, batch_at<0>},
                              {"below the normal range, found", mixed, batch_at<-1>}};
  for (const batch_case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<double> want = exps_at(isa::plain, c.in);
    want.resize(c.in.size());
    EXPECT_TRUE(same_bits(c.run(level, c.in), want));
  }
  std::vector<double> out(6, -1.0);
  const std::vector<double> in{0.0, 1.0, 2.0, 3.0, 4.0, 5.0};
  simd::copies<exp_batch_all<-1>, void(const double*, double*, int64_t)>::at(level)(
      in.data(), out.data(), 5);
  EXPECT_EQ(out[0], 1.0);
  EXPECT_EQ(out[5], -1.0);
}

TEST(ExpBatch, GivesTheLaneBitsWhateverItIsTold) { expect_batch_gives_lane_bits(isa::plain); }

class LaneMathAt : public ::testing::TestWithParam<isa> {};

// Every function in the wide copies (eight lanes with AVX-512) against the plain copy.
TEST_P(LaneMathAt, WideCopiesGiveThePlainBits) {
  ZOQ_REQUIRE_ISA(GetParam());
  const isa wide = GetParam();
  const std::vector<double> in = exp_arguments();
  EXPECT_TRUE(same_bits(exps_at(isa::plain, in), exps_at(wide, in)));
  std::vector<double> normal, positive, from_one;
  std::mt19937_64 gen(3);
  std::uniform_real_distribution<double> u(-1022.0, 1023.9);
  for (int i = 0; i < 4000; ++i) {
    normal.push_back(simd::kExpNormalLow + (simd::kExpNormalHigh - simd::kExpNormalLow) * i / 3999.0);
    positive.push_back(std::exp2(u(gen)));
    from_one.push_back(1.0 + std::exp2(u(gen) / 8.0));
  }
  EXPECT_TRUE(same_bits(exps_at<true>(isa::plain, normal), exps_at<true>(wide, normal)));
  EXPECT_TRUE(same_bits(apply_at<fn::log>(isa::plain, positive), apply_at<fn::log>(wide, positive)));
  EXPECT_TRUE(same_bits(apply_at<fn::log_from_one>(isa::plain, from_one),
                        apply_at<fn::log_from_one>(wide, from_one)));
  expect_batch_gives_lane_bits(wide);
}

INSTANTIATE_TEST_SUITE_P(Levels, LaneMathAt, kWideLevels, level_name);

}  // namespace
}  // namespace zoq::simdtest
