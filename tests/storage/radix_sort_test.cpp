// The radix sort against std::stable_sort: the same order, equal keys in their input order,
// whether the key takes one pass or several, an odd or even count of them (the result in either
// array), and digits every key shares.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "core/storage/radix_sort.h"

namespace zoq::storagetest {
namespace {

struct item {
  uint64_t key;
  uint32_t at;  // input position, which tells a stable order from another
};

TEST(StableRadixSort, OrdersAsAStableSortDoes) {
  const struct {
    const char* what;
    size_t n;
    int bits;
    uint64_t span;  // keys drawn below it
    uint64_t low;   // and a multiple of it, so that the low digits are shared
  } cases[] = {
      {"empty", 0, 8, 256, 1},
      {"one item", 1, 8, 256, 1},
      {"one pass, many ties", 5000, 4, 16, 1},
      {"two passes", 20000, 20, uint64_t{1} << 20, 1},
      {"three passes, few distinct keys", 20000, 26, uint64_t{1} << 26, uint64_t{1} << 23},
      {"six passes", 3000, 64, 0, 1},
      {"every key alike", 1000, 30, 1, 1},
      {"keys below the bits given", 4000, 32, 1000, 1},
  };
  std::mt19937_64 gen(7);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<item> items(c.n), scratch(c.n);
    for (size_t i = 0; i < c.n; ++i) {
      const uint64_t draw = c.span == 0 ? gen() : gen() % c.span;
      items[i] = {draw / c.low * c.low, static_cast<uint32_t>(i)};
    }
    std::vector<item> want = items;
    std::stable_sort(want.begin(), want.end(),
                     [](const item& a, const item& b) { return a.key < b.key; });
    const item* got = storage::stable_radix_sort(items.data(), scratch.data(), c.n, c.bits,
                                                 [](const item& x) { return x.key; });
    ASSERT_TRUE(got == items.data() || got == scratch.data());
    for (size_t i = 0; i < c.n; ++i) {
      ASSERT_EQ(got[i].key, want[i].key) << i;
      ASSERT_EQ(got[i].at, want[i].at) << i;
    }
  }
}

TEST(StableRadixSort, KeyBits) {
  const struct {
    uint64_t span;
    int bits;
  } cases[] = {{0, 0}, {1, 0}, {2, 1}, {3, 2}, {4, 2}, {5, 3}, {59050, 16}, {1048576, 20},
               {1048577, 21}, {uint64_t{1} << 32, 32}, {~uint64_t{0}, 64}};
  for (const auto& c : cases) EXPECT_EQ(storage::key_bits(c.span), c.bits) << c.span;
}

}  // namespace
}  // namespace zoq::storagetest
