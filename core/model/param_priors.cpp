// Priors of the probabilities with their effective sample sizes, and the stabilizing priors of
// the three regressions. Each family is one row of a table; the routines are shared.
#include "core/errors/report.h"
#include "core/model/param_families.h"
#include "core/model/param_restrict.h"

namespace zoq::param {

namespace {

// Same signature as the refuse_*_family checks, so a table row can name the check of its family.
template <int R>
using values_check = bool (*)(const array_view<const double, R>&, const param_type&, error_type&,
                              std::string_view);
// Gives the required extents from the set's dimensions; the captureless lambdas of the rows below
// convert to this pointer.
template <int R>
using extents_of = std::array<int64_t, R> (*)(const param_type&);

// Joins up to three pieces: cat("put_", "tau", "_prior") gives "put_tau_prior".
std::string cat(std::string_view a, std::string_view b, std::string_view c = {}) {
  std::string s(a);
  s += b;
  s += c;
  return s;
}

// Visits the elements of a view in storage order until `stop` returns true.
template <int R, class Stop>
bool any_element(const array_view<const double, R>& x, Stop stop) {
  // Walks like copy_elements: idx counts with the first index fastest, and each offset is the sum
  // of index times stride. For n = {2, 3} the order is (0,0), (1,0), (0,1), and so on. An empty
  // view visits nothing and gives false.
  const int64_t total = x.size();
  std::array<int64_t, R> idx{};
  for (int64_t e = 0; e < total; ++e) {
    int64_t off = 0;
    for (int k = 0; k < R; ++k) off += idx[k] * x.s[k];
    // The first element for which stop holds ends the walk.
    if (stop(x.base[off])) return true;
    for (int k = 0; k < R; ++k) {
      if (++idx[k] < x.n[k]) break;
      idx[k] = 0;
    }
  }
  return false;
}

// ---- Priors of the probabilities ------------------------------------------------------------

template <int R, int RE>
struct prior_family {
  // Base of the routine names, field names and message lines, such as "rho".
  std::string_view name;
  // Member pointers into the set, which let one routine serve all five families.
  dynamic_array<double, R> param_type::*prior;
  dynamic_array<double, RE> param_type::*ess;
  logical param_type::*specified;
  // The family's shape and distribution check, run before anything is stored.
  values_check<R> refuse_values;
  extents_of<R> extents;
  // The ESS has the prior's extents without the dimension the distributions run over, one weight
  // per distribution. For gamma, delta and tau that is the first dimension; for rho and big_rho it
  // is the category dimension.
  extents_of<RE> ess_extents;
};

const prior_family<2, 1> kGammaPrior{
    "gamma", &param_type::gamma_prior, &param_type::gamma_prior_ess,
    &param_type::gamma_prior_specified, refuse_gamma_family,
    [](const param_type& p) { return std::array<int64_t, 2>{p.nc, p.nstr}; },
    [](const param_type& p) { return std::array<int64_t, 1>{p.nstr}; }};
const prior_family<3, 2> kDeltaPrior{
    "delta", &param_type::delta_prior, &param_type::delta_prior_ess,
    &param_type::delta_prior_specified, refuse_delta_family,
    [](const param_type& p) { return required_extents(delta_rules(p)); },
    [](const param_type& p) { return std::array<int64_t, 2>{p.nc, p.nstr}; }};
const prior_family<5, 4> kTauPrior{
    "tau", &param_type::tau_prior, &param_type::tau_prior_ess, &param_type::tau_prior_specified,
    refuse_tau_family, [](const param_type& p) { return required_extents(tau_rules(p)); },
    [](const param_type& p) {
      // Tau's extents without the destination dimension.
      return std::array<int64_t, 4>{p.ns, int64_t{p.nt} - 1, p.nc, p.nstr};
    }};
// Rho's ESS drops the third dimension, the categories, rather than the first.
const prior_family<4, 3> kRhoPrior{
    "rho", &param_type::rho_prior, &param_type::rho_prior_ess, &param_type::rho_prior_specified,
    refuse_rho_family, [](const param_type& p) { return required_extents(rho_rules(p)); },
    [](const param_type& p) { return std::array<int64_t, 3>{p.nci, p.nc, p.nstr}; }};
const prior_family<6, 5> kBigRhoPrior{
    "big_rho", &param_type::big_rho_prior, &param_type::big_rho_prior_ess,
    &param_type::big_rho_prior_specified, refuse_big_rho_family,
    [](const param_type& p) { return required_extents(big_rho_rules(p)); },
    [](const param_type& p) { return std::array<int64_t, 5>{p.ni, p.ns, p.nt, p.nc, p.nstr}; }};

// Stores the prior and a fresh ESS of ones; the flag is set only once both exist.
template <int R, int RE>
int32_t put_prior(const prior_family<R, RE>& f, const array_view<const double, R>& x,
                  param_type& p, error_type& err) {
  // For example "put_rho_prior", which names the refusals and, with ": param%rho_prior" appended,
  // the allocation.
  const std::string r = cat("put_", f.name, "_prior");
  // Nothing is stored unless both the shape guard and the family check pass.
  if (refuse_unshaped(p, err, r)) return -1;
  if (f.refuse_values(x, p, err, r)) return -1;
  // Uses the required extents, which the family check has just found equal to the view's.
  if (store_copy(p.*f.prior, x, f.extents(p), err, set_object(r, cat(f.name, "_prior"))) != 0)
    return -1;
  auto& ess = p.*f.ess;
  // The ESS is reallocated on every put, so an ESS given before this put is replaced: put the
  // prior first, then its ESS.
  if (allocate_named(ess, f.ess_extents(p), err, set_object(r, cat(f.name, "_prior_ess"))) != 0)
    return -1;
  // Ones are the weight of every distribution until put_X_prior_ess replaces them; gamma with NSTR
  // = 2 gets ESS (1.0, 1.0).
  ess.fill(1.0);
  // Reached only after both arrays are stored; a failure in either step returns before the flag is
  // touched.
  p.*f.specified = true;
  return 0;
}

// Extents first (code 301, whatever the state of the set), then the prior, then the values:
// negative and NaN weights are refused alike.
template <int R, int RE>
int32_t put_prior_ess(const prior_family<R, RE>& f, const array_view<const double, RE>& x,
                      param_type& p, error_type& err) {
  // For example "put_delta_prior_ess"; the extents check below comes before every other test.
  const std::string r = cat("put_", f.name, "_prior_ess");
  const std::array<int64_t, RE> ext = f.ess_extents(p);
  // Each extent is compared with what the set's current dimensions require; the first mismatch
  // reports code 301 with no message lines.
  for (int k = 0; k < RE; ++k) {
    if (x.n[k] != ext[k]) {
      return report_error(err, location(r, kModule), {}, kErrNonConformable);
    }
  }
  // An ESS without its prior is refused before anything is read or changed.
  if (!(p.*f.prior).allocated()) {
    return report_error(err, location(r, kModule),
                        {cat("The ", f.name, "_prior array must first be specified"),
                         cat("before specifying ", f.name, "_prior_ess.")});
  }
  // !(v >= 0) holds for negatives and NaN alike, while zero and positive infinity pass.
  if (any_element(x, [](double v) { return !(v >= 0.0); })) {
    return report_error(
        err, location(r, kModule),
        {cat("The ", f.name, "_prior_ess array contained one or more"), "negative numbers."});
  }
  auto& ess = p.*f.ess;
  // Only a failed allocation in put_X_prior leaves the prior without its ESS.
  if (!ess.allocated() &&
      allocate_named(ess, ext, err, set_object(r, cat(f.name, "_prior_ess"))) != 0)
    return -1;
  // Writes into the ESS already held, replacing the ones put_prior filled in.
  copy_elements(ess, x);
  return 0;
}

// When the prior is absent, reports "The <name>_prior array has not yet been specified" and
// kNotInSet. Otherwise copies it out as "get_<name>_prior: <name>_prior".
template <int R, int RE>
int32_t get_prior(const prior_family<R, RE>& f, dynamic_array<double, R>& x, const param_type& p,
                  error_type& err) {
  const std::string field = cat(f.name, "_prior");
  return get_field(x, p.*f.prior, err, cat("get_", field), field,
                   cat("The ", field, " array has not yet been specified"), kNotInSet);
}

template <int R, int RE>
int32_t get_prior_ess(const prior_family<R, RE>& f, dynamic_array<double, RE>& x,
                      const param_type& p, error_type& err) {
  // The ESS getters break their missing lines after "been" and end with kNotYetBeen.
  const std::string field = cat(f.name, "_prior_ess");
  return get_field(x, p.*f.ess, err, cat("get_", field), field,
                   cat("The ", field, " array has not yet been"), kNotYetBeen);
}

// ---- Stabilizing priors of the regressions --------------------------------------------------

template <int R>
struct stabilizing_family {
  std::string_view name;
  dynamic_array<double, R> param_type::*prior;
  // One scalar weight for the whole array, unlike the per-distribution ESS of the priors.
  double param_type::*ess;
  logical param_type::*specified;
  values_check<R> refuse_values;
  extents_of<R> extents;
};

// The arrays are shaped like gamma, delta and tau and are checked in those families' words.
const stabilizing_family<2> kBetaStab{
    "beta", &param_type::beta_stabilizing_prior, &param_type::beta_stabilizing_prior_ess,
    &param_type::beta_stabilizing_prior_specified, refuse_gamma_family, kGammaPrior.extents};
// Reuses the extents pointer of the prior row defined above in this file, which is therefore
// initialized first.
const stabilizing_family<3> kDeltaBetaStab{
    "delta_beta", &param_type::delta_beta_stabilizing_prior,
    &param_type::delta_beta_stabilizing_prior_ess,
    &param_type::delta_beta_stabilizing_prior_specified, refuse_delta_family, kDeltaPrior.extents};
// Shaped like tau: NS, NS, NT - 1, NC and NSTR, taken from kTauPrior.
const stabilizing_family<5> kTauBetaStab{
    "tau_beta", &param_type::tau_beta_stabilizing_prior,
    &param_type::tau_beta_stabilizing_prior_ess,
    &param_type::tau_beta_stabilizing_prior_specified, refuse_tau_family, kTauPrior.extents};

template <int R>
int32_t put_stabilizing(const stabilizing_family<R>& f, const array_view<const double, R>& x,
                        double ess, param_type& p, error_type& err) {
  // For example "tau_beta_stabilizing_prior", with the routine "put_tau_beta_stabilizing_prior".
  const std::string field = cat(f.name, "_stabilizing_prior");
  const std::string r = cat("put_", field);
  if (refuse_unshaped(p, err, r)) return -1;
  if (f.refuse_values(x, p, err, r)) return -1;
  // The weight and flag are written only after the copy succeeded, so a refused or failed array
  // leaves the former weight and flag in place.
  if (store_copy(p.*f.prior, x, f.extents(p), err, set_object(r, field)) != 0) return -1;
  p.*f.ess = ess;
  p.*f.specified = true;
  return 0;
}

template <int R>
int32_t get_stabilizing(const stabilizing_family<R>& f, dynamic_array<double, R>& x,
                        const param_type& p, error_type& err) {
  const std::string field = cat(f.name, "_stabilizing_prior");
  // Same missing-array lines as the prior getters, with the stabilizing field name in them.
  return get_field(x, p.*f.prior, err, cat("get_", field), field,
                   cat("The ", field, " array has not yet been specified"), kNotInSet);
}

template <int R>
int32_t get_stabilizing_ess(const stabilizing_family<R>& f, double& value, const param_type& p,
                            error_type& err) {
  // The only check is is_null, with a message of its own. Otherwise the stored weight is handed
  // out whether or not the array has been put, so pair this getter with the _specified one.
  if (p.is_null) {
    return report_error(err, location(cat("get_", f.name, "_stabilizing_prior_ess"), kModule),
                        {kUnshaped1, "the parameter set has not yet been specified."});
  }
  value = p.*f.ess;
  return 0;
}

}  // namespace

// ---- Priors -------------------------------------------------------------------------------

int32_t put_gamma_prior(const array_view<const double, 2>& x, param_type& p, error_type& err) {
  // Each public routine forwards to the table row of its family, which supplies the names, fields,
  // check and extents.
  return put_prior(kGammaPrior, x, p, err);
}
int32_t put_delta_prior(const array_view<const double, 3>& x, param_type& p, error_type& err) {
  return put_prior(kDeltaPrior, x, p, err);
}
int32_t put_tau_prior(const array_view<const double, 5>& x, param_type& p, error_type& err) {
  return put_prior(kTauPrior, x, p, err);
}
int32_t put_rho_prior(const array_view<const double, 4>& x, param_type& p, error_type& err) {
  return put_prior(kRhoPrior, x, p, err);
}
int32_t put_big_rho_prior(const array_view<const double, 6>& x, param_type& p, error_type& err) {
  return put_prior(kBigRhoPrior, x, p, err);
}

// The ESS views have one rank less than the prior and must match the row's ess_extents.
int32_t put_gamma_prior_ess(const array_view<const double, 1>& x, param_type& p,
                            error_type& err) {
  return put_prior_ess(kGammaPrior, x, p, err);
}
int32_t put_delta_prior_ess(const array_view<const double, 2>& x, param_type& p,
                            error_type& err) {
  return put_prior_ess(kDeltaPrior, x, p, err);
}
int32_t put_tau_prior_ess(const array_view<const double, 4>& x, param_type& p, error_type& err) {
  return put_prior_ess(kTauPrior, x, p, err);
}
int32_t put_rho_prior_ess(const array_view<const double, 3>& x, param_type& p, error_type& err) {
  return put_prior_ess(kRhoPrior, x, p, err);
}
int32_t put_big_rho_prior_ess(const array_view<const double, 5>& x, param_type& p,
                              error_type& err) {
  return put_prior_ess(kBigRhoPrior, x, p, err);
}

// Copies out the stored prior; only whether the array is held matters, not the specified flag.
int32_t get_gamma_prior(dynamic_array<double, 2>& x, const param_type& p, error_type& err) {
  return get_prior(kGammaPrior, x, p, err);
}
int32_t get_delta_prior(dynamic_array<double, 3>& x, const param_type& p, error_type& err) {
  return get_prior(kDeltaPrior, x, p, err);
}
int32_t get_tau_prior(dynamic_array<double, 5>& x, const param_type& p, error_type& err) {
  return get_prior(kTauPrior, x, p, err);
}
int32_t get_rho_prior(dynamic_array<double, 4>& x, const param_type& p, error_type& err) {
  return get_prior(kRhoPrior, x, p, err);
}
int32_t get_big_rho_prior(dynamic_array<double, 6>& x, const param_type& p, error_type& err) {
  return get_prior(kBigRhoPrior, x, p, err);
}

// An absent ESS is reported with the lines that break after "been".
int32_t get_gamma_prior_ess(dynamic_array<double, 1>& x, const param_type& p, error_type& err) {
  return get_prior_ess(kGammaPrior, x, p, err);
}
int32_t get_delta_prior_ess(dynamic_array<double, 2>& x, const param_type& p, error_type& err) {
  return get_prior_ess(kDeltaPrior, x, p, err);
}
int32_t get_tau_prior_ess(dynamic_array<double, 4>& x, const param_type& p, error_type& err) {
  return get_prior_ess(kTauPrior, x, p, err);
}
int32_t get_rho_prior_ess(dynamic_array<double, 3>& x, const param_type& p, error_type& err) {
  return get_prior_ess(kRhoPrior, x, p, err);
}
int32_t get_big_rho_prior_ess(dynamic_array<double, 5>& x, const param_type& p,
                              error_type& err) {
  return get_prior_ess(kBigRhoPrior, x, p, err);
}

// The flag getters run no checks, report nothing and always return 0.
int32_t get_gamma_prior_specified(logical& value, const param_type& p, error_type&) {
  value = p.gamma_prior_specified;
  return 0;
}
int32_t get_delta_prior_specified(logical& value, const param_type& p, error_type&) {
  value = p.delta_prior_specified;
  return 0;
}
int32_t get_tau_prior_specified(logical& value, const param_type& p, error_type&) {
  value = p.tau_prior_specified;
  return 0;
}
int32_t get_rho_prior_specified(logical& value, const param_type& p, error_type&) {
  value = p.rho_prior_specified;
  return 0;
}
int32_t get_big_rho_prior_specified(logical& value, const param_type& p, error_type&) {
  value = p.big_rho_prior_specified;
  return 0;
}

// ---- Stabilizing priors ---------------------------------------------------------------------

int32_t put_beta_stabilizing_prior(const array_view<const double, 2>& x, double ess,
                                   param_type& p, error_type& err) {
  // The weight comes as a plain double beside the array and is kept only if the array is stored.
  return put_stabilizing(kBetaStab, x, ess, p, err);
}
int32_t put_delta_beta_stabilizing_prior(const array_view<const double, 3>& x, double ess,
                                         param_type& p, error_type& err) {
  return put_stabilizing(kDeltaBetaStab, x, ess, p, err);
}
int32_t put_tau_beta_stabilizing_prior(const array_view<const double, 5>& x, double ess,
                                       param_type& p, error_type& err) {
  return put_stabilizing(kTauBetaStab, x, ess, p, err);
}

int32_t get_beta_stabilizing_prior(dynamic_array<double, 2>& x, const param_type& p,
                                   error_type& err) {
  return get_stabilizing(kBetaStab, x, p, err);
}
int32_t get_delta_beta_stabilizing_prior(dynamic_array<double, 3>& x, const param_type& p,
                                         error_type& err) {
  return get_stabilizing(kDeltaBetaStab, x, p, err);
}
int32_t get_tau_beta_stabilizing_prior(dynamic_array<double, 5>& x, const param_type& p,
                                       error_type& err) {
  return get_stabilizing(kTauBetaStab, x, p, err);
}

// Refuses only a null set; see get_stabilizing_ess.
int32_t get_beta_stabilizing_prior_ess(double& value, const param_type& p, error_type& err) {
  return get_stabilizing_ess(kBetaStab, value, p, err);
}
int32_t get_delta_beta_stabilizing_prior_ess(double& value, const param_type& p,
                                             error_type& err) {
  return get_stabilizing_ess(kDeltaBetaStab, value, p, err);
}
int32_t get_tau_beta_stabilizing_prior_ess(double& value, const param_type& p,
                                           error_type& err) {
  return get_stabilizing_ess(kTauBetaStab, value, p, err);
}

// True once put_stabilizing has stored both the array and its weight.
int32_t get_beta_stabilizing_prior_specified(logical& value, const param_type& p, error_type&) {
  value = p.beta_stabilizing_prior_specified;
  return 0;
}
int32_t get_delta_beta_stabilizing_prior_specified(logical& value, const param_type& p,
                                                   error_type&) {
  value = p.delta_beta_stabilizing_prior_specified;
  return 0;
}
int32_t get_tau_beta_stabilizing_prior_specified(logical& value, const param_type& p,
                                                 error_type&) {
  value = p.tau_beta_stabilizing_prior_specified;
  return 0;
}

}  // namespace zoq::param
