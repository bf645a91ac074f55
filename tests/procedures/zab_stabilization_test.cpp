// BETA PRIOR's fit without covariates, started from that model's own OUTPARAM=, is at its
// maximum from the first iteration but for a cell of 2.85e-5 that creeps up by a factor of
// 1 + 7e-7 an iteration until MAXITER. Such a stop, with the log-likelihood flat to its rounding,
// gives the priors as a converged fit would; one whose log-likelihood still rises at MAXITER
// refuses the fit as before.
#include <cmath>
#include <string>

#include "tests/procedures/zab_test_support.h"

namespace {

class Stabilization : public zoq::testing::zhost_run {
 protected:
  int fit(const std::string& maxiter) {
    use_data("nlsy");
    use_data("nlsy_n0_par");
    return run("proc zab data=nlsy start=nlsy_n0_par outest=e nobetatest; "
               "items ANTI1 SELF1 POV1 ANTI2 SELF2 POV2 ANTI3 SELF3 POV3; "
               "categories 3 3 2 3 3 2 3 3 2; nclass 3; covariates FEMALE BLACK; "
               "beta prior = 1;" + maxiter + " run;");
  }
};

TEST_F(Stabilization, CreepAtTheMaximumGivesThePriors) {
  ASSERT_EQ(fit(""), 0) << log();
  EXPECT_NE(listing().find("The model converged in 90 iterations."), std::string::npos) << listing();
  const zoq::testing::csv_table e = zoq::testing::parse_csv(read("data/e.csv"));
  // The maximum, which MAXITER 50000 reaches too.
  EXPECT_NEAR(e.number(0, "LOG_LIKELIHOOD"), -4416.849205, 1e-5);
}

TEST_F(Stabilization, StillRisingAtMaxiterRefuses) {
  EXPECT_NE(fit(" maxiter 50;"), 0);
  EXPECT_NE(log().find("No-covariates model for stabilization did not converge"), std::string::npos)
      << log();
}

}  // namespace
