// Analyses of the restriction codes of a loaded parameter set: per probability array a table
// of the cells sorted by code with a role each, flags of the cells kept out of a row's
// rescaling, the sums of the fixed starting values, the counts of codes, and the analysis of
// its equality sets (work%<family>_sets: the sets that span rows, refused where their rows
// cannot sum to 1, and the number of estimated parameters).
#pragma once

#include <cstdint>

#include "core/errors/error.h"
#include "core/estimation/workspace/workspace.h"
#include "core/storage/dynamic_array.h"

namespace zoq::estimation {

// ---- Restriction analyses: tables, roles, flags, fixed sums and counts ----------------------
int32_t get_info_from_rho_restriction(mlworkspace& work, error_type& err);
int32_t get_info_from_big_rho_restriction(mlworkspace& work, error_type& err);
int32_t get_info_from_gamma_restriction(mlworkspace& work, error_type& err);
int32_t get_info_from_delta_restriction(mlworkspace& work, error_type& err);
int32_t get_info_from_tau_restriction(mlworkspace& work, error_type& err);

}  // namespace zoq::estimation
