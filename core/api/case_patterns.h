// Cases alike in their answers and group, gathered into patterns that count as many times as
// their cases (or the cases' frequencies) add up to. A latent class fit without covariates treats
// a case by these alone, so a fit of the patterns is the fit of the cases, only over fewer rows.
#pragma once

#include <cstdint>
#include <vector>

namespace zoq::api {

struct case_patterns {
  int64_t count = 0;
  std::vector<int32_t> y;      // (count, columns), column-major: the answers of each pattern
  std::vector<int32_t> group;  // (count), empty when the cases had none
  std::vector<double> freq;    // (count): the cases' frequencies (1 each when none) added up
};

// The patterns of `n` cases whose answers y (n, columns) are column-major, with their groups and
// frequencies when given (else null), in the order of their first cases; each total adds its
// cases' frequencies in case order. Returns false, leaving `out` empty, when no two cases are
// alike.
bool fold_cases(const int32_t* y, int64_t n, int32_t columns, const int32_t* group,
                const double* freq, case_patterns& out);

}  // namespace zoq::api
