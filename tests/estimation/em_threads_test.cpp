// Whole fits are the same, bit for bit, whatever the number of threads: the case sums are
// taken in a fixed order. Data sets of a few thousand cases so that teams really run.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "core/estimation/fit_steps.h"
#include "core/storage/allocation.h"
#include "tests/estimation/counting_new.h"
#include "tests/estimation/em_fixtures.h"

namespace zoq::emtest {
namespace {

using estimation::mlworkspace;


struct fit_record {
  double loglik = 0.0;
  int32_t iter = 0;
  bool borrowed = false;  // the answers read in the workspace's own record
  std::vector<double> llvec, madvec, cls, cls_sta, adj, beta;
  ref_params est;
};

// One covariate on the class probabilities of a latent class fixture, coefficients from 0.
void add_covariate(const fixture& f, mlworkspace& w) {
  const ref_problem& m = f.m;
  dataset::dataset_type* d = nullptr;
  param::param_type* p = nullptr;
  error_type err;
  ASSERT_EQ(estimation::get_dataset(d, w, err), 0);
  ASSERT_EQ(estimation::get_param(p, w, err), 0);
  std::vector<double> cov(static_cast<size_t>(m.nkase));
  for (int i = 0; i < m.nkase; ++i) cov[static_cast<size_t>(i)] = std::sin(0.1 * i) + (i % 7) / 7.0;
  ASSERT_EQ(dataset::put_ncov(1, *d, err), 0);
  ASSERT_EQ(dataset::put_cov(matrix_view<const double>(cov.data(), m.nkase, 1), *d, err), 0);
  std::vector<int32_t> dims = {m.nci, 0, 1, 1, 0, 0, m.nstr, m.nc, 1};
  dims.insert(dims.end(), m.nrc.begin(), m.nrc.end());
  ASSERT_EQ(param::put_dims(dims, *p, err), 0);
  ASSERT_EQ(param::put_rho(view_of<double, 4>(f.start.rho, {m.nci, m.nc, m.nrcmax(), m.nstr}), *p, err), 0);
  ASSERT_EQ(param::put_gamma(view_of<double, 2>(f.start.gamma, {m.nc, m.nstr}), *p, err), 0);
  const std::vector<double> beta(static_cast<size_t>(2 * m.nc * m.nstr), 0.0);
  ASSERT_EQ(param::put_beta(view_of<double, 3>(beta, {2, m.nc, m.nstr}), *p, err), 0)
      << get_error_message(err, "UNIX");
}

// The prepared workspace loaded again from `d`, as the fit's own reload loads its record, with
// what the load's reset drops of the preparation given back.
void reload_from(const dataset::dataset_type& d, mlworkspace& w) {
  error_type err;
  const int32_t maxiter = w.maxiter;
  const double criterion = w.criterion;
  ASSERT_EQ(estimation::put_dataset(d, w, err, estimation::load_mode::fit), 0)
      << get_error_message(err, "UNIX");
  ASSERT_EQ(estimation::put_model(*w.model, w, err), 0);
  ASSERT_EQ(estimation::put_param(*w.param, w, err, estimation::load_mode::fit), 0)
      << get_error_message(err, "UNIX");
  w.maxiter = maxiter;
  w.criterion = criterion;
  ASSERT_EQ(dynamic_allocation::dbl1_alloc(w.llvec, maxiter, err), 0);
  ASSERT_EQ(dynamic_allocation::dbl1_alloc(w.madvec, maxiter, err), 0);
}

// The fit's steps as run_em_modelfit runs them, with the team forced to `threads` past the
// fit's own cap (CPUs, cases), so that every team size really runs on any machine; with
// `data`, from that record instead of the workspace's own.
fit_record fit_with(const fixture& f, int threads, bool covariate = false,
                    const dataset::dataset_type* data = nullptr) {
  mlworkspace w;
  put_fixture(f.m, f.start, w);
  estimation::mlresult_type res;
  error_type err;
  fit_record r;
  if (covariate) add_covariate(f, w);
  EXPECT_EQ(estimation::em_prepare(w, err, 8, 1e-14, threads), 0)
      << get_error_message(err, "UNIX");
  if (data != nullptr) reload_from(*data, w);
  r.borrowed = !w.y.allocated() && w.answers() == dataset::answers(*w.dataset);
  w.nthreads = threads;
  for (int32_t k = 1; k <= 8; ++k) {
    w.iter = k;
    EXPECT_EQ(estimation::em_iteration(w, err, k), 0) << get_error_message(err, "UNIX");
    w.llvec(k) = w.loglik;
    w.madvec(k) = w.max_abs_diff;
  }
  EXPECT_EQ(estimation::em_finish(w, res, err), 0) << get_error_message(err, "UNIX");
  r.loglik = res.loglik;
  r.iter = res.iter;
  r.llvec = all(w.llvec);
  r.madvec = all(w.madvec);
  r.cls = all(w.post_cls);
  r.cls_sta = all(w.post_cls_sta);
  r.adj = all(w.post_cls_adj_sta);
  r.est = fitted_params(f.m, w);
  r.beta = all(w.new_beta);
  return r;
}

// Every figure of fit `r` has the bits of `want`'s.
void expect_same_fit(const fit_record& r, const fit_record& want) {
  EXPECT_EQ(std::memcmp(&r.loglik, &want.loglik, sizeof(double)), 0);
  EXPECT_EQ(r.iter, want.iter);
  EXPECT_TRUE(same_bits(r.llvec, want.llvec));
  EXPECT_TRUE(same_bits(r.madvec, want.madvec));
  EXPECT_TRUE(same_bits(r.cls, want.cls));
  EXPECT_TRUE(same_bits(r.cls_sta, want.cls_sta));
  EXPECT_TRUE(same_bits(r.adj, want.adj));
  EXPECT_TRUE(same_bits(r.beta, want.beta));
  for (auto fam : {&ref_params::gamma, &ref_params::rho, &ref_params::delta, &ref_params::tau,
                   &ref_params::brho})
    EXPECT_TRUE(same_bits(r.est.*fam, want.est.*fam));
}

TEST(EmThreads, FitsAreBitwiseIdenticalForOneTwoThreeAndEightThreads) {
  // Latent classes with and without a covariate (whose regression sums its rows in chunks of
  // a few thousand), latent transitions.
  struct fit_case {
    fixture f;
    bool covariate;
  };
  const fit_case cases[] = {{lca_fixture(2000), false}, {lca_fixture(9000), true}, {lta_fixture(1200), false}};
  for (const auto& [f, covariate] : cases) {
    SCOPED_TRACE(::testing::Message() << f.m.nkase << " cases, covariate " << covariate);
    const fit_record one = fit_with(f, 1, covariate);
    ASSERT_EQ(one.iter, 8);
    for (int threads : {2, 3, 8}) {
      SCOPED_TRACE(threads);
      const fit_record r = fit_with(f, threads, covariate);
      expect_same_fit(r, one);
    }
  }
}

// A fit reads the answers of the workspace's own record where they are, and copies those of
// any other record: the two fits are the same, bit for bit.
TEST(EmThreads, FitsOfBorrowedAndCopiedAnswersAreBitwiseIdentical) {
  const fixture cases[] = {lta_fixture(300), joint_fixture(300)};
  for (const fixture& f : cases) {
    SCOPED_TRACE(::testing::Message() << f.m.nci << " class items, " << f.m.ni << " status items");
    mlworkspace donor;  // an equal record that is not the fitted workspace's own
    put_fixture(f.m, f.start, donor);
    const fit_record own = fit_with(f, 1);
    const fit_record copied = fit_with(f, 1, false, donor.dataset.get());
    EXPECT_TRUE(own.borrowed);
    EXPECT_FALSE(copied.borrowed);
    ASSERT_EQ(own.iter, 8);
    expect_same_fit(copied, own);
  }
}

// An E-step and every M-step of a model without covariates.
bool one_iteration(mlworkspace& w, error_type& err) {
  return estimation::estep(w, err) == 0 && estimation::mstep_rho(w, err) == 0 &&
         estimation::mstep_big_rho(w, err) == 0 && estimation::mstep_gamma(w, err) == 0 &&
         estimation::mstep_delta(w, err) == 0 && estimation::mstep_tau(w, err) == 0;
}

TEST(EmThreads, IterationsAfterTheFirstAllocateNothing) {
  const fixture f = joint_fixture(1500);
  mlworkspace w;
  load_fixture(f.m, f.start, w);
  error_type err;
  auto iteration = [&] { return one_iteration(w, err); };
  ASSERT_TRUE(iteration()) << get_error_message(err, "UNIX");
  storage_seam::fail_allocation_after(1);
  const bool again = iteration();
  storage_seam::reset();
  EXPECT_TRUE(again) << get_error_message(err, "UNIX");
  estimation::release_scratch(w);
}

// Restricted fits with class sizes tied across the groups, where the M-step's solver runs at
// every iteration: (1) category 1 of item 1 tied across the classes in rows whose fixed cells
// differ, (L, 0.1, free) and (L, free, free); (2) categories 1 and 2 of item 1 tied across the
// classes, class 1's row closed by a fixed cell, (L2, L3, 0.1) beside (L2, L3, free), from values
// of L2 + L3 (means of their cells) that miss the closed row, so that the solver searches for a
// start inside the rows (the iterations here start from the same values each time). After the
// first iteration, neither the storage seam nor the standard library's operator new is asked for
// anything.
TEST(EmThreads, RestrictedIterationsAfterTheFirstAllocateNothing) {
  for (const bool closed : {false, true}) {
    SCOPED_TRACE(closed ? "closed row" : "rows of different fixed cells");
    fixture f = joint_fixture(1500);
    ref_problem& m = f.m;
    m.gamma_code = {2, 1, 2, 1};
    m.rho_code.assign(m.n_rho(), 1);
    for (int c = 0; c < 2; ++c) {
      m.rho_code[m.ri(0, c, 0, 0)] = 2;
      if (closed) m.rho_code[m.ri(0, c, 1, 0)] = 3;
    }
    m.rho_code[m.ri(0, 0, closed ? 2 : 1, 0)] = 0;
    const double row[] = {0.5, 0.1, 0.4}, closed_row[] = {0.5, 0.4, 0.1}, other[] = {0.3, 0.3, 0.4};
    for (int k = 0; k < 3; ++k) {
      f.start.rho[m.ri(0, 0, k, 0)] = closed ? closed_row[k] : row[k];
      if (closed) f.start.rho[m.ri(0, 1, k, 0)] = other[k];
    }
    mlworkspace w;
    load_fixture(m, f.start, w);
    error_type err;
    auto iteration = [&] { return one_iteration(w, err); };
    ASSERT_TRUE(iteration()) << get_error_message(err, "UNIX");
    ASSERT_TRUE(iteration()) << get_error_message(err, "UNIX");
    const double tied = w.new_rho(1, 1, 1, 1);
    storage_seam::fail_allocation_after(1);
    const long before = counted_news();
    const bool again = iteration();
    const long news = counted_news() - before;
    storage_seam::reset();
    EXPECT_TRUE(again) << get_error_message(err, "UNIX");
    if (counting_news()) {
      EXPECT_EQ(news, 0);
    }
    EXPECT_EQ(w.new_rho(1, 1, 1, 1), w.new_rho(1, 2, 1, 1));
    if (!closed) {
      EXPECT_NE(w.new_rho(1, 1, 1, 1), tied);  // the solver ran
    } else {
      EXPECT_NEAR(w.new_rho(1, 1, 1, 1) + w.new_rho(1, 1, 2, 1), 0.9, 1e-12);
      // The iteration searched: a search cut short finds no start, and the M-step fails.
      w.cross_sets_work.most_pivots = 1;
      EXPECT_FALSE(iteration());
    }
    estimation::release_scratch(w);
  }
}

}  // namespace
}  // namespace zoq::emtest

