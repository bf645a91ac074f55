// C declarations of the exported entry points of libzoqcore.so.
//
// Conventions shared by the three exports: plain C calling convention, no result; inputs that
// are counts or settings come by value, everything else (arrays, outputs, a few in/out integers)
// by address. Arrays are column-major (first index fastest), indices counted from 1 in the
// comments, owned by the caller and written only within the extents given. Extents that
// disagree with the model's (an nrsmax other than the largest category count) are refused,
// never clipped: an output array with code 301 naming it, before any of it is written. The one
// exception is runzab's covb: of each group's block, the leading min(ncovb, order built) rows and
// columns are written and the rest keep the caller's values. A logical is one byte: 0 false; the library reads
// bit 0 and writes 0xFF for true.
//
// The run routines share their last three arguments: `error_flag` is set to 0xFF on failure,
// and `message_codes` (message_length elements) then receives the error text, one character
// code per element, terminated by a 0 right after its last non-blank character. On success
// error_flag is not written, nor is message_codes unless the refit of a covariate test failed
// as a whole (test_status -1 or 1): it then receives, in the same form, for each such test i
// the line "Test i failed at iteration n (start: the full model's estimates)." (or "(start:
// random, seed s).", the start the refit was kept from, n counted from it) followed by the
// lines of that refit's failure without their locations. Notes of a successful call follow as
// lines of their own: of runzab without standard errors, "Standard errors withheld: k" (see
// ZOQCORE_SE_* below). One call at a time per process.
#pragma once

#include <stdint.h>

#if defined(ZOQCORE_BUILDING_DLL)
#define ZOQCORE_EXPORT __attribute__((visibility("default")))
#else
#define ZOQCORE_EXPORT
#endif

// The fewest random starts of each refit of the covariate tests.
#define ZOQCORE_LEAST_REFIT_STARTS 10

// A free probability given as a start below this (0, a subnormal, 1e-301) starts at 0: the fit
// probes it before its first iteration and takes it up where the objective rises as it leaves 0.
#define ZOQCORE_START_AT_ZERO 1e-300

// A fitted probability below this is one a regression on covariates reads as heading to 0 (a
// coefficient that gives it is beyond any data's say). A START= value below it in a row that
// covariates predict is a start at 0 there: the regression would take it so.
#define ZOQCORE_HEADING_TO_ZERO 1e-10

// What the caller asks of the saturated model of an incomplete table (argument `saturated` of
// runzab and runzoq; with every answer present it is taken whatever the argument says, at next
// to no cost). FIT: fitted, as below. SKIP: nothing the caller shows rests on it: not fitted, and
// g2, aic, bic, caic, abic, cat_loglik and cat_g2 are NaN and cat_df 0 (fit_stats_valid still
// set, the entropies written). GIVEN: cat_loglik, cat_g2 and cat_df hold on entry what an earlier
// call on the same table returned (the same items, categories, rows, groups, frequencies and
// weights, with fit_stats_valid set and overflow clear), and are taken as they are, as a new fit
// would give them bit for bit. Any other value asks for FIT.
#define ZOQCORE_SATURATED_FIT 0
#define ZOQCORE_SATURATED_SKIP 1
#define ZOQCORE_SATURATED_GIVEN 2

// Why a runzab call that succeeded has no standard errors (se_valid and info_matrix_singular
// both clear): the message then ends with the line "Standard errors withheld: k", k one of
// these. NO_DF: no degrees of freedom left (cells - parameters - 1, counted in full, is 0 or
// less); GAMMA_FIXED: a gamma restriction code 0; RESTRICT_BINARY and RESTRICT_SURVEY:
// restriction codes other than 1 with binary coding, or with weights or clusters;
// BINARY_TWO_CLASSES: binary coding with 2 classes; FAILED: the model has them, but their
// computation stopped on its way.
#define ZOQCORE_SE_NO_DF 1
#define ZOQCORE_SE_GAMMA_FIXED 2
#define ZOQCORE_SE_RESTRICT_BINARY 3
#define ZOQCORE_SE_RESTRICT_SURVEY 4
#define ZOQCORE_SE_BINARY_TWO_CLASSES 5
#define ZOQCORE_SE_FAILED 6

// A covariate test of runzab with weights or clusters whose refit converged but whose statistic
// is not corrected for the design effect: test_status 3 where the design effect of the full
// model or of the refit could not be computed, this where both were and the refit's sum (the
// trace of H^-1 M) is not below the full model's, so that their difference, which the
// statistic is divided by, is not positive.
#define ZOQCORE_TEST_DEFF_NOT_BELOW 6

#ifdef __cplusplus
extern "C" {
#endif

// The interface version of the argument lists below, which a module passes to checkversion. Any
// change to an export's arguments (their number, order or kinds) or to what one of them means
// gives a new triple here, so a module and a library built from different lists refuse each
// other. 4, 3, 2 was the lists without runzab's and runzoq's `saturated`.
#define ZOQCORE_INTERFACE_VERSION_MAJOR 4
#define ZOQCORE_INTERFACE_VERSION_MINOR 4
#define ZOQCORE_INTERFACE_VERSION_PATCH 0

// Sets *version_mismatch to 0, then to 0xFF when interface_version[0..2] differs from the
// library's interface version (the triple above).
ZOQCORE_EXPORT void checkversion(const int32_t* interface_version, uint8_t* version_mismatch);

// Latent class analysis. Sizes: nkase cases, nci items, nrcmax largest category count, nc
// classes, nstr groups, ncov covariates, ncovb coefficients per group, nstarts starts.
// Each covariate test refits the model without its covariate from the full model's estimates
// and from max(nstarts, 10) random starts; test_seed(i) is 0 when the kept refit came from the
// full model's estimates, else the seed of the random start it came from. test_g2 is never
// negative: a refit above the full model gives 0 (with test_status 5).
// post_cls and class_draws, the largest outputs, may be null when not wanted: nothing is then
// written there. The draws (seed_draws >= 1) are taken from the posteriors and need post_cls;
// without it, or with seed_draws < 1, class_draws is all 0.
// With missing answers, a saturated model that uses up its budget of work (the same on every
// machine: 4e9 cells visited over its E-steps, some seconds) short of its tolerance, or whose
// single E-step would pass that budget, leaves g2, aic, bic,
// caic, abic, cat_loglik and cat_g2 NaN (fit_stats_valid still set; the entropies and cat_df are
// written as usual). runzoq alike for g2, aic, bic, cat_loglik and cat_g2.
// entropy_raw and entropy are written after every fit, from its posteriors alone: with
// covariates too, and where the other statistics fail (fit_stats_valid clear).
// A standard error in gamma_se, rho_se or beta_se that is missing is negative, its value the
// reason: -1 an estimate held on the boundary (a probability at 0 or 1, a class of size 0, or
// below 1e-6 where the fit did not converge), -2 a value the restrictions determine (with what
// the boundary holds: no free parameter moves it), -3 an item-response probability of a class
// without members. A value its own code fixes (0) gets a tolerance, not a standard error.
ZOQCORE_EXPORT void runzab(
    const int32_t* interface_version,  // 1: [3], not read
    int32_t nci,                       // 2
    const int32_t* nrc,                // 3: [nci]
    int32_t nrcmax,                    // 4
    int32_t nkase,                     // 5
    int32_t ncov,                      // 6
    int32_t nstr,                      // 7
    const int32_t* y,                  // 8: (nkase, nci), 0 = missing
    uint8_t has_missing,               // 9
    uint8_t use_freq,                  // 10
    uint8_t use_weight,                // 11
    const int32_t* strata,             // 12: [nkase], read when nstr >= 2
    const int32_t* clusters,           // 13: [nkase], in effect when the largest is >= 1
    const double* cov,                 // 14: (nkase, ncov)
    const double* freq,                // 15: [nkase]
    const double* weight,              // 16: [nkase]
    int32_t nc,                        // 17
    uint8_t rho_equal_across_strata,   // 18
    uint8_t use_binary_gamma,          // 19
    int32_t* baseline_gamma,           // 20: in/out, renumbered with the classes
    int32_t* binary_gamma,             // 21: in/out, renumbered with the classes
    const double* gamma_start,         // 22: (nc, nstr)
    double* rho_start,                 // 23: (nci, nc, nrcmax, nstr), in/out with random starts
    const double* beta_start,          // 24: (ncov + 1, nc, nstr)
    double* gamma,                     // 25: (nc, nstr)
    double* rho,                       // 26: (nci, nc, nrcmax, nstr)
    double* beta,                      // 27: (ncov + 1, nc, nstr)
    uint8_t* se_valid,                 // 28
    uint8_t* info_matrix_singular,     // 29
    double* gamma_se,                  // 30: (nc, nstr)
    double* rho_se,                    // 31: (nci, nc, nrcmax, nstr)
    double* beta_se,                   // 32: (ncov + 1, nc, nstr)
    int32_t ncovb,                     // 33
    double* covb,                      // 34: (nstr, ncovb, ncovb), group fastest
    uint8_t random_starts,             // 35
    const int32_t* gamma_restrictions,  // 36: (nc, nstr)
    const int32_t* rho_restrictions,    // 37: (nci, nc, nrcmax, nstr)
    int32_t nstarts,                   // 38
    int32_t seed,                      // 39
    int32_t seed_draws,                // 40
    int32_t* start_seeds,              // 41: [nstarts]
    double* start_loglik,              // 42: [nstarts]
    double* start_gamma,               // 43: (nstarts, nc, nstr), start fastest
    double* best_fit_percent,          // 44
    double beta_prior_strength,        // 45
    double gamma_prior_strength,       // 46
    double rho_prior_strength,         // 47
    int32_t maxiter,                   // 48
    double criterion,                  // 49
    int32_t cores,                     // 50
    uint8_t* converged,                // 51
    int32_t* iterations,               // 52
    double* llvec,                     // 53: [maxiter], or null for no history
    double* madvec,                    // 54: [maxiter], or null
    double* post_cls,                  // 55: (nkase, nc), may be null, see below
    int32_t* class_draws,              // 56: (nkase, 20), may be null, see below
    double* loglik,                    // 57
    uint8_t* overflow,                 // 58
    int32_t* apparent_df,              // 59
    uint8_t* fit_stats_valid,          // 60
    double* g2,                        // 61
    double* aic,                       // 62
    double* bic,                       // 63
    double* caic,                      // 64
    double* abic,                      // 65
    double* entropy_raw,               // 66
    double* entropy,                   // 67
    double* mean_deff,                 // 68
    double* cat_loglik,                // 69
    double* cat_g2,                    // 70
    int32_t* cat_df,                   // 71
    int32_t* n_params_counts,          // 72: [5]
    int32_t* nclusters,                // 73
    double* cluster_size_min,          // 74
    double* cluster_size_max,          // 75
    uint8_t skip_beta_tests,           // 76
    uint8_t weight_option,             // 77
    uint8_t no_class_sort,             // 78
    int32_t saturated,                 // 79: ZOQCORE_SATURATED_*, see above
    double* test_loglik,               // 80: [ncov]
    double* test_g2,                   // 81: [ncov]
    double* test_p,                    // 82: [ncov]
    int32_t* test_status,              // 83: [ncov], in/out
    int32_t* test_seed,                // 84: [ncov], see below
    uint8_t* error_flag,               // 85
    int32_t message_length,            // 86
    int32_t* message_codes);           // 87: [message_length]

// Latent transition analysis. Sizes: nkase cases, ni items per time, nrsmax largest category
// count, nt times (T = nt - 1 transitions), ns statuses, nstr groups, K = ncov_delta +
// T * ncov_tau covariate columns.
// post_cls_sta, the largest output, may be null when not wanted: nothing is then written there.
ZOQCORE_EXPORT void runzoq(
    const int32_t* interface_version,    // 1: [3], not read
    int32_t ni,                          // 2
    const int32_t* nrs,                  // 3: [ni]
    int32_t nrsmax,                      // 4
    int32_t nkase,                       // 5
    int32_t nt,                          // 6
    int32_t ncov_delta,                  // 7
    int32_t ncov_tau,                    // 8
    int32_t nstr,                        // 9
    const int32_t* y,                    // 10: (nkase, ni * nt), 0 = missing
    uint8_t has_missing,                 // 11
    uint8_t use_freq,                    // 12
    const int32_t* strata,               // 13: [nkase], read when nstr >= 2
    const double* cov,                   // 14: (nkase, K)
    const double* freq,                  // 15: [nkase]
    int32_t ns,                          // 16
    uint8_t big_rho_equal_across_strata,  // 17
    uint8_t big_rho_equal_across_time,    // 18
    uint8_t use_binary_delta,            // 19
    uint8_t use_binary_tau,              // 20
    int32_t baseline_delta,              // 21
    const int32_t* baseline_tau,         // 22: (ns, T)
    int32_t binary_delta,                // 23
    const int32_t* binary_tau,           // 24: (ns, T)
    const double* delta_start,           // 25: (ns, nstr)
    const double* tau_start,             // 26: (ns, ns, T, nstr)
    double* big_rho_start,               // 27: (ni, ns, nrsmax, nt, nstr), in/out
    const double* delta_beta_start,      // 28: (ncov_delta + 1, ns, nstr)
    const double* tau_beta_start,        // 29: (ncov_tau + 1, ns, ns, T, nstr)
    double* delta,                       // 30: (ns, nstr)
    double* tau,                         // 31: (ns, ns, T, nstr)
    double* big_rho,                     // 32: (ni, ns, nrsmax, nt, nstr)
    double* delta_beta,                  // 33: (ncov_delta + 1, ns, nstr)
    double* tau_beta,                    // 34: (ncov_tau + 1, ns, ns, T, nstr)
    double* spare_delta,                 // 35: never read or written
    double* spare_tau,                   // 36: never read or written
    double* spare_big_rho,               // 37: never read or written
    double* spare_delta_beta,            // 38: never read or written
    double* spare_tau_beta,              // 39: never read or written
    uint8_t random_starts,               // 40
    const int32_t* delta_restrictions,   // 41: (ns, nstr)
    const int32_t* tau_restrictions,     // 42: (ns, ns, T, nstr)
    const int32_t* big_rho_restrictions,  // 43: (ni, ns, nrsmax, nt, nstr)
    int32_t seed,                        // 44
    double beta_prior_strength,          // 45
    int32_t maxiter,                     // 46
    double criterion,                    // 47
    int32_t cores,                       // 48
    uint8_t* converged,                  // 49
    int32_t* iterations,                 // 50
    double* llvec,                       // 51: [maxiter], or null for no history
    double* madvec,                      // 52: [maxiter], or null
    double* post_cls_sta,                // 53: (nkase, ns, nt), may be null, see above
    double* loglik,                      // 54
    uint8_t* overflow,                   // 55
    int32_t* apparent_df,                // 56
    uint8_t* fit_stats_valid,            // 57
    double* g2,                          // 58
    double* aic,                         // 59
    double* bic,                         // 60
    double* cat_loglik,                  // 61
    double* cat_g2,                      // 62
    int32_t* cat_df,                     // 63
    int32_t* n_params_counts,            // 64: [5]
    uint8_t skip_beta_tests,             // 65
    int32_t saturated,                   // 66: ZOQCORE_SATURATED_*, as for runzab
    double* test_loglik,                 // 67: [ncov_delta]
    double* test_g2,                     // 68: [ncov_delta]
    double* test_p,                      // 69: [ncov_delta]
    int32_t* test_status,                // 70: [ncov_delta], in/out
    int32_t* test_seed,                  // 71: [ncov_delta], as for runzab
    uint8_t* error_flag,                 // 72
    int32_t message_length,              // 73
    int32_t* message_codes);             // 74: [message_length]

#ifdef __cplusplus
}
#endif
