// Whole fits are the same, bit for bit, whatever the number of threads: the case sums are
// taken in a fixed order. Data sets of a few thousand cases so that teams really run.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/estimation/em_internal.h"
#include "tests/estimation/em_fixtures.h"

namespace zoq::emtest {
namespace {

using estimation::mlworkspace;

template <int R>
std::vector<double> all(const dynamic_array<double, R>& a) {
  return a.allocated() ? std::vector<double>(a.data(), a.data() + a.size()) : std::vector<double>();
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), sizeof(double) * a.size()) == 0);
}

struct fit_record {
  double loglik = 0.0;
  int32_t iter = 0;
  std::vector<double> llvec, madvec, cls, cls_sta, adj;
  ref_params est;
};

// The fit's steps as run_em_modelfit runs them, with the team forced to `threads` past the
// fit's own cap (CPUs, cases), so that every team size really runs on any machine.
fit_record fit_with(const fixture& f, int threads) {
  mlworkspace w;
  put_fixture(f.m, f.start, w);
  estimation::mlresult_type res;
  error_type err;
  fit_record r;
  EXPECT_EQ(estimation::detail::em_prepare(w, err, 8, 1e-14, threads), 0)
      << get_error_message(err, "UNIX");
  w.nthreads = threads;
  for (int32_t k = 1; k <= 8; ++k) {
    w.iter = k;
    EXPECT_EQ(estimation::detail::em_iteration(w, err, k), 0) << get_error_message(err, "UNIX");
    w.llvec(k) = w.loglik;
    w.madvec(k) = w.max_abs_diff;
  }
  EXPECT_EQ(estimation::detail::em_finish(w, res, err), 0) << get_error_message(err, "UNIX");
  r.loglik = res.loglik;
  r.iter = res.iter;
  r.llvec = all(w.llvec);
  r.madvec = all(w.madvec);
  r.cls = all(w.post_cls);
  r.cls_sta = all(w.post_cls_sta);
  r.adj = all(w.post_cls_adj_sta);
  r.est = fitted_params(f.m, w);
  return r;
}

TEST(EmThreads, FitsAreBitwiseIdenticalForOneTwoThreeAndEightThreads) {
  const fixture fixtures[] = {lca_fixture(2000), lta_fixture(1200)};
  for (const fixture& f : fixtures) {
    const fit_record one = fit_with(f, 1);
    ASSERT_EQ(one.iter, 8);
    for (int threads : {2, 3, 8}) {
      SCOPED_TRACE(threads);
      const fit_record r = fit_with(f, threads);
      EXPECT_EQ(std::memcmp(&r.loglik, &one.loglik, sizeof(double)), 0);
      EXPECT_EQ(r.iter, one.iter);
      EXPECT_TRUE(same_bits(r.llvec, one.llvec));
      EXPECT_TRUE(same_bits(r.madvec, one.madvec));
      EXPECT_TRUE(same_bits(r.cls, one.cls));
      EXPECT_TRUE(same_bits(r.cls_sta, one.cls_sta));
      EXPECT_TRUE(same_bits(r.adj, one.adj));
      for (auto fam : {&ref_params::gamma, &ref_params::rho, &ref_params::delta, &ref_params::tau,
                       &ref_params::brho})
        EXPECT_TRUE(same_bits(r.est.*fam, one.est.*fam));
    }
  }
}

TEST(EmThreads, IterationsAfterTheFirstAllocateNothing) {
  const fixture f = joint_fixture(1500);
  mlworkspace w;
  load_fixture(f.m, f.start, w);
  error_type err;
  auto iteration = [&] {
    return estimation::estep(w, err) == 0 && estimation::mstep_rho(w, err) == 0 &&
           estimation::mstep_big_rho(w, err) == 0 && estimation::mstep_gamma(w, err) == 0 &&
           estimation::mstep_delta(w, err) == 0 && estimation::mstep_tau(w, err) == 0;
  };
  ASSERT_TRUE(iteration()) << get_error_message(err, "UNIX");
  storage_seam::fail_allocation_after(1);
  const bool again = iteration();
  storage_seam::reset();
  EXPECT_TRUE(again) << get_error_message(err, "UNIX");
  estimation::release_estep_scratch(w);
}

}  // namespace
}  // namespace zoq::emtest
