// Fit statistics of a finished fit (G-squared against the saturated model, information criteria,
// entropy) and the aggregation of response rows into distinct patterns that serves them.
#pragma once

#include <cstdint>

#include "core/errors/error.h"
#include "core/estimation/results.h"
#include "core/storage/dynamic_array.h"
#include "core/storage/views.h"

namespace zoq::estimation {

struct mlworkspace;

// Collapses rows 1..nrows of y (nrows, nci + ni*nt; 0 = missing) into the distinct rows, in
// lexicographic order (first item most significant, a missing answer before category 1), with
// the summed weights w of the rows that gave each. obspat and counts are (re)allocated. The
// view's rows must be contiguous (column-major). Large tables are sorted and laid out on up to
// nthreads threads, with the same result.
int32_t aggregate_items(error_type& err, dynamic_array<int32_t, 2>& obspat,
                        dynamic_array<double, 1>& counts, int32_t nci, int32_t nrows, int32_t ni,
                        int32_t nt, const dynamic_array<int32_t, 1>& nrc,
                        const dynamic_array<int32_t, 1>& nrs, matrix_view<const int32_t> y,
                        const dynamic_array<double, 1>& w, int32_t nthreads = 1);
int32_t aggregate_items(error_type& err, dynamic_array<int32_t, 2>& obspat,
                        dynamic_array<double, 1>& counts, int32_t nci, int32_t nrows, int32_t ni,
                        int32_t nt, const dynamic_array<int32_t, 1>& nrc,
                        const dynamic_array<int32_t, 1>& nrs, const dynamic_array<int32_t, 2>& y,
                        const dynamic_array<double, 1>& w, int32_t nthreads = 1);

// From the fitted workspace and the result's loglik and post_cls: cat_loglik, cat_g2 and cat_df
// (the saturated CAT model group by group when some answer is missing), then G2, aic, bic,
// caic, abic, entropyraw and entropy. Sets overflow when the summed MCAR degrees of freedom
// leave the 32-bit range (cat_df is then held at the bound). When the CAT model of some group
// uses up its budget of work short of its tolerance, cat_loglik and cat_g2, and so G2 and the four criteria, are NaN;
// cat_df, the entropies and the return status are as after a converged fit.
//
// `saturated` says what the caller has of the CAT model when some answer is missing (a complete
// table's pattern sums are taken whatever it says: they cost next to nothing). With `skip` it is
// not fitted: cat_loglik, cat_g2, G2 and the four criteria are NaN and cat_df 0. With `given` its
// sums over the groups are taken as they are: those of an earlier fit of the same table (the same
// items, categories, groups, answers and weights), which a new fit would give bit for bit.
struct saturated_source {
  enum class kind : int32_t { fit, skip, given };
  kind what = kind::fit;
  double loglik = 0.0, mcar_g2 = 0.0;  // cat_loglik, cat_g2 with `given`
  int32_t df = 0;                      // cat_df with `given`
};
int32_t run_compute_fit_stats(mlworkspace& work, mlresult_type& mlresult, error_type& err,
                              const saturated_source& saturated = {});

// The entropy of the posteriors post (cases, classes): raw = -sum p ln p over the cases, each
// counted by its frequency, and entropy = 1 - raw / (N ln C) (1 with a single class). It needs
// the posteriors alone, so a fit with covariates, or whose saturated model cannot be had, has it.
void posterior_entropy(const mlworkspace& work, const dynamic_array<double, 2>& post, double& raw,
                       double& entropy);

}  // namespace zoq::estimation
