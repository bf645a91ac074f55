// Joint Newton ascent on the sets of one component of rows (mstep/cross_sets.h).
//
// A row without free cells that holds one set not yet settled settles it, (what the row leaves)
// / (its cells), repeatedly; the other sets are the unknowns x. The log terms keep x_j > 0 where
// N_j > 0 and R_r > 0 where D_r > 0; what no log term guards is a limit a . x <= b: a set of no
// count (-x_j <= 0), a row with free cells of no free mass (R_r >= 0), a row without free cells
// (R_r = 0, always held). The limits held as equalities form the active set; a step solves the
// Newton system on them,
//   [ H  A' ] [ d ]   [ -g      ]
//   [ A  0  ] [ l ] = [ b - A x ]
// in variables scaled by x (so that a set near 0 is as well conditioned as one near 1), goes as
// far along d as the other limits and the log terms allow where f does not fall, and takes in
// the limit it meets. At the maximum on the active set, a limit whose multiplier says f rises
// inside it is let go.
#include "core/estimation/mstep/cross_sets.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <span>

#include "core/estimation/linear_rows.h"
#include "core/estimation/workspace/equality_sets.h"

namespace zoq::estimation {

namespace {

using linear_rows::solve_dense;

constexpr int kMaxSteps = 200;
// A step that moves no value by more than this fraction of itself ends the ascent on the active
// set: Newton's next step would be below rounding.
constexpr double kDoneStep = 1e-12;
// Within this relative step the full Newton step is taken wherever f does not fall: f changes
// by less than its rounding there, and the step is quadratically accurate.
constexpr double kNewtonRegion = 1e-7;
// A row that its sets fill to within this is filled: the load's tolerance.
constexpr double kFilled = kSetsAlike;
constexpr double kEps = std::numeric_limits<double>::epsilon();

using vec = std::vector<double>;

}  // namespace

// The ascent, with every buffer kept from one call to the next.
struct cross_solver::impl {
  set_solve_status run(cross_component& c) {
    c_ = &c;
    var_.clear();
    n_rows_ = 0;
    scale_ = 0.0;
    held_.clear();
    n_basis_ = 0;
    if (!settle_pinned()) return set_solve_status::infeasible;
    build_rows();
    if (var_.empty()) {
      write_back();
      return set_solve_status::converged;
    }
    if (!find_start()) return set_solve_status::infeasible;
    const set_solve_status s = climb();
    write_back();
    return s;
  }

  // The limits held are independent vectors over the unknowns: no more of them than sets.
  void reserve(size_t sets, size_t rows) {
    const size_t held = sets, n = sets + held;
    pinned_.reserve(sets);
    at_.reserve(sets);
    var_.reserve(sets);
    while (rows_.size() < rows) rows_.emplace_back();
    for (lim_row& r : rows_) r.a.reserve(sets);
    held_.reserve(held);
    keep_.reserve(held);
    while (basis_.size() < held + 1) basis_.emplace_back();
    for (vec& b : basis_) b.reserve(sets);
    for (vec* v : {&x_, &g_, &ga_, &lv_, &sc_, &d_, &y_, &old_, &mid_, &xs_}) v->reserve(sets);
    for (vec* v : {&rho_, &mult_}) v->reserve(held);
    for (vec* v : {&r_, &z_}) v->reserve(n);
    for (vec* v : {&kk_, &kw_}) v->reserve(n * n);
  }

 private:
  enum class kind { logged, open, closed };  // D_r > 0; free cells of no mass; no free cell
  struct lim_row {
    kind k;
    double cap, mass;
    vec a;  // cells of each unknown in the row
  };
  struct limit {
    bool is_row;
    size_t index;  // row of rows_, or unknown
  };

  // Sets that rows without free cells settle, in rounds until none is left to settle.
  bool settle_pinned() {
    const size_t n = c_->count.size();
    pinned_.assign(n, 0);
    for (bool changed = true; changed;) {
      changed = false;
      for (const auto& r : c_->rows) {
        if (r.has_free) continue;
        double rest = 1.0 - r.fix;
        int32_t open = -1, cells = 0, unsettled = 0;
        for (const auto& [s, m] : r.cells) {
          if (pinned_[static_cast<size_t>(s)] != 0) {
            rest -= m * c_->value[static_cast<size_t>(s)];
          } else {
            open = s;
            cells = m;
            ++unsettled;
          }
        }
        if (unsettled != 1) continue;
        const double v = rest / cells;
        if (!(v >= 0.0)) return false;
        c_->value[static_cast<size_t>(open)] = v;
        pinned_[static_cast<size_t>(open)] = 1;
        changed = true;
      }
    }
    return true;
  }

  // The unknowns and the rows that hold any, with what the settled sets leave them.
  void build_rows() {
    const size_t n = c_->count.size();
    at_.assign(n, -1);
    for (size_t s = 0; s < n; ++s)
      if (pinned_[s] == 0) {
        at_[s] = static_cast<int32_t>(var_.size());
        var_.push_back(s);
      }
    for (const auto& r : c_->rows) {
      if (rows_.size() <= n_rows_) rows_.emplace_back();
      lim_row& lr = rows_[n_rows_];
      lr.k = kind::logged;
      lr.cap = 1.0 - r.fix;
      lr.mass = 0.0;
      lr.a.assign(var_.size(), 0.0);
      bool any = false;
      for (const auto& [s, m] : r.cells) {
        if (at_[static_cast<size_t>(s)] < 0) {
          lr.cap -= m * c_->value[static_cast<size_t>(s)];
        } else {
          lr.a[static_cast<size_t>(at_[static_cast<size_t>(s)])] += m;
          any = true;
        }
      }
      if (!any) continue;
      if (!r.has_free) lr.k = kind::closed;
      else if (r.free_mass > 0.0 && lr.cap > 0.0) lr.mass = r.free_mass;
      else lr.k = kind::open;
      scale_ += lr.mass;
      ++n_rows_;
    }
    for (size_t j : var_) scale_ += c_->count[j];
  }

  double count(size_t j) const { return c_->count[var_[j]]; }

  double slack(const lim_row& r, const vec& x) const {
    double s = r.cap;
    for (size_t j = 0; j < x.size(); ++j) s -= r.a[j] * x[j];
    return s;
  }

  // f at x; -infinity outside the log terms' domain.
  double objective(const vec& x) const {
    double f = 0.0;
    for (size_t j = 0; j < x.size(); ++j) {
      if (!(count(j) > 0.0)) continue;
      if (!(x[j] > 0.0)) return -std::numeric_limits<double>::infinity();
      f += count(j) * std::log(x[j]);
    }
    for (const lim_row& r : rows()) {
      if (r.k != kind::logged) continue;
      const double s = slack(r, x);
      if (!(s > 0.0)) return -std::numeric_limits<double>::infinity();
      f += r.mass * std::log(s);
    }
    return f;
  }

  void gradient(const vec& x, vec& g) const {
    g.assign(x.size(), 0.0);
    for (size_t j = 0; j < x.size(); ++j)
      if (count(j) > 0.0) g[j] = count(j) / x[j];
    for (const lim_row& r : rows()) {
      if (r.k != kind::logged) continue;
      const double w = r.mass / slack(r, x);
      for (size_t j = 0; j < x.size(); ++j) g[j] -= w * r.a[j];
    }
  }

  double along(const vec& x, const vec& d) {
    gradient(x, ga_);
    double s = 0.0;
    for (size_t j = 0; j < x.size(); ++j) s += ga_[j] * d[j];
    return s;
  }

  // Whether x meets every limit and lies inside the log terms.
  bool feasible(const vec& x) const {
    for (size_t j = 0; j < x.size(); ++j)
      if (!(count(j) > 0.0 ? x[j] > 0.0 : x[j] >= 0.0)) return false;
    for (const lim_row& r : rows()) {
      const double s = slack(r, x);
      if (r.k == kind::logged ? !(s > 0.0) : r.k == kind::open ? !(s >= -kFilled)
                                                                : !(std::fabs(s) <= kFilled))
        return false;
    }
    return true;
  }

  void limit_vector(const limit& l, vec& v) const {
    if (l.is_row) {
      v = rows_[l.index].a;
      return;
    }
    v.assign(var_.size(), 0.0);
    v[l.index] = -1.0;
  }
  double limit_gap(const limit& l, const vec& x) const {
    return l.is_row ? slack(rows_[l.index], x) : x[l.index];
  }

  // Takes l into the active set unless its vector lies in the span of those already there.
  void hold(const limit& l) {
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
  void release(size_t i) {
    held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(i));
    keep_ = held_;
    held_.clear();
    n_basis_ = 0;
    for (const limit& l : keep_) hold(l);
  }

  // A start inside every log term that meets the limits: the previous values where they do, or
  // a point part way from them to one well inside every row. Without rows of no free cell
  // among the unknowns, half the room of the tightest row for each set is such a point; with
  // them, the values of the largest least margin, which meet those rows to rounding.
  bool find_start() {
    const size_t k = var_.size();
    vec& old = old_;
    vec& mid = mid_;
    old.resize(k);
    mid.assign(k, 0.0);
    for (size_t j = 0; j < k; ++j) old[j] = c_->value[var_[j]];
    if (std::any_of(rows().begin(), rows().end(), [](const lim_row& r) { return r.k == kind::closed; })) {
      std::vector<lp_row> lp;
      for (const lim_row& r : rows()) lp.push_back({r.a, r.cap, r.k == kind::closed});
      strictly_feasible(lp, k, &mid);
    } else {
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
    }
    for (double theta : {0.0, 1e-3, 0.1, 0.5, 1.0}) {
      vec& x = xs_;
      x.resize(k);
      for (size_t j = 0; j < k; ++j) x[j] = (1.0 - theta) * old[j] + theta * mid[j];
      if (theta < 1.0 && !std::all_of(old.begin(), old.end(), [](double v) { return std::isfinite(v); }))
        continue;
      if (!feasible(x)) continue;
      x_ = x;
      for (size_t r = 0; r < n_rows_; ++r)
        if (rows_[r].k == kind::closed) hold({true, r});
      for (size_t r = 0; r < n_rows_; ++r)
        if (rows_[r].k == kind::open && slack(rows_[r], x_) <= kFilled) hold({true, r});
      for (size_t j = 0; j < k; ++j)
        if (!(count(j) > 0.0) && x_[j] <= 0.0) {
          x_[j] = 0.0;
          hold({false, j});
        }
      return true;
    }
    return false;
  }

  // The Newton step on the active set (d, in x's units) and the limits' multipliers. The
  // unknowns are scaled by x, f by its total count and each limit to a largest entry of 1, so
  // that the pivots compare.
  bool newton(vec& d, vec& mult) {
    const size_t k = var_.size(), m = held_.size(), n = k + m;
    const double unit = scale_ > 0.0 ? scale_ : 1.0;
    vec &sc = sc_, &rho = rho_, &g = g_, &kk = kk_, &r = r_, &z = z_, &a = lv_;
    sc.resize(k);
    rho.assign(m, 1.0);
    for (size_t j = 0; j < k; ++j) sc[j] = x_[j] > 0.0 ? x_[j] : 1.0;
    gradient(x_, g);
    kk.assign(n * n, 0.0);
    r.assign(n, 0.0);
    for (size_t j = 0; j < k; ++j) {
      r[j] = -g[j] * sc[j] / unit;
      if (count(j) > 0.0) kk[j * n + j] = -count(j) / unit;  // -N / x^2, scaled by x twice
    }
    for (const lim_row& row : rows()) {
      if (row.k != kind::logged) continue;
      const double s = slack(row, x_), w = row.mass / (s * s) / unit;
      for (size_t i = 0; i < k; ++i)
        for (size_t j = 0; j < k; ++j) kk[i * n + j] -= w * row.a[i] * row.a[j] * sc[i] * sc[j];
    }
    for (size_t i = 0; i < m; ++i) {
      limit_vector(held_[i], a);
      double top = 0.0;
      for (size_t j = 0; j < k; ++j) top = std::max(top, std::fabs(a[j] * sc[j]));
      rho[i] = top > 0.0 ? top : 1.0;
      for (size_t j = 0; j < k; ++j) kk[(k + i) * n + j] = kk[j * n + k + i] = a[j] * sc[j] / rho[i];
      r[k + i] = limit_gap(held_[i], x_) / rho[i];
    }
    z = r;
    kw_ = kk;
    if (!solve_dense(kw_, z, n)) {
      // A set of no count in no row with free mass leaves f flat along it; a touch of curvature
      // picks the step that moves it least.
      for (size_t j = 0; j < k; ++j) kk[j * n + j] -= 1e-10;
      z = r;
      if (!solve_dense(kk, z, n)) return false;
    }
    d.assign(k, 0.0);
    for (size_t j = 0; j < k; ++j) d[j] = z[j] * sc[j];
    mult.assign(m, 0.0);
    for (size_t i = 0; i < m; ++i) mult[i] = z[k + i] * unit / rho[i];
    return true;
  }

  // Largest relative move of a value along d.
  double relative(const vec& d) const {
    double s = 0.0;
    for (size_t j = 0; j < d.size(); ++j) s = std::max(s, std::fabs(d[j]) / (x_[j] > 0.0 ? x_[j] : 1.0));
    return s;
  }

  set_solve_status climb();
  // Goes along d as far as the limits not held allow where f does not fall; false where no
  // step does.
  bool line_search(const vec& d, double rel);

  // Rows with free mass whose room is within rounding of 0 become rows held full; false if none.
  bool hold_filled_rows() {
    bool any = false;
    for (size_t r = 0; r < n_rows_; ++r) {
      lim_row& row = rows_[r];
      if (row.k != kind::logged || slack(row, x_) > 64.0 * kEps * std::max(row.cap, 1.0)) continue;
      row.k = kind::open;
      row.mass = 0.0;
      hold({true, r});
      any = true;
    }
    return any;
  }

  // Moves to y, with the sets held at 0 exactly there.
  void take(const vec& y) {
    x_ = y;
    for (const limit& l : held_)
      if (!l.is_row) x_[l.index] = 0.0;
  }

  void write_back() {
    for (size_t j = 0; j < var_.size(); ++j) c_->value[var_[j]] = x_[j];
  }

  std::span<lim_row> rows() { return {rows_.data(), n_rows_}; }
  std::span<const lim_row> rows() const { return {rows_.data(), n_rows_}; }

  cross_component* c_ = nullptr;
  std::vector<char> pinned_;
  std::vector<int32_t> at_;
  std::vector<size_t> var_;
  std::vector<lim_row> rows_;  // the first n_rows_ in use
  size_t n_rows_ = 0;
  double scale_ = 0.0;
  vec x_;
  std::vector<limit> held_, keep_;
  std::vector<vec> basis_;  // the first n_basis_ in use
  size_t n_basis_ = 0;
  // Work of the steps.
  vec g_, ga_, lv_, sc_, rho_, kk_, kw_, r_, z_, d_, mult_, y_, old_, mid_, xs_;
};

bool cross_solver::impl::line_search(const vec& d, double rel) {
  const size_t k = var_.size();
  double top = 1.0;
  limit block{false, 0};
  bool blocked = false;
  auto is_held = [&](const limit& l) {
    return std::any_of(held_.begin(), held_.end(),
                       [&](const limit& h) { return h.is_row == l.is_row && h.index == l.index; });
  };
  for (size_t r = 0; r < n_rows_; ++r) {
    if (rows_[r].k != kind::open || is_held({true, r})) continue;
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
  const double f0 = objective(x_), slope = along(x_, d);
  vec& y = y_;
  y.resize(k);
  for (double a = top; a > 0.0 || (a == 0.0 && blocked); a *= 0.5) {
    for (size_t j = 0; j < k; ++j) y[j] = x_[j] + a * d[j];
    const double f = objective(y);
    if (f > -std::numeric_limits<double>::infinity() &&
        (a == 0.0 || along(y, d) >= 0.0 || f >= f0 + 1e-4 * a * slope ||
         (a * rel <= kNewtonRegion && f >= f0))) {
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

set_solve_status cross_solver::impl::climb() {
  vec &d = d_, &mult = mult_;
  for (int step = 0; step < kMaxSteps; ++step) {
    if (!newton(d, mult)) return set_solve_status::short_of_max;
    const double rel = relative(d);
    if (rel > kDoneStep) {
      // A row filled to its last bits cannot show its room again after a step along it: it
      // is held full instead, its log term being as flat as rounding lets it be.
      if (!line_search(d, rel) && !hold_filled_rows()) return set_solve_status::short_of_max;
      continue;
    }
    // At the maximum on the active set: take the last sliver (f changes by less than its
    // rounding there), then let go of the limit whose multiplier is most clearly of the wrong
    // sign, if any.
    vec& y = y_;
    y.resize(x_.size());
    for (size_t j = 0; j < y.size(); ++j) y[j] = x_[j] + d[j];
    if (feasible(y)) take(y);
    size_t worst = held_.size();
    double most = 1e-9 * (scale_ + 1.0);
    for (size_t i = 0; i < held_.size(); ++i) {
      const limit& l = held_[i];
      if (l.is_row && rows_[l.index].k == kind::closed) continue;
      if (mult[i] > most) most = mult[i], worst = i;
    }
    if (worst == held_.size()) return set_solve_status::converged;
    release(worst);
  }
  return set_solve_status::short_of_max;
}

cross_solver::cross_solver() : p_(std::make_unique<impl>()) {}
cross_solver::~cross_solver() = default;
void cross_solver::reserve(size_t sets, size_t rows) { p_->reserve(sets, rows); }
set_solve_status cross_solver::maximise(cross_component& c) { return p_->run(c); }

set_solve_status maximise_component(cross_component& c) {
  cross_solver s;
  return s.maximise(c);
}

void cross_sets_scratch::reserve(size_t sets, size_t rows, size_t comp_sets, size_t comp_rows,
                                 size_t row_sets) {
  n.reserve(sets);
  t.reserve(sets);
  local.reserve(sets);
  d.reserve(rows);
  zero_free.reserve(rows);
  comp.count.reserve(comp_sets);
  comp.value.reserve(comp_sets);
  if (comp.rows.size() < comp_rows) comp.rows.resize(comp_rows);
  for (cross_component::row& r : comp.rows) r.cells.reserve(row_sets);
  solver.reserve(comp_sets, comp_rows);
}

}  // namespace zoq::estimation
