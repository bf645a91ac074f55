// Whole-array setters and getters of the probabilities and regression coefficients.
// Every check comes before the stored array is touched, so a refused put_ leaves the set as it
// was.
#include "core/model/param.h"
#include "core/model/param_checks.h"

namespace zoq::param {

namespace {

// Sum of one distribution, then the first negative cell; returns 0 when both pass, 1 on the
// sum, 2 on a sign (with its position in `bad`). NaN fails the sum.
template <class Cell>
int check_distribution(int32_t ncells, Cell cell, double& sum, int32_t& bad) {
  sum = 0.0;
  for (int32_t k = 1; k <= ncells; ++k) sum += cell(k);
  if (!sum_is_one(sum)) return 1;
  for (int32_t k = 1; k <= ncells; ++k) {
    if (!is_nonnegative(cell(k))) {
      bad = k;
      return 2;
    }
  }
  return 0;
}

}  // namespace

// ---- gamma --------------------------------------------------------------------------------

int32_t put_gamma(const array_view<const double, 2>& x, param_type& p, error_type& err) {
  constexpr std::string_view r = "put_gamma";
  if (refuse_unshaped(p, err, r)) return -1;
  if (refuse_rows_cols(err, r, "gamma", x.extent(1), x.extent(2), p.nc, "NC", p.nstr, "nstr"))
    return -1;
  for (int32_t g = 1; g <= p.nstr; ++g) {
    double sum;
    int32_t c = 0;
    switch (check_distribution(p.nc, [&](int32_t k) { return x(k, g); }, sum, c)) {
      case 1:
        report(err, r, "Column " + w4(g) + " in the gamma array",
               "sums to " + sum_field(sum) + std::string(kShouldSum));
        return -1;
      case 2:
        report(err, r, "The item in row " + w4(c) + ", column " + w4(g),
               "in the gamma array is negative.");
        return -1;
    }
  }
  return store_copy(p.gamma, x, {p.nc, p.nstr}, err, "put_gamma: param%gamma");
}

int32_t get_gamma(dynamic_array<double, 2>& x, const param_type& p, error_type& err) {
  return get_copy(x, p.gamma, err, "get_gamma", "gamma", "get_gamma: gamma");
}

// ---- rho ----------------------------------------------------------------------------------

int32_t put_rho(const array_view<const double, 4>& x, param_type& p, error_type& err) {
  constexpr std::string_view r = "put_rho";
  if (refuse_unshaped(p, err, r)) return -1;
  if (refuse_extents(err, r, "rho", {x.extent(1), x.extent(2), x.extent(3), x.extent(4)},
                     {{p.nci, "This must be equal to NCI = "},
                      {p.nc, "This must be equal to NC = "},
                      {p.nrcmax, "This must be equal to NRCMAX = "},
                      {p.nstr, "This must be equal to NSTR = "}}))
    return -1;
  // Only an item's own categories are summed and tested; cells beyond them are stored as given.
  for (int32_t g = 1; g <= p.nstr; ++g) {
    for (int32_t j = 1; j <= p.nci; ++j) {
      for (int32_t c = 1; c <= p.nc; ++c) {
        double sum;
        int32_t k = 0;
        switch (check_distribution(p.nrc(j), [&](int32_t kk) { return x(j, c, kk, g); }, sum, k)) {
          case 1:
            report(err, r, "The 'row' for stratum (group) " + w4(g) + ", item " + w4(j) + ",",
                   "class " + w4(c) + " in rho sums to ", sum_field(sum) + std::string(kShouldSum));
            return -1;
          case 2:
            report(err, r, "Rho array value for stratum (group) " + w4(g) + ", item " + w4(j) + ",",
                   "category " + w4(k) + ", class " + w4(c) + " is negative.");
            return -1;
        }
      }
    }
  }
  return store_copy(p.rho, x, {p.nci, p.nc, p.nrcmax, p.nstr}, err, "put_rho: param%rho");
}

int32_t get_rho(dynamic_array<double, 4>& x, const param_type& p, error_type& err) {
  return get_copy(x, p.rho, err, "get_rho", "rho", "get_rho: rho");
}

// ---- delta --------------------------------------------------------------------------------

int32_t put_delta(const array_view<const double, 3>& x, param_type& p, error_type& err) {
  constexpr std::string_view r = "put_delta";
  if (refuse_unshaped(p, err, r)) return -1;
  if (refuse_extents(err, r, "delta", {x.extent(1), x.extent(2), x.extent(3)},
                     {{p.ns, "This must be equal to NS = "},
                      {p.nc, "This must be equal to NC = "},
                      {p.nstr, "This must be equal to NSTR = "}}))
    return -1;
  for (int32_t g = 1; g <= p.nstr; ++g) {
    for (int32_t c = 1; c <= p.nc; ++c) {
      double sum;
      int32_t s = 0;
      switch (check_distribution(p.ns, [&](int32_t k) { return x(k, c, g); }, sum, s)) {
        case 1:
          report(err, r,
                 "The 'row' for stratum (group) " + w4(g) + ", class " + w4(c) +
                     " in delta sums to ",
                 sum_field(sum) + std::string(kShouldSum));
          return -1;
        case 2:
          report(err, r, "Delta array value for stratum (group) " + w4(g) + ", class " + w4(c) + ",",
                 "status " + w4(s) + " is negative.");
          return -1;
      }
    }
  }
  return store_copy(p.delta, x, {p.ns, p.nc, p.nstr}, err, "put_delta: param%delta");
}

int32_t get_delta(dynamic_array<double, 3>& x, const param_type& p, error_type& err) {
  return get_copy(x, p.delta, err, "get_delta", "delta", "get_delta: delta");
}

// ---- tau ----------------------------------------------------------------------------------

int32_t put_tau(const array_view<const double, 5>& x, param_type& p, error_type& err) {
  constexpr std::string_view r = "put_tau";
  if (refuse_unshaped(p, err, r)) return -1;
  const int64_t ntr = int64_t{p.nt} - 1;
  if (refuse_extents(err, r, "tau",
                     {x.extent(1), x.extent(2), x.extent(3), x.extent(4), x.extent(5)},
                     {{p.ns, "This must be equal to NS = "},
                      {p.ns, "This must be equal to NS = "},
                      {ntr, "This must be equal to NT-1 = "},
                      {p.nc, "This must be equal to NC = "},
                      {p.nstr, "This must be equal to NSTR = "}}))
    return -1;
  for (int32_t g = 1; g <= p.nstr; ++g) {
    for (int32_t c = 1; c <= p.nc; ++c) {
      for (int32_t t = 1; t <= ntr; ++t) {
        for (int32_t from = 1; from <= p.ns; ++from) {
          double sum;
          int32_t to = 0;
          switch (check_distribution(p.ns, [&](int32_t k) { return x(k, from, t, c, g); }, sum, to)) {
            case 1:
              report(err, r, "Row " + w4(from) + " for stratum (group) " + w4(g) + ",",
                     "class " + w4(c) + ", transition " + w4(t) + " in tau",
                     "sums to " + sum_field(sum) + std::string(kShouldSum));
              return -1;
            case 2:
              report(err, r, "Column " + w4(to) + ", row " + w4(from) + " of the tau",
                     "matrix value for stratum (group) " + w4(g) + ", class " + w4(c) + ",",
                     "transition " + w4(t) + " is negative.");
              return -1;
          }
        }
      }
    }
  }
  return store_copy(p.tau, x, {p.ns, p.ns, ntr, p.nc, p.nstr}, err, "put_tau: param%tau");
}

int32_t get_tau(dynamic_array<double, 5>& x, const param_type& p, error_type& err) {
  return get_copy(x, p.tau, err, "get_tau", "tau", "get_tau: tau");
}

// ---- big_rho ------------------------------------------------------------------------------

int32_t put_big_rho(const array_view<const double, 6>& x, param_type& p, error_type& err) {
  constexpr std::string_view r = "put_big_rho";
  if (refuse_unshaped(p, err, r)) return -1;
  if (refuse_extents(
          err, r, "big_rho",
          {x.extent(1), x.extent(2), x.extent(3), x.extent(4), x.extent(5), x.extent(6)},
          {{p.ni, "This must be equal to NI = "},
           {p.ns, "This must be equal to NS = "},
           {p.nrsmax, "This must be equal to NRSMAX = "},
           {p.nt, "This must be equal to NT = "},
           {p.nc, "This must be equal to NC = "},
           {p.nstr, "This must be equal to NSTR = "}}))
    return -1;
  // Every item is tested over all nrsmax categories: cells beyond its own must keep the sum.
  for (int32_t g = 1; g <= p.nstr; ++g) {
    for (int32_t c = 1; c <= p.nc; ++c) {
      for (int32_t t = 1; t <= p.nt; ++t) {
        for (int32_t i = 1; i <= p.ni; ++i) {
          for (int32_t s = 1; s <= p.ns; ++s) {
            double sum;
            int32_t k = 0;
            auto cell = [&](int32_t kk) { return x(i, s, kk, t, c, g); };
            switch (check_distribution(p.nrsmax, cell, sum, k)) {
              case 1:
                report(err, r,
                       "The 'row' for stratum (group) " + w3(g) + ", class " + w3(c) + ",",
                       "time " + w3(t) + ", item " + w3(i) + ",",
                       "status " + w3(s) + " in big_rho sums to ",
                       sum_field(sum) + std::string(kShouldSum));
                return -1;
              case 2:
                report(err, r, "Big rho array value for stratum (group) " + w4(g) + "class " + w4(c) + ",",
                       ", item " + w4(i) + ", time " + w4(t) + ",",
                       "category " + w4(k) + ", status " + w4(s) + " is negative.");
                return -1;
            }
          }
        }
      }
    }
  }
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
