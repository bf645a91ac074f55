// The DATA= set of PROC ZAB: one pass that checks every value the analysis uses and keeps the
// rows that can be analysed.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "procedures/common/frame.h"
#include "procedures/common/messages.h"
#include "procedures/common/patterns.h"
#include "procedures/zab/zab.h"

namespace zoq::zab {
namespace {

using proc::double_value;
using proc::host;
using proc::int_value;
using proc::log;

// A weight too large in fixed notation would run to hundreds of digits.
const char* weight_value_line(double x) {
  return std::fabs(x) < 1e15 ? "%1zThe WEIGHT variable has value %f for observation %d."
                             : "%1zThe WEIGHT variable has value %g for observation %d.";
}

[[noreturn]] void stop2(const char* line1, std::initializer_list<host_value> values1,
                        const char* line2, std::initializer_list<host_value> values2 = {}) {
  log(line1, values1);
  proc::stop(line2, values2);
}

// A table of every possible row (8 bytes a cell) is kept when it has at most as many cells as
// the data set has rows, or kFewCells, and never more than kMostCells.
constexpr int64_t kFewCells = 4096, kMostCells = int64_t{1} << 22;

// What else can leave a row out, by the statements given: null when nothing else can.
const char* skip_reason(bool cov, bool grp, bool clu, bool wgt) {
  if (cov) {
    if (wgt) {
      if (grp)
        return clu ? "weights variable, grouping variable, cluster variable, or covariates."
                   : "weights variable, grouping variable or covariates.";
      return clu ? "weights variable, covariates, or cluster variable."
                 : "weights variable or covariates.";
    }
    if (grp)
      return clu ? "grouping variable, cluster variable, or covariates."
                 : "grouping variable or covariates.";
    return clu ? "covariates or cluster variable." : "covariates.";
  }
  if (grp) {
    if (wgt)
      return clu ? "weights variable, group variable or cluster variable."
                 : "weights variable or group variable.";
    return clu ? "group variable or cluster variable." : "group variable.";
  }
  if (wgt)
    return clu ? "weights variable or cluster variable." : "weights variable.";
  return clu ? "clusters variable." : nullptr;
}

// Where each part of a row's key lies: the answers a byte each, then the group, covariates,
// weight and cluster as the reader found them, compared bit for bit.
struct key_layout {
  int32_t group = 0, covariates = 0, weight = 0, cluster = 0, bytes = 0;
  key_layout(const option_record& opt, const analysis_data& data) {
    int32_t at = data.nitems;
    group = at;
    at += opt.groups_given ? 4 : 0;
    covariates = at;
    at += 8 * data.ncov;
    weight = at;
    at += opt.weight_given ? 8 : 0;
    cluster = at;
    at += opt.clusters_given ? 4 : 0;
    bytes = at;
  }
};

// The patterns as the library takes them; FREQ goes with them when given or when rows folded.
void store_patterns(const proc::pattern_table& table, const key_layout& at,
                    const option_record& opt, analysis_data& data) {
  const int32_t n = table.size(), nitems = data.nitems, ncov = data.ncov;
  data.npatterns = n;
  data.items = proc::allocate<int32_t>(int64_t{n} * nitems);
  data.covariates = proc::allocate<double>(int64_t{n} * ncov);
  data.group = proc::allocate<int32_t>(n);
  data.cluster = proc::allocate<int32_t>(n);
  data.freq = proc::allocate<double>(n);
  data.use_freq = opt.freq_given || n < data.nkase ? 1 : 0;
  data.weight = proc::allocate<double>(n);
  for (int32_t p = 0; p < n; ++p) {
    const unsigned char* key = table.key(p);
    for (int32_t j = 0; j < nitems; ++j) data.items[int64_t{p} * nitems + j] = key[j];
    if (ncov > 0)
      std::memcpy(data.covariates + int64_t{p} * ncov, key + at.covariates, 8 * size_t(ncov));
    if (opt.groups_given) std::memcpy(&data.group[p], key + at.group, 4);
    if (opt.weight_given) std::memcpy(&data.weight[p], key + at.weight, 8);
    if (opt.clusters_given) std::memcpy(&data.cluster[p], key + at.cluster, 4);
    if (data.use_freq) data.freq[p] = table.total(p);
  }
}

}  // namespace

int32_t read_zab_data(option_record& opt, analysis_data& data) {
  const host_services& h = host();
  opt.data_record = proc::bind_read_list(opt.data, opt.read_list, opt.nread, opt.read_buffer);

  const int32_t nitems = data.nitems;
  const int32_t ncov = data.ncov;
  const key_layout at(opt, data);
  auto* key = proc::allocate<unsigned char>(at.bytes > 0 ? at.bytes : 1);
  proc::pattern_table table;
  table.start(at.bytes, data.fold_rows != 0, data.row_pattern);
  if (at.bytes == nitems) {
    // The answers alone make the key, each a digit from 0 (missing) to its categories.
    auto* radices = proc::allocate<int32_t>(nitems);
    for (int32_t j = 0; j < nitems; ++j) radices[j] = data.categories[j] + 1;
    const int64_t cells = std::min(kMostCells, std::max(kFewCells, int64_t{opt.nobs}));
    table.spell_keys(radices, cells, !opt.freq_given);
    h.host_free(radices);
  }
  int64_t nkase = 0, skipped = 0, all_missing = 0;
  double subjects = 0;
  bool weight_missing = false, cluster_missing = false;
  data.has_missing = 0;

  while (h.host_read_next_observation(opt.data) != 0) {
    const int64_t k = nkase + skipped;
    // More observations than the host announced would overrun the per-observation pairing.
    if (k >= opt.nobs)
      proc::stop("%1zThe DATA= data set holds more observations than it reported.");
    const int64_t obs = k + 1;
    h.host_transfer_observation(opt.data_record, 0);
    bool skip = false;
    const double* v = opt.read_buffer;

    int32_t valid = 0;
    for (int32_t j = 0; j < nitems; ++j) {
      // An answer in range is by far the most common value, and is never missing.
      const double x = v[j];
      if (x >= 1 && x <= data.categories[j] && static_cast<double>(static_cast<int32_t>(x)) == x) {
        key[j] = static_cast<unsigned char>(x);
        ++valid;
        continue;
      }
      if (!h.host_is_missing(x))
        stop2("%1zITEM %d has value %f for observation %d.",
              {int_value(j + 1), double_value(x), int_value(obs)},
              "%1zValue should be an integer from 1 to %d.", {int_value(data.categories[j])});
      data.has_missing = 1;
      key[j] = 0;
    }
    if (valid == 0) {
      skip = true;
      ++all_missing;
    }

    for (int32_t c = 0; c < ncov; ++c) {
      const double x = v[nitems + c];
      if (h.host_is_missing(x)) skip = true;
      else std::memcpy(key + at.covariates + 8 * c, &x, 8);
    }

    int32_t col = nitems + ncov;
    int32_t group = 0;
    if (opt.groups_given && !skip &&
        !proc::read_group_value(v[col], obs, opt.data, opt.read_list[col], group))
      skip = true;
    if (opt.groups_given) std::memcpy(key + at.group, &group, 4);
    col += opt.groups_given;
    double freq = 1;
    if (opt.freq_given && !skip) freq = proc::read_freq_value(v[col], obs);
    col += opt.freq_given;
    if (opt.weight_given && !skip) {
      const double x = v[col];
      if (h.host_is_missing(x)) {
        skip = true;
        weight_missing = true;
      } else if (x > 100000000.0) {
        stop2(weight_value_line(x), {double_value(x), int_value(obs)},
              "%1zValue should be no greater than 100000000.");
      } else if (x < 0) {
        stop2(weight_value_line(x), {double_value(x), int_value(obs)},
              "%1zNegative sampling weights are not allowed.");
      } else {
        std::memcpy(key + at.weight, &x, 8);
      }
    }
    col += opt.weight_given;
    if (opt.clusters_given && !skip) {
      const double x = v[col];
      if (h.host_is_missing(x)) {
        skip = true;
        cluster_missing = true;
      } else if (proc::whole_number(x) && x > 0) {
        const auto cluster = static_cast<int32_t>(x);
        std::memcpy(key + at.cluster, &cluster, 4);
      } else {
        stop2("%1zThe CLUSTERS variable has value %f for observation %d.",
              {double_value(x), int_value(obs)}, "%1zValue should be an positive integer.");
      }
    }

    if (skip) {
      ++skipped;
      continue;
    }
    if (nkase == INT32_MAX) proc::stop_too_many_rows();
    ++nkase;
    if (opt.freq_given) subjects += freq;
    table.add(key, freq, k);
  }

  if (weight_missing) log("%2zThe WEIGHT variable is missing for one or more observations.");
  if (cluster_missing) log("%2zThe CLUSTERS variable is missing for one or more observations.");

  table.finish();
  data.nkase = static_cast<int32_t>(nkase);
  data.subjects = subjects;
  store_patterns(table, at, opt, data);
  table.release();
  h.host_free(key);
  const proc::group_levels levels = proc::count_group_levels(
      data.group, data.npatterns, opt.groups_given, opt.groupnames_given, opt.ngroupnames);
  data.nstr = levels.count;
  data.group_min = levels.smallest;
  data.group_max = levels.largest;

  log("%3z %d observations read.", {int_value(nkase + skipped)});
  if (nkase < 2) proc::stop_too_little_data("ZAB", skipped >= 1);
  // One note per reason, each with its own count: a row without any answer is counted there
  // even when it lacks a covariate, group, weight or cluster too.
  if (all_missing > 0)
    log("%3z%d observations were skipped because they were missing all items.",
        {int_value(all_missing)});
  if (skipped > all_missing)
    log("%3z%d observations were skipped because they had missing values in the %s",
        {int_value(skipped - all_missing),
         proc::text_value(skip_reason(opt.covariates_given, opt.groups_given, opt.clusters_given,
                                      opt.weight_given))});
  return 0;
}

}  // namespace zoq::zab
