#pragma once
// Routines of the latent transition procedure ZOQ. Every failure ends the step through the host;
// the routines that return at all return 0.
#include <cstdint>

#include "procedures/common/host_api.h"
#include "procedures/zoq/zoq_records.h"

namespace zoq::zoq_proc {

// The statements of PROC ZOQ as the host parser takes them.
const host_grammar& zoq_grammar();

// Applies defaults and the cross-option rules, stores names, builds the read list and sizes the
// buffers of the readers and the run.
int32_t read_zoq_options(const host_options* options, option_record& opt, model_settings& ms,
                         analysis_data& ad, int32_t& nclass, int32_t& nstatus,
                         result_buffers& rb);

// Reads DATA= once: checks values, keeps the rows that can be analysed, counts groups.
int32_t read_zoq_data(option_record& opt, analysis_data& ad);

// Reads the START= (opt.start_mode 0) or RESTRICT= (1) data set into opt.start_tables.
int32_t read_zoq_start_file(option_record& opt, const analysis_data& ad, int32_t nclass,
                            int32_t nstatus);

// The per-group parameter arrays with their defaults: delta and tau starting values 1/ns, every
// restriction code 1, everything else 0.
parameter_arrays build_parameter_arrays(const analysis_data& ad, int32_t nstatus);

// The run places the rows read by read_zoq_start_file into its arrays.
void place_start_values(const option_record& opt, const analysis_data& ad, int32_t nstatus,
                        parameter_arrays& p);
void place_restrictions(const option_record& opt, const analysis_data& ad, int32_t nstatus,
                        parameter_arrays& p);

void zoq_procedure_main();

}  // namespace zoq::zoq_proc
