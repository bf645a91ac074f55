#pragma once
// Vectors whose storage is advised to be backed by huge pages before it is first touched.
#include <cstddef>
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

}  // namespace zoq::storage
