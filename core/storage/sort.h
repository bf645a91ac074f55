// Module sort: quicksorts that return the ordering permutation (and can overwrite the data)
// and index sorts that only return the permutation. All positions and index values are 1-based.
//
// Every sort runs one non-recursive quicksort (median-of-three pivot, smaller part first, short
// ranges by straight insertion), so the order among equal keys is fixed by that procedure:
// ranges sorted only by insertion keep equal keys in input order, longer ones need not.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/errors/error.h"
#include "core/storage/dynamic_array.h"
#include "core/storage/views.h"

namespace zoq::sort {

// Sorts n texts of len characters each, stored one after another in x (n*len characters).
// index(1..n) receives the ordering permutation; x is reordered when `overwrite` is true.
// With `fold` true the keys compare as lower case (bytes 'A'..'Z' only), but x receives its own
// unfolded texts. Bytes compare as unsigned. n <= 0 is an empty array; len <= 0 empty texts.
int32_t qsort_strings(char* x, int32_t* index, int32_t n, int32_t len, logical overwrite,
                      logical fold, error_type& err);
// As qsort_strings, for n doubles (ordinary numbers: NaN keys are not ordered).
int32_t qsort_double(double* x, int32_t* index, int32_t n, logical overwrite, error_type& err);
// As qsort_strings, for n signed 32-bit integers.
int32_t qsort_int(int32_t* x, int32_t* index, int32_t n, logical overwrite, error_type& err);

// indx receives the permutation that orders arr ascending; arr is not written. The two views
// must have the same length (else nothing is written). Keys of indexx_dble must not be NaN.
int32_t indexx_dble(vector_view<const double> arr, vector_view<int32_t> indx, error_type& err);
int32_t indexx_int(vector_view<const int32_t> arr, vector_view<int32_t> indx, error_type& err);

// Exchanges the first len characters of elements i and j (indices in the array's own bounds).
void swap_strings(dynamic_array<str_elem, 1>& x, int64_t i, int64_t j, int32_t len);
void swap_int(vector_view<int32_t> x, int64_t i, int64_t j);
void swap_double(vector_view<double> x, int64_t i, int64_t j);
// A text of n characters (s cut or blank-padded) with only ASCII letters changed in case.
std::string lower_case(std::string_view s, int32_t n);
std::string upper_case(std::string_view s, int32_t n);

// indexx_dble reporting under another location; for the module's reversing copy elsewhere.
int32_t indexx_dble_located(vector_view<const double> arr, vector_view<int32_t> indx,
                            std::string_view where_line, error_type& err);

}  // namespace zoq::sort
