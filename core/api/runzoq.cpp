// The latent transition analysis behind the runzoq export: an optional fit without covariates
// whose initial-status and transition estimates become the stabilizing priors, the requested
// fit with the copy of its results, and likelihood-ratio tests of the initial-status covariates
// by refits without each of them.
#include <algorithm>
#include <array>
#include <cstdint>
#include <new>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/api/driver_frame.h"
#include "core/api/refit_starts.h"
#include "core/api/zoqcore.h"
#include "core/errors/report.h"
#include "core/estimation/em.h"
#include "core/estimation/fitstats.h"
#include "core/model/array_view.h"
#include "core/model/param_restrict.h"
#include "core/numerics/cdf.h"
#include "core/storage/allocation.h"
#include "core/storage/views.h"

namespace zoq::api {
namespace {

namespace da = dynamic_allocation;
namespace es = estimation;
namespace ds = dataset;
namespace pm = param;

constexpr std::string_view kDriver = "runzoq";
constexpr std::string_view kLogitFailure = "Could not fit logit model";

// Positions in the shape vector handed to put_dims.
constexpr int kDimsNcovDelta = 5;
constexpr int kDimsNcovTau = 6;

// The arguments of one call as the caller passed them (the spare arrays are left out: nothing
// may touch them).
struct zoq_args {
  int32_t ni;
  const int32_t* nrs;
  int32_t nrsmax;
  int32_t nkase;
  int32_t nt;
  int32_t ncov_delta;
  int32_t ncov_tau;
  int32_t nstr;
  const int32_t* y;
  uint8_t has_missing;
  uint8_t use_freq;
  const int32_t* strata;
  const double* cov;
  const double* freq;
  int32_t ns;
  uint8_t big_rho_equal_across_strata;
  uint8_t big_rho_equal_across_time;
  uint8_t use_binary_delta;
  uint8_t use_binary_tau;
  int32_t baseline_delta;
  const int32_t* baseline_tau;
  int32_t binary_delta;
  const int32_t* binary_tau;
  const double* delta_start;
  const double* tau_start;
  double* big_rho_start;
  const double* delta_beta_start;
  const double* tau_beta_start;
  double* delta;
  double* tau;
  double* big_rho;
  double* delta_beta;
  double* tau_beta;
  uint8_t random_starts;
  const int32_t* delta_restrictions;
  const int32_t* tau_restrictions;
  const int32_t* big_rho_restrictions;
  int32_t seed;
  double beta_prior_strength;
  int32_t maxiter;
  double criterion;
  int32_t cores;
  uint8_t* converged;
  int32_t* iterations;
  double* llvec;
  double* madvec;
  double* post_cls_sta;
  double* loglik;
  uint8_t* overflow;
  int32_t* apparent_df;
  uint8_t* fit_stats_valid;
  double* g2;
  double* aic;
  double* bic;
  double* cat_loglik;
  double* cat_g2;
  int32_t* cat_df;
  int32_t* n_params_counts;
  uint8_t skip_beta_tests;
  double* test_loglik;
  double* test_g2;
  double* test_p;
  int32_t* test_status;
  int32_t* test_seed;
  int32_t message_length;
};

// Extents of the caller's arrays, in 64 bits so that no product of counts can wrap. The
// parameter arrays carry a class dimension of extent 1, which leaves the element order as the
// caller lays it out.
struct zoq_shape {
  int64_t ni, ns, nrsmax, nt, transitions, nstr, nkase, ncol_delta, ncol_tau, ncov_columns;

  explicit zoq_shape(const zoq_args& a)
      : ni(a.ni),
        ns(a.ns),
        nrsmax(a.nrsmax),
        nt(a.nt),
        transitions(int64_t{a.nt} - 1),
        nstr(a.nstr),
        nkase(a.nkase),
        ncol_delta(int64_t{a.ncov_delta} + 1),
        ncol_tau(int64_t{a.ncov_tau} + 1),
        ncov_columns(int64_t{a.ncov_delta} + (int64_t{a.nt} - 1) * a.ncov_tau) {}

  std::array<int64_t, 3> delta() const { return {ns, 1, nstr}; }
  std::array<int64_t, 5> tau() const { return {ns, ns, transitions, 1, nstr}; }
  std::array<int64_t, 6> big_rho() const { return {ni, ns, nrsmax, nt, 1, nstr}; }
  std::array<int64_t, 4> delta_beta() const { return {ncol_delta, ns, 1, nstr}; }
  std::array<int64_t, 6> tau_beta() const { return {ncol_tau, ns, ns, transitions, 1, nstr}; }
  std::array<int64_t, 2> regression_statuses() const { return {ns, transitions}; }
};

template <std::size_t R>
int64_t count_of(const std::array<int64_t, R>& extents) {
  int64_t n = 1;
  for (int64_t e : extents) n *= std::max<int64_t>(e, 0);
  return n;
}

template <class T, std::size_t R>
array_view<const T, static_cast<int>(R)> in_view(const T* p, const std::array<int64_t, R>& e) {
  return {p, e};
}

class zoq_driver {
 public:
  zoq_driver(const zoq_args& a, driver_objects& o) : a_(a), shape_(a), o_(o), err_(o.main_err) {}

  // The analysis up to the release; -1 with the trace in the main record on failure.
  int32_t run();
  // The working arrays, in the order the call releases them.
  void release_arrays(release_sequence& seq);

 private:
  int32_t own_failure(std::string_view text1, std::string_view text2 = {},
                      std::string_view text3 = {});
  int32_t load_data(bool stabilization);
  int32_t load_shape();
  int32_t load_delta_coding();
  int32_t load_tau_coding();
  int32_t load_big_rho_start();
  int32_t load_restrictions();
  int32_t load_stabilizing_priors();
  int32_t record_convergence();
  int32_t fit(error_type& err) {
    return es::run_em_modelfit(o_.work, o_.result, err, a_.maxiter, a_.criterion, a_.cores);
  }

  int32_t stabilization_fit();
  int32_t main_setup();
  int32_t main_results();
  int32_t fit_statistics();
  int32_t copy_estimates();
  int32_t covariate_tests();
  int32_t covariate_test(int64_t j, const std::vector<int32_t>& seeds);

  const zoq_args& a_;
  const zoq_shape shape_;
  driver_objects& o_;
  error_type& err_;

  dynamic_array<int32_t, 1> dims_;
  dynamic_array<double, 6> rho_a_;
  dynamic_array<double, 3> stabilizing_delta_a_;
  dynamic_array<double, 5> stabilizing_tau_a_;
  dynamic_array<int32_t, 1> n_params_a_;
  dynamic_array<double, 1> llvec_a_;
  dynamic_array<double, 1> madvec_a_;
  dynamic_array<double, 4> post_cls_sta_a_;
  dynamic_array<double, 3> delta_a_;
  dynamic_array<double, 5> tau_a_;
  dynamic_array<double, 4> delta_beta_a_;
  dynamic_array<double, 6> tau_beta_a_;
  dynamic_array<double, 2> cov2_;
};

int32_t zoq_driver::own_failure(std::string_view text1, std::string_view text2,
                                std::string_view text3) {
  error_args args{.where = kDriver, .text1 = text1};
  if (!text2.empty()) args.text2 = text2;
  if (!text3.empty()) args.text3 = text3;
  set_error(err_, kErrOwnText, args);
  return -1;
}

int32_t zoq_driver::run() {
  *a_.converged = 0;
  *a_.fit_stats_valid = 0;
  *a_.iterations = -1;

  // The items beyond the largest count the data set accepts are never copied: put_nrs refuses
  // them before the shape vector is used.
  const int32_t items = std::clamp(a_.ni, 0, ds::kMaxItems);
  if (da::int1_alloc(dims_, items + 9, err_, {}, "runzoq: dims") != 0) return -1;
  const std::array<int32_t, 9> head = {0,           a_.ni,   a_.nt, 0,    a_.ncov_delta,
                                       a_.ncov_tau, a_.nstr, 1,     a_.ns};
  std::copy(head.begin(), head.end(), dims_.data());
  std::copy_n(a_.nrs, items, dims_.data() + 9);
  if (obtain_records(o_) != 0) return -1;

  // A NaN strength runs no stabilization fit.
  if (a_.beta_prior_strength > 0.0 && stabilization_fit() != 0) return -1;
  if (main_setup() != 0) return -1;
  if (fit(err_) != 0) return -1;
  if (main_results() != 0) return -1;
  if (fit_statistics() != 0) return -1;
  bool overflow = false;
  if (es::get_overflow(overflow, o_.result, err_) != 0) return -1;
  *a_.overflow = to_byte(overflow);
  if (copy_estimates() != 0) return -1;
  return covariate_tests();
}

// ---- Loading the records -------------------------------------------------------------------

int32_t zoq_driver::load_data(bool stabilization) {
  ds::dataset_type& d = *o_.dataset;
  const vector_view<const int32_t> nrs(a_.nrs, shape_.ni);
  const matrix_view<const int32_t> y(a_.y, shape_.nkase, shape_.ni * shape_.nt);
  if (ds::put_nt(a_.nt, d, err_) != 0 || ds::put_nrs(nrs, d, err_) != 0 ||
      ds::put_y(y, d, err_) != 0 || ds::put_nstr(a_.nstr, d, err_) != 0)
    return -1;
  const vector_view<const double> freq(a_.freq, shape_.nkase);
  const vector_view<const int32_t> strata(a_.strata, shape_.nkase);
  if (stabilization) {
    if (byte_is_true(a_.use_freq) && ds::put_freq(freq, d, err_) != 0) return -1;
    if (a_.nstr >= 2 && ds::put_strata(strata, d, err_) != 0) return -1;
    return 0;
  }
  if (ds::put_ncov_delta(a_.ncov_delta, d, err_) != 0 ||
      ds::put_ncov_tau(a_.ncov_tau, d, err_) != 0)
    return -1;
  if (a_.nstr >= 2 && ds::put_strata(strata, d, err_) != 0) return -1;
  if (byte_is_true(a_.use_freq) && ds::put_freq(freq, d, err_) != 0) return -1;
  if (a_.ncov_delta >= 1 || a_.ncov_tau >= 1) {
    const matrix_view<const double> cov(a_.cov, shape_.nkase, shape_.ncov_columns);
    if (ds::put_cov(cov, d, err_) != 0) return -1;
  }
  return 0;
}

// The shape vector as it stands, then the equal-across settings.
int32_t zoq_driver::load_shape() {
  pm::param_type& p = *o_.param;
  const std::span<const int32_t> dims(dims_.data(), static_cast<size_t>(dims_.size()));
  if (pm::put_dims(dims, p, err_) != 0) return -1;
  if (pm::put_big_rho_equal_across_strata(widen_byte(a_.big_rho_equal_across_strata), p, err_) != 0)
    return -1;
  return pm::put_big_rho_equal_across_time(widen_byte(a_.big_rho_equal_across_time), p, err_);
}

int32_t zoq_driver::load_delta_coding() {
  if (byte_is_true(a_.use_binary_delta))
    return pm::put_binary_delta(a_.binary_delta, *o_.param, err_);
  return pm::put_baseline_delta(a_.baseline_delta, *o_.param, err_);
}

int32_t zoq_driver::load_tau_coding() {
  if (byte_is_true(a_.use_binary_tau))
    return pm::put_binary_tau(in_view(a_.binary_tau, shape_.regression_statuses()), *o_.param,
                              err_);
  return pm::put_baseline_tau(in_view(a_.baseline_tau, shape_.regression_statuses()), *o_.param,
                              err_);
}

// Random values drawn with `seed` as both seeds (the caller sees them in big_rho_start), or the
// caller's values.
int32_t zoq_driver::load_big_rho_start() {
  pm::param_type& p = *o_.param;
  if (!byte_is_true(a_.random_starts))
    return pm::put_big_rho(in_view<double>(a_.big_rho_start, shape_.big_rho()), p, err_);
  if (pm::run_random_big_rho_startvals(p, err_, a_.seed, a_.seed) != 0 ||
      pm::get_big_rho(rho_a_, p, err_) != 0)
    return -1;
  return copy_out(rho_a_, a_.big_rho_start, shape_.big_rho(), "big_rho_start", kDriver, err_);
}

int32_t zoq_driver::load_restrictions() {
  pm::param_type& p = *o_.param;
  if (pm::put_delta_restrictions(in_view(a_.delta_restrictions, shape_.delta()), p, err_) != 0 ||
      pm::put_tau_restrictions(in_view(a_.tau_restrictions, shape_.tau()), p, err_) != 0)
    return -1;
  return pm::put_big_rho_restrictions(in_view(a_.big_rho_restrictions, shape_.big_rho()), p, err_);
}

int32_t zoq_driver::load_stabilizing_priors() {
  pm::param_type& p = *o_.param;
  const double ess = a_.beta_prior_strength;
  if (pm::put_delta_beta_stabilizing_prior(stabilizing_delta_a_, ess, p, err_) != 0) return -1;
  return pm::put_tau_beta_stabilizing_prior(stabilizing_tau_a_, ess, p, err_);
}

int32_t zoq_driver::record_convergence() {
  logical converged;
  int32_t iterations = 0;
  if (es::get_converged(converged, o_.result, err_) != 0) return -1;
  *a_.converged = to_byte(static_cast<bool>(converged));
  if (es::get_iter(iterations, o_.result, err_) != 0) return -1;
  *a_.iterations = iterations;
  return 0;
}

// ---- Fits ----------------------------------------------------------------------------------

// The model without covariates; its delta and tau estimates become the stabilizing priors of
// the regressions of the main fit.
int32_t zoq_driver::stabilization_fit() {
  pm::param_type& p = *o_.param;
  if (load_data(true) != 0 || model::put_ns(a_.ns, *o_.model, err_) != 0) return -1;
  dims_(kDimsNcovDelta) = 0;
  dims_(kDimsNcovTau) = 0;
  if (load_shape() != 0) return -1;
  if (pm::put_delta(in_view(a_.delta_start, shape_.delta()), p, err_) != 0 ||
      pm::put_tau(in_view(a_.tau_start, shape_.tau()), p, err_) != 0)
    return -1;
  if (byte_is_true(a_.random_starts) && a_.seed <= 0)
    return own_failure("The SEED provided for PROC ZOQ must be a positive integer.");
  if (load_big_rho_start() != 0 || load_restrictions() != 0) return -1;

  if (fit(err_) != 0)
    return own_failure("NOTE: the above error occurred during the initial",
                       "      model run to obtain stablizing priors.");
  if (record_convergence() != 0) return -1;
  if (!byte_is_true(*a_.converged)) {
    message_line after("after ");
    after.num(*a_.iterations, 12).add(" iterations.  Please run this model without");
    return own_failure("No-covariates model for stabilization did not converge", after.view(),
                       "covariates to resolve the problem.");
  }
  if (pm::get_delta(stabilizing_delta_a_, p, err_) != 0 ||
      pm::get_tau(stabilizing_tau_a_, p, err_) != 0)
    return -1;
  dims_(kDimsNcovDelta) = a_.ncov_delta;
  dims_(kDimsNcovTau) = a_.ncov_tau;
  return 0;
}

int32_t zoq_driver::main_setup() {
  pm::param_type& p = *o_.param;
  if (load_data(false) != 0 || model::put_ns(a_.ns, *o_.model, err_) != 0 || load_shape() != 0)
    return -1;
  if (a_.ncov_delta >= 1 && load_delta_coding() != 0) return -1;
  if (a_.ncov_tau >= 1 && load_tau_coding() != 0) return -1;
  if (pm::put_delta(in_view(a_.delta_start, shape_.delta()), p, err_) != 0 ||
      pm::put_tau(in_view(a_.tau_start, shape_.tau()), p, err_) != 0 || load_big_rho_start() != 0)
    return -1;
  if (pm::put_delta_beta(in_view(a_.delta_beta_start, shape_.delta_beta()), p, err_) != 0 ||
      pm::put_tau_beta(in_view(a_.tau_beta_start, shape_.tau_beta()), p, err_) != 0)
    return -1;
  if (load_restrictions() != 0) return -1;
  if (a_.beta_prior_strength > 0.0 && load_stabilizing_priors() != 0) return -1;
  return 0;
}

// Convergence, likelihood, counts, histories and posteriors of the main fit.
int32_t zoq_driver::main_results() {
  const es::mlresult_type& r = o_.result;
  if (record_convergence() != 0) return -1;
  double loglik = 0.0;
  int32_t apparent_df = 0;
  if (es::get_loglik(loglik, r, err_) != 0) return -1;
  *a_.loglik = loglik;
  if (es::get_apparent_df(apparent_df, r, err_) != 0) return -1;
  *a_.apparent_df = apparent_df;
  if (es::n_params_estimated(n_params_a_, o_.work, err_) != 0) return -1;
  std::copy_n(n_params_a_.data(), std::min<int64_t>(n_params_a_.size(), 5), a_.n_params_counts);

  // The histories are as long as the iterations run; the caller's later elements stay.
  const int64_t room = std::max<int64_t>(a_.maxiter, 0);
  if (es::get_llvec(llvec_a_, r, err_) != 0) return -1;
  std::copy_n(llvec_a_.data(), std::min(llvec_a_.size(), room), a_.llvec);
  if (es::get_madvec(madvec_a_, r, err_) != 0) return -1;
  std::copy_n(madvec_a_.data(), std::min(madvec_a_.size(), room), a_.madvec);

  if (es::get_post_cls_sta(post_cls_sta_a_, r, err_) != 0) return -1;
  const std::array<int64_t, 4> post_shape = {shape_.nkase, 1, shape_.ns, shape_.nt};
  return copy_out(post_cls_sta_a_, a_.post_cls_sta, post_shape, "post_cls_sta", kDriver, err_);
}

// Fit statistics of a model without covariates. Their failure does not end the call: its
// lines stay in the main record and head the text should a later step fail.
int32_t zoq_driver::fit_statistics() {
  if (a_.ncov_delta != 0 || a_.ncov_tau != 0) return 0;
  const es::mlresult_type& r = o_.result;
  if (es::run_compute_fit_stats(o_.work, o_.result, err_) != 0) return 0;
  double g2 = 0.0, aic = 0.0, bic = 0.0;
  if (es::get_G2(g2, r, err_) != 0 || es::get_aic(aic, r, err_) != 0 ||
      es::get_bic(bic, r, err_) != 0)
    return -1;
  *a_.g2 = g2;
  *a_.aic = aic;
  *a_.bic = bic;
  if (byte_is_true(a_.has_missing)) {
    double cat_loglik = 0.0, cat_g2 = 0.0;
    int32_t cat_df = 0;
    if (es::get_cat_loglik(cat_loglik, r, err_) != 0 || es::get_cat_g2(cat_g2, r, err_) != 0 ||
        es::get_cat_df(cat_df, r, err_) != 0)
      return -1;
    *a_.cat_loglik = cat_loglik;
    *a_.cat_g2 = cat_g2;
    *a_.cat_df = cat_df;
  }
  *a_.fit_stats_valid = kTrueByte;
  return 0;
}

// The estimates, converged or not.
int32_t zoq_driver::copy_estimates() {
  const pm::param_type& p = *o_.param;
  if (pm::get_delta(delta_a_, p, err_) != 0 ||
      copy_out(delta_a_, a_.delta, shape_.delta(), "delta", kDriver, err_) != 0)
    return -1;
  if (pm::get_tau(tau_a_, p, err_) != 0 || copy_out(tau_a_, a_.tau, shape_.tau(), "tau", kDriver, err_) != 0)
    return -1;
  if (pm::get_big_rho(rho_a_, p, err_) != 0 ||
      copy_out(rho_a_, a_.big_rho, shape_.big_rho(), "big_rho", kDriver, err_) != 0)
    return -1;
  if (pm::get_delta_beta(delta_beta_a_, p, err_) != 0 ||
      copy_out(delta_beta_a_, a_.delta_beta, shape_.delta_beta(), "delta_beta", kDriver, err_) != 0)
    return -1;
  if (pm::get_tau_beta(tau_beta_a_, p, err_) != 0 ||
      copy_out(tau_beta_a_, a_.tau_beta, shape_.tau_beta(), "tau_beta", kDriver, err_) != 0)
    return -1;
  return 0;
}

// ---- Likelihood-ratio tests of the initial-status covariates -------------------------------

int32_t zoq_driver::covariate_tests() {
  if (a_.ncov_delta < 1 || byte_is_true(a_.skip_beta_tests) || !byte_is_true(*a_.converged))
    return 0;
  // ncov_columns fits 32 bits whenever the main fit accepted the covariates.
  const int64_t kept_columns = shape_.ncov_columns - 1;
  if (kept_columns >= 1 && da::dbl2_alloc(cov2_, a_.nkase, static_cast<int32_t>(kept_columns), err_,
                                          {}, {}, "runzoq: cov2") != 0)
    return -1;
  if (ds::put_ncov_delta(a_.ncov_delta - 1, *o_.dataset, err_) != 0) return -1;
  // The refits' random starts follow the run's seed, so a run repeats its tests.
  const std::vector<int32_t> seeds = draw_refit_seeds(a_.seed, kLeastRefitStarts);
  for (int64_t j = 1; j <= a_.ncov_delta; ++j)
    if (covariate_test(j, seeds) != 0) return -1;
  // The records keep the shape of the last refit; the release takes care of them.
  return 0;
}

// Refits the model without delta covariate j, from the main fit's estimates and from random
// starts, and compares the log-likelihoods. A refit that fails becomes the test's status; any
// other failure ends the call.
int32_t zoq_driver::covariate_test(int64_t j, const std::vector<int32_t>& seeds) {
  pm::param_type& p = *o_.param;
  const int64_t kept_columns = shape_.ncov_columns - 1;
  if (kept_columns >= 1) {
    double* to = cov2_.data();
    for (int64_t c = 1; c <= shape_.ncov_columns; ++c) {
      if (c == j) continue;
      to = std::copy_n(a_.cov + (c - 1) * shape_.nkase, shape_.nkase, to);
    }
    if (ds::put_cov(view(std::as_const(cov2_)), *o_.dataset, err_) != 0) return -1;
  }
  dims_(kDimsNcovDelta) = a_.ncov_delta - 1;
  if (load_shape() != 0 || load_delta_coding() != 0) return -1;
  if (a_.ncov_tau >= 1 && load_tau_coding() != 0) return -1;
  if (load_restrictions() != 0) return -1;
  if (a_.beta_prior_strength > 0.0 && load_stabilizing_priors() != 0) return -1;

  // The main fit's coefficients without covariate j's row start the regressions; random starts
  // begin them at zero.
  const std::array<int64_t, 4> dbshape{shape_.ncol_delta - 1, shape_.ns, 1, shape_.nstr};
  const std::vector<double> zero_delta_beta(static_cast<size_t>(count_of(dbshape)), 0.0);
  const std::vector<double> zero_tau_beta(static_cast<size_t>(count_of(shape_.tau_beta())), 0.0);
  std::vector<double> full_delta_beta = zero_delta_beta;
  if (a_.ncov_delta >= 2) {
    full_delta_beta.clear();
    for (int64_t cell = 0; cell < count_of(shape_.delta_beta()); ++cell)
      if (cell % shape_.ncol_delta != j) full_delta_beta.push_back(a_.delta_beta[cell]);
  }
  // Kept estimates, one set per place that fit_from_starts asks for.
  struct kept {
    dynamic_array<double, 3> delta;
    dynamic_array<double, 5> tau;
    dynamic_array<double, 6> rho;
    dynamic_array<double, 4> delta_beta;
    dynamic_array<double, 6> tau_beta;
  } slots[kRefitSlots];
  refit_start_hooks hooks;
  hooks.load = [&](int64_t k) {
    if (pm::put_delta(in_view(a_.delta_start, shape_.delta()), p, err_) != 0 ||
        pm::put_tau(in_view(a_.tau_start, shape_.tau()), p, err_) != 0)
      return -1;
    const double* delta_beta = k == 0 ? full_delta_beta.data() : zero_delta_beta.data();
    const double* tau_beta = k == 0 && a_.ncov_tau >= 1 ? a_.tau_beta : zero_tau_beta.data();
    if (pm::put_delta_beta(in_view(delta_beta, dbshape), p, err_) != 0 ||
        pm::put_tau_beta(in_view(tau_beta, shape_.tau_beta()), p, err_) != 0)
      return -1;
    if (k == 0) return pm::put_big_rho(in_view<double>(a_.big_rho, shape_.big_rho()), p, err_);
    const int32_t seed = seeds[static_cast<size_t>(k - 1)];
    return pm::run_random_big_rho_startvals(p, err_, seed, seed);
  };
  hooks.keep = [&](int slot) {
    kept& s = slots[slot];
    if (pm::get_delta(s.delta, p, err_) != 0 || pm::get_tau(s.tau, p, err_) != 0 ||
        pm::get_big_rho(s.rho, p, err_) != 0 || pm::get_delta_beta(s.delta_beta, p, err_) != 0)
      return -1;
    return pm::get_tau_beta(s.tau_beta, p, err_);
  };
  hooks.restore = [&](int slot) {
    const kept& s = slots[slot];
    if (pm::put_delta(s.delta, p, err_) != 0 || pm::put_tau(s.tau, p, err_) != 0 ||
        pm::put_big_rho(s.rho, p, err_) != 0 || pm::put_delta_beta(s.delta_beta, p, err_) != 0)
      return -1;
    return pm::put_tau_beta(s.tau_beta, p, err_);
  };
  // Binary coding compares one status with the rest, so a random start's statuses take the
  // labels of the full model's statuses they resemble most before the start competes.
  if (byte_is_true(a_.use_binary_delta) || (a_.ncov_tau >= 1 && byte_is_true(a_.use_binary_tau))) {
    hooks.align = [&](int64_t k) {
      dynamic_array<double, 6> now;
      if (pm::get_big_rho(now, p, err_) != 0) return -1;
      const auto rs = shape_.big_rho();
      const int64_t outer = rs[2] * rs[3] * rs[4] * rs[5];
      const std::vector<double> relabelled = relabel_classes(
          now.data(), match_classes(a_.big_rho, now.data(), rs[0], rs[1], outer), rs[0], outer);
      if (hooks.load(k) != 0) return -1;
      return pm::put_big_rho(in_view<double>(relabelled.data(), rs), p, err_);
    };
  }
  refit_outcome outcome;
  if (fit_from_starts(o_, static_cast<int64_t>(seeds.size()), a_.maxiter, a_.criterion, a_.cores,
                      hooks, outcome) != 0)
    return -1;

  const int64_t k = j - 1;
  a_.test_seed[k] = outcome.best == 0 ? 0 : seeds[static_cast<size_t>(outcome.best - 1)];
  if (outcome.fit_rc != 0) {
    a_.test_loglik[k] = 0.0;
    a_.test_g2[k] = 0.0;
    a_.test_p[k] = 0.0;
    a_.test_status[k] =
        message_text_contains(o_.test_err, a_.message_length, kLogitFailure) ? -1 : 1;
    clear_error(o_.test_err);
    return 0;
  }
  logical converged;
  if (es::get_converged(converged, o_.result, err_) != 0) return -1;
  if (!converged) a_.test_status[k] = 2;
  double reduced = 0.0;
  if (es::get_loglik(reduced, o_.result, err_) != 0) return -1;
  a_.test_loglik[k] = reduced;
  const double g2 = likelihood_ratio(*a_.loglik, reduced);
  a_.test_g2[k] = g2;
  if (!(g2 > 0.0)) {
    a_.test_p[k] = 1.0;
    return 0;
  }
  double df = byte_is_true(a_.use_binary_delta) ? double(a_.nstr) : double(a_.ns - 1) * a_.nstr;
  double x = g2, lower = 0.0, upper = 0.0;
  if (cdf::cdf_chi(err_, 1, lower, upper, x, df) != 0) return -1;
  a_.test_p[k] = upper;
  return 0;
}

void zoq_driver::release_arrays(release_sequence& seq) {
  seq.run([&](error_type& e) { return da::int1_dealloc(dims_, e, "runzoq: dims"); });
  seq.run([&](error_type& e) { return da::dbl4dealloc(delta_beta_a_, e, "runzoq: delta_beta_a"); });
  seq.run([&](error_type& e) { return da::dbl3dealloc(delta_a_, e, "runzoq: delta_a"); });
  seq.run([&](error_type& e) { return da::dbl6dealloc(tau_beta_a_, e, "runzoq: tau_beta_a"); });
  seq.run([&](error_type& e) { return da::dbl5dealloc(tau_a_, e, "runzoq: tau_a"); });
  seq.run([&](error_type& e) { return da::dbl6dealloc(rho_a_, e, "runzoq: rho_a"); });
  seq.run([&](error_type& e) { return da::dbl1_dealloc(madvec_a_, e, "runzoq: madvec_a"); });
  seq.run([&](error_type& e) { return da::dbl1_dealloc(llvec_a_, e, "runzoq: llvec_a"); });
  seq.run(
      [&](error_type& e) { return da::dbl4dealloc(post_cls_sta_a_, e, "runzoq: post_cls_sta_a"); });
  seq.run([&](error_type& e) { return da::dbl2_dealloc(cov2_, e, "runzoq: cov2"); });
  seq.run([&](error_type& e) { return da::dbl3dealloc(stabilizing_delta_a_, e); });
  seq.run([&](error_type& e) { return da::dbl5dealloc(stabilizing_tau_a_, e); });
  seq.run([&](error_type& e) { return da::int1_dealloc(n_params_a_, e); });
}

}  // namespace
}  // namespace zoq::api

extern "C" ZOQCORE_EXPORT void runzoq(
    const int32_t* /*interface_version*/, int32_t ni, const int32_t* nrs, int32_t nrsmax,
    int32_t nkase, int32_t nt, int32_t ncov_delta, int32_t ncov_tau, int32_t nstr, const int32_t* y,
    uint8_t has_missing, uint8_t use_freq, const int32_t* strata, const double* cov,
    const double* freq, int32_t ns, uint8_t big_rho_equal_across_strata,
    uint8_t big_rho_equal_across_time, uint8_t use_binary_delta, uint8_t use_binary_tau,
    int32_t baseline_delta, const int32_t* baseline_tau, int32_t binary_delta,
    const int32_t* binary_tau, const double* delta_start, const double* tau_start,
    double* big_rho_start, const double* delta_beta_start, const double* tau_beta_start,
    double* delta, double* tau, double* big_rho, double* delta_beta, double* tau_beta,
    double* /*spare_delta*/, double* /*spare_tau*/, double* /*spare_big_rho*/,
    double* /*spare_delta_beta*/, double* /*spare_tau_beta*/, uint8_t random_starts,
    const int32_t* delta_restrictions, const int32_t* tau_restrictions,
    const int32_t* big_rho_restrictions, int32_t seed, double beta_prior_strength, int32_t maxiter,
    double criterion, int32_t cores, uint8_t* converged, int32_t* iterations, double* llvec,
    double* madvec, double* post_cls_sta, double* loglik, uint8_t* overflow, int32_t* apparent_df,
    uint8_t* fit_stats_valid, double* g2, double* aic, double* bic, double* cat_loglik,
    double* cat_g2, int32_t* cat_df, int32_t* n_params_counts, uint8_t skip_beta_tests,
    double* test_loglik, double* test_g2, double* test_p, int32_t* test_status, int32_t* test_seed,
    uint8_t* error_flag,
    int32_t message_length, int32_t* message_codes) {
  using namespace zoq;
  using namespace zoq::api;
  const zoq_args args{ni,
                      nrs,
                      nrsmax,
                      nkase,
                      nt,
                      ncov_delta,
                      ncov_tau,
                      nstr,
                      y,
                      has_missing,
                      use_freq,
                      strata,
                      cov,
                      freq,
                      ns,
                      big_rho_equal_across_strata,
                      big_rho_equal_across_time,
                      use_binary_delta,
                      use_binary_tau,
                      baseline_delta,
                      baseline_tau,
                      binary_delta,
                      binary_tau,
                      delta_start,
                      tau_start,
                      big_rho_start,
                      delta_beta_start,
                      tau_beta_start,
                      delta,
                      tau,
                      big_rho,
                      delta_beta,
                      tau_beta,
                      random_starts,
                      delta_restrictions,
                      tau_restrictions,
                      big_rho_restrictions,
                      seed,
                      beta_prior_strength,
                      maxiter,
                      criterion,
                      cores,
                      converged,
                      iterations,
                      llvec,
                      madvec,
                      post_cls_sta,
                      loglik,
                      overflow,
                      apparent_df,
                      fit_stats_valid,
                      g2,
                      aic,
                      bic,
                      cat_loglik,
                      cat_g2,
                      cat_df,
                      n_params_counts,
                      skip_beta_tests,
                      test_loglik,
                      test_g2,
                      test_p,
                      test_status,
                      test_seed,
                      message_length};
  driver_objects objects;
  zoq_driver driver(args, objects);
  run_call(
      objects, kDriver, [&] { return driver.run(); },
      [&](release_sequence& seq) { driver.release_arrays(seq); }, error_flag, message_length,
      message_codes);
}
