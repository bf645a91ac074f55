// Loading a parameter set into the workspace for a fit, the state derived from it, and the
// return of the estimates to a parameter set after the fit.
#pragma once

#include <cstdint>

#include "core/errors/error.h"
#include "core/estimation/workspace/workspace.h"
#include "core/model/array_view.h"
#include "core/model/param.h"
#include "core/storage/dynamic_array.h"

namespace zoq::estimation {

// Checks the set's shape against the data set and model already loaded, then loads it:
// starting values into new_ and old_, coding, priors, restriction codes and settings, and the
// derived state (per-case values, sequence tables, restriction tables, parameter counts,
// cells, stabilizing pseudo-posteriors), those that `mode` keeps. A second load replaces every
// array.
int32_t put_param(const zoq::param::param_type& param, mlworkspace& work, error_type& err,
                  load_mode mode = load_mode::complete);

// The load behind put_param, relying on its checks.
int32_t load_mlworkspace_param(mlworkspace& work, const zoq::param::param_type& param,
                               error_type& err, load_mode mode = load_mode::complete);

// Writes new_ estimates, then restriction codes and equal-across settings, back through the
// parameter set's own put_ routines (so an estimate off its simplex is refused).
int32_t retrieve_parameters_from_workspace(zoq::param::param_type& param,
                                           const mlworkspace& work, error_type& err);

// post(i, j) = prior(j, strata(i)) / (subjects of group strata(i) whose row of x equals case
// i's, compared exactly: each case counts freq[i - 1], or 1 when freq is null). x is n x m,
// strata n, prior q x nstr, post n x q (any strides).
int32_t compute_stabilizing_prior(const array_view<const double, 2>& x,
                                  const array_view<const int32_t, 1>& strata,
                                  const array_view<const double, 2>& prior,
                                  const array_view<double, 2>& post, error_type& err,
                                  const double* freq = nullptr);

// Cells of the response table: nstr x prod(nrc) when nci >= 1, times prod(nrs)^nt when ni >= 1,
// kept as its low 32 bits (two's complement), as is ncells - n_params_total - 1. overflow is
// true when the exact count exceeds 2147483647. exact_df is ncells - n_params_total - 1 in full
// (the count held at 2^40 past it): what decides whether any degrees of freedom are left.
struct cell_count {
  int32_t ncells = 0;
  int32_t apparent_df = 0;
  bool overflow = false;
  int64_t exact_df = 0;
};
cell_count count_cells(int32_t nstr, const dynamic_array<int32_t, 1>& nrc, int32_t nci,
                       const dynamic_array<int32_t, 1>& nrs, int32_t ni, int32_t nt,
                       int32_t n_params_total);

}  // namespace zoq::estimation
