/*
 * Checks the error record: set_error appends a code's message and the given details to a linked
 * list as blank-padded lines of kErrorLineLength characters, and sets the status to -1.
 * get_error_message joins those lines without their padding, using a separator chosen by platform.
 * It can return a string or fill a caller's fixed-length buffer, which it blanks first.
 * clear_error empties the record, and the list can also be edited line by line with
 * add_error_line, pop_error_line and append_error_line. A threaded test checks that each call's
 * lines are appended as one block.
 */
#include "core/errors/error.h"
#include "core/errors/report.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace zoq {
namespace {

// Each line holds exactly kErrorLineLength characters, blank-padded, so expectations go through
// pad and the full width is compared.
std::vector<std::string> lines(const error_type& err) {
  std::vector<std::string> out;
  for (const error_line* l = err.first_line; l != nullptr; l = l->next_line)
    out.emplace_back(l->line_text, kErrorLineLength);
  return out;
}

std::string pad(std::string s) {
  s.resize(kErrorLineLength, ' ');
  return s;
}

TEST(ErrorRecord, WorkedExampleAndLineOrder) {
  error_type err;
  set_error(err, 102, {.where = std::string(location("mstep_rho", "estimation").view()), .object_name = "rtmp_denom"});
  EXPECT_EQ(get_error_status(err), -1);
  EXPECT_EQ(lines(err), (std::vector<std::string>{pad("Attempted division by zero"), pad("rtmp_denom"),
                                                  pad("OCCURRED IN: mstep_rho in MOD estimation")}));
  // The returned message drops each line's padding and, with no platform given, joins the lines
  // with "\r\n".
  EXPECT_EQ(get_error_message(err), "Attempted division by zero\r\nrtmp_denom\r\nOCCURRED IN: mstep_rho in MOD estimation");
}

TEST(ErrorRecord, SetErrorCases) {
  // The OCCURRED IN line of this case is cut at 13 + 53 + 8 + 6 = 80 characters, so the
  // expectation below holds only with kErrorLineLength at 80.
  const std::string long_where(location("run_compute_first_for_zab_meas_invar_clustered_binary", "estimation").view());
  struct Case {
    int32_t code;
    error_args args;
    std::vector<std::string> expect;
  };
  // Code 0 and the unknown code 999 each give one fixed text, while 1000 adds none of its own, so
  // its cases show the optional lines alone. Each optional line appears only when its field is
  // given, even if the field is empty, and a negative line number is printed as is.
  const std::vector<Case> cases = {
      {0, {}, {"No errors"}},
      {999, {}, {"Unknown error code."}},
      {1000, {}, {}},
      {1000, {.where = "x in MOD y"}, {"OCCURRED IN: x in MOD y"}},
      {1000, {.line = 42}, {"LINE: 42"}},
      {1000, {.line = -7}, {"LINE: -7"}},
      {1000, {.file = ""}, {"FILE: "}},
      {1000, {.object_name = ""}, {""}},
      // Order: code, texts, file, line, object, where.
      {301, {.where = "w", .file = "f", .line = 3, .object_name = "o", .text1 = "a", .text2 = "b", .text3 = "c", .text4 = "d"},
       {"Dimensions of matrix arguments not conformable", "a", "b", "c", "d", "FILE: f", "LINE: 3", "o", "OCCURRED IN: w"}},
      {1000, {.where = long_where},
       {"OCCURRED IN: run_compute_first_for_zab_meas_invar_clustered_binary in MOD estima"}},
  };
  for (const auto& c : cases) {
    error_type err;
    set_error(err, c.code, c.args);
    std::vector<std::string> expect;
    for (const auto& s : c.expect) expect.push_back(pad(s));
    EXPECT_EQ(lines(err), expect) << "code " << c.code;
    EXPECT_EQ(get_error_status(err), -1);
  }
}

TEST(ErrorRecord, MessageSeparatorsAndLengths) {
  error_type err;
  set_error(err, 1000, {.text1 = "abc", .text2 = "de"});
  struct Case {
    std::optional<std::string_view> platform;
    int64_t length;
    std::string expect;  // trailing blanks of the buffer included
  };
  // Each buffer starts as 'x's, so any byte left unwritten would show. No platform, or one not
  // matched exactly such as "mac", gives "\r\n". Length 4 holds "abc" and a blank; length 6 has no
  // room for the separator and "de"; length 7 holds exactly "abc\r\nde"; length 3 is left all
  // blank.
  const std::vector<Case> cases = {
      {std::nullopt, 12, "abc\r\nde     "}, {"UNIX", 8, "abc\nde  "}, {"MAC", 8, "abc\rde  "},
      {"mac", 8, "abc\r\nde "},          {"PC", 3, "   "},           {std::nullopt, 4, "abc "},
      {std::nullopt, 6, "abc   "},        {std::nullopt, 7, "abc\r\nde"},
  };
  for (const auto& c : cases) {
    std::string msg(static_cast<size_t>(c.length), 'x');
    get_error_message(err, msg.data(), c.length, c.platform);
    EXPECT_EQ(msg, c.expect.substr(0, static_cast<size_t>(c.length))) << c.length;
  }
  // A record without lines, or with only a status, still blanks the whole buffer.
  error_type none;
  set_error(none, 1000);
  std::string msg(5, 'x');
  get_error_message(none, msg.data(), 5);
  EXPECT_EQ(msg, "     ");
  EXPECT_EQ(get_error_status(none), -1);
  // A leading blank line puts the separator at position 1; an empty line gives two separators.
  error_type blank;
  set_error(blank, 1000, {.text1 = "", .text2 = "x", .text3 = "", .text4 = "y"});
  EXPECT_EQ(get_error_message(blank, "UNIX"), "\nx\n\ny");
}

TEST(ErrorRecord, ClearAndListOperations) {
  error_type err;
  // Clearing an already empty record twice leaves status 0. add_error_line, unlike set_error,
  // leaves the status at 0.
  clear_error(err);
  clear_error(err);
  EXPECT_EQ(get_error_status(err), 0);
  add_error_line("only", err);
  EXPECT_EQ(get_error_status(err), 0);
  error_line* popped = nullptr;
  // Popping the only line leaves both ends null, and the popped line is then the caller's to
  // append back or delete. Popping an empty list yields null.
  pop_error_line(err.first_line, err.last_line, popped);
  ASSERT_NE(popped, nullptr);
  EXPECT_EQ(err.first_line, nullptr);
  EXPECT_EQ(err.last_line, nullptr);
  append_error_line(popped, err.first_line, err.last_line);
  EXPECT_EQ(err.first_line, popped);
  pop_error_line(err.first_line, err.last_line, popped);
  delete popped;
  pop_error_line(err.first_line, err.last_line, popped);
  EXPECT_EQ(popped, nullptr);
}

TEST(ErrorRecord, ConcurrentReportsKeepWholeLines) {
  error_type err;
  constexpr int kThreads = 16, kCalls = 200;
  std::vector<std::thread> pool;
  for (int t = 0; t < kThreads; ++t)
    pool.emplace_back([&err, t] {
      const std::string a = "thread " + std::to_string(t) + " a";
      const std::string b = "thread " + std::to_string(t) + " b";
      for (int i = 0; i < kCalls; ++i) set_error(err, 1000, {.text1 = a, .text2 = b});
    });
  for (auto& th : pool) th.join();
  const auto got = lines(err);
  // set_error appends to the lines already there rather than replacing them: 16 threads × 200
  // calls × 2 lines is 6400 lines.
  ASSERT_EQ(got.size(), size_t{2 * kThreads * kCalls});
  // Each call's two lines stay adjacent: reports are serialised as a whole.
  for (size_t i = 0; i < got.size(); i += 2) {
    // Trimming the padding exposes the last character, 'a', so the next line can be rebuilt as the
    // same text ending in 'b'.
    const std::string a = got[i].substr(0, got[i].find_last_not_of(' ') + 1);
    ASSERT_EQ(a.back(), 'a');
    EXPECT_EQ(got[i + 1], pad(a.substr(0, a.size() - 1) + "b"));
  }
}

}  // namespace
}  // namespace zoq
