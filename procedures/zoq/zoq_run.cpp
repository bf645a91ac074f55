// One step of PROC ZOQ: options, data, starting values and restrictions, the call into zoqcore,
// diagnostics, listing and output data sets.
#include <cmath>

#include "core/api/zoqcore.h"
#include "procedures/common/messages.h"
#include "procedures/zoq/zoq_host.h"
#include "procedures/zoq/zoq_output.h"
#include "procedures/zoq/zoq_procedure.h"

namespace zoq::zoq_proc {
namespace {

uint8_t flag(bool b) { return b ? 1 : 0; }

void test_warnings(const analysis_data& ad, const run_results& res) {
  for (int32_t i = 1; i <= ad.ncov1; ++i) {
    switch (res.test_status[i - 1]) {
      case -1:
        proc::warn_test_problem(i);
        proc::warn_sparse_data();
        break;
      case 1:
        proc::warn_test_problem(i);
        break;
      case 2:
        log("%2zSignificance test %d did not converge.", {iv(i)});
        log("%7h          Consider increasing the maximum number of iterations via the MAXITER statement.");
        break;
      default:
        break;
    }
  }
}

}  // namespace

void zoq_procedure_main() {
  const host_options* options = proc::parse_statements(zoq_grammar());
  proc::library_handoff* handoff = proc::begin_handoff();
  proc::write_banner("ZOQ");

  option_record opt;
  model_settings ms;
  analysis_data ad;
  result_buffers rb;
  int32_t nclass = 1, ns = 0;
  read_zoq_options(options, opt, ms, ad, nclass, ns, rb);
  read_zoq_data(opt, ad);
  {
    // Item i of time t is column (t - 1) ni + i; equal across times, the times share a pool.
    auto* pool = allocate<int32_t>(int64_t{ad.ni} * ad.nt);
    for (int32_t q = 0; q < ad.ni * ad.nt; ++q)
      pool[q] = ms.big_rho_equal_across_time ? q % ad.ni : q;
    proc::answered_items answered;
    answered.answers = ad.items;
    answered.rows = ad.nkase;
    answered.columns = ad.ni * ad.nt;
    if (opt.groups_given && !ms.big_rho_equal_across_strata) {
      answered.groups = ad.groups;
      answered.ngroups = ad.nstr;
    }
    answered.pool = pool;
    answered.data = opt.data;
    answered.variables = opt.read_list;  // the items come first, in ITEMS order
    proc::stop_unless_items_answered(answered);
  }

  parameter_arrays p = build_parameter_arrays(ad, ns);
  if (opt.start_given) {
    opt.start_mode = proc::kReadStart;
    read_zoq_start_file(opt, ad, nclass, ns);
    place_start_values(opt, ad, ns, p);
  }
  if (opt.restrict_given) {
    opt.start_mode = proc::kReadRestrict;
    read_zoq_start_file(opt, ad, nclass, ns);
    place_restrictions(opt, ad, ns, p);
  }

  // Flat subject-level arrays, subject index fastest.
  const int32_t nkase = ad.nkase, nt = ad.nt, ni = ad.ni;
  const int32_t nitems = ad.items_per_row(), ncov = ad.ncov_total();
  auto* y = allocate<int32_t>(int64_t{nkase} * nitems);
  auto* cov = allocate<double>(int64_t{nkase} * ncov);
  auto* strata = allocate<int32_t>(nkase);
  auto* freq = allocate<double>(nkase);
  for (int32_t n = 0; n < nkase; ++n) {
    for (int32_t q = 0; q < nitems; ++q)
      y[n + int64_t{nkase} * q] = ad.items[int64_t{n} * nitems + q];
    for (int32_t c = 0; c < ncov; ++c)
      cov[n + int64_t{nkase} * c] = ad.covariates[int64_t{n} * ncov + c];
    strata[n] = ad.groups[n];
    freq[n] = ad.freq[n];
  }

  run_results res;
  const int32_t maxiter = opt.maxiter;
  const int64_t history = maxiter > 0 ? maxiter : 1;
  res.llvec = allocate<double>(history);
  res.madvec = allocate<double>(history);
  res.post_cls_sta = allocate<double>(int64_t{nkase} * ns * nt);
  if (ad.ncov1 > 0) {
    res.test_loglik = allocate<double>(ad.ncov1);
    res.test_g2 = allocate<double>(ad.ncov1);
    res.test_p = allocate<double>(ad.ncov1);
    res.test_status = allocate<int32_t>(ad.ncov1);
    res.test_seed = allocate<int32_t>(ad.ncov1);
  }
  auto* spare_delta = allocate<double>(p.n_delta);
  auto* spare_tau = allocate<double>(p.n_tau);
  auto* spare_rho = allocate<double>(p.n_rho);
  auto* spare_delta_beta = allocate<double>(p.n_delta_beta);
  auto* spare_tau_beta = allocate<double>(p.n_tau_beta);

  proc::check_library_version(*handoff,
                              "%1zThe computational library has an incorrect version number.");

  uint8_t converged = 0, overflow = 0, fit_stats_valid = 0;
  runzoq(handoff->version, ni, ad.nrs, ad.nrsmax, nkase, nt, ad.ncov1, ad.ncov2, ad.nstr, y,
         flag(ad.has_missing), flag(ad.use_freq), strata, cov, freq, ns,
         flag(ms.big_rho_equal_across_strata), flag(ms.big_rho_equal_across_time),
         flag(ms.use_binary_delta), flag(ms.use_binary_tau), ms.baseline_delta, ms.baseline_tau,
         ms.binary_delta, ms.binary_tau, p.delta_start, p.tau_start, p.rho_start,
         p.delta_beta_start, p.tau_beta_start, p.delta, p.tau, p.rho, p.delta_beta, p.tau_beta,
         spare_delta, spare_tau, spare_rho, spare_delta_beta, spare_tau_beta,
         flag(ms.random_starts), p.delta_restrictions, p.tau_restrictions, p.rho_restrictions,
         ms.seed, ms.beta_prior, maxiter, opt.criterion, opt.cores, &converged, &res.iterations,
         res.llvec, res.madvec, res.post_cls_sta, &res.loglik, &overflow, &res.apparent_df,
         &fit_stats_valid, &res.g2, &res.aic, &res.bic, &res.cat_loglik, &res.cat_g2,
         &res.cat_df, res.n_params_counts, flag(opt.nobetatest), res.test_loglik, res.test_g2,
         res.test_p, res.test_status, res.test_seed, &handoff->error_flag, proc::kMessageLength,
         handoff->message_codes);
  proc::finish_library_call(*handoff);
  res.converged = converged != 0;
  res.overflow = overflow != 0;
  res.fit_stats_valid = fit_stats_valid != 0;

  test_warnings(ad, res);
  if (ad.ncov1 == 0 && ad.ncov2 == 0 && !res.fit_stats_valid) proc::warn_saturated_model();
  // The listing reports a fit that did not converge; without a listing the log still must.
  if (opt.noprint && !res.converged) log("%2z The model did not converge.");

  const int64_t block = int64_t{ns} * nt;
  for (int32_t n = 0; n < nkase; ++n)
    for (int32_t t = 1; t <= nt; ++t)
      for (int32_t s = 1; s <= ns; ++s)
        rb.posterior[n * block + (t - 1) * ns + (s - 1)] =
            res.post_cls_sta[n + int64_t{nkase} * ((s - 1) + int64_t{ns} * (t - 1))];

  if (ad.ncov1 > 0)
    for (int64_t c = 0; c < p.n_delta_beta; ++c) p.delta_beta_odds[c] = std::exp(p.delta_beta[c]);
  if (ad.ncov2 > 0)
    for (int64_t c = 0; c < p.n_tau_beta; ++c) p.tau_beta_odds[c] = std::exp(p.tau_beta[c]);

  if (!opt.noprint) print_zoq_results(ad, opt, p, ms, res, nclass, ns, maxiter, opt.criterion);

  output_sets out;
  define_zoq_output_data_sets(opt, nclass, ns, ad, p, ms, res, out);
  write_zoq_output_rows(opt, ns, ad, p, ms, rb, out);
  end_step(proc::kReturnOk);
}

}  // namespace zoq::zoq_proc

extern "C" __attribute__((visibility("default"))) const host_image_info* mcn_main(
    const host_services* services) {
  static const host_image_info image = {{'z', 'o', 'q', ' ', ' ', ' ', ' ', ' '},
                                        zoq::zoq_proc::zoq_procedure_main, HOST_API_VERSION};
  zoq::proc::set_host(services);
  return &image;
}
