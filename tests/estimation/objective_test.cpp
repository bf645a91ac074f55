// The log prior of the stabilizing priors against what the regression M-steps maximise: at the
// coefficients an M-step returns, the test's own expected log-likelihood of the posteriors plus
// log_prior has no slope in any coefficient (numerical derivatives, the per-case probabilities
// made again by the test from the coefficients), while the expected log-likelihood alone has
// one. A log prior of the wrong strength, weights or pseudo-posteriors leaves a slope.
#include "core/estimation/objective.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "core/estimation/mstep/covariates.h"
#include "tests/estimation/covariate_workspace.h"

namespace zoq::estimation {
namespace {

using testing::make_covariate_workspace;

std::string message(const error_type& err) { return get_error_message(err, "UNIX"); }

// One regression: its coefficients, design and per-case probabilities, the posteriors it is
// fitted to, and its codes; m categories, category `binary` set against the others (0: baseline
// coding, the reference's coefficients 0).
struct regression {
  int32_t g, m, p, binary;
  std::function<double&(int32_t j, int32_t k)> coef;
  std::function<double(int64_t i, int32_t j)> x;
  std::function<double&(int64_t i, int32_t k)> prob;
  std::function<double(int64_t i, int32_t k)> post;
  std::function<int32_t(int32_t k)> code;
  std::function<double(int32_t k)> fixed;  // the value of a category fixed by its code
};

// The per-case probabilities from the coefficients, as the model defines them: fixed categories
// at their values, the free ones sharing the rest by a softmax (binary: the comparison category
// by a logistic, the others by their earlier shares).
void make_probabilities(const mlworkspace& w, const regression& r) {
  for (int64_t i = 1; i <= w.nkase; ++i) {
    if (w.strata(i) != r.g) continue;
    auto eta = [&](int32_t k) {
      double s = 0.0;
      for (int32_t j = 1; j <= r.p; ++j) s += r.x(i, j) * r.coef(j, k);
      return s;
    };
    if (r.binary > 0) {
      const double was = r.prob(i, r.binary), now = 1.0 / (1.0 + std::exp(-eta(r.binary)));
      for (int32_t k = 1; k <= r.m; ++k) r.prob(i, k) = k == r.binary ? now : r.prob(i, k) * (1.0 - now) / (1.0 - was);
      continue;
    }
    double fixed = 0.0, sum = 0.0;
    for (int32_t k = 1; k <= r.m; ++k)
      if (r.code(k) == 0) fixed += r.fixed(k);
      else sum += std::exp(eta(k));
    for (int32_t k = 1; k <= r.m; ++k)
      r.prob(i, k) = r.code(k) == 0 ? r.fixed(k) : (1.0 - fixed) * std::exp(eta(k)) / sum;
  }
}

// The expected log-likelihood of the regression's posteriors (binary: the comparison category
// against the others together).
double expected_loglik(const mlworkspace& w, const regression& r) {
  double s = 0.0;
  for (int64_t i = 1; i <= w.nkase; ++i) {
    if (w.strata(i) != r.g) continue;
    if (r.binary > 0) {
      double rest = 0.0;
      for (int32_t k = 1; k <= r.m; ++k)
        if (k != r.binary) rest += r.post(i, k);
      s += w.combined_weight(i) * (r.post(i, r.binary) * std::log(r.prob(i, r.binary)) +
                                   rest * std::log(1.0 - r.prob(i, r.binary)));
      continue;
    }
    for (int32_t k = 1; k <= r.m; ++k)
      if (r.code(k) != 0) s += w.combined_weight(i) * r.post(i, k) * std::log(r.prob(i, k));
  }
  return s;
}

// The largest slope of the expected log-likelihood plus log_prior, and of the first alone, over
// the regression's free coefficients.
void slopes(mlworkspace& w, const std::vector<regression>& rs, double& with_prior, double& alone) {
  with_prior = alone = 0.0;
  constexpr double h = 1e-5;
  for (const regression& r : rs)
    for (int32_t k = 1; k <= r.m; ++k) {
      // Fixed categories and the reference (its coefficients 0) have no coefficients to move.
      if (r.code(k) == 0 || (r.binary > 0 ? k != r.binary : r.coef(1, k) == 0.0)) continue;
      for (int32_t j = 1; j <= r.p; ++j) {
        double at[2][2];
        for (int side = 0; side < 2; ++side) {
          const double was = r.coef(j, k);
          r.coef(j, k) = was + (side == 0 ? h : -h);
          make_probabilities(w, r);
          double ell = 0.0;
          for (const regression& q : rs) ell += expected_loglik(w, q);
          at[side][0] = ell + log_prior(w);
          at[side][1] = ell;
          r.coef(j, k) = was;
          make_probabilities(w, r);
        }
        with_prior = std::max(with_prior, std::fabs(at[0][0] - at[1][0]) / (2 * h));
        alone = std::max(alone, std::fabs(at[0][1] - at[1][1]) / (2 * h));
      }
    }
}

// Pseudo-posteriors that differ by case, so that the wrong case's or category's shows.
template <class A>
void random_pseudo(A& a, uint64_t seed) {
  testing::test_rng rng(seed);
  for (int64_t e = 0; e < a.size(); ++e) a.data()[e] = 0.01 + 0.02 * rng.uniform();
}

TEST(Objective, LogPriorIsThePriorTheClassRegressionMaximises) {
  struct variant {
    const char* name;
    bool binary, fixed_class;
  };
  for (const variant v : {variant{"every class free", false, false}, variant{"a class fixed", false, true},
                          variant{"binary coding", true, false}}) {
    SCOPED_TRACE(v.name);
    mlworkspace w;
    make_covariate_workspace(w, {.nkase = 240, .nstr = 2, .nc = 3, .ncov = 2, .weighted = true}, 11);
    w.nci = 1;
    w.gamma_binary_regression = v.binary;
    w.binary_gamma = 2;
    w.use_beta_stabilizing_prior = true;
    w.beta_stabilizing_prior_ess = 6.0;
    random_pseudo(w.prior_post_cls, 3);
    if (v.fixed_class)
      for (int32_t g = 1; g <= 2; ++g) {
        w.gamma_restrictions(3, g) = 0;
        w.old_gamma(3, g) = 0.2;
        w.sum_fix_gamma(g) = 0.2;
      }
    error_type err;
    ASSERT_EQ(mstep_beta(w, err), 0) << message(err);
    std::vector<regression> rs;
    for (int32_t g = 1; g <= 2; ++g)
      rs.push_back({g, 3, 3, v.binary ? w.binary_gamma : 0,
                    [&w, g](int32_t j, int32_t k) -> double& { return w.new_beta(j, k, g); },
                    [&w](int64_t i, int32_t j) { return w.x(i, j); },
                    [&w](int64_t i, int32_t k) -> double& { return w.gamma_by_kase(i, k); },
                    [&w](int64_t i, int32_t k) { return w.post_cls(i, k); },
                    [&w, g](int32_t k) { return w.gamma_restrictions(k, g); },
                    [&w, g](int32_t k) { return w.old_gamma(k, g); }});
    double with_prior = 0.0, alone = 0.0;
    slopes(w, rs, with_prior, alone);
    EXPECT_LT(with_prior, 1e-5);
    EXPECT_GT(alone, 1e-2);
  }
}

TEST(Objective, LogPriorIsThePriorTheStatusRegressionsMaximise) {
  mlworkspace w;
  make_covariate_workspace(w, {.nkase = 200, .nstr = 2, .nc = 2, .ns = 3, .nt = 3, .ncov_delta = 1,
                               .ncov_tau = 2, .weighted = true}, 23);
  w.ni = 1;
  w.use_delta_beta_stabilizing_prior = w.use_tau_beta_stabilizing_prior = true;
  w.delta_beta_stabilizing_prior_ess = w.tau_beta_stabilizing_prior_ess = 4.0;
  random_pseudo(w.prior_post_cls_sta, 5);
  random_pseudo(w.prior_post_cls_adj_sta, 7);
  w.baseline_delta = 2;
  w.baseline_tau(3, 2) = 3;
  w.baseline_tau(2, 1) = 0;  // a row without a regression takes no prior
  error_type err;
  ASSERT_EQ(mstep_delta_beta(w, err), 0) << message(err);
  ASSERT_EQ(mstep_tau_beta(w, err), 0) << message(err);
  std::vector<regression> rs;
  for (int32_t g = 1; g <= 2; ++g)
    for (int32_t c = 1; c <= 2; ++c) {
      rs.push_back({g, 3, 2, 0, [&w, g, c](int32_t j, int32_t s) -> double& { return w.new_delta_beta(j, s, c, g); },
                    [&w](int64_t i, int32_t j) { return w.x_delta(i, j); },
                    [&w, c](int64_t i, int32_t s) -> double& { return w.delta_by_kase(i, s, c); },
                    [&w, c](int64_t i, int32_t s) { return w.post_cls_sta(i, c, s, 1); },
                    [&w, g, c](int32_t s) { return w.delta_restrictions(s, c, g); }, [](int32_t) { return 0.0; }});
      for (int32_t t = 1; t <= 2; ++t)
        for (int32_t r = 1; r <= 3; ++r) {
          if (w.baseline_tau(r, t) == 0) continue;
          rs.push_back({g, 3, 3, 0,
                        [&w, g, c, t, r](int32_t j, int32_t s) -> double& { return w.new_tau_beta(j, s, r, t, c, g); },
                        [&w, t](int64_t i, int32_t j) { return w.x_tau(i, j, t); },
                        [&w, c, t, r](int64_t i, int32_t s) -> double& { return w.tau_by_kase(i, s, r, t, c); },
                        [&w, c, t, r](int64_t i, int32_t s) { return w.post_cls_adj_sta(i, c, r, s, t); },
                        [&w, g, c, t, r](int32_t s) { return w.tau_restrictions(s, r, t, c, g); },
                        [](int32_t) { return 0.0; }});
        }
    }
  double with_prior = 0.0, alone = 0.0;
  slopes(w, rs, with_prior, alone);
  EXPECT_LT(with_prior, 1e-5);
  EXPECT_GT(alone, 1e-2);
}

}  // namespace
}  // namespace zoq::estimation
