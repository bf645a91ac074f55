// PROC ZOQ started with a probability of exactly 0 in a row that covariates predict: the fit
// starts it just above 0, says so, and reaches the maximum a random start reaches; RESTRICT= code
// 0 holds it there instead.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "tests/procedures/zab_test_support.h"

namespace {

using ZoqRegressionStart = zoq::testing::zhost_run;

const std::string kModel =
    " nobetatest noprint; items I1T1--I3T3; ntimes 3; nstatus 2; categories 2 2 3;"
    " covariates1 AGE; covariates2 AGE AGE;";

double loglik_of(const std::string& outest) {
  std::istringstream in(outest);
  std::string header, row;
  std::getline(in, header);
  std::getline(in, row);
  std::vector<std::string> names, values;
  std::string cell;
  for (std::istringstream h(header); std::getline(h, cell, ',');) names.push_back(cell);
  for (std::istringstream r(row); std::getline(r, cell, ',');) values.push_back(cell);
  for (size_t k = 0; k < names.size() && k < values.size(); ++k)
    if (names[k] == "LOG_LIKELIHOOD") return std::atof(values[k].c_str());
  return NAN;
}

// OUTPARAM= rows with the two estimates of the row `lead` ("DELTA,1,,1,,," or "TAU,1,,1,1,,")
// replaced by `cells`.
std::string with_row(const std::string& outparam, const std::string& lead, const std::string& cells) {
  std::istringstream in(outparam);
  std::string out, line;
  while (std::getline(in, line)) out += (line.rfind(lead, 0) == 0 ? lead + cells : line) + "\n";
  return out;
}

// OUTPARAM= as a RESTRICT= template: every estimate code 1 (free).
std::string all_free(const std::string& outparam) {
  std::istringstream in(outparam);
  std::string out, line;
  std::getline(in, line);
  out = line + "\n";
  while (std::getline(in, line)) {
    std::vector<std::string> cells;
    std::string cell;
    for (std::istringstream l(line); std::getline(l, cell, ',');) cells.push_back(cell);
    if (line.back() == ',') cells.emplace_back();
    for (size_t k = 6; k < cells.size(); ++k)
      if (!cells[k].empty()) cells[k] = "1";
    for (size_t k = 0; k < cells.size(); ++k) out += (k > 0 ? "," : "") + cells[k];
    out += "\n";
  }
  return out;
}

TEST_F(ZoqRegressionStart, AStartOfZeroWhereCovariatesPredictReachesTheMaximum) {
  use_data("zoq_sim");
  ASSERT_EQ(run("proc zoq data=zoq_sim outparam=p0 outest=e0" + kModel + " seed 1; run;"), 0) << log();
  const double maximum = loglik_of(read("data/e0.csv"));
  ASSERT_TRUE(std::isfinite(maximum));
  // Status 2 at time 1 and the move from status 1 to 2 at the first transition, both at 0.
  const std::string zeros = with_row(with_row(read("data/p0.csv"), "DELTA,1,,1,,,", "1,0"),
                                     "TAU,1,,1,1,,", "1,0");
  write("data/s.csv", zeros);
  write("data/s.meta.csv", read("data/p0.meta.csv"));
  ASSERT_EQ(run("proc zoq data=zoq_sim start=s outest=e1 outparam=p1" + kModel + " run;"), 0) << log();
  const std::string said = log();
  EXPECT_NE(said.find("NOTE: START= puts the probability of status 2 at time 1 at 0 where covariates "
                      "predict it\n      (and 1 more such values)."),
            std::string::npos)
      << said;
  EXPECT_NEAR(loglik_of(read("data/e1.csv")), maximum, 1e-5);
  // Held by RESTRICT=, the value stays 0 and nothing is said of it.
  write("data/s.csv", with_row(read("data/p0.csv"), "DELTA,1,,1,,,", "1,0"));
  write("data/r.csv", with_row(all_free(read("data/p0.csv")), "DELTA,1,,1,,,", "1,0"));
  write("data/r.meta.csv", read("data/p0.meta.csv"));
  ASSERT_EQ(run("proc zoq data=zoq_sim start=s restrict=r outparam=p2" + kModel + " run;"), 0) << log();
  EXPECT_EQ(log().find("START= puts"), std::string::npos) << log();
  const std::string held = read("data/p2.csv");
  EXPECT_NE(held.find("\nDELTA,1,,1,,,1,0\n"), std::string::npos) << held;
}

// The transition row that REFERENCE2 0 (or BINARY2 0) leaves without a regression holds
// probabilities, as in the model without covariates: a START= of 0 there is a start on the
// boundary, not lifted as in a predicted row but probed, left for the maximum where the
// likelihood rises, and named.
TEST_F(ZoqRegressionStart, AStartOfZeroInARowWithoutARegressionIsProbedAndNamed) {
  use_data("zoq_sim");
  for (const char* coding : {" reference2 0 1 1 1;", " binary2 0 2 2 2;"}) {
    SCOPED_TRACE(coding);
    const std::string model = kModel + coding;
    ASSERT_EQ(run("proc zoq data=zoq_sim outparam=p0" + model + " seed 1; run;"), 0) << log();
    ASSERT_EQ(run("proc zoq data=zoq_sim start=p0 outparam=p1 outest=e1" + model + " run;"), 0) << log();
    const double maximum = loglik_of(read("data/e1.csv"));
    ASSERT_TRUE(std::isfinite(maximum));
    const std::string lead = "TAU,1,,1,1,,";
    const std::string fitted = read("data/p1.csv");
    const size_t row = fitted.find("\n" + lead);
    ASSERT_NE(row, std::string::npos) << fitted;
    ASSERT_GT(std::atof(fitted.substr(fitted.find(',', row + 1 + lead.size()) + 1).c_str()), 0.05);
    write("data/s.csv", with_row(fitted, lead, "1,0"));
    ASSERT_EQ(run("proc zoq data=zoq_sim start=s outest=e2" + model + " run;"), 0) << log();
    EXPECT_NEAR(loglik_of(read("data/e2.csv")), maximum, 1e-6);
    EXPECT_EQ(start_zeros_moved(), std::vector<std::string>{"the probability of a move from status 1 to "
                                                            "status 2 from time 1 to time 2"})
        << log();
    EXPECT_EQ(log().find("where covariates predict it"), std::string::npos) << log();
  }
}

}  // namespace
