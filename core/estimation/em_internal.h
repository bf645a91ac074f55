// The pieces of the EM driver, for programs that time or step through a fit the way
// run_em_modelfit runs it.
#pragma once

#include <cstdint>
#include <optional>

#include "core/errors/error.h"
#include "core/estimation/workspace.h"

namespace zoq::estimation::detail {

// Everything run_em_modelfit does before its first iteration: thread count, reload of the data
// set, model and parameter set, logit workspaces, iteration limits and the history arrays.
int32_t em_prepare(mlworkspace& work, error_type& err, std::optional<int32_t> maxiter,
                   std::optional<double> criterion, std::optional<int32_t> cores);

// Iteration `iter` without its history entries: old_ = new_, E-step, every M-step, and the
// change (max_abs_diff, mean_abs_diff). Errors name the iteration.
int32_t em_iteration(mlworkspace& work, error_type& err, int32_t iter);

}  // namespace zoq::estimation::detail
