#pragma once
// The working records of one step of PROC ZAB. Every array lives in host memory for the step;
// counts are fixed by read_zab_options, rows are filled by the readers and the run.
#include <cmath>
#include <cstdint>

#include "procedures/common/grammar.h"
#include "procedures/common/host_api.h"
#include "procedures/common/messages.h"
#include "procedures/common/row_table.h"
#include "procedures/common/step_options.h"

namespace zoq::zab {

constexpr int32_t kNameLength = 12;         // item, covariate and group names
constexpr int32_t kLongNameLength = 70;     // WEIGHT and CLUSTERS variable names
constexpr int32_t kListNameLength = 8;      // GROUPNAMES values as parsed
constexpr int32_t kStartVariableLength = 32;  // VARIABLE column of the START layout
constexpr int32_t kDraws = 20;              // posterior class draws per subject

// Reading mode of the START=/RESTRICT= reader (proc::kReadStart, proc::kReadRestrict).
constexpr int32_t kModeStart = 0;
constexpr int32_t kModeRestrict = 1;

// Option numbers of the ZAB grammar besides the shared ones.
using namespace proc::shared_options;
enum zab_option : int32_t {
  kOptCovariates = 6,
  kOptNclass = 7,
  kOptReference = 17,
  kOptWeight = 19,
  kOptMeasurement = 20,
  kOptBinary = 21,
  kOptCores = 23,
  kOptBetaPrior = 24,
  kOptRhoPrior = 25,
  kOptGammaPrior = 26,
  kOptNstarts = 27,
  kOptOutparam = 28,
  kOptOutstderr = 29,
  kOptOutseeds = 30,
  kOptClusters = 31,
  kOptSeedDraws = 32,
  kOptOutcovb = 33,
};

// Flag bits of the ZAB grammar besides the shared ones.
enum zab_flag : int32_t {
  kFlagSort = 4,
  kFlagOrigWeights = 5,
  kFlagStabilize = 22,
};

// Parsed options, data set descriptors, names, the read list and the START=/RESTRICT= tables.
// Names: item j at item_names + j * kNameLength (j from 0), covariates alike, group names
// alike. Read list: items, covariates, then GROUPS, FREQ, WEIGHT, CLUSTERS when given.
struct option_record : proc::step_options {
  host_data_set* outstderr = nullptr;
  host_data_set* outseeds = nullptr;
  host_data_set* outcovb = nullptr;

  // Flags, 0 or 1.
  int32_t noprint = 0;
  int32_t verbose = 0;
  int32_t nobetatest = 0;
  int32_t orig_weights = 0;
  int32_t sort = 0;
  int32_t covariates_given = 0;
  int32_t groups_given = 0;
  int32_t freq_given = 0;
  int32_t weight_given = 0;
  int32_t clusters_given = 0;
  int32_t groupnames_given = 0;
  int32_t start_given = 0;
  int32_t restrict_given = 0;
  int32_t start_mode = kModeStart;  // which of the two is being read

  char weight_name[kLongNameLength] = {};
  char cluster_name[kLongNameLength] = {};

  // START=/RESTRICT= rows of the current reading, by kind (zab_row_kind of zab_start.h:
  // GAMMA, BETA, RHO), each with the NCLASS estimate columns; allocated only when either data
  // set is given, for the larger of their observation counts.
  int32_t row_capacity = 0;
  proc::row_table start_rows[3];
  int32_t beta_rows_read = 0;
};

// Settings of the model handed to the library.
struct model_settings {
  uint8_t rho_equal_across_strata = 0;  // MEASUREMENT GROUP
  uint8_t use_binary_gamma = 0;         // BINARY given
  int32_t reference_class = 1;          // REFERENCE
  int32_t binary_class = 0;             // BINARY
  int32_t nstarts = 1;                  // at least 1
  uint8_t random_starts = 0;            // SEED given
  int32_t seed = 0;                     // passed to the library; 1 with START=
  int32_t reported_seed = 0;            // SEED, or the best start's seed with NSTARTS > 1
  int32_t seed_draws = 0;               // 0: no draws
  double beta_prior = 0;
  double gamma_prior = 0;
  double rho_prior = 0;
};

// The counts of the analysis and the kept rows of DATA=, folded into patterns: rows alike in
// their answers, group, covariates and weight are one pattern whose FREQ is what they add up to
// (their number without FREQ). Without folding (clusters, BETA PRIOR, BINARY, or draws to
// write) every kept row is a pattern of its own.
struct analysis_data {
  int32_t nitems = 0;
  int32_t* categories = nullptr;  // category count per item (2..99)
  int32_t nrcmax = 1;             // largest category count
  int32_t ncov = 0;
  int32_t ncovb = 0;              // regression coefficients per group
  uint8_t use_freq = 0;           // FREQ handed to the library: given, or rows were folded
  uint8_t use_weight = 0;
  uint8_t use_clusters = 0;
  uint8_t fold_rows = 0;          // whether alike rows may be folded

  // Per pattern (npatterns entries).
  int32_t* group = nullptr;
  int32_t* cluster = nullptr;
  double* freq = nullptr;
  double* weight = nullptr;
  int32_t* items = nullptr;       // pattern p, item j at items[p + npatterns * j]; 0 = missing
  double* covariates = nullptr;   // pattern p, covariate k at covariates[p + npatterns * k]

  // Per pattern: the observation of DATA= (from 0) whose row brought it first, by which a
  // message names the pattern.
  int64_t* first_row = nullptr;

  // Per observation of DATA=, kept only for OUTPOST=: 1 + the pattern of its row, 0 when the
  // reader left it out.
  int32_t* row_pattern = nullptr;

  int32_t nkase = 0;              // kept rows
  int32_t npatterns = 0;          // patterns of the kept rows
  double subjects = 0;            // FREQ of the kept rows added up in their order (with FREQ)
  int32_t nstr = 1;
  uint8_t has_missing = 0;
  int32_t group_min = 0;  // smallest and largest group value of the kept rows (with GROUPS)
  int32_t group_max = 0;
};

// Per-observation and per-start buffers the run fills.
struct result_buffers {
  // The library's own outputs, not copies: pattern p, class c (from 0) at
  // posterior[p + npatterns * c], draw d (from 0) at draws[p + npatterns * d].
  double* posterior = nullptr;
  int32_t* draws = nullptr;
  double* start_values = nullptr;  // one per start
};

// The per-group arrays of the run, flat and column-major in the shapes of runzab:
// gamma (nc, nstr), beta (ncov + 1, nc, nstr), rho (nci, nc, nrcmax, nstr),
// covb (nstr, ncovb, ncovb) with the group fastest.
struct zab_arrays {
  double* gamma_start = nullptr;
  double* gamma = nullptr;
  double* gamma_se = nullptr;
  int32_t* gamma_restrictions = nullptr;

  double* beta_start = nullptr;
  double* beta = nullptr;
  double* beta_se = nullptr;
  double* odds_ratio = nullptr;
  double* odds_lower = nullptr;
  double* odds_upper = nullptr;
  uint8_t* upper_too_large = nullptr;  // 1: the upper bound was not computed

  double* rho_start = nullptr;
  double* rho = nullptr;
  double* rho_se = nullptr;
  int32_t* rho_restrictions = nullptr;

  double* covb = nullptr;
};

// What runzab hands back besides the per-group arrays and the posteriors.
struct zab_results {
  uint8_t se_valid = 0;
  uint8_t info_matrix_singular = 0;
  int32_t se_withheld = 0;  // ZOQCORE_SE_*: why the library gave no standard errors, 0 none said
  bool not_a_maximum = false;  // the converged point is a saddle (information not definite)
  uint8_t converged = 0;
  int32_t iterations = 0;
  proc::held_back held = proc::held_back::change;  // what kept a fit short at MAXITER
  double* llvec = nullptr;   // [maxiter]
  double* madvec = nullptr;  // [maxiter]
  double loglik = 0;
  uint8_t overflow = 0;
  int32_t apparent_df = 0;
  int64_t df = 0;  // of G-squared, from apparent_df
  uint8_t fit_stats_valid = 0;
  double g2 = 0, aic = 0, bic = 0, caic = 0, abic = 0;
  double entropy_raw = 0, entropy = 0, mean_deff = 0;
  double cat_loglik = 0, cat_g2 = 0;
  int32_t cat_df = 0;
  // With missing answers, a saturated model that used up its budget of work leaves G-squared, the
  // criteria and the MCAR statistics not a number.
  // The statistics of a saturated model that converged, some perhaps left out as not finite.
  bool saturated_converged() const { return !std::isnan(g2) || statistics_left_out; }
  bool statistics_left_out = false;
  // What the step asked of the saturated model (ZOQCORE_SATURATED_*).
  int32_t saturated_mode = 0;
  int32_t n_params_counts[5] = {};
  int32_t n_rho_params = 0;    // first of n_params_counts
  int64_t n_gamma_params = 0;  // third of n_params_counts, with the regressions' slopes
  int32_t nclusters = 0;
  double cluster_size_min = 0, cluster_size_max = 0;
  double* test_loglik = nullptr;  // [ncov], null without covariates
  double* test_g2 = nullptr;
  double* test_p = nullptr;
  int32_t* test_status = nullptr;
  int32_t* test_seed = nullptr;  // 0, or the seed of the random start the refit came from
  int32_t* start_seeds = nullptr;    // [nstarts], best start first
  double* start_loglik = nullptr;    // [nstarts]
  double* start_gamma = nullptr;     // (nstarts, nc, nstr), start fastest
  double best_fit_percent = 0;
  // The log warned that the model is not identified, or only weakly: the listing says so too.
  uint8_t not_identified = 0;
};

// Index helpers of the flat per-group arrays (every index from 0).
inline int64_t gamma_index(int32_t c, int32_t g, int32_t nc) {
  return c + static_cast<int64_t>(nc) * g;
}
inline int64_t beta_index(int32_t k, int32_t c, int32_t g, int32_t ncov, int32_t nc) {
  return k + static_cast<int64_t>(ncov + 1) * (c + static_cast<int64_t>(nc) * g);
}
inline int64_t rho_index(int32_t j, int32_t c, int32_t r, int32_t g, int32_t nci, int32_t nc,
                         int32_t nrcmax) {
  return j + static_cast<int64_t>(nci) * (c + static_cast<int64_t>(nc) *
                                                  (r + static_cast<int64_t>(nrcmax) * g));
}
inline int64_t covb_index(int32_t g, int32_t row, int32_t column, int32_t nstr, int32_t ncovb) {
  return g + static_cast<int64_t>(nstr) * (row + static_cast<int64_t>(ncovb) * column);
}

}  // namespace zoq::zab
