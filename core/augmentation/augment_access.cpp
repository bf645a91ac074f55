// Accessors of a finished data augmentation run: copies of one combined statistic and of the
// label-tracking arrays, owned by the caller.
#include <algorithm>
#include <string_view>

#include "core/augmentation/augment.h"
#include "core/storage/typed_allocation.h"

namespace zoq::estimation {

namespace {

// The three lines of the message reported whenever the run's results have not been obtained; both
// the statistic accessor and the tracking accessors report it.
constexpr std::string_view kNotObtained1 = "The property could not be retrieved because";
constexpr std::string_view kNotObtained2 = "results of the data augmentation procedure";
constexpr std::string_view kNotObtained3 = "have not yet been obtained.";

// Maps a parameter code to a result family: positive codes give probabilities and negative codes
// give logits. Both 0 and 1 give gamma, any code of 5 or more gives big_rho, and any code of -5 or
// less gives logit_big_rho. For example, 3 gives delta, -3 gives logit_delta and -4 falls to the
// default, logit_tau.
const daparam& member(const daresult& r, int32_t code) {
  if (code >= 5) return r.big_rho;
  if (code <= -5) return r.logit_big_rho;
  switch (code) {
    case 0:
    case 1: return r.gamma;
    case 2: return r.rho;
    case 3: return r.delta;
    case 4: return r.tau;
    case -1: return r.logit_gamma;
    case -2: return r.logit_rho;
    case -3: return r.logit_delta;
    default: return r.logit_tau;
  }
}

// Maps a statistic code to an array of the family. Any code of 0 or less gives qbar, any code of 8
// or more gives lo_ci, and 7 falls to the default, hi_ci. For example, code 4 gives std_err.
const dynamic_array<double, 6>& statistic(const daparam& p, int32_t code) {
  if (code <= 0) return p.qbar;
  if (code >= 8) return p.lo_ci;
  switch (code) {
    case 1: return p.ubar;
    case 2: return p.bi_var;
    case 3: return p.var;
    case 4: return p.std_err;
    case 5: return p.df;
    case 6: return p.frac;
    default: return p.hi_ci;
  }
}

// Copies the tracking array `src` into a fresh `out` of the same extents.
template <int R>
int32_t copy_tracking(dynamic_array<double, R>& out, const dynamic_array<double, R>& src,
                      const daresult& r, error_type& err, std::string_view routine,
                      std::string_view first_line, std::string_view object_name) {
  // The whole result is checked before the array, so an unfinished run reports the general message
  // rather than a missing array.
  if (static_cast<bool>(r.is_null)) {
    return report_error(err, location(routine, kModule),
                        {kNotObtained1, kNotObtained2, kNotObtained3});
  }
  // first_line and the fixed second line together form the message naming the missing array.
  if (!src.allocated()) {
    return report_error(err, location(routine, kModule),
                        {first_line, "associated in the daresult type provided."});
  }
  // extent takes a 1-based dimension, so ub[0] holds extent(1). The lower bounds are passed empty.
  int32_t ub[R];
  for (int k = 0; k < R; ++k) ub[k] = static_cast<int32_t>(src.extent(k + 1));
  const opt_i32 lb[R] = {};
  // An allocation failure returns -1 without adding a message of its own.
  if (zoq::alloc_bounds(out, ub, lb, err, object_name, dynamic_allocation::alloc_routine<double, R>(),
                                dynamic_allocation::kAllocModule) != 0)
    return -1;
  // A flat copy is enough because out was just given exactly the extents of src, so both have the
  // same size.
  std::copy(src.data(), src.data() + src.size(), out.data());
  return 0;
}

}  // namespace

int32_t get_da_param_stats(dynamic_array<double, 6>& da_param_stats, const daresult& r,
                           error_type& err, int32_t param_code, int32_t stat_code) {
  constexpr std::string_view R = "get_da_param_stats";
  if (static_cast<bool>(r.is_null)) {
    return report_error(err, location(R, kModule), {kNotObtained1, kNotObtained2, kNotObtained3});
  }
  const daparam& p = member(r, param_code);
  // The run can be finished while a single family was never allocated, so each family is checked
  // on its own.
  if (static_cast<bool>(p.is_null)) {
    return report_error(err, location(R, kModule), {"The parameter has not yet been allocated."});
  }
  // The output takes the family's six dimensions, not the statistic's own extents, so the two can
  // differ.
  if (dynamic_allocation::alloc(da_param_stats, err, "get_da_param_stats: da_param_stats", p.dim1, p.dim2,
                    p.dim3, p.dim4, p.dim5, p.dim6) != 0)
    return -1;
  const dynamic_array<double, 6>& s = statistic(p, stat_code);
  // An unallocated statistic is not an error: the output is released and 0 is returned, so the
  // caller gets success with no data.
  if (!s.allocated()) {
    da_param_stats.release();
    return 0;
  }
  // A statistic left with other extents by a failed reallocation: copy the common part only.
  const auto& o = da_param_stats;
  // Only the overlap is copied. For example, if the output's first extent is 3 and the statistic's
  // is 2, only i1 = 1..2 is copied, and the cells with i1 = 3 are not written here.
  const int64_t n1 = std::min(o.extent(1), s.extent(1)), n2 = std::min(o.extent(2), s.extent(2)),
                n3 = std::min(o.extent(3), s.extent(3)), n4 = std::min(o.extent(4), s.extent(4)),
                n5 = std::min(o.extent(5), s.extent(5)), n6 = std::min(o.extent(6), s.extent(6));
  // Indices are 1-based, and the first index runs innermost.
  for (int64_t i6 = 1; i6 <= n6; ++i6)
    for (int64_t i5 = 1; i5 <= n5; ++i5)
      for (int64_t i4 = 1; i4 <= n4; ++i4)
        for (int64_t i3 = 1; i3 <= n3; ++i3)
          for (int64_t i2 = 1; i2 <= n2; ++i2)
            for (int64_t i1 = 1; i1 <= n1; ++i1)
              da_param_stats(i1, i2, i3, i4, i5, i6) = s(i1, i2, i3, i4, i5, i6);
  return 0;
}

// Class tracking is rank 2: one row per class, one column per iteration.
int32_t get_class_label_tracking(dynamic_array<double, 2>& class_label_tracking,
                                 const daresult& r, error_type& err) {
  return copy_tracking(class_label_tracking, r.class_label_tracking, r, err,
                       "get_class_label_tracking", "The class_label_tracking array has not been",
                       "get_class_label_tracking: class_label_tracking");
}

// Status tracking is rank 4, with the iteration column last.
int32_t get_status_label_tracking(dynamic_array<double, 4>& status_label_tracking,
                                  const daresult& r, error_type& err) {
  return copy_tracking(status_label_tracking, r.status_label_tracking, r, err,
                       "get_status_label_tracking", "The status_label_tracking array has not been",
                       "get_status_label_tracking: status_label_tracking");
}

}  // namespace zoq::estimation
