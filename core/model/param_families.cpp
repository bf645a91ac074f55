/*
 * Checks that an array of one of the five probability shapes holds proper distributions and
 * reports the first fault in the family's own words. Each refuse_*_family compares the extents
 * first, then walks from strata outermost down to the leading indices. It hands each
 * distribution's cells to check_distribution through a lambda that fixes every index but the cell
 * one. The verdict picks the sum message or the negative-cell message, and the first failing
 * distribution ends the walk with true; false means every distribution passed. Within one
 * distribution the sum is tested before the signs.
 */
#include "core/model/param_families.h"

namespace zoq::param {

namespace {

// Outcome of one distribution: sum means it lies off 1 by more than the tolerance, sign means a
// cell below zero.
enum class verdict { ok, sum, sign };

// One distribution of `ncells` cells: its sum must lie within the tolerance of 1 (NaN fails),
// then every cell must be 0 or more; `bad` receives the first negative cell.
template <class Cell>
verdict check_distribution(int64_t ncells, Cell cell, double& sum, int64_t& bad) {
  // The sum runs over cells 1..ncells, and zero cells give a sum of 0, which fails. Example: cells
  // 1.2 and -0.2 sum to 1.0 and pass, then cell 2 is negative, so sign is returned with bad = 2.
  // bad is written only on the sign verdict.
  sum = 0.0;
  for (int64_t k = 1; k <= ncells; ++k) sum += cell(k);
  if (!sum_is_one(sum)) return verdict::sum;
  for (int64_t k = 1; k <= ncells; ++k) {
    if (!is_nonnegative(cell(k))) {
      bad = k;
      return verdict::sign;
    }
  }
  return verdict::ok;
}

// Second half of each sum message: the sum in its 18-character field, then the should-sum tail.
std::string sums_to(double sum) { return sum_field(sum) + std::string(kShouldSum); }

}  // namespace

bool refuse_gamma_family(const array_view<const double, 2>& x, const param_type& p,
                         error_type& err, std::string_view r) {
  if (refuse_gamma_shape(err, r, "gamma", x, p)) return true;
  // Column g of gamma is one distribution over the NC classes of stratum g.
  for (int32_t g = 1; g <= p.nstr; ++g) {
    double sum;
    int64_t c = 0;
    switch (check_distribution(p.nc, [&](int64_t k) { return x(k, g); }, sum, c)) {
      case verdict::sum:
        report_error(err, location(r, kModule),
                     {"Column " + w4(g) + " in the gamma array", "sums to " + sums_to(sum)});
        return true;
      case verdict::sign:
        report_error(
            err, location(r, kModule),
            {"The item in row " + w4(c) + ", column " + w4(g), "in the gamma array is negative."});
        return true;
      case verdict::ok:
        break;
    }
  }
  return false;
}

bool refuse_delta_family(const array_view<const double, 3>& x, const param_type& p,
                         error_type& err, std::string_view r) {
  if (refuse_dimensions(err, r, "delta", x, delta_rules(p))) return true;
  for (int32_t g = 1; g <= p.nstr; ++g) {
    for (int32_t c = 1; c <= p.nc; ++c) {
      double sum;
      int64_t s = 0;
      // The first index runs over statuses, giving one distribution per class and stratum.
      switch (check_distribution(p.ns, [&](int64_t k) { return x(k, c, g); }, sum, s)) {
        case verdict::sum:
          report_error(
              err, location(r, kModule),
              {"The 'row' for stratum (group) " + w4(g) + ", class " + w4(c) + " in delta sums to ",
               sums_to(sum)});
          return true;
        case verdict::sign:
          report_error(err, location(r, kModule),
                       {"Delta array value for stratum (group) " + w4(g) + ", class " + w4(c) + ",",
                        "status " + w4(s) + " is negative."});
          return true;
        case verdict::ok:
          break;
      }
    }
  }
  return false;
}

bool refuse_tau_family(const array_view<const double, 5>& x, const param_type& p,
                       error_type& err, std::string_view r) {
  if (refuse_dimensions(err, r, "tau", x, tau_rules(p))) return true;
  for (int32_t g = 1; g <= p.nstr; ++g) {
    for (int32_t c = 1; c <= p.nc; ++c) {
      // NT - 1 transitions, matching the third extent; with NT = 1 nothing is checked beyond the
      // shape.
      for (int32_t t = 1; t < p.nt; ++t) {
        for (int32_t from = 1; from <= p.ns; ++from) {
          double sum;
          int64_t to = 0;
          // Cells x(to, from, t, c, g): the first index is the destination, so each origin status
          // holds one distribution.
          switch (check_distribution(p.ns, [&](int64_t k) { return x(k, from, t, c, g); }, sum, to)) {
            case verdict::sum:
              report_error(err, location(r, kModule),
                           {"Row " + w4(from) + " for stratum (group) " + w4(g) + ",",
                            "class " + w4(c) + ", transition " + w4(t) + " in tau",
                            "sums to " + sums_to(sum)});
              return true;
            case verdict::sign:
              report_error(err, location(r, kModule),
                           {"Column " + w4(to) + ", row " + w4(from) + " of the tau",
                            "matrix value for stratum (group) " + w4(g) + ", class " + w4(c) + ",",
                            "transition " + w4(t) + " is negative."});
              return true;
            case verdict::ok:
              break;
          }
        }
      }
    }
  }
  return false;
}

bool refuse_rho_family(const array_view<const double, 4>& x, const param_type& p,
                       error_type& err, std::string_view r) {
  if (refuse_dimensions(err, r, "rho", x, rho_rules(p))) return true;
  for (int32_t g = 1; g <= p.nstr; ++g) {
    for (int32_t j = 1; j <= p.nci; ++j) {
      for (int32_t c = 1; c <= p.nc; ++c) {
        double sum;
        int64_t k = 0;
        // Only categories 1..nrc(j) of item j are summed and tested: with NRCMAX = 5 and nrc(j) =
        // 3, cells 4 and 5 are never read.
        switch (check_distribution(p.nrc(j), [&](int64_t kk) { return x(j, c, kk, g); }, sum, k)) {
          case verdict::sum:
            report_error(err, location(r, kModule),
                         {"The 'row' for stratum (group) " + w4(g) + ", item " + w4(j) + ",",
                          "class " + w4(c) + " in rho sums to ", sums_to(sum)});
            return true;
          case verdict::sign:
            report_error(err, location(r, kModule),
                         {"Rho array value for stratum (group) " + w4(g) + ", item " + w4(j) + ",",
                          "category " + w4(k) + ", class " + w4(c) + " is negative."});
            return true;
          case verdict::ok:
            break;
        }
      }
    }
  }
  return false;
}

bool refuse_big_rho_family(const array_view<const double, 6>& x, const param_type& p,
                           error_type& err, std::string_view r) {
  if (refuse_dimensions(err, r, "big_rho", x, big_rho_rules(p))) return true;
  for (int32_t g = 1; g <= p.nstr; ++g) {
    for (int32_t c = 1; c <= p.nc; ++c) {
      for (int32_t t = 1; t <= p.nt; ++t) {
        for (int32_t i = 1; i <= p.ni; ++i) {
          for (int32_t s = 1; s <= p.ns; ++s) {
            double sum;
            int64_t k = 0;
            auto cell = [&](int64_t kk) { return x(i, s, kk, t, c, g); };
            // Unlike rho, all NRSMAX categories belong to each distribution, whatever the item.
            switch (check_distribution(p.nrsmax, cell, sum, k)) {
              case verdict::sum:
                // The sum message uses 3-character fields, while the sign message uses 4-character
                // ones.
                report_error(err, location(r, kModule),
                             {"The 'row' for stratum (group) " + w3(g) + ", class " + w3(c) + ",",
                              "time " + w3(t) + ", item " + w3(i) + ",",
                              "status " + w3(s) + " in big_rho sums to ", sums_to(sum)});
                return true;
              case verdict::sign:
                // The run-together "(group)    1class" is the message as users know it.
                report_error(
                    err, location(r, kModule),
                    {"Big rho array value for stratum (group) " + w4(g) + "class " + w4(c) + ",",
                     ", item " + w4(i) + ", time " + w4(t) + ",",
                     "category " + w4(k) + ", status " + w4(s) + " is negative."});
                return true;
              case verdict::ok:
                break;
            }
          }
        }
      }
    }
  }
  return false;
}

}  // namespace zoq::param
