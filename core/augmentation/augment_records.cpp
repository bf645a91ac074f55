// Storage of the data augmentation records: giving a daparam its arrays and releasing all
// three records.
#include <array>
#include <string>
#include <string_view>

#include "core/augmentation/augment.h"
#include "core/storage/typed_allocation.h"

namespace zoq::estimation {

using dynamic_allocation::alloc;
using dynamic_allocation::release;

namespace {

// Field names for storage messages, in the same order as the arrays imp_arrays returns; the two
// must stay aligned, as must kStatFields with stat_arrays.
constexpr std::array<std::string_view, 3> kImpFields = {"imp", "eff_n", "var_imp"};
constexpr std::array<std::string_view, 9> kStatFields = {
    "qbar", "ubar", "bi_var", "var", "std_err", "df", "frac", "hi_ci", "lo_ci"};

// The three per-imputation arrays carry a seventh dimension for the imputation; the nine summary
// arrays have six.
std::array<dynamic_array<double, 7>*, 3> imp_arrays(daparam& p) {
  return {&p.imp, &p.eff_n, &p.var_imp};
}
std::array<dynamic_array<double, 6>*, 9> stat_arrays(daparam& p) {
  return {&p.qbar, &p.ubar, &p.bi_var, &p.var, &p.std_err, &p.df, &p.frac, &p.hi_ci, &p.lo_ci};
}

// Builds the object name for a storage message; for example, routine allocate_daparam, record
// daparam and field imp give "allocate_daparam: daparam%imp".
std::string object(std::string_view routine, std::string_view record, std::string_view field) {
  std::string s(routine);
  s.append(": ").append(record).append("%").append(field);
  return s;
}

}  // namespace

// Dimensions and nimp are stored before any array is made; a failed allocation returns -1 at once,
// leaving arrays already allocated in place and is_null as it was.
int32_t allocate_daparam(daparam& p, int32_t dim1, int32_t dim2, int32_t dim3, int32_t dim4,
                         int32_t dim5, int32_t dim6, int32_t nimp, error_type& err) {
  clear_error(err);
  p.dim1 = dim1;
  p.dim2 = dim2;
  p.dim3 = dim3;
  p.dim4 = dim4;
  p.dim5 = dim5;
  p.dim6 = dim6;
  p.nimp = nimp;
  const auto imps = imp_arrays(p);
  for (size_t f = 0; f < imps.size(); ++f) {
    if (alloc(*imps[f], err, object("allocate_daparam", "daparam", kImpFields[f]), dim1, dim2,
              dim3, dim4, dim5, dim6, nimp) != 0)
      return -1;
    // Each array is zeroed right after its allocation.
    imps[f]->fill(0.0);
  }
  const auto stats = stat_arrays(p);
  for (size_t f = 0; f < stats.size(); ++f) {
    if (alloc(*stats[f], err, object("allocate_daparam", "daparam", kStatFields[f]), dim1, dim2,
              dim3, dim4, dim5, dim6) != 0)
      return -1;
    stats[f]->fill(0.0);
  }
  // is_null is cleared only after all twelve arrays were allocated.
  p.is_null = false;
  return 0;
}

int32_t nullify_daparam(daparam& p, error_type& err) {
  clear_error(err);
  // A released record keeps unit dimensions and no imputations.
  p.dim1 = p.dim2 = p.dim3 = p.dim4 = p.dim5 = p.dim6 = 1;
  p.nimp = 0;
  const auto imps = imp_arrays(p);
  for (size_t f = 0; f < imps.size(); ++f)
    if (release(*imps[f], err, object("nullify_daparam", "daparam", kImpFields[f])) != 0)
      return -1;
  const auto stats = stat_arrays(p);
  for (size_t f = 0; f < stats.size(); ++f)
    if (release(*stats[f], err, object("nullify_daparam", "daparam", kStatFields[f])) != 0)
      return -1;
  p.is_null = true;
  return 0;
}

// The ten probability members are released in order, stopping at the first failure with a message
// naming that member; the eight tracking and saved-imputation arrays follow.
int32_t nullify_daresult(daresult& r, error_type& err) {
  const std::array<std::pair<daparam*, std::string_view>, 10> members = {{
      {&r.gamma, "gamma"},
      {&r.logit_gamma, "logit_gamma"},
      {&r.rho, "rho"},
      {&r.logit_rho, "logit_rho"},
      {&r.delta, "delta"},
      {&r.logit_delta, "logit_delta"},
      {&r.tau, "tau"},
      {&r.logit_tau, "logit_tau"},
      {&r.big_rho, "big_rho"},
      {&r.logit_big_rho, "logit_big_rho"},
  }};
  for (const auto& [member, name] : members) {
    if (nullify_daparam(*member, err) != 0) {
      std::string line("Could not deallocate daresult%");
      line.append(name).append(".");
      return report_error(err, location("nullify_daresult", kModule), {line});
    }
  }
  constexpr std::string_view R = "nullify_daresult";
  // || stops at the first release that returns nonzero, so later arrays stay allocated and is_null
  // stays unset.
  if (release(r.class_label_tracking_kase, err, object(R, "daresult", "class_label_tracking_kase")) ||
      release(r.status_label_tracking_kase, err,
              object(R, "daresult", "status_label_tracking_kase")) ||
      release(r.class_label_tracking, err, object(R, "daresult", "class_label_tracking")) ||
      release(r.status_label_tracking, err, object(R, "daresult", "status_label_tracking")) ||
      release(r.ciy_imp_save, err, object(R, "daresult", "ciy_imp_save")) ||
      release(r.siy_imp_save, err, object(R, "daresult", "siy_imp_save")) ||
      release(r.imputed_cls_save, err, object(R, "daresult", "imputed_cls_save")) ||
      release(r.imputed_sta_save, err, object(R, "daresult", "imputed_sta_save")))
    return -1;
  r.is_null = true;
  return 0;
}

int32_t nullify_daworkspace(daworkspace& dawork, error_type& err) {
  clear_error(err);
  // The counters are reset before the four imputed arrays are released; the first failed release
  // returns -1 and leaves is_null unset.
  dawork.current_imputation = 0;
  dawork.current_iteration = 0;
  dawork.nimp = 0;
  dawork.niter = 0;
  constexpr std::string_view R = "nullify_daworkspace";
  if (release(dawork.imputed_cls, err, object(R, "dawork", "imputed_cls")) ||
      release(dawork.imputed_sta, err, object(R, "dawork", "imputed_sta")) ||
      release(dawork.ciy_imp, err, object(R, "dawork", "ciy_imp")) ||
      release(dawork.siy_imp, err, object(R, "dawork", "siy_imp")))
    return -1;
  dawork.is_null = true;
  return 0;
}

}  // namespace zoq::estimation
