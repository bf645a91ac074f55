// Loading parameter sets into the workspace, end to end from a data set, a model and a
// parameter set, with every derived array checked against values worked out by hand.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/estimation/results.h"
#include "core/estimation/workspace/workspace.h"
#include "core/estimation/workspace/load.h"
#include "core/estimation/workspace/params.h"
#include "core/model/dataset.h"
#include "core/model/model.h"
#include "core/model/param.h"
#include "core/model/param_restrict.h"
#include "core/storage/allocation.h"

namespace zoq::estimation {
namespace {

using dataset::dataset_type;
using model::model_type;
using param::param_type;

std::string trace(const error_type& err) { return get_error_message(err, "UNIX"); }

// Wraps the vector's storage in a read-only rank-R view with extents n, so the vector must outlive
// the view and the product of n should equal v.size().
template <class T, int R>
array_view<const T, R> av(const std::vector<T>& v, std::array<int64_t, R> n) {
  return array_view<const T, R>(v.data(), n);
}

// Pointers to the data set, model and parameter set held inside a workspace; they are filled by
// attach and refer to the workspace's own objects, which the holder does not own.
struct records {
  dataset_type* d = nullptr;
  model_type* m = nullptr;
  param_type* p = nullptr;
};

// Each getter must return 0; filling the records through these pointers changes nothing in the
// workspace until load pushes them back with the put_ calls.
records attach(mlworkspace& w) {
  records r;
  error_type err;
  EXPECT_EQ(get_dataset(r.d, w, err), 0);
  EXPECT_EQ(get_model(r.m, w, err), 0);
  EXPECT_EQ(get_param(r.p, w, err), 0);
  return r;
}

// Needs a local error_type named err in scope and prints its trace on failure; ASSERT only leaves
// the current helper, so callers wrap helpers in ASSERT_NO_FATAL_FAILURE to stop the test.
#define OK(call) ASSERT_EQ((call), 0) << trace(err)

// Latent class data: class items with 2 and 3 categories, two groups, five cases, one class
// covariate (cases 1 and 3 of group 1 share 0.5, cases 2, 4, 5 of group 2 share 1.0).
void fill_lc_data(dataset_type& d) {
  error_type err;
  const std::vector<int32_t> nrc = {2, 3};
  OK(dataset::put_nrc({nrc.data(), 2}, d, err));
  OK(dataset::put_nstr(2, d, err));
  OK(dataset::put_ncov(1, d, err));
  // Column-major over (case, item): the first five values are item 1 for cases 1 to 5, the next
  // five item 2, so case 1 answers 1 and 3.
  const std::vector<int32_t> y = {1, 2, 1, 0, 2, /* item 2 */ 3, 1, 2, 2, 0};
  OK(dataset::put_y({y.data(), 5, 2}, d, err));
  const std::vector<int32_t> strata = {1, 2, 1, 2, 2};
  OK(dataset::put_strata({strata.data(), 5}, d, err));
  // One covariate column; the two distinct values split cases into the patterns the prior sharing
  // depends on.
  const std::vector<double> cov = {0.5, 1.0, 0.5, 1.0, 1.0};
  OK(dataset::put_cov({cov.data(), 5, 1}, d, err));
}

// Two classes; gamma (0.4, 0.6) in group 1, (0.7, 0.3) in group 2.
const std::vector<double> kLcGamma = {0.4, 0.6, 0.7, 0.3};
// rho(j, c, k, g): item 1 uses categories 1..2, item 2 uses 1..3.
std::vector<double> lc_rho() {
  // 2 items x 2 classes x 3 categories x 2 groups = 24 cells; item 1 leaves its third category at
  // zero.
  std::vector<double> r(2 * 2 * 3 * 2, 0.0);
  auto at = [&](int j, int c, int k, int g) -> double& {
    // Column-major index with j fastest; for example at(2, 2, 2, 1) = 1 + 2 * (1 + 2 * 1) = 7.
    return r[static_cast<size_t>((j - 1) + 2 * ((c - 1) + 2 * ((k - 1) + 3 * (g - 1))))];
  };
  for (int g = 1; g <= 2; ++g)
    for (int c = 1; c <= 2; ++c) {
      // For class 1 in group 1 this gives 0.15, and 0.85 for the other category, so each item's
      // categories sum to 1.
      at(1, c, 1, g) = 0.1 * c + 0.05 * g;
      at(1, c, 2, g) = 1.0 - at(1, c, 1, g);
      at(2, c, 1, g) = 0.2;
      // For class 2 this is 0.5, which the end-to-end check reads back as new_rho(2, 2, 2, 1);
      // category 3 then gets 0.8 - 0.5 = 0.3.
      at(2, c, 2, g) = 0.3 + 0.1 * c;
      at(2, c, 3, g) = 1.0 - 0.2 - at(2, c, 2, g);
    }
  return r;
}
// Stored as (class, group): group 1 has (0.3, 0.7) and group 2 has (0.6, 0.4).
const std::vector<double> kBetaStab = {0.3, 0.7, 0.6, 0.4};

void fill_lc_param(param_type& p, const std::vector<double>& gamma) {
  error_type err;
  // Read by the refusal rows below as nci, ni, nt, ncov, delta covariates, tau covariates, nstr,
  // nc, ns, then one category count per class item (2, 3).
  const std::vector<int32_t> dims = {2, 0, 1, 1, 0, 0, 2, 2, 1, 2, 3};
  OK(param::put_dims(dims, p, err));
  OK(param::put_gamma(av<double, 2>(gamma, {2, 2}), p, err));
  OK(param::put_rho(av<double, 4>(lc_rho(), {2, 2, 3, 2}), p, err));
  // The trailing 2.5 comes back as beta_stabilizing_prior_ess once the set is loaded.
  OK(param::put_beta_stabilizing_prior(av<double, 2>(kBetaStab, {2, 2}), 2.5, p, err));
}

// The order is required: put_param refuses a workspace that has not first been given a data set
// and then a model.
void load(mlworkspace& w, records& r) {
  error_type err;
  OK(put_dataset(*r.d, w, err));
  OK(put_model(*r.m, w, err));
  OK(put_param(*r.p, w, err));
}

// This latent class workspace serves as the common starting point for most checks below.
void build_lc(mlworkspace& w) {
  records r = attach(w);
  error_type err;
  fill_lc_data(*r.d);
  OK(model::put_nc(2, *r.m, err));
  fill_lc_param(*r.p, kLcGamma);
  load(w, r);
}

TEST(LoadParam, LatentClassEndToEnd) {
  mlworkspace w;
  ASSERT_NO_FATAL_FAILURE(build_lc(w));
  const std::vector<int> group = {1, 2, 1, 2, 2};

  // For example, case 2 is in group 2, so class 2 reads index 1 + 2 = 3, which is 0.3.
  for (int k = 1; k <= 5; ++k)
    for (int c = 1; c <= 2; ++c)
      EXPECT_EQ(w.gamma_by_kase(k, c), kLcGamma[static_cast<size_t>(c - 1 + 2 * (group[k - 1] - 1))]);
  // One status: no per-case status arrays to repeat post_cls and ones.
  EXPECT_FALSE(w.delta_by_kase.per_case() || w.post_cls_sta.allocated());
  // With a single status, delta and its codes are all ones, and the old and new estimates start
  // equal.
  for (int g = 1; g <= 2; ++g)
    for (int c = 1; c <= 2; ++c) {
      EXPECT_EQ(w.new_gamma(c, g), w.old_gamma(c, g));
      EXPECT_EQ(w.new_delta(1, c, g), 1.0);
      EXPECT_EQ(w.old_delta(1, c, g), 1.0);
      EXPECT_EQ(w.delta_restrictions(1, c, g), 1);
      EXPECT_EQ(w.gamma_restrictions(c, g), 1);
      for (int j = 1; j <= 2; ++j)
        for (int k = 1; k <= 3; ++k) EXPECT_EQ(w.new_rho(j, c, k, g), w.old_rho(j, c, k, g));
    }
  EXPECT_EQ(w.new_rho(2, 2, 2, 1), 0.5);
  EXPECT_EQ(w.new_beta.extent(1), 2);

  // Free codes: (nc - 1) per group for gamma, (nrc(j) - 1) per item, class and group for rho.
  EXPECT_EQ(w.n_params_gamma, 2);
  // Items with 2 and 3 categories free 1 and 2 rho values per class and group: 3 x 2 x 2 = 12.
  EXPECT_EQ(w.n_params_rho, (1 + 2) * 2 * 2);
  EXPECT_EQ(w.n_params_delta + w.n_params_tau + w.n_params_big_rho, 0);
  // 12 rho plus 2 gamma (one per group for two classes) gives 14.
  EXPECT_EQ(w.n_params_total, 14);
  // 2 x 3 response patterns in each of 2 groups.
  EXPECT_EQ(w.ncells, 2 * 2 * 3);
  // 12 - 14 - 1 = -3; a negative value is kept, not refused.
  EXPECT_EQ(w.apparent_df, 12 - 14 - 1);
  EXPECT_FALSE(w.overflow);

  // Each group's prior shared over the cases of its covariate pattern: 2 in group 1, 3 in 2.
  EXPECT_TRUE(static_cast<bool>(w.use_beta_stabilizing_prior));
  EXPECT_EQ(w.beta_stabilizing_prior_ess, 2.5);
  // Cases 1 and 3 (group 1) share a prior two ways; cases 2, 4 and 5 share it three ways. For
  // example, case 2 class 1 gives 0.6 / 3 = 0.2.
  const double share[5] = {2, 3, 2, 3, 3};
  for (int k = 1; k <= 5; ++k)
    for (int c = 1; c <= 2; ++c)
      EXPECT_DOUBLE_EQ(w.prior_post_cls(k, c),
                       kBetaStab[static_cast<size_t>(c - 1 + 2 * (group[k - 1] - 1))] / share[k - 1]);

  // Accumulators cleared; the status side absent.
  for (int64_t i = 0; i < w.rho_numerator.size(); ++i) EXPECT_EQ(w.rho_numerator.data()[i], 0.0);
  EXPECT_EQ(w.gamma_denominator(2), 0.0);
  EXPECT_EQ(w.post_cls.extent(1), 5);
  EXPECT_EQ(w.post_cls_adj_sta.size(), 0);
  EXPECT_TRUE(w.prior_post_cls.allocated());
  EXPECT_FALSE(w.prior_post_cls_sta.allocated());
  for (bool absent : {w.new_tau.allocated(), w.new_big_rho.allocated(), w.tau_restrictions.allocated(),
                      w.big_rho_numerator.allocated(), w.tau_by_kase.per_case(),
                      w.new_delta_beta.allocated(), w.rho_prior.allocated()})
    EXPECT_FALSE(absent);
  // No baseline class was set, so class 1 is the baseline.
  EXPECT_EQ(w.baseline_gamma, 1);

  error_type err;
  dynamic_array<int32_t, 1> counts;
  // The five counts sum to n_params_total: 12 rho and 2 gamma, and no others.
  ASSERT_EQ(n_params_estimated(counts, w, err), 0);
  EXPECT_EQ(std::vector<int32_t>(counts.data(), counts.data() + 5),
            (std::vector<int32_t>{12, 0, 2, 0, 0}));
}

// Latent transition data: three binary status items at three times, two groups, four cases,
// one covariate per transition (transition 1: 0, 0 | 0, 1; transition 2: 1, 2 | 1, 1).
const std::vector<int32_t> kLtaStrata = {1, 1, 2, 2};
// Stored as (status, 1, group): group 1 (0.25, 0.75), group 2 (0.5, 0.5).
const std::vector<double> kLtaDelta = {0.25, 0.75, 0.5, 0.5};

// Pairs summing to 1, taken from even positions: (0.05, 0.95), (0.15, 0.85) and so on up to (0.75,
// 0.25).
std::vector<double> lta_tau_stab() {
  std::vector<double> v(16);
  for (size_t i = 0; i < v.size(); i += 2) {
    v[i] = 0.05 * static_cast<double>(1 + i);
    v[i + 1] = 1.0 - v[i];
  }
  return v;
}

void fill_lta(records& r) {
  error_type err;
  const std::vector<int32_t> nrs = {2, 2, 2};
  OK(dataset::put_nt(3, *r.d, err));
  OK(dataset::put_nrs({nrs.data(), 3}, *r.d, err));
  OK(dataset::put_nstr(2, *r.d, err));
  OK(dataset::put_ncov_tau(1, *r.d, err));
  std::vector<int32_t> y(4 * 9);
  // Gives only 1 or 2; for example i = 3 gives 21 % 5 = 1, which is odd, so the value is 2. There
  // are 4 cases x 9 columns (3 items at 3 times).
  for (size_t i = 0; i < y.size(); ++i) y[i] = static_cast<int32_t>(1 + (i * 7 % 5) % 2);
  OK(dataset::put_y({y.data(), 4, 9}, *r.d, err));
  OK(dataset::put_strata({kLtaStrata.data(), 4}, *r.d, err));
  // Column-major (case, transition): transition 1 is (0, 0, 0, 1) and transition 2 is (1, 2, 1,
  // 1), which yields the pattern sizes checked below.
  const std::vector<double> cov = {0, 0, 0, 1, 1, 2, 1, 1};
  OK(dataset::put_cov({cov.data(), 4, 2}, *r.d, err));
  OK(model::put_ns(2, *r.m, err));

  param_type& p = *r.p;
  // nci 0, ni 3, nt 3, no class or delta covariates, one tau covariate, nstr 2, nc 1, ns 2, then 2
  // statuses for each of the 3 status items.
  const std::vector<int32_t> dims = {0, 3, 3, 0, 0, 1, 2, 1, 2, 2, 2, 2};
  OK(param::put_dims(dims, p, err));
  OK(param::put_delta(av<double, 3>(kLtaDelta, {2, 1, 2}), p, err));
  std::vector<double> tau(2 * 2 * 2 * 2);  // (s_to, s_from, t, g)
  for (size_t i = 0; i < tau.size(); i += 2) {
    // Pairs summing to 1, rising by 0.1 per pair: (0.1, 0.9), (0.2, 0.8) and so on.
    tau[i] = 0.1 * static_cast<double>(1 + i / 2);
    tau[i + 1] = 1.0 - tau[i];
  }
  OK(param::put_tau(av<double, 5>(tau, {2, 2, 2, 1, 2}), p, err));
  // Every binary status item gets 0.5 for each category, status, time and group.
  std::vector<double> big_rho(3 * 2 * 2 * 3 * 2, 0.5);
  OK(param::put_big_rho(av<double, 6>(big_rho, {3, 2, 2, 3, 1, 2}), p, err));
  OK(param::put_tau_beta_stabilizing_prior(av<double, 5>(lta_tau_stab(), {2, 2, 2, 1, 2}), 4.0, p, err));
}

TEST(LoadParam, LatentTransitionEndToEnd) {
  mlworkspace w;
  records r = attach(w);
  ASSERT_NO_FATAL_FAILURE(fill_lta(r));
  ASSERT_NO_FATAL_FAILURE(load(w, r));
  const auto& strata = kLtaStrata;
  const auto& delta = kLtaDelta;
  const auto tstab = lta_tau_stab();

  // No class side: gamma and its codes are ones over 1 x nstr, no rho family.
  EXPECT_EQ(w.new_gamma.size(), 2);
  EXPECT_EQ(w.old_gamma(1, 2), 1.0);
  EXPECT_EQ(w.gamma_restrictions(1, 2), 1);
  EXPECT_FALSE(w.new_rho.allocated());
  EXPECT_FALSE(w.new_beta.allocated());
  EXPECT_FALSE(w.rho_numerator.allocated());
  EXPECT_FALSE(w.prior_post_cls.allocated());

  for (int k = 1; k <= 4; ++k) {
    const int g = strata[static_cast<size_t>(k - 1)];
    for (int s = 1; s <= 2; ++s) EXPECT_EQ(w.delta_by_kase(k, s, 1), delta[static_cast<size_t>(s - 1 + 2 * (g - 1))]);
    for (int t = 1; t <= 2; ++t)
      for (int sf = 1; sf <= 2; ++sf)
        for (int st = 1; st <= 2; ++st)
          EXPECT_EQ(w.tau_by_kase(k, st, sf, t, 1), w.new_tau(st, sf, t, 1, g));
  }
  // The flat index is 0 + 2*1 + 4*0 + 8*1 = 10, and 0.1 * (1 + 10/2) = 0.6.
  EXPECT_DOUBLE_EQ(w.tau_by_kase(3, 1, 2, 1, 1), 0.6);  // group 2, transition 1, from status 2

  // delta: 1 per group; tau: 1 per origin, transition and group; big_rho: 1 per item, status,
  // time and group.
  EXPECT_EQ(w.n_params_delta, 2);
  // One free value for each of 2 origins x 2 transitions x 2 groups, since ns - 1 = 1.
  EXPECT_EQ(w.n_params_tau, 8);
  // 3 items x 2 statuses x 3 times x 2 groups, each binary, leaving one free value.
  EXPECT_EQ(w.n_params_big_rho, 36);
  EXPECT_EQ(w.n_params_gamma + w.n_params_rho, 0);
  // 2^3 response patterns per time, over 3 times, in 2 groups.
  EXPECT_EQ(w.ncells, 2 * 8 * 8 * 8);
  // 2 + 8 + 36 = 46 free values.
  EXPECT_EQ(w.apparent_df, 1024 - 46 - 1);

  // Pattern sizes per transition: t1 (2, 2, 1, 1), t2 (1, 1, 2, 2).
  const double n_k[2][4] = {{2, 2, 1, 1}, {1, 1, 2, 2}};
  for (int k = 1; k <= 4; ++k)
    for (int t = 1; t <= 2; ++t)
      for (int sf = 1; sf <= 2; ++sf)
        for (int st = 1; st <= 2; ++st) {
          const int g = strata[static_cast<size_t>(k - 1)];
          // Uses the same layout as tau; for example case 1, transition 1, from 1 to 1 is index 0,
          // giving 0.05 / 2 = 0.025.
          const double pr = tstab[static_cast<size_t>((st - 1) + 2 * ((sf - 1) + 2 * ((t - 1) + 2 * (g - 1))))];
          // The workspace array takes (case, 1, from, to, transition), an order that differs from
          // the parameter set's (to, from, transition, 1, group).
          EXPECT_DOUBLE_EQ(w.prior_post_cls_adj_sta(k, 1, sf, st, t), pr / n_k[t - 1][k - 1]);
        }
  EXPECT_TRUE(w.prior_post_cls_sta.allocated());
  EXPECT_FALSE(static_cast<bool>(w.use_delta_beta_stabilizing_prior));
  for (int64_t i = 0; i < w.tau_denominator.size(); ++i) EXPECT_EQ(w.tau_denominator.data()[i], 0.0);
  EXPECT_TRUE(static_cast<bool>(w.tau_binary_regression) == false);
  EXPECT_EQ(w.baseline_tau(2, 1), 2);
}

// Both sides at once: one binary class item, one binary status item at two times, two classes,
// two statuses, three cases in one group, a stabilizing prior on the initial-status regression.
TEST(LoadParam, JointModelWithInitialStatusPrior) {
  mlworkspace w;
  records r = attach(w);
  error_type err;
  const std::vector<int32_t> two = {2};
  OK(dataset::put_nt(2, *r.d, err));
  OK(dataset::put_nrc({two.data(), 1}, *r.d, err));
  OK(dataset::put_nrs({two.data(), 1}, *r.d, err));
  // Column-major over three columns: the class item, the status item at time 1, then at time 2.
  const std::vector<int32_t> y = {1, 2, 1, /* sitem t1 */ 2, 2, 1, /* t2 */ 1, 0, 2};
  OK(dataset::put_y({y.data(), 3, 3}, *r.d, err));
  OK(model::put_nc(2, *r.m, err));
  OK(model::put_ns(2, *r.m, err));
  // nci 1, ni 1, nt 2, no covariates, nstr 1, nc 2, ns 2, then one binary class item and one
  // binary status item.
  const std::vector<int32_t> dims = {1, 1, 2, 0, 0, 0, 1, 2, 2, 2, 2};
  OK(param::put_dims(dims, *r.p, err));
  const std::vector<double> half(2 * 2 * 2, 0.5);
  OK(param::put_rho(av<double, 4>(half, {1, 2, 2, 1}), *r.p, err));
  const std::vector<double> half16(16, 0.5);
  OK(param::put_big_rho(av<double, 6>(half16, {1, 2, 2, 2, 2, 1}), *r.p, err));
  const std::vector<double> stab = {0.2, 0.8, 0.6, 0.4};  // (ns, nc, nstr)
  OK(param::put_delta_beta_stabilizing_prior(av<double, 3>(stab, {2, 2, 1}), 1.5, *r.p, err));
  ASSERT_NO_FATAL_FAILURE(load(w, r));

  // With no covariates, all three cases form one pattern, so each prior value is split three ways;
  // for example status 2, class 1 gives 0.8 / 3.
  for (int k = 1; k <= 3; ++k)
    for (int c = 1; c <= 2; ++c)
      for (int s = 1; s <= 2; ++s)
        EXPECT_DOUBLE_EQ(w.prior_post_cls_sta(k, c, s), stab[static_cast<size_t>(s - 1 + 2 * (c - 1))] / 3);
  EXPECT_EQ(w.delta_beta_stabilizing_prior_ess, 1.5);
  // rho 2, gamma 1, big_rho 2 statuses x 2 times x 2 classes, delta 2, tau 2 origins x 2 classes.
  EXPECT_EQ(w.n_params_total, 2 + 1 + 8 + 2 + 4);
  // 2 class categories x 2 x 2 status patterns over the two times, in one group.
  EXPECT_EQ(w.ncells, 2 * 2 * 2);
  // 8 - 17 - 1 = -10.
  EXPECT_EQ(w.apparent_df, 8 - 17 - 1);
}

TEST(LoadParam, SecondLoadReplacesTheFirst) {
  mlworkspace w;
  ASSERT_NO_FATAL_FAILURE(build_lc(w));
  // Dirty the accumulators and an estimate so the reload can be seen to overwrite them.
  w.rho_numerator(1, 1, 1, 1) = 9.0;
  w.gamma_denominator(2) = 9.0;
  w.new_gamma(1, 1) = 0.99;
  error_type err;
  param_type* p = nullptr;
  OK(get_param(p, w, err));
  const std::vector<double> gamma2 = {0.5, 0.5, 0.1, 0.9};
  OK(param::put_gamma(av<double, 2>(gamma2, {2, 2}), *p, err));
  // The prior lives only in the parameter set until the next put_param copies it in.
  OK(param::put_rho_prior(av<double, 4>(lc_rho(), {2, 2, 3, 2}), *p, err));
  EXPECT_FALSE(w.rho_prior.allocated());
  records r = attach(w);
  load(w, r);
  ASSERT_TRUE(static_cast<bool>(w.use_rho_prior));
  EXPECT_EQ(w.rho_prior(2, 2, 2, 1), 0.5);
  EXPECT_EQ(w.rho_prior_ess.size(), 2 * 2 * 2);
  // No prior sample sizes were given, and each of the 8 entries is loaded as 1.0.
  EXPECT_EQ(w.rho_prior_ess(2, 1, 2), 1.0);
  // The reloaded gamma values (0.5, 0.5 | 0.1, 0.9) replace both the dirtied new value and the old
  // values.
  EXPECT_EQ(w.new_gamma(1, 1), 0.5);
  EXPECT_EQ(w.old_gamma(2, 2), 0.9);
  EXPECT_EQ(w.gamma_by_kase(5, 2), 0.9);
  EXPECT_EQ(w.rho_numerator(1, 1, 1, 1), 0.0);
  EXPECT_EQ(w.gamma_denominator(2), 0.0);
  EXPECT_EQ(w.n_params_total, 14);

  // Loading again without reloading the data set replaces the arrays too.
  w.gamma_numerator(1, 1) = 3.0;
  // put_param alone reruns the load with the data set and model already in place.
  OK(put_param(*p, w, err));
  EXPECT_EQ(w.gamma_numerator(1, 1), 0.0);
  // Case 2 is in group 2, class 1: 0.6 over the 3 cases sharing its covariate value.
  EXPECT_DOUBLE_EQ(w.prior_post_cls(2, 1), 0.6 / 3);
}

// ---- Refusals of put_param, in their order ------------------------------------------------

const std::string kPutLine = "Unable to load parameter set into ml workspace.\n"
                             "OCCURRED IN: put_param in MOD estimation";

TEST(LoadParamRefusals, WorkspaceAndModelFirst) {
  mlworkspace w;
  records r = attach(w);
  error_type err;
  // With nothing loaded, the workspace check comes first; once a data set is in, the missing model
  // is reported next.
  EXPECT_EQ(put_param(*r.p, w, err), -1);
  EXPECT_EQ(trace(err),
            "The property could not be set because\nthe workspace has not yet been initialized\n"
            "using put_dataset.\nOCCURRED IN: put_param in MOD estimation");
  fill_lc_data(*r.d);
  OK(put_dataset(*r.d, w, err));
  EXPECT_EQ(put_param(*r.p, w, err), -1);
  EXPECT_EQ(trace(err),
            "The property could not be set because\nthe model has not yet been loaded\n"
            "using put_model.\nOCCURRED IN: put_param in MOD estimation");
}

TEST(LoadParamRefusals, DimensionsInOrder) {
  // Against the latent class data: nci 2 (2, 3 categories), ni 0, nt 1, ncov 1, nstr 2; nc 2.
  struct row {
    // Each row holds the dims to refuse, plus the second and third lines of the expected message.
    std::vector<int32_t> dims;
    std::string l2, l3;
  };
  // Rows may carry several mismatches, but each expects only the first field refused, so together
  // they fix the order in which the fields are compared.
  const std::vector<row> rows = {
      {{1, 0, 1, 1, 0, 0, 2, 3, 1, 2}, "the number of class items does not match that ",
       "of the dataset previously supplied."},
      {{2, 0, 1, 1, 0, 0, 2, 3, 1, 2, 2}, "the number of classes does not match that of the ",
       "model previously supplied."},
      {{2, 0, 1, 1, 0, 0, 2, 2, 1, 2, 2}, "the number of response categories for class items",
       "does not match that of the dataset previously supplied."},
      {{2, 1, 1, 1, 0, 0, 2, 2, 1, 2, 3, 2}, "the number of status items (zero) does not match that",
       "of the dataset previously supplied."},
      {{2, 0, 2, 1, 0, 0, 2, 2, 1, 2, 3}, "the number of times does not match that of the ",
       "dataset previously supplied."},
      {{2, 0, 1, 1, 0, 0, 2, 2, 2, 2, 3}, "the number of statuses does not match that of the ",
       "model previously supplied."},
      {{2, 0, 1, 0, 0, 0, 2, 2, 1, 2, 3}, "the number of covariates does not match that of the ",
       "dataset previously supplied."},
      {{2, 0, 1, 1, 1, 0, 2, 2, 1, 2, 3}, "the number of covariates for delta does not match ",
       "that of the dataset previously supplied."},
      {{2, 0, 1, 1, 0, 1, 2, 2, 1, 2, 3}, "the number of covariates for tau does not match ",
       "that of the dataset previously supplied."},
      {{2, 0, 1, 1, 0, 0, 1, 2, 1, 2, 3}, "the number of strata does not match that of the ",
       "dataset previously supplied."},
  };
  for (const row& c : rows) {
    mlworkspace w;
    ASSERT_NO_FATAL_FAILURE(build_lc(w));
    param_type other;
    error_type err;
    // put_dims accepts each shape by itself; only the comparison inside put_param refuses it.
    ASSERT_EQ(param::put_dims(c.dims, other, err), 0) << trace(err);
    EXPECT_EQ(put_param(other, w, err), -1);
    // Lines are padded to their full width, so a trailing blank of the text does not show.
    const auto trim = [](std::string v) { return v.erase(v.find_last_not_of(' ') + 1); };
    EXPECT_EQ(trace(err), "Unable to load parameter set into workspace;\n" + trim(c.l2) + "\n" +
                              c.l3 + "\nOCCURRED IN: put_param in MOD estimation");
  }
  // An unshaped set says its nci first.
  mlworkspace w;
  ASSERT_NO_FATAL_FAILURE(build_lc(w));
  // A set with no dims at all fails on the class item count before any other field.
  param_type empty;
  error_type err;
  EXPECT_EQ(put_param(empty, w, err), -1);
  EXPECT_NE(trace(err).find("the number of class items"), std::string::npos);
}

TEST(LoadParamRefusals, EveryAllocationFailureIsReported) {
  mlworkspace w;
  ASSERT_NO_FATAL_FAILURE(build_lc(w));
  param_type* p = nullptr;
  error_type setup;
  ASSERT_EQ(get_param(p, w, setup), 0);
  // Each pass arms the allocation seam with a growing n; the loop ends at the first n for which
  // put_param succeeds.
  int n = 1;
  for (;; ++n) {
    error_type err;
    storage_seam::fail_allocation_after(n);
    const int32_t rc = put_param(*p, w, err);
    // The seam is reset before checking, so the trace and later allocations run normally.
    storage_seam::reset();
    if (rc == 0) break;
    const std::string t = trace(err);
    EXPECT_EQ(t.substr(0, 36), "Unable to allocate memory for object") << n;
    // The first failure happens while reading dims, so it ends with the retrieval message rather
    // than kPutLine.
    if (n == 1) {
      EXPECT_EQ(t, "Unable to allocate memory for object\nget_dims: dims\n"
                   "OCCURRED IN: int1_alloc in MOD dynamic_allocation\n"
                   "Unable to retrieve parameter set dimensions.\n"
                   "OCCURRED IN: put_param in MOD estimation");
      continue;
    }
    EXPECT_EQ(t.substr(t.size() - kPutLine.size()), kPutLine) << n;
    if (n == 2) {
      // The second failure is the first workspace array the load allocates.
      EXPECT_EQ(t, "Unable to allocate memory for object\nload_mlworkspace_param: work%post_cls\n"
                   "OCCURRED IN: dbl2_alloc in MOD dynamic_allocation\n" + kPutLine);
    }
  }
  // put_param was refused at more than 20 distinct allocation points.
  EXPECT_GT(n, 20);
  // The final successful pass restores the count, so earlier failed passes leave no lasting change
  // to it.
  EXPECT_EQ(w.n_params_total, 14);
}

TEST(LoadParamRefusals, CodesTheRegressionsCannotHonour) {
  struct row {
    const char* what;
    std::function<void(param_type&, error_type&)> set;
    std::string lines;
  };
  // The frame between the rule's message and kPutLine, naming the load routine.
  const std::string load_at = "\nOCCURRED IN: load_mlworkspace_param in MOD estimation\n";
  const std::vector<row> rows = {
      {"gamma label with covariates",
       [](param_type& p, error_type& e) {
         // Codes are (class, group); the label 2 ties group 2's classes, which the class covariate
         // in the data rules out.
         const std::vector<int32_t> codes = {1, 1, 2, 2};
         EXPECT_EQ(param::put_gamma_restrictions(av<int32_t, 2>(codes, {2, 2}), p, e), 0);
       },
       "Gamma parameter equality restrictions are not allowed\n"
       "when covariates are specified in the model."},
      {"fixed gamma under binary coding",
       [](param_type& p, error_type& e) {
         // Binary coding with class 2, and a fixed code for class 2 in group 1.
         EXPECT_EQ(param::put_binary_gamma(2, p, e), 0);
         const std::vector<int32_t> codes = {1, 0, 1, 1};
         EXPECT_EQ(param::put_gamma_restrictions(av<int32_t, 2>(codes, {2, 2}), p, e), 0);
       },
       "Fixed (0) gamma parameter restrictions are not allowed\n"
       "when binary logistic regression has been specified."},
  };
  for (const row& c : rows) {
    mlworkspace w;
    ASSERT_NO_FATAL_FAILURE(build_lc(w));
    param_type* p = nullptr;
    error_type err;
    OK(get_param(p, w, err));
    c.set(*p, err);
    // The setters must themselves succeed, so the refusal comes from put_param alone.
    ASSERT_EQ(get_error_status(err), 0) << c.what << trace(err);
    EXPECT_EQ(put_param(*p, w, err), -1) << c.what;
    EXPECT_EQ(trace(err), c.lines + load_at + kPutLine) << c.what;
  }
  // Baseline coding with the same fixed cell passes.
  mlworkspace w;
  ASSERT_NO_FATAL_FAILURE(build_lc(w));
  param_type* p = nullptr;
  error_type err;
  OK(get_param(p, w, err));
  // Same fixed cell as the binary case; without put_binary_gamma it loads and is kept as code 0.
  const std::vector<int32_t> codes = {1, 0, 1, 1};
  OK(param::put_gamma_restrictions(av<int32_t, 2>(codes, {2, 2}), *p, err));
  OK(put_param(*p, w, err));
  EXPECT_EQ(w.gamma_restrictions(2, 1), 0);
}

TEST(LoadParamRefusals, StatusCodesUnderBinaryCoding) {
  const std::string tail = "\nOCCURRED IN: load_mlworkspace_param in MOD estimation\n" + kPutLine;
  // Flat index 5 is to-status 2, from-status 1, transition 2, group 1, which is the cell read back
  // below as tau_restrictions(2, 1, 2, 1, 1).
  std::vector<int32_t> tau_codes(16, 1);
  tau_codes[5] = 0;
  const std::vector<int32_t> binary = {1, 1, 1, 1};  // (ns, nt-1): the other status of each row
  // Variant 0 uses baseline coding, 1 adds binary tau coding, and 2 adds a fixed delta cell under
  // binary delta coding.
  for (int variant = 0; variant < 3; ++variant) {
    mlworkspace w;
    records r = attach(w);
    ASSERT_NO_FATAL_FAILURE(fill_lta(r));
    error_type err;
    OK(param::put_tau_restrictions(av<int32_t, 5>(tau_codes, {2, 2, 2, 1, 2}), *r.p, err));
    if (variant == 1) {
      OK(param::put_binary_tau(av<int32_t, 2>(binary, {2, 2}), *r.p, err));
    }
    if (variant == 2) {
      // (status, 1, group): status 1 in group 2 is fixed.
      const std::vector<int32_t> dcodes = {1, 1, 0, 1};
      OK(param::put_delta_restrictions(av<int32_t, 3>(dcodes, {2, 1, 2}), *r.p, err));
      OK(param::put_binary_delta(2, *r.p, err));
    }
    // Restrictions were set before the data set and model went in, and put_param still reads them
    // from the set.
    OK(put_dataset(*r.d, w, err));
    OK(put_model(*r.m, w, err));
    const int32_t rc = put_param(*r.p, w, err);
    if (variant == 0) {
      // Baseline coding honours a fixed transition cell.
      EXPECT_EQ(rc, 0) << trace(err);
      EXPECT_EQ(w.tau_restrictions(2, 1, 2, 1, 1), 0);
    } else if (variant == 1) {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(trace(err), "Fixed (0) tau parameter restrictions are not allowed\n"
                            "when binary logistic regression has been specified." + tail);
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(trace(err), "Fixed (0) delta parameter restrictions are not allowed\n"
                            "when binary logistic regression has been specified." + tail);
    }
  }
}

TEST(Cells, ThirtyTwoBinaryItemsLoad) {
  mlworkspace w;
  records r = attach(w);
  error_type err;
  const std::vector<int32_t> nrc(32, 2);
  OK(dataset::put_nrc({nrc.data(), 32}, *r.d, err));
  std::vector<int32_t> y(2 * 32, 1);
  OK(dataset::put_y({y.data(), 2, 32}, *r.d, err));
  OK(model::put_nc(2, *r.m, err));
  // nci 32, ni 0, nt 1, no covariates, nstr 1, nc 2, ns 1, followed by 32 category counts of 2.
  std::vector<int32_t> dims = {32, 0, 1, 0, 0, 0, 1, 2, 1};
  dims.insert(dims.end(), 32, 2);
  OK(param::put_dims(dims, *r.p, err));
  std::vector<double> rho(32 * 2 * 2, 0.5);
  OK(param::put_rho(av<double, 4>(rho, {32, 2, 2, 1}), *r.p, err));
  load(w, r);
  // One free rho per item and class (64), plus one gamma.
  EXPECT_EQ(w.n_params_total, 32 * 2 + 1);
  // 2^32 cells does not fit, so ncells is 0 and overflow is set, and apparent_df is then -66.
  EXPECT_EQ(w.ncells, 0);
  EXPECT_EQ(w.apparent_df, -w.n_params_total - 1);
  EXPECT_TRUE(w.overflow);
}

// ---- Returning the estimates --------------------------------------------------------------------

TEST(Retrieve, RoundTripsEstimatesCodesAndSettings) {
  mlworkspace w;
  ASSERT_NO_FATAL_FAILURE(build_lc(w));
  param_type* p = nullptr;
  error_type err;
  OK(get_param(p, w, err));
  // Give the set codes and a setting to bring back, then reload so the workspace holds them.
  const std::vector<int32_t> gcodes = {1, 0, 1, 1};
  OK(param::put_gamma_restrictions(av<int32_t, 2>(gcodes, {2, 2}), *p, err));
  std::vector<int32_t> rcodes(2 * 2 * 3 * 2, 1);
  // Fixes rho(1, 1, 1, 1).
  rcodes[0] = 0;
  OK(param::put_rho_restrictions(av<int32_t, 4>(rcodes, {2, 2, 3, 2}), *p, err));
  OK(param::put_rho_equal_across_strata(false, *p, err));
  records r = attach(w);
  load(w, r);

  // The fit moved the estimates.
  w.new_gamma(1, 2) = 0.25;
  w.new_gamma(2, 2) = 0.75;
  w.new_beta(2, 1, 1) = -1.5;
  w.new_rho(2, 1, 1, 2) = 0.1;
  w.new_rho(2, 1, 3, 2) = 0.5;
  OK(retrieve_parameters_from_workspace(*p, w, err));
  EXPECT_EQ(p->gamma(1, 2), 0.25);
  // Untouched estimates come back as loaded: class 2 of group 1 was 0.6.
  EXPECT_EQ(p->gamma(2, 1), 0.6);
  EXPECT_EQ(p->beta(2, 1, 1), -1.5);
  EXPECT_EQ(p->rho(2, 1, 3, 2), 0.5);
  for (int g = 1; g <= 2; ++g)
    for (int c = 1; c <= 2; ++c) EXPECT_EQ(p->gamma_restrictions(c, g), gcodes[static_cast<size_t>(c - 1 + 2 * (g - 1))]);
  EXPECT_EQ(p->rho_restrictions(1, 1, 1, 1), 0);
  EXPECT_EQ(p->rho_restrictions(2, 2, 3, 2), 1);
  EXPECT_FALSE(p->delta.allocated());
  EXPECT_FALSE(p->tau_restrictions.allocated());
  // Twice gives the same set.
  OK(retrieve_parameters_from_workspace(*p, w, err));
  EXPECT_EQ(p->gamma(1, 2), 0.25);

  // An estimate 1e-5 off its simplex is refused by the set's own check; gamma stays as it was.
  w.new_gamma(1, 1) += 1e-5;
  EXPECT_EQ(retrieve_parameters_from_workspace(*p, w, err), -1);
  const std::string t = trace(err);
  EXPECT_EQ(t.substr(t.size() - std::string("Unable to transfer new parameter estimates\n"
                                            "from the workspace to the param type.\n"
                                            "OCCURRED IN: retrieve_parameters_from_workspace in "
                                            "MOD estimation").size()),
            "Unable to transfer new parameter estimates\nfrom the workspace to the param type.\n"
            "OCCURRED IN: retrieve_parameters_from_workspace in MOD estimation");
  // The refused transfer leaves the earlier retrieved value of 0.4.
  EXPECT_EQ(p->gamma(1, 1), 0.4);
}

TEST(Retrieve, LatentTransitionLeavesTheClassSide) {
  mlworkspace w;
  records r = attach(w);
  ASSERT_NO_FATAL_FAILURE(fill_lta(r));
  std::vector<int32_t> codes(3 * 2 * 2 * 3 * 2, 1);
  // In (item, status, category, time, 1, group) layout, 7 and 8 are items 2 and 3, status 1,
  // category 2; each step of 12 moves one time in group 1.
  for (size_t t = 0; t < 3; ++t) codes[7 + 12 * t] = codes[8 + 12 * t] = 3;  // items 2, 3; k = 2
  error_type err;
  OK(param::put_big_rho_restrictions(av<int32_t, 6>(codes, {3, 2, 2, 3, 1, 2}), *r.p, err));
  // Equal across time is set to true and read back alongside the shared label 3.
  OK(param::put_big_rho_equal_across_time(true, *r.p, err));
  ASSERT_NO_FATAL_FAILURE(load(w, r));
  // Group 2's transition 2 from status 2 becomes (0.125, 0.875), and group 1's delta becomes (0.5,
  // 0.5); both still sum to 1.
  w.new_tau(1, 2, 2, 1, 2) = 0.125;
  w.new_tau(2, 2, 2, 1, 2) = 0.875;
  w.new_delta(1, 1, 1) = 0.5;
  w.new_delta(2, 1, 1) = 0.5;
  OK(retrieve_parameters_from_workspace(*r.p, w, err));
  EXPECT_EQ(r.p->tau(2, 2, 2, 1, 2), 0.875);
  EXPECT_EQ(r.p->delta(1, 1, 1), 0.5);
  EXPECT_EQ(r.p->big_rho_restrictions(2, 1, 2, 1, 1, 1), 3);
  EXPECT_TRUE(static_cast<bool>(r.p->big_rho_equal_across_time));
  EXPECT_FALSE(static_cast<bool>(r.p->big_rho_equal_across_strata));
  // With no class items, retrieval leaves gamma and rho and their codes unallocated.
  EXPECT_FALSE(r.p->gamma.allocated());
  EXPECT_FALSE(r.p->gamma_restrictions.allocated());
  EXPECT_FALSE(r.p->rho.allocated());
}

}  // namespace
}  // namespace zoq::estimation
