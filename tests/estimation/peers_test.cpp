// Real data sets fitted by established packages (tests/data/peers, made by
// tools/peers_to_text.py): the best of a few dozen random starts reaches their maximum
// log-likelihood and estimates, and from their recorded start our EM needs the same number of
// iterations under the same stopping rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <string>
#include <vector>

#include "core/model/param.h"
#include "tests/estimation/em_fixtures.h"
#include "tests/estimation/peer_case.h"

namespace zoq::emtest {
namespace {

using estimation::mlresult_type;
using estimation::mlworkspace;

using peers::peer_case;
using peers::read_peer_case;

// The problem, with identical rows merged into frequencies when `aggregate` is set.
ref_problem make_problem(const peer_case& p, bool aggregate) {
  ref_problem m;
  // With `lta` set, the items become status items with `latent` statuses over `times` occasions,
  // and `brho_eq_time` holds their probabilities equal at every time. Otherwise they are class
  // items with `latent` classes.
  if (p.lta) {
    m.ni = static_cast<int>(p.ncat.size());
    m.nrs = p.ncat;
    m.ns = p.latent;
    m.nt = p.times;
    m.brho_eq_time = true;
  } else {
    m.nci = static_cast<int>(p.ncat.size());
    m.nrc = p.ncat;
    m.nc = p.latent;
  }
  // Without aggregation, every row keeps weight 1 and stays in file order.
  std::vector<std::vector<int>> rows = p.rows;
  std::vector<double> w(rows.size(), 1.0);
  // The map keyed by the answer vector counts duplicates, and its iteration returns rows in
  // lexicographic order. For example, {1,2},{2,1},{1,2} become {1,2} with weight 2 and {2,1} with
  // weight 1.
  if (aggregate) {
    std::map<std::vector<int>, double> count;
    for (const auto& r : p.rows) count[r] += 1.0;
    rows.clear();
    w.clear();
    for (const auto& [r, c] : count) {
      rows.push_back(r);
      w.push_back(c);
    }
  }
  // `y` is column-major: answer c of case i sits at i + nkase·c. With 3 rows, case 2's second
  // answer is at 2 + 3·1 = 5.
  m.nkase = static_cast<int>(rows.size());
  m.y.assign(rows.size() * static_cast<size_t>(m.ncol()), 0);
  for (size_t i = 0; i < rows.size(); ++i)
    for (int c = 0; c < m.ncol(); ++c) m.y[i + rows.size() * static_cast<size_t>(c)] = rows[i][static_cast<size_t>(c)];
  // Every case goes in group 1 (1-based), so only group 0 of each family is filled by
  // `make_params`.
  m.group.assign(rows.size(), 1);
  m.w = w;
  return m;
}

ref_params make_params(const ref_problem& m, const peer_case& p, const std::vector<double>& prev,
                       const std::vector<std::vector<std::vector<double>>>& rho,
                       const std::vector<std::vector<std::vector<double>>>& tau) {
  // These defaults are overwritten below for the family the case fits.
  ref_params r;
  r.gamma.assign(m.n_gamma(), 1.0);
  r.rho.assign(m.n_rho(), 0.0);
  r.delta.assign(m.n_delta(), 1.0);
  r.tau.assign(m.n_tau(), 0.0);
  r.brho.assign(m.n_brho(), 0.0);
  if (!p.lta) {
    // `rho` is read as [item][class][category] and stored in group 0 only.
    r.gamma = prev;
    for (int j = 0; j < m.nci; ++j)
      for (int c = 0; c < m.nc; ++c)
        for (int k = 0; k < m.nrc[static_cast<size_t>(j)]; ++k) r.rho[m.ri(j, c, k, 0)] = rho[static_cast<size_t>(j)][static_cast<size_t>(c)][static_cast<size_t>(k)];
  } else {
    r.delta = prev;
    // `tau[t][a][b]` is the move from status a at t to status b at t+1, which `ti` takes in the
    // order (b, a, t).
    for (int t = 0; t + 1 < m.nt; ++t)
      for (int a = 0; a < m.ns; ++a)
        for (int b = 0; b < m.ns; ++b) r.tau[m.ti(b, a, t, 0, 0)] = tau[static_cast<size_t>(t)][static_cast<size_t>(a)][static_cast<size_t>(b)];
    // The same item probabilities are written at every time, matching `brho_eq_time` from
    // `make_problem`.
    for (int t = 0; t < m.nt; ++t)
      for (int i = 0; i < m.ni; ++i)
        for (int s = 0; s < m.ns; ++s)
          for (int k = 0; k < m.nrs[static_cast<size_t>(i)]; ++k)
            r.brho[m.bi(i, s, k, t, 0, 0)] = rho[static_cast<size_t>(i)][static_cast<size_t>(s)][static_cast<size_t>(k)];
  }
  return r;
}

// Largest difference after putting the fitted classes in the published order (decreasing
// prevalence).
double compare_sorted(const ref_problem& m, const ref_params& fit, const ref_params& pub) {
  // Class items mean a class model compared over `nc` classes; otherwise statuses are compared
  // over `ns`.
  const int nl = m.nci > 0 ? m.nc : m.ns;
  const std::vector<double>& prev = m.nci > 0 ? fit.gamma : fit.delta;
  std::vector<int> order(static_cast<size_t>(nl));
  std::iota(order.begin(), order.end(), 0);
  // `order[l]` is the fitted class with the l-th largest prevalence. For example, gamma {0.2, 0.5,
  // 0.3} gives order {1, 2, 0}, so fitted class 1 is compared with published class 0.
  std::sort(order.begin(), order.end(), [&](int a, int b) { return prev[static_cast<size_t>(a)] > prev[static_cast<size_t>(b)]; });
  double d = 0.0;
  for (int l = 0; l < nl; ++l) {
    const int o = order[static_cast<size_t>(l)];
    if (m.nci > 0) {
      d = std::max(d, std::fabs(fit.gamma[m.gi(o, 0)] - pub.gamma[m.gi(l, 0)]));
      for (int j = 0; j < m.nci; ++j)
        for (int k = 0; k < m.nrc[static_cast<size_t>(j)]; ++k)
          d = std::max(d, std::fabs(fit.rho[m.ri(j, o, k, 0)] - pub.rho[m.ri(j, l, k, 0)]));
    } else {
      // Item probabilities are compared at time 0 only, since `brho_eq_time` repeats them at the
      // other times.
      d = std::max(d, std::fabs(fit.delta[m.di(o, 0, 0)] - pub.delta[m.di(l, 0, 0)]));
      for (int i = 0; i < m.ni; ++i)
        for (int k = 0; k < m.nrs[static_cast<size_t>(i)]; ++k)
          d = std::max(d, std::fabs(fit.brho[m.bi(i, o, k, 0, 0, 0)] - pub.brho[m.bi(i, l, k, 0, 0, 0)]));
      // A transition is relabelled at both ends: fitted `order[a]` to `order[b]` against published
      // a to b.
      for (int t = 0; t + 1 < m.nt; ++t)
        for (int a = 0; a < m.ns; ++a)
          for (int b = 0; b < m.ns; ++b)
            d = std::max(d, std::fabs(fit.tau[m.ti(order[static_cast<size_t>(b)], order[static_cast<size_t>(a)], t, 0, 0)] - pub.tau[m.ti(b, a, t, 0, 0)]));
    }
  }
  return d;
}

// `random_starts` is read only by PeersRandom, and `aggregate` chooses whether duplicate rows are
// merged.
struct peers_param {
  const char* name;
  bool aggregate;
  int random_starts;
};

class PeersStart : public ::testing::TestWithParam<peers_param> {};
class PeersRandom : public ::testing::TestWithParam<peers_param> {};

TEST_P(PeersStart, PublishedStartNeedsThePublishedIterations) {
  const peer_case p = read_peer_case(GetParam().name);
  const ref_problem m = make_problem(p, GetParam().aggregate);
  const ref_params start = make_params(m, p, p.start_prev, p.start_rho, p.start_tau);
  mlworkspace w;
  put_fixture(m, start, w);
  mlresult_type res;
  error_type err;
  // A nonzero return fails the test at once and prints the library's error message.
  ASSERT_EQ(estimation::run_em_modelfit(w, res, err, 5000, 1e-6, 2), 0) << get_error_message(err, "UNIX");
  EXPECT_TRUE(static_cast<bool>(res.converged));
  // The start is printed to ten digits, which may move the stopping iteration by one or two.
  // With missing answers the recorded run credited only the answered cases in its item update,
  // a different path to the same maximum, so only the complete-data counts are comparable.
  if (std::none_of(m.y.begin(), m.y.end(), [](int v) { return v == 0; })) {
    EXPECT_NEAR(res.iter, p.start_iterations, 2);
  }
  // The log-likelihood is checked whether or not the answers are complete.
  EXPECT_NEAR(res.loglik, p.start_loglik, 1e-6);
}

TEST_P(PeersRandom, BestOfRandomStartsReachesThePublishedMaximum) {
#if defined(ZOQ_SANITIZE)
  // Unaggregated data keep every row, so those cases are skipped under the sanitizers.
  if (!GetParam().aggregate)
    GTEST_SKIP() << "too slow under the sanitizers; run by the optimised build";
#endif
  const peer_case p = read_peer_case(GetParam().name);
  const ref_problem m = make_problem(p, GetParam().aggregate);
  // This start only sets up the workspace, and each random start replaces its values.
  ref_params start = make_params(m, p, p.start_prev, p.start_rho, p.start_tau);
  const ref_params pub = make_params(m, p, p.prev, p.rho, p.tau);
  mlworkspace w;
  put_fixture(m, start, w);
  error_type err;
  param::param_type* par = nullptr;
  // The loop writes each start through `par` and then fits `w`, relying on `par` addressing the
  // workspace's parameters.
  ASSERT_EQ(estimation::get_param(par, w, err), 0);
  double best = -HUGE_VAL;
  ref_params best_est;
  for (int r = 0; r < GetParam().random_starts; ++r) {
    // Prevalences reset to uniform for each start, with 1-based indices. For example, 3 classes
    // give 1/3 each.
    for (int64_t c = 1; c <= m.nc; ++c) par->gamma(c, 1) = 1.0 / m.nc;
    // The seeds differ per start but are fixed, so the run is repeatable.
    ASSERT_EQ(param::run_random_rho_startvals(*par, err, 1000 + r, 7 + 3 * r), 0) << get_error_message(err, "UNIX");
    mlresult_type res;
    ASSERT_EQ(estimation::run_em_modelfit(w, res, err, 3000, 1e-6, 2), 0) << get_error_message(err, "UNIX");
    // Because `best` starts at -HUGE_VAL, the first start is always kept.
    if (res.loglik > best) {
      best = res.loglik;
      best_est = fitted_params(m, w);
    }
  }
  // Polish the best start.
  put_fixture(m, best_est, w);
  mlresult_type res;
  // The tighter tolerance (1e-10) and larger iteration cap let the estimates settle to the 1e-4
  // compared below.
  ASSERT_EQ(estimation::run_em_modelfit(w, res, err, 20000, 1e-10, 2), 0) << get_error_message(err, "UNIX");
  EXPECT_NEAR(res.loglik, p.loglik, 1e-6);
  EXPECT_LE(compare_sorted(m, fitted_params(m, w), pub), 1e-4);
}

// Test names come from the case names, so these must hold only letters, digits and underscores.
auto case_name = [](const auto& info) { return std::string(info.param.name); };
INSTANTIATE_TEST_SUITE_P(Data, PeersStart,
                         ::testing::Values(peers_param{"carcinoma_c3", true, 0},
                                           peers_param{"gss82_c3", true, 0},
                                           peers_param{"election_c3_fiml", false, 0},
                                           peers_param{"lta_sim3", true, 0}),
                         case_name);
// `lta_sim3` has no random-start case here; PeersLta below checks its estimates from the recorded
// start.
INSTANTIATE_TEST_SUITE_P(Data, PeersRandom,
                         ::testing::Values(peers_param{"carcinoma_c3", true, 30},
                                           peers_param{"gss82_c3", true, 30},
                                           peers_param{"election_c3_fiml", false, 24}),
                         case_name);

TEST(PeersLta, FromThePublishedStartReachesThePublishedEstimates) {
  const peer_case p = read_peer_case("lta_sim3");
  const ref_problem m = make_problem(p, true);
  mlworkspace w;
  put_fixture(m, make_params(m, p, p.start_prev, p.start_rho, p.start_tau), w);
  mlresult_type res;
  error_type err;
  // The same polishing settings as PeersRandom, applied to the recorded start.
  ASSERT_EQ(estimation::run_em_modelfit(w, res, err, 20000, 1e-10, 2), 0) << get_error_message(err, "UNIX");
  EXPECT_NEAR(res.loglik, p.loglik, 1e-6);
  EXPECT_LE(compare_sorted(m, fitted_params(m, w), make_params(m, p, p.prev, p.rho, p.tau)), 1e-4);
}

}  // namespace
}  // namespace zoq::emtest
