#pragma once
// The output data sets of a ZOQ step: OUTPOST= (posterior status probabilities per subject),
// OUTPARAM= (estimates in the START layout) and OUTEST= (one row of estimates and fit
// statistics). write_zoq_output_data_sets (zoq.h) defines them, writes the rows in the order
// OUTEST, OUTPARAM, OUTPOST and closes them.
#include <cstdint>

#include "procedures/common/host_api.h"
#include "procedures/zoq/zoq.h"
#include "procedures/zoq/zoq_records.h"

namespace zoq::zoq {

// Handles and row buffers of OUTPOST=, OUTPARAM= and OUTEST=, kept by the run for the step.
struct zoq_output_sets {
  host_output* outpost = nullptr;
  host_output* outparam = nullptr;
  host_output* outest = nullptr;

  double* posterior = nullptr;  // statuses x times, time-major

  char param[10];
  char variable[kStartVariableLength];
  double group = 0, time = 0, status = 0, respcat = 0;
  double* estimates = nullptr;  // one per status

  char type[8];
  int64_t n_values = 0;
  double* values = nullptr;  // OUTEST values in variable order
};

// Opens OUTPOST=, OUTPARAM= and OUTEST= in that order, defines their variables and fills the
// OUTEST values. Returns 0.
int32_t define_zoq_output_data_sets(zoq_output_sets& out, const option_record& opt, int32_t nclass,
                                    int32_t nstatus, const analysis_data& data,
                                    const zoq_arrays& arrays, const model_settings& settings,
                                    const zoq_results& res);

}  // namespace zoq::zoq
