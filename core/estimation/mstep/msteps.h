// The M-steps of the EM without covariates, for the driver, the augmentation, the settling of
// the boundary and the tests; the E-step's pass and the workspace see none of them.
//
// Every routine returns 0 or -1 and reports through `err` under "<routine> in MOD estimation".
#pragma once

#include <cstdint>

#include "core/errors/error.h"
#include "core/estimation/workspace/workspace.h"

namespace zoq::estimation {

// Closed-form M-steps; each writes its new_ array (and the per-case copies of the stratum
// values for gamma, delta and tau).
int32_t mstep_rho(mlworkspace& work, error_type& err);
int32_t mstep_big_rho(mlworkspace& work, error_type& err);
int32_t mstep_gamma(mlworkspace& work, error_type& err);
int32_t mstep_delta(mlworkspace& work, error_type& err);
int32_t mstep_tau(mlworkspace& work, error_type& err);

// The class prevalences of a latent class model without covariates from the class totals of
// the last pass that gathered the class items' counts: new_gamma (gamma_by_kase is left for
// gamma_to_cases).
int32_t lca_gamma_step(mlworkspace& work, error_type& err);

// The restricted maximisations from the numerators in place: new_rho, new_gamma.
int32_t update_rho(mlworkspace& work, error_type& err);
int32_t update_gamma(mlworkspace& work, error_type& err);
// new_gamma into every case's row of gamma_by_kase.
int32_t gamma_to_cases(mlworkspace& work, error_type& err);

// The M-steps of the status items, initial statuses and transitions without covariates from
// numerators holding the case sums (as a pass or the separate sums leave them): new_big_rho,
// new_delta and new_tau. The last two also go to every case's rows of delta_by_kase and
// tau_by_kase when the load keeps them, so that no reader ever meets rows behind the estimates.
int32_t update_big_rho(mlworkspace& work, error_type& err);
int32_t update_delta(mlworkspace& work, error_type& err);
int32_t update_tau(mlworkspace& work, error_type& err);

}  // namespace zoq::estimation
