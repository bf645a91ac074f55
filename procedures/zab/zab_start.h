#pragma once
// START= and RESTRICT= data sets of ZAB: the layout PARAM, GROUP, VARIABLE, RESPCAT, ESTLC1..n,
// the row counts of its three kinds, and where each row goes in the starting values and codes.
#include <cstdint>
#include <string_view>

#include "procedures/common/host_api.h"
#include "procedures/common/start_layout.h"

namespace zoq::zab {

// Kinds of rows; also the index of each kind's row table.
enum zab_row_kind : int32_t { kGammaRows = 0, kBetaRows = 1, kRhoRows = 2 };
constexpr int32_t kZabRowKinds = 3;

// Counts that fix the rows a data set must hold and where they go.
struct zab_start_shape {
  int32_t nc = 0;                // classes
  int32_t nstr = 0;              // groups
  int32_t ncov = 0;              // covariates
  int32_t nci = 0;               // items
  int32_t nrcmax = 0;            // largest category count
  const int32_t* nrc = nullptr;  // category count of each item
  // Names for the VARIABLE column of the rows (items, covariates); null: VARIABLE not checked.
  const std::string_view* item_names = nullptr;
  const std::string_view* cov_names = nullptr;
};

// The layout of a model with nc classes.
proc::start_layout zab_start_layout(int32_t nc);

// Rows each kind must have: GAMMA one per group, BETA (covariates + 1) per group (or none), RHO
// one per group and response category of every item.
void zab_expected_rows(const zab_start_shape& shape, int64_t expected[kZabRowKinds]);

// Reads START= (mode proc::kReadStart) or RESTRICT= (proc::kReadRestrict) into the three tables
// and returns the number of BETA rows. Each row must show the place it fills in GROUP, RESPCAT
// and (with names in the shape) VARIABLE, as OUTPARAM= writes them. Faults end the step.
int64_t read_zab_start_rows(const host_services& host, host_data_set* data,
                            const host_option_entry* entry, int32_t mode,
                            const zab_start_shape& shape, proc::row_table tables[kZabRowKinds]);

// START=: gamma (nc, nstr), beta (ncov + 1, nc, nstr) and rho (nci, nc, nrcmax, nstr) starting
// values, column-major. Beta stays as it is without BETA rows; rho cells beyond an item's
// category count become 0.
void place_zab_start_values(const proc::row_table tables[kZabRowKinds],
                            const zab_start_shape& shape, double* gamma, double* beta, double* rho);

// RESTRICT=: gamma (nc, nstr) and rho (nci, nc, nrcmax, nstr) codes, each value truncated toward
// zero; rho cells beyond an item's category count get code 0 (fixed). BETA rows give no codes.
void place_zab_restrictions(const proc::row_table tables[kZabRowKinds],
                            const zab_start_shape& shape, int32_t* gamma_codes, int32_t* rho_codes);

}  // namespace zoq::zab
