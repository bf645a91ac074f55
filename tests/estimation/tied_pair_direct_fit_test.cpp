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
// 9 the tied pair with what group 2's row leaves for its free cell (one softmax scaled by 1
// less the fixed cell), group 1's rest split between categories 3 and 4.
struct coordinates {
  const ref_problem& m;
  double fixed;  // category 4 of group 2, class 1
  std::vector<size_t> answered;  // (case, class, item): the cell the case's answer reads
  std::vector<size_t> binary;    // (item, class, group): category 1 of a binary row
  size_t item9[2][2][4];         // (group, class, category)

  coordinates(const ref_problem& problem, double fixed_value) : m(problem), fixed(fixed_value) {
    for (int i = 0; i < m.nkase; ++i)
      for (int c = 0; c < m.nc; ++c)
        for (int j = 0; j < m.nci; ++j)
          answered.push_back(m.ri(j, c, m.yat(i, j) - 1, m.group[static_cast<size_t>(i)] - 1));
    for (int g = 0; g < 2; ++g)
      for (int c = 0; c < 2; ++c) {
        for (int j = 0; j < kPairBinary; ++j) binary.push_back(m.ri(j, c, 0, g));
        for (int k = 0; k < 4; ++k) item9[g][c][k] = m.ri(kPairItem, c, k, g);
      }
  }

  int size() const { return 2 + 2 * 2 * kPairBinary + 2 * 3 + 3; }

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
    for (size_t e : binary) {  // category 2 follows category 1 in the layout
      p.rho[e] = logistic(x[at++]);
      p.rho[e + static_cast<size_t>(m.nci * m.nc)] = 1.0 - p.rho[e];
    }
    for (int g = 0; g < 2; ++g) {
      const double e[4] = {std::exp(x[at]), std::exp(x[at + 1]), std::exp(x[at + 2]), 1.0};
      at += 3;
      const double s = e[0] + e[1] + e[2] + e[3];
      for (int k = 0; k < 4; ++k) p.rho[item9[g][1][k]] = e[k] / s;
    }
    const double e1 = std::exp(x[at]), e2 = std::exp(x[at + 1]), s = e1 + e2 + 1.0;
    const double t1 = (1.0 - fixed) * e1 / s, t2 = (1.0 - fixed) * e2 / s;
    const double share = logistic(x[at + 2]);
    for (int g = 0; g < 2; ++g) {
      const size_t* row = item9[g][0];
      p.rho[row[0]] = t1;
      p.rho[row[1]] = t2;
      const double rest = 1.0 - t1 - t2;
      p.rho[row[2]] = g == 0 ? rest * share : rest - fixed;
      p.rho[row[3]] = g == 0 ? rest * (1.0 - share) : fixed;
    }
    return p;
  }

  // The log-likelihood by brute force over the two classes, and its gradient in these
  // coordinates: the gradient over the cells from the posteriors (the derivative of log f(y) in a
  // cell is the posterior of its class over the cell's value, for every case answering it),
  // carried through a numerical Jacobian of values().
  double climb_slope(const Eigen::VectorXd& x, Eigen::VectorXd& slope) const {
    const ref_params p = values(x);
    ref_params d = p;
    std::fill(d.gamma.begin(), d.gamma.end(), 0.0);
    std::fill(d.rho.begin(), d.rho.end(), 0.0);
    double loglik = 0.0;
    for (int i = 0; i < m.nkase; ++i) {
      const int g = m.group[static_cast<size_t>(i)] - 1;
      const size_t* cells = &answered[static_cast<size_t>(i * m.nc * m.nci)];
      double joint[2], total = 0.0;
      for (int c = 0; c < 2; ++c) {
        joint[c] = p.gamma[m.gi(c, g)];
        for (int j = 0; j < m.nci; ++j) joint[c] *= p.rho[cells[c * m.nci + j]];
        total += joint[c];
      }
      const double w = m.w[static_cast<size_t>(i)];
      loglik += w * std::log(total);
      for (int c = 0; c < 2; ++c) {
        const double wp = w * joint[c] / total;
        d.gamma[m.gi(c, g)] += wp / p.gamma[m.gi(c, g)];
        for (int j = 0; j < m.nci; ++j) d.rho[cells[c * m.nci + j]] += wp / p.rho[cells[c * m.nci + j]];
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
    return loglik;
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
  for (int start = 0; start < 3; ++start) {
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

// The fixed cell caps the pair at 1 less the fixed value in both groups' rows, so that the pair
// and the free cells beside it share little room: the fit is at the maximum all the same (the
// classes the other way round would fix category 4 of a class that answers it often).
TEST(TiedPairBesideAFixedCell, TheFitEndsAtTheMaximumOfTheRestrictedLikelihood) {
  const double fixed = 0.001;
  const fixture f = tied_pair_beside_a_fixed_cell(600, 11, fixed);
  const ref_problem& m = f.m;
  const direct_fit best = direct_maximum(m, fixed);
  const fitted em = fit(m, f.start, 100000, 1e-10);
  ASSERT_TRUE(static_cast<bool>(em.res.converged));
  EXPECT_NEAR(em.res.loglik, ref_estep(m, em.p).loglik, 1e-9 * std::fabs(em.res.loglik));
  EXPECT_NEAR(em.res.loglik, best.loglik, 1e-6);
  for (int k = 0; k < 4; ++k)
    for (int g = 0; g < 2; ++g)
      EXPECT_NEAR(em.p.rho[m.ri(kPairItem, 0, k, g)], best.p.rho[m.ri(kPairItem, 0, k, g)], 1e-5)
          << "category " << k + 1 << ", group " << g + 1;
  EXPECT_EQ(em.p.rho[m.ri(kPairItem, 0, 3, 1)], fixed);
}

}  // namespace
}  // namespace zoq::emtest
