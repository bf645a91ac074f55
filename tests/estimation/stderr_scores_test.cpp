// Sandwich scores of the latent class standard errors: the total score against a numerical
// gradient of the penalised log-likelihood, the middle matrix against per-case numerical
// gradients.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "core/estimation/stderr/stderr.h"
#include "tests/estimation/lca_oracle.h"

namespace zoq::estimation {
namespace {

using testing::fill_workspace;
using testing::lca_case;

// Selects the score routine that run() calls: one group at a time, all groups jointly, or
// clustered units jointly.
enum class routine { per_group, joint, clustered };

// Pairs a named model set-up with the routine whose scores are checked against the numerical
// oracle.
struct score_case {
  const char* name;
  routine kind;
  lca_case model;
};

// Builds seven cases. The binary ones copy a base case and change the class count, focal class and
// seed, so each of the three routines is checked both with and without the binary gamma
// regression.
std::vector<score_case> score_cases() {
  std::vector<score_case> out;
  lca_case a;
  a.nc = 3, a.nstr = 2, a.ncov = 1, a.baseline = 2, a.nrc = {3, 2, 2}, a.seed = 31;
  a.freq = a.weight = true, a.missing_rate = 0.1;
  a.stab_prior = a.rho_prior = true;
  out.push_back({"per_group_frequencies_weights_priors", routine::per_group, a});
  lca_case b;
  b.nc = 2, b.nstr = 2, b.ncov = 0, b.baseline = 1, b.nrc = {2, 3}, b.seed = 32;
  b.rho_equal = b.weight = b.freq = true;
  b.gamma_prior = b.rho_prior = true;
  out.push_back({"joint_rho_equal_gamma_prior", routine::joint, b});
  lca_case c;
  c.nc = 3, c.nstr = 1, c.ncov = 1, c.baseline = 3, c.nrc = {2, 3}, c.seed = 33;
  c.weight = true, c.nclusters = 7, c.stab_prior = true;
  out.push_back({"clustered_weights", routine::clustered, c});
  // Differs from c only in frequencies and seed, so a mismatch here against a passing c points at
  // how frequencies enter clustered scores.
  lca_case cf = c;
  cf.freq = true, cf.seed = 37;
  out.push_back({"clustered_frequencies_weights", routine::clustered, cf});
  lca_case d = a;
  d.binary = true, d.focal = 3, d.nc = 4, d.seed = 34;
  out.push_back({"binary_per_group_frequencies_weights_priors", routine::per_group, d});
  lca_case e = b;
  e.binary = true, e.focal = 1, e.nc = 3, e.seed = 35;
  out.push_back({"binary_joint_rho_equal_gamma_prior", routine::joint, e});
  lca_case f = c;
  f.binary = true, f.focal = 2, f.seed = 36;
  out.push_back({"binary_clustered_weights", routine::clustered, f});
  // Drawn only after every field is set. Copies such as d = a were taken before drawing, so each
  // case draws its own data from its own seed and settings.
  for (auto& sc : out) sc.model.draw();
  return out;
}

// Takes the binary variant when the lowest bit of gamma_binary_regression is set. Only the
// per-group routines take g. Any kind other than per_group and joint falls through to the
// clustered routine.
int32_t run(routine kind, const mlworkspace& w, derivatives_type& d, int g, error_type& err) {
  if (w.gamma_binary_regression.value & 1) switch (kind) {
      case routine::per_group: return run_compute_first_for_zab_binary(w, d, g, err);
      case routine::joint: return run_compute_first_for_zab_meas_invar_binary(w, d, err);
      default: return run_compute_first_for_zab_meas_invar_clustered_binary(w, d, err);
    }
  switch (kind) {
    case routine::per_group: return run_compute_first_for_zab(w, d, g, err);
    case routine::joint: return run_compute_first_for_zab_meas_invar(w, d, err);
    default: return run_compute_first_for_zab_meas_invar_clustered(w, d, err);
  }
}

TEST(StandardErrorScores, TotalAndMiddleMatrixMatchNumericalGradients) {
  for (auto& sc : score_cases()) {
    SCOPED_TRACE(sc.name);
    lca_case& m = sc.model;
    mlworkspace w;
    fill_workspace(w, m);
    derivatives_type d;
    error_type err;
    // The per-group routine runs once per stratum and fills column g of the scores and slice g of
    // the cross-products. The joint and clustered routines run once and are read at g = 1.
    const int ngroups = sc.kind == routine::per_group ? m.nstr : 1;
    for (int g = 1; g <= ngroups; ++g)
      ASSERT_EQ(run(sc.kind, w, d, g, err), 0) << get_error_message(err, "UNIX");
    for (int g = 1; g <= ngroups; ++g) {
      SCOPED_TRACE(g);
      auto pars = sc.kind == routine::per_group ? m.params(g) : m.params_joint();
      const int np = static_cast<int>(pars.size());
      ASSERT_EQ(d.first.extent(1), np);
      const auto grad = testing::numeric_jacobian(
          pars, [&] { return std::vector<double>{m.penalised_loglik()}; }, 0, np);
      // The total score must equal the gradient of the penalised log-likelihood, so prior terms
      // are part of d.first, not only the case terms.
      for (int a = 1; a <= np; ++a) EXPECT_NEAR(d.first(a, g), grad[a - 1][0], 1e-7) << a;

      // Unit scores: sampling weight times the gradient of the case's own term, summed within
      // clusters; frequencies are multiplicities of cases, and so within a cluster the
      // frequency times the case's score.
      const auto per_case = testing::numeric_jacobian(
          pars,
          [&] {
            // One output per case: per_case[a][i] is the derivative of case i's own term with
            // respect to parameter a. The rho table is built once per evaluation and shared by all
            // cases.
            std::vector<double> v(m.nkase);
            const lca_case::rho_table rt = m.rhos();
            for (int i = 0; i < m.nkase; ++i) v[i] = m.case_term(i, rt);
            return v;
          },
          0, np);
      // Holds one score vector per unit (a cluster, or a single case) and that unit's
      // multiplicity.
      std::vector<std::vector<double>> units;
      std::vector<double> mult;
      const int nunits = sc.kind == routine::clustered ? m.nclusters : m.nkase;
      for (int u = 0; u < nunits; ++u) {
        std::vector<double> t(np, 0.0);
        bool any = false;
        for (int i = 0; i < m.nkase; ++i) {
          // Cluster numbers in the workspace are 1-based, as is its indexing, hence i + 1 and u +
          // 1.
          const bool member = sc.kind == routine::clustered ? w.clusters(i + 1) == u + 1
                                                            : i == u;
          // In the per-group routine a case outside stratum g adds nothing, so its unit stays
          // empty and is dropped below.
          if (!member || (sc.kind == routine::per_group && m.strata[i] != g)) continue;
          any = true;
          // Inside a cluster a frequency multiplies the case's score. Without clusters the
          // frequency becomes the unit's multiplicity instead, so it is not applied twice. For
          // example, a case of frequency 3 adds 3·w·s to its cluster's sum, but stands as one unit
          // of multiplicity 3 when unclustered.
          const double times = sc.kind == routine::clustered && m.freq ? m.f[i] : 1.0;
          for (int a = 0; a < np; ++a) t[a] += times * m.w[i] * per_case[a][i];
        }
        // An empty cluster is kept as a zero-score unit and counts towards n. A case from another
        // stratum is dropped.
        if (!any && sc.kind != routine::clustered) continue;
        units.push_back(t);
        mult.push_back(sc.kind == routine::clustered ? 1.0 : m.f[u]);
      }
      // n is the number of clusters, or the summed frequency of the kept cases, and the mean is
      // weighted by the same multiplicities.
      double n = 0.0;
      std::vector<double> mean(np, 0.0);
      for (size_t u = 0; u < units.size(); ++u) {
        n += mult[u];
        for (int a = 0; a < np; ++a) mean[a] += mult[u] * units[u][a];
      }
      for (auto& e : mean) e /= n;
      double scale = 0.0;
      std::vector<std::vector<double>> mid(np, std::vector<double>(np, 0.0));
      for (size_t u = 0; u < units.size(); ++u)
        for (int a = 0; a < np; ++a)
          for (int b = 0; b < np; ++b) {
            // A small-sample factor n/(n-1) times the multiplicity-weighted sum of outer products
            // of centred unit scores. With 7 clusters the factor is 7/6. This needs n > 1, which
            // the refusal test enforces.
            mid[a][b] += n / (n - 1) * mult[u] * (units[u][a] - mean[a]) * (units[u][b] - mean[b]);
            // The largest entry sets the tolerance: relative for large entries, with an absolute
            // floor of 1e-8 for small ones.
            scale = std::max(scale, std::fabs(mid[a][b]));
          }
      for (int a = 0; a < np; ++a)
        for (int b = 0; b < np; ++b)
          ASSERT_NEAR(d.firstcrossprod(a + 1, b + 1, g), mid[a][b], 1e-8 * std::max(1.0, scale))
              << a << "," << b;
    }
    // Releasing the record after a successful run returns 0.
    EXPECT_EQ(nullify_derivatives(d, err), 0);
  }
}

// Two classes, one stratum, two items of two categories each, six cases and sampling weights.
// Callers change fields before calling draw().
lca_case small(uint64_t seed) {
  lca_case m;
  m.nc = 2, m.nstr = 1, m.nrc = {2, 2}, m.nkase = 6, m.seed = seed;
  m.weight = true;
  return m;
}

TEST(StandardErrorScores, ScalingWithWeightsAndFrequencies) {
  lca_case m = small(41);
  m.draw();
  mlworkspace w;
  fill_workspace(w, m);
  derivatives_type d1, d2;
  error_type err;
  ASSERT_EQ(run_compute_first_for_zab(w, d1, 1, err), 0);
  // Scores are linear in the weights and their outer products quadratic, so doubling every weight
  // must give 2 and 4 times the values. n depends only on frequencies and does not change.
  for (int i = 1; i <= w.nkase; ++i) w.weight(i) *= 2.0;
  ASSERT_EQ(run_compute_first_for_zab(w, d2, 1, err), 0);
  // The group's parameters, beta then phi, as used by the index-vector test.
  const int np = w.nbeta + w.nphi;
  for (int a = 1; a <= np; ++a) {
    EXPECT_NEAR(d2.first(a, 1), 2.0 * d1.first(a, 1), 1e-12);
    for (int b = 1; b <= np; ++b)
      EXPECT_NEAR(d2.firstcrossprod(a, b, 1), 4.0 * d1.firstcrossprod(a, b, 1), 1e-12);
  }

  // A case of frequency 3 counts as three copies of itself.
  lca_case rep = small(41);
  // Same seed as m, so the data are the same. Only case 0 gets frequency 3.
  rep.draw();
  rep.freq = true;
  rep.f[0] = 3.0;
  mlworkspace wf;
  fill_workspace(wf, rep);
  // Frequencies are switched off and case 0 is appended twice, so the data hold that case three
  // times with unit frequency. n, the mean and the centred products must then agree with rep.
  lca_case copies = rep;
  copies.freq = false;
  copies.f[0] = 1.0;
  for (int k = 0; k < 2; ++k) {
    copies.y.push_back(rep.y[0]);
    copies.x.push_back(rep.x[0]);
    copies.strata.push_back(1);
    copies.f.push_back(1.0);
    copies.w.push_back(rep.w[0]);
    // Each copy also carries case 0's stab_post, so it duplicates that case's per-case state and
    // not only its responses.
    copies.stab_post.push_back(rep.stab_post[0]);
  }
  copies.nkase += 2;
  mlworkspace wc;
  fill_workspace(wc, copies);
  derivatives_type df, dc;
  ASSERT_EQ(run_compute_first_for_zab(wf, df, 1, err), 0);
  ASSERT_EQ(run_compute_first_for_zab(wc, dc, 1, err), 0);
  for (int a = 1; a <= np; ++a)
    for (int b = 1; b <= np; ++b)
      EXPECT_NEAR(df.firstcrossprod(a, b, 1), dc.firstcrossprod(a, b, 1), 1e-12);
}

// Each row builds a model that the named routine refuses. After an earlier successful call filled
// d, the refusing call must return -1, leave d empty, and report the given first line of the
// message.
TEST(StandardErrorScores, RefusalsReleaseTheRecord) {
  struct row {
    const char* name;
    routine kind;
    int nstr;
    bool rho_equal, clustered, freq;
    // Spread evenly over the cases: 1.5 over 6 cases is 0.25 each, for a total below two.
    double total_freq;  // 0: leave frequencies alone
    const char* line;
  };
  const std::vector<row> rows = {
      {"per_group_rho_equal", routine::per_group, 2, true, false, false, 0,
       "Unexpected error"},
      {"per_group_clustered", routine::per_group, 1, false, true, false, 0, "Unexpected error"},
      {"joint_groups_not_equal", routine::joint, 2, false, false, false, 0, "Unexpected error."},
      {"joint_clustered", routine::joint, 1, false, true, false, 0, "Unexpected error."},
      {"clustered_without_clusters", routine::clustered, 1, false, false, false, 0,
       "Unexpected error."},
      {"total_frequency_below_two", routine::per_group, 1, false, false, true, 1.5,
       "The sample size is too small to get sandwich standard errors."},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    lca_case m = small(42);
    m.nstr = r.nstr;
    m.rho_equal = r.rho_equal;
    m.freq = r.freq;
    // A clustered row gets a single cluster. Otherwise there are no clusters, which the clustered
    // routine refuses.
    m.nclusters = r.clustered ? 1 : 0;
    m.draw();
    // Frequencies are overwritten after draw(), so the drawn data stay and only the total
    // frequency changes.
    if (r.total_freq > 0)
      for (auto& f : m.f) f = r.total_freq / m.nkase;
    mlworkspace w;
    fill_workspace(w, m);
    derivatives_type d;
    error_type err;
    // Fills d first, so the check shows that the refusing call releases arrays left by an earlier
    // call.
    ASSERT_EQ(run_compute_neg_second_for_zab(w, d, 1, err), 0);
    EXPECT_EQ(run(r.kind, w, d, 1, err), -1);
    EXPECT_EQ(d.is_empty, -1);
    EXPECT_FALSE(d.neg_second_beta.allocated());
    const std::string msg = get_error_message(err, "UNIX");
    // Only the first line is compared; the message goes on after the newline.
    EXPECT_EQ(msg.substr(0, msg.find('\n')), r.line);
  }
  // Exactly two cases of frequency 1 pass; one cluster does not.
  lca_case two = small(43);
  two.nkase = 2;
  two.draw();
  mlworkspace w;
  fill_workspace(w, two);
  derivatives_type d;
  error_type err;
  EXPECT_EQ(run_compute_first_for_zab(w, d, 1, err), 0);
}

}  // namespace
}  // namespace zoq::estimation
