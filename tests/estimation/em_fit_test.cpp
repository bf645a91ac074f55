// Whole EM fits against the independent reference EM, iteration by iteration from the same
// starting values, with restrictions, priors and equality across groups and times; the
// monotone log-likelihood; frequencies against expanded data; recovery of known parameters;
// the driver's own checks and messages.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/estimation/fit_steps.h"
#include "core/estimation/team.h"
#include "tests/estimation/em_fixtures.h"
#include "tests/estimation/restricted_space.h"

namespace zoq::emtest {
namespace {

using estimation::mlresult_type;
using estimation::mlworkspace;

// Cases of lca_fixture that give a fit work for at least four threads (3 classes x 5 units a case).
constexpr int kFourThreadsCases = int(3 * estimation::kWorkPerThread / 15 + 1000);

std::string msg(const error_type& err) { return get_error_message(err, "UNIX"); }

// Equal starting values across groups (and times) where the fixture holds them equal.
void equalize_start(fixture& f) {
  const ref_problem& m = f.m;
  for (int g = 1; g < m.nstr; ++g) {
    if (m.rho_eq_groups)
      for (int c = 0; c < m.nc; ++c)
        for (int j = 0; j < m.nci; ++j)
          for (int k = 0; k < m.nrcmax(); ++k) f.start.rho[m.ri(j, c, k, g)] = f.start.rho[m.ri(j, c, k, 0)];
  }
  for (int g = 0; g < m.nstr; ++g)
    for (int c = 0; c < m.nc; ++c)
      for (int t = 0; t < m.nt; ++t)
        for (int s = 0; s < m.ns; ++s)
          for (int i = 0; i < m.ni; ++i)
            for (int k = 0; k < m.nrsmax(); ++k) {
              const int gs = m.brho_eq_groups ? 0 : g, ts = m.brho_eq_time ? 0 : t;
              f.start.brho[m.bi(i, s, k, t, c, g)] = f.start.brho[m.bi(i, s, k, ts, c, gs)];
            }
}

// Labels are per group here: with the item probabilities equal across groups, a label that
// appears in every group spans rows and is never a within-row group.
fixture lca_restricted() {
  fixture f = lca_fixture();
  ref_problem& m = f.m;
  m.rho_code.assign(m.n_rho(), 1);
  m.rho_code[m.ri(0, 0, 0, 0)] = 0;  // fixed
  m.rho_code[m.ri(2, 1, 0, 0)] = 2;  // two categories of one row tied
  m.rho_code[m.ri(2, 1, 1, 0)] = 2;
  m.rho_code[m.ri(2, 1, 0, 1)] = 7;
  m.rho_code[m.ri(2, 1, 1, 1)] = 7;
  m.rho_code[m.ri(1, 0, 0, 0)] = 3;  // the same category in two classes tied
  m.rho_code[m.ri(1, 2, 0, 0)] = 3;
  m.rho_code[m.ri(1, 0, 1, 0)] = 6;  // the rest of a row that holds a tied cell, tied
  m.rho_code[m.ri(1, 0, 2, 0)] = 6;
  m.gamma_code.assign(m.n_gamma(), 1);
  m.gamma_code[m.gi(0, 0)] = 4;  // class 1 tied across the two groups
  m.gamma_code[m.gi(0, 1)] = 4;
  m.gamma_prior.assign(m.n_gamma(), 1.0 / m.nc);
  m.gamma_ess = {2.0, 3.0};
  m.rho_prior.assign(m.n_rho(), 0.0);
  for (int g = 0; g < m.nstr; ++g)
    for (int c = 0; c < m.nc; ++c)
      for (int j = 0; j < m.nci; ++j)
        for (int k = 0; k < m.nrc[static_cast<size_t>(j)]; ++k) m.rho_prior[m.ri(j, c, k, g)] = 1.0 / m.nrc[static_cast<size_t>(j)];
  m.rho_ess.assign(static_cast<size_t>(m.nci * m.nc * m.nstr), 1.5);
  equalize_start(f);
  return f;
}

fixture lta_restricted() {
  fixture f = lta_fixture();
  ref_problem& m = f.m;
  m.brho_eq_time = true;
  m.tau_code.assign(m.n_tau(), 1);
  m.tau_code[m.ti(1, 0, 0, 0, 0)] = 2;  // 1 -> 2 tied between the two transitions
  m.tau_code[m.ti(1, 0, 1, 0, 0)] = 2;
  m.tau_code[m.ti(0, 2, 0, 0, 0)] = 0;  // 3 -> 1 at the first transition fixed
  m.brho_code.assign(m.n_brho(), 1);
  for (int t = 0; t < m.nt; ++t) {
    m.brho_code[m.bi(1, 2, 0, t, 0, 0)] = 5;  // two categories of one row tied
    m.brho_code[m.bi(1, 2, 1, t, 0, 0)] = 5;
  }
  status_priors(m);
  equalize_start(f);
  return f;
}

fixture joint_restricted() {
  fixture f = joint_fixture();
  ref_problem& m = f.m;
  m.brho_eq_groups = true;
  m.delta_code.assign(m.n_delta(), 1);
  m.delta_code[m.di(0, 1, 0)] = 0;
  m.gamma_code.assign(m.n_gamma(), 1);
  m.gamma_code[m.gi(1, 1)] = 0;
  equalize_start(f);
  return f;
}

fixture lca_equal_groups() {
  fixture f = lca_fixture();
  f.m.rho_eq_groups = true;
  f.m.rho_code.assign(f.m.n_rho(), 1);
  for (int g = 0; g < f.m.nstr; ++g) f.m.rho_code[f.m.ri(1, 2, 2, g)] = 0;
  equalize_start(f);
  return f;
}

struct fit_case {
  const char* name;
  fixture (*make)();
  bool priors;
};

fixture lca_plain() { return lca_fixture(); }
fixture lca_one_class() {
  fixture f = lca_fixture();
  f.m.nc = 1;
  f.start = random_params(f.m, 41);
  return f;
}
fixture lta_one_time() {
  fixture f;
  f.m.ni = 3;
  f.m.nrs = {2, 3, 2};
  f.m.ns = 2;
  f.m.nt = 1;
  simulate(f.m, random_params(f.m, 42), 40, 43, 0.1);
  f.start = random_params(f.m, 44);
  return f;
}
fixture lta_plain() { return lta_fixture(); }
fixture joint_plain() { return joint_fixture(); }

class EmFit : public ::testing::TestWithParam<fit_case> {};

TEST_P(EmFit, FollowsTheReferenceIterationByIteration) {
  const fixture f = GetParam().make();
  mlworkspace w;
  put_fixture(f.m, f.start, w);
  mlresult_type res;
  error_type err;
  ASSERT_EQ(estimation::run_em_modelfit(w, res, err, 3000, 1e-9, 2), 0) << msg(err);
  ASSERT_TRUE(static_cast<bool>(res.converged));

  ref_em ref{f.m, f.start, f.start, {}};
  for (int k = 0; k < res.iter; ++k) ref.iterate();
  ASSERT_EQ(res.llvec.extent(1), res.iter);
  for (int k = 1; k <= res.iter; ++k)
    ASSERT_NEAR(res.llvec(k), ref.llvec[static_cast<size_t>(k - 1)], 1e-9 * std::fabs(ref.llvec[static_cast<size_t>(k - 1)]))
        << "iteration " << k;
  EXPECT_LE(max_abs_diff(fitted_params(f.m, w), ref.cur), 1e-8);
  EXPECT_NEAR(res.loglik, ref_estep(f.m, ref.cur).loglik, 1e-9 * std::fabs(res.loglik));
  EXPECT_LE(res.max_abs_diff, 1e-9);
  if (!GetParam().priors) {
    // EM never lowers the likelihood.
    for (int k = 2; k <= res.iter; ++k)
      EXPECT_GE(res.llvec(k), res.llvec(k - 1) - 1e-10 * std::fabs(res.llvec(k))) << "iteration " << k;
    EXPECT_GE(res.loglik, res.llvec(res.iter) - 1e-10 * std::fabs(res.loglik));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Models, EmFit,
    ::testing::Values(fit_case{"lca", lca_plain, false}, fit_case{"lta", lta_plain, false},
                      fit_case{"joint", joint_plain, false},
                      fit_case{"lca_one_class", lca_one_class, false},
                      fit_case{"lta_one_time", lta_one_time, false},
                      fit_case{"lca_restricted_priors", lca_restricted, true},
                      fit_case{"lca_equal_groups", lca_equal_groups, false},
                      fit_case{"lta_restricted_priors", lta_restricted, true},
                      fit_case{"joint_restricted", joint_restricted, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EmFit, FrequenciesFitLikeTheExpandedData) {
  const fixture f = lca_fixture(40);
  fixture e = f;
  e.m.y.clear();
  e.m.group.clear();
  std::vector<std::vector<int>> rows;
  for (int i = 0; i < f.m.nkase; ++i)
    for (int r = 0; r < static_cast<int>(f.m.w[static_cast<size_t>(i)]); ++r) {
      std::vector<int> row;
      for (int col = 0; col < f.m.ncol(); ++col) row.push_back(f.m.yat(i, col));
      rows.push_back(row);
      e.m.group.push_back(f.m.group[static_cast<size_t>(i)]);
    }
  e.m.nkase = static_cast<int>(rows.size());
  e.m.w.assign(rows.size(), 1.0);
  e.m.y.assign(rows.size() * static_cast<size_t>(f.m.ncol()), 0);
  for (size_t i = 0; i < rows.size(); ++i)
    for (int col = 0; col < f.m.ncol(); ++col) e.m.y[i + rows.size() * static_cast<size_t>(col)] = rows[i][static_cast<size_t>(col)];

  mlworkspace w1, w2;
  mlresult_type r1, r2;
  error_type err;
  put_fixture(f.m, f.start, w1);
  put_fixture(e.m, e.start, w2);
  ASSERT_EQ(estimation::run_em_modelfit(w1, r1, err, 2000, 1e-10, 1), 0) << msg(err);
  ASSERT_EQ(estimation::run_em_modelfit(w2, r2, err, 2000, 1e-10, 1), 0) << msg(err);
  EXPECT_EQ(r1.iter, r2.iter);
  EXPECT_NEAR(r1.loglik, r2.loglik, 1e-9 * std::fabs(r2.loglik));
  EXPECT_LE(max_abs_diff(fitted_params(f.m, w1), fitted_params(e.m, w2)), 1e-8);
}

TEST(EmFit, RecoversKnownParametersOfSimulatedData) {
  // Well separated classes; 20000 cases put the sampling error of each probability near 0.005.
  ref_problem m;
  m.nci = 5;
  m.nrc = {2, 2, 3, 3, 2};
  m.nc = 2;
  ref_params truth;
  truth.gamma = {0.35, 0.65};
  truth.rho.assign(m.n_rho(), 0.0);
  const double hi[5][3] = {{0.9, 0.1, 0}, {0.8, 0.2, 0}, {0.7, 0.2, 0.1}, {0.6, 0.3, 0.1}, {0.85, 0.15, 0}};
  for (int j = 0; j < 5; ++j)
    for (int k = 0; k < m.nrc[static_cast<size_t>(j)]; ++k) {
      truth.rho[m.ri(j, 0, k, 0)] = hi[j][k];
      truth.rho[m.ri(j, 1, k, 0)] = hi[j][m.nrc[static_cast<size_t>(j)] - 1 - k];
    }
  truth.delta = {1.0, 1.0};
  simulate(m, truth, 20000, 99, 0.05);
  ref_params start = truth;
  for (double& g : start.gamma) g = 0.5;
  mlworkspace w;
  put_fixture(m, start, w);
  mlresult_type res;
  error_type err;
  ASSERT_EQ(estimation::run_em_modelfit(w, res, err, 5000, 1e-8, 4), 0) << msg(err);
  const ref_params est = fitted_params(m, w);
  EXPECT_LE(max_abs_diff(est.gamma, truth.gamma), 0.02);
  EXPECT_LE(max_abs_diff(est.rho, truth.rho), 0.03);
}

TEST(EmFit, OneIterationRecordsTheStartAndEndsAfterTheFirstMsteps) {
  const fixture f = lta_fixture();
  mlworkspace w;
  put_fixture(f.m, f.start, w);
  mlresult_type res;
  error_type err;
  ASSERT_EQ(estimation::run_em_modelfit(w, res, err, 1, 1e-6, 1), 0) << msg(err);
  EXPECT_EQ(res.iter, 1);
  EXPECT_FALSE(static_cast<bool>(res.converged));
  ref_em ref{f.m, f.start, f.start, {}};
  ref.iterate();
  EXPECT_NEAR(res.llvec(1), ref.llvec[0], 1e-10 * std::fabs(ref.llvec[0]));
  EXPECT_NEAR(res.loglik, ref_estep(f.m, ref.cur).loglik, 1e-10 * std::fabs(res.loglik));
  EXPECT_EQ(res.madvec(1), res.max_abs_diff);
  EXPECT_GT(res.mean_abs_diff, 0.0);
}

TEST(EmFit, SecondFitStartsFromTheFirstFitsEstimates) {
  const fixture f = lca_fixture();
  mlworkspace w;
  put_fixture(f.m, f.start, w);
  mlresult_type res;
  error_type err;
  ASSERT_EQ(estimation::run_em_modelfit(w, res, err, 5000, 1e-9, 1), 0) << msg(err);
  const double ll = res.loglik;
  ASSERT_EQ(estimation::run_em_modelfit(w, res, err, 5000, 1e-9, 1), 0) << msg(err);
  EXPECT_LE(res.iter, 2);
  EXPECT_NEAR(res.llvec(1), ll, 1e-9 * std::fabs(ll));
}

TEST(EmFit, RefusesBadLimitsBeforeIterating) {
  const fixture f = lca_fixture();
  struct bad {
    std::optional<int32_t> maxiter;
    std::optional<double> criterion;
    const char* line;
  };
  for (const bad& b : {bad{0, 1e-6, "Maximum number of iterations must be positive."},
                       bad{-5, std::nullopt, "Maximum number of iterations must be positive."},
                       bad{100, 0.0, "Convergence criterion must be positive."},
                       bad{100, -1.0, "Convergence criterion must be positive."},
                       bad{100, std::nan(""), "Convergence criterion must be positive."}}) {
    mlworkspace w;
    put_fixture(f.m, f.start, w);
    mlresult_type res;
    error_type err;
    EXPECT_EQ(estimation::run_em_modelfit(w, res, err, b.maxiter, b.criterion, 1), -1);
    EXPECT_EQ(msg(err), std::string(b.line) + "\nOCCURRED IN: run_em_modelfit in MOD estimation");
    EXPECT_TRUE(static_cast<bool>(res.is_null));
  }
}

TEST(EmFit, TheTeamIsCoresCappedAtTheCpusAndTheWork) {
  const int32_t cpus = omp_get_num_procs();
  const int64_t unit = estimation::kWorkPerThread;
  struct team_case {
    std::optional<int32_t> cores;
    int64_t work;
    int32_t team;
  };
  const team_case cases[] = {
      {0, 1000 * unit, 1},
      {-3, 1000 * unit, 1},
      {1, 1000 * unit, 1},
      {100000, 1000 * unit, cpus},
      {std::nullopt, 1000 * unit, cpus},
      {3, 1000 * unit, std::min(3, cpus)},
      {8, 2 * unit + 1, std::min(3, cpus)},  // three threads' worth of work
      {8, unit, 1},
      {8, 0, 1},
  };
  for (const team_case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.cores.value_or(-99) << " cores, " << c.work << " units");
    EXPECT_EQ(estimation::fit_team_size(c.cores, c.work), c.team);
  }
  // A small latent class fit stays on one thread whatever CORES says; a large one takes them.
  mlworkspace small, large;
  const fixture few = lca_fixture(2000), many = lca_fixture(kFourThreadsCases);
  put_fixture(few.m, few.start, small);
  put_fixture(many.m, many.start, large);
  mlresult_type res;
  error_type err;
  ASSERT_EQ(estimation::run_em_modelfit(small, res, err, 2, 1e-6, 8), 0) << msg(err);
  EXPECT_EQ(small.nthreads, 1);
  ASSERT_EQ(estimation::run_em_modelfit(large, res, err, 2, 1e-6, 8), 0) << msg(err);
  EXPECT_GE(large.nthreads, std::min(4, cpus));
}

TEST(EmFit, OneFitsTeamDoesNotReachTheNext) {
  const fixture f = lca_fixture(kFourThreadsCases);
  const int before = omp_get_max_threads();
  mlworkspace w;
  put_fixture(f.m, f.start, w);
  mlresult_type res;
  error_type err;
  ASSERT_EQ(estimation::run_em_modelfit(w, res, err, 5, 1e-6, 1), 0) << msg(err);
  EXPECT_EQ(w.nthreads, 1);
  ASSERT_EQ(estimation::run_em_modelfit(w, res, err, 5, 1e-6, 4), 0) << msg(err);
  EXPECT_EQ(w.nthreads, std::min(4, omp_get_num_procs()));
  EXPECT_EQ(omp_get_max_threads(), before);
}

// The groups' sizes are kept over a fit: a workspace that fitted other weights fits new ones
// as a new workspace does, bit for bit.
TEST(EmFit, GroupSizesFollowTheDataSetLoaded) {
  fixture first = lca_fixture(40);
  first.m.gamma_code = {2, 1, 1, 2, 1, 1};  // class 1 tied across the groups: sizes weigh it
  fixture second = first;
  for (size_t i = 0; i < second.m.w.size(); ++i)
    if (second.m.group[i] == 2) second.m.w[i] *= 3.0;
  mlworkspace reused, fresh;
  mlresult_type r1, r2;
  error_type err;
  put_fixture(first.m, first.start, reused);
  ASSERT_EQ(estimation::run_em_modelfit(reused, r1, err, 200, 1e-8, 1), 0) << msg(err);
  put_fixture(second.m, second.start, reused);
  put_fixture(second.m, second.start, fresh);
  ASSERT_EQ(estimation::run_em_modelfit(reused, r1, err, 200, 1e-8, 1), 0) << msg(err);
  ASSERT_EQ(estimation::run_em_modelfit(fresh, r2, err, 200, 1e-8, 1), 0) << msg(err);
  EXPECT_EQ(r1.iter, r2.iter);
  EXPECT_EQ(r1.loglik, r2.loglik);
  EXPECT_EQ(max_abs_diff(fitted_params(second.m, reused), fitted_params(second.m, fresh)), 0.0);
}

TEST(EmFit, EmptyGroupIsRefusedAsADivisionByZero) {
  fixture f = lca_fixture();
  for (int& g : f.m.group) g = 1;  // group 2 left without cases
  mlworkspace w;
  put_fixture(f.m, f.start, w);
  mlresult_type res;
  error_type err;
  ASSERT_EQ(estimation::run_em_modelfit(w, res, err, 50, 1e-6, 1), -1);
  const std::string text = msg(err);
  EXPECT_NE(text.find("Attempted division by zero\nrtmp_denom\nOCCURRED IN: mstep_"), std::string::npos) << text;
  EXPECT_NE(text.find("failed at iteration 1.\nOCCURRED IN: run_em_modelfit in MOD estimation"), std::string::npos) << text;
}

}  // namespace
}  // namespace zoq::emtest

namespace zoq::emtest {
namespace {

// Started at the fit without covariates (intercepts reproducing its prevalences, slopes 0),
// the fit with a covariate begins at that likelihood and can only climb from it.
TEST(EmFit, CovariateFitStartsAtTheNestedMaximumAndClimbs) {
  const fixture f = lca_fixture();
  const ref_problem& m = f.m;
  mlworkspace w;
  put_fixture(m, f.start, w);
  mlresult_type plain;
  error_type err;
  ASSERT_EQ(estimation::run_em_modelfit(w, plain, err, 5000, 1e-9, 2), 0) << msg(err);
  const ref_params est = fitted_params(m, w);

  dataset::dataset_type* d = nullptr;
  param::param_type* p = nullptr;
  ASSERT_EQ(estimation::get_dataset(d, w, err), 0);
  ASSERT_EQ(estimation::get_param(p, w, err), 0);
  ASSERT_EQ(dataset::put_ncov(1, *d, err), 0) << msg(err);
  std::vector<double> cov(static_cast<size_t>(m.nkase));
  for (int i = 0; i < m.nkase; ++i) cov[static_cast<size_t>(i)] = (i % 5) - 2.0;
  ASSERT_EQ(dataset::put_cov(matrix_view<const double>(cov.data(), m.nkase, 1), *d, err), 0) << msg(err);
  std::vector<int32_t> dims = {m.nci, 0, 1, 1, 0, 0, m.nstr, m.nc, 1};
  dims.insert(dims.end(), m.nrc.begin(), m.nrc.end());
  ASSERT_EQ(param::put_dims(dims, *p, err), 0) << msg(err);
  ASSERT_EQ(param::put_rho(view_of<double, 4>(est.rho, {m.nci, m.nc, m.nrcmax(), m.nstr}), *p, err), 0) << msg(err);
  ASSERT_EQ(param::put_gamma(view_of<double, 2>(est.gamma, {m.nc, m.nstr}), *p, err), 0) << msg(err);
  std::vector<double> beta(static_cast<size_t>(2 * m.nc * m.nstr), 0.0);
  for (int g = 0; g < m.nstr; ++g)
    for (int c = 0; c < m.nc; ++c)
      beta[static_cast<size_t>(2 * (c + m.nc * g))] = std::log(est.gamma[m.gi(c, g)] / est.gamma[m.gi(0, g)]);
  ASSERT_EQ(param::put_beta(view_of<double, 3>(beta, {2, m.nc, m.nstr}), *p, err), 0) << msg(err);

  mlresult_type res;
  ASSERT_EQ(estimation::run_em_modelfit(w, res, err, 5000, 1e-8, 2), 0) << msg(err);
  EXPECT_NEAR(res.llvec(1), plain.loglik, 1e-9 * std::fabs(plain.loglik));
  for (int k = 2; k <= res.iter; ++k)
    EXPECT_GE(res.llvec(k), res.llvec(k - 1) - 1e-9 * std::fabs(res.llvec(k))) << "iteration " << k;
  EXPECT_GE(res.loglik, plain.loglik - 1e-9 * std::fabs(plain.loglik));
}

}  // namespace
}  // namespace zoq::emtest

namespace zoq::emtest {
namespace {

// Category 1 of item 1 at 0 in every class: fixed there (code 0), the answers of the cases that
// give it are impossible; free, the start is probed and the fit leaves 0.
TEST(EmFit, ImpossibleAnswerEndsTheFitInTheEstep) {
  fixture f = lca_fixture();
  for (int g = 0; g < f.m.nstr; ++g)
    for (int c = 0; c < f.m.nc; ++c) {
      f.start.rho[f.m.ri(0, c, 0, g)] = 0.0;
      f.start.rho[f.m.ri(0, c, 1, g)] = 1.0;
    }
  {
    const fitted free = fit(f.m, f.start, 5000, 1e-8);
    ASSERT_TRUE(static_cast<bool>(free.res.converged));
    for (int c = 0; c < f.m.nc; ++c) EXPECT_GT(free.p.rho[f.m.ri(0, c, 0, 0)], 0.0) << "class " << c;
  }
  f.m.rho_code.assign(f.m.n_rho(), 1);
  for (int g = 0; g < f.m.nstr; ++g)
    for (int c = 0; c < f.m.nc; ++c) f.m.rho_code[f.m.ri(0, c, 0, g)] = 0;
  mlworkspace w;
  put_fixture(f.m, f.start, w);
  mlresult_type res;
  error_type err;
  EXPECT_EQ(estimation::run_em_modelfit(w, res, err, 100, 1e-6, 2), -1);
  EXPECT_EQ(msg(err),
            "Attempted logarithm of non-positive number\npost_denom\n"
            "OCCURRED IN: estep in MOD estimation\n"
            "E-step for ZOQ failed at iteration 1.\n"
            "OCCURRED IN: run_em_modelfit in MOD estimation");
  EXPECT_TRUE(static_cast<bool>(res.is_null));
}

}  // namespace
}  // namespace zoq::emtest

namespace zoq::emtest {
namespace {

TEST(EmFit, OneAndFourThreadsReachTheSameFit) {
  // Enough cases for four threads, so that the E-step and the M-step sums run in teams.
  const fixture f = lca_fixture(kFourThreadsCases);
  double ll[2];
  int iters[2];
  ref_params est[2];
  for (int run = 0; run < 2; ++run) {
    mlworkspace w;
    put_fixture(f.m, f.start, w);
    mlresult_type res;
    error_type err;
    ASSERT_EQ(estimation::run_em_modelfit(w, res, err, 60, 1e-9, run == 0 ? 1 : 4), 0) << msg(err);
    EXPECT_EQ(w.nthreads, run == 0 ? 1 : std::min(4, omp_get_num_procs()));
    ll[run] = res.loglik;
    iters[run] = res.iter;
    est[run] = fitted_params(f.m, w);
  }
  EXPECT_EQ(iters[0], iters[1]);
  EXPECT_NEAR(ll[0], ll[1], 1e-10 * std::fabs(ll[0]));
  EXPECT_LE(max_abs_diff(est[0], est[1]), 1e-8);
}

// A caller that reads the posteriors in the workspace may leave the result without its copy:
// the fit is the same, bit for bit, and so are the posteriors. A latent class model without
// covariates then holds no per-case class probabilities or designs of intercepts either.
TEST(EmFit, PosteriorsLeftInTheWorkspaceAloneAreTheResultsBitForBit) {
  const fixture f = lca_fixture();
  mlworkspace kept, left;
  put_fixture(f.m, f.start, kept);
  put_fixture(f.m, f.start, left);
  mlresult_type with, without;
  error_type err;
  ASSERT_EQ(estimation::run_em_modelfit(kept, with, err, 5000, 1e-9, 1), 0) << msg(err);
  ASSERT_EQ(estimation::run_em_modelfit(left, without, err, 5000, 1e-9, 1, {.result = false}), 0) << msg(err);
  EXPECT_FALSE(without.post_cls.allocated());
  EXPECT_FALSE(left.gamma_by_kase.per_case() || left.x.allocated() || left.x_delta.allocated());
  EXPECT_EQ(with.iter, without.iter);
  EXPECT_EQ(with.loglik, without.loglik);
  ASSERT_TRUE(with.post_cls.allocated());
  ASSERT_EQ(left.post_cls.size(), with.post_cls.size());
  EXPECT_EQ(std::memcmp(left.post_cls.data(), with.post_cls.data(),
                        static_cast<size_t>(with.post_cls.size()) * sizeof(double)),
            0);
}

// Without covariates on the initial status and the transitions every case of a group has its
// group's probabilities, and a fused iteration reads no pair or status posteriors: a fit keeps
// no per-case copies of either (each nc ns^2 (nt-1) doubles per case), and makes pair and
// status posteriors only at the final estimates when asked (without the status posteriors the
// result has no copy to take). The fit is the same, bit for bit, either way.
TEST(EmFit, TransitionFitsHoldNoPerCaseArraysNothingReads) {
  const fixture cases[] = {lta_fixture(), joint_fixture()};
  for (const fixture& f : cases) {
    SCOPED_TRACE(f.m.nc);
    mlworkspace full, lean, bare;
    put_fixture(f.m, f.start, full);
    put_fixture(f.m, f.start, lean);
    put_fixture(f.m, f.start, bare);
    const int64_t n = f.m.nkase, pairs = n * f.m.nc * f.m.ns * f.m.ns * (f.m.nt - 1);
    mlresult_type with, without, unasked;
    error_type err;
    ASSERT_EQ(estimation::run_em_modelfit(full, with, err, 5000, 1e-9, 1), 0) << msg(err);
    ASSERT_EQ(estimation::run_em_modelfit(lean, without, err, 5000, 1e-9, 1, {.pairs = false}), 0) << msg(err);
    ASSERT_EQ(estimation::run_em_modelfit(bare, unasked, err, 5000, 1e-9, 1, {.statuses = false}), 0)
        << msg(err);
    for (const mlworkspace* w : {&full, &lean}) {
      EXPECT_FALSE(w->tau_by_kase.per_case() || w->delta_by_kase.per_case());
      EXPECT_FALSE(w->prior_post_cls_sta.allocated() || w->prior_post_cls_adj_sta.allocated());
    }
    EXPECT_EQ(full.post_cls_adj_sta.size(), pairs);
    EXPECT_EQ(with.post_cls_adj_sta.size(), pairs);
    EXPECT_FALSE(lean.post_cls_adj_sta.allocated() || without.post_cls_adj_sta.allocated());
    EXPECT_EQ(with.iter, without.iter);
    EXPECT_EQ(with.loglik, without.loglik);
    const auto same = [](const auto& a, const auto& b) {
      return a.size() == b.size() &&
             (a.size() == 0 ||
              std::memcmp(a.data(), b.data(), static_cast<size_t>(a.size()) * sizeof(double)) == 0);
    };
    EXPECT_TRUE(same(full.new_tau, lean.new_tau));
    EXPECT_TRUE(same(full.new_delta, lean.new_delta));
    EXPECT_TRUE(same(full.new_big_rho, lean.new_big_rho));
    ASSERT_TRUE(with.post_cls_sta.allocated());
    EXPECT_TRUE(same(with.post_cls_sta, without.post_cls_sta));

    EXPECT_EQ(with.post_cls_sta.size(), n * f.m.nc * f.m.ns * f.m.nt);
    EXPECT_FALSE(bare.post_cls_sta.allocated() || unasked.post_cls_sta.allocated());
    EXPECT_EQ(with.iter, unasked.iter);
    EXPECT_EQ(with.loglik, unasked.loglik);
    EXPECT_TRUE(same(full.new_tau, bare.new_tau));
    EXPECT_TRUE(same(full.new_delta, bare.new_delta));
    EXPECT_TRUE(same(full.new_big_rho, bare.new_big_rho));
    EXPECT_TRUE(same(with.post_cls, unasked.post_cls));
    EXPECT_TRUE(same(with.post_cls_adj_sta, unasked.post_cls_adj_sta));
  }
}

}  // namespace
}  // namespace zoq::emtest

namespace zoq::emtest {
namespace {

// Every cell of the item probabilities below 1e-7, put at exactly 0, its row's largest cell
// given what it had; how many.
int zero_small_cells(const ref_problem& m, ref_params& p, std::vector<double> ref_params::*values) {
  int zeroed = 0;
  for (const family& fam : families(m)) {
    if (fam.values != values) continue;
    for (const std::vector<size_t>& row : fam.rows) {
      size_t big = row.front();
      for (size_t e : row) big = (p.*values)[e] > (p.*values)[big] ? e : big;
      for (size_t e : row)
        if ((p.*values)[e] < 1e-7 && (p.*values)[e] != 0.0) {
          (p.*values)[big] += (p.*values)[e];
          (p.*values)[e] = 0.0;
          ++zeroed;
        }
    }
  }
  return zeroed;
}

template <class T, int R>
std::vector<T> bits_of(const dynamic_array<T, R>& a) {
  return a.allocated() ? std::vector<T>(a.data(), a.data() + a.size()) : std::vector<T>();
}

// A probe that finds no rise leaves everything the last iteration left as it was, bit for bit:
// the oracle is that state, taken before the check. The cells probed are those the maximum
// takes to 0, in categories other classes (statuses) give, so that the probe's E-step moves the
// posteriors of the cases that answer them: the class posteriors, or the status and pair
// posteriors, which every iteration of a model whose items are equal across groups writes (as
// one with a regression does, for its M-step and the regression judge).
struct probe_case {
  const char* name;
  fixture f;
  std::vector<double> ref_params::*values;
};

fixture statuses_equal_across_groups() {
  fixture f;
  f.m.ni = 2;
  f.m.nrs = {2, 3};
  f.m.ns = 3;
  f.m.nt = 3;
  f.m.nstr = 2;
  f.m.brho_eq_groups = true;
  simulate(f.m, random_params(f.m, 21), 400, 22, 0.1);
  f.start = random_params(f.m, 24);
  return f;
}

TEST(EmProbe, ThatFindsNoRiseLeavesTheLastIterationAsItWas) {
  fixture classes = lca_fixture(400);
  classes.m.rho_eq_groups = true;
  const probe_case cases[] = {{"classes", classes, &ref_params::rho},
                              {"statuses", statuses_equal_across_groups(), &ref_params::brho}};
  for (probe_case k : cases) {
    SCOPED_TRACE(k.name);
    for (const family& fam : families(k.f.m))
      for (auto [cell, base] : fam.base) (k.f.start.*fam.values)[cell] = (k.f.start.*fam.values)[base];
    ref_params at = fit(k.f.m, k.f.start, 200000, 1e-12).p;
    ASSERT_GT(zero_small_cells(k.f.m, at, k.values), 0);
    mlworkspace w;
    put_fixture(k.f.m, at, w);
    error_type err;
    ASSERT_EQ(estimation::em_prepare(w, err, 1000, 1e-6, 1), 0) << msg(err);
    for (w.iter = 1;; ++w.iter) {
      ASSERT_EQ(estimation::em_iteration(w, err, w.iter), 0) << msg(err);
      if (w.max_abs_diff <= w.criterion || w.iter > 100) break;
    }
    ASSERT_LE(w.max_abs_diff, w.criterion);
    const auto state = [&]() -> std::vector<std::vector<double>> {
      return {bits_of(w.post_cls),     bits_of(w.post_cls_sta), bits_of(w.post_cls_adj_sta),
              bits_of(w.new_rho),      bits_of(w.old_rho),      bits_of(w.new_big_rho),
              bits_of(w.old_big_rho),  bits_of(w.new_gamma),    bits_of(w.new_delta),
              bits_of(w.new_tau),      {w.loglik, w.max_abs_diff, w.mean_abs_diff}};
    };
    const std::vector<std::vector<double>> before = state();
    ASSERT_FALSE(k.values == &ref_params::rho ? before[0].empty() : before[1].empty());
    const int32_t iter = w.iter;
    estimation::near_zero_watch watch;
    bool stop = true;
    ASSERT_EQ(estimation::near_zero_check(w, watch, stop, err), 0) << msg(err);
    ASSERT_TRUE(stop);
    EXPECT_EQ(w.iter, iter);
    const std::vector<std::vector<double>> after = state();
    for (size_t e = 0; e < before.size(); ++e) {
      ASSERT_EQ(before[e].size(), after[e].size()) << e;
      // An array the model does not use has no storage: memcmp may not be given its null data.
      if (before[e].empty()) continue;
      EXPECT_EQ(std::memcmp(before[e].data(), after[e].data(), sizeof(double) * before[e].size()), 0) << e;
    }
  }
}

}  // namespace
}  // namespace zoq::emtest
