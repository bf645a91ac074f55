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
#include <limits>

#include "core/estimation/cross_sets.h"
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
  logged_.reserve(rows);
  alive_.reserve(rows);
  while (basis_.size() < held + 1) basis_.emplace_back();
  for (vec& b : basis_) b.reserve(sets);
  for (vec* v : {&x_, &g_, &ga_, &sc_, &d_, &y_, &old_, &mid_, &xs_, &tol_}) v->reserve(sets);
  for (vec* v : {&rho_, &mult_}) v->reserve(held + rows);
  lv_.reserve((held + rows) * sets);
  for (vec* v : {&r_, &z_}) v->reserve(n);
  for (vec* v : {&kk_, &kw_}) v->reserve(n * n);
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
