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
#include "core/estimation/stderr/internal.h"
#include "core/estimation/stderr/stderr.h"
#include "core/numerics/matrix_methods.h"
#include "core/storage/allocation.h"
#include "core/storage/views.h"

namespace zoq::estimation {

namespace da = zoq::dynamic_allocation;
namespace mm = zoq::matrix_methods;

namespace {

constexpr const char* kBinaryCase = "Not able to get std. errs. for the binary regression case yet";
constexpr const char* kSituation = "Not able to get std. errs. for this situation yet";
using stderr_detail::kDerivativesFailed;
using stderr_detail::kInversionFailed;
using stderr_detail::kSeveralTimes;
using stderr_detail::kUnexpectedSe;
// Single-precision constants as the tolerances were always stored.
const double kTolBetaRho = static_cast<double>(1e-12f);
const double kTolGamma = static_cast<double>(1e-30f);

struct driver_state {
  const char* routine;
  bool joint;
  bool binary;  // b and gammatilde of the binary coding instead of beta
  derivatives_type deriv;
  dynamic_array<double, 2> jac_gamma, jac_rho, info, middle, cov_beta, cov_phi, cov_gamma, cov_rho,
      temp;

  message_line where() const { return location(routine, kModule); }
};

// Releases the record and the local matrices; adds code 201 when a release fails.
int32_t finish(driver_state& s, error_type& err, int32_t status) {
  const std::string o = std::string(s.routine) + ": ";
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
  for (const auto& [m, name] : matrices) ok = da::dbl2_dealloc(*m, err, o + name) == 0 && ok;
  if (!ok) {
    return report_error(err, s.where(), {}, kErrDealloc);
  }
  return status;
}

// Refusals of the binary coding after the shared ones.
int32_t refuse_binary_settings(const mlworkspace& w, driver_state& s, error_type& err) {
  for (int64_t k = 0; k < w.gamma_restrictions.size(); ++k)
    if (w.gamma_restrictions.data()[k] != 1) return report_error(err, s.where(), {kSituation});
  if (w.nc < 3)
    return report_error(err, s.where(),
                        {"The BINARY option is not meaningful unless there are >2 classes."});
  if (s.joint) {
    if (w.nstr > 1 && !static_cast<bool>(w.rho_equal_across_strata))
      return report_error(err, s.where(), {kSituation});
  } else if (static_cast<bool>(w.clustered)) {
    return report_error(err, s.where(),
                        {"The current version of this software does not allow clustered data with",
                         "non-measurement-invariant groups."});
  }
  return 0;
}

// Refusals shared by both drivers; the gamma and rho code patterns differ.
int32_t refuse_settings(const mlworkspace& w, driver_state& s, error_type& err) {
  // A workspace fitted with the other coding of the class regression.
  if (static_cast<bool>(w.gamma_binary_regression) != s.binary)
    return report_error(err, s.where(), {kBinaryCase});
  if (w.nt > 1) return report_error(err, s.where(), {kSeveralTimes});
  if (w.nci < 1 || w.ni != 0) return report_error(err, s.where(), {kSituation});
  if (s.binary) return refuse_binary_settings(w, s, err);
  int32_t lo = 0, hi = 0;
  bool first = true;
  for (int64_t k = 0; k < w.gamma_restrictions.size(); ++k) {
    const int32_t v = w.gamma_restrictions.data()[k];
    lo = first || v < lo ? v : lo;
    hi = first || v > hi ? v : hi;
    first = false;
  }
  if (s.joint) {
    if (!first && (lo <= 0 || hi > 1)) return report_error(err, s.where(), {kSituation});
    // One shared phi needs rho held equal across the groups.
    if (w.nstr > 1 && !static_cast<bool>(w.rho_equal_across_strata))
      return report_error(err, s.where(), {kSituation});
    return 0;
  }
  if (!first && lo == 0 && (hi > 0 || w.ncov > 0 || w.ncolx > 1))
    return report_error(err, s.where(), {kSituation});
  if (!first && hi > 1) return report_error(err, s.where(), {kSituation});
  for (int64_t k = 0; k < w.rho_restrictions.size(); ++k)
    if (w.rho_restrictions.data()[k] > 1) return report_error(err, s.where(), {kSituation});
  return 0;
}

int32_t alloc2(driver_state& s, dynamic_array<double, 2>& m, int64_t r, int64_t c,
               const char* name, error_type& err) {
  if (da::dbl2_alloc(m, static_cast<int32_t>(r), static_cast<int32_t>(c), err, {}, {},
                     std::string(s.routine) + ": " + name))
    return report_error(err, s.where(), {}, kErrAlloc);
  m.fill(0.0);
  return 0;
}

bool bad_variance(double v, double tol) { return !(v >= -tol) || !std::isfinite(v); }

// Parameters of one group's class regression: beta, or b and gammatilde.
int32_t class_count(const mlworkspace& w, const driver_state& s) {
  return s.binary ? w.nbeta + w.ngammatilde : w.nbeta;
}

// Entry (a, b) of group g's class-regression information, and (a, phi p) of its mixed block.
double class_entry(const derivatives_type& d, int32_t nbeta, int32_t a, int32_t b, int32_t g) {
  if (a <= nbeta && b <= nbeta) return d.neg_second_beta(a, b, g);
  if (a <= nbeta) return d.neg_second_beta_gammatilde_cross(a, b - nbeta, g);
  if (b <= nbeta) return d.neg_second_beta_gammatilde_cross(b, a - nbeta, g);
  return d.neg_second_gammatilde(a - nbeta, b - nbeta, g);
}

double class_phi_entry(const derivatives_type& d, int32_t nbeta, int32_t a, int32_t p,
                       int32_t g) {
  return a <= nbeta ? d.neg_second_beta_phi_cross(a, p, g)
                    : d.neg_second_gammatilde_phi_cross(a - nbeta, p, g);
}

// Delta method and standard errors of group g from cov_beta (all class-regression
// parameters, in the coordinates of `sets`) and cov_phi.
int32_t group_errors(mlworkspace& w, mlresult_type& res, driver_state& s, int32_t g,
                     const stderr_detail::slot_sets& sets, error_type& err) {
  const int32_t nc = w.nc, nbeta = w.nbeta, nphi = w.nphi, nci = w.nci;
  const int32_t nbg = class_count(w, s);
  const int64_t ncir = static_cast<int64_t>(nc) * nci * w.nrcmax;
  for (int32_t a = 1; a <= nbeta; ++a)
    for (int32_t b = 1; b <= nbeta; ++b) res.cov_b(g, a, b) = s.cov_beta(a, b);

  if (s.binary ? run_compute_zab_b_jacobian_binary(w, s.jac_gamma, g, err)
               : run_compute_zab_beta_jacobian(w, s.jac_gamma, g, err))
    return -1;
  stderr_detail::rebase_columns(s.jac_gamma, sets);
  if (alloc2(s, s.temp, nc, nbg, "temp_matrix", err)) return -1;
  if (mm::mat_mult(view(s.jac_gamma), view(s.cov_beta), view(s.temp), err) ||
      mm::mat_mult_by_transpose(view(s.temp), view(s.jac_gamma), view(s.cov_gamma), err))
    return -1;

  if (run_compute_zab_phi_jacobian(w, s.jac_rho, g, err)) return -1;
  if (da::dbl2_alloc(s.temp, static_cast<int32_t>(ncir), nphi, err, {}, {},
                     std::string(s.routine) + ": temp_matrix") ||
      mm::mat_mult(view(s.jac_rho), view(s.cov_phi), view(s.temp), err) ||
      mm::mat_mult_by_transpose(view(s.temp), view(s.jac_rho), view(s.cov_rho), err))
    return report_error(err, s.where(), {kUnexpectedSe});

  int32_t m = 0;
  for (int32_t c = 1; c <= nc; ++c) {
    if (s.binary ? c != w.binary_gamma : c == w.baseline_gamma) continue;
    for (int32_t k = 1; k <= w.ncolx; ++k) {
      ++m;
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

// One run of a driver: the sizes, the parameters held at the boundary and the steps that
// share them.
class driver_run {
 public:
  driver_run(mlworkspace& w, mlresult_type& res, driver_state& s, error_type& err)
      : w_(w), res_(res), s_(s), err_(err) {}

  int32_t run() {
    if (prepare() != 0) return -1;
    return s_.joint ? joint() : separate_groups();
  }

 private:
  // Refusals, parameter counts, the result arrays (standard errors -1.0) and the local matrices.
  int32_t prepare() {
    // The separate-groups driver of the binary coding never forms a sandwich.
    sandwich_ = (s_.joint || !s_.binary) &&
                (static_cast<bool>(w_.weighted) || static_cast<bool>(w_.clustered));
    if (refuse_settings(w_, s_, err_)) return -1;
    w_.nbeta = s_.binary ? w_.ncolx : count_beta_reference(w_);
    if (s_.binary) w_.ngammatilde = w_.nc - 2;
    w_.nphi = count_phi(w_);
    nbeta_ = w_.nbeta;
    nphi_ = w_.nphi;
    nbg_ = class_count(w_, s_);
    const int32_t nc = w_.nc, nstr = w_.nstr;
    const int64_t ncir = static_cast<int64_t>(nc) * w_.nci * w_.nrcmax;
    const std::string o = std::string(s_.routine) + ": mlresult%";
    if (da::dbl2_alloc(res_.std_gamma, nc, nstr, err_, {}, {}, o + "std_gamma") ||
        da::dbl3_alloc(res_.std_beta, w_.ncolx, nc, nstr, err_, {}, {}, {}, o + "std_beta") ||
        da::dbl4_alloc(res_.std_rho, w_.nci, nc, w_.nrcmax, nstr, err_, {}, {}, {}, {},
                       o + "std_rho"))
      return report_error(err_, s_.where(), {}, kErrAlloc);
    stderr_detail::clear_errors_and_step(res_);

    int64_t cells = 0;  // the rho cells that exist
    for (int32_t j = 1; j <= w_.nci; ++j) cells += w_.nrc(j);
    cells *= static_cast<int64_t>(nc) * nstr;
    if (ncir <= 0 || nstr * ncir < cells) return report_error(err_, s_.where(), {kUnexpectedSe});

    np_ = (s_.joint ? static_cast<int64_t>(nstr) * nbg_ : nbg_) + nphi_;
    if (alloc2(s_, s_.jac_gamma, nc, nbg_,
               s_.binary ? "jacobian_gamma_b" : "jacobian_gamma_beta", err_) ||
        alloc2(s_, s_.jac_rho, ncir, nphi_, "jacobian_rho_phi", err_) ||
        alloc2(s_, s_.info, np_, np_, "information_matrix", err_) ||
        (sandwich_ && alloc2(s_, s_.middle, np_, np_, "middle_matrix", err_)))
      return -1;
    if (da::dbl3_alloc(res_.cov_b, nstr, nbeta_, nbeta_, err_, {}, {}, {}, o + "cov_b"))
      return report_error(err_, s_.where(), {}, kErrAlloc);
    res_.cov_b.fill(0.0);
    if (alloc2(s_, s_.cov_beta, nbg_, nbg_, s_.binary ? "cov_of_b" : "cov_of_beta", err_) ||
        alloc2(s_, s_.cov_phi, nphi_, nphi_, "cov_of_phi", err_) ||
        alloc2(s_, s_.cov_gamma, nc, nc, "cov_of_gamma", err_) ||
        alloc2(s_, s_.cov_rho, ncir, ncir, "cov_of_rho", err_) ||
        alloc2(s_, s_.temp, np_, np_, "temp_matrix", err_))
      return -1;
    hold_ = stderr_detail::find_boundary(w_, !s_.binary);
    leave_.assign(static_cast<size_t>(np_), logical(false));

    if (sandwich_ || !s_.joint) {
      if (sandwich_) res_.deff_valid = true;
      res_.deff_trace_sum = 0.0;
      res_.deff_count = 0;
    }
    res_.info_matrix_singular = false;
    return 0;
  }

  // Each group's information inverted on its own.
  int32_t separate_groups() {
    for (int32_t g = 1; g <= w_.nstr; ++g) {
      if (sandwich_) {
        if (run_compute_first_for_zab(w_, s_.deriv, g, err_))
          return report_error(err_, s_.where(), {kDerivativesFailed});
        for (int64_t b = 1; b <= np_; ++b)
          for (int64_t a = 1; a <= np_; ++a) s_.middle(a, b) = s_.deriv.firstcrossprod(a, b, g);
        rebase(s_.middle, g, 0);
      }
      if (neg_second(g)) return report_error(err_, s_.where(), {kDerivativesFailed});
      if (alloc2(s_, s_.info, np_, np_, "information_matrix", err_)) return -1;
      place_group(g, 0, nbg_);
      rebase(s_.info, g, 0);
      mark_held(g);
      if (invert() || newton_step(g) ||
          covariance("Error in constructing the sandwich covariance matrix"))
        return -1;
      if (group_results(g, 0, nbg_)) return -1;
    }
    return 0;
  }

  // One information of every group's class regression and the shared phi.
  int32_t joint() {
    const int32_t nstr = w_.nstr;
    const int64_t phi0 = static_cast<int64_t>(nstr) * nbg_;
    for (int32_t g = 1; g <= nstr; ++g) {
      if (neg_second(g)) return report_error(err_, s_.where(), {kDerivativesFailed});
      place_group(g, static_cast<int64_t>(g - 1) * nbg_, phi0);
    }
    for (int32_t g = 1; g <= nstr; ++g) rebase(s_.info, g, static_cast<int64_t>(g - 1) * nbg_);
    mark_held(0);
    if (invert() || newton_step(0)) return -1;
    if (sandwich_) {
      const bool cl = static_cast<bool>(w_.clustered);
      const int32_t st =
          s_.binary ? (cl ? run_compute_first_for_zab_meas_invar_clustered_binary(w_, s_.deriv, err_)
                          : run_compute_first_for_zab_meas_invar_binary(w_, s_.deriv, err_))
                    : (cl ? run_compute_first_for_zab_meas_invar_clustered(w_, s_.deriv, err_)
                          : run_compute_first_for_zab_meas_invar(w_, s_.deriv, err_));
      if (st) return report_error(err_, s_.where(), {kDerivativesFailed});
      for (int64_t b = 1; b <= np_; ++b)
        for (int64_t a = 1; a <= np_; ++a) s_.middle(a, b) = s_.deriv.firstcrossprod(a, b, 1);
      for (int32_t g = 1; g <= nstr; ++g) rebase(s_.middle, g, static_cast<int64_t>(g - 1) * nbg_);
      res_.deff_trace_sum = 0.0;
      res_.deff_count = 0;
      res_.deff_valid = true;
    }
    if (covariance("Error occurred while trying to use the sandwich formula")) return -1;
    for (int32_t g = 1; g <= nstr; ++g)
      if (group_results(g, static_cast<int64_t>(g - 1) * nbg_, phi0)) return -1;
    return 0;
  }

  // A matrix in group g's class-regression coordinates of the information (rebase_sets), its
  // block after `offset`.
  void rebase(dynamic_array<double, 2>& a, int32_t g, int64_t offset) const {
    const stderr_detail::slot_sets sets = stderr_detail::rebase_sets(w_, hold_, g, offset);
    stderr_detail::rebase_columns(a, sets);
    stderr_detail::rebase_rows(a, sets);
  }

  // The held parameters of group g (all groups: 0) into leave_.
  void mark_held(int32_t g) {
    const int32_t nstr = w_.nstr;
    std::fill(leave_.begin(), leave_.end(), logical(false));
    for (int32_t h = g == 0 ? 1 : g; h <= (g == 0 ? nstr : g); ++h) {
      const std::vector<int32_t> at = stderr_detail::held_positions(
          w_, hold_, h, s_.joint ? static_cast<int64_t>(h - 1) * nbg_ : 0,
          s_.joint ? static_cast<int64_t>(nstr) * nbg_ : nbg_, s_.binary);
      mark_listed_indices({leave_.data(), np_}, {at.data(), static_cast<int64_t>(at.size())},
                          static_cast<int64_t>(at.size()));
    }
    nleft_ = std::count_if(leave_.begin(), leave_.end(), [](logical l) { return bool(l); });
  }

  // Inverts info into temp; the singular flag, once raised by a group, stays raised.
  int32_t invert() {
    logical singular;
    if (alloc2(s_, s_.temp, np_, np_, "temp_matrix", err_)) return -1;
    std::optional<vector_view<const logical>> out;
    if (hold_.any) out = vector_view<const logical>(leave_.data(), np_);
    if (mm::symmetric_real_inverse(view(s_.info), view(s_.temp), singular, out, 0.0, err_)) {
      res_.info_matrix_singular = true;  // the inverse routine raises it before it fails
      return report_error(err_, s_.where(), {kInversionFailed});
    }
    singular_ = static_cast<bool>(singular);
    if (singular_) res_.info_matrix_singular = true;
    return 0;
  }

  // The Newton step H^-1 g of group g (all groups: 0) from the inverse in temp, carried to the
  // probabilities into the result; none under binary coding or where a class regression is
  // taken against another class than the reference.
  int32_t newton_step(int32_t g) {
    // Only a converged fit takes the step (errors_at_maximum in runzab_tests.cpp): one stopped
    // short is spared the pass over the cases.
    if (!static_cast<bool>(w_.converged)) return 0;
    if (s_.binary || !stderr_detail::step_possible(w_, hold_)) return singular_ ? class_ascent(g) : 0;
    std::vector<double> score;
    if (stderr_detail::total_score(w_, g != 0, g == 0 ? 1 : g, score, err_))
      return report_error(err_, s_.where(), {kDerivativesFailed});
    if (static_cast<int64_t>(score.size()) != np_)
      return report_error(err_, s_.where(), {kUnexpectedSe});
    for (int64_t a = 0; a < np_; ++a)
      if (static_cast<bool>(leave_[static_cast<size_t>(a)])) score[static_cast<size_t>(a)] = 0.0;
    std::vector<double> step(static_cast<size_t>(np_), 0.0);
    for (int64_t b = 1; b <= np_; ++b) {
      const double sb = score[static_cast<size_t>(b - 1)];
      if (sb == 0.0) continue;
      for (int64_t a = 1; a <= np_; ++a) step[static_cast<size_t>(a - 1)] += s_.temp(a, b) * sb;
    }
    double largest = 0.0;
    for (int64_t a = 0; a < np_; ++a) {
      if (static_cast<bool>(leave_[static_cast<size_t>(a)])) step[static_cast<size_t>(a)] = 0.0;
      largest = std::max(largest, std::fabs(step[static_cast<size_t>(a)]));
      res_.newton_rise += 0.5 * score[static_cast<size_t>(a)] * step[static_cast<size_t>(a)];
    }
    std::vector<double> in_probabilities;
    std::vector<std::vector<double>> damped;
    // Where the logits' information is not positive definite the point may still be on the way
    // to a maximum: below half its maximum, a value that few answers inform has a log-likelihood
    // convex in its logit.
    if ((largest > boundary::kNegligibleStep || singular_) &&
        probability_step(g, score, in_probabilities, damped) != 0)
      return -1;
    const int64_t phi0 = s_.joint ? static_cast<int64_t>(w_.nstr) * nbg_ : nbg_;
    for (int32_t h = g == 0 ? 1 : g; h <= (g == 0 ? w_.nstr : g); ++h) {
      const int64_t b0 = s_.joint ? static_cast<int64_t>(h - 1) * nbg_ : 0;
      const auto add = [&](const std::vector<double>& d, stderr_detail::step_kind kind) {
        return stderr_detail::add_group_step(w_, hold_, h, d.data() + b0, d.data() + phi0, res_,
                                             kind, err_);
      };
      if (add(step, stderr_detail::step_kind::logits) ||
          (!in_probabilities.empty() &&
           add(in_probabilities, stderr_detail::step_kind::probabilities)))
        return -1;
    }
    // Each damped step goes through the probabilities' arrays, every group's share at once (the
    // groups inverted one by one would each leave their own).
    if (g != 0 && w_.nstr > 1) damped.clear();
    std::vector<double> newton_gamma, newton_rho;
    std::swap(newton_gamma, res_.linear_step_gamma);
    std::swap(newton_rho, res_.linear_step_rho);
    for (size_t k = 0; k < damped.size(); ++k) {
      for (int32_t h = g == 0 ? 1 : g; h <= (g == 0 ? w_.nstr : g); ++h) {
        const int64_t b0 = s_.joint ? static_cast<int64_t>(h - 1) * nbg_ : 0;
        if (stderr_detail::add_group_step(w_, hold_, h, damped[k].data() + b0,
                                          damped[k].data() + phi0, res_,
                                          stderr_detail::step_kind::probabilities, err_))
          return -1;
      }
      res_.damped_gamma.push_back(std::move(res_.linear_step_gamma));
      res_.damped_rho.push_back(std::move(res_.linear_step_rho));
      res_.linear_step_gamma.clear();
      res_.linear_step_rho.clear();
    }
    std::swap(newton_gamma, res_.linear_step_gamma);
    std::swap(newton_rho, res_.linear_step_rho);
    if (!singular_) return 0;
    const std::vector<double> up = curving_up();
    for (int32_t h = g == 0 ? 1 : g; h <= (g == 0 ? w_.nstr : g) && !up.empty(); ++h) {
      const int64_t b0 = s_.joint ? static_cast<int64_t>(h - 1) * nbg_ : 0;
      if (stderr_detail::add_group_step(w_, hold_, h, up.data() + b0, up.data() + phi0, res_,
                                        stderr_detail::step_kind::ascent, err_))
        return -1;
    }
    return 0;
  }

  // Where the class sizes are a regression on covariates or binary coded, the direction of
  // negative curvature is carried to the classes' logits per column of the design: the
  // coefficients of the reference coding (none where a group's class regression is taken
  // against another class than the reference), or b of the focal class and the log shares of
  // the others.
  int32_t class_ascent(int32_t g) {
    for (int32_t h = 1; h <= w_.nstr && !s_.binary; ++h)
      if (hold_.reference(w_, h) != w_.baseline_gamma) return 0;
    const std::vector<double> up = curving_up();
    if (up.empty()) return 0;
    std::vector<std::pair<int32_t, int32_t>> slots;
    if (s_.binary) {
      stderr_detail::param_order order;
      if (!stderr_detail::order_parameters(w_, true, order, err_)) return -1;
      for (int32_t k = 1; k <= w_.ncolx; ++k) slots.emplace_back(w_.binary_gamma, k);
      for (const int32_t c : order.cls) slots.emplace_back(c, 1);
    } else {
      for (int32_t a = 1; a <= nbeta_; ++a)
        slots.emplace_back(s_.deriv.beta_index_vector_c(a), s_.deriv.beta_index_vector_colx(a));
    }
    if (static_cast<int32_t>(slots.size()) != nbg_) return 0;
    const int64_t phi0 = s_.joint ? static_cast<int64_t>(w_.nstr) * nbg_ : nbg_;
    for (int32_t h = g == 0 ? 1 : g; h <= (g == 0 ? w_.nstr : g); ++h) {
      const int64_t b0 = s_.joint ? static_cast<int64_t>(h - 1) * nbg_ : 0;
      if (stderr_detail::add_class_ascent(w_, h, up.data() + b0, slots, up.data() + phi0, res_,
                                          err_))
        return -1;
    }
    return 0;
  }

  // A direction along which the objective curves up, where the information of the free
  // parameters has one (empty otherwise).
  std::vector<double> curving_up() const {
    std::vector<int64_t> cols;
    for (int64_t a = 1; a <= np_; ++a)
      if (!static_cast<bool>(leave_[static_cast<size_t>(a - 1)])) cols.push_back(a);
    return stderr_detail::curving_up(s_.info, cols);
  }

  // The row of parameter a (0-based) of the step of group g (all groups: 0) and its
  // probability; -1 where the row's reference value is 0.
  std::pair<int64_t, double> row_of(int32_t g, int64_t a) const {
    const int64_t phi0 = s_.joint ? static_cast<int64_t>(w_.nstr) * nbg_ : nbg_;
    if (a < phi0) {
      const int32_t h = g == 0 ? static_cast<int32_t>(a / nbg_) + 1 : g;
      const int32_t c = s_.deriv.beta_index_vector_c(static_cast<int32_t>(a % nbg_) + 1);
      if (!(w_.new_gamma(w_.baseline_gamma, h) > 0.0)) return {-1, 0.0};
      return {h - 1, w_.new_gamma(c, h)};
    }
    const auto q = static_cast<int32_t>(a - phi0) + 1;
    const int32_t j = s_.deriv.phi_index_vector_ci(q), c = s_.deriv.phi_index_vector_c(q);
    const int32_t h = g == 0 ? 1 : g;
    if (!(w_.new_rho(j, c, w_.nrc(j), h) > 0.0)) return {-1, 0.0};
    return {w_.nstr + (j - 1) + static_cast<int64_t>(w_.nci) * (c - 1),
            w_.new_rho(j, c, s_.deriv.phi_index_vector_rc(q), h)};
  }

  // Newton's step in the probabilities themselves, into `step` (in the logits' coordinates;
  // left empty where its information cannot be inverted). The information is that of the
  // logits, where the objective along a value near 0 that few answers of its own inform is far
  // from quadratic (Newton there only about halves its distance to the maximum at each step),
  // while along the probability it is nearly quadratic. Away from a stationary point the two
  // informations differ by the score times the curvature of the logits' map: with g the score of
  // a row's logits and p its probabilities, C(a, b) = g_a [a = b] - g_a p_b - p_a g_b.
  // Where that information is not positive definite, `damped` gets the steps of kDampedSteps
  // raises of its diagonal by shares of itself, each ten times the one before from the least
  // that factors: from Newton's step towards the score's, shorter and shorter.
  int32_t probability_step(int32_t g, const std::vector<double>& score, std::vector<double>& step,
                           std::vector<std::vector<double>>& damped) {
    constexpr int kDampedSteps = 5;
    // The free parameters only, factored in place: one matrix of their size beside the
    // information and its inverse.
    std::vector<int64_t> cols;
    for (int64_t a = 0; a < np_; ++a)
      if (!static_cast<bool>(leave_[static_cast<size_t>(a)])) cols.push_back(a);
    const auto n = static_cast<int64_t>(cols.size());
    if (n == 0) return 0;
    dynamic_array<double, 2> m;
    if (alloc2(s_, m, n, n, "probability_information", err_)) return -1;
    std::vector<std::pair<int64_t, double>> rows(static_cast<size_t>(n));
    for (int64_t k = 0; k < n; ++k) rows[static_cast<size_t>(k)] = row_of(g, cols[static_cast<size_t>(k)]);
    std::vector<double> diagonal(static_cast<size_t>(n), 0.0);
    const auto fill = [&](double raise) {
      for (int64_t q = 0; q < n; ++q)
        for (int64_t k = 0; k < n; ++k) {
          const int64_t a = cols[static_cast<size_t>(k)], b = cols[static_cast<size_t>(q)];
          double v = s_.info(a + 1, b + 1);
          const auto& [ra, pa] = rows[static_cast<size_t>(k)];
          const auto& [rb, pb] = rows[static_cast<size_t>(q)];
          if (ra >= 0 && ra == rb) {
            const double ga = score[static_cast<size_t>(a)], gb = score[static_cast<size_t>(b)];
            v += (a == b ? ga : 0.0) - ga * pb - pa * gb;
          }
          if (k == q) {
            diagonal[static_cast<size_t>(k)] = std::fabs(v);
            v += raise * std::fabs(v);
          }
          m(k + 1, q + 1) = v;
        }
    };
    fill(0.0);
    solve_factored(m, cols, score, step);
    // A diagonal entry of 0 is raised by the least share of the largest.
    const double largest = *std::max_element(diagonal.begin(), diagonal.end());
    for (double raise = 1e-8; step.empty() && raise <= 1e4 &&
                              static_cast<int>(damped.size()) < kDampedSteps && largest > 0.0;) {
      fill(raise);
      for (int64_t k = 0; k < n; ++k)
        if (!(diagonal[static_cast<size_t>(k)] > 0.0)) m(k + 1, k + 1) = raise * 1e-8 * largest;
      std::vector<double> x;
      solve_factored(m, cols, score, x);
      if (!x.empty()) damped.push_back(std::move(x));
      raise *= 10.0;
    }
    return da::dbl2_dealloc(m, err_, "probability_information") == 0
               ? 0
               : report_error(err_, s_.where(), {}, kErrDealloc);
  }

  // The solution of m x = score over `cols` by m's Cholesky factor, made in place, into `x`
  // (np_ long, 0 off `cols`); x left empty where m is not positive definite.
  void solve_factored(dynamic_array<double, 2>& m, const std::vector<int64_t>& cols,
                      const std::vector<double>& score, std::vector<double>& x) const {
    // Not positive definite is an answer (no such step), not a failure.
    error_type not_definite;
    if (mm::cholesky_lower(view(m), not_definite) != 0) return;
    const auto n = static_cast<int64_t>(cols.size());
    std::vector<double> y(static_cast<size_t>(n));
    for (int64_t k = 0; k < n; ++k) {
      double v = score[static_cast<size_t>(cols[static_cast<size_t>(k)])];
      for (int64_t i = 0; i < k; ++i) v -= m(k + 1, i + 1) * y[static_cast<size_t>(i)];
      y[static_cast<size_t>(k)] = v / m(k + 1, k + 1);
    }
    for (int64_t k = n; k-- > 0;) {
      double v = y[static_cast<size_t>(k)];
      for (int64_t i = k + 1; i < n; ++i) v -= m(i + 1, k + 1) * y[static_cast<size_t>(i)];
      y[static_cast<size_t>(k)] = v / m(k + 1, k + 1);
    }
    x.assign(static_cast<size_t>(np_), 0.0);
    for (int64_t k = 0; k < n; ++k)
      x[static_cast<size_t>(cols[static_cast<size_t>(k)])] = y[static_cast<size_t>(k)];
  }

  // Covariance into info: H^-1, or H^-1 M H^-1 with the design-effect sums.
  int32_t covariance(const char* sandwich_fail) {
    if (!sandwich_) {
      std::swap(s_.info, s_.temp);
      return 0;
    }
    double t = 0.0;
    if (mm::trace_of_product(view(s_.temp), view(s_.middle), t, err_))
      res_.deff_valid = false;
    else res_.deff_trace_sum += t;
    res_.deff_count += static_cast<int32_t>(np_ - nleft_);
    if (mm::mat_mult_pre_and_post(view(s_.middle), view(s_.temp), view(s_.info), err_))
      return report_error(err_, s_.where(), {sandwich_fail});
    return 0;
  }

  int32_t neg_second(int32_t g) {
    return s_.binary ? run_compute_neg_second_for_zab_binary(w_, s_.deriv, g, err_)
                     : run_compute_neg_second_for_zab(w_, s_.deriv, g, err_);
  }

  // Group g's slices into info: its class-regression block at b0, phi at phi0.
  void place_group(int32_t g, int64_t b0, int64_t phi0) {
    for (int32_t b = 1; b <= nbg_; ++b) {
      for (int32_t a = 1; a <= nbg_; ++a)
        s_.info(b0 + a, b0 + b) = class_entry(s_.deriv, nbeta_, a, b, g);
      for (int32_t a = 1; a <= nphi_; ++a)
        s_.info(phi0 + a, b0 + b) = s_.info(b0 + b, phi0 + a) =
            class_phi_entry(s_.deriv, nbeta_, b, a, g);
    }
    for (int32_t b = 1; b <= nphi_; ++b)
      for (int32_t a = 1; a <= nphi_; ++a)
        s_.info(phi0 + a, phi0 + b) = s_.deriv.neg_second_phi(a, b, g);
  }

  // Group g's blocks of the covariance in info (class regression at b0, phi at phi0) to its
  // standard errors; the held ones blanked.
  int32_t group_results(int32_t g, int64_t b0, int64_t phi0) {
    for (int32_t b = 1; b <= nbg_; ++b)
      for (int32_t a = 1; a <= nbg_; ++a) s_.cov_beta(a, b) = s_.info(b0 + a, b0 + b);
    for (int32_t b = 1; b <= nphi_; ++b)
      for (int32_t a = 1; a <= nphi_; ++a) s_.cov_phi(a, b) = s_.info(phi0 + a, phi0 + b);
    if (group_errors(w_, res_, s_, g, stderr_detail::rebase_sets(w_, hold_, g, 0), err_))
      return -1;
    if (hold_.any) stderr_detail::blank_held(w_, hold_, res_, g);
    return 0;
  }

  mlworkspace& w_;
  mlresult_type& res_;
  driver_state& s_;
  error_type& err_;
  bool sandwich_ = false;
  int32_t nbeta_ = 0, nphi_ = 0, nbg_ = 0;
  int64_t np_ = 0;
  stderr_detail::boundary_hold hold_;
  std::vector<logical> leave_;
  int64_t nleft_ = 0;  // parameters the inverse leaves out
  bool singular_ = false;  // the last information inverted was not positive definite
};

int32_t run_driver(mlworkspace& w, mlresult_type& res, driver_state& s, error_type& err) {
  return driver_run(w, res, s, err).run();
}

}  // namespace

int32_t run_compute_standard_errors_zab(mlworkspace& work, mlresult_type& mlresult,
                                        error_type& err) {
  driver_state s{.routine = "run_compute_standard_errors_zab", .joint = false, .binary = false};
  return finish(s, err, run_driver(work, mlresult, s, err));
}

int32_t run_compute_standard_errors_zab_meas_invar(mlworkspace& work, mlresult_type& mlresult,
                                                   error_type& err) {
  driver_state s{
      .routine = "run_compute_standard_errors_zab_meas_invar", .joint = true, .binary = false};
  return finish(s, err, run_driver(work, mlresult, s, err));
}

int32_t run_compute_standard_errors_zab_binary(mlworkspace& work, mlresult_type& mlresult,
                                               error_type& err) {
  driver_state s{.routine = "run_compute_standard_errors_zab_binary", .joint = false, .binary = true};
  return finish(s, err, run_driver(work, mlresult, s, err));
}

int32_t run_compute_standard_errors_zab_binary_meas_invar(mlworkspace& work,
                                                          mlresult_type& mlresult,
                                                          error_type& err) {
  driver_state s{.routine = "run_compute_standard_errors_zab_binary_meas_invar",
                 .joint = true,
                 .binary = true};
  return finish(s, err, run_driver(work, mlresult, s, err));
}

}  // namespace zoq::estimation
