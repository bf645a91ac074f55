// runzab called as the latent class procedure calls it: fits against brute-force oracles and
// the library's own pieces, random starts and class order, refusals with their exact text.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <cmath>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "core/api/covariate_scale.h"
#include "core/estimation/em.h"
#include "core/estimation/objective.h"
#include "core/estimation/results.h"
#include "core/estimation/workspace/workspace.h"
#include "core/model/param_restrict.h"
#include "tests/api/zab_data.h"
#include "tests/support/address_limit.h"

namespace zoq::apitest {
namespace {

std::string lines(std::initializer_list<const char*> l) {
  std::string s;
  for (const char* x : l) s += (s.empty() ? "" : "\r\n") + std::string(x);
  return s;
}

// Ends as a module reads it: the codes after the 0 stay blank.
void expect_failure_text(const zab_problem& p, const std::string& text) {
  EXPECT_EQ(p.error_flag, 0xFF);
  ASSERT_EQ(p.message(), text);
  for (size_t k = text.size() + 1; k < p.message_codes.size(); ++k)
    ASSERT_EQ(p.message_codes[k], 32) << k;
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// MAXITER bounds a fit without sizing it: the largest MAXITER, with no history asked for, fits
// under an address-space limit far below the 17 GB its history would take, and gives the fit of
// a bound it does not reach bit for bit; a fit of more iterations than the history first holds
// keeps every one, as a shorter fit of the same start shows.
TEST(RunZab, MaxiterBoundsTheFitWithoutSizingIt) {
#if defined(ZOQ_SANITIZE)
  GTEST_SKIP() << "the sanitizer's shadow memory does not fit under an address-space limit";
#endif
  zab_problem bounded = simulated_problem(400, 0, 0.0, 11, 0.05);
  bounded.maxiter = 20000;
  ASSERT_TRUE(bounded.run()) << bounded.message();
  ASSERT_LT(bounded.iterations, 20000);
  const int status = zoq::testing_support::exit_under_address_limit(rlim_t{1} << 30, [&] {
    zab_problem p = simulated_problem(400, 0, 0.0, 11, 0.05);
    p.maxiter = 2147483647;
    p.history = false;
    if (!p.run()) return 2;
    const bool same = p.iterations == bounded.iterations && p.loglik == bounded.loglik &&
                      same_bits(p.gamma, bounded.gamma) && same_bits(p.rho, bounded.rho) &&
                      same_bits(p.post_cls, bounded.post_cls);
    return same ? 0 : 1;
  });
  EXPECT_EQ(status, 0) << "1: another fit, 2: refused, 3: no limit, -1: ended by a signal";

  zab_problem long_fit = simulated_problem(400, 0, 0.0, 11, 0.05), short_fit = long_fit;
  // Three classes of two-class data: a flat likelihood, slow to converge.
  long_fit.nc = short_fit.nc = 3;
  long_fit.criterion = short_fit.criterion = 1e-300;
  long_fit.maxiter = 3000;
  short_fit.maxiter = 1100;
  ASSERT_TRUE(long_fit.run()) << long_fit.message();
  ASSERT_TRUE(short_fit.run()) << short_fit.message();
  ASSERT_EQ(short_fit.iterations, 1100);
  ASSERT_GT(long_fit.iterations, 2048);
  for (size_t i = 0; i < 1100; ++i) {
    ASSERT_EQ(long_fit.llvec[i], short_fit.llvec[i]) << i;
    ASSERT_EQ(long_fit.madvec[i], short_fit.madvec[i]) << i;
  }
}

TEST(RunZab, FitMatchesBruteForceLikelihoodPosteriorsAndInformationCriteria) {
  zab_problem p = simulated_problem(400, 0, 0.0, 11, 0.05);
  ASSERT_TRUE(p.run()) << p.message();
  EXPECT_EQ(p.message_codes, std::vector<int32_t>(3001, 32));
  EXPECT_EQ(p.converged, 0xFF);
  ASSERT_GT(p.iterations, 1);
  EXPECT_NEAR(p.loglik, brute_loglik(p, p.gamma, p.rho, p.beta), 1e-8 * std::fabs(p.loglik));
  // The history covers the iterations only; the caller's cells after it are untouched.
  EXPECT_NE(p.llvec[size_t(p.iterations) - 1], kUntouched);
  EXPECT_EQ(p.llvec[size_t(p.iterations)], kUntouched);
  EXPECT_EQ(p.madvec[size_t(p.iterations)], kUntouched);
  EXPECT_LE(p.madvec[size_t(p.iterations) - 1], p.criterion);
  for (int i = 0; i < p.nkase; i += 37) {
    const std::vector<double> j = joint(p, i, p.gamma, p.rho, p.beta);
    const double s = j[0] + j[1];
    for (int c = 0; c < 2; ++c)
      EXPECT_NEAR(p.post_cls[size_t(i) + size_t(p.nkase) * c], j[size_t(c)] / s, 1e-7);
  }
  // 1 prevalence and 1 + 2 + 1 + 1 item parameters per class.
  const int npar = 1 + 2 * 5;
  EXPECT_EQ(p.n_params_counts, (std::vector<int32_t>{10, 0, 1, 0, 0}));
  EXPECT_EQ(p.fit_stats_valid, 0xFF);
  EXPECT_NEAR(p.aic, p.g2 + 2.0 * npar, 1e-9);
  EXPECT_NEAR(p.bic, p.g2 + std::log(400.0) * npar, 1e-9);
  EXPECT_EQ(p.apparent_df, 2 * 3 * 2 * 2 - npar - 1);
  EXPECT_NE(p.cat_loglik, kUntouched);  // missing answers: the saturated model is handed back
  EXPECT_EQ(p.overflow, 0);
  // No random starts, no class sorting: one start reported as the best.
  EXPECT_EQ(p.best_fit_percent, 100.0);
  EXPECT_EQ(p.start_seeds[0], 1);
  EXPECT_EQ(p.start_loglik[0], -10000000000.0);
  EXPECT_EQ(p.nclusters, 0);
  EXPECT_EQ(p.cluster_size_min, 0.0);
  EXPECT_EQ(p.class_draws, std::vector<int32_t>(size_t(p.nkase) * 20, 0));
}

// Item-response probabilities fixed far below the normal range, one subnormal: answer 2 of item
// 1 at 1e-320 in class 1, answer 1 of item 3 at 1e-300 in class 2. Eight subjects give both, so
// that every class they could be in passes one; the fit's log-likelihood is that of a brute
// force summed in logs, and from its estimates the fit stays there.
TEST(RunZab, FixedValuesFarBelowTheNormalRangeCountAsTheyAre) {
  zab_problem p = simulated_problem(400, 0, 0.0, 17);
  for (int i = 3; i < 400; i += 50) p.y[size_t(i)] = 2, p.y[size_t(i) + 2 * 400] = 1;
  p.shape();
  const size_t tiny1 = p.ri(1, 1, 2), tiny2 = p.ri(3, 2, 1);
  p.rho_start[p.ri(1, 1, 1)] = 1.0, p.rho_start[tiny1] = 1e-320;
  p.rho_start[p.ri(3, 2, 2)] = 1.0, p.rho_start[tiny2] = 1e-300;
  p.rho_restrictions[tiny1] = p.rho_restrictions[tiny2] = 0;
  const auto logs = [](const zab_problem& q) {
    double ll = 0.0;
    for (int i = 0; i < q.nkase; ++i) {
      double cls[2];
      for (int c = 0; c < 2; ++c) {
        cls[c] = std::log(q.gamma[size_t(c)]);
        for (int j = 1; j <= q.nci; ++j)
          if (const int a = q.y[size_t(i) + size_t(q.nkase) * (j - 1)]; a > 0) cls[c] += std::log(q.rho[q.ri(j, c + 1, a)]);
      }
      const double top = std::max(cls[0], cls[1]);
      ll += top + std::log(std::exp(cls[0] - top) + std::exp(cls[1] - top));
    }
    return ll;
  };
  ASSERT_TRUE(p.run()) << p.message();
  EXPECT_EQ(p.converged, 0xFF);
  EXPECT_EQ(p.rho[tiny1], 1e-320);
  EXPECT_EQ(p.rho[tiny2], 1e-300);
  const double exact = logs(p);
  ASSERT_LT(exact, -650.0 * 8);
  EXPECT_NEAR(p.loglik, exact, 1e-9 * std::fabs(exact));
  zab_problem again = p;
  again.gamma_start = p.gamma, again.rho_start = p.rho;
  ASSERT_TRUE(again.run()) << again.message();
  EXPECT_NEAR(again.loglik, p.loglik, 1e-9 * std::fabs(exact));
}

// The records of a workspace, with `p`'s answers put in its data set.
struct library_records {
  dataset::dataset_type* d = nullptr;
  model::model_type* m = nullptr;
  param::param_type* par = nullptr;
};

void put_answers(const zab_problem& p, estimation::mlworkspace& w, library_records& rec,
                 error_type& err) {
  ASSERT_EQ(estimation::get_dataset(rec.d, w, err) | estimation::get_model(rec.m, w, err) |
                estimation::get_param(rec.par, w, err),
            0);
  ASSERT_EQ(dataset::put_nt(1, *rec.d, err), 0);
  ASSERT_EQ(dataset::put_nrc({p.nrc.data(), p.nci}, *rec.d, err), 0);
  ASSERT_EQ(dataset::put_y({p.y.data(), p.nkase, p.nci}, *rec.d, err), 0);
}

TEST(RunZab, FitEqualsTheLibraryPiecesCalledDirectly) {
  zab_problem p = simulated_problem(200, 0, 0.0, 5);
  ASSERT_TRUE(p.run()) << p.message();

  estimation::mlworkspace w;
  estimation::mlresult_type r;
  error_type err;
  library_records rec;
  put_answers(p, w, rec, err);
  ASSERT_FALSE(HasFatalFailure());
  model::model_type* m = rec.m;
  param::param_type* par = rec.par;
  ASSERT_EQ(model::put_nc(2, *m, err), 0);
  const int32_t dims[] = {4, 0, 1, 0, 0, 0, 1, 2, 1, 2, 3, 2, 2};
  ASSERT_EQ(param::put_dims(dims, *par, err), 0);
  ASSERT_EQ(param::put_gamma({p.gamma_start.data(), {2, 1}}, *par, err), 0);
  ASSERT_EQ(param::put_rho({p.rho_start.data(), {4, 2, 3, 1}}, *par, err), 0);
  ASSERT_EQ(estimation::run_em_modelfit(w, r, err, p.maxiter, p.criterion, 1), 0)
      << get_error_message(err, "UNIX");
  // The call takes the EM's stop on to the maximum (Newton steps after the same iterations): a
  // log-likelihood no lower, estimates within what the EM still had to go.
  EXPECT_EQ(r.iter, p.iterations);
  EXPECT_GE(p.loglik, r.loglik - 1e-12 * std::fabs(r.loglik));
  EXPECT_NEAR(p.loglik, r.loglik, 1e-9 * std::fabs(r.loglik));
  dynamic_array<double, 4> rho;
  ASSERT_EQ(param::get_rho(rho, *par, err), 0);
  for (int k = 0; k < 4 * 2 * 3; ++k) EXPECT_NEAR(rho.data()[k], p.rho[size_t(k)], 1e-5) << k;
  ASSERT_EQ(estimation::nullify_mlworkspace(w, err), 0);
}

TEST(RunZab, PublishedCaseReachesItsLogLikelihood) {
  // gss82_c3 from tests/data/peers, fitted from its recorded start.
  zab_problem p;
  std::ifstream in(std::string(ZOQ_TEST_DATA_DIR) + "/peers/gss82_c3.txt");
  ASSERT_TRUE(in.good());
  p.nci = 4;
  p.nrc = {3, 2, 2, 3};
  p.nrcmax = 3;
  p.nc = 3;
  double published = 0.0;
  std::vector<std::vector<double>> start_rows;
  std::string line;
  std::vector<std::vector<int>> rows;
  while (std::getline(in, line)) {
    std::istringstream s(line);
    std::string key;
    s >> key;
    if (key == "loglik") s >> published;
    if (key == "start_rho") {
      int j, c;
      s >> j >> c;
      std::vector<double> v{double(j), double(c)};
      for (double x; s >> x;) v.push_back(x);
      start_rows.push_back(v);
    }
    if (key == "data") {
      int n, m;
      s >> n >> m;
      rows.assign(size_t(n), std::vector<int>(size_t(m)));
      for (auto& r : rows)
        for (int& x : r) in >> x;
    }
  }
  p.nkase = int(rows.size());
  ASSERT_EQ(p.nkase, 1202);
  p.y.assign(size_t(p.nkase) * 4, 0);
  for (int i = 0; i < p.nkase; ++i)
    for (int j = 0; j < 4; ++j) p.y[size_t(i) + size_t(p.nkase) * j] = rows[size_t(i)][size_t(j)];
  p.rho_start.assign(p.n_rho(), 0.0);
  for (const auto& v : start_rows)
    for (size_t k = 2; k < v.size(); ++k) p.rho_start[p.ri(int(v[0]), int(v[1]), int(k - 1))] = v[k];
  p.criterion = 1e-10;
  p.maxiter = 20000;
  ASSERT_TRUE(p.run()) << p.message();
  EXPECT_NEAR(p.loglik, published, 1e-6);
  EXPECT_NEAR(brute_loglik(p, p.gamma, p.rho, p.beta), published, 1e-6);
}

TEST(RunZab, OneStartWithoutPositiveSeedIsRefused) {
  zab_problem p = simulated_problem(50, 0, 0.0, 3);
  p.seed = 0;
  p.shape();
  p.call();
  expect_failure_text(p, lines({"If neither a starting value dataset nor a positive integer seed",
                                "is specified, then the NSTARTS option must be used.",
                                "OCCURRED IN: runzab"}));
  EXPECT_EQ(p.start_seeds[0], 0);
  EXPECT_EQ(p.start_loglik[0], -10000000000.0);
  EXPECT_EQ(p.iterations, -1);
  EXPECT_EQ(p.converged, 0);
  EXPECT_EQ(p.gamma[0], kUntouched);
}

TEST(RunZab, SeedTheGeneratorRefusesEndsTheCall) {
  zab_problem p = simulated_problem(50, 0, 0.0, 3);
  p.nstarts = 3;
  p.random_starts = 0xFF;
  p.seed = 2147483399;  // the modulus of the second component
  p.shape();
  p.call();
  EXPECT_EQ(p.error_flag, 0xFF);
  const std::string text = p.message();
  EXPECT_NE(text.find("Seed cannot be greater than 2147483398."), std::string::npos) << text;
  const std::string tail = "\r\nError initializing random number generator.\r\nOCCURRED IN: runzab";
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);

  // The largest seed the refusal allows is usable.
  p.seed = 2147483398;
  p.shape();
  p.error_flag = 0;
  p.call();
  EXPECT_EQ(p.error_flag, 0) << p.message();
}

TEST(RunZab, StabilizationRunThatDoesNotConvergeGivesItsIterationCount) {
  zab_problem p = simulated_problem(100, 1, 1.0, 3);
  p.beta_prior_strength = 1.0;
  p.maxiter = 1;
  p.shape();
  p.call();
  expect_failure_text(p, lines({"No-covariates model for stabilization did not converge",
                                "after            1 iterations.", "OCCURRED IN: runzab"}));
  EXPECT_EQ(p.iterations, 1);
  EXPECT_EQ(p.converged, 0);
}

// The library's own fit of `p`'s data and rho start from class sizes `gamma` (held where `p`'s
// codes say 0): without covariates when `prior` is empty, else with the covariate as the call
// scales it and the stabilizing prior `prior` of `p`'s strength.
void fit_by_library(const zab_problem& p, const std::vector<double>& gamma,
                    const std::vector<double>& prior, estimation::mlworkspace& w,
                    estimation::mlresult_type& r, std::vector<double>& gamma_fit,
                    std::vector<double>& beta_fit) {
  error_type err;
  library_records rec;
  put_answers(p, w, rec, err);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  dataset::dataset_type* d = rec.d;
  model::model_type* m = rec.m;
  param::param_type* par = rec.par;
  const int32_t ncov = prior.empty() ? 0 : 1;
  ASSERT_EQ(dataset::put_ncov(ncov, *d, err), 0);
  api::covariate_scale scale;
  if (ncov == 1) {
    ASSERT_EQ(api::make_covariate_scale({.cov = p.cov.data(), .rows = p.nkase, .columns = 1},
                                        scale, "test", err),
              0);
    ASSERT_EQ(dataset::put_cov({scale.scaled.data(), p.nkase, 1}, *d, err), 0);
  }
  ASSERT_EQ(model::put_nc(p.nc, *m, err), 0);
  std::vector<int32_t> dims = {p.nci, 0, 1, ncov, 0, 0, 1, p.nc, 1};
  dims.insert(dims.end(), p.nrc.begin(), p.nrc.end());
  ASSERT_EQ(param::put_dims(dims, *par, err), 0);
  const int64_t nc = p.nc;
  ASSERT_EQ(param::put_gamma({gamma.data(), {nc, 1}}, *par, err), 0);
  ASSERT_EQ(param::put_rho({p.rho_start.data(), {p.nci, nc, p.nrcmax, 1}}, *par, err), 0);
  ASSERT_EQ(param::put_gamma_restrictions({p.gamma_restrictions.data(), {nc, 1}}, *par, err), 0);
  if (ncov == 1) {
    ASSERT_EQ(param::put_baseline_gamma(p.baseline_gamma, *par, err), 0);
    ASSERT_EQ(param::put_beta({p.beta_start.data(), {2, nc, 1}}, *par, err), 0);
    ASSERT_EQ(
        param::put_beta_stabilizing_prior({prior.data(), {nc, 1}}, p.beta_prior_strength, *par, err),
        0);
  }
  ASSERT_EQ(estimation::run_em_modelfit(w, r, err, p.maxiter, p.criterion, 1), 0)
      << get_error_message(err, "UNIX");
  dynamic_array<double, 2> g;
  ASSERT_EQ(param::get_gamma(g, *par, err), 0);
  gamma_fit.assign(g.data(), g.data() + g.size());
  if (ncov == 0) return;
  dynamic_array<double, 3> b;
  ASSERT_EQ(param::get_beta(b, *par, err), 0);
  beta_fit.assign(b.data(), b.data() + b.size());
  api::coefficients_to_user(scale, {.ncol = 2, .per_group = nc, .inner = nc}, beta_fit.data(),
                            beta_fit.data());
}

// BETA PRIOR's weights are the class sizes of the model fitted without covariates from sizes
// spread evenly over the free share (a size RESTRICT= fixes kept) and the call's rho, whatever
// sizes the call starts from: the call equals the library's fit with that prior, from each start.
// Its log prior, by the guide's formula (strength x / NCLASS, or x where a size is fixed, the
// fixed class left out), is the library's, and the two starts reach one maximum of the
// log-likelihood plus it.
TEST(RunZab, StabilizingPriorIsTheFitWithoutCovariatesFromEvenClassSizes) {
  struct start_case {
    const char* name;
    std::vector<int32_t> codes;
    std::vector<double> even;
    std::vector<std::vector<double>> starts;
  };
  const start_case cases[] = {
      {"every size free", {1, 1, 1}, {1.0 / 3, 1.0 / 3, 1.0 / 3},
       {{0.125, 0.375, 0.5}, {0.75, 0.125, 0.125}}},
      {"class 3 fixed", {1, 1, 0}, {0.375, 0.375, 0.25},
       {{0.5, 0.25, 0.25}, {0.125, 0.625, 0.25}}},
  };
  for (const start_case& sc : cases) {
    SCOPED_TRACE(sc.name);
    zab_problem base = simulated_problem(300, 1, 1.0, 31);
    base.nc = 3;
    base.beta_prior_strength = 2.0;
    base.skip_beta_tests = 0xFF;
    base.criterion = 1e-6;
    base.gamma_restrictions = sc.codes;
    base.shape();
    estimation::mlworkspace plain;
    estimation::mlresult_type r0;
    std::vector<double> prior, none;
    fit_by_library(base, sc.even, {}, plain, r0, prior, none);
    ASSERT_EQ(prior.size(), 3u);
    const bool fixed = sc.codes[2] == 0;
    const double strength = fixed ? base.beta_prior_strength : base.beta_prior_strength / 3;

    std::vector<double> objective;
    for (const std::vector<double>& start : sc.starts) {
      zab_problem p = base;
      p.gamma_start = start;
      ASSERT_TRUE(p.run()) << p.message();
      ASSERT_EQ(p.converged, 0xFF);
      estimation::mlworkspace w;
      estimation::mlresult_type r;
      std::vector<double> gamma, beta;
      fit_by_library(p, start, prior, w, r, gamma, beta);
      EXPECT_EQ(p.iterations, r.iter);
      EXPECT_EQ(p.loglik, r.loglik);
      EXPECT_EQ(p.beta, beta);

      // Each distinct covariate value v adds strength * sum_k gamma0_k log pi_k(v) over the free
      // classes, pi_k(v) their share of what the fixed sizes leave, by the call's coefficients.
      std::vector<double> values(p.cov);
      std::sort(values.begin(), values.end());
      values.erase(std::unique(values.begin(), values.end()), values.end());
      double left = 1.0;
      for (size_t k = 0; k < 3; ++k)
        if (sc.codes[k] == 0) left -= start[k];
      double log_prior = 0.0;
      for (const double v : values) {
        double eta[3], sum = 0.0;
        for (size_t k = 0; k < 3; ++k)
          if (sc.codes[k] != 0) sum += std::exp(eta[k] = p.beta[2 * k] + p.beta[2 * k + 1] * v);
        for (size_t k = 0; k < 3; ++k)
          if (sc.codes[k] != 0)
            log_prior += strength * prior[k] * (eta[k] - std::log(sum) + std::log(left));
      }
      EXPECT_NEAR(log_prior, estimation::log_prior(w), 1e-10 * std::fabs(log_prior));
      objective.push_back(p.loglik + log_prior);
    }
    EXPECT_NEAR(objective[0], objective[1], 1e-10 * std::fabs(objective[0]));
  }
}

// Class k of `sorted` is class order[k] of `unsorted`, for every array that carries classes.
void expect_same_fit_up_to_order(const zab_problem& sorted, const zab_problem& unsorted) {
  std::vector<int> order(2);
  order[0] = unsorted.gamma[0] >= unsorted.gamma[1] ? 0 : 1;
  order[1] = 1 - order[0];
  for (int c = 0; c < 2; ++c) {
    const int o = order[size_t(c)];
    EXPECT_EQ(sorted.gamma[size_t(c)], unsorted.gamma[size_t(o)]);
    for (int j = 1; j <= sorted.nci; ++j)
      for (int k = 1; k <= sorted.nrcmax; ++k)
        EXPECT_EQ(sorted.rho[sorted.ri(j, c + 1, k)], unsorted.rho[unsorted.ri(j, o + 1, k)]);
    for (int i = 0; i < sorted.nkase; ++i)
      EXPECT_EQ(sorted.post_cls[size_t(i) + size_t(sorted.nkase) * c],
                unsorted.post_cls[size_t(i) + size_t(unsorted.nkase) * o]);
  }
}

TEST(RunZab, RandomStartsSortedBestFirstAndTheFinalFitRepeatsTheBestSeed) {
  zab_problem p = simulated_problem(300, 0, 0.0, 21);
  p.nstarts = 6;
  p.seed = 7;
  p.random_starts = 0xFF;
  ASSERT_TRUE(p.run()) << p.message();
  for (int s = 0; s < 6; ++s) {
    EXPECT_GE(p.start_seeds[size_t(s)], 1);
    EXPECT_LE(p.start_seeds[size_t(s)], 2147483398);
    if (s > 0) {
      EXPECT_GE(p.start_loglik[size_t(s - 1)], p.start_loglik[size_t(s)]);
    }
  }
  // The final fit starts from the random values of the best start's seed: the same fit, taken
  // on from the EM's stop to the maximum.
  EXPECT_GE(p.loglik, p.start_loglik[0] - 1e-12 * std::fabs(p.loglik));
  EXPECT_NEAR(p.loglik, p.start_loglik[0], 1e-9 * std::fabs(p.loglik));
  int near = 0;
  for (double ll : p.start_loglik) near += p.start_loglik[0] - ll < 0.01;
  EXPECT_DOUBLE_EQ(p.best_fit_percent, near * 100.0 / 6);
  // Classes and each start's prevalences in decreasing order of the first group.
  EXPECT_GE(p.gamma[0], p.gamma[1]);
  for (int s = 0; s < 6; ++s) EXPECT_GE(p.start_gamma[size_t(s)], p.start_gamma[size_t(s + 6)]);

  // The same seed gives the same starts; rho_start comes back as the final fit's start.
  zab_problem q = p;
  q.rho_start.assign(q.n_rho(), 0.0);
  q.shape();
  q.no_class_sort = 0xFF;
  q.call();
  ASSERT_EQ(q.error_flag, 0) << q.message();
  EXPECT_EQ(q.start_seeds, p.start_seeds);
  EXPECT_EQ(q.start_loglik, p.start_loglik);
  EXPECT_EQ(q.rho_start, p.rho_start);
  EXPECT_EQ(q.loglik, p.loglik);
  expect_same_fit_up_to_order(p, q);

  // A single start with random values starts the final fit from the seed itself.
  zab_problem one = p;
  one.nstarts = 1;
  one.seed = q.start_seeds[0];
  ASSERT_TRUE(one.run()) << one.message();
  EXPECT_EQ(one.loglik, p.loglik);
  EXPECT_EQ(one.rho_start, p.rho_start);
}

TEST(RunZab, ClockSeededStartsStayInRange) {
  zab_problem p = simulated_problem(60, 0, 0.0, 2);
  p.nstarts = 3;
  p.seed = 0;
  p.random_starts = 0xFF;
  p.maxiter = 50;
  ASSERT_TRUE(p.run()) << p.message();
  for (int32_t s : p.start_seeds) {
    EXPECT_GE(s, 1);
    EXPECT_LE(s, 2147483398);
  }
}

TEST(RunZab, ClassDrawsFollowThePosteriorsAndRepeatForOneSeed) {
  zab_problem p = simulated_problem(300, 0, 0.0, 4);
  p.seed_draws = 99;
  ASSERT_TRUE(p.run()) << p.message();
  double expected1 = 0.0;
  int drawn1 = 0;
  for (int i = 0; i < p.nkase; ++i) {
    expected1 += 20.0 * p.post_cls[size_t(i)];
    for (int d = 0; d < 20; ++d) {
      const int32_t c = p.class_draws[size_t(i) + size_t(p.nkase) * d];
      ASSERT_TRUE(c == 1 || c == 2) << c;
      drawn1 += c == 1;
    }
  }
  // 6000 draws: the count of class 1 lies within a few binomial deviations of its mean.
  EXPECT_NEAR(drawn1, expected1, 4.0 * std::sqrt(6000 * 0.25));
  zab_problem q = p;
  q.shape();
  q.call();
  EXPECT_EQ(q.class_draws, p.class_draws);

  q.seed_draws = 2147483400;
  q.shape();
  q.call();
  EXPECT_EQ(q.error_flag, 0xFF);
  const std::string tail = "Error initializing random number generator.\r\nOCCURRED IN: runzab";
  const std::string text = q.message();
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

TEST(RunZab, ClusterSummaryAndRefusedIdentifiers) {
  zab_problem p = simulated_problem(40, 0, 0.0, 8);
  p.clusters.resize(40);
  for (int i = 0; i < 40; ++i) p.clusters[size_t(i)] = i < 10 ? 3 : i < 35 ? 8 : 5;
  ASSERT_TRUE(p.run()) << p.message();
  EXPECT_EQ(p.nclusters, 3);
  EXPECT_EQ(p.cluster_size_min, 5.0);
  EXPECT_EQ(p.cluster_size_max, 25.0);

  p.clusters[0] = 0;  // largest is positive, so the 0 is refused
  p.shape();
  p.call();
  EXPECT_EQ(p.error_flag, 0xFF);
  EXPECT_NE(p.message().find("put_cluster_information"), std::string::npos) << p.message();
}

TEST(RunZab, WithCovariatesNoFitStatisticsButOverflowIsWritten) {
  zab_problem p = simulated_problem(200, 1, 1.0, 9);
  p.skip_beta_tests = 0xFF;
  ASSERT_TRUE(p.run()) << p.message();
  EXPECT_EQ(p.fit_stats_valid, 0);
  EXPECT_EQ(p.g2, kUntouched);
  // The entropy needs the posteriors alone: 1 - E / (N ln C) from those handed back.
  double e = 0.0;
  for (const double q : p.post_cls)
    if (q > 0) e -= q * std::log(q);
  EXPECT_NEAR(p.entropy, 1.0 - e / (p.nkase * std::log(p.nc)), 1e-8);
  EXPECT_EQ(p.cat_loglik, kUntouched);
  EXPECT_EQ(p.overflow, 0);
  EXPECT_EQ(p.test_loglik[0], kUntouched);  // tests skipped
  EXPECT_EQ(p.test_status[0], 0);
  EXPECT_NEAR(p.loglik, brute_loglik(p, p.gamma, p.rho, p.beta), 1e-8 * std::fabs(p.loglik));
}

// A covb of another order than the blocks the standard-error driver builds is written as far
// as both reach: the leading rows and columns of each group's block, the rest untouched.
TEST(RunZab, CovarianceBlocksOfAnotherOrderAreCopiedAsFarAsBothReach) {
  zab_problem full = simulated_problem(200, 1, 1.0, 9);
  full.skip_beta_tests = 0xFF;
  ASSERT_TRUE(full.run()) << full.message();
  const int64_t nb = full.ncovb(), ng = static_cast<int64_t>(full.covb.size()) / (nb * nb);
  ASSERT_NE(full.covb[0], kUntouched);
  for (const int32_t offset : {-1, 1}) {
    zab_problem p = simulated_problem(200, 1, 1.0, 9);
    p.skip_beta_tests = 0xFF;
    p.ncovb_offset = offset;
    p.shape();
    p.call();
    ASSERT_EQ(p.error_flag, 0) << offset << p.message();
    const int64_t mb = p.ncovb(), n = std::min(nb, mb);
    for (int64_t c2 = 0; c2 < mb; ++c2)
      for (int64_t c1 = 0; c1 < mb; ++c1)
        for (int64_t g = 0; g < ng; ++g) {
          const double got = p.covb[g + ng * (c1 + mb * c2)];
          if (c1 < n && c2 < n)
            EXPECT_EQ(got, full.covb[g + ng * (c1 + nb * c2)]) << offset;
          else
            EXPECT_EQ(got, kUntouched) << offset;
        }
  }
}

TEST(RunZab, PriorsPullTheFitAwayFromTheMaximumLikelihood) {
  struct Case {
    const char* what;
    int ncov;
    double beta, gamma, rho;
  };
  const Case cases[] = {{"gamma prior", 0, 0.0, 20.0, 0.0},
                        {"rho prior", 0, 0.0, 0.0, 40.0},
                        {"stabilizing prior of the class regression", 1, 5.0, 0.0, 0.0}};
  for (const Case& c : cases) {
    zab_problem mle = simulated_problem(150, c.ncov, 1.0, 13);
    mle.skip_beta_tests = 0;
    mle.shape();
    mle.call();
    ASSERT_EQ(mle.error_flag, 0) << c.what << mle.message();
    zab_problem p = simulated_problem(150, c.ncov, 1.0, 13);
    p.beta_prior_strength = c.beta;
    p.gamma_prior_strength = c.gamma;
    p.rho_prior_strength = c.rho;
    p.shape();
    p.call();
    ASSERT_EQ(p.error_flag, 0) << c.what << p.message();
    // The same local maximum is moved by the prior, so the likelihood can only drop.
    const double ll = brute_loglik(p, p.gamma, p.rho, p.beta);
    EXPECT_LT(ll, mle.loglik) << c.what;
    EXPECT_GT(ll, mle.loglik - 20.0) << c.what;
  }
}

TEST(RunZab, RhoPriorForAnItemWithoutAnswersIsFlat) {
  zab_problem p = simulated_problem(120, 0, 0.0, 14);
  std::fill(p.y.begin() + 3 * 120, p.y.end(), 0);  // item 4 never answered
  p.has_missing = 0xFF;
  p.rho_prior_strength = 10.0;
  ASSERT_TRUE(p.run()) << p.message();
  // Only the prior speaks for item 4: both classes get its flat share.
  for (int c = 1; c <= 2; ++c)
    for (int k = 1; k <= 2; ++k) EXPECT_NEAR(p.rho[p.ri(4, c, k)], 0.5, 1e-6);
}

TEST(RunZab, ClassSortingCarriesCoefficientsAndRenumbersTheReference) {
  zab_problem p = simulated_problem(300, 1, 0.5, 23);
  p.maxiter = 300;
  p.criterion = 1e-6;
  p.nc = 3;
  p.nstarts = 3;
  p.seed = 5;
  p.random_starts = 0xFF;
  p.skip_beta_tests = 0xFF;
  p.baseline_gamma = 2;
  p.shape();
  zab_problem q = p;
  q.no_class_sort = 0xFF;
  p.call();
  q.call();
  ASSERT_EQ(p.error_flag, 0) << p.message();
  ASSERT_EQ(q.error_flag, 0) << q.message();
  std::vector<int> order = {0, 1, 2};  // sorted class c is unsorted class order[c]
  std::stable_sort(order.begin(), order.end(),
                   [&](int a, int b) { return q.gamma[size_t(a)] > q.gamma[size_t(b)]; });
  for (int c = 0; c < 3; ++c) {
    const size_t o = size_t(order[size_t(c)]);
    EXPECT_EQ(p.gamma[size_t(c)], q.gamma[o]);
    for (int k = 0; k < 2; ++k) {
      EXPECT_EQ(p.beta[size_t(k + 2 * c)], q.beta[size_t(k) + 2 * o]);
      EXPECT_EQ(p.beta_se[size_t(k + 2 * c)], q.beta_se[size_t(k) + 2 * o]);
    }
    EXPECT_EQ(p.post_cls[size_t(p.nkase) * c + 7], q.post_cls[size_t(q.nkase) * o + 7]);
  }
  ASSERT_NE(order, (std::vector<int>{0, 1, 2}));  // the case must move classes
  EXPECT_EQ(order[size_t(p.baseline_gamma - 1)], 1);  // still names old class 2
  // covb: the non-reference classes' blocks of two coefficients follow their classes.
  auto block_of = [](int cls, int ref) { return cls < ref ? cls - 1 : cls - 2; };
  for (int c1 = 1; c1 <= 3; ++c1)
    for (int c2 = 1; c2 <= 3; ++c2) {
      if (c1 == p.baseline_gamma || c2 == p.baseline_gamma) continue;
      const int o1 = order[size_t(c1 - 1)] + 1, o2 = order[size_t(c2 - 1)] + 1;
      for (int k1 = 0; k1 < 2; ++k1)
        for (int k2 = 0; k2 < 2; ++k2) {
          const int a = 2 * block_of(c1, p.baseline_gamma) + k1;
          const int b = 2 * block_of(c2, p.baseline_gamma) + k2;
          const int qa = 2 * block_of(o1, 2) + k1, qb = 2 * block_of(o2, 2) + k2;
          EXPECT_EQ(p.covb[size_t(a + 4 * b)], q.covb[size_t(qa + 4 * qb)]);
        }
    }
}

}  // namespace
}  // namespace zoq::apitest
