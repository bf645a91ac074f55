// Programs a new user gets wrong, and the whole log that answers each: what went wrong, where,
// and what to write instead.
#include <sys/stat.h>

#include <cstdio>

#include "tests/procedures/zab_test_support.h"

namespace {

using Messages = zoq::testing::zhost_run;
using lines = std::vector<std::string>;
using zoq::testing::parse_csv;

struct slip {
  std::string program;
  lines log;  // every line but the banners
};

// The log without the banner of each step (its first seven lines).
lines without_banners(const std::string& log) {
  lines out;
  std::istringstream in(log);
  int skip = 0;
  for (std::string line; std::getline(in, line);) {
    if (line == " *** PROC ZAB ***" || line == " *** PROC ZOQ ***") skip = 7;
    if (skip > 0) {
      --skip;
      continue;
    }
    out.push_back(line);
  }
  return out;
}

// The log of a PROC ZOQ step on the items A1 B1 A2 B2 A3 B3 of zoq_small: the note on how ITEMS
// was read, then `rest`.
lines with_items(const lines& rest) {
  lines out = {"NOTE: ITEMS is read time by time, 2 items a time:", "        time 1: A1 B1",
               "        time 2: A2 B2", "        time 3: A3 B3"};
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

TEST_F(Messages, EachSlipGetsTheLinesThatSayWhatToDo) {
  use_data("small");
  use_data("zoq_small");
  // One bad cell, observation 2, met by the host (a text where a statement needs numbers) and by
  // the procedure (an answer out of range): both name it alike.
  write("data/cells.csv", "id,u1,u2,g\n1,1,2,1\n2,7,1,x\n3,2,2,1\n");
  write("data/huge.csv", "id,u1,u2\n1,1,2\n2,1e999,1\n");
  write("data/near.csv", "id,u1,u2\n1,1,2\n2,2.0000000000000004,1\n");
  // A spreadsheet's semicolon-separated file; a sidecar left from an earlier data set of the name.
  write("data/semi.csv", "id;u1;u2\n1;1;2\n");
  write("data/old.csv", "id,u1,u2\n1,1,2\n2,2,1\n");
  write("data/old.meta.csv", "name,type,length,label,format\nid,numeric,8,,\nu1,numeric,8,,\n"
                             "u2,numeric,8,,\nu3,numeric,8,,\n");
  write("data/est.csv", "_TYPE_,GAMMAGROUP1CLASS1,GAMMAGROUP1CLASS2,LOG_LIKELIHOOD\nPARAMS,.5,.5,-9\n");
  // A table of response patterns that lists its empty cell; RESTRICT= fixing both categories of
  // the binary item u2 in class 2.
  write("data/table.csv", "u1,u2,f\n1,1,12\n1,2,0\n2,1,5\n2,2,9\n");
  write("data/bigfreq.csv", "u1,u2,f\n1,2,1e308\n2,1,1\n1,2,1e308\n");
  write("data/fixboth.csv",
        "PARAM,GROUP,VARIABLE,RESPCAT,ESTLC1,ESTLC2\nGAMMA,1,,,1,1\nRHO,1,u1,1,1,1\n"
        "RHO,1,u2,1,1,0\nRHO,1,u3,1,1,1\nRHO,1,u1,2,1,1\nRHO,1,u2,2,1,0\nRHO,1,u3,2,1,1\n"
        "RHO,1,u3,3,1,1\n");
  // The same in ZOQ: item A at time 2 (A2) in status 2.
  std::string zoq_fixed = "PARAM,GROUP,VARIABLE,TIME,STATUS,RESPCAT,ESTLS1,ESTLS2\nDELTA,1,,1,,,1,1\n";
  for (int t = 1; t <= 2; ++t)
    for (int st = 1; st <= 2; ++st)
      zoq_fixed += "TAU,1,," + std::to_string(t) + "," + std::to_string(st) + ",,1,1\n";
  for (int t = 1; t <= 3; ++t)
    for (int r = 1; r <= 3; ++r)
      for (const char* item : {"A", "B"}) {
        if (*item == 'A' && r == 3) continue;
        zoq_fixed += std::string("RHO,1,") + item + std::to_string(t) + "," + std::to_string(t) +
                     ",," + std::to_string(r) + (*item == 'A' && t == 2 ? ",1,0\n" : ",1,1\n");
      }
  write("data/zfixboth.csv", zoq_fixed);
  // One value fixed (code 0) in each with SEED in place of START=: the first in the order of the
  // rows is named, in ZAB u3's category 1 (a row of category 1) before u1's category 2.
  write("data/fixone.csv",
        "PARAM,GROUP,VARIABLE,RESPCAT,ESTLC1,ESTLC2\nGAMMA,1,,,1,1\nRHO,1,u1,1,1,1\n"
        "RHO,1,u2,1,1,1\nRHO,1,u3,1,1,0\nRHO,1,u1,2,0,1\nRHO,1,u2,2,1,1\nRHO,1,u3,2,1,1\n"
        "RHO,1,u3,3,1,1\n");
  write("data/fixsize.csv",
        "PARAM,GROUP,VARIABLE,RESPCAT,ESTLC1,ESTLC2\nGAMMA,1,,,0,1\nRHO,1,u1,1,1,1\n"
        "RHO,1,u2,1,1,1\nRHO,1,u3,1,1,1\nRHO,1,u1,2,1,1\nRHO,1,u2,2,1,0\nRHO,1,u3,2,1,1\n"
        "RHO,1,u3,3,1,1\n");
  // ZOQ: the move from status 2 to status 1 between times 1 and 2, and no item fixed.
  std::string zoq_tau = zoq_fixed;
  for (size_t at; (at = zoq_tau.find(",1,0\n")) != std::string::npos;)
    zoq_tau.replace(at, 5, ",1,1\n");
  zoq_tau.replace(zoq_tau.find("TAU,1,,1,2,,1,1"), 15, "TAU,1,,1,2,,0,1");
  write("data/zfixtau.csv", zoq_tau);
  // ZOQ: category 2 of item B at time 3 (B3) in status 1, and nothing else fixed.
  std::string zoq_rho = zoq_tau;
  zoq_rho.replace(zoq_rho.find("TAU,1,,1,2,,0,1"), 15, "TAU,1,,1,2,,1,1");
  zoq_rho.replace(zoq_rho.find("RHO,1,B3,3,,2,1,1"), 17, "RHO,1,B3,3,,2,0,1");
  write("data/zfixrho.csv", zoq_rho);
  const std::string zab = " items u1-u3; categories 2 2 3; nclass 2; seed 1; run;\n";
  const std::string zoq = " items A1 B1 A2 B2 A3 B3; categories 2 3; nstatus 2; ntimes 3; seed 1; run;\n";
  const std::string read_small = "NOTE:  6 observations read.";
  const std::string skipped_small =
      "NOTE: 1 observations were skipped because they were missing all items.";
  const std::string no_data =
      "ERROR:  There was a problem with reading the data, or an error on a previous step.";
  const slip cases[] = {
      // No DATA= and no earlier step that wrote a data set.
      {"proc zab;" + zab, {no_data, "NOTE: PROC ZAB ended with return code 1012."}},
      {"proc zoq;" + zoq, {no_data, "NOTE: PROC ZOQ ended with return code 1012."}},
      {"proc zab data=small outparam=p; nclass 0;" + zab + "proc zab;" + zab,
       {"ERROR: Line 1, column 40: value 0 is out of the range 1 to 99",
        "NOTE: PROC ZAB ended with return code 3000.", no_data,
        "NOTE: PROC ZAB ended with return code 1012."}},
      // A PROC option written as a statement.
      {"proc zab data=small;\n  nobetatest;" + zab,
       {"ERROR: Line 2, column 3: NOBETATEST is an option of the PROC statement, not a statement: "
        "write NOBETATEST before the semicolon that ends PROC ZAB",
        "NOTE: PROC ZAB ended with return code 3000."}},
      {"proc zab data=small; outparam=p;" + zab,
       {"ERROR: Line 1, column 22: OUTPARAM is an option of the PROC statement, not a statement: "
        "write OUTPARAM=name before the semicolon that ends PROC ZAB",
        "NOTE: PROC ZAB ended with return code 3000."}},
      {"proc zoq data=zoq_small; verbose_output;" + zoq,
       {"ERROR: Line 1, column 26: VERBOSE_OUTPUT is an option of the PROC statement, not a "
        "statement: write VERBOSE_OUTPUT before the semicolon that ends PROC ZOQ",
        "NOTE: PROC ZOQ ended with return code 3000."}},
      // The semicolon that ends the PROC statement left out.
      {"proc zab data=small" + zab,
       {"ERROR: Line 1, column 21: option ITEMS is not known to PROC ZAB; ITEMS is a statement: "
        "is the semicolon that ends the PROC statement missing?",
        "NOTE: PROC ZAB ended with return code 3000."}},
      {"proc zab data=small beta prior = 1;" + zab,
       {"ERROR: Line 1, column 21: option BETA is not known to PROC ZAB; BETA PRIOR is a "
        "statement: is the semicolon that ends the PROC statement missing?",
        "NOTE: PROC ZAB ended with return code 3000."}},
      {"proc zoq data=zoq_small out=o;" + zoq,
       {"ERROR: Line 1, column 25: option OUT is not known to PROC ZOQ",
        "NOTE: PROC ZOQ ended with return code 3000."}},
      // Observations are numbered from 1, the row below the header, by the host and the
      // procedures alike.
      {"proc zab data=cells; items u1 u2; categories 2 2; nclass 2; seed 1; groups g; run;\n"
       "proc zab data=cells; items u1 u2; categories 2 2; nclass 2; seed 1; run;\n",
       {"ERROR: Line 1, column 76: variable g is character; this statement needs numeric variables "
        "(observation 2 of data set CELLS has 'x')",
        "NOTE: PROC ZAB ended with return code 3000.",
        "ERROR: The ITEMS variable u1 has value 7 for observation 2.",
        "ERROR: Value should be an integer from 1 to 2.",
        "NOTE: PROC ZAB ended with return code 3000."}},
      // A value a hair off a whole number, as the file spells it.
      {"proc zab data=near; items u1 u2; categories 2 2; nclass 2; seed 1; run;\n",
       {"ERROR: The ITEMS variable u1 has value 2.0000000000000004 for observation 2.",
        "ERROR: Value should be an integer from 1 to 2.",
        "NOTE: PROC ZAB ended with return code 3000."}},
      {"proc zab data=huge; items u1 u2; categories 2 2; nclass 2; seed 1; run;\n",
       {"ERROR: Line 1, column 15: huge.csv, observation 2: the value '1e999' of variable u1 is "
        "not a finite number",
        "NOTE: PROC ZAB ended with return code 3000."}},
      // A semicolon left out inside the step: the word it would have ended before is a statement.
      {"proc zab data=small; items u1-u3 categories 2 2 3; nclass 2; seed 1; run;\n",
       {"ERROR: Line 1, column 34: variable categories was not found in data set SMALL; CATEGORIES "
        "is a statement: is the semicolon that ends the ITEMS statement missing?",
        "NOTE: PROC ZAB ended with return code 3000."}},
      {"proc zab data=small; items u1-u3; categories 2 2 3; nclass 2 seed 1; run;\n",
       {"ERROR: Line 1, column 62: unexpected seed in the NCLASS statement; SEED is a statement: is "
        "the semicolon that ends the NCLASS statement missing?",
        "NOTE: PROC ZAB ended with return code 3000."}},
      {"proc zab data=small; items u1-u3; categories 2 2 3 rho prior = 1; nclass 2; seed 1; run;\n",
       {"ERROR: Line 1, column 52: expected a number, found rho; RHO PRIOR is a statement: is the "
        "semicolon that ends the CATEGORIES statement missing?",
        "NOTE: PROC ZAB ended with return code 3000."}},
      {"proc zab data=semi; items u1 u2; categories 2 2; nclass 2; seed 1; run;\n",
       {"ERROR: Line 1, column 15: semi.csv: 'id;u1;u2' is not a valid variable name; fields are "
        "separated by commas, not semicolons (save the file as comma-separated values)",
        "NOTE: PROC ZAB ended with return code 3000."}},
      {"proc zab data=old; items u1 u2; categories 2 2; nclass 2; seed 1; run;\n",
       {"ERROR: Line 1, column 15: old.meta.csv describes 4 variables, the data set has 3; it does "
        "not fit old.csv as it stands: delete old.meta.csv (the types are then read from the "
        "values) or rewrite it for the variables of old.csv",
        "NOTE: PROC ZAB ended with return code 3000."}},
      // OUTEST= where START= or RESTRICT= wants the layout of OUTPARAM=.
      {"proc zab data=small start=est; items u1-u3; categories 2 2 3; nclass 2; run;\n",
       {"ERROR: START FILE should have 6 variables.",
        "ERROR: START= takes the layout that OUTPARAM= writes: PARAM, GROUP, VARIABLE, RESPCAT, "
        "then one column per class.",
        "NOTE: PROC ZAB ended with return code 3000."}},
      {"proc zoq data=zoq_small restrict=est;" + zoq,
       {"ERROR: RESTRICT FILE should have 8 variables.",
        "ERROR: RESTRICT= takes the layout that OUTPARAM= writes: PARAM, GROUP, VARIABLE, TIME, "
        "STATUS, RESPCAT, then one column per status.",
        "NOTE: PROC ZOQ ended with return code 3000."}},
      // Rows of FREQ 0, the empty cells of a table, are to be deleted.
      {"proc zab data=table; items u1 u2; categories 2 2; nclass 2; seed 1; freq f; run;\n",
       {"ERROR: FREQ has value 0 for observation 2.",
        "ERROR: Value should be greater than 0.",
        "ERROR: Rows with FREQ 0 (empty cells of a table) hold no subject: delete them from the "
        "data set.",
        "NOTE: PROC ZAB ended with return code 3000."}},
      // Frequencies each within range whose sum is not: said as such, not as a zero.
      {"proc zab data=bigfreq; items u1 u2; categories 2 2; nclass 2; seed 1; freq f; run;\n",
       {"NOTE:  3 observations read.",
        "ERROR: The FREQ values add up to more than 1.7976931348623157e308, the largest number a "
        "count can hold.",
        "ERROR: FREQ counts the subjects of each row: give each row its count.",
        "NOTE: PROC ZAB ended with return code 3000."}},
      {"proc zoq data=bigfreq; items u1 u2; categories 2; nstatus 2; ntimes 2; seed 1; freq f; "
       "run;\n",
       {"NOTE: ITEMS is read time by time, 1 item a time:", "        time 1: u1",
        "        time 2: u2", "NOTE:  3 observations read.",
        "ERROR: The FREQ values add up to more than 1.7976931348623157e308, the largest number a "
        "count can hold.",
        "ERROR: FREQ counts the subjects of each row: give each row its count.",
        "NOTE: PROC ZOQ ended with return code 3000."}},
      // Both categories of a binary item fixed: the item and class are named, before the fit.
      {"proc zab data=small restrict=fixboth;" + zab,
       {read_small, skipped_small,
        "ERROR: RESTRICT= fixes (code 0) every response category of the item u2 in class 2.",
        "ERROR: Its probabilities sum to 1, so one category must stay free: give it code 1 and",
        "ERROR: it takes what the fixed ones leave of 1. A binary item is fixed by code 0 on one "
        "category and code 1 on the other.",
        "NOTE: PROC ZAB ended with return code 3000."}},
      {"proc zoq data=zoq_small restrict=zfixboth;" + zoq,
       with_items({"NOTE:  7 observations read.", "NOTE:  1 had all missing item data.",
                   "ERROR: RESTRICT= fixes (code 0) every response category of the item A2 in "
                   "status 2.",
                   "ERROR: Its probabilities sum to 1, so one category must stay free: give it "
                   "code 1 and",
                   "ERROR: it takes what the fixed ones leave of 1. A binary item is fixed by code "
                   "0 on one category and code 1 on the other.",
                   "NOTE: PROC ZOQ ended with return code 3000."})},
      // A value fixed (code 0) with SEED in place of START=: held at a random start, it would be
      // counted as fixed where it is not.
      {"proc zab data=small restrict=fixone;" + zab,
       {read_small, skipped_small,
        "ERROR: RESTRICT= fixes (code 0) the probability of category 1 of u3 in class 2, but no "
        "START= gives the value to fix it at.",
        "          Fixed values are read from START=: take OUTPARAM= of a fit of this model, set",
        "          each fixed cell to its value there, and give it as START= in place of SEED.",
        "          docs/start-and-restrict.md shows how to give such a model several starts.",
        "NOTE: PROC ZAB ended with return code 3000."}},
      {"proc zab data=small restrict=fixsize;" + zab,
       {read_small, skipped_small,
        "ERROR: RESTRICT= fixes (code 0) the size of class 1, but no START= gives the value to "
        "fix it at.",
        "          Fixed values are read from START=: take OUTPARAM= of a fit of this model, set",
        "          each fixed cell to its value there, and give it as START= in place of SEED.",
        "          docs/start-and-restrict.md shows how to give such a model several starts.",
        "NOTE: PROC ZAB ended with return code 3000."}},
      {"proc zoq data=zoq_small restrict=zfixtau;" + zoq,
       with_items({"NOTE:  7 observations read.", "NOTE:  1 had all missing item data.",
        "ERROR: RESTRICT= fixes (code 0) the probability of a move from status 2 to status 1 "
        "from time 1 to time 2, but no START= gives the value to fix it at.",
        "          Fixed values are read from START=: take OUTPARAM= of a fit of this model, set",
        "          each fixed cell to its value there, and give it as START= in place of SEED.",
        "          docs/start-and-restrict.md shows how to give such a model several starts.",
        "NOTE: PROC ZOQ ended with return code 3000."})},
      {"proc zoq data=zoq_small restrict=zfixrho;" + zoq,
       with_items({"NOTE:  7 observations read.", "NOTE:  1 had all missing item data.",
                   "ERROR: RESTRICT= fixes (code 0) the probability of category 2 of B3 in status "
                   "1, but no START= gives the value to fix it at.",
                   "          Fixed values are read from START=: take OUTPARAM= of a fit of this "
                   "model, set",
                   "          each fixed cell to its value there, and give it as START= in place "
                   "of SEED.",
                   "          docs/start-and-restrict.md shows how to give such a model several "
                   "starts.",
                   "NOTE: PROC ZOQ ended with return code 3000."})},
      // START= from a fit with COVARIATES2 for a model without: its TAU_BETA rows are to go,
      // though the first of them fit.
      {"proc zoq data=zoq_small outparam=zp noprint; covariates2 Z1 Z2;" + zoq +
           "proc zoq data=zoq_small start=zp; items A1 B1 A2 B2 A3 B3; categories 2 3; nstatus 2;"
           " ntimes 3; run;\n",
       [] {
         lines both = with_items({"NOTE:  7 observations read.",
                                  "NOTE:  1 had missing values in the covariates.",
                                  "NOTE:  1 had all missing item data.",
                                  "NOTE: The fit ended at log-likelihood -100.0000 after 3 "
                                  "iterations.",
                                  "NOTE: The data set ZP has 28 observations and 8 variables.",
                                  "NOTE: PROC ZOQ ended with return code 0."});
         const lines second = with_items(
             {"NOTE:  7 observations read.", "NOTE:  1 had all missing item data.",
              "ERROR: The model has no COVARIATES2: remove the TAU_BETA rows from the START data "
              "set.",
              "NOTE: PROC ZOQ ended with return code 3000."});
         both.insert(both.end(), second.begin(), second.end());
         return both;
       }()},
      // Several starts are a statement of PROC ZAB only.
      {"proc zoq data=zoq_small; nstarts 10;" + zoq,
       {"ERROR: PROC ZOQ fits one start and has no NSTARTS statement. To guard against a local "
        "maximum,",
        "       run the step with several SEED values and keep the fit with the best",
        "       log-likelihood, or start from a latent class fit (START=).",
        "NOTE: PROC ZOQ ended with return code 3000."}},
  };
  for (const slip& c : cases) {
    SCOPED_TRACE(c.program);
    EXPECT_EQ(run(c.program, true), 1);
    EXPECT_EQ(without_banners(log()), c.log);
  }
}

// Whether `body` holds `part` as consecutive lines.
bool holds_lines(const lines& body, const lines& part) {
  return std::search(body.begin(), body.end(), part.begin(), part.end()) != body.end();
}

// What a step that ran left out, said in a note: codes RESTRICT= gives regression coefficients,
// and the design effect OUTEST= goes without under ORIG_WEIGHTS.
TEST_F(Messages, NotesSayWhatAStepLeftOutAndWhy) {
  use_data("small");
  use_data("zoq_small");
  const std::string zab = " items u1-u3; categories 2 2 3; nclass 2; seed 1;";
  const std::string zoq =
      " items A1 B1 A2 B2 A3 B3; categories 2 3; nstatus 2; ntimes 3; seed 1; covariates2 Z1 Z2;";
  write("data/rb.csv",
        "PARAM,GROUP,VARIABLE,RESPCAT,ESTLC1,ESTLC2\nGAMMA,1,,,1,1\nBETA,1,,,,0\nBETA,1,x1,,,2\n"
        "RHO,1,u1,1,1,1\nRHO,1,u2,1,1,1\nRHO,1,u3,1,1,1\nRHO,1,u1,2,1,1\nRHO,1,u2,2,1,1\n"
        "RHO,1,u3,2,1,1\nRHO,1,u3,3,1,1\n");
  // Rows of coefficients: (covariates + 1) per group in ZAB; per transition, coefficient and
  // status before it in ZOQ: 2 x 2 x 2.
  EXPECT_EQ(run("proc zab data=small restrict=rb nobetatest; covariates x1;" + zab + " run;", true),
            0);
  EXPECT_TRUE(holds_lines(log_body(), {"NOTE: RESTRICT= has 2 BETA rows: regression coefficients "
                                       "take no restriction codes, so their",
                                       "      values were not used and every coefficient is "
                                       "estimated."}))
      << log();
  // The note comes as the rows are read, before the stand-in's probabilities, cut to code 0,
  // are refused for fixing whole rows.
  EXPECT_EQ(run("proc zoq data=zoq_small outparam=zp;" + zoq + " run;\n"
                "proc zoq data=zoq_small restrict=zp;" + zoq + " run;", true),
            1);
  EXPECT_TRUE(zoq::testing::refused_as_rows_fixed_whole(log())) << log();
  const lines zoq_log = log_body();
  EXPECT_TRUE(holds_lines(zoq_log, {"NOTE: RESTRICT= has 8 TAU_BETA rows: regression coefficients "
                                    "take no restriction codes, so their"}))
      << log();
  EXPECT_EQ(log().find("DELTA_BETA rows"), std::string::npos);

  // The same weighted fit with the weights rescaled and as given; only the first writes the
  // design effect, the second says why not.
  const lines why_not = {
      "NOTE: OUTEST= holds no DESIGNEFFECT with ORIG_WEIGHTS: with the weights as given, the "
      "variance",
      "      ratio it averages is the design effect times the mean weight. Without ORIG_WEIGHTS",
      "      it is written; the covariate tests are corrected alike either way."};
  for (const bool as_given : {false, true}) {
    SCOPED_TRACE(as_given);
    EXPECT_EQ(run(std::string("proc zab data=small outest=e") + (as_given ? " orig_weights;" : ";") +
                  zab + " weight w; run;"),
              0);
    EXPECT_EQ(holds_lines(log_body(), why_not), as_given) << log();
    const std::string header = read("data/e.csv").substr(0, read("data/e.csv").find('\n'));
    EXPECT_EQ(header.find("DESIGNEFFECT") != std::string::npos, !as_given) << header;
  }
}

// Under NOPRINT the log is all that a run over several seeds has to compare: one note with the
// fit's log-likelihood and iterations, those of OUTEST= and of the listing of the same fit (of the
// best start with NSTARTS). With a listing the log goes without it.
TEST_F(Messages, UnderNoprintTheLogGivesTheFit) {
  use_data("small");
  use_data("zoq_small");
  const std::string steps[] = {
      "proc zab data=small outest=e%; items u1-u3; categories 2 2 3; nclass 2; seed 3; nstarts 4; "
      "run;",
      "proc zoq data=zoq_small outest=e%; items A1--B3; categories 2 3; nstatus 2; ntimes 3; "
      "seed 3; run;"};
  const std::string note = "NOTE: The fit ended at log-likelihood ";
  for (const std::string& step : steps) {
    SCOPED_TRACE(step);
    std::string listed = step, quiet = step;
    listed.replace(listed.find('%'), 1, "");
    quiet.replace(quiet.find('%'), 1, " noprint");
    ASSERT_EQ(run(listed), 0) << log();
    EXPECT_EQ(log().find(note), std::string::npos) << log();
    const std::string text = listing();
    const size_t at = text.find("The model converged in ");
    ASSERT_NE(at, std::string::npos) << text;
    const int iterations = std::stoi(text.substr(at + 23));
    const double loglik = parse_csv(read("data/e.csv")).number(0, "LOG_LIKELIHOOD");

    ASSERT_EQ(run(quiet), 0) << log();
    EXPECT_TRUE(listing().empty());
    char expected[128];
    std::snprintf(expected, sizeof expected, "%.4f after %d iterations.", loglik, iterations);
    const lines body = without_banners(log());
    EXPECT_EQ(std::count_if(body.begin(), body.end(),
                            [&](const std::string& l) { return l.rfind(note, 0) == 0; }),
              1);
    EXPECT_TRUE(holds_lines(body, {note + expected})) << log();
    EXPECT_EQ(parse_csv(read("data/e.csv")).number(0, "LOG_LIKELIHOOD"), loglik);
  }
}

// FREQ values that the fit can take but not every statistic: the pattern 2 2 2 2, on a row of
// 1e-300 beside rows of 1e300, is a share that rounds to 0 of the subjects, and the saturated
// model's log-likelihood, with G-squared and the criteria built on it, is not finite. They are
// left out with a warning; the log-likelihood stays. One FREQ of 1.7e308 among rows of 1 adds up
// to less than the largest number, but the fit's sums pass it: the note names the frequencies,
// not RESTRICT=, BETA PRIOR or START=. The maximum is scale-equivariant: the rows of 1e300 fit
// as the same rows of 1 do, times 1e300 (those of 1e-300 weigh nothing beside them).
TEST_F(Messages, FrequenciesBeyondWhatTheFitHoldsAreNamed) {
  std::string apart = "u1,u2,u3,u4,f\n2,2,2,2,1e-300\n", large = "u1,u2,u3,u4,f\n";
  std::string ones = "u1,u2,u3,u4,f\n";
  for (int k = 1; k < 24; ++k) {
    std::string row;
    for (int b = 0; b < 4; ++b) row += std::to_string(1 + (((k % 15) >> (3 - b)) & 1)) + ",";
    apart += row + (k % 2 ? "1e300\n" : "1e-300\n");
    large += row + (k == 5 ? "1.7e308\n" : "1\n");
    if (k % 2 != 0) ones += row + "1\n";
  }
  write("data/apart.csv", apart);
  write("data/large.csv", large);
  write("data/ones.csv", ones);
  const std::string model = " items u1-u4; categories 2 2 2 2; nclass 2; seed 1; freq f; run;";
  ASSERT_EQ(run("proc zab data=apart outest=e noprint;" + model), 0) << log();
  EXPECT_TRUE(holds_lines(log_body(),
                          {"WARNING: The fit statistics G-squared, AIC, BIC, CAIC, Adjusted BIC are "
                           "left out: they are not finite with these FREQ values (counts this "
                           "large, or this far apart, lie beyond the numbers they are computed "
                           "with)."}))
      << log();
  const zoq::testing::csv_table est = zoq::testing::parse_csv(read("data/e.csv"));
  for (const char* name : {"G_SQUARED", "AIC", "BIC", "CAIC", "ABIC"})
    EXPECT_TRUE(std::isnan(est.number(0, name))) << name;
  const double loglik = est.number(0, "LOG_LIKELIHOOD");
  ASSERT_EQ(run("proc zab data=ones outest=e noprint;" + model), 0) << log();
  const double scaled = 1e300 * zoq::testing::parse_csv(read("data/e.csv")).number(0, "LOG_LIKELIHOOD");
  EXPECT_NEAR(loglik / scaled, 1.0, 1e-12) << loglik << " against " << scaled;
  EXPECT_EQ(run("proc zab data=large outest=e noprint;" + model), 1);
  EXPECT_TRUE(holds_lines(
      log_body(),
      {" ", "NOTE: The FREQ values add up to 1.7e+308, more than the fit can take:",
       "      it weighs each row's log-probability by its FREQ, and with counts this large its",
       "      sums pass the largest number they can hold. FREQ counts the subjects of each row:",
       "      give each row its count."}))
      << log();
}

// After the estimation's own lines of a failed run, a note on what to change: for the cause the
// lines show, or where they are explained.
TEST_F(Messages, AFailedEstimationEndsWithWhatToChange) {
  use_data("small");
  write("data/s.csv",
        "PARAM,GROUP,VARIABLE,RESPCAT,ESTLC1,ESTLC2\nGAMMA,1,,,.5,.5\nRHO,1,u1,1,.8,.3\n"
        "RHO,1,u2,1,.7,.4\nRHO,1,u3,1,.6,.2\nRHO,1,u1,2,.2,.7\nRHO,1,u2,2,.3,.6\n"
        "RHO,1,u3,2,.3,.3\nRHO,1,u3,3,.1,.5\n");
  const std::string model = " items u1-u3; categories 2 2 3; nclass 2;";
  const lines regression = {
      "NOTE: A regression on the covariates could not be fitted: some class has almost no members",
      "      at some covariate values. Add BETA PRIOR = 1; (a larger value if one is",
      "      in use), or leave a covariate out."};
  const struct {
    const char* text;  // the estimation's lines
    const char* start;  // how the step starts
    lines note;
  } cases[] = {
      {"Rho parameter restrictions for one or more parameters\r\nwere FIXED for all response "
       "categories; please free the\r\nrho parameters for at least one response category\r\n"
       "OCCURRED IN: get_info_from_rho_restriction in MOD estimation",
       " seed 1;",
       {"NOTE: RESTRICT= fixes (code 0) every response category of an item in some class.",
        "      Give one category of that item in that class code 1 (it takes what the fixed ones "
        "leave of 1)."}},
      {"Gamma parameter restrictions were FIXED for all\r\nlatent classes in a row; please free "
       "the\r\ngamma parameters for at least one class.",
       " seed 1;",
       {"NOTE: RESTRICT= fixes (code 0) every class of a GAMMA row.",
        "      Give one class of that row code 1 (it takes what the fixed ones leave of 1)."}},
      // A step that fails in the first iteration from START= was started where it cannot move
      // (a regression so started is named in an ERROR of its own, below); a regression that fails
      // later, or from random starts, met sparse data.
      {"Matrix apparently singular\r\nM-step for RHO failed at iteration 1.",
       "",
       {"NOTE: The estimation failed in its first iteration, from the values of START=: the model",
        "      cannot leave them (a probability of 0 or 1, or regression rows that do not fit the",
        "      probability rows). Start from OUTPARAM= of a fit of this model, remove the",
        "      regression rows from START= (they then start at 0), or use SEED instead."}},
      {"Argument to exp function too large\r\nM-step for BETA failed at iteration 1.", " seed 1;",
       regression},
      {"Argument to exp function too large\r\nM-step for BETA failed at iteration 17.", "",
       regression},
      {"Logit model did not converge after 5 attempts.\r\nCould not fit logit model. We "
       "suggest\r\nusing the BETA PRIOR statement.",
       " seed 1;", regression},
      {"Matrix apparently singular\r\nOCCURRED IN: runzab",
       " seed 1;",
       zoq::testing::kEstimationFailureNote},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ::setenv("ZOQ_STANDIN_ERROR", c.text, 1);
    const std::string start = *c.start == '\0' ? " start=s;" : ";";
    EXPECT_EQ(run("proc zab data=small" + start + model + c.start + " run;", true), 1);
    lines after_block = log_body();
    const auto blank = std::find(after_block.rbegin(), after_block.rend(), " ");
    ASSERT_NE(blank, after_block.rend()) << log();
    after_block.erase(after_block.begin(), blank.base());
    EXPECT_EQ(after_block, c.note);
  }
  ::setenv("ZOQ_STANDIN_ERROR",
           "Argument to exp function too large\r\nM-step for BETA failed at iteration 1.", 1);
  EXPECT_EQ(run("proc zab data=small start=s;" + model + " run;", true), 1);
  EXPECT_TRUE(holds_lines(
      log_body(),
      {"ERROR: A regression on the covariates could not be fitted in the first iteration, from",
       "       the values of START=, before the fit had moved.",
       "NOTE: Start from OUTPARAM= of a fit of this model, remove the regression rows from",
       "      START= (they then start at 0), or use SEED.",
       "NOTE: The estimation's own lines, for a report to the maintainers:",
       "        Argument to exp function too large"}))
      << log();
  ::unsetenv("ZOQ_STANDIN_ERROR");

  // The library's own lines lead to the same note: every class of the GAMMA row fixed.
  write("data/r.csv",
        "PARAM,GROUP,VARIABLE,RESPCAT,ESTLC1,ESTLC2\nGAMMA,1,,,0,0\nRHO,1,u1,1,1,1\n"
        "RHO,1,u2,1,1,1\nRHO,1,u3,1,1,1\nRHO,1,u1,2,1,1\nRHO,1,u2,2,1,1\nRHO,1,u3,2,1,1\n"
        "RHO,1,u3,3,1,1\n");
  EXPECT_EQ(run("proc zab data=small start=s restrict=r;" + model + " run;"), 1);
  EXPECT_TRUE(holds_lines(log_body(), {" ", cases[1].note[0], cases[1].note[1]})) << log();

  // Before the fit, rows whose values the sets spanning rows cannot make sum to 1, named: u1 in
  // class 1 holds two sets that fill it, which u3 in class 1 holds beside a free cell.
  write("data/r2.csv",
        "PARAM,GROUP,VARIABLE,RESPCAT,ESTLC1,ESTLC2\nGAMMA,1,,,1,1\nRHO,1,u1,1,2,1\n"
        "RHO,1,u2,1,1,1\nRHO,1,u3,1,2,1\nRHO,1,u1,2,3,1\nRHO,1,u2,2,1,1\nRHO,1,u3,2,3,1\n"
        "RHO,1,u3,3,1,1\n");
  // The account comes first, naming the items, and says what to change; the estimation's own
  // lines follow for a report.
  EXPECT_EQ(run("proc zab data=small restrict=r2;" + model + " seed 1; run;"), 1);
  const lines unsettled = {
      "ERROR: Equality sets that span rows leave no values above 0 that sum to 1 in",
      "       the rho row of u1, class 1, group 1 and",
      "       the rho row of u3, class 1, group 1.",
      "       Change the fixed values or the equality sets of these rows.",
      "NOTE: The estimation's own lines, for a report to the maintainers:",
      "        Could not get info from rho_restrictions."};
  EXPECT_TRUE(holds_lines(log_body(), unsettled)) << log();
  EXPECT_EQ(log().find("A problem occurred"), std::string::npos) << log();
  EXPECT_EQ(log().find("get_info_from_rho_restriction"), std::string::npos) << log();
}

// A regression without a finite maximum: the account first, in the model's words, then what to
// change, then the estimation's own lines for a report. A ridge only where the fit moved: in
// the first iteration from START= the regression was fitted to what START= gave it, and the
// ERROR says so; nothing ran to infinity and nothing of the model is to change, so neither is
// spoken of, not even by the estimation's lines (their advice to add BETA PRIOR).
TEST_F(Messages, AnInfiniteCoefficientIsExplainedBeforeTheEstimationsLines) {
  use_data("small");
  use_data("zoq_small");
  write("data/s.csv",
        "PARAM,GROUP,VARIABLE,RESPCAT,ESTLC1,ESTLC2\nGAMMA,1,,,.5,.5\nRHO,1,u1,1,.8,.3\n"
        "RHO,1,u2,1,.7,.4\nRHO,1,u3,1,.6,.2\nRHO,1,u1,2,.2,.7\nRHO,1,u2,2,.3,.6\n"
        "RHO,1,u3,2,.3,.3\nRHO,1,u3,3,.1,.5\n");
  const std::string internal =
      "Non-positive total count for one or more\r\nresponse categories.\r\n"
      "OCCURRED IN: run_logit_model_threads in MOD logit_model\r\n";
  const std::string share =
      "The regression of class membership\r\nruns to an infinite coefficient: the probability "
      "of class 2 heads to 0\r\nwhatever the covariates (its share of the responses is 0).";
  const std::string separated =
      "The regression of class membership\r\nruns to an infinite coefficient: at some "
      "covariate values the probability of\r\nclass 2 heads to 0 (down to 3.0e-14).";
  const std::string ridge =
      "NOTE: From its start, this fit ran along a ridge of the regression named above: the";
  const lines share_ridge = {
      "ERROR: The regression of class membership",
      "       runs to an infinite coefficient: the probability of class 2 heads to 0"};
  const lines separated_ridge = {
      "ERROR: The regression of class membership",
      "       runs to an infinite coefficient: at some covariate values the probability of"};
  const struct {
    const std::string* account;
    bool start;  // START=, or SEED
    int iteration;
    lines error;  // the ERROR's first lines
    lines note;   // what follows the account
  } cases[] = {
      {&share, true, 1,
       {"ERROR: The regression of class membership could not be fitted in the first iteration,",
        "       from the values of START=, before the fit had moved. From those values, the",
        "       probability of class 2 heads to 0 whatever the covariates (its share of the",
        "       responses is 0)."},
       {"NOTE: Those values leave that class (almost) none of the responses, as a size of it next",
        "      to 0 does: give every class a probability well above 0 (0.01, say), start from",
        "      OUTPARAM= of a fit of this model, or use SEED."}},
      {&separated, true, 1,
       {"ERROR: The regression of class membership could not be fitted in the first iteration,",
        "       from the values of START=, before the fit had moved. From those values, at some",
        "       covariate values the probability of class 2 heads to 0 (down to 3.0e-14)."},
       {"NOTE: Start from OUTPARAM= of a fit of this model, remove the regression rows from",
        "      START= (they then start at 0), or use SEED."}},
      {&share, false, 1, share_ridge,
       {ridge, "      probability it names heads to 0 (or 1) and a coefficient to infinity, the"}},
      {&separated, true, 17, separated_ridge,
       {"      BETA PRIOR = 1; (a larger value if one is in use) keeps the coefficients finite",
        "      where the model without covariates keeps that probability above 0; leaving a",
        "      covariate out may also do.",
        "NOTE: The estimation's own lines, for a report to the maintainers:",
        "        Non-positive total count for one or more"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(*c.account + (c.start ? " START= " : " SEED ") + std::to_string(c.iteration));
    const std::string tail = "OCCURRED IN: mstep_beta in MOD estimation\r\nM-step for BETA failed at "
                             "iteration " + std::to_string(c.iteration) + ".\r\nCould not fit logit "
                             "model. We suggest\r\nusing the BETA PRIOR statement.";
    ::setenv("ZOQ_STANDIN_ERROR", (internal + *c.account + "\r\n" + tail).c_str(), 1);
    EXPECT_EQ(run(std::string("proc zab data=small") + (c.start ? " start=s;" : ";") +
                      " items u1-u3; categories 2 2 3; nclass 2; covariates x1;" +
                      (c.start ? "" : " seed 1;") + " run;",
                  true),
              1);
    const lines body = log_body();
    EXPECT_TRUE(holds_lines(body, c.error)) << log();
    EXPECT_TRUE(holds_lines(body, c.note)) << log();
    const bool moved = !c.start || c.iteration > 1;
    EXPECT_EQ(log().find("ridge") != std::string::npos, moved) << log();
    // From START= nothing ran to infinity, and nothing of the model is to change.
    for (const char* said : {"infinite coefficient", "BETA PRIOR"})
      EXPECT_EQ(log().find(said) != std::string::npos, moved) << said << "\n" << log();
    EXPECT_TRUE(holds_lines(body, {"NOTE: The estimation's own lines, for a report to the "
                                   "maintainers:",
                                   "        Non-positive total count for one or more"}))
        << log();
  }
  // PROC ZOQ speaks of statuses, and lists the REFERENCE2 codes that fit every row the
  // estimation found heading to 0 without covariates, the step's other codes kept.
  ::setenv("ZOQ_STANDIN_ERROR",
           (internal +
            "The regression of the transitions from status 2 at time 1\r\nruns to an infinite "
            "coefficient: the probability of status 1 at time 2\r\nheads to 0 whatever the "
            "covariates (its share of the responses is 1.0e-40).\r\n"
            "OCCURRED IN: mstep_tau_beta in MOD estimation\r\n"
            "Rows heading to 0 (transition/status): 1/2 2/2\r\n"
            "OCCURRED IN: mstep_tau_beta in MOD estimation\r\n"
            "M-step for TAU BETA failed at iteration 1.")
               .c_str(),
           1);
  EXPECT_EQ(run("proc zoq data=zoq_small; items a1 b1 a2 b2 a3 b3; categories 2 3; ntimes 3;"
                " nstatus 2; covariates2 x x; reference2 1 2 2 1; seed 1; run;",
                true),
            1);
  EXPECT_TRUE(holds_lines(log_body(),
                          {"      For every row whose status heads to 0 in these estimates (2), "
                           "write:",
                           "        REFERENCE2 1 0 2 0;"}))
      << log();
  EXPECT_NE(log().find("otherwise fit fewer statuses, or"), std::string::npos) << log();
  EXPECT_EQ(log().find("Rows heading to 0"), std::string::npos) << log();
  for (const std::string& line : without_banners(log()))
    EXPECT_EQ(line.find("class"), std::string::npos) << line;
  // The same rows from START= in the first iteration (values of a fit without covariates,
  // where no one leaves a status): the START= advice, and the REFERENCE2 codes all the same,
  // which no start makes needless where the data have no such move.
  std::string zoq_start = "PARAM,GROUP,VARIABLE,TIME,STATUS,RESPCAT,ESTLS1,ESTLS2\nDELTA,1,,1,,,.5,.5\n";
  for (int t = 1; t <= 2; ++t)
    for (int st = 1; st <= 2; ++st)
      zoq_start += "TAU,1,," + std::to_string(t) + "," + std::to_string(st) + ",,.5,.5\n";
  for (int t = 1; t <= 3; ++t)
    for (int r = 1; r <= 3; ++r)
      for (const char* item : {"A", "B"}) {
        if (*item == 'A' && r == 3) continue;
        zoq_start += std::string("RHO,1,") + item + std::to_string(t) + "," + std::to_string(t) +
                     ",," + std::to_string(r) + (*item == 'A' ? ",.5,.5\n" : ",.3,.4\n");
      }
  write("data/zst.csv", zoq_start);
  EXPECT_EQ(run("proc zoq data=zoq_small start=zst; items a1 b1 a2 b2 a3 b3; categories 2 3;"
                " ntimes 3; nstatus 2; covariates2 x x; reference2 1 2 2 1; run;",
                true),
            1);
  EXPECT_TRUE(holds_lines(log_body(),
                          {"ERROR: The regression of the transitions from status 2 at time 1 could "
                           "not be fitted in",
                           "       the first iteration, from the values of START=, before the fit "
                           "had moved. From"}))
      << log();
  EXPECT_TRUE(holds_lines(log_body(),
                          {"      For every row whose status heads to 0 in these estimates (2), "
                           "write:",
                           "        REFERENCE2 1 0 2 0;"}))
      << log();
  EXPECT_EQ(log().find("Rows heading to 0"), std::string::npos) << log();

  // Rows that equality sets cannot fill, in a status model: items by their variables at the
  // time named, and no class; the load's refusal where its search could not tell, alike. The
  // account says what to change: nothing else follows.
  struct unfilled_case {
    const char* error;
    lines account;
  };
  const unfilled_case unfilled[] = {
      {"Equality sets that span rows leave no values above 0 that sum to 1 in\r\n"
       "the item-response row of item 2, status 1, time 2, class 1, group 1 and\r\n"
       "the delta row of class 1, group 1.\r\n"
       "Change the fixed values or the equality sets of these rows.\r\n"
       "OCCURRED IN: get_info_from_big_rho_restriction in MOD estimation",
       {"ERROR: Equality sets that span rows leave no values above 0 that sum to 1 in",
        "       the item-response row of B2, status 1, time 2, group 1 and",
        "       the delta row of group 1.",
        "       Change the fixed values or the equality sets of these rows."}},
      {"Equality sets that span rows may leave no values above 0 that sum to 1 in\r\n"
       "the item-response row of item 2, status 1, time 2, class 1, group 1 (the search for "
       "such values could not tell).\r\n"
       "Change the fixed values or the equality sets of this row.\r\n"
       "OCCURRED IN: get_info_from_big_rho_restriction in MOD estimation",
       {"ERROR: Equality sets that span rows may leave no values above 0 that sum to 1 in",
        "       the item-response row of B2, status 1, time 2, group 1 (the search for such "
        "values could not tell).",
        "       Change the fixed values or the equality sets of this row."}},
  };
  for (const unfilled_case& c : unfilled) {
    ::setenv("ZOQ_STANDIN_ERROR", c.error, 1);
    EXPECT_EQ(run("proc zoq data=zoq_small; items a1 b1 a2 b2 a3 b3; categories 2 3; ntimes 3;"
                  " nstatus 2; seed 1; run;",
                  true),
              1);
    EXPECT_TRUE(holds_lines(log_body(), c.account)) << log();
    EXPECT_EQ(log().find("for a report"), std::string::npos) << log();
    EXPECT_EQ(log().find("Common causes"), std::string::npos) << log();
  }
  ::unsetenv("ZOQ_STANDIN_ERROR");
}

// RESTRICT= codes that are no codes are refused where they are read, naming the row; the
// estimation's own lines on labels are followed by what they mean in RESTRICT=.
TEST_F(Messages, EachFaultOfRestrictionCodesGetsItsLines) {
  use_data("small");
  use_data("zoq_small");
  // Every code 1 but the rows given, by their place among the data set's rows (0 first).
  auto codes = [&](const std::string& name, const std::string& header, const lines& places,
                   const std::map<size_t, std::string>& values) {
    std::string text = header;
    for (size_t i = 0; i < places.size(); ++i)
      text += places[i] + (values.count(i) != 0 ? values.at(i) : "1,1") + "\n";
    write("data/" + name + ".csv", text);
  };
  const std::string zab_header = "PARAM,GROUP,VARIABLE,RESPCAT,ESTLC1,ESTLC2\n";
  auto zab_places = [](int groups) {
    lines rows;
    for (int g = 1; g <= groups; ++g) rows.push_back("GAMMA," + std::to_string(g) + ",,,");
    for (int g = 1; g <= groups; ++g)
      for (const char* r : {"u1,1", "u2,1", "u3,1", "u1,2", "u2,2", "u3,2", "u3,3"})
        rows.push_back("RHO," + std::to_string(g) + "," + r + ",");
    return rows;
  };
  lines zoq_places = {"DELTA,1,,1,,,"};
  for (const char* tau : {"1,1", "1,2", "2,1", "2,2"})
    zoq_places.push_back(std::string("TAU,1,,") + tau + ",,");
  for (int t = 1; t <= 3; ++t)
    for (int r = 1; r <= 3; ++r)
      for (const char* item : {"A", "B"})
        if (*item == 'B' || r < 3)
          zoq_places.push_back(std::string("RHO,1,") + item + std::to_string(t) + "," +
                               std::to_string(t) + ",," + std::to_string(r) + ",");
  const std::string zoq_header = "PARAM,GROUP,VARIABLE,TIME,STATUS,RESPCAT,ESTLS1,ESTLS2\n";
  codes("half", zab_header, zab_places(1), {{1, "-0.5,1"}});
  codes("huge", zab_header, zab_places(1), {{1, "3000000000,1"}, {2, "4000000000,1"}});
  codes("zneg", zoq_header, zoq_places, {{2, "1,-1"}});
  codes("kinds", zab_header, zab_places(1), {{0, "2,1"}, {1, "2,1"}});
  codes("groupone", zab_header, zab_places(2), {{2, "2,1"}, {3, "2,1"}});
  codes("timeone", zoq_header, zoq_places, {{5, "2,1"}, {6, "2,1"}});
  const std::string zab = " items u1-u3; categories 2 2 3; nclass 2; seed 1;";
  const std::string zoq = " items A1 B1 A2 B2 A3 B3; categories 2 3; nstatus 2; ntimes 3; seed 1;";
  const struct {
    std::string program;
    lines held;  // consecutive lines of the log, before the step's last note
  } cases[] = {
      // A fraction is cut to the whole number below: -0.5 is -1, not 0 (which would fix it).
      {"proc zab data=small restrict=half;" + zab,
       {"ERROR: The RHO row at observation 2 of the RESTRICT data set holds -0.5 in column 5.",
        "ERROR: Restriction codes must be 0 or more."}},
      // Two labels used once each, not one set of both.
      {"proc zab data=small restrict=huge;" + zab,
       {"ERROR: The RHO row at observation 2 of the RESTRICT data set holds 3000000000 in column 5.",
        "ERROR: Restriction codes must be at most 2147483647."}},
      {"proc zoq data=zoq_small restrict=zneg;" + zoq,
       {"ERROR: The TAU row at observation 3 of the RESTRICT data set holds -1 in column 8.",
        "ERROR: Restriction codes must be 0 or more."}},
      // Label 2 on a GAMMA value and a RHO value: once in each kind.
      {"proc zab data=small restrict=kinds;" + zab,
       {"        Equality number must appear at least twice."}},
      {"proc zab data=small restrict=kinds;" + zab,
       {"NOTE: An equality label (code 2 and above) of RESTRICT= is used by one value only. A "
        "label holds",
        "      values of one kind equal (GAMMA or RHO; in PROC ZOQ DELTA, TAU or RHO), never across "
        "kinds:",
        "      give each label to two or more values of the same kind."}},
      {"proc zab data=small restrict=groupone; groups g; measurement group;" + zab,
       {"        Rho must be equal across strata."}},
      {"proc zab data=small restrict=groupone; groups g; measurement group;" + zab,
       {"NOTE: With MEASUREMENT GROUP every group has the item-response probabilities of group 1: "
        "the RHO",
        "      rows of RESTRICT= must give every group the codes of group 1 (a label on group 1's "
        "rows only",
        "      is refused)."}},
      {"proc zoq data=zoq_small restrict=timeone; measurement time;" + zoq,
       {"NOTE: With MEASUREMENT TIME every time has the item-response probabilities of time 1: the "
        "RHO",
        "      rows of RESTRICT= must give every time the codes of time 1 (codes given at time 1 "
        "only are",
        "      refused)."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    EXPECT_EQ(run(c.program + " run;\n"), 1);
    EXPECT_TRUE(holds_lines(log_body(), c.held)) << log();
  }
}

// Models that run, or would run, but are not what the user meant: a variable listed twice, a
// model with more parameters than its table has free cells, a declared category nobody chose.
// A log with an error ends the run with status 1, one with warnings only with 0.
TEST_F(Messages, EachModelNotMeantGetsItsLines) {
  use_data("small");
  use_data("zoq_small");
  const std::string zoq = "proc zoq data=zoq_small; items A1 B1 A2 B2 A3 B3; nstatus 2; ntimes 3;"
                          " seed 1;";
  const std::string read_small = "NOTE:  6 observations read.";
  const std::string skipped_small = "NOTE: 1 observations were skipped because they were missing all items.";
  const std::string not_meant_categories[] = {
      "WARNING: No observation analysed gave these answers, which CATEGORIES declares:",
      "          CATEGORIES may be wrong. These categories have no answer to estimate their",
      "          probabilities from, yet count as parameters in AIC, BIC and the degrees of freedom."};
  // The real library: the counts of the fit decide.
  const slip with_library[] = {
      {"proc zab data=small; items u1 u2; categories 2 2; nclass 3; seed 1; run;\n",
       {read_small, skipped_small,
        "WARNING: The model is not identified: it has 8 parameters to estimate and the table of",
        "          response patterns only 3 free cells (degrees of freedom -5), so other",
        "          estimates fit these data as well. No standard errors are computed.",
        "          Fit fewer classes, or restrict parameters (RESTRICT=).",
        "          Please see docs/messages.md in the users' guide for details.",
        "NOTE: PROC ZAB ended with return code 0."}},
  };
  // The stand-in: these lines come before the fit, or instead of it.
  const slip with_standin[] = {
      {"proc zab data=small; items u1-u3 u2; categories 2 2 3 2; nclass 2; seed 1; run;\n",
       {"ERROR: Line 1, column 34: variable u2 is named twice in the ITEMS statement; name each "
        "variable once",
        "NOTE: PROC ZAB ended with return code 3000."}},
      {zoq + " categories 2 3; covariates2 Z1 Z1 Z2 Z3; run;\n",
       {"ERROR: COVARIATES2 names Z1 twice for transition 1; each transition's variables must "
        "differ.",
        "NOTE: PROC ZOQ ended with return code 3000."}},
      {"proc zab data=small; items u1 u2 u3; categories 3 2 3; nclass 2; seed 1; run;\n",
       {read_small, skipped_small, not_meant_categories[0], "          category 3 of u1",
        not_meant_categories[1], not_meant_categories[2], "NOTE: PROC ZAB ended with return code 0."}},
      // A category counts as chosen at any time; the item is named at every time.
      {zoq + " categories 3 4; run;\n",
       with_items({"NOTE:  7 observations read.", "NOTE:  1 had all missing item data.",
                   not_meant_categories[0], "          category 3 of A1, A2, A3",
                   "          category 4 of B1, B2, B3", not_meant_categories[1],
                   not_meant_categories[2], "NOTE: PROC ZOQ ended with return code 0."})},
  };
  auto check = [&](const slip& c, bool standin) {
    SCOPED_TRACE(c.program);
    const bool error = std::any_of(c.log.begin(), c.log.end(),
                                   [](const std::string& l) { return l.rfind("ERROR", 0) == 0; });
    EXPECT_EQ(run(c.program, standin), error ? 1 : 0);
    EXPECT_EQ(without_banners(log()), c.log);
  };
  for (const slip& c : with_library) check(c, false);
  for (const slip& c : with_standin) check(c, true);
}

// What a step finds in the data directory that is not a data set it can use: said in the log,
// with what stands where, before the step's own lines.
TEST_F(Messages, TheDataDirectorySaysWhatItFoundThere) {
  namespace fs = std::filesystem;
  const fs::path data = dir_ / "data";
  const fs::path journal = data / ".zhost-journal";
  const std::string step =
      "proc zab data=small outparam=p noprint; items u1-u3; categories 2 2 3; nclass 2; seed 1; "
      "run;\n";
  const struct {
    void (*make)(const fs::path& data);
    lines log;
  } cases[] = {
      {[](const fs::path& d) {
         fs::remove(d / "small.meta.csv");
         ASSERT_EQ(::mknod((d / "small.meta.csv").c_str(), S_IFSOCK | 0600, 0), 0);
       },
       {"ERROR: Line 1, column 15: data set SMALL cannot be read: " +
        (data / "small.meta.csv").string() + " is not a regular file"}},
      // A symbolic link that leads to no file, or round in a loop, holds the sidecar's name:
      // the data set is not read with guessed types.
      {[](const fs::path& d) {
         fs::remove(d / "small.meta.csv");
         fs::create_symlink(d / "gone.meta.csv", d / "small.meta.csv");
       },
       {"ERROR: Line 1, column 15: data set SMALL cannot be read: " +
        (data / "small.meta.csv").string() + " is a symbolic link that leads to no file"}},
      {[](const fs::path& d) {
         fs::remove(d / "small.meta.csv");
         fs::create_symlink("small.meta.csv", d / "small.meta.csv");
       },
       {"ERROR: Line 1, column 15: data set SMALL cannot be read: " +
        (data / "small.meta.csv").string() + " is a symbolic link that leads to no file"}},
      // A socket at the journal's name is no journal, as a pipe is not: it stays, and is said.
      {[](const fs::path& d) {
         ASSERT_EQ(::mknod((d / ".zhost-journal").c_str(), S_IFSOCK | 0600, 0), 0);
       },
       {"WARNING: " + journal.string() + " is not a regular file; it is left as it stands, and no "
        "step can write to the data directory until it is removed.",
        "NOTE:  6 observations read."}},
      {[](const fs::path& d) {
         zoq::host::testing::write_text_file(d / ".zhost-journal", "");
         fs::resize_file(d / ".zhost-journal", 2 << 20);
       },
       {"WARNING: " + journal.string() + " is no commit journal: it holds 2097152 bytes, where a "
        "journal holds a few lines; it is left as it stands, and no step can write to the data "
        "directory until it is removed."}},
      {[](const fs::path& d) {
         zoq::host::testing::write_text_file(d / ".zhost-journal", "small.csv\t-\n");
       },
       {"WARNING: An unfinished commit in a journal of an earlier version of zhost names the data "
        "set SMALL but not the file it made; SMALL is left as it stands."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log[0]);
    fs::remove_all(data);
    fs::create_directories(data);
    use_data("small");
    c.make(data);
    run(step, true);
    EXPECT_TRUE(holds_lines(without_banners(log()), c.log)) << log();
  }
}

}  // namespace
