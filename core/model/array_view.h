// array_view: a non-owning, strided, rank-N window onto caller storage, 1-based in every
// dimension. The setters of the parameter set read their input through it, so a caller may pass
// a dynamic_array, a flat column-major buffer from the library boundary, or a strided section.
#pragma once

#include <array>
#include <cassert>
#include <cstdint>
#include <type_traits>

#include "core/storage/dynamic_array.h"

namespace zoq {

template <class T, int Rank>
struct array_view {
  static_assert(Rank >= 1 && Rank <= 7, "rank 1 to 7");
  T* base = nullptr;
  std::array<int64_t, Rank> n{};  // extents; an empty dimension counts as 0
  std::array<int64_t, Rank> s{};  // strides in elements

  array_view() = default;

  // Contiguous column-major storage of the given extents.
  array_view(T* b, const std::array<int64_t, Rank>& extents) : base(b) {
    int64_t st = 1;
    for (int k = 0; k < Rank; ++k) {
      n[k] = extents[k] < 0 ? 0 : extents[k];
      s[k] = st;
      st *= n[k];
    }
  }
  array_view(T* b, const std::array<int64_t, Rank>& extents, const std::array<int64_t, Rank>& strides)
      : base(b), s(strides) {
    for (int k = 0; k < Rank; ++k) n[k] = extents[k] < 0 ? 0 : extents[k];
  }

  // The whole of a dynamic_array (its own lower bounds are dropped); an array without storage
  // gives an empty view.
  template <class U>
    requires(std::is_const_v<T> && std::is_same_v<std::remove_const_t<T>, U>)
  array_view(const dynamic_array<U, Rank>& a) : base(a.data()) {
    for (int k = 0; k < Rank; ++k) {
      n[k] = a.allocated() ? a.extent(k + 1) : 0;
      s[k] = a.allocated() ? a.stride(k + 1) : 0;
    }
  }
  template <class U>
    requires std::is_same_v<T, U>
  array_view(dynamic_array<U, Rank>& a) : base(a.data()) {
    for (int k = 0; k < Rank; ++k) {
      n[k] = a.allocated() ? a.extent(k + 1) : 0;
      s[k] = a.allocated() ? a.stride(k + 1) : 0;
    }
  }
  template <class U>
    requires std::is_same_v<const U, T>
  array_view(const array_view<U, Rank>& o) : base(o.base), n(o.n), s(o.s) {}

  // Dimension k counts from 1.
  int64_t extent(int k) const { return n[k - 1]; }
  int64_t size() const {
    int64_t c = 1;
    for (int k = 0; k < Rank; ++k) c *= n[k];
    return c;
  }

  template <class... I>
  T& operator()(I... idx) const {
    static_assert(sizeof...(I) == Rank, "one index per dimension");
    const int64_t ix[Rank] = {static_cast<int64_t>(idx)...};
    int64_t off = 0;
    for (int k = 0; k < Rank; ++k) {
      assert(ix[k] >= 1 && ix[k] <= n[k]);
      off += (ix[k] - 1) * s[k];
    }
    return base[off];
  }
};

}  // namespace zoq
