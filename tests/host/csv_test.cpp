#include "host/csv.h"

#include <gtest/gtest.h>
#include <unistd.h>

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
  for (const auto& w : written) EXPECT_EQ(number_text(w.value), w.text) << w.text;
  std::mt19937_64 rng(5);
  for (int k = 0; k < 20000; ++k) {
    double x;
    const uint64_t bits = rng();
    std::memcpy(&x, &bits, sizeof x);
    if (!std::isfinite(x)) continue;
    if (k % 2) x = std::round(std::ldexp(x, -std::ilogb(x) + static_cast<int>(rng() % 54)));
    const std::string s = number_text(x);
    const double back = std::strtod(s.c_str(), nullptr);
    ASSERT_EQ(std::memcmp(&back, &x, sizeof x), 0) << s;
  }
}

// The marks of texts of the four structural bytes and others, scanned in pieces of every length
// around a word's 64 bytes, against a byte-by-byte walk: for fields every byte below '-' marked
// (the structural ones among them) and no other; for records a line break marked exactly when the
// quotes before it are even in number, the quote state carried from piece to piece. (Which
// records hold something is the count's test below.)
TEST(HostCsv, MarksFollowTheQuotesAcrossPieces) {
  std::mt19937 rng(11);
  const char alphabet[] = {',', '"', '\n', '\r', 'a', '7', ' ', '\xEF', '-', '+', '\0', '\x80'};
  for (const size_t piece : {1, 7, 63, 64, 65, 130, 1000}) {
    std::string text(3000, ' ');
    for (char& c : text) c = alphabet[rng() % (rng() % 2 ? 12 : 4)];
    csv_marks fields, records;
    bool quoted = false;
    for (size_t at = 0; at < text.size(); at += piece) {
      const size_t n = std::min(piece, text.size() - at);
      fields.scan<csv_marks::mode::fields>(text.data() + at, n);
      records.scan<csv_marks::mode::records>(text.data() + at, n);
      size_t next = 0;
      for (size_t k = 0; k < n; ++k) {
        const char c = text[at + k];
        if (c == '"') quoted = !quoted;
        if (static_cast<unsigned char>(c) < '-') {
          ASSERT_EQ(fields.next(next), k) << "piece " << piece << " at " << at + k;
          next = k + 1;
        }
        const bool end = (records.marks()[k / 64] >> (k % 64)) & 1;
        ASSERT_EQ(end, c == '\n' && !quoted) << "piece " << piece << " at " << at + k;
      }
      ASSERT_EQ(fields.next(next), n);
      ASSERT_EQ(records.quoted(), quoted);
    }
  }
}

// Records counted across read blocks, against the records written that hold anything but line
// breaks and carriage returns.
TEST(HostCsv, RecordsThatHoldSomethingCountedAcrossBlocks) {
  std::mt19937 rng(3);
  const char* cells[] = {"1", "", "\"a\nb\"", "\"\"\"\"", "x y", "\"q,\r\n\""};
  for (const int rows : {0, 1, 50, 40000}) {
    std::string text;
    int64_t filled = 0;
    for (int r = 0; r < rows; ++r) {
      const int kind = static_cast<int>(rng() % 10);
      if (kind == 0) {
        text += rng() % 2 ? "\r\n" : "\n";  // blank
        continue;
      }
      std::string record;
      const int n = 1 + static_cast<int>(rng() % 4);
      for (int k = 0; k < n; ++k) record += std::string(k ? "," : "") + cells[rng() % 6];
      if (!record.empty()) ++filled;
      text += record + (r + 1 == rows && kind == 1 ? "" : rng() % 2 ? "\r\n" : "\n");
    }
    char name[] = "/tmp/zoq_count_XXXXXX";
    const int fd = ::mkstemp(name);
    ASSERT_GE(fd, 0);
    ::unlink(name);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::lseek(fd, 0, SEEK_SET);
    byte_digest read;
    // Small blocks, so that quoted cells and line ends fall across them.
    int error = -1;
    EXPECT_EQ(count_records(fd, 200, read, error), filled) << rows;
    EXPECT_EQ(error, 0);
    EXPECT_EQ(read.bytes(), text.size());
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 0);
    ::close(fd);
  }
}

// Records counted where pieces of the file hold no quote and no carriage return, beside pieces
// that do (a quoted cell spanning lines, a CRLF): blank lines at a piece's first and last bytes,
// runs of them, a record running across pieces, against a walk of the records byte by byte.
TEST(HostCsv, RecordsCountedWhereAPieceHoldsNoQuote) {
  // Only line breaks and carriage returns: the records that hold anything else.
  const auto walk = [](const std::string& text) {
    int64_t records = 0;
    bool quoted = false, filled = false;
    for (const char c : text) {
      if (c == '"') quoted = !quoted;
      if (c == '\n' && !quoted) {
        records += filled;
        filled = false;
      } else if (c != '\n' && c != '\r') {
        filled = true;
      }
    }
    return records + filled;
  };
  std::mt19937 rng(17);
  constexpr size_t kPiece = size_t{16} << 10;
  for (const int odd : {0, 1, 2}) {
    std::string text;
    while (text.size() < 5 * kPiece) {
      const size_t in_piece = text.size() % kPiece;
      // Blank lines right at and right before a piece's end.
      if (in_piece == kPiece - 1 || in_piece == 0 || rng() % 6 == 0) {
        text += '\n';
        continue;
      }
      if (odd == 1 && rng() % 400 == 0) text += "\"a\n\n\"";
      if (odd == 2 && rng() % 400 == 0) text += "\r";
      text += std::string(rng() % 30, '7') + "\n";
    }
    if (odd == 0) text += "9";  // a last record without its line break
    for (const int64_t hint : {int64_t{200}, int64_t{1} << 30}) {
      SCOPED_TRACE(std::to_string(odd) + ", blocks for " + std::to_string(hint) + " bytes");
      char name[] = "/tmp/zoq_count_XXXXXX";
      const int fd = ::mkstemp(name);
      ASSERT_GE(fd, 0);
      ::unlink(name);
      ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
      ::lseek(fd, 0, SEEK_SET);
      byte_digest read;
      int error = -1;
      EXPECT_EQ(count_records(fd, hint, read, error), walk(text));
      EXPECT_EQ(error, 0);
      EXPECT_EQ(read.bytes(), text.size());
      ::close(fd);
    }
  }
}

}  // namespace
