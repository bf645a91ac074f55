// Values next to 0 whose maximum lies inside are printed at that maximum, not where the EM
// stopped. The data are each answer pattern's FREQ set to N times its probability under a
// chosen model, so that model is the maximum of the likelihood exactly, however small a value
// in it; the EM approaches such a value about as slowly as its step on it differs from 1 and
// meets its criterion far from it, so the Newton polish has to take it there. Checked at three
// scales of FREQ (the same point, standard errors times 1/sqrt(c)), under groups that share
// their rows, and with WEIGHT, against the model itself and the brute-force Hessian.
#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "tests/api/held_hessian.h"
#include "tests/api/zab_harness.h"

namespace zoq::apitest {
namespace {

constexpr int kItems = 6;
const std::vector<int32_t> kCats = {2, 2, 2, 2, 3, 3};

// Three classes; category 2 of item 2 has probability `small` in class 1.
struct truth {
  std::vector<double> gamma;         // (nc, nstr)
  std::vector<std::vector<double>> rows;  // [c * kItems + j]: the row's probabilities
};

truth model(double small, int groups) {
  truth t;
  t.gamma = {0.5, 0.2, 0.3};
  if (groups == 2) t.gamma.insert(t.gamma.end(), {0.35, 0.4, 0.25});
  t.rows = {{0.9, 0.1},  {1 - small, small}, {0.85, 0.15}, {0.9, 0.1},  {0.7, 0.2, 0.1}, {0.5, 0.3, 0.2},
            {0.6, 0.4},  {0.1, 0.9},         {0.7, 0.3},   {0.3, 0.7},  {0.3, 0.4, 0.3}, {0.1, 0.8, 0.1},
            {0.2, 0.8},  {0.3, 0.7},         {0.25, 0.75}, {0.15, 0.85}, {0.1, 0.3, 0.6}, {0.2, 0.2, 0.6}};
  return t;
}

// Every pattern of answers (categories from 1).
std::vector<std::vector<int>> answer_patterns() {
  std::vector<std::vector<int>> patterns{{}};
  for (int j = 0; j < kItems; ++j) {
    std::vector<std::vector<int>> longer;
    for (const auto& q : patterns)
      for (int r = 1; r <= kCats[size_t(j)]; ++r) {
        longer.push_back(q);
        longer.back().push_back(r);
      }
    patterns = longer;
  }
  return patterns;
}

// Every pattern of every group with FREQ (or WEIGHT) N times its probability; started at the
// model moved a little, the small cell at 1e-4.
zab_problem exact_problem(const truth& t, int groups, double n, bool weight, double& loglik) {
  zab_problem p;
  p.nci = kItems;
  p.nrc = kCats;
  p.nrcmax = 3;
  p.nc = 3;
  p.nstr = groups;
  p.rho_equal_across_strata = groups > 1 ? 0xFF : 0;
  p.maxiter = 20000;
  p.no_class_sort = 0xFF;
  (weight ? p.use_weight : p.use_freq) = 0xFF;
  const std::vector<std::vector<int>> patterns = answer_patterns();
  p.nkase = int32_t(patterns.size()) * groups;
  p.y.assign(size_t(p.nkase) * kItems, 0);
  p.strata.assign(size_t(p.nkase), 1);
  std::vector<double> counts(size_t(p.nkase));
  loglik = 0.0;
  for (int g = 0; g < groups; ++g)
    for (size_t k = 0; k < patterns.size(); ++k) {
      const size_t i = size_t(g) * patterns.size() + k;
      double prob = 0.0;
      for (int c = 0; c < 3; ++c) {
        double term = t.gamma[size_t(3 * g + c)];
        for (int j = 0; j < kItems; ++j) term *= t.rows[size_t(c * kItems + j)][size_t(patterns[k][size_t(j)] - 1)];
        prob += term;
      }
      for (int j = 0; j < kItems; ++j) p.y[i + size_t(p.nkase) * size_t(j)] = patterns[k][size_t(j)];
      p.strata[i] = g + 1;
      counts[i] = n * prob;
      loglik += n * prob * std::log(prob);
    }
  (weight ? p.weight : p.freq) = counts;
  p.shape();
  for (int g = 1; g <= groups; ++g)
    for (int c = 1; c <= 3; ++c) {
      p.gamma_start[size_t(c - 1 + 3 * (g - 1))] = t.gamma[size_t(c - 1 + 3 * (g - 1))];
      for (int j = 1; j <= kItems; ++j) {
        const std::vector<double>& row = t.rows[size_t((c - 1) * kItems + j - 1)];
        double sum = 0.0;
        for (int r = 1; r <= kCats[size_t(j - 1)]; ++r)
          sum += p.rho_start[p.ri(j, c, r, g)] = row[size_t(r - 1)] * (1.0 + 0.02 * ((j + c + r) % 3));
        for (int r = 1; r <= kCats[size_t(j - 1)]; ++r) p.rho_start[p.ri(j, c, r, g)] /= sum;
      }
      p.rho_start[p.ri(2, 1, 2, g)] = 1e-4;
      p.rho_start[p.ri(2, 1, 1, g)] = 1.0 - 1e-4;
    }
  return p;
}

// The designs every polish is checked under: plain FREQ, groups that share their rows, WEIGHT.
struct design {
  const char* what;
  int groups;
  bool weight;
};
constexpr design kDesigns[] = {{"FREQ", 1, false}, {"MEASUREMENT GROUP", 2, false}, {"WEIGHT", 1, true}};

TEST(RunZabPolish, SmallInteriorCellAtItsMaximumAtEveryScale) {
  constexpr double kSmall = 1e-6;
  for (const design& k : kDesigns) {
    SCOPED_TRACE(k.what);
    const truth t = model(kSmall, k.groups);
    std::vector<double> first_rho, first_se;
    for (const double scale : {1e-3, 1.0, 1e3}) {
      SCOPED_TRACE(scale);
      double loglik = 0.0;
      zab_problem p = exact_problem(t, k.groups, 1e6 * scale, k.weight, loglik);
      p.call();
      ASSERT_EQ(p.error_flag, 0) << p.message();
      ASSERT_EQ(p.converged, 0xFF) << p.message();
      // WEIGHT is scaled to sum to the cases.
      if (k.weight) loglik *= p.nkase / (1e6 * scale * k.groups);
      EXPECT_NEAR(p.loglik, loglik, 1e-12 * std::fabs(loglik));
      for (int c = 1; c <= 3; ++c)
        for (int j = 1; j <= kItems; ++j)
          for (int r = 1; r <= kCats[size_t(j - 1)]; ++r) {
            const double want = t.rows[size_t((c - 1) * kItems + j - 1)][size_t(r - 1)];
            const double got = p.rho[p.ri(j, c, r)];
            if (want == kSmall)
              EXPECT_NEAR(got, want, 1e-2 * want);
            else
              EXPECT_NEAR(got, want, 1e-8) << j << " " << c << " " << r;
          }
      const size_t cell = p.ri(2, 1, 2);
      ASSERT_GT(p.rho_se[cell], 0.0);
      // The oracle's differences of the log-likelihood are finest at the smallest counts (and
      // with one group of them, where its own scores agree with its differences to 1e-5).
      if (!k.weight && k.groups == 1 && scale == 1e-3) expect_held_hessian(p, 1e-3);
      // Scaled counts: the same point, standard errors times 1/sqrt(c) (the tolerance added to
      // every variance aside).
      if (first_rho.empty()) {
        first_rho = p.rho;
        first_se = p.rho_se;
        continue;
      }
      // WEIGHT gives the sandwich, which the scale of the weights leaves as it is.
      const double c = k.weight ? 1.0 : scale / 1e-3;
      EXPECT_NEAR(p.rho[cell], first_rho[cell], 1e-3 * kSmall);
      for (int cl = 1; cl <= 3; ++cl)
        for (int j = 1; j <= kItems; ++j)
          for (int r = 1; r <= kCats[size_t(j - 1)]; ++r) {
            const size_t a = p.ri(j, cl, r);
            const double var = (first_se[a] * first_se[a] - 1e-12) / c;
            EXPECT_NEAR(p.rho_se[a], std::sqrt(var + 1e-12), 1e-3 * p.rho_se[a]) << j << cl << r;
          }
    }
  }
}

// Under GAMMA PRIOR with MEASUREMENT GROUP the maximum (of the log-posterior) is not the model
// itself, but it is one point: from the small cell started at 1e-4 or at 1e-5, and from the
// other rows moved differently, the same estimates and standard errors.
TEST(RunZabPolish, GammaPriorWithMeasurementGroupReachesOnePoint) {
  const truth t = model(1e-6, 2);
  std::vector<zab_problem> fits;
  for (const double start : {1e-4, 1e-5}) {
    double loglik = 0.0;
    zab_problem p = exact_problem(t, 2, 1e6, false, loglik);
    p.gamma_prior_strength = 1.0;
    for (int g = 1; g <= 2; ++g) {
      p.rho_start[p.ri(2, 1, 2, g)] = start;
      p.rho_start[p.ri(2, 1, 1, g)] = 1.0 - start;
    }
    p.call();
    ASSERT_EQ(p.error_flag, 0) << p.message();
    ASSERT_EQ(p.converged, 0xFF);
    ASSERT_EQ(p.se_valid, 0xFF);
    fits.push_back(p);
  }
  const size_t cell = fits[0].ri(2, 1, 2);
  // The prior moves the class sizes, and the cell with them, a little off the model's 1e-6.
  EXPECT_NEAR(fits[0].rho[cell], 1e-6, 5e-2 * 1e-6);
  for (size_t a = 0; a < fits[0].rho.size(); ++a) {
    EXPECT_NEAR(fits[1].rho[a], fits[0].rho[a], 1e-6 * std::max(fits[0].rho[a], 1e-6)) << a;
    EXPECT_NEAR(fits[1].rho_se[a], fits[0].rho_se[a], 1e-4 * fits[0].rho_se[a]) << a;
  }
  for (size_t a = 0; a < fits[0].gamma.size(); ++a)
    EXPECT_NEAR(fits[1].gamma[a], fits[0].gamma[a], 1e-9) << a;
}

// A cell whose maximum lies near or below the probe's level (1e-7, 1e-8 among 10^6 subjects, some
// 0.02 and 0.002 expected answers) is not held at 0: its slope at 0 itself says it rises, and it
// is printed next to its maximum with a standard error of its own, at every scale of FREQ.
TEST(RunZabPolish, CellsAtAndBelowTheProbeLevelAreNotHeld) {
  for (const double small : {1e-7, 1e-8}) {
    SCOPED_TRACE(small);
    double se = 0.0;
    for (const double scale : {1e-3, 1.0, 1e3}) {
      SCOPED_TRACE(scale);
      double loglik = 0.0;
      zab_problem p = exact_problem(model(small, 1), 1, 1e6 * scale, false, loglik);
      p.call();
      ASSERT_EQ(p.error_flag, 0) << p.message();
      ASSERT_EQ(p.converged, 0xFF);
      ASSERT_EQ(p.se_valid, 0xFF);
      const size_t cell = p.ri(2, 1, 2);
      EXPECT_NEAR(p.rho[cell], small, 0.05 * small);
      ASSERT_GT(p.rho_se[cell], 0.0);
      const double raw = std::sqrt(p.rho_se[cell] * p.rho_se[cell] - 1e-12) * std::sqrt(scale);
      if (se == 0.0) se = raw;
      // A value that 0.002 expected answers inform is placed by the score's rounding to a few
      // percent of itself (some 1e-5 of its standard error), and its standard error with it.
      EXPECT_NEAR(raw, se, 5e-2 * se);
    }
  }
}

// MAXITER raised after the problem was shaped: the iteration history it writes grows with it.
void allow_iterations(zab_problem& p, int32_t maxiter) {
  p.maxiter = maxiter;
  if (!p.llvec.empty()) p.llvec.resize(size_t(maxiter), kUntouched);
  if (!p.madvec.empty()) p.madvec.resize(size_t(maxiter), kUntouched);
}

// The fit is not converged, and the call names a cell or a class size, printed where the fit
// stopped, that the Newton steps were still moving by more than the criterion and by more than
// 0.001 of itself.
void expect_named_still_moving(const zab_problem& p) {
  EXPECT_EQ(p.converged, 0);
  const std::string said = p.message();
  EXPECT_EQ(said.find("Converged point not a maximum"), std::string::npos) << said;
  const size_t at = said.find("Still moving after the Newton steps: ");
  ASSERT_NE(at, std::string::npos) << said;
  int kind = 0, index[6] = {};
  double value = 0.0, change = 0.0;
  ASSERT_EQ(std::sscanf(said.c_str() + at,
                        "Still moving after the Newton steps: %d %d %d %d %d %d %d %lg %lg", &kind,
                        &index[0], &index[1], &index[2], &index[3], &index[4], &index[5], &value,
                        &change),
            9);
  ASSERT_TRUE(kind == 1 || kind == 2) << kind;
  // A class size (c, g) or a cell (j, c, r, g).
  EXPECT_EQ(value, kind == 1 ? p.gamma[size_t(index[0] - 1 + p.nc * (index[1] - 1))]
                             : p.rho[p.ri(index[0], index[1], index[2], index[3])]);
  EXPECT_GT(std::fabs(change), p.criterion);
  EXPECT_GT(std::fabs(change), 1e-3 * value);
}

// Three classes, the third of size `small` and unlike the others.
truth small_class(double small, int groups) {
  truth t;
  t.gamma = {0.6, 0.4 - small, small};
  if (groups == 2) t.gamma.insert(t.gamma.end(), {0.5, 0.5 - small, small});
  t.rows = {{0.9, 0.1}, {0.8, 0.2}, {0.85, 0.15}, {0.9, 0.1}, {0.7, 0.2, 0.1}, {0.5, 0.3, 0.2},
            {0.6, 0.4}, {0.1, 0.9}, {0.7, 0.3},   {0.3, 0.7}, {0.3, 0.4, 0.3}, {0.1, 0.8, 0.1},
            {0.2, 0.8}, {0.3, 0.7}, {0.25, 0.75}, {0.15, 0.85}, {0.1, 0.3, 0.6}, {0.2, 0.2, 0.6}};
  return t;
}

// exact_problem of `t` at CRITERION `criterion`, its third class started at `start` (the second
// giving way), and the model's own row of item 2 in class 1, which exact_problem starts small.
zab_problem small_class_from(const truth& t, int groups, double n, bool weight, double start,
                             double criterion, double& loglik) {
  zab_problem p = exact_problem(t, groups, n, weight, loglik);
  p.criterion = criterion;
  for (int g = 1; g <= groups; ++g) {
    p.rho_start[p.ri(2, 1, 2, g)] = 0.2;
    p.rho_start[p.ri(2, 1, 1, g)] = 0.8;
    p.gamma_start[size_t(3 * (g - 1) + 1)] -= start - t.gamma[size_t(3 * (g - 1) + 2)];
    p.gamma_start[size_t(3 * (g - 1) + 2)] = start;
  }
  return p;
}

// A class of 1e-4 among 10^10 started at 1e-3: at CRITERION 1e-3 the EM stops some 4,500 below
// the maximum, where the information is not positive definite (the class's size and its cells
// trade along a ridge). The polish goes on from there with Newton's step damped until it is
// taken, and reaches the model itself at every scale of FREQ, with standard errors times
// 1/sqrt(c) and those of the brute-force Hessian; in groups that share their rows and with
// WEIGHT too.
TEST(RunZabPolish, SmallClassStoppedFarFromItsMaximumIsTakenThere) {
  constexpr double kSmall = 1e-4;
  for (const design& k : kDesigns) {
    SCOPED_TRACE(k.what);
    const truth t = small_class(kSmall, k.groups);
    std::vector<double> first_se;
    int32_t iterations = 0;
    for (const double scale : {1e-3, 1.0, 1e3}) {
      SCOPED_TRACE(scale);
      double loglik = 0.0;
      zab_problem p = small_class_from(t, k.groups, 1e10 * scale, k.weight, 1e-3, 1e-3, loglik);
      p.call();
      ASSERT_EQ(p.error_flag, 0) << p.message();
      ASSERT_EQ(p.converged, 0xFF) << p.message();
      ASSERT_EQ(p.se_valid, 0xFF) << p.message();
      if (k.weight) loglik *= p.nkase / (1e10 * scale * k.groups);
      EXPECT_NEAR(p.loglik, loglik, 1e-13 * std::fabs(loglik));
      for (int g = 1; g <= k.groups; ++g)
        EXPECT_NEAR(p.gamma[size_t(3 * g - 1)], kSmall, 1e-5 * kSmall);
      for (int c = 1; c <= 3; ++c)
        for (int j = 1; j <= kItems; ++j)
          for (int r = 1; r <= kCats[size_t(j - 1)]; ++r)
            EXPECT_NEAR(p.rho[p.ri(j, c, r)], t.rows[size_t((c - 1) * kItems + j - 1)][size_t(r - 1)],
                        1e-6)
                << j << " " << c << " " << r;
      if (!k.weight && k.groups == 1 && scale == 1e-3) expect_held_hessian(p, 1e-3);
      if (first_se.empty()) {
        first_se = p.gamma_se;
        iterations = p.iterations;
        continue;
      }
      EXPECT_EQ(p.iterations, iterations);
      const double c = k.weight ? 1.0 : scale / 1e-3;
      for (size_t a = 0; a < p.gamma_se.size(); ++a)
        EXPECT_NEAR(p.gamma_se[a], first_se[a] / std::sqrt(c), 1e-3 * p.gamma_se[a]) << a;
    }
  }
}

// A class of 1e-4 among 10^10 started farther off. From 1e-2 at CRITERION 1e-3 the steps climb
// the ridge and end some 1,000 below the maximum at a point whose next step would still move a
// value by more than the criterion. From 2e-2 at CRITERION 1e-2 they climb beyond rounding but
// reach no point whose information is positive definite, and the EM's point is printed. Either
// way the fit is not called converged, and the call names the value still moving.
TEST(RunZabPolish, StepsShortOfTheMaximumAreNotCalledOne) {
  struct {
    double start, criterion;
  } cases[] = {{1e-2, 1e-3}, {2e-2, 1e-2}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.start);
    for (const double scale : {1e-3, 1.0, 1e3}) {
      SCOPED_TRACE(scale);
      double loglik = 0.0;
      zab_problem p = small_class_from(small_class(1e-4, 1), 1, 1e10 * scale, false, k.start,
                                       k.criterion, loglik);
      p.call();
      ASSERT_EQ(p.error_flag, 0) << p.message();
      EXPECT_LT(p.loglik, loglik - 1e-9 * std::fabs(loglik));
      expect_named_still_moving(p);
    }
  }
}

// Classes of sizes 0.6, 0.399 and 0.001, item 4 answered 1 with `item4` in classes 1 to 3: from
// some starts the EM splits the large class in two and drops the small one.
truth split_class_truth(const std::vector<double>& item4) {
  truth t;
  t.gamma = {0.6, 0.399, 0.001};
  t.rows = {{0.9, 0.1}, {0.8, 0.2}, {0.85, 0.15}, {}, {0.7, 0.2, 0.1}, {0.5, 0.3, 0.2},
            {0.2, 0.8}, {0.3, 0.7}, {0.25, 0.75}, {}, {0.1, 0.3, 0.6}, {0.2, 0.2, 0.6},
            {0.6, 0.4}, {0.1, 0.9}, {0.7, 0.3}, {}, {0.3, 0.4, 0.3}, {0.1, 0.8, 0.1}};
  for (size_t c = 0; c < 3; ++c) t.rows[c * kItems + 3] = {item4[c], 1.0 - item4[c]};
  return t;
}

// Where `tied`, a label in each class holds items 1 and 4 equal (RESTRICT=).
void tie_items_1_and_4(zab_problem& p, bool tied) {
  for (int c = 1; c <= 3 && tied; ++c)
    for (int j : {1, 4}) p.rho_restrictions[p.ri(j, c, 1)] = 1 + c;
}

// What a fit of exact_problem(t, ...) maximises (the log-likelihood, plus GAMMA PRIOR's
// pseudo-counts `prior` / 3 on each class size's logarithm) after `iterations` plain EM
// iterations of the test's own from `from`, none of which lowers it: from the model, the maximum
// from below (without a prior the model is the maximum); from a fit's estimates, what a fit at a
// maximum does not rise from.
double objective_from(const truth& t, const truth& from, int groups, double n, double prior,
                      int iterations) {
  const std::vector<std::vector<int>> patterns = answer_patterns();
  const double a = prior / 3.0;
  std::vector<double> gamma = t.gamma, count(patterns.size() * size_t(groups));
  std::vector<std::vector<double>> rows = t.rows;
  const auto probabilities = [&](int g, const std::vector<int>& y, double* joint) {
    double sum = 0.0;
    for (int c = 0; c < 3; ++c) {
      joint[c] = gamma[size_t(3 * g + c)];
      for (int j = 0; j < kItems; ++j) joint[c] *= rows[size_t(c * kItems + j)][size_t(y[size_t(j)] - 1)];
      sum += joint[c];
    }
    return sum;
  };
  for (int g = 0; g < groups; ++g)
    for (size_t k = 0; k < patterns.size(); ++k) {
      double joint[3];
      count[size_t(g) * patterns.size() + k] = n * probabilities(g, patterns[k], joint);
    }
  gamma = from.gamma;
  rows = from.rows;
  double value = 0.0;
  for (int it = 0; it <= iterations; ++it) {
    std::vector<double> sizes(gamma.size(), 0.0);
    std::vector<std::vector<double>> cells(rows.size());
    for (size_t q = 0; q < rows.size(); ++q) cells[q].assign(rows[q].size(), 0.0);
    value = 0.0;
    for (int g = 0; g < groups; ++g)
      for (size_t k = 0; k < patterns.size(); ++k) {
        double joint[3];
        const double f = count[size_t(g) * patterns.size() + k], sum = probabilities(g, patterns[k], joint);
        value += f * std::log(sum);
        for (int c = 0; c < 3; ++c) {
          sizes[size_t(3 * g + c)] += f * joint[c] / sum;
          for (int j = 0; j < kItems; ++j)
            cells[size_t(c * kItems + j)][size_t(patterns[k][size_t(j)] - 1)] += f * joint[c] / sum;
        }
      }
    for (const double share : gamma) value += a * std::log(share);
    for (int g = 0; g < groups; ++g)
      for (int c = 0; c < 3; ++c) gamma[size_t(3 * g + c)] = (sizes[size_t(3 * g + c)] + a) / (n + 3.0 * a);
    for (size_t q = 0; q < rows.size(); ++q) {
      double total = 0.0;
      for (const double v : cells[q]) total += v;
      for (size_t r = 0; r < rows[q].size(); ++r) rows[q][r] = cells[q][r] / total;
    }
  }
  return value;
}

// A fit's estimates as a model (the rows of group 1, which groups that share them repeat).
truth estimates_of(const zab_problem& p) {
  truth e;
  e.gamma = p.gamma;
  for (int c = 1; c <= 3; ++c)
    for (int j = 1; j <= kItems; ++j) {
      e.rows.emplace_back();
      for (int r = 1; r <= kCats[size_t(j - 1)]; ++r) e.rows.back().push_back(p.rho[p.ri(j, c, r)]);
    }
  return e;
}

// Classes of 1e-7 and 1e-8 among 10^10 (some 1,000 and 100 members), worth some 3e-3 and 3e-5 of
// log-likelihood, started at 1e-5 at CRITERION 1e-5: the EM creeps along the ridge where the
// class's size and cells trade and meets its criterion near 6e-6, 1e-11 of the log-likelihood
// below the maximum, where the information is not positive definite. The Newton steps climb
// from there beyond rounding but reach no point whose information is positive definite: the fit
// is not called converged, and the call names the value still moving, at every scale of FREQ
// alike (the same iterations and point), under groups that share their rows and with WEIGHT.
// Under GAMMA PRIOR with MEASUREMENT GROUP the maximum is not the model; EM iterations from the
// model give a point below it, and a fit lower than that is not called converged either. From
// random starts a fit called converged is at the maximum (from seed 2 under groups, a point other
// than the model's within rounding of its log-likelihood), and one that EM iterations of the
// test's own do not raise.
TEST(RunZabPolish, ClassesAt1e7And1e8AreNotCalledConvergedShortOfTheirMaximum) {
  struct {
    const char* what;
    int groups;
    bool weight;
    double prior;
    std::vector<int32_t> seeds;  // 0: started at 1e-5
  } cases[] = {{"FREQ", 1, false, 0.0, {0, 1, 2, 3}},
               {"MEASUREMENT GROUP", 2, false, 0.0, {0, 2}},
               {"WEIGHT", 1, true, 0.0, {0}},
               {"GAMMA PRIOR with MEASUREMENT GROUP", 2, false, 1.0, {0, 1, 2, 3}}};
  for (const auto& k : cases)
    for (const double small : {1e-7, 1e-8}) {
      std::map<double, double> bests;  // by scale, whatever the seed
      for (const int32_t seed : k.seeds) {
        char what[96];
        std::snprintf(what, sizeof what, "%s, class of %g, seed %d", k.what, small, int(seed));
        SCOPED_TRACE(what);
        const truth t = small_class(small, k.groups);
        zab_problem first;
        for (const double scale : {1e-3, 1.0, 1e3}) {
          SCOPED_TRACE(scale);
          const double n = 1e10 * scale;
          double loglik = 0.0;
          zab_problem p = small_class_from(t, k.groups, n, k.weight, 1e-5, 1e-5, loglik);
          p.gamma_prior_strength = k.prior;
          if (seed > 0) {
            p.random_starts = 0xFF;
            p.seed = seed;
          }
          allow_iterations(p, 30000);
          p.call();
          ASSERT_EQ(p.error_flag, 0) << p.message();
          const double unit = k.weight ? p.nkase / (n * k.groups) : 1.0;
          double value = p.loglik / unit;
          for (const double share : p.gamma) value += k.prior / 3.0 * std::log(share);
          if (!bests.count(scale))
            bests[scale] = objective_from(t, t, k.groups, n, k.prior, k.prior > 0.0 ? 2000 : 0);
          const double best = bests[scale];
          const bool short_of_it = value < best - 1e-12 * std::fabs(best);
          if (p.converged != 0) {
            EXPECT_FALSE(short_of_it) << value - best << " " << p.message();
            const double on = objective_from(t, estimates_of(p), k.groups, n, k.prior, 500);
            EXPECT_LE(on, value + 1e-12 * std::fabs(value)) << "still rising";
          } else {
            expect_named_still_moving(p);
          }
          // Without a prior the model is the maximum, and the EM's stop from 1e-5 short of it.
          if (seed == 0 && k.prior == 0.0) {
            EXPECT_TRUE(short_of_it);
          }
          if (k.prior > 0.0) continue;
          if (first.gamma.empty()) {
            first = p;
            continue;
          }
          EXPECT_EQ(p.converged, first.converged);
          EXPECT_EQ(p.iterations, first.iterations);
          for (size_t a = 0; a < p.gamma.size(); ++a)
            EXPECT_NEAR(p.gamma[a], first.gamma[a], 1e-9 * first.gamma[a]) << a;
        }
      }
    }
}

// A point the EM calls converged may be a saddle: from some seeds the fit of exact data of three
// classes (sizes 0.6, 0.399 and 0.001) splits the large class in two and drops the small one,
// far below the maximum, the model itself. There the information has a direction of ascent, and
// the Newton steps climb from it: from seed 1 they end short of a maximum, and the call says the
// fit did not converge, naming the value still moving. Also under RESTRICT=: item 4 answers as
// item 1 in every class of the model, and a label in each class holds them equal, so that the
// model is still the maximum; the information is then the restricted one's, and a point off
// the restricted space is put back on it before it counts as higher. From seed 4 the steps
// cannot leave the saddle, and the call says the converged point is not a maximum. At the
// maximum the call says neither.
TEST(RunZabPolish, SaddleIsClimbedOrNamedNotAMaximum) {
  struct {
    const char* what;
    std::vector<double> item4;  // classes 1 to 3
    bool tied;
    int32_t seed;
    bool climbed;
  } cases[] = {{"free", {0.9, 0.15, 0.3}, false, 1, true},
               {"RESTRICT=", {0.9, 0.2, 0.6}, true, 4, false}};
  const std::string saddle = "Converged point not a maximum", moving = "Still moving after";
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const truth t = split_class_truth(k.item4);
    const auto codes = [&](zab_problem& p) { tie_items_1_and_4(p, k.tied); };
    double maximum = 0.0;
    zab_problem at_max = exact_problem(t, 1, 1e6, false, maximum);
    codes(at_max);
    at_max.rho_start[at_max.ri(2, 1, 2)] = 0.2;  // the model's own row, started near it
    at_max.rho_start[at_max.ri(2, 1, 1)] = 0.8;
    at_max.call();
    ASSERT_EQ(at_max.error_flag, 0) << at_max.message();
    ASSERT_EQ(at_max.converged, 0xFF);
    EXPECT_NEAR(at_max.loglik, maximum, 1e-9 * std::fabs(maximum));
    EXPECT_EQ(at_max.message().find(saddle), std::string::npos);
    EXPECT_EQ(at_max.message().find(moving), std::string::npos);
    for (const double scale : {1e-3, 1.0, 1e3}) {
      SCOPED_TRACE(scale);
      double best = 0.0;
      zab_problem p = exact_problem(t, 1, 1e6 * scale, false, best);
      codes(p);
      p.random_starts = 0xFF;
      p.seed = k.seed;
      allow_iterations(p, 50000);
      p.criterion = 1e-6;
      p.call();
      ASSERT_EQ(p.error_flag, 0) << p.message();
      const double stop = p.llvec[size_t(p.iterations - 1)];  // the EM's own, at the saddle
      ASSERT_LT(stop, best - 1e-7 * std::fabs(best)) << "no saddle from this seed";
      EXPECT_LT(p.loglik, best - 1e-7 * std::fabs(best));
      const std::string said = p.message();
      if (k.climbed) {
        EXPECT_GT(p.loglik, stop + 1e-7 * std::fabs(best));
        EXPECT_EQ(p.converged, 0);
        EXPECT_EQ(p.info_matrix_singular, 0);
        EXPECT_NE(said.find(moving), std::string::npos) << said;
        EXPECT_EQ(said.find(saddle), std::string::npos) << said;
      } else {
        EXPECT_EQ(p.converged, 0xFF);
        EXPECT_NE(p.info_matrix_singular, 0);
        EXPECT_NE(said.find(saddle), std::string::npos) << said;
        EXPECT_EQ(said.find(moving), std::string::npos) << said;
      }
    }
  }
}

// The fit in `q` with a covariate X that has no effect: each answer pattern's count halved over
// X = 0 and 1 and times `scale`, started at q's estimates with X's coefficients 0, under reference
// coding or BINARY (class 1 the focal class).
zab_problem with_covariate(const zab_problem& q, double scale, bool binary) {
  zab_problem p;
  p.nci = q.nci;
  p.nrc = q.nrc;
  p.nrcmax = q.nrcmax;
  p.nc = q.nc;
  p.nstr = q.nstr;
  p.rho_equal_across_strata = q.rho_equal_across_strata;
  p.ncov = 1;
  p.use_freq = 0xFF;
  p.no_class_sort = 0xFF;
  p.criterion = 1e-4;
  p.nkase = 2 * q.nkase;
  p.y.assign(size_t(p.nkase) * size_t(p.nci), 0);
  for (int x = 0; x < 2; ++x)
    for (int i = 0; i < q.nkase; ++i) {
      const size_t r = size_t(x * q.nkase + i);
      for (int j = 0; j < p.nci; ++j) p.y[r + size_t(p.nkase) * size_t(j)] = q.y[size_t(i) + size_t(q.nkase) * size_t(j)];
      p.freq.push_back(q.freq[size_t(i)] / 2.0 * scale);
      p.strata.push_back(q.strata[size_t(i)]);
      p.cov.push_back(x);
    }
  p.use_binary_gamma = binary ? 0xFF : 0;
  p.binary_gamma = binary ? 1 : 0;
  p.shape();
  p.gamma_start = q.gamma;
  p.rho_start = q.rho;
  for (size_t h = 0; h < size_t(p.nstr); ++h) {
    const double* g = q.gamma.data() + h * size_t(p.nc);
    double* b = p.beta_start.data() + 2 * h * size_t(p.nc);
    if (binary) b[0] = std::log(g[0] / (1.0 - g[0]));
    for (size_t c = 1; c < size_t(p.nc) && !binary; ++c) b[2 * c] = std::log(g[c] / g[0]);
  }
  return p;
}

// The log-likelihood of the fit in `p` (one covariate or none, rows shared by the groups) at its
// printed estimates, the logits of each row against its last category moved by `d` (rows in the
// order of rho, one logit per category but the last), then each case's odds of classes 2, 3, ...
// against class 1 times the exponential of the rest of `d`, group by group (a move both codings
// allow), summed in long double:
// central differences then read its curvature to far below what they look for.
long double loglik_rows_moved(const zab_problem& p, const std::vector<double>& d) {
  std::vector<double> rho = p.rho;
  size_t at = 0;
  for (int c = 1; c <= p.nc; ++c)
    for (int j = 1; j <= p.nci; ++j) {
      const int n = p.nrc[size_t(j - 1)];
      double sum = 0.0;
      for (int r = 1; r <= n; ++r) sum += rho[p.ri(j, c, r)] *= std::exp(r < n ? d[at++] : 0.0);
      for (int r = 1; r <= n; ++r) rho[p.ri(j, c, r)] /= sum;
    }
  const int f = p.use_binary_gamma && p.ncov > 0 ? p.binary_gamma : 0;
  long double ll = 0.0L;
  for (int i = 0; i < p.nkase; ++i) {
    const size_t g = size_t(p.strata[size_t(i)] - 1), k0 = g * size_t(p.nc);
    const double x = p.ncov == 0 ? 0.0 : p.cov[size_t(i)];
    const auto eta = [&](int c) {
      const size_t b = 2 * (k0 + size_t(c - 1));
      return p.beta[b] + p.beta[b + 1] * x;
    };
    std::vector<double> pr(size_t(p.nc));
    double sum = 0.0, others = 0.0;
    for (int c = 1; c <= p.nc; ++c) {
      // BINARY: the focal class's logistic probability, the others' shares of the rest those
      // of their mean sizes.
      const double size = p.gamma[k0 + size_t(c - 1)];
      pr[size_t(c - 1)] = p.ncov == 0 || (f != 0 && c != f) ? size : f == 0 ? std::exp(eta(c)) : 0.0;
      sum += pr[size_t(c - 1)];
    }
    if (f != 0) others = 1.0 / (1.0 + std::exp(eta(f)));
    double moved = 0.0;
    for (int c = 1; c <= p.nc; ++c) {
      double& v = pr[size_t(c - 1)];
      v = f == 0 ? v / sum : c == f ? 1.0 - others : others * v / sum;
      moved += v *= std::exp(c > 1 ? d[at + g * size_t(p.nc - 1) + size_t(c - 2)] : 0.0);
    }
    long double li = 0.0L;
    for (int c = 1; c <= p.nc; ++c) {
      long double v = pr[size_t(c - 1)] / moved;
      for (int j = 1; j <= p.nci; ++j) v *= rho[p.ri(j, c, p.y[size_t(i) + size_t(p.nkase) * size_t(j - 1)])];
      li += v;
    }
    ll += p.freq[size_t(i)] * std::log(li);
  }
  return ll;
}

// The largest eigenvalue of the log-likelihood's Hessian in the rows' logits and the classes'
// (central differences) over the largest in size: above 0 where it curves up along some
// direction. Logits of cells under one label move as one.
double rows_curving_up(const zab_problem& p) {
  std::vector<int32_t> code;  // of each logit of the rows, then the classes' (free)
  for (int c = 1; c <= p.nc; ++c)
    for (int j = 1; j <= p.nci; ++j)
      for (int r = 1; r < p.nrc[size_t(j - 1)]; ++r) code.push_back(p.rho_restrictions[p.ri(j, c, r)]);
  code.resize(code.size() + size_t(p.nc - 1) * size_t(p.nstr), 1);
  const size_t n = code.size();
  constexpr double h = 1e-3;
  const auto size = static_cast<Eigen::Index>(n);
  Eigen::MatrixXd hess(size, size);
  for (size_t a = 0; a < n; ++a)
    for (size_t b = 0; b <= a; ++b) {
      long double v = 0.0L;
      for (const int sa : {1, -1})
        for (const int sb : {1, -1}) {
          std::vector<double> d(n, 0.0);
          d[a] += sa * h;
          d[b] += sb * h;
          v += sa * sb * loglik_rows_moved(p, d);
        }
      hess(Eigen::Index(a), Eigen::Index(b)) = hess(Eigen::Index(b), Eigen::Index(a)) = double(v / (4.0L * h * h));
    }
  std::vector<std::vector<size_t>> coordinates;
  for (size_t a = 0; a < n; ++a) {
    auto same = std::find_if(coordinates.begin(), coordinates.end(),
                             [&](const std::vector<size_t>& k) { return code[a] >= 2 && code[k[0]] == code[a]; });
    if (same == coordinates.end()) coordinates.push_back({a});
    else same->push_back(a);
  }
  Eigen::MatrixXd basis = Eigen::MatrixXd::Zero(size, Eigen::Index(coordinates.size()));
  for (size_t k = 0; k < coordinates.size(); ++k)
    for (size_t a : coordinates[k]) basis(Eigen::Index(a), Eigen::Index(k)) = 1.0;
  const Eigen::MatrixXd reduced = basis.transpose() * hess * basis;
  const Eigen::VectorXd e = Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd>(reduced).eigenvalues();
  return e.maxCoeff() / e.cwiseAbs().maxCoeff();
}

// The saddle of a class split in two under COVARIATES. The data of the test above are split
// evenly over a covariate X, which then has no effect: the model, X's coefficients 0, is still the
// maximum. Started where the fit without covariates stops below it (X's coefficients 0), the EM
// stops there at once, under reference and BINARY coding, under the test's RESTRICT= and in two
// groups that share their rows (MEASUREMENT GROUP); the log-likelihood's Hessian by central
// differences in the rows' logits and the classes' alone curves up along some direction, and
// the call says the converged point is not a maximum, at every scale of FREQ. Started at the
// model itself, neither sees a direction of ascent.
TEST(RunZabPolish, SaddleUnderCovariatesIsNamedNotAMaximum) {
  struct {
    const char* what;
    std::vector<double> item4;
    bool tied, binary;
    int groups;
    int32_t seed;
  } cases[] = {{"reference", {0.9, 0.15, 0.3}, false, false, 1, 13},
               {"BINARY", {0.9, 0.15, 0.3}, false, true, 1, 13},
               {"RESTRICT=", {0.9, 0.2, 0.6}, true, false, 1, 4},
               {"MEASUREMENT GROUP", {0.9, 0.15, 0.3}, false, false, 2, 18},
               {"MEASUREMENT GROUP, BINARY", {0.9, 0.15, 0.3}, false, true, 2, 18}};
  const std::string said_saddle = "Converged point not a maximum";
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    truth t = split_class_truth(k.item4);
    if (k.groups == 2) t.gamma.insert(t.gamma.end(), {0.5, 0.499, 0.001});
    const auto codes = [&](zab_problem& p) { tie_items_1_and_4(p, k.tied); };
    double best = 0.0;
    zab_problem saddle = exact_problem(t, k.groups, 1e6, false, best);
    codes(saddle);
    saddle.random_starts = 0xFF;
    saddle.seed = k.seed;
    allow_iterations(saddle, 50000);
    saddle.criterion = 1e-6;
    saddle.call();
    ASSERT_EQ(saddle.error_flag, 0) << saddle.message();
    ASSERT_LT(saddle.loglik, best - 1e-7 * std::fabs(best)) << "no saddle from this seed";
    zab_problem model = saddle;
    model.gamma = t.gamma;
    for (int g = 1; g <= k.groups; ++g)
      for (int c = 1; c <= 3; ++c)
        for (int j = 1; j <= kItems; ++j)
          for (int r = 1; r <= kCats[size_t(j - 1)]; ++r)
            model.rho[model.ri(j, c, r, g)] = t.rows[size_t((c - 1) * kItems + j - 1)][size_t(r - 1)];
    for (const double scale : {1e-3, 1.0, 1e3}) {
      SCOPED_TRACE(scale);
      zab_problem p = with_covariate(saddle, scale, k.binary);
      codes(p);
      p.call();
      ASSERT_EQ(p.error_flag, 0) << p.message();
      ASSERT_EQ(p.converged, 0xFF);
      EXPECT_LT(p.loglik, scale * (best - 1e-7 * std::fabs(best)));
      EXPECT_GT(rows_curving_up(p), 1e-7);
      EXPECT_NE(p.info_matrix_singular, 0);
      EXPECT_NE(p.message().find(said_saddle), std::string::npos) << p.message();
      zab_problem at_max = with_covariate(model, scale, k.binary);
      codes(at_max);
      at_max.call();
      ASSERT_EQ(at_max.error_flag, 0) << at_max.message();
      ASSERT_EQ(at_max.converged, 0xFF);
      EXPECT_NEAR(at_max.loglik, scale * best, 1e-12 * scale * std::fabs(best));
      EXPECT_LT(rows_curving_up(at_max), 0.0);
      EXPECT_EQ(at_max.message().find(said_saddle), std::string::npos) << at_max.message();
    }
  }
}

// A class of 500 subjects in 1e9 (10 yes/no items answered "2" with 0.9 against 0.1 in the
// large class; each pattern's expected count, rounded, split evenly over X = 0 and 1, so X has no
// effect): its size's maximum, 4.88e-7, lies inside, under COVARIATES X as without. The
// probe by slope, not its size, decides: the class has members, its rows and its regression
// their standard errors, those of independent code (analytic gradient, BFGS then Newton, the
// Hessian by differences of the gradient: rho 0.019646, intercept 0.0808, X 0.1034), at every
// scale of FREQ times 1/sqrt(c).
TEST(RunZabPolish, SmallClassUnderCovariatesKeepsItsStandardErrors) {
  constexpr int kTen = 10;
  for (const double scale : {1e-3, 1.0, 1e3}) {
    SCOPED_TRACE(scale);
    for (const int ncov : {0, 1}) {
      SCOPED_TRACE(ncov);
      zab_problem p;
      p.nci = kTen;
      p.nrc.assign(kTen, 2);
      p.nrcmax = 2;
      p.nc = 2;
      p.ncov = ncov;
      p.no_class_sort = 0xFF;
      p.use_freq = 0xFF;
      std::vector<std::vector<int>> rows;
      for (int code = 0; code < (1 << kTen); ++code) {
        int k = 0;
        for (int j = 0; j < kTen; ++j) k += (code >> j) & 1;
        const double f = (1e9 - 500.0) * std::pow(0.1, k) * std::pow(0.9, kTen - k) +
                         500.0 * std::pow(0.9, k) * std::pow(0.1, kTen - k);
        const double half = std::round(f / 2.0);
        if (!(half > 0.0)) continue;
        for (int x = 0; x <= 1; ++x) {
          std::vector<int> r{x, code};
          rows.push_back(r);
          p.freq.push_back(half * scale);
        }
      }
      p.nkase = int32_t(rows.size());
      p.y.assign(size_t(p.nkase) * kTen, 0);
      for (size_t i = 0; i < rows.size(); ++i) {
        for (int j = 0; j < kTen; ++j) p.y[i + size_t(p.nkase) * size_t(j)] = 1 + ((rows[i][1] >> j) & 1);
        if (ncov == 1) p.cov.push_back(rows[i][0]);
      }
      p.shape();
      p.gamma_start = {0.9999995, 5e-7};
      for (int j = 1; j <= kTen; ++j)
        for (int c = 1; c <= 2; ++c) {
          p.rho_start[p.ri(j, c, 1)] = c == 1 ? 0.9 : 0.1;
          p.rho_start[p.ri(j, c, 2)] = c == 1 ? 0.1 : 0.9;
        }
      p.call();
      ASSERT_EQ(p.error_flag, 0) << p.message();
      ASSERT_EQ(p.converged, 0xFF);
      ASSERT_EQ(p.se_valid, 0xFF) << p.message();
      EXPECT_NEAR(p.gamma[1], 4.884018e-7, 1e-5 * 4.884018e-7);
      const double root = std::sqrt(scale);
      EXPECT_NEAR(p.rho_se[p.ri(1, 2, 1)] * root, 0.019646, 1e-2 * 0.019646);
      if (ncov == 1) {
        EXPECT_NEAR(p.beta_se[2] * root, 0.0808, 1e-2 * 0.0808);
        EXPECT_NEAR(p.beta_se[3] * root, 0.1034, 1e-2 * 0.1034);
      }
    }
  }
}

}  // namespace
}  // namespace zoq::apitest
