#pragma once
// The values of a numeric column, stored in as few bytes as they need.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <memory>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "procedures/common/host_api.h"

namespace zoq::host {

// Storage that grows without writing the elements it adds: a column writes every byte it takes
// once, with the value stored there.
template <class T>
struct uninitialized_allocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = uninitialized_allocator<U>;
  };
  uninitialized_allocator() = default;
  template <class U>
  uninitialized_allocator(const uninitialized_allocator<U>&) noexcept {}  // NOLINT
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// The values of a numeric column in the narrowest of 1-, 2- and 4-byte integers that holds
// every value read so far (missing as the type's smallest value), else as doubles; reads give
// back the double that was stored, bit for bit (missing as a quiet NaN).
class numeric_column {
 public:
  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = double;
    using difference_type = std::ptrdiff_t;
    using pointer = const double*;
    using reference = double;
    iterator(const numeric_column* c, size_t i) : c_(c), i_(i) {}
    double operator*() const { return (*c_)[i_]; }
    iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator!=(const iterator& o) const { return i_ != o.i_; }
    bool operator==(const iterator& o) const { return i_ == o.i_; }

   private:
    const numeric_column* c_;
    size_t i_;
  };

  // Read as a module reads the column in place (host_numeric_column).
  double operator[](size_t row) const {
    const column_values in_place{bytes_.data(), static_cast<int32_t>(width_)};
    return in_place.value(static_cast<int64_t>(row));
  }
  void push_back(double x);
  // The same as push_back of a whole number from 0 to 999999999, or of the missing value, without
  // the checks a double needs: most cells of a large file are one of these.
  void push_whole(int32_t v) {
    // Answers, one byte a value, are stored here without a call.
    if (width_ == 1 && v <= std::numeric_limits<int8_t>::max()) {
      bytes_.push_back(static_cast<unsigned char>(v));
      return;
    }
    push_wider(v);
  }
  void push_missing();
  // Room for n more values at the end, returned for the caller to write every byte of at width().
  unsigned char* grow(size_t n) {
    const size_t at = bytes_.size();
    bytes_.resize(at + n * width_);
    return bytes_.data() + at;
  }
  // push_whole of values[i] for i below n, or push_missing where it is -1; a column of one byte
  // a value takes them at once. Returns whether any is a number.
  bool push_wholes(const int32_t* values, size_t n);
  size_t size() const { return bytes_.size() / width_; }
  bool empty() const { return bytes_.empty(); }
  size_t capacity() const { return bytes_.capacity() / width_; }
  void reserve(size_t n);
  void shrink_to_fit() { bytes_.shrink_to_fit(); }
  size_t width() const { return width_; }  // bytes per value: 1, 2, 4 or 8 (double)
  // The values as stored, width() bytes each; moved by a push that grows or widens the column.
  const unsigned char* data() const { return bytes_.data(); }
  iterator begin() const { return {this, 0}; }
  iterator end() const { return {this, size()}; }

 private:
  void push_wider(int32_t v);
  void widen(size_t width);
  std::vector<unsigned char, uninitialized_allocator<unsigned char>> bytes_;
  size_t width_ = 1;
};

// The storage the columns reserved, faulted in on a thread of its own while the reader fills
// it: the system zeroes every fresh page on its first touch, which on the reader's thread costs
// as much as reading the file. Only what the columns hold when it starts; the thread is gone when
// this is. A thread that cannot start leaves the pages to the reader.
class column_prefault {
 public:
  explicit column_prefault(const std::vector<numeric_column>& columns);
  ~column_prefault();
  column_prefault(const column_prefault&) = delete;
  column_prefault& operator=(const column_prefault&) = delete;

 private:
  std::thread thread_;
};

}  // namespace zoq::host
