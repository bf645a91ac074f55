// Dense products, diagonal and trace operations, Cholesky factors and triangular and symmetric
// inverses of double-precision matrices. Every argument is a strided view onto caller storage,
// read and written through its strides; outputs are shaped by the caller and never share
// storage with an input. Each routine returns 0 or -1 and reports into the record it is given.
#pragma once

#include <cstdint>
#include <optional>

#include "core/errors/error.h"
#include "core/storage/dynamic_array.h"
#include "core/storage/views.h"

namespace zoq::matrix_methods {

using const_matrix = matrix_view<const double>;
using mutable_matrix = matrix_view<double>;
using const_vector = vector_view<const double>;

// ---- Products -------------------------------------------------------------------------------

// output := input_1 input_2 (m by n times n by p). The output must be m by p.
int32_t mat_mult(const_matrix input_1, const_matrix input_2, mutable_matrix output, error_type& err);

// output := input_1 input_2' (m by n times (p by n)'). The output must be m by p.
int32_t mat_mult_by_transpose(const_matrix input_1, const_matrix input_2, mutable_matrix output,
                              error_type& err);

// output := input_2' input_1 input_2 (input_1 n by n, not assumed symmetric; input_2 n by m).
int32_t mat_mult_pre_and_post(const_matrix input_1, const_matrix input_2, mutable_matrix output,
                              error_type& err);

// output := U U', U the upper triangle of `input`. The strictly lower triangle of the output is
// filled (exactly symmetric) only when `fill_lower` is true.
int32_t mult_tri_by_its_transpose(const_matrix input, mutable_matrix output, logical fill_lower,
                                  error_type& err);

// c := v v'.
int32_t outer_product_of_vector(const_vector v, mutable_matrix c, error_type& err);

// c := a a' (a is n by p, c n by n).
int32_t postmult_by_transpose(const_matrix a, mutable_matrix c, error_type& err);

// c := a' a (a is p by n, c n by n).
int32_t premult_by_transpose(const_matrix a, mutable_matrix c, error_type& err);

// c := x' x, or x' diag(w) x when the weights are present (one per row of x).
int32_t real_cross_product(const_matrix x, mutable_matrix c, std::optional<const_vector> w,
                           error_type& err);
int32_t real_cross_product(const_matrix x, mutable_matrix c, error_type& err);

// ---- Diagonal, ridge and trace --------------------------------------------------------------

// m(i,i) += v(i), i up to min(rows, cols); v has one entry per column, each in [0, 1e15].
int32_t add_a_diag_matrix_to(mutable_matrix m, const_vector v, error_type& err);

// m(i,i) += c, c in [0, 1e15].
int32_t add_a_ridge_to(mutable_matrix m, double c, error_type& err);

// d := the diagonal of the square matrix m (d's storage is replaced, indexed 1..n).
int32_t take_diag_real(const_matrix m, dynamic_array<double, 1>& d, error_type& err);

// t := trace(a).
int32_t take_trace_real(const_matrix a, double& t, error_type& err);

// t := trace(a b), both n by n.
int32_t trace_of_product(const_matrix a, const_matrix b, double& t, error_type& err);

// t := trace(a' b a), a n by p, b n by n; every element of a and b must lie within +-1e20.
int32_t quadratic_form_trace_real_matrix(const_matrix a, const_matrix b, double& t,
                                         error_type& err);

// ---- Cholesky factors and inverses ----------------------------------------------------------

// Lower triangle of a := L with a = L L' (in place; the strictly upper triangle is not touched).
// A pivot that is not a positive normal double fails as not positive definite.
int32_t cholesky_lower(mutable_matrix a, error_type& err);

// Lower triangle of a, taken as lower-triangular L, := L^-1 (in place).
int32_t invert_lower(mutable_matrix a, error_type& err);

// product := L' L, L the lower triangle of `factor`; the product is exactly symmetric.
int32_t premult_lower_by_transpose(const_matrix factor, mutable_matrix product, error_type& err);

// inverse := the inverse of (the kept principal sub-matrix of `matrix` + ridge I), placed at the
// kept rows and columns of an otherwise zero n by n result. A true flag of
// `indices_to_include` leaves its row and column out; `ridge` defaults to 1e-15. A matrix that
// cannot be factored (a pivot below the smallest normal double included) gives a zero inverse,
// `singular` true and status 0.
int32_t symmetric_real_inverse(const_matrix matrix, mutable_matrix inverse, logical& singular,
                               std::optional<vector_view<const logical>> indices_to_include,
                               std::optional<double> ridge, error_type& err);

// Upper triangle of output := U^-1, U the upper triangle of `input`.
int32_t backsolve(const_matrix input, mutable_matrix output, error_type& err);

// Upper triangle of output := U with a = U'U, a given by the upper triangle of `input`.
int32_t cholesky(const_matrix input, mutable_matrix output, error_type& err);

}  // namespace zoq::matrix_methods
