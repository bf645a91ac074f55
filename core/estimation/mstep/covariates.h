// M-steps of the three regressions of latent membership on covariates: class membership
// (beta), initial status (delta_beta) and transitions (tau_beta). Each refits, for every
// regression cell, the weighted logistic regression of the current posteriors on the case's
// covariates, stores the coefficients in the workspace's new_ array, and derives the per-case
// probabilities (gamma_by_kase, delta_by_kase, tau_by_kase) that the next E-step reads and the
// group-level means (new_gamma, new_delta, new_tau).
//
// Each cell keeps its own logistic-regression workspace (logit_ws_beta, logit_ws_delta_beta,
// logit_ws_tau_beta) for the whole fit; the caller creates those arrays before the first call.
// Non-converged regressions are counted in logit_nonconvergence_count, shared by the three
// routines; the fifth within one fit ends it.
//
// Every routine returns 0 or -1 and reports through `err` under "<routine> in MOD estimation".
// The scratch matrices live for one call, so separate workspaces may be fitted concurrently.
#pragma once

#include <cstdint>
#include <string>

#include "core/errors/error.h"
#include "core/estimation/workspace/workspace.h"

namespace zoq::estimation {

// What a call does with each regression cell: fit it, or judge the coefficients its last fit
// left (judge_at_floor) and refuse the cell, naming it, when they give some case a probability
// below the floor the E-step reads and run on once that probability is taken as it is. Judging
// changes no coefficient and derives no per-case probabilities.
enum class regression_pass { fit, judge };

// Class-membership regression: one cell per group (baseline-category over all classes or over
// the free classes, or binary coding of binary_gamma against the other classes).
int32_t mstep_beta(mlworkspace& work, error_type& err,
                   regression_pass pass = regression_pass::fit);

// Initial-status regression: one cell per group and class, on the time-1 posteriors.
int32_t mstep_delta_beta(mlworkspace& work, error_type& err,
                         regression_pass pass = regression_pass::fit);

// Transition regression: one cell per group, class, transition and previous status. A row whose
// baseline_tau (or binary_tau under binary coding) is 0 has no regression: its coefficients
// become 0 and its probabilities are the group's closed-form estimate.
int32_t mstep_tau_beta(mlworkspace& work, error_type& err,
                       regression_pass pass = regression_pass::fit);

}  // namespace zoq::estimation
