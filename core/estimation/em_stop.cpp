// The EM's cases of the boundary rule (boundary.h). A free probability x near 0 whose maximum
// lies inside grows by a factor per iteration (at x -> 0 the EM multiplies it by its factor at
// 0), so its absolute change x (f - 1) passes any criterion long before it gets anywhere: the
// largest change says nothing about it. Where the criterion is met, every free probability
// below kNearZero whose factor grows (above 1 + kGrows) withholds convergence: a band nearer 0
// would let through a cell that sits just above it (1.9e-6 growing by 0.2% an iteration, 0.002
// below the maximum), and at the default criterion or a tighter one no cell from kNearZero up
// can grow so and meet the criterion. Such cells are lifted (taking the mass from the largest
// free cell of their row) to the highest of the lift levels at which what the fit maximises
// (objective.h) is higher, and the EM goes on from there; without a rise it goes on from where
// it was. Below kProbe a factor's excess is the slope over the row's count, which a row of many
// expected answers makes tiny: there a value whose slope rises (boundary::rises) is lifted to
// the best level and on along the line (lift_to_best), and the values lifted hold convergence
// back while their slope still rises, climbing with the rest of the model every kRetryAfter
// iterations (climb_watched). A value above 0 whose slope is flat is stationary, however small.
//
// A free probability at exactly 0 is a face the EM's multiplicative step never leaves: its
// numerator is 0 with it (and one below the normal range barely moves). Only RESTRICT= fixes a
// value: every free cell or label at 0, whether START= or the iterations put it there, is
// probed, at the start and wherever the criterion is met and nothing rises: each is set to
// kProbe, one EM iteration runs from there, and its factor with its row's count gives the slope
// along the direction that moves it in, the rest of the model at its maximum. Where one rises,
// convergence is withheld, the probe's iteration counts as one of the fit's, and the cells that
// rose are lifted from the point probed (or the EM goes on from the probe's iteration);
// otherwise everything the last iteration left (estimates, per-case probabilities, posteriors,
// change) is put back to the bit, so that the regression judge and the finish read what they
// would without the probe, and the point is called converged. The same holds with covariates (a
// regression's cells are coefficients, not probabilities at 0: its rows are not probed, while a
// transition row left without a regression is, as without covariates) and with priors (the
// factor is the penalised update's, the slope of what the fit maximises).
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <new>
#include <utility>
#include <vector>

#include "core/estimation/boundary.h"
#include "core/estimation/em.h"
#include "core/estimation/fit_steps.h"
#include "core/estimation/mstep/restricted.h"
#include "core/estimation/objective.h"
#include "core/storage/typed_allocation.h"

namespace zoq::estimation {

namespace {

using dynamic_allocation::copy_field;

using boundary::kMostLifts;
using boundary::kRetryAfter;

// One family of probabilities viewed as flat arrays: rows run along dimension `cat`, a row of
// item j holding lengths(j) cells where lengths is given; copies along the `shared` dimensions
// hold one value (equal across groups, classes or times).
struct family : family_layout {
  rising_kind kind = kRisingNone;
  double* nw = nullptr;
  const double* od = nullptr;
  const int32_t* code = nullptr;  // null: every cell free
  int cat = 0;
  const dynamic_array<int32_t, 1>* lengths = nullptr;
  double floor = 0.0;  // the E-step reads a positive value below it as this
  int64_t size = 0;
  // Where covariates predict some rows of the family and not others: the codes with the cells of
  // the predicted rows as fixed (coefficients move them, not the EM's factor), and the per-case
  // rows the E-step reads in place of the group values, which every case of a group holds alike
  // for the other rows.
  std::vector<int32_t> own_code;
  mlworkspace* cases_of = nullptr;
  case_values<5>* case_rows = nullptr;
  int64_t group_cells = 0;
  // The last iteration's M-step counts (shape of the values): shares of the group's size where
  // `sizes` is given (indexed by the last dimension), pooled over `pooled` copies.
  const double* num = nullptr;
  std::vector<double> sizes;
  double pooled = 1.0;
  double flat = 0.0;  // boundary::flat_of the log-likelihood where the family was read

  int64_t row_length(const int64_t* idx) const {
    return lengths != nullptr ? (*lengths)(idx[0] + 1) : ext[cat];
  }
  int32_t code_at(int64_t e) const {
    if (!own_code.empty()) return own_code[static_cast<size_t>(e)];
    return code != nullptr ? code[e] : 1;
  }
  // The slope of the objective per unit of cell e, from the factor by which the last iteration
  // multiplied it: its row's count is the cell's count over its new value.
  // Rows whose counts the family's arrays do not hold (transition rows without a regression
  // beside rows with one) are read by their factor alone: a rise where it grows.
  double slope(int64_t e, double factor, double was) const {
    if (num == nullptr || case_rows != nullptr || !(nw[e] > 0.0))
      return boundary::grows(factor) ? HUGE_VAL : 0.0;
    double count = num[e] / nw[e] * pooled;
    if (!sizes.empty()) count *= sizes[static_cast<size_t>(e / stride[rank - 1] % ext[rank - 1])];
    return boundary::slope(factor, count, was);
  }
  // Whether what the fit maximises rises along cell e by that slope.
  bool rises(int64_t e, double factor, double was) const {
    return boundary::rises(slope(e, factor, was), flat);
  }
};

// Cell e of family f set to v, in the group value and in every case's row the E-step reads;
// with `undo`, what each held before is kept there.
void set_cell(family& f, int64_t e, double v, std::vector<undo_entry>* undo = nullptr) {
  if (undo != nullptr) undo->push_back({&f.nw[e], f.nw[e]});
  f.nw[e] = v;
  if (f.case_rows == nullptr) return;
  const mlworkspace& w = *f.cases_of;
  const int64_t n = w.nkase, cell = e % f.group_cells;
  const int32_t g = static_cast<int32_t>(e / f.group_cells) + 1;
  double* rows = f.case_rows->data();  // forgets the rows' least value
  for (int32_t j = 1; j <= w.nkase_by_str(g); ++j) {
    double* at = rows + (int64_t{w.kase_by_str(j, g)} - 1) + n * cell;
    if (undo != nullptr) undo->push_back({at, *at});
    *at = v;
  }
}

// Each group's size: its cases, or the sum of their weights.
std::vector<double> group_sizes(const mlworkspace& w) {
  std::vector<double> out(static_cast<size_t>(w.nstr), 0.0);
  const bool weighted = cases_weighted(w);
  for (int32_t g = 0; g < w.nstr; ++g) {
    const int32_t m = w.nkase_by_str.data()[g];
    if (!weighted) {
      out[static_cast<size_t>(g)] = m;
      continue;
    }
    const int32_t* cases = w.kase_by_str.data() + int64_t{w.max_kase_by_str} * g;
    double& size = out[static_cast<size_t>(g)];
    for (int32_t k = 0; k < m; ++k) size += w.combined_weight.data()[cases[k] - 1];
  }
  return out;
}

template <int R>
family make_family(mlworkspace& w, rising_kind kind, dynamic_array<double, R>& nw,
                   const dynamic_array<double, R>& od, const dynamic_array<int32_t, R>& code,
                   int cat, uint32_t shared, const dynamic_array<int32_t, 1>* lengths,
                   double floor) {
  family f;
  f.kind = kind;
  f.num = arrays_of(w, kind).num;
  // The prevalences' counts are shares of their group's size.
  if (kind == kRisingGamma || kind == kRisingDelta || kind == kRisingTau) f.sizes = group_sizes(w);
  if (kind == kRisingBigRho && static_cast<bool>(w.big_rho_equal_across_time)) f.pooled = w.nt;
  f.nw = nw.data();
  f.od = od.data();
  f.code = code.allocated() && code.size() == nw.size() ? code.data() : nullptr;
  f.cat = cat;
  f.lengths = lengths;
  f.floor = floor;
  f.size = nw.size();
  f.lay_out(nw, shared);
  return f;
}

// The transition rows of a model with transition covariates that have no regression: their
// probabilities are fitted as without covariates, each case reading its group's in its own row.
void add_unpredicted_tau(mlworkspace& w, double floor, std::vector<family>& out) {
  bool any = false;
  for (int32_t t = 1; t <= w.nt - 1; ++t)
    for (int32_t r = 1; r <= w.ns; ++r) any = any || w.tau_row_category(r, t) == 0;
  if (!any) return;
  family f =
      make_family(w, kRisingTau, w.new_tau, w.old_tau, w.tau_restrictions, 0, 0, nullptr, floor);
  f.own_code.resize(static_cast<size_t>(f.size));
  for (int64_t e = 0; e < f.size; ++e) {
    const int32_t r = static_cast<int32_t>(e / f.stride[1] % f.ext[1]) + 1;
    const int32_t t = static_cast<int32_t>(e / f.stride[2] % f.ext[2]) + 1;
    const int32_t code = f.code != nullptr ? f.code[e] : 1;
    f.own_code[static_cast<size_t>(e)] = w.tau_row_category(r, t) == 0 ? code : 0;
  }
  f.cases_of = &w;
  f.case_rows = &w.tau_by_kase;
  f.group_cells = f.stride[4];
  out.push_back(std::move(f));
}

// The probabilities the M-steps estimate as such: not those that covariates predict (class
// sizes under covariates and initial statuses under time-1 covariates have a regression in every
// row).
std::vector<family> families(mlworkspace& w) {
  std::vector<family> out;
  const double floor = read_floor(w);
  if (w.nci >= 1) {
    if (w.nc >= 2 && w.ncov <= 0)
      out.push_back(make_family(w, kRisingGamma, w.new_gamma, w.old_gamma, w.gamma_restrictions, 0,
                                0, nullptr, floor));
    const uint32_t groups = static_cast<bool>(w.rho_equal_across_strata) ? 1U << 3 : 0U;
    out.push_back(make_family(w, kRisingRho, w.new_rho, w.old_rho, w.rho_restrictions, 2, groups,
                              &w.nrc, floor));
  }
  if (w.ni >= 1) {
    if (w.ns >= 2 && w.ncov_delta <= 0)
      out.push_back(make_family(w, kRisingDelta, w.new_delta, w.old_delta, w.delta_restrictions, 0,
                                0, nullptr, floor));
    if (w.ns >= 2 && w.nt >= 2 && w.ncov_tau <= 0)
      out.push_back(make_family(w, kRisingTau, w.new_tau, w.old_tau, w.tau_restrictions, 0, 0,
                                nullptr, floor));
    if (w.ns >= 2 && w.nt >= 2 && w.ncov_tau >= 1 && w.tau_by_kase.per_case())
      add_unpredicted_tau(w, floor, out);
    const uint32_t shared = (static_cast<bool>(w.big_rho_equal_across_time) ? 1U << 3 : 0U) |
                            (static_cast<bool>(w.big_rho_equal_across_class) ? 1U << 4 : 0U) |
                            (static_cast<bool>(w.big_rho_equal_across_strata) ? 1U << 5 : 0U);
    out.push_back(make_family(w, kRisingBigRho, w.new_big_rho, w.old_big_rho,
                              w.big_rho_restrictions, 2, shared, &w.nrs, floor));
  }
  const double flat = boundary::flat_of(w.loglik);
  for (family& f : out) f.flat = flat;
  return out;
}

struct rising_cell {
  size_t fam;
  int64_t e;
  int64_t idx[6];
  double factor;
  double value = 0.0;  // where a climb starts it
};

// Fills c.idx from c.e; whether the cell is its family's first copy and lies within its row.
bool place(const family& f, rising_cell& c) {
  bool copy = false;
  for (int d = 0; d < f.rank; ++d) {
    c.idx[d] = c.e / f.stride[d] % f.ext[d];
    copy = copy || ((f.shared >> d & 1U) != 0 && c.idx[d] > 0);
  }
  return !copy && c.idx[f.cat] < f.row_length(c.idx);
}

// The free cells above 0 that `near(value, was)` and then `grows(cell)` pick (cell.factor the
// factor by which the last iteration multiplied them): each first copy once.
template <class Near, class Grows>
std::vector<rising_cell> growing_cells(const std::vector<family>& fams, const Near& near,
                                       const Grows& grows) {
  std::vector<rising_cell> out;
  for (size_t k = 0; k < fams.size(); ++k) {
    const family& f = fams[k];
    for (int64_t e = 0; e < f.size; ++e) {
      const double x = f.nw[e];
      const double was = f.od[e];
      if (!(x > 0.0) || !(was > 0.0) || !near(x, was) || f.code_at(e) == 0) continue;
      // The divisions that place a cell cost more than the rest of the scan: only for the few
      // cells that grow.
      rising_cell c{k, e, {}, x / std::max(was, f.floor)};
      if (!grows(f, c)) continue;
      if (place(f, c)) out.push_back(c);
    }
  }
  return out;
}

// The free cells below boundary::kNearZero whose change is at most `change` that the last
// iteration raised clearly.
std::vector<rising_cell> rising_cells(const std::vector<family>& fams, double change) {
  return growing_cells(
      fams, [&](double x, double was) { return was < boundary::kNearZero && x - was <= change; },
      [](const family&, const rising_cell& c) { return boundary::grows(c.factor); });
}

// Whether cell c of f still rises by the slope its factor gives.
bool still_rises(const family& f, const rising_cell& c) {
  return f.rises(c.e, c.factor, f.od[c.e]);
}

// The free values below `band` that the last iteration raised by a factor too near 1 to be
// growth, along which the objective still rises: the factor's excess is the slope over the
// row's count, which a row of many answers makes tiny.
std::vector<rising_cell> slow_cells(const std::vector<family>& fams, double band) {
  return growing_cells(
      fams, [&](double x, double) { return x < band; },
      [](const family& f, const rising_cell& c) {
        return !boundary::grows(c.factor) && still_rises(f, c);
      });
}

// Each free cell c of `cells` (labels hold their sets together and are left to the EM) up to
// target(c) in every copy, its row's largest free cell above kLeastDonor giving what it takes
// while it keeps at least half. Whether any cell moved; `undo` restores them.
template <class Target>
bool move_up(std::vector<family>& fams, const std::vector<rising_cell>& cells, const Target& target,
             std::vector<undo_entry>& undo) {
  bool moved = false;
  for (const rising_cell& c : cells) {
    family& f = fams[c.fam];
    const double level = target(c);
    if (f.code_at(c.e) != 1 || !(f.nw[c.e] < level)) continue;
    const int64_t step = f.stride[f.cat];
    const int64_t first = c.e - c.idx[f.cat] * step;
    int64_t donor = -1;
    for (int64_t m = 0; m < f.row_length(c.idx); ++m) {
      const int64_t e = first + m * step;
      if (e != c.e && f.code_at(e) == 1 && f.nw[e] >= boundary::kLeastDonor &&
          (donor < 0 || f.nw[e] > f.nw[donor]))
        donor = e;
    }
    const double need = level - f.nw[c.e];
    if (donor < 0 || !(f.nw[donor] >= 2.0 * need)) continue;
    for (int64_t off : f.copies) {
      set_cell(f, donor + off, f.nw[donor + off] - need, &undo);
      set_cell(f, c.e + off, level, &undo);
    }
    moved = true;
  }
  return moved;
}
bool lift(std::vector<family>& fams, const std::vector<rising_cell>& cells, double level,
          std::vector<undo_entry>& undo) {
  return move_up(fams, cells, [&](const rising_cell&) { return level; }, undo);
}

// Moves `cells` along one line, each to target(c, t): t = 0 is where they are (what the fit
// maximises is `here` there). The objective is read at t = 1 and t = 2 and at the top of the
// parabola through the three (t up to 10), and the cells go to the highest of these where it is
// higher than `here`; otherwise they stay. Whether they moved. A value lifted short of its
// maximum climbs from there at the EM's pace, which next to 0 can take tens of thousands of
// iterations: from the top of the parabola little is left to climb.
template <class Target>
bool climb(mlworkspace& w, std::vector<family>& fams, const std::vector<rising_cell>& cells,
           const Target& target, double here) {
  std::vector<undo_entry> undo;
  const auto at = [&](double t) {
    if (!move_up(fams, cells, [&](const rising_cell& c) { return target(c, t); }, undo))
      return -HUGE_VAL;
    const double value = objective_or_none(w);
    undo_all(undo);
    return value;
  };
  const double o1 = at(1.0), o2 = at(2.0);
  double best_t = 0.0, best = here;
  const auto consider = [&](double t, double value) {
    if (higher(value, best)) {
      best_t = t;
      best = value;
    }
  };
  consider(1.0, o1);
  consider(2.0, o2);
  // o(t) = here + s t - k t^2 / 2 through the three points.
  const double k = 2.0 * o1 - here - o2, s = o1 - here + 0.5 * k;
  if (k > 0.0 && std::isfinite(k) && s > 0.0) {
    const double top = std::min(s / k, 10.0);
    if (std::fabs(top - 1.0) > 0.05 && std::fabs(top - 2.0) > 0.05) consider(top, at(top));
  }
  if (best_t == 0.0) return false;
  move_up(fams, cells, [&](const rising_cell& c) { return target(c, best_t); }, undo);
  // The E-step of the point kept, as the EM goes on from it.
  objective_or_none(w);
  return true;
}

// The lift at the highest level where what the fit maximises rises above the point reached;
// the estimates are left where they were when none does. A point whose likelihood is 0 (a start
// whose zeros rule out some answers) has every lift with a likelihood above 0 as a rise, and a
// lift that leaves a likelihood of 0 is none. `lifted` says whether one was kept.
// With `deep` (values that rose only at the deep probe) the deep levels are tried after them.
void try_lift(mlworkspace& w, std::vector<family>& fams, const std::vector<rising_cell>& cells,
              bool* lifted = nullptr, bool deep = false) {
  if (lifted != nullptr) *lifted = false;
  const double here = objective_or_none(w);
  const auto at = [&](double level) {
    std::vector<undo_entry> undo;
    if (!lift(fams, cells, level, undo)) return false;
    if (higher(objective_or_none(w), here)) return true;
    undo_all(undo);
    return false;
  };
  for (double level : boundary::kLiftLevels)
    if (at(level)) {
      if (lifted != nullptr) *lifted = true;
      return;
    }
  for (double level : boundary::kDeepLiftLevels)
    if (deep && at(level)) {
      if (lifted != nullptr) *lifted = true;
      return;
    }
}

// The lift of values that rise too slowly for the EM to carry them: to the level where what the
// fit maximises is highest among those where it rises by more than kFlat of its size per unit
// lifted, then on along the line from where they are through that level (climb). Whether one was kept; the
// estimates are left where they were when none is.
bool lift_to_best(mlworkspace& w, std::vector<family>& fams,
                  const std::vector<rising_cell>& cells) {
  const double here = objective_or_none(w);
  double best_level = 0.0, best = here;
  for (double level : boundary::kLiftLevels) {
    std::vector<undo_entry> undo;
    if (!lift(fams, cells, level, undo)) continue;
    const double value = objective_or_none(w);
    undo_all(undo);
    if (higher(value, best) && boundary::rises((value - here) / level, fams.front().flat)) {
      best_level = level;
      best = value;
    }
  }
  if (best_level == 0.0) return false;
  if (climb(w, fams, cells, [&](const rising_cell&, double t) { return t * best_level; }, here))
    return true;
  std::vector<undo_entry> undo;
  lift(fams, cells, best_level, undo);
  objective_or_none(w);
  return true;
}

// The free cells at 0, each first copy once; a subnormal value counts as 0, since the EM's
// factor cannot move it by a visible step, and at the start one below `below` does too.
std::vector<rising_cell> zero_cells(const std::vector<family>& fams, double below = DBL_MIN) {
  std::vector<rising_cell> out;
  for (size_t k = 0; k < fams.size(); ++k) {
    const family& f = fams[k];
    for (int64_t e = 0; e < f.size; ++e) {
      if (!(f.nw[e] < below) || f.code_at(e) == 0) continue;
      rising_cell c{k, e, {}, 0.0};
      if (place(f, c)) out.push_back(c);
    }
  }
  return out;
}

// Everything the last iteration left that the stop, the regression judge and the finish read:
// the estimates it started from and reached, the per-case probabilities its M-steps made, the
// posteriors of its E-step (and those a prior raises), its change and log-likelihood, and the
// count of regressions that did not converge.
struct iteration_state {
  dynamic_array<double, 2> new_gamma, old_gamma, post_cls, prior_post_cls, gamma_by_kase;
  dynamic_array<double, 3> new_beta, old_beta, new_delta, old_delta, delta_by_kase,
      prior_post_cls_sta;
  dynamic_array<double, 4> new_rho, old_rho, new_delta_beta, old_delta_beta, post_cls_sta;
  dynamic_array<double, 5> new_tau, old_tau, tau_by_kase, post_cls_adj_sta, prior_post_cls_adj_sta;
  dynamic_array<double, 6> new_tau_beta, old_tau_beta, new_big_rho, old_big_rho;
  double loglik = 0.0, max_abs_diff = 0.0, mean_abs_diff = 0.0;
  int32_t logit_nonconvergence_count = 0;
  bool msteps_short = false;
  uint32_t msteps_short_families = 0;
};

// pair(workspace field, state field) on each field in turn, until one fails.
template <class W, class S, class Pair>
bool each_field(W& w, S& s, const Pair& pair) {
  return pair(w.new_gamma, s.new_gamma) && pair(w.old_gamma, s.old_gamma) &&
         pair(w.new_beta, s.new_beta) && pair(w.old_beta, s.old_beta) &&
         pair(w.new_rho, s.new_rho) && pair(w.old_rho, s.old_rho) &&
         pair(w.new_delta, s.new_delta) && pair(w.old_delta, s.old_delta) &&
         pair(w.new_delta_beta, s.new_delta_beta) && pair(w.old_delta_beta, s.old_delta_beta) &&
         pair(w.new_tau, s.new_tau) && pair(w.old_tau, s.old_tau) &&
         pair(w.new_tau_beta, s.new_tau_beta) && pair(w.old_tau_beta, s.old_tau_beta) &&
         pair(w.new_big_rho, s.new_big_rho) && pair(w.old_big_rho, s.old_big_rho) &&
         pair(w.gamma_by_kase.rows(), s.gamma_by_kase) &&
         pair(w.delta_by_kase.rows(), s.delta_by_kase) &&
         pair(w.tau_by_kase.rows(), s.tau_by_kase) && pair(w.post_cls, s.post_cls) &&
         pair(w.post_cls_sta, s.post_cls_sta) && pair(w.post_cls_adj_sta, s.post_cls_adj_sta) &&
         pair(w.prior_post_cls, s.prior_post_cls) &&
         pair(w.prior_post_cls_sta, s.prior_post_cls_sta) &&
         pair(w.prior_post_cls_adj_sta, s.prior_post_cls_adj_sta) && pair(w.loglik, s.loglik) &&
         pair(w.max_abs_diff, s.max_abs_diff) && pair(w.mean_abs_diff, s.mean_abs_diff) &&
         pair(w.logit_nonconvergence_count, s.logit_nonconvergence_count) &&
         pair(w.msteps_short, s.msteps_short) &&
         pair(w.msteps_short_families, s.msteps_short_families);
}

// Everything the last iteration left, into `kept`; put_back makes it so again, to the bit.
bool keep(mlworkspace& w, iteration_state& kept, error_type& err) {
  return each_field(w, kept, [&](const auto& work, auto& state) { return copy_field(work, state, err); });
}
int32_t put_back(mlworkspace& w, const iteration_state& kept, error_type& err) {
  return each_field(w, kept, [&](auto& work, const auto& state) { return copy_field(state, work, err); }) ? 0
                                                                                                      : -1;
}

// The criterion is met with values below kProbe rising slowly. Where a lift raises what the fit
// maximises by more than rounding and by more than kSlowSlope per unit lifted, it is kept, the
// values lifted are watched and convergence is withheld (at MAXITER the point is put back: the
// estimates returned are the last iteration's). Otherwise everything the last iteration left is
// put back to the bit.
int32_t lift_slow(mlworkspace& w, std::vector<family>& fams, const std::vector<rising_cell>& slow,
                  near_zero_watch& watch, bool& stop, error_type& err) {
  iteration_state kept;
  if (!keep(w, kept, err)) return -1;
  watch.next_lift = w.iter + kRetryAfter;
  const bool lifted = lift_to_best(w, fams, slow);
  watch.slow_refused = !lifted;
  if (lifted) {
    ++watch.lifts;
    stop = false;
    watch.withheld = true;
    for (const rising_cell& c : slow)
      if (!(fams[c.fam].nw[c.e] < boundary::kLiftLevels[std::size(boundary::kLiftLevels) - 1]))
        watch.slow_lifted.emplace_back(c.fam, c.e);
  }
  if (!lifted || w.iter >= w.maxiter) return put_back(w, kept, err);
  // The lift is kept; the iteration's log-likelihood and change stand for it.
  w.loglik = kept.loglik;
  w.max_abs_diff = kept.max_abs_diff;
  w.mean_abs_diff = kept.mean_abs_diff;
  return 0;
}

// The probe of the cells at 0: `stop` stays true where none rises, and the fit is as the last
// iteration left it. With a prior, the factor is that of the penalised update, and so the slope
// of what the fit maximises: a cell whose prior adds to its numerator is never a maximum at 0
// (its factor there is unbounded), one whose prior adds nothing has the likelihood's slope over
// the posterior's multiplier.
int32_t probe_zeros(mlworkspace& w, std::vector<family>& fams, const std::vector<rising_cell>& zeros,
                    near_zero_watch& watch, bool& stop, error_type& err) {
  iteration_state kept;
  // The zeros at kProbe, and those of `deeper` (none, or all) at kDeepProbe.
  const auto probe_at = [&](const std::vector<rising_cell>& deeper) {
    for (const rising_cell& c : zeros)
      for (int64_t off : fams[c.fam].copies) set_cell(fams[c.fam], c.e + off, boundary::kProbe);
    for (const rising_cell& c : deeper)
      for (int64_t off : fams[c.fam].copies) set_cell(fams[c.fam], c.e + off, boundary::kDeepProbe);
    if (gamma_rows_for_estep(w, err) != 0) return -1;
    return em_iteration(w, err, w.iter + 1);
  };
  const auto probe = [&]() { return probe_at({}); };
  if (!keep(w, kept, err) || probe() != 0) return -1;
  // Where the M-step of a family fell short of its maximum in the probe's iteration, its factors
  // are not the slope's: the objective itself decides for its cells, by a lift.
  std::vector<rising_cell> rose, unsure, flat;
  const auto read = [&](const std::vector<rising_cell>& cells, double level,
                        std::vector<rising_cell>* still) {
    for (const rising_cell& c : cells) {
      const family& f = fams[c.fam];
      const double factor = f.nw[c.e] / level;
      const bool short_of_max = (w.msteps_short_families >> (f.kind - 1) & 1U) != 0;
      if (f.rises(c.e, factor, level))
        (short_of_max ? unsure : rose).push_back(c);
      else if (still != nullptr && !short_of_max)
        still->push_back(c);
    }
  };
  read(zeros, boundary::kProbe, &flat);
  // The values flat at kProbe: their slope at 0 itself.
  const size_t rose_at_probe = rose.size();
  if (!flat.empty()) {
    if (put_back(w, kept, err) != 0 || probe_at(flat) != 0) return -1;
    read(flat, boundary::kDeepProbe, nullptr);
    if (!rose.empty() && (put_back(w, kept, err) != 0 || probe() != 0)) return -1;
  }
  const bool deep = rose.size() > rose_at_probe;
  if (rose.empty()) {
    if (put_back(w, kept, err) != 0) return -1;
    return unsure.empty() ? 0 : lift_slow(w, fams, unsure, watch, stop, err);
  }
  stop = false;
  watch.withheld = true;
  // At MAXITER the estimates returned are the last iteration's, not the probe's.
  if (w.iter >= w.maxiter) return put_back(w, kept, err);
  // The probe's iteration counts as the fit's next. Before the last, the point is put back and
  // the cells that rose are lifted there to the highest level at which what the fit maximises
  // is higher; where none does (or only labels rose, which the M-step moves together), the EM goes
  // on from the probe's iteration, run again.
  if (w.iter + 1 < w.maxiter) {
    const double ll = w.loglik, max_diff = w.max_abs_diff, mean_diff = w.mean_abs_diff;
    bool lifted = false;
    if (put_back(w, kept, err) != 0) return -1;
    try_lift(w, fams, rose, &lifted, deep);
    if (!lifted && probe() != 0) return -1;
    w.loglik = ll;
    w.max_abs_diff = max_diff;
    w.mean_abs_diff = mean_diff;
  }
  ++w.iter;
  watch.probe_kept = true;
  return 0;
}

// Whether a value lifted from a slow rise still rises: the EM has not yet carried it up.
bool slow_still_rising(const std::vector<family>& fams, const near_zero_watch& watch) {
  for (const auto& [k, e] : watch.slow_lifted) {
    const family& f = fams[k];
    if (f.od[e] > 0.0 && f.rises(e, f.nw[e] / std::max(f.od[e], f.floor), f.od[e]))
      return true;
  }
  return false;
}

// Every row of free probabilities of the families t EM steps further on: each cell multiplied by
// its last factor t times over, the row's free cells scaled back to their sum (`at` the values,
// `was` those before the last step). Rows that hold a label stay, as their sets move together.
void step_along(std::vector<family>& fams, const std::vector<std::vector<double>>& at,
                const std::vector<std::vector<double>>& was, double t) {
  for (size_t k = 0; k < fams.size(); ++k) {
    family& f = fams[k];
    const int64_t step = f.stride[f.cat];
    for (int64_t e = 0; e < f.size; ++e) {
      rising_cell c{k, e, {}, 1.0};
      if (!place(f, c) || c.idx[f.cat] != 0) continue;
      const int64_t n = f.row_length(c.idx);
      bool label = false;
      double sum = 0.0, moved = 0.0;
      for (int64_t m = 0; m < n; ++m) {
        const auto x = static_cast<size_t>(e + m * step);
        label = label || f.code_at(e + m * step) >= 2;
        if (f.code_at(e + m * step) != 1) continue;
        const double factor = at[k][x] > 0.0 && was[k][x] > 0.0 ? at[k][x] / was[k][x] : 1.0;
        sum += at[k][x];
        moved += at[k][x] * std::pow(factor, t);
      }
      if (label || !(moved > 0.0) || !std::isfinite(moved)) continue;
      for (int64_t m = 0; m < n; ++m) {
        const int64_t x = e + m * step;
        if (f.code_at(x) != 1) continue;
        const auto u = static_cast<size_t>(x);
        const double factor = at[k][u] > 0.0 && was[k][u] > 0.0 ? at[k][u] / was[k][u] : 1.0;
        const double value = at[k][u] * std::pow(factor, t) * (sum / moved);
        for (int64_t off : f.copies) set_cell(f, x + off, value);
      }
    }
  }
}

// A value lifted from a slow rise that still rises climbs a ridge: the rest of the model moves
// with it, each EM step a little way along, and the EM takes tens of thousands of iterations.
// So its last step is taken 1, 3, 7, ... 4095 times over while what the fit maximises still
// rises, and the point kept is the highest; everything the last iteration left is put back
// where none is higher.
int32_t climb_watched(mlworkspace& w, std::vector<family>& fams, near_zero_watch& watch,
                      error_type& err) {
  watch.next_lift = w.iter + kRetryAfter;
  std::vector<std::vector<double>> at(fams.size()), was(fams.size());
  for (size_t k = 0; k < fams.size(); ++k) {
    at[k].assign(fams[k].nw, fams[k].nw + fams[k].size);
    was[k].assign(fams[k].od, fams[k].od + fams[k].size);
  }
  iteration_state kept;
  if (!keep(w, kept, err)) return -1;
  // One step gains less than the rounding of the objective: the steps go on while it does not
  // fall, and the farthest is kept where it is higher than the start.
  const double start = objective_or_none(w);
  double best = start, best_t = 0.0, before = start, after = -HUGE_VAL;
  for (double t = 1.0; t < 70000.0; t = 2.0 * t + 1.0) {
    step_along(fams, at, was, t);
    const double value = objective_or_none(w);
    if (!(value >= best)) {
      after = value;
      break;
    }
    before = best;
    best = value;
    best_t = t;
  }
  // Then the top of the parabola through the last three steps, (t - 1) / 2, t and 2 t + 1.
  if (best_t > 0.0 && std::isfinite(after)) {
    const double a = 0.5 * (best_t - 1.0), c = 2.0 * best_t + 1.0;
    const double da = (best - before) / (best_t - a), dc = (after - best) / (c - best_t);
    const double curve = (dc - da) / (c - a);
    if (curve < 0.0) {
      const double top = 0.5 * (a + best_t) - da / (2.0 * curve);
      if (top > a && top < c && std::fabs(top - best_t) > 0.01 * best_t) {
        step_along(fams, at, was, top);
        const double value = objective_or_none(w);
        if (value > best) {
          best = value;
          best_t = top;
        }
      }
    }
  }
  if (best_t == 0.0 || !higher(best, start)) return put_back(w, kept, err);
  step_along(fams, at, was, best_t);
  objective_or_none(w);
  w.loglik = kept.loglik;
  w.max_abs_diff = kept.max_abs_diff;
  w.mean_abs_diff = kept.mean_abs_diff;
  return 0;
}

int32_t check_near_zero(mlworkspace& w, near_zero_watch& watch, bool& stop, error_type& err) {
  std::vector<family> fams = families(w);
  const std::vector<rising_cell> cells = rising_cells(fams, w.criterion);
  stop = cells.empty();
  if (stop && slow_still_rising(fams, watch)) {
    stop = false;
    watch.withheld = true;
    return w.iter >= watch.next_lift && w.iter < w.maxiter ? climb_watched(w, fams, watch, err)
                                                           : 0;
  }
  if (stop && watch.lifts < kMostLifts) {
    // Below the criterion (and kProbe) no change of a value's can show: the slope decides. Until
    // a lift may be tried again, such a value holds convergence back, unless the last lift of
    // such values found the objective no higher.
    const std::vector<rising_cell> slow = slow_cells(fams, std::max(boundary::kProbe, w.criterion));
    if (!slow.empty() && w.iter < watch.next_lift && !watch.slow_refused) {
      stop = false;
      watch.withheld = true;
      return 0;
    }
    if (!slow.empty() && lift_slow(w, fams, slow, watch, stop, err) != 0) return -1;
  }
  if (stop) {
    const std::vector<rising_cell> zeros = zero_cells(fams);
    return zeros.empty() ? 0 : probe_zeros(w, fams, zeros, watch, stop, err);
  }
  watch.withheld = true;
  // Lifts change the estimates by far more than the criterion: never in the last iteration,
  // whose estimates are returned.
  if (watch.lifts >= kMostLifts || w.iter < watch.next_lift ||
      w.iter >= w.maxiter)
    return 0;
  ++watch.lifts;
  watch.next_lift = w.iter + kRetryAfter;
  try_lift(w, fams, cells);
  return 0;
}

}  // namespace

// Its lists come from the standard library at every call: a failure is code 200 here, not an
// exception out of the iteration.
int32_t near_zero_check(mlworkspace& w, near_zero_watch& watch, bool& stop, error_type& err) {
  try {
    return check_near_zero(w, watch, stop, err);
  } catch (const std::bad_alloc&) {
    return report_error(err, location("run_em_modelfit", kModule), {}, kErrAlloc, "near_zero_check");
  }
}

int32_t probe_start(mlworkspace& w, near_zero_watch& watch, error_type& err) {
  try {
    watch.probe_kept = false;
    std::vector<family> fams = families(w);
    const std::vector<rising_cell> zeros = zero_cells(fams, boundary::kStartAtZero);
    bool stop = true;
    return zeros.empty() ? 0 : probe_zeros(w, fams, zeros, watch, stop, err);
  } catch (const std::bad_alloc&) {
    return report_error(err, location("run_em_modelfit", kModule), {}, kErrAlloc, "probe_start");
  }
}

rising_estimate rising_near_zero(mlworkspace& w, const near_zero_watch& watch) {
  rising_estimate r;
  std::vector<family> fams = families(w);
  std::vector<rising_cell> cells = rising_cells(fams, w.criterion);
  // A value lifted from a slow rise and still rising is the one, if nothing rises faster.
  for (const auto& [k, e] : watch.slow_lifted) {
    rising_cell c{k, e, {}, fams[k].nw[e] / std::max(fams[k].od[e], fams[k].floor)};
    if (fams[k].od[e] > 0.0 && still_rises(fams[k], c) && place(fams[k], c)) cells.push_back(c);
  }
  for (const rising_cell& c : cells) {
    if (c.factor <= r.factor) continue;
    r.kind = fams[c.fam].kind;
    for (int d = 0; d < 6; ++d) r.index[d] = d < fams[c.fam].rank ? static_cast<int32_t>(c.idx[d] + 1) : 0;
    r.value = fams[c.fam].nw[c.e];
    r.factor = c.factor;
  }
  return r;
}

}  // namespace zoq::estimation
