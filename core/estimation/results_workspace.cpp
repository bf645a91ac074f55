// The two accessors of the result family that read the workspace rather than the record.
#include <algorithm>
#include <cstdint>

#include "core/estimation/results.h"
#include "core/estimation/workspace/workspace.h"
#include "core/storage/typed_allocation.h"

namespace zoq::estimation {

int32_t n_params_estimated(dynamic_array<int32_t, 1>& counts, const mlworkspace& work,
                           error_type& err) {
  // counts is allocated with 5 elements before anything is checked, so the refusal below has to
  // release it again; indices 1 to 5 hold rho, big rho, gamma, delta and tau.
  if (dynamic_allocation::alloc(counts, err, "n_params_estimated: n_params_estimated", 5) != 0) return -1;
  counts(1) = work.n_params_rho;
  counts(2) = work.n_params_big_rho;
  counts(3) = work.n_params_gamma;
  counts(4) = work.n_params_delta;
  counts(5) = work.n_params_tau;
  // One nonzero count is enough to return 0; with all five zero, the error is reported, counts
  // released and -1 returned.
  for (int k = 1; k <= 5; ++k)
    if (counts(k) != 0) return 0;
  report_error(err, location("n_params_estimated", kModule),
               {"Values for this property have not yet been determined by the engine."});
  dynamic_allocation::release(counts, err, "n_params_estimated: n_params_estimated");
  return -1;
}

int32_t get_workspace_cluster_summary(int32_t& nclusters, int32_t& smallest, int32_t& largest,
                                      const mlworkspace& work, error_type& err) {
  constexpr std::string_view kRoutine = "get_workspace_cluster_summary";
  if (static_cast<bool>(work.is_null)) {
    return report_error(
        err, location(kRoutine, kModule),
        {"The property could not be read because", "the workspace has not been initialized."});
  }
  // A workspace without clustering counts as one cluster of size 1 on every output.
  if (!static_cast<bool>(work.clustered)) {
    nclusters = smallest = largest = 1;
    return 0;
  }
  nclusters = work.nclusters;
  // Starting from the extremes lets the first element set both; outputs are written before the
  // check below, so on refusal they still hold what the scan found.
  smallest = INT32_MAX;
  largest = INT32_MIN;
  const auto& counts = work.clustercounts_kases;
  for (int64_t i = 0; i < counts.size(); ++i) {
    smallest = std::min(smallest, counts.data()[i]);
    largest = std::max(largest, counts.data()[i]);
  }
  if (smallest <= 0 || nclusters <= 0) {
    return report_error(err, location(kRoutine, kModule), {"Unexpected error."});
  }
  return 0;
}

}  // namespace zoq::estimation
