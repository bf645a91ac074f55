// PROC ZOQ statements, DATA= reading and the hand-off to the library, run through zhost with the
// stand-in library: every rule of the options with its exact log lines, the settings and flat
// arrays the library receives, and the notes and refusals of the data reader.
#include "tests/procedures/zab_test_support.h"

namespace {

using ZoqOptions = zoq::testing::zhost_run;

// Three times of two items (2 and 3 categories) in data set order A1 B1 A2 B2 A3 B3.
const std::string kBase = "items A1--B3; ntimes 3; nstatus 2; categories 2 3; ";
// Under NOPRINT the stand-in's fit ends the log.
const std::string kFit = "NOTE: The fit ended at log-likelihood -100.0000 after 3 iterations.";

// Each rule runs as a separate step and must return 1. The log body after the ITEMS note must
// equal the expected lines exactly, so any extra note or warning fails the rule. The log must also
// name return code 3000, or 1012 for the header-only data set.
TEST_F(ZoqOptions, EveryRuleStopsTheStepWithItsMessage) {
  use_data("zoq_small");
  // A header with no rows feeds the first rule, which is the only one expecting return code 1012.
  write("data/empty.csv", "A1,B1\n");
  // Five columns instead of eight trip the "should have 8 variables" check for both START= and
  // RESTRICT=.
  write("data/start5.csv", "PARAM,GROUP,VARIABLE,TIME,STATUS\nDELTA,1,,1,\n");
  // The time-1 estimates of a fit with a covariate; the reader counts DELTA_BETA rows first.
  write("data/covfit.csv",
        "PARAM,GROUP,VARIABLE,TIME,STATUS,RESPCAT,ESTLS1,ESTLS2\nDELTA,1,,1,,,.5,.5\n"
        "DELTA_BE,1,,1,,,,.1\nDELTA_BE,1,X,1,,,,.2\n");
  // These TAU rows cover two transitions for a model with two statuses and three times; the two
  // TAU_BETA rows meet the no-COVARIATES2 check.
  write("data/covfit2.csv",
        "PARAM,GROUP,VARIABLE,TIME,STATUS,RESPCAT,ESTLS1,ESTLS2\nDELTA,1,,1,,,.5,.5\n"
        "TAU,1,,1,1,,.5,.5\nTAU,1,,1,2,,.5,.5\nTAU,1,,2,1,,.5,.5\nTAU,1,,2,2,,.5,.5\n"
        "TAU_BETA,1,,1,1,,,.1\nTAU_BETA,1,,1,2,,.1,\n");
  // The metadata makes PARAM character of length 8 and lists the same eight columns as the header.
  write("data/covfit2.meta.csv",
        "name,type,length,label,format\nPARAM,character,8,,\nGROUP,numeric,8,,\n"
        "VARIABLE,character,32,,\nTIME,numeric,8,,\nSTATUS,numeric,8,,\nRESPCAT,numeric,8,,\n"
        "ESTLS1,numeric,8,,\nESTLS2,numeric,8,,\n");
  // One refusal: the statements to run and the exact log lines they must produce.
  struct rule {
    std::string statements;
    std::vector<std::string> log;
  };
  // Most rules include a seed so that the step does not stop first on "SEED or START must be
  // specified".
  const std::string seed = "seed 5; ";
  // Entries starting with "proc " bring their own PROC statement and data set; all others run on
  // zoq_small. In the covfit rule the data set's PARAM value is DELTA_BE, yet the expected error
  // names DELTA_BETA rows.
  const rule rules[] = {
      {"proc zoq data=empty; items A1 B1; ntimes 2; nstatus 2; categories 2; seed 1;",
       {"ERROR:  The data set of DATA= has variables but no observations: its file holds a header "
        "row only. Add the rows of data, or name in DATA= the data set that holds them."}},
      {kBase + seed + "stabilize;",
       {"ERROR: The STABILIZE statement used in a previous release has been replaced by",
        "       the statement BETA PRIOR=value. A value of 1 is recommended. See docs/messages.md",
        "       of the users' guide for more information about stabilizing estimation."}},
      {"items A1--B3; nstatus 2; categories 2 3; seed 5;", {"ERROR: NTIMES must be specified."}},
      {"ntimes 3; nstatus 2; categories 2 3; seed 5;", {"ERROR: ITEMS must be specified."}},
      {"items A1--B3; ntimes 3; categories 2 3; seed 5;", {"ERROR: NSTATUS must be specified."}},
      {kBase + seed + "measurement group level;",
       {"ERROR: MEASUREMENT is not 'GROUP' or 'TIME'."}},
      {kBase + seed + "beta prior = 1;",
       {"ERROR: BETA PRIOR statement can't be present when COVARIATES1 and COVARIATES2 are not "
        "specified."}},
      {kBase + seed + "measurement time groups;",
       {"ERROR: MEASUREMENT is only valid when GROUPS are specified."}},
      {kBase + seed + "reference1 2;",
       {"ERROR: REFERENCE1 is only valid when COVARIATES1 is specified."}},
      {kBase + seed + "binary1 2;", {"ERROR: BINARY1 is only valid when COVARIATES1 is specified."}},
      {kBase + seed + "covariates1 X; reference1 1; binary1 2;",
       {"ERROR: BINARY1 is not valid when REFERENCE1 is specified."}},
      {kBase + seed + "covariates1 X; reference1 3;",
       {"ERROR: REFERENCE1 must have an integer value from 1 through 2."}},
      {kBase + seed + "covariates1 X; binary1 3;",
       {"ERROR: BINARY1 must have an integer value from 1 through 2."}},
      // One COVARIATES2 variable for two transitions gives no covariate per transition: the
      // step would be the model without COVARIATES2, so it stops on COVARIATES2 itself, before
      // the options of the transition regressions.
      {kBase + seed + "covariates2 Z1;",
       {"ERROR: COVARIATES2 lists 1 variable for 2 transitions and needs 2, or a multiple of 2:",
        "       the same number of covariates for each transition, in the order of the",
        "       transitions (repeat a covariate that does not change)."}},
      {kBase + seed + "covariates2 Z1; reference2 1;",
       {"ERROR: COVARIATES2 lists 1 variable for 2 transitions and needs 2, or a multiple of 2:",
        "       the same number of covariates for each transition, in the order of the",
        "       transitions (repeat a covariate that does not change)."}},
      {"items A1 A2 A3 B1; ntimes 4; nstatus 2; categories 2; seed 5; "
       "covariates2 Z1 Z1;",
       {"ERROR: COVARIATES2 lists 2 variables for 3 transitions and needs 3, or a multiple of 3:",
        "       the same number of covariates for each transition, in the order of the",
        "       transitions (repeat a covariate that does not change)."}},
      {kBase + seed + "binary2 1;", {"ERROR: BINARY2 is only valid when COVARIATES2 is specified."}},
      {kBase + seed + "covariates2 Z1 Z2; reference2 1; binary2 1;",
       {"ERROR: BINARY2 is not valid when REFERENCE2 is specified."}},
      {kBase + seed + "covariates2 Z1 Z2; reference2 1 2;",
       {"ERROR: The number of values in REFERENCE2 was incorrect."}},
      {kBase + seed + "covariates2 Z1 Z2; binary2 1 2 1;",
       {"ERROR: The number of values in BINARY2 was incorrect."}},
      {"items A1--B3; ntimes 3; nstatus 2; seed 5;", {"ERROR: CATEGORIES must be specified."}},
      {"items A1--B3 X; ntimes 3; nstatus 2; categories 2 3; seed 5;",
       {"ERROR: The number of ITEMS must be equal to",
        "        the number specified in NTIMES multiplied by",
        "        the number of values specified in CATEGORIES."}},
      {"proc zoq data=zoq_small start=start5; " + kBase,
       {"ERROR: START FILE should have 8 variables.",
        "ERROR: START= takes the layout that OUTPARAM= writes: PARAM, GROUP, VARIABLE, TIME, STATUS, "
        "RESPCAT, then one column per status."}},
      {"proc zoq data=zoq_small restrict=start5; " + kBase + seed,
       {"ERROR: RESTRICT FILE should have 8 variables.",
        "ERROR: RESTRICT= takes the layout that OUTPARAM= writes: PARAM, GROUP, VARIABLE, TIME, STATUS, "
        "RESPCAT, then one column per status."}},
      {"proc zoq data=zoq_small start=covfit; " + kBase,
       {"NOTE:  7 observations read.", "NOTE:  1 had all missing item data.",
        "ERROR: The model has no COVARIATES1: remove the DELTA_BETA rows from the START data set."}},
      {"proc zoq data=zoq_small start=covfit2; " + kBase,
       {"NOTE:  7 observations read.", "NOTE:  1 had all missing item data.",
        "ERROR: The model has no COVARIATES2: remove the TAU_BETA rows from the START data set."}},
      {"proc zoq data=zoq_small start=zoq_small; items A1--B3; ntimes 3; nstatus 12; "
       "categories 2 3; seed 5;",
       {"ERROR: Using both SEED and START is not valid."}},
      {kBase, {"ERROR: SEED or START must be specified."}},
      // One start, whose values the seed gives: none from the clock, whatever the seed.
      {kBase + "seed 0;", {"ERROR: The SEED provided for PROC ZOQ must be a positive integer."}},
      {kBase + "seed -5;", {"ERROR: The SEED provided for PROC ZOQ must be a positive integer."}},
      {kBase + seed + "weight W;",
       {"ERROR: Sampling weights are not supported in the current version of PROC ZOQ."}},
      {kBase + seed + "clusters CL;",
       {"ERROR: Clustered samples are not supported in the current version of PROC ZOQ."}},
      {"items A1--B3; ntimes 3; nstatus 2; categories 2 2.5; seed 5;",
       {"ERROR: CATEGORIES must have integer values between 2 and 99."}},
      {"items A1--B3; ntimes 3; nstatus 2; categories 1 3; seed 5;",
       {"ERROR: CATEGORIES must have integer values between 2 and 99."}},
      {"items A1--B3; ntimes 3; nstatus 2; categories 2 100; seed 5;",
       {"ERROR: CATEGORIES must have integer values between 2 and 99."}},
      {kBase + seed + "estimation mcmc;",
       {"ERROR: ESTIMATION must be EM for the current version of PROC ZOQ."}},
      {kBase + seed + "covariates2 Z1 Z2; binary2 3;",
       {"ERROR: BINARY2 must have integer values from 0 through 2."}},
      {kBase + seed + "covariates2 Z1 Z2; reference2 1 1.5 0 2;",
       {"ERROR: REFERENCE2 must have integer values from 0 through 2."}},
  };
  for (const rule& r : rules) {
    SCOPED_TRACE(r.statements);
    // rfind("proc ", 0) == 0 is a prefix test. Example: "items A1--B3; ..." becomes "proc zoq
    // data=zoq_small; items A1--B3; ... run;".
    const std::string program = r.statements.rfind("proc ", 0) == 0
                                    ? r.statements + " run;"
                                    : "proc zoq data=zoq_small; " + r.statements + " run;";
    EXPECT_EQ(run(program, true), 1);
    EXPECT_EQ(log_body_after_items(), r.log);
    // Only the rule naming data=empty expects return code 1012; every other rule expects 3000.
    const bool empty = r.statements.find("data=empty") != std::string::npos;
    EXPECT_NE(log().find(empty ? "ended with return code 1012." : "ended with return code 3000."),
              std::string::npos);
  }
}

TEST_F(ZoqOptions, SettingsAndArraysHandedToTheLibrary) {
  use_data("zoq_small");
  // Rows enough for each group's regressions to have covariates the intercept does not determine.
  write("data/zoq_small.csv", read("data/zoq_small.csv") + zoq::testing::kZoqSmallMoreRows);
  // After dump_runzab, dumped() returns each array handed to the library, keyed by name, as a
  // vector of doubles.
  dump_runzab();
  // Five COVARIATES2 variables over two transitions: two per transition, Z5 is not read.
  ASSERT_EQ(run("proc zoq data=zoq_small noprint nobetatest; " + kBase +
                    "covariates1 X; covariates2 Z1 Z2 Z3 Z4 Z5; groups G; freq F; "
                    "reference2 1 2 2 0; measurement time group; maxiter 40; criterion 1e-4; cores 2; "
                    "seed 9; run;",
                true),
            0)
      << log();
  // Z5 is reported unused. Of the 10 rows read, 3 are skipped for a missing group or covariate,
  // and the all-missing row is counted but kept. Under NOPRINT the fit line ends the log.
  EXPECT_EQ(log_body_after_items(), (std::vector<std::string>{
                            "WARNING: COVARIATES2 lists 5 variables for 2 transitions, 2 for each "
                            "transition;",
                            "          Not used: Z5.",
                            "NOTE:  10 observations read.",
                            "NOTE:  3 had missing values in the grouping variable or covariates.",
                            "NOTE:  1 had all missing item data.", kFit}));
  auto d = dumped();
  EXPECT_EQ(d["ni"], std::vector<double>{2});
  EXPECT_EQ(d["nrs"], (std::vector<double>{2, 3}));
  EXPECT_EQ(d["nrsmax"], std::vector<double>{3});
  EXPECT_EQ(d["nt"], std::vector<double>{3});
  // ncov_delta counts the single COVARIATES1 variable, X. ncov_tau counts covariates per
  // transition: Z1 to Z4 over two transitions gives 2.
  EXPECT_EQ(d["ncov_delta"], std::vector<double>{1});
  EXPECT_EQ(d["ncov_tau"], std::vector<double>{2});
  // 10 rows read minus 3 skipped gives 7 cases, and the all-missing row is one of them.
  EXPECT_EQ(d["nkase"], std::vector<double>{7});
  EXPECT_EQ(d["nstr"], std::vector<double>{2});
  // Kept rows 1, 2, 3, 6, 8, 9, 10; column (t - 1) x 2 + i; the all-missing row stays with zeros.
  EXPECT_EQ(d["y"], (std::vector<double>{1, 2, 0, 1, 2, 1, 2, 2, 3, 0, 0, 2, 3, 1,
                                         1, 2, 0, 2, 2, 2, 1, 2, 1, 0, 2, 3, 1, 2,
                                         1, 1, 0, 2, 1, 2, 2, 3, 1, 0, 3, 1, 2, 3}));
  EXPECT_EQ(d["has_missing"], std::vector<double>{1});
  // Seven cases times five covariate columns gives 35. X (0.5, 1.5, 2.5, 0.7, 1, 2, 0.3) comes
  // first, then the two covariates of each transition.
  EXPECT_EQ(d["cov"], (std::vector<double>{0.5, 1.5, 2.5, 0.7, 1, 2, 0.3, 1, 0, 1, 0, 0, 1, 1,
                                           0, 1, 1, 0, 1, 1, 0, 2, 1, 0, 1, 1, 2, 0,
                                           0.5, 1.5, 2.5, 1.5, 1, 0.5, 2}));
  // One group code and one FREQ weight per kept case, in the order of the kept rows.
  EXPECT_EQ(d["strata"], (std::vector<double>{1, 2, 1, 2, 1, 2, 2}));
  EXPECT_EQ(d["freq"], (std::vector<double>{2, 1, 1, 1, 1, 1, 2}));
  EXPECT_EQ(d["use_freq"], std::vector<double>{1});
  // REFERENCE2 values run from-status fastest within each transition.
  EXPECT_EQ(d["baseline_tau"], (std::vector<double>{1, 2, 2, 0}));
  EXPECT_EQ(d["binary_tau"], (std::vector<double>{0, 0, 0, 0}));
  EXPECT_EQ(d["use_binary_tau"], std::vector<double>{0});
  EXPECT_EQ(d["baseline_delta"], std::vector<double>{1});
  // MEASUREMENT TIME GROUP sets both equality flags.
  EXPECT_EQ(d["big_rho_equal_across_time"], std::vector<double>{1});
  EXPECT_EQ(d["big_rho_equal_across_strata"], std::vector<double>{1});
  // Without START= every start value is 0.5. There are 4 delta values (2 groups times 2 statuses)
  // and 16 tau values (2 groups times 2 transitions times 2 from-statuses times 2 to-statuses).
  EXPECT_EQ(d["delta_start"], std::vector<double>(4, 0.5));
  EXPECT_EQ(d["tau_start"], std::vector<double>(16, 0.5));
  // Without RESTRICT= every restriction code is 1.
  EXPECT_EQ(d["delta_restrictions"], std::vector<double>(4, 1));
  EXPECT_EQ(d["big_rho_restrictions"], std::vector<double>(2 * 2 * 3 * 3 * 2, 1));
  EXPECT_EQ(d["random_starts"], std::vector<double>{1});
  // A positive SEED gives one random start, and the seed itself is passed on unchanged.
  EXPECT_EQ(d["seed"], std::vector<double>{9});
  EXPECT_EQ(d["maxiter"], std::vector<double>{40});
  EXPECT_EQ(d["criterion"], std::vector<double>{1e-4});
  EXPECT_EQ(d["cores"], std::vector<double>{2});
  // NOBETATEST sets skip_beta_tests.
  EXPECT_EQ(d["skip_beta_tests"], std::vector<double>{1});
  EXPECT_EQ(d["tests_allocated"], std::vector<double>{1});
  EXPECT_EQ(d["message_length"], std::vector<double>{3001});
}

TEST_F(ZoqOptions, TransitionCodingTables) {
  use_data("zoq_small");
  dump_runzab();
  struct coding {
    std::string statements;
    double use_binary;
    std::vector<double> baseline, binary;
  };
  // Each case lists the flag and the two four-entry tables expected for the given statements. A
  // single REFERENCE2 value fills every entry, so 2 becomes 2,2,2,2. With no REFERENCE2, the
  // baseline repeats the from-status, giving 1,2,1,2.
  const coding codings[] = {
      // Each status its own reference without REFERENCE2.
      {"covariates2 Z1 Z2;", 0, {1, 2, 1, 2}, {0, 0, 0, 0}},
      {"covariates2 Z1 Z2; reference2 2;", 0, {2, 2, 2, 2}, {0, 0, 0, 0}},
      {"covariates2 Z1 Z2; reference2 0 2 1 0;", 0, {0, 2, 1, 0}, {0, 0, 0, 0}},
      {"covariates2 Z1 Z2; binary2 2 1 0 2;", 1, {0, 0, 0, 0}, {2, 1, 0, 2}},
      // Without transition covariates both tables go as zeros, whatever was given.
      {"covariates1 X;", 0, {0, 0, 0, 0}, {0, 0, 0, 0}},
  };
  for (const coding& c : codings) {
    SCOPED_TRACE(c.statements);
    // NOPRINT and seed 1 let each coding run to the fit, so its dumped tables reflect a completed
    // hand-off.
    ASSERT_EQ(run("proc zoq data=zoq_small noprint; " + kBase + c.statements + " seed 1; run;", true),
              0)
        << log();
    auto d = dumped();
    EXPECT_EQ(d["use_binary_tau"], std::vector<double>{c.use_binary});
    EXPECT_EQ(d["baseline_tau"], c.baseline);
    EXPECT_EQ(d["binary_tau"], c.binary);
  }
}

TEST_F(ZoqOptions, DataReaderRefusals) {
  struct bad {
    std::string row;  // the fourth observation, after two rows skipped for a missing X
    std::string statements;
    std::vector<std::string> log;
  };
  // The first two rows lack X, and the third is valid. The row under test is therefore observation
  // 4, both in steps that skip the first two rows for a missing X and in steps that read them.
  const std::string head =
      "A1,B1,A2,B2,X,G,F\n"
      "1,1,1,1,,1,1\n"
      "1,1,1,1,,1,1\n"
      "1,2,2,3,0.5,1,1\n";
  // Two times of items A and B, with 2 and 3 categories, so valid answers run 1..2 for A and 1..3
  // for B.
  const std::string items = "items A1--B2; ntimes 2; nstatus 2; categories 2 3; seed 1; ";
  // Each message names the variable, the time where there is one, and the observation number.
  // Extra hints appear for 0/1 coding, FREQ 0 and group codes. The last three cases use groups 1
  // and 3 and show a different error for each GROUPNAMES setting.
  const bad cases[] = {
      {"1,1,1,4,0.5,1,1", items,
       {"ERROR: The ITEMS variable B2 has value 4 for time 2, observation 4.",
        "ERROR: Value should be an integer from 1 to 3."}},
      {"0,1,1,1,0.5,1,1", items,
       {"ERROR: The ITEMS variable A1 has value 0 for time 1, observation 4.",
        "ERROR: Value should be an integer from 1 to 2.",
        "ERROR: Every answer of A1 is 0 or 1: recode 0/1 as 1/2."}},
      {"1,1,2.0000000000000004,1,0.5,1,1", items,
       {"ERROR: The ITEMS variable A2 has value 2.0000000000000004 for time 2, observation 4.",
        "ERROR: Value should be an integer from 1 to 2."}},
      {"1,1.5,1,1,0.5,1,1", items,
       {"ERROR: The ITEMS variable B1 has value 1.5 for time 1, observation 4.",
        "ERROR: Value should be an integer from 1 to 3."}},
      {"1,1,1,1,0.5,2.5,1", items + "covariates1 X; groups G;",
       {"ERROR: The GROUPS variable G has value 2.5 for observation 4.",
        "ERROR: Recode the groups 1, 2, ...; GROUPNAMES can give them names."}},
      {"1,1,1,1,0.5,0,1", items + "groups G;",
       {"ERROR: The GROUPS variable G has value 0 for observation 4.",
        "ERROR: Recode the groups 1, 2, ...; GROUPNAMES can give them names."}},
      {"1,1,1,1,0.5,1,", items + "covariates1 X; freq F;",
       {"ERROR: FREQ is missing for observation 4."}},
      {"1,1,1,1,0.5,1,0", items + "covariates1 X; freq F;",
       {"ERROR: FREQ has value 0 for observation 4.",
        "ERROR: Value should be greater than 0.",
        "ERROR: Rows with FREQ 0 (empty cells of a table) hold no subject: delete them from the "
        "data set."}},
      // Groups 1 and 3: names must match the levels, start at 1 and leave no gap.
      {"1,1,1,1,0.5,3,1", items + "groups G; groupnames a b c;",
       {"ERROR: The number of group names, 3, is not the same as the number of group levels, 2."}},
      {"1,1,1,1,0.5,3,1", items + "groups G; groupnames a b;",
       {"ERROR: The grouping variable does not have contiguous levels; 1 level(s) not found."}},
      // Without GROUPNAMES as well.
      {"1,1,1,1,0.5,3,1", items + "groups G;",
       {"ERROR: The grouping variable has 2 levels, from 1 to 3; groups must be coded 1 to 2.",
        "ERROR: Recode the groups 1 to 2; GROUPNAMES can give them names."}},
  };
  for (const bad& b : cases) {
    SCOPED_TRACE(b.row + " / " + b.statements);
    // Each case rewrites bad.csv, so a case sees only its own fourth row.
    write("data/bad.csv", head + b.row + "\n");
    EXPECT_EQ(run("proc zoq data=bad; " + b.statements + " run;", true), 1);
    EXPECT_EQ(log_body_after_items(), b.log);
  }
  // A missing FREQ of a row skipped for its covariate is never looked at.
  // Two rows of each group, so that X varies within each.
  write("data/bad.csv", head + "1,1,1,1,,2,\n1,1,2,2,0.5,2,1\n2,2,1,2,1.5,2,1\n2,1,2,1,1.5,1,1\n");
  ASSERT_EQ(run("proc zoq data=bad noprint; " + items + "covariates1 X; groups G; freq F; run;", true),
            0)
      << log();
  // 7 rows read, 3 skipped (observations 1, 2 and 4). One covariate means the covariate test needs
  // one refit.
  EXPECT_EQ(log_body_after_items(), (std::vector<std::string>{
                            "NOTE:  7 observations read.",
                            "NOTE:  3 had missing values in the grouping variable or covariates.",
                            "NOTE: The covariate test will take 1 refit of the model, from 11 "
                            "starts.",
                            kFit}));
  // With levels 3 and 4, the step stops on the smallest level, before any check of the count or of
  // gaps.
  write("data/bad.csv", "A1,B1,A2,B2,G\n1,1,1,1,3\n2,2,2,2,4\n");
  EXPECT_EQ(run("proc zoq data=bad; " + items + "groups G; groupnames a b; run;", true), 1);
  EXPECT_EQ(log_body_after_items(),
            (std::vector<std::string>{
                "ERROR: Levels in the grouping variable must start with 1; the smallest level was 3."}));
}

// As in ZAB, fewer than two rows with an answer stop the step before the fit; rows without any
// answer count as left out. With the real library, which would otherwise fit them.
TEST_F(ZoqOptions, TooLittleDataStopsBeforeTheFit) {
  const std::string head = "A1,B1,A2,B2,X\n";
  const std::string step =
      "proc zoq data=d; items A1--B2; ntimes 2; nstatus 2; categories 2 3; seed 1; ";
  // One shared line for the cases where rows are present but too few have an answer. A data set of
  // a single row gets its own message instead.
  const std::string enough_data =
      "ERROR: There was not enough valid and non-missing data in the dataset to run ZOQ.";
  struct data_case {
    std::string rows;
    std::string statements;
    std::vector<std::string> log;
  };
  const data_case cases[] = {
      {",,,,0.5\n,,,,1\n,,,,2\n", "",
       {"NOTE:  3 observations read.", "NOTE:  3 had all missing item data.", enough_data}},
      {"1,2,2,3,0.5\n", "", {"NOTE:  1 observations read.",
                             "ERROR: There was not enough data in the dataset to run ZOQ."}},
      {"1,2,2,3,0.5\n,,,,1\n", "",
       {"NOTE:  2 observations read.", "NOTE:  1 had all missing item data.", enough_data}},
      // Every row skipped: the library would only say that y has not been specified.
      {"1,2,2,3,\n2,1,1,1,\n", "covariates1 X;",
       {"NOTE:  2 observations read.", "NOTE:  2 had missing values in the covariates.",
        enough_data}},
  };
  for (const data_case& c : cases) {
    SCOPED_TRACE(c.rows + " / " + c.statements);
    write("data/d.csv", head + c.rows);
    // The run is expected to stop with return 1, and its log body after the ITEMS note must match
    // the case.
    EXPECT_EQ(run(step + c.statements + " run;"), 1);
    EXPECT_EQ(log_body_after_items(), c.log);
  }
  // Two rows with answers are enough, whatever else the data set holds.
  write("data/d.csv", head + "1,2,2,3,0.5\n,,,,1\n2,1,1,1,2\n");
  EXPECT_EQ(run("proc zoq data=d noprint; items A1--B2; ntimes 2; nstatus 2; categories 2 3; "
                "seed 1; run;"),
            0)
      << log();
}

// An item whose response probabilities rest on no answer stops the step, naming the variable
// (and the group); probabilities held equal across times or groups pool their answers.
TEST_F(ZoqOptions, ItemWithoutAnswersStopsTheStepNamingIt) {
  const std::string why = "ERROR: Its response probabilities cannot be estimated from these data.";
  // B2 is never answered; A2 is answered in group 2 only.
  const std::string no_b2 = "A1,B1,A2,B2,G\n1,2,1,,1\n2,1,2,,1\n1,3,2,,2\n";
  // A2 is answered only in group 2, so it fails per group unless MEASUREMENT pools across groups
  // or across times.
  const std::string a2_in_group_2 = "A1,B1,A2,B2,G\n1,2,,3,1\n2,1,,1,1\n1,3,2,2,2\n2,1,1,1,2\n";
  struct item_case {
    std::string data;
    std::string statements;
    // An empty list means the step must succeed and return 0.
    std::vector<std::string> last_lines;  // empty: the step runs
  };
  const item_case cases[] = {
      {no_b2, "", {"ERROR: The item B2 has no answer in the observations analysed.", why}},
      {no_b2, "measurement time;", {}},
      {a2_in_group_2, "groups G;",
       {"ERROR: The item A2 has no answer in the observations analysed in group 1.", why}},
      {a2_in_group_2, "groups G; measurement group;", {}},
      {a2_in_group_2, "groups G; measurement time;", {}},
  };
  for (const item_case& c : cases) {
    SCOPED_TRACE(c.data + c.statements);
    write("data/d.csv", c.data);
    EXPECT_EQ(run("proc zoq data=d noprint; items A1--B2; ntimes 2; nstatus 2; categories 2 3; "
                  "seed 1; " + c.statements + " run;",
                  true),
              c.last_lines.empty() ? 0 : 1)
        << log();
    // Runs expected to succeed need no log check.
    if (c.last_lines.empty()) continue;
    const std::vector<std::string> body = log_body();
    // The size check guards the subtraction of 2 from the end of the log body.
    ASSERT_GE(body.size(), 2u);
    // Only the final two lines are compared: the error naming the item (and group), then the
    // shared reason.
    EXPECT_EQ(std::vector<std::string>(body.end() - 2, body.end()), c.last_lines);
  }
}

// ITEMS is read in blocks of one time's items, however it was typed: the log shows the blocks of
// the first two times and the last, so that a list typed item by item (a1-a4 b1-b4) is seen to be
// another model before its results are read.
TEST_F(ZoqOptions, TheLogShowsTheItemsOfEachTime) {
  // Eight columns over three rows feed both four-time cases, and the first three columns alone
  // feed the one-item case.
  write("data/d.csv", "a1,a2,a3,a4,b1,b2,b3,b4\n1,2,1,2,2,1,1,2\n2,1,1,2,1,2,2,1\n"
                      "1,1,2,2,2,2,1,1\n");
  struct items_case {
    std::string statements;
    std::vector<std::string> note;
  };
  // Four times show time 1, time 2, an ellipsis and time 4, while three times are shown in full.
  // The first two cases read the same columns in different blocks.
  const items_case cases[] = {
      {"items a1-a4 b1-b4; ntimes 4; categories 2 2;",
       {"NOTE: ITEMS is read time by time, 2 items a time:", "        time 1: a1 a2",
        "        time 2: a3 a4", "        ...", "        time 4: b3 b4"}},
      {"items a1 b1 a2 b2 a3 b3 a4 b4; ntimes 4; categories 2 2;",
       {"NOTE: ITEMS is read time by time, 2 items a time:", "        time 1: a1 b1",
        "        time 2: a2 b2", "        ...", "        time 4: a4 b4"}},
      {"items a1-a3; ntimes 3; categories 2;",
       {"NOTE: ITEMS is read time by time, 1 item a time:", "        time 1: a1",
        "        time 2: a2", "        time 3: a3"}},
  };
  for (const items_case& c : cases) {
    SCOPED_TRACE(c.statements);
    ASSERT_EQ(run("proc zoq data=d noprint; nstatus 2; seed 1; " + c.statements + " run;", true), 0)
        << log();
    const std::vector<std::string> body = log_body();
    ASSERT_GE(body.size(), c.note.size());
    // Only the first note.size() lines of the log body are compared. The cast gives the iterator a
    // signed offset.
    EXPECT_EQ(std::vector<std::string>(body.begin(), body.begin() + static_cast<long>(c.note.size())),
              c.note);
  }
}

}  // namespace
