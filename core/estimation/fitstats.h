// Fit statistics of a finished fit (G-squared against the saturated model, information criteria,
// entropy) and the aggregation of response rows into distinct patterns that serves them.
#pragma once

#include <cstdint>

#include "core/errors/error.h"
#include "core/storage/dynamic_array.h"

namespace zoq::estimation {

// Collapses rows 1..nrows of y (nrows, nci + ni*nt; 0 = missing) into the distinct rows, in
// lexicographic order (first item most significant, a missing answer before category 1), with
// the summed weights w of the rows that gave each. obspat and counts are (re)allocated.
int32_t aggregate_items(error_type& err, dynamic_array<int32_t, 2>& obspat,
                        dynamic_array<double, 1>& counts, int32_t nci, int32_t nrows, int32_t ni,
                        int32_t nt, const dynamic_array<int32_t, 1>& nrc,
                        const dynamic_array<int32_t, 1>& nrs, const dynamic_array<int32_t, 2>& y,
                        const dynamic_array<double, 1>& w);

}  // namespace zoq::estimation
