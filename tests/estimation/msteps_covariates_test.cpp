// Covariate M-steps on hand-filled workspaces: each regression must solve its own weighted
// score equations (checked from the posteriors, not from the fitting code), the per-case and
// group-level probabilities must follow from the coefficients, and the failure reports must
// carry the exact lines.
#include "core/estimation/fit_steps.h"
#include "core/estimation/mstep/covariates.h"
#include "core/estimation/mstep/covariates_internal.h"
#include "core/estimation/probability_floor.h"
#include "core/estimation/regression_limits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tests/estimation/counting_new.h"
#include "tests/estimation/covariate_workspace.h"

namespace zoq::estimation {
namespace {

using testing::covariate_shape;
using testing::make_covariate_workspace;

std::string message(const error_type& err) { return get_error_message(err, "UNIX"); }

std::string pad(std::string s) {
  s.resize(kErrorLineLength, ' ');
  return s;
}

// Largest weighted score of a baseline-category regression over the categories `cats`
// (1-based) of group g: sum_i w_i x_ij (y_ik - total_i * pi_ik), pi normalised over cats.
double max_score(const mlworkspace& w, int32_t g, int32_t p, const std::vector<int32_t>& cats,
                 const std::function<double(int64_t, int32_t)>& x,
                 const std::function<double(int64_t, int32_t)>& y,
                 const std::function<double(int64_t, int32_t)>& prob) {
  double worst = 0.0;
  for (int32_t k : cats)
    for (int32_t j = 1; j <= p; ++j) {
      double s = 0.0;
      for (int64_t i = 1; i <= w.nkase; ++i) {
        if (w.strata(i) != g) continue;
        double total = 0.0, norm = 0.0;
        for (int32_t q : cats) {
          total += y(i, q);
          norm += prob(i, q);
        }
        s += w.combined_weight(i) * x(i, j) * (y(i, k) - total * prob(i, k) / norm);
      }
      worst = std::max(worst, std::fabs(s));
    }
  return worst;
}

// Weighted mean over group g of a per-case value.
double group_mean(const mlworkspace& w, int32_t g, const std::function<double(int64_t)>& v) {
  double s = 0.0, sw = 0.0;
  for (int64_t i = 1; i <= w.nkase; ++i)
    if (w.strata(i) == g) {
      s += w.combined_weight(i) * v(i);
      sw += w.combined_weight(i);
    }
  return s / sw;
}

TEST(CovariateMsteps, ClassRegressionSolvesScoreEquationsInEveryCoding) {
  struct variant {
    const char* name;
    bool binary;
    bool fixed_class;  // class 3 fixed at 0.2
    bool prior;
  };
  for (const variant v : {variant{"all classes", false, false, false},
                          variant{"all classes, prior", false, false, true},
                          variant{"free classes", false, true, false},
                          variant{"free classes, prior", false, true, true},
                          variant{"binary", true, false, false},
                          variant{"binary, prior", true, false, true}}) {
    SCOPED_TRACE(v.name);
    mlworkspace w;
    make_covariate_workspace(w, {.nkase = 240, .nstr = 2, .nc = 3, .ncov = 2, .weighted = true}, 11);
    w.gamma_binary_regression = v.binary;
    w.binary_gamma = 2;
    w.use_beta_stabilizing_prior = v.prior;
    w.beta_stabilizing_prior_ess = 6.0;
    if (v.fixed_class) {
      for (int32_t g = 1; g <= 2; ++g) {
        w.gamma_restrictions(3, g) = 0;
        w.old_gamma(3, g) = 0.2;
        w.sum_fix_gamma(g) = 0.2;
        w.new_beta(1, 3, g) = 0.75;  // must survive: a fixed class has no regression column
      }
    }
    error_type err;
    ASSERT_EQ(mstep_beta(w, err), 0) << message(err);
    EXPECT_EQ(w.logit_nonconvergence_count, 0);
    const double scale = !v.prior ? 0.0 : (v.binary || v.fixed_class) ? 6.0 : 6.0 / 3.0;
    auto y = [&](int64_t i, int32_t c) { return w.post_cls(i, c) + scale * w.prior_post_cls(i, c); };
    auto x = [&](int64_t i, int32_t j) { return w.x(i, j); };
    for (int32_t g = 1; g <= 2; ++g) {
      for (int64_t i = 1; i <= w.nkase; ++i) {
        if (w.strata(i) != g) continue;
        double s = 0.0;
        for (int32_t c = 1; c <= 3; ++c) s += w.gamma_by_kase(i, c);
        ASSERT_NEAR(s, 1.0, 1e-12);
      }
      if (v.binary) {
        // Class 2 against classes 1 and 3 together; 1 and 3 split the rest by posterior totals,
        // each case weighted as in the regression.
        auto y2 = [&](int64_t i, int32_t k) { return k == 2 ? y(i, 2) : y(i, 1) + y(i, 3); };
        auto p2 = [&](int64_t i, int32_t k) {
          return k == 2 ? w.gamma_by_kase(i, 2) : 1.0 - w.gamma_by_kase(i, 2);
        };
        EXPECT_LT(max_score(w, g, 3, {1, 2}, x, y2, p2), 1e-6);
        double t1 = 0.0, t3 = 0.0;
        for (int64_t i = 1; i <= w.nkase; ++i)
          if (w.strata(i) == g) {
            t1 += w.combined_weight(i) * w.post_cls(i, 1);
            t3 += w.combined_weight(i) * w.post_cls(i, 3);
          }
        const int32_t i1 = w.kase_by_str(1, g);
        EXPECT_NEAR(w.gamma_by_kase(i1, 1) / w.gamma_by_kase(i1, 3), t1 / t3, 1e-12);
        for (int32_t j = 1; j <= 3; ++j) {
          EXPECT_EQ(w.new_beta(j, 1, g), 0.0);
          EXPECT_EQ(w.new_beta(j, 3, g), 0.0);
        }
      } else if (v.fixed_class) {
        EXPECT_LT(max_score(w, g, 3, {1, 2}, x, y, [&](int64_t i, int32_t c) { return w.gamma_by_kase(i, c); }), 1e-6);
        EXPECT_EQ(w.new_beta(1, 3, g), 0.75);
        for (int64_t i = 1; i <= w.nkase; ++i) {
          if (w.strata(i) != g) continue;
          ASSERT_EQ(w.gamma_by_kase(i, 3), 0.2);
        }
      } else {
        EXPECT_LT(max_score(w, g, 3, {1, 2, 3}, x, y, [&](int64_t i, int32_t c) { return w.gamma_by_kase(i, c); }), 1e-6);
        for (int32_t j = 1; j <= 3; ++j) EXPECT_EQ(w.new_beta(j, 1, g), 0.0);
      }
      for (int32_t c = 1; c <= 3; ++c)
        EXPECT_NEAR(w.new_gamma(c, g), group_mean(w, g, [&](int64_t i) { return w.gamma_by_kase(i, c); }), 1e-14);
    }
  }
}

TEST(CovariateMsteps, InitialStatusAndTransitionRegressionsSolveScoreEquations) {
  for (const bool prior : {false, true}) {
    SCOPED_TRACE(prior ? "prior" : "no prior");
    mlworkspace w;
    make_covariate_workspace(w, {.nkase = 200, .nstr = 2, .nc = 2, .ns = 3, .nt = 3,
                                 .ncov_delta = 1, .ncov_tau = 2, .weighted = true}, 23);
    w.use_delta_beta_stabilizing_prior = w.use_tau_beta_stabilizing_prior = prior;
    w.delta_beta_stabilizing_prior_ess = w.tau_beta_stabilizing_prior_ess = 4.0;
    w.baseline_delta = 2;
    w.baseline_tau(3, 2) = 3;
    const double scale = prior ? 4.0 : 0.0;
    error_type err;
    ASSERT_EQ(mstep_delta_beta(w, err), 0) << message(err);
    ASSERT_EQ(mstep_tau_beta(w, err), 0) << message(err);
    for (int32_t g = 1; g <= 2; ++g)
      for (int32_t c = 1; c <= 2; ++c) {
        auto yd = [&](int64_t i, int32_t s) {
          return w.post_cls_sta(i, c, s, 1) + scale * w.prior_post_cls_sta(i, c, s);
        };
        EXPECT_LT(max_score(w, g, 2, {1, 2, 3}, [&](int64_t i, int32_t j) { return w.x_delta(i, j); }, yd,
                            [&](int64_t i, int32_t s) { return w.delta_by_kase(i, s, c); }),
                  1e-6);
        for (int32_t s = 1; s <= 3; ++s) {
          EXPECT_EQ(w.new_delta_beta(2, 2, c, g), 0.0);
          EXPECT_NEAR(w.new_delta(s, c, g), group_mean(w, g, [&](int64_t i) { return w.delta_by_kase(i, s, c); }), 1e-14);
        }
        for (int32_t t = 1; t <= 2; ++t)
          for (int32_t r = 1; r <= 3; ++r) {
            auto yt = [&](int64_t i, int32_t s) {
              return w.post_cls_adj_sta(i, c, r, s, t) + scale * w.prior_post_cls_adj_sta(i, c, r, s, t);
            };
            EXPECT_LT(max_score(w, g, 3, {1, 2, 3}, [&](int64_t i, int32_t j) { return w.x_tau(i, j, t); }, yt,
                                [&](int64_t i, int32_t s) { return w.tau_by_kase(i, s, r, t, c); }),
                      1e-6);
            const int32_t ref = w.baseline_tau(r, t);
            for (int32_t j = 1; j <= 3; ++j) EXPECT_EQ(w.new_tau_beta(j, ref, r, t, c, g), 0.0);
            for (int32_t s = 1; s <= 3; ++s)
              EXPECT_NEAR(w.new_tau(s, r, t, c, g),
                          group_mean(w, g, [&](int64_t i) { return w.tau_by_kase(i, s, r, t, c); }), 1e-14);
          }
      }
  }
}

// Rows with and without regression, some-fixed rows, one row with a single free status, two
// groups, three times and three statuses; also the run under the sanitizers.
TEST(CovariateMsteps, TransitionRowsOfEveryKind) {
  mlworkspace w;
  make_covariate_workspace(w, {.nkase = 150, .nstr = 2, .nc = 1, .ns = 3, .nt = 3, .ncov_tau = 1}, 5);
  w.baseline_tau(2, 1) = 0;  // row without regression
  for (int32_t g = 1; g <= 2; ++g) {
    w.tau_restrictions(3, 1, 1, 1, g) = 0;  // row 1, t 1: status 3 fixed, reference 1 free
    w.old_tau(3, 1, 1, 1, g) = 0.1;
    w.sum_fix_tau(1, 1, 1, g) = 0.1;
    w.new_tau_beta(2, 3, 1, 1, 1, g) = 0.5;
    w.tau_restrictions(1, 3, 2, 1, g) = 0;  // row 3, t 2: one free status only
    w.tau_restrictions(2, 3, 2, 1, g) = 0;
    w.old_tau(1, 3, 2, 1, g) = 0.3;
    w.old_tau(2, 3, 2, 1, g) = 0.25;
    w.sum_fix_tau(3, 2, 1, g) = 0.55;
    w.new_tau_beta(1, 3, 3, 2, 1, g) = 2.0;
  }
  w.tau_restrictions(2, 2, 1, 1, 1) = 0;  // fixed status in the row without regression
  w.old_tau(2, 2, 1, 1, 1) = 0.4;
  w.sum_fix_tau(2, 1, 1, 1) = 0.4;
  error_type err;
  ASSERT_EQ(mstep_tau_beta(w, err), 0) << message(err);
  for (int32_t g = 1; g <= 2; ++g) {
    // Some-fixed row: the fixed column is kept, the free ones solve their own equations.
    EXPECT_EQ(w.new_tau_beta(2, 3, 1, 1, 1, g), 0.5);
    EXPECT_LT(max_score(w, g, 2, {1, 2}, [&](int64_t i, int32_t j) { return w.x_tau(i, j, 1); },
                        [&](int64_t i, int32_t s) { return w.post_cls_adj_sta(i, 1, 1, s, 1); },
                        [&](int64_t i, int32_t s) { return w.tau_by_kase(i, s, 1, 1, 1); }),
              1e-6);
    // Single free status: no regression, zero coefficients, the rest of the row.
    for (int32_t s = 1; s <= 3; ++s) EXPECT_EQ(w.new_tau_beta(1, s, 3, 2, 1, g), 0.0);
    // Row without regression: the group's posterior totals, the same for every case.
    double tot[4] = {0, 0, 0, 0};
    for (int64_t i = 1; i <= w.nkase; ++i)
      if (w.strata(i) == g)
        for (int32_t s = 1; s <= 3; ++s) tot[s] += w.post_cls_adj_sta(i, 1, 2, s, 1);
    for (int64_t i = 1; i <= w.nkase; ++i) {
      if (w.strata(i) != g) continue;
      for (int32_t s = 1; s <= 3; ++s) {
        const double expected = g == 1 ? (s == 2 ? 0.4 : 0.6 * tot[s] / (tot[1] + tot[3]))
                                       : tot[s] / (tot[1] + tot[2] + tot[3]);
        ASSERT_NEAR(w.tau_by_kase(i, s, 2, 1, 1), expected, 1e-14);
      }
      ASSERT_EQ(w.tau_by_kase(i, 3, 1, 1, 1), 0.1);
      ASSERT_NEAR(w.tau_by_kase(i, 1, 1, 1, 1) + w.tau_by_kase(i, 2, 1, 1, 1), 0.9, 1e-14);
      ASSERT_EQ(w.tau_by_kase(i, 1, 3, 2, 1), 0.3);
      ASSERT_EQ(w.tau_by_kase(i, 2, 3, 2, 1), 0.25);
      ASSERT_NEAR(w.tau_by_kase(i, 3, 3, 2, 1), 0.45, 1e-15);
    }
    for (int32_t j = 1; j <= 2; ++j)
      for (int32_t s = 1; s <= 3; ++s) EXPECT_EQ(w.new_tau_beta(j, s, 2, 1, 1, g), 0.0);
  }
  EXPECT_EQ(w.logit_nonconvergence_count, 0);
}

TEST(CovariateMsteps, BinaryCodingOfStatuses) {
  mlworkspace w;
  make_covariate_workspace(w, {.nkase = 120, .nc = 1, .ns = 3, .nt = 2, .ncov_delta = 1, .ncov_tau = 1}, 8);
  w.delta_binary_regression = w.tau_binary_regression = true;
  w.binary_delta = 1;  // column 1 of the regression starts from status 3, the last other one
  w.binary_tau(2, 1) = 0;
  error_type err;
  ASSERT_EQ(mstep_delta_beta(w, err), 0) << message(err);
  ASSERT_EQ(mstep_tau_beta(w, err), 0) << message(err);
  double t2 = 0, t3 = 0;
  for (int64_t i = 1; i <= w.nkase; ++i) {
    t2 += w.post_cls_sta(i, 1, 2, 1);
    t3 += w.post_cls_sta(i, 1, 3, 1);
  }
  auto xd = [&](int64_t i, int32_t j) { return w.x_delta(i, j); };
  auto yd = [&](int64_t i, int32_t k) {
    return k == 2 ? w.post_cls_sta(i, 1, 1, 1) : w.post_cls_sta(i, 1, 2, 1) + w.post_cls_sta(i, 1, 3, 1);
  };
  auto pd = [&](int64_t i, int32_t k) { return k == 2 ? w.delta_by_kase(i, 1, 1) : 1.0 - w.delta_by_kase(i, 1, 1); };
  EXPECT_LT(max_score(w, 1, 2, {1, 2}, xd, yd, pd), 1e-6);
  for (int64_t i = 1; i <= w.nkase; ++i) {
    const double rest = 1.0 - w.delta_by_kase(i, 1, 1);
    ASSERT_NEAR(w.delta_by_kase(i, 2, 1), rest * t2 / (t2 + t3), 1e-14);
    ASSERT_NEAR(w.delta_by_kase(i, 3, 1), rest * t3 / (t2 + t3), 1e-14);
  }
  for (int32_t s = 2; s <= 3; ++s)
    for (int32_t j = 1; j <= 2; ++j) EXPECT_EQ(w.new_delta_beta(j, s, 1, 1), 0.0);
  // Row 2 has no regression under binary coding either.
  for (int32_t s = 1; s <= 3; ++s)
    for (int32_t j = 1; j <= 2; ++j) EXPECT_EQ(w.new_tau_beta(j, s, 2, 1, 1, 1), 0.0);
  EXPECT_NE(w.new_tau_beta(2, 3, 1, 1, 1, 1), 0.0);
}

// The M-steps note whether a per-case probability they write lies below the E-step's floor,
// so that the E-step need not read every row of every pass: the note must agree with a reading
// of every row, whatever wrote the value (a regression, a fixed value in a row with or without
// one, subnormal included), and bound the least positive value from below.
struct written_low {
  const char* name;
  std::function<void(mlworkspace&)> set;
  bool delta_low, tau_low;
};

TEST(CovariateMsteps, NoteWhetherAPerCaseProbabilityFallsBelowTheEStepsFloor) {
  const auto fix_tau = [](mlworkspace& w, int32_t s, int32_t r, double v) {
    for (int32_t g = 1; g <= w.nstr; ++g) {
      w.tau_restrictions(s, r, 1, 1, g) = 0;
      w.old_tau(s, r, 1, 1, g) = v;
      w.sum_fix_tau(r, 1, 1, g) = v;
    }
  };
  const std::vector<written_low> cases = {
      {"in_range", [](mlworkspace&) {}, false, false},
      {"fixed_in_a_regression_row", [&](mlworkspace& w) { fix_tau(w, 3, 1, 1e-200); }, false, true},
      {"subnormal_in_a_regression_row", [&](mlworkspace& w) { fix_tau(w, 2, 3, 1e-310); }, false, true},
      {"fixed_in_a_row_without_regression",
       [&](mlworkspace& w) {
         w.baseline_tau(2, 1) = 0;
         fix_tau(w, 1, 2, 1e-250);
       },
       false, true},
      {"initial_status",
       [](mlworkspace& w) {
         for (int32_t g = 1; g <= w.nstr; ++g) {
           w.delta_restrictions(3, 1, g) = 0;
           w.old_delta(3, 1, g) = 1e-300;
           w.sum_fix_delta(1, 1, g) = 1e-300;
         }
       },
       true, false},
      {"binary_coding",
       [](mlworkspace& w) {
         w.delta_binary_regression = w.tau_binary_regression = true;
         w.binary_delta = 1;
       },
       false, false},
  };
  for (const written_low& k : cases) {
    SCOPED_TRACE(k.name);
    mlworkspace w;
    make_covariate_workspace(w, {.nkase = 150, .nstr = 2, .nc = 1, .ns = 3, .nt = 3, .ncov_delta = 1, .ncov_tau = 1}, 12);
    k.set(w);
    error_type err;
    ASSERT_EQ(mstep_delta_beta(w, err), 0) << message(err);
    ASSERT_EQ(mstep_tau_beta(w, err), 0) << message(err);
    const auto check = [](const auto& values, bool low) {
      const double least = values.least();
      const double read = least_positive(values.rows().data(), values.rows().size());
      ASSERT_FALSE(std::isnan(least));
      EXPECT_EQ(read < kProbabilityFloor, low);
      EXPECT_EQ(least < kProbabilityFloor, low);
      EXPECT_LE(least, read);
    };
    check(std::as_const(w).delta_by_kase, k.delta_low);
    check(std::as_const(w).tau_by_kase, k.tau_low);
    // Whatever reaches the rows for writing forgets the note.
    w.tau_by_kase.rows();
    EXPECT_TRUE(std::isnan(w.tau_by_kase.least()));
  }
}

TEST(CovariateMsteps, CellLabels) {
  EXPECT_EQ(regression_cell_label(1), pad("Group:  1."));
  EXPECT_EQ(regression_cell_label(12), pad("Group: 12."));
  EXPECT_EQ(regression_cell_label(100), pad("Group: **."));
  EXPECT_EQ(regression_cell_label(7, 1), pad("Group:  7; class:  1."));
  EXPECT_EQ(regression_cell_label(7, 1, 2, 3), pad("Group:  7; class:  1; transition:  2; row:  3."));
  EXPECT_EQ(regression_cell_label(100, 1, 2, 3), pad("Group: **; class:  1; transition:  2; row:  3."));
}

// Far-out cases: probabilities from predictors far past the range of exp, each family's case
// kernel against log-sum-exp in long double. Both codings; a case at +-2000 and one at 0.
TEST(CovariateMsteps, FarPredictorsGiveFiniteProbabilities) {
  using namespace covariates_detail;
  constexpr int32_t m = 3, p = 2, n = 4;
  const double xs[n * p] = {1, 1, 1, 1, 0.0, 1.0, -1.0, 0.5};
  const double coef[p * m] = {0.0, 0.0, 0.5, 2000.0, -3.0, -2000.0};  // category 1 the reference
  const int32_t restr[m] = {1, 1, 1};
  const double old[m] = {0, 0, 0};
  double buf[kCaseBuffer + 4];
  for (const bool binary : {false, true}) {
    SCOPED_TRACE(binary ? "binary" : "baseline");
    double out[n * m];
    for (int32_t i = 0; i < n; ++i)  // binary: the group totals the others share
      for (int32_t k = 0; k < m; ++k) out[i + n * k] = k + 1.0;
    const block_outcome o = binary ? binary_cases(xs, n, block_rows{nullptr, 0}, n, coef + p, p, m, 1, out, buf)
                                   : baseline_cases(xs, n, block_rows{nullptr, 0}, n, coef, p, m, restr, old, 0.0, out, buf);
    ASSERT_EQ(o.kind, kCaseOk);
    for (int32_t i = 0; i < n; ++i) {
      long double eta[m], top = -1e300L, sum = 0.0L;
      for (int32_t k = 0; k < m; ++k) {
        eta[k] = static_cast<long double>(coef[p * k]) + static_cast<long double>(coef[p * k + 1]) * xs[n + i];
        top = std::max(top, binary && k != 1 ? 0.0L : eta[k]);
      }
      long double want[m];
      if (binary) {
        const long double pb = 1.0L / (1.0L + std::exp(-eta[1]));
        want[1] = pb;
        want[0] = (1.0L - pb) * 1.0L / 4.0L;
        want[2] = (1.0L - pb) * 3.0L / 4.0L;
        if (eta[1] > 0) want[0] = std::exp(-eta[1]) / (1.0L + std::exp(-eta[1])) / 4.0L,
                        want[2] = 3.0L * want[0];
      } else {
        for (int32_t k = 0; k < m; ++k) sum += std::exp(eta[k] - top);
        for (int32_t k = 0; k < m; ++k) want[k] = std::exp(eta[k] - top) / sum;
      }
      double total = 0.0;
      for (int32_t k = 0; k < m; ++k) {
        const double got = out[i + n * k];
        total += got;
        ASSERT_TRUE(std::isfinite(got)) << i << " " << k;
        // Below the least double, 0; else to a relative 1e-13.
        if (want[k] < 4.9e-324L) {
          EXPECT_EQ(got, 0.0) << i << " " << k;
        } else {
          EXPECT_NEAR(got / static_cast<double>(want[k]), 1.0, 1e-13) << i << " " << k;
        }
      }
      EXPECT_NEAR(total, 1.0, 1e-15) << i;
    }
  }
}

// A regression whose design takes few distinct covariate vectors runs over those: the same
// maximum as over every case (score equations of the cases, as the cases' own fit), whether
// folded, fitted case by case, or with the covariates moved by 1e-12 so that none repeats.
TEST(CovariateMsteps, FoldedRegressionsReachTheCasesMaximum) {
  enum class how { folded, cases, jittered };
  for (const bool binary : {false, true})
    for (const how h : {how::folded, how::cases, how::jittered}) {
      SCOPED_TRACE(std::string(binary ? "binary " : "baseline ") +
                   (h == how::folded ? "folded" : h == how::cases ? "cases" : "jittered"));
      mlworkspace w;
      make_covariate_workspace(w, {.nkase = 300, .nstr = 2, .nc = 3, .ns = 3, .nt = 3, .ncov = 1,
                                   .ncov_delta = 1, .ncov_tau = 1, .weighted = true}, 21);
      w.gamma_binary_regression = w.delta_binary_regression = w.tau_binary_regression = binary;
      w.binary_gamma = w.binary_delta = 2;
      for (int32_t i = 1; i <= w.nkase; ++i) {
        // Seven values, as an age in bands would take.
        const double v = std::round(2.0 * w.x(i, 2)) / 2.0 + (h == how::jittered ? 1e-12 * i : 0.0);
        w.x(i, 2) = w.x_delta(i, 2) = w.x_tau(i, 2, 1) = w.x_tau(i, 2, 2) = v;
      }
      if (binary)
        for (int32_t t = 1; t <= 2; ++t)
          for (int32_t r = 1; r <= 3; ++r) w.binary_tau(r, t) = 1 + r % 3;
      if (h == how::cases) w.folds_made = true;  // no folds: every case its own row
      error_type err;
      ASSERT_EQ(mstep_beta(w, err), 0) << message(err);
      ASSERT_EQ(mstep_delta_beta(w, err), 0) << message(err);
      ASSERT_EQ(mstep_tau_beta(w, err), 0) << message(err);
      EXPECT_EQ(w.fold_beta.folded, h == how::folded);
      if (h == how::folded) {
        EXPECT_LT(w.fold_tau(2).rows, 40);
      }
      auto x = [&](int64_t i, int32_t j) { return w.x(i, j); };
      for (int32_t g = 1; g <= 2; ++g) {
        auto y = [&](int64_t i, int32_t c) { return w.post_cls(i, c); };
        auto prob = [&](int64_t i, int32_t c) { return w.gamma_by_kase(i, c); };
        if (binary) {
          auto y2 = [&](int64_t i, int32_t k) { return k == 2 ? y(i, 2) : y(i, 1) + y(i, 3); };
          auto p2 = [&](int64_t i, int32_t k) { return k == 2 ? prob(i, 2) : 1.0 - prob(i, 2); };
          EXPECT_LT(max_score(w, g, 2, {1, 2}, x, y2, p2), 1e-6);
        } else {
          EXPECT_LT(max_score(w, g, 2, {1, 2, 3}, x, y, prob), 1e-6);
        }
        for (int32_t t = 1; t <= 2; ++t)
          for (int32_t r = 1; r <= 3; ++r) {
            auto yt = [&](int64_t i, int32_t k) { return w.post_cls_adj_sta(i, 1, r, k, t); };
            auto pt = [&](int64_t i, int32_t k) { return w.tau_by_kase(i, k, r, t, 1); };
            auto xt = [&](int64_t i, int32_t j) { return w.x_tau(i, j, t); };
            if (!binary) {
              EXPECT_LT(max_score(w, g, 2, {1, 2, 3}, xt, yt, pt), 1e-6) << t << r;
            }
            for (int32_t k = 1; k <= 3; ++k)
              EXPECT_NEAR(w.new_tau(k, r, t, 1, g), group_mean(w, g, [&](int64_t i) { return pt(i, k); }), 1e-14);
          }
      }
    }
}

// Posteriors that a covariate separates perfectly: the coefficients run away and no fit
// converges within its 20 iterations.
void make_separated(mlworkspace& w) {
  make_covariate_workspace(w, {.nkase = 40, .nc = 2, .ns = 2, .nt = 2, .ncov = 1, .ncov_delta = 1}, 4);
  for (int32_t i = 1; i <= w.nkase; ++i) {
    const bool high = i % 2 == 0;
    w.x(i, 2) = w.x_delta(i, 2) = high ? 1.0 + 0.01 * i : -1.0 - 0.01 * i;
    w.post_cls(i, 1) = high ? 1.0 : 0.0;
    w.post_cls(i, 2) = high ? 0.0 : 1.0;
    for (int32_t c = 1; c <= 2; ++c) {
      w.post_cls_sta(i, c, 1, 1) = high ? w.post_cls(i, c) : 0.0;
      w.post_cls_sta(i, c, 2, 1) = high ? 0.0 : w.post_cls(i, c);
    }
  }
}

TEST(CovariateMsteps, FifthNonConvergedRegressionEndsTheFit) {
  {
    mlworkspace w;
    make_separated(w);
    error_type err;
    w.logit_nonconvergence_count = 3;
    ASSERT_EQ(mstep_beta(w, err), 0) << message(err);
    EXPECT_EQ(w.logit_nonconvergence_count, 4);
    ASSERT_EQ(mstep_beta(w, err), -1);
    EXPECT_EQ(message(err),
              "Logit model did not converge after 5 attempts.\nThe last: its Newton steps ran out.\n"
              "Could not fit logit model. We suggest\n"
              "using the BETA PRIOR statement.\nOCCURRED IN: mstep_beta in MOD estimation\n"
              "The regression of class membership\n"
              "runs to an infinite coefficient: at some covariate values the probability of\n"
              "class 2 heads to 0 (down to 1.0e-23).\nOCCURRED IN: mstep_beta in MOD estimation");
  }
  {
    // The counter is shared: the class regression's misses count for the status regression.
    mlworkspace w;
    make_separated(w);
    w.use_delta_beta_stabilizing_prior = true;
    w.delta_beta_stabilizing_prior_ess = 1e-12;
    error_type err;
    w.logit_nonconvergence_count = 4;
    ASSERT_EQ(mstep_delta_beta(w, err), -1);
    EXPECT_EQ(message(err),
              "Logit model did not converge after 5 attempts.\nThe last: its Newton steps ran out.\n"
              "Could not fit logit model. The problem occurred in\n"
              "Group:  1; class:  1.\nOCCURRED IN: mstep_delta_beta in MOD estimation\n"
              // Class 1 has no case in status 2: the prior's share is all it holds.
              "The regression of the status at time 1 in class 1\n"
              "runs to an infinite coefficient: the probability of status 2 heads to 0\n"
              "whatever the covariates (its share of the responses is 2.5e-14).\n"
              "OCCURRED IN: mstep_delta_beta in MOD estimation");
  }
}

TEST(CovariateMsteps, FailedRegressionsNameTheirCell) {
  {
    // A fixed reference class among two free ones.
    mlworkspace w;
    make_covariate_workspace(w, {.nkase = 30, .nstr = 2, .nc = 3, .ncov = 1}, 9);
    w.gamma_restrictions(1, 2) = 0;
    w.sum_fix_gamma(2) = w.old_gamma(1, 2);
    error_type err;
    ASSERT_EQ(mstep_beta(w, err), -1);
    EXPECT_EQ(message(err),
              "Invalid value for baseline category;\nmust lie between 0 and ncol(y).\n"
              "OCCURRED IN: run_logit_model_threads in MOD logit_model\n"
              "Could not fit logit model.  The problem occurred in:\nGroup:  2.\n"
              "OCCURRED IN: mstep_beta in MOD estimation");
  }
  {
    // A next status that no case of group 2 reaches from row 2 at transition 1: named, and the
    // row listed among those heading to 0 (the other rows keep every status).
    mlworkspace w;
    make_covariate_workspace(w, {.nkase = 30, .nstr = 2, .nc = 1, .ns = 3, .nt = 3, .ncov_tau = 1}, 9);
    for (int32_t i = 2; i <= w.nkase; i += 2) w.post_cls_adj_sta(i, 1, 2, 3, 1) = 0.0;
    error_type err;
    ASSERT_EQ(mstep_tau_beta(w, err), -1);
    EXPECT_EQ(message(err),
              "Non-positive total count for one or more\nresponse categories.\n"
              "OCCURRED IN: run_logit_model_threads in MOD logit_model\n"
              "Could not fit logit model.  The problem occurred in:\n"
              "Group:  2; class:  1; transition:  1; row:  2.\n"
              "OCCURRED IN: mstep_tau_beta in MOD estimation\n"
              "The regression of the transitions from status 2 at time 1 in group 2\n"
              "runs to an infinite coefficient: the probability of status 3 at time 2\n"
              "heads to 0 whatever the covariates (its share of the responses is 0).\n"
              "OCCURRED IN: mstep_tau_beta in MOD estimation\n"
              "Rows heading to 0 (transition/status): 1/2\n"
              "OCCURRED IN: mstep_tau_beta in MOD estimation");
  }
}

// A regression whose responses (almost) never take one outcome has its maximum where that
// outcome's probability is 0, at an infinite coefficient: each of the three regressions says so
// after its failure, and where it is judged at a fit's stop, naming itself and the outcome in a
// user's words, with the outcome's share of the responses.
TEST(CovariateMsteps, ARegressionWithoutAFiniteMaximumSaysWhichProbabilityVanishes) {
  struct vanishing {
    const char* name;
    int32_t (*mstep)(mlworkspace&, error_type&, regression_pass);
    std::vector<std::string> lines;
  };
  const vanishing cases[] = {
      {"class membership", mstep_beta,
       {"The regression of class membership in group 2",
        "runs to an infinite coefficient: the probability of class 2 heads to 0",
        "whatever the covariates (its share of the responses is 1.0e-200)."}},
      {"initial status", mstep_delta_beta,
       {"The regression of the status at time 1 in group 2",
        "runs to an infinite coefficient: the probability of status 2 heads to 0",
        "whatever the covariates (its share of the responses is 1.0e-200)."}},
      {"transitions", mstep_tau_beta,
       {"The regression of the transitions from status 1 at time 2 in group 2",
        "runs to an infinite coefficient: the probability of status 2 at time 3",
        "heads to 0 whatever the covariates (its share of the responses is 1.0e-200)."}},
  };
  for (const vanishing& c : cases)
    for (const regression_pass pass : {regression_pass::fit, regression_pass::judge}) {
      SCOPED_TRACE(c.name);
      mlworkspace w;
      if (c.mstep == mstep_beta)
        make_covariate_workspace(w, {.nkase = 30, .nstr = 2, .nc = 2, .ncov = 1}, 9);
      else if (c.mstep == mstep_delta_beta)
        make_covariate_workspace(w, {.nkase = 30, .nstr = 2, .nc = 1, .ns = 2, .nt = 2, .ncov_delta = 1}, 9);
      else
        make_covariate_workspace(w, {.nkase = 30, .nstr = 2, .nc = 1, .ns = 2, .nt = 3, .ncov_tau = 1}, 9);
      // Group 2's cases (the even ones) give outcome 2 a share of 1e-200 of the responses, whose
      // total over the 15 cases is 15 x 0.8 (with the weights of the workspace, all 1).
      for (int32_t i = 2; i <= w.nkase; i += 2) {
        double* two = c.mstep == mstep_beta         ? &w.post_cls(i, 2)
                      : c.mstep == mstep_delta_beta ? &w.post_cls_sta(i, 1, 2, 1)
                                                    : &w.post_cls_adj_sta(i, 1, 1, 2, 2);
        double* one = c.mstep == mstep_beta         ? &w.post_cls(i, 1)
                      : c.mstep == mstep_delta_beta ? &w.post_cls_sta(i, 1, 1, 1)
                                                    : &w.post_cls_adj_sta(i, 1, 1, 1, 2);
        *one = 0.8;
        *two = 0.8e-200;
      }
      error_type err;
      if (pass == regression_pass::judge) {
        // Judged where a fit meets its criterion: the share alone refuses nothing while the
        // coefficients keep every case above the floor the E-step reads; an intercept that takes
        // group 2's outcome 2 below it does, with the same lines, and nothing is refitted.
        double& intercept = c.mstep == mstep_beta         ? w.new_beta(1, 2, 2)
                            : c.mstep == mstep_delta_beta ? w.new_delta_beta(1, 2, 1, 2)
                                                          : w.new_tau_beta(1, 2, 1, 2, 1, 2);
        auto coefficients = [&] {
          const auto& a = c.mstep == mstep_beta         ? w.new_beta.data()
                          : c.mstep == mstep_delta_beta ? w.new_delta_beta.data()
                                                        : w.new_tau_beta.data();
          const int64_t size = c.mstep == mstep_beta         ? w.new_beta.size()
                               : c.mstep == mstep_delta_beta ? w.new_delta_beta.size()
                                                             : w.new_tau_beta.size();
          return std::vector<double>(a, a + size);
        };
        ASSERT_EQ(c.mstep(w, err, pass), 0) << message(err);
        intercept = -800.0;
        const std::vector<double> held = coefficients();
        ASSERT_EQ(c.mstep(w, err, pass), latent_class_only(w) ? 0 : -1);
        EXPECT_EQ(coefficients(), held);
        if (latent_class_only(w)) continue;  // no floor: the regression's own failure tells
      } else {
        // Its Newton steps head off by about 1 a step, so the regression does not converge: as
        // the fifth of the fit, that ends the M-step.
        w.logit_nonconvergence_count = 4;
        ASSERT_EQ(c.mstep(w, err, pass), -1);
      }
      const std::string text = message(err);
      std::string expected;
      for (const std::string& line : c.lines) expected += line + "\n";
      EXPECT_NE(text.find(expected + "OCCURRED IN: "), std::string::npos) << text;
    }
}

// A regression that the EM has carried far past the edge of exp, a slope running off to infinity
// over the iterations: its fit goes on from there, every case's probabilities finite (taken on
// the log scale), and it is judged where the fit stops, not refused as an overflow.
TEST(CovariateMsteps, ARegressionPastTheRangeOfExpFitsOn) {
  mlworkspace w;
  make_covariate_workspace(w, {.nkase = 30, .nstr = 2, .nc = 2, .ncov = 1}, 9);
  for (int32_t i = 2; i <= w.nkase; i += 2) {
    const double x = (i / 2 - 8) / 7.0;
    w.x(i, 2) = x;
    w.post_cls(i, 1) = x > 0 ? 0.8e-200 : x < 0 ? 0.8 : 0.4;
    w.post_cls(i, 2) = x < 0 ? 0.8e-200 : x > 0 ? 0.8 : 0.4;
  }
  w.new_beta(1, 2, 2) = 0.0;
  w.new_beta(2, 2, 2) = 618.0;
  error_type err;
  ASSERT_EQ(mstep_beta(w, err, regression_pass::fit), 0) << message(err);
  for (int32_t i = 2; i <= w.nkase; i += 2) {
    EXPECT_NEAR(w.gamma_by_kase(i, 1) + w.gamma_by_kase(i, 2), 1.0, 1e-15) << i;
    // Past the edge: 0 for those beyond the least double, not a failure.
    if (w.x(i, 2) * w.new_beta(2, 2, 2) > 800.0) {
      EXPECT_EQ(w.gamma_by_kase(i, 1), 0.0) << i;
    }
  }
  EXPECT_GT(w.new_beta(2, 2, 2), 618.0);
}

// Rows that head to 0 at some covariate values where a fit stops: the judge refuses the first and
// lists every such row in one report, from which the procedure writes one REFERENCE2 statement;
// with storage short at any request of the judge (operator new or the storage routines) it still
// refuses, with its lines, a line of its own, or code 200, never accepting the fit.
TEST(CovariateMsteps, JudgeListsEveryRowHeadingTo0AndRefusesWhateverStorageRunsShort) {
  auto held = [](mlworkspace& w) {
    make_covariate_workspace(w, {.nkase = 30, .nstr = 2, .nc = 1, .ns = 3, .nt = 3, .ncov_tau = 1}, 9);
    // Group 2's rows of status 1 at transition 1 and of status 3 at transition 2: an intercept
    // that gives status 2 a probability of e^-800 (0 in double precision) at every value.
    w.new_tau_beta(1, 2, 1, 1, 1, 2) = -800.0;
    w.new_tau_beta(1, 2, 3, 2, 1, 2) = -800.0;
  };
  mlworkspace w;
  held(w);
  error_type err;
  ASSERT_EQ(mstep_tau_beta(w, err, regression_pass::judge), -1);
  const std::string text = message(err);
  EXPECT_EQ(text.rfind("The regression of the transitions from status 1 at time 1 in group 2\n"
                       "runs to an infinite coefficient: at some covariate values the probability of\n"
                       "status 2 at time 2 heads to 0 (down to 0 in double precision).\n", 0), 0u)
      << text;
  EXPECT_NE(text.find("Rows heading to 0 (transition/status): 1/1 2/3\n"), std::string::npos) << text;

  const long before = emtest::counted_news();
  {
    mlworkspace clean;
    held(clean);
    error_type e;
    ASSERT_EQ(mstep_tau_beta(clean, e, regression_pass::judge), -1);
  }
  const long requests = emtest::counted_news() - before;
  // Each kind of request fails in turn at each of its requests (the storage routines' at the
  // first sixteen).
  const struct {
    const char* name;
    long requests;
    void (*fail_at)(long);
    void (*restore)();
  } kinds[] = {{"operator new", emtest::counting_news() ? requests : 0,
                [](long n) { emtest::fail_new_after(n); }, [] { emtest::fail_new_after(0); }},
               {"storage routine", 16, [](long n) { storage_seam::fail_allocation_after(n); },
                [] { storage_seam::reset(); }}};
  for (const auto& kind : kinds)
    for (long n = 1; n <= kind.requests; ++n) {
      SCOPED_TRACE(std::string(kind.name) + " request " + std::to_string(n));
      mlworkspace short_of_storage;
      held(short_of_storage);
      error_type e;
      kind.fail_at(n);
      const int32_t rc = mstep_tau_beta(short_of_storage, e, regression_pass::judge);
      kind.restore();
      EXPECT_EQ(rc, -1);
      EXPECT_NE(e.error_status, 0);
    }
}

// A group without cases does no per-case work and is refused, never divided by.
TEST(CovariateMsteps, EmptyGroupIsRefused) {
  mlworkspace w;
  covariate_shape sh{.nkase = 20, .nstr = 2, .nc = 1, .ns = 2, .nt = 2, .ncov_tau = 1};
  sh.strata.assign(20, 1);
  make_covariate_workspace(w, sh, 2);
  w.baseline_tau.fill(0);  // no regressions: only the closed form meets the empty group
  error_type err;
  ASSERT_EQ(mstep_tau_beta(w, err), -1);
  EXPECT_EQ(message(err), "Attempted division by zero\ndenom for tau\nOCCURRED IN: mstep_tau_beta in MOD estimation");
  EXPECT_TRUE(std::isfinite(w.new_tau(1, 1, 1, 1, 1)));
}

// Scratch storage that cannot be had is reported by the storage routine alone; nothing leaks.
TEST(CovariateMsteps, ScratchAllocationFailures) {
  const struct {
    int64_t request;
    const char* text;
  } cases[] = {
      {1, "mstep_beta:imask\nOCCURRED IN: int1_alloc in MOD dynamic_allocation"},
      {2, "mstep_beta: beta\nOCCURRED IN: dbl2_alloc in MOD dynamic_pointer_allocation"},
      {3, "mstep_beta: post\nOCCURRED IN: dbl2_alloc in MOD dynamic_pointer_allocation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    mlworkspace w;
    make_covariate_workspace(w, {.nkase = 30, .nc = 3, .ncov = 1}, 6);
    w.gamma_restrictions(3, 1) = 0;  // free-class coding: imask, then both matrices
    w.sum_fix_gamma(1) = w.old_gamma(3, 1);
    error_type err;
    storage_seam::fail_allocation_after(c.request);
    const int32_t status = mstep_beta(w, err);
    storage_seam::reset();
    EXPECT_EQ(status, -1);
    EXPECT_EQ(message(err), std::string("Unable to allocate memory for object\n") + c.text);
  }
}

TEST(CovariateMsteps, ScratchReleaseFailureIsReported) {
  mlworkspace w;
  make_covariate_workspace(w, {.nkase = 30, .nc = 3, .ns = 3, .nt = 2, .ncov_tau = 1}, 6);
  w.use_tau_beta_stabilizing_prior = true;  // the responses are a copy, released after the fit
  w.tau_beta_stabilizing_prior_ess = 2.0;
  error_type err;
  storage_seam::fail_release_after(1);
  const int32_t status = mstep_tau_beta(w, err);
  storage_seam::reset();
  EXPECT_EQ(status, -1);
  EXPECT_EQ(message(err), "Unable to deallocate memory for object\nmstep_tau_beta: post\n"
                          "OCCURRED IN: dbl2_dealloc in MOD dynamic_pointer_allocation");
}

}  // namespace
}  // namespace zoq::estimation
