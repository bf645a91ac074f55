// dynamic_array: the library's array type. Column-major (first index fastest), contiguous,
// with a 64-bit lower bound and extent per dimension; holds no storage until an allocation
// routine gives it some.
#pragma once

#include <array>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

namespace zoq {

// A logical held in 32 bits: true when its lowest bit is set; written -1 (true) or 0 (false).
struct logical {
  int32_t value = 0;
  constexpr logical() = default;
  constexpr logical(bool b) : value(b ? -1 : 0) {}
  static constexpr logical from_raw(int32_t v) { logical l; l.value = v; return l; }
  constexpr explicit operator bool() const { return (value & 1) != 0; }
};

// Tag for fixed-length text elements; the element length belongs to each array.
struct str_elem {};

namespace storage_seam {
// Test seam: the next `n`-th storage request (1 = the next one) fails; 0 disables.
void fail_allocation_after(int64_t n);
// The next `n`-th release reports failure (the storage is still returned to the system).
void fail_release_after(int64_t n);
void reset();
// What is left of the countdown of fail_allocation_after: armed with n before a call, n minus
// this is how many requests the call made.
int64_t allocations_left();
// Used by dynamic_array only.
void* obtain(int64_t bytes);
// The same, every byte 0: a block of its own mapping comes zeroed from the system, its pages
// mapped only where it is touched, rather than cleared and then written with zeros. Such a block
// may lie off the 64-byte line; it is never handed out again by obtain.
void* obtain_zeroed(int64_t bytes);
bool give_back(void* p);
// See storage::keep_large_blocks.
void keep_large(bool on);
}  // namespace storage_seam

namespace storage {
// While one lives on a thread, the blocks the thread gives back are kept for its next requests
// whatever their size (256 MiB at most in all), not only the small ones: a loop that makes and
// drops the same large arrays again and again (the starts of a step, each a fit of its own)
// then reuses their pages instead of having fresh ones faulted in and zeroed every time. When the
// last one on the thread goes, so do the kept blocks past the usual bounds.
class keep_large_blocks {
 public:
  keep_large_blocks() { storage_seam::keep_large(true); }
  ~keep_large_blocks() { storage_seam::keep_large(false); }
  keep_large_blocks(const keep_large_blocks&) = delete;
  keep_large_blocks& operator=(const keep_large_blocks&) = delete;
};
}  // namespace storage

template <class T, int Rank>
class dynamic_array {
  static_assert(Rank >= 1 && Rank <= 7, "rank 1 to 7");
  static constexpr bool is_str = std::is_same_v<T, str_elem>;
  using S = std::conditional_t<is_str, char, T>;  // a text's characters are held as char

 public:
  static constexpr int rank = Rank;
  using element_type = T;

  dynamic_array() = default;
  // Text arrays fix their element length before the first allocation.
  explicit dynamic_array(int64_t elem_len) requires is_str : elem_len_(elem_len < 0 ? 0 : elem_len) {}
  dynamic_array(const dynamic_array&) = delete;
  dynamic_array& operator=(const dynamic_array&) = delete;
  dynamic_array(dynamic_array&& o) noexcept { swap(o); }
  dynamic_array& operator=(dynamic_array&& o) noexcept {
    if (this != &o) {
      dynamic_array tmp(std::move(o));
      swap(tmp);
    }
    return *this;
  }
  ~dynamic_array() { release(); }

  void swap(dynamic_array& o) noexcept {
    std::swap(data_, o.data_);
    std::swap(allocated_, o.allocated_);
    std::swap(lb_, o.lb_);
    std::swap(n_, o.n_);
    std::swap(stride_, o.stride_);
    std::swap(size_, o.size_);
    std::swap(elem_len_, o.elem_len_);
  }

  bool allocated() const { return allocated_; }
  // Dimension k counts from 1, as in the bounds of the allocation routines.
  int64_t lbound(int k) const { return lb_[k - 1]; }
  int64_t ubound(int k) const { return lb_[k - 1] + n_[k - 1] - 1; }
  int64_t extent(int k) const { return n_[k - 1]; }
  // Distance in elements between neighbours along dimension k.
  int64_t stride(int k) const { return stride_[k - 1]; }
  int64_t size() const { return size_; }
  int64_t elem_len() const requires is_str { return elem_len_; }

  S* data() { return data_; }
  const S* data() const { return data_; }

  // Offset in elements of (i_1, ..., i_N), indices in the array's own bounds.
  template <class... I>
  int64_t offset(I... idx) const {
    static_assert(sizeof...(I) == Rank, "one index per dimension");
    const int64_t ix[Rank] = {static_cast<int64_t>(idx)...};
    int64_t off = 0;
    for (int k = 0; k < Rank; ++k) {
      assert(ix[k] >= lb_[k] && ix[k] < lb_[k] + n_[k]);
      off += (ix[k] - lb_[k]) * stride_[k];
    }
    return off;
  }

  template <class... I>
  S& operator()(I... idx) requires(!is_str) { return data_[offset(idx...)]; }
  template <class... I>
  const S& operator()(I... idx) const requires(!is_str) { return data_[offset(idx...)]; }

  // Text elements: read as a view of elem_len characters, write blank-padded or cut.
  template <class... I>
  std::string_view get(I... idx) const requires is_str {
    return {data_ + offset(idx...) * elem_len_, static_cast<size_t>(elem_len_)};
  }
  template <class... I>
  char* chars(I... idx) requires is_str { return data_ + offset(idx...) * elem_len_; }
  template <class... I>
  void set(std::string_view v, I... idx) requires is_str {
    char* p = chars(idx...);
    const size_t n = v.size() < static_cast<size_t>(elem_len_) ? v.size() : static_cast<size_t>(elem_len_);
    std::memcpy(p, v.data(), n);
    std::memset(p + n, ' ', static_cast<size_t>(elem_len_) - n);
  }

  std::span<S> span() { return {data_, static_cast<size_t>(storage_count())}; }
  std::span<const S> span() const { return {data_, static_cast<size_t>(storage_count())}; }

  void fill(const S& v) requires(!is_str) {
    for (int64_t i = 0; i < size_; ++i) data_[i] = v;
  }

  // Low-level storage management behind the allocation routines. `allocate` releases first;
  // returns 0, or 201 when that release failed, or 200 when storage could not be obtained or
  // the byte size overflows 64 bits. The array is never left half-allocated.
  int32_t allocate(const int64_t* lb, const int64_t* n) { return allocate(lb, n, false); }
  // allocate with every element's bytes 0, for a large array of which few elements are written:
  // the pages never touched are never faulted in.
  int32_t allocate_zeroed(const int64_t* lb, const int64_t* n) { return allocate(lb, n, true); }
  // Returns false when the release reported failure; the array is not allocated either way.
  bool release() {
    if (!allocated_) return true;
    const bool ok = storage_seam::give_back(data_);
    data_ = nullptr;
    allocated_ = false;
    lb_ = {};
    n_ = {};
    stride_ = {};
    size_ = 0;
    return ok;
  }

 private:
  int32_t allocate(const int64_t* lb, const int64_t* n, bool zeroed) {
    if (!release()) return 201;
    // An empty dimension makes the whole array empty, however large the other extents.
    bool empty = false;
    for (int k = 0; k < Rank; ++k) empty = empty || n[k] <= 0;
    int64_t count = empty ? 0 : 1;
    for (int k = 0; k < Rank && !empty; ++k) {
      if (count > INT64_MAX / n[k]) return 200;
      count *= n[k];
    }
    const int64_t esize = static_cast<int64_t>(sizeof(S)) * (is_str ? elem_len_ : 1);
    if (esize != 0 && count > INT64_MAX / esize) return 200;
    void* p = zeroed ? storage_seam::obtain_zeroed(count * esize) : storage_seam::obtain(count * esize);
    if (p == nullptr) return 200;
    data_ = static_cast<S*>(p);
    allocated_ = true;
    int64_t st = 1;
    for (int k = 0; k < Rank; ++k) {
      lb_[k] = lb[k];
      n_[k] = n[k] < 0 ? 0 : n[k];
      stride_[k] = st;
      // Only an empty array can get here with a product past 64 bits; its strides are unused.
      st = (n_[k] != 0 && st <= INT64_MAX / n_[k]) ? st * n_[k] : 0;
    }
    size_ = count;
    return 0;
  }
  int64_t storage_count() const { return is_str ? size_ * elem_len_ : size_; }

  S* data_ = nullptr;
  bool allocated_ = false;
  std::array<int64_t, Rank> lb_{};
  std::array<int64_t, Rank> n_{};
  std::array<int64_t, Rank> stride_{};
  int64_t size_ = 0;
  int64_t elem_len_ = 0;
};

// The arrays that the logistic-regression M-steps keep at module level share the layout.
template <class T, int Rank>
using dynamic_pointer_array = dynamic_array<T, Rank>;

}  // namespace zoq
