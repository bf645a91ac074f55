/*
 * Gives read access to a maximum-likelihood result record and resets it. Most scalar getters go
 * through get_scalar and the array getters through get_array. Both first ask refuse_not_obtained
 * whether is_null is still set and, if it is, report the error and leave the output untouched.
 * get_array also refuses an unallocated field and otherwise hands back a fresh copy made by
 * copy_out. A further group skips the is_null test and refuses only an unallocated field, while
 * nullify_mlresult zeroes the scalars, releases the arrays and sets is_null last.
 */
#include "core/estimation/results.h"

#include <string>
#include <string_view>
#include <type_traits>

#include "core/errors/report.h"
#include "core/storage/allocation.h"

namespace zoq::estimation {
namespace {

// Module name given to location() for every error this file reports, paired with the calling
// routine's name.
constexpr std::string_view kResultModule = "estimation";

// Returns true after reporting into err under the caller's routine name when no results have been
// obtained; returns false and touches nothing otherwise, so callers return -1 on true.
bool refuse_not_obtained(const mlresult_type& r, error_type& err, std::string_view routine) {
  if (!static_cast<bool>(r.is_null)) return false;
  report_error(err, location(routine, kResultModule),
               {"The property could not be set because", "results of maximum likelihood estimation",
                "have not yet been obtained."});
  return true;
}

// Name of the allocation routine that a copy of this kind and rank goes through.
template <class T, int R>
std::string alloc_routine() {
  // T = double with R = 3 gives "dbl3_alloc", and T = int32_t with R = 2 gives "int2_alloc"; the
  // string names the routine in allocation errors.
  return std::string(std::is_same_v<T, double> ? "dbl" : "int") + std::to_string(R) + "_alloc";
}

// (Re)allocates `out` with the extents of `src`, lower bounds 1, and copies every element.
template <class T, int R>
int32_t copy_out(dynamic_array<T, R>& out, const dynamic_array<T, R>& src, error_type& err,
                 std::string_view object_name) {
  int32_t ub[R];
  opt_i32 lb[R];
  // extent takes a 1-based dimension, hence k + 1; a 3 by 4 source gives ub = {3, 4}, and lb is
  // left default.
  for (int k = 0; k < R; ++k) ub[k] = static_cast<int32_t>(src.extent(k + 1));
  // When allocation fails nothing is copied and -1 is returned.
  if (zoq::alloc_bounds(out, ub, lb, err, object_name, alloc_routine<T, R>(),
                           "dynamic_allocation") != 0)
    return -1;
  // Elements are copied flat in storage order, which relies on out having just been given src's
  // extents; the 3 by 4 case copies 12 values.
  const T* s = src.data();
  T* d = out.data();
  for (int64_t i = 0; i < src.size(); ++i) d[i] = s[i];
  return 0;
}

// Copies one field into out only after a fit; while is_null is set the refusal is reported and out
// keeps its previous value.
template <class T>
int32_t get_scalar(T& out, const T& field, const mlresult_type& r, error_type& err,
                   std::string_view routine) {
  if (refuse_not_obtained(r, err, routine)) return -1;
  out = field;
  return 0;
}

// Two refusals come before any copying: a record without results, then a field that was never
// allocated. Otherwise out is reallocated to the field's extents and filled, so the caller's copy
// is separate from the record's storage.
template <class T, int R>
int32_t get_array(dynamic_array<T, R>& out, const dynamic_array<T, R>& field,
                  const mlresult_type& r, error_type& err, std::string_view routine,
                  std::string_view name) {
  if (refuse_not_obtained(r, err, routine)) return -1;
  if (!field.allocated()) {
    const std::string line = "The " + std::string(name) + " array has not been associated";
    return report_error(err, location(routine, kResultModule),
                        {line, "in the mlresult type provided."});
  }
  // The object name used in allocation errors reads like "get_llvec: llvec".
  return copy_out(out, field, err, std::string(routine) + ": " + std::string(name));
}

// Like get_array but without the is_null test, so these fields can be read whenever they are
// allocated, whether or not a fit has delivered results; only the missing-array refusal remains,
// with its own wording.
template <class T, int R>
int32_t get_unchecked_array(dynamic_array<T, R>& out, const dynamic_array<T, R>& field,
                            error_type& err, std::string_view routine, std::string_view name) {
  if (!field.allocated()) {
    const std::string line = "The " + std::string(name) + " array has not yet been allocated.";
    return report_error(err, location(routine, kResultModule), {line});
  }
  return copy_out(out, field, err, std::string(routine) + ": " + std::string(name));
}

}  // namespace

// Scalars are reset before any array is released, so even when a release below fails they already
// hold their new-record values; cat_df returns to -999, its default in the header.
int32_t nullify_mlresult(mlresult_type& r, error_type& err) {
  r.iter = 0;
  r.max_abs_diff = 0.0;
  r.mean_abs_diff = 0.0;
  r.converged = false;
  r.rising = {};
  r.approaching = {};
  r.held_short = {};
  r.info_matrix_singular = false;
  r.loglik = 0.0;
  r.x2 = r.g2 = r.aic = r.bic = r.abic = r.caic = 0.0;
  r.entropyraw = r.entropy = 0.0;
  r.apparent_df = 0;
  r.ncells = 0;
  r.cat_loglik = 0.0;
  r.cat_g2 = 0.0;
  r.cat_df = -999;
  r.deff_valid = false;
  r.deff_trace_sum = 0.0;
  r.deff_count = 0;

  namespace da = dynamic_allocation;
  // The && chain stops at the first release that fails, leaving that array and every later one in
  // the chain still held; releases run in this fixed order, not the struct's.
  const bool ok = da::dbl1_dealloc(r.llvec, err) == 0 && da::dbl1_dealloc(r.madvec, err) == 0 &&
                  da::dbl2_dealloc(r.post_cls, err) == 0 &&
                  da::dbl4dealloc(r.post_cls_sta, err) == 0 &&
                  da::dbl5dealloc(r.post_cls_adj_sta, err) == 0 &&
                  da::int2_dealloc(r.response_pattern_mat, err) == 0 &&
                  da::dbl1_dealloc(r.observed, err) == 0 &&
                  da::dbl1_dealloc(r.expected, err) == 0 &&
                  da::dbl2_dealloc(r.std_gamma, err) == 0 &&
                  da::dbl4dealloc(r.std_rho, err) == 0 && da::dbl3dealloc(r.std_beta, err) == 0 &&
                  da::dbl3dealloc(r.cov_b, err) == 0;
  // On failure is_null is left as it was and the error is reported under nullify_mlresult.
  if (!ok) {
    return report_error(err, location("nullify_mlresult", kResultModule),
                        {"Could not deallocate part of mlresult_type."});
  }
  // Reached only once every release in the chain succeeded; from here the checked getters refuse.
  r.is_null = true;
  return 0;
}

// Each scalar getter passes its own name so a refusal names the routine that was called; get_X2
// reads x2 and get_G2 reads g2.
int32_t get_iter(int32_t& out, const mlresult_type& r, error_type& err) {
  return get_scalar(out, r.iter, r, err, "get_iter");
}
int32_t get_max_abs_diff(double& out, const mlresult_type& r, error_type& err) {
  return get_scalar(out, r.max_abs_diff, r, err, "get_max_abs_diff");
}
int32_t get_mean_abs_diff(double& out, const mlresult_type& r, error_type& err) {
  return get_scalar(out, r.mean_abs_diff, r, err, "get_mean_abs_diff");
}
int32_t get_converged(logical& out, const mlresult_type& r, error_type& err) {
  return get_scalar(out, r.converged, r, err, "get_converged");
}
int32_t get_loglik(double& out, const mlresult_type& r, error_type& err) {
  return get_scalar(out, r.loglik, r, err, "get_loglik");
}
int32_t get_cat_loglik(double& out, const mlresult_type& r, error_type& err) {
  return get_scalar(out, r.cat_loglik, r, err, "get_cat_loglik");
}
int32_t get_cat_g2(double& out, const mlresult_type& r, error_type& err) {
  return get_scalar(out, r.cat_g2, r, err, "get_cat_g2");
}
// overflow survives nullify_mlresult, yet this getter still refuses while is_null is set.
int32_t get_overflow(bool& out, const mlresult_type& r, error_type& err) {
  return get_scalar(out, r.overflow, r, err, "get_overflow");
}
int32_t get_cat_df(int32_t& out, const mlresult_type& r, error_type& err) {
  return get_scalar(out, r.cat_df, r, err, "get_cat_df");
}
int32_t get_X2(double& out, const mlresult_type& r, error_type& err) {
  return get_scalar(out, r.x2, r, err, "get_X2");
}
int32_t get_G2(double& out, const mlresult_type& r, error_type& err) {
  return get_scalar(out, r.g2, r, err, "get_G2");
}
int32_t get_entropyraw(double& out, const mlresult_type& r, error_type& err) {
  return get_scalar(out, r.entropyraw, r, err, "get_entropyraw");
}
int32_t get_entropy(double& out, const mlresult_type& r, error_type& err) {
  return get_scalar(out, r.entropy, r, err, "get_entropy");
}
int32_t get_aic(double& out, const mlresult_type& r, error_type& err) {
  return get_scalar(out, r.aic, r, err, "get_aic");
}
int32_t get_bic(double& out, const mlresult_type& r, error_type& err) {
  return get_scalar(out, r.bic, r, err, "get_bic");
}
int32_t get_caic(double& out, const mlresult_type& r, error_type& err) {
  return get_scalar(out, r.caic, r, err, "get_caic");
}
int32_t get_abic(double& out, const mlresult_type& r, error_type& err) {
  return get_scalar(out, r.abic, r, err, "get_abic");
}
int32_t get_apparent_df(int32_t& out, const mlresult_type& r, error_type& err) {
  return get_scalar(out, r.apparent_df, r, err, "get_apparent_df");
}

int32_t get_llvec(dynamic_array<double, 1>& out, const mlresult_type& r, error_type& err) {
  return get_array(out, r.llvec, r, err, "get_llvec", "llvec");
}
int32_t get_madvec(dynamic_array<double, 1>& out, const mlresult_type& r, error_type& err) {
  return get_array(out, r.madvec, r, err, "get_madvec", "madvec");
}
int32_t get_post_cls(dynamic_array<double, 2>& out, const mlresult_type& r, error_type& err) {
  return get_array(out, r.post_cls, r, err, "get_post_cls", "post_cls");
}
int32_t get_post_cls_sta(dynamic_array<double, 4>& out, const mlresult_type& r,
                         error_type& err) {
  return get_array(out, r.post_cls_sta, r, err, "get_post_cls_sta", "post_cls_sta");
}
int32_t get_post_cls_adj_sta(dynamic_array<double, 5>& out, const mlresult_type& r,
                             error_type& err) {
  return get_array(out, r.post_cls_adj_sta, r, err, "get_post_cls_adj_sta", "post_cls_adj_sta");
}
int32_t get_cov_b(dynamic_array<double, 3>& out, const mlresult_type& r, error_type& err) {
  return get_array(out, r.cov_b, r, err, "get_cov_b", "cov_b");
}

// Each standard-error getter copies the matching std_ field; the getter's name and the field's
// name differ, and both appear in error text.
int32_t get_std_errs_for_gamma(dynamic_array<double, 2>& out, const mlresult_type& r,
                               error_type& err) {
  return get_array(out, r.std_gamma, r, err, "get_std_errs_for_gamma", "std_gamma");
}

int32_t get_std_errs_for_beta(dynamic_array<double, 3>& out, const mlresult_type& r,
                              error_type& err) {
  return get_array(out, r.std_beta, r, err, "get_std_errs_for_beta", "std_beta");
}

int32_t get_std_errs_for_rho(dynamic_array<double, 4>& out, const mlresult_type& r,
                             error_type& err) {
  return get_array(out, r.std_rho, r, err, "get_std_errs_for_rho", "std_rho");
}

int32_t get_deff(double& trace_sum, int32_t& count, logical& valid, const mlresult_type& r,
                 error_type& err) {
  // With no results, valid is set false first, then the usual refusal is reported and -1 returned;
  // trace_sum and count are left untouched.
  if (static_cast<bool>(r.is_null)) {
    valid = false;
    refuse_not_obtained(r, err, "get_deff");
    return -1;
  }
  trace_sum = r.deff_trace_sum;
  count = r.deff_count;
  // A nonzero count passes the stored validity through: with count 4 and deff_valid true, valid
  // comes back true and 0 is returned.
  if (count != 0) {
    valid = r.deff_valid;
    return 0;
  }
  // With count 0 the sums have still been written above, valid is forced false whatever deff_valid
  // holds, and report_error's status with kErrDivZero is returned.
  valid = false;
  return report_error(err, location("get_deff", kResultModule), {}, kErrDivZero);
}

// These three getters read their fields even before a fit; after nullify_mlresult the fields are
// released, so they refuse with the not-yet-allocated message.
int32_t get_response_pattern_mat(dynamic_array<int32_t, 2>& out, const mlresult_type& r,
                                 error_type& err) {
  return get_unchecked_array(out, r.response_pattern_mat, err, "get_response_pattern_mat",
                             "response_pattern_mat");
}
int32_t get_observed(dynamic_array<double, 1>& out, const mlresult_type& r, error_type& err) {
  return get_unchecked_array(out, r.observed, err, "get_observed", "observed");
}
int32_t get_expected(dynamic_array<double, 1>& out, const mlresult_type& r, error_type& err) {
  return get_unchecked_array(out, r.expected, err, "get_expected", "expected");
}

// Reads the flag with no is_null test and no error channel; after nullify_mlresult it gives false.
int32_t get_info_matrix_singular(logical& flag, const mlresult_type& r) {
  flag = r.info_matrix_singular;
  return 0;
}

}  // namespace zoq::estimation
