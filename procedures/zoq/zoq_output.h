#pragma once
// Printed listing and output data sets of PROC ZOQ.
#include <cstdint>

#include "procedures/common/host_api.h"
#include "procedures/zoq/zoq_records.h"

namespace zoq::zoq_proc {

// Handles and row buffers of OUTPOST=, OUTPARAM= and OUTEST=, kept by the run for the step.
struct output_sets {
  host_output* outpost = nullptr;
  host_output* outparam = nullptr;
  host_output* outest = nullptr;

  double* posterior = nullptr;  // statuses x times, time-major

  char param[10];
  char variable[32];
  double group = 0, time = 0, status = 0, respcat = 0;
  double* estimates = nullptr;  // one per status

  char type[8];
  int64_t n_values = 0;
  double* values = nullptr;  // OUTEST values in variable order
};

int32_t print_zoq_results(const analysis_data& ad, const option_record& opt,
                          const parameter_arrays& p, const model_settings& ms,
                          const run_results& res, int32_t nclass, int32_t nstatus,
                          int32_t maxiter, double criterion);

// Opens OUTPOST=, OUTPARAM= and OUTEST= and defines their variables, filling the OUTEST values.
int32_t define_zoq_output_data_sets(const option_record& opt, int32_t nclass, int32_t nstatus,
                                    const analysis_data& ad, const parameter_arrays& p,
                                    const model_settings& ms, const run_results& res,
                                    output_sets& out);

// Writes OUTEST, OUTPARAM and OUTPOST (a second pass over DATA=), closes the three and ends the
// reading of DATA=.
void write_zoq_output_rows(const option_record& opt, int32_t nstatus, const analysis_data& ad,
                           const parameter_arrays& p, const model_settings& ms,
                           const result_buffers& rb, output_sets& out);

}  // namespace zoq::zoq_proc
