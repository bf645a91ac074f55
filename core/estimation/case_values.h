// Probabilities that each case may hold of its own or take from its group. The load says which
// (a fit keeps no per-case rows of values that only covariates make differ), and readers ask
// this type instead of guessing from what is allocated.
#pragma once

#include <cmath>
#include <cstdint>

#include "core/storage/dynamic_array.h"

namespace zoq::estimation {

enum class values_held : uint8_t {
  per_group,  // no rows: every case takes its group's values
  per_case,   // one row per case (the case index first), filled by the load and the M-steps
};

// The least positive value of len values from p (+inf when none is; not a number is passed by).
inline double least_positive(const double* p, int64_t len) {
  double least = HUGE_VAL;
  for (int64_t e = 0; e < len; ++e) least = p[e] > 0.0 && p[e] < least ? p[e] : least;
  return least;
}

template <int Rank>
class case_values {
 public:
  values_held held() const { return held_; }
  bool per_case() const { return held_ == values_held::per_case; }
  // The load's choice; rows() must then be allocated for per_case.
  void hold(values_held h) { held_ = h; }

  // Every way to the rows that could write them forgets their least value.
  dynamic_array<double, Rank>& rows() { return forget(rows_); }
  const dynamic_array<double, Rank>& rows() const { return rows_; }
  // The rows in place, null per group.
  double* data() { return per_case() ? forget(rows_).data() : nullptr; }
  const double* data() const { return per_case() ? rows_.data() : nullptr; }
  template <class... I>
  double& operator()(I... idx) { return forget(rows_)(idx...); }
  template <class... I>
  const double& operator()(I... idx) const { return rows_(idx...); }

  // No positive value the rows hold lies below this (their least, +inf when none is positive,
  // or less), as whoever wrote them last noted it; not a number when none did since. The E-step
  // asks it whether some case reads a probability below its floor, instead of reading every row
  // of every pass.
  double least() const { return least_; }
  void note_least(double v) { least_ = v; }

 private:
  dynamic_array<double, Rank>& forget(dynamic_array<double, Rank>& r) {
    least_ = std::nan("");
    return r;
  }
  values_held held_ = values_held::per_group;
  dynamic_array<double, Rank> rows_;
  double least_ = std::nan("");
};

}  // namespace zoq::estimation
