// Covariates that the intercept and the others of a regression determine, found before any fit:
// the rank test on columns built to depend (or not) in known ways, and the step's error through
// zhost with the real library.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "procedures/common/collinear_covariates.h"
#include "tests/procedures/zab_test_support.h"

namespace {

using zoq::proc::column_dependence;
using zoq::proc::dependent_columns;

// Columns of n rows, column-major, from a fixed generator.
struct design {
  int64_t rows;
  std::vector<double> x;
  explicit design(int64_t n) : rows(n) {}
  double* add() {
    x.resize(x.size() + static_cast<size_t>(rows));
    return x.data() + x.size() - rows;
  }
  double* add_random(uint32_t seed, double scale = 1.0, double shift = 0.0) {
    double* c = add();
    for (int64_t i = 0; i < rows; ++i) {
      seed = seed * 1664525u + 1013904223u;
      c[i] = shift + scale * (static_cast<double>(seed >> 8) / 16777216.0 - 0.5);
    }
    return c;
  }
  const double* col(int32_t j) const { return x.data() + rows * j; }
  std::vector<int32_t> all() const {
    std::vector<int32_t> c;
    for (int32_t j = 0; j < static_cast<int32_t>(x.size() / static_cast<size_t>(rows)); ++j)
      c.push_back(j);
    return c;
  }
};

std::string described(const std::vector<column_dependence>& deps) {
  std::string s;
  for (const column_dependence& d : deps) {
    s += std::to_string(d.column) + (d.constant ? "=const" : "<-");
    for (int32_t c : d.on) s += std::to_string(c) + ",";
    s += " ";
  }
  return s;
}

TEST(CollinearCovariates, EachKindOfDependenceIsFoundWithTheColumnsItUses) {
  const int64_t n = 200;
  struct kind {
    const char* what;
    int depend;  // how column 3 is made from columns 0 to 2
    std::string expected;
  };
  const kind kinds[] = {
      {"independent", 0, ""},
      {"constant", 1, "3=const "},
      {"copy of 1", 2, "3<-1, "},
      {"shifted multiple of 2", 3, "3<-2, "},
      {"sum of 0 and 2 plus a constant", 4, "3<-0,2, "},
      {"all three", 5, "3<-0,1,2, "},
      // Far from dependent in the rounding's terms, though close: R squared 1 - 1e-8.
      {"noise of 1e-4 of its scale", 6, ""},
  };
  for (const kind& k : kinds) {
    SCOPED_TRACE(k.what);
    design d(n);
    d.add_random(11);
    d.add_random(23, 5.0, 3.0);
    d.add_random(37, 0.01, -2.0);
    design extra(n);
    const double* noise = extra.add_random(51);
    double* c = d.add();
    for (int64_t i = 0; i < n; ++i) {
      const double a = d.col(0)[i], b = d.col(1)[i], e = d.col(2)[i];
      switch (k.depend) {
        case 0: c[i] = noise[i]; break;
        case 1: c[i] = 7.25; break;
        case 2: c[i] = b; break;
        case 3: c[i] = 3.0 - 40.0 * e; break;
        case 4: c[i] = a + 100.0 * e + 1.5; break;
        case 5: c[i] = 0.1 * a - 0.3 * b + 7.0 * e; break;
        default: c[i] = a + 1e-4 * noise[i]; break;
      }
    }
    std::vector<int32_t> cols = {0, 1, 2, 3};
    EXPECT_EQ(described(dependent_columns(d.x.data(), n, cols, nullptr, nullptr, nullptr, 1)),
              k.expected);
  }
}

// The test reads centred, scaled columns: neither a large mean nor a tiny unit hides a column,
// and neither makes one dependent.
TEST(CollinearCovariates, UnitsAndMeansDoNotMatter) {
  const int64_t n = 150;
  // A spread of a few units in the last place of the mean is no spread: 1e-9 about 1e6 is left out.
  // Units out to the ends of the doubles: no square of a column may overflow or underflow there.
  const std::pair<double, double> units[] = {{1e-9, 0.0},   {1.0, 0.0},    {1e9, 0.0},
                                             {1.0, 1e6},    {1e9, 1e6},    {1e-300, 0.0},
                                             {1e-165, 0.0}, {1e-150, 0.0}, {1e75, 0.0},
                                             {1e150, 0.0},  {1e160, 0.0},  {1e300, 0.0}};
  for (const auto& [scale, shift] : units) {
    {
      SCOPED_TRACE(std::to_string(scale) + " " + std::to_string(shift));
      design d(n);
      d.add_random(5, scale, shift);
      d.add_random(9, scale, shift);
      double* c = d.add();
      for (int64_t i = 0; i < n; ++i) c[i] = d.col(0)[i] - d.col(1)[i] + shift;
      EXPECT_EQ(described(dependent_columns(d.x.data(), n, d.all(), nullptr, nullptr, nullptr, 1)),
                "2<-0,1, ");
      EXPECT_EQ(described(dependent_columns(d.x.data(), n, {0, 1}, nullptr, nullptr, nullptr, 1)),
                "");
    }
  }
}

// Only the rows the fit uses count: those of the group, and of positive weight.
TEST(CollinearCovariates, OnlyTheRowsOfTheGroupWithWeightCount) {
  const int64_t n = 8;
  const std::vector<double> x = {1, 1, 1, 5, 2, 3, 4, 6,   // constant in group 1 (rows 0-3 but 3)
                                 2, 4, 6, 1, 4, 6, 8, 12};  // in group 2 twice column 0
  const std::vector<int32_t> group = {1, 1, 1, 1, 2, 2, 2, 2};
  const std::vector<double> freq = {1, 2, 1, 0, 1, 1, 1, 1};  // row 3 holds no subject
  const std::vector<double> weight = {1, 1, 1, 1, 1, 1, 1, 0.5};
  const std::vector<int32_t> cols = {0, 1};
  EXPECT_EQ(described(dependent_columns(x.data(), n, cols, freq.data(), weight.data(), group.data(), 1)),
            "0=const ");
  EXPECT_EQ(described(dependent_columns(x.data(), n, cols, nullptr, nullptr, group.data(), 1)), "");
  EXPECT_EQ(described(dependent_columns(x.data(), n, cols, freq.data(), weight.data(), group.data(), 2)),
            "1<-0, ");
  EXPECT_EQ(described(dependent_columns(x.data(), n, cols, freq.data(), nullptr, nullptr, 1)), "");
}

// What the step says: every dependent covariate named, with its statement, transition and
// groups, and a constant's value where it has one.
TEST(CollinearCovariates, ErrorsNameTheCovariatesTheirRegressionAndGroups) {
  const int64_t n = 10;
  // Columns: A, B, C (= A + B in group 2), ONE (1 everywhere), G2 (constant within each group).
  const std::vector<double> x = {1, 2, 3, 4, 5, 5, 7, 2, 9, 4,  1, 0, 2, 3, 1, 1, 0, 3, 2, 5,
                                 0, 5, 0, 7, 6, 6, 7, 5, 11, 9, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                 0, 0, 0, 0, 0, 4, 4, 4, 4, 4};
  const std::vector<int32_t> group = {1, 1, 1, 1, 1, 2, 2, 2, 2, 2};
  zoq::proc::covariate_rows rows;
  rows.covariates = x.data();
  rows.rows = n;
  rows.group = group.data();
  rows.ngroups = 2;
  zoq::proc::covariate_regression first{"COVARIATES1", 0, {0, 1, 2, 3}, {"A", "B", "C", "ONE"}};
  zoq::proc::covariate_regression second{"COVARIATES2", 2, {4}, {"G2"}};
  const std::vector<std::string> errors =
      zoq::proc::collinear_covariate_errors(rows, {first, second});
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0],
            "The covariate ONE of COVARIATES1 is 1 for every subject: the intercept already is "
            "that column, so no regression can estimate its effect. Leave ONE out.");
  EXPECT_EQ(errors[1],
            "The covariates A, B and C of COVARIATES1 are collinear within group 2: C is a "
            "constant plus multiples of A and B, so no regression can tell their effects apart. "
            "Leave one of them out.");
  EXPECT_EQ(errors[2],
            "The covariate G2 of COVARIATES2 (transition 2) takes one value within every group "
            "(each group has its own regression): the intercept already is that column, so no "
            "regression can estimate its effect. Leave G2 out.");
}

using CollinearStep = zoq::testing::zhost_run;

// Both procedures stop before the fit, naming the covariates, on data of their own: PROC ZAB
// with groups where a covariate is the sum of two others in one group only, PROC ZOQ with a
// transition covariate that does not vary at one transition.
TEST_F(CollinearStep, BothProceduresStopBeforeTheFitNamingTheCovariates) {
  std::string zab = "u1,u2,u3,g,a,b,c\n";
  std::string zoq = "A1,A2,A3,V1,V2\n";
  for (int i = 0; i < 40; ++i) {
    const int a = (i * 7) % 5, b = (i * 3) % 4, g = 1 + i % 2;
    const int c = g == 2 ? a + b : (i * 5) % 6;
    zab += std::to_string(1 + i % 2) + "," + std::to_string(1 + (i / 2) % 2) + "," +
           std::to_string(1 + (i / 3) % 2) + "," + std::to_string(g) + "," + std::to_string(a) +
           "," + std::to_string(b) + "," + std::to_string(c) + "\n";
    zoq += std::to_string(1 + i % 2) + "," + std::to_string(1 + (i / 2) % 2) + "," +
           std::to_string(1 + (i / 3) % 2) + "," + std::to_string(i % 3) + ",2\n";
  }
  write("data/zab_c.csv", zab);
  write("data/zoq_c.csv", zoq);
  EXPECT_EQ(run("proc zab data=zab_c; items u1-u3; categories 2 2 2; nclass 2; seed 1; "
                "covariates a b c; groups g; run;"),
            1);
  EXPECT_EQ(log_body(),
            (std::vector<std::string>{
                "NOTE:  40 observations read.",
                "ERROR: The covariates a, b and c of COVARIATES are collinear within group 2: c is a",
                "       constant plus multiples of a and b, so no regression can tell their effects",
                "       apart. Leave one of them out."}));
  EXPECT_EQ(run("proc zoq data=zoq_c; items A1 A2 A3; categories 2; ntimes 3; nstatus 2; seed 1; "
                "covariates2 V1 V2; run;"),
            1);
  const std::string log_text = log();
  EXPECT_NE(log_text.find("ERROR: The covariate V2 of COVARIATES2 (transition 2) is 2 for every "
                          "subject: the\n"),
            std::string::npos)
      << log_text;
  EXPECT_EQ(log_text.find("V1 of"), std::string::npos) << log_text;
  EXPECT_EQ(log_text.find("almost no members"), std::string::npos) << log_text;
}

}  // namespace
