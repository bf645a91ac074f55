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
                       error_type& err) {
  const message_line where = location("add_group_step", kModule);
  if (res.step_rho.empty()) {
    res.step_gamma.assign(static_cast<size_t>(work.new_gamma.size()), 0.0);
    res.step_rho.assign(static_cast<size_t>(work.new_rho.size()), 0.0);
    res.step_beta.assign(static_cast<size_t>(work.new_beta.size()), 0.0);
  }
  const int32_t nc = work.nc, nci = work.nci, nbeta = work.nbeta, nphi = work.nphi;
  dynamic_array<double, 2> jac;
  if (da::dbl2_alloc(jac, nc, nbeta, err, {}, {}, "add_group_step: jacobian_gamma"))
    return report_error(err, where, {}, kErrAlloc);
  if (run_compute_zab_beta_jacobian(work, jac, g, err)) return -1;
  rebase_columns(jac, rebase_sets(work, hold, g, 0));
  for (int32_t c = 1; c <= nc; ++c) {
    double d = 0.0;
    for (int32_t b = 1; b <= nbeta; ++b) d += jac(c, b) * dbeta[b - 1];
    res.step_gamma[static_cast<size_t>((c - 1) + nc * (g - 1))] = d;
  }
  const int32_t ncolx = work.ncolx;
  for (int32_t p = 1; p <= nbeta && work.ncov > 0; ++p) {
    const int32_t m = (p - 1) / ncolx + 1, k = (p - 1) % ncolx + 1;
    const int32_t c = m < work.baseline_gamma ? m : m + 1;
    res.step_beta[static_cast<size_t>((k - 1) + ncolx * ((c - 1) + nc * (g - 1)))] = dbeta[p - 1];
  }
  if (da::dbl2_dealloc(jac, err, "add_group_step: jacobian_gamma"))
    return report_error(err, where, {}, kErrDealloc);
  const int64_t ncir = static_cast<int64_t>(nc) * nci * work.nrcmax;
  if (da::dbl2_alloc(jac, static_cast<int32_t>(ncir), nphi, err, {}, {},
                     "add_group_step: jacobian_rho"))
    return report_error(err, where, {}, kErrAlloc);
  if (run_compute_zab_phi_jacobian(work, jac, g, err)) return -1;
  for (int32_t r = 1; r <= work.nrcmax; ++r)
    for (int32_t c = 1; c <= nc; ++c)
      for (int32_t j = 1; j <= nci; ++j) {
        const int64_t row = j + static_cast<int64_t>(nci) * (c - 1) +
                            static_cast<int64_t>(nci) * nc * (r - 1);
        double d = 0.0;
        for (int32_t p = 1; p <= nphi; ++p) d += jac(row, p) * dphi[p - 1];
        res.step_rho[rho_cell(work, j, c, r, g)] = d;
      }
  return da::dbl2_dealloc(jac, err, "add_group_step: jacobian_rho") == 0
             ? 0
             : report_error(err, where, {}, kErrDealloc);
}

}  // namespace stderr_detail

namespace {

// The step's size: its largest change of a probability relative to that probability, or of a
// coefficient relative to 1 + its size; infinite where a probability would leave (0, 1).
double step_size(const mlworkspace& w, const mlresult_type& res) {
  double size = 0.0;
  const auto probs = [&](const double* p, const std::vector<double>& d) {
    for (size_t k = 0; k < d.size(); ++k) {
      if (d[k] == 0.0) continue;
      const double to = p[k] + d[k];
      if (!(p[k] > 0.0) || !(to > 0.0) || !(to < 1.0)) return false;
      size = std::max(size, std::fabs(d[k]) / p[k]);
    }
    return true;
  };
  if (!probs(w.new_gamma.data(), res.step_gamma) || !probs(w.new_rho.data(), res.step_rho))
    return std::numeric_limits<double>::infinity();
  for (size_t k = 0; k < res.step_beta.size(); ++k) {
    const double b = w.new_beta.data()[k], d = res.step_beta[k];
    if (!std::isfinite(d)) return std::numeric_limits<double>::infinity();
    size = std::max(size, std::fabs(d) / (1.0 + std::fabs(b)));
  }
  return size;
}

void add_to(double* to, const std::vector<double>& d) {
  for (size_t k = 0; k < d.size(); ++k) to[k] += d[k];
}

}  // namespace

int32_t take_newton_step(mlworkspace& w, const mlresult_type& res, double least, bool& taken,
                         error_type& err) {
  taken = false;
  if (res.step_rho.empty()) return 0;
  const double size = step_size(w, res);
  if (!(size > least) || !std::isfinite(size)) return 0;
  fitted_state_type before;
  if (save_fitted_state(w, before, err) != 0) return -1;
  const double before_value = objective(w);
  const int32_t iter = w.iter;
  add_to(w.new_gamma.data(), res.step_gamma);
  add_to(w.new_rho.data(), res.step_rho);
  if (w.ncov > 0) add_to(w.new_beta.data(), res.step_beta);
  // One EM iteration from the stepped point: the restrictions exactly, never a lower objective
  // than the step's; then the estimates' own E-step.
  if (em_iteration(w, err, iter + 1) != 0 || copy_new_to_old(w, err) != 0) return -1;
  if (gamma_rows_for_estep(w, err) != 0) return -1;
  if (estep(w, err) != 0) return -1;
  w.iter = iter;
  const double after = objective(w);
  taken = std::isfinite(after) && not_lower(after, before_value);
  if (!taken) {
    if (restore_fitted_state(w, before, err) != 0) return -1;
  } else {
    w.max_abs_diff = before.max_abs_diff;
    w.mean_abs_diff = before.mean_abs_diff;
  }
  return 0;
}

}  // namespace zoq::estimation
