// The export runzoq: argument hand-over, the frame of one call and the release of its arrays.
#include "core/api/runzoq_internal.h"
#include "core/api/zoqcore.h"
#include "core/storage/allocation.h"

namespace zoq::api {

// Hands every array held by a zoq_call to the release sequence, each paired with a label made of
// the "runzoq: " prefix and the array's name. This is the release step passed to run_export below,
// so a new array field in zoq_call that should be freed here needs its own line.
void release_zoq_arrays(release_sequence& seq, zoq_call& z) {
  seq.release(z.dims, "runzoq: dims");
  seq.release(z.delta_beta_a, "runzoq: delta_beta_a");
  seq.release(z.delta_a, "runzoq: delta_a");
  seq.release(z.tau_beta_a, "runzoq: tau_beta_a");
  seq.release(z.tau_a, "runzoq: tau_a");
  seq.release(z.rho_a, "runzoq: rho_a");
  seq.release(z.madvec_a, "runzoq: madvec_a");
  seq.release(z.llvec_a, "runzoq: llvec_a");
  seq.release(z.cov2, "runzoq: cov2");
  seq.release(z.tau_beta_start_fit, "runzoq: tau_beta_start_fit");
  seq.release(z.delta_beta_start_fit, "runzoq: delta_beta_start_fit");
  // The three scaling buffers are reached through the nested scale member rather than sitting
  // directly on zoq_call.
  seq.release(z.scale.scaled, "runzoq: scaled");
  seq.release(z.scale.spread, "runzoq: spread");
  seq.release(z.scale.centre, "runzoq: centre");
  seq.release(z.stabilizing_delta_a, "runzoq: stabilizing_delta_a");
  seq.release(z.stabilizing_tau_a, "runzoq: stabilizing_tau_a");
  seq.release(z.n_params_a, "runzoq: n_params_a");
}

namespace {

// This is the analysis step given to run_export. The covariate tests run only when run_zoq_fits
// returns 0. Any other fit result returns -1 at once, and otherwise the tests' own return value is
// passed back. The unnamed namespace gives it internal linkage, so only this file can name it.
int32_t run_analysis(zoq_call& z) {
  if (run_zoq_fits(z) != 0) return -1;
  return run_zoq_covariate_tests(z);
}

}  // namespace

}  // namespace zoq::api

// This is the C-linkage entry point, so callers outside C++ can bind to it by its unmangled name.
// Every parameter is a plain integer, double, byte or raw pointer. Array inputs and outputs arrive
// as pointers, and their sizes come as separate int32 values.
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
    int32_t saturated, double* test_loglik, double* test_g2, double* test_p, int32_t* test_status, int32_t* test_seed,
    uint8_t* error_flag, int32_t message_length, int32_t* message_codes) {
  using zoq::api::byte_is_true;
  // Packs the arguments into one zoq_args using C++20 designated initializers, which must follow
  // the struct's member order. Members not named take their default. Flags passed through
  // byte_is_true become bool here. The EM controls are grouped under em, the fit result pointers
  // under fit and the test result pointers under tests. saturated is not copied as it stands:
  // saturated_request combines it with the cat_loglik, cat_g2 and cat_df pointers.
  const zoq::api::zoq_args a{
      .ni = ni,
      .nrs = nrs,
      .nrsmax = nrsmax,
      .nkase = nkase,
      .nt = nt,
      .ncov_delta = ncov_delta,
      .ncov_tau = ncov_tau,
      .nstr = nstr,
      .y = y,
      .has_missing = byte_is_true(has_missing),
      .use_freq = byte_is_true(use_freq),
      .strata = strata,
      .cov = cov,
      .freq = freq,
      .ns = ns,
      .big_rho_equal_across_strata = big_rho_equal_across_strata,
      .big_rho_equal_across_time = big_rho_equal_across_time,
      .use_binary_delta = byte_is_true(use_binary_delta),
      .use_binary_tau = byte_is_true(use_binary_tau),
      .baseline_delta = baseline_delta,
      .baseline_tau = baseline_tau,
      .binary_delta = binary_delta,
      .binary_tau = binary_tau,
      .delta_start = delta_start,
      .tau_start = tau_start,
      .big_rho_start = big_rho_start,
      .delta_beta_start = delta_beta_start,
      .tau_beta_start = tau_beta_start,
      .delta = delta,
      .tau = tau,
      .big_rho = big_rho,
      .delta_beta = delta_beta,
      .tau_beta = tau_beta,
      .random_starts = byte_is_true(random_starts),
      .delta_restrictions = delta_restrictions,
      .tau_restrictions = tau_restrictions,
      .big_rho_restrictions = big_rho_restrictions,
      .seed = seed,
      .beta_prior_strength = beta_prior_strength,
      .em = {.maxiter = maxiter, .criterion = criterion, .cores = cores},
      .fit = {.converged = converged,
              .iterations = iterations,
              .llvec = llvec,
              .madvec = madvec,
              .loglik = loglik,
              .overflow = overflow,
              .apparent_df = apparent_df,
              .fit_stats_valid = fit_stats_valid,
              .g2 = g2,
              .aic = aic,
              .bic = bic,
              .cat_loglik = cat_loglik,
              .cat_g2 = cat_g2,
              .cat_df = cat_df,
              .n_params_counts = n_params_counts},
      .post_cls_sta = post_cls_sta,
      .skip_beta_tests = byte_is_true(skip_beta_tests),
      .saturated = zoq::api::saturated_request(saturated, cat_loglik, cat_g2, cat_df),
      .tests = {.loglik = test_loglik,
                .g2 = test_g2,
                .p = test_p,
                .status = test_status,
                .seed = test_seed},
      .message_length = message_length};
  // Runs the call through run_export, which receives the packed arguments, the "runzoq" name,
  // run_analysis as the work step and release_zoq_arrays as the cleanup step. error_flag and
  // message_codes go straight to it rather than through zoq_args, and message_length is passed to
  // it as well as being stored in a.
  zoq::api::run_export(a, "runzoq", zoq::api::run_analysis, zoq::api::release_zoq_arrays,
                       error_flag, message_length, message_codes);
}
