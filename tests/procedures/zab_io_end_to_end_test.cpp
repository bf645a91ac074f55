// Whole ZAB steps with the real zoqcore on the cheating items with grade point average: the
// listing, log and every output data set of a fit from random starts, checked against a published
// fit and against each other; OUTPARAM= restarting the model under RESTRICT= codes that the fit
// must honour; a RESTRICT= fault as the module reports it.
#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

#include "tests/procedures/blessed.h"
#include "tests/procedures/zab_test_support.h"

namespace {

using IoEndToEnd = zoq::testing::zhost_run;
using zoq::testing::csv_table;
using zoq::testing::parse_csv;

// The cheating items (319 students, four without a grade point average) with a student number.
std::string cheating() {
  std::ifstream in(std::string(ZOQ_PROCEDURE_DATA) + "/../cheating.csv");
  std::ostringstream out;
  std::string line;
  std::getline(in, line);
  out << "STUDENT," << line << "\n";
  for (int n = 1; std::getline(in, line); ++n) out << n << "," << line << "\n";
  return out.str();
}

std::filesystem::path expected(const std::string& name) {
  return std::filesystem::path(ZOQ_PROCEDURE_DATA) / "expected" / name;
}

const char* kModel =
    "  items lieexam liepaper fraud copyexam; categories 2 2 2 2; nclass 2; covariates gpa;\n";

TEST_F(IoEndToEnd, CovariateFitFromRandomStartsWithEveryOutput) {
  write("data/cheating.csv", cheating());
  ASSERT_EQ(run(std::string("proc zab data=cheating outpost=post outest=est outparam=par "
                            "outstderr=se outseeds=seeds outcovb=covb;\n  id student;\n") +
                kModel + "  seed 12345; nstarts 3; seed_draws 5;\nrun;\n"),
            0)
      << log();
  zoq::testing::expect_blessed_file(expected("zab_cheating.log"), log());
  zoq::testing::expect_blessed_file(expected("zab_cheating.lst"), listing());

  // The published maximum and coefficients of this model.
  const csv_table est = parse_csv(read("data/est.csv"));
  ASSERT_EQ(est.rows.size(), 1u);
  EXPECT_NEAR(est.number(0, "LOG_LIKELIHOOD"), -429.638384352136, 1e-4);
  EXPECT_NEAR(est.number(0, "BETAGROUP1CLASS2COV1"), 0.1134292114, 1e-3);
  EXPECT_NEAR(est.number(0, "BETAGROUP1CLASS2COV2"), -0.8424834941, 1e-3);
  EXPECT_TRUE(std::isnan(est.number(0, "BETAGROUP1CLASS1COV2")));  // the reference class
  EXPECT_NEAR(est.number(0, "RHOGROUP1CAT2CLASS2ITEM1"), 0.5610633301, 1e-3);
  EXPECT_TRUE(std::isnan(est.number(0, "G_SQUARED")));  // no fit statistics with covariates

  // OUTPARAM= and OUTSTDERR= hold the same cells as OUTEST= in the START layout.
  const csv_table par = parse_csv(read("data/par.csv")), se = parse_csv(read("data/se.csv"));
  ASSERT_EQ(par.rows.size(), 1u + 2u + 8u);
  EXPECT_EQ(par.rows[2][0], "BETA");
  EXPECT_EQ(par.rows[2][2], "GPA");
  EXPECT_EQ(par.number(2, "ESTLC2"), est.number(0, "BETAGROUP1CLASS2COV2"));
  EXPECT_EQ(par.rows[10][2], "COPYEXAM");
  EXPECT_EQ(par.number(10, "ESTLC1"), est.number(0, "RHOGROUP1CAT2CLASS1ITEM4"));
  EXPECT_EQ(se.header.back(), "SERRLC2");
  EXPECT_GT(se.number(2, "SERRLC2"), 0.0);

  // OUTCOVB: the covariance of the two coefficients, whose diagonal is the squared standard
  // errors of OUTSTDERR=.
  const csv_table covb = parse_csv(read("data/covb.csv"));
  ASSERT_EQ(covb.rows.size(), 2u);
  EXPECT_NEAR(covb.number(0, "Col_2"), covb.number(1, "Col_1"), 1e-12);
  EXPECT_NEAR(std::sqrt(covb.number(0, "Col_1")), se.number(1, "SERRLC2"), 1e-9);
  EXPECT_NEAR(std::sqrt(covb.number(1, "Col_2")), se.number(2, "SERRLC2"), 1e-9);

  // OUTSEEDS: the starts best first; the best one is the fit reported.
  const csv_table seeds = parse_csv(read("data/seeds.csv"));
  ASSERT_EQ(seeds.rows.size(), 3u);
  for (size_t s = 1; s < 3; ++s)
    EXPECT_GE(seeds.number(s - 1, "LOG_LIKELIHOOD"), seeds.number(s, "LOG_LIKELIHOOD"));
  EXPECT_NEAR(seeds.number(0, "LOG_LIKELIHOOD"), est.number(0, "LOG_LIKELIHOOD"), 1e-6);

  // OUTPOST: one row per student kept, BEST the likelier class, twenty draws of 1 or 2.
  const csv_table post = parse_csv(read("data/post.csv"));
  ASSERT_EQ(post.rows.size(), 315u);
  EXPECT_EQ(post.header.front(), "STUDENT");
  EXPECT_EQ(post.header.back(), "DRAW20");
  for (size_t r = 0; r < post.rows.size(); ++r) {
    const double p1 = post.number(r, "POSTLC1"), p2 = post.number(r, "POSTLC2");
    EXPECT_NEAR(p1 + p2, 1.0, 1e-9);
    EXPECT_EQ(post.number(r, "BEST"), p2 > p1 ? 2 : 1);
    const double d = post.number(r, "DRAW7");
    EXPECT_TRUE(d == 1 || d == 2);
  }
}

TEST_F(IoEndToEnd, RestrictionCodesHoldInTheRestartedFit) {
  write("data/cheating.csv", cheating());
  ASSERT_EQ(run(std::string("proc zab data=cheating outparam=par noprint;\n") + kModel +
                "  seed 12345; nstarts 3;\nrun;\n"),
            0)
      << log();
  // Class 1's probability of answering LIEEXAM with 1 fixed at its starting value; LIEPAPER and
  // FRAUD answered alike in class 2.
  write("data/codes.csv",
        "PARAM,GROUP,VARIABLE,RESPCAT,ESTLC1,ESTLC2\n"
        "GAMMA,1,,,1,1\n"
        "RHO,1,LIEEXAM,1,0,1\nRHO,1,LIEPAPER,1,1,2\nRHO,1,FRAUD,1,1,2\nRHO,1,COPYEXAM,1,1,1\n"
        "RHO,1,LIEEXAM,2,1,1\nRHO,1,LIEPAPER,2,1,3\nRHO,1,FRAUD,2,1,3\nRHO,1,COPYEXAM,2,1,1\n");
  ASSERT_EQ(run(std::string("proc zab data=cheating start=par restrict=codes outparam=fit;\n") +
                kModel + "run;\n"),
            0)
      << log();
  EXPECT_NE(listing().find("Parameter restrictions were provided via a dataset."),
            std::string::npos);
  const csv_table start = parse_csv(read("data/par.csv")), fit = parse_csv(read("data/fit.csv"));
  // RHO rows from the fourth on: category 1 of the four items, then category 2.
  EXPECT_EQ(fit.rows[3][2], "LIEEXAM");
  EXPECT_NEAR(fit.number(3, "ESTLC1"), start.number(3, "ESTLC1"), 1e-12);
  EXPECT_NEAR(fit.number(7, "ESTLC1"), start.number(7, "ESTLC1"), 1e-12);
  EXPECT_GT(std::fabs(fit.number(3, "ESTLC2") - start.number(3, "ESTLC2")), 1e-6);
  for (size_t r : {4u, 8u})  // LIEPAPER and FRAUD
    EXPECT_NEAR(fit.number(r, "ESTLC2"), fit.number(r + 1, "ESTLC2"), 1e-9);
  EXPECT_NE(start.number(4, "ESTLC2"), start.number(5, "ESTLC2"));

  // A RESTRICT= data set one RHO row short is refused before the fit.
  write("data/short.csv",
        "PARAM,GROUP,VARIABLE,RESPCAT,ESTLC1,ESTLC2\nGAMMA,1,,,1,1\nRHO,1,LIEEXAM,1,1,1\n");
  EXPECT_EQ(
      run(std::string("proc zab data=cheating start=par restrict=short;\n") + kModel + "run;\n"),
      1);
  const auto body = log_body();
  ASSERT_GE(body.size(), 1u);
  EXPECT_EQ(body.back(), "ERROR: There should be 8 rho rows in the RESTRICT data set.");
  EXPECT_EQ(listing(), "");
}

}  // namespace
