// The DATA= set of PROC ZAB: value checks, skipped rows and their notes, groups, and the kept
// rows the library receives.
#include <array>
#include <random>

#include "tests/procedures/zab_test_support.h"

namespace {

using Data = zoq::testing::zhost_run;
using lines = std::vector<std::string>;

const std::string kHeader = "u1,u2,g,f,w,cl,x\n";
const std::string kDeleteFreqZero =
    "ERROR: Rows with FREQ 0 (empty cells of a table) hold no subject: delete them from the data "
    "set.";

struct data_case {
  std::string rows;        // CSV rows under kHeader
  std::string statements;  // beyond ITEMS, CATEGORIES, NCLASS and SEED
  lines expected;          // log after the banner
};

TEST_F(Data, ValueChecksStopTheStepNamingTheObservation) {
  const data_case cases[] = {
      {"1,2,1,1,1,1,0\n1,3,1,1,1,1,0\n", "",
       {"ERROR: The ITEMS variable u2 has value 3 for observation 2.",
        "ERROR: Value should be an integer from 1 to 2."}},
      {"1.5,2,1,1,1,1,0\n", "",
       {"ERROR: The ITEMS variable u1 has value 1.5 for observation 1.",
        "ERROR: Value should be an integer from 1 to 2."}},
      {"0,2,1,1,1,1,0\n", "",
       {"ERROR: The ITEMS variable u1 has value 0 for observation 1.",
        "ERROR: Value should be an integer from 1 to 2.",
        "ERROR: Every answer of u1 is 0 or 1: recode 0/1 as 1/2."}},
      {"1,2,1,1,1,1,0\n1,2,2.5,1,1,1,0\n", "groups g;",
       {"ERROR: The GROUPS variable g has value 2.5 for observation 2.",
        "ERROR: Recode the groups 1, 2, ...; GROUPNAMES can give them names."}},
      {"1,2,0,1,1,1,0\n", "groups g;",
       {"ERROR: The GROUPS variable g has value 0 for observation 1.",
        "ERROR: Recode the groups 1, 2, ...; GROUPNAMES can give them names."}},
      {"1,2,1,,1,1,0\n", "freq f;", {"ERROR: FREQ is missing for observation 1."}},
      {"1,2,1,0,1,1,0\n", "freq f;",
       {"ERROR: FREQ has value 0 for observation 1.", "ERROR: Value should be greater than 0.",
        kDeleteFreqZero}},
      // A negative frequency is no empty cell of a table.
      {"1,2,1,-2,1,1,0\n", "freq f;",
       {"ERROR: FREQ has value -2 for observation 1.",
        "ERROR: Value should be greater than 0."}},
      {"1,2,1,1,100000001,1,0\n", "weight w;",
       {"ERROR: The WEIGHT variable has value 100000001 for observation 1.",
        "ERROR: Value should be no greater than 100000000."}},
      {"1,2,1,1,-0.5,1,0\n", "weight w;",
       {"ERROR: The WEIGHT variable has value -0.5 for observation 1.",
        "ERROR: Negative sampling weights are not allowed."}},
      {"1,2,1,1,1,1.5,0\n", "clusters cl;",
       {"ERROR: The CLUSTERS variable has value 1.5 for observation 1.",
        "ERROR: Value should be an positive integer."}},
      // A value is shown as the file spells it, not with six decimals that round it to what the
      // check wanted (2.000000 for an integer) or to 0; where the file gave more digits than the
      // double holds, as the shortest text that reads back.
      {"1,2,1,1,1,1,0\n2.0000000000000004,1,1,1,1,1,0\n", "",
       {"ERROR: The ITEMS variable u1 has value 2.0000000000000004 for observation 2.",
        "ERROR: Value should be an integer from 1 to 2."}},
      {"1e-320,2,1,1,1,1,0\n", "",
       {"ERROR: The ITEMS variable u1 has value 1e-320 for observation 1.",
        "ERROR: Value should be an integer from 1 to 2."}},
      {"1,0.30000000000000004,1,1,1,1,0\n", "",
       {"ERROR: The ITEMS variable u2 has value 0.30000000000000004 for observation 1.",
        "ERROR: Value should be an integer from 1 to 2."}},
      {"1,2,1.0000000001,1,1,1,0\n", "groups g;",
       {"ERROR: The GROUPS variable g has value 1.0000000001 for observation 1.",
        "ERROR: Recode the groups 1, 2, ...; GROUPNAMES can give them names."}},
      // A subnormal frequency adds nothing to a count: it is refused like 0.
      {"1,2,1,1,1,1,0\n1,2,1,1e-320,1,1,0\n", "freq f;",
       {"ERROR: FREQ has value 1e-320 for observation 2.",
        "ERROR: Value should be at least 2.2250738585072014e-308; a smaller one counts as 0."}},
      // 4.9e-324 and 5e-324 read as the same double, whose shortest text is the second.
      {"1,2,1,4.9e-324,1,1,0\n", "freq f;",
       {"ERROR: FREQ has value 5e-324 for observation 1.",
        "ERROR: Value should be at least 2.2250738585072014e-308; a smaller one counts as 0."}},
      {"1,2,1,1,123456789.25,1,0\n", "weight w;",
       {"ERROR: The WEIGHT variable has value 123456789.25 for observation 1.",
        "ERROR: Value should be no greater than 100000000."}},
      {"1,2,1,1,-1e-300,1,0\n", "weight w;",
       {"ERROR: The WEIGHT variable has value -1e-300 for observation 1.",
        "ERROR: Negative sampling weights are not allowed."}},
      {"1,2,1,1,1,0.001,0\n", "clusters cl;",
       {"ERROR: The CLUSTERS variable has value 0.001 for observation 1.",
        "ERROR: Value should be an positive integer."}},
      // Group levels checked against GROUPNAMES once every row is read.
      {"1,2,1,1,1,1,0\n2,1,2,1,1,1,0\n1,1,3,1,1,1,0\n", "groups g; groupnames a b;",
       {"ERROR: The number of group names, 2, is not the same as the number of group levels, 3."}},
      {"1,2,3,1,1,1,0\n2,1,7,1,1,1,0\n", "groups g; groupnames a b;",
       {"ERROR: Levels in the grouping variable must start with 1; the smallest level was 3."}},
      {"1,2,1,1,1,1,0\n2,1,2,1,1,1,0\n1,1,4,1,1,1,0\n", "groups g; groupnames a b c;",
       {"ERROR: The grouping variable does not have contiguous levels; 1 level(s) not found."}},
      // Without GROUPNAMES too the levels run from 1 without a gap.
      {"1,2,3,1,1,1,0\n2,1,7,1,1,1,0\n", "groups g;",
       {"ERROR: The grouping variable has 2 levels, from 3 to 7; groups must be coded 1 to 2.",
        "ERROR: Recode the groups 1 to 2; GROUPNAMES can give them names."}},
      {"1,2,1,1,1,1,0\n2,1,2,1,1,1,0\n1,1,4,1,1,1,0\n", "groups g;",
       {"ERROR: The grouping variable has 3 levels, from 1 to 4; groups must be coded 1 to 3.",
        "ERROR: Recode the groups 1 to 3; GROUPNAMES can give them names."}},
      // Fewer than two kept rows.
      {"1,2,1,1,1,1,0\n,,1,1,1,1,0\n", "",
       {"NOTE:  2 observations read.",
        "ERROR: There was not enough valid and non-missing data in the dataset to run ZAB."}},
      {"1,2,1,1,1,1,0\n", "", {"NOTE:  1 observations read.",
                               "ERROR: There was not enough data in the dataset to run ZAB."}},
  };
  for (const data_case& c : cases) {
    SCOPED_TRACE(c.rows + c.statements);
    write("data/d.csv", kHeader + c.rows);
    EXPECT_EQ(run("proc zab data=d; items u1 u2; categories 2 2; nclass 2; seed 1; " +
                      c.statements + " run;",
                  true),
              1);
    EXPECT_EQ(log_body(), c.expected);
  }
}

TEST_F(Data, SkippedRowsAreCountedAndNamedByTheStatementsGiven) {
  const std::string kAllMissing =
      "NOTE: 1 observations were skipped because they were missing all items.";
  // The stand-in's fit, which under NOPRINT the log gives last.
  const std::string kFit = "NOTE: The fit ended at log-likelihood -100.0000 after 3 iterations.";
  const std::string rows =
      "1,2,1,1,1,1,0\n"
      "2,1,2,1,2,2,1\n"
      ",,1,1,1,1,0\n"      // every item missing
      "1,,1,1,,1,0\n"      // weight missing
      "2,2,,1,1,1,0\n"     // group missing
      "1,1,1,1,1,,0\n"     // cluster missing
      "2,2,1,1,1,1,\n"     // covariate missing
      "1,1,1,1,1,1,1\n"    // x varies within each group
      "2,2,2,1,1,1,0\n";
  const data_case cases[] = {
      {"", "", {"NOTE:  9 observations read.", kAllMissing, kFit}},
      {"", "covariates x; groups g; measurement group; clusters cl; weight w;",
       {"WARNING: The WEIGHT variable is missing for one or more observations.",
        "WARNING: The CLUSTERS variable is missing for one or more observations.",
        "NOTE:  9 observations read.", kAllMissing,
        "NOTE: 4 observations were skipped because they had missing values in the weights "
        "variable, grouping variable, cluster variable, or covariates.",
        "NOTE: The covariate test will take 1 refit of the model, from 11 starts.", kFit}},
      {"", "covariates x; clusters cl;",
       {"WARNING: The CLUSTERS variable is missing for one or more observations.",
        "NOTE:  9 observations read.", kAllMissing,
        "NOTE: 2 observations were skipped because they had missing values in the covariates or "
        "cluster variable.",
        "NOTE: The covariate test will take 1 refit of the model, from 11 starts.", kFit}},
      {"", "weight w;",
       {"WARNING: The WEIGHT variable is missing for one or more observations.",
        "NOTE:  9 observations read.", kAllMissing,
        "NOTE: 1 observations were skipped because they had missing values in the weights "
        "variable.",
        kFit}},
      // With covariates, a row without any answer is still named for that alone.
      {"", "covariates x;",
       {"NOTE:  9 observations read.", kAllMissing,
        "NOTE: 1 observations were skipped because they had missing values in the covariates.",
        "NOTE: The covariate test will take 1 refit of the model, from 11 starts.", kFit}},
  };
  for (const data_case& c : cases) {
    SCOPED_TRACE(c.statements);
    write("data/d.csv", kHeader + rows);
    ASSERT_EQ(run("proc zab data=d noprint; items u1 u2; categories 2 2; nclass 2; seed 1; " +
                      c.statements + " run;",
                  true),
              0);
    EXPECT_EQ(log_body(), c.expected);
  }
}

// The second line of the skip note for every other set of the four statements that can skip a
// row; the rows of the test above hold a value missing in each of the four columns.
TEST_F(Data, SkipNoteNamesEveryCombinationOfTheStatements) {
  const std::pair<std::string, std::string> cases[] = {
      {"covariates x; groups g;", "grouping variable or covariates."},
      {"covariates x;", "covariates."},
      {"covariates x; groups g; measurement group; clusters cl;",
       "grouping variable, cluster variable, or covariates."},
      {"covariates x; groups g; weight w;", "weights variable, grouping variable or covariates."},
      {"covariates x; weight w;", "weights variable or covariates."},
      {"covariates x; clusters cl; weight w;", "weights variable, covariates, or cluster variable."},
      {"groups g;", "group variable."},
      {"groups g; measurement group; clusters cl;", "group variable or cluster variable."},
      {"groups g; weight w;", "weights variable or group variable."},
      {"groups g; measurement group; clusters cl; weight w;",
       "weights variable, group variable or cluster variable."},
      {"clusters cl; weight w;", "weights variable or cluster variable."},
      {"clusters cl;", "clusters variable."},
  };
  write("data/d.csv", kHeader +
                          "1,2,1,1,1,1,0\n2,1,2,1,2,2,1\n1,1,1,1,1,1,1\n2,2,2,1,1,1,0\n"
                          ",,1,1,,1,0\n1,,,1,1,1,0\n1,1,1,1,1,,0\n2,2,1,1,1,1,\n1,2,2,1,,,\n");
  for (const auto& [statements, reason] : cases) {
    SCOPED_TRACE(statements);
    ASSERT_EQ(run("proc zab data=d noprint; items u1 u2; categories 2 2; nclass 2; seed 1; " +
                      statements + " run;",
                  true),
              0)
        << log();
    std::vector<std::string> body = log_body();
    // The fit's note under NOPRINT comes last, the covariate test's note follows the data's notes.
    ASSERT_FALSE(body.empty());
    EXPECT_EQ(body.back().rfind("NOTE: The fit ended at log-likelihood ", 0), 0u) << body.back();
    body.pop_back();
    if (statements.find("covariates") != std::string::npos) {
      ASSERT_FALSE(body.empty());
      EXPECT_EQ(body.back(), "NOTE: The covariate test will take 1 refit of the model, from 11 starts.");
      body.pop_back();
    }
    ASSERT_FALSE(body.empty());
    const std::string last = body.back(),
                      tail = " observations were skipped because they had missing values in the " +
                             reason;
    EXPECT_EQ(last.rfind("NOTE: ", 0), 0u) << last;
    EXPECT_TRUE(last.size() > tail.size() && last.substr(last.size() - tail.size()) == tail)
        << last;
  }
}

// An item whose response probabilities rest on no answer would be reported with its starting
// values as estimates: the step stops, naming it (and the group when groups have their own).
TEST_F(Data, ItemWithoutAnswersStopsTheStepNamingIt) {
  const std::string why = "ERROR: Its response probabilities cannot be estimated from these data.";
  // u2 is answered in group 2 only.
  const std::string in_group_2 = "1,,1,1,1,1,0\n2,,1,1,1,1,1\n1,2,2,1,1,1,0\n2,1,2,1,1,1,0\n";
  const data_case cases[] = {
      {"1,,1,1,1,1,0\n2,,2,1,1,1,1\n,,1,1,1,1,0\n", "",
       {"ERROR: The item u2 has no answer in the observations analysed.", why}},
      {in_group_2, "groups g;",
       {"ERROR: The item u2 has no answer in the observations analysed in group 1.", why}},
      // Held equal across groups, group 2's answers estimate group 1's probabilities as well.
      {in_group_2, "groups g; measurement group;", {}},
  };
  for (const data_case& c : cases) {
    SCOPED_TRACE(c.statements);
    write("data/d.csv", kHeader + c.rows);
    EXPECT_EQ(run("proc zab data=d noprint; items u1 u2; categories 2 2; nclass 2; seed 1; " +
                      c.statements + " run;",
                  true),
              c.expected.empty() ? 0 : 1)
        << log();
    const lines body = log_body();
    if (c.expected.empty()) continue;
    ASSERT_GE(body.size(), 2u);
    EXPECT_EQ(lines(body.end() - 2, body.end()), c.expected);
  }
}

// An item answered, and a category chosen, only in the last rows of a group counts as answered
// and chosen there, whatever came before in other groups: no stop and no warning.
TEST_F(Data, AnswersInTheLastRowsOfAGroupCount) {
  // u2 is answered in group 2 first, in group 1 only in the last row, category 1 of it there only.
  write("data/d.csv", kHeader + "1,2,2,1,1,1,0\n2,,1,1,1,1,1\n1,,1,1,1,1,0\n2,1,1,1,1,1,0\n");
  for (const std::string statements : {"", "groups g;"}) {
    SCOPED_TRACE(statements);
    EXPECT_EQ(run("proc zab data=d noprint; items u1 u2; categories 2 2; nclass 2; seed 1; " +
                      statements + " run;",
                  true),
              0)
        << log();
    for (const std::string& line : log_body()) {
      EXPECT_EQ(line.find("has no answer"), std::string::npos) << line;
      EXPECT_EQ(line.find("No observation analysed gave"), std::string::npos) << line;
    }
  }
}

TEST_F(Data, KeptRowsReachTheLibraryWithTheirGroupsWeightsAndClusters) {
  // A bad FREQ in a row already skipped for its group is never looked at; a weight of 0 and of
  // 100000000 are accepted; the group of a row skipped for its weight is not counted (nor
  // checked against the levels); a missing answer in a skipped row still sets has_missing.
  write("data/d.csv", kHeader +
                          "1,2,1,2,0,4,0.5\n"
                          "2,1,2,1,100000000,4,1\n"
                          "1,2,,-5,1,4,1\n"
                          "2,2,9,1,,4,1\n"
                          "2,1,1,1,1,5,2\n");
  dump_runzab();
  ASSERT_EQ(run("proc zab data=d noprint; items u1 u2; categories 2 2; nclass 2; seed 1;"
                " groups g; freq f; weight w; clusters cl; measurement group; run;",
                true),
            0)
      << log();
  auto d = dumped();
  EXPECT_EQ(d["nkase"], std::vector<double>{3});
  EXPECT_EQ(d["nstr"], std::vector<double>{2});
  EXPECT_EQ(d["strata"], (std::vector<double>{1, 2, 1}));
  EXPECT_EQ(d["freq"], (std::vector<double>{2, 1, 1}));
  EXPECT_EQ(d["weight"], (std::vector<double>{0, 100000000, 1}));
  EXPECT_EQ(d["clusters"], (std::vector<double>{4, 4, 5}));
  EXPECT_EQ(d["y"], (std::vector<double>{1, 2, 2, 2, 1, 1}));
  EXPECT_EQ(d["has_missing"], std::vector<double>{0});

  write("data/m.csv", kHeader + "1,2,1,1,1,1,0\n2,,1,1,1,1,\n2,1,1,1,1,1,1\n1,,1,1,1,1,0\n");
  ASSERT_EQ(run("proc zab data=m noprint; items u1 u2; categories 2 2; nclass 2; seed 1;"
                " covariates x; run;",
                true),
            0)
      << log();
  d = dumped();
  EXPECT_EQ(d["has_missing"], std::vector<double>{1});
  // The row after the skipped one keeps its own answers; the last row's missing answer is 0.
  EXPECT_EQ(d["y"], (std::vector<double>{1, 2, 1, 2, 1, 0}));
  EXPECT_EQ(d["cov"], (std::vector<double>{0, 1, 0}));

  write("data/m.csv", kHeader + "1,2,1,1,1,1,0\n2,,1,1,1,1,\n2,1,1,1,1,1,1\n");
  ASSERT_EQ(run("proc zab data=m noprint; items u1 u2; categories 2 2; nclass 2; seed 1;"
                " covariates x; run;",
                true),
            0);
  EXPECT_EQ(dumped()["has_missing"], std::vector<double>{1});
}

}  // namespace

// Rows alike in everything the fit reads reach the library once, with what they add up to as
// FREQ, in the order their first rows came; what makes rows differ is set by the statements.
TEST_F(Data, AlikeRowsReachTheLibraryAsPatternsWithTheirCounts) {
  write("data/d.csv", kHeader +
                          "1,2,1,2,1,1,0\n"   // A
                          "2,1,2,1,2,2,1\n"   // B
                          "1,2,1,3,1,3,0\n"   // A but for its cluster
                          "1,2,2,1,1,1,0\n"   // A but for its group
                          "1,2,1,1,5,1,0\n"   // A but for its weight
                          ",,1,1,1,1,0\n"     // no answer: left out
                          "2,1,2,1,2,2,1\n"   // B
                          "1,,1,1,1,1,2\n"    // C, a missing answer
                          "1,,1,4,1,1,3\n");  // C but for its covariate
  struct pattern_case {
    std::string statements;
    std::vector<double> y, freq, strata, weight;  // strata and weight checked when not empty
    double use_freq;
    std::vector<double> cov = {};  // checked when not empty
  };
  const pattern_case cases[] = {
      {"", {1, 2, 1, 2, 1, 0}, {4, 2, 2}, {}, {}, 1},
      {"freq f;", {1, 2, 1, 2, 1, 0}, {7, 2, 5}, {}, {}, 1},
      {"groups g;", {1, 2, 1, 1, 2, 1, 2, 0}, {3, 2, 1, 2}, {1, 2, 2, 1}, {}, 1},
      {"weight w;", {1, 2, 1, 1, 2, 1, 2, 0}, {3, 2, 1, 2}, {}, {1, 2, 5, 1}, 1},
      {"groups g; freq f; weight w;",
       {1, 2, 1, 1, 1, 2, 1, 2, 2, 0},
       {5, 2, 1, 1, 5},
       {1, 2, 2, 1, 1},
       {1, 2, 1, 5, 1},
       1},
      {"covariates x;", {1, 2, 1, 1, 2, 1, 0, 0}, {4, 2, 1, 1}, {}, {}, 1, {0, 1, 2, 3}},
      {"covariates x; freq f;", {1, 2, 1, 1, 2, 1, 0, 0}, {7, 2, 1, 4}, {}, {}, 1, {0, 1, 2, 3}},
  };
  for (const pattern_case& c : cases) {
    SCOPED_TRACE(c.statements);
    dump_runzab();
    ASSERT_EQ(run("proc zab data=d noprint; items u1 u2; categories 2 2; nclass 2; seed 1; " +
                      c.statements + " run;",
                  true),
              0)
        << log();
    auto d = dumped();
    const double n = static_cast<double>(c.freq.size());
    EXPECT_EQ(d["nkase"], std::vector<double>{n});
    EXPECT_EQ(d["y"], c.y);
    EXPECT_EQ(d["use_freq"], std::vector<double>{c.use_freq});
    EXPECT_EQ(d["freq"], c.freq);
    if (!c.strata.empty()) {
      EXPECT_EQ(d["strata"], c.strata);
    }
    if (!c.weight.empty()) {
      EXPECT_EQ(d["weight"], c.weight);
    }
    if (!c.cov.empty()) {
      EXPECT_EQ(d["cov"], c.cov);
    }
    EXPECT_EQ(d["has_missing"], std::vector<double>{1});
  }

  // Clusters, BETA PRIOR, BINARY and draws written to OUTPOST= keep every row its own; so does
  // a data set whose rows all differ, without a FREQ of 1 for each.
  const std::pair<std::string, std::string> unfolded[] = {
      {"", "clusters cl;"},
      {"", "covariates x; beta prior = 1;"},
      {"", "covariates x; binary 2;"},
      {" outpost=post", "id u1; seed_draws 5;"},
  };
  for (const auto& [options, statements] : unfolded) {
    SCOPED_TRACE(statements);
    dump_runzab();
    ASSERT_EQ(run("proc zab data=d noprint" + options +
                      "; items u1 u2; categories 2 2; nclass 2; seed 1; " + statements + " run;",
                  true),
              0)
        << log();
    auto d = dumped();
    EXPECT_EQ(d["nkase"], std::vector<double>{8});
    EXPECT_EQ(d["use_freq"], std::vector<double>{0});
  }
  write("data/e.csv", kHeader + "1,2,1,1,1,1,0\n2,1,1,1,1,1,0\n2,2,1,1,1,1,0\n");
  dump_runzab();
  ASSERT_EQ(run("proc zab data=e noprint; items u1 u2; categories 2 2; nclass 2; seed 1; run;",
                true),
            0);
  EXPECT_EQ(dumped()["nkase"], std::vector<double>{3});
  EXPECT_EQ(dumped()["use_freq"], std::vector<double>{0});
}

// A covariate folds by its value alone, whether its column holds small whole numbers (here -100
// to 120, beside a missing value) or fractions; with both, rows alike in one part only are
// patterns of their own.
TEST_F(Data, CovariatesFoldByTheirValuesWhateverTheirColumnsHold) {
  write("data/c.csv", "u1,u2,x,z\n"
                      "1,2,-100,0.5\n"     // A
                      "1,2,120,0.5\n"      // B
                      "1,2,-100,0.5\n"     // A
                      "2,1,-100,-0.25\n"   // C
                      "1,2,-100,3\n"       // A but for z
                      "1,2,,0.5\n"         // no x: left out
                      "2,1,-100,-0.25\n"   // C
                      "1,2,120,0.5\n");    // B
  struct covariate_case {
    std::string statements;
    std::vector<double> y, freq, cov;
  };
  const covariate_case cases[] = {
      {"covariates x;", {1, 1, 2, 2, 2, 1}, {3, 2, 2}, {-100, 120, -100}},
      {"covariates z x;",
       {1, 1, 2, 1, 2, 2, 1, 2},
       {2, 2, 2, 1},
       {0.5, 0.5, -0.25, 3, -100, 120, -100, -100}},
  };
  for (const covariate_case& c : cases) {
    SCOPED_TRACE(c.statements);
    dump_runzab();
    ASSERT_EQ(run("proc zab data=c noprint; items u1 u2; categories 2 2; nclass 2; seed 1; " +
                      c.statements + " run;",
                  true),
              0)
        << log();
    auto d = dumped();
    EXPECT_EQ(d["nkase"], std::vector<double>{static_cast<double>(c.freq.size())});
    EXPECT_EQ(d["y"], c.y);
    EXPECT_EQ(d["freq"], c.freq);
    EXPECT_EQ(d["cov"], c.cov);
  }
}

// Rows of more than one block (the reader folds them a block at a time where every column is
// held in one byte), against a brute-force folding of the same rows: the patterns in the order
// of their first rows with their counts, and the notes' counts of rows left out. An answer out
// of range far into the file is named by its observation as in a short file.
TEST_F(Data, ManyRowsFoldAsTheyComeAndNameAStrayAnswerByItsObservation) {
  constexpr int kRows = 1300;
  const int categories[] = {3, 3, 2};
  std::mt19937 gen(98);
  std::vector<std::array<int, 4>> rows;  // u1..u3 (0 missing), x (-9 missing)
  std::string text = "u1,u2,u3,x\n";
  for (int r = 1; r <= kRows; ++r) {
    std::array<int, 4> row{};
    for (int j = 0; j < 3; ++j) row[j] = r % 97 == 0 || gen() % 10 == 0 ? 0 : 1 + gen() % categories[j];
    row[3] = r % 41 == 0 ? -9 : static_cast<int>(gen() % 4) - 1;
    rows.push_back(row);
    for (int j = 0; j < 4; ++j) {
      if (j > 0) text += ',';
      if (row[j] != (j < 3 ? 0 : -9)) text += std::to_string(row[j]);
    }
    text += '\n';
  }
  write("data/m.csv", text);
  for (const bool covariates : {false, true}) {
    SCOPED_TRACE(covariates ? "covariates x" : "no covariates");
    std::vector<std::array<int, 4>> patterns;
    std::vector<double> counts;
    int all_missing = 0, no_x = 0;
    for (std::array<int, 4> row : rows) {
      if (row[0] == 0 && row[1] == 0 && row[2] == 0) {
        ++all_missing;
        continue;
      }
      if (covariates && row[3] == -9) {
        ++no_x;
        continue;
      }
      if (!covariates) row[3] = 0;
      const auto at = std::find(patterns.begin(), patterns.end(), row);
      if (at == patterns.end()) {
        patterns.push_back(row);
        counts.push_back(1);
      } else {
        ++counts[static_cast<size_t>(at - patterns.begin())];
      }
    }
    std::vector<double> y, cov;
    for (int j = 0; j < 3; ++j)
      for (const auto& p : patterns) y.push_back(p[j]);
    for (const auto& p : patterns) cov.push_back(p[3]);
    dump_runzab();
    ASSERT_EQ(run(std::string("proc zab data=m noprint; items u1 u2 u3; categories 3 3 2; "
                              "nclass 2; seed 1; ") +
                      (covariates ? "covariates x; " : "") + "run;",
                  true),
              0)
        << log();
    auto d = dumped();
    EXPECT_EQ(d["nkase"], std::vector<double>{static_cast<double>(patterns.size())});
    EXPECT_EQ(d["y"], y);
    EXPECT_EQ(d["freq"], counts);
    if (covariates) {
      EXPECT_EQ(d["cov"], cov);
    }
    EXPECT_EQ(d["has_missing"], std::vector<double>{1});
    const std::vector<std::string> body = log_body();
    ASSERT_GE(body.size(), 2u);
    EXPECT_EQ(body[0], "NOTE:  1300 observations read.");
    EXPECT_EQ(body[1], "NOTE: " + std::to_string(all_missing) +
                           " observations were skipped because they were missing all items.");
    if (covariates) {
      ASSERT_GE(body.size(), 3u);
      EXPECT_EQ(body[2], "NOTE: " + std::to_string(no_x) +
                             " observations were skipped because they had missing values in the "
                             "covariates.");
    }
  }

  text.replace(text.rfind('\n', text.size() - 2) + 1, std::string::npos, "1,2,3,0\n");
  text += "1,2,1,0\n";
  write("data/m.csv", text);
  EXPECT_EQ(run("proc zab data=m; items u1 u2 u3; categories 3 3 2; nclass 2; seed 1; run;",
                true),
            1);
  EXPECT_EQ(log_body(), (lines{"ERROR: The ITEMS variable u3 has value 3 for observation 1300.",
                               "ERROR: Value should be an integer from 1 to 2."}));
}

namespace {

// Enough rows that CORES 8 folds them on threads of the host (rounds of rows spelled, counted
// and numbered side by side), and patterns enough that it lays them out there too: the step must
// write what CORES 1 writes, byte for byte, with rows missing answers, rows missing all of them, a
// covariate in one byte missing in some, and OUTPOST= naming each row's pattern; an answer out of
// range far into the rows stops both alike.
TEST_F(Data, ManyRowsFoldOnTheHostsThreadsAsOnOne) {
  std::mt19937 random(5);
  std::string rows = "id,u1,u2,u3,u4,u5,u6,u7,u8,x\n";
  constexpr int32_t kRows = 400000;
  for (int32_t r = 0; r < kRows; ++r) {
    rows += std::to_string(r) + ',';
    for (int32_t q = 0; q < 8; ++q) {
      const bool missing = r % 211 == 0 || random() % 20 == 0;
      rows += missing ? std::string() : std::to_string(1 + random() % 3);
      rows += ',';
    }
    rows += r % 173 == 0 ? std::string() : std::to_string(random() % 3);
    rows += '\n';
  }
  write("data/many.csv", rows);
  std::string stray = rows;
  // Row 300,001's first answer (a 1, 2 or 3, or missing) becomes a 7.
  size_t at = 0;
  for (int32_t r = 0; r <= 300000; ++r) at = stray.find('\n', at) + 1;
  stray.insert(stray.find(',', at) + 1, "7");
  write("data/stray.csv", stray);
  struct output {
    int rc;
    lines log;
    std::string listing, post;
  };
  auto step = [&](const std::string& data, int cores) {
    const int rc = run("proc zab data=" + data + " outpost=post; items u1-u8; "
                       "categories 3 3 3 3 3 3 3 3; nclass 2; seed 1; maxiter 20; covariates x; "
                       "id id; cores " +
                       std::to_string(cores) + "; run;");
    output out{rc, log_body(), listing(), rc == 0 ? read("data/post.csv") : std::string()};
    // The next step writes POST afresh rather than over this one.
    for (const char* file : {"data/post.csv", "data/post.meta.csv"})
      std::filesystem::remove(dir_ / file);
    return out;
  };
  const output one = step("many", 1), eight = step("many", 8);
  ASSERT_EQ(one.rc, 0) << log();
  EXPECT_EQ(eight.rc, 0);
  EXPECT_EQ(eight.log, one.log);
  EXPECT_EQ(eight.listing, one.listing);
  EXPECT_EQ(eight.post, one.post);
  EXPECT_FALSE(one.post.empty());
  // Rows skipped for all answers missing (every 211th at least) and for the covariate are named.
  auto logs = [](const lines& log, const std::string& text) {
    return std::any_of(log.begin(), log.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  EXPECT_TRUE(logs(one.log, "missing all items"));
  const output stray_one = step("stray", 1), stray_eight = step("stray", 8);
  EXPECT_NE(stray_one.rc, 0);
  EXPECT_EQ(stray_eight.rc, stray_one.rc);
  EXPECT_EQ(stray_eight.log, stray_one.log);
  EXPECT_TRUE(logs(stray_one.log, "300001"));
}

}  // namespace
