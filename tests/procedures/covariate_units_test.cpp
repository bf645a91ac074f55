// A regression's fate does not hang on its covariates' units or offsets: PROC ZOQ on a real panel
// (tests/data/procedures/psid.csv), with a squared term and with dollars, its covariates as given
// and after an affine change. Every fit reaches the maximum recorded before the fits read
// centred and scaled covariates (those maxima checked at criterion 1e-10 from other starts: the
// same to 1e-9), in the same iterations whatever the change, with the coefficients changed as
// the units are. A subject far out in a covariate keeps a finite maximum fitted.
#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/procedures/zab_test_support.h"

namespace {

using CovariateUnits = zoq::testing::zhost_run;
using zoq::testing::csv_table;
using zoq::testing::parse_csv;

// psid with the columns the models read: EDUC and its square, income in dollars, and the
// time-varying KIDS12, each after x -> a x + b.
std::string derived_psid(const csv_table& psid, double a, double b) {
  std::ostringstream out;
  out.precision(17);
  out << "id";
  for (int t = 1; t <= 4; ++t) out << ",birth_T" << t << ",emp_T" << t;
  out << ",x_educ,x_educsq,x_usd_T2,x_usd_T3,x_usd_T4,x_kids_T2,x_kids_T3,x_kids_T4\n";
  auto cell = [&](size_t r, const std::string& name, double scale) {
    const double v = psid.number(r, name);
    std::ostringstream s;
    s.precision(17);
    if (!std::isnan(v)) s << a * (scale * v) + b;
    return s.str();
  };
  for (size_t r = 0; r < psid.rows.size(); ++r) {
    out << psid.rows[r][psid.column("id")];
    for (int t = 1; t <= 4; ++t)
      for (const char* item : {"birth_T", "emp_T"})
        out << "," << psid.rows[r][psid.column(item + std::to_string(t))];
    const double educ = psid.number(r, "educ");
    std::ostringstream sq;
    sq.precision(17);
    sq << a * educ * educ + b;
    out << "," << cell(r, "educ", 1.0) << "," << sq.str();
    for (int t = 2; t <= 4; ++t) out << "," << cell(r, "income_T" + std::to_string(t), 1000.0);
    for (int t = 2; t <= 4; ++t) out << "," << cell(r, "kids12_T" + std::to_string(t), 1.0);
    out << "\n";
  }
  return out.str();
}

struct units_model {
  const char* name;
  const char* covariates1;
  const char* covariates2;
  double loglik;  // the maximum
};

const units_model kModels[] = {
    {"educ", "x_educ", "x_kids_T2 x_kids_T3 x_kids_T4", -4390.259725164},
    {"squared", "x_educ x_educsq", "x_kids_T2 x_kids_T3 x_kids_T4", -4387.478230764},
    {"dollars", "x_educ", "x_usd_T2 x_usd_T3 x_usd_T4", -4381.609617549},
};

struct affine {
  double a, b;
};
const affine kChanges[] = {{1.0, 0.0}, {1e6, 0.0}, {1.0, 1e9}};

TEST_F(CovariateUnits, AnAffineChangeOfTheCovariatesKeepsTheMaximumAndTheIterations) {
  use_data("psid");
  const csv_table psid = parse_csv(read("data/psid.csv"));
  for (const units_model& m : kModels) {
    SCOPED_TRACE(m.name);
    std::string iterations;
    std::vector<double> slopes;  // DELTA_BETA and TAU_BETA of the covariates, in the first units
    for (const affine& change : kChanges) {
      SCOPED_TRACE(std::to_string(change.a) + " x + " + std::to_string(change.b));
      write("data/units.csv", derived_psid(psid, change.a, change.b));
      ASSERT_EQ(run(std::string("proc zoq data=units outest=est outparam=par nobetatest;\n"
                                "  items birth_T1 emp_T1 birth_T2 emp_T2 birth_T3 emp_T3 birth_T4"
                                " emp_T4; categories 2 2; ntimes 4; nstatus 2; measurement time;\n"
                                "  covariates1 ") +
                        m.covariates1 + "; covariates2 " + m.covariates2 + "; seed 1;\nrun;"),
                0)
          << log();
      const std::string text = listing();
      const size_t at = text.find("The model converged in ");
      ASSERT_NE(at, std::string::npos) << text;
      const std::string said = text.substr(at, text.find('\n', at) - at);
      if (iterations.empty()) iterations = said;
      EXPECT_EQ(said, iterations);
      EXPECT_NEAR(parse_csv(read("data/est.csv")).number(0, "LOG_LIKELIHOOD"), m.loglik, 2e-6);
      // A coefficient of a covariate is in the covariate's units: a times the first's.
      const csv_table par = parse_csv(read("data/par.csv"));
      std::vector<double> got;
      for (size_t r = 0; r < par.rows.size(); ++r) {
        const std::string& kind = par.rows[r][par.column("PARAM")];
        if ((kind != "DELTA_BE" && kind != "TAU_BETA") || par.rows[r][par.column("VARIABLE")].empty())
          continue;
        for (const char* status : {"ESTLS1", "ESTLS2"}) {
          const double v = par.number(r, status);
          if (!std::isnan(v)) got.push_back(v * change.a);
        }
      }
      if (slopes.empty()) slopes = got;
      ASSERT_EQ(got.size(), slopes.size());
      for (size_t k = 0; k < got.size(); ++k)
        EXPECT_NEAR(got[k], slopes[k], 1e-5 * std::fabs(slopes[k]) + 1e-9) << k;
    }
  }
}

// The panel's model with one subject (the 194th: status 2 at times 1 and 2 most likely) at
// x_kids_T2 = 2000, where the finite maximum gives it linear predictors of +523 and -710 in the
// first transition's rows: the fit converges there. The oracle is the likelihood summed over
// every status path of every subject on the log scale in long double, from OUTPARAM=: it is the
// reported one, its numerical gradient in every regression coefficient vanishes, and a step of
// 1e-3 either way in any of them lowers it.
TEST_F(CovariateUnits, ASubjectFarOutInACovariateKeepsTheFiniteMaximum) {
  use_data("psid");
  csv_table psid = parse_csv(read("data/psid.csv"));
  constexpr size_t kFar = 193;
  psid.rows[kFar][psid.column("kids12_T2")] = "2000";
  write("data/far.csv", derived_psid(psid, 1.0, 0.0));
  ASSERT_EQ(run("proc zoq data=far outest=est outparam=par nobetatest;\n"
                "  items birth_T1 emp_T1 birth_T2 emp_T2 birth_T3 emp_T3 birth_T4 emp_T4;"
                " categories 2 2; ntimes 4; nstatus 2; measurement time;\n"
                "  covariates1 x_educ; covariates2 x_kids_T2 x_kids_T3 x_kids_T4; seed 1;"
                " criterion 1e-10;\nrun;"),
            0)
      << log();
  ASSERT_NE(listing().find("The model converged in "), std::string::npos) << listing();

  // Coefficients: the initial status's intercept and slope of status 2, then per transition t
  // and earlier status r the intercept and slope of the status other than r.
  const csv_table par = parse_csv(read("data/par.csv"));
  std::vector<double> coef(14, std::nan(""));
  std::map<std::pair<int, int>, double> rho;  // (item 0/1 * 2 + category - 1, status)
  for (size_t r = 0; r < par.rows.size(); ++r) {
    const std::string& kind = par.rows[r][par.column("PARAM")];
    const bool slope = !par.rows[r][par.column("VARIABLE")].empty();
    const int t = static_cast<int>(par.number(r, "TIME"));
    if (kind == "DELTA_BE") coef[slope ? 1 : 0] = par.number(r, "ESTLS2");
    if (kind == "TAU_BETA") {
      const int from = static_cast<int>(par.number(r, "STATUS"));
      coef[static_cast<size_t>(2 + 4 * (t - 1) + 2 * (from - 1) + (slope ? 1 : 0))] =
          par.number(r, from == 1 ? "ESTLS2" : "ESTLS1");
    }
    if (kind == "RHO" && t == 1) {
      const int item = par.rows[r][par.column("VARIABLE")] == "birth_T1" ? 0 : 1;
      const int category = static_cast<int>(par.number(r, "RESPCAT"));
      for (int s = 1; s <= 2; ++s)
        rho[{2 * item + category - 1, s}] = par.number(r, "ESTLS" + std::to_string(s));
    }
  }
  for (const double c : coef) ASSERT_TRUE(std::isfinite(c));
  ASSERT_EQ(rho.size(), 8u);

  const csv_table far = parse_csv(read("data/far.csv"));
  // log P(status 1), log P(status 2) of a two-outcome logit whose second outcome has predictor eta.
  const auto log_pair = [](long double eta) {
    const long double top = std::max(0.0L, eta), sum = std::exp(-top) + std::exp(eta - top);
    return std::array<long double, 2>{-top - std::log(sum), eta - top - std::log(sum)};
  };
  const auto loglik = [&](const std::vector<double>& b) {
    long double total = 0.0L;
    for (size_t i = 0; i < far.rows.size(); ++i) {
      std::array<std::array<long double, 2>, 4> answers{};
      for (int t = 0; t < 4; ++t)
        for (int item = 0; item < 2; ++item) {
          const double y = far.number(i, std::string(item == 0 ? "birth_T" : "emp_T") + std::to_string(t + 1));
          for (int s = 0; s < 2; ++s)
            answers[t][s] += std::log(static_cast<long double>(rho.at({2 * item + static_cast<int>(y) - 1, s + 1})));
        }
      const auto first = log_pair(b[0] + b[1] * far.number(i, "x_educ"));
      std::array<std::array<std::array<long double, 2>, 2>, 3> move{};  // [t][from][to]
      for (int t = 0; t < 3; ++t) {
        const double x = far.number(i, "x_kids_T" + std::to_string(t + 2));
        for (int from = 0; from < 2; ++from) {
          const size_t at = static_cast<size_t>(2 + 4 * t + 2 * from);
          const auto pair = log_pair(b[at] + b[at + 1] * x);  // the other status's predictor
          move[t][from][0] = from == 0 ? pair[0] : pair[1];
          move[t][from][1] = from == 0 ? pair[1] : pair[0];
        }
      }
      std::vector<long double> paths;
      for (int path = 0; path < 16; ++path) {
        int s = path & 1;
        long double v = first[s] + answers[0][s];
        for (int t = 1; t < 4; ++t) {
          const int next = (path >> t) & 1;
          v += move[t - 1][s][next] + answers[t][next];
          s = next;
        }
        paths.push_back(v);
      }
      const long double top = *std::max_element(paths.begin(), paths.end());
      long double sum = 0.0L;
      for (const long double v : paths) sum += std::exp(v - top);
      total += top + std::log(sum);
    }
    return static_cast<double>(total);
  };
  const double at = loglik(coef);
  EXPECT_NEAR(parse_csv(read("data/est.csv")).number(0, "LOG_LIKELIHOOD"), at, 1e-9);
  for (size_t j = 0; j < coef.size(); ++j) {
    std::vector<double> up = coef, down = coef;
    up[j] += 1e-5;
    down[j] -= 1e-5;
    EXPECT_LT(std::fabs(loglik(up) - loglik(down)) / 2e-5, 1e-4) << j;
    up[j] = coef[j] + 1e-3;
    down[j] = coef[j] - 1e-3;
    EXPECT_LT(loglik(up), at) << j;
    EXPECT_LT(loglik(down), at) << j;
  }
}

}  // namespace
