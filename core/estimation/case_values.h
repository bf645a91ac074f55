// Probabilities that each case may hold of its own or take from its group. The load says which
// (a fit keeps no per-case rows of values that only covariates make differ), and readers ask
// this type instead of guessing from what is allocated.
#pragma once

#include <cstdint>

#include "core/storage/dynamic_array.h"

namespace zoq::estimation {

enum class values_held : uint8_t {
  per_group,  // no rows: every case takes its group's values
  per_case,   // one row per case (the case index first), filled by the load and the M-steps
};

template <int Rank>
class case_values {
 public:
  values_held held() const { return held_; }
  bool per_case() const { return held_ == values_held::per_case; }
  // The load's choice; rows() must then be allocated for per_case.
  void hold(values_held h) { held_ = h; }

  dynamic_array<double, Rank>& rows() { return rows_; }
  const dynamic_array<double, Rank>& rows() const { return rows_; }
  // The rows in place, null per group.
  double* data() { return per_case() ? rows_.data() : nullptr; }
  const double* data() const { return per_case() ? rows_.data() : nullptr; }
  template <class... I>
  double& operator()(I... idx) { return rows_(idx...); }
  template <class... I>
  const double& operator()(I... idx) const { return rows_(idx...); }

 private:
  values_held held_ = values_held::per_group;
  dynamic_array<double, Rank> rows_;
};

}  // namespace zoq::estimation
