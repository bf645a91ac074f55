#pragma once
// The small ZOQ model that the START=/RESTRICT= tests and the fuzz entry read data sets for: two
// statuses, three times, items of 2 and 3 categories, one covariate at time 1 and one per
// transition: 1 DELTA, 2 DELTA_BETA, 4 TAU, 8 TAU_BETA and 15 RHO rows a group.
#include <cstdint>

#include "procedures/zoq/zoq_start.h"

namespace zoq::testing {

inline const int32_t kZoqStartCategories[] = {2, 3};

inline zoq::analysis_data zoq_start_shape(int32_t nstr = 1) {
  zoq::analysis_data ad;
  ad.ni = 2;
  ad.nt = 3;
  ad.nrs = const_cast<int32_t*>(kZoqStartCategories);
  ad.nrsmax = 3;
  ad.ncov1 = 1;
  ad.ncov2 = 1;
  ad.nstr = nstr;
  return ad;
}

}  // namespace zoq::testing
