// Case and cluster scores of the binary coding: b of the focal class and the log-shares of the
// other classes of each group's block, then phi.
#include "core/estimation/stderr/internal.h"
#include "core/estimation/stderr/stderr.h"

namespace zoq::estimation {

namespace {

using stderr_detail::score_units;

// Length of one group's class-regression part of the score: the b of the focal class followed by
// the log-shares of the other classes.
int32_t block(const mlworkspace& work) { return work.nbeta + work.ngammatilde; }

}  // namespace

// Scores of the cases of group g alone, so the vector is that group's block followed by phi.
int32_t run_compute_first_for_zab_binary(const mlworkspace& work, derivatives_type& deriv,
                                         int32_t g, error_type& err) {
  return stderr_detail::compute_first(work, deriv,
                                      {"run_compute_first_for_zab_binary",
                                       score_units::group_cases, g, 1,
                                       block(work) + work.nphi, true},
                                      err);
}

// All cases at once: each of the nstr groups gets its own block, and the phi follow once at the
// end. For example, nbeta 2, ngammatilde 1, nphi 5 and nstr 3 give 3 × 3 + 5 = 14 entries.
int32_t run_compute_first_for_zab_meas_invar_binary(const mlworkspace& work,
                                                    derivatives_type& deriv, error_type& err) {
  return stderr_detail::compute_first(work, deriv,
                                      {"run_compute_first_for_zab_meas_invar_binary",
                                       score_units::all_cases, 1, work.nstr,
                                       work.nstr * block(work) + work.nphi, true},
                                      err);
}

// Same layout and length as the all-cases version, but the scores are summed over clusters instead
// of single cases.
int32_t run_compute_first_for_zab_meas_invar_clustered_binary(const mlworkspace& work,
                                                              derivatives_type& deriv,
                                                              error_type& err) {
  return stderr_detail::compute_first(work, deriv,
                                      {"run_compute_first_for_zab_meas_invar_clustered_binary",
                                       score_units::clusters, 1, work.nstr,
                                       work.nstr * block(work) + work.nphi, true},
                                      err);
}

}  // namespace zoq::estimation
