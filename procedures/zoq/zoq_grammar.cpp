#include "procedures/zoq/zoq.h"

namespace zoq::zoq {
namespace {

const char* const kKeywords[] = {
    "ALT",         "BETA",        "BINARY1",  "BINARY2",     "BY",       "CATEGORIES",
    "CHAR",        "CHARACTER",   "CLUSTERS", "CORES",       "COVARIATES1", "COVARIATES2",
    "CRITERION",   "DATA",        "ESTIMATION", "FREQ",      "GROUPNAMES", "GROUPS",
    "ID",          "ITEMS",       "ZOQ",      "MAXITER",     "MEASUREMENT", "NOBETATEST",
    "NOPRINT",     "NSTATUS",     "NTIMES",   "NUMERIC",     "OUTEST",   "OUTPARAM",
    "OUTPOST",     "PRIOR",       "REFERENCE1", "REFERENCE2", "RESTRICT", "SEED",
    "STABILIZE",   "START",       "TO",       "VERBOSE_OUTPUT", "WEIGHT", "_ALL_",
    "_CHARACTER_", "_CHAR_",      "_NUMERIC_"};

const host_proc_option kProcOptions[] = {
    {"DATA", HOST_PROC_INPUT_DEFAULT, kOptData},
    {"OUTPOST", HOST_PROC_OUTPUT, kOptOutpost},
    {"OUTEST", HOST_PROC_OUTPUT, kOptOutest},
    {"START", HOST_PROC_INPUT, kOptStart},
    {"RESTRICT", HOST_PROC_INPUT, kOptRestrict},
    {"OUTPARAM", HOST_PROC_OUTPUT, kOptOutparam},
    {"NOPRINT", HOST_PROC_FLAG, kFlagNoprint},
    {"NOBETATEST", HOST_PROC_FLAG, kFlagNobetatest},
    {"VERBOSE_OUTPUT", HOST_PROC_FLAG, kFlagVerbose},
};

// words, form, option, numeric only, has range, low, high
const host_statement_rule kStatements[] = {
    {"ID", HOST_FORM_VARIABLE_LIST, kOptId, 0, 0, 0, 0},
    {"ITEMS", HOST_FORM_VARIABLE_LIST, kOptItems, 1, 0, 0, 0},
    {"COVARIATES1", HOST_FORM_VARIABLE_LIST, kOptCovariates1, 1, 0, 0, 0},
    {"NSTATUS", HOST_FORM_INTEGER, kOptNstatus, 0, 1, 2, 99},
    {"CATEGORIES", HOST_FORM_NUMBER_LIST, kOptCategories, 0, 0, 0, 0},
    {"GROUPS", HOST_FORM_VARIABLE, kOptGroups, 1, 0, 0, 0},
    {"MAXITER", HOST_FORM_INTEGER, kOptMaxiter, 0, 0, 0, 0},
    {"CRITERION", HOST_FORM_NUMBER, kOptCriterion, 0, 0, 0, 0},
    {"SEED", HOST_FORM_INTEGER, kOptSeed, 0, 0, 0, 0},
    {"ESTIMATION", HOST_FORM_NAME, kOptEstimation, 0, 0, 0, 0},
    {"GROUPNAMES", HOST_FORM_NAME_LIST, kOptGroupnames, 0, 0, 0, 0},
    {"REFERENCE1", HOST_FORM_INTEGER, kOptReference1, 0, 1, 1, 99},
    {"FREQ", HOST_FORM_VARIABLE, kOptFreq, 1, 0, 0, 0},
    {"MEASUREMENT", HOST_FORM_NAME_LIST, kOptMeasurement, 0, 0, 0, 0},
    {"NTIMES", HOST_FORM_INTEGER, kOptNtimes, 0, 1, 2, 99},
    {"COVARIATES2", HOST_FORM_VARIABLE_LIST, kOptCovariates2, 1, 0, 0, 0},
    {"REFERENCE2", HOST_FORM_NUMBER_LIST, kOptReference2, 0, 0, 0, 0},
    {"BINARY1", HOST_FORM_INTEGER, kOptBinary1, 0, 1, 1, 99},
    {"BINARY2", HOST_FORM_NUMBER_LIST, kOptBinary2, 0, 0, 0, 0},
    {"STABILIZE", HOST_FORM_FLAG, kFlagStabilize, 0, 0, 0, 0},
    {"CORES", HOST_FORM_INTEGER, kOptCores, 0, 1, 1, 1024},
    {"BETA PRIOR =", HOST_FORM_NUMBER, kOptBetaPrior, 0, 0, 0, 0},
    {"CLUSTERS", HOST_FORM_VARIABLE, kOptClusters, 1, 0, 0, 0},
    {"WEIGHT", HOST_FORM_VARIABLE, kOptWeight, 1, 0, 0, 0},
};

const host_grammar kGrammar = {
    "ZOQ",        kKeywords,   static_cast<int32_t>(sizeof kKeywords / sizeof *kKeywords),
    kProcOptions, static_cast<int32_t>(sizeof kProcOptions / sizeof *kProcOptions),
    kStatements,  static_cast<int32_t>(sizeof kStatements / sizeof *kStatements)};

}  // namespace

const host_grammar& zoq_grammar() { return kGrammar; }

}  // namespace zoq::zoq
