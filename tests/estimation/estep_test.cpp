// E-step against the brute-force likelihood and posteriors of the independent reference, on
// a latent class, a latent transition and a joint fixture; thread-count independence; the
// underflow guard.
#include <gtest/gtest.h>
#include <omp.h>

#include <cfloat>
#include <cmath>
#include <string>
#include <vector>

#include "tests/estimation/em_fixtures.h"

namespace zoq::emtest {
namespace {

using estimation::mlworkspace;

struct named_fixture {
  const char* name;
  fixture (*make)();
  fixture (*make_large)();  // enough cases for a team of threads
};

fixture lca() { return lca_fixture(); }
fixture lta() { return lta_fixture(); }
fixture joint() { return joint_fixture(); }
fixture lca_large() { return lca_fixture(2000); }
fixture lta_large() { return lta_fixture(1000); }
fixture joint_large() { return joint_fixture(1000); }

// Copies every element of the array into a flat vector, in its storage order, and gives an empty
// vector when the array was never allocated, so an absent posterior compares equal to an empty
// reference.
std::vector<double> all(const dynamic_array<double, 2>& a) {
  return a.allocated() ? std::vector<double>(a.data(), a.data() + a.size()) : std::vector<double>();
}
template <int R>
std::vector<double> all(const dynamic_array<double, R>& a) {
  return a.allocated() ? std::vector<double>(a.data(), a.data() + a.size()) : std::vector<double>();
}

class EstepFixtures : public ::testing::TestWithParam<named_fixture> {};

// Loads the small fixture, runs one E-step and checks the log-likelihood to a relative 1e-12 of
// the reference and each posterior array to an absolute 1e-12.
TEST_P(EstepFixtures, MatchesBruteForceLikelihoodAndPosteriors) {
  const fixture f = GetParam().make();
  mlworkspace w;
  load_fixture(f.m, f.start, w);
  error_type err;
  ASSERT_EQ(estimation::estep(w, err), 0) << get_error_message(err, "UNIX");
  const ref_posteriors ref = ref_estep(f.m, f.start);
  EXPECT_NEAR(w.loglik, ref.loglik, 1e-12 * std::fabs(ref.loglik));
  EXPECT_LE(max_abs_diff(all(w.post_cls), ref.cls), 1e-12);
  EXPECT_LE(max_abs_diff(all(w.post_cls_sta), ref.cls_sta), 1e-12);
  // Pair posteriors of adjacent times exist only when there are at least two times.
  if (f.m.nt > 1) {
    EXPECT_LE(max_abs_diff(all(w.post_cls_adj_sta), ref.adj), 1e-12);
  }
  estimation::release_scratch(w);
}

// The same loaded workspace is run twice, with only the thread count changed, so any difference
// comes from how the cases are split over the team.
TEST_P(EstepFixtures, OneAndFourThreadsGiveTheSamePosteriors) {
  const fixture f = GetParam().make_large();
  mlworkspace w;
  load_fixture(f.m, f.start, w);
  error_type err;
  w.nthreads = 1;
  ASSERT_EQ(estimation::estep(w, err), 0);
  const double ll1 = w.loglik;
  const std::vector<double> c1 = all(w.post_cls), s1 = all(w.post_cls_sta), a1 = all(w.post_cls_adj_sta);
  w.nthreads = 4;
  ASSERT_EQ(estimation::estep(w, err), 0);
  // Posteriors must agree bit for bit, while the log-likelihood is only held to a relative 1e-12.
  EXPECT_EQ(all(w.post_cls), c1);
  EXPECT_EQ(all(w.post_cls_sta), s1);
  EXPECT_EQ(all(w.post_cls_adj_sta), a1);
  EXPECT_NEAR(w.loglik, ll1, 1e-12 * std::fabs(ll1));
  estimation::release_scratch(w);
}

// The one-byte answers of a data set large enough to be laid out on a team, in chunks whose last
// is short, against the brute-force reference, on 1, 2, 3 and 8 threads.
TEST(Estep, AnswersLaidOutOnATeamMatchBruteForce) {
  // 40001 cases is odd, so no team of 2 or 8 splits it into equal chunks.
  const fixture f = lca_fixture(40001);
  const ref_posteriors ref = ref_estep(f.m, f.start);
  std::vector<double> first;
  for (const int32_t threads : {1, 2, 3, 8}) {
    SCOPED_TRACE(threads);
    mlworkspace w;
    load_fixture(f.m, f.start, w);
    w.nthreads = threads;
    error_type err;
    ASSERT_EQ(estimation::estep(w, err), 0) << get_error_message(err, "UNIX");
    EXPECT_NEAR(w.loglik, ref.loglik, 1e-12 * std::fabs(ref.loglik));
    EXPECT_LE(max_abs_diff(all(w.post_cls), ref.cls), 1e-12);
    // The one-thread posteriors are kept from the first pass, and every later team size must
    // reproduce them exactly.
    if (first.empty()) first = all(w.post_cls);
    EXPECT_EQ(all(w.post_cls), first);
    estimation::release_scratch(w);
  }
}

// The answers' one-byte layout outlives a load while the answers stay the same: answers
// changed through put_y alone (same shape) must be laid out again, or the second E-step reads
// the first answers.
TEST_P(EstepFixtures, NewAnswersOfTheSameShapeAreLaidOutAgain) {
  const fixture f = GetParam().make();
  mlworkspace w;
  load_fixture(f.m, f.start, w);
  error_type err;
  ASSERT_EQ(estimation::estep(w, err), 0);
  ref_problem m2 = f.m;
  // Each answered value is moved to the next category of its item, wrapping at the top, so the
  // shape stays the same while the answers change: with 3 categories 1 goes to 2, 2 to 3 and 3 to
  // 1. Missing answers (0) stay 0.
  for (int col = 0; col < m2.ncol(); ++col) {
    // Class items take their count from nrc. Status columns repeat the ni status items once per
    // time, so (col - nci) % ni picks the item.
    const int32_t top = col < m2.nci ? m2.nrc[static_cast<size_t>(col)]
                                     : m2.nrs[static_cast<size_t>((col - m2.nci) % m2.ni)];
    for (int i = 0; i < m2.nkase; ++i) {
      int32_t& y = m2.y[static_cast<size_t>(i + m2.nkase * col)];
      if (y > 0) y = y % top + 1;
    }
  }
  // The dataset held by the workspace is edited in place and then handed back together with the
  // model and parameters, so that the next E-step sees a fresh load.
  dataset::dataset_type* d = nullptr;
  ASSERT_EQ(estimation::get_dataset(d, w, err), 0);
  ASSERT_EQ(dataset::put_y(matrix_view<const int32_t>(m2.y.data(), m2.nkase, m2.ncol()), *d, err), 0);
  ASSERT_EQ(dataset::put_strata(vector_view<const int32_t>(m2.group.data(), m2.nkase), *d, err), 0);
  bool unit = true;
  for (double x : m2.w) unit = unit && x == 1.0;
  // Frequencies are written only when some weight differs from 1.
  if (!unit) {
    ASSERT_EQ(dataset::put_freq(vector_view<const double>(m2.w.data(), m2.nkase), *d, err), 0);
  }
  model::model_type* md = nullptr;
  param::param_type* p = nullptr;
  ASSERT_EQ(estimation::get_model(md, w, err), 0);
  ASSERT_EQ(estimation::get_param(p, w, err), 0);
  ASSERT_EQ(estimation::put_dataset(*d, w, err), 0) << get_error_message(err, "UNIX");
  ASSERT_EQ(estimation::put_model(*md, w, err), 0);
  ASSERT_EQ(estimation::put_param(*p, w, err), 0);
  ASSERT_EQ(estimation::estep(w, err), 0);
  // The reference uses the rotated answers with the same starting parameters.
  const ref_posteriors ref = ref_estep(m2, f.start);
  EXPECT_NEAR(w.loglik, ref.loglik, 1e-12 * std::fabs(ref.loglik));
  EXPECT_LE(max_abs_diff(all(w.post_cls), ref.cls), 1e-12);
  estimation::release_scratch(w);
}

INSTANTIATE_TEST_SUITE_P(Models, EstepFixtures,
                         ::testing::Values(named_fixture{"lca", lca, lca_large},
                                           named_fixture{"lta", lta, lta_large},
                                           named_fixture{"joint", joint, joint_large}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Estep, CaseWhoseLikelihoodUnderflowsIsRefusedAndKeepsTheLogLikelihood) {
  fixture f = lca_fixture();
  mlworkspace w;
  load_fixture(f.m, f.start, w);
  error_type err;
  ASSERT_EQ(estimation::estep(w, err), 0);
  // Kept so the test can show that a refused E-step leaves the earlier log-likelihood untouched.
  const double before = w.loglik;
  // Category 1 of item 1 impossible in every class and group: a case answering it has
  // likelihood 0.
  int answering = -1;
  // Finds the first case whose answer to item 1 is category 1, and stops there.
  for (int i = 0; i < f.m.nkase && answering < 0; ++i)
    if (f.m.yat(i, 0) == 1) answering = i;
  ASSERT_GE(answering, 0);
  // Classes and groups are 1-based in the workspace. Setting this probability to 0 in every class
  // and group leaves that case with total likelihood 0.
  for (int64_t g = 1; g <= w.nstr; ++g)
    for (int64_t c = 1; c <= w.nc; ++c) w.old_rho(1, c, 1, g) = 0.0;
  // The E-step returns -1 instead of taking the log of a zero denominator.
  EXPECT_EQ(estimation::estep(w, err), -1);
  EXPECT_EQ(w.loglik, before);
  EXPECT_EQ(get_error_message(err, "UNIX"),
            "Attempted logarithm of non-positive number\npost_denom\nOCCURRED IN: estep in MOD estimation");
  estimation::release_scratch(w);
}

TEST(Estep, CaseWithEveryAnswerMissingHasTheModelProbabilitiesAsPosteriors) {
  fixture f = lta_fixture(5);
  // Column-major layout: element 0 + nkase * col is case 0's answer in column col, and 0 marks it
  // missing.
  for (int col = 0; col < f.m.ncol(); ++col) f.m.y[static_cast<size_t>(0 + f.m.nkase * col)] = 0;
  mlworkspace w;
  load_fixture(f.m, f.start, w);
  error_type err;
  ASSERT_EQ(estimation::estep(w, err), 0);
  // Status at time 2 from delta and tau alone.
  for (int b = 1; b <= f.m.ns; ++b) {
    double p = 0.0;
    // With nothing observed, the time-2 status margin is the sum over a of delta(a) * tau(b | a).
    // The reference arrays are 0-based, so status b of the workspace is b - 1 there.
    for (int a = 0; a < f.m.ns; ++a) p += f.start.delta[f.m.di(a, 0, 0)] * f.start.tau[f.m.ti(b - 1, a, 0, 0, 0)];
    // Class 1 is the only class of this fixture.
    EXPECT_NEAR(w.post_cls_sta(1, 1, b, 2), p, 1e-14);
  }
  estimation::release_scratch(w);
}

}  // namespace
}  // namespace zoq::emtest

namespace zoq::emtest {
namespace {

TEST(Estep, RepeatedCallsAllocateNothingAndScratchFailureIsCode200) {
  const fixture f = lca_fixture();
  estimation::mlworkspace w;
  load_fixture(f.m, f.start, w);
  // The scratch is released before the helper runs, so the helper starts with none taken and can
  // count its allocations from the first E-step.
  estimation::release_scratch(w);
  // Later passes of the same fit reuse the scratch.
  ASSERT_NO_FATAL_FAILURE(expect_estep_scratch_taken_once(
      w, "Unable to allocate memory for object\nestep: answers\n"
         "OCCURRED IN: dbl1_alloc in MOD dynamic_allocation"));
  estimation::release_scratch(w);
}

}  // namespace
}  // namespace zoq::emtest
