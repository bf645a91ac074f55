// The printed listing of PROC ZOQ: summary and fit statistics, estimates, significance tests,
// and under VERBOSE_OUTPUT the restrictions, starting values and iteration history.
#include <cstring>
#include <string>
#include <vector>

#include "procedures/common/frame.h"
#include "procedures/zoq/zoq.h"

namespace zoq::zoq {
namespace {

using namespace proc::listing_tools;
using proc::log;

void new_page() { host().host_new_page(); }
// Fills a stack buffer with n copies of c and prints exactly n characters through the
// length-carrying text value, so no terminator is written; n must not exceed 128.
void repeat_line(char c, int32_t n) {
  char text[128];
  std::memset(text, c, static_cast<size_t>(n));
  print_line("%s", {text_value(text, n)});
}

// A name field (kNameLength characters, blank-padded).
host_value name_value(const char* name) { return text_value(name, kNameLength); }

// What the table printers share: group names, counts and the layout of status columns.
struct table_context {
  const analysis_data& data;
  const option_record& opt;
  // The number of latent statuses; it sets the column count of every status table.
  int32_t ns;

  // Group labels are printed only when the data hold two or more groups.
  bool several_groups() const { return data.nstr >= 2; }
  // "  %12s:  " with the GROUPNAMES value, or the number in `numbered`.
  void group_label(int32_t g, const char* named, const char* numbered) const {
    // Uses the GROUPNAMES entry only if names were given and g is within their count; e.g. with 3
    // names, group 4 falls back to the numbered form. Names are fixed kNameLength fields stored
    // back to back.
    if (opt.groupnames_given && g <= opt.ngroupnames)
      print(named, {name_value(opt.group_names + static_cast<int64_t>(g - 1) * kNameLength)});
    else
      print(numbered, {int_value(g)});
  }
  // Heads the status columns; kept with the row under it.
  void heading_row() const {
    // keep_lines(2) stops the heading from ending a page without its first row.
    keep_lines(2);
    print("Status:          ");
    for (int32_t s = 1; s <= ns; ++s) print(" %10d", {int_value(s)});
    end_line();
  }
  // The index is 1-based: the time-1 covariates come first, then the transition covariates (see
  // print_tau_beta_table).
  const char* covariate(int32_t index) const {
    return opt.cov_names + static_cast<int64_t>(index - 1) * kNameLength;
  }
  // Item names are laid out time by time; e.g. with ni=5, item 3 at time 2 is field (1*5+2)=7.
  const char* item(int32_t i, int32_t t) const {
    return opt.item_names + static_cast<int64_t>((t - 1) * data.ni + (i - 1)) * kNameLength;
  }
};

void value_cell(double v) { print(" %10.4f", {double_value(v)}); }
// An odds ratio: in E-notation beyond the cell (cell_format), where a coefficient heading to
// infinity would give dozens of digits.
void odds_cell(double v) { print(proc::cell_format(v, " %10.4f", " %10.3e"), {double_value(v)}); }
void code_cell(int32_t v) { print(" %10ld", {int_value(v)}); }

// Value or restriction-code cells of one table.
struct cells {
  const double* values = nullptr;
  const int32_t* codes = nullptr;
  // Callers set exactly one pointer: restriction codes print as integers and estimates or starts
  // print as decimals.
  void cell(int64_t k) const {
    if (codes != nullptr)
      code_cell(codes[k]);
    else
      value_cell(values[k]);
  }
};

// Prints one row per group and one cell per status, located through delta_index.
void print_delta_table(const table_context& c, cells v) {
  c.heading_row();
  for (int32_t g = 1; g <= c.data.nstr; ++g) {
    if (c.several_groups())
      c.group_label(g, "  %12s:  ", "  Group %6d:  ");
    else
      print("                 ");
    for (int32_t s = 1; s <= c.ns; ++s) v.cell(delta_index(s, g, c.ns));
    end_line();
  }
}

// Status prevalences at every time: delta carried forward through the transition matrices.
void print_delta_by_time_table(const table_context& c, const double* delta, const double* tau) {
  const int32_t ns = c.ns, nt = c.data.nt;
  // Column-major per time: entry (k, t) sits at (k-1)+ns*(t-1), e.g. ns=3, k=1, t=2 gives 3.
  // status_shares refills the buffer for each group.
  std::vector<double> shares(static_cast<size_t>(ns) * static_cast<size_t>(nt));
  for (int32_t g = 1; g <= c.data.nstr; ++g) {
    if (c.several_groups()) {
      keep_lines(2);
      c.group_label(g, "  %12s:  ", "  Group %6d:  ");
      end_line();
    }
    c.heading_row();
    status_shares(delta, tau, g, ns, nt, shares.data());
    for (int32_t t = 1; t <= nt; ++t) {
      print("  Time %2d     :  ", {int_value(t)});
      for (int32_t k = 1; k <= ns; ++k) value_cell(shares[static_cast<size_t>(k - 1) + static_cast<size_t>(ns) * (t - 1)]);
      end_line();
    }
  }
}

void print_tau_table(const table_context& c, cells v) {
  const int32_t ns = c.ns, nt = c.data.nt;
  for (int32_t g = 1; g <= c.data.nstr; ++g) {
    if (c.several_groups()) {
      keep_lines(2);
      c.group_label(g, "  %12s:  ", "  Group %6d:  ");
      end_line();
    }
    // There are nt-1 transitions, so one ns-by-ns table is printed for each step from t to t+1.
    for (int32_t t = 1; t <= nt - 1; ++t) {
      heading_line("Time %3d latent status (rows) by", {int_value(t)});
      heading_line("    Time %3d latent status (columns)", {int_value(t + 1)});
      keep_lines(2);
      print("                 ");
      for (int32_t s = 1; s <= ns; ++s) print(" %10d", {int_value(s)});
      end_line();
      for (int32_t j = 1; j <= ns; ++j) {
        print("  %7ld     :  ", {int_value(j)});
        // Rows are the status j at time t and columns are the status k at t+1, hence tau_index(k,
        // j, ...).
        for (int32_t k = 1; k <= ns; ++k) v.cell(tau_index(k, j, t, g, ns, nt));
        end_line();
      }
      end_line();
    }
  }
}

void print_rho_table(const table_context& c, const model_settings& settings, cells v) {
  const analysis_data& data = c.data;
  // When rho is equal across groups or times, only one block is printed for that collapsed
  // dimension, and the index uses g=1 or t=1.
  const int32_t groups = settings.rho_equal_across_strata ? 1 : data.nstr;
  const int32_t times = settings.rho_equal_across_time ? 1 : data.nt;
  for (int32_t g = 1; g <= groups; ++g) {
    if (c.several_groups()) {
      keep_lines(2);
      if (settings.rho_equal_across_strata)
        print("  (All groups)");
      else
        c.group_label(g, "  %12s:  ", "  Group %6d: ");
      end_line();
    }
    for (int32_t t = 1; t <= times; ++t) {
      if (settings.rho_equal_across_time)
        heading_line("(All times)");
      else
        heading_line("Time: %2ld", {int_value(t)});
      // Prints one block per response category, up to the largest category count over all items.
      for (int32_t r = 1; r <= data.nrsmax; ++r) {
        heading_line("  Response category: %2ld:", {int_value(r)});
        c.heading_row();
        for (int32_t i = 1; i <= data.ni; ++i) {
          // An item with fewer categories than r has no row in block r; e.g. a 2-category item is
          // left out of the category-3 block.
          if (data.nrs[i - 1] < r) continue;
          print("  %12s:  ", {name_value(c.item(i, t))});
          for (int32_t s = 1; s <= c.ns; ++s)
            v.cell(rho_index(i, s, r, t, g, data.ni, c.ns, data.nrsmax, data.nt));
          end_line();
        }
        end_line();
      }
    }
  }
}

// "Status 2 versus combined statuses 1, 3, and 4", "Status 2 versus status 1".
void print_comparison_line(int32_t comparison, int32_t ns) {
  const std::string text = proc::comparison_text(comparison, ns, "status", "statuses");
  heading_line("%s", {text_value(text.c_str())});
}

void print_delta_beta_table(const table_context& c, const model_settings& settings,
                            const double* beta, bool odds) {
  // nk counts the intercept plus the time-1 covariates; the coefficient k of status s in group g
  // sits at (k-1)+nk*delta_index(s, g, ns).
  const int32_t ns = c.ns, nk = c.data.ncov1 + 1;
  // In the binary model only the comparison status binary_delta has coefficients; a value outside
  // 1..ns prints 0 instead of indexing the array.
  if (settings.use_binary_delta) {
    print_comparison_line(settings.binary_delta, ns);
    for (int32_t g = 1; g <= c.data.nstr; ++g) {
      keep_lines(2);
      if (c.several_groups()) c.group_label(g, "%12.12s: ", "  Group %2d: ");
      end_line();
      for (int32_t k = 1; k <= nk; ++k) {
        if (k == 1)
          print(odds ? "Intercept(odds)" : "  Intercept    ");
        else
          print("  %12s ", {name_value(c.covariate(k - 1))});
        const int32_t s = settings.binary_delta;
        print("     %7.4f",
              {double_value(s >= 1 && s <= ns ? beta[(k - 1) + int64_t{nk} * delta_index(s, g, ns)]
                                              : 0)});
        end_line();
      }
      end_line();
    }
    return;
  }
  for (int32_t g = 1; g <= c.data.nstr; ++g) {
    keep_lines(2);
    if (c.several_groups()) c.group_label(g, "  %12s:  ", "  Group %6d: ");
    end_line();
    c.heading_row();
    for (int32_t k = 1; k <= nk; ++k) {
      if (k == 1)
        print(odds ? " Intercept(odds):" : " Intercept      :");
      else
        print("  %12s:  ", {name_value(c.covariate(k - 1))});
      for (int32_t s = 1; s <= ns; ++s) {
        // The baseline status has no coefficients: its column shows "Reference" on the intercept
        // row and blanks below it.
        if (s == settings.baseline_delta)
          print(k == 1 ? "  Reference" : "           ");
        else
          (odds ? odds_cell : value_cell)(beta[(k - 1) + int64_t{nk} * delta_index(s, g, ns)]);
      }
      end_line();
    }
    end_line();
  }
}

void print_tau_beta_table(const table_context& c, const model_settings& settings,
                          const double* beta, bool odds) {
  // nk is one intercept plus the transition covariates, and each tau parameter owns nk consecutive
  // coefficients.
  const int32_t ns = c.ns, nt = c.data.nt, nk = c.data.ncov2 + 1;
  auto coefficient = [&](int32_t k, int32_t s_to, int32_t s_from, int32_t t, int32_t g) {
    return beta[(k - 1) + int64_t{nk} * tau_index(s_to, s_from, t, g, ns, nt)];
  };
  // Each transition has its own covariate names after the ncov1 time-1 names; e.g. ncov1=2,
  // ncov2=3, t=2, m=1 gives index 2+3+1=6.
  auto covariate = [&](int32_t t, int32_t m) -> const char* {
    return c.covariate(c.data.ncov1 + (t - 1) * c.data.ncov2 + m);
  };
  for (int32_t g = 1; g <= c.data.nstr; ++g) {
    if (settings.use_binary_tau) {
      if (c.several_groups()) {
        keep_lines(2);
        c.group_label(g, "%12.12s: ", "  Group %2d: ");
        end_line();
      }
      for (int32_t t = 1; t <= nt - 1; ++t)
        for (int32_t k = 1; k <= nk; ++k) {
          if (k == 1)
            heading_line(odds ? "  Intercept(odds):" : "  Intercept:");
          else
            heading_line("  %s:", {name_value(covariate(t, k - 1))});
          heading_line("  Time %1d  Time %1d  Estimate", {int_value(t), int_value(t + 1)});
          for (int32_t j = 1; j <= ns; ++j) {
            // tau_reference gives the comparison status for a from-status j at time t; zero means
            // that row has no coefficients and is skipped.
            const int32_t comparison = tau_reference(settings, ns, j, t);
            if (comparison == 0) continue;
            print("    %2ld", {int_value(j)});
            print("      %2ld", {int_value(comparison)});
            const double v = coefficient(k, comparison, j, t, g);
            print(odds ? proc::cell_format(v, "     %7.4f", "     %10.3e") : "     %7.4f", {double_value(v)});
            end_line();
          }
          end_line();
        }
      continue;
    }
    if (c.several_groups()) {
      keep_lines(2);
      c.group_label(g, "  %12s  : ", "  Group %6d: ");
      end_line();
    }
    for (int32_t t = 1; t <= nt - 1; ++t) {
      heading_line("Time %3d latent status (rows)", {int_value(t)});
      heading_line("    Time %3d latent status (columns)", {int_value(t + 1)});
      for (int32_t k = 1; k <= nk; ++k) {
        if (k == 1)
          heading_line(odds ? " Intercept(odds):" : " Intercept      :");
        else
          heading_line("  %12s:", {name_value(covariate(t, k - 1))});
        keep_lines(2);
        print("                 ");
        for (int32_t s = 1; s <= ns; ++s) print(" %10d", {int_value(s)});
        end_line();
        for (int32_t j = 1; j <= ns; ++j) {
          const int32_t reference = tau_reference(settings, ns, j, t);
          if (reference == 0) continue;
          print("  %7ld     :  ", {int_value(j)});
          for (int32_t s = 1; s <= ns; ++s) {
            // The reference to-status has no coefficient, so its cell is labelled instead of
            // printed.
            if (s == reference)
              print("  Reference");
            else
              (odds ? odds_cell : value_cell)(coefficient(k, s, j, t, g));
          }
          end_line();
        }
        end_line();
      }
    }
  }
}

// Subjects, items, times, groups and statuses.
void print_data_summary(const table_context& c) {
  const analysis_data& data = c.data;
  const option_record& opt = c.opt;
  // The shared helper prints the observation and subject counts; the weighted total is used when
  // FREQ was given.
  proc::print_subject_counts(opt.nobs, opt.freq_given, data.subjects, data.nkase);
  end_line();

  print_line("Number of measurement items per time:  %3d", {int_value(data.ni)});
  print("Response categories per item:           ");
  for (int32_t i = 0; i < data.ni; ++i) print(" %1ld", {int_value(data.nrs[i])});
  end_line();
  print_line("Number of occasions (times):           %3d", {int_value(data.nt)});
  print_line("Number of groups in the data:          %3d", {int_value(data.nstr)});
  print_line("Number of latent statuses:             %3d", {int_value(c.ns)});
}

// The regressions of the initial status and of the transitions.
void print_model_summary(const table_context& c, const model_settings& settings) {
  const analysis_data& data = c.data;
  // Printed at most once: under the time-1 block if there are time-1 covariates, otherwise under
  // the transition block.
  auto prior_note = [&]() {
    end_line();
    print_line("NOTE: A data-derived prior has been applied to ");
    print_line("      stabilize the logistic regression model.");
    end_line();
  };
  if (data.ncov1 > 0) {
    end_line();
    if (settings.use_binary_delta) {
      print_line("Logistic model for time 1:               binary");
      print_line("Number of covariates for time 1:       %3d", {int_value(data.ncov1)});
      print_line("Comparison status for time 1:          %3d", {int_value(settings.binary_delta)});
    } else {
      print_line("Logistic model for time 1:               multinomial");
      print_line("Number of covariates for time 1:       %3d", {int_value(data.ncov1)});
      print_line("Reference status for time 1:           %3d",
                 {int_value(settings.baseline_delta)});
    }
    if (settings.beta_prior > 0) prior_note();
  }
  if (data.ncov2 > 0) {
    end_line();
    print_line(settings.use_binary_tau ? "Logistic model for transitions:          binary"
                                       : "Logistic model for transitions:          multinomial");
    print_line("Number of covariates for transitions:  %3d", {int_value(data.ncov2)});
    for (int32_t t = 1; t <= data.nt - 1; ++t) {
      print(settings.use_binary_tau ? "Comparison statuses for time %1d to %1d:    "
                                    : "Reference statuses for time %1d to %1d:     ",
            {int_value(t), int_value(t + 1)});
      for (int32_t s = 1; s <= c.ns; ++s) {
        // A dash marks a from-status with no reference (tau_reference returns 0).
        const int32_t v = tau_reference(settings, c.ns, s, t);
        if (v == 0)
          print(" -");
        else
          print(" %1ld", {int_value(v)});
      }
      end_line();
    }
    if (settings.beta_prior > 0 && data.ncov1 == 0) prior_note();
  }
}

// Where the starting values came from, the restrictions and the parameters estimated.
void print_starts_and_restrictions(const table_context& c, const model_settings& settings,
                                   const zoq_results& res) {
  const option_record& opt = c.opt;
  end_line();
  if (settings.random_starts) {
    print("Rho starting values were randomly generated ");
    print("(seed = %ld).", {int_value(settings.seed)});
  } else {
    print("Starting values were provided via a dataset.");
  }
  end_line();
  end_line();

  print("Parameter restrictions: ");
  // Dataset restrictions and equality constraints can both be reported, each on its own line.
  if (opt.restrict_given) print_line("Parameter restrictions were provided via a dataset.");
  if (settings.rho_equal_across_strata && settings.rho_equal_across_time)
    print_line("Rho (measurement) parameters were constrained to be equal across groups and time.");
  else if (settings.rho_equal_across_strata)
    print_line("Rho (measurement) parameters were constrained to be equal across groups.");
  else if (settings.rho_equal_across_time)
    print_line("Rho (measurement) parameters were constrained to be equal across time.");
  // "Freely estimated" appears only when none of the three restriction sources applies.
  if (!opt.restrict_given && !settings.rho_equal_across_strata && !settings.rho_equal_across_time)
    print_line("No parameter restrictions were specified (freely estimated).");
  end_line();

  if (opt.verbose) {
    // The counts add the slope coefficients to the estimated probabilities.
    print_line("Number of delta parameters estimated:  %3ld",
               {int_value(res.n_delta_estimated() + res.delta_slopes)});
    print_line("Number of tau parameters estimated:    %3ld",
               {int_value(res.n_tau_estimated() + res.tau_slopes)});
    print_line("Number of rho parameters estimated:    %3ld", {int_value(res.n_rho_estimated())});
    end_line();
  }
}

// Iterations and the convergence rule.
void print_convergence(const zoq_results& res, int32_t maxiter, double criterion) {
  if (res.converged) {
    print("The model converged in ");
  } else {
    print("WARNING: The model did not converge in ");
  }
  print_line("%ld iterations.", {int_value(res.iterations)});
  end_line();
  print_line("Maximum number of iterations: %ld", {int_value(maxiter)});
  print_line("Convergence method: maximum absolute deviation (MAD)");
  print_line("Convergence criterion: %12.9f", {double_value(criterion)});
  end_line();
}

void print_fit_statistics(const table_context& c, const zoq_results& res) {
  const analysis_data& data = c.data;
  // Five lines hold the two rules, the title, the blank line and the log-likelihood.
  keep_lines(5);  // the head and the first statistic
  repeat_line('=', 45);
  print_line("Fit statistics:");
  repeat_line('=', 45);
  end_line();

  print_line("Log-likelihood: %12.2f", {double_value(res.loglik)});
  // If the fit statistics are invalid, only the log-likelihood is shown.
  if (!res.fit_stats_valid) return;
  // G-squared, AIC and BIC are printed only when the saturated model converged, since they are
  // measured against it.
  const bool saturated = res.saturated_converged();
  if (saturated) {
    print_line("G-squared:      %12.2f", {double_value(res.g2)});
    print_line("AIC:            %12.2f", {double_value(res.aic)});
    print_line("BIC:            %12.2f", {double_value(res.bic)});
  }
  // The degrees of freedom are suppressed when their computation overflowed.
  if (!res.overflow) print_line("Degrees of freedom: %8ld", {int_value(res.df)});
  // The MCAR test needs both a converged saturated model and missing data.
  if (saturated && data.has_missing) {
    end_line();
    heading_line("Test for MCAR");
    print_line("      Log-likelihood: %12.2f", {double_value(res.cat_loglik)});
    print_line("      G-squared:      %12.2f", {double_value(res.cat_g2)});
    if (!res.overflow) {
      print_line("      Degrees of freedom: %8ld", {int_value(res.cat_df)});
      proc::print_sparse_mcar_caution(
          res.cat_df, c.opt.freq_given ? data.subjects : double(data.nkase));
      end_line();
    }
  }
}

void print_summary(const table_context& c, const model_settings& settings, const zoq_results& res,
                   int32_t maxiter, double criterion) {
  // The page title depends on whether either regression is present.
  const bool covariates = c.data.ncov1 > 0 || c.data.ncov2 > 0;
  set_title(
      1,
      covariates
          ? "%9tData and Model Summary and Fit Statistics (EM Algorithm with Logistic Regression)"
          : "%15tData Summary, Model Information, and Fit Statistics (EM Algorithm)");
  new_page();
  print_data_summary(c);
  print_model_summary(c, settings);
  print_starts_and_restrictions(c, settings, res);
  print_convergence(res, maxiter, criterion);
  print_fit_statistics(c, res);
}

void print_estimates(const table_context& c, const zoq_arrays& arrays,
                     const model_settings& settings) {
  set_title(1, "%29tParameter Estimates");
  new_page();
  heading_line("Delta estimates (status membership probabilities): ");
  print_delta_by_time_table(c, arrays.delta, arrays.tau);
  end_line();
  heading_line("Tau estimates (transition probabilities): ");
  print_tau_table(c, {arrays.tau, nullptr});
  end_line();
  heading_line("Rho estimates (item-response probabilities): ");
  print_rho_table(c, settings, {arrays.rho, nullptr});
  if (c.data.ncov1 > 0) {
    heading_line("Beta estimates for Delta: ");
    print_delta_beta_table(c, settings, arrays.delta_beta, false);
    end_line();
    heading_line("Delta Odds Ratio estimates: ");
    print_delta_beta_table(c, settings, arrays.delta_beta_odds, true);
    end_line();
  }
  if (c.data.ncov2 > 0) {
    heading_line("Beta estimates for Tau: ");
    print_tau_beta_table(c, settings, arrays.tau_beta, false);
    end_line();
    heading_line("Tau Odds Ratio estimates: ");
    print_tau_beta_table(c, settings, arrays.tau_beta_odds, true);
    end_line();
  }
  end_line();
}

void print_tests(const table_context& c, const zoq_arrays& arrays, const model_settings& settings,
                 const zoq_results& res) {
  const analysis_data& data = c.data;
  set_title(1, "%29tSignificance Tests");
  new_page();
  print("Beta parameter test (Type III) for time 1 covariates (COVARIATES1): ");
  print(" (based on 2*log-likelihood)");
  end_line();
  end_line();
  proc::print_test_head();

  // The binary model has one degree of freedom per group. The multinomial model has ns-1 per
  // group, less one for each delta held fixed (code 0) when RESTRICT was given; e.g. ns=3 and 2
  // groups give 4, or 3 with one fixed delta.
  int64_t df = data.nstr;
  if (!settings.use_binary_delta) {
    df = int64_t{c.ns - 1} * data.nstr;
    if (c.opt.restrict_given)
      for (int64_t k = 0; k < arrays.n_delta; ++k)
        if (arrays.delta_restrictions[k] == 0) --df;
  }
  bool unconverged = false;
  for (int32_t i = 1; i <= data.ncov1; ++i) {
    const int32_t status = res.test_status[i - 1];
    const host_value name = name_value(c.covariate(i));
    // Status 1 or -1 marks a failed reduced fit, which gets a message instead of a row; status 2
    // means the fit did not converge and its row is flagged with '*'.
    if (status == 1 || status == -1) {
      print_line("%12s    (An error occurred during estimation.  See log file for details.)",
                 {name});
      continue;
    }
    if (status == 2) unconverged = true;
    proc::print_test_row(status == 2 ? '*' : ' ', name, res.test_loglik[i - 1], res.test_g2[i - 1],
                         df, res.test_p[i - 1]);
  }
  if (unconverged)
    print_line(
        "(* indicates that estimation did not converge. P-value for this covariate may be "
        "unreliable.  See log file for details.)");
  else
    end_line();

  for (int32_t i = 1; i <= data.ncov1; ++i) {
    const int32_t status = res.test_status[i - 1];
    if (status == 1 || status == -1) continue;
    // The name is trimmed so that its padding does not appear inside the sentence.
    const std::string_view n = proc::trimmed(c.covariate(i), kNameLength);
    const host_value name = text_value(n.data(), static_cast<int64_t>(n.size()));
    // test_seed may be absent; a nonzero seed means the reduced model's best fit came from a
    // random start.
    if (res.test_seed != nullptr && res.test_seed[i - 1] != 0)
      print_line(
          "Note:  Without %s the best fit was reached from a random start (seed = %d), not from "
          "the full model's estimates.",
          {name, int_value(res.test_seed[i - 1])});
    // Notes the case where dropping the covariate raised the log-likelihood above the full
    // model's.
    if (res.test_loglik[i - 1] > res.loglik)
      print_line(
          "Note:  Without %s the log-likelihood is higher than the full model's; the change in "
          "2*LL is set to 0.",
          {name});
  }
}

void print_starting_values(const table_context& c, const zoq_arrays& arrays,
                           const model_settings& settings) {
  set_title(1, "%29tParameter Restrictions and Starting Values");
  new_page();
  heading_line("Delta parameter restrictions: ");
  // Restriction codes and starting values use the same table layouts as the estimates.
  print_delta_table(c, {nullptr, arrays.delta_restrictions});
  end_line();
  heading_line("Tau parameter restrictions: ");
  print_tau_table(c, {nullptr, arrays.tau_restrictions});
  end_line();
  heading_line("Rho parameter restrictions: ");
  print_rho_table(c, settings, {nullptr, arrays.rho_restrictions});
  end_line();
  heading_line("Delta starting values: ");
  print_delta_table(c, {arrays.delta_start, nullptr});
  end_line();
  heading_line("Tau starting values: ");
  print_tau_table(c, {arrays.tau_start, nullptr});
  end_line();
  keep_lines(2);
  print("Rho starting values");
  if (settings.random_starts) {
    print(" were randomly generated ");
    print("(seed = %d).", {int_value(settings.seed)});
  } else {
    print(":");
  }
  end_line();
  print_rho_table(c, settings, {arrays.rho_start, nullptr});
  end_line();
  if (c.data.ncov1 > 0) {
    heading_line("Delta-beta starting values: ");
    print_delta_beta_table(c, settings, arrays.delta_beta_start, false);
    end_line();
  }
  if (c.data.ncov2 > 0) {
    heading_line("Tau-beta starting values: ");
    print_tau_beta_table(c, settings, arrays.tau_beta_start, false);
    end_line();
  }
}

void print_iteration_history(const zoq_results& res, int32_t maxiter) {
  set_title(1, "%31tIteration History");
  set_title(3, "  Iteration            MAD        Loglikelihood");
  set_title(4, "-----------------------------------------------");
  new_page();
  end_line();
  // Prints no more rows than maxiter, even if the iteration count is larger.
  const int32_t last = res.iterations < maxiter ? res.iterations : maxiter;
  for (int32_t i = 1; i <= last; ++i)
    print_line("   %8d   %12.9f  %19.9f   ",
               {int_value(i), double_value(res.madvec[i - 1]), double_value(res.llvec[i - 1])});
}

}  // namespace

// The unnamed int32_t parameter is ignored, and the function always returns 0.
int32_t print_zoq_results(const analysis_data& data, const option_record& opt,
                          const zoq_arrays& arrays, const model_settings& settings,
                          const zoq_results& res, int32_t, int32_t nstatus, int32_t maxiter,
                          double criterion) {
  // nstatus becomes table_context::ns, the status count used by every table.
  const table_context c{data, opt, nstatus};
  host().host_set_title(0, nullptr, 0);
  print_summary(c, settings, res, maxiter, criterion);
  print_estimates(c, arrays, settings);
  // Significance tests need time-1 covariates and a converged model, and are skipped when
  // NOBETATEST is given.
  if (data.ncov1 > 0 && res.converged && !opt.nobetatest) print_tests(c, arrays, settings, res);
  // VERBOSE_OUTPUT adds the restriction and starting-value pages and the iteration history.
  if (opt.verbose) {
    print_starting_values(c, arrays, settings);
    print_iteration_history(res, maxiter);
  }
  return 0;
}

}  // namespace zoq::zoq
