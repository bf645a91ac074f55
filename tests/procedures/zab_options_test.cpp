// Statement options of PROC ZAB: every rule that ends the step, in the order the rules are
// tested, and the settings that reach the library.
#include "tests/procedures/zab_test_support.h"

namespace {

using Options = zoq::testing::zhost_run;
using lines = std::vector<std::string>;

// One refused statement list and the exact log body it must leave. The statements follow "proc zab
// data=small": a leading ";" ends the PROC line, and a leading space adds PROC options instead.
struct refusal {
  std::string statements;
  lines expected;
};

// The cases follow the order in which the step tests its rules. Each case breaks the rule named in
// its message, and a later rule it also breaks is never reached. So if the checks are reordered, a
// case shows a different message and fails here.
TEST_F(Options, EachRuleStopsTheStepWithItsMessage) {
  use_data("small");
  // start6 has the four key columns and two class columns, matching nclass 2. start5 has one class
  // column, five variables in all, which trips the variable-count rule of START= and RESTRICT=.
  write("data/start6.csv", "PARAM,GROUP,VARIABLE,RESPCAT,ESTLC1,ESTLC2\nGAMMA,1,,,0.5,0.5\n");
  write("data/start5.csv", "PARAM,GROUP,VARIABLE,RESPCAT,ESTLC1\nGAMMA,1,,,1\n");
  // The estimates of a fit with one covariate.
  write("data/covfit.csv",
        "PARAM,GROUP,VARIABLE,RESPCAT,ESTLC1,ESTLC2\nGAMMA,1,,,0.5,0.5\nBETA,1,,,,0.1\n"
        "BETA,1,x1,,,0.2\nRHO,1,u1,1,.5,.5\nRHO,1,u2,1,.5,.5\nRHO,1,u3,1,.3,.3\nRHO,1,u1,2,.5,.5\n"
        "RHO,1,u2,2,.5,.5\nRHO,1,u3,2,.3,.3\nRHO,1,u3,3,.4,.4\n");
  // This model passes the ITEMS, CATEGORIES and NCLASS rules, so cases built on it reach the later
  // rules. It names no SEED, so ";" plus base alone reaches the SEED-or-START rule.
  const std::string base = " items u1-u3; categories 2 2 3; nclass 2;";
  // The covfit case is the one whose expected lines start with the DATA= notes, because START=
  // rows are checked only after the data are read.
  const refusal cases[] = {
      // After the DATA= test the SEED_DRAWS rule comes first, whatever else is wrong.
      {"; seed_draws 0; nclass 2;", {"ERROR: SEED_DRAWS must be positive."}},
      {"; stabilize;",
       {"ERROR: The STABILIZE statement used in a previous release has been replaced by",
        "       the statement BETA PRIOR=value. A value of 1 is recommended. See docs/messages.md",
        "       of the users' guide for more information about stabilizing estimation."}},
      {" outpost=post;", {"ERROR: ID statement must be specified when OUTPOST option is present."}},
      {" outseeds=s;", {"ERROR: OUTSEEDS option can't be specified when NSTARTS is not present."}},
      {"; nclass 2; seed 1; categories 2;", {"ERROR: ITEMS must be specified."}},
      {"; items u1-u3; categories 2 2 3; seed 1;", {"ERROR: NCLASS must be specified."}},
      {"; items u1-u3; categories 2 2 3; nclass 1; covariates x1; seed 1;",
       {"ERROR: NCLASS must be greater than 1 when COVARIATES is specified."}},
      {"; items u1-u3; categories 2 2 3; nclass 2; groups g; measurement time; seed 1;",
       {"ERROR: MEASUREMENT is not 'GROUP'."}},
      {"; items u1-u3; categories 2 2 3; nclass 2; beta prior = 1; seed 1;",
       {"ERROR: BETA PRIOR statement can't be present when COVARIATES is not specified."}},
      {"; items u1-u3; categories 2 2 3; nclass 2; covariates x1; gamma prior = 1; seed 1;",
       {"ERROR: GAMMA PRIOR statement can't be present when COVARIATES is specified."}},
      {"; items u1-u3; categories 2 2 3; nclass 2; measurement group; seed 1;",
       {"ERROR: MEASUREMENT is only valid when GROUPS are specified."}},
      {"; items u1-u3; categories 2 2 3; nclass 2; reference 2; seed 1;",
       {"ERROR: REFERENCE is only valid when COVARIATES is specified."}},
      {"; items u1-u3; categories 2 2 3; nclass 2; binary 2; seed 1;",
       {"ERROR: BINARY is only valid when COVARIATES is specified."}},
      {"; items u1-u3; categories 2 2 3; nclass 2; covariates x1; reference 1; binary 2; seed 1;",
       {"ERROR: BINARY is not valid when REFERENCE is specified."}},
      {"; items u1-u3; categories 2 2 3; nclass 2; covariates x1; reference 3; seed 1;",
       {"ERROR: REFERENCE must have an integer value from 1 through 2."}},
      {"; items u1-u3; categories 2 2 3; nclass 2; covariates x1; binary 3; seed 1;",
       {"ERROR: BINARY must have an integer value from 1 through 2."}},
      {"; items u1-u3; nclass 2; seed 1;", {"ERROR: CATEGORIES must be specified."}},
      {"; items u1-u3; categories 2 2; nclass 2; seed 1;",
       {"ERROR: The number of ITEMS and CATEGORIES must be equal."}},
      {" start=start6;" + base + " nstarts 2;",
       {"ERROR: NSTARTS should not be used when start value file is provided."}},
      {" start=start5;" + base,
       {"ERROR: START FILE should have 6 variables.",
        "ERROR: START= takes the layout that OUTPARAM= writes: PARAM, GROUP, VARIABLE, RESPCAT, then "
        "one column per class."}},
      {" restrict=start5;" + base + " seed 1;",
       {"ERROR: RESTRICT FILE should have 6 variables.",
        "ERROR: RESTRICT= takes the layout that OUTPARAM= writes: PARAM, GROUP, VARIABLE, RESPCAT, then "
        "one column per class."}},
      {" start=start6;" + base + " seed 1;", {"ERROR: Using both SEED and START is not valid."}},
      {";" + base, {"ERROR: SEED or START must be specified."}},
      // Several starts may take their seeds from the clock; one may not.
      {";" + base + " seed 0;", {"ERROR: SEED must be a positive integer unless NSTARTS is 2 or more."}},
      {";" + base + " seed -4; nstarts 1;",
       {"ERROR: SEED must be a positive integer unless NSTARTS is 2 or more."}},
      {";" + base + " seed 1; clusters name;",
       {"ERROR: The CLUSTER variable contents must be all numeric, not text."}},
      {"; items u1-u3; categories 2 2.5 3; nclass 2; seed 1;",
       {"ERROR: CATEGORIES must have integer values between 2 and 99."}},
      {"; items u1-u3; categories 2 1 3; nclass 2; seed 1;",
       {"ERROR: CATEGORIES must have integer values between 2 and 99."}},
      {"; items u1-u3; categories 2 100 3; nclass 2; seed 1;",
       {"ERROR: CATEGORIES must have integer values between 2 and 99."}},
      {";" + base + " seed 1; estimation ml;",
       {"ERROR: ESTIMATION must be EM for the current version of PROC ZAB."}},
      {";" + base + " seed 1; groups g; clusters cl;",
       {"ERROR: PROC ZAB currently requires measurement invariance when the data are clustered."}},
      // START= and RESTRICT= are read after DATA=.
      {" start=covfit;" + base,
       {"NOTE:  6 observations read.", "NOTE: 1 observations were skipped because they were missing all items.",
        "ERROR: The model has no covariates: remove the BETA rows from the START data set."}},
      // The RESTRICT=/CLUSTERS rule is the last one.
      {" restrict=start6;" + base + " seed 1; clusters cl;",
       {"ERROR: The RESTRICT option cannot be used with the CLUSTERS statement in the current "
        "version of PROC ZAB."}},
  };
  for (const refusal& c : cases) {
    // Labels each failure with the statements of its case, since all cases share one loop.
    SCOPED_TRACE(c.statements);
    // A refused step returns 1. The log body must then equal the expected lines exactly, so an
    // extra or missing message line fails the case.
    EXPECT_EQ(run("proc zab data=small" + c.statements + " run;", true), 1);
    EXPECT_EQ(log_body(), c.expected);
    // Every rule in this list, whichever it is, ends the step with return code 3000.
    EXPECT_NE(log().find("NOTE: PROC ZAB ended with return code 3000."), std::string::npos);
  }
}

// These are two failures outside the rule list. Grammar refusals stop before the "*** PROC ZAB
// ***" banner is written. A DATA= set with a header only ends with 1012, not 3000.
TEST_F(Options, ParserRefusalsEndTheStepBeforeTheBannerAndEmptyDataGives1012) {
  use_data("small");
  // A value outside the grammar's range is the parser's error: no banner, return code 3000.
  EXPECT_EQ(run("proc zab data=small; items u1-u3; categories 2 2 3; nclass 0; seed 1; run;", true), 1);
  // A missing banner shows that nclass 0 was refused by the parser, not by the rule checks that
  // print after it.
  EXPECT_EQ(log().find("*** PROC ZAB ***"), std::string::npos);
  EXPECT_NE(log().find("ERROR: "), std::string::npos);
  EXPECT_NE(log().find("return code 3000."), std::string::npos);
  // ITEMS must be numeric: a character variable is refused while parsing.
  EXPECT_EQ(run("proc zab data=small; items u1 name; categories 2 2; nclass 2; seed 1; run;", true), 1);
  // The character variable name is refused at the same stage, again before the banner.
  EXPECT_EQ(log().find("*** PROC ZAB ***"), std::string::npos);

  // The file has a header of two variables and no data rows.
  write("data/empty.csv", "u1,u2\n");
  EXPECT_EQ(run("proc zab data=empty; items u1 u2; categories 2 2; nclass 2; seed 1; run;", true), 1);
  // The message is compared as one whole line, two spaces after "ERROR:" included.
  EXPECT_EQ(log_body(),
            lines{"ERROR:  The data set of DATA= has variables but no observations: its file holds "
                  "a header row only. Add the rows of data, or name in DATA= the data set that "
                  "holds them."});
  // An empty data set has its own code, 1012, not the 3000 of the statement refusals.
  EXPECT_NE(log().find("return code 1012."), std::string::npos);
}

// One accepted statement list and, for each runzab argument named, the values the dump must hold.
// Arguments not named are not checked.
struct accepted {
  const char* statements;
  std::map<std::string, std::vector<double>> expected;  // arguments of runzab
};

// Each case runs under NOPRINT with the same items and categories, and the named runzab arguments
// are compared with what the dump recorded.
TEST_F(Options, SettingsReachTheLibrary) {
  use_data("small");
  // The GAMMA row 0.3, 0.7 of this file is what the first case expects as gamma_start. Its RHO
  // rows include category 3 of u2, because the categories below give u2 three.
  write("data/start6.csv",
        "PARAM,GROUP,VARIABLE,RESPCAT,ESTLC1,ESTLC2\nGAMMA,1,,,0.3,0.7\n"
        "RHO,1,u1,1,0.1,0.2\nRHO,1,u2,1,0.1,0.2\nRHO,1,u3,1,0.1,0.2\n"
        "RHO,1,u1,2,0.9,0.8\nRHO,1,u2,2,0.8,0.7\nRHO,1,u3,2,0.1,0.2\nRHO,1,u2,3,0.1,0.1\n"
        "RHO,1,u3,3,0.8,0.6\n");
  // "2 TO 3 BY 1" expands to 2 3, and the trailing 3 makes three values, one for each of u1-u3.
  const std::string items = " items u1-u3; categories 2 TO 3 BY 1 3;";
  // Across these cases ncovb is one more than the number of covariates: 1 with none, 2 with x1, 3
  // with x1 and g. The last case shows that nclass 1 is accepted when no COVARIATES are given.
  const accepted cases[] = {
      // START= without SEED: seed 1, no random starts, SORT silently off.
      {" start=start6 sort; nclass 2;",
       {{"seed", {1}}, {"random_starts", {0}}, {"no_class_sort", {1}}, {"gamma_start", {0.3, 0.7}}}},
      // SORT stays on with SEED alone, and goes off with REFERENCE or BINARY.
      {" sort; nclass 2; seed 5;", {{"no_class_sort", {0}}, {"random_starts", {1}}, {"seed", {5}}}},
      {" sort; nclass 2; seed 5; covariates x1; reference 2;",
       {{"no_class_sort", {1}}, {"baseline_gamma", {2}}, {"use_binary_gamma", {0}}, {"ncovb", {2}}}},
      {" sort; nclass 3; seed 5; covariates x1 g; binary 2; beta prior = 1.5;",
       {{"no_class_sort", {1}}, {"binary_gamma", {2}}, {"use_binary_gamma", {1}}, {"ncovb", {3}},
        {"beta_prior_strength", {1.5}}, {"ncov", {2}}, {"tests_allocated", {1}}}},
      {" nobetatest orig_weights; nclass 2; seed -3; nstarts 4; seed_draws 9; cores 3;"
       " maxiter 250; criterion 1e-8; rho prior = 2; gamma prior = 0.5; estimation emx;",
       {{"skip_beta_tests", {1}}, {"weight_option", {1}}, {"seed", {-3}}, {"nstarts", {4}},
        {"seed_draws", {9}}, {"cores", {3}}, {"maxiter", {250}}, {"criterion", {1e-8}},
        {"rho_prior_strength", {2}}, {"gamma_prior_strength", {0.5}}, {"ncovb", {1}}}},
      {" outseeds=s; nclass 1; seed 2; nstarts 1; groups g; measurement groups;",
       {{"nstarts", {1}}, {"rho_equal_across_strata", {1}}, {"nc", {1}}, {"nstr", {2}}}},
  };
  for (const accepted& c : cases) {
    SCOPED_TRACE(c.statements);
    // The dump is requested anew before each run, so the values compared belong to this case's
    // call.
    dump_runzab();
    // ASSERT stops the test at the first refused case and prints its log, so the dump is read only
    // after a run that returned 0.
    ASSERT_EQ(run(std::string("proc zab data=small noprint") + c.statements + items + " run;", true), 0)
        << log();
    auto d = dumped();
    // Values are compared per argument, and the argument's name is added to any failure message.
    for (const auto& [name, values] : c.expected) EXPECT_EQ(d[name], values) << name;
  }
}

}  // namespace
