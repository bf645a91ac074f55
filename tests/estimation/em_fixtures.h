// Small models and data for the EM tests: a seeded simulator of the joint model, three
// fixtures (latent class, latent transition, joint), and the transfer of a fixture into the
// records that the library fits and back.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/simulate.h"
#include "core/estimation/em.h"
#include "core/estimation/workspace/load.h"
#include "core/estimation/workspace/params.h"
#include "core/model/dataset.h"
#include "core/model/model.h"
#include "core/model/param.h"
#include "core/model/param_restrict.h"
#include "core/storage/dynamic_array.h"
#include "tests/estimation/reference_em.h"

namespace zoq::emtest {

// ---- Fixtures ----------------------------------------------------------------------------

struct fixture {
  ref_problem m;
  ref_params start;
};

// Latent classes: 3 classes, items of 2, 3 and 4 categories, 2 groups, missing answers and
// frequencies.
inline fixture lca_fixture(int n = 60) {
  fixture f;
  f.m.nci = 3;
  f.m.nrc = {2, 3, 4};
  f.m.nc = 3;
  f.m.nstr = 2;
  const ref_params truth = random_params(f.m, 11);
  simulate(f.m, truth, n, 12, 0.15);
  std::mt19937_64 rng(13);
  for (double& w : f.m.w) w = static_cast<double>(1 + rng() % 3);
  f.start = random_params(f.m, 14);
  return f;
}

// Latent transitions: 3 statuses, 3 times, two items (2 and 3 categories), missing answers.
inline fixture lta_fixture(int n = 50) {
  fixture f;
  f.m.ni = 2;
  f.m.nrs = {2, 3};
  f.m.ns = 3;
  f.m.nt = 3;
  const ref_params truth = random_params(f.m, 21);
  simulate(f.m, truth, n, 22, 0.1);
  f.start = random_params(f.m, 24);
  return f;
}

// Both sides: 2 classes measured by two citems, 2 statuses over 2 times by two sitems, 2 groups.
inline fixture joint_fixture(int n = 50) {
  fixture f;
  f.m.nci = 2;
  f.m.nrc = {3, 2};
  f.m.ni = 2;
  f.m.nrs = {2, 3};
  f.m.nc = 2;
  f.m.ns = 2;
  f.m.nt = 2;
  f.m.nstr = 2;
  const ref_params truth = random_params(f.m, 31);
  simulate(f.m, truth, n, 32, 0.1);
  f.start = random_params(f.m, 34);
  return f;
}

// Priors on the initial statuses, transitions and status items of a 3-status model of one
// class and one group.
inline void status_priors(ref_problem& m) {
  m.delta_prior = {0.5, 0.3, 0.2};
  m.delta_ess = {0.4};
  m.tau_prior.assign(m.n_tau(), 1.0 / m.ns);
  m.tau_ess.assign(static_cast<size_t>(m.ns * (m.nt - 1)), 0.25);
  m.brho_prior.assign(m.n_brho(), 0.0);
  for (int t = 0; t < m.nt; ++t)
    for (int s = 0; s < m.ns; ++s)
      for (int i = 0; i < m.ni; ++i)
        for (int k = 0; k < m.nrs[static_cast<size_t>(i)]; ++k) m.brho_prior[m.bi(i, s, k, t, 0, 0)] = 1.0 / m.nrs[static_cast<size_t>(i)];
  m.brho_ess.assign(static_cast<size_t>(m.ni * m.ns * m.nt), 2.0);
}

// ---- Transfer into the library's records --------------------------------------------------

template <class T, int R>
array_view<const T, R> view_of(const std::vector<T>& v, std::array<int64_t, R> ext) {
  return array_view<const T, R>(v.data(), ext);
}

// Puts data set, model, starting values, restrictions, equal-across settings and priors into
// the workspace's own records, ready for run_em_modelfit or the loaders.
inline void put_fixture(const ref_problem& m, const ref_params& start, estimation::mlworkspace& w) {
  error_type err;
  dataset::dataset_type* d = nullptr;
  model::model_type* md = nullptr;
  param::param_type* p = nullptr;
  ASSERT_EQ(estimation::get_dataset(d, w, err), 0);
  ASSERT_EQ(estimation::get_model(md, w, err), 0);
  ASSERT_EQ(estimation::get_param(p, w, err), 0);
  ASSERT_EQ(dataset::nullify_dataset(*d, err), 0);
  ASSERT_EQ(dataset::put_nt(m.nt, *d, err), 0) << get_error_message(err, "UNIX");
  ASSERT_EQ(dataset::put_nrc(vector_view<const int32_t>(m.nrc.data(), m.nci), *d, err), 0);
  ASSERT_EQ(dataset::put_nrs(vector_view<const int32_t>(m.nrs.data(), m.ni), *d, err), 0);
  ASSERT_EQ(dataset::put_nstr(m.nstr, *d, err), 0) << get_error_message(err, "UNIX");
  ASSERT_EQ(dataset::put_y(matrix_view<const int32_t>(m.y.data(), m.nkase, m.ncol()), *d, err), 0)
      << get_error_message(err, "UNIX");
  ASSERT_EQ(dataset::put_strata(vector_view<const int32_t>(m.group.data(), m.nkase), *d, err), 0)
      << get_error_message(err, "UNIX");
  bool unit = true;
  for (double x : m.w) unit = unit && x == 1.0;
  if (!unit) {
    ASSERT_EQ(dataset::put_freq(vector_view<const double>(m.w.data(), m.nkase), *d, err), 0)
        << get_error_message(err, "UNIX");
  }

  ASSERT_EQ(model::nullify_model(*md, err), 0);
  ASSERT_EQ(model::put_nc(m.nci > 0 ? m.nc : 1, *md, err), 0);
  ASSERT_EQ(model::put_ns(m.ni > 0 ? m.ns : 1, *md, err), 0);

  std::vector<int32_t> dims = {m.nci, m.ni, m.nt, 0, 0, 0, m.nstr, m.nc, m.ns};
  dims.insert(dims.end(), m.nrc.begin(), m.nrc.end());
  dims.insert(dims.end(), m.nrs.begin(), m.nrs.end());
  ASSERT_EQ(param::put_dims(dims, *p, err), 0) << get_error_message(err, "UNIX");
  const int64_t nc = m.nc, ns = m.ns, nt = m.nt, g = m.nstr;
  const int64_t rcm = m.nrcmax(), rsm = m.nrsmax();
  if (m.nci > 0) {
    ASSERT_EQ(param::put_gamma(view_of<double, 2>(start.gamma, {nc, g}), *p, err), 0)
        << get_error_message(err, "UNIX");
    ASSERT_EQ(param::put_rho(view_of<double, 4>(start.rho, {m.nci, nc, rcm, g}), *p, err), 0)
        << get_error_message(err, "UNIX");
  }
  if (m.ni > 0) {
    ASSERT_EQ(param::put_delta(view_of<double, 3>(start.delta, {ns, nc, g}), *p, err), 0)
        << get_error_message(err, "UNIX");
    if (m.nt > 1) {
      ASSERT_EQ(param::put_tau(view_of<double, 5>(start.tau, {ns, ns, nt - 1, nc, g}), *p, err), 0)
          << get_error_message(err, "UNIX");
    }
    ASSERT_EQ(param::put_big_rho(view_of<double, 6>(start.brho, {m.ni, ns, rsm, nt, nc, g}), *p, err), 0)
        << get_error_message(err, "UNIX");
  }
  if (!m.gamma_code.empty()) {
    ASSERT_EQ(param::put_gamma_restrictions(view_of<int32_t, 2>(std::vector<int32_t>(m.gamma_code.begin(), m.gamma_code.end()), {nc, g}), *p, err), 0);
  }
  if (!m.rho_code.empty()) {
    const std::vector<int32_t> c(m.rho_code.begin(), m.rho_code.end());
    ASSERT_EQ(param::put_rho_restrictions(view_of<int32_t, 4>(c, {m.nci, nc, rcm, g}), *p, err), 0);
  }
  if (!m.delta_code.empty()) {
    const std::vector<int32_t> c(m.delta_code.begin(), m.delta_code.end());
    ASSERT_EQ(param::put_delta_restrictions(view_of<int32_t, 3>(c, {ns, nc, g}), *p, err), 0);
  }
  if (!m.tau_code.empty()) {
    const std::vector<int32_t> c(m.tau_code.begin(), m.tau_code.end());
    ASSERT_EQ(param::put_tau_restrictions(view_of<int32_t, 5>(c, {ns, ns, nt - 1, nc, g}), *p, err), 0);
  }
  if (!m.brho_code.empty()) {
    const std::vector<int32_t> c(m.brho_code.begin(), m.brho_code.end());
    ASSERT_EQ(param::put_big_rho_restrictions(view_of<int32_t, 6>(c, {m.ni, ns, rsm, nt, nc, g}), *p, err), 0);
  }
  if (m.nci > 0) {
    ASSERT_EQ(param::put_rho_equal_across_strata(m.rho_eq_groups, *p, err), 0);
  }
  if (m.ni > 0) {
    ASSERT_EQ(param::put_big_rho_equal_across_strata(m.brho_eq_groups, *p, err), 0);
    ASSERT_EQ(param::put_big_rho_equal_across_time(m.brho_eq_time, *p, err), 0);
  }
  if (!m.gamma_prior.empty()) {
    ASSERT_EQ(param::put_gamma_prior(view_of<double, 2>(m.gamma_prior, {nc, g}), *p, err), 0);
    ASSERT_EQ(param::put_gamma_prior_ess(view_of<double, 1>(m.gamma_ess, {g}), *p, err), 0);
  }
  if (!m.rho_prior.empty()) {
    ASSERT_EQ(param::put_rho_prior(view_of<double, 4>(m.rho_prior, {m.nci, nc, rcm, g}), *p, err), 0)
        << get_error_message(err, "UNIX");
    ASSERT_EQ(param::put_rho_prior_ess(view_of<double, 3>(m.rho_ess, {m.nci, nc, g}), *p, err), 0);
  }
  if (!m.delta_prior.empty()) {
    ASSERT_EQ(param::put_delta_prior(view_of<double, 3>(m.delta_prior, {ns, nc, g}), *p, err), 0);
    ASSERT_EQ(param::put_delta_prior_ess(view_of<double, 2>(m.delta_ess, {nc, g}), *p, err), 0);
  }
  if (!m.tau_prior.empty()) {
    ASSERT_EQ(param::put_tau_prior(view_of<double, 5>(m.tau_prior, {ns, ns, nt - 1, nc, g}), *p, err), 0);
    ASSERT_EQ(param::put_tau_prior_ess(view_of<double, 4>(m.tau_ess, {ns, nt - 1, nc, g}), *p, err), 0);
  }
  if (!m.brho_prior.empty()) {
    ASSERT_EQ(param::put_big_rho_prior(view_of<double, 6>(m.brho_prior, {m.ni, ns, rsm, nt, nc, g}), *p, err), 0)
        << get_error_message(err, "UNIX");
    ASSERT_EQ(param::put_big_rho_prior_ess(view_of<double, 5>(m.brho_ess, {m.ni, ns, nt, nc, g}), *p, err), 0);
  }
}

// Loads the fixture's records into the workspace as a fit would (no iteration).
inline void load_fixture(const ref_problem& m, const ref_params& start, estimation::mlworkspace& w) {
  put_fixture(m, start, w);
  error_type err;
  dataset::dataset_type* d = nullptr;
  model::model_type* md = nullptr;
  param::param_type* p = nullptr;
  ASSERT_EQ(estimation::get_dataset(d, w, err), 0);
  ASSERT_EQ(estimation::get_model(md, w, err), 0);
  ASSERT_EQ(estimation::get_param(p, w, err), 0);
  ASSERT_EQ(estimation::put_dataset(*d, w, err), 0) << get_error_message(err, "UNIX");
  ASSERT_EQ(estimation::put_model(*md, w, err), 0) << get_error_message(err, "UNIX");
  ASSERT_EQ(estimation::put_param(*p, w, err), 0) << get_error_message(err, "UNIX");
}

// The estimates held by the parameter set of the workspace (after a fit).
inline ref_params fitted_params(const ref_problem& m, estimation::mlworkspace& w) {
  error_type err;
  param::param_type* p = nullptr;
  EXPECT_EQ(estimation::get_param(p, w, err), 0);
  ref_params r;
  auto take = [](const auto& a, size_t n) {
    return a.allocated() ? std::vector<double>(a.data(), a.data() + a.size()) : std::vector<double>(n, 0.0);
  };
  r.gamma = m.nci > 0 ? take(p->gamma, m.n_gamma()) : std::vector<double>();
  r.rho = take(p->rho, m.n_rho());
  r.delta = m.ni > 0 ? take(p->delta, m.n_delta()) : std::vector<double>();
  r.tau = m.ni > 0 && m.nt > 1 ? take(p->tau, m.n_tau()) : std::vector<double>();
  r.brho = take(p->big_rho, m.n_brho());
  return r;
}

// A fit of the fixture's model from `start` on one core; the families a side of the model leaves
// out keep their starting values.
struct fitted {
  ref_params p;
  estimation::mlresult_type res;
};

inline fitted fit(const ref_problem& m, const ref_params& start, int32_t maxiter, double criterion) {
  estimation::mlworkspace w;
  put_fixture(m, start, w);
  fitted f;
  error_type err;
  EXPECT_EQ(estimation::run_em_modelfit(w, f.res, err, maxiter, criterion, 1), 0)
      << get_error_message(err, "UNIX");
  f.p = fitted_params(m, w);
  for (auto part : {&ref_params::gamma, &ref_params::rho, &ref_params::delta, &ref_params::tau,
                    &ref_params::brho})
    if ((f.p.*part).empty()) f.p.*part = start.*part;
  return f;
}

// A family that one side does not hold (gamma of a latent transition model, delta of a latent
// class model) is skipped.
inline double max_abs_diff(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.empty() || b.empty()) return 0.0;
  EXPECT_EQ(a.size(), b.size());
  double d = 0.0;
  for (size_t e = 0; e < std::min(a.size(), b.size()); ++e) d = std::max(d, std::fabs(a[e] - b[e]));
  return d;
}

inline double max_abs_diff(const ref_params& a, const ref_params& b) {
  return std::max({max_abs_diff(a.gamma, b.gamma), max_abs_diff(a.rho, b.rho),
                   max_abs_diff(a.delta, b.delta), max_abs_diff(a.tau, b.tau),
                   max_abs_diff(a.brho, b.brho)});
}

// Every value of an array (empty when it is not allocated), and bitwise equality of two lists.
template <int R>
std::vector<double> all(const dynamic_array<double, R>& a) {
  return a.allocated() ? std::vector<double>(a.data(), a.data() + a.size()) : std::vector<double>();
}

inline bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), sizeof(double) * a.size()) == 0);
}

// An E-step on a loaded workspace without its scratch fails on the first request for storage
// with `failure_text`; once the scratch is taken, later passes request nothing more.
inline void expect_estep_scratch_taken_once(estimation::mlworkspace& w,
                                            const std::string& failure_text) {
  error_type err;
  storage_seam::fail_allocation_after(1);
  EXPECT_EQ(estimation::estep(w, err), -1);
  storage_seam::reset();
  EXPECT_EQ(get_error_message(err, "UNIX"), failure_text);
  clear_error(err);
  ASSERT_EQ(estimation::estep(w, err), 0);
  storage_seam::fail_allocation_after(1);
  const int32_t again = estimation::estep(w, err);
  storage_seam::reset();
  EXPECT_EQ(again, 0) << get_error_message(err, "UNIX");
}

}  // namespace zoq::emtest
