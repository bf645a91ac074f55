// The floor of the probabilities that the pass of models with status items reads, shared with
// the stop that judges the regressions by it; nothing else, so that the pass takes it without
// the M-steps' declarations.
#pragma once

namespace zoq::estimation {

// The least positive initial-status, transition or item-response probability the pass reads: a
// smaller one is read as this. EM drives a probability whose maximum lies on the boundary down
// geometrically into the subnormal range, where every product with it runs many times slower
// and rounding pins it (a few units of the last place cannot grow by a factor below 1 + 1/units);
// three factors at the floor still multiply to a normal number. Near a maximum on the boundary,
// reading p as the floor moves the log-likelihood by about the floor times its derivative in p,
// at most the expected count of p's row: below 10^-90 for any number of cases a data set holds.
// A probability the data do not drive there (fixed that low, or given by a regression to a
// subject far out in a covariate) can carry a subject's whole likelihood, which the floor would
// raise by tens, and whose posteriors it would weigh wrongly: every E-step therefore counts a
// case whose likelihood the floor moves with its own probabilities (times_exact.cpp), its
// posteriors and its share of the M-steps' sums included, so that EM climbs the model's
// likelihood and the log-likelihood reported is that of the estimates, to its last bit wherever
// the floor's share is below it. The probability stays positive, so EM can still raise it;
// exact zeros stay zero. The latent class path reads no floor.
inline constexpr double kProbabilityFloor = 0x1p-340;  // about 4.5e-103

}  // namespace zoq::estimation
