// Standard errors of the reference coding: information (and with weights or clusters the
// sandwich) in the logistic parameterisation, carried to gamma and rho by the delta method.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/errors/report.h"
#include "core/estimation/results.h"
#include "core/estimation/stderr.h"
#include "core/estimation/stderr_internal.h"
#include "core/numerics/matrix_methods.h"
#include "core/storage/allocation.h"
#include "core/storage/views.h"

namespace zoq::estimation {

namespace da = zoq::dynamic_allocation;
namespace mm = zoq::matrix_methods;

namespace {

// Reported by refuse_settings when the workspace was fitted with the other coding of the class
// regression than the one this driver handles.
constexpr const char* kBinaryCase = "Not able to get std. errs. for the binary regression case yet";
// The general refusal, used for each restriction pattern or grouping that the drivers do not
// handle.
constexpr const char* kSituation = "Not able to get std. errs. for this situation yet";
using stderr_detail::kDerivativesFailed;
using stderr_detail::kInversionFailed;
using stderr_detail::kSeveralTimes;
using stderr_detail::kUnexpectedSe;
// Single-precision constants as the tolerances were always stored.
const double kTolBetaRho = static_cast<double>(1e-12f);
// Each tolerance serves twice: as how far below zero a variance may sit before it is refused
// (bad_variance), and as the amount added before the square root in group_errors.
const double kTolGamma = static_cast<double>(1e-30f);

// Carries a driver's mode and every matrix it allocates, so that finish can release all of them
// whichever step failed.
struct driver_state {
  const char* routine;
  // True for the meas_invar drivers: one information matrix over all groups with a shared phi
  // block, instead of one matrix per group.
  bool joint;
  bool binary;  // b and gammatilde of the binary coding instead of beta
  // Filled by the run_compute_* derivative routines and released by nullify_derivatives in finish.
  derivatives_type deriv;
  // temp is reshaped several times: np x np in invert, nc x nbg and then ncir x nphi inside
  // group_errors.
  dynamic_array<double, 2> jac_gamma, jac_rho, info, middle, cov_beta, cov_phi, cov_gamma, cov_rho,
      temp;

  // The location attached to every report the driver makes.
  message_line where() const { return location(routine, kModule); }
};

// Releases the record and the local matrices; adds code 201 when a release fails.
int32_t finish(driver_state& s, error_type& err, int32_t status) {
  // Prefix for the names under which each matrix is released.
  const std::string o = std::string(s.routine) + ": ";
  // ok turns false if any release fails; the derivatives record is released first.
  bool ok = nullify_derivatives(s.deriv, err) == 0;
  const std::pair<dynamic_array<double, 2>*, const char*> matrices[] = {
      {&s.jac_gamma, s.binary ? "jacobian_gamma_b" : "jacobian_gamma_beta"},
      {&s.jac_rho, "jacobian_rho_phi"},
      {&s.info, "information_matrix"},
      {&s.middle, "middle_matrix"},
      {&s.cov_beta, s.binary ? "cov_of_b" : "cov_of_beta"},
      {&s.cov_phi, "cov_of_phi"},
      {&s.cov_gamma, "cov_of_gamma"},
      {&s.cov_rho, "cov_of_rho"},
      {&s.temp, "temp_matrix"}};
  // The release is called before `&& ok`, so a failure of one matrix does not skip the releases of
  // the others through short-circuiting.
  for (const auto& [m, name] : matrices) ok = da::dbl2_dealloc(*m, err, o + name) == 0 && ok;
  // A failed release replaces the driver's status, even a status of 0, with the release error.
  if (!ok) {
    return report_error(err, s.where(), {}, kErrDealloc);
  }
  // Otherwise the status of run_driver passes through unchanged, including -1 after a reported
  // error.
  return status;
}

// Refusals of the binary coding after the shared ones.
int32_t refuse_binary_settings(const mlworkspace& w, driver_state& s, error_type& err) {
  // Under the binary coding every gamma restriction code must be 1.
  for (int64_t k = 0; k < w.gamma_restrictions.size(); ++k)
    if (w.gamma_restrictions.data()[k] != 1) return report_error(err, s.where(), {kSituation});
  // With nc classes the binary coding has nc - 2 gammatilde parameters (set in run_driver), so nc
  // = 3 gives one.
  if (w.nc < 3)
    return report_error(err, s.where(),
                        {"The BINARY option is not meaningful unless there are >2 classes."});
  // The joint driver needs rho held equal across groups when there are several; the separate
  // driver refuses clustered data instead.
  if (s.joint) {
    if (w.nstr > 1 && !static_cast<bool>(w.rho_equal_across_strata))
      return report_error(err, s.where(), {kSituation});
  } else if (static_cast<bool>(w.clustered)) {
    return report_error(err, s.where(),
                        {"The current version of this software does not allow clustered data with",
                         "non-measurement-invariant groups."});
  }
  // Settings accepted.
  return 0;
}

// Refusals shared by both drivers; the gamma and rho code patterns differ.
int32_t refuse_settings(const mlworkspace& w, driver_state& s, error_type& err) {
  // A workspace fitted with the other coding of the class regression.
  if (static_cast<bool>(w.gamma_binary_regression) != s.binary)
    return report_error(err, s.where(), {kBinaryCase});
  // Only one time point is handled.
  if (w.nt > 1) return report_error(err, s.where(), {kSeveralTimes});
  // At least one item is required, and ni must be zero.
  if (w.nci < 1 || w.ni != 0) return report_error(err, s.where(), {kSituation});
  // The binary coding is then checked only by its own rules, skipping the range checks on the
  // codes below.
  if (s.binary) return refuse_binary_settings(w, s, err);
  // lo and hi become the smallest and largest gamma restriction codes. first stays true for an
  // empty list, and then every range check below is skipped.
  int32_t lo = 0, hi = 0;
  bool first = true;
  for (int64_t k = 0; k < w.gamma_restrictions.size(); ++k) {
    const int32_t v = w.gamma_restrictions.data()[k];
    // On the first code, both lo and hi are set to it.
    lo = first || v < lo ? v : lo;
    hi = first || v > hi ? v : hi;
    first = false;
  }
  if (s.joint) {
    // For integer codes, lo > 0 and hi <= 1 mean every code is 1; for example, codes {1, 1, 0}
    // give lo = 0 and are refused.
    if (!first && (lo <= 0 || hi > 1)) return report_error(err, s.where(), {kSituation});
    // One shared phi needs rho held equal across the groups.
    if (w.nstr > 1 && !static_cast<bool>(w.rho_equal_across_strata))
      return report_error(err, s.where(), {kSituation});
    return 0;
  }
  // Separate groups: a code of 0 is accepted only when every code is 0 and there are no covariates
  // and at most one x column; for example, {0, 1} gives hi = 1 and is refused.
  if (!first && lo == 0 && (hi > 0 || w.ncov > 0 || w.ncolx > 1))
    return report_error(err, s.where(), {kSituation});
  // Codes above 1 are refused.
  if (!first && hi > 1) return report_error(err, s.where(), {kSituation});
  // Rho restriction codes above 1 are refused as well.
  for (int64_t k = 0; k < w.rho_restrictions.size(); ++k)
    if (w.rho_restrictions.data()[k] > 1) return report_error(err, s.where(), {kSituation});
  return 0;
}

// Allocates an r x c matrix under the name "<routine>: name", narrowing both sizes to int32, and
// reports an allocation error on failure.
int32_t alloc2(driver_state& s, dynamic_array<double, 2>& m, int64_t r, int64_t c,
               const char* name, error_type& err) {
  if (da::dbl2_alloc(m, static_cast<int32_t>(r), static_cast<int32_t>(c), err, {}, {},
                     std::string(s.routine) + ": " + name))
    return report_error(err, s.where(), {}, kErrAlloc);
  // The zero fill matters in the joint driver, where the blocks linking two different groups'
  // class regressions are never written and must read as zero.
  m.fill(0.0);
  return 0;
}

// True for v < -tol, for NaN (the comparison is false) and for infinities. A variance just below
// zero but within tol passes, and adding tol before the square root keeps the argument
// non-negative.
bool bad_variance(double v, double tol) { return !(v >= -tol) || !std::isfinite(v); }

// Parameters of one group's class regression: beta, or b and gammatilde.
int32_t class_count(const mlworkspace& w, const driver_state& s) {
  // The binary coding adds the ngammatilde parameters after b in each group.
  return s.binary ? w.nbeta + w.ngammatilde : w.nbeta;
}

// Entry (a, b) of group g's class-regression information, and (a, phi p) of its mixed block.
double class_entry(const derivatives_type& d, int32_t nbeta, int32_t a, int32_t b, int32_t g) {
  // Indices 1..nbeta are beta (or b) and higher ones are gammatilde shifted by nbeta. With nbeta =
  // 2, (a, b) = (1, 4) reads the cross term (1, 2), and (4, 1) reads the same term through the
  // mirrored case.
  if (a <= nbeta && b <= nbeta) return d.neg_second_beta(a, b, g);
  if (a <= nbeta) return d.neg_second_beta_gammatilde_cross(a, b - nbeta, g);
  if (b <= nbeta) return d.neg_second_beta_gammatilde_cross(b, a - nbeta, g);
  return d.neg_second_gammatilde(a - nbeta, b - nbeta, g);
}

// Row a of the class regression against phi p, split the same way at nbeta.
double class_phi_entry(const derivatives_type& d, int32_t nbeta, int32_t a, int32_t p,
                       int32_t g) {
  return a <= nbeta ? d.neg_second_beta_phi_cross(a, p, g)
                    : d.neg_second_gammatilde_phi_cross(a - nbeta, p, g);
}

// Delta method and standard errors of group g from cov_beta (all class-regression
// parameters) and cov_phi.
int32_t group_errors(mlworkspace& w, mlresult_type& res, driver_state& s, int32_t g,
                     error_type& err) {
  const int32_t nc = w.nc, nbeta = w.nbeta, nphi = w.nphi, nci = w.nci;
  const int32_t nbg = class_count(w, s);
  // Rows of the rho covariance, counting nrcmax categories for every item and class.
  const int64_t ncir = static_cast<int64_t>(nc) * nci * w.nrcmax;
  // Only the leading nbeta block goes to cov_b, so the gammatilde part of the binary coding is
  // left out.
  for (int32_t a = 1; a <= nbeta; ++a)
    for (int32_t b = 1; b <= nbeta; ++b) res.cov_b(g, a, b) = s.cov_beta(a, b);

  // cov_gamma = J cov_beta J^T, with temp first reshaped to nc x nbg to hold J cov_beta.
  if (s.binary ? run_compute_zab_b_jacobian_binary(w, s.jac_gamma, g, err)
               : run_compute_zab_beta_jacobian(w, s.jac_gamma, g, err))
    return -1;
  if (alloc2(s, s.temp, nc, nbg, "temp_matrix", err)) return -1;
  if (mm::mat_mult(view(s.jac_gamma), view(s.cov_beta), view(s.temp), err) ||
      mm::mat_mult_by_transpose(view(s.temp), view(s.jac_gamma), view(s.cov_gamma), err))
    return -1;

  // In the same way, cov_rho = J cov_phi J^T through an ncir x nphi temp. Any failure here is
  // reported as an unexpected standard-error problem.
  if (run_compute_zab_phi_jacobian(w, s.jac_rho, g, err)) return -1;
  if (da::dbl2_alloc(s.temp, static_cast<int32_t>(ncir), nphi, err, {}, {},
                     std::string(s.routine) + ": temp_matrix") ||
      mm::mat_mult(view(s.jac_rho), view(s.cov_phi), view(s.temp), err) ||
      mm::mat_mult_by_transpose(view(s.temp), view(s.jac_rho), view(s.cov_rho), err))
    return report_error(err, s.where(), {kUnexpectedSe});

  // m walks the beta rows in class order, ncolx per carrying class. With nc = 3, baseline 1 and
  // ncolx = 2: rows 1..2 belong to class 2 and rows 3..4 to class 3.
  int32_t m = 0;
  for (int32_t c = 1; c <= nc; ++c) {
    // The binary coding keeps only class binary_gamma; the reference coding skips the baseline
    // class. Skipped classes keep the -1 fill.
    if (s.binary ? c != w.binary_gamma : c == w.baseline_gamma) continue;
    for (int32_t k = 1; k <= w.ncolx; ++k) {
      ++m;
      // m > nbeta stops a count mismatch from reading past the matrix.
      if (m > nbeta || bad_variance(s.cov_beta(m, m), kTolBetaRho))
        return report_error(err, s.where(), {kUnexpectedSe});
      res.std_beta(k, c, g) = std::sqrt(s.cov_beta(m, m) + kTolBetaRho);
    }
  }
  for (int32_t c = 1; c <= nc; ++c) {
    if (bad_variance(s.cov_gamma(c, c), kTolGamma))
      return report_error(err, s.where(), {kUnexpectedSe});
    res.std_gamma(c, g) = std::sqrt(s.cov_gamma(c, c) + kTolGamma);
  }
  // q follows the row order of cov_rho: category outermost, then class, then item.
  int64_t q = 0;
  for (int32_t r = 1; r <= w.nrcmax; ++r)
    for (int32_t c = 1; c <= nc; ++c)
      for (int32_t j = 1; j <= nci; ++j) {
        ++q;
        if (q > ncir || bad_variance(s.cov_rho(q, q), kTolBetaRho))
          return report_error(err, s.where(), {kUnexpectedSe});
        res.std_rho(j, c, r, g) = std::sqrt(s.cov_rho(q, q) + kTolBetaRho);
      }
  return 0;
}

int32_t run_driver(mlworkspace& w, mlresult_type& res, driver_state& s, error_type& err) {
  // The separate-groups driver of the binary coding never forms a sandwich.
  const bool sandwich =
      (s.joint || !s.binary) && (static_cast<bool>(w.weighted) || static_cast<bool>(w.clustered));
  // The refusals run before any count in the workspace is overwritten.
  if (refuse_settings(w, s, err)) return -1;
  // The parameter counts are written into the workspace, where the derivative and Jacobian
  // routines read them.
  w.nbeta = s.binary ? w.ncolx : count_beta_reference(w);
  if (s.binary) w.ngammatilde = w.nc - 2;
  w.nphi = count_phi(w);
  const int32_t nc = w.nc, nstr = w.nstr, nbeta = w.nbeta, nphi = w.nphi;
  const int32_t nbg = class_count(w, s);
  const int64_t ncir = static_cast<int64_t>(nc) * w.nci * w.nrcmax;
  const std::string o = std::string(s.routine) + ": mlresult%";
  if (da::dbl2_alloc(res.std_gamma, nc, nstr, err, {}, {}, o + "std_gamma") ||
      da::dbl3_alloc(res.std_beta, w.ncolx, nc, nstr, err, {}, {}, {}, o + "std_beta") ||
      da::dbl4_alloc(res.std_rho, w.nci, nc, w.nrcmax, nstr, err, {}, {}, {}, {}, o + "std_rho"))
    return report_error(err, s.where(), {}, kErrAlloc);
  // -1 marks every standard error not filled below.
  res.std_gamma.fill(-1.0);
  res.std_beta.fill(-1.0);
  res.std_rho.fill(-1.0);

  // With nci = 2, nrcmax = 3 and nrc = {3, 2}, cells = 5 * nc * nstr against a capacity of 6 * nc
  // * nstr. A larger cell count, or a non-positive ncir, is refused.
  int64_t cells = 0;  // the rho cells that exist
  for (int32_t j = 1; j <= w.nci; ++j) cells += w.nrc(j);
  cells *= static_cast<int64_t>(nc) * nstr;
  if (ncir <= 0 || nstr * ncir < cells) return report_error(err, s.where(), {kUnexpectedSe});

  // Joint: nstr class blocks followed by one phi block; separate: one group's block followed by
  // phi. Joint with nstr = 2, nbg = 4 and nphi = 6 gives np = 14, with phi at 9..14.
  const int64_t np = (s.joint ? static_cast<int64_t>(nstr) * nbg : nbg) + nphi;
  if (alloc2(s, s.jac_gamma, nc, nbg, s.binary ? "jacobian_gamma_b" : "jacobian_gamma_beta",
             err) ||
      alloc2(s, s.jac_rho, ncir, nphi, "jacobian_rho_phi", err) ||
      alloc2(s, s.info, np, np, "information_matrix", err) ||
      (sandwich && alloc2(s, s.middle, np, np, "middle_matrix", err)))
    return -1;
  if (da::dbl3_alloc(res.cov_b, nstr, nbeta, nbeta, err, {}, {}, {}, o + "cov_b"))
    return report_error(err, s.where(), {}, kErrAlloc);
  res.cov_b.fill(0.0);
  if (alloc2(s, s.cov_beta, nbg, nbg, s.binary ? "cov_of_b" : "cov_of_beta", err) ||
      alloc2(s, s.cov_phi, nphi, nphi, "cov_of_phi", err) ||
      alloc2(s, s.cov_gamma, nc, nc, "cov_of_gamma", err) ||
      alloc2(s, s.cov_rho, ncir, ncir, "cov_of_rho", err) ||
      alloc2(s, s.temp, np, np, "temp_matrix", err))
    return -1;
  // hold.any tells whether any parameter is held at all; only then are the leave mask and
  // blank_held used.
  const stderr_detail::boundary_hold hold = stderr_detail::find_boundary(w, !s.binary);
  std::vector<logical> leave(static_cast<size_t>(np));
  int64_t nleft = 0;  // parameters the inverse leaves out
  // The held parameters of group g (all groups: 0) into `leave`.
  auto mark_held = [&](int32_t g) {
    std::fill(leave.begin(), leave.end(), logical(false));
    // g = 0 marks the held parameters of every group, for the joint inverse; otherwise only group
    // g's are marked.
    for (int32_t h = g == 0 ? 1 : g; h <= (g == 0 ? nstr : g); ++h) {
      // The offsets passed match the ones place_group uses for group h's class block and for the
      // start of phi.
      const std::vector<int32_t> at = stderr_detail::held_positions(
          w, hold, h, s.joint ? static_cast<int64_t>(h - 1) * nbg : 0,
          s.joint ? static_cast<int64_t>(nstr) * nbg : nbg, s.binary);
      mark_listed_indices({leave.data(), np}, {at.data(), static_cast<int64_t>(at.size())},
                          static_cast<int64_t>(at.size()));
    }
    // nleft is the number of parameters the inverse leaves out, which the design-effect count
    // subtracts.
    nleft = std::count_if(leave.begin(), leave.end(), [](logical l) { return bool(l); });
  };

  // The separate driver adds design-effect sums over its groups, so they start at zero once here.
  // The joint sandwich resets them just before its single covariance call.
  if (sandwich || !s.joint) {
    if (sandwich) res.deff_valid = true;
    res.deff_trace_sum = 0.0;
    res.deff_count = 0;
  }
  // Cleared once per driver run, so a singular group in the separate loop leaves it raised.
  res.info_matrix_singular = false;

  // Inverts info into temp; the singular flag, once raised by a group, stays raised.
  auto invert = [&]() -> int32_t {
    logical singular;
    // temp is reallocated and zeroed to np x np on every call, because group_errors reshapes it.
    if (alloc2(s, s.temp, np, np, "temp_matrix", err)) return -1;
    std::optional<vector_view<const logical>> out;
    // The mask is passed only when something is held; otherwise the inverse gets no mask.
    if (hold.any) out = vector_view<const logical>(leave.data(), np);
    if (mm::symmetric_real_inverse(view(s.info), view(s.temp), singular, out, 0.0, err)) {
      res.info_matrix_singular = true;  // the inverse routine raises it before it fails
      return report_error(err, s.where(), {kInversionFailed});
    }
    if (static_cast<bool>(singular)) res.info_matrix_singular = true;
    return 0;
  };
  // Covariance into info: H^-1, or H^-1 M H^-1 with the design-effect sums.
  auto covariance = [&](const char* sandwich_fail) -> int32_t {
    // Without a sandwich the inverse is the covariance. The swap moves it into info without a
    // copy, and temp takes the old info.
    if (!sandwich) {
      std::swap(s.info, s.temp);
      return 0;
    }
    // A failed trace only marks the design effect invalid; the covariance is still formed.
    double t = 0.0;
    if (mm::trace_of_product(view(s.temp), view(s.middle), t, err))
      res.deff_valid = false;
    else res.deff_trace_sum += t;
    // Each inverse adds the number of parameters it did not leave out.
    res.deff_count += static_cast<int32_t>(np - nleft);
    if (mm::mat_mult_pre_and_post(view(s.middle), view(s.temp),
                                  view(s.info), err))
      return report_error(err, s.where(), {sandwich_fail});
    return 0;
  };
  // Fills the negative second derivatives of group g under the driver's coding.
  auto neg_second = [&](int32_t g) {
    return s.binary ? run_compute_neg_second_for_zab_binary(w, s.deriv, g, err)
                    : run_compute_neg_second_for_zab(w, s.deriv, g, err);
  };
  // Group g's slices into info: its class-regression block at b0, phi at phi0.
  auto place_group = [&](int32_t g, int64_t b0, int64_t phi0) {
    // Both triangles are written, since the loops cover every (a, b) and the cross block is set at
    // both mirrored positions.
    for (int32_t b = 1; b <= nbg; ++b) {
      for (int32_t a = 1; a <= nbg; ++a) s.info(b0 + a, b0 + b) = class_entry(s.deriv, nbeta, a, b, g);
      for (int32_t a = 1; a <= nphi; ++a)
        s.info(phi0 + a, b0 + b) = s.info(b0 + b, phi0 + a) = class_phi_entry(s.deriv, nbeta, b, a, g);
    }
    for (int32_t b = 1; b <= nphi; ++b)
      for (int32_t a = 1; a <= nphi; ++a) s.info(phi0 + a, phi0 + b) = s.deriv.neg_second_phi(a, b, g);
  };
  // Reads slice 1 of the cross-products, where the joint first-derivative routines called before
  // it are read from.
  auto copy_middle = [&]() {
    for (int64_t b = 1; b <= np; ++b)
      for (int64_t a = 1; a <= np; ++a) s.middle(a, b) = s.deriv.firstcrossprod(a, b, 1);
  };

  if (!s.joint) {
    for (int32_t g = 1; g <= nstr; ++g) {
      // The middle matrix of group g comes from that group's own first-derivative cross-products.
      if (sandwich) {
        if (run_compute_first_for_zab(w, s.deriv, g, err))
          return report_error(err, s.where(), {kDerivativesFailed});
        for (int64_t b = 1; b <= np; ++b)
          for (int64_t a = 1; a <= np; ++a) s.middle(a, b) = s.deriv.firstcrossprod(a, b, g);
      }
      if (neg_second(g)) return report_error(err, s.where(), {kDerivativesFailed});
      // Reallocating info zeroes it, so nothing from the previous group remains.
      if (alloc2(s, s.info, np, np, "information_matrix", err)) return -1;
      place_group(g, 0, nbg);
      // Held parameters are marked before invert, which reads the mask.
      mark_held(g);
      if (invert() || covariance("Error in constructing the sandwich covariance matrix"))
        return -1;
      // cov_beta takes the leading nbg block of the covariance; cov_phi takes the block starting
      // after it.
      for (int32_t b = 1; b <= nbg; ++b)
        for (int32_t a = 1; a <= nbg; ++a) s.cov_beta(a, b) = s.info(a, b);
      for (int32_t b = 1; b <= nphi; ++b)
        for (int32_t a = 1; a <= nphi; ++a) s.cov_phi(a, b) = s.info(nbg + a, nbg + b);
      if (group_errors(w, res, s, g, err)) return -1;
      // Called after group_errors, so the held parameters' standard errors are overwritten after
      // they are computed.
      if (hold.any) stderr_detail::blank_held(w, hold, res, g);
    }
    return 0;
  }

  // Phi is shared and comes after all nstr class blocks.
  const int64_t phi0 = static_cast<int64_t>(nstr) * nbg;
  for (int32_t g = 1; g <= nstr; ++g) {
    if (neg_second(g)) return report_error(err, s.where(), {kDerivativesFailed});
    place_group(g, static_cast<int64_t>(g - 1) * nbg, phi0);
  }
  mark_held(0);
  // The joint inverse is taken before the first derivatives are computed; the middle matrix is
  // needed only later, in covariance.
  if (invert()) return -1;
  if (sandwich) {
    const bool cl = static_cast<bool>(w.clustered);
    // Chooses among the four first-derivative routines by coding and by whether the data are
    // clustered.
    const int32_t st =
        s.binary ? (cl ? run_compute_first_for_zab_meas_invar_clustered_binary(w, s.deriv, err)
                       : run_compute_first_for_zab_meas_invar_binary(w, s.deriv, err))
                 : (cl ? run_compute_first_for_zab_meas_invar_clustered(w, s.deriv, err)
                       : run_compute_first_for_zab_meas_invar(w, s.deriv, err));
    if (st) return report_error(err, s.where(), {kDerivativesFailed});
    copy_middle();
    // The sums start at zero here, so the single covariance call below contributes exactly one
    // trace and one count.
    res.deff_trace_sum = 0.0;
    res.deff_count = 0;
    res.deff_valid = true;
  }
  if (covariance("Error occurred while trying to use the sandwich formula")) return -1;
  for (int32_t g = 1; g <= nstr; ++g) {
    // Group g's slice of the joint covariance sits at (g - 1) * nbg, with the shared phi block at
    // phi0.
    const int64_t b0 = static_cast<int64_t>(g - 1) * nbg;
    for (int32_t b = 1; b <= nbg; ++b)
      for (int32_t a = 1; a <= nbg; ++a) s.cov_beta(a, b) = s.info(b0 + a, b0 + b);
    for (int32_t b = 1; b <= nphi; ++b)
      for (int32_t a = 1; a <= nphi; ++a) s.cov_phi(a, b) = s.info(phi0 + a, phi0 + b);
    if (group_errors(w, res, s, g, err)) return -1;
    if (hold.any) stderr_detail::blank_held(w, hold, res, g);
  }
  return 0;
}

}  // namespace

// Each entry point builds its state and always returns through finish, so the driver's matrices
// are released even when run_driver fails part way.
int32_t run_compute_standard_errors_zab(mlworkspace& work, mlresult_type& mlresult,
                                        error_type& err) {
  // Separate groups, reference coding.
  driver_state s{.routine = "run_compute_standard_errors_zab", .joint = false, .binary = false};
  return finish(s, err, run_driver(work, mlresult, s, err));
}

int32_t run_compute_standard_errors_zab_meas_invar(mlworkspace& work, mlresult_type& mlresult,
                                                   error_type& err) {
  // Joint over all groups, reference coding.
  driver_state s{
      .routine = "run_compute_standard_errors_zab_meas_invar", .joint = true, .binary = false};
  return finish(s, err, run_driver(work, mlresult, s, err));
}

int32_t run_compute_standard_errors_zab_binary(mlworkspace& work, mlresult_type& mlresult,
                                               error_type& err) {
  // Separate groups, binary coding; this one never forms a sandwich.
  driver_state s{.routine = "run_compute_standard_errors_zab_binary", .joint = false, .binary = true};
  return finish(s, err, run_driver(work, mlresult, s, err));
}

int32_t run_compute_standard_errors_zab_binary_meas_invar(mlworkspace& work,
                                                          mlresult_type& mlresult,
                                                          error_type& err) {
  // Joint over all groups, binary coding.
  driver_state s{.routine = "run_compute_standard_errors_zab_binary_meas_invar",
                 .joint = true,
                 .binary = true};
  return finish(s, err, run_driver(work, mlresult, s, err));
}

}  // namespace zoq::estimation
