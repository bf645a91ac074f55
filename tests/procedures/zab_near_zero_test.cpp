// A step started from an earlier fit's OUTPARAM= with an equality label put next to 0: the EM
// alone takes the label to its maximum, multiplying it by a factor each iteration. Within MAXITER
// the step ends there, as the same start with the label at 0.01 does; short of it the log warns,
// naming the probability, its value and factor.
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "tests/procedures/zab_test_support.h"

namespace {

class NearZeroStep : public zoq::testing::zhost_run {
 protected:
  // gss82 in two classes; its estimates as START= and RESTRICT=, with categories 2 and 3 of
  // PURPOSE labelled in the class that least gives them, both started at `value`.
  void write_start(const std::string& value) {
    const zoq::testing::csv_table p = zoq::testing::parse_csv(read("data/p.csv"));
    auto purpose = [&](int k, int c) {
      for (size_t r = 0; r < p.rows.size(); ++r)
        if (p.rows[r][2] == "PURPOSE" && p.rows[r][3] == std::to_string(k))
          return p.number(r, "ESTLC" + std::to_string(c));
      return 0.0;
    };
    low_ = purpose(3, 1) < purpose(3, 2) ? 1 : 2;
    std::string start = "PARAM,GROUP,VARIABLE,RESPCAT,ESTLC1,ESTLC2\n", codes = start;
    for (const std::vector<std::string>& row : p.rows) {
      std::vector<std::string> s = row, r = row;
      r[4] = r[5] = "1";
      const size_t col = 3 + static_cast<size_t>(low_);
      if (row[2] == "PURPOSE" && row[3] == "1") {
        char rest[32];
        std::snprintf(rest, sizeof rest, "%.17g", 1.0 - 2.0 * std::stod(value));
        s[col] = rest;
      } else if (row[2] == "PURPOSE") {
        s[col] = value;
        r[col] = "2";
      }
      for (size_t k = 0; k < row.size(); ++k) {
        start += s[k] + (k + 1 < row.size() ? "," : "\n");
        codes += r[k] + (k + 1 < row.size() ? "," : "\n");
      }
    }
    write("data/st.csv", start);
    write("data/rs.csv", codes);
  }
  static std::string step(int maxiter) {
    return "proc zab data=gss82 start=st restrict=rs outparam=q; items purpose accuracy understa "
           "cooperat; categories 3 2 2 3; nclass 2; maxiter " +
           std::to_string(maxiter) + "; run;";
  }
  // The labelled value in OUTPARAM= of the last step.
  double tied() const {
    const zoq::testing::csv_table q = zoq::testing::parse_csv(read("data/q.csv"));
    for (size_t r = 0; r < q.rows.size(); ++r)
      if (q.rows[r][2] == "PURPOSE" && q.rows[r][3] == "2")
        return q.number(r, "ESTLC" + std::to_string(low_));
    return -1.0;
  }
  // The first line of `body` that begins with `head` (body.size() where none does).
  static size_t line_of(const std::vector<std::string>& body, const std::string& head) {
    size_t at = 0;
    while (at < body.size() && body[at].rfind(head, 0) != 0) ++at;
    return at;
  }
  int low_ = 0;
};

TEST_F(NearZeroStep, GoesOnToTheMaximumOrSaysWhichProbabilityWasStillRising) {
  use_data("gss82");
  ASSERT_EQ(run("proc zab data=gss82 outparam=p; items purpose accuracy understa cooperat;"
                " categories 3 2 2 3; nclass 2; seed 1; nstarts 5; run;"),
            0)
      << log();
  write_start("0.01");
  ASSERT_EQ(run(step(20000)), 0) << log();
  const double maximum = tied();
  ASSERT_GT(maximum, 0.01);

  // From 1e-250, growing by about 1.12 an iteration: it passes 1e-6 after some 4,800
  // iterations, with a change far below the criterion, and must go on.
  write_start("1e-250");
  ASSERT_EQ(run(step(20000)), 0) << log();
  EXPECT_NE(listing().find("The model converged in"), std::string::npos) << listing();
  EXPECT_EQ(log().find("still rising"), std::string::npos) << log();
  EXPECT_NEAR(tied(), maximum, 1e-5);

  ASSERT_EQ(run(step(3000)), 0) << log();
  const std::vector<std::string> body = log_body();
  const size_t at = line_of(body, "WARNING: The fit stopped at MAXITER");
  ASSERT_LT(at + 3, body.size()) << log();
  EXPECT_EQ(body[at], "WARNING: The fit stopped at MAXITER short of its maximum: a probability "
                      "near 0 was still rising.");
  const std::string named = "          It is the probability of category 2 of PURPOSE in class " +
                            std::to_string(low_) + ", now ";
  ASSERT_EQ(body[at + 1].rfind(named, 0), 0U) << body[at + 1];
  double value = 0.0, factor = 0.0;
  ASSERT_EQ(std::sscanf(body[at + 1].c_str() + named.size(),
                        "%lg, multiplied by %lg in the last iteration;", &value, &factor),
            2)
      << body[at + 1];
  char shown[32];
  std::snprintf(shown, sizeof shown, "%.3g", tied());
  EXPECT_EQ(value, std::stod(shown));
  EXPECT_LT(value, 1e-6);
  EXPECT_GT(factor, 1.001);
  EXPECT_EQ(body[at + 2], "          such a probability grows by that factor each iteration. Raise MAXITER,");
  EXPECT_EQ(body[at + 3], "          or start it at 0.01 in START=.");
  EXPECT_NE(listing().find("The model did not converge in 3000 iterations."), std::string::npos);
  EXPECT_NE(log().find("NOTE: PROC ZAB ended with return code 0."), std::string::npos) << log();
}

// Every response pattern of six items, FREQ n times its probability under three classes of
// sizes `gamma` with rows `rows` (class by class): the model is the likelihood's maximum.
std::string exact_data(const std::vector<int>& cats, const std::vector<std::vector<double>>& rows,
                       const double (&gamma)[3], double n) {
  std::string data = "I1,I2,I3,I4,I5,I6,F\n";
  char text[64];
  for (int code = 0; code < 16 * 9; ++code) {
    int pattern[6], rest = code;
    for (int j = 5; j >= 0; --j) {
      pattern[j] = rest % cats[size_t(j)];
      rest /= cats[size_t(j)];
    }
    double p = 0.0;
    for (int c = 0; c < 3; ++c) {
      double term = gamma[c];
      for (int j = 0; j < 6; ++j) term *= rows[size_t(c * 6 + j)][size_t(pattern[j])];
      p += term;
    }
    for (int j = 0; j < 6; ++j) data += std::to_string(pattern[j] + 1) + ",";
    std::snprintf(text, sizeof text, "%.17g\n", n * p);
    data += text;
  }
  return data;
}

// Exact data of three classes (every pattern's FREQ 10^7 times its probability), the third of
// size 1e-4, started at 1e-2 with CRITERION 0.001: the EM stops on a ridge far from the
// maximum, and the Newton steps after it end where their next step would still move an
// estimate. The fit is not converged, and the log names the estimate, as OUTPARAM= prints it.
TEST_F(NearZeroStep, NewtonStepsShortOfTheMaximumSayWhichEstimateWasStillMoving) {
  const std::vector<int> cats = {2, 2, 2, 2, 3, 3};
  const std::vector<std::vector<double>> rows = {
      {0.9, 0.1}, {0.8, 0.2}, {0.85, 0.15}, {0.9, 0.1},   {0.7, 0.2, 0.1},  {0.5, 0.3, 0.2},
      {0.6, 0.4}, {0.1, 0.9}, {0.7, 0.3},   {0.3, 0.7},   {0.3, 0.4, 0.3},  {0.1, 0.8, 0.1},
      {0.2, 0.8}, {0.3, 0.7}, {0.25, 0.75}, {0.15, 0.85}, {0.1, 0.3, 0.6}, {0.2, 0.2, 0.6}};
  const double gamma[3] = {0.6, 0.4 - 1e-4, 1e-4};
  write("data/small.csv", exact_data(cats, rows, gamma, 1e7));
  char text[64];
  // The model's rows moved by up to 4%, and the third class's size at 1e-2.
  std::string start = "PARAM,GROUP,VARIABLE,RESPCAT,ESTLC1,ESTLC2,ESTLC3\nGAMMA,1,,,0.6,0.39,0.01\n";
  for (int r = 0; r < 3; ++r)
    for (int j = 0; j < 6; ++j) {
      if (r >= cats[size_t(j)]) continue;
      start += "RHO,1,I" + std::to_string(j + 1) + "," + std::to_string(r + 1);
      for (int c = 0; c < 3; ++c) {
        const std::vector<double>& row = rows[size_t(c * 6 + j)];
        double sum = 0.0;
        for (int k = 0; k < cats[size_t(j)]; ++k) sum += row[size_t(k)] * (1.0 + 0.02 * ((j + c + k + 3) % 3));
        std::snprintf(text, sizeof text, ",%.17g", row[size_t(r)] * (1.0 + 0.02 * ((j + c + r + 3) % 3)) / sum);
        start += text;
      }
      start += "\n";
    }
  write("data/st.csv", start);
  ASSERT_EQ(run("proc zab data=small start=st outparam=q; items I1 I2 I3 I4 I5 I6;"
                " categories 2 2 2 2 3 3; nclass 3; freq F; criterion 0.001; run;"),
            0)
      << log();
  const std::vector<std::string> body = log_body();
  const size_t at = line_of(body, "WARNING: The fit stopped short");
  ASSERT_LT(at + 4, body.size()) << log();
  EXPECT_EQ(body[at], "WARNING: The fit stopped short of its maximum: its Newton steps were still "
                      "moving an estimate.");
  const std::string named = "          It is the probability of category ";
  ASSERT_EQ(body[at + 1].rfind(named, 0), 0U) << body[at + 1];
  int category = 0, item = 0, cls = 0;
  double value = 0.0, change = 0.0;
  ASSERT_EQ(std::sscanf(body[at + 1].c_str() + named.size(),
                        "%d of I%d in class %d, now %lg, which their next step would move by %lg;",
                        &category, &item, &cls, &value, &change),
            5)
      << body[at + 1];
  const zoq::testing::csv_table q = zoq::testing::parse_csv(read("data/q.csv"));
  double printed = -1.0;
  for (size_t r = 0; r < q.rows.size(); ++r)
    if (q.rows[r][2] == "I" + std::to_string(item) && q.rows[r][3] == std::to_string(category))
      printed = q.number(r, "ESTLC" + std::to_string(cls));
  std::snprintf(text, sizeof text, "%.3g", printed);
  EXPECT_EQ(value, std::stod(text));
  EXPECT_GT(std::fabs(change), 1e-3);
  EXPECT_EQ(body[at + 2], "          the EM met CRITERION where the likelihood is nearly flat, far from its maximum.");
  EXPECT_EQ(body[at + 3], "          Fit the model from more starts (NSTARTS), from another start (SEED or START=),");
  EXPECT_EQ(body[at + 4], "          or with a smaller CRITERION.");
  // Its own warning, not the one of a stop at MAXITER.
  EXPECT_EQ(log().find("MAXITER ("), std::string::npos) << log();
  EXPECT_NE(listing().find("WARNING: The model did not converge in "), std::string::npos);
}

// Exact data of three classes of sizes 0.6, 0.399 and 0.001 (FREQ 10^6 times each pattern's
// probability): from these seeds the EM splits the large class and drops the small one, a point
// that is no maximum and has no value on the boundary. Whether the steps climb off it or not,
// the standard errors' warning neither blames a boundary value nor suggests a prior.
TEST_F(NearZeroStep, StandardErrorsShortOfTheMaximumBlameNoBoundaryValue) {
  const std::vector<int> cats = {2, 2, 2, 2, 3, 3};
  const std::vector<std::vector<double>> rows = {
      {0.9, 0.1}, {0.8, 0.2}, {0.85, 0.15}, {0.9, 0.1},   {0.7, 0.2, 0.1},  {0.5, 0.3, 0.2},
      {0.2, 0.8}, {0.3, 0.7}, {0.25, 0.75}, {0.15, 0.85}, {0.1, 0.3, 0.6},  {0.2, 0.2, 0.6},
      {0.6, 0.4}, {0.1, 0.9}, {0.7, 0.3},   {0.3, 0.7},   {0.3, 0.4, 0.3},  {0.1, 0.8, 0.1}};
  const double gamma[3] = {0.6, 0.399, 0.001};
  write("data/small.csv", exact_data(cats, rows, gamma, 1e6));
  for (int seed = 1; seed <= 3; ++seed) {
    ASSERT_EQ(run("proc zab data=small; items I1 I2 I3 I4 I5 I6; categories 2 2 2 2 3 3;"
                  " nclass 3; freq F; cores 1; seed " + std::to_string(seed) + "; run;"),
              0)
        << log();
    const std::string said = log();
    const bool moving = said.find("WARNING: The fit stopped short of its maximum") != std::string::npos;
    const bool saddle = said.find("WARNING: The estimates are not a maximum") != std::string::npos;
    ASSERT_TRUE(moving || saddle) << "seed " << seed << " reached the maximum:\n" << said;
    EXPECT_EQ(said.find("RHO PRIOR"), std::string::npos) << said;
    EXPECT_EQ(said.find("boundary value"), std::string::npos) << said;
    if (moving && said.find("information matrix could not be inverted") != std::string::npos) {
      EXPECT_NE(said.find("at these estimates, which are short of their maximum"), std::string::npos)
          << said;
    }
  }
}

}  // namespace

namespace {

// A restart from OUTPARAM= with a free value put at exactly 0 where the maximum has it inside
// (as OUTPARAM= of another model writes the values its maximum puts at 0): a start on the
// boundary, which the step leaves for the maximum the unchanged OUTPARAM= gives, naming the
// value in a note. With RESTRICT= code 0 on it the value stays 0, and the likelihood is lower.
class StartZeroStep : public zoq::testing::zhost_run {
 protected:
  static std::string step(const std::string& options) {
    return "proc zab data=gss82 " + options +
           " outest=e outparam=q; items purpose accuracy understa cooperat; categories 3 2 2 3;"
           " nclass 3; maxiter 20000; run;";
  }
  double loglik() const { return zoq::testing::parse_csv(read("data/e.csv")).number(0, "LOG_LIKELIHOOD"); }
  // COOPERAT category 2 of class 1 in OUTPARAM= q.
  double cell() const {
    const zoq::testing::csv_table q = zoq::testing::parse_csv(read("data/q.csv"));
    for (size_t r = 0; r < q.rows.size(); ++r)
      if (q.rows[r][2] == "COOPERAT" && q.rows[r][3] == "2") return q.number(r, "ESTLC1");
    return -1.0;
  }
  // OUTPARAM= p with COOPERAT category 2 of class 1 at `value` (category 1 taking the rest), and
  // codes that fix it where `fixed`.
  void write_start(const std::string& value, bool fixed) {
    const zoq::testing::csv_table p = zoq::testing::parse_csv(read("data/p.csv"));
    std::string start = "PARAM,GROUP,VARIABLE,RESPCAT,ESTLC1,ESTLC2,ESTLC3\n", codes = start;
    double moved = 0.0;
    for (size_t r = 0; r < p.rows.size(); ++r)
      if (p.rows[r][2] == "COOPERAT" && p.rows[r][3] == "2") moved = p.number(r, "ESTLC1") - std::stod(value);
    for (const std::vector<std::string>& row : p.rows) {
      std::vector<std::string> s = row, c = row;
      for (size_t k = 4; k < row.size(); ++k) c[k] = "1";
      if (row[2] == "COOPERAT" && row[3] == "2") {
        s[4] = value;
        if (fixed) c[4] = "0";
      } else if (row[2] == "COOPERAT" && row[3] == "1") {
        char sum[32];
        std::snprintf(sum, sizeof sum, "%.17g", std::stod(row[4]) + moved);
        s[4] = sum;
      }
      for (size_t k = 0; k < row.size(); ++k) {
        start += s[k] + (k + 1 < row.size() ? "," : "\n");
        codes += c[k] + (k + 1 < row.size() ? "," : "\n");
      }
    }
    write("data/st.csv", start);
    write("data/rs.csv", codes);
  }
};

TEST_F(StartZeroStep, LeavesAZeroTheLikelihoodRisesFromAndNamesIt) {
  use_data("gss82");
  ASSERT_EQ(run("proc zab data=gss82 outparam=p; items purpose accuracy understa cooperat;"
                " categories 3 2 2 3; nclass 3; seed 3; nstarts 5; run;"),
            0)
      << log();
  ASSERT_EQ(run(step("start=p")), 0) << log();
  const double maximum = loglik();
  ASSERT_GT(cell(), 0.01);

  write_start("0", false);
  ASSERT_EQ(run(step("start=st")), 0) << log();
  EXPECT_NEAR(loglik(), maximum, 1e-6);
  EXPECT_NE(listing().find("The model converged in"), std::string::npos) << listing();
  EXPECT_EQ(start_zeros_moved(), std::vector<std::string>{"the probability of category 2 of COOPERAT in class 1"})
      << log();

  // Held at 0 by its code: the maximum with it there, below, and no note.
  write_start("0", true);
  ASSERT_EQ(run(step("start=st restrict=rs")), 0) << log();
  EXPECT_LT(loglik(), maximum - 1e-3);
  EXPECT_EQ(cell(), 0.0);
  EXPECT_EQ(log().find("left 0"), std::string::npos) << log();
}

// A class whose size START= puts at 0 is a start on the boundary like any other free value at 0:
// gss82 started with class 3 empty climbs from the two-class maximum (which a class held empty
// gives) to the maximum the same start with the class at 0.01 reaches, naming the size; with
// RESTRICT= code 0 on it the class stays empty at the two-class maximum, without standard errors.
TEST_F(StartZeroStep, AClassStartedEmptyTakesMembersWhereTheLikelihoodRises) {
  use_data("gss82");
  ASSERT_EQ(run("proc zab data=gss82 outest=e; items purpose accuracy understa cooperat;"
                " categories 3 2 2 3; nclass 2; seed 3; nstarts 5; run;"),
            0)
      << log();
  const double two_classes = loglik();
  const auto write_start = [&](const std::string& gamma) {
    write("data/st.csv", "PARAM,GROUP,VARIABLE,RESPCAT,ESTLC1,ESTLC2,ESTLC3\nGAMMA,1,,," + gamma +
                             "\nRHO,1,PURPOSE,1,0.5,0.2,0.3\nRHO,1,ACCURACY,1,0.6,0.3,0.5\n"
                             "RHO,1,UNDERSTA,1,0.7,0.4,0.2\nRHO,1,COOPERAT,1,0.5,0.3,0.2\n"
                             "RHO,1,PURPOSE,2,0.2,0.3,0.3\nRHO,1,ACCURACY,2,0.4,0.7,0.5\n"
                             "RHO,1,UNDERSTA,2,0.3,0.6,0.8\nRHO,1,COOPERAT,2,0.3,0.4,0.3\n"
                             "RHO,1,PURPOSE,3,0.3,0.5,0.4\nRHO,1,COOPERAT,3,0.2,0.3,0.5\n");
  };
  const auto size3 = [&]() { return zoq::testing::parse_csv(read("data/q.csv")).number(0, "ESTLC3"); };
  write_start("0.59,0.4,0.01");
  ASSERT_EQ(run(step("start=st")), 0) << log();
  const double lifted = loglik();
  ASSERT_GT(lifted, two_classes + 20.0);

  write_start("0.6,0.4,0");
  ASSERT_EQ(run(step("start=st")), 0) << log();
  EXPECT_NEAR(loglik(), lifted, 1e-5);
  EXPECT_GT(size3(), 0.01);
  EXPECT_NE(listing().find("The model converged in"), std::string::npos) << listing();
  EXPECT_EQ(start_zeros_moved(), std::vector<std::string>{"the size of class 3"}) << log();
  EXPECT_EQ(log().find("stays empty"), std::string::npos) << log();

  write("data/rs.csv", "PARAM,GROUP,VARIABLE,RESPCAT,ESTLC1,ESTLC2,ESTLC3\nGAMMA,1,,,1,1,0\n"
                       "RHO,1,PURPOSE,1,1,1,1\nRHO,1,ACCURACY,1,1,1,1\nRHO,1,UNDERSTA,1,1,1,1\n"
                       "RHO,1,COOPERAT,1,1,1,1\nRHO,1,PURPOSE,2,1,1,1\nRHO,1,ACCURACY,2,1,1,1\n"
                       "RHO,1,UNDERSTA,2,1,1,1\nRHO,1,COOPERAT,2,1,1,1\nRHO,1,PURPOSE,3,1,1,1\n"
                       "RHO,1,COOPERAT,3,1,1,1\n");
  ASSERT_EQ(run(step("start=st restrict=rs")), 0) << log();
  EXPECT_NEAR(loglik(), two_classes, 1e-5);
  EXPECT_EQ(size3(), 0.0);
  EXPECT_EQ(log().find("left 0"), std::string::npos) << log();
  EXPECT_NE(log().find("This model fixes a gamma value (RESTRICT= code 0), which rules them out."),
            std::string::npos)
      << log();
}

}  // namespace

namespace {

// The guide's route to a covariate model on a simulated survey (tools/make-zab-survey-data.py,
// seed 2): the fit without covariates writes values its maximum puts at 0 as exactly 0, and the
// covariate model started from them must leave those whose likelihood rises, reaching the maximum
// that random starts of the covariate model reach (which the route held 1.97 below while START=
// zeros stayed), and name them.
TEST_F(StartZeroStep, CovariateRouteFromAFitWithoutCovariatesReachesTheMaximum) {
  use_data("zab_survey");
  const std::string model = " items q1-q6; categories 3 3 3 3 3 3; nclass 3;";
  const auto loglik = [&](const char* est) {
    return zoq::testing::parse_csv(read(std::string("data/") + est + ".csv")).number(0, "LOG_LIKELIHOOD");
  };
  ASSERT_EQ(run("proc zab data=zab_survey outparam=p0 noprint;" + model + " seed 5; nstarts 10; run;"), 0)
      << log();
  ASSERT_NE(read("data/p0.csv").find(",0,"), std::string::npos) << read("data/p0.csv");
  ASSERT_EQ(run("proc zab data=zab_survey outest=e2 noprint;" + model + " covariates x; seed 7; nstarts 10; run;"),
            0)
      << log();
  ASSERT_EQ(run("proc zab data=zab_survey start=p0 outest=e1 noprint;" + model + " covariates x; run;"), 0)
      << log();
  EXPECT_NEAR(loglik("e1"), loglik("e2"), 1e-5);
  EXPECT_NE(log().find("NOTE: Free values that START= puts at 0 left 0"), std::string::npos) << log();
}

// The log-likelihood of OUTPARAM= estimates of three classes on Q1-Q6 of zab_survey, the class
// probabilities a baseline-category regression on X, summed by brute force over the classes.
double survey_loglik(const zoq::testing::csv_table& data, const zoq::testing::csv_table& op) {
  double b[2][3] = {}, rho[6][3][3] = {};  // (intercept, slope) per class; (item, category, class)
  for (size_t r = 0; r < op.rows.size(); ++r) {
    const std::string kind = op.rows[r][0], variable = op.rows[r][2];
    for (int c = 0; c < 3; ++c) {
      const double v = op.number(r, "ESTLC" + std::to_string(c + 1));
      if (kind == "BETA") b[variable.empty() ? 0 : 1][c] = std::isnan(v) ? 0.0 : v;
      if (kind == "RHO")
        rho[variable[1] - '1'][static_cast<int>(op.number(r, "RESPCAT")) - 1][c] = v;
    }
  }
  double total = 0.0;
  for (size_t i = 0; i < data.rows.size(); ++i) {
    double odds[3], sum = 0.0, like = 0.0;
    for (int c = 0; c < 3; ++c) sum += odds[c] = std::exp(b[0][c] + b[1][c] * data.number(i, "X"));
    for (int c = 0; c < 3; ++c) {
      double v = odds[c] / sum;
      for (int j = 0; j < 6; ++j) {
        const double y = data.number(i, "Q" + std::to_string(j + 1));
        if (!std::isnan(y)) v *= rho[j][static_cast<int>(y) - 1][c];
      }
      like += v;
    }
    total += std::log(like);
  }
  return total;
}

// Under COVARIATES a class size is a regression's: a START= of 0 there, or a size below 1e-10,
// where the class regression reads a probability as heading to 0 (the least double, 1e-20, just
// below 1e-10), starts at 0.01 of its row with a note naming it, and the fit reaches the maximum
// a random start reaches, the brute-force likelihood of its estimates agreeing. Sizes from 1e-10
// up (just above it, 1e-4) are starts like any other, never lifted.
TEST_F(StartZeroStep, UnderCovariatesAClassSizeBelowTheThresholdIsLiftedAsA0) {
  use_data("zab_survey");
  const std::string model =
      " noprint nobetatest; items q1-q6; categories 3 3 3 3 3 3; nclass 3; covariates x;"
      " criterion 1e-9;";
  const auto loglik = [&](const char* est) {
    return zoq::testing::parse_csv(read(std::string("data/") + est + ".csv")).number(0, "LOG_LIKELIHOOD");
  };
  ASSERT_EQ(run("proc zab data=zab_survey outparam=p0 outest=e0" + model + " seed 1; run;"), 0) << log();
  const double maximum = loglik("e0");
  const zoq::testing::csv_table data = zoq::testing::parse_csv(read("data/zab_survey.csv"));
  const zoq::testing::csv_table p0 = zoq::testing::parse_csv(read("data/p0.csv"));
  ASSERT_NEAR(survey_loglik(data, p0), maximum, 1e-6);
  const double sizes[] = {0.0, std::numeric_limits<double>::denorm_min(), 1e-20, 0.99e-10,
                          1.01e-10, 1e-4};
  for (const double size : sizes) {
    SCOPED_TRACE(size);
    // Class 1's size at `size`, the others scaled to make up 1.
    std::string start = read("data/p0.csv");
    const size_t row = start.find("\nGAMMA,1,,,");
    ASSERT_NE(row, std::string::npos) << start;
    const double rest = 1.0 - p0.number(0, "ESTLC1");
    char gamma[128];
    std::snprintf(gamma, sizeof gamma, "%.17g,%.17g,%.17g", size,
                  p0.number(0, "ESTLC2") / rest * (1.0 - size),
                  p0.number(0, "ESTLC3") / rest * (1.0 - size));
    const size_t cells = row + std::string("\nGAMMA,1,,,").size();
    start.replace(cells, start.find('\n', cells) - cells, gamma);
    write("data/s.csv", start);
    write("data/s.meta.csv", read("data/p0.meta.csv"));
    const int rc = run("proc zab data=zab_survey start=s outparam=p1 outest=e1" + model + " run;");
    // A size below the threshold that is not 0 is named as what it is.
    const std::string said = std::string("NOTE: START= puts the size of class 1") +
                             (size == 0.0 ? " at 0" : " below 1e-10, which a regression takes as") +
                             (size == 0.0 ? " where covariates predict it." : "");
    EXPECT_EQ(log().find(said) != std::string::npos, size < 1e-10) << said << "\n" << log();
    EXPECT_EQ(log().find("START= puts") != std::string::npos, size < 1e-10) << log();
    ASSERT_EQ(rc, 0) << log();
    EXPECT_NEAR(loglik("e1"), maximum, 1e-6);
    EXPECT_NEAR(survey_loglik(data, zoq::testing::parse_csv(read("data/p1.csv"))), loglik("e1"), 1e-6);
  }
}

}  // namespace
