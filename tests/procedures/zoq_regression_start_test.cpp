// PROC ZOQ started with a probability at 0 (or below 1e-10, where the regressions read a
// probability as heading to 0) in a row that covariates predict:
// the fit starts it just above 0, its row's coefficients at 0, says so, and reaches the
// maximum a random start reaches, a brute-force likelihood of its estimates agreeing; RESTRICT=
// code 0 holds it there instead. A start next to 0 above that threshold that the first
// regression cannot take is refused naming START=. A start from which a regression's Newton
// steps overshoot its maximum reaches the maximum all the same.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "tests/estimation/reference_em.h"
#include "tests/procedures/zab_test_support.h"

namespace {

using ZoqRegressionStart = zoq::testing::zhost_run;

const std::string kModel =
    " nobetatest noprint; items I1T1--I3T3; ntimes 3; nstatus 2; categories 2 2 3;"
    " covariates1 AGE; covariates2 AGE AGE;";

double loglik_of(const std::string& outest) {
  std::istringstream in(outest);
  std::string header, row;
  std::getline(in, header);
  std::getline(in, row);
  std::vector<std::string> names, values;
  std::string cell;
  for (std::istringstream h(header); std::getline(h, cell, ',');) names.push_back(cell);
  for (std::istringstream r(row); std::getline(r, cell, ',');) values.push_back(cell);
  for (size_t k = 0; k < names.size() && k < values.size(); ++k)
    if (names[k] == "LOG_LIKELIHOOD") return std::atof(values[k].c_str());
  return NAN;
}

// The log with each paragraph's continuation lines joined to the line before, one space apart.
std::string unwrapped(const std::string& log) {
  std::string out;
  for (size_t i = 0; i < log.size(); ++i) {
    if (log[i] != '\n') {
      out += log[i];
      continue;
    }
    size_t j = i + 1;
    while (j < log.size() && log[j] == ' ') ++j;
    if (j > i + 1 && j < log.size()) {
      out += ' ';
      i = j - 1;
    } else {
      out += '\n';
    }
  }
  return out;
}

// OUTPARAM= rows with the two estimates of the row `lead` ("DELTA,1,,1,,," or "TAU,1,,1,1,,")
// replaced by `cells`.
std::string with_row(const std::string& outparam, const std::string& lead, const std::string& cells) {
  std::istringstream in(outparam);
  std::string out, line;
  while (std::getline(in, line)) out += (line.rfind(lead, 0) == 0 ? lead + cells : line) + "\n";
  return out;
}

// OUTPARAM= as a RESTRICT= template: every estimate code 1 (free).
std::string all_free(const std::string& outparam) {
  std::istringstream in(outparam);
  std::string out, line;
  std::getline(in, line);
  out = line + "\n";
  while (std::getline(in, line)) {
    std::vector<std::string> cells;
    std::string cell;
    for (std::istringstream l(line); std::getline(l, cell, ',');) cells.push_back(cell);
    if (line.back() == ',') cells.emplace_back();
    for (size_t k = 6; k < cells.size(); ++k)
      if (!cells[k].empty()) cells[k] = "1";
    for (size_t k = 0; k < cells.size(); ++k) out += (k > 0 ? "," : "") + cells[k];
    out += "\n";
  }
  return out;
}

// The rows of OUTPARAM= with the probabilities of the move `to` (1 or 2) of every DELTA row
// (lead "DELTA") or TAU row (lead "TAU") set to v, the other to 1 - v.
std::string with_moves(const std::string& outparam, const std::string& lead, double v) {
  std::istringstream in(outparam);
  std::string out, line;
  std::getline(in, line);
  out = line + "\n";
  char cells[80];
  while (std::getline(in, line)) {
    if (line.rfind(lead + ",", 0) == 0) {
      const bool first = line.rfind("TAU,1,,1,2,", 0) == 0 || line.rfind("TAU,1,,2,2,", 0) == 0;
      std::snprintf(cells, sizeof cells, "%.17g,%.17g", first ? v : 1 - v, first ? 1 - v : v);
      line = line.substr(0, line.rfind(',', line.rfind(',') - 1) + 1) + cells;
    }
    out += line + "\n";
  }
  return out;
}

// The log-likelihood of OUTPARAM= estimates of kModel on zoq_sim by brute force over the status
// paths, each subject's initial-status and transition probabilities formed from the coefficients
// at its AGE (each subject a group of its own in the oracle).
double brute_force_loglik(const zoq::testing::csv_table& data, const zoq::testing::csv_table& op) {
  zoq::emtest::ref_problem m;
  m.ni = 3;
  m.nt = 3;
  m.ns = 2;
  m.nrs = {2, 2, 3};
  m.nkase = m.nstr = static_cast<int>(data.rows.size());
  m.y.assign(static_cast<size_t>(m.nkase * m.ni * m.nt), 0);
  for (int n = 0; n < m.nkase; ++n) {
    for (int t = 1; t <= m.nt; ++t)
      for (int i = 1; i <= m.ni; ++i) {
        const double v = data.number(n, "I" + std::to_string(i) + "T" + std::to_string(t));
        m.y[static_cast<size_t>(n + m.nkase * ((t - 1) * m.ni + i - 1))] =
            std::isnan(v) ? 0 : static_cast<int>(v);
      }
    m.group.push_back(n + 1);
  }
  m.w.assign(static_cast<size_t>(m.nkase), 1.0);
  zoq::emtest::ref_params p;
  p.gamma.assign(static_cast<size_t>(m.nstr), 1.0);
  p.delta.assign(m.n_delta(), 0.0);
  p.tau.assign(m.n_tau(), 0.0);
  p.brho.assign(m.n_brho(), 0.0);
  // Coefficients (intercept, slope) per outcome: the initial status's, then each transition's
  // from each status; a reference's cell is empty, 0.
  double delta_b[2][2] = {}, tau_b[2][2][2][2] = {};
  for (size_t r = 0; r < op.rows.size(); ++r) {
    const std::string kind = op.rows[r][op.column("PARAM")];
    const bool slope = !op.rows[r][op.column("VARIABLE")].empty();
    for (int s = 0; s < m.ns; ++s) {
      double v = op.number(r, "ESTLS" + std::to_string(s + 1));
      if (std::isnan(v)) v = 0.0;
      const int t = static_cast<int>(op.number(r, "TIME")) - 1;
      if (kind == "DELTA_BE") delta_b[s][slope] = v;
      if (kind == "TAU_BETA") tau_b[t][static_cast<int>(op.number(r, "STATUS")) - 1][s][slope] = v;
      if (kind != "RHO") continue;
      const std::string item = op.rows[r][op.column("VARIABLE")];
      const int k = static_cast<int>(op.number(r, "RESPCAT")) - 1;
      for (int g = 0; g < m.nstr; ++g) p.brho[m.bi(item[1] - '1', s, k, t, 0, g)] = v;
    }
  }
  for (int g = 0; g < m.nstr; ++g) {
    const double age = data.number(g, "AGE");
    const auto odds = [&](const double (&b)[2]) { return std::exp(b[0] + b[1] * age); };
    const double d = odds(delta_b[0]) + odds(delta_b[1]);
    for (int s = 0; s < m.ns; ++s) p.delta[m.di(s, 0, g)] = odds(delta_b[s]) / d;
    for (int t = 0; t + 1 < m.nt; ++t)
      for (int a = 0; a < m.ns; ++a) {
        const double sum = odds(tau_b[t][a][0]) + odds(tau_b[t][a][1]);
        for (int b = 0; b < m.ns; ++b) p.tau[m.ti(b, a, t, 0, g)] = odds(tau_b[t][a][b]) / sum;
      }
  }
  return zoq::emtest::ref_estep(m, p).loglik;
}

// Starts at 0, at the least double, at 1e-20 and just below 1e-10 (each a start at 0), and at 1e-4
// inside, in the initial-status row and in the first transition rows, each against the maximum a
// random start reaches and the brute-force likelihood of what the fit returns. Just above 1e-10
// a value is a start like any other, never lifted (from there these data's EM goes to another
// local maximum, -1531.97, or along a transition regression that fails).
TEST_F(ZoqRegressionStart, AStartAt0OrBelowTheThresholdWhereCovariatesPredictIsLiftedToTheMaximum) {
  use_data("zoq_sim");
  ASSERT_EQ(run("proc zoq data=zoq_sim outparam=p0 outest=e0" + kModel + " seed 1; run;"), 0) << log();
  const double maximum = loglik_of(read("data/e0.csv"));
  ASSERT_TRUE(std::isfinite(maximum));
  const zoq::testing::csv_table data = zoq::testing::parse_csv(read("data/zoq_sim.csv"));
  ASSERT_NEAR(brute_force_loglik(data, zoq::testing::parse_csv(read("data/p0.csv"))), maximum, 1e-6);
  const struct {
    const char* lead;
    const char* first;  // the value the note names first
  } rows[] = {
      {"DELTA", "the probability of status 2 at time 1"},
      {"TAU", "the probability of a move from status 1 to status 2 from time 1 to time 2"},
  };
  for (const auto& row : rows)
    for (const double v : {0.0, std::numeric_limits<double>::denorm_min(), 1e-20, 0.99e-10,
                           1.01e-10, 1e-4}) {
      SCOPED_TRACE(::testing::Message() << row.lead << " " << v);
      write("data/s.csv", with_moves(read("data/p0.csv"), row.lead, v));
      write("data/s.meta.csv", read("data/p0.meta.csv"));
      const int rc = run("proc zoq data=zoq_sim start=s outest=e1 outparam=p1" + kModel + " run;");
      // A value below the threshold that is not 0 is named as what it is.
      const std::string said = std::string("NOTE: START= puts ") + row.first +
                               (v == 0.0 ? " at 0" : " below 1e-10, which a regression takes as heading to 0,") +
                               " where covariates predict it";
      EXPECT_EQ(unwrapped(log()).find(said) != std::string::npos, v < 1e-10) << said << "\n" << log();
      EXPECT_EQ(log().find("START= puts") != std::string::npos, v < 1e-10) << log();
      if (v > 1e-10 && v < 1e-4) continue;
      ASSERT_EQ(rc, 0) << log();
      const double reached = loglik_of(read("data/e1.csv"));
      EXPECT_NEAR(reached, maximum, 1e-5);
      EXPECT_NEAR(brute_force_loglik(data, zoq::testing::parse_csv(read("data/p1.csv"))), reached,
                  1e-6);
    }
  // Held by RESTRICT=, the value stays 0 and nothing is said of it.
  write("data/s.csv", with_row(read("data/p0.csv"), "DELTA,1,,1,,,", "1,0"));
  write("data/r.csv", with_row(all_free(read("data/p0.csv")), "DELTA,1,,1,,,", "1,0"));
  write("data/r.meta.csv", read("data/p0.meta.csv"));
  ASSERT_EQ(run("proc zoq data=zoq_sim start=s restrict=r outparam=p2" + kModel + " run;"), 0) << log();
  EXPECT_EQ(log().find("START= puts"), std::string::npos) << log();
  const std::string held = read("data/p2.csv");
  EXPECT_NE(held.find("\nDELTA,1,,1,,,1,0\n"), std::string::npos) << held;
}

// The rows of OUTPARAM= with every coefficient of `variable` ("" for the intercept) in the
// DELTA_BETA and TAU_BETA rows (the cells the coding gives a coefficient) at `value`.
std::string with_coefficients(const std::string& outparam, const std::string& variable,
                              const std::string& value);

// Every regression row started at 1e-9 (a start like any other, not lifted) beside intercepts of
// 10 that give the moves probabilities next to 1: the first regressions cannot be fitted to the
// responses those values give. The step fails there, and the ERROR says it was START='s doing:
// no ridge of the model, no infinite coefficient, and nothing of the model to change (no BETA
// PRIOR, not even in the estimation's lines).
TEST_F(ZoqRegressionStart, StartsNextTo0ThatTheFirstRegressionsCannotTakeAreNamedAsSTARTs) {
  use_data("zoq_sim");
  ASSERT_EQ(run("proc zoq data=zoq_sim outparam=p0" + kModel + " seed 1; run;"), 0) << log();
  write("data/s.csv", with_coefficients(with_moves(with_moves(read("data/p0.csv"), "DELTA", 1e-9),
                                                   "TAU", 1e-9),
                                        "", "10"));
  write("data/s.meta.csv", read("data/p0.meta.csv"));
  EXPECT_EQ(run("proc zoq data=zoq_sim start=s" + kModel + " run;"), 1);
  EXPECT_NE(log().find(
                "ERROR: The regression of the status at time 1 could not be fitted in the first\n"
                "       iteration, from the values of START=, before the fit had moved. From those\n"
                "       values, at some covariate values the probability of status 2 heads to 0"),
            std::string::npos)
      << log();
  EXPECT_NE(unwrapped(log()).find(
                "NOTE: Most often START= holds regression rows that do not fit its probability rows, "
                "or a value next to 0 where covariates predict it. Start from OUTPARAM= of a fit of "
                "this model, remove the regression rows from START= (they then start at 0), give a "
                "value next to 0 the value 0 (the fit starts it at 0.01 of its row's free share), or "
                "use SEED.\n"),
            std::string::npos)
      << log();
  EXPECT_NE(log().find("NOTE: The estimation's own lines"), std::string::npos) << log();
  for (const char* said : {"ridge", "rising", "REFERENCE2", "START= puts", "infinite coefficient",
                           "BETA PRIOR"})
    EXPECT_EQ(log().find(said), std::string::npos) << said << "\n" << log();
}

// The rows of OUTPARAM= with every coefficient of `variable` ("" for the intercept) in the
// DELTA_BETA and TAU_BETA rows (the cells the coding gives a coefficient) at `value`.
std::string with_coefficients(const std::string& outparam, const std::string& variable,
                              const std::string& value) {
  std::istringstream in(outparam);
  std::string out, line;
  while (std::getline(in, line)) {
    if (line.rfind("DELTA_BE,1," + variable + ",", 0) == 0 ||
        line.rfind("TAU_BETA,1," + variable + ",", 0) == 0) {
      std::vector<std::string> cells;
      std::string cell;
      for (std::istringstream l(line); std::getline(l, cell, ',');) cells.push_back(cell);
      if (line.back() == ',') cells.emplace_back();
      line.clear();
      for (size_t k = 0; k < cells.size(); ++k)
        line += (k > 0 ? "," : "") + (k >= 6 && !cells[k].empty() ? value : cells[k]);
    }
    out += line + "\n";
  }
  return out;
}

// Rows lifted from 0 whose coefficients in START= are those of a fit heading to 0 (intercepts of
// -30) start their regressions at 0 instead, from where the first regressions reach their
// maximum: under BETA PRIOR and under each coding, the fit reaches the maximum of a random start.
TEST_F(ZoqRegressionStart, ALiftedRowsRegressionStartsAt0) {
  use_data("zoq_sim");
  for (const char* coding : {" beta prior = 1;", " binary1 2; binary2 2 1 2 1;",
                             " reference1 2; reference2 2 1 2 1;"}) {
    SCOPED_TRACE(coding);
    const std::string model = kModel + coding + " criterion 1e-9;";
    ASSERT_EQ(run("proc zoq data=zoq_sim outparam=p0 outest=e0" + model + " seed 1; run;"), 0) << log();
    const double maximum = loglik_of(read("data/e0.csv"));
    write("data/s.csv", with_coefficients(with_moves(with_moves(read("data/p0.csv"), "DELTA", 0.0), "TAU", 0.0), "", "-30"));
    write("data/s.meta.csv", read("data/p0.meta.csv"));
    ASSERT_EQ(run("proc zoq data=zoq_sim start=s outest=e1" + model + " run;"), 0) << log();
    EXPECT_NE(log().find("NOTE: START= puts"), std::string::npos) << log();
    EXPECT_NEAR(loglik_of(read("data/e1.csv")), maximum, 1e-7);
  }
}

// 0.99/0.01 in every DELTA and TAU row, with intercepts that give exactly those values and slopes
// of 0, against REFERENCE1 2 and REFERENCE2 2 1 2 1: the first initial-status regression's plain
// Newton steps overshoot its maximum on to ever lower likelihoods (-5.6e124 after its twenty,
// nothing overflowing on the log scale). Halved, they reach it, and the fit the maximum of a
// random start, a brute-force likelihood of its estimates agreeing.
TEST_F(ZoqRegressionStart, AStartWhoseNewtonStepsOvershootReachesTheMaximum) {
  use_data("zoq_sim");
  const std::string model = kModel + " reference1 2; reference2 2 1 2 1;";
  ASSERT_EQ(run("proc zoq data=zoq_sim outparam=p0 outest=e0" + model + " seed 1; run;"), 0) << log();
  const double maximum = loglik_of(read("data/e0.csv"));
  ASSERT_NEAR(maximum, -1529.3437, 5e-5);
  const std::string start = with_moves(with_moves(read("data/p0.csv"), "DELTA", 0.01), "TAU", 0.01);
  write("data/s.csv", with_coefficients(with_coefficients(start, "", "4.59511985013459"), "AGE", "0"));
  write("data/s.meta.csv", read("data/p0.meta.csv"));
  ASSERT_EQ(run("proc zoq data=zoq_sim start=s outest=e1 outparam=p1" + model + " run;"), 0) << log();
  const double reached = loglik_of(read("data/e1.csv"));
  EXPECT_NEAR(reached, maximum, 1e-5);
  const zoq::testing::csv_table data = zoq::testing::parse_csv(read("data/zoq_sim.csv"));
  EXPECT_NEAR(brute_force_loglik(data, zoq::testing::parse_csv(read("data/p1.csv"))), reached, 1e-6);
}

// The transition row that REFERENCE2 0 (or BINARY2 0) leaves without a regression holds
// probabilities, as in the model without covariates: a START= of 0 there is a start on the
// boundary, not lifted as in a predicted row but probed, left for the maximum where the
// likelihood rises, and named.
TEST_F(ZoqRegressionStart, AStartOfZeroInARowWithoutARegressionIsProbedAndNamed) {
  use_data("zoq_sim");
  for (const char* coding : {" reference2 0 1 1 1;", " binary2 0 2 2 2;"}) {
    SCOPED_TRACE(coding);
    const std::string model = kModel + coding;
    ASSERT_EQ(run("proc zoq data=zoq_sim outparam=p0" + model + " seed 1; run;"), 0) << log();
    ASSERT_EQ(run("proc zoq data=zoq_sim start=p0 outparam=p1 outest=e1" + model + " run;"), 0) << log();
    const double maximum = loglik_of(read("data/e1.csv"));
    ASSERT_TRUE(std::isfinite(maximum));
    const std::string lead = "TAU,1,,1,1,,";
    const std::string fitted = read("data/p1.csv");
    const size_t row = fitted.find("\n" + lead);
    ASSERT_NE(row, std::string::npos) << fitted;
    ASSERT_GT(std::atof(fitted.substr(fitted.find(',', row + 1 + lead.size()) + 1).c_str()), 0.05);
    write("data/s.csv", with_row(fitted, lead, "1,0"));
    ASSERT_EQ(run("proc zoq data=zoq_sim start=s outest=e2" + model + " run;"), 0) << log();
    EXPECT_NEAR(loglik_of(read("data/e2.csv")), maximum, 1e-6);
    EXPECT_EQ(start_zeros_moved(), std::vector<std::string>{"the probability of a move from status 1 to "
                                                            "status 2 from time 1 to time 2"})
        << log();
    EXPECT_EQ(log().find("where covariates predict it"), std::string::npos) << log();
  }
}

}  // namespace
