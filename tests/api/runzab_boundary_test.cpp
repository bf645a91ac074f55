// Standard errors of models with estimates on the boundary (a probability at 0 or 1): the
// published observed-information errors of real data sets whose boundary rows have no free value
// left, and those of real data sets with only their cells at 0 held by brute force, with and
// without restriction codes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include "tests/api/zab_harness.h"
#include "tests/estimation/boundary_oracle.h"
#include "tests/estimation/peer_case.h"

namespace zoq::apitest {
namespace {

using peers::peer_case;

zab_problem from_peer(const peer_case& pc) {
  zab_problem p;
  p.nci = static_cast<int32_t>(pc.ncat.size());
  p.nrc = pc.ncat;
  p.nrcmax = *std::max_element(pc.ncat.begin(), pc.ncat.end());
  p.nc = pc.latent;
  p.nkase = static_cast<int32_t>(pc.rows.size());
  p.y.assign(size_t(p.nkase) * p.nci, 0);
  for (int i = 0; i < p.nkase; ++i)
    for (int j = 0; j < p.nci; ++j) {
      const int a = pc.rows[size_t(i)][size_t(j)];
      p.y[size_t(i) + size_t(p.nkase) * j] = a;
      if (a == 0) p.has_missing = 0xFF;
    }
  // The procedures' default: the saturated model of the fit statistics under missing answers
  // takes as long as it has to to meet a tighter one.
  p.criterion = 1e-6;
  p.maxiter = 5000;
  return p;
}

// The package's fit, from its start.
zab_problem fit_from_peer(const peer_case& pc) {
  zab_problem p = from_peer(pc);
  p.shape();
  for (int j = 1; j <= p.nci; ++j)
    for (int c = 1; c <= p.nc; ++c)
      for (int k = 1; k <= p.nrc[size_t(j - 1)]; ++k)
        p.rho_start[p.ri(j, c, k)] = pc.start_rho[size_t(j - 1)][size_t(c - 1)][size_t(k - 1)];
  p.call();
  return p;
}

// Our class of each of the package's classes, which come by decreasing prevalence.
std::vector<int> by_prevalence(const zab_problem& p) {
  std::vector<int> order(size_t(p.nc));
  std::iota(order.begin(), order.end(), 1);
  std::stable_sort(order.begin(), order.end(),
                   [&](int a, int b) { return p.gamma[size_t(a - 1)] > p.gamma[size_t(b - 1)]; });
  return order;
}

// Our errors against the package's: -1 exactly where it held a row fixed, else within `rel`.
void expect_errors(const zab_problem& p, const peer_case& pc, double rel) {
  ASSERT_EQ(p.se_valid, 0xFF);
  const std::vector<int> ours = by_prevalence(p);
  for (int c = 1; c <= p.nc; ++c) {
    const double want = pc.gamma_se[size_t(c - 1)], got = p.gamma_se[size_t(ours[size_t(c - 1)] - 1)];
    EXPECT_NEAR(got, want, rel * want) << "gamma " << c;
  }
  int held = 0;
  for (int j = 1; j <= p.nci; ++j)
    for (int c = 1; c <= p.nc; ++c)
      for (int k = 1; k <= p.nrc[size_t(j - 1)]; ++k) {
        const double want = pc.rho_se[size_t(j - 1)][size_t(c - 1)][size_t(k - 1)];
        const double got = p.rho_se[p.ri(j, ours[size_t(c - 1)], k)];
        if (want < 0) {
          ++held;
          EXPECT_EQ(got, -1.0) << "rho " << j << " " << c << " " << k;
        } else {
          EXPECT_NEAR(got, want, rel * want) << "rho " << j << " " << c << " " << k;
        }
      }
  EXPECT_GT(held, 0);
}

class PeerBoundary : public ::testing::TestWithParam<const char*> {};

TEST_P(PeerBoundary, ErrorsAreTheObservedInformationOnesWithBoundaryRowsHeld) {
  const peer_case pc = peers::read_peer_case(GetParam());
  ASSERT_FALSE(pc.gamma_se.empty());
  const zab_problem p = fit_from_peer(pc);
  ASSERT_EQ(p.error_flag, 0) << p.message();
  ASSERT_NEAR(p.loglik, pc.loglik, 1e-6);
  expect_errors(p, pc, 1e-3);
}

// Carcinoma's items have two answers: a row with one at 0 has nothing left to move, and the
// package holds such rows as we do.
INSTANTIATE_TEST_SUITE_P(Published, PeerBoundary, ::testing::Values("carcinoma_c3"));

// Where a row of three or four answers has one at 0 the package holds the whole row; only the
// cell is held here, and the rest of the row keeps its free direction: the errors are those of
// the brute-force Hessian with the cells below 1e-4 held (the fit's own estimates, a distance
// from the settled maximum far below the tolerance).
class PeerCellsAtZero : public ::testing::TestWithParam<const char*> {};

TEST_P(PeerCellsAtZero, ErrorsHoldOnlyTheCellsAtZero) {
  const peer_case pc = peers::read_peer_case(GetParam());
  const zab_problem p = fit_from_peer(pc);
  ASSERT_EQ(p.error_flag, 0) << p.message();
  ASSERT_NEAR(p.loglik, pc.loglik, 1e-6);
  ASSERT_EQ(p.se_valid, 0xFF);
  oracle::ref_problem r;
  r.nci = p.nci, r.nrc = p.nrc, r.nc = p.nc, r.nstr = 1, r.nkase = p.nkase;
  r.y = p.y;
  r.group.assign(size_t(p.nkase), 1);
  r.w.assign(size_t(p.nkase), 1.0);
  oracle::ref_params est;
  est.gamma = p.gamma;
  est.rho = p.rho;
  const std::vector<double> want = oracle::oracle_errors(r, oracle::restricted_space(r, est, 1e-4));
  int held = 0;
  for (int c = 1; c <= p.nc; ++c)
    EXPECT_NEAR(p.gamma_se[size_t(c - 1)], want[r.gi(c - 1, 0)], 1e-3 * want[r.gi(c - 1, 0)]);
  for (int j = 1; j <= p.nci; ++j)
    for (int c = 1; c <= p.nc; ++c)
      for (int k = 1; k <= p.nrc[size_t(j - 1)]; ++k) {
        const double x = want[r.n_gamma() + r.ri(j - 1, c - 1, k - 1, 0)];
        const double got = p.rho_se[p.ri(j, c, k)];
        if (x < 0.0) {
          ++held;
          EXPECT_EQ(got, -1.0) << "rho " << j << " " << c << " " << k;
        } else {
          EXPECT_NEAR(got, x, 1e-3 * x) << "rho " << j << " " << c << " " << k;
        }
      }
  EXPECT_GT(held, 0);
}

INSTANTIATE_TEST_SUITE_P(Published, PeerCellsAtZero,
                         ::testing::Values("gss82_c3", "election_c3_fiml"));

TEST(RunZabBoundary, RestrictedModelHoldsTheOtherBoundaryRows) {
  // One of carcinoma's boundary rows fixed by restriction codes at its value: the model is
  // the same, the fixed value keeps the restricted driver's tolerance-only error, the value its
  // code leaves (1) has none, and the other boundary rows are held as without restrictions.
  const peer_case pc = peers::read_peer_case("carcinoma_c3");
  zab_problem p = from_peer(pc);
  p.shape();
  for (int j = 1; j <= p.nci; ++j)
    for (int c = 1; c <= p.nc; ++c)
      for (int k = 1; k <= 2; ++k)
        p.rho_start[p.ri(j, c, k)] = pc.start_rho[size_t(j - 1)][size_t(c - 1)][size_t(k - 1)];
  ASSERT_EQ(pc.rho[0][0][0], 0.0);  // item A in the package's first class
  p.no_class_sort = 0xFF;
  for (int k = 1; k <= 2; ++k) p.rho_start[p.ri(1, 1, k)] = pc.rho[0][0][size_t(k - 1)];
  p.rho_restrictions[p.ri(1, 1, 1)] = 0;  // which fixes the row of a binary item
  p.call();
  ASSERT_EQ(p.error_flag, 0) << p.message();
  ASSERT_NEAR(p.loglik, pc.loglik, 1e-6);
  ASSERT_EQ(by_prevalence(p), (std::vector<int>{1, 2, 3}));
  const double fixed_se = p.rho_se[p.ri(1, 1, 1)];
  EXPECT_GT(fixed_se, 0.0);
  EXPECT_LT(fixed_se, 1e-4);
  EXPECT_EQ(p.rho_se[p.ri(1, 1, 2)], -1.0);
  p.rho_se[p.ri(1, 1, 1)] = -1.0;  // as the package reports it
  expect_errors(p, pc, 1e-3);
}

}  // namespace
}  // namespace zoq::apitest

namespace zoq::apitest {
namespace {

// gss82 with four classes has one maximum (-2746.62081) where three probabilities lie on the
// boundary: an answer of UNDERSTA and of COOPERAT in the largest class head for 0 geometrically,
// COOPERAT's first answer in the smallest class (2.8 %) at a rate of 0.9989 per iteration, so
// that at the default criterion seeds stop anywhere between 1e-8 and 1e-3 in that cell. Every
// seed that reaches the maximum must hold the same cells and print the same standard errors. The seeds reach the
// maximum (within 0.01, as the seed percentage counts); the first four stop the slow cell at
// 1.3e-8, 2.1e-4, 2.0e-5 and 8.8e-4.
TEST(RunZabBoundary, OneMaximumFromManySeedsHoldsOneSetWithOneSetOfErrors) {
  const peers::peer_case pc = peers::read_peer_case("gss82_c3");  // the data; 4 classes here
  const int32_t seeds[] = {244638496, 1835541888, 1964356736, 793776512, 531940544, 997365696};
  std::vector<double> first_gamma_se, first_rho_se;
  std::vector<int> first_held;
  double best = 0.0;
  for (const int32_t seed : seeds) {
    SCOPED_TRACE(seed);
    zab_problem p = from_peer(pc);
    p.nc = 4;
    p.maxiter = 20000;
    p.random_starts = 0xFF;
    p.seed = seed;
    p.shape();
    p.call();
    ASSERT_EQ(p.error_flag, 0) << p.message();
    ASSERT_EQ(p.converged, 0xFF);
    if (best == 0.0) best = p.loglik;
    ASSERT_NEAR(p.loglik, best, 0.01);  // the same maximum, as the seed percentage counts it
    // Classes by decreasing prevalence (the sizes differ by more than the stopping points).
    const std::vector<int> order = by_prevalence(p);
    std::vector<double> gamma_se, rho_se;
    std::vector<int> held;
    for (int c : order) gamma_se.push_back(p.gamma_se[size_t(c - 1)]);
    for (int j = 1; j <= p.nci; ++j)
      for (int i = 0; i < p.nc; ++i)
        for (int k = 1; k <= p.nrc[size_t(j - 1)]; ++k) {
          const double se = p.rho_se[p.ri(j, order[size_t(i)], k)];
          if (se == -1.0) held.push_back(j * 100 + (i + 1) * 10 + k);
          else rho_se.push_back(se);
        }
    if (first_held.empty()) {
      // UNDERSTA (3, two answers: nothing left to move) and COOPERAT's third answer (4) of the
      // largest class, COOPERAT's first answer of the smallest.
      EXPECT_EQ(held, (std::vector<int>{311, 312, 413, 441}));
      first_held = held;
      first_gamma_se = gamma_se;
      first_rho_se = rho_se;
      continue;
    }
    EXPECT_EQ(held, first_held);
    ASSERT_EQ(rho_se.size(), first_rho_se.size());
    for (size_t c = 0; c < gamma_se.size(); ++c)
      EXPECT_NEAR(gamma_se[c], first_gamma_se[c], 1e-4 * first_gamma_se[c]) << "gamma " << c;
    for (size_t k = 0; k < rho_se.size(); ++k)
      EXPECT_NEAR(rho_se[k], first_rho_se[k], 1e-4 * first_rho_se[k]) << "rho " << k;
  }
}

// The same data stopped at MAXITER: no maximum was reached, so nothing is settled and the
// standard errors are those of where the fit stopped. A probability is held exactly when it is
// below 1e-6 there (its whole row where that leaves one value), while the cells a settle would
// hold (COOPERAT's first answer in the smallest class has only begun its slow way to 0) keep
// their standard errors.
TEST(RunZabBoundary, FitStoppedAtMaxiterHoldsTheRowsAtZeroWhereItStopped) {
  const peers::peer_case pc = peers::read_peer_case("gss82_c3");
  zab_problem p = from_peer(pc);
  p.nc = 4;
  p.maxiter = 500;
  p.random_starts = 0xFF;
  p.seed = 244638496;
  p.shape();
  p.call();
  ASSERT_EQ(p.error_flag, 0) << p.message();
  ASSERT_EQ(p.converged, 0);
  ASSERT_EQ(p.se_valid, 0xFF);
  int heading = 0;  // rows with a probability on its way to 0 but not below 1e-6 yet
  for (int j = 1; j <= p.nci; ++j)
    for (int c = 1; c <= p.nc; ++c) {
      const int nrc = p.nrc[size_t(j - 1)];
      double least = 1.0;
      int small = 0;
      for (int k = 1; k <= nrc; ++k) {
        least = std::min(least, p.rho[p.ri(j, c, k)]);
        small += p.rho[p.ri(j, c, k)] < 1e-6;
      }
      for (int k = 1; k <= nrc; ++k)
        EXPECT_EQ(p.rho_se[p.ri(j, c, k)] == -1.0, p.rho[p.ri(j, c, k)] < 1e-6 || small >= nrc - 1)
            << "item " << j << " class " << c << " answer " << k << " value " << p.rho[p.ri(j, c, k)];
      heading += least >= 1e-6 && least < 1e-2 ? 1 : 0;
    }
  EXPECT_GT(heading, 0);
}

}  // namespace
}  // namespace zoq::apitest
