// The run of PROC ZOQ around the library, through zhost with the stand-in library: version check,
// the library's failure text, and the warnings the results call for.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "tests/procedures/zab_test_support.h"

namespace {

using ZoqRun = zoq::testing::zhost_run;

const std::string kStep =
    "proc zoq data=zoq_small%s; items A1--B3; ntimes 3; nstatus 2; categories 2 3; seed 3; %s run;";

std::string step(const std::string& proc_options, const std::string& statements) {
  std::string s = kStep;
  s.replace(s.find("%s"), 2, proc_options);
  s.replace(s.find("%s"), 2, statements);
  return s;
}

// How ITEMS was read, then the data's notes.
const std::vector<std::string> kItems = {"NOTE: ITEMS is read time by time, 2 items a time:",
                                         "        time 1: A1 B1", "        time 2: A2 B2",
                                         "        time 3: A3 B3"};
const std::vector<std::string> kNotes = {kItems[0], kItems[1], kItems[2], kItems[3],
                                         "NOTE:  7 observations read.",
                                         "NOTE:  1 had all missing item data."};
// Under NOPRINT the stand-in's fit ends the log.
const std::string kFit = "NOTE: The fit ended at log-likelihood -100.0000 after 3 iterations.";

std::vector<std::string> notes_then(std::vector<std::string> more) {
  std::vector<std::string> all = kNotes;
  all.insert(all.end(), more.begin(), more.end());
  return all;
}

TEST_F(ZoqRun, VersionMismatchStopsBeforeTheRun) {
  use_data("zoq_small");
  ::setenv("ZOQ_STANDIN_VERSION", "1", 1);
  dump_runzab();
  EXPECT_EQ(run(step(" outparam=op", ""), true), 1);
  EXPECT_EQ(log_body(),
            notes_then({"ERROR: The computational library has an incorrect version number.", " "}));
  EXPECT_NE(log().find("ended with return code 3000."), std::string::npos);
  EXPECT_EQ(read("dump.txt"), "");  // runzoq was never called
  EXPECT_EQ(listing(), "");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "data" / "op.csv"));
}

TEST_F(ZoqRun, LibraryFailureTextIsLoggedLineByLine) {
  use_data("zoq_small");
  ::setenv("ZOQ_STANDIN_ERROR", "Matrix apparently singular\r\n\r\nOCCURRED IN: runzoq\r\n", 1);
  EXPECT_EQ(run(step("", ""), true), 1);
  std::vector<std::string> expected =
      notes_then({"ERROR: A problem occurred during model estimation.  Diagnostic information "
                  "is as follows:",
                  " ", "        Matrix apparently singular", "        OCCURRED IN: runzoq", " "});
  expected.insert(expected.end(), zoq::testing::kEstimationFailureNote.begin(),
                  zoq::testing::kEstimationFailureNote.end());
  EXPECT_EQ(log_body(), expected);
  EXPECT_EQ(listing(), "");
}

TEST_F(ZoqRun, WarningsTheResultsCallFor) {
  use_data("zoq_small");
  const std::vector<std::string> tests = {
      "WARNING: There was a problem with logistic regression during significance test 1.",
      "          This problem is most likely due to sparse data.",
      "          Consider using the BETA PRIOR statement.  See docs/messages.md in the users' guide.",
      "WARNING: There was a problem with logistic regression during significance test 2.",
      "WARNING: Significance test 3 did not converge.",
      "          Consider increasing the maximum number of iterations via the MAXITER statement."};
  const std::vector<std::string> converge = {
      "WARNING:  The model did not converge.",
      "          The EM algorithm stopped at MAXITER (5000 iterations) before",
      "          the largest change of an estimate fell below CRITERION (1e-06): the estimates",
      "          may not be a maximum of the likelihood. Raise MAXITER (MAXITER 20000;); a CRITERION",
      "          smaller than its default 0.000001 takes more iterations still.",
      "          Please see docs/messages.md."};
  // Statuses -1, 1, 2 and 5 (silent) of four time-1 covariates; a fit that did not converge is
  // reported once, with or without the listing, and first.
  ::setenv("ZOQ_STANDIN_RESULTS", "status=-1/1/2/5,converged=0", 1);
  for (const std::string noprint : {"", " noprint"}) {
    SCOPED_TRACE(noprint);
    ASSERT_EQ(run(step(noprint, "covariates1 X Z1 Z2 Z3;"), true), 0) << log();
    std::vector<std::string> expected = kItems;
    expected.insert(expected.end(),
                    {"NOTE:  7 observations read.", "NOTE:  2 had missing values in the covariates.",
                     "NOTE:  1 had all missing item data.",
                     // Written before the fit, which then does not converge: the tests are left
                     // out.
                     "NOTE: The covariate tests will take 4 refits of the model, each from 11 "
                     "starts."});
    expected.insert(expected.end(), converge.begin(), converge.end());
    expected.insert(expected.end(), tests.begin(), tests.end());
    if (!noprint.empty()) expected.push_back(kFit);
    EXPECT_EQ(log_body(), expected);
    EXPECT_EQ(listing().empty(), !noprint.empty());
  }
  // Without covariates the saturated model's failure is reported; with transition covariates
  // only it never is.
  ::setenv("ZOQ_STANDIN_RESULTS", "fit_valid=0", 1);
  ASSERT_EQ(run(step(" noprint", ""), true), 0) << log();
  EXPECT_EQ(log_body(),
            notes_then({"WARNING: The estimation engine was not able to fit the saturated model ",
                        "          in order to adjust G-squared to account for missing data.",
                        "          This may be due to having a large number of response items.",
                        "          The G-squared, AIC and BIC fit statistics will NOT be provided "
                        "in the output.",
                        kFit}));
  // A saturated model short of its maximum: the statistics built on it are left out of the
  // listing and OUTEST=, the others stay.
  ::setenv("ZOQ_STANDIN_RESULTS", "saturated=0", 1);
  ASSERT_EQ(run(step(" outest=est", ""), true), 0) << log();
  const std::vector<std::string> warning = {
      "WARNING: The saturated model of the items with missing answers did not converge ",
      "          within its budget of 4 billion cells visited, so G-squared would be too low.",
      "          G-squared, the information criteria built on it (AIC, BIC, CAIC, adjusted BIC)",
      "          and the test for MCAR are NOT provided. See docs/messages.md in the users' guide."};
  const std::vector<std::string> body = log_body();
  EXPECT_NE(std::search(body.begin(), body.end(), warning.begin(), warning.end()), body.end())
      << log();
  EXPECT_EQ(listing().find("G-squared"), std::string::npos);
  EXPECT_EQ(listing().find("Test for MCAR"), std::string::npos);
  EXPECT_NE(listing().find("Degrees of freedom"), std::string::npos);
  const zoq::testing::csv_table est = zoq::testing::parse_csv(read("data/est.csv"));
  for (const char* name : {"G_SQUARED", "AIC", "BIC"}) EXPECT_TRUE(std::isnan(est.number(0, name))) << name;
  EXPECT_EQ(est.number(0, "LOG_LIKELIHOOD"), -100);
  EXPECT_EQ(est.number(0, "DEGREES_OF_FREEDOM"), 7);
  ASSERT_EQ(run(step(" noprint", "covariates2 Z1 Z2;"), true), 0) << log();
  std::vector<std::string> expected = kItems;
  expected.insert(expected.end(), {"NOTE:  7 observations read.",
                                   "NOTE:  1 had missing values in the covariates.",
                                   "NOTE:  1 had all missing item data.", kFit});
  EXPECT_EQ(log_body(), expected);
}

// The families of PROC ZOQ that a note of labels held short names: the initial statuses, the
// transitions and the item-response probabilities.
TEST_F(ZoqRun, AFitHeldShortByItsLabelsNamesItsFamilies) {
  use_data("zoq_small");
  ::setenv("ZOQ_STANDIN_RESULTS", "converged=0", 1);
  const std::pair<const char*, const char*> cases[] = {
      {"Sets short at MAXITER: 4 5000",
       "          They are labels of the initial statuses that span rows;"},
      {"Sets short at MAXITER: 24 1",
       "          They are labels of the transitions and the item-response probabilities that span "
       "rows;"},
  };
  for (const auto& [note, which] : cases) {
    SCOPED_TRACE(note);
    ::setenv("ZOQ_STANDIN_NOTE", note, 1);
    ASSERT_EQ(run(step(" noprint", ""), true), 0) << log();
    const std::vector<std::string> body = log_body();
    const auto at = std::find(body.begin(), body.end(),
                              "WARNING: The fit stopped at MAXITER short of its maximum: equality "
                              "labels did not reach theirs.");
    ASSERT_LT(at + 2, body.end()) << log();
    EXPECT_EQ(at[1], which);
  }
}

// A time-constant covariate given to both transitions (COVARIATES2 Z1 Z1) and an ID that is also
// an item: OUTPOST= copies each variable once.
TEST_F(ZoqRun, OutpostCopiesEachVariableOnce) {
  use_data("zoq_small");
  ASSERT_EQ(run(step(" outpost=qq noprint", "id ID A1; covariates2 Z1 Z1;"), true), 0) << log();
  const auto qq = zoq::testing::parse_csv(read("data/qq.csv"));
  EXPECT_EQ(qq.header, (std::vector<std::string>{
                           "ID", "A1", "B1", "A2", "B2", "A3", "B3", "Z1", "POSTPROBSTATUS1T1",
                           "POSTPROBSTATUS2T1", "POSTPROBSTATUS1T2", "POSTPROBSTATUS2T2",
                           "POSTPROBSTATUS1T3", "POSTPROBSTATUS2T3"}));
  ASSERT_EQ(qq.rows.size(), 6u);
  EXPECT_EQ(qq.number(1, "ID"), 2);
  EXPECT_EQ(qq.number(1, "Z1"), 0);
}

// OUTPARAM= of a model with covariates reads back as START= and as RESTRICT=; the same rows
// sorted are refused at the first row out of place.
TEST_F(ZoqRun, OutparamReadsBackAndSortedRowsAreRefused) {
  use_data("zoq_small");
  const std::string model = "covariates1 X; covariates2 Z1 Z2;";
  ASSERT_EQ(run(step(" outparam=op noprint", model), true), 0) << log();
  const std::string fixed = "proc zoq data=zoq_small noprint %s; items A1--B3; ntimes 3; nstatus 2; "
                            "categories 2 3; covariates1 X; covariates2 Z1 Z2; %s run;";
  auto with = [&](const std::string& option, const std::string& seed) {
    std::string s = fixed;
    s.replace(s.find("%s"), 2, option);
    s.replace(s.find("%s"), 2, seed);
    return s;
  };
  ASSERT_EQ(run(with("start=op", ""), true), 0) << log();
  ASSERT_EQ(run(with("restrict=op", "seed 3;"), true), 1);
  EXPECT_TRUE(zoq::testing::refused_as_rows_fixed_whole(log())) << log();

  write("data/sorted.csv", zoq::testing::sorted_rows(read("data/op.csv")));
  write("data/sorted.meta.csv", read("data/op.meta.csv"));
  ASSERT_EQ(run(with("start=sorted", ""), true), 1);
  const std::vector<std::string> body = log_body();
  ASSERT_GE(body.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(body.end() - 3, body.end()),
            (std::vector<std::string>{
                "ERROR: The RHO row at observation 5 of the START data set is out of place.",
                "ERROR: Expected GROUP 1, VARIABLE B1, TIME 1, RESPCAT 1; found GROUP 1, VARIABLE "
                "A1, TIME 1, RESPCAT 2.",
                "ERROR: Rows of each kind must be in the order in which OUTPARAM= writes them."}));
}

// TAU_BETA rows of a fit with other covariates fit no order of the rows: they are refused with
// the advice to leave them out, where rows of the model's own covariates in another order are
// refused with the advice on order.
TEST_F(ZoqRun, TauBetaRowsOfOtherCovariatesAreToBeLeftOut) {
  use_data("zoq_small");
  const std::string base = "items A1--B3; ntimes 3; nstatus 2; categories 2 3; covariates1 X;";
  ASSERT_EQ(run(step(" outparam=op noprint", base + " covariates2 Z1 Z2;"), true), 0) << log();
  struct refusal {
    const char* covariates2;
    std::vector<std::string> last;
  };
  const refusal cases[] = {
      {"Z1 Z3",
       {"ERROR: Z2 is none of the covariates of the model's TAU_BETA rows: they are of another "
        "model.",
        "ERROR: Leave the TAU_BETA rows out of the START data set."}},
      {"Z2 Z1",
       {"ERROR: Expected GROUP 1, VARIABLE Z2, TIME 1, STATUS 1; found GROUP 1, VARIABLE Z1, "
        "TIME 1, STATUS 1.",
        "ERROR: Rows of each kind must be in the order in which OUTPARAM= writes them."}},
  };
  for (const refusal& c : cases) {
    SCOPED_TRACE(c.covariates2);
    ASSERT_EQ(run("proc zoq data=zoq_small noprint start=op; " + base + " covariates2 " +
                      c.covariates2 + "; run;",
                  true),
              1);
    const std::vector<std::string> body = log_body();
    ASSERT_GE(body.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(body.end() - 2, body.end()), c.last) << log();
  }
}

// VARIABLE holds 32 characters; names may have 64. OUTPARAM= of a model whose item and covariate
// names (of both regressions) are longer than that still reads back, as START= and RESTRICT=.
TEST_F(ZoqRun, OutparamOfNamesLongerThanItsFieldReadsBack) {
  const std::string item(40, 'a'), cov1 = std::string(36, 'x'), cov2 = std::string(50, 'z');
  std::string data = zoq::host::testing::read_text_file(
      std::filesystem::path(ZOQ_PROCEDURE_DATA) / "zoq_small.csv");
  data.replace(data.find("A2"), 2, item);
  data.replace(data.find(",X,"), 3, "," + cov1 + ",");
  data.replace(data.find("Z3"), 2, cov2);
  write("data/long.csv", data);
  const std::string model = " items A1 B1 " + item + " B2 A3 B3; ntimes 3; nstatus 2;"
                            " categories 2 3; covariates1 " + cov1 + "; covariates2 Z1 " + cov2 +
                            ";";
  ASSERT_EQ(run("proc zoq data=long outparam=op noprint;" + model + " seed 3; run;", true), 0)
      << log();
  for (const char* option : {"start", "restrict"}) {
    SCOPED_TRACE(option);
    const std::string seed = std::string(option) == "start" ? "" : " seed 3;";
    const bool restrict = std::string(option) == "restrict";
    EXPECT_EQ(run("proc zoq data=long noprint " + std::string(option) + "=op;" + model + seed +
                      " run;",
                  true),
              restrict ? 1 : 0)
        << log();
    if (restrict) {
      EXPECT_TRUE(zoq::testing::refused_as_rows_fixed_whole(log())) << log();
    }
  }
}

// PROC ZOQ notes a long saturated model as PROC ZAB does, saying that its table takes the items
// of every time: two items of ten categories at four times, a row answering one of the eight
// has 10^7 completions.
TEST_F(ZoqRun, LongSaturatedModelIsNotedWithTheItemsOfEveryTime) {
  std::string data = "ID,A1,B1,A2,B2,A3,B3,A4,B4\n";
  for (int i = 1; i <= 30; ++i) {
    data += std::to_string(i);
    for (int q = 0; q < 8; ++q) data += "," + std::to_string(1 + (i + q) % 10);
    data += "\n";
  }
  write("data/times.csv", data + "31,4,,,,,,,\n");
  ASSERT_EQ(run("proc zoq data=times noprint outest=e; items A1 B1 A2 B2 A3 B3 A4 B4; ntimes 4; "
                "nstatus 2; categories 10 10; seed 3; run;",
                true),
            0)
      << log();
  const std::string text = log();
  EXPECT_NE(text.find("      given: about 10000000 ways at each of its steps here, within a budget"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("      The items of every time are items of that model, so the ways multiply"),
            std::string::npos)
      << text;
}

}  // namespace

namespace {

// The note after a regression that ran to an infinite coefficient from its start: what helps
// depends on whether it is a transition row (REFERENCE2 0 frees it) and on whether the covariates
// have any say in the probability that vanishes (BETA PRIOR then cannot help).
TEST_F(ZoqRun, ARegressionWithoutAFiniteMaximumGetsItsOwnNote) {
  use_data("zoq_small");
  // What this start saw, never a claim about every start.
  const std::string head = "NOTE: From its start, this fit ran along a ridge of the regression named "
                           "above: the";
  const struct {
    const char* lines;
    bool transition, everywhere;
  } cases[] = {
      {"The regression of the transitions from status 3 at time 2\r\nruns to an infinite "
       "coefficient: the probability of status 2 at time 3\r\nheads to 0 whatever the covariates "
       "(its share of the responses is 1.2e-19).\r\nM-step for TAU BETA failed at iteration 1.",
       true, true},
      {"The regression of the status at time 1\r\nruns to an infinite coefficient: at some "
       "covariate values the probability of\r\nstatus 2 heads to 0 (down to 1.0e-23).\r\n"
       "M-step for DELTA BETA failed at iteration 7.",
       false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    ::setenv("ZOQ_STANDIN_ERROR", c.lines, 1);
    EXPECT_EQ(run(step("", ""), true), 1);
    const std::string text = log();
    EXPECT_NE(text.find(head), std::string::npos) << text;
    EXPECT_NE(text.find("another start (SEED) may reach a finite maximum of it"), std::string::npos)
        << text;
    EXPECT_EQ(text.find("no start"), std::string::npos) << text;
    EXPECT_EQ(text.find("REFERENCE2 0") != std::string::npos, c.transition) << text;
    EXPECT_EQ(text.find("BETA PRIOR helps only where") != std::string::npos, c.everywhere) << text;
    EXPECT_EQ(text.find("BETA PRIOR = 1; (a larger value") != std::string::npos, !c.everywhere)
        << text;
    // Not the note on values START= gives (none here), nor the general one on regressions.
    EXPECT_EQ(text.find("A regression on the covariates could not be fitted"), std::string::npos);
  }
  ::unsetenv("ZOQ_STANDIN_ERROR");
}

// A restart from OUTPARAM= with a free transition put at exactly 0 where its maximum lies
// inside: a start on the boundary, which the step leaves for the maximum that the unchanged
// OUTPARAM= gives, naming the transition in a note.
TEST_F(ZoqRun, StartZeroOfAFreeTransitionIsLeftAndNamed) {
  use_data("zoq_sim");
  const std::string model = " outest=e; items i1t1 i2t1 i3t1 i1t2 i2t2 i3t2 i1t3 i2t3 i3t3;"
                            " categories 2 2 3; nstatus 2; ntimes 3;";
  const auto loglik = [&] { return zoq::testing::parse_csv(read("data/e.csv")).number(0, "LOG_LIKELIHOOD"); };
  ASSERT_EQ(run("proc zoq data=zoq_sim outparam=p" + model + " seed 3; run;"), 0) << log();
  ASSERT_EQ(run("proc zoq data=zoq_sim start=p" + model + " run;"), 0) << log();
  const double maximum = loglik();
  // TAU from status 1 at time 1: status 2's share to 0, status 1's row taking it.
  const zoq::testing::csv_table p = zoq::testing::parse_csv(read("data/p.csv"));
  std::string start = "PARAM,GROUP,VARIABLE,TIME,STATUS,RESPCAT,ESTLS1,ESTLS2\n";
  for (const std::vector<std::string>& row : p.rows) {
    std::vector<std::string> r = row;
    if (row[0] == "TAU" && row[3] == "1" && row[4] == "1") {
      ASSERT_GT(std::stod(row[7]), 0.05);
      r[6] = "1";
      r[7] = "0";
    }
    for (size_t k = 0; k < r.size(); ++k) start += r[k] + (k + 1 < r.size() ? "," : "\n");
  }
  write("data/st.csv", start);
  ASSERT_EQ(run("proc zoq data=zoq_sim start=st" + model + " run;"), 0) << log();
  EXPECT_NEAR(loglik(), maximum, 1e-6);
  EXPECT_EQ(start_zeros_moved(),
            std::vector<std::string>{"the probability of a move from status 1 to status 2 from time 1 to time 2"})
      << log();
}

// A status no one is in at a time leaves its transitions to the next time resting on no one:
// RESTRICT= holds status 2's time-1 probability at 0 (and, where the move into it at the first
// transition is held at 0 too, it stays empty at time 2). Each such row keeps its start, the
// probabilities START= gives or, in a row with a regression, the coefficients (0 where START=
// gives none), and a note names it; the fit with every status populated names none.
TEST_F(ZoqRun, TransitionRowsOfAStatusNoOneIsInAreKeptAndNamed) {
  use_data("zoq_sim");
  const std::string model = "; items i1t1 i2t1 i3t1 i1t2 i2t2 i3t2 i1t3 i2t3 i3t3;"
                            " categories 2 2 3; nstatus 2; ntimes 3;";
  ASSERT_EQ(run("proc zoq data=zoq_sim outparam=p" + model + " seed 3; run;"), 0) << log();
  const std::string head = "NOTE:  Some statuses have no members at some times";
  EXPECT_EQ(log().find(head), std::string::npos) << log();
  const std::string row = "the transition probabilities from status 2 at time ";
  const struct {
    const char* name;
    bool move_held;
    const char* covariates;
    std::vector<std::string> named;
    std::pair<double, double> kept;  // a kept row
  } cases[] = {
      {"time 1", false, "", {row + "1"}, {0.3, 0.7}},
      {"times 1 and 2", true, "", {row + "1", row + "2"}, {0.3, 0.7}},
      {"status 2's rows without a regression", true, " covariates2 age age; reference2 1 0 1 0;",
       {row + "1", row + "2"}, {0.3, 0.7}},
      {"every row regressed", true, " covariates2 age age;", {row + "1", row + "2"}, {0.5, 0.5}},
  };
  const zoq::testing::csv_table p = zoq::testing::parse_csv(read("data/p.csv"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string start = "PARAM,GROUP,VARIABLE,TIME,STATUS,RESPCAT,ESTLS1,ESTLS2\n", codes = start;
    for (const std::vector<std::string>& r : p.rows) {
      std::vector<std::string> v = r, k = r;
      k[6] = k[7] = "1";
      if (r[0] == "DELTA") {
        v[6] = "1", v[7] = "0", k[7] = "0";
      } else if (r[0] == "TAU" && r[4] == "2") {
        v[6] = "0.3", v[7] = "0.7";
      } else if (r[0] == "TAU" && r[3] == "1" && c.move_held) {
        v[6] = "1", v[7] = "0", k[7] = "0";
      }
      for (size_t e = 0; e < r.size(); ++e) {
        start += v[e] + (e + 1 < r.size() ? "," : "\n");
        codes += k[e] + (e + 1 < r.size() ? "," : "\n");
      }
    }
    write("data/st.csv", start);
    write("data/rs.csv", codes);
    ASSERT_EQ(run("proc zoq data=zoq_sim start=st restrict=rs outparam=o" + model + c.covariates + " run;"), 0)
        << log();
    const std::vector<std::string> body = log_body();
    auto at = std::find_if(body.begin(), body.end(), [&](const std::string& l) { return l.rfind(head, 0) == 0; });
    std::vector<std::string> named;
    if (at != body.end()) at += 4;
    for (; at != body.end() && at->rfind("        ", 0) == 0; ++at) named.push_back(at->substr(8));
    EXPECT_EQ(named, c.named) << log();
    // Kept as START= gives them; the rows of status 1 are fitted.
    const zoq::testing::csv_table o = zoq::testing::parse_csv(read("data/o.csv"));
    for (const std::vector<std::string>& r : o.rows) {
      if (r[0] != "TAU") continue;
      const bool kept = r[4] == "2" && (r[3] == "1" || c.move_held);
      if (kept) {
        // A row without a regression in a covariate model is its cases' mean, kept to rounding.
        EXPECT_NEAR(std::stod(r[6]), c.kept.first, 1e-12) << r[3];
        EXPECT_NEAR(std::stod(r[7]), c.kept.second, 1e-12) << r[3];
      } else if (r[4] == "2") {
        EXPECT_NE(std::stod(r[6]), 0.3) << r[3];
      }
    }
  }
}

}  // namespace
