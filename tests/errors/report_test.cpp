#include "core/errors/report.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace zoq {
namespace {

// A report reads as set_error given the same lines: the code's line, the own lines that are
// not empty, then the location.
TEST(ReportError, SameRecordAsSetErrorWithTheLinesThatAreNotEmpty) {
  error_type reported, expected;
  EXPECT_EQ(report_error(reported, location("put_y", "dataset"), {"", "first", "", "second"},
                         kErrNonConformable),
            -1);
  set_error(expected, kErrNonConformable,
            {.where = "put_y in MOD dataset", .text1 = "first", .text2 = "second"});
  EXPECT_EQ(get_error_status(reported), -1);
  EXPECT_EQ(get_error_message(reported, "UNIX"), get_error_message(expected, "UNIX"));
  EXPECT_EQ(get_error_message(reported, "UNIX"),
            "Dimensions of matrix arguments not conformable\nfirst\nsecond\n"
            "OCCURRED IN: put_y in MOD dataset");

  error_type bare;
  report_error(bare, "sweep in MOD logit_model");
  EXPECT_EQ(get_error_message(bare, "UNIX"), "OCCURRED IN: sweep in MOD logit_model");
}

// The object a report concerns comes after the own lines and before the location, as set_error
// places it; a report without a location has none.
TEST(ReportError, ObjectNameAndNoLocationReadAsSetError) {
  struct row {
    std::optional<std::string_view> where;
    std::string_view line;  // left out when empty
    int32_t code;
    std::optional<std::string_view> object;
    error_args args;
    const char* text;
  };
  const row rows[] = {
      {"estep in MOD estimation", "", kErrLogNonPos, "post_denom",
       {.where = "estep in MOD estimation", .object_name = "post_denom"},
       "Attempted logarithm of non-positive number\npost_denom\nOCCURRED IN: estep in MOD estimation"},
      {"sv_decomp in MOD matrix_methods", "Decomposition failed to converge.", kErrOwnText,
       "input",
       {.where = "sv_decomp in MOD matrix_methods", .object_name = "input",
        .text1 = "Decomposition failed to converge."},
       "Decomposition failed to converge.\ninput\nOCCURRED IN: sv_decomp in MOD matrix_methods"},
      {std::nullopt, "Unable to generate random uniform.", kErrOwnText, std::nullopt,
       {.text1 = "Unable to generate random uniform."}, "Unable to generate random uniform."},
  };
  for (const row& r : rows) {
    error_type reported, expected;
    EXPECT_EQ(report_error(reported, r.where, {r.line}, r.code, r.object), -1);
    set_error(expected, r.code, r.args);
    EXPECT_EQ(get_error_status(reported), -1);
    EXPECT_EQ(get_error_message(reported, "UNIX"), get_error_message(expected, "UNIX"));
    EXPECT_EQ(get_error_message(reported, "UNIX"), r.text);
  }
}

TEST(MessageLine, NumbersInFieldsAndTheNumberingOfDefaultNames) {
  EXPECT_EQ(message_line("n =").num(42, 5).add(";").view(), "n =   42;");
  EXPECT_EQ(message_line().num(123456, 3).view(), "***");
  EXPECT_EQ(message_line().num(7).view(), "           7");
  EXPECT_EQ(padded_number(7, 2).view(), "07");
  EXPECT_EQ(padded_number(7, 3).view(), "007");
  EXPECT_EQ(padded_number(1000, 3).view(), "000");  // the last three digits of 2000
  EXPECT_EQ(padded_number(9000, 3).view(), "***");
  // What does not fit the line's 160 characters is cut.
  EXPECT_EQ(message_line(std::string(200, 'x')).view().size(), 160u);
}

}  // namespace
}  // namespace zoq
