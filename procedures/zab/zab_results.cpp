// The listing of a step's results: the summary of the data, the model and the fit, the
// estimates, the significance tests and, with VERBOSE, the restrictions, starts and iterations.
// The tables are printed by zab_listing.cpp.
#include <cstdint>
#include <initializer_list>

#include "core/api/zoqcore.h"
#include "procedures/common/frame.h"
#include "procedures/zab/zab.h"
#include "procedures/zab/zab_listing.h"
#include "procedures/zab/zab_listing_internal.h"

namespace zoq::zab {

using namespace detail;

namespace {

using namespace proc::listing_tools;

// Handed as a character value to the %c slots of the best-fit percentage line and of the odds
// ratio heading, rather than written into the format text itself.
constexpr int64_t kPercent = 37;

// A name without its trailing blanks, for use within a sentence.
host_value trimmed_name_value(const char* names, int32_t i) {
  // Names are fixed-width records of kNameLength characters, so name i starts at i * kNameLength.
  // Only trailing blanks are cut: "AGE" padded to 12 gives length 3, and an all-blank name gives
  // length 0.
  const char* n = names + static_cast<int64_t>(i) * kNameLength;
  int32_t len = kNameLength;
  while (len > 0 && n[len - 1] == ' ') --len;
  return text_value(n, len);
}

// Everything print_zab_results reads, gathered once.
struct listing_input {
  // References to the caller's records, so a listing_input is only good while print_zab_results
  // runs.
  const analysis_data& data;
  const option_record& opt;
  const zab_arrays& arrays;
  const model_settings& settings;
  const zab_results& res;
  int32_t nc;
  int32_t maxiter;
  double criterion;

  // Tests the count of covariates in the analysis, not whether COVARIATES was given.
  bool covariates() const { return data.ncov > 0; }
  bool binary() const { return settings.use_binary_gamma != 0; }
  bool weights() const { return opt.weight_given != 0; }
  bool clusters() const { return opt.clusters_given != 0; }
  // Bundles the group names, whether GROUPNAMES was given and the group count, which every table
  // printer takes to label its group columns.
  listing_groups groups() const { return {opt.group_names, opt.groupnames_given != 0, data.nstr}; }
};

// Has two forms. With valid fit statistics it prints the log-likelihood and entropy, then
// G-squared and the criteria only for a converged saturated model, the degrees of freedom unless
// they overflowed, and the MCAR test, then returns. Without valid fit statistics it prints only
// the log-likelihood and entropy.
void print_fit_statistics(const listing_input& in) {
  const zab_results& res = in.res;
  const char* equals = "=============================================";
  keep_lines(5);  // the head and the first statistic
  print_line(equals);
  print_line("Fit statistics:");
  print_line(equals);
  empty_line();
  if (res.fit_stats_valid) {
    // True when G-squared is a number, or when some statistics were left out as not finite; it
    // gates both the criteria and the MCAR test.
    const bool saturated = res.saturated_converged();
    print_line("Log-likelihood: %12.2f", {double_value(res.loglik)});
    if (saturated) {
      print_line("G-squared:      %12.2f", {double_value(res.g2)});
      print_line("AIC:            %12.2f", {double_value(res.aic)});
      print_line("BIC:            %12.2f", {double_value(res.bic)});
      print_line("CAIC:           %12.2f", {double_value(res.caic)});
      print_line("Adjusted BIC:   %12.2f", {double_value(res.abic)});
    }
    print_line("Entropy:        %12.2f", {double_value(res.entropy)});
    // Skipped when res.overflow is set, and the MCAR degrees of freedom below are skipped on the
    // same flag.
    if (!res.overflow) print_line("Degrees of freedom: %8ld", {int_value(res.df)});
    // The MCAR test needs missing answers and an unweighted, unclustered likelihood, as well as a
    // converged saturated model.
    if (saturated && in.data.has_missing && !in.weights() && !in.clusters()) {
      empty_line();
      heading_line("Test for MCAR");
      print_line("      Log-likelihood: %12.2f", {double_value(res.cat_loglik)});
      print_line("      G-squared:      %12.2f", {double_value(res.cat_g2)});
      if (!res.overflow) {
        print_line("      Degrees of freedom: %8ld", {int_value(res.cat_df)});
        // The caution weighs the MCAR degrees of freedom against the number of subjects. That is
        // the FREQ total with FREQ and the count of kept rows without it.
        proc::print_sparse_mcar_caution(
            res.cat_df, in.opt.freq_given ? in.data.subjects : double(in.data.nkase));
        empty_line();
      }
    }
    if (in.weights()) {
      print_line("(Based on the pseudo-likelihood incorporating weights.)");
      empty_line();
    } else if (in.clusters()) {
      print_line("(Based on the pseudo-likelihood.)");
      empty_line();
    }
    // Returning here keeps the short form below for fits without valid statistics.
    return;
  }
  print_line("Log-likelihood: %12.2f", {double_value(res.loglik)});
  print_line("Entropy:        %12.2f", {double_value(res.entropy)});
  if (in.weights()) {
    print_line("(Based on the pseudo-likelihood incorporating weights)");
    empty_line();
  } else if (in.clusters()) {
    print_line("(Based on the pseudo-likelihood)");
    empty_line();
  }
}

// Subjects, clusters, items and classes.
void print_data_summary(const listing_input& in) {
  const analysis_data& data = in.data;
  const option_record& opt = in.opt;
  const zab_results& res = in.res;
  proc::print_subject_counts(opt.nobs, opt.freq_given, data.subjects, data.nkase);
  if (in.clusters()) {
    print_line("Number of clusters in analysis:  %9ld", {int_value(res.nclusters)});
    // With FREQ the cluster sizes are printed with one decimal; without it they are printed as
    // whole numbers.
    if (opt.freq_given) {
      print_line("Smallest cluster size:          %10.1f ", {double_value(res.cluster_size_min)});
      print_line("Largest cluster size:           %10.1f ", {double_value(res.cluster_size_max)});
    } else {
      print_line("Smallest cluster size:          %10.0f ", {double_value(res.cluster_size_min)});
      print_line("Largest cluster size:           %10.0f ", {double_value(res.cluster_size_max)});
    }
  }

  empty_line();
  print_line("Number of measurement items:           %3d", {int_value(data.nitems)});
  print("Response categories per item:           ");
  // The category counts follow one another on a single line, each at least one column wide after a
  // blank.
  for (int32_t j = 0; j < data.nitems; ++j) print(" %1ld", {int_value(data.categories[j])});
  end_line();
  print_line("Number of groups in the data:          %3d", {int_value(data.nstr)});
  print_line("Number of latent classes:              %3d", {int_value(in.nc)});
}

// The regression, weights, clusters and priors.
void print_model_summary(const listing_input& in) {
  const analysis_data& data = in.data;
  const option_record& opt = in.opt;
  const model_settings& settings = in.settings;
  // The regression block appears only when covariates are in the analysis. A binary model names
  // its comparison class, and a multinomial model names its reference class.
  if (in.covariates()) {
    empty_line();
    if (in.binary()) {
      print_line("Logistic model:               binary");
      print_line("Number of covariates used:    %3d", {int_value(data.ncov)});
      print_line("Comparison class:             %3d", {int_value(settings.binary_class)});
    } else {
      print_line("Logistic model:               multinomial");
      print_line("Number of covariates used:    %3d", {int_value(data.ncov)});
      print_line("Reference class:              %3d", {int_value(settings.reference_class)});
    }
    // Each prior note is printed only for a positive prior; a zero prior prints nothing.
    if (settings.beta_prior > 0) {
      empty_line();
      print_line("NOTE: A data-derived prior was applied to the beta parameters");
      print_line("      to stabilize the logistic regression model.");
      empty_line();
    }
  }
  if (in.weights()) {
    empty_line();
    print_line("The analysis includes sampling weights.  ");
    // The name comes from its fixed 70-character buffer and is placed in a 35-column field.
    print_line("Weighting variable name:  %35s  ", {text_value(opt.weight_name, kLongNameLength)});
  }
  if (in.clusters()) {
    empty_line();
    print_line("The analysis includes clusters.  ");
    print_line("Cluster variable name:  %35s  ", {text_value(opt.cluster_name, kLongNameLength)});
  }
  if (settings.rho_prior > 0) {
    empty_line();
    print_line("NOTE: A data-derived prior was applied to the rho parameters to help");
    print_line("      avoid parameter estimates on boundary values of zero and one.");
    empty_line();
  }
  if (settings.gamma_prior > 0) {
    empty_line();
    print_line("NOTE: A data-derived prior was applied to the gamma parameters.");
    empty_line();
  }
}

// Where the starting values came from, the restrictions and the best of several starts.
void print_starts_and_restrictions(const listing_input& in) {
  const option_record& opt = in.opt;
  const model_settings& settings = in.settings;
  const zab_results& res = in.res;
  // Random starts mean SEED was given; otherwise the starting values came from the START= data
  // set.
  if (settings.random_starts) {
    // A seed below 1 leaves the starts to the clock: say so rather than show the seed.
    print("Rho starting values were randomly generated ");
    if (settings.seed >= 1)
      print("(seed = %ld).", {int_value(settings.seed)});
    else
      print("(a system clock-based seed was used).");
  } else {
    print("Starting values were provided via a dataset.");
  }
  end_line();
  empty_line();

  if (opt.restrict_given) print_line("Parameter restrictions were provided via a dataset.");
  if (settings.rho_equal_across_strata)
    print_line("Rho (measurement) parameters were constrained to be equal across groups.");
  // The "freely estimated" sentence appears only when neither RESTRICT= nor equal rho across
  // groups was asked for.
  if (!opt.restrict_given && !settings.rho_equal_across_strata)
    print_line("No parameter restrictions were specified (freely estimated).");
  empty_line();

  if (opt.verbose) {
    print_line("Number of gamma parameters estimated:  %3ld", {int_value(res.n_gamma_params)});
    print_line("Number of rho parameters estimated:    %3ld", {int_value(res.n_rho_params)});
    empty_line();
  }
  // start_seeds is ordered best start first, so element 0 is the seed of the chosen fit. The share
  // is printed with two decimals.
  if (settings.nstarts > 1) {
    print_line("Seed selected for best fitted model:  %12d", {int_value(res.start_seeds[0])});
    print_line("Percentage of seeds associated with best fitted model:  %6.2f%c",
               {double_value(res.best_fit_percent), char_value(kPercent)});
  }
  // Beside the share of starts, which on a ridge of the likelihood counts starts that agree in
  // the log-likelihood only.
  if (res.not_identified) {
    print_line("WARNING: The model is not identified, or only weakly: starts that reach the best");
    print_line("         log-likelihood may hold different estimates. See the log.");
  }
  // A single blank line closes whichever of the two blocks above was printed.
  if (settings.nstarts > 1 || res.not_identified) empty_line();
}

// Iterations and the convergence rule.
void print_convergence(const listing_input& in) {
  const zab_results& res = in.res;
  if (res.converged) {
    print("The model converged in ");
  } else {
    print("WARNING: The model did not converge in ");
  }
  // The count follows either opening, so the sentence reads "converged in N iterations." or "did
  // not converge in N iterations."
  print_line("%ld iterations.", {int_value(res.iterations)});
  empty_line();

  print_line("Maximum number of iterations: %ld", {int_value(in.maxiter)});
  print_line("Convergence method: maximum absolute deviation (MAD)");
  print_line("Convergence criterion: %12.9f", {double_value(in.criterion)});
  empty_line();
}

// Sets the page title by whether covariates are present, starts a page, and prints the data,
// model, starts, convergence and fit sections in that order.
void print_summary(const listing_input& in) {
  set_title(1, in.covariates()
                   ? "%9tData and Model Summary and Fit Statistics (EM Algorithm with Logistic "
                     "Regression)"
                   : "%15tData Summary, Model Information, and Fit Statistics (EM Algorithm)");
  host().host_new_page();

  print_data_summary(in);
  print_model_summary(in);
  print_starts_and_restrictions(in);
  print_convergence(in);
  print_fit_statistics(in);
}

// Picks the binary or the multinomial layout from the model. It is called with with_se false and a
// null se for the starting values.
void print_beta_table(const listing_input& in, const double* values, const double* se,
                      bool with_se) {
  const listing_groups groups = in.groups();
  if (in.binary())
    zab_print_beta_binary_table(values, se, groups, in.opt.cov_names, in.data.ncov, in.nc,
                                in.settings.binary_class, with_se);
  else
    zab_print_beta_multinomial_table(values, se, groups, in.opt.cov_names, in.data.ncov, in.nc,
                                     in.settings.reference_class, with_se);
}

// se_valid decides the wording of each heading and whether the tables carry standard errors. When
// they are valid but the information matrix was singular, a caution line precedes the tables.
void print_estimates(const listing_input& in) {
  const zab_arrays& a = in.arrays;
  const zab_results& res = in.res;
  const bool se = res.se_valid != 0;
  const listing_groups groups = in.groups();
  set_title(1, "%29tParameter Estimates");
  host().host_new_page();

  if (!se)
    print_line("(Standard errors could not be computed; please see the log file for details. )");
  else if (res.info_matrix_singular)
    print_line("(Standard errors may not be valid; please see the log file for details. )");

  heading_line(se ? "Class membership probabilities: Gamma estimates (standard errors) "
                  : "Gamma estimates (class membership probabilities): ");
  zab_print_gamma_table(a.gamma, a.gamma_se, groups, in.nc, se);
  empty_line();

  heading_line(se ? "Item response probabilities: Rho estimates (standard errors) "
                  : "Rho estimates (item response probabilities): ");
  zab_print_rho_table(a.rho, a.rho_se, in.opt.item_names, groups, in.data.nitems, in.nc,
                      in.data.nrcmax, in.data.categories, in.settings.rho_equal_across_strata != 0,
                      se);

  // Without covariates there are no beta or odds ratio tables, so the page ends after rho.
  if (!in.covariates()) return;
  heading_line(se ? "Beta estimates (standard errors) " : "Beta estimates:");
  print_beta_table(in, a.beta, a.beta_se, se);
  empty_line();
  if (se)
    heading_line("Odds Ratio estimates [95%c Confidence Interval] ", {char_value(kPercent)});
  else
    heading_line("Odds Ratio estimates:");
  // The odds ratio tables also receive upper_too_large, which marks the upper bounds that were not
  // computed.
  if (in.binary())
    zab_print_odds_ratio_binary_table(a.odds_ratio, a.odds_lower, a.odds_upper, a.upper_too_large,
                                      groups, in.opt.cov_names, in.data.ncov, in.nc,
                                      in.settings.binary_class, se);
  else
    zab_print_odds_ratio_multinomial_table(a.odds_ratio, a.odds_lower, a.odds_upper,
                                           a.upper_too_large, groups, in.opt.cov_names,
                                           in.data.ncov, in.nc, in.settings.reference_class, se);
  empty_line();
}

// With weights or clusters a test is adjusted for the design effect unless it says otherwise
// (status 3, or ZOQCORE_TEST_DEFF_NOT_BELOW): the note tells the ones that were not.
void print_design_effect_note(const listing_input& in) {
  const zab_results& res = in.res;
  const int32_t ncov = in.data.ncov;
  if (!in.weights() && !in.clusters()) return;
  int32_t shown = 0, unadjusted = 0;
  for (int32_t i = 0; i < ncov; ++i) {
    const int32_t status = res.test_status[i];
    shown += status != 1 && status != -1;
    unadjusted += status == 3 || status == ZOQCORE_TEST_DEFF_NOT_BELOW;
  }
  // No note appears when every shown test was adjusted.
  if (unadjusted == 0) return;
  if (unadjusted < shown) {
    for (int32_t i = 0; i < ncov; ++i)
      if (res.test_status[i] == 3 || res.test_status[i] == ZOQCORE_TEST_DEFF_NOT_BELOW)
        print_line(
            "Note:  The test of %s is based on the pseudo-log-likelihood without adjusting for "
            "the design effect.",
            {trimmed_name_value(in.opt.cov_names, i)});
  } else if (shown == 1) {
    print_line(
        "Note:  The test statistic and p-value are based on the pseudo-log-likelihood without "
        "adjusting for the design effect.");
  } else {
    print_line(
        "Note:  The test statistics and p-values are based on the pseudo-log-likelihood "
        "without adjusting for the design effect.");
  }
}

// Prints one Type III row per covariate, all with the same degrees of freedom. Rows with status 1
// or -1 carry only an error sentence, and rows with status 2 are starred as unconverged.
void print_significance_tests(const listing_input& in) {
  const zab_results& res = in.res;
  const int32_t ncov = in.data.ncov;
  set_title(1, "%29tSignificance Tests");
  host().host_new_page();

  print("Beta parameter test (Type III): ");
  if (!in.weights() && !in.clusters()) print(" (based on 2*log-likelihood)");
  end_line();
  empty_line();
  proc::print_test_head();

  // A binary model tests one slope per group, giving nstr degrees of freedom. A multinomial model
  // tests nc - 1 per group, less one for each gamma restriction equal to 0 when RESTRICT= was
  // given. For example, nc 3 and nstr 2 give 4, or 2 with two such entries.
  int64_t df = in.data.nstr;
  if (!in.binary()) {
    df = static_cast<int64_t>(in.nc - 1) * in.data.nstr;
    if (in.opt.restrict_given)
      for (int64_t i = 0; i < static_cast<int64_t>(in.nc) * in.data.nstr; ++i)
        if (in.arrays.gamma_restrictions[i] == 0) --df;
  }
  bool unconverged = false;
  for (int32_t i = 0; i < ncov; ++i) {
    const int32_t status = res.test_status[i];
    const host_value name = name_value(in.opt.cov_names, i);
    if (status == 1 || status == -1) {
      print_line("%12s    (An error occurred during estimation.  See log file for details.)",
                 {name});
      continue;
    }
    if (status == 2) unconverged = true;
    proc::print_test_row(status == 2 ? '*' : ' ', name, res.test_loglik[i], res.test_g2[i], df,
                         res.test_p[i]);
  }
  // The star footnote appears only when some row was starred; otherwise a blank line takes its
  // place.
  if (unconverged)
    print_line(
        "(* indicates that estimation did not converge. P-value for this covariate may be "
        "unreliable.  See log file for details.)");
  else
    empty_line();

  // The notes cover only the tests that produced a statistic. test_seed is checked for null before
  // it is read.
  for (int32_t i = 0; i < ncov; ++i) {
    const int32_t status = res.test_status[i];
    if (status == 1 || status == -1) continue;
    const host_value name = trimmed_name_value(in.opt.cov_names, i);
    if (res.test_seed != nullptr && res.test_seed[i] != 0)
      print_line(
          "Note:  Without %s the best fit was reached from a random start (seed = %d), not from "
          "the full model's estimates.",
          {name, int_value(res.test_seed[i])});
    // A reduced model fitting better than the full one gets a note that the change in 2*LL was set
    // to 0.
    if (res.test_loglik[i] > res.loglik)
      print_line(
          "Note:  Without %s the log-likelihood is higher than the full model's; the change in "
          "2*LL is set to 0.  See log file for details.",
          {name});
  }

  print_design_effect_note(in);
}

// Printed only with VERBOSE. It shows the restriction tables, the table of starts when there were
// several, and the gamma, rho and beta starting values.
void print_restrictions_and_starts(const listing_input& in) {
  const zab_arrays& a = in.arrays;
  const listing_groups groups = in.groups();
  set_title(1, "%29tParameter Restrictions and Starting Values");
  host().host_new_page();

  heading_line("Gamma restrictions: ");
  zab_print_gamma_restrictions_table(a.gamma_restrictions, groups, in.nc);
  empty_line();
  heading_line("Rho restrictions: ");
  zab_print_rho_restrictions_table(a.rho_restrictions, in.opt.item_names, groups, in.data.nitems,
                                   in.nc, in.data.nrcmax, in.data.categories,
                                   in.settings.rho_equal_across_strata != 0);
  empty_line();
  // One start has no table of starts to head.
  if (in.settings.nstarts > 1) {
    heading_line("Seed and Loglikelihood values: ");
    zab_print_seed_table(in.res.start_seeds, in.res.start_loglik, in.settings.nstarts);
    empty_line();
  }
  heading_line("Gamma starting values: ");
  zab_print_gamma_table(a.gamma_start, nullptr, groups, in.nc, false);
  empty_line();

  keep_lines(2);
  print("Rho starting values");
  if (in.settings.random_starts) {
    // With several starts the seed shown is the best start's; with one it is the reported seed. A
    // negative value prints the clock sentence instead of a number.
    const int32_t seed =
        in.settings.nstarts > 1 ? in.res.start_seeds[0] : in.settings.reported_seed;
    print(" were randomly generated ");
    if (seed < 0)
      print("A system clock-based seed was used.");
    else
      print("(seed = %d).", {int_value(seed)});
  } else {
    print(":");
  }
  end_line();
  zab_print_rho_table(a.rho_start, nullptr, in.opt.item_names, groups, in.data.nitems, in.nc,
                      in.data.nrcmax, in.data.categories, in.settings.rho_equal_across_strata != 0,
                      false);
  empty_line();
  if (in.covariates()) {
    heading_line("Beta starting values");
    print_beta_table(in, a.beta_start, nullptr, false);
  }
}

// Titles 3 and 4 set the column heads before the new page, so the page opens with them. Row i
// shows the MAD and log-likelihood of iteration i, read from entry i - 1.
void print_iteration_history(const listing_input& in) {
  set_title(1, "%31tIteration History");
  set_title(3, "  Iteration            MAD        Loglikelihood");
  set_title(4, "-----------------------------------------------");
  host().host_new_page();
  empty_line();
  // The histories hold MAXITER entries.
  const int32_t last = in.res.iterations < in.maxiter ? in.res.iterations : in.maxiter;
  for (int32_t i = 1; i <= last; ++i)
    print_line("   %8d   %12.9f  %19.9f   ", {int_value(i), double_value(in.res.madvec[i - 1]),
                                              double_value(in.res.llvec[i - 1])});
}

}  // namespace

// Gathers the inputs once and prints the summary and estimates pages on every call. The
// significance tests follow only for a converged fit with covariates and without NOBETATEST, and
// the restrictions, starts and iteration history only with VERBOSE. Always returns 0.
int32_t print_zab_results(const analysis_data& data, const option_record& opt,
                          const zab_arrays& arrays, const model_settings& settings,
                          const zab_results& res, int32_t nclass, int32_t maxiter,
                          double criterion) {
  const listing_input in{data, opt, arrays, settings, res, nclass, maxiter, criterion};
  host().host_set_title(0, nullptr, 0);
  print_summary(in);
  print_estimates(in);
  if (in.covariates() && res.converged && !opt.nobetatest) print_significance_tests(in);
  if (opt.verbose) {
    print_restrictions_and_starts(in);
    print_iteration_history(in);
  }
  return 0;
}

}  // namespace zoq::zab
