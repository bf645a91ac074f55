#pragma once
// Covariate columns that the intercept and the other columns of a regression determine (a
// constant, a copy, a multiple, a sum). No regression can estimate their effects, and the fit
// would fail far from the cause (a Hessian that is not positive definite, blamed on sparse
// statuses or classes); the step stops before any estimation and names them.
#include <cstdint>
#include <string>
#include <vector>

namespace zoq::proc {

// A column of a regression that the intercept and earlier columns determine over the rows it
// uses (those of positive weight).
struct column_dependence {
  int32_t column = 0;        // from 0, in the regression's order
  bool constant = false;     // the intercept alone: one value in every row used
  double value = 0.0;        // that value
  std::vector<int32_t> on;   // else the earlier columns it is a constant plus multiples of
};

// A column whose variance left by the intercept and the earlier columns is at most this share of
// its own (R squared above 1 - 1e-10) is taken as determined by them: far above the rounding of
// an exact dependence, far below any covariate a regression can use.
inline constexpr double kCollinearShare = 1e-10;

// The dependent columns of the regression on column j of x at x[i + rows * column[j]], over the
// rows i with `group[i] == g` (every row when group is null) and positive weight (freq[i] times
// weight[i], each 1 when null). A column is tested against the intercept and the earlier columns
// it does not depend on, in order, by the Cholesky factor of their weighted correlation matrix
// (centred and scaled, so that the test does not depend on the covariates' units or means).
std::vector<column_dependence> dependent_columns(const double* x, int64_t rows,
                                                 const std::vector<int32_t>& column,
                                                 const double* freq, const double* weight,
                                                 const int32_t* group, int32_t g);

// The covariates one regression of the step takes: `statement` ("COVARIATES1"), its transition
// (from 1; 0 for a regression of no transition), and column j's place in the covariate matrix
// and its name.
struct covariate_regression {
  std::string statement;
  int32_t transition = 0;
  std::vector<int32_t> column;
  std::vector<std::string> name;
};

// The kept rows: covariate k of row i at covariates[i + rows * k]; FREQ and WEIGHT per row
// (null when not given); the group of each row, 1 to ngroups (null with one group).
struct covariate_rows {
  const double* covariates = nullptr;
  int64_t rows = 0;
  const double* freq = nullptr;
  const double* weight = nullptr;
  const int32_t* group = nullptr;
  int32_t ngroups = 1;
};

// The lines of the errors that name every dependent covariate of the regressions (within each
// group, as each group has its own regression), one error a covariate; none when there are none.
// Each error's lines are one text, wrapped by the caller.
std::vector<std::string> collinear_covariate_errors(const covariate_rows& rows,
                                                    const std::vector<covariate_regression>& fits);

// Logs those errors and ends the step with 3000; nothing when there are none.
void stop_on_collinear_covariates(const covariate_rows& rows,
                                  const std::vector<covariate_regression>& fits);

}  // namespace zoq::proc
