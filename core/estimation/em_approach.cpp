// A latent transition fit's free probabilities next to 0 as the EM approaches their maximum. A
// value whose maximum is small but inside its row is approached about as slowly as the EM's
// factor on it differs from 1: a transition or item-response probability of 1e-4 heading to
// 1e-6 shrinks by some 0.07% an iteration, a change far below any criterion, and the fit would
// stop where it is, 100 times its maximum. The factor the EM multiplies such a value x by is
// nearly linear in x from its maximum (where it is 1) up to many times it, so the factors of the
// last two iterations, at the points they were applied, say where it is heading: the root of
// the line through them. Only the iterates enter, and FREQ times c leaves every one as it is, so
// the verdict is the same at every scale. Where that limit is farther than the criterion allows
// (and than kStillMoving of the value), the fit is not converged; the value is then moved
// towards it (its row's largest free value making room), in its logarithm, and kept where what
// the fit maximises is higher, the rest of the model re-fitted by the EM's steps from there.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <new>
#include <vector>

#include "core/estimation/boundary.h"
#include "core/estimation/fit_steps.h"
#include "core/estimation/objective.h"

namespace zoq::estimation {

namespace {

// One family of probabilities the EM moves, as flat arrays: rows run along dimension `cat`, of
// `lengths`(item) cells where given; copies along the `shared` dimensions hold one value.
struct moved_family : family_layout {
  rising_kind kind = kRisingNone;
  double* nw = nullptr;
  double* od = nullptr;
  const int32_t* code = nullptr;  // null: every cell free
  int64_t size = 0;
  int cat = 0;
  const dynamic_array<int32_t, 1>* lengths = nullptr;
};

template <int R>
moved_family view(rising_kind kind, dynamic_array<double, R>& nw, dynamic_array<double, R>& od,
                  const dynamic_array<int32_t, R>& code, int cat = 0, uint32_t shared = 0,
                  const dynamic_array<int32_t, 1>* lengths = nullptr) {
  moved_family f;
  f.kind = kind;
  f.nw = nw.data();
  f.od = od.data();
  f.size = nw.size();
  f.cat = cat;
  f.lengths = lengths;
  f.lay_out(nw, shared);
  if (code.allocated() && code.size() == nw.size()) f.code = code.data();
  return f;
}

// `visit(old_ values, their count)` on each family of a latent transition fit without
// covariates, in the order moved_families lists them; none for any other fit.
bool moved_fit(const mlworkspace& w) {
  return w.ni >= 1 && w.nci < 1 && w.ncov_delta < 1 && w.ncov_tau < 1;
}
template <class Visit>
void each_old(mlworkspace& w, const Visit& visit) {
  if (!moved_fit(w)) return;
  if (w.ns >= 2) visit(w.old_delta.data(), w.old_delta.size());
  if (w.ns >= 2 && w.nt >= 2) visit(w.old_tau.data(), w.old_tau.size());
  visit(w.old_big_rho.data(), w.old_big_rho.size());
}

std::vector<moved_family> moved_families(mlworkspace& w) {
  std::vector<moved_family> out;
  if (!moved_fit(w)) return out;
  if (w.ns >= 2) out.push_back(view(kRisingDelta, w.new_delta, w.old_delta, w.delta_restrictions));
  if (w.ns >= 2 && w.nt >= 2)
    out.push_back(view(kRisingTau, w.new_tau, w.old_tau, w.tau_restrictions));
  const uint32_t shared = (static_cast<bool>(w.big_rho_equal_across_time) ? 1U << 3 : 0U) |
                          (static_cast<bool>(w.big_rho_equal_across_class) ? 1U << 4 : 0U) |
                          (static_cast<bool>(w.big_rho_equal_across_strata) ? 1U << 5 : 0U);
  out.push_back(view(kRisingBigRho, w.new_big_rho, w.old_big_rho, w.big_rho_restrictions, 2,
                     shared, &w.nrs));
  return out;
}

// A free value still far from the limit it heads to.
struct far_value {
  size_t fam = 0;
  int64_t e = -1;
  double limit = 0.0;
  double excess = 0.0;  // its distance over what the criterion allows
};

// Whether cell e is its family's first copy.
bool first_copy(const moved_family& f, int64_t e) {
  for (int d = 0; d < f.rank; ++d)
    if ((f.shared >> d & 1U) != 0 && e / f.stride[d] % f.ext[d] > 0) return false;
  return true;
}

// The free values below boundary::kNearZero whose limit lies farther from them than the larger
// of the criterion and boundary::kStillMoving of themselves, farthest first. `before` holds the
// values of the iterate before old_. A value whose factor does not change is heading to 0 (or
// growing): the boundary rule's, not this.
std::vector<far_value> far_values(const std::vector<moved_family>& fams,
                                  const std::vector<double>& before, double criterion) {
  std::vector<far_value> out;
  size_t at = 0;
  for (size_t k = 0; k < fams.size(); ++k) {
    const moved_family& f = fams[k];
    for (int64_t e = 0; e < f.size; ++e) {
      const double x = f.nw[e], o = f.od[e], p = before[at + static_cast<size_t>(e)];
      if ((f.code != nullptr && f.code[e] != 1) || !first_copy(f, e)) continue;
      if (!(x > 0.0 && x < boundary::kNearZero && o > 0.0 && p > 0.0 && o != p)) continue;
      const double f1 = o / p, f2 = x / o;
      // Settled to the rounding of its factor, or no nearer its fixed point than before.
      if (!(std::fabs(f2 - 1.0) > boundary::kUnsettled) || (f1 - 1.0) * (f2 - 1.0) <= 0.0)
        continue;
      // A value falling ever faster is taken to head to 0; one rising so is left to the
      // boundary rule.
      const bool nearer = std::fabs(f2 - 1.0) < std::fabs(f1 - 1.0);
      if (!nearer && f2 > 1.0) continue;
      // Inside, the criterion allows as much of the value as it allows of kNearZero. A limit
      // at or below 0 is the boundary's: the value is as far from it as it is large, and is
      // the boundary rule's once the standard errors would hold it by its size.
      const double limit = nearer ? o + (1.0 - f2) * (o - p) / (f2 - f1) : 0.0;
      if (std::isnan(limit)) continue;
      const double excess =
          limit > 0.0 ? std::fabs(limit - x) / (criterion * x / boundary::kNearZero)
                      : x / std::max(criterion, boundary::kHeldBelow);
      if (excess > 1.0) out.push_back({k, e, limit, excess});
    }
    at += static_cast<size_t>(f.size);
  }
  std::sort(out.begin(), out.end(),
            [](const far_value& a, const far_value& b) { return a.excess > b.excess; });
  return out;
}

// Cell e of f to v in every copy, its row's largest other free cell giving or taking the
// difference while it keeps at least half. Whether it moved.
bool move_cell(moved_family& f, int64_t e, double v, std::vector<undo_entry>& undo) {
  const int64_t step = f.stride[f.cat];
  const int64_t pos = e / step % f.ext[f.cat];
  const int64_t first = e - pos * step;
  const int64_t item = e % f.ext[0];
  const int64_t n = f.lengths != nullptr ? (*f.lengths)(item + 1) : f.ext[f.cat];
  int64_t donor = -1;
  for (int64_t m = 0; m < n; ++m) {
    const int64_t c = first + m * step;
    if (c != e && (f.code == nullptr || f.code[c] == 1) && (donor < 0 || f.nw[c] > f.nw[donor]))
      donor = c;
  }
  const double need = v - f.nw[e];
  if (donor < 0 || !(f.nw[donor] >= 2.0 * need)) return false;
  for (int64_t off : f.copies) {
    undo.push_back({&f.nw[donor + off], f.nw[donor + off]});
    undo.push_back({&f.nw[e + off], f.nw[e + off]});
    f.nw[donor + off] -= need;
    f.nw[e + off] = v;
  }
  return true;
}

// A limit at or below 0 is taken as kTowardZero of the value: the step tries no farther.
constexpr double kTowardZero = 1e-2;

// The far values moved to x (limit / x)^t for t = 1, 1/2, 1/4, 1/8 until what the fit
// maximises is higher than at the EM's point, or, with `flat` (every value within half of
// itself of its limit, where the ridge the EM climbs slowly is flatter than the objective's
// rounding), no lower: there the EM's factors carry the step, and the objective only refuses
// a fall. Whether one was kept; the EM's point (old_ as well) is left otherwise.
constexpr int kShortenings = 4;
bool jump(mlworkspace& w, std::vector<moved_family>& fams, const std::vector<far_value>& far,
          bool flat) {
  std::vector<undo_entry> olds;
  for (moved_family& f : fams)
    for (int64_t e = 0; e < f.size; ++e) olds.push_back({&f.od[e], f.od[e]});
  const double here = objective_or_none(w);
  std::vector<undo_entry> undo;
  double t = 1.0;
  for (int k = 0; k < kShortenings; ++k, t *= 0.5) {
    bool moved = false;
    for (const far_value& v : far) {
      moved_family& f = fams[v.fam];
      const double x = f.nw[v.e];
      const double to = v.limit > 0.0 ? v.limit / x : kTowardZero;
      moved = move_cell(f, v.e, x * std::pow(to, t), undo) || moved;
    }
    if (moved) {
      const double value = objective_or_none(w);
      if (flat ? not_lower(value, here) : higher(value, here)) return true;
    }
    undo_all(undo);
  }
  objective_or_none(w);
  undo_all(olds);
  return false;
}

constexpr int32_t kSettle = 25;

int32_t check_approach(mlworkspace& w, near_zero_watch& watch, bool& stop) {
  std::vector<moved_family> fams = moved_families(w);
  if (fams.empty() || watch.before.empty()) return 0;
  // A point reached from a jump is not called converged until the rest of the model has
  // settled around it (kSettle iterations) and the ratios read the slow approach alone.
  const bool jumped = watch.touched == watch.jumped;
  watch.approaching = {};
  if (w.iter < watch.touched + (jumped ? kSettle : 2)) {
    if (!jumped) return 0;
    stop = false;
    // At MAXITER the ratios, unsettled as they are, say what they can.
    if (w.iter < w.maxiter) return 0;
  }
  const std::vector<far_value> far = far_values(fams, watch.before, w.criterion);
  if (far.empty()) return 0;
  stop = false;
  watch.withheld = true;
  const moved_family& f = fams[far.front().fam];
  rising_estimate& named = watch.approaching;
  named.kind = f.kind;
  int64_t rest = far.front().e;
  for (int d = 0; d < f.rank; ++d) {
    named.index[d] = static_cast<int32_t>(rest % f.ext[d] + 1);
    rest /= f.ext[d];
  }
  named.value = f.nw[far.front().e];
  named.factor = std::max(far.front().limit, 0.0);
  // The last iteration's estimates are the ones returned.
  if (w.iter >= w.maxiter || watch.jumps >= boundary::kMostLifts || w.iter < watch.next_jump)
    return 0;
  ++watch.jumps;
  const double loglik = w.loglik, max_diff = w.max_abs_diff, mean_diff = w.mean_abs_diff;
  bool flat = true;
  for (const far_value& v : far) {
    const double x = fams[v.fam].nw[v.e];
    flat = flat && v.limit > 0.0 && std::fabs(v.limit - x) < 0.5 * x;
  }
  if (jump(w, fams, far, flat)) {
    watch.touched = watch.jumped = w.iter;
    watch.next_jump = w.iter + kSettle;
  } else {
    watch.next_jump = w.iter + boundary::kRetryAfter;
  }
  w.loglik = loglik;
  w.max_abs_diff = max_diff;
  w.mean_abs_diff = mean_diff;
  return 0;
}

}  // namespace

int32_t remember_before(mlworkspace& w, near_zero_watch& watch, error_type& err) {
  // Once a fit: its first iteration sizes what every later one copies into.
  try {
    size_t n = 0;
    each_old(w, [&](const double*, int64_t size) { n += static_cast<size_t>(size); });
    watch.before.resize(n);
    size_t at = 0;
    each_old(w, [&](const double* od, int64_t size) {
      std::copy_n(od, size, watch.before.data() + at);
      at += static_cast<size_t>(size);
    });
    return 0;
  } catch (const std::bad_alloc&) {
    return report_error(err, location("run_em_modelfit", kModule), {}, kErrAlloc,
                        "remember_before");
  }
}

int32_t approach_check(mlworkspace& w, near_zero_watch& watch, bool& stop, error_type& err) {
  try {
    return check_approach(w, watch, stop);
  } catch (const std::bad_alloc&) {
    return report_error(err, location("run_em_modelfit", kModule), {}, kErrAlloc,
                        "approach_check");
  }
}

}  // namespace zoq::estimation
