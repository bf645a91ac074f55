// Helpers shared by the record tests: traces, small fixtures and name lists.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/errors/error.h"
#include "core/model/dataset.h"
#include "core/storage/allocation.h"
#include "core/storage/dynamic_array.h"
#include "core/storage/views.h"

namespace zoq::testing_records {

inline std::string trace(const error_type& err) { return get_error_message(err, "UNIX"); }

inline std::string join(const std::vector<std::string>& lines) {
  std::string s;
  // Puts a newline only between lines, so {"a","b"} gives "a\nb" and an empty list gives "".
  for (size_t i = 0; i < lines.size(); ++i) s += (i ? "\n" : "") + lines[i];
  return s;
}

// printf's own field formatting, as an independent check of the number fields.
inline std::string fw(long long v, int w) {
  char b[64];
  // %*lld right-aligns v in a field of w characters, e.g. fw(42, 5) is "   42"; a number wider
  // than w is printed whole.
  std::snprintf(b, sizeof b, "%*lld", w, v);
  return b;
}

inline vector_view<const int32_t> vec(const std::vector<int32_t>& v) {
  // The view borrows the vector's storage, so the vector must outlive the view.
  return {v.data(), static_cast<int64_t>(v.size())};
}
inline vector_view<const double> vec(const std::vector<double>& v) {
  return {v.data(), static_cast<int64_t>(v.size())};
}
// Column-major rows x cols.
template <class T>
matrix_view<const T> mat(const std::vector<T>& v, int64_t rows, int64_t cols) {
  return {v.data(), rows, cols};
}

inline dynamic_array<str_elem, 1> names(const std::vector<std::string>& v) {
  dynamic_array<str_elem, 1> a(8);
  error_type err;
  if (dynamic_allocation::str1_alloc(a, static_cast<int32_t>(v.size()), err) != 0)
    ADD_FAILURE() << "allocation";
  // Elements are set by 1-based index.
  for (size_t i = 0; i < v.size(); ++i) a.set(v[i], static_cast<int64_t>(i + 1));
  return a;
}

inline dynamic_array<str_elem, 2> table(int64_t rows, int64_t cols, const std::string& stem) {
  dynamic_array<str_elem, 2> a(8);
  error_type err;
  if (dynamic_allocation::str2_alloc(a, static_cast<int32_t>(rows), static_cast<int32_t>(cols), err) != 0)
    ADD_FAILURE() << "allocation";
  // Fills column by column with stem, row and column digits run together, e.g. stem "x" puts "x21"
  // at row 2, column 1.
  for (int64_t c = 1; c <= cols; ++c)
    for (int64_t r = 1; r <= rows; ++r) a.set(stem + std::to_string(r) + std::to_string(c), r, c);
  return a;
}

inline std::vector<std::string> list_of(const dynamic_array<str_elem, 1>& a) {
  std::vector<std::string> v;
  // Runs from lbound to ubound, so the whole array is listed whatever its lower bound.
  for (int64_t i = a.lbound(1); i <= a.ubound(1); ++i) v.emplace_back(a.get(i));
  return v;
}

// One refusal: a fixture broken in one way, the routine that refuses, and the whole trace.
struct refusal_case {
  std::string name;
  std::function<void(dataset::dataset_type&, error_type&)> setup;
  std::function<int32_t(dataset::dataset_type&, error_type&)> call;
  std::vector<std::string> lines;
};

// Every field of the record as text, to show that a refused call changed nothing.
inline std::string snapshot(const dataset::dataset_type& d) {
  std::string s;
  // A comma follows every value, so neighbouring numbers stay apart in the text.
  auto add = [&](long long v) { s += std::to_string(v) + ","; };
  for (long long v : {(long long)d.is_null.value, (long long)d.nkase, (long long)d.nci, (long long)d.ni,
                      (long long)d.nt, (long long)d.nrcmax, (long long)d.nrsmax, (long long)d.ncov,
                      (long long)d.ncov_delta, (long long)d.ncov_tau, (long long)d.nstr,
                      (long long)d.nclusters, (long long)d.freq_specified.value,
                      (long long)d.weight_specified.value, (long long)d.nstr_specified.value,
                      (long long)d.cluster_specified.value})
    add(v);
  auto ints = [&](const auto& a) {
    // The leading "[" or "-" marks whether the array is allocated, so an unallocated array and an
    // allocated empty one give different text.
    s += a.allocated() ? "[" : "-";
    for (int64_t k = 0; k < a.size(); ++k) add(a.data()[k]);
  };
  auto reals = [&](const auto& a) {
    s += a.allocated() ? "[" : "-";
    for (int64_t k = 0; k < a.size(); ++k) s += std::to_string(a.data()[k]) + ",";
  };
  auto texts = [&](const auto& a) {
    s += a.allocated() ? "[" : "-";
    // Copies size times element length raw bytes, padding included; a null data pointer
    // contributes nothing.
    s += std::string(a.data() ? a.data() : "", static_cast<size_t>(a.size() * a.elem_len()));
  };
  ints(d.nrc); ints(d.nrs); ints(d.y); ints(d.strata); ints(d.clusters);
  ints(d.clustercounts_kases); reals(d.freq); reals(d.weight); reals(d.cov);
  reals(d.clustercounts_subjects); texts(d.citem_names); texts(d.sitem_names);
  texts(d.citem_levels); texts(d.sitem_levels); texts(d.cov_names); texts(d.strata_levels);
  // Takes exactly 8 characters of strata_name, trailing padding included.
  s += std::string(d.strata_name.data(), 8);
  return s;
}

// Runs one refusal: -1, the whole trace, and the record exactly as before.
inline void expect_refusal(const refusal_case& c) {
  dataset::dataset_type d;
  error_type err;
  // The setup must leave no error, or the trace checked below would also hold the setup's
  // messages.
  c.setup(d, err);
  ASSERT_EQ(get_error_status(err), 0);
  const std::string before = snapshot(d);
  // The refused call must return -1, set status -1, leave exactly the listed trace, and leave
  // every field as the snapshot saw it.
  EXPECT_EQ(c.call(d, err), -1);
  EXPECT_EQ(get_error_status(err), -1);
  EXPECT_EQ(trace(err), join(c.lines));
  EXPECT_EQ(snapshot(d), before);
}

// Lets gtest print a case by its name rather than its raw bytes.
inline void PrintTo(const refusal_case& c, std::ostream* os) { *os << c.name; }

// Serves as the name generator of parameterized suites, so each case name must be a valid test
// name and unique in its suite.
inline std::string case_name(const ::testing::TestParamInfo<refusal_case>& info) {
  return info.param.name;
}

// Shapes a record with citem counts (and optionally sitems, times) and loads y.
inline void shape(dataset::dataset_type& d, const std::vector<int32_t>& nrc,
                  const std::vector<int32_t>& nrs = {}, int32_t nt = 1) {
  // A failed ASSERT returns only from this void helper, so the caller carries on after it.
  error_type err;
  ASSERT_EQ(dataset::put_nt(nt, d, err), 0);
  // put_nrc runs when citem counts are given or when no sitem counts are, so shape(d, {}) still
  // calls it with an empty vector, while sitems alone skip it.
  if (!nrc.empty() || nrs.empty()) {
    ASSERT_EQ(dataset::put_nrc(vec(nrc), d, err), 0);
  }
  if (!nrs.empty()) {
    ASSERT_EQ(dataset::put_nrs(vec(nrs), d, err), 0);
  }
}

// A record with two binary citems and `nkase` cases answering 1.
inline void loaded(dataset::dataset_type& d, int32_t nkase) {
  shape(d, {2, 2});
  error_type err;
  // y has nkase rows and 2 columns, column-major, all ones; e.g. nkase 3 gives six ones.
  const std::vector<int32_t> y(static_cast<size_t>(nkase) * 2, 1);
  ASSERT_EQ(dataset::put_y(mat(y, nkase, 2), d, err), 0);
}

}  // namespace zoq::testing_records
