// A latent class problem laid out as a procedure module lays it out for runzab: every input and
// output as a flat column-major array of its own, outputs preset to recognisable values, and one
// call through the C interface.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/api/zoqcore.h"

namespace zoq::apitest {

// Preset written into every double output before the call, so a test can tell a value runzab wrote
// from one it left alone; the integer outputs use 777 and the flags 0x55 for the same purpose.
inline constexpr double kUntouched = 12345.0;  // caller's preset of the double outputs

// Each field matches one runzab argument; a test sets the inputs and then calls run(), which sizes
// and presets everything in shape() before call() hands the buffers over.
struct zab_problem {
  // Inputs.
  int32_t nci = 0, nrcmax = 0, nkase = 0, ncov = 0, nstr = 1, nc = 2, nstarts = 1, seed = 1,
          seed_draws = 0, maxiter = 2000, cores = 1;
  // y holds nkase by nci answers column-major, case i of item j at i + nkase * (j - 1); cov is
  // laid out the same way, nkase by ncov.
  std::vector<int32_t> nrc, y, strata, clusters;
  std::vector<double> cov, freq, weight;
  uint8_t has_missing = 0, use_freq = 0, use_weight = 0, rho_equal_across_strata = 0,
          use_binary_gamma = 0, random_starts = 0, skip_beta_tests = 0, weight_option = 0,
          no_class_sort = 0;
  // Passed by address rather than by value, so runzab may overwrite them and a test can read them
  // back.
  int32_t baseline_gamma = 1, binary_gamma = 0;
  int32_t saturated = 0;  // ZOQCORE_SATURATED_*; with GIVEN, cat_loglik, cat_g2, cat_df set first
  std::vector<double> gamma_start, rho_start, beta_start;
  std::vector<int32_t> gamma_restrictions, rho_restrictions;
  double beta_prior_strength = 0.0, gamma_prior_strength = 0.0, rho_prior_strength = 0.0;
  double criterion = 1e-8;
  bool history = true;  // false: no llvec and madvec passed
  int32_t message_length = 3001;
  int32_t ncovb_offset = 0;  // added to the order of the covb blocks the model needs

  // Outputs.
  std::vector<double> gamma, rho, beta, gamma_se, rho_se, beta_se, covb, start_loglik,
      start_gamma, llvec, madvec, post_cls, test_loglik, test_g2, test_p;
  // Preset to 777 in shape(), so cells runzab never writes still show 777.
  std::vector<int32_t> start_seeds, class_draws, n_params_counts, test_status, test_seed,
      message_codes;
  // error_flag starts at 0, and run() reports success only while it stays 0.
  uint8_t se_valid = 0x55, info_matrix_singular = 0x55, converged = 0x55, overflow = 0x55,
          fit_stats_valid = 0x55, error_flag = 0;
  int32_t iterations = 777, apparent_df = 777, cat_df = 777, nclusters = 777;
  double best_fit_percent = kUntouched, loglik = kUntouched, g2 = kUntouched, aic = kUntouched,
         bic = kUntouched, caic = kUntouched, abic = kUntouched, entropy_raw = kUntouched,
         entropy = kUntouched, mean_deff = kUntouched, cat_loglik = kUntouched,
         cat_g2 = kUntouched, cluster_size_min = kUntouched, cluster_size_max = kUntouched;

  // Order of one stratum's covb block: ncov + 1 coefficients with binary gamma, otherwise ncov + 1
  // for each class but one. For example ncov = 1 gives 2 when nc = 2 and 4 when nc = 3.
  int32_t ncovb() const {
    return (use_binary_gamma ? ncov + 1 : (ncov + 1) * (nc - 1)) + ncovb_offset;
  }
  size_t n_gamma() const { return size_t(nc) * nstr; }
  size_t n_rho() const { return size_t(nci) * nc * nrcmax * nstr; }
  size_t n_beta() const { return size_t(ncov + 1) * nc * nstr; }
  // Cell of rho(j, c, k, g), all 1-based.
  size_t ri(int j, int c, int k, int g = 1) const {
    // Column-major over (nci, nc, nrcmax, nstr). For example, with nci = 4, nc = 2 and nrcmax = 3,
    // ri(2, 1, 3) = 1 + 4 * (0 + 2 * 2) = 17.
    return size_t(j - 1) + size_t(nci) * (size_t(c - 1) + size_t(nc) * (size_t(k - 1) + size_t(nrcmax) * size_t(g - 1)));
  }

  // Default starts, free restrictions and preset outputs for the current sizes.
  void shape() {
    // Inputs are filled only when empty, so anything a test set before run() is kept.
    if (strata.empty()) strata.assign(size_t(nkase), 1);
    if (clusters.empty()) clusters.assign(size_t(nkase), 0);
    if (freq.empty()) freq.assign(size_t(nkase), 1.0);
    if (weight.empty()) weight.assign(size_t(nkase), 1.0);
    if (gamma_start.empty()) gamma_start.assign(n_gamma(), 1.0 / nc);
    if (rho_start.empty()) {
      rho_start.assign(n_rho(), 0.0);
      for (int g = 1; g <= nstr; ++g)
        for (int j = 1; j <= nci; ++j)
          for (int c = 1; c <= nc; ++c) {
            const int n = nrc[size_t(j - 1)];
            double sum = 0.0;
            // Uneven but deterministic starts from 1 to 3.5, then normalised over the item's own
            // categories; cells above nrc stay 0. For example j = 1, c = 1 gives 2.0 and 3.25, so
            // 0.381 and 0.619 for a 2-category item.
            for (int k = 1; k <= n; ++k) sum += rho_start[ri(j, c, k, g)] = 1.0 + ((j * 7 + c * 3 + k * 5) % 11) / 4.0;
            for (int k = 1; k <= n; ++k) rho_start[ri(j, c, k, g)] /= sum;
          }
    }
    if (beta_start.empty()) beta_start.assign(n_beta(), 0.0);
    if (gamma_restrictions.empty()) gamma_restrictions.assign(n_gamma(), 1);
    if (rho_restrictions.empty()) rho_restrictions.assign(n_rho(), 1);
    // Unlike the inputs, every output is reset on each shape(), so a second run() again starts
    // from the presets.
    gamma.assign(n_gamma(), kUntouched);
    rho.assign(n_rho(), kUntouched);
    beta.assign(n_beta(), kUntouched);
    gamma_se.assign(n_gamma(), kUntouched);
    rho_se.assign(n_rho(), kUntouched);
    beta_se.assign(n_beta(), kUntouched);
    // One ncovb() by ncovb() block for each stratum.
    covb.assign(size_t(nstr) * ncovb() * ncovb(), kUntouched);
    start_seeds.assign(size_t(nstarts), 777);
    start_loglik.assign(size_t(nstarts), kUntouched);
    start_gamma.assign(size_t(nstarts) * n_gamma(), kUntouched);
    // With history off these are empty and call() passes null pointers in their place.
    llvec.assign(history ? size_t(maxiter) : 0, kUntouched);
    madvec.assign(history ? size_t(maxiter) : 0, kUntouched);
    post_cls.assign(size_t(nkase) * nc, kUntouched);
    class_draws.assign(size_t(nkase) * 20, 777);
    n_params_counts.assign(5, 777);
    test_loglik.assign(size_t(ncov), kUntouched);
    test_g2.assign(size_t(ncov), kUntouched);
    test_p.assign(size_t(ncov), kUntouched);
    test_status.assign(size_t(ncov), 0);
    test_seed.assign(size_t(ncov), 777);
    // Filled with 32 (a space), so message() returns the whole buffer of spaces if runzab writes
    // no terminating 0.
    message_codes.assign(size_t(message_length), 32);
  }

  void call() {
    const int32_t version[3] = {ZOQCORE_INTERFACE_VERSION_MAJOR, ZOQCORE_INTERFACE_VERSION_MINOR,
                               ZOQCORE_INTERFACE_VERSION_PATCH};
    // The argument order must follow runzab's declaration. Every data() pointer relies on shape()
    // having sized the vector for the current sizes, so call() alone after changing nkase, nc or
    // ncov hands over buffers of the wrong size.
    runzab(version, nci, nrc.data(), nrcmax, nkase, ncov, nstr, y.data(), has_missing, use_freq,
           use_weight, strata.data(), clusters.data(), cov.data(), freq.data(), weight.data(), nc,
           rho_equal_across_strata, use_binary_gamma, &baseline_gamma, &binary_gamma,
           gamma_start.data(), rho_start.data(), beta_start.data(), gamma.data(), rho.data(),
           beta.data(), &se_valid, &info_matrix_singular, gamma_se.data(), rho_se.data(),
           beta_se.data(), ncovb(), covb.data(), random_starts, gamma_restrictions.data(),
           rho_restrictions.data(), nstarts, seed, seed_draws, start_seeds.data(),
           start_loglik.data(), start_gamma.data(), &best_fit_percent, beta_prior_strength,
           gamma_prior_strength, rho_prior_strength, maxiter, criterion, cores, &converged,
           &iterations, history ? llvec.data() : nullptr, history ? madvec.data() : nullptr, post_cls.data(), class_draws.data(), &loglik,
           &overflow, &apparent_df, &fit_stats_valid, &g2, &aic, &bic, &caic, &abic, &entropy_raw,
           &entropy, &mean_deff, &cat_loglik, &cat_g2, &cat_df, n_params_counts.data(), &nclusters,
           &cluster_size_min, &cluster_size_max, skip_beta_tests, weight_option, no_class_sort,
           saturated, test_loglik.data(), test_g2.data(), test_p.data(), test_status.data(), test_seed.data(),
           &error_flag,
           message_length, message_codes.data());
  }

  // shape() and call(); whether the call succeeded.
  bool run() {
    shape();
    call();
    return error_flag == 0;
  }

  // The text handed back, up to the terminating 0.
  std::string message() const {
    std::string s;
    for (int32_t c : message_codes) {
      if (c == 0) break;
      // Only the low byte of each code is kept.
      s.push_back(static_cast<char>(c & 0xFF));
    }
    return s;
  }
};

}  // namespace zoq::apitest
