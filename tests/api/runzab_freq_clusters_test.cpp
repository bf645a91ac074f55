// FREQ with CLUSTERS: a row of frequency f stands for f subjects of its cluster, so its score
// enters the cluster's sum f times. Frequencies of 1 are the run without FREQ, to the bit, and
// frequencies of 2 are the data with every row written twice in its cluster.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tests/api/zab_data.h"
#include "tests/api/zab_harness.h"

namespace zoq::apitest {
namespace {

// 300 simulated subjects in 20 clusters, with a covariate when `ncov` is 1 and sampling
// weights when `weighted`.
zab_problem clustered(int ncov, bool weighted) {
  zab_problem p = simulated_problem(300, ncov, 0.8, 811, 0.05);
  for (int i = 0; i < p.nkase; ++i) {
    p.clusters.push_back(1 + (i * 7) % 20);
    p.weight.push_back(0.5 + (i % 5) * 0.25);
  }
  p.use_weight = weighted ? 0xFF : 0;
  p.criterion = 1e-10;
  p.maxiter = 20000;
  return p;
}

// p with every row written `times` times in place.
zab_problem repeated(const zab_problem& p, int times) {
  zab_problem r = p;
  r.nkase = p.nkase * times;
  r.y.clear();
  r.cov.clear();
  r.clusters.clear();
  r.weight.clear();
  for (int j = 0; j < p.nci; ++j)
    for (int i = 0; i < p.nkase; ++i)
      for (int t = 0; t < times; ++t) r.y.push_back(p.y[size_t(i) + size_t(p.nkase) * j]);
  for (int k = 0; k < p.ncov; ++k)
    for (int i = 0; i < p.nkase; ++i)
      for (int t = 0; t < times; ++t) r.cov.push_back(p.cov[size_t(i) + size_t(p.nkase) * k]);
  for (int i = 0; i < p.nkase; ++i)
    for (int t = 0; t < times; ++t) {
      r.clusters.push_back(p.clusters[size_t(i)]);
      r.weight.push_back(p.weight[size_t(i)]);
    }
  return r;
}

TEST(RunZabFreqClusters, FrequenciesCountRowsWithinTheirClusters) {
  for (int ncov : {0, 1})
    for (bool weighted : {false, true}) {
      SCOPED_TRACE(testing::Message() << "ncov " << ncov << " weighted " << weighted);
      zab_problem plain = clustered(ncov, weighted);
      ASSERT_TRUE(plain.run()) << plain.message();
      ASSERT_EQ(plain.converged, 0xFF);
      ASSERT_EQ(plain.se_valid, 0xFF) << plain.message();

      zab_problem ones = clustered(ncov, weighted);
      ones.use_freq = 0xFF;
      ones.freq.assign(size_t(ones.nkase), 1.0);
      ASSERT_TRUE(ones.run()) << ones.message();
      ASSERT_EQ(ones.se_valid, 0xFF) << ones.message();
      EXPECT_EQ(ones.loglik, plain.loglik);
      EXPECT_EQ(ones.mean_deff, plain.mean_deff);
      for (size_t k = 0; k < plain.gamma_se.size(); ++k) EXPECT_EQ(ones.gamma_se[k], plain.gamma_se[k]) << k;
      for (size_t k = 0; k < plain.rho_se.size(); ++k) EXPECT_EQ(ones.rho_se[k], plain.rho_se[k]) << k;
      for (size_t k = 0; k < plain.beta_se.size(); ++k) EXPECT_EQ(ones.beta_se[k], plain.beta_se[k]) << k;
      for (size_t k = 0; k < plain.covb.size(); ++k) EXPECT_EQ(ones.covb[k], plain.covb[k]) << k;

      zab_problem twice = clustered(ncov, weighted);
      twice.use_freq = 0xFF;
      twice.freq.assign(size_t(twice.nkase), 2.0);
      ASSERT_TRUE(twice.run()) << twice.message();
      ASSERT_EQ(twice.se_valid, 0xFF) << twice.message();
      zab_problem copies = repeated(clustered(ncov, weighted), 2);
      ASSERT_TRUE(copies.run()) << copies.message();
      ASSERT_EQ(copies.se_valid, 0xFF) << copies.message();
      EXPECT_NEAR(twice.loglik, copies.loglik, 1e-8 * std::fabs(copies.loglik));
      auto close = [](const std::vector<double>& a, const std::vector<double>& b) {
        for (size_t k = 0; k < a.size(); ++k)
          EXPECT_NEAR(a[k], b[k], 1e-6 * std::fabs(b[k]) + 1e-12) << k;
      };
      close(twice.gamma_se, copies.gamma_se);
      close(twice.rho_se, copies.rho_se);
      close(twice.beta_se, copies.beta_se);
      EXPECT_NEAR(twice.mean_deff, copies.mean_deff, 1e-6);
      // Each cluster's score doubles with the information, and the number of clusters stays:
      // (2H)^-1 4M (2H)^-1 is the sandwich of the data once.
      close(twice.gamma_se, plain.gamma_se);
    }
}

}  // namespace
}  // namespace zoq::apitest
