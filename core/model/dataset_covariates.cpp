/*
 * Sets the three covariate counts and loads the covariate matrix, whose column count is ncov +
 * ncov_delta + ncov_tau*(nt-1). Each count setter goes through put_count, which range-checks the
 * value and then releases any held cov. All counts must therefore be set before put_cov, and after
 * any later count change cov has to be loaded again. put_cov copies the matrix and names its
 * columns block by block; get_cov returns a fresh copy.
 */
#include "core/model/dataset_internal.h"
#include "core/storage/allocation.h"

namespace zoq::dataset {

using namespace detail;
using namespace dynamic_allocation;

namespace {

// Text for one count: the routine name used in error locations, the start of the range message,
// and the label used when releasing cov.
struct count_kind {
  std::string_view routine;
  std::string_view first_words;  // "The value of ncov,"
  std::string_view release_obj;
};

constexpr count_kind kGamma{"put_ncov", "The value of ncov,", "put_ncov: dataset%cov"};
constexpr count_kind kDelta{"put_ncov_delta", "The value of ncov_delta,",
                            "put_ncov_delta: dataset%cov"};
constexpr count_kind kTau{"put_ncov_tau", "The value of ncov_tau,", "put_ncov_tau: dataset%cov"};

int32_t put_count(const count_kind& k, int32_t n, int32_t& field, dataset_type& d,
                  error_type& err) {
  // A negative count would make the column blocks overlap; refuse it like one above 99.
  if (n > kMaxCovariates || n < 0) {
    const line l1 = line(k.first_words).num(n, 9).add(",");
    const line l2 = n < 0 ? line("is less than the minimum allowable, ").num(0, 9).add(".")
                          : line("is greater than the maximum allowable, ").num(kMaxCovariates, 9)
                                .add(".");
    return report_error(err, location(k.routine, kModule), {l1.view(), l2.view()});
  }
  // cov is released even when n equals the current count, and before field is set, so a failed
  // release leaves the count unchanged.
  if (dbl2_dealloc(d.cov, err, k.release_obj) != 0) return -1;
  field = n;
  return 0;
}

}  // namespace

int32_t put_ncov(int32_t n, dataset_type& d, error_type& err) {
  return put_count(kGamma, n, d.ncov, d, err);
}

int32_t put_ncov_delta(int32_t n, dataset_type& d, error_type& err) {
  return put_count(kDelta, n, d.ncov_delta, d, err);
}

int32_t put_ncov_tau(int32_t n, dataset_type& d, error_type& err) {
  return put_count(kTau, n, d.ncov_tau, d, err);
}

int32_t get_ncov(int32_t& n, const dataset_type& d, error_type&) {
  n = d.ncov;
  return 0;
}

int32_t get_ncov_delta(int32_t& n, const dataset_type& d, error_type&) {
  n = d.ncov_delta;
  return 0;
}

int32_t get_ncov_tau(int32_t& n, const dataset_type& d, error_type&) {
  n = d.ncov_tau;
  return 0;
}

int32_t put_cov(matrix_view<const double> cov, dataset_type& d, error_type& err) {
  if (refuse_without_counts(d, "put_cov", err) || refuse_without_y(d, "put_cov", err)) return -1;
  // Example: ncov 2, ncov_delta 1, ncov_tau 1 and nt 3 give 2 + 1 + 1*2 = 5 columns.
  const int64_t ncols = covariate_columns(d);
  // Rows are checked before columns, and both must match exactly.
  if (cov.rows() != d.nkase) {
    report_case_count(err, "put_cov", "cov", cov.rows(), " cases.", d.nkase);
    return -1;
  }
  if (cov.cols() != ncols) {
    const line l1 = line("The cov array has ").num(cov.cols(), 9).add(" columns.");
    const line l2 =
        line("This must equal ncov + ncov_delta + ncov_tau*(nt-1) = ").num(ncols, 9).add(".");
    return report_error(err, location("put_cov", kModule), {l1.view(), l2.view()});
  }
  const auto nc32 = static_cast<int32_t>(ncols);
  // Any held cov is replaced by a new nkase by ncols matrix.
  if (dbl2_alloc(d.cov, d.nkase, nc32, err, {}, {}, "put_cov: nrc") != 0) return -1;
  for (int64_t c = 1; c <= ncols; ++c)
    for (int64_t r = 1; r <= d.nkase; ++r) d.cov(r, c) = cov(r, c);
  // With no covariate columns the empty matrix is kept and cov_names is left untouched.
  if (ncols <= 0) return 0;

  if (str1_alloc(d.cov_names, nc32, err, {}, "put_cov: dataset%cov_names") != 0) return -1;
  // Each block is numbered from 1; the tau block runs on through all its transitions.
  int32_t column = 0;
  // column is shared by the three calls, so the names fill positions 1..ncols in column order.
  const auto name_block = [&](std::string_view prefix, int64_t count) {
    for (int64_t i = 1; i <= count; ++i)
      d.cov_names.set(line(prefix).add(padded_number(i, 2).view()).view(), ++column);
  };
  // In the example above the names are COV_ with 1 and 2, then COV1_ with 1, then COV2_ with 1 and
  // 2 for the two transitions.
  name_block("COV_", d.ncov);
  name_block("COV1_", d.ncov_delta);
  name_block("COV2_", int64_t{d.nt - 1} * d.ncov_tau);
  return 0;
}

int32_t get_cov(dynamic_array<double, 2>& cov, const dataset_type& d, error_type& err) {
  if (!d.cov.allocated()) {
    return report_error(err, location("get_cov", kModule),
                        {"The cov array has not yet been specified."});
  }
  // put_y can change nkase after put_cov, so a held cov of the wrong height is refused.
  if (d.cov.extent(1) != d.nkase) {
    report_case_count(err, "get_cov", "cov", d.cov.extent(1), " cases.", d.nkase);
    return -1;
  }
  const auto ncols = static_cast<int32_t>(d.cov.extent(2));
  if (dbl2_alloc(cov, d.nkase, ncols, err, {}, {}, "get_cov: cov") != 0) return -1;
  // Source and result have the same extents, so a flat element-by-element copy keeps the layout.
  for (int64_t k = 0; k < d.cov.size(); ++k) cov.data()[k] = d.cov.data()[k];
  return 0;
}

}  // namespace zoq::dataset
