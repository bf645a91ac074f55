// Maximum-likelihood fitting by EM: the driver and the E-step (the M-steps are declared in
// mstep/msteps.h, the regression M-steps in mstep/covariates.h).
//
// Every routine returns 0 or -1 and reports through `err` under "<routine> in MOD estimation".
#pragma once

#include <cstdint>
#include <optional>

#include "core/errors/error.h"
#include "core/estimation/results.h"
#include "core/estimation/workspace/workspace.h"

namespace zoq::estimation {

// The convergence criterion of a fit that names none.
inline constexpr double kDefaultCriterion = 1e-6;

// Fits the model held by the workspace's data set, model and parameter set sub-objects:
// reset and reload, iterate E-step and M-steps until the largest absolute change is at most
// `criterion` (default kDefaultCriterion) or `maxiter` iterations (default 10000) are done, one more E-step
// at the final estimates, estimates back into the parameter set, results into `mlresult`.
// `cores` is the number of threads asked for (a value below 1 counts as 1; all CPUs when absent),
// capped at the CPUs the process may run on and at what the fit's work keeps busy.
// `kept` says which posteriors the fit leaves behind.
// Where the criterion is met, a regression whose probability vanishes at some covariate values
// has no maximum: its coefficient rests near -240 only because the E-step reads the probability
// as its floor. A fit whose estimates are reported (`maximum`) fails there with the lines that
// name the regression; the refits of a covariate test, which need only the log-likelihood's
// supremum (`supremum`), stop there, the supremum reached to far below rounding.
enum class fit_end { maximum, supremum };
int32_t run_em_modelfit(mlworkspace& work, mlresult_type& mlresult, error_type& err,
                        std::optional<int32_t> maxiter = std::nullopt,
                        std::optional<double> criterion = std::nullopt,
                        std::optional<int32_t> cores = std::nullopt, posteriors_kept kept = {},
                        fit_end end = fit_end::maximum);

// Posteriors of every case and the (weighted) log-likelihood at the old_ item-response values
// and the per-case class, initial-status and transition probabilities (new_ group values where
// the workspace keeps no per-case copy). Parallel over cases on a team of work.nthreads.
// The pair and the status posteriors only as `kept` says (models with status items);
// `kept.result` plays no part here.
int32_t estep(mlworkspace& work, error_type& err, posteriors_kept kept = {});

}  // namespace zoq::estimation
