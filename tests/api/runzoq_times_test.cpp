// Whole fits of models with times against the fits that the E-step by enumeration of every
// status sequence reached on the same inputs (tests/data/times_fits.txt, recorded with that
// E-step): the same iterations, log-likelihood and estimates. The cases cover groups, missing
// answers, frequencies, covariates on the initial status and the transitions in both codings,
// restrictions and priors, and a joint model of classes and statuses.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tests/api/lt_call.h"
#include "tests/api/recorded_fits.h"
#include "tests/estimation/em_fixtures.h"

namespace zoq::emtest {
namespace {

using zoq::testing::expect_cases_as_recorded;
using zoq::testing::fit_record;

// Iterations, log-likelihood, then every estimate.

fit_record record_of(const lt_call& c) {
  EXPECT_EQ(c.error_flag, 0) << c.text();
  fit_record r = {static_cast<double>(c.iterations), c.loglik};
  for (const auto* v : {&c.delta, &c.tau, &c.big_rho, &c.delta_beta, &c.tau_beta})
    r.insert(r.end(), v->begin(), v->end());
  return r;
}

fit_record direct_fit(const fixture& f) {
  estimation::mlworkspace w;
  put_fixture(f.m, f.start, w);
  estimation::mlresult_type res;
  error_type err;
  EXPECT_EQ(estimation::run_em_modelfit(w, res, err, 3000, 1e-9, 1), 0) << get_error_message(err, "UNIX");
  fit_record r = {static_cast<double>(res.iter), res.loglik};
  const ref_params p = fitted_params(f.m, w);
  for (const auto* v : {&p.gamma, &p.rho, &p.delta, &p.tau, &p.brho}) r.insert(r.end(), v->begin(), v->end());
  return r;
}

// Data drawn from well-separated statuses (each status favours its own category of every
// item, staying is likely), so that the fits converge in a few hundred iterations.
fixture statuses(int ns, int nt, std::vector<int> nrs, int nstr, int n, uint64_t seed, double missing) {
  fixture f;
  ref_problem& m = f.m;
  m.ni = static_cast<int>(nrs.size());
  m.nrs = std::move(nrs);
  m.ns = ns;
  m.nt = nt;
  m.nstr = nstr;
  ref_params truth = random_params(m, seed);
  for (int g = 0; g < nstr; ++g) {
    for (int s = 0; s < ns; ++s) truth.delta[m.di(s, 0, g)] = (s + 1.0 + g) / (ns * (ns + 1) / 2.0 + ns * g);
    for (int t = 0; t + 1 < nt; ++t)
      for (int a = 0; a < ns; ++a)
        for (int b = 0; b < ns; ++b) truth.tau[m.ti(b, a, t, 0, g)] = a == b ? 0.8 : 0.2 / (ns - 1);
    for (int t = 0; t < nt; ++t)
      for (int it = 0; it < m.ni; ++it)
        for (int s = 0; s < ns; ++s) {
          const int K = m.nrs[static_cast<size_t>(it)];
          for (int k = 0; k < K; ++k)
            truth.brho[m.bi(it, s, k, t, 0, g)] = k == (s + it) % K ? 0.85 : 0.15 / (K - 1);
        }
  }
  simulate(m, truth, n, seed + 1, missing);
  // Start between the truth and a random point: rows still sum to 1.
  f.start = random_params(m, seed + 2);
  for (auto [to, from] : {std::pair{&f.start.delta, &truth.delta}, {&f.start.tau, &truth.tau},
                          {&f.start.brho, &truth.brho}})
    for (size_t e = 0; e < to->size(); ++e) (*to)[e] = 0.5 * (*to)[e] + 0.5 * (*from)[e];
  return f;
}

lt_call with_covariates(const fixture& f, int32_t ncov_delta, int32_t ncov_tau, bool binary) {
  lt_call c = call_for(f.m, f.start);
  c.ncov_delta = ncov_delta;
  c.ncov_tau = ncov_tau;
  std::mt19937_64 rng(77);
  std::normal_distribution<double> noise(0.0, 1.0);
  const int64_t n = c.nkase;
  c.cov.assign(static_cast<size_t>(n * c.ncov_columns()), 0.0);
  // The first covariate follows the first answer at time 1, the others are noise.
  for (int64_t i = 0; i < n; ++i) {
    c.cov[static_cast<size_t>(i)] = (c.y[static_cast<size_t>(i)] == 1 ? 1.0 : 0.0) + 0.5 * noise(rng);
    for (int64_t col = 1; col < c.ncov_columns(); ++col) c.cov[static_cast<size_t>(i + n * col)] = noise(rng);
  }
  if (binary) {
    c.use_binary_delta = c.use_binary_tau = 0xFF;
    c.binary_delta = 2;
    c.binary_tau.assign(static_cast<size_t>(c.ns * c.transitions()), 2);
  }
  c.skip_tests = 0xFF;
  c.strength = 1.0;  // the stabilizing prior keeps the regressions finite on these small data
  c.criterion = 1e-7;
  return c;
}

struct times_case {
  const char* name;
  fit_record (*run)();
};

const times_case kCases[] = {
    {"three_statuses_four_times_groups_missing",
     [] {
       const fixture f = statuses(3, 4, {2, 2, 3}, 2, 300, 101, 0.1);
       lt_call c = call_for(f.m, f.start);
       c.criterion = 1e-8;
       c.run();
       return record_of(c);
     }},
    {"covariates_on_delta_and_tau",
     [] {
       const fixture f = statuses(3, 3, {2, 2, 3}, 1, 300, 111, 0.05);
       lt_call c = with_covariates(f, 2, 1, false);
       c.run();
       return record_of(c);
     }},
    {"covariates_binary_coding_two_groups",
     [] {
       const fixture f = statuses(2, 4, {2, 3}, 2, 300, 121, 0.05);
       lt_call c = with_covariates(f, 1, 1, true);
       c.run();
       return record_of(c);
     }},
    {"joint_classes_and_statuses",
     [] {
       fixture f;
       f.m.nci = 2;
       f.m.nrc = {3, 2};
       f.m.ni = 2;
       f.m.nrs = {2, 3};
       f.m.nc = 2;
       f.m.ns = 2;
       f.m.nt = 3;
       f.m.nstr = 2;
       simulate(f.m, random_params(f.m, 131), 200, 132, 0.1);
       f.start = random_params(f.m, 133);
       return direct_fit(f);
     }},
    {"frequencies_priors_equal_times_restrictions",
     [] {
       fixture f = statuses(2, 4, {2, 2}, 1, 120, 141, 0.1);
       ref_problem& m = f.m;
       std::mt19937_64 rng(144);
       for (double& x : m.w) x = static_cast<double>(1 + rng() % 3);
       m.brho_eq_time = true;
       for (int t = 1; t < m.nt; ++t)
         for (int s = 0; s < m.ns; ++s)
           for (int it = 0; it < m.ni; ++it)
             for (int k = 0; k < m.nrsmax(); ++k)
               f.start.brho[m.bi(it, s, k, t, 0, 0)] = f.start.brho[m.bi(it, s, k, 0, 0, 0)];
       m.tau_code.assign(m.n_tau(), 1);
       m.tau_code[m.ti(1, 0, 0, 0, 0)] = 2;  // 1 -> 2 tied over two transitions
       m.tau_code[m.ti(1, 0, 1, 0, 0)] = 2;
       f.start.tau[m.ti(1, 0, 1, 0, 0)] = f.start.tau[m.ti(1, 0, 0, 0, 0)];
       f.start.tau[m.ti(0, 0, 1, 0, 0)] = f.start.tau[m.ti(0, 0, 0, 0, 0)];
       m.tau_prior.assign(m.n_tau(), 1.0 / m.ns);
       m.tau_ess.assign(static_cast<size_t>(m.ns * (m.nt - 1)), 0.5);
       m.delta_prior = {0.6, 0.4};
       m.delta_ess = {0.3};
       return direct_fit(f);
     }},
};


TEST(RunzoqTimes, FitsMatchThoseOfTheEnumeratingEstep) {
  expect_cases_as_recorded("times_fits.txt", kCases, 1e-10);
}

}  // namespace
}  // namespace zoq::emtest
