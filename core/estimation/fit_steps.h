// The pieces of the EM driver, for programs that time or step through a fit the way
// run_em_modelfit runs it, and for the data augmentation run, which reloads the workspace,
// moves new_ to old_ and keeps the posteriors as the EM does.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors/report.h"
#include "core/estimation/mstep/msteps.h"
#include "core/estimation/pass/pass.h"
#include "core/estimation/results.h"
#include "core/estimation/workspace/workspace.h"

namespace zoq::estimation {

// The data set, model and parameter set of the workspace loaded into it again as `mode` keeps
// them (the fits start from them); `param` is left pointing at the parameter set. A failed load
// is reported at `where`.
int32_t reload_workspace(mlworkspace& work, zoq::param::param_type*& param, load_mode mode,
                         const message_line& where, error_type& err);

// old_ = new_ for every family of the model: the estimates the next E-step reads.
int32_t copy_new_to_old(mlworkspace& work, error_type& err);
// The latent class iterations leave the per-case class probabilities to the end: before an
// E-step at the new_ estimates, new_gamma goes into every case's row where they did.
inline int32_t gamma_rows_for_estep(mlworkspace& work, error_type& err) {
  return latent_class_only(work) && work.ncov <= 0 && work.nc >= 2 ? gamma_to_cases(work, err) : 0;
}

// The workspace's posteriors into the result record, named "<routine>: mlresult%<field>".
int32_t copy_posteriors(const mlworkspace& work, mlresult_type& mlresult, std::string_view routine,
                        error_type& err);

// Everything run_em_modelfit does before its first iteration: reload of the data set, model
// and parameter set, the team size (work.nthreads), logit workspaces, iteration limits and the
// history arrays.
int32_t em_prepare(mlworkspace& work, error_type& err, std::optional<int32_t> maxiter,
                   std::optional<double> criterion, std::optional<int32_t> cores);

// Iteration `iter` without its history entries: old_ = new_, E-step, every M-step, and the
// change (max_abs_diff, mean_abs_diff). Errors name the iteration.
int32_t em_iteration(mlworkspace& work, error_type& err, int32_t iter);

// A family of probabilities as a flat array: its extents and strides, the dimensions along which
// copies hold one value (equal across groups, classes or times; of more than one element) and
// the offsets of a cell's copies, 0 first.
struct family_layout {
  int rank = 0;
  int64_t ext[6] = {1, 1, 1, 1, 1, 1};
  int64_t stride[6] = {};
  uint32_t shared = 0;
  std::vector<int64_t> copies;

  template <int R>
  void lay_out(const dynamic_array<double, R>& values, uint32_t shared_dims) {
    rank = R;
    int64_t s = 1;
    for (int d = 0; d < R; ++d) {
      ext[d] = values.extent(d + 1);
      stride[d] = s;
      s *= ext[d];
      if (ext[d] > 1 && (shared_dims >> d & 1U) != 0) shared |= 1U << d;
    }
    copies = {0};
    for (int d = 0; d < R; ++d) {
      if ((shared >> d & 1U) == 0) continue;
      const size_t had = copies.size();
      for (int64_t i = 1; i < ext[d]; ++i)
        for (size_t m = 0; m < had; ++m) copies.push_back(copies[m] + i * stride[d]);
    }
  }
};

// A value that a move of the EM's stop changed, and what it held: undo_all puts them back, the
// last first.
struct undo_entry {
  double* at;
  double was;
};
inline void undo_all(std::vector<undo_entry>& undo) {
  for (auto u = undo.rbegin(); u != undo.rend(); ++u) *u->at = u->was;
  undo.clear();
}

// What the stop next to the boundary keeps over one fit: whether a probability still rising
// ever withheld convergence, the lifts tried and the iteration before which none is.
struct near_zero_watch {
  bool withheld = false;
  int32_t lifts = 0;
  int32_t next_lift = 0;
  // The last check kept a probe's iteration: work.iter counts it, and its history is to be
  // written.
  bool probe_kept = false;
  // The values lifted from below kProbe where they still rose slowly (family, element): the fit
  // is not converged while one of them still rises.
  std::vector<std::pair<size_t, int64_t>> slow_lifted;
  // The last lift of values rising slowly found the objective no higher.
  bool slow_refused = false;
  // The free values of a latent transition fit as the iteration before the last began from
  // them (empty for other fits); the last iteration at whose end the stop moved the estimates
  // (the EM's ratios read only iterates after it); the extrapolations tried and the iteration
  // before which none is; the value still far from its limit at the last stop (kind
  // kRisingNone where none was; `factor` holds its limit).
  std::vector<double> before;
  int32_t touched = 0;
  int32_t jumps = 0;
  int32_t jumped = -1;  // the iteration of the last extrapolation kept
  int32_t next_jump = 0;
  rising_estimate approaching;
};

// The values of a latent transition fit that the next iteration's ratios read as the iterate
// before the last: called before each iteration.
int32_t remember_before(mlworkspace& work, near_zero_watch& watch, error_type& err);

// Called where the criterion is met and near_zero_check let the fit stop: `stop` false where a
// free value below 0.001 of a latent transition fit without covariates is still approaching a
// limit farther from it than the criterion allows (or 0.001 of itself, if more), read from the
// ratio of its last two changes. The EM's step is then extrapolated towards that limit where
// what the fit maximises rises, and the EM goes on.
int32_t approach_check(mlworkspace& work, near_zero_watch& watch, bool& stop, error_type& err);

// The probe of a start on the boundary, before the first iteration (work.iter 0): the free
// values at 0 are probed as near_zero_check probes them; where some rise, the probe's iteration
// is the fit's first (`watch.probe_kept`) and they are taken up, class sizes among them.
int32_t probe_start(mlworkspace& work, near_zero_watch& watch, error_type& err);

// Called where the largest change has met the criterion: `stop` tells whether the point may be
// called converged, false while a free probability below 1e-3 (not exactly 0: at the default
// criterion, every one that can meet it so) is still being multiplied by a factor clearly above 1.
// Such probabilities are then lifted where the log-likelihood rises, and the EM is to go on.
int32_t near_zero_check(mlworkspace& work, near_zero_watch& watch, bool& stop, error_type& err);

// Of the probabilities whose change in the last iteration was within the criterion, the one that
// iteration raised by the largest factor clearly above 1, or a value lifted from a slow rise that
// still rises (kind kRisingNone when none is).
rising_estimate rising_near_zero(mlworkspace& work, const near_zero_watch& watch);

// Everything after the last iteration: old_ = new_, the final E-step (its log-likelihood that of
// the estimates, no probability read as the floor), the estimates back into the parameter set
// and the results into `mlresult` (posteriors as `kept` says).
int32_t em_finish(mlworkspace& work, mlresult_type& mlresult, error_type& err,
                  posteriors_kept kept = {});

}  // namespace zoq::estimation
