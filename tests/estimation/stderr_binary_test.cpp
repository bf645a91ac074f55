// Observed information of the binary coding against a numerical Hessian of an independently
// written penalised log-likelihood, and the refusals of the binary derivative routines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "core/estimation/stderr/stderr.h"
#include "core/estimation/workspace/workspace.h"
#include "tests/estimation/lca_oracle.h"

namespace zoq::estimation {
namespace {

using testing::fill_workspace;
using testing::lca_case;

// Builds a binary-coded lca_case from the class count, focal class, group count, covariate count,
// per-item category counts and seed. Every other option keeps its lca_case default, and the
// callers switch those on before draw().
lca_case binary_case(int nc, int focal, int nstr, int ncov, std::vector<int> nrc,
                     uint64_t seed) {
  lca_case m;
  m.nc = nc;
  m.focal = focal;
  m.binary = true;
  m.nstr = nstr;
  m.ncov = ncov;
  m.nrc = std::move(nrc);
  m.seed = seed;
  return m;
}

// Group g's information assembled from the six blocks: b, gammatilde, phi.
std::vector<std::vector<double>> assembled(const derivatives_type& d, const mlworkspace& w,
                                           int g) {
  // The matrix is ordered beta, then gammatilde, then phi, with n = nb + nt + nphi. For example,
  // with nb=2, nt=3 and nphi=4 the phi rows start at 0-based index 5. The derivative accessors are
  // 1-based, which is why each index is shifted by one.
  const int nb = w.nbeta, nt = w.ngammatilde, nphi = w.nphi, n = nb + nt + nphi;
  std::vector<std::vector<double>> h(n, std::vector<double>(n));
  // put fills both triangles, so each cross block is read once and mirrored. The three diagonal
  // blocks are copied whole from their own accessors.
  auto put = [&](int a, int b, double v) { h[a][b] = h[b][a] = v; };
  for (int a = 1; a <= nb; ++a) {
    for (int b = 1; b <= nb; ++b) h[a - 1][b - 1] = d.neg_second_beta(a, b, g);
    for (int b = 1; b <= nt; ++b) put(a - 1, nb + b - 1, d.neg_second_beta_gammatilde_cross(a, b, g));
    for (int b = 1; b <= nphi; ++b) put(a - 1, nb + nt + b - 1, d.neg_second_beta_phi_cross(a, b, g));
  }
  for (int a = 1; a <= nt; ++a) {
    for (int b = 1; b <= nt; ++b) h[nb + a - 1][nb + b - 1] = d.neg_second_gammatilde(a, b, g);
    for (int b = 1; b <= nphi; ++b)
      put(nb + a - 1, nb + nt + b - 1, d.neg_second_gammatilde_phi_cross(a, b, g));
  }
  for (int a = 1; a <= nphi; ++a)
    for (int b = 1; b <= nphi; ++b)
      h[nb + nt + a - 1][nb + nt + b - 1] = d.neg_second_phi(a, b, g);
  return h;
}

// Each row switches on a different mix of frequency weights, sampling weights, missing answers and
// priors. For every group, the analytic information must equal the negated numerical Hessian of
// the oracle's penalised log-likelihood.
TEST(BinaryInformation, MatchesNumericalHessianOfPenalisedLoglik) {
  struct row {
    const char* name;
    lca_case model;
  };
  std::vector<row> rows;
  {
    lca_case m = binary_case(4, 1, 1, 1, {3, 2, 4}, 61);
    m.freq = m.weight = true;
    m.missing_rate = 0.15;
    m.stab_prior = m.rho_prior = true;
    rows.push_back({"focal_1_covariate_weights_missing_priors", m});
  }
  {
    lca_case m = binary_case(4, 3, 2, 0, {2, 3}, 62);
    m.freq = m.gamma_prior = m.rho_prior = true;
    rows.push_back({"focal_3_groups_gamma_prior", m});
  }
  {
    lca_case m = binary_case(3, 2, 2, 2, {2, 3, 2}, 63);
    m.rho_equal = m.rho_prior = m.weight = m.stab_prior = true;
    m.missing_rate = 0.1;
    rows.push_back({"rho_equal_across_groups", m});
  }
  {
    lca_case m = binary_case(5, 5, 1, 0, {4, 2}, 64);
    rows.push_back({"five_classes_no_priors", m});
  }
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    lca_case& m = r.model;
    m.draw();
    mlworkspace w;
    fill_workspace(w, m);
    derivatives_type d;
    error_type err;
    // Every group is computed before any comparison, and after that the record must report itself
    // as filled.
    for (int g = 1; g <= m.nstr; ++g)
      ASSERT_EQ(run_compute_neg_second_for_zab_binary(w, d, g, err), 0)
          << get_error_message(err, "UNIX");
    EXPECT_EQ(d.is_empty, 0);
    for (int g = 1; g <= m.nstr; ++g) {
      SCOPED_TRACE(g);
      const auto h = assembled(d, w, g);
      const auto num = testing::numeric_hessian(m, g);
      ASSERT_EQ(num.size(), h.size());
      // The tolerance scales with the largest absolute entry of the numerical Hessian, with a
      // floor of 1. A peak of 250 allows an error of 2.5e-5, while small matrices keep an absolute
      // 1e-7.
      double scale = 1.0;
      for (const auto& rr : num)
        for (double v : rr) scale = std::max(scale, std::fabs(v));
      for (size_t a = 0; a < h.size(); ++a)
        for (size_t b = 0; b < h.size(); ++b)
          ASSERT_NEAR(h[a][b], -num[a][b], 1e-7 * scale) << a << "," << b;
    }
    // After a full run, the blocks must still be releasable without error.
    EXPECT_EQ(nullify_derivatives(d, err), 0);
  }
}

// A successful call for group 1 fills the record first. The workspace is then altered, and the
// call for group 2 must return -1, set is_empty to -1 and leave the phi block unallocated.
TEST(BinaryInformation, RefusalsReleaseTheRecord) {
  struct row {
    const char* name;
    double focal_prob;  // of case 2; 0 leaves it alone, -1 takes the coding away
    bool rho_label;
    const char* line;
  };
  const std::vector<row> rows = {
      {"others_too_small", 0.999995, false,
       "Cannot get derivatives or standard errors because the reference class is too small."},
      {"focal_too_small", 0.000005, false,
       "Cannot get derivatives or standard errors because the reference class is too big."},
      {"not_a_number", std::nan(""), false,
       "Cannot get derivatives or standard errors because the reference class is too small."},
      {"reference_coding", -1.0, false, "Unexpected error in the indexing of the coefficients."},
      {"rho_equality_label", 0.0, true,
       "Cannot get derivatives or standard errors because the pattern of constraints is too "
       "complicated."},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    lca_case m = binary_case(3, 1, 2, 1, {2, 3}, 65);
    m.draw();
    mlworkspace w;
    fill_workspace(w, m);
    derivatives_type d;
    error_type err;
    ASSERT_EQ(run_compute_neg_second_for_zab_binary(w, d, 1, err), 0);
    // Group 2 holds case 2; the refusal drops group 1's slices too.
    if (r.focal_prob < 0.0) w.binary_gamma = 0;
    else if (r.focal_prob != 0.0) w.gamma_by_kase(2, 1) = r.focal_prob;
    // A restriction label of 2 on rho marks an equality pattern that the binary routine declines.
    if (r.rho_label) w.rho_restrictions(2, 3, 1, 2) = 2;
    EXPECT_EQ(run_compute_neg_second_for_zab_binary(w, d, 2, err), -1);
    EXPECT_EQ(d.is_empty, -1);
    EXPECT_FALSE(d.neg_second_phi.allocated());
    // Lines keep their first 80 characters, read back without trailing blanks.
    std::string line = std::string(r.line).substr(0, 80);
    // Erasing trailing blanks matters after the cut. The constraints line is exactly 80 characters
    // through "constraints is " and reads back as "...constraints is". The too-small line is 83
    // characters and keeps only "...is too sma".
    line.erase(line.find_last_not_of(' ') + 1);
    EXPECT_EQ(get_error_message(err, "UNIX"),
              line + "\nOCCURRED IN: run_compute_neg_second_for_zab_binary in MOD estimation");
  }
  // The same probabilities are the edge of the scores too: too big is named, too small is the
  // routine's unexpected error.
  for (double pf : {0.999995, 0.000005}) {
    lca_case m = binary_case(3, 1, 1, 1, {2, 3}, 66);
    m.weight = true;
    m.draw();
    mlworkspace w;
    fill_workspace(w, m);
    // In this single-group case, case 3's focal probability is pushed to the edge before the
    // first-derivative routine runs.
    w.gamma_by_kase(3, 1) = pf;
    derivatives_type d;
    error_type err;
    EXPECT_EQ(run_compute_first_for_zab_meas_invar_binary(w, d, err), -1);
    const std::string msg = get_error_message(err, "UNIX");
    // Only the first line is compared. The too-big text is exactly 80 characters up to "big", so
    // its full stop is lost to the truncation.
    EXPECT_EQ(msg.substr(0, msg.find('\n')),
              pf > 0.5 ? "Unexpected error"
                       : "Cannot get derivatives or standard errors because the reference class "
                         "is too big");
    // A failed score run also leaves the record marked empty.
    EXPECT_EQ(d.is_empty, -1);
  }
}

TEST(BinaryInformation, MissingAnswersAndEmptyGroupsContributeNothing) {
  lca_case m = binary_case(3, 2, 2, 0, {2, 2}, 67);
  m.draw();
  for (int i = 0; i < m.nkase; ++i) m.y[i][1] = 0;  // item 2 never answered
  mlworkspace w;
  fill_workspace(w, m);
  for (int i = 1; i <= w.nkase; ++i) w.strata(i) = 1;  // group 2 has no case
  derivatives_type d;
  error_type err;
  // Group 2 has no cases but must still succeed, giving blocks that contribute nothing.
  ASSERT_EQ(run_compute_neg_second_for_zab_binary(w, d, 1, err), 0);
  ASSERT_EQ(run_compute_neg_second_for_zab_binary(w, d, 2, err), 0);
  // Phi of item 2 are parameters 2, 4 and 6 (item fastest).
  for (int a = 1; a <= w.nphi; ++a)
    for (int item2 : {2, 4, 6}) {
      EXPECT_EQ(d.neg_second_phi(a, item2, 1), 0.0);
      EXPECT_EQ(d.neg_second_beta_phi_cross(1, item2, 1), 0.0);
      EXPECT_EQ(d.neg_second_gammatilde_phi_cross(1, item2, 1), 0.0);
    }
  // The positive entry for item 1 shows that group 1 still carries information. The zeros checked
  // above therefore come from the unanswered item, not from an empty record.
  EXPECT_GT(d.neg_second_phi(1, 1, 1), 0.0);
  for (int a = 1; a <= w.nphi; ++a) EXPECT_EQ(d.neg_second_phi(a, a, 2), 0.0);
  EXPECT_EQ(d.neg_second_beta(1, 1, 2), 0.0);
  EXPECT_EQ(d.neg_second_gammatilde(1, 1, 2), 0.0);
}

TEST(BinaryInformation, AllocationFailuresNameTheObject) {
  lca_case m = binary_case(3, 1, 1, 1, {2, 2}, 68);
  m.stab_prior = true;
  m.draw();
  mlworkspace w;
  fill_workspace(w, m);
  // The clamped rho copy, the six blocks in their order, then the prior weights.
  const std::vector<std::pair<int, std::string>> rows = {
      {1, "run_compute_neg_second_for_zab_binary: new_rho"},
      {4, "run_compute_neg_second_for_zab_binary: deriv%neg_second_gammatilde"},
      {7, "run_compute_neg_second_for_zab_binary: deriv%neg_second_beta_gammatilde_cross"},
      {8, "run_compute_neg_second_for_zab_binary: kplus"},
  };
  for (const auto& [k, name] : rows) {
    SCOPED_TRACE(name);
    derivatives_type d;
    error_type err;
    // Counts 1, 4, 7 and 8 pick out the rho copy, the third block, the sixth block and the prior
    // weights, following the order given in the comment above.
    storage_seam::fail_allocation_after(k);
    EXPECT_EQ(run_compute_neg_second_for_zab_binary(w, d, 1, err), -1);
    // The injection is cleared straight away so that it cannot reach the calls that follow.
    storage_seam::reset();
    const std::string msg = get_error_message(err, "UNIX");
    EXPECT_NE(msg.find("Unable to allocate memory for object"), std::string::npos);
    EXPECT_NE(msg.find(name), std::string::npos) << msg;
    // A record left partly allocated by the failure must still be releasable.
    EXPECT_EQ(nullify_derivatives(d, err), 0);
  }
  // The driver's first array: its own code 200 line follows the allocation routine's.
  mlresult_type res;
  error_type err;
  storage_seam::fail_allocation_after(1);
  // With the driver's first allocation failing, the message must name mlresult%std_gamma, as
  // written by the allocation routine.
  EXPECT_EQ(run_compute_standard_errors_zab_binary(w, res, err), -1);
  storage_seam::reset();
  const std::string msg = get_error_message(err, "UNIX");
  EXPECT_NE(msg.find("run_compute_standard_errors_zab_binary: mlresult%std_gamma"),
            std::string::npos);
  // rfind takes the last "Unable", so this checks that the message ends with the driver's own line
  // and location.
  EXPECT_EQ(msg.substr(msg.rfind("Unable")),
            "Unable to allocate memory for object\n"
            "OCCURRED IN: run_compute_standard_errors_zab_binary in MOD estimation");
}

}  // namespace
}  // namespace zoq::estimation
