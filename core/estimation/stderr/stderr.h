// Standard errors of the latent class model: the derivatives record shared by the information
// and score routines, the observed information in the logistic parameterisation, and the
// Jacobians that carry covariances back to the probabilities.
//
// Parameterisation (per group): beta of the class regression under reference coding (classes
// ascending without the reference class, outer; columns of x, intercept first, inner), or
// under binary coding the focal class's b followed by the log-shares gammatilde of the other
// classes; phi, the log-odds of each item's categories against its last category, ordered by
// category (outer), class, item (inner), taking (j, c, r) only where r < nrc(j).
//
// The information blocks are the exact negative second derivatives of the penalised
// log-likelihood the EM maximises: the weighted observed-data log-likelihood plus the prior
// terms the M-steps add (rho prior, gamma prior without covariates, stabilizing prior of the
// class regression with covariates).
#pragma once

#include <cstdint>
#include <vector>

#include "core/errors/error.h"
#include "core/estimation/results.h"
#include "core/estimation/workspace/workspace.h"
#include "core/storage/dynamic_array.h"
#include "core/storage/views.h"

namespace zoq::estimation {

struct derivatives_type {
  dynamic_array<int32_t, 1> beta_index_vector_c;     // (nbeta): class of each beta
  dynamic_array<int32_t, 1> beta_index_vector_colx;  // (nbeta): column of x of each beta
  dynamic_array<int32_t, 1> phi_index_vector_rc;     // (nphi): category of each phi
  dynamic_array<int32_t, 1> phi_index_vector_c;      // (nphi): class of each phi
  dynamic_array<int32_t, 1> phi_index_vector_ci;     // (nphi): item of each phi
  dynamic_array<double, 3> neg_second_beta;                   // (nbeta, nbeta, nstr)
  dynamic_array<double, 3> neg_second_phi;                    // (nphi, nphi, nstr)
  dynamic_array<double, 3> neg_second_beta_phi_cross;         // (nbeta, nphi, nstr)
  dynamic_array<double, 3> neg_second_gammatilde;             // (ngammatilde, ngammatilde, nstr)
  dynamic_array<double, 3> neg_second_beta_gammatilde_cross;  // (nbeta, ngammatilde, nstr)
  dynamic_array<double, 3> neg_second_gammatilde_phi_cross;   // (ngammatilde, nphi, nstr)
  dynamic_array<double, 2> first;           // (np, nstr) or (np, 1): summed scores
  dynamic_array<double, 3> firstcrossprod;  // (np, np, nstr) or (np, np, 1): middle matrices
  int32_t is_empty = -1;  // -1 nothing held; 0 a derivative routine has begun to fill it
};

// Releases every array (stopping at the first release that fails, is_empty then unchanged)
// and marks the record empty. Safe on a record in any state.
int32_t nullify_derivatives(derivatives_type& deriv, error_type& err);

// Parameter counts of the reference coding: (nc - 1) ncolx and nc (sum of nrc - nci).
int32_t count_beta_reference(const mlworkspace& work);
int32_t count_phi(const mlworkspace& work);

// Slice g of neg_second_beta, neg_second_phi and neg_second_beta_phi_cross, and the index
// vectors. Group 1 (re)allocates the record's blocks, so it must come first. Needs nbeta and
// nphi set in the workspace. With rho equal across groups, every phi slice covers all cases.
int32_t run_compute_neg_second_for_zab(const mlworkspace& work, derivatives_type& deriv,
                                       int32_t g, error_type& err);

// Scores for the sandwich: `first` gets the total score (the gradient of the penalised
// log-likelihood, sampling weights in the case scores, frequencies as multiplicities) and
// `firstcrossprod` n/(n-1) times the centred cross-product of the unit scores.
// Per group: column and slice g of (nbeta + nphi)-long scores; group 1 (re)allocates.
int32_t run_compute_first_for_zab(const mlworkspace& work, derivatives_type& deriv, int32_t g,
                                  error_type& err);
// One joint vector (beta of every group, then the shared phi) over all cases, or over the
// cluster totals (n the number of clusters).
int32_t run_compute_first_for_zab_meas_invar(const mlworkspace& work, derivatives_type& deriv,
                                             error_type& err);
int32_t run_compute_first_for_zab_meas_invar_clustered(const mlworkspace& work,
                                                       derivatives_type& deriv,
                                                       error_type& err);

// J (nc x nbeta): derivatives of group g's class prevalences (the weighted mean of the cases'
// class probabilities) with respect to its beta, reference coding.
int32_t run_compute_zab_beta_jacobian(const mlworkspace& work, dynamic_array<double, 2>& jac,
                                      int32_t g, error_type& err);
// J (nci nc nrcmax x nphi): derivatives of rho(j, c, r, g), row j + nci (c-1) + nci nc (r-1),
// with respect to phi of group g; rows of categories beyond an item's count are zero.
int32_t run_compute_zab_phi_jacobian(const mlworkspace& work, dynamic_array<double, 2>& jac,
                                     int32_t g, error_type& err);
// J (nc x (ncolx + nc - 2)): derivatives of group g's class prevalences with respect to b and
// gammatilde, binary coding.
int32_t run_compute_zab_b_jacobian_binary(const mlworkspace& work,
                                          dynamic_array<double, 2>& jac, int32_t g,
                                          error_type& err);

// Binary coding (nbeta = ncolx, ngammatilde = nc - 2 set by the caller): slice g of the six
// blocks in b, gammatilde and phi; group 1 (re)allocates. Refuses a case whose focal-class
// probability is within 1e-5 of 0 or 1, and equality labels among the rho restrictions.
int32_t run_compute_neg_second_for_zab_binary(const mlworkspace& work, derivatives_type& deriv,
                                              int32_t g, error_type& err);
// Binary-coding scores as above: per group (b, gammatilde, phi of group g), or joint (b and
// gammatilde of every group, then the shared phi) over cases or cluster totals.
int32_t run_compute_first_for_zab_binary(const mlworkspace& work, derivatives_type& deriv,
                                         int32_t g, error_type& err);
int32_t run_compute_first_for_zab_meas_invar_binary(const mlworkspace& work,
                                                    derivatives_type& deriv, error_type& err);
int32_t run_compute_first_for_zab_meas_invar_clustered_binary(const mlworkspace& work,
                                                              derivatives_type& deriv,
                                                              error_type& err);

// Sets out(idx(i)) true for i = 1..n (one-based positions; nothing when n <= 0): the rows and
// columns the inversion of the information matrix leaves out.
void mark_listed_indices(vector_view<logical> out, vector_view<const int32_t> idx, int64_t n);

// A standard error that is missing says why, as the procedures name it: an estimate held on the
// boundary (a probability at 0 or 1, a class of size 0), one the restrictions determine (with
// what the boundary holds: it cannot move while the free parameters do), or an item-response
// probability of a class without members.
inline constexpr double kSeHeld = -1.0;
inline constexpr double kSeDetermined = -2.0;
inline constexpr double kSeNoMembers = -3.0;

// The estimates of a fit as its last E-step left them in the workspace, to be put back after
// the standard errors were computed elsewhere.
struct fitted_state_type {
  dynamic_array<double, 4> new_rho, old_rho;
  dynamic_array<double, 2> new_gamma, old_gamma, gamma_by_kase, post_cls, prior_post_cls;
  dynamic_array<double, 3> new_beta, old_beta;
  double loglik = 0.0, max_abs_diff = 0.0, mean_abs_diff = 0.0;
  int32_t iter = 0;
};
int32_t save_fitted_state(const mlworkspace& work, fitted_state_type& state, error_type& err);
int32_t restore_fitted_state(mlworkspace& work, const fitted_state_type& state, error_type& err);

// Settles which item-response probabilities of the fitted latent class model in `work` (saved
// in `fitted`) lie on the boundary at the maximum. A fit that did not converge is left as it
// stopped: nothing is settled. Candidates are the probabilities of rows without restriction
// codes, in classes with members, below 1e-2 and lowered by the rho M-step from the fitted
// posteriors (by one more EM step in later rounds); the smallest first, and none that would
// leave an analysed case no class that can give its answers (it waits for a later round). They
// are set to 0 and the EM runs on; one EM step from just above 0 gives each its factor. A
// factor plainly above 1 after two short runs (16 iterations each) sends its cell back at once,
// and the round starts again without it; the others run on to a largest change of 1e-10 (at
// most work.maxiter iterations), where a slope of what the fit maximises above boundary::kFlat
// per unit as it leaves 0 (0 is not its maximum, boundary.h) sends a cell back. Rounds repeat,
// each from the last settled point, until no cell joins or leaves; a cell sent back joins again (once) when it heads down with a factor below 1 where the
// others settled, or at the fitted estimates when every cell was sent back. `moved` tells
// whether any cell ended on the boundary: the workspace is then at the settled maximum,
// posteriors included; otherwise it must be restored from `fitted`. `reached` is false where
// the rounds, or the iterations of the last run towards the maximum, ran out first: the cells
// kept at 0 are then not all confirmed, and the standard errors at that point are uncertain.
// Sets work.boundary_cells, and work.boundary_settled unless the fit did not converge; before
// the rounds, the probe's verdicts on the small values they leave alone (work.probed_gamma,
// work.probed_rho).
int32_t run_settle_boundary(mlworkspace& work, const fitted_state_type& fitted, bool& moved,
                            bool& reached, error_type& err);

// Takes the Newton step the last reference-coding driver left in `res` from the workspace's
// estimates, followed by one EM iteration and the estimates' E-step, where its relative size
// exceeds `least` and what the fit maximises does not fall (within rounding): Newton's step in
// the probabilities (linear_step_gamma, linear_step_rho) where the driver gave one and it keeps
// every probability inside (0, 1), else the logits' (step_gamma, step_rho, step_beta), taken in
// the logits so that no value leaves (0, 1), else the first of the shorter ones: Newton's step
// in the probabilities halved, or where the driver gave none, the damped steps (damped_gamma,
// damped_rho) in their order, each only where the objective rises beyond rounding. `taken` says whether one was, `rose` whether the
// objective rose beyond rounding or the step moved a probability by more than
// boundary::kStillMoving of itself. Otherwise the workspace is left as it was.
int32_t take_newton_step(mlworkspace& work, const mlresult_type& res, double least, bool& taken,
                         bool& rose, error_type& err);

// The point Newton's step from the workspace's estimates leads to, as take_newton_step would
// take it (gamma and rho in the layouts of new_gamma and new_rho); false where it has none.
bool newton_point(const mlworkspace& work, const mlresult_type& res, std::vector<double>& gamma,
                  std::vector<double>& rho);

// Whether what the fit maximises rises from the workspace's estimates along the direction of
// negative curvature the last reference-coding driver left in `res` (ascent_gamma, ascent_rho),
// where it found its information not positive definite: taken in the logits, at a few lengths
// up to a change of half of any probability, both ways; under restrictions (`restricted`) each
// point then put back on the restricted space by one EM iteration. A converged point with such a
// direction is a saddle, not a maximum. So is one where a damped step the driver left
// (damped_gamma, damped_rho) rises: a small class on its way down a ridge, where the direction's
// own points rise by less than rounding. The workspace is left as it was.
int32_t rises_off_saddle(mlworkspace& work, const mlresult_type& res, bool restricted, bool& rises,
                         error_type& err);

// Every driver holds an estimate on the boundary fixed, and only that: an item-response probability
// on the boundary (once settled, a cell run_settle_boundary left at 0, any cell at exactly 0, and
// in rows with restriction codes a probability boundary::held holds, by the probe at 0 where
// run_settle_boundary read one; unsettled, any probability below boundary::kHeldBelow; a label's
// cells together), the rest of its row keeping its free directions (the whole row only where
// none is left); and, under reference coding, the class-regression parameters of a class whose
// prevalence boundary::held holds, its own direction only: where that is the reference class, the group's beta are infinite and all
// blanked, but the others' prevalences keep their standard errors. The rows of a class without members carry no information
// and get no standard errors, but hold nothing: labels they share follow the rows with members,
// whose standard errors they carry (restricted driver). The standard errors of held parameters are
// kSeHeld, their cov_b rows and columns not a number; the others come from the information of the
// free parameters. The values of a row held whole that are not at 0 or 1 themselves are determined
// by its codes and holds (kSeDetermined), the rows of a class without members kSeNoMembers. Rows and
// classes already fixed by restriction codes are not counted, and a fixed value keeps the
// tolerance (the procedures know it fixed).
//
// Standard errors of gamma, beta and rho, cov_b and the design-effect sums into mlresult, and
// nbeta / nphi into the workspace. Separate groups: one information matrix per group. Joint:
// one matrix over every group's beta and the phi they share (one group, or rho held equal).
// With weights or clusters the covariance is the sandwich. A matrix that is not positive
// definite is no failure: info_matrix_singular is raised (and stays raised over the groups).
int32_t run_compute_standard_errors_zab(mlworkspace& work, mlresult_type& mlresult,
                                        error_type& err);

// The rho cells (shape of rho, 1 held) the drivers hold fixed for the fitted model in `work`,
// with work.also_held_cells among them; `binary` as the driver's coding.
std::vector<char> held_rho_cells(const mlworkspace& work, bool binary);
int32_t run_compute_standard_errors_zab_meas_invar(mlworkspace& work, mlresult_type& mlresult,
                                                   error_type& err);
// The same under binary coding (nc >= 3): std_beta only in the focal class's column, cov_b of
// b. The separate-groups driver never forms a sandwich and refuses clustered data.
int32_t run_compute_standard_errors_zab_binary(mlworkspace& work, mlresult_type& mlresult,
                                               error_type& err);
int32_t run_compute_standard_errors_zab_binary_meas_invar(mlworkspace& work,
                                                          mlresult_type& mlresult,
                                                          error_type& err);

// Standard errors under fixed values and equality sets of gamma and rho, reference coding: one
// information matrix over every group's parameters (block-diagonal over the groups, or with rho
// equal across them every group's beta and the one phi they share), restricted to the distinct
// free parameters, or for rho rows restricted in part to the directions the codes allow (no
// sandwich, no design effect). std_beta and cov_b come from
// the covariance of every beta (0 for a fixed one); fixed probabilities get the tolerance only.
// A value that no free direction moves (a free cell or a label the codes settle through other
// rows, class sizes a label ties once a class is held) is kSeDetermined, its cov_b row and column
// not a number.
int32_t run_compute_standard_errors_zab_restricted(mlworkspace& work, mlresult_type& mlresult,
                                                   error_type& err);

}  // namespace zoq::estimation
