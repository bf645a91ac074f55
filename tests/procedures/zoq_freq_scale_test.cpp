// A panel whose FREQ (a weight per subject, total 3.17e10) puts transition probabilities at 1e-6
// to 1e-8, fitted from one START= under FREQ w and w x 1e-6: the same point, the same
// iterations, the log-likelihood times 1e6. The regressions' log-likelihoods then carry
// rounding of an ulp per unit of their counts beside a category next to 0, which once halved
// the steps of w and not of c w until the fit was refused as running to an infinite coefficient.
#include <cmath>
#include <string>

#include "tests/procedures/zab_test_support.h"

namespace {

class FreqScale : public zoq::testing::zhost_run {
 protected:
  // The log-likelihood and iterations of the fit under FREQ `freq`.
  void fit(const std::string& freq, double& ll, std::string& iterations) {
    use_data("biosmall");
    use_data("biosmall_start");
    use_data("biosmall_restrict");
    ASSERT_EQ(run("proc zoq data=biosmall outest=e start=biosmall_start "
                  "restrict=biosmall_restrict nobetatest; items LEFT1 LEFT2 LEFT3 LEFT4 LEFT5; "
                  "categories 2; ntimes 5; nstatus 2; measurement time; freq " + freq + "; "
                  "covariates1 SEX; covariates2 SEX COHORT SEX COHORT; "
                  "reference2 0 0 1 0 1 0 1 0; cores 1; run;"),
              0)
        << log();
    const std::string text = listing();
    const size_t at = text.find("The model converged in ");
    ASSERT_NE(at, std::string::npos) << text;
    iterations = text.substr(at, text.find('\n', at) - at);
    ll = zoq::testing::parse_csv(read("data/e.csv")).number(0, "LOG_LIKELIHOOD");
  }
};

TEST_F(FreqScale, WeightsAndAMillionthOfThemReachTheSamePoint) {
  double ll = 0.0, ll_small = 0.0;
  std::string it, it_small;
  fit("FQ_E6", ll_small, it_small);
  fit("FQ", ll, it);
  EXPECT_EQ(it, it_small);
  EXPECT_NEAR(ll / 1e6, ll_small, 1e-9 * std::fabs(ll_small));
  // The maximum, from an exact likelihood of its own: c x -69.071714059088.
  EXPECT_NEAR(ll_small, -69.071714059088, 2e-9 * 69.07);
}

}  // namespace
