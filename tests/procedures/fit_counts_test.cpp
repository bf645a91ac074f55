// The counts a listing prints about a fit, checked against counts made apart from the
// procedures: degrees of freedom against a saturated model fitted by hand in each group, and the
// parameters of a model with covariates against the coefficients its OUTPARAM= holds.
#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <random>
#include <regex>

#include "tests/procedures/zab_test_support.h"

namespace {

using FitCounts = zoq::testing::zhost_run;
using zoq::testing::csv_table;
using zoq::testing::parse_csv;

// The whole number a listing line "label  n" ends with; fails the test when no line has it.
int64_t printed_count(const std::string& listing, const std::string& label) {
  std::smatch m;
  const std::regex line(label + " *(-?[0-9]+)");
  if (!std::regex_search(listing, m, line)) {
    ADD_FAILURE() << "no line " << label;
    return -1;
  }
  return std::stoll(m[1]);
}

double first_row(const csv_table& t, const std::string& name) { return t.number(0, name); }

// The log-likelihood of the saturated model with every group's size given: each group's
// pattern probabilities are its own observed shares.
double saturated_loglik(const csv_table& data, const std::vector<std::string>& items) {
  std::map<std::pair<std::string, std::string>, double> patterns;
  std::map<std::string, double> groups;
  for (const auto& row : data.rows) {
    std::string pattern;
    for (const std::string& item : items) pattern += row.at(data.column(item)) + " ";
    const std::string& g = row.at(data.column("GRP"));
    patterns[{g, pattern}] += 1;
    groups[g] += 1;
  }
  double ll = 0;
  for (const auto& [key, n] : patterns) ll += n * std::log(n / groups[key.first]);
  return ll;
}

// gss82 (four items of 3, 2, 2 and 3 categories: 36 cells, none missing) split into two groups
// by the parity of the row. The saturated model has G x 35 free cell probabilities; its G2 is 0.
// p: per group 1 class (status) probability, and 6 item-response probabilities per class.
TEST_F(FitCounts, DegreesOfFreedomAreFreeCellsOfEveryGroupLessParameters) {
  std::ifstream in(std::filesystem::path(ZOQ_PROCEDURE_DATA) / "gss82.csv");
  std::string line, text;
  std::getline(in, line);
  text = line + ",GRP\n";
  for (int r = 0; std::getline(in, line); ++r)
    text += line + "," + std::to_string(1 + r % 2) + "\n";
  write("data/gss.csv", text);
  const csv_table data = parse_csv(text);
  const std::vector<std::string> items = {"PURPOSE", "ACCURACY", "UNDERSTA", "COOPERAT"};

  struct model {
    std::string step;
    int groups;
    int64_t parameters;
  };
  const std::string zab = " items purpose accuracy understa cooperat; categories 3 2 2 3;"
                          " nclass 2; seed 7; run;\n";
  // ZOQ: PURPOSE, ACCURACY at time 1, COOPERAT, UNDERSTA at time 2 (3 and 2 categories).
  const std::string zoq = " items purpose accuracy cooperat understa; categories 3 2; nstatus 2;"
                          " ntimes 2; seed 7; run;\n";
  const model models[] = {
      {"proc zab data=gss outest=est;" + zab, 1, 1 + 2 * 6},
      {"proc zab data=gss outest=est; groups grp; measurement group;" + zab, 2, 2 * 1 + 2 * 6},
      {"proc zab data=gss outest=est; groups grp;" + zab, 2, 2 * (1 + 2 * 6)},
      // Per group 1 delta, 2 tau, and per time and status 3 rho.
      {"proc zoq data=gss outest=est; groups grp;" + zoq, 2, 2 * (1 + 2 + 2 * 2 * 3)},
      {"proc zoq data=gss outest=est; groups grp; measurement group;" + zoq, 2,
       2 * (1 + 2) + 2 * 2 * 3},
  };
  for (const model& m : models) {
    SCOPED_TRACE(m.step);
    ASSERT_EQ(run(m.step), 0) << log();
    const csv_table est = parse_csv(read("data/est.csv"));
    // G2 is taken against the saturated model of each group...
    csv_table pooled = data;
    if (m.groups == 1)
      for (auto& row : pooled.rows) row.at(pooled.column("GRP")) = "1";
    const double sat = saturated_loglik(pooled, items);
    EXPECT_NEAR(first_row(est, "G_SQUARED"), 2 * (sat - first_row(est, "LOG_LIKELIHOOD")), 1e-6);
    // ... so its degrees of freedom are that model's free cells less the model's parameters.
    const int64_t df = m.groups * (36 - 1) - m.parameters;
    EXPECT_EQ(printed_count(listing(), "Degrees of freedom:"), df);
    EXPECT_EQ(first_row(est, "DEGREES_OF_FREEDOM"), static_cast<double>(df));
  }
}

// With missing answers G-squared is taken against the saturated model's maximum. Thirty rows of
// items of 3, 3, 99, 99, 99 and 99 categories (865 million cells), a third with one answer
// missing, no two agreeing on every item both answer: every row's pattern takes its own share,
// so that maximum is 30 log(1/30) (a G-squared below 0 came from a saturated model stopped after
// its first iteration). PROC ZOQ alike, on two times of items of 3, 99 and 99 categories.
TEST_F(FitCounts, GSquaredWithMissingAnswersIsTakenAtTheSaturatedMaximum) {
  struct table_case {
    std::string step;
    std::vector<int> levs;
  };
  const table_case cases[] = {
      {"proc zab data=d outest=est noprint; items y1-y6; categories 3 3 99 99 99 99; nclass 2;"
       " seed 3; run;",
       {3, 3, 99, 99, 99, 99}},
      {"proc zoq data=d outest=est noprint; ntimes 2; items y1-y6; categories 3 99 99;"
       " nstatus 2; seed 3; run;",
       {3, 99, 99, 3, 99, 99}},
  };
  for (const table_case& c : cases) {
    SCOPED_TRACE(c.step);
    std::mt19937 rng(7);
    std::vector<std::vector<int>> rows;
    while (rows.size() < 30) {
      std::vector<int> row;
      for (const int k : c.levs) row.push_back(1 + static_cast<int>(rng() % static_cast<unsigned>(k)));
      if (rows.size() % 3 == 0) row[rng() % row.size()] = 0;
      const bool apart = std::all_of(rows.begin(), rows.end(), [&](const std::vector<int>& r) {
        for (size_t j = 0; j < row.size(); ++j)
          if (r[j] != 0 && row[j] != 0 && r[j] != row[j]) return true;
        return false;
      });
      if (apart) rows.push_back(row);
    }
    std::string text = "Y1,Y2,Y3,Y4,Y5,Y6\n";
    for (const auto& row : rows) {
      for (size_t j = 0; j < row.size(); ++j)
        text += (j > 0 ? "," : "") + (row[j] == 0 ? std::string() : std::to_string(row[j]));
      text += "\n";
    }
    write("data/d.csv", text);
    ASSERT_EQ(run(c.step), 0) << log();
    const csv_table est = parse_csv(read("data/est.csv"));
    const double g2 = first_row(est, "G_SQUARED");
    EXPECT_NEAR(g2, 2 * (30 * std::log(1.0 / 30) - first_row(est, "LOG_LIKELIHOOD")), 1e-6);
    EXPECT_GE(g2, 0.0);
  }
}

// Estimated coefficients in OUTPARAM=: a coefficient the coding leaves out is 0 or missing.
int64_t estimated(const csv_table& param, const std::string& kind, const std::string& prefix) {
  int64_t n = 0;
  for (size_t r = 0; r < param.rows.size(); ++r) {
    if (param.rows[r].at(param.column("PARAM")) != kind) continue;
    for (size_t c = 0; c < param.header.size(); ++c) {
      if (param.header[c].rfind(prefix, 0) != 0) continue;
      const double v = param.number(r, param.header[c]);
      n += std::isfinite(v) && v != 0 ? 1 : 0;
    }
  }
  return n;
}

// With covariates the printed counts are those of the regression coefficients, plus under binary
// coding the shares of the C - 2 other classes among themselves.
TEST_F(FitCounts, VerboseCountsHoldTheRegressionCoefficients) {
  use_data("election");
  use_data("zoq_sim");
  struct model {
    std::string step;
    std::vector<std::pair<std::string, std::string>> lines;  // label, PARAM kind counted
    int64_t shares;  // probabilities beside the coefficients: binary coding's C - 2
    int64_t rho;
  };
  const std::string zab = "proc zab data=election outparam=par verbose_output nobetatest;"
                          " items moralg caresg knowg; categories 4 4 4; nclass 3; seed 3;"
                          " covariates party";
  const std::string zoq = "proc zoq data=zoq_sim outparam=par verbose_output nobetatest;"
                          " items i1t1 i2t1 i3t1 i1t2 i2t2 i3t2 i1t3 i2t3 i3t3; categories 2 2 3;"
                          " nstatus 2;"
                          " ntimes 3; seed 3; covariates1 age; covariates2 age age;";
  const model models[] = {
      // 2 coefficients for each class but the reference; 3 classes x 3 items x 3.
      {zab + "; run;\n", {{"Number of gamma parameters estimated:", "BETA"}}, 0, 27},
      {zab + "; binary 2; run;\n", {{"Number of gamma parameters estimated:", "BETA"}}, 1, 27},
      // 2 initial and 2 x 2 x 2 transition coefficients; (1 + 1 + 2) x 2 statuses x 3 times.
      {zoq + " run;\n",
       {{"Number of delta parameters estimated:", "DELTA_BE"},
        {"Number of tau parameters estimated:", "TAU_BETA"}},
       0,
       24},
  };
  for (const model& m : models) {
    SCOPED_TRACE(m.step);
    ASSERT_EQ(run(m.step), 0) << log();
    const csv_table param = parse_csv(read("data/par.csv"));
    for (const auto& [label, kind] : m.lines) {
      const std::string prefix = kind == "BETA" ? "ESTLC" : "ESTLS";
      EXPECT_EQ(printed_count(listing(), label), estimated(param, kind, prefix) + m.shares) << label;
    }
    EXPECT_EQ(printed_count(listing(), "Number of rho parameters estimated:"), m.rho);
  }
}

}  // namespace
