// Observed information of the binary coding: b of the focal class, the log-shares gammatilde of
// the other classes, and phi.
//
// With posteriors q over the classes, the case's log-likelihood has the Hessian
// E_q[D2 log gamma_c] + E_q[s_c s_c'] - m m' in the class-regression parameters, where s_c is
// the gradient of log gamma_c and m = E_q[s_c]; its mixed block with phi(j, d, r) is
// q_d (I - rho) (s_d - m). The phi block is that of the reference coding.
#include <algorithm>
#include <string>

#include "core/errors/report.h"
#include "core/estimation/objective.h"
#include "core/estimation/stderr/internal.h"
#include "core/estimation/stderr/stderr.h"
#include "core/storage/allocation.h"

namespace zoq::estimation {

namespace da = zoq::dynamic_allocation;

namespace {

using stderr_detail::phi_par;

constexpr const char* kRoutine = "run_compute_neg_second_for_zab_binary";

std::string object(const char* name) { return std::string(kRoutine) + ": " + name; }

int32_t refuse(derivatives_type& d, error_type& err, const char* line) {
  report_error(err, location(kRoutine, kModule), {line});
  nullify_derivatives(d, err);
  return -1;
}

int32_t allocate_blocks(const mlworkspace& work, derivatives_type& d, error_type& err) {
  const int32_t nb = work.nbeta, nt = work.ngammatilde, nphi = work.nphi, nstr = work.nstr;
  const std::string o = object("deriv%");
  return da::dbl3_alloc(d.neg_second_beta, nb, nb, nstr, err, {}, {}, {}, o + "neg_second_beta") ||
                 da::dbl3_alloc(d.neg_second_phi, nphi, nphi, nstr, err, {}, {}, {},
                                o + "neg_second_phi") ||
                 da::dbl3_alloc(d.neg_second_gammatilde, nt, nt, nstr, err, {}, {}, {},
                                o + "neg_second_gammatilde") ||
                 da::dbl3_alloc(d.neg_second_beta_phi_cross, nb, nphi, nstr, err, {}, {}, {},
                                o + "neg_second_beta_phi_cross") ||
                 da::dbl3_alloc(d.neg_second_gammatilde_phi_cross, nt, nphi, nstr, err, {}, {},
                                {}, o + "neg_second_gammatilde_phi_cross") ||
                 da::dbl3_alloc(d.neg_second_beta_gammatilde_cross, nb, nt, nstr, err, {}, {},
                                {}, o + "neg_second_beta_gammatilde_cross")
             ? -1
             : 0;
}

// The negative information of one group in the joint (b, gammatilde) order, where the sums
// left it in the scratch, before it is split into the record's blocks.
struct class_blocks {
  int32_t nbg;
  double* cc;  // nbg x nbg, column-major
  double* cp;  // nbg x nphi
  double& at(int32_t a, int32_t b) { return cc[static_cast<size_t>(b) * nbg + a]; }
  double& cross(int32_t a, int32_t p) { return cp[static_cast<size_t>(p) * nbg + a]; }
};

// The binary M-step adds the whole ess times the pseudo-posteriors to its two responses, so the
// stabilizing prior's curvature scales with each case's sum of prior posteriors, kept in kplus.
int32_t prior_posterior_sums(const mlworkspace& work, dynamic_array<double, 1>& kplus,
                             error_type& err) {
  if (da::dbl1_alloc(kplus, work.nkase, err, {}, object("kplus"))) return -1;
  for (int32_t i = 1; i <= work.nkase; ++i) {
    double s = 0.0;
    for (int32_t c = 1; c <= work.nc; ++c) s += work.prior_post_cls(i, c);
    kplus(i) = s;
  }
  return 0;
}

// One case's terms for the information sums. h: m, the posterior mean of s_c; h_c: s_c; the
// curvature: that of log gamma in b (raised by the stabilizing prior) and of log t in the shares.
stderr_detail::class_terms binary_terms(const mlworkspace& work, int32_t f,
                                        stderr_detail::class_list shares, int32_t nbg,
                                        bool stabilized, const dynamic_array<double, 1>& kplus) {
  return [&work, f, shares, nbg, stabilized, &kplus](int32_t i, double w, double* m,
                                                     double* const* s, double* extra) -> const char* {
    const int32_t nc = work.nc, ncolx = work.ncolx;
    const double p = work.class_prob(i, f), rest = 1.0 - p, qf = work.post_cls(i, f);
    if (const int side = boundary::binary_side_vanishes(p); side != 0)
      return side > 0
                 ? "Cannot get derivatives or standard errors because the reference class is too small."
                 : "Cannot get derivatives or standard errors because the reference class is too big.";
    for (int32_t c = 1; c <= nc; ++c) {
      double* sc = s[c - 1];
      for (int32_t k = 0; k < ncolx; ++k) sc[k] = ((c == f ? 1.0 : 0.0) - p) * work.design(i, k + 1);
      for (size_t e = 0; e < shares.size(); ++e)
        sc[ncolx + e] = c == f ? 0.0
                               : (c == shares[e] ? 1.0 : 0.0) - work.class_prob(i, shares[e]) / rest;
    }
    for (int32_t a = 0; a < nbg; ++a) {
      double v = 0.0;
      for (int32_t c = 1; c <= nc; ++c) v += work.post_cls(i, c) * s[c - 1][a];
      m[a] = v;
    }
    const double curv =
        p * rest * (1.0 + (stabilized ? work.beta_stabilizing_prior_ess * kplus(i) : 0.0));
    for (int32_t b = 0; b < ncolx; ++b)
      for (int32_t a = 0; a < ncolx; ++a)
        extra[a + static_cast<size_t>(nbg) * b] += w * curv * work.design(i, a + 1) * work.design(i, b + 1);
    for (size_t e = 0; e < shares.size(); ++e) {
      const double ta = work.class_prob(i, shares[e]) / rest;
      for (size_t e2 = 0; e2 < shares.size(); ++e2) {
        const double tb = work.class_prob(i, shares[e2]) / rest;
        extra[ncolx + e + static_cast<size_t>(nbg) * (ncolx + e2)] +=
            w * (1.0 - qf) * ta * ((e == e2 ? 1.0 : 0.0) - tb);
      }
    }
    return nullptr;
  };
}

// The gamma prior adds e prior(c) log gamma(c), fitted only without covariates: curvature
// e p (1 - p) in b and e (1 - prior_f) (diag t - t t') in the shares.
void add_gamma_prior_information(const mlworkspace& work, int32_t g, int32_t f,
                                 stderr_detail::class_list shares, class_blocks& h) {
  const double e = work.gamma_prior_ess(g), p = work.new_gamma(f, g);
  h.at(0, 0) += prior_curvature(e, p, true, p);
  const double mass = e * (1.0 - work.gamma_prior(f, g));
  for (size_t a = 0; a < shares.size(); ++a)
    for (size_t b = 0; b < shares.size(); ++b) {
      const double ta = work.new_gamma(shares[a], g) / (1.0 - p);
      const double tb = work.new_gamma(shares[b], g) / (1.0 - p);
      h.at(1 + static_cast<int32_t>(a), 1 + static_cast<int32_t>(b)) +=
          prior_curvature(mass, ta, a == b, tb);
    }
}

// Equalities among the phi of a group that has cases are beyond what the blocks can express.
bool phi_constraints_too_complicated(const mlworkspace& work, stderr_detail::phi_list phis,
                                     int32_t g) {
  const bool all_cases = static_cast<bool>(work.rho_equal_across_strata);
  bool phi_cases = false;
  for (int32_t i = 1; i <= work.nkase && !phi_cases; ++i)
    phi_cases = all_cases || work.strata(i) == g;
  if (phi_cases)
    for (const phi_par& a : phis)
      if (work.rho_restrictions(a.j, a.c, a.r, g) > 1) return true;
  return false;
}

// Split into the record's blocks; entries beyond the counts the caller set stay 0.
void store_blocks(const mlworkspace& work, derivatives_type& d, int32_t g, class_blocks& h,
                  int32_t np, int32_t nbg) {
  const int32_t ncolx = work.ncolx, nbeta = work.nbeta, ngt = work.ngammatilde, nphi = work.nphi;
  const int32_t nb = std::min(nbeta, ncolx);
  const int32_t nt = std::min<int32_t>(ngt, nbg - ncolx);
  for (int32_t b = 1; b <= nphi; ++b) {
    for (int32_t a = 1; a <= nbeta; ++a)
      d.neg_second_beta_phi_cross(a, b, g) = a <= nb && b <= np ? h.cross(a - 1, b - 1) : 0.0;
    for (int32_t a = 1; a <= ngt; ++a)
      d.neg_second_gammatilde_phi_cross(a, b, g) =
          a <= nt && b <= np ? h.cross(ncolx + a - 1, b - 1) : 0.0;
  }
  for (int32_t b = 1; b <= nbeta; ++b)
    for (int32_t a = 1; a <= nbeta; ++a)
      d.neg_second_beta(a, b, g) = a <= nb && b <= nb ? h.at(a - 1, b - 1) : 0.0;
  for (int32_t b = 1; b <= ngt; ++b) {
    for (int32_t a = 1; a <= ngt; ++a)
      d.neg_second_gammatilde(a, b, g) =
          a <= nt && b <= nt ? h.at(ncolx + a - 1, ncolx + b - 1) : 0.0;
    for (int32_t a = 1; a <= nbeta; ++a)
      d.neg_second_beta_gammatilde_cross(a, b, g) =
          a <= nb && b <= nt ? h.at(a - 1, ncolx + b - 1) : 0.0;
  }
}

int32_t fill(const mlworkspace& work, derivatives_type& d, int32_t g,
             const dynamic_array<double, 4>& rho, error_type& err) {
  const int32_t nc = work.nc, ncolx = work.ncolx, f = work.binary_gamma;
  const int32_t nphi = work.nphi;
  if (g == 1 && allocate_blocks(work, d, err)) return -1;
  if (f < 1 || f > nc)  // not fitted with binary coding
    return refuse(d, err, "Unexpected error in the indexing of the coefficients.");

  // The EM fits the regression (and so the stabilizing prior) only with covariates.
  const bool stabilized = static_cast<bool>(work.use_beta_stabilizing_prior) && work.ncov >= 1;
  dynamic_array<double, 1> kplus;
  if (stabilized && prior_posterior_sums(work, kplus, err)) return -1;

  stderr_detail::param_order order;
  if (!stderr_detail::order_parameters(work, true, order, err)) return -1;
  const stderr_detail::class_list shares = order.cls;
  const stderr_detail::phi_list phis = order.phi;
  const int32_t np = std::min<int32_t>(nphi, static_cast<int32_t>(phis.size()));
  const int32_t nbg = ncolx + static_cast<int32_t>(shares.size());

  // Every class's h_c holds every parameter of the joint order in its own place.
  const stderr_detail::head_slots slots = [](int32_t, int32_t a) { return a; };
  stderr_detail::information_sums sums;
  const char* refused = nullptr;
  if (stderr_detail::sum_information(work, phis, rho, g, np, nbg, nbg, slots,
                                     binary_terms(work, f, shares, nbg, stabilized, kplus), sums,
                                     refused, err) != 0)
    return -1;
  if (refused != nullptr) return refuse(d, err, refused);
  class_blocks h{nbg, sums.head, sums.cross};

  if (static_cast<bool>(work.inrformative_gamma_prior) && work.ncov == 0 && ncolx == 1)
    add_gamma_prior_information(work, g, f, shares, h);
  if (phi_constraints_too_complicated(work, phis, g))
    return refuse(d, err,
                  "Cannot get derivatives or standard errors because the pattern of "
                  "constraints is too complicated.");
  for (int32_t b = 1; b <= nphi; ++b)
    for (int32_t a = 1; a <= nphi; ++a)
      d.neg_second_phi(a, b, g) =
          a <= np && b <= np ? sums.phi[(a - 1) + static_cast<size_t>(np) * (b - 1)] : 0.0;
  stderr_detail::add_rho_prior_information(work, phis, np, d.neg_second_phi, g);
  store_blocks(work, d, g, h, np, nbg);
  return da::dbl1_dealloc(kplus, err, object("kplus"));
}

}  // namespace

int32_t run_compute_neg_second_for_zab_binary(const mlworkspace& work, derivatives_type& deriv,
                                              int32_t g, error_type& err) {
  return stderr_detail::with_clamped_rho(work, deriv, kRoutine, err, [&](const auto& rho) {
    return fill(work, deriv, g, rho, err);
  });
}

}  // namespace zoq::estimation
