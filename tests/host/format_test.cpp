#include "host/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "procedures/common/host_values.h"

namespace {

using zoq::host::format_append;
using zoq::host::format_text;
using zoq::proc::char_value;
using zoq::proc::double_value;
using zoq::proc::int_value;
using zoq::proc::text_value;

std::string fmt(const char* format, std::initializer_list<host_value> values) {
  return format_text(format, values.begin(), static_cast<int32_t>(values.size()));
}

TEST(HostFormat, ClassDirectivesAndLineOpeners) {
  EXPECT_EQ(format_text("%1zNCLASS must be specified.", nullptr, 0), "ERROR: NCLASS must be specified.");
  EXPECT_EQ(format_text("%2z The model did not converge.", nullptr, 0), "WARNING:  The model did not converge.");
  EXPECT_EQ(format_text("%3z 5 observations read.", nullptr, 0), "NOTE:  5 observations read.");
  EXPECT_EQ(format_text("%8h *** PROC ZAB ***", nullptr, 0), " *** PROC ZAB ***");
  EXPECT_EQ(fmt("%6h        %s", {text_value("x", 1)}), "        x");
}

TEST(HostFormat, ColumnDirectivePadsFromTheLineStart) {
  EXPECT_EQ(format_text("%15tData", nullptr, 0), std::string(14, ' ') + "Data");
  std::string line = "Sum of A:";
  host_value v = double_value(2.5);
  format_append(line, "%20t%12.4f", &v, 1);
  EXPECT_EQ(line, "Sum of A:" + std::string(10, ' ') + "      2.5000");
  // A column already passed adds nothing.
  line = std::string(30, 'x');
  format_append(line, "%10ty", nullptr, 0);
  EXPECT_EQ(line, std::string(30, 'x') + "y");
}

TEST(HostFormat, TypedValuesRenderSafely) {
  // Fixed-length texts without a terminator, 64-bit integers, widths and precision.
  const char name[8] = {'A', 'G', 'E', ' ', ' ', ' ', ' ', ' '};
  EXPECT_EQ(fmt("[%s]", {text_value(name, 8)}), "[AGE     ]");
  EXPECT_EQ(fmt("[%-10.3s]", {text_value(name, 8)}), "[AGE       ]");
  EXPECT_EQ(fmt("%ld", {int_value(9007199254740993LL)}), "9007199254740993");
  EXPECT_EQ(fmt("%9ld|%-4d|%03d", {int_value(42), int_value(7), int_value(5)}),
            "       42|7   |005");
  EXPECT_EQ(fmt("%10.4f %e", {double_value(-1.23456), double_value(1e-300)}),
            "   -1.2346 1.000000e-300");
  EXPECT_EQ(fmt("%6.2f%c", {double_value(87.5), char_value(37)}), " 87.50%");
  EXPECT_EQ(format_text("100%%", nullptr, 0), "100%");
  // Missing values show as a dot in the field's width.
  EXPECT_EQ(fmt("%10.4f|", {double_value(std::numeric_limits<double>::quiet_NaN())}),
            "         .|");
  // A format asking for more values than given, or the wrong kind, cannot read past the array.
  EXPECT_EQ(fmt("%d and %d", {int_value(1)}), "1 and ?");
  EXPECT_EQ(fmt("%d", {text_value("abc", 3)}), "?");
  // Data handed in as a value is never interpreted as a format.
  EXPECT_EQ(fmt("%s", {text_value("%1z%s%n", -1)}), "%1z%s%n");
}

}  // namespace

#include "host/listing.h"

namespace {

std::string listing_text(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string out;
  int c;
  while ((c = std::fgetc(f)) != EOF) out += static_cast<char>(c);
  return out;
}

TEST(HostListing, TitlesPagesAndLineSize) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  {
    zoq::host::listing l(f, 5, 64);
    l.set_title(1, "Main title   ");
    l.set_title(3, "Third");
    l.current() = "one";
    l.end_line();
    l.current() = std::string(70, 'x');  // wider than the line size: continues below
    l.end_line();
    l.end_line();                        // an empty line, on a page of its own
    l.set_title(0, "");
    l.new_page();
    l.current() = "after";
    l.finish_step();
  }
  EXPECT_EQ(listing_text(f),
            "Main title\n\nThird\n\none\n"
            "\fMain title\n\nThird\n\n" + std::string(64, 'x') +
            "\n\fMain title\n\nThird\n\nxxxxxx\n"
            "\fMain title\n\nThird\n\n\n"  // four header lines fill a page of five
            "\f\nafter\n");
  std::fclose(f);
}

}  // namespace
