// Messages and checks shared by the routines of the data set module.
#pragma once

#include <string_view>

#include "core/errors/report.h"
#include "core/model/dataset.h"

namespace zoq::dataset::detail {

using line = message_line;

inline constexpr std::string_view kModule = "dataset";
inline constexpr std::string_view kNoCounts1 = "The property could not be set because";
inline constexpr std::string_view kNoCounts2 = "NRC or NRS have not yet been specified.";
inline constexpr std::string_view kNoY1 = "The array may not be loaded because";
inline constexpr std::string_view kNoY2 = "y has not yet been specified.";
inline constexpr std::string_view kMustMatchY = "This must match y which has ";

// The loading routines need category counts first.
inline bool refuse_without_counts(const dataset_type& d, std::string_view routine,
                                  error_type& err) {
  if (!static_cast<bool>(d.is_null)) return false;
  report_error(err, location(routine, kModule), {kNoCounts1, kNoCounts2});
  return true;
}

inline bool refuse_without_y(const dataset_type& d, std::string_view routine, error_type& err) {
  if (d.nkase != 0) return false;
  report_error(err, location(routine, kModule), {kNoY1, kNoY2});
  return true;
}

// "The <what> array has <n> <unit>." / "This must match y which has <nkase> cases.": the
// refusal of a per-case array whose length is not the number of cases.
inline void report_case_count(error_type& err, std::string_view routine, std::string_view what,
                              int64_t n, std::string_view unit, int32_t nkase) {
  const line l1 = line("The ").add(what).add(" array has ").num(n, 9).add(unit);
  const line l2 = line(kMustMatchY).num(nkase, 9).add(" cases.");
  report_error(err, location(routine, kModule), {l1.view(), l2.view()});
}

// Columns of the covariate matrix under the counts in force.
inline int64_t covariate_columns(const dataset_type& d) {
  return int64_t{d.ncov} + d.ncov_delta + int64_t{d.nt - 1} * d.ncov_tau;
}

// The partial reset run in place by the routines that change the shape of the data.
inline int32_t reset_for_shape(dataset_type& d, std::string_view routine, error_type& err) {
  if (partially_nullify_dataset(d, err) == 0) return 0;
  return report_error(err, location(routine, kModule), {"Unable to nullify the dataset."});
}

}  // namespace zoq::dataset::detail
