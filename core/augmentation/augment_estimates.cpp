// Complete-data estimates of one imputation: the Dirichlet posterior means of each family given
// the imputed data, with the effective sample size behind every cell and its variance.
#include <cfloat>
#include <string_view>

#include "core/augmentation/augment.h"
#include "core/augmentation/augment_families.h"
#include "core/errors/report.h"

namespace zoq::estimation {

using detail::da_family_kind;

namespace {

int32_t estimate(da_family_kind kind, mlworkspace& w, const daworkspace& dw, daparam& member,
                 const double* values, int64_t size, std::string_view routine, error_type& err) {
  const int64_t m = dw.current_imputation;
  if (m < 1 || m > member.nimp || member.imp.size() != size * member.nimp) {
    return report_error(err, location(routine, kModule),
                        {"The imputation does not fit the per-imputation record."});
  }
  detail::da_fill_counts(kind, w, dw);
  // The first pass settles every value; only a successful one is recorded, with the sample
  // sizes taken in a second, identical pass.
  if (detail::da_update_rows(kind, w, nullptr, routine, err) != 0) return -1;
  double* effn = member.eff_n.data() + size * (m - 1);
  if (detail::da_update_rows(kind, w, effn, routine, err) != 0) return -1;
  double* imp = member.imp.data() + size * (m - 1);
  double* var = member.var_imp.data() + size * (m - 1);
  for (int64_t e = 0; e < size; ++e) {
    imp[e] = values[e];
    var[e] = effn[e] >= DBL_MIN ? imp[e] * (1.0 - imp[e]) / effn[e] : 0.0;
  }
  return 0;
}

}  // namespace

int32_t per_imputation_rho(mlworkspace& w, const daworkspace& dw, daresult& r, error_type& err) {
  return estimate(da_family_kind::rho, w, dw, r.rho, w.new_rho.data(), w.new_rho.size(),
                  "per_imputation_rho", err);
}

int32_t per_imputation_gamma(mlworkspace& w, const daworkspace& dw, daresult& r,
                             error_type& err) {
  return estimate(da_family_kind::gamma, w, dw, r.gamma, w.new_gamma.data(), w.new_gamma.size(),
                  "per_imputation_gamma", err);
}

int32_t per_imputation_delta(mlworkspace& w, const daworkspace& dw, daresult& r,
                             error_type& err) {
  return estimate(da_family_kind::delta, w, dw, r.delta, w.new_delta.data(), w.new_delta.size(),
                  "per_imputation_delta", err);
}

int32_t per_imputation_tau(mlworkspace& w, const daworkspace& dw, daresult& r, error_type& err) {
  if (w.nt < 2) return 0;
  return estimate(da_family_kind::tau, w, dw, r.tau, w.new_tau.data(), w.new_tau.size(),
                  "per_imputation_tau", err);
}

}  // namespace zoq::estimation
