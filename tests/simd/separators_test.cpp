#include "core/simd/separators.h"

#include <gtest/gtest.h>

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
// the bytes that are neither a digit nor a comma, with nothing past the text's end; and the value
// a cell would have where each byte ends it is the digit before it, or the missing value.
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
    std::vector<unsigned char> want_values(n + 2, 0x55);
    want_values[0] = 0x80;
    for (size_t i = 0; i < n; ++i)
      want_values[i + 1] = text[i] >= '0' && text[i] <= '9' ? text[i] - '0' : 0x80;
    for (const isa level : {GetParam(), isa::plain}) {
      std::vector<uint64_t> got(words + 1, 0x5555), others(words + 1, 0x5555);
      std::vector<unsigned char> values(n + 2, 0x55);
      {
        const isa_limit cap(level);
        separator_marks(text.data(), n, got.data(), others.data());
        cell_values(text.data(), n, values.data());
      }
      ASSERT_EQ(values, want_values) << name(level) << ", length " << n;
      for (size_t w = 0; w < words; ++w) {
        ASSERT_EQ(got[w], want[w]) << name(level) << ", length " << n << ", word " << w;
        ASSERT_EQ(others[w], want_others[w]) << name(level) << ", length " << n << ", word " << w;
      }
      ASSERT_EQ(got[words], 0x5555u) << "written past the marks of length " << n;
      ASSERT_EQ(others[words], 0x5555u) << "written past the marks of length " << n;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, Separators, simdtest::kWideLevels, simdtest::level_name);

}  // namespace
}  // namespace zoq::simd
