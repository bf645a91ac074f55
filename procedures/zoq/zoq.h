#pragma once
// Routines of PROC ZOQ built in this folder.
#include <cstdint>

#include "procedures/common/host_api.h"
#include "procedures/zoq/zoq_records.h"

namespace zoq::zoq {

// The statements and PROC options of ZOQ.
const host_grammar& zoq_grammar();

// The main routine of the module; ends the step through host_exit.
void zoq_procedure_main();

// Applies defaults and the rules of the options; every failure ends the step. Returns 0.
int32_t read_zoq_options(option_record& opt, model_settings& settings, analysis_data& data,
                         int32_t& nclass, int32_t& nstatus);

// Reads DATA= once into the kept rows; every failure ends the step. Returns 0.
int32_t read_zoq_data(option_record& opt, analysis_data& data);

// The printed listing of a finished run (not called under NOPRINT). Returns 0.
int32_t print_zoq_results(const analysis_data& data, const option_record& opt,
                          const zoq_arrays& arrays, const model_settings& settings,
                          const zoq_results& res, int32_t nclass, int32_t nstatus, int32_t maxiter,
                          double criterion);

// Defines OUTPOST=, OUTPARAM= and OUTEST=, writes their rows (OUTPOST by a second pass over
// DATA=, pairing observations with kept rows through the skip flags), closes them and ends
// reading of DATA=. Options not given have no data set; their operations do nothing. Returns 0.
int32_t write_zoq_output_data_sets(option_record& opt, int32_t nclass, int32_t nstatus,
                                   const analysis_data& data, const zoq_arrays& arrays,
                                   const model_settings& settings, const zoq_results& res);

}  // namespace zoq::zoq
