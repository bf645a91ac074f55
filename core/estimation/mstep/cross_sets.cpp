// Joint Newton ascent on the sets of one component of rows (cross_sets.h).
//
// The sets that rows without free cells settle come settled (cross_component::settled), and the
// solver settles more in the load's rounds (settle_in_rounds, equality_sets.h) from those given
// only where the component asks it to; the other sets are the unknowns x. The log terms keep
// x_j > 0 where N_j > 0 and R_r > 0 where D_r > 0; what no log term guards is a limit a . x <= b: a
// set of no count (-x_j <= 0), a row with free cells of no free mass (R_r >= 0), a row without free
// cells (R_r = 0, always held). The limits held as equalities form the active set; a step solves
// the Newton system on them (see newton), in variables scaled by x (so that a set near 0 is as well
// conditioned as one near 1), goes as far along d as the other limits and the log terms allow where
// f does not fall, and takes in the limit it meets. Where the steps end, a limit whose multiplier
// says f rises inside it is let go; where none is, the point is the maximum only if the gradient
// there is the limits' to within a small part of the counts (at_maximum), and is otherwise reported
// short of it: a step too small to see is no proof of a maximum where a row of little free mass
// sits at its bound.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "core/estimation/cross_sets.h"
#include "core/estimation/linear_rows.h"
#include "core/estimation/mstep/cross_sets_internal.h"
#include "core/estimation/workspace/equality_sets.h"

namespace zoq::estimation {

set_solve_status cross_solver::impl::run(cross_component& c, size_t most_pivots) {
  c_ = &c;
  most_pivots_ = most_pivots;
  var_.clear();
  n_rows_ = 0;
  scale_ = 0.0;
  held_.clear();
  n_basis_ = 0;
  // The values are worked on in val_ and written back only where the rows can be met.
  val_.assign(c.value.begin(), c.value.end());
  for (cross_component::row& r : c.rows) r.room = -1.0;
  if (!settle_pinned()) return set_solve_status::infeasible;
  build_rows();
  if (var_.empty()) {
    write_back();
    return set_solve_status::converged;
  }
  if (!find_start()) return set_solve_status::infeasible;
  const set_solve_status s = climb();
  write_back();
  write_rooms();
  return s;
}

// The limits held are independent vectors over the unknowns: no more of them than sets. The
// Newton system has a row for each unknown, limit held and row with free mass; the check of
// the maximum one for each limit held and row.
void cross_solver::impl::reserve(size_t sets, size_t rows) {
  const size_t held = sets, n = sets + held + rows;
  pinned_.reserve(sets);
  home_.reserve(rows);
  fold_.reserve(rows);
  at_.reserve(sets);
  var_.reserve(sets);
  val_.reserve(sets);
  while (rows_.size() < rows) rows_.emplace_back();
  for (lim_row& r : rows_) r.a.reserve(sets);
  held_.reserve(held);
  keep_.reserve(held);
  alive_.reserve(rows);
  while (basis_.size() < held + 1) basis_.emplace_back();
  for (vec& b : basis_) b.reserve(sets);
  for (vec* v : {&x_, &ga_, &d_, &y_, &old_, &mid_, &xs_, &sc_, &lv_}) v->reserve(sets);
  mult_.reserve(held);
  logged_.reserve(rows);
  rho_.reserve(held + rows);
  for (vec* v : {&r_, &z_}) v->reserve(n);
  for (vec* v : {&kk_, &kw_}) v->reserve(n * n);
  for (vec* v : {&test_.sc, &test_.g, &test_.tol, &test_.z}) v->reserve(sets);
  test_.rho.reserve(held + rows);
  test_.near.reserve(rows);
  test_.fit.reserve(held + rows, sets);
  while (lp_.size() < rows) lp_.emplace_back();
  for (lp_row& r : lp_) r.a.reserve(sets);
  simplex_.reserve(rows, sets);
}

// Sets that rows without free cells settle: those the component marks, at the values it gives
// them, and where it asks, those the rounds settle from them; false where one would be below 0.
bool cross_solver::impl::settle_pinned() {
  const size_t n = c_->count.size();
  pinned_.assign(n, 0);
  for (size_t s = 0; s < n && s < c_->settled.size(); ++s)
    pinned_[s] = c_->settled[s] != 0 ? 1 : 0;
  if (!c_->settle) return true;
  struct solver_rows {
    impl& p;
    size_t n_rows() const { return p.c_->rows.size(); }
    bool closed(size_t r) const { return !p.c_->rows[r].has_free; }
    double fix(size_t r) const { return p.c_->rows[r].fix; }
    const auto& cells(size_t r) const { return p.c_->rows[r].cells; }
    bool settled(int32_t s) const { return p.pinned_[static_cast<size_t>(s)] != 0; }
    double value(int32_t s) const { return p.val_[static_cast<size_t>(s)]; }
    bool settle(int32_t s, double v, size_t) {
      if (!(v >= 0.0)) return false;
      p.val_[static_cast<size_t>(s)] = v;
      p.pinned_[static_cast<size_t>(s)] = 1;
      return true;
    }
  } rows{*this};
  return settle_in_rounds(rows);
}

// The unknowns and the rows that hold any, with what the settled sets leave them.
void cross_solver::impl::build_rows() {
  const size_t n = c_->count.size();
  at_.assign(n, -1);
  for (size_t s = 0; s < n; ++s)
    if (pinned_[s] == 0) {
      at_[s] = static_cast<int32_t>(var_.size());
      var_.push_back(s);
    }
  home_.assign(c_->rows.size(), -1);
  for (size_t i = 0; i < c_->rows.size(); ++i) {
    const cross_component::row& r = c_->rows[i];
    if (rows_.size() <= n_rows_) rows_.emplace_back();
    lim_row& lr = rows_[n_rows_];
    lr.cap = 1.0 - r.fix;
    lr.mass = 0.0;
    lr.pinned = lr.freed = false;
    lr.a.assign(var_.size(), 0.0);
    bool any = false;
    for (const auto& [s, m] : r.cells) {
      if (at_[static_cast<size_t>(s)] < 0) {
        lr.cap -= m * val_[static_cast<size_t>(s)];
      } else {
        lr.a[static_cast<size_t>(at_[static_cast<size_t>(s)])] += m;
        any = true;
      }
    }
    if (!any) continue;
    home_[i] = static_cast<int32_t>(n_rows_);
    if (!r.has_free) lr.k = kind::closed;
    else if (r.free_mass > 0.0 && lr.cap > 0.0) lr.k = kind::logged, lr.mass = r.free_mass;
    else lr.k = kind::open;
    ++n_rows_;
  }
  fold_rows();
  for (const lim_row& r : rows()) scale_ += r.mass;
  for (size_t j : var_) scale_ += c_->count[j];
}

// Rows alike in cells, kind and room become one (two log terms of one room are one, of
// masses added), and a row of no free mass that another row holds already (no fewer cells of
// each set, no more room) is left out. A row of little free mass beside such a row would
// otherwise lose its log term to the limit: f falls to the limit's bound with it.
void cross_solver::impl::fold_rows() {
  alive_.assign(n_rows_, 1);
  fold_.resize(n_rows_);
  for (size_t i = 0; i < n_rows_; ++i) fold_[i] = static_cast<int32_t>(i);
  auto holds = [&](const lim_row& q, const lim_row& r) {
    if (!(q.cap <= r.cap + kFilled)) return false;
    for (size_t j = 0; j < r.a.size(); ++j)
      if (r.a[j] > q.a[j]) return false;
    return true;
  };
  for (size_t i = 0; i < n_rows_; ++i)
    for (size_t q = i + 1; q < n_rows_ && rows_[i].k != kind::open; ++q)
      if (alive_[q] != 0 && rows_[q].k == rows_[i].k && rows_[q].a == rows_[i].a &&
          std::fabs(rows_[q].cap - rows_[i].cap) <= kFilled) {
        rows_[i].mass += rows_[q].mass;
        alive_[q] = 0;
        fold_[q] = fold_[i];
      }
  for (size_t i = 0; i < n_rows_; ++i)
    for (size_t q = 0; q < n_rows_ && rows_[i].k == kind::open && alive_[i] != 0; ++q)
      if (q != i && alive_[q] != 0 && holds(rows_[q], rows_[i])) alive_[i] = 0, fold_[i] = -1;
  size_t n = 0;
  for (size_t i = 0; i < n_rows_; ++i) {
    if (alive_[i] == 0) continue;
    for (int32_t& h : fold_)
      if (h == static_cast<int32_t>(i)) h = static_cast<int32_t>(n);
    if (n != i) {
      std::swap(rows_[n].a, rows_[i].a);
      rows_[n].k = rows_[i].k;
      rows_[n].cap = rows_[i].cap;
      rows_[n].mass = rows_[i].mass;
    }
    ++n;
  }
  n_rows_ = n;
  for (int32_t& h : home_) h = h >= 0 ? fold_[static_cast<size_t>(h)] : h;
}

// A point well inside every row: without rows of no free cell among the unknowns, half the
// room of the tightest row for each set; with them, the values of the largest least margin,
// which meet those rows to rounding. False where the simplex cannot tell that such values
// exist: its point is then no start. (Where it finds the margin too small, its point may still
// lie inside the log terms, which feasible() decides.)
bool cross_solver::impl::inner_point(vec& mid) {
  const size_t k = var_.size();
  mid.assign(k, 0.0);
  if (std::any_of(rows().begin(), rows().end(), [](const lim_row& r) { return r.k == kind::closed; })) {
    while (lp_.size() < n_rows_) lp_.emplace_back();
    for (size_t i = 0; i < n_rows_; ++i) {
      const lim_row& r = rows_[i];
      lp_[i].a.assign(r.a.begin(), r.a.end());
      lp_[i].cap = r.cap;
      lp_[i].closed = r.k == kind::closed;
    }
    return strictly_feasible({lp_.data(), n_rows_}, k, &mid, &simplex_, most_pivots_) !=
           lp_answer::undecided;
  }
  for (size_t j = 0; j < k; ++j) {
    if (!(count(j) > 0.0)) continue;
    double lo = std::numeric_limits<double>::infinity();
    for (const lim_row& r : rows()) {
      if (r.a[j] == 0.0) continue;
      double cells = 0.0;
      for (double e : r.a) cells += e;
      lo = std::min(lo, 0.5 * std::max(r.cap, 0.0) / cells);
    }
    mid[j] = lo;
  }
  return true;
}

// A start inside every log term that meets the limits: the previous values where they do,
// else a point part way from them to one well inside every row.
bool cross_solver::impl::find_start() {
  const size_t k = var_.size();
  vec& old = old_;
  old.resize(k);
  for (size_t j = 0; j < k; ++j) old[j] = val_[var_[j]];
  const bool finite = std::all_of(old.begin(), old.end(), [](double v) { return std::isfinite(v); });
  bool inner = false;
  for (double theta : {0.0, 1e-3, 0.1, 0.5, 1.0}) {
    if (theta < 1.0 && !finite) continue;
    if (theta > 0.0 && !inner) {
      if (!inner_point(mid_)) return false;
      inner = true;
    }
    vec& x = xs_;
    x.resize(k);
    for (size_t j = 0; j < k; ++j) x[j] = (1.0 - theta) * old[j] + theta * (inner ? mid_[j] : 0.0);
    if (!feasible(x)) continue;
    x_ = x;
    for (size_t r = 0; r < n_rows_; ++r)
      if (rows_[r].k == kind::closed) hold({true, r});
    for (size_t r = 0; r < n_rows_; ++r)
      if (rows_[r].k == kind::open && slack(rows_[r], x_) <= kFilled) hold({true, r});
    pin_rows();
    for (size_t j = 0; j < k; ++j)
      if (!(count(j) > 0.0) && x_[j] <= 0.0) {
        x_[j] = 0.0;
        hold({false, j});
      }
    return true;
  }
  return false;
}

set_solve_status cross_solver::impl::climb() {
  vec &d = d_, &mult = mult_;
  int stalls = 0;
  for (int step = 0; step < kMaxSteps; ++step) {
    pin_rows();
    if (!newton(d, mult)) break;
    const double rel = relative(d);
    if (rel > kDoneStep) {
      // Steps that raise f by no more than its rounding, holding nothing new, are as far as
      // steps go (a value that a row without free cells sets from a value near 1 is known only
      // to that value's rounding).
      const double f0 = objective(x_);
      const size_t held = held_.size();
      if (line_search(d, rel)) {
        if (held_.size() != held || objective(x_) > f0 + rounding()) {
          stalls = 0;
          continue;
        }
        if (++stalls < kStalls) continue;
      }
    }
    stalls = 0;
    // At the maximum on the active set, or as near as steps can go: take the last sliver (f
    // changes by less than its rounding there), then let go of the limit whose multiplier is
    // most clearly of the wrong sign, if any.
    vec& y = y_;
    y.resize(x_.size());
    for (size_t j = 0; j < y.size(); ++j) y[j] = x_[j] + d[j];
    if (rel <= kDoneStep && feasible(y)) take(y);
    if (free_pinned(mult)) continue;
    size_t worst = held_.size();
    double most = -1e-9 * (scale_ + 1.0);
    for (size_t i = 0; i < held_.size(); ++i) {
      const limit& l = held_[i];
      if (l.is_row && (rows_[l.index].k == kind::closed || rows_[l.index].pinned)) continue;
      if (mult[i] < most) most = mult[i], worst = i;
    }
    if (worst == held_.size()) break;
    release(worst);
  }
  return at_maximum() ? set_solve_status::converged : set_solve_status::short_of_max;
}

void cross_solver::impl::write_back() {
  for (size_t j = 0; j < var_.size(); ++j) val_[var_[j]] = x_[j];
  std::copy(val_.begin(), val_.end(), c_->value.begin());
}

// ---- f, the Newton system and the line search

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
  if (!linear_rows::solve_dense(kw_, z_, n)) {
    // A set of no count in no row with free mass leaves f flat along it; a touch of curvature
    // picks the step that moves it least.
    for (size_t j = 0; j < k; ++j) kk_[j * n + j] -= 1e-10;
    z_ = r_;
    if (!linear_rows::solve_dense(kk_, z_, n)) return false;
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

// ---- The active set and the test of the maximum

void cross_solver::impl::limit_vector(const limit& l, vec& v) const {
  if (l.is_row) {
    v = rows_[l.index].a;
    return;
  }
  v.assign(var_.size(), 0.0);
  v[l.index] = -1.0;
}

double cross_solver::impl::limit_gap(const limit& l, const vec& x) const {
  return l.is_row ? slack(rows_[l.index], x) : x[l.index];
}

bool cross_solver::impl::is_held(const limit& l) const {
  return std::any_of(held_.begin(), held_.end(),
                     [&](const limit& h) { return h.is_row == l.is_row && h.index == l.index; });
}

// Takes l into the active set unless its vector lies in the span of those already there.
void cross_solver::impl::hold(const limit& l) {
  if (basis_.size() <= n_basis_) basis_.emplace_back();
  vec& v = basis_[n_basis_];
  limit_vector(l, v);
  double norm = 0.0;
  for (double e : v) norm += e * e;
  norm = std::sqrt(norm);
  for (size_t b = 0; b < n_basis_; ++b) {
    const vec& q = basis_[b];
    double p = 0.0;
    for (size_t j = 0; j < v.size(); ++j) p += q[j] * v[j];
    for (size_t j = 0; j < v.size(); ++j) v[j] -= p * q[j];
  }
  double left = 0.0;
  for (double e : v) left += e * e;
  left = std::sqrt(left);
  if (!(left > 1e-9 * norm)) return;
  for (double& e : v) e /= left;
  ++n_basis_;
  held_.push_back(l);
}

void cross_solver::impl::release(size_t i) {
  held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(i));
  keep_ = held_;
  held_.clear();
  n_basis_ = 0;
  for (const limit& l : keep_) hold(l);
}

// Whether x is the maximum: the gradient, less its least-squares fit by the vectors of the
// limits held, is within kKkt of the counts in every value (scaled by the value), and no
// multiplier of a limit with room on its other side says f rises inside it. A row of free mass
// whose room is near its rounding has a gradient known only to exceed D / (room + rounding): it
// joins the fit as a limit whose multiplier must reach that; elsewhere the rounding of a row's
// room widens the tolerance by what it may change in the row's gradient.
bool cross_solver::impl::at_maximum() {
  const size_t k = var_.size();
  const double unit = scale_ > 0.0 ? scale_ : 1.0;
  vec &sc = test_.sc, &g = test_.g, &tol = test_.tol;
  std::vector<size_t>& near = test_.near;
  sc.resize(k);
  for (size_t j = 0; j < k; ++j) sc[j] = x_[j] > 0.0 ? x_[j] : 1.0;
  g.assign(k, 0.0);
  tol.assign(k, kKkt * unit);
  for (size_t j = 0; j < k; ++j)
    if (count(j) > 0.0) g[j] = count(j) / x_[j] * sc[j];
  near.clear();
  for (size_t i = 0; i < n_rows_; ++i) {
    lim_row& r = rows_[i];
    r.price = 0.0;
    if (r.k != kind::logged) continue;
    const double s = slack(r, x_), e = noise(r, x_);
    if (r.pinned || s <= kRoundingBand * e) {
      near.push_back(i);
      continue;
    }
    const double w = r.mass / s;
    for (size_t j = 0; j < k; ++j) {
      g[j] -= w * r.a[j] * sc[j];
      tol[j] += std::fabs(r.a[j]) * sc[j] * w * (e / s);
    }
  }
  // The rows near their rounding first, so that a limit held that depends on them adds nothing.
  const size_t nb = near.size(), p = nb + held_.size();
  for (size_t j = 0; j < k; ++j) g[j] /= tol[j];
  fit_limits(p, nb);
  const linear_rows::least_squares_fit& fit = test_.fit;
  for (size_t i = 0; i < nb; ++i) rows_[near[i]].price = fit.coefficient(i) / test_.rho[i];
  for (size_t j = 0; j < k; ++j)
    if (!(std::fabs(g[j]) <= 1.0)) return false;
  for (size_t i = 0; i < p; ++i) {
    if (i >= nb) {
      const limit& l = held_[i - nb];
      if (!(l.is_row && rows_[l.index].k == kind::closed) && fit.coefficient(i) < -kKkt * unit) return false;
      continue;
    }
    const lim_row& r = rows_[near[i]];
    const double least = r.mass / (slack(r, x_) + noise(r, x_)) * test_.rho[i];
    if (!(fit.coefficient(i) >= least - kKkt * unit)) return false;
  }
  return true;
}

// The fit of the gradient (scaled by x and divided by the tolerance of each value) by the p
// limits' vectors alike, the first nb the rows near their rounding, then those held; each
// scaled to a largest entry of 1 first (test_.rho), so that their multipliers compare.
void cross_solver::impl::fit_limits(size_t p, size_t nb) {
  const size_t k = var_.size();
  test_.rho.assign(p, 1.0);
  test_.fit.start(p, k);
  for (size_t i = 0; i < p; ++i) {
    if (i >= nb) limit_vector(held_[i - nb], test_.z);
    const vec& z = i < nb ? rows_[test_.near[i]].a : test_.z;
    double top = 0.0;
    for (size_t j = 0; j < k; ++j) top = std::max(top, std::fabs(z[j] * test_.sc[j]));
    test_.rho[i] = top > 0.0 ? top : 1.0;
    double* q = test_.fit.vector(i);
    for (size_t j = 0; j < k; ++j) q[j] = z[j] * test_.sc[j] / test_.rho[i] / test_.tol[j];
  }
  test_.fit.fit(test_.g.data());
}

// ---- Rows of free mass held at their bound, and their rooms

// Rows of free mass whose room at x_ is within its rounding, held at their bound: steps along
// such a face would round the room to 0 and f to -infinity (at_maximum reads them alike).
void cross_solver::impl::pin_rows() {
  for (size_t r = 0; r < n_rows_; ++r) {
    lim_row& row = rows_[r];
    if (!logs(row) || row.freed || !(slack(row, x_) <= kRoundingBand * noise(row, x_))) continue;
    row.pinned = true;
    hold({true, r});
  }
}

// At the maximum on a face that holds a pinned row, the row's multiplier is the price its room
// would fetch: a room of D over it, within the row's rounding where the multiplier reaches
// D / (room + rounding) (as at_maximum asks). Where it does not, the room at the maximum can be
// told from 0: the row goes back to its log term, for good in this call, from a point moved
// towards one well inside every row until the row's room is D over the multiplier (halfway at
// most), so that the ascent starts where that term can be read.
bool cross_solver::impl::free_pinned(const vec& mult) {
  for (size_t i = 0; i < held_.size(); ++i) {
    const limit l = held_[i];
    if (!l.is_row || !rows_[l.index].pinned) continue;
    lim_row& r = rows_[l.index];
    const double s = slack(r, x_);
    if (mult[i] >= r.mass / (std::max(s, 0.0) + noise(r, x_))) continue;
    if (!inner_point(mid_)) return false;
    const double target = mult[i] > 0.0 ? r.mass / mult[i] : std::numeric_limits<double>::infinity();
    const double inner = slack(r, mid_);
    const double theta = inner > s ? std::clamp((target - s) / (inner - s), 0.0, 0.5) : 0.5;
    for (size_t j = 0; j < x_.size(); ++j) x_[j] = (1.0 - theta) * x_[j] + theta * mid_[j];
    r.pinned = false;
    r.freed = true;
    release(i);
    return true;
  }
  return false;
}

// The room of each row of free mass whose room at x_ lies within its rounding: D over its price
// at the maximum (rows folded into one share it), within that rounding and never 0.
void cross_solver::impl::write_rooms() {
  for (size_t i = 0; i < c_->rows.size(); ++i) {
    const lim_row* r = home_[i] < 0 ? nullptr : &rows_[static_cast<size_t>(home_[i])];
    const double s = r ? slack(*r, x_) : 0.0, e = r ? noise(*r, x_) : 0.0;
    if (r && r->k == kind::logged && (r->pinned || s <= kRoundingBand * e))
      c_->rows[i].room = r->price > 0.0 ? std::min(r->mass / r->price, std::max(s, 0.0) + e) : std::max(s, 0.0) + e;
  }
}

cross_solver::cross_solver() : p_(std::make_unique<impl>()) {}
cross_solver::~cross_solver() = default;
void cross_solver::reserve(size_t sets, size_t rows) { p_->reserve(sets, rows); }
set_solve_status cross_solver::maximise(cross_component& c, size_t most_pivots) {
  return p_->run(c, most_pivots);
}

set_solve_status maximise_component(cross_component& c, size_t most_pivots) {
  cross_solver s;
  return s.maximise(c, most_pivots);
}

}  // namespace zoq::estimation
