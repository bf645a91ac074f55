// Helpers shared by the parameter-set tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "core/model/param.h"
#include "core/storage/allocation.h"

namespace zoq::param::testing {

namespace da = zoq::dynamic_allocation;

// Renders the error's whole accumulated trace in the "UNIX" form, so tests can compare complete
// messages as plain strings.
inline std::string msg(const error_type& err) { return get_error_message(err, "UNIX"); }

// Picks the allocator for rank R at compile time, so any rank other than 2 to 5 goes to
// dbl6_alloc. A nonzero status is recorded as a test failure but does not stop the helper, which
// still fills and returns the array.
template <int R>
dynamic_array<double, R> make(std::array<int32_t, R> ext, double fill = 0.0) {
  dynamic_array<double, R> a;
  error_type err;
  const std::span<const int32_t> e(ext);
  int32_t st;
  if constexpr (R == 2) st = da::dbl2_alloc(a, e, err);
  else if constexpr (R == 3) st = da::dbl3_alloc(a, e, err);
  else if constexpr (R == 4) st = da::dbl4_alloc(a, e, err);
  else if constexpr (R == 5) st = da::dbl5_alloc(a, e, err);
  else st = da::dbl6_alloc(a, e, err);
  EXPECT_EQ(st, 0);
  a.fill(fill);
  return a;
}

template <int R>
dynamic_array<double, R> clone(const dynamic_array<double, R>& src) {
  std::array<int32_t, R> ext;
  // Extents are read by 1-based dimension number, so ext[0] takes extent(1).
  for (int k = 0; k < R; ++k) ext[k] = static_cast<int32_t>(src.extent(k + 1));
  auto a = make<R>(ext);
  // Copies over the flat storage element by element, which relies on make giving the copy the same
  // size as src.
  for (int64_t e = 0; e < src.size(); ++e) a.data()[e] = src.data()[e];
  return a;
}

template <int R>
std::vector<double> values(const dynamic_array<double, R>& a) {
  // An unallocated array yields an empty vector instead of reading its data pointer.
  if (!a.allocated()) return {};
  return {a.data(), a.data() + a.size()};
}

// Bit-exact comparison that also holds for NaN cells.
inline bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](double x, double y) {
           // memcmp compares representations, so a NaN matches an identical NaN, while 0.0 and
           // -0.0 differ.
           return std::memcmp(&x, &y, sizeof x) == 0;
         });
}

// Two class items (3 and 2 categories), two status items (2 and 3 categories), two times,
// two classes, two statuses, two groups.
inline param_type shaped_set() {
  param_type p;
  error_type err;
  const std::vector<int32_t> dims = {2, 2, 2, 1, 1, 1, 2, 2, 2, 3, 2, 2, 3};
  EXPECT_EQ(put_dims(dims, p, err), 0);
  return p;
}

inline const std::string kUnshaped =
    "The method could not be invoked because\nthe dimensions of the parameter set\nhave not yet "
    "been specified.";

struct put_case {
  const char* name;
  std::function<int32_t(param_type&, error_type&)> call;
  std::string expected;  // empty: accepted
};

// Builds the trace suffix naming the routine, e.g. at("f") gives "\nOCCURRED IN: f in MOD param".
inline std::string at(const char* routine) {
  return std::string("\nOCCURRED IN: ") + routine + " in MOD param";
}

}  // namespace zoq::param::testing
