// The boundary of the parameter space: when a point is the maximum of what the fit maximises
// (the log-likelihood, with a prior the log-posterior) on the space RESTRICT= allows. A free
// value at 0 is a face the EM's multiplicative step never leaves, and one next to 0 can meet any
// change criterion while the objective still rises, so the change alone cannot say. The rule:
// a free value at or next to 0 is at its maximum only where the factor one EM step multiplies
// it by, read at kProbe for one at 0, is at most 1 + kRises (the slope of the objective along
// the direction that moves it in, over its multiplier: above 1 it rises). Every mechanism that
// decides the boundary reads these: the EM's stop and its lifts and probes (em_stop.cpp), the
// settle of the boundary for the standard errors (stderr/settle.cpp); the steps that move to a
// higher point (the lifts, the Newton polish) judge it by objective.h. The map of the internals
// lists every mechanism.
#pragma once

#include "core/estimation/em.h"

namespace zoq::estimation::boundary {

// Where a value at 0 is probed: small enough that the rest of the model is at its maximum with
// it there, large enough that the factor is read to far below kRises.
inline constexpr double kProbe = 1e-8;
// A factor above 1 + kRises is growth, not the rounding of a maximum reached to the criterion.
inline constexpr double kRises = 1e-3;
// Below kProbe a factor above 1 + kSlowRise is more than the rounding of the update: a rise that
// kRises cannot tell from a maximum. A lift tells it, judged by what the fit maximises: it
// counts where the objective rises by more than kSlowSlope per unit lifted, a slope that the
// criterion leaves no fit short of by anything it could show.
inline constexpr double kSlowRise = 1e-9;
inline constexpr double kSlowSlope = 1e-3;
// A value from here up that grows by kRises changes by more than the default criterion: below
// it, growth withholds convergence whatever the change.
inline constexpr double kNearZero = kDefaultCriterion / kRises;
// A START= value below this is a start at 0, probed before the first iteration as a START= 0
// is: from so far down a value whose factor rises by kRises would need some 690,000 iterations
// to reach kNearZero (a START= at the least normal double, say, where a fit with a prior may
// take a value up that one without it takes to 0).
inline constexpr double kStartAtZero = 1e-300;
// The values a lift tries, highest first; the first at which the objective rises is kept.
inline constexpr double kLiftLevels[] = {1e-2, 1e-3, 1e-4, 1e-5, 1e-6};
// Whether the EM's factor `factor` on a value at or next to 0 says that the objective rises as
// it leaves 0 (or grows).
inline bool rises(double factor) { return factor > 1.0 + kRises; }

}  // namespace zoq::estimation::boundary
