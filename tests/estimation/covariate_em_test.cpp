// Whole fits with covariates: the library's EM must reach the maximum that an independent EM
// (logistic steps solved to convergence) reaches from the same start, with a numerically zero
// gradient of the log-likelihood in every free coefficient.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "core/estimation/em.h"
#include "core/estimation/fit_steps.h"
#include "core/estimation/mstep/covariates.h"
#include "core/model/array_view.h"
#include "core/model/dataset.h"
#include "core/model/model.h"
#include "core/model/param.h"
#include "core/model/param_restrict.h"
#include "tests/estimation/cheating_data.h"
#include "tests/estimation/covariate_lta.h"
#include "tests/estimation/covariate_reference.h"

namespace zoq::estimation {
namespace {

using namespace testing;

std::string message(const error_type& err) { return get_error_message(err, "UNIX"); }

// ---- Latent class model with covariates ----------------------------------------------------

lca_problem simulate_lca(int n, uint64_t seed) {
  test_rng rng(seed);
  lca_problem m;
  m.n = n;
  m.nc = 3;
  m.nrc = {2, 2, 3, 2, 3};
  m.x = random_design(rng, n, 2);
  const std::vector<double> beta = {0, 0, 0, 0.5, 1.0, -0.5, -0.3, -0.8, 0.7};
  const int J = static_cast<int>(m.nrc.size());
  m.y.resize(static_cast<size_t>(n) * J);
  for (int i = 0; i < n; ++i) {
    const int c = draw(rng, softmax_row(m.x, i, beta, 3));
    for (int j = 0; j < J; ++j) m.y[i + static_cast<size_t>(n) * j] = 1 + draw(rng, separated_row(c, j, m.nrc[j]));
  }
  return m;
}

lca_params lca_start(const lca_problem& m, uint64_t seed) {
  test_rng rng(seed);
  const int J = static_cast<int>(m.nrc.size());
  lca_params th;
  th.kmax = *std::max_element(m.nrc.begin(), m.nrc.end());
  th.beta.assign(static_cast<size_t>(m.x.p) * m.nc, 0.0);
  th.rho.assign(static_cast<size_t>(J) * m.nc * th.kmax, 0.0);
  th.split.assign(m.nc, 0.5);
  for (int j = 0; j < J; ++j)
    for (int c = 0; c < m.nc; ++c) {
      const std::vector<double> p = random_row(rng, m.nrc[j]);
      for (int k = 0; k < m.nrc[j]; ++k) th.r(j, c, k, J, m.nc) = p[k];
    }
  return th;
}

// Cases alternate over `nstr` groups, each starting from `start`.
void put_lca(const lca_problem& m, const lca_params& start, mlworkspace& w, int nstr = 1) {
  error_type err;
  const record_refs r = fresh_records(w);
  const int J = static_cast<int>(m.nrc.size());
  ASSERT_EQ(dataset::put_nt(1, *r.d, err), 0);
  ASSERT_EQ(dataset::put_nrc(vector_view<const int32_t>(m.nrc.data(), J), *r.d, err), 0);
  ASSERT_EQ(dataset::put_nstr(nstr, *r.d, err), 0);
  ASSERT_EQ(dataset::put_y(matrix_view<const int32_t>(m.y.data(), m.n, J), *r.d, err), 0) << message(err);
  std::vector<int32_t> strata(m.n);
  for (int i = 0; i < m.n; ++i) strata[i] = 1 + i % nstr;
  ASSERT_EQ(dataset::put_strata(vector_view<const int32_t>(strata.data(), m.n), *r.d, err), 0);
  ASSERT_EQ(dataset::put_ncov(m.x.p - 1, *r.d, err), 0);
  ASSERT_EQ(dataset::put_cov(matrix_view<const double>(m.x.v.data() + m.n, m.n, m.x.p - 1), *r.d, err), 0)
      << message(err);
  ASSERT_EQ(model::put_nc(m.nc, *r.md, err), 0);
  ASSERT_EQ(model::put_ns(1, *r.md, err), 0);
  std::vector<int32_t> dims = {J, 0, 1, m.x.p - 1, 0, 0, nstr, m.nc, 1};
  dims.insert(dims.end(), m.nrc.begin(), m.nrc.end());
  ASSERT_EQ(param::put_dims(dims, *r.p, err), 0) << message(err);
  std::vector<double> rho, beta;
  for (int g = 0; g < nstr; ++g) {
    rho.insert(rho.end(), start.rho.begin(), start.rho.end());
    beta.insert(beta.end(), start.beta.begin(), start.beta.end());
  }
  ASSERT_EQ(param::put_rho(av<double, 4>(rho, {J, m.nc, start.kmax, nstr}), *r.p, err), 0) << message(err);
  ASSERT_EQ(param::put_beta(av<double, 3>(beta, {m.x.p, m.nc, nstr}), *r.p, err), 0) << message(err);
  if (m.binary)
    ASSERT_EQ(param::put_binary_gamma(m.reference + 1, *r.p, err), 0) << message(err);
  else
    ASSERT_EQ(param::put_baseline_gamma(m.reference + 1, *r.p, err), 0) << message(err);
}

lca_params lca_estimates(const lca_problem& m, const mlworkspace& w) {
  const int J = static_cast<int>(m.nrc.size());
  lca_params th;
  th.kmax = *std::max_element(m.nrc.begin(), m.nrc.end());
  th.beta.assign(w.new_beta.data(), w.new_beta.data() + w.new_beta.size());
  th.rho.assign(static_cast<size_t>(J) * m.nc * th.kmax, 0.0);
  for (int j = 0; j < J; ++j)
    for (int c = 0; c < m.nc; ++c)
      for (int k = 0; k < m.nrc[j]; ++k) th.r(j, c, k, J, m.nc) = w.new_rho(j + 1, c + 1, k + 1, 1);
  th.split.assign(m.nc, 0.0);
  if (m.binary) {
    const double rest = 1.0 - w.gamma_by_kase(1, m.reference + 1);
    for (int c = 0; c < m.nc; ++c)
      if (c != m.reference) th.split[c] = w.gamma_by_kase(1, c + 1) / rest;
  }
  return th;
}

// Fits with the library and with the reference from the same start; the log-likelihoods must
// agree and the library's estimates must make every free coefficient's derivative vanish.
void check_lca_maximum(lca_problem m, uint64_t start_seed) {
  const lca_params start = lca_start(m, start_seed);
  mlworkspace w;
  mlresult_type res;
  error_type err;
  put_lca(m, start, w);
  ASSERT_EQ(run_em_modelfit(w, res, err, 20000, 1e-10, 2), 0) << message(err);
  ASSERT_TRUE(static_cast<bool>(res.converged));

  lca_params ref = start;
  const double ll_ref = lca_em(m, ref);
  EXPECT_NEAR(res.loglik, ll_ref, 1e-6);

  lca_params est = lca_estimates(m, w);
  EXPECT_NEAR(lca_loglik(m, est), res.loglik, 1e-8);
  for (int c = 0; c < m.nc; ++c) {
    if (c == m.reference ? !m.binary : m.binary) continue;  // the free columns only
    for (int j = 0; j < m.x.p; ++j) {
      double& b = est.beta[j + static_cast<size_t>(m.x.p) * c];
      EXPECT_LT(std::fabs(numeric_derivative([&] { return lca_loglik(m, est); }, b)), 1e-4)
          << "class " << c + 1 << ", coefficient " << j + 1;
      EXPECT_NEAR(b, ref.beta[j + static_cast<size_t>(m.x.p) * c], 1e-3);
    }
  }
}

TEST(CovariateEm, LatentClassBaselineCodingReachesTheMaximum) {
  check_lca_maximum(simulate_lca(400, 101), 102);
}

TEST(CovariateEm, LatentClassBinaryCodingReachesTheMaximum) {
  lca_problem m = simulate_lca(400, 101);
  m.binary = true;
  m.reference = 1;
  check_lca_maximum(m, 102);
}

// ---- Latent transition model with covariates -----------------------------------------------

TEST(CovariateEm, LatentTransitionWithStatusCovariatesReachesTheMaximum) {
  const lta_problem m = simulate_lta(300, 201);
  const lta_params start = lta_start(m, 202);
  mlworkspace w;
  mlresult_type res;
  error_type err;
  put_lta(m, start, w);
  ASSERT_EQ(run_em_modelfit(w, res, err, 20000, 1e-10, 1), 0) << message(err);
  ASSERT_TRUE(static_cast<bool>(res.converged));

  lta_params ref = start;
  EXPECT_NEAR(res.loglik, lta_em(m, ref), 1e-6);

  const int S = m.ns, T = m.nt;
  lta_params est = lta_estimates(m, w, start);
  EXPECT_NEAR(lta_loglik(m, est), res.loglik, 1e-8);
  auto ll = [&] { return lta_loglik(m, est); };
  for (int j = 0; j < 2; ++j) {
    EXPECT_LT(std::fabs(numeric_derivative(ll, est.delta_beta[j + 2])), 1e-4) << "delta coefficient " << j + 1;
    for (int c = 0; c < S * (T - 1); ++c)
      EXPECT_LT(std::fabs(numeric_derivative(ll, est.tau_beta[c][j + 2])), 1e-4)
          << "tau cell " << c << ", coefficient " << j + 1;
  }
}


// ---- A published fit ----------------------------------------------------------------------

// Four cheating items and grade point average (319 students, 4 without a GPA dropped): the
// established fit's maximum and coefficients, reached from the start of its best run.
// The covariates give each case its own transitions, which the regression M-step reads with
// the pair posteriors: the fit keeps both while it iterates, and a caller that reads no pair
// posteriors gets the same fit, bit for bit, without them at the end. Likewise the
// initial-status regression reads the status posteriors every iteration, and a caller that
// asks for none is left with none (no workspace array, no result copy) and the same fit.
TEST(CovariateEm, TransitionCovariatesKeepTheirPerCaseArrays) {
  const lta_problem m = simulate_lta(300, 201);
  const lta_params start = lta_start(m, 202);
  const int64_t pairs = int64_t{m.n} * m.ns * m.ns * (m.nt - 1);
  const int64_t statuses = int64_t{m.n} * m.ns * m.nt;
  mlworkspace full, lean, stepped, bare;
  mlresult_type with, without, unasked;
  error_type err;
  put_lta(m, start, full);
  put_lta(m, start, lean);
  put_lta(m, start, stepped);
  put_lta(m, start, bare);
  ASSERT_EQ(em_prepare(stepped, err, 5, 1e-10, 1), 0) << message(err);
  EXPECT_FALSE(stepped.post_cls_adj_sta.allocated() || stepped.post_cls_sta.allocated());
  ASSERT_EQ(em_iteration(stepped, err, 1), 0) << message(err);
  EXPECT_EQ(stepped.post_cls_adj_sta.size(), pairs);
  EXPECT_EQ(stepped.post_cls_sta.size(), statuses);
  EXPECT_EQ(stepped.tau_by_kase.rows().size(), pairs);
  EXPECT_EQ(stepped.delta_by_kase.rows().size(), int64_t{m.n} * m.ns);

  ASSERT_EQ(run_em_modelfit(full, with, err, 20000, 1e-10, 1), 0) << message(err);
  ASSERT_EQ(run_em_modelfit(lean, without, err, 20000, 1e-10, 1, {.pairs = false}), 0) << message(err);
  EXPECT_EQ(with.post_cls_adj_sta.size(), pairs);
  EXPECT_FALSE(lean.post_cls_adj_sta.allocated() || without.post_cls_adj_sta.allocated());
  EXPECT_EQ(lean.tau_by_kase.rows().size(), pairs);
  EXPECT_EQ(with.iter, without.iter);
  EXPECT_EQ(with.loglik, without.loglik);
  const auto same = [](const auto& a, const auto& b) {
    return a.size() == b.size() && std::equal(a.data(), a.data() + a.size(), b.data());
  };
  EXPECT_TRUE(same(full.new_tau_beta, lean.new_tau_beta));
  EXPECT_TRUE(same(full.new_delta_beta, lean.new_delta_beta));
  EXPECT_TRUE(same(full.tau_by_kase.rows(), lean.tau_by_kase.rows()));

  ASSERT_EQ(run_em_modelfit(bare, unasked, err, 20000, 1e-10, 1, {.statuses = false}), 0)
      << message(err);
  EXPECT_EQ(full.post_cls_sta.size(), statuses);
  EXPECT_EQ(with.post_cls_sta.size(), statuses);
  EXPECT_FALSE(bare.post_cls_sta.allocated() || unasked.post_cls_sta.allocated());
  EXPECT_EQ(with.iter, unasked.iter);
  const auto bits = [](const auto& a, const auto& b) {
    return a.size() == b.size() &&
           (a.size() == 0 ||
            std::memcmp(a.data(), b.data(), static_cast<size_t>(a.size()) * sizeof(double)) == 0);
  };
  EXPECT_EQ(std::memcmp(&with.loglik, &unasked.loglik, sizeof(double)), 0);
  EXPECT_TRUE(bits(full.new_delta_beta, bare.new_delta_beta));
  EXPECT_TRUE(bits(full.new_tau_beta, bare.new_tau_beta));
  EXPECT_TRUE(bits(full.new_big_rho, bare.new_big_rho));
  EXPECT_TRUE(bits(with.post_cls_adj_sta, unasked.post_cls_adj_sta));
}

TEST(CovariateEm, CheatingDataMatchPublishedCoefficients) {
  const auto [items, gpa] = testdata::read_cheating_with_gpa();
  lca_problem m;
  m.n = static_cast<int>(gpa.size());
  ASSERT_EQ(m.n, 315);
  m.nc = 2;
  m.nrc = {2, 2, 2, 2};
  m.x = design{m.n, 2, std::vector<double>(static_cast<size_t>(m.n) * 2, 1.0)};
  m.y.resize(static_cast<size_t>(m.n) * 4);
  for (int i = 0; i < m.n; ++i) {
    m.x.v[i + static_cast<size_t>(m.n)] = gpa[i];
    for (int j = 0; j < 4; ++j) m.y[i + static_cast<size_t>(m.n) * j] = items[i][j];
  }
  lca_params start;
  start.kmax = 2;
  start.beta.assign(4, 0.0);
  // Probability of answer 1 by item (rows) and class (columns).
  const auto& first = testdata::kCheatingStartRho1;
  start.rho.assign(16, 0.0);
  for (int j = 0; j < 4; ++j)
    for (int c = 0; c < 2; ++c) {
      start.r(j, c, 0, 4, 2) = first[j][c];
      start.r(j, c, 1, 4, 2) = 1.0 - first[j][c];
    }
  mlworkspace w;
  mlresult_type res;
  error_type err;
  put_lca(m, start, w);
  ASSERT_EQ(run_em_modelfit(w, res, err, 5000, 1e-9, 1), 0) << message(err);
  EXPECT_NEAR(res.loglik, -429.638384352136, 1e-6);
  EXPECT_NEAR(w.new_beta(1, 2, 1), 0.1134292114, 1e-3);
  EXPECT_NEAR(w.new_beta(2, 2, 1), -0.8424834941, 1e-3);
  EXPECT_NEAR(w.new_gamma(1, 1), 0.8218931268, 1e-4);
  EXPECT_NEAR(w.new_rho(1, 2, 2, 1), 0.5610633301, 1e-4);
}

// ---- Failures and awkward shapes -------------------------------------------------------------

// Classes that the covariate separates perfectly: the coefficients run away, no regression
// converges in either group, and the fifth miss ends the fit with the driver's suggestion.
TEST(CovariateEm, FifthNonConvergedRegressionEndsTheFit) {
  lca_problem m;
  m.n = 40;
  m.nc = 2;
  m.nrc = {2, 2, 2, 2};
  m.x = design{m.n, 2, std::vector<double>(80, 1.0)};
  m.y.resize(160);
  for (int i = 0; i < m.n; ++i) {
    const bool high = i % 4 < 2;  // both kinds in both groups
    m.x.v[i + 40] = high ? 1.0 + 0.01 * i : -1.0 - 0.01 * i;
    for (int j = 0; j < 4; ++j) m.y[i + 40 * j] = high ? 1 : 2;
  }
  lca_params start;
  start.kmax = 2;
  start.beta.assign(4, 0.0);
  start.rho.assign(16, 0.0);
  for (int j = 0; j < 4; ++j) {
    start.r(j, 0, 0, 4, 2) = start.r(j, 1, 1, 4, 2) = 0.9;
    start.r(j, 0, 1, 4, 2) = start.r(j, 1, 0, 4, 2) = 0.1;
  }
  mlworkspace w;
  mlresult_type res;
  error_type err;
  put_lca(m, start, w, 2);
  ASSERT_EQ(run_em_modelfit(w, res, err, 1000, 1e-8, 1), -1);
  EXPECT_EQ(w.logit_nonconvergence_count, 5);
  const std::string text = message(err);
  // The covariate separates the classes: the regression says it has no finite maximum.
  EXPECT_NE(text.find("Logit model did not converge after 5 attempts.\nThe last: its Newton steps ran out.\n"
              "Could not fit logit model. We suggest\n"
                      "using the BETA PRIOR statement.\nOCCURRED IN: mstep_beta in MOD estimation\n"
                      "The regression of class membership in group 1\n"
                      "runs to an infinite coefficient: at some covariate values the probability of\n"
                      "class 2 heads to 0 (down to "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(").\nOCCURRED IN: mstep_beta in MOD estimation\n"
                      "M-step for BETA failed at iteration "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(".\nCould not fit logit model. We suggest\nusing the BETA PRIOR statement.\n"
                      "OCCURRED IN: run_em_modelfit in MOD estimation"),
            std::string::npos)
      << text;
}

// Every kind of transition row at once: all free, a fixed next status beside a free reference,
// in two groups over three times with three statuses.
TEST(CovariateEm, MixedTransitionRowsInTwoGroups) {
  const lta_problem m = simulate_lta(600, 301, 3);
  lta_params start = lta_start(m, 302);
  const int S = 3, I = static_cast<int>(m.nrs.size());
  // Item probabilities of the simulation: the fit stays away from empty transitions.
  for (int t = 0; t < m.nt; ++t)
    for (int s = 0; s < S; ++s)
      for (int j = 0; j < I; ++j)
        for (int k = 0; k < m.nrs[j]; ++k) start.rho[start.ri(j, s, k, t, I, S)] = separated_row(s, j, m.nrs[j])[k];
  auto at = [](int s_to, int s_from, int t, int g) { return s_to + S * (s_from + S * (t + 2 * g)); };
  std::vector<int32_t> codes(S * S * 2 * 2, 1);
  std::vector<double> tau0(codes.size(), 1.0 / 3.0);
  codes[at(2, 1, 0, 0)] = 0;  // group 1, t 1, row 2: status 3 fixed
  tau0[at(2, 1, 0, 0)] = 0.1;
  tau0[at(0, 1, 0, 0)] = tau0[at(1, 1, 0, 0)] = 0.45;
  codes[at(1, 0, 1, 1)] = 0;  // group 2, t 2, row 1: status 2 fixed
  tau0[at(1, 0, 1, 1)] = 0.2;
  tau0[at(0, 0, 1, 1)] = tau0[at(2, 0, 1, 1)] = 0.4;
  mlworkspace w;
  mlresult_type res;
  error_type err;
  put_lta(m, start, w, 2, codes, tau0);
  ASSERT_EQ(run_em_modelfit(w, res, err, 300, 1e-6, 2), 0) << message(err);
  EXPECT_TRUE(std::isfinite(res.loglik));
  EXPECT_NEAR(w.new_tau(3, 2, 1, 1, 1), 0.1, 1e-14);
  EXPECT_NEAR(w.new_tau(2, 1, 2, 1, 2), 0.2, 1e-14);
  for (int i = 1; i <= m.n; ++i)
    for (int t = 1; t <= 2; ++t)
      for (int r = 1; r <= S; ++r) {
        double sum = 0.0;
        for (int s = 1; s <= S; ++s) sum += w.tau_by_kase(i, s, r, t, 1);
        ASSERT_NEAR(sum, 1.0, 1e-12);
      }
}

// ---- Item cells at 0 in a model with covariates ----------------------------------------------

constexpr double kLeast = std::numeric_limits<double>::denorm_min();

// Cell (j, c, k) at `level`, its row's largest cell given what it had.
lca_params lca_cell_at(const lca_problem& m, lca_params th, int j, int c, int k, double level) {
  const int J = static_cast<int>(m.nrc.size());
  int l = k == 0 ? 1 : 0;
  for (int q = 0; q < m.nrc[j]; ++q)
    if (q != k && th.r(j, c, q, J, m.nc) > th.r(j, c, l, J, m.nc)) l = q;
  th.r(j, c, l, J, m.nc) += th.r(j, c, k, J, m.nc) - level;
  th.r(j, c, k, J, m.nc) = level;
  return th;
}

// An item-response prior: its values in the layout of lca_params::rho and one weight for all.
struct rho_prior {
  std::vector<double> values;
  double ess = 0.0;
  // The log of the prior density, up to a constant: what the fit adds to the log-likelihood.
  double log_density(const lca_params& th) const {
    double v = 0.0;
    for (size_t e = 0; e < values.size(); ++e)
      if (values[e] > 0.0) v += ess * values[e] * std::log(th.rho[e]);
    return v;
  }
};

// Along the move of mass into each item cell below 1e-7 from its row's largest cell, the
// brute-force log-likelihood may not rise; the coefficients' derivatives vanish.
void expect_no_rising_direction(const lca_problem& m, lca_params est, const rho_prior* prior) {
  const int J = static_cast<int>(m.nrc.size());
  auto objective = [&](const lca_params& th) {
    return lca_loglik(m, th) + (prior != nullptr ? prior->log_density(th) : 0.0);
  };
  const double h = 1e-7, here = objective(est);
  for (int j = 0; j < J; ++j)
    for (int c = 0; c < m.nc; ++c)
      for (int k = 0; k < m.nrc[j]; ++k) {
        if (!(est.r(j, c, k, J, m.nc) < 1e-7)) continue;
        const lca_params moved = lca_cell_at(m, est, j, c, k, est.r(j, c, k, J, m.nc) + h);
        EXPECT_LE((objective(moved) - here) / h, 1e-3) << "item " << j + 1 << ", class " << c + 1
                                                          << ", category " << k + 1;
      }
  for (size_t b = static_cast<size_t>(m.x.p); b < est.beta.size(); ++b)
    EXPECT_LT(std::fabs(numeric_derivative([&] { return objective(est); }, est.beta[b])), 1e-4)
        << "coefficient " << b + 1;
}

struct lca_fit {
  mlresult_type res;
  lca_params est;
  mlworkspace w;
};

void fit_lca_from(const lca_problem& m, const lca_params& start, lca_fit& f, const rho_prior* prior = nullptr) {
  error_type err;
  put_lca(m, start, f.w);
  if (prior != nullptr) {
    param::param_type* p = nullptr;
    ASSERT_EQ(get_param(p, f.w, err), 0);
    const int J = static_cast<int>(m.nrc.size());
    const std::vector<double> ess(static_cast<size_t>(J) * m.nc, prior->ess);
    ASSERT_EQ(param::put_rho_prior(av<double, 4>(prior->values, {J, m.nc, start.kmax, 1}), *p, err), 0) << message(err);
    ASSERT_EQ(param::put_rho_prior_ess(av<double, 3>(ess, {J, m.nc, 1}), *p, err), 0) << message(err);
  }
  ASSERT_EQ(run_em_modelfit(f.w, f.res, err, 20000, 1e-10, 2), 0) << message(err);
  ASSERT_TRUE(static_cast<bool>(f.res.converged));
  f.est = lca_estimates(m, f.w);
}

// A free item cell whose maximum lies inside, started at the least positive double: the first
// E-step rounds its numerator to 0 and the iterations hold it at exactly 0, a point where a
// direction still rises. The fit must leave it and reach the maximum the fit started there does:
// of the likelihood, and under an item-response prior that gives the cell nothing (so that the
// penalised update can hold it at 0 as well) of the posterior.
TEST(CovariateEm, ItemCellTakenToZeroLeavesItForTheMaximum) {
  const lca_problem m = simulate_lca(400, 101);
  const int J = static_cast<int>(m.nrc.size());
  for (bool with_prior : {false, true}) {
    SCOPED_TRACE(with_prior ? "with a prior" : "without a prior");
    const lca_params start = lca_start(m, 102);
    rho_prior prior{std::vector<double>(start.rho.size(), 0.0), 3.0};
    for (int j = 0; j < J; ++j)
      for (int c = 0; c < m.nc; ++c)
        for (int k = 0; k < m.nrc[j]; ++k) prior.values[j + J * (c + m.nc * static_cast<size_t>(k))] = 1.0 / m.nrc[j];
    const rho_prior* on = with_prior ? &prior : nullptr;
    lca_fit first, at_max;
    fit_lca_from(m, start, first, on);
    fit_lca_from(m, first.est, at_max, on);
    // Class 1's smallest cell of item 3.
    int k = 0;
    for (int q = 1; q < m.nrc[2]; ++q)
      if (at_max.est.r(2, 0, q, J, m.nc) < at_max.est.r(2, 0, k, J, m.nc)) k = q;
    ASSERT_GT(at_max.est.r(2, 0, k, J, m.nc), 0.05);
    if (with_prior) {
      // The prior gives the cell nothing and its row's others what it had.
      prior.values[2 + J * (0 + m.nc * static_cast<size_t>(k))] = 0.0;
      for (int q = 0; q < m.nrc[2]; ++q)
        if (q != k) prior.values[2 + J * (0 + m.nc * static_cast<size_t>(q))] = 1.0 / (m.nrc[2] - 1);
      fit_lca_from(m, start, first, on);
      fit_lca_from(m, first.est, at_max, on);
    }
    // From the least positive double, and from exactly 0 (a START= of 0, as OUTPARAM= of a fit
    // that put the cell there writes it).
    for (const double level : {kLeast, 0.0}) {
      lca_fit from_zero;
      fit_lca_from(m, lca_cell_at(m, at_max.est, 2, 0, k, level), from_zero, on);
      EXPECT_NEAR(from_zero.res.loglik, at_max.res.loglik, 1e-8);
      for (size_t e = 0; e < at_max.est.rho.size(); ++e) EXPECT_NEAR(from_zero.est.rho[e], at_max.est.rho[e], 1e-6);
      for (size_t e = 0; e < at_max.est.beta.size(); ++e) EXPECT_NEAR(from_zero.est.beta[e], at_max.est.beta[e], 1e-5);
      EXPECT_NEAR(lca_loglik(m, from_zero.est), from_zero.res.loglik, 1e-8);
      expect_no_rising_direction(m, from_zero.est, on);
    }
  }
}

template <class T, int R>
void expect_same_bits(const dynamic_array<T, R>& a, const dynamic_array<T, R>& b, const char* what) {
  ASSERT_EQ(a.allocated(), b.allocated()) << what;
  if (!a.allocated()) return;
  ASSERT_EQ(a.size(), b.size()) << what;
  EXPECT_EQ(std::memcmp(a.data(), b.data(), sizeof(T) * static_cast<size_t>(a.size())), 0) << what;
}

// A category nobody answers has its maximum at 0 in every class. Started at the least positive
// double, the iterations put it at 0 and the probe finds no rise; the fit must then be, bit for
// bit, the one started with the category at exactly 0 (probed from the start, with no rise).
TEST(CovariateEm, ProbeThatFindsNoRiseLeavesTheFitAsItWas) {
  for (bool binary : {false, true}) {
    lca_problem m = simulate_lca(300, 111);
    m.binary = binary;
    m.nrc[3] = 3;
    const int J = static_cast<int>(m.nrc.size());
    lca_params kept = lca_start(m, 112), probed;
    for (int c = 0; c < m.nc; ++c) kept = lca_cell_at(m, kept, 3, c, 2, 0.0);
    probed = kept;
    for (int c = 0; c < m.nc; ++c) probed.r(3, c, 2, J, m.nc) = kLeast;
    lca_fit a, b;
    fit_lca_from(m, kept, a);
    fit_lca_from(m, probed, b);
    EXPECT_EQ(b.est.r(3, 0, 2, J, m.nc), 0.0);
    EXPECT_EQ(a.res.iter, b.res.iter);
    EXPECT_EQ(std::memcmp(&a.res.loglik, &b.res.loglik, sizeof(double)), 0);
    EXPECT_EQ(std::memcmp(&a.res.max_abs_diff, &b.res.max_abs_diff, sizeof(double)), 0);
    EXPECT_EQ(std::memcmp(&a.res.mean_abs_diff, &b.res.mean_abs_diff, sizeof(double)), 0);
    expect_same_bits(a.res.llvec, b.res.llvec, "llvec");
    expect_same_bits(a.w.new_rho, b.w.new_rho, "rho");
    expect_same_bits(a.w.new_beta, b.w.new_beta, "beta");
    expect_same_bits(a.w.new_gamma, b.w.new_gamma, "gamma");
    ASSERT_NE(a.w.gamma_by_kase.data(), nullptr);
    EXPECT_EQ(std::memcmp(a.w.gamma_by_kase.data(), b.w.gamma_by_kase.data(), sizeof(double) * static_cast<size_t>(m.n * m.nc)), 0);
    expect_same_bits(a.w.post_cls, b.w.post_cls, "posteriors");
    EXPECT_EQ(a.w.logit_nonconvergence_count, b.w.logit_nonconvergence_count);
  }
}

// A latent transition model whose initial statuses and transitions both have a covariate, an
// item cell of time 2 whose maximum lies inside started at the least positive double (which the
// E-step reads as its floor, so that the iterations move it): the fit reaches the maximum.
TEST(CovariateEm, StatusItemCellNextToZeroLeavesItForTheMaximum) {
  const lta_problem m = simulate_lta(300, 201);
  const int I = static_cast<int>(m.nrs.size()), S = m.ns;
  const lta_params start = lta_start(m, 202);
  auto fit = [&](const lta_params& from, mlresult_type& res, lta_params& est) {
    mlworkspace w;
    error_type err;
    put_lta(m, from, w);
    ASSERT_EQ(run_em_modelfit(w, res, err, 20000, 1e-10, 1), 0) << message(err);
    ASSERT_TRUE(static_cast<bool>(res.converged));
    est = lta_estimates(m, w, from);
  };
  mlresult_type first, at_max, from_zero;
  lta_params best, est_max, est;
  fit(start, first, best);
  fit(best, at_max, est_max);
  // Status 1's smallest cell of item 3 at time 2, its mass to the row's largest.
  const int j = 2, s = 0, t = 1;
  int k = 0, l = 0;
  for (int q = 1; q < m.nrs[j]; ++q) {
    if (est_max.rho[est_max.ri(j, s, q, t, I, S)] < est_max.rho[est_max.ri(j, s, k, t, I, S)]) k = q;
    if (est_max.rho[est_max.ri(j, s, q, t, I, S)] > est_max.rho[est_max.ri(j, s, l, t, I, S)]) l = q;
  }
  ASSERT_GT(est_max.rho[est_max.ri(j, s, k, t, I, S)], 0.05);
  lta_params near = est_max;
  near.rho[near.ri(j, s, l, t, I, S)] += near.rho[near.ri(j, s, k, t, I, S)];
  near.rho[near.ri(j, s, k, t, I, S)] = kLeast;
  fit(near, from_zero, est);
  EXPECT_NEAR(from_zero.loglik, at_max.loglik, 1e-8);
  EXPECT_NEAR(lta_loglik(m, est), from_zero.loglik, 1e-8);
  for (size_t e = 0; e < est.rho.size(); ++e) EXPECT_NEAR(est.rho[e], est_max.rho[e], 1e-6);
  // No cell of the fit next to 0 rises when its row's largest cell gives it mass.
  const double h = 1e-7, here = lta_loglik(m, est);
  for (int tt = 0; tt < m.nt; ++tt)
    for (int ss = 0; ss < S; ++ss)
      for (int jj = 0; jj < I; ++jj) {
        int big = 0;
        for (int q = 1; q < m.nrs[jj]; ++q)
          if (est.rho[est.ri(jj, ss, q, tt, I, S)] > est.rho[est.ri(jj, ss, big, tt, I, S)]) big = q;
        for (int q = 0; q < m.nrs[jj]; ++q) {
          if (!(est.rho[est.ri(jj, ss, q, tt, I, S)] < 1e-7)) continue;
          lta_params moved = est;
          moved.rho[moved.ri(jj, ss, q, tt, I, S)] += h;
          moved.rho[moved.ri(jj, ss, big, tt, I, S)] -= h;
          EXPECT_LE((lta_loglik(m, moved) - here) / h, 1e-3) << "item " << jj + 1 << ", status " << ss + 1;
        }
      }
  auto ll = [&] { return lta_loglik(m, est); };
  for (int q = 0; q < 2; ++q) {
    EXPECT_LT(std::fabs(numeric_derivative(ll, est.delta_beta[q + 2])), 1e-4);
    for (size_t c = 0; c < est.tau_beta.size(); ++c)
      EXPECT_LT(std::fabs(numeric_derivative(ll, est.tau_beta[c][q + 2])), 1e-4);
  }
}

// The rolled-back probe in a latent transition model with both regressions: a category nobody
// answers, at the least positive double at every status and time, against the fit with it at
// exactly 0; every per-case array and posterior the finish and the judge read is the same.
TEST(CovariateEm, StatusProbeThatFindsNoRiseLeavesTheFitAsItWas) {
  lta_problem m = simulate_lta(300, 201);
  m.nrs[3] = 3;
  const int I = static_cast<int>(m.nrs.size()), S = m.ns;
  lta_params kept = lta_start(m, 202);
  for (int t = 0; t < m.nt; ++t)
    for (int s = 0; s < S; ++s) {
      kept.rho[kept.ri(3, s, 0, t, I, S)] += kept.rho[kept.ri(3, s, 2, t, I, S)];
      kept.rho[kept.ri(3, s, 2, t, I, S)] = 0.0;
    }
  lta_params probed = kept;
  for (int t = 0; t < m.nt; ++t)
    for (int s = 0; s < S; ++s) probed.rho[probed.ri(3, s, 2, t, I, S)] = kLeast;
  mlworkspace a, b;
  mlresult_type ra, rb;
  error_type err;
  put_lta(m, kept, a);
  ASSERT_EQ(run_em_modelfit(a, ra, err, 20000, 1e-10, 1), 0) << message(err);
  put_lta(m, probed, b);
  ASSERT_EQ(run_em_modelfit(b, rb, err, 20000, 1e-10, 1), 0) << message(err);
  ASSERT_TRUE(static_cast<bool>(rb.converged));
  EXPECT_EQ(b.new_big_rho(4, 1, 3, 2, 1, 1), 0.0);
  EXPECT_EQ(ra.iter, rb.iter);
  EXPECT_EQ(std::memcmp(&ra.loglik, &rb.loglik, sizeof(double)), 0);
  EXPECT_EQ(std::memcmp(&ra.max_abs_diff, &rb.max_abs_diff, sizeof(double)), 0);
  expect_same_bits(ra.llvec, rb.llvec, "llvec");
  expect_same_bits(a.new_big_rho, b.new_big_rho, "item probabilities");
  expect_same_bits(a.new_delta_beta, b.new_delta_beta, "initial-status coefficients");
  expect_same_bits(a.new_tau_beta, b.new_tau_beta, "transition coefficients");
  expect_same_bits(a.new_delta, b.new_delta, "initial statuses");
  expect_same_bits(a.delta_by_kase.rows(), b.delta_by_kase.rows(), "initial statuses by case");
  expect_same_bits(a.tau_by_kase.rows(), b.tau_by_kase.rows(), "transitions by case");
  expect_same_bits(a.post_cls_sta, b.post_cls_sta, "status posteriors");
  expect_same_bits(a.post_cls_adj_sta, b.post_cls_adj_sta, "pair posteriors");
}

// The probe's restore where it moves the posteriors: category 3 of item 3 at time 2 is left
// only to subjects whose other answers then are those status 1 favours, so that the maximum
// takes status 2's share of it to 0, while the subjects who give it keep some chance of status 2.
// Probed there, it moves every posterior, the pairs' that the transition regressions read among
// them; finding no rise, the check must leave everything the last iteration left, bit for bit.
TEST(CovariateEm, ProbeInACategorySomeoneAnswersLeavesThePosteriorsAsTheyWere) {
  lta_problem m = simulate_lta(300, 201);
  const int I = static_cast<int>(m.nrs.size()), S = m.ns;
  // Time 2's answers: item 3's category 3 (status 1's favourite) stays only beside status 1's
  // favourites of the other items (categories 1, 2 and 2), and becomes category 1 elsewhere.
  for (int i = 0; i < m.n; ++i) {
    int& y = m.y[i + static_cast<size_t>(m.n) * (2 + I)];
    const bool first = m.item(i, 0, 1) == 1 && m.item(i, 1, 1) == 2 && m.item(i, 3, 1) == 2;
    if (y == 3 && !first) y = 1;
  }
  mlworkspace fitted;
  mlresult_type res;
  error_type err;
  const lta_params start = lta_start(m, 202);
  put_lta(m, start, fitted);
  ASSERT_EQ(run_em_modelfit(fitted, res, err, 200000, 1e-12, 1), 0) << message(err);
  lta_params at = lta_estimates(m, fitted, start);
  // The status that does not favour category 3 has it next to 0; at 0, its row's largest cell
  // taking what it had.
  int s = 0;
  for (int q = 1; q < S; ++q)
    if (at.rho[at.ri(2, q, 2, 1, I, S)] < at.rho[at.ri(2, s, 2, 1, I, S)]) s = q;
  ASSERT_LT(at.rho[at.ri(2, s, 2, 1, I, S)], 1e-7);
  int big = 0;
  for (int k = 1; k < m.nrs[2]; ++k)
    if (at.rho[at.ri(2, s, k, 1, I, S)] > at.rho[at.ri(2, s, big, 1, I, S)]) big = k;
  at.rho[at.ri(2, s, big, 1, I, S)] += at.rho[at.ri(2, s, 2, 1, I, S)];
  at.rho[at.ri(2, s, 2, 1, I, S)] = 0.0;
  int answered = 0;
  for (int i = 0; i < m.n; ++i) answered += m.item(i, 2, 1) == 3;
  ASSERT_GT(answered, 0);

  mlworkspace w;
  put_lta(m, at, w);
  ASSERT_EQ(em_prepare(w, err, 1000, 1e-6, 1), 0) << message(err);
  for (w.iter = 1;; ++w.iter) {
    ASSERT_EQ(em_iteration(w, err, w.iter), 0) << message(err);
    if (w.max_abs_diff <= w.criterion || w.iter > 100) break;
  }
  ASSERT_LE(w.max_abs_diff, w.criterion);
  ASSERT_EQ(w.new_big_rho(3, s + 1, 3, 2, 1, 1), 0.0);
  const auto state = [&]() -> std::vector<std::vector<double>> {
    const auto bits = [](const auto& a) { return std::vector<double>(a.data(), a.data() + a.size()); };
    return {bits(w.post_cls_adj_sta),  bits(w.post_cls_sta),      bits(w.new_big_rho),
            bits(w.old_big_rho),       bits(w.new_tau_beta),      bits(w.new_delta_beta),
            bits(w.tau_by_kase.rows()), bits(w.delta_by_kase.rows()), {w.loglik, w.max_abs_diff}};
  };
  const std::vector<std::vector<double>> before = state();
  near_zero_watch watch;
  bool stop = true;
  ASSERT_EQ(near_zero_check(w, watch, stop, err), 0) << message(err);
  EXPECT_TRUE(stop);
  const std::vector<std::vector<double>> after = state();
  const char* names[] = {"pair posteriors", "status posteriors", "item probabilities", "old item probabilities",
                         "transition coefficients", "initial-status coefficients", "transitions by case",
                         "initial statuses by case", "log-likelihood and change"};
  for (size_t e = 0; e < before.size(); ++e) {
    ASSERT_EQ(before[e].size(), after[e].size()) << names[e];
    ASSERT_FALSE(before[e].empty()) << names[e];
    EXPECT_EQ(std::memcmp(before[e].data(), after[e].data(), sizeof(double) * before[e].size()), 0) << names[e];
  }
}

}  // namespace
}  // namespace zoq::estimation
