// Settings of a parameter set beyond its values: restriction codes, equal-across settings, the
// coding of the three regressions, prior probabilities with their effective sample sizes (ESS)
// and the stabilizing priors of the regressions.
//
// Setters check, in this order: the set is shaped, the prerequisite array exists, the caller's
// extents (first dimension first), index arguments, values; a refused call changes nothing.
// Array getters do not look at the shape: they refuse an absent field and otherwise reallocate
// the caller's array to the stored extents. Scalar getters never fail and never write to err.
#pragma once

#include <cstdint>

#include "core/errors/error.h"
#include "core/model/array_view.h"
#include "core/model/param.h"
#include "core/storage/dynamic_array.h"
#include "core/storage/views.h"

namespace zoq::param {

// ---- Restriction codes: 0 fixed, 1 free, 2 or more an equality label ------------------------
// gamma and rho codes must be 0 or more; delta, tau and big_rho codes are stored as given.

int32_t put_gamma_restrictions(const array_view<const int32_t, 2>& x, param_type& param,
                               error_type& err);
int32_t put_rho_restrictions(const array_view<const int32_t, 4>& x, param_type& param,
                             error_type& err);
int32_t put_delta_restrictions(const array_view<const int32_t, 3>& x, param_type& param,
                               error_type& err);
int32_t put_tau_restrictions(const array_view<const int32_t, 5>& x, param_type& param,
                             error_type& err);
int32_t put_big_rho_restrictions(const array_view<const int32_t, 6>& x, param_type& param,
                                 error_type& err);

int32_t get_gamma_restrictions(dynamic_array<int32_t, 2>& x, const param_type& param,
                               error_type& err);
int32_t get_rho_restrictions(dynamic_array<int32_t, 4>& x, const param_type& param,
                             error_type& err);
int32_t get_delta_restrictions(dynamic_array<int32_t, 3>& x, const param_type& param,
                               error_type& err);
int32_t get_tau_restrictions(dynamic_array<int32_t, 5>& x, const param_type& param,
                             error_type& err);
int32_t get_big_rho_restrictions(dynamic_array<int32_t, 6>& x, const param_type& param,
                                 error_type& err);

// The codes of one item: rho_restrictions(citem, :, :, stratum) as nc x nrcmax, and
// big_rho_restrictions(sitem, :, :, time, clss, stratum) as ns x nrsmax. No value check.
int32_t put_rho_restrictions2(matrix_view<const int32_t> x, param_type& param, error_type& err,
                              int32_t citem, int32_t stratum);
int32_t get_rho_restrictions2(dynamic_array<int32_t, 2>& x, const param_type& param,
                              error_type& err, int32_t citem, int32_t stratum);
int32_t put_big_rho_restrictions2(matrix_view<const int32_t> x, param_type& param,
                                  error_type& err, int32_t sitem, int32_t time, int32_t clss,
                                  int32_t stratum);
int32_t get_big_rho_restrictions2(dynamic_array<int32_t, 2>& x, const param_type& param,
                                  error_type& err, int32_t sitem, int32_t time, int32_t clss,
                                  int32_t stratum);

// ---- Item-response probabilities held equal across groups, times or classes ---------------

int32_t put_rho_equal_across_strata(logical value, param_type& param, error_type& err);
int32_t put_big_rho_equal_across_strata(logical value, param_type& param, error_type& err);
int32_t put_big_rho_equal_across_time(logical value, param_type& param, error_type& err);
int32_t put_big_rho_equal_across_class(logical value, param_type& param, error_type& err);
int32_t get_rho_equal_across_strata(logical& value, const param_type& param, error_type& err);
int32_t get_big_rho_equal_across_strata(logical& value, const param_type& param,
                                        error_type& err);
int32_t get_big_rho_equal_across_time(logical& value, const param_type& param, error_type& err);
int32_t get_big_rho_equal_across_class(logical& value, const param_type& param,
                                       error_type& err);

// ---- Coding of the class, initial-status and transition regressions -------------------------
// Baseline and comparison values are kept apart; the binary logical decides which is in force.
// A baseline put with the value already stored leaves the coding as it is.

int32_t put_baseline_gamma(int32_t value, param_type& param, error_type& err);
int32_t put_binary_gamma(int32_t value, param_type& param, error_type& err);
int32_t put_baseline_delta(int32_t value, param_type& param, error_type& err);
int32_t put_binary_delta(int32_t value, param_type& param, error_type& err);
// (ns, nt-1): the destination status of each row, 0 for a row without a regression.
int32_t put_baseline_tau(const array_view<const int32_t, 2>& x, param_type& param,
                         error_type& err);
int32_t put_binary_tau(const array_view<const int32_t, 2>& x, param_type& param, error_type& err);

int32_t get_baseline_gamma(int32_t& value, const param_type& param, error_type& err);
int32_t get_binary_gamma(int32_t& value, const param_type& param, error_type& err);
int32_t get_baseline_delta(int32_t& value, const param_type& param, error_type& err);
int32_t get_binary_delta(int32_t& value, const param_type& param, error_type& err);
int32_t get_gamma_is_binary(logical& value, const param_type& param, error_type& err);
int32_t get_delta_is_binary(logical& value, const param_type& param, error_type& err);
int32_t get_tau_is_binary(logical& value, const param_type& param, error_type& err);
int32_t get_baseline_tau(dynamic_array<int32_t, 2>& x, const param_type& param, error_type& err);
int32_t get_binary_tau(dynamic_array<int32_t, 2>& x, const param_type& param, error_type& err);

// ---- Stabilizing priors of the regressions --------------------------------------------------
// Probability vectors shaped like gamma, delta and tau; the ESS is stored as passed.

int32_t put_beta_stabilizing_prior(const array_view<const double, 2>& x, double ess,
                                   param_type& param, error_type& err);
int32_t put_delta_beta_stabilizing_prior(const array_view<const double, 3>& x, double ess,
                                         param_type& param, error_type& err);
int32_t put_tau_beta_stabilizing_prior(const array_view<const double, 5>& x, double ess,
                                       param_type& param, error_type& err);
int32_t get_beta_stabilizing_prior(dynamic_array<double, 2>& x, const param_type& param,
                                   error_type& err);
int32_t get_delta_beta_stabilizing_prior(dynamic_array<double, 3>& x, const param_type& param,
                                         error_type& err);
int32_t get_tau_beta_stabilizing_prior(dynamic_array<double, 5>& x, const param_type& param,
                                       error_type& err);
// These three refuse an unshaped set.
int32_t get_beta_stabilizing_prior_ess(double& value, const param_type& param, error_type& err);
int32_t get_delta_beta_stabilizing_prior_ess(double& value, const param_type& param,
                                             error_type& err);
int32_t get_tau_beta_stabilizing_prior_ess(double& value, const param_type& param,
                                           error_type& err);
int32_t get_beta_stabilizing_prior_specified(logical& value, const param_type& param,
                                             error_type& err);
int32_t get_delta_beta_stabilizing_prior_specified(logical& value, const param_type& param,
                                                   error_type& err);
int32_t get_tau_beta_stabilizing_prior_specified(logical& value, const param_type& param,
                                                 error_type& err);

// ---- Priors of the probabilities, with one ESS per distribution -----------------------------
// A successful put_X_prior stores the prior, sets every ESS element to 1.0 and the flag true;
// put_X_prior_ess then overwrites the ESS values (same extents, no negative, no NaN).
// ESS shapes: gamma (nstr), delta (nc, nstr), tau (ns, nt-1, nc, nstr), rho (nci, nc, nstr),
// big_rho (ni, ns, nt, nc, nstr).

int32_t put_gamma_prior(const array_view<const double, 2>& x, param_type& param, error_type& err);
int32_t put_delta_prior(const array_view<const double, 3>& x, param_type& param, error_type& err);
int32_t put_tau_prior(const array_view<const double, 5>& x, param_type& param, error_type& err);
int32_t put_rho_prior(const array_view<const double, 4>& x, param_type& param, error_type& err);
int32_t put_big_rho_prior(const array_view<const double, 6>& x, param_type& param,
                          error_type& err);

int32_t put_gamma_prior_ess(const array_view<const double, 1>& x, param_type& param,
                            error_type& err);
int32_t put_delta_prior_ess(const array_view<const double, 2>& x, param_type& param,
                            error_type& err);
int32_t put_tau_prior_ess(const array_view<const double, 4>& x, param_type& param,
                          error_type& err);
int32_t put_rho_prior_ess(const array_view<const double, 3>& x, param_type& param,
                          error_type& err);
int32_t put_big_rho_prior_ess(const array_view<const double, 5>& x, param_type& param,
                              error_type& err);

int32_t get_gamma_prior(dynamic_array<double, 2>& x, const param_type& param, error_type& err);
int32_t get_delta_prior(dynamic_array<double, 3>& x, const param_type& param, error_type& err);
int32_t get_tau_prior(dynamic_array<double, 5>& x, const param_type& param, error_type& err);
int32_t get_rho_prior(dynamic_array<double, 4>& x, const param_type& param, error_type& err);
int32_t get_big_rho_prior(dynamic_array<double, 6>& x, const param_type& param, error_type& err);

int32_t get_gamma_prior_ess(dynamic_array<double, 1>& x, const param_type& param,
                            error_type& err);
int32_t get_delta_prior_ess(dynamic_array<double, 2>& x, const param_type& param,
                            error_type& err);
int32_t get_tau_prior_ess(dynamic_array<double, 4>& x, const param_type& param, error_type& err);
int32_t get_rho_prior_ess(dynamic_array<double, 3>& x, const param_type& param, error_type& err);
int32_t get_big_rho_prior_ess(dynamic_array<double, 5>& x, const param_type& param,
                              error_type& err);

int32_t get_gamma_prior_specified(logical& value, const param_type& param, error_type& err);
int32_t get_delta_prior_specified(logical& value, const param_type& param, error_type& err);
int32_t get_tau_prior_specified(logical& value, const param_type& param, error_type& err);
int32_t get_rho_prior_specified(logical& value, const param_type& param, error_type& err);
int32_t get_big_rho_prior_specified(logical& value, const param_type& param, error_type& err);

}  // namespace zoq::param
