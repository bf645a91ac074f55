// Fixtures shared by the tests of the settings of a parameter set: shaped sets, caller arrays
// as flat column-major vectors, a snapshot of every setting, and a runner for refusal tables.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "core/model/param.h"
#include "core/model/param_restrict.h"
#include "core/storage/allocation.h"

namespace zoq::param::settings_testing {

namespace dynamic_allocation = zoq::dynamic_allocation;

inline std::string msg(const error_type& err) { return get_error_message(err, "UNIX"); }

// printf's own field formatting, as an independent check of the number fields.
inline std::string fw(long long v, int w) {
  char b[64];
  std::snprintf(b, sizeof b, "%*lld", w, v);
  return b;
}
inline std::string ff(double v) {
  char b[64];
  std::snprintf(b, sizeof b, "%18.10f", v);
  return b;
}

// (nci, ni, nt, ncov, ncov_delta, ncov_tau, nstr, nc, ns, nrc..., nrs...)
inline param_type shaped(std::vector<int32_t> dims) {
  param_type p;
  error_type err;
  EXPECT_EQ(put_dims(dims, p, err), 0) << msg(err);
  return p;
}
// Both sides: class items with 3 and 2 categories, status items with 2 and 4, three times,
// two groups, two classes, three statuses.
inline param_type both_sides() { return shaped({2, 2, 3, 1, 1, 1, 2, 2, 3, 3, 2, 2, 4}); }
// Class items only (nci = 2, ni = 0) and status items only (nci = 0, ni = 2).
inline param_type class_side() { return shaped({2, 0, 1, 0, 0, 0, 2, 3, 0, 3, 2}); }
inline param_type status_side() { return shaped({0, 2, 3, 0, 0, 0, 2, 2, 3, 2, 4}); }
inline param_type unshaped_set() {
  param_type p = both_sides();
  error_type err;
  EXPECT_EQ(nullify_param(p, err), 0);
  return p;
}

// A caller's array: flat column-major values with their extents.
template <class T, int R>
struct host_array {
  std::array<int64_t, R> ext;
  std::vector<T> v;
  explicit host_array(std::array<int64_t, R> e, T fill = T{}) : ext(e) {
    int64_t n = 1;
    for (auto x : e) n *= x < 0 ? 0 : x;
    v.assign(static_cast<size_t>(n), fill);
  }
  array_view<const T, R> view() const { return array_view<const T, R>(v.data(), ext); }
  operator array_view<const T, R>() const { return view(); }
  // 1-based element in column-major order.
  template <class... I>
  T& operator()(I... idx) {
    const int64_t ix[R] = {static_cast<int64_t>(idx)...};
    int64_t off = 0, st = 1;
    for (int k = 0; k < R; ++k) {
      off += (ix[k] - 1) * st;
      st *= ext[k];
    }
    return v[static_cast<size_t>(off)];
  }
};
template <int R>
using codes = host_array<int32_t, R>;
template <int R>
using reals = host_array<double, R>;

template <class T, int R>
std::vector<int64_t> extents(const dynamic_array<T, R>& a) {
  std::vector<int64_t> e;
  for (int k = 1; k <= R; ++k) e.push_back(a.extent(k));
  return e;
}
template <class T, int R>
std::vector<T> values(const dynamic_array<T, R>& a) {
  if (!a.allocated()) return {};
  return {a.data(), a.data() + a.size()};
}

// Every setting of the set as text, to show that a refused call changed nothing.
inline std::string snapshot(const param_type& p) {
  std::string s;
  auto add = [&](const auto& a) {
    if (!a.allocated()) {
      s += "-|";
      return;
    }
    for (int k = 1; k <= static_cast<int>(extents(a).size()); ++k) s += std::to_string(a.extent(k)) + "x";
    for (int64_t e = 0; e < a.size(); ++e) s += std::to_string(a.data()[e]) + ",";
    s += "|";
  };
  for (long long v : {(long long)p.is_null.value, (long long)p.rho_equal_across_strata.value,
                      (long long)p.big_rho_equal_across_strata.value,
                      (long long)p.big_rho_equal_across_time.value,
                      (long long)p.big_rho_equal_across_class.value, (long long)p.baseline_gamma,
                      (long long)p.baseline_delta, (long long)p.binary_gamma,
                      (long long)p.binary_delta, (long long)p.gamma_is_binary.value,
                      (long long)p.delta_is_binary.value, (long long)p.tau_is_binary.value,
                      (long long)p.gamma_prior_specified.value,
                      (long long)p.delta_prior_specified.value,
                      (long long)p.tau_prior_specified.value,
                      (long long)p.rho_prior_specified.value,
                      (long long)p.big_rho_prior_specified.value,
                      (long long)p.beta_stabilizing_prior_specified.value,
                      (long long)p.delta_beta_stabilizing_prior_specified.value,
                      (long long)p.tau_beta_stabilizing_prior_specified.value})
    s += std::to_string(v) + ",";
  for (double d : {p.beta_stabilizing_prior_ess, p.delta_beta_stabilizing_prior_ess,
                   p.tau_beta_stabilizing_prior_ess})
    s += std::to_string(d) + ",";
  add(p.gamma_restrictions); add(p.rho_restrictions); add(p.delta_restrictions);
  add(p.tau_restrictions); add(p.big_rho_restrictions); add(p.baseline_tau); add(p.binary_tau);
  add(p.gamma_prior); add(p.delta_prior); add(p.tau_prior); add(p.rho_prior);
  add(p.big_rho_prior); add(p.gamma_prior_ess); add(p.delta_prior_ess); add(p.tau_prior_ess);
  add(p.rho_prior_ess); add(p.big_rho_prior_ess); add(p.beta_stabilizing_prior);
  add(p.delta_beta_stabilizing_prior); add(p.tau_beta_stabilizing_prior);
  return s;
}

inline const std::string kUnshaped =
    "The method could not be invoked because\nthe dimensions of the parameter set\n"
    "have not yet been specified.";

// One refusal: the set it runs on, the call, its routine and the lines before the location.
struct refusal {
  const char* name;
  std::function<param_type()> set;
  const char* routine;
  std::function<int32_t(param_type&, error_type&)> call;
  std::string lines;
};

// Runs one refusal: -1, the whole trace, and the set exactly as before.
inline void expect_refusal(const refusal& c) {
  SCOPED_TRACE(c.name);
  param_type p = c.set();
  const std::string before = snapshot(p);
  error_type err;
  EXPECT_EQ(c.call(p, err), -1);
  EXPECT_EQ(get_error_status(err), -1);
  EXPECT_EQ(msg(err), c.lines + "\nOCCURRED IN: " + c.routine + " in MOD param");
  EXPECT_EQ(snapshot(p), before);
}

// The trace of a failed allocation or release of the named routine.
inline std::string alloc_failure(const std::string& object, const char* alloc_routine) {
  return "Unable to allocate memory for object\n" + object + "\nOCCURRED IN: " + alloc_routine +
         " in MOD dynamic_allocation";
}

}  // namespace zoq::param::settings_testing
