// record_array: a contiguous, column-major, 1-based array of records (one logistic-regression
// workspace per regression cell). dynamic_array holds only numbers, logicals and text, so the
// workspace keeps its arrays of records in this small owner instead.
#pragma once

#include <array>
#include <cassert>
#include <cstdint>
#include <memory>
#include <new>

namespace zoq::estimation {

template <class T, int Rank>
class record_array {
  static_assert(Rank >= 1 && Rank <= 7, "rank 1 to 7");

 public:
  record_array() = default;
  record_array(const record_array&) = delete;
  record_array& operator=(const record_array&) = delete;
  record_array(record_array&&) noexcept = default;
  record_array& operator=(record_array&&) noexcept = default;

  bool allocated() const { return allocated_; }
  int64_t extent(int k) const { return n_[k - 1]; }
  int64_t size() const { return size_; }
  T* data() { return data_.get(); }
  const T* data() const { return data_.get(); }

  // Replaces any earlier contents with default-constructed records; an extent below 1 gives
  // an empty (but allocated) array. Returns false when storage could not be obtained or the
  // element count overflows; the array is then not allocated.
  bool allocate(const std::array<int64_t, Rank>& extents) {
    release();
    int64_t count = 1;
    std::array<int64_t, Rank> n{};
    for (int k = 0; k < Rank; ++k) n[k] = extents[k] > 0 ? extents[k] : 0;
    for (int k = 0; k < Rank; ++k) {
      if (n[k] == 0) {
        count = 0;
        break;
      }
      if (count > INT64_MAX / static_cast<int64_t>(sizeof(T)) / n[k]) return false;
      count *= n[k];
    }
    // Default construction of a record only sets counts; a record never throws but new[] can.
    data_.reset(new (std::nothrow) T[static_cast<size_t>(count > 0 ? count : 1)]);
    if (!data_) return false;
    n_ = n;
    size_ = count;
    allocated_ = true;
    return true;
  }

  void release() {
    data_.reset();
    n_ = {};
    size_ = 0;
    allocated_ = false;
  }

  template <class... I>
  T& operator()(I... idx) {
    return data_[static_cast<size_t>(offset(idx...))];
  }
  template <class... I>
  const T& operator()(I... idx) const {
    return data_[static_cast<size_t>(offset(idx...))];
  }

 private:
  template <class... I>
  int64_t offset(I... idx) const {
    static_assert(sizeof...(I) == Rank, "one index per dimension");
    const int64_t ix[Rank] = {static_cast<int64_t>(idx)...};
    int64_t off = 0;
    int64_t st = 1;
    for (int k = 0; k < Rank; ++k) {
      assert(ix[k] >= 1 && ix[k] <= n_[k]);
      off += (ix[k] - 1) * st;
      st *= n_[k];
    }
    return off;
  }

  std::unique_ptr<T[]> data_;
  std::array<int64_t, Rank> n_{};
  int64_t size_ = 0;
  bool allocated_ = false;
};

}  // namespace zoq::estimation
