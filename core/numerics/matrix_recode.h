// Module matrix_methods: recoding of positive integer identifiers to consecutive codes, and
// centring and scaling of vectors and matrix columns.
#pragma once

#include <cstdint>
#include <optional>

#include "core/errors/error.h"
#include "core/storage/dynamic_array.h"
#include "core/storage/views.h"

namespace zoq::matrix_methods {

// Codes the n identifiers of `source` (all > 0) 1, 2, ... in order of first appearance.
// The outputs must be allocated by the caller with exactly n elements each:
//   distinct(1..k) the distinct identifiers in order of first appearance, distinct(k+1..n) = 0;
//   codes(i) the place of source(i) in distinct (so k is the largest code);
//   counts(i) how often source(i) occurs in source.
// Runs in expected linear time. On failure no output is written.
int32_t recode_integers(vector_view<const int32_t> source, dynamic_array<int32_t, 1>& counts,
                        dynamic_array<int32_t, 1>& distinct, dynamic_array<int32_t, 1>& codes,
                        error_type& err);

// y = (x - mean) / sd with the population variance (divisor n). Centring is skipped when
// `no_centre` is present and nonzero, scaling when `no_scale` is. mean and variance are written
// before the zero-variance check (variance below 1e-15, only when scaling).
int32_t standardize_real_vector(vector_view<const double> x, vector_view<double> y, double& mean,
                                double& variance, std::optional<int32_t> no_centre,
                                std::optional<int32_t> no_scale, error_type& err);
// The same for each column of the n by p matrix x, into y, means(p) and variances(p). On a
// zero-variance column j, all means, variances(1..j) and columns 1..j-1 of y are written.
int32_t standardize_real_matrix(matrix_view<const double> x, matrix_view<double> y,
                                vector_view<double> means, vector_view<double> variances,
                                std::optional<int32_t> no_centre, std::optional<int32_t> no_scale,
                                error_type& err);

}  // namespace zoq::matrix_methods
