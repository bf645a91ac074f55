// Allocation and release routines of the modules dynamic_allocation and
// dynamic_pointer_allocation: one per element kind and rank, reporting code 200 or 201 with
// the object's name and the routine's location.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/errors/report.h"
#include "core/storage/dynamic_array.h"

namespace zoq {

using opt_i32 = std::optional<int32_t>;
using opt_text = std::optional<std::string_view>;

// The one implementation behind every named routine, reporting as `routine` of `module`.
template <class T, int R>
int32_t alloc_bounds(dynamic_array<T, R>& a, const int32_t* ub, const opt_i32* lb, error_type& err,
                     opt_text object_name, std::string_view routine, std::string_view module) {
  // Each dimension gets a lower bound, which defaults to 1 when absent, and an element count of ub
  // - lo + 1, or 0 when ub lies below lo. For example, ub 5 with lb 3 gives 3 elements, and ub 0
  // with no lb gives 0. The arithmetic is in 64 bits, so ub 2147483647 with lb -2147483648 gives
  // 4294967296 without overflow.
  int64_t lo[R], n[R];
  for (int k = 0; k < R; ++k) {
    lo[k] = lb[k].has_value() ? *lb[k] : 1;
    const int64_t u = ub[k];
    n[k] = u >= lo[k] ? u - lo[k] + 1 : 0;
  }
  // A code of 0 from allocate means success and returns 0 at once. Any other code goes to
  // report_error together with this routine's location and the object's name, and its result is
  // returned.
  const int32_t code = a.allocate(lo, n);
  if (code == 0) return 0;
  return report_error(err, location(routine, module), {}, code, object_name);
}

// Allocates by extents alone: every lower bound is 1. A dimension past the end of the span counts
// as 0, and so does an extent of 0 or below. For example, extents {3, -2} at rank 3 give counts
// {3, 0, 0}. Failures are reported without an object name.
template <class T, int R>
int32_t alloc_extents(dynamic_array<T, R>& a, std::span<const int32_t> extents, error_type& err,
                      std::string_view routine, std::string_view module) {
  int64_t lo[R], n[R];
  for (int k = 0; k < R; ++k) {
    lo[k] = 1;
    const int64_t e = static_cast<size_t>(k) < extents.size() ? extents[k] : 0;
    n[k] = e > 0 ? e : 0;
  }
  const int32_t code = a.allocate(lo, n);
  if (code == 0) return 0;
  return report_error(err, location(routine, module), {}, code);
}

template <class T, int R>
int32_t dealloc(dynamic_array<T, R>& a, error_type& err, opt_text object_name,
                std::string_view routine, std::string_view module) {
  // A false result from release is reported as kErrDealloc, with the routine's location and the
  // object's name.
  if (a.release()) return 0;
  return report_error(err, location(routine, module), {}, kErrDealloc, object_name);
}

// The parameter list for each rank puts the upper bounds first, then err, then the optional lower
// bounds (each absent means 1), then the optional name. So any lower bound given by position
// follows err.
#define ZOQ_ALLOC_PARAMS_1 int32_t ub1, error_type &err, opt_i32 lb1 = {}, opt_text object_name = {}
#define ZOQ_ALLOC_PARAMS_2                                                                 \
  int32_t ub1, int32_t ub2, error_type &err, opt_i32 lb1 = {}, opt_i32 lb2 = {},           \
      opt_text object_name = {}
#define ZOQ_ALLOC_PARAMS_3                                                                 \
  int32_t ub1, int32_t ub2, int32_t ub3, error_type &err, opt_i32 lb1 = {}, opt_i32 lb2 = {}, \
      opt_i32 lb3 = {}, opt_text object_name = {}
#define ZOQ_ALLOC_PARAMS_4                                                                   \
  int32_t ub1, int32_t ub2, int32_t ub3, int32_t ub4, error_type &err, opt_i32 lb1 = {},     \
      opt_i32 lb2 = {}, opt_i32 lb3 = {}, opt_i32 lb4 = {}, opt_text object_name = {}
#define ZOQ_ALLOC_PARAMS_5                                                                   \
  int32_t ub1, int32_t ub2, int32_t ub3, int32_t ub4, int32_t ub5, error_type &err,          \
      opt_i32 lb1 = {}, opt_i32 lb2 = {}, opt_i32 lb3 = {}, opt_i32 lb4 = {},                \
      opt_i32 lb5 = {}, opt_text object_name = {}
#define ZOQ_ALLOC_PARAMS_6                                                                   \
  int32_t ub1, int32_t ub2, int32_t ub3, int32_t ub4, int32_t ub5, int32_t ub6,              \
      error_type &err, opt_i32 lb1 = {}, opt_i32 lb2 = {}, opt_i32 lb3 = {},                 \
      opt_i32 lb4 = {}, opt_i32 lb5 = {}, opt_i32 lb6 = {}, opt_text object_name = {}
#define ZOQ_ALLOC_PARAMS_7                                                                   \
  int32_t ub1, int32_t ub2, int32_t ub3, int32_t ub4, int32_t ub5, int32_t ub6, int32_t ub7, \
      error_type &err, opt_i32 lb1 = {}, opt_i32 lb2 = {}, opt_i32 lb3 = {},                 \
      opt_i32 lb4 = {}, opt_i32 lb5 = {}, opt_i32 lb6 = {}, opt_i32 lb7 = {},                \
      opt_text object_name = {}

// These expand to the names in the lists above. ZOQ_ALLOC_PARAMS_##R, ZOQ_UB_##R and ZOQ_LB_##R
// therefore pick the matching rank by token pasting, which needs R to be a literal from 1 to 7.
#define ZOQ_UB_1 ub1
#define ZOQ_UB_2 ub1, ub2
#define ZOQ_UB_3 ub1, ub2, ub3
#define ZOQ_UB_4 ub1, ub2, ub3, ub4
#define ZOQ_UB_5 ub1, ub2, ub3, ub4, ub5
#define ZOQ_UB_6 ub1, ub2, ub3, ub4, ub5, ub6
#define ZOQ_UB_7 ub1, ub2, ub3, ub4, ub5, ub6, ub7
#define ZOQ_LB_1 lb1
#define ZOQ_LB_2 lb1, lb2
#define ZOQ_LB_3 lb1, lb2, lb3
#define ZOQ_LB_4 lb1, lb2, lb3, lb4
#define ZOQ_LB_5 lb1, lb2, lb3, lb4, lb5
#define ZOQ_LB_6 lb1, lb2, lb3, lb4, lb5, lb6
#define ZOQ_LB_7 lb1, lb2, lb3, lb4, lb5, lb6, lb7

// Gathers the rank's arguments into arrays of R and passes them to alloc_bounds, reporting as the
// routine #NAME. For example, int2_alloc(a, 4, 6, err, 0) gives lower bounds {0, 1} and counts {5,
// 6}.
#define ZOQ_DEFINE_ALLOC(NAME, T, R, MODULE)                                              \
  inline int32_t NAME(dynamic_array<T, R>& array, ZOQ_ALLOC_PARAMS_##R) {                \
    const int32_t ub[R] = {ZOQ_UB_##R};                                                   \
    const opt_i32 lb[R] = {ZOQ_LB_##R};                                                   \
    return alloc_bounds(array, ub, lb, err, object_name, #NAME, MODULE);          \
  }
// Defines an overload under the same name as the bounds form; it takes its sizes from a span of
// extents instead of separate bounds.
#define ZOQ_DEFINE_ALLOC_EXTENTS(NAME, T, R, MODULE)                                      \
  inline int32_t NAME(dynamic_array<T, R>& array, std::span<const int32_t> extents,       \
                      error_type& err) {                                                  \
    return alloc_extents(array, extents, err, #NAME, MODULE);                     \
  }
// Each release routine also answers to release_array, chosen by the array's kind and rank.
#define ZOQ_DEFINE_DEALLOC(NAME, T, R, MODULE)                                            \
  inline int32_t NAME(dynamic_array<T, R>& array, error_type& err,                        \
                      opt_text object_name = {}) {                                        \
    return dealloc(array, err, object_name, #NAME, MODULE);                       \
  }                                                                                       \
  inline int32_t release_array(dynamic_array<T, R>& array, error_type& err,               \
                               opt_text object_name = {}) {                               \
    return NAME(array, err, object_name);                                                 \
  }

// For one kind and rank, defines the bounds and extents forms, both under the name KIND##R##_alloc
// (dbl3_alloc, say), and the release routine under the name DEALLOC passes in, along with its
// release_array overload.
#define ZOQ_DEFINE_KIND_RANK(KIND, T, R, DEALLOC, MODULE) \
  ZOQ_DEFINE_ALLOC(KIND##R##_alloc, T, R, MODULE)          \
  ZOQ_DEFINE_ALLOC_EXTENTS(KIND##R##_alloc, T, R, MODULE)  \
  ZOQ_DEFINE_DEALLOC(DEALLOC, T, R, MODULE)

// Defines the full set for int32_t, double and str_elem at ranks 1 to 7. The logical kind gets
// only ranks 1 to 3, each with the bounds form and a release routine but no extents form. MODULE
// is the string reported as the module.
#define ZOQ_DEFINE_ALLOCATION_MODULE(MODULE)                              \
  ZOQ_DEFINE_KIND_RANK(int, int32_t, 1, int1_dealloc, MODULE)             \
  ZOQ_DEFINE_KIND_RANK(int, int32_t, 2, int2_dealloc, MODULE)             \
  ZOQ_DEFINE_KIND_RANK(int, int32_t, 3, int3_dealloc, MODULE)             \
  ZOQ_DEFINE_KIND_RANK(int, int32_t, 4, int4_dealloc, MODULE)             \
  ZOQ_DEFINE_KIND_RANK(int, int32_t, 5, int5_dealloc, MODULE)             \
  ZOQ_DEFINE_KIND_RANK(int, int32_t, 6, int6_dealloc, MODULE)             \
  ZOQ_DEFINE_KIND_RANK(int, int32_t, 7, int7_dealloc, MODULE)             \
  ZOQ_DEFINE_KIND_RANK(dbl, double, 1, dbl1_dealloc, MODULE)              \
  ZOQ_DEFINE_KIND_RANK(dbl, double, 2, dbl2_dealloc, MODULE)              \
  ZOQ_DEFINE_KIND_RANK(dbl, double, 3, dbl3dealloc, MODULE)               \
  ZOQ_DEFINE_KIND_RANK(dbl, double, 4, dbl4dealloc, MODULE)               \
  ZOQ_DEFINE_KIND_RANK(dbl, double, 5, dbl5dealloc, MODULE)               \
  ZOQ_DEFINE_KIND_RANK(dbl, double, 6, dbl6dealloc, MODULE)               \
  ZOQ_DEFINE_KIND_RANK(dbl, double, 7, dbl7dealloc, MODULE)               \
  ZOQ_DEFINE_KIND_RANK(str, str_elem, 1, str1_dealloc, MODULE)            \
  ZOQ_DEFINE_KIND_RANK(str, str_elem, 2, str2_dealloc, MODULE)            \
  ZOQ_DEFINE_KIND_RANK(str, str_elem, 3, str3_dealloc, MODULE)            \
  ZOQ_DEFINE_KIND_RANK(str, str_elem, 4, str4_dealloc, MODULE)            \
  ZOQ_DEFINE_KIND_RANK(str, str_elem, 5, str5_dealloc, MODULE)            \
  ZOQ_DEFINE_KIND_RANK(str, str_elem, 6, str6_dealloc, MODULE)            \
  ZOQ_DEFINE_KIND_RANK(str, str_elem, 7, str7_dealloc, MODULE)            \
  ZOQ_DEFINE_ALLOC(log1_alloc, logical, 1, MODULE)                        \
  ZOQ_DEFINE_ALLOC(log2_alloc, logical, 2, MODULE)                        \
  ZOQ_DEFINE_ALLOC(log3_alloc, logical, 3, MODULE)                        \
  ZOQ_DEFINE_DEALLOC(log1_dealloc, logical, 1, MODULE)                    \
  ZOQ_DEFINE_DEALLOC(log2_dealloc, logical, 2, MODULE)                    \
  ZOQ_DEFINE_DEALLOC(log3_dealloc, logical, 3, MODULE)

namespace dynamic_allocation {
// This namespace and the next hold the same routines, which differ only in the module name they
// report. Each namespace also has its own release_array overloads, since those are defined inside
// the macro.
ZOQ_DEFINE_ALLOCATION_MODULE("dynamic_allocation")
}  // namespace dynamic_allocation

namespace dynamic_pointer_allocation {
ZOQ_DEFINE_ALLOCATION_MODULE("dynamic_pointer_allocation")
}  // namespace dynamic_pointer_allocation

}  // namespace zoq
