// The E-step of models with status items (latent transition and joint models), by
// forward-backward recursions; estep dispatches to it. Same contract as estep: posteriors of
// every case and the weighted log-likelihood, or -1 with code 103 ("post_denom") when a case
// likelihood is 0 or not a number.
#pragma once

#include <cstdint>

#include "core/errors/error.h"
#include "core/estimation/workspace.h"

namespace zoq::estimation::detail {

// Whether the workspace's model has statuses or times, which estep_times handles.
inline bool has_times(const mlworkspace& w) { return w.ni > 0 || w.ns > 1 || w.nt > 1; }

// Scratch in work.times_scratch, sized at the first call of a fit; team of work.nthreads.
int32_t estep_times(mlworkspace& work, error_type& err);

}  // namespace zoq::estimation::detail
