#include "core/estimation/fitstats.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/estimation/param_load.h"
#include "core/estimation/workspace.h"
#include "core/estimation/workspace_load.h"
#include "core/model/dataset.h"
#include "core/model/model.h"
#include "core/model/param.h"
#include "core/model/param_restrict.h"
#include "core/storage/allocation.h"
#include "tests/estimation/cat_oracle.h"

namespace zoq::estimation {
namespace {

using testing::oracle_catmod;
using testing::oracle_fit;
using testing::rows_t;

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

// Loads the data through the data set record and the workspace loader, as a fit would.
void load(mlworkspace& work, const data_spec& d) {
  namespace ds = zoq::dataset;
  ds::dataset_type set;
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
  EXPECT_NEAR(r.cat_loglik, o1.loglik + o2.loglik, 1e-8);
  EXPECT_NEAR(r.cat_g2, o1.g2 + o2.g2, 1e-8);
  EXPECT_GT(r.cat_g2, 0.1);
  EXPECT_EQ(r.cat_df, o1.df + o2.df);
  EXPECT_NEAR(r.g2, 2 * (o1.loglik + o2.loglik + 40.0), 1e-8);
  EXPECT_FALSE(r.overflow);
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

  mlworkspace small;
  load(small, {.nrc = {2, 2}, .rows = {{1, 2}, {0, 1}}});
  small.criterion = 1e-6;
  struct storage_case {
    int64_t nth;
    std::string text;
  };
  const std::string tail = "\nOCCURRED IN: run_compute_fit_stats in MOD estimation";
  for (const auto& c : std::vector<storage_case>{
           {1, "Unable to allocate memory for object\nrun_compute_fit_stats: y_tmp\n"
               "OCCURRED IN: int2_alloc in MOD dynamic_allocation"},
           {3, "Unable to allocate memory for object\naggregate_items: place_val\n"
               "OCCURRED IN: aggregate_items in MOD estimation\nCould not aggregate the data." +
                   tail},
           {23, "Unable to allocate memory for object\nmd_catmod: mc\n"
                "OCCURRED IN: int1_alloc in MOD dynamic_allocation\n"
                "Could not fit the CAT model." + tail}}) {
    mlresult_type rr;
    error_type e;
    storage_seam::fail_allocation_after(c.nth);
    EXPECT_EQ(run_compute_fit_stats(small, rr, e), -1);
    storage_seam::reset();
    EXPECT_EQ(trace(e), c.text);
  }
}

// ---- Reference cases: figures of an established package, estimates loaded as the fit ----------

struct peer_case {
  std::map<std::string, std::vector<std::vector<double>>> values;  // name -> lines
  double get(const std::string& k) const { return values.at(k)[0][0]; }
};

peer_case read_peer(const std::string& name) {
  peer_case pc;
  std::ifstream in(std::string(ZOQ_TEST_DATA_DIR) + "/" + name + "_fit.txt");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream ss(line);
    std::string key;
    size_t n = 0;
    ss >> key >> n;
    std::vector<double> v(n);
    for (double& x : v) ss >> x;
    pc.values[key].push_back(v);
  }
  return pc;
}

rows_t read_rows(const std::string& file, size_t skip_columns) {
  std::ifstream in(std::string(ZOQ_TEST_DATA_DIR) + "/" + file);
  std::string line;
  std::getline(in, line);  // header
  rows_t rows;
  while (std::getline(in, line)) {
    std::vector<int> row;
    std::stringstream ss(line);
    std::string cell;
    size_t col = 0;
    while (std::getline(ss, cell, ',')) {
      if (col++ >= skip_columns) row.push_back(cell.empty() ? 0 : std::stoi(cell));
    }
    if (!row.empty()) rows.push_back(row);
  }
  return rows;
}

// Loads a model and a parameter set into the workspace, which counts the estimated parameters
// and the degrees of freedom. rho_flat(j, c, k) and big_rho_flat(i, s, k) are column-major.
void load_model_and_param(mlworkspace& work, int32_t nc, int32_t ns, const std::vector<int32_t>& dims,
                          const std::function<void(param::param_type&, error_type&)>& fill) {
  error_type err;
  model::model_type m;
  ASSERT_EQ(model::put_nc(nc, m, err), 0) << trace(err);
  ASSERT_EQ(model::put_ns(ns, m, err), 0) << trace(err);
  param::param_type p;
  ASSERT_EQ(param::put_dims(dims, p, err), 0) << trace(err);
  fill(p, err);
  ASSERT_EQ(get_error_status(err), 0) << trace(err);
  ASSERT_EQ(put_model(m, work, err), 0) << trace(err);
  ASSERT_EQ(put_param(p, work, err), 0) << trace(err);
}

void expect_peer_figures(const mlresult_type& r, const peer_case& pc, const char* name) {
  // The estimates are given to 10 decimals, which moves the log-likelihood by about 1e-6.
  EXPECT_NEAR(r.cat_loglik, pc.get("loglik_saturated"), 1e-9 * std::fabs(pc.get("loglik_saturated")))
      << name;
  EXPECT_NEAR(r.g2, pc.get("G2"), 1e-4) << name;
  EXPECT_NEAR(r.aic, pc.get("AIC_G2"), 1e-4) << name;
  EXPECT_NEAR(r.bic, pc.get("BIC_G2"), 1e-4) << name;
  if (pc.values.count("CAIC_G2")) {
    EXPECT_NEAR(r.caic, pc.get("CAIC_G2"), 1e-4) << name;
    EXPECT_NEAR(r.abic, pc.get("aBIC_G2"), 1e-4) << name;
    EXPECT_NEAR(r.entropyraw, pc.get("entropy_raw"), 1e-6 * pc.get("entropy_raw")) << name;
    EXPECT_NEAR(r.entropy, pc.get("entropy_normalized"), 1e-7) << name;
  }
}

TEST(FitStats, ReferenceLatentClassCases) {
  for (const auto& [name, file] : std::vector<std::pair<std::string, std::string>>{
           {"carcinoma_c3", "carcinoma.csv"}, {"gss82_c3", "gss82.csv"}}) {
    const peer_case pc = read_peer(name);
    const rows_t rows = read_rows(file, 0);
    const std::vector<double>& gamma = pc.values.at("gamma")[0];
    const size_t nc = gamma.size();
    std::vector<int32_t> nrc;
    std::vector<std::vector<std::vector<double>>> rho;
    for (const auto& flat : pc.values.at("rho")) {
      const size_t ncat = flat.size() / nc;
      nrc.push_back(static_cast<int32_t>(ncat));
      rho.emplace_back(nc);
      for (size_t c = 0; c < nc; ++c)
        rho.back()[c].assign(flat.begin() + c * ncat, flat.begin() + (c + 1) * ncat);
    }
    mlworkspace work;
    load(work, {.nrc = nrc, .rows = rows});
    const int32_t nci = static_cast<int32_t>(nrc.size());
    const int32_t nrcmax = *std::max_element(nrc.begin(), nrc.end());
    std::vector<double> rho_flat(static_cast<size_t>(nci) * nc * nrcmax, 0.0);
    for (int32_t j = 0; j < nci; ++j)
      for (size_t c = 0; c < nc; ++c)
        for (int32_t k = 0; k < nrc[j]; ++k) rho_flat[j + nci * (c + nc * k)] = rho[j][c][k];
    std::vector<int32_t> dims = {nci, 0, 1, 0, 0, 0, 1, static_cast<int32_t>(nc), 1};
    dims.insert(dims.end(), nrc.begin(), nrc.end());
    std::vector<double> g = gamma;
    load_model_and_param(work, static_cast<int32_t>(nc), 1, dims,
                         [&](param::param_type& p, error_type& e) {
                           param::put_gamma({g.data(), {static_cast<int64_t>(nc), 1}}, p, e);
                           param::put_rho({rho_flat.data(), {nci, static_cast<int64_t>(nc), nrcmax, 1}},
                                          p, e);
                         });
    EXPECT_EQ(work.n_params_total, pc.get("npar")) << name;
    EXPECT_EQ(work.ncells, pc.get("cells")) << name;
    EXPECT_EQ(work.apparent_df, pc.get("df_cells")) << name;
    const lca_eval e = evaluate_lca(gamma, rho, rows, std::vector<double>(rows.size(), 1.0));
    EXPECT_NEAR(e.loglik, pc.get("loglik"), 1e-5) << name;
    mlresult_type r;
    r.loglik = e.loglik;
    set_posteriors(r, e.post);
    error_type err;
    ASSERT_EQ(run_compute_fit_stats(work, r, err), 0) << trace(err);
    expect_peer_figures(r, pc, name.c_str());
  }
}

TEST(FitStats, ReferenceLatentTransitionCase) {
  // Three statuses at three times, four items per time with measurement equal across times.
  const peer_case pc = read_peer("lta_sim3");
  const rows_t rows = read_rows("lta_sim3.csv", 1);
  const std::vector<double>& delta = pc.values.at("delta")[0];
  const std::vector<double>* tau[2] = {&pc.values.at("tau1")[0], &pc.values.at("tau2")[0]};
  const auto& rho = pc.values.at("rho");
  const int ns = 3, nt = 3, ni = 4;
  std::vector<int32_t> nrs;
  for (const auto& flat : rho) nrs.push_back(static_cast<int32_t>(flat.size() / ns));
  double loglik = 0;
  for (const auto& row : rows) {
    double like = 0;
    for (int seq = 0; seq < ns * ns * ns; ++seq) {
      const int s[3] = {seq % ns, (seq / ns) % ns, seq / (ns * ns)};
      double p = delta[s[0]] * (*tau[0])[s[0] * ns + s[1]] * (*tau[1])[s[1] * ns + s[2]];
      for (int t = 0; t < nt; ++t)
        for (int i = 0; i < ni; ++i) p *= rho[i][s[t] * nrs[i] + row[t * ni + i] - 1];
      like += p;
    }
    loglik += std::log(like);
  }
  EXPECT_NEAR(loglik, pc.get("loglik"), 1e-5);

  mlworkspace work;
  load(work, {.nrs = nrs, .nt = nt, .rows = rows});
  // big_rho(i, s, k, t), tau(s_to, s_from, t), measurement equal across times.
  const int32_t nrsmax = *std::max_element(nrs.begin(), nrs.end());
  std::vector<double> big_rho(static_cast<size_t>(ni * ns * nrsmax * nt), 0.0);
  for (int t = 0; t < nt; ++t)
    for (int i = 0; i < ni; ++i)
      for (int s = 0; s < ns; ++s)
        for (int k = 0; k < nrs[i]; ++k)
          big_rho[i + ni * (s + ns * (k + nrsmax * t))] = rho[i][s * nrs[i] + k];
  std::vector<double> tau_flat(static_cast<size_t>(ns * ns * (nt - 1)));
  for (int t = 0; t < nt - 1; ++t)
    for (int from = 0; from < ns; ++from)
      for (int to = 0; to < ns; ++to) tau_flat[to + ns * (from + ns * t)] = (*tau[t])[from * ns + to];
  std::vector<double> d = delta;
  std::vector<int32_t> dims = {0, ni, nt, 0, 0, 0, 1, 1, ns};
  dims.insert(dims.end(), nrs.begin(), nrs.end());
  load_model_and_param(work, 1, ns, dims, [&](param::param_type& p, error_type& e) {
    param::put_delta({d.data(), {ns, 1, 1}}, p, e);
    param::put_tau({tau_flat.data(), {ns, ns, nt - 1, 1, 1}}, p, e);
    param::put_big_rho({big_rho.data(), {ni, ns, nrsmax, nt, 1, 1}}, p, e);
    param::put_big_rho_equal_across_time(true, p, e);
  });
  EXPECT_EQ(work.n_params_total, pc.get("npar"));
  EXPECT_EQ(work.apparent_df, pc.get("df"));
  mlresult_type r;
  r.loglik = loglik;
  error_type err;
  ASSERT_EQ(run_compute_fit_stats(work, r, err), 0) << trace(err);
  expect_peer_figures(r, pc, "lta_sim3");
  EXPECT_EQ(r.entropy, 1.0);
}

}  // namespace
}  // namespace zoq::estimation
