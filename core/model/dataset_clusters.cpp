/*
 * Loads per-case cluster identifiers into the data set record, recodes them to consecutive cluster
 * numbers and derives, for each case, how many cases and how many subjects its cluster holds.
 * put_cluster_information checks the identifiers against nkase, so put_y must come first, and it
 * reads freq if frequencies are already loaded. The getters only read back what the loader stored:
 * the recoded clusters with their case counts, or a summary of the subject counts.
 */
#include <cfloat>
#include <climits>

#include "core/model/dataset_internal.h"
#include "core/numerics/matrix_recode.h"
#include "core/storage/allocation.h"

namespace zoq::dataset {

using namespace detail;
using namespace dynamic_allocation;

namespace {

// Used by both the loader and the reader, so a length mismatch is reported the same way from
// either.
void report_cluster_length(error_type& err, std::string_view routine, int64_t n, int32_t nkase) {
  const line l1 = line("The clusters array has ").num(n, 5).add(" rows, and must have ");
  const line l2 = line().num(nkase, 5).add(" to be consistent with y.");
  report_error(err, location(routine, kModule), {l1.view(), l2.view()});
}

}  // namespace

int32_t put_cluster_information(vector_view<const int32_t> ids, dataset_type& d,
                                error_type& err) {
  constexpr std::string_view kRoutine = "put_cluster_information";
  // Fails unless the category counts have been given.
  if (refuse_without_counts(d, kRoutine, err)) return -1;
  const int64_t n = ids.size();
  // One pass finds both bounds; an empty ids leaves them at INT32_MAX and INT32_MIN, which is why
  // the switch-off branch below also needs n >= 1.
  int32_t smallest = INT32_MAX, largest = INT32_MIN;
  for (int64_t i = 1; i <= n; ++i) {
    smallest = ids(i) < smallest ? ids(i) : smallest;
    largest = ids(i) > largest ? ids(i) : largest;
  }
  // Identifiers of 0 (and below) mean "no clusters": switch them off, keep what was built.
  if (n >= 1 && largest == 0) {
    // Only the flag changes: any clusters, counts and nclusters already held stay as they were.
    d.cluster_specified = false;
    return 0;
  }
  if (n != d.nkase) {
    report_cluster_length(err, kRoutine, n, d.nkase);
    return -1;
  }
  // A mix of 0 and positive identifiers gets past the switch-off test, because its largest value
  // is not 0, and is refused here.
  if (smallest < 1) {
    const line l1 = line("The minimum value in the clusters array is ").num(smallest, 5).add(".");
    return report_error(err, location(kRoutine, kModule),
                        {l1.view(), " It should be a positive whole number."});
  }
  // The flag is set before any of the arrays below is built.
  d.cluster_specified = true;

  const int32_t nkase = d.nkase;
  dynamic_array<int32_t, 1> local, unique;
  if (int1_alloc(local, nkase, err, {}, "put_cluster_information: clusters_local") != 0 ||
      int1_alloc(d.clustercounts_kases, nkase, err, {},
                 "put_cluster_information: dataset%clustercounts_kases") != 0 ||
      dbl1_alloc(d.clustercounts_subjects, nkase, err, {},
                 "put_cluster_information: dataset%clustercounts_subjects") != 0 ||
      int1_alloc(unique, nkase, err, {}, "put_cluster_information: unique") != 0 ||
      int1_alloc(d.clusters, nkase, err, {}, "put_cluster_information: dataset%clusters") != 0)
    return -1;
  // The recoding works on a private copy, so the caller's storage is never written.
  for (int32_t i = 1; i <= nkase; ++i) local(i) = ids(i);
  {
    // If the recoding fails, -1 is returned and nothing is written to err.
    error_type own;  // the recoding's own report is not the caller's business
    if (matrix_methods::recode_integers(view(local), d.clustercounts_kases, unique,
                                        d.clusters, own) != 0)
      return -1;
  }
  // The recoded numbers run from 1 to nclusters, so their maximum is the cluster count and each
  // one is a valid index into sums.
  int32_t nclusters = INT32_MIN;
  for (int32_t i = 1; i <= nkase; ++i) nclusters = d.clusters(i) > nclusters ? d.clusters(i) : nclusters;
  d.nclusters = nclusters;

  if (static_cast<bool>(d.freq_specified)) {
    if (d.freq.size() != nkase) {
      return report_error(err, location(kRoutine, kModule), {}, kErrNonConformable);
    }
    // Subjects of a cluster: the frequencies of its cases added up.
    dynamic_array<double, 1> sums;
    if (dbl1_alloc(sums, nclusters, err, {}, "put_cluster_information: cluster_subjects") != 0)
      return -1;
    sums.fill(0.0);
    // Example: ids {7, 7, 3} become clusters {1, 1, 2}; with freq {2, 1, 5} the sums are {3, 5},
    // and the cases get {3, 3, 5}.
    for (int32_t i = 1; i <= nkase; ++i) sums(d.clusters(i)) += d.freq(i);
    for (int32_t i = 1; i <= nkase; ++i) d.clustercounts_subjects(i) = sums(d.clusters(i));
    if (dbl1_dealloc(sums, err, "put_cluster_information: cluster_subjects") != 0) return -1;
  } else {
    // Without frequencies each case counts as one subject, so the ids above give {2, 2, 1}.
    for (int32_t i = 1; i <= nkase; ++i) d.clustercounts_subjects(i) = d.clustercounts_kases(i);
  }
  if (int1_dealloc(local, err, "put_cluster_information: clusters_local") != 0 ||
      int1_dealloc(unique, err, "put_cluster_information: unique") != 0)
    return -1;
  return 0;
}

int32_t get_cluster_specified(logical& flag, const dataset_type& d, error_type&) {
  flag = d.cluster_specified;
  return 0;
}

int32_t get_cluster_information(vector_view<int32_t> clusters, vector_view<int32_t> counts,
                                int32_t& nclusters, const dataset_type& d, error_type& err) {
  constexpr std::string_view kRoutine = "get_cluster_information";
  if (refuse_without_counts(d, kRoutine, err)) return -1;
  if (!static_cast<bool>(d.cluster_specified)) {
    return report_error(err, location(kRoutine, kModule),
                        {"There is no cluster information for this dataset."});
  }
  // The outputs are not resized here; the caller must size both to nkase.
  if (clusters.size() != d.nkase || counts.size() != d.nkase) {
    return report_error(err, location(kRoutine, kModule), {}, kErrNonConformable);
  }
  // put_y may have changed the number of cases since the clusters were loaded.
  if (d.clusters.size() != d.nkase || d.clustercounts_kases.size() != d.nkase) {
    report_cluster_length(err, kRoutine, d.clusters.size(), d.nkase);
    return -1;
  }
  nclusters = d.nclusters;
  for (int32_t i = 1; i <= d.nkase; ++i) {
    clusters(i) = d.clusters(i);
    counts(i) = d.clustercounts_kases(i);
  }
  return 0;
}

int32_t get_cluster_summary(int32_t& nclusters, double& smallest, double& largest,
                            const dataset_type& d, error_type& err) {
  if (refuse_without_counts(d, "get_cluster_information", err)) return -1;
  // A data set without clusters gets zeros here rather than an error.
  if (!static_cast<bool>(d.cluster_specified)) {
    nclusters = 0;
    smallest = largest = 0.0;
    return 0;
  }
  nclusters = d.nclusters;
  // The bounds start at the extremes so the first case replaces both; with no held counts they
  // stay at DBL_MAX and -DBL_MAX.
  smallest = DBL_MAX;
  largest = -DBL_MAX;
  for (int64_t i = 1; i <= d.clustercounts_subjects.size(); ++i) {
    const double v = d.clustercounts_subjects(i);
    smallest = v < smallest ? v : smallest;
    largest = v > largest ? v : largest;
  }
  return 0;
}

}  // namespace zoq::dataset
