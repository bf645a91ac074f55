/*
 * Holds the group, frequency and weight routines of the data set record. put_nstr sets the group
 * count and default group labels, and put_strata gives each case a group in 1..nstr. put_freq and
 * put_weight load positive per-case arrays; frequencies are accepted only before weights, because
 * put_weight may rescale the weights with the frequencies in force at that moment. The getters
 * copy an array back after checking that it still has nkase entries, and get_combined_weight
 * multiplies the frequencies and weights that are flagged as loaded.
 */
#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>

#include "core/model/dataset_internal.h"
#include "core/storage/allocation.h"

namespace zoq::dataset {

using namespace detail;
using namespace dynamic_allocation;

namespace {

// Valid frequencies and weights are finite and positive; NaN fails too.
bool positive_finite(double v) { return v > 0.0 && v <= DBL_MAX; }

// The held per-case array must still have one entry per case (put_y may have changed nkase).
int32_t copy_case_array(dynamic_array<double, 1>& out, const dynamic_array<double, 1>& held,
                        const dataset_type& d, std::string_view routine, std::string_view what,
                        std::string_view missing, std::string_view obj, error_type& err) {
  // missing is the caller's message for an array that was never loaded.
  if (!held.allocated()) {
    return report_error(err, location(routine, kModule), {missing});
  }
  if (held.size() != d.nkase) {
    report_case_count(err, routine, what, held.size(), " elements.", d.nkase);
    return -1;
  }
  if (dbl1_alloc(out, d.nkase, err, {}, obj) != 0) return -1;
  // Both arrays are contiguous with nkase elements here, so a flat copy is enough.
  std::copy(held.data(), held.data() + held.size(), out.data());
  return 0;
}

}  // namespace

int32_t put_nstr(int32_t nstr, dataset_type& d, error_type& err) {
  if (nstr < 1 || nstr > kMaxStrata) {
    const line l1 = line("The value of nstr specified,").num(nstr, 5).add(", was out of range.");
    const line l2 = line("The allowable range is 1 to ").num(kMaxStrata, 3);
    return report_error(err, location("put_nstr", kModule), {l1.view(), l2.view()});
  }
  // Asking for the current count changes nothing: nstr_specified is not set and the labels and
  // strata_name keep their values, so put_nstr(1) on a new record still reports nstr as not
  // specified.
  if (nstr == d.nstr) return 0;
  d.nstr = nstr;
  d.nstr_specified = true;
  // Any earlier labels are replaced by defaults, one per group: STRA_ followed by the group
  // number.
  if (str1_alloc(d.strata_levels, nstr, err, {}, "put_nstr: dataset%strata_levels") != 0)
    return -1;
  for (int32_t g = 1; g <= nstr; ++g)
    d.strata_levels.set(line("STRA_").add(padded_number(g, 3).view()).view(), g);
  const line name = line(padded_number(nstr, 2).view()).add("_LEVEL");
  // Only the first eight characters of the built name go into the fixed-size strata_name.
  for (size_t k = 0; k < d.strata_name.size(); ++k) d.strata_name[k] = name.view()[k];
  return 0;
}

int32_t get_nstr(int32_t& nstr, const dataset_type& d, error_type&) {
  nstr = d.nstr;
  return 0;
}

int32_t get_nstr_specified(logical& flag, const dataset_type& d, error_type&) {
  flag = d.nstr_specified;
  return 0;
}

// Needs only the counts, not y, but it checks against nkase and nstr, so put_y and put_nstr must
// come first.
int32_t put_strata(vector_view<const int32_t> strata, dataset_type& d, error_type& err) {
  if (refuse_without_counts(d, "put_strata", err)) return -1;
  const int64_t n = strata.size();
  if (n != d.nkase) {
    const line l1 = line("The strata array has ").num(n, 5).add(" rows, and must have ");
    const line l2 = line().num(d.nkase, 5).add(" to be consistent with y.");
    return report_error(err, location("put_strata", kModule), {l1.view(), l2.view()});
  }
  // The bounds come from one pass, and the whole array is refused if any value lies outside
  // 1..nstr.
  int32_t smallest = INT32_MAX, largest = INT32_MIN;
  for (int64_t i = 1; i <= n; ++i) {
    smallest = strata(i) < smallest ? strata(i) : smallest;
    largest = strata(i) > largest ? strata(i) : largest;
  }
  if (largest > d.nstr || smallest < 1) {
    const line l1 = line("The range of values in the strata array is ").num(smallest, 5)
                        .add(" through ").num(largest, 5).add(".");
    const line l2 = line("The acceptable range is 1 through ").num(d.nstr, 3)
                        .add(", the specified value of nstr.");
    return report_error(err, location("put_strata", kModule), {l1.view(), l2.view()});
  }
  // Nothing is stored until every value has passed, so a refused call keeps the earlier strata.
  if (int1_alloc(d.strata, d.nkase, err, {}, "put_strata: dataset%strata") != 0) return -1;
  for (int32_t i = 1; i <= d.nkase; ++i) d.strata(i) = strata(i);
  return 0;
}

int32_t get_strata(dynamic_array<int32_t, 1>& strata, const dataset_type& d, error_type& err) {
  if (!d.strata.allocated()) {
    return report_error(err, location("get_strata", kModule),
                        {"The strata array has not yet been specified."});
  }
  if (d.strata.size() != d.nkase) {
    report_case_count(err, "get_strata", "strata", d.strata.size(), " elements.", d.nkase);
    return -1;
  }
  if (int1_alloc(strata, d.nkase, err, {}, "get_strata: strata") != 0) return -1;
  for (int32_t i = 1; i <= d.nkase; ++i) strata(i) = d.strata(i);
  return 0;
}

int32_t put_freq(vector_view<const double> freq, dataset_type& d, error_type& err) {
  if (refuse_without_counts(d, "put_freq", err) || refuse_without_y(d, "put_freq", err)) return -1;
  if (freq.size() != d.nkase) {
    report_case_count(err, "put_freq", "freq", freq.size(), " elements.", d.nkase);
    return -1;
  }
  // Every element is checked before anything is stored, and the first bad index is the one
  // reported.
  for (int32_t i = 1; i <= d.nkase; ++i)
    if (!positive_finite(freq(i))) {
      const line l1 = line("Element ").num(i, 9).add("of the freq array is zero or negative. ");
      return report_error(err, location("put_freq", kModule), {l1.view()});
    }
  // Held weights may already be rescaled with the old frequencies, so new frequencies are refused
  // once weights are held.
  if (d.weight.allocated()) {
    return report_error(err, location("put_freq", kModule),
                        {"The frequency property cannot be set after the weight property is set."});
  }
  // Replaces any earlier frequencies.
  if (dbl1_alloc(d.freq, d.nkase, err, {}, "put_freq: dataset%freq") != 0) return -1;
  for (int32_t i = 1; i <= d.nkase; ++i) d.freq(i) = freq(i);
  d.freq_specified = true;
  return 0;
}

int32_t get_freq(dynamic_array<double, 1>& freq, const dataset_type& d, error_type& err) {
  return copy_case_array(freq, d.freq, d, "get_freq", "freq",
                         "The freq array has not yet been specified.", "get_freq: freq", err);
}

int32_t get_freq_specified(logical& flag, const dataset_type& d, error_type&) {
  flag = d.freq_specified;
  return 0;
}

int32_t put_weight(vector_view<const double> weight, dataset_type& d, bool weight_option,
                   error_type& err) {
  if (refuse_without_counts(d, "put_weight", err) || refuse_without_y(d, "put_weight", err))
    return -1;
  if (weight.size() != d.nkase) {
    report_case_count(err, "put_weight", "weight", weight.size(), " elements.", d.nkase);
    return -1;
  }
  for (int32_t i = 1; i <= d.nkase; ++i)
    if (!positive_finite(weight(i))) {
      return report_error(err, location("put_weight", kModule),
                          {"At least one of the weights is zero or negative. "});
    }
  // The frequencies in force always have one entry per case: put_y clears the flag.
  const bool with_freq = static_cast<bool>(d.freq_specified) && d.freq.size() == d.nkase;
  // With weight_option set the factor stays 1 and the weights are stored as given.
  double factor = 1.0;
  if (!weight_option) {
    double subjects = 0.0, weighted = 0.0;
    for (int32_t i = 1; i <= d.nkase; ++i) {
      const double f = with_freq ? d.freq(i) : 1.0;
      subjects += f;
      weighted += weight(i) * f;
    }
    // Example: freq {2, 1} and weights {1, 4} give subjects 3, weighted 2*1 + 1*4 = 6 and factor
    // 0.5. The stored weights {0.5, 2} then have a frequency-weighted sum of 3 again.
    factor = subjects / weighted;
    // Sums beyond the double range would turn every weight into 0 or infinity.
    if (!(factor > 0.0 && factor <= DBL_MAX)) {
      return report_error(err, location("put_weight", kModule),
                          {factor > DBL_MAX ? "The weights are too small to be rescaled."
                                            : "The weights are too large to be rescaled."});
    }
  }
  // Nothing is stored until the factor is known to be valid, so a refused call keeps the earlier
  // weights.
  if (dbl1_alloc(d.weight, d.nkase, err, {}, "put_weight: dataset%weight") != 0) return -1;
  for (int32_t i = 1; i <= d.nkase; ++i) d.weight(i) = weight(i);
  d.weight_specified = true;
  // The factor is applied to the stored copy after copying.
  if (!weight_option)
    for (int32_t i = 1; i <= d.nkase; ++i) d.weight(i) *= factor;
  return 0;
}

int32_t get_weight(dynamic_array<double, 1>& weight, const dataset_type& d, error_type& err) {
  return copy_case_array(weight, d.weight, d, "get_weight", "weight",
                         "The weight array has not yet been specified.", "get_weight: weight",
                         err);
}

int32_t get_weight_specified(logical& flag, const dataset_type& d, error_type&) {
  flag = d.weight_specified;
  return 0;
}

int32_t get_combined_weight(dynamic_array<double, 1>& combined_weight, const dataset_type& d,
                            error_type& err) {
  // Needs y for nkase; the result has one entry per case.
  if (refuse_without_y(d, "get_weight", err)) return -1;
  if (dbl1_alloc(combined_weight, d.nkase, err, {}, "get_weight: combined_weight") != 0) return -1;
  // Starting from 1.0 makes a factor that is not loaded act as a neutral multiplier.
  combined_weight.fill(1.0);
  double* const out = combined_weight.data();
  const int64_t n = d.nkase;
  // One scratch array serves both getters; each getter refills it after checking its held array
  // against nkase.
  dynamic_array<double, 1> factor;
  // Example: a case with freq 2 and weight 0.5 gets 1.0.
  if (static_cast<bool>(d.freq_specified)) {
    if (get_freq(factor, d, err) != 0) return -1;
    const double* f = factor.data();
    for (int64_t i = 0; i < n; ++i) out[i] *= f[i];
  }
  if (static_cast<bool>(d.weight_specified)) {
    if (get_weight(factor, d, err) != 0) return -1;
    const double* f = factor.data();
    for (int64_t i = 0; i < n; ++i) out[i] *= f[i];
  }
  // The routine returns whatever releasing the scratch array returns.
  return dbl1_dealloc(factor, err);
}

}  // namespace zoq::dataset
