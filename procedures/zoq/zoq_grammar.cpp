/*
 * Defines the grammar of PROC ZOQ from three tables: its keywords, its PROC options and its
 * statement rules. The shared options and statements are joined with ZOQ's own entries, and
 * grammar_of combines the results into one grammar object. That object is built once during static
 * initialization and handed out by reference.
 */
#include <array>

#include "procedures/zoq/zoq.h"

namespace zoq::zoq {
namespace {

// Includes statement names, option words and variable-list specials such as _ALL_ and _NUMERIC_.
constexpr auto kKeywords = std::to_array<const char*>({
    "ALT",         "BETA",        "BINARY1",  "BINARY2",     "BY",       "CATEGORIES",
    "CHAR",        "CHARACTER",   "CLUSTERS", "CORES",       "COVARIATES1", "COVARIATES2",
    "CRITERION",   "DATA",        "ESTIMATION", "FREQ",      "GROUPNAMES", "GROUPS",
    "ID",          "ITEMS",       "ZOQ",      "MAXITER",     "MEASUREMENT", "NOBETATEST",
    "NOPRINT",     "NSTARTS",     "NSTATUS",     "NTIMES",   "NUMERIC",     "OUTEST",   "OUTPARAM",
    "OUTPOST",     "PRIOR",       "REFERENCE1", "REFERENCE2", "RESTRICT", "SEED",
    "STABILIZE",   "START",       "TO",       "VERBOSE_OUTPUT", "WEIGHT", "_ALL_",
    "_CHARACTER_", "_CHAR_",      "_NUMERIC_"});

// Its own PROC options.
constexpr auto kOwnProcOptions = std::to_array<host_proc_option>({
    {"OUTPARAM", HOST_PROC_OUTPUT, kOptOutparam},
});
// The shared options come first, then OUTPARAM, which writes an output dataset.
constexpr auto kProcOptions = proc::joined(proc::kSharedProcOptions, kOwnProcOptions);

// Its own statements (words, form, option, numeric only, has range, low, high).
constexpr auto kOwnStatements = std::to_array<host_statement_rule>({
    {"COVARIATES1", HOST_FORM_VARIABLE_LIST, kOptCovariates1, 1, 0, 0, 0},
    {"NSTATUS", HOST_FORM_INTEGER, kOptNstatus, 0, 1, 2, 99},
    {"REFERENCE1", HOST_FORM_INTEGER, kOptReference1, 0, 1, 1, 99},
    {"MEASUREMENT", HOST_FORM_NAME_LIST, kOptMeasurement, 0, 0, 0, 0},
    {"NTIMES", HOST_FORM_INTEGER, kOptNtimes, 0, 1, 2, 99},
    {"COVARIATES2", HOST_FORM_VARIABLE_SEQUENCE, kOptCovariates2, 1, 0, 0, 0},
    {"REFERENCE2", HOST_FORM_NUMBER_LIST, kOptReference2, 0, 0, 0, 0},
    {"BINARY1", HOST_FORM_INTEGER, kOptBinary1, 0, 1, 1, 99},
    {"BINARY2", HOST_FORM_NUMBER_LIST, kOptBinary2, 0, 0, 0, 0},
    {"STABILIZE", HOST_FORM_FLAG, kFlagStabilize, 0, 0, 0, 0},
    {"CORES", HOST_FORM_INTEGER, kOptCores, 0, 1, 1, 1024},
    {"BETA PRIOR =", HOST_FORM_NUMBER, kOptBetaPrior, 0, 0, 0, 0},
    {"CLUSTERS", HOST_FORM_VARIABLE, kOptClusters, 1, 0, 0, 0},
    {"WEIGHT", HOST_FORM_VARIABLE, kOptWeight, 1, 0, 0, 0},
    // Refused: a user of PROC ZAB writes it, and is told how ZOQ guards against local maxima.
    {"NSTARTS", HOST_FORM_INTEGER, kOptNstarts, 0, 0, 0, 0},
});
// The range columns bound integer values, e.g. NSTATUS accepts 2 through 99 and CORES accepts 1
// through 1024.
constexpr auto kStatements = proc::joined(proc::kSharedStatements, kOwnStatements);

// Built at namespace scope, so the joined tables are walked once rather than on each call to
// zoq_grammar.
const host_grammar kGrammar = proc::grammar_of("ZOQ", kKeywords, kProcOptions, kStatements);

}  // namespace

// The reference stays valid for the whole program, because kGrammar has static storage.
const host_grammar& zoq_grammar() { return kGrammar; }

}  // namespace zoq::zoq
