// Workspace record: defaults, the owned records, the reset between fits and the full release.
#include "core/estimation/workspace/workspace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "core/storage/allocation.h"

namespace zoq::estimation {
namespace {

namespace da = zoq::dynamic_allocation;

// Renders the error record as text under the "UNIX" setting so that whole messages can be compared
// as strings.
std::string message(const error_type& err) { return get_error_message(err, "UNIX"); }

// Every scalar other than is_null is written with a value unlike its default.
void scribble_scalars(mlworkspace& w) {
  w.iter = 7;
  w.loglik = -3.5;
  w.max_abs_diff = 0.25;
  w.mean_abs_diff = 0.125;
  w.converged = true;
  w.rho_equal_across_strata = w.big_rho_equal_across_strata = true;
  w.big_rho_equal_across_class = w.big_rho_equal_across_time = true;
  // Each of the five restriction families gets 5 in every count, so a reset that skipped one
  // family would leave a nonzero count for expect_default_scalars to catch.
  for (family_restrictions* f : {&w.rho_rest, &w.big_rho_rest, &w.gamma_rest, &w.delta_rest,
                                 &w.tau_rest}) {
    f->n_entries = f->n_codes = f->n_fixfree_codes = f->n_fixfree_entries = f->n_labels = 5;
    f->sets.n_params = 5;
  }
  // nthreads and nclusters are scribbled with the rest even though the reset keeps them; the reset
  // test then reads 5 back from them.
  int32_t* counts[] = {&w.nkase,             &w.nci,                 &w.ni,
                       &w.nt,                &w.nstr,                &w.nrcmax,
                       &w.nrsmax,            &w.ncolx,               &w.ncolx_delta,
                       &w.ncolx_tau,         &w.ncov,                &w.ncov_delta,
                       &w.ncov_tau,          &w.max_kase_by_str,     &w.nclusters,
                       &w.nc,                &w.ns,                  &w.baseline_gamma,
                       &w.binary_gamma,      &w.baseline_delta,      &w.binary_delta,
                       &w.n_params_total,    &w.n_params_rho,        &w.n_params_big_rho,
                       &w.n_params_gamma,    &w.n_params_delta,      &w.n_params_tau,
                       &w.ncells,            &w.apparent_df,         &w.maxiter,
                       &w.nthreads,
                       &w.logit_nonconvergence_count, &w.nbeta,      &w.ngammatilde,
                       &w.nphi};
  // 5 differs from every default here (0, or 1 for nt, nstr and nthreads), so each field a reset
  // restores shows up as a change.
  for (int32_t* c : counts) *c = 5;
  logical* flags[] = {&w.aggregated, &w.weighted, &w.missing_citem_answers,
                      &w.missing_sitem_answers, &w.clustered, &w.gamma_binary_regression,
                      &w.delta_binary_regression, &w.tau_binary_regression, &w.use_rho_prior,
                      &w.inrformative_big_rho_prior, &w.inrformative_gamma_prior,
                      &w.inrformative_delta_prior, &w.use_tau_prior,
                      &w.use_beta_stabilizing_prior, &w.use_delta_beta_stabilizing_prior,
                      &w.use_tau_beta_stabilizing_prior};
  for (logical* f : flags) *f = true;
  w.overflow = true;
  // criterion goes back to 0 on a reset, but the three ess values below survive it; the distinct
  // 1, 2 and 3 show that no value was copied onto the wrong field.
  w.criterion = 1e-6;
  w.beta_stabilizing_prior_ess = 1.0;
  w.delta_beta_stabilizing_prior_ess = 2.0;
  w.tau_beta_stabilizing_prior_ess = 3.0;
}

// The defaults of a new workspace, less the fields a reset keeps (checked by the caller).
void expect_default_scalars(const mlworkspace& w) {
  EXPECT_EQ(w.iter, 0);
  EXPECT_EQ(w.loglik, 0.0);
  EXPECT_EQ(w.max_abs_diff, 0.0);
  EXPECT_EQ(w.mean_abs_diff, 0.0);
  EXPECT_FALSE(bool(w.converged));
  EXPECT_FALSE(bool(w.rho_equal_across_strata) || bool(w.big_rho_equal_across_strata) ||
               bool(w.big_rho_equal_across_class) || bool(w.big_rho_equal_across_time));
  for (const family_restrictions* f : {&w.rho_rest, &w.big_rho_rest, &w.gamma_rest,
                                       &w.delta_rest, &w.tau_rest}) {
    const int32_t counts[] = {f->n_entries,        f->n_codes,  f->n_fixfree_codes,
                              f->n_fixfree_entries, f->n_labels, f->sets.n_params};
    for (int32_t c : counts) EXPECT_EQ(c, 0);
  }
  // nt, nstr, nthreads, nclusters and clustered are not in the list: nt and nstr default to 1 and
  // are checked below, and the other three are left to each caller because a reset keeps them.
  const int32_t zeros[] = {w.nkase,             w.nci,                 w.ni,
                           w.nrcmax,            w.nrsmax,              w.ncolx,
                           w.ncolx_delta,       w.ncolx_tau,           w.ncov,
                           w.ncov_delta,        w.ncov_tau,            w.max_kase_by_str,
                           w.nc,                w.ns,                  w.baseline_gamma,
                           w.binary_gamma,      w.baseline_delta,      w.binary_delta,
                           w.n_params_total,    w.n_params_rho,        w.n_params_big_rho,
                           w.n_params_gamma,    w.n_params_delta,      w.n_params_tau,
                           w.ncells,            w.apparent_df,         w.maxiter,
                           w.logit_nonconvergence_count,
                           w.nbeta,             w.ngammatilde,         w.nphi};
  for (size_t k = 0; k < std::size(zeros); ++k) EXPECT_EQ(zeros[k], 0) << "count " << k;
  // A new or reset workspace counts one time and one stratum, not zero, so data without times or
  // groups need no special case.
  EXPECT_EQ(w.nt, 1);
  EXPECT_EQ(w.nstr, 1);
  const logical falses[] = {w.aggregated, w.weighted, w.missing_citem_answers,
                            w.missing_sitem_answers, w.gamma_binary_regression,
                            w.delta_binary_regression, w.tau_binary_regression, w.use_rho_prior,
                            w.inrformative_big_rho_prior, w.inrformative_gamma_prior,
                            w.inrformative_delta_prior, w.use_tau_prior,
                            w.use_beta_stabilizing_prior, w.use_delta_beta_stabilizing_prior,
                            w.use_tau_beta_stabilizing_prior};
  for (size_t k = 0; k < std::size(falses); ++k) EXPECT_FALSE(bool(falses[k])) << "flag " << k;
  EXPECT_FALSE(w.overflow);
  EXPECT_EQ(w.criterion, 0.0);
}

// A few arrays of every kind the reset releases, and a logistic workspace array.
void allocate_some(mlworkspace& w, error_type& err) {
  // The rows of gamma_by_kase are allocated and also marked as held per case; a reset must free
  // the rows and clear that mark, and the test checks both.
  ASSERT_EQ(da::dbl2_alloc(w.gamma_by_kase.rows(), 3, 2, err), 0);
  w.gamma_by_kase.hold(values_held::per_case);
  // Six extents (1, 2, 2, 3, 1, 1), so the six-dimensional release path is exercised too.
  ASSERT_EQ(da::dbl6_alloc(w.new_big_rho, 1, 2, 2, 3, 1, 1, err), 0);
  ASSERT_EQ(da::int2_alloc(w.y, 3, 4, err), 0);
  ASSERT_EQ(da::int2_alloc(w.gamma_rest.loc, 4, 5, err), 0);
  ASSERT_EQ(da::dbl1_alloc(w.madvec, 10, err), 0);
  ASSERT_EQ(da::int1_alloc(w.clustercounts_kases, 3, err), 0);
  ASSERT_EQ(da::dbl4_alloc(w.tau_denominator, 2, 1, 1, 1, err), 0);
  // Builds a 2 by 3 grid of logistic workspaces, then sets up only its last element, (2, 3), so
  // the release has to free a filled workspace inside the grid.
  ASSERT_EQ(alloc_logit_workspaces<2>(w.logit_ws_delta_beta, {2, 3}, err, "t"), 0);
  ASSERT_EQ(zoq::logit_model::setup_logit_mt_workspace_type(5, 2, 2, 1, 2,
                                                            w.logit_ws_delta_beta(2, 3), err),
            0);
}

TEST(Workspace, NewWorkspaceHasDefaultsAndNothingElse) {
  mlworkspace w;
  EXPECT_TRUE(bool(w.is_null));
  expect_default_scalars(w);
  EXPECT_EQ(w.nthreads, 1);
  EXPECT_EQ(w.nclusters, 0);
  EXPECT_FALSE(bool(w.clustered));
  EXPECT_EQ(w.beta_stabilizing_prior_ess, 0.0);
  // A new workspace holds no arrays, no scratch tables and no logistic workspaces.
  EXPECT_FALSE(w.gamma_by_kase.per_case() || w.y.allocated() || w.scratch.holds(scratch_piece::times_tables) ||
               w.logit_ws_beta.allocated());
  // The data set, model and parameter records do not exist until a get_ call creates them.
  EXPECT_FALSE(w.dataset || w.model || w.param);
}

// get_dataset returns the same record on every call; the reset keeps all three records and
// whatever they contain.
TEST(Workspace, RecordsAreCreatedOnceAndKeptByTheReset) {
  mlworkspace w;
  error_type err;
  zoq::dataset::dataset_type* d1 = nullptr;
  zoq::dataset::dataset_type* d2 = nullptr;
  zoq::model::model_type* m = nullptr;
  zoq::param::param_type* p = nullptr;
  ASSERT_EQ(get_dataset(d1, w, err), 0);
  ASSERT_EQ(get_dataset(d2, w, err), 0);
  ASSERT_EQ(get_model(m, w, err), 0);
  ASSERT_EQ(get_param(p, w, err), 0);
  EXPECT_EQ(d1, d2);
  EXPECT_TRUE(bool(d1->is_null));
  // A newly created model starts with one class, while the data set and parameter records start
  // out null.
  EXPECT_EQ(m->nc, 1);
  EXPECT_TRUE(bool(p->is_null));
  // 4 differs from the record's starting value, so a reset that cleared the record would show
  // here.
  d1->nkase = 4;  // the reset must not touch the records' contents
  ASSERT_EQ(nullify_mlworkspace_except_types(w, err), 0);
  zoq::dataset::dataset_type* d3 = nullptr;
  ASSERT_EQ(get_dataset(d3, w, err), 0);
  EXPECT_EQ(d3, d1);
  EXPECT_EQ(d3->nkase, 4);
  EXPECT_EQ(w.model.get(), m);
  EXPECT_EQ(w.param.get(), p);
}

TEST(Workspace, ResetKeepsExactlyTheKeptFields) {
  mlworkspace w;
  error_type err;
  allocate_some(w, err);
  scribble_scalars(w);
  w.is_null = false;
  set_error(err, kErrOwnText, {.text1 = "an earlier failure"});

  ASSERT_EQ(nullify_mlworkspace_except_types(w, err), 0);
  EXPECT_EQ(err.error_status, 0);
  EXPECT_EQ(err.first_line, nullptr);
  EXPECT_TRUE(bool(w.is_null));
  expect_default_scalars(w);
  // nthreads, nclusters, clustered and the three ess values survive the reset with their scribbled
  // values; every other scalar returns to its default.
  EXPECT_EQ(w.nthreads, 5);
  EXPECT_EQ(w.nclusters, 5);
  EXPECT_TRUE(bool(w.clustered));
  EXPECT_EQ(w.beta_stabilizing_prior_ess, 1.0);
  EXPECT_EQ(w.delta_beta_stabilizing_prior_ess, 2.0);
  EXPECT_EQ(w.tau_beta_stabilizing_prior_ess, 3.0);
  EXPECT_FALSE(w.gamma_by_kase.per_case() || w.gamma_by_kase.rows().allocated() ||
               w.new_big_rho.allocated() || w.y.allocated() ||
               w.gamma_rest.loc.allocated() || w.madvec.allocated() ||
               w.clustercounts_kases.allocated() || w.tau_denominator.allocated() ||
               w.logit_ws_delta_beta.allocated());
}

// Only the data set record is created, so the full release must cope with a missing model and a
// missing parameter set as well as free the arrays.
TEST(Workspace, FullReleaseFreesArraysAndRecords) {
  mlworkspace w;
  error_type err;
  zoq::dataset::dataset_type* d = nullptr;
  ASSERT_EQ(get_dataset(d, w, err), 0);  // a data set without model or parameter set
  allocate_some(w, err);
  scribble_scalars(w);
  ASSERT_EQ(nullify_mlworkspace(w, err), 0);
  EXPECT_FALSE(w.dataset || w.model || w.param);
  EXPECT_TRUE(bool(w.is_null));
  expect_default_scalars(w);
  EXPECT_FALSE(w.gamma_by_kase.rows().allocated() || w.logit_ws_delta_beta.allocated());

  // Releasing a workspace that never held anything still returns 0.
  mlworkspace fresh;  // never filled: nothing to release
  ASSERT_EQ(nullify_mlworkspace(fresh, err), 0);
}

TEST(Workspace, FailedReleaseStopsWithTheObjectName) {
  mlworkspace w;
  error_type err;
  ASSERT_EQ(da::dbl2_alloc(w.gamma_by_kase.rows(), 3, 2, err), 0);
  ASSERT_EQ(da::dbl2_alloc(w.post_cls, 3, 2, err), 0);
  ASSERT_EQ(da::int2_alloc(w.y, 3, 4, err), 0);
  w.is_null = false;
  w.iter = 4;
  // The second release request fails; gamma_by_kase's rows are released first and post_cls second,
  // which is how the message comes to name post_cls.
  storage_seam::fail_release_after(2);  // post_cls
  EXPECT_EQ(nullify_mlworkspace_except_types(w, err), -1);
  storage_seam::reset();
  EXPECT_EQ(message(err),
            "Unable to deallocate memory for object\n"
            "nullify_mlworkspace_except_types: work%post_cls\n"
            "OCCURRED IN: dbl2_dealloc in MOD dynamic_allocation");
  // The scalars are reset before any array is released, so they are already at their defaults when
  // the release stops.
  EXPECT_EQ(w.iter, 0);  // scalars already at their defaults
  // is_null stays false because the reset stops at the failure and does not reach its end.
  EXPECT_FALSE(bool(w.is_null));
  EXPECT_TRUE(w.y.allocated());  // later arrays untouched
  // Once the seam is reset, a full release frees the arrays that were left over.
  EXPECT_EQ(nullify_mlworkspace(w, err), 0);
}

TEST(Workspace, VersionTexts) {
  error_type err;
  // A leftover error is planted first; the successful call clears it.
  set_error(err, kErrOwnText, {.text1 = "left over"});
  char text[14];
  // The text fills all 14 characters, padded with blanks and with no terminator, so the whole
  // buffer is compared.
  ASSERT_EQ(get_version_text(text, 14, err), 0);
  EXPECT_EQ(err.error_status, 0);
  EXPECT_EQ(std::string(text, 14), "4.4.0 Beta    ");
  char banner[400];
  ASSERT_EQ(get_version_banner(banner, 400, err), 0);
  const std::string b(banner, 400);
  EXPECT_EQ(b.substr(0, 15), "ZOQ 4.4.0 Beta\n");
  // The banner is checked only by its first line and by holding exactly three line breaks in the
  // 400 characters.
  EXPECT_EQ(std::count(b.begin(), b.end(), '\n'), 3);
  char cut[3];
  // A buffer shorter than the text still succeeds and gets the first 3 characters.
  ASSERT_EQ(get_version_text(cut, 3, err), 0);
  EXPECT_EQ(std::string(cut, 3), "4.4");
}

}  // namespace
}  // namespace zoq::estimation
