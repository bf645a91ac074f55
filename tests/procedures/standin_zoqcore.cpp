// A stand-in for libzoqcore.so, steered by environment variables, for the procedure tests:
//   ZOQ_STANDIN_VERSION   the interface triple "a.b.c" of the library it plays (unset: that of
//                         zoqcore.h); checkversion compares the caller's with it, and any other
//                         text gives a mismatch whatever the caller's
//   ZOQ_STANDIN_ERROR     runzab and runzoq fail with this text (CR LF separated lines)
//   ZOQ_STANDIN_NOTE      runzab and runzoq succeed with this text in the message (the error flag
//                         clear)
//   ZOQ_STANDIN_DUMP      file that receives every input runzab or runzoq was given, one line per
//                         argument
//   ZOQ_STANDIN_RESULTS   comma-separated key=value settings of the outputs: converged,
//                         se_valid, singular, fit_valid, saturated (0: the saturated model did
//                         not converge, so G-squared, the criteria and the MCAR statistics are
//                         NaN), status (test statuses joined by '/'),
//                         test_seed (the tests' start seeds joined by '/'), test_ll (their
//                         log-likelihoods joined by '/'; a value above -100 gives a statistic
//                         of 0), beta, se (every beta estimate and standard error), rho_se
//                         (every rho standard error), best (the percentage of starts at the best)
//   ZOQ_STANDIN_SATURATED file that receives a line per call of runzab or runzoq: the `saturated`
//                         argument and cat_loglik, cat_g2, cat_df as handed in; a call that fits
//                         the saturated model then returns cat_loglik -100 - k, k its line's number
// The `saturated` argument is obeyed: SKIP gives NaN statistics, GIVEN returns what it was given.
// Outputs not set otherwise get fixed values: estimates equal the starting values, posteriors
// 1/nc, draws 1, the history counts up.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/api/zoqcore.h"

namespace {

std::string setting(const char* key, const std::string& fallback) {
  const char* all = std::getenv("ZOQ_STANDIN_RESULTS");
  if (all == nullptr) return fallback;
  const std::string s = all, k = std::string(key) + "=";
  size_t at = 0;
  while (at < s.size()) {
    size_t end = s.find(',', at);
    if (end == std::string::npos) end = s.size();
    if (s.compare(at, k.size(), k) == 0) return s.substr(at + k.size(), end - at - k.size());
    at = end + 1;
  }
  return fallback;
}

// A statistic built on the saturated model: NaN when the stand-in's saturated model did not
// converge or was not asked for.
double saturated(double value, int32_t mode = ZOQCORE_SATURATED_FIT) {
  return setting("saturated", "1") == "1" && mode != ZOQCORE_SATURATED_SKIP ? value : NAN;
}

// The saturated model's own outputs as the `saturated` argument asks, recorded as said above.
void saturated_outputs(int32_t mode, double* cat_loglik, double* cat_g2, int32_t* cat_df) {
  int32_t line = 0;
  if (const char* path = std::getenv("ZOQ_STANDIN_SATURATED")) {
    if (std::FILE* in = std::fopen(path, "r")) {
      for (int c; (c = std::fgetc(in)) != EOF;) line += c == '\n';
      std::fclose(in);
    }
    if (std::FILE* f = std::fopen(path, "a")) {
      std::fprintf(f, "%d %.17g %.17g %d\n", mode, *cat_loglik, *cat_g2, *cat_df);
      std::fclose(f);
    }
    ++line;
  }
  if (mode == ZOQCORE_SATURATED_GIVEN) return;
  *cat_loglik = saturated(line > 0 ? -100.0 - line : -90.0, mode);
  *cat_g2 = saturated(3, mode);
  *cat_df = mode == ZOQCORE_SATURATED_SKIP ? 0 : 2;
}

template <class T>
void dump(std::FILE* f, const char* name, const T* a, int64_t n) {
  std::fprintf(f, "%s:", name);
  for (int64_t i = 0; i < n; ++i) {
    if constexpr (std::is_floating_point_v<T>) std::fprintf(f, " %.17g", a[i]);
    else std::fprintf(f, " %lld", static_cast<long long>(a[i]));
  }
  std::fprintf(f, "\n");
}

template <class T>
void dump1(std::FILE* f, const char* name, T v) {
  dump(f, name, &v, 1);
}

// Fails the run with the text of ZOQ_STANDIN_ERROR, as the message-buffer protocol has it; or,
// with the variable `note` instead, leaves its text there and the run to succeed.
bool failed(uint8_t* error_flag, int32_t message_length, int32_t* message_codes,
            const char* note = nullptr) {
  const char* text = std::getenv(note != nullptr ? note : "ZOQ_STANDIN_ERROR");
  if (text == nullptr) return false;
  int32_t n = static_cast<int32_t>(std::strlen(text));
  if (n > message_length - 1) n = message_length - 1;
  int32_t last = -1;
  for (int32_t i = 0; i < n; ++i) {
    message_codes[i] = static_cast<unsigned char>(text[i]);
    if (text[i] != ' ') last = i;
  }
  if (message_length > 0) message_codes[last + 1] = 0;
  if (note != nullptr) return false;
  *error_flag = 0xFF;
  return true;
}

// The history of a run of three iterations (fewer when MAXITER is smaller), when one is asked for.
void history(int32_t maxiter, uint8_t* converged, int32_t* iterations, double* llvec,
             double* madvec) {
  *converged = setting("converged", "1") == "1" ? 0xFF : 0;
  *iterations = maxiter < 3 ? maxiter : 3;
  for (int32_t i = 0; llvec != nullptr && i < *iterations; ++i) {
    llvec[i] = -110.0 + i;
    madvec[i] = 0.1 / (i + 1);
  }
}

// Element i of a list of numbers joined by '/', or `fallback` past its end.
double list_entry(const std::string& list, int32_t i, double fallback) {
  size_t at = 0;
  for (int32_t k = 0; at < list.size(); ++k) {
    size_t end = list.find('/', at);
    if (end == std::string::npos) end = list.size();
    if (k == i) return std::atof(list.substr(at, end - at).c_str());
    at = end + 1;
  }
  return fallback;
}

// The covariate tests against a full log-likelihood of -100; statuses, start seeds and
// log-likelihoods from the "status", "test_seed" and "test_ll" settings (without test_ll:
// -101 - i, with statistic 2 + i).
void covariate_tests(double* loglik, double* g2, double* p, int32_t* status, int32_t* seed,
                     int32_t n) {
  const std::string statuses = setting("status", ""), seeds = setting("test_seed", ""),
                    lls = setting("test_ll", "");
  for (int32_t i = 0; i < n; ++i) {
    loglik[i] = list_entry(lls, i, -101.0 - i);
    g2[i] = lls.empty() ? 2.0 + i : loglik[i] < -100.0 ? 2.0 * (-100.0 - loglik[i]) : 0.0;
    p[i] = g2[i] > 0.0 ? 0.05 : 1.0;
    status[i] = static_cast<int32_t>(list_entry(statuses, i, 0.0));
    seed[i] = static_cast<int32_t>(list_entry(seeds, i, 0.0));
  }
}

}  // namespace

extern "C" ZOQCORE_EXPORT void checkversion(const int32_t* interface_version,
                                            uint8_t* version_mismatch) {
  int own[3] = {ZOQCORE_INTERFACE_VERSION_MAJOR, ZOQCORE_INTERFACE_VERSION_MINOR,
                ZOQCORE_INTERFACE_VERSION_PATCH};
  char end = 0;
  if (const char* v = std::getenv("ZOQ_STANDIN_VERSION");
      v != nullptr && std::sscanf(v, "%d.%d.%d%c", &own[0], &own[1], &own[2], &end) != 3) {
    *version_mismatch = 0xFF;
    return;
  }
  *version_mismatch = 0;
  for (int k = 0; k < 3; ++k)
    if (interface_version[k] != own[k]) *version_mismatch = 0xFF;
}

extern "C" ZOQCORE_EXPORT void runzab(
    const int32_t*, int32_t nci, const int32_t* nrc, int32_t nrcmax, int32_t nkase, int32_t ncov,
    int32_t nstr, const int32_t* y, uint8_t has_missing, uint8_t use_freq, uint8_t use_weight,
    const int32_t* strata, const int32_t* clusters, const double* cov, const double* freq,
    const double* weight, int32_t nc, uint8_t rho_equal_across_strata, uint8_t use_binary_gamma,
    int32_t* baseline_gamma, int32_t* binary_gamma, const double* gamma_start, double* rho_start,
    const double* beta_start, double* gamma, double* rho, double* beta, uint8_t* se_valid,
    uint8_t* info_matrix_singular, double* gamma_se, double* rho_se, double* beta_se,
    int32_t ncovb, double* covb, uint8_t random_starts, const int32_t* gamma_restrictions,
    const int32_t* rho_restrictions, int32_t nstarts, int32_t seed, int32_t seed_draws,
    int32_t* start_seeds, double* start_loglik, double* start_gamma, double* best_fit_percent,
    double beta_prior_strength, double gamma_prior_strength, double rho_prior_strength,
    int32_t maxiter, double criterion, int32_t cores, uint8_t* converged, int32_t* iterations,
    double* llvec, double* madvec, double* post_cls, int32_t* class_draws, double* loglik,
    uint8_t* overflow, int32_t* apparent_df, uint8_t* fit_stats_valid, double* g2, double* aic,
    double* bic, double* caic, double* abic, double* entropy_raw, double* entropy,
    double* mean_deff, double* cat_loglik, double* cat_g2, int32_t* cat_df,
    int32_t* n_params_counts, int32_t* nclusters, double* cluster_size_min,
    double* cluster_size_max, uint8_t skip_beta_tests, uint8_t weight_option,
    uint8_t no_class_sort, int32_t saturated_mode, double* test_loglik, double* test_g2, double* test_p,
    int32_t* test_status, int32_t* test_seed, uint8_t* error_flag, int32_t message_length,
    int32_t* message_codes) {
  if (const char* path = std::getenv("ZOQ_STANDIN_DUMP")) {
    if (std::FILE* f = std::fopen(path, "w")) {
      const int64_t g = int64_t{nc} * nstr, b = int64_t{ncov + 1} * nc * nstr,
                    r = int64_t{nci} * nc * nrcmax * nstr;
      dump1(f, "nci", nci);
      dump(f, "nrc", nrc, nci);
      dump1(f, "nrcmax", nrcmax);
      dump1(f, "nkase", nkase);
      dump1(f, "ncov", ncov);
      dump1(f, "nstr", nstr);
      dump(f, "y", y, int64_t{nkase} * nci);
      dump1(f, "has_missing", has_missing);
      dump1(f, "use_freq", use_freq);
      dump1(f, "use_weight", use_weight);
      dump(f, "strata", strata, nkase);
      dump(f, "clusters", clusters, nkase);
      dump(f, "cov", cov, int64_t{nkase} * ncov);
      dump(f, "freq", freq, nkase);
      dump(f, "weight", weight, nkase);
      dump1(f, "nc", nc);
      dump1(f, "rho_equal_across_strata", rho_equal_across_strata);
      dump1(f, "use_binary_gamma", use_binary_gamma);
      dump1(f, "baseline_gamma", *baseline_gamma);
      dump1(f, "binary_gamma", *binary_gamma);
      dump(f, "gamma_start", gamma_start, g);
      dump(f, "rho_start", rho_start, r);
      dump(f, "beta_start", beta_start, b);
      dump1(f, "ncovb", ncovb);
      dump1(f, "random_starts", random_starts);
      dump(f, "gamma_restrictions", gamma_restrictions, g);
      dump(f, "rho_restrictions", rho_restrictions, r);
      dump1(f, "nstarts", nstarts);
      dump1(f, "seed", seed);
      dump1(f, "seed_draws", seed_draws);
      dump1(f, "beta_prior_strength", beta_prior_strength);
      dump1(f, "gamma_prior_strength", gamma_prior_strength);
      dump1(f, "rho_prior_strength", rho_prior_strength);
      dump1(f, "maxiter", maxiter);
      dump1(f, "criterion", criterion);
      dump1(f, "cores", cores);
      dump1(f, "skip_beta_tests", skip_beta_tests);
      dump1(f, "weight_option", weight_option);
      dump1(f, "no_class_sort", no_class_sort);
      dump1(f, "tests_allocated", static_cast<int32_t>(test_status != nullptr));
      dump1(f, "message_length", message_length);
      std::fclose(f);
    }
  }
  if (failed(error_flag, message_length, message_codes)) return;
  failed(error_flag, message_length, message_codes, "ZOQ_STANDIN_NOTE");

  const int64_t g = int64_t{nc} * nstr, b = int64_t{ncov + 1} * nc * nstr,
                r = int64_t{nci} * nc * nrcmax * nstr;
  const double beta_value = std::atof(setting("beta", "0.5").c_str());
  const double se_value = std::atof(setting("se", "0.25").c_str());
  const double rho_se_value = std::atof(setting("rho_se", "0.02").c_str());
  for (int64_t i = 0; i < g; ++i) {
    gamma[i] = gamma_start[i];
    gamma_se[i] = 0.01;
  }
  for (int64_t i = 0; i < r; ++i) {
    if (random_starts) rho_start[i] = 0.5;
    rho[i] = rho_start[i];
    rho_se[i] = rho_se_value;
  }
  for (int64_t i = 0; i < b; ++i) {
    beta[i] = beta_value;
    beta_se[i] = se_value;
  }
  for (int64_t i = 0; i < int64_t{nstr} * ncovb * ncovb; ++i) covb[i] = 0.001 * static_cast<double>(i);
  *se_valid = setting("se_valid", "1") == "1" ? 0xFF : 0;
  *info_matrix_singular = setting("singular", "0") == "1" ? 0xFF : 0;
  for (int32_t s = 0; s < nstarts; ++s) {
    start_seeds[s] = seed + 100 * (s + 1);
    start_loglik[s] = -100.0 - s;
    for (int64_t i = 0; i < g; ++i) start_gamma[s + nstarts * i] = 1.0 / nc;
  }
  *best_fit_percent = std::atof(setting("best", "50").c_str());
  history(maxiter, converged, iterations, llvec, madvec);
  // Either may be null: the caller wants no posteriors or no draws.
  for (int64_t i = 0; post_cls != nullptr && i < int64_t{nkase} * nc; ++i) post_cls[i] = 1.0 / nc;
  for (int64_t i = 0; class_draws != nullptr && i < int64_t{nkase} * 20; ++i)
    class_draws[i] = seed_draws > 0 && post_cls != nullptr ? 1 : 0;
  *loglik = -100;
  *overflow = 0;
  *apparent_df = 7;
  *fit_stats_valid = ncov == 0 && setting("fit_valid", "1") == "1" ? 0xFF : 0;
  *g2 = saturated(12.5, saturated_mode);
  *aic = saturated(40, saturated_mode);
  *bic = saturated(50, saturated_mode);
  *caic = saturated(55, saturated_mode);
  *abic = saturated(45, saturated_mode);
  *entropy_raw = 0.5;
  *entropy = 0.8;
  *mean_deff = -999.0;
  saturated_outputs(saturated_mode, cat_loglik, cat_g2, cat_df);
  for (int32_t i = 0; i < 5; ++i) n_params_counts[i] = 10 + i;
  *nclusters = 0;
  *cluster_size_min = 0;
  *cluster_size_max = 0;
  covariate_tests(test_loglik, test_g2, test_p, test_status, test_seed, ncov);
}

extern "C" ZOQCORE_EXPORT void runzoq(
    const int32_t*, int32_t ni, const int32_t* nrs, int32_t nrsmax, int32_t nkase, int32_t nt,
    int32_t ncov_delta, int32_t ncov_tau, int32_t nstr, const int32_t* y, uint8_t has_missing,
    uint8_t use_freq, const int32_t* strata, const double* cov, const double* freq, int32_t ns,
    uint8_t equal_strata, uint8_t equal_time, uint8_t use_binary_delta, uint8_t use_binary_tau,
    int32_t baseline_delta, const int32_t* baseline_tau, int32_t binary_delta,
    const int32_t* binary_tau, const double* delta_start, const double* tau_start,
    double* big_rho_start, const double* delta_beta_start, const double* tau_beta_start,
    double* delta, double* tau, double* big_rho, double* delta_beta, double* tau_beta, double*,
    double*, double*, double*, double*, uint8_t random_starts, const int32_t* delta_restrictions,
    const int32_t* tau_restrictions, const int32_t* big_rho_restrictions, int32_t seed,
    double beta_prior_strength, int32_t maxiter, double criterion, int32_t cores,
    uint8_t* converged, int32_t* iterations, double* llvec, double* madvec, double* post_cls_sta,
    double* loglik, uint8_t* overflow, int32_t* apparent_df, uint8_t* fit_stats_valid,
    double* g2, double* aic, double* bic, double* cat_loglik, double* cat_g2, int32_t* cat_df,
    int32_t* n_params_counts, uint8_t skip_beta_tests, int32_t saturated_mode,
    double* test_loglik, double* test_g2,
    double* test_p, int32_t* test_status, int32_t* test_seed, uint8_t* error_flag,
    int32_t message_length, int32_t* message_codes) {
  const int64_t transitions = nt - 1;
  const int64_t nd = int64_t{ns} * nstr, ntau = int64_t{ns} * ns * transitions * nstr,
                nr = int64_t{ni} * ns * nrsmax * nt * nstr, ndb = int64_t{ncov_delta + 1} * nd,
                ntb = int64_t{ncov_tau + 1} * ntau;
  const int64_t ncov = ncov_delta + transitions * ncov_tau;
  if (const char* path = std::getenv("ZOQ_STANDIN_DUMP")) {
    if (std::FILE* f = std::fopen(path, "w")) {
      dump1(f, "ni", ni);
      dump(f, "nrs", nrs, ni);
      dump1(f, "nrsmax", nrsmax);
      dump1(f, "nkase", nkase);
      dump1(f, "nt", nt);
      dump1(f, "ncov_delta", ncov_delta);
      dump1(f, "ncov_tau", ncov_tau);
      dump1(f, "nstr", nstr);
      dump(f, "y", y, int64_t{nkase} * ni * nt);
      dump1(f, "has_missing", has_missing);
      dump1(f, "use_freq", use_freq);
      dump(f, "strata", strata, nkase);
      dump(f, "cov", cov, nkase * ncov);
      dump(f, "freq", freq, nkase);
      dump1(f, "ns", ns);
      dump1(f, "big_rho_equal_across_strata", equal_strata);
      dump1(f, "big_rho_equal_across_time", equal_time);
      dump1(f, "use_binary_delta", use_binary_delta);
      dump1(f, "use_binary_tau", use_binary_tau);
      dump1(f, "baseline_delta", baseline_delta);
      dump(f, "baseline_tau", baseline_tau, ns * transitions);
      dump1(f, "binary_delta", binary_delta);
      dump(f, "binary_tau", binary_tau, ns * transitions);
      dump(f, "delta_start", delta_start, nd);
      dump(f, "tau_start", tau_start, ntau);
      dump(f, "big_rho_start", big_rho_start, nr);
      dump(f, "delta_beta_start", delta_beta_start, ndb);
      dump(f, "tau_beta_start", tau_beta_start, ntb);
      dump1(f, "random_starts", random_starts);
      dump(f, "delta_restrictions", delta_restrictions, nd);
      dump(f, "tau_restrictions", tau_restrictions, ntau);
      dump(f, "big_rho_restrictions", big_rho_restrictions, nr);
      dump1(f, "seed", seed);
      dump1(f, "beta_prior_strength", beta_prior_strength);
      dump1(f, "maxiter", maxiter);
      dump1(f, "criterion", criterion);
      dump1(f, "cores", cores);
      dump1(f, "skip_beta_tests", skip_beta_tests);
      dump1(f, "tests_allocated", static_cast<int32_t>(test_status != nullptr));
      dump1(f, "message_length", message_length);
      std::fclose(f);
    }
  }
  if (failed(error_flag, message_length, message_codes)) return;
  failed(error_flag, message_length, message_codes, "ZOQ_STANDIN_NOTE");

  const double beta_value = std::atof(setting("beta", "0.5").c_str());
  for (int64_t i = 0; i < nd; ++i) delta[i] = delta_start[i];
  for (int64_t i = 0; i < ntau; ++i) tau[i] = tau_start[i];
  for (int64_t i = 0; i < nr; ++i) {
    if (random_starts) big_rho_start[i] = 0.5;
    big_rho[i] = big_rho_start[i];
  }
  for (int64_t i = 0; i < ndb; ++i) delta_beta[i] = beta_value;
  for (int64_t i = 0; i < ntb; ++i) tau_beta[i] = -beta_value;
  history(maxiter, converged, iterations, llvec, madvec);
  // Null: the caller wants no posteriors.
  for (int64_t i = 0; post_cls_sta != nullptr && i < int64_t{nkase} * ns * nt; ++i)
    post_cls_sta[i] = 1.0 / ns;
  *loglik = -100;
  *overflow = 0;
  *apparent_df = 7;
  *fit_stats_valid = ncov == 0 && setting("fit_valid", "1") == "1" ? 0xFF : 0;
  *g2 = saturated(12.5, saturated_mode);
  *aic = saturated(40, saturated_mode);
  *bic = saturated(50, saturated_mode);
  saturated_outputs(saturated_mode, cat_loglik, cat_g2, cat_df);
  for (int32_t i = 0; i < 5; ++i) n_params_counts[i] = 10 + i;
  covariate_tests(test_loglik, test_g2, test_p, test_status, test_seed, ncov_delta);
}

