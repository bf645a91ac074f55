// Whole latent class fits with covariates on the class membership against the fits recorded
// before the class regression's row kernel was rewritten (tests/data/covariate_fits.txt): the
// same iterations, log-likelihood and estimates. The cases cover both codings, several chunks
// of rows, groups (rows of the other group among the regression's), frequencies and weights,
// the stabilizing prior and a class whose prevalence is held. Each fit is run on the plain copies
// of the kernels and on each wide copy the processor has, which must give the same bits.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/simd/isa.h"
#include "tests/api/recorded_fits.h"
#include "tests/api/zab_data.h"

namespace zoq::apitest {
namespace {

using zoq::testing::expect_cases_as_recorded;
using zoq::testing::fit_record;

// Iterations, log-likelihood, then gamma, rho and beta.

fit_record record_of(zab_problem& p) {
  p.skip_beta_tests = 0xFF;
  EXPECT_TRUE(p.run()) << p.message();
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

// A case: three_classes(nkase, ncov, seed), then `adjust`.
struct covariate_case {
  const char* name;
  int nkase, ncov;
  uint64_t seed;
  void (*adjust)(zab_problem&);

  fit_record run() const {
    zab_problem p = three_classes(nkase, ncov, seed);
    adjust(p);
    return record_of(p);
  }
};

const covariate_case kCases[] = {
    {"baseline_coding_two_covariates_several_chunks", 5000, 2, 201, [](zab_problem&) {}},
    {"inner_reference_class", 2500, 1, 202, [](zab_problem& p) { p.baseline_gamma = 2; }},
    {"binary_coding", 3000, 1, 203,
     [](zab_problem& p) {
       p.use_binary_gamma = 0xFF;
       p.binary_gamma = 2;
     }},
    {"two_groups", 4500, 1, 204,
     [](zab_problem& p) {
       p.nstr = 2;
       p.strata.resize(size_t(p.nkase));
       for (int i = 0; i < p.nkase; ++i) p.strata[size_t(i)] = 1 + (i % 3 == 0 ? 1 : 0);
     }},
    {"frequencies_and_weights", 3000, 2, 205,
     [](zab_problem& p) {
       std::mt19937_64 rng(206);
       std::uniform_real_distribution<double> u(0.5, 2.0);
       p.use_freq = p.use_weight = 0xFF;
       p.freq.resize(size_t(p.nkase));
       p.weight.resize(size_t(p.nkase));
       for (int i = 0; i < p.nkase; ++i) {
         p.freq[size_t(i)] = static_cast<double>(1 + rng() % 3);
         p.weight[size_t(i)] = u(rng);
       }
     }},
    {"stabilizing_prior", 800, 1, 207, [](zab_problem& p) { p.beta_prior_strength = 2.0; }},
    {"held_class_prevalence", 2500, 1, 208,
     [](zab_problem& p) {
       p.gamma_start = {0.4, 0.45, 0.15};
       p.gamma_restrictions = {1, 1, 0};
     }},
};



// Each case on the plain copies of the kernels, then on each wide copy the processor has, which
// must give the bits of the plain. One test for all, so that the plain fits run once.
TEST(RunZabCovariates, FitsMatchThoseRecordedBeforeTheRowKernel) {
  std::map<std::string, fit_record> plain;
  {
    const simd::isa_limit limit(simd::isa::plain);
    expect_cases_as_recorded("covariate_fits.txt", kCases, 1e-12,
                             [&](const covariate_case& cc, const fit_record& got) { plain[cc.name] = got; });
  }
  for (const simd::isa level : {simd::isa::avx2, simd::isa::avx512}) {
    if (simd::best() < level)
      GTEST_SKIP() << "this processor has no " << simd::name(level) << ": its copies are not compared";
    SCOPED_TRACE(simd::name(level));
    const simd::isa_limit limit(level);
    expect_cases_as_recorded(
        "covariate_fits.txt", kCases, 1e-12, [&](const covariate_case& cc, const fit_record& got) {
          ASSERT_EQ(plain[cc.name].size(), got.size());
          EXPECT_EQ(std::memcmp(plain[cc.name].data(), got.data(), got.size() * sizeof(double)), 0)
              << "plain rows";
        });
  }
}

}  // namespace
}  // namespace zoq::apitest
