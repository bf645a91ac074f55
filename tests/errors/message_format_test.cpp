/*
 * Checks that format_int and format_fixed right-align a value in a field of the given width, fill
 * the whole field with asterisks when it does not fit, and spell out NaN and infinities instead.
 */
#include "core/errors/message_format.h"

#include <gtest/gtest.h>

#include <limits>

namespace zoq {
namespace {

TEST(MessageFormat, FieldsFitOrFillWithAsterisks) {
  EXPECT_EQ(format_int(7, 4), "   7");
  EXPECT_EQ(format_int(-999, 4), "-999");
  // -1000 needs five characters, one more than the width of 4.
  EXPECT_EQ(format_int(-1000, 4), "****");
  EXPECT_EQ(format_int(9999, 4), "9999");
  EXPECT_EQ(format_int(10000, 4), "****");
  // The lowest 32-bit integer takes eleven characters, so a field of 12 leaves one space.
  EXPECT_EQ(format_int(-2147483648LL, 12), " -2147483648");

  EXPECT_EQ(format_fixed(0.9, 18, 10), "      0.9000000000");
  EXPECT_EQ(format_fixed(-0.5, 18, 10), "     -0.5000000000");
  EXPECT_EQ(format_fixed(1.00001, 18, 10), "      1.0000100000");
  EXPECT_EQ(format_fixed(1234567.0, 18, 10), "1234567.0000000000");  // exactly 18
  EXPECT_EQ(format_fixed(12345678.0, 18, 10), std::string(18, '*'));
  EXPECT_EQ(format_fixed(-1e300, 18, 10), std::string(18, '*'));
  EXPECT_EQ(format_fixed(std::numeric_limits<double>::quiet_NaN(), 18, 10),
            std::string(15, ' ') + "NaN");
  EXPECT_EQ(format_fixed(-std::numeric_limits<double>::infinity(), 18, 10),
            std::string(9, ' ') + "-Infinity");
}

}  // namespace
}  // namespace zoq
