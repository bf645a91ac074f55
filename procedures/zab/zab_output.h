#pragma once
// The output data sets of a ZAB step: OUTPOST= (posterior probabilities per subject), OUTPARAM=
// (estimates in the START layout), OUTSTDERR= (standard errors in the same layout), OUTCOVB=
// (covariance of the regression coefficients), OUTSEEDS= (one row per start) and OUTEST= (one
// row of estimates and fit statistics). write_zab_output_data_sets (zab.h) defines them, writes
// the rows in the order OUTEST, OUTPARAM, OUTSTDERR, OUTCOVB, OUTPOST, OUTSEEDS and closes them.
#include <cstdint>

#include "procedures/common/host_api.h"
#include "procedures/zab/zab.h"
#include "procedures/zab/zab_records.h"

namespace zoq::zab {

// A data set of the START layout with the buffers its variables are bound to: PARAM, VARIABLE,
// then GROUP, RESPCAT and one value per class.
struct zab_layout_set {
  host_output* handle = nullptr;
  char* text = nullptr;       // PARAM, 8
  char* variable = nullptr;   // VARIABLE, 32
  double* numbers = nullptr;  // GROUP, RESPCAT, classes
};

// Handles of the six data sets and the buffers their variables are bound to (host memory).
struct zab_output_sets {
  host_output* outpost = nullptr;
  zab_layout_set outparam;
  zab_layout_set outstderr;
  host_output* outcovb = nullptr;
  host_output* outseeds = nullptr;
  host_output* outest = nullptr;

  double* covb_row = nullptr;   // ncovb
  double* seeds_row = nullptr;  // Seed, LOG_LIKELIHOOD, groups x classes
  double* post_row = nullptr;   // classes, then BEST and the 20 draws
  char* type_text = nullptr;    // _TYPE_, 8
  double* est_values = nullptr;
  char* est_names = nullptr;  // kOutestNameLength per value
  int32_t est_count = 0;
};

// Storage of one generated OUTEST name.
constexpr int32_t kOutestNameLength = 64;

// Opens the six data sets in the order OUTPOST, OUTPARAM, OUTSTDERR, OUTCOVB, OUTSEEDS, OUTEST,
// defines their variables and fills the OUTEST values. Returns 0.
int32_t define_zab_output_data_sets(zab_output_sets& out, const option_record& opt, int32_t nclass,
                                    const analysis_data& data, const zab_arrays& arrays,
                                    const model_settings& settings, const zab_results& res);

}  // namespace zoq::zab
