// The covariates as the fits read them: each column centred and scaled, group by group, by the
// weighted mean and standard deviation over the rows the fit uses (a column of two values to 0
// and 1), so that a regression's course
// does not hang on the covariates' units and offsets (EDUC + 1e9 fits as EDUC does). The drivers
// map the caller's coefficients into these units on the way in (START=, a refit's start) and the
// estimates, standard errors and covariances back on the way out; nothing else sees them.
#pragma once

#include <cstdint>

#include "core/errors/error.h"
#include "core/storage/dynamic_array.h"

namespace zoq::api {

struct covariate_scale {
  int64_t columns = 0, groups = 0;
  dynamic_array<double, 2> centre, spread;  // (columns, groups)
  dynamic_array<double, 2> scaled;          // (rows, columns): the covariates the fits read
};

// The rows a scale reads: covariate k of row i at cov[i + rows * k]; the group of each row (1 to
// groups; null with one group) and its weights (each null when absent). Rows of weight 0 are
// scaled with the rest but weigh nothing in the mean and spread.
struct covariate_rows_in {
  const double* cov = nullptr;
  int64_t rows = 0, columns = 0;
  const int32_t* group = nullptr;
  int32_t groups = 1;
  const double* freq = nullptr;
  const double* weight = nullptr;
};

// Fills `scale` from `in`. A column without spread in a group (one value, no rows, or values
// whose moments are not finite) is left as it is there: centre 0, spread 1.
int32_t make_covariate_scale(const covariate_rows_in& in, covariate_scale& scale,
                             std::string_view name, error_type& err);

// Where the coefficients of a family lie: blocks of `ncol` (the intercept, then the block's
// covariates), `per_group` blocks for each group in turn; block j of a group takes the
// covariate columns first + (j / inner) * step, ...: one regression's rows (inner = per_group,
// step 0), or each transition's own columns.
struct coefficient_layout {
  int64_t ncol = 1, per_group = 0, first = 0, inner = 1, step = 0;
};

// Coefficients of the caller's units into the fit's, and back (`from` and `to` may be one
// array). `skip` >= 0 leaves that column out of the scale's: the regression of a refit without it.
void coefficients_to_fit(const covariate_scale& scale, const coefficient_layout& lay,
                         const double* from, double* to, int64_t skip = -1);
void coefficients_to_user(const covariate_scale& scale, const coefficient_layout& lay,
                          const double* from, double* to);

// A group's covariance of class-regression coefficients in the fit's units, blocks of `ncol`
// down its diagonal (nbeta = blocks * ncol, at cov[g + groups * (a + nbeta * b)], 0-based),
// into the caller's units: b = J c with J the same for every block of the group. Entries that
// are not a number (coefficients held) count as 0 and stay not a number.
void covariance_to_user(const covariate_scale& scale, int64_t ncol, int64_t nbeta, double* cov);

}  // namespace zoq::api
