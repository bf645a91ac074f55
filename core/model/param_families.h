// The five probability families seen from the routines that keep arrays of their shape beside
// them (restriction codes, priors, stabilizing priors): extents with the count words of the
// shape messages, and the distribution checks with each family's own lines.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/model/param.h"
#include "core/model/param_checks.h"

namespace zoq::param {

// Required extents of each family, dimension 1 first, with the word of its message.
inline std::array<extent_rule, 3> delta_rules(const param_type& p) {
  return {{{p.ns, "This must be equal to NS = "},
           {p.nc, "This must be equal to NC = "},
           {p.nstr, "This must be equal to NSTR = "}}};
}
inline std::array<extent_rule, 5> tau_rules(const param_type& p) {
  return {{{p.ns, "This must be equal to NS = "},
           {p.ns, "This must be equal to NS = "},
           {int64_t{p.nt} - 1, "This must be equal to NT-1 = "},
           {p.nc, "This must be equal to NC = "},
           {p.nstr, "This must be equal to NSTR = "}}};
}
inline std::array<extent_rule, 4> rho_rules(const param_type& p) {
  return {{{p.nci, "This must be equal to NCI = "},
           {p.nc, "This must be equal to NC = "},
           {p.nrcmax, "This must be equal to NRCMAX = "},
           {p.nstr, "This must be equal to NSTR = "}}};
}
inline std::array<extent_rule, 6> big_rho_rules(const param_type& p) {
  return {{{p.ni, "This must be equal to NI = "},
           {p.ns, "This must be equal to NS = "},
           {p.nrsmax, "This must be equal to NRSMAX = "},
           {p.nt, "This must be equal to NT = "},
           {p.nc, "This must be equal to NC = "},
           {p.nstr, "This must be equal to NSTR = "}}};
}

template <size_t R>
std::array<int64_t, R> required_extents(const std::array<extent_rule, R>& rules) {
  std::array<int64_t, R> ub;
  for (size_t k = 0; k < R; ++k) ub[k] = rules[k].required;
  return ub;
}

// "Dimension k of the <name> array is " for the first extent that differs. `last_name`, when
// given, names the array in the message of the last dimension instead.
template <class T, int R>
bool refuse_dimensions(error_type& err, std::string_view routine, std::string_view name,
                       const array_view<const T, R>& x,
                       const std::array<extent_rule, static_cast<size_t>(R)>& rules,
                       std::string_view last_name = {}) {
  for (int k = 0; k < R; ++k) {
    if (x.n[k] == rules[k].required) continue;
    const std::string_view nm = (k == R - 1 && !last_name.empty()) ? last_name : name;
    return refuse_extent(err, routine, x.n[k],
                         "Dimension " + std::to_string(k + 1) + " of the " + std::string(nm) +
                             " array is ",
                         rules[k]);
  }
  return false;
}

// Rank-2 arrays shaped like gamma: "The <name> array has" rows / columns.
template <class T>
bool refuse_gamma_shape(error_type& err, std::string_view routine, std::string_view name,
                        const array_view<const T, 2>& x, const param_type& p) {
  return refuse_rows_cols(err, routine, name, x.n[0], x.n[1], p.nc, "NC", p.nstr, "nstr");
}

// Shape then distributions (sum first, then the first negative cell) of an array of the
// family's shape, reported in the family's words whatever the array is. NaN and infinities fail
// the sum. rho is tested over each item's own categories only, big_rho over all nrsmax.
bool refuse_gamma_family(const array_view<const double, 2>& x, const param_type& p,
                         error_type& err, std::string_view routine);
bool refuse_delta_family(const array_view<const double, 3>& x, const param_type& p,
                         error_type& err, std::string_view routine);
bool refuse_tau_family(const array_view<const double, 5>& x, const param_type& p,
                       error_type& err, std::string_view routine);
bool refuse_rho_family(const array_view<const double, 4>& x, const param_type& p,
                       error_type& err, std::string_view routine);
bool refuse_big_rho_family(const array_view<const double, 6>& x, const param_type& p,
                           error_type& err, std::string_view routine);

// The absent-field lines of the getters break at different places from one field to the next.
inline constexpr std::string_view kNotYetBeen = "specified in the parameter set provided.";

// "<routine>: param%<field>", the object name of a setter's allocation.
inline std::string set_object(std::string_view routine, std::string_view field) {
  return std::string(routine) + ": param%" + std::string(field);
}

// A getter of a whole field: the two given lines when it is absent, else a copy in the
// caller's array allocated as "<routine>: <field>".
template <class T, int R>
int32_t get_field(dynamic_array<T, R>& out, const dynamic_array<T, R>& stored, error_type& err,
                  std::string_view routine, std::string_view field, std::string_view missing1,
                  std::string_view missing2) {
  if (!stored.allocated()) {
    return report_error(err, location(routine, kModule), {missing1, missing2});
  }
  return copy_out(out, stored, err, std::string(routine) + ": " + std::string(field));
}

}  // namespace zoq::param
