// The DATA= set of PROC ZOQ: one pass that checks every value the analysis uses and keeps the
// rows that can be analysed.
#include "procedures/common/frame.h"
#include "procedures/common/messages.h"
#include "procedures/zoq/zoq.h"

namespace zoq::zoq {
namespace {

using proc::double_value;
using proc::host;
using proc::int_value;
using proc::log;
using proc::stop;

}  // namespace

int32_t read_zoq_data(option_record& opt, analysis_data& data) {
  const host_services& h = host();
  const int32_t ni = data.ni;
  const int32_t nt = data.nt;
  const int32_t nitems = ni * nt;
  const int32_t ncov = data.ncov_total();
  double* buffer = opt.read_buffer;

  host_read_record* record = proc::bind_read_list(opt.data, opt.read_list, opt.nread, buffer);
  opt.data_record = record;

  int32_t nkase = 0;
  int64_t skipped = 0;
  int64_t all_missing = 0;
  int64_t kept_without_answers = 0;
  data.has_missing = false;
  const int32_t group_column = nitems + ncov;
  const int32_t freq_column = group_column + (opt.groups_given ? 1 : 0);

  while (h.host_read_next_observation(opt.data) != 0) {
    const int64_t k = nkase + skipped;
    if (k >= opt.nobs) break;  // the arrays hold the observations the host announced
    h.host_transfer_observation(record, 0);
    opt.skip_flags[k] = 0;

    int32_t* row = data.items + static_cast<int64_t>(nkase) * nitems;
    int32_t missing = 0;
    for (int32_t t = 1; t <= nt; ++t)
      for (int32_t i = 1; i <= ni; ++i) {
        const int32_t q = (t - 1) * ni + (i - 1);
        const double v = buffer[q];
        if (h.host_is_missing(v)) {
          data.has_missing = true;
          row[q] = 0;
          ++missing;
          continue;
        }
        const int32_t ncat = data.nrs[i - 1];
        if (!proc::whole_number(v) || v <= 0 || v > ncat) {
          log("%1zITEM %d has value %f for time %d, observation %d.",
              {int_value(i), double_value(v), int_value(t), int_value(k + 1)});
          stop("%1zValue should be an integer from 1 to %d.", {int_value(ncat)});
        }
        row[q] = static_cast<int32_t>(v);
      }
    if (missing == nitems) ++all_missing;

    double* cov = data.covariates + static_cast<int64_t>(nkase) * ncov;
    for (int32_t c = 0; c < ncov; ++c) {
      const double v = buffer[nitems + c];
      if (h.host_is_missing(v))
        opt.skip_flags[k] = 1;
      else
        cov[c] = v;
    }

    if (opt.skip_flags[k] == 0 && opt.groups_given &&
        !proc::read_group_value(buffer[group_column], k + 1, opt.data, opt.read_list[group_column],
                                data.group[nkase]))
      opt.skip_flags[k] = 1;
    if (opt.skip_flags[k] == 0 && opt.freq_given)
      data.freq[nkase] = proc::read_freq_value(buffer[freq_column], k + 1);

    if (opt.skip_flags[k] != 0) {
      ++skipped;
    } else {
      ++nkase;
      if (missing == nitems) ++kept_without_answers;
    }
  }
  data.nkase = nkase;

  data.nstr = proc::count_group_levels(data.group, nkase, opt.groups_given, opt.groupnames_given,
                                       opt.ngroupnames)
                  .count;

  log("%3z %d observations read.", {int_value(nkase + skipped)});
  if (skipped > 0) {
    const bool covariates = opt.cov1_given || opt.cov2_given;
    if (covariates && opt.groups_given)
      log("%3z %d had missing values in the grouping variable or covariates.",
          {int_value(skipped)});
    else if (covariates)
      log("%3z %d had missing values in the covariates.", {int_value(skipped)});
    else if (opt.groups_given)
      log("%3z %d had missing values in the group variable.", {int_value(skipped)});
  }
  if (all_missing > 0) log("%3z %d had all missing item data.", {int_value(all_missing)});
  // A row without any answer adds nothing to the likelihood; as in ZAB, at least two rows
  // must carry answers. The notes above say which rows were left out.
  if (nkase - kept_without_answers < 2)
    proc::stop_too_little_data("ZOQ", skipped + kept_without_answers >= 1);
  return 0;
}

}  // namespace zoq::zoq
