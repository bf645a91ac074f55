// Posterior draws of the probabilities. The distribution of the draws is checked against Beta
// marginals of the Dirichlet posterior (Boost.Math); the handling of counts, restrictions and
// the order of the variates by replaying the generator with the shapes worked out by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/math/distributions/beta.hpp>
#include <cmath>
#include <string>
#include <vector>

#include "core/augmentation/augment.h"
#include "tests/augmentation/augment_test_util.h"
#include "core/estimation/workspace/restrictions.h"
#include "core/storage/allocation.h"

namespace zoq::estimation {
namespace {

using namespace augment_test;

using PosteriorDraws = workspaces;

// Gamma variates of the given shapes from a copy of the state, in order.
std::vector<double> replay(rg::random_state_type state, const std::vector<double>& shapes) {
  error_type err;
  std::vector<double> x;
  for (double a : shapes) {
    double v = 0.0;
    EXPECT_EQ(rg::ran_sgamma(state, a, v, err), 0);
    x.push_back(v);
  }
  return x;
}

struct gamma_setup {
  mlworkspace w;
  daworkspace dw;
  explicit gamma_setup(const gamma_cases& k) {
    error_type err;
    gamma_family(w, dw, k);
    EXPECT_EQ(da::dbl2_alloc(w.gamma_by_kase.rows(), w.nkase, k.nc, err), 0);
    w.gamma_by_kase.hold(estimation::values_held::per_case);
    EXPECT_EQ(rg::ran_setall(dw.random_state, 20261214, 777, err), 0);
  }
};

// Kolmogorov-Smirnov distance of a sample from a Beta(a, b) distribution.
double ks_beta(std::vector<double> x, double a, double b) {
  std::sort(x.begin(), x.end());
  const boost::math::beta_distribution<double> dist(a, b);
  const double n = static_cast<double>(x.size());
  double d = 0.0;
  for (size_t i = 0; i < x.size(); ++i) {
    const double f = boost::math::cdf(dist, x[i]);
    d = std::max({d, f - i / n, (i + 1) / n - f});
  }
  return d;
}

TEST_F(PosteriorDraws, GammaDrawsFollowTheDirichletPosterior) {
  // Counts (3, 1, 0) and flat pseudo-counts: Dirichlet(4, 2, 1), whose marginals are
  // Beta(4, 3), Beta(2, 5) and Beta(1, 6).
  gamma_setup s({.nc = 3, .nstr = 1, .group = {1, 1, 1, 1}, .cls = {1, 2, 1, 1},
                 .codes = {1, 1, 1}, .start = {0.3, 0.3, 0.4}});
  const int n = 3000;
  std::vector<double> p1, p2, p3;
  for (int r = 0; r < n; ++r) {
    ASSERT_EQ(pstep_gamma(s.w, s.dw, err), 0) << message(err);
    const double a = s.w.new_gamma(1, 1), b = s.w.new_gamma(2, 1), c = s.w.new_gamma(3, 1);
    ASSERT_NEAR(a + b + c, 1.0, 1e-14);
    p1.push_back(a);
    p2.push_back(b);
    p3.push_back(c);
  }
  // 5% critical value of the one-sample test is 1.358 / sqrt(n) = 0.0248.
  EXPECT_LT(ks_beta(p1, 4, 3), 0.0248);
  EXPECT_LT(ks_beta(p2, 2, 5), 0.0248);
  EXPECT_LT(ks_beta(p3, 1, 6), 0.0248);
  double mean = 0.0;
  for (double v : p1) mean += v / n;
  EXPECT_NEAR(mean, 4.0 / 7.0, 4 * std::sqrt(4.0 * 3.0 / (49.0 * 8.0) / n));
  // Each case carries its group's values.
  for (int32_t c = 1; c <= 3; ++c) EXPECT_EQ(s.w.gamma_by_kase(4, c), s.w.new_gamma(c, 1));
}

TEST_F(PosteriorDraws, FixedCellKeepsItsValueButConsumesItsVariate) {
  gamma_setup s({.nc = 3, .nstr = 1, .group = {1, 1, 1}, .cls = {2, 3, 3},
                 .codes = {0, 1, 1}, .start = {0.2, 0.5, 0.3}});
  const auto before = s.dw.random_state;
  const std::vector<double> x = replay(before, {1.0, 2.0, 3.0});
  ASSERT_EQ(pstep_gamma(s.w, s.dw, err), 0) << message(err);
  EXPECT_EQ(s.w.new_gamma(1, 1), 0.2);
  EXPECT_NEAR(s.w.new_gamma(2, 1), 0.8 * x[1] / (x[1] + x[2]), 1e-15);
  EXPECT_NEAR(s.w.new_gamma(3, 1), 0.8 * x[2] / (x[1] + x[2]), 1e-15);
  // The stream has moved past the three variates.
  double next = 0.0, expected_next = 0.0;
  auto after_replay = before;
  for (double a : {1.0, 2.0, 3.0}) {
    double v;
    ASSERT_EQ(rg::ran_sgamma(after_replay, a, v, err), 0);
  }
  ASSERT_EQ(rg::ran_genunf(after_replay, 0.0, 1.0, expected_next, err), 0);
  ASSERT_EQ(rg::ran_genunf(s.dw.random_state, 0.0, 1.0, next, err), 0);
  EXPECT_EQ(next, expected_next);
}

TEST_F(PosteriorDraws, SetAcrossGroupsAndTheRowsBesideItSumToOne) {
  // Class 1 shares one label in both groups (spanning rows); classes 2 and 3 are free in rows
  // that hold it. Counts (4, 2, 1) and (2, 3, 0): shapes (5, 3, 2) and (3, 4, 1).
  std::vector<int32_t> group, cls;
  for (int32_t c : {1, 1, 1, 1, 2, 2, 3}) group.push_back(1), cls.push_back(c);
  for (int32_t c : {1, 1, 2, 2, 2}) group.push_back(2), cls.push_back(c);
  gamma_setup s({.nc = 3, .nstr = 2, .group = group, .cls = cls,
                 .codes = {2, 1, 1, 2, 1, 1}, .start = {0.4, 0.3, 0.3, 0.4, 0.3, 0.3}});
  const std::vector<double> x = replay(s.dw.random_state, {5, 3, 2, 3, 4, 1});
  ASSERT_EQ(pstep_gamma(s.w, s.dw, err), 0) << message(err);
  const double v = (x[0] + x[3]) / (x[0] + x[1] + x[2] + x[3] + x[4] + x[5]);
  for (int32_t g = 1; g <= 2; ++g) {
    const double* y = &x[3 * (g - 1)];
    SCOPED_TRACE(g);
    EXPECT_NEAR(s.w.new_gamma(1, g), v, 1e-15);
    EXPECT_NEAR(s.w.new_gamma(2, g), (1 - v) * y[1] / (y[1] + y[2]), 1e-15);
    EXPECT_NEAR(s.w.new_gamma(1, g) + s.w.new_gamma(2, g) + s.w.new_gamma(3, g), 1.0, 1e-14);
  }
}

TEST_F(PosteriorDraws, FailuresOfTheGeneratorAndOfAnEmptyRow) {
  {
    gamma_setup s({.nc = 2, .nstr = 1, .group = {1, 1}, .cls = {1, 2},
                   .codes = {1, 1}, .start = {0.5, 0.5}});
    s.dw.random_state = rg::random_state_type{};
    error_type err;
    EXPECT_EQ(pstep_gamma(s.w, s.dw, err), -1);
    const std::string text = message(err);
    EXPECT_EQ(text.substr(text.rfind("Operation failed.")),
              "Operation failed.\nOCCURRED IN: ran_sgamma in MOD random_generator\n"
              "Unable to generate random gamma variate.");
  }
  {
    // A prior of 0 on the only free class and no case in it: shape 0, variate 0.
    gamma_setup s({.nc = 2, .nstr = 1, .group = {1, 1}, .cls = {2, 2},
                   .codes = {1, 0}, .start = {0.4, 0.6}});
    error_type err;
    s.w.inrformative_gamma_prior = true;
    ASSERT_EQ(da::dbl2_alloc(s.w.gamma_prior, 2, 1, err), 0);
    fill(s.w.gamma_prior, {0.0, 1.0});
    EXPECT_EQ(pstep_gamma(s.w, s.dw, err), -1);
    EXPECT_EQ(message(err),
              "Attempted division by zero\nrtmp_denom\nOCCURRED IN: pstep_gamma in MOD estimation");
  }
}

TEST_F(PosteriorDraws, RhoEqualAcrossGroupsPoolsTheCounts) {
  // One item of two categories, one class, two groups: answers (1, 1) in group 1 and
  // (2, 2, 2) in group 2; pooled shapes (3, 4) in both groups.
  cases(w, 2, {1, 1, 2, 2, 2});
  set_counts(w, {.nci = 1, .nc = 1, .nrcmax = 2});
  w.rho_equal_across_strata = true;
  ASSERT_EQ(da::int1_alloc(w.nrc, 1, err), 0);
  w.nrc(1) = 2;
  for (auto* a : {&w.new_rho, &w.old_rho, &w.rho_numerator})
    ASSERT_EQ(da::dbl4_alloc(*a, 1, 1, 2, 2, err), 0);
  ASSERT_EQ(da::dbl3_alloc(w.rho_denominator, 1, 1, 2, err), 0);
  ASSERT_EQ(da::int4_alloc(w.rho_restrictions, 1, 1, 2, 2, err), 0);
  w.rho_restrictions.fill(1);
  w.new_rho.fill(0.5);
  w.old_rho.fill(0.5);
  ASSERT_EQ(get_info_from_rho_restriction(w, err), 0) << message(err);
  ASSERT_EQ(da::int1_alloc(dw.imputed_cls, 5, err), 0);
  dw.imputed_cls.fill(1);
  ASSERT_EQ(da::int2_alloc(dw.ciy_imp, 5, 1, err), 0);
  fill(dw.ciy_imp, {1, 1, 2, 2, 2});
  ASSERT_EQ(rg::ran_setall(dw.random_state, 4242, 99, err), 0);
  const std::vector<double> x = replay(dw.random_state, {3, 4, 3, 4});
  ASSERT_EQ(pstep_rho(w, dw, err), 0) << message(err);
  EXPECT_NEAR(w.new_rho(1, 1, 1, 1), x[0] / (x[0] + x[1]), 1e-15);
  EXPECT_EQ(w.new_rho(1, 1, 1, 2), w.new_rho(1, 1, 1, 1));
  EXPECT_EQ(w.new_rho(1, 1, 2, 2), w.new_rho(1, 1, 2, 1));
}

// Two classes, two statuses, two times, one group; cases (class; status at 1, status at 2):
// (1; 1, 2), (1; 1, 1), (2; 2, 2).
struct status_setup {
  mlworkspace w;
  daworkspace dw;
  status_setup() {
    error_type err;
    cases(w, 1, {1, 1, 1});
    set_counts(w, {.nt = 2, .nc = 2, .ns = 2});
    for (auto* a : {&w.new_delta, &w.old_delta, &w.delta_numerator})
      EXPECT_EQ(da::dbl3_alloc(*a, 2, 2, 1, err), 0);
    EXPECT_EQ(da::dbl2_alloc(w.delta_denominator, 2, 1, err), 0);
    EXPECT_EQ(da::int3_alloc(w.delta_restrictions, 2, 2, 1, err), 0);
    EXPECT_EQ(da::dbl3_alloc(w.delta_by_kase.rows(), 3, 2, 2, err), 0);
    w.delta_by_kase.hold(estimation::values_held::per_case);
    for (auto* a : {&w.new_tau, &w.old_tau, &w.tau_numerator})
      EXPECT_EQ(da::dbl5_alloc(*a, 2, 2, 1, 2, 1, err), 0);
    EXPECT_EQ(da::dbl4_alloc(w.tau_denominator, 2, 1, 2, 1, err), 0);
    EXPECT_EQ(da::int5_alloc(w.tau_restrictions, 2, 2, 1, 2, 1, err), 0);
    EXPECT_EQ(da::dbl5_alloc(w.tau_by_kase.rows(), 3, 2, 2, 1, 2, err), 0);
    w.tau_by_kase.hold(estimation::values_held::per_case);
    w.delta_restrictions.fill(1);
    w.tau_restrictions.fill(1);
    w.new_delta.fill(0.5);
    w.new_tau.fill(0.5);
    EXPECT_EQ(get_info_from_delta_restriction(w, err), 0) << message(err);
    EXPECT_EQ(get_info_from_tau_restriction(w, err), 0) << message(err);
    EXPECT_EQ(da::int1_alloc(dw.imputed_cls, 3, err), 0);
    fill(dw.imputed_cls, {1, 1, 2});
    EXPECT_EQ(da::int2_alloc(dw.imputed_sta, 3, 2, err), 0);
    fill(dw.imputed_sta, {1, 1, 2, 2, 1, 2});
    EXPECT_EQ(rg::ran_setall(dw.random_state, 31, 41, err), 0);
  }
};

TEST_F(PosteriorDraws, StatusFamiliesCountEachCaseInItsImputedClass) {
  status_setup s;
  // delta shapes, order class then status: class 1 (3, 1), class 2 (1, 2).
  std::vector<double> x = replay(s.dw.random_state, {3, 1, 1, 2});
  ASSERT_EQ(pstep_delta(s.w, s.dw, err), 0) << message(err);
  EXPECT_NEAR(s.w.new_delta(1, 1, 1), x[0] / (x[0] + x[1]), 1e-15);
  EXPECT_NEAR(s.w.new_delta(2, 2, 1), x[3] / (x[2] + x[3]), 1e-15);
  EXPECT_EQ(s.w.delta_by_kase(3, 2, 2), s.w.new_delta(2, 2, 1));

  // tau shapes, order class, origin, destination: class 1 from 1 (2, 2), from 2 (1, 1);
  // class 2 from 1 (1, 1), from 2 (1, 2).
  x = replay(s.dw.random_state, {2, 2, 1, 1, 1, 1, 1, 2});
  ASSERT_EQ(pstep_tau(s.w, s.dw, err), 0) << message(err);
  for (int32_t c = 1; c <= 2; ++c)
    for (int32_t from = 1; from <= 2; ++from) {
      const double* y = &x[2 * (from - 1) + 4 * (c - 1)];
      EXPECT_NEAR(s.w.new_tau(2, from, 1, c, 1), y[1] / (y[0] + y[1]), 1e-15);
    }
  EXPECT_EQ(s.w.tau_by_kase(1, 2, 1, 1, 1), s.w.new_tau(2, 1, 1, 1, 1));

  // With one time there is no transition: nothing is drawn.
  s.w.nt = 1;
  const auto before = s.dw.random_state;
  ASSERT_EQ(pstep_tau(s.w, s.dw, err), 0);
  EXPECT_EQ(s.dw.random_state.current_seed_1, before.current_seed_1);
}

TEST_F(PosteriorDraws, BigRhoEqualAcrossTimePoolsTheTimes) {
  // One item of two categories, one status, one class, two times; answers (1, 2) and (1, 1):
  // pooled shapes (1 + 3, 1 + 1) at time 1; time 2 is drawn from its pseudo-counts and
  // receives time 1's values.
  cases(w, 1, {1, 1});
  set_counts(w, {.ni = 1, .nt = 2, .nc = 1, .ns = 1, .nrsmax = 2});
  w.big_rho_equal_across_time = true;
  ASSERT_EQ(da::int1_alloc(w.nrs, 1, err), 0);
  w.nrs(1) = 2;
  for (auto* a : {&w.new_big_rho, &w.old_big_rho, &w.big_rho_numerator})
    ASSERT_EQ(da::dbl6_alloc(*a, 1, 1, 2, 2, 1, 1, err), 0);
  ASSERT_EQ(da::dbl5_alloc(w.big_rho_denominator, 1, 1, 2, 1, 1, err), 0);
  ASSERT_EQ(da::int6_alloc(w.big_rho_restrictions, 1, 1, 2, 2, 1, 1, err), 0);
  w.big_rho_restrictions.fill(1);
  w.new_big_rho.fill(0.5);
  w.old_big_rho.fill(0.5);
  ASSERT_EQ(get_info_from_big_rho_restriction(w, err), 0) << message(err);
  ASSERT_EQ(da::int1_alloc(dw.imputed_cls, 2, err), 0);
  dw.imputed_cls.fill(1);
  ASSERT_EQ(da::int2_alloc(dw.imputed_sta, 2, 2, err), 0);
  dw.imputed_sta.fill(1);
  ASSERT_EQ(da::int3_alloc(dw.siy_imp, 2, 1, 2, err), 0);
  fill(dw.siy_imp, {1, 1, 2, 1});
  ASSERT_EQ(rg::ran_setall(dw.random_state, 5, 6, err), 0);
  const std::vector<double> x = replay(dw.random_state, {4, 2, 1, 1});
  ASSERT_EQ(pstep_big_rho(w, dw, err), 0) << message(err);
  EXPECT_NEAR(w.new_big_rho(1, 1, 1, 1, 1, 1), x[0] / (x[0] + x[1]), 1e-15);
  EXPECT_EQ(w.new_big_rho(1, 1, 1, 2, 1, 1), w.new_big_rho(1, 1, 1, 1, 1, 1));
  EXPECT_EQ(w.new_big_rho(1, 1, 2, 2, 1, 1), w.new_big_rho(1, 1, 2, 1, 1, 1));
}

}  // namespace
}  // namespace zoq::estimation
