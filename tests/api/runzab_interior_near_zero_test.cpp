// A free probability whose maximum lies inside its row but next to 0 is an ordinary estimate.
// One subject answers category 3 of item 4, which class 1 cannot give (RESTRICT= code 0 at 0),
// counted once or a tenth of a time among subjects of class 2 who count some 10^4 by their
// frequencies: the maximum puts that category of class 2 at that count over the class's size
// (about 1e-4 or 1e-5). The fit stops where and when the fit
// without that answer stops, the value keeps its standard error, and every standard error is the
// inverse of the brute-force Hessian's (held_hessian.h); from a start at 0, 1e-20 or the least
// subnormal the fit reaches the same maximum.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "tests/api/held_hessian.h"
#include "tests/api/zab_harness.h"

namespace zoq::apitest {
namespace {

constexpr int kPatterns = 300;

// Two classes of four items (2, 2, 2 and 3 categories), answers drawn from classes that favour
// category 1 (class 1) or 2 (class 2) of every item, no one answering category 3 of item 4, each
// subject counted 67 times; then one subject, counted `once` times, who answers like class 2 on
// the first three items and `rare` on item 4.
zab_problem problem(double once, int rare) {
  constexpr double freq = 67.0;
  zab_problem p;
  p.nci = 4;
  p.nrc = {2, 2, 2, 3};
  p.nrcmax = 3;
  p.nc = 2;
  p.nkase = kPatterns + 1;
  p.maxiter = 20000;
  p.criterion = 1e-10;
  p.no_class_sort = 0xFF;
  p.use_freq = 0xFF;
  p.y.assign(size_t(p.nkase) * p.nci, 0);
  std::mt19937_64 rng(95);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (int i = 0; i < kPatterns; ++i) {
    const int c = u(rng) < 0.5 ? 1 : 2;
    for (int j = 1; j <= p.nci; ++j) {
      const double favoured = j == 4 ? 0.7 : 0.8;
      const int other = c == 1 ? 2 : 1;
      p.y[size_t(i) + size_t(p.nkase) * (j - 1)] = u(rng) < favoured ? c : other;
    }
  }
  for (int j = 1; j <= 3; ++j) p.y[size_t(kPatterns) + size_t(p.nkase) * (j - 1)] = 2;
  p.y[size_t(kPatterns) + size_t(p.nkase) * 3] = rare;
  p.freq.assign(size_t(p.nkase), freq);
  p.freq.back() = once;
  p.shape();
  // Starts near the classes; category 3 of item 4 at 0 in class 1, held there.
  for (int c = 1; c <= 2; ++c)
    for (int j = 1; j <= p.nci; ++j) {
      const int n = p.nrc[size_t(j - 1)];
      for (int k = 1; k <= n; ++k) p.rho_start[p.ri(j, c, k)] = k == c ? 0.6 : 0.4 / (n - 1);
    }
  const double third = p.rho_start[p.ri(4, 1, 3)];
  p.rho_start[p.ri(4, 1, 3)] = 0.0;
  p.rho_start[p.ri(4, 1, 2)] += third;
  p.rho_restrictions[p.ri(4, 1, 3)] = 0;
  return p;
}

// Category 3 of item 4 in class 2 started at `value`, the row's largest cell taking the rest.
void start_cell_at(zab_problem& p, double value) {
  const size_t at = p.ri(4, 2, 3), big = p.ri(4, 2, 2);
  p.rho_start[big] += p.rho_start[at] - value;
  p.rho_start[at] = value;
}

TEST(RunZabInteriorNextToZero, IsAnOrdinaryEstimateWithItsStandardError) {
  const double least_subnormal = std::numeric_limits<double>::denorm_min();
  for (const double once : {1.0, 0.1}) {
    SCOPED_TRACE(once);
    zab_problem without = problem(once, 1);
    without.call();
    ASSERT_EQ(without.error_flag, 0) << without.message();
    ASSERT_EQ(without.converged, 0xFF);

    zab_problem p = problem(once, 3);
    p.call();
    ASSERT_EQ(p.error_flag, 0) << p.message();
    ASSERT_EQ(p.converged, 0xFF) << p.message();
    const size_t cell = p.ri(4, 2, 3);
    // Class 2 alone gives that answer: its count over the class's size.
    const double size2 = p.gamma[1] * (kPatterns * 67.0 + once);
    EXPECT_NEAR(p.rho[cell], once / size2, 1e-3 * once / size2);
    EXPECT_GT(p.rho[cell], 5e-5 * once);
    EXPECT_LT(p.rho[cell], 2e-4 * once);
    // The value next to 0 holds nothing back: as many iterations as without it, give or take.
    EXPECT_LE(p.iterations, 2 * without.iterations + 50)
        << "without that answer: " << without.iterations;
    // Not held: a standard error of its own, the brute-force Hessian's as every other one.
    EXPECT_GT(p.rho_se[cell], 0.0);
    const std::array<int, 3> seen = expect_held_hessian(p, 1e-4);
    EXPECT_GT(seen[0], 10);

    // From 0, 1e-20 and the least subnormal: the same maximum (the probe at the start takes it
    // up), with the same standard error.
    for (const double start : {0.0, 1e-20, least_subnormal}) {
      SCOPED_TRACE(start);
      zab_problem q = problem(once, 3);
      start_cell_at(q, start);
      q.call();
      ASSERT_EQ(q.error_flag, 0) << q.message();
      ASSERT_EQ(q.converged, 0xFF) << q.message();
      EXPECT_NEAR(q.loglik, p.loglik, 1e-9 * std::fabs(p.loglik));
      EXPECT_NEAR(q.rho[cell], p.rho[cell], 1e-6 * p.rho[cell]);
      EXPECT_NEAR(q.rho_se[cell], p.rho_se[cell], 1e-5 * p.rho_se[cell]);
    }
  }
}

}  // namespace
}  // namespace zoq::apitest
