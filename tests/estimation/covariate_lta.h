// The latent transition problems with covariates of the whole-fit tests: drawn from known
// coefficients, loaded into a workspace through its records, and their estimates read back in
// the reference's layout.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/estimation/fit_steps.h"
#include "core/model/array_view.h"
#include "core/model/dataset.h"
#include "core/model/model.h"
#include "core/model/param.h"
#include "core/model/param_restrict.h"
#include "tests/estimation/covariate_reference.h"

namespace zoq::estimation::testing {

// Draws an index from the weights in p by walking the running total. For example, with p = {0.2,
// 0.5, 0.3} and u = 0.6, index 0 is passed (u drops to 0.4) and index 1 is returned. Any u left
// after the earlier weights falls to the last index.
inline int draw(test_rng& rng, const std::vector<double>& p) {
  double u = rng.uniform();
  for (size_t k = 0; k + 1 < p.size(); ++k) {
    if (u < p[k]) return static_cast<int>(k);
    u -= p[k];
  }
  return static_cast<int>(p.size()) - 1;
}

// Item probabilities that tell the latent categories apart: category (l + j) mod K favoured.
inline std::vector<double> separated_row(int l, int j, int K) {
  std::vector<double> p(K);
  double s = 0.0;
  // Weights are 5 for the favoured category and 1 for the rest, then normalised. For example, K =
  // 3, l = 1 and j = 1 favour category 2, giving {1/7, 1/7, 5/7}.
  for (int k = 0; k < K; ++k) s += p[k] = k == (l + j) % K ? 5.0 : 1.0;
  for (double& v : p) v /= s;
  return p;
}

// Fills a single row of K values through random_rows. These are used as starting item
// probabilities.
inline std::vector<double> random_row(test_rng& rng, int K) {
  std::vector<double> p(K);
  random_rows(rng, K, 1.0, p.data(), 1);
  return p;
}

// Views a flat vector as an R-dimensional array with extents ext. The put_ calls below use it.
template <class T, int R>
array_view<const T, R> av(const std::vector<T>& v, std::array<int64_t, R> ext) {
  return array_view<const T, R>(v.data(), ext);
}

// Pointers to the workspace's dataset, model and parameter records. They stay null until
// fresh_records fills them.
struct record_refs {
  dataset::dataset_type* d = nullptr;
  model::model_type* md = nullptr;
  param::param_type* p = nullptr;
};

// Fetches all three records but nullifies only the dataset and the model. EXPECT_EQ records a
// failure without stopping the test.
inline record_refs fresh_records(mlworkspace& w) {
  record_refs r;
  error_type err;
  EXPECT_EQ(get_dataset(r.d, w, err), 0);
  EXPECT_EQ(get_model(r.md, w, err), 0);
  EXPECT_EQ(get_param(r.p, w, err), 0);
  EXPECT_EQ(dataset::nullify_dataset(*r.d, err), 0);
  EXPECT_EQ(model::nullify_model(*r.md, err), 0);
  return r;
}

// ---- Latent transition model with covariates -----------------------------------------------

inline lta_problem simulate_lta(int n, uint64_t seed, int ns = 2) {
  test_rng rng(seed);
  lta_problem m;
  m.n = n;
  m.ns = ns;
  m.nt = 3;
  // The largest category count here is 3 in both branches, which matches the kmax of 3 used by
  // lta_start and put_lta.
  m.nrs = ns == 2 ? std::vector<int>{2, 2, 3, 2} : std::vector<int>{3, 3, 3, 3};
  m.x_delta = random_design(rng, n, 1);
  m.x_tau = {random_design(rng, n, 1), random_design(rng, n, 1)};
  m.baseline_tau.assign(m.ns * (m.nt - 1), 0);
  // Coefficient j of status s sits at j + 2 * s. Status 1 keeps zero coefficients.
  std::vector<double> delta_beta = {0, 0, -0.4, 0.9};
  // Staying is likely; the covariate pushes toward status 2.
  std::vector<std::vector<double>> tau_beta = {{0, 0, -1.5, 0.8}, {0, 0, 1.5, 0.6}};
  // With more than two statuses, every initial-status coefficient is 0.3. Each previous status r
  // raises only the intercept of staying in r.
  if (ns != 2) {
    delta_beta.assign(2 * ns, 0.3);
    tau_beta.assign(ns, std::vector<double>(2 * ns, 0.0));
    for (int r = 0; r < ns; ++r) tau_beta[r][2 * r] = 1.0;
  }
  const int I = static_cast<int>(m.nrs.size());
  // Responses are stored column-major as n by I*T, with the item varying fastest within a time.
  // For example, with n = 100 and I = 4, case 5, item 2 at time 1 sits at 5 + 100 * 6 = 605.
  // Stored values are 1-based.
  m.y.resize(static_cast<size_t>(n) * I * m.nt);
  for (int i = 0; i < n; ++i) {
    int s = draw(rng, softmax_row(m.x_delta, i, delta_beta, ns));
    for (int t = 0; t < m.nt; ++t) {
      // The status drawn for the previous time picks the coefficient row before s is overwritten.
      // x_tau[t - 1] holds the covariates of the transition into t.
      if (t > 0) s = draw(rng, softmax_row(m.x_tau[t - 1], i, tau_beta[s], ns));
      for (int j = 0; j < I; ++j)
        m.y[i + static_cast<size_t>(n) * (j + I * t)] = 1 + draw(rng, separated_row(s, j, m.nrs[j]));
    }
  }
  return m;
}

// Starts every coefficient at zero and every item at random probabilities. Only the first nrs[j]
// of the kmax response slots are filled; the rest stay 0.
inline lta_params lta_start(const lta_problem& m, uint64_t seed) {
  test_rng rng(seed);
  const int I = static_cast<int>(m.nrs.size());
  lta_params th;
  th.kmax = 3;
  th.delta_beta.assign(static_cast<size_t>(m.x_delta.p) * m.ns, 0.0);
  // Holds one coefficient vector per pair of previous status and transition, at rr + S * t.
  th.tau_beta.assign(static_cast<size_t>(m.ns) * (m.nt - 1), std::vector<double>(static_cast<size_t>(m.x_tau[0].p) * m.ns, 0.0));
  th.rho.assign(static_cast<size_t>(I) * m.ns * th.kmax * m.nt, 0.0);
  for (int t = 0; t < m.nt; ++t)
    for (int s = 0; s < m.ns; ++s)
      for (int j = 0; j < I; ++j) {
        const std::vector<double> p = random_row(rng, m.nrs[j]);
        for (int k = 0; k < m.nrs[j]; ++k) th.rho[th.ri(j, s, k, t, I, m.ns)] = p[k];
      }
  return th;
}

// Cases alternate over `nstr` groups, each starting from `start`; optional transition codes
// and starting values (s_to, s_from, t, c, g) fix some transitions.
inline void put_lta(const lta_problem& m, const lta_params& start, mlworkspace& w, int nstr = 1,
             const std::vector<int32_t>& tau_codes = {}, const std::vector<double>& tau_start = {}) {
  error_type err;
  const record_refs r = fresh_records(w);
  const int I = static_cast<int>(m.nrs.size()), S = m.ns, T = m.nt;
  ASSERT_EQ(dataset::put_nt(T, *r.d, err), 0);
  ASSERT_EQ(dataset::put_nrs(vector_view<const int32_t>(m.nrs.data(), I), *r.d, err), 0);
  ASSERT_EQ(dataset::put_nstr(nstr, *r.d, err), 0);
  ASSERT_EQ(dataset::put_y(matrix_view<const int32_t>(m.y.data(), m.n, I * T), *r.d, err), 0) << get_error_message(err, "UNIX");
  std::vector<int32_t> strata(m.n);
  // Alternates cases over the groups. For example, with nstr = 2, cases 0, 2 and 4 fall in group
  // 1.
  for (int i = 0; i < m.n; ++i) strata[i] = 1 + i % nstr;
  ASSERT_EQ(dataset::put_strata(vector_view<const int32_t>(strata.data(), m.n), *r.d, err), 0);
  ASSERT_EQ(dataset::put_ncov_delta(1, *r.d, err), 0);
  ASSERT_EQ(dataset::put_ncov_tau(1, *r.d, err), 0);
  // Column 0 holds the initial-status covariate and column 1 + t holds the covariate of transition
  // t, each taken from the second design column.
  std::vector<double> cov(static_cast<size_t>(m.n) * T);
  for (int i = 0; i < m.n; ++i) {
    cov[i] = m.x_delta(i, 1);
    for (int t = 0; t + 1 < T; ++t) cov[i + static_cast<size_t>(m.n) * (1 + t)] = m.x_tau[t](i, 1);
  }
  ASSERT_EQ(dataset::put_cov(matrix_view<const double>(cov.data(), m.n, T), *r.d, err), 0) << get_error_message(err, "UNIX");
  ASSERT_EQ(model::put_nc(1, *r.md, err), 0);
  ASSERT_EQ(model::put_ns(S, *r.md, err), 0);
  // Positions 6 and 8 carry nstr and S. Each item's category count follows.
  std::vector<int32_t> dims = {0, I, T, 0, 1, 1, nstr, 1, S};
  dims.insert(dims.end(), m.nrs.begin(), m.nrs.end());
  ASSERT_EQ(param::put_dims(dims, *r.p, err), 0) << get_error_message(err, "UNIX");
  std::vector<double> rho, db, tb;
  // Every group gets a copy of the same starts, appended with the group last. The transition
  // coefficients go in the order coefficient, status, previous status, transition, matching the
  // extents of the put_tau_beta view.
  for (int g = 0; g < nstr; ++g) {
    rho.insert(rho.end(), start.rho.begin(), start.rho.end());
    db.insert(db.end(), start.delta_beta.begin(), start.delta_beta.end());
    for (int t = 0; t + 1 < T; ++t)
      for (int rr = 0; rr < S; ++rr) tb.insert(tb.end(), start.tau_beta[rr + S * t].begin(), start.tau_beta[rr + S * t].end());
  }
  // The extent 3 assumes start.kmax is 3.
  ASSERT_EQ(param::put_big_rho(av<double, 6>(rho, {I, S, 3, T, 1, nstr}), *r.p, err), 0) << get_error_message(err, "UNIX");
  ASSERT_EQ(param::put_big_rho_equal_across_time(false, *r.p, err), 0);
  ASSERT_EQ(param::put_delta_beta(av<double, 4>(db, {2, S, 1, nstr}), *r.p, err), 0);
  ASSERT_EQ(param::put_tau_beta(av<double, 6>(tb, {2, S, S, T - 1, 1, nstr}), *r.p, err), 0) << get_error_message(err, "UNIX");
  // Transition codes are written only when given. tau_start must then hold S * S * (T - 1) * nstr
  // values in the same layout as the codes.
  if (!tau_codes.empty()) {
    ASSERT_EQ(param::put_tau(av<double, 5>(tau_start, {S, S, T - 1, 1, nstr}), *r.p, err), 0) << get_error_message(err, "UNIX");
    ASSERT_EQ(param::put_tau_restrictions(av<int32_t, 5>(tau_codes, {S, S, T - 1, 1, nstr}), *r.p, err), 0)
        << get_error_message(err, "UNIX");
  }
  // The problem keeps baselines 0-based, while the records take them 1-based.
  ASSERT_EQ(param::put_baseline_delta(m.baseline_delta + 1, *r.p, err), 0);
  std::vector<int32_t> bt(m.baseline_tau.begin(), m.baseline_tau.end());
  for (int32_t& b : bt) ++b;
  ASSERT_EQ(param::put_baseline_tau(av<int32_t, 2>(bt, {S, T - 1}), *r.p, err), 0) << get_error_message(err, "UNIX");
}

// The fit's estimates of group 1 in the reference's layout (`shape` gives the sizes).
inline lta_params lta_estimates(const lta_problem& m, const mlworkspace& w, const lta_params& shape) {
  // Reads class 1 of group 1 from the workspace's 1-based new_ arrays into the 0-based layout of
  // lta_params. Only two coefficients per status are read: the intercept and one covariate.
  // Copying shape keeps the sizes, and any rho slot beyond an item's category count keeps shape's
  // value.
  const int I = static_cast<int>(m.nrs.size()), S = m.ns, T = m.nt;
  lta_params est = shape;
  for (int s = 0; s < S; ++s)
    for (int j = 0; j < 2; ++j) est.delta_beta[j + 2 * s] = w.new_delta_beta(j + 1, s + 1, 1, 1);
  for (int t = 0; t + 1 < T; ++t)
    for (int r = 0; r < S; ++r)
      for (int s = 0; s < S; ++s)
        for (int j = 0; j < 2; ++j) est.tau_beta[r + S * t][j + 2 * s] = w.new_tau_beta(j + 1, s + 1, r + 1, t + 1, 1, 1);
  for (int t = 0; t < T; ++t)
    for (int s = 0; s < S; ++s)
      for (int j = 0; j < I; ++j)
        for (int k = 0; k < m.nrs[j]; ++k) est.rho[est.ri(j, s, k, t, I, S)] = w.new_big_rho(j + 1, s + 1, k + 1, t + 1, 1, 1);
  return est;
}

}  // namespace zoq::estimation::testing
