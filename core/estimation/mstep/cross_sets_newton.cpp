// f, the sum of the counts' and the rows' log terms, its gradient, the Newton step on the active
// set and the line search along it.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

#include "core/estimation/linear_rows.h"
#include "core/estimation/mstep/cross_sets_internal.h"

namespace zoq::estimation {

namespace {

using linear_rows::solve_dense;

}  // namespace

// f at x; -infinity outside the log terms' domain.
double cross_solver::impl::objective(const vec& x) const {
  double f = 0.0;
  for (size_t j = 0; j < x.size(); ++j) {
    if (!(count(j) > 0.0)) continue;
    if (!(x[j] > 0.0)) return -std::numeric_limits<double>::infinity();
    f += count(j) * std::log(x[j]);
  }
  for (const lim_row& r : rows()) {
    if (!logs(r)) continue;
    const double s = slack(r, x);
    if (!(s > 0.0)) return -std::numeric_limits<double>::infinity();
    f += r.mass * std::log(s);
  }
  return f;
}

void cross_solver::impl::gradient(const vec& x, vec& g) const {
  g.assign(x.size(), 0.0);
  for (size_t j = 0; j < x.size(); ++j)
    if (count(j) > 0.0) g[j] = count(j) / x[j];
  for (const lim_row& r : rows()) {
    if (!logs(r)) continue;
    const double w = r.mass / slack(r, x);
    for (size_t j = 0; j < x.size(); ++j) g[j] -= w * r.a[j];
  }
}

double cross_solver::impl::along(const vec& x, const vec& d) {
  gradient(x, ga_);
  double s = 0.0;
  for (size_t j = 0; j < x.size(); ++j) s += ga_[j] * d[j];
  return s;
}

// Whether x meets every limit and lies inside the log terms.
bool cross_solver::impl::feasible(const vec& x) const {
  for (size_t j = 0; j < x.size(); ++j)
    if (!(count(j) > 0.0 ? x[j] > 0.0 : x[j] >= 0.0)) return false;
  for (const lim_row& r : rows()) {
    const double s = slack(r, x);
    if (logs(r) ? !(s > 0.0 || (!r.freed && s >= -kRoundingBand * noise(r, x)))
                : bounds(r) ? !(s >= -kFilled) : !(std::fabs(s) <= kFilled))
      return false;
  }
  return true;
}

// Sets a constraint's row and column of the Newton system: vector a, its diagonal (the row's
// room squared over its mass; 0 for a limit held) and right-hand side. The scale rho makes its
// largest entry 1, or where that overflows the diagonal (a row of values far below its room)
// the diagonal's root over 1e100: the solution is the same, the diagonal 1e200.
void cross_solver::impl::constraint(size_t at, size_t n, const vec& a, double diag, double rhs, double& rho) {
  const size_t k = var_.size();
  double top = 0.0;
  for (size_t j = 0; j < k; ++j) top = std::max(top, std::fabs(a[j] * sc_[j]));
  rho = top > 0.0 ? top : 1.0;
  const bool raised = rho < std::sqrt(diag) * 1e-100;
  if (raised) rho = std::sqrt(diag) * 1e-100;
  for (size_t j = 0; j < k; ++j) kk_[at * n + j] = kk_[j * n + at] = -a[j] * sc_[j] / rho;
  kk_[at * n + at] = raised ? diag / rho / rho : diag / (rho * rho);
  r_[at] = rhs / rho;
}

// The Newton step on the active set (d, in x's units) and the held limits' multipliers (at the
// maximum the gradient is their sum of the limits' vectors, each multiplier at least 0). A row
// of free mass D and room s enters as a constraint of its own, with y its price D / s at the
// next point,
//   [ -N/x^2   -A'    -B' ] [ d ]   [ -N/x ]
//   [ -A        0      0  ] [ l ] = [ -gap ]
//   [ -B        0   s^2/D ] [ y ]   [  s   ]
// rather than as D / s^2 B'B in the Hessian, which swamps the counts once s is small and leaves
// the step to rounding. The unknowns are scaled by x, f by its total count and each constraint to
// a largest entry of 1, so that the pivots compare.
bool cross_solver::impl::newton(vec& d, vec& mult) {
  const size_t k = var_.size(), m = held_.size();
  logged_.clear();
  for (size_t i = 0; i < n_rows_; ++i)
    if (logs(rows_[i])) logged_.push_back(i);
  const size_t n = k + m + logged_.size();
  const double unit = scale_ > 0.0 ? scale_ : 1.0;
  sc_.resize(k);
  rho_.assign(m + logged_.size(), 1.0);
  for (size_t j = 0; j < k; ++j) sc_[j] = x_[j] > 0.0 ? x_[j] : 1.0;
  kk_.assign(n * n, 0.0);
  r_.assign(n, 0.0);
  for (size_t j = 0; j < k; ++j)
    if (count(j) > 0.0) {
      r_[j] = -count(j) / x_[j] * sc_[j] / unit;
      kk_[j * n + j] = -count(j) / unit;  // -N / x^2, scaled by x twice
    }
  for (size_t i = 0; i < m; ++i) {
    limit_vector(held_[i], lv_);
    constraint(k + i, n, lv_, 0.0, -limit_gap(held_[i], x_), rho_[i]);
  }
  for (size_t i = 0; i < logged_.size(); ++i) {
    const lim_row& row = rows_[logged_[i]];
    const double s = slack(row, x_);
    constraint(k + m + i, n, row.a, s * s / row.mass * unit, s, rho_[m + i]);
  }
  z_ = r_;
  kw_ = kk_;
  if (!solve_dense(kw_, z_, n)) {
    // A set of no count in no row with free mass leaves f flat along it; a touch of curvature
    // picks the step that moves it least.
    for (size_t j = 0; j < k; ++j) kk_[j * n + j] -= 1e-10;
    z_ = r_;
    if (!solve_dense(kk_, z_, n)) return false;
  }
  d.assign(k, 0.0);
  for (size_t j = 0; j < k; ++j) d[j] = z_[j] * sc_[j];
  mult.assign(m, 0.0);
  for (size_t i = 0; i < m; ++i) mult[i] = z_[k + i] * unit / rho_[i];
  return true;
}

// Largest relative move along d: of a value, and of the room of a row of free mass, whose
// log term bends the more the nearer that room is to 0; a move within the room's rounding
// counts as none.
double cross_solver::impl::relative(const vec& d) const {
  double s = 0.0;
  for (size_t j = 0; j < d.size(); ++j) s = std::max(s, std::fabs(d[j]) / (x_[j] > 0.0 ? x_[j] : 1.0));
  for (const lim_row& r : rows()) {
    if (!logs(r)) continue;
    double ad = 0.0;
    for (size_t j = 0; j < d.size(); ++j) ad += r.a[j] * d[j];
    s = std::max(s, std::fabs(ad) / std::max(slack(r, x_), noise(r, x_) / kDoneStep));
  }
  return s;
}

// What rounding may leave in f at x.
double cross_solver::impl::rounding() const {
  double f = std::fabs(objective(x_));
  return std::isfinite(f) ? 16.0 * kEps * (f + scale_) : 0.0;
}

// Whether a row of free mass whose room at x_ is known has, at y, no more room than its
// rounding: a limit met there would hide the row's log term.
bool cross_solver::impl::onto_rounding(const vec& y) const {
  for (const lim_row& r : rows())
    if (logs(r) && slack(r, y) <= kRoundingBand * noise(r, y) &&
        slack(r, x_) > kRoundingBand * noise(r, x_))
      return true;
  return false;
}

bool cross_solver::impl::line_search(const vec& d, double rel) {
  const size_t k = var_.size();
  double top = 1.0;
  limit block{false, 0};
  bool blocked = false;
  for (size_t r = 0; r < n_rows_; ++r) {
    if (!bounds(rows_[r]) || is_held({true, r})) continue;
    double ad = 0.0;
    for (size_t j = 0; j < k; ++j) ad += rows_[r].a[j] * d[j];
    if (ad <= 0.0) continue;
    const double a = std::max(slack(rows_[r], x_), 0.0) / ad;
    if (a < top) top = a, block = {true, r}, blocked = true;
  }
  for (size_t j = 0; j < k; ++j) {
    if (count(j) > 0.0 || d[j] >= 0.0 || is_held({false, j})) continue;
    const double a = x_[j] / -d[j];
    if (a < top) top = a, block = {false, j}, blocked = true;
  }
  const double f0 = objective(x_), slope = along(x_, d), fuzz = rounding();
  vec& y = y_;
  y.resize(k);
  for (double a = top; a > 0.0 || (a == 0.0 && blocked); a *= 0.5) {
    for (size_t j = 0; j < k; ++j) y[j] = x_[j] + a * d[j];
    if (y == x_ && !(blocked && a == top)) return false;  // below the values' rounding
    const double f = objective(y);
    if (f > -std::numeric_limits<double>::infinity() && !(blocked && a == top && onto_rounding(y)) &&
        (a == 0.0 || along(y, d) >= 0.0 || f >= f0 + 1e-4 * a * slope ||
         (a * rel <= kNewtonRegion && f >= f0 - fuzz))) {
      take(y);
      if (blocked && a == top) {
        if (!block.is_row) x_[block.index] = 0.0;
        hold(block);
      }
      return true;
    }
    if (a * rel < 1e-300) break;
  }
  return false;
}

// Moves to y, with the sets held at 0 exactly there.
void cross_solver::impl::take(const vec& y) {
  x_ = y;
  for (const limit& l : held_)
    if (!l.is_row) x_[l.index] = 0.0;
  for (size_t j = 0; j < x_.size(); ++j)
    if (x_[j] < 0.0) x_[j] = 0.0;  // a set of no count that a step took to 0 and past by rounding
}

}  // namespace zoq::estimation
