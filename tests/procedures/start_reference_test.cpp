// START= from a fit with other reference classes or statuses: the coefficients are the same model
// written in other contrasts. A refit from them with the step's references starts where the first
// fit ended, so it ends there too: the same log-likelihood and probabilities, and coefficients
// that are the first fit's less those of the new reference, which is what a change of reference
// does to a baseline-category regression.
#include <cmath>
#include <cstdlib>
#include <functional>

#include "tests/procedures/zab_test_support.h"

namespace {

using StartReference = zoq::testing::zhost_run;
using zoq::testing::csv_table;
using zoq::testing::parse_csv;

// strtod: a probability at the boundary may be written subnormal, which stod refuses.
double cell(const std::vector<std::string>& row, size_t c) {
  return row.at(c).empty() ? 0.0 : std::strtod(row.at(c).c_str(), nullptr);
}

// OUTPARAM= of the first fit against that of the refit: every probability alike; in a
// coefficient row (new_reference gives its new reference, 0 for a row of probabilities) each
// value is the first fit's less the new reference's (the old reference's cell, missing, is 0),
// and the new reference's cell is missing.
void expect_rebased(const csv_table& before, const csv_table& after, size_t first_value,
                    const std::function<int(const std::vector<std::string>&)>& new_reference) {
  ASSERT_EQ(before.header, after.header);
  ASSERT_EQ(before.rows.size(), after.rows.size());
  int coefficient_rows = 0;
  for (size_t r = 0; r < before.rows.size(); ++r) {
    const std::vector<std::string>&b = before.rows[r], &a = after.rows[r];
    SCOPED_TRACE(before.header[0] + " row " + std::to_string(r + 1) + ": " + b[0] + " " + b[2]);
    const int ref = new_reference(b);
    coefficient_rows += ref > 0;
    for (size_t c = first_value; c < b.size(); ++c) {
      if (ref > 0 && c == first_value + static_cast<size_t>(ref) - 1) {
        EXPECT_TRUE(a[c].empty()) << a[c];
        continue;
      }
      const double expected = ref > 0 ? cell(b, c) - cell(b, first_value + ref - 1) : cell(b, c);
      EXPECT_NEAR(cell(a, c), expected, 1e-5) << "column " << before.header[c];
    }
  }
  EXPECT_GT(coefficient_rows, 0);
}

double loglik(const std::string& outest) { return parse_csv(outest).number(0, "LOG_LIKELIHOOD"); }

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Three classes: REFERENCE 1, then REFERENCE 3 from its OUTPARAM= (class 1's column missing,
// class 3's holding the contrasts against class 1), then REFERENCE 3 again from the refit's own,
// which needs nothing re-expressed.
TEST_F(StartReference, LatentClassRegressionRefitsAgainstAnotherReferenceClass) {
  std::filesystem::copy_file(std::filesystem::path(ZOQ_PROCEDURE_DATA) / ".." / "election_party.csv",
                             dir_ / "data" / "elec.csv");
  const std::string model =
      " nobetatest; items moralg--intelb; categories 4 4 4 4 4 4 4 4 4 4 4 4; nclass 3;"
      " covariates party; criterion 1e-9; maxiter 5000;";
  ASSERT_EQ(run("proc zab data=elec outparam=p1 outest=e1" + model + " seed 1; run;\n"
                "proc zab data=elec start=p1 outparam=p3 outest=e3" + model + " reference 3; run;\n"
                "proc zab data=elec start=p3 outparam=again" + model + " reference 3; run;"),
            0)
      << log();
  EXPECT_EQ(log().find("ERROR"), std::string::npos) << log();
  EXPECT_EQ(count(log(), "NOTE: The BETA rows of START= give coefficients to class 3, this step's "
                         "reference:\n"),
            1u)
      << log();
  EXPECT_NEAR(loglik(read("data/e3.csv")), loglik(read("data/e1.csv")), 1e-6);
  expect_rebased(parse_csv(read("data/p1.csv")), parse_csv(read("data/p3.csv")), 4,
                 [](const std::vector<std::string>& row) { return row[0] == "BETA" ? 3 : 0; });
}

// PROC ZOQ: the initial status of three statuses from REFERENCE1 1 to 3; and with two statuses
// the transitions too, from staying as the reference of each row (the default) to REFERENCE2 1,
// with REFERENCE1 2.
TEST_F(StartReference, LatentTransitionRegressionsRefitAgainstOtherReferenceStatuses) {
  use_data("zoq_sim");
  struct Case {
    const char* statuses;
    const char* covariates;
    const char* references;
    int delta_reference;
    int tau_reference;  // 0: no transition regression
    const char* notes;
  };
  const Case cases[] = {
      {"3", " measurement time; covariates1 AGE;", " reference1 3;", 3, 0,
       "NOTE: The DELTA_BETA rows of START= give coefficients to status 3, this step's reference:"},
      {"2", " covariates1 AGE; covariates2 AGE AGE;", " reference1 2; reference2 1;", 2, 1,
       "NOTE: The DELTA_BETA rows of START= give coefficients to status 2, this step's reference:"
       "\n      they are written against another reference status, so each status's coefficients"
       " were\n      taken less those of status 2 (the same model, now against status 2).\n"
       "NOTE: The TAU_BETA rows of START= give coefficients to the reference status of a "
       "transition row:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statuses);
    const std::string model = std::string(" nobetatest; items I1T1--I3T3; ntimes 3; nstatus ") +
                              c.statuses + "; categories 2 2 3; criterion 1e-10; maxiter 5000;" +
                              c.covariates;
    ASSERT_EQ(run("proc zoq data=zoq_sim outparam=q1 outest=f1" + model + " seed 4; run;\n"
                  "proc zoq data=zoq_sim start=q1 outparam=q2 outest=f2" + model + c.references +
                  " run;"),
              0)
        << log();
    EXPECT_EQ(count(log(), c.notes), 1u) << log();
    EXPECT_NEAR(loglik(read("data/f2.csv")), loglik(read("data/f1.csv")), 1e-6);
    expect_rebased(parse_csv(read("data/q1.csv")), parse_csv(read("data/q2.csv")), 6,
                   [&](const std::vector<std::string>& row) {
                     if (row[0] == "DELTA_BE") return c.delta_reference;
                     return row[0] == "TAU_BETA" ? c.tau_reference : 0;
                   });
  }
}

}  // namespace
