// The solver of the sets of one component of rows (cross_sets.h), private to the M-steps: its
// state, kept from one call to the next, and its routines, all in cross_sets.cpp. The Newton
// system and the test of the maximum each work in buffers of their own.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "core/estimation/cross_sets.h"
#include "core/estimation/linear_rows.h"
#include "core/estimation/workspace/equality_sets.h"

namespace zoq::estimation {

// The ascent, with every buffer kept from one call to the next.
struct cross_solver::impl {
  set_solve_status run(cross_component& c, size_t most_pivots);
  void reserve(size_t sets, size_t rows);

 private:
  using vec = std::vector<double>;

  static constexpr int kMaxSteps = 200;
  static constexpr int kStalls = 3;
  // A step that moves no value by more than this fraction of itself ends the ascent on the active
  // set: Newton's next step would be below rounding.
  static constexpr double kDoneStep = 1e-12;
  // Within this relative step the full Newton step is taken wherever f falls by no more than its
  // rounding: f changes by less than that there, and the step is quadratically accurate.
  static constexpr double kNewtonRegion = 1e-7;
  // A row that its sets fill to within this is filled: the load's tolerance.
  static constexpr double kFilled = kSetsAlike;
  // The maximum's test: the gradient left over by the limits held, relative to the counts.
  static constexpr double kKkt = 1e-9;
  // A row of free mass whose room is within this many times its rounding has a gradient known
  // only by its sign and least size.
  static constexpr double kRoundingBand = 1e3;
  static constexpr double kEps = std::numeric_limits<double>::epsilon();

  enum class kind { logged, open, closed };  // D_r > 0; free cells of no mass; no free cell
  struct lim_row {
    kind k;
    double cap, mass;
    vec a;  // cells of each unknown in the row
    // A row of free mass whose room fell within its rounding: held as a limit at its bound, its
    // log term left out while it is (pinned); let go once, it is not pinned again (freed).
    bool pinned = false, freed = false;
    double price = 0.0;  // its multiplier where the test of the maximum took it as a limit
  };
  struct limit {
    bool is_row;
    size_t index;  // row of rows_, or unknown
  };

  double count(size_t j) const { return c_->count[var_[j]]; }
  // Whether a row's log term is in f; whether it is a limit a . x <= cap that no log term guards.
  static bool logs(const lim_row& r) { return r.k == kind::logged && !r.pinned; }
  static bool bounds(const lim_row& r) { return r.k == kind::open || (r.k == kind::logged && r.pinned); }

  double slack(const lim_row& r, const vec& x) const {
    double s = r.cap;
    for (size_t j = 0; j < x.size(); ++j) s -= r.a[j] * x[j];
    return s;
  }
  // What rounding may leave in a row's room at x.
  double noise(const lim_row& r, const vec& x) const {
    double s = std::fabs(r.cap);
    for (size_t j = 0; j < x.size(); ++j) s += std::fabs(r.a[j] * x[j]);
    return 4.0 * kEps * s;
  }

  // The start.
  bool settle_pinned();
  void build_rows();
  void fold_rows();
  bool inner_point(vec& mid);
  bool find_start();
  set_solve_status climb();
  void write_back();

  // f, the Newton system and the line search.
  double objective(const vec& x) const;
  void gradient(const vec& x, vec& g) const;
  double along(const vec& x, const vec& d);
  bool feasible(const vec& x) const;
  void constraint(size_t at, size_t n, const vec& a, double diag, double rhs, double& rho);
  bool newton(vec& d, vec& mult);
  double relative(const vec& d) const;
  double rounding() const;
  bool onto_rounding(const vec& y) const;
  // Goes along d as far as the limits not held allow where f does not fall; false where no
  // step does.
  bool line_search(const vec& d, double rel);
  void take(const vec& y);

  // The active set and the test of the maximum.
  void limit_vector(const limit& l, vec& v) const;
  double limit_gap(const limit& l, const vec& x) const;
  bool is_held(const limit& l) const;
  void hold(const limit& l);
  void release(size_t i);
  bool at_maximum();
  void fit_limits(size_t p, size_t nb);

  // Rows held at their bound, and their rooms.
  void pin_rows();
  bool free_pinned(const vec& mult);
  void write_rooms();

  std::span<lim_row> rows() { return {rows_.data(), n_rows_}; }
  std::span<const lim_row> rows() const { return {rows_.data(), n_rows_}; }

  cross_component* c_ = nullptr;
  std::vector<char> pinned_;
  std::vector<int32_t> home_, fold_;  // each row's lim_row after folding (-1: none); the folding's
  std::vector<int32_t> at_;
  std::vector<size_t> var_;
  vec val_;  // every set's value
  std::vector<lim_row> rows_;  // the first n_rows_ in use
  size_t n_rows_ = 0;
  double scale_ = 0.0;
  vec x_;
  std::vector<limit> held_, keep_;
  std::vector<char> alive_;
  std::vector<vec> basis_;  // the first n_basis_ in use
  size_t n_basis_ = 0;
  // The search for a start inside rows without a free cell: its rows, the first n_rows_ in use.
  std::vector<lp_row> lp_;
  simplex_storage simplex_;
  size_t most_pivots_ = 0;  // this call's
  // Work of the start and the steps: the Newton step and its multipliers, the points tried.
  vec ga_, d_, mult_, y_, old_, mid_, xs_;
  // The Newton system's own: the rows of its log terms, the scales, the system and its solution.
  std::vector<size_t> logged_;
  vec sc_, rho_, kk_, kw_, r_, z_, lv_;
  // The test of the maximum's own: the gradient scaled and its tolerances, the rows near their
  // rounding, the limits' scales and a limit's vector, and the fit of the one by the others.
  struct maximum_test {
    vec sc, g, tol, rho, z;
    std::vector<size_t> near;
    linear_rows::least_squares_fit fit;
  } test_;
};

}  // namespace zoq::estimation
