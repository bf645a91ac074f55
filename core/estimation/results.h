// mlresult_type: the results of one maximum-likelihood fit, reset before every fit and read
// back through accessors that refuse while no fit has delivered its results.
//
// Array getters hand out copies (lower bounds 1) that the caller owns; the record keeps its own.
#pragma once

#include <cstdint>
#include <vector>

#include "core/errors/error.h"
#include "core/storage/dynamic_array.h"

namespace zoq::estimation {

struct mlworkspace;

// A free probability near 0 that the EM was still raising when the fit stopped at its
// iteration limit, the largest such factor: its family (rising_kind), its indices (1-based, in
// the order of its array), its value and the factor of the last iteration.
enum rising_kind : int32_t {
  kRisingNone = 0,
  kRisingGamma = 1,
  kRisingRho = 2,
  kRisingDelta = 3,
  kRisingTau = 4,
  kRisingBigRho = 5
};
struct rising_estimate {
  int32_t kind = kRisingNone;
  int32_t index[6] = {};
  double value = 0.0;
  double factor = 0.0;
};

// A fit that stopped at its iteration limit with the M-step of equality sets that span rows short
// of its maximum in the last iteration: the iterations in which that M-step fell short, and the
// families whose sets did in the last (bit k - 1 for the family of rising_kind k).
struct short_sets {
  int32_t iterations = 0;
  uint32_t families = 0;
};

struct mlresult_type {
  logical is_null = true;  // results not obtained; cleared only by a successful fit
  int32_t iter = 0;
  double max_abs_diff = 0.0;
  double mean_abs_diff = 0.0;
  logical converged;
  rising_estimate rising;  // kind kRisingNone but after a fit stopped at MAXITER so
  // kind kRisingNone but after a latent transition fit stopped at MAXITER with a free value next
  // to 0 still far from the limit its EM steps were taking it to (`factor` holds that limit)
  rising_estimate approaching;
  short_sets held_short;   // families 0 but after a fit stopped at MAXITER so
  logical info_matrix_singular;
  // One byte at the library boundary. Survives nullify_mlresult: every fit sets it.
  bool overflow = false;
  double loglik = 0.0;
  dynamic_array<double, 1> llvec;   // (iter)
  dynamic_array<double, 1> madvec;  // (iter)
  double x2 = 0.0;
  double g2 = 0.0;
  double aic = 0.0;
  double bic = 0.0;
  double abic = 0.0;
  double caic = 0.0;
  double entropyraw = 0.0;
  double entropy = 0.0;
  int32_t apparent_df = 0;
  int32_t ncells = 0;
  dynamic_array<double, 2> post_cls;          // (nkase, nc)
  dynamic_array<double, 4> post_cls_sta;      // (nkase, nc, ns, nt)
  dynamic_array<double, 5> post_cls_adj_sta;  // (nkase, nc, s at t, s at t+1, nt-1)
  dynamic_array<int32_t, 2> response_pattern_mat;
  dynamic_array<double, 1> observed;
  dynamic_array<double, 1> expected;
  double cat_loglik = 0.0;
  double cat_g2 = 0.0;
  int32_t cat_df = -999;
  dynamic_array<double, 2> std_gamma;  // (nc, nstr)
  dynamic_array<double, 4> std_rho;    // (nci, nc, nrcmax, nstr)
  dynamic_array<double, 3> std_beta;   // (ncov+1, nc, nstr)
  dynamic_array<double, 3> cov_b;      // (nstr, nbeta, nbeta)
  logical deff_valid;
  double deff_trace_sum = 0.0;
  int32_t deff_count = 0;
  // The Newton step of the log-likelihood from the estimates the last standard-error driver
  // read, in the free coordinates of its information and carried to the probabilities as the
  // standard errors are, in the layouts of new_gamma, new_rho and new_beta; empty where that
  // driver gives none (and for a fit that did not converge, which takes no step).
  std::vector<double> step_gamma, step_rho, step_beta;
  // Where the driver has it, Newton's step in the probabilities themselves (the step_ arrays
  // hold the logits' step, carried to the probabilities to first order).
  std::vector<double> linear_step_gamma, linear_step_rho;
  // Where the probabilities' information is not positive definite (the point still far from a
  // maximum, on the way up a ridge): Newton's step in them with the information's diagonal
  // raised by growing shares of itself, each laid out as linear_step_, the least raised first.
  std::vector<std::vector<double>> damped_gamma, damped_rho;
  // The rise of what the fit maximises that the quadratic model of the information promises for
  // the logits' Newton step: half the score times the step, summed over the groups inverted.
  double newton_rise = 0.0;
  // Where the information is not positive definite and has a direction of negative curvature
  // (of the objective's up), that direction, carried as the steps are.
  std::vector<double> ascent_gamma, ascent_rho;
  // Where the class sizes are a regression on covariates or binary coded, the direction's
  // class part instead of ascent_gamma: the change of each class's logit per column of the
  // design, in the layout of new_beta (binary coding: the focal class's b, and the others' log
  // shares in the intercept's column).
  std::vector<double> ascent_class;
};

// Back to the state of a new record (overflow excepted). Stops at the first failed release.
int32_t nullify_mlresult(mlresult_type& mlresult, error_type& err);

// ---- Accessors: refuse while is_null is true, writing nothing -----------------------------

int32_t get_iter(int32_t& out, const mlresult_type& mlresult, error_type& err);
int32_t get_max_abs_diff(double& out, const mlresult_type& mlresult, error_type& err);
int32_t get_mean_abs_diff(double& out, const mlresult_type& mlresult, error_type& err);
int32_t get_converged(logical& out, const mlresult_type& mlresult, error_type& err);
int32_t get_loglik(double& out, const mlresult_type& mlresult, error_type& err);
int32_t get_cat_loglik(double& out, const mlresult_type& mlresult, error_type& err);
int32_t get_cat_g2(double& out, const mlresult_type& mlresult, error_type& err);
int32_t get_overflow(bool& out, const mlresult_type& mlresult, error_type& err);
int32_t get_cat_df(int32_t& out, const mlresult_type& mlresult, error_type& err);
int32_t get_X2(double& out, const mlresult_type& mlresult, error_type& err);
int32_t get_G2(double& out, const mlresult_type& mlresult, error_type& err);
int32_t get_entropyraw(double& out, const mlresult_type& mlresult, error_type& err);
int32_t get_entropy(double& out, const mlresult_type& mlresult, error_type& err);
int32_t get_aic(double& out, const mlresult_type& mlresult, error_type& err);
int32_t get_bic(double& out, const mlresult_type& mlresult, error_type& err);
int32_t get_caic(double& out, const mlresult_type& mlresult, error_type& err);
int32_t get_abic(double& out, const mlresult_type& mlresult, error_type& err);
int32_t get_apparent_df(int32_t& out, const mlresult_type& mlresult, error_type& err);

int32_t get_llvec(dynamic_array<double, 1>& out, const mlresult_type& mlresult, error_type& err);
int32_t get_madvec(dynamic_array<double, 1>& out, const mlresult_type& mlresult, error_type& err);
int32_t get_post_cls(dynamic_array<double, 2>& out, const mlresult_type& mlresult,
                     error_type& err);
int32_t get_post_cls_sta(dynamic_array<double, 4>& out, const mlresult_type& mlresult,
                         error_type& err);
int32_t get_post_cls_adj_sta(dynamic_array<double, 5>& out, const mlresult_type& mlresult,
                             error_type& err);
int32_t get_cov_b(dynamic_array<double, 3>& out, const mlresult_type& mlresult, error_type& err);
// Standard errors (-1.0 where not available).
int32_t get_std_errs_for_gamma(dynamic_array<double, 2>& out, const mlresult_type& mlresult,
                               error_type& err);
int32_t get_std_errs_for_beta(dynamic_array<double, 3>& out, const mlresult_type& mlresult,
                              error_type& err);
int32_t get_std_errs_for_rho(dynamic_array<double, 4>& out, const mlresult_type& mlresult,
                             error_type& err);

// The design-effect sums. With a zero count: code 102, valid false, the sums still written.
int32_t get_deff(double& trace_sum, int32_t& count, logical& valid, const mlresult_type& mlresult,
                 error_type& err);

// ---- Accessors without the is_null test ----------------------------------------------------

int32_t get_response_pattern_mat(dynamic_array<int32_t, 2>& out, const mlresult_type& mlresult,
                                 error_type& err);
int32_t get_observed(dynamic_array<double, 1>& out, const mlresult_type& mlresult,
                     error_type& err);
int32_t get_expected(dynamic_array<double, 1>& out, const mlresult_type& mlresult,
                     error_type& err);
// Never fails; tests nothing.
int32_t get_info_matrix_singular(logical& flag, const mlresult_type& mlresult);

// ---- Read from the workspace ---------------------------------------------------------------

// (n_params_rho, n_params_big_rho, n_params_gamma, n_params_delta, n_params_tau); refused, with
// counts released, when all five are 0.
int32_t n_params_estimated(dynamic_array<int32_t, 1>& counts, const mlworkspace& work,
                           error_type& err);
// Number of clusters and the sizes in cases of the smallest and largest; 1, 1, 1 without
// cluster information.
int32_t get_workspace_cluster_summary(int32_t& nclusters, int32_t& smallest, int32_t& largest,
                                      const mlworkspace& work, error_type& err);

}  // namespace zoq::estimation
