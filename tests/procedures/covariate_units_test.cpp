// A regression's fate does not hang on its covariates' units or offsets: PROC ZOQ on a real panel
// (tests/data/procedures/psid.csv), with a squared term and with dollars, its covariates as given
// and after an affine change. Every fit reaches the maximum recorded before the fits read
// centred and scaled covariates (those maxima checked at criterion 1e-10 from other starts: the
// same to 1e-9), in the same iterations whatever the change, with the coefficients changed as
// the units are.
#include <cmath>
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

}  // namespace
