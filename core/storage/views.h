// Non-owning strided views onto caller storage, 1-based, column-major. Matrix routines and the
// index sorts take these so that a sub-block or a row of a larger array needs no copy.
#pragma once

#include <cstdint>
#include <type_traits>

#include "core/storage/dynamic_array.h"

namespace zoq {

template <class T>
struct vector_view {
  T* base = nullptr;
  int64_t n = 0;       // extent; below 1 counts as empty
  int64_t stride = 1;  // in elements

  vector_view() = default;
  vector_view(T* b, int64_t len, int64_t s = 1) : base(b), n(len < 0 ? 0 : len), stride(s) {}
  template <class U>
    requires std::is_same_v<const U, T>
  vector_view(const vector_view<U>& o) : base(o.base), n(o.n), stride(o.stride) {}

  int64_t size() const { return n; }
  T& operator()(int64_t i) const { return base[(i - 1) * stride]; }
  // Elements first..first+len-1.
  vector_view sub(int64_t first, int64_t len) const { return {base + (first - 1) * stride, len, stride}; }
};

template <class T>
struct matrix_view {
  T* base = nullptr;
  int64_t n1 = 0, n2 = 0;  // rows, columns; below 1 counts as empty
  int64_t s1 = 1, s2 = 0;  // element strides of rows and columns

  matrix_view() = default;
  matrix_view(T* b, int64_t rows, int64_t cols, int64_t row_stride, int64_t col_stride)
      : base(b), n1(rows < 0 ? 0 : rows), n2(cols < 0 ? 0 : cols), s1(row_stride), s2(col_stride) {}
  // Contiguous column-major with leading dimension `ld`.
  matrix_view(T* b, int64_t rows, int64_t cols) : matrix_view(b, rows, cols, 1, rows) {}
  template <class U>
    requires std::is_same_v<const U, T>
  matrix_view(const matrix_view<U>& o) : base(o.base), n1(o.n1), n2(o.n2), s1(o.s1), s2(o.s2) {}

  int64_t rows() const { return n1; }
  int64_t cols() const { return n2; }
  T& operator()(int64_t i, int64_t j) const { return base[(i - 1) * s1 + (j - 1) * s2]; }
  matrix_view block(int64_t i0, int64_t j0, int64_t r, int64_t c) const {
    return {base + (i0 - 1) * s1 + (j0 - 1) * s2, r, c, s1, s2};
  }
  matrix_view transposed() const { return {base, n2, n1, s2, s1}; }
  vector_view<T> column(int64_t j) const { return {base + (j - 1) * s2, n1, s1}; }
  vector_view<T> row(int64_t i) const { return {base + (i - 1) * s1, n2, s2}; }
};

// Whole-array views of allocated arrays (bounds are dropped: views count from 1).
template <class T>
vector_view<T> view(dynamic_array<T, 1>& a) { return {a.data(), a.extent(1), 1}; }
template <class T>
vector_view<const T> view(const dynamic_array<T, 1>& a) { return {a.data(), a.extent(1), 1}; }
template <class T>
matrix_view<T> view(dynamic_array<T, 2>& a) { return {a.data(), a.extent(1), a.extent(2), 1, a.extent(1)}; }
template <class T>
matrix_view<const T> view(const dynamic_array<T, 2>& a) {
  return {a.data(), a.extent(1), a.extent(2), 1, a.extent(1)};
}

}  // namespace zoq
