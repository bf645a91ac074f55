/*
 * Checks the index sorts against a recursive quicksort written here, which pins their exact order
 * of ties, and against std::stable_sort for key order on large inputs. The qsort routines may also
 * rearrange the keys; the indexx routines write a 1-based index through views that may be strided.
 * Worked cases cover strings with and without case folding, counts of zero or below, the case and
 * swap helpers, and failures that leave keys and index unwritten.
 */
#include "core/storage/sort.h"

#include <gtest/gtest.h>

#include "core/storage/allocation.h"

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace zoq::sort {
namespace {

std::string trace(const error_type& err) { return get_error_message(err, "UNIX"); }

// Second, recursive rendering of the library's quicksort over 1-based index elements e(1..n):
// the pending ranges are disjoint, so the order in which they are finished does not matter.
template <class K>
void reference(const std::vector<K>& key, std::vector<int32_t>& e, int64_t l, int64_t r, int64_t threshold) {
  auto k = [&](int64_t p) { return key[e[p] - 1]; };
  // Ranges of up to threshold elements are finished by insertion, whose strict > keeps ties in
  // input order.
  if (r - l < threshold) {
    for (int64_t j = l + 1; j <= r; ++j) {
      const int32_t h = e[j];
      int64_t i = j - 1;
      while (i >= l && key[e[i] - 1] > key[h - 1]) e[i + 1] = e[i], --i;
      e[i + 1] = h;
    }
    return;
  }
  // Median of three: the middle element (e[4] for l=1, r=8) moves to l + 1, then three compares
  // leave k(l) <= k(l+1) <= k(r), so the outer two bound the scans below and neither leaves the
  // range.
  std::swap(e[(l + r) / 2], e[l + 1]);
  if (k(l) > k(r)) std::swap(e[l], e[r]);
  if (k(l + 1) > k(r)) std::swap(e[l + 1], e[r]);
  if (k(l) > k(l + 1)) std::swap(e[l], e[l + 1]);
  const int32_t pivot = e[l + 1];
  const K v = key[pivot - 1];
  int64_t i = l + 1, j = r;
  for (;;) {
    // i stops on a key not below the pivot, j on one not above it, so equal keys stop both scans
    // and get exchanged, which is what reorders ties.
    while (k(++i) < v) {}
    while (k(--j) > v) {}
    if (j < i) break;
    std::swap(e[i], e[j]);
  }
  // The pivot goes into slot j, and the parts on either side are then sorted on their own.
  e[l + 1] = e[j];
  e[j] = pivot;
  reference(key, e, l, j - 1, threshold);
  reference(key, e, i, r, threshold);
}

template <class K>
std::vector<int32_t> reference_order(const std::vector<K>& key, int64_t threshold) {
  // e[0] is only a placeholder, so e[1..n] starts as the identity 1..n and just that part is
  // returned.
  std::vector<int32_t> e(key.size() + 1);
  std::iota(e.begin(), e.end(), 0);
  reference(key, e, 1, static_cast<int64_t>(key.size()), threshold);
  return {e.begin() + 1, e.end()};
}

std::vector<int32_t> by_indexx_int(const std::vector<int32_t>& a) {
  // Each slot starts at -9 so that one the sort never writes shows up in the comparison.
  std::vector<int32_t> idx(a.size(), -9);
  error_type err;
  EXPECT_EQ(indexx_int({a.data(), static_cast<int64_t>(a.size())}, {idx.data(), static_cast<int64_t>(idx.size())}, err), 0);
  return idx;
}
std::vector<int32_t> by_indexx_dble(const std::vector<double>& a) {
  std::vector<int32_t> idx(a.size(), -9);
  error_type err;
  EXPECT_EQ(indexx_dble({a.data(), static_cast<int64_t>(a.size())}, {idx.data(), static_cast<int64_t>(idx.size())}, err), 0);
  return idx;
}
// The keys are taken by value because with the fourth argument true they are rearranged into
// sorted order.
std::vector<int32_t> by_qsort_int(std::vector<int32_t> a) {
  std::vector<int32_t> idx(a.size(), -9);
  error_type err;
  EXPECT_EQ(qsort_int(a.data(), idx.data(), static_cast<int32_t>(a.size()), true, err), 0);
  return idx;
}
std::vector<int32_t> by_qsort_double(std::vector<double> a) {
  std::vector<int32_t> idx(a.size(), -9);
  error_type err;
  EXPECT_EQ(qsort_double(a.data(), idx.data(), static_cast<int32_t>(a.size()), true, err), 0);
  return idx;
}

TEST(Sort, WorkedExamples) {
  error_type err;
  std::vector<double> x = {3.0, 1.0, 2.0, 1.0};
  std::vector<int32_t> idx(4);
  // With false the keys stay put: the 1.0s at 2 and 4 keep input order, then 2.0 at 3 and 3.0 at
  // 1.
  ASSERT_EQ(qsort_double(x.data(), idx.data(), 4, false, err), 0);
  EXPECT_EQ(idx, (std::vector<int32_t>{2, 4, 3, 1}));
  EXPECT_EQ(x, (std::vector<double>{3.0, 1.0, 2.0, 1.0}));
  ASSERT_EQ(qsort_double(x.data(), idx.data(), 4, logical::from_raw(1), err), 0);  // bit 0 is true
  EXPECT_EQ(x, (std::vector<double>{1.0, 1.0, 2.0, 3.0}));

  for (bool fold : {true, false}) {
    std::string s = "bAa";
    std::vector<int32_t> si(3);
    // Without folding 'A' sorts before 'a' before 'b'; with folding 'A' and 'a' tie and keep input
    // order, so both give 2, 3, 1.
    ASSERT_EQ(qsort_strings(s.data(), si.data(), 3, 1, true, fold, err), 0);
    EXPECT_EQ(si, (std::vector<int32_t>{2, 3, 1})) << fold;
    EXPECT_EQ(s, "Aab") << fold;
  }
  {
    // Folding changes the key only: "ab" and "AB" tie and keep input order; x keeps its case.
    std::string s = "xyABab\xC4z";  // texts of two bytes: "xy", "AB", "ab", "\xC4z"
    std::vector<int32_t> si(4);
    ASSERT_EQ(qsort_strings(s.data(), si.data(), 4, 2, true, true, err), 0);
    EXPECT_EQ(si, (std::vector<int32_t>{2, 3, 1, 4}));
    EXPECT_EQ(s, "ABabxy\xC4z");
  }
  {
    std::string s = "gfedcba";
    std::vector<int32_t> si(7);
    // Texts of length zero all tie, leaving the identity order and the string as it was.
    ASSERT_EQ(qsort_strings(s.data(), si.data(), 7, 0, true, false, err), 0);
    EXPECT_EQ(si, (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(s, "gfedcba");
  }
  // -2 at 2, 0 at 4, then the tied 5s at 1 and 3 in input order.
  EXPECT_EQ(by_indexx_int({5, -2, 5, 0}), (std::vector<int32_t>{2, 4, 1, 3}));
  EXPECT_EQ(by_indexx_dble({7.5}), (std::vector<int32_t>{1}));
  // Counts of zero or below sort nothing and write nothing.
  int32_t untouched[2] = {-9, -9};
  int32_t xi[2] = {2, 1};
  EXPECT_EQ(qsort_int(xi, untouched, -2, true, err), 0);
  EXPECT_EQ(qsort_int(xi, untouched, 0, true, err), 0);
  EXPECT_EQ(untouched[0], -9);
  EXPECT_EQ(xi[0], 2);
  EXPECT_EQ(indexx_int({xi, 0}, {untouched, 0}, err), 0);
  EXPECT_EQ(get_error_status(err), 0);
}

TEST(Sort, CaseUtilities) {
  // Only A..Z and a..z change: the neighbouring '@', '[', '`' and '{' stay, as does the non-ASCII
  // byte, and the result is padded with blanks or cut to the length given.
  EXPECT_EQ(lower_case("AbZ@[\xC4", 8), "abz@[\xC4  ");
  EXPECT_EQ(upper_case("azAz`{", 3), "AZA");
  std::vector<double> d = {1, 2, 3, 4};
  // Positions 1 and 2 of this view are d[0] and d[2], so 1 and 3 trade places.
  swap_double({d.data(), 2, 2}, 1, 2);  // every second element
  EXPECT_EQ(d, (std::vector<double>{3, 2, 1, 4}));
  std::vector<int32_t> v = {1, 2};
  swap_int({v.data(), 2}, 1, 2);
  EXPECT_EQ(v, (std::vector<int32_t>{2, 1}));
  dynamic_array<str_elem, 1> s(4);
  error_type err;
  ASSERT_EQ(dynamic_allocation::str1_alloc(s, 3, err, 2), 0);
  s.set("abcd", 2);
  s.set("wxyz", 3);
  // Only the first two characters of each trade, "ab" with "wx".
  swap_strings(s, 2, 3, 2);
  EXPECT_EQ(s.get(2), "wxcd");
  EXPECT_EQ(s.get(3), "abyz");
}

TEST(Sort, Failures) {
  {
    error_type err;
    std::vector<double> a = {1, 2, 3, 4};
    std::vector<int32_t> idx = {7, 7, 7};
    // Four keys against three index slots fails with the index left unwritten.
    EXPECT_EQ(indexx_dble({a.data(), 4}, {idx.data(), 3}, err), -1);
    EXPECT_EQ(idx, (std::vector<int32_t>{7, 7, 7}));
    EXPECT_EQ(trace(err), "Sort array size does not match index array size.\nOCCURRED IN: indexx_dble in MOD sort");
  }
  {
    error_type err;
    std::vector<int32_t> x = {3, 2, 1}, idx = {0, 0, 0};
    storage_seam::fail_allocation_after(1);
    EXPECT_EQ(qsort_int(x.data(), idx.data(), 3, true, err), -1);
    storage_seam::reset();
    EXPECT_EQ(x, (std::vector<int32_t>{3, 2, 1}));
    EXPECT_EQ(idx, (std::vector<int32_t>{0, 0, 0}));
    EXPECT_EQ(trace(err),
              "Unable to allocate memory for object\nOCCURRED IN: int1_alloc in MOD dynamic_allocation\n"
              "Unable to allocate memory for object\nUnable to allocate sort stack.\nOCCURRED IN: qsort_int in MOD sort");
  }
}

// Hand-worked: median of three puts (1, #8) first, the partition exchanges #3 and #6, and the
// two halves are short enough for insertion, which keeps their ties as they stand.
TEST(Sort, TieOrderFollowsTheProcedure) {
  const std::vector<int32_t> a = {2, 1, 2, 1, 2, 1, 2, 1};
  const std::vector<int32_t> expect = {8, 6, 4, 2, 5, 3, 7, 1};
  EXPECT_EQ(reference_order(a, 7), expect);
  EXPECT_EQ(by_qsort_int(a), expect);
  // Up to the insertion threshold every sort is stable.
  EXPECT_EQ(by_indexx_int(a), (std::vector<int32_t>{2, 4, 6, 8, 1, 3, 5, 7}));

  std::mt19937 gen(20261214);
  // Sizes at and above each insertion threshold; keys in -2..2 give many ties, and quartering them
  // keeps the doubles exact.
  for (int64_t n : {16, 17, 23, 64, 257, 1000}) {
    for (int rep = 0; rep < 20; ++rep) {
      std::uniform_int_distribution<int32_t> key(-2, 2);
      std::vector<int32_t> ai(static_cast<size_t>(n));
      for (auto& v : ai) v = key(gen);
      std::vector<double> ad(ai.begin(), ai.end());
      for (auto& v : ad) v *= 0.25;
      // The indexx routines follow the reference with threshold 15, the qsort routines with 7.
      ASSERT_EQ(by_indexx_int(ai), reference_order(ai, 15)) << n;
      ASSERT_EQ(by_indexx_dble(ad), reference_order(ad, 15)) << n;
      ASSERT_EQ(by_qsort_int(ai), reference_order(ai, 7)) << n;
      ASSERT_EQ(by_qsort_double(ad), reference_order(ad, 7)) << n;
    }
  }
}

// Orderings checked against a stable sort: same key sequence, and a permutation of 1..n.
template <class K>
void expect_ordering(const std::vector<K>& a, const std::vector<int32_t>& idx) {
  std::vector<K> sorted = a;
  std::stable_sort(sorted.begin(), sorted.end());
  std::vector<char> seen(a.size() + 1, 0);
  size_t p = 0;
  for (; p < a.size(); ++p) {
    const int32_t i = idx[p];
    // Stops at the first slot whose index is outside 1..n, repeats one seen, or names a key other
    // than the stable sort's at that place; tie order is not checked.
    if (i < 1 || i > static_cast<int32_t>(a.size()) || seen[i] || a[i - 1] != sorted[p]) break;
    seen[i] = 1;
  }
  EXPECT_EQ(p, a.size()) << "first place that is not a sorted permutation";
}

TEST(Sort, LargeInputsAgreeWithStableSort) {
  std::mt19937_64 gen(7);
#if defined(ZOQ_SANITIZE)
  const int64_t n = 100000;  // the unoptimised sanitizer build checks memory, not scale
#else
  const int64_t n = 1000000;
#endif
  std::vector<int32_t> random(n), ascending(n), descending(n), equal(n, 42), few(n);
  std::uniform_int_distribution<int32_t> any(INT32_MIN, INT32_MAX), small(0, 9);
  for (int64_t i = 0; i < n; ++i) {
    random[i] = any(gen);
    ascending[i] = static_cast<int32_t>(i - n / 2);
    descending[i] = static_cast<int32_t>(n - i);
    few[i] = small(gen);
  }
  for (const auto* a : {&random, &ascending, &descending, &equal, &few}) {
    expect_ordering(*a, by_indexx_int(*a));
    std::vector<double> d(a->begin(), a->end());
    for (auto& v : d) v = v / 3.0;
    expect_ordering(d, by_indexx_dble(d));
  }
  expect_ordering(random, by_qsort_int(random));
  std::vector<double> d(random.begin(), random.end());
  std::vector<int32_t> idx(n);
  error_type err;
  std::vector<double> x = d;
  // A copy is sorted in place, so the index is checked against the unsorted d and x must come out
  // sorted.
  ASSERT_EQ(qsort_double(x.data(), idx.data(), static_cast<int32_t>(n), true, err), 0);
  expect_ordering(d, idx);
  EXPECT_TRUE(std::is_sorted(x.begin(), x.end()));
}

TEST(Sort, StridedViews) {
  // Keys in every third element, index in every second: only those places are read or written.
  std::vector<double> keys = {4, -1, -1, 2, -1, -1, 3, -1, -1, 1};
  std::vector<int32_t> idx(8, 0);
  error_type err;
  // Keys 4, 2, 3, 1 sit at keys[0], [3], [6], [9]; the order 4, 2, 3, 1 lands in idx[0], [2], [4],
  // [6] and the odd slots stay 0.
  ASSERT_EQ(indexx_dble({keys.data(), 4, 3}, {idx.data(), 4, 2}, err), 0);
  EXPECT_EQ(idx, (std::vector<int32_t>{4, 0, 2, 0, 3, 0, 1, 0}));
}

}  // namespace
}  // namespace zoq::sort
