// START= and RESTRICT= data sets of ZAB read through the real host: placement of the rows into
// starting values and restriction codes, and every refusal with its exact log lines.
#include "procedures/zab/zab_start.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/procedures_io/harness.h"

namespace {

using zoq::proc::row_table;
using zoq::testing::host_step;
using namespace zoq::zab;

// Two classes, two groups, one covariate, items of 2 and 3 categories: 2 GAMMA rows, 4 BETA rows,
// 2 x (2 + 3) RHO rows.
const int32_t kCategories[] = {2, 3};
// Item names that the reader compares against the VARIABLE of each RHO row when shape(true) is
// used; names match without regard to case, as the last order case shows.
const std::string_view kItemNames[] = {"u1", "u2"};
const std::string_view kCovNames[] = {"age"};
// With names the VARIABLE column is compared too.
zab_start_shape shape(bool names = false) {
  zab_start_shape s{2, 2, 1, 2, 3, kCategories};
  // Only the reader gets the names; read_and_place always hands the placing calls shape() without
  // them, so names change which rows are refused but never where values go.
  if (names) {
    s.item_names = kItemNames;
    s.cov_names = kCovNames;
  }
  return s;
}

// Types for the six columns of kStartRows. Declaring VARIABLE as character matters where it is
// blank in every row: without this file the host infers types, and the "numeric VARIABLE" case
// shows such a column counted among the numeric variables.
const char* kMeta =
    "name,type,length,label,format\n"
    "PARAM,character,8,,\nGROUP,numeric,8,,\nVARIABLE,character,32,,\nRESPCAT,numeric,8,,\n"
    "ESTLC1,numeric,8,,\nESTLC2,numeric,8,,\n";

// Kinds interleaved, the second group's GAMMA row last, a BETA row with the reference class
// missing (as OUTPARAM= writes it).
const char* kStartRows =
    "PARAM,GROUP,VARIABLE,RESPCAT,ESTLC1,ESTLC2\n"
    "GAMMA,1,,,0.6,0.4\n"
    "RHO,1,u1,1,0.01,0.51\n"
    "RHO,1,u2,1,0.02,0.52\n"
    "BETA,1,,,,-1.5\n"
    "beta,1,age,,,0.25\n"
    "RHO,1,u1,2,0.03,0.53\n"
    "RHO,1,u2,2,0.04,0.54\n"
    "RHO,1,u2,3,0.05,0.55\n"
    "BETA,2,,,,-2.5\n"
    "BETA,2,age,,,0.75\n"
    "RHOS,2,u1,1,0.06,0.56\n"
    "RHO,2,u2,1,0.07,0.57\n"
    "RHO,2,u1,2,0.08,0.58\n"
    "RHO,2,u2,2,0.09,0.59\n"
    "RHO,2,u2,3,0.10,0.60\n"
    "GAMMAS,2,,,0.3,0.7\n";

// Output cells of one placement, pre-filled with -1.0 for values and 1 for codes so a test can
// tell written cells from untouched ones. The sizes are gamma 2 classes x 2 groups, beta 2
// coefficients x 2 classes x 2 groups, and rho 2 items x 2 classes x 3 categories x 2 groups.
struct placed {
  std::vector<double> gamma = std::vector<double>(2 * 2, -1.0);
  std::vector<double> beta = std::vector<double>(2 * 2 * 2, -1.0);
  std::vector<double> rho = std::vector<double>(2 * 2 * 3 * 2, -1.0);
  std::vector<int32_t> gamma_codes = std::vector<int32_t>(2 * 2, 1);
  std::vector<int32_t> rho_codes = std::vector<int32_t>(2 * 2 * 3 * 2, 1);
  // Stays -1 when the step ends inside read_zab_start_rows, which is how the refusal tests see
  // that the read never returned.
  int64_t beta_rows = -1;
};

// Reads one data set (START= or RESTRICT=) of the step and places it.
host_step::body read_and_place(int32_t mode, placed& out, bool names = false) {
  // mode and names are copied into the closure but out is captured by reference, and step.run
  // calls the body later, so the placed object must outlive the run.
  return [mode, &out, names](const host_services& host, const host_options* o) {
    const int32_t option =
        mode == zoq::proc::kReadStart ? zoq::testing::kStart : zoq::testing::kRestrict;
    row_table tables[kZabRowKinds];
    // The return is the number of BETA rows read: 4 for kStartRows in either mode, and 0 for a
    // file without BETA rows.
    out.beta_rows = read_zab_start_rows(host, host.option_pointer(o, option),
                                        host.option_entry(o, option), mode, shape(names), tables);
    // START= fills the estimates; RESTRICT= fills only the gamma and rho codes, so out.beta keeps
    // its -1s in restriction runs.
    if (mode == zoq::proc::kReadStart)
      place_zab_start_values(tables, shape(), out.gamma.data(), out.beta.data(), out.rho.data());
    else
      place_zab_restrictions(tables, shape(), out.gamma_codes.data(), out.rho_codes.data());
  };
}

// rho(item, class, category, group), all 1-based, as the flat arrays lay it out.
size_t rho_at(int j, int c, int r, int g) {
  // Item varies fastest, then class, category and group. For example, rho_at(2, 1, 3, 2) = 1 + 2 *
  // (0 + 2 * (2 + 3 * 1)) = 21, and the last cell rho_at(2, 2, 3, 2) is 23, the end of the
  // 24-element arrays.
  return (j - 1) + 2 * ((c - 1) + 2 * ((r - 1) + 3 * (g - 1)));
}

// Rows mix kinds and PARAM spellings ('beta', 'RHOS', 'GAMMAS'); each kind fills its cells by its
// own row order, so the GAMMAS row lands in group 2 although it is the file's last row.
TEST(ZabStartFile, RowsOfEachKindFillTheirCellsInDataSetOrder) {
  host_step step;
  step.write_file("st.csv", kStartRows);
  step.write_file("st.meta.csv", kMeta);
  placed p;
  ASSERT_EQ(step.run("start=st", read_and_place(zoq::proc::kReadStart, p)), 0) << step.log();
  EXPECT_EQ(p.beta_rows, 4);
  // Class varies fastest within a group: group 1 holds 0.6 and 0.4, and group 2 holds the 0.3 and
  // 0.7 of the GAMMAS row.
  EXPECT_EQ(p.gamma, (std::vector<double>{0.6, 0.4, 0.3, 0.7}));
  // beta(coefficient, class, group); the missing reference-class values read as 0.
  EXPECT_EQ(p.beta, (std::vector<double>{0, 0, -1.5, 0.25, 0, 0, -2.5, 0.75}));
  // Row number within the RHO rows of each (item, category, group) cell.
  const struct {
    int j, r, g, row;
  } cells[] = {{1, 1, 1, 1}, {2, 1, 1, 2}, {1, 2, 1, 3}, {2, 2, 1, 4}, {2, 3, 1, 5},
               {1, 1, 2, 6}, {2, 1, 2, 7}, {1, 2, 2, 8}, {2, 2, 2, 9}, {2, 3, 2, 10}};
  for (const auto& e : cells) {
    // Each RHO row carries row/100 for class 1 and 0.5 + row/100 for class 2; the RHOS row (u1,
    // category 1, group 2) is row 6 and holds 0.06 and 0.56. DOUBLE_EQ allows 0.5 + 0.06 to differ
    // in its last bits from the parsed 0.56.
    EXPECT_DOUBLE_EQ(p.rho[rho_at(e.j, 1, e.r, e.g)], e.row / 100.0) << e.j << e.r << e.g;
    EXPECT_DOUBLE_EQ(p.rho[rho_at(e.j, 2, e.r, e.g)], 0.5 + e.row / 100.0) << e.j << e.r << e.g;
  }
  // The two-category item has no third category.
  for (int g = 1; g <= 2; ++g)
    for (int c = 1; c <= 2; ++c) EXPECT_EQ(p.rho[rho_at(1, c, 3, g)], 0.0);
}

TEST(ZabStartFile, RestrictionCodesAreTruncatedAndCellsBeyondAnItemAreFixed) {
  host_step step;
  step.write_file("rs.csv",
                  "PARAM,GROUP,VARIABLE,RESPCAT,ESTLC1,ESTLC2\n"
                  "GAMMA,1,,,0,1.9\nGAMMA,2,,,2.7,0.5\n"
                  "RHO,1,u1,1,1,2\nRHO,1,u2,1,3,0\nRHO,1,u1,2,1,1\nRHO,1,u2,2,1,1\n"
                  "RHO,1,u2,3,1,1\nRHO,2,u1,1,4,4\nRHO,2,u2,1,1,1\nRHO,2,u1,2,1,1\n"
                  "RHO,2,u2,2,1,1\nRHO,2,u2,3,2147483647.5,1\n");
  step.write_file("rs.meta.csv", kMeta);
  placed p;
  ASSERT_EQ(step.run("restrict=rs", read_and_place(zoq::proc::kReadRestrict, p)), 0) << step.log();
  // The file has no BETA rows, so the count is 0 and no beta coefficients are required.
  EXPECT_EQ(p.beta_rows, 0);
  // Codes truncate toward zero, so 0, 1.9, 2.7 and 0.5 become 0, 1, 2 and 0, with class fastest
  // within each group.
  EXPECT_EQ(p.gamma_codes, (std::vector<int32_t>{0, 1, 2, 0}));
  // RHO,1,u1,1 gives 1 for class 1 and 2 for class 2, RHO,1,u2,1 gives 3 for class 1, and
  // RHO,2,u1,1 gives 4 for class 2.
  EXPECT_EQ(p.rho_codes[rho_at(1, 1, 1, 1)], 1);
  EXPECT_EQ(p.rho_codes[rho_at(1, 2, 1, 1)], 2);
  EXPECT_EQ(p.rho_codes[rho_at(2, 1, 1, 1)], 3);
  EXPECT_EQ(p.rho_codes[rho_at(1, 2, 1, 2)], 4);
  // 2147483647.5 truncates to 2147483647, the largest int32_t, so the full positive range of codes
  // can be placed.
  EXPECT_EQ(p.rho_codes[rho_at(2, 1, 3, 2)], 2147483647);  // the largest code
  // Cells past item 1's two categories hold 0 rather than the pre-filled 1.
  for (int g = 1; g <= 2; ++g)
    for (int c = 1; c <= 2; ++c) EXPECT_EQ(p.rho_codes[rho_at(1, c, 3, g)], 0);
}

// OUTPARAM= of a model with covariates leaves the reference class of its BETA rows missing;
// RESTRICT= takes no codes from BETA rows, so it accepts them.
TEST(ZabStartFile, OutparamOfACovariateModelIsAcceptedAsRestrict) {
  host_step step;
  step.write_file("rs.csv", kStartRows);
  step.write_file("rs.meta.csv", kMeta);
  placed p;
  ASSERT_EQ(step.run("restrict=rs", read_and_place(zoq::proc::kReadRestrict, p)), 0) << step.log();
  // The BETA rows are still read and counted, but they give no codes, and their missing
  // reference-class cells raise no refusal.
  EXPECT_EQ(p.beta_rows, 4);
  // Probabilities below 1 truncate to 0, fixed.
  EXPECT_EQ(p.gamma_codes, (std::vector<int32_t>{0, 0, 0, 0}));
  // Every rho estimate in kStartRows is below 1, so every rho code becomes 0, including the cells
  // past item 1's categories.
  EXPECT_EQ(p.rho_codes, std::vector<int32_t>(p.rho_codes.size(), 0));
}

// Each case writes one CSV, sometimes without metadata, reads it in one mode, and expects the
// return 3000 with exactly the listed log lines.
TEST(ZabStartFile, EveryFaultIsLoggedAndEndsTheStep) {
  const std::string header = "PARAM,GROUP,VARIABLE,RESPCAT,ESTLC1,ESTLC2\n";
  // One GAMMA row per group, enough to pass the gamma count in the cases that test later checks.
  const std::string gammas = "GAMMA,1,,,0.5,0.5\nGAMMA,2,,,0.5,0.5\n";
  // Ten RHO rows for two groups of 2 + 3 categories. The names a and b are never compared, because
  // these reads use shape() without names.
  const std::string rhos =
      "RHO,1,a,1,.5,.5\nRHO,1,b,1,.5,.5\nRHO,1,a,2,.5,.5\nRHO,1,b,2,.5,.5\nRHO,1,b,3,.5,.5\n"
      "RHO,2,a,1,.5,.5\nRHO,2,b,1,.5,.5\nRHO,2,a,2,.5,.5\nRHO,2,b,2,.5,.5\nRHO,2,b,3,.5,.5\n";
  struct fault {
    const char* what;
    std::string csv;
    std::string meta;  // empty: the host infers the types
    int32_t mode;
    std::string log;
  };
  const std::string meta = kMeta;
  // The "a RHO row short" case cuts the text at its last "RHO", dropping the group 2 category 3
  // row and leaving 9 rows where 10 are expected.
  const fault faults[] = {
      {"no PARAM", "KIND,GROUP,VARIABLE,RESPCAT,ESTLC1,ESTLC2\nGAMMA,1,a,1,1,1\n", "",
       zoq::proc::kReadStart, "ERROR: Variable 'PARAM' was not found in the START data set.\n"},
      {"PARAM second", "GROUP,PARAM,VARIABLE,RESPCAT,ESTLC1,ESTLC2\n1,GAMMA,a,1,1,1\n", "",
       zoq::proc::kReadRestrict,
       "ERROR: 'PARAM' was not the first variable in the RESTRICT data set.\n"},
      {"no GROUP", "PARAM,G,VARIABLE,RESPCAT,ESTLC1,ESTLC2\nGAMMA,1,a,1,1,1\n", "",
       zoq::proc::kReadStart, "ERROR: Variable 'GROUP' was not found in the START data set.\n"},
      {"VARIABLE fourth", "PARAM,GROUP,RESPCAT,VARIABLE,ESTLC1,ESTLC2\nGAMMA,1,1,a,1,1\n", "",
       zoq::proc::kReadStart,
       "ERROR: 'VARIABLE' was not the third variable in the START data set.\n"},
      {"no RESPCAT", "PARAM,GROUP,VARIABLE,CAT,ESTLC1,ESTLC2\nGAMMA,1,a,1,1,1\n", "",
       zoq::proc::kReadStart, "ERROR: Variable 'RESPCAT' not found in the START data set.\n"},
      {"a third character variable", header + "GAMMA,1,a,1,x,1\n", "", zoq::proc::kReadStart,
       "ERROR: There are extra character variables in the START data set.\n"
       "ERROR: Only valid character variables are PARAM and VARIABLE.\n"},
      {"numeric VARIABLE", header + "GAMMA,1,,,1,1\n", "", zoq::proc::kReadRestrict,
       "ERROR: There are more than 4 numeric variables in the RESTRICT data set.\n"},
      {"text in a numeric place", header + "GAMMA,x,1,1,1,1\n", "", zoq::proc::kReadStart,
       "ERROR: There are extra character variables in the START data set.\n"
       "ERROR: Only valid character variables are PARAM and VARIABLE.\n"},
      {"unknown PARAM", header + gammas + "DELTA,1,a,1,1,1\n", meta, zoq::proc::kReadStart,
       "ERROR: PARAM is invalid for START data set observation 3.\n"
       "ERROR: PARAM should be 'gamma', 'beta' or 'rho'.\n"},
      {"GROUP missing", header + "GAMMA,,,,1,1\n", meta, zoq::proc::kReadStart,
       "ERROR: Group is missing in START data set for observation 1.\n"},
      {"RESPCAT missing in RHO", header + gammas + "RHO,1,a,,1,1\n", meta, zoq::proc::kReadRestrict,
       "ERROR: Response category is missing in RESTRICT data set for\n"
       "ERROR: rho (observation 3).\n"},
      {"estimate missing", header + "GAMMA,1,,,0.5,\n", meta, zoq::proc::kReadStart,
       "ERROR: ESTLC2 is missing in START data set for observation 1.\n"},
      {"one GAMMA row", header + "GAMMA,1,,,0.5,0.5\n" + rhos, meta, zoq::proc::kReadStart,
       "ERROR: There should be 2 gamma row(s) in the START data set.\n"},
      {"empty", header, meta, zoq::proc::kReadRestrict,
       "ERROR: There should be 2 gamma row(s) in the RESTRICT data set.\n"},
      {"three BETA rows", header + gammas + rhos + "BETA,1,,,0,1\nBETA,1,x,,0,1\nBETA,2,,,0,1\n",
       meta, zoq::proc::kReadStart,
       "ERROR: There should be 4 beta row(s) in the START data set.\n"},
      {"a RHO row short", header + gammas + rhos.substr(0, rhos.rfind("RHO")), meta,
       zoq::proc::kReadStart, "ERROR: There should be 10 rho rows in the START data set.\n"},
  };
  for (const fault& f : faults) {
    SCOPED_TRACE(f.what);
    host_step step;
    step.write_file("d.csv", f.csv);
    if (!f.meta.empty()) step.write_file("d.meta.csv", f.meta);
    placed p;
    const std::string option = f.mode == zoq::proc::kReadStart ? "start=d" : "restrict=d";
    // 3000 is what run returns for each of these refusals; the accepted runs in the other tests
    // return 0.
    EXPECT_EQ(step.run(option, read_and_place(f.mode, p)), 3000);
    // Exact equality also rules out any log line beyond the listed errors.
    EXPECT_EQ(step.log(), f.log);
    EXPECT_EQ(p.beta_rows, -1);
  }
}

// Rows are placed by their order within their kind; where GROUP, VARIABLE and RESPCAT show
// another place than the one a row fills, the step stops at that row.
TEST(ZabStartFile, RowsOutOfPlaceStopTheStepAtTheFirstOne) {
  const std::string start = kStartRows;
  // Swaps the texts of two rows of kStartRows. b is replaced first, so a must occur before b for i
  // to stay valid after that replacement.
  auto swapped = [&](const std::string& a, const std::string& b) {
    std::string s = start;
    const size_t i = s.find(a), j = s.find(b);
    s.replace(j, b.size(), a);
    s.replace(i, a.size(), b);
    return s;
  };
  // Each out-of-place refusal ends with this line, after the observation line and the expected and
  // found line.
  const std::string hint =
      "ERROR: Rows of each kind must be in the order in which OUTPARAM= writes them.\n";
  struct order_case {
    const char* what;
    std::string csv;
    int32_t mode;
    std::string log;  // empty: accepted
  };
  // Observation numbers count every row of the file: swapping u2,1 with u1,2 puts u1,2 at
  // observation 3, where u2,1 was expected, and the group swap makes observation 1 a GROUP 2 row.
  const order_case cases[] = {
      // Item-major instead of category-major: u1's categories before u2's.
      {"RHO rows by item", swapped("RHO,1,u2,1,0.02,0.52\n", "RHO,1,u1,2,0.03,0.53\n"),
       zoq::proc::kReadStart,
       "ERROR: The RHO row at observation 3 of the START data set is out of place.\n"
       "ERROR: Expected GROUP 1, VARIABLE u2, RESPCAT 1; found GROUP 1, VARIABLE u1, RESPCAT 2.\n" +
           hint},
      {"GAMMA rows of the two groups swapped",
       swapped("GAMMA,1,,,0.6,0.4\n", "GAMMAS,2,,,0.3,0.7\n"), zoq::proc::kReadRestrict,
       "ERROR: The GAMMAS row at observation 1 of the RESTRICT data set is out of place.\n"
       "ERROR: Expected GROUP 1; found GROUP 2.\n" + hint},
      {"covariate before the intercept", swapped("BETA,1,,,,-1.5\n", "beta,1,age,,,0.25\n"),
       zoq::proc::kReadStart,
       "ERROR: The beta row at observation 4 of the START data set is out of place.\n"
       "ERROR: Expected GROUP 1, VARIABLE blank; found GROUP 1, VARIABLE age.\n" + hint},
      // Names compare without regard to case; a blank VARIABLE is not compared.
      {"names in other cases, one blank",
       "PARAM,GROUP,VARIABLE,RESPCAT,ESTLC1,ESTLC2\nGAMMA,1,,,0.6,0.4\nGAMMA,2,,,0.3,0.7\n"
       "RHO,1,U1,1,.5,.5\nRHO,1,u2,1,.5,.5\nRHO,1,u1,2,.5,.5\nRHO,1,u2,2,.5,.5\n"
       "RHO,1,u2,3,.5,.5\nRHO,2,u1,1,.5,.5\nRHO,2,u2,1,.5,.5\nRHO,2,u1,2,.5,.5\n"
       "RHO,2,u2,2,.5,.5\nRHO,2,,3,.5,.5\nBETA,1,,,,1\nBETA,1,AGE,,,1\nBETA,2,,,,1\n"
       "BETA,2,,,,1\n",
       zoq::proc::kReadStart, ""},
  };
  for (const order_case& c : cases) {
    SCOPED_TRACE(c.what);
    host_step step;
    step.write_file("d.csv", c.csv);
    // Metadata is always written here, so a blank VARIABLE column stays character.
    step.write_file("d.meta.csv", kMeta);
    placed p;
    const std::string option = c.mode == zoq::proc::kReadStart ? "start=d" : "restrict=d";
    // Names are passed here so VARIABLE is compared, which the covariate-before-intercept case
    // needs. The last case passes with U1, AGE and blank names, and with its BETA rows after all
    // the RHO rows.
    EXPECT_EQ(step.run(option, read_and_place(c.mode, p, true)), c.log.empty() ? 0 : 3000)
        << step.log();
    // An accepted run logs nothing, which matches the empty log of the last case.
    EXPECT_EQ(step.log(), c.log);
  }
}

}  // namespace
