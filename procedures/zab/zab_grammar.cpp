#include "procedures/zab/zab.h"

namespace zoq::zab {
namespace {

const char* const kKeywords[] = {
    "ALT",        "BETA",        "BINARY",    "BY",         "CATEGORIES",   "CHAR",
    "CHARACTER",  "CLUSTER",     "CLUSTERS",  "CORES",      "COVARIATE",    "COVARIATES",
    "CRITERION",  "DATA",        "ESTIMATION", "FREQ",      "FREQS",        "GAMMA",
    "GROUP",      "GROUPNAMES",  "GROUPS",    "ID",         "ITEMS",        "ZAB",
    "MAXITER",    "MEASUREMENT", "NCLASS",    "NOBETATEST", "NOPRINT",      "NSTARTS",
    "NUMERIC",    "ORIG_WEIGHTS", "OUTCOVB",  "OUTEST",     "OUTPARAM",     "OUTPOST",
    "OUTSEEDS",   "OUTSTDERR",   "PRIOR",     "REFERENCE",  "RESTRICT",     "RHO",
    "SEED",       "SEED_DRAWS",  "SORT",      "STABILIZE",  "START",        "TO",
    "VERBOSE_OUTPUT", "WEIGHT",  "WEIGHTS",   "_ALL_",      "_CHARACTER_",  "_CHAR_",
    "_NUMERIC_"};

const host_proc_option kProcOptions[] = {
    {"DATA", HOST_PROC_INPUT_DEFAULT, kOptData},
    {"OUTPOST", HOST_PROC_OUTPUT, kOptOutpost},
    {"OUTEST", HOST_PROC_OUTPUT, kOptOutest},
    {"START", HOST_PROC_INPUT, kOptStart},
    {"RESTRICT", HOST_PROC_INPUT, kOptRestrict},
    {"OUTPARAM", HOST_PROC_OUTPUT, kOptOutparam},
    {"OUTSTDERR", HOST_PROC_OUTPUT, kOptOutstderr},
    {"OUTSEEDS", HOST_PROC_OUTPUT, kOptOutseeds},
    {"OUTCOVB", HOST_PROC_OUTPUT, kOptOutcovb},
    {"NOPRINT", HOST_PROC_FLAG, kFlagNoprint},
    {"NOBETATEST", HOST_PROC_FLAG, kFlagNobetatest},
    {"VERBOSE_OUTPUT", HOST_PROC_FLAG, kFlagVerbose},
    {"SORT", HOST_PROC_FLAG, kFlagSort},
    {"ORIG_WEIGHTS", HOST_PROC_FLAG, kFlagOrigWeights},
};

// words, form, number, numeric only, has range, low, high
const host_statement_rule kStatements[] = {
    {"ID", HOST_FORM_VARIABLE_LIST, kOptId, 0, 0, 0, 0},
    {"ITEMS", HOST_FORM_VARIABLE_LIST, kOptItems, 1, 0, 0, 0},
    {"COVARIATES", HOST_FORM_VARIABLE_LIST, kOptCovariates, 1, 0, 0, 0},
    {"COVARIATE", HOST_FORM_VARIABLE_LIST, kOptCovariates, 1, 0, 0, 0},
    {"NCLASS", HOST_FORM_INTEGER, kOptNclass, 0, 1, 1, 99},
    {"CATEGORIES", HOST_FORM_NUMBER_LIST, kOptCategories, 0, 0, 0, 0},
    {"GROUPS", HOST_FORM_VARIABLE, kOptGroups, 1, 0, 0, 0},
    {"GROUP", HOST_FORM_VARIABLE, kOptGroups, 1, 0, 0, 0},
    {"MAXITER", HOST_FORM_INTEGER, kOptMaxiter, 0, 0, 0, 0},
    {"CRITERION", HOST_FORM_NUMBER, kOptCriterion, 0, 0, 0, 0},
    {"SEED", HOST_FORM_INTEGER, kOptSeed, 0, 0, 0, 0},
    {"ESTIMATION", HOST_FORM_NAME, kOptEstimation, 0, 0, 0, 0},
    {"GROUPNAMES", HOST_FORM_NAME_LIST, kOptGroupnames, 0, 0, 0, 0},
    {"REFERENCE", HOST_FORM_INTEGER, kOptReference, 0, 1, 1, 99},
    {"FREQ", HOST_FORM_VARIABLE, kOptFreq, 1, 0, 0, 0},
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
};

const host_grammar kGrammar = {
    "ZAB",
    kKeywords,
    static_cast<int32_t>(sizeof kKeywords / sizeof *kKeywords),
    kProcOptions,
    static_cast<int32_t>(sizeof kProcOptions / sizeof *kProcOptions),
    kStatements,
    static_cast<int32_t>(sizeof kStatements / sizeof *kStatements),
};

}  // namespace

const host_grammar& zab_grammar() { return kGrammar; }

}  // namespace zoq::zab
