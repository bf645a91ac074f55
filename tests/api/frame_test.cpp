// The boundary shared by the run routines: version check, error text as character codes, and
// the release at the end of a call.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/api/driver_frame.h"
#include "core/api/zoqcore.h"
#include "core/storage/allocation.h"
#include "tests/api/failing_new.h"

namespace {

using zoq::error_type;

// 4, 4, 0 is the argument lists with `saturated`; 4, 3, 2 those without it, which a module built
// for them passes and must be refused.
TEST(CheckVersion, OnlyTheLibraryTripleMatches) {
  struct Case {
    int32_t v[3];
    uint8_t expected;
  };
  const Case cases[] = {{{4, 4, 0}, 0x00}, {{4, 3, 2}, 0xFF}, {{4, 4, 1}, 0xFF},
                        {{4, 3, 0}, 0xFF}, {{5, 4, 0}, 0xFF}, {{0, 0, 0}, 0xFF}};
  for (const Case& c : cases) {
    uint8_t flag = 0xFF;  // cleared on entry whatever the caller passed
    checkversion(c.v, &flag);
    EXPECT_EQ(flag, c.expected) << c.v[0] << c.v[1] << c.v[2];
  }
}

// The codes a caller sees: text codes, then 0, then blanks up to the end.
std::vector<int32_t> expected_codes(const std::string& text, int32_t length) {
  std::vector<int32_t> out(static_cast<size_t>(length), 32);
  for (size_t i = 0; i < text.size(); ++i) out[i] = static_cast<unsigned char>(text[i]);
  out[text.size()] = 0;
  return out;
}

std::vector<int32_t> exit_codes(const error_type& err, int32_t length, uint8_t& flag) {
  std::vector<int32_t> codes(static_cast<size_t>(length), 32);
  flag = 0;
  zoq::api::write_error_text(err, &flag, length, codes.data());
  return codes;
}

TEST(ErrorText, SeedRuleLinesJoinedWithCrLfAndTerminated) {
  error_type err;
  zoq::set_error(err, zoq::kErrOwnText,
                 {.where = "runzab",
                  .text1 = "If neither a starting value dataset nor a positive integer seed",
                  .text2 = "is specified, then the NSTARTS option must be used."});
  uint8_t flag = 0;
  const std::vector<int32_t> codes = exit_codes(err, 3001, flag);
  EXPECT_EQ(flag, 0xFF);
  const std::string text =
      "If neither a starting value dataset nor a positive integer seed\r\n"
      "is specified, then the NSTARTS option must be used.\r\n"
      "OCCURRED IN: runzab";
  EXPECT_EQ(codes, expected_codes(text, 3001));
}

TEST(ErrorText, EmptyRecordGivesZeroThenBlanks) {
  error_type err;
  uint8_t flag = 0;
  const std::vector<int32_t> codes = exit_codes(err, 10, flag);
  EXPECT_EQ(flag, 0xFF);
  EXPECT_EQ(codes, expected_codes("", 10));
}

TEST(ErrorText, CutsSoTheTerminatorFitsAndStopsWithFewerThanFourFree) {
  error_type err;
  zoq::set_error(err, zoq::kErrOwnText, {.where = "runzab", .text1 = "abcdefgh"});
  struct Case {
    int32_t length;
    std::string text;
  };
  const Case cases[] = {
      {1, ""},                       // no room for any character: the 0 alone
      {5, "abcd"},                   // the first line cut so the 0 fits in the last element
      {9, "abcdefgh"},               // exactly full text area; the second line never starts
      {12, "abcdefgh"},              // 3 free after the first line: no further line
      {13, "abcdefgh\r\nOC"},        // 4 free: separator and the start of the next line
      {40, "abcdefgh\r\nOCCURRED IN: runzab"},
  };
  for (const Case& c : cases) {
    uint8_t flag = 0;
    EXPECT_EQ(exit_codes(err, c.length, flag), expected_codes(c.text, c.length)) << c.length;
  }
}

TEST(ErrorText, NoBufferOnlyRaisesTheFlag) {
  error_type err;
  zoq::set_error(err, zoq::kErrDivZero);
  uint8_t flag = 0;
  int32_t sentinel = 77;
  zoq::api::write_error_text(err, &flag, 0, &sentinel);
  EXPECT_EQ(flag, 0xFF);
  EXPECT_EQ(sentinel, 77);
}

TEST(ErrorText, HighCharactersComeBackAsUnsignedCodes) {
  error_type err;
  zoq::set_error(err, zoq::kErrOwnText, {.text1 = "\xE9t\xE9"});
  uint8_t flag = 0;
  const std::vector<int32_t> codes = exit_codes(err, 8, flag);
  EXPECT_EQ(codes[0], 0xE9);
  EXPECT_EQ(codes[2], 0xE9);
  EXPECT_EQ(codes[3], 0);
}

TEST(ErrorText, PhraseSearchSeesOnlyWhatFitsTheMessageText) {
  error_type err;
  zoq::set_error(err, zoq::kErrOwnText,
                 {.where = "fit in MOD estimation", .text1 = "Could not fit logit model"});
  EXPECT_TRUE(zoq::api::message_text_contains(err, 3001, "Could not fit logit model"));
  EXPECT_FALSE(zoq::api::message_text_contains(err, 3001, "Could not fit the CAT model."));
  EXPECT_FALSE(zoq::api::message_text_contains(err, 20, "Could not fit logit model"));
  EXPECT_FALSE(zoq::api::message_text_contains(err, 0, ""));
}

TEST(ReleaseSequence, FirstFailureOnTheSuccessPathBecomesTheCallsFailure) {
  zoq::api::driver_objects objects;
  zoq::dynamic_array<double, 1> a, b;
  ASSERT_EQ(zoq::dynamic_allocation::dbl1_alloc(a, 3, objects.main_err), 0);
  ASSERT_EQ(zoq::dynamic_allocation::dbl1_alloc(b, 3, objects.main_err), 0);
  zoq::add_error_line("survived earlier failure", objects.main_err);
  zoq::storage_seam::fail_release_after(1);
  uint8_t flag = 0;
  std::vector<int32_t> codes(200, 32);
  zoq::api::finish_call(
      objects, false,
      [&](zoq::api::release_sequence& seq) {
        seq.run([&](error_type& e) {
          return zoq::dynamic_allocation::dbl1_dealloc(a, e, "runzab: a");
        });
        zoq::storage_seam::fail_release_after(1);  // ignored: the call already failed
        seq.run([&](error_type& e) {
          return zoq::dynamic_allocation::dbl1_dealloc(b, e, "runzab: b");
        });
      },
      &flag, 200, codes.data());
  zoq::storage_seam::reset();
  EXPECT_EQ(flag, 0xFF);
  const std::string text =
      "survived earlier failure\r\nUnable to deallocate memory for object\r\nrunzab: a\r\n"
      "OCCURRED IN: dbl1_dealloc in MOD dynamic_allocation";
  EXPECT_EQ(codes, expected_codes(text, 200));
  EXPECT_FALSE(a.allocated());
  EXPECT_FALSE(b.allocated());
  EXPECT_EQ(objects.main_err.first_line, nullptr);
  EXPECT_EQ(zoq::get_error_status(objects.main_err), 0);
}

TEST(ReleaseSequence, SuccessfulCallLeavesFlagAndCodesAlone) {
  zoq::api::driver_objects objects;
  ASSERT_EQ(zoq::api::obtain_records(objects), 0);
  ASSERT_NE(objects.param, nullptr);
  zoq::add_error_line("survived", objects.main_err);
  objects.main_err.error_status = -1;
  uint8_t flag = 0;
  std::vector<int32_t> codes(20, 32);
  zoq::api::finish_call(objects, false, [](zoq::api::release_sequence&) {}, &flag, 20,
                        codes.data());
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(codes, std::vector<int32_t>(20, 32));
  EXPECT_EQ(objects.main_err.first_line, nullptr);
  EXPECT_EQ(objects.param, nullptr);
  EXPECT_FALSE(objects.work.param);
}

// A successful call whose settle of the boundary ran out says so in a line of its own: the
// message's only line, or the last after the notes of failed refits; left out where it does not
// fit.
TEST(ReleaseSequence, UnsettledBoundaryEndsTheMessage) {
  const std::string line = zoq::api::kBoundaryUnsettled;
  struct row {
    const char* notes;
    int32_t length;
    std::string text;  // what the message holds, "" for nothing written
  };
  const row rows[] = {
      {nullptr, 40, line},
      {"refit 2 failed", 60, "refit 2 failed\r\n" + line},
      {nullptr, static_cast<int32_t>(line.size()), ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.length);
    zoq::api::driver_objects objects;
    ASSERT_EQ(zoq::api::obtain_records(objects), 0);
    if (r.notes != nullptr) zoq::add_error_line(r.notes, objects.refit_notes);
    objects.boundary_unsettled = true;
    uint8_t flag = 0;
    std::vector<int32_t> codes(static_cast<size_t>(r.length), 32);
    zoq::api::finish_call(objects, false, [](zoq::api::release_sequence&) {}, &flag, r.length,
                          codes.data());
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(codes, r.text.empty() ? std::vector<int32_t>(static_cast<size_t>(r.length), 32)
                                    : expected_codes(r.text, r.length));
  }
}

// The notes of a successful call are written after its catch: with every request for memory on
// the thread failing from the start of the finish, each comes out whole (or cut where the
// message ends), and nothing is thrown.
TEST(ReleaseSequence, NotesOfTheFinishAskForNoMemory) {
  if (!zoq::apitest::new_can_fail()) GTEST_SKIP() << "operator new is the sanitizer's";
  const std::string rising = "Still rising at MAXITER: 2 1 3 2 1 0 0 0.0009765625 1.5";
  const std::string sets = "Sets short at MAXITER: 5 17";
  const std::string settle = zoq::api::kBoundaryUnsettled;
  struct row {
    bool rising, sets, unsettled;
    int32_t length;
    std::string text;
  };
  const row rows[] = {
      {true, false, false, 120, rising},
      {false, true, true, 120, sets + "\r\n" + settle},
      {true, true, true, 200, rising + "\r\n" + sets + "\r\n" + settle},
      {true, true, false, 40, rising.substr(0, 39)},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    zoq::api::driver_objects objects;
    ASSERT_EQ(zoq::api::obtain_records(objects), 0);
    if (r.rising) {
      objects.rising.kind = 2;
      const int32_t index[] = {1, 3, 2, 1, 0, 0};
      std::copy(std::begin(index), std::end(index), objects.rising.index);
      objects.rising.value = 0x1p-10;
      objects.rising.factor = 1.5;
    }
    if (r.sets) objects.held_short = {17, 5};
    objects.boundary_unsettled = r.unsettled;
    uint8_t flag = 0;
    std::vector<int32_t> codes(static_cast<size_t>(r.length), 32);
    zoq::apitest::fail_new_on_this_thread();
    bool thrown = false;
    try {
      zoq::api::finish_call(objects, false, [](zoq::api::release_sequence&) {}, &flag, r.length,
                            codes.data());
    } catch (...) {
      thrown = true;
    }
    zoq::apitest::stop_failing_new();
    EXPECT_FALSE(thrown);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(codes, expected_codes(r.text, r.length));
  }
}

TEST(ReleaseSequence, FailurePathJoinsBeforeReleasingAndIgnoresReleaseFailures) {
  zoq::api::driver_objects objects;
  zoq::dynamic_array<double, 1> a;
  ASSERT_EQ(zoq::dynamic_allocation::dbl1_alloc(a, 3, objects.main_err), 0);
  zoq::set_error(objects.main_err, zoq::kErrOwnText, {.where = "runzab", .text1 = "boom"});
  zoq::storage_seam::fail_release_after(1);
  uint8_t flag = 0;
  std::vector<int32_t> codes(60, 32);
  zoq::api::finish_call(
      objects, true,
      [&](zoq::api::release_sequence& seq) {
        seq.run([&](error_type& e) { return zoq::dynamic_allocation::dbl1_dealloc(a, e); });
      },
      &flag, 60, codes.data());
  zoq::storage_seam::reset();
  EXPECT_EQ(codes, expected_codes("boom\r\nOCCURRED IN: runzab", 60));
  EXPECT_FALSE(a.allocated());
}

// Whatever the analysis throws, the call comes back flagged with a text and its arrays and
// records released: storage failures as code 200, anything else as an unexpected error.
TEST(RunCall, ExceptionsAreReportedAndTheCallStillReleases) {
  struct Case {
    void (*raise)();
    std::string text;
  };
  const std::string alloc = "Unable to allocate memory for object\r\nOCCURRED IN: runzoq";
  const Case cases[] = {
      {[] { throw std::bad_alloc(); }, alloc},
      {[] { throw std::length_error("vector"); }, alloc},
      {[] { throw std::runtime_error("other"); }, "Unexpected error.\r\nOCCURRED IN: runzoq"},
      {[] { throw 7; }, "Unexpected error.\r\nOCCURRED IN: runzoq"},
  };
  for (const Case& c : cases) {
    zoq::api::driver_objects objects;
    zoq::dynamic_array<double, 1> a;
    uint8_t flag = 0;
    std::vector<int32_t> codes(80, 32);
    zoq::api::run_call(
        objects, "runzoq",
        [&] {
          if (zoq::api::obtain_records(objects) != 0 ||
              zoq::dynamic_allocation::dbl1_alloc(a, 3, objects.main_err) != 0)
            return -1;
          c.raise();
          return 0;
        },
        [&](zoq::api::release_sequence& seq) {
          seq.run([&](error_type& e) { return zoq::dynamic_allocation::dbl1_dealloc(a, e); });
        },
        &flag, 80, codes.data());
    EXPECT_EQ(flag, 0xFF) << c.text;
    EXPECT_EQ(codes, expected_codes(c.text, 80));
    EXPECT_FALSE(a.allocated());
    EXPECT_EQ(objects.param, nullptr);
    EXPECT_FALSE(objects.work.param);
    EXPECT_EQ(objects.main_err.first_line, nullptr);
  }
}

TEST(ByteLogicals, BitZeroDecidesAndWideningKeepsTheSign) {
  EXPECT_TRUE(zoq::api::byte_is_true(0xFF));
  EXPECT_TRUE(zoq::api::byte_is_true(0x03));
  EXPECT_FALSE(zoq::api::byte_is_true(0x02));
  EXPECT_EQ(zoq::api::widen_byte(0xFF).value, -1);
  EXPECT_EQ(zoq::api::widen_byte(0x00).value, 0);
  EXPECT_EQ(zoq::message_line().num(1000, 12).view(), "        1000");
}

}  // namespace
