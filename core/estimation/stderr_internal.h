// Shared pieces of the standard-error routines: parameter order and the clamped rho copy.
#pragma once

#include <cstdint>
#include <vector>

#include "core/errors/error.h"
#include "core/estimation/workspace.h"
#include "core/storage/dynamic_array.h"

namespace zoq::estimation::stderr_detail {

// One phi parameter: item, class, category.
struct phi_par {
  int32_t j, c, r;
};

// Phi parameters in order: category (outer), class, item (inner), r < nrc(j).
std::vector<phi_par> phi_order(const mlworkspace& work);

// Classes that carry beta parameters under reference coding, ascending.
std::vector<int32_t> beta_classes(const mlworkspace& work);

// Copy of new_rho kept inside [1e-20, 1] for the likelihood terms, allocated under
// "<routine>: new_rho".
int32_t clamped_rho(const mlworkspace& work, dynamic_array<double, 4>& rho, const char* routine,
                    error_type& err);

}  // namespace zoq::estimation::stderr_detail
