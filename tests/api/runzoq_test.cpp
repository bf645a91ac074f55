// runzoq called through its C interface with flat column-major arrays, as the latent transition
// procedure calls it. Oracles: a brute-force likelihood and reference EM, the library's own
// routines called directly, separate calls for the reduced models of the covariate tests,
// Boost's chi-square distribution, and a published fit.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/math/distributions/chi_squared.hpp>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "core/api/covariate_scale.h"
#include "core/api/zoqcore.h"
#include "core/estimation/fitstats/fitstats.h"
#include "core/estimation/objective.h"
#include "core/storage/allocation.h"
#include "tests/api/lt_call.h"
#include "tests/estimation/em_fixtures.h"

namespace zoq::emtest {
namespace {

using estimation::mlresult_type;
using estimation::mlworkspace;

// The joined lines of a failure as the codes carry them: CR LF between lines, a 0 after the
// text, blanks to the end of the buffer.
std::vector<int32_t> expected_codes(const std::vector<std::string>& lines, size_t length) {
  std::vector<int32_t> v;
  for (size_t k = 0; k < lines.size(); ++k) {
    if (k > 0) v.insert(v.end(), {13, 10});
    for (unsigned char ch : lines[k]) v.push_back(ch);
  }
  v.push_back(0);
  v.resize(length, 32);
  return v;
}

// ---- A fit with groups, three times and missing answers -----------------------------------

fixture two_groups() {
  fixture f;
  f.m.ni = 2;
  f.m.nrs = {2, 3};
  f.m.ns = 2;
  f.m.nt = 3;
  f.m.nstr = 2;
  simulate(f.m, random_params(f.m, 51), 150, 52, 0.1);
  f.start = random_params(f.m, 53);
  return f;
}

TEST(RunzoqFit, MatchesBruteForceReferenceAndDirectFit) {
  const fixture f = two_groups();
  lt_call c = call_for(f.m, f.start);
  c.run();
  ASSERT_EQ(c.error_flag, 0) << c.text();
  ASSERT_EQ(c.converged, 0xFF);
  ASSERT_GT(c.iterations, 1);
  EXPECT_EQ(c.codes, std::vector<int32_t>(c.codes.size(), 32));

  // Reference EM, as many iterations from the same start.
  ref_em ref{f.m, f.start, f.start, {}};
  for (int k = 0; k < c.iterations; ++k) ref.iterate();
  const ref_params got{f.start.gamma, {}, c.delta, c.tau, c.big_rho};  // one class: gamma 1
  EXPECT_LE(max_abs_diff(got, ref.cur), 1e-8);
  for (int k = 0; k < c.iterations; ++k)
    ASSERT_NEAR(c.llvec[static_cast<size_t>(k)], ref.llvec[static_cast<size_t>(k)],
                1e-9 * std::fabs(c.loglik))
        << k;
  EXPECT_EQ(c.llvec[static_cast<size_t>(c.iterations)], kUntouched);
  EXPECT_EQ(c.madvec[static_cast<size_t>(c.iterations)], kUntouched);
  EXPECT_LE(c.madvec[static_cast<size_t>(c.iterations - 1)], c.criterion);

  // Brute-force likelihood and posteriors at the returned estimates.
  const ref_posteriors post = ref_estep(f.m, got);
  EXPECT_NEAR(c.loglik, post.loglik, 1e-9 * std::fabs(post.loglik));
  EXPECT_LE(max_abs_diff(c.post, post.cls_sta), 1e-9);

  // The library's own routines on the same inputs give the same fit and statistics.
  mlworkspace w;
  put_fixture(f.m, f.start, w);
  mlresult_type r;
  error_type err;
  ASSERT_EQ(estimation::run_em_modelfit(w, r, err, c.maxiter, c.criterion, 1), 0);
  ASSERT_EQ(estimation::run_compute_fit_stats(w, r, err), 0);
  EXPECT_EQ(c.loglik, r.loglik);
  EXPECT_EQ(c.iterations, r.iter);
  EXPECT_EQ(c.apparent_df, r.apparent_df);
  EXPECT_EQ(c.fit_stats_valid, 0xFF);
  EXPECT_EQ(c.g2, r.g2);
  EXPECT_EQ(c.aic, r.aic);
  EXPECT_EQ(c.bic, r.bic);
  EXPECT_EQ(c.cat_loglik, r.cat_loglik);
  EXPECT_EQ(c.cat_g2, r.cat_g2);
  EXPECT_EQ(c.cat_df, r.cat_df);
  EXPECT_EQ(c.overflow, 0);
  EXPECT_EQ(c.n_params,
            (std::vector<int32_t>{0, w.n_params_big_rho, 0, w.n_params_delta, w.n_params_tau}));

  // Free parameters of the model: 2 groups x (big_rho (1 + 2) x 2 statuses x 3 times, delta 1,
  // tau 2 x 2 transitions); the criteria penalise exactly these.
  const int npar = 2 * (3 * 2 * 3 + 1 + 2 * 2);
  EXPECT_EQ(c.n_params[1] + c.n_params[3] + c.n_params[4], npar);
  EXPECT_NEAR(c.aic - c.g2, 2.0 * npar, 1e-9);
  EXPECT_NEAR(c.bic - c.g2, std::log(double(f.m.nkase)) * npar, 1e-9);

  // The spare arrays were passed as null pointers: nothing touched them.
}

// ---- Random starting values and the seed rule ----------------------------------------------

struct seed_case {
  const char* name;
  double strength;
  int32_t seed;
  bool fails;
};

class RunzoqSeed : public ::testing::TestWithParam<seed_case> {};

TEST_P(RunzoqSeed, FollowsTheSeedRule) {
  const seed_case& sc = GetParam();
  const fixture f = lta_fixture(40);
  lt_call c = call_for(f.m, f.start);
  c.random_starts = 0xFF;
  c.seed = sc.seed;
  c.strength = sc.strength;
  c.criterion = 1e-6;
  const std::vector<double> given = c.big_rho_start;
  c.run();
  ASSERT_EQ(c.error_flag != 0, sc.fails) << c.text();
  if (sc.fails) {
    EXPECT_EQ(c.big_rho_start, given);
    EXPECT_EQ(c.iterations, -1);
    EXPECT_EQ(c.converged, 0);
    if (sc.strength > 0) {
      EXPECT_EQ(c.codes,
                expected_codes({"The SEED provided for PROC ZOQ must be a positive integer.",
                                "OCCURRED IN: runzoq"},
                               c.codes.size()));
    } else {
      // The generator refuses the seed itself.
      EXPECT_EQ(c.text().find("SEED"), std::string::npos) << c.text();
      EXPECT_NE(c.text().find("OCCURRED IN: run_random_big_rho_startvals in MOD param"),
                std::string::npos)
          << c.text();
    }
    return;
  }
  EXPECT_NE(c.big_rho_start, given);
  // Clock-drawn starts differ from run to run and need not converge within the iteration limit.
  if (sc.seed < 1) return;
  EXPECT_EQ(c.converged, 0xFF);
  // The drawn values are those of the generator seeded with (seed, seed), and with a
  // stabilization fit both fits start from them.
  param::param_type p;
  error_type err;
  std::vector<int32_t> dims = {0, f.m.ni, f.m.nt, 0, 0, 0, f.m.nstr, 1, f.m.ns};
  dims.insert(dims.end(), f.m.nrs.begin(), f.m.nrs.end());
  ASSERT_EQ(param::put_dims(dims, p, err), 0);
  ASSERT_EQ(param::run_random_big_rho_startvals(p, err, sc.seed, sc.seed), 0);
  EXPECT_EQ(c.big_rho_start,
            std::vector<double>(p.big_rho.data(), p.big_rho.data() + p.big_rho.size()));
  lt_call again = call_for(f.m, f.start);
  again.big_rho_start = c.big_rho_start;
  again.strength = sc.strength;
  again.criterion = c.criterion;
  again.run();
  EXPECT_EQ(again.loglik, c.loglik);
  EXPECT_EQ(again.big_rho, c.big_rho);
}

INSTANTIATE_TEST_SUITE_P(Cases, RunzoqSeed,
                         ::testing::Values(seed_case{"zero_with_stabilization", 1.0, 0, true},
                                           seed_case{"negative_with_stabilization", 1.0, -3, true},
                                           seed_case{"zero_without_stabilization", 0.0, 0, true},
                                           seed_case{"clock_without_stabilization", 0.0, -1, false},
                                           seed_case{"positive", 0.0, 7, false},
                                           seed_case{"positive_with_stabilization", 2.0, 7, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Failures and their text ---------------------------------------------------------------

TEST(RunzoqFailure, StabilizationFitThatDoesNotConverge) {
  const fixture f = lta_fixture(40);
  lt_call c = call_for(f.m, f.start);
  c.strength = 1.0;
  c.maxiter = 3;
  c.run();
  ASSERT_EQ(c.error_flag, 0xFF);
  EXPECT_EQ(c.codes,
            expected_codes({"No-covariates model for stabilization did not converge",
                            "after            3 iterations.  Please run this model without",
                            "covariates to resolve the problem.", "OCCURRED IN: runzoq"},
                           c.codes.size()));
  EXPECT_EQ(c.converged, 0);
  EXPECT_EQ(c.iterations, 3);
  EXPECT_EQ(c.loglik, kUntouched);
}

TEST(RunzoqFailure, StabilizationFitThatFailsAddsItsNote) {
  fixture f = lta_fixture(40);
  f.m.nstr = 2;  // a second group without cases
  f.start = random_params(f.m, 24);
  lt_call c = call_for(f.m, f.start);
  c.strength = 1.0;
  c.run();
  ASSERT_EQ(c.error_flag, 0xFF);
  const std::string text = c.text();
  const std::string tail =
      "\r\nNOTE: the above error occurred during the initial\r\n"
      "      model run to obtain stablizing priors.\r\nOCCURRED IN: runzoq";
  ASSERT_GT(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
  // The fit's own trace comes first: the empty group's division guard.
  EXPECT_EQ(text.rfind("Attempted division by zero\r\n", 0), 0u) << text;
}

TEST(RunzoqFailure, RefusalsCarryTheCalleesLines) {
  const fixture f = lta_fixture(20);
  {
    lt_call c = call_for(f.m, f.start);
    c.nt = 0;
    c.run();
    ASSERT_EQ(c.error_flag, 0xFF);
    EXPECT_EQ(c.codes, expected_codes({"The number of times specified was            0",
                                       "The allowable range is 1 to           99",
                                       "OCCURRED IN: put_nt in MOD dataset"},
                                      c.codes.size()));
    EXPECT_EQ(c.iterations, -1);
  }
  {
    // Drawn starting values never overrun a big_rho_start whose nrsmax is not the largest
    // category count.
    lt_call c = call_for(f.m, f.start);
    c.random_starts = 0xFF;
    c.seed = 5;
    c.nrsmax -= 1;
    c.big_rho_start.resize(c.n_big_rho());
    c.run();
    ASSERT_EQ(c.error_flag, 0xFF);
    EXPECT_EQ(c.codes, expected_codes({"Dimensions of matrix arguments not conformable",
                                       "big_rho_start", "OCCURRED IN: runzoq"},
                                      c.codes.size()));
  }
  {
    // A short buffer keeps the start of the text and still ends it with a 0.
    lt_call c = call_for(f.m, f.start);
    c.nt = 0;
    c.message_length = 20;
    c.run();
    ASSERT_EQ(c.error_flag, 0xFF);
    std::vector<int32_t> want(20);
    const std::string head = "The number of times";
    std::copy(head.begin(), head.end(), want.begin());
    want[19] = 0;
    EXPECT_EQ(c.codes, want);
  }
  {
    lt_call c = call_for(f.m, f.start);
    c.nt = 0;
    c.message_length = 0;
    c.run();
    EXPECT_EQ(c.error_flag, 0xFF);
    EXPECT_EQ(c.codes, std::vector<int32_t>{32});
  }
}

// ---- Covariate tests -----------------------------------------------------------------------

// Three well-separated statuses over three times, measured by four items; the first
// initial-status covariate follows the first answer at time 1 (so it matters), the others are
// noise.
fixture covariate_fixture(int n = 400) {
  fixture f;
  f.m.ni = 4;
  f.m.nrs = {2, 2, 3, 3};
  f.m.ns = 3;
  f.m.nt = 3;
  ref_params truth = random_params(f.m, 61);
  const std::vector<std::vector<std::vector<double>>> rows = {
      // item, status: categories
      {{0.9, 0.1}, {0.2, 0.8}, {0.85, 0.15}},
      {{0.9, 0.1}, {0.85, 0.15}, {0.1, 0.9}},
      {{0.8, 0.1, 0.1}, {0.1, 0.8, 0.1}, {0.1, 0.1, 0.8}},
      {{0.7, 0.2, 0.1}, {0.2, 0.7, 0.1}, {0.1, 0.2, 0.7}}};
  for (int t = 0; t < f.m.nt; ++t)
    for (int i = 0; i < f.m.ni; ++i)
      for (int s = 0; s < f.m.ns; ++s)
        for (int k = 0; k < f.m.nrs[static_cast<size_t>(i)]; ++k)
          truth.brho[f.m.bi(i, s, k, t, 0, 0)] =
              rows[static_cast<size_t>(i)][static_cast<size_t>(s)][static_cast<size_t>(k)];
  truth.delta = {0.5, 0.3, 0.2};
  for (int t = 0; t + 1 < f.m.nt; ++t)
    for (int a = 0; a < f.m.ns; ++a)
      for (int b = 0; b < f.m.ns; ++b) truth.tau[f.m.ti(b, a, t, 0, 0)] = a == b ? 0.8 : 0.1;
  simulate(f.m, truth, n, 62, 0.05);
  f.start = random_params(f.m, 63);
  return f;
}

lt_call covariate_call(const fixture& f, int32_t ncov_delta, int32_t ncov_tau) {
  lt_call c = call_for(f.m, f.start);
  c.ncov_delta = ncov_delta;
  c.ncov_tau = ncov_tau;
  std::mt19937_64 rng(64);
  std::normal_distribution<double> noise(0.0, 1.0);
  const int64_t n = c.nkase;
  c.cov.assign(static_cast<size_t>(n * c.ncov_columns()), 0.0);
  for (int64_t i = 0; i < n; ++i) {
    c.cov[static_cast<size_t>(i)] =
        (c.y[static_cast<size_t>(i)] == 1 ? 1.0 : 0.0) + 0.5 * noise(rng);
    for (int64_t col = 1; col < c.ncov_columns(); ++col)
      c.cov[static_cast<size_t>(i + n * col)] = noise(rng);
  }
  c.criterion = 1e-7;
  return c;
}

struct covariate_case {
  const char* name;
  int32_t ncov_delta, ncov_tau;
  bool binary;
};

class RunzoqCovariateTests : public ::testing::TestWithParam<covariate_case> {};

TEST_P(RunzoqCovariateTests, StatisticsComeFromSeparateReducedFits) {
  const covariate_case& cc = GetParam();
  const fixture f = covariate_fixture();
  lt_call full = covariate_call(f, cc.ncov_delta, cc.ncov_tau);
  full.use_binary_delta = cc.binary ? 0xFF : 0;
  full.binary_delta = 2;
  full.run();
  ASSERT_EQ(full.error_flag, 0) << full.text();
  ASSERT_EQ(full.converged, 0xFF);
  // Models with covariates get no fit statistics, but the overflow flag all the same.
  EXPECT_EQ(full.fit_stats_valid, 0);
  EXPECT_EQ(full.g2, kUntouched);
  EXPECT_EQ(full.cat_df, kUntouchedInt);
  EXPECT_EQ(full.overflow, 0);

  const double df = cc.binary ? f.m.nstr : (f.m.ns - 1) * f.m.nstr;
  const boost::math::chi_squared chi(df);
  const int64_t n = full.nkase;
  for (int32_t j = 0; j < cc.ncov_delta; ++j) {
    // The model without delta covariate j fitted on its own, from the full fit's big_rho and
    // from random starts: the test keeps the best maximum of them.
    lt_call reduced = full;
    reduced.ncov_delta = cc.ncov_delta - 1;
    reduced.cov.clear();
    for (int64_t col = 0; col < full.ncov_columns(); ++col)
      if (col != j)
        reduced.cov.insert(reduced.cov.end(), full.cov.begin() + col * n,
                           full.cov.begin() + (col + 1) * n);
    reduced.big_rho_start = full.big_rho;
    reduced.delta_beta_start.clear();
    reduced.tau_beta_start.clear();
    reduced.skip_tests = 0xFF;
    reduced.run();
    ASSERT_EQ(reduced.error_flag, 0) << reduced.text();
    ASSERT_EQ(reduced.converged, 0xFF);
    double best = reduced.loglik;
    for (int32_t seed = 101; seed <= 112; ++seed) {
      lt_call r = reduced;
      r.random_starts = 0xFF;
      r.seed = seed;
      r.run();
      if (r.error_flag == 0 && r.converged == 0xFF) best = std::max(best, r.loglik);
    }

    const size_t k = static_cast<size_t>(j);
    EXPECT_EQ(full.test_status[k], 0);
    EXPECT_NEAR(full.test_loglik[k], best, 1e-6) << j;
    EXPECT_EQ(full.test_g2[k], 2.0 * (full.loglik - full.test_loglik[k]));
    ASSERT_GT(full.test_g2[k], 0.0);
    const double p = boost::math::cdf(boost::math::complement(chi, full.test_g2[k]));
    EXPECT_NEAR(full.test_p[k], p, 1e-12 + 1e-9 * p) << j;
  }
  // The informative covariate is detected.
  EXPECT_LT(full.test_p[0], 1e-3);
}

INSTANTIATE_TEST_SUITE_P(Cases, RunzoqCovariateTests,
                         ::testing::Values(covariate_case{"two_delta_one_tau_reference", 2, 1,
                                                          false},
                                           covariate_case{"two_delta_one_tau_binary", 2, 1, true},
                                           covariate_case{"one_delta_no_matrix_left", 1, 0, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The guide's mood data: three yes/no symptoms at three occasions (some answers missing), FEMALE
// and STRESS1 as time-1 covariates; three statuses with rho equal over time.
lt_call mood(int32_t ncov_delta) {
  std::ifstream in(std::string(ZOQ_TEST_DATA_DIR) + "/../../docs/examples/data/mood.csv");
  std::string line;
  std::getline(in, line);
  std::vector<std::vector<double>> rows;
  while (std::getline(in, line)) {
    std::vector<double> row;
    std::stringstream fields(line);
    for (std::string cell; std::getline(fields, cell, ',');)
      row.push_back(cell.empty() ? 0.0 : std::stod(cell));  // a missing answer is 0
    row.resize(13, 0.0);
    rows.push_back(row);
  }
  lt_call c;
  c.ni = 3;
  c.nrs = {2, 2, 2};
  c.nrsmax = 2;
  c.nt = 3;
  c.ns = 3;
  c.eq_time = 0xFF;
  c.nkase = static_cast<int32_t>(rows.size());
  c.ncov_delta = ncov_delta;
  const size_t n = rows.size();
  c.y.resize(n * 9);
  c.cov.resize(n * static_cast<size_t>(ncov_delta));
  for (size_t i = 0; i < n; ++i) {
    for (size_t k = 0; k < 9; ++k) c.y[i + n * k] = static_cast<int32_t>(rows[i][4 + k]);
    for (size_t k = 0; k < static_cast<size_t>(ncov_delta); ++k) c.cov[i + n * k] = rows[i][1 + k];
  }
  c.has_missing = std::count(c.y.begin(), c.y.end(), 0) > 0 ? 0xFF : 0;
  c.criterion = 1e-6;
  return c;
}

// Binary coding compares one status with the others, so the likelihood depends on which latent
// status that is. A refit of the model without a covariate must compare the status the full
// model compares: its best maximum among fits whose compared status has the full model's
// compared item-response profile (the nearest of the full model's). Random starts labelled
// otherwise reach maxima of another question (here FEMALE's refit with status 2 compared).
TEST(RunzoqCovariateTests, BinaryCodingRefitsCompareTheSameLatentStatus) {
  lt_call start = mood(0);
  ASSERT_EQ(start.nkase, 400);
  start.random_starts = 0xFF;
  start.seed = 31;
  start.delta_start.assign(start.n_delta(), 1.0 / 3.0);
  start.tau_start.assign(start.n_tau(), 1.0 / 3.0);
  start.big_rho_start.assign(start.n_big_rho(), 0.5);  // drawn anew
  start.skip_tests = 0xFF;
  start.run();
  ASSERT_EQ(start.error_flag, 0) << start.text();
  // Status s's item-response profile at time 1.
  auto profile = [](const lt_call& c, int32_t s) {
    std::vector<double> v;
    for (int32_t i = 0; i < c.ni; ++i) v.push_back(c.big_rho[static_cast<size_t>(i + c.ni * s)]);
    return v;
  };
  auto nearest = [&](const lt_call& c, const std::vector<double>& target) {
    int32_t best = 0;
    double d_best = 1e300;
    for (int32_t s = 0; s < c.ns; ++s) {
      double d = 0.0;
      const std::vector<double> v = profile(c, s);
      for (size_t i = 0; i < v.size(); ++i) d += (v[i] - target[i]) * (v[i] - target[i]);
      if (d < d_best) d_best = d, best = s;
    }
    return best;
  };
  const int32_t focal = 2;  // the status whose refits random starts labelled otherwise
  lt_call full = mood(2);
  full.use_binary_delta = 0xFF;
  full.binary_delta = focal;
  full.delta_start = start.delta;
  full.tau_start = start.tau;
  full.big_rho_start = start.big_rho;
  full.run();
  ASSERT_EQ(full.error_flag, 0) << full.text();
  ASSERT_EQ(full.converged, 0xFF);
  const std::vector<double> compared = profile(full, focal - 1);
  for (int32_t j = 0; j < 2; ++j) {
    lt_call reduced = mood(1);
    reduced.cov.assign(full.cov.begin() + (1 - j) * full.nkase,
                       full.cov.begin() + (2 - j) * full.nkase);
    reduced.use_binary_delta = 0xFF;
    reduced.binary_delta = focal;
    reduced.delta_start = start.delta;
    reduced.tau_start = start.tau;
    reduced.skip_tests = 0xFF;
    double best = -1e300;
    for (int32_t seed = 0; seed <= 4; ++seed) {
      lt_call r = reduced;
      r.big_rho_start = full.big_rho;
      if (seed > 0) r.random_starts = 0xFF, r.seed = 1000 + seed;
      r.run();
      if (r.error_flag != 0) continue;
      if (nearest(r, compared) == focal - 1 && nearest(full, profile(r, focal - 1)) == focal - 1)
        best = std::max(best, r.loglik);
    }
    const size_t k = static_cast<size_t>(j);
    EXPECT_NEAR(full.test_loglik[k], best, 2e-3) << j;
  }
}

TEST(RunzoqCovariateTests, NotRunWhenSkippedOrNotConverged) {
  const fixture f = covariate_fixture();
  for (const bool skip : {true, false}) {
    lt_call c = covariate_call(f, 2, 0);
    c.skip_tests = skip ? 0xFF : 0;
    c.maxiter = skip ? 3000 : 2;
    c.run();
    ASSERT_EQ(c.error_flag, 0) << c.text();
    EXPECT_EQ(c.converged, skip ? 0xFF : 0);
    EXPECT_EQ(c.test_loglik, std::vector<double>(2, kUntouched));
    EXPECT_EQ(c.test_g2, std::vector<double>(2, kUntouched));
    EXPECT_EQ(c.test_p, std::vector<double>(2, kUntouched));
    EXPECT_EQ(c.test_status, std::vector<int32_t>(2, 0));
    // Estimates come back converged or not.
    EXPECT_NE(c.delta_beta[1], kUntouched);
  }
}

// ---- Stabilizing priors ----------------------------------------------------------------------

// The priors of the regressions are the initial-status and transition estimates of the same
// model fitted without covariates from delta and tau spread evenly (as SEED starts them) and the
// call's rho, with the strength as their sample size, whatever delta and tau the call starts
// from: the same fit built from the library's routines directly, on the covariate centred and
// scaled as every fit reads it, gives the same result from the fixture's start and from one with
// a value next to 0 (as a lifted START= zero starts). The two reach the same maximum of the
// log-likelihood plus the log prior, the latter recomputed by the guide's formula.
TEST(RunzoqStabilization, PriorsAreTheEstimatesOfTheFitWithoutCovariatesFromAnEvenStart) {
  const fixture f = covariate_fixture(200);
  const int64_t ns = f.m.ns, nt = f.m.nt, g = f.m.nstr;
  constexpr double kStrength = 3.0;
  ref_params even = f.start;
  std::fill(even.delta.begin(), even.delta.end(), 1.0 / static_cast<double>(ns));
  std::fill(even.tau.begin(), even.tau.end(), 1.0 / static_cast<double>(ns));
  error_type err;
  mlworkspace plain;
  put_fixture(f.m, even, plain);
  mlresult_type r0;
  const lt_call base = covariate_call(f, 1, 0);
  ASSERT_EQ(estimation::run_em_modelfit(plain, r0, err, base.maxiter, base.criterion, 1), 0);
  const ref_params prior = fitted_params(f.m, plain);

  ref_params near_zero = f.start;
  near_zero.delta = {0.01, 0.9, 0.09};
  near_zero.tau = random_params(f.m, 65).tau;
  std::vector<double> objective;
  for (const ref_params* start : std::vector<const ref_params*>{&f.start, &near_zero}) {
    SCOPED_TRACE(start == &f.start ? "fixture's start" : "start next to 0");
    fixture from = f;
    from.start = *start;
    lt_call c = covariate_call(from, 1, 0);
    c.strength = kStrength;
    c.skip_tests = 0xFF;
    c.run();
    ASSERT_EQ(c.error_flag, 0) << c.text();
    ASSERT_EQ(c.converged, 0xFF);

    mlworkspace w;
    put_fixture(f.m, *start, w);
    dataset::dataset_type* d = nullptr;
    param::param_type* p = nullptr;
    ASSERT_EQ(estimation::get_dataset(d, w, err), 0);
    ASSERT_EQ(estimation::get_param(p, w, err), 0);
    ASSERT_EQ(dataset::put_ncov_delta(1, *d, err), 0);
    api::covariate_scale scale;
    ASSERT_EQ(api::make_covariate_scale({.cov = c.cov.data(), .rows = c.nkase, .columns = 1,
                                         .groups = c.nstr},
                                        scale, "test", err),
              0);
    ASSERT_EQ(c.nstr, 1);
    ASSERT_EQ(
        dataset::put_cov(matrix_view<const double>(scale.scaled.data(), c.nkase, 1), *d, err), 0);
    std::vector<int32_t> dims = {0, c.ni, c.nt, 0, 1, 0, c.nstr, 1, c.ns};
    dims.insert(dims.end(), c.nrs.begin(), c.nrs.end());
    ASSERT_EQ(param::put_dims(dims, *p, err), 0);
    ASSERT_EQ(param::put_delta(view_of<double, 3>(start->delta, {ns, 1, g}), *p, err), 0);
    ASSERT_EQ(param::put_tau(view_of<double, 5>(start->tau, {ns, ns, nt - 1, 1, g}), *p, err), 0);
    ASSERT_EQ(param::put_big_rho(
                  view_of<double, 6>(start->brho, {c.ni, ns, c.nrsmax, nt, 1, g}), *p, err),
              0);
    ASSERT_EQ(param::put_delta_beta_stabilizing_prior(
                  view_of<double, 3>(prior.delta, {ns, 1, g}), kStrength, *p, err),
              0);
    ASSERT_EQ(param::put_tau_beta_stabilizing_prior(
                  view_of<double, 5>(prior.tau, {ns, ns, nt - 1, 1, g}), kStrength, *p, err),
              0);
    mlresult_type r;
    ASSERT_EQ(estimation::run_em_modelfit(w, r, err, c.maxiter, c.criterion, 1), 0)
        << get_error_message(err, "UNIX");
    EXPECT_EQ(c.loglik, r.loglik);
    EXPECT_EQ(c.iterations, r.iter);
    std::vector<double> fitted(p->delta_beta.data(), p->delta_beta.data() + p->delta_beta.size());
    api::coefficients_to_user(scale, {.ncol = 2, .per_group = ns, .inner = ns}, fitted.data(),
                              fitted.data());
    EXPECT_EQ(c.delta_beta, fitted);

    // Each distinct covariate value v adds strength * sum_k delta0_k log delta_k(v), with the
    // regression's probabilities in the user's units against reference status 1.
    std::vector<double> values(c.cov.begin(), c.cov.begin() + c.nkase);
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
    double log_prior = 0.0;
    for (const double v : values) {
      std::vector<double> eta(static_cast<size_t>(ns), 0.0);
      for (size_t k = 1; k < eta.size(); ++k)
        eta[k] = c.delta_beta[2 * k] + c.delta_beta[2 * k + 1] * v;
      double sum = 0.0;
      for (const double e : eta) sum += std::exp(e);
      for (size_t k = 0; k < eta.size(); ++k)
        log_prior += kStrength * prior.delta[k] * (eta[k] - std::log(sum));
    }
    EXPECT_NEAR(log_prior, estimation::log_prior(w), 1e-10 * std::fabs(log_prior));
    objective.push_back(c.loglik + log_prior);
  }
  EXPECT_NEAR(objective[0], objective[1], 1e-10 * std::fabs(objective[0]));
}

// ---- A published fit -----------------------------------------------------------------------

TEST(RunzoqPeer, LtaSim3ReproducesThePublishedFit) {
  std::ifstream in(std::string(ZOQ_TEST_DATA_DIR) + "/peers/lta_sim3.txt");
  ASSERT_TRUE(in.good());
  lt_call c;
  c.nt = 3;
  c.ns = 3;
  c.eq_time = 0xFF;
  std::vector<std::vector<double>> start_rho;  // per item and status: the categories
  std::vector<std::vector<double>> start_tau;  // per transition and from-status
  std::vector<std::vector<int32_t>> rows;
  for (std::string l; std::getline(in, l);) {
    std::istringstream s(l);
    std::string key;
    s >> key;
    std::vector<double> v;
    if (key == "categories") {
      for (int k; s >> k;) c.nrs.push_back(k);
    } else if (key == "start_delta") {
      for (double x; s >> x;) c.delta_start.push_back(x);
    } else if (key == "start_tau" || key == "start_rho") {
      int a, b;
      s >> a >> b;
      for (double x; s >> x;) v.push_back(x);
      (key == "start_tau" ? start_tau : start_rho).push_back(v);
    } else if (key == "data") {
      int n, m;
      s >> n >> m;
      rows.assign(static_cast<size_t>(n), std::vector<int32_t>(static_cast<size_t>(m)));
      for (auto& r : rows)
        for (int32_t& x : r) in >> x;
    }
  }
  c.ni = static_cast<int32_t>(c.nrs.size());
  c.nrsmax = *std::max_element(c.nrs.begin(), c.nrs.end());
  c.nkase = static_cast<int32_t>(rows.size());
  ASSERT_EQ(c.nkase, 1000);
  for (int col = 0; col < c.ni * c.nt; ++col)
    for (const auto& r : rows) c.y.push_back(r[static_cast<size_t>(col)]);
  // start_tau rows come transition by transition, start_rho rows item by item.
  for (const auto& row : start_tau) c.tau_start.insert(c.tau_start.end(), row.begin(), row.end());
  c.big_rho_start.assign(c.n_big_rho(), 0.0);
  for (int t = 0; t < c.nt; ++t)
    for (int i = 0; i < c.ni; ++i)
      for (int s = 0; s < c.ns; ++s)
        for (int k = 0; k < c.nrs[static_cast<size_t>(i)]; ++k)
          c.big_rho_start[static_cast<size_t>(i + c.ni * (s + c.ns * (k + c.nrsmax * t)))] =
              start_rho[static_cast<size_t>(i * c.ns + s)][static_cast<size_t>(k)];
  c.maxiter = 20000;
  c.criterion = 1e-10;
  c.run();
  ASSERT_EQ(c.error_flag, 0) << c.text();
  ASSERT_EQ(c.converged, 0xFF);
  // Published: log-likelihood, G-squared against the saturated model, AIC and BIC.
  EXPECT_NEAR(c.loglik, -9021.07278103447, 1e-6);
  EXPECT_NEAR(c.g2, 4859.57398621625, 1e-5);
  EXPECT_NEAR(c.aic, 4923.57398621625, 1e-5);
  EXPECT_NEAR(c.bic, 5080.62215514368, 1e-5);
}

// ---- Storage failures ----------------------------------------------------------------------

// Two statuses over two times, three items that tell them apart: every path of a call with a
// stabilization fit, drawn starting values and two covariate tests, at little cost.
lt_call small_call() {
  fixture f;
  f.m.ni = 3;
  f.m.nrs = {2, 2, 2};
  f.m.ns = 2;
  f.m.nt = 2;
  ref_params truth = random_params(f.m, 71);
  for (int t = 0; t < 2; ++t)
    for (int i = 0; i < 3; ++i) {
      truth.brho[f.m.bi(i, 0, 0, t, 0, 0)] = 0.9;
      truth.brho[f.m.bi(i, 0, 1, t, 0, 0)] = 0.1;
      truth.brho[f.m.bi(i, 1, 0, t, 0, 0)] = 0.15;
      truth.brho[f.m.bi(i, 1, 1, t, 0, 0)] = 0.85;
    }
  simulate(f.m, truth, 60, 72, 0.05);
  f.start = random_params(f.m, 73);
  lt_call c = covariate_call(f, 2, 0);
  c.strength = 1.0;
  c.random_starts = 0xFF;
  c.seed = 9;
  c.criterion = 2e-2;
  return c;
}

// The number of requests of one kind that one call makes: the countdown armed far ahead by
// `arm` is run down by the call, then by requests of our own (`own_fails()`, true once one
// fails) until one fails.
template <class OwnRequest>
int64_t requests_of(lt_call c, void (*arm)(int64_t), OwnRequest own_fails) {
  constexpr int64_t kAhead = 1 << 20;
  arm(kAhead);
  c.run();
  int64_t own = 0;
  bool failed = false;
  while (!failed && own < kAhead) {
    failed = own_fails();
    ++own;
  }
  storage_seam::reset();
  return kAhead - own;
}

// The number of requests for storage that one call makes.
int64_t allocations_of(lt_call c) {
  return requests_of(c, storage_seam::fail_allocation_after, [] {
    dynamic_array<double, 1> probe;
    error_type err;
    return dynamic_allocation::dbl1_alloc(probe, 1, err) != 0;
  });
}

// Whichever request for storage fails, the call either reports code 200 or ends as it ends
// without the failure, its tests included: a refit start that runs short fails the call, as taken
// for a start lost it could leave the test another maximum; and the sanitizer build sees nothing
// leak on any of these paths.
TEST(RunzoqStorage, EveryAllocationFailureEndsCleanly) {
  lt_call base = small_call();
  base.run();
  ASSERT_EQ(base.error_flag, 0) << base.text();
  ASSERT_EQ(base.test_status, std::vector<int32_t>(2, 0));
  ASSERT_NE(base.test_loglik[1], kUntouched);
  const int64_t requests = allocations_of(small_call());
  lt_call untested = small_call();
  untested.skip_tests = 0xFF;
  // Every request up to the tests; then the refits, whose dozens of starts each repeat one path
  // of requests, in a stride that meets each place of that path in some start.
  const int64_t before_tests = allocations_of(untested);
  ASSERT_GT(requests, before_tests);
  int failures = 0, refits_failed = 0;
  for (int64_t n = 1; n <= requests; n += n <= before_tests ? 1 : 7) {
    lt_call c = small_call();
    storage_seam::fail_allocation_after(n);
    c.run();
    storage_seam::reset();
    if (c.error_flag == 0) {
      EXPECT_EQ(c.loglik, base.loglik) << n;
      EXPECT_EQ(c.test_status, base.test_status) << n;
      EXPECT_EQ(c.test_loglik, base.test_loglik) << n;
      EXPECT_EQ(c.test_g2, base.test_g2) << n;
      continue;
    }
    ++failures;
    refits_failed += n > before_tests ? 1 : 0;
    const std::string text = c.text();
    EXPECT_EQ(text.rfind("Unable to allocate memory for object", 0), 0u) << n << ": " << text;
  }
  EXPECT_GT(failures, 20);
  EXPECT_GT(refits_failed, 0);
}

// The number of releases of storage that one call makes.
int64_t releases_of(lt_call c) {
  return requests_of(c, storage_seam::fail_release_after, [] {
    dynamic_array<double, 1> probe;
    error_type err;
    dynamic_allocation::dbl1_alloc(probe, 1, err);
    return dynamic_allocation::dbl1_dealloc(probe, err) != 0;
  });
}

// A failed release after a successful analysis turns the call into a failure. The call's own
// releases come last, so the shape vector's is found counting back from the call's last one.
TEST(RunzoqStorage, FailedReleaseOnTheSuccessPathIsReported) {
  const fixture f = lta_fixture(20);
  lt_call tiny = call_for(f.m, f.start);
  tiny.criterion = 1e-4;
  lt_call base = tiny;
  base.run();
  ASSERT_EQ(base.error_flag, 0) << base.text();
  const int64_t last = releases_of(tiny);
  bool seen = false;
  for (int64_t n = last; n >= 1 && !seen; --n) {
    lt_call c = tiny;
    storage_seam::fail_release_after(n);
    c.run();
    storage_seam::reset();
    if (c.error_flag == 0 || c.text().find("runzoq: dims") == std::string::npos) continue;
    seen = true;
    EXPECT_EQ(c.text(),
              "Unable to deallocate memory for object\r\nrunzoq: dims\r\n"
              "OCCURRED IN: int1_dealloc in MOD dynamic_allocation");
    // The analysis had finished: its results were handed back.
    EXPECT_EQ(c.loglik, base.loglik);
    EXPECT_EQ(c.g2, base.g2);
  }
  EXPECT_TRUE(seen);
}

// ---- Posteriors only when asked for ----------------------------------------------------

// A caller that wants no posteriors passes none: every other output is the same, bit for bit,
// as with them, through the stabilization fit, drawn starts and covariate tests (whose
// regression reads the status posteriors every iteration) and through a fit without
// covariates (which reads none). The posteriors of a caller that wants them are probabilities.
TEST(RunzoqPosteriors, NullPosteriorsLeaveTheFitAsItIs) {
  const fixture f = lta_fixture(200);
  const lt_call calls[] = {small_call(), call_for(f.m, f.start)};
  const auto bits = [](const auto& a, const auto& b) {
    using T = std::decay_t<decltype(a)>;
    if constexpr (std::is_arithmetic_v<T>)
      return std::memcmp(&a, &b, sizeof(T)) == 0;
    else
      return a.size() == b.size() &&
             (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(a[0])) == 0);
  };
  for (const lt_call& call : calls) {
    SCOPED_TRACE(call.ncov_delta);
    lt_call with = call, without = call;
    without.want_post = false;
    with.run();
    without.run();
    ASSERT_EQ(with.error_flag, 0) << with.text();
    ASSERT_EQ(without.error_flag, 0) << without.text();
    EXPECT_EQ(with.converged, without.converged);
    EXPECT_EQ(with.iterations, without.iterations);
    EXPECT_TRUE(bits(with.loglik, without.loglik));
    EXPECT_TRUE(bits(with.g2, without.g2) && bits(with.aic, without.aic) &&
                bits(with.bic, without.bic));
    EXPECT_EQ(with.fit_stats_valid, without.fit_stats_valid);
    EXPECT_TRUE(bits(with.llvec, without.llvec) && bits(with.madvec, without.madvec));
    EXPECT_TRUE(bits(with.delta, without.delta) && bits(with.tau, without.tau));
    EXPECT_TRUE(bits(with.big_rho, without.big_rho));
    EXPECT_TRUE(bits(with.delta_beta, without.delta_beta) &&
                bits(with.tau_beta, without.tau_beta));
    EXPECT_TRUE(bits(with.test_loglik, without.test_loglik) &&
                bits(with.test_g2, without.test_g2) && bits(with.test_p, without.test_p));
    EXPECT_EQ(with.test_status, without.test_status);
    EXPECT_EQ(with.test_seed, without.test_seed);
    EXPECT_EQ(with.n_params, without.n_params);
    EXPECT_EQ(without.post, std::vector<double>(without.post.size(), kUntouched));
    // (nkase, ns, nt): each case's statuses at each time sum to one.
    const int64_t n = with.nkase, ns = with.ns;
    for (int64_t t = 0; t < with.nt; ++t)
      for (int64_t i = 0; i < n; ++i) {
        double sum = 0.0;
        for (int64_t s = 0; s < ns; ++s) sum += with.post[static_cast<size_t>(i + n * (s + ns * t))];
        ASSERT_NEAR(sum, 1.0, 1e-12) << i << ", " << t;
      }
  }
}


// The covariate tests' refits run on tracks at four cores; every byte the caller gets back is the
// one-thread call's: stabilizing priors, binary coding (the aligned starts) and a transition
// covariate among the cases.
TEST(RunzoqSideBySide, FourCoresGiveTheOneCoreCallsBytes) {
  const fixture f = covariate_fixture(200);
  lt_call binary = covariate_call(f, 2, 1);
  binary.use_binary_delta = 0xFF;
  binary.binary_delta = 2;
  binary.seed = 5;
  lt_call statuses = mood(2);
  statuses.random_starts = 0xFF;
  statuses.seed = 31;
  statuses.delta_start.assign(statuses.n_delta(), 1.0 / 3.0);
  statuses.tau_start.assign(statuses.n_tau(), 1.0 / 3.0);
  statuses.big_rho_start.assign(statuses.n_big_rho(), 0.5);  // drawn anew
  const lt_call calls[] = {small_call(), binary, statuses};
  for (const lt_call& base : calls) {
    lt_call one = base, four = base;
    one.cores = 1;
    four.cores = 4;
    one.run();
    four.run();
    ASSERT_EQ(one.error_flag, 0) << one.text();
    ASSERT_EQ(four.error_flag, 0) << four.text();
    ASSERT_EQ(one.converged, 0xFF);
    const auto bytes = [](const lt_call& c) {
      std::string s;
      auto add = [&](const auto& v) {
        s.append(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(v[0]));
      };
      add(c.delta), add(c.tau), add(c.big_rho), add(c.delta_beta), add(c.tau_beta);
      add(c.llvec), add(c.madvec), add(c.post), add(c.test_loglik), add(c.test_g2);
      add(c.test_p), add(c.n_params), add(c.test_status), add(c.test_seed), add(c.codes);
      const double scalars[] = {c.loglik, c.g2, c.aic, c.bic, c.cat_loglik, c.cat_g2};
      s.append(reinterpret_cast<const char*>(scalars), sizeof scalars);
      const int32_t ints[] = {c.iterations, c.apparent_df, c.cat_df};
      s.append(reinterpret_cast<const char*>(ints), sizeof ints);
      return s;
    };
    EXPECT_TRUE(bytes(one) == bytes(four));
    EXPECT_EQ(four.test_loglik, one.test_loglik);
    EXPECT_EQ(four.test_seed, one.test_seed);
  }
}

}  // namespace
}  // namespace zoq::emtest
