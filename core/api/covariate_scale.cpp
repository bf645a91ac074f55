#include "core/api/covariate_scale.h"

#include <cmath>
#include <vector>

#include "core/storage/typed_allocation.h"

namespace zoq::api {

namespace {

double row_weight(const covariate_rows_in& in, int64_t i) {
  return (in.freq != nullptr ? in.freq[i] : 1.0) * (in.weight != nullptr ? in.weight[i] : 1.0);
}

int32_t row_group(const covariate_rows_in& in, int64_t i) {
  return in.group != nullptr ? in.group[i] : 1;
}

// Centre and spread of column k over the rows of group g. A column of two values goes to 0 and 1
// (the lower value 0): a level whose probability heads to 0 then stays a coefficient of its own,
// where centring would tie it to the intercept's and leave the regression's information to
// cancel. Otherwise the sums run on values brought near 1 first (by a power of 2 for the mean, by
// the largest deviation for the spread), so that no square or sum of finite covariates
// overflows or underflows, whatever their units.
void column_moments(const covariate_rows_in& in, int64_t k, int32_t g, double& centre,
                    double& spread) {
  centre = 0.0;
  spread = 1.0;
  const double* x = in.cov + in.rows * k;
  double total = 0.0, largest = 0.0, low = HUGE_VAL, high = -HUGE_VAL;
  bool two = true;  // at most two distinct values so far
  for (int64_t i = 0; i < in.rows; ++i) {
    const double w = row_weight(in, i);
    if (row_group(in, i) != g || !(w > 0.0)) continue;
    total += w;
    largest = std::fmax(largest, std::fabs(x[i]));
    if (two && x[i] != low && x[i] != high) {
      if (low <= high) two = low == high;  // a third value, unless only one was seen
      low = std::fmin(low, x[i]);
      high = std::fmax(high, x[i]);
    }
  }
  if (!(total > 0.0) || !(largest > 0.0) || !std::isfinite(largest) || !std::isfinite(total))
    return;
  if (two && low < high) {
    if (std::isfinite(high - low)) {
      centre = low;
      spread = high - low;
    }
    return;
  }
  int exponent = 0;
  (void)std::frexp(largest, &exponent);
  double sum = 0.0;
  for (int64_t i = 0; i < in.rows; ++i) {
    const double w = row_weight(in, i);
    if (row_group(in, i) == g && w > 0.0) sum += w * std::ldexp(x[i], -exponent);
  }
  const double mean = std::ldexp(sum / total, exponent);
  double widest = 0.0;
  for (int64_t i = 0; i < in.rows; ++i) {
    const double w = row_weight(in, i);
    if (row_group(in, i) == g && w > 0.0) widest = std::fmax(widest, std::fabs(x[i] - mean));
  }
  if (!(widest > 0.0) || !std::isfinite(widest) || !std::isfinite(mean)) return;
  double squares = 0.0;
  for (int64_t i = 0; i < in.rows; ++i) {
    const double w = row_weight(in, i);
    if (row_group(in, i) != g || !(w > 0.0)) continue;
    const double d = (x[i] - mean) / widest;
    squares += w * d * d;
  }
  const double sd = widest * std::sqrt(squares / total);
  if (!(sd > 0.0) || !std::isfinite(sd)) return;
  centre = mean;
  spread = sd;
}

// The scale's column of covariate r of a regression that leaves column `skip` out.
int64_t full_column(int64_t r, int64_t skip) { return skip >= 0 && r >= skip ? r + 1 : r; }

template <class Block>
void each_block(const covariate_scale& scale, const coefficient_layout& lay, Block&& block) {
  for (int64_t g = 1; g <= scale.groups; ++g)
    for (int64_t j = 0; j < lay.per_group; ++j)
      block(g, (g - 1) * lay.per_group + j, lay.first + (j / lay.inner) * lay.step);
}

}  // namespace

int32_t make_covariate_scale(const covariate_rows_in& in, covariate_scale& scale,
                             std::string_view name, error_type& err) {
  namespace da = dynamic_allocation;
  scale.columns = in.columns;
  scale.groups = in.groups;
  const std::string base(name);
  if (da::alloc(scale.centre, err, base + ": centre", in.columns, in.groups) != 0 ||
      da::alloc(scale.spread, err, base + ": spread", in.columns, in.groups) != 0 ||
      da::alloc(scale.scaled, err, base + ": scaled", in.rows, in.columns) != 0)
    return -1;
  for (int64_t k = 0; k < in.columns; ++k)
    for (int32_t g = 1; g <= in.groups; ++g)
      column_moments(in, k, g, scale.centre(k + 1, g), scale.spread(k + 1, g));
  for (int64_t k = 0; k < in.columns; ++k) {
    const double* x = in.cov + in.rows * k;
    double* to = scale.scaled.data() + in.rows * k;
    for (int64_t i = 0; i < in.rows; ++i) {
      const int32_t g = row_group(in, i);
      to[i] = g >= 1 && g <= in.groups ? (x[i] - scale.centre(k + 1, g)) / scale.spread(k + 1, g)
                                       : x[i];
    }
  }
  return 0;
}

void coefficients_to_fit(const covariate_scale& scale, const coefficient_layout& lay,
                         const double* from, double* to, int64_t skip) {
  each_block(scale, lay, [&](int64_t g, int64_t b, int64_t first) {
    const double* u = from + b * lay.ncol;
    double* f = to + b * lay.ncol;
    double intercept = u[0];
    for (int64_t r = 1; r < lay.ncol; ++r) {
      const int64_t k = full_column(first + r - 1, skip) + 1;
      intercept += u[r] * scale.centre(k, g);
      f[r] = u[r] * scale.spread(k, g);
    }
    f[0] = intercept;
  });
}

void coefficients_to_user(const covariate_scale& scale, const coefficient_layout& lay,
                          const double* from, double* to) {
  each_block(scale, lay, [&](int64_t g, int64_t b, int64_t first) {
    const double* f = from + b * lay.ncol;
    double* u = to + b * lay.ncol;
    double intercept = f[0];
    for (int64_t r = 1; r < lay.ncol; ++r) {
      const int64_t k = first + r;
      u[r] = f[r] / scale.spread(k, g);
      intercept -= u[r] * scale.centre(k, g);
    }
    u[0] = intercept;
  });
}

void covariance_to_user(const covariate_scale& scale, int64_t ncol, int64_t nbeta, double* cov) {
  if (ncol < 2 || nbeta % ncol != 0) return;
  const int64_t ng = scale.groups;
  auto at = [&](int64_t g, int64_t a, int64_t b) -> double& {
    return cov[(g - 1) + ng * (a + nbeta * b)];
  };
  std::vector<char> held(static_cast<size_t>(nbeta));
  for (int64_t g = 1; g <= ng; ++g) {
    for (int64_t a = 0; a < nbeta; ++a) {
      held[static_cast<size_t>(a)] = std::isnan(at(g, a, a)) ? 1 : 0;
      for (int64_t b = 0; b < nbeta; ++b)
        if (std::isnan(at(g, a, b))) at(g, a, b) = 0.0;
    }
    // J on the left (rows), then on the right (columns): within each block the intercept takes
    // minus centre over spread of each covariate's, and each covariate is divided by its spread.
    for (int pass = 0; pass < 2; ++pass)
      for (int64_t other = 0; other < nbeta; ++other)
        for (int64_t block = 0; block < nbeta; block += ncol) {
          auto v = [&](int64_t r) -> double& {
            return pass == 0 ? at(g, block + r, other) : at(g, other, block + r);
          };
          for (int64_t r = 1; r < ncol; ++r) {
            v(r) /= scale.spread(r, g);
            v(0) -= scale.centre(r, g) * v(r);
          }
        }
    const double nan = std::nan("");
    for (int64_t a = 0; a < nbeta; ++a)
      if (held[static_cast<size_t>(a)] != 0)
        for (int64_t b = 0; b < nbeta; ++b) at(g, a, b) = at(g, b, a) = nan;
  }
}

}  // namespace zoq::api
