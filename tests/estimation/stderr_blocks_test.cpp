// The rank-k update of the standard errors' sums against the plain loop it stands for: every
// lower entry the bits of the sum taken row by row, nothing left of the diagonal blocks touched,
// in each copy the processor can run.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <random>
#include <vector>

#include "core/estimation/stderr/blocks.h"
#include "core/simd/isa.h"
#include "tests/simd/levels.h"

namespace zoq::emtest {
namespace {

using estimation::stderr_detail::lower_rank_update;

// Sizes: k rows of ld entries (a multiple of 4), so that tiles of both widths and the odd
// vector of rows left at the bottom all occur.
void expect_plain_sums(simd::isa level) {
  const simd::isa_limit limit(level);
  struct Shape {
    int64_t k, ld;
  };
  const Shape shapes[] = {{1, 4}, {3, 8}, {64, 12}, {17, 20}, {64, 36}};
  std::mt19937_64 gen(5);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (const Shape& sh : shapes) {
    SCOPED_TRACE(testing::Message() << "k " << sh.k << ", ld " << sh.ld);
    const int64_t k = sh.k, ld = sh.ld;
    std::vector<double> wv(size_t(k * ld)), v(size_t(k * ld)), c(size_t(ld * ld));
    for (double& e : wv) e = u(gen);
    for (double& e : v) e = u(gen);
    for (double& e : c) e = u(gen);
    const std::vector<double> before = c;
    lower_rank_update(k, ld, wv.data(), v.data(), c.data());
    for (int64_t s = 0; s < ld; ++s)
      for (int64_t r = 0; r < ld; ++r) {
        const double got = c[size_t(s * ld + r)], was = before[size_t(s * ld + r)];
        if (r < s - s % 4) {
          ASSERT_EQ(std::bit_cast<uint64_t>(got), std::bit_cast<uint64_t>(was)) << r << ", " << s;
          continue;
        }
        if (r < s) continue;  // above the diagonal in its block of four: anything
        double sum = 0.0;
        for (int64_t i = 0; i < k; ++i) sum += wv[size_t(i * ld + r)] * v[size_t(i * ld + s)];
        ASSERT_EQ(std::bit_cast<uint64_t>(got), std::bit_cast<uint64_t>(was + sum)) << r << ", " << s;
      }
  }
}

TEST(StderrBlocks, PlainUpdateGivesTheSumsRowByRow) { expect_plain_sums(simd::isa::plain); }

class StderrBlocksAt : public ::testing::TestWithParam<simd::isa> {};

TEST_P(StderrBlocksAt, WideUpdateGivesTheSumsRowByRow) {
  ZOQ_REQUIRE_ISA(GetParam());
  expect_plain_sums(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Levels, StderrBlocksAt, simdtest::kWideLevels, simdtest::level_name);

}  // namespace
}  // namespace zoq::emtest
