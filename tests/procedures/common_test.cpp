// Pieces of the shared procedure frame that need no host.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "procedures/common/frame.h"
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

}  // namespace
