// The fit statistics of whole steps held to what they must be whatever the saturated model does:
// the entropy against the posteriors OUTPOST= writes, and the statistics of a table of counts as
// large as 1e14 against those of the same table at its own scale (every log-likelihood grows by
// the scale, the proportions staying the same).
#include <cmath>
#include <random>
#include <string>

#include "tests/procedures/zab_test_support.h"

namespace {

using FitStatistics = zoq::testing::zhost_run;
using zoq::testing::csv_table;
using zoq::testing::parse_csv;

// 1 - E / (N ln C) from OUTPOST=, E = -sum p ln p over every row written and class.
double entropy_of_posteriors(const csv_table& post, int nclass) {
  double e = 0.0;
  for (size_t r = 0; r < post.rows.size(); ++r)
    for (int c = 1; c <= nclass; ++c) {
      const double p = post.number(r, "POSTLC" + std::to_string(c));
      if (p > 0) e -= p * std::log(p);
    }
  return 1.0 - e / (static_cast<double>(post.rows.size()) * std::log(nclass));
}

// Twenty items of three categories have 3^20 cells, more than a saturated model can hold; with
// answers missing it cannot be fitted, and with a covariate there is none. The entropy needs the
// posteriors alone and is given in both, in the listing and OUTEST=.
TEST_F(FitStatistics, TheEntropyIsGivenWhereverThePosteriorsAre) {
  std::mt19937 draw(17);
  std::string csv = "id,x";
  for (int j = 1; j <= 20; ++j) csv += ",u" + std::to_string(j);
  csv += "\n";
  for (int i = 1; i <= 60; ++i) {
    const int cls = i % 2;
    csv += std::to_string(i) + "," + std::to_string(i % 7 - 3);
    for (int j = 1; j <= 20; ++j) {
      const int u = static_cast<int>(draw() % 10);
      if (u == 0) {
        csv += ",";
        continue;
      }
      csv += "," + std::to_string(cls == 0 ? (u < 6 ? 1 : u < 8 ? 2 : 3) : (u < 2 ? 1 : u < 4 ? 2 : 3));
    }
    csv += "\n";
  }
  write("data/wide.csv", csv);
  for (const std::string covariates : {"", " covariates x;"}) {
    SCOPED_TRACE(covariates);
    ASSERT_EQ(run("proc zab data=wide outest=e outpost=post;" +
                  std::string(" items u1-u20; categories 3 3 3 3 3 3 3 3 3 3 3 3 3 3 3 3 3 3 3 3;"
                              " nclass 2; seed 3; id id;") +
                  covariates + " run;"),
              0)
        << log();
    if (covariates.empty()) {
      EXPECT_NE(log().find("not able to fit the saturated model"), std::string::npos) << log();
    }
    const double expected = entropy_of_posteriors(parse_csv(read("data/post.csv")), 2);
    EXPECT_GT(expected, 0.1);
    const csv_table e = parse_csv(read("data/e.csv"));
    EXPECT_NEAR(e.number(0, "ENTROPY"), expected, 1e-8);
    EXPECT_TRUE(std::isnan(e.number(0, "G_SQUARED")));
    char line[64];
    std::snprintf(line, sizeof line, "\nEntropy:        %12.2f\n", expected);
    EXPECT_NE(listing().find(line), std::string::npos) << listing();
  }
}

// Three yes/no items, most rows missing one or two answers, at their own counts and at counts
// that add up to 1.6e14: each log-likelihood, and so G-squared, the criteria and the MCAR test,
// is the scale times its own. A stop of the saturated model fixed at 1e-4 of the log-likelihood
// is beyond the rounding of counts this large, and the statistics were lost.
TEST_F(FitStatistics, ATableOfHugeCountsGetsItsStatisticsAtItsScale) {
  const char* rows[] = {"1,1,1,10", "1,1,2,4",  "1,2,1,24", "1,2,2,59", "1,2,,3",  "1,,2,16",
                        "2,1,1,53", "2,1,2,15", "2,1,,38",  "2,2,1,37", "2,2,2,4", "2,2,,3",
                        "2,,1,9",   ",1,2,53",  ",1,,7",    ",2,1,41",  ",,1,37"};
  double total = 0;
  for (const char* r : rows) total += std::stod(std::string(r).substr(std::string(r).rfind(',') + 1));
  const double scale = 1.6e14 / total;
  std::string own = "u1,u2,u3,f\n", huge = own;
  for (const char* r : rows) {
    const std::string row(r);
    const size_t at = row.rfind(',') + 1;
    char count[40];
    std::snprintf(count, sizeof count, "%.17g", std::stod(row.substr(at)) * scale);
    own += row + "\n";
    huge += row.substr(0, at) + count + "\n";
  }
  write("data/own.csv", own);
  write("data/huge.csv", huge);
  const std::string model = " items u1-u3; categories 2 2 2; nclass 1; seed 1; freq f; run;";
  ASSERT_EQ(run("proc zab data=own outest=a;" + model + "proc zab data=huge outest=b;" + model), 0)
      << log();
  EXPECT_EQ(log().find("WARNING"), std::string::npos) << log();
  const csv_table a = parse_csv(read("data/a.csv")), b = parse_csv(read("data/b.csv"));
  for (const char* name : {"LOG_LIKELIHOOD", "G_SQUARED"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(std::isfinite(b.number(0, name)));
    EXPECT_NEAR(b.number(0, name) / scale, a.number(0, name), 1e-6 * std::fabs(a.number(0, name)));
  }
  // The MCAR test, in the listing of each step: the first to the two decimals printed.
  auto mcar = [&](size_t from) {
    const std::string text = listing();
    const size_t at = text.find("Test for MCAR", from);
    const size_t g2 = text.find("G-squared:", at);
    return std::pair<size_t, double>{at, std::stod(text.substr(g2 + 10, 40))};
  };
  const auto first = mcar(0), second = mcar(first.first + 1);
  EXPECT_GT(first.second, 1.0);
  EXPECT_NEAR(second.second / scale, first.second, 0.005);
}

}  // namespace
