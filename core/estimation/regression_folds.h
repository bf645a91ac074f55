// A regression's design over its distinct covariate vectors. The cases of a group that share
// every covariate value (answer patterns differ, covariates do not: a few ages, a school) add
// their posteriors into one row, so the Newton rounds and the per-case probabilities run over
// those rows instead of over every case. Made once a fit, from the design as the fit sees it.
#pragma once

#include <cstdint>

#include "core/errors/error.h"
#include "core/storage/dynamic_array.h"
#include "core/storage/views.h"

namespace zoq::estimation {

struct regression_fold {
  // False: the cases share too few covariate vectors for folding to pay, and the regressions
  // run on the cases themselves (nothing below is allocated).
  bool folded = false;
  int32_t rows = 0;                  // distinct (group, covariate vector) pairs
  dynamic_array<double, 2> x;        // (rows, p), sorted by group, then by the covariates
  dynamic_array<int32_t, 1> group;   // (rows)
  dynamic_array<int32_t, 1> first;   // (nstr + 1): the group's first row, 0-based; then rows
  dynamic_array<int32_t, 1> row_of;  // (nkase): each case's row, 0-based
  dynamic_array<double, 1> size;     // (rows): the cases' weights summed (their count unweighted)
  dynamic_array<double, 1> ones;     // (rows): the rows' weight in the regressions
  dynamic_array<double, 2> y;        // (rows, m): one cell's responses, summed per row
  dynamic_array<double, 2> prob;     // (rows, m): one cell's probabilities per row
};

// Folds x (nkase x p, column-major; strata gives each case's group, 1..nstr) when its rows
// number at most three quarters of the cases; weight is each case's weight, or null for 1.
// m: the most categories a regression on x has. Storage running short is code 200 in `err`.
int32_t make_regression_fold(matrix_view<const double> x, const int32_t* strata, int32_t nstr,
                             const double* weight, int32_t m, regression_fold& fold,
                             error_type& err);

// Releases every array and returns the fold to its new state.
void release_regression_fold(regression_fold& fold);

}  // namespace zoq::estimation
