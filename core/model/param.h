// param_type: one parameter set of the joint latent class / latent transition model, shaped by
// one dimension vector, with the routines that shape, empty, fill and read it.
//
// Index letters: c class, s status, g group (stratum), j class item, i status item,
// k response category, t time or transition, m regression coefficient (1 the intercept).
// Every array is column-major with indices from 1 and, when present, has exactly the extents
// computed from the counts of the set.
#pragma once

#include <cstdint>
#include <span>

#include "core/errors/error.h"
#include "core/model/array_view.h"
#include "core/storage/dynamic_array.h"
#include "core/storage/views.h"

namespace zoq::param {

struct param_type {
  // True while the set has no shape; only put_dims clears it, only nullify_param sets it.
  logical is_null = true;

  dynamic_array<double, 2> gamma;       // (nc, nstr)
  dynamic_array<double, 3> beta;        // (ncov+1, nc, nstr)
  dynamic_array<double, 4> rho;         // (nci, nc, nrcmax, nstr)
  dynamic_array<double, 3> delta;       // (ns, nc, nstr)
  dynamic_array<double, 5> tau;         // (s_to, s_from, nt-1, nc, nstr)
  dynamic_array<double, 6> big_rho;     // (ni, ns, nrsmax, nt, nc, nstr)
  dynamic_array<double, 4> delta_beta;  // (ncov_delta+1, ns, nc, nstr)
  dynamic_array<double, 6> tau_beta;    // (ncov_tau+1, s_to, s_from, nt-1, nc, nstr)

  logical rho_equal_across_strata;
  logical big_rho_equal_across_strata;
  logical big_rho_equal_across_time;
  logical big_rho_equal_across_class;

  // Restriction codes, parallel to their probabilities: 0 fixed, 1 free, >= 2 equality label.
  dynamic_array<int32_t, 2> gamma_restrictions;
  dynamic_array<int32_t, 4> rho_restrictions;
  dynamic_array<int32_t, 6> big_rho_restrictions;
  dynamic_array<int32_t, 3> delta_restrictions;
  dynamic_array<int32_t, 5> tau_restrictions;

  int32_t baseline_gamma = 1;
  int32_t baseline_delta = 1;
  int32_t binary_gamma = 1;
  int32_t binary_delta = 1;
  dynamic_array<int32_t, 2> baseline_tau;  // (ns, nt-1)
  dynamic_array<int32_t, 2> binary_tau;    // (ns, nt-1)
  logical gamma_is_binary;
  logical delta_is_binary;
  logical tau_is_binary;

  // Category counts of the items; kept (not released) by nullify_param until put_dims replaces
  // them, and read only while nci / ni are positive.
  dynamic_array<int32_t, 1> nrc;  // (nci)
  dynamic_array<int32_t, 1> nrs;  // (ni)

  int32_t nstr = 0;
  int32_t nci = 0;
  int32_t ni = 0;
  int32_t nc = 0;
  int32_t ns = 0;
  int32_t nrcmax = 0;
  int32_t nrsmax = 0;
  int32_t nt = 0;
  int32_t ncov = 0;
  int32_t ncov_delta = 0;
  int32_t ncov_tau = 0;

  dynamic_array<double, 2> gamma_prior;    // extents of gamma
  dynamic_array<double, 3> delta_prior;    // extents of delta
  dynamic_array<double, 5> tau_prior;      // extents of tau
  dynamic_array<double, 4> rho_prior;      // extents of rho
  dynamic_array<double, 6> big_rho_prior;  // extents of big_rho

  dynamic_array<double, 1> gamma_prior_ess;    // (nstr)
  dynamic_array<double, 2> delta_prior_ess;    // (nc, nstr)
  dynamic_array<double, 4> tau_prior_ess;      // (ns, nt-1, nc, nstr)
  dynamic_array<double, 3> rho_prior_ess;      // (nci, nc, nstr)
  dynamic_array<double, 5> big_rho_prior_ess;  // (ni, ns, nt, nc, nstr)

  logical gamma_prior_specified;
  logical delta_prior_specified;
  logical tau_prior_specified;
  logical rho_prior_specified;
  logical big_rho_prior_specified;

  dynamic_array<double, 2> beta_stabilizing_prior;        // (nc, nstr)
  dynamic_array<double, 3> delta_beta_stabilizing_prior;  // (ns, nc, nstr)
  dynamic_array<double, 5> tau_beta_stabilizing_prior;    // (ns, ns, nt-1, nc, nstr)

  double beta_stabilizing_prior_ess = 0.0;
  double delta_beta_stabilizing_prior_ess = 0.0;
  double tau_beta_stabilizing_prior_ess = 0.0;

  logical beta_stabilizing_prior_specified;
  logical delta_beta_stabilizing_prior_specified;
  logical tau_beta_stabilizing_prior_specified;
};

// ---- Shape ---------------------------------------------------------------------------------

// dims = (nci, ni, nt, ncov, ncov_delta, ncov_tau, nstr, nc, ns, nrc(1..nci), nrs(1..ni));
// elements beyond 9 + nci + ni are ignored. Empties the set first, then checks, stores the
// counts and fills every array the counts call for with its default (rho and big_rho with
// clock-seeded random values).
int32_t put_dims(std::span<const int32_t> dims, param_type& param, error_type& err);

// Releases every array (except nrc and nrs) and resets the scalars; sets is_null.
int32_t nullify_param(param_type& param, error_type& err);

// dims receives exactly 9 + nci + ni elements; nine zeros on an unshaped set.
int32_t get_dims(dynamic_array<int32_t, 1>& dims, const param_type& param, error_type& err);

// ---- Whole probability arrays: shape, sum-to-one and sign checks --------------------------

int32_t put_gamma(const array_view<const double, 2>& gamma, param_type& param, error_type& err);
int32_t get_gamma(dynamic_array<double, 2>& gamma, const param_type& param, error_type& err);
int32_t put_rho(const array_view<const double, 4>& rho, param_type& param, error_type& err);
int32_t get_rho(dynamic_array<double, 4>& rho, const param_type& param, error_type& err);
int32_t put_delta(const array_view<const double, 3>& delta, param_type& param, error_type& err);
int32_t get_delta(dynamic_array<double, 3>& delta, const param_type& param, error_type& err);
int32_t put_tau(const array_view<const double, 5>& tau, param_type& param, error_type& err);
int32_t get_tau(dynamic_array<double, 5>& tau, const param_type& param, error_type& err);
int32_t put_big_rho(const array_view<const double, 6>& big_rho, param_type& param, error_type& err);
int32_t get_big_rho(dynamic_array<double, 6>& big_rho, const param_type& param, error_type& err);

// ---- Whole coefficient arrays: shape checks only ------------------------------------------

int32_t put_beta(const array_view<const double, 3>& beta, param_type& param, error_type& err);
int32_t get_beta(dynamic_array<double, 3>& beta, const param_type& param, error_type& err);
int32_t put_delta_beta(const array_view<const double, 4>& delta_beta, param_type& param,
                       error_type& err);
int32_t get_delta_beta(dynamic_array<double, 4>& delta_beta, const param_type& param,
                       error_type& err);
int32_t put_tau_beta(const array_view<const double, 6>& tau_beta, param_type& param,
                     error_type& err);
int32_t get_tau_beta(dynamic_array<double, 6>& tau_beta, const param_type& param,
                     error_type& err);

// ---- Two-dimensional slices of the probability arrays --------------------------------------
// A put_ creates a missing array (zeros) before storing the slice; a get_ sizes its matrix.

// rho(citem, :, :, stratum): nc x nrcmax, each row over all nrcmax categories.
int32_t put_rho2(matrix_view<const double> rho2, param_type& param, error_type& err,
                 int32_t citem, int32_t stratum);
int32_t get_rho2(dynamic_array<double, 2>& rho2, const param_type& param, error_type& err,
                 int32_t citem, int32_t stratum);
// delta(:, :, stratum): ns x nc, each column over the statuses.
int32_t put_delta2(matrix_view<const double> delta2, param_type& param, error_type& err,
                   int32_t stratum);
int32_t get_delta2(dynamic_array<double, 2>& delta2, const param_type& param, error_type& err,
                   int32_t stratum);
// tau(:, :, transition, clss, stratum): ns x ns, each column (earlier status) over the rows.
int32_t put_tau2(matrix_view<const double> tau2, param_type& param, error_type& err,
                 int32_t transition, int32_t clss, int32_t stratum);
int32_t get_tau2(dynamic_array<double, 2>& tau2, const param_type& param, error_type& err,
                 int32_t transition, int32_t clss, int32_t stratum);
// big_rho(sitem, :, :, time, clss, stratum): ns x nrsmax, each row over all nrsmax categories.
int32_t put_big_rho2(matrix_view<const double> big_rho2, param_type& param, error_type& err,
                     int32_t sitem, int32_t time, int32_t clss, int32_t stratum);
int32_t get_big_rho2(dynamic_array<double, 2>& big_rho2, const param_type& param,
                     error_type& err, int32_t sitem, int32_t time, int32_t clss,
                     int32_t stratum);

// ---- Two-dimensional slices of the coefficient arrays ---------------------------------------

// beta(:, :, stratum): (ncov+1) x nc.
int32_t put_beta2(matrix_view<const double> beta2, param_type& param, error_type& err,
                  int32_t stratum);
int32_t get_beta2(dynamic_array<double, 2>& beta2, const param_type& param, error_type& err,
                  int32_t stratum);
// delta_beta(:, :, clss, stratum): (ncov_delta+1) x ns.
int32_t put_delta_beta2(matrix_view<const double> delta_beta2, param_type& param,
                        error_type& err, int32_t clss, int32_t stratum);
int32_t get_delta_beta2(dynamic_array<double, 2>& delta_beta2, const param_type& param,
                        error_type& err, int32_t clss, int32_t stratum);
// tau_beta(:, :, status, transition, clss, stratum): (ncov_tau+1) x ns.
int32_t put_tau_beta2(matrix_view<const double> tau_beta2, param_type& param, error_type& err,
                      int32_t status, int32_t transition, int32_t clss, int32_t stratum);
int32_t get_tau_beta2(dynamic_array<double, 2>& tau_beta2, const param_type& param,
                      error_type& err, int32_t status, int32_t transition, int32_t clss,
                      int32_t stratum);

// ---- Random starting values of the item-response probabilities ------------------------------
// The error record comes second here. A seed below 0 in either position seeds from the clock.
// Draws fill group 1 (for big_rho: group 1, class 1, time 1) and are copied to the rest.

int32_t run_random_rho_startvals(param_type& param, error_type& err, int32_t seed1,
                                 int32_t seed2);
int32_t run_random_big_rho_startvals(param_type& param, error_type& err, int32_t seed1,
                                     int32_t seed2);

}  // namespace zoq::param
