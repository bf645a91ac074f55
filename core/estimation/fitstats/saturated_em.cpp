// The accelerated EM of the saturated model (saturated.h): SQUAREM rounds over the E-step of
// saturated.cpp, stopped on an estimate of the log-likelihood still to gain.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <string_view>

#include "core/errors/report.h"
#include "core/estimation/fitstats/saturated.h"
#include "core/storage/allocation.h"

namespace zoq::estimation {
namespace {

using namespace zoq::dynamic_allocation;

constexpr std::string_view kModuleName = "estimation";
constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();
// The work the EM may do over all its E-steps, in listed completion visits (md_estep_work):
// about 2 ns each on an ordinary machine, so some three seconds.
constexpr double kCatWorkBudget = 1.5e9;

// The E-steps the budget affords this table (0 when not one).
int32_t md_work_iterations(const mdinfo& md) {
  const double iterations = std::floor(kCatWorkBudget / md_estep_work(md));
  if (iterations >= static_cast<double>(kInt32Max)) return static_cast<int32_t>(kInt32Max);
  return static_cast<int32_t>(iterations);
}

// The fit's state: the held cells' probabilities at the last accepted point (md.theta) and the
// two EM steps from it (t1, t2); the log-likelihood's derivative (md.x) and curvature (h) at the
// point of the last E-step.
struct cat_fit {
  mdinfo& md;
  int64_t n = 0;  // held cells
  int32_t nthreads = 1;
  int32_t esteps = 0;
  double step_max = 1.0;  // the longest extrapolation the next round may take
  dynamic_array<int32_t, 1> c, mc;
  dynamic_array<double, 1> t1, t2, h;
  md_estep_scratch scratch;
};

// One E-step at theta; false after err was written. positive as md_estep_sums says.
bool fit_estep(cat_fit& f, const double* theta, double& loglik, bool& positive, error_type& err) {
  ++f.esteps;
  return md_estep_sums(f.md, theta, f.c, f.mc, f.md.x.data(), f.h.data(), loglik, positive,
                       f.nthreads, f.scratch, err) == 0;
}

// The EM step from theta, given the derivative s at theta: theta s / N.
void em_map(const double* theta, const double* s, int64_t n, double total, double* out) {
  for (int64_t i = 0; i < n; ++i) out[i] = theta[i] * s[i] / total;
}

// How far the log-likelihood at theta may still rise, from its derivative s and curvature h
// there: the smaller of the bound that concavity gives (max s - N: no point of the simplex lies
// higher than the tangent plane) and the gain of a Newton step on each cell alone (held at 0
// from below), summed over the cells. Measured against maxima found by long runs, the second
// has been within a factor of 4 of the gain left, where the first can be hundreds of times it.
double distance_left(const double* theta, const double* s, const double* h, int64_t n,
                     double total) {
  double most = 0.0, newton = 0.0;
  for (int64_t i = 0; i < n; ++i) {
    if (!(h[i] > 0.0)) continue;
    most = std::max(most, s[i]);
    const double g = s[i] - total;
    const double d = std::max(g / h[i], -theta[i]);
    newton += g * d - 0.5 * h[i] * d * d;
  }
  return std::min(most - total, newton);
}

// The SQUAREM step (Varadhan and Roland, 2008, step length S3) from theta through its EM steps
// t1 and t2, written into theta: cells it takes below 0 are set to 0, and the sum back to 1.
// False when nothing is left.
bool extrapolate(double* theta, const double* t1, const double* t2, int64_t n, double step_max,
                 double& alpha) {
  double rr = 0.0, vv = 0.0;
  for (int64_t i = 0; i < n; ++i) {
    const double r = t1[i] - theta[i], v = t2[i] - 2.0 * t1[i] + theta[i];
    rr += r * r;
    vv += v * v;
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

// The accelerated EM from md.theta. Each round takes the EM step t1 and its own EM step t2,
// extrapolates from the three, and keeps the extrapolated point only where its log-likelihood
// is at least t1's, else t2 (so the log-likelihood never falls); the step length may grow
// fourfold after each full step kept and shrinks as much after each one refused. The fit ends,
// converged, where distance_left is at most tol, else at the limit of E-steps.
int32_t squarem(cat_fit& f, double tol, int32_t limit, double& loglik, bool& converged,
                error_type& err) {
  mdinfo& md = f.md;
  double* theta = md.theta.data();
  double* t1 = f.t1.data();
  double* t2 = f.t2.data();
  const double* s = md.x.data();
  const double* h = f.h.data();
  const double total = md.ntotal;
  bool positive = true;
  converged = false;
  // The first EM step from the uniform start puts the cells no pattern reaches at 0, which a
  // sparse table does not hold: extrapolation starts after it, so that both sum the same terms.
  if (!fit_estep(f, theta, loglik, positive, err)) return -1;
  for (bool first = true; positive; first = false) {
    if (!first && distance_left(theta, s, h, f.n, total) <= tol) {
      converged = true;
      return 0;
    }
    if (f.esteps >= limit) return 0;
    em_map(theta, s, f.n, total, t1);
    double l1 = 0.0;
    if (!fit_estep(f, t1, l1, positive, err)) return -1;
    if (first || distance_left(t1, s, h, f.n, total) <= tol || f.esteps >= limit) {
      std::copy(t1, t1 + f.n, theta);
      loglik = l1;
      continue;
    }
    em_map(t1, s, f.n, total, t2);
    double alpha = 1.0, lp = 0.0;
    bool kept = extrapolate(theta, t1, t2, f.n, f.step_max, alpha);
    if (kept) {
      if (!fit_estep(f, theta, lp, positive, err)) return -1;
      kept = positive && lp >= l1;
    }
    if (kept) {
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
    if (!fit_estep(f, theta, loglik, positive, err)) return -1;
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
  if (int1_alloc(f.mc, nitems, err, {}, "md_catmod: mc") != 0) return -1;
  if (int1_alloc(f.c, nitems, err, {}, "md_catmod: c") != 0) return -1;
  if (limit >= 1 && (dbl1_alloc(f.t1, nheld, err, {}, "md_catmod: t1") != 0 ||
                     dbl1_alloc(f.t2, nheld, err, {}, "md_catmod: t2") != 0 ||
                     dbl1_alloc(f.h, nheld, err, {}, "md_catmod: h") != 0 ||
                     dbl1_alloc(md.theta, nheld, err, {}, "md_catmod: mdinfo%theta") != 0))
    return -1;
  if (dbl1_alloc(md.expect_sat, npatt, err, {}, "md_catmod: mdinfo%expect_sat") != 0) return -1;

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
  // The fit stops on an estimate of how far its log-likelihood is below the maximum, not on the
  // last step's gain: EM's tail is slow (cells headed for 0 converge sublinearly), and a table of
  // some size stopped by the gain a tenth of a unit or more below its maximum.
  bool converged = false;
  if (squarem(f, tol, limit, loglik, converged, err) != 0) return -1;
  iter = converged ? f.esteps : maxiter + 1;
  if (md_lr_catmod(md, g2, err) != 0) return -1;
  return 0;
}

}  // namespace zoq::estimation
