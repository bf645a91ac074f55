// Standard errors that hold only what lies at the boundary, against the brute-force standard
// errors of boundary_oracle.h with the cells at 0 held: cells at 0 in rows of 3 and 4
// categories, with groups, with rows shared by the groups, beside a fixed value, a class
// without members whose labels reach the other group, a label shared with a row beside a cell
// at 0.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/estimation/em.h"
#include "core/estimation/results.h"
#include "core/estimation/stderr/stderr.h"
#include "core/model/param.h"
#include "tests/estimation/boundary_oracle.h"
#include "tests/estimation/em_fixtures.h"

namespace zoq::estimation {
namespace {

using emtest::ref_params;
using emtest::ref_problem;

// Below this a fitted cell or class size is on the boundary: the settle leaves such cells at 0.
constexpr double kZero = 1e-8;

struct boundary_case {
  const char* name;
  int nc, nstr;
  std::vector<int> nrc;
  bool rho_eq_groups;
  bool last_class_absent_from_group_2;
  // The problem's data and codes, and the start, set up after the simulation.
  std::function<void(ref_problem&, ref_params&)> shape;
};

// Answers of item j (0-based) in group g (0 all) given as category `from` recoded to `to`.
void recode(ref_problem& p, int j, int g, int from, int to) {
  for (int i = 0; i < p.nkase; ++i)
    if ((g == 0 || p.group[static_cast<size_t>(i)] == g) && p.yat(i, j) == from)
      p.y[static_cast<size_t>(i + p.nkase * j)] = to;
}

void set_codes(ref_problem& p, int j, int c, int g, std::vector<int> codes) {
  if (p.rho_code.empty()) p.rho_code.assign(p.n_rho(), 1);
  for (size_t r = 0; r < codes.size(); ++r)
    p.rho_code[p.ri(j - 1, c - 1, static_cast<int>(r), g - 1)] = codes[r];
}

std::vector<boundary_case> boundary_cases() {
  return {
      // Unanswered categories put a cell of every class at 0: the last of a 3-category item,
      // the first of a 4-category one.
      {"cells_at_0_in_3_and_4_category_rows_with_groups", 2, 2, {3, 4, 2, 3}, false, false,
       [](ref_problem& p, ref_params&) {
         recode(p, 0, 0, 3, 1);
         recode(p, 1, 0, 1, 2);
       }},
      {"cells_at_0_in_rows_shared_by_the_groups", 2, 2, {3, 4, 2, 3}, true, false,
       [](ref_problem& p, ref_params&) {
         recode(p, 0, 0, 3, 2);
         recode(p, 1, 0, 1, 3);
       }},
      // A fixed value beside two free ones, and a cell at 0 in another row of the class.
      {"fixed_value_beside_two_free", 2, 1, {3, 3, 2, 4}, false, false,
       [](ref_problem& p, ref_params& start) {
         set_codes(p, 1, 2, 1, {1, 1, 0});
         start.rho[p.ri(0, 1, 2, 0)] = 0.1;
         start.rho[p.ri(0, 1, 0, 0)] = 0.45;
         start.rho[p.ri(0, 1, 1, 0)] = 0.45;
         recode(p, 3, 0, 2, 1);
       }},
      // Class 3 has no members in group 2; the first two categories of every row of class 3
      // are labelled alike across the groups.
      {"emptied_class_with_labels", 3, 2, {3, 3, 3, 2}, false, true,
       [](ref_problem& p, ref_params& start) {
         for (int j = 1; j <= 3; ++j)
           for (int g = 1; g <= 2; ++g) set_codes(p, j, 3, g, {10 + 2 * j, 11 + 2 * j, 1});
         start.gamma[p.gi(2, 1)] = 0.0;
         start.gamma[p.gi(0, 1)] = 0.5;
         start.gamma[p.gi(1, 1)] = 0.5;
       }},
      // A label shared by a row one of whose free cells is at 0 (category 3 unanswered in
      // group 1) and a row of the other group.
      {"label_shared_with_a_row_beside_a_cell_at_0", 2, 2, {3, 3, 2}, false, false,
       [](ref_problem& p, ref_params&) {
         recode(p, 1, 1, 3, 2);
         set_codes(p, 2, 1, 1, {5, 1, 1});
         set_codes(p, 2, 1, 2, {5, 1, 1});
       }},
  };
}

TEST(BoundaryStandardErrors, HoldOnlyWhatLiesAtTheBoundary) {
  for (const boundary_case& bc : boundary_cases()) {
    SCOPED_TRACE(bc.name);
    ref_problem p;
    p.nci = static_cast<int>(bc.nrc.size()), p.nrc = bc.nrc, p.nc = bc.nc, p.nstr = bc.nstr;
    p.rho_eq_groups = bc.rho_eq_groups;
    ref_params truth = emtest::random_params(p, 91);
    for (int g = 0; g < p.nstr; ++g)
      for (int c = 0; c < p.nc; ++c) {
        truth.gamma[p.gi(c, g)] = 1.0 / p.nc;
        for (int j = 0; j < p.nci; ++j)
          for (int r = 0; r < p.nrc[j]; ++r)
            truth.rho[p.ri(j, c, r, g)] =
                (0.25 + 2.0 * (r == (c + j) % p.nrc[j])) / (2.0 + 0.25 * p.nrc[j]);
      }
    if (bc.last_class_absent_from_group_2) {
      truth.gamma[p.gi(p.nc - 1, 1)] = 0.0;
      for (int c = 0; c + 1 < p.nc; ++c) truth.gamma[p.gi(c, 1)] = 1.0 / (p.nc - 1);
    }
    emtest::simulate(p, truth, 500 * p.nstr, 92, 0.0);
    ref_params start = truth;
    bc.shape(p, start);
    mlworkspace w;
    emtest::put_fixture(p, start, w);
    mlresult_type res;
    error_type err;
    ASSERT_EQ(run_em_modelfit(w, res, err, 20000, 1e-12, 1), 0) << get_error_message(err, "UNIX");
    ASSERT_TRUE(res.converged.value & 1);
    fitted_state_type fitted;
    bool moved = false, reached = false;
    ASSERT_EQ(save_fitted_state(w, fitted, err), 0);
    ASSERT_EQ(run_settle_boundary(w, fitted, moved, reached, err), 0);
    EXPECT_TRUE(reached);
    const bool coded = !p.rho_code.empty();
    ASSERT_EQ(coded ? run_compute_standard_errors_zab_restricted(w, res, err)
                    : bc.rho_eq_groups ? run_compute_standard_errors_zab_meas_invar(w, res, err)
                                       : run_compute_standard_errors_zab(w, res, err),
              0)
        << get_error_message(err, "UNIX");
    EXPECT_FALSE(res.info_matrix_singular.value & 1);

    ref_params est;
    est.gamma.assign(w.new_gamma.data(), w.new_gamma.data() + w.new_gamma.size());
    est.rho.assign(w.new_rho.data(), w.new_rho.data() + w.new_rho.size());
    const oracle::space s = oracle::restricted_space(p, est, kZero);
    const std::vector<double> want = oracle::oracle_errors(p, s);
    for (int g = 0; g < p.nstr; ++g)
      for (int c = 0; c < p.nc; ++c) {
        const double se = res.std_gamma(c + 1, g + 1), x = want[p.gi(c, g)];
        if (x < 0.0) EXPECT_EQ(se, -1.0) << "class " << c + 1 << " group " << g + 1;
        else EXPECT_NEAR(se, x, 1e-4 * x) << "class " << c + 1 << " group " << g + 1;
      }
    for (int g = 0; g < p.nstr; ++g)
      for (int c = 0; c < p.nc; ++c)
        for (int j = 0; j < p.nci; ++j)
          for (int r = 0; r < p.nrc[j]; ++r) {
            SCOPED_TRACE(::testing::Message() << "item " << j + 1 << " class " << c + 1
                                            << " category " << r + 1 << " group " << g + 1);
            const double se = res.std_rho(j + 1, c + 1, r + 1, g + 1);
            const double x = want[p.n_gamma() + p.ri(j, c, r, g)];
            const bool fixed = !p.rho_code.empty() && p.rho_code[p.ri(j, c, r, g)] == 0;
            if (fixed) continue;
            // A class without members (in every group that shares the rows) gives its rows none
            // for that reason.
            bool empty = true;
            for (int h = 0; h < p.nstr; ++h)
              if (h == g || bc.rho_eq_groups) empty = empty && !(w.new_gamma(c + 1, h + 1) >= 1e-6);
            if (x < 0.0) EXPECT_EQ(se, empty ? -3.0 : -1.0);
            else EXPECT_NEAR(se, x, 1e-4 * x);
            // A free value never gets a standard error that could pass for a real one.
            EXPECT_TRUE(se < 0.0 || se > 1e-4) << se;
          }
  }
}

// The settle says whether it got to the maximum: with room for no more than a short run towards
// it, the cells it keeps at 0 are not confirmed.
TEST(BoundaryStandardErrors, SettleSaysWhenItRanOut) {
  const boundary_case bc = boundary_cases().front();
  ref_problem p;
  p.nci = static_cast<int>(bc.nrc.size()), p.nrc = bc.nrc, p.nc = bc.nc, p.nstr = bc.nstr;
  ref_params truth = emtest::random_params(p, 93);
  emtest::simulate(p, truth, 400 * p.nstr, 94, 0.0);
  bc.shape(p, truth);
  for (const int32_t maxiter : {20000, 17}) {
    SCOPED_TRACE(maxiter);
    mlworkspace w;
    emtest::put_fixture(p, emtest::random_params(p, 95), w);
    mlresult_type res;
    error_type err;
    ASSERT_EQ(run_em_modelfit(w, res, err, 20000, 1e-4, 1), 0) << get_error_message(err, "UNIX");
    ASSERT_TRUE(res.converged.value & 1);
    w.maxiter = maxiter;
    fitted_state_type fitted;
    bool moved = false, reached = false;
    ASSERT_EQ(save_fitted_state(w, fitted, err), 0);
    ASSERT_EQ(run_settle_boundary(w, fitted, moved, reached, err), 0);
    EXPECT_TRUE(moved);
    EXPECT_EQ(reached, maxiter > 17);
  }
}

}  // namespace
}  // namespace zoq::estimation
