// The boundary of the fitted maximum, for the standard errors. An item-response probability
// whose maximum lies at 0 is approached by the EM geometrically at best, often far more slowly,
// so where a fit stops says little about which estimates belong on the boundary. The KKT
// condition of the maximum does: with the probability at 0 and every other estimate at its
// maximum, the slope of what the fit maximises as it leaves 0 (one more EM step's factor on it
// with its row's count) is at most 0 exactly when 0 is its maximum. So the probabilities heading
// for 0 are set there, the others iterated on to the maximum they then have, and each such
// probability is kept at 0 only when that slope confirms it, by the rule and the probe the EM's
// stop reads (boundary.h); a small probability whose maximum is inside, however small, is not
// held. The standard errors are computed at that point. The settle costs what it needs: nothing
// without a probability below 1e-2, a look at the fitted posteriors for the ones heading down,
// short runs for those whose factor is plainly above 1, and rounds after the first from the
// last settled point. A fit stopped short of its maximum (at MAXITER) is not settled.
#include <algorithm>
#include <cmath>
#include <map>
#include <utility>
#include <vector>

#include "core/estimation/boundary.h"
#include "core/estimation/em.h"
#include "core/estimation/fit_steps.h"
#include "core/estimation/objective.h"
#include "core/estimation/stderr/internal.h"
#include "core/estimation/stderr/stderr.h"
#include "core/storage/typed_allocation.h"

namespace zoq::estimation {

namespace {

// A probability below this that the EM is still lowering heads for the boundary as far as the
// first look goes; the factor at 0 decides.
constexpr double kHeading = 1e-2;
// Largest absolute change at which the iterations towards the maximum with the boundary fixed
// stop.
constexpr double kSettled = 1e-10;
// Before the others have settled, the factors are looked at after each of two short runs of
// this many iterations. A cell whose maximum is inside has a factor well above 1 from the
// start, and it changes as the others move, by less and less: a factor that stays above
// 1 + kClear with kSafety times its remaining change to spare sends its cell back at once.
// The remaining change is judged by how the largest change shrank between the runs, and not
// at all when that shrank by less than kShrinking.
constexpr int32_t kShortRun = 16;
constexpr double kClear = 1e-2;
constexpr double kSafety = 4.0;
constexpr double kShrinking = 0.95;
// Rounds of setting cells to 0 and checking them. Each round but the last adds or sends back a
// cell; a cell sent back returns at most once (when 0 is its maximum after all, once the cells
// it was sent back beside have moved); real fits need two or three.
constexpr int kRounds = 16;

using dynamic_allocation::copy_array;
using dynamic_allocation::copy_field;

using stderr_detail::rho_cell;

// The groups whose rows are their own: only the first when rho is held equal across them.
int32_t row_groups(const mlworkspace& w) {
  return static_cast<bool>(w.rho_equal_across_strata) && w.nstr > 1 ? 1 : w.nstr;
}

// Sets cell (j, c, r) of group g (of every group when the rows are shared) to v, taking the
// difference from the row's largest other cell.
void set_cell(mlworkspace& w, int32_t j, int32_t c, int32_t r, int32_t g, double v) {
  const bool shared = row_groups(w) == 1 && w.nstr > 1;
  for (int32_t h = shared ? 1 : g; h <= (shared ? w.nstr : g); ++h) {
    int32_t big = 0;
    for (int32_t k = 1; k <= w.nrc(j); ++k)
      if (k != r && (big == 0 || w.new_rho(j, c, k, h) > w.new_rho(j, c, big, h))) big = k;
    if (big != 0) w.new_rho(j, c, big, h) += w.new_rho(j, c, r, h) - v;
    w.new_rho(j, c, r, h) = v;
  }
}

struct cell {
  int32_t j, c, r, g;
};

}  // namespace

namespace {

// The fitted state's fields, each with the workspace's it keeps, for both directions:
// pair(workspace field, state field) is called on each in turn until one fails.
template <class W, class S, class Pair>
bool each_fitted_field(W& w, S& s, const Pair& pair) {
  return pair(w.new_rho, s.new_rho) && pair(w.old_rho, s.old_rho) &&
         pair(w.new_gamma, s.new_gamma) && pair(w.old_gamma, s.old_gamma) &&
         pair(w.new_beta, s.new_beta) && pair(w.old_beta, s.old_beta) &&
         pair(w.gamma_by_kase.rows(), s.gamma_by_kase) && pair(w.post_cls, s.post_cls) &&
         pair(w.prior_post_cls, s.prior_post_cls) && pair(w.loglik, s.loglik) &&
         pair(w.max_abs_diff, s.max_abs_diff) && pair(w.mean_abs_diff, s.mean_abs_diff) &&
         pair(w.iter, s.iter);
}

}  // namespace

int32_t save_fitted_state(const mlworkspace& w, fitted_state_type& s, error_type& err) {
  const auto keep = [&](const auto& work, auto& state) { return copy_field(work, state, err); };
  return each_fitted_field(w, s, keep) ? 0 : -1;
}

int32_t restore_fitted_state(mlworkspace& w, const fitted_state_type& s, error_type& err) {
  const auto put_back = [&](auto& work, const auto& state) { return copy_field(state, work, err); };
  return each_fitted_field(w, s, put_back) ? 0 : -1;
}

namespace {

class settle_run {
 public:
  settle_run(mlworkspace& w, const fitted_state_type& fitted, error_type& err)
      : w_(w), fitted_(fitted), err_(err) {}

  // Leaves the workspace at the settled point when `moved`, elsewhere otherwise. A round starts
  // from the last settled point (the fitted estimates at first), with the cells sent back since
  // at their fitted values, so that a cell wrongly set to 0 for a while leaves no trace in the
  // maximum found. `reached` is false where the rounds or the iterations towards the maximum
  // ran out: the cells kept on the boundary are then not all confirmed.
  int32_t run(bool& moved, bool& reached) {
    moved = false;
    reached = true;
    on_.assign(static_cast<size_t>(w_.new_rho.size()), 0);
    inside_.assign(on_.size(), 0);
    rejoined_.assign(on_.size(), 0);
    find_units();
    if (save_fitted_state(w_, start_, err_) != 0) return -1;
    std::vector<cell> add;
    if (!any_small()) return 0;
    if (first_look(add) != 0) return -1;
    if (add.empty()) return 0;
    bool done = false;
    for (int round = 0; round < kRounds && !done; ++round) {
      for (const cell& x : add) mark(on_, x, 1);
      bool released = false;
      if (settle_round(released) != 0) return -1;
      if (!any_on()) {
        // Every cell left: the fit's own estimates are the maximum again, where a cell sent back
        // beside the others, or one that waited for them, may still belong on the boundary.
        if (restore_fitted_state(w_, fitted_, err_) != 0 ||
            save_fitted_state(w_, start_, err_) != 0 || next_step(add) != 0)
          return -1;
        if (add.empty()) return 0;
        continue;
      }
      if (next_step(add) != 0) return -1;
      done = add.empty() && !released;
    }
    // Out of rounds: the cells kept so far, at the maximum of the others.
    if (!done && (restart() != 0 || settle(w_.maxiter) != 0)) return -1;
    moved = true;
    reached = done && reached_;
    // The estimates' last E-step, as the fit leaves it.
    if (copy_new_to_old(w_, err_) != 0) return -1;
    if (gamma_rows_for_estep(w_, err_) != 0) return -1;
    return estep(w_, err_);
  }

  const std::vector<char>& cells() const { return on_; }

 private:
  int32_t step() {
    return em_iteration(w_, err_, w_.iter + 1);
  }

  // The rho M-step from the fitted posteriors is the step one more EM iteration would take; the
  // cells it finds heading for the boundary into `add`.
  int32_t first_look(std::vector<cell>& add) {
    const std::vector<double> before(w_.new_rho.data(), w_.new_rho.data() + w_.new_rho.size());
    if (copy_new_to_old(w_, err_) != 0 || mstep_rho(w_, err_) != 0) return -1;
    add = possible(heading(before), before);
    return 0;
  }

  // One EM step; the cells it finds heading for the boundary into `add`, with the cells sent
  // back that rejoin.
  int32_t next_step(std::vector<cell>& add) {
    const std::vector<double> before(w_.new_rho.data(), w_.new_rho.data() + w_.new_rho.size());
    if (step() != 0) return -1;
    std::vector<cell> heads = heading(before);
    if (rejoin(before, heads) != 0) return -1;
    add = possible(std::move(heads), before);
    return 0;
  }

  // A cell is sent back by its factor at a maximum with other cells at 0, some of which may
  // leave later, or while they still move: once they have settled, a cell sent back that heads
  // down again and whose factor is below 1 there rejoins the candidates in `heads` (once, so the
  // rounds end). Each is probed alone: the others sit at their maximum, which can lie well
  // above 0, and setting them near 0 beside it would change its factor.
  int32_t rejoin(const std::vector<double>& before, std::vector<cell>& heads) {
    std::vector<cell> back;
    each_free([&](const cell& x) {
      const size_t at = index(x);
      if (!inside_[at] || rejoined_[at] || !(before[at] < kHeading) ||
          !(w_.new_rho(x.j, x.c, x.r, x.g) <= before[at]))
        return;
      back.push_back(x);
    });
    if (back.empty()) return 0;
    std::vector<double> factor(on_.size());
    for (const cell& x : back) {
      if (probe(unit(x), factor) != 0) return -1;
      if (!(factor[index(x)] < 1.0)) continue;
      mark(inside_, x, 0);
      mark(rejoined_, x, 1);
      heads.push_back(x);
    }
    return 0;
  }

  // Case i's rows: its group's, or the first group's when the groups share them.
  int32_t case_rows(int64_t i) const { return row_groups(w_) == 1 ? 1 : w_.strata(i); }

  bool at_zero(size_t at) const { return on_[at] != 0 || fitted_.new_rho.data()[at] == 0.0; }

  // A maximum leaves every case some class that can give its answers, so cells that would
  // close a case's last class cannot all be on the boundary. The smallest join first; a cell
  // that would close a last class waits: by the next round one of the cells it meets has left
  // the boundary, or it is not on it.
  std::vector<cell> possible(std::vector<cell> add, const std::vector<double>& before) const {
    const int64_t n = w_.nkase;
    const int32_t nc = w_.nc;
    std::vector<char> closed(static_cast<size_t>(n) * nc, 0);
    std::vector<int32_t> open(static_cast<size_t>(n), 0);
    for (int64_t i = 1; i <= n; ++i) {
      const int32_t g = case_rows(i);
      for (int32_t c = 1; c <= nc; ++c) {
        bool shut = false;
        for (int32_t j = 1; j <= w_.nci && !shut; ++j) {
          const int32_t r = w_.ciy(i, j);
          shut = r > 0 && at_zero(rho_cell(w_, j, c, r, g));
        }
        closed[static_cast<size_t>(i - 1) * nc + (c - 1)] = shut ? 1 : 0;
        open[static_cast<size_t>(i - 1)] += shut ? 0 : 1;
      }
    }
    std::stable_sort(add.begin(), add.end(), [&](const cell& a, const cell& b) {
      return before[index(a)] < before[index(b)];
    });
    std::vector<cell> out;
    std::vector<std::pair<int64_t, int32_t>> meets;  // case, class the unit would close
    std::vector<int32_t> shut;
    for (const cell& x : add) {
      meets.clear();
      bool last = false;
      for (int64_t i = 1; i <= n && !last; ++i) {
        shut.clear();
        for (const cell& y : unit(x))
          if (case_rows(i) == y.g && w_.ciy(i, y.j) == y.r &&
              closed[static_cast<size_t>(i - 1) * nc + (y.c - 1)] == 0 &&
              std::find(shut.begin(), shut.end(), y.c) == shut.end())
            shut.push_back(y.c);
        if (shut.empty()) continue;
        last = open[static_cast<size_t>(i - 1)] <= static_cast<int32_t>(shut.size());
        for (int32_t c : shut) meets.emplace_back(i, c);
      }
      if (last) continue;
      for (const auto& [i, c] : meets) {
        closed[static_cast<size_t>(i - 1) * nc + (c - 1)] = 1;
        --open[static_cast<size_t>(i - 1)];
      }
      out.push_back(x);
    }
    return out;
  }

  bool any_on() const {
    return std::any_of(on_.begin(), on_.end(), [](char v) { return v != 0; });
  }

  // The cells the settle decides go to 0 and leave it in units: a free cell, or the cells of an
  // equality label, which the M-step keeps equal. A unit is named by its first cell.
  void find_units() {
    const std::vector<char> settled = stderr_detail::settled_cells(w_);
    unit_at_.assign(settled.size(), -1);
    units_.clear();
    std::map<int32_t, int32_t> of_label;
    for (int32_t g = 1; g <= row_groups(w_); ++g)
      for (int32_t c = 1; c <= w_.nc; ++c)
        for (int32_t j = 1; j <= w_.nci; ++j)
          for (int32_t r = 1; r <= w_.nrc(j); ++r) {
            const cell x{j, c, r, g};
            if (!settled[index(x)]) continue;
            const int32_t code = w_.rho_restrictions(j, c, r, g);
            const auto next = static_cast<int32_t>(units_.size());
            const int32_t u = code >= 2 ? of_label.emplace(code, next).first->second : next;
            if (u == next) units_.emplace_back();
            units_[static_cast<size_t>(u)].push_back(x);
            unit_at_[index(x)] = u;
          }
  }

  const std::vector<cell>& unit(const cell& x) const {
    return units_[static_cast<size_t>(unit_at_[index(x)])];
  }
  // Sets the flag of every cell of x's unit.
  void mark(std::vector<char>& flags, const cell& x, char v) const {
    for (const cell& y : unit(x)) flags[index(y)] = v;
  }

  // Each unit, by its first cell.
  template <class F>
  void each_free(F&& f) const {
    for (const std::vector<cell>& u : units_) f(u.front());
  }

  // Whether a cell might head for the boundary at all: none below kHeading, no candidates.
  bool any_small() const {
    bool any = false;
    each_free([&](const cell& x) { any = any || w_.new_rho(x.j, x.c, x.r, x.g) < kHeading; });
    return any;
  }

  // Units (by their first cell) neither at 0 nor sent back yet, below kHeading and
  // not raised by the last step (which cannot move one at 0, or lower one at the least
  // subnormal value).
  std::vector<cell> heading(const std::vector<double>& before) const {
    std::vector<cell> out;
    each_free([&](const cell& x) {
      const size_t at = index(x);
      const double was = before[at];
      if (!on_[at] && !inside_[at] && was < kHeading && w_.new_rho(x.j, x.c, x.r, x.g) <= was &&
          !prior_counts(x))
        out.push_back(x);
    });
    return out;
  }

  // A cell its prior gives a pseudo-count is never at 0 at the maximum, where the log prior
  // falls without bound: its maximum may lie below kProbe, where a probe would read it falling.
  bool prior_counts(const cell& x) const {
    return static_cast<bool>(w_.use_rho_prior) &&
           w_.rho_prior_ess(x.j, x.c, x.g) * w_.rho_prior(x.j, x.c, x.r, x.g) > 0.0;
  }

  template <class F>
  void each_on(F&& f) const {
    for (int32_t g = 1; g <= row_groups(w_); ++g)
      for (int32_t c = 1; c <= w_.nc; ++c)
        for (int32_t j = 1; j <= w_.nci; ++j)
          for (int32_t r = 1; r <= w_.nrc(j); ++r)
            if (on_[rho_cell(w_, j, c, r, g)]) f(cell{j, c, r, g});
  }

  // One round: from the fitted estimates with the cells on at 0, two short runs with the
  // factors looked at after each; a cell whose factor is clearly above 1 leaves, and the round
  // starts again without it. Then the others iterate on to their maximum, where the factor
  // decides the cells still on.
  int32_t settle_round(bool& released) {
    std::vector<double> first(on_.size()), second(on_.size());
    for (bool left = true; left;) {
      if (restart() != 0 || settle(kShortRun) != 0) return -1;
      const double change = w_.max_abs_diff;
      if (probe(first) != 0 || settle(kShortRun) != 0) return -1;
      const double shrink = w_.max_abs_diff / change;
      if (probe(second) != 0) return -1;
      left = send_back([&](size_t at) { return clear(first[at], second[at], shrink); });
      released = released || left;
      if (!any_on()) return 0;
    }
    std::vector<double> slope(on_.size());
    if (settle(w_.maxiter) != 0 || probe(second, &slope) != 0 ||
        save_fitted_state(w_, start_, err_) != 0)
      return -1;
    // Those flat at kProbe by their slope at 0 itself, as the EM's stop reads it.
    const double flat = boundary::flat_of(w_.loglik);
    std::vector<cell> level;
    each_free([&](const cell& x) {
      if (on_[index(x)] && !boundary::rises(slope[index(x)], flat))
        level.insert(level.end(), unit(x).begin(), unit(x).end());
    });
    if (!level.empty() && probe(level, second, &slope, boundary::kDeepProbe) != 0) return -1;
    released =
        send_back([&](size_t at) { return boundary::rises(slope[at], flat); }) || released;
    return 0;
  }

  // A factor clearly above 1 while the others still move: it moved from `a` to `b` over a short
  // run in which the largest change shrank by `shrink`; were the rest of its way to shrink alike,
  // it would still end above 1 + kClear with kSafety times that rest to spare.
  static bool clear(double a, double b, double shrink) {
    if (!(shrink < kShrinking)) return false;
    const double rest = std::fabs(a - b) * shrink / (1.0 - shrink);
    return b - kSafety * rest > 1.0 + kClear;
  }

  // Back to where the round starts: the last settled point (the fitted estimates at first), with
  // the cells sent back since at their fitted values.
  int32_t restart() {
    if (restore_fitted_state(w_, start_, err_) != 0) return -1;
    for (const std::vector<cell>& u : units_)
      for (const cell& x : u) {
        const size_t at = index(x);
        if (inside_[at] && start_.new_rho.data()[at] == 0.0)
          set_cell(w_, x.j, x.c, x.r, x.g, fitted_.new_rho.data()[at]);
      }
    return 0;
  }

  // The boundary cells at 0 and the others iterated towards their maximum: at most `limit`
  // iterations; a run to MAXITER notes whether it got there.
  int32_t settle(int32_t limit) {
    each_on([&](const cell& x) { set_cell(w_, x.j, x.c, x.r, x.g, 0.0); });
    bool there = false;
    for (int32_t k = 0; k < limit && !there; ++k) {
      if (step() != 0) return -1;
      there = !(w_.max_abs_diff > kSettled);
    }
    if (limit == w_.maxiter) reached_ = there;
    return 0;
  }

  // The factor of one EM step on each boundary cell at 0 (probed just above it), by cell, and
  // with `slope` the slope of what the fit maximises as it leaves 0 (boundary.h); the workspace
  // is left where it was.
  int32_t probe(std::vector<double>& factor, std::vector<double>* slope = nullptr) {
    std::vector<cell> on;
    each_on([&](const cell& x) { on.push_back(x); });
    return probe(on, factor, slope);
  }
  int32_t probe(const std::vector<cell>& cells, std::vector<double>& factor,
                std::vector<double>* slope = nullptr, double level = boundary::kProbe) {
    fitted_state_type here;
    if (save_fitted_state(w_, here, err_) != 0) return -1;
    for (const cell& x : cells) set_cell(w_, x.j, x.c, x.r, x.g, level);
    if (step() != 0) return -1;
    for (const cell& x : cells) {
      const double now = w_.new_rho(x.j, x.c, x.r, x.g);
      factor[index(x)] = now / level;
      // The row's count is the cell's count over its new value.
      const double count = now > 0.0 ? w_.rho_numerator.data()[index(x)] / now : 0.0;
      if (slope != nullptr) (*slope)[index(x)] = boundary::slope(factor[index(x)], count, level);
    }
    return restore_fitted_state(w_, here, err_);
  }

  // The cells on for which `leaves` holds leave the boundary for good; whether any did.
  template <class F>
  bool send_back(F&& leaves) {
    bool any = false;
    each_free([&](const cell& x) {
      const size_t at = index(x);
      if (!on_[at] || !leaves(at)) return;
      mark(on_, x, 0);
      mark(inside_, x, 1);
      any = true;
    });
    return any;
  }

  mlworkspace& w_;
  const fitted_state_type& fitted_;
  error_type& err_;
  size_t index(const cell& x) const { return rho_cell(w_, x.j, x.c, x.r, x.g); }

  std::vector<char> on_;      // rho cells (shape of new_rho) at 0
  std::vector<char> inside_;  // cells sent back: 0 is not their maximum
  std::vector<char> rejoined_;  // cells sent back that have joined again
  std::vector<std::vector<cell>> units_;
  std::vector<int32_t> unit_at_;  // unit of each cell (shape of new_rho), -1 none
  fitted_state_type start_;   // where a round starts: the last settled point
  bool reached_ = true;       // the last run to MAXITER got to its maximum
};

// The free values below kHeldBelow that the rounds leave alone, probed at 0 as the EM's stop
// probes one: each set to kProbe, one EM iteration, and the slope its factor and count give
// says whether 0 is its maximum (boundary::held reads the verdict); the workspace is left as it
// was. Class sizes first, as whether a class has members decides which rows the rounds cover;
// then the free cells and labels of the rows they do not (rows with fixed values). A label's
// cells (or class sizes) hold one value and are probed together, at kProbe all at once: the
// M-step moves them as one, and its factor on them is the slope along the label.
class small_value_probe {
 public:
  small_value_probe(mlworkspace& w, error_type& err) : w_(w), err_(err) {}

  int32_t run() {
    flat_ = boundary::flat_of(w_.loglik);
    w_.probed_gamma.assign(static_cast<size_t>(w_.new_gamma.size()), boundary::kUnprobed);
    w_.probed_rho.assign(static_cast<size_t>(w_.new_rho.size()), boundary::kUnprobed);
    if (pass(boundary::kProbe) != 0) return -1;
    // The values flat at kProbe, at kDeepProbe: the slope at 0 itself, as the EM's stop reads
    // it, where a maximum lies near or below kProbe.
    return pass(boundary::kDeepProbe);
  }

 private:
  // The small values at `level`; at a level below kProbe only those kProbe found at 0.
  bool candidate(double value, char verdict) const {
    return level_ == boundary::kProbe ? small(value) : verdict == boundary::kProbedAtZero;
  }

  int32_t pass(double level) {
    level_ = level;
    std::vector<std::pair<int32_t, int32_t>> classes;
    for (int32_t g = 1; g <= w_.nstr && w_.ncov <= 0 && w_.nc >= 2; ++g)
      for (int32_t c = 1; c <= w_.nc; ++c)
        if (w_.gamma_restrictions(c, g) >= 1 &&
            candidate(w_.new_gamma(c, g), w_.probed_gamma[stderr_detail::gamma_cell(w_, c, g)]))
          classes.emplace_back(c, g);
    // A label's classes go together, where each has a free class to take room from.
    std::vector<int32_t> unplaced;
    for (const auto& [c, g] : classes)
      if (w_.gamma_restrictions(c, g) >= 2 && donor(c, g) == 0)
        unplaced.push_back(w_.gamma_restrictions(c, g));
    classes.erase(std::remove_if(classes.begin(), classes.end(),
                                 [&](const std::pair<int32_t, int32_t>& x) {
                                   return std::count(unplaced.begin(), unplaced.end(),
                                                     w_.gamma_restrictions(x.first, x.second)) > 0;
                                 }),
                  classes.end());
    const auto set_classes = [&] {
      for (const auto& [c, g] : classes) set_class(c, g);
    };
    const auto read_classes = [&] {
      for (const auto& [c, g] : classes) {
        const double now = w_.new_gamma(c, g);
        const double count = now > 0.0 ? w_.gamma_numerator(c, g) * group_size(w_, g) / now : 0.0;
        w_.probed_gamma[stderr_detail::gamma_cell(w_, c, g)] = verdict(now, count);
      }
    };
    if (!classes.empty() && probe(set_classes, read_classes) != 0) return -1;
    if (w_.ncov > 0 && w_.nc >= 2 && probe_predicted_classes() != 0) return -1;
    const std::vector<char> settled = stderr_detail::settled_cells(w_);
    std::vector<cell> cells;
    for (int32_t g = 1; g <= row_groups(w_); ++g)
      for (int32_t c = 1; c <= w_.nc; ++c)
        for (int32_t j = 1; j <= w_.nci; ++j)
          for (int32_t r = 1; r <= w_.nrc(j); ++r)
            if (w_.rho_restrictions(j, c, r, g) >= 1 && !settled[rho_cell(w_, j, c, r, g)] &&
                candidate(w_.new_rho(j, c, r, g), w_.probed_rho[rho_cell(w_, j, c, r, g)]))
              cells.push_back(cell{j, c, r, g});
    const auto set_cells = [&] {
      for (const cell& x : cells) set_cell(w_, x.j, x.c, x.r, x.g, level_);
    };
    const auto read_cells = [&] {
      for (const cell& x : cells) {
        const size_t at = rho_cell(w_, x.j, x.c, x.r, x.g);
        const double now = w_.new_rho.data()[at];
        const char v = verdict(now, now > 0.0 ? w_.rho_numerator.data()[at] / now : 0.0);
        // Rows the groups share: every group's copy has the first's verdict.
        for (int32_t h = x.g; h <= (row_groups(w_) == 1 ? w_.nstr : x.g); ++h)
          w_.probed_rho[rho_cell(w_, x.j, x.c, x.r, h)] = v;
      }
    };
    return cells.empty() ? 0 : probe(set_cells, read_cells);
  }

  static bool small(double x) { return x > 0.0 && boundary::held_by_value(x); }
  char verdict(double now, double count) const {
    return boundary::rises(boundary::slope(now / level_, count, level_), flat_)
               ? boundary::kProbedInside
               : boundary::kProbedAtZero;
  }
  // Class c of group g at kProbe, the largest other free class giving or taking the difference.
  void set_class(int32_t c, int32_t g) {
    const int32_t big = donor(c, g);
    if (big == 0) return;
    w_.new_gamma(big, g) += w_.new_gamma(c, g) - level_;
    w_.new_gamma(c, g) = level_;
  }
  // The largest free class of group g but c (0 where there is none).
  int32_t donor(int32_t c, int32_t g) const {
    int32_t big = 0;
    for (int32_t k = 1; k <= w_.nc; ++k)
      if (k != c && w_.gamma_restrictions(k, g) == 1 &&
          (big == 0 || w_.new_gamma(k, g) > w_.new_gamma(big, g)))
        big = k;
    return big;
  }
  template <class Set, class Read>
  int32_t probe(const Set& set, const Read& read) {
    fitted_state_type here;
    if (save_fitted_state(w_, here, err_) != 0) return -1;
    set();
    if (gamma_rows_for_estep(w_, err_) != 0 || em_iteration(w_, err_, w_.iter + 1) != 0) return -1;
    read();
    return restore_fitted_state(w_, here, err_);
  }

  // Class sizes that covariates predict have no factor of their own in the EM: each small one
  // is probed by shifting the class's intercept, which multiplies every case's odds of the
  // class, to where its share of the group is kProbe; one E-step there, and the class's
  // posteriors over its probabilities, summed over the group's cases, are the factor of the
  // step that moves it in (a small class's probabilities scale alike), its count the group's.
  int32_t probe_predicted_classes() {
    for (int32_t g = 1; g <= w_.nstr; ++g)
      for (int32_t c = 1; c <= w_.nc; ++c) {
        if (w_.gamma_restrictions(c, g) != 1) continue;
        double share = 0.0, count = 0.0;
        for (int64_t i = 1; i <= w_.nkase; ++i)
          if (w_.strata(i) == g) {
            share += weight(i) * w_.class_prob(i, c);
            count += weight(i);
          }
        if (!(count > 0.0) ||
            !candidate(share / count, w_.probed_gamma[stderr_detail::gamma_cell(w_, c, g)]))
          continue;
        const double odds = level_ / (share / count);
        fitted_state_type here;
        if (save_fitted_state(w_, here, err_) != 0) return -1;
        double prior = 0.0;
        for (int64_t i = 1; i <= w_.nkase; ++i) {
          if (w_.strata(i) != g) continue;
          const double p = w_.gamma_by_kase(i, c), rest = 1.0 - p + odds * p;
          for (int32_t k = 1; k <= w_.nc; ++k) w_.gamma_by_kase(i, k) /= rest;
          w_.gamma_by_kase(i, c) = odds * p / rest;
          prior += weight(i) * w_.gamma_by_kase(i, c);
        }
        if (estep(w_, err_) != 0) return -1;
        double post = 0.0;
        for (int64_t i = 1; i <= w_.nkase; ++i)
          if (w_.strata(i) == g) post += weight(i) * w_.post_cls(i, c);
        const double level = prior / count;
        w_.probed_gamma[stderr_detail::gamma_cell(w_, c, g)] =
            boundary::rises(boundary::slope(post / prior, count, level), flat_)
                ? boundary::kProbedInside
                : boundary::kProbedAtZero;
        if (restore_fitted_state(w_, here, err_) != 0) return -1;
      }
    return 0;
  }
  double weight(int64_t i) const { return cases_weighted(w_) ? w_.combined_weight(i) : 1.0; }

  mlworkspace& w_;
  error_type& err_;
  double level_ = boundary::kProbe;  // where the pass probes
  double flat_ = 0.0;                // boundary::flat_of the log-likelihood at the fitted point
};

}  // namespace

int32_t run_settle_boundary(mlworkspace& work, const fitted_state_type& fitted, bool& moved,
                            bool& reached, error_type& err) {
  work.boundary_cells.clear();
  work.boundary_settled = false;
  work.probed_gamma.clear();
  work.probed_rho.clear();
  moved = false;
  reached = true;
  // A fit stopped short of its maximum gets its standard errors where it stopped.
  if (!static_cast<bool>(work.converged)) return 0;
  if (small_value_probe(work, err).run() != 0) return -1;
  settle_run s(work, fitted, err);
  if (s.run(moved, reached) != 0) return -1;
  release_scratch(work);
  work.boundary_settled = true;
  if (!moved) return 0;
  work.boundary_cells = s.cells();
  // Shared rows: every group's copy of a cell is on the boundary with the first.
  if (static_cast<bool>(work.rho_equal_across_strata) && work.nstr > 1) {
    const size_t per_group = static_cast<size_t>(work.new_rho.size() / work.nstr);
    for (size_t k = per_group; k < work.boundary_cells.size(); ++k)
      work.boundary_cells[k] = work.boundary_cells[k % per_group];
  }
  return 0;
}

}  // namespace zoq::estimation
