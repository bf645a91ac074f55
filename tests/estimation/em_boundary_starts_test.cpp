// Restricted fits started on and next to the boundary. Each model is first fitted with one cell
// held at 0 (code 0, as RESTRICT= holds a value), as a fit that drove the cell toward 0 leaves
// it; the next fits, with the cell free, start from that point with the cell at exactly 0 (a
// START= of 0, as OUTPARAM= of such a fit writes it), at 1e-6 down to 1e-20, at the least
// positive double (which the E-step's numerators round to 0 at the first iteration, so the
// iterations themselves put it at 0), and from the maximum. All must reach one maximum, and at
// each fit called converged no direction that the restrictions allow may raise the likelihood
// computed by brute force, a one-sided slope at every free value at 0 included.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "tests/estimation/em_fixtures.h"
#include "tests/estimation/restricted_space.h"

namespace zoq::emtest {
namespace {

struct boundary_case {
  const char* name;
  fixture (*make)();  // its start has the cell at 0
  std::vector<double> ref_params::*values;
  size_t (*cell)(const ref_problem&);
  // Puts the cell at a level with every row still summing to 1; none: the row's largest free
  // cell gives it.
  void (*at)(const ref_problem&, ref_params&, double) = nullptr;
};

// Item 3 (four categories) in group 1: class 1 is (L3, L3, 0.22, free), class 2 (L2, L3, free,
// free), and L2 is also category 1 of item 2 in class 1. With its free cell at 0, class 1's row
// is filled by the label and the fixed cell.
fixture labels_filling_a_row() {
  fixture f = lca_fixture(120);
  ref_problem& m = f.m;
  m.rho_code.assign(m.n_rho(), 1);
  m.rho_code[m.ri(2, 0, 0, 0)] = 3;
  m.rho_code[m.ri(2, 0, 1, 0)] = 3;
  m.rho_code[m.ri(2, 0, 2, 0)] = 0;
  m.rho_code[m.ri(2, 1, 0, 0)] = 2;
  m.rho_code[m.ri(2, 1, 1, 0)] = 3;
  m.rho_code[m.ri(1, 0, 0, 0)] = 2;
  // Held at 0: L3 = 0.39 fills class 1's row beside the fixed 0.22.
  std::vector<double>& v = f.start.rho;
  const double rows[3][4] = {{0.39, 0.39, 0.22, 0.0}, {0.3, 0.39, 0.155, 0.155}, {0.3, 0.35, 0.35, 0.0}};
  for (int k = 0; k < 4; ++k) v[m.ri(2, 0, k, 0)] = rows[0][k];
  for (int k = 0; k < 4; ++k) v[m.ri(2, 1, k, 0)] = rows[1][k];
  for (int k = 0; k < 3; ++k) v[m.ri(1, 0, k, 0)] = rows[2][k];
  return f;
}
// The cell at `level`, L3 lowered by half of it in both its rows and class 2's free cell given
// that half back.
void labels_filling_a_row_at(const ref_problem& m, ref_params& p, double level) {
  std::vector<double>& v = p.rho;
  v[m.ri(2, 0, 3, 0)] = level;
  for (int k : {0, 1}) v[m.ri(2, 0, k, 0)] -= level / 2;
  v[m.ri(2, 1, 1, 0)] -= level / 2;
  v[m.ri(2, 1, 3, 0)] += level / 2;
}

// A category tied across the groups in a row that holds a fixed cell in group 1 only; the free
// cell is category 2 of group 2's row (L, free, free).
fixture label_beside_a_fixed_cell() {
  fixture f = category_beside_a_fixed_cell();
  const ref_problem& m = f.m;
  f.start.rho[m.ri(1, 0, 0, 1)] = f.start.rho[m.ri(1, 0, 0, 0)];
  fix_at(f.start.rho, rho_row(m, 1, 0, 1), m.ri(1, 0, 0, 1), f.start.rho[m.ri(1, 0, 0, 0)]);
  std::vector<double>& v = f.start.rho;
  v[m.ri(1, 0, 2, 1)] += v[m.ri(1, 0, 1, 1)];
  v[m.ri(1, 0, 1, 1)] = 0.0;
  return f;
}
size_t label_beside_a_fixed_cell_cell(const ref_problem& m) { return m.ri(1, 0, 1, 1); }

// Class 1's size tied across the groups, the others free, the item rows equal across the
// groups: the free cell is class 2 in group 1.
fixture sizes_tied_across_groups() {
  fixture f = lca_fixture(90);
  for (int k = 0; k < 60; ++k) f.m.group[static_cast<size_t>(k)] = 1;
  f.m.rho_eq_groups = true;
  f.m.gamma_code = {2, 1, 1, 2, 1, 1};
  f.start.gamma = {0.4, 0.0, 0.6, 0.4, 0.3, 0.3};
  return f;
}
size_t sizes_tied_across_groups_cell(const ref_problem&) { return 1; }

// Transitions from status 1 at time 1 are (L, L, free), from status 2 (L, free, free): with its
// free cell at 0 the first row is filled by the label.
fixture transitions_filled_by_a_label() {
  fixture f = lta_fixture(80);
  ref_problem& m = f.m;
  m.tau_code.assign(m.n_tau(), 1);
  m.tau_code[m.ti(0, 0, 0, 0, 0)] = 4;
  m.tau_code[m.ti(1, 0, 0, 0, 0)] = 4;
  m.tau_code[m.ti(0, 1, 0, 0, 0)] = 4;
  std::vector<double>& t = f.start.tau;
  t[m.ti(0, 0, 0, 0, 0)] = t[m.ti(1, 0, 0, 0, 0)] = 0.5;
  t[m.ti(2, 0, 0, 0, 0)] = 0.0;
  fix_at(t, tau_row(m, 1, 0, 0, 0), m.ti(0, 1, 0, 0, 0), 0.5);
  return f;
}
void transitions_filled_by_a_label_at(const ref_problem& m, ref_params& p, double level) {
  std::vector<double>& t = p.tau;
  t[m.ti(2, 0, 0, 0, 0)] = level;
  for (int b : {0, 1}) t[m.ti(b, 0, 0, 0, 0)] -= level / 2;
  t[m.ti(0, 1, 0, 0, 0)] -= level / 2;
  t[m.ti(2, 1, 0, 0, 0)] += level / 2;
}
size_t transitions_filled_by_a_label_cell(const ref_problem& m) { return m.ti(2, 0, 0, 0, 0); }

// Starting values equal where a setting holds them equal.
void equalize(fixture& f) {
  for (const family& fam : families(f.m))
    for (auto [cell, base] : fam.base) (f.start.*fam.values)[cell] = (f.start.*fam.values)[base];
}

// The row of `cell` in `values`, and its largest free cell other than `cell` (none: npos).
size_t donor_of(const ref_problem& m, const std::vector<double>& v, std::vector<double> ref_params::*values, size_t cell) {
  for (const family& fam : families(m)) {
    if (fam.values != values) continue;
    for (const std::vector<size_t>& row : fam.rows) {
      if (std::find(row.begin(), row.end(), cell) == row.end()) continue;
      size_t best = std::string::npos;
      for (size_t e : row)
        if (e != cell && (fam.codes->empty() || (*fam.codes)[e] == 1) && (best == std::string::npos || v[e] > v[best]))
          best = e;
      return best;
    }
  }
  return std::string::npos;
}

// The model with `cell` fixed (code 0) where it starts.
ref_problem held_at_start(const ref_problem& m, std::vector<double> ref_params::*values, size_t cell,
                          size_t cells) {
  ref_problem held = m;
  std::vector<int>& codes = values == &ref_params::gamma ? held.gamma_code
                            : values == &ref_params::rho ? held.rho_code
                            : values == &ref_params::delta ? held.delta_code
                                                           : held.tau_code;
  if (codes.empty()) codes.assign(cells, 1);
  codes[cell] = 0;
  return held;
}

// A case's model, its fit with the cell held at 0, and starts from there with the cell at a level.
struct held_fit {
  fixture f;
  size_t cell;
  fitted at_zero;
};
held_fit fit_held(const boundary_case& k) {
  held_fit h{k.make(), 0, {}};
  equalize(h.f);
  const ref_problem& m = h.f.m;
  h.cell = k.cell(m);
  EXPECT_EQ((h.f.start.*k.values)[h.cell], 0.0);
  h.at_zero = fit(held_at_start(m, k.values, h.cell, (h.f.start.*k.values).size()), h.f.start, 200000, 1e-11);
  EXPECT_TRUE(static_cast<bool>(h.at_zero.res.converged));
  EXPECT_EQ((h.at_zero.p.*k.values)[h.cell], 0.0);
  return h;
}
ref_params start_at(const boundary_case& k, const held_fit& h, double level) {
  const ref_problem& m = h.f.m;
  ref_params s = h.at_zero.p;
  if (k.at != nullptr) {
    k.at(m, s, level);
    return s;
  }
  std::vector<double>& v = s.*k.values;
  const size_t donor = donor_of(m, v, k.values, h.cell);
  EXPECT_NE(donor, std::string::npos);
  v[donor] -= level;
  v[h.cell] = level;
  return s;
}

class FromNextToTheBoundary : public ::testing::TestWithParam<boundary_case> {};

TEST_P(FromNextToTheBoundary, EveryStartReachesOneMaximumAndNothingRisesThere) {
  const boundary_case& k = GetParam();
  const held_fit h = fit_held(k);
  const ref_problem& m = h.f.m;
  const size_t cell = h.cell;
  const fitted& at_zero = h.at_zero;
  const double levels[] = {0.0, 1e-6, 1e-12, 1e-16, 1e-18, 1e-20, std::numeric_limits<double>::denorm_min()};
  std::vector<fitted> fits;
  for (const double level : levels) {
    SCOPED_TRACE("from " + std::to_string(level));
    const ref_params start = start_at(k, h, level);
    fits.push_back(fit(m, start, 200000, 1e-11));
    const fitted& r = fits.back();
    ASSERT_TRUE(static_cast<bool>(r.res.converged))
        << r.res.iter << " iterations, short " << r.res.held_short.iterations << ", rising " << r.res.rising.value
        << " x" << r.res.rising.factor << ", log-likelihood " << r.res.loglik;
    const double ll = expect_no_rising_direction(m, r.p);
    EXPECT_NEAR(r.res.loglik, ll, 1e-9 * std::fabs(ll));
  }
  // And from the maximum the first start reached.
  fits.push_back(fit(m, fits.front().p, 200000, 1e-11));
  ASSERT_TRUE(static_cast<bool>(fits.back().res.converged));
  expect_no_rising_direction(m, fits.back().p);
  for (size_t i = 1; i < fits.size(); ++i) {
    EXPECT_NEAR(fits[i].res.loglik, fits.front().res.loglik, 1e-8) << "start " << i;
    EXPECT_LE(max_abs_diff(fits[i].p, fits.front().p), 1e-5) << "start " << i;
  }
  // The table holds both sides: where the cell's maximum lies inside, held at 0 is below it.
  std::printf("%s: held at 0 %.6f, maximum %.6f, cell %.3g\n", k.name, at_zero.res.loglik,
              fits.front().res.loglik, (fits.front().p.*k.values)[cell]);
}

// One EM step multiplies a value next to 0 by its factor there, however small the value: from
// 1e-20 and 1e-30 (far below the rounding of its row's sum, where a row the M-step of sets that
// span rows holds at its bound must be handed the room its free cells have at the maximum) it
// moves to the same multiple as from 1e-9 (where the row's sum resolves it), not to 0.
TEST_P(FromNextToTheBoundary, OneStepScalesAValueNextToZeroByItsFactor) {
  const boundary_case& k = GetParam();
  const held_fit h = fit_held(k);
  auto after_one_step = [&](double level) {
    return (fit(h.f.m, start_at(k, h, level), 1, 1e-11).p.*k.values)[h.cell] / level;
  };
  const double factor = after_one_step(1e-9);
  ASSERT_GT(factor, 0.0);
  for (const double level : {1e-20, 1e-30}) EXPECT_NEAR(after_one_step(level) / factor, 1.0, 1e-6) << level;
}

INSTANTIATE_TEST_SUITE_P(
    Models, FromNextToTheBoundary,
    ::testing::Values(
        boundary_case{"LabelsFillingARow", labels_filling_a_row, &ref_params::rho,
                      [](const ref_problem& m) { return m.ri(2, 0, 3, 0); }, labels_filling_a_row_at},
        boundary_case{"LabelBesideAFixedCell", label_beside_a_fixed_cell, &ref_params::rho,
                      label_beside_a_fixed_cell_cell},
        boundary_case{"SizesTiedAcrossGroups", sizes_tied_across_groups, &ref_params::gamma,
                      sizes_tied_across_groups_cell},
        boundary_case{"TransitionsFilledByALabel", transitions_filled_by_a_label, &ref_params::tau,
                      transitions_filled_by_a_label_cell, transitions_filled_by_a_label_at}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zoq::emtest
