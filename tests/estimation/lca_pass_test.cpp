// The latent class path: E-step and M-step counts in one pass give, bit for bit, what the
// separate E-step and M-steps give, with groups, frequencies, missing answers and priors; its
// iterations after the first allocate nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "core/estimation/fit_steps.h"
#include "core/estimation/pass/answers.h"
#include "tests/estimation/em_fixtures.h"
#include "tests/simd/levels.h"

namespace zoq::emtest {
namespace {

using estimation::mlworkspace;

std::string msg(const error_type& err) { return get_error_message(err, "UNIX"); }

template <int R>
bool same_bits(const dynamic_array<double, R>& a, const dynamic_array<double, R>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), sizeof(double) * a.size()) == 0;
}

// old_ = new_, as the driver does before an E-step.
template <int R>
void copy_values(const dynamic_array<double, R>& from, dynamic_array<double, R>& to) {
  int64_t lb[R], n[R];
  for (int k = 0; k < R; ++k) {
    lb[k] = 1;
    n[k] = from.extent(k + 1);
  }
  ASSERT_EQ(to.allocate(lb, n), 0);
  std::memcpy(to.data(), from.data(), sizeof(double) * static_cast<size_t>(from.size()));
}

fixture with_priors(fixture f) {
  f.m.rho_prior = random_params(f.m, 15).rho;
  f.m.rho_ess.assign(static_cast<size_t>(f.m.nci * f.m.nc * f.m.nstr), 2.0);
  f.m.gamma_prior.assign(static_cast<size_t>(f.m.nc * f.m.nstr), 1.0 / f.m.nc);
  f.m.gamma_ess.assign(static_cast<size_t>(f.m.nstr), 3.0);
  return f;
}

fixture one_group(fixture f) {
  f.m.nstr = 1;
  for (int& g : f.m.group) g = 1;
  f.start.gamma.resize(static_cast<size_t>(f.m.nc));
  f.start.rho.resize(static_cast<size_t>(f.m.nci * f.m.nc * 4));
  return f;
}

// Two groups of latent classes with `nc` classes and items of `nrc` categories, 15 % of the
// answers missing (so some cases miss several), with or without frequencies.
fixture shaped(int nc, std::vector<int> nrc, bool weighted, int n) {
  fixture f;
  f.m.nci = static_cast<int>(nrc.size());
  f.m.nrc = std::move(nrc);
  f.m.nc = nc;
  f.m.nstr = 2;
  simulate(f.m, random_params(f.m, 41), n, 42, 0.15);
  std::mt19937_64 rng(43);
  if (weighted)
    for (double& w : f.m.w) w = static_cast<double>(1 + rng() % 3);
  f.start = random_params(f.m, 44);
  return f;
}

// Four iterations of the one pass against the separate E-step and M-steps, bit for bit.
void expect_separate_steps(const fixture& f) {
  mlworkspace one_pass, steps;
  put_fixture(f.m, f.start, one_pass);
  put_fixture(f.m, f.start, steps);
  error_type err;
  ASSERT_EQ(estimation::em_prepare(one_pass, err, 10, 1e-14, 3), 0) << msg(err);
  ASSERT_EQ(estimation::em_prepare(steps, err, 10, 1e-14, 3), 0) << msg(err);
  for (int32_t k = 1; k <= 4; ++k) {
    ASSERT_EQ(estimation::em_iteration(one_pass, err, k), 0) << msg(err);
    copy_values(steps.new_rho, steps.old_rho);
    copy_values(steps.new_gamma, steps.old_gamma);
    ASSERT_EQ(estimation::estep(steps, err), 0) << msg(err);
    ASSERT_EQ(estimation::mstep_rho(steps, err), 0) << msg(err);
    ASSERT_EQ(estimation::mstep_gamma(steps, err), 0) << msg(err);
    SCOPED_TRACE(k);
    EXPECT_TRUE(same_bits(one_pass.new_rho, steps.new_rho));
    EXPECT_TRUE(same_bits(one_pass.new_gamma, steps.new_gamma));
    EXPECT_NEAR(one_pass.loglik, steps.loglik, 1e-12 * std::fabs(steps.loglik));
  }
}

TEST(LcaPass, IterationsEqualTheSeparateStepsBitForBit) {
  const fixture fixtures[] = {lca_fixture(3000), with_priors(lca_fixture(3000)),
                              one_group(lca_fixture(70000))};
  for (const fixture& f : fixtures) {
    SCOPED_TRACE(::testing::Message() << f.m.nkase << " cases, " << f.m.nstr << " groups, priors "
                                      << !f.m.rho_prior.empty());
    expect_separate_steps(f);
  }
}

// Every kind of kernel: class rows of one vector, two and any number; counts kept in registers
// for items of at most four categories (items alone and in pairs, whole groups of them, the rest
// and an unpaired last item, in groups of every size the kernels take), added in memory for
// more; with and without frequencies.
TEST(LcaPass, EveryKernelEqualsTheSeparateStepsBitForBit) {
  struct shape {
    int nc;
    std::vector<int> nrc;
    bool weighted;
  };
  const shape shapes[] = {{2, {2, 2, 2, 2, 2, 2, 2}, false},  {4, {3, 3, 3, 3, 3}, false},
                          {4, {3, 3, 3, 3, 3}, true},         {6, {2, 3, 4}, true},
                          {7, {2, 2, 2, 2}, false},           {3, {2, 5, 3, 2}, false},
                          {5, {6, 2, 3}, true},               {9, {2, 3, 2}, false},
                          {11, {3, 4}, true},                 {1, {2, 3}, false},
                          {3, std::vector<int>(13, 3), false}, {4, std::vector<int>(21, 3), true},
                          {5, {3, 2, 3, 2, 3, 2, 3, 2, 3}, true}, {2, std::vector<int>(11, 4), false}};
  for (const shape& sh : shapes) {
    SCOPED_TRACE(::testing::Message() << sh.nc << " classes, " << sh.nrc.size() << " items, largest "
                                      << *std::max_element(sh.nrc.begin(), sh.nrc.end())
                                      << " categories, weighted " << sh.weighted);
    expect_separate_steps(shaped(sh.nc, sh.nrc, sh.weighted, 2500));
  }
}

// The one pass's item-response estimates iteration after iteration against an M-step formed
// case by case from the iteration's starting values: each case's posteriors, the answers it
// gave, and for an item it left unanswered the item's probabilities of that iteration, over the
// class totals. The separate steps read the same laid-out factors, so they cannot tell factors
// of unanswered items left from an earlier iteration; this can. Items alone and in pairs (three
// categories on four classes), with and without frequencies.
TEST(LcaPass, UnansweredItemsCountEachIterationsProbabilities) {
  const fixture fixtures[] = {shaped(4, {3, 3, 3, 3, 3}, true, 1500), shaped(2, {3, 2, 3, 4, 3}, false, 1500),
                              shaped(3, {2, 3, 4}, true, 1500)};
  for (const fixture& f : fixtures) {
    const ref_problem& m = f.m;
    SCOPED_TRACE(::testing::Message() << m.nc << " classes, " << m.nci << " items");
    mlworkspace w;
    put_fixture(m, f.start, w);
    error_type err;
    ASSERT_EQ(estimation::em_prepare(w, err, 10, 1e-14, 3), 0) << msg(err);
    ref_params at = f.start;
    for (int32_t it = 1; it <= 4; ++it) {
      ASSERT_EQ(estimation::em_iteration(w, err, it), 0) << msg(err);
      std::vector<double> num(at.rho.size(), 0.0), total(static_cast<size_t>(m.nc * m.nstr), 0.0);
      std::vector<double> p(static_cast<size_t>(m.nc));
      int64_t unanswered = 0;
      for (int i = 0; i < m.nkase; ++i) {
        const int g = m.group[static_cast<size_t>(i)] - 1;
        double denom = 0.0;
        for (int c = 0; c < m.nc; ++c) {
          double v = at.gamma[m.gi(c, g)];
          for (int j = 0; j < m.nci; ++j)
            if (m.yat(i, j) > 0) v *= at.rho[m.ri(j, c, m.yat(i, j) - 1, g)];
          denom += (p[static_cast<size_t>(c)] = v);
        }
        for (int c = 0; c < m.nc; ++c) {
          const double wp = m.w[static_cast<size_t>(i)] * p[static_cast<size_t>(c)] / denom;
          total[m.gi(c, g)] += wp;
          for (int j = 0; j < m.nci; ++j) {
            if (m.yat(i, j) > 0) {
              num[m.ri(j, c, m.yat(i, j) - 1, g)] += wp;
              continue;
            }
            unanswered += c == 0;
            for (int k = 0; k < m.nrc[static_cast<size_t>(j)]; ++k) num[m.ri(j, c, k, g)] += wp * at.rho[m.ri(j, c, k, g)];
          }
        }
      }
      ASSERT_GT(unanswered, 0);
      SCOPED_TRACE(it);
      const double* got = w.new_rho.data();
      double worst = 0.0;
      for (int g = 0; g < m.nstr; ++g)
        for (int c = 0; c < m.nc; ++c)
          for (int j = 0; j < m.nci; ++j)
            for (int k = 0; k < m.nrc[static_cast<size_t>(j)]; ++k) {
              const size_t e = m.ri(j, c, k, g);
              worst = std::max(worst, std::fabs(got[e] - num[e] / total[m.gi(c, g)]));
            }
      EXPECT_LE(worst, 1e-12);
      // The next iteration starts from this one's estimates.
      at.rho.assign(got, got + at.rho.size());
      at.gamma.assign(w.new_gamma.data(), w.new_gamma.data() + at.gamma.size());
    }
  }
}

// The wide kernels and the plain ones: whole fits, posteriors and every iteration's
// log-likelihood the same, bit for bit; also when one fit's iterations change level in turn, so
// that the tables laid out for one level serve the next.
class LcaPassAt : public ::testing::TestWithParam<simd::isa> {};

TEST_P(LcaPassAt, WideAndPlainKernelsGiveTheSameBits) {
  ZOQ_REQUIRE_ISA(GetParam());
  const fixture fixtures[] = {lca_fixture(2000), shaped(4, {3, 3, 3, 3, 3}, false, 2000),
                              shaped(6, {2, 5}, false, 2000), shaped(11, {3, 4}, true, 2000),
                              shaped(3, std::vector<int>(13, 3), true, 2000),
                              shaped(4, std::vector<int>(21, 3), false, 2000)};
  for (const fixture& f : fixtures) {
    SCOPED_TRACE(::testing::Message() << f.m.nc << " classes, " << f.m.nci << " items");
    mlworkspace w[3];
    double history[3][5];
    for (int run = 0; run < 3; ++run) {  // plain, wide, in turn
      const simd::isa_limit limit(run == 0 ? simd::isa::plain : GetParam());
      put_fixture(f.m, f.start, w[run]);
      error_type err;
      ASSERT_EQ(estimation::em_prepare(w[run], err, 10, 1e-14, 2), 0) << msg(err);
      for (int32_t k = 1; k <= 5; ++k) {
        const simd::isa_limit turn(run == 2 && k % 2 == 0 ? simd::isa::plain : GetParam());
        ASSERT_EQ(estimation::em_iteration(w[run], err, k), 0) << msg(err);
        history[run][k - 1] = w[run].loglik;
      }
      ASSERT_EQ(estimation::estep(w[run], err), 0) << msg(err);
    }
    for (int run = 1; run < 3; ++run) {
      EXPECT_TRUE(same_bits(w[0].new_rho, w[run].new_rho));
      EXPECT_TRUE(same_bits(w[0].new_gamma, w[run].new_gamma));
      EXPECT_TRUE(same_bits(w[0].post_cls, w[run].post_cls));
      EXPECT_EQ(std::memcmp(&w[0].loglik, &w[run].loglik, sizeof(double)), 0);
      EXPECT_EQ(std::memcmp(history[0], history[run], sizeof history[0]), 0);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, LcaPassAt, simdtest::kWideLevels, simdtest::level_name);

// The E-step's posteriors in w against each case's own products, formed one by one: its class
// probability gam(i, c) (both 0-based) times the answered items' probabilities in item order,
// over their sum in class order. Posteriors that differ in any bit are counted, cases whose
// sum is below the normal range (formed by the E-step on a scale of its own) counted apart.
struct case_check {
  int64_t differ = 0, below = 0;
  double loglik = 0.0;  // of the others
};
template <class Gam>
case_check check_posteriors(const fixture& f, const mlworkspace& w, const Gam& gam) {
  const ref_problem& m = f.m;
  case_check r;
  std::vector<double> p(static_cast<size_t>(m.nc));
  for (int i = 0; i < m.nkase; ++i) {
    const int g = m.group[static_cast<size_t>(i)] - 1;
    double denom = 0.0;
    for (int c = 0; c < m.nc; ++c) {
      double v = 1.0;
      for (int j = 0; j < m.nci; ++j)
        if (m.yat(i, j) > 0) v *= f.start.rho[m.ri(j, c, m.yat(i, j) - 1, g)];
      p[static_cast<size_t>(c)] = v * gam(i, c);
      denom += p[static_cast<size_t>(c)];
    }
    if (!(denom >= DBL_MIN)) {
      ++r.below;
      continue;
    }
    r.loglik += m.w[static_cast<size_t>(i)] * std::log(denom);
    for (int c = 0; c < m.nc; ++c) {
      const double want = p[static_cast<size_t>(c)] / denom;
      const double got = w.post_cls.data()[i + int64_t{m.nkase} * c];
      r.differ += std::memcmp(&want, &got, sizeof want) != 0;
    }
  }
  return r;
}

// The E-step's posteriors against each case's own products, formed one by one: the prevalence
// times the answered items' probabilities in item order, over their sum in class order; bit
// for bit. One group and two, three classes to six, with and without frequencies.
TEST(LcaPass, PosteriorsAreEachCasesProductsBitForBit) {
  const fixture fixtures[] = {one_group(lca_fixture(3001)), shaped(4, {3, 3, 3, 3, 3}, true, 2001),
                              shaped(3, {2, 3, 4, 2}, false, 1999), shaped(6, {2, 3, 4}, true, 1500)};
  for (const fixture& f : fixtures) {
    const ref_problem& m = f.m;
    SCOPED_TRACE(::testing::Message() << m.nc << " classes, " << m.nstr << " groups");
    mlworkspace w;
    put_fixture(m, f.start, w);
    error_type err;
    ASSERT_EQ(estimation::em_prepare(w, err, 10, 1e-14, 2), 0) << msg(err);
    copy_values(w.new_rho, w.old_rho);
    copy_values(w.new_gamma, w.old_gamma);
    ASSERT_EQ(estimation::estep(w, err), 0) << msg(err);
    const case_check got = check_posteriors(f, w, [&](int i, int c) {
      return f.start.gamma[m.gi(c, m.group[static_cast<size_t>(i)] - 1)];
    });
    EXPECT_EQ(got.differ, 0);
    EXPECT_EQ(got.below, 0);
    EXPECT_NEAR(w.loglik, got.loglik, 1e-12 * std::fabs(got.loglik));
  }
}

// Each case's own class probabilities (as covariates make them) in place of its group's: the
// posteriors against each case's products formed one by one, bit for bit, and the
// log-likelihood. Cases in a run (one group) and spread over two groups (whose cases the
// E-step takes by index), two to four classes (four cases at once) and six (one at a time),
// with and without frequencies; in the cases of two groups, some whose products underflow.
TEST(LcaPass, PosteriorsOfEachCasesOwnClassProbabilitiesAreItsProductsBitForBit) {
  fixture fixtures[] = {one_group(lca_fixture(1001)), shaped(2, {2, 3, 2, 2}, true, 999),
                        one_group(shaped(3, {2, 3, 4, 2}, false, 1002)), shaped(4, {3, 3, 3, 3, 3}, true, 1003),
                        shaped(6, {2, 3, 4}, true, 1001)};
  for (fixture& f : fixtures) {
    const ref_problem& m = f.m;
    SCOPED_TRACE(::testing::Message() << m.nc << " classes, " << m.nstr << " groups");
    mlworkspace w;
    load_fixture(m, f.start, w);
    ASSERT_TRUE(w.gamma_by_kase.per_case());
    w.ncov = 1;
    std::mt19937_64 rng(m.nkase);
    std::uniform_real_distribution<double> u(0.05, 1.0);
    for (int i = 1; i <= m.nkase; ++i) {
      double s = 0.0;
      for (int c = 1; c <= m.nc; ++c) s += (w.gamma_by_kase(i, c) = u(rng));
      // Every twentieth case of the groups' far below the normal range in every class.
      const double scale = m.nstr > 1 && i % 20 == 0 ? 1e-307 : 1.0;
      for (int c = 1; c <= m.nc; ++c) w.gamma_by_kase(i, c) = w.gamma_by_kase(i, c) / s * scale;
    }
    error_type err;
    ASSERT_EQ(estimation::estep(w, err), 0) << msg(err);
    const case_check got = check_posteriors(f, w, [&](int i, int c) { return w.gamma_by_kase(i + 1, c + 1); });
    EXPECT_EQ(got.differ, 0);
    // The cases below the normal range, and those beside them taken one at a time.
    if (m.nstr == 1) {
      EXPECT_NEAR(w.loglik, got.loglik, 1e-12 * std::fabs(got.loglik));
    } else {
      EXPECT_GT(got.below, 0);
    }
  }
}

// 999 items, the most a model takes: cases' likelihoods far below the smallest double in every
// class (most of them, with three categories and more), and the E-step and the iterations still give each case's posteriors and the
// log-likelihood of an independent computation on the log scale (log-sum-exp over the classes of
// the logged prevalence and item probabilities), at the plain and the wide level alike, bit for
// bit. Two classes (four cases at once), five and nine; binary items (counts in registers, items
// alone), three categories (in pairs on vectors of eight) and up to five (counts in memory);
// with and without frequencies.
class LcaPassManyItems : public ::testing::TestWithParam<simd::isa> {};

TEST_P(LcaPassManyItems, LikelihoodsBelowTheSmallestDoubleMatchTheLogScale) {
  ZOQ_REQUIRE_ISA(GetParam());
  struct shape {
    int nc, nrc_max;
    bool weighted;
  };
  for (const shape sh : {shape{2, 3, false}, shape{5, 2, true}, shape{9, 5, false}, shape{3, 4, true}}) {
    std::vector<int> nrc(999);
    for (size_t j = 0; j < nrc.size(); ++j) nrc[j] = 2 + static_cast<int>(j % static_cast<size_t>(sh.nrc_max - 1));
    const fixture f = shaped(sh.nc, nrc, sh.weighted, 150);
    const ref_problem& m = f.m;
    SCOPED_TRACE(::testing::Message() << m.nc << " classes, items of up to " << sh.nrc_max << " categories");
    // Each case's class terms on the log scale at (gamma, rho): its log-likelihood, posteriors.
    std::vector<double> post(static_cast<size_t>(m.nkase * m.nc));
    int64_t below = 0;
    // m.ri, with the largest category count found once.
    const int kmax = m.nrcmax();
    auto ri = [&](int j, int c, int k, int g) { return static_cast<size_t>(j + m.nci * (c + m.nc * (k + kmax * g))); };
    auto log_scale = [&](const std::vector<double>& gamma, const std::vector<double>& rho) {
      double total = 0.0;
      below = 0;
      std::vector<double> l(static_cast<size_t>(m.nc)), log_rho(rho.size());
      for (size_t q = 0; q < rho.size(); ++q) log_rho[q] = std::log(rho[q]);
      for (int i = 0; i < m.nkase; ++i) {
        const int g = m.group[static_cast<size_t>(i)] - 1;
        for (int c = 0; c < m.nc; ++c) {
          double v = std::log(gamma[m.gi(c, g)]);
          for (int j = 0; j < m.nci; ++j)
            if (m.yat(i, j) > 0) v += log_rho[ri(j, c, m.yat(i, j) - 1, g)];
          l[static_cast<size_t>(c)] = v;
        }
        const double top = *std::max_element(l.begin(), l.end());
        below += top < std::log(DBL_MIN);
        double sum = 0.0;
        for (const double v : l) sum += std::exp(v - top);
        const double lse = top + std::log(sum);
        for (int c = 0; c < m.nc; ++c) post[static_cast<size_t>(i + m.nkase * c)] = std::exp(l[static_cast<size_t>(c)] - lse);
        total += m.w[static_cast<size_t>(i)] * lse;
      }
      return total;
    };
    mlworkspace w[2];
    double history[2][3];
    for (int run = 0; run < 2; ++run) {
      const simd::isa_limit limit(run == 0 ? simd::isa::plain : GetParam());
      put_fixture(m, f.start, w[run]);
      error_type err;
      ASSERT_EQ(estimation::em_prepare(w[run], err, 10, 1e-14, 2), 0) << msg(err);
      for (int32_t k = 1; k <= 3; ++k) {
        const std::vector<double> gamma(w[run].new_gamma.data(), w[run].new_gamma.data() + w[run].new_gamma.size());
        const std::vector<double> rho(w[run].new_rho.data(), w[run].new_rho.data() + w[run].new_rho.size());
        ASSERT_EQ(estimation::em_iteration(w[run], err, k), 0) << msg(err);
        history[run][k - 1] = w[run].loglik;
        const double want = log_scale(gamma, rho);
        EXPECT_NEAR(w[run].loglik, want, 1e-11 * std::fabs(want)) << "iteration " << k;
        if (k == 1) {
          EXPECT_GT(below, 0);
        }
      }
      copy_values(w[run].new_rho, w[run].old_rho);
      copy_values(w[run].new_gamma, w[run].old_gamma);
      ASSERT_EQ(estimation::estep(w[run], err), 0) << msg(err);
      const std::vector<double> gamma(w[run].old_gamma.data(), w[run].old_gamma.data() + w[run].old_gamma.size());
      const std::vector<double> rho(w[run].old_rho.data(), w[run].old_rho.data() + w[run].old_rho.size());
      const double want = log_scale(gamma, rho);
      EXPECT_NEAR(w[run].loglik, want, 1e-12 * std::fabs(want));
      double worst = 0.0;
      for (size_t q = 0; q < post.size(); ++q) worst = std::max(worst, std::fabs(w[run].post_cls.data()[q] - post[q]));
      EXPECT_LT(worst, 1e-12);
    }
    EXPECT_TRUE(same_bits(w[0].new_rho, w[1].new_rho));
    EXPECT_TRUE(same_bits(w[0].new_gamma, w[1].new_gamma));
    EXPECT_TRUE(same_bits(w[0].post_cls, w[1].post_cls));
    EXPECT_EQ(std::memcmp(history[0], history[1], sizeof history[0]), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, LcaPassManyItems, simdtest::kWideLevels, simdtest::level_name);

TEST(LcaPass, IterationsAfterTheFirstAllocateNothing) {
  const fixture f = lca_fixture(1500);
  mlworkspace w;
  put_fixture(f.m, f.start, w);
  error_type err;
  ASSERT_EQ(estimation::em_prepare(w, err, 5, 1e-14, 4), 0) << msg(err);
  ASSERT_EQ(estimation::em_iteration(w, err, 1), 0) << msg(err);
  storage_seam::fail_allocation_after(1);
  const int32_t again = estimation::em_iteration(w, err, 2);
  storage_seam::reset();
  EXPECT_EQ(again, 0) << msg(err);
}

}  // namespace
}  // namespace zoq::emtest

namespace zoq::emtest {
namespace {

// The answers both kernels read: case i's column j at j + columns * i, every answer outside
// 1..top(j) (0, negative, above the column's categories) a 0, across more cases than one block.
TEST(CaseMajorAnswers, ClampedAndLaidCaseByCase) {
  const int64_t n = 600, columns = 3;
  const int32_t top[columns] = {2, 5, 1};
  std::vector<int32_t> y(static_cast<size_t>(n * columns));
  for (int64_t j = 0; j < columns; ++j)
    for (int64_t i = 0; i < n; ++i) y[static_cast<size_t>(i + n * j)] = static_cast<int32_t>((i * (j + 3)) % 9) - 2;
  std::vector<uint8_t> out(static_cast<size_t>(n * columns), 0xFF);
  estimation::detail::case_major_answers(y.data(), n, columns, [&](int64_t j) { return top[j]; }, out.data());
  for (int64_t i = 0; i < n; ++i)
    for (int64_t j = 0; j < columns; ++j) {
      const int32_t v = y[static_cast<size_t>(i + n * j)];
      ASSERT_EQ(out[static_cast<size_t>(j + columns * i)], v >= 1 && v <= top[j] ? v : 0) << i << "," << j;
    }
}

}  // namespace
}  // namespace zoq::emtest
