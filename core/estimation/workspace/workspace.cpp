// Life cycle of the workspace: its three records, the reset between fits, the full release,
// and the version texts of the module.
#include "core/estimation/workspace/workspace.h"

#include <cstring>
#include <new>
#include <string_view>

#include "core/errors/report.h"
#include "core/storage/typed_allocation.h"

namespace zoq::estimation {

// Releases all of the scratch, the answers' layout included, unlike the reset, which keeps that
// layout.
void release_scratch(mlworkspace& w) { w.scratch.release(); }

namespace {

// Creates the record on first use; a failed creation leaves the workspace without one.
template <class R>
int32_t attach(std::unique_ptr<R>& slot, R*& out, error_type& err, std::string_view routine,
               std::string_view failure) {
  // An existing record is reused as it is; only an empty slot gets a new one, made with nothrow
  // new so that a failure shows as null rather than as an exception.
  if (!slot) {
    slot.reset(new (std::nothrow) R());
    if (!slot) {
      out = nullptr;
      return report_error(err, location(routine, kModule), {failure});
    }
  }
  // The slot keeps ownership, and `out` only borrows the record.
  out = slot.get();
  return 0;
}

// Returns the scalars to a workspace with nothing loaded: counts 0 and flags false, except nt and
// nstr, which go to 1; each family's restriction analysis is cleared.
void reset_scalars(mlworkspace& w) {
  w.iter = 0;
  w.loglik = 0.0;
  w.max_abs_diff = 0.0;
  w.mean_abs_diff = 0.0;
  w.converged = false;
  w.rho_equal_across_strata = false;
  w.big_rho_equal_across_strata = false;
  w.big_rho_equal_across_class = false;
  w.big_rho_equal_across_time = false;
  for (family_restrictions* f : {&w.rho_rest, &w.big_rho_rest, &w.gamma_rest, &w.delta_rest,
                                 &w.tau_rest})
    f->clear_analysis();
  w.nkase = w.nci = w.ni = 0;
  w.nt = 1;
  w.nstr = 1;
  w.nrcmax = w.nrsmax = 0;
  w.ncolx = w.ncolx_delta = w.ncolx_tau = 0;
  w.ncov = w.ncov_delta = w.ncov_tau = 0;
  w.aggregated = false;
  w.weighted = false;
  w.also_held_cells.clear();
  w.boundary_cells.clear();
  w.boundary_settled = false;
  w.probed_gamma.clear();
  w.probed_rho.clear();
  w.max_kase_by_str = 0;
  w.missing_citem_answers = false;
  w.record_answers = nullptr;
  w.missing_sitem_answers = false;
  w.nc = w.ns = 0;
  w.baseline_gamma = w.binary_gamma = w.baseline_delta = w.binary_delta = 0;
  w.gamma_binary_regression = false;
  w.delta_binary_regression = false;
  w.tau_binary_regression = false;
  w.use_rho_prior = false;
  w.inrformative_big_rho_prior = false;
  w.inrformative_gamma_prior = false;
  w.inrformative_delta_prior = false;
  w.use_tau_prior = false;
  w.use_beta_stabilizing_prior = false;
  w.use_delta_beta_stabilizing_prior = false;
  w.use_tau_beta_stabilizing_prior = false;
  w.n_params_total = w.n_params_rho = w.n_params_big_rho = 0;
  w.n_params_gamma = w.n_params_delta = w.n_params_tau = 0;
  w.ncells = 0;
  w.apparent_df = 0;
  w.overflow = false;
  w.maxiter = 0;
  w.criterion = 0.0;
  w.logit_nonconvergence_count = 0;
  w.watch_ridges = w.along_ridge = false;
  w.nbeta = w.ngammatilde = w.nphi = 0;
}

// Every element back to its new state in index order (first index fastest), then all storage.
template <int Rank>
bool release_logit_array(record_array<logit_ws, Rank>& a, error_type& err,
                         std::string_view routine) {
  // An unallocated array has nothing to nullify and counts as done.
  if (!a.allocated()) return true;
  for (int64_t e = 0; e < a.size(); ++e) {
    if (zoq::logit_model::nullify_logit_mt_workspace_type(a.data()[e], err) != 0) {
      report_error(err, location(routine, kModule), {"Unable to nullify a logit workspace."});
      // On the first failure the array stays allocated, with its later elements untouched.
      return false;
    }
  }
  a.release();
  return true;
}

// Steps shared by the reset and the full release. `routine` names the caller in the object
// names of the releases ("<routine>: work%<field>").
int32_t reset_workspace(mlworkspace& w, error_type& err, std::string_view routine) {
  // Cleared first so that `err` carries only this call's reports.
  clear_error(err);
  reset_scalars(w);

  bool ok = true;
  // After a failed release, `ok` stays false and every later call does nothing, so the first
  // failure is the one reported.
  auto rel = [&](auto& a, std::string_view field) {
    if (!ok) return;
    message_line name(routine);
    name.add(": work%").add(field);
    ok = dynamic_allocation::release(a, err, name.view()) == 0;
  };
#define ZOQ_REL(field) rel(w.field, #field)
  // The per-case arrays release their rows and then go back to holding their values per group.
  rel(w.gamma_by_kase.rows(), "gamma_by_kase");
  rel(w.delta_by_kase.rows(), "delta_by_kase");
  rel(w.tau_by_kase.rows(), "tau_by_kase");
  w.gamma_by_kase.hold(values_held::per_group);
  w.delta_by_kase.hold(values_held::per_group);
  w.tau_by_kase.hold(values_held::per_group);
  ZOQ_REL(post_cls);
  ZOQ_REL(post_cls_sta);
  ZOQ_REL(post_cls_adj_sta);
  ZOQ_REL(sum_fix_rho);
  ZOQ_REL(sum_fix_big_rho);
  ZOQ_REL(sum_fix_gamma);
  ZOQ_REL(sum_fix_delta);
  ZOQ_REL(sum_fix_tau);
  ZOQ_REL(new_gamma);
  ZOQ_REL(old_gamma);
  ZOQ_REL(new_rho);
  ZOQ_REL(old_rho);
  ZOQ_REL(new_beta);
  ZOQ_REL(old_beta);
  ZOQ_REL(new_delta);
  ZOQ_REL(old_delta);
  ZOQ_REL(new_tau);
  ZOQ_REL(old_tau);
  ZOQ_REL(new_big_rho);
  ZOQ_REL(old_big_rho);
  ZOQ_REL(new_delta_beta);
  ZOQ_REL(old_delta_beta);
  ZOQ_REL(new_tau_beta);
  ZOQ_REL(old_tau_beta);
  ZOQ_REL(nrc);
  ZOQ_REL(nrs);
  ZOQ_REL(strata);
  ZOQ_REL(freq);
  ZOQ_REL(weight);
  ZOQ_REL(combined_weight);
  ZOQ_REL(y);
  ZOQ_REL(x);
  ZOQ_REL(x_delta);
  ZOQ_REL(x_tau);
  ZOQ_REL(indic_si);
  ZOQ_REL(nkase_by_str);
  ZOQ_REL(group_sizes);
  ZOQ_REL(kase_by_str);
  ZOQ_REL(baseline_tau);
  ZOQ_REL(binary_tau);
  ZOQ_REL(rho_prior);
  ZOQ_REL(rho_prior_ess);
  ZOQ_REL(gamma_prior);
  ZOQ_REL(gamma_prior_ess);
  ZOQ_REL(big_rho_prior);
  ZOQ_REL(big_rho_prior_ess);
  ZOQ_REL(delta_prior);
  ZOQ_REL(delta_prior_ess);
  ZOQ_REL(tau_prior);
  ZOQ_REL(tau_prior_ess);
  ZOQ_REL(beta_stabilizing_prior);
  ZOQ_REL(delta_beta_stabilizing_prior);
  ZOQ_REL(tau_beta_stabilizing_prior);
  ZOQ_REL(prior_post_cls);
  ZOQ_REL(prior_post_cls_sta);
  ZOQ_REL(prior_post_cls_adj_sta);
  ZOQ_REL(llvec);
  ZOQ_REL(madvec);
  // A failure in the first batch returns before the regression folds and logit workspaces are
  // touched.
  if (!ok) return -1;

  w.folds_made = false;
  release_regression_fold(w.fold_beta);
  release_regression_fold(w.fold_delta);
  // Each tau fold is released before the array that holds them.
  for (int64_t t = 0; t < w.fold_tau.size(); ++t) release_regression_fold(w.fold_tau.data()[t]);
  w.fold_tau.release();
  if (!release_logit_array(w.logit_ws_beta, err, routine) ||
      !release_logit_array(w.logit_ws_delta_beta, err, routine) ||
      !release_logit_array(w.logit_ws_tau_beta, err, routine))
    return -1;

  // Each family's codes, sorted table and flags are released together; each sorted table is named
  // after its rest_loc field.
  ZOQ_REL(rho_numerator);
  ZOQ_REL(rho_denominator);
  ZOQ_REL(gamma_numerator);
  ZOQ_REL(gamma_denominator);
  ZOQ_REL(big_rho_numerator);
  ZOQ_REL(big_rho_denominator);
  ZOQ_REL(delta_numerator);
  ZOQ_REL(delta_denominator);
  ZOQ_REL(tau_numerator);
  ZOQ_REL(tau_denominator);
  ZOQ_REL(rho_restrictions);
  rel(w.rho_rest.loc, "rho_rest_loc");
  ZOQ_REL(scale_loc_rho);
  ZOQ_REL(big_rho_restrictions);
  rel(w.big_rho_rest.loc, "big_rho_rest_loc");
  ZOQ_REL(scale_loc_big_rho);
  ZOQ_REL(gamma_restrictions);
  rel(w.gamma_rest.loc, "gamma_rest_loc");
  ZOQ_REL(scale_loc_gamma);
  ZOQ_REL(delta_restrictions);
  rel(w.delta_rest.loc, "delta_rest_loc");
  ZOQ_REL(scale_loc_delta);
  ZOQ_REL(tau_restrictions);
  rel(w.tau_rest.loc, "tau_rest_loc");
  ZOQ_REL(scale_loc_tau);
  ZOQ_REL(clusters);
  ZOQ_REL(clustercounts_kases);
#undef ZOQ_REL
  // Scratch only; the next load keeps the answers' layout if its answers are the same.
  w.scratch.release_but_answers();
  // A release in the last batch may have failed, which leaves `ok` false.
  return ok ? 0 : -1;
}

// Fills `text` with `s`, cut or blank-padded to its length.
void write_text(char* text, int64_t length, std::string_view s) {
  // A null buffer, or a length of 0 or less, writes nothing.
  if (text == nullptr || length <= 0) return;
  // Example: length 10 with a 4-character text copies 4 characters and pads 6 blanks, while a
  // 12-character text is cut to 10; no terminating null is written.
  const int64_t n = static_cast<int64_t>(s.size()) < length ? static_cast<int64_t>(s.size())
                                                             : length;
  std::memcpy(text, s.data(), static_cast<size_t>(n));
  std::memset(text + n, ' ', static_cast<size_t>(length - n));
}

constexpr std::string_view kVersionBanner =
    "ZOQ 4.4.0 Beta\n"
    "Latent class and latent transition models fitted by maximum likelihood.\n"
    "Estimation by the EM algorithm, with restrictions, priors and covariates.\n"
    "Distributed without any warranty; check results before relying on them.";
// Checked at compile time: from its fifth character the banner repeats kVersionText, so changing
// one without the other fails the build.
static_assert(kVersionBanner.substr(4, kVersionText.size()) == kVersionText);

}  // namespace

// Each getter creates its record on the first call and hands out the same record on later calls.
int32_t get_dataset(zoq::dataset::dataset_type*& out, mlworkspace& work, error_type& err) {
  return attach(work.dataset, out, err, "get_dataset",
                "Unable to allocate an instance of the dataset type.");
}

int32_t get_model(zoq::model::model_type*& out, mlworkspace& work, error_type& err) {
  return attach(work.model, out, err, "get_model",
                "Unable to allocate an instance of the model type.");
}

int32_t get_param(zoq::param::param_type*& out, mlworkspace& work, error_type& err) {
  return attach(work.param, out, err, "get_param",
                "Unable to allocate an instance of the param type.");
}

// Keeps the dataset, model and param records and the answers' layout in scratch; is_null is set
// only when every release succeeded.
int32_t nullify_mlworkspace_except_types(mlworkspace& work, error_type& err) {
  if (reset_workspace(work, err, "nullify_mlworkspace_except_types") != 0) return -1;
  work.is_null = true;
  return 0;
}

// After the reset, each record present is nullified and freed. A failed nullify returns with that
// record still attached and is_null unchanged.
int32_t nullify_mlworkspace(mlworkspace& work, error_type& err) {
  constexpr std::string_view kRoutine = "nullify_mlworkspace";
  if (reset_workspace(work, err, kRoutine) != 0) return -1;
  release_scratch(work);
  if (work.dataset) {
    if (zoq::dataset::nullify_dataset(*work.dataset, err) != 0) {
      return report_error(err, location(kRoutine, kModule),
                          {"Unable to nullify an instance of dataset_type."});
    }
    work.dataset.reset();
  }
  if (work.model) {
    if (zoq::model::nullify_model(*work.model, err) != 0) {
      return report_error(err, location(kRoutine, kModule),
                          {"Unable to nullify an instance of model_type."});
    }
    work.model.reset();
  }
  if (work.param) {
    if (zoq::param::nullify_param(*work.param, err) != 0) {
      return report_error(err, location(kRoutine, kModule),
                          {"Unable to nullify an instance of param_type."});
    }
    work.param.reset();
  }
  work.is_null = true;
  return 0;
}

// Always returns 0, and the text is blank-padded to text_length rather than null-terminated.
int32_t get_version_text(char* text, int64_t text_length, error_type& err) {
  clear_error(err);
  write_text(text, text_length, kVersionText);
  return 0;
}

int32_t get_version_banner(char* text, int64_t text_length, error_type& err) {
  clear_error(err);
  write_text(text, text_length, kVersionBanner);
  return 0;
}

}  // namespace zoq::estimation
