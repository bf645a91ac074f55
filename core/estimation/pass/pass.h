// One pass over the cases: the dispatcher plans which kernel runs (latent class, or the
// forward-backward recursions of models with times), which M-step numerators it gathers on the
// way and which posteriors it keeps, then runs it. An E-step alone is a request that gathers
// nothing; an EM iteration's request gathers what the kernel can sum as the separate M-steps
// would, and the M-steps of the rest read the posteriors it keeps.
#pragma once

#include <cstdint>

#include "core/errors/error.h"
#include "core/estimation/probability_floor.h"
#include "core/estimation/workspace/workspace.h"

namespace zoq::estimation {

// The latent class path: models without status items (one status, one time).
inline bool latent_class_only(const mlworkspace& w) { return w.ni == 0 && w.nci >= 1; }

// The least positive probability the E-step reads, a smaller one read as this: the floor of the
// pass of models with status items; none in the latent class path.
inline double read_floor(const mlworkspace& w) {
  return latent_class_only(w) ? 0.0 : kProbabilityFloor;
}

enum class pass_kernel : uint8_t { latent_class, times };

struct pass_request {
  pass_kernel kernel = pass_kernel::times;
  // Numerators gathered: the class items' (rho_numerator) with the class totals (for
  // gamma_numerator); the status items' (big_rho_numerator, onto its prior counts), the initial
  // statuses' and transitions' (the plain sums of each group, as the separate sums leave them).
  bool rho = false, big_rho = false, delta = false, tau = false;
  // Posteriors written: the classes'; the classes' and statuses' and the pairs' (made when
  // absent).
  bool post_cls = true, post_sta = true, post_adj = true;
  // Initial-status and transition probabilities from the group values of old_delta / old_tau
  // (models without covariates on them) instead of the per-case arrays.
  bool group_delta = false, group_tau = false;
  bool gathers() const { return rho || big_rho || delta || tau; }
};

// An E-step: every posterior `kept` asks for, nothing gathered.
pass_request estep_request(const mlworkspace& work, posteriors_kept kept = {});
// An EM iteration: the numerators whose case sets and chunks are the separate M-steps' own
// (within a bound on the chunk sums' memory), posteriors only for the M-steps that read them.
pass_request iteration_request(const mlworkspace& work);

// The pass `request` plans: posteriors, work.loglik and the numerators; -1 with code 103
// ("post_denom") when a case likelihood is 0 or not a number. Bit-identical on any team. A case
// whose likelihood a probability below the floor moves is counted in all three with every
// probability as it is (times_exact.cpp), so that EM climbs the model's own likelihood.
int32_t run_pass(mlworkspace& work, const pass_request& request, error_type& err);

// For the regression judge of a model with status items: where the probabilities the pass
// reads (the new_ initial-status and transition ones, per case where covariates give them) put
// some below the floor, each case's log of its likelihood with every probability as it is less
// that with the floor's, into the scratch piece floor_shifts (0 for a case that reads none);
// otherwise that piece is left empty.
int32_t floor_shifts(mlworkspace& work, error_type& err);

}  // namespace zoq::estimation
