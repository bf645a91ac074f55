// Module matrix_methods: printing of small matrices and dump files of arrays of rank 1 to 5 in
// fixed-width fields (real 8.2, real 20.8, integer 8), one row to a line. Fields too narrow for
// their value are filled with asterisks.
//
// The dump writers take the caller's error record for symmetry with the module's other routines
// but never touch it: their only result is the status, -1 when the column count is outside 1 to
// 9999 (nothing is opened or changed) or when the file cannot be opened or written.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "core/errors/error.h"
#include "core/storage/views.h"

namespace zoq::matrix_methods {

// Strided, 1-based, column-major view of an array of rank R (3 to 5 here).
template <class T, int R>
struct array_view {
  T* base = nullptr;
  std::array<int64_t, R> n{};  // extents; below 1 counts as empty
  std::array<int64_t, R> s{};  // strides in elements

  int64_t extent(int k) const { return n[k - 1] < 0 ? 0 : n[k - 1]; }
};

// Prints a (at most 15 columns, 1000 rows) to standard output in real 8.2 fields, ten to a
// line, between two lines of two blanks. A larger matrix prints nothing and fails.
int32_t pretty_print_real(matrix_view<const double> a, error_type& err);

// File names are used as given, less trailing blanks. All but append_integer_vector_dump
// create or replace the file.
int32_t dump_real_vector(vector_view<const double> a, std::string_view file_name, error_type& unused);
int32_t append_integer_vector_dump(vector_view<const int32_t> a, std::string_view file_name, error_type& unused);
int32_t dump_real_matrix(matrix_view<const double> a, std::string_view file_name, error_type& unused);
int32_t dump_integer_matrix(matrix_view<const int32_t> a, std::string_view file_name, error_type& unused);
int32_t dump_real_array3(array_view<const double, 3> a, std::string_view file_name, error_type& unused);
int32_t dump_real_array4(array_view<const double, 4> a, std::string_view file_name, error_type& unused);
int32_t dump_integer_array4(array_view<const int32_t, 4> a, std::string_view file_name, error_type& unused);
int32_t dump_integer_array5(array_view<const int32_t, 5> a, std::string_view file_name, error_type& unused);
int32_t dump_real_array5(array_view<const double, 5> a, std::string_view file_name, error_type& unused);

}  // namespace zoq::matrix_methods
