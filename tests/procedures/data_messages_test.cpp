// Data and files a user gets wrong, and the lines that answer each: what is wrong and what to do,
// not a symptom met further on.
#include <algorithm>

#include "tests/procedures/zab_test_support.h"

namespace {

using DataMessages = zoq::testing::zhost_run;
using lines = std::vector<std::string>;

TEST_F(DataMessages, EachFaultIsNamedWithWhatToDo) {
  use_data("small");
  write("data/header_only.csv", "id,u1,u2,u3\n");
  write("data/heavy.csv", "id,u1,u2,u3,w\n1,1,2,1,1\n2,2,1,2,1e300\n3,1,1,1,1\n");
  const std::string model = " categories 2 2 3; nclass 2;";
  const struct {
    std::string program;
    lines log;  // the log after the banner, without the closing note
    int code = 3000;
  } cases[] = {
      // A letter outside ASCII ends the name where the user did not end it.
      {"proc zab data=small; items u1 \xC3\xBC" "2 u3;" + model + " seed 1; run;",
       {"ERROR: Line 1, column 31: the name \xC3\xBC" "2 has a letter other than A to Z; names hold "
        "only the letters A to Z, digits and _ (rename the variable, in the data set's header row "
        "too)"}},
      // The file's name where the data set's belongs: the name to write instead.
      {"proc zab data=small.csv; items u1-u3;" + model + " seed 1; run;",
       {"ERROR: Line 1, column 20: a data set is named by its file name without .csv: write "
        "DATA=small, not DATA=small.csv"}},
      // A header row and nothing more: not "an error on a previous step".
      {"proc zab data=header_only; items u1-u3;" + model + " seed 1; run;",
       {"ERROR:  The data set of DATA= has variables but no observations: its file holds a header "
        "row only. Add the rows of data, or name in DATA= the data set that holds them."},
       1012},
      // A weight of 1e300 shown as such, not in 301 digits.
      {"proc zab data=heavy; items u1-u3; weight w;" + model + " seed 1; run;",
       {"ERROR: The WEIGHT variable has value 1e+300 for observation 2.",
        "ERROR: Value should be no greater than 100000000."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    EXPECT_EQ(run(c.program), 1);
    EXPECT_EQ(log_body(), c.log);
    EXPECT_NE(log().find("NOTE: PROC ZAB ended with return code " + std::to_string(c.code) + ".\n"),
              std::string::npos);
  }
  // --data naming a data set's file rather than its directory.
  write("prog.txt", "proc zab data=small; items u1-u3;" + model + " seed 1; run;");
  const std::string cmd = std::string(ZHOST_BINARY) + " " + (dir_ / "prog.txt").string() +
                          " --data " + (dir_ / "data" / "small.csv").string() + " --modules " +
                          ZOQ_MODULES_DIR + " 2>" + (dir_ / "stderr.txt").string();
  const int rc = std::system(cmd.c_str());
  EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 2);
  EXPECT_EQ(read("stderr.txt"), "zhost: --data " + (dir_ / "data" / "small.csv").string() +
                                    " is a file, not a directory; give the directory that holds "
                                    "the data sets (a data set is named in the program by its "
                                    "file name without .csv)\n");
}

// An answer out of range is named by its variable, not by its place in ITEMS; an item whose
// answers are all 0 or 1 (missing ones aside) is a yes/no item coded from 0, and the log says how
// to recode it. Any other answer, before or after the first one out of range, or a third
// category, leaves the recode line out.
TEST_F(DataMessages, AnswerOutOfRangeNamesItsVariableAndAZeroOneItemIsToBeRecoded) {
  const std::string kRange2 = "ERROR: Value should be an integer from 1 to 2.";
  const std::string zab = "proc zab data=coded; items reason4 rotate8; nclass 2; seed 1; ";
  const std::string zoq = "proc zoq data=coded; items reason1 rotate1 reason2 rotate2; ntimes 2; "
                          "nstatus 2; categories 2 2; seed 1; ";
  const std::string waves = "reason1,rotate1,reason2,rotate2\n";
  const struct {
    std::string program, csv;
    lines log;  // from the first ERROR line
  } cases[] = {
      {zab + "categories 2 2; run;", "reason4,rotate8\n1,1\n2,0\n1,1\n2,1\n",
       {"ERROR: The ITEMS variable rotate8 has value 0 for observation 2.", kRange2,
        "ERROR: Every answer of rotate8 is 0 or 1: recode 0/1 as 1/2."}},
      {zab + "categories 2 2; run;", "reason4,rotate8\n1,\n2,0\n,1\n",
       {"ERROR: The ITEMS variable rotate8 has value 0 for observation 2.", kRange2,
        "ERROR: Every answer of rotate8 is 0 or 1: recode 0/1 as 1/2."}},
      // A 2 after the 0, or before it.
      {zab + "categories 2 2; run;", "reason4,rotate8\n1,1\n2,0\n1,2\n",
       {"ERROR: The ITEMS variable rotate8 has value 0 for observation 2.", kRange2}},
      {zab + "categories 2 2; run;", "reason4,rotate8\n1,2\n2,0\n1,1\n",
       {"ERROR: The ITEMS variable rotate8 has value 0 for observation 2.", kRange2}},
      // Three categories answered 0 and 1 are not a yes/no item.
      {zab + "categories 2 3; run;", "reason4,rotate8\n1,1\n2,0\n1,1\n",
       {"ERROR: The ITEMS variable rotate8 has value 0 for observation 2.",
        "ERROR: Value should be an integer from 1 to 3."}},
      {zab + "categories 2 2; run;", "reason4,rotate8\n1,1\n2,1\n3,1\n",
       {"ERROR: The ITEMS variable reason4 has value 3 for observation 3.", kRange2}},
      // PROC ZOQ: the variable of the item at that time.
      {zoq + "run;", waves + "1,1,2,1\n2,2,1,0\n1,2,2,1\n",
       {"ERROR: The ITEMS variable rotate2 has value 0 for time 2, observation 2.", kRange2,
        "ERROR: Every answer of rotate2 is 0 or 1: recode 0/1 as 1/2."}},
      {zoq + "run;", waves + "1,1,2,1\n2,2,1,0\n1,2,2,2\n",
       {"ERROR: The ITEMS variable rotate2 has value 0 for time 2, observation 2.", kRange2}},
      {zoq + "run;", waves + "1,1,2,1\n2,4,1,1\n",
       {"ERROR: The ITEMS variable rotate1 has value 4 for time 1, observation 2.", kRange2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program + "\n" + c.csv);
    write("data/coded.csv", c.csv);
    EXPECT_EQ(run(c.program), 1);
    const lines body = log_body();
    auto first_error = std::find_if(body.begin(), body.end(), [](const std::string& line) {
      return line.rfind("ERROR:", 0) == 0;
    });
    EXPECT_EQ(lines(first_error, body.end()), c.log);
  }
}

}  // namespace

namespace {

// A row whose answers the probabilities at 0 of START= rule out in every class, or under every
// sequence of statuses: the error names the row and those probabilities, not the E-step's
// logarithm of 0 nor START= values the model cannot leave.
TEST_F(DataMessages, AnswersThatProbabilitiesAt0RuleOutNameTheRowAndTheProbabilities) {
  // Class 1 never answers u1 = 2 and class 2 never u2 = 2: row 4 answers both.
  write("data/two.csv", "u1,u2,u3\n1,1,1\n2,1,2\n1,2,1\n2,2,1\n1,1,2\n2,1,1\n1,2,2\n");
  const std::string layout = "PARAM,GROUP,VARIABLE,RESPCAT,ESTLC1,ESTLC2\n";
  write("data/zab_start.csv", layout + "GAMMA,1,,,0.5,0.5\nRHO,1,U1,1,1,0.4\nRHO,1,U2,1,0.6,1\n"
                              "RHO,1,U3,1,0.7,0.3\nRHO,1,U1,2,0,0.6\nRHO,1,U2,2,0.4,0\n"
                              "RHO,1,U3,2,0.3,0.7\n");
  write("data/zab_fixed.csv", layout + "GAMMA,1,,,1,1\nRHO,1,U1,1,1,1\nRHO,1,U2,1,1,1\n"
                              "RHO,1,U3,1,1,1\nRHO,1,U1,2,0,1\nRHO,1,U2,2,1,0\nRHO,1,U3,2,1,1\n");
  // No status 2 goes back to status 1, and q1 tells the statuses apart: row 3 moves back.
  write("data/waves.csv", "q1_t1,q2_t1,q1_t2,q2_t2\n1,1,1,2\n1,2,2,2\n2,1,1,1\n2,2,2,1\n1,1,2,2\n");
  const std::string zoq_layout = "PARAM,GROUP,VARIABLE,TIME,STATUS,RESPCAT,ESTLS1,ESTLS2\n";
  auto zoq_rows = [&](const char* delta, const char* tau1, const char* tau2, const char* q1,
                      const char* q1_other, const char* q2) {
    std::string text = zoq_layout + "DELTA,1,,1,,," + delta + "\nTAU,1,,1,1,," + tau1 +
                       "\nTAU,1,,1,2,," + tau2 + "\n";
    for (int t = 1; t <= 2; ++t) {
      const std::string time = std::to_string(t);
      text += "RHO,1,Q1_T" + time + "," + time + ",,1," + q1 + "\n";
      text += "RHO,1,Q2_T" + time + "," + time + ",,1," + q2 + "\n";
      text += "RHO,1,Q1_T" + time + "," + time + ",,2," + q1_other + "\n";
      text += "RHO,1,Q2_T" + time + "," + time + ",,2," + q2 + "\n";
    }
    return text;
  };
  write("data/zoq_start.csv", zoq_rows("0.5,0.5", "0.8,0.2", "0,1", "1,0", "0,1", "0.5,0.5"));
  write("data/zoq_fixed.csv", zoq_rows("1,1", "1,1", "0,1", "1,0", "0,1", "1,1"));
  const std::string zab = " items u1-u3; categories 2 2 2; nclass 2; run;";
  const std::string zoq =
      " items q1_t1 q2_t1 q1_t2 q2_t2; categories 2 2; ntimes 2; nstatus 2; measurement time; run;";
  const struct {
    std::string program;
    lines error;
  } cases[] = {
      {"proc zab data=two start=zab_start restrict=zab_fixed;" + zab,
       {"ERROR: The answers of observation 4 have probability 0 in every class:",
        "          the probabilities at 0 rule them out. Fixed at 0 by RESTRICT=: u1 = 2 in class 1",
        "          and u2 = 2 in class 2. Start one of them above 0 in START= (with RESTRICT= code",
        "          1 where it is fixed), or leave observation 4 out of the data."}},
      {"proc zoq data=waves start=zoq_start restrict=zoq_fixed;" + zoq,
       {"ERROR: The answers of observation 3 have probability 0 under every sequence of statuses:",
        "          the probabilities at 0 rule them out. Fixed at 0 by RESTRICT=: q1_t1 = 2 in",
        "          status 1, q1_t2 = 1 in status 2 and the transition from status 2 to status 1.",
        "          Start one of them above 0 in START= (with RESTRICT= code 1 where it is fixed),",
        "          or leave observation 3 out of the data."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    EXPECT_EQ(run(c.program), 1);
    const lines body = log_body();
    auto first_error = std::find_if(body.begin(), body.end(), [](const std::string& line) {
      return line.rfind("ERROR:", 0) == 0;
    });
    EXPECT_EQ(lines(first_error, body.end()), c.error) << log();
  }
  // Free but started at 0: a start on the boundary, which the fit leaves where row 4 needs it.
  EXPECT_EQ(run("proc zab data=two start=zab_start;" + zab), 0) << log();
  const lines body = log_body();
  const auto note = std::find(body.begin(), body.end(),
                              "NOTE: Free values that START= puts at 0 left 0, where the likelihood "
                              "rises as they leave it");
  ASSERT_NE(note, body.end()) << log();
  EXPECT_EQ(lines(note + 1, note + 4),
            (lines{"      (to hold a value at 0, give it RESTRICT= code 0):",
                   "        the probability of category 2 of u1 in class 1",
                   "        the probability of category 2 of u2 in class 2"}));
}

}  // namespace
