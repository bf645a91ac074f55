#pragma once
// Routines of PROC ZAB built in this folder.
#include <cstdint>

#include "procedures/common/host_api.h"
#include "procedures/zab/zab_records.h"

namespace zoq::zab {

// The statements and PROC options of ZAB.
const host_grammar& zab_grammar();

// The main routine of the module; ends the step through host_exit.
void zab_procedure_main();

// Applies defaults and the rules of the options; every failure ends the step. Returns 0.
int32_t read_zab_options(option_record& opt, model_settings& settings, analysis_data& data,
                         int32_t& nclass, result_buffers& buffers);

// Reads DATA= once into the kept rows; every failure ends the step. Returns 0.
int32_t read_zab_data(option_record& opt, analysis_data& data);

// The printed listing of a finished run (not called under NOPRINT). Returns 0.
int32_t print_zab_results(const analysis_data& data, const option_record& opt,
                          const zab_arrays& arrays, const model_settings& settings,
                          const zab_results& res, int32_t nclass, int32_t maxiter,
                          double criterion);

// Defines the six output data sets, writes their rows (OUTPOST by a second pass over DATA=,
// pairing each kept observation with its pattern), closes them and ends reading of
// DATA=. Options not given have no data set; their operations do nothing. Returns 0.
int32_t write_zab_output_data_sets(option_record& opt, int32_t nclass, const analysis_data& data,
                                   const zab_arrays& arrays, const model_settings& settings,
                                   const zab_results& res, const result_buffers& buffers);

// Without covariates the data are the table of response patterns, and a model with more
// parameters than its free cells cannot be identified, whatever its standard errors say.
bool not_identified(const zab_results& res, int32_t ncov);

// The log's warnings on the results of the call: the covariate tests' problems, the saturated
// model, identification, and standard errors not computed (with the library's reason).
void report_diagnostics(zab_results& res, const model_settings& settings, int32_t ncov,
                        const option_record& opt, const char* library_text);

// 1-based position of the largest of n values; the first of equal largest values wins.
int32_t index_of_largest(const double* values, int32_t n);

// Odds ratios with 95% bounds of every coefficient: exp(b), exp(b - 1.96 s), and exp(b + 1.96 s)
// when b + 1.96 s is below ln(1000000), else the upper bound stays 0 and its flag is set.
void compute_odds_ratios(const double* beta, const double* beta_se, int64_t n, double* odds,
                         double* lower, double* upper, uint8_t* too_large);

}  // namespace zoq::zab
