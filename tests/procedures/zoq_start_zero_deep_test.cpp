// A START= 0 whose maximum lies at 1e-8 (the move 1->2 from time 3 of a panel whose FREQ puts its
// moves at 1e-6 to 1e-8): the likelihood rises steeply as it leaves 0 and falls below its value
// at 0 from 1e-7, so the probe at 1e-8 reads it flat and every lift level of 1e-2 to 1e-6 lower.
// Only the slope at 0 itself says that 0 is not its maximum. From the zeros the fit reaches the
// maximum that a start at 4.9e-324 reaches (own exact likelihood: -69179282.3265), with the move
// near 1e-8, under FREQ and in a REFERENCE2 0 row beside regressions, each under FREQ times
// 1e-6, 1 and 1e3 (the log-likelihood times c, the move the same).
#include <cmath>
#include <string>

#include "tests/procedures/zab_test_support.h"

namespace {

class StartZeroBelowTheProbe : public zoq::testing::zhost_run {
 protected:
  // The log-likelihood and the move 1->2 from time 3 of the fit from the START= zeros.
  void fit(const std::string& rest, double& ll, double& move) {
    use_data("biosmall");
    add_scaled_column("biosmall", "FQ", "FQ_E3", 1e3);
    use_data("biosmall_start_zero");
    use_data("biosmall_restrict");
    ASSERT_EQ(run("proc zoq data=biosmall outest=e outparam=p start=biosmall_start_zero "
                  "restrict=biosmall_restrict nobetatest; items LEFT1 LEFT2 LEFT3 LEFT4 LEFT5; "
                  "categories 2; ntimes 5; nstatus 2; measurement time; " + rest + " cores 1; run;"),
              0)
        << log();
    ASSERT_NE(listing().find("The model converged in "), std::string::npos) << log();
    ll = zoq::testing::parse_csv(read("data/e.csv")).number(0, "LOG_LIKELIHOOD");
    const std::string par = read("data/p.csv");
    const size_t at = par.find("TAU,1,,3,1,");
    ASSERT_NE(at, std::string::npos) << par;
    const std::string line = par.substr(at, par.find('\n', at) - at);
    move = std::stod(line.substr(line.rfind(',') + 1));
  }
};

TEST_F(StartZeroBelowTheProbe, ReachesTheMaximumItsSlopeAtZeroPointsTo) {
  const struct {
    const char* model;
    double loglik, within;  // under FQ
  } models[] = {{"", -69179282.3265, 1e-3},
                {"covariates1 SEX; covariates2 SEX COHORT SEX COHORT; reference2 1 0 1 0 0 0 1 0;",
                 -69071198.0, 2.0}};
  const struct {
    const char* freq;
    double c;
  } scales[] = {{"FQ_E6", 1e-6}, {"FQ", 1.0}, {"FQ_E3", 1e3}};
  for (const auto& m : models)
    for (const auto& s : scales) {
      SCOPED_TRACE(std::string(m.model) + s.freq);
      double ll = 0.0, move = 0.0;
      fit(std::string("freq ") + s.freq + "; " + m.model, ll, move);
      EXPECT_NEAR(ll / s.c, m.loglik, m.within);
      EXPECT_GT(move, 5e-9);
      EXPECT_LT(move, 2e-8);
    }
}

}  // namespace
