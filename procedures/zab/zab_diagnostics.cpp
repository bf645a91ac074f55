// The diagnostics of a PROC ZAB step after the call into zoqcore: the covariate tests' problems,
// the saturated model, identification, and standard errors that were not computed and why.
#include <cstdint>
#include <string_view>

#include "core/api/zoqcore.h"
#include "procedures/common/frame.h"
#include "procedures/common/messages.h"
#include "procedures/zab/zab.h"

namespace zoq::zab {
namespace {

using proc::int_value;
using proc::log;

// Reads one status per covariate from res.test_status and logs its problem, numbering tests from
// 1; a status not listed below prints nothing.
void report_test_status(const zab_results& res, int32_t ncov, const option_record& opt,
                        const char* library_text) {
  auto explain = [&](int32_t i) {
    // cov_names holds fixed-width, space-padded names kNameLength apart; trailing spaces are cut,
    // and an all-blank name becomes empty because npos + 1 wraps to 0.
    std::string_view name(opt.cov_names + static_cast<int64_t>(i) * kNameLength, kNameLength);
    name = name.substr(0, name.find_last_not_of(' ') + 1);
    // The library's message text is read as kMessageLength long, and the test is named by its
    // covariate.
    proc::explain_failed_refit(library_text, proc::kMessageLength, i + 1, name);
  };
  for (int32_t i = 0; i < ncov; ++i) {
    const host_value n = int_value(i + 1);
    // Each case except 5 first warns that test i + 1 had a problem; -1 adds the sparse-data
    // warning to what case 1 prints.
    switch (res.test_status[i]) {
      case -1:
        proc::warn_test_problem(i + 1);
        proc::warn_sparse_data();
        explain(i);
        break;
      case 1:
        proc::warn_test_problem(i + 1);
        explain(i);
        break;
      case 2:
        proc::warn_test_problem(i + 1);
        log("%7hThe null hypothesis model for significance test %d did not converge.", {n});
        log("%7hConsider increasing the maximum number of iterations via the MAXITER statement.");
        break;
      // Cases 3 and ZOQCORE_TEST_DEFF_NOT_BELOW share their first lines but give different reasons
      // why the design-effect correction was left off.
      case 3:
        proc::warn_test_problem(i + 1);
        log("%7hThe correction for survey weighting could not be calculated.");
        proc::log_paragraph(false, "The refit converged (its log-likelihood is in the listing's "
                                   "test); the design effect of the full model or of the refit, "
                                   "which the correction compares, could not be computed, so the "
                                   "test is not adjusted for the design effect.");
        break;
      case ZOQCORE_TEST_DEFF_NOT_BELOW:
        proc::warn_test_problem(i + 1);
        log("%7hThe correction for survey weighting could not be calculated.");
        proc::log_paragraph(false, "The refit converged (its log-likelihood is in the listing's "
                                   "test); the correction divides the statistic by how far the "
                                   "full model's design-effect sum (the trace of H^-1 M) exceeds "
                                   "the refit's, and here the refit's is not below it, so the test "
                                   "is not adjusted for the design effect.");
        break;
      // This message names no test, so it is logged again for every covariate whose status is 5.
      case 5:
        log("%2zValid significance tests for the logistic regression (beta) parameters could not "
            "be performed.");
        log("%7hThe best fit log-likelihood for the full model was not as good as that for a "
            "restricted model.");
        log("%7hThe estimation procedure appears to have found a local, not global, maximum.");
        log("%7hTry a different starting value or larger NSTARTS.");
        log("%7hAlso consider increasing the maximum number of iterations via the MAXITER "
            "statement.");
        break;
      default:
        break;
    }
  }
}

// The reason the library gives for standard errors it did not compute, in the guide's words.
const char* withheld_reason(int32_t reason) {
  // Codes the switch does not know fall through to the generic sentence instead of failing.
  switch (reason) {
    case ZOQCORE_SE_NO_DF:
      return "This model has no degrees of freedom left: its parameters take every free cell.";
    case ZOQCORE_SE_GAMMA_FIXED:
      return "This model fixes a gamma value (RESTRICT= code 0), which rules them out.";
    case ZOQCORE_SE_RESTRICT_BINARY:
      return "This model combines RESTRICT= with BINARY, which rules them out.";
    case ZOQCORE_SE_RESTRICT_SURVEY:  // RESTRICT= with CLUSTERS is refused before the fit
      return "This model combines RESTRICT= with WEIGHT, which rules them out.";
    case ZOQCORE_SE_BINARY_TWO_CLASSES:
      return "This model has BINARY with 2 classes; BINARY has them with 3 classes or more.";
    case ZOQCORE_SE_FAILED:
      return "This model has them, but the library's computation of them failed.";
    default:
      return "The library gave no reason.";
  }
}

}  // namespace

// True only without covariates, when the degrees of freedom came out negative and the count did
// not overflow.
bool not_identified(const zab_results& res, int32_t ncov) {
  return ncov == 0 && !res.overflow && res.df < 0;
}

void report_diagnostics(zab_results& res, const model_settings& settings, int32_t ncov,
                        const option_record& opt, const char* library_text) {
  // Test statuses exist per covariate, so they are reported only when there are covariates.
  if (ncov > 0) report_test_status(res, ncov, opt, library_text);
  if (ncov == 0 && !res.fit_stats_valid) proc::warn_saturated_model();
  // Runs only when fit statistics are valid, so it never joins the warning above; a saturated_mode
  // of ZOQCORE_SATURATED_SKIP also silences it.
  if (ncov == 0 && res.fit_stats_valid && !res.saturated_converged() &&
      res.saturated_mode != ZOQCORE_SATURATED_SKIP)
    proc::warn_saturated_not_converged();
  // An unidentified model records the flag and returns, so none of the information-matrix or
  // standard-error messages below are logged for it.
  if (not_identified(res, ncov)) {
    res.not_identified = 1;
    // The parameter count adds two entries of n_params_counts in 64 bits so the sum cannot
    // overflow; the last argument is true when standard errors are not valid.
    proc::warn_not_identified(int64_t{res.n_params_counts[0]} + res.n_params_counts[2], res.df,
                              "classes", res.se_valid == 0);
    return;
  }
  // Only one of the three singular-matrix messages is logged, tried in this order: saddle point
  // first, then estimates held short of a maximum, then the general case.
  if (res.info_matrix_singular && res.not_a_maximum) {
    log("%2zThe estimates are not a maximum of the likelihood: the EM stopped at a saddle");
    // Any positive prior makes the objective a log-posterior, and the wording follows it.
    log("%7h          point, where %s still rises in some direction", {proc::text_value(
        settings.rho_prior > 0 || settings.gamma_prior > 0 || settings.beta_prior > 0
            ? "the log-posterior"
            : "the log-likelihood")});
    log("%7h          (the information matrix is not positive definite there), and valid");
    log("%7h          standard errors could not be computed. Fit the model from more starts");
    log("%7h          (NSTARTS) or from another start (another SEED, or START=).");
    log("%7h          Please see docs/messages.md in the users' guide for details.");
  } else if (res.info_matrix_singular && res.held == proc::held_back::moving) {
    // The point is not a maximum (the warning before says so): no boundary value or prior to blame.
    log("%2zThe information matrix could not be inverted during standard error calculation");
    log("%7h          at these estimates, which are short of their maximum (see the warning");
    log("%7h          above): it is not positive definite there. Valid standard errors could");
    log("%7h          not be computed.");
    log("%7h          Please see docs/messages.md in the users' guide for details.");
  } else if (res.info_matrix_singular) {
    log("%2zThe information matrix could not be inverted during standard error calculation. ");
    log("%7h          It was singular and/or not positive definite.");
    log("%7h          This is sometimes due to either insufficient degrees of freedom or");
    log("%7h          a boundary value estimate for a parameter.");
    log("%7h          Valid standard errors could not be computed.");
    // The RHO PRIOR hint is skipped when a positive rho prior is already set.
    if (settings.rho_prior <= 0) log("%7h          We suggest trying to use RHO PRIOR statement.");
    log("%7h          Please see docs/messages.md in the users' guide for details.");
  }
  // A singular matrix has already been explained above, so this generic note covers only standard
  // errors withheld for other reasons, ending with withheld_reason's sentence.
  if (!res.se_valid && !res.info_matrix_singular) {
    log("%2z The estimation engine was not able to compute standard errors. ");
    log("%7h          Standard errors may not be supported for the kind of model ");
    log("%7h          and/or the kinds of parameter constraints which you are  ");
    log("%7h          using, but may be available in future software releases.");
    log("%7h          %s", {proc::text_value(withheld_reason(res.se_withheld))});
    log("%7h          Please see docs/messages.md in the users' guide for details.");
  }
}

}  // namespace zoq::zab
