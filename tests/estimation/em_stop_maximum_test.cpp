// Fits at the default criterion beside a probability near 0 that still grows: they end at the
// maximum of their likelihood, checked by brute force at the point they end.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "tests/estimation/em_fixtures.h"
#include "tests/estimation/restricted_space.h"
#include "tests/support/csv_integers.h"

namespace zoq::emtest {
namespace {

// ---- Fits that meet the criterion beside a probability near 0 ---------------------------
// A free probability near 0 whose maximum lies above 0 is multiplied by a factor per iteration
// while its change stays far below any criterion: a fit at the default criterion must still end
// at the maximum. Checked by brute force at the point it ends: the log-likelihood is the
// maximum found otherwise (many random starts; a start with every probability at 0.01 or more),
// raising a free probability near 0 lowers it, and it is flat along every other free direction.

// The voters who answered all twelve ratings of two candidates (4 categories) and gave their
// PARTY: three classes; with `groups` two groups, PARTY 1-2 and the rest.
ref_problem election(bool groups) {
  const std::vector<std::vector<int>> rows =
      testing_support::csv_integers(std::string(ZOQ_TEST_DATA_DIR) + "/election_party.csv");
  ref_problem m;
  m.nci = 12;
  m.nrc.assign(12, 4);
  m.nc = 3;
  m.nstr = groups ? 2 : 1;
  m.nkase = static_cast<int>(rows.size());
  m.y.resize(static_cast<size_t>(m.nkase) * 12);
  m.group.assign(static_cast<size_t>(m.nkase), 1);
  m.w.assign(static_cast<size_t>(m.nkase), 1.0);
  for (size_t i = 0; i < rows.size(); ++i) {
    for (size_t j = 0; j < 12; ++j) m.y[i + rows.size() * j] = rows[i][j];
    if (groups && rows[i][12] > 2) m.group[i] = 2;
  }
  m.rho_code.assign(m.n_rho(), 1);
  return m;
}

// Category 2 tied across KNOWG and LEADB in class 1 and KNOWB in class 3; in class 1 category 3
// of KNOWG is fixed at 0 and that of LEADB at 0.001. From this start the fit takes two free
// probabilities of class 1 (category 4 of KNOWG and INTELG) to 1e-42 and 1e-30 while the rest
// settles, then they grow by 1.6 and 3.1 per iteration: the criterion is met 77.7 below the
// maximum.
fixture election_fixed_cells_in_tied_rows() {
  fixture f;
  f.m = election(false);
  ref_problem& m = f.m;
  f.start = random_params(m, 5);
  for (auto [j, c, k, code] : {std::array{2, 0, 1, 2}, {9, 0, 1, 2}, {8, 2, 1, 2}})
    m.rho_code[m.ri(j, c, k, 0)] = code;
  for (auto [j, value] : {std::pair{2, 0.0}, {9, 0.001}}) {
    m.rho_code[m.ri(j, 0, 2, 0)] = 0;
    fix_at(f.start.rho, rho_row(m, j, 0, 0), m.ri(j, 0, 2, 0), value);
  }
  return f;
}

// Two groups alike in measurement, started (as the guide advises) from the estimates of the
// model without restrictions, which leave category 3 of KNOWG in class 2 at 5e-17; the labels
// then tie category 1 of KNOWB and LEADB, and category 4 of LEADG and DISHONG, within each class,
// and that probability's maximum is 0.02: it grows by 1.03 per iteration, and the criterion,
// even 1e-10, is met 2.5 below the maximum.
fixture election_groups_from_an_earlier_fit() {
  fixture f;
  f.m = election(true);
  ref_problem& m = f.m;
  m.rho_eq_groups = true;
  f.start = random_params(m, 2);
  for (int j = 0; j < m.nci; ++j)
    for (int c = 0; c < m.nc; ++c)
      for (int k = 0; k < 4; ++k) f.start.rho[m.ri(j, c, k, 1)] = f.start.rho[m.ri(j, c, k, 0)];
  estimation::mlworkspace w;
  put_fixture(m, f.start, w);
  estimation::mlresult_type res;
  error_type err;
  EXPECT_EQ(estimation::run_em_modelfit(w, res, err, 5000, 1e-6, 1), 0) << get_error_message(err, "UNIX");
  const ref_params earlier = fitted_params(m, w);
  f.start.gamma = earlier.gamma;
  f.start.rho = earlier.rho;
  for (int g = 0; g < m.nstr; ++g)
    for (int c = 0; c < m.nc; ++c) {
      const int label = 2 + c;
      for (int j : {8, 9}) m.rho_code[m.ri(j, c, 0, g)] = label;
      for (int j : {3, 4}) m.rho_code[m.ri(j, c, 3, g)] = label + 3;
    }
  return f;
}

// The five tobacco items of nyts18 (0 a missing answer) in two groups of school level, one row
// per pattern with its count: three classes, the class sizes and ECIGT and ESLT tied across the
// groups, from a random start. The fit takes category 1 of EELCIGT in class 1 of group 2 down to
// 1.9e-6, where it turns and grows by 0.2% an iteration: never below 1e-6, and changing by 4e-9
// an iteration, it met the criterion 0.002 below the maximum.
fixture nyts_sizes_and_items_tied_across_groups() {
  const std::vector<std::vector<int>> rows =
      testing_support::csv_integers(std::string(ZOQ_TEST_DATA_DIR) + "/nyts_groups.csv");
  fixture f;
  ref_problem& m = f.m;
  m.nci = 5;
  m.nrc.assign(5, 2);
  m.nc = 3;
  m.nstr = 2;
  m.nkase = static_cast<int>(rows.size());
  m.y.resize(rows.size() * 5);
  for (size_t i = 0; i < rows.size(); ++i) {
    for (size_t j = 0; j < 5; ++j) m.y[i + rows.size() * j] = rows[i][j];
    m.group.push_back(rows[i][5]);
    m.w.push_back(rows[i][6]);
  }
  m.gamma_code.assign(m.n_gamma(), 1);
  m.rho_code.assign(m.n_rho(), 1);
  const double sizes[3] = {0.31510846483896, 0.292166778173176, 0.392724756987863};
  // Category 1 of each item in each class, the groups in turn (ECIGT and ESLT alike in both).
  const double first[2][5][3] = {
      {{0.600244830743251, 0.677822405848023, 0.635723614405723},
       {0.436815748577115, 0.526244740635056, 0.557570489827876},
       {0.658983551374148, 0.644886766490981, 0.564130522688346},
       {0.450270644068526, 0.502064510611132, 0.513035311395321},
       {0.559340687943092, 0.532392101310052, 0.450222542690809}},
      {{0.600244830743251, 0.677822405848023, 0.635723614405723},
       {0.544843475592025, 0.499378537553252, 0.48803007972047},
       {0.658983551374148, 0.644886766490981, 0.564130522688346},
       {0.319342099641181, 0.497574348755412, 0.510144545867507},
       {0.454739911585215, 0.511251884852822, 0.502127315071142}}};
  f.start = random_params(m, 1);  // overwritten below but for the status side of the problem
  for (int g = 0; g < 2; ++g)
    for (int c = 0; c < 3; ++c) {
      m.gamma_code[m.gi(c, g)] = 2 + c;
      f.start.gamma[m.gi(c, g)] = sizes[c];
      for (int j = 0; j < 5; ++j) {
        f.start.rho[m.ri(j, c, 0, g)] = first[g][j][c];
        f.start.rho[m.ri(j, c, 1, g)] = 1.0 - first[g][j][c];
      }
      // A label per class and category of ECIGT, and of ESLT.
      for (int k = 0; k < 2; ++k) {
        m.rho_code[m.ri(0, c, k, g)] = 2 + c + 6 * k;
        m.rho_code[m.ri(2, c, k, g)] = 5 + c + 6 * k;
      }
    }
  return f;
}

struct stop_case {
  const char* name;
  fixture (*make)();
  double maximum;
  // The largest slope along a free direction that the default criterion leaves.
  double slope;
};

class StopsAtTheMaximum : public ::testing::TestWithParam<stop_case> {};

TEST_P(StopsAtTheMaximum, AtTheDefaultCriterion) {
  const fixture f = GetParam().make();
  estimation::mlworkspace w;
  put_fixture(f.m, f.start, w);
  estimation::mlresult_type res;
  error_type err;
  ASSERT_EQ(estimation::run_em_modelfit(w, res, err, 10000, 1e-6, 1), 0)
      << get_error_message(err, "UNIX");
  ASSERT_TRUE(static_cast<bool>(res.converged));
  ref_params p = f.start;
  const ref_params fitted = fitted_params(f.m, w);
  p.gamma = fitted.gamma;
  p.rho = fitted.rho;
  const std::vector<family> fams = families(f.m);
  auto loglik = [&](const ref_params& q) { return ref_estep(f.m, q).loglik; };
  const double at = loglik(p);
  EXPECT_NEAR(at, GetParam().maximum, 1e-3);

  // Each value next to 0 raised, those off 0 giving what the rows need.
  const unit_space us = units(p, fams);
  for (const direction& d : off_zero_directions(p, us, fams)) {
    const double h = std::min(1e-7, room_along(p, fams, d, true));
    EXPECT_LT((loglik(moved(p, fams, d, h)) - at) / h, 1e-2) << "off 0";
  }
  // The derivative along every other free direction, from the gradient of the log-likelihood:
  // a class size or a category in a class is raised by each case's posterior of that class
  // (where it gave that answer) over its value.
  const ref_posteriors post = ref_estep(f.m, p);
  ref_params grad = p;
  std::fill(grad.gamma.begin(), grad.gamma.end(), 0.0);
  std::fill(grad.rho.begin(), grad.rho.end(), 0.0);
  for (int i = 0; i < f.m.nkase; ++i)
    for (int c = 0; c < f.m.nc; ++c) {
      const int g = f.m.group[static_cast<size_t>(i)] - 1;
      const double share = f.m.w[static_cast<size_t>(i)] * post.cls[static_cast<size_t>(i + f.m.nkase * c)];
      grad.gamma[f.m.gi(c, g)] += share / p.gamma[f.m.gi(c, g)];
      for (int j = 0; j < f.m.nci; ++j) {
        if (f.m.yat(i, j) == 0) continue;  // missing
        const size_t e = f.m.ri(j, c, f.m.yat(i, j) - 1, g);
        grad.rho[e] += share / p.rho[e];
      }
    }
  const std::vector<direction> dirs = free_directions(p, us, fams);
  for (size_t j = 0; j < dirs.size(); ++j) {
    double slope = 0.0;
    for (size_t fi = 0; fi < fams.size(); ++fi)
      for (size_t e = 0; e < dirs[j][fi].size(); ++e)
        if (dirs[j][fi][e] != 0.0) slope += dirs[j][fi][e] * (grad.*fams[fi].values)[e];
    EXPECT_NEAR(slope, 0.0, GetParam().slope) << "free direction " << j;
  }
}

// The maxima: the best of 300 random starts at criterion 1e-10; that of the same start with every
// probability below 0.01 raised to it, at 1e-10 (random starts also find another, 0.003 higher);
// that of the same start at 1e-10, which 30 random starts reach too. In nyts the probability that
// rose from 1.9e-6 to 0.0017 is still multiplied by 1.00026 when the criterion is met, 3e-5 below
// the maximum: a slope of 0.25, under the 1.001 that withholds convergence.
INSTANTIATE_TEST_SUITE_P(
    Models, StopsAtTheMaximum,
    ::testing::Values(stop_case{"ElectionFixedCellsInTiedRows", election_fixed_cells_in_tied_rows,
                                -16702.397656, 0.05},
                      stop_case{"ElectionGroupsFromAnEarlierFit",
                                election_groups_from_an_earlier_fit, -16591.562474, 0.05},
                      stop_case{"NytsSizesAndItemsTiedAcrossGroups",
                                nyts_sizes_and_items_tied_across_groups, -2014.781071, 0.5}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zoq::emtest
