/*
 * Finds the covariate columns that the intercept and the other columns of a regression determine,
 * and turns them into error texts. collinear_covariate_errors calls dependent_columns for each
 * regression and each group. dependent_columns takes scaled, weighted moments from column_moments
 * and grows a Cholesky factor of the correlations of the columns it keeps. Each column is then
 * reported as constant, kept, or reported with the kept columns it depends on. Findings that
 * repeat across transitions and groups are merged by key into one text each, and
 * stop_on_collinear_covariates logs them and ends the step.
 */
#include "procedures/common/collinear_covariates.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "procedures/common/frame.h"
#include "procedures/common/messages.h"

namespace zoq::proc {

namespace {

// A row counts when it is in group g (or there are no groups) and freq times weight is above zero;
// a zero, negative or NaN product leaves it out, since NaN > 0 is false.
bool used(const double* freq, const double* weight, const int32_t* group, int32_t g, int64_t i) {
  if (group != nullptr && group[i] != g) return false;
  const double w = (freq != nullptr ? freq[i] : 1.0) * (weight != nullptr ? weight[i] : 1.0);
  return w > 0.0;
}

// The weighted means and ranges of the columns, then their centred cross-products (two passes,
// so that large means cost no digits). The means and cross-products are those of each column
// divided by the power of 2 at its largest magnitude, which is exact: no square of a finite
// covariate overflows or underflows, whatever its units, and the correlations are unchanged.
struct moments {
  std::vector<double> mean, low, high, cross;  // cross: p x p, column-major; mean scaled
  double total = 0.0;
};

// Makes three passes over the used rows: the total weight and each column's range, then the means,
// then the centred cross-products. Each exponent comes from the first pass and divides every later
// value.
moments column_moments(const double* x, int64_t rows, const std::vector<int32_t>& column,
                       const double* freq, const double* weight, const int32_t* group, int32_t g) {
  const size_t p = column.size();
  moments m;
  m.mean.assign(p, 0.0);
  m.low.assign(p, HUGE_VAL);
  m.high.assign(p, -HUGE_VAL);
  m.cross.assign(p * p, 0.0);
  std::vector<int> exponent(p, 0);
  auto at = [&](int64_t i, size_t j) { return x[i + rows * column[j]]; };
  auto scaled = [&](int64_t i, size_t j) { return std::ldexp(at(i, j), -exponent[j]); };
  auto w = [&](int64_t i) {
    return (freq != nullptr ? freq[i] : 1.0) * (weight != nullptr ? weight[i] : 1.0);
  };
  for (int64_t i = 0; i < rows; ++i) {
    if (!used(freq, weight, group, g, i)) continue;
    m.total += w(i);
    for (size_t j = 0; j < p; ++j) {
      m.low[j] = std::min(m.low[j], at(i, j));
      m.high[j] = std::max(m.high[j], at(i, j));
    }
  }
  // With no row used, low stays HUGE_VAL, high stays -HUGE_VAL and the means stay 0;
  // dependent_columns checks total before reading any of them.
  if (!(m.total > 0.0)) return m;
  for (size_t j = 0; j < p; ++j) {
    const double largest = std::max(std::fabs(m.low[j]), std::fabs(m.high[j]));
    // For example, a largest magnitude of 1000 is 0.9765625 * 2^10, so the exponent is 10 and the
    // column is divided by 1024. An all-zero or infinite column keeps exponent 0.
    if (largest > 0.0 && std::isfinite(largest)) (void)std::frexp(largest, &exponent[j]);
  }
  for (int64_t i = 0; i < rows; ++i) {
    if (!used(freq, weight, group, g, i)) continue;
    for (size_t j = 0; j < p; ++j) m.mean[j] += w(i) * scaled(i, j);
  }
  for (double& v : m.mean) v /= m.total;
  std::vector<double> d(p);
  for (int64_t i = 0; i < rows; ++i) {
    if (!used(freq, weight, group, g, i)) continue;
    for (size_t j = 0; j < p; ++j) d[j] = scaled(i, j) - m.mean[j];
    // Only the lower triangle (j >= k) is filled, so every reader indexes [larger + p * smaller].
    for (size_t k = 0; k < p; ++k)
      for (size_t j = k; j < p; ++j) m.cross[j + p * k] += w(i) * d[j] * d[k];
  }
  return m;
}

// One value in every row used, up to the last bits of the values.
bool one_value(double low, double high) {
  // The tolerance is relative to the larger magnitude. A column that is 0 in every used row has
  // high - low = 0 and passes.
  return high - low <= 8.0 * DBL_EPSILON * std::max(std::fabs(low), std::fabs(high));
}

}  // namespace

std::vector<column_dependence> dependent_columns(const double* x, int64_t rows,
                                                 const std::vector<int32_t>& column,
                                                 const double* freq, const double* weight,
                                                 const int32_t* group, int32_t g) {
  const size_t p = column.size();
  const moments m = column_moments(x, rows, column, freq, weight, group, g);
  std::vector<column_dependence> found;
  // No used row means no findings, not an error for every column.
  if (!(m.total > 0.0)) return found;
  // Row j of the factor L of the kept columns' correlation matrix, in the order they were kept.
  std::vector<size_t> kept;
  std::vector<double> factor(p * p, 0.0), row(p);
  auto corr = [&](size_t a, size_t b) {
    const size_t hi = std::max(a, b), lo = std::min(a, b);
    // The scaling by powers of 2 cancels in this ratio, so the correlation is that of the raw
    // columns.
    return m.cross[hi + p * lo] / (std::sqrt(m.cross[a + p * a]) * std::sqrt(m.cross[b + p * b]));
  };
  for (size_t j = 0; j < p; ++j) {
    // The reported value is the smallest value, which equals every used value up to the last bits.
    if (one_value(m.low[j], m.high[j]) || !(m.cross[j + p * j] > 0.0)) {
      found.push_back({static_cast<int32_t>(j), true, m.low[j], {}});
      continue;
    }
    // left ends as 1 minus the sum of row[a] squared, the share of the column's variance that the
    // kept columns do not explain. For example, an exact copy of a kept column gives corr 1,
    // row[0] = 1 and left 0.
    double left = 1.0;
    for (size_t a = 0; a < kept.size(); ++a) {
      double s = corr(j, kept[a]);
      for (size_t b = 0; b < a; ++b) s -= row[b] * factor[a + p * b];
      // Forward substitution, L row = the column's correlations with the kept columns, taken in
      // the order they were kept.
      row[a] = s / factor[a + p * a];
      left -= row[a] * row[a];
    }
    // A kept column adds a row to the factor with diagonal sqrt(left), which stays above
    // sqrt(1e-10), so later divisions by the diagonal never divide by zero.
    if (left > kCollinearShare) {
      for (size_t a = 0; a < kept.size(); ++a) factor[kept.size() + p * a] = row[a];
      factor[kept.size() + p * kept.size()] = std::sqrt(left);
      kept.push_back(j);
      continue;
    }
    // Its coefficients on the kept columns (scaled): L' b = row. Those of no weight are left out.
    std::vector<double> b(kept.size());
    // Back substitution on L' gives the column's coefficients on the kept columns, on the
    // correlation scale.
    for (size_t a = kept.size(); a-- > 0;) {
      double s = row[a];
      for (size_t c = a + 1; c < kept.size(); ++c) s -= factor[c + p * a] * b[c];
      b[a] = s / factor[a + p * a];
    }
    double largest = 0.0;
    for (double v : b) largest = std::max(largest, std::fabs(v));
    column_dependence dep{static_cast<int32_t>(j), false, 0.0, {}};
    for (size_t a = 0; a < kept.size(); ++a)
      if (std::fabs(b[a]) > 1e-6 * largest) dep.on.push_back(static_cast<int32_t>(kept[a]));
    found.push_back(std::move(dep));
  }
  return found;
}

namespace {

std::string numbers(const std::vector<int32_t>& values) {
  std::vector<std::string> items;
  for (int32_t v : values) items.push_back(std::to_string(v));
  return listed(items);
}

// What one covariate (or set of them) is, where: found in each listed regression and group.
struct finding {
  // The key is the statement and the names of the column and its determining columns. The fit is
  // the first regression found, and its names and statement are the ones used in the text.
  std::string key;
  const covariate_regression* fit = nullptr;
  column_dependence dep;
  std::vector<int32_t> transitions, groups;
  std::vector<double> values;
};

// Keeps the first order in which transitions and groups were met, with no repeats.
void add_once(std::vector<int32_t>& to, int32_t v) {
  if (std::find(to.begin(), to.end(), v) == to.end()) to.push_back(v);
}

std::string place_text(const finding& f) {
  if (f.transitions.empty()) return "";
  return std::string(f.transitions.size() == 1 ? " (transition " : " (transitions ") +
         numbers(f.transitions) + ")";
}

// With one group, or every group sharing one value, the text names that value for every subject.
// Otherwise it names one group's value or, for several groups, only the groups.
std::string constant_text(const finding& f, int32_t ngroups) {
  const std::string& name = f.fit->name[static_cast<size_t>(f.dep.column)];
  const bool same = std::all_of(f.values.begin(), f.values.end(),
                                [&](double v) { return v == f.values.front(); });
  const bool every = static_cast<int32_t>(f.groups.size()) == ngroups;
  std::string where;
  if (ngroups == 1 || (every && same))
    where = " is " + value_text(f.values.front()) + " for every subject";
  else if (every)
    where = " takes one value within every group (each group has its own regression)";
  else if (f.groups.size() == 1)
    where = " is " + value_text(f.values.front()) + " for every subject of group " +
            std::to_string(f.groups.front());
  else
    where = " takes one value within groups " + numbers(f.groups);
  return "The covariate " + name + " of " + f.fit->statement + place_text(f) + where +
         ": the intercept already is that column, so no regression can estimate its effect. "
         "Leave " + name + " out.";
}

// `others` comes before the dependent column's name in `all`, so the list ends with the column
// that was found dependent.
std::string collinear_text(const finding& f, int32_t ngroups) {
  const covariate_regression& fit = *f.fit;
  std::vector<std::string> others, all;
  for (int32_t c : f.dep.on) others.push_back(fit.name[static_cast<size_t>(c)]);
  all = others;
  const std::string& name = fit.name[static_cast<size_t>(f.dep.column)];
  all.push_back(name);
  std::string within;
  if (ngroups > 1)
    within = static_cast<int32_t>(f.groups.size()) == ngroups ? " within every group"
             : f.groups.size() == 1 ? " within group " + numbers(f.groups)
                                    : " within groups " + numbers(f.groups);
  return "The covariates " + listed(all) + " of " + fit.statement + place_text(f) +
         " are collinear" + within + ": " + name + " is a constant plus " +
         (others.size() == 1 ? "a multiple of " : "multiples of ") + listed(others) +
         ", so no regression can tell their effects apart. Leave one of them out.";
}

}  // namespace

std::vector<std::string> collinear_covariate_errors(const covariate_rows& rows,
                                                    const std::vector<covariate_regression>& fits) {
  std::vector<finding> found;
  // Without a group column, the single loop pass uses g = 1 and every row counts.
  const int32_t ngroups = rows.group != nullptr ? rows.ngroups : 1;
  for (const covariate_regression& fit : fits)
    for (int32_t g = 1; g <= ngroups; ++g) {
      const std::vector<column_dependence> deps =
          dependent_columns(rows.covariates, rows.rows, fit.column, rows.freq, rows.weight,
                            rows.group, g);
      for (const column_dependence& dep : deps) {
        std::string key = fit.statement + "|" + fit.name[static_cast<size_t>(dep.column)];
        for (int32_t c : dep.on) key += "|" + fit.name[static_cast<size_t>(c)];
        auto at = std::find_if(found.begin(), found.end(),
                               [&](const finding& f) { return f.key == key; });
        if (at == found.end()) {
          found.push_back({key, &fit, dep, {}, {}, {}});
          at = found.end() - 1;
        }
        // A regression of no transition (0) adds nothing, so place_text stays empty.
        if (fit.transition > 0) add_once(at->transitions, fit.transition);
        add_once(at->groups, g);
        // One value is recorded each time a constant finding is met, one per group and regression,
        // which constant_text compares for sameness.
        if (dep.constant) at->values.push_back(dep.value);
      }
    }
  std::vector<std::string> errors;
  for (const finding& f : found)
    errors.push_back(f.dep.constant ? constant_text(f, ngroups) : collinear_text(f, ngroups));
  return errors;
}

void stop_on_collinear_covariates(const covariate_rows& rows,
                                  const std::vector<covariate_regression>& fits) {
  const std::vector<std::string> errors = collinear_covariate_errors(rows, fits);
  if (errors.empty()) return;
  for (const std::string& text : errors) log_paragraph(true, text);
  // Every error is logged before the step ends, so a single run names all the dependent covariates
  // at once.
  end_step(kReturnError);
}

}  // namespace zoq::proc
