// The EM's stop next to the boundary. A fit started from its own maximum with one probability
// put at 1e-50 (whose maximum lies well inside) meets the criterion while that probability is
// still far below its maximum and being multiplied by a factor above 1 at each iteration: the
// fit must go on to a maximum. Checked against the likelihood itself, by brute force: no free
// probability below 1e-6 along which it still rises. A fit that cannot get there within
// MAXITER says which probability.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "core/estimation/fit_steps.h"
#include "tests/estimation/counting_new.h"
#include "tests/estimation/em_fixtures.h"
#include "tests/support/csv_integers.h"

namespace zoq::emtest {
namespace {

// Sets cell e of `row` to `value`, the row's largest other cell taking the difference.
void put_near_zero(std::vector<double>& v, const std::vector<size_t>& row, size_t e,
                   double value) {
  size_t big = row[0] == e ? row[1] : row[0];
  for (size_t f : row)
    if (f != e && v[f] > v[big]) big = f;
  v[big] += v[e] - value;
  v[e] = value;
}

// A probability's rows: the cells of its row (rho, tau or big_rho), by family.
struct near_cell {
  std::vector<double> ref_params::*values;
  std::vector<size_t> row;
  size_t cell;
};

// The slope of the brute-force log-likelihood along every free cell of `rows` below 1e-6 (its
// row's largest cell giving what it takes): at a maximum at most about 0.
double largest_slope_near_zero(const ref_problem& m, const ref_params& p,
                               const std::vector<near_cell>& rows) {
  const double at = ref_estep(m, p).loglik;
  double worst = -1e300;
  for (const near_cell& r : rows)
    for (size_t e : r.row) {
      if (!((p.*r.values)[e] < 1e-6) || (p.*r.values)[e] == 0.0) continue;
      ref_params q = p;
      constexpr double h = 1e-7;
      put_near_zero(q.*r.values, r.row, e, (p.*r.values)[e] + h);
      worst = std::max(worst, (ref_estep(m, q).loglik - at) / h);
    }
  return worst;
}

std::vector<near_cell> rho_rows(const ref_problem& m) {
  std::vector<near_cell> out;
  for (int g = 0; g < m.nstr; ++g)
    for (int c = 0; c < m.nc; ++c)
      for (int j = 0; j < m.nci; ++j) {
        near_cell r{&ref_params::rho, {}, 0};
        for (int k = 0; k < m.nrc[static_cast<size_t>(j)]; ++k) r.row.push_back(m.ri(j, c, k, g));
        out.push_back(r);
      }
  return out;
}

std::vector<near_cell> status_rows(const ref_problem& m) {
  std::vector<near_cell> out;
  for (int t = 0; t + 1 < m.nt; ++t)
    for (int a = 0; a < m.ns; ++a) {
      near_cell r{&ref_params::tau, {}, 0};
      for (int b = 0; b < m.ns; ++b) r.row.push_back(m.ti(b, a, t, 0, 0));
      out.push_back(r);
    }
  for (int t = 0; t < m.nt; ++t)
    for (int s = 0; s < m.ns; ++s)
      for (int i = 0; i < m.ni; ++i) {
        near_cell r{&ref_params::brho, {}, 0};
        for (int k = 0; k < m.nrs[static_cast<size_t>(i)]; ++k) r.row.push_back(m.bi(i, s, k, t, 0, 0));
        out.push_back(r);
      }
  return out;
}

struct stop_case {
  const char* name;
  fixture (*make)();
  std::vector<near_cell> (*rows)(const ref_problem&);
  size_t row;  // which row of `rows` holds the cell put near 0: its largest
};

fixture classes() { return lca_fixture(90); }
fixture statuses() { return lta_fixture(80); }

class NearZero : public ::testing::TestWithParam<stop_case> {};

TEST_P(NearZero, AProbabilityStillRisingIsCarriedToItsMaximum) {
  const stop_case& c = GetParam();
  const fixture f = c.make();
  const fitted best = fit(f.m, f.start, 200000, 1e-11);
  ASSERT_TRUE(static_cast<bool>(best.res.converged));

  std::vector<near_cell> rows = c.rows(f.m);
  const near_cell& r = rows[c.row];
  ref_params start = best.p;
  size_t e = r.row[0];
  for (size_t f : r.row)
    if ((start.*r.values)[f] > (start.*r.values)[e]) e = f;
  put_near_zero(start.*r.values, r.row, e, 1e-50);

  const fitted again = fit(f.m, start, 5000, 1e-6);
  ASSERT_TRUE(static_cast<bool>(again.res.converged));
  EXPECT_EQ(again.res.rising.kind, estimation::kRisingNone);
  // Where it went, it is off the boundary, and nothing near 0 would still raise the likelihood
  // (the maximum may be another than the one it started from: the data are few).
  EXPECT_GT((again.p.*r.values)[e], 1e-3);
  EXPECT_LT(largest_slope_near_zero(f.m, again.p, rows), 1e-3);
}

// A rho cell of class 1, group 1; a transition and a status item's category.
INSTANTIATE_TEST_SUITE_P(
    Models, NearZero,
    ::testing::Values(stop_case{"RhoCell", classes, rho_rows, 1},
                      stop_case{"RhoCellOfFourCategories", classes, rho_rows, 2},
                      stop_case{"TransitionCell", statuses, status_rows, 1},
                      stop_case{"StatusItemCell", statuses, status_rows, 7}),
    [](const auto& info) { return std::string(info.param.name); });

// A fit whose MAXITER comes as the criterion is first met, with a probability near 0 still
// rising, has no iteration left to lift it: it says it did not converge and names the
// probability, with its value and factor.
TEST(NearZero, AtMaxiterTheProbabilityStillRisingIsNamed) {
  const fixture f = classes();
  const fitted best = fit(f.m, f.start, 200000, 1e-11);
  const std::vector<near_cell> rows = rho_rows(f.m);
  ref_params start = best.p;
  // Item 2, class 1, group 1: its largest category.
  int32_t k = 0;
  for (int32_t m = 1; m < f.m.nrc[1]; ++m)
    if (start.rho[f.m.ri(1, 0, m, 0)] > start.rho[f.m.ri(1, 0, k, 0)]) k = m;
  const size_t e = f.m.ri(1, 0, k, 0);
  put_near_zero(start.rho, rows[1].row, e, 1e-50);
  fitted stopped;
  for (int32_t maxiter = 1; maxiter <= 200 && stopped.res.rising.kind == estimation::kRisingNone;
       ++maxiter) {
    stopped = fit(f.m, start, maxiter, 1e-6);
    ASSERT_FALSE(static_cast<bool>(stopped.res.converged)) << maxiter;
  }
  const estimation::rising_estimate& r = stopped.res.rising;
  EXPECT_EQ(r.kind, estimation::kRisingRho);
  EXPECT_EQ(std::vector<int32_t>(r.index, r.index + 4), (std::vector<int32_t>{2, 1, k + 1, 1}));
  EXPECT_LT(r.value, 1e-6);
  EXPECT_GT(r.factor, 1.001);
  EXPECT_EQ(r.value, stopped.p.rho[e]);
  EXPECT_GT(largest_slope_near_zero(f.m, stopped.p, rows), 1.0);  // far from a maximum
}

// The watch's lists come from the standard library at every check: storage that runs short is
// code 200 naming it, not an exception out of the iteration.
TEST(NearZero, StorageThatRunsShortIsCode200) {
  if (!counting_news()) GTEST_SKIP() << "operator new is the sanitizers' own";
  const fixture f = classes();
  estimation::mlworkspace w;
  load_fixture(f.m, f.start, w);
  estimation::near_zero_watch watch;
  bool stop = true;
  error_type err;
  fail_new_after(1);
  const int32_t rc = estimation::near_zero_check(w, watch, stop, err);
  fail_new_after(0);
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(get_error_message(err, "UNIX"),
            "Unable to allocate memory for object\n"
            "near_zero_check\n"
            "OCCURRED IN: run_em_modelfit in MOD estimation");
}

// gss82: four items of 3, 2, 2 and 3 categories, two classes.
ref_problem gss82() {
  const std::vector<std::vector<int>> rows =
      testing_support::csv_integers(std::string(ZOQ_TEST_DATA_DIR) + "/procedures/gss82.csv");
  ref_problem m;
  m.nci = 4;
  m.nrc = {3, 2, 2, 3};
  m.nc = 2;
  m.nkase = static_cast<int>(rows.size());
  m.y.resize(rows.size() * 4);
  for (size_t i = 0; i < rows.size(); ++i)
    for (size_t j = 0; j < 4; ++j) m.y[i + rows.size() * j] = rows[i][j];
  m.group.assign(rows.size(), 1);
  m.w.assign(rows.size(), 1.0);
  m.rho_code.assign(m.n_rho(), 1);
  return m;
}

// A label started next to 0 (an earlier fit's OUTPARAM= can hold such a value) is left to the EM,
// which multiplies it by its factor (1.12 here) until it passes 1e-6; there its change is still
// far below the criterion. The fit must go on to the maximum: where the same start with the
// label at 0.01 ends, 8.9 higher than at 1e-6.
TEST(NearZero, ALabelStartedNextTo0IsCarriedPast1e6ToItsMaximum) {
  ref_problem m = gss82();
  const fitted best = fit(m, random_params(m, 1), 200000, 1e-11);
  // Categories 2 and 3 of PURPOSE in the class where they are least likely.
  const int c = best.p.rho[m.ri(0, 0, 2, 0)] < best.p.rho[m.ri(0, 1, 2, 0)] ? 0 : 1;
  const size_t a = m.ri(0, c, 1, 0), b = m.ri(0, c, 2, 0);
  m.rho_code[a] = m.rho_code[b] = 2;
  const std::vector<size_t> row = {m.ri(0, c, 0, 0), a, b};
  auto start_at = [&](double value) {
    ref_params p = best.p;
    put_near_zero(p.rho, row, a, value);
    put_near_zero(p.rho, row, b, value);
    return p;
  };
  const fitted near_0 = fit(m, start_at(1e-250), 20000, 1e-6);
  const fitted floored = fit(m, start_at(0.01), 200000, 1e-11);
  ASSERT_TRUE(static_cast<bool>(near_0.res.converged));
  ASSERT_TRUE(static_cast<bool>(floored.res.converged));
  EXPECT_NEAR(near_0.p.rho[a], floored.p.rho[a], 1e-3);
  EXPECT_NEAR(ref_estep(m, near_0.p).loglik, ref_estep(m, floored.p).loglik, 1e-4);
}

}  // namespace
}  // namespace zoq::emtest
