// What a fit maximises: the log-likelihood, plus the log prior where the model has one. Every
// step that judges whether a point is higher than another (the lifts of values rising from next
// to 0, the Newton polish, the point the standard errors are taken at) asks here, and the
// standard errors take the prior's slopes in the logistic coordinates of a row from here.
//
// Each prior adds a pseudo-count a_k to the M-step's count of cell k of a row (a probability
// vector, or a regression's responses), so the M-step maximises sum_k (n_k + a_k) log p_k and the
// log prior is sum_k a_k log p_k over every row: a Dirichlet log density up to its constant.
//   - GAMMA PRIOR: a_c = e_g prior(c, g) on the class sizes of group g;
//   - RHO PRIOR: a_r = e(j, c, g) prior(j, c, r, g) on each item's row (once on a row the
//     groups share, as the M-step adds it once to the counts of all their cases);
//   - the status items', initial statuses' and transitions' priors alike (the last two are
//     added to the counts over the group's size: a_k = N_g e prior(k));
//   - BETA PRIOR (a stabilizing prior on a regression): a case's pseudo-posteriors, times the
//     prior's strength (over NCLASS for the class regression of PROC ZAB with every class free)
//     and the case's weight, on the logarithm of the probability the regression gives it.
#pragma once

#include <cmath>
#include <cstdint>

#include "core/errors/error.h"
#include "core/estimation/boundary.h"
#include "core/estimation/workspace/workspace.h"

namespace zoq::estimation {

// Whether the fit maximises more than the log-likelihood.
bool any_prior(const mlworkspace& work);

// The subjects of group g (1-based) as the M-steps count them: its cases, or their weights.
double group_size(const mlworkspace& work, int32_t g);

// The log prior at the new_ estimates and the per-case probabilities the M-steps made from them
// (0 without a prior; -inf where a cell with a pseudo-count is 0).
double log_prior(const mlworkspace& work);

// The objective from the last E-step's log-likelihood and the new_ estimates' log prior: the
// objective of the new_ estimates where the E-step read them (old_ equal to new_).
inline double objective(const mlworkspace& work) { return work.loglik + log_prior(work); }

// The objective at the new_ estimates: old_ = new_ and an E-step there (no posteriors of
// statuses or pairs kept), as the final E-step of a fit forms its log-likelihood.
int32_t objective_here(mlworkspace& work, double& value, error_type& err);
// The same, -inf where the likelihood is 0 or the E-step fails: the moves of the EM's stop take
// such a point as no rise.
inline double objective_or_none(mlworkspace& work) {
  error_type none;
  double value = 0.0;
  return objective_here(work, value, none) == 0 ? value : -HUGE_VAL;
}

// Whether `after` is no lower than `before` beyond the rounding of a sum of that size; whether
// it is higher beyond it. The one tolerance of both is boundary::kHigher.
inline bool not_lower(double after, double before) {
  return after >= before - boundary::rounding_of(before);
}
inline bool higher(double after, double before) { return !not_lower(before, after); }

// The prior's slopes in the logistic coordinates of one row, p_k = exp(b_k) / sum exp(b):
// its pseudo-counts a_k summing to `total`. Score d/db_k = a_k - total p_k; the negative second
// derivative d2/db_k db_l is total p_k (delta_kl - p_l).
inline double prior_score(double count, double total, double p) { return count - total * p; }
inline double prior_curvature(double total, double pk, bool same, double pl) {
  return total * pk * ((same ? 1.0 : 0.0) - pl);
}

}  // namespace zoq::estimation
