// The DATA= set of PROC ZAB: one pass that checks every value the analysis uses and keeps the
// rows that can be analysed.
#include <cstring>

#include "procedures/common/frame.h"
#include "procedures/common/messages.h"
#include "procedures/zab/zab.h"

namespace zoq::zab {
namespace {

using proc::double_value;
using proc::host;
using proc::int_value;
using proc::log;

[[noreturn]] void stop2(const char* line1, std::initializer_list<host_value> values1,
                        const char* line2, std::initializer_list<host_value> values2 = {}) {
  log(line1, values1);
  proc::stop(line2, values2);
}

const char* skip_reason(bool cov, bool grp, bool clu, bool wgt) {
  if (cov) {
    if (wgt) {
      if (grp) {
        return clu ? "%3zand/or had missing values in the weights variable, grouping variable, "
                     "cluster variable, or covariates."
                   : "%3zand/or had missing values in the weights variable, grouping variable or "
                     "covariates.";
      }
      return clu ? "%3zand/or had missing values in the weights variable, covariates, or cluster "
                   "variable."
                 : "%3zand/or had missing values in the weights variable or covariates.";
    }
    if (grp) {
      return clu ? "%3zand/or had missing values in the grouping variable, cluster variable, or "
                   "covariates."
                 : "%3zand/or had missing values in the grouping variable or covariates.";
    }
    return clu ? "%3zand/or had missing values in the covariates or cluster variable."
               : "%3zand/or had missing values in the covariates.";
  }
  if (grp) {
    if (wgt) {
      return clu ? "%3zand/or had missing values in the weights variable, group variable or "
                   "cluster variable."
                 : "%3zand/or had missing values in the weights variable or group variable.";
    }
    return clu ? "%3zand/or had missing values in the group variable or cluster variable."
               : "%3zand/or had missing values in the group variable.";
  }
  if (wgt) {
    return clu ? "%3zand/or had missing values in the weights variable or cluster variable."
               : "%3zand/or had missing values in the weights variable.";
  }
  return clu ? "%3zand/or had missing values in the clusters variable." : nullptr;
}

}  // namespace

int32_t read_zab_data(option_record& opt, analysis_data& data) {
  const host_services& h = host();
  opt.data_record = proc::bind_read_list(opt.data, opt.read_list, opt.nread, opt.read_buffer);

  const int32_t nitems = data.nitems;
  const int32_t ncov = data.ncov;
  auto* item_missing = proc::allocate<uint8_t>(nitems);
  int64_t nkase = 0, skipped = 0, all_missing = 0;
  bool weight_missing = false, cluster_missing = false;
  data.has_missing = 0;

  while (h.host_read_next_observation(opt.data) != 0) {
    const int64_t k = nkase + skipped;
    // More observations than the host announced would overrun every per-observation array.
    if (k >= data.capacity)
      proc::stop("%1zThe DATA= data set holds more observations than it reported.");
    const int64_t obs = k + 1;
    h.host_transfer_observation(opt.data_record, 0);
    opt.skip_flags[k] = 0;
    std::memset(item_missing, 0, static_cast<size_t>(nitems));
    const double* v = opt.read_buffer;

    int32_t* answers = data.items + nkase * nitems;
    int32_t valid = 0;
    for (int32_t j = 0; j < nitems; ++j) {
      if (h.host_is_missing(v[j])) {
        data.has_missing = 1;
        item_missing[j] = 1;
        answers[j] = 0;
        continue;
      }
      if (!(proc::whole_number(v[j]) && v[j] > 0 && v[j] <= data.categories[j]))
        stop2("%1zITEM %d has value %f for observation %d.",
              {int_value(j + 1), double_value(v[j]), int_value(obs)},
              "%1zValue should be an integer from 1 to %d.", {int_value(data.categories[j])});
      answers[j] = static_cast<int32_t>(v[j]);
      ++valid;
    }
    if (valid == 0) {
      opt.skip_flags[k] = 1;
      ++all_missing;
    }

    double* row_cov = data.covariates + nkase * ncov;
    for (int32_t c = 0; c < ncov; ++c) {
      const double x = v[nitems + c];
      if (h.host_is_missing(x)) opt.skip_flags[k] = 1;
      else row_cov[c] = x;
    }

    int32_t col = nitems + ncov;
    if (opt.groups_given && !opt.skip_flags[k] &&
        !proc::read_group_value(v[col], obs, data.group[nkase]))
      opt.skip_flags[k] = 1;
    col += opt.groups_given;
    if (opt.freq_given && !opt.skip_flags[k]) data.freq[nkase] = proc::read_freq_value(v[col], obs);
    col += opt.freq_given;
    if (opt.weight_given && !opt.skip_flags[k]) {
      const double x = v[col];
      if (h.host_is_missing(x)) {
        opt.skip_flags[k] = 1;
        weight_missing = true;
      } else if (x > 100000000.0) {
        stop2("%1zThe WEIGHT variable has value %f for observation %d.",
              {double_value(x), int_value(obs)}, "%1zValue should be no greater than 100000000.");
      } else if (x < 0) {
        stop2("%1zThe WEIGHT variable has value %f for observation %d.",
              {double_value(x), int_value(obs)}, "%1zNegative sampling weights are not allowed.");
      } else {
        data.weight[nkase] = x;
      }
    }
    col += opt.weight_given;
    if (opt.clusters_given && !opt.skip_flags[k]) {
      const double x = v[col];
      if (h.host_is_missing(x)) {
        opt.skip_flags[k] = 1;
        cluster_missing = true;
      } else if (proc::whole_number(x) && x > 0) {
        data.cluster[nkase] = static_cast<int32_t>(x);
      } else {
        stop2("%1zThe CLUSTERS variable has value %f for observation %d.",
              {double_value(x), int_value(obs)}, "%1zValue should be an positive integer.");
      }
    }

    if (opt.skip_flags[k]) ++skipped;
    else ++nkase;
  }

  if (weight_missing) log("%2zThe WEIGHT variable is missing for one or more observations.");
  if (cluster_missing) log("%2zThe CLUSTERS variable is missing for one or more observations.");

  // nkase cannot pass 32 bits: the capacity came from a count the arrays were sized by.
  data.nkase = static_cast<int32_t>(nkase);
  const proc::group_levels levels = proc::count_group_levels(
      data.group, data.nkase, opt.groups_given, opt.groupnames_given, opt.ngroupnames);
  data.nstr = levels.count;
  data.group_min = levels.smallest;
  data.group_max = levels.largest;

  log("%3z %d observations read.", {int_value(nkase + skipped)});
  if (nkase < 2) proc::stop_too_little_data("ZAB", skipped >= 1);
  if (all_missing > 0) log("%3z %d observations were missing all items.", {int_value(all_missing)});
  if (skipped > 0) {
    const char* second = skip_reason(opt.covariates_given, opt.groups_given, opt.clusters_given,
                                     opt.weight_given);
    if (second == nullptr) {
      log("%3z%d observations were skipped because they were missing all items.",
          {int_value(skipped)});
    } else {
      log("%3z%d observations were skipped because they were missing all items,",
          {int_value(skipped)});
      log(second);
    }
  }
  h.host_free(item_missing);
  return 0;
}

}  // namespace zoq::zab
