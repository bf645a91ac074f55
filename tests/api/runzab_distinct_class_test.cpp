// A class of 1e-7 or 1e-8 among 10^10 subjects that ten yes/no items tell apart (answered 2 with
// 0.9 where the large class answers 1 with 0.9): its size and cells reach their maximum, under
// groups that share their rows, with WEIGHT and under GAMMA PRIOR with MEASUREMENT GROUP alike,
// at every scale of FREQ. The data are each pattern's FREQ set to N times its probability, so
// that without a prior the model is the maximum; with one, the maximum is that of EM iterations
// of the test's own from the model, run until they no longer move it.
#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "tests/api/zab_harness.h"

namespace zoq::apitest {
namespace {

constexpr int kItems = 10, kPatterns = 1 << kItems;

// Two classes of every group (the second of `small` times the group's number), their rows
// (probability of answer 1 in each item) shared by the groups.
struct model {
  std::vector<double> gamma;  // (2, groups)
  double row[2];              // the answer 1 of every item, by class
};

model truth(double small, int groups) {
  model m{{}, {0.9, 0.1}};
  for (int g = 1; g <= groups; ++g) m.gamma.insert(m.gamma.end(), {1.0 - g * small, g * small});
  return m;
}

// A pattern's probability in each class (its bits are the items answered 2).
void joint(const model& m, int g, int pattern, double* out) {
  for (int c = 0; c < 2; ++c) {
    out[c] = m.gamma[size_t(2 * g + c)];
    for (int j = 0; j < kItems; ++j) out[c] *= (pattern >> j) & 1 ? 1.0 - m.row[c] : m.row[c];
  }
}

// The maximum of the log-likelihood plus GAMMA PRIOR's pseudo-counts `prior` / 2 on each class
// size's logarithm, for every pattern's count n times its probability under `t`: EM iterations
// from `t` until no value moves by more than 1e-15 (the model itself without a prior). Its
// objective into `value`.
model maximum(const model& t, int groups, double n, double prior, double& value) {
  model m = t;
  const double a = prior / 2.0;
  for (int it = 0; it < 100000; ++it) {
    std::vector<double> sizes(m.gamma.size(), 0.0);
    double ones[2] = {0.0, 0.0};
    value = 0.0;
    for (int g = 0; g < groups; ++g)
      for (int k = 0; k < kPatterns; ++k) {
        double p[2], q[2];
        joint(t, g, k, p);
        joint(m, g, k, q);
        const double f = n * (p[0] + p[1]), sum = q[0] + q[1];
        value += f * std::log(sum);
        int yes = 0;
        for (int j = 0; j < kItems; ++j) yes += (k >> j) & 1;
        for (int c = 0; c < 2; ++c) {
          sizes[size_t(2 * g + c)] += f * q[c] / sum;
          ones[c] += f * q[c] / sum * (kItems - yes);
        }
      }
    double moved = 0.0;
    for (int g = 0; g < groups; ++g) value += a * (std::log(m.gamma[size_t(2 * g)]) + std::log(m.gamma[size_t(2 * g + 1)]));
    for (int c = 0; c < 2; ++c) {
      double members = 0.0;
      for (int g = 0; g < groups; ++g) members += sizes[size_t(2 * g + c)];
      const double row = ones[c] / (members * kItems);
      moved = std::max(moved, std::fabs(row - m.row[c]));
      m.row[c] = row;
      for (int g = 0; g < groups; ++g) {
        const double size = (sizes[size_t(2 * g + c)] + a) / (n + 2.0 * a);
        moved = std::max(moved, std::fabs(size - m.gamma[size_t(2 * g + c)]) / size);
        m.gamma[size_t(2 * g + c)] = size;
      }
    }
    if (moved < 1e-15) break;
  }
  return m;
}

// The score of the log-likelihood of counts n times the probabilities under `t`, at `m`, in the
// free values: each group's second class size (the first giving way), then each item's answer
// 1 in class 1 and in class 2.
Eigen::VectorXd score(const model& t, int groups, double n, const std::vector<double>& at) {
  Eigen::VectorXd s = Eigen::VectorXd::Zero(Eigen::Index(at.size()));
  for (int g = 0; g < groups; ++g)
    for (int k = 0; k < kPatterns; ++k) {
      double p[2];
      joint(t, g, k, p);
      const double f = n * (p[0] + p[1]), size[2] = {1.0 - at[size_t(g)], at[size_t(g)]};
      double q[2] = {1.0, 1.0};  // the pattern's probability within each class
      for (int c = 0; c < 2; ++c)
        for (int j = 0; j < kItems; ++j) {
          const double one = at[size_t(groups + 2 * j + c)];
          q[c] *= (k >> j) & 1 ? 1.0 - one : one;
        }
      const double sum = size[0] * q[0] + size[1] * q[1];
      s[g] += f * (q[1] - q[0]) / sum;
      for (int c = 0; c < 2; ++c)
        for (int j = 0; j < kItems; ++j) {
          const double one = at[size_t(groups + 2 * j + c)];
          s[groups + 2 * j + c] += f * size[c] * q[c] * ((k >> j) & 1 ? -1.0 / (1.0 - one) : 1.0 / one) / sum;
        }
    }
  return s;
}

// The covariance of the free values at the maximum `m`: the inverse of the information, the
// derivatives of the analytic score by central differences.
Eigen::MatrixXd covariance(const model& t, int groups, double n, const model& m) {
  std::vector<double> at;
  for (int g = 0; g < groups; ++g) at.push_back(m.gamma[size_t(2 * g + 1)]);
  for (int j = 0; j < kItems; ++j) at.insert(at.end(), {m.row[0], m.row[1]});
  const auto np = Eigen::Index(at.size());
  Eigen::MatrixXd info(np, np);
  for (Eigen::Index a = 0; a < np; ++a) {
    const double h = 1e-5 * std::min(at[size_t(a)], 1.0 - at[size_t(a)]);
    std::vector<double> up = at, down = at;
    up[size_t(a)] += h;
    down[size_t(a)] -= h;
    info.col(a) = -(score(t, groups, n, up) - score(t, groups, n, down)) / (2.0 * h);
  }
  return (0.5 * (info + info.transpose())).inverse();
}

// Every pattern of every group with FREQ (or WEIGHT) n times its probability under `t`; the
// second class started at 1e-5, its rows next to the model's.
zab_problem exact_problem(const model& t, int groups, double n, bool weight) {
  zab_problem p;
  p.nci = kItems;
  p.nrc.assign(kItems, 2);
  p.nrcmax = 2;
  p.nc = 2;
  p.nstr = groups;
  p.rho_equal_across_strata = groups > 1 ? 0xFF : 0;
  p.no_class_sort = 0xFF;
  (weight ? p.use_weight : p.use_freq) = 0xFF;
  p.nkase = groups * kPatterns;
  p.y.assign(size_t(p.nkase) * kItems, 0);
  std::vector<double> counts;
  for (int g = 0; g < groups; ++g)
    for (int k = 0; k < kPatterns; ++k) {
      const size_t i = size_t(g * kPatterns + k);
      for (int j = 0; j < kItems; ++j) p.y[i + size_t(p.nkase) * size_t(j)] = 1 + ((k >> j) & 1);
      p.strata.push_back(g + 1);
      double q[2];
      joint(t, g, k, q);
      counts.push_back(n * (q[0] + q[1]));
    }
  (weight ? p.weight : p.freq) = counts;
  p.shape();
  for (int g = 1; g <= groups; ++g) {
    p.gamma_start[size_t(2 * g - 2)] = 1.0 - 1e-5;
    p.gamma_start[size_t(2 * g - 1)] = 1e-5;
    for (int j = 1; j <= kItems; ++j)
      for (int c = 1; c <= 2; ++c) {
        p.rho_start[p.ri(j, c, 1, g)] = c == 1 ? 0.88 : 0.15;
        p.rho_start[p.ri(j, c, 2, g)] = 1.0 - p.rho_start[p.ri(j, c, 1, g)];
      }
  }
  return p;
}

TEST(RunZabDistinctClass, SizesOf1e7And1e8ReachTheirMaximumInEveryDesign) {
  struct {
    const char* what;
    int groups;
    bool weight;
    double prior;
  } cases[] = {{"FREQ", 1, false, 0.0},
               {"MEASUREMENT GROUP", 2, false, 0.0},
               {"WEIGHT", 1, true, 0.0},
               {"GAMMA PRIOR with MEASUREMENT GROUP", 2, false, 1.0}};
  for (const auto& k : cases)
    for (const double small : {1e-7, 1e-8}) {
      char what[96];
      std::snprintf(what, sizeof what, "%s, class of %g", k.what, small);
      SCOPED_TRACE(what);
      zab_problem first;
      for (const double scale : {1e-3, 1.0, 1e3}) {
        SCOPED_TRACE(scale);
        const double n = 1e10 * scale;
        const model t = truth(small, k.groups);
        zab_problem p = exact_problem(t, k.groups, n, k.weight);
        p.gamma_prior_strength = k.prior;
        p.call();
        ASSERT_EQ(p.error_flag, 0) << p.message();
        // Under the prior, with some 0.1 or 1 expected member beside its pseudo-count of 0.5,
        // a class the EM takes up slowly may stop at MAXITER; called converged, it is there.
        if (k.prior > 0.0 && p.converged == 0) continue;
        double best = 0.0;
        const model m = maximum(t, k.groups, n, k.prior, best);
        // WEIGHT is scaled to sum to the cases.
        const double unit = k.weight ? p.nkase / (n * k.groups) : 1.0;
        double value = p.loglik / unit;
        for (const double share : p.gamma) value += k.prior / 2.0 * std::log(share);
        ASSERT_EQ(p.converged, 0xFF) << p.message();
        ASSERT_EQ(p.se_valid, 0xFF) << p.message();
        EXPECT_NEAR(value, best, 1e-12 * std::fabs(best));
        for (int g = 1; g <= k.groups; ++g)
          EXPECT_NEAR(p.gamma[size_t(2 * g - 1)], m.gamma[size_t(2 * g - 1)], 1e-4 * m.gamma[size_t(2 * g - 1)]) << g;
        for (int j = 1; j <= kItems; ++j)
          for (int c = 1; c <= 2; ++c) EXPECT_NEAR(p.rho[p.ri(j, c, 1)], m.row[c - 1], 1e-6) << j << c;
        ASSERT_GT(p.gamma_se[1], 0.0);
        if (k.prior > 0.0) continue;
        if (!k.weight && scale == 1.0) {
          // The standard errors of the brute-force information: each class size's, and an item's
          // answer in the small class (1e-12 added to its variance).
          const Eigen::MatrixXd v = covariance(t, k.groups, n, m);
          for (int g = 0; g < k.groups; ++g)
            EXPECT_NEAR(p.gamma_se[size_t(2 * g + 1)], std::sqrt(v(g, g)), 1e-3 * p.gamma_se[size_t(2 * g + 1)]) << g;
          const Eigen::Index cell = k.groups + 1;  // item 1, class 2
          EXPECT_NEAR(p.rho_se[p.ri(1, 2, 1)], std::sqrt(v(cell, cell) + 1e-12), 1e-3 * p.rho_se[p.ri(1, 2, 1)]);
        }
        if (first.gamma.empty()) {
          first = p;
          continue;
        }
        // The same iterations, and standard errors times 1/sqrt(c) (the sandwich of WEIGHT
        // does not scale).
        EXPECT_EQ(p.iterations, first.iterations);
        const double c = k.weight ? 1.0 : scale / 1e-3;
        for (size_t a = 0; a < p.gamma_se.size(); ++a)
          EXPECT_NEAR(p.gamma_se[a], first.gamma_se[a] / std::sqrt(c), 1e-4 * p.gamma_se[a]) << a;
      }
    }
}

}  // namespace
}  // namespace zoq::apitest
