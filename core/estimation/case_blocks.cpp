#include "core/estimation/case_blocks.h"

#include "core/storage/allocation.h"
#include "core/storage/dynamic_array.h"

namespace zoq::estimation::detail {

double* block_scratch(dynamic_array<double, 1>& scratch, int64_t len, error_type& err) {
  if (scratch.allocated() && scratch.extent(1) >= len) return scratch.data();
  if (len > INT32_MAX) {
    set_error(err, kErrAlloc, {.where = where_text("dbl1_alloc", "dynamic_allocation"), .object_name = "mstep: block sums"});
    return nullptr;
  }
  if (dynamic_allocation::dbl1_alloc(scratch, static_cast<int32_t>(len), err, {}, "mstep: block sums") != 0)
    return nullptr;
  return scratch.data();
}

}  // namespace zoq::estimation::detail
