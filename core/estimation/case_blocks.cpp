/*
 * Grows a one-dimensional scratch of doubles only when it is unallocated or shorter than asked,
 * and reports lengths beyond the int32 range as code 200.
 */
#include "core/estimation/case_blocks.h"

#include "core/errors/report.h"
#include "core/storage/allocation.h"
#include "core/storage/dynamic_array.h"

namespace zoq::estimation::detail {

int32_t grow_scratch(dynamic_array<double, 1>& scratch, int64_t len, error_type& err,
                     const char* name) {
  if (scratch.allocated() && scratch.extent(1) >= len) return 0;
  if (len > INT32_MAX) {
    return report_error(err, location("dbl1_alloc", "dynamic_allocation"), {}, kErrAlloc, name);
  }
  // A length below 1 is allocated as 1.
  return dynamic_allocation::dbl1_alloc(scratch, static_cast<int32_t>(len < 1 ? 1 : len), err, {}, name);
}

// Returns the scratch's storage on success, or null once grow_scratch has set the error.
double* block_scratch(dynamic_array<double, 1>& scratch, int64_t len, error_type& err) {
  return grow_scratch(scratch, len, err, "mstep: block sums") == 0 ? scratch.data() : nullptr;
}

}  // namespace zoq::estimation::detail
