/*
 * Computes chi-square, F, Student t and normal probabilities, and inverts them for a point or a
 * parameter. Every inverse except the normal one goes through run_search, which drives
 * inverse_search by reverse communication. inverse_search evaluates both bounds and then the
 * start, widens a bracket in growing steps until the sign changes, and then hands over to
 * bracketed_zero_finder, which refines by secant, inverse quadratic interpolation or bisection.
 * All progress lives in the caller-owned search_state_type, and its phase fields tell each call
 * what the incoming fx belongs to. The normal pieces use rational approximations, Newton steps and
 * an expansion that gives the start of the inverse t.
 */
#include "core/numerics/cdf.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>

#include "core/errors/report.h"
#include "core/numerics/cdf_beta.h"
#include "core/numerics/cdf_gamma.h"

namespace zoq::cdf {
namespace {

// Largest accepted deviation of p + q from 1 (three times 2^-52).
constexpr double kSumTolerance = 6.661338147750939e-16;
// normal_cdf flushes any tail below this value to 0.
constexpr double kSmallestNormal = 2.2250738585072014e-308;
// A search that has not ended after this many evaluations is abandoned; legitimate searches of
// the distribution routines need a few hundred at most.
constexpr int64_t kMaxEvaluations = 10000;

// Each phase names the point the caller was last asked to evaluate, so the next call knows what fx
// means. Numbering starts at 1, so a phase of 0 on a continuing call falls to the default branch
// and fails.
enum search_phase : int32_t {
  kEvalLower = 1,
  kEvalUpper,
  kEvalStart,
  kStepUp,
  kStepDown,
  kRefining,
};

// Phases of bracketed_zero_finder: first bracket end asked for, second end asked for, then
// interpolation steps.
enum zero_phase : int32_t { kFirstEnd = 1, kSecondEnd, kIterating };

// Message form "Error in routine <routine> -- <reason>"; the value from report_error becomes the
// routine's return status.
int32_t fail(error_type& err, std::string_view routine, std::string_view reason) {
  const std::string text =
      "Error in routine " + std::string(routine) + " -- " + std::string(reason);
  return report_error(err, location(routine, "cdf"), {text});
}

// For example, routine cdf_chi with argument df gives "argument <df> is out of range.".
int32_t fail_argument(error_type& err, std::string_view routine, std::string_view argument) {
  return fail(err, routine, "argument <" + std::string(argument) + "> is out of range.");
}

// Written so that NaN fails.
bool sums_to_one(double p, double q) { return std::fabs(((p - 0.5) - 0.5) + q) <= kSumTolerance; }

// Only the bounds vary per routine: steps of max(0.5, 0.5|start|) that grow fivefold, absolute
// tolerance 1e-50 and relative tolerance 1e-12.
search_settings_type settings_for(double lower, double upper) {
  search_settings_type s;
  set_search_bounds(lower, upper, 0.5, 0.5, 5.0, 1e-50, 1e-12, s);
  return s;
}

// Runs a search for the argument `x` from `start`. eval(x, P, Q) computes the lower and upper tail
// at x and returns -1 when the underlying ratio fails; fx is P - p when p <= q, else Q - q.
template <class Eval>
int32_t run_search(error_type& err, std::string_view routine, double p, double q, double& x, double start,
                   const search_settings_type& settings, Eval eval) {
  // The match is made on the smaller of the two given tails: with p = 0.01 and q = 0.99, fx = P -
  // 0.01.
  const bool use_p = p <= q;
  // A fresh value-initialised state for each search, as inverse_search requires.
  search_state_type state{};
  int32_t status = 0;
  double fx = 0.0;
  x = start;
  // With status 0 this call only checks that start lies within the bounds and asks for the lower
  // bound.
  inverse_search(status, x, fx, settings, state);
  while (status == 1) {
    double pp;
    double qq;
    // An evaluator failure ends the search with -1 and adds no line of its own; whatever the
    // evaluator wrote to err stands.
    if (eval(x, pp, qq) != 0) return -1;
    fx = use_p ? pp - p : qq - q;
    inverse_search(status, x, fx, settings, state);
  }
  // Status 0: the answer is already in x, which is the caller's output variable.
  if (status == 0) return 0;
  return report_error(err, location(routine, "cdf"),
                      {state.below_lower ? "Inverse CDF appears to be lower than the specified bound."
                                         : "Inverse CDF appears to be higher than the specified bound."});
}

// Chi-square with df at x is evaluated as the incomplete gamma ratio with shape df/2 at x/2, so x
// = 3, df = 4 becomes gamma_inc(2, 1.5). A non-positive x gives P = 0, Q = 1 without any call.
int32_t chi_tails(double x, double df, double& p, double& q, error_type& err) {
  const double half_x = x / 2.0;
  const double half_df = df / 2.0;
  if (half_x <= 0.0) {
    p = 0.0;
    q = 1.0;
    return 0;
  }
  return gamma_inc(half_df, half_x, p, q, 0, err);
}

// Probability arguments: lower bound inclusive for chi and F, exclusive for t and normal.
bool p_in_range(double p, bool zero_allowed) { return (zero_allowed ? p >= 0.0 : p > 0.0) && p <= 1.0; }
// The lower bound of q is exclusive in all four routines.
bool q_in_range(double q) { return q > 0.0 && q <= 1.0; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Distribution routines

int32_t cdf_chi(error_type& err, int32_t which, double& p, double& q, double& x, double& df) {
  constexpr std::string_view kName = "cdf_chi";
  // Each check below skips the quantity that this which computes. For example, which 1 writes p
  // and q, so they are not checked.
  if (which < 1 || which > 3) return fail_argument(err, kName, "which");
  if (which != 1 && !p_in_range(p, true)) return fail_argument(err, kName, "p");
  if (which != 1 && !q_in_range(q)) return fail_argument(err, kName, "q");
  // Written as a negated comparison so that NaN is refused too.
  if (which != 2 && !(x >= 0.0)) return fail_argument(err, kName, "x");
  if (which != 3 && !(df > 0.0)) return fail_argument(err, kName, "df");
  if (which != 1 && !sums_to_one(p, q)) return fail(err, kName, "p and q do not sum to 1 .");

  // The search writes through x or df as it goes, so the probabilities are held in locals first.
  const double pv = p;
  const double qv = q;
  if (which == 1) {
    const double xv = x;
    const double dfv = df;
    return chi_tails(xv, dfv, p, q, err);
  }
  if (which == 2) {
    const double dfv = df;
    // Searches x over [0, 1e100] from 5, holding df fixed.
    return run_search(err, kName, pv, qv, x, 5.0, settings_for(0.0, 1e100),
                      [&](double v, double& pp, double& qq) { return chi_tails(v, dfv, pp, qq, err); });
  }
  const double xv = x;
  // df must stay positive, so its search starts at a lower bound of 1e-100.
  return run_search(err, kName, pv, qv, df, 5.0, settings_for(1e-100, 1e100),
                    [&](double v, double& pp, double& qq) { return chi_tails(xv, v, pp, qq, err); });
}

int32_t cdf_f(error_type& err, int32_t which, double& p, double& q, double& f, double& dfn, double& dfd) {
  constexpr std::string_view kName = "cdf_f";
  if (which < 1 || which > 4) return fail_argument(err, kName, "which");
  if (which != 1 && !p_in_range(p, true)) return fail_argument(err, kName, "p");
  if (which != 1 && !q_in_range(q)) return fail_argument(err, kName, "q");
  if (which != 2 && !(f >= 0.0)) return fail_argument(err, kName, "f");
  if (which != 3 && !(dfn > 0.0)) return fail_argument(err, kName, "dfn");
  if (which != 4 && !(dfd > 0.0)) return fail_argument(err, kName, "dfd");
  if (which != 1 && !sums_to_one(p, q)) return fail(err, kName, "p and q do not sum to 1 .");

  const double pv = p;
  const double qv = q;
  const double fv = f;
  const double dfnv = dfn;
  const double dfdv = dfd;
  switch (which) {
    case 1:
      // Here p and q are written by cumulative_f; f, dfn and dfd are only read.
      return cumulative_f(fv, dfnv, dfdv, p, q, err);
    case 2:
      return run_search(err, kName, pv, qv, f, 5.0, settings_for(0.0, 1e100),
                        [&](double v, double& pp, double& qq) { return cumulative_f(v, dfnv, dfdv, pp, qq, err); });
    case 3:
      return run_search(err, kName, pv, qv, dfn, 5.0, settings_for(1e-100, 1e100),
                        [&](double v, double& pp, double& qq) { return cumulative_f(fv, v, dfdv, pp, qq, err); });
    // Only which 4 reaches here, because which was range-checked above: it solves for dfd.
    default:
      return run_search(err, kName, pv, qv, dfd, 5.0, settings_for(1e-100, 1e100),
                        [&](double v, double& pp, double& qq) { return cumulative_f(fv, dfnv, v, pp, qq, err); });
  }
}

int32_t cdf_t(error_type& err, int32_t which, double& p, double& q, double& t, double& df) {
  constexpr std::string_view kName = "cdf_t";
  if (which < 1 || which > 3) return fail_argument(err, kName, "which");
  if (which != 1 && !p_in_range(p, false)) return fail_argument(err, kName, "p");
  if (which != 1 && !q_in_range(q)) return fail_argument(err, kName, "q");
  // Only a non-positive df is refused here: a NaN or infinite df goes on and ends in the search's
  // own failure, which callers rely on.
  if (which != 3 && df <= 0.0) return fail_argument(err, kName, "df");
  if (which != 1 && !sums_to_one(p, q)) return fail(err, kName, "p and q do not sum to 1 .");

  const double pv = p;
  const double qv = q;
  const double tv = t;
  const double dfv = df;
  if (which == 1) return cumulative_t(tv, dfv, p, q, err);
  // The point may be negative, so the range is symmetric, and the search starts from the expansion
  // in t_quantile_start.
  if (which == 2)
    return run_search(err, kName, pv, qv, t, t_quantile_start(pv, qv, dfv), settings_for(-1e100, 1e100),
                      [&](double v, double& pp, double& qq) { return cumulative_t(v, dfv, pp, qq, err); });
  // df is searched only up to 1e10, a smaller upper bound than the other routines use.
  return run_search(err, kName, pv, qv, df, 5.0, settings_for(1e-100, 1e10),
                    [&](double v, double& pp, double& qq) { return cumulative_t(tv, v, pp, qq, err); });
}

int32_t cdf_nor(error_type& err, int32_t which, double& p, double& q, double& x, double& mean, double& sd) {
  constexpr std::string_view kName = "cdf_nor";
  if (which < 1 || which > 4) return fail_argument(err, kName, "which");
  if (which != 1 && !p_in_range(p, false)) return fail_argument(err, kName, "p");
  if (which != 1 && !q_in_range(q)) return fail_argument(err, kName, "q");
  if (which != 1 && !sums_to_one(p, q)) return fail(err, kName, "p and q do not sum to 1 .");
  // When which is 4, sd is the output and is not checked. x and mean are never checked.
  if (which != 4 && !(sd > 0.0)) return fail_argument(err, kName, "sd");

  if (which == 1) {
    // Standardises x and evaluates the standard normal tails at z.
    const double z = (x - mean) / sd;
    normal_cdf(z, p, q);
    return 0;
  }
  // The quantile uses both p and q, so the smaller tail decides. Example for which 2: p = 0.975
  // gives z ≈ 1.96, and with mean 10 and sd 2, x ≈ 13.92.
  const double z = normal_quantile(p, q);
  if (which == 2) {
    x = sd * z + mean;
  } else if (which == 3) {
    mean = x - sd * z;
  } else {
    // At p = q = 0.5 the quantile is (nearly) zero and no sd fits.
    const double s = (x - mean) / z;
    // A NaN or infinite s, or a non-positive one (x on the wrong side of mean), is refused; NaN
    // fails the comparison.
    if (!(s > 0.0 && std::isfinite(s))) return fail(err, kName, "sd cannot be determined.");
    sd = s;
  }
  return 0;
}

// Same tails as cdf_chi computes for which 1, with no argument checks.
int32_t cumulative_chi_square(double x, double df, double& p, double& q, error_type& err) {
  return chi_tails(x, df, p, q, err);
}

// Unit-scale gamma: a non-positive x gives P = 0, Q = 1 without calling gamma_inc.
int32_t cumulative_gamma(double x, double a, double& p, double& q, error_type& err) {
  if (x <= 0.0) {
    p = 0.0;
    q = 1.0;
    return 0;
  }
  return gamma_inc(a, x, p, q, 0, err);
}

// ---------------------------------------------------------------------------------------------
// Search

void set_search_bounds(double lower_bound, double upper_bound, double abs_step, double rel_step,
                       double step_factor, double abs_tol, double rel_tol, search_settings_type& settings) {
  // The aggregate initialiser follows the member declaration order of search_settings_type.
  settings = {lower_bound, upper_bound, abs_step, rel_step, step_factor, abs_tol, rel_tol};
}

namespace {

// Zero counts as neither sign.
bool opposite_signs(double u, double v) { return (u > 0.0 && v < 0.0) || (u < 0.0 && v > 0.0); }

// On success the zero finder's best point is in result_low, and it becomes the answer.
void refine(int32_t& status, double& x, double fx, const search_settings_type& settings, search_state_type& s) {
  bracketed_zero_finder(status, x, fx, settings, s);
  if (status == 0) x = s.result_low;
}

}  // namespace

namespace {

// Both bounds evaluated: the direction of the function, and a failure when it keeps one sign over
// the whole range (which side tells the caller where the answer lies). Then the start is asked.
void after_bounds(int32_t& status, double& x, double fx, const search_settings_type& settings,
                  search_state_type& s) {
  s.f_upper = fx;
  // The direction is judged from the two bound values alone.
  s.increasing = s.f_lower < s.f_upper;
  bool failed = false;
  // If both bound values lie on one side of zero, there is no root in range, and below_lower
  // records which side the answer lies on.
  if (s.increasing) {
    if (s.f_lower > 0.0) {
      failed = true;
      s.below_lower = true;
      s.high_at_bound = true;
    } else if (s.f_upper < 0.0) {
      failed = true;
      s.below_lower = false;
      s.high_at_bound = false;
    }
  } else if (s.f_lower < 0.0) {
    failed = true;
    s.below_lower = true;
    s.high_at_bound = false;
  } else if (s.f_upper > 0.0) {
    failed = true;
    s.below_lower = false;
    s.high_at_bound = true;
  }
  if (failed) {
    status = -1;
    return;
  }
  // Example: start 5 with steps 0.5 and 0.5 gives a first step of max(0.5, 2.5) = 2.5.
  s.step = std::max(settings.abs_step, settings.rel_step * std::fabs(s.start));
  x = s.start;
  status = 1;
  s.phase = kEvalStart;
}

// The start evaluated: done on an exact zero, else the first step towards the sign change.
void after_start(int32_t& status, double& x, double fx, double lower, double upper,
                 search_state_type& s) {
  if (fx == 0.0) {
    status = 0;
    return;
  }
  // The root lies above the start when the function is increasing and still negative there, or
  // decreasing and still positive.
  const bool up = (s.increasing && fx < 0.0) || (!s.increasing && fx > 0.0);
  if (up) {
    s.bracket_low = s.start;
    s.bracket_high = std::min(s.start + s.step, upper);
    x = s.bracket_high;
    s.phase = kStepUp;
  } else {
    s.bracket_high = s.start;
    s.bracket_low = std::max(s.start - s.step, lower);
    x = s.bracket_low;
    s.phase = kStepDown;
  }
  status = 1;
}

// One growing step up (or down) from the start. Returns true once the sign change is bracketed;
// otherwise status asks for the next point, or fails at the bound with its side recorded.
bool step_up(int32_t& status, double& x, double fx, const search_settings_type& settings,
             search_state_type& s) {
  const double upper = settings.upper_bound;
  // The sign has changed (or hit zero) at bracket_high, so [bracket_low, bracket_high] holds the
  // root.
  const bool bounded = (s.increasing && fx >= 0.0) || (!s.increasing && fx <= 0.0);
  if (bounded) return true;
  if (!(s.bracket_high >= upper)) {
    // The step grows by step_factor each time. From start 5 with step 2.5 the points are 7.5, 20
    // and 82.5, each clamped to upper.
    s.step = s.step * settings.step_factor;
    s.bracket_low = s.bracket_high;
    s.bracket_high = std::min(s.bracket_high + s.step, upper);
    x = s.bracket_high;
    status = 1;
    return false;
  }
  // The upper bound was reached without a sign change.
  s.below_lower = false;
  s.high_at_bound = !s.increasing;
  x = upper;
  status = -1;
  return false;
}

bool step_down(int32_t& status, double& x, double fx, const search_settings_type& settings,
               search_state_type& s) {
  const double lower = settings.lower_bound;
  const bool bounded = (s.increasing && fx <= 0.0) || (!s.increasing && fx >= 0.0);
  if (bounded) return true;
  // Mirror of step_up: the bracket moves down, and lower is the clamp.
  if (!(s.bracket_low <= lower)) {
    s.step = s.step * settings.step_factor;
    s.bracket_high = s.bracket_low;
    s.bracket_low = std::max(s.bracket_low - s.step, lower);
    x = s.bracket_low;
    status = 1;
    return false;
  }
  s.below_lower = true;
  s.high_at_bound = s.increasing;
  x = lower;
  status = -1;
  return false;
}

}  // namespace

void inverse_search(int32_t& status, double& x, double fx, const search_settings_type& settings,
                    search_state_type& s) {
  const double lower = settings.lower_bound;
  const double upper = settings.upper_bound;
  if (status == 0) {
    // A start outside the bounds fails at once.
    if (lower <= x && x <= upper) {
      s.start = x;
      x = lower;
      status = 1;
      s.phase = kEvalLower;
      s.evaluations = 1;
    } else {
      status = -1;
    }
    return;
  }
  // A safety net against a function that keeps the zero finder crawling.
  if (++s.evaluations > kMaxEvaluations) {
    status = -1;
    return;
  }
  switch (s.phase) {
    case kEvalLower:
      s.f_lower = fx;
      x = upper;
      status = 1;
      s.phase = kEvalUpper;
      return;
    case kEvalUpper:
      after_bounds(status, x, fx, settings, s);
      return;
    case kEvalStart:
      after_start(status, x, fx, lower, upper, s);
      return;
    case kStepUp:
      // The step functions return false when they have asked for a new point or failed; only a
      // found bracket falls through.
      if (!step_up(status, x, fx, settings, s)) return;
      break;
    case kStepDown:
      if (!step_down(status, x, fx, settings, s)) return;
      break;
    case kRefining:
      refine(status, x, fx, settings, s);
      return;
    default:
      status = -1;
      return;
  }
  // A sign change is bracketed: hand over to the zero finder.
  s.result_low = s.bracket_low;
  s.result_high = s.bracket_high;
  s.phase = kRefining;
  // Status 0 makes refine start the zero finder afresh. It evaluates both bracket ends again, so
  // the stored end values are not reused.
  status = 0;
  refine(status, x, fx, settings, s);
}

void bracketed_zero_finder(int32_t& status, double& x, double fx, const search_settings_type& settings,
                           search_state_type& s) {
  if (status == 0) {
    // First call: ask for f at result_low, which becomes b.
    status = 1;
    s.b = s.result_low;
    x = s.result_low;
    s.zero_phase = kFirstEnd;
    return;
  }
  switch (s.zero_phase) {
    case kFirstEnd:
      s.fb = fx;
      // result_low is reset to the second end, where a now sits.
      s.result_low = s.result_high;
      s.a = s.result_high;
      x = s.result_high;
      status = 1;
      s.zero_phase = kSecondEnd;
      return;
    case kSecondEnd:
      // Both ends on one side of zero: the search fails, and below_lower is set by comparing the
      // two end values.
      if (s.fb < 0.0 && fx < 0.0) {
        s.below_lower = fx < s.fb;
        s.high_at_bound = false;
        status = -1;
        return;
      }
      if (s.fb > 0.0 && fx > 0.0) {
        s.below_lower = fx > s.fb;
        s.high_at_bound = true;
        status = -1;
        return;
      }
      // c starts as the opposite end a, so b and c bracket the root.
      s.fa = fx;
      s.first_step = true;
      s.c = s.a;
      s.fc = s.fa;
      break;
    case kIterating:
      s.fb = fx;
      // If b and c now share a sign, c moves to the previous point a to restore the bracket;
      // otherwise c stayed put, and the step is counted.
      if (s.fc * s.fb >= 0.0) {
        s.c = s.a;
        s.fc = s.fa;
        s.one_sided_steps = 0;
      } else {
        ++s.one_sided_steps;
      }
      break;
    default:
      status = -1;
      return;
  }
  // Keep b the point of smaller |f|.
  if (std::fabs(s.fc) < std::fabs(s.fb)) {
    if (s.c != s.a) {
      s.d = s.a;
      s.fd = s.fa;
    }
    s.a = s.b;
    s.fa = s.fb;
    s.b = s.c;
    s.result_low = s.c;
    s.fb = s.fc;
    s.c = s.a;
    s.fc = s.fa;
  }
  // Example: with best point 2, tol = 0.5 · max(1e-50, 2e-12) = 1e-12.
  double tol = 0.5 * std::max(settings.abs_tol, settings.rel_tol * std::fabs(s.result_low));
  // mb is half the signed distance from b to c.
  const double mb = (s.c + s.b) / 2.0 - s.b;
  if (std::fabs(mb) <= tol) {
    s.result_high = s.c;
    // Success only if f(b) is exactly zero or b and c still straddle zero.
    status = s.fb == 0.0 || opposite_signs(s.fb, s.fc) ? 0 : -1;
    return;
  }
  // tol takes the sign of mb, so a minimal step moves towards c.
  tol = std::copysign(tol, mb);
  // The step is w = p/q; the secant and interpolation branches each form their own q.
  double p = (s.b - s.a) * s.fb;
  double q;
  if (s.first_step) {
    s.first_step = false;
    q = s.fa - s.fb;  // secant
  } else {
    // Inverse quadratic interpolation through a, b and d.
    const double fdb = (s.fd - s.fb) / (s.d - s.b);
    const double fda = (s.fd - s.fa) / (s.d - s.a);
    p = fda * p;
    q = fdb * s.fa - fda * s.fb;
  }
  // p is made non-negative so that the tests below only need to compare it against q.
  if (p < 0.0) {
    p = -p;
    q = -q;
  }
  double w;
  if (s.one_sided_steps > 3) {
    // Interpolation on a flat stretch can creep towards c by tol at a time, for ever in practice:
    // after four steps that left c in place, halve the bracket.
    w = mb;
    s.one_sided_steps = 0;
  } else if (p == 0.0 || p <= q * tol) {
    w = tol;
  } else if (p < mb * q) {
    w = p / q;
  } else {
    w = mb;  // bisection
  }
  // The history shifts: d takes the old a, a takes the old b, and b moves by w.
  s.d = s.a;
  s.fd = s.fa;
  s.a = s.b;
  s.fa = s.fb;
  s.b = s.b + w;
  s.result_low = s.b;
  x = s.b;
  status = 1;
  s.zero_phase = kIterating;
}

// ---------------------------------------------------------------------------------------------
// Normal distribution pieces

namespace {

// Rational Chebyshev approximations of Cody for the normal distribution.
constexpr double kNorA[] = {2.2352520354606839287e00, 1.6102823106855587881e02, 1.0676894854603709582e03,
                            1.8154981253343561249e04, 6.5682337918207449113e-2};
constexpr double kNorB[] = {4.7202581904688241870e01, 9.7609855173777669322e02, 1.0260932208618978205e04,
                            4.5507789335026729956e04};
constexpr double kNorC[] = {3.9894151208813466764e-1, 8.8831497943883759412e00, 9.3506656132177855979e01,
                            5.9727027639480026226e02, 2.4945375852903726711e03, 6.8481904505362823326e03,
                            1.1602651437647350124e04, 9.8427148383839780218e03, 1.0765576773720192317e-8};
constexpr double kNorD[] = {2.2266688044328115691e01, 2.3538790178262499861e02, 1.5193775994075548050e03,
                            6.4855582982667607550e03, 1.8615571640885098091e04, 3.4900952721145977266e04,
                            3.8912003286093271411e04, 1.9685429676859990727e04};
constexpr double kNorP[] = {2.1589853405795699e-1, 1.274011611602473639e-1, 2.2235277870649807e-2,
                            1.421619193227893466e-3, 2.9112874951168792e-5, 2.307344176494017303e-2};
constexpr double kNorQ[] = {1.28426009614491121e00, 4.68238212480865118e-1, 6.59881378689285515e-2,
                            3.78239633202758244e-3, 7.29751555083966205e-5};

// (...((lead x + c[0]) x + c[1]) ... ) x + c[n-1]
template <std::size_t N>
double nested(double lead, double x, const double (&c)[N]) {
  double v = lead;
  for (std::size_t i = 0; i < N; ++i) v = v * x + c[i];
  return v;
}

// exp(-v^2/2) with v^2 split so that the rounding of v^2 does not cost accuracy.
double gaussian_factor(double v) {
  // Example: v = 2 gives s = trunc(3.2)/1.6 = 1.875 and del = 0.125 · 3.875 = 0.484375; s²/2 +
  // del/2 = 2 = v²/2.
  const double s = std::trunc(v * 1.6) / 1.6;
  const double del = (v - s) * (v + s);
  return std::exp(-s * s * 0.5) * std::exp(-del * 0.5);
}

}  // namespace

void normal_cdf(double x, double& p, double& q) {
  const double y = std::fabs(x);
  // There are three ranges of |x|: a central rational form, a middle form in y, and an asymptotic
  // form in 1/x².
  if (y <= 0.66291) {
    // For tiny |x|, x² is dropped.
    const double s = y > 1.1102230246251565e-16 ? x * x : 0.0;
    // The tables store the leading coefficient last, so it is passed as lead.
    const double num = nested(kNorA[4], s, {kNorA[0], kNorA[1], kNorA[2], kNorA[3]});
    const double den = nested(1.0, s, kNorB);
    const double r = x * num / den;
    p = 0.5 + r;
    q = 0.5 - r;
  } else {
    double r;
    if (y <= 5.656854248) {
      const double num =
          nested(kNorC[8], y, {kNorC[0], kNorC[1], kNorC[2], kNorC[3], kNorC[4], kNorC[5], kNorC[6], kNorC[7]});
      r = num / nested(1.0, y, kNorD);
      r = gaussian_factor(y) * r;
    } else {
      const double w = 1.0 / (x * x);
      const double num = nested(kNorP[5], w, {kNorP[0], kNorP[1], kNorP[2], kNorP[3], kNorP[4]});
      r = w * num / nested(1.0, w, kNorQ);
      r = (0.3989422804014327 - r) / y;
      r = gaussian_factor(x) * r;
    }
    // r is the tail beyond |x|. It is P for negative x, so for positive x the pair is swapped.
    p = r;
    q = 1.0 - r;
    if (x > 0.0) std::swap(p, q);
  }
  // Subnormal tails are returned as 0.
  if (p < kSmallestNormal) p = 0.0;
  if (q < kSmallestNormal) q = 0.0;
}

// Horner's rule from a[n-1] down. Example: a = {1, 2, 3}, x = 2 goes 3 → 8 → 17.
double polynomial_value(const double* a, int32_t n, double x) {
  double term = a[n - 1];
  for (int32_t i = n - 2; i >= 0; --i) term = a[i] + term * x;
  return term;
}

double normal_quantile_start(double p) {
  static constexpr double kNum[] = {-0.322232431088, -1.0, -0.342242088547, -0.0204231210245, -4.53642210148e-05};
  static constexpr double kDen[] = {0.099348462606, 0.588581570495, 0.531103462366, 0.10353775285, 0.0038560700634};
  double sign;
  double z;
  // The smaller tail z is used, and y = sqrt(-2 ln z).
  if (p <= 0.5) {
    sign = -1.0;
    z = p;
  } else {
    sign = 1.0;
    z = 1.0 - p;
  }
  const double y = std::sqrt(-2.0 * std::log(z));
  return sign * (y + polynomial_value(kNum, 5, y) / polynomial_value(kDen, 5, y));
}

double normal_quantile(double p, double q) {
  // Newton's method works on the smaller tail, so x stays at or below zero until the final sign
  // flip.
  const double pp = p <= q ? p : q;
  double x = normal_quantile_start(pp);
  for (int i = 0; i < 100; ++i) {
    double cum;
    double ccum;
    normal_cdf(x, cum, ccum);
    // The derivative is the normal density, with 1/sqrt(2π) as the constant.
    const double dx = (cum - pp) / (0.3989422804014326 * std::exp(-0.5 * x * x));
    x = x - dx;
    // The loop stops once the relative change falls below 1e-13, or after 100 steps.
    if (std::fabs(dx / x) < 1e-13) break;
  }
  return p <= q ? x : -x;
}

double t_quantile_start(double p, double q, double df) {
  static constexpr double kG1[] = {1.0, 1.0};
  static constexpr double kG2[] = {3.0, 16.0, 5.0};
  static constexpr double kG3[] = {-15.0, 17.0, 19.0, 3.0};
  static constexpr double kG4[] = {-945.0, -1920.0, 1482.0, 776.0, 79.0};
  static constexpr const double* kG[] = {kG1, kG2, kG3, kG4};
  static constexpr int32_t kDegree[] = {2, 3, 4, 5};
  static constexpr double kDivisor[] = {4.0, 96.0, 384.0, 92160.0};
  // The magnitude comes from the normal quantile, and the sign is restored at the end.
  const double z = std::fabs(normal_quantile(p, q));
  const double u = z * z;
  double sum = z;
  double denpow = 1.0;
  // Adds g_i(z²)·z / (divisor_i · df^(i+1)) for i = 0..3. The first term is (z + z³)/(4 df).
  for (int i = 0; i < 4; ++i) {
    const double term = polynomial_value(kG[i], kDegree[i], u) * z;
    denpow = denpow * df;
    sum = sum + term / (denpow * kDivisor[i]);
  }
  // The sign follows p: at or above 0.5 the start is non-negative.
  return p >= 0.5 ? sum : -sum;
}

}  // namespace zoq::cdf
