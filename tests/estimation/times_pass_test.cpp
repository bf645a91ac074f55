// An EM iteration of a model with times gathers the M-step numerators in its forward-backward
// pass: the new estimates and the log-likelihood must be those of the E-step followed by the
// separate M-steps, bit for bit, over several iterations and at another team size; and the
// per-case copies of delta and tau must follow every iteration's estimates, so that estep after
// reads those.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/estimation/em.h"
#include "core/estimation/fit_steps.h"
#include "core/estimation/pass/kernels.h"
#include "core/estimation/pass/sink.h"
#include "core/estimation/probability_floor.h"
#include "tests/estimation/em_fixtures.h"
#include "tests/simd/levels.h"

namespace zoq::emtest {
namespace {

using estimation::mlworkspace;

template <int R>
void copy_values(const dynamic_array<double, R>& from, dynamic_array<double, R>& to) {
  if (from.allocated()) std::copy(from.data(), from.data() + from.size(), to.data());
}

// One iteration the long way: old = new, the E-step with every posterior, each M-step on its own.
void separate_iteration(mlworkspace& w) {
  copy_values(w.new_gamma, w.old_gamma);
  copy_values(w.new_rho, w.old_rho);
  copy_values(w.new_delta, w.old_delta);
  copy_values(w.new_tau, w.old_tau);
  copy_values(w.new_big_rho, w.old_big_rho);
  error_type err;
  ASSERT_EQ(estimation::estep(w, err), 0) << get_error_message(err, "UNIX");
  if (w.nci >= 1) {
    ASSERT_EQ(estimation::mstep_rho(w, err), 0);
  }
  ASSERT_EQ(estimation::mstep_big_rho(w, err), 0) << get_error_message(err, "UNIX");
  if (w.nci >= 1 && w.nc >= 2) {
    ASSERT_EQ(estimation::mstep_gamma(w, err), 0);
  }
  ASSERT_EQ(estimation::mstep_delta(w, err), 0) << get_error_message(err, "UNIX");
  ASSERT_EQ(estimation::mstep_tau(w, err), 0) << get_error_message(err, "UNIX");
}

// Every case's rows of delta_by_kase and tau_by_kase are its group's new_delta and new_tau.
bool rows_follow_groups(const mlworkspace& w) {
  if (!w.delta_by_kase.per_case() || !w.tau_by_kase.per_case()) return false;
  for (int32_t i = 1; i <= w.nkase; ++i) {
    const int32_t g = w.strata(i);
    for (int32_t c = 1; c <= w.nc; ++c)
      for (int32_t a = 1; a <= w.ns; ++a) {
        if (std::memcmp(&w.delta_by_kase(i, a, c), &w.new_delta(a, c, g), sizeof(double)) != 0) return false;
        for (int32_t t = 1; t <= w.nt - 1; ++t)
          for (int32_t b = 1; b <= w.ns; ++b)
            if (std::memcmp(&w.tau_by_kase(i, b, a, t, c), &w.new_tau(b, a, t, c, g), sizeof(double)) != 0)
              return false;
      }
  }
  return true;
}

fixture statuses(int ns, int nt, std::vector<int> nrs, int n, uint64_t seed) {
  fixture f;
  f.m.ni = static_cast<int>(nrs.size());
  f.m.nrs = std::move(nrs);
  f.m.ns = ns;
  f.m.nt = nt;
  simulate(f.m, random_params(f.m, seed), n, seed + 1, 0.1);
  f.start = random_params(f.m, seed + 2);
  return f;
}

struct pass_case {
  const char* name;
  fixture f;
};

struct shape_case {
  const char* name;
  fixture f;
};

// The shapes the status-item sums take an item and time at a time, a panel's among them: one
// item of five categories over eight times, and cases in groups (each group's lanes then read
// cases that are not consecutive), n odd so that the last group of lanes is partly filled.
std::vector<shape_case> shape_cases(int n) {
  std::vector<shape_case> v;
  {
    fixture f = statuses(2, 8, {5}, n, 91);
    std::mt19937_64 rng(17);
    for (double& x : f.m.w) x = static_cast<double>(1 + rng() % 5);
    v.push_back({"one_item_of_five_categories_eight_times_frequencies", f});
  }
  {
    fixture f;
    f.m.ni = 1;
    f.m.nrs = {5};
    f.m.ns = 2;
    f.m.nt = 5;
    f.m.nstr = 2;
    simulate(f.m, random_params(f.m, 93), n, 94, 0.15);
    f.start = random_params(f.m, 95);
    v.push_back({"one_item_two_groups", f});
  }
  v.push_back({"three_statuses_items_of_four_and_seven", statuses(3, 4, {4, 7}, n, 101)});
  v.push_back({"two_statuses_three_items_of_three", statuses(2, 3, {3, 2, 3}, n, 111)});
  v.push_back({"six_statuses_one_item_of_eight", statuses(6, 3, {8}, n, 121)});
  return v;
}

std::vector<pass_case> pass_cases() {
  std::vector<pass_case> v;
  v.push_back({"three_statuses_missing_answers", lta_fixture(700)});
  {
    fixture f = lta_fixture(700);
    std::mt19937_64 rng(5);
    for (double& x : f.m.w) x = static_cast<double>(1 + rng() % 4);
    v.push_back({"frequencies", f});
  }
  {
    fixture f = lta_fixture(600);
    status_priors(f.m);
    v.push_back({"priors", f});
  }
  v.push_back({"joint_two_groups", joint_fixture(600)});
  {
    // Status items equal across groups take their counts from every case: the separate sums.
    fixture f = joint_fixture(600);
    f.m.brho_eq_groups = true;
    f.m.brho_eq_time = true;
    v.push_back({"joint_items_equal_across_groups_and_times", f});
  }
  v.push_back({"two_statuses_two_times", statuses(2, 2, {2, 2, 2}, 530, 31)});
  {
    // Five statuses take the lanes' four-wide path; frequencies weight every sum.
    fixture f = statuses(5, 3, {2, 2, 3}, 600, 51);
    std::mt19937_64 rng(9);
    for (double& x : f.m.w) x = static_cast<double>(1 + rng() % 4);
    v.push_back({"five_statuses_frequencies", f});
  }
  {
    // Six statuses: twelve pairs per time past the first four of each row.
    fixture f = statuses(6, 3, {2, 2, 2}, 500, 71);
    std::mt19937_64 rng(13);
    for (double& x : f.m.w) x = static_cast<double>(1 + rng() % 3);
    v.push_back({"six_statuses_frequencies", f});
  }
  // Five items: the status-item sums take four items at a time, then the fifth alone.
  v.push_back({"four_statuses_five_items", statuses(4, 3, {3, 2, 3, 2, 2}, 600, 61)});
  {
    // Starting values below the normal range, as EM leaves those it drives to 0, and an exact
    // zero: five statuses sum their pairs from registers, the separate steps from memory.
    fixture f = statuses(5, 3, {2, 2, 3}, 600, 81);
    auto move = [](std::vector<double>& p, size_t from, size_t to, double v) {
      p[from] += p[to] - v;
      p[to] = v;
    };
    const ref_problem& m = f.m;
    move(f.start.tau, static_cast<size_t>(m.ti(0, 0, 0, 0, 0)), static_cast<size_t>(m.ti(1, 0, 0, 0, 0)), 1e-310);
    move(f.start.tau, static_cast<size_t>(m.ti(2, 2, 1, 0, 0)), static_cast<size_t>(m.ti(4, 2, 1, 0, 0)), 1e-200);
    move(f.start.tau, static_cast<size_t>(m.ti(3, 3, 0, 0, 0)), static_cast<size_t>(m.ti(0, 3, 0, 0, 0)), 0.0);
    move(f.start.delta, static_cast<size_t>(m.di(0, 0, 0)), static_cast<size_t>(m.di(4, 0, 0)), 1e-320);
    move(f.start.brho, static_cast<size_t>(m.bi(2, 1, 0, 1, 0, 0)), static_cast<size_t>(m.bi(2, 1, 2, 1, 0, 0)), 1e-300);
    v.push_back({"five_statuses_probabilities_below_the_normal_range", f});
  }
  // More statuses than the lanes fix at compile time, and answer patterns too many for a table.
  v.push_back({"seven_statuses_four_times", statuses(7, 4, {3, 4, 3, 4, 3}, 600, 41)});
  for (const shape_case& sc : shape_cases(601)) v.push_back({sc.name, sc.f});
  return v;
}

TEST(TimesPass, IterationsMatchTheSeparateStepsBitForBit) {
  for (pass_case& pc : pass_cases()) {
    SCOPED_TRACE(pc.name);
    mlworkspace fused, apart;
    put_fixture(pc.f.m, pc.f.start, fused);
    put_fixture(pc.f.m, pc.f.start, apart);
    error_type err;
    ASSERT_EQ(estimation::em_prepare(fused, err, 10, 1e-14, 3), 0) << get_error_message(err, "UNIX");
    ASSERT_EQ(estimation::em_prepare(apart, err, 10, 1e-14, 1), 0) << get_error_message(err, "UNIX");
    // The fused workspace keeps every per-case array, as a caller that reads the workspace
    // after the iterations loads it.
    param::param_type* p = nullptr;
    ASSERT_EQ(estimation::reload_workspace(fused, p, estimation::load_mode::complete,
                                                   message_line("times_pass_test"), err), 0)
        << get_error_message(err, "UNIX");
    fused.nthreads = 3;
    for (int32_t k = 1; k <= 4; ++k) {
      SCOPED_TRACE(k);
      ASSERT_EQ(estimation::em_iteration(fused, err, k), 0) << get_error_message(err, "UNIX");
      EXPECT_TRUE(rows_follow_groups(fused));
      separate_iteration(apart);
      EXPECT_EQ(std::memcmp(&fused.loglik, &apart.loglik, sizeof(double)), 0) << fused.loglik - apart.loglik;
      EXPECT_TRUE(same_bits(all(fused.new_big_rho), all(apart.new_big_rho)));
      EXPECT_TRUE(same_bits(all(fused.new_delta), all(apart.new_delta)));
      EXPECT_TRUE(same_bits(all(fused.new_tau), all(apart.new_tau)));
      EXPECT_TRUE(same_bits(all(fused.new_rho), all(apart.new_rho)));
      EXPECT_TRUE(same_bits(all(fused.new_gamma), all(apart.new_gamma)));
    }
    // The E-step after the iterations reads the per-case rows of the fused workspace, the group
    // values of the other.
    ASSERT_EQ(estimation::estep(fused, err), 0);
    ASSERT_EQ(estimation::estep(apart, err), 0);
    EXPECT_TRUE(same_bits(all(fused.post_cls_sta), all(apart.post_cls_sta)));
    EXPECT_TRUE(same_bits(all(fused.post_cls_adj_sta), all(apart.post_cls_adj_sta)));
  }
}

// The forward-backward lanes' wide copies and the plain ones (lanes of another width): four
// iterations, the E-step after them and the separate status-item step from its posteriors the
// same, bit for bit.
class TimesPassAt : public ::testing::TestWithParam<simd::isa> {};

TEST_P(TimesPassAt, WideAndPlainLanesGiveTheSameBits) {
  ZOQ_REQUIRE_ISA(GetParam());
  for (pass_case& pc : pass_cases()) {
    SCOPED_TRACE(pc.name);
    mlworkspace w[2];
    double history[2][4];
    std::vector<double> fused_big_rho[2];
    for (int wide = 0; wide < 2; ++wide) {
      const simd::isa_limit limit(wide == 1 ? GetParam() : simd::isa::plain);
      put_fixture(pc.f.m, pc.f.start, w[wide]);
      error_type err;
      ASSERT_EQ(estimation::em_prepare(w[wide], err, 10, 1e-14, 2), 0) << get_error_message(err, "UNIX");
      for (int32_t k = 1; k <= 4; ++k) {
        ASSERT_EQ(estimation::em_iteration(w[wide], err, k), 0) << get_error_message(err, "UNIX");
        history[wide][k - 1] = w[wide].loglik;
      }
      fused_big_rho[wide] = all(w[wide].new_big_rho);
      ASSERT_EQ(estimation::estep(w[wide], err), 0);
      ASSERT_EQ(estimation::mstep_big_rho(w[wide], err), 0) << get_error_message(err, "UNIX");
    }
    EXPECT_EQ(std::memcmp(history[0], history[1], sizeof history[0]), 0);
    EXPECT_TRUE(same_bits(fused_big_rho[0], fused_big_rho[1]));
    EXPECT_TRUE(same_bits(all(w[0].new_big_rho), all(w[1].new_big_rho)));
    EXPECT_TRUE(same_bits(all(w[0].new_tau), all(w[1].new_tau)));
    EXPECT_TRUE(same_bits(all(w[0].post_cls_sta), all(w[1].post_cls_sta)));
    EXPECT_TRUE(same_bits(all(w[0].post_cls_adj_sta), all(w[1].post_cls_adj_sta)));
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, TimesPassAt, simdtest::kWideLevels, simdtest::level_name);

// The status-item counts by a plain loop over each group's cases in case order, from the
// posteriors the workspace holds and its old values (at least the floor, as the E-step reads
// them): the posterior times the weight at the answered category; at each category of an
// unanswered item, the old probability times the posterior, then times the weight.
std::vector<double> plain_item_counts(const mlworkspace& w) {
  const int64_t ni = w.ni, ns = w.ns, nk = w.nrsmax, nt = w.nt, nc = w.nc;
  std::vector<double> out(static_cast<size_t>(ni * ns * nk * nt * nc * w.nstr), 0.0);
  auto floored = [](double p) {
    return p > 0.0 && p < estimation::kProbabilityFloor ? estimation::kProbabilityFloor : p;
  };
  for (int32_t i = 1; i <= w.nkase; ++i) {
    const int32_t g = w.strata(i);
    const double wt = w.combined_weight.allocated() ? w.combined_weight(i) : 1.0;
    for (int32_t c = 1; c <= w.nc; ++c)
      for (int32_t t = 1; t <= w.nt; ++t)
        for (int32_t it = 1; it <= w.ni; ++it) {
          const int32_t y = w.siy(i, it, t);
          for (int32_t s = 1; s <= w.ns; ++s) {
            const double p = w.post_cls_sta(i, c, s, t);
            for (int32_t k = 1; k <= w.nrs(it); ++k) {
              if (y != 0 && y != k) continue;
              double& sum = out[static_cast<size_t>(it - 1 + ni * (s - 1 + ns * (k - 1 + nk * (t - 1 + nt * (c - 1 + nc * (g - 1))))))];
              sum += y != 0 ? p * wt : floored(w.old_big_rho(it, s, k, t, c, g)) * p * wt;
            }
          }
        }
  }
  return out;
}

// The status-item counts the lanes make from the posteriors an E-step left, at every level:
// those of the plain loop, bit for bit (the sums an iteration makes from its own posteriors are
// these: IterationsMatchTheSeparateStepsBitForBit). Few cases, so that each group's sum is one
// chunk's.
class TimesPassItemSums : public ::testing::TestWithParam<simd::isa> {};

TEST_P(TimesPassItemSums, AreThoseOfAPlainLoopOverTheCases) {
  ZOQ_REQUIRE_ISA(GetParam());
  std::vector<shape_case> cases = shape_cases(45);
  cases.push_back({"missing_answers_two_groups", joint_fixture(57)});
  for (const simd::isa level : {simd::isa::plain, GetParam()}) {
    const simd::isa_limit limit(level);
    for (shape_case& sc : cases) {
      SCOPED_TRACE(std::string(sc.name) + " at " + simd::name(level));
      mlworkspace w;
      put_fixture(sc.f.m, sc.f.start, w);
      error_type err;
      ASSERT_EQ(estimation::em_prepare(w, err, 10, 1e-14, 1), 0) << get_error_message(err, "UNIX");
      param::param_type* p = nullptr;
      ASSERT_EQ(estimation::reload_workspace(w, p, estimation::load_mode::complete, message_line("times_pass_test"), err), 0)
          << get_error_message(err, "UNIX");
      const estimation::pass_chunks chunks(w, int64_t{w.ni} * w.ns * w.nrsmax * w.nt * w.nc);
      ASSERT_EQ(chunks.total(), w.nstr);
      // From the start and after two iterations (which the sums of the same lanes made).
      for (int32_t k = 0; k <= 2; ++k) {
        if (k > 0) {
          ASSERT_EQ(estimation::em_iteration(w, err, k), 0) << get_error_message(err, "UNIX");
        }
        ASSERT_EQ(estimation::estep(w, err), 0);
        ASSERT_EQ(estimation::status_item_counts(w, err), 0) << get_error_message(err, "UNIX");
        EXPECT_TRUE(same_bits(all(w.big_rho_numerator), plain_item_counts(w))) << "iteration " << k;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, TimesPassItemSums, simdtest::kWideLevels, simdtest::level_name);

// Hundreds of answered items, class items and status items of each time: most cases' class parts
// and emissions are far below the smallest double. The E-step and the iterations still give the
// log-likelihood and class posteriors of an independent computation on the log scale (every
// class and status sequence's logged probability, then log-sum-exp), at the plain and the wide
// level alike, bit for bit; the model takes 999 items of a kind at most.
class TimesPassManyItems : public ::testing::TestWithParam<simd::isa> {};

TEST_P(TimesPassManyItems, LikelihoodsBelowTheSmallestDoubleMatchTheLogScale) {
  ZOQ_REQUIRE_ISA(GetParam());
  struct shape {
    int nci, ni, nc, ns;
  };
  for (const shape sh : {shape{999, 3, 2, 2}, shape{0, 999, 1, 3}, shape{600, 700, 2, 2}}) {
    fixture f;
    ref_problem& m = f.m;
    m.nci = sh.nci;
    m.nrc.assign(static_cast<size_t>(sh.nci), 3);
    m.ni = sh.ni;
    m.nrs.assign(static_cast<size_t>(sh.ni), 3);
    m.nc = sh.nc;
    m.ns = sh.ns;
    m.nt = 2;
    simulate(m, random_params(m, 61), 70, 62, 0.1);
    f.start = random_params(m, 63);
    SCOPED_TRACE(::testing::Message() << sh.nci << " class items, " << sh.ni << " status items");
    std::vector<double> post(static_cast<size_t>(m.nkase * m.nc));
    int64_t below = 0;
    // m.ri and m.bi of the one group, with the largest category count found once.
    const int ks = m.nrsmax();
    auto ri = [&](int j, int c, int k) { return static_cast<size_t>(j + m.nci * (c + m.nc * k)); };
    auto bi = [&](int it, int s, int k, int t, int c) {
      return static_cast<size_t>(it + m.ni * (s + m.ns * (k + ks * (t + m.nt * c))));
    };
    auto log_sum_exp = [](const std::vector<double>& l) {
      const double top = *std::max_element(l.begin(), l.end());
      double sum = 0.0;
      for (const double v : l) sum += std::exp(v - top);
      return top + std::log(sum);
    };
    // Each case's log-likelihood at `p`, its class posteriors into post.
    auto log_scale = [&](const ref_params& p) {
      double total = 0.0;
      below = 0;
      std::vector<double> cls(static_cast<size_t>(m.nc)), log_rho(p.rho.size()), log_brho(p.brho.size());
      for (size_t q = 0; q < p.rho.size(); ++q) log_rho[q] = std::log(p.rho[q]);
      for (size_t q = 0; q < p.brho.size(); ++q) log_brho[q] = std::log(p.brho[q]);
      for (int i = 0; i < m.nkase; ++i) {
        double top_class = -HUGE_VAL;
        for (int c = 0; c < m.nc; ++c) {
          double v = std::log(p.gamma[m.gi(c, 0)]);
          for (int j = 0; j < m.nci; ++j)
            if (m.yat(i, j) > 0) v += log_rho[ri(j, c, m.yat(i, j) - 1)];
          std::vector<double> seqs;
          for (int s0 = 0; s0 < m.ns; ++s0)
            for (int s1 = 0; s1 < (m.nt > 1 ? m.ns : 1); ++s1) {
              double l = std::log(p.delta[m.di(s0, c, 0)]);
              if (m.nt > 1) l += std::log(p.tau[m.ti(s1, s0, 0, c, 0)]);
              for (int t = 0; t < m.nt; ++t)
                for (int it = 0; it < m.ni; ++it) {
                  const int y = m.yat(i, m.nci + t * m.ni + it);
                  if (y > 0) l += log_brho[bi(it, t == 0 ? s0 : s1, y - 1, t, c)];
                }
              seqs.push_back(l);
            }
          cls[static_cast<size_t>(c)] = v + log_sum_exp(seqs);
          top_class = std::max(top_class, cls[static_cast<size_t>(c)]);
        }
        below += top_class < std::log(DBL_MIN);
        const double lse = log_sum_exp(cls);
        for (int c = 0; c < m.nc; ++c) post[static_cast<size_t>(i + m.nkase * c)] = std::exp(cls[static_cast<size_t>(c)] - lse);
        total += lse;
      }
      return total;
    };
    auto params_of = [&](const mlworkspace& w) {
      ref_params p;
      p.gamma = all(w.new_gamma);
      p.rho = all(w.new_rho);
      p.delta = all(w.new_delta);
      p.tau = all(w.new_tau);
      p.brho = all(w.new_big_rho);
      return p;
    };
    mlworkspace w[2];
    double history[2][2];
    for (int wide = 0; wide < 2; ++wide) {
      const simd::isa_limit limit(wide == 1 ? GetParam() : simd::isa::plain);
      put_fixture(m, f.start, w[wide]);
      error_type err;
      ASSERT_EQ(estimation::em_prepare(w[wide], err, 10, 1e-14, 2), 0) << get_error_message(err, "UNIX");
      for (int32_t k = 1; k <= 2; ++k) {
        const ref_params before = params_of(w[wide]);
        ASSERT_EQ(estimation::em_iteration(w[wide], err, k), 0) << get_error_message(err, "UNIX");
        history[wide][k - 1] = w[wide].loglik;
        const double want = log_scale(before);
        EXPECT_NEAR(w[wide].loglik, want, 1e-11 * std::fabs(want)) << "iteration " << k;
        if (k == 1) {
          EXPECT_GT(below, m.nkase / 2);
        }
      }
      const ref_params at = params_of(w[wide]);
      copy_values(w[wide].new_gamma, w[wide].old_gamma);
      copy_values(w[wide].new_rho, w[wide].old_rho);
      copy_values(w[wide].new_delta, w[wide].old_delta);
      copy_values(w[wide].new_tau, w[wide].old_tau);
      copy_values(w[wide].new_big_rho, w[wide].old_big_rho);
      ASSERT_EQ(estimation::estep(w[wide], err), 0) << get_error_message(err, "UNIX");
      const double want = log_scale(at);
      EXPECT_NEAR(w[wide].loglik, want, 1e-11 * std::fabs(want));
      double worst = 0.0;
      for (size_t q = 0; q < post.size(); ++q) worst = std::max(worst, std::fabs(w[wide].post_cls.data()[q] - post[q]));
      EXPECT_LT(worst, 1e-11);
    }
    EXPECT_EQ(std::memcmp(history[0], history[1], sizeof history[0]), 0);
    EXPECT_TRUE(same_bits(all(w[0].new_big_rho), all(w[1].new_big_rho)));
    EXPECT_TRUE(same_bits(all(w[0].new_rho), all(w[1].new_rho)));
    EXPECT_TRUE(same_bits(all(w[0].post_cls_sta), all(w[1].post_cls_sta)));
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, TimesPassManyItems, simdtest::kWideLevels, simdtest::level_name);

}  // namespace
}  // namespace zoq::emtest
