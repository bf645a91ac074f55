// The DATA= set of PROC ZAB: one pass that checks every value the analysis uses and keeps the
// rows that can be analysed.
#include <algorithm>
#include <cstring>

#include "procedures/common/frame.h"
#include "procedures/common/messages.h"
#include "procedures/common/fold_rounds.h"
#include "procedures/common/patterns.h"
#include "procedures/common/tasks.h"
#include "procedures/zab/zab.h"

namespace zoq::zab {
namespace {

using proc::host;
using proc::int_value;
using proc::log;
using proc::text_value;
using proc::value_text;

[[noreturn]] void stop2(const char* line1, std::initializer_list<host_value> values1,
                        const char* line2, std::initializer_list<host_value> values2 = {}) {
  log(line1, values1);
  proc::stop(line2, values2);
}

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
  int32_t group = 0, weight = 0, cluster = 0, bytes = 0;
  proc::covariate_keys covariates;
  key_layout(const option_record& opt, const analysis_data& data, const column_values* columns)
      : covariates(columns + data.nitems, data.ncov, opt.nobs,
                   data.nitems + (opt.groups_given ? 4 : 0)) {
    group = data.nitems;
    int32_t at = covariates.bytes;
    weight = at;
    at += opt.weight_given ? 8 : 0;
    cluster = at;
    at += opt.clusters_given ? 4 : 0;
    bytes = at;
  }
};

// The patterns as the library takes them, column by column, on the step's threads where they are
// many (each pattern's values written by one); FREQ goes with them when given or when rows
// folded.
void store_patterns(proc::pattern_table& table, const key_layout& at,
                    const option_record& opt, analysis_data& data) {
  const int32_t n = table.size(), nitems = data.nitems, ncov = data.ncov;
  data.npatterns = n;
  data.items = proc::allocate<int32_t>(int64_t{n} * nitems);
  data.covariates = proc::allocate<double>(int64_t{n} * ncov);
  data.group = proc::allocate<int32_t>(n);
  data.cluster = proc::allocate<int32_t>(n);
  data.use_freq = opt.freq_given || n < data.nkase ? 1 : 0;
  proc::hand_over_patterns(table, data.use_freq != 0, data.freq, data.first_row);
  data.weight = proc::allocate<double>(n);
  proc::unpack_patterns(table, at.covariates, nitems, data.items, data.covariates,
                        proc::pass_threads(opt.cores, int64_t{n} * (nitems + ncov)),
                        [&](int32_t p, const unsigned char* key) {
                          if (opt.groups_given) std::memcpy(&data.group[p], key + at.group, 4);
                          if (opt.weight_given) std::memcpy(&data.weight[p], key + at.weight, 8);
                          if (opt.clusters_given)
                            std::memcpy(&data.cluster[p], key + at.cluster, 4);
                        });
}

// The table the kept rows fold into. When the answers and covariates of a byte each alone make
// the key, each a digit from 0 (missing) to its categories or below its radix, the key spells its
// row's place in a table of every possible row.
void start_table(const option_record& opt, const analysis_data& data, const key_layout& at,
                 proc::pattern_table& table) {
  table.start(at.bytes, data.fold_rows != 0, data.row_pattern);
  if (at.bytes == at.covariates.bytes && !opt.groups_given && at.covariates.all_bytes)
    table.spell_answers(data.categories, data.nitems, opt.nobs, !opt.freq_given,
                        at.covariates.radices, data.ncov);
}

// What the pass over the rows counts.
struct row_tally : proc::spelled_rows::counts {
  double subjects = 0;
  bool weight_missing = false, cluster_missing = false;
};

// The answers of observation `obs`, read at `at` in the columns, into its key, a byte each;
// stops on one out of range. Returns how many are given.
int32_t read_answers(const option_record& opt, const proc::read_columns& columns, int64_t at,
                     int64_t obs, analysis_data& data, unsigned char* key) {
  const column_values* v = columns.columns;
  // Held apart: the key's bytes may alias anything, so each store would reload them.
  const int32_t nitems = data.nitems;
  const int32_t* categories = data.categories;
  int32_t valid = 0;
  for (int32_t j = 0; j < nitems; ++j) {
    // An answer in range is by far the most common value, and is never missing.
    const int32_t answer = v[j].answer(at, categories[j]);
    if (answer > 0) {
      key[j] = static_cast<unsigned char>(answer);
      ++valid;
      continue;
    }
    const double x = v[j].value(at);
    if (!host().host_is_missing(x))
      proc::stop_answer_out_of_range({opt.data, opt.read_list[j], columns, j, opt.nobs}, x, obs,
                                     0, categories[j]);
    data.has_missing = 1;
    key[j] = 0;
  }
  return valid;
}

// The weight of observation `obs` into its key; stops on one out of range. False when missing.
bool read_weight(double x, int64_t obs, unsigned char* key) {
  if (host().host_is_missing(x)) return false;
  const char* why = x > 100000000.0 ? "%1zValue should be no greater than 100000000."
                    : x < 0           ? "%1zNegative sampling weights are not allowed."
                                      : nullptr;
  if (why != nullptr)
    stop2("%1zThe WEIGHT variable has value %s for observation %d.",
          {text_value(value_text(x).c_str()), int_value(obs)}, why);
  std::memcpy(key, &x, 8);
  return true;
}

// The cluster of observation `obs` into its key; stops on one that is no positive whole number.
// False when missing.
bool read_cluster(double x, int64_t obs, unsigned char* key) {
  if (host().host_is_missing(x)) return false;
  if (!proc::whole_number(x) || !(x > 0)) {
    stop2("%1zThe CLUSTERS variable has value %s for observation %d.",
          {text_value(value_text(x).c_str()), int_value(obs)},
          "%1zValue should be an positive integer.");
  }
  const auto cluster = static_cast<int32_t>(x);
  std::memcpy(key, &cluster, 4);
  return true;
}

// The values after the answers, in the order the reader lists them: covariates, group, FREQ,
// weight and cluster. Once one leaves the row out, those after it are not checked. Returns
// whether the row is kept (`skip` says whether its answers already leave it out), with its
// frequency in `freq`.
bool read_row_rest(const option_record& opt, const analysis_data& data, const key_layout& at,
                   const column_values* v, int64_t row, int64_t obs, bool skip,
                   unsigned char* key, double& freq, row_tally& tally) {
  for (int32_t c = 0; c < data.ncov; ++c)
    if (!at.covariates.put(v[data.nitems + c], c, row, key)) skip = true;
  int32_t col = data.nitems + data.ncov;
  int32_t group = 0;
  if (opt.groups_given && !skip &&
      !proc::read_group_value(v[col].value(row), obs, opt.data, opt.read_list[col], group))
    skip = true;
  if (opt.groups_given) std::memcpy(key + at.group, &group, 4);
  col += opt.groups_given;
  freq = 1;
  if (opt.freq_given && !skip) freq = proc::read_freq_value(v[col].value(row), obs);
  col += opt.freq_given;
  if (opt.weight_given && !skip && !read_weight(v[col].value(row), obs, key + at.weight)) {
    skip = true;
    tally.weight_missing = true;
  }
  col += opt.weight_given;
  if (opt.clusters_given && !skip && !read_cluster(v[col].value(row), obs, key + at.cluster)) {
    skip = true;
    tally.cluster_missing = true;
  }
  return !skip;
}

// Observation k (from 0) into its key where the table takes it, taken when kept.
void read_row(option_record& opt, analysis_data& data, const key_layout& at,
              const proc::read_columns& columns, proc::pattern_table& table, int64_t k,
              row_tally& tally) {
  // More observations than the host announced would overrun the per-observation pairing.
  if (k >= opt.nobs) proc::stop("%1zThe DATA= data set holds more observations than it reported.");
  const int64_t obs = k + 1;
  const int64_t row = columns.fetch(k);
  const column_values* v = columns.columns;
  unsigned char* key = table.next_key();
  const bool answered = read_answers(opt, columns, row, obs, data, key) > 0;
  if (!answered) ++tally.all_missing;
  double freq = 1;
  if (!read_row_rest(opt, data, at, v, row, obs, !answered, key, freq, tally)) {
    ++tally.skipped;
    return;
  }
  if (tally.kept == INT32_MAX) proc::stop_too_many_rows();
  ++tally.kept;
  if (opt.freq_given) tally.subjects += freq;
  table.take(freq, k);
}

// Rows from..from+n-1 spelled a round at a time on the step's threads where `rounds` is given,
// else a block at a time, a row without any answer left out, or row by row where some answer in
// a block is out of range.
void read_block(option_record& opt, analysis_data& data, const key_layout& at,
                const proc::read_columns& columns, proc::pattern_table& table,
                proc::spelled_rows& block, proc::spelled_rounds* rounds, int64_t from,
                int32_t n, row_tally& tally) {
  bool missing = false;
  if (rounds == nullptr ||
      !rounds->fold(columns.columns, from, n, data.nitems, true, table, tally, missing))
    for (int32_t b = 0; b < n; b += proc::spelled_rows::kRows) {
      const int32_t m = std::min(n - b, proc::spelled_rows::kRows);
      if (!block.fold(columns.columns, from + b, m, data.nitems, true, table, tally, missing))
        for (int32_t i = 0; i < m; ++i)
          read_row(opt, data, at, columns, table, from + b + i, tally);
    }
  if (missing) data.has_missing = 1;
}

// Every observation of DATA=, a block of rows at a time where they can be spelled so (every
// column in one byte, no FREQ), else row by row.
row_tally read_rows(option_record& opt, analysis_data& data, const key_layout& at,
                    const proc::read_columns& columns, proc::pattern_table& table) {
  proc::spelled_rows* block =
      opt.freq_given ? nullptr
                     : proc::spelled_rows::make(table, columns, data.categories, data.nitems,
                                                at.covariates);
  proc::spelled_rounds* rounds = proc::spelled_rounds::make(
      block, table, proc::pass_threads(opt.cores, opt.nobs), opt.nobs);
  row_tally tally;
  proc::read_observations(
      opt.data, opt.nobs, block,
      [&](int64_t from, int32_t n) {
        read_block(opt, data, at, columns, table, *block, rounds, from, n, tally);
      },
      [&](int64_t k) {
        read_row(opt, data, at, columns, table, k, tally);
        return true;
      },
      rounds != nullptr ? rounds->round_rows() : proc::spelled_rows::kRows);
  proc::spelled_rounds::release(rounds);
  proc::spelled_rows::release(block);
  return tally;
}

// The count of rows read and, one note per reason each with its own count, of those left out:
// a row without any answer is counted there even when it lacks a covariate, group, weight or
// cluster too.
void note_rows(const option_record& opt, const row_tally& tally) {
  log("%3z %d observations read.", {int_value(tally.kept + tally.skipped)});
  if (tally.kept < 2) proc::stop_too_little_data("ZAB", tally.skipped >= 1);
  if (tally.all_missing > 0)
    log("%3z%d observations were skipped because they were missing all items.",
        {int_value(tally.all_missing)});
  if (tally.skipped > tally.all_missing)
    log("%3z%d observations were skipped because they had missing values in the %s",
        {int_value(tally.skipped - tally.all_missing),
         proc::text_value(skip_reason(opt.covariates_given, opt.groups_given, opt.clusters_given,
                                      opt.weight_given))});
}

}  // namespace

int32_t read_zab_data(option_record& opt, analysis_data& data) {
  opt.data_record = proc::bind_read_list(opt.data, opt.read_list, opt.nread, opt.read_buffer);
  const proc::read_columns columns = proc::read_list_columns(
      opt.data, opt.read_list, opt.nread, opt.nobs, opt.read_buffer, opt.data_record);
  const key_layout at(opt, data, columns.columns);
  proc::pattern_table table;
  start_table(opt, data, at, table);
  data.has_missing = 0;
  const row_tally tally = read_rows(opt, data, at, columns, table);
  if (tally.weight_missing) log("%2zThe WEIGHT variable is missing for one or more observations.");
  if (tally.cluster_missing)
    log("%2zThe CLUSTERS variable is missing for one or more observations.");

  proc::finish_patterns(table, proc::pass_threads(opt.cores, int64_t{table.size()} * at.bytes));
  data.nkase = static_cast<int32_t>(tally.kept);
  data.subjects = tally.subjects;
  store_patterns(table, at, opt, data);
  table.release();
  host().host_free(columns.columns);
  const proc::group_levels levels = proc::count_group_levels(
      data.group, data.npatterns, opt.groups_given, opt.groupnames_given, opt.ngroupnames);
  data.nstr = levels.count;
  data.group_min = levels.smallest;
  data.group_max = levels.largest;
  note_rows(opt, tally);
  proc::check_freq_total(tally.subjects);
  return 0;
}

}  // namespace zoq::zab
