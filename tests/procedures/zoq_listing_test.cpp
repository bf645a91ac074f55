// Whole steps of PROC ZOQ through zhost with the stand-in library (estimates equal the starting
// values, so a START= data set fixes every printed number): log, listing and output data sets
// compared with files blessed by hand.
#include "tests/procedures/blessed.h"
#include "tests/procedures/zab_test_support.h"

namespace {

using ZoqStep = zoq::testing::zhost_run;

// Column metadata shared by the START= and RESTRICT= data sets: one row per column, giving name,
// type and length, in the same order as the eight header fields of start_rows and restrict_rows.
// PARAM is character of length 10 and VARIABLE character of length 32. Every other column is
// numeric of length 8.
const char* kLayoutMeta =
    "name,type,length,label,format\n"
    "PARAM,character,10,,\nGROUP,numeric,8,,\nVARIABLE,character,32,,\nTIME,numeric,8,,\n"
    "STATUS,numeric,8,,\nRESPCAT,numeric,8,,\nESTLS1,numeric,8,,\nESTLS2,numeric,8,,\n";

// Two statuses, three times, items A (2 categories) and B (3), two groups, time-1 covariates X
// and Z5: delta (0.6, 0.4) and tau (0.9, 0.1 | 0.2, 0.8) in group 1, so the prevalences run
// 0.6, 0.62, 0.634.
std::string start_rows() {
  // Eight columns: six key columns, then ESTLS1 and ESTLS2, one estimate per status in the order
  // of the statuses.
  std::string s = "PARAM,GROUP,VARIABLE,TIME,STATUS,RESPCAT,ESTLS1,ESTLS2\n";
  // Group 1's DELTA, (0.6, 0.4), is the time-1 prevalence behind the listing lines checked in the
  // test. Group 2 gets (0.5, 0.5). VARIABLE, STATUS and RESPCAT stay empty for DELTA rows.
  s += "DELTA,1,,1,,,0.6,0.4\nDELTA,2,,1,,,0.5,0.5\n";
  // Each group gets three DELTA_BETA rows: one with an empty VARIABLE, then one for X and one for
  // Z5. Each row fills only ESTLS2 (-1, 0.5, 0.25) and leaves ESTLS1 empty.
  for (int g = 1; g <= 2; ++g)
    s += "DELTA_BETA," + std::to_string(g) + ",,1,,,,-1\nDELTA_BETA," + std::to_string(g) +
         ",X,1,,,,0.5\nDELTA_BETA," + std::to_string(g) + ",Z5,1,,,,0.25\n";
  // Three times give two transitions, t = 1 and 2, and STATUS is the from-status. From status 1
  // the row is (0.9, 0.1), from status 2 it is (0.2, 0.8). For group 1, time 2 gives 0.6*0.9 +
  // 0.4*0.2 = 0.62, and time 3 gives 0.62*0.9 + 0.38*0.2 = 0.634.
  for (int g = 1; g <= 2; ++g)
    for (int t = 1; t <= 2; ++t)
      s += "TAU," + std::to_string(g) + ",," + std::to_string(t) + ",1,,0.9,0.1\nTAU," +
           std::to_string(g) + ",," + std::to_string(t) + ",2,,0.2,0.8\n";
  // Each entry is "item letter, category, estimate for status 1, estimate for status 2". Within
  // each status an item's categories sum to 1: A gives 0.7 + 0.3 and 0.2 + 0.8, B gives 0.6 + 0.3
  // + 0.1 and 0.1 + 0.3 + 0.6.
  const char* rho[] = {"A,1,0.7,0.2", "B,1,0.6,0.1", "A,2,0.3,0.8", "B,2,0.3,0.3", "B,3,0.1,0.6"};
  for (int g = 1; g <= 2; ++g)
    for (int t = 1; t <= 3; ++t)
      for (const char* r : rho) {
        // The split by fixed offsets assumes a one-character item letter and a one-character
        // category.
        std::string v = r;
        // The time is appended to the letter to form the ITEMS name, so "A" at t = 2 becomes A2.
        const std::string item = v.substr(0, 1) + std::to_string(t);
        const std::string rest = v.substr(2);
        // Example: rest "1,0.7,0.2" gives cat "1" and est "0.7,0.2". With g = 1 and t = 1 the row
        // is "RHO,1,A1,1,,1,0.7,0.2", with STATUS left empty.
        const std::string cat = rest.substr(0, 1), est = rest.substr(2);
        s += "RHO," + std::to_string(g) + "," + item + "," + std::to_string(t) + ",," + cat + "," +
             est + "\n";
      }
  return s;
}

// Codes: the second transition of group 1 fixed, two rho cells held equal.
std::string restrict_rows() {
  // Same header as start_rows, so the same kLayoutMeta serves both data sets. Here ESTLS1 and
  // ESTLS2 hold codes, not estimates.
  std::string s = "PARAM,GROUP,VARIABLE,TIME,STATUS,RESPCAT,ESTLS1,ESTLS2\n";
  // The DELTA rows carry codes 1,1 for group 1 and 0,1 for group 2.
  s += "DELTA,1,,1,,,1,1\nDELTA,2,,1,,,0,1\n";
  // Each row (group, transition, from-status) gets codes 1,1, except the two rows of group 1's
  // second transition, which get 0,0. The empty field before the codes is RESPCAT.
  for (int g = 1; g <= 2; ++g)
    for (int t = 1; t <= 2; ++t)
      for (int from = 1; from <= 2; ++from)
        s += "TAU," + std::to_string(g) + ",," + std::to_string(t) + "," + std::to_string(from) +
             (g == 1 && t == 2 ? ",,0,0\n" : ",,1,1\n");
  // Per time the rows (item, category) run A/1, B/1, A/2, B/2, B/3.
  const char* rho[] = {"A,,1,", "B,,1,", "A,,2,", "B,,2,", "B,,3,"};
  // r.substr(1) supplies the empty STATUS, the category and a trailing comma. With k = 1, g = 1
  // and t = 2 the row is "RHO,1,A2,2,,1,2,2". Only the A/category-1 row of each group and time
  // gets code 2 in both status columns; every other row gets 1,1.
  for (int g = 1; g <= 2; ++g)
    for (int t = 1; t <= 3; ++t)
      for (int k = 1; k <= 5; ++k) {
        const std::string r = rho[k - 1];
        s += "RHO," + std::to_string(g) + "," + r.substr(0, 1) + std::to_string(t) + "," +
             std::to_string(t) + r.substr(1) + (k == 1 ? "2,2\n" : "1,1\n");
      }
  return s;
}

// Looks up the blessed file by name under the expected folder of ZOQ_PROCEDURE_DATA and compares
// the text with it.
void expect_blessed(const std::string& name, const std::string& text) {
  zoq::testing::expect_blessed_file(std::filesystem::path(ZOQ_PROCEDURE_DATA) / "expected" / name,
                                    text);
}

TEST_F(ZoqStep, GroupsCovariatesRestrictionsAndEveryOutput) {
  use_data("zoq_small");
  // The extra rows are appended to the copy placed by use_data, which is read back and rewritten
  // at the same path.
  write("data/zoq_small.csv", read("data/zoq_small.csv") + zoq::testing::kZoqSmallMoreRows);
  write("data/zst.csv", start_rows());
  write("data/zst.meta.csv", kLayoutMeta);
  write("data/zrs.csv", restrict_rows());
  write("data/zrs.meta.csv", kLayoutMeta);
  ::setenv("ZOQ_STANDIN_RESULTS", "status=2/-1", 1);
  // ASSERT_EQ ends the test on a nonzero return, so the blessed comparisons never run against a
  // failed step; the log is printed to explain the failure.
  ASSERT_EQ(run("proc zoq data=zoq_small start=zst restrict=zrs outparam=op outest=oe outpost=pp "
                "verbose_output;\n"
                "  id ID; items A1--B3; ntimes 3; nstatus 2; categories 2 3;\n"
                "  covariates1 X Z5; covariates2 Z1 Z2; reference2 1 0 2 2;\n"
                "  groups G; groupnames young old; measurement group; freq F; beta prior = 1;\n"
                "run;",
                true),
            0)
      << log();
  // The listing must show the group-1 prevalences traced from the START= values: 0.62/0.38 at time
  // 2 and 0.634/0.366 at time 3.
  EXPECT_NE(listing().find("  Time  2     :       0.6200     0.3800"), std::string::npos);
  EXPECT_NE(listing().find("  Time  3     :       0.6340     0.3660"), std::string::npos);
  // The log, the listing and every output data set named in the PROC statement are each compared
  // in full with a blessed file.
  expect_blessed("zoq_groups.log", log());
  expect_blessed("zoq_groups.lst", listing());
  expect_blessed("zoq_groups_outparam.csv", read("data/op.csv"));
  expect_blessed("zoq_groups_outest.csv", read("data/oe.csv"));
  expect_blessed("zoq_groups_outpost.csv", read("data/pp.csv"));
}

TEST_F(ZoqStep, BinaryCodingsEqualAcrossTime) {
  use_data("zoq_small");
  ::setenv("ZOQ_STANDIN_RESULTS", "converged=0", 1);
  // No START= here, so SEED supplies the start. NOBETATEST is given and OUTPOST= is not, so only
  // the log, listing, OUTPARAM= and OUTEST= are compared.
  ASSERT_EQ(run("proc zoq data=zoq_small nobetatest outparam=op outest=oe;\n"
                "  items A1--B3; ntimes 3; nstatus 3; categories 2 3;\n"
                "  covariates1 X; binary1 2; covariates2 Z1 Z2; binary2 2 0 1 3 3 1;\n"
                "  measurement time; seed 2147483398;\n"
                "run;",
                true),
            0)
      << log();
  expect_blessed("zoq_binary.log", log());
  expect_blessed("zoq_binary.lst", listing());
  expect_blessed("zoq_binary_outparam.csv", read("data/op.csv"));
  expect_blessed("zoq_binary_outest.csv", read("data/oe.csv"));
}

TEST_F(ZoqStep, NoCovariatesWithFitStatistics) {
  use_data("zoq_small");
  // Neither covariate statement appears, so only the listing and OUTEST= are compared with blessed
  // files.
  ASSERT_EQ(run("proc zoq data=zoq_small outest=oe;\n"
                "  items A1--B3; ntimes 3; nstatus 2; categories 2 3; seed 11;\n"
                "run;",
                true),
            0)
      << log();
  expect_blessed("zoq_plain.lst", listing());
  expect_blessed("zoq_plain_outest.csv", read("data/oe.csv"));
}

// The notes under the significance tests, as in PROC ZAB but without a log to point to.
TEST_F(ZoqStep, NotesOnTheRefitsOfTheCovariateTests) {
  use_data("zoq_small");
  ::setenv("ZOQ_STANDIN_RESULTS", "test_seed=77/0,test_ll=-101/-99", 1);
  // Two COVARIATES1 variables mean each has its own significance test, and each test can carry its
  // own note.
  ASSERT_EQ(run("proc zoq data=zoq_small;\n"
                "  items A1--B3; ntimes 3; nstatus 2; categories 2 3; seed 5;\n"
                "  covariates1 X Z5;\n"
                "run;",
                true),
            0)
      << log();
  const std::string text = listing();
  // The note for X reports the seed of the refit's best start.
  EXPECT_NE(text.find("Note:  Without X the best fit was reached from a random start (seed = 77), "
                      "not from the full model's estimates."),
            std::string::npos)
      << text;
  // The note for Z5 reports a refit log-likelihood above the full model's, with the change in 2*LL
  // set to 0.
  EXPECT_NE(text.find("Note:  Without Z5 the log-likelihood is higher than the full model's; the "
                      "change in 2*LL is set to 0."),
            std::string::npos);
  // These two checks make each note name only its own covariate: the random-start note never
  // appears for Z5, and the log-likelihood note never appears for X.
  EXPECT_EQ(text.find("Without X the log-likelihood"), std::string::npos);
  EXPECT_EQ(text.find("Without Z5 the best fit"), std::string::npos);
}

}  // namespace
