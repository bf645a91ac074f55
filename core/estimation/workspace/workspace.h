// mlworkspace: the working state of one maximum-likelihood fit by EM, with its life cycle
// (record accessors, reset, full release). The loaders are in workspace_load.h, the analyses
// of the restriction codes in workspace_restrictions.h.
//
// Index letters: i case, j class item, i (in item-response arrays) status item, k category,
// c class, s status (s_to before s_from in the transition arrays), t time or transition,
// g group. Every array is column-major with indices from 1, absent until its filler creates
// it, and laid out exactly as its comment says: the E-step and the M-steps address it by these
// index orders.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/report.h"
#include "core/estimation/case_values.h"
#include "core/estimation/cross_sets.h"
#include "core/estimation/record_array.h"
#include "core/estimation/regression_folds.h"
#include "core/estimation/scratch_arena.h"
#include "core/estimation/workspace/family_restrictions.h"
#include "core/model/dataset.h"
#include "core/model/model.h"
#include "core/model/param.h"
#include "core/numerics/logit_model.h"
#include "core/storage/dynamic_array.h"

namespace zoq::estimation {

inline constexpr std::string_view kModule = "estimation";

using logit_ws = zoq::logit_model::logit_mt_workspace_type;

// Which posteriors a fit leaves behind; each kind costs memory of the order of the answers.
struct posteriors_kept {
  bool result = true;    // a copy in the result record (else in the workspace only)
  // Statuses at consecutive times (nc ns^2 (nt-1) per case) and at each time (nc ns nt per
  // case): each outlasts the fit only when kept, else it is held only while an M-step reads it.
  bool pairs = true;
  bool statuses = true;
};

// The current (new_) estimates, which the M-steps write, and the previous (old_) ones, which
// the E-step reads.
struct fit_estimates {
  dynamic_array<double, 2> new_gamma, old_gamma;            // (nc, nstr)
  dynamic_array<double, 4> new_rho, old_rho;                // (nci, nc, nrcmax, nstr)
  dynamic_array<double, 3> new_beta, old_beta;              // (ncov+1, nc, nstr)
  dynamic_array<double, 3> new_delta, old_delta;            // (ns, nc, nstr)
  dynamic_array<double, 5> new_tau, old_tau;                // (s_to, s_from, nt-1, nc, nstr)
  dynamic_array<double, 6> new_big_rho, old_big_rho;        // (ni, ns, nrsmax, nt, nc, nstr)
  dynamic_array<double, 4> new_delta_beta, old_delta_beta;  // (ncov_delta+1, ns, nc, nstr)
  dynamic_array<double, 6> new_tau_beta, old_tau_beta;  // (ncov_tau+1, s_to, s_from, nt-1, nc, nstr)
};

// What a load of the workspace keeps.
enum class load_mode {
  // Every array, filled: for callers that read the workspace after the load.
  complete,
  // The fit's own: leaves out per-case arrays the fit never reads or that hold only ones (at
  // large N each as big as the answers or more): gamma_by_kase and x of a latent class model
  // without covariates, x_delta of a model without status items, delta_by_kase and tau_by_kase
  // without covariates on them, post_cls_sta and post_cls_adj_sta until a step asks for them,
  // the stabilizing pseudo-posteriors without that prior.
  fit,
};

// The estimates (fit_estimates), the per-case values (case_values), the data and the settings
// of the fit, and its scratch (scratch_arena).
struct mlworkspace : fit_estimates {
  // ---- Iteration state
  logical is_null = true;  // no data set loaded; the loaders after put_dataset refuse
  int32_t iter = 0;
  double loglik = 0.0;
  double max_abs_diff = 0.0;
  double mean_abs_diff = 0.0;
  logical converged = false;
  // An M-step of this iteration stopped short of its maximum: the iteration cannot end the fit.
  // Each family's M-step raises the flag for itself; the families that did, bit k - 1 for the
  // family of rising_kind k.
  bool msteps_short = false;
  uint32_t msteps_short_families = 0;

  // ---- Per-case probabilities and posteriors
  // (nkase, nc); per group after the fit's own load of a latent class model without
  // covariates, whose cases all take their group's row of new_gamma (see class_prob).
  case_values<2> gamma_by_kase;
  // (nkase, ns, nc) and (nkase, s_to, s_from, nt-1, nc); per group after the fit's own load
  // without covariates on them, whose cases all take their group's new_delta / new_tau.
  case_values<3> delta_by_kase;
  case_values<5> tau_by_kase;
  dynamic_array<double, 2> post_cls;          // (nkase, nc)
  // (nkase, nc, ns, nt) and (nkase, nc, s_from, s_to, nt-1); after the fit's own load made by
  // the first E-step that writes them.
  dynamic_array<double, 4> post_cls_sta;
  dynamic_array<double, 5> post_cls_adj_sta;

  // ---- Equal-across settings
  logical rho_equal_across_strata = false;
  logical big_rho_equal_across_strata = false;
  logical big_rho_equal_across_class = false;
  logical big_rho_equal_across_time = false;

  // ---- Restriction codes (0 fixed, 1 free, >= 2 equality label), flags and the analyses.
  dynamic_array<int32_t, 4> rho_restrictions;      // shape of rho
  dynamic_array<int32_t, 4> scale_loc_rho;         // shape of rho
  dynamic_array<int32_t, 6> big_rho_restrictions;  // shape of big_rho
  dynamic_array<int32_t, 6> scale_loc_big_rho;  // (ni, ns, nrsmax, times analysed, nc, nstr)
  dynamic_array<int32_t, 2> gamma_restrictions;  // (nc, nstr)
  dynamic_array<int32_t, 2> scale_loc_gamma;     // (nc, nstr)
  dynamic_array<int32_t, 3> delta_restrictions;  // (ns, nc, nstr)
  dynamic_array<int32_t, 3> scale_loc_delta;     // (ns, nc, nstr)
  dynamic_array<int32_t, 5> tau_restrictions;    // (s_to, s_from, nt-1, nc, nstr)
  dynamic_array<int32_t, 5> scale_loc_tau;  // (s_to, s_from, nt-1, nc, nstr)
  // Each family's analysis (family_restrictions.h); the columns of its table:
  family_restrictions rho_rest;      // (n_entries, 7): code k j c g role count
  family_restrictions big_rho_rest;  // (n_entries, 9): code k i s t c g role count
  family_restrictions gamma_rest;    // (n_entries, 5): code c g role count
  family_restrictions delta_rest;    // (n_entries, 7): code s c g 1 role count
  family_restrictions tau_rest;      // (n_entries, 8): code s_to s_from t c g role count
  // The storage of the M-step of their sets that span rows, sized at load for the largest
  // family (cross_sets.h).
  cross_sets_scratch cross_sets_work;

  // ---- Sums of the fixed starting values, one per distribution
  dynamic_array<double, 3> sum_fix_rho;      // (nci, nc, nstr)
  dynamic_array<double, 5> sum_fix_big_rho;  // (ni, ns, nt, nc, nstr)
  dynamic_array<double, 1> sum_fix_gamma;    // (nstr)
  dynamic_array<double, 3> sum_fix_delta;    // (nt, nc, nstr); only time 1 is used
  dynamic_array<double, 4> sum_fix_tau;      // (s_from, nt-1, nc, nstr)

  // ---- Counts of the data set
  int32_t nkase = 0;
  int32_t nci = 0;
  int32_t ni = 0;
  int32_t nt = 1;  // 1 whenever ni is 0
  int32_t nstr = 1;
  int32_t nrcmax = 0;
  int32_t nrsmax = 0;
  int32_t ncolx = 0;        // ncov + 1
  int32_t ncolx_delta = 0;  // ncov_delta + 1
  int32_t ncolx_tau = 0;    // ncov_tau + 1
  int32_t ncov = 0;
  int32_t ncov_delta = 0;
  int32_t ncov_tau = 0;
  logical aggregated = false;  // frequencies given
  logical weighted = false;    // sampling weights given
  // Rho cells (shape of rho) the standard errors hold fixed besides those on the boundary: a
  // covariate test's reduced model holds the full model's, so that the design-effect traces of
  // the two fits run over the same parameters. Empty: none.
  std::vector<char> also_held_cells;
  // The item-response cells (shape of rho, 1 on the boundary) that the last settling of the
  // boundary found at the maximum; boundary_settled says it ran for the fitted estimates.
  std::vector<char> boundary_cells;
  bool boundary_settled = false;
  // What the probe at 0 of a converged fit read on the free class sizes and item-response
  // probabilities below boundary::kHeldBelow that the settling leaves alone (shape of gamma, of
  // rho; boundary::kProbedAtZero, kProbedInside, or kUnprobed). Empty: nothing probed.
  std::vector<char> probed_gamma, probed_rho;

  // ---- Data arrays
  dynamic_array<int32_t, 1> nrc;              // (nci)
  dynamic_array<int32_t, 1> nrs;              // (ni)
  dynamic_array<int32_t, 2> y;                // (nkase, nci + ni*nt), 0 = missing
  dynamic_array<int32_t, 1> strata;           // (nkase)
  dynamic_array<double, 2> x;                 // (nkase, ncolx): 1.0, class covariates; see design
  dynamic_array<double, 2> x_delta;           // (nkase, ncolx_delta); see load_mode
  dynamic_array<double, 3> x_tau;             // (nkase, ncolx_tau, nt-1)
  dynamic_array<double, 1> freq;              // (nkase), only when aggregated
  dynamic_array<double, 1> weight;            // (nkase), only when weighted
  dynamic_array<double, 1> combined_weight;   // (nkase)

  // ---- Data set, case lists per group, response indicators and clusters
  std::unique_ptr<zoq::dataset::dataset_type> dataset;  // owned; kept by the reset
  int32_t max_kase_by_str = 0;
  int32_t nclusters = 0;                     // kept by the reset
  dynamic_array<int32_t, 1> nkase_by_str;    // (nstr)
  // (nstr): each group's cases, or the sum of their weights; summed by the first M-step that
  // asks, kept until the reset.
  dynamic_array<double, 1> group_sizes;
  dynamic_array<int32_t, 2> kase_by_str;     // (max_kase_by_str, nstr), ascending case numbers
  dynamic_array<int32_t, 4> indic_si;        // (nkase, ni, nrsmax, nt)
  dynamic_array<int32_t, 1> clusters;        // (nkase), 1..nclusters
  dynamic_array<int32_t, 1> clustercounts_kases;  // (nkase): cases in the case's cluster
  logical missing_citem_answers = false;
  logical missing_sitem_answers = false;
  logical clustered = false;                 // kept by the reset
  std::unique_ptr<zoq::model::model_type> model;  // owned; kept by the reset

  // A data set loaded from the workspace's own record leaves its answers there instead of
  // copying them into y (at large N they are the largest array of a fit): then this points at
  // them, else it is null.
  const int32_t* record_answers = nullptr;
  // Every answer (nkase, nci + ni*nt), 0 when missing.
  const int32_t* answers() const { return record_answers != nullptr ? record_answers : y.data(); }
  // Case i's answer to class item j, 0 when missing: the leading columns of the answers.
  int32_t ciy(int64_t i, int64_t j) const {
    return answers()[(i - 1) + int64_t{nkase} * (j - 1)];
  }
  // Case i's answer to status item j at time t, 0 when missing: the status columns follow the
  // class columns as nt blocks of ni, so the answers from column nci + 1 on are (nkase, ni, nt).
  int32_t siy(int64_t i, int64_t j, int64_t t) const {
    return answers()[(i - 1) + int64_t{nkase} * (nci + (t - 1) * ni + (j - 1))];
  }
  // Case i's indicator of category r of class item j: 1, 0, or 99 when unanswered. Derived from
  // the answer on demand: a stored table would take nrcmax words per answer.
  int32_t indic_ci(int64_t i, int64_t j, int64_t r) const {
    const int32_t v = ciy(i, j);
    return v == 0 ? 99 : (v == r ? 1 : 0);
  }

  // ---- Model counts
  int32_t nc = 0;
  int32_t ns = 0;

  // Column k of case i's class design: without covariates the intercept alone, which the fit's
  // own load keeps no x for.
  double design(int64_t i, int64_t k) const { return ncov > 0 ? x(i, k) : 1.0; }
  // Case i's probability of class c: its own row of gamma_by_kase, or its group's.
  double class_prob(int64_t i, int64_t c) const {
    return gamma_by_kase.per_case() ? gamma_by_kase(i, c) : new_gamma(c, strata(i));
  }

  // ---- Parameter set, coding and priors
  std::unique_ptr<zoq::param::param_type> param;  // owned; kept by the reset
  int32_t baseline_gamma = 0;
  int32_t binary_gamma = 0;
  int32_t baseline_delta = 0;
  int32_t binary_delta = 0;
  logical gamma_binary_regression = false;
  logical delta_binary_regression = false;
  dynamic_array<int32_t, 2> baseline_tau;  // (s_from, nt-1)
  dynamic_array<int32_t, 2> binary_tau;    // (s_from, nt-1)
  logical tau_binary_regression = false;
  // The category that makes the regression of the transitions from status r at time t, 0 for a
  // row without one (its probabilities then fitted as without covariates).
  int32_t tau_row_category(int32_t r, int32_t t) const {
    return static_cast<bool>(tau_binary_regression) ? binary_tau(r, t) : baseline_tau(r, t);
  }
  logical use_rho_prior = false;
  logical inrformative_big_rho_prior = false;
  logical inrformative_gamma_prior = false;
  logical inrformative_delta_prior = false;
  logical use_tau_prior = false;
  logical use_beta_stabilizing_prior = false;
  logical use_delta_beta_stabilizing_prior = false;
  logical use_tau_beta_stabilizing_prior = false;
  dynamic_array<double, 4> rho_prior;            // shape of rho
  dynamic_array<double, 3> rho_prior_ess;        // (nci, nc, nstr)
  dynamic_array<double, 6> big_rho_prior;        // shape of big_rho
  dynamic_array<double, 5> big_rho_prior_ess;    // (ni, ns, nt, nc, nstr)
  dynamic_array<double, 2> gamma_prior;          // (nc, nstr)
  dynamic_array<double, 1> gamma_prior_ess;      // (nstr)
  dynamic_array<double, 3> delta_prior;          // (ns, nc, nstr)
  dynamic_array<double, 2> delta_prior_ess;      // (nc, nstr)
  dynamic_array<double, 5> tau_prior;            // shape of tau
  dynamic_array<double, 4> tau_prior_ess;        // (s_from, nt-1, nc, nstr)
  dynamic_array<double, 2> beta_stabilizing_prior;        // (nc, nstr)
  dynamic_array<double, 3> delta_beta_stabilizing_prior;  // (ns, nc, nstr)
  dynamic_array<double, 5> tau_beta_stabilizing_prior;    // (s_to, s_from, nt-1, nc, nstr)
  double beta_stabilizing_prior_ess = 0.0;        // kept by the reset
  double delta_beta_stabilizing_prior_ess = 0.0;  // kept by the reset
  double tau_beta_stabilizing_prior_ess = 0.0;    // kept by the reset
  dynamic_array<double, 2> prior_post_cls;          // (nkase, nc)
  dynamic_array<double, 3> prior_post_cls_sta;      // (nkase, nc, ns)
  dynamic_array<double, 5> prior_post_cls_adj_sta;  // (nkase, nc, s_from, s_to, nt-1)

  // ---- Counts of the fit, fit control and bookkeeping
  int32_t n_params_total = 0;
  int32_t n_params_rho = 0;
  int32_t n_params_big_rho = 0;
  int32_t n_params_gamma = 0;
  int32_t n_params_delta = 0;
  int32_t n_params_tau = 0;
  int32_t ncells = 0;
  int32_t apparent_df = 0;  // ncells - n_params_total - 1
  bool overflow = false;    // one-byte logical: the cell count may not fit 32 bits
  int32_t maxiter = 0;
  double criterion = 0.0;
  dynamic_array<double, 1> llvec;   // (iterations run so far, or more; at most maxiter)
  dynamic_array<double, 1> madvec;  // (as llvec)
  int32_t nthreads = 1;  // team size of every parallel region of the fit; kept by the reset
  int32_t logit_nonconvergence_count = 0;
  // The regressions of the EM's own iterations (not of its probes, the settle or the polish)
  // are watched for a ridge; one that ran along it refused the fit.
  bool watch_ridges = false;
  bool along_ridge = false;
  record_array<logit_ws, 1> logit_ws_beta;        // (nstr)
  record_array<logit_ws, 2> logit_ws_delta_beta;  // (nstr, nc)
  record_array<logit_ws, 4> logit_ws_tau_beta;    // (nstr, nc, nt-1, s_from)
  // Each regression design over its distinct covariate vectors, made by the first M-step of a
  // fit that needs them (folds_made), from the design as that fit sees it.
  bool folds_made = false;
  // New for every fit, whose design (x, the weights, the folds) stays as it was loaded or made
  // until the fit ends: the regressions' checks of it are made once under it.
  uint64_t design_stamp = 0;
  regression_fold fold_beta;
  regression_fold fold_delta;
  record_array<regression_fold, 1> fold_tau;  // (nt-1)

  // ---- M-step numerators and denominators
  dynamic_array<double, 4> rho_numerator;        // (nci, nc, nrcmax, nstr)
  dynamic_array<double, 3> rho_denominator;      // (nci, nc, nstr)
  dynamic_array<double, 2> gamma_numerator;      // (nc, nstr)
  dynamic_array<double, 1> gamma_denominator;    // (nstr)
  dynamic_array<double, 6> big_rho_numerator;    // (ni, ns, nrsmax, nt, nc, nstr)
  dynamic_array<double, 5> big_rho_denominator;  // (ni, ns, nt, nc, nstr)
  dynamic_array<double, 3> delta_numerator;      // (ns, nc, nstr)
  dynamic_array<double, 2> delta_denominator;    // (nc, nstr)
  dynamic_array<double, 5> tau_numerator;        // (s_to, s_from, nt-1, nc, nstr)
  dynamic_array<double, 4> tau_denominator;      // (s_from, nt-1, nc, nstr)

  // ---- Counts of the standard errors
  int32_t nbeta = 0;
  int32_t ngammatilde = 0;
  int32_t nphi = 0;

  // ---- Scratch of the fit's loops and of the standard errors' sums: never part of the fit's
  // state, so routines that only read the workspace may use it. Released with the fit and by
  // the reset.
  mutable scratch_arena scratch;
};

// The cases carry frequencies or sampling weights.
inline bool cases_weighted(const mlworkspace& w) {
  return static_cast<bool>(w.aggregated) || static_cast<bool>(w.weighted);
}

// ---- Records owned by the workspace --------------------------------------------------------
// Each sets `out` to the workspace's own record, creating it in its default state on the first
// call; repeated calls give the same record, which lives until nullify_mlworkspace.
int32_t get_dataset(zoq::dataset::dataset_type*& out, mlworkspace& work, error_type& err);
int32_t get_model(zoq::model::model_type*& out, mlworkspace& work, error_type& err);
int32_t get_param(zoq::param::param_type*& out, mlworkspace& work, error_type& err);

// ---- Life cycle ----------------------------------------------------------------------------
// Both empty `err` first. The reset returns every field to its default except the three
// records, nthreads, nclusters, clustered and the three stabilizing-prior sample sizes; the
// full release also empties and releases the records.
int32_t nullify_mlworkspace_except_types(mlworkspace& work, error_type& err);
int32_t nullify_mlworkspace(mlworkspace& work, error_type& err);
// Releases the workspace's scratch (kept between calls so that iterations do not allocate).
// Never fails.
void release_scratch(mlworkspace& work);

// Creates an array of logistic-regression workspaces, every element in its new state
// (code 200 with `object_name` when storage runs out).
template <int Rank>
int32_t alloc_logit_workspaces(record_array<logit_ws, Rank>& array,
                               const std::array<int64_t, Rank>& extents, error_type& err,
                               std::string_view object_name) {
  if (array.allocate(extents)) return 0;
  return report_error(err, location("alloc_logit_workspaces", kModule), {}, kErrAlloc, object_name);
}

// ---- Version texts; cut or blank-padded to text_length characters ------------------------
// Its three numbers are the interface version triple that checkversion compares.
inline constexpr std::string_view kVersionText = "4.4.0 Beta";
int32_t get_version_text(char* text, int64_t text_length, error_type& err);
int32_t get_version_banner(char* text, int64_t text_length, error_type& err);

}  // namespace zoq::estimation
