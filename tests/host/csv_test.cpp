/*
 * Tests the host CSV code: parse_csv splits text into rows of fields and reports malformed quoting
 * with its line; csv_field quotes a field holding a comma, a quote or a leading space and doubles
 * the quotes inside it; number_text writes doubles that read back bit for bit; csv_marks scans
 * text in pieces and yields each marked byte's offset within the piece.
 */
#include "host/csv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace zoq::host;

TEST(HostCsv, QuotingAndRecordEnds) {
  std::vector<std::vector<std::string>> rows;
  // Three records, ending in CRLF, LF and LF; the quoted newline stays inside the field, and the
  // trailing comma makes an empty second field.
  ASSERT_EQ(parse_csv("a,b\r\n\"x, y\",\"say \"\"hi\"\"\"\n\"two\nlines\",\n", rows).text(), "");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1], (std::vector<std::string>{"x, y", "say \"hi\""}));
  EXPECT_EQ(rows[2], (std::vector<std::string>{"two\nlines", ""}));
  EXPECT_EQ(parse_csv("a\n\"open", rows).text(), "quoted field opened on line 2 never closes");
  EXPECT_EQ(parse_csv("a\nx\"y\n", rows).text(), "quote inside an unquoted field on line 2");
  EXPECT_EQ(csv_field("plain"), "plain");
  EXPECT_EQ(csv_field("a,\"b\""), "\"a,\"\"b\"\"\"");
  EXPECT_EQ(csv_field(" padded"), "\" padded\"");
}

TEST(HostCsv, NumbersRoundTripAndWholeOnesKeepTheirDigits) {
  const struct {
    double value;
    const char* text;
  } written[] = {{100000, "100000"}, {200000, "200000"}, {-3, "-3"}, {0, "0"}, {-0.0, "-0"},
                 {9007199254740992.0, "9007199254740992"}, {-9007199254740992.0, "-9007199254740992"},
                 {0.1, "0.1"}, {1e-5, "1e-05"}, {18014398509481984.0, "18014398509481984"},
                 {1e300, "1e+300"}, {2.5, "2.5"}};
  // Whole values up to 2^54 keep every digit instead of an exponent; -0 keeps its sign.
  for (const auto& w : written) EXPECT_EQ(number_text(w.value), w.text) << w.text;
  std::mt19937_64 rng(5);
  for (int k = 0; k < 20000; ++k) {
    double x;
    const uint64_t bits = rng();
    std::memcpy(&x, &bits, sizeof x);
    if (!std::isfinite(x)) continue;
    // For odd k, ilogb's exponent e is replaced by a random 0..53 and the value rounded, so x
    // becomes a whole number below 2^54: 3.0e10 with 3 chosen gives 7.
    if (k % 2) x = std::round(std::ldexp(x, -std::ilogb(x) + static_cast<int>(rng() % 54)));
    const std::string s = number_text(x);
    const double back = std::strtod(s.c_str(), nullptr);
    // Bits are compared, so printing -0 as 0 would fail.
    ASSERT_EQ(std::memcmp(&back, &x, sizeof x), 0) << s;
  }
}

// The marks of texts of the four structural bytes and others, scanned in pieces of every length
// around a word's 64 bytes, against a byte-by-byte walk: every byte below '-' marked (the
// structural ones among them) and no other.
TEST(HostCsv, MarksFindEveryStructuralByteAcrossPieces) {
  std::mt19937 rng(11);
  const char alphabet[] = {',', '"', '\n', '\r', 'a', '7', ' ', '\xEF', '-', '+', '\0', '\x80'};
  for (const size_t piece : {1, 7, 63, 64, 65, 130, 1000}) {
    std::string text(3000, ' ');
    // Half the texts use only the four structural bytes, so they come densely.
    for (char& c : text) c = alphabet[rng() % (rng() % 2 ? 12 : 4)];
    csv_marks fields;
    for (size_t at = 0; at < text.size(); at += piece) {
      const size_t n = std::min(piece, text.size() - at);
      fields.scan(text.data() + at, n);
      size_t next = 0;
      for (size_t k = 0; k < n; ++k) {
        if (static_cast<unsigned char>(text[at + k]) < '-') {
          ASSERT_EQ(fields.next(next), k) << "piece " << piece << " at " << at + k;
          next = k + 1;
        }
      }
      // With no marked byte left, next gives the piece's length.
      ASSERT_EQ(fields.next(next), n);
    }
  }
}

}  // namespace
