// Module matrix_methods: thin singular value decomposition of tall matrices (Householder
// bidiagonalisation and implicit-shift QR, singular values in descending order) and the
// Moore-Penrose pseudo-inverse built on it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "core/errors/error.h"
#include "core/storage/dynamic_array.h"
#include "core/storage/views.h"

namespace zoq::matrix_methods {

// A (m by n, m >= n) = U diag(w) V' with U m by n orthonormal columns, w(n) >= 0 descending,
// V n by n orthogonal. A is not written; U is written only on success. m < n is refused, and
// so is input with non-finite entries (reported as a convergence failure).
int32_t sv_decomp(matrix_view<const double> a, matrix_view<double> u, vector_view<double> w,
                  matrix_view<double> v, error_type& err);

// ainv (n by m) = V diag(1/w) U' over the singular values above `tol` (default
// max(1e-9, m * spacing(largest singular value)); a supplied value is used unchanged).
// rank_deficient is set true when fewer than n values exceed the tolerance, and is written only
// on success. ainv is zeroed first, whatever happens after.
int32_t pseudo_inv(matrix_view<const double> a, matrix_view<double> ainv, logical& rank_deficient,
                   error_type& err, std::optional<double> tol = std::nullopt);

// indexx_dble with its location in this module; when `reverse` is supplied (whatever its value)
// the order is descending, ties in the reverse of the ascending order.
int32_t indexx_dble_with_reverse(vector_view<const double> arr, std::span<int32_t> indx, error_type& err,
                                 std::optional<logical> reverse = std::nullopt);

// sqrt(a^2 + b^2) without destructive overflow or underflow.
double hypotenuse(double a, double b);

}  // namespace zoq::matrix_methods
