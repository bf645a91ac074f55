#include "core/simd/separators.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tests/simd/levels.h"

namespace zoq::simd {
namespace {

class Separators : public ::testing::TestWithParam<isa> {};

// Texts of every length up to a few words, of separators, the bytes next to them (and their
// high-bit twins, which a test of bytes as signed values would take for them), digits and bytes
// above 127: at each level the marks are exactly the commas and line breaks, with nothing past
// the text's end.
TEST_P(Separators, MarkExactlyTheCommasAndLineBreaks) {
  ZOQ_REQUIRE_ISA(GetParam());
  const char alphabet[] = {',', '\n', '+', '-', '\t', '\x0b', '\xac', '\x8a', '0', '9', '"', '\r', '\xff', 0};
  std::mt19937 rng(3);
  for (size_t n = 0; n <= 300; ++n) {
    std::string text(n + 64, ',');  // separators past the end must not be marked
    for (size_t i = 0; i < n; ++i) text[i] = alphabet[rng() % sizeof alphabet];
    std::vector<uint64_t> want((n + 63) / 64), got(want.size() + 1, 0x5555), plain(got);
    for (size_t i = 0; i < n; ++i)
      if (text[i] == ',' || text[i] == '\n') want[i / 64] |= uint64_t{1} << (i % 64);
    {
      const isa_limit cap(GetParam());
      separator_marks(text.data(), n, got.data());
    }
    {
      const isa_limit cap(isa::plain);
      separator_marks(text.data(), n, plain.data());
    }
    for (size_t w = 0; w < want.size(); ++w) {
      ASSERT_EQ(got[w], want[w]) << "length " << n << ", word " << w;
      ASSERT_EQ(plain[w], want[w]) << "length " << n << ", word " << w;
    }
    ASSERT_EQ(got[want.size()], 0x5555u) << "written past the marks of length " << n;
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, Separators, simdtest::kWideLevels, simdtest::level_name);

}  // namespace
}  // namespace zoq::simd
