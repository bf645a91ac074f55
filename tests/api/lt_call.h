// runzoq called through its C interface with flat column-major arrays, as the latent
// transition procedure calls it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "core/api/zoqcore.h"
#include "tests/estimation/reference_em.h"

namespace zoq::emtest {

// Sentinels written into the outputs before each call, so a value still equal to one of these
// after run() shows that runzoq never wrote it.
inline constexpr double kUntouched = -777.0;
inline constexpr int32_t kUntouchedInt = -77;
inline constexpr uint8_t kUntouchedByte = 0xAB;

// One call of runzoq: inputs with the procedure's defaults, outputs pre-filled with values that
// show whether the call wrote them.
struct lt_call {
  // With these defaults an empty call has one time point, one stratum and one class.
  int32_t ni = 0, nrsmax = 0, nkase = 0, nt = 1, ncov_delta = 0, ncov_tau = 0, nstr = 1, ns = 1;
  std::vector<int32_t> nrs, y, strata;
  std::vector<double> cov, freq;
  uint8_t has_missing = 0, use_freq = 0, eq_strata = 0, eq_time = 0;
  uint8_t use_binary_delta = 0, use_binary_tau = 0;
  int32_t baseline_delta = 1, binary_delta = 1;
  std::vector<int32_t> baseline_tau, binary_tau;
  std::vector<double> delta_start, tau_start, big_rho_start, delta_beta_start, tau_beta_start;
  uint8_t random_starts = 0;
  std::vector<int32_t> delta_codes, tau_codes, big_rho_codes;
  int32_t seed = 0;
  double strength = 0.0;
  int32_t maxiter = 3000;
  double criterion = 1e-9;
  int32_t cores = 1;
  uint8_t skip_tests = 0;
  int32_t saturated = 0;  // ZOQCORE_SATURATED_*; with GIVEN, cat_loglik, cat_g2, cat_df set first
  int32_t message_length = 3001;
  bool want_post = true;  // else a null post_cls_sta

  std::vector<double> delta, tau, big_rho, delta_beta, tau_beta, llvec, madvec, post;
  std::vector<double> test_loglik, test_g2, test_p;
  std::vector<int32_t> n_params, test_status, test_seed, codes;
  uint8_t converged = kUntouchedByte, overflow = kUntouchedByte, fit_stats_valid = kUntouchedByte;
  // error_flag starts at 0 rather than at a sentinel.
  uint8_t error_flag = 0;
  int32_t iterations = kUntouchedInt, apparent_df = kUntouchedInt, cat_df = kUntouchedInt;
  double loglik = kUntouched, g2 = kUntouched, aic = kUntouched, bic = kUntouched;
  double cat_loglik = kUntouched, cat_g2 = kUntouched;

  // Transitions are time points minus one, clamped at 0 so that nt of 0 yields no negative sizes;
  // for example, nt = 3 gives 2.
  int64_t transitions() const { return std::max(nt - 1, 0); }
  // Delta covariates count once and tau covariates once per transition: ncov_delta 2, ncov_tau 1
  // and nt 3 give 2 + 2 = 4 columns.
  int64_t ncov_columns() const { return ncov_delta + transitions() * ncov_tau; }
  size_t n_delta() const { return static_cast<size_t>(ns * nstr); }
  // One ns-by-ns block per transition and stratum: ns 2, nt 3 and nstr 1 give 2·2·2·1 = 8 entries.
  size_t n_tau() const { return static_cast<size_t>(ns * ns * transitions() * nstr); }
  size_t n_big_rho() const { return static_cast<size_t>(ni * ns * nrsmax * nt * nstr); }

  // Defaults for everything a test has not set: free codes, zero coefficients, reference 1.
  void complete() {
    // Only empty vectors are filled, so anything a test has already set is kept as it stands,
    // whatever its size.
    auto fill = [](auto& v, size_t n, auto value) {
      if (v.empty()) v.assign(n, value);
    };
    fill(delta_codes, n_delta(), 1);
    fill(tau_codes, n_tau(), 1);
    fill(big_rho_codes, n_big_rho(), 1);
    fill(baseline_tau, static_cast<size_t>(ns * transitions()), 1);
    fill(binary_tau, static_cast<size_t>(ns * transitions()), 1);
    // Each class and stratum gets ncov + 1 coefficient slots, and each of them starts at 0.
    fill(delta_beta_start, static_cast<size_t>((ncov_delta + 1) * ns * nstr), 0.0);
    fill(tau_beta_start, static_cast<size_t>((ncov_tau + 1) * ns * ns * transitions() * nstr), 0.0);
    // Every case falls in stratum 1 unless the test gave strata.
    fill(strata, static_cast<size_t>(nkase), 1);
  }

  // complete() must come first because the output sizes below read the fields it fills; every
  // output is reassigned, so a second run() starts again from the sentinels.
  void run() {
    complete();
    // A negative size becomes an empty vector.
    const auto out = [](std::vector<double>& v, int64_t n) {
      v.assign(static_cast<size_t>(std::max<int64_t>(n, 0)), kUntouched);
    };
    out(delta, n_delta());
    out(tau, n_tau());
    out(big_rho, n_big_rho());
    out(delta_beta, (ncov_delta + 1) * ns * nstr);
    out(tau_beta, (ncov_tau + 1) * ns * ns * transitions() * nstr);
    out(llvec, maxiter);
    out(madvec, maxiter);
    // Widening nkase to int64 before the products keeps the multiplication in 64 bits.
    out(post, int64_t{nkase} * ns * nt);
    out(test_loglik, ncov_delta);
    out(test_g2, ncov_delta);
    out(test_p, ncov_delta);
    // test_status starts at 0, while test_seed and n_params start at the integer sentinel.
    test_status.assign(static_cast<size_t>(ncov_delta), 0);
    test_seed.assign(static_cast<size_t>(ncov_delta), kUntouchedInt);
    n_params.assign(5, kUntouchedInt);
    // The message buffer is filled with 32 and has at least one slot, even when message_length is
    // 0 or negative.
    codes.assign(static_cast<size_t>(std::max(message_length, 1)), 32);
    const int32_t version[3] = {ZOQCORE_INTERFACE_VERSION_MAJOR, ZOQCORE_INTERFACE_VERSION_MINOR,
                               ZOQCORE_INTERFACE_VERSION_PATCH};
    // The five null arguments after tau_beta are outputs this wrapper never asks for; post is
    // passed as null when want_post is false, and scalar results arrive through the addresses
    // given.
    runzoq(version, ni, nrs.data(), nrsmax, nkase, nt, ncov_delta, ncov_tau, nstr, y.data(),
           has_missing, use_freq, strata.data(), cov.data(), freq.data(), ns, eq_strata, eq_time,
           use_binary_delta, use_binary_tau, baseline_delta, baseline_tau.data(), binary_delta,
           binary_tau.data(), delta_start.data(), tau_start.data(), big_rho_start.data(),
           delta_beta_start.data(), tau_beta_start.data(), delta.data(), tau.data(), big_rho.data(),
           delta_beta.data(), tau_beta.data(), nullptr, nullptr, nullptr, nullptr, nullptr,
           random_starts, delta_codes.data(), tau_codes.data(), big_rho_codes.data(), seed,
           strength, maxiter, criterion, cores, &converged, &iterations, llvec.data(),
           madvec.data(), want_post ? post.data() : nullptr, &loglik, &overflow, &apparent_df, &fit_stats_valid, &g2,
           &aic, &bic, &cat_loglik, &cat_g2, &cat_df, n_params.data(), skip_tests,
           saturated, test_loglik.data(), test_g2.data(), test_p.data(), test_status.data(), test_seed.data(),
           &error_flag,
           message_length, codes.data());
  }

  // The error text up to its terminating 0.
  std::string text() const {
    // Each code up to the first 0 is read and only its low byte is kept; with no 0 present, the
    // whole buffer, including any unwritten 32s, comes back.
    std::string s;
    for (int32_t c : codes) {
      if (c == 0) break;
      s.push_back(static_cast<char>(c & 0xFF));
    }
    return s;
  }
};

// The call for a reference problem with one class, from the given starting values.
inline lt_call call_for(const ref_problem& m, const ref_params& start) {
  // Only sizes, data and starts are taken from the problem, so maxiter, criterion and the codes
  // keep their lt_call defaults.
  lt_call c;
  c.ni = m.ni;
  c.nrs = m.nrs;
  c.nrsmax = m.nrsmax();
  c.nkase = m.nkase;
  c.nt = m.nt;
  c.nstr = m.nstr;
  c.ns = m.ns;
  c.y = m.y;
  c.strata = m.group;
  // has_missing is set as soon as any entry of y is 0.
  c.has_missing = std::count(m.y.begin(), m.y.end(), 0) > 0 ? 1 : 0;
  // True flags are passed as 0xFF and false ones as 0.
  c.eq_strata = m.brho_eq_groups ? 0xFF : 0;
  c.eq_time = m.brho_eq_time ? 0xFF : 0;
  c.delta_start = start.delta;
  c.tau_start = start.tau;
  c.big_rho_start = start.brho;
  return c;
}

}  // namespace zoq::emtest
