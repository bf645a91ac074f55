// The data augmentation run: one chain of imputation cycles from the loaded parameter set,
// per-imputation estimates after every imputation, and their combination.
#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "core/augmentation/augment.h"
#include "core/estimation/em.h"
#include "core/estimation/fit_steps.h"
#include "core/storage/typed_allocation.h"
#include "core/estimation/workspace/params.h"

namespace zoq::estimation {

namespace {

// R serves as the routine name in every message and as the prefix of every allocated object's
// name.
constexpr std::string_view R = "run_da_procedure";
const message_line kWhere = location(R, kModule);

// For example, object("dawork", "imputed_cls") gives "run_da_procedure: dawork%imputed_cls".
std::string object(std::string_view record, std::string_view field) {
  std::string s(R);
  s.append(": ").append(record).append("%").append(field);
  return s;
}

// For example, label(3, 2) gives "3 of imputation 2".
std::string label(int32_t t, int32_t m) {
  return std::to_string(t) + " of imputation " + std::to_string(m);
}

// The families drawn in the P-steps: the regression-free prevalences and transitions
// (item-response values are always drawn).
struct drawn_families {
  bool gamma, delta, tau;
};

// Gamma is drawn only with at least one class item, two classes and no class covariates. Delta
// needs a status item, two statuses and no delta covariates. Tau needs the same plus no tau
// covariates and at least two time points. Rho and big rho are gated separately on nci and ni.
drawn_families families_drawn(const mlworkspace& w) {
  return {w.nci >= 1 && w.nc >= 2 && w.ncov < 1, w.ni >= 1 && w.ns >= 2 && w.ncov_delta < 1,
          w.ni >= 1 && w.ns >= 2 && w.ncov_tau < 1 && w.nt >= 2};
}

int32_t seed_generator(daworkspace& dw, std::optional<int32_t> seed1,
                       std::optional<int32_t> seed2, error_type& err) {
  namespace rg = zoq::random_generator;
  // Without seed1 the generator is seeded from the clock. Otherwise a missing seed2 repeats seed1,
  // so seed1 7 alone seeds with (7, 7).
  const int32_t seeded = !seed1 ? rg::ran_timeseed(dw.random_state, err)
                                : rg::ran_setall(dw.random_state, *seed1, seed2.value_or(*seed1), err);
  if (seeded != 0)
    return report_error(err, kWhere, {"Error initializing random number generator."});
  return 0;
}

// The imputations of the run (classes and statuses 1, answers 0), every result family,
// the label tracking, the saved imputations, and the status posteriors when missing.
int32_t allocate_run(mlworkspace& w, daworkspace& dw, daresult& r, error_type& err) {
  const int32_t nimp = dw.nimp, nk = w.nkase, nci = w.nci, ni = w.ni, nt = w.nt,
                nstr = w.nstr, nc = w.nc, ns = w.ns;
  // There is one tracking column per iteration of every imputation, with negative counts clamped
  // to 0. For example, 5 imputations of 100 iterations give 500 columns.
  const int32_t ncol = std::max(0, nimp) * std::max(0, dw.niter);
  // The || chain stops at the first failed allocation and returns -1.
  if (dynamic_allocation::alloc(dw.imputed_cls, err, object("dawork", "imputed_cls"), nk) ||
      dynamic_allocation::alloc(dw.imputed_sta, err, object("dawork", "imputed_sta"), nk, nt) ||
      dynamic_allocation::alloc(dw.ciy_imp, err, object("dawork", "ciy_imp"), nk, nci) ||
      dynamic_allocation::alloc(dw.siy_imp, err, object("dawork", "siy_imp"), nk, ni, nt))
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
  // Each probability family and its logit share one shape. Tau has nt-1 transitions, so its third
  // extent is 0 when nt is 1.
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
  if (dynamic_allocation::alloc(r.class_label_tracking_kase, err, object("daresult", "class_label_tracking_kase"), nc) ||
      dynamic_allocation::alloc(r.status_label_tracking_kase, err,
                    object("daresult", "status_label_tracking_kase"), nc, ns, nt) ||
      dynamic_allocation::alloc(r.class_label_tracking, err, object("daresult", "class_label_tracking"), nc,
                    ncol) ||
      dynamic_allocation::alloc(r.status_label_tracking, err, object("daresult", "status_label_tracking"), nc,
                    ns, nt, ncol) ||
      dynamic_allocation::alloc(r.ciy_imp_save, err, object("daresult", "ciy_imp_save"), nk, nci, nimp) ||
      dynamic_allocation::alloc(r.siy_imp_save, err, object("daresult", "siy_imp_save"), nk, ni, nt, nimp) ||
      dynamic_allocation::alloc(r.imputed_cls_save, err, object("daresult", "imputed_cls_save"), nk, nimp) ||
      dynamic_allocation::alloc(r.imputed_sta_save, err, object("daresult", "imputed_sta_save"), nk, nt, nimp))
    return -1;
  // The accessors test is_null, so it is cleared only once every result array above has been
  // allocated.
  r.is_null = false;
  // The draws of statuses read the status posteriors, which a fit of a latent class model
  // does not keep: the E-step fills them once they exist.
  if (!w.post_cls_sta.allocated() &&
      dynamic_allocation::alloc(w.post_cls_sta, err, object("work", "post_cls_sta"), nk, nc, ns, nt))
    return -1;
  return 0;
}

// Tracking cases: the first case with the largest posterior.
void choose_tracking_cases(const mlworkspace& w, daresult& r) {
  // Each class, and each class, status and time, is tracked through one fixed case. The strict >
  // keeps the earliest case on ties, and with no cases the stored case is 0.
  const int32_t nk = w.nkase;
  for (int32_t c = 1; c <= w.nc; ++c) {
    int32_t best = 1;
    for (int32_t i = 2; i <= nk; ++i)
      if (w.post_cls(i, c) > w.post_cls(best, c)) best = i;
    r.class_label_tracking_kase(c) = nk >= 1 ? best : 0;
    for (int32_t t = 1; t <= w.nt; ++t)
      for (int32_t s = 1; s <= w.ns; ++s) {
        int32_t b = 1;
        for (int32_t i = 2; i <= nk; ++i)
          if (w.post_cls_sta(i, c, s, t) > w.post_cls_sta(b, c, s, t)) b = i;
        r.status_label_tracking_kase(c, s, t) = nk >= 1 ? b : 0;
      }
  }
}

// Iteration t of imputation m: I-step, P-steps, E-step, new imputations of classes and
// statuses, and the tracking cases' posteriors.
int32_t one_iteration(mlworkspace& w, daworkspace& dw, daresult& r, drawn_families d, int32_t m,
                      int32_t t, error_type& err) {
  // The iteration is recorded first so the steps below can read it from dw.
  dw.current_iteration = t;
  const std::string at = "at iteration " + label(t, m) + ".";
  // The previous estimates are moved to the old slots before the I-step and P-steps produce new
  // ones.
  if (copy_new_to_old(w, err) != 0) return -1;
  if (istep_impute_items(w, dw, err) != 0)
    return report_error(err, kWhere, {"Error in I step", at});
  if (w.nci >= 1 && pstep_rho(w, dw, err) != 0)
    return report_error(err, kWhere, {"Error in P step for rho", at});
  if (w.ni >= 1 && pstep_big_rho(w, dw, err) != 0)
    return report_error(err, kWhere, {"Error in P step for big rho", at});
  if (d.gamma && pstep_gamma(w, dw, err) != 0)
    return report_error(err, kWhere, {"Error in P step for gamma", at});
  if (d.delta && pstep_delta(w, dw, err) != 0)
    return report_error(err, kWhere, {"Error in P step for delta", at});
  if (d.tau && pstep_tau(w, dw, err) != 0)
    return report_error(err, kWhere, {"Error in P step for tau", at});
  // The E-step follows the P-steps so the class and status imputations below use posteriors from
  // the newly drawn parameters.
  if (estep(w, err) != 0)
    return report_error(err, kWhere, {"E-step for ZOQ failed at iteration " + label(t, m) + "."});
  if (impute_classes_and_statuses(w, dw, err) != 0)
    return report_error(err, kWhere, {"Could not impute classes and/or statuses", at});
  // The column is 1-based and runs across imputations. For example, with m 2, 100 iterations per
  // imputation and t 5, it is 105.
  const int32_t col = (m - 1) * dw.niter + t;
  for (int32_t c = 1; c <= w.nc; ++c) {
    // The posterior is read at the case fixed by choose_tracking_cases, giving one trace per class
    // across all iterations.
    r.class_label_tracking(c, col) = w.post_cls(r.class_label_tracking_kase(c), c);
    for (int32_t tt = 1; tt <= w.nt; ++tt)
      for (int32_t s = 1; s <= w.ns; ++s)
        r.status_label_tracking(c, s, tt, col) =
            w.post_cls_sta(r.status_label_tracking_kase(c, s, tt), c, s, tt);
  }
  return 0;
}

// The end of imputation m: its imputations saved and its estimates of the drawn families.
int32_t close_imputation(mlworkspace& w, daworkspace& dw, daresult& r, drawn_families d,
                         int32_t m, error_type& err) {
  // Each saved array has the imputation as its last index, so imputation m's slab starts at
  // size*(m-1).
  std::copy(dw.ciy_imp.data(), dw.ciy_imp.data() + dw.ciy_imp.size(),
            r.ciy_imp_save.data() + dw.ciy_imp.size() * (m - 1));
  std::copy(dw.siy_imp.data(), dw.siy_imp.data() + dw.siy_imp.size(),
            r.siy_imp_save.data() + dw.siy_imp.size() * (m - 1));
  std::copy(dw.imputed_cls.data(), dw.imputed_cls.data() + w.nkase,
            r.imputed_cls_save.data() + int64_t{w.nkase} * (m - 1));
  std::copy(dw.imputed_sta.data(), dw.imputed_sta.data() + dw.imputed_sta.size(),
            r.imputed_sta_save.data() + dw.imputed_sta.size() * (m - 1));
  const std::string for_m = "for imputation " + std::to_string(m) + ".";
  // Big rho is drawn each iteration but gets no per-imputation estimate and is not combined.
  if (w.nci >= 1 && per_imputation_rho(w, dw, r, err) != 0)
    return report_error(err, kWhere, {"Error computing per-imputation rho estimates", for_m});
  if (d.gamma && per_imputation_gamma(w, dw, r, err) != 0)
    return report_error(err, kWhere, {"Error computing per-imputation gamma estimates", for_m});
  if (d.delta && per_imputation_delta(w, dw, r, err) != 0)
    return report_error(err, kWhere, {"Error computing per-imputation delta estimates", for_m});
  if (d.tau && per_imputation_tau(w, dw, r, err) != 0)
    return report_error(err, kWhere, {"Error computing per-imputation tau estimates", for_m});
  return 0;
}

// Only the families that were estimated per imputation are combined and handed back: their
// means become the workspace's new estimates.
int32_t combine_imputations(mlworkspace& w, daresult& r, drawn_families d, error_type& err) {
  struct family {
    bool estimated;
    daparam* prob;
    daparam* logit;
    std::string_view name;
    double* target;
  };
  const std::array<family, 4> families = {
      {{d.gamma, &r.gamma, &r.logit_gamma, "gamma", w.new_gamma.data()},
       {w.nci >= 1, &r.rho, &r.logit_rho, "rho", w.new_rho.data()},
       {d.delta, &r.delta, &r.logit_delta, "delta", w.new_delta.data()},
       {d.tau, &r.tau, &r.logit_tau, "tau", w.new_tau.data()}}};
  // All logits are formed before any combination, from each family's per-imputation values and
  // effective sizes.
  for (const auto& f : families)
    if (f.estimated && compute_da_logits(*f.prob, *f.logit, err) != 0) return -1;
  for (const auto& f : families) {
    if (!f.estimated) continue;
    if (compute_da_results(*f.prob, err) != 0)
      return report_error(err, kWhere,
                          {"Error computing da results for " + std::string(f.name) + "."});
    const dynamic_array<double, 6>& q = f.prob->qbar;
    // The combined means become the workspace's new estimates, which
    // retrieve_parameters_from_workspace reads at the end of the run.
    std::copy(q.data(), q.data() + q.size(), f.target);
  }
  // Logit families are combined last, after their probability families.
  for (const auto& f : families)
    if (f.estimated && compute_da_results(*f.logit, err) != 0)
      return report_error(err, kWhere,
                          {"Error computing da results for logit_" + std::string(f.name) + "."});
  return 0;
}

}  // namespace

int32_t run_da_procedure(mlworkspace& w, daworkspace& dw, mlresult_type& mlresult, daresult& r,
                         error_type& err, int32_t nimp, int32_t niter,
                         std::optional<int32_t> seed1, std::optional<int32_t> seed2) {
  dw.nimp = nimp;
  dw.niter = niter;
  // p is handed to reload_workspace and later dereferenced when the parameters are retrieved.
  zoq::param::param_type* p = nullptr;
  if (reload_workspace(w, p, load_mode::complete, kWhere, err) != 0) return -1;
  if (seed_generator(dw, seed1, seed2, err) != 0) return -1;
  if (allocate_run(w, dw, r, err) != 0) return -1;

  // Iteration 0 fills the posteriors and first imputations before any I-step runs.
  if (estep(w, err) != 0)
    return report_error(err, kWhere, {"E-step for ZOQ failed at iteration 0."});
  if (impute_classes_and_statuses(w, dw, err) != 0)
    return report_error(err, kWhere,
                        {"Could not impute classes and/or statuses", "at iteration 0."});
  // Tracking cases are chosen once, from the iteration-0 posteriors, and stay fixed for the whole
  // run.
  choose_tracking_cases(w, r);

  const drawn_families d = families_drawn(w);
  // The imputations form one chain, and the workspace state carries over from imputation m to m+1
  // without a reset.
  for (int32_t m = 1; m <= nimp; ++m) {
    dw.current_imputation = m;
    for (int32_t t = 1; t <= niter; ++t)
      if (one_iteration(w, dw, r, d, m, t, err) != 0) return -1;
    if (close_imputation(w, dw, r, d, m, err) != 0) return -1;
  }
  if (combine_imputations(w, r, d, err) != 0) return -1;

  if (retrieve_parameters_from_workspace(*p, w, err) != 0)
    return report_error(err, kWhere, {"Failed to retrieve parameters from workspace."});
  // The final posteriors are copied to mlresult, and that copy's status becomes the run's return
  // value.
  return copy_posteriors(w, mlresult, R, err);
}

}  // namespace zoq::estimation
