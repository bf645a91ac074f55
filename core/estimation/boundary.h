// The boundary of the parameter space: when a point is the maximum of what the fit maximises
// (the log-likelihood, with a prior the log-posterior) on the space RESTRICT= allows. A free
// value at 0 is a face the EM's multiplicative step never leaves, and one next to 0 can meet any
// change criterion while the objective still rises, so the change alone cannot say. Neither can
// the value's size, nor how near 1 the factor of one EM step on it is: that factor's excess is
// the slope of the objective along the value over its row's count, which a row of many answers
// makes tiny. The rule is the slope itself, per unit of the value, the rest of its row scaled
// to make room (slope()), read with its row's count: a value at 0 (probed at kProbe) is on the
// boundary exactly where that slope is not above kFlat of the log-likelihood's size (rises()),
// and a value above 0 whose slope is within it is at a stationary point, interior however
// small. No tolerance here is absolute in the objective's units: FREQ or WEIGHT times c decides
// alike at every c. Every mechanism that decides the boundary reads
// this: the EM's stop, its lifts and probes (em_stop.cpp), the settle of the boundary and the
// holds of the standard errors (stderr/), and the NOTE on the START= zeros; the steps that move
// to a higher point (the lifts, the Newton polish) judge it by objective.h with kHigher. The map
// of the internals lists every mechanism.
#pragma once

#include <cstdint>

#include "core/estimation/em.h"

namespace zoq::estimation::boundary {

// Where a value at 0 is probed: small enough that the rest of the model is at its maximum with
// it there, large enough that its factor is read to far below kUnsettled.
inline constexpr double kProbe = 1e-8;

// Where a value at 0 that does not rise at kProbe is probed again: the slope at kProbe is not
// the slope at 0 where the value's maximum lies near or below kProbe (a move of a panel whose
// maximum is 1e-8, whose objective rises steeply from 0 and falls below its value at 0 from
// 1e-7), and only the slope at 0 says whether 0 is the maximum. The factor's rounding does not
// depend on the level, and no product of a few probabilities at this level leaves the normal
// range. A value that rises only here is lifted to the highest of kDeepLiftLevels where the
// objective is higher.
inline constexpr double kDeepProbe = 1e-30;
inline constexpr double kDeepLiftLevels[] = {1e-7, 1e-8, 1e-9, 1e-10, 1e-12, 1e-15, 1e-20, 1e-30};

// The one tolerance of "higher": a point is higher than another where what the fit maximises
// exceeds it by more than this relative to its size, the rounding of a sum of that size. Its
// terms (counts times logarithms of probabilities, the priors' pseudo-counts alike) share one
// sign, so the sum's size is that of its terms and scales with the counts: no floor, which
// would judge FREQ times 1e-6 more loosely than FREQ.
inline constexpr double kHigher = 1e-12;
inline double rounding_of(double sum) { return kHigher * (sum < 0.0 ? -sum : sum); }

// The slope of what the fit maximises per unit of a free value x of a row, as one EM step read
// it: the step multiplied x by `factor`, and the row's update divided the cell's count by
// `count` (the row's count, pseudo-counts included, over the row's free share). Moving x in
// with the rest of the row scaled to make room, the objective's derivative is
// count (factor - 1) / (1 - x).
// A factor within kUnsettled of 1 is 1: its slope is 0. The factor is read where the rest of
// the model is at its maximum only to within its stop, and its excess, the slope over the
// count, is not known more finely than that however large the count: at a point settled to a
// change of 1e-10 a probe reads 1 + 5e-9, which times a row of 1e8 answers, or of FREQ values
// of 1e300, would be a rise. So the judge is scale-free.
inline constexpr double kUnsettled = 1e-7;
inline double slope(double factor, double count, double x) {
  const double excess = factor - 1.0;
  if (!(excess > kUnsettled || excess < -kUnsettled)) return 0.0;
  return excess * count / (1.0 - (x < 0.5 ? x : 0.5));
}

// A slope of what the fit maximises above this share of the log-likelihood's size, per unit of
// a value, is a rise: below it a value is stationary, and 0 the maximum of one at 0. Relative,
// as the log-likelihood sums the counts, so that FREQ or WEIGHT times c decides alike at every
// c (1e-5 per unit, absolute, held a cell whose maximum is 0.0013 at 0 under FREQ 1e-4, its row
// 0.003 answers, that FREQ 1 lets in). At the guide's sizes, log-likelihoods of some 10^3, it
// is about 1e-5: a value on a ridge that flat is within about 1e-5 of its top (the guide's mood
// data from a START= next to 0, where 1e-3 would stop 4.5e-5 short), while the rows of a class
// of few members are not lifted for slopes no move of theirs could show.
inline constexpr double kFlat = 1e-8;
inline double flat_of(double loglik) { return kFlat * (loglik < 0.0 ? -loglik : loglik); }

// Whether the objective rises along a value with that slope: as it leaves 0 (the value is not
// at its maximum there), or as it grows (it is not yet stationary). `flat` is flat_of the
// log-likelihood. The slope over its row's count is the factor's excess, read to kUnsettled at
// best: slope() says 0 within it.
inline bool rises(double slope_per_unit, double flat) { return slope_per_unit > flat; }

// A factor above 1 + kGrows is growth that a change criterion cannot see below kNearZero: a
// value that grows so withholds convergence whatever its change. (Its slope is then kGrows
// times its row's count, a rise by the rule above for a row of any size to speak of.)
inline constexpr double kGrows = 1e-3;
inline bool grows(double factor) { return factor > 1.0 + kGrows; }
// A value from here up that grows by kGrows changes by more than the default criterion.
inline constexpr double kNearZero = kDefaultCriterion / kGrows;

// A START= value below this is a start at 0, probed before the first iteration as a START= 0
// is, in the library and in the NOTE of the procedures alike (ZOQCORE_START_AT_ZERO): from so
// far down a value whose factor rises by kGrows would need some 690,000 iterations to reach
// kNearZero (a START= at the least normal double, say, where a fit with a prior may take a value
// up that one without it takes to 0).
inline constexpr double kStartAtZero = 1e-300;

// Responses that share of the whole, and fitted probabilities below this, are taken as a
// probability of a regression heading to 0: a finite coefficient that gives them is beyond any
// data's say (regression_limits.h). Being a share and a probability, it holds at any scale of
// the counts. The C interface gives it the procedures as ZOQCORE_HEADING_TO_ZERO: a START=
// value below it in a row that covariates predict starts as a START= 0 does, where a value
// below kStartAtZero starts so in the rows the EM moves.
inline constexpr double kVanishing = 1e-10;

// The lifts of values rising next to 0: the levels tried, highest first (the first at which the
// objective is higher is kept); the least cell that gives a lift what it takes; the most lifts
// one fit tries, and the iterations between two tries.
inline constexpr double kLiftLevels[] = {1e-2, 1e-3, 1e-4, 1e-5, 1e-6};
inline constexpr double kLeastDonor = 1e-6;
inline constexpr int32_t kMostLifts = 8;
inline constexpr int32_t kRetryAfter = 32;

// The Newton polish after the EM's stop: at most kPolishSteps steps, each followed by the
// standard errors at its point, and none after a step that raised the objective by no more than
// rounding (and moved no probability by more than kStillMoving of itself); a step that moves no probability by more than kNegligibleStep of itself (and no
// coefficient by more than that of 1 + its size) is not taken, its point being the maximum to
// well within the standard errors' precision. A value next to 0 that few answers inform is far
// from its maximum in the standard errors' terms where the EM stops (the EM approaches it about
// as slowly as its step on it differs from 1), and Newton's step in its probability takes it
// there in a few steps.
inline constexpr int kPolishSteps = 16;
// A step that moves some probability by more than this of itself is followed by another even
// where the objective's rounding hides its rise.
inline constexpr double kStillMoving = 1e-3;
inline constexpr double kNegligibleStep = 1e-9;

// Whether the standard errors hold a probability p on the boundary. Where the probe at 0 read
// its slope (`probed`), that decides, however small p is: free values, equality labels (their
// cells or class sizes together) and class sizes that covariates predict alike. Where none was
// read, a probability below kHeldBelow is held: in a fit short of its maximum a slope says how
// the EM moves the value, not where the maximum puts it; a label of class sizes with no free
// class beside it has no room to be probed in. Its logistic parameter then has no information
// to speak of. A value at exactly 0 is held always: the EM never moves it.
inline constexpr double kHeldBelow = 1e-6;
inline constexpr char kUnprobed = 0, kProbedAtZero = 1, kProbedInside = 2;
inline bool held_by_value(double p) { return !(p >= kHeldBelow); }
inline bool held(double p, char probed) {
  if (p == 0.0) return true;
  return probed == kUnprobed ? held_by_value(p) : probed == kProbedAtZero;
}

// Next to 1 a value is held by its size: it is on the boundary where the rest of its row is, and
// the rest of the row is what the probe at 0 reads (a cell of a row of two held at 0 leaves the
// other at 1), so no slope is read at 1 itself. A value within kHeldBelow of 1 is held so.
inline bool held_next_to_one(double p) { return held_by_value(1.0 - p); }

// BINARY's class shares divide by the probability of the classes other than the focal one: its
// derivatives are refused for a case whose focal probability is within this of 0 or of 1.
inline constexpr double kBinaryMargin = 1e-5;
// Whether a case's focal probability p leaves both sides more than kBinaryMargin: 0 where it
// does, 1 where the other classes' share 1 - p vanishes, -1 where p does.
inline int binary_side_vanishes(double p) {
  const double rest = 1.0 - p;
  if (!(rest >= kBinaryMargin)) return 1;
  if (!(1.0 - rest >= kBinaryMargin)) return -1;
  return 0;
}

}  // namespace zoq::estimation::boundary
