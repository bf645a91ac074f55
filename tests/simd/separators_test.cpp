#include "core/simd/separators.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "tests/simd/levels.h"

namespace zoq::simd {
namespace {

class Separators : public ::testing::TestWithParam<isa> {};

// Texts of every length up to a few words, of separators, the bytes next to them and next to the
// digits (and their high-bit twins, which a test of bytes as signed values would take for them),
// digits and bytes above 127: at each level the marks are exactly the commas and line breaks, and
// the bytes that are neither a digit nor a comma, with nothing past the text's end; the value a
// cell would have where each byte ends it is the digit before it, or the missing value; and a
// cell of one digit or none whose last byte each byte is reads as its digit, -1 where the byte
// separates, 0x7F for any other, writing nothing past the text's end.
TEST_P(Separators, MarkExactlyTheCommasAndLineBreaksAndTheOthers) {
  ZOQ_REQUIRE_ISA(GetParam());
  const char alphabet[] = {',', '\n', '+', '-', '\t', '\x0b', '\xac', '\x8a', '0',    '9',
                           '/', ':',  '"', '\r', '\xff', 0,      '\xb0', '\xb9', '\xba', '5'};
  std::mt19937 rng(3);
  for (size_t n = 0; n <= 300; ++n) {
    std::string text(n + 64, ',');  // separators past the end must not be marked
    for (size_t i = 0; i < n; ++i) text[i] = alphabet[rng() % sizeof alphabet];
    const size_t words = (n + 63) / 64;
    std::vector<uint64_t> want(words), want_others(words);
    for (size_t i = 0; i < n; ++i) {
      const char c = text[i];
      if (c == ',' || c == '\n') want[i / 64] |= uint64_t{1} << (i % 64);
      if (c != ',' && (c < '0' || c > '9')) want_others[i / 64] |= uint64_t{1} << (i % 64);
    }
    std::vector<unsigned char> want_values(n + 2, 0x55), want_short(n + 1, 0x55);
    want_values[0] = 0x80;
    const auto separates = [](char c) { return c == ',' || c == '\n'; };
    for (size_t i = 0; i < n; ++i) {
      const bool digit = text[i] >= '0' && text[i] <= '9';
      want_values[i + 1] = digit ? text[i] - '0' : 0x80;
      want_short[i] = separates(text[i]) ? 0xFF
                      : digit && (i == 0 || separates(text[i - 1])) ? text[i] - '0'
                                                                    : 0x7F;
    }
    for (const isa level : {GetParam(), isa::plain}) {
      std::vector<uint64_t> got(words + 1, 0x5555), others(words + 1, 0x5555);
      std::vector<unsigned char> values(n + 2, 0x55), shorts(n + 1, 0x55);
      {
        const isa_limit cap(level);
        separator_marks(text.data(), n, got.data(), others.data());
        cell_values(text.data(), n, values.data());
        short_cells(text.data(), n, shorts.data());
      }
      ASSERT_EQ(values, want_values) << name(level) << ", length " << n;
      ASSERT_EQ(shorts, want_short) << name(level) << ", length " << n;
      for (size_t w = 0; w < words; ++w) {
        ASSERT_EQ(got[w], want[w]) << name(level) << ", length " << n << ", word " << w;
        ASSERT_EQ(others[w], want_others[w]) << name(level) << ", length " << n << ", word " << w;
      }
      ASSERT_EQ(got[words], 0x5555u) << "written past the marks of length " << n;
      ASSERT_EQ(others[words], 0x5555u) << "written past the marks of length " << n;
    }
  }
}

// Whole numbers and missing values of every length up to a few vectors, as bytes: each value
// below 128 as itself, any below 0 as 0x80, nothing written past the end, and the largest value
// returned (-1 for none, or when all are missing), at each level.
TEST_P(Separators, WholeNumbersAsBytesWithTheLargest) {
  ZOQ_REQUIRE_ISA(GetParam());
  std::mt19937 rng(5);
  for (size_t n = 0; n <= 200; ++n) {
    std::vector<int32_t> v(n);
    // Mostly small values, now and then one past a byte or below -1.
    for (int32_t& x : v) x = rng() % 50 == 0 ? static_cast<int32_t>(rng() % 100000) - 50000
                                             : static_cast<int32_t>(rng() % 12) - 1;
    int32_t want_most = -1;
    std::vector<unsigned char> want(n + 1, 0x55);
    for (size_t i = 0; i < n; ++i) {
      want_most = std::max(want_most, v[i]);
      want[i] = v[i] < 0 ? 0x80 : static_cast<unsigned char>(v[i]);
    }
    for (const isa level : {GetParam(), isa::plain}) {
      std::vector<unsigned char> out(n + 1, 0x55);
      const isa_limit cap(level);
      ASSERT_EQ(byte_values(v.data(), n, out.data()), want_most) << name(level) << ", " << n;
      if (want_most <= 127) {
        ASSERT_EQ(out, want) << name(level) << ", " << n;
      }
      ASSERT_EQ(out[n], 0x55) << name(level) << ", " << n;
    }
  }
}

// The bytes that marks point at, and their places from a base, over words of every density
// (none, all, each other, random), come out in the order of their bits at each level: as many as
// the bits set, nothing written more than 8 past them.
TEST_P(Separators, MarkedBytesComeOutInOrder) {
  ZOQ_REQUIRE_ISA(GetParam());
  std::mt19937_64 rng(9);
  for (size_t words = 0; words <= 6; ++words) {
    std::vector<unsigned char> values(64 * words);
    for (unsigned char& v : values) v = static_cast<unsigned char>(rng());
    for (const uint64_t kind : {uint64_t{0}, ~uint64_t{0}, uint64_t{0x5555555555555555}, uint64_t{1}}) {
      std::vector<uint64_t> marks(words);
      for (uint64_t& m : marks) m = kind == 1 ? rng() & rng() : kind;
      std::vector<unsigned char> want;
      std::vector<size_t> want_places;
      const size_t base = 1000003 * words;
      for (size_t i = 0; i < values.size(); ++i)
        if (marks[i / 64] >> (i % 64) & 1) {
          want.push_back(values[i]);
          want_places.push_back(base + i);
        }
      for (const isa level : {GetParam(), isa::plain}) {
        std::vector<unsigned char> out(64 * words + 16, 0x55);
        const isa_limit cap(level);
        ASSERT_EQ(marked_values(values.data(), marks.data(), words, out.data()), want.size())
            << name(level) << ", " << words << " words";
        ASSERT_TRUE(std::equal(want.begin(), want.end(), out.begin())) << name(level);
        for (size_t i = want.size() + 8; i < out.size(); ++i) ASSERT_EQ(out[i], 0x55) << i;
        std::vector<size_t> places(64 * words + 16, 5);
        ASSERT_EQ(marked_places(marks.data(), words, base, places.data()), want_places.size())
            << name(level) << ", " << words << " words";
        ASSERT_TRUE(std::equal(want_places.begin(), want_places.end(), places.begin()))
            << name(level);
        for (size_t i = want_places.size() + 8; i < places.size(); ++i) ASSERT_EQ(places[i], 5u) << i;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, Separators, simdtest::kWideLevels, simdtest::level_name);

}  // namespace
}  // namespace zoq::simd
