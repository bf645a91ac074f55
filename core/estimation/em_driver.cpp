// The EM driver: reload the workspace, iterate E-step and M-steps until the largest absolute
// change of the parameters reaches the criterion, then the final E-step and the results.
#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/errors/report.h"
#include "core/estimation/em.h"
#include "core/estimation/fit_steps.h"
#include "core/estimation/mstep/covariates.h"
#include "core/estimation/pass/pass.h"
#include "core/estimation/team.h"
#include "core/storage/typed_allocation.h"
#include "core/estimation/workspace/load.h"
#include "core/estimation/workspace/params.h"
#include "core/storage/allocation.h"

namespace zoq::estimation {

using dynamic_allocation::copy_array;

namespace {

constexpr std::string_view kRoutine = "run_em_modelfit";

const message_line kWhere = location(kRoutine, kModule);

std::string failed_at(std::string_view what, int32_t iter) {
  return std::string(what) + " failed at iteration " + std::to_string(iter) + ".";
}

struct change {
  double max = 0.0;
  double sum = 0.0;
};

// Largest and summed absolute change of one array pair; a pair without cells has the most
// negative finite maximum, so it never decides the change.
template <int R>
change pair_change(const dynamic_array<double, R>& nw, const dynamic_array<double, R>& old) {
  change c{-DBL_MAX, 0.0};
  if (!nw.allocated() || !old.allocated()) return c;
  const double* a = nw.data();
  const double* b = old.data();
  for (int64_t e = 0; e < nw.size(); ++e) {
    const double d = std::fabs(a[e] - b[e]);
    if (d > c.max || std::isnan(d)) c.max = d;
    c.sum += d;
  }
  return c;
}

// The five terms of the change; NaN anywhere makes the maximum NaN.
void measure_change(mlworkspace& w) {
  change terms[5] = {};
  if (w.nci >= 1) {
    terms[0] = w.ncov <= 0 ? pair_change(w.new_gamma, w.old_gamma) : pair_change(w.new_beta, w.old_beta);
    terms[1] = pair_change(w.new_rho, w.old_rho);
  }
  if (w.ni >= 1) {
    terms[2] = w.ncov_delta <= 0 ? pair_change(w.new_delta, w.old_delta)
                                 : pair_change(w.new_delta_beta, w.old_delta_beta);
    terms[3] = w.ncov_tau <= 0 ? pair_change(w.new_tau, w.old_tau)
                               : pair_change(w.new_tau_beta, w.old_tau_beta);
    terms[4] = pair_change(w.new_big_rho, w.old_big_rho);
  }
  double mx = terms[0].max, sum = 0.0;
  for (const change& t : terms) {
    if (t.max > mx || std::isnan(t.max)) mx = t.max;
    sum += t.sum;
  }
  w.max_abs_diff = mx;
  // Nothing estimated: no change to average.
  w.mean_abs_diff = w.n_params_total > 0 ? sum / static_cast<double>(w.n_params_total) : 0.0;
}

// A failed regression M-step; without the stabilizing prior the user is pointed to it.
void report_regression(const mlworkspace& w, error_type& err, std::string_view what, int32_t iter,
                       bool prior) {
  const std::string line = failed_at(what, iter);
  if (w.along_ridge)
    report_error(err, kWhere,
                 {"Along a ridge to an infinite coefficient at iteration " + std::to_string(iter) + "."});
  else if (prior)
    report_error(err, kWhere, {line});
  else
    report_error(
        err, kWhere,
        {line, "Could not fit logit model. We suggest", "using the BETA PRIOR statement."});
}

// One logistic-regression workspace per regression cell, each in its new state.
int32_t create_logit_workspaces(mlworkspace& w, error_type& err) {
  const int64_t g = w.nstr, c = w.nc, t = w.nt - 1, s = w.ns;
  if (w.ncov >= 1 && !w.logit_ws_beta.allocate({g})) {
    return report_error(err, kWhere,
                        {"Unable to allocate instance(s) of the logit workspace type for beta."});
  }
  if (w.ncov_delta >= 1 && !w.logit_ws_delta_beta.allocate({g, c})) {
    return report_error(
        err, kWhere,
        {"Unable to allocate instance(s) of the logit workspace type for delta beta."});
  }
  if (w.ncov_tau >= 1 && !w.logit_ws_tau_beta.allocate({g, c, t, s})) {
    return report_error(
        err, kWhere, {"Unable to allocate instance(s) of the logit workspace type for tau beta."});
  }
  return 0;
}

// Takes the flag that a family's M-step raises where its sets that span rows stopped short of
// their maximum into the iteration's families, and lowers it for the next family.
void note_short(mlworkspace& w, rising_kind family) {
  if (w.msteps_short) w.msteps_short_families |= 1U << (family - 1);
  w.msteps_short = false;
}

// The M-steps of one iteration: those whose numerators the pass gathered (request `q`) only
// maximise, the others sum the posteriors it kept.
int32_t run_msteps(mlworkspace& w, error_type& err, int32_t k, const pass_request& q) {
  if (w.nci >= 1 && (q.rho ? update_rho(w, err) : mstep_rho(w, err)) != 0) {
    return report_error(err, kWhere, {failed_at("M-step for RHO", k)});
  }
  note_short(w, kRisingRho);
  if (w.ni >= 1 && (q.big_rho ? update_big_rho(w, err) : mstep_big_rho(w, err)) != 0) {
    return report_error(err, kWhere, {failed_at("M-step for BIG RHO", k)});
  }
  note_short(w, kRisingBigRho);
  if (w.nci >= 1 && w.nc >= 2) {
    if (w.ncov <= 0) {
      if ((q.rho ? lca_gamma_step(w, err) : mstep_gamma(w, err)) != 0) {
        return report_error(err, kWhere, {failed_at("M-step for gamma", k)});
      }
    } else if (mstep_beta(w, err) != 0) {
      report_regression(w, err, "M-step for BETA", k, static_cast<bool>(w.use_beta_stabilizing_prior));
      return -1;
    }
    note_short(w, kRisingGamma);
  }
  if (w.ni >= 1 && w.ns >= 2) {
    if (w.ncov_delta <= 0) {
      if ((q.delta ? update_delta(w, err) : mstep_delta(w, err)) != 0) {
        return report_error(err, kWhere, {failed_at("M-step for delta", k)});
      }
    } else if (mstep_delta_beta(w, err) != 0) {
      report_regression(w, err, "M-step for DELTA BETA", k,
                        static_cast<bool>(w.use_delta_beta_stabilizing_prior));
      return -1;
    }
    note_short(w, kRisingDelta);
    if (w.ncov_tau <= 0) {
      if ((q.tau ? update_tau(w, err) : mstep_tau(w, err)) != 0) {
        return report_error(err, kWhere, {failed_at("M-step for TAU", k)});
      }
    } else if (mstep_tau_beta(w, err) != 0) {
      report_regression(w, err, "M-step for TAU BETA", k,
                        static_cast<bool>(w.use_tau_beta_stabilizing_prior));
      return -1;
    }
    note_short(w, kRisingTau);
  }
  w.msteps_short = w.msteps_short_families != 0;
  return 0;
}

// The regressions as their last M-step left them, where the criterion is met: a probability
// heading to 0 at some covariate values stops at the floor the E-step reads it as (0x1p-340
// with status items), and with it the coefficient that gives it, so the criterion is met at a
// point that is no maximum (see fit_end).
int32_t judge_regressions(mlworkspace& w, error_type& err, int32_t k) {
  const regression_pass judge = regression_pass::judge;
  const bool beta = w.nci >= 1 && w.nc >= 2 && w.ncov >= 1;
  const bool delta = w.ni >= 1 && w.ns >= 2 && w.ncov_delta >= 1;
  const bool tau = w.ni >= 1 && w.ns >= 2 && w.ncov_tau >= 1;
  // How far the floor moved each case's likelihood, which the judge takes the responses back by.
  if ((delta || tau) && floor_shifts(w, err) != 0) return -1;
  const bool refused = (beta && mstep_beta(w, err, judge) != 0) ||
                       (delta && mstep_delta_beta(w, err, judge) != 0) || (tau && mstep_tau_beta(w, err, judge) != 0);
  w.scratch.release(scratch_piece::floor_shifts);
  if (refused)
    return report_error(err, kWhere,
                        {"Criterion met at iteration " + std::to_string(k) +
                         " at an infinite coefficient."});
  return 0;
}

constexpr int32_t kHistoryStart = 1024;

// Distinct across every workspace of the process, so no record keeps another fit's checks.
uint64_t next_design_stamp() {
  static std::atomic<uint64_t> last{0};
  return last.fetch_add(1) + 1;
}

// Room for iteration `k` at least: twice the room there was, at most `maxiter`.
int32_t grow_history(dynamic_array<double, 1>& history, int32_t k, int32_t maxiter,
                     std::string_view name, error_type& err) {
  const int64_t had = history.extent(1);
  const auto room = static_cast<int32_t>(std::min<int64_t>(std::max<int64_t>(2 * had, k), maxiter));
  dynamic_array<double, 1> grown;
  if (dynamic_allocation::dbl1_alloc(grown, room, err, {}, name) != 0) return -1;
  std::copy_n(history.data(), had, grown.data());
  history = std::move(grown);
  return 0;
}

int32_t copy_history(const dynamic_array<double, 1>& from, int32_t n, dynamic_array<double, 1>& to,
                     std::string_view name, error_type& err) {
  if (dynamic_allocation::dbl1_alloc(to, n, err, {}, name) != 0) return -1;
  for (int32_t e = 1; e <= n; ++e) to(e) = from(e);
  return 0;
}

}  // namespace

int32_t reload_workspace(mlworkspace& w, zoq::param::param_type*& param, load_mode mode,
                         const message_line& where, error_type& err) {
  zoq::dataset::dataset_type* data = nullptr;
  zoq::model::model_type* model = nullptr;
  if (get_dataset(data, w, err) != 0 || get_model(model, w, err) != 0 ||
      get_param(param, w, err) != 0)
    return -1;
  if (put_dataset(*data, w, err, mode) != 0) {
    return report_error(err, where, {"Failed to load dataset into workspace."});
  }
  if (put_model(*model, w, err) != 0) {
    return report_error(err, where, {"Failed to load model into workspace."});
  }
  if (put_param(*param, w, err, mode) != 0) {
    return report_error(err, where, {"Failed to load parameters into workspace."});
  }
  return 0;
}

int32_t copy_new_to_old(mlworkspace& w, error_type& err) {
  if (w.nci >= 1) {
    if (copy_array(w.new_gamma, w.old_gamma, err) || copy_array(w.new_beta, w.old_beta, err) ||
        copy_array(w.new_rho, w.old_rho, err))
      return -1;
  }
  if (w.ni >= 1) {
    if (copy_array(w.new_delta, w.old_delta, err) ||
        copy_array(w.new_delta_beta, w.old_delta_beta, err) ||
        copy_array(w.new_tau, w.old_tau, err) ||
        copy_array(w.new_tau_beta, w.old_tau_beta, err) ||
        copy_array(w.new_big_rho, w.old_big_rho, err))
      return -1;
  }
  return 0;
}

int32_t copy_posteriors(const mlworkspace& w, mlresult_type& res, std::string_view routine,
                        error_type& err) {
  const auto object = [&](std::string_view field) {
    return std::string(routine).append(": mlresult%").append(field);
  };
  if (w.nci >= 1 && copy_array(w.post_cls, res.post_cls, err, object("post_cls")) != 0)
    return -1;
  if (w.ni >= 1 &&
      (copy_array(w.post_cls_sta, res.post_cls_sta, err, object("post_cls_sta")) != 0 ||
       copy_array(w.post_cls_adj_sta, res.post_cls_adj_sta, err, object("post_cls_adj_sta")) !=
           0))
    return -1;
  return 0;
}

int32_t em_prepare(mlworkspace& w, error_type& err, std::optional<int32_t> maxiter,
                   std::optional<double> criterion, std::optional<int32_t> cores) {
  zoq::param::param_type* param = nullptr;
  if (reload_workspace(w, param, load_mode::fit, kWhere, err) != 0) return -1;
  // The team is the fit's own: every parallel region of the fit is given this size, and
  // nothing process-wide is changed.
  w.nthreads = fit_team_size(cores, fit_work(w));
  if (create_logit_workspaces(w, err) != 0) return -1;
  w.folds_made = false;  // the design may have changed since the last fit
  w.design_stamp = next_design_stamp();

  if (maxiter && *maxiter < 1) {
    return report_error(err, kWhere, {"Maximum number of iterations must be positive."});
  }
  w.maxiter = maxiter ? *maxiter : 10000;
  if (criterion && !(*criterion > 0.0)) {
    return report_error(err, kWhere, {"Convergence criterion must be positive."});
  }
  w.criterion = criterion ? *criterion : kDefaultCriterion;
  // The histories grow as the iterations run: MAXITER is a bound, often far above the
  // iterations a fit takes.
  const int32_t first = std::min(w.maxiter, kHistoryStart);
  if (dynamic_allocation::dbl1_alloc(w.llvec, first, err, {}, "run_em_modelfit: work%llvec") != 0 ||
      dynamic_allocation::dbl1_alloc(w.madvec, first, err, {}, "run_em_modelfit: work%madvec") != 0)
    return -1;
  w.converged = false;
  w.watch_ridges = w.along_ridge = false;
  return 0;
}

int32_t em_iteration(mlworkspace& w, error_type& err, int32_t k) {
  if (copy_new_to_old(w, err) != 0) return -1;
  const pass_request q = iteration_request(w);
  w.msteps_short = false;
  w.msteps_short_families = 0;
  if (run_pass(w, q, err) != 0) {
    return report_error(err, kWhere, {failed_at("E-step for ZOQ", k)});
  }
  if (run_msteps(w, err, k, q) != 0) return -1;
  measure_change(w);
  return 0;
}

namespace {

int32_t fit(mlworkspace& w, mlresult_type& res, error_type& err, std::optional<int32_t> maxiter,
            std::optional<double> criterion, std::optional<int32_t> cores,
            posteriors_kept kept, fit_end end) {
  if (nullify_mlresult(res, err) != 0) {
    return report_error(err, kWhere, {"Unable to nullify the ml results."});
  }
  if (em_prepare(w, err, maxiter, criterion, cores) != 0) return -1;

  near_zero_watch watch;
  int32_t short_iterations = 0;
  // The history of iteration w.iter, which a kept probe advances past the loop's own.
  const auto record = [&]() {
    const int32_t k = w.iter;
    if (k > w.llvec.extent(1) &&
        (grow_history(w.llvec, k, w.maxiter, "run_em_modelfit: work%llvec", err) != 0 ||
         grow_history(w.madvec, k, w.maxiter, "run_em_modelfit: work%madvec", err) != 0))
      return -1;
    w.madvec(k) = w.max_abs_diff;
    w.llvec(k) = w.loglik;
    if (!std::isfinite(w.max_abs_diff) || !std::isfinite(w.loglik)) {
      return report_error(
          err, kWhere,
          {"Estimates or log-likelihood not finite at iteration " + std::to_string(k) + "."});
    }
    return 0;
  };
  // A start on the boundary is probed as a point that meets the criterion is: the fit leaves
  // the free values at 0 whose directions rise.
  w.iter = 0;
  if (probe_start(w, watch, err) != 0 || (watch.probe_kept && record() != 0)) return -1;
  watch.touched = w.iter;
  while (!static_cast<bool>(w.converged) && w.iter < w.maxiter) {
    if (remember_before(w, watch, err) != 0) return -1;
    ++w.iter;
    // As the judge at the criterion, for a maximum only: a refit that asks for the supremum
    // takes the ridge's top. The first iteration's coefficients are the start's, not a step's.
    w.watch_ridges = end == fit_end::maximum && w.iter > 1;
    const int32_t status = em_iteration(w, err, w.iter);
    w.watch_ridges = false;
    if (status != 0) return -1;
    if (w.msteps_short) ++short_iterations;
    if (record() != 0) return -1;
    if (w.max_abs_diff <= w.criterion && !w.msteps_short) {
      bool stop = true;
      watch.probe_kept = false;
      if (near_zero_check(w, watch, stop, err) != 0) return -1;
      if (watch.probe_kept) {
        if (w.msteps_short) ++short_iterations;
        if (record() != 0) return -1;
      }
      if (!stop) watch.touched = w.iter;
      else if (approach_check(w, watch, stop, err) != 0) return -1;
      if (stop && end == fit_end::maximum && judge_regressions(w, err, w.iter) != 0) return -1;
      w.converged = stop;
    }
  }
  // Short of the maximum at MAXITER because of a probability near 0 still rising: which one.
  const rising_estimate rising =
      watch.withheld && !static_cast<bool>(w.converged) ? rising_near_zero(w, watch)
                                                        : rising_estimate{};
  // Held short of the maximum at MAXITER by the M-step of sets that span rows: which families.
  const short_sets held_short = !static_cast<bool>(w.converged) && w.msteps_short
                                    ? short_sets{short_iterations, w.msteps_short_families}
                                    : short_sets{};
  if (em_finish(w, res, err, kept) != 0) return -1;
  res.rising = rising;
  res.approaching = static_cast<bool>(w.converged) ? rising_estimate{} : watch.approaching;
  res.held_short = held_short;
  return 0;
}

}  // namespace

int32_t em_finish(mlworkspace& w, mlresult_type& res, error_type& err, posteriors_kept kept) {
  if (copy_new_to_old(w, err) != 0) return -1;
  // Posteriors an iteration made are not those of the final estimates.
  if (!kept.pairs) w.post_cls_adj_sta.release();
  if (!kept.statuses) w.post_cls_sta.release();
  if (gamma_rows_for_estep(w, err) != 0) return -1;
  if (run_pass(w, estep_request(w, kept), err) != 0) {
    return report_error(err, kWhere, {failed_at("E-step for ZOQ", w.iter)});
  }
  if (!std::isfinite(w.loglik)) {
    return report_error(
        err, kWhere,
        {"Estimates or log-likelihood not finite at iteration " + std::to_string(w.iter) + "."});
  }
  zoq::param::param_type* param = nullptr;
  if (get_param(param, w, err) != 0) return -1;
  if (retrieve_parameters_from_workspace(*param, w, err) != 0) {
    return report_error(err, kWhere, {"Failed to retrieve parameters from workspace."});
  }

  res.iter = w.iter;
  res.converged = w.converged;
  res.loglik = w.loglik;
  res.max_abs_diff = w.max_abs_diff;
  res.mean_abs_diff = w.mean_abs_diff;
  res.apparent_df = w.apparent_df;
  res.ncells = w.ncells;
  res.overflow = w.overflow;
  if (copy_history(w.madvec, w.iter, res.madvec, "run_em_modelfit: mlresult%madvec", err) != 0 ||
      copy_history(w.llvec, w.iter, res.llvec, "run_em_modelfit: mlresult%llvec", err) != 0)
    return -1;
  if (kept.result && copy_posteriors(w, res, kRoutine, err) != 0) return -1;
  res.is_null = false;
  return 0;
}

int32_t run_em_modelfit(mlworkspace& work, mlresult_type& mlresult, error_type& err,
                        std::optional<int32_t> maxiter, std::optional<double> criterion,
                        std::optional<int32_t> cores, posteriors_kept kept, fit_end end) {
  const int32_t status = fit(work, mlresult, err, maxiter, criterion, cores, kept, end);
  // The answers' layout stays for the next fit of the same answers (the starts of a step).
  work.scratch.release_but_answers();
  return status;
}

}  // namespace zoq::estimation
