#pragma once
// Vectors whose storage is advised to be backed by huge pages before it is first touched.
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "platform/huge_pages.h"

namespace zoq::storage {

using platform::advise_huge_pages;

// n copies of value in a vector whose storage is advised before it is first touched.
template <class T>
std::vector<T> advised_vector(size_t n, const T& value = T()) {
  std::vector<T> v;
  v.reserve(n);
  advise_huge_pages(v.data(), n * sizeof(T));
  v.assign(n, value);
  return v;
}

// An allocator whose vectors leave the values they make room for unwritten (default-initialised)
// where no value is given: a vector of doubles sized afresh is then written once, by the pass
// that fills it, on whatever threads that pass runs, rather than zeroed first on one.
template <class T>
struct unfilled_allocator : std::allocator<T> {
  unfilled_allocator() = default;
  template <class U>
  unfilled_allocator(const unfilled_allocator<U>&) noexcept {}
  template <class U>
  struct rebind {
    using other = unfilled_allocator<U>;
  };
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... A>
  void construct(U* p, A&&... a) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
  }
};
template <class T>
using unfilled_vector = std::vector<T, unfilled_allocator<T>>;

// n unwritten values in an unfilled_vector whose storage is advised before it is first touched.
template <class T>
unfilled_vector<T> advised_unfilled(size_t n) {
  unfilled_vector<T> v;
  v.reserve(n);
  advise_huge_pages(v.data(), n * sizeof(T));
  v.resize(n);
  return v;
}

// n values left unwritten in storage advised before it is first touched: the first pass that
// writes them faults the pages in, on whatever threads it runs.
template <class T>
std::unique_ptr<T[]> advised_array(size_t n) {
  std::unique_ptr<T[]> a(new T[n]);
  advise_huge_pages(a.get(), n * sizeof(T));
  return a;
}

}  // namespace zoq::storage
