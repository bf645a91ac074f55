#include "core/storage/allocation.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace zoq {
namespace {

using namespace dynamic_allocation;

std::string trace(const error_type& err) { return get_error_message(err, "UNIX"); }

TEST(Allocation, BoundsAndExtents) {
  error_type err;
  dynamic_array<double, 2> a;
  ASSERT_EQ(dbl2_alloc(a, 3, 5, err, 0), 0);
  EXPECT_EQ(a.lbound(1), 0);
  EXPECT_EQ(a.ubound(1), 3);
  EXPECT_EQ(a.lbound(2), 1);
  EXPECT_EQ(a.extent(2), 5);
  EXPECT_EQ(&a(1, 1) - &a(0, 1), 1);  // first index fastest
  EXPECT_EQ(&a(0, 2) - &a(0, 1), 4);

  dynamic_array<int32_t, 1> e;
  ASSERT_EQ(int1_alloc(e, 0, err), 0);
  EXPECT_TRUE(e.allocated());
  EXPECT_EQ(e.extent(1), 0);
  ASSERT_EQ(int1_alloc(e, -100, err, 5), 0);  // upper below lower: empty, not negative
  EXPECT_EQ(e.extent(1), 0);
  EXPECT_EQ(int1_dealloc(e, err), 0);
  EXPECT_FALSE(e.allocated());
  EXPECT_EQ(int1_dealloc(e, err), 0);

  dynamic_array<int32_t, 2> x;
  const int32_t ext[5] = {4, -2, 9, 9, 9};
  ASSERT_EQ(int2_alloc(x, ext, err), 0);
  EXPECT_EQ(x.extent(1), 4);
  EXPECT_EQ(x.extent(2), 0);
  EXPECT_EQ(x.lbound(1), 1);

  dynamic_array<str_elem, 1> s(8);
  ASSERT_EQ(str1_alloc(s, 2, err), 0);
  ASSERT_EQ(str1_alloc(s, 7, err, 3), 0);
  EXPECT_EQ(s.elem_len(), 8);
  s.set("abc", 4);
  EXPECT_EQ(s.get(4), "abc     ");
  EXPECT_EQ(get_error_status(err), 0);
}

TEST(Allocation, FailuresLeaveArrayUnallocated) {
  {
    error_type err;
    dynamic_array<int32_t, 3> a;
    const int32_t ext[3] = {2147483647, 2147483647, 2147483647};
    EXPECT_EQ(int3_alloc(a, ext, err), -1);
    EXPECT_FALSE(a.allocated());
    EXPECT_EQ(trace(err), "Unable to allocate memory for object\nOCCURRED IN: int3_alloc in MOD dynamic_allocation");
    // The byte count, not the element count, is what must fit: (2^31-1)^2 doubles overflow.
    clear_error(err);
    dynamic_array<double, 2> b;
    EXPECT_EQ(dbl2_alloc(b, 2147483647, 2147483647, err), -1);
    EXPECT_FALSE(b.allocated());
    // An empty dimension makes the size 0, however large the others.
    clear_error(err);
    const int32_t with_zero[4] = {2147483647, 2147483647, 2147483647, 0};
    dynamic_array<int32_t, 4> z;
    EXPECT_EQ(int4_alloc(z, with_zero, err), 0);
    EXPECT_TRUE(z.allocated());
    EXPECT_EQ(z.size(), 0);
  }
  {
    // A reallocation whose new storage cannot be obtained leaves the array unallocated.
    error_type err;
    dynamic_array<logical, 2> l;
    ASSERT_EQ(log2_alloc(l, 2, 2, err), 0);
    storage_seam::fail_allocation_after(1);
    EXPECT_EQ(log2_alloc(l, 3, 3, err, {}, {}, "f: l"), -1);
    storage_seam::reset();
    EXPECT_FALSE(l.allocated());
    EXPECT_EQ(trace(err), "Unable to allocate memory for object\nf: l\nOCCURRED IN: log2_alloc in MOD dynamic_allocation");
  }
  {
    error_type err;
    dynamic_pointer_array<double, 2> b;
    storage_seam::fail_allocation_after(1);
    EXPECT_EQ(dynamic_pointer_allocation::dbl2_alloc(b, 3, 3, err, {}, {}, "mstep_beta: beta"), -1);
    storage_seam::reset();
    EXPECT_FALSE(b.allocated());
    EXPECT_EQ(trace(err),
              "Unable to allocate memory for object\nmstep_beta: beta\n"
              "OCCURRED IN: dbl2_alloc in MOD dynamic_pointer_allocation");
  }
  {
    // Reallocation whose release fails: 201 under the allocation routine's own location.
    error_type err;
    dynamic_array<double, 1> c;
    ASSERT_EQ(dbl1_alloc(c, 4, err), 0);
    storage_seam::fail_release_after(1);
    EXPECT_EQ(dbl1_alloc(c, 8, err, {}, "f: c"), -1);
    storage_seam::reset();
    EXPECT_FALSE(c.allocated());
    EXPECT_EQ(trace(err), "Unable to deallocate memory for object\nf: c\nOCCURRED IN: dbl1_alloc in MOD dynamic_allocation");
  }
  {
    error_type err;
    dynamic_array<double, 5> d;
    ASSERT_EQ(dbl5_alloc(d, 1, 1, 1, 1, 1, err), 0);
    storage_seam::fail_release_after(1);
    EXPECT_EQ(dbl5dealloc(d, err), -1);
    storage_seam::reset();
    EXPECT_FALSE(d.allocated());
    EXPECT_EQ(trace(err), "Unable to deallocate memory for object\nOCCURRED IN: dbl5dealloc in MOD dynamic_allocation");
  }
}

// Storage given back may serve a later request on the thread: whatever was given back before,
// every array gets a block that holds all of it and no block serves two arrays at once, and a
// request the test seam fails is failed even when a block given back would serve it; so too
// while large blocks are kept (keep_large_blocks).
TEST(Allocation, StorageGivenBackServesOnlyRequestsItHolds) {
  struct reuse_case {
    int64_t first, second;  // doubles of the array released, then of the one allocated
  };
  const reuse_case cases[] = {
      {100, 100}, {100, 1000}, {1000, 100}, {1000, 900}, {0, 1}, {1, 0},
      {32768, 32768}, {40000, 40000},  // past the largest block a thread usually keeps
      {1 << 21, 1 << 21}, {1 << 21, 3 << 19}, {3 << 19, 1 << 21},
  };
  for (const bool wide : {false, true}) {
    std::optional<storage::keep_large_blocks> keep;
    if (wide) keep.emplace();
    for (const reuse_case& c : cases) {
      SCOPED_TRACE(wide ? "large blocks kept" : "small blocks kept");
      error_type err;
      dynamic_array<double, 1> a, b, other;
      ASSERT_EQ(dbl1_alloc(a, c.first, err), 0);
      ASSERT_EQ(dbl1_dealloc(a, err), 0);
      ASSERT_EQ(dbl1_alloc(b, c.second, err), 0);
      ASSERT_EQ(dbl1_alloc(other, c.second, err), 0);
      EXPECT_GE(malloc_usable_size(b.data()), sizeof(double) * size_t(c.second)) << c.first;
      EXPECT_NE(b.data(), other.data()) << c.first << " " << c.second;
      for (int64_t i = 1; i <= c.second; ++i) b(i) = double(i);
      for (int64_t i = 1; i <= c.second; ++i) other(i) = -double(i);
      for (int64_t i = 1; i <= c.second; ++i) ASSERT_EQ(b(i), double(i)) << c.first;
      ASSERT_EQ(dbl1_dealloc(b, err), 0);
      storage_seam::fail_allocation_after(1);
      EXPECT_EQ(dbl1_alloc(b, c.second, err), -1) << c.first << " " << c.second;
      storage_seam::reset();
      EXPECT_FALSE(b.allocated());
    }
  }
}

// A zeroed array holds zeros whatever the block it gets held before (a block given back on the
// thread, written all over, or a fresh one), counts as a request the seam may fail, and once
// given back leaves no block off the 64-byte line to a later array.
TEST(Allocation, ZeroedArraysHoldZerosAndLeaveLaterArraysOnWholeLines) {
  const int64_t sizes[] = {1, 100, 4000, 1 << 21}, lb = 1;
  for (const bool wide : {false, true}) {
    SCOPED_TRACE(wide ? "large blocks kept" : "small blocks kept");
    std::optional<storage::keep_large_blocks> keep;
    if (wide) keep.emplace();
    for (const int64_t n : sizes) {
      SCOPED_TRACE(n);
      dynamic_array<int64_t, 1> dirty, zeroed, later;
      ASSERT_EQ(dirty.allocate(&lb, &n), 0);
      for (int64_t i = 1; i <= n; ++i) dirty(i) = -1;
      ASSERT_TRUE(dirty.release());
      ASSERT_EQ(zeroed.allocate_zeroed(&lb, &n), 0);
      int64_t nonzero = 0;
      for (int64_t i = 1; i <= n; ++i) nonzero += zeroed(i) != 0;
      EXPECT_EQ(nonzero, 0);
      for (int64_t i = 1; i <= n; i += 997) zeroed(i) = i;
      ASSERT_TRUE(zeroed.release());
      ASSERT_EQ(later.allocate(&lb, &n), 0);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(later.data()) % 64, 0u);
      ASSERT_TRUE(later.release());
      storage_seam::fail_allocation_after(1);
      EXPECT_EQ(zeroed.allocate_zeroed(&lb, &n), 200);
      storage_seam::reset();
      EXPECT_FALSE(zeroed.allocated());
    }
    // Zeroed blocks of sizes a later request takes whole lines of (the C library's own lie off
    // the line), each with a small block between them to move the next.
    dynamic_array<int64_t, 1> zeroed, later;
    for (int64_t m = 4096; m < 4096 + 8 * 16; m += 8) {
      std::vector<char> between(static_cast<size_t>(m % 48) + 1);
      ASSERT_EQ(zeroed.allocate_zeroed(&lb, &m), 0);
      ASSERT_TRUE(zeroed.release());
      ASSERT_EQ(later.allocate(&lb, &m), 0);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(later.data()) % 64, 0u) << m;
      ASSERT_TRUE(later.release());
    }
  }
}

}  // namespace
}  // namespace zoq
