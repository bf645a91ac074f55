/*
 * Sorts arrays of doubles, 32-bit integers and fixed-width texts with detail::quicksort and
 * returns a 1-based permutation index; it also offers index-only sorts over strided views, element
 * swaps and ASCII case conversion. The qsort routines copy keys into a working copy paired with an
 * identity index. They sort both together through an ops adapter, value_ops or text_ops, that
 * supplies compare, exchange, hold and move, then copy the index out and optionally the sorted
 * keys back. Their range stack is heap-allocated with a capacity proportional to n, while
 * index_sort uses a fixed stack and permutes only the index.
 */
#include "core/storage/sort.h"

#include <cstring>
#include <vector>

#include "core/errors/report.h"
#include "core/storage/allocation.h"
#include "core/storage/sort_engine.h"

namespace zoq::sort {

namespace {

constexpr int32_t kQuickThreshold = 7;

message_line where(std::string_view routine) { return location(routine, "sort"); }

char fold_byte(char c) {
  const auto u = static_cast<unsigned char>(c);
  // Maps only the ASCII capitals 65..90 to lowercase by adding 32; every other byte, non-ASCII
  // included, is kept.
  return (u >= 65 && u <= 90) ? static_cast<char>(u + 32) : c;
}

// Elements of the quicksorts: (key, index entry) pairs of a contiguous working copy.
template <class T>
struct value_ops {
  // The working vectors have count + 1 slots so slot 0 stays unused and positions match the
  // 1-based index handed back.
  T* key;        // key[p], p = 1..n (pointer offset by one)
  int32_t* idx;  // idx[p]
  // v and held keep one element aside for hold, lt_held, gt_held and put_held, so the quicksort
  // can compare against it and reinsert it while move overwrites slots.
  T v{};
  int32_t held = 0;

  bool gt(int64_t p, int64_t q) const { return key[p] > key[q]; }
  void exchange(int64_t p, int64_t q) {
    std::swap(key[p], key[q]);
    std::swap(idx[p], idx[q]);
  }
  void hold(int64_t p) {
    v = key[p];
    held = idx[p];
  }
  bool lt_held(int64_t p) const { return key[p] < v; }
  bool gt_held(int64_t p) const { return key[p] > v; }
  void move(int64_t from, int64_t to) {
    key[to] = key[from];
    idx[to] = idx[from];
  }
  void put_held(int64_t p) {
    key[p] = v;
    idx[p] = held;
  }
};

// Text keys of len bytes each, compared as unsigned bytes.
struct text_ops {
  char* key;     // text p starts at key + (p - 1) * len
  int32_t* idx;  // idx[p]
  size_t len;
  // Must already hold len bytes: qsort_strings sizes it to the text width before moving it in, and
  // hold copies without resizing.
  std::vector<char> v;
  int32_t held = 0;

  char* at(int64_t p) const { return key + static_cast<size_t>(p - 1) * len; }
  // memcmp is skipped for zero-length texts, which then all compare equal.
  static int cmp(const char* a, const char* b, size_t n) { return n == 0 ? 0 : std::memcmp(a, b, n); }
  bool gt(int64_t p, int64_t q) const { return cmp(at(p), at(q), len) > 0; }
  void exchange(int64_t p, int64_t q) {
    for (size_t c = 0; c < len; ++c) std::swap(at(p)[c], at(q)[c]);
    std::swap(idx[p], idx[q]);
  }
  void hold(int64_t p) {
    if (len) std::memcpy(v.data(), at(p), len);
    held = idx[p];
  }
  bool lt_held(int64_t p) const { return cmp(at(p), v.data(), len) < 0; }
  bool gt_held(int64_t p) const { return cmp(at(p), v.data(), len) > 0; }
  void move(int64_t from, int64_t to) {
    // memmove tolerates from equal to to, where the two byte ranges coincide.
    if (len) std::memmove(at(to), at(from), len);
    idx[to] = idx[from];
  }
  void put_held(int64_t p) {
    if (len) std::memcpy(at(p), v.data(), len);
    idx[p] = held;
  }
};

// Obtains the range stack of a quicksort; reports the failure itself.
bool obtain_stack(dynamic_array<int32_t, 1>& stack, int64_t capacity, std::string_view routine,
                  error_type& err) {
  if (dynamic_allocation::int1_alloc(stack, static_cast<int32_t>(capacity), err, 1) == 0) return true;
  report_error(err, where(routine), {"Unable to allocate sort stack."}, kErrAlloc);
  return false;
}

void stack_too_small(std::string_view routine, error_type& err) {
  report_error(err, where(routine), {"Could not sort: Stack size is too small"});
}

// The working copy of a quicksort is plain call storage; a failure to get it is reported like a
// failure to get the stack.
template <class T>
bool obtain_copy(std::vector<T>& v, size_t count, std::string_view routine, error_type& err) {
  // resize can throw std::bad_alloc or std::length_error; both are caught and reported with the
  // same allocation error code.
  try {
    v.resize(count);
    return true;
  } catch (const std::exception&) {
    report_error(err, where(routine), {"Unable to allocate sort stack."}, kErrAlloc);
    return false;
  }
}

template <class T>
int32_t qsort_values(T* x, int32_t* index, int32_t n, logical overwrite, int64_t capacity,
                     std::string_view routine, error_type& err) {
  dynamic_array<int32_t, 1> stack;
  if (!obtain_stack(stack, capacity, routine, err)) return -1;
  // A non-positive n sorts nothing: count becomes 0, so no key is read and nothing is copied out.
  const int64_t count = n > 0 ? n : 0;
  std::vector<T> work;
  std::vector<int32_t> idx;
  if (!obtain_copy(work, static_cast<size_t>(count) + 1, routine, err) ||
      !obtain_copy(idx, static_cast<size_t>(count) + 1, routine, err))
    return -1;
  for (int64_t p = 1; p <= count; ++p) {
    idx[p] = static_cast<int32_t>(p);
    work[p] = x[p - 1];
  }
  value_ops<T> ops{work.data(), idx.data()};
  const bool ok = detail::quicksort<kQuickThreshold>(ops, static_cast<int32_t>(count), stack.data(), capacity);
  // The index is copied out before the stack check, so even when the sort stops for lack of stack
  // the caller gets the permutation as it stood then.
  std::memcpy(index, idx.data() + 1, static_cast<size_t>(count) * sizeof(int32_t));
  if (!ok) {
    stack_too_small(routine, err);
    return -1;
  }
  // x is overwritten only when the sort finished; index[k] names the 1-based original position of
  // the k-th smallest key.
  if (static_cast<bool>(overwrite)) std::memcpy(x, work.data() + 1, static_cast<size_t>(count) * sizeof(T));
  return 0;
}

template <class Key, class IndexView>
int32_t index_sort(vector_view<const Key> arr, IndexView indx, std::string_view where_line, error_type& err) {
  if (arr.size() != indx.size()) {
    return report_error(err, where_line, {"Sort array size does not match index array size."});
  }
  if (arr.size() > INT32_MAX) {
    return report_error(err, where_line, {"Sort array too long for 32-bit indices."});
  }
  const auto n = static_cast<int32_t>(arr.size());
  // indx starts as the identity 1..n; only indx is permuted, while arr is read through its base
  // and stride and never changed.
  for (int32_t p = 1; p <= n; ++p) indx(p) = p;
  auto at = [indx](int64_t p) -> int32_t& { return indx(p); };
  detail::index_ops<Key, decltype(at)> ops{arr.base, arr.stride, at};
  // A fixed-size range stack on the call stack, unlike the heap stack of the qsort routines.
  int32_t stack[detail::kIndexStack];
  if (!detail::quicksort<detail::kIndexThreshold>(ops, n, stack, detail::kIndexStack)) {
    return report_error(err, where_line, {"Stack size is too small."});
  }
  return 0;
}

// Widening before negation keeps INT32_MIN from overflowing.
int64_t abs64(int32_t n) { return n < 0 ? -static_cast<int64_t>(n) : n; }

}  // namespace

// Shared with the reversing copy of indexx_dble in matrix_methods, which reports its own location.
int32_t indexx_dble_located(vector_view<const double> arr, vector_view<int32_t> indx,
                            std::string_view where_line, error_type& err) {
  return index_sort<double>(arr, indx, where_line, err);
}

int32_t qsort_double(double* x, int32_t* index, int32_t n, logical overwrite, error_type& err) {
  // The stack capacity grows with n: for n = 100 it is 2*100/7 = 28 here, against 8*100/7 = 114 in
  // qsort_int.
  return qsort_values(x, index, n, overwrite, 2 * abs64(n) / 7, "qsort_double", err);
}

int32_t qsort_int(int32_t* x, int32_t* index, int32_t n, logical overwrite, error_type& err) {
  return qsort_values(x, index, n, overwrite, 8 * abs64(n) / 7, "qsort_int", err);
}

int32_t qsort_strings(char* x, int32_t* index, int32_t n, int32_t len, logical overwrite,
                      logical fold, error_type& err) {
  constexpr std::string_view routine = "qsort_strings";
  const int64_t capacity = 2 * abs64(n) / 7;
  dynamic_array<int32_t, 1> stack;
  if (!obtain_stack(stack, capacity, routine, err)) return -1;
  const int64_t count = n > 0 ? n : 0;
  // Texts are len bytes each, packed back to back without a spare slot, because text_ops::at
  // already subtracts one from the position.
  const size_t width = len > 0 ? static_cast<size_t>(len) : 0;
  const size_t bytes = static_cast<size_t>(count) * width;
  std::vector<char> work, held;
  std::vector<int32_t> idx;
  if (!obtain_copy(work, bytes, routine, err) || !obtain_copy(idx, static_cast<size_t>(count) + 1, routine, err) ||
      !obtain_copy(held, width, routine, err))
    return -1;
  const bool folding = static_cast<bool>(fold);
  // With fold, the comparisons see the texts with ASCII capitals lowered.
  for (size_t b = 0; b < bytes; ++b) work[b] = folding ? fold_byte(x[b]) : x[b];
  for (int64_t p = 1; p <= count; ++p) idx[p] = static_cast<int32_t>(p);
  text_ops ops{work.data(), idx.data(), width, std::move(held)};
  const bool ok = detail::quicksort<kQuickThreshold>(ops, static_cast<int32_t>(count), stack.data(), capacity);
  std::memcpy(index, idx.data() + 1, static_cast<size_t>(count) * sizeof(int32_t));
  if (!ok) {
    stack_too_small(routine, err);
    return -1;
  }
  if (static_cast<bool>(overwrite) && width > 0) {
    // Folded keys are only for comparing: x receives its own texts in sorted order.
    if (folding)
      for (int64_t p = 1; p <= count; ++p)
        std::memcpy(work.data() + (p - 1) * width, x + static_cast<size_t>(idx[p] - 1) * width, width);
    std::memcpy(x, work.data(), bytes);
  }
  return 0;
}

int32_t indexx_dble(vector_view<const double> arr, vector_view<int32_t> indx, error_type& err) {
  return index_sort<double>(arr, indx, where("indexx_dble").view(), err);
}

int32_t indexx_int(vector_view<const int32_t> arr, vector_view<int32_t> indx, error_type& err) {
  return index_sort<int32_t>(arr, indx, where("indexx_int").view(), err);
}

void swap_strings(dynamic_array<str_elem, 1>& x, int64_t i, int64_t j, int32_t len) {
  if (len <= 0) return;
  // t copies at most len characters of element i, so when that element is shorter only t.size()
  // bytes are exchanged; memmove allows i equal to j.
  std::string t(x.get(i).substr(0, static_cast<size_t>(len)));
  std::memmove(x.chars(i), x.chars(j), t.size());
  std::memcpy(x.chars(j), t.data(), t.size());
}

void swap_int(vector_view<int32_t> x, int64_t i, int64_t j) { std::swap(x(i), x(j)); }
void swap_double(vector_view<double> x, int64_t i, int64_t j) { std::swap(x(i), x(j)); }

namespace {
std::string recase(std::string_view s, int32_t n, unsigned char lo, unsigned char hi, int shift) {
  // The result always has exactly n characters: longer input is cut, shorter input is padded with
  // spaces, and n <= 0 gives an empty string.
  std::string out(n > 0 ? static_cast<size_t>(n) : 0, ' ');
  for (size_t c = 0; c < out.size() && c < s.size(); ++c) {
    const auto u = static_cast<unsigned char>(s[c]);
    out[c] = (u >= lo && u <= hi) ? static_cast<char>(u + shift) : s[c];
  }
  return out;
}
}  // namespace

// Example: lower_case("AbC", 5) gives "abc" followed by two spaces; only bytes 65..90 change.
std::string lower_case(std::string_view s, int32_t n) { return recase(s, n, 65, 90, 32); }
std::string upper_case(std::string_view s, int32_t n) { return recase(s, n, 97, 122, -32); }

}  // namespace zoq::sort
