// Helpers shared by the data-augmentation tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/errors/error.h"
#include "core/storage/dynamic_array.h"

namespace zoq::estimation::augment_test {

inline std::string message(const error_type& err) { return get_error_message(err, "UNIX"); }

template <class T, int R>
void fill(dynamic_array<T, R>& a, const std::vector<T>& v) {
  ASSERT_EQ(a.size(), static_cast<int64_t>(v.size()));
  std::copy(v.begin(), v.end(), a.data());
}

}  // namespace zoq::estimation::augment_test
