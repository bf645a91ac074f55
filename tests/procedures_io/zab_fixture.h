/*
 * Builds the records of a zab step, opt, data, arrays, res and buffers. Their pointers refer to
 * vectors owned by the fixture, so they stay valid only while the fixture is neither copied nor
 * moved. Array sizes follow from the constructor arguments: classes times groups for gamma,
 * covariates plus one times classes times groups for beta, and items times classes times largest
 * category count times groups for rho. Most values are formulas of the index. option_record_ptrs
 * must be called from inside a host step body to fill the data set descriptors.
 */
#pragma once
// The working records of a ZAB step as the run leaves them after the library call: counts, names
// and per-group arrays filled with distinct, recognisable values, so a listing or an output data
// set shows where each value went.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "procedures/zab/zab_records.h"
#include "tests/procedures_io/harness.h"

namespace zoq::testing {

struct zab_fixture {
  // Copies of the constructor's classes, groups, covariates, rows and starts.
  int32_t nc, nstr, ncov, nkase, nstarts;
  // Owns the array that data.categories points into.
  std::vector<int32_t> categories;

  zab::option_record opt;
  zab::model_settings settings;
  zab::analysis_data data;
  zab::zab_arrays arrays;
  zab::zab_results res;
  zab::result_buffers buffers;

  zab_fixture(int32_t classes, int32_t groups, std::vector<int32_t> cats, int32_t covariates,
              int32_t rows, int32_t starts = 1)
      : nc(classes),
        nstr(groups),
        ncov(covariates),
        nkase(rows),
        nstarts(starts),
        categories(std::move(cats)) {
    const int32_t nci = static_cast<int32_t>(categories.size());
    // Largest category count, never below 1; categories {2, 3, 2} give 3.
    int32_t nrcmax = 1;
    for (int32_t c : categories) nrcmax = c > nrcmax ? c : nrcmax;
    data.nitems = nci;
    data.categories = categories.data();
    data.nrcmax = nrcmax;
    data.ncov = ncov;
    data.nstr = nstr;
    data.nkase = nkase;
    // Each row is its own pattern, and freq gives each a weight of 1.
    data.npatterns = nkase;
    // With ncov 2 and nc 3 this is (2 + 1) * 2 = 6; with no covariates and nc 3 it is 2.
    data.ncovb = ncov > 0 ? (ncov + 1) * (nc - 1) : nc - 1;
    freq.assign(nkase, 1.0);
    data.freq = freq.data();

    opt.nobs = nkase;
    opt.maxiter = 50;
    opt.criterion = 1e-6;
    item_names = names("U", nci);
    cov_names = names("X", ncov);
    group_names = names("GRP", nstr);
    opt.item_names = item_names.data();
    opt.cov_names = cov_names.data();
    opt.group_names = group_names.data();
    settings.nstarts = nstarts;

    // Example: nc 2, nstr 1, ncov 1, categories {2, 2} give g = 2, b = 2 * 2 * 1 = 4 and r = 2 * 2
    // * 2 * 1 = 8.
    const int64_t g = int64_t{nc} * nstr, b = int64_t{ncov + 1} * nc * nstr,
                  r = int64_t{nci} * nc * nrcmax * nstr;
    fill(gamma_start, g, [&](int64_t i) { return 1.0 / nc + 0.0 * i; });
    // With nc 2 and two groups this gives 0.1, 0.5, 0.11, 0.51, so class and group can be read off
    // each value.
    fill(gamma, g, [&](int64_t i) { return 0.1 + 0.8 * (i % nc) / nc + 0.01 * (i / nc); });
    fill(gamma_se, g, [](int64_t i) { return 0.01 + 0.001 * i; });
    gamma_codes.assign(g, 1);
    fill(beta_start, b, [](int64_t) { return 0.0; });
    fill(beta, b, [](int64_t i) { return -1.0 + 0.25 * i; });
    fill(beta_se, b, [](int64_t i) { return 0.1 + 0.01 * i; });
    // Derived from beta and beta_se, so these fills must follow theirs; at i = 0 beta is -1 and se
    // 0.1, giving bounds exp(-1.196) and exp(-0.804).
    fill(odds, b, [&](int64_t i) { return std::exp(beta[i]); });
    fill(lower, b, [&](int64_t i) { return std::exp(beta[i] - 1.96 * beta_se[i]); });
    fill(upper, b, [&](int64_t i) { return std::exp(beta[i] + 1.96 * beta_se[i]); });
    too_large.assign(b, 0);
    fill(rho_start, r, [](int64_t i) { return 0.5 + 0.001 * i; });
    fill(rho, r, [](int64_t i) { return 0.001 * i; });
    fill(rho_se, r, [](int64_t i) { return 0.0001 * i; });
    rho_codes.assign(r, 1);
    const int64_t m = data.ncovb;
    // One m by m block per group.
    fill(covb, nstr * m * m, [](int64_t i) { return 0.5 * i; });
    arrays.gamma_start = gamma_start.data();
    arrays.gamma = gamma.data();
    arrays.gamma_se = gamma_se.data();
    arrays.gamma_restrictions = gamma_codes.data();
    arrays.beta_start = beta_start.data();
    arrays.beta = beta.data();
    arrays.beta_se = beta_se.data();
    arrays.odds_ratio = odds.data();
    arrays.odds_lower = lower.data();
    arrays.odds_upper = upper.data();
    arrays.upper_too_large = too_large.data();
    arrays.rho_start = rho_start.data();
    arrays.rho = rho.data();
    arrays.rho_se = rho_se.data();
    arrays.rho_restrictions = rho_codes.data();
    arrays.covb = covb.data();

    res.se_valid = 1;
    res.converged = 1;
    res.iterations = 3;
    // Sized by maxiter, 50, while iterations reports 3.
    fill(llvec, opt.maxiter, [](int64_t i) { return -500.0 + 10.0 * i; });
    fill(madvec, opt.maxiter, [](int64_t i) { return 0.5 / (1 + i); });
    res.llvec = llvec.data();
    res.madvec = madvec.data();
    res.loglik = -480.125;
    res.apparent_df = 7;
    res.df = 7;
    // Fit statistics are marked valid only when there are no covariates.
    res.fit_stats_valid = ncov == 0;
    res.g2 = 12.5;
    res.aic = 40.25;
    res.bic = 75.5;
    res.caic = 90.75;
    res.abic = 50.0;
    res.entropy_raw = 1.5;
    res.entropy = 0.8125;
    res.mean_deff = -999.0;
    res.cat_loglik = -470.5;
    res.cat_g2 = 3.25;
    res.cat_df = 2;
    res.n_rho_params = 11;
    res.n_gamma_params = 2;
    fill(test_loglik, ncov, [](int64_t i) { return -490.0 - i; });
    fill(test_g2, ncov, [](int64_t i) { return 4.0 + i; });
    fill(test_p, ncov, [](int64_t i) { return 0.04 + 0.01 * i; });
    test_status.assign(ncov, 0);
    // With no covariates the test arrays stay empty and their pointers are null.
    res.test_loglik = ncov ? test_loglik.data() : nullptr;
    res.test_g2 = ncov ? test_g2.data() : nullptr;
    res.test_p = ncov ? test_p.data() : nullptr;
    res.test_status = ncov ? test_status.data() : nullptr;
    fill(start_loglik, nstarts, [](int64_t i) { return -480.125 - 2.5 * i; });
    start_seeds.resize(nstarts);
    for (int32_t s = 0; s < nstarts; ++s) start_seeds[s] = 1000 + 7 * s;
    fill(start_gamma, int64_t{nstarts} * nc * nstr, [](int64_t i) { return 0.01 * (i + 1); });
    res.start_seeds = start_seeds.data();
    res.start_loglik = start_loglik.data();
    res.start_gamma = start_gamma.data();
    // For example, 4 starts give 25 percent.
    res.best_fit_percent = 100.0 / nstarts;

    // Laid out as the library hands them back: row r, class (draw) c at r + nkase * c.
    fill(posterior, int64_t{nkase} * nc,
         [&](int64_t i) { return (1.0 + i / nkase) / (nc * (nc + 1) / 2.0); });
    // Same layout as posterior, with zab::kDraws columns; the value cycles through classes 1 to nc
    // as r * kDraws + d rises.
    draws.assign(int64_t{nkase} * zab::kDraws, 0);
    for (int64_t r = 0; r < nkase; ++r)
      for (int64_t d = 0; d < zab::kDraws; ++d)
        draws[static_cast<size_t>(r + nkase * d)] = static_cast<int32_t>(1 + (r * zab::kDraws + d) % nc);
    buffers.posterior = posterior.data();
    buffers.draws = draws.data();
  }

  // Takes the step's data set descriptors from the option context of the harness grammar.
  static void option_record_ptrs(zab_fixture& f, const host_options* o, const host_services& host) {
    // Only the descriptors are set here; the other opt fields keep what the constructor gave them.
    f.opt.options = o;
    f.opt.data = host.option_pointer(o, kData);
    f.opt.outpost = host.option_pointer(o, kOutpost);
    f.opt.outest = host.option_pointer(o, kOutest);
    f.opt.outparam = host.option_pointer(o, kOutparam);
    f.opt.outstderr = host.option_pointer(o, kOutstderr);
    f.opt.outseeds = host.option_pointer(o, kOutseeds);
    f.opt.outcovb = host.option_pointer(o, kOutcovb);
  }

  // Copies the name into entry i of a 12-character name field.
  static void set_name(std::vector<char>& field, int32_t i, const std::string& name) {
    // The entry is blanked first, so shorter names end in spaces; longer names are cut at 12
    // characters.
    std::memset(field.data() + 12 * i, ' ', 12);
    std::memcpy(field.data() + 12 * i, name.data(), name.size() < 12 ? name.size() : 12);
  }

  std::vector<char> item_names, cov_names, group_names;
  std::vector<double> freq, gamma_start, gamma, gamma_se, beta_start, beta, beta_se, odds, lower,
      upper, rho_start, rho, rho_se, covb, llvec, madvec, test_loglik, test_g2, test_p,
      start_loglik, start_gamma, posterior;
  std::vector<int32_t> gamma_codes, rho_codes, test_status, start_seeds, draws;
  std::vector<uint8_t> too_large;

 private:
  template <class F>
  static void fill(std::vector<double>& v, int64_t n, F f) {
    // A zero or negative n leaves the vector empty and the loop does not run.
    v.resize(static_cast<size_t>(n > 0 ? n : 0));
    for (int64_t i = 0; i < n; ++i) v[i] = f(i);
  }
  static std::vector<char> names(const std::string& stem, int32_t n) {
    // At least one blank entry is allocated, so the field has storage even when n is 0, as
    // cov_names has with no covariates.
    std::vector<char> field(12 * static_cast<size_t>(n > 0 ? n : 1), ' ');
    for (int32_t i = 0; i < n; ++i) set_name(field, i, stem + std::to_string(i + 1));
    return field;
  }
};

}  // namespace zoq::testing
