// PROC ZOQ end to end with the real zoqcore: a latent transition model fitted to simulated data
// (tools/make-zoq-sim-data.py). The numbers that come back are checked against an independent
// brute-force likelihood of the data set as written: the log-likelihood of the estimates in
// OUTPARAM=, the posteriors in OUTPOST=, and one EM step that must leave the estimates where they
// are. The log and the listing are compared with blessed files.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <cmath>
#include <map>
#include <sstream>

#include "tests/estimation/reference_em.h"
#include "tests/procedures/blessed.h"
#include "tests/procedures/zab_test_support.h"

namespace {

using ZoqLibrary = zoq::testing::zhost_run;
using zoq::emtest::ref_params;
using zoq::emtest::ref_problem;
using zoq::testing::csv_table;
using zoq::testing::parse_csv;

constexpr int kStatuses = 2, kTimes = 3, kItems = 3;
const int kCategories[kItems] = {2, 2, 3};

TEST_F(ZoqLibrary, EstimatesPosteriorsAndLikelihoodAgreeWithABruteForceModel) {
  use_data("zoq_sim");
  ASSERT_EQ(run("proc zoq data=zoq_sim outparam=op outest=oe outpost=pp;\n"
                "  id ID; items I1T1--I3T3; ntimes 3; nstatus 2; categories 2 2 3;\n"
                "  seed 4; criterion 1e-10; maxiter 5000;\n"
                "run;"),
            0)
      << log();

  // The data set as the oracle reads it.
  const csv_table data = parse_csv(read("data/zoq_sim.csv"));
  ref_problem m;
  m.ni = kItems;
  m.nt = kTimes;
  m.ns = kStatuses;
  m.nrs.assign(kCategories, kCategories + kItems);
  m.nkase = static_cast<int>(data.rows.size());
  m.y.assign(static_cast<size_t>(m.nkase * kItems * kTimes), 0);
  for (int n = 0; n < m.nkase; ++n)
    for (int t = 1; t <= kTimes; ++t)
      for (int i = 1; i <= kItems; ++i) {
        const double v = data.number(n, "I" + std::to_string(i) + "T" + std::to_string(t));
        m.y[static_cast<size_t>(n + m.nkase * ((t - 1) * kItems + i - 1))] =
            std::isnan(v) ? 0 : static_cast<int>(v);
      }
  m.group.assign(static_cast<size_t>(m.nkase), 1);
  m.w.assign(static_cast<size_t>(m.nkase), 1.0);

  // Estimates placed by the identifying columns of each OUTPARAM= row, not by row order.
  const csv_table op = parse_csv(read("data/op.csv"));
  ref_params p;
  p.gamma = {1.0};
  p.delta.assign(m.n_delta(), -1);
  p.tau.assign(m.n_tau(), -1);
  p.brho.assign(m.n_brho(), 0);
  int rho_rows = 0;
  for (size_t r = 0; r < op.rows.size(); ++r) {
    const std::string kind = op.rows[r][op.column("PARAM")];
    for (int s = 0; s < kStatuses; ++s) {
      const double v = op.number(r, "ESTLS" + std::to_string(s + 1));
      if (kind == "DELTA") {
        p.delta[m.di(s, 0, 0)] = v;
      } else if (kind == "TAU") {
        const int from = static_cast<int>(op.number(r, "STATUS")) - 1;
        const int t = static_cast<int>(op.number(r, "TIME")) - 1;
        p.tau[m.ti(s, from, t, 0, 0)] = v;
      } else if (kind == "RHO") {
        const std::string item = op.rows[r][op.column("VARIABLE")];
        const int t = static_cast<int>(op.number(r, "TIME")) - 1;
        ASSERT_EQ(item, "I" + std::string(1, item[1]) + "T" + std::to_string(t + 1));
        const int k = static_cast<int>(op.number(r, "RESPCAT")) - 1;
        p.brho[m.bi(item[1] - '1', s, k, t, 0, 0)] = v;
        rho_rows += s == 0;
      } else {
        ADD_FAILURE() << "unexpected PARAM " << kind;
      }
    }
  }
  EXPECT_EQ(rho_rows, 7 * kTimes);
  for (double v : p.delta) EXPECT_GE(v, 0);
  for (double v : p.tau) EXPECT_GE(v, 0);

  const auto post = zoq::emtest::ref_estep(m, p);
  const csv_table oe = parse_csv(read("data/oe.csv"));
  EXPECT_NEAR(oe.number(0, "LOG_LIKELIHOOD"), post.loglik, 1e-8 * std::fabs(post.loglik));
  for (int s = 0; s < kStatuses; ++s)
    EXPECT_EQ(oe.number(0, "DELTAGROUP1STATUS" + std::to_string(s + 1)), p.delta[m.di(s, 0, 0)]);

  // Posteriors of each subject (every row is kept), status s at time t.
  const csv_table pp = parse_csv(read("data/pp.csv"));
  ASSERT_EQ(static_cast<int>(pp.rows.size()), m.nkase);
  for (int n = 0; n < m.nkase; ++n) {
    ASSERT_EQ(pp.number(n, "ID"), n + 1);
    for (int t = 0; t < kTimes; ++t)
      for (int s = 0; s < kStatuses; ++s)
        EXPECT_NEAR(pp.number(n, "POSTPROBSTATUS" + std::to_string(s + 1) + "T" +
                                     std::to_string(t + 1)),
                    post.cls_sta[static_cast<size_t>(n + m.nkase * (s + kStatuses * t))], 1e-9);
  }

  // One EM step from the estimates: the expected counts reproduce them at a maximum.
  const int n = m.nkase;
  auto cs = [&](int i, int s, int t) { return post.cls_sta[static_cast<size_t>(i + n * (s + kStatuses * t))]; };
  for (int s = 0; s < kStatuses; ++s) {
    double sum = 0;
    for (int i = 0; i < n; ++i) sum += cs(i, s, 0);
    EXPECT_NEAR(sum / n, p.delta[m.di(s, 0, 0)], 1e-6);
  }
  for (int t = 0; t + 1 < kTimes; ++t)
    for (int a = 0; a < kStatuses; ++a) {
      double from = 0, pair[kStatuses] = {0, 0};
      for (int i = 0; i < n; ++i)
        for (int b = 0; b < kStatuses; ++b) {
          const double v =
              post.adj[static_cast<size_t>(i + n * (a + kStatuses * (b + kStatuses * t)))];
          pair[b] += v;
          from += v;
        }
      for (int b = 0; b < kStatuses; ++b)
        EXPECT_NEAR(pair[b] / from, p.tau[m.ti(b, a, t, 0, 0)], 1e-6);
    }
  for (int t = 0; t < kTimes; ++t)
    for (int it = 0; it < kItems; ++it)
      for (int s = 0; s < kStatuses; ++s) {
        std::vector<double> count(static_cast<size_t>(kCategories[it]), 0.0);
        double answered = 0;
        for (int i = 0; i < n; ++i) {
          const int k = m.yat(i, t * kItems + it);
          if (k == 0) continue;
          count[static_cast<size_t>(k - 1)] += cs(i, s, t);
          answered += cs(i, s, t);
        }
        for (int k = 0; k < kCategories[it]; ++k)
          EXPECT_NEAR(count[static_cast<size_t>(k)] / answered, p.brho[m.bi(it, s, k, t, 0, 0)], 1e-6);
      }

  zoq::testing::expect_blessed_file(
      std::filesystem::path(ZOQ_PROCEDURE_DATA) / "expected" / "zoq_sim.log", log());
  zoq::testing::expect_blessed_file(
      std::filesystem::path(ZOQ_PROCEDURE_DATA) / "expected" / "zoq_sim.lst", listing());
}

}  // namespace

namespace {

// The listing's test of a time-1 covariate against two separate fits: the exclusion
// log-likelihood is that of the model fitted without the covariate, the change is twice the
// difference and the p-value its chi-square tail with one degree of freedom (two statuses, one
// group).
TEST_F(ZoqLibrary, CovariateTestAgreesWithTheFitWithoutTheCovariate) {
  use_data("zoq_sim");
  const std::string model =
      "  items I1T1--I3T3; ntimes 3; nstatus 2; categories 2 2 3; seed 4; criterion 1e-10;\n";
  // The third step restarts from the estimates of the second: OUTPARAM= read back as START=,
  // the reference cells of its DELTA_BETA rows missing.
  ASSERT_EQ(run("proc zoq data=zoq_sim noprint outest=without;\n" + model + "run;\n"
                "proc zoq data=zoq_sim outest=with outparam=op;\n" + model +
                "  covariates1 AGE;\nrun;\n"
                "proc zoq data=zoq_sim noprint start=op outest=again;\n"
                "  items I1T1--I3T3; ntimes 3; nstatus 2; categories 2 2 3; criterion 1e-10;\n"
                "  covariates1 AGE;\nrun;"),
            0)
      << log();
  const csv_table with = parse_csv(read("data/with.csv")),
                  again = parse_csv(read("data/again.csv"));
  ASSERT_EQ(with.header, again.header);
  for (size_t j = 1; j < with.header.size(); ++j) {
    const double a = again.number(0, with.header[j]), b = with.number(0, with.header[j]);
    if (std::isnan(b))
      EXPECT_TRUE(std::isnan(a)) << with.header[j];
    else
      EXPECT_NEAR(a, b, 1e-6) << with.header[j];
  }
  const double ll_without = parse_csv(read("data/without.csv")).number(0, "LOG_LIKELIHOOD");
  const double ll_with = parse_csv(read("data/with.csv")).number(0, "LOG_LIKELIHOOD");
  EXPECT_GE(ll_with, ll_without - 1e-6);

  const std::string list = listing();
  const size_t at = list.find("\n AGE");
  ASSERT_NE(at, std::string::npos) << list;
  double exclusion = 0, change = 0, p = 0;
  int df = 0;
  ASSERT_EQ(std::sscanf(list.c_str() + at + 5, "%lf %lf %d %lf", &exclusion, &change, &df, &p), 4)
      << list.substr(at, 100);
  // The listing rounds the likelihoods to 2 decimals and the p-value to 4.
  EXPECT_NEAR(exclusion, ll_without, 0.005 + 1e-9);
  EXPECT_NEAR(change, 2 * (ll_with - ll_without), 0.005 + 1e-9);
  EXPECT_EQ(df, 1);
  EXPECT_NEAR(p, std::erfc(std::sqrt(ll_with - ll_without)), 0.00005 + 1e-9);
}

// A real panel (tests/data/procedures/psid.csv: 1,446 women, a birth and employment at seven
// waves, with initial and time-varying covariates). Its converged fit given back as START= with
// every transition row set to 0.5 puts the transition regressions' first Newton steps far past
// their maximum; the fit must still reach the maximum of the fit it came from.
TEST_F(ZoqLibrary, AStartWithEvenTransitionRowsReachesTheFitsMaximum) {
  use_data("psid");
  const std::string model =
      " nobetatest; items birth_T1--emp_T7; categories 2 2; ntimes 7; nstatus 2;"
      " measurement time; covariates1 black age educ; covariates2 kids12_T2 income_T2 kids12_T3"
      " income_T3 kids12_T4 income_T4 kids12_T5 income_T5 kids12_T6 income_T6 kids12_T7"
      " income_T7;";
  ASSERT_EQ(run("proc zoq data=psid noprint outparam=fit outest=fitted" + model + " seed 3; run;"),
            0)
      << log();
  std::istringstream in(read("data/fit.csv"));
  std::string start, line;
  int even = 0;
  while (std::getline(in, line)) {
    if (line.rfind("TAU,", 0) == 0) {
      for (int cut = 0; cut < 2; ++cut) line.erase(line.rfind(','));
      line += ",0.5,0.5";
      ++even;
    }
    start += line + "\n";
  }
  ASSERT_EQ(even, 12);
  write("data/even.csv", start);
  write("data/even.meta.csv", read("data/fit.meta.csv"));
  ASSERT_EQ(run("proc zoq data=psid noprint start=even outest=again" + model + " run;"), 0) << log();
  const double fitted = parse_csv(read("data/fitted.csv")).number(0, "LOG_LIKELIHOOD");
  EXPECT_NEAR(fitted, -6864.1448, 1e-4);
  EXPECT_NEAR(parse_csv(read("data/again.csv")).number(0, "LOG_LIKELIHOOD"), fitted, 1e-6);
}

}  // namespace

// tests/data/procedures/zoq_refit.csv: 60 subjects simulated with weak items; x2 is 0 or 1. The
// initial-status regression without X1 has no finite maximum: from some starts the probability of
// status 1 heads to 0 where x2 = 1, its coefficient of X2 rising by about 0.07 an iteration until
// the probability, the reference's, nears 1e-15 and the rounding of status 2's next to 1 hides its
// fall (the M-step stops moving it: seed 6); from the others that of status 2 does, its
// coefficient running down until the probability meets the floor the E-step reads (near -236).
// A profile of the log-likelihood over that coefficient, the rest maximised, rises to the
// supremum as exp(-b) does on either side. A fit of that model says so whichever way it goes. A
// refit that fails is one start lost, and one that comes to rest at the floor is at the supremum
// of the log-likelihood, -352.349934 (a brute-force likelihood of the estimates, rising as the
// coefficient runs on): the test of X1 stands there.
TEST_F(ZoqLibrary, ARefitStartThatFailsIsOneStartLost) {
  use_data("zoq_refit");
  const std::string model =
      "  items y1_1--y3_3; categories 2 2 2; ntimes 3; nstatus 2; measurement time;\n";
  ASSERT_EQ(run("proc zoq data=zoq_refit;\n" + model + "  covariates1 x1 x2; seed 6;\nrun;"), 0)
      << log();
  EXPECT_EQ(log().find("problem with logistic regression"), std::string::npos) << log();
  const std::string text = listing();
  const size_t row = text.find("\n x1   ");
  ASSERT_NE(row, std::string::npos) << text;
  double excluded = 0.0, g2 = 0.0;
  ASSERT_EQ(std::sscanf(text.c_str() + row, " x1 %lf %lf", &excluded, &g2), 2) << text;
  EXPECT_NEAR(excluded, -352.349934, 0.005);
  EXPECT_GT(g2, 10.0);
  // Seeds 5 and 7 come to rest at the floor, seed 6 short of it on the other side.
  for (const int seed : {5, 6, 7}) {
    EXPECT_EQ(run("proc zoq data=zoq_refit outest=reduced;\n" + model + "  covariates1 x2; seed " +
                  std::to_string(seed) + ";\nrun;"),
              1)
        << seed;
    const std::string said = log();
    EXPECT_NE(said.find("ERROR: The regression of the status at time 1\n"
                        "       runs to an infinite coefficient: at some covariate values"),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("NOTE: From its start, this fit ran along a ridge of the regression named above"),
              std::string::npos)
        << said;
  }
}

// The same model stopped at MAXITER on its way: its coefficient of X2 at about -22. The
// log-likelihood of its estimates, summed over the eight status paths of each subject (the two
// values of x2 taken as two groups of one initial-status row each), is the one the fit reports,
// and it keeps rising as that coefficient runs on with everything else held: the maximum lies at
// minus infinity.
TEST_F(ZoqLibrary, ARegressionAtTheFloorHasItsSupremumAtInfinity) {
  use_data("zoq_refit");
  ASSERT_EQ(run("proc zoq data=zoq_refit outparam=op outest=oe;\n"
                "  items y1_1--y3_3; categories 2 2 2; ntimes 3; nstatus 2; measurement time;\n"
                "  covariates1 x2; seed 5; maxiter 300;\nrun;"),
            0)
      << log();
  EXPECT_NE(log().find("The model did not converge"), std::string::npos) << log();
  const csv_table data = parse_csv(read("data/zoq_refit.csv"));
  ref_problem m;
  m.ni = 3;
  m.nt = 3;
  m.ns = 2;
  m.nstr = 2;
  m.nrs = {2, 2, 2};
  m.nkase = static_cast<int>(data.rows.size());
  m.y.assign(static_cast<size_t>(m.nkase * m.ni * m.nt), 0);
  for (int n = 0; n < m.nkase; ++n) {
    for (int t = 1; t <= m.nt; ++t)
      for (int i = 1; i <= m.ni; ++i)
        m.y[static_cast<size_t>(n + m.nkase * ((t - 1) * m.ni + i - 1))] =
            static_cast<int>(data.number(n, "y" + std::to_string(i) + "_" + std::to_string(t)));
    const double x2 = data.number(n, "x2");
    ASSERT_TRUE(x2 == 0.0 || x2 == 1.0);
    m.group.push_back(static_cast<int>(x2) + 1);
  }
  m.w.assign(static_cast<size_t>(m.nkase), 1.0);

  const csv_table op = parse_csv(read("data/op.csv"));
  ref_params p;
  p.gamma = {1.0, 1.0};
  p.delta.assign(m.n_delta(), 0.0);
  p.tau.assign(m.n_tau(), 0.0);
  p.brho.assign(m.n_brho(), 0.0);
  double intercept = 0.0, slope = 0.0;
  for (size_t r = 0; r < op.rows.size(); ++r) {
    const std::string kind = op.rows[r][op.column("PARAM")];
    const std::string variable = op.rows[r][op.column("VARIABLE")];
    if (kind == "DELTA_BE") (variable.empty() ? intercept : slope) = op.number(r, "ESTLS2");
    for (int s = 0; s < m.ns; ++s)
      for (int g = 0; g < m.nstr; ++g) {
        const double v = op.number(r, "ESTLS" + std::to_string(s + 1));
        const int t = static_cast<int>(op.number(r, "TIME")) - 1;
        auto index = [&](const char* name) { return static_cast<int>(op.number(r, name)) - 1; };
        if (kind == "TAU") p.tau[m.ti(s, index("STATUS"), t, 0, g)] = v;
        if (kind == "RHO") p.brho[m.bi(variable[1] - '1', s, index("RESPCAT"), t, 0, g)] = v;
      }
  }
  ASSERT_LT(slope, -15.0);
  auto loglik = [&](double b) {
    for (int g = 0; g < m.nstr; ++g) {
      const double e = std::exp(intercept + b * g);
      p.delta[m.di(0, 0, g)] = 1.0 / (1.0 + e);
      p.delta[m.di(1, 0, g)] = e / (1.0 + e);
    }
    return zoq::emtest::ref_estep(m, p).loglik;
  };
  const double at = loglik(slope);
  EXPECT_NEAR(parse_csv(read("data/oe.csv")).number(0, "LOG_LIKELIHOOD"), at, 1e-9);
  double before = at;
  for (const double further : {1.0, 2.0, 4.0}) {
    const double now = loglik(slope - further);
    EXPECT_GT(now - before, 1e-12) << further;
    before = now;
  }
  EXPECT_LT(before - at, 1e-8);
}

// tests/data/procedures/zoq_absorbing.csv: 200 subjects simulated with three statuses, of which
// one is never left. With every transition row's reference status 1, the rows of the status never
// left have their probabilities of leaving heading to 0: the regression fails, the log names the
// row and the status whose probability vanishes, and gives the REFERENCE2 statement that frees
// every such row of its regression at once. Written, the step converges, and each row freed has
// a probability of 0 at the maximum.
TEST_F(ZoqLibrary, ATransitionRowWithoutAFiniteMaximumGetsTheReferenceCodesOfEveryRow) {
  use_data("zoq_absorbing");
  const std::string model =
      "  items y1_T1--y4_T3; categories 2 2 2 2; ntimes 3; nstatus 3; measurement time;\n"
      "  covariates2 x_T2 x_T3; seed 1;\n";
  ASSERT_EQ(run("proc zoq data=zoq_absorbing;\n" + model + "  reference2 1 1 1 1 1 1;\nrun;"), 1);
  const std::string text = log();
  EXPECT_NE(text.find("ERROR: The regression of the transitions from status "), std::string::npos)
      << text;
  const std::string lead = "      For every row whose status heads to 0 in these estimates (";
  const size_t at = text.find(lead);
  ASSERT_NE(at, std::string::npos) << text;
  const size_t statement = text.find("        REFERENCE2 ", at);
  ASSERT_NE(statement, std::string::npos) << text;
  std::istringstream words(text.substr(statement + 19, text.find(';', statement) - statement - 19));
  std::vector<int> codes;
  for (int code = 0; words >> code;) codes.push_back(code);
  ASSERT_EQ(codes.size(), 6u) << text;
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 0),
            std::atoi(text.c_str() + at + lead.size()));
  ASSERT_GT(std::count(codes.begin(), codes.end(), 0), 0);
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 1) + std::count(codes.begin(), codes.end(), 0),
            6);  // the other rows keep their codes

  std::string references;
  for (int code : codes) references += " " + std::to_string(code);
  ASSERT_EQ(run("proc zoq data=zoq_absorbing outparam=op;\n" + model + "  reference2" +
                references + ";\nrun;"),
            0)
      << log();
  const std::string out = read("data/op.csv");
  for (size_t cell = 0; cell < codes.size(); ++cell) {
    if (codes[cell] != 0) continue;
    const std::string head =
        "TAU,1,," + std::to_string(cell / 3 + 1) + "," + std::to_string(cell % 3 + 1) + ",,";
    const size_t row = out.find("\n" + head);
    ASSERT_NE(row, std::string::npos) << out;
    std::istringstream cells(out.substr(row + 1 + head.size()));
    double least = 1.0;
    std::string cell_text;
    for (int k = 0; k < 3 && std::getline(cells, cell_text, k < 2 ? ',' : '\n'); ++k)
      least = std::min(least, std::stod(cell_text));
    EXPECT_LT(least, 1e-8) << out.substr(row, 100);
  }
}
