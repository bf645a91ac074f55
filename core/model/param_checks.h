// Checks and reports shared by the routines of module param: every refusal is code 1000 under
// "<routine> in MOD param", with the message patterns common to the setters and getters.
// Each check returns true when it has refused (and reported); callers then return -1.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/errors/report.h"
#include "core/model/param.h"
#include "core/storage/allocation.h"

namespace zoq::param {

inline constexpr std::string_view kModule = "param";

inline constexpr std::string_view kUnshaped1 = "The method could not be invoked because";
inline constexpr std::string_view kUnshaped2 = "the dimensions of the parameter set";
inline constexpr std::string_view kUnshaped3 = "have not yet been specified.";
inline constexpr std::string_view kNotInSet = "in the parameter set provided.";
inline constexpr std::string_view kShouldSum = "; it should sum to 1.0.";

// The largest distance of a distribution's sum from 1 that passes.
inline constexpr double kSumTolerance = 1e-6;

// The shape guard: refuses a set whose dimensions have not been given.
bool refuse_unshaped(const param_type& param, error_type& err, std::string_view routine);

// "The <name> array has not yet been specified" / "in the parameter set provided."
void report_missing_array(error_type& err, std::string_view routine, std::string_view name);

// One dimension of an array of rank 3 or more (or a slice that uses the same pattern):
// "<line1>" extent(4) ";" / "<line2>" required(3) ".", reported when they differ.
struct extent_rule {
  int64_t required;
  std::string_view line2;  // e.g. "This must be equal to NC = "
};
// Dimensions in order, the first mismatch reported with "Dimension k of the <name> array is ".
bool refuse_extents(error_type& err, std::string_view routine, std::string_view name,
                    std::initializer_list<int64_t> extents, std::initializer_list<extent_rule> rules);
// A single dimension with its own first-line text.
bool refuse_extent(error_type& err, std::string_view routine, int64_t extent,
                   std::string_view line1, const extent_rule& rule);

// Rank-2 pattern: "The <name> array has " rows(4) " rows;" /
// "The number of rows must be equal to <word> = " n(3) "." and the same for columns.
bool refuse_rows_cols(error_type& err, std::string_view routine, std::string_view name,
                      int64_t rows, int64_t cols, int64_t required_rows, std::string_view row_word,
                      int64_t required_cols, std::string_view col_word);

// "The value of the argument <label>," value(4) ", is out of range." /
// "The valid range is 1 to " upper(4) "."; label like "'citem'" or "'stratum' (group)".
bool refuse_index(error_type& err, std::string_view routine, std::string_view label,
                  int32_t value, int64_t upper);

inline constexpr std::string_view kArgCitem = "'citem'";
inline constexpr std::string_view kArgSitem = "'sitem'";
inline constexpr std::string_view kArgStratum = "'stratum' (group)";
inline constexpr std::string_view kArgClss = "'clss'";
inline constexpr std::string_view kArgTime = "'time'";
inline constexpr std::string_view kArgTransition = "'transition'";
inline constexpr std::string_view kArgStatus = "'status'";

// A distribution passes when its sum lies within the tolerance of 1; NaN and infinities fail.
inline bool sum_is_one(double sum) { return std::abs(sum - 1.0) <= kSumTolerance; }
// A probability cell passes when it is 0 or more (negative zero included); NaN fails.
inline bool is_nonnegative(double x) { return x >= 0.0; }

// Fixed-width fields of the messages of this module.
std::string w3(int64_t v);
std::string w4(int64_t v);
std::string w12(int64_t v);
std::string sum_field(double sum);  // 18 characters, 10 decimals

// ---- Storage of the set's own arrays ---------------------------------------------------------

// Name of the allocation or release routine of a kind and rank ("dbl4_alloc", "dbl3dealloc").
template <class T, int R>
std::string storage_routine(bool release) {
  static_assert(std::is_same_v<T, double> || std::is_same_v<T, int32_t>, "double or int32");
  std::string name = std::is_same_v<T, double> ? "dbl" : "int";
  name += std::to_string(R);
  // The release routines of double arrays of rank 3 and more are spelt without the underscore.
  if (release) name += (std::is_same_v<T, double> && R >= 3) ? "dealloc" : "_dealloc";
  else name += "_alloc";
  return name;
}

// (Re)allocates `a` with indices 1..ub(k), reporting as the named allocation routine of its kind
// and rank does (code 200/201 with `name`); any former storage is released first.
template <class T, int R>
int32_t allocate_named(dynamic_array<T, R>& a, const std::type_identity_t<std::array<int64_t, R>>& ub,
                       error_type& err, std::string_view name) {
  int32_t u[R];
  const opt_i32 lb[R] = {};
  for (int k = 0; k < R; ++k) u[k] = static_cast<int32_t>(ub[k] < 0 ? 0 : ub[k]);
  return zoq::alloc_bounds(a, u, lb, err, name, storage_routine<T, R>(false),
                                   "dynamic_allocation");
}

// Releases `a` when it holds storage, reporting as the release routine of its kind and rank.
template <class T, int R>
int32_t release_array(dynamic_array<T, R>& a, error_type& err) {
  if (!a.allocated()) return 0;
  return zoq::dealloc(a, err, {}, storage_routine<T, R>(true), "dynamic_allocation");
}

// Copies every element of `src` into `dst` (same extents), first index fastest.
template <class T, int R>
void copy_elements(dynamic_array<T, R>& dst, const array_view<const T, R>& src) {
  const int64_t total = dst.size();
  if (total == 0) return;
  std::array<int64_t, R> idx{};
  T* out = dst.data();
  for (int64_t e = 0; e < total; ++e) {
    int64_t off = 0;
    for (int k = 0; k < R; ++k) off += idx[k] * src.s[k];
    out[e] = src.base[off];
    for (int k = 0; k < R; ++k) {
      if (++idx[k] < src.n[k]) break;
      idx[k] = 0;
    }
  }
}

// Replaces the set's array `field` by a copy of `src`, whose extents equal `ub` (checked by the
// caller). The allocation releases the former array first, as the put_ routines promise; a
// source that is the field itself is copied through a fresh array instead of being released.
template <class T, int R>
int32_t store_copy(dynamic_array<T, R>& field, const array_view<const T, R>& src,
                   const std::type_identity_t<std::array<int64_t, R>>& ub, error_type& err, std::string_view name) {
  const T* lo = field.data();
  const bool aliased = field.allocated() && src.base != nullptr && src.base >= lo &&
                       src.base < lo + field.size();
  if (aliased) {
    dynamic_array<T, R> fresh;
    if (allocate_named(fresh, ub, err, name) != 0) return -1;
    copy_elements(fresh, src);
    field.swap(fresh);
    return 0;
  }
  if (allocate_named(field, ub, err, name) != 0) return -1;
  copy_elements(field, src);
  return 0;
}

// Gives the caller's array the extents of `stored` (through the named allocation routine) and a
// copy of its elements.
template <class T, int R>
int32_t copy_out(dynamic_array<T, R>& out, const dynamic_array<T, R>& stored, error_type& err,
                 std::string_view name) {
  std::array<int64_t, R> ub;
  for (int k = 0; k < R; ++k) ub[k] = stored.extent(k + 1);
  if (allocate_named(out, ub, err, name) != 0) return -1;
  copy_elements(out, array_view<const T, R>(stored));
  return 0;
}

// The getter of a whole array: refuses a missing array with the not-yet-specified lines, else
// hands out a copy sized through the allocation routine under `object_name`.
template <class T, int R>
int32_t get_copy(dynamic_array<T, R>& out, const dynamic_array<T, R>& stored, error_type& err,
                 std::string_view routine, std::string_view array_name,
                 std::string_view object_name) {
  if (!stored.allocated()) {
    report_missing_array(err, routine, array_name);
    return -1;
  }
  return copy_out(out, stored, err, object_name);
}

// Refuses (with the not-yet-specified lines) when the set does not hold `stored`.
template <class T, int R>
bool refuse_missing(const dynamic_array<T, R>& stored, error_type& err, std::string_view routine,
                    std::string_view array_name) {
  if (stored.allocated()) return false;
  report_missing_array(err, routine, array_name);
  return true;
}

}  // namespace zoq::param
