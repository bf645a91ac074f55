#include "host/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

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
    l.end_line();                        // an empty line at a full page's foot: left out
    l.set_title(0, "");
    l.new_page();
    l.current() = "after";
    l.finish_step();
  }
  EXPECT_EQ(listing_text(f),
            "Main title\n\nThird\n\none\n"
            "\fMain title\n\nThird\n\n" + std::string(64, 'x') +
            "\n\fMain title\n\nThird\n\nxxxxxx\n"  // four header lines fill a page of five
            "\f\nafter\n");
  std::fclose(f);
}

}  // namespace

namespace {

// The pages of a listing, each as its lines.
std::vector<std::vector<std::string>> pages_of(const std::string& text) {
  std::vector<std::vector<std::string>> pages(1);
  std::string line;
  for (char c : text) {
    if (c == '\f') {
      pages.emplace_back();
    } else if (c == '\n') {
      pages.back().push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  return pages;
}

// A section as the procedures print theirs: a heading kept with the column heading, kept with the
// first row; rows of an estimate and the standard error under it, kept together; an empty line
// after the table; then a new section. Slid down the page by filler lines, the table ends before,
// at and after the page's last line.
TEST(HostListing, KeptBlocksMoveWholeAndNoPageHoldsItsTitlesAlone) {
  constexpr int32_t kPage = 12;  // title, blank line, 10 lines of content
  constexpr int kRows = 3;
  for (int filler = 0; filler <= 2 * kPage; ++filler) {
    SCOPED_TRACE("filler lines: " + std::to_string(filler));
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    zoq::host::listing l(f, kPage, 64);
    auto line = [&](const std::string& text) {
      l.current() = text;
      l.end_line();
    };
    l.set_title(1, "Estimates");
    l.new_page();
    for (int k = 0; k < filler; ++k) line("filler " + std::to_string(k));
    l.keep_lines(2);
    line("Heading");
    l.keep_lines(2);
    line("Class: 1 2");
    for (int r = 1; r <= kRows; ++r) {
      l.keep_lines(2);
      line("value " + std::to_string(r));
      line("(se " + std::to_string(r) + ")");
    }
    line("");
    l.set_title(1, "Next");
    l.new_page();
    line("next section");
    l.finish_step();
    const auto pages = pages_of(listing_text(f));
    std::fclose(f);

    std::vector<std::string> content;  // every line below the titles, in order
    for (size_t p = 0; p < pages.size(); ++p) {
      const auto& page = pages[p];
      ASSERT_GE(page.size(), 3u) << "page " << p + 1 << " holds its titles alone";
      EXPECT_LE(page.size(), static_cast<size_t>(kPage));
      EXPECT_FALSE(page[2].empty()) << "page " << p + 1 << " opens on an empty line";
      for (size_t i = 2; i < page.size(); ++i) {
        const std::string& text = page[i];
        if (text.rfind("(se ", 0) == 0) {
          EXPECT_EQ(page[i - 1], "value " + text.substr(4, 1)) << "page " << p + 1;
        }
        if (text == "Heading") {
          ASSERT_LT(i + 2, page.size()) << "page " << p + 1 << " ends under its heading";
          EXPECT_EQ(page[i + 1], "Class: 1 2");
          EXPECT_EQ(page[i + 2], "value 1");
        }
        if (!text.empty()) content.push_back(text);
      }
      // A page ends early only where the block that opens the next would not fit on it.
      if (p + 1 < pages.size() && pages[p + 1][0] == pages[p][0] && page.size() < kPage) {
        const std::string& next = pages[p + 1][2];
        const size_t block = next == "Heading" ? 4 : next.rfind("value ", 0) == 0 ? 2 : 1;
        EXPECT_GT(page.size() + block, static_cast<size_t>(kPage))
            << "page " << p + 1 << " ends early before " << next;
      }
    }
    // Nothing but empty lines is ever left out, and nothing moves out of its order.
    std::vector<std::string> expected;
    for (int k = 0; k < filler; ++k) expected.push_back("filler " + std::to_string(k));
    expected.insert(expected.end(), {"Heading", "Class: 1 2"});
    for (int r = 1; r <= kRows; ++r) {
      expected.push_back("value " + std::to_string(r));
      expected.push_back("(se " + std::to_string(r) + ")");
    }
    expected.push_back("next section");
    EXPECT_EQ(content, expected);
  }
}

}  // namespace
