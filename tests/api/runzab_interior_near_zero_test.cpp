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

// The second derivative of f at x by central differences, the step a thousandth of x.
template <class F>
double second_difference(const F& f, double x) {
  const double h = 1e-3 * x;
  return (f(x + h) - 2.0 * f(x) + f(x - h)) / (h * h);
}

// Values whose maximum lies inside but below 1e-6, where the rounds that settle the boundary do
// not reach (a class size, alone or two under a label; a free cell of a row with a fixed value;
// an equality label of two cells of such a row, probed together): each has its standard error, from the brute-force
// log-likelihood's curvature along it (with the tolerance every variance of a probability
// carries). Item 1 tells the classes apart for sure (a category of class 1's row fixed at 0, the
// first of class 2's), so the log-likelihood falls apart into the class sizes' part and each
// row's, and a one-coordinate curvature is the information. Counts of a ten-thousandth keep
// the variance well above the tolerance.
TEST(RunZabInteriorNextToZero, BelowOneMillionthKeepsItsStandardError) {
  enum class kind { size, tied, label, tied_sizes };
  struct {
    const char* what;
    kind k;
    double counts[3];  // class 1's subjects by their answer to item 2
  } cases[] = {
      // Class 1 a ten-thousandth of a subject beside 200: its size 5e-7.
      {"class size", kind::size, {4e-5, 4e-5, 2e-5}},
      // Class 1's row of item 2 holds category 3 at 0.1 (code 0): a ten-thousandth of an
      // answer of category 1 beside 180 of category 2 puts it at 0.9e-4 / 180.0001 = 5e-7.
      {"tied row", kind::tied, {1e-4, 180.0, 20.0}},
      // Class 1's row of item 2 is L, L, 0.9 - 2 L, 0.1 (a label, code 0 on the fourth):
      // 1e-4 answers on the label's two categories beside 200 put L at 0.9e-4 / 400.0002.
      {"label", kind::label, {5e-5, 5e-5, 200.0}},
      // Classes 1 and 2 under one label (code 2 on both sizes), item 1 telling all three apart,
      // each a ten-thousandth of a subject beside 200: L = 2e-4 / 400.0004.
      {"class sizes under a label", kind::tied_sizes, {4e-5, 4e-5, 2e-5}},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.what);
    const bool label = t.k == kind::label, sizes = t.k == kind::tied_sizes;
    const int nrc2 = label ? 4 : 3;
    zab_problem p;
    p.nci = 2;
    p.nrc = {3, nrc2};
    p.nrcmax = nrc2;
    p.nc = sizes ? 3 : 2;
    p.maxiter = 20000;
    p.criterion = 1e-10;
    p.no_class_sort = 0xFF;
    p.use_freq = 0xFF;
    // Patterns (item 1, item 2): class 1's, then class 2's, 200 subjects spread 5:3:2 (4:3:2:1)
    // over item 2 and evenly over categories 2 and 3 of item 1 (whose third category leaves the
    // model a degree of freedom).
    const double n2 = 200.0;
    const std::vector<double> spread =
        label ? std::vector<double>{0.4, 0.3, 0.2, 0.1} : std::vector<double>{0.5, 0.3, 0.2};
    p.nkase = 3 * nrc2;
    p.y.assign(size_t(2 * p.nkase), 0);
    p.freq.assign(size_t(p.nkase), 0.0);
    for (int a = 1; a <= 3; ++a)
      for (int k = 0; k < nrc2; ++k) {
        const size_t i = size_t(nrc2 * (a - 1) + k);
        p.y[i] = a;
        p.y[size_t(p.nkase) + i] = k + 1;
        const bool small = a == 1 || (sizes && a == 2);
        p.freq[i] = small ? (k < 3 ? t.counts[k] : 0.0)
                          : n2 * spread[size_t(k)] / (sizes ? 1.0 : 2.0);
      }
    // A pattern no one has is no pattern: class 1's answer of the fixed category goes.
    if (label) {
      p.y.erase(p.y.begin() + p.nkase + 3);
      p.y.erase(p.y.begin() + 3);
      p.freq.erase(p.freq.begin() + 3);
      --p.nkase;
    }
    p.shape();
    for (int c = 1; c <= p.nc; ++c) {
      for (int k = 1; k <= 3; ++k) {
        // Class c answers category c of item 1 (class 2 of two classes, 2 or 3).
        const bool gives = sizes || c == 1 ? k == c : k != 1;
        p.rho_start[p.ri(1, c, k)] = gives ? (sizes || c == 1 ? 1.0 : 0.5) : 0.0;
        if (!gives) p.rho_restrictions[p.ri(1, c, k)] = 0;
      }
      for (int k = 1; k <= nrc2; ++k) p.rho_start[p.ri(2, c, k)] = 1.0 / nrc2;
    }
    if (t.k == kind::tied) {
      p.rho_start[p.ri(2, 1, 3)] = 0.1;
      p.rho_start[p.ri(2, 1, 1)] = p.rho_start[p.ri(2, 1, 2)] = 0.45;
      p.rho_restrictions[p.ri(2, 1, 3)] = 0;
    }
    if (sizes) p.gamma_restrictions = {2, 2, 1};
    if (label) {
      const double row[] = {0.2, 0.2, 0.5, 0.1};
      const int32_t codes[] = {2, 2, 1, 0};
      for (int k = 1; k <= 4; ++k) {
        p.rho_start[p.ri(2, 1, k)] = row[k - 1];
        p.rho_restrictions[p.ri(2, 1, k)] = codes[k - 1];
      }
    }
    p.call();
    ASSERT_EQ(p.error_flag, 0) << p.message();
    ASSERT_EQ(p.converged, 0xFF) << p.message();
    ASSERT_EQ(p.se_valid, 0xFF) << p.message();
    const double n1 = t.counts[0] + t.counts[1] + t.counts[2];
    double estimate = 0.0, fitted = 0.0, se = 0.0, curvature = 0.0;
    if (t.k == kind::size) {
      // n1 log g + n2 log(1 - g), at its maximum g = n1 / (n1 + n2).
      estimate = n1 / (n1 + n2);
      fitted = p.gamma[0];
      const auto ll = [&](double g) { return n1 * std::log(g) + n2 * std::log1p(-g); };
      curvature = second_difference(ll, fitted);
      se = p.gamma_se[0];
    } else if (t.k == kind::tied) {
      // Category 1's count log x plus category 2's log(0.9 - x).
      estimate = 0.9 * t.counts[0] / (t.counts[0] + t.counts[1]);
      fitted = p.rho[p.ri(2, 1, 1)];
      const auto ll = [&](double x) {
        return t.counts[0] * std::log(x) + t.counts[1] * std::log(0.9 - x);
      };
      curvature = second_difference(ll, fitted);
      se = p.rho_se[p.ri(2, 1, 1)];
    } else if (sizes) {
      // Both classes' counts log L plus class 3's log(1 - 2 L).
      const double on = 2.0 * n1;
      estimate = on / (2.0 * (on + n2));
      fitted = p.gamma[0];
      EXPECT_EQ(p.gamma[1], fitted);
      EXPECT_EQ(p.gamma_se[1], p.gamma_se[0]);
      const auto ll = [&](double g) { return on * std::log(g) + n2 * std::log1p(-2.0 * g); };
      curvature = second_difference(ll, fitted);
      se = p.gamma_se[0];
    } else {
      // The label's two counts log L plus category 3's log(0.9 - 2 L).
      const double on = t.counts[0] + t.counts[1];
      estimate = 0.9 * on / (2.0 * (on + t.counts[2]));
      fitted = p.rho[p.ri(2, 1, 1)];
      EXPECT_EQ(p.rho[p.ri(2, 1, 2)], fitted);
      EXPECT_EQ(p.rho_se[p.ri(2, 1, 2)], p.rho_se[p.ri(2, 1, 1)]);
      const auto ll = [&](double x) {
        return on * std::log(x) + t.counts[2] * std::log(0.9 - 2.0 * x);
      };
      curvature = second_difference(ll, fitted);
      se = p.rho_se[p.ri(2, 1, 1)];
    }
    EXPECT_LT(estimate, 1e-6);
    EXPECT_NEAR(fitted, estimate, 1e-6 * estimate);
    // Under RESTRICT= nothing is added to the variance, however small.
    const double expected = std::sqrt(-1.0 / curvature);
    EXPECT_NEAR(se, expected, 1e-4 * expected);
  }
}

}  // namespace
}  // namespace zoq::apitest
