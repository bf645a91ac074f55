// A panel whose FREQ (a weight per subject, total 3.17e10) puts transition probabilities at 1e-6
// to 1e-8, fitted from one START= under FREQ w times 1e-6, 1 and 1e3: the same point, the same
// iterations, the log-likelihood times c. The regressions' log-likelihoods then carry
// rounding of an ulp per unit of their counts beside a category next to 0, which once halved
// the steps of w and not of c w until the fit was refused as running to an infinite coefficient.
#include <cmath>
#include <sstream>
#include <string>

#include "tests/procedures/zab_test_support.h"

namespace {

class FreqScale : public zoq::testing::zhost_run {
 protected:
  // The log-likelihood and iterations of the fit under FREQ `freq`.
  void fit(const std::string& freq, double& ll, std::string& iterations) {
    use_data("biosmall");
    add_scaled_column("biosmall", "FQ", "FQ_E3", 1e3);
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
  double ll_small = 0.0;
  std::string it_small;
  fit("FQ_E6", ll_small, it_small);
  // The maximum, from an exact likelihood of its own: c x -69.071714059088.
  EXPECT_NEAR(ll_small, -69.071714059088, 2e-9 * 69.07);
  for (const auto& [freq, c] : {std::pair<const char*, double>{"FQ", 1e6}, {"FQ_E3", 1e9}}) {
    SCOPED_TRACE(freq);
    double ll = 0.0;
    std::string it;
    fit(freq, ll, it);
    EXPECT_EQ(it, it_small);
    EXPECT_NEAR(ll / c, ll_small, 1e-9 * std::fabs(ll_small));
  }
}

// A real panel (tests/data/procedures/psid.csv) with three statuses and binary transition
// regressions on the number of young children, a model with no finite maximum: from seed 1 the
// probability of a move from status 1 to status 2 after time 2 heads to 0 for women with no or
// one young child and to 1 for those with three, and two more rows head to 0. Its Newton
// information then needs the lift where the responses take those probabilities further down at
// every covariate value: refused there, naming the rows for BINARY2 0, instead of thousands of
// iterations later where the E-step's floor stops the coefficients. FREQ c for every subject
// gives the same verdict at the same iteration.
TEST_F(FreqScale, ARidgeIsRefusedWhereItShowsAtEveryScale) {
  use_data("psid");
  const struct {
    const char* freq;
    const char* value;
  } scales[] = {{"", ""}, {" freq fq;", "0.001"}, {" freq fq;", "1000"}};
  std::string first;
  for (const auto& scale : scales) {
    SCOPED_TRACE(scale.value);
    std::istringstream rows(read("data/psid.csv"));
    std::string line, data;
    for (bool head = true; std::getline(rows, line); head = false)
      data += line + (head ? ",fq" : std::string(",") + scale.value) + "\n";
    write("data/psidf.csv", data);
    EXPECT_EQ(run(std::string("proc zoq data=psidf; items birth_T1--emp_T7; categories 2 2; ntimes 7; "
                              "nstatus 3; measurement time; covariates2 kids12_T2 kids12_T3 kids12_T4 "
                              "kids12_T5 kids12_T6 kids12_T7; binary2 2; seed 1; maxiter 20000;") +
                  scale.freq + " run;"),
              1);
    const std::string text = log();
    EXPECT_NE(text.find("ERROR: The regression of the transitions from status 1 at time 2\n"
                        "       runs to an infinite coefficient: at some covariate values the "
                        "probability of\n       status 2 at time 3 heads to 0"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("BINARY2 2 2 2 0 2 2 2 2 2 2 2 2 0 2 2 0 2 2;"), std::string::npos) << text;
    const size_t at = text.find("Along a ridge to an infinite coefficient at iteration ");
    ASSERT_NE(at, std::string::npos) << text;
    const std::string where = text.substr(at, text.find('\n', at) - at);
    if (first.empty()) first = where;
    EXPECT_EQ(where, first);
    EXPECT_LT(std::stoi(where.substr(where.rfind(' ') + 1)), 100) << where;
  }
}

}  // namespace
