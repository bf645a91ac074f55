#include "core/estimation/case_blocks.h"

#include "core/storage/allocation.h"
#include "core/storage/dynamic_array.h"

namespace zoq::estimation::detail {

namespace {
dynamic_array<double, 1> g_blocks;
}  // namespace

double* block_scratch(int64_t len, error_type& err) {
  if (g_blocks.allocated() && g_blocks.extent(1) >= len) return g_blocks.data();
  if (len > INT32_MAX) {
    set_error(err, kErrAlloc, {.where = where_text("dbl1_alloc", "dynamic_allocation"), .object_name = "mstep: block sums"});
    return nullptr;
  }
  if (dynamic_allocation::dbl1_alloc(g_blocks, static_cast<int32_t>(len), err, {}, "mstep: block sums") != 0)
    return nullptr;
  return g_blocks.data();
}

void release_block_scratch() { g_blocks.release(); }

}  // namespace zoq::estimation::detail
