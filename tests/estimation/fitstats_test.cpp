#include "core/estimation/fitstats/fitstats.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/estimation/em.h"
#include "core/estimation/team.h"
#include "core/estimation/workspace/workspace.h"
#include "core/estimation/workspace/load.h"
#include "core/estimation/workspace/params.h"
#include "core/model/dataset.h"
#include "core/model/model.h"
#include "core/model/param.h"
#include "core/model/param_restrict.h"
#include "core/storage/allocation.h"
#include "tests/estimation/cat_oracle.h"
#include "tests/estimation/peer_case.h"

namespace zoq::estimation {
namespace {

using testing::oracle_catmod;
using testing::oracle_fit;
using testing::rows_t;
using testing::rows_answering_one_or_two;

std::string trace(const error_type& err) { return get_error_message(err, "UNIX"); }

struct data_spec {
  std::vector<int32_t> nrc;  // class items
  std::vector<int32_t> nrs;  // status items, measured nt times
  int32_t nt = 1;
  rows_t rows;
  std::vector<int32_t> strata;  // empty: one group
  std::vector<double> freq;     // empty: none
  std::vector<double> weight;   // empty: none
};

// Fills a data set record through its put_ routines.
void fill_dataset(zoq::dataset::dataset_type& set, const data_spec& d) {
  namespace ds = zoq::dataset;
  error_type err;
  if (!d.nrs.empty()) {
    ASSERT_EQ(ds::put_nt(d.nt, set, err), 0) << trace(err);
  }
  if (!d.nrc.empty()) {
    ASSERT_EQ(ds::put_nrc({d.nrc.data(), static_cast<int64_t>(d.nrc.size())}, set, err), 0);
  }
  if (!d.nrs.empty()) {
    ASSERT_EQ(ds::put_nrs({d.nrs.data(), static_cast<int64_t>(d.nrs.size())}, set, err), 0);
  }
  const int64_t n = static_cast<int64_t>(d.rows.size());
  const int64_t m = static_cast<int64_t>(d.rows[0].size());
  std::vector<int32_t> y(static_cast<size_t>(n * m));
  for (int64_t i = 0; i < n; ++i)
    for (int64_t j = 0; j < m; ++j) y[static_cast<size_t>(i + j * n)] = d.rows[i][j];
  if (!d.strata.empty()) {
    int32_t nstr = 0;
    for (int32_t g : d.strata) nstr = std::max(nstr, g);
    ASSERT_EQ(ds::put_nstr(nstr, set, err), 0) << trace(err);
  }
  ASSERT_EQ(ds::put_y({y.data(), n, m}, set, err), 0) << trace(err);
  if (!d.strata.empty()) {
    ASSERT_EQ(ds::put_strata({d.strata.data(), n}, set, err), 0) << trace(err);
  }
  if (!d.freq.empty()) {
    ASSERT_EQ(ds::put_freq({d.freq.data(), n}, set, err), 0) << trace(err);
  }
  if (!d.weight.empty()) {
    ASSERT_EQ(ds::put_weight({d.weight.data(), n}, set, true, err), 0) << trace(err);
  }
}

// Loads the data through the data set record and the workspace loader, as a fit would.
void load(mlworkspace& work, const data_spec& d) {
  zoq::dataset::dataset_type set;
  fill_dataset(set, d);
  error_type err;
  ASSERT_EQ(put_dataset(set, work, err), 0) << trace(err);
}

// Class posteriors and the log-likelihood of a latent class model, summed case by case.
struct lca_eval {
  double loglik = 0;
  std::vector<std::vector<double>> post;
};

// rho[j][c][k]: item j, class c, category k (0-based).
lca_eval evaluate_lca(const std::vector<double>& gamma,
                      const std::vector<std::vector<std::vector<double>>>& rho, const rows_t& rows,
                      const std::vector<double>& w) {
  lca_eval e;
  for (size_t i = 0; i < rows.size(); ++i) {
    std::vector<double> joint(gamma.size());
    double total = 0;
    for (size_t c = 0; c < gamma.size(); ++c) {
      joint[c] = gamma[c];
      for (size_t j = 0; j < rows[i].size(); ++j)
        if (rows[i][j] > 0) joint[c] *= rho[j][c][rows[i][j] - 1];
      total += joint[c];
    }
    e.loglik += w[i] * std::log(total);
    for (double& v : joint) v /= total;
    e.post.push_back(joint);
  }
  return e;
}

void set_posteriors(mlresult_type& r, const std::vector<std::vector<double>>& post) {
  error_type err;
  const int32_t n = static_cast<int32_t>(post.size());
  const int32_t nc = static_cast<int32_t>(post[0].size());
  ASSERT_EQ(dynamic_allocation::dbl2_alloc(r.post_cls, n, nc, err), 0);
  for (int32_t i = 1; i <= n; ++i)
    for (int32_t c = 1; c <= nc; ++c) r.post_cls(i, c) = post[i - 1][c - 1];
}

// Saturated log-likelihood of complete data by a map over whole rows.
double saturated_loglik(const rows_t& rows, const std::vector<double>& w) {
  std::map<std::vector<int>, double> n;
  double total = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    n[rows[i]] += w[i];
    total += w[i];
  }
  double ll = 0;
  for (const auto& [row, c] : n) ll += c * std::log(c / total);
  return ll;
}

double entropy_raw(const std::vector<std::vector<double>>& post, const std::vector<double>& f) {
  double s = 0;
  for (size_t i = 0; i < post.size(); ++i) {
    double row = 0;
    for (double p : post[i]) row += p * std::log(p + 1e-10);
    s += f[i] * row;
  }
  return -s;
}

void expect_rel(double got, double want, double tol, const char* what) {
  EXPECT_NEAR(got, want, tol * std::max(1.0, std::fabs(want))) << what;
}

TEST(FitStats, SmallWorkedCase) {
  // Three cases (1,2), (1,2), (2,1): two patterns, 2 ln(2/3) + ln(1/3).
  mlworkspace work;
  load(work, {.nrc = {2, 2}, .rows = {{1, 2}, {1, 2}, {2, 1}}});
  work.n_params_total = 3;
  work.nc = 1;
  mlresult_type r;
  const double sat = 2 * std::log(2.0 / 3.0) + std::log(1.0 / 3.0);
  r.loglik = sat;
  error_type err;
  ASSERT_EQ(run_compute_fit_stats(work, r, err), 0) << trace(err);
  EXPECT_DOUBLE_EQ(r.cat_loglik, sat);
  EXPECT_EQ(r.cat_g2, 0.0);
  EXPECT_EQ(r.cat_df, 0);
  EXPECT_EQ(r.g2, 0.0);
  EXPECT_EQ(r.aic, 6.0);
  EXPECT_DOUBLE_EQ(r.bic, 3 * std::log(3.0));
  EXPECT_EQ(r.entropy, 1.0);
  EXPECT_EQ(r.entropyraw, 0.0);  // no posteriors held
}

// Complete data: every statistic from a parameter set filled directly, recomputed here from
// the fitted probabilities without the library.
TEST(FitStats, CompleteDataMatchAnIndependentComputation) {
  const std::vector<double> gamma = {0.6, 0.4};
  const std::vector<std::vector<std::vector<double>>> rho = {
      {{0.8, 0.2}, {0.3, 0.7}}, {{0.5, 0.3, 0.2}, {0.1, 0.2, 0.7}}, {{0.9, 0.1}, {0.25, 0.75}}};
  rows_t rows;
  for (int i = 0; i < 60; ++i) rows.push_back({1 + i % 2, 1 + (i * 7 / 3) % 3, 1 + (i / 5) % 2});
  std::vector<double> weight(rows.size()), freq(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    weight[i] = 0.5 + 0.25 * static_cast<double>(i % 4);
    freq[i] = 1.0 + static_cast<double>(i % 3);
  }
  const std::vector<double> ones(rows.size(), 1.0);

  struct variant {
    const char* name;
    bool use_freq, use_weight, two_groups;
  };
  for (const variant v : {variant{"plain", false, false, false},
                          variant{"weights", false, true, false},
                          variant{"frequencies", true, false, false},
                          variant{"frequencies, weights, groups", true, true, true}}) {
    data_spec d{.nrc = {2, 3, 2}, .rows = rows};
    std::vector<double> w = ones, f = ones;
    if (v.use_freq) d.freq = f = freq;
    if (v.use_weight) d.weight = weight;
    for (size_t i = 0; i < rows.size(); ++i) w[i] = f[i] * (v.use_weight ? weight[i] : 1.0);
    if (v.two_groups)
      for (size_t i = 0; i < rows.size(); ++i) d.strata.push_back(i < 25 ? 1 : 2);
    mlworkspace work;
    load(work, d);
    work.nc = 2;
    work.n_params_total = 9;
    const lca_eval e = evaluate_lca(gamma, rho, rows, w);
    mlresult_type r;
    r.loglik = e.loglik;
    set_posteriors(r, e.post);
    error_type err;
    ASSERT_EQ(run_compute_fit_stats(work, r, err), 0) << trace(err);

    double sat = 0;
    if (v.two_groups) {
      for (int g = 0; g < 2; ++g) {
        const size_t lo = g == 0 ? 0 : 25, hi = g == 0 ? 25 : rows.size();
        sat += saturated_loglik(rows_t(rows.begin() + lo, rows.begin() + hi),
                                std::vector<double>(w.begin() + lo, w.begin() + hi));
      }
    } else {
      sat = saturated_loglik(rows, w);
    }
    double n = 0;
    for (double x : f) n += x;  // frequencies count, weights do not
    const double k = 9, g2 = 2 * (sat - e.loglik);
    const double raw = entropy_raw(e.post, f);
    expect_rel(r.cat_loglik, sat, 1e-12, v.name);
    expect_rel(r.g2, g2, 1e-12, v.name);
    expect_rel(r.aic, g2 + 2 * k, 1e-12, v.name);
    expect_rel(r.bic, g2 + k * std::log(n), 1e-12, v.name);
    expect_rel(r.caic, g2 + k * (std::log(n) + 1), 1e-12, v.name);
    expect_rel(r.abic, g2 + k * std::log((n + 2) / 24), 1e-12, v.name);
    expect_rel(r.entropyraw, raw, 1e-12, v.name);
    expect_rel(r.entropy, 1 - raw / (n * std::log(2.0)), 1e-12, v.name);
    EXPECT_EQ(r.cat_df, 0);
    EXPECT_EQ(r.cat_g2, 0.0);
  }
}

// The entropy of many cases' posteriors, their terms taken on a team of any size, is bit for bit
// the sum in case order that the test takes itself, with frequencies and without; so is the
// normalised entropy.
TEST(FitStats, EntropyOfManyCasesOnATeamIsTheSumInCaseOrder) {
  const int32_t n = 40000, nc = 3;
  ASSERT_GE(row_pass_team(8, n, 8 * nc), 3);
  rows_t rows;
  std::vector<double> freq;
  std::vector<std::vector<double>> post;
  for (int32_t i = 0; i < n; ++i) {
    rows.push_back({1 + i % 2, 1 + i / 2 % 2});
    freq.push_back(0.5 + i % 7);
    // Posteriors from near 0 (the 1e-10 inside the logarithm counts) to near 1.
    const double a = std::pow(10.0, -(i % 13)), b = 0.25 + 0.5 * (i % 5) / 4.0;
    post.push_back({a, (1.0 - a) * b, (1.0 - a) * (1.0 - b)});
  }
  for (const bool with_freq : {false, true}) {
    SCOPED_TRACE(with_freq);
    mlworkspace work;
    data_spec d{.nrc = {2, 2}, .rows = rows};
    if (with_freq) d.freq = freq;
    load(work, d);
    work.nc = nc;
    mlresult_type r;
    set_posteriors(r, post);
    const double want = entropy_raw(post, with_freq ? freq : std::vector<double>(n, 1.0));
    double total = 0.0;
    for (int32_t i = 0; i < n; ++i) total += with_freq ? freq[i] : 1.0;
    const double want_entropy = 1.0 - want / (total * std::log(3.0) + 1e-15);
    for (const int32_t threads : {1, 2, 3, 8}) {
      SCOPED_TRACE(threads);
      work.nthreads = threads;
      double raw = -1.0, entropy = -1.0;
      posterior_entropy(work, r.post_cls, raw, entropy);
      EXPECT_EQ(std::memcmp(&raw, &want, sizeof(double)), 0) << raw << " " << want;
      EXPECT_EQ(std::memcmp(&entropy, &want_entropy, sizeof(double)), 0);
    }
  }
}

TEST(FitStats, RepeatedRowsWithFrequenciesAreOnePattern) {
  // (1,2) given twice with frequencies 2 and 3: one cell of 5, as if the rows were expanded.
  mlworkspace work;
  load(work, {.nrc = {2, 2}, .rows = {{1, 2}, {2, 1}, {1, 2}}, .freq = {2, 5, 3}});
  work.nc = 1;
  mlresult_type r;
  error_type err;
  ASSERT_EQ(run_compute_fit_stats(work, r, err), 0) << trace(err);
  EXPECT_DOUBLE_EQ(r.cat_loglik, 10 * std::log(0.5));
}

TEST(FitStats, ManyBinaryItemsKeepTheirPatternsApart) {
  for (int nitems : {20, 30}) {
    rows_t rows;
    for (int i = 0; i < 150; ++i) {
      std::vector<int> r(nitems);
      for (int j = 0; j < nitems; ++j) r[j] = 1 + ((i * 31 + j * j * 7 + i / 3) % 5 == 0);
      rows.push_back(r);
    }
    if (nitems == 30) {
      // Two complete rows whose mixed-radix keys (radix 3, last item least significant) are
      // 2^32 apart: the balanced-ternary digits of 2^32 as the difference of two answer rows.
      std::vector<int> a(nitems, 1), b(nitems, 1);
      int64_t v = int64_t{1} << 32;
      for (int k = nitems - 1; k >= 0 && v != 0; --k) {
        int64_t digit = v % 3;
        if (digit == 2) digit = -1;
        v = (v - digit) / 3;
        if (digit == 1) a[k] = 2;
        if (digit == -1) b[k] = 2;
      }
      rows.push_back(a);
      rows.push_back(b);
    }
    mlworkspace work;
    load(work, {.nrc = std::vector<int32_t>(nitems, 2), .rows = rows});
    work.nc = 1;
    mlresult_type r;
    error_type err;
    ASSERT_EQ(run_compute_fit_stats(work, r, err), 0) << trace(err);
    expect_rel(r.cat_loglik, saturated_loglik(rows, std::vector<double>(rows.size(), 1.0)), 1e-12,
               "cat_loglik");
  }
}

TEST(FitStats, MissingAnswersUseTheCatModelInEveryGroup) {
  // Group 1 has three missingness patterns, group 2 none: both go through the CAT model.
  const rows_t g1 = {{1, 1, 2}, {2, 1, 1}, {1, 2, 2}, {2, 2, 1}, {1, 1, 1}, {0, 1, 2},
                     {0, 2, 1}, {0, 2, 2}, {1, 0, 0}, {2, 0, 0}, {2, 0, 0}, {1, 1, 2}};
  const rows_t g2 = {{1, 1, 1}, {2, 2, 2}, {1, 2, 1}, {1, 1, 1}};
  rows_t rows = g1;
  rows.insert(rows.end(), g2.begin(), g2.end());
  std::vector<int32_t> strata(g1.size(), 1);
  strata.resize(rows.size(), 2);
  mlworkspace work;
  load(work, {.nrc = {2, 2, 2}, .rows = rows, .strata = strata});
  ASSERT_TRUE(static_cast<bool>(work.missing_citem_answers));
  work.nc = 2;
  work.n_params_total = 7;
  work.criterion = 1e-12;
  mlresult_type r;
  r.loglik = -40.0;
  error_type err;
  ASSERT_EQ(run_compute_fit_stats(work, r, err), 0) << trace(err);

  // The oracle takes the distinct patterns of each group with their counts.
  auto distinct = [](const rows_t& rs) {
    std::map<std::vector<int>, double> m;
    for (const auto& row : rs) m[row] += 1;
    rows_t out;
    std::vector<double> n;
    for (const auto& [row, c] : m) {
      out.push_back(row);
      n.push_back(c);
    }
    return std::pair{out, n};
  };
  const auto [p1, n1] = distinct(g1);
  const auto [p2, n2] = distinct(g2);
  const oracle_fit o1 = oracle_catmod({2, 2, 2}, p1, n1);
  const oracle_fit o2 = oracle_catmod({2, 2, 2}, p2, n2);
  ASSERT_LT(o1.above + o2.above, 1e-9);
  EXPECT_NEAR(r.cat_loglik, o1.loglik + o2.loglik, 1e-3);
  EXPECT_NEAR(r.cat_g2, o1.g2 + o2.g2, 2e-3);
  EXPECT_GT(r.cat_g2, 0.1);
  EXPECT_EQ(r.cat_df, o1.df + o2.df);
  EXPECT_NEAR(r.g2, 2 * (o1.loglik + o2.loglik + 40.0), 2e-3);
  EXPECT_FALSE(r.overflow);

  // The saturated model does not depend on the fit's criterion: a looser or a tighter one gives
  // the same statistics, bit for bit.
  for (const double criterion : {1e-3, 1e-9}) {
    mlresult_type again;
    again.loglik = -40.0;
    work.criterion = criterion;
    ASSERT_EQ(run_compute_fit_stats(work, again, err), 0) << trace(err);
    EXPECT_EQ(again.cat_loglik, r.cat_loglik) << criterion;
    EXPECT_EQ(again.bic, r.bic) << criterion;
  }
}

// A group whose saturated model cannot take one E-step within its budget of work (23 binary
// items, rows answering one or two of them) leaves every statistic built on it not a number at
// once; its degrees of freedom stay.
TEST(FitStats, SaturatedModelPastItsBudgetLeavesTheStatisticsOut) {
  const int items = 23;
  const rows_t rows = rows_answering_one_or_two(items);
  mlworkspace work;
  load(work, {.nrc = std::vector<int32_t>(items, 2), .rows = rows});
  work.nc = 1;
  work.n_params_total = items;
  mlresult_type r;
  r.loglik = -1000.0;
  error_type err;
  ASSERT_EQ(run_compute_fit_stats(work, r, err), 0) << trace(err);
  for (const double v : {r.cat_loglik, r.cat_g2, r.g2, r.aic, r.bic, r.caic, r.abic})
    EXPECT_TRUE(std::isnan(v)) << v;
  EXPECT_GT(r.cat_df, 0);
}

TEST(FitStats, Failures) {
  // 31 binary items with a missing answer: the CAT table cannot be held.
  rows_t rows = {std::vector<int>(31, 1), std::vector<int>(31, 2)};
  rows[1][4] = 0;
  mlworkspace work;
  load(work, {.nrc = std::vector<int32_t>(31, 2), .rows = rows});
  work.nc = 1;
  mlresult_type r;
  r.g2 = r.aic = -7.0;
  error_type err;
  EXPECT_EQ(run_compute_fit_stats(work, r, err), -1);
  EXPECT_EQ(trace(err),
            "The CAT model has too many cells.\nThe allowable maximum is 2147483647.\n"
            "OCCURRED IN: md_preliminaries in MOD estimation\n"
            "Could not initialize arrays for CAT model.\n"
            "OCCURRED IN: run_compute_fit_stats in MOD estimation");
  EXPECT_EQ(r.g2, -7.0);
  EXPECT_EQ(r.aic, -7.0);

  mlworkspace small, halves;
  // Two groups: a group of every case would read the workspace's rows without a copy. Whole
  // weights go straight into the CAT model's order; halves are folded into patterns first.
  load(small, {.nrc = {2, 2}, .rows = {{1, 2}, {0, 1}, {2, 1}}, .strata = {1, 2, 2}});
  load(halves, {.nrc = {2, 2}, .rows = {{1, 2}, {0, 1}, {2, 1}}, .strata = {1, 2, 2},
                .weight = {0.5, 1.5, 1}});
  small.criterion = halves.criterion = 1e-6;
  struct storage_case {
    mlworkspace* work;
    int64_t nth;
    std::string text;
  };
  const std::string tail = "\nOCCURRED IN: run_compute_fit_stats in MOD estimation";
  for (const auto& c : std::vector<storage_case>{
           {&small, 1, "Unable to allocate memory for object\nrun_compute_fit_stats: y_tmp\n"
                       "OCCURRED IN: int2_alloc in MOD dynamic_allocation"},
           {&small, 3, "Could not allocate one or more of the local variables.\n"
                       "OCCURRED IN: md_preliminaries in MOD estimation\n"
                       "Could not initialize arrays for CAT model." + tail},
           {&halves, 3, "Unable to allocate memory for object\naggregate_items: place_val\n"
                        "OCCURRED IN: aggregate_items in MOD estimation\nCould not aggregate the data." +
                            tail},
           {&small, 19, "Unable to allocate memory for object\nmd_catmod: mc\n"
                        "OCCURRED IN: int1_alloc in MOD dynamic_allocation\n"
                        "Could not fit the CAT model." + tail},
           {&halves, 23, "Unable to allocate memory for object\nmd_catmod: mc\n"
                         "OCCURRED IN: int1_alloc in MOD dynamic_allocation\n"
                         "Could not fit the CAT model." + tail}}) {
    mlresult_type rr;
    error_type e;
    storage_seam::fail_allocation_after(c.nth);
    EXPECT_EQ(run_compute_fit_stats(*c.work, rr, e), -1);
    storage_seam::reset();
    EXPECT_EQ(trace(e), c.text);
  }
}

// ---- Reference cases: figures of an established package --------------------------------------
// Data and estimates from tests/data/peers/NAME.txt, the package's fit statistics from
// tests/data/NAME_fit.txt.

struct peer_case : peers::peer_case {
  std::map<std::string, double> fit;
};

peer_case read_peer(const std::string& name) {
  peer_case pc;
  static_cast<peers::peer_case&>(pc) = peers::read_peer_case(name);
  const std::string dir(ZOQ_TEST_DATA_DIR);
  std::string line;
  std::ifstream fit(dir + "/" + name + "_fit.txt");
  EXPECT_TRUE(fit.good()) << name;
  while (std::getline(fit, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream ss(line);
    std::string key;
    int n = 0;
    double x = 0;
    ss >> key >> n >> x;
    pc.fit[key] = x;
  }
  return pc;
}

data_spec peer_data(const peer_case& pc) {
  data_spec d{.rows = pc.rows};
  if (pc.lta) {
    d.nrs = pc.ncat;
    d.nt = pc.times;
  } else {
    d.nrc = pc.ncat;
  }
  return d;
}

// The model and the parameter set of a case, its estimates as the values; the status items'
// probabilities are held equal across times.
void fill_model_and_param(model::model_type& m, param::param_type& p, const peer_case& pc) {
  error_type err;
  const int32_t nitem = static_cast<int32_t>(pc.ncat.size());
  const int32_t lat = pc.latent;
  const int32_t ncmax = *std::max_element(pc.ncat.begin(), pc.ncat.end());
  std::vector<double> prev = pc.prev;
  if (!pc.lta) {
    ASSERT_EQ(model::put_nc(lat, m, err), 0) << trace(err);
    std::vector<int32_t> dims = {nitem, 0, 1, 0, 0, 0, 1, lat, 1};
    dims.insert(dims.end(), pc.ncat.begin(), pc.ncat.end());
    std::vector<double> rho(static_cast<size_t>(nitem * lat * ncmax), 0.0);  // (j, c, k)
    for (int32_t j = 0; j < nitem; ++j)
      for (int32_t c = 0; c < lat; ++c)
        for (int32_t k = 0; k < pc.ncat[j]; ++k) rho[j + nitem * (c + lat * k)] = pc.rho[j][c][k];
    ASSERT_EQ(param::put_dims(dims, p, err), 0) << trace(err);
    ASSERT_EQ(param::put_gamma({prev.data(), {lat, 1}}, p, err), 0) << trace(err);
    ASSERT_EQ(param::put_rho({rho.data(), {nitem, lat, ncmax, 1}}, p, err), 0) << trace(err);
    return;
  }
  const int32_t nt = pc.times;
  ASSERT_EQ(model::put_ns(lat, m, err), 0) << trace(err);
  std::vector<int32_t> dims = {0, nitem, nt, 0, 0, 0, 1, 1, lat};
  dims.insert(dims.end(), pc.ncat.begin(), pc.ncat.end());
  std::vector<double> big_rho(static_cast<size_t>(nitem * lat * ncmax * nt), 0.0);  // (i,s,k,t)
  for (int32_t t = 0; t < nt; ++t)
    for (int32_t i = 0; i < nitem; ++i)
      for (int32_t s = 0; s < lat; ++s)
        for (int32_t k = 0; k < pc.ncat[i]; ++k)
          big_rho[i + nitem * (s + lat * (k + ncmax * t))] = pc.rho[i][s][k];
  std::vector<double> tau(static_cast<size_t>(lat * lat * (nt - 1)));  // (to, from, t)
  for (int32_t t = 0; t < nt - 1; ++t)
    for (int32_t a = 0; a < lat; ++a)
      for (int32_t b = 0; b < lat; ++b) tau[b + lat * (a + lat * t)] = pc.tau[t][a][b];
  ASSERT_EQ(param::put_dims(dims, p, err), 0) << trace(err);
  ASSERT_EQ(param::put_delta({prev.data(), {lat, 1, 1}}, p, err), 0) << trace(err);
  ASSERT_EQ(param::put_tau({tau.data(), {lat, lat, nt - 1, 1, 1}}, p, err), 0) << trace(err);
  ASSERT_EQ(param::put_big_rho({big_rho.data(), {nitem, lat, ncmax, nt, 1, 1}}, p, err), 0)
      << trace(err);
  ASSERT_EQ(param::put_big_rho_equal_across_time(true, p, err), 0) << trace(err);
}

// Log-likelihood of a latent transition model by summing over every status sequence.
double lta_loglik(const peer_case& pc) {
  const int32_t ns = pc.latent, nt = pc.times, ni = static_cast<int32_t>(pc.ncat.size());
  int32_t nseq = 1;
  for (int32_t t = 0; t < nt; ++t) nseq *= ns;
  double loglik = 0;
  for (const auto& row : pc.rows) {
    double like = 0;
    for (int32_t seq = 0; seq < nseq; ++seq) {
      std::vector<int32_t> s(static_cast<size_t>(nt));
      for (int32_t t = 0, q = seq; t < nt; ++t, q /= ns) s[t] = q % ns;
      double p = pc.prev[s[0]];
      for (int32_t t = 0; t + 1 < nt; ++t) p *= pc.tau[t][s[t]][s[t + 1]];
      for (int32_t t = 0; t < nt; ++t)
        for (int32_t i = 0; i < ni; ++i) p *= pc.rho[i][s[t]][row[t * ni + i] - 1];
      like += p;
    }
    loglik += std::log(like);
  }
  return loglik;
}

// tol bounds the criteria; etol the entropies, relative to the raw and absolute for the
// normalised one.
void expect_peer_figures(const mlresult_type& r, const peer_case& pc, const std::string& name,
                         double tol, double etol) {
  const auto& f = pc.fit;
  EXPECT_NEAR(r.cat_loglik, f.at("loglik_saturated"), 1e-9 * std::fabs(f.at("loglik_saturated")))
      << name;
  EXPECT_NEAR(r.g2, f.at("G2"), tol) << name;
  EXPECT_NEAR(r.aic, f.at("AIC_G2"), tol) << name;
  EXPECT_NEAR(r.bic, f.at("BIC_G2"), tol) << name;
  if (f.count("CAIC_G2")) {
    EXPECT_NEAR(r.caic, f.at("CAIC_G2"), tol) << name;
    EXPECT_NEAR(r.abic, f.at("aBIC_G2"), tol) << name;
    EXPECT_NEAR(r.entropyraw, f.at("entropy_raw"), etol * f.at("entropy_raw")) << name;
    EXPECT_NEAR(r.entropy, f.at("entropy_normalized"), etol) << name;
  }
}

const char* const kPeerCases[] = {"carcinoma_c3", "gss82_c3", "lta_sim3"};

// The published estimates taken as the fit: log-likelihood and posteriors computed here.
TEST(FitStats, ReferenceCasesAtTheirEstimates) {
  for (const std::string name : kPeerCases) {
    const peer_case pc = read_peer(name);
    mlworkspace work;
    load(work, peer_data(pc));
    model::model_type m;
    param::param_type p;
    fill_model_and_param(m, p, pc);
    error_type err;
    ASSERT_EQ(put_model(m, work, err), 0) << trace(err);
    ASSERT_EQ(put_param(p, work, err), 0) << trace(err);
    EXPECT_EQ(work.n_params_total, pc.fit.at("npar")) << name;
    EXPECT_EQ(work.ncells, pc.fit.at("cells")) << name;
    EXPECT_EQ(work.apparent_df, pc.fit.count("df") ? pc.fit.at("df") : pc.fit.at("df_cells"))
        << name;

    mlresult_type r;
    if (pc.lta) {
      r.loglik = lta_loglik(pc);
    } else {
      const lca_eval e = evaluate_lca(pc.prev, pc.rho, pc.rows, std::vector<double>(pc.rows.size(), 1.0));
      r.loglik = e.loglik;
      set_posteriors(r, e.post);
    }
    // The estimates are given to 10 decimals, which moves the log-likelihood by about 1e-6.
    EXPECT_NEAR(r.loglik, pc.fit.at("loglik"), 1e-5) << name;
    ASSERT_EQ(run_compute_fit_stats(work, r, err), 0) << trace(err);
    expect_peer_figures(r, pc, name, 1e-4, 1e-6);
    if (pc.lta) {
      EXPECT_EQ(r.entropy, 1.0);
    }
  }
}

// The whole road: EM from the published estimates to the maximum, then the statistics.
TEST(FitStats, ReferenceCasesAfterAnEmFit) {
  for (const std::string name : kPeerCases) {
    const peer_case pc = read_peer(name);
    mlworkspace work;
    error_type err;
    zoq::dataset::dataset_type* set = nullptr;
    model::model_type* m = nullptr;
    param::param_type* p = nullptr;
    ASSERT_EQ(get_dataset(set, work, err), 0);
    ASSERT_EQ(get_model(m, work, err), 0);
    ASSERT_EQ(get_param(p, work, err), 0);
    fill_dataset(*set, peer_data(pc));
    fill_model_and_param(*m, *p, pc);
    mlresult_type r;
    ASSERT_EQ(run_em_modelfit(work, r, err, 5000, 1e-10, 1), 0) << trace(err);
    EXPECT_NEAR(r.loglik, pc.fit.at("loglik"), 1e-6) << name;
    ASSERT_EQ(run_compute_fit_stats(work, r, err), 0) << trace(err);
    // The log-likelihood is flat at the maximum, the posteriors are not: along the flat ridge
    // of gss82 they still move by about 1e-5 of the entropy.
    expect_peer_figures(r, pc, name, 2e-6, 3e-5);
  }
}

}  // namespace
}  // namespace zoq::estimation
