// Baseline-category or binary coding of the class, initial-status and transition regressions.
#include "core/model/param_families.h"
#include "core/model/param_restrict.h"

namespace zoq::param {

namespace {

// Second missing-array line of the two tau getters below; the prior getters end theirs with
// kNotInSet instead.
constexpr std::string_view kInModel = "in the model provided.";

// "<first><value>" / "The allowable range is 1 to <count>", both numbers in 12 characters.
bool refuse_category(int32_t value, int32_t count, std::string_view first, error_type& err,
                     std::string_view r) {
  // Accepts 1..count inclusive. With count 3, a value of 0 or 4 is refused, and a count of 0
  // refuses every value; both numbers go out in 12-character fields.
  if (value >= 1 && value <= count) return false;
  // The report's own result is dropped; returning true is what makes the caller return -1.
  report_error(err, location(r, kModule),
               {std::string(first) + w12(value), "The allowable range is 1 to " + w12(count)});
  return true;
}

// A baseline put with the value already stored changes nothing, so an earlier binary choice
// stays in force.
int32_t put_baseline(int32_t value, int32_t count, int32_t& baseline, logical& is_binary,
                     std::string_view first, const param_type& p, error_type& err,
                     std::string_view r) {
  // The shape guard runs first, so a set without dimensions gets the unshaped lines rather than a
  // range error against a count that was never set.
  if (refuse_unshaped(p, err, r)) return -1;
  if (refuse_category(value, count, first, err, r)) return -1;
  // Example: baseline_gamma is 1 and put_binary_gamma(2) has run. put_baseline_gamma(1) then keeps
  // gamma_is_binary true, while put_baseline_gamma(3) stores 3 and switches to baseline coding.
  if (value != baseline) {
    baseline = value;
    is_binary = false;
  }
  return 0;
}

int32_t put_binary(int32_t value, int32_t count, int32_t& comparison, logical& is_binary,
                   std::string_view first, const param_type& p, error_type& err,
                   std::string_view r) {
  if (refuse_unshaped(p, err, r)) return -1;
  if (refuse_category(value, count, first, err, r)) return -1;
  // Unlike the baseline put, every accepted value stores the comparison and sets the binary flag,
  // even when the value is unchanged.
  comparison = value;
  is_binary = true;
  return 0;
}

// Each row names a destination status 0..ns; 0 leaves the row without a regression.
int32_t put_tau_coding(const array_view<const int32_t, 2>& x, dynamic_array<int32_t, 2>& field,
                       bool binary, std::string_view name, param_type& p, error_type& err,
                       std::string_view r) {
  if (refuse_unshaped(p, err, r)) return -1;
  // One column per transition, computed in 64 bits: NT = 4 gives 3 columns, NT = 1 gives none.
  const int64_t ntr = int64_t{p.nt} - 1;
  if (refuse_dimensions(err, r, name, x,
                        {{{p.ns, "This must be equal to NS = "},
                          {ntr, "This must be equal to NT - 1 = "}}}))
    return -1;
  // An empty array (NS = 0 or NT = 1) has no x(1, 1) to seed the scan, so its value checks are
  // skipped and it is stored as it is.
  if (x.size() > 0) {
    // Seeding from the first cell lets one pass over all cells find both the smallest and the
    // largest code.
    int32_t lo = x(1, 1), hi = x(1, 1);
    for (int64_t t = 1; t <= ntr; ++t) {
      for (int64_t s = 1; s <= p.ns; ++s) {
        if (x(s, t) < lo) lo = x(s, t);
        if (x(s, t) > hi) hi = x(s, t);
      }
    }
    // Zero passes and leaves a row without a regression; only negative codes are refused here.
    if (lo < 0) {
      return report_error(err, location(r, kModule),
                          {"The minimum value in the array specified was " + w12(lo),
                           "The allowable minimum is 1."});
    }
    // With NS = 3, a code of 4 is refused, since it names no destination status.
    if (hi > p.ns) {
      return report_error(err, location(r, kModule),
                          {"The maximum value in the array specified was " + w12(hi),
                           "The allowable maximum is " + w12(p.ns) + "."});
    }
  }
  // The copy replaces the former array; the allocation object reads, for example, "put_binary_tau:
  // param%binary_tau".
  if (store_copy(field, x, {p.ns, ntr}, err, set_object(r, name)) != 0) return -1;
  // Set only after the copy succeeded, so a refused or failed put leaves the flag of the last
  // successful tau put in force.
  p.tau_is_binary = binary;
  return 0;
}

}  // namespace

// Class coding ranges over NC; the two delta routines below range over NS.
int32_t put_baseline_gamma(int32_t value, param_type& p, error_type& err) {
  return put_baseline(value, p.nc, p.baseline_gamma, p.gamma_is_binary,
                      "The baseline class specified was ", p, err, "put_baseline_gamma");
}
int32_t put_binary_gamma(int32_t value, param_type& p, error_type& err) {
  return put_binary(value, p.nc, p.binary_gamma, p.gamma_is_binary,
                    "The comparison class specified was ", p, err, "put_binary_gamma");
}
int32_t put_baseline_delta(int32_t value, param_type& p, error_type& err) {
  return put_baseline(value, p.ns, p.baseline_delta, p.delta_is_binary,
                      "The baseline status specified was ", p, err, "put_baseline_delta");
}
int32_t put_binary_delta(int32_t value, param_type& p, error_type& err) {
  return put_binary(value, p.ns, p.binary_delta, p.delta_is_binary,
                    "The comparison status specified was ", p, err, "put_binary_delta");
}
int32_t put_baseline_tau(const array_view<const int32_t, 2>& x, param_type& p, error_type& err) {
  return put_tau_coding(x, p.baseline_tau, false, "baseline_tau", p, err, "put_baseline_tau");
}
int32_t put_binary_tau(const array_view<const int32_t, 2>& x, param_type& p, error_type& err) {
  return put_tau_coding(x, p.binary_tau, true, "binary_tau", p, err, "put_binary_tau");
}

// The scalar getters run no shape guard and report nothing; they hand out whatever the set holds
// and always return 0.
int32_t get_baseline_gamma(int32_t& value, const param_type& p, error_type&) {
  value = p.baseline_gamma;
  return 0;
}
int32_t get_binary_gamma(int32_t& value, const param_type& p, error_type&) {
  value = p.binary_gamma;
  return 0;
}
int32_t get_baseline_delta(int32_t& value, const param_type& p, error_type&) {
  value = p.baseline_delta;
  return 0;
}
int32_t get_binary_delta(int32_t& value, const param_type& p, error_type&) {
  value = p.binary_delta;
  return 0;
}
int32_t get_gamma_is_binary(logical& value, const param_type& p, error_type&) {
  value = p.gamma_is_binary;
  return 0;
}
int32_t get_delta_is_binary(logical& value, const param_type& p, error_type&) {
  value = p.delta_is_binary;
  return 0;
}
int32_t get_tau_is_binary(logical& value, const param_type& p, error_type&) {
  value = p.tau_is_binary;
  return 0;
}

// An absent array gets the two given lines; a present one is copied out under the object name
// "get_baseline_tau: baseline_tau".
int32_t get_baseline_tau(dynamic_array<int32_t, 2>& x, const param_type& p, error_type& err) {
  return get_field(x, p.baseline_tau, err, "get_baseline_tau", "baseline_tau",
                   "The baseline_tau array has not yet been specified", kInModel);
}
int32_t get_binary_tau(dynamic_array<int32_t, 2>& x, const param_type& p, error_type& err) {
  return get_field(x, p.binary_tau, err, "get_binary_tau", "binary_tau",
                   "The binary_tau array has not yet been specified", kInModel);
}

}  // namespace zoq::param
