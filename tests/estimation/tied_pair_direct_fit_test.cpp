// Categories 1 and 2 of an item tied across two groups in one class, with category 4 of group 2
// fixed at a small value: the EM's estimates against a direct maximiser of the restricted
// log-likelihood written here. The maximiser climbs the brute-force log-likelihood by BFGS in
// coordinates that cover the restricted values and nothing else (logits of every free row, the
// tied pair and what it leaves in the row with the fixed cell as one softmax, what the pair
// leaves in the other row split by a logit), from several starts.
#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "tests/estimation/em_fixtures.h"
#include "tests/estimation/tied_pair_data.h"

namespace zoq::emtest {
namespace {

double logistic(double x) { return 1.0 / (1.0 + std::exp(-x)); }

// The restricted values as a function of free coordinates: the class size of each group, one
// logit per binary row, a softmax for class 2's rows of item 9, and for class 1's rows of item
// 9 the tied pair with what group 2's row leaves for its free cells (one softmax scaled by 1
// less the fixed cell), group 1's rest split between categories 3 and 4 (and group 2's between
// 3 and 4 when no cell is fixed).
struct coordinates {
  const ref_problem& m;
  double fixed;  // category 4 of group 2, class 1; < 0: free
  std::vector<size_t> answered;  // (item, class, case): the cell the case's answer reads

  coordinates(const ref_problem& problem, double fixed_value) : m(problem), fixed(fixed_value) {
    for (int j = 0; j < m.nci; ++j)
      for (int c = 0; c < m.nc; ++c)
        for (int i = 0; i < m.nkase; ++i)
          answered.push_back(m.ri(j, c, m.yat(i, j) - 1, m.group[static_cast<size_t>(i)] - 1));
  }

  int size() const { return 2 + 2 * 2 * kPairBinary + 2 * 3 + (fixed < 0.0 ? 4 : 3); }

  ref_params values(const Eigen::VectorXd& x) const {
    ref_params p;
    p.gamma.assign(m.n_gamma(), 0.0);
    p.rho.assign(m.n_rho(), 0.0);
    p.delta.assign(m.n_delta(), 1.0);  // one status
    int at = 0;
    for (int g = 0; g < 2; ++g) {
      p.gamma[m.gi(0, g)] = logistic(x[at++]);
      p.gamma[m.gi(1, g)] = 1.0 - p.gamma[m.gi(0, g)];
    }
    for (int g = 0; g < 2; ++g)
      for (int c = 0; c < 2; ++c)
        for (int j = 0; j < kPairBinary; ++j) {
          p.rho[m.ri(j, c, 0, g)] = logistic(x[at++]);
          p.rho[m.ri(j, c, 1, g)] = 1.0 - p.rho[m.ri(j, c, 0, g)];
        }
    for (int g = 0; g < 2; ++g) {
      const double e[4] = {std::exp(x[at]), std::exp(x[at + 1]), std::exp(x[at + 2]), 1.0};
      at += 3;
      const double s = e[0] + e[1] + e[2] + e[3];
      for (int k = 0; k < 4; ++k) p.rho[m.ri(kPairItem, 1, k, g)] = e[k] / s;
    }
    const double f = std::max(fixed, 0.0);
    const double e1 = std::exp(x[at]), e2 = std::exp(x[at + 1]), s = e1 + e2 + 1.0;
    at += 2;
    const double t1 = (1.0 - f) * e1 / s, t2 = (1.0 - f) * e2 / s;
    for (int g = 0; g < 2; ++g) {
      p.rho[m.ri(kPairItem, 0, 0, g)] = t1;
      p.rho[m.ri(kPairItem, 0, 1, g)] = t2;
      const double rest = 1.0 - t1 - t2;
      if (g == 1 && fixed >= 0.0) {
        p.rho[m.ri(kPairItem, 0, 2, g)] = rest - fixed;
        p.rho[m.ri(kPairItem, 0, 3, g)] = fixed;
      } else {
        const double share = logistic(x[at++]);
        p.rho[m.ri(kPairItem, 0, 2, g)] = rest * share;
        p.rho[m.ri(kPairItem, 0, 3, g)] = rest * (1.0 - share);
      }
    }
    return p;
  }

  // The log-likelihood and its gradient in these coordinates: the gradient over the cells from
  // the posteriors (the derivative of log f(y) in a cell is the posterior of its class over
  // the cell's value, for every case answering it), carried through a numerical Jacobian of
  // values().
  double climb_slope(const Eigen::VectorXd& x, Eigen::VectorXd& slope) const {
    const ref_params p = values(x);
    const ref_posteriors post = ref_estep(m, p);
    ref_params d = p;
    std::fill(d.gamma.begin(), d.gamma.end(), 0.0);
    std::fill(d.rho.begin(), d.rho.end(), 0.0);
    for (int i = 0; i < m.nkase; ++i) {
      const int g = m.group[static_cast<size_t>(i)] - 1;
      for (int c = 0; c < 2; ++c) {
        const double wp = m.w[static_cast<size_t>(i)] * post.cls[static_cast<size_t>(i + m.nkase * c)];
        d.gamma[m.gi(c, g)] += wp / p.gamma[m.gi(c, g)];
        for (int j = 0; j < m.nci; ++j) {
          const size_t e = answered[static_cast<size_t>(i + m.nkase * (c + m.nc * j))];
          d.rho[e] += wp / p.rho[e];
        }
      }
    }
    slope.resize(x.size());
    for (Eigen::Index k = 0; k < x.size(); ++k) {
      constexpr double h = 1e-6;
      Eigen::VectorXd up = x, down = x;
      up[k] += h;
      down[k] -= h;
      const ref_params a = values(up), b = values(down);
      double s = 0.0;
      for (size_t e = 0; e < p.gamma.size(); ++e) s += d.gamma[e] * (a.gamma[e] - b.gamma[e]);
      for (size_t e = 0; e < p.rho.size(); ++e) s += d.rho[e] * (a.rho[e] - b.rho[e]);
      slope[k] = s / (2.0 * h);
    }
    return post.loglik;
  }
};

// BFGS on the coordinates with a backtracking line search, until a step gains nothing.
double climb(const coordinates& cs, Eigen::VectorXd& x) {
  Eigen::VectorXd g, g_new;
  double f = cs.climb_slope(x, g);
  Eigen::MatrixXd h = Eigen::MatrixXd::Identity(x.size(), x.size()) * 1e-3;  // inverse of -Hessian
  int idle = 0;
  for (int iter = 0; iter < 5000 && idle < 10; ++iter) {
    Eigen::VectorXd step = h * g;
    if (step.dot(g) <= 0.0) {
      h = Eigen::MatrixXd::Identity(x.size(), x.size()) * 1e-3;
      step = h * g;
    }
    double t = 1.0, f_new = 0.0;
    Eigen::VectorXd x_new;
    for (;; t *= 0.5) {
      x_new = x + t * step;
      f_new = cs.climb_slope(x_new, g_new);
      if (std::isfinite(f_new) && f_new >= f + 1e-4 * t * step.dot(g)) break;
      if (t < 1e-12) return f;
    }
    const Eigen::VectorXd s = x_new - x, y = g - g_new;  // y: change of the negative slope
    const double sy = s.dot(y);
    if (sy > 1e-12) {
      const Eigen::VectorXd hy = h * y;
      h += ((sy + y.dot(hy)) / (sy * sy)) * s * s.transpose() - (hy * s.transpose() + s * hy.transpose()) / sy;
    }
    idle = f_new - f < 1e-10 ? idle + 1 : 0;
    x = x_new;
    g = g_new;
    f = f_new;
  }
  return f;
}

struct direct_fit {
  double loglik;
  ref_params p;
};

// The best of several starts: one near the classes the data were drawn from, the others random.
direct_fit direct_maximum(const ref_problem& m, double fixed) {
  const coordinates cs(m, fixed);
  std::mt19937_64 rng(3);
  std::normal_distribution<double> z(0.0, 1.0);
  direct_fit best{-1e300, {}};
  for (int start = 0; start < 4; ++start) {
    Eigen::VectorXd x(cs.size());
    for (Eigen::Index k = 0; k < x.size(); ++k) x[k] = z(rng);
    if (start == 0)
      for (int g = 0; g < 2; ++g)
        for (int c = 0; c < 2; ++c)
          for (int j = 0; j < kPairBinary; ++j) x[2 + kPairBinary * (c + 2 * g) + j] = c == 0 ? 2.0 : -2.0;
    const double f = climb(cs, x);
    if (f > best.loglik) best = {f, cs.values(x)};
  }
  return best;
}

// The fixed cell caps the pair at 1 less the fixed value in both groups' rows: the fit lies
// below the one with that cell free (by about the fixed value times class 1's weighted count),
// at the maximum of its own likelihood, as the fit with that cell free is at its own.
TEST(TiedPairBesideAFixedCell, TheFitEndsAtTheMaximumOfTheRestrictedLikelihood) {
  for (double fixed : {-1.0, 0.001}) {
    const fixture f = tied_pair_beside_a_fixed_cell(1500, 11, fixed);
    const ref_problem& m = f.m;
    const direct_fit best = direct_maximum(m, fixed);
    const fitted em = fit(m, f.start, 100000, 1e-10);
    ASSERT_TRUE(static_cast<bool>(em.res.converged));
    EXPECT_NEAR(em.res.loglik, ref_estep(m, em.p).loglik, 1e-9 * std::fabs(em.res.loglik));
    EXPECT_NEAR(em.res.loglik, best.loglik, 1e-6) << "fixed " << fixed;
    for (int k = 0; k < 4; ++k)
      for (int g = 0; g < 2; ++g)
        EXPECT_NEAR(em.p.rho[m.ri(kPairItem, 0, k, g)], best.p.rho[m.ri(kPairItem, 0, k, g)], 1e-5)
            << "fixed " << fixed << ", category " << k + 1 << ", group " << g + 1;
    if (fixed >= 0.0) {
      EXPECT_EQ(em.p.rho[m.ri(kPairItem, 0, 3, 1)], fixed);
    }
  }
}

}  // namespace
}  // namespace zoq::emtest
