// Observed information and Jacobians of the latent class standard errors, checked against
// numerical derivatives of an independently written penalised log-likelihood.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "core/estimation/stderr/stderr.h"
#include "core/estimation/workspace/workspace.h"
#include "tests/estimation/lca_oracle.h"

namespace zoq::estimation {
namespace {

using testing::fill_workspace;
using testing::lca_case;

// Largest absolute entry, 0 for an empty matrix. It scales the tolerance of the Hessian
// comparison.
double max_abs(const std::vector<std::vector<double>>& m) {
  double s = 0.0;
  for (const auto& r : m)
    for (double v : r) s = std::max(s, std::fabs(v));
  return s;
}

struct info_case {
  const char* name;
  lca_case model;
};

// Sets only the shape fields and leaves the rest at lca_case's defaults. Callers set any flags
// before calling draw().
lca_case make(int nc, int nstr, int ncov, int baseline, std::vector<int> nrc, uint64_t seed) {
  lca_case m;
  m.nc = nc;
  m.nstr = nstr;
  m.ncov = ncov;
  m.baseline = baseline;
  m.nrc = std::move(nrc);
  m.seed = seed;
  return m;
}

// Four models mix covariates, missing responses, frequencies, weights, priors and equal rho across
// groups. Each is drawn only after its flags are set.
std::vector<info_case> info_cases() {
  std::vector<info_case> out;
  {
    lca_case m = make(3, 1, 1, 2, {3, 2, 4}, 11);
    m.freq = m.weight = true;
    m.missing_rate = 0.15;
    m.stab_prior = m.rho_prior = true;
    out.push_back({"covariate_weights_missing_priors", m});
  }
  {
    lca_case m = make(2, 2, 0, 1, {2, 3, 2}, 12);
    m.gamma_prior = m.rho_prior = true;
    m.freq = true;
    out.push_back({"separate_groups_gamma_prior", m});
  }
  {
    lca_case m = make(3, 2, 2, 3, {2, 3}, 13);
    m.rho_equal = true;
    m.rho_prior = m.weight = true;
    m.missing_rate = 0.1;
    out.push_back({"rho_equal_across_groups", m});
  }
  {
    lca_case m = make(4, 1, 0, 4, {4, 2}, 14);
    out.push_back({"no_priors_four_classes", m});
  }
  for (auto& c : out) c.model.draw();
  return out;
}

// The information of group g assembled from the blocks: beta then phi.
std::vector<std::vector<double>> assembled(const derivatives_type& d, int nbeta, int nphi, int g) {
  // Copies the 1-based blocks into a 0-based symmetric matrix, beta rows first. The cross block is
  // written to both mirrored places: with nbeta = 2, entry (1, 2) of the cross block lands at
  // h[0][3] and h[3][0].
  const int n = nbeta + nphi;
  std::vector<std::vector<double>> h(n, std::vector<double>(n));
  for (int a = 1; a <= nbeta; ++a)
    for (int b = 1; b <= nbeta; ++b) h[a - 1][b - 1] = d.neg_second_beta(a, b, g);
  for (int a = 1; a <= nbeta; ++a)
    for (int b = 1; b <= nphi; ++b)
      h[a - 1][nbeta + b - 1] = h[nbeta + b - 1][a - 1] = d.neg_second_beta_phi_cross(a, b, g);
  for (int a = 1; a <= nphi; ++a)
    for (int b = 1; b <= nphi; ++b) h[nbeta + a - 1][nbeta + b - 1] = d.neg_second_phi(a, b, g);
  return h;
}

TEST(StandardErrorInformation, MatchesNumericalHessianOfPenalisedLoglik) {
  for (auto& tc : info_cases()) {
    SCOPED_TRACE(tc.name);
    mlworkspace w;
    fill_workspace(w, tc.model);
    derivatives_type d;
    error_type err;
    for (int g = 1; g <= tc.model.nstr; ++g)
      ASSERT_EQ(run_compute_neg_second_for_zab(w, d, g, err), 0) << get_error_message(err, "UNIX");
    // The record is marked non-empty once any block is filled.
    EXPECT_EQ(d.is_empty, 0);
    for (int g = 1; g <= tc.model.nstr; ++g) {
      SCOPED_TRACE(g);
      const auto h = assembled(d, w.nbeta, w.nphi, g);
      auto num = testing::numeric_hessian(tc.model, g);
      ASSERT_EQ(num.size(), h.size());
      // The tolerance scales with the largest numerical entry, with a floor of 1.
      const double scale = std::max(1.0, max_abs(num));
      for (size_t a = 0; a < h.size(); ++a)
        for (size_t b = 0; b < h.size(); ++b)
          ASSERT_NEAR(h[a][b], -num[a][b], 1e-7 * scale) << a << "," << b;
    }
    // Releasing the record sets is_empty to -1 and deallocates the blocks.
    EXPECT_EQ(nullify_derivatives(d, err), 0);
    EXPECT_EQ(d.is_empty, -1);
    EXPECT_FALSE(d.neg_second_phi.allocated());
  }
}

// Cases (and clusters) are summed in chunks whose partial sums are added in a fixed order: the
// information and the scores come out the same, bit for bit, whatever the team (enough units
// here for many chunks).
TEST(StandardErrorInformation, SameBitsForAnyNumberOfThreads) {
  lca_case m = make(3, 2, 1, 2, {3, 2, 4}, 15);
  m.nkase = 5000;
  m.rho_equal = m.weight = true;
  m.missing_rate = 0.1;
  m.draw();
  // The clustered model keeps m's settings, adds 700 clusters and is redrawn, so its data include
  // the cluster assignment.
  lca_case mc = m;
  mc.nclusters = 700;
  mc.draw();
  std::vector<std::vector<double>> first;
  for (int threads : {1, 3, 8}) {
    SCOPED_TRACE(threads);
    std::vector<double> all;
    // Appends each 3-d block's raw contents in memory order, so any difference in any element
    // shows up in the comparison.
    auto keep = [&](std::initializer_list<const dynamic_array<double, 3>*> blocks) {
      for (const auto* a : blocks) all.insert(all.end(), a->data(), a->data() + a->size());
    };
    mlworkspace w, wc;
    fill_workspace(w, m);
    fill_workspace(wc, mc);
    // Only the thread count differs between passes.
    w.nthreads = wc.nthreads = threads;
    derivatives_type d;
    error_type err;
    for (int g = 1; g <= 2; ++g) ASSERT_EQ(run_compute_neg_second_for_zab(w, d, g, err), 0);
    keep({&d.neg_second_beta, &d.neg_second_phi, &d.neg_second_beta_phi_cross});
    // The joint and clustered routines both write d.first and firstcrossprod, so the joint results
    // are copied before the clustered call overwrites them.
    ASSERT_EQ(run_compute_first_for_zab_meas_invar(w, d, err), 0);
    all.insert(all.end(), d.first.data(), d.first.data() + d.first.size());
    keep({&d.firstcrossprod});
    ASSERT_EQ(run_compute_first_for_zab_meas_invar_clustered(wc, d, err), 0)
        << get_error_message(err, "UNIX");
    all.insert(all.end(), d.first.data(), d.first.data() + d.first.size());
    keep({&d.firstcrossprod});
    first.push_back(all);
    EXPECT_EQ(nullify_derivatives(d, err), 0);
  }
  // Compares bytes against the one-thread pass, so even differences in the last bit fail.
  for (size_t t = 1; t < first.size(); ++t) {
    ASSERT_EQ(first[t].size(), first[0].size());
    EXPECT_EQ(std::memcmp(first[t].data(), first[0].data(), first[0].size() * sizeof(double)), 0);
  }
}

TEST(StandardErrorInformation, IndexVectorsFollowParameterOrder) {
  struct row {
    int nc, baseline, ncov;
    std::vector<int> nrc;
    std::vector<int> beta_c, beta_k, phi_j, phi_c, phi_r;
  };
  // Beta parameters run class by class over the non-baseline classes, covariate column fastest.
  // Phi parameters run item fastest, then class, then category, with each item having one fewer
  // free category than it has categories. For example, the items with 3 and 2 categories give six
  // phi parameters.
  const std::vector<row> rows = {
      {2, 1, 0, {3, 2}, {2}, {1}, {1, 2, 1, 2, 1, 1}, {1, 1, 2, 2, 1, 2}, {1, 1, 1, 1, 2, 2}},
      {3, 2, 1, {2}, {1, 1, 3, 3}, {1, 2, 1, 2}, {1, 1, 1}, {1, 2, 3}, {1, 1, 1}},
  };
  for (const auto& r : rows) {
    lca_case m = make(r.nc, 1, r.ncov, r.baseline, r.nrc, 5);
    m.draw();
    mlworkspace w;
    fill_workspace(w, m);
    derivatives_type d;
    error_type err;
    ASSERT_EQ(run_compute_neg_second_for_zab(w, d, 1, err), 0);
    ASSERT_EQ(w.nbeta, static_cast<int>(r.beta_c.size()));
    ASSERT_EQ(w.nphi, static_cast<int>(r.phi_j.size()));
    for (int a = 1; a <= w.nbeta; ++a) {
      EXPECT_EQ(d.beta_index_vector_c(a), r.beta_c[a - 1]);
      EXPECT_EQ(d.beta_index_vector_colx(a), r.beta_k[a - 1]);
    }
    for (int a = 1; a <= w.nphi; ++a) {
      EXPECT_EQ(d.phi_index_vector_ci(a), r.phi_j[a - 1]);
      EXPECT_EQ(d.phi_index_vector_c(a), r.phi_c[a - 1]);
      EXPECT_EQ(d.phi_index_vector_rc(a), r.phi_r[a - 1]);
    }
    // The counting functions must agree with the lengths of the index vectors.
    EXPECT_EQ(count_beta_reference(w), w.nbeta);
    EXPECT_EQ(count_phi(w), w.nphi);
  }
}

TEST(StandardErrorInformation, EmptyGroupStillGetsIndexVectorsAndZeroSlice) {
  lca_case m = make(2, 2, 0, 2, {2, 3}, 6);
  m.draw();
  mlworkspace w;
  fill_workspace(w, m);
  // Every case is moved to stratum 1 after filling the workspace, so group 2 has no cases.
  for (int i = 1; i <= w.nkase; ++i) w.strata(i) = 1;  // group 2 has no case
  derivatives_type d;
  error_type err;
  ASSERT_EQ(run_compute_neg_second_for_zab(w, d, 1, err), 0);
  // Zeroed between the calls, so the checks below show that the group 2 call writes the index
  // vectors itself.
  d.phi_index_vector_c.fill(0);
  d.beta_index_vector_c.fill(0);
  ASSERT_EQ(run_compute_neg_second_for_zab(w, d, 2, err), 0);
  EXPECT_EQ(d.beta_index_vector_c(1), 1);
  // With two classes, the last phi parameter belongs to class 2.
  EXPECT_EQ(d.phi_index_vector_c(w.nphi), 2);
  for (int a = 1; a <= w.nphi; ++a)
    for (int b = 1; b <= w.nphi; ++b) EXPECT_EQ(d.neg_second_phi(a, b, 2), 0.0);
  // Group 1's slice has cases, so its curvature is positive, in contrast to group 2's zero slice.
  EXPECT_GT(d.neg_second_phi(1, 1, 1), 0.0);
}

TEST(StandardErrorInformation, ExtremeFittedRhoIsClampedInLikelihoodTerms) {
  // One class item, rho of category 1 in class 1 exactly 0: the case score and curvature use
  // 1e-20, so nothing is infinite or NaN.
  lca_case m = make(2, 1, 0, 1, {2}, 7);
  m.draw();
  mlworkspace w;
  fill_workspace(w, m);
  // Puts a fitted rho at exactly 0 and its complement just above 1. The information computed from
  // them must stay finite.
  w.new_rho(1, 1, 1, 1) = 0.0;
  w.new_rho(1, 1, 2, 1) = 1.0 + 1e-9;
  derivatives_type d;
  error_type err;
  ASSERT_EQ(run_compute_neg_second_for_zab(w, d, 1, err), 0);
  for (int a = 1; a <= w.nphi; ++a)
    for (int b = 1; b <= w.nphi; ++b) EXPECT_TRUE(std::isfinite(d.neg_second_phi(a, b, 1)));
}

TEST(StandardErrorInformation, AllocationFailureNamesTheObject) {
  lca_case m = make(2, 1, 0, 1, {2, 2}, 8);
  m.draw();
  mlworkspace w;
  fill_workspace(w, m);
  for (int k = 1; k <= 2; ++k) {
    derivatives_type d;
    error_type err;
    // k = 1 fails the first allocation and k = 2 the second, which the expected messages name as
    // new_rho and neg_second_beta. The reset comes before anything else allocates.
    storage_seam::fail_allocation_after(k);
    EXPECT_EQ(run_compute_neg_second_for_zab(w, d, 1, err), -1);
    storage_seam::reset();
    const std::string msg = get_error_message(err, "UNIX");
    EXPECT_NE(msg.find("Unable to allocate memory for object"), std::string::npos);
    EXPECT_NE(msg.find(k == 1 ? "run_compute_neg_second_for_zab: new_rho"
                              : "run_compute_neg_second_for_zab: deriv%neg_second_beta"),
              std::string::npos)
        << msg;
    // Releasing a partly filled record still succeeds.
    EXPECT_EQ(nullify_derivatives(d, err), 0);
  }
}

TEST(StandardErrorDerivatives, NullifyStopsAtFailedRelease) {
  derivatives_type d;
  error_type err;
  // Releasing a record that was never filled succeeds, marks it empty, and sets no error.
  EXPECT_EQ(nullify_derivatives(d, err), 0);
  EXPECT_EQ(d.is_empty, -1);
  EXPECT_EQ(get_error_status(err), 0);

  lca_case m = make(2, 1, 0, 1, {2, 2}, 9);
  m.draw();
  mlworkspace w;
  fill_workspace(w, m);
  ASSERT_EQ(run_compute_neg_second_for_zab(w, d, 1, err), 0);
  // The second release fails. neg_second_beta has already gone, neg_second_phi and the cross block
  // remain, and is_empty stays 0, so a later release can finish.
  storage_seam::fail_release_after(2);  // neg_second_phi
  EXPECT_EQ(nullify_derivatives(d, err), -1);
  storage_seam::reset();
  EXPECT_EQ(d.is_empty, 0);
  EXPECT_FALSE(d.neg_second_beta.allocated());
  EXPECT_TRUE(d.neg_second_beta_phi_cross.allocated());
  EXPECT_NE(get_error_message(err, "UNIX").find("nullify_derivatives: deriv%neg_second_phi"),
            std::string::npos);
  error_type err2;
  // A fresh error record, because err still holds the failed release.
  EXPECT_EQ(nullify_derivatives(d, err2), 0);
  EXPECT_EQ(d.is_empty, -1);
}

// ---- Jacobians ---------------------------------------------------------------------------

TEST(StandardErrorJacobians, PrevalencesMatchNumericalDerivatives) {
  struct row {
    const char* name;
    int nc, ncov, baseline;
    bool weighted, binary;
    int focal;
  };
  const std::vector<row> rows = {
      {"reference_no_covariates", 3, 0, 2, false, false, 1},
      {"reference_covariates_weighted", 3, 2, 1, true, false, 1},
      {"reference_covariates_unweighted", 4, 1, 4, false, false, 1},
      {"binary_focal_1_weighted", 4, 1, 1, true, true, 1},
      {"binary_focal_3", 4, 2, 1, false, true, 3},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    lca_case m = make(r.nc, 2, r.ncov, r.baseline, {2, 3}, 21);
    m.binary = r.binary;
    m.focal = r.focal;
    m.freq = m.weight = r.weighted;
    m.draw();
    mlworkspace w;
    fill_workspace(w, m);
    const int g = 2;
    // The binary Jacobian has ngammatilde columns after the beta columns.
    const int ncols = r.binary ? w.nbeta + w.ngammatilde : w.nbeta;
    dynamic_array<double, 2> jac;
    error_type err;
    // Sized classes by columns; the routines refuse any other shape.
    zoq::dynamic_allocation::dbl2_alloc(jac, m.nc, ncols, err);
    const int32_t status = r.binary ? run_compute_zab_b_jacobian_binary(w, jac, g, err)
                                    : run_compute_zab_beta_jacobian(w, jac, g, err);
    ASSERT_EQ(status, 0) << get_error_message(err, "UNIX");
    const auto num =
        testing::numeric_jacobian(m.params(g), [&] { return m.prevalence(g); }, 0, ncols);
    for (int col = 1; col <= ncols; ++col) {
      double sum = 0.0;
      for (int c = 1; c <= m.nc; ++c) {
        EXPECT_NEAR(jac(c, col), num[col - 1][c - 1], 1e-9) << c << "," << col;
        sum += jac(c, col);
      }
      // Prevalences sum to one, so the derivatives in each column sum to zero.
      EXPECT_NEAR(sum, 0.0, 1e-14);
    }
  }
}

TEST(StandardErrorJacobians, RhoMatchesNumericalDerivatives) {
  lca_case m = make(2, 2, 0, 1, {4, 2, 3}, 22);
  m.draw();
  mlworkspace w;
  fill_workspace(w, m);
  const int g = 2, nci = 3, nc = 2, nrcmax = 4;
  dynamic_array<double, 2> jac;
  error_type err;
  // Rows run item fastest, then class, then category: 0-based row j + nci·c + nci·nc·r. Filling
  // with 7 shows that every row is overwritten, including rows for categories an item lacks.
  zoq::dynamic_allocation::dbl2_alloc(jac, nci * nc * nrcmax, w.nphi, err);
  jac.fill(7.0);
  ASSERT_EQ(run_compute_zab_phi_jacobian(w, jac, g, err), 0);
  // Cells for categories beyond an item's count stay 0 in the oracle as well.
  auto rho_cells = [&] {
    std::vector<double> out(nci * nc * nrcmax, 0.0);
    for (int r = 0; r < nrcmax; ++r)
      for (int c = 0; c < nc; ++c)
        for (int j = 0; j < nci; ++j)
          if (r < m.nrc[j]) out[j + nci * c + nci * nc * r] = m.rho(g - 1, j, c, r);
    return out;
  };
  // Phi parameters follow the beta ones, so differentiation starts at offset nbeta.
  const auto num = testing::numeric_jacobian(m.params(g), rho_cells, w.nbeta, w.nphi);
  for (int col = 1; col <= w.nphi; ++col)
    for (int row = 1; row <= nci * nc * nrcmax; ++row)
      EXPECT_NEAR(jac(row, col), num[col - 1][row - 1], 1e-9) << row << "," << col;
  // Category 4 exists only for item 1: rows of items 2 and 3 there are zero.
  for (int col = 1; col <= w.nphi; ++col) EXPECT_EQ(jac(2 + nci * nc * 3, col), 0.0);
}

TEST(StandardErrorJacobians, WrongShapesRefusedUntouched) {
  lca_case m = make(3, 1, 0, 1, {2, 2}, 23);
  m.draw();
  mlworkspace w;
  fill_workspace(w, m);
  struct row {
    const char* routine;
    int rows, cols;
    const char* line;
  };
  const std::vector<row> rows = {
      {"beta", 4, 2, "The Jacobian matrix is the wrong size"},
      {"beta", 3, 3, "The Jacobian matrix is the wrong size"},
      {"phi", 13, 6, "The Jacobian matrix is the wrong size"},
      {"binary", 4, 2, "Wrong number of rows in Jacobian matrix"},
      {"binary", 3, 3, "Wrong number of columns in Jacobian matrix"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.routine) + " " + r.line);
    dynamic_array<double, 2> jac;
    error_type err;
    zoq::dynamic_allocation::dbl2_alloc(jac, r.rows, r.cols, err);
    // Filled with 5 so the check at the end shows a refusing routine writes nothing.
    jac.fill(5.0);
    const std::string routine = r.routine;
    int32_t status;
    if (routine == "beta") status = run_compute_zab_beta_jacobian(w, jac, 1, err);
    else if (routine == "phi") status = run_compute_zab_phi_jacobian(w, jac, 1, err);
    else {
      // The binary rows set binary_gamma and nbeta on the shared workspace. They come last, so the
      // beta and phi rows run first with the drawn values.
      w.binary_gamma = 1;
      w.nbeta = 1;
      status = run_compute_zab_b_jacobian_binary(w, jac, 1, err);
    }
    EXPECT_EQ(status, -1);
    const std::string msg = get_error_message(err, "UNIX");
    // The whole message is checked: the reason, then a line naming the routine.
    EXPECT_EQ(msg, std::string(r.line) + "\nOCCURRED IN: run_compute_zab_" +
                       (routine == "binary" ? "b_jacobian_binary"
                                            : routine + "_jacobian") +
                       " in MOD estimation");
    for (int64_t k = 0; k < jac.size(); ++k) EXPECT_EQ(jac.data()[k], 5.0);
  }
}

// With a covariate and no cases in group 2, the beta Jacobian is refused with a division-by-zero
// error rather than returning values.
TEST(StandardErrorJacobians, EmptyGroupWithCovariatesIsDivisionByZero) {
  lca_case m = make(2, 2, 1, 1, {2, 2}, 24);
  m.draw();
  mlworkspace w;
  fill_workspace(w, m);
  for (int i = 1; i <= w.nkase; ++i) w.strata(i) = 1;
  dynamic_array<double, 2> jac;
  error_type err;
  zoq::dynamic_allocation::dbl2_alloc(jac, 2, w.nbeta, err);
  EXPECT_EQ(run_compute_zab_beta_jacobian(w, jac, 2, err), -1);
  EXPECT_NE(get_error_message(err, "UNIX").find("Attempted division by zero"), std::string::npos);
}

}  // namespace
}  // namespace zoq::estimation
