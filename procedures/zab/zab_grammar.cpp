/*
 * Builds the ZAB step's grammar from constant tables: its keyword list, and its own PROC options
 * and statements each appended after the shared ones, all passed to grammar_of under the name ZAB.
 * The result is one namespace-scope object, made once at static initialisation, that zab_grammar
 * hands out by reference.
 */
#include <array>

#include "procedures/zab/zab.h"

namespace zoq::zab {
namespace {

// Singular and plural spellings such as CLUSTER and CLUSTERS, GROUP and GROUPS, and WEIGHT and
// WEIGHTS are listed as separate keywords.
constexpr auto kKeywords = std::to_array<const char*>({
    "ALT",        "BETA",        "BINARY",    "BY",         "CATEGORIES",   "CHAR",
    "CHARACTER",  "CLUSTER",     "CLUSTERS",  "CORES",      "COVARIATE",    "COVARIATES",
    "CRITERION",  "DATA",        "ESTIMATION", "FREQ",      "FREQS",        "GAMMA",
    "GROUP",      "GROUPNAMES",  "GROUPS",    "ID",         "ITEMS",        "ZAB",
    "MAXITER",    "MEASUREMENT", "NCLASS",    "NOBETATEST", "NOPRINT",      "NSTARTS",
    "NUMERIC",    "ORIG_WEIGHTS", "OUTCOVB",  "OUTEST",     "OUTPARAM",     "OUTPOST",
    "OUTSEEDS",   "OUTSTDERR",   "PRIOR",     "REFERENCE",  "RESTRICT",     "RHO",
    "SEED",       "SEED_DRAWS",  "SORT",      "STABILIZE",  "START",        "TO",
    "VERBOSE_OUTPUT", "WEIGHT",  "WEIGHTS",   "_ALL_",      "_CHARACTER_",  "_CHAR_",
    "_NUMERIC_"});

// Its own PROC options.
constexpr auto kOwnProcOptions = std::to_array<host_proc_option>({
    {"OUTPARAM", HOST_PROC_OUTPUT, kOptOutparam},
    {"OUTSTDERR", HOST_PROC_OUTPUT, kOptOutstderr},
    {"OUTSEEDS", HOST_PROC_OUTPUT, kOptOutseeds},
    {"OUTCOVB", HOST_PROC_OUTPUT, kOptOutcovb},
    {"SORT", HOST_PROC_FLAG, kFlagSort},
    {"ORIG_WEIGHTS", HOST_PROC_FLAG, kFlagOrigWeights},
});
// Shared options come first in the joined table, with the step's own after them: the output data
// sets OUTPARAM, OUTSTDERR, OUTSEEDS and OUTCOVB, and the flags SORT and ORIG_WEIGHTS.
constexpr auto kProcOptions = proc::joined(proc::kSharedProcOptions, kOwnProcOptions);

// Its own statements (words, form, option, numeric only, has range, low, high).
constexpr auto kOwnStatements = std::to_array<host_statement_rule>({
    {"COVARIATES", HOST_FORM_VARIABLE_LIST, kOptCovariates, 1, 0, 0, 0},
    {"COVARIATE", HOST_FORM_VARIABLE_LIST, kOptCovariates, 1, 0, 0, 0},
    {"NCLASS", HOST_FORM_INTEGER, kOptNclass, 0, 1, 1, 99},
    {"GROUP", HOST_FORM_VARIABLE, kOptGroups, 1, 0, 0, 0},
    {"REFERENCE", HOST_FORM_INTEGER, kOptReference, 0, 1, 1, 99},
    {"FREQS", HOST_FORM_VARIABLE, kOptFreq, 1, 0, 0, 0},
    {"WEIGHT", HOST_FORM_VARIABLE, kOptWeight, 1, 0, 0, 0},
    {"WEIGHTS", HOST_FORM_VARIABLE, kOptWeight, 1, 0, 0, 0},
    {"MEASUREMENT", HOST_FORM_NAME, kOptMeasurement, 0, 0, 0, 0},
    {"BINARY", HOST_FORM_INTEGER, kOptBinary, 0, 1, 1, 99},
    {"STABILIZE", HOST_FORM_FLAG, kFlagStabilize, 0, 0, 0, 0},
    {"CORES", HOST_FORM_INTEGER, kOptCores, 0, 1, 1, 1024},
    {"BETA PRIOR =", HOST_FORM_NUMBER, kOptBetaPrior, 0, 0, 0, 0},
    {"RHO PRIOR =", HOST_FORM_NUMBER, kOptRhoPrior, 0, 0, 0, 0},
    {"GAMMA PRIOR =", HOST_FORM_NUMBER, kOptGammaPrior, 0, 0, 0, 0},
    {"NSTARTS", HOST_FORM_INTEGER, kOptNstarts, 0, 1, 1, 1000},
    // CLUSTERS accepts a character variable at parse time; the reader refuses it with its own
    // message.
    {"CLUSTERS", HOST_FORM_VARIABLE, kOptClusters, 0, 0, 0, 0},
    {"CLUSTER", HOST_FORM_VARIABLE, kOptClusters, 0, 0, 0, 0},
    {"SEED_DRAWS", HOST_FORM_INTEGER, kOptSeedDraws, 0, 0, 0, 0},
});
// Aliases such as COVARIATE and COVARIATES, WEIGHT and WEIGHTS, and CLUSTER and CLUSTERS set the
// same option. Rows marked with a range carry bounds: NCLASS, REFERENCE and BINARY 1 to 99, CORES
// 1 to 1024 and NSTARTS 1 to 1000, while SEED_DRAWS has none.
constexpr auto kStatements = proc::joined(proc::kSharedStatements, kOwnStatements);

const host_grammar kGrammar = proc::grammar_of("ZAB", kKeywords, kProcOptions, kStatements);

}  // namespace

// Every call returns the same object; nothing is built per call.
const host_grammar& zab_grammar() { return kGrammar; }

}  // namespace zoq::zab
