// Whole-array setters and getters of the probabilities and regression coefficients.
// Every check comes before the stored array is touched, so a refused put_ leaves the set as it
// was.
#include "core/model/param.h"
#include "core/model/param_checks.h"
#include "core/model/param_families.h"

namespace zoq::param {

// ---- gamma --------------------------------------------------------------------------------

int32_t put_gamma(const array_view<const double, 2>& x, param_type& p, error_type& err) {
  // The order matters. refuse_unshaped comes first, because the required extents come from the
  // counts and mean nothing on a null set. The gamma family check comes next. Only then does
  // store_copy touch p.gamma, using the extents derived from the counts.
  constexpr std::string_view r = "put_gamma";
  if (refuse_unshaped(p, err, r)) return -1;
  if (refuse_gamma_family(x, p, err, r)) return -1;
  return store_copy(p.gamma, x, {p.nc, p.nstr}, err, "put_gamma: param%gamma");
}

int32_t get_gamma(dynamic_array<double, 2>& x, const param_type& p, error_type& err) {
  // The strings give the routine name, the array name and a label, as in the other getters.
  return get_copy(x, p.gamma, err, "get_gamma", "gamma", "get_gamma: gamma");
}

// ---- rho ----------------------------------------------------------------------------------

int32_t put_rho(const array_view<const double, 4>& x, param_type& p, error_type& err) {
  constexpr std::string_view r = "put_rho";
  if (refuse_unshaped(p, err, r)) return -1;
  if (refuse_rho_family(x, p, err, r)) return -1;
  // The third extent is nrcmax, the largest category count over the class items. Example: items
  // with 2 and 4 categories give nrcmax 4, so every item gets 4 category slots.
  return store_copy(p.rho, x, {p.nci, p.nc, p.nrcmax, p.nstr}, err, "put_rho: param%rho");
}

int32_t get_rho(dynamic_array<double, 4>& x, const param_type& p, error_type& err) {
  return get_copy(x, p.rho, err, "get_rho", "rho", "get_rho: rho");
}

// ---- delta --------------------------------------------------------------------------------

int32_t put_delta(const array_view<const double, 3>& x, param_type& p, error_type& err) {
  constexpr std::string_view r = "put_delta";
  if (refuse_unshaped(p, err, r)) return -1;
  if (refuse_delta_family(x, p, err, r)) return -1;
  return store_copy(p.delta, x, {p.ns, p.nc, p.nstr}, err, "put_delta: param%delta");
}

int32_t get_delta(dynamic_array<double, 3>& x, const param_type& p, error_type& err) {
  return get_copy(x, p.delta, err, "get_delta", "delta", "get_delta: delta");
}

// ---- tau ----------------------------------------------------------------------------------

int32_t put_tau(const array_view<const double, 5>& x, param_type& p, error_type& err) {
  constexpr std::string_view r = "put_tau";
  if (refuse_unshaped(p, err, r)) return -1;
  // ntr is 64-bit and is used only for the stored extents. put_dims keeps nt at 1 or more, so ntr
  // is 0 or more. Example: nt 4 gives 3 transitions.
  const int64_t ntr = int64_t{p.nt} - 1;
  if (refuse_tau_family(x, p, err, r)) return -1;
  return store_copy(p.tau, x, {p.ns, p.ns, ntr, p.nc, p.nstr}, err, "put_tau: param%tau");
}

int32_t get_tau(dynamic_array<double, 5>& x, const param_type& p, error_type& err) {
  return get_copy(x, p.tau, err, "get_tau", "tau", "get_tau: tau");
}

// ---- big_rho ------------------------------------------------------------------------------

int32_t put_big_rho(const array_view<const double, 6>& x, param_type& p, error_type& err) {
  constexpr std::string_view r = "put_big_rho";
  if (refuse_unshaped(p, err, r)) return -1;
  if (refuse_big_rho_family(x, p, err, r)) return -1;
  // big_rho keeps a time extent of nt, not the nt - 1 used by tau.
  return store_copy(p.big_rho, x, {p.ni, p.ns, p.nrsmax, p.nt, p.nc, p.nstr}, err,
                    "put_big_rho: param%big_rho");
}

int32_t get_big_rho(dynamic_array<double, 6>& x, const param_type& p, error_type& err) {
  return get_copy(x, p.big_rho, err, "get_big_rho", "big_rho", "get_big_rho: big_rho");
}

// ---- Regression coefficients: any value is accepted ---------------------------------------

int32_t put_beta(const array_view<const double, 3>& x, param_type& p, error_type& err) {
  constexpr std::string_view r = "put_beta";
  if (refuse_unshaped(p, err, r)) return -1;
  // The coefficient arrays get only extent tests, with no value test. rows includes the intercept,
  // so ncov 2 needs 3 rows. refuse_extents reports only the first extent that differs.
  const int64_t rows = int64_t{p.ncov} + 1;
  if (refuse_extents(err, r, "beta", {x.extent(1), x.extent(2), x.extent(3)},
                     {{rows, "This must be equal to NCOV + 1 = "},
                      {p.nc, "This must be equal to NC = "},
                      {p.nstr, "This must be equal to NSTR = "}}))
    return -1;
  return store_copy(p.beta, x, {rows, p.nc, p.nstr}, err, "put_beta: param%beta");
}

int32_t get_beta(dynamic_array<double, 3>& x, const param_type& p, error_type& err) {
  return get_copy(x, p.beta, err, "get_beta", "beta", "get_beta: beta");
}

int32_t put_delta_beta(const array_view<const double, 4>& x, param_type& p, error_type& err) {
  constexpr std::string_view r = "put_delta_beta";
  if (refuse_unshaped(p, err, r)) return -1;
  const int64_t rows = int64_t{p.ncov_delta} + 1;
  if (refuse_extents(err, r, "delta_beta", {x.extent(1), x.extent(2), x.extent(3), x.extent(4)},
                     {{rows, "This must be equal to ncov_delta + 1 = "},
                      {p.ns, "This must be equal to NS = "},
                      {p.nc, "This must be equal to NC = "},
                      {p.nstr, "This must be equal to NSTR = "}}))
    return -1;
  return store_copy(p.delta_beta, x, {rows, p.ns, p.nc, p.nstr}, err,
                    "put_delta_beta: param%delta_beta");
}

int32_t get_delta_beta(dynamic_array<double, 4>& x, const param_type& p, error_type& err) {
  return get_copy(x, p.delta_beta, err, "get_delta_beta", "delta_beta", "get_delta_beta: delta_beta");
}

int32_t put_tau_beta(const array_view<const double, 6>& x, param_type& p, error_type& err) {
  constexpr std::string_view r = "put_tau_beta";
  if (refuse_unshaped(p, err, r)) return -1;
  // ns appears twice, once for the later status and once for the earlier one. With nt 1, ntr is 0,
  // and only an array whose fourth extent is 0 is accepted.
  const int64_t rows = int64_t{p.ncov_tau} + 1;
  const int64_t ntr = int64_t{p.nt} - 1;
  if (refuse_extents(
          err, r, "tau_beta",
          {x.extent(1), x.extent(2), x.extent(3), x.extent(4), x.extent(5), x.extent(6)},
          {{rows, "This must be equal to ncov_tau + 1 = "},
           {p.ns, "This must be equal to NS = "},
           {p.ns, "This must be equal to NS = "},
           {ntr, "This must be equal to NT - 1 = "},
           {p.nc, "This must be equal to NC = "},
           {p.nstr, "This must be equal to NSTR = "}}))
    return -1;
  return store_copy(p.tau_beta, x, {rows, p.ns, p.ns, ntr, p.nc, p.nstr}, err,
                    "put_tau_beta: param%tau_beta");
}

int32_t get_tau_beta(dynamic_array<double, 6>& x, const param_type& p, error_type& err) {
  return get_copy(x, p.tau_beta, err, "get_tau_beta", "tau_beta", "get_tau_beta: tau_beta");
}

}  // namespace zoq::param
