// Restriction codes, whole and by item, and the equal-across settings of the item-response
// probabilities.
#include "core/model/param_restrict.h"

#include "core/model/param_families.h"

namespace zoq::param {

namespace {

// The codes of a slice go into a field that a failed allocation may have left absent: it is
// first recreated with every code free.
template <int R>
int32_t ensure_codes(dynamic_array<int32_t, R>& field,
                     const std::type_identity_t<std::array<int64_t, R>>& ub, error_type& err,
                     std::string_view routine, std::string_view name) {
  // An existing field is left as it is, so earlier slices survive. Only an absent field is
  // created, and fill(1) marks every code free. For example, a first put_rho_restrictions2 for
  // citem 2 on an absent field leaves every other item and stratum at 1.
  if (field.allocated()) return 0;
  if (allocate_named(field, ub, err, set_object(routine, name)) != 0) return -1;
  field.fill(1);
  return 0;
}

}  // namespace

// ---- Whole arrays -----------------------------------------------------------------------------

int32_t put_gamma_restrictions(const array_view<const int32_t, 2>& x, param_type& p,
                               error_type& err) {
  // No prerequisite array is checked here. Only the shape of the set and of x are checked before
  // the values are scanned.
  constexpr std::string_view r = "put_gamma_restrictions";
  if (refuse_unshaped(p, err, r)) return -1;
  if (refuse_gamma_shape(err, r, "gamma_restrictions", x, p)) return -1;
  // Groups form the outer loop and classes the inner one. The first negative code found in
  // column-major order is the one reported, as row c (class) and column g (group).
  for (int32_t g = 1; g <= p.nstr; ++g) {
    for (int32_t c = 1; c <= p.nc; ++c) {
      if (x(c, g) < 0) {
        return report_error(err, location(r, kModule),
                            {"The item in row " + w4(c) + ", column " + w4(g),
                             "in the gamma_restrictions array is negative."});
      }
    }
  }
  // The stored copy takes the extents (nc, nstr). The codes are kept as given, zeros and equality
  // labels included.
  return store_copy(p.gamma_restrictions, x, {p.nc, p.nstr}, err,
                    set_object(r, "gamma_restrictions"));
}

int32_t put_rho_restrictions(const array_view<const int32_t, 4>& x, param_type& p,
                             error_type& err) {
  constexpr std::string_view r = "put_rho_restrictions";
  if (refuse_unshaped(p, err, r)) return -1;
  // rho is the prerequisite: its codes are refused until the rho array has been allocated, for
  // example by run_random_rho_startvals.
  if (!p.rho.allocated()) {
    report_missing_array(err, r, "rho");
    return -1;
  }
  // rho_rules(p) gives the required extent of each dimension. The same rules both check x and size
  // the stored copy.
  const auto rules = rho_rules(p);
  if (refuse_dimensions(err, r, "rho_restrictions", x, rules, "rho restrictions")) return -1;
  // The most negative code is reported, at its first position in storage order.
  int32_t lowest = 0;
  int32_t at[4] = {};
  // j varies fastest, which matches storage order. Because the test is a strict <, a tie keeps the
  // earlier position. For example, with -1 at (2,1,1,1) and -3 at (1,2,1,1), the report is -3 at
  // (1,2,1,1).
  for (int32_t g = 1; g <= p.nstr; ++g)
    for (int32_t k = 1; k <= p.nrcmax; ++k)
      for (int32_t c = 1; c <= p.nc; ++c)
        for (int32_t j = 1; j <= p.nci; ++j)
          if (x(j, c, k, g) < lowest) {
            lowest = x(j, c, k, g);
            at[0] = j, at[1] = c, at[2] = k, at[3] = g;
          }
  // lowest starts at 0, so it moves only for a negative code. When none is found, at[] stays all
  // zero and is never printed.
  if (lowest < 0) {
    return report_error(err, location(r, kModule),
                        {"The following element in rho_restrictions was negative:",
                         "( " + w3(at[0]) + ", " + w3(at[1]) + ", " + w3(at[2]) + ", " + w3(at[3]) +
                             " ) = " + w12(lowest)});
  }
  return store_copy(p.rho_restrictions, x, required_extents(rules), err,
                    set_object(r, "rho_restrictions"));
}

int32_t put_delta_restrictions(const array_view<const int32_t, 3>& x, param_type& p,
                               error_type& err) {
  constexpr std::string_view r = "put_delta_restrictions";
  if (refuse_unshaped(p, err, r)) return -1;
  // Unlike gamma and rho, delta codes are stored without any value scan and without a prerequisite
  // array.
  const auto rules = delta_rules(p);
  if (refuse_dimensions(err, r, "delta_restrictions", x, rules)) return -1;
  return store_copy(p.delta_restrictions, x, required_extents(rules), err,
                    set_object(r, "delta_restrictions"));
}

int32_t put_tau_restrictions(const array_view<const int32_t, 5>& x, param_type& p,
                             error_type& err) {
  constexpr std::string_view r = "put_tau_restrictions";
  if (refuse_unshaped(p, err, r)) return -1;
  // tau codes, like delta codes, need only a shaped set and matching extents.
  const auto rules = tau_rules(p);
  if (refuse_dimensions(err, r, "tau_restrictions", x, rules)) return -1;
  return store_copy(p.tau_restrictions, x, required_extents(rules), err,
                    set_object(r, "tau_restrictions"));
}

int32_t put_big_rho_restrictions(const array_view<const int32_t, 6>& x, param_type& p,
                                 error_type& err) {
  constexpr std::string_view r = "put_big_rho_restrictions";
  if (refuse_unshaped(p, err, r)) return -1;
  // big_rho must exist, just as rho must for its codes, before the whole big_rho code array is
  // accepted.
  if (!p.big_rho.allocated()) {
    report_missing_array(err, r, "big_rho");
    return -1;
  }
  const auto rules = big_rho_rules(p);
  if (refuse_dimensions(err, r, "big_rho_restrictions", x, rules)) return -1;
  return store_copy(p.big_rho_restrictions, x, required_extents(rules), err,
                    set_object(r, "big_rho_restrictions"));
}

// These are the two message lines that get_field reports when a field is absent. The wording of
// the second line differs between fields.
constexpr std::string_view kBeenSpecified = "been specified in the parameter set provided.";
constexpr std::string_view kRhoCodesAbsent = "The rho_restrictions array has not yet been";
constexpr std::string_view kBigRhoCodesAbsent = "The big_rho_restrictions array has not yet";

int32_t get_gamma_restrictions(dynamic_array<int32_t, 2>& x, const param_type& p,
                               error_type& err) {
  // get_field refuses an absent field. Otherwise it reallocates x to the stored extents and copies
  // the codes into it.
  return get_field(x, p.gamma_restrictions, err, "get_gamma_restrictions", "gamma_restrictions",
                   "The gamma_restrictions array has not yet", kBeenSpecified);
}

int32_t get_rho_restrictions(dynamic_array<int32_t, 4>& x, const param_type& p, error_type& err) {
  return get_field(x, p.rho_restrictions, err, "get_rho_restrictions", "rho_restrictions",
                   kRhoCodesAbsent, kNotYetBeen);
}

int32_t get_delta_restrictions(dynamic_array<int32_t, 3>& x, const param_type& p,
                               error_type& err) {
  return get_field(x, p.delta_restrictions, err, "get_delta_restrictions", "delta_restrictions",
                   "The delta_restrictions array has not yet been specified", kNotInSet);
}

int32_t get_tau_restrictions(dynamic_array<int32_t, 5>& x, const param_type& p, error_type& err) {
  return get_field(x, p.tau_restrictions, err, "get_tau_restrictions", "tau_restrictions",
                   "The tau_restrictions array has not yet been specified", kNotInSet);
}

int32_t get_big_rho_restrictions(dynamic_array<int32_t, 6>& x, const param_type& p,
                                 error_type& err) {
  return get_field(x, p.big_rho_restrictions, err, "get_big_rho_restrictions",
                   "big_rho_restrictions", kBigRhoCodesAbsent, kBeenSpecified);
}

// ---- The codes of one item --------------------------------------------------------------------

int32_t put_rho_restrictions2(matrix_view<const int32_t> x, param_type& p, error_type& err,
                              int32_t citem, int32_t stratum) {
  constexpr std::string_view r = "put_rho_restrictions2";
  if (refuse_unshaped(p, err, r)) return -1;
  if (!p.rho.allocated()) {
    report_missing_array(err, r, "rho");
    return -1;
  }
  // This view carries no data. It exists only so that the matrix's rows and columns go through the
  // same extent check as the whole arrays.
  const array_view<const int32_t, 2> shape(nullptr, {x.rows(), x.cols()});
  // Rows must equal nc and columns must equal nrcmax, checked in that order.
  if (refuse_dimensions(err, r, "rho_restrictions2", shape,
                        {{{p.nc, "This must be equal to NC = "},
                          {p.nrcmax, "This must be equal to nrcmax = "}}}))
    return -1;
  // Index arguments are checked only after the extents, following the order the header gives for
  // setters.
  if (refuse_index(err, r, kArgCitem, citem, p.nci)) return -1;
  if (refuse_index(err, r, kArgStratum, stratum, p.nstr)) return -1;
  // The field is created only after every check has passed, so a refused call allocates nothing.
  if (ensure_codes(p.rho_restrictions, {p.nci, p.nc, p.nrcmax, p.nstr}, err, r,
                   "rho_restrictions") != 0)
    return -1;
  // Only the slice (citem, :, :, stratum) is overwritten. Codes of other items and strata keep
  // their values.
  for (int32_t k = 1; k <= p.nrcmax; ++k)
    for (int32_t c = 1; c <= p.nc; ++c) p.rho_restrictions(citem, c, k, stratum) = x(c, k);
  return 0;
}

int32_t get_rho_restrictions2(dynamic_array<int32_t, 2>& x, const param_type& p, error_type& err,
                              int32_t citem, int32_t stratum) {
  constexpr std::string_view r = "get_rho_restrictions2";
  // Getters skip the shape check. An absent field is refused before the indices are looked at.
  if (!p.rho_restrictions.allocated()) {
    return report_error(err, location(r, kModule), {kRhoCodesAbsent, kNotYetBeen});
  }
  if (refuse_index(err, r, kArgCitem, citem, p.nci)) return -1;
  if (refuse_index(err, r, kArgStratum, stratum, p.nstr)) return -1;
  // x is reallocated to nc x nrcmax whatever it held before.
  if (allocate_named(x, {p.nc, p.nrcmax}, err, "get_rho_restrictions2: rho_restrictions2") != 0)
    return -1;
  for (int32_t k = 1; k <= p.nrcmax; ++k)
    for (int32_t c = 1; c <= p.nc; ++c) x(c, k) = p.rho_restrictions(citem, c, k, stratum);
  return 0;
}

namespace {

// The index arguments of a big_rho slice, in argument order.
bool refuse_big_rho_slice(const param_type& p, error_type& err, std::string_view r,
                          int32_t sitem, int32_t time, int32_t clss, int32_t stratum) {
  // Because || short-circuits, only the first bad index is reported, taken in argument order:
  // sitem, time, clss, stratum.
  return refuse_index(err, r, kArgSitem, sitem, p.ni) ||
         refuse_index(err, r, kArgTime, time, p.nt) ||
         refuse_index(err, r, kArgClss, clss, p.nc) ||
         refuse_index(err, r, kArgStratum, stratum, p.nstr);
}

}  // namespace

int32_t put_big_rho_restrictions2(matrix_view<const int32_t> x, param_type& p, error_type& err,
                                  int32_t sitem, int32_t time, int32_t clss, int32_t stratum) {
  constexpr std::string_view r = "put_big_rho_restrictions2";
  if (refuse_unshaped(p, err, r)) return -1;
  // Rows must equal NS and columns must equal nrsmax.
  if (refuse_rows_cols(err, r, "big_rho_restrictions2", x.rows(), x.cols(), p.ns, "NS",
                       p.nrsmax, "nrsmax"))
    return -1;
  if (refuse_big_rho_slice(p, err, r, sitem, time, clss, stratum)) return -1;
  // On first use the six-dimensional field gets the full extents (ni, ns, nrsmax, nt, nc, nstr),
  // with every code set to 1.
  if (ensure_codes(p.big_rho_restrictions, {p.ni, p.ns, p.nrsmax, p.nt, p.nc, p.nstr}, err, r,
                   "big_rho_restrictions") != 0)
    return -1;
  // x(s, k) goes to big_rho_restrictions(sitem, s, k, time, clss, stratum). All other slices are
  // unchanged.
  for (int32_t k = 1; k <= p.nrsmax; ++k)
    for (int32_t s = 1; s <= p.ns; ++s)
      p.big_rho_restrictions(sitem, s, k, time, clss, stratum) = x(s, k);
  return 0;
}

int32_t get_big_rho_restrictions2(dynamic_array<int32_t, 2>& x, const param_type& p,
                                  error_type& err, int32_t sitem, int32_t time, int32_t clss,
                                  int32_t stratum) {
  constexpr std::string_view r = "get_big_rho_restrictions2";
  // As with the rho slice, an absent field is refused before the indices are checked.
  if (!p.big_rho_restrictions.allocated()) {
    return report_error(err, location(r, kModule), {kBigRhoCodesAbsent, kBeenSpecified});
  }
  if (refuse_big_rho_slice(p, err, r, sitem, time, clss, stratum)) return -1;
  // x is reshaped to ns x nrsmax.
  if (allocate_named(x, {p.ns, p.nrsmax}, err, "get_big_rho_restrictions2: big_rho_restrictions2") !=
      0)
    return -1;
  for (int32_t k = 1; k <= p.nrsmax; ++k)
    for (int32_t s = 1; s <= p.ns; ++s) x(s, k) = p.big_rho_restrictions(sitem, s, k, time, clss, stratum);
  return 0;
}

// ---- Equal-across settings --------------------------------------------------------------------

namespace {

// The shape is checked first and the prerequisite array second. The field is written only when
// both checks pass, so a refused put leaves the old setting.
int32_t put_setting(logical value, logical& field, const param_type& p,
                    bool has_array, std::string_view array_name, error_type& err,
                    std::string_view r) {
  if (refuse_unshaped(p, err, r)) return -1;
  if (!has_array) {
    report_missing_array(err, r, array_name);
    return -1;
  }
  field = value;
  return 0;
}

}  // namespace

// The strata setting of rho is accepted only once rho has been allocated.
int32_t put_rho_equal_across_strata(logical value, param_type& p, error_type& err) {
  return put_setting(value, p.rho_equal_across_strata, p, p.rho.allocated(), "rho", err,
                     "put_rho_equal_across_strata");
}
// All three big_rho settings depend on big_rho being allocated. They differ only in which logical
// they set.
int32_t put_big_rho_equal_across_strata(logical value, param_type& p, error_type& err) {
  return put_setting(value, p.big_rho_equal_across_strata, p, p.big_rho.allocated(), "big_rho",
                     err, "put_big_rho_equal_across_strata");
}
int32_t put_big_rho_equal_across_time(logical value, param_type& p, error_type& err) {
  return put_setting(value, p.big_rho_equal_across_time, p, p.big_rho.allocated(), "big_rho",
                     err, "put_big_rho_equal_across_time");
}
int32_t put_big_rho_equal_across_class(logical value, param_type& p, error_type& err) {
  return put_setting(value, p.big_rho_equal_across_class, p, p.big_rho.allocated(), "big_rho",
                     err, "put_big_rho_equal_across_class");
}

// Scalar getters do no checks and leave err untouched. They return the stored value even for an
// unshaped set.
int32_t get_rho_equal_across_strata(logical& value, const param_type& p, error_type&) {
  value = p.rho_equal_across_strata;
  return 0;
}
// This returns big_rho_equal_across_strata exactly as last stored by its put.
int32_t get_big_rho_equal_across_strata(logical& value, const param_type& p, error_type&) {
  value = p.big_rho_equal_across_strata;
  return 0;
}
// This returns big_rho_equal_across_time as stored. It always succeeds.
int32_t get_big_rho_equal_across_time(logical& value, const param_type& p, error_type&) {
  value = p.big_rho_equal_across_time;
  return 0;
}
// This returns big_rho_equal_across_class as stored. It always returns 0.
int32_t get_big_rho_equal_across_class(logical& value, const param_type& p, error_type&) {
  value = p.big_rho_equal_across_class;
  return 0;
}

}  // namespace zoq::param
