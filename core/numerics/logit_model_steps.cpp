// The control of a regression's Newton steps where the log-likelihood judges them: a step whose
// end falls is halved, an information that rounding leaves not positive definite is factored with
// its diagonal raised, and a step from such a factor that rises by less than rounding is not
// taken. Every tolerance is relative to the log-likelihood and to the counts it sums, so that
// weights w and c w take the same steps.
#include <cmath>

#include "core/numerics/logit_model_newton.h"

namespace zoq::logit_model::newton {

namespace {

// A step is halved at most this often before the fit gives up on shortening it.
constexpr int32_t kMaxHalvings = 30;
// A log-likelihood this far below the point a step was taken from, relative to its size, has
// fallen by more than rounding.
constexpr double kFallSlack = 1e-9;
// The diagonal lifts tried on an information that does not factor: 1e-14 of itself, then 100
// times as much each time, up to the whole of it.
constexpr double kFirstLift = 1e-14;
constexpr int32_t kLifts = 8;
// A predicted rise this small against the log-likelihood is lost in its rounding.
constexpr double kFlatRise = 1e-13;
// The rounding of a log-likelihood per unit of the weighted responses it sums, whatever its own
// size: a row whose categories but one have probabilities next to 0 takes ln p of the one as
// -ln(1 + e), e far below an ulp of 1, so that its term y ln p carries an error of an ulp of 1
// times y (a few ulps, from the logarithm and the sum). With FREQ totals of 1e10 and a
// log-likelihood of 10 that error, not the step, decides a fall or a rise.
constexpr double kCountRounding = 1e-14;

}  // namespace

// A Newton step of the concave log-likelihood can overshoot from a point far from the maximum;
// half of it, and so on, is an ascent. A point still lower once the halvings run out is never
// taken: the fit goes back to the step's base for a last pass there and ends unconverged. An
// overflow then fails as without halvings.
bool shorten_step(newton_state& st, const fit_arrays& f) {
  if (!st.can_shorten) return false;
  // A point whose log-likelihood was not summed has passed no_fall_by_slope.
  if (!st.overflow.load() &&
      (!(st.known && st.base_known) ||
       st.loglik >= st.base_loglik - kFallSlack * (st.unit + std::fabs(st.base_loglik)) -
                        kCountRounding * st.total))
    return false;
  if (st.halvings >= kMaxHalvings) {
    if (st.overflow.load()) return false;
    st.back_at_base = true;
    set_point(f, f.base_coef);
    return true;
  }
  ++st.halvings;
  st.overflow.store(false);
  for (int64_t a = 0; a < f.npar; ++a) f.new_coef[a] = 0.5 * (f.base_coef[a] + f.old_coef[a]);
  set_point(f, f.new_coef);
  return true;
}

void keep_base(newton_state& st, const fit_arrays& f) {
  if (!st.shorten) return;
  for (int64_t a = 0; a < f.npar; ++a) f.base_coef[a] = f.old_coef[a];
  st.base_loglik = st.loglik;
  st.base_known = st.known;
  st.can_shorten = true;
  st.halvings = 0;
}

// The information factored in place. Where one covariate pattern carries nearly all of a
// category's weight, the information is that pattern's rank-one term plus terms smaller than
// its rounding, and its factor can fail though the maximum is finite. A fit whose steps are
// judged by the log-likelihood then factors the information with its diagonal raised by a
// share of itself, growing until it factors: still an ascent direction, its length checked by
// the halvings, and the step it gives along the well-determined directions is Newton's.
bool factor_information(newton_state& st, const fit_arrays& f, error_type& err) {
  st.lifted = false;
  if (!st.shorten) return cholesky_in_place(f.info, err) == 0;
  for (int64_t b = 1; b <= f.npar; ++b)
    for (int64_t a = b; a <= f.npar; ++a) f.inv_info(a, b) = f.info(a, b);
  error_type first;
  if (cholesky_in_place(f.info, first) == 0) return true;
  auto lifted = [&](double lift) {
    for (int64_t b = 1; b <= f.npar; ++b) {
      for (int64_t a = b; a <= f.npar; ++a) f.info(a, b) = f.inv_info(a, b);
      f.info(b, b) *= 1.0 + lift;
    }
  };
  double lift = kFirstLift;
  for (int32_t k = 0; k < kLifts; ++k, lift *= 100.0) {
    lifted(lift);
    error_type scratch;
    if (cholesky_in_place(f.info, scratch) == 0) {
      st.lifted = st.lifted_any = true;
      return true;
    }
  }
  lifted(0.0);
  return cholesky_in_place(f.info, err) == 0;
}

// Along the directions the lift tamed, the coefficients can crawl on while the log-likelihood
// stays the same to rounding, relative to the log-likelihood (so that weights w and c w give the
// same verdict) and to the counts it sums.
bool rise_lost(const newton_state& st, double rise) {
  return st.lifted && rise <= kFlatRise * std::fabs(st.loglik) + kCountRounding * st.total;
}

// The log-likelihood is concave in the coefficients (responses not below 0), so along a step s
// from the base to the point, ll(point) - ll(base) >= score(point) . s. Where that slope is not
// below half the least allowance of shorten_step (its part that needs no log-likelihood), the
// sums shorten_step compares, each off by far less than the other half, cannot fall by more.
bool no_fall_by_slope(const newton_state& st, const fit_arrays& f) {
  double slope = 0.0;
  for (int64_t a = 0; a < f.npar; ++a) slope += f.score[a] * (f.old_coef[a] - f.base_coef[a]);
  return slope >= -0.5 * (kFallSlack * st.unit + kCountRounding * st.total);
}

}  // namespace zoq::logit_model::newton
