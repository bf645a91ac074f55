// Allocation, copy and release of int and double arrays of any rank, each reported as the named
// routine of dynamic_allocation that its element type and rank pick (int1_alloc, dbl3dealloc,
// ...), so that codes 200 and 201 carry the usual location and object name.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>
#include <type_traits>

#include "core/errors/error.h"
#include "core/errors/report.h"
#include "core/storage/allocation.h"

namespace zoq::dynamic_allocation {

inline constexpr std::string_view kAllocModule = "dynamic_allocation";

template <class T, int R>
constexpr std::string_view alloc_routine() {
  constexpr std::array<std::string_view, 7> ints = {"int1_alloc", "int2_alloc", "int3_alloc",
                                                    "int4_alloc", "int5_alloc", "int6_alloc",
                                                    "int7_alloc"};
  constexpr std::array<std::string_view, 7> dbls = {"dbl1_alloc", "dbl2_alloc", "dbl3_alloc",
                                                    "dbl4_alloc", "dbl5_alloc", "dbl6_alloc",
                                                    "dbl7_alloc"};
  static_assert(std::is_same_v<T, int32_t> || std::is_same_v<T, double>);
  return std::is_same_v<T, int32_t> ? ints[R - 1] : dbls[R - 1];
}

template <class T, int R>
constexpr std::string_view dealloc_routine() {
  constexpr std::array<std::string_view, 7> ints = {"int1_dealloc", "int2_dealloc",
                                                    "int3_dealloc", "int4_dealloc",
                                                    "int5_dealloc", "int6_dealloc",
                                                    "int7_dealloc"};
  constexpr std::array<std::string_view, 7> dbls = {"dbl1_dealloc", "dbl2_dealloc",
                                                    "dbl3dealloc",  "dbl4dealloc",
                                                    "dbl5dealloc",  "dbl6dealloc",
                                                    "dbl7dealloc"};
  static_assert(std::is_same_v<T, int32_t> || std::is_same_v<T, double>);
  return std::is_same_v<T, int32_t> ? ints[R - 1] : dbls[R - 1];
}

// (Re)allocates `a` with bounds 1..ub in every dimension.
template <class T, int R, class... U>
int32_t alloc(dynamic_array<T, R>& a, error_type& err, std::string_view object_name, U... ub) {
  static_assert(sizeof...(U) == R, "one upper bound per dimension");
  const int32_t ubs[R] = {static_cast<int32_t>(ub)...};
  const opt_i32 lbs[R] = {};
  return alloc_bounds(a, ubs, lbs, err, object_name, alloc_routine<T, R>(), kAllocModule);
}

// `to` becomes a copy of `from` with bounds 1..extent, keeping its storage when its extents
// already agree; released when `from` holds nothing. Code 200 names `object_name` when given.
template <class T, int R>
int32_t copy_array(const dynamic_array<T, R>& from, dynamic_array<T, R>& to, error_type& err,
                   opt_text object_name = {}) {
  if (!from.allocated()) {
    to.release();
    return 0;
  }
  bool same = to.allocated();
  for (int k = 1; k <= R && same; ++k) same = to.extent(k) == from.extent(k);
  if (!same) {
    int32_t ubs[R];
    const opt_i32 lbs[R] = {};
    for (int k = 0; k < R; ++k) ubs[k] = static_cast<int32_t>(from.extent(k + 1));
    if (alloc_bounds(to, ubs, lbs, err, object_name, alloc_routine<T, R>(), kAllocModule) != 0)
      return -1;
  }
  std::copy(from.data(), from.data() + from.size(), to.data());
  return 0;
}

// One field of a saved state into another: a plain value assigned, an array copied as
// copy_array copies it. Whether it went.
template <class T>
bool copy_field(const T& from, T& to, error_type& err) {
  if constexpr (std::is_arithmetic_v<T>) {
    to = from;
    return true;
  } else {
    return copy_array(from, to, err) == 0;
  }
}

template <class T, int R>
int32_t release(dynamic_array<T, R>& a, error_type& err, std::string_view object_name) {
  return dealloc(a, err, object_name, dealloc_routine<T, R>(), kAllocModule);
}

}  // namespace zoq::dynamic_allocation
