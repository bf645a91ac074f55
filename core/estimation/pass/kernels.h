// The family kernels behind run_pass, for the dispatcher and the M-steps that finish what a
// pass gathered.
#pragma once

#include <cstdint>

#include "core/errors/error.h"
#include "core/estimation/pass/pass.h"
#include "core/estimation/workspace/workspace.h"

namespace zoq::estimation {

// Whether the workspace's model has statuses or times. The forward-backward kernel serves these
// and the models without any item (one status at one time, every emission 1).
inline bool has_times(const mlworkspace& w) { return w.ni > 0 || w.ns > 1 || w.nt > 1; }

// The latent class kernel: class posteriors (request.post_cls, with post_cls_sta when that is
// allocated and request.post_sta) and, with request.rho, the class items' counts in
// rho_numerator (on their prior counts) and the class totals for lca_gamma_numerators. An E-step
// alone sums the log-likelihood case by case; an iteration's, kept for the history, through a
// product of the case likelihoods.
int32_t lca_pass(mlworkspace& work, const pass_request& request, error_type& err);

// The class prevalences' numerators (gamma_numerator) of a latent class model without covariates
// from the class totals of the last pass that gathered the class items' counts.
int32_t lca_gamma_numerators(mlworkspace& work, error_type& err);

// The class items' counts of the separate M-step: the latent class kernel over the
// posteriors in post_cls, into rho_numerator on its prior counts.
int32_t class_item_counts(mlworkspace& work, error_type& err);

// The status items' counts of the separate M-step: the forward-backward kernel's sums over the
// posteriors in post_cls_sta, into big_rho_numerator on its prior counts.
int32_t status_item_counts(mlworkspace& work, error_type& err);

// The forward-backward kernel of models with statuses or times. Both kernels take at least one
// case.
int32_t times_pass(mlworkspace& work, const pass_request& request, error_type& err);

}  // namespace zoq::estimation
