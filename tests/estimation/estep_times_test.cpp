// E-step of models with times against an enumeration of every class and status sequence that
// reads the same workspace arrays (per-case class, initial-status and transition
// probabilities, as covariates make them); a log-space forward recursion for sequences too long
// to enumerate; the team size; the failure and scratch contracts.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "core/estimation/pass/kernels.h"
#include "tests/estimation/covariate_workspace.h"
#include "tests/estimation/em_fixtures.h"

namespace zoq::emtest {
namespace {

using estimation::mlworkspace;

struct enumerated {
  double loglik = 0.0;
  std::vector<double> cls, sta, adj;  // the layouts of post_cls, post_cls_sta, post_cls_adj_sta
};

// Emission of status s at time t (1-based) for case i in class c: the answered status items.
double emission(const mlworkspace& w, int i, int c, int s, int t) {
  double v = 1.0;
  for (int it = 1; it <= w.ni; ++it) {
    const int k = w.siy(i, it, t);
    if (k > 0) v *= w.old_big_rho(it, s, k, t, c, w.strata(i));
  }
  return v;
}

// Every class and status sequence of every case, from the workspace's per-case arrays.
enumerated enumerate(const mlworkspace& w) {
  const int n = w.nkase, nc = w.nc, ns = w.ns, nt = w.nt;
  enumerated r;
  r.cls.assign(static_cast<size_t>(n * nc), 0.0);
  r.sta.assign(static_cast<size_t>(n * nc * ns * nt), 0.0);
  r.adj.assign(static_cast<size_t>(n * nc * ns * ns * (nt - 1)), 0.0);
  long nseq = 1;
  for (int t = 0; t < nt; ++t) nseq *= ns;
  std::vector<int> seq(static_cast<size_t>(nt) + 1);
  std::vector<double> lik(static_cast<size_t>(nc * nseq));
  auto decode = [&](long q) {
    for (int t = 1; t <= nt; ++t, q /= ns) seq[static_cast<size_t>(t)] = static_cast<int>(q % ns) + 1;
  };
  for (int i = 1; i <= n; ++i) {
    double total = 0.0;
    for (int c = 1; c <= nc; ++c) {
      double part = w.gamma_by_kase(i, c);
      for (int j = 1; j <= w.nci; ++j) {
        const int k = w.ciy(i, j);
        if (k > 0) part *= w.old_rho(j, c, k, w.strata(i));
      }
      for (long q = 0; q < nseq; ++q) {
        decode(q);
        double v = part * w.delta_by_kase(i, seq[1], c) * emission(w, i, c, seq[1], 1);
        for (int t = 2; t <= nt; ++t)
          v *= w.tau_by_kase(i, seq[static_cast<size_t>(t)], seq[static_cast<size_t>(t - 1)], t - 1, c) *
               emission(w, i, c, seq[static_cast<size_t>(t)], t);
        lik[static_cast<size_t>((c - 1) * nseq + q)] = v;
        total += v;
      }
    }
    r.loglik += w.combined_weight(i) * std::log(total);
    for (int c = 1; c <= nc; ++c)
      for (long q = 0; q < nseq; ++q) {
        decode(q);
        const double p = lik[static_cast<size_t>((c - 1) * nseq + q)] / total;
        r.cls[static_cast<size_t>((i - 1) + n * (c - 1))] += p;
        for (int t = 1; t <= nt; ++t)
          r.sta[static_cast<size_t>((i - 1) + n * ((c - 1) + nc * ((seq[static_cast<size_t>(t)] - 1) + ns * (t - 1))))] += p;
        for (int t = 1; t < nt; ++t)
          r.adj[static_cast<size_t>((i - 1) + n * ((c - 1) + nc * ((seq[static_cast<size_t>(t)] - 1) +
                                                                     ns * ((seq[static_cast<size_t>(t + 1)] - 1) + ns * (t - 1)))))] += p;
      }
  }
  return r;
}

// Per-case rows of the class, initial-status and transition probabilities, different for every
// case as covariates make them (in either coding: the E-step sees only the probabilities).
void per_case_probabilities(mlworkspace& w, uint64_t seed) {
  estimation::testing::test_rng rng(seed);
  auto rows = [&](double* first, int64_t stride, int m) {
    double s = 0.0;
    for (int k = 0; k < m; ++k) s += (first[k * stride] = 0.05 + rng.uniform());
    for (int k = 0; k < m; ++k) first[k * stride] /= s;
  };
  for (int i = 1; i <= w.nkase; ++i)
    for (int c = 1; c <= w.nc; ++c) {
      if (c == 1) rows(&w.gamma_by_kase(i, 1), w.gamma_by_kase.rows().stride(2), w.nc);
      rows(&w.delta_by_kase(i, 1, c), w.delta_by_kase.rows().stride(2), w.ns);
      for (int t = 1; t < w.nt; ++t)
        for (int from = 1; from <= w.ns; ++from)
          rows(&w.tau_by_kase(i, 1, from, t, c), w.tau_by_kase.rows().stride(2), w.ns);
    }
}

fixture model(int nc, int nci, int ns, int nt, std::vector<int> nrs, int nstr, int n, double missing,
              uint64_t seed) {
  fixture f;
  f.m.nci = nci;
  f.m.nrc.assign(static_cast<size_t>(nci), 3);
  f.m.nc = nc;
  f.m.ni = static_cast<int>(nrs.size());
  f.m.nrs = std::move(nrs);
  f.m.ns = ns;
  f.m.nt = nt;
  f.m.nstr = nstr;
  simulate(f.m, random_params(f.m, seed), n, seed + 1, missing);
  f.start = random_params(f.m, seed + 2);
  return f;
}

struct estep_case {
  const char* name;
  fixture f;
  bool per_case = false;                          // covariate-like per-case probabilities
  bool frequencies = false;                       // weighted log-likelihood
  std::function<void(mlworkspace&)> edit = nullptr;  // after loading
};

std::vector<estep_case> cases() {
  std::vector<estep_case> v;
  v.push_back({"two_statuses_two_times", model(1, 0, 2, 2, {2, 2}, 1, 40, 0.0, 10)});
  v.push_back({"three_statuses_three_times_missing_two_groups_frequencies",
               model(1, 0, 3, 3, {2, 3}, 2, 60, 0.25, 20), false, true});
  v.push_back({"three_statuses_four_times_covariates", model(1, 0, 3, 4, {2, 2, 3}, 2, 50, 0.1, 30), true});
  v.push_back({"two_statuses_four_times_one_item_covariates", model(1, 0, 2, 4, {3}, 1, 50, 0.1, 40), true});
  v.push_back({"three_statuses_one_time", model(1, 0, 3, 1, {2, 3}, 2, 40, 0.1, 50)});
  // Transitions too many to keep between the passes: read again by the backward pass.
  v.push_back({"seventy_statuses_two_times", model(1, 0, 70, 2, {2, 3}, 1, 12, 0.1, 55), true});
  v.push_back({"joint_classes_and_statuses", model(3, 2, 2, 3, {2, 3}, 2, 60, 0.1, 60), true, true});
  // A class that cannot give some answer has posterior 0 for the cases that gave it, while
  // the others share the case.
  v.push_back({"joint_with_an_impossible_class", model(2, 2, 3, 2, {2, 2}, 1, 40, 0.1, 70), false, false,
               [](mlworkspace& w) { w.old_rho(1, 2, 1, 1) = 0.0; }});
  // Probabilities below the normal range, as EM leaves those it drives to 0: a subnormal and a
  // tiny transition, a subnormal initial status and item probability, and an exact zero.
  v.push_back({"probabilities_below_the_normal_range", model(1, 0, 3, 3, {2, 3}, 1, 40, 0.1, 120), false, false,
               [](mlworkspace& w) {
                 for (int i = 1; i <= w.nkase; ++i) {
                   auto move = [&](int to, int from, int t, double v) {
                     w.tau_by_kase(i, from, from, t, 1) += w.tau_by_kase(i, to, from, t, 1) - v;
                     w.tau_by_kase(i, to, from, t, 1) = v;
                   };
                   move(2, 1, 1, 1e-310);
                   move(3, 1, 2, 1e-200);
                   move(1, 2, 1, 0.0);
                   w.delta_by_kase(i, 1, 1) += w.delta_by_kase(i, 3, 1) - 1e-320;
                   w.delta_by_kase(i, 3, 1) = 1e-320;
                 }
                 w.old_big_rho(1, 2, 2, 2, 1, 1) += w.old_big_rho(1, 2, 1, 2, 1, 1) - 1e-300;
                 w.old_big_rho(1, 2, 1, 2, 1, 1) = 1e-300;
               }});
  for (estep_case& c : v)
    if (c.frequencies) {
      std::mt19937_64 rng(7);
      for (double& x : c.f.m.w) x = static_cast<double>(1 + rng() % 4);
    }
  // Every answer of the first case missing.
  for (int col = 0; col < v[1].f.m.ncol(); ++col) v[1].f.m.y[static_cast<size_t>(v[1].f.m.nkase * col)] = 0;
  return v;
}

TEST(EstepTimes, AgreesWithTheEnumerationOfEverySequence) {
  for (estep_case& ec : cases()) {
    SCOPED_TRACE(ec.name);
    mlworkspace w;
    load_fixture(ec.f.m, ec.f.start, w);
    ASSERT_TRUE(estimation::has_times(w));
    if (ec.per_case) per_case_probabilities(w, 99);
    if (ec.edit) ec.edit(w);
    error_type err;
    ASSERT_EQ(estimation::estep(w, err), 0) << get_error_message(err, "UNIX");
    const enumerated want = enumerate(w);
    EXPECT_NEAR(w.loglik, want.loglik, 1e-12 * std::fabs(want.loglik));
    EXPECT_LE(max_abs_diff(all(w.post_cls), want.cls), 1e-12);
    EXPECT_LE(max_abs_diff(all(w.post_cls_sta), want.sta), 1e-12);
    EXPECT_EQ(all(w.post_cls_adj_sta).size(), want.adj.size());
    EXPECT_LE(max_abs_diff(all(w.post_cls_adj_sta), want.adj), 1e-12);
    if (std::string(ec.name) == "joint_with_an_impossible_class") {
      int seen = 0;
      for (int i = 1; i <= w.nkase; ++i)
        if (w.ciy(i, 1) == 1) {
          ++seen;
          EXPECT_EQ(w.post_cls(i, 2), 0.0);
          EXPECT_EQ(w.post_cls_sta(i, 2, 1, 1), 0.0);
          EXPECT_EQ(w.post_cls_adj_sta(i, 2, 1, 1, 1), 0.0);
        }
      EXPECT_GT(seen, 0);
    }
    if (std::string(ec.name) == "probabilities_below_the_normal_range") {
      // No pair posterior is left below the normal range, and the impossible move stays so.
      for (double p : all(w.post_cls_adj_sta)) EXPECT_TRUE(p == 0.0 || p >= DBL_MIN) << p;
      for (int i = 1; i <= w.nkase; ++i) EXPECT_EQ(w.post_cls_adj_sta(i, 1, 2, 1, 1), 0.0);
    }
  }
}

// Log-space forward recursion in long double: the case log-likelihood without any scaling.
long double log_forward(const mlworkspace& w, int i) {
  const int ns = w.ns;
  std::vector<long double> la(static_cast<size_t>(ns)), next(static_cast<size_t>(ns));
  for (int s = 1; s <= ns; ++s)
    la[static_cast<size_t>(s - 1)] = std::log(static_cast<long double>(w.delta_by_kase(i, s, 1))) +
                                     std::log(static_cast<long double>(emission(w, i, 1, s, 1)));
  for (int t = 2; t <= w.nt; ++t) {
    for (int a = 1; a <= ns; ++a) {
      long double m = -INFINITY;
      for (int r = 1; r <= ns; ++r) m = std::max(m, la[static_cast<size_t>(r - 1)]);
      long double s = 0.0L;
      for (int r = 1; r <= ns; ++r)
        s += std::exp(la[static_cast<size_t>(r - 1)] - m) * w.tau_by_kase(i, a, r, t - 1, 1);
      next[static_cast<size_t>(a - 1)] = m + std::log(s) + std::log(static_cast<long double>(emission(w, i, 1, a, t)));
    }
    la = next;
  }
  long double m = -INFINITY, s = 0.0L;
  for (long double x : la) m = std::max(m, x);
  for (long double x : la) s += std::exp(x - m);
  return m + std::log(s);
}

TEST(EstepTimes, LongSequencesWhoseLikelihoodUnderflowsADoubleAreFitted) {
  // 99 times (the most a data set takes) of twelve items: every case likelihood is far below
  // the smallest double.
  fixture f = model(1, 0, 3, 99, {2, 2, 3, 3, 2, 2, 3, 3, 3, 3, 3, 3}, 1, 6, 0.05, 80);
  mlworkspace w;
  load_fixture(f.m, f.start, w);
  per_case_probabilities(w, 81);
  error_type err;
  ASSERT_EQ(estimation::estep(w, err), 0) << get_error_message(err, "UNIX");
  long double want = 0.0L;
  for (int i = 1; i <= w.nkase; ++i) {
    const long double li = log_forward(w, i);
    EXPECT_LT(li, std::log(static_cast<long double>(DBL_MIN)));
    want += li;
  }
  EXPECT_NEAR(w.loglik, static_cast<double>(want), 1e-12 * std::fabs(static_cast<double>(want)));
  // Posteriors: status shares sum to 1 at every time and are the margins of the pair posteriors.
  for (int i = 1; i <= w.nkase; ++i)
    for (int t = 1; t <= w.nt; ++t) {
      double s = 0.0;
      for (int a = 1; a <= w.ns; ++a) {
        s += w.post_cls_sta(i, 1, a, t);
        if (t == w.nt) continue;
        double from = 0.0, to = 0.0;
        for (int b = 1; b <= w.ns; ++b) {
          from += w.post_cls_adj_sta(i, 1, a, b, t);
          to += w.post_cls_adj_sta(i, 1, b, a, t);
        }
        EXPECT_NEAR(from, w.post_cls_sta(i, 1, a, t), 1e-12);
        EXPECT_NEAR(to, w.post_cls_sta(i, 1, a, t + 1), 1e-12);
      }
      EXPECT_NEAR(s, 1.0, 1e-12);
    }
}

TEST(EstepTimes, OneAndFourThreadsGiveTheSameBits) {
  fixture f = model(2, 1, 3, 4, {2, 3}, 2, 1500, 0.1, 90);
  mlworkspace w;
  load_fixture(f.m, f.start, w);
  per_case_probabilities(w, 91);
  error_type err;
  w.nthreads = 1;
  ASSERT_EQ(estimation::estep(w, err), 0);
  const double ll = w.loglik;
  const std::vector<double> c1 = all(w.post_cls), s1 = all(w.post_cls_sta), a1 = all(w.post_cls_adj_sta);
  mlworkspace w4;
  load_fixture(f.m, f.start, w4);
  per_case_probabilities(w4, 91);
  w4.nthreads = 4;
  ASSERT_EQ(estimation::estep(w4, err), 0);
  EXPECT_EQ(w4.loglik, ll);
  EXPECT_EQ(all(w4.post_cls), c1);
  EXPECT_EQ(all(w4.post_cls_sta), s1);
  EXPECT_EQ(all(w4.post_cls_adj_sta), a1);
}

TEST(EstepTimes, CaseThatNoClassCanGiveFailsAndKeepsTheLogLikelihood) {
  fixture f = model(2, 1, 2, 3, {2, 2}, 1, 30, 0.0, 100);
  mlworkspace w;
  load_fixture(f.m, f.start, w);
  error_type err;
  ASSERT_EQ(estimation::estep(w, err), 0);
  const double before = w.loglik;
  // Category 1 of the first status item at time 2 impossible in every status and class.
  for (int c = 1; c <= w.nc; ++c)
    for (int s = 1; s <= w.ns; ++s) w.old_big_rho(1, s, 1, 2, c, 1) = 0.0;
  EXPECT_EQ(estimation::estep(w, err), -1);
  EXPECT_EQ(w.loglik, before);
  EXPECT_EQ(get_error_message(err, "UNIX"),
            "Attempted logarithm of non-positive number\npost_denom\nOCCURRED IN: estep in MOD estimation");
}

TEST(EstepTimes, ScratchIsTakenOnceAndItsFailureIsCode200) {
  const fixture f = model(1, 0, 3, 3, {2, 2}, 1, 40, 0.1, 110);
  mlworkspace w;
  load_fixture(f.m, f.start, w);
  w.nthreads = 2;
  // Later passes of the fit reuse the workspace's scratch.
  ASSERT_NO_FATAL_FAILURE(expect_estep_scratch_taken_once(
      w, "Unable to allocate memory for object\nestep: scratch\n"
         "OCCURRED IN: dbl1_alloc in MOD dynamic_allocation"));
  error_type err;
  // The scratch goes with the workspace.
  ASSERT_TRUE(w.scratch.holds(estimation::scratch_piece::times_tables));
  ASSERT_EQ(estimation::nullify_mlworkspace(w, err), 0);
  EXPECT_FALSE(w.scratch.holds(estimation::scratch_piece::times_tables));
}

}  // namespace
}  // namespace zoq::emtest
