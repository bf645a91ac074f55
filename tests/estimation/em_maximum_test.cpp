// Restricted fits at the maximum of their likelihood. For each model of the table the fit is run
// to a tight criterion; the log-likelihood is then computed here by brute force from the data
// and the estimates alone, and along every direction that the restrictions leave free (fixed
// cells still, tied cells together, rows summing to 1) its numerical derivative is about 0, no
// small feasible move raises it, and no value at or next to 0 would rise off it.
#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "tests/estimation/em_fixtures.h"
#include "tests/estimation/restricted_space.h"
#include "tests/estimation/tied_pair_data.h"

namespace zoq::emtest {
namespace {

// ---- The models ---------------------------------------------------------------------------

// Three classes, two groups of unequal size, frequencies 1 to 3, missing answers.
fixture sizes_across_groups() {
  fixture f = lca_fixture(90);
  for (int k = 0; k < 60; ++k) f.m.group[static_cast<size_t>(k)] = 1;
  f.m.gamma_code = {2, 1, 1, 2, 1, 1};
  return f;
}

// Sets across classes and items (rows of 2, 3 and 4 categories), a set of the row's own in a
// linked row, two sets sharing rows whose fixed sums differ.
fixture sets_across_classes_and_items() {
  fixture f = lca_fixture(90);
  ref_problem& m = f.m;
  m.rho_code.assign(m.n_rho(), 1);
  m.rho_code[m.ri(1, 0, 0, 0)] = 3;  // across classes
  m.rho_code[m.ri(1, 2, 0, 0)] = 3;
  m.rho_code[m.ri(1, 0, 1, 0)] = 6;  // the rest of that row, tied within it
  m.rho_code[m.ri(1, 0, 2, 0)] = 6;
  m.rho_code[m.ri(0, 1, 0, 1)] = 4;  // across items of 2 and 4 categories
  m.rho_code[m.ri(2, 1, 0, 1)] = 4;
  for (int g = 0; g < 2; ++g) {     // two sets in the rows of item 3, class 1, both groups
    m.rho_code[m.ri(2, 0, 0, g)] = 7;
    m.rho_code[m.ri(2, 0, 1, g)] = 8;
  }
  m.rho_code[m.ri(2, 0, 3, 1)] = 0;
  fix_at(f.start.rho, rho_row(m, 2, 0, 1), m.ri(2, 0, 3, 1), 0.1);
  return f;
}

// A class size that a row of fixed cells determines.
fixture size_fixed_by_a_row() {
  fixture f = lca_fixture(90);
  f.m.gamma_code = {2, 1, 1, 2, 0, 0};
  f.start.gamma = {0.5, 0.3, 0.2, 0.4, 0.3, 0.3};
  return f;
}

// Two groups of unequal size and real weights; the initial statuses of each class tied across
// the groups.
fixture statuses_across_groups() {
  fixture f = joint_fixture(90);
  ref_problem& m = f.m;
  for (int k = 0; k < 30; ++k) m.group[static_cast<size_t>(k)] = 1;
  for (int k = 30; k < 90; ++k) m.group[static_cast<size_t>(k)] = 2;
  std::mt19937_64 rng(5);
  for (double& w : m.w) w = 0.5 + std::uniform_real_distribution<double>(0.0, 1.5)(rng);
  m.delta_code.assign(m.n_delta(), 1);
  for (int c = 0; c < m.nc; ++c) {
    m.delta_code[m.di(0, c, 0)] = 2 + c;
    m.delta_code[m.di(0, c, 1)] = 2 + c;
  }
  return f;
}

// Transitions tied across times in rows whose fixed cells differ; status items equal across
// times.
fixture transitions_across_times() {
  fixture f = lta_fixture(80);
  ref_problem& m = f.m;
  m.brho_eq_time = true;
  m.tau_code.assign(m.n_tau(), 1);
  m.tau_code[m.ti(1, 0, 0, 0, 0)] = 2;
  m.tau_code[m.ti(1, 0, 1, 0, 0)] = 2;
  m.tau_code[m.ti(2, 0, 0, 0, 0)] = 0;
  fix_at(f.start.tau, tau_row(m, 0, 0, 0, 0), m.ti(2, 0, 0, 0, 0), 0.2);
  return f;
}

// Transitions tied across classes and groups; status items equal across groups, a category
// tied across the statuses beside a fixed cell.
fixture transitions_across_classes_and_groups() {
  fixture f = joint_fixture(90);
  ref_problem& m = f.m;
  m.brho_eq_groups = true;
  m.tau_code.assign(m.n_tau(), 1);
  for (int g = 0; g < m.nstr; ++g)
    for (int c = 0; c < m.nc; ++c) m.tau_code[m.ti(1, 0, 0, c, g)] = 2;
  m.brho_code.assign(m.n_brho(), 1);
  for (int g = 0; g < m.nstr; ++g)
    for (int c = 0; c < m.nc; ++c)
      for (int t = 0; t < m.nt; ++t) {
        m.brho_code[m.bi(1, 0, 0, t, c, g)] = 3;
        m.brho_code[m.bi(1, 1, 0, t, c, g)] = 3;
        m.brho_code[m.bi(1, 1, 2, t, c, g)] = 0;
      }
  return f;
}

// Categories 1 and 2 of item 3 tied across the groups in class 1 (as sets_across_classes_and_items
// does) with category 4 of group 2 fixed at `fixed`; the data answer 3 or 4 only twice, so the
// rows' free cells hold little mass. With `empty_start` those cells start at 0: no free mass at
// all in the first M-step.
fixture ties_in_rows(double fixed, bool empty_start) {
  fixture f = lca_fixture(90);
  ref_problem& m = f.m;
  int kept = 0;
  for (int i = 0; i < m.nkase; ++i) {
    int& y = m.y[static_cast<size_t>(i + m.nkase * 2)];
    if (y >= 3 && kept++ >= 2) y -= 2;
  }
  m.rho_code.assign(m.n_rho(), 1);
  for (int g = 0; g < 2; ++g) {
    m.rho_code[m.ri(2, 0, 0, g)] = 7;
    m.rho_code[m.ri(2, 0, 1, g)] = 8;
  }
  m.rho_code[m.ri(2, 0, 3, 1)] = 0;
  fix_at(f.start.rho, rho_row(m, 2, 0, 1), m.ri(2, 0, 3, 1), fixed);
  if (empty_start) {
    for (int g = 0; g < 2; ++g) {
      std::vector<double>& v = f.start.rho;
      const double t7 = 0.55 * (1.0 - (g == 1 ? fixed : 0.0));
      v[m.ri(2, 0, 0, g)] = t7;
      v[m.ri(2, 0, 1, g)] = 1.0 - (g == 1 ? fixed : 0.0) - t7;
      v[m.ri(2, 0, 2, g)] = 0.0;
      if (g == 0) v[m.ri(2, 0, 3, g)] = 0.0;
    }
  }
  return f;
}
fixture ties_in_rows_of_little_free_mass() { return ties_in_rows(0.001, false); }
fixture ties_in_rows_of_no_free_mass() { return ties_in_rows(0.05, true); }

// Item 2 of class 2 coded (L2, L3, free) in group 1 and (L2, free, free) in group 2, L3 also on
// category 2 of class 3 in group 1; only five cases answer 3 to item 2, and the maximum gives
// class 2 of group 1 none of them: the free mass of its row is 0 there.
fixture rows_emptied_of_free_mass() {
  fixture f = lca_fixture(90);
  ref_problem& m = f.m;
  int kept = 0;
  for (int i = 0; i < m.nkase; ++i) {
    int& y = m.y[static_cast<size_t>(i + m.nkase * 1)];
    if (y == 3 && kept++ >= 5) y = 1 + i % 2;
  }
  m.rho_code.assign(m.n_rho(), 1);
  m.rho_code[m.ri(1, 1, 0, 0)] = 5;
  m.rho_code[m.ri(1, 1, 1, 0)] = 6;
  m.rho_code[m.ri(1, 1, 0, 1)] = 5;
  m.rho_code[m.ri(1, 2, 1, 0)] = 6;
  return f;
}

// A row whose only free cell starts at 0 beside a label that reaches another row: the cell stays
// 0, so the row settles the label at 1/2. Item 2 of class 1: (L, L, 0) in group 1, (L, free,
// free) in group 2.
fixture zero_start_beside_a_label() {
  fixture f = lca_fixture(90);
  ref_problem& m = f.m;
  m.rho_code.assign(m.n_rho(), 1);
  m.rho_code[m.ri(1, 0, 0, 0)] = 5;
  m.rho_code[m.ri(1, 0, 1, 0)] = 5;
  m.rho_code[m.ri(1, 0, 0, 1)] = 5;
  f.start.rho[m.ri(1, 0, 0, 0)] = 0.5;
  f.start.rho[m.ri(1, 0, 1, 0)] = 0.5;
  f.start.rho[m.ri(1, 0, 2, 0)] = 0.0;
  return f;
}

// Rows alike but for a free cell that starts at 0 in group 1: the labels fill that row, and so
// the other.
fixture zero_start_in_rows_alike() {
  fixture f = lca_fixture(90);
  ref_problem& m = f.m;
  m.rho_code.assign(m.n_rho(), 1);
  for (int g = 0; g < 2; ++g) {
    m.rho_code[m.ri(1, 0, 0, g)] = 5;
    m.rho_code[m.ri(1, 0, 1, g)] = 6;
  }
  f.start.rho[m.ri(1, 0, 0, 0)] = 0.4;
  f.start.rho[m.ri(1, 0, 1, 0)] = 0.6;
  f.start.rho[m.ri(1, 0, 2, 0)] = 0.0;
  return f;
}

// The same in the transitions: from status 1 at time 1 (L, L, 0), from status 2 (L, free, free).
fixture zero_start_beside_a_tied_transition() {
  fixture f = lta_fixture(80);
  ref_problem& m = f.m;
  m.tau_code.assign(m.n_tau(), 1);
  m.tau_code[m.ti(0, 0, 0, 0, 0)] = 4;
  m.tau_code[m.ti(1, 0, 0, 0, 0)] = 4;
  m.tau_code[m.ti(0, 1, 0, 0, 0)] = 4;
  f.start.tau[m.ti(0, 0, 0, 0, 0)] = 0.5;
  f.start.tau[m.ti(1, 0, 0, 0, 0)] = 0.5;
  f.start.tau[m.ti(2, 0, 0, 0, 0)] = 0.0;
  return f;
}

// A class size fixed in one group only: group 1 (L2, L3, 0.2) holds L2 + L3 = 0.8 beside group
// 2's row (L2, L3, L3), or (L2, L3, free).
fixture size_fixed_in_one_group(bool labelled) {
  fixture f = lca_fixture(90);
  f.m.gamma_code = {2, 3, 0, 2, 3, labelled ? 3 : 1};
  f.start.gamma = {0.6, 0.2, 0.2, 0.6, 0.2, 0.2};
  return f;
}
fixture size_fixed_in_one_group_labelled() { return size_fixed_in_one_group(true); }
fixture size_fixed_in_one_group_free() { return size_fixed_in_one_group(false); }

// The rows from status 1 at transitions 1 and 2 coded and started as given, and the first cell
// of the row from status 2 at transition 2 coded `code`.
fixture chain_from_status_1(const int (&codes)[2][3], const double (&start)[2][3], int code) {
  fixture f = lta_fixture(80);
  ref_problem& m = f.m;
  m.tau_code.assign(m.n_tau(), 1);
  for (int t = 0; t < 2; ++t)
    for (int b = 0; b < 3; ++b) {
      m.tau_code[m.ti(b, 0, t, 0, 0)] = codes[t][b];
      f.start.tau[m.ti(b, 0, t, 0, 0)] = start[t][b];
    }
  m.tau_code[m.ti(0, 1, 1, 0, 0)] = code;
  return f;
}

// A chain fixed at its first transition: the row from status 1 is (L2, 0.1, 0.2) there, settling
// L2 at 0.7, and (L2, L3, L3) at transition 2, settling L3 at 0.15, which the row from status 2
// at transition 2, (L3, free, free), takes.
fixture chain_fixed_at_the_first_transition() {
  return chain_from_status_1({{2, 0, 0}, {2, 3, 3}}, {{0.7, 0.1, 0.2}, {0.7, 0.15, 0.15}}, 3);
}

// Rows without a free cell that settle no label alone: from status 1 the rows are (L2, 0.1, L3)
// at transition 1 and (L2, L4, L3) at transition 2, so that L4 = 0.1 and L2 + L3 = 0.9; the row
// from status 2 at transition 2 is (L4, free, free). The starting values meet neither row.
fixture transitions_settled_through_two_rows() {
  return chain_from_status_1({{2, 0, 3}, {2, 4, 3}}, {{0.3, 0.1, 0.6}, {0.3, 0.3, 0.4}}, 4);
}

// The same in the items: item 2 of class 1 is (L2, 0.1, L3) in group 1 and (L2, L4, L3) in
// group 2, where item 2 of class 2 is (L4, free, free).
fixture categories_settled_through_two_rows() {
  fixture f = lca_fixture(90);
  ref_problem& m = f.m;
  m.rho_code.assign(m.n_rho(), 1);
  const int codes[2][3] = {{2, 0, 3}, {2, 4, 3}};
  const double start[2][3] = {{0.5, 0.1, 0.4}, {0.2, 0.2, 0.6}};
  for (int g = 0; g < 2; ++g)
    for (int k = 0; k < 3; ++k) {
      m.rho_code[m.ri(1, 0, k, g)] = codes[g][k];
      f.start.rho[m.ri(1, 0, k, g)] = start[g][k];
    }
  m.rho_code[m.ri(1, 1, 0, 1)] = 4;
  return f;
}

// And in the class sizes, with no row of free cells at all: (L2, 0.1, L3) in group 1 and
// (L2, L3, L3) in group 2 give L3 = 0.1, L2 = 0.8.
fixture sizes_settled_through_two_rows() {
  fixture f = lca_fixture(90);
  f.m.gamma_code = {2, 0, 3, 2, 3, 3};
  f.start.gamma = {0.5, 0.1, 0.4, 0.4, 0.3, 0.3};
  return f;
}

// Starting values equal where a setting holds them equal, and fixed cells alike in the rows
// that repeat each other.
void equalize(fixture& f) {
  for (const family& fam : families(f.m))
    for (auto [cell, base] : fam.base) (f.start.*fam.values)[cell] = (f.start.*fam.values)[base];
}

// category_beside_a_fixed_cell at the maximum it has with the free category 2 of group 2's row
// (L, free, free) held at 0 (code 0), restarted with that cell free at 1e-50: the likelihood
// rises along it, but it changes by far less than any criterion at each iteration, and nothing
// else moves.
fixture near_zero_beside_a_label() {
  fixture f = category_beside_a_fixed_cell();
  equalize(f);
  const ref_problem& m = f.m;
  double& low = f.start.rho[m.ri(1, 0, 1, 1)];
  f.start.rho[m.ri(1, 0, 2, 1)] += low;
  low = 0.0;
  // The maximum with the cell held at 0 (code 0), from where the fit starts it next to 0.
  ref_problem held = m;
  if (held.rho_code.empty()) held.rho_code.assign(f.start.rho.size(), 1);
  held.rho_code[m.ri(1, 0, 1, 1)] = 0;
  f.start = fit(held, f.start, 200000, 1e-11).p;
  f.start.rho[m.ri(1, 0, 1, 1)] = 1e-50;
  return f;
}

// The model of the direct-fit test: a pair in rows of little free mass whose cap the fixed cell
// sets.
fixture tied_pair_beside_a_small_fixed_cell() { return tied_pair_beside_a_fixed_cell(600, 11, 0.001); }

// Class 3 empties in group 2 at the first iteration: no case of that group answers 3 to item 2,
// the one answer class 3 gives there. The rows of class 3 in group 2 then leave the likelihood
// free of them. With `labelled`, item 2's categories 1 and 2 are tied within that row, and
// category 1 of item 3 in class 3 is tied across the groups, so that group 1 settles it.
fixture class_emptied_in_a_group(bool labelled) {
  fixture f = lca_fixture(90);
  ref_problem& m = f.m;
  for (int i = 0; i < m.nkase; ++i)
    if (m.group[static_cast<size_t>(i)] == 2) {
      int& y = m.y[static_cast<size_t>(i + m.nkase * 1)];
      if (y == 0 || y == 3) y = 1 + i % 2;
    }
  for (int k = 0; k < 3; ++k) f.start.rho[m.ri(1, 2, k, 1)] = k == 2 ? 1.0 : 0.0;
  if (labelled) {
    m.rho_code.assign(m.n_rho(), 1);
    m.rho_code[m.ri(0, 2, 0, 1)] = 2;
    m.rho_code[m.ri(0, 2, 1, 1)] = 2;
    m.rho_code[m.ri(2, 2, 0, 0)] = 3;
    m.rho_code[m.ri(2, 2, 0, 1)] = 3;
    f.start.rho[m.ri(0, 2, 0, 1)] = f.start.rho[m.ri(0, 2, 1, 1)] = 0.5;
  }
  return f;
}
fixture class_emptied_in_a_group_free() { return class_emptied_in_a_group(false); }
fixture class_emptied_in_a_group_labelled() { return class_emptied_in_a_group(true); }

// Status 3 empties at the first iteration: nobody answers 3 to item 2, the one answer status 3
// gives at every time, so the transitions from it and its item rows leave the likelihood free.
fixture status_emptied() {
  fixture f = lta_fixture(80);
  ref_problem& m = f.m;
  for (int i = 0; i < m.nkase; ++i)
    for (int t = 0; t < m.nt; ++t) {
      int& y = m.y[static_cast<size_t>(i + m.nkase * (t * m.ni + 1))];
      if (y == 0 || y == 3) y = 1 + (i + t) % 2;
    }
  for (int t = 0; t < m.nt; ++t)
    for (int k = 0; k < 3; ++k) f.start.brho[m.bi(1, 2, k, t, 0, 0)] = k == 2 ? 1.0 : 0.0;
  return f;
}

struct maximum_case {
  const char* name;
  fixture (*make)();
};

class AtTheMaximum : public ::testing::TestWithParam<maximum_case> {};

TEST_P(AtTheMaximum, NoFreeDirectionRaisesTheLikelihood) {
  fixture f = GetParam().make();
  equalize(f);
  estimation::mlworkspace w;
  put_fixture(f.m, f.start, w);
  estimation::mlresult_type res;
  error_type err;
  ASSERT_EQ(estimation::run_em_modelfit(w, res, err, 200000, 1e-11, 1), 0)
      << get_error_message(err, "UNIX");
  ASSERT_TRUE(static_cast<bool>(res.converged));
  // The families a side of the model leaves out keep their (fixed) starting values.
  ref_params p = f.start;
  const ref_params fitted = fitted_params(f.m, w);
  for (auto part : {&ref_params::gamma, &ref_params::rho, &ref_params::delta, &ref_params::tau,
                    &ref_params::brho})
    if (!(fitted.*part).empty()) p.*part = fitted.*part;
  const std::vector<family> fams = families(f.m);
  auto loglik = [&](const ref_params& q) { return ref_estep(f.m, q).loglik; };
  const double at = loglik(p);
  EXPECT_NEAR(res.loglik, at, 1e-9 * std::fabs(at));
  for (const family& fam : fams)
    for (const auto& row : fam.rows) {
      double s = 0.0;
      for (size_t e : row) s += (p.*fam.values)[e];
      EXPECT_NEAR(s, 1.0, 1e-12);
    }

  EXPECT_EQ(w.n_params_total, own_count(fams));
  expect_no_rising_direction(f.m, p);
}

INSTANTIATE_TEST_SUITE_P(
    Models, AtTheMaximum,
    ::testing::Values(maximum_case{"SizesAcrossGroups", sizes_across_groups},
                      maximum_case{"CategoryBesideAFixedCell", category_beside_a_fixed_cell},
                      maximum_case{"SetsAcrossClassesAndItems", sets_across_classes_and_items},
                      maximum_case{"SizeFixedByARow", size_fixed_by_a_row},
                      maximum_case{"StatusesAcrossGroups", statuses_across_groups},
                      maximum_case{"TransitionsAcrossTimes", transitions_across_times},
                      maximum_case{"TransitionsAcrossClassesAndGroups",
                                   transitions_across_classes_and_groups},
                      maximum_case{"TiesInRowsOfLittleFreeMass", ties_in_rows_of_little_free_mass},
                      maximum_case{"TiesInRowsOfNoFreeMass", ties_in_rows_of_no_free_mass},
                      maximum_case{"ZeroStartBesideALabel", zero_start_beside_a_label},
                      maximum_case{"ZeroStartInRowsAlike", zero_start_in_rows_alike},
                      maximum_case{"ZeroStartBesideATiedTransition",
                                   zero_start_beside_a_tied_transition},
                      maximum_case{"SizeFixedInOneGroupLabelled", size_fixed_in_one_group_labelled},
                      maximum_case{"SizeFixedInOneGroupFree", size_fixed_in_one_group_free},
                      maximum_case{"ChainFixedAtTheFirstTransition",
                                   chain_fixed_at_the_first_transition},
                      maximum_case{"TransitionsSettledThroughTwoRows",
                                   transitions_settled_through_two_rows},
                      maximum_case{"CategoriesSettledThroughTwoRows",
                                   categories_settled_through_two_rows},
                      maximum_case{"SizesSettledThroughTwoRows", sizes_settled_through_two_rows},
                      maximum_case{"TiedPairBesideASmallFixedCell", tied_pair_beside_a_small_fixed_cell},
                      maximum_case{"NearZeroBesideALabel", near_zero_beside_a_label},
                      maximum_case{"ClassEmptiedInAGroupFree", class_emptied_in_a_group_free},
                      maximum_case{"ClassEmptiedInAGroupLabelled",
                                   class_emptied_in_a_group_labelled},
                      maximum_case{"StatusEmptied", status_emptied},
                      maximum_case{"RowsEmptiedOfFreeMass", rows_emptied_of_free_mass}),
    [](const auto& info) { return std::string(info.param.name); });

// From the maximum of rows_emptied_of_free_mass with L2 giving a little to the third category
// of each of its rows, the room that the free mass of group 1's row wants at the first M-step
// lies within its rounding: the fit is back at the maximum within an iteration or two, not held
// short of it or stopped beside it.
TEST(AtTheMaximumAgain, FromATrickleOfFreeMass) {
  fixture f = rows_emptied_of_free_mass();
  equalize(f);
  const ref_problem& m = f.m;
  const fitted top = fit(m, f.start, 200000, 1e-11);
  ASSERT_TRUE(static_cast<bool>(top.res.converged));
  ASSERT_EQ(top.p.rho[m.ri(1, 1, 2, 0)], 0.0);
  for (const double give : {1e-12, 1e-17, 1e-20}) {
    SCOPED_TRACE(give);
    ref_params start = top.p;
    for (int g = 0; g < 2; ++g) {
      start.rho[m.ri(1, 1, 0, g)] -= give;
      start.rho[m.ri(1, 1, 2, g)] += give;
    }
    const fitted again = fit(m, start, 20000, 1e-9);
    EXPECT_TRUE(static_cast<bool>(again.res.converged));
    EXPECT_LE(again.res.iter, 3);
    EXPECT_EQ(again.res.held_short.iterations, 0);
    EXPECT_LE(max_abs_diff(top.p, again.p), 1e-10);
  }
}

// ---- Models refused at load ------------------------------------------------------------
// Values that a row without a free cell settles and that another row cannot take: the fit is
// refused before its first iteration, naming both rows, never left to fail inside the EM.

// Class 1's size settled at 0.8 by group 1's row (L, 0.1, 0.1); group 2's row holds the label
// twice beside a free class.
fixture size_settled_twice_in_a_free_row() {
  fixture f = lca_fixture(90);
  f.m.gamma_code = {2, 0, 0, 2, 2, 1};
  f.start.gamma = {0.8, 0.1, 0.1, 0.3, 0.3, 0.4};
  return f;
}

// Item 1 in class 1 (L, 0.2) settles L at 0.8; item 2 in class 1 holds L on two of its three
// categories.
fixture category_settled_beyond_another_item() {
  fixture f = lca_fixture(90);
  ref_problem& m = f.m;
  m.rho_code.assign(m.n_rho(), 1);
  m.rho_code[m.ri(0, 0, 0, 0)] = 2;
  m.rho_code[m.ri(0, 0, 1, 0)] = 0;
  fix_at(f.start.rho, rho_row(m, 0, 0, 0), m.ri(0, 0, 1, 0), 0.2);
  m.rho_code[m.ri(1, 0, 0, 0)] = 2;
  m.rho_code[m.ri(1, 0, 1, 0)] = 2;
  return f;
}

// At transition 1 the row from status 1 (L, 0.3, 0.3) settles L at 0.4, which the row from
// status 2 (0.7, L, free) cannot take.
fixture transition_settled_beyond_another_row() {
  fixture f = lta_fixture(80);
  ref_problem& m = f.m;
  m.tau_code.assign(m.n_tau(), 1);
  const int cells[][3] = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {0, 1, 0}, {1, 1, 0}};
  const int codes[] = {2, 0, 0, 0, 2};
  for (int k = 0; k < 5; ++k) m.tau_code[m.ti(cells[k][0], cells[k][1], cells[k][2], 0, 0)] = codes[k];
  std::vector<double>& t = f.start.tau;
  const double row1[] = {0.4, 0.3, 0.3}, row2[] = {0.7, 0.2, 0.1};
  for (int b = 0; b < 3; ++b) {
    t[m.ti(b, 0, 0, 0, 0)] = row1[b];
    t[m.ti(b, 1, 0, 0, 0)] = row2[b];
  }
  return f;
}

struct refused_case {
  const char* name;
  fixture (*make)();
  const char* rows;  // the rows the message names
};

class RefusedAtLoad : public ::testing::TestWithParam<refused_case> {};

TEST_P(RefusedAtLoad, NamesTheRowsBeforeAnyIteration) {
  fixture f = GetParam().make();
  estimation::mlworkspace w;
  put_fixture(f.m, f.start, w);
  estimation::mlresult_type res;
  error_type err;
  EXPECT_NE(estimation::run_em_modelfit(w, res, err, 2000, 1e-8, 1), 0);
  const std::string text = get_error_message(err, "UNIX");
  EXPECT_NE(text.find("Equality sets that span rows leave no values above 0 that sum to 1 in\n" +
                      std::string(GetParam().rows) + ".\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("iteration"), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Models, RefusedAtLoad,
    ::testing::Values(
        refused_case{"SizeSettledTwiceInAFreeRow", size_settled_twice_in_a_free_row,
                     "the gamma row of group 2 and\nthe gamma row of group 1"},
        refused_case{"CategorySettledBeyondAnotherItem", category_settled_beyond_another_item,
                     "the rho row of item 2, class 1, group 1 and\n"
                     "the rho row of item 1, class 1, group 1"},
        refused_case{"TransitionSettledBeyondAnotherRow", transition_settled_beyond_another_row,
                     "the tau row of from status 2, transition 1, class 1, group 1 and\n"
                     "the tau row of from status 1, transition 1, class 1, group 1"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zoq::emtest
