/*
 * Shapes a parameter set from one integer dimension vector and reads that vector back. put_dims
 * empties the set, range-checks the nine leading counts, copies and checks the per-item category
 * counts in temporaries, stores them, then builds the default arrays: class arrays only when nci
 * is positive, status arrays only when ni is positive, then restriction codes of 1 and the
 * baseline categories. Each step stops at its first failed check or allocation, and put_dims then
 * returns at once. For a shaped set, get_dims writes the counts in the same layout that put_dims
 * reads, so its output can be passed back to put_dims.
 */
#include "core/model/param.h"

#include "core/errors/message_format.h"
#include "core/model/param_checks.h"
#include "core/storage/allocation.h"

namespace zoq::param {

namespace da = zoq::dynamic_allocation;

namespace {

// Routine name used in every report from put_dims and its helpers.
constexpr std::string_view kPutDims = "put_dims";
constexpr int32_t kMaxCount = 99;  // times, covariates, classes, statuses
// Bound on nstr in read_counts. kMaxItems and kMaxCategories are applied in refuse_categories,
// because read_counts bounds nci and ni only from below and by the array size.
constexpr int32_t kMaxStrata = 999;
constexpr int32_t kMaxItems = 999;
constexpr int32_t kMaxCategories = 999;

// Range tests of one block of category counts (class or status items). `cats` holds the
// counts; returns true when refused.
bool refuse_categories(error_type& err, int32_t nitems, const dynamic_array<int32_t, 1>& cats,
                       int32_t& largest) {
  // The scan starts at element 1, so nitems must be at least 1; both callers call this only with a
  // positive count. largest is written even when the block is refused. Example: cats (2, 3, 0)
  // gives smallest 0 and largest 3, so the block is accepted and 3 becomes nrcmax or nrsmax.
  int32_t smallest = cats(1);
  largest = cats(1);
  for (int32_t j = 2; j <= nitems; ++j) {
    if (cats(j) > largest) largest = cats(j);
    if (cats(j) < smallest) smallest = cats(j);
  }
  // The item count is tested only after the whole block has been copied and scanned.
  if (nitems > kMaxItems) {
    report_error(
        err, location(kPutDims, kModule),
        {"The number of items specified was " + w12(nitems), "The maximum is " + w12(kMaxItems)});
    return true;
  }
  if (largest > kMaxCategories) {
    report_error(err, location(kPutDims, kModule),
                 {"The maximum response value specified was " + w12(largest),
                  "The range is 0 to " + w12(kMaxCategories)});
    return true;
  }
  if (smallest < 0) {
    report_error(err, location(kPutDims, kModule),
                 {"The minimum response value specified was " + w12(smallest),
                  "The range is 0 to " + w12(kMaxCategories)});
    return true;
  }
  return false;
}

// first is the 1-based position of the block's first element in dims, so for j = 1 the 0-based
// index is first - 1. Example: first 10 reads dims[9], the element right after the nine counts.
// read_counts has already checked that dims holds 9 + nci + ni elements, so every index stays in
// range.
int32_t copy_categories(std::span<const int32_t> dims, int64_t first, int32_t n,
                        dynamic_array<int32_t, 1>& out, std::string_view name, error_type& err) {
  if (da::int1_alloc(out, n, err, {}, name) != 0) return -1;
  for (int32_t j = 1; j <= n; ++j) out(j) = dims[static_cast<size_t>(first + j - 2)];
  return 0;
}

}  // namespace

// The scalars are reset before anything is released. After a failed release the counts are
// therefore already 0, while is_null and the three stabilizing-prior sizes keep their old values;
// those are set only after every release has succeeded.
int32_t nullify_param(param_type& p, error_type& err) {
  p.rho_equal_across_strata = false;
  p.big_rho_equal_across_strata = false;
  p.big_rho_equal_across_time = false;
  p.big_rho_equal_across_class = false;
  p.baseline_gamma = 1;
  p.baseline_delta = 1;
  p.binary_gamma = 1;
  p.binary_delta = 1;
  p.gamma_is_binary = false;
  p.delta_is_binary = false;
  p.tau_is_binary = false;
  p.nstr = p.nci = p.ni = p.nc = p.ns = p.nrcmax = p.nrsmax = p.nt = 0;
  p.ncov = p.ncov_delta = p.ncov_tau = 0;
  p.gamma_prior_specified = false;
  p.delta_prior_specified = false;
  p.tau_prior_specified = false;
  p.rho_prior_specified = false;
  p.big_rho_prior_specified = false;
  p.beta_stabilizing_prior_specified = false;
  p.delta_beta_stabilizing_prior_specified = false;
  p.tau_beta_stabilizing_prior_specified = false;

  // Released in a fixed order; at the first failure the rest stay present.
  auto release_all = [&err](auto&... arrays) { return ((release_array(arrays, err) == 0) && ...); };
  // The fold over && runs left to right and short-circuits, which gives the fixed release order.
  // nrc and nrs are not in the list, so their contents survive the reset.
  const bool ok = release_all(
      p.gamma, p.rho, p.beta, p.delta, p.tau, p.big_rho, p.delta_beta, p.tau_beta,
      p.gamma_restrictions, p.rho_restrictions, p.big_rho_restrictions, p.delta_restrictions,
      p.tau_restrictions, p.baseline_tau, p.binary_tau, p.gamma_prior, p.gamma_prior_ess,
      p.delta_prior, p.delta_prior_ess, p.tau_prior, p.tau_prior_ess, p.rho_prior,
      p.rho_prior_ess, p.big_rho_prior, p.big_rho_prior_ess, p.beta_stabilizing_prior,
      p.delta_beta_stabilizing_prior, p.tau_beta_stabilizing_prior);
  if (!ok) {
    return report_error(err, location("nullify_param", kModule),
                        {"Could not deallocate part of param_type."});
  }
  p.beta_stabilizing_prior_ess = 0.0;
  p.delta_beta_stabilizing_prior_ess = 0.0;
  p.tau_beta_stabilizing_prior_ess = 0.0;
  p.is_null = true;
  return 0;
}

namespace {

// The nine leading counts of put_dims's array.
struct dim_counts {
  // The fields follow the element order of dims, and get_dims writes its head in the same order.
  int32_t nci, ni, nt, ncov, ncov_delta, ncov_tau, nstr, nc, ns;
};

// The array's size and the ranges of its nine leading counts; -1 when refused.
int32_t read_counts(std::span<const int32_t> dims, dim_counts& c, error_type& err) {
  // The nine counts are read only after this size test, so a shorter array is never indexed.
  const int64_t size = static_cast<int64_t>(dims.size());
  if (size < 9) {
    return report_error(err, location(kPutDims, kModule),
                        {"The array size was only " + format_int(size, 5) +
                         "; it must be at least" + format_int(9, 2) + "."});
  }
  c = {dims[0], dims[1], dims[2], dims[3], dims[4], dims[5], dims[6], dims[7], dims[8]};
  // An nt of 1 is allowed and gives nt - 1 = 0 transitions, so tau, tau_beta and their codes get
  // an extent of 0.
  if (c.nt < 1 || c.nt > kMaxCount) {
    return report_error(err, location(kPutDims, kModule),
                        {"The number of times specified was " + w12(c.nt),
                         "The allowable range is 1 to " + w12(kMaxCount)});
  }
  // Only the upper bound: a negative covariate count gives an empty coefficient dimension.
  const struct {
    int32_t value;
    std::string_view label;
  } covariate_counts[] = {{c.ncov_tau, "The value of ncov_tau,"},
                          {c.ncov_delta, "The value of ncov_delta,"},
                          {c.ncov, "The value of ncov,"}};
  // The counts are tested in the order ncov_tau, ncov_delta, ncov, and only the first one above
  // kMaxCount is reported.
  for (const auto& cc : covariate_counts) {
    if (cc.value > kMaxCount) {
      return report_error(
          err, location(kPutDims, kModule),
          {std::string(cc.label) + format_int(cc.value, 9) + ",",
           "is greater than the maximum allowable, " + format_int(kMaxCount, 9) + "."});
    }
  }
  if (c.nstr < 1 || c.nstr > kMaxStrata) {
    return report_error(
        err, location(kPutDims, kModule),
        {"The value of nstr specified," + format_int(c.nstr, 5) + ", was out of range.",
         "The allowable range is 1 to " + format_int(kMaxStrata, 3)});
  }
  // Zero latent classes or statuses are accepted; the fills of gamma, delta and tau then skip
  // their division by the count.
  if (c.nc < 0 || c.nc > kMaxCount) {
    return report_error(err, location(kPutDims, kModule),
                        {"The number of latent classes specified was " + w12(c.nc),
                         "The allowable range is 0 to " + w12(kMaxCount)});
  }
  if (c.ns < 0 || c.ns > kMaxCount) {
    return report_error(err, location(kPutDims, kModule),
                        {"The number of latent statuses specified was " + w12(c.ns),
                         "The allowable range is 0 to " + w12(kMaxCount)});
  }
  // A negative item count would be stored and break every extent computed from it.
  for (const int32_t n : {c.nci, c.ni}) {
    if (n < 0) {
      return report_error(
          err, location(kPutDims, kModule),
          {"The number of items specified was " + w12(n), "The minimum is " + w12(0)});
    }
  }
  // The sum is taken in 64 bits, so large item counts cannot overflow it. Example: nci 3 and ni 2
  // need 14 elements, with the class-item category counts at positions 10 to 12 and the
  // status-item counts at 13 to 14.
  const int64_t needed = int64_t{9} + c.nci + c.ni;
  if (size < needed) {
    return report_error(
        err, location(kPutDims, kModule),
        {"The array size was only " + format_int(size, 5) + "; it must be at least",
         format_int(9, 2) + " + nci + ni = " + format_int(needed, 5) + " to contain nrc and nrs."});
  }
  return 0;
}

// The counts and category counts into the record, which then stops being null.
int32_t store_dims(const dim_counts& c, const dynamic_array<int32_t, 1>& nrc,
                   const dynamic_array<int32_t, 1>& nrs, int32_t nrcmax, int32_t nrsmax,
                   param_type& p, error_type& err) {
  p.nci = c.nci;
  p.ni = c.ni;
  p.nt = c.nt;
  p.ncov = c.ncov;
  p.ncov_delta = c.ncov_delta;
  p.ncov_tau = c.ncov_tau;
  p.nstr = c.nstr;
  p.nc = c.nc;
  p.ns = c.ns;
  // The maximum is 0 when there are no items of that kind, because no category block was read.
  p.nrcmax = c.nci > 0 ? nrcmax : 0;
  p.nrsmax = c.ni > 0 ? nrsmax : 0;

  // When nci or ni is 0, the old nrc or nrs is left in place; it is read only while the matching
  // count is positive.
  if (c.nci > 0) {
    if (da::int1_alloc(p.nrc, c.nci, err, {}, "put_dims: nrc") != 0) return -1;
    for (int32_t j = 1; j <= c.nci; ++j) p.nrc(j) = nrc(j);
  }
  if (c.ni > 0) {
    if (da::int1_alloc(p.nrs, c.ni, err, {}, "put_dims: nrs") != 0) return -1;
    for (int32_t i = 1; i <= c.ni; ++i) p.nrs(i) = nrs(i);
  }
  // is_null is cleared before any default array is built, so a failure in a later step of put_dims
  // leaves a shaped set that holds only some of its arrays.
  p.is_null = false;
  return 0;
}

// Class prevalences equal, random item-response values, coefficients 0.
int32_t start_class_values(param_type& p, error_type& err) {
  // Example: nc 4 puts 0.25 in every gamma entry, so each stratum's column sums to 1. With nc 0
  // the fill is skipped, which avoids a division by zero.
  const int32_t nc = p.nc, nstr = p.nstr;
  if (da::dbl2_alloc(p.gamma, nc, nstr, err, {}, {}, "put_dims: param%gamma") != 0) return -1;
  if (nc > 0) p.gamma.fill(1.0 / nc);
  // Passing -1 for both seeds selects the clock seed, so rho starts with different values on each
  // call.
  if (run_random_rho_startvals(p, err, -1, -1) != 0) {
    return report_error(err, location(kPutDims, kModule),
                        {"Unable to generate random rho values."});
  }
  // Example: ncov 2 gives 3 rows, the intercept plus two coefficients, and all of them start at 0.
  if (da::dbl3_alloc(p.beta, p.ncov + 1, nc, nstr, err, {}, {}, {}, "put_dims: param%beta") != 0)
    return -1;
  p.beta.fill(0.0);
  return 0;
}

// Initial statuses and transitions equal, random item-response values, coefficients 0.
int32_t start_status_values(param_type& p, error_type& err) {
  // ntr is the number of transitions between consecutive times. Example: ns 3 puts 1/3 in every
  // entry of delta and tau, so each column over statuses sums to 1.
  const int32_t nc = p.nc, ns = p.ns, nstr = p.nstr, ntr = p.nt - 1;
  if (da::dbl3_alloc(p.delta, ns, nc, nstr, err, {}, {}, {}, "put_dims: param%delta") != 0)
    return -1;
  if (da::dbl5_alloc(p.tau, ns, ns, ntr, nc, nstr, err, {}, {}, {}, {}, {},
                     "put_dims: param%tau") != 0)
    return -1;
  if (ns > 0) {
    p.delta.fill(1.0 / ns);
    p.tau.fill(1.0 / ns);
  }
  if (run_random_big_rho_startvals(p, err, -1, -1) != 0) {
    return report_error(err, location(kPutDims, kModule),
                        {"Unable to generate random big rho values."});
  }
  if (da::dbl4_alloc(p.delta_beta, p.ncov_delta + 1, ns, nc, nstr, err, {}, {}, {}, {},
                     "put_dims: param%delta_beta") != 0)
    return -1;
  if (da::dbl6_alloc(p.tau_beta, p.ncov_tau + 1, ns, ns, ntr, nc, nstr, err, {}, {}, {}, {}, {},
                     {}, "put_dims: param%tau_beta") != 0)
    return -1;
  p.delta_beta.fill(0.0);
  p.tau_beta.fill(0.0);
  return 0;
}

// Every parameter free (restriction code 1).
int32_t free_restrictions(param_type& p, error_type& err) {
  // Codes are allocated only for the kind of item that exists: gamma and rho codes with class
  // items; delta, tau and big_rho codes with status items. This matches the arrays built by
  // start_class_values and start_status_values. Each || chain stops at its first failed
  // allocation, and nrcmax and nrsmax come from store_dims.
  const int32_t nc = p.nc, ns = p.ns, nstr = p.nstr, nt = p.nt, ntr = p.nt - 1;
  if (p.nci > 0) {
    if (da::int2_alloc(p.gamma_restrictions, nc, nstr, err, {}, {},
                       "put_dims: param%gamma_restrictions") != 0 ||
        da::int4_alloc(p.rho_restrictions, p.nci, nc, p.nrcmax, nstr, err, {}, {}, {}, {},
                       "put_dims: param%rho_restrictions") != 0)
      return -1;
    p.gamma_restrictions.fill(1);
    p.rho_restrictions.fill(1);
  }
  if (p.ni > 0) {
    if (da::int3_alloc(p.delta_restrictions, ns, nc, nstr, err, {}, {}, {},
                       "put_dims: param%delta_restrictions") != 0 ||
        da::int5_alloc(p.tau_restrictions, ns, ns, ntr, nc, nstr, err, {}, {}, {}, {}, {},
                       "put_dims: param%tau_restrictions") != 0 ||
        da::int6_alloc(p.big_rho_restrictions, p.ni, ns, p.nrsmax, nt, nc, nstr, err, {}, {}, {},
                       {}, {}, {}, "put_dims: param%big_rho_restrictions") != 0)
      return -1;
    p.delta_restrictions.fill(1);
    p.tau_restrictions.fill(1);
    p.big_rho_restrictions.fill(1);
  }
  return 0;
}

// The reference categories of the three regressions: the first class and status, and for a
// transition from status s, staying in s.
int32_t default_baselines(param_type& p, error_type& err) {
  // baseline_tau is allocated whenever ns is positive, even when ni is 0. Example: ns 2 and nt 3
  // give baseline_tau(1, t) = 1 and baseline_tau(2, t) = 2 for t = 1 and 2.
  p.baseline_gamma = 1;
  p.baseline_delta = 1;
  if (p.ns > 0) {
    const int32_t ntr = p.nt - 1;
    if (da::int2_alloc(p.baseline_tau, p.ns, ntr, err, {}, {}, "put_dims: param%baseline_tau") !=
        0)
      return -1;
    for (int32_t t = 1; t <= ntr; ++t)
      for (int32_t s = 1; s <= p.ns; ++s) p.baseline_tau(s, t) = s;
  }
  return 0;
}

}  // namespace

int32_t put_dims(std::span<const int32_t> dims, param_type& p, error_type& err) {
  // Because the set is emptied first, any refusal during the checks that follow leaves a null set
  // with zero counts.
  if (nullify_param(p, err) != 0) {
    return report_error(err, location(kPutDims, kModule), {"Unable to nullify parameter type"});
  }
  dim_counts c{};
  if (read_counts(dims, c, err) != 0) return -1;

  // Temporaries are released by their destructors on every path.
  dynamic_array<int32_t, 1> nrc_tmp, nrs_tmp;
  int32_t nrcmax = 0, nrsmax = 0;
  if (c.nci > 0) {
    // 10 is the 1-based position of nrc(1); the nrs block starts right after the nci class-item
    // counts.
    if (copy_categories(dims, 10, c.nci, nrc_tmp, "put_dims: nrc", err) != 0) return -1;
    if (refuse_categories(err, c.nci, nrc_tmp, nrcmax)) return -1;
  }
  if (c.ni > 0) {
    if (copy_categories(dims, int64_t{10} + c.nci, c.ni, nrs_tmp, "put_dims: nrs", err) != 0)
      return -1;
    if (refuse_categories(err, c.ni, nrs_tmp, nrsmax)) return -1;
  }
  if (store_dims(c, nrc_tmp, nrs_tmp, nrcmax, nrsmax, p, err) != 0) return -1;

  // The status arrays are built after the class arrays and before the restriction codes, and every
  // one of these steps reads the counts that store_dims has put into p.
  if (c.nci > 0 && start_class_values(p, err) != 0) return -1;
  if (c.ni > 0 && start_status_values(p, err) != 0) return -1;
  if (free_restrictions(p, err) != 0) return -1;
  return default_baselines(p, err);
}

int32_t get_dims(dynamic_array<int32_t, 1>& dims, const param_type& p, error_type& err) {
  // The counts are clamped at 0, so the length never drops below 9 and the copy loops skip nrc and
  // nrs when there are no items. Example: nci 2 and ni 0 give 11 elements, with nrc in positions
  // 10 and 11.
  const int32_t nci = p.nci > 0 ? p.nci : 0;
  const int32_t ni = p.ni > 0 ? p.ni : 0;
  if (da::int1_alloc(dims, 9 + nci + ni, err, {}, "get_dims: dims") != 0) return -1;
  const int32_t head[9] = {p.nci, p.ni, p.nt, p.ncov, p.ncov_delta, p.ncov_tau, p.nstr, p.nc, p.ns};
  for (int32_t e = 1; e <= 9; ++e) dims(e) = head[e - 1];
  for (int32_t j = 1; j <= nci; ++j) dims(9 + j) = p.nrc(j);
  for (int32_t i = 1; i <= ni; ++i) dims(9 + nci + i) = p.nrs(i);
  return 0;
}

}  // namespace zoq::param
