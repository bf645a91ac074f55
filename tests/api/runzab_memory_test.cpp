// Storage that runs short anywhere in a runzab call: the call either fails with the
// estimation's line for it, or hands back what a call without the failure hands back. A fit
// whose standard errors settle cells at 0 and take Newton steps to the maximum, so that every
// stage that moves the estimates after the EM is among the requests that fail.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/storage/dynamic_array.h"
#include "tests/api/zab_data.h"
#include "tests/estimation/cheating_data.h"

namespace zoq::apitest {
namespace {

// The four cheating items of the students with a GPA, two classes.
zab_problem cheating_two_classes() {
  const auto data = testdata::read_cheating_with_gpa();
  zab_problem p;
  p.nci = 4;
  p.nrc = {2, 2, 2, 2};
  p.nrcmax = 2;
  p.nkase = static_cast<int32_t>(data.items.size());
  p.y.resize(size_t(p.nkase) * 4);
  for (int i = 0; i < p.nkase; ++i)
    for (int j = 0; j < 4; ++j) p.y[size_t(i) + size_t(p.nkase) * j] = data.items[size_t(i)][size_t(j)];
  p.shape();
  return p;
}

// What the call hands back of the fit: estimates, log-likelihood, standard errors and flags.
struct handed_back {
  std::vector<double> gamma, rho, beta, gamma_se, rho_se, beta_se, post_cls, test_g2, test_p;
  std::vector<int32_t> test_status;
  double loglik;
  uint8_t se_valid, info_matrix_singular, converged;
  bool operator==(const handed_back&) const = default;
};

handed_back of(const zab_problem& p) {
  return {p.gamma,    p.rho,      p.beta,   p.gamma_se, p.rho_se,
          p.beta_se,  p.post_cls, p.test_g2, p.test_p,  p.test_status,
          p.loglik,   p.se_valid, p.info_matrix_singular, p.converged};
}

// With a covariate and weights the covariates' tests take the reduced model's standard errors
// too, for the design effect of their statistic.
zab_problem weighted_with_a_covariate() {
  zab_problem p = simulated_problem(120, 1, 1.2, 62);
  p.use_weight = 0xFF;
  for (int i = 0; i < p.nkase; ++i) p.weight.push_back(0.5 + (i * 7 % 10) / 10.0);
  p.shape();
  return p;
}

TEST(RunZabMemory, EveryFailedRequestFailsTheCallOrChangesNothing) {
  const std::string memory = "Unable to allocate memory for object";
  for (const auto& make : {cheating_two_classes, weighted_with_a_covariate}) {
    zab_problem clean = make();
    constexpr int64_t kMany = int64_t{1} << 40;
    storage_seam::fail_allocation_after(kMany);
    clean.call();
    const int64_t requests = kMany - storage_seam::allocations_left();
    storage_seam::reset();
    ASSERT_EQ(clean.error_flag, 0) << clean.message();
    ASSERT_EQ(clean.se_valid, 0xFF);
    const handed_back want = of(clean);
    int failed = 0;
    for (int64_t n = 1; n <= requests; ++n) {
      zab_problem p = make();
      storage_seam::fail_allocation_after(n);
      p.call();
      storage_seam::reset();
      if (p.error_flag != 0) {
        ++failed;
        EXPECT_NE(p.message().find(memory), std::string::npos) << n << ": " << p.message();
        continue;
      }
      // A failure the call survived leaves no trace in what it hands back.
      EXPECT_TRUE(of(p) == want) << "request " << n << " of " << requests
                                 << " failed: the call ended well with other results "
                                 << "(log-likelihood " << p.loglik << " against " << clean.loglik
                                 << ", standard errors "
                                 << (p.se_valid == 0xFF ? "valid" : "missing") << ", test "
                                 << (p.ncov ? p.test_status[0] : 0) << " " << (p.ncov ? p.test_g2[0] : 0) << " against "
                                 << (clean.ncov ? clean.test_status[0] : 0) << " " << (clean.ncov ? clean.test_g2[0] : 0) << ")";
    }
    EXPECT_GT(failed, 0);
  }
}

}  // namespace
}  // namespace zoq::apitest
