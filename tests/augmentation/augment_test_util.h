// Helpers shared by the data-augmentation tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/errors/error.h"
#include "core/augmentation/augment.h"
#include "core/estimation/workspace/workspace.h"
#include "core/estimation/workspace/restrictions.h"
#include "core/numerics/random_generator.h"
#include "core/storage/allocation.h"
#include "core/storage/dynamic_array.h"

namespace zoq::estimation::augment_test {

namespace da = zoq::dynamic_allocation;
namespace rg = zoq::random_generator;

inline std::string message(const error_type& err) { return get_error_message(err, "UNIX"); }

template <class T, int R>
void fill(dynamic_array<T, R>& a, const std::vector<T>& v) {
  ASSERT_EQ(a.size(), static_cast<int64_t>(v.size()));
  std::copy(v.begin(), v.end(), a.data());
}

// A fresh workspace, data-augmentation workspace and error record for each test.
class workspaces : public ::testing::Test {
 protected:
  mlworkspace w;
  daworkspace dw;
  error_type err;
};

// Cases with their groups (1-based); every group's case list in case order.
inline void cases(mlworkspace& w, int32_t nstr, const std::vector<int32_t>& group) {
  error_type err;
  w.nkase = static_cast<int32_t>(group.size());
  w.nstr = nstr;
  w.max_kase_by_str = w.nkase;
  ASSERT_EQ(da::int1_alloc(w.nkase_by_str, nstr, err), 0);
  ASSERT_EQ(da::int2_alloc(w.kase_by_str, w.nkase, nstr, err), 0);
  w.nkase_by_str.fill(0);
  w.kase_by_str.fill(0);
  for (int32_t n = 1; n <= w.nkase; ++n) {
    const int32_t g = group[n - 1];
    w.kase_by_str(++w.nkase_by_str(g), g) = n;
  }
}

// The counts of a small model; those not given as a fresh workspace has them.
struct model_counts {
  int32_t nci = 0, ni = 0, nt = 1, nc = 0, ns = 0, nrcmax = 0, nrsmax = 0;
};

inline void set_counts(mlworkspace& w, const model_counts& k) {
  w.nci = k.nci;
  w.ni = k.ni;
  w.nt = k.nt;
  w.nc = k.nc;
  w.ns = k.ns;
  w.nrcmax = k.nrcmax;
  w.nrsmax = k.nrsmax;
}

// A class-prevalence family of `nc` classes over the cases' groups, with restriction codes,
// start values (new and old) and each case's imputed class.
struct gamma_cases {
  int32_t nc, nstr;
  std::vector<int32_t> group, cls, codes;
  std::vector<double> start;
};

inline void gamma_family(mlworkspace& w, daworkspace& dw, const gamma_cases& k) {
  const int32_t nc = k.nc, nstr = k.nstr;
  error_type err;
  cases(w, nstr, k.group);
  w.nc = nc;
  EXPECT_EQ(da::int2_alloc(w.gamma_restrictions, nc, nstr, err), 0);
  for (auto* a : {&w.new_gamma, &w.old_gamma, &w.gamma_numerator})
    EXPECT_EQ(da::dbl2_alloc(*a, nc, nstr, err), 0);
  EXPECT_EQ(da::dbl1_alloc(w.gamma_denominator, nstr, err), 0);
  fill(w.gamma_restrictions, k.codes);
  fill(w.new_gamma, k.start);
  fill(w.old_gamma, k.start);
  EXPECT_EQ(get_info_from_gamma_restriction(w, err), 0) << message(err);
  EXPECT_EQ(da::int1_alloc(dw.imputed_cls, w.nkase, err), 0);
  fill(dw.imputed_cls, k.cls);
}

}  // namespace zoq::estimation::augment_test
