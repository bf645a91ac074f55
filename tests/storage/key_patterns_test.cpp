// Rows folded into patterns by key, against a brute-force folding: the patterns in the order of
// their first rows, each total added in row order, and every row's pattern, whether a row finds
// its pattern by hash or by the number its key spells, across the table's growth, and whether a
// key is copied in (add) or written in its ring slot with some rows written and not taken, or
// taken a block at a time by the cells the keys spell, beside rows taken one by one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <vector>

#include "core/storage/key_patterns.h"

namespace zoq::storagetest {
namespace {

struct test_memory {
  template <class T>
  static T* allocate(int64_t count) {
    void* block = std::calloc(count > 0 ? size_t(count) : 1, sizeof(T));
    if (block == nullptr) throw std::bad_alloc();
    return static_cast<T*>(block);
  }
  static void release(void* block) { std::free(block); }
  [[noreturn]] static void too_many() { throw std::bad_alloc(); }
};

using table = storage::key_patterns<test_memory>;

struct fold_case {
  const char* name;
  int64_t rows;
  int32_t key_bytes, radix;  // every byte a digit below radix
  bool folding, spelled, unit_counts;
  bool in_place;  // keys written at next_key(), some rows written there and then left out
  bool by_cells = false;  // blocks of rows through take_cells, every 53rd row through add()
};

TEST(KeyPatterns, PatternsComeInTheOrderOfTheirFirstRowsWithTotalsInRowOrder) {
  const fold_case cases[] = {
      {"hashed, a short key", 3000, 3, 4, true, false, false, false},
      {"hashed, whole words and a tail", 5000, 13, 2, true, false, false, false},
      {"hashed, past a thousand patterns", 20000, 16, 3, true, false, false, false},
      {"spelled", 3000, 4, 5, true, true, false, false},
      {"spelled, unit counts", 3000, 5, 3, true, true, true, false},
      {"not folded", 500, 6, 2, false, false, false, false},
      {"in place, hashed", 5000, 13, 2, true, false, false, true},
      {"in place, hashed, past a thousand patterns", 20000, 16, 3, true, false, false, true},
      {"in place, spelled", 3000, 4, 5, true, true, false, true},
      {"in place, spelled, unit counts", 3000, 5, 3, true, true, true, true},
      {"in place, not folded", 500, 6, 2, false, false, false, true},
      {"by cells, spelled", 3000, 4, 5, true, true, false, false, true},
      {"by cells, spelled, unit counts", 3000, 5, 3, true, true, true, false, true},
      {"by cells, spelled, digits near a byte", 3000, 2, 251, true, true, false, false, true},
  };
  for (const fold_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937_64 rng(static_cast<uint64_t>(c.rows) + c.key_bytes);
    std::uniform_int_distribution<int> digit(0, c.radix - 1);
    std::uniform_real_distribution<double> weight(0.1, 2.0);
    std::vector<unsigned char> keys(size_t(c.rows * c.key_bytes));
    for (auto& k : keys) k = static_cast<unsigned char>(digit(rng));
    std::vector<double> counts(size_t(c.rows), 1.0);
    if (!c.unit_counts)
      for (auto& w : counts) w = weight(rng);
    if (c.by_cells)
      for (int64_t r = 0; r < c.rows; ++r)
        if (r % 53 != 7) counts[size_t(r)] = 1;
    std::vector<bool> left_out(size_t(c.rows), false);
    if (c.in_place)
      for (int64_t r = 0; r < c.rows; ++r) left_out[size_t(r)] = digit(rng) == 0 && rng() % 2 == 0;

    // Brute force: each row against the patterns of the rows before it.
    std::vector<int64_t> first;
    std::vector<double> total;
    std::vector<int32_t> want_row(size_t(c.rows), 0);
    for (int64_t r = 0; r < c.rows; ++r) {
      if (left_out[size_t(r)]) continue;
      const unsigned char* k = &keys[size_t(r * c.key_bytes)];
      size_t p = 0;
      if (c.folding)
        for (; p < first.size(); ++p)
          if (std::memcmp(&keys[size_t(first[p] * c.key_bytes)], k, size_t(c.key_bytes)) == 0)
            break;
      if (!c.folding || p == first.size()) {
        p = first.size();
        first.push_back(r);
        total.push_back(0.0);
      }
      total[p] += counts[size_t(r)];
      want_row[size_t(r)] = static_cast<int32_t>(p) + 1;
    }

    std::vector<int32_t> row_patterns(size_t(c.rows), 0);
    table t;
    t.start(c.key_bytes, c.folding, row_patterns.data());
    if (c.spelled) {
      const std::vector<int32_t> radices(size_t(c.key_bytes), c.radix);
      t.spell_keys(radices.data(), 1 << 20, c.unit_counts);
    }
    std::vector<uint64_t> cells;
    std::vector<int64_t> cell_rows;
    const auto take_block = [&] {
      t.take_cells(cells.data(), cell_rows.data(), static_cast<int32_t>(cells.size()));
      cells.clear();
      cell_rows.clear();
    };
    for (int64_t r = 0; r < c.rows; ++r) {
      const unsigned char* k = &keys[size_t(r * c.key_bytes)];
      if (c.by_cells && r % 53 != 7) {
        uint64_t cell = 0;
        for (int32_t b = c.key_bytes - 1; b >= 0; --b) cell = cell * uint64_t(c.radix) + k[b];
        cells.push_back(cell);
        cell_rows.push_back(r);
        if (cells.size() > size_t(r % 37)) take_block();
        continue;
      }
      if (c.by_cells) take_block();
      if (!c.in_place) {
        t.add(k, counts[size_t(r)], r);
        continue;
      }
      unsigned char* slot = t.next_key();
      for (int32_t b = 0; b < c.key_bytes; ++b) slot[b] = k[b];
      // A row left out leaves a key in the slot that differs from every kept row's.
      if (left_out[size_t(r)]) slot[0] = static_cast<unsigned char>(c.radix);
      else t.take(counts[size_t(r)], r);
    }
    if (c.by_cells) take_block();
    t.finish();
    ASSERT_EQ(t.size(), static_cast<int32_t>(first.size()));
    for (int32_t p = 0; p < t.size(); ++p) {
      ASSERT_EQ(std::memcmp(t.key(p), &keys[size_t(first[size_t(p)] * c.key_bytes)],
                            size_t(c.key_bytes)),
                0)
          << "pattern " << p;
      EXPECT_EQ(t.total(p), total[size_t(p)]) << "pattern " << p;
    }
    EXPECT_EQ(row_patterns, want_row);
    // Handed over, the totals and first rows outlive the table's release.
    double* totals = t.hand_over_totals();
    int64_t* first_rows = t.hand_over_first_rows();
    t.release();
    EXPECT_EQ(std::vector<double>(totals, totals + total.size()), total);
    EXPECT_EQ(std::vector<int64_t>(first_rows, first_rows + first.size()), first);
    test_memory::release(totals);
    test_memory::release(first_rows);
  }
}

// A spelled cell's digits are read by a multiplication standing for a division: the quotient of
// every dividend and divisor below 2^32 against the machine's division, at the multiples of the
// divisor where a quotient steps and across the range.
TEST(KeyPatterns, QuotientsByReciprocalAreExactBelowTwoToThe32) {
  const uint64_t top = (uint64_t{1} << 32) - 1;
  const uint64_t divisors[] = {1, 2, 3, 5, 7, 255, 256, 257, 1000, 4096, 59049, 65535, 65536,
                               1048576, 3486784401u, 2147483647, 2147483648u, top - 1, top};
  std::mt19937_64 rng(20261218);
  for (const uint64_t d : divisors) {
    const uint64_t r = table::reciprocal(d);
    std::vector<uint64_t> dividends = {0, 1, d - 1, d, d + 1, top, top - 1, top - top % d,
                                       top - top % d - 1};
    for (int i = 0; i < 2000; ++i) {
      const uint64_t k = rng() % (top / d + 1);
      for (const uint64_t n : {k * d, k * d + d - 1, k * d - 1, rng() & top})
        if (n <= top) dividends.push_back(n);
    }
    for (const uint64_t n : dividends)
      ASSERT_EQ(table::quotient(n, r), n / d) << n << " / " << d;
  }
}

// The folding's two users see the same patterns: the rows as a procedure keys them (a byte an
// answer, looked up by the number they spell) and as the library keys a case (four bytes an
// answer, by hash) fold alike.
TEST(KeyPatterns, OneByteAndFourByteKeysOfTheSameAnswersFoldAlike) {
  constexpr int32_t kItems = 5;
  constexpr int64_t kRows = 4000;
  std::mt19937_64 rng(17);
  std::uniform_int_distribution<int> answer(0, 3);
  std::vector<int32_t> y(size_t(kRows * kItems));
  for (auto& v : y) v = answer(rng);
  table narrow, wide;
  narrow.start(kItems, true, nullptr);
  const std::vector<int32_t> categories(kItems, 3);
  narrow.spell_answers(categories.data(), kItems, kRows, false);
  wide.start(4 * kItems, true, nullptr);
  for (int64_t r = 0; r < kRows; ++r) {
    unsigned char bytes[kItems];
    for (int32_t j = 0; j < kItems; ++j) bytes[j] = static_cast<unsigned char>(y[size_t(r * kItems + j)]);
    narrow.add(bytes, 1.5, r);
    wide.add(reinterpret_cast<const unsigned char*>(&y[size_t(r * kItems)]), 1.5, r);
  }
  narrow.finish();
  wide.finish();
  ASSERT_EQ(narrow.size(), wide.size());
  ASSERT_LT(narrow.size(), kRows);
  for (int32_t p = 0; p < narrow.size(); ++p) {
    for (int32_t j = 0; j < kItems; ++j) {
      int32_t w = 0;
      std::memcpy(&w, wide.key(p) + 4 * j, 4);
      ASSERT_EQ(narrow.key(p)[j], w) << "pattern " << p << " item " << j;
    }
    EXPECT_EQ(narrow.total(p), wide.total(p)) << "pattern " << p;
  }
  narrow.release();
  wide.release();
}

}  // namespace
}  // namespace zoq::storagetest
