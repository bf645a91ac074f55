// The export runzab: argument hand-over, the frame of one call and the release of its arrays.
#include "core/api/runzab_internal.h"
#include "core/api/zoqcore.h"
#include "core/storage/allocation.h"

namespace zoq::api {

// Hands each array the call allocates to the release sequence, each under a label of "runzab: "
// and its name. run_export is given this function for the call itself and call_tracks in
// runzab_fit.cpp for every track, so an array added to zab_call needs its line here to be released
// in both places.
void release_zab_arrays(release_sequence& seq, zab_call& z) {
  seq.release(z.prob, "runzab: prob");
  seq.release(z.dims, "runzab: dims");
  seq.release(z.indices_for_sorting, "runzab: indices_for_sorting");
  seq.release(z.stabilizing_prior, "runzab: stabilizing_prior");
  seq.release(z.rho_temp, "runzab: rho_temp");
  seq.release(z.gamma_temp, "runzab: gamma_temp");
  seq.release(z.beta_temp, "runzab: beta_temp");
  seq.release(z.covb_temp, "runzab: covb_temp");
  seq.release(z.madvec_temp, "runzab: madvec_temp");
  seq.release(z.llvec_temp, "runzab: llvec_temp");
  seq.release(z.cov2, "runzab: cov2");
  seq.release(z.n_params_estimated, "runzab: n_params_estimated");
  seq.release(z.prior_ess, "runzab: prior_ess");
  seq.release(z.beta_start_fit, "runzab: beta_start_fit");
  seq.release(z.scale.scaled, "runzab: scaled");
  seq.release(z.scale.spread, "runzab: spread");
  seq.release(z.scale.centre, "runzab: centre");
}

namespace {

// The stages of one analysis in a fixed order, each reading what the one before left in z: the
// fits, their settling, the standard errors, the covariate tests, then ordering and draws. The
// first stage that returns non-zero ends the analysis with -1 and the later stages never run;
// otherwise the result is that of the last stage.
int32_t run_analysis(zab_call& z) {
  // Cleared before anything can fail.
  *z.args.se_valid = 0;
  *z.args.info_matrix_singular = 0;

  // run_zab_fits leaves the final fit's parameters and result in z.obj and its summary in the
  // caller's arrays, and every later stage starts from them.
  if (run_zab_fits(z) != 0) return -1;
  if (run_zab_settle(z) != 0) return -1;
  if (run_zab_standard_errors(z) != 0) return -1;
  if (run_zab_covariate_tests(z) != 0) return -1;
  return run_zab_ordering_and_draws(z);
}

}  // namespace

}  // namespace zoq::api

// The C entry point. Each pointer is a caller's array, read or written in place, and
// interface_version is not read. Most byte arguments are flags turned to bool by byte_is_true;
// rho_equal_across_strata stays a byte, which put_zab_shape widens. Every argument goes into one
// zab_args frame, and the work runs through run_export.
extern "C" ZOQCORE_EXPORT void runzab(
    const int32_t* /*interface_version*/, int32_t nci, const int32_t* nrc, int32_t nrcmax,
    int32_t nkase, int32_t ncov, int32_t nstr, const int32_t* y, uint8_t has_missing,
    uint8_t use_freq, uint8_t use_weight, const int32_t* strata, const int32_t* clusters,
    const double* cov, const double* freq, const double* weight, int32_t nc,
    uint8_t rho_equal_across_strata, uint8_t use_binary_gamma, int32_t* baseline_gamma,
    int32_t* binary_gamma, const double* gamma_start, double* rho_start, const double* beta_start,
    double* gamma, double* rho, double* beta, uint8_t* se_valid, uint8_t* info_matrix_singular,
    double* gamma_se, double* rho_se, double* beta_se, int32_t ncovb, double* covb,
    uint8_t random_starts, const int32_t* gamma_restrictions, const int32_t* rho_restrictions,
    int32_t nstarts, int32_t seed, int32_t seed_draws, int32_t* start_seeds, double* start_loglik,
    double* start_gamma, double* best_fit_percent, double beta_prior_strength,
    double gamma_prior_strength, double rho_prior_strength, int32_t maxiter, double criterion,
    int32_t cores, uint8_t* converged, int32_t* iterations, double* llvec, double* madvec,
    double* post_cls, int32_t* class_draws, double* loglik, uint8_t* overflow,
    int32_t* apparent_df, uint8_t* fit_stats_valid, double* g2, double* aic, double* bic,
    double* caic, double* abic, double* entropy_raw, double* entropy, double* mean_deff,
    double* cat_loglik, double* cat_g2, int32_t* cat_df, int32_t* n_params_counts,
    int32_t* nclusters, double* cluster_size_min, double* cluster_size_max,
    uint8_t skip_beta_tests, uint8_t weight_option, uint8_t no_class_sort, int32_t saturated,
    double* test_loglik,
    double* test_g2, double* test_p, int32_t* test_status, int32_t* test_seed, uint8_t* error_flag,
    int32_t message_length, int32_t* message_codes) {
  using zoq::api::byte_is_true;
  // The frame holds the caller's pointers, not copies of their arrays, so what is written through
  // a.gamma, a.fit or a.tests lands directly in the caller's memory. C++ requires designated
  // initializers to follow the member order of zab_args, so a new member goes in here at the same
  // place. saturated_request turns the saturated code and the three per-category arrays into the
  // request that copy_fit_statistics later reads.
  const zoq::api::zab_args a{
      .nci = nci,
      .nrc = nrc,
      .nrcmax = nrcmax,
      .nkase = nkase,
      .ncov = ncov,
      .nstr = nstr,
      .y = y,
      .has_missing = byte_is_true(has_missing),
      .use_freq = byte_is_true(use_freq),
      .use_weight = byte_is_true(use_weight),
      .strata = strata,
      .clusters = clusters,
      .cov = cov,
      .freq = freq,
      .weight = weight,
      .nc = nc,
      .rho_equal_across_strata = rho_equal_across_strata,
      .use_binary_gamma = byte_is_true(use_binary_gamma),
      .baseline_gamma = baseline_gamma,
      .binary_gamma = binary_gamma,
      .gamma_start = gamma_start,
      .rho_start = rho_start,
      .beta_start = beta_start,
      .gamma = gamma,
      .rho = rho,
      .beta = beta,
      .se_valid = se_valid,
      .info_matrix_singular = info_matrix_singular,
      .gamma_se = gamma_se,
      .rho_se = rho_se,
      .beta_se = beta_se,
      .ncovb = ncovb,
      .covb = covb,
      .random_starts = byte_is_true(random_starts),
      .gamma_restrictions = gamma_restrictions,
      .rho_restrictions = rho_restrictions,
      .nstarts = nstarts,
      .seed = seed,
      .seed_draws = seed_draws,
      .start_seeds = start_seeds,
      .start_loglik = start_loglik,
      .start_gamma = start_gamma,
      .best_fit_percent = best_fit_percent,
      .beta_prior_strength = beta_prior_strength,
      .gamma_prior_strength = gamma_prior_strength,
      .rho_prior_strength = rho_prior_strength,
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
      .criteria = {.caic = caic, .abic = abic, .entropy_raw = entropy_raw, .entropy = entropy},
      .post_cls = post_cls,
      .class_draws = class_draws,
      .mean_deff = mean_deff,
      .nclusters = nclusters,
      .cluster_size_min = cluster_size_min,
      .cluster_size_max = cluster_size_max,
      .skip_beta_tests = byte_is_true(skip_beta_tests),
      .weight_option = byte_is_true(weight_option),
      .no_class_sort = byte_is_true(no_class_sort),
      .saturated = zoq::api::saturated_request(saturated, cat_loglik, cat_g2, cat_df),
      .tests = {.loglik = test_loglik,
                .g2 = test_g2,
                .p = test_p,
                .status = test_status,
                .seed = test_seed},
      .message_length = message_length};
  // run_export is given this frame, run_analysis as the work and release_zab_arrays as its release
  // function; error_flag, message_length and message_codes are the places it gets for the outcome
  // and its messages.
  zoq::api::run_export(a, "runzab", zoq::api::run_analysis, zoq::api::release_zab_arrays,
                       error_flag, message_length, message_codes);
}
