// Values taken a batch at a time, against the same values pushed one by one; and pages faulted in
// ahead of the writes hold what they held.
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "host/column.h"
#include "platform/huge_pages.h"

namespace {

using zoq::host::numeric_column;

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Batches of whole numbers and missing values (-1) in a column of one byte a value, into storage
// reserved or grown as it goes, a batch that widens the column, and batches into a column already
// two bytes wide or of doubles: every value as push_whole and push_missing store it.
TEST(HostColumn, BatchesStoreWhatOneByOneStores) {
  const struct {
    const char* what;
    size_t reserved;
    std::vector<std::vector<int32_t>> batches;
    double first = 0;  // pushed first, as a double
  } cases[] = {
      {"within the reservation", 1000, {{1, 2, -1, 3}, {127, 0, -1}, {}, {5}}},
      {"growing past it", 3, {{1, 2, 3, 4, 5}, {-1, -1, 9}, {6, 7}}},
      {"widened by a batch", 10, {{1, -1, 3}, {200, -1, 4}, {70000, 5}, {-1, 6}}},
      {"held at two bytes", 0, {{300}, {1, -1, 32767}, {-1, 2}, {40000, 3}}},
      {"held as doubles", 4, {{1, -1, 300}, {-1}, {70000, 2}}, 0.5},
      {"a long batch", 0, {std::vector<int32_t>(5000, 3), std::vector<int32_t>(300, -1)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    numeric_column batched, single;
    batched.reserve(c.reserved);
    batched.push_back(c.first);
    single.push_back(c.first);
    bool any = false;
    for (const auto& b : c.batches) {
      bool number = false;
      for (const int32_t v : b) {
        number = number || v >= 0;
        if (v < 0) single.push_missing();
        else single.push_whole(v);
      }
      EXPECT_EQ(batched.push_wholes(b.data(), b.size()), number);
      any = any || number;
    }
    ASSERT_EQ(batched.size(), single.size());
    EXPECT_EQ(batched.width(), single.width());
    for (size_t r = 0; r < single.size(); ++r)
      ASSERT_TRUE(same_bits(batched[r], single[r])) << r;
    EXPECT_TRUE(any);
  }
}

// Pages faulted in for writing, from an address inside the first page, are all in memory (where
// the system knows the request) and hold what was written before, zeros elsewhere.
TEST(HostColumn, PagesFaultedInAheadKeepWhatTheyHold) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const size_t pages = 64, bytes = pages * page;
  void* map = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  auto* block = static_cast<unsigned char*>(map);
  block[3] = 7;
  block[5 * page + 11] = 9;
  const auto resident = [&] {
    std::vector<unsigned char> in(pages);
    EXPECT_EQ(::mincore(map, bytes, in.data()), 0);
    size_t n = 0;
    for (const unsigned char b : in) n += b & 1;
    return n;
  };
  EXPECT_EQ(resident(), 2u);
  zoq::platform::populate_for_writing(nullptr, bytes);
  zoq::platform::populate_for_writing(block + 1, 0);
  EXPECT_EQ(resident(), 2u);
  zoq::platform::populate_for_writing(block + 1, bytes - 1);
#ifdef MADV_POPULATE_WRITE
  // A system older than the request leaves the pages to their first touch.
  if (::madvise(map, page, MADV_POPULATE_WRITE) == 0) {
    EXPECT_EQ(resident(), pages);
  }
#endif
  for (size_t i = 0; i < bytes; ++i)
    ASSERT_EQ(block[i], i == 3 ? 7 : i == 5 * page + 11 ? 9 : 0) << i;
  ::munmap(map, bytes);
}

}  // namespace
