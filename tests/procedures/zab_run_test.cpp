// The run of PROC ZAB around the library call: version check, the library's failure text, the
// gamma equality rule, and the warnings the results call for. The stand-in library plays each
// result; odds ratios and BEST are checked directly.
#include <cmath>

#include "procedures/zab/zab.h"
#include "tests/procedures/zab_test_support.h"

namespace {

using ZabRun = zoq::testing::zhost_run;
using lines = std::vector<std::string>;

const char* const kModel = " items u1-u3; categories 2 2 3; nclass 2; seed 7;";

TEST_F(ZabRun, VersionMismatchStopsBeforeTheRun) {
  use_data("small");
  dump_runzab();
  ::setenv("ZOQ_STANDIN_VERSION", "1", 1);
  EXPECT_EQ(run(std::string("proc zab data=small;") + kModel + " run;", true), 1);
  EXPECT_EQ(log_body(), (lines{"NOTE:  6 observations read.",
                               "NOTE: 1 observations were skipped because they were missing all items.",
                               "ERROR: The ZOQ library has an incorrect version number.", " "}));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "dump.txt"));
}

// A module and a library built from different argument lists refuse each other: a module of the
// lists without `saturated` (interface 4, 3, 2) beside this library, and this module beside a
// library that answers for those lists. The module of this build passes 4, 4, 0.
TEST_F(ZabRun, ModuleAndLibraryOfDifferentArgumentListsRefuseEachOther) {
  use_data("small");
  const std::string program = std::string("proc zab data=small;") + kModel + " run;";
  const std::string refused = "ERROR: The ZOQ library has an incorrect version number.";

  modules_ = ZOQ_OLD_MODULE_DIR;
  EXPECT_EQ(run(program), 1);
  EXPECT_NE(log().find(refused), std::string::npos) << log();
  EXPECT_NE(log().find("ended with return code 3000."), std::string::npos) << log();
  EXPECT_EQ(log().find("took interface"), std::string::npos) << log();

  modules_ = ZOQ_MODULES_DIR;
  dump_runzab();
  const std::pair<const char*, bool> libraries[] = {{"4.3.2", true}, {"4.4.0", false}};
  for (const auto& [library, mismatch] : libraries) {
    ::setenv("ZOQ_STANDIN_VERSION", library, 1);
    std::filesystem::remove(dir_ / "dump.txt");
    EXPECT_EQ(run(program, true), mismatch ? 1 : 0) << library;
    EXPECT_EQ(log().find(refused) != std::string::npos, mismatch) << library << "\n" << log();
    EXPECT_EQ(std::filesystem::exists(dir_ / "dump.txt"), !mismatch) << library;
  }
}

TEST_F(ZabRun, LibraryFailureShowsEachNonEmptyLineAndEndsTheStep) {
  use_data("small");
  const std::pair<const char*, lines> cases[] = {
      {"If neither a starting value dataset nor a positive integer seed \r\nis specified, then "
       "the NSTARTS option must used.\r\n\r\nOCCURRED IN: runzab",
       {"        If neither a starting value dataset nor a positive integer seed ",
        "        is specified, then the NSTARTS option must used.", "        OCCURRED IN: runzab"}},
      {"\r\n\r\n\n", {}},
  };
  for (const auto& [text, shown] : cases) {
    ::setenv("ZOQ_STANDIN_ERROR", text, 1);
    EXPECT_EQ(run(std::string("proc zab data=small outparam=p;") + kModel + " run;", true), 1);
    lines expected = {"NOTE:  6 observations read.", "NOTE: 1 observations were skipped because they were missing all items.",
                      "ERROR: A problem occurred during model estimation.  Diagnostic information "
                      "is as follows:",
                      " "};
    expected.insert(expected.end(), shown.begin(), shown.end());
    expected.push_back(" ");
    expected.insert(expected.end(), zoq::testing::kEstimationFailureNote.begin(),
                    zoq::testing::kEstimationFailureNote.end());
    EXPECT_EQ(log_body(), expected);
    EXPECT_NE(log().find("return code 3000."), std::string::npos);
    EXPECT_EQ(listing(), "");
    EXPECT_FALSE(std::filesystem::exists(dir_ / "data" / "p.csv"));
  }
}

TEST_F(ZabRun, GammaEqualityCodesAreRefusedWithCovariates) {
  use_data("small");
  const std::string rho_rows =
      "RHO,1,u1,1,1,1\nRHO,1,u2,1,1,1\nRHO,1,u3,1,1,1\nRHO,1,u1,2,1,1\nRHO,1,u2,2,1,1\n"
      "RHO,1,u3,2,1,1\nRHO,1,u3,3,1,1\n";
  const std::string head = "PARAM,GROUP,VARIABLE,RESPCAT,ESTLC1,ESTLC2\n";
  write("data/r01.csv", head + "GAMMA,1,,,0,1\n" + rho_rows);
  write("data/r2.csv", head + "GAMMA,1,,,2,2\n" + rho_rows);
  // A fixed class size takes its value from START=.
  std::string start = head + "GAMMA,1,,,0.3,0.7\n" + rho_rows;
  for (size_t at; (at = start.find(",1,1\n")) != std::string::npos;) start.replace(at, 5, ",.5,.5\n");
  write("data/s01.csv", start);
  dump_runzab();
  ASSERT_EQ(run("proc zab data=small start=s01 restrict=r01 noprint; covariates x1; items u1-u3; "
                "categories 2 2 3; nclass 2; run;",
                true),
            0)
      << log();
  EXPECT_EQ(dumped()["gamma_restrictions"], (std::vector<double>{0, 1}));
  EXPECT_EQ(run(std::string("proc zab data=small restrict=r2 noprint; covariates x1;") + kModel +
                    " run;",
                true),
            1);
  const lines body = log_body();
  ASSERT_GE(body.size(), 2u);
  EXPECT_EQ(lines(body.end() - 2, body.end()),
            (lines{"ERROR: Gamma parameter equality restrictions are not allowed when covariates",
                   "          are specified in the model."}));
  // Without covariates the same codes pass.
  ASSERT_EQ(run(std::string("proc zab data=small restrict=r2 noprint;") + kModel + " run;", true), 0)
      << log();
}

TEST_F(ZabRun, DiagnosticsFollowTheResults) {
  use_data("small");
  // Rows enough for seven covariates that the intercept and the others do not determine.
  write("data/small.csv", read("data/small.csv") +
                              "7,2,1,2,2,2,1,3,-0.5,g\n8,1,1,3,1,1,0.5,4,1,h\n"
                              "9,2,2,2,2,4,2,4,-2,i\n10,1,2,1,1,2,1,5,0.75,j\n"
                              "11,2,1,3,2,1,1.5,5,2.5,k\n12,1,1,2,1,3,1,6,-1.5,l\n");
  // The row left out has no answer; no covariate is missing, so the notes are the same.
  const lines plain_notes = {"NOTE:  12 observations read.",
                             "NOTE: 1 observations were skipped because they were missing all items."};
  const lines covariate_notes = plain_notes;
  struct diagnostic_case {
    std::string results;
    std::string statements;
    int covariates;
    lines expected;
  };
  const diagnostic_case cases[] = {
      {"status=-1/1/2/3/5/0/4", "covariates x1 u1 f w cl u3 id;", 7,
       {"WARNING: There was a problem with logistic regression during significance test 1.",
        "          This problem is most likely due to sparse data.",
        "          Consider using the BETA PRIOR statement.  See docs/messages.md in the users' guide.",
        "WARNING: There was a problem with logistic regression during significance test 2.",
        "WARNING: There was a problem with logistic regression during significance test 3.",
        "The null hypothesis model for significance test 3 did not converge.",
        "Consider increasing the maximum number of iterations via the MAXITER statement.",
        "WARNING: There was a problem with logistic regression during significance test 4.",
        "The correction for survey weighting could not be calculated.",
        "NOTE: The refit converged (its log-likelihood is in the listing's test); the design",
        "      effect of the full model or of the refit, which the correction compares, could not",
        "      be computed, so the test is not adjusted for the design effect.",
        "WARNING: Valid significance tests for the logistic regression (beta) parameters could "
        "not be performed.",
        "The best fit log-likelihood for the full model was not as good as that for a restricted "
        "model.",
        "The estimation procedure appears to have found a local, not global, maximum.",
        "Try a different starting value or larger NSTARTS.",
        "Also consider increasing the maximum number of iterations via the MAXITER statement."}},
      // Both design effects computed, the refit's not below the full model's: the refit
      // converged, and the NOTE names why the correction is missing.
      {"status=6", "covariates x1;", 1,
       {"WARNING: There was a problem with logistic regression during significance test 1.",
        "The correction for survey weighting could not be calculated.",
        "NOTE: The refit converged (its log-likelihood is in the listing's test); the correction",
        "      divides the statistic by how far the full model's design-effect sum (the trace of",
        "      H^-1 M) exceeds the refit's, and here the refit's is not below it, so the test is",
        "      not adjusted for the design effect."}},
      {"fit_valid=0", "", 0,
       {"WARNING: The estimation engine was not able to fit the saturated model ",
        "          in order to adjust G-squared to account for missing data.",
        "          This may be due to having a large number of response items.",
        "          The G-squared, AIC and BIC fit statistics will NOT be provided in the output."}},
      // The saturated-model warning belongs to models without covariates only.
      {"fit_valid=0", "covariates x1;", 1, {}},
      // Under NOPRINT without OUTEST= nothing shown rests on the saturated model: the step asks
      // for none and warns of none (SaturatedModelIsAskedForWhereShownAndOncePerTable has the
      // warning of a step that shows it).
      {"saturated=0", "", 0, {}},
      {"singular=1,se_valid=0", "", 0,
       {"WARNING: The information matrix could not be inverted during standard error "
        "calculation. ",
        "          It was singular and/or not positive definite.",
        "          This is sometimes due to either insufficient degrees of freedom or",
        "          a boundary value estimate for a parameter.",
        "          Valid standard errors could not be computed.",
        "          We suggest trying to use RHO PRIOR statement.",
        "          Please see docs/messages.md in the users' guide for details."}},
      {"singular=1,se_valid=0", "rho prior = 1;", 0,
       {"WARNING: The information matrix could not be inverted during standard error "
        "calculation. ",
        "          It was singular and/or not positive definite.",
        "          This is sometimes due to either insufficient degrees of freedom or",
        "          a boundary value estimate for a parameter.",
        "          Valid standard errors could not be computed.",
        "          Please see docs/messages.md in the users' guide for details."}},
      {"se_valid=0", "", 0,
       {"WARNING:  The estimation engine was not able to compute standard errors. ",
        "          Standard errors may not be supported for the kind of model ",
        "          and/or the kinds of parameter constraints which you are  ",
        "          using, but may be available in future software releases.",
        "          The library gave no reason.",
        "          Please see docs/messages.md in the users' guide for details."}},
      // Under NOPRINT the warning of a fit that did not converge still reaches the log, once,
      // and before the warnings judged from its estimates.
      {"converged=0,rho_se=0.6", "maxiter 40;", 0,
       {"WARNING:  The model did not converge.",
        "          The EM algorithm stopped at MAXITER (40 iterations) before",
        "          the largest change of an estimate fell below CRITERION (1e-06): the estimates",
        "          may not be a maximum of the likelihood. Raise MAXITER (MAXITER 20000;); a CRITERION",
        "          smaller than its default 0.000001 takes more iterations still.",
        "          Please see docs/messages.md.",
        "WARNING: The model is not identified, or only weakly, by these data: the standard error",
        "          of at least one probability is above 0.5, more than the answer of a",
        "          single subject would leave. Such estimates are not determined by the data.",
        "          Consider fewer classes, restrictions (RESTRICT=) or a prior (RHO PRIOR).",
        "          Please see docs/messages.md in the users' guide for details."}},
      // The advice is never a MAXITER at or below the one that ran out.
      {"converged=0", "maxiter 50000;", 0,
       {"WARNING:  The model did not converge.",
        "          The EM algorithm stopped at MAXITER (50000 iterations) before",
        "          the largest change of an estimate fell below CRITERION (1e-06): the estimates",
        "          may not be a maximum of the likelihood. Raise MAXITER (MAXITER 200000;); a CRITERION",
        "          smaller than its default 0.000001 takes more iterations still.",
        "          Please see docs/messages.md."}},
      // Of several starts, a best that fewer than three reached (or one of two) is noted.
      {"best=25", "nstarts 8;", 0,
       {"NOTE: Only 2 of the 8 starts reached the best log-likelihood: a better maximum may exist",
        "      that no start found. Run the step again with more starts (NSTARTS), until the best",
        "      log-likelihood is reached from several starts; see docs/messages.md."}},
      {"best=37.5", "nstarts 8;", 0, {}},
      {"best=50", "nstarts 2;", 0,
       {"NOTE: Only 1 of the 2 starts reached the best log-likelihood: a better maximum may exist",
        "      that no start found. Run the step again with more starts (NSTARTS), until the best",
        "      log-likelihood is reached from several starts; see docs/messages.md."}},
      {"best=100", "nstarts 2;", 0, {}},
  };
  for (const diagnostic_case& c : cases) {
    SCOPED_TRACE(c.results + " " + c.statements);
    ::setenv("ZOQ_STANDIN_RESULTS", c.results.c_str(), 1);
    ASSERT_EQ(run("proc zab data=small noprint;" + std::string(kModel) + " " + c.statements +
                      " run;",
                  true),
              0)
        << log();
    lines expected = c.covariates > 0 ? covariate_notes : plain_notes;
    // Before the run, the refits the covariate tests will take.
    if (c.covariates == 1)
      expected.push_back("NOTE: The covariate test will take 1 refit of the model, from 11 starts.");
    if (c.covariates > 1)
      expected.push_back("NOTE: The covariate tests will take " + std::to_string(c.covariates) +
                         " refits of the model, each from 11 starts.");
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    // Under NOPRINT the stand-in's fit ends the log.
    expected.push_back("NOTE: The fit ended at log-likelihood -100.0000 after 3 iterations.");
    EXPECT_EQ(log_body(), expected);
  }
}

// A fit that the M-step of labels spanning rows held short of its maximum at MAXITER: the library
// notes the families short in the last iteration (bits of the class sizes and the item-response
// probabilities here) and the iterations that fell short, after a probability still rising when
// both are noted, and the step names them word for word before the warning of every such fit.
TEST_F(ZabRun, AFitHeldShortByItsLabelsAtMaxiterSaysWhichAndHowOften) {
  use_data("small");
  const lines plain_notes = {"NOTE:  6 observations read.",
                             "NOTE: 1 observations were skipped because they were missing all items."};
  const lines held_short = {
      "WARNING: The fit stopped at MAXITER short of its maximum: equality labels did not reach "
      "theirs.",
      "          They are labels of the class sizes and the item-response probabilities that span "
      "rows;",
      "          their M-step fell short of its maximum in 2 of the 3 iterations,",
      "          the last among them, and an iteration where it falls short does not end the fit.",
      "          Raise MAXITER, or try other starting values."};
  const lines rising = {
      "WARNING: The fit stopped at MAXITER short of its maximum: a probability near 0 was still "
      "rising.",
      "          It is the probability of category 2 of u1 in class 1, now 1e-07, multiplied by 1.5 "
      "in the last iteration;",
      "          such a probability grows by that factor each iteration. Raise MAXITER,",
      "          or start it at 0.01 in START=."};
  // What held the fit back, said in the warning that it did not converge: the rising value
  // where one is noted, else the labels.
  const lines not_converged_rising = {
      "WARNING:  The model did not converge.",
      "          The EM algorithm stopped at MAXITER (3 iterations) before",
      "          a probability near 0 stopped rising (named above): the likelihood still",
      "          rises along it. Raise MAXITER (MAXITER 20000;).",
      "          Please see docs/messages.md."};
  const lines not_converged_short = {
      "WARNING:  The model did not converge.",
      "          The EM algorithm stopped at MAXITER (3 iterations) before",
      "          equality labels that span rows reached their maximum (named above).",
      "          Raise MAXITER (MAXITER 20000;), or try other starting values.",
      "          Please see docs/messages.md."};
  const std::pair<const char*, std::vector<lines>> cases[] = {
      {"Sets short at MAXITER: 3 2", {held_short, not_converged_short}},
      {"Still rising at MAXITER: 2 1 1 2 1 0 0 1e-07 1.5\r\nSets short at MAXITER: 3 2",
       {rising, held_short, not_converged_rising}},
  };
  ::setenv("ZOQ_STANDIN_RESULTS", "converged=0", 1);
  for (const auto& [note, warnings] : cases) {
    SCOPED_TRACE(note);
    ::setenv("ZOQ_STANDIN_NOTE", note, 1);
    ASSERT_EQ(run(std::string("proc zab data=small noprint;") + kModel + " maxiter 3; run;", true),
              0)
        << log();
    lines expected = plain_notes;
    for (const lines& w : warnings) expected.insert(expected.end(), w.begin(), w.end());
    expected.push_back("NOTE: The fit ended at log-likelihood -100.0000 after 3 iterations.");
    EXPECT_EQ(log_body(), expected);
  }
}

// The library's reason for standard errors it withheld reaches the log below the warning; a model
// that has them but whose computation failed says that (the real library's other reasons:
// AModelWithoutStandardErrorsSaysWhy in zab_end_to_end_test.cpp).
TEST_F(ZabRun, StandardErrorsWithheldForAReasonTheLibraryGivesSayIt) {
  use_data("small");
  ::setenv("ZOQ_STANDIN_RESULTS", "se_valid=0", 1);
  ::setenv("ZOQ_STANDIN_NOTE", "Standard errors withheld: 6", 1);
  ASSERT_EQ(run(std::string("proc zab data=small noprint;") + kModel + " run;", true), 0) << log();
  const lines body = log_body();
  const auto at = std::find(body.begin(), body.end(),
                            "          This model has them, but the library's computation of them "
                            "failed.");
  ASSERT_NE(at, body.end()) << log();
  EXPECT_EQ(*(at - 1), "          using, but may be available in future software releases.");
}

// The seed the listing reports for the rho starting values: SEED with one start, the best
// start's seed (the stand-in's first, SEED + 100) with several.
TEST_F(ZabRun, ReportedSeedIsTheBestStartsWithSeveralStarts) {
  use_data("small");
  const std::pair<const char*, const char*> cases[] = {
      {"nstarts 1;", "Rho starting values were randomly generated (seed = 7)."},
      {"nstarts 3;", "Rho starting values were randomly generated (seed = 107)."},
  };
  for (const auto& [statements, line] : cases) {
    SCOPED_TRACE(statements);
    ASSERT_EQ(run(std::string("proc zab data=small verbose_output;") + kModel + " " + statements +
                      " run;",
                  true),
              0)
        << log();
    EXPECT_NE(listing().find(line), std::string::npos) << listing();
  }
}

// With the real library and its starts side by side on two threads, the leak check at exit runs
// and finds nothing: it walks the stack and thread-local data of the main thread and the worker
// (the sanitizer's thread log names both) instead of crashing, as it did once, before the check.
TEST_F(ZabRun, LeakCheckCoversRunsWithStartsSideBySide) {
#if !defined(ZOQ_SANITIZE)
  GTEST_SKIP() << "the leak check is part of the sanitizer build";
#endif
  use_data("small");
  ASSERT_EQ(run("proc zab data=small noprint;" + std::string(kModel) + " nstarts 4; cores 2; run;",
                false,
                "export ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=1 "
                "LSAN_OPTIONS=log_threads=1"),
            0)
      << log() << read("stderr.txt");
  const std::string err = read("stderr.txt");
  size_t threads = 0;
  for (size_t at = err.find("Processing thread"); at != std::string::npos;
       at = err.find("Processing thread", at + 1))
    ++threads;
  EXPECT_GE(threads, 2u) << err;
}

// With the real library: the largest SEED the generator's refusal names is accepted and the one
// above it is refused with that limit, by both procedures.
TEST_F(ZabRun, SeedRangeIsTheOneTheRefusalNames) {
  use_data("small");
  use_data("zoq_small");
  const std::string zab = "proc zab data=small noprint; items u1-u3; categories 2 2 3; nclass 2;";
  const std::string zoq =
      "proc zoq data=zoq_small noprint; items A1--B3; ntimes 3; nstatus 2; categories 2 3;";
  for (const std::string& step : {zab, zoq}) {
    SCOPED_TRACE(step);
    EXPECT_EQ(run(step + " seed 2147483398; run;"), 0) << log();
    EXPECT_EQ(run(step + " seed 2147483399; run;"), 1);
    EXPECT_NE(log().find("        Seed cannot be greater than 2147483398.\n"), std::string::npos)
        << log();
    EXPECT_EQ(log().find("Parameters out of order."), std::string::npos) << log();
  }
}

// A variable named among the IDs and among the variables read (an ID that is also an item) is
// copied once by OUTPOST=, at its first place, with its own values; a list never names one twice.
TEST_F(ZabRun, OutpostCopiesEachVariableOnce) {
  use_data("small");
  ASSERT_EQ(run(std::string("proc zab data=small outpost=pp noprint; id id u1; covariates x1;") +
                    kModel + " run;",
                true),
            0)
      << log();
  const auto pp = zoq::testing::parse_csv(read("data/pp.csv"));
  EXPECT_EQ(pp.header,
            (lines{"id", "u1", "u2", "u3", "x1", "POSTLC1", "POSTLC2", "BEST"}));
  ASSERT_EQ(pp.rows.size(), 5u);
  EXPECT_EQ(pp.number(1, "id"), 2);
  EXPECT_EQ(pp.number(1, "u3"), 3);
  EXPECT_EQ(pp.number(1, "x1"), -1);
}

// RESTRICT= codes belong to the classes as numbered: SORT would move a code given for one class
// onto another in the output, so it is off with RESTRICT= as with START=.
TEST_F(ZabRun, SortIsOffWithRestrictions) {
  use_data("small");
  const std::string rows =
      "PARAM,GROUP,VARIABLE,RESPCAT,ESTLC1,ESTLC2\nGAMMA,1,,,1,1\nRHO,1,u1,1,1,2\nRHO,1,u2,1,1,2\n"
      "RHO,1,u3,1,1,1\nRHO,1,u1,2,1,1\nRHO,1,u2,2,1,1\nRHO,1,u3,2,1,1\nRHO,1,u3,3,1,1\n";
  write("data/tie2.csv", rows);
  dump_runzab();
  ASSERT_EQ(run(std::string("proc zab data=small sort noprint;") + kModel + " run;", true), 0)
      << log();
  EXPECT_EQ(dumped()["no_class_sort"], (std::vector<double>{0}));
  ASSERT_EQ(run(std::string("proc zab data=small restrict=tie2 sort noprint;") + kModel + " run;",
                true),
            0)
      << log();
  EXPECT_EQ(dumped()["no_class_sort"], (std::vector<double>{1}));
}

// OUTPARAM= of a model with covariates and groups reads back as START= and as RESTRICT= (whose
// codes then fix whole rows); the same
// rows sorted (RHO item by item) are refused at the first row out of place.
TEST_F(ZabRun, OutparamReadsBackAndSortedRowsAreRefused) {
  use_data("small");
  const std::string model = " covariates x1; groups g;" + std::string(kModel) + " run;";
  ASSERT_EQ(run("proc zab data=small outparam=op noprint;" + model, true), 0) << log();
  const std::string op = read("data/op.csv");
  ASSERT_EQ(run("proc zab data=small start=op noprint;" + std::string(" covariates x1; groups g;") +
                    " items u1-u3; categories 2 2 3; nclass 2; run;",
                true),
            0)
      << log();
  ASSERT_EQ(run("proc zab data=small restrict=op noprint;" + model, true), 1);
  EXPECT_TRUE(zoq::testing::refused_as_rows_fixed_whole(log())) << log();

  write("data/sorted.csv", zoq::testing::sorted_rows(op));
  write("data/sorted.meta.csv", read("data/op.meta.csv"));
  ASSERT_EQ(run("proc zab data=small restrict=sorted noprint;" + model, true), 1);
  const lines body = log_body();
  ASSERT_GE(body.size(), 3u);
  EXPECT_EQ(lines(body.end() - 3, body.end()),
            (lines{"ERROR: The RHO row at observation 8 of the RESTRICT data set is out of place.",
                   "ERROR: Expected GROUP 1, VARIABLE u2, RESPCAT 1; found GROUP 1, VARIABLE u1, "
                   "RESPCAT 2.",
                   "ERROR: Rows of each kind must be in the order in which OUTPARAM= writes "
                   "them."}));

  // A GROUP a hair off its place is shown as written, not rounded to the group expected.
  std::string off = op;
  off.replace(off.find("\nRHO,1,") + 1, 6, "RHO,1.0000000001,");
  write("data/off.csv", off);
  write("data/off.meta.csv", read("data/op.meta.csv"));
  ASSERT_EQ(run("proc zab data=small restrict=off noprint;" + model, true), 1);
  EXPECT_NE(log().find("ERROR: Expected GROUP 1, VARIABLE u1, RESPCAT 1; found GROUP "
                       "1.0000000001, VARIABLE u1, RESPCAT 1.\n"),
            std::string::npos)
      << log();
}

// VARIABLE holds 32 characters; names may have 64. OUTPARAM= of a model whose item and covariate
// names are longer than that still reads back, as START= and as RESTRICT=.
TEST_F(ZabRun, OutparamOfNamesLongerThanItsFieldReadsBack) {
  const std::string item(40, 'q'), cov = std::string(33, 'c') + "_gpa";
  std::string data = zoq::host::testing::read_text_file(
      std::filesystem::path(ZOQ_PROCEDURE_DATA) / "small.csv");
  data.replace(data.find("u2"), 2, item);
  data.replace(data.find("x1"), 2, cov);
  write("data/long.csv", data);
  const std::string model = " items u1 " + item + " u3; categories 2 2 3; nclass 2; covariates " +
                            cov + "; groups g;";
  ASSERT_EQ(run("proc zab data=long outparam=op noprint;" + model + " seed 7; run;", true), 0)
      << log();
  ASSERT_NE(read("data/op.csv").find(item.substr(0, 32)), std::string::npos);
  for (const char* option : {"start", "restrict"}) {
    SCOPED_TRACE(option);
    const std::string seed = std::string(option) == "start" ? "" : " seed 7;";
    const bool restrict = std::string(option) == "restrict";
    EXPECT_EQ(run("proc zab data=long noprint " + std::string(option) + "=op;" + model + seed +
                      " run;",
                  true),
              restrict ? 1 : 0)
        << log();
    if (restrict) {
      EXPECT_TRUE(zoq::testing::refused_as_rows_fixed_whole(log())) << log();
    }
  }
}

// Where the library's search for the boundary ran out, a warning after the note on the
// estimates held there says which standard errors are uncertain; without the library's line,
// none.
TEST_F(ZabRun, UnsettledBoundaryIsWarnedAfterTheNote) {
  use_data("small");
  ::setenv("ZOQ_STANDIN_RESULTS", "rho_se=-1", 1);
  for (const bool unsettled : {false, true}) {
    SCOPED_TRACE(unsettled);
    if (unsettled) ::setenv("ZOQ_STANDIN_NOTE", "Boundary not settled at MAXITER", 1);
    ASSERT_EQ(run("proc zab data=small noprint; items u1 u2 u3; categories 2 2 3; nclass 2;"
                  " seed 7; run;",
                  true),
              0)
        << log();
    const std::string text = log();
    const size_t note = text.find("Some estimates lie on the boundary");
    const size_t warning = text.find("WARNING: The search for the estimates on the boundary ran out");
    ASSERT_NE(note, std::string::npos) << text;
    if (unsettled) {
      EXPECT_NE(warning, std::string::npos) << text;
      EXPECT_GT(warning, note) << text;
    } else {
      EXPECT_EQ(warning, std::string::npos) << text;
    }
  }
}

// Each reason the library gives for a missing standard error has its own note, whose heading
// says why; a value RESTRICT= fixes is named under none, and after a fit that stopped at MAXITER
// the boundary is not called the maximum.
TEST_F(ZabRun, MissingStandardErrorsAreNamedUnderTheirReason) {
  use_data("small");
  const std::string head = "PARAM,GROUP,VARIABLE,RESPCAT,ESTLC1,ESTLC2\n";
  write("data/fix.csv", head + "GAMMA,1,,,1,1\nRHO,1,u1,1,1,1\nRHO,1,u2,1,1,1\nRHO,1,u3,1,0,1\n"
                               "RHO,1,u1,2,1,1\nRHO,1,u2,2,1,1\nRHO,1,u3,2,1,1\nRHO,1,u3,3,1,1\n");
  write("data/st.csv", head + "GAMMA,1,,,.5,.5\nRHO,1,u1,1,.5,.5\nRHO,1,u2,1,.5,.5\n"
                              "RHO,1,u3,1,.2,.3\nRHO,1,u1,2,.5,.5\nRHO,1,u2,2,.5,.5\n"
                              "RHO,1,u3,2,.4,.3\nRHO,1,u3,3,.4,.4\n");
  const std::string boundary = "NOTE:  Some estimates lie on the boundary of the parameter space";
  const std::string determined = "NOTE:  Some estimates are determined by the restrictions";
  const std::string empty = "NOTE:  Some classes have no members";
  const struct {
    const char* results;
    bool restricted;
    std::string heading, absent;
  } cases[] = {
      {"rho_se=-1", false, boundary + " (a probability of 0 or 1", "where the EM stopped"},
      {"rho_se=-1,converged=0", false, boundary + " (a probability within", "at the maximum)"},
      {"rho_se=-2", false, determined, boundary},
      {"rho_se=-3", false, empty, boundary},
      // u3's category 1 of class 1 is fixed: named under no heading.
      {"rho_se=-2", true, determined, "category 1 of u3 in class 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.results) + (c.restricted ? " restricted" : ""));
    ::setenv("ZOQ_STANDIN_RESULTS", c.results, 1);
    ASSERT_EQ(run(std::string("proc zab data=small noprint") +
                      (c.restricted ? " start=st restrict=fix; items u1-u3; categories 2 2 3; nclass 2;"
                                    : std::string(";") + kModel) +
                      " run;",
                  true),
              0)
        << log();
    const std::string text = log();
    EXPECT_NE(text.find(c.heading), std::string::npos) << text;
    EXPECT_EQ(text.find(c.absent), std::string::npos) << text;
    EXPECT_NE(text.find(c.restricted ? "the item-response probability of category 2 of u3 in class 1"
                                     : "the item-response probabilities of u3 in class 1"),
              std::string::npos)
        << text;
  }
}

// A class that START= puts at 0 (OUTPARAM= of a fit where it emptied) goes to the fit as given, a
// start on the boundary that the fit probes, with no note before it (with covariates it is
// refused: DataMessages).
TEST_F(ZabRun, ClassStartedAt0IsAStartOnTheBoundary) {
  use_data("small");
  write("data/e.csv", "PARAM,GROUP,VARIABLE,RESPCAT,ESTLC1,ESTLC2\nGAMMA,1,,,1,0\n"
                      "RHO,1,u1,1,.8,.3\nRHO,1,u2,1,.7,.4\nRHO,1,u3,1,.6,.2\nRHO,1,u1,2,.2,.7\n"
                      "RHO,1,u2,2,.3,.6\nRHO,1,u3,2,.3,.3\nRHO,1,u3,3,.1,.5\n");
  dump_runzab();
  ASSERT_EQ(run("proc zab data=small start=e noprint; items u1-u3; categories 2 2 3; nclass 2; run;",
                true),
            0)
      << log();
  EXPECT_EQ(dumped()["gamma_start"], (std::vector<double>{1, 0}));
  EXPECT_EQ(log().find("The GAMMA row of START="), std::string::npos) << log();
}

// The note on estimates held on the boundary gives item names whole, however long.
TEST_F(ZabRun, BoundaryNoteNamesItemsWhole) {
  std::string data = zoq::host::testing::read_text_file(
      std::filesystem::path(ZOQ_PROCEDURE_DATA) / "small.csv");
  data.replace(data.find("u2"), 2, "hallucinations_seen");
  write("data/long.csv", data);
  ::setenv("ZOQ_STANDIN_RESULTS", "rho_se=-1", 1);
  ASSERT_EQ(run("proc zab data=long noprint; items u1 hallucinations_seen u3; categories 2 2 3;"
                " nclass 2; seed 7; run;",
                true),
            0)
      << log();
  const lines body = log_body();
  EXPECT_NE(std::find(body.begin(), body.end(),
                      "        the item-response probabilities of hallucinations_seen in class 2"),
            body.end())
      << log();
}

// Before the fit, a note when the standard errors will take long: from 2,500 free parameters
// (class sizes, and item-response probabilities of every group unless MEASUREMENT GROUP).
TEST_F(ZabRun, LongStandardErrorsAreNotedBeforeTheFit) {
  use_data("small");
  const struct {
    const char* statements;
    int64_t parameters;  // 0: no note
  } cases[] = {
      {"categories 2 2 3; nclass 2;", 0},
      {"categories 99 99 99; nclass 8;", 0},                              // 2,359
      {"categories 99 99 99; nclass 9;", 2654},                           // 3 x 98 x 9 + 8
      {"categories 99 99 99; nclass 9; groups g; measurement group;", 2662},  // + 8 of group 2
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statements);
    ASSERT_EQ(run(std::string("proc zab data=small noprint; items u1-u3; seed 7; ") +
                      c.statements + " run;",
                  true),
              0)
        << log();
    const lines body = log_body();
    const auto note = std::find_if(body.begin(), body.end(), [](const std::string& l) {
      return l.rfind("NOTE: The model has about", 0) == 0;
    });
    if (c.parameters == 0) {
      EXPECT_EQ(note, body.end()) << log();
      continue;
    }
    ASSERT_NE(note, body.end()) << log();
    const std::string n = std::to_string(c.parameters);
    EXPECT_EQ(*note, "NOTE: The model has about " + n +
                         " free parameters: after the fit, their standard errors take an");
    EXPECT_EQ(*(note + 1), "      information matrix of " + n + " x " + n +
                               ", which may take many minutes.");
  }
}

// Before a fit with missing answers and no covariates, a note when the saturated model's steps
// each walk a million completions or more of the incomplete patterns (seven items of ten
// categories: a row answering one item has 10^6, one answering two 10^5).
TEST_F(ZabRun, LongSaturatedModelIsNotedBeforeTheFit) {
  std::string data = "ID,Y1,Y2,Y3,Y4,Y5,Y6,Y7,X\n";
  for (int i = 1; i <= 30; ++i)
    data += std::to_string(i) + "," + std::to_string(1 + i % 10) + ",3,4,5,6,7," +
            std::to_string(1 + i % 7) + "," + std::to_string(i % 3) + "\n";
  data += "31,2,,,,,,4,1\n";
  write("data/some.csv", data);
  write("data/wide.csv", data + "32,3,,,,,,,0\n");
  const struct {
    const char* statements;
    int64_t ways;  // 0: no note
  } cases[] = {
      {"outest=e data=wide;", 1100000},          // 10^6 + 10^5
      {"outest=e data=some;", 0},                // 10^5
      {"outest=e data=wide; covariates x;", 0},  // no saturated model
      {"data=wide;", 0},                         // nothing shown rests on it: not fitted
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statements);
    ASSERT_EQ(run(std::string("proc zab noprint ") + c.statements +
                      " items y1-y7; categories 10 10 10 10 10 10 10; nclass 2; seed 7; run;",
                  true),
              0)
        << log();
    const lines body = log_body();
    const auto note = std::find_if(body.begin(), body.end(), [](const std::string& l) {
      return l.rfind("NOTE: The saturated model behind G-squared", 0) == 0;
    });
    if (c.ways == 0) {
      EXPECT_EQ(note, body.end()) << log();
      continue;
    }
    ASSERT_LT(note + 5, body.end()) << log();
    EXPECT_EQ(*(note + 2), "      given: about " + std::to_string(c.ways) +
                               " ways at each of its steps here, within a budget of 4 billion");
    EXPECT_EQ(*(note + 6), "      longer than one without.");
  }
}

TEST(OddsRatios, BoundsAndTheTooLargeFlag) {
  const double limit = std::log(1000000.0);
  // b, s: an ordinary coefficient, one whose upper bound lands exactly on the limit, one above
  // it, and a missing standard error (a coefficient held fixed on the boundary).
  const double beta[] = {0.5, limit - 1.96 * 0.5, 20.0, 1.0};
  const double se[] = {0.25, 0.5, 1.0, std::nan("")};
  double odds[4], lower[4], upper[4];
  uint8_t flag[4] = {};
  zoq::zab::compute_odds_ratios(beta, se, 4, odds, lower, upper, flag);
  EXPECT_DOUBLE_EQ(odds[0], std::exp(0.5));
  EXPECT_DOUBLE_EQ(lower[0], std::exp(0.5 - 0.49));
  EXPECT_DOUBLE_EQ(upper[0], std::exp(0.5 + 0.49));
  EXPECT_EQ(flag[0], 0);
  // beta + 1.96 se rounds back to the limit exactly here, which counts as too large.
  ASSERT_EQ(beta[1] + 1.96 * se[1], limit);
  EXPECT_EQ(flag[1], 1);
  EXPECT_EQ(upper[1], 0.0);
  EXPECT_EQ(flag[2], 1);
  EXPECT_DOUBLE_EQ(odds[2], std::exp(20.0));
  EXPECT_TRUE(std::isnan(lower[3]));
  EXPECT_TRUE(std::isnan(upper[3]));
  EXPECT_EQ(flag[3], 0);
}

TEST(IndexOfLargest, FirstOfEqualLargestWins) {
  const double a[] = {0.2, 0.4, 0.4};
  EXPECT_EQ(zoq::zab::index_of_largest(a, 3), 2);
  const double b[] = {0.5, 0.5};
  EXPECT_EQ(zoq::zab::index_of_largest(b, 2), 1);
  const double c[] = {1.0};
  EXPECT_EQ(zoq::zab::index_of_largest(c, 1), 1);
  const double d[] = {0.1, 0.2, 0.7};
  EXPECT_EQ(zoq::zab::index_of_largest(d, 3), 3);
}

// A coefficient heading to infinity gives an odds ratio beyond any fixed-point cell (exp(148.1),
// 65 digits before the point): it and its lower bound print in E-notation (exp(147.12) too,
// the upper bound's stars as before), the table keeps its width.
TEST_F(ZabRun, OddsRatiosBeyondTheCellsPrintInENotation) {
  use_data("small");
  for (const char* coding : {"", " binary 2;"}) {
    SCOPED_TRACE(coding);
    ::setenv("ZOQ_STANDIN_RESULTS", "beta=148.1,se=0.5", 1);
    ASSERT_EQ(run(std::string("proc zab data=small nobetatest;") + kModel + " covariates x1;" +
                      coding + " run;",
                  true),
              0)
        << log();
    const std::string text = listing();
    const size_t odds = text.find("Odds Ratio estimates");
    ASSERT_NE(odds, std::string::npos) << text;
    const std::string table = text.substr(odds, text.find("\n\n\n", odds) - odds);
    EXPECT_NE(table.find("2.085e+64"), std::string::npos) << table;
    EXPECT_NE(table.find("[7.824e+63]"), std::string::npos) << table;
    std::istringstream rows(table);
    for (std::string row; std::getline(rows, row);)
      if (row.find("e+6") != std::string::npos) {
        EXPECT_LT(row.size(), 50u) << row;
      }
  }
}

// The notes under the significance tests: a refit kept from a random start names its seed, a
// refit above the full model (log-likelihood -100) has its statistic shown as 0; a test with
// neither gets no note.
TEST_F(ZabRun, NotesOnTheRefitsOfTheCovariateTests) {
  use_data("small");
  ::setenv("ZOQ_STANDIN_RESULTS", "test_seed=0/4242/0,test_ll=-101/-102/-99.5,status=0/0/5", 1);
  ASSERT_EQ(run(std::string("proc zab data=small;") + kModel + " covariates x1 u1 f; run;", true),
            0)
      << log();
  const std::string text = listing();
  EXPECT_NE(text.find("Note:  Without u1 the best fit was reached from a random start (seed = "
                      "4242), not from the full model's estimates."),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Note:  Without f the log-likelihood is higher than the full model's; the "
                      "change in 2*LL is set to 0.  See log file for details."),
            std::string::npos);
  EXPECT_NE(text.find(" f                        -99.50             0.00         1         .\n"),
            std::string::npos) << text;
  EXPECT_EQ(text.find("Without x1"), std::string::npos);
  EXPECT_EQ(text.find("Note:  Without", text.find("Without f") + 1), std::string::npos);
}

}  // namespace
