// The Newton step to the maximum from where the EM stopped. The EM reaches a maximum linearly,
// so slowly beside a probability near 0 that its stop can lie far from the maximum in the
// standard errors' terms; the drivers hold the information and its inverse in the free
// coordinates of the restricted space, and with the score they give the Newton step there,
// carried to the probabilities by the same Jacobians as the standard errors. With a prior the
// score and the information are those of the log-likelihood plus the log prior, and the step
// goes to the maximum of that sum, what the fit maximises (objective.h). A step is taken only
// where it keeps every probability inside (0, 1) and that objective does not fall; one EM
// iteration after it puts the restrictions back exactly.
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "core/errors/report.h"
#include "core/estimation/em.h"
#include "core/estimation/fit_steps.h"
#include "core/estimation/mstep/msteps.h"
#include "core/estimation/objective.h"
#include "core/estimation/stderr/internal.h"
#include "core/estimation/stderr/stderr.h"
#include "core/storage/allocation.h"

namespace zoq::estimation {

namespace da = zoq::dynamic_allocation;

namespace stderr_detail {

bool step_possible(const mlworkspace& work, const boundary_hold& hold) {
  if (static_cast<bool>(work.gamma_binary_regression) || work.ncov > 0) return false;
  for (int32_t g = 1; g <= work.nstr; ++g)
    if (hold.reference(work, g) != work.baseline_gamma) return false;
  return true;
}

int32_t add_group_step(const mlworkspace& work, const boundary_hold& hold, int32_t g,
                       const double* dbeta, const double* dphi, mlresult_type& res,
                       step_kind kind, error_type& err) {
  const message_line where = location("add_group_step", kModule);
  const bool logits = kind == step_kind::logits, up = kind == step_kind::ascent;
  std::vector<double>& step_gamma =
      logits ? res.step_gamma : up ? res.ascent_gamma : res.linear_step_gamma;
  std::vector<double>& step_rho = logits ? res.step_rho : up ? res.ascent_rho : res.linear_step_rho;
  if (step_rho.empty()) {
    step_gamma.assign(static_cast<size_t>(work.new_gamma.size()), 0.0);
    step_rho.assign(static_cast<size_t>(work.new_rho.size()), 0.0);
    if (logits) res.step_beta.assign(static_cast<size_t>(work.new_beta.size()), 0.0);
  }
  const int32_t nc = work.nc, nbeta = work.nbeta;
  dynamic_array<double, 2> jac;
  if (da::dbl2_alloc(jac, nc, nbeta, err, {}, {}, "add_group_step: jacobian_gamma"))
    return report_error(err, where, {}, kErrAlloc);
  if (run_compute_zab_beta_jacobian(work, jac, g, err)) return -1;
  rebase_columns(jac, rebase_sets(work, hold, g, 0));
  for (int32_t c = 1; c <= nc; ++c) {
    double d = 0.0;
    for (int32_t b = 1; b <= nbeta; ++b) d += jac(c, b) * dbeta[b - 1];
    step_gamma[static_cast<size_t>((c - 1) + nc * (g - 1))] = d;
  }
  const int32_t ncolx = work.ncolx;
  for (int32_t p = 1; p <= nbeta && work.ncov > 0 && logits; ++p) {
    const int32_t m = (p - 1) / ncolx + 1, k = (p - 1) % ncolx + 1;
    const int32_t c = m < work.baseline_gamma ? m : m + 1;
    res.step_beta[static_cast<size_t>((k - 1) + ncolx * ((c - 1) + nc * (g - 1)))] = dbeta[p - 1];
  }
  if (da::dbl2_dealloc(jac, err, "add_group_step: jacobian_gamma"))
    return report_error(err, where, {}, kErrDealloc);
  return add_rho_step(work, g, dphi, step_rho, err);
}

int32_t add_rho_step(const mlworkspace& work, int32_t g, const double* dphi,
                     std::vector<double>& step_rho, error_type& err) {
  const message_line where = location("add_rho_step", kModule);
  const int32_t nc = work.nc, nci = work.nci, nphi = work.nphi;
  const int64_t ncir = static_cast<int64_t>(nc) * nci * work.nrcmax;
  dynamic_array<double, 2> jac;
  if (da::dbl2_alloc(jac, static_cast<int32_t>(ncir), nphi, err, {}, {},
                     "add_rho_step: jacobian_rho"))
    return report_error(err, where, {}, kErrAlloc);
  if (run_compute_zab_phi_jacobian(work, jac, g, err)) return -1;
  for (int32_t r = 1; r <= work.nrcmax; ++r)
    for (int32_t c = 1; c <= nc; ++c)
      for (int32_t j = 1; j <= nci; ++j) {
        const int64_t row = j + static_cast<int64_t>(nci) * (c - 1) +
                            static_cast<int64_t>(nci) * nc * (r - 1);
        double d = 0.0;
        for (int32_t p = 1; p <= nphi; ++p) d += jac(row, p) * dphi[p - 1];
        step_rho[rho_cell(work, j, c, r, g)] = d;
      }
  return da::dbl2_dealloc(jac, err, "add_rho_step: jacobian_rho") == 0
             ? 0
             : report_error(err, where, {}, kErrDealloc);
}

int32_t add_class_ascent(const mlworkspace& work, int32_t g, const double* dclass,
                         const std::vector<std::pair<int32_t, int32_t>>& slots, const double* dphi,
                         mlresult_type& res, error_type& err) {
  if (res.ascent_rho.empty()) {
    res.ascent_class.assign(static_cast<size_t>(work.new_beta.size()), 0.0);
    res.ascent_rho.assign(static_cast<size_t>(work.new_rho.size()), 0.0);
  }
  const auto ncolx = static_cast<size_t>(work.ncolx), nc = static_cast<size_t>(work.nc);
  for (size_t a = 0; a < slots.size(); ++a) {
    const auto [c, k] = slots[a];
    res.ascent_class[static_cast<size_t>(k - 1) +
                     ncolx * (static_cast<size_t>(c - 1) + nc * static_cast<size_t>(g - 1))] =
        dclass[a];
  }
  return add_rho_step(work, g, dphi, res.ascent_rho, err);
}

std::vector<double> curving_up(const dynamic_array<double, 2>& info,
                               const std::vector<int64_t>& cols) {
  constexpr double kFlatPivot = 1e-10;
  const size_t n = cols.size();
  std::vector<double> l(n * n, 0.0);  // column-major factor; a passed column stays 0
  std::vector<char> used(n, 0);
  for (size_t j = 0; j < n; ++j) {
    const double diag = info(cols[j], cols[j]);
    for (size_t i = j; i < n; ++i) {
      double v = info(cols[i], cols[j]);
      for (size_t k = 0; k < j; ++k) v -= l[i + k * n] * l[j + k * n];
      l[i + j * n] = v;
    }
    const double pivot = l[j + j * n];
    if (pivot > kFlatPivot * std::fabs(diag)) {
      used[j] = 1;
      const double r = std::sqrt(pivot);
      for (size_t i = j; i < n; ++i) l[i + j * n] /= r;
      continue;
    }
    // The column's entries below the factor's columns: a = L11 y, kept in l's column j.
    if (!(pivot < -kFlatPivot * std::fabs(diag)) || !std::isfinite(pivot)) {
      for (size_t i = j; i < n; ++i) l[i + j * n] = 0.0;
      continue;
    }
    // y = L11^-1 a (a the information's column j above the pivot), x = L11^-T y.
    std::vector<double> y(j, 0.0);
    for (size_t i = 0; i < j; ++i) {
      if (!used[i]) continue;
      double v = info(cols[i], cols[j]);
      for (size_t k = 0; k < i; ++k) v -= l[i + k * n] * y[k];
      y[i] = v / l[i + i * n];
    }
    std::vector<double> out(static_cast<size_t>(info.extent(1)), 0.0);
    for (size_t i = j; i-- > 0;) {
      if (!used[i]) continue;
      double v = y[i];
      for (size_t k = i + 1; k < j; ++k) v -= l[k + i * n] * -out[static_cast<size_t>(cols[k] - 1)];
      out[static_cast<size_t>(cols[i] - 1)] = -v / l[i + i * n];
    }
    out[static_cast<size_t>(cols[j] - 1)] = 1.0;
    return out;
  }
  return {};
}

}  // namespace stderr_detail

namespace {

// The step carried by the Jacobians is that of the logits, dp = p (dphi - mean): a probability
// near 0 moves by its own size times the change of its logit, and a step that halves a logit
// linearised would take the value below 0 where the logit moves it to a fraction of itself. So
// the step is taken in the logits: each probability of a row that it moves is multiplied by
// exp(dp / p) and the moved ones scaled back to their share of the row (values it leaves, the
// fixed and the held, keep theirs). `row(k)` numbers the rows; the new values go into `to`.
// The step's size is its largest change of a probability relative to that probability; false
// where an exponent is not finite.
template <class Row>
bool logit_step(const double* p, const std::vector<double>& d, const Row& row, size_t rows,
                std::vector<double>& to, double& size) {
  to.assign(p, p + d.size());
  std::vector<double> top(rows, -std::numeric_limits<double>::infinity());
  std::vector<double> share(rows, 0.0), sum(rows, 0.0);
  const auto moves = [&](size_t k) { return d[k] != 0.0 && p[k] > 0.0; };
  for (size_t k = 0; k < d.size(); ++k) {
    if (!moves(k)) continue;
    const double t = d[k] / p[k];
    if (!std::isfinite(t)) return false;
    top[row(k)] = std::max(top[row(k)], t);
  }
  for (size_t k = 0; k < d.size(); ++k)
    if (moves(k)) {
      to[k] = p[k] * std::exp(d[k] / p[k] - top[row(k)]);
      share[row(k)] += p[k];
      sum[row(k)] += to[k];
    }
  for (size_t k = 0; k < d.size(); ++k)
    if (moves(k)) {
      to[k] *= share[row(k)] / sum[row(k)];
      if (!(to[k] > 0.0) || !(to[k] < 1.0)) return false;
      size = std::max(size, std::fabs(to[k] - p[k]) / p[k]);
    }
  return true;
}

// Case i's change of class c's logit along t times the direction's class part (ascent_class).
double logit_change(const mlworkspace& w, const mlresult_type& res, int64_t i, int32_t c,
                    double t) {
  const int64_t at = w.ncolx * ((c - 1) + static_cast<int64_t>(w.nc) * (w.strata(i) - 1));
  double s = 0.0;
  for (int32_t k = 1; k <= w.ncolx; ++k)
    s += w.design(i, k) * res.ascent_class[static_cast<size_t>(at + k - 1)];
  return t * s;
}

// Without covariates each group's class sizes are one row: its first case's.
template <class Each>
void each_class_row(const mlworkspace& w, const Each& each) {
  std::vector<char> seen(static_cast<size_t>(w.nstr) + 1, 0);
  for (int64_t i = 1; i <= w.nkase; ++i) {
    const int32_t g = w.strata(i);
    if (w.ncov > 0 || seen[static_cast<size_t>(g)] == 0) each(i, g);
    seen[static_cast<size_t>(g)] = 1;
  }
}

double largest_logit_change(const mlworkspace& w, const mlresult_type& res) {
  double largest = 0.0;
  each_class_row(w, [&](int64_t i, int32_t) {
    for (int32_t c = 1; c <= w.nc; ++c)
      largest = std::max(largest, std::fabs(logit_change(w, res, i, c, 1.0)));
  });
  return largest;
}

// The class sizes (each case's, or without covariates each group's) moved along t times the
// direction's class part: under reference coding every class's odds times the exponential of
// its logit's change, the coefficients' own move; under binary coding the focal class's, and
// the others' shares of the rest each so.
void shift_classes(mlworkspace& w, const mlresult_type& res, double t) {
  const int32_t nc = w.nc, f = static_cast<bool>(w.gamma_binary_regression) ? w.binary_gamma : 0;
  std::vector<double> p(static_cast<size_t>(nc));
  each_class_row(w, [&](int64_t i, int32_t g) {
    const auto at = [&](int32_t c) -> double& {
      return w.ncov > 0 ? w.gamma_by_kase(i, c) : w.new_gamma(c, g);
    };
    double top = -std::numeric_limits<double>::infinity();
    for (int32_t c = 1; c <= nc; ++c)
      if (c != f) top = std::max(top, logit_change(w, res, i, c, t));
    double others = 0.0, rest = 0.0;
    for (int32_t c = 1; c <= nc; ++c) {
      if (c == f) continue;
      rest += at(c);
      others += p[static_cast<size_t>(c - 1)] = at(c) * std::exp(logit_change(w, res, i, c, t) - top);
    }
    if (f != 0) {
      const double odds = at(f) * std::exp(logit_change(w, res, i, f, t));
      at(f) = odds / (odds + rest);
      rest = rest / (odds + rest);
    }
    for (int32_t c = 1; c <= nc; ++c)
      if (c != f) at(c) = rest * p[static_cast<size_t>(c - 1)] / others;
  });
}

struct stepped_point {
  std::vector<double> gamma, rho;
  double size = 0.0;  // infinite where the step cannot be taken
};

stepped_point stepped(const mlworkspace& w, const mlresult_type& res, double t = 1.0,
                      bool ascent = false) {
  stepped_point s;
  std::vector<double> dg = ascent ? res.ascent_gamma : res.step_gamma;
  std::vector<double> dr = ascent ? res.ascent_rho : res.step_rho;
  for (double& d : dg) d *= t;
  for (double& d : dr) d *= t;
  const size_t nc = static_cast<size_t>(w.nc), nci = static_cast<size_t>(w.nci);
  const size_t rows_gamma = static_cast<size_t>(w.new_gamma.size()) / nc;
  const size_t rows_rho = static_cast<size_t>(w.new_rho.size()) / static_cast<size_t>(w.nrcmax);
  // rho is (nci, nc, nrcmax, nstr): a row is (j, c, g), its categories nci nc apart.
  const size_t per_group = nci * nc * static_cast<size_t>(w.nrcmax);
  const auto rho_row = [&](size_t k) { return k % (nci * nc) + nci * nc * (k / per_group); };
  const bool fine =
      logit_step(w.new_gamma.data(), dg, [&](size_t k) { return k / nc; }, rows_gamma, s.gamma,
                 s.size) &&
      logit_step(w.new_rho.data(), dr, rho_row, rows_rho, s.rho, s.size);
  for (size_t k = 0; fine && !ascent && k < res.step_beta.size(); ++k) {
    const double b = w.new_beta.data()[k], d = res.step_beta[k];
    if (!std::isfinite(d)) return {{}, {}, std::numeric_limits<double>::infinity()};
    s.size = std::max(s.size, std::fabs(d) / (1.0 + std::fabs(b)));
  }
  if (!fine) s.size = std::numeric_limits<double>::infinity();
  return s;
}

// Newton's step in the probabilities, where the driver gave one: taken along them, and only
// where every probability it moves stays inside (0, 1).
stepped_point linear(const mlworkspace& w, const std::vector<double>& dg,
                     const std::vector<double>& dr) {
  stepped_point s;
  const auto along = [&](const double* p, const std::vector<double>& d, std::vector<double>& to) {
    to.assign(p, p + d.size());
    for (size_t k = 0; k < d.size(); ++k) {
      if (d[k] == 0.0) continue;
      to[k] = p[k] + d[k];
      if (!(p[k] > 0.0) || !(to[k] > 0.0) || !(to[k] < 1.0)) return false;
      s.size = std::max(s.size, std::fabs(d[k]) / p[k]);
    }
    return true;
  };
  if (dr.empty() || !along(w.new_gamma.data(), dg, s.gamma) || !along(w.new_rho.data(), dr, s.rho))
    s.size = std::numeric_limits<double>::infinity();
  return s;
}

// The workspace moved to `to` (with the covariates' step), one EM iteration, which puts the
// restrictions back exactly, and the estimates' own E-step; kept where what the fit maximises
// is not lower than `before_value` (higher, where the step `must_rise`), put back to `before`
// otherwise.
int32_t try_point(mlworkspace& w, const mlresult_type& res, const stepped_point& to,
                  const fitted_state_type& before, double before_value, bool must_rise,
                  bool& taken, bool& rose, error_type& err) {
  const int32_t iter = w.iter;
  std::copy(to.gamma.begin(), to.gamma.end(), w.new_gamma.data());
  std::copy(to.rho.begin(), to.rho.end(), w.new_rho.data());
  if (w.ncov > 0)
    for (size_t k = 0; k < res.step_beta.size(); ++k) w.new_beta.data()[k] += res.step_beta[k];
  if (em_iteration(w, err, iter + 1) != 0 || copy_new_to_old(w, err) != 0) return -1;
  if (gamma_rows_for_estep(w, err) != 0) return -1;
  if (estep(w, err) != 0) return -1;
  w.iter = iter;
  const double after = objective(w);
  taken = std::isfinite(after) &&
          (must_rise ? higher(after, before_value) : not_lower(after, before_value));
  // A step that still moves a value next to 0 that few answers inform by a good part of itself
  // goes on, though the objective's rounding hides the rise: the score, not the objective,
  // places such a value.
  rose = taken && (higher(after, before_value) || to.size > boundary::kStillMoving);
  if (!taken) return restore_fitted_state(w, before, err);
  w.max_abs_diff = before.max_abs_diff;
  w.mean_abs_diff = before.mean_abs_diff;
  return 0;
}

}  // namespace

int32_t take_newton_step(mlworkspace& w, const mlresult_type& res, double least, bool& taken,
                         bool& rose, error_type& err) {
  taken = false;
  rose = false;
  if (res.step_rho.empty()) return 0;
  // Newton's step, then shorter ones: far from the maximum it may overshoot. Where the
  // information is positive definite, Newton's step in the probabilities halved up to
  // kHalvings times (its direction rises); where it is not, the damped steps.
  constexpr int kHalvings = 5;
  std::vector<stepped_point> candidates = {linear(w, res.linear_step_gamma, res.linear_step_rho),
                                           stepped(w, res)};
  std::vector<double> dg = res.linear_step_gamma, dr = res.linear_step_rho;
  for (int k = 0; k < kHalvings && !dr.empty(); ++k) {
    for (double& d : dg) d *= 0.5;
    for (double& d : dr) d *= 0.5;
    candidates.push_back(linear(w, dg, dr));
  }
  for (size_t k = 0; k < res.damped_rho.size(); ++k)
    candidates.push_back(linear(w, res.damped_gamma[k], res.damped_rho[k]));
  const auto worth = [&](const stepped_point& to) {
    return to.size > least && std::isfinite(to.size);
  };
  if (std::none_of(candidates.begin(), candidates.end(), worth)) return 0;
  fitted_state_type before;
  if (save_fitted_state(w, before, err) != 0) return -1;
  const double before_value = objective(w);
  // A shortened step is taken only where it rises: along a ridge the data leave flat it would
  // only wander.
  for (size_t k = 0; k < candidates.size() && !taken; ++k)
    if (worth(candidates[k]) &&
        try_point(w, res, candidates[k], before, before_value, k >= 2, taken, rose, err) != 0)
      return -1;
  return 0;
}

bool newton_point(const mlworkspace& w, const mlresult_type& res, std::vector<double>& gamma,
                  std::vector<double>& rho) {
  if (res.step_rho.empty()) return false;
  stepped_point to = linear(w, res.linear_step_gamma, res.linear_step_rho);
  if (!std::isfinite(to.size)) to = stepped(w, res);
  if (!std::isfinite(to.size)) return false;
  gamma = std::move(to.gamma);
  rho = std::move(to.rho);
  return true;
}

int32_t rises_off_saddle(mlworkspace& w, const mlresult_type& res, bool restricted, bool& rises,
                         error_type& err) {
  rises = false;
  // The direction's largest change of a probability relative to itself, to scale it by (of a
  // class's logit, a bound of its probability's).
  double largest = 0.0;
  const auto relative = [&](const double* p, const std::vector<double>& d) {
    for (size_t k = 0; k < d.size(); ++k)
      if (p[k] > 0.0) largest = std::max(largest, std::fabs(d[k]) / p[k]);
  };
  relative(w.new_gamma.data(), res.ascent_gamma);
  relative(w.new_rho.data(), res.ascent_rho);
  // With covariates the class probabilities that move are each case's own.
  if (!res.ascent_class.empty() && w.ncov > 0 && !w.gamma_by_kase.per_case()) return 0;
  if (!res.ascent_class.empty()) largest = std::max(largest, largest_logit_change(w, res));
  const bool along = !res.ascent_rho.empty() && largest > 0.0 && std::isfinite(largest);
  if (!along && res.damped_rho.empty()) return 0;
  fitted_state_type before;
  if (save_fitted_state(w, before, err) != 0) return -1;
  const double here = objective(w);
  // A regression that the EM iteration of a trial point leaves short of its maximum is no
  // failure of the fit's own: it does not count towards the limit of those.
  const int32_t short_fits = w.logit_nonconvergence_count;
  // Whether the point `to` (its classes shifted by `shift` along the direction) is higher.
  const auto higher_at = [&](const stepped_point& to, double shift) {
    if (!std::isfinite(to.size)) return 0;
    std::copy(to.gamma.begin(), to.gamma.end(), w.new_gamma.data());
    std::copy(to.rho.begin(), to.rho.end(), w.new_rho.data());
    if (shift != 0.0) shift_classes(w, res, shift);
    double value = 0.0;
    error_type none;
    // Off the restricted space a point may well be higher; one EM iteration puts it back on,
    // and can only raise it: still higher there, `here` is no maximum of that space.
    rises = rises || ((!restricted || em_iteration(w, none, w.iter + 1) == 0) &&
                      objective_here(w, value, none) == 0 && higher(value, here));
    const int32_t rc = restore_fitted_state(w, before, err);
    w.logit_nonconvergence_count = short_fits;
    return rc;
  };
  for (double t = 0.5 / largest; along && !rises && t > 1e-4 / largest; t /= 4.0)
    for (const double sign : {1.0, -1.0})
      if (higher_at(stepped(w, res, sign * t, true), res.ascent_class.empty() ? 0.0 : sign * t) !=
          0)
        return -1;
  // Where the objective curves along the negative direction by less than its slope there (a
  // small class on the way down a ridge to its maximum, its size and cells trading), the
  // direction's own points are not seen higher, while Newton's step damped to stay inside is.
  for (size_t k = 0; !rises && k < res.damped_rho.size(); ++k)
    if (higher_at(linear(w, res.damped_gamma[k], res.damped_rho[k]), 0.0) != 0) return -1;
  return 0;
}

}  // namespace zoq::estimation
