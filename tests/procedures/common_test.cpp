// Pieces of the shared procedure frame that need no host, or a small stand-in for one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "procedures/common/frame.h"
#include "procedures/common/messages.h"
#include "procedures/common/sort_ints.h"

namespace {

TEST(SortInts, AgreesWithStdSortOnEveryShape) {
  const std::vector<std::vector<int32_t>> cases = {
      {},        {7},     {5, 3, 9, 3}, {2, 2, 2, 2}, {9, 8, 7, 6, 5, 4, 3, 2, 1},
      {1, 2, 3}, {-4, INT32_MAX, 0, INT32_MIN, -4, 17}};
  for (auto values : cases) {
    auto expected = values;
    std::sort(expected.begin(), expected.end());
    zoq::proc::sort_ints(values.data(), static_cast<int32_t>(values.size()));
    EXPECT_EQ(values, expected);
  }
  // A longer pseudo-random run exercises every sift path.
  std::vector<int32_t> many(1000);
  uint32_t x = 12345;
  for (auto& v : many) v = static_cast<int32_t>(((x = x * 1103515245u + 12345u) >> 8) % 50);
  auto expected = many;
  std::sort(expected.begin(), expected.end());
  zoq::proc::sort_ints(many.data(), 1000);
  EXPECT_EQ(many, expected);
}

std::vector<std::string> lines_of(const std::string& text, int32_t n) {
  std::vector<std::string> out;
  zoq::proc::for_each_text_line(text.data(), n, [&](std::string_view s) { out.emplace_back(s); });
  return out;
}

TEST(LibraryText, SplitsAtEveryCarriageReturnAndLineFeedDroppingEmptyPieces) {
  const std::string text = "first line\r\nsecond\r\n\r\nthird\nfourth\r";
  EXPECT_EQ(lines_of(text, static_cast<int32_t>(text.size())),
            (std::vector<std::string>{"first line", "second", "third", "fourth"}));
  // Only separators: nothing to show.
  EXPECT_TRUE(lines_of("\r\n\r\n\n", 5).empty());
  // The text ends at the first NUL, and never beyond the buffer.
  const std::string nul("ab\r\ncd\0ef", 9);
  EXPECT_EQ(lines_of(nul, 9), (std::vector<std::string>{"ab", "cd"}));
  EXPECT_EQ(lines_of("abcdef", 3), (std::vector<std::string>{"abc"}));
}

TEST(WholeNumber, RefusesFractionsNonFiniteAndValuesBeyondThirtyTwoBits) {
  EXPECT_TRUE(zoq::proc::whole_number(3.0));
  EXPECT_TRUE(zoq::proc::whole_number(-2147483648.0));
  EXPECT_TRUE(zoq::proc::whole_number(2147483647.0));
  EXPECT_FALSE(zoq::proc::whole_number(2.5));
  EXPECT_FALSE(zoq::proc::whole_number(2147483648.0));
  EXPECT_FALSE(zoq::proc::whole_number(-2147483649.0));
  EXPECT_FALSE(zoq::proc::whole_number(std::nan("")));
  EXPECT_FALSE(zoq::proc::whole_number(1e300));
}

// The line over a binary regression table: one other class or status by itself, two joined by
// "and", more listed with a comma before the "and".
TEST(ComparisonText, NamesTheOtherClassesOrStatusesAsASentenceDoes) {
  const struct {
    int32_t comparison, count;
    bool statuses;
    const char* text;
  } cases[] = {
      {2, 2, false, "Class 2 versus class 1"},
      {1, 2, true, "Status 1 versus status 2"},
      {3, 3, false, "Class 3 versus combined classes 1 and 2"},
      {1, 3, true, "Status 1 versus combined statuses 2 and 3"},
      {3, 4, false, "Class 3 versus combined classes 1, 2, and 4"},
      {3, 4, true, "Status 3 versus combined statuses 1, 2, and 4"},
      {4, 5, false, "Class 4 versus combined classes 1, 2, 3, and 5"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zoq::proc::comparison_text(c.comparison, c.count, c.statuses ? "status" : "class",
                                         c.statuses ? "statuses" : "classes"),
              c.text);
  }
}

// A stand-in host for read_list_columns: variable 1 a column of 1-byte integers, 2 of doubles,
// 3 character; the record it binds gets each observation's values at every transfer.
namespace standin {
const int8_t kSmall[] = {1, 2, -128};
const double kWide[] = {0.5, 3, -1};
int64_t observation = 0;  // the host's current observation
int32_t transfers = 0, column_calls = 0;
double* bound = nullptr;  // variables 1 and 2, bound in this order
}  // namespace standin

TEST(ReadListColumns, InPlaceWhenTheHostHoldsEveryVariableAsNumbersElseThroughTheRecord) {
  host_services table{};
  table.size = static_cast<int32_t>(sizeof table);
  table.host_allocate = [](int64_t bytes) { return std::calloc(static_cast<size_t>(bytes), 1); };
  table.host_free = [](void* block) { std::free(block); };
  table.host_numeric_column = [](host_data_set*, int32_t number, const void** values,
                                 int32_t* width, int64_t* count) -> int32_t {
    ++standin::column_calls;
    *values = number == 1 ? static_cast<const void*>(standin::kSmall)
              : number == 2 ? static_cast<const void*>(standin::kWide)
                            : nullptr;
    *width = number == 1 ? 1 : number == 2 ? 8 : 0;
    *count = number <= 2 ? 3 : 0;
    return number <= 2 ? 0 : 1;
  };
  table.host_transfer_observation = [](host_read_record*, int32_t) -> int32_t {
    ++standin::transfers;
    const auto i = static_cast<size_t>(standin::observation);
    standin::bound[0] = standin::kSmall[i] == -128 ? std::nan("") : standin::kSmall[i];
    standin::bound[1] = standin::kWide[i];
    return 0;
  };
  const int32_t with_text[] = {1, 3}, numbers[] = {1, 2};
  struct columns_case {
    const char* name;
    const int32_t* list;
    int32_t size;  // of the host's table
    int64_t observations;
    bool in_place;
  };
  const int32_t older = static_cast<int32_t>(offsetof(host_services, host_numeric_column));
  const columns_case cases[] = {
      {"numbers", numbers, table.size, 3, true},
      {"a character variable", with_text, table.size, 3, false},
      {"more observations than a column holds", numbers, table.size, 4, false},
      {"a host without the service", numbers, older, 3, false},
  };
  double buffer[2] = {};
  standin::bound = buffer;
  auto* record = reinterpret_cast<host_read_record*>(&buffer);
  for (const columns_case& c : cases) {
    SCOPED_TRACE(c.name);
    table.size = c.size;
    zoq::proc::set_host(&table);
    standin::transfers = standin::column_calls = 0;
    const zoq::proc::read_columns read =
        zoq::proc::read_list_columns(nullptr, c.list, 2, c.observations, buffer, record);
    EXPECT_EQ(read.record, c.in_place ? nullptr : record);
    if (c.size == older) {
      EXPECT_EQ(standin::column_calls, 0);
    }
    for (int64_t k = 0; k < 3 && c.list == numbers; ++k) {
      standin::observation = k;
      const int64_t at = read.fetch(k);
      const double small = read.columns[0].value(at), wide = read.columns[1].value(at);
      EXPECT_EQ(std::isnan(small), k == 2) << "observation " << k;
      if (k < 2) {
        EXPECT_EQ(small, standin::kSmall[k]) << "observation " << k;
      }
      EXPECT_EQ(wide, standin::kWide[k]) << "observation " << k;
    }
    EXPECT_EQ(standin::transfers, c.in_place || c.list != numbers ? 0 : 3);
    table.host_free(read.columns);
  }
  zoq::proc::set_host(nullptr);
}

// A stand-in host that offers no numeric columns: DATA= is read through the record, observation
// by observation. The answer out of range is judged against the whole column, read again from the
// first observation, before the step ends.
namespace recordhost {
std::vector<double> column;  // variable 1, "rotate8"
int64_t next = 0;            // the observation the next read gives
int32_t restarts = 0;
double* bound = nullptr;
std::vector<std::string> lines;  // each log line: its format, then the texts it was given
std::vector<void*> blocks;       // held as a host holds them, to the step's end
struct step_ended {};
}  // namespace recordhost

TEST(AnswerOutOfRange, ThroughTheRecordTheWholeColumnIsReadAgainForTheRecodeLine) {
  host_services table{};
  table.size = static_cast<int32_t>(offsetof(host_services, host_numeric_column));
  table.host_allocate = [](int64_t bytes) {
    recordhost::blocks.push_back(std::calloc(static_cast<size_t>(bytes), 1));
    return recordhost::blocks.back();
  };
  table.host_free = [](void*) {};
  table.host_is_missing = [](double x) -> int32_t { return std::isnan(x) ? 1 : 0; };
  table.host_variable_attributes = [](host_data_set*, int32_t,
                                      host_attribute_record* a) -> int32_t {
    *a = {};
    std::memcpy(a->name, "rotate8", 7);
    a->name_length = 7;
    return 0;
  };
  table.host_log_message = [](const char* format, const host_value* values, int32_t count) {
    std::string line = format;
    for (int32_t i = 0; i < count; ++i)
      if (values[i].kind == HOST_VALUE_TEXT)
        line += "|" + (values[i].u.text.length < 0
                           ? std::string(values[i].u.text.ptr)
                           : std::string(values[i].u.text.ptr,
                                         static_cast<size_t>(values[i].u.text.length)));
    recordhost::lines.push_back(line);
  };
  table.host_exit = [](int32_t, int32_t) { throw recordhost::step_ended{}; };
  table.host_restart_reading = [](host_data_set*, int32_t) -> int32_t {
    ++recordhost::restarts;
    recordhost::next = 0;
    return 0;
  };
  table.host_read_next_observation = [](host_data_set*) -> int32_t {
    return recordhost::next < static_cast<int64_t>(recordhost::column.size()) ? 1 : 0;
  };
  table.host_transfer_observation = [](host_read_record*, int32_t) -> int32_t {
    *recordhost::bound = recordhost::column[static_cast<size_t>(recordhost::next++)];
    return 0;
  };
  const double missing = std::nan("");
  const struct {
    std::vector<double> column;
    bool recode;
  } cases[] = {
      {{1, 0, missing, 1, 0}, true},
      {{1, 0, 1, 2}, false},  // a 2 after the 0
      {{2, 0, 1}, false},     // and before it
  };
  zoq::proc::set_host(&table);
  double buffer[1] = {};
  recordhost::bound = buffer;
  const int32_t list[] = {1};
  for (const auto& c : cases) {
    recordhost::column = c.column;
    recordhost::lines.clear();
    recordhost::restarts = 0;
    auto* record = reinterpret_cast<host_read_record*>(&buffer);
    const zoq::proc::read_columns read = zoq::proc::read_list_columns(
        nullptr, list, 1, static_cast<int64_t>(c.column.size()), buffer, record);
    ASSERT_EQ(read.record, record);
    // The pass meets the 0 at observation 2, as the reader of DATA= does.
    recordhost::next = 1;
    EXPECT_EQ(read.columns[0].value(read.fetch(1)), 0);
    const zoq::proc::answer_column at{nullptr, 1, read, 0, static_cast<int64_t>(c.column.size())};
    EXPECT_THROW(zoq::proc::stop_answer_out_of_range(at, 0, 2, 0, 2), recordhost::step_ended);
    std::vector<std::string> expected = {
        "%1zThe ITEMS variable %s has value %s for observation %d.|rotate8|0",
        "%1zValue should be an integer from 1 to %d."};
    if (c.recode)
      expected.push_back("%1zEvery answer of %s is 0 or 1: recode 0/1 as 1/2.|rotate8");
    EXPECT_EQ(recordhost::lines, expected);
    EXPECT_EQ(recordhost::restarts, 1);
  }
  for (void* block : recordhost::blocks) std::free(block);
  recordhost::blocks.clear();
  zoq::proc::set_host(nullptr);
}

}  // namespace
