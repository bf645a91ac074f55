#pragma once
// What the grammars of the two procedures share: the option numbers and rules of the options
// and statements both take alike, and the grammar record built from a procedure's tables.
#include <array>
#include <cstddef>
#include <cstdint>

#include "procedures/common/host_api.h"

namespace zoq::proc {

// Option numbers both procedures give alike; each procedure numbers its own options around
// them. A procedure's records bring these in with `using namespace proc::shared_options`.
namespace shared_options {

enum shared_option : int32_t {
  kOptData = 1,
  kOptOutpost = 2,
  kOptOutest = 3,
  kOptId = 4,
  kOptItems = 5,
  kOptCategories = 8,
  kOptGroups = 9,
  kOptMaxiter = 10,
  kOptCriterion = 11,
  kOptSeed = 12,
  kOptEstimation = 13,
  kOptStart = 14,
  kOptRestrict = 15,
  kOptGroupnames = 16,
  kOptFreq = 18,
};

enum shared_flag : int32_t {
  kFlagNoprint = 1,
  kFlagNobetatest = 2,
  kFlagVerbose = 3,
};

}  // namespace shared_options

// PROC options both procedures take alike; each procedure's own follow.
inline constexpr std::array<host_proc_option, 8> kSharedProcOptions = {{
    {"DATA", HOST_PROC_INPUT_DEFAULT, shared_options::kOptData},
    {"OUTPOST", HOST_PROC_OUTPUT, shared_options::kOptOutpost},
    {"OUTEST", HOST_PROC_OUTPUT, shared_options::kOptOutest},
    {"START", HOST_PROC_INPUT, shared_options::kOptStart},
    {"RESTRICT", HOST_PROC_INPUT, shared_options::kOptRestrict},
    {"NOPRINT", HOST_PROC_FLAG, shared_options::kFlagNoprint},
    {"NOBETATEST", HOST_PROC_FLAG, shared_options::kFlagNobetatest},
    {"VERBOSE_OUTPUT", HOST_PROC_FLAG, shared_options::kFlagVerbose},
}};

// Statements both procedures take alike (words, form, option, numeric only, has range, low,
// high); each procedure's own follow.
inline constexpr std::array<host_statement_rule, 10> kSharedStatements = {{
    {"ID", HOST_FORM_VARIABLE_LIST, shared_options::kOptId, 0, 0, 0, 0},
    {"ITEMS", HOST_FORM_VARIABLE_LIST, shared_options::kOptItems, 1, 0, 0, 0},
    {"CATEGORIES", HOST_FORM_NUMBER_LIST, shared_options::kOptCategories, 0, 0, 0, 0},
    {"GROUPS", HOST_FORM_VARIABLE, shared_options::kOptGroups, 1, 0, 0, 0},
    {"MAXITER", HOST_FORM_INTEGER, shared_options::kOptMaxiter, 0, 0, 0, 0},
    {"CRITERION", HOST_FORM_NUMBER, shared_options::kOptCriterion, 0, 0, 0, 0},
    {"SEED", HOST_FORM_INTEGER, shared_options::kOptSeed, 0, 0, 0, 0},
    {"ESTIMATION", HOST_FORM_NAME, shared_options::kOptEstimation, 0, 0, 0, 0},
    {"GROUPNAMES", HOST_FORM_NAME_LIST, shared_options::kOptGroupnames, 0, 0, 0, 0},
    {"FREQ", HOST_FORM_VARIABLE, shared_options::kOptFreq, 1, 0, 0, 0},
}};

// The shared rows followed by a procedure's own.
template <class Row, size_t N, size_t M>
constexpr std::array<Row, N + M> joined(const std::array<Row, N>& shared,
                                        const std::array<Row, M>& own) {
  std::array<Row, N + M> all{};
  for (size_t k = 0; k < N; ++k) all[k] = shared[k];
  for (size_t k = 0; k < M; ++k) all[N + k] = own[k];
  return all;
}

// The grammar record of a procedure's tables.
template <size_t K, size_t P, size_t S>
constexpr host_grammar grammar_of(const char* procedure, const std::array<const char*, K>& keywords,
                                  const std::array<host_proc_option, P>& proc_options,
                                  const std::array<host_statement_rule, S>& statements) {
  return {procedure,           keywords.data(),
          static_cast<int32_t>(K), proc_options.data(),
          static_cast<int32_t>(P), statements.data(),
          static_cast<int32_t>(S)};
}

}  // namespace zoq::proc
