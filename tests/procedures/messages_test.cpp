// Programs a new user gets wrong, and the whole log that answers each: what went wrong, where,
// and what to write instead.
#include "tests/procedures/zab_test_support.h"

namespace {

using Messages = zoq::testing::zhost_run;
using lines = std::vector<std::string>;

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

TEST_F(Messages, EachSlipGetsTheLinesThatSayWhatToDo) {
  use_data("small");
  use_data("zoq_small");
  // One bad cell, observation 2, met by the host (a text where a statement needs numbers) and by
  // the procedure (an answer out of range): both name it alike.
  write("data/cells.csv", "id,u1,u2,g\n1,1,2,1\n2,7,1,x\n3,2,2,1\n");
  write("data/huge.csv", "id,u1,u2\n1,1,2\n2,1e999,1\n");
  const std::string zab = " items u1-u3; categories 2 2 3; nclass 2; seed 1; run;\n";
  const std::string zoq = " items A1 B1 A2 B2 A3 B3; categories 2 3; nstatus 2; ntimes 3; seed 1; run;\n";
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
        "ERROR: ITEM 1 has value 7.000000 for observation 2.",
        "ERROR: Value should be an integer from 1 to 2.",
        "NOTE: PROC ZAB ended with return code 3000."}},
      {"proc zab data=huge; items u1 u2; categories 2 2; nclass 2; seed 1; run;\n",
       {"ERROR: Line 1, column 15: huge.csv, observation 2: the value '1e999' of variable u1 is "
        "not a finite number",
        "NOTE: PROC ZAB ended with return code 3000."}},
  };
  for (const slip& c : cases) {
    SCOPED_TRACE(c.program);
    EXPECT_EQ(run(c.program, true), 1);
    EXPECT_EQ(without_banners(log()), c.log);
  }
}

}  // namespace
