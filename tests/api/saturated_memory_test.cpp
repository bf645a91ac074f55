// Storage that runs short inside the saturated model of an incomplete table fails the call, as it
// does anywhere else in a fit, instead of passing as a model that could not be fitted: the
// procedures would then leave G-squared out under a warning that names another cause.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "core/storage/dynamic_array.h"
#include "tests/api/zab_data.h"

namespace zoq::apitest {
namespace {

TEST(SaturatedMemory, StorageThatRunsShortFailsTheCall) {
  const auto make = [] {
    zab_problem p = simulated_problem(120, 0, 0.0, 31, 0.15);
    p.criterion = 1e-6;
    p.shape();
    return p;
  };
  zab_problem whole = make();
  whole.call();
  ASSERT_EQ(whole.error_flag, 0) << whole.message();
  ASSERT_EQ(whole.fit_stats_valid, 0xFF);
  ASSERT_TRUE(std::isfinite(whole.g2));

  // Each storage request in turn fails, until the calls run clear of the seam.
  int in_saturated = 0, clear_in_a_row = 0;
  for (int64_t n = 1; n < 20000 && clear_in_a_row < 400; ++n) {
    zab_problem p = make();
    zoq::storage_seam::fail_allocation_after(n);
    p.call();
    zoq::storage_seam::reset();
    const std::string text = p.message();
    if (p.error_flag != 0) {
      clear_in_a_row = 0;
      if (text.find("CAT model") != std::string::npos) ++in_saturated;
      EXPECT_TRUE(text.find("Unable to allocate memory") != std::string::npos ||
                  text.find("Could not allocate") != std::string::npos)
          << n << "\n" << text;
      continue;
    }
    ++clear_in_a_row;
    EXPECT_EQ(p.fit_stats_valid, 0xFF) << "request " << n << " left the statistics out";
    // A failure among the standard errors or the Newton steps before them leaves the fit short
    // of the maximum that the call otherwise reports: where the EM stopped, or on the way.
    EXPECT_NEAR(p.g2, whole.g2, 1e-6 * std::fabs(whole.loglik)) << n;
    EXPECT_GE(p.g2, whole.g2 - 1e-11 * std::fabs(whole.loglik)) << n;
  }
  EXPECT_GT(in_saturated, 0);
}

}  // namespace
}  // namespace zoq::apitest
