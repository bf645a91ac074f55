// Data augmentation records, the combination of imputations and the accessors. Rubin's-rules
// figures are recomputed here from the per-imputation values, with Boost.Math quantiles.
#include <gtest/gtest.h>

#include <boost/math/distributions/normal.hpp>
#include <boost/math/distributions/students_t.hpp>
#include <cfloat>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/augmentation/augment.h"
#include "tests/augmentation/augment_test_util.h"
#include "core/storage/allocation.h"

namespace zoq::estimation {
namespace {

using augment_test::message;

// Puts a known line, "earlier line", into the error record, so a test can tell whether a call
// clears the record or appends to it: allocate_daparam and the nullify routines clear it,
// get_da_param_stats appends its own lines after it, and compute_da_logits leaves it as it was.
void dirty(error_type& err) { set_error(err, kErrOwnText, {.text1 = "earlier line"}); }

// One-sided 0.95 quantile of Student's t; the tests expect each limit to be qbar plus or minus
// this times sqrt(var). For df = 25/9 it is about 2.432137.
double t95(double df) {
  return boost::math::quantile(boost::math::students_t_distribution<double>(df), 0.95);
}
// Used in place of t95 where the combined degrees of freedom are infinite.
double z95() { return boost::math::quantile(boost::math::normal_distribution<double>(), 0.95); }

// ---- records ------------------------------------------------------------------------------

TEST(DaparamRecord, AllocateZeroFillsAndNullifyResets) {
  daparam p;
  error_type err;
  dirty(err);
  // Dims (2, 3, 1, 1, 1, 1) with 4 imputations: imp holds 2 x 3 x 4 = 24 values, with the
  // imputation as its seventh extent, while combined statistics such as lo_ci drop that extent and
  // hold 6. The call also clears the error record that dirty filled.
  ASSERT_EQ(allocate_daparam(p, 2, 3, 1, 1, 1, 1, 4, err), 0);
  EXPECT_EQ(err.error_status, 0);
  EXPECT_EQ(err.first_line, nullptr);
  EXPECT_FALSE(static_cast<bool>(p.is_null));
  EXPECT_EQ(p.imp.size(), 24);
  EXPECT_EQ(p.imp.extent(7), 4);
  EXPECT_EQ(p.lo_ci.size(), 6);
  for (const auto* a : {&p.imp, &p.eff_n, &p.var_imp})
    for (int64_t k = 0; k < a->size(); ++k) EXPECT_EQ(a->data()[k], 0.0);
  for (int64_t k = 0; k < p.df.size(); ++k) EXPECT_EQ(p.df.data()[k], 0.0);

  // A second allocation replaces the shape; dim3 = 0 (tau at one time) gives empty arrays.
  ASSERT_EQ(allocate_daparam(p, 2, 2, 0, 3, 1, 1, 2, err), 0);
  // A zero dim still leaves the arrays allocated, only empty, and dim4 = 3 shows up as imp's
  // fourth extent.
  EXPECT_EQ(p.dim3, 0);
  EXPECT_TRUE(p.qbar.allocated());
  EXPECT_EQ(p.qbar.size(), 0);
  EXPECT_EQ(p.imp.extent(4), 3);

  dirty(err);
  // Nullifying frees every array and clears the error record, but does not zero the dims: the six
  // of them sum to 6 afterwards, while nimp becomes 0.
  ASSERT_EQ(nullify_daparam(p, err), 0);
  EXPECT_EQ(err.error_status, 0);
  EXPECT_TRUE(static_cast<bool>(p.is_null));
  EXPECT_FALSE(p.imp.allocated());
  EXPECT_FALSE(p.lo_ci.allocated());
  EXPECT_EQ(p.dim1 + p.dim2 + p.dim3 + p.dim4 + p.dim5 + p.dim6, 6);
  EXPECT_EQ(p.nimp, 0);
  ASSERT_EQ(nullify_daparam(p, err), 0);  // an empty record too
}

TEST(DaparamRecord, FailedAllocationKeepsDimsAndEarlierArrays) {
  daparam p;
  error_type err;
  // The seam counts allocations and fails the fourth, qbar. The record stays null, yet nimp is
  // already set and var_imp, allocated earlier, is kept.
  storage_seam::fail_allocation_after(4);  // the fourth array: qbar
  EXPECT_EQ(allocate_daparam(p, 2, 2, 1, 1, 1, 1, 3, err), -1);
  // Resets the seam so that later allocations in the run succeed.
  storage_seam::reset();
  // The allocator's lines name the object and the allocating routine; allocate_daparam adds no
  // line of its own.
  EXPECT_EQ(message(err),
            "Unable to allocate memory for object\nallocate_daparam: daparam%qbar\n"
            "OCCURRED IN: dbl6_alloc in MOD dynamic_allocation");
  EXPECT_TRUE(static_cast<bool>(p.is_null));
  EXPECT_EQ(p.nimp, 3);
  EXPECT_TRUE(p.var_imp.allocated());
  EXPECT_FALSE(p.qbar.allocated());
}

TEST(DaresultRecord, FailedMemberReleaseNamesTheMemberAndASecondCallFinishes) {
  daresult r;
  error_type err;
  for (daparam* p : {&r.gamma, &r.logit_gamma, &r.rho})
    ASSERT_EQ(allocate_daparam(*p, 2, 1, 1, 1, 1, 1, 2, err), 0);
  ASSERT_EQ(dynamic_allocation::int1_alloc(r.class_label_tracking_kase, 2, err), 0);
  r.is_null = false;
  // With 12 releases for each member, gamma and logit_gamma take 24, so the 25th is rho's imp. The
  // call stops there: gamma is already null, but the result stays non-null and its tracking array
  // stays allocated.
  storage_seam::fail_release_after(25);  // 12 + 12 releases of gamma and logit_gamma, then rho
  EXPECT_EQ(nullify_daresult(r, err), -1);
  storage_seam::reset();
  EXPECT_EQ(message(err),
            "Unable to deallocate memory for object\nnullify_daparam: daparam%imp\n"
            "OCCURRED IN: dbl7dealloc in MOD dynamic_allocation\n"
            "Could not deallocate daresult%rho.\nOCCURRED IN: nullify_daresult in MOD estimation");
  EXPECT_TRUE(static_cast<bool>(r.gamma.is_null));
  EXPECT_FALSE(static_cast<bool>(r.is_null));
  EXPECT_TRUE(r.class_label_tracking_kase.allocated());

  dirty(err);
  // A second call, with the seam reset, finishes the release and clears the error record.
  ASSERT_EQ(nullify_daresult(r, err), 0);
  EXPECT_EQ(err.error_status, 0);
  EXPECT_TRUE(static_cast<bool>(r.is_null));
  EXPECT_TRUE(static_cast<bool>(r.rho.is_null));
  EXPECT_FALSE(r.class_label_tracking_kase.allocated());
}

TEST(DaworkspaceRecord, NullifyZeroesCountersAndKeepsTheGeneratorState) {
  daworkspace w;
  error_type err;
  ASSERT_EQ(zoq::random_generator::ran_setall(w.random_state, 12345, 678, err), 0);
  double u = 0.0;
  ASSERT_EQ(zoq::random_generator::ran_genunf(w.random_state, 0.0, 1.0, u, err), 0);
  // Copy of the state after one draw; nullify must leave both seeds and the seeds_set flag as they
  // were, so the stream is not restarted.
  const auto before = w.random_state;
  w.nimp = 3;
  w.niter = 5;
  w.current_imputation = 2;
  w.current_iteration = 4;
  ASSERT_EQ(dynamic_allocation::int2_alloc(w.imputed_sta, 4, 2, err), 0);
  dirty(err);
  ASSERT_EQ(nullify_daworkspace(w, err), 0);
  EXPECT_EQ(err.error_status, 0);
  EXPECT_TRUE(static_cast<bool>(w.is_null));
  EXPECT_EQ(w.nimp + w.niter + w.current_imputation + w.current_iteration, 0);
  EXPECT_FALSE(w.imputed_sta.allocated());
  EXPECT_EQ(w.random_state.current_seed_1, before.current_seed_1);
  EXPECT_EQ(w.random_state.current_seed_2, before.current_seed_2);
  EXPECT_TRUE(static_cast<bool>(w.random_state.seeds_set));
}

// ---- combining ----------------------------------------------------------------------------

// A record of `ncell` cells along dim1 and M imputations, imp and var_imp given cell-fastest.
daparam record(int32_t ncell, int32_t m, const std::vector<double>& imp,
               const std::vector<double>& var_imp) {
  daparam p;
  error_type err;
  // imp and var_imp are copied into storage with the cell index fastest, then the imputation: for
  // record(3, 2, ...) the first three values are cells 1 to 3 of imputation 1.
  EXPECT_EQ(allocate_daparam(p, ncell, 1, 1, 1, 1, 1, m, err), 0);
  std::copy(imp.begin(), imp.end(), p.imp.data());
  std::copy(var_imp.begin(), var_imp.end(), p.var_imp.data());
  return p;
}

TEST(CombineImputations, WorkedExampleOfTwoImputations) {
  // Traced: qbar = 0.3, ubar = 0.02, B = (0.01 + 0.01) / 1 = 0.02, T = 0.02 + 1.5 x 0.02 = 0.05,
  // df = (1 + 0.02 / 0.03)^2 = 25/9, r = 1.5, frac = (1.5 + 2 / (25/9 + 3)) / 2.5 = 0.7384615, and
  // lo_ci = 0.3 - 2.432137 x 0.2236068.
  daparam p = record(1, 2, {0.2, 0.4}, {0.01, 0.03});
  error_type err;
  ASSERT_EQ(compute_da_results(p, err), 0) << message(err);
  EXPECT_NEAR(p.qbar(1, 1, 1, 1, 1, 1), 0.3, 1e-15);
  EXPECT_NEAR(p.ubar(1, 1, 1, 1, 1, 1), 0.02, 1e-15);
  EXPECT_NEAR(p.bi_var(1, 1, 1, 1, 1, 1), 0.02, 1e-15);
  EXPECT_NEAR(p.var(1, 1, 1, 1, 1, 1), 0.05, 1e-15);
  EXPECT_NEAR(p.std_err(1, 1, 1, 1, 1, 1), 0.2236068, 1e-7);
  EXPECT_NEAR(p.df(1, 1, 1, 1, 1, 1), 25.0 / 9.0, 1e-12);
  EXPECT_NEAR(p.frac(1, 1, 1, 1, 1, 1), 0.7384615, 1e-7);
  const double t = t95(25.0 / 9.0);
  EXPECT_NEAR(t, 2.432137, 1e-6);
  EXPECT_NEAR(p.lo_ci(1, 1, 1, 1, 1, 1), -0.2438423, 1e-7);
  EXPECT_NEAR(p.hi_ci(1, 1, 1, 1, 1, 1), 0.3 + t * std::sqrt(0.05), 1e-10);
}

TEST(CombineImputations, RubinsRulesOverSeveralCellsAndImputations) {
  const int32_t nc = 3, m = 5;
  std::vector<double> imp, vimp;
  for (int32_t i = 0; i < m; ++i)
    for (int32_t c = 0; c < nc; ++c) {
      // The i squared and i times c terms make every cell vary across imputations, so B is
      // positive; the index c + nc x i in the checks matches record's layout.
      imp.push_back(0.1 + 0.2 * c + 0.013 * i * i - 0.007 * i * c);
      vimp.push_back(0.001 * (1 + c) + 0.0003 * i);
    }
  daparam p = record(nc, m, imp, vimp);
  error_type err;
  ASSERT_EQ(compute_da_results(p, err), 0) << message(err);
  for (int32_t c = 0; c < nc; ++c) {
    double q = 0, u = 0, b = 0;
    for (int32_t i = 0; i < m; ++i) q += imp[c + nc * i] / m, u += vimp[c + nc * i] / m;
    for (int32_t i = 0; i < m; ++i) b += std::pow(imp[c + nc * i] - q, 2) / (m - 1);
    const double total = u + (1 + 1.0 / m) * b;
    const double df = (m - 1) * std::pow(1 + u / ((1 + 1.0 / m) * b), 2);
    const double r = (1 + 1.0 / m) * b / u;
    SCOPED_TRACE(c);
    EXPECT_NEAR(p.qbar(c + 1, 1, 1, 1, 1, 1), q, 1e-14);
    EXPECT_NEAR(p.var(c + 1, 1, 1, 1, 1, 1), total, 1e-14);
    // df is compared as a ratio because its size varies from cell to cell.
    EXPECT_NEAR(p.df(c + 1, 1, 1, 1, 1, 1) / df, 1.0, 1e-12);
    EXPECT_NEAR(p.frac(c + 1, 1, 1, 1, 1, 1), (r + 2 / (df + 3)) / (r + 1), 1e-12);
    EXPECT_NEAR(p.hi_ci(c + 1, 1, 1, 1, 1, 1), q + t95(df) * std::sqrt(total), 1e-9);
    EXPECT_NEAR(p.lo_ci(c + 1, 1, 1, 1, 1, 1), q - t95(df) * std::sqrt(total), 1e-9);
  }
}

TEST(CombineImputations, EqualEstimatesGetInfiniteDfAndNormalLimits) {
  // Cell 1 varies; cell 2 is the same in both imputations; cell 3 is a fixed value (no
  // variance at all); none of them fails.
  daparam p = record(3, 2, {0.2, 0.5, 0.3, 0.4, 0.5, 0.3}, {0.01, 0.01, 0.0, 0.03, 0.01, 0.0});
  error_type err;
  ASSERT_EQ(compute_da_results(p, err), 0) << message(err);
  // Cell 2 has estimates 0.5 and 0.5, so B = 0: df is infinite, frac is 0, and the limits use the
  // normal quantile with sqrt(0.01) = 0.1.
  EXPECT_TRUE(std::isinf(p.df(2, 1, 1, 1, 1, 1)));
  EXPECT_EQ(p.bi_var(2, 1, 1, 1, 1, 1), 0.0);
  EXPECT_EQ(p.frac(2, 1, 1, 1, 1, 1), 0.0);
  EXPECT_NEAR(p.hi_ci(2, 1, 1, 1, 1, 1), 0.5 + z95() * 0.1, 1e-9);
  EXPECT_NEAR(p.lo_ci(2, 1, 1, 1, 1, 1), 0.5 - z95() * 0.1, 1e-9);
  // Cell 3 has no between or within variance, so std_err is 0 and both limits equal the estimate
  // 0.3.
  EXPECT_EQ(p.lo_ci(3, 1, 1, 1, 1, 1), 0.3);
  EXPECT_EQ(p.hi_ci(3, 1, 1, 1, 1, 1), 0.3);
  EXPECT_EQ(p.std_err(3, 1, 1, 1, 1, 1), 0.0);
}

TEST(CombineImputations, ZeroWithinVarianceGivesDfOfMMinusOne) {
  // With ubar = 0 and B > 0, df = (3 - 1) x (1 + 0)^2 = 2 and r divides by zero, so frac comes out
  // NaN; the limits still use t95(2).
  daparam p = record(1, 3, {0.1, 0.2, 0.6}, {0.0, 0.0, 0.0});
  error_type err;
  ASSERT_EQ(compute_da_results(p, err), 0) << message(err);
  EXPECT_DOUBLE_EQ(p.df(1, 1, 1, 1, 1, 1), 2.0);
  EXPECT_TRUE(std::isnan(p.frac(1, 1, 1, 1, 1, 1)));
  EXPECT_NEAR(p.hi_ci(1, 1, 1, 1, 1, 1) - p.qbar(1, 1, 1, 1, 1, 1),
              t95(2.0) * std::sqrt(p.var(1, 1, 1, 1, 1, 1)), 1e-12);
}

TEST(CombineImputations, OneImputationFailsWithoutLimits) {
  // A single imputation still yields qbar and ubar, each equal to its one value, but no t-value is
  // found, so the call returns -1 and the limits of both cells stay 0.
  daparam p = record(2, 1, {0.2, 0.7}, {0.01, 0.02});
  error_type err;
  EXPECT_EQ(compute_da_results(p, err), -1);
  const std::string text = message(err);
  EXPECT_NE(text.find("Error computing t-value for confidence interval.\n"
                      "OCCURRED IN: compute_da_results in MOD estimation"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.substr(text.size() - 49), "OCCURRED IN: compute_da_results in MOD estimation");
  EXPECT_DOUBLE_EQ(p.qbar(2, 1, 1, 1, 1, 1), 0.7);
  EXPECT_DOUBLE_EQ(p.ubar(2, 1, 1, 1, 1, 1), 0.02);
  EXPECT_EQ(p.lo_ci(1, 1, 1, 1, 1, 1), 0.0);
  EXPECT_EQ(p.hi_ci(2, 1, 1, 1, 1, 1), 0.0);
}

TEST(CombineImputations, CellsAreVisitedFirstIndexOutermostAndAnEmptyRecordPasses) {
  // (2, 2) cells; cell (2, 1) has an infinite input and fails: (1, 1) and (1, 2) come before it
  // in the visiting order, (2, 2) after it.
  daparam p;
  error_type err;
  ASSERT_EQ(allocate_daparam(p, 2, 2, 1, 1, 1, 1, 2, err), 0);
  const double inf = std::numeric_limits<double>::infinity();
  // In storage order the second value is cell (2, 1) of imputation 1, the infinite one. Visiting
  // (1, 1), (1, 2), (2, 1) and (2, 2) in that order, the call fills limits for the first two and
  // then stops, leaving (2, 2) at zero.
  const std::vector<double> imp = {0.1, inf, 0.3, 0.4, 0.2, 0.5, 0.1, 0.6};
  std::copy(imp.begin(), imp.end(), p.imp.data());
  for (int64_t k = 0; k < p.var_imp.size(); ++k) p.var_imp.data()[k] = 0.01;
  EXPECT_EQ(compute_da_results(p, err), -1);
  EXPECT_NE(p.hi_ci(1, 1, 1, 1, 1, 1), 0.0);
  EXPECT_NE(p.hi_ci(1, 2, 1, 1, 1, 1), 0.0);
  EXPECT_EQ(p.hi_ci(2, 1, 1, 1, 1, 1), 0.0);
  EXPECT_EQ(p.hi_ci(2, 2, 1, 1, 1, 1), 0.0);

  daparam empty;
  // dim3 = 0 gives no cells at all, and combining them succeeds.
  ASSERT_EQ(allocate_daparam(empty, 2, 2, 0, 2, 1, 1, 2, err), 0);
  EXPECT_EQ(compute_da_results(empty, err), 0);
}

TEST(DaLogits, TransformsAndGuardsTheEnds) {
  struct row {
    double p, n, logit, var;
  };
  const double big = 709.782712893384;
  // Row 1: logit(0.2) = ln(0.25) = -1.3862944, and variance 1/(n p (1 - p)) = 1/(50 x 0.16) =
  // 0.125. At p = 0 or 1, and for NaN, the logit is held at plus or minus big and the variance
  // equals 1/(n x DBL_MIN), so n = 1 gives 50 times the value at n = 50. With n = 0 the variance
  // is 0, and eff_n is carried over unchanged.
  const std::vector<row> rows = {
      {0.2, 50, std::log(0.25), 1.0 / (50 * 0.2 * 0.8)},
      {1.0, 50, big, 8.98846567431158e305},
      {1.0, 1, big, 4.49423283715579e307},
      {0.0, 50, -big, 8.98846567431158e305},
      {0.3, 0, std::log(0.3 / 0.7), 0.0},  // a fixed value: no sampling variance
      {std::nan(""), 10, big, 1.0 / (DBL_MIN * 10)},
  };
  daparam src, dst;
  error_type err;
  const int32_t n = static_cast<int32_t>(rows.size());
  ASSERT_EQ(allocate_daparam(src, n, 1, 1, 1, 1, 1, 1, err), 0);
  ASSERT_EQ(allocate_daparam(dst, n, 1, 1, 1, 1, 1, 1, err), 0);
  for (int32_t k = 0; k < n; ++k) {
    src.imp(k + 1, 1, 1, 1, 1, 1, 1) = rows[k].p;
    src.eff_n(k + 1, 1, 1, 1, 1, 1, 1) = rows[k].n;
  }
  dirty(err);
  ASSERT_EQ(compute_da_logits(src, dst, err), 0);
  EXPECT_EQ(message(err), "earlier line");
  EXPECT_NEAR(dst.imp(1, 1, 1, 1, 1, 1, 1), -1.3862944, 1e-7);
  EXPECT_NEAR(dst.var_imp(1, 1, 1, 1, 1, 1, 1), 0.125, 1e-15);
  for (int32_t k = 0; k < n; ++k) {
    SCOPED_TRACE(k);
    EXPECT_NEAR(dst.imp(k + 1, 1, 1, 1, 1, 1, 1), rows[k].logit, 1e-12);
    // Zero-variance rows are checked against 0 directly; the other rows are checked by ratio
    // because their variances reach about 1e307.
    EXPECT_NEAR(dst.var_imp(k + 1, 1, 1, 1, 1, 1, 1) / (rows[k].var == 0 ? 1 : rows[k].var),
                rows[k].var == 0 ? 0.0 : 1.0, 1e-13);
    EXPECT_EQ(dst.eff_n(k + 1, 1, 1, 1, 1, 1, 1), rows[k].n);
  }
}

// ---- accessors ----------------------------------------------------------------------------

// Every member allocated (2, 1, ...) with two imputations; member m's statistic s holds
// 100 m + s in every cell.
daresult marked_result() {
  daresult r;
  error_type err;
  daparam* members[10] = {&r.gamma, &r.rho,         &r.delta,     &r.tau,       &r.big_rho,
                          &r.logit_gamma, &r.logit_rho, &r.logit_delta, &r.logit_tau,
                          &r.logit_big_rho};
  for (int m = 0; m < 10; ++m) {
    daparam& p = *members[m];
    EXPECT_EQ(allocate_daparam(p, 2, 1, 1, 1, 1, 1, 2, err), 0);
    dynamic_array<double, 6>* stats[9] = {&p.qbar, &p.ubar,  &p.bi_var, &p.var,  &p.std_err,
                                          &p.df,   &p.frac, &p.hi_ci,  &p.lo_ci};
    // The value 100 m + s identifies member m, in the order listed, and statistic s, from qbar (0)
    // to lo_ci (8), so each accessor result shows which array it came from.
    for (int s = 0; s < 9; ++s) stats[s]->fill(100.0 * m + s);
  }
  r.is_null = false;
  return r;
}

TEST(DaAccessors, CodesChooseMemberAndStatistic) {
  daresult r = marked_result();
  struct pick {
    int32_t param, stat;
    double value;
  };
  // As the table shows, parameter codes 0 and 1 both pick gamma, 2 to 5 pick rho, delta, tau and
  // big_rho, anything above 5 picks big_rho, -1 to -5 pick the logit members, and anything below
  // -5 picks logit_big_rho. Statistic codes below 0 give qbar and codes above 8 give lo_ci.
  const std::vector<pick> picks = {
      {0, 0, 0},      {1, 1, 1},      {2, 2, 102},    {3, 3, 203},   {4, 4, 304},
      {5, 5, 405},    {100, 6, 406},  {-1, 7, 507},   {-2, 8, 608},  {-3, -3, 700},
      {-4, 9, 808},   {-5, 2, 902},   {-100, 0, 900},
  };
  for (const auto& k : picks) {
    dynamic_array<double, 6> out;
    error_type err;
    ASSERT_EQ(get_da_param_stats(out, r, err, k.param, k.stat), 0) << message(err);
    // The output takes the member's shape, with two cells along dim1.
    EXPECT_EQ(out.extent(1), 2);
    EXPECT_EQ(out(2, 1, 1, 1, 1, 1), k.value) << k.param << " " << k.stat;
  }
}

TEST(DaAccessors, RefusalsAppendAndLeaveTheOutputAlone) {
  daresult r;
  error_type err;
  dynamic_array<double, 6> out;
  ASSERT_EQ(dynamic_allocation::dbl6_alloc(out, 1, 1, 1, 1, 1, 1, err), 0);
  out(1, 1, 1, 1, 1, 1) = 7.0;
  dynamic_array<double, 2> ct;
  dynamic_array<double, 4> st;
  const std::string lines =
      "The property could not be retrieved because\nresults of the data augmentation procedure\n"
      "have not yet been obtained.\n";
  dirty(err);
  // While the result is null, each of the three accessors refuses with the same three lines
  // followed by its own name. get_da_param_stats appends these after the existing error line and
  // leaves out unchanged.
  EXPECT_EQ(get_da_param_stats(out, r, err, 0, 0), -1);
  EXPECT_EQ(message(err),
            "earlier line\n" + lines + "OCCURRED IN: get_da_param_stats in MOD estimation");
  EXPECT_EQ(out(1, 1, 1, 1, 1, 1), 7.0);
  clear_error(err);
  EXPECT_EQ(get_class_label_tracking(ct, r, err), -1);
  EXPECT_EQ(message(err), lines + "OCCURRED IN: get_class_label_tracking in MOD estimation");
  clear_error(err);
  EXPECT_EQ(get_status_label_tracking(st, r, err), -1);
  EXPECT_EQ(message(err), lines + "OCCURRED IN: get_status_label_tracking in MOD estimation");

  r.is_null = false;
  clear_error(err);
  // Once the result is marked non-null, a member that was never allocated (code 3, delta) and a
  // missing status tracking array each get their own message.
  EXPECT_EQ(get_da_param_stats(out, r, err, 3, 0), -1);
  EXPECT_EQ(message(err), "The parameter has not yet been allocated.\n"
                          "OCCURRED IN: get_da_param_stats in MOD estimation");
  clear_error(err);
  EXPECT_EQ(get_status_label_tracking(st, r, err), -1);
  EXPECT_EQ(message(err), "The status_label_tracking array has not been\n"
                          "associated in the daresult type provided.\n"
                          "OCCURRED IN: get_status_label_tracking in MOD estimation");
  EXPECT_EQ(out(1, 1, 1, 1, 1, 1), 7.0);
}

TEST(DaAccessors, OutputsTakeTheStoredShapes) {
  daresult r = marked_result();
  error_type err;
  // tau is reallocated with dim3 = 0; the 5 x 5 x 5 output is replaced by tau's shape rather than
  // kept.
  ASSERT_EQ(allocate_daparam(r.tau, 2, 2, 0, 1, 1, 1, 2, err), 0);  // one time: no transition
  dynamic_array<double, 6> out;
  ASSERT_EQ(dynamic_allocation::dbl6_alloc(out, 5, 5, 5, 1, 1, 1, err), 0);
  ASSERT_EQ(get_da_param_stats(out, r, err, 4, 0), 0);
  EXPECT_EQ(out.extent(2), 2);
  EXPECT_EQ(out.extent(3), 0);

  // A statistic without storage gives an output without storage.
  ASSERT_EQ(dynamic_allocation::dbl6dealloc(r.gamma.frac, err), 0);
  // Code (1, 6) is gamma's frac, which was just freed, so the output ends up unallocated.
  ASSERT_EQ(get_da_param_stats(out, r, err, 1, 6), 0);
  EXPECT_FALSE(out.allocated());

  ASSERT_EQ(dynamic_allocation::dbl2_alloc(r.class_label_tracking, 2, 3, err), 0);
  // Storage is column-major, so element (2, 3) is the sixth value, 0.5 + 5 = 5.5.
  for (int64_t k = 0; k < 6; ++k) r.class_label_tracking.data()[k] = 0.5 + k;
  ASSERT_EQ(dynamic_allocation::dbl4_alloc(r.status_label_tracking, 2, 2, 1, 3, err), 0);
  r.status_label_tracking.fill(0.25);
  dynamic_array<double, 2> ct;
  dynamic_array<double, 4> st;
  ASSERT_EQ(get_class_label_tracking(ct, r, err), 0);
  ASSERT_EQ(get_status_label_tracking(st, r, err), 0);
  EXPECT_EQ(ct.extent(2), 3);
  EXPECT_EQ(ct(2, 3), 5.5);
  EXPECT_EQ(st.extent(4), 3);
  EXPECT_EQ(st(2, 2, 1, 3), 0.25);
}

}  // namespace
}  // namespace zoq::estimation
