// Rows folded a round at a time on several threads against the one-thread fold and against a map
// of whole rows, on a stand-in host that lends threads of its own (or none).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "procedures/common/fold_rounds.h"
#include "procedures/common/patterns.h"
#include "procedures/common/tasks.h"

namespace zoq::proc {
namespace {

// run_tasks as a host might: a thread per slot, indices handed out in turn.
void standin_run_tasks(int32_t tasks, int32_t threads, void (*task)(void*, int32_t),
                       void* context) {
  std::atomic<int32_t> next{0};
  auto take = [&] {
    for (int32_t i; (i = next.fetch_add(1)) < tasks;) task(context, i);
  };
  std::vector<std::thread> others;
  for (int32_t t = 1; t < threads && t < tasks; ++t) others.emplace_back(take);
  take();
  for (auto& t : others) t.join();
}

// A host's memory, given back at the step's end (standin_step) as a host gives it back.
std::set<void*> blocks;

// The stand-in host bound for a step, lending threads or not.
struct standin_step {
  host_services h{};
  explicit standin_step(bool lends_threads) {
    h.size = lends_threads ? static_cast<int32_t>(sizeof h)
                           : static_cast<int32_t>(offsetof(host_services, host_run_tasks));
    h.host_allocate = [](int64_t bytes) {
      void* block = std::calloc(static_cast<size_t>(bytes) + 1, 1);
      blocks.insert(block);
      return block;
    };
    h.host_free = [](void* block) {
      if (blocks.erase(block) > 0) std::free(block);
    };
    h.host_is_missing = [](double x) -> int32_t { return std::isnan(x) ? 1 : 0; };
    h.host_run_tasks = standin_run_tasks;
    set_host(&h);
  }
  ~standin_step() {
    for (void* block : blocks) std::free(block);
    blocks.clear();
    set_host(nullptr);
  }
};

// Answers of `nitems` items (categories 2 to 4) and `ncov` covariates, one byte each: some answers
// missing, every 97th row missing all of them, every 89th row missing a covariate; rows few
// enough in kind that patterns come again, and again long after their first row.
struct rows_case {
  int64_t nobs;
  int32_t nitems, ncov;
  std::vector<int32_t> categories;
  std::vector<std::vector<int8_t>> columns;  // answers, then covariates

  rows_case(int64_t n, int32_t items, int32_t cov, uint32_t seed)
      : nobs(n), nitems(items), ncov(cov) {
    std::mt19937 random(seed);
    for (int32_t q = 0; q < items; ++q) categories.push_back(2 + q % 3);
    columns.assign(static_cast<size_t>(items + cov), std::vector<int8_t>(static_cast<size_t>(n)));
    for (int64_t r = 0; r < n; ++r) {
      for (int32_t q = 0; q < items; ++q) {
        const bool missing = r % 97 == 0 || random() % 10 == 0;
        // The first items' answers lean to 1, so that some rows are common and others rare.
        const int32_t a = q < 3 ? 1 + static_cast<int32_t>(random() % 8 == 0)
                                : 1 + static_cast<int32_t>(random() % categories[q]);
        columns[q][r] = missing ? INT8_MIN : static_cast<int8_t>(std::min(a, categories[q]));
      }
      for (int32_t c = 0; c < cov; ++c)
        columns[items + c][r] =
            r % 89 == 0 && c == 0 ? INT8_MIN : static_cast<int8_t>(-1 + random() % (3 + c));
    }
  }
  std::vector<column_values> values() const {
    std::vector<column_values> v(columns.size());
    for (size_t q = 0; q < columns.size(); ++q) {
      v[q].bytes = reinterpret_cast<const unsigned char*>(columns[q].data());
      v[q].width = 1;
    }
    return v;
  }
};

// What a fold leaves: the patterns in order and what each row and count became.
struct folded {
  std::vector<std::string> keys;
  std::vector<double> totals;
  std::vector<int64_t> first_rows;
  std::vector<int32_t> row_patterns;
  spelled_rows::counts c;
  bool missing = false;
};

// The rows folded block by block (threads 1) or a round of `round` rows at a time on `threads`.
folded fold(const rows_case& d, bool unanswered_out, int32_t threads, int32_t round) {
  std::vector<column_values> v = d.values();
  covariate_keys cov(v.data() + d.nitems, d.ncov, d.nobs, d.nitems);
  std::vector<int32_t> row_patterns(static_cast<size_t>(d.nobs));
  pattern_table table;
  table.start(cov.bytes, true, row_patterns.data());
  table.spell_answers(d.categories.data(), d.nitems, d.nobs, true, cov.radices, d.ncov);
  EXPECT_TRUE(table.spelled());
  read_columns columns;
  columns.columns = v.data();
  spelled_rows* block = spelled_rows::make(table, columns, d.categories.data(), d.nitems, cov);
  EXPECT_NE(block, nullptr);
  spelled_rounds* rounds = spelled_rounds::make(block, table, threads, d.nobs, round);
  EXPECT_EQ(rounds != nullptr, threads > 1 && HOST_OFFERS(&host(), host_run_tasks));
  folded f;
  const int32_t step = rounds != nullptr ? rounds->round_rows() : spelled_rows::kRows;
  for (int64_t from = 0; from < d.nobs; from += step) {
    const auto n = static_cast<int32_t>(std::min<int64_t>(step, d.nobs - from));
    const bool took =
        rounds != nullptr
            ? rounds->fold(v.data(), from, n, d.nitems, unanswered_out, table, f.c, f.missing)
            : block->fold(v.data(), from, n, d.nitems, unanswered_out, table, f.c, f.missing);
    EXPECT_TRUE(took) << "rows from " << from;
  }
  table.finish();
  for (int32_t p = 0; p < table.size(); ++p) {
    f.keys.emplace_back(reinterpret_cast<const char*>(table.key(p)), cov.bytes);
    f.totals.push_back(table.total(p));
    f.first_rows.push_back(table.first_row(p));
  }
  f.row_patterns = row_patterns;
  spelled_rounds::release(rounds);
  spelled_rows::release(block);
  table.release();
  return f;
}

// The oracle: whole rows kept as the procedures keep them, in a map, numbered by first row.
folded oracle(const rows_case& d, bool unanswered_out) {
  std::vector<column_values> v = d.values();
  covariate_keys cov(v.data() + d.nitems, d.ncov, d.nobs, d.nitems);
  struct seen {
    int64_t first;
    double count;
  };
  std::map<std::string, seen> rows;
  folded f;
  std::vector<std::string> row_key(static_cast<size_t>(d.nobs));
  for (int64_t r = 0; r < d.nobs; ++r) {
    std::string key(static_cast<size_t>(cov.bytes), '\0');
    int32_t answered = 0;
    for (int32_t q = 0; q < d.nitems; ++q) {
      const int8_t a = d.columns[q][r];
      key[q] = static_cast<char>(a == INT8_MIN ? 0 : a);
      answered += a != INT8_MIN;
    }
    bool cov_missing = false;
    for (int32_t c = 0; c < d.ncov; ++c) {
      const int8_t x = d.columns[d.nitems + c][r];
      cov_missing |= x == INT8_MIN;
      key[cov.at[c]] = static_cast<char>(x - cov.low[c]);
    }
    if (answered < d.nitems) f.missing = true;
    if (answered == 0) ++f.c.all_missing;
    if (cov_missing || (answered == 0 && unanswered_out)) {
      ++f.c.skipped;
      continue;
    }
    ++f.c.kept;
    if (answered == 0) ++f.c.kept_without_answers;
    auto [at, fresh] = rows.try_emplace(key, seen{r, 0});
    at->second.count += 1;
    row_key[r] = key;
  }
  std::map<int64_t, std::string> by_first;
  for (const auto& [key, s] : rows) by_first[s.first] = key;
  std::map<std::string, int32_t> number;
  for (const auto& [first, key] : by_first) {
    number[key] = static_cast<int32_t>(f.keys.size()) + 1;
    f.keys.push_back(key);
    f.totals.push_back(rows[key].count);
    f.first_rows.push_back(first);
  }
  f.row_patterns.assign(static_cast<size_t>(d.nobs), 0);
  for (int64_t r = 0; r < d.nobs; ++r)
    if (!row_key[r].empty()) f.row_patterns[r] = number[row_key[r]];
  return f;
}

void expect_same(const folded& a, const folded& b) {
  EXPECT_EQ(a.keys, b.keys);
  EXPECT_EQ(a.totals, b.totals);
  EXPECT_EQ(a.first_rows, b.first_rows);
  EXPECT_EQ(a.row_patterns, b.row_patterns);
  EXPECT_EQ(a.c.kept, b.c.kept);
  EXPECT_EQ(a.c.skipped, b.c.skipped);
  EXPECT_EQ(a.c.all_missing, b.c.all_missing);
  EXPECT_EQ(a.c.kept_without_answers, b.c.kept_without_answers);
  EXPECT_EQ(a.missing, b.missing);
}

TEST(SpelledRounds, FoldAsOneThreadAndAMapOfWholeRowsDoOnEveryThreadCount) {
  // 6 items and 2 covariates over rounds of 4096 rows: 12 rounds, the last one short; 5 items
  // and no covariate, the rows fewer than a round.
  const rows_case cases[] = {rows_case(12 * 4096 - 700, 6, 2, 7), rows_case(3000, 5, 0, 11)};
  for (const rows_case& d : cases)
    for (const bool unanswered_out : {true, false}) {
      SCOPED_TRACE(std::to_string(d.nobs) + " rows, unanswered out " +
                   std::to_string(unanswered_out));
      for (const bool lends : {true, false}) {
        standin_step step(lends);
        const folded expected = oracle(d, unanswered_out);
        ASSERT_GT(expected.keys.size(), 100u);
        for (const int32_t threads : {1, 2, 3, 8}) {
          SCOPED_TRACE(std::to_string(threads) + " threads, host lends threads " +
                       std::to_string(lends));
          expect_same(fold(d, unanswered_out, threads, 4096), expected);
        }
      }
    }
}

// A block with a byte that is no answer, or rows that would take the rows kept past INT32_MAX,
// leave their round to the block-by-block reader, which names what it finds: nothing of the round
// is taken or counted, the rounds before it stay as they were.
TEST(SpelledRounds, ARoundWithAStrayByteOrPastTheRowsKeptIsLeftWholeToTheReader) {
  standin_step step(true);
  rows_case d(3 * 4096, 6, 1, 3);
  d.columns[2][4096 + 2000] = 9;  // item 3 has 4 categories
  std::vector<column_values> v = d.values();
  covariate_keys cov(v.data() + d.nitems, d.ncov, d.nobs, d.nitems);
  pattern_table table;
  table.start(cov.bytes, true, nullptr);
  table.spell_answers(d.categories.data(), d.nitems, d.nobs, true, cov.radices, d.ncov);
  read_columns columns;
  columns.columns = v.data();
  spelled_rows* block = spelled_rows::make(table, columns, d.categories.data(), d.nitems, cov);
  spelled_rounds* rounds = spelled_rounds::make(block, table, 3, d.nobs, 4096);
  ASSERT_NE(rounds, nullptr);
  spelled_rows::counts c;
  bool missing = false;
  EXPECT_TRUE(rounds->fold(v.data(), 0, 4096, d.nitems, true, table, c, missing));
  const spelled_rows::counts before = c;
  const int32_t patterns = table.size();
  EXPECT_FALSE(rounds->fold(v.data(), 4096, 4096, d.nitems, true, table, c, missing));
  EXPECT_EQ(c.kept, before.kept);
  EXPECT_EQ(c.skipped, before.skipped);
  EXPECT_EQ(c.all_missing, before.all_missing);
  EXPECT_EQ(table.size(), patterns);
  // The blocks before the stray byte's still fold one by one, as the reader takes them.
  for (int32_t b = 0; b < 1536; b += spelled_rows::kRows)
    EXPECT_TRUE(
        block->fold(v.data(), 4096 + b, spelled_rows::kRows, d.nitems, true, table, c, missing));
  EXPECT_FALSE(
      block->fold(v.data(), 4096 + 1536, spelled_rows::kRows, d.nitems, true, table, c, missing));
  // The third round's rows kept (all but those missing every answer or the covariate) would take
  // the rows kept from INT32_MAX - (kept - 1) past INT32_MAX; from INT32_MAX - kept they reach it.
  int64_t kept = 0;
  for (int64_t r = 8192; r < 3 * 4096; ++r) {
    bool answered = false;
    for (int32_t q = 0; q < d.nitems; ++q) answered |= d.columns[q][r] != INT8_MIN;
    kept += answered && d.columns[d.nitems][r] != INT8_MIN;
  }
  const int32_t third = table.size();
  for (const int64_t room : {kept - 1, kept}) {
    spelled_rows::counts near;
    near.kept = INT32_MAX - room;
    const bool fits = room == kept;
    EXPECT_EQ(rounds->fold(v.data(), 8192, 4096, d.nitems, true, table, near, missing), fits);
    EXPECT_EQ(near.kept, fits ? INT32_MAX : INT32_MAX - room);
    EXPECT_EQ(table.size() > third, fits);
  }
  spelled_rounds::release(rounds);
  spelled_rows::release(block);
  table.release();
}

// Tasks run each once on the host's threads where it lends them, else in order on this thread.
TEST(RunTasks, EachOnceOnTheHostsThreadsOrInOrderHere) {
  for (const bool lends : {true, false}) {
    SCOPED_TRACE(lends ? "a host that lends threads" : "a host without the service");
    standin_step step(lends);
    std::vector<std::atomic<int32_t>> calls(40);
    std::vector<int32_t> order;
    std::vector<std::thread::id> threads;
    std::mutex lock;
    auto task = [&](int32_t i) {
      calls[static_cast<size_t>(i)].fetch_add(1);
      std::lock_guard<std::mutex> hold(lock);
      order.push_back(i);
      threads.push_back(std::this_thread::get_id());
    };
    run_tasks(40, 4, task);
    for (const auto& c : calls) EXPECT_EQ(c.load(), 1);
    if (!lends) {
      for (int32_t i = 0; i < 40; ++i) EXPECT_EQ(order[static_cast<size_t>(i)], i);
      for (const auto& id : threads) EXPECT_EQ(id, std::this_thread::get_id());
    }
  }
}

}  // namespace
}  // namespace zoq::proc
