// The E-step of models with status items (latent transition and joint models), by
// forward-backward recursions; estep dispatches to it. Same contract as estep: posteriors of
// every case and the weighted log-likelihood, or -1 with code 103 ("post_denom") when a case
// likelihood is 0 or not a number.
//
// times_pass is the same pass with the M-step numerators of the status items, the initial
// statuses and the transitions gathered as it goes, for an EM iteration: each group's cases are
// cut into chunks as the separate M-steps cut them and every chunk is summed in case order, so
// the numerators are those of the separate steps, bit for bit, at any team size.
#pragma once

#include <cstdint>

#include "core/errors/error.h"
#include "core/estimation/workspace.h"

namespace zoq::estimation::detail {

// Whether the workspace's model has statuses or times, which estep_times handles.
inline bool has_times(const mlworkspace& w) { return w.ni > 0 || w.ns > 1 || w.nt > 1; }

// Scratch in work.times_scratch, sized at the first call of a fit; team of work.nthreads. The
// pair and the status posteriors only as `kept` says (each array made when absent).
int32_t estep_times(mlworkspace& work, error_type& err, posteriors_kept kept = {});

// What one pass over the cases reads, writes and gathers.
struct times_request {
  // Initial-status and transition probabilities from the group values of old_delta / old_tau
  // (models without covariates on them) instead of the per-case arrays.
  bool group_delta = false, group_tau = false;
  // Per-case posteriors written: post_cls always; post_cls_sta and post_cls_adj_sta when asked
  // (each made when absent).
  bool post_sta = true, post_adj = true;
  // Numerators gathered: big_rho_numerator (added to what it holds: the prior counts),
  // delta_numerator and tau_numerator (the plain sums of each group, as group_sums leaves them).
  bool sums_big_rho = false, sums_delta = false, sums_tau = false;
  // The one-byte copy of the answers remade (else kept from the fit's first pass).
  bool fresh_answers = true;
};

int32_t times_pass(mlworkspace& work, const times_request& request, error_type& err);

// The numerators an EM iteration of `work` can gather in times_pass: those whose case sets and
// chunks are the separate M-steps' own, within a bound on the chunk sums' memory.
times_request fused_request(const mlworkspace& work);

}  // namespace zoq::estimation::detail
