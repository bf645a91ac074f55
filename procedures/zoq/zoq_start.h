#pragma once
// START= and RESTRICT= data sets of ZOQ: the layout PARAM, GROUP, VARIABLE, TIME, STATUS,
// RESPCAT, ESTLS1..n, and where each row goes in the starting values and restriction codes.
#include <cstdint>

#include "procedures/zoq/zoq_records.h"

namespace zoq::zoq {

// Reads the START= (opt.start_mode proc::kReadStart) or RESTRICT= (proc::kReadRestrict) data set
// into opt.start_rows. Each row must show the place it fills in GROUP, TIME, STATUS, RESPCAT and
// (with the names of DATA= at hand) VARIABLE, as OUTPARAM= writes them. Faults end the step.
int32_t read_zoq_start_file(option_record& opt, const analysis_data& data, int32_t nclass,
                            int32_t nstatus);

// The per-group parameter arrays with their defaults: delta and tau starting values 1/ns, every
// restriction code 1, everything else 0.
zoq_arrays allocate_zoq_arrays(const analysis_data& data, int32_t nstatus);

// The run places the rows read by read_zoq_start_file into its arrays.
void place_start_values(const option_record& opt, const analysis_data& data, int32_t nstatus,
                        zoq_arrays& arrays);
void place_restrictions(const option_record& opt, const analysis_data& data, int32_t nstatus,
                        zoq_arrays& arrays);

}  // namespace zoq::zoq
