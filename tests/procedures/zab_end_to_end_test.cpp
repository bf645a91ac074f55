// Whole steps of PROC ZAB with the real zoqcore: log, listing and output data sets compared with
// files blessed by hand, a fit checked against a published result, the library's refusal as the
// log shows it, and the example programs of tools/run-example.
//
// carcinoma.csv and carcinoma_start.csv come from tests/data/peers/carcinoma_c3.txt (its data
// rows and its start_rho values, with equal starting class sizes); the peer's log-likelihood of
// the three-class model is -293.704978780777.
#include <algorithm>
#include <cmath>
#include <optional>
#include <random>

#include "tests/procedures/blessed.h"
#include "tests/procedures/zab_test_support.h"

namespace {

class EndToEnd : public zoq::testing::zhost_run {
 protected:
  // Runs an example program on a copy of its data set; it must end without an error or a
  // warning.
  void run_example(const char* program_name, const char* data_name) {
    const std::filesystem::path examples(ZOQ_EXAMPLES_DIR);
    std::filesystem::copy_file(examples / "data" / data_name, dir_ / "data" / data_name);
    ASSERT_EQ(run(zoq::host::testing::read_text_file(examples / program_name)), 0) << log();
    EXPECT_EQ(log().find("ERROR"), std::string::npos) << log();
    EXPECT_EQ(log().find("WARNING"), std::string::npos) << log();
  }

  // Runs a step that must succeed; hands back the text of each data set named (from data/) and
  // the listing's line on convergence, to be compared between two ways of one fit.
  struct fit_output {
    std::map<std::string, std::string> sets;
    std::string converged;
    std::string listing;
  };
  void run_fit(const std::string& program, std::initializer_list<const char*> sets,
               fit_output& out) {
    ASSERT_EQ(run(program), 0) << log();
    for (const char* set : sets) out.sets[set] = read("data/" + std::string(set) + ".csv");
    const std::string text = listing();
    const size_t at = text.find("The model converged in");
    ASSERT_NE(at, std::string::npos) << text;
    out.converged = text.substr(at, text.find('\n', at) - at);
    out.listing = text;
  }
};
using lines = std::vector<std::string>;

struct csv_table {
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> rows;
};

// The host writes plain CSV without quotes in these data sets.
csv_table parse_csv(const std::string& text) {
  csv_table t;
  std::istringstream in(text);
  std::string line;
  bool first = true;
  while (std::getline(in, line)) {
    std::vector<std::string> cells;
    std::string cell;
    std::istringstream ls(line);
    while (std::getline(ls, cell, ',')) cells.push_back(cell);
    if (!line.empty() && line.back() == ',') cells.emplace_back();
    if (first) t.header = cells;
    else t.rows.push_back(cells);
    first = false;
  }
  return t;
}

// Two data sets of one layout: numbers within `bound(actual, expected)` of each other,
// everything else exactly.
template <class Bound>
void expect_same_cells(const csv_table& a, const csv_table& b, Bound bound) {
  ASSERT_EQ(a.header, b.header);
  ASSERT_EQ(a.rows.size(), b.rows.size());
  for (size_t r = 0; r < a.rows.size(); ++r) {
    ASSERT_EQ(a.rows[r].size(), b.rows[r].size()) << "row " << r + 1;
    for (size_t c = 0; c < a.rows[r].size(); ++c) {
      const std::string &x = a.rows[r][c], &y = b.rows[r][c];
      char* end_x = nullptr;
      char* end_y = nullptr;
      const double dx = std::strtod(x.c_str(), &end_x), dy = std::strtod(y.c_str(), &end_y);
      if (!x.empty() && !y.empty() && *end_x == '\0' && *end_y == '\0')
        EXPECT_NEAR(dx, dy, bound(dx, dy)) << "row " << r + 1 << ", " << a.header[c];
      else
        EXPECT_EQ(x, y) << "row " << r + 1 << ", " << a.header[c];
    }
  }
}

// Numbers agree to a relative 1e-6 (they are written at full precision; the last digits may
// differ between builds), everything else exactly.
void expect_same_data_set(const std::string& actual_text, const std::string& blessed_text,
                          const std::string& name) {
  SCOPED_TRACE(name);
  expect_same_cells(parse_csv(actual_text), parse_csv(blessed_text),
                    [](double, double y) { return 1e-6 * std::max(1.0, std::fabs(y)); });
}

std::filesystem::path blessed_path(const std::string& name) {
  return std::filesystem::path(ZOQ_PROCEDURE_DATA) / "expected" / name;
}

// With ZOQ_BLESS=1 in the environment the outputs become the new blessed files (to be read
// through by hand before they are committed); otherwise they are compared with them.
bool blessing() {
  const char* b = std::getenv("ZOQ_BLESS");
  return b != nullptr && std::string(b) == "1";
}

void expect_blessed_data_set(const std::string& actual, const std::string& name) {
  if (blessing()) {
    zoq::host::testing::write_text_file(blessed_path(name), actual);
    return;
  }
  expect_same_data_set(actual, zoq::host::testing::read_text_file(blessed_path(name)), name);
}

double outest_value(const std::string& text, const std::string& name) {
  const csv_table est = parse_csv(text);
  const auto it = std::find(est.header.begin(), est.header.end(), name);
  if (it == est.header.end() || est.rows.empty()) {
    ADD_FAILURE() << name << " is not in OUTEST=";
    return std::nan("");
  }
  return std::stod(est.rows[0].at(static_cast<size_t>(it - est.header.begin())));
}

struct whole_step {
  const char* name;  // prefix of the blessed files
  const char* data;  // data sets used, copied from tests/data/procedures
  const char* program;
  std::vector<const char*> outputs;  // output data sets compared with blessed files
};

TEST_F(EndToEnd, WholeStepsMatchTheirBlessedLogListingAndDataSets) {
  const whole_step steps[] = {
      {"carcinoma", "carcinoma carcinoma_start",
       "proc zab data=carcinoma start=carcinoma_start outest=est outparam=par outstderr=se"
       " outpost=post verbose_output;\n"
       "  id slide; items ratera--raterg; categories 2 2 2 2 2 2 2; nclass 3;\nrun;\n",
       {"est", "par", "se", "post"}},
      // Random starts, class order by size, posterior draws and the seeds of every start.
      {"starts", "carcinoma",
       "proc zab data=carcinoma outseeds=seeds outpost=post outest=est sort;\n"
       "  id slide; items ratera--raterg; categories 2 2 2 2 2 2 2; nclass 3;\n"
       "  seed 4711; nstarts 4; seed_draws 99; rho prior = 1;\nrun;\n",
       {"seeds", "post", "est"}},
  };
  for (const whole_step& st : steps) {
    SCOPED_TRACE(st.name);
    std::istringstream names(st.data);
    for (std::string n; names >> n;) use_data(n);
    ASSERT_EQ(run(st.program), 0) << log();
    const std::string prefix = std::string("zab_") + st.name;
    zoq::testing::expect_blessed_file(blessed_path(prefix + ".log"), log());
    zoq::testing::expect_blessed_file(blessed_path(prefix + ".lst"), listing());
    for (const char* set : st.outputs)
      expect_blessed_data_set(read("data/" + std::string(set) + ".csv"), prefix + "_" + set + ".csv");
  }
}

TEST_F(EndToEnd, FitsAgreeWithPublishedResults) {
  use_data("carcinoma");
  use_data("carcinoma_start");
  ASSERT_EQ(run("proc zab data=carcinoma start=carcinoma_start outest=est outparam=par noprint;\n"
                "  items ratera--raterg; categories 2 2 2 2 2 2 2; nclass 3;\nrun;\n"),
            0)
      << log();
  const std::string est = read("data/est.csv");
  EXPECT_NEAR(outest_value(est, "LOG_LIKELIHOOD"), -293.704978780777, 1e-4);
  EXPECT_NEAR(outest_value(est, "GAMMAGROUP1CLASS1"), 0.4447277488, 1e-3);
  EXPECT_NEAR(outest_value(est, "GAMMAGROUP1CLASS2"), 0.3735642331, 1e-3);
  EXPECT_NEAR(outest_value(est, "GAMMAGROUP1CLASS3"), 0.1817080181, 1e-3);
  // Rater A answers 1 with probability 0.9427 in class 2.
  EXPECT_NEAR(outest_value(est, "RHOGROUP1CAT1CLASS2ITEM1"), 0.9426904077, 1e-3);

  // OUTPARAM= reads back as START= and the fit stays where it was.
  ASSERT_EQ(run("proc zab data=carcinoma start=par outest=est2 noprint;\n"
                "  items ratera--raterg; categories 2 2 2 2 2 2 2; nclass 3;\nrun;\n"),
            0)
      << log();
  EXPECT_NEAR(outest_value(read("data/est2.csv"), "LOG_LIKELIHOOD"), -293.704978780777, 1e-4);
}

// Ten rows of carcinoma's maximum lie on the boundary. Every start that reaches the maximum
// prints the same estimates and standard errors: the boundary rows held fixed, with missing
// errors named in the log, the others those of the observed information without them.
TEST_F(EndToEnd, BoundaryEstimatesAreHeldAlikeFromEverySeed) {
  use_data("carcinoma");
  std::string estimates[2];
  for (int s = 0; s < 2; ++s) {
    ASSERT_EQ(run("proc zab data=carcinoma sort outstderr=se; items ratera--raterg;"
                  " categories 2 2 2 2 2 2 2; nclass 3; seed " +
                  std::to_string(s + 1) + "; run;"),
              0)
        << log();
    const std::string out = listing();
    estimates[s] = out.substr(out.find("Parameter Estimates"));
    const lines body = log_body();
    ASSERT_GE(body.size(), 14u) << log();
    EXPECT_EQ(lines(body.begin() + 1, body.begin() + 5),
              (lines{"NOTE:  Some estimates lie on the boundary of the parameter space (a "
                     "probability of 0 or 1",
                     "      at the maximum). They were held fixed in computing the standard "
                     "errors of the",
                     "      other parameters, and their own standard errors are missing:",
                     "        the item-response probabilities of RATERA in class 1"}));
    EXPECT_EQ(body[13], "        the item-response probabilities of RATERG in class 2");
    const csv_table se = parse_csv(read("data/se.csv"));
    ASSERT_EQ(se.rows.size(), 15u);
    EXPECT_EQ(se.rows[0][4].substr(0, 6), "0.0479");  // gamma of class 1
    EXPECT_EQ(se.rows[1][4], "");                      // rater A, class 1
  }
  EXPECT_NE(estimates[0].find("(0.0480)   (0.0476)   (0.0408)"), std::string::npos)
      << estimates[0];
  EXPECT_EQ(estimates[0], estimates[1]);
}

// The election data with PARTY as covariate: seeds 1 and 5 reach one maximum (in a different
// class order, with different reference classes) where one probability lies on the boundary. Its
// estimates agree to the convergence criterion, and the standard errors of gamma and rho print
// alike.
TEST_F(EndToEnd, OneMaximumFromTwoSeedsPrintsTheSameStandardErrors) {
  use_data("election");
  lines errors[2];
  for (int s = 0; s < 2; ++s) {
    ASSERT_EQ(run("proc zab data=election sort; items moralg--intelb;"
                  " categories 4 4 4 4 4 4 4 4 4 4 4 4; nclass 3; covariates party; seed " +
                  std::string(s == 0 ? "1" : "5") + "; run;"),
              0)
        << log();
    EXPECT_EQ(log().find("WARNING"), std::string::npos) << log();
    EXPECT_NE(log().find("\n        the item-response probability of category 4 of KNOWB in class 2\n"),
              std::string::npos)
        << log();
    const std::string out = listing();
    const size_t from = out.find("Parameter Estimates"), to = out.find("Beta estimates");
    ASSERT_LT(from, to);
    std::istringstream in(out.substr(from, to - from));
    for (std::string line; std::getline(in, line);)
      if (line[0] == ' ' && line.find('(') != std::string::npos) errors[s].push_back(line);
  }
  EXPECT_EQ(errors[0].size(), 1u + 12 * 4);  // gamma, then each item and category
  EXPECT_EQ(errors[0], errors[1]);
}

// The election voters who answered every item and gave their PARTY (tests/data/
// election_party.csv). Every seed here reaches -16222.3233, where an answer of KNOWB and of
// INTELB in one class lie on the boundary; what first looks like the boundary differs from seed to seed, and may
// hold cells that together leave some voter no class that can give her answers. Each seed gets
// its standard errors, and they agree.
TEST_F(EndToEnd, EverySeedThatReachesTheMaximumGetsTheSameStandardErrors) {
  std::filesystem::copy_file(std::filesystem::path(ZOQ_PROCEDURE_DATA) / ".." / "election_party.csv",
                             dir_ / "data" / "elec.csv");
  std::optional<csv_table> first;
  for (const char* seed : {"330834272", "403745408", "4", "8", "12", "13", "18", "29"}) {
    ASSERT_EQ(run(std::string("proc zab data=elec sort outstderr=se outest=est nobetatest;"
                              " items moralg--intelb; categories 4 4 4 4 4 4 4 4 4 4 4 4;"
                              " nclass 3; covariates party; seed ") +
                  seed + "; run;"),
              0)
        << log();
    EXPECT_EQ(log().find("WARNING"), std::string::npos) << seed << log();
    EXPECT_NEAR(outest_value(read("data/est.csv"), "LOG_LIKELIHOOD"), -16222.3233, 1e-4) << seed;
    const csv_table se = parse_csv(read("data/se.csv"));
    int missing = 0;
    for (const auto& row : se.rows)
      for (size_t c = 4; c < row.size(); ++c) missing += row[c].empty() ? 1 : 0;
    // Beta of the reference class, and a cell of each of the two items' rows.
    EXPECT_EQ(missing, 1 + 1 + 2) << seed;
    if (!first) {
      first = se;
      continue;
    }
    SCOPED_TRACE(seed);
    expect_same_cells(se, *first, [](double, double b) { return 1e-4 * std::fabs(b); });
  }
}

// cheating.csv is tests/data/cheating.csv. COPYEXAM's second answer in class 2 fixed at 0.2 fixes
// its whole row: neither cell has a standard error, and the listing, OUTSTDERR= and OUTCOVB=
// (all missing with RESTRICT=) say so alike, while COPYEXAM in class 1 keeps its own.
TEST_F(EndToEnd, FixedParametersHaveNoStandardErrorAnywhere) {
  std::filesystem::copy_file(std::filesystem::path(ZOQ_PROCEDURE_DATA) / ".." / "cheating.csv",
                             dir_ / "data" / "cheating.csv");
  const std::string rows[] = {"LIEEXAM", "LIEPAPER", "FRAUD", "COPYEXAM"};
  std::string start = "PARAM,GROUP,VARIABLE,RESPCAT,ESTLC1,ESTLC2\nGAMMA,1,,,0.8,0.2\n",
              restrict = "PARAM,GROUP,VARIABLE,RESPCAT,ESTLC1,ESTLC2\nGAMMA,1,,,1,1\n";
  for (int r = 1; r <= 2; ++r)
    for (const std::string& item : rows) {
      const bool copy = item == "COPYEXAM";
      start += "RHO,1," + item + "," + std::to_string(r) + (r == 1 ? ",0.9," : ",0.1,") +
               (copy ? (r == 1 ? "0.8" : "0.2") : "0.5") + "\n";
      restrict += "RHO,1," + item + "," + std::to_string(r) + ",1," + (copy && r == 2 ? "0" : "1") +
                  "\n";
    }
  write("data/chst.csv", start);
  write("data/chrs.csv", restrict);
  ASSERT_EQ(run("proc zab data=cheating start=chst restrict=chrs outstderr=se outcovb=cb;"
                " items lieexam liepaper fraud copyexam; categories 2 2 2 2; nclass 2; run;"),
            0)
      << log();
  const std::string out = listing();
  const size_t at = out.find("  COPYEXAM    :");
  ASSERT_NE(at, std::string::npos) << out;
  std::istringstream in(out.substr(at));
  std::string estimates, errors;
  std::getline(in, estimates);
  std::getline(in, errors);
  EXPECT_NE(estimates.find("0.8000"), std::string::npos) << estimates;
  EXPECT_NE(errors.find("(     .)"), std::string::npos) << errors;
  EXPECT_EQ(errors.find("0.0000"), std::string::npos) << errors;
  const csv_table se = parse_csv(read("data/se.csv"));
  int fixed_rows = 0;
  for (const auto& row : se.rows)
    if (row[2] == "COPYEXAM") {
      ++fixed_rows;
      EXPECT_EQ(row[5], "") << row[3];       // class 2: fixed
      EXPECT_GT(std::stod(row[4]), 0.01) << row[3];  // class 1: free
    }
  EXPECT_EQ(fixed_rows, 2);
  for (const auto& row : parse_csv(read("data/cb.csv")).rows)
    for (const std::string& v : row) EXPECT_EQ(v, "");
}

// The warning of a model the data do not identify: values (tests/data/procedures/values.csv,
// four binary items) with 3 classes has 1 degree of freedom, and starts reach one
// log-likelihood with quite different class sizes; with 2 classes it is identified, as are
// gss82 with 3 classes and the cheating items with 2 classes and GPA (published fits).
TEST_F(EndToEnd, WarnsWhenTheDataDoNotIdentifyTheModel) {
  use_data("values");
  use_data("gss82");
  std::filesystem::copy_file(std::filesystem::path(ZOQ_PROCEDURE_DATA) / ".." / "cheating.csv",
                             dir_ / "data" / "cheating.csv");
  const struct {
    const char* step;
    bool warns;
  } cases[] = {
      {"data=values; items a b c d; categories 2 2 2 2; nclass 3; seed 7;", true},
      {"data=values; items a b c d; categories 2 2 2 2; nclass 3; seed 1; nstarts 20;", true},
      {"data=values; items a b c d; categories 2 2 2 2; nclass 2; seed 7; nstarts 5;", false},
      {"data=gss82; items purpose accuracy understa cooperat; categories 3 2 2 3; nclass 3;"
       " seed 2; nstarts 5;", false},
      {"data=cheating; items lieexam liepaper fraud copyexam; categories 2 2 2 2; nclass 2;"
       " covariates gpa; seed 5; nstarts 5;", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    ASSERT_EQ(run(std::string("proc zab ") + c.step + " run;"), 0) << log();
    const bool warned = log().find("WARNING: The model is not identified, or only weakly, by "
                                   "these data") != std::string::npos;
    EXPECT_EQ(warned, c.warns) << log();
    // The listing says it too, where it gives the share of starts at the best.
    EXPECT_EQ(listing().find("WARNING: The model is not identified, or only weakly: starts") !=
                  std::string::npos,
              c.warns);
    if (c.warns) {
      EXPECT_NE(log().find("Consider fewer classes, restrictions (RESTRICT=) or a prior"),
                std::string::npos);
    }
  }
}

// One class: the items are independent binomials, so each item-response probability is the
// item's share of answers 1 and its standard error sqrt(p (1 - p) / n), n the item's answers;
// a label on category 1 of all four items pools them into one such share. The class size is 1 by
// definition and the entropy divides by ln 1: both are missing. With two classes, the label on
// category 1 alone of binary items is the model with category 2 labelled too: the same
// estimates and standard errors.
TEST_F(EndToEnd, LabelsOnOneCategoryOfBinaryItemsAndOneClassHaveTheirStandardErrors) {
  std::filesystem::copy_file(std::filesystem::path(ZOQ_PROCEDURE_DATA) / ".." / "cheating.csv",
                             dir_ / "data" / "cheating.csv");
  const std::string items[] = {"LIEEXAM", "LIEPAPER", "FRAUD", "COPYEXAM"};
  const csv_table data = parse_csv(read("data/cheating.csv"));
  double ones[4] = {}, answers[4] = {};
  for (const auto& row : data.rows)
    for (int j = 0; j < 4; ++j) {
      ones[j] += row[j] == "1";
      answers[j] += row[j] == "1" || row[j] == "2";
    }
  // Codes of class 1 (and class 2), category 1 then category 2 of every item.
  auto restrict_rows = [&](const std::string& one, const std::string& two, int nclass) {
    std::string text = "PARAM,GROUP,VARIABLE,RESPCAT,ESTLC1" +
                       std::string(nclass == 2 ? ",ESTLC2\nGAMMA,1,,,1,1\n" : "\nGAMMA,1,,,1\n");
    for (int r = 1; r <= 2; ++r)
      for (int j = 0; j < 4; ++j)
        text += "RHO,1," + items[j] + "," + std::to_string(r) + "," +
                (j < 2 ? (r == 1 ? one : two) : std::string(nclass == 2 ? "1,1" : "1")) + "\n";
    return text;
  };
  const std::string model = " items lieexam liepaper fraud copyexam; categories 2 2 2 2; seed 5;";
  auto rho_se = [&](int j, int column) {
    for (const auto& row : parse_csv(read("data/se.csv")).rows)
      if (row[0] == "RHO" && row[2] == items[j] && row[3] == "1") return row.at(column);
    return std::string("none");
  };

  ASSERT_EQ(run("proc zab data=cheating outstderr=se outest=e;" + model + " nclass 1; run;"), 0)
      << log();
  for (int j = 0; j < 4; ++j) {
    const double p = ones[j] / answers[j];
    EXPECT_NEAR(std::stod(rho_se(j, 4)), std::sqrt(p * (1 - p) / answers[j]), 1e-6) << items[j];
  }
  for (const auto& row : parse_csv(read("data/se.csv")).rows) {
    if (row[0] == "GAMMA") {
      EXPECT_EQ(row[4], "");
    }
  }
  const csv_table e = parse_csv(read("data/e.csv"));
  const auto entropy = std::find(e.header.begin(), e.header.end(), "ENTROPY");
  ASSERT_NE(entropy, e.header.end());
  EXPECT_EQ(e.rows.at(0).at(static_cast<size_t>(entropy - e.header.begin())), "");
  EXPECT_NE(listing().find("\nEntropy:                   .\n"), std::string::npos) << listing();

  write("data/pool.csv", restrict_rows("2", "1", 1));
  ASSERT_EQ(run("proc zab data=cheating restrict=pool outstderr=se;" + model + " nclass 1; run;"),
            0)
      << log();
  const double pooled = (ones[0] + ones[1]) / (answers[0] + answers[1]);
  for (int j = 0; j < 2; ++j)
    EXPECT_NEAR(std::stod(rho_se(j, 4)),
                std::sqrt(pooled * (1 - pooled) / (answers[0] + answers[1])), 1e-6);

  write("data/one.csv", restrict_rows("1,2", "1,1", 2));
  write("data/both.csv", restrict_rows("1,2", "1,3", 2));
  std::string se[2], est[2];
  for (int k = 0; k < 2; ++k) {
    ASSERT_EQ(run(std::string("proc zab data=cheating outstderr=se outparam=p restrict=") +
                      (k == 0 ? "one" : "both") + ";" + model + " nclass 2; run;"),
              0)
        << log();
    EXPECT_EQ(log().find("not able to compute standard errors"), std::string::npos) << log();
    se[k] = read("data/se.csv");
    est[k] = read("data/p.csv");
  }
  const csv_table a = parse_csv(se[0]), b = parse_csv(se[1]);
  ASSERT_EQ(a.rows.size(), b.rows.size());
  for (size_t r = 0; r < a.rows.size(); ++r)
    for (size_t c = 4; c < a.rows[r].size(); ++c) {
      if (a.rows[r][c].empty() || b.rows[r][c].empty()) {
        EXPECT_EQ(a.rows[r][c], b.rows[r][c]) << r << " " << c;
        continue;
      }
      EXPECT_NEAR(std::stod(a.rows[r][c]), std::stod(b.rows[r][c]), 1e-7) << r << " " << c;
    }
  EXPECT_EQ(est[0], est[1]);
  // The labelled probabilities have a standard error.
  EXPECT_FALSE(rho_se(0, 5).empty());
}

// A model without standard errors says why, from the guide's list, below the warning: each
// case of the list on the cheating items (a weight column added), fitted by the real library.
TEST_F(EndToEnd, AModelWithoutStandardErrorsSaysWhy) {
  {
    std::istringstream rows(
        zoq::host::testing::read_text_file(std::filesystem::path(ZOQ_PROCEDURE_DATA) / ".." /
                                           "cheating.csv"));
    std::string row, weighted;
    for (int k = 0; std::getline(rows, row); ++k)
      weighted += row + (k == 0 ? ",W\n" : k % 3 == 0 ? ",1.5\n" : ",1\n");
    write("data/cheating.csv", weighted);
  }
  const std::string items[] = {"LIEEXAM", "LIEPAPER", "FRAUD", "COPYEXAM"};
  // START= and RESTRICT= rows: class sizes `gamma` (codes or values), every item's row free (1)
  // or as `first` says for LIEEXAM.
  auto rows = [&](const std::string& gamma, const std::string& first, const std::string& rest) {
    std::string out = "PARAM,GROUP,VARIABLE,RESPCAT,ESTLC1,ESTLC2\nGAMMA,1,,," + gamma + "\n";
    for (int r = 1; r <= 2; ++r)
      for (const std::string& item : items)
        out += "RHO,1," + item + "," + std::to_string(r) + "," +
               (item == "LIEEXAM" ? first : rest) + "\n";
    return out;
  };
  write("data/st.csv", rows("0.3,0.7", "0.5,0.5", "0.5,0.5"));
  write("data/gamma_fixed.csv", rows("0,1", "1,1", "1,1"));
  write("data/labels.csv", rows("1,1", "2,2", "1,1"));
  const std::string model = " items lieexam liepaper fraud copyexam; categories 2 2 2 2;";
  const std::pair<std::string, std::string> cases[] = {
      {"start=st restrict=gamma_fixed;" + model + " nclass 2;",
       "This model fixes a gamma value (RESTRICT= code 0), which rules them out."},
      {"start=st restrict=labels;" + model + " nclass 2; weight w;",
       "This model combines RESTRICT= with WEIGHT, which rules them out."},
      {"start=st restrict=labels;" + model + " nclass 2; covariates gpa; binary 1;",
       "This model combines RESTRICT= with BINARY, which rules them out."},
      {"; seed 3;" + model + " nclass 2; covariates gpa; binary 1;",
       "This model has BINARY with 2 classes; BINARY has them with 3 classes or more."},
      // 8 cells of 3 binary items: 7 free, taken by 7 parameters.
      {"; seed 3; items lieexam liepaper fraud; categories 2 2 2; nclass 2;",
       "This model has no degrees of freedom left: its parameters take every free cell."},
  };
  for (const auto& [step, reason] : cases) {
    SCOPED_TRACE(step);
    ASSERT_EQ(run("proc zab data=cheating outstderr=se " + step + " run;"), 0) << log();
    const std::string text = log();
    const size_t at = text.find("not able to compute standard errors");
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_NE(text.find("releases.\n          " + reason + "\n          Please see", at),
              std::string::npos)
        << text;
    for (const auto& row : parse_csv(read("data/se.csv")).rows)
      for (size_t c = 4; c < row.size(); ++c) EXPECT_EQ(row[c], "") << row[0];
  }
}

struct library_refusal {
  const char* statements;
  lines shown;  // the library's lines as the log shows them
  const char* data = "carcinoma";
};

TEST_F(EndToEnd, LibraryRefusalsAreShownAndEndTheStep) {
  use_data("carcinoma");
  // Every weight the smallest subnormal number: their sum's inverse is beyond the double range.
  {
    std::istringstream rows(read("data/carcinoma.csv"));
    std::string row, tiny;
    for (bool header = true; std::getline(rows, row); header = false)
      tiny += row + (header ? ",W\n" : ",4.9e-324\n");
    write("data/tiny.csv", tiny);
  }
  const library_refusal cases[] = {
      // A MAXITER below 1 reaches the library, which refuses it; the module allocates no
      // negative history.
      {"seed 3; maxiter -5;",
       {"        Maximum number of iterations must be positive.",
        "        OCCURRED IN: run_em_modelfit in MOD estimation"}},
      {"seed 3; weight w;",
       {"        The weights are too small to be rescaled.",
        "        OCCURRED IN: put_weight in MOD dataset"},
       "tiny"},
  };
  for (const library_refusal& c : cases) {
    SCOPED_TRACE(c.statements);
    EXPECT_EQ(run(std::string("proc zab data=") + c.data +
                  " outest=est; items ratera--raterg; categories 2 2 2 2 2 2 2; nclass 3; " +
                  c.statements + " run;"),
              1);
    lines expected = {"NOTE:  118 observations read.",
                      "ERROR: A problem occurred during model estimation.  Diagnostic information "
                      "is as follows:",
                      " "};
    expected.insert(expected.end(), c.shown.begin(), c.shown.end());
    expected.push_back(" ");
    expected.insert(expected.end(), zoq::testing::kEstimationFailureNote.begin(),
                    zoq::testing::kEstimationFailureNote.end());
    EXPECT_EQ(log_body(), expected);
    EXPECT_EQ(listing(), "");
    EXPECT_FALSE(std::filesystem::exists(dir_ / "data" / "est.csv"));
  }
}

// The program of tools/run-example, on its own data.
// Rows with many repeats (5 items of 3 categories, 2 classes, a tenth of the answers missing),
// drawn from a fixed generator so that every build sees the same file: columns ID, Y1-Y5, G
// (1 or 2) and F (1 to 3), then from a second generator a 0/1 covariate X that leans towards
// the second class, an age band A (1 to 3), a weight W (0.5, 1 or 2.5) and clusters C of ten
// rows.
std::string repeated_rows(int n) {
  std::mt19937 gen(20261214), more(20261215);
  std::string text = "ID,Y1,Y2,Y3,Y4,Y5,G,F,X,A,W,C\n";
  for (int i = 1; i <= n; ++i) {
    const bool second = gen() % 10 < 4;
    text += std::to_string(i);
    for (int j = 0; j < 5; ++j) {
      const uint32_t u = gen() % 100;
      text += ',';
      if (u < 10) continue;  // missing
      const uint32_t v = (u - 10) * 10 / 90;  // 0..9
      const int answer = second ? (v < 6 ? 3 : v < 8 ? 2 : 1) : (v < 7 ? 1 : v < 9 ? 2 : 3);
      text += std::to_string(answer);
    }
    text += ',' + std::to_string(1 + gen() % 2) + ',' + std::to_string(1 + gen() % 3);
    const uint32_t x = more() % 10 < (second ? 7u : 3u) ? 1 : 0;
    const char* weights[] = {"0.5", "1", "2.5"};
    text += ',' + std::to_string(x) + ',' + std::to_string(1 + more() % 3) + ',' +
            weights[more() % 3] + ',' + std::to_string(1 + (i - 1) / 10) + '\n';
  }
  return text;
}

// Every number of two data sets of the same layout within a relative 1e-12, everything else
// exactly.
void expect_equal_to_1e12(const std::string& folded, const std::string& unfolded,
                          const std::string& name) {
  SCOPED_TRACE(name);
  const csv_table a = parse_csv(folded), b = parse_csv(unfolded);
  ASSERT_FALSE(a.rows.empty());
  expect_same_cells(a, b, [](double x, double y) {
    return 1e-12 * std::max(std::fabs(x), std::fabs(y));
  });
}

// Alike rows are fitted once with their count; the fit must be the one of the rows one by one.
// SEED_DRAWS with OUTPOST= keeps every row its own, so the same step with and without it gives
// both fits; the draws themselves are left out of the comparison. With covariates the listing,
// which holds the covariate tests, must be the same too. Clustered rows, BINARY and BETA PRIOR
// are not folded: their cases guard that they keep the fit of the rows.
TEST_F(EndToEnd, FoldedRowsFitAsTheRowsOneByOne) {
  write("data/rows.csv", repeated_rows(3000));
  const char* cases[] = {
      "",
      "groups g;",
      "groups g; measurement group;",
      "freq f;",
      "rho prior = 1; gamma prior = 1;",
      "weight w;",
      "covariates x;",
      "covariates x a; groups g; freq f;",
      "covariates x; groups g; measurement group; reference 2;",
      "covariates x a; weight w;",
      "covariates x; binary 2;",
      "covariates x a; beta prior = 1;",
      "covariates x; nstarts 4;",
      "covariates x; weight w; clusters c;",
  };
  for (const char* statements : cases) {
    SCOPED_TRACE(statements);
    fit_output out[2];
    for (int folded = 0; folded < 2; ++folded)
      ASSERT_NO_FATAL_FAILURE(run_fit(
          "proc zab data=rows outparam=par outstderr=se outest=est outpost=post; id id;"
          " items y1-y5; categories 3 3 3 3 3; nclass 2; seed 7; " +
              std::string(statements) + (folded ? "" : " seed_draws 11;") + " run;",
          {"par", "se", "est", "post"}, out[folded]));
    EXPECT_EQ(out[1].converged, out[0].converged);
    if (std::string(statements).find("covariates") != std::string::npos) {
      EXPECT_EQ(out[1].listing, out[0].listing);
    }
    for (const char* set : {"par", "se", "est"})
      expect_equal_to_1e12(out[1].sets[set], out[0].sets[set], set);
    // The posteriors of every observation, in the order of DATA=: the draws' columns dropped.
    const csv_table post = parse_csv(out[0].sets["post"]);
    const size_t columns = parse_csv(out[1].sets["post"]).header.size();
    std::string kept;
    auto keep = [&](const std::vector<std::string>& row) {
      for (size_t c = 0; c < columns; ++c) kept += (c ? "," : "") + row.at(c);
      kept += '\n';
    };
    keep(post.header);
    for (const auto& row : post.rows) keep(row);
    expect_equal_to_1e12(out[1].sets["post"], kept, "post");
  }
}

// The guide's recipe for data too large to read whole: an SQL engine folds the rows into a data
// set with FREQ (sqlite3 here, as in the guide), and its fit is the fit of the rows.
TEST_F(EndToEnd, RowsFoldedBySqlFitAsTheRows) {
  write("data/rows.csv", repeated_rows(3000));
  const std::string data = (dir_ / "data").string();
  const std::string fold =
      "cd " + data + " && sqlite3 :memory: -cmd '.mode csv' -cmd '.headers on'"
      " -cmd '.import rows.csv rows'"
      " 'SELECT Y1, Y2, Y3, Y4, Y5, COUNT(*) AS N FROM rows GROUP BY Y1, Y2, Y3, Y4, Y5;'"
      " > folded.csv";
  ASSERT_EQ(std::system(fold.c_str()), 0) << "sqlite3 (tools/install-deps installs it)";
  const csv_table folded = parse_csv(read("data/folded.csv"));
  ASSERT_EQ(folded.header, (std::vector<std::string>{"Y1", "Y2", "Y3", "Y4", "Y5", "N"}));
  // Far fewer patterns than rows, missing answers among them.
  EXPECT_LT(folded.rows.size(), 1000u);
  EXPECT_NE(read("data/folded.csv").find("\"\""), std::string::npos);

  fit_output out[2];
  for (int from_sql = 0; from_sql < 2; ++from_sql)
    ASSERT_NO_FATAL_FAILURE(run_fit(
        std::string("proc zab data=") + (from_sql ? "folded" : "rows") +
            " outparam=par outstderr=se outest=est; items y1-y5; categories 3 3 3 3 3;"
            " nclass 2; seed 7;" + (from_sql ? " freq n;" : "") + " run;",
        {"par", "se", "est"}, out[from_sql]));
  EXPECT_EQ(out[1].converged, out[0].converged);
  for (const char* set : {"par", "se", "est"})
    expect_equal_to_1e12(out[1].sets[set], out[0].sets[set], set);
}

TEST_F(EndToEnd, ExampleProgramRunsCleanly) {
  ASSERT_NO_FATAL_FAILURE(run_example("cheating.zab", "cheating.csv"));
  // The second step reaches the published maximum of the model with GPA.
  EXPECT_NE(listing().find("Log-likelihood:      -429.64"), std::string::npos);
  for (const char* set : {"cheat_start", "cheat_est", "cheat_seeds", "cheat_post", "cheat_param"})
    EXPECT_TRUE(std::filesystem::exists(dir_ / "data" / (std::string(set) + ".csv"))) << set;
}

TEST_F(EndToEnd, LatentTransitionExampleRunsCleanly) {
  ASSERT_NO_FATAL_FAILURE(run_example("habits.zoq", "habits.csv"));
  for (const char* set : {"habit_start", "habit_est", "habit_post", "habit_param"})
    EXPECT_TRUE(std::filesystem::exists(dir_ / "data" / (std::string(set) + ".csv"))) << set;
  // The null model of the AGE test of step 2 is the model of step 1.
  const std::string out = listing();
  const size_t row = out.find("\n AGE ");
  ASSERT_NE(row, std::string::npos) << out;
  const double exclusion = std::stod(out.substr(row + 6, 40));
  // The listing rounds it to 2 decimals.
  EXPECT_NEAR(exclusion, outest_value(read("data/habit_est.csv"), "LOG_LIKELIHOOD"), 0.005 + 1e-9);
}

// MAXITER bounds a fit without sizing it: the largest MAXITER runs under a 4 GB address-space
// limit (usual on shared servers), far below the 17 GB a history of that many iterations would
// take, and writes what a bound the fit does not reach writes.
TEST_F(EndToEnd, LargestMaxiterRunsUnderAnAddressSpaceLimit) {
#if defined(ZOQ_SANITIZE)
  GTEST_SKIP() << "the sanitizer's shadow memory does not fit under an address-space limit";
#endif
  const std::filesystem::path examples(ZOQ_EXAMPLES_DIR);
  for (const char* data : {"cheating.csv", "habits.csv"})
    std::filesystem::copy_file(examples / "data" / data, dir_ / "data" / data);
  const struct {
    const char* step;
  } steps[] = {
      {"proc zab data=cheating outparam=p; items lieexam liepaper fraud copyexam;\n"
       "categories 2 2 2 2; nclass 2; seed 20141118;"},
      {"proc zoq data=habits outparam=p; items smoke1 drink1 skip1 smoke2 drink2 skip2 smoke3 "
       "drink3 skip3;\ncategories 2 2 2; ntimes 3; nstatus 2; measurement time; seed 20141118;"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.step);
    ASSERT_EQ(run(std::string(s.step) + " maxiter 5000; run;\n"), 0) << log();
    const std::string bounded = read("data/p.csv");
    ASSERT_EQ(run(std::string(s.step) + " maxiter 2147483647; run;\n", false, "ulimit -v 4000000"), 0)
        << log();
    EXPECT_EQ(read("data/p.csv"), bounded);
  }
}

}  // namespace
