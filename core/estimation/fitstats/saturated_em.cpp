// The accelerated EM of the saturated model (saturated.h): SQUAREM rounds over the E-step of
// saturated.cpp, finished by projected Newton steps, and stopped on a bound of the
// log-likelihood still to gain.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <string_view>
#include <vector>

#include "core/errors/report.h"
#include "core/estimation/fitstats/saturated.h"
#include "core/estimation/fitstats/saturated_internal.h"
#include "core/storage/allocation.h"

namespace zoq::estimation {
namespace {

using namespace zoq::dynamic_allocation;

constexpr std::string_view kModuleName = "estimation";
constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();
// The Newton step's conjugate gradients: at most this many products by the curvature, until
// the preconditioned residual has shrunk this far; the cells held at 0 settled in at most this
// many solves.
constexpr int32_t kCgProducts = 50;
constexpr double kCgShrink = 1e-8;
constexpr int32_t kActiveSolves = 6;

// The E-steps the budget affords this table (0 when not one).
int32_t md_work_iterations(const mdinfo& md) {
  const double iterations = std::floor(kSaturatedWork / md_estep_work(md));
  if (iterations >= static_cast<double>(kInt32Max)) return static_cast<int32_t>(kInt32Max);
  return static_cast<int32_t>(iterations);
}

// The fit's state: the held cells' probabilities at the last accepted point (md.theta) and the
// two EM steps from it (t1, t2); the log-likelihood's derivative (md.x) and curvature (h) at the
// point of the last E-step. A Newton step works in t1 (its step) and t2 (its point), r, p and
// q (its conjugate gradients) and moves (the cells that may move). Outside a Newton step, which
// ends with an E-step, r holds the last E-step's terms of the Newton gain (md_cell_extras) and
// p is the third place that SQUAREM rotates through t1 and t2.
struct cat_fit {
  mdinfo& md;
  int64_t n = 0;  // held cells
  int32_t nthreads = 1;
  int32_t esteps = 0;  // E-steps and products by the curvature, which cost as much
  int32_t limit = 0;
  bool newton_off = false;  // a Newton step gained nothing: SQUAREM alone from then on
  double step_max = 1.0;  // the longest extrapolation the next round may take
  dynamic_array<int32_t, 1> c, mc;
  dynamic_array<double, 1> t1, t2, h, r, p, q;
  std::vector<char> moves;
  md_estep_scratch scratch;
  // What the last E-step took on beside its sums, and where it put its EM step (null for
  // nowhere): the loops below read them where they were taken rather than pass over the cells.
  md_cell_extras extras;
  const double* em_in = nullptr;
};

// One E-step at theta, its EM step into em (when given, and the E-step takes it on); false after
// err was written. positive as md_estep_sums says.
bool fit_estep(cat_fit& f, const double* theta, double& loglik, bool& positive, error_type& err,
               double* em = nullptr) {
  ++f.esteps;
  f.extras.em_step = em;
  const bool done = md_estep_sums(f.md, theta, f.c, f.mc, f.md.x.data(), f.h.data(), loglik,
                                  positive, f.nthreads, f.scratch, err, &f.extras) == 0;
  f.em_in = f.extras.done && em != nullptr ? em : nullptr;
  return done;
}

// The EM step from theta, given the derivative s at theta: theta s / N.
void em_map(const double* theta, const double* s, int64_t n, double total, double* out) {
  for (int64_t i = 0; i < n; ++i) out[i] = detail::em_step(theta[i], s[i], total);
}

// How far the log-likelihood at theta may still rise, from its derivative s and curvature h
// there. bound is what concavity gives, max s - N (no point of the simplex lies above the
// tangent plane): a true bound, but hundreds of times the gain left where EM's tail is slow.
// newton is the gain of a Newton step on each cell alone (held at 0 from below), summed over the
// cells: an estimate that ignores the curvature that cells filled by the same patterns share,
// and can be a hundredth of the gain left; it only says when Newton steps may start.
struct gain_left {
  double bound = 0.0, newton = 0.0;
};
gain_left distance_left(const double* theta, const double* s, const double* h, int64_t n,
                        double total) {
  double most = 0.0, newton = 0.0;
  for (int64_t i = 0; i < n; ++i) {
    if (!(h[i] > 0.0)) continue;
    most = std::max(most, s[i]);
    newton += detail::newton_gain(theta[i], s[i], h[i], total);
  }
  return {most - total, newton};
}

// distance_left at theta, the last E-step's point: from the terms that E-step took, added in
// the same order (a cell left out adds -0.0, which changes no sum), where it took them.
gain_left distance_left(const cat_fit& f, const double* theta) {
  const double total = f.md.ntotal;
  if (!f.extras.done) return distance_left(theta, f.md.x.data(), f.h.data(), f.n, total);
  const double* gain = f.extras.gain;
  double newton = 0.0;
  for (int64_t i = 0; i < f.n; ++i) newton += gain[i];
  return {f.extras.most - total, newton};
}

// The sums of squared first and second differences from theta through its EM steps t1 and t2,
// as the SQUAREM step takes them.
struct differences {
  double rr = 0.0, vv = 0.0;
};

// The Newton gain's sum of distance_left at t1, the last E-step's point, which took its terms
// and t2, with the differences from theta through t1 and t2 in the same pass over the cells:
// three sums in cell order side by side, each as it is added alone.
double gain_and_differences(const cat_fit& f, const double* theta, const double* t1,
                            const double* t2, differences& d) {
  const double* gain = f.extras.gain;
  double newton = 0.0, rr = 0.0, vv = 0.0;
  for (int64_t i = 0; i < f.n; ++i) {
    newton += gain[i];
    const double r = t1[i] - theta[i], v = t2[i] - 2.0 * t1[i] + theta[i];
    rr += r * r;
    vv += v * v;
  }
  d = {rr, vv};
  return newton;
}

// The EM step from theta, the last E-step's point, into out, unless that E-step put it there.
void em_map(const cat_fit& f, const double* theta, double* out) {
  if (f.em_in != out) em_map(theta, f.md.x.data(), f.n, f.md.ntotal, out);
}

// The curvature times v into out (both over the held cells), counted as an E-step.
bool curvature(cat_fit& f, const double* v, double* out, error_type& err) {
  ++f.esteps;
  f.em_in = nullptr;
  return md_curvature_times(f.md, v, f.c, f.mc, out, f.nthreads, f.scratch, err) == 0;
}

// The Newton step d (in t1) of the cells that may move, with the others going to 0: the
// curvature of those restricted to the cells that move, times d, is the derivative there plus
// what the others' fall to 0 takes from it; solved by conjugate gradients preconditioned by the
// cells' own curvature, to kCgProducts products or the E-steps' limit.
bool newton_solve(cat_fit& f, error_type& err) {
  const int64_t n = f.n;
  const double* theta = f.md.theta.data();
  const double* s = f.md.x.data();
  const double* h = f.h.data();
  const char* moves = f.moves.data();
  double *d = f.t1.data(), *r = f.r.data(), *p = f.p.data(), *q = f.q.data();
  bool held = false;
  for (int64_t i = 0; i < n; ++i) {
    p[i] = moves[i] != 0 || !(h[i] > 0.0) ? 0.0 : theta[i];
    held = held || p[i] > 0.0;
  }
  if (held && !curvature(f, p, q, err)) return false;
  double rz = 0.0;
  for (int64_t i = 0; i < n; ++i) {
    d[i] = 0.0;
    r[i] = moves[i] != 0 ? s[i] - f.md.ntotal + (held ? q[i] : 0.0) : 0.0;
    p[i] = moves[i] != 0 ? r[i] / h[i] : 0.0;
    rz += r[i] * p[i];
  }
  const double rz0 = rz;
  for (int32_t k = 0; k < kCgProducts && rz > kCgShrink * rz0 && f.esteps < f.limit; ++k) {
    if (!curvature(f, p, q, err)) return false;
    double pq = 0.0;
    for (int64_t i = 0; i < n; ++i) pq += moves[i] != 0 ? p[i] * q[i] : 0.0;
    if (!(pq > 0.0)) break;
    const double a = rz / pq;
    double next = 0.0;
    for (int64_t i = 0; i < n; ++i) {
      if (moves[i] == 0) continue;
      d[i] += a * p[i];
      r[i] -= a * q[i];
      next += r[i] * r[i] / h[i];
    }
    const double b = next / rz;
    rz = next;
    for (int64_t i = 0; i < n; ++i) p[i] = moves[i] != 0 ? r[i] / h[i] + b * p[i] : 0.0;
  }
  return true;
}

// A projected Newton step from theta, whose E-step is the last: the cells that may move are
// those with a positive derivative, and those inside the simplex that their own Newton step does
// not take past 0; the others go to 0, as do the cells the step takes below 0 once the step is
// solved again without them. The point reached, made to sum to 1, is kept where its
// log-likelihood is above loglik (taken; its E-step is then the last), else not (and the last
// E-step may be another point's).
bool newton_step(cat_fit& f, double& loglik, bool& taken, bool& positive, error_type& err) {
  f.em_in = nullptr;  // t1 and t2 are the step's now
  const int64_t n = f.n;
  double* theta = f.md.theta.data();
  const double* s = f.md.x.data();
  const double* h = f.h.data();
  const double total = f.md.ntotal;
  char* moves = f.moves.data();
  for (int64_t i = 0; i < n; ++i) {
    const double g = s[i] - total;
    moves[i] = h[i] > 0.0 && (g > 0.0 || (theta[i] > 0.0 && theta[i] > -g / h[i]));
  }
  const double* d = f.t1.data();
  for (int32_t solve = 0; solve < kActiveSolves; ++solve) {
    if (!newton_solve(f, err)) return false;
    bool fell = false;
    for (int64_t i = 0; i < n; ++i) {
      if (moves[i] == 0 || theta[i] + d[i] >= 0.0 || s[i] >= total) continue;
      moves[i] = 0;
      fell = true;
    }
    if (!fell) break;
  }
  // The full step, else a tenth of it (the cells held going a tenth of the way to 0): a step
  // that gains nothing at either says that theta is the maximum to rounding.
  taken = false;
  double* point = f.t2.data();
  for (const double t : {1.0, 0.1}) {
    double sum = 0.0;
    for (int64_t i = 0; i < n; ++i) {
      point[i] = moves[i] != 0 ? std::max(0.0, theta[i] + t * d[i]) : (1.0 - t) * theta[i];
      sum += point[i];
    }
    if (!(sum > 0.0)) continue;
    for (int64_t i = 0; i < n; ++i) point[i] /= sum;
    double l = 0.0;
    if (!fit_estep(f, point, l, positive, err)) return false;
    taken = positive && l > loglik;
    positive = true;
    if (!taken) continue;
    std::copy(point, point + n, theta);
    loglik = l;
    return true;
  }
  return true;
}

// The SQUAREM step (Varadhan and Roland, 2008, step length S3) from theta through its EM steps
// t1 and t2, written into theta: cells it takes below 0 are set to 0, and the sum back to 1.
// The differences' sums are taken here unless given. False when nothing is left.
bool extrapolate(double* theta, const double* t1, const double* t2, int64_t n, double step_max,
                 const differences* given, double& alpha) {
  double rr = 0.0, vv = 0.0;
  for (int64_t i = 0; i < n && given == nullptr; ++i) {
    const double r = t1[i] - theta[i], v = t2[i] - 2.0 * t1[i] + theta[i];
    rr += r * r;
    vv += v * v;
  }
  if (given != nullptr) {
    rr = given->rr;
    vv = given->vv;
  }
  alpha = vv > 0.0 ? std::clamp(std::sqrt(rr / vv), 1.0, step_max) : 1.0;
  double sum = 0.0;
  for (int64_t i = 0; i < n; ++i) {
    const double r = t1[i] - theta[i], v = t2[i] - 2.0 * t1[i] + theta[i];
    theta[i] = std::max(0.0, theta[i] + 2.0 * alpha * r + alpha * alpha * v);
    sum += theta[i];
  }
  if (!(sum > 0.0)) return false;
  for (int64_t i = 0; i < n; ++i) theta[i] /= sum;
  return true;
}

// A Newton step where SQUAREM has come close; on return the last E-step is at theta (false
// after err was written). A step that gains nothing says only that the curvature it solved by
// misleads here (where the maximum is flat along cells that the same patterns fill, the
// conjugate gradients can wander off): it proves nothing about the maximum, and SQUAREM alone
// takes the fit to the bound from then on, extrapolating to the end.
bool try_newton(cat_fit& f, double& loglik, bool& positive, error_type& err) {
  bool taken = false;
  if (!newton_step(f, loglik, taken, positive, err)) return false;
  if (taken) return true;
  f.newton_off = true;
  return fit_estep(f, f.md.theta.data(), loglik, positive, err, f.t1.data());
}

// The accelerated EM from md.theta. Each round takes the EM step t1 and its own EM step t2,
// extrapolates from the three, and keeps the extrapolated point only where its log-likelihood
// is at least t1's, else t2 (so the log-likelihood never falls); the step length may grow
// fourfold after each full step kept and shrinks as much after each one refused. Once the gain
// of a Newton step on each cell alone is at most tol, projected Newton steps take over: EM's
// tail, where cells filled by the same patterns trade mass, is slow. The fit ends, converged,
// where the concavity bound is at most tol, and only there; else at the limit of E-steps.
int32_t squarem(cat_fit& f, double tol, double& loglik, bool& converged, error_type& err) {
  mdinfo& md = f.md;
  double* theta = md.theta.data();
  // The EM steps' places, and where the extrapolated point's own EM step goes until it is kept:
  // then it is the next round's t1.
  double* t1 = f.t1.data();
  double* t2 = f.t2.data();
  double* spare = f.p.data();
  const int32_t limit = f.limit;
  bool positive = true;
  converged = false;
  // The first EM step from the uniform start puts the cells no pattern reaches at 0, which a
  // sparse table does not hold: extrapolation starts after it, so that both sum the same terms.
  if (!fit_estep(f, theta, loglik, positive, err, t1)) return -1;
  for (bool first = true; positive; first = false) {
    if (!first) {
      const gain_left left = distance_left(f, theta);
      if (left.bound <= tol) {
        converged = true;
        return 0;
      }
      if (!f.newton_off && left.newton <= tol && f.esteps < limit) {
        if (!try_newton(f, loglik, positive, err)) return -1;
        continue;
      }
    }
    if (f.esteps >= limit) return 0;
    em_map(f, theta, t1);
    double l1 = 0.0;
    if (!fit_estep(f, t1, l1, positive, err, t2)) return -1;
    // Where the E-step took t2, the extrapolation's sums come in the gain's pass.
    differences diff;
    const bool paired = f.extras.done && f.em_in == t2;
    const double newton = paired ? gain_and_differences(f, theta, t1, t2, diff)
                          : f.newton_off ? 0.0
                                         : distance_left(f, t1).newton;
    const bool newton_next = !f.newton_off && newton <= tol;
    if (first || newton_next || f.esteps >= limit) {
      std::copy(t1, t1 + f.n, theta);
      loglik = l1;
      continue;
    }
    em_map(f, t1, t2);
    double alpha = 1.0, lp = 0.0;
    bool kept = extrapolate(theta, t1, t2, f.n, f.step_max, paired ? &diff : nullptr, alpha);
    if (kept) {
      if (!fit_estep(f, theta, lp, positive, err, spare)) return -1;
      kept = positive && lp >= l1;
    }
    if (kept) {
      std::swap(t1, spare);
      loglik = lp;
      if (alpha == f.step_max) f.step_max *= 4.0;
      continue;
    }
    if (alpha == f.step_max) f.step_max = std::max(1.0, f.step_max / 4.0);
    if (f.esteps >= limit) {  // out of E-steps: t1, whose log-likelihood is known, is the last
      std::copy(t1, t1 + f.n, theta);
      loglik = l1;
      return 0;
    }
    std::copy(t2, t2 + f.n, theta);
    if (!fit_estep(f, theta, loglik, positive, err, t1)) return -1;
  }
  return report_error(err, location("md_catmod", kModuleName), {"Error invoking CAT model E-step."});
}

}  // namespace

int32_t md_catmod(mdinfo& md, double tol, int32_t maxiter, int32_t& iter, double& loglik,
                  bool& overflow, int32_t& df, double& g2, error_type& err, int32_t nthreads) {
  const int32_t nitems = static_cast<int32_t>(md.orig_obspat.extent(2));
  const int32_t npatt = static_cast<int32_t>(md.orig_obspat.extent(1));
  const int32_t ncells = md.ncells;
  const bool sparse = md.cells.allocated();
  const int64_t nheld = sparse ? md.cells.size() : ncells;
  // Each E-step walks every completion of every pattern. Where that is a great many (a dozen
  // items of four categories with many answers missing) the EM gets fewer E-steps, the same for
  // any machine; where not even one fits the budget, the fit is not begun and its arrays not
  // taken.
  const int32_t limit = std::min(maxiter, md_work_iterations(md));
  cat_fit f{md};
  f.n = nheld;
  f.nthreads = nthreads;
  f.limit = limit;
  if (int1_alloc(f.mc, nitems, err, {}, "md_catmod: mc") != 0) return -1;
  if (int1_alloc(f.c, nitems, err, {}, "md_catmod: c") != 0) return -1;
  if (limit >= 1 && (dbl1_alloc(f.t1, nheld, err, {}, "md_catmod: t1") != 0 ||
                     dbl1_alloc(f.t2, nheld, err, {}, "md_catmod: t2") != 0 ||
                     dbl1_alloc(f.h, nheld, err, {}, "md_catmod: h") != 0 ||
                     dbl1_alloc(md.theta, nheld, err, {}, "md_catmod: mdinfo%theta") != 0 ||
                     dbl1_alloc(f.r, nheld, err, {}, "md_catmod: r") != 0 ||
                     dbl1_alloc(f.p, nheld, err, {}, "md_catmod: p") != 0 ||
                     dbl1_alloc(f.q, nheld, err, {}, "md_catmod: q") != 0))
    return -1;
  if (dbl1_alloc(md.expect_sat, npatt, err, {}, "md_catmod: mdinfo%expect_sat") != 0) return -1;
  try {
    if (limit >= 1) f.moves.assign(static_cast<size_t>(nheld), 0);
  } catch (...) {
    return report_thrown(err, location("md_catmod", kModuleName).view(), caught_kind());
  }

  // The M-step divides by the total count.
  if (!(md.ntotal >= DBL_MIN)) {
    return report_error(err, location("md_catmod", kModuleName), {}, kErrDivZero, "ntotal");
  }
  overflow = false;
  df = md_mcar_df(ncells, md.numdp, nitems, md.r, md.levs, overflow);
  if (limit < 1) {
    iter = maxiter + 1;
    loglik = g2 = std::numeric_limits<double>::quiet_NaN();
    md.expect_sat.fill(std::numeric_limits<double>::quiet_NaN());
    return 0;
  }

  // The uniform start is formed in single precision.
  md.theta.fill(static_cast<double>(1.0f / static_cast<float>(ncells)));
  // The fit stops on a bound of how far its log-likelihood is below the maximum, not on the last
  // step's gain nor on an estimate: EM's tail is slow (cells headed for 0 converge sublinearly,
  // cells filled by the same patterns trade mass slowly), and a table of some size stopped by the
  // gain a tenth of a unit or more below its maximum, by the estimate some 1e-3.
  f.extras.gain = f.r.data();
  f.extras.total = md.ntotal;
  bool converged = false;
  if (squarem(f, tol, loglik, converged, err) != 0) return -1;
  iter = converged ? f.esteps : maxiter + 1;
  if (detail::lr_from_lists(md, f.scratch, nthreads, g2)) return 0;
  if (md_lr_catmod(md, g2, err) != 0) return -1;
  return 0;
}

}  // namespace zoq::estimation
