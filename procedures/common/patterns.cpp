#include "procedures/common/patterns.h"

namespace zoq::proc {

covariate_keys::covariate_keys(const column_values* columns, int32_t n, int64_t nobs,
                               int32_t start)
    : ncov(n) {
  at = allocate<int32_t>(n > 0 ? n : 1);
  low = allocate<int32_t>(n > 0 ? n : 1);
  radices = allocate<int32_t>(n > 0 ? n : 1);
  all_bytes = true;
  int32_t to = start;
  for (int32_t c = 0; c < n; ++c) {
    at[c] = to;
    if (columns[c].width != 1) {
      all_bytes = false;
      to += 8;
      continue;
    }
    int32_t least = INT8_MAX, most = INT8_MIN + 1;
    const auto* v = reinterpret_cast<const int8_t*>(columns[c].bytes);
    for (int64_t r = 0; r < nobs; ++r)
      if (v[r] != INT8_MIN) {
        least = v[r] < least ? v[r] : least;
        most = v[r] > most ? v[r] : most;
      }
    // A column of missing values only gives no byte any value.
    low[c] = least <= most ? least : 0;
    radices[c] = least <= most ? most - least + 1 : 1;
    to += 1;
  }
  bytes = to;
}

}  // namespace zoq::proc
