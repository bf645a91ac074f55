// Standard errors of models with estimates on the boundary (a probability at 0 or 1): the
// published observed-information errors of real data sets with those rows held fixed, with and
// without restriction codes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include "tests/api/zab_harness.h"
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
  zab_problem p = from_peer(pc);
  p.shape();
  for (int j = 1; j <= p.nci; ++j)
    for (int c = 1; c <= p.nc; ++c)
      for (int k = 1; k <= p.nrc[size_t(j - 1)]; ++k)
        p.rho_start[p.ri(j, c, k)] = pc.start_rho[size_t(j - 1)][size_t(c - 1)][size_t(k - 1)];
  p.call();
  ASSERT_EQ(p.error_flag, 0) << p.message();
  ASSERT_NEAR(p.loglik, pc.loglik, 1e-6);
  expect_errors(p, pc, 1e-3);
}

INSTANTIATE_TEST_SUITE_P(Published, PeerBoundary,
                         ::testing::Values("carcinoma_c3", "gss82_c3", "election_c3_fiml"));

TEST(RunZabBoundary, RestrictedModelHoldsTheOtherBoundaryRows) {
  // One of carcinoma's boundary rows fixed by restriction codes at its value: the model is
  // the same, the fixed row keeps the restricted driver's tolerance-only errors and the other
  // boundary rows are held as without restrictions.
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
  for (int k = 1; k <= 2; ++k) {
    const double fixed_se = p.rho_se[p.ri(1, 1, k)];
    EXPECT_GT(fixed_se, 0.0);
    EXPECT_LT(fixed_se, 1e-4);
    p.rho_se[p.ri(1, 1, k)] = -1.0;  // as the package reports it
  }
  expect_errors(p, pc, 1e-3);
}

}  // namespace
}  // namespace zoq::apitest
