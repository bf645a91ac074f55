/*
 * Resets a data set record and marks changes to its answers. nullify_dataset returns every count
 * and flag to its empty state and releases every array, after which the counts must be given
 * again. partially_nullify_dataset keeps the item counts, names, levels, number of times, weights
 * and clusters, and drops only y, strata, frequencies and covariates. Both take a fresh answers
 * stamp before anything else.
 */
#include <atomic>

#include "core/model/dataset_internal.h"
#include "core/storage/allocation.h"

namespace zoq::dataset {

using namespace detail;
using namespace dynamic_allocation;

namespace {

constexpr name8 kBlankName{' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};

// Process-wide counter shared by all records. It is atomic, so records on different threads never
// receive the same stamp.
std::atomic<uint64_t> g_answers_stamps{0};

}  // namespace

// fetch_add returns the value before the increment, so the first stamp handed out is 1 and each
// call gets a value no earlier call received.
void answers_changed(dataset_type& d) { d.answers_stamp = g_answers_stamps.fetch_add(1) + 1; }

int32_t nullify_dataset(dataset_type& d, error_type& err) {
  answers_changed(d);
  d.nkase = d.nci = d.ni = d.nrcmax = d.nrsmax = 0;
  d.y_in_place = nullptr;
  d.ncov = d.ncov_delta = d.ncov_tau = d.nclusters = 0;
  d.nt = 1;
  d.nstr = 1;
  d.freq_specified = d.weight_specified = d.nstr_specified = d.cluster_specified = false;
  d.strata_name = kBlankName;
  // Released in this order; the first failure stops the rest.
  const bool ok = int1_dealloc(d.nrc, err) == 0 && int1_dealloc(d.nrs, err) == 0 &&
                  str1_dealloc(d.citem_names, err) == 0 && str1_dealloc(d.sitem_names, err) == 0 &&
                  str2_dealloc(d.citem_levels, err) == 0 &&
                  str2_dealloc(d.sitem_levels, err) == 0 && str1_dealloc(d.cov_names, err) == 0 &&
                  str1_dealloc(d.strata_levels, err) == 0 && int2_dealloc(d.y, err) == 0 &&
                  int1_dealloc(d.strata, err) == 0 && int1_dealloc(d.clusters, err) == 0 &&
                  dbl1_dealloc(d.freq, err) == 0 && dbl2_dealloc(d.cov, err) == 0 &&
                  int1_dealloc(d.clustercounts_kases, err) == 0 &&
                  dbl1_dealloc(d.weight, err) == 0 &&
                  dbl1_dealloc(d.clustercounts_subjects, err) == 0;
  if (!ok) {
    return report_error(err, location("nullify_dataset", kModule),
                        {"Could not deallocate part of dataset_type."});
  }
  // Set only when every release succeeded. After a failure, is_null keeps its former value even
  // though the counts are already zeroed.
  d.is_null = true;
  return 0;
}

int32_t partially_nullify_dataset(dataset_type& d, error_type& err) {
  answers_changed(d);
  d.nkase = 0;
  d.y_in_place = nullptr;
  d.ncov = d.ncov_delta = d.ncov_tau = 0;
  d.nstr = 1;
  d.freq_specified = d.nstr_specified = false;
  d.strata_name = kBlankName;
  // is_null is left alone: the counts and names stay valid, so the setters that check it still
  // accept calls.
  const bool ok = int2_dealloc(d.y, err) == 0 && int1_dealloc(d.strata, err) == 0 &&
                  dbl1_dealloc(d.freq, err) == 0 && dbl2_dealloc(d.cov, err) == 0;
  if (!ok) {
    return report_error(err, location("partially_nullify_dataset", kModule),
                        {"Could not deallocate part of dataset_type."});
  }
  return 0;
}

}  // namespace zoq::dataset
