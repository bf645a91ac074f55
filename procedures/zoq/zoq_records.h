#pragma once
// Working records of one step of the latent transition procedure. Every array comes from host
// memory (the host reclaims it when the step ends); nothing here owns anything.
#include <cmath>
#include <cstdint>

#include "procedures/common/grammar.h"
#include "procedures/common/host_api.h"
#include "procedures/common/messages.h"
#include "procedures/common/start_layout.h"
#include "procedures/common/step_options.h"

namespace zoq::zoq {

constexpr int32_t kNameLength = 12;           // item, covariate and group names
constexpr int32_t kListNameLength = 8;        // GROUPNAMES values as parsed
constexpr int32_t kStartVariableLength = 32;  // VARIABLE column of the START layout

// Option numbers of the ZOQ grammar besides the shared ones.
using namespace proc::shared_options;
enum zoq_option : int32_t {
  kOptCovariates1 = 6,
  kOptNstatus = 7,
  kOptReference1 = 17,
  kOptOutparam = 19,
  kOptMeasurement = 20,
  kOptNtimes = 21,
  kOptCovariates2 = 22,
  kOptReference2 = 23,
  kOptBinary1 = 24,
  kOptBinary2 = 25,
  kOptCores = 27,
  kOptBetaPrior = 28,
  kOptClusters = 29,
  kOptWeight = 30,
  kOptNstarts = 31,  // read only to be refused with advice
};

// Flag bits of the ZOQ grammar besides the shared ones.
enum zoq_flag : int32_t {
  kFlagStabilize = 26,
};

// Kinds of rows of the START= layout, in the order their PARAM prefixes are tried.
enum start_kind : int32_t { kDeltaBeta = 0, kDelta, kTauBeta, kTau, kRho, kStartKinds };

// Parsed options, data set descriptors, names, the read list and the START=/RESTRICT= tables.
// Names: item q (from 0, ITEMS order: time by time) at item_names + q * kNameLength,
// covariates alike (COVARIATES1, then COVARIATES2 time by time), group names alike.
struct option_record : proc::step_options {
  const host_option_entry* start_entry = nullptr;
  const host_option_entry* restrict_entry = nullptr;

  bool noprint = false;
  bool verbose = false;
  bool nobetatest = false;
  bool cov1_given = false;
  bool cov2_given = false;
  bool groups_given = false;
  bool freq_given = false;
  bool groupnames_given = false;
  bool start_given = false;
  bool restrict_given = false;
  int32_t start_mode = 0;  // 0 START=, 1 RESTRICT=

  int32_t n_reference2 = 0;
  const double* reference2 = nullptr;
  int32_t n_binary2 = 0;
  const double* binary2 = nullptr;

  // START=/RESTRICT= rows by kind (start_kind), each row holding every position of the layout.
  int64_t start_capacity = 0;  // R, the larger observation count of the two
  proc::row_table start_rows[kStartKinds];
};

// Settings of the model handed to the library.
struct model_settings {
  bool rho_equal_across_strata = false;
  bool rho_equal_across_time = false;
  int32_t baseline_delta = 1;
  int32_t binary_delta = 0;
  bool use_binary_delta = false;
  bool use_binary_tau = false;
  int32_t* baseline_tau = nullptr;  // (ns, nt - 1), from-status fastest; 0 unless used
  int32_t* binary_tau = nullptr;    // (ns, nt - 1)
  bool random_starts = false;
  int32_t seed = 0;
  double beta_prior = 0;
};

// The counts of the analysis and the kept rows of DATA=, folded into patterns: rows alike in
// their answers, group and covariates are one pattern whose FREQ is what they add up to (their
// number without FREQ). Without folding (BETA PRIOR, BINARY1, BINARY2) every kept row is a
// pattern of its own.
struct analysis_data {
  int32_t ni = 0;  // items per time
  int32_t nt = 0;
  int32_t* nrs = nullptr;  // categories per item of one time
  int32_t nrsmax = 1;
  int32_t ncov1 = 0;  // covariates of the initial-status regression
  int32_t ncov2 = 0;  // covariates of each transition's regression
  bool use_freq = false;
  bool fold_rows = false;  // whether alike rows may be folded

  // Per pattern (npatterns entries), in the order of their first rows.
  // Column by column, as the library takes them: column q of pattern p at items[p + npatterns * q],
  // item i at time t in column (t - 1) * ni + i.
  int32_t* items = nullptr;
  double* covariates = nullptr;  // covariate k of pattern p at covariates[p + npatterns * k]
  int32_t* group = nullptr;
  double* freq = nullptr;

  // Per pattern: the observation of DATA= (from 0) whose row brought it first, by which a
  // message names the pattern.
  int64_t* first_row = nullptr;

  // Per observation of DATA=, kept only for OUTPOST=: 1 + the pattern of its row, 0 when the
  // reader left it out.
  int32_t* row_pattern = nullptr;

  int32_t nkase = 0;      // kept rows
  int32_t npatterns = 0;  // patterns of the kept rows
  double subjects = 0;    // FREQ of the kept rows added up in their order (with FREQ)
  int32_t nstr = 1;
  bool has_missing = false;

  int32_t items_per_row() const { return ni * nt; }
  int32_t ncov_total() const { return ncov1 + (nt - 1) * ncov2; }
};

// The per-group parameter arrays of the run, in the shapes the library takes (index order as in
// the library: delta (s, g); tau (s_to, s_from, t, g); rho (i, s, r, t, g); delta_beta (k, s, g);
// tau_beta (k, s_to, s_from, t, g); first index fastest).
struct zoq_arrays {
  int64_t n_delta = 0, n_tau = 0, n_rho = 0, n_delta_beta = 0, n_tau_beta = 0;
  double* delta_start = nullptr;
  double* delta = nullptr;
  int32_t* delta_restrictions = nullptr;
  double* tau_start = nullptr;
  double* tau = nullptr;
  int32_t* tau_restrictions = nullptr;
  double* rho_start = nullptr;
  double* rho = nullptr;
  int32_t* rho_restrictions = nullptr;
  double* delta_beta_start = nullptr;
  double* delta_beta = nullptr;
  double* delta_beta_odds = nullptr;
  double* tau_beta_start = nullptr;
  double* tau_beta = nullptr;
  double* tau_beta_odds = nullptr;
};

// What runzoq hands back.
struct zoq_results {
  bool converged = false;
  int32_t iterations = 0;
  proc::held_back held = proc::held_back::change;  // what kept a fit short at MAXITER
  double* llvec = nullptr;  // maxiter
  double* madvec = nullptr;
  double* post_cls_sta = nullptr;  // (nkase, ns, nt), only for OUTPOST=
  double loglik = 0;
  bool overflow = false;
  int32_t apparent_df = 0;
  int64_t df = 0;  // of G-squared, from apparent_df
  bool fit_stats_valid = false;
  double g2 = 0, aic = 0, bic = 0;
  double cat_loglik = 0, cat_g2 = 0;
  int32_t cat_df = 0;
  // With missing answers, a saturated model that used up its budget of work leaves G-squared, the
  // criteria and the MCAR statistics not a number.
  // The statistics of a saturated model that converged, some perhaps left out as not finite.
  bool saturated_converged() const { return !std::isnan(g2) || statistics_left_out; }
  bool statistics_left_out = false;
  // What the step asked of the saturated model (ZOQCORE_SATURATED_*).
  int32_t saturated_mode = 0;
  int32_t n_params_counts[5] = {0, 0, 0, 0, 0};
  double* test_loglik = nullptr;  // ncov1 each, only when ncov1 > 0
  double* test_g2 = nullptr;
  double* test_p = nullptr;
  int32_t* test_status = nullptr;
  int32_t* test_seed = nullptr;  // 0, or the seed of the random start the refit came from

  int64_t delta_slopes = 0, tau_slopes = 0;  // of the regressions, beyond the probabilities

  int32_t n_rho_estimated() const { return n_params_counts[1]; }
  int32_t n_delta_estimated() const { return n_params_counts[3]; }
  int32_t n_tau_estimated() const { return n_params_counts[4]; }
};

// Reference (multinomial) or comparison (binary) status of the regression of the statuses after
// transition t from status s_from; 0 when that status has none.
inline int32_t tau_reference(const model_settings& settings, int32_t ns, int32_t s_from,
                             int32_t t) {
  const int64_t cell = (s_from - 1) + static_cast<int64_t>(ns) * (t - 1);
  return settings.use_binary_tau ? settings.binary_tau[cell] : settings.baseline_tau[cell];
}
// Coefficients that the coding leaves out: the reference status of a multinomial regression, or
// every status but the comparison status of a binary one.
inline bool delta_beta_absent(const model_settings& settings, int32_t s) {
  return settings.use_binary_delta ? s != settings.binary_delta : s == settings.baseline_delta;
}
inline bool tau_beta_absent(const model_settings& settings, int32_t ns, int32_t s_from, int32_t t,
                            int32_t s_to) {
  const int32_t ref = tau_reference(settings, ns, s_from, t);
  if (ref == 0) return true;
  return settings.use_binary_tau ? s_to != ref : s_to == ref;
}

// Flat offsets of the parameter arrays from 1-based indices.
inline int64_t delta_index(int32_t s, int32_t g, int32_t ns) {
  return (s - 1) + static_cast<int64_t>(ns) * (g - 1);
}
inline int64_t tau_index(int32_t s_to, int32_t s_from, int32_t t, int32_t g, int32_t ns,
                         int32_t nt) {
  return (s_to - 1) +
         static_cast<int64_t>(ns) * ((s_from - 1) + static_cast<int64_t>(ns) *
                                                        ((t - 1) + static_cast<int64_t>(nt - 1) * (g - 1)));
}
// Group g's share in status s at time t, shares[(s - 1) + ns * (t - 1)]: delta carried forward
// through the transition matrices.
inline void status_shares(const double* delta, const double* tau, int32_t g, int32_t ns, int32_t nt,
                          double* shares) {
  for (int32_t s = 1; s <= ns; ++s) shares[s - 1] = delta[delta_index(s, g, ns)];
  for (int32_t t = 2; t <= nt; ++t) {
    const double* before = shares + static_cast<int64_t>(ns) * (t - 2);
    for (int32_t k = 1; k <= ns; ++k) {
      double sum = 0;
      for (int32_t j = 1; j <= ns; ++j) sum += before[j - 1] * tau[tau_index(k, j, t - 1, g, ns, nt)];
      shares[(k - 1) + static_cast<int64_t>(ns) * (t - 1)] = sum;
    }
  }
}
inline int64_t rho_index(int32_t i, int32_t s, int32_t r, int32_t t, int32_t g, int32_t ni,
                         int32_t ns, int32_t nrsmax, int32_t nt) {
  return (i - 1) +
         static_cast<int64_t>(ni) *
             ((s - 1) + static_cast<int64_t>(ns) *
                            ((r - 1) + static_cast<int64_t>(nrsmax) *
                                           ((t - 1) + static_cast<int64_t>(nt) * (g - 1))));
}

}  // namespace zoq::zoq
