// The DATA= set of PROC ZOQ: one pass that checks every value the analysis uses and keeps the
// rows that can be analysed.
#include <algorithm>
#include <cstring>

#include "procedures/common/frame.h"
#include "procedures/common/messages.h"
#include "procedures/common/fold_rounds.h"
#include "procedures/common/patterns.h"
#include "procedures/common/tasks.h"
#include "procedures/zoq/zoq.h"

namespace zoq::zoq {
namespace {

using proc::host;
using proc::int_value;
using proc::log;

// Where each part of a row's key lies: the answers a byte each, then the group and the
// covariates as the reader found them, compared bit for bit.
struct key_layout {
  int32_t group = 0, bytes = 0;
  proc::covariate_keys covariates;
  key_layout(const option_record& opt, const analysis_data& data, const column_values* columns)
      : covariates(columns + data.items_per_row(), data.ncov_total(), opt.nobs,
                   data.items_per_row() + (opt.groups_given ? 4 : 0)) {
    group = data.items_per_row();
    bytes = covariates.bytes;
  }
};

// The table the kept rows fold into. When the answers and covariates of a byte each alone make
// the key, each a digit from 0 (missing) to its categories or below its radix, the key spells its
// row's place in a table of every possible row.
void start_table(const option_record& opt, const analysis_data& data, const key_layout& at,
                 proc::pattern_table& table) {
  table.start(at.bytes, data.fold_rows, data.row_pattern);
  if (!opt.groups_given && at.covariates.all_bytes)
    table.spell_answers(data.nrs, data.ni, opt.nobs, !opt.freq_given, at.covariates.radices,
                        data.ncov_total());
}

// The patterns as the library takes them, column by column, on the step's threads where they are
// many (each pattern's values written by one); FREQ goes with them when given or when rows
// folded.
void store_patterns(proc::pattern_table& table, const key_layout& at,
                    const option_record& opt, analysis_data& data) {
  const int32_t n = table.size(), nitems = data.items_per_row(), ncov = data.ncov_total();
  data.npatterns = n;
  data.items = proc::allocate<int32_t>(int64_t{n} * nitems);
  data.covariates = proc::allocate<double>(int64_t{n} * ncov);
  data.group = proc::allocate<int32_t>(n);
  data.use_freq = opt.freq_given || n < data.nkase;
  proc::hand_over_patterns(table, data.use_freq != 0, data.freq, data.first_row);
  proc::unpack_patterns(table, at.covariates, nitems, data.items, data.covariates,
                        proc::pass_threads(opt.cores, int64_t{n} * (nitems + ncov)),
                        [&](int32_t p, const unsigned char* key) {
                          if (opt.groups_given) std::memcpy(&data.group[p], key + at.group, 4);
                        });
}

// What the pass over the rows counts.
struct row_tally : proc::spelled_rows::counts {
  double subjects = 0;
};

// Observation k (from 0) into its key where the table takes it, taken when kept.
void read_row(const option_record& opt, analysis_data& data, const key_layout& at,
              const proc::read_columns& columns, proc::pattern_table& table, int64_t k,
              row_tally& tally) {
  const host_services& h = host();
  const int32_t ni = data.ni, nt = data.nt, nitems = ni * nt, ncov = data.ncov_total();
  const column_values* values = columns.columns;
  const int32_t group_column = nitems + ncov;
  const int32_t freq_column = group_column + (opt.groups_given ? 1 : 0);
  const int64_t row = columns.fetch(k);
  // The key is written where the table takes it; a row left out is not taken.
  unsigned char* key = table.next_key();
  bool skip = false;

  int32_t missing = 0;
  for (int32_t t = 1; t <= nt; ++t)
    for (int32_t i = 1; i <= ni; ++i) {
      const int32_t q = (t - 1) * ni + (i - 1);
      const int32_t ncat = data.nrs[i - 1];
      // An answer in range is by far the most common value, and is never missing.
      const int32_t answer = values[q].answer(row, ncat);
      if (answer > 0) {
        key[q] = static_cast<unsigned char>(answer);
        continue;
      }
      const double v = values[q].value(row);
      if (h.host_is_missing(v)) {
        data.has_missing = true;
        key[q] = 0;
        ++missing;
        continue;
      }
      if (!proc::whole_number(v) || v <= 0 || v > ncat)
        proc::stop_answer_out_of_range({opt.data, opt.read_list[q], columns, q, opt.nobs}, v,
                                       k + 1, t, ncat);
      key[q] = static_cast<unsigned char>(v);
    }
  if (missing == nitems) ++tally.all_missing;

  for (int32_t c = 0; c < ncov; ++c)
    if (!at.covariates.put(values[nitems + c], c, row, key)) skip = true;

  int32_t group = 0;
  if (!skip && opt.groups_given &&
      !proc::read_group_value(values[group_column].value(row), k + 1, opt.data,
                              opt.read_list[group_column], group))
    skip = true;
  if (opt.groups_given) std::memcpy(key + at.group, &group, 4);
  double freq = 1;
  if (!skip && opt.freq_given) freq = proc::read_freq_value(values[freq_column].value(row), k + 1);

  if (skip) {
    ++tally.skipped;
    return;
  }
  if (tally.kept == INT32_MAX) proc::stop_too_many_rows();
  ++tally.kept;
  if (missing == nitems) ++tally.kept_without_answers;
  if (opt.freq_given) tally.subjects += freq;
  table.take(freq, k);
}

// Rows from..from+n-1 spelled a round at a time on the step's threads where `rounds` is given,
// else a block at a time, a row without any answer kept, or row by row where some answer in a
// block is out of range.
void read_block(const option_record& opt, analysis_data& data, const key_layout& at,
                const proc::read_columns& columns, proc::pattern_table& table,
                proc::spelled_rows& block, proc::spelled_rounds* rounds, int64_t from,
                int32_t n, row_tally& tally) {
  const int32_t nitems = data.items_per_row();
  if (rounds != nullptr &&
      rounds->fold(columns.columns, from, n, nitems, false, table, tally, data.has_missing))
    return;
  for (int32_t b = 0; b < n; b += proc::spelled_rows::kRows) {
    const int32_t m = std::min(n - b, proc::spelled_rows::kRows);
    if (!block.fold(columns.columns, from + b, m, nitems, false, table, tally, data.has_missing))
      for (int32_t i = 0; i < m; ++i) read_row(opt, data, at, columns, table, from + b + i, tally);
  }
}

// Every observation of DATA= the host announced, a block of rows at a time where they can be
// spelled so (every column in one byte, no FREQ), else row by row.
row_tally read_rows(const option_record& opt, analysis_data& data, const key_layout& at,
                    const proc::read_columns& columns, proc::pattern_table& table) {
  const host_services& h = host();
  const int32_t nitems = data.items_per_row();
  int32_t* categories = proc::allocate<int32_t>(nitems > 0 ? nitems : 1);
  for (int32_t q = 0; q < nitems; ++q) categories[q] = data.nrs[q % data.ni];
  proc::spelled_rows* block =
      opt.freq_given ? nullptr
                     : proc::spelled_rows::make(table, columns, categories, nitems, at.covariates);
  h.host_free(categories);
  proc::spelled_rounds* rounds = proc::spelled_rounds::make(
      block, table, proc::pass_threads(opt.cores, opt.nobs), opt.nobs);
  row_tally tally;
  proc::read_observations(
      opt.data, opt.nobs, block,
      [&](int64_t from, int32_t n) {
        read_block(opt, data, at, columns, table, *block, rounds, from, n, tally);
      },
      [&](int64_t k) {
        // The pairing holds the observations the host announced.
        if (k >= opt.nobs) return false;
        read_row(opt, data, at, columns, table, k, tally);
        return true;
      },
      rounds != nullptr ? rounds->round_rows() : proc::spelled_rows::kRows);
  proc::spelled_rounds::release(rounds);
  proc::spelled_rows::release(block);
  return tally;
}

}  // namespace

int32_t read_zoq_data(option_record& opt, analysis_data& data) {
  const host_services& h = host();
  opt.data_record = proc::bind_read_list(opt.data, opt.read_list, opt.nread, opt.read_buffer);
  const proc::read_columns columns = proc::read_list_columns(
      opt.data, opt.read_list, opt.nread, opt.nobs, opt.read_buffer, opt.data_record);
  data.has_missing = false;
  const key_layout at(opt, data, columns.columns);
  proc::pattern_table table;
  start_table(opt, data, at, table);
  const row_tally tally = read_rows(opt, data, at, columns, table);
  const auto nkase = static_cast<int32_t>(tally.kept);
  const int64_t skipped = tally.skipped, all_missing = tally.all_missing;
  const int64_t kept_without_answers = tally.kept_without_answers;
  const double subjects = tally.subjects;
  proc::finish_patterns(table, proc::pass_threads(opt.cores, int64_t{table.size()} * at.bytes));
  data.nkase = nkase;
  data.subjects = subjects;
  store_patterns(table, at, opt, data);
  table.release();
  h.host_free(columns.columns);

  data.nstr = proc::count_group_levels(data.group, data.npatterns, opt.groups_given,
                                       opt.groupnames_given, opt.ngroupnames)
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
  proc::check_freq_total(subjects);
  return 0;
}

}  // namespace zoq::zoq
