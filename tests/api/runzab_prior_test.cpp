// Fits under GAMMA PRIOR and RHO PRIOR against a brute-force posterior: the test's own
// log-likelihood plus log prior in the logits of every row (a cell printed as exactly 0 held
// there), its gradient at the printed point and its numerical Hessian there, from which the
// standard errors follow by the delta method.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cfloat>
#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "tests/api/zab_data.h"
#include "tests/estimation/peer_case.h"

namespace zoq::apitest {
namespace {

// The posterior the fit maximises, in the logits of every free row against its last cell: each
// group's class sizes, then each item's row of each class (one set of rows for every group with
// MEASUREMENT GROUP, group 1's in the fit's layout), whose free cells share what its held ones
// leave.
class posterior {
 public:
  // The fit's cells at exactly 0 and those RESTRICT= fixes stay where they are; the others are
  // the free logits.
  explicit posterior(const zab_problem& p)
      : p_(p), rho_groups_(p.rho_equal_across_strata != 0 ? 1 : p.nstr), held_(p.rho.size(), false) {
    for (size_t k = 0; k < p.rho.size(); ++k) held_[k] = p.rho[k] == 0.0 || p.rho_restrictions[k] == 0;
    // RHO PRIOR is centred on the observed shares of each item's answers, all groups pooled; a
    // row shared by the groups takes it once.
    for (int j = 1; j <= p.nci; ++j) {
      std::vector<double> n(size_t(p.nrc[size_t(j - 1)]), 0.0);
      double all = 0.0;
      for (int i = 0; i < p.nkase; ++i) {
        const int a = p.y[size_t(i) + size_t(p.nkase) * (j - 1)];
        if (a > 0) n[size_t(a - 1)] += 1.0, all += 1.0;
      }
      for (double& v : n) v /= all;
      share_.push_back(n);
    }
  }

  std::vector<double> theta(const std::vector<double>& gamma, const std::vector<double>& rho) const {
    std::vector<double> t;
    for (int g = 1; g <= p_.nstr; ++g)
      for (int c = 1; c < p_.nc; ++c) t.push_back(std::log(gamma[gi(c, g)] / gamma[gi(p_.nc, g)]));
    for (int g = 1; g <= rho_groups_; ++g)
      for (int c = 1; c <= p_.nc; ++c)
        for (int j = 1; j <= p_.nci; ++j) {
          const std::vector<size_t> cells = free_cells(j, c, g);
          for (size_t k = 0; k + 1 < cells.size(); ++k) t.push_back(std::log(rho[cells[k]] / rho[cells.back()]));
        }
    return t;
  }

  // Every group's rows filled, a shared row copied from group 1's.
  template <class Real>
  void probabilities(const std::vector<double>& t, std::vector<Real>& gamma, std::vector<Real>& rho) const {
    gamma.assign(p_.n_gamma(), 0.0);
    rho.assign(p_.n_rho(), 0.0);
    size_t at = 0;
    for (int g = 1; g <= p_.nstr; ++g)
      softmax(t, at, p_.nc, [&](int c) -> Real& { return gamma[gi(c, g)]; });
    for (int g = 1; g <= rho_groups_; ++g)
      for (int c = 1; c <= p_.nc; ++c)
        for (int j = 1; j <= p_.nci; ++j) {
          const std::vector<size_t> cells = free_cells(j, c, g);
          softmax(t, at, static_cast<int>(cells.size()), [&](int k) -> Real& { return rho[cells[size_t(k - 1)]]; });
          const double rest = room(j, c, g);
          for (int k = 1; k <= p_.nrc[size_t(j - 1)]; ++k) {
            const size_t e = p_.ri(j, c, k, g);
            rho[e] = held_[e] ? static_cast<Real>(p_.rho[e]) : rho[e] * static_cast<Real>(rest);
          }
        }
    for (int g = rho_groups_ + 1; g <= p_.nstr; ++g)
      for (int c = 1; c <= p_.nc; ++c)
        for (int j = 1; j <= p_.nci; ++j)
          for (int k = 1; k <= p_.nrc[size_t(j - 1)]; ++k) rho[p_.ri(j, c, k, g)] = rho[p_.ri(j, c, k)];
  }

  // In long double: the information of weakly told classes is nearly singular, and its
  // numerical second differences need the digits.
  long double value(const std::vector<double>& t) const {
    std::vector<long double> gamma, rho;
    probabilities(t, gamma, rho);
    long double f = 0.0L;
    for (int i = 0; i < p_.nkase; ++i) {
      const int g = p_.strata[size_t(i)];
      long double s = 0.0L;
      for (int c = 1; c <= p_.nc; ++c) {
        long double v = gamma[gi(c, g)];
        for (int j = 1; j <= p_.nci; ++j) {
          const int a = p_.y[size_t(i) + size_t(p_.nkase) * (j - 1)];
          if (a > 0) v *= rho[p_.ri(j, c, a, g)];
        }
        s += v;
      }
      f += std::log(s);
    }
    for (int g = 1; g <= p_.nstr; ++g)
      for (int c = 1; c <= p_.nc; ++c) f += p_.gamma_prior_strength / p_.nc * std::log(gamma[gi(c, g)]);
    for (int g = 1; g <= rho_groups_; ++g)
      for (int c = 1; c <= p_.nc; ++c)
        for (int j = 1; j <= p_.nci; ++j)
          for (int k = 1; k <= p_.nrc[size_t(j - 1)]; ++k)
            if (p_.rho[p_.ri(j, c, k, g)] > 0.0)
              f += p_.rho_prior_strength / p_.nc * share_[size_t(j - 1)][size_t(k - 1)] *
                   std::log(rho[p_.ri(j, c, k, g)]);
    return f;
  }

  std::vector<double> gradient(const std::vector<double>& t, double h) const {
    std::vector<double> g(t.size());
    for (size_t a = 0; a < t.size(); ++a)
      g[a] = static_cast<double>((value(shifted(t, a, h)) - value(shifted(t, a, -h))) / (2 * h));
    return g;
  }

  Eigen::MatrixXd neg_hessian(const std::vector<double>& t, double h) const {
    const auto n = static_cast<Eigen::Index>(t.size());
    Eigen::MatrixXd m(n, n);
    for (Eigen::Index a = 0; a < n; ++a)
      for (Eigen::Index b = 0; b <= a; ++b) {
        auto at = [&](double da, double db) {
          std::vector<double> s = t;
          s[size_t(a)] += da;
          s[size_t(b)] += db;
          return value(s);
        };
        m(a, b) = m(b, a) = -static_cast<double>((at(h, h) - at(h, -h) - at(-h, h) + at(-h, -h)) / (4 * h * h));
      }
    return m;
  }

  // Standard errors of the class sizes and item-response probabilities from a covariance of the
  // logits: each row's softmax by the delta method, in the layout of the fit's outputs (a
  // shared row's in every group's place).
  void standard_errors(const std::vector<double>& t, const Eigen::MatrixXd& cov, std::vector<double>& gamma_se,
                       std::vector<double>& rho_se) const {
    std::vector<long double> gamma, rho;
    probabilities(t, gamma, rho);
    gamma_se.assign(p_.n_gamma(), 0.0);
    rho_se.assign(p_.n_rho(), 0.0);
    Eigen::Index at = 0;
    // p_k = rest s_k with s the softmax of the row's free logits.
    auto row = [&](int n, double rest, auto prob, auto se) {
      if (n < 1) return;
      for (int k = 1; k <= n; ++k) {
        Eigen::VectorXd d = Eigen::VectorXd::Zero(cov.rows());
        for (int l = 1; l < n; ++l) d(at + l - 1) = prob(k) * ((k == l ? 1.0 : 0.0) - prob(l) / rest);
        se(k) = std::sqrt(d.dot(cov * d));
      }
      at += n - 1;
    };
    for (int g = 1; g <= p_.nstr; ++g)
      row(p_.nc, 1.0, [&](int c) { return static_cast<double>(gamma[gi(c, g)]); },
          [&](int c) -> double& { return gamma_se[gi(c, g)]; });
    for (int g = 1; g <= rho_groups_; ++g)
      for (int c = 1; c <= p_.nc; ++c)
        for (int j = 1; j <= p_.nci; ++j) {
          const std::vector<size_t> cells = free_cells(j, c, g);
          row(static_cast<int>(cells.size()), room(j, c, g),
              [&](int k) { return static_cast<double>(rho[cells[size_t(k - 1)]]); },
              [&](int k) -> double& { return rho_se[cells[size_t(k - 1)]]; });
        }
    for (int g = rho_groups_ + 1; g <= p_.nstr; ++g)
      for (int c = 1; c <= p_.nc; ++c)
        for (int j = 1; j <= p_.nci; ++j)
          for (int k = 1; k <= p_.nrc[size_t(j - 1)]; ++k) rho_se[p_.ri(j, c, k, g)] = rho_se[p_.ri(j, c, k)];
  }

 private:
  size_t gi(int c, int g) const { return size_t(c - 1) + size_t(p_.nc) * size_t(g - 1); }
  // The cells of item j's row in class c of group g that are not held at 0.
  std::vector<size_t> free_cells(int j, int c, int g) const {
    std::vector<size_t> out;
    for (int k = 1; k <= p_.nrc[size_t(j - 1)]; ++k)
      if (!held_[p_.ri(j, c, k, g)]) out.push_back(p_.ri(j, c, k, g));
    return out;
  }
  // What the held cells of item j's row in class c of group g leave to its free ones.
  double room(int j, int c, int g) const {
    double rest = 1.0;
    for (int k = 1; k <= p_.nrc[size_t(j - 1)]; ++k)
      if (held_[p_.ri(j, c, k, g)]) rest -= p_.rho[p_.ri(j, c, k, g)];
    return rest;
  }

  template <class Cell>
  static void softmax(const std::vector<double>& t, size_t& at, int n, Cell cell) {
    long double sum = 1.0L;
    for (int k = 1; k < n; ++k) sum += std::exp(static_cast<long double>(t[at + size_t(k - 1)]));
    for (int k = 1; k < n; ++k) cell(k) = std::exp(static_cast<long double>(t[at + size_t(k - 1)])) / sum;
    cell(n) = 1.0L / sum;
    at += size_t(n - 1);
  }
  static std::vector<double> shifted(std::vector<double> t, size_t a, double h) {
    t[a] += h;
    return t;
  }

  const zab_problem& p_;
  int rho_groups_;  // the groups with rows of their own
  std::vector<bool> held_;
  std::vector<std::vector<double>> share_;
};

struct prior_case {
  const char* what;
  // A peer case of tests/data/peers, the simulated two classes, or "two groups": the two
  // groups of boundary_groups.csv with MEASUREMENT GROUP
  const char* data;
  int nc;
  double gamma, rho;
  int32_t seed = 0;  // random starts from this seed (30 of them), or the default start
  bool fixed = false;  // RESTRICT= fixes item 2's first answer in class 1 at 0.5
};

const prior_case kCases[] = {
    {"gamma prior, carcinoma", "carcinoma_c3", 3, 1.0, 0.0},
    {"rho prior, carcinoma", "carcinoma_c3", 3, 0.0, 1.0},
    {"gamma prior, 4 classes of gss82", "gss82_c3", 4, 1.0, 0.0, 7},
    {"rho prior, 3 classes of gss82", "gss82_c3", 3, 0.0, 1.0, 7},
    {"strong gamma prior, simulated", "simulated", 2, 20.0, 0.0},
    {"both priors, 3 classes of simulated", "simulated", 3, 1.0, 1.0},
    {"both priors and a fixed value, simulated", "simulated", 2, 2.0, 4.0, 0, true},
    {"rho prior, MEASUREMENT GROUP", "two groups", 3, 0.0, 1.0, 21},
    {"both priors, MEASUREMENT GROUP", "two groups", 3, 1.0, 1.0, 5},
};

// Three classes of four 3-category items in two groups of 200 (simulated), the groups sharing
// their item-response probabilities.
zab_problem two_groups() {
  std::ifstream in(std::string(ZOQ_TEST_DATA_DIR) + "/boundary_groups.csv");
  std::string line;
  std::getline(in, line);
  zab_problem p;
  p.nci = 4;
  p.nrc = {3, 3, 3, 3};
  p.nrcmax = 3;
  p.nstr = 2;
  p.rho_equal_across_strata = 0xFF;
  std::vector<int32_t> answers;
  while (std::getline(in, line)) {
    std::stringstream ss(line);
    std::string f;
    std::getline(ss, f, ',');
    p.strata.push_back(std::stoi(f));
    while (std::getline(ss, f, ',')) answers.push_back(std::stoi(f));
  }
  p.nkase = static_cast<int32_t>(p.strata.size());
  p.y.assign(answers.size(), 0);
  for (int i = 0; i < p.nkase; ++i)
    for (int j = 0; j < p.nci; ++j) p.y[size_t(i) + size_t(p.nkase) * j] = answers[size_t(p.nci * i + j)];
  return p;
}

zab_problem prior_fit(const prior_case& c, double criterion) {
  zab_problem p;
  if (std::string(c.data) == "simulated") {
    p = simulated_problem(600, 0, 0.0, 33);
  } else if (std::string(c.data) == "two groups") {
    p = two_groups();
  } else {
    const peers::peer_case pc = peers::read_peer_case(c.data);
    p.nci = static_cast<int32_t>(pc.ncat.size());
    p.nrc = pc.ncat;
    p.nrcmax = *std::max_element(pc.ncat.begin(), pc.ncat.end());
    p.nkase = static_cast<int32_t>(pc.rows.size());
    p.y.assign(size_t(p.nkase) * p.nci, 0);
    for (int i = 0; i < p.nkase; ++i)
      for (int j = 0; j < p.nci; ++j) p.y[size_t(i) + size_t(p.nkase) * j] = pc.rows[size_t(i)][size_t(j)];
  }
  p.nc = c.nc;
  if (c.seed != 0) {
    p.random_starts = 0xFF;
    p.seed = c.seed;
    p.nstarts = 30;
  }
  p.gamma_prior_strength = c.gamma;
  p.rho_prior_strength = c.rho;
  p.criterion = criterion;
  p.maxiter = 200000;
  if (c.fixed) {
    p.shape();
    const size_t at = p.ri(2, 1, 1);
    for (int k = 2; k <= 3; ++k) p.rho_start[p.ri(2, 1, k)] *= 0.5 / (1.0 - p.rho_start[at]);
    p.rho_start[at] = 0.5;
    p.rho_restrictions[at] = 0;
  }
  p.history = false;
  return p;
}

double largest_difference(const std::vector<double>& a, const std::vector<double>& b) {
  double d = 0.0;
  for (size_t k = 0; k < a.size(); ++k) d = std::max(d, std::fabs(a[k] - b[k]));
  return d;
}

// The point printed is the maximum of log-likelihood + log prior, as at a criterion far below
// rounding, though the EM stops short of it at the default criterion (four classes of gss82 from
// their best random start stop 4e-4 from it, and a Newton step there lowers the log-likelihood
// alone); the standard errors are those of the penalised information there, and a value held on
// the boundary is 0 or 1.
TEST(RunZabPriors, PrintedPointIsTheMaximumOfThePosteriorWithItsStandardErrors) {
  for (const prior_case& c : kCases) {
    zab_problem loose = prior_fit(c, 1e-6);
    ASSERT_TRUE(loose.run()) << c.what << loose.message();
    // The EM from the printed point at a criterion far below rounding stays there.
    prior_case from_printed = c;
    from_printed.seed = 0;
    zab_problem tight = prior_fit(from_printed, 1e-12);
    tight.shape();
    tight.gamma_start = loose.gamma;
    tight.rho_start = loose.rho;
    tight.call();
    ASSERT_EQ(tight.error_flag, 0) << c.what << tight.message();
    ASSERT_EQ(loose.converged, 0xFF) << c.what;
    ASSERT_EQ(loose.se_valid, 0xFF) << c.what;
    EXPECT_LT(largest_difference(loose.gamma, tight.gamma), 1e-7) << c.what;
    EXPECT_LT(largest_difference(loose.rho, tight.rho), 1e-7) << c.what;

    const posterior post(loose);
    const std::vector<double> t = post.theta(loose.gamma, loose.rho);
    for (double g : post.gradient(t, 1e-5)) EXPECT_LT(std::fabs(g), 1e-4) << c.what;

    const Eigen::MatrixXd info = post.neg_hessian(t, 3e-4);
    std::vector<double> gamma_se, rho_se;
    post.standard_errors(t, info.inverse(), gamma_se, rho_se);
    for (size_t k = 0; k < gamma_se.size(); ++k)
      EXPECT_NEAR(loose.gamma_se[k], gamma_se[k], 1e-5 * gamma_se[k]) << c.what << " gamma " << k;
    for (int g = 1; g <= loose.nstr; ++g)
      for (int cl = 1; cl <= loose.nc; ++cl)
        for (int j = 1; j <= loose.nci; ++j)
          for (int k = 1; k <= loose.nrc[size_t(j - 1)]; ++k) {
            const size_t at = loose.ri(j, cl, k, g);
            if (loose.rho_restrictions[at] == 0) continue;
            if (loose.rho_se[at] == -1.0) {
              // Held on the boundary: at 0, or the last value of a row whose others are.
              EXPECT_TRUE(loose.rho[at] == 0.0 || loose.rho[at] == 1.0) << c.what << " rho " << j << cl << k << " " << loose.rho[at];
              continue;
            }
            EXPECT_NEAR(loose.rho_se[at], rho_se[at], 1e-5 * rho_se[at]) << c.what << " rho " << j << cl << k << g;
          }
  }
}

// With MEASUREMENT GROUP and RHO PRIOR every start that reaches the mode prints it, to well
// within the criterion's reach: single random starts, whose EM stops lie up to 6e-5 apart in the
// log-likelihood, agree on the estimates and their standard errors, and the posterior has no
// slope at any of them.
TEST(RunZabPriors, MeasurementGroupFitsFromSeveralStartsPrintOneMode) {
  for (const prior_case& c : {kCases[7], kCases[8]}) {
    zab_problem first;
    for (int32_t seed : {21, 23, 5, 17}) {
      zab_problem p = prior_fit(c, 1e-6);
      p.nstarts = 1;
      p.seed = seed;
      ASSERT_TRUE(p.run()) << c.what << p.message();
      ASSERT_EQ(p.converged, 0xFF) << c.what << " seed " << seed;
      ASSERT_EQ(p.se_valid, 0xFF) << c.what << " seed " << seed;
      const posterior post(p);
      for (double g : post.gradient(post.theta(p.gamma, p.rho), 1e-5)) EXPECT_LT(std::fabs(g), 1e-4) << c.what << " seed " << seed;
      if (first.gamma.empty()) {
        first = p;
        continue;
      }
      ASSERT_NEAR(p.loglik, first.loglik, 1e-6) << c.what << " seed " << seed;
      EXPECT_LT(largest_difference(p.gamma, first.gamma), 1e-6) << c.what << " seed " << seed;
      EXPECT_LT(largest_difference(p.rho, first.rho), 1e-6) << c.what << " seed " << seed;
      for (size_t k = 0; k < p.rho_se.size(); ++k) {
        if (!(first.rho_se[k] > 0.0)) continue;
        EXPECT_NEAR(p.rho_se[k], first.rho_se[k], 1e-5 * first.rho_se[k]) << c.what << " seed " << seed << " rho " << k;
      }
    }
  }
}

// A value that starts next to 0 where the posterior's maximum puts it inside is taken up as
// without a prior: the smallest interior value of a maximum set to the least normal double (the
// EM's factor there barely above 1, so that it would creep up for tens of thousands of
// iterations) comes back to the maximum within the iterations a procedure allows by default.
TEST(RunZabPriors, ValueRisingFromNextToZeroIsTakenUp) {
  for (const prior_case& c : {kCases[2]}) {
    zab_problem best = prior_fit(c, 1e-6);
    ASSERT_TRUE(best.run()) << c.what << best.message();
    prior_case from_start = c;
    from_start.seed = 0;
    zab_problem tiny = prior_fit(from_start, 1e-6);
    tiny.maxiter = 5000;
    tiny.shape();
    tiny.gamma_start = best.gamma;
    tiny.rho_start = best.rho;
    size_t small = 0;
    for (size_t k = 0; k < best.rho.size(); ++k)
      if (best.rho[k] > 1e-4 && best.rho[k] < 0.5 && (small == 0 || best.rho[k] < best.rho[small])) small = k;
    // Its mass to the largest value of its row (cells of a row lie nci * nc apart).
    const size_t step = size_t(best.nci) * best.nc, first = small % step;
    size_t large = first;
    for (size_t k = first; k < best.rho.size(); k += step)
      if (best.rho[k] > best.rho[large]) large = k;
    tiny.rho_start[large] += tiny.rho_start[small] - DBL_MIN;
    tiny.rho_start[small] = DBL_MIN;
    tiny.call();
    ASSERT_EQ(tiny.error_flag, 0) << c.what << tiny.message();
    EXPECT_EQ(tiny.converged, 0xFF) << c.what;
    EXPECT_LT(largest_difference(tiny.gamma, best.gamma), 1e-6) << c.what;
    EXPECT_LT(largest_difference(tiny.rho, best.rho), 1e-6) << c.what;
  }
}

// A start with values at the least normal double (the creep's own start): one of them, which
// the fit without a prior takes to 0, the prior takes up only after some thousand iterations,
// from where it would creep for a quarter of a million; such a start is a start at 0, probed
// before the first iteration, and the fit converges within the default MAXITER.
TEST(RunZabPriors, StartAtTheLeastNormalDoubleConvergesWithinTheDefaultMaxiter) {
  const prior_case c{"gamma prior, 4 classes of gss82", "gss82_c3", 4, 1.0, 0.0};
  zab_problem p = prior_fit(c, 1e-6);
  p.maxiter = 5000;
  p.shape();
  p.gamma_start = {0.22812577051449096, 0.16011106252243806, 0.566784858837065, 0.04497830812600603};
  const double m = DBL_MIN;
  // By item, category and class (PURPOSE 3, ACCURACY 2, UNDERSTA 2, COOPERAT 3 answers).
  const double rho[4][3][4] = {
      {{0.9215590534563316, 0.1451526872477159, 0.917835362962188, 0.23785384090361986},
       {0.07660529998007175, 0.26187017750282465, 0.03857329606639976, 0.11753680008894525},
       {0.0018356465635967357, 0.5929771352494596, 0.04359134097141228, 0.644609359007435}},
      {{0.65358648502367, 0.1031983937136497, 0.6206152892368012, 0.054550788963715735},
       {0.34641351497632994, 0.8968016062863503, 0.3793847107631987, 0.9454492110362842}},
      {{0.39887550485927514, 0.882429207695542, 1.0, 0.35824619563217464},
       {0.6011244951407249, 0.11757079230445806, 3.505694202431337e-21, 0.6417538043678255}},
      {{0.957877451478192, 0.7941366200320376, 0.9528401335440726, m},
       {m, 0.18305931693089267, 0.04715986645592745, 0.6460391353555995},
       {0.042122548521807836, 0.02280406303706985, m, 0.3539608646444005}}};
  for (int j = 1; j <= 4; ++j)
    for (int k = 1; k <= p.nrc[size_t(j - 1)]; ++k)
      for (int cl = 1; cl <= 4; ++cl) p.rho_start[p.ri(j, cl, k)] = rho[j - 1][k - 1][cl - 1];
  p.call();
  ASSERT_EQ(p.error_flag, 0) << p.message();
  EXPECT_EQ(p.converged, 0xFF) << p.iterations;
  // The mode the same start reaches given all the iterations it needs.
  const posterior post(p);
  for (double g : post.gradient(post.theta(p.gamma, p.rho), 1e-5)) EXPECT_LT(std::fabs(g), 1e-4);
  EXPECT_NEAR(p.loglik, -2746.663853881, 1e-6);
}

// A value next to 0 that still rises, by a factor per iteration so near 1 that its change meets
// any criterion, while the objective rises along it by 0.16 (0.05 with GAMMA PRIOR) per unit:
// four classes of gss82 from a start with some values at 1e-20. Within the default MAXITER the
// fit is not called converged at the point short of its maximum (1.19 below without a prior);
// given the iterations it needs, it reaches the best of 30 random starts, where the posterior's
// gradient is 0.
TEST(RunZabPriors, ValueRisingSlowlyNextToZeroWithholdsConvergence) {
  const double z = 1e-20;
  // By item, category and class (PURPOSE 3, ACCURACY 2, UNDERSTA 2, COOPERAT 3 answers).
  const double rho[4][3][4] = {
      {{0.14459022249353914, 0.23786030934952737, 0.9215172415742631, 0.9178602759118324},
       {0.2620718775944439, 0.11767339132964623, 0.07662233969784059, 0.038561285644947575},
       {0.5933378999120169, 0.6444662993208264, 0.00186041872789635, 0.043578438443220055}},
      {{z, 0.05446916633072103, 0.653535746314859, 1.0},
       {1.0, 0.945530833669279, 0.34646425368514105, z}},
      {{0.8826485474542249, 0.35887089564755315, z, 1.0},
       {0.11735145254577502, 0.6411291043524469, 1.0, z}},
      {{0.7943156118412068, 0.1731269853010875, 0.7167145980768208, 0.952837510275645},
       {0.18298919971011793, 0.47333365649050796, 0.24116632579778702, 0.04716248972435498},
       {0.02269518844867515, 0.3535393582084046, 0.04211907612539217, z}}};
  for (double gamma_prior : {0.0, 1.0}) {
    const prior_case c{"4 classes of gss82", "gss82_c3", 4, gamma_prior, 0.0, 7};
    zab_problem best = prior_fit(c, 1e-6);
    ASSERT_TRUE(best.run()) << gamma_prior << best.message();
    prior_case from_start = c;
    from_start.seed = 0;
    for (int32_t maxiter : {5000, 200000}) {
      zab_problem p = prior_fit(from_start, 1e-6);
      p.maxiter = maxiter;
      p.shape();
      p.gamma_start = {0.15990334829950756, 0.0450897233212151, 0.2281826646923739, 0.5668242636869034};
      for (int j = 1; j <= 4; ++j)
        for (int k = 1; k <= p.nrc[size_t(j - 1)]; ++k)
          for (int cl = 1; cl <= 4; ++cl) p.rho_start[p.ri(j, cl, k)] = rho[j - 1][k - 1][cl - 1];
      p.call();
      ASSERT_EQ(p.error_flag, 0) << p.message();
      if (maxiter == 5000) {
        EXPECT_EQ(p.converged, 0) << gamma_prior << " " << p.loglik;
        continue;
      }
      EXPECT_EQ(p.converged, 0xFF) << gamma_prior << " " << p.iterations;
      EXPECT_NEAR(p.loglik, best.loglik, 1e-5) << gamma_prior;
      const posterior post(p);
      for (double g : post.gradient(post.theta(p.gamma, p.rho), 1e-5)) EXPECT_LT(std::fabs(g), 1e-4) << gamma_prior;
    }
  }
}

// A value whose maximum of log-likelihood plus log prior lies inside but next to 0 is an
// ordinary estimate under the priors too: one subject of 20,000 answers category 3 of item 2,
// which no one else gives, so that each class's value there is its share of that subject, with
// RHO PRIOR's pseudo-count of a 40,000th, over the class's size (about 1e-4 and 3e-9: below the
// probe's 1e-8, where the pseudo-count alone says it is inside). The fit is
// called converged where the posterior has no slope, every standard error is the brute-force
// Hessian's, and from a start of that value at 0, 1e-20 or the least subnormal the fit reaches
// the same mode.
TEST(RunZabPriors, InteriorValueNextToZeroIsAnOrdinaryEstimate) {
  const auto problem = [] {
    zab_problem p = simulated_problem(20000, 0, 0.0, 95);
    for (int i = 0; i < p.nkase; ++i)
      if (p.y[size_t(i) + size_t(p.nkase)] == 3) p.y[size_t(i) + size_t(p.nkase)] = 2;
    p.y[size_t(p.nkase)] = 3;
    p.gamma_prior_strength = 1.0;
    p.rho_prior_strength = 1.0;
    p.criterion = 1e-8;
    p.maxiter = 20000;
    p.history = false;
    return p;
  };
  zab_problem p = problem();
  ASSERT_TRUE(p.run()) << p.message();
  ASSERT_EQ(p.converged, 0xFF);
  ASSERT_EQ(p.se_valid, 0xFF);
  // Class 2's about 1e-4; class 1's, which holds little of that subject, nearer 3e-9, most of
  // it the prior's.
  for (int cl = 1; cl <= 2; ++cl) {
    const double v = p.rho[p.ri(2, cl, 3)];
    EXPECT_GT(v, 1e-9) << cl;
    EXPECT_LT(v, 1e-3) << cl;
  }
  const posterior post(p);
  const std::vector<double> t = post.theta(p.gamma, p.rho);
  for (double g : post.gradient(t, 1e-5)) EXPECT_LT(std::fabs(g), 1e-4);
  std::vector<double> gamma_se, rho_se;
  post.standard_errors(t, post.neg_hessian(t, 3e-4).inverse(), gamma_se, rho_se);
  for (size_t k = 0; k < gamma_se.size(); ++k)
    EXPECT_NEAR(p.gamma_se[k], gamma_se[k], 1e-5 * gamma_se[k]) << "gamma " << k;
  for (int cl = 1; cl <= p.nc; ++cl)
    for (int j = 1; j <= p.nci; ++j)
      for (int k = 1; k <= p.nrc[size_t(j - 1)]; ++k) {
        const size_t at = p.ri(j, cl, k);
        // The value at 3e-9: the delta method in the logits loses its variance to rounding
        // (the differences' curvature along its logit is some 3e-5, their step 3e-4), to a
        // figure below the 1e-12 every variance carries; it is not held, and the fits from next
        // to 0 below hold its error.
        if (!std::isfinite(rho_se[at]) || !(rho_se[at] * rho_se[at] > 1e-12)) {
          EXPECT_GT(p.rho_se[at], 0.0) << "rho " << j << cl << k;
          continue;
        }
        EXPECT_NEAR(p.rho_se[at], rho_se[at], 2e-4 * rho_se[at]) << "rho " << j << cl << k;
      }

  const size_t cell = p.ri(2, 1, 3), large = p.ri(2, 1, 1);
  for (const double start : {0.0, 1e-20, std::numeric_limits<double>::denorm_min()}) {
    SCOPED_TRACE(start);
    zab_problem q = problem();
    q.shape();
    q.gamma_start = p.gamma;
    q.rho_start = p.rho;
    q.rho_start[large] += q.rho_start[cell] - start;
    q.rho_start[cell] = start;
    q.call();
    ASSERT_EQ(q.error_flag, 0) << q.message();
    ASSERT_EQ(q.converged, 0xFF) << q.message();
    EXPECT_NEAR(q.rho[cell], p.rho[cell], 1e-6 * p.rho[cell]);
    EXPECT_NEAR(q.rho_se[cell], p.rho_se[cell], 1e-5 * p.rho_se[cell]);
    EXPECT_LT(largest_difference(q.gamma, p.gamma), 1e-7);
    EXPECT_LT(largest_difference(q.rho, p.rho), 1e-7);
  }
}

}  // namespace
}  // namespace zoq::apitest
