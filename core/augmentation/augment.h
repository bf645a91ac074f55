// Multiple imputation by data augmentation: the records of a run (per-family imputation
// statistics, results, working state), the posterior draws of the probabilities, the
// combination of the imputations by Rubin's rules and the accessors of the results.
//
// Index orders follow the parameter arrays: gamma (c, g), rho (j, c, k, g), delta (s, c, g),
// tau (s_to, s_from, t, c, g), big_rho (i, s, k, t, c, g). Every array has lower bounds 1.
// Every routine returns 0 or -1 and reports under "<routine> in MOD estimation".
#pragma once

#include <cstdint>
#include <optional>

#include "core/errors/error.h"
#include "core/estimation/results.h"
#include "core/estimation/workspace/workspace.h"
#include "core/numerics/random_generator.h"
#include "core/storage/dynamic_array.h"

namespace zoq::estimation {

// Per-imputation values and combined statistics of one parameter family. The trailing
// dimensions a family lacks have extent 1; the last index of the first three is the imputation.
struct daparam {
  logical is_null = true;
  dynamic_array<double, 7> imp;      // estimate in each imputation
  dynamic_array<double, 7> eff_n;    // effective sample size behind it
  dynamic_array<double, 7> var_imp;  // within-imputation variance
  dynamic_array<double, 6> qbar;     // combined estimate
  dynamic_array<double, 6> ubar;     // mean within-imputation variance
  dynamic_array<double, 6> bi_var;   // between-imputation variance
  dynamic_array<double, 6> var;      // total variance
  dynamic_array<double, 6> std_err;
  dynamic_array<double, 6> df;
  dynamic_array<double, 6> frac;     // fraction of missing information
  dynamic_array<double, 6> hi_ci;    // two-sided 90% limits
  dynamic_array<double, 6> lo_ci;
  int32_t dim1 = 1, dim2 = 1, dim3 = 1, dim4 = 1, dim5 = 1, dim6 = 1;
  int32_t nimp = 0;
};

// Everything one run produces.
struct daresult {
  daparam gamma;          // (nc, nstr)
  daparam rho;            // (nci, nc, nrcmax, nstr)
  daparam logit_gamma;
  daparam logit_rho;
  daparam delta;          // (ns, nc, nstr)
  daparam tau;            // (ns, ns, nt-1, nc, nstr)
  daparam big_rho;        // (ni, ns, nrsmax, nt, nc, nstr); allocated, never filled
  daparam logit_delta;
  daparam logit_tau;
  daparam logit_big_rho;
  logical is_null = true;  // the accessors refuse while true
  dynamic_array<int32_t, 1> class_label_tracking_kase;   // (nc)
  dynamic_array<int32_t, 3> status_label_tracking_kase;  // (nc, ns, nt)
  dynamic_array<double, 2> class_label_tracking;         // (nc, nimp*niter)
  dynamic_array<double, 4> status_label_tracking;        // (nc, ns, nt, nimp*niter)
  dynamic_array<int32_t, 3> ciy_imp_save;                // (nkase, nci, nimp)
  dynamic_array<int32_t, 4> siy_imp_save;                // (nkase, ni, nt, nimp)
  dynamic_array<int32_t, 2> imputed_cls_save;            // (nkase, nimp)
  dynamic_array<int32_t, 3> imputed_sta_save;            // (nkase, nt, nimp)
};

// Working state of one run (called dawork in messages).
struct daworkspace {
  logical is_null = true;
  int32_t current_imputation = 0;
  int32_t current_iteration = 0;
  int32_t nimp = 0;
  int32_t niter = 0;
  zoq::random_generator::random_state_type random_state{};
  dynamic_array<int32_t, 1> imputed_cls;  // (nkase)
  dynamic_array<int32_t, 2> imputed_sta;  // (nkase, nt)
  dynamic_array<int32_t, 2> ciy_imp;      // (nkase, nci), missing answers imputed
  dynamic_array<int32_t, 3> siy_imp;      // (nkase, ni, nt), missing answers imputed
};

// ---- Records --------------------------------------------------------------------------------
// allocate_daparam, nullify_daparam and nullify_daworkspace empty `err` first. The twelve
// arrays of a daparam come zero-filled.
int32_t allocate_daparam(daparam& p, int32_t dim1, int32_t dim2, int32_t dim3, int32_t dim4,
                         int32_t dim5, int32_t dim6, int32_t nimp, error_type& err);
int32_t nullify_daparam(daparam& p, error_type& err);
int32_t nullify_daresult(daresult& r, error_type& err);
// Releases the four arrays and zeroes the counters; the generator state is kept.
int32_t nullify_daworkspace(daworkspace& dawork, error_type& err);

// ---- Imputation steps -----------------------------------------------------------------------
// Completes every case's answers: observed ones copied, missing ones drawn from the item-response
// probabilities (old_) of the case's imputed class (and status), one uniform per missing answer.
int32_t istep_impute_items(const mlworkspace& work, daworkspace& dawork, error_type& err);
// Draws every case's class and its status at each time from the last E-step's posteriors;
// nt + 1 uniforms per case.
int32_t impute_classes_and_statuses(const mlworkspace& work, daworkspace& dawork,
                                    error_type& err);

// ---- Posterior draws ------------------------------------------------------------------------
// One draw of a probability family from its Dirichlet posterior given the imputed data in
// dawork (pseudo-counts: the prior probabilities when a prior is loaded, else 1.0 per cell),
// honouring fixed values and equality sets; results into the workspace's new_ arrays (and the
// per-case arrays for gamma, delta and tau). Every case counts once, in its imputed class.
// Equality across groups (and, for big_rho, across times) pools the counts before the draw and
// copies the first group's (time's) values.
int32_t pstep_rho(mlworkspace& work, daworkspace& dawork, error_type& err);
int32_t pstep_big_rho(mlworkspace& work, daworkspace& dawork, error_type& err);
int32_t pstep_gamma(mlworkspace& work, daworkspace& dawork, error_type& err);
int32_t pstep_delta(mlworkspace& work, daworkspace& dawork, error_type& err);
int32_t pstep_tau(mlworkspace& work, daworkspace& dawork, error_type& err);

// ---- Per-imputation estimates ---------------------------------------------------------------
// Complete-data estimates (posterior means) of one family from the imputed data, with their
// effective sample sizes and variances p (1 - p) / n, into imputation current_imputation of the
// daresult member; the estimates also replace the workspace's new_ values.
int32_t per_imputation_rho(mlworkspace& work, const daworkspace& dawork, daresult& r,
                           error_type& err);
int32_t per_imputation_gamma(mlworkspace& work, const daworkspace& dawork, daresult& r,
                             error_type& err);
int32_t per_imputation_delta(mlworkspace& work, const daworkspace& dawork, daresult& r,
                             error_type& err);
int32_t per_imputation_tau(mlworkspace& work, const daworkspace& dawork, daresult& r,
                           error_type& err);

// ---- Combining ------------------------------------------------------------------------------
// Rubin's rules over the imputations of one record: qbar, ubar, bi_var, var, std_err, df, frac
// and t-based two-sided 90% limits. A cell whose estimate is the same in every imputation gets
// infinite df and normal-quantile limits. Fails when a quantile cannot be obtained.
int32_t compute_da_results(daparam& p, error_type& err);
// Per-imputation logits of `source` into `target` (same shape), with the delta-method
// variances 1 / (n p (1 - p)); p of 0 or 1 is guarded. Never fails; err is left alone.
int32_t compute_da_logits(const daparam& source, daparam& target, error_type& err);

// ---- Driver ---------------------------------------------------------------------------------
// Loads the workspace from its own data set, model and parameter set, seeds the generator
// (from the clock without seed1; seed1 alone counts twice), runs nimp x niter cycles (impute
// answers, draw the probabilities, E-step, impute classes and statuses), keeps the imputed data
// and estimates of every imputation, combines them, puts the combined estimates of the
// families estimated per imputation into the workspace and its parameter set, and copies the
// last posteriors into mlresult.
int32_t run_da_procedure(mlworkspace& work, daworkspace& dawork, mlresult_type& mlresult,
                         daresult& daresult, error_type& err, int32_t nimp, int32_t niter,
                         std::optional<int32_t> seed1 = std::nullopt,
                         std::optional<int32_t> seed2 = std::nullopt);

// ---- Accessors ------------------------------------------------------------------------------
// param_code: 0/1 gamma, 2 rho, 3 delta, 4 tau, >=5 big_rho, negatives their logits.
// stat_code: <=0 qbar, 1 ubar, 2 bi_var, 3 var, 4 std_err, 5 df, 6 frac, 7 hi_ci, >=8 lo_ci.
int32_t get_da_param_stats(dynamic_array<double, 6>& da_param_stats, const daresult& r,
                           error_type& err, int32_t param_code, int32_t stat_code);
int32_t get_class_label_tracking(dynamic_array<double, 2>& class_label_tracking,
                                 const daresult& r, error_type& err);
int32_t get_status_label_tracking(dynamic_array<double, 4>& status_label_tracking,
                                  const daresult& r, error_type& err);

}  // namespace zoq::estimation
