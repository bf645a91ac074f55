// The service table called directly, on a step and data sets made in the test: a numeric column
// handed out for reading in place reads, through the reader host and modules share, as the very doubles
// that were stored and that a record's transfer gives, at every width the host stores, and tells
// an answer in range as the doubles do; misuse is refused. Tasks lent the host's threads run each
// once, on no more threads than asked.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/services.h"
#include "host/tasks.h"

namespace zoq::host {
namespace {

uint64_t bits(double x) {
  uint64_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

double from_bits(uint64_t b) {
  double x;
  std::memcpy(&x, &b, sizeof x);
  return x;
}

// A step bound to the services, its log kept in memory.
struct bound_step {
  char* log_text = nullptr;
  size_t log_size = 0;
  std::FILE* log = open_memstream(&log_text, &log_size);
  listing print{log, 60, 100};
  step_state step;
  const host_services& services = bind_services({log, &print, &step, nullptr, {}});

  ~bound_step() {
    unbind_services();
    std::fclose(log);
    std::free(log_text);
  }
  std::string logged() {
    std::fflush(log);
    return std::string(log_text, log_size);
  }
  host_data_set* input(table contents) {
    step.data_sets.push_back(std::make_unique<host_data_set>());
    step.data_sets.back()->name = "IN";
    step.data_sets.back()->contents = std::move(contents);
    return step.data_sets.back().get();
  }
};

const double kMissing = std::numeric_limits<double>::quiet_NaN();

struct column_case {
  const char* name;
  std::vector<double> values;
  size_t width;  // the width the host stores them at
};

TEST(HostNumericColumn, ReadsInPlaceAsTheStoredDoublesAndTheTransferAtEveryWidth) {
  const column_case cases[] = {
      {"1 byte", {1, kMissing, -127, 127, 0, 3, kMissing, 4, 99, 100, -1}, 1},
      {"2 bytes", {128, kMissing, -32767, 32767, -128, 0, 5, 2, 99, 355}, 2},
      {"4 bytes", {32768, kMissing, -2147483647.0, 2147483647.0, -40000, 1, 0, 3, 65537}, 4},
      // Doubles keep every bit: fractions, -0, the extremes, and missing values spelled as
      // other NaNs than the standard one.
      {"8 bytes",
       {0.5, kMissing, -0.0, 2147483648.0, 1e300, 4.9e-324, -kMissing,
        from_bits(0x7FF8000000000123ull), from_bits(0xFFF0000000000001ull), 2, 3.0000000000000004,
        0.9999999999999999, 99, 1e10, -2},
       8},
  };
  for (const column_case& c : cases) {
    SCOPED_TRACE(c.name);
    table contents;
    contents.variables.resize(2);
    contents.variables[0].name = "X";
    contents.variables[1].name = "Y";
    contents.numbers.resize(2);
    for (double x : c.values) {
      contents.numbers[0].push_back(x);
      contents.numbers[1].push_back(1);
    }
    contents.texts.resize(2);
    contents.observations = static_cast<int64_t>(c.values.size());
    ASSERT_EQ(contents.numbers[0].width(), c.width);

    bound_step s;
    host_data_set* data = s.input(std::move(contents));
    ASSERT_TRUE(HOST_OFFERS(&s.services, host_numeric_column));
    const void* values = nullptr;
    int32_t width = 0;
    int64_t count = 0;
    ASSERT_EQ(s.services.host_numeric_column(data, 1, &values, &width, &count), 0);
    ASSERT_EQ(width, static_cast<int32_t>(c.width));
    ASSERT_EQ(count, static_cast<int64_t>(c.values.size()));
    const column_values column{static_cast<const unsigned char*>(values), width};

    double row = 0;
    host_read_record* record = nullptr;
    s.services.host_create_read_record(data, 1, &record);
    s.services.host_bind_variable(record, 1, 0, &row, 8, 122);
    for (size_t i = 0; i < c.values.size(); ++i) {
      ASSERT_EQ(s.services.host_read_next_observation(data), 1);
      s.services.host_transfer_observation(record, 0);
      const double in_place = column.value(static_cast<int64_t>(i));
      EXPECT_EQ(bits(in_place), bits(row)) << "observation " << i;
      EXPECT_EQ(bits(in_place), bits(c.values[i])) << "observation " << i;
      for (int32_t high : {1, 3, 99}) {
        const double x = c.values[i];
        const int32_t answer = x >= 1 && x <= high && x == std::floor(x) ? int32_t(x) : 0;
        EXPECT_EQ(column.answer(static_cast<int64_t>(i), high), answer)
            << "observation " << i << " from 1 to " << high;
      }
    }
    EXPECT_EQ(s.logged(), "");
  }
}

TEST(HostNumericColumn, RefusesMisuseAndGivesNoColumnOfACharacterVariable) {
  const void* values = nullptr;
  int32_t width = 0;
  int64_t count = 0;
  struct misuse_case {
    const char* name;
    bool data;
    int32_t number;
    const void** values;
    int32_t* width;
    int64_t* count;
    const char* logged;
  };
  const misuse_case cases[] = {
      {"no data set", false, 1, &values, &width, &count, "was given no data set"},
      {"variable 0", true, 0, &values, &width, &count,
       "was given variable number 0 of data set IN, which has 2"},
      {"past the last", true, 3, &values, &width, &count,
       "was given variable number 3 of data set IN, which has 2"},
      {"no place for the values", true, 1, nullptr, &width, &count,
       "was given nowhere to put the column"},
      {"no place for the width", true, 1, &values, nullptr, &count,
       "was given nowhere to put the column"},
      {"no place for the count", true, 1, &values, &width, nullptr,
       "was given nowhere to put the column"},
  };
  table contents;
  contents.variables.resize(2);
  contents.variables[0].name = "X";
  contents.variables[1].name = "C";
  contents.variables[1].type = 2;
  contents.numbers.resize(2);
  contents.numbers[0].push_back(1);
  contents.texts.resize(2);
  contents.texts[1].push_back("a");
  contents.observations = 1;
  for (const misuse_case& c : cases) {
    SCOPED_TRACE(c.name);
    bound_step s;
    host_data_set* data = s.input(contents);
    int32_t code = 0;
    try {
      s.services.host_numeric_column(c.data ? data : nullptr, c.number, c.values, c.width,
                                     c.count);
    } catch (const step_exit& e) {
      code = e.code;
    }
    EXPECT_EQ(code, kReturnError);
    EXPECT_EQ(s.logged(), std::string("ERROR: The procedure misused a host service: "
                                      "host_numeric_column ") +
                              c.logged + ".\n");
    EXPECT_TRUE(s.step.failed);
  }

  bound_step s;
  host_data_set* data = s.input(contents);
  values = &count;
  width = 8;
  count = 5;
  EXPECT_NE(s.services.host_numeric_column(data, 2, &values, &width, &count), 0);
  EXPECT_EQ(values, nullptr);
  EXPECT_EQ(width, 0);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(s.logged(), "");
  EXPECT_FALSE(s.step.failed);

  // A host whose table ends before the service does not offer it.
  host_services older = s.services;
  older.size = static_cast<int32_t>(offsetof(host_services, host_numeric_column));
  EXPECT_FALSE(HOST_OFFERS(&older, host_numeric_column));
  EXPECT_TRUE(HOST_OFFERS(&older, host_close_output_data_set));
}

}  // namespace
}  // namespace zoq::host

namespace zoq::host {
namespace {

// What the tasks of one call saw: how often each index came and on which threads.
struct task_record {
  std::vector<std::atomic<int32_t>> calls;
  std::mutex lock;
  std::set<std::thread::id> threads;
  std::vector<int32_t> order;  // indices as they came, kept on one thread only
  explicit task_record(int32_t n) : calls(static_cast<size_t>(n)) {}
  static void task(void* context, int32_t i) {
    auto* r = static_cast<task_record*>(context);
    r->calls[static_cast<size_t>(i)].fetch_add(1);
    std::lock_guard<std::mutex> hold(r->lock);
    r->threads.insert(std::this_thread::get_id());
    r->order.push_back(i);
    // Long enough for other threads to be woken and take some.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
};

TEST(HostRunTasks, CallsEveryIndexOnceOnNoMoreThreadsThanAskedOrTheCpus) {
  bound_step s;
  ASSERT_TRUE(HOST_OFFERS(&s.services, host_run_tasks));
  const int32_t cpus = usable_cpus();
  struct tasks_case {
    int32_t tasks, threads;
  };
  const tasks_case cases[] = {{0, 4},  {1, 8},  {7, 1},   {7, 0},
                              {50, 2}, {50, 3}, {200, 8}, {9, 1000}};
  for (int repeat = 0; repeat < 3; ++repeat)
    for (const tasks_case& c : cases) {
      SCOPED_TRACE(std::to_string(c.tasks) + " tasks on " + std::to_string(c.threads));
      task_record r(c.tasks);
      s.services.host_run_tasks(c.tasks, c.threads, task_record::task, &r);
      for (int32_t i = 0; i < c.tasks; ++i) EXPECT_EQ(r.calls[static_cast<size_t>(i)].load(), 1);
      const auto most = static_cast<size_t>(std::max(1, std::min({c.threads, c.tasks, cpus})));
      EXPECT_LE(r.threads.size(), most);
      // 200 tasks of 200 microseconds leave the other threads time to take some.
      if (c.tasks == 200 && cpus > 1) {
        EXPECT_GT(r.threads.size(), 1u);
      }
      if (c.threads < 2 && c.tasks > 0) {
        // In order, on the caller's thread.
        EXPECT_EQ(r.threads, std::set<std::thread::id>{std::this_thread::get_id()});
        for (int32_t i = 0; i < c.tasks; ++i) EXPECT_EQ(r.order[static_cast<size_t>(i)], i);
      }
    }
  EXPECT_EQ(s.logged(), "");
}

// Calls one right after another, as a module's passes come, find the threads still looking for
// the next call or asleep: every call runs each of its tasks once, whichever.
TEST(HostRunTasks, CallsInQuickSuccessionEachRunEveryIndexOnce) {
  bound_step s;
  struct tally {
    std::atomic<int32_t> calls[24];
  };
  int32_t wrong = 0;
  for (int32_t call = 0; call < 3000; ++call) {
    tally t;
    for (auto& c : t.calls) c.store(0);
    const int32_t tasks = 1 + call % 24, threads = 2 + call % 7;
    s.services.host_run_tasks(
        tasks, threads,
        [](void* context, int32_t i) { static_cast<tally*>(context)->calls[i].fetch_add(1); }, &t);
    for (int32_t i = 0; i < 24; ++i) wrong += t.calls[i].load() != (i < tasks ? 1 : 0);
    // Now and then a pause long enough for the threads to fall asleep.
    if (call % 500 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(wrong, 0);
}

// A call from inside a task would wait for the threads it runs on: it runs its tasks in place.
TEST(HostRunTasks, ACallFromATaskRunsItsTasksOnThatTaskThread) {
  bound_step s;
  struct outer {
    const host_services* services;
    std::atomic<int32_t> inner_calls{0};
    std::atomic<int32_t> elsewhere{0};
  } o{&s.services};
  auto task = [](void* context, int32_t) {
    auto* c = static_cast<outer*>(context);
    struct inner {
      outer* o;
      std::thread::id here;
    } in{c, std::this_thread::get_id()};
    c->services->host_run_tasks(
        5, 4,
        [](void* ic, int32_t) {
          auto* x = static_cast<inner*>(ic);
          x->o->inner_calls.fetch_add(1);
          if (std::this_thread::get_id() != x->here) x->o->elsewhere.fetch_add(1);
        },
        &in);
  };
  s.services.host_run_tasks(6, 3, task, &o);
  EXPECT_EQ(o.inner_calls.load(), 30);
  EXPECT_EQ(o.elsewhere.load(), 0);
}

TEST(HostRunTasks, ATaskWithoutAFunctionIsMisuse) {
  bound_step s;
  int32_t code = 0;
  try {
    s.services.host_run_tasks(3, 2, nullptr, nullptr);
  } catch (const step_exit& e) {
    code = e.code;
  }
  EXPECT_EQ(code, kReturnError);
  EXPECT_NE(s.logged().find("host_run_tasks was given no task"), std::string::npos);
}

}  // namespace
}  // namespace zoq::host
