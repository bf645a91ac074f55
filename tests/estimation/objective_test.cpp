// The log prior against what the M-steps maximise. Of the stabilizing priors: at the
// coefficients an M-step returns, the test's own expected log-likelihood of the posteriors plus
// log_prior has no slope in any coefficient (numerical derivatives, the per-case probabilities
// made again by the test from the coefficients), while the expected log-likelihood alone has
// one. Of the priors on probabilities: at the maximum the EM reaches, the brute-force
// log-likelihood plus log_prior has no slope along any row. A log prior of the wrong strength,
// weights, pseudo-posteriors or count of a shared row leaves a slope.
#include "core/estimation/objective.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <tuple>
#include <string>
#include <vector>

#include "core/estimation/mstep/covariates.h"
#include "core/estimation/workspace/params.h"
#include "tests/estimation/covariate_workspace.h"
#include "tests/estimation/em_fixtures.h"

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

// The class regression's log prior as the guide writes it, summed here value by value: for each
// group and distinct row of covariate values v, (W_v / N_v) times the sum over the free classes of
// s * gamma0(g,k) * log pi_k(v), s = x / NCLASS with every class free, x with a class fixed or
// binary coding (then the compared class against the others together). The fit's pseudo-posteriors
// come from its own spreading; the probabilities are read at one case of each value.
TEST(Objective, ClassRegressionLogPriorIsTheGuidesSumOverDistinctCovariateValues) {
  struct variant {
    const char* name;
    bool binary, fixed_class;
    double strength;  // s over x
  };
  for (const variant v : {variant{"every class free", false, false, 1.0 / 3.0},
                          variant{"a class fixed", false, true, 1.0},
                          variant{"binary coding", true, false, 1.0}}) {
    SCOPED_TRACE(v.name);
    mlworkspace w;
    make_covariate_workspace(w, {.nkase = 240, .nstr = 2, .nc = 3, .ncov = 2, .weighted = true}, 11);
    w.nci = 1;
    // Few distinct values, shared by cases of unequal weights.
    for (int64_t i = 1; i <= w.nkase; ++i) {
      w.x(i, 2) = static_cast<double>(i % 5);
      w.x(i, 3) = static_cast<double>(i % 3) * 0.5;
    }
    w.gamma_binary_regression = v.binary;
    w.binary_gamma = 2;
    w.use_beta_stabilizing_prior = true;
    const double x = 6.0;
    w.beta_stabilizing_prior_ess = x;
    const double gamma0[2][3] = {{0.5, 0.3, 0.2}, {0.25, 0.35, 0.4}};
    dynamic_array<double, 2> prior;
    error_type err;
    ASSERT_EQ(dynamic_allocation::dbl2_alloc(prior, 3, 2, err), 0);
    for (int32_t g = 1; g <= 2; ++g)
      for (int32_t k = 1; k <= 3; ++k) prior(k, g) = gamma0[g - 1][k - 1];
    ASSERT_EQ(compute_stabilizing_prior(array_view<const double, 2>(w.x), array_view<const int32_t, 1>(w.strata),
                                        array_view<const double, 2>(prior), array_view<double, 2>(w.prior_post_cls), err),
              0);
    if (v.fixed_class)
      for (int32_t g = 1; g <= 2; ++g) {
        w.gamma_restrictions(3, g) = 0;
        w.old_gamma(3, g) = 0.2;
        w.sum_fix_gamma(g) = 0.2;
      }
    ASSERT_EQ(mstep_beta(w, err), 0) << message(err);
    struct value {
      double weights = 0.0, subjects = 0.0;
      int64_t one = 0;
    };
    std::map<std::tuple<int32_t, double, double>, value> values;
    for (int64_t i = 1; i <= w.nkase; ++i) {
      value& at = values[{w.strata(i), w.x(i, 2), w.x(i, 3)}];
      at.weights += w.combined_weight(i);
      at.subjects += 1.0;
      at.one = i;
    }
    ASSERT_EQ(values.size(), 2u * 15u);
    double expected = 0.0;
    for (const auto& [key, at] : values) {
      const int32_t g = std::get<0>(key);
      const double s = v.strength * x, mean_weight = at.weights / at.subjects;
      const double* g0 = gamma0[g - 1];
      if (v.binary) {
        const double pb = w.gamma_by_kase(at.one, 2);
        expected += mean_weight * s * (g0[1] * std::log(pb) + (g0[0] + g0[2]) * std::log(1.0 - pb));
        continue;
      }
      for (int32_t k = 1; k <= (v.fixed_class ? 2 : 3); ++k)
        expected += mean_weight * s * g0[k - 1] * std::log(w.gamma_by_kase(at.one, k));
    }
    EXPECT_NEAR(log_prior(w), expected, 1e-10 * std::fabs(expected));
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

// The rows of a probability family as the model shares them: each row a list of its cells, one
// per copy (group, time) that holds the same values.
constexpr std::vector<double> emtest::ref_params::*kFamilies[] = {
    &emtest::ref_params::gamma, &emtest::ref_params::rho, &emtest::ref_params::delta,
    &emtest::ref_params::tau, &emtest::ref_params::brho};
struct shared_row {
  int family;  // of kFamilies
  std::vector<std::vector<size_t>> cells;  // by category, the cell of every copy
};

std::vector<shared_row> rows_of(const emtest::ref_problem& m) {
  std::vector<shared_row> rows;
  const int rho_groups = m.rho_eq_groups ? 1 : m.nstr, brho_groups = m.brho_eq_groups ? 1 : m.nstr;
  const int brho_times = m.brho_eq_time ? 1 : m.nt;
  for (int g = 0; g < m.nstr && m.nci > 0; ++g) {
    shared_row r{0, {}};
    for (int c = 0; c < m.nc; ++c) r.cells.push_back({m.gi(c, g)});
    rows.push_back(r);
  }
  for (int g = 0; g < rho_groups; ++g)
    for (int c = 0; c < m.nc; ++c)
      for (int j = 0; j < m.nci; ++j) {
        shared_row r{1, {}};
        for (int k = 0; k < m.nrc[size_t(j)]; ++k) {
          r.cells.emplace_back();
          for (int h = g; h < (m.rho_eq_groups ? m.nstr : g + 1); ++h) r.cells.back().push_back(m.ri(j, c, k, h));
        }
        rows.push_back(r);
      }
  for (int g = 0; g < m.nstr && m.ni > 0; ++g)
    for (int c = 0; c < m.nc; ++c) {
      shared_row d{2, {}};
      for (int s = 0; s < m.ns; ++s) d.cells.push_back({m.di(s, c, g)});
      rows.push_back(d);
      for (int t = 0; t + 1 < m.nt; ++t)
        for (int a = 0; a < m.ns; ++a) {
          shared_row r{3, {}};
          for (int b = 0; b < m.ns; ++b) r.cells.push_back({m.ti(b, a, t, c, g)});
          rows.push_back(r);
        }
    }
  for (int g = 0; g < brho_groups; ++g)
    for (int c = 0; c < m.nc; ++c)
      for (int t = 0; t < brho_times; ++t)
        for (int s = 0; s < m.ns; ++s)
          for (int i = 0; i < m.ni; ++i) {
            shared_row r{4, {}};
            for (int k = 0; k < m.nrs[size_t(i)]; ++k) {
              r.cells.emplace_back();
              for (int h = g; h < (m.brho_eq_groups ? m.nstr : g + 1); ++h)
                for (int u = t; u < (m.brho_eq_time ? m.nt : t + 1); ++u) r.cells.back().push_back(m.bi(i, s, k, u, c, h));
            }
            rows.push_back(r);
          }
  return rows;
}

// The estimates into the new_ values log_prior reads.
void put_new(mlworkspace& w, const emtest::ref_params& p) {
  auto put = [](auto& a, const std::vector<double>& v) {
    if (a.allocated() && !v.empty()) std::copy(v.begin(), v.end(), a.data());
  };
  put(w.new_gamma, p.gamma);
  put(w.new_rho, p.rho);
  put(w.new_delta, p.delta);
  put(w.new_tau, p.tau);
  put(w.new_big_rho, p.brho);
}

// Priors of every probability family the model has: even class sizes, item answers and
// transitions, uneven initial statuses, of strengths that tell the families apart.
void every_prior(emtest::ref_problem& m) {
  if (m.nci > 0) {
    m.gamma_prior.assign(m.n_gamma(), 1.0 / m.nc);
    m.gamma_ess.assign(size_t(m.nstr), 3.0);
    m.rho_prior.assign(m.n_rho(), 0.0);
    for (int g = 0; g < m.nstr; ++g)
      for (int c = 0; c < m.nc; ++c)
        for (int j = 0; j < m.nci; ++j)
          for (int k = 0; k < m.nrc[size_t(j)]; ++k) m.rho_prior[m.ri(j, c, k, g)] = 1.0 / m.nrc[size_t(j)];
    m.rho_ess.assign(size_t(m.nci * m.nc * m.nstr), 1.5);
  }
  if (m.ni > 0) {
    m.delta_prior.assign(m.n_delta(), 0.0);
    for (size_t e = 0; e < m.delta_prior.size(); ++e) m.delta_prior[e] = (1.0 + double(e % size_t(m.ns))) * 2.0 / (m.ns * (m.ns + 1));
    m.delta_ess.assign(size_t(m.nc * m.nstr), 0.4);
    m.tau_prior.assign(m.n_tau(), 1.0 / m.ns);
    m.tau_ess.assign(size_t(m.ns * (m.nt - 1) * m.nc * m.nstr), 0.25);
    m.brho_prior.assign(m.n_brho(), 0.0);
    for (int g = 0; g < m.nstr; ++g)
      for (int c = 0; c < m.nc; ++c)
        for (int t = 0; t < m.nt; ++t)
          for (int s = 0; s < m.ns; ++s)
            for (int i = 0; i < m.ni; ++i)
              for (int k = 0; k < m.nrs[size_t(i)]; ++k) m.brho_prior[m.bi(i, s, k, t, c, g)] = 1.0 / m.nrs[size_t(i)];
    m.brho_ess.assign(size_t(m.ni * m.ns * m.nt * m.nc * m.nstr), 2.0);
  }
}

// Every prior on probabilities the M-steps apply, rows shared across groups and times among
// them: at the maximum the EM reaches, the brute-force log-likelihood plus log_prior has no slope
// along any row (a cell against the row's last, every copy of a shared row moved together),
// while the log-likelihood alone has one in every family.
TEST(Objective, LogPriorIsThePriorTheProbabilityMStepsMaximise) {
  struct variant {
    const char* name;
    emtest::fixture (*make)();
    bool rho_eq_groups, brho_eq_groups, brho_eq_time;
  };
  const variant variants[] = {
      {"joint, two groups", [] { return emtest::joint_fixture(80); }, false, false, false},
      {"joint, rows shared by the groups", [] { return emtest::joint_fixture(80); }, true, true, false},
      {"transitions, items shared by the times", [] { return emtest::lta_fixture(80); }, false, false, true},
  };
  for (const variant& v : variants) {
    SCOPED_TRACE(v.name);
    emtest::fixture f = v.make();
    emtest::ref_problem& m = f.m;
    m.rho_eq_groups = v.rho_eq_groups;
    m.brho_eq_groups = v.brho_eq_groups;
    m.brho_eq_time = v.brho_eq_time;
    every_prior(m);
    for (const shared_row& r : rows_of(m))
      for (const auto& copies : r.cells)
        for (size_t e : copies) (f.start.*kFamilies[r.family])[e] = (f.start.*kFamilies[r.family])[copies.front()];
    mlworkspace w;
    emtest::put_fixture(m, f.start, w);
    mlresult_type res;
    error_type err;
    ASSERT_EQ(run_em_modelfit(w, res, err, 100000, 1e-13, 1), 0) << message(err);
    emtest::ref_params fit = emtest::fitted_params(m, w);
    for (auto family : kFamilies)
      if ((fit.*family).empty()) fit.*family = f.start.*family;
    auto value = [&](const emtest::ref_params& p, bool prior) {
      put_new(w, p);
      return emtest::ref_estep(m, p).loglik + (prior ? log_prior(w) : 0.0);
    };
    double with_prior[5] = {}, alone[5] = {};
    bool seen[5] = {};
    for (const shared_row& r : rows_of(m)) {
      const auto family = kFamilies[r.family];
      const std::vector<size_t>& last = r.cells.back();
      for (size_t k = 0; k + 1 < r.cells.size(); ++k) {
        // A move of relative size h of the smaller of the two cells.
        const double size = std::min((fit.*family)[r.cells[k][0]], (fit.*family)[last[0]]);
        const double h = 1e-5 * size;
        double at[2][2];
        for (int side = 0; side < 2; ++side) {
          emtest::ref_params p = fit;
          for (size_t e : r.cells[k]) (p.*family)[e] += side == 0 ? h : -h;
          for (size_t e : last) (p.*family)[e] -= side == 0 ? h : -h;
          at[side][0] = value(p, true);
          at[side][1] = value(p, false);
        }
        double& wp = with_prior[r.family];
        double& al = alone[r.family];
        seen[r.family] = true;
        wp = std::max(wp, std::fabs(at[0][0] - at[1][0]) / (2 * h) * size);
        al = std::max(al, std::fabs(at[0][1] - at[1][1]) / (2 * h) * size);
      }
    }
    for (int family = 0; family < 5; ++family) {
      SCOPED_TRACE(family);
      EXPECT_EQ(seen[family], m.nci > 0 || family >= 2);
      EXPECT_LT(with_prior[family], 1e-6);
      if (seen[family]) {
        EXPECT_GT(alone[family], 1e-2);
      }
    }
  }
}

}  // namespace
}  // namespace zoq::estimation
