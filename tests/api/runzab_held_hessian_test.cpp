// Standard errors of restricted models, fitted through runzab from simulated data, against the
// inverse of a brute-force Hessian of the log-likelihood in the free coordinates that only the
// values at the boundary leave (held_hessian.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "tests/api/held_hessian.h"
#include "tests/api/zab_harness.h"

namespace zoq::apitest {
namespace {

// The model the answers are drawn from, in the layouts of zab_problem.
struct truth {
  std::vector<double> gamma, rho, beta;
};

struct se_case {
  const char* name;
  int nc, nstr, ncov;
  std::vector<int> nrc;
  bool measurement;  // MEASUREMENT GROUP
  std::function<void(zab_problem&, truth&)> edit;   // the truth before the draw
  std::function<void(zab_problem&)> codes;          // the restrictions
  int min_held;                                     // values the boundary must hold at least
  uint64_t seed = 41;
};

// A row of rho (j, c, g 1-based) set to `v`.
void set_row(const zab_problem& p, std::vector<double>& rho, int j, int c, int g, std::vector<double> v) {
  for (size_t k = 0; k < v.size(); ++k) rho[p.ri(j, c, int(k) + 1, g)] = v[k];
}
void code_row(zab_problem& p, int j, int c, int g, std::vector<int32_t> v) {
  for (size_t k = 0; k < v.size(); ++k) p.rho_restrictions[p.ri(j, c, int(k) + 1, g)] = v[k];
}
void code_gamma(zab_problem& p, int g, std::vector<int32_t> v) {
  for (size_t c = 0; c < v.size(); ++c) p.gamma_restrictions[c + size_t(p.nc) * (g - 1)] = v[c];
}

// Well separated classes: class c favours category (c + j) of item j; in group g the classes'
// sizes turn by g.
truth default_truth(const zab_problem& p) {
  truth t;
  t.gamma.assign(p.n_gamma(), 0.0);
  const double sizes[] = {0.45, 0.33, 0.22, 0.15};
  for (int g = 0; g < p.nstr; ++g) {
    double s = 0.0;
    for (int c = 0; c < p.nc; ++c) s += t.gamma[size_t(c + p.nc * g)] = sizes[(c + g) % 4];
    for (int c = 0; c < p.nc; ++c) t.gamma[size_t(c + p.nc * g)] /= s;
  }
  t.rho.assign(p.n_rho(), 0.0);
  for (int g = 1; g <= p.nstr; ++g)
    for (int j = 1; j <= p.nci; ++j)
      for (int c = 1; c <= p.nc; ++c) {
        const int n = p.nrc[size_t(j - 1)];
        double s = 0.0;
        for (int k = 1; k <= n; ++k) s += t.rho[p.ri(j, c, k, g)] = k == 1 + (c + j) % n ? 3.0 : 0.4 + 0.1 * k;
        for (int k = 1; k <= n; ++k) t.rho[p.ri(j, c, k, g)] /= s;
      }
  // With covariates: intercepts from the sizes, slope 1 for class 2 and -0.8 for class 3.
  t.beta.assign(p.n_beta(), 0.0);
  const int nx = p.ncov + 1;
  for (int g = 0; g < p.nstr && p.ncov > 0; ++g)
    for (int c = 0; c < p.nc; ++c) {
      t.beta[size_t(nx * (c + p.nc * g))] = std::log(t.gamma[size_t(c + p.nc * g)] / t.gamma[size_t(p.nc * g)]);
      if (c > 0) t.beta[size_t(1 + nx * (c + p.nc * g))] = c == 1 ? 1.0 : -0.8;
    }
  return t;
}

zab_problem drawn(const se_case& sc, int n, uint64_t seed) {
  zab_problem p;
  p.nci = int32_t(sc.nrc.size());
  p.nrc = sc.nrc;
  p.nrcmax = *std::max_element(sc.nrc.begin(), sc.nrc.end());
  p.nc = sc.nc;
  p.nstr = sc.nstr;
  p.ncov = sc.ncov;
  p.nkase = n;
  p.rho_equal_across_strata = sc.measurement ? 0xFF : 0;
  p.maxiter = 20000;
  p.criterion = 1e-11;
  p.no_class_sort = 0xFF;
  truth t = default_truth(p);
  if (sc.edit) sc.edit(p, t);
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::normal_distribution<double> z(0.0, 1.0);
  p.strata.resize(size_t(n));
  p.cov.assign(size_t(n) * p.ncov, 0.0);
  p.y.assign(size_t(n) * p.nci, 0);
  const int nx = p.ncov + 1;
  for (int i = 0; i < n; ++i) {
    const int g = 1 + i % p.nstr;
    p.strata[size_t(i)] = g;
    std::vector<double> x(size_t(nx), 1.0), pr(size_t(p.nc));
    for (int k = 1; k < nx; ++k) x[size_t(k)] = p.cov[size_t(i) + size_t(n) * (k - 1)] = z(rng);
    double s = 0.0;
    for (int c = 0; c < p.nc; ++c) {
      if (p.ncov == 0) {
        pr[size_t(c)] = t.gamma[size_t(c + p.nc * (g - 1))];
        continue;
      }
      double eta = 0.0;
      for (int k = 0; k < nx; ++k) eta += x[size_t(k)] * t.beta[size_t(k + nx * (c + p.nc * (g - 1)))];
      s += pr[size_t(c)] = std::exp(eta);
    }
    if (p.ncov > 0)
      for (double& v : pr) v /= s;
    double w = u(rng);
    int c = 0;
    while (c + 1 < p.nc && (w -= pr[size_t(c)]) > 0.0) ++c;
    for (int j = 1; j <= p.nci; ++j) {
      double v = u(rng);
      int k = 1;
      while (k < p.nrc[size_t(j - 1)] && (v -= t.rho[p.ri(j, c + 1, k, g)]) > 0.0) ++k;
      p.y[size_t(i) + size_t(n) * (j - 1)] = k;
    }
  }
  p.shape();
  // Started from the truth, with its zeros lifted off 0 so that the fit finds them.
  p.gamma_start = t.gamma;
  p.beta_start = t.beta;
  p.rho_start = t.rho;
  for (int g = 1; g <= p.nstr; ++g)
    for (int j = 1; j <= p.nci; ++j)
      for (int c = 1; c <= p.nc; ++c) {
        double s = 0.0;
        for (int k = 1; k <= p.nrc[size_t(j - 1)]; ++k) s += p.rho_start[p.ri(j, c, k, g)] += 0.01;
        for (int k = 1; k <= p.nrc[size_t(j - 1)]; ++k) p.rho_start[p.ri(j, c, k, g)] /= s;
      }
  if (sc.codes) sc.codes(p);
  return p;
}

std::vector<se_case> cases() {
  return {
      // Labels across groups on part of a row's categories, in another order, and the same
      // category of two rows.
      {"labels_on_some_categories_across_groups", 3, 2, 0, {2, 3, 4, 3, 2}, false, nullptr,
       [](zab_problem& p) {
         for (int g : {1, 2}) code_row(p, 2, 1, g, {3, 4, 1});
         code_row(p, 3, 2, 1, {5, 6, 1, 1});
         code_row(p, 3, 2, 2, {6, 5, 1, 1});
         code_row(p, 4, 3, 1, {7, 1, 1});
         code_row(p, 4, 1, 2, {7, 1, 1});
       },
       0},
      // One set of rows for both groups, class sizes tied in both, two categories of a row
      // held equal.
      {"measurement_group_with_class_sizes_tied", 3, 2, 0, {2, 3, 4, 3}, true, nullptr,
       [](zab_problem& p) {
         for (int g : {1, 2}) {
           code_gamma(p, g, {2, 3, 4});
           code_row(p, 3, 3, g, {5, 5, 1, 1});
         }
       },
       0},
      // A covariate beside labels on some categories of the rows.
      {"covariate_with_labels_on_some_categories", 3, 1, 1, {3, 2, 4, 3, 3}, false, nullptr,
       [](zab_problem& p) {
         code_row(p, 1, 1, 1, {2, 3, 1});
         code_row(p, 4, 2, 1, {2, 3, 1});
         code_row(p, 3, 3, 1, {4, 4, 1, 1});
       },
       0},
      // A binary item that one class never answers with its second category: the row holds
      // at the boundary, with a covariate and with groups.
      {"binary_row_at_0_with_a_covariate", 3, 1, 1, {2, 3, 4, 3, 2}, false,
       [](zab_problem& p, truth& t) { set_row(p, t.rho, 1, 1, 1, {1.0, 0.0}); },
       [](zab_problem& p) { code_row(p, 2, 2, 1, {2, 2, 1}); }, 2, 42},
      // Class sizes tied across groups on some classes only, the rest free: with groups of
      // their own rows, with MEASUREMENT GROUP, and over three groups with two labels.
      {"class_sizes_tied_on_one_class_across_groups", 3, 2, 0, {2, 3, 4, 3}, false,
       [](zab_problem& p, truth& t) {
         t.gamma = {0.4, 0.35, 0.25, 0.4, 0.2, 0.4};
         (void)p;
       },
       [](zab_problem& p) {
         for (int g : {1, 2}) code_gamma(p, g, {2, 1, 1});
       },
       0},
      {"class_sizes_tied_on_one_class_with_measurement_group", 3, 2, 0, {2, 3, 4, 3}, true,
       [](zab_problem& p, truth& t) {
         t.gamma = {0.4, 0.35, 0.25, 0.4, 0.2, 0.4};
         (void)p;
       },
       [](zab_problem& p) {
         for (int g : {1, 2}) code_gamma(p, g, {1, 2, 1});
       },
       0},
      {"class_sizes_tied_in_a_chain_over_three_groups", 3, 3, 0, {2, 3, 4, 3}, false,
       [](zab_problem& p, truth& t) {
         t.gamma = {0.4, 0.35, 0.25, 0.4, 0.2, 0.4, 0.3, 0.35, 0.35};
         (void)p;
       },
       [](zab_problem& p) {
         code_gamma(p, 1, {2, 3, 1});
         code_gamma(p, 2, {2, 1, 1});
         code_gamma(p, 3, {1, 3, 1});
       },
       0},
      // A row with a fixed value beside two free ones, and one beside three.
      {"fixed_value_beside_free_ones", 3, 1, 0, {2, 3, 4, 3}, false, nullptr,
       [](zab_problem& p) {
         code_row(p, 2, 2, 1, {1, 1, 0});
         code_row(p, 3, 1, 1, {1, 0, 1, 1});
       },
       0},
      // A cell at 0 in a row of three categories with groups, and in one of four with a
      // covariate: only the cell is held.
      {"cell_at_0_in_a_3_category_row_with_groups", 3, 2, 0, {2, 3, 4, 3}, false,
       [](zab_problem& p, truth& t) {
         for (int g : {1, 2}) set_row(p, t.rho, 2, 1, g, {0.7, 0.3, 0.0});
       },
       [](zab_problem& p) {
         for (int g : {1, 2}) code_row(p, 4, 3, g, {2, 3, 1});
       },
       1},
      {"cell_at_0_in_a_4_category_row_with_a_covariate", 3, 1, 1, {2, 3, 4, 3}, false,
       [](zab_problem& p, truth& t) { set_row(p, t.rho, 3, 2, 1, {0.0, 0.6, 0.2, 0.2}); },
       [](zab_problem& p) { code_row(p, 4, 1, 1, {2, 2, 1}); }, 1},
      // A cell whose maximum lies inside the row but near 0 (6.1e-4, the standard error ten
      // times as large): the EM creeps towards it, and the settle must leave it free.
      {"small_cell_inside_a_4_category_row", 3, 1, 0, {2, 3, 4, 3}, false,
       [](zab_problem& p, truth& t) { set_row(p, t.rho, 3, 2, 1, {0.001, 0.6, 0.2, 0.199}); },
       nullptr, 0, 47},
      // A free cell that START= puts at exactly 0, where the EM keeps it although the data
      // would raise it: it is held all the same, with four classes.
      {"free_cell_started_at_exactly_0", 4, 1, 0, {2, 3, 4, 3}, false, nullptr,
       [](zab_problem& p) {
         std::vector<double> row(3);
         for (int k = 1; k <= 3; ++k) row[size_t(k - 1)] = p.rho_start[p.ri(2, 1, k, 1)];
         row = {row[0] / (1.0 - row[1]), 0.0, row[2] / (1.0 - row[1])};
         set_row(p, p.rho_start, 2, 1, 1, row);
       },
       1},
      // Values the restrictions determine, which no free direction moves and which have no
      // standard error (-2): a free cell that labels fix through another row (1 - La - Lb with
      // La + Lb held to 0.8 by a fixed 0.2); a label that a row of fixed value settles, and
      // beside it a cell at 0 and the free cell that is left; two groups' class sizes under one
      // label once the third class is empty in that group (L, L, 0: each 0.5).
      {"free_cell_determined_through_another_row", 3, 1, 0, {3, 2, 3, 2, 2, 3}, false,
       [](zab_problem& p, truth& t) {
         for (int j : {1, 3}) set_row(p, t.rho, j, 3, 1, {0.5, 0.3, 0.2});
       },
       [](zab_problem& p) {
         code_row(p, 1, 3, 1, {2, 3, 1});
         code_row(p, 3, 3, 1, {2, 3, 0});
         set_row(p, p.rho_start, 1, 3, 1, {0.4, 0.4, 0.2});
         set_row(p, p.rho_start, 3, 3, 1, {0.4, 0.4, 0.2});
       },
       0},
      {"label_settled_beside_a_cell_at_0", 3, 1, 0, {3, 2, 3, 2, 2, 3}, false,
       [](zab_problem& p, truth& t) {
         set_row(p, t.rho, 1, 3, 1, {0.4, 0.0, 0.6});
         set_row(p, t.rho, 3, 3, 1, {0.4, 0.4, 0.2});
       },
       [](zab_problem& p) {
         code_row(p, 1, 3, 1, {2, 0, 1});  // held at 0 by its code
         code_row(p, 3, 3, 1, {2, 2, 0});
         set_row(p, p.rho_start, 1, 3, 1, {0.4, 0.0, 0.6});
         set_row(p, p.rho_start, 3, 3, 1, {0.4, 0.4, 0.2});
       },
       0},
      {"class_sizes_under_one_label_beside_an_empty_class", 3, 2, 0, {3, 2, 3, 2, 2, 3}, true,
       [](zab_problem& p, truth& t) {
         t.gamma = {0.4, 0.3, 0.3, 0.5, 0.5, 0.0};
         (void)p;
       },
       [](zab_problem& p) { code_gamma(p, 2, {2, 2, 1}); }, 1},
      // Tables past 2^31 - 1 cells, whose count wraps in 32 bits: 3^20 cells; two groups of
      // 3^19, with and without MEASUREMENT GROUP; 2^32 with a covariate. The information has one
      // row per free parameter whatever the table's size.
      {"table_of_3_to_the_20_cells", 2, 1, 0, std::vector<int>(20, 3), false, nullptr, nullptr,
       0},
      {"two_groups_of_3_to_the_19_cells", 2, 2, 0, std::vector<int>(19, 3), false, nullptr,
       nullptr, 0},
      {"two_groups_of_3_to_the_19_cells_measurement_group", 2, 2, 0, std::vector<int>(19, 3),
       true, nullptr, nullptr, 0},
      {"table_of_2_to_the_32_cells_with_a_covariate", 2, 1, 1, std::vector<int>(32, 2), false,
       nullptr, nullptr, 0},
  };
}

class RunZabHeldHessian : public ::testing::TestWithParam<se_case> {};

TEST_P(RunZabHeldHessian, ErrorsAreTheInverseHessianWithOnlyTheBoundaryHeld) {
  const se_case& sc = GetParam();
  zab_problem p = drawn(sc, 900 * sc.nstr, sc.seed);
  p.call();
  ASSERT_EQ(p.error_flag, 0) << p.message();
  ASSERT_EQ(p.converged, 0xFF);
  const std::array<int, 3> seen = expect_held_hessian(p, 1e-4);
  EXPECT_GT(seen[0], 0);
  EXPECT_GE(seen[1], sc.min_held);
  // No standard error of a value is the rounding-sized figure of the information's tolerance.
  auto not_the_tolerance = [](double se) { return se < 0.0 || se > 1e-4; };
  for (size_t k = 0; k < p.gamma_se.size(); ++k)
    EXPECT_TRUE(not_the_tolerance(p.gamma_se[k])) << "gamma " << k << ": " << p.gamma_se[k];
  for (int g = 1; g <= p.nstr; ++g)
    for (int c = 1; c <= p.nc; ++c)
      for (int j = 1; j <= p.nci; ++j)
        for (int k = 1; k <= p.nrc[size_t(j - 1)]; ++k) {
          const size_t at = p.ri(j, c, k, g);
          if (p.rho_restrictions[at] < 1) continue;
          EXPECT_TRUE(not_the_tolerance(p.rho_se[at])) << "rho " << at << ": " << p.rho_se[at];
        }
}

// Fits the EM stops well short of the maximum (CRITERION 1e-5, and started elsewhere than the
// truth): the estimates printed are the maximum, their scores by brute force a tiny fraction of
// a standard error from 0, and the standard errors those of the brute-force Hessian there; a
// second start reaching the same maximum prints the same estimates and standard errors.
std::vector<se_case> stopped_cases() {
  std::vector<se_case> out;
  for (const se_case& sc : cases()) {
    const std::string name = sc.name;
    if (name == "labels_on_some_categories_across_groups" ||
        name == "measurement_group_with_class_sizes_tied" ||
        name == "cell_at_0_in_a_3_category_row_with_groups" ||
        name == "small_cell_inside_a_4_category_row")
      out.push_back(sc);
  }
  return out;
}

class RunZabStoppedByEm : public ::testing::TestWithParam<se_case> {};

TEST_P(RunZabStoppedByEm, ErrorsAndEstimatesAreTheMaximums) {
  const se_case& sc = GetParam();
  std::vector<zab_problem> fits;
  for (double lift : {0.05, 0.2}) {
    zab_problem p = drawn(sc, 900 * sc.nstr, sc.seed);
    p.criterion = 1e-5;
    // Another start: every free row drawn towards the flat one.
    for (int g = 1; g <= p.nstr; ++g)
      for (int j = 1; j <= p.nci; ++j)
        for (int c = 1; c <= p.nc; ++c) {
          const int n = p.nrc[size_t(j - 1)];
          double s = 0.0;
          for (int k = 1; k <= n; ++k) s += p.rho_start[p.ri(j, c, k, g)] += lift;
          for (int k = 1; k <= n; ++k) p.rho_start[p.ri(j, c, k, g)] /= s;
        }
    p.call();
    ASSERT_EQ(p.error_flag, 0) << p.message();
    ASSERT_EQ(p.converged, 0xFF);
    const held_hessian_errors o = held_hessian(p);
    EXPECT_LT(o.worst_score, 1e-6) << "estimates short of the maximum, lift " << lift;
    expect_held_hessian(p, 1e-5);
    fits.push_back(p);
  }
  const zab_problem &a = fits[0], &b = fits[1];
  EXPECT_NEAR(a.loglik, b.loglik, 1e-9 * std::fabs(a.loglik));
  auto same = [](const std::vector<double>& x, const std::vector<double>& y, double rel, const char* what) {
    for (size_t k = 0; k < x.size(); ++k)
      EXPECT_NEAR(x[k], y[k], rel * std::max(std::fabs(y[k]), 1e-3)) << what << " at " << k;
  };
  same(a.gamma, b.gamma, 1e-6, "gamma");
  same(a.rho, b.rho, 1e-6, "rho");
  same(a.gamma_se, b.gamma_se, 1e-6, "gamma_se");
  same(a.rho_se, b.rho_se, 1e-6, "rho_se");
  same(a.beta_se, b.beta_se, 1e-6, "beta_se");
}

// The same fits with every frequency c (1e-4: the counts sum below 1, as proportions do; 1e6:
// variances of 1e-10, where anything added to them shows): the brute-force Hessian's errors at
// every scale, and those of c = 1 times 1/sqrt(c) once the library's own tolerance is taken off.
struct scaled_case {
  se_case sc;
  double c;
};

void PrintTo(const scaled_case& s, std::ostream* os) { *os << s.sc.name << " at " << s.c; }

std::vector<scaled_case> scaled_cases() {
  std::vector<scaled_case> out;
  for (const se_case& sc : cases()) {
    const std::string name = sc.name;
    if (name == "labels_on_some_categories_across_groups" ||
        name == "covariate_with_labels_on_some_categories" ||
        name == "class_sizes_tied_on_one_class_across_groups" ||
        name == "fixed_value_beside_free_ones" || name == "small_cell_inside_a_4_category_row")
      for (double c : {1e-4, 1e6}) out.push_back({sc, c});
  }
  return out;
}

class RunZabHeldHessianScaled : public ::testing::TestWithParam<scaled_case> {};

TEST_P(RunZabHeldHessianScaled, ErrorsFollowTheCountsAtEveryScale) {
  const se_case& sc = GetParam().sc;
  std::vector<zab_problem> fits;
  for (double c : {1.0, GetParam().c}) {
    zab_problem p = drawn(sc, 900 * sc.nstr, sc.seed);
    p.use_freq = 1;
    p.freq.assign(size_t(p.nkase), c);
    p.call();
    ASSERT_EQ(p.error_flag, 0) << p.message();
    ASSERT_EQ(p.converged, 0xFF);
    EXPECT_GT(expect_held_hessian(p, 1e-4)[0], 0) << "c = " << c;
    fits.push_back(p);
  }
  const zab_problem &one = fits[0], &scaled = fits[1];
  const double c = GetParam().c;
  auto same = [&](const std::vector<double>& a, const std::vector<double>& b, bool class_size,
                  const char* what) {
    const double tol = variance_tolerance(one, class_size);
    for (size_t k = 0; k < a.size(); ++k) {
      // Missing ones, and the marker of a fixed value or a category an item lacks (the root of
      // 1e-10), at every scale the same.
      if (!(a[k] > 1.0000001e-5)) {
        EXPECT_EQ(b[k], a[k]) << what << " at " << k;
        continue;
      }
      const double v1 = a[k] * a[k] - tol, vc = (b[k] * b[k] - tol) * c;
      if (v1 < 1e3 * tol) continue;  // the tolerance is most of it
      EXPECT_NEAR(std::sqrt(vc / v1), 1.0, 1e-7) << what << " at " << k << ": " << a[k] << " " << b[k];
    }
  };
  same(one.gamma_se, scaled.gamma_se, true, "gamma");
  same(one.rho_se, scaled.rho_se, false, "rho");
  same(one.beta_se, scaled.beta_se, false, "beta");
}

INSTANTIATE_TEST_SUITE_P(Models, RunZabHeldHessianScaled, ::testing::ValuesIn(scaled_cases()),
                         [](const ::testing::TestParamInfo<scaled_case>& info) {
                           return std::string(info.param.sc.name) +
                                  (info.param.c < 1.0 ? "_freq_1e_4" : "_freq_1e6");
                         });

INSTANTIATE_TEST_SUITE_P(Models, RunZabStoppedByEm, ::testing::ValuesIn(stopped_cases()),
                         [](const ::testing::TestParamInfo<se_case>& info) {
                           return std::string(info.param.name);
                         });

INSTANTIATE_TEST_SUITE_P(Models, RunZabHeldHessian, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<se_case>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace zoq::apitest
