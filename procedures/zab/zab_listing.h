#pragma once
// The table printers of the ZAB listing (print_zab_results, declared in zab.h, writes the whole
// listing through the host's listing services; its only log line is the warning of a fit that
// did not converge).
#include <cstdint>

#include "procedures/zab/zab.h"
#include "procedures/zab/zab_records.h"

namespace zoq::zab {

// How tables split by group label their groups: GROUPNAMES values (12-character fields) when
// given, else the group number.
struct listing_groups {
  const char* names = nullptr;
  bool named = false;
  int32_t count = 1;
};

// Table printers. Arrays are the flat per-group arrays of zab_records.h; names are 12-character
// fields. `with_se` adds the standard-error (or bound) rows.
void zab_print_gamma_table(const double* values, const double* se, const listing_groups& groups,
                           int32_t nc, bool with_se);
void zab_print_gamma_restrictions_table(const int32_t* codes, const listing_groups& groups,
                                        int32_t nc);
void zab_print_rho_table(const double* values, const double* se, const char* item_names,
                         const listing_groups& groups, int32_t nci, int32_t nc, int32_t nrcmax,
                         const int32_t* nrc, bool equal_across_groups, bool with_se);
void zab_print_rho_restrictions_table(const int32_t* codes, const char* item_names,
                                      const listing_groups& groups, int32_t nci, int32_t nc,
                                      int32_t nrcmax, const int32_t* nrc, bool equal_across_groups);
void zab_print_beta_multinomial_table(const double* values, const double* se,
                                      const listing_groups& groups, const char* cov_names,
                                      int32_t ncov, int32_t nc, int32_t reference, bool with_se);
void zab_print_beta_binary_table(const double* values, const double* se,
                                 const listing_groups& groups, const char* cov_names, int32_t ncov,
                                 int32_t nc, int32_t comparison, bool with_se);
void zab_print_odds_ratio_multinomial_table(const double* odds, const double* lower,
                                            const double* upper, const uint8_t* too_large,
                                            const listing_groups& groups, const char* cov_names,
                                            int32_t ncov, int32_t nc, int32_t reference,
                                            bool with_bounds);
void zab_print_odds_ratio_binary_table(const double* odds, const double* lower, const double* upper,
                                       const uint8_t* too_large, const listing_groups& groups,
                                       const char* cov_names, int32_t ncov, int32_t nc,
                                       int32_t comparison, bool with_bounds);
void zab_print_seed_table(const int32_t* seeds, const double* logliks, int32_t count);

}  // namespace zoq::zab
