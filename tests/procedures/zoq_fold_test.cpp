// PROC ZOQ folds alike rows into patterns with their counts. The oracle is the library itself
// called on every row one by one, with the settings the step handed over (recorded by the
// stand-in library): the folded step must give its fit to 1e-12 with the same iterations, and
// OUTPOST= must hold each observation's own posteriors in DATA= order. BETA PRIOR and binary
// coding keep every row its own, with the same fit.
#include <cmath>
#include <random>

#include "tests/api/lt_call.h"
#include "tests/procedures/zab_test_support.h"

namespace {

using ZoqFold = zoq::testing::zhost_run;
using zoq::testing::csv_table;
using zoq::testing::parse_csv;

constexpr int kItems = 2, kTimes = 3, kStatuses = 2;

// A panel that repeats: two binary items at three times from two statuses that persist, one
// answer in twenty missing; a 0/1 covariate X that raises the second status at time 1, an
// age band A (1 to 3), transition covariates Z1, Z2 (1 or 2), a group G (1 or 2) and a FREQ F
// (1 to 3). X is missing in every 97th row, which a step with X leaves out.
std::string panel_rows(int n) {
  std::mt19937 gen(20261215);
  std::string text = "ID,U1T1,U2T1,U1T2,U2T2,U1T3,U2T3,X,A,Z1,Z2,G,F\n";
  for (int i = 1; i <= n; ++i) {
    const int x = gen() % 2;
    int status = gen() % 10 < (x ? 7u : 3u) ? 2 : 1;
    text += std::to_string(i);
    for (int t = 0; t < kTimes; ++t) {
      if (t > 0 && gen() % 10 < 2) status = 3 - status;
      for (int j = 0; j < kItems; ++j) {
        const uint32_t u = gen() % 100;
        text += ',';
        if (u < 5) continue;
        const bool first = u % 10 < 9;  // the answer its status leans to
        text += std::to_string(first == (status == 1) ? 1 : 2);
      }
    }
    text += ',' + (i % 97 == 0 ? std::string() : std::to_string(x));
    for (uint32_t m : {3u, 2u, 2u, 2u, 3u}) text += ',' + std::to_string(1 + gen() % m);
    text += '\n';
  }
  return text;
}

// The library called on the rows of `data` one by one, with every setting of the step as the
// stand-in recorded it.
zoq::emtest::lt_call unfolded_call(const csv_table& data, std::map<std::string, std::vector<double>> d,
                                   const std::vector<std::string>& covariates, bool groups,
                                   bool freq) {
  auto ints = [](const std::vector<double>& v) { return std::vector<int32_t>(v.begin(), v.end()); };
  auto one = [&](const char* name) { return static_cast<int32_t>(d[name].at(0)); };
  zoq::emtest::lt_call c;
  c.ni = one("ni");
  c.nrs = ints(d["nrs"]);
  c.nrsmax = one("nrsmax");
  c.nt = one("nt");
  c.ncov_delta = one("ncov_delta");
  c.ncov_tau = one("ncov_tau");
  c.nstr = one("nstr");
  c.ns = one("ns");
  c.eq_strata = static_cast<uint8_t>(one("big_rho_equal_across_strata"));
  c.eq_time = static_cast<uint8_t>(one("big_rho_equal_across_time"));
  c.use_binary_delta = static_cast<uint8_t>(one("use_binary_delta"));
  c.use_binary_tau = static_cast<uint8_t>(one("use_binary_tau"));
  c.baseline_delta = one("baseline_delta");
  c.binary_delta = one("binary_delta");
  c.baseline_tau = ints(d["baseline_tau"]);
  c.binary_tau = ints(d["binary_tau"]);
  c.delta_start = d["delta_start"];
  c.tau_start = d["tau_start"];
  c.big_rho_start = d["big_rho_start"];
  c.delta_beta_start = d["delta_beta_start"];
  c.tau_beta_start = d["tau_beta_start"];
  c.random_starts = static_cast<uint8_t>(one("random_starts"));
  c.delta_codes = ints(d["delta_restrictions"]);
  c.tau_codes = ints(d["tau_restrictions"]);
  c.big_rho_codes = ints(d["big_rho_restrictions"]);
  c.seed = one("seed");
  c.strength = d["beta_prior_strength"].at(0);
  c.maxiter = one("maxiter");
  c.criterion = d["criterion"].at(0);
  c.cores = one("cores");
  c.skip_tests = static_cast<uint8_t>(one("skip_beta_tests"));

  // The kept rows, column by column.
  std::vector<size_t> kept;
  for (size_t r = 0; r < data.rows.size(); ++r) {
    bool complete = true;
    for (const std::string& v : covariates) complete = complete && !std::isnan(data.number(r, v));
    if (complete) kept.push_back(r);
  }
  const auto n = static_cast<int64_t>(kept.size());
  c.nkase = static_cast<int32_t>(n);
  c.y.assign(static_cast<size_t>(n * kItems * kTimes), 0);
  c.cov.assign(static_cast<size_t>(n) * covariates.size(), 0.0);
  c.strata.assign(static_cast<size_t>(n), 1);
  c.freq.assign(static_cast<size_t>(n), 1.0);
  for (int64_t i = 0; i < n; ++i) {
    const size_t r = kept[static_cast<size_t>(i)];
    for (int t = 1; t <= kTimes; ++t)
      for (int j = 1; j <= kItems; ++j) {
        const double v = data.number(r, "U" + std::to_string(j) + "T" + std::to_string(t));
        const int64_t q = (t - 1) * kItems + (j - 1);
        c.y[static_cast<size_t>(i + n * q)] = std::isnan(v) ? 0 : static_cast<int32_t>(v);
        c.has_missing = c.has_missing || std::isnan(v);
      }
    for (size_t k = 0; k < covariates.size(); ++k)
      c.cov[static_cast<size_t>(i) + static_cast<size_t>(n) * k] = data.number(r, covariates[k]);
    if (groups) c.strata[static_cast<size_t>(i)] = static_cast<int32_t>(data.number(r, "G"));
    if (freq) c.freq[static_cast<size_t>(i)] = data.number(r, "F");
  }
  c.use_freq = freq ? 1 : 0;
  return c;
}

bool near(double x, double y) { return std::fabs(x - y) <= 1e-12 * std::max(std::fabs(x), std::fabs(y)); }

TEST_F(ZoqFold, FoldedRowsFitAsTheRowsOneByOne) {
  write("data/panel.csv", panel_rows(3000));
  const csv_table data = parse_csv(read("data/panel.csv"));
  struct fold_case {
    std::string statements;
    std::vector<std::string> covariates;  // in the order the library reads them
    bool groups = false, freq = false;
    bool folds = true;  // else every row reaches the library as it is
  };
  const fold_case cases[] = {
      {"", {}},
      {"groups g; freq f;", {}, true, true},
      {"measurement time;", {}},
      {"covariates1 x;", {"X"}},
      {"covariates1 x a; groups g;", {"X", "A"}, true},
      {"covariates1 x; covariates2 z1 z2; freq f;", {"X", "Z1", "Z2"}, false, true},
      {"covariates1 x; binary1 2;", {"X"}, false, false, false},
      {"covariates1 x; beta prior = 1;", {"X"}, false, false, false},
  };
  for (const fold_case& fc : cases) {
    SCOPED_TRACE(fc.statements);
    const std::string program =
        "proc zoq data=panel outest=est outpost=post; id id; items u1t1--u2t3; ntimes 3;"
        " nstatus 2; categories 2 2; seed 5; criterion 1e-9; " + fc.statements + " run;";
    dump_runzab();
    ASSERT_EQ(run(program, true), 0) << log();
    const auto handed = dumped();
    ::unsetenv("ZOQ_STANDIN_DUMP");
    ASSERT_EQ(run(program), 0) << log();

    zoq::emtest::lt_call rows = unfolded_call(data, handed, fc.covariates, fc.groups, fc.freq);
    // Folded, far fewer patterns reached the library than there are rows.
    if (fc.folds) {
      ASSERT_LT(handed.at("nkase").at(0), rows.nkase * 2 / 3);
    } else {
      ASSERT_EQ(handed.at("nkase").at(0), rows.nkase);
    }
    rows.run();
    ASSERT_EQ(rows.error_flag, 0) << rows.text();

    const std::string list = listing();
    EXPECT_NE(list.find("The model converged in " + std::to_string(rows.iterations) +
                        " iterations."),
              std::string::npos)
        << list;
    const csv_table est = parse_csv(read("data/est.csv"));
    EXPECT_PRED2(near, est.number(0, "LOG_LIKELIHOOD"), rows.loglik);
    if (fc.covariates.empty()) {
      EXPECT_PRED2(near, est.number(0, "G_SQUARED"), rows.g2);
      EXPECT_PRED2(near, est.number(0, "BIC"), rows.bic);
    }

    // Each kept observation's posteriors, in DATA= order.
    const csv_table post = parse_csv(read("data/post.csv"));
    ASSERT_EQ(static_cast<int32_t>(post.rows.size()), rows.nkase);
    for (int32_t i = 0; i < rows.nkase; ++i)
      for (int t = 0; t < kTimes; ++t)
        for (int s = 0; s < kStatuses; ++s) {
          const double p = post.number(static_cast<size_t>(i), "POSTPROBSTATUS" +
                                                                   std::to_string(s + 1) + "T" +
                                                                   std::to_string(t + 1));
          const double q = rows.post[static_cast<size_t>(i + rows.nkase * (s + kStatuses * t))];
          EXPECT_TRUE(std::fabs(p - q) <= 1e-12 * std::max(std::fabs(p), std::fabs(q)) + 1e-300)
              << "observation " << i + 1 << ": " << p << " against " << q;
        }

    // The covariate tests refit the folded rows; the listing rounds the exclusion
    // log-likelihood to two decimals.
    if (!fc.covariates.empty() && rows.ncov_delta > 0) {
      const size_t at = list.find("\n " + fc.covariates[0] + " ");
      ASSERT_NE(at, std::string::npos) << list;
      double exclusion = 0;
      ASSERT_EQ(std::sscanf(list.c_str() + at + 2 + fc.covariates[0].size(), "%lf", &exclusion), 1);
      EXPECT_NEAR(exclusion, rows.test_loglik.at(0), 0.005 + 1e-9);
    }
  }
}

}  // namespace

namespace {

// Rows enough that CORES 8 folds them on threads of the host, a round at a time: the step writes
// what CORES 1 writes, byte for byte, rows missing every answer kept as PROC ZOQ keeps them.
TEST_F(ZoqFold, ManyRowsFoldOnTheHostsThreadsAsOnOne) {
  // Every 211th row without any answer.
  std::istringstream in(panel_rows(300000));
  std::string rows, line;
  for (int i = 0; std::getline(in, line); ++i) {
    if (i > 0 && i % 211 == 0) {
      std::vector<std::string> cells;
      std::istringstream split(line);
      for (std::string cell; std::getline(split, cell, ',');) cells.push_back(cell);
      for (int q = 1; q <= kItems * kTimes; ++q) cells[q].clear();
      line.clear();
      for (size_t c = 0; c < cells.size(); ++c) line += (c > 0 ? "," : "") + cells[c];
    }
    rows += line + '\n';
  }
  write("data/panel.csv", rows);
  struct output {
    int rc;
    std::vector<std::string> log;
    std::string listing, post;
  };
  auto step = [&](int cores) {
    const int rc = run("proc zoq data=panel outpost=post; id id; items u1t1--u2t3; ntimes 3;"
                       " nstatus 2; categories 2 2; seed 5; maxiter 20; cores " +
                       std::to_string(cores) + "; run;");
    output out{rc, log_body(), listing(), rc == 0 ? read("data/post.csv") : std::string()};
    for (const char* file : {"data/post.csv", "data/post.meta.csv"})
      std::filesystem::remove(dir_ / file);
    return out;
  };
  const output one = step(1), eight = step(8);
  ASSERT_EQ(one.rc, 0) << log();
  EXPECT_EQ(eight.rc, 0);
  EXPECT_EQ(eight.log, one.log);
  EXPECT_EQ(eight.listing, one.listing);
  EXPECT_EQ(eight.post, one.post);
  EXPECT_TRUE(std::any_of(one.log.begin(), one.log.end(), [](const std::string& l) {
    return l.find("had all missing item data") != std::string::npos;
  }));
}

}  // namespace
