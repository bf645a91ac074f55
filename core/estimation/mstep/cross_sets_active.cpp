// The active set of the limits held, and the test of the maximum: the gradient's least-squares
// fit by the limits held and the signs of their multipliers.
#include <algorithm>
#include <cmath>
#include <cstddef>

#include "core/estimation/mstep/cross_sets_internal.h"

namespace zoq::estimation {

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
  sc_.resize(k);
  for (size_t j = 0; j < k; ++j) sc_[j] = x_[j] > 0.0 ? x_[j] : 1.0;
  g_.assign(k, 0.0);
  tol_.assign(k, kKkt * unit);
  for (size_t j = 0; j < k; ++j)
    if (count(j) > 0.0) g_[j] = count(j) / x_[j] * sc_[j];
  logged_.clear();
  for (size_t i = 0; i < n_rows_; ++i) {
    lim_row& r = rows_[i];
    r.price = 0.0;
    if (r.k != kind::logged) continue;
    const double s = slack(r, x_), e = noise(r, x_);
    if (r.pinned || s <= kRoundingBand * e) {
      logged_.push_back(i);
      continue;
    }
    const double w = r.mass / s;
    for (size_t j = 0; j < k; ++j) {
      g_[j] -= w * r.a[j] * sc_[j];
      tol_[j] += std::fabs(r.a[j]) * sc_[j] * w * (e / s);
    }
  }
  // The rows near their rounding first, so that a limit held that depends on them adds nothing.
  const size_t nb = logged_.size(), p = nb + held_.size();
  for (size_t j = 0; j < k; ++j) g_[j] /= tol_[j];
  fit_limits(p, nb);
  for (size_t i = 0; i < nb; ++i) rows_[logged_[i]].price = mult_[i] / rho_[i];
  for (size_t j = 0; j < k; ++j)
    if (!(std::fabs(g_[j]) <= 1.0)) return false;
  for (size_t i = 0; i < p; ++i) {
    if (i >= nb) {
      const limit& l = held_[i - nb];
      if (!(l.is_row && rows_[l.index].k == kind::closed) && mult_[i] < -kKkt * unit) return false;
      continue;
    }
    const lim_row& r = rows_[logged_[i]];
    const double least = r.mass / (slack(r, x_) + noise(r, x_)) * rho_[i];
    if (!(mult_[i] >= least - kKkt * unit)) return false;
  }
  return true;
}

// The least-squares fit of the gradient g_ (scaled by x and divided by the tolerance of each
// value) by the p limits' vectors alike (the first nb the rows of logged_, then those held;
// each scaled to a largest entry of 1 before): their multipliers in mult_ (0 for a vector that
// depends on those before), what is left in g_. Gram-Schmidt twice over, as the vectors may be
// nearly parallel.
void cross_solver::impl::fit_limits(size_t p, size_t nb) {
  const size_t k = var_.size();
  rho_.assign(p, 1.0);
  lv_.assign(p * k, 0.0);
  kk_.assign(p * p, 0.0);
  mult_.assign(p, 0.0);
  r_.assign(p, 0.0);
  for (size_t i = 0; i < p; ++i) {
    if (i < nb) z_ = rows_[logged_[i]].a;
    else limit_vector(held_[i - nb], z_);
    double top = 0.0;
    for (size_t j = 0; j < k; ++j) top = std::max(top, std::fabs(z_[j] * sc_[j]));
    rho_[i] = top > 0.0 ? top : 1.0;
    double* q = &lv_[i * k];
    double norm = 0.0;
    for (size_t j = 0; j < k; ++j) q[j] = z_[j] * sc_[j] / rho_[i] / tol_[j], norm += q[j] * q[j];
    for (int pass = 0; pass < 2; ++pass)
      for (size_t b = 0; b < i; ++b) {
        if (kk_[b * p + b] == 0.0) continue;
        const double* u = &lv_[b * k];
        double c = 0.0;
        for (size_t j = 0; j < k; ++j) c += u[j] * q[j];
        kk_[b * p + i] += c;
        for (size_t j = 0; j < k; ++j) q[j] -= c * u[j];
      }
    double left = 0.0;
    for (size_t j = 0; j < k; ++j) left += q[j] * q[j];
    left = std::sqrt(left);
    if (!(left > 64.0 * kEps * std::sqrt(norm))) continue;  // depends on those before
    for (size_t j = 0; j < k; ++j) q[j] /= left;
    kk_[i * p + i] = left;
    for (size_t j = 0; j < k; ++j) r_[i] += q[j] * g_[j];
    for (size_t j = 0; j < k; ++j) g_[j] -= r_[i] * q[j];
  }
  for (size_t i = p; i-- > 0;) {
    if (kk_[i * p + i] == 0.0) continue;
    double v = r_[i];
    for (size_t q = i + 1; q < p; ++q) v -= kk_[i * p + q] * mult_[q];
    mult_[i] = v / kk_[i * p + i];
  }
}

}  // namespace zoq::estimation
