// Analyses of the restriction codes of a loaded parameter set: per probability array a table
// of the cells sorted by code with a role each, flags of the cells kept out of a row's
// rescaling, the sums of the fixed starting values, the counts of codes; and the numbers of
// estimated parameters.
#pragma once

#include <cstdint>

#include "core/errors/error.h"
#include "core/estimation/workspace/workspace.h"
#include "core/model/array_view.h"
#include "core/storage/dynamic_array.h"

namespace zoq::estimation {

// ---- Restriction analyses: tables, roles, flags, fixed sums and counts ----------------------
int32_t get_info_from_rho_restriction(mlworkspace& work, error_type& err);
int32_t get_info_from_big_rho_restriction(mlworkspace& work, error_type& err);
int32_t get_info_from_gamma_restriction(mlworkspace& work, error_type& err);
int32_t get_info_from_delta_restriction(mlworkspace& work, error_type& err);
int32_t get_info_from_tau_restriction(mlworkspace& work, error_type& err);

// ---- Numbers of estimated parameters --------------------------------------------------------
// codes: rank 5, the first index running over the cells of one distribution; a label counts
// once, in the first row that holds it; each contributing row loses one for its sum.
// The loader passes views of its code arrays with the extents it needs, e.g. gamma_restrictions
// seen as (nc, 1, 1, 1, nstr).
int32_t number_of_parameters_estimated(const array_view<const int32_t, 5>& codes,
                                       int32_t n_labels, int32_t& count, error_type& err);
// codes: rank 6 with the category third; ncat(item) categories per row. equal_strata counts
// group 1 only, equal_time (big_rho) time 1 only.
int32_t number_of_rho_parameters_estimated(const array_view<const int32_t, 6>& codes,
                                           const dynamic_array<int32_t, 1>& ncat,
                                           int32_t n_labels, logical equal_strata,
                                           logical equal_time, int32_t& count, error_type& err);
int32_t number_of_big_rho_parameters_estimated(const array_view<const int32_t, 6>& codes,
                                               const dynamic_array<int32_t, 1>& ncat,
                                               int32_t n_labels, logical equal_strata,
                                               logical equal_time, int32_t& count,
                                               error_type& err);

}  // namespace zoq::estimation
