// Imputation steps (checked by replaying the uniforms of the generator and inverting the
// cumulative probabilities here) and per-imputation estimates (posterior means worked out by
// hand from the counts).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/augmentation/augment.h"
#include "tests/augmentation/augment_test_util.h"
#include "core/estimation/workspace/restrictions.h"
#include "core/storage/allocation.h"

namespace zoq::estimation {
namespace {

using namespace augment_test;

using ImputationSteps = workspaces;
using PerImputationEstimates = workspaces;

std::vector<double> uniforms(rg::random_state_type state, int n) {
  error_type err;
  std::vector<double> u(n);
  for (double& v : u) EXPECT_EQ(rg::ran_genunf(state, 0.0, 1.0, v, err), 0);
  return u;
}

// Index of the first cumulative sum that reaches u, else the last.
int32_t invert(double u, const std::vector<double>& p) {
  double s = 0.0;
  for (size_t k = 0; k < p.size(); ++k)
    if ((s += p[k]) >= u) return static_cast<int32_t>(k + 1);
  return static_cast<int32_t>(p.size());
}

TEST_F(ImputationSteps, MissingAnswersAreDrawnFromTheCaseClassAndStatus) {
  // Two class items of three categories, one status item of two categories at two times, two
  // classes, one status. Case 1 answers everything; case 2 misses class item 2 and the status
  // item at time 2.
  cases(w, 1, {1, 1});
  set_counts(w, {.nci = 2, .ni = 1, .nt = 2, .nc = 2, .ns = 1});
  ASSERT_EQ(da::int1_alloc(w.nrc, 2, err), 0);
  fill(w.nrc, {3, 3});
  ASSERT_EQ(da::int1_alloc(w.nrs, 1, err), 0);
  w.nrs(1) = 2;
  ASSERT_EQ(da::int2_alloc(w.y, 2, 4, err), 0);  // the class columns, then the status item's
  fill(w.y, {1, 2, 3, 0, 2, 1, 1, 0});
  ASSERT_EQ(da::dbl4_alloc(w.old_rho, 2, 2, 3, 1, err), 0);
  w.old_rho.fill(0.0);
  const std::vector<double> p2 = {0.2, 0.5, 0.3};  // item 2, class 2
  for (int32_t k = 1; k <= 3; ++k) w.old_rho(2, 2, k, 1) = p2[k - 1];
  ASSERT_EQ(da::dbl6_alloc(w.old_big_rho, 1, 1, 2, 2, 2, 1, err), 0);
  w.old_big_rho.fill(0.0);
  w.old_big_rho(1, 1, 1, 2, 2, 1) = 0.6;
  w.old_big_rho(1, 1, 2, 2, 2, 1) = 0.4;
  ASSERT_EQ(da::int1_alloc(dw.imputed_cls, 2, err), 0);
  fill(dw.imputed_cls, {1, 2});
  ASSERT_EQ(da::int2_alloc(dw.imputed_sta, 2, 2, err), 0);
  dw.imputed_sta.fill(1);
  ASSERT_EQ(da::int2_alloc(dw.ciy_imp, 2, 2, err), 0);
  ASSERT_EQ(da::int3_alloc(dw.siy_imp, 2, 1, 2, err), 0);
  ASSERT_EQ(rg::ran_setall(dw.random_state, 1234, 5678, err), 0);
  const std::vector<double> u = uniforms(dw.random_state, 3);

  ASSERT_EQ(istep_impute_items(w, dw, err), 0) << message(err);
  EXPECT_EQ(dw.ciy_imp(1, 1), 1);
  EXPECT_EQ(dw.ciy_imp(1, 2), 3);
  EXPECT_EQ(dw.ciy_imp(2, 1), 2);
  EXPECT_EQ(dw.ciy_imp(2, 2), invert(u[0], p2));
  EXPECT_EQ(dw.siy_imp(1, 1, 2), 1);
  EXPECT_EQ(dw.siy_imp(2, 1, 2), invert(u[1], {0.6, 0.4}));
  // Two missing answers, two variates: the next uniform is the third.
  double next = 0.0;
  ASSERT_EQ(rg::ran_genunf(dw.random_state, 0.0, 1.0, next, err), 0);
  EXPECT_EQ(next, u[2]);

  EXPECT_EQ(invert(0.7, {0.2, 0.5, 0.3}), 2);  // a sum equal to u takes that index
  EXPECT_EQ(invert(0.99, {0.2, 0.5, 0.25}), 3);  // short of u: the last index
}

TEST_F(ImputationSteps, ClassesAndStatusesFollowThePosteriors) {
  // Three cases, two classes, two statuses, two times: three variates per case.
  cases(w, 1, {1, 1, 1});
  set_counts(w, {.nt = 2, .nc = 2, .ns = 2});
  ASSERT_EQ(da::dbl2_alloc(w.post_cls, 3, 2, err), 0);
  fill(w.post_cls, {0.3, 0.9, 0.5, 0.7, 0.1, 0.5});
  ASSERT_EQ(da::dbl4_alloc(w.post_cls_sta, 3, 2, 2, 2, err), 0);
  ASSERT_EQ(da::dbl5_alloc(w.post_cls_adj_sta, 3, 2, 2, 2, 1, err), 0);
  // Within class c the status at 1 splits post_cls as (0.25, 0.75); the transitions stay with
  // probability 0.8, except that case 3 never reaches status 2 at time 1 in class 2.
  for (int32_t i = 1; i <= 3; ++i)
    for (int32_t c = 1; c <= 2; ++c) {
      const double pc = w.post_cls(i, c);
      const double s1 = (i == 3 && c == 2) ? 1.0 : 0.25;
      w.post_cls_sta(i, c, 1, 1) = s1 * pc;
      w.post_cls_sta(i, c, 2, 1) = (1 - s1) * pc;
      for (int32_t q = 1; q <= 2; ++q)
        for (int32_t s = 1; s <= 2; ++s)
          w.post_cls_adj_sta(i, c, q, s, 1) = w.post_cls_sta(i, c, q, 1) * (q == s ? 0.8 : 0.2);
    }
  ASSERT_EQ(da::int1_alloc(dw.imputed_cls, 3, err), 0);
  ASSERT_EQ(da::int2_alloc(dw.imputed_sta, 3, 2, err), 0);
  ASSERT_EQ(rg::ran_setall(dw.random_state, 99, 100, err), 0);
  const std::vector<double> u = uniforms(dw.random_state, 9);
  ASSERT_EQ(impute_classes_and_statuses(w, dw, err), 0) << message(err);
  for (int32_t i = 1; i <= 3; ++i) {
    SCOPED_TRACE(i);
    const int32_t c = invert(u[3 * (i - 1)], {w.post_cls(i, 1), w.post_cls(i, 2)});
    EXPECT_EQ(dw.imputed_cls(i), c);
    const double s1 = (i == 3 && c == 2) ? 1.0 : 0.25;
    const int32_t a = invert(u[3 * (i - 1) + 1], {s1, 1 - s1});
    EXPECT_EQ(dw.imputed_sta(i, 1), a);
    EXPECT_EQ(dw.imputed_sta(i, 2), invert(u[3 * (i - 1) + 2], a == 1 ? std::vector<double>{0.8, 0.2}
                                                                     : std::vector<double>{0.2, 0.8}));
  }

  dw.random_state = rg::random_state_type{};
  EXPECT_EQ(impute_classes_and_statuses(w, dw, err), -1);
  const std::string text = message(err);
  EXPECT_EQ(text.substr(text.size() - 35), "\nUnable to generate random uniform.");
}

// ---- per-imputation estimates ----------------------------------------------------------------

struct gamma_imputation {
  mlworkspace w;
  daworkspace dw;
  daresult r;
  explicit gamma_imputation(const gamma_cases& k) {
    error_type err;
    gamma_family(w, dw, k);
    EXPECT_EQ(allocate_daparam(r.gamma, k.nc, k.nstr, 1, 1, 1, 1, 2, err), 0);
    dw.current_imputation = 2;
  }
  double imp(int32_t c, int32_t g) const { return r.gamma.imp(c, g, 1, 1, 1, 1, 2); }
  double eff(int32_t c, int32_t g) const { return r.gamma.eff_n(c, g, 1, 1, 1, 1, 2); }
  double var(int32_t c, int32_t g) const { return r.gamma.var_imp(c, g, 1, 1, 1, 1, 2); }
};

std::vector<int32_t> repeat(std::vector<std::pair<int32_t, int32_t>> runs) {
  std::vector<int32_t> v;
  for (auto [value, times] : runs) v.insert(v.end(), times, value);
  return v;
}

TEST_F(PerImputationEstimates, GammaRowsWithFixedValuesAndEqualitySets) {
  struct row_case {
    const char* name;
    std::vector<int32_t> cls, codes;
    std::vector<double> start, imp, eff;
  };
  const std::vector<row_case> cases = {
      // Counts 3 and 5 beside a class fixed at 0.2: 0.8 x 4/10 and 0.8 x 6/10.
      {"fixed", repeat({{2, 3}, {3, 5}}), {0, 1, 1}, {0.2, 0.4, 0.4}, {0.2, 0.32, 0.48}, {0, 10, 10}},
      // A set of two classes in one row with numerators 4 and 2, first denominator 10.
      {"one-row set", repeat({{1, 3}, {2, 1}, {3, 3}}), {2, 2, 1}, {0.3, 0.3, 0.4},
       {0.3, 0.3, 0.4}, {20, 20, 10}},
      // No case in class 3: its share comes from the pseudo-count alone.
      {"empty class", repeat({{1, 2}, {2, 1}}), {1, 1, 1}, {0.3, 0.3, 0.4},
       {3.0 / 6, 2.0 / 6, 1.0 / 6}, {6, 6, 6}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    gamma_imputation s({.nc = 3,
                        .nstr = 1,
                        .group = std::vector<int32_t>(k.cls.size(), 1),
                        .cls = k.cls,
                        .codes = k.codes,
                        .start = k.start});
    error_type err;
    ASSERT_EQ(per_imputation_gamma(s.w, s.dw, s.r, err), 0) << message(err);
    for (int32_t c = 1; c <= 3; ++c) {
      EXPECT_NEAR(s.imp(c, 1), k.imp[c - 1], 1e-15);
      EXPECT_EQ(s.eff(c, 1), k.eff[c - 1]);
      const double p = k.imp[c - 1];
      EXPECT_NEAR(s.var(c, 1), k.eff[c - 1] > 0 ? p * (1 - p) / k.eff[c - 1] : 0.0, 1e-15);
      EXPECT_EQ(s.w.new_gamma(c, 1), s.imp(c, 1));
      EXPECT_EQ(s.r.gamma.imp(c, 1, 1, 1, 1, 1, 1), 0.0);  // the other imputation untouched
    }
  }
}

TEST_F(PerImputationEstimates, RowsBesideASetAcrossGroupsUseItsNewValue) {
  // Class 1 shares a label across the two groups; counts (4, 2, 1) and (2, 3, 0).
  std::vector<int32_t> group = repeat({{1, 7}, {2, 5}});
  std::vector<int32_t> cls = repeat({{1, 4}, {2, 2}, {3, 1}, {1, 2}, {2, 3}});
  gamma_imputation s({.nc = 3, .nstr = 2, .group = group, .cls = cls,
                      .codes = {2, 1, 1, 2, 1, 1}, .start = {0.4, 0.3, 0.3, 0.4, 0.3, 0.3}});
  ASSERT_EQ(per_imputation_gamma(s.w, s.dw, s.r, err), 0) << message(err);
  const double v = 8.0 / 18.0;
  const double expected[2][3] = {{v, (1 - v) * 3 / 5, (1 - v) * 2 / 5},
                                 {v, (1 - v) * 4 / 5, (1 - v) * 1 / 5}};
  for (int32_t g = 1; g <= 2; ++g) {
    for (int32_t c = 1; c <= 3; ++c) EXPECT_NEAR(s.imp(c, g), expected[g - 1][c - 1], 1e-15);
    EXPECT_EQ(s.eff(1, g), 18.0);
    EXPECT_EQ(s.eff(2, g), 5.0);
    EXPECT_EQ(s.eff(3, g), 5.0);
  }
  EXPECT_NEAR(s.imp(2, 1), 0.3333, 1e-4);
  EXPECT_NEAR(s.imp(3, 1), 0.2222, 1e-4);
  EXPECT_NEAR(s.imp(2, 2), 0.4444, 1e-4);
  EXPECT_NEAR(s.imp(3, 2), 0.1111, 1e-4);
}

TEST_F(PerImputationEstimates, PriorPseudoCountsAndAnEmptyRowThatFails) {
  {
    gamma_imputation s({.nc = 2, .nstr = 1, .group = {1, 1, 1, 1}, .cls = {1, 1, 1, 2},
                        .codes = {1, 1}, .start = {0.5, 0.5}});
    error_type err;
    s.w.inrformative_gamma_prior = true;
    ASSERT_EQ(da::dbl2_alloc(s.w.gamma_prior, 2, 1, err), 0);
    s.w.gamma_prior.fill(0.5);
    ASSERT_EQ(per_imputation_gamma(s.w, s.dw, s.r, err), 0) << message(err);
    EXPECT_NEAR(s.imp(1, 1), 0.7, 1e-15);
    EXPECT_NEAR(s.imp(2, 1), 0.3, 1e-15);
    EXPECT_EQ(s.eff(1, 1), 5.0);
  }
  {
    gamma_imputation s({.nc = 2, .nstr = 1, .group = {1, 1}, .cls = {2, 2},
                        .codes = {1, 0}, .start = {0.4, 0.6}});
    error_type err;
    s.w.inrformative_gamma_prior = true;
    ASSERT_EQ(da::dbl2_alloc(s.w.gamma_prior, 2, 1, err), 0);
    fill(s.w.gamma_prior, {0.0, 1.0});
    EXPECT_EQ(per_imputation_gamma(s.w, s.dw, s.r, err), -1);
    EXPECT_EQ(message(err), "Attempted division by zero\nrtmp_denom\n"
                            "OCCURRED IN: per_imputation_gamma in MOD estimation");
    EXPECT_EQ(s.eff(2, 1), 0.0);
    EXPECT_EQ(s.imp(2, 1), 0.0);
  }
}

TEST_F(PerImputationEstimates, RhoIsTheSmoothedShareOfTheClass) {
  // One item of three categories, two classes; class 1 holds answers (1, 1, 3), class 2 none.
  daresult r;
  cases(w, 1, {1, 1, 1});
  set_counts(w, {.nci = 1, .nc = 2, .nrcmax = 3});
  ASSERT_EQ(da::int1_alloc(w.nrc, 1, err), 0);
  w.nrc(1) = 3;
  for (auto* a : {&w.new_rho, &w.old_rho, &w.rho_numerator})
    ASSERT_EQ(da::dbl4_alloc(*a, 1, 2, 3, 1, err), 0);
  ASSERT_EQ(da::dbl3_alloc(w.rho_denominator, 1, 2, 1, err), 0);
  ASSERT_EQ(da::int4_alloc(w.rho_restrictions, 1, 2, 3, 1, err), 0);
  w.rho_restrictions.fill(1);
  w.new_rho.fill(1.0 / 3);
  w.old_rho.fill(1.0 / 3);
  ASSERT_EQ(get_info_from_rho_restriction(w, err), 0) << message(err);
  ASSERT_EQ(da::int1_alloc(dw.imputed_cls, 3, err), 0);
  dw.imputed_cls.fill(1);
  ASSERT_EQ(da::int2_alloc(dw.ciy_imp, 3, 1, err), 0);
  fill(dw.ciy_imp, {1, 1, 3});
  ASSERT_EQ(allocate_daparam(r.rho, 1, 2, 3, 1, 1, 1, 1, err), 0);
  dw.current_imputation = 1;
  ASSERT_EQ(per_imputation_rho(w, dw, r, err), 0) << message(err);
  const double a[3] = {3.0 / 6, 1.0 / 6, 2.0 / 6};
  for (int32_t k = 1; k <= 3; ++k) {
    EXPECT_NEAR(r.rho.imp(1, 1, k, 1, 1, 1, 1), a[k - 1], 1e-15);
    EXPECT_NEAR(r.rho.var_imp(1, 1, k, 1, 1, 1, 1), a[k - 1] * (1 - a[k - 1]) / 6, 1e-15);
    EXPECT_NEAR(r.rho.imp(1, 2, k, 1, 1, 1, 1), 1.0 / 3, 1e-15);
    EXPECT_EQ(r.rho.eff_n(1, 2, k, 1, 1, 1, 1), 3.0);
  }
}

}  // namespace
}  // namespace zoq::estimation
