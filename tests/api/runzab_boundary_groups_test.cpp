// Boundary estimates of a model whose item-response probabilities are shared by two groups:
// against the exact observed information with the boundary rows held and the EM factor at 0 of
// every probability near 0, both computed here from the data by brute force.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/api/zab_harness.h"

namespace zoq::apitest {
namespace {

// Three classes of four 3-category items in two groups (simulated, 200 a group). Fitted with the
// items' probabilities shared by the groups, one of them, item 2's second answer in class 2,
// goes to 0 only once two others it was first tried beside have left the boundary.
zab_problem groups_problem() {
  std::ifstream in(std::string(ZOQ_TEST_DATA_DIR) + "/boundary_groups.csv");
  std::string line;
  std::getline(in, line);
  std::vector<std::vector<int>> rows;
  while (std::getline(in, line)) {
    std::stringstream ss(line);
    std::vector<int> v;
    for (std::string f; std::getline(ss, f, ',');) v.push_back(std::stoi(f));
    rows.push_back(v);
  }
  zab_problem p;
  p.nci = 4;
  p.nrc = {3, 3, 3, 3};
  p.nrcmax = 3;
  p.nc = 3;
  p.nstr = 2;
  p.nkase = static_cast<int32_t>(rows.size());
  p.y.assign(size_t(p.nkase) * p.nci, 0);
  for (int i = 0; i < p.nkase; ++i) {
    p.strata.push_back(rows[size_t(i)][0]);
    for (int j = 0; j < p.nci; ++j) p.y[size_t(i) + size_t(p.nkase) * j] = rows[size_t(i)][size_t(j + 1)];
  }
  p.random_starts = 0xFF;
  p.seed = 7;
  p.nstarts = 10;
  p.criterion = 1e-6;
  p.skip_beta_tests = 0xFF;
  return p;
}

// The model with one set of item-response probabilities for both groups, in its own terms.
struct shared_model {
  const zab_problem& p;
  std::vector<double> gamma;  // (c, g)
  std::vector<double> rho;    // p.ri(j, c, k, 1)
  std::vector<char> held;     // cell (j, c, k) at 0: j - 1 + nci (c - 1 + nc (k - 1))
  bool tie_gamma = false;     // class sizes held equal across the groups
  // Category k of item j's rows in group 2 is category perm[j][k] of the shared row (none:
  // the same category).
  std::vector<std::vector<int>> perm;
  // Row (j, c)'s category fixed at its value (0: none), at j - 1 + nci (c - 1); in the rows of
  // a tie, that category is one parameter of both rows instead.
  std::vector<int> fixed_cat;
  std::vector<std::pair<int, int>> ties;

  int fixed_at(int j, int c) const { return fixed_cat.empty() ? 0 : fixed_cat[size_t(j - 1 + p.nci * (c - 1))]; }
  bool tied(int j, int c) const {
    for (const auto& [a, b] : ties)
      if (a == j - 1 + p.nci * (c - 1) || b == j - 1 + p.nci * (c - 1)) return true;
    return false;
  }

  double cell(int j, int c, int k) const { return rho[p.ri(j, c, k)]; }
  int shared_cat(int g, int j, int k) const {
    return g == 2 && !perm.empty() && !perm[size_t(j - 1)].empty() ? perm[size_t(j - 1)][size_t(k - 1)] : k;
  }
  // Cell (j, c, k) of group g's row.
  double cell(int j, int c, int k, int g) const { return cell(j, c, shared_cat(g, j, k)); }
  bool cell_held(int j, int c, int k) const {
    return held[size_t(j - 1 + p.nci * (c - 1 + p.nc * (k - 1)))] != 0;
  }
  // The cells of row (j, c) neither fixed nor held; the last of them takes what the others leave.
  std::vector<int> free_cells(int j, int c) const {
    std::vector<int> out;
    for (int k = 1; k <= 3; ++k)
      if (k != fixed_at(j, c) && !cell_held(j, c, k)) out.push_back(k);
    return out;
  }
  // A row with one free cell or none has no free direction: no standard errors at all.
  bool row_held(int j, int c) const { return free_cells(j, c).size() <= 1; }

  // Posteriors of case i (unnormalised) and their sum.
  double joint(int i, const std::vector<double>& r, std::vector<double>& post) const {
    const int g = p.strata[size_t(i)];
    double s = 0.0;
    post.assign(size_t(p.nc), 0.0);
    for (int c = 1; c <= p.nc; ++c) {
      double v = gamma[size_t(c - 1 + p.nc * (g - 1))];
      for (int j = 1; j <= p.nci; ++j)
        v *= r[p.ri(j, c, shared_cat(g, j, p.y[size_t(i) + size_t(p.nkase) * (j - 1)]))];
      s += post[size_t(c - 1)] = v;
    }
    return s;
  }
  double loglik() const {
    std::vector<double> post;
    double ll = 0.0;
    for (int i = 0; i < p.nkase; ++i) ll += std::log(joint(i, rho, post));
    return ll;
  }

  // Expected counts of one E-step at rho `r`: class totals by group, answers by cell.
  void counts(const std::vector<double>& r, std::vector<double>& gsum, std::vector<double>& rsum) const {
    gsum.assign(size_t(p.nc) * p.nstr, 0.0);
    rsum.assign(p.n_rho(), 0.0);
    std::vector<double> post;
    for (int i = 0; i < p.nkase; ++i) {
      const double s = joint(i, r, post);
      for (int c = 1; c <= p.nc; ++c) {
        const double q = post[size_t(c - 1)] / s;
        gsum[size_t(c - 1 + p.nc * (p.strata[size_t(i)] - 1))] += q;
        for (int j = 1; j <= p.nci; ++j)
          rsum[p.ri(j, c, shared_cat(p.strata[size_t(i)], j, p.y[size_t(i) + size_t(p.nkase) * (j - 1)]))] += q;
      }
    }
  }
  // EM to a largest change of 1e-13: cells at 0 stay there.
  void em() {
    std::vector<double> gsum, rsum;
    for (int it = 0; it < 100000; ++it) {
      counts(rho, gsum, rsum);
      double change = 0.0;
      if (tie_gamma)
        for (int c = 0; c < p.nc; ++c) gsum[size_t(c)] = gsum[size_t(c + p.nc)] += gsum[size_t(c)];
      for (int g = 1; g <= p.nstr; ++g) {
        double n = 0.0;
        for (int c = 1; c <= p.nc; ++c) n += gsum[size_t(c - 1 + p.nc * (g - 1))];
        for (int c = 1; c <= p.nc; ++c) {
          double& v = gamma[size_t(c - 1 + p.nc * (g - 1))];
          const double nv = gsum[size_t(c - 1 + p.nc * (g - 1))] / n;
          change = std::max(change, std::fabs(nv - v));
          v = nv;
        }
      }
      for (const auto& [a, b] : ties) {
        const int f = fixed_cat[size_t(a)];
        double n = 0.0, v = 0.0;
        for (int row : {a, b})
          for (int k = 1; k <= 3; ++k) {
            const double x = rsum[p.ri(row % p.nci + 1, row / p.nci + 1, k)];
            n += x;
            v += k == f ? x : 0.0;
          }
        change = std::max(change, std::fabs(v / n - rho[p.ri(a % p.nci + 1, a / p.nci + 1, f)]));
        for (int row : {a, b}) rho[p.ri(row % p.nci + 1, row / p.nci + 1, f)] = v / n;
      }
      for (int j = 1; j <= p.nci; ++j)
        for (int c = 1; c <= p.nc; ++c) {
          // The free cells share what a fixed or tied one leaves.
          const int f = fixed_at(j, c);
          const double room = f == 0 ? 1.0 : 1.0 - cell(j, c, f);
          double n = 0.0;
          for (int k = 1; k <= 3; ++k) n += k == f ? 0.0 : rsum[p.ri(j, c, k)];
          for (int k = 1; k <= 3; ++k) {
            if (k == f) continue;
            const double nv = room * rsum[p.ri(j, c, k)] / n;
            change = std::max(change, std::fabs(nv - rho[p.ri(j, c, k)]));
            rho[p.ri(j, c, k)] = nv;
          }
        }
      if (change < 1e-13) return;
    }
    FAIL() << "the oracle's EM did not converge";
  }
  // The factor one EM step multiplies cell (j, c, k) by, from just above 0.
  double factor_at_zero(int j, int c, int k) const {
    const double eps = 1e-10;
    std::vector<double> r = rho;
    int big = k == 1 ? 2 : 1;
    for (int m = 1; m <= 3; ++m)
      if (m != k && r[p.ri(j, c, m)] > r[p.ri(j, c, big)]) big = m;
    r[p.ri(j, c, big)] -= eps - r[p.ri(j, c, k)];
    r[p.ri(j, c, k)] = eps;
    std::vector<double> gsum, rsum;
    counts(r, gsum, rsum);
    return rsum[p.ri(j, c, k)] / (rsum[p.ri(j, c, 1)] + rsum[p.ri(j, c, 2)] + rsum[p.ri(j, c, 3)]) / eps;
  }

  // Free parameters: each group's log-odds of classes 2.. against class 1, then the log-odds of
  // each row's free cells against its last free one.
  std::vector<double> pack() const {
    std::vector<double> t;
    for (int g = 1; g <= (tie_gamma ? 1 : p.nstr); ++g)
      for (int c = 2; c <= p.nc; ++c)
        t.push_back(std::log(gamma[size_t(c - 1 + p.nc * (g - 1))] / gamma[size_t(p.nc * (g - 1))]));
    for (int j = 1; j <= p.nci; ++j)
      for (int c = 1; c <= p.nc; ++c) {
        const std::vector<int> free = free_cells(j, c);
        for (size_t k = 0; k + 1 < free.size(); ++k)
          t.push_back(std::log(cell(j, c, free[k]) / cell(j, c, free.back())));
      }
    for (const auto& tie : ties) {
      const double v = cell(tie.first % p.nci + 1, tie.first / p.nci + 1, fixed_cat[size_t(tie.first)]);
      t.push_back(std::log(v / (1.0 - v)));
    }
    return t;
  }
  shared_model at(const std::vector<double>& t) const {
    shared_model m = *this;
    size_t a = 0;
    for (int g = 1; g <= p.nstr; ++g) {
      if (tie_gamma && g > 1) a -= size_t(p.nc - 1);
      double s = 1.0;
      std::vector<double> e(size_t(p.nc), 1.0);
      for (int c = 2; c <= p.nc; ++c) s += e[size_t(c - 1)] = std::exp(t[a++]);
      for (int c = 1; c <= p.nc; ++c) m.gamma[size_t(c - 1 + p.nc * (g - 1))] = e[size_t(c - 1)] / s;
    }
    for (size_t i = 0; i < ties.size(); ++i) {
      const double v = 1.0 / (1.0 + std::exp(-t[t.size() - ties.size() + i]));
      for (int row : {ties[i].first, ties[i].second})
        m.rho[p.ri(row % p.nci + 1, row / p.nci + 1, fixed_cat[size_t(row)])] = v;
    }
    for (int j = 1; j <= p.nci; ++j)
      for (int c = 1; c <= p.nc; ++c) {
        const std::vector<int> free = free_cells(j, c);
        if (free.size() <= 1) continue;
        const int f = fixed_at(j, c);
        const double room = f == 0 ? 1.0 : 1.0 - m.cell(j, c, f);
        double s = 1.0;
        std::vector<double> e(4, 0.0);
        for (size_t k = 0; k + 1 < free.size(); ++k) s += e[size_t(free[k])] = std::exp(t[a++]);
        e[size_t(free.back())] = 1.0;
        for (int k : free) m.rho[p.ri(j, c, k)] = room * e[size_t(k)] / s;
      }
    return m;
  }

  // Standard errors by the delta method over the inverse of the numerical Hessian of the
  // log-likelihood in the free parameters: gamma (c, g), then rho (j, c, k).
  void standard_errors(std::vector<double>& gamma_se, std::vector<double>& rho_se) const {
    const std::vector<double> t0 = pack();
    const int n = int(t0.size());
    const double h = 1e-3;  // rounding of the log-likelihood swamps a smaller step
    auto f = [&](const std::vector<double>& t) { return at(t).loglik(); };
    Eigen::MatrixXd hess(n, n);
    for (int a = 0; a < n; ++a)
      for (int b = a; b < n; ++b) {
        auto shifted = [&](double da, double db) {
          std::vector<double> t = t0;
          t[size_t(a)] += da;
          t[size_t(b)] += db;
          return f(t);
        };
        hess(a, b) = hess(b, a) =
            -(shifted(h, h) - shifted(h, -h) - shifted(-h, h) + shifted(-h, -h)) / (4.0 * h * h);
      }
    const Eigen::MatrixXd cov = hess.inverse();
    auto se_of = [&](const std::function<double(const shared_model&)>& fn) {
      Eigen::VectorXd d(n);
      for (int a = 0; a < n; ++a) {
        std::vector<double> up = t0, dn = t0;
        up[size_t(a)] += h;
        dn[size_t(a)] -= h;
        d(a) = (fn(at(up)) - fn(at(dn))) / (2.0 * h);
      }
      return std::sqrt(d.dot(cov * d));
    };
    gamma_se.assign(size_t(p.nc) * p.nstr, 0.0);
    for (size_t c = 0; c < gamma_se.size(); ++c)
      gamma_se[c] = se_of([&](const shared_model& m) { return m.gamma[c]; });
    rho_se.assign(p.n_rho() / size_t(p.nstr), -1.0);
    for (int j = 1; j <= p.nci; ++j)
      for (int c = 1; c <= p.nc; ++c)
        for (int k = 1; k <= 3 && !row_held(j, c); ++k)
          if (!cell_held(j, c, k) && (k != fixed_at(j, c) || tied(j, c)))
            rho_se[p.ri(j, c, k)] = se_of([&](const shared_model& m) { return m.cell(j, c, k); });
  }
  // The standard error of cell (j, c, k) of group g's row.
  double rho_se_of(const std::vector<double>& rho_se, int j, int c, int k, int g) const {
    return rho_se[p.ri(j, c, shared_cat(g, j, k))];
  }
};

// The oracle of a fit: its probabilities below 1e-4 set to 0 and held there, every estimate
// taken on to the maximum with them there.
shared_model settled_oracle(const zab_problem& fit, bool tie_gamma = false,
                            std::vector<std::vector<int>> perm = {}, std::vector<int> fixed_cat = {},
                            std::vector<std::pair<int, int>> ties = {}) {
  shared_model m{fit,       fit.gamma, std::vector<double>(fit.rho.begin(), fit.rho.begin() + long(fit.n_rho() / 2)),
                 std::vector<char>(size_t(fit.nci * fit.nc * 3), 0), tie_gamma, std::move(perm), std::move(fixed_cat),
                 std::move(ties)};
  for (int j = 1; j <= fit.nci; ++j)
    for (int c = 1; c <= fit.nc; ++c)
      for (int k = 1; k <= 3; ++k)
        if (m.cell(j, c, k) < 1e-4) {
          m.held[size_t(j - 1 + fit.nci * (c - 1 + fit.nc * (k - 1)))] = 1;
          double& big = m.rho[fit.ri(j, c, k == 3 ? 1 : 3)];
          big += m.rho[fit.ri(j, c, k)];
          m.rho[fit.ri(j, c, k)] = 0.0;
        }
  m.em();
  return m;
}

// The fit's standard errors against the oracle's: missing in the cells it holds and the rows with
// no free direction left, the others to 1e-4 of their size.
void expect_oracle_errors(const zab_problem& p, const shared_model& m) {
  std::vector<double> gamma_se, rho_se;
  m.standard_errors(gamma_se, rho_se);
  for (size_t c = 0; c < gamma_se.size(); ++c)
    EXPECT_NEAR(p.gamma_se[c], gamma_se[c], 1e-4 * gamma_se[c]) << "gamma " << c;
  for (int g = 1; g <= 2; ++g)
    for (int j = 1; j <= p.nci; ++j)
      for (int c = 1; c <= p.nc; ++c)
        for (int k = 1; k <= 3; ++k) {
          const double want = m.rho_se_of(rho_se, j, c, k, g), got = p.rho_se[p.ri(j, c, k, g)];
          const bool fixed = k == m.fixed_at(j, c) && !m.tied(j, c);
          if (m.cell_held(j, c, m.shared_cat(g, j, k))) {
            EXPECT_EQ(got, -1.0) << j << c << k << g;
          } else if (m.row_held(j, c) && !fixed) {
            // Nothing left to move it: at 1 it lies on the boundary, elsewhere the codes and the
            // held cells determine it.
            const double v = p.rho[p.ri(j, c, k, g)];
            EXPECT_EQ(got, v >= 1e-6 && v <= 1.0 - 1e-6 ? -2.0 : -1.0) << j << c << k << g;
          } else if (!fixed) {
            EXPECT_NEAR(got, want, 1e-4 * want) << j << c << k << g;
          }
        }
}

// One model written two ways: the same maximum, and the same standard errors to 1e-6.
void expect_same_fit(const zab_problem& labels, const zab_problem& shared) {
  ASSERT_NEAR(labels.loglik, shared.loglik, 1e-8);
  for (size_t c = 0; c < shared.gamma_se.size(); ++c)
    EXPECT_NEAR(labels.gamma_se[c], shared.gamma_se[c], 1e-6 * shared.gamma_se[c]) << c;
  for (size_t k = 0; k < shared.rho_se.size(); ++k) {
    ASSERT_NEAR(labels.rho[k], shared.rho[k], 1e-6) << k;
    if (shared.rho_se[k] < 0.0) EXPECT_EQ(labels.rho_se[k], shared.rho_se[k]) << k;
    else EXPECT_NEAR(labels.rho_se[k], shared.rho_se[k], 1e-6 * shared.rho_se[k]) << k;
  }
}

TEST(RunZabBoundaryGroups, SharedRowsHoldEveryProbabilityWhoseMaximumIsZero) {
  zab_problem p = groups_problem();
  p.rho_equal_across_strata = 0xFF;
  ASSERT_TRUE(p.run()) << p.message();
  ASSERT_EQ(p.converged, 0xFF);
  ASSERT_EQ(p.se_valid, 0xFF);
  const shared_model m = settled_oracle(p);
  // Each probability set to 0 has its maximum there: the likelihood falls as it leaves 0.
  int zeros = 0;
  for (int j = 1; j <= p.nci; ++j)
    for (int c = 1; c <= p.nc; ++c)
      for (int k = 1; k <= 3; ++k)
        if (m.cell(j, c, k) == 0.0) {
          ++zeros;
          EXPECT_LT(m.factor_at_zero(j, c, k), 1.0) << j << c << k;
        }
  ASSERT_EQ(zeros, 5);
  EXPECT_EQ(m.cell(2, 2, 2), 0.0);  // the one first sent back
  expect_oracle_errors(p, m);
}

// The same model written as equality labels across the groups, each cell of group 1 tied to
// the same cell of group 2, holds the same rows and prints the same standard errors; so does it
// with labels on every category of each row but one (the last, or the first), left free, which
// the rows' sums hold equal too.
TEST(RunZabBoundaryGroups, LabelsAcrossTheGroupsGiveTheStandardErrorsOfSharedRows) {
  zab_problem shared = groups_problem();
  shared.rho_equal_across_strata = 0xFF;
  ASSERT_TRUE(shared.run()) << shared.message();
  for (int free_cat : {0, 3, 1}) {
    SCOPED_TRACE(free_cat);
    zab_problem labels = groups_problem();
    labels.shape();
    for (int g = 1; g <= 2; ++g)
      for (int j = 1; j <= labels.nci; ++j)
        for (int c = 1; c <= labels.nc; ++c)
          for (int k = 1; k <= 3; ++k)
            if (k != free_cat) labels.rho_restrictions[labels.ri(j, c, k, g)] = int32_t(2 + labels.ri(j, c, k));
    labels.call();
    ASSERT_EQ(labels.error_flag, 0) << labels.message();
    ASSERT_EQ(labels.se_valid, 0xFF);
    expect_same_fit(labels, shared);
  }
}

// Class sizes held equal across the groups (one label per class over both groups' rows) under
// shared rows: the standard errors are those of the exact information of that model.
TEST(RunZabBoundaryGroups, ClassSizesTiedAcrossGroupsWithSharedRows) {
  zab_problem p = groups_problem();
  p.rho_equal_across_strata = 0xFF;
  p.shape();
  for (int g = 0; g < 2; ++g)
    for (int c = 0; c < p.nc; ++c) p.gamma_restrictions[size_t(c + p.nc * g)] = 2 + c;
  p.call();
  ASSERT_EQ(p.error_flag, 0) << p.message();
  ASSERT_EQ(p.se_valid, 0xFF);
  ASSERT_EQ(p.gamma[0], p.gamma[3]);
  shared_model m = settled_oracle(p, true);
  expect_oracle_errors(p, m);
}

// Items 1 and 3 held equal in each class (labels on every category) under shared rows, and the
// same model written with labels across the groups: the same standard errors.
TEST(RunZabBoundaryGroups, ItemsHeldEqualWithSharedRowsAsWithLabelsAcrossGroups) {
  auto tie = [](int c, int k) { return 2 + (c - 1) + 3 * (k - 1); };
  zab_problem shared = groups_problem();
  shared.rho_equal_across_strata = 0xFF;
  shared.shape();
  zab_problem labels = groups_problem();
  labels.shape();
  for (int g = 1; g <= 2; ++g)
    for (int j = 1; j <= 4; ++j)
      for (int c = 1; c <= 3; ++c)
        for (int k = 1; k <= 3; ++k) {
          const bool tied = j == 1 || j == 3;
          if (tied) shared.rho_restrictions[shared.ri(j, c, k, g)] = tie(c, k);
          labels.rho_restrictions[labels.ri(j, c, k, g)] =
              tied ? tie(c, k) : int32_t(100 + labels.ri(j, c, k));
        }
  shared.call();
  labels.call();
  ASSERT_EQ(shared.error_flag, 0) << shared.message();
  ASSERT_EQ(labels.error_flag, 0) << labels.message();
  ASSERT_EQ(shared.se_valid, 0xFF);
  ASSERT_EQ(labels.se_valid, 0xFF);
  expect_same_fit(labels, shared);
}

// Labels that put a row's categories in another order in group 2: item 2's first two swapped,
// item 4's free category second in group 1 and last in group 2, group 2's answers recoded to
// match. The standard errors are those of the exact information of the model whose group 2
// rows are group 1's reordered.
TEST(RunZabBoundaryGroups, LabelsPermutedAcrossCategoriesBetweenGroups) {
  const std::vector<std::vector<int>> perm = {{}, {2, 1, 3}, {}, {3, 1, 2}};
  zab_problem p = groups_problem();
  for (int i = 0; i < p.nkase; ++i)
    for (int j = 1; j <= p.nci; ++j) {
      int& y = p.y[size_t(i) + size_t(p.nkase) * size_t(j - 1)];
      if (p.strata[size_t(i)] != 2 || perm[size_t(j - 1)].empty()) continue;
      for (int k = 1; k <= 3; ++k)
        if (perm[size_t(j - 1)][size_t(k - 1)] == y) {
          y = k;
          break;
        }
    }
  p.shape();
  for (int g = 1; g <= 2; ++g)
    for (int j = 1; j <= p.nci; ++j)
      for (int c = 1; c <= p.nc; ++c)
        for (int k = 1; k <= 3; ++k) {
          // Group 2's cell k carries the label of group 1's cell perm(k).
          const int k1 = g == 2 && !perm[size_t(j - 1)].empty() ? perm[size_t(j - 1)][size_t(k - 1)] : k;
          if (!(j == 4 && k1 == 2)) p.rho_restrictions[p.ri(j, c, k, g)] = int32_t(2 + p.ri(j, c, k1));
        }
  p.call();
  ASSERT_EQ(p.error_flag, 0) << p.message();
  ASSERT_EQ(p.converged, 0xFF);
  ASSERT_EQ(p.se_valid, 0xFF);
  const shared_model m = settled_oracle(p, false, perm);
  expect_oracle_errors(p, m);
}

// Rows with one value of three fixed and two free, and the first answers of two rows held
// equal by one label (the others free), under shared rows: the standard errors are those of the
// exact information of that model.
TEST(RunZabBoundaryGroups, RowsWithAValueFixedOrTiedAndTheOthersFree) {
  zab_problem p = groups_problem();
  p.rho_equal_across_strata = 0xFF;
  p.random_starts = 0;  // the fixed values are those of START=
  p.shape();
  const auto row = [&](int j, int c) { return j - 1 + p.nci * (c - 1); };
  std::vector<int> fixed_cat(size_t(p.nci * p.nc), 0);
  fixed_cat[size_t(row(1, 1))] = 1;
  fixed_cat[size_t(row(3, 2))] = 2;
  fixed_cat[size_t(row(4, 3))] = 3;
  fixed_cat[size_t(row(1, 2))] = fixed_cat[size_t(row(2, 2))] = 1;
  const std::vector<std::pair<int, int>> ties = {{row(1, 2), row(2, 2)}};
  for (int g = 1; g <= 2; ++g)
    for (int j = 1; j <= p.nci; ++j)
      for (int c = 1; c <= p.nc; ++c)
        if (const int f = fixed_cat[size_t(row(j, c))]; f != 0)
          p.rho_restrictions[p.ri(j, c, f, g)] = (c == 2 && j <= 2) ? 2 : 0;
  p.call();
  ASSERT_EQ(p.error_flag, 0) << p.message();
  ASSERT_EQ(p.converged, 0xFF);
  ASSERT_EQ(p.se_valid, 0xFF);
  ASSERT_EQ(p.rho[p.ri(1, 2, 1)], p.rho[p.ri(2, 2, 1)]);
  expect_oracle_errors(p, settled_oracle(p, false, {}, fixed_cat, ties));

  // The same model written with labels across the groups.
  zab_problem labels = groups_problem();
  labels.random_starts = 0;
  labels.shape();
  for (int g = 1; g <= 2; ++g)
    for (int j = 1; j <= p.nci; ++j)
      for (int c = 1; c <= p.nc; ++c)
        for (int k = 1; k <= 3; ++k) {
          const int code = p.rho_restrictions[p.ri(j, c, k, g)];
          labels.rho_restrictions[labels.ri(j, c, k, g)] = code == 1 ? int32_t(3 + labels.ri(j, c, k)) : code;
        }
  labels.call();
  ASSERT_EQ(labels.error_flag, 0) << labels.message();
  ASSERT_EQ(labels.se_valid, 0xFF);
  expect_same_fit(labels, p);
}

}  // namespace
}  // namespace zoq::apitest
