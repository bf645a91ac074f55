// The log prior of every prior the fit takes, in the pseudo-counts its M-steps add (see
// objective.h), and the objective at a point.
#include "core/estimation/objective.h"

#include <cmath>
#include <limits>

#include "core/estimation/em.h"
#include "core/estimation/fit_steps.h"
#include "core/estimation/mstep/msteps.h"

namespace zoq::estimation {

namespace {

// a log p, with a cell that has no pseudo-count adding nothing wherever it is.
double term(double a, double p) {
  if (!(a != 0.0)) return 0.0;
  return p > 0.0 ? a * std::log(p) : -std::numeric_limits<double>::infinity();
}

double gamma_part(const mlworkspace& w) {
  double s = 0.0;
  for (int32_t g = 1; g <= w.nstr; ++g)
    for (int32_t c = 1; c <= w.nc; ++c)
      s += term(w.gamma_prior_ess(g) * w.gamma_prior(c, g), w.new_gamma(c, g));
  return s;
}

// Rows held equal across groups are one row, whose prior the M-step adds once to the counts of
// every group's cases together: it counts once here too.
int32_t prior_groups(const logical& equal, int32_t nstr) { return static_cast<bool>(equal) ? 1 : nstr; }

double rho_part(const mlworkspace& w) {
  double s = 0.0;
  for (int32_t g = 1; g <= prior_groups(w.rho_equal_across_strata, w.nstr); ++g)
    for (int32_t c = 1; c <= w.nc; ++c)
      for (int32_t j = 1; j <= w.nci; ++j)
        for (int32_t r = 1; r <= w.nrc(j); ++r)
          s += term(w.rho_prior_ess(j, c, g) * w.rho_prior(j, c, r, g), w.new_rho(j, c, r, g));
  return s;
}

double big_rho_part(const mlworkspace& w) {
  double s = 0.0;
  for (int32_t g = 1; g <= prior_groups(w.big_rho_equal_across_strata, w.nstr); ++g)
    for (int32_t c = 1; c <= w.nc; ++c)
      for (int32_t t = 1; t <= w.nt; ++t)
        for (int32_t s_ = 1; s_ <= w.ns; ++s_)
          for (int32_t i = 1; i <= w.ni; ++i)
            for (int32_t k = 1; k <= w.nrs(i); ++k)
              s += term(w.big_rho_prior_ess(i, s_, t, c, g) * w.big_rho_prior(i, s_, k, t, c, g),
                        w.new_big_rho(i, s_, k, t, c, g));
  return s;
}

double delta_part(const mlworkspace& w) {
  double s = 0.0;
  for (int32_t g = 1; g <= w.nstr; ++g) {
    const double n = group_size(w, g);
    for (int32_t c = 1; c <= w.nc; ++c)
      for (int32_t k = 1; k <= w.ns; ++k)
        s += term(n * w.delta_prior_ess(c, g) * w.delta_prior(k, c, g), w.new_delta(k, c, g));
  }
  return s;
}

double tau_part(const mlworkspace& w) {
  double s = 0.0;
  for (int32_t g = 1; g <= w.nstr; ++g) {
    const double n = group_size(w, g);
    for (int32_t c = 1; c <= w.nc; ++c)
      for (int32_t t = 1; t <= w.nt - 1; ++t)
        for (int32_t a = 1; a <= w.ns; ++a)
          for (int32_t b = 1; b <= w.ns; ++b)
            s += term(n * w.tau_prior_ess(a, t, c, g) * w.tau_prior(b, a, t, c, g),
                      w.new_tau(b, a, t, c, g));
  }
  return s;
}

// One regression's stabilizing prior over the cases of its group: case i's pseudo-posterior of
// category k is prior(i, k), the regression's probability p(i, k); categories fixed by their
// code take no part. Under binary coding the comparison category `binary` is set against the
// others together.
template <class Prior, class Prob>
double regression_part(const mlworkspace& w, int32_t g, int32_t m, const int32_t* restr,
                       int32_t binary, double scale, const Prior& prior, const Prob& prob) {
  double s = 0.0;
  for (int64_t i = 1; i <= w.nkase; ++i) {
    if (w.strata(i) != g) continue;
    const double cw = w.combined_weight(i) * scale;
    if (binary > 0) {
      double rest = 0.0;
      for (int32_t k = 1; k <= m; ++k)
        if (k != binary) rest += prior(i, k);
      s += term(cw * prior(i, binary), prob(i, binary)) + term(cw * rest, 1.0 - prob(i, binary));
      continue;
    }
    for (int32_t k = 1; k <= m; ++k)
      if (restr[k - 1] != 0) s += term(cw * prior(i, k), prob(i, k));
  }
  return s;
}

bool all_free(const int32_t* restr, int32_t m) {
  for (int32_t k = 0; k < m; ++k)
    if (restr[k] == 0) return false;
  return true;
}

double beta_part(const mlworkspace& w) {
  const double e = w.beta_stabilizing_prior_ess;
  const int32_t binary = static_cast<bool>(w.gamma_binary_regression) ? w.binary_gamma : 0;
  double s = 0.0;
  for (int32_t g = 1; g <= w.nstr; ++g) {
    const int32_t* restr = &w.gamma_restrictions(1, g);
    // Every class free and multinomial: the strength is shared among the classes.
    const double scale = binary == 0 && all_free(restr, w.nc) ? e / w.nc : e;
    s += regression_part(
        w, g, w.nc, restr, binary, scale,
        [&](int64_t i, int32_t k) { return w.prior_post_cls(i, k); },
        [&](int64_t i, int32_t k) { return w.class_prob(i, k); });
  }
  return s;
}

double delta_beta_part(const mlworkspace& w) {
  const double e = w.delta_beta_stabilizing_prior_ess;
  const int32_t binary = static_cast<bool>(w.delta_binary_regression) ? w.binary_delta : 0;
  double s = 0.0;
  for (int32_t g = 1; g <= w.nstr; ++g)
    for (int32_t c = 1; c <= w.nc; ++c)
      s += regression_part(
          w, g, w.ns, &w.delta_restrictions(1, c, g), binary, e,
          [&](int64_t i, int32_t k) { return w.prior_post_cls_sta(i, c, k); },
          [&](int64_t i, int32_t k) { return w.delta_by_kase(i, k, c); });
  return s;
}

double tau_beta_part(const mlworkspace& w) {
  const double e = w.tau_beta_stabilizing_prior_ess;
  const bool binary = static_cast<bool>(w.tau_binary_regression);
  double s = 0.0;
  for (int32_t g = 1; g <= w.nstr; ++g)
    for (int32_t c = 1; c <= w.nc; ++c)
      for (int32_t t = 1; t <= w.nt - 1; ++t)
        for (int32_t a = 1; a <= w.ns; ++a) {
          // A row without a regression (REFERENCE2 0) takes no prior.
          const int32_t category = binary ? w.binary_tau(a, t) : w.baseline_tau(a, t);
          if (category == 0) continue;
          s += regression_part(
              w, g, w.ns, &w.tau_restrictions(1, a, t, c, g), binary ? category : 0, e,
              [&](int64_t i, int32_t k) { return w.prior_post_cls_adj_sta(i, c, a, k, t); },
              [&](int64_t i, int32_t k) { return w.tau_by_kase(i, k, a, t, c); });
        }
  return s;
}

}  // namespace

double group_size(const mlworkspace& w, int32_t g) {
  if (w.group_sizes.allocated()) return w.group_sizes(g);
  if (!cases_weighted(w)) return static_cast<double>(w.nkase_by_str(g));
  double s = 0.0;
  for (int64_t i = 1; i <= w.nkase; ++i)
    if (w.strata(i) == g) s += w.combined_weight(i);
  return s;
}

bool any_prior(const mlworkspace& w) {
  return static_cast<bool>(w.use_rho_prior) || static_cast<bool>(w.inrformative_big_rho_prior) ||
         static_cast<bool>(w.inrformative_gamma_prior) ||
         static_cast<bool>(w.inrformative_delta_prior) || static_cast<bool>(w.use_tau_prior) ||
         static_cast<bool>(w.use_beta_stabilizing_prior) ||
         static_cast<bool>(w.use_delta_beta_stabilizing_prior) ||
         static_cast<bool>(w.use_tau_beta_stabilizing_prior);
}

// Each prior as the M-steps apply it: the probability priors only where the family is
// estimated as probabilities, the stabilizing priors only where covariates make a regression.
double log_prior(const mlworkspace& w) {
  double s = 0.0;
  if (w.nci >= 1) {
    if (static_cast<bool>(w.inrformative_gamma_prior) && w.nc >= 2 && w.ncov <= 0) s += gamma_part(w);
    if (static_cast<bool>(w.use_rho_prior)) s += rho_part(w);
    if (static_cast<bool>(w.use_beta_stabilizing_prior) && w.nc >= 2 && w.ncov >= 1) s += beta_part(w);
  }
  if (w.ni >= 1) {
    if (static_cast<bool>(w.inrformative_big_rho_prior)) s += big_rho_part(w);
    if (w.ns >= 2) {
      if (w.ncov_delta <= 0) {
        if (static_cast<bool>(w.inrformative_delta_prior)) s += delta_part(w);
      } else if (static_cast<bool>(w.use_delta_beta_stabilizing_prior)) {
        s += delta_beta_part(w);
      }
      if (w.nt >= 2 && w.ncov_tau <= 0) {
        if (static_cast<bool>(w.use_tau_prior)) s += tau_part(w);
      } else if (w.nt >= 2 && static_cast<bool>(w.use_tau_beta_stabilizing_prior)) {
        s += tau_beta_part(w);
      }
    }
  }
  return s;
}

int32_t objective_here(mlworkspace& w, double& value, error_type& err) {
  if (copy_new_to_old(w, err) != 0) return -1;
  if (gamma_rows_for_estep(w, err) != 0) return -1;
  if (estep(w, err, posteriors_kept{false, false, false}) != 0) return -1;
  value = objective(w);
  return 0;
}

}  // namespace zoq::estimation
