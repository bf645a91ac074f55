// What the posterior draws and the per-imputation estimates share per probability family:
// Dirichlet parameters from the imputed data, the restricted row update, and the copies that
// hold values equal across groups and times.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/augmentation/augment.h"
#include "core/errors/error.h"
#include "core/estimation/workspace/workspace.h"

namespace zoq::estimation::detail {

enum class da_family_kind { rho, big_rho, gamma, delta, tau };

// Numerators := pseudo-counts (prior probabilities when a prior is loaded, else 1.0 per cell)
// plus one count per case in its imputed class, statuses and completed answers. Equality across
// groups (times) gives every group (time 1) the counts of all groups (times).
void da_fill_counts(da_family_kind kind, mlworkspace& w, const daworkspace& dawork);

// The restricted update from the numerators into new_ (effn, shape of the parameter, optional),
// then the copies of group 1 (time 1) under equality across groups (times).
int32_t da_update_rows(da_family_kind kind, mlworkspace& w, double* effn,
                       std::string_view routine, error_type& err);

}  // namespace zoq::estimation::detail
