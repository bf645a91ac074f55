// Combination of the imputations by Rubin's rules, and the per-imputation logits.
#include <cfloat>
#include <cmath>
#include <limits>

#include "core/augmentation/augment.h"
#include "core/storage/typed_allocation.h"
#include "core/numerics/cdf.h"

namespace zoq::estimation {

namespace {

// ln(DBL_MAX): the logit that stands in for a probability of 1 (negated for 0).
constexpr double kLogitBound = 709.782712893384;

// Visits the cells of the record's leading six extents; `fn` gets the flat offset of the cell
// in a (dim1..dim6) array. The first index runs outermost.
template <class Fn>
bool for_cells_first_outer(const daparam& p, Fn fn) {
  const int64_t d[6] = {p.dim1, p.dim2, p.dim3, p.dim4, p.dim5, p.dim6};
  for (int k = 0; k < 6; ++k)
    if (d[k] <= 0) return true;
  int64_t st[6];
  st[0] = 1;
  for (int k = 1; k < 6; ++k) st[k] = st[k - 1] * d[k - 1];
  for (int64_t a = 0; a < d[0]; ++a)
    for (int64_t b = 0; b < d[1]; ++b)
      for (int64_t c = 0; c < d[2]; ++c)
        for (int64_t e = 0; e < d[3]; ++e)
          for (int64_t f = 0; f < d[4]; ++f)
            for (int64_t g = 0; g < d[5]; ++g)
              if (!fn(a + st[1] * b + st[2] * c + st[3] * e + st[4] * f + st[5] * g)) return false;
  return true;
}

}  // namespace

int32_t compute_da_results(daparam& p, error_type& err) {
  const int64_t ncell = p.qbar.size();
  const int64_t nimp = p.nimp;
  const double m = static_cast<double>(p.nimp);
  const double* imp = p.imp.data();
  const double* vimp = p.var_imp.data();
  const double inflate = 1.0 + 1.0 / m;

  for (int64_t x = 0; x < ncell; ++x) {
    double sq = 0.0, su = 0.0;
    for (int64_t i = 0; i < nimp; ++i) {
      sq += imp[x + ncell * i];
      su += vimp[x + ncell * i];
    }
    double qbar = sq / m;
    const double ubar = su / m;
    double sb = 0.0;
    bool same = nimp >= 2;
    for (int64_t i = 0; i < nimp; ++i) {
      const double dev = imp[x + ncell * i] - qbar;
      sb += dev * dev;
      same = same && imp[x + ncell * i] == imp[x];
    }
    double bi_var = sb / (m - 1.0);
    double df, frac;
    if (same) {
      // No spread between the imputations: the complete-data reference distribution.
      qbar = imp[x];
      bi_var = 0.0;
      df = std::numeric_limits<double>::infinity();
      frac = 0.0;
    } else {
      const double ratio = 1.0 + ubar / (inflate * bi_var);
      df = (m - 1.0) * ratio * ratio;
      const double r = (bi_var / ubar) * inflate;
      frac = (r + 2.0 / (df + 3.0)) / (r + 1.0);
    }
    const double var = ubar + inflate * bi_var;
    p.qbar.data()[x] = qbar;
    p.ubar.data()[x] = ubar;
    p.bi_var.data()[x] = bi_var;
    p.var.data()[x] = var;
    p.std_err.data()[x] = std::sqrt(var);
    p.df.data()[x] = df;
    p.frac.data()[x] = frac;
  }

  double P = 0.95;
  double Q = 1.0 - P;
  const bool ok = for_cells_first_outer(p, [&](int64_t x) {
    double df = p.df.data()[x];
    double t = 0.0;
    int32_t rc;
    if (std::isinf(df) && df > 0) {
      double mean = 0.0, sd = 1.0;
      rc = zoq::cdf::cdf_nor(err, 2, P, Q, t, mean, sd);
    } else {
      rc = zoq::cdf::cdf_t(err, 2, P, Q, t, df);
    }
    if (rc != 0) {
      report_error(err, location("compute_da_results", kModule),
                   {"Error computing t-value for confidence interval."});
      return false;
    }
    const double half = t * std::sqrt(p.var.data()[x]);
    p.lo_ci.data()[x] = p.qbar.data()[x] - half;
    p.hi_ci.data()[x] = p.qbar.data()[x] + half;
    return true;
  });
  return ok ? 0 : -1;
}

int32_t compute_da_logits(const daparam& source, daparam& target, error_type& /*err*/) {
  const int64_t n = source.imp.size();
  for (int64_t x = 0; x < n; ++x) {
    const double p = source.imp.data()[x];
    const double e = source.eff_n.data()[x];
    double logit, v;
    if (p > 0.0 && p < 1.0) {
      logit = std::log(p / (1.0 - p));
      v = 1.0 / ((e * p) * (1.0 - p));
    } else {
      // 0, 1 and anything off the unit interval sit at the ends of the double range.
      logit = p <= 0.0 ? -kLogitBound : kLogitBound;
      v = 1.0 / (DBL_MIN * e);
    }
    // A cell with no sample behind it (a fixed value) has no sampling variance.
    if (!(e >= DBL_MIN)) v = 0.0;
    target.imp.data()[x] = logit;
    target.var_imp.data()[x] = v;
    target.eff_n.data()[x] = e;
  }
  return 0;
}

}  // namespace zoq::estimation
