// Whole latent class fits with covariates on the class membership against the fits recorded
// before the class regression's row kernel was rewritten (tests/data/covariate_fits.txt): the
// same iterations, log-likelihood and estimates. The cases cover both codings, several chunks
// of rows, groups (rows of the other group among the regression's), frequencies and weights,
// the stabilizing prior and a class whose prevalence is held. Each fit is also run on the
// plain rows (no AVX2), which must give the same bits.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/numerics/logit_model_rows.h"
#include "tests/api/recorded_fits.h"
#include "tests/api/zab_data.h"

namespace zoq::apitest {
namespace {

using zoq::testing::expect_recorded_fit;
using zoq::testing::fit_record;
using zoq::testing::recorded_fits;

// Iterations, log-likelihood, then gamma, rho and beta.

fit_record record_of(zab_problem& p) {
  p.skip_beta_tests = 0xFF;
  p.shape();
  p.call();
  EXPECT_EQ(p.error_flag, 0) << p.message();
  fit_record r = {static_cast<double>(p.iterations), p.loglik};
  for (const auto* v : {&p.gamma, &p.rho, &p.beta}) r.insert(r.end(), v->begin(), v->end());
  return r;
}

// Three well-separated classes over six items of three categories; covariate 1 moves the
// log-odds of classes 2 and 3 against class 1, covariate 2 (when ncov = 2) has no effect.
zab_problem three_classes(int nkase, int ncov, uint64_t seed) {
  zab_problem p;
  p.nci = 6;
  p.nrc.assign(6, 3);
  p.nrcmax = 3;
  p.nkase = nkase;
  p.ncov = ncov;
  p.nc = 3;
  p.criterion = 1e-10;
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::uniform_real_distribution<double> unif(0.0, 1.0);
  p.cov.assign(size_t(nkase) * ncov, 0.0);
  p.y.assign(size_t(nkase) * p.nci, 0);
  for (int i = 0; i < nkase; ++i) {
    for (int k = 0; k < ncov; ++k) p.cov[size_t(i) + size_t(nkase) * k] = normal(rng);
    const double x = p.cov[size_t(i)];
    const double e[3] = {1.0, std::exp(-0.2 + 0.9 * x), std::exp(-0.6 - 0.7 * x)};
    double u = unif(rng) * (e[0] + e[1] + e[2]);
    int cls = 0;
    while (cls < 2 && (u -= e[cls]) >= 0.0) ++cls;
    for (int j = 0; j < p.nci; ++j) {
      // Each class favours its own category of every item.
      const int favoured = (cls + j) % 3;
      const double v = unif(rng);
      const int cat = v < 0.55 ? favoured : (favoured + (v < 0.775 ? 1 : 2)) % 3;
      p.y[size_t(i) + size_t(nkase) * j] = unif(rng) < 0.05 ? 0 : cat + 1;
    }
  }
  p.has_missing = 0xFF;
  return p;
}

struct covariate_case {
  const char* name;
  fit_record (*run)();
};

const covariate_case kCases[] = {
    {"baseline_coding_two_covariates_several_chunks",
     [] {
       zab_problem p = three_classes(5000, 2, 201);
       return record_of(p);
     }},
    {"inner_reference_class",
     [] {
       zab_problem p = three_classes(2500, 1, 202);
       p.baseline_gamma = 2;
       return record_of(p);
     }},
    {"binary_coding",
     [] {
       zab_problem p = three_classes(3000, 1, 203);
       p.use_binary_gamma = 0xFF;
       p.binary_gamma = 2;
       return record_of(p);
     }},
    {"two_groups",
     [] {
       zab_problem p = three_classes(4500, 1, 204);
       p.nstr = 2;
       p.strata.resize(size_t(p.nkase));
       for (int i = 0; i < p.nkase; ++i) p.strata[size_t(i)] = 1 + (i % 3 == 0 ? 1 : 0);
       return record_of(p);
     }},
    {"frequencies_and_weights",
     [] {
       zab_problem p = three_classes(3000, 2, 205);
       std::mt19937_64 rng(206);
       std::uniform_real_distribution<double> u(0.5, 2.0);
       p.use_freq = p.use_weight = 0xFF;
       p.freq.resize(size_t(p.nkase));
       p.weight.resize(size_t(p.nkase));
       for (int i = 0; i < p.nkase; ++i) {
         p.freq[size_t(i)] = static_cast<double>(1 + rng() % 3);
         p.weight[size_t(i)] = u(rng);
       }
       return record_of(p);
     }},
    {"stabilizing_prior",
     [] {
       zab_problem p = three_classes(800, 1, 207);
       p.beta_prior_strength = 2.0;
       return record_of(p);
     }},
    {"held_class_prevalence",
     [] {
       zab_problem p = three_classes(2500, 1, 208);
       p.gamma_start = {0.4, 0.45, 0.15};
       p.gamma_restrictions = {1, 1, 0};
       return record_of(p);
     }},
};


TEST(RunZabCovariates, FitsMatchThoseRecordedBeforeTheRowKernel) {
  const std::map<std::string, fit_record> want = recorded_fits("covariate_fits.txt");
  ASSERT_EQ(want.size(), std::size(kCases));
  for (const covariate_case& cc : kCases) {
    SCOPED_TRACE(cc.name);
    const fit_record got = cc.run();
    ASSERT_TRUE(want.count(cc.name));
    const fit_record& w = want.at(cc.name);
    expect_recorded_fit(got, w, 1e-12);
    const bool before = logit_model::rows::allow_wide_rows(false);
    const fit_record plain = cc.run();
    logit_model::rows::allow_wide_rows(before);
    ASSERT_EQ(plain.size(), got.size());
    EXPECT_EQ(std::memcmp(plain.data(), got.data(), got.size() * sizeof(double)), 0) << "plain rows";
  }
}

}  // namespace
}  // namespace zoq::apitest
