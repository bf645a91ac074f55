// The data augmentation run: one chain of imputation cycles from the loaded parameter set,
// per-imputation estimates after every imputation, and their combination.
#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "core/augmentation/augment.h"
#include "core/estimation/em.h"
#include "core/estimation/em_internal.h"
#include "core/estimation/param_load.h"
#include "core/estimation/workspace_internal.h"

namespace zoq::estimation {

namespace {

constexpr std::string_view R = "run_da_procedure";
const message_line kWhere = location(R, kModule);

std::string object(std::string_view record, std::string_view field) {
  std::string s(R);
  s.append(": ").append(record).append("%").append(field);
  return s;
}

std::string label(int32_t t, int32_t m) {
  return std::to_string(t) + " of imputation " + std::to_string(m);
}

}  // namespace

int32_t run_da_procedure(mlworkspace& w, daworkspace& dw, mlresult_type& mlresult, daresult& r,
                         error_type& err, int32_t nimp, int32_t niter,
                         std::optional<int32_t> seed1, std::optional<int32_t> seed2) {
  dw.nimp = nimp;
  dw.niter = niter;
  zoq::param::param_type* p = nullptr;
  if (detail::reload_workspace(w, p, kWhere, err) != 0) return -1;

  namespace rg = zoq::random_generator;
  const int32_t seeded = !seed1 ? rg::ran_timeseed(dw.random_state, err)
                                : rg::ran_setall(dw.random_state, *seed1, seed2.value_or(*seed1), err);
  if (seeded != 0)
    return report_error(err, kWhere, {"Error initializing random number generator."});

  const int32_t nk = w.nkase, nci = w.nci, ni = w.ni, nt = w.nt, nstr = w.nstr, nc = w.nc,
                ns = w.ns;
  const int32_t ncol = std::max(0, nimp) * std::max(0, niter);
  if (detail::alloc(dw.imputed_cls, err, object("dawork", "imputed_cls"), nk) ||
      detail::alloc(dw.imputed_sta, err, object("dawork", "imputed_sta"), nk, nt) ||
      detail::alloc(dw.ciy_imp, err, object("dawork", "ciy_imp"), nk, nci) ||
      detail::alloc(dw.siy_imp, err, object("dawork", "siy_imp"), nk, ni, nt))
    return -1;
  dw.imputed_cls.fill(1);
  dw.imputed_sta.fill(1);
  dw.ciy_imp.fill(0);
  dw.siy_imp.fill(0);

  struct member_shape {
    daparam* p;
    std::string_view name;
    std::array<int32_t, 6> dims;
  };
  const std::array<member_shape, 10> members = {{
      {&r.gamma, "gamma", {nc, nstr, 1, 1, 1, 1}},
      {&r.logit_gamma, "logit_gamma", {nc, nstr, 1, 1, 1, 1}},
      {&r.rho, "rho", {nci, nc, w.nrcmax, nstr, 1, 1}},
      {&r.logit_rho, "logit_rho", {nci, nc, w.nrcmax, nstr, 1, 1}},
      {&r.delta, "delta", {ns, nc, nstr, 1, 1, 1}},
      {&r.logit_delta, "logit_delta", {ns, nc, nstr, 1, 1, 1}},
      {&r.tau, "tau", {ns, ns, nt - 1, nc, nstr, 1}},
      {&r.logit_tau, "logit_tau", {ns, ns, nt - 1, nc, nstr, 1}},
      {&r.big_rho, "big_rho", {ni, ns, w.nrsmax, nt, nc, nstr}},
      {&r.logit_big_rho, "logit_big_rho", {ni, ns, w.nrsmax, nt, nc, nstr}},
  }};
  for (const auto& m : members) {
    const auto& e = m.dims;
    if (allocate_daparam(*m.p, e[0], e[1], e[2], e[3], e[4], e[5], nimp, err) != 0)
      return report_error(err, kWhere,
                          {"Could not allocate daresult%" + std::string(m.name) + "."});
  }
  if (detail::alloc(r.class_label_tracking_kase, err, object("daresult", "class_label_tracking_kase"), nc) ||
      detail::alloc(r.status_label_tracking_kase, err,
                    object("daresult", "status_label_tracking_kase"), nc, ns, nt) ||
      detail::alloc(r.class_label_tracking, err, object("daresult", "class_label_tracking"), nc,
                    ncol) ||
      detail::alloc(r.status_label_tracking, err, object("daresult", "status_label_tracking"), nc,
                    ns, nt, ncol) ||
      detail::alloc(r.ciy_imp_save, err, object("daresult", "ciy_imp_save"), nk, nci, nimp) ||
      detail::alloc(r.siy_imp_save, err, object("daresult", "siy_imp_save"), nk, ni, nt, nimp) ||
      detail::alloc(r.imputed_cls_save, err, object("daresult", "imputed_cls_save"), nk, nimp) ||
      detail::alloc(r.imputed_sta_save, err, object("daresult", "imputed_sta_save"), nk, nt, nimp))
    return -1;
  r.is_null = false;
  // The draws of statuses read the status posteriors, which a fit of a latent class model
  // does not keep: the E-step fills them once they exist.
  if (!w.post_cls_sta.allocated() &&
      detail::alloc(w.post_cls_sta, err, object("work", "post_cls_sta"), nk, nc, ns, nt))
    return -1;

  if (estep(w, err) != 0)
    return report_error(err, kWhere, {"E-step for ZOQ failed at iteration 0."});
  if (impute_classes_and_statuses(w, dw, err) != 0)
    return report_error(err, kWhere,
                        {"Could not impute classes and/or statuses", "at iteration 0."});

  // Tracking cases: the first case with the largest posterior.
  for (int32_t c = 1; c <= nc; ++c) {
    int32_t best = 1;
    for (int32_t i = 2; i <= nk; ++i)
      if (w.post_cls(i, c) > w.post_cls(best, c)) best = i;
    r.class_label_tracking_kase(c) = nk >= 1 ? best : 0;
    for (int32_t t = 1; t <= nt; ++t)
      for (int32_t s = 1; s <= ns; ++s) {
        int32_t b = 1;
        for (int32_t i = 2; i <= nk; ++i)
          if (w.post_cls_sta(i, c, s, t) > w.post_cls_sta(b, c, s, t)) b = i;
        r.status_label_tracking_kase(c, s, t) = nk >= 1 ? b : 0;
      }
  }

  const bool draw_gamma = nci >= 1 && nc >= 2 && w.ncov < 1;
  const bool draw_delta = ni >= 1 && ns >= 2 && w.ncov_delta < 1;
  const bool draw_tau = ni >= 1 && ns >= 2 && w.ncov_tau < 1 && nt >= 2;
  for (int32_t m = 1; m <= nimp; ++m) {
    dw.current_imputation = m;
    for (int32_t t = 1; t <= niter; ++t) {
      dw.current_iteration = t;
      const std::string at = "at iteration " + label(t, m) + ".";
      if (detail::copy_new_to_old(w, err) != 0) return -1;
      if (istep_impute_items(w, dw, err) != 0)
        return report_error(err, kWhere, {"Error in I step", at});
      if (nci >= 1 && pstep_rho(w, dw, err) != 0)
        return report_error(err, kWhere, {"Error in P step for rho", at});
      if (ni >= 1 && pstep_big_rho(w, dw, err) != 0)
        return report_error(err, kWhere, {"Error in P step for big rho", at});
      if (draw_gamma && pstep_gamma(w, dw, err) != 0)
        return report_error(err, kWhere, {"Error in P step for gamma", at});
      if (draw_delta && pstep_delta(w, dw, err) != 0)
        return report_error(err, kWhere, {"Error in P step for delta", at});
      if (draw_tau && pstep_tau(w, dw, err) != 0)
        return report_error(err, kWhere, {"Error in P step for tau", at});
      if (estep(w, err) != 0)
        return report_error(err, kWhere,
                            {"E-step for ZOQ failed at iteration " + label(t, m) + "."});
      if (impute_classes_and_statuses(w, dw, err) != 0)
        return report_error(err, kWhere, {"Could not impute classes and/or statuses", at});
      const int32_t col = (m - 1) * niter + t;
      for (int32_t c = 1; c <= nc; ++c) {
        r.class_label_tracking(c, col) = w.post_cls(r.class_label_tracking_kase(c), c);
        for (int32_t tt = 1; tt <= nt; ++tt)
          for (int32_t s = 1; s <= ns; ++s)
            r.status_label_tracking(c, s, tt, col) =
                w.post_cls_sta(r.status_label_tracking_kase(c, s, tt), c, s, tt);
      }
    }
    std::copy(dw.ciy_imp.data(), dw.ciy_imp.data() + dw.ciy_imp.size(),
              r.ciy_imp_save.data() + dw.ciy_imp.size() * (m - 1));
    std::copy(dw.siy_imp.data(), dw.siy_imp.data() + dw.siy_imp.size(),
              r.siy_imp_save.data() + dw.siy_imp.size() * (m - 1));
    std::copy(dw.imputed_cls.data(), dw.imputed_cls.data() + nk,
              r.imputed_cls_save.data() + int64_t{nk} * (m - 1));
    std::copy(dw.imputed_sta.data(), dw.imputed_sta.data() + dw.imputed_sta.size(),
              r.imputed_sta_save.data() + dw.imputed_sta.size() * (m - 1));
    const std::string for_m = "for imputation " + std::to_string(m) + ".";
    if (nci >= 1 && per_imputation_rho(w, dw, r, err) != 0)
      return report_error(err, kWhere, {"Error computing per-imputation rho estimates", for_m});
    if (draw_gamma && per_imputation_gamma(w, dw, r, err) != 0)
      return report_error(err, kWhere, {"Error computing per-imputation gamma estimates", for_m});
    if (draw_delta && per_imputation_delta(w, dw, r, err) != 0)
      return report_error(err, kWhere, {"Error computing per-imputation delta estimates", for_m});
    if (draw_tau && per_imputation_tau(w, dw, r, err) != 0)
      return report_error(err, kWhere, {"Error computing per-imputation tau estimates", for_m});
  }

  // Only the families that were estimated per imputation are combined and handed back.
  struct family {
    bool estimated;
    daparam* prob;
    daparam* logit;
    std::string_view name;
  };
  const std::array<family, 4> families = {{{draw_gamma, &r.gamma, &r.logit_gamma, "gamma"},
                                           {nci >= 1, &r.rho, &r.logit_rho, "rho"},
                                           {draw_delta, &r.delta, &r.logit_delta, "delta"},
                                           {draw_tau, &r.tau, &r.logit_tau, "tau"}}};
  for (const auto& f : families)
    if (f.estimated) compute_da_logits(*f.prob, *f.logit, err);
  for (const auto& f : families) {
    if (!f.estimated) continue;
    if (compute_da_results(*f.prob, err) != 0)
      return report_error(err, kWhere,
                          {"Error computing da results for " + std::string(f.name) + "."});
    const dynamic_array<double, 6>& q = f.prob->qbar;
    double* target = f.name == "gamma" ? w.new_gamma.data()
                     : f.name == "rho" ? w.new_rho.data()
                     : f.name == "delta" ? w.new_delta.data()
                                         : w.new_tau.data();
    std::copy(q.data(), q.data() + q.size(), target);
  }
  for (const auto& f : families)
    if (f.estimated && compute_da_results(*f.logit, err) != 0)
      return report_error(err, kWhere,
                          {"Error computing da results for logit_" + std::string(f.name) + "."});

  if (retrieve_parameters_from_workspace(*p, w, err) != 0)
    return report_error(err, kWhere, {"Failed to retrieve parameters from workspace."});

  return detail::copy_posteriors(w, mlresult, R, err);
}

}  // namespace zoq::estimation
