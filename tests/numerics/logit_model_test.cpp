#include "core/numerics/logit_model.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include <eigen3/Eigen/Dense>

#include "core/numerics/logit_model_rows.h"
#include "core/simd/isa.h"
#include "core/storage/allocation.h"
#include "tests/simd/levels.h"

namespace zoq::logit_model {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

std::string trace(const error_type& err) { return get_error_message(err, "UNIX"); }

matrix_view<double> mview(Eigen::MatrixXd& m) { return {m.data(), m.rows(), m.cols()}; }
matrix_view<const double> cview(const Eigen::MatrixXd& m) { return {m.data(), m.rows(), m.cols()}; }

// Bit-level equality, so that a NaN sentinel above the diagonal counts as unchanged.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Team size of the fits that do not name one (the nthreads of run_logit_model_threads).
int32_t g_team = 1;

// Sets that team size for the duration of a test and restores it afterwards.
class Threads {
 public:
  explicit Threads(int32_t n) : saved_(g_team) { g_team = n; }
  ~Threads() { g_team = saved_; }

 private:
  int32_t saved_;
};

Eigen::MatrixXd random_spd(int n, std::mt19937_64& gen) {
  std::normal_distribution<double> z;
  Eigen::MatrixXd b(n, n);
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) b(i, j) = z(gen);
  return b * b.transpose() + n * Eigen::MatrixXd::Identity(n, n);
}

// Lower triangle from `src`, NaN above the diagonal, so any read of the upper triangle shows.
Eigen::MatrixXd lower_with_sentinel(const Eigen::MatrixXd& src) {
  Eigen::MatrixXd a = src;
  for (int j = 0; j < a.cols(); ++j)
    for (int i = 0; i < j; ++i) a(i, j) = kNaN;
  return a;
}

void expect_upper_is_sentinel(const Eigen::MatrixXd& a) {
  for (int j = 0; j < a.cols(); ++j)
    for (int i = 0; i < j; ++i) EXPECT_TRUE(same_bits(a(i, j), kNaN)) << i << "," << j;
}

// ---------------------------------------------------------------- Cholesky and inverse

TEST(LogitKernels, SmallKnownFactorsAndInverses) {
  error_type err;
  Eigen::MatrixXd a1(1, 1);
  a1 << 4;
  ASSERT_EQ(cholesky_in_place(mview(a1), err), 0);
  EXPECT_EQ(a1(0, 0), 2.0);
  ASSERT_EQ(invert_lower(mview(a1), err), 0);
  EXPECT_EQ(a1(0, 0), 0.5);

  Eigen::MatrixXd a2(2, 2);
  a2 << 4, kNaN, 2, 5;
  ASSERT_EQ(cholesky_in_place(mview(a2), err), 0);
  EXPECT_EQ(a2(0, 0), 2.0);
  EXPECT_EQ(a2(1, 0), 1.0);
  EXPECT_EQ(a2(1, 1), 2.0);
  ASSERT_EQ(invert_lower(mview(a2), err), 0);
  EXPECT_EQ(a2(0, 0), 0.5);
  EXPECT_EQ(a2(1, 0), -0.25);
  EXPECT_EQ(a2(1, 1), 0.5);
  expect_upper_is_sentinel(a2);

  // Exactly tiny is an acceptable pivot; -2 on the diagonal is inverted.
  Eigen::MatrixXd t(1, 1);
  t << DBL_MIN;
  EXPECT_EQ(cholesky_in_place(mview(t), err), 0);
  Eigen::MatrixXd m2(2, 2);
  m2 << -2, kNaN, 1, 4;
  ASSERT_EQ(invert_lower(mview(m2), err), 0);
  EXPECT_EQ(m2(0, 0), -0.5);
  EXPECT_EQ(m2(1, 0), 0.125);  // -(1/4) * 1 * (-1/2)
  EXPECT_EQ(m2(1, 1), 0.25);

  Eigen::MatrixXd empty(0, 0);
  EXPECT_EQ(cholesky_in_place(mview(empty), err), 0);
  EXPECT_EQ(invert_lower(mview(empty), err), 0);
  EXPECT_EQ(get_error_status(err), 0);
}

TEST(LogitKernels, FailuresReportCodeAndLocation) {
  const std::string chol_101 = "Matrix not positive definite\nOCCURRED IN: cholesky_in_place in MOD logit_model";
  const std::string inv_100 = "Matrix apparently singular\nOCCURRED IN: invert_lower in MOD logit_model";
  struct Case {
    bool cholesky;
    double a11, a21, a22;
    std::string expected;
  };
  const Case cases[] = {
      {true, 0.0, 0.0, 1.0, chol_101},
      {true, -1.0, 0.0, 1.0, chol_101},
      {true, 1.0, 1.0, 1.0, chol_101},        // second pivot 0 after the update
      {true, 1.0, 2.0, 1.0, chol_101},        // second pivot negative
      {true, 0.5 * DBL_MIN, 0.0, 1.0, chol_101},
      {true, kNaN, 0.0, 1.0, chol_101},       // NaN never passes as a pivot
      {true, kInf, 0.0, 1.0, chol_101},
      {false, 0.0, 0.0, 1.0, inv_100},
      {false, 1.0, 0.0, -0.5 * DBL_MIN, inv_100},
      {false, 1.0, 0.0, kNaN, inv_100},
  };
  for (const Case& c : cases) {
    error_type err;
    Eigen::MatrixXd a(2, 2);
    a << c.a11, 7.0, c.a21, c.a22;
    const int32_t rc = c.cholesky ? cholesky_in_place(mview(a), err) : invert_lower(mview(a), err);
    EXPECT_EQ(rc, -1) << c.a11 << " " << c.a21 << " " << c.a22;
    EXPECT_EQ(trace(err), c.expected);
    EXPECT_EQ(a(0, 1), 7.0);
  }
  error_type err;
  Eigen::MatrixXd wide = Eigen::MatrixXd::Ones(2, 3);
  EXPECT_EQ(cholesky_in_place(mview(wide), err), -1);
  EXPECT_EQ(invert_lower(mview(wide), err), -1);
  EXPECT_EQ(trace(err),
            "Non-square matrix encountered; square expected\nOCCURRED IN: cholesky_in_place in MOD logit_model\n"
            "Non-square matrix encountered; square expected\nOCCURRED IN: invert_lower in MOD logit_model");
  EXPECT_EQ(wide, Eigen::MatrixXd::Ones(2, 3));
}

TEST(LogitKernels, AgreeWithEigenOnRandomSpdMatrices) {
  std::mt19937_64 gen(20261214);
  for (int n : {1, 2, 3, 5, 8, 13, 21, 34, 50}) {
    const Eigen::MatrixXd spd = random_spd(n, gen);
    Eigen::MatrixXd a = lower_with_sentinel(spd);
    error_type err;
    ASSERT_EQ(cholesky_in_place(mview(a), err), 0) << n;
    const Eigen::MatrixXd l_ref = spd.llt().matrixL();
    const Eigen::MatrixXd l = a.triangularView<Eigen::Lower>();
    EXPECT_LE((l - l_ref).cwiseAbs().maxCoeff(), 1e-12 * l_ref.cwiseAbs().maxCoeff()) << n;

    ASSERT_EQ(invert_lower(mview(a), err), 0) << n;
    const Eigen::MatrixXd linv_ref = l_ref.inverse();
    const Eigen::MatrixXd linv = a.triangularView<Eigen::Lower>();
    EXPECT_LE((linv - linv_ref).cwiseAbs().maxCoeff(), 1e-12 * linv_ref.cwiseAbs().maxCoeff()) << n;
    expect_upper_is_sentinel(a);

    Eigen::MatrixXd inv(n, n);
    ASSERT_EQ(premult_lower_by_transpose(cview(a), mview(inv), err), 0) << n;
    const Eigen::MatrixXd inv_ref = spd.inverse();
    EXPECT_LE((inv - inv_ref).cwiseAbs().maxCoeff(), 1e-12 * inv_ref.cwiseAbs().maxCoeff()) << n;
    EXPECT_EQ(inv, inv.transpose()) << n;
  }
}

TEST(LogitKernels, PremultChecksShapes) {
  error_type err;
  Eigen::MatrixXd l(2, 2), out(2, 2), wrong(2, 3), rect(3, 2);
  l << 1, kNaN, 2, 3;
  out.setConstant(9);
  ASSERT_EQ(premult_lower_by_transpose(cview(l), mview(out), err), 0);
  Eigen::MatrixXd expected(2, 2);
  expected << 5, 6, 6, 9;  // [1 2; 0 3] * [1 0; 2 3]
  EXPECT_EQ(out, expected);
  EXPECT_EQ(premult_lower_by_transpose(cview(rect), mview(out), err), -1);
  EXPECT_EQ(premult_lower_by_transpose(cview(l), mview(wrong), err), -1);
  EXPECT_EQ(trace(err),
            "Non-square matrix encountered; square expected\n"
            "OCCURRED IN: premult_lower_by_transpose in MOD logit_model\n"
            "Dimensions of matrix arguments not conformable\n"
            "OCCURRED IN: premult_lower_by_transpose in MOD logit_model");
  EXPECT_EQ(out, expected);
}

// ---------------------------------------------------------------- sweep

TEST(LogitSweep, KnownExamples) {
  error_type err;
  Eigen::MatrixXd a1(1, 1);
  a1 << 2;
  ASSERT_EQ(sweep_forward(mview(a1), 1, err), 0);
  EXPECT_EQ(a1(0, 0), -0.5);
  ASSERT_EQ(sweep_reverse(mview(a1), 1, err), 0);
  EXPECT_EQ(a1(0, 0), 2.0);

  Eigen::MatrixXd a(2, 2);
  a << 4, kNaN, 2, 3;
  ASSERT_EQ(sweep_forward(mview(a), 1, err), 0);
  EXPECT_EQ(a(0, 0), -0.25);
  EXPECT_EQ(a(1, 0), 0.5);
  EXPECT_EQ(a(1, 1), 2.0);
  ASSERT_EQ(sweep_reverse(mview(a), 1, err), 0);
  EXPECT_EQ(a(0, 0), 4.0);
  EXPECT_EQ(a(1, 0), 2.0);
  EXPECT_EQ(a(1, 1), 3.0);
  // Both pivots in turn: minus the inverse.
  ASSERT_EQ(sweep_forward(mview(a), 1, err), 0);
  ASSERT_EQ(sweep_forward(mview(a), 2, err), 0);  // k = N is in range
  EXPECT_EQ(a(0, 0), -0.375);
  EXPECT_EQ(a(1, 0), 0.25);
  EXPECT_EQ(a(1, 1), -0.5);
  expect_upper_is_sentinel(a);
  EXPECT_EQ(get_error_status(err), 0);
}

TEST(LogitSweep, RefusalsLeaveTheMatrixUnchanged) {
  const std::string singular_fwd = "Matrix apparently singular\nOCCURRED IN: sweep_forward in MOD logit_model";
  struct Case {
    double pivot;
    int32_t k;
    std::string expected;
  };
  const Case cases[] = {
      {3.0, 0, "Pivot out of bounds.\nOCCURRED IN: sweep_forward in MOD logit_model"},
      {3.0, 3, "Pivot out of bounds.\nOCCURRED IN: sweep_forward in MOD logit_model"},
      {0.0, 1, singular_fwd},
      {DBL_MIN, 1, singular_fwd},
      {1e308, 1, singular_fwd},  // -1/d would be below tiny: tested before any write
      {kNaN, 1, singular_fwd},
      {-kInf, 1, singular_fwd},
  };
  for (const Case& c : cases) {
    error_type err;
    Eigen::MatrixXd a(2, 2);
    a << c.pivot, 7.0, 2.0, 3.0;
    const Eigen::MatrixXd before = a;
    EXPECT_EQ(sweep_forward(mview(a), c.k, err), -1);
    EXPECT_EQ(trace(err), c.expected);
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(same_bits(a.data()[i], before.data()[i])) << c.pivot;
  }
  error_type err;
  Eigen::MatrixXd wide = Eigen::MatrixXd::Ones(2, 3);
  EXPECT_EQ(sweep_reverse(mview(wide), 1, err), -1);
  EXPECT_EQ(trace(err), "Non-square matrix encountered; square expected\nOCCURRED IN: sweep_reverse in MOD logit_model");
}

TEST(LogitSweep, ForwardThenReverseIsIdentityAndFullSweepInverts) {
  std::mt19937_64 gen(77);
  const int n = 12;
  const Eigen::MatrixXd spd = random_spd(n, gen);
  error_type err;
  for (int k = 1; k <= n; ++k) {
    Eigen::MatrixXd a = lower_with_sentinel(spd);
    ASSERT_EQ(sweep_forward(mview(a), k, err), 0);
    // One sweep against the textbook formulas.
    const double d = spd(k - 1, k - 1);
    for (int j = 0; j < n; ++j) {
      for (int i = j; i < n; ++i) {
        double h;
        if (i == k - 1 && j == k - 1) h = -1.0 / d;
        else if (i == k - 1) h = spd(k - 1, j) / d;
        else if (j == k - 1) h = spd(i, k - 1) / d;
        else h = spd(i, j) - spd(i, k - 1) * spd(k - 1, j) / d;
        EXPECT_NEAR(a(i, j), h, 1e-13 * (1.0 + std::fabs(h))) << k << ": " << i << "," << j;
      }
    }
    ASSERT_EQ(sweep_reverse(mview(a), k, err), 0);
    const Eigen::MatrixXd diff = a.triangularView<Eigen::Lower>().toDenseMatrix() -
                                 spd.triangularView<Eigen::Lower>().toDenseMatrix();
    EXPECT_LE(diff.cwiseAbs().maxCoeff(), 1e-12) << k;
    expect_upper_is_sentinel(a);
  }
  Eigen::MatrixXd a = lower_with_sentinel(spd);
  for (int k = 1; k <= n; ++k) ASSERT_EQ(sweep_forward(mview(a), k, err), 0);
  const Eigen::MatrixXd minus_inv = -spd.inverse();
  for (int j = 0; j < n; ++j)
    for (int i = j; i < n; ++i) EXPECT_NEAR(a(i, j), minus_inv(i, j), 1e-13) << i << "," << j;
}

// ---------------------------------------------------------------- regression

// Independent Newton-Raphson for the weighted multinomial logit, written with Eigen on the
// full (Kronecker-structured) Hessian and solved by LDLT; iterated to machine precision.
struct OracleFit {
  Eigen::MatrixXd beta;  // p x r, baseline column 0
  double loglik;
};

OracleFit oracle_fit(const Eigen::MatrixXd& x, const Eigen::MatrixXd& y, const Eigen::VectorXd& v,
                     const std::vector<int>& rows, int baseline) {
  const int p = static_cast<int>(x.cols()), r = static_cast<int>(y.cols());
  std::vector<int> cats;
  for (int k = 0; k < r; ++k)
    if (k != baseline - 1) cats.push_back(k);
  const int m = static_cast<int>(cats.size());
  Eigen::VectorXd theta = Eigen::VectorXd::Zero(p * m);
  auto probs = [&](int i) {
    Eigen::VectorXd eta = Eigen::VectorXd::Zero(r);
    for (int q = 0; q < m; ++q) eta(cats[q]) = x.row(i).dot(theta.segment(q * p, p));
    const double mx = eta.maxCoeff();
    Eigen::VectorXd e = (eta.array() - mx).exp();
    return Eigen::VectorXd(e / e.sum());
  };
  for (int it = 0; it < 200; ++it) {
    Eigen::VectorXd g = Eigen::VectorXd::Zero(p * m);
    Eigen::MatrixXd h = Eigen::MatrixXd::Zero(p * m, p * m);
    for (int i : rows) {
      const Eigen::VectorXd pr = probs(i);
      const double ni = y.row(i).sum();
      const Eigen::VectorXd xi = x.row(i).transpose();
      const Eigen::MatrixXd xx = xi * xi.transpose();
      for (int q = 0; q < m; ++q) {
        g.segment(q * p, p) += v(i) * (y(i, cats[q]) - ni * pr(cats[q])) * xi;
        for (int q2 = 0; q2 < m; ++q2) {
          const double wq = ni * ((q == q2 ? pr(cats[q]) : 0.0) - pr(cats[q]) * pr(cats[q2]));
          h.block(q * p, q2 * p, p, p) += v(i) * wq * xx;
        }
      }
    }
    const Eigen::VectorXd step = h.ldlt().solve(g);
    theta += step;
    if (step.norm() <= 1e-14 * (1.0 + theta.norm())) break;
  }
  OracleFit fit{Eigen::MatrixXd::Zero(p, r), 0.0};
  for (int q = 0; q < m; ++q) fit.beta.col(cats[q]) = theta.segment(q * p, p);
  for (int i : rows) {
    const Eigen::VectorXd pr = probs(i);
    for (int k = 0; k < r; ++k)
      if (y(i, k) > 0) fit.loglik += v(i) * y(i, k) * std::log(pr(k));
  }
  return fit;
}

// Intercept plus standard normal covariates; fractional responses that mix the category drawn
// from the true model with its probabilities (as posterior weights do in the EM), so every
// category is seen and the estimates exist.
struct Data {
  Eigen::MatrixXd x, y;
  Eigen::VectorXd w;
  std::vector<int32_t> grp;
};

Data simulate(int n, int p, int r, int baseline, uint64_t seed, bool fractional) {
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> z;
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Data d{Eigen::MatrixXd(n, p), Eigen::MatrixXd::Zero(n, r), Eigen::VectorXd(n), std::vector<int32_t>(n, 1)};
  Eigen::MatrixXd truth(p, r);
  for (int k = 0; k < r; ++k)
    for (int j = 0; j < p; ++j) truth(j, k) = k == baseline - 1 ? 0.0 : 0.8 * z(gen);
  for (int i = 0; i < n; ++i) {
    d.x(i, 0) = 1.0;
    for (int j = 1; j < p; ++j) d.x(i, j) = z(gen);
    Eigen::VectorXd e = (d.x.row(i) * truth).transpose().array().exp();
    e /= e.sum();
    double c = u(gen);
    int k = 0;
    while (k < r - 1 && c > e(k)) c -= e(k++);
    if (fractional) d.y.row(i) = 0.3 * e.transpose();
    d.y(i, k) += fractional ? 0.7 : 1.0 + (i % 3);  // integer counts 1 to 3 otherwise
    d.w(i) = 0.5 + 2.0 * u(gen);
  }
  return d;
}

struct Fit {
  int32_t rc = 0, iter = -7;
  logical converged = logical::from_raw(5);
  double loglik = -123.0;
  Eigen::MatrixXd beta;
};

Fit run(const Data& d, int baseline, bool use_weight, int32_t group, logit_mt_workspace_type& work,
        error_type& err, std::optional<int32_t> maxits = std::nullopt,
        std::optional<int32_t> team = std::nullopt, const Eigen::MatrixXd* start = nullptr) {
  const int32_t nthreads = team.value_or(g_team);
  Fit f;
  f.beta = start ? *start : Eigen::MatrixXd::Zero(d.x.cols(), d.y.cols());
  std::optional<vector_view<const double>> w;
  if (use_weight) w = vector_view<const double>(d.w.data(), d.w.size());
  f.rc = run_logit_model_threads(cview(d.x), cview(d.y), w, baseline, f.iter, f.converged, f.loglik,
                                 mview(f.beta), vector_view<const int32_t>(d.grp.data(), static_cast<int64_t>(d.grp.size())),
                                 group, nthreads, work, err, maxits);
  return f;
}

Fit run(const Data& d, int baseline, bool use_weight, std::optional<int32_t> maxits = std::nullopt) {
  logit_mt_workspace_type work;
  error_type err;
  Fit f = run(d, baseline, use_weight, 1, work, err, maxits);
  EXPECT_EQ(get_error_status(err), 0) << trace(err);
  return f;
}

double max_abs_diff(const Eigen::MatrixXd& a, const Eigen::MatrixXd& b) { return (a - b).cwiseAbs().maxCoeff(); }

TEST(LogitModel, BinaryFitMatchesIndependentNewtonAndIgnoresOtherGroups) {
  Threads team(1);
  Data d = simulate(400, 3, 2, 1, 11, false);
  std::vector<int> rows;
  // Every fifth row belongs to another group and carries values that would wreck the fit.
  for (int i = 0; i < 400; ++i) {
    if (i % 5 == 0) {
      d.grp[i] = 7;
      d.x(i, 1) = kNaN;
      d.x(i, 2) = 1e300;
      d.y(i, 0) = kNaN;
    } else {
      rows.push_back(i);
    }
  }
  const Eigen::VectorXd ones = Eigen::VectorXd::Ones(400);
  const OracleFit ref = oracle_fit(d.x, d.y, ones, rows, 1);

  logit_mt_workspace_type work;
  error_type err;
  const Fit f = run(d, 1, false, 1, work, err);
  ASSERT_EQ(f.rc, 0) << trace(err);
  EXPECT_TRUE(static_cast<bool>(f.converged));
  EXPECT_EQ(f.converged.value, -1);
  EXPECT_GE(f.iter, 2);  // from zeros the first step cannot pass the relative test
  EXPECT_LE(f.iter, 20);
  EXPECT_LE(max_abs_diff(f.beta, ref.beta), 1e-6);
  EXPECT_TRUE((f.beta.col(0).array() == 0.0).all());
  EXPECT_NEAR(f.loglik, ref.loglik, 1e-6 * std::fabs(ref.loglik));
  // The log-likelihood belongs to the coefficients before the last step: below the maximum.
  EXPECT_LE(f.loglik, ref.loglik + 1e-9);

  // Fitted probabilities and counts of the group's rows at those coefficients.
  for (int i : {1, 2, 399}) {
    const double pk = work.fitted_prob(i + 1, 2);
    EXPECT_NEAR(work.fitted_prob(i + 1, 1) + pk, 1.0, 1e-15);
    EXPECT_DOUBLE_EQ(work.fitted_count(i + 1, 2), d.y.row(i).sum() * pk);
  }
}

TEST(LogitModel, WeightedMultinomialWithInnerBaselineMatchesIndependentNewton) {
  Threads team(1);
  const int r = 4, baseline = 3;
  const Data d = simulate(600, 3, r, baseline, 12, true);
  std::vector<int> rows(600);
  for (int i = 0; i < 600; ++i) rows[i] = i;
  const OracleFit ref = oracle_fit(d.x, d.y, d.w, rows, baseline);
  const Fit f = run(d, baseline, true);
  ASSERT_EQ(f.rc, 0);
  EXPECT_TRUE(static_cast<bool>(f.converged));
  EXPECT_LE(max_abs_diff(f.beta, ref.beta), 1e-6);
  EXPECT_TRUE((f.beta.col(baseline - 1).array() == 0.0).all());
  EXPECT_NEAR(f.loglik, ref.loglik, 1e-6 * std::fabs(ref.loglik));

  // Equal weights give the unweighted fit; only the log-likelihood is scaled.
  Data five = d;
  five.w.setConstant(5.0);
  const Fit plain = run(d, baseline, false);
  const Fit fives = run(five, baseline, true);
  ASSERT_EQ(plain.rc, 0);
  ASSERT_EQ(fives.rc, 0);
  EXPECT_EQ(fives.beta, plain.beta);
  EXPECT_EQ(fives.iter, plain.iter);
  EXPECT_EQ(fives.converged.value, plain.converged.value);
  EXPECT_NEAR(fives.loglik, 5.0 * plain.loglik, 1e-12 * std::fabs(plain.loglik));
  const OracleFit ref_plain = oracle_fit(d.x, d.y, Eigen::VectorXd::Ones(600), rows, baseline);
  EXPECT_LE(max_abs_diff(plain.beta, ref_plain.beta), 1e-6);
}

TEST(LogitModel, OneAndEightThreadsAgree) {
  const Data d = simulate(20000, 4, 3, 2, 13, true);
  Fit one, eight;
  {
    Threads team(1);
    one = run(d, 2, true);
  }
  {
    Threads team(8);
    logit_mt_workspace_type work;
    error_type err;
    eight = run(d, 2, true, 1, work, err);
    ASSERT_EQ(eight.rc, 0) << trace(err);
    // Same record, same sizes: a second fit allocates nothing and gives the same answer.
    storage_seam::fail_allocation_after(1);
    const Fit again = run(d, 2, true, 1, work, err);
    storage_seam::reset();
    ASSERT_EQ(again.rc, 0) << trace(err);
    EXPECT_LE(max_abs_diff(again.beta, eight.beta), 1e-12);
  }
  ASSERT_EQ(one.rc, 0);
  // The rows are summed in chunks fixed by their number: the same bits on any team.
  EXPECT_EQ(one.iter, eight.iter);
  EXPECT_EQ(one.beta, eight.beta);
  EXPECT_EQ(one.loglik, eight.loglik);
}

// A weighted fit of `group` on two threads at the instruction set `level` (capped by the
// processor), and its fitted probabilities when asked for.
Fit fit_at(const Data& d, int baseline, int32_t group, simd::isa level, Eigen::MatrixXd* fitted = nullptr,
           bool keep_loglik = true) {
  Threads team(2);
  const simd::isa_limit limit(level);
  logit_mt_workspace_type work;
  work.keep_loglik = keep_loglik;
  error_type err;
  Fit f = run(d, baseline, true, group, work, err);
  EXPECT_EQ(f.rc, 0) << trace(err);
  if (fitted != nullptr)
    *fitted = Eigen::Map<Eigen::MatrixXd>(work.fitted_prob.data(), d.x.rows(), d.y.cols());
  return f;
}

class LogitModelAt : public ::testing::TestWithParam<simd::isa> {};

// Columns, categories and baseline of the row kernels' tests: the kernels compiled for a few
// columns and categories, and the general one.
struct RowShape {
  int p, r, baseline;
};
constexpr RowShape kRowShapes[] = {{2, 4, 1}, {3, 2, 2}, {1, 5, 3}, {5, 3, 2}, {2, 7, 4}};

// Every row kernel (the ones compiled for a few columns and categories and the general one),
// on rows of two groups mixed at random so that blocks are gathered and padded, across several
// chunks: the estimates of the independent Newton, and the same bits in the plain and the wide
// copies, with the log-likelihood summed or not.
TEST_P(LogitModelAt, EveryRowKernelMatchesIndependentNewtonAndThePlainCopies) {
  ZOQ_REQUIRE_ISA(GetParam());
  for (const RowShape& sh : kRowShapes) {
    SCOPED_TRACE(testing::Message() << "p " << sh.p << ", r " << sh.r);
    Data d = simulate(5003, sh.p, sh.r, sh.baseline, 21 + sh.p * 10 + sh.r, true);
    std::mt19937_64 gen(sh.r);
    std::vector<int> rows;
    for (int i = 0; i < 5003; ++i) {
      // Runs of the fitted group long enough to fill whole blocks, and stretches of both.
      d.grp[i] = (i / 700) % 3 == 1 ? 2 : static_cast<int32_t>(1 + gen() % 2);
      if (d.grp[i] == 2) rows.push_back(i);
    }
    const OracleFit ref = oracle_fit(d.x, d.y, d.w, rows, sh.baseline);
    Fit fit[2];
    Eigen::MatrixXd fitted[2];
    for (int wide = 0; wide < 2; ++wide) {
      fit[wide] = fit_at(d, sh.baseline, 2, wide == 1 ? GetParam() : simd::isa::plain, &fitted[wide]);
      ASSERT_EQ(fit[wide].rc, 0);
    }
    EXPECT_TRUE(static_cast<bool>(fit[0].converged));
    EXPECT_LE(max_abs_diff(fit[0].beta, ref.beta), 1e-6);
    EXPECT_NEAR(fit[0].loglik, ref.loglik, 1e-6 * std::fabs(ref.loglik));
    EXPECT_EQ(fit[0].iter, fit[1].iter);
    EXPECT_EQ(fit[0].beta, fit[1].beta);
    EXPECT_TRUE(same_bits(fit[0].loglik, fit[1].loglik));
    Eigen::MatrixXd fitted_without;
    const Fit without = fit_at(d, sh.baseline, 2, GetParam(), &fitted_without, false);
    EXPECT_EQ(without.iter, fit[0].iter);
    EXPECT_EQ(without.beta, fit[0].beta);
    EXPECT_TRUE(std::isnan(without.loglik));
    for (int i : {rows.front(), rows[rows.size() / 2], rows.back()}) {
      EXPECT_NEAR(fitted[0].row(i).sum(), 1.0, 1e-14);
      for (int k = 0; k < sh.r; ++k) {
        EXPECT_TRUE(same_bits(fitted[0](i, k), fitted[1](i, k)));
        EXPECT_TRUE(same_bits(fitted[0](i, k), fitted_without(i, k)));
      }
    }
  }
}

// Arguments of the exponential across the range of predictors, with the exact and boundary
// values, then three below the smallest subnormal.
std::vector<double> exp_arguments() {
  std::vector<double> in;
  for (double v = -745.0; v <= 709.78; v += 0.37) in.push_back(v);
  for (double v : {0.0, -0.0, 1e-300, -1e-20, 1.0, -1.0, 0.5 * std::log(2.0), 709.782712893384,
                   -708.3964185322641, -744.4400719213812, -745.1332191019411})
    in.push_back(v);
  in.push_back(-kInf);
  in.push_back(-746.0);
  in.push_back(-1e300);
  return in;
}

// exp_rows of `in` at `level` (capped by the processor).
std::vector<double> exp_rows_at(simd::isa level, const std::vector<double>& in) {
  const simd::isa_limit limit(level);
  std::vector<double> out(in.size(), kNaN);
  rows::exp_rows(in.data(), out.data(), static_cast<int64_t>(in.size()));
  return out;
}

// Arguments whose powers of two are all normal (taken in one step), and the same with four
// near underflow at the end (which send the whole call through two steps).
std::vector<double> normal_exp_arguments(bool with_low) {
  std::mt19937_64 gen(11);
  std::uniform_real_distribution<double> u(-708.0, 709.0);
  std::vector<double> in(4096);
  for (double& v : in) v = u(gen);
  for (double v : {-708.0, 709.0, -707.9999999999999, 708.9999999999999, -0.0, 0.0}) in.push_back(v);
  while (in.size() % 4 != 0) in.push_back(1.5);
  if (with_low)
    for (int l = 0; l < 4; ++l) in.push_back(-745.5);
  return in;
}

// The exponential of the row pass: within an ulp of the library's across the range of
// predictors, exact where the result is exact, 0 below the smallest subnormal (lanes and a tail
// shorter than four).
TEST(LogitRows, ExponentialWithinAnUlp) {
  const std::vector<double> in = exp_arguments();
  const std::vector<double> out = exp_rows_at(simd::isa::plain, in);
  for (size_t i = 0; i < in.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "exp(" << in[i] << ")");
    const double want = std::exp(in[i]);
    const double ulp = std::nextafter(want, kInf) - want;
    EXPECT_LE(std::fabs(out[i] - want), ulp);
  }
  const size_t last = in.size() - 1;
  EXPECT_EQ(out[last], 0.0);
  EXPECT_EQ(out[last - 1], 0.0);
  EXPECT_EQ(out[last - 2], 0.0);
  double one = kNaN;
  const double zero = 0.0;
  rows::exp_rows(&zero, &one, 1);
  EXPECT_EQ(one, 1.0);
}

// Rows whose arguments all give normal powers of two take them in one step; a single argument
// near underflow sends its whole call through two steps. Both must give the same bits.
TEST(LogitRows, ExponentialTheSameWhicheverWayThePowerIsApplied) {
  const std::vector<double> in = normal_exp_arguments(false);
  const std::vector<double> one = exp_rows_at(simd::isa::plain, in);
  const std::vector<double> two = exp_rows_at(simd::isa::plain, normal_exp_arguments(true));
  for (size_t i = 0; i < in.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "exp(" << in[i] << ")");
    ASSERT_TRUE(same_bits(one[i], two[i]));
    const double want = std::exp(in[i]);
    ASSERT_LE(std::fabs(one[i] - want), std::nextafter(want, kInf) - want);
  }
}

// The wide copies of the exponential (eight lanes with AVX-512): the bits of the plain one, with
// a tail shorter than four and whichever way the power is applied.
TEST_P(LogitModelAt, ExponentialGivesTheBitsOfThePlainCopy) {
  ZOQ_REQUIRE_ISA(GetParam());
  for (const std::vector<double>& in :
       {exp_arguments(), normal_exp_arguments(false), normal_exp_arguments(true)}) {
    const std::vector<double> plain = exp_rows_at(simd::isa::plain, in);
    const std::vector<double> wide = exp_rows_at(GetParam(), in);
    for (size_t i = 0; i < in.size(); ++i)
      ASSERT_TRUE(same_bits(plain[i], wide[i])) << "exp(" << in[i] << ")";
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, LogitModelAt, simdtest::kWideLevels, simdtest::level_name);

// The weighted row pass of group 1 of d (held column by column) at beta, its fitted values
// into prob and count (zeroed here).
rows::pass_input weighted_pass(const Data& d, const RowShape& sh, const Eigen::MatrixXd& beta, bool ones,
                               Eigen::MatrixXd& prob, Eigen::MatrixXd& count) {
  const int64_t n = d.x.rows();
  rows::pass_input in;
  in.n = n;
  in.p = d.x.cols();
  in.r = d.y.cols();
  in.baseline = sh.baseline - 1;
  in.x = d.x.data();
  in.x_col = n;
  in.y = d.y.data();
  in.y_col = n;
  in.weight = d.w.data();
  in.weighted = true;
  in.ones_first = ones;
  in.grpvar = d.grp.data();
  in.group = 1;
  in.beta = beta.data();
  prob = count = Eigen::MatrixXd::Zero(n, d.y.cols());
  in.fitted_prob = prob.data();
  in.fitted_count = count.data();
  return in;
}

// The sums of rows in chunks whose first column is all ones, added without its products or with
// them (the pass's own flag): the same bits, with the rows of two groups mixed so that blocks
// are both taken in place and gathered. A fit whose first column has one value other than 1
// takes the general rows: the estimates of the independent Newton.
TEST(LogitRows, FirstColumnOfOnesGivesTheBitsOfTheGeneralRows) {
  for (const RowShape& sh : kRowShapes) {
    SCOPED_TRACE(testing::Message() << "p " << sh.p << ", r " << sh.r);
    Data d = simulate(3001, sh.p, sh.r, sh.baseline, 5 + sh.p * 10 + sh.r, true);
    for (int i = 0; i < 3001; ++i) d.grp[i] = (i / 300) % 2 == 0 ? 1 : static_cast<int32_t>(1 + i % 2);
    const int64_t n = 3001, p = sh.p, r = sh.r, m = r - 1, npar = m * p;
    Eigen::MatrixXd beta(p, r);
    for (int64_t k = 0; k < r; ++k)
      for (int64_t j = 0; j < p; ++j) beta(j, k) = k == sh.baseline - 1 ? 0.0 : 0.1 * double(j + 1) - 0.05 * double(k);
    Eigen::MatrixXd prob[2], count[2];
    std::vector<double> slots[2];
    for (int ones = 0; ones < 2; ++ones) {
      const rows::pass_input in = weighted_pass(d, sh, beta, ones == 1, prob[ones], count[ones]);
      std::vector<double> scratch(size_t(rows::scratch_doubles(p, r)));
      const int64_t ld = npar, len = 1 + npar + npar * npar;
      slots[ones].assign(size_t(2 * len), kNaN);
      // Two chunks, the second starting inside a block.
      ASSERT_TRUE(rows::sum_chunk(in, 0, 1000, slots[ones].data(), 1, 1 + npar, ld, scratch.data()));
      ASSERT_TRUE(rows::sum_chunk(in, 1000, n, slots[ones].data() + len, 1, 1 + npar, ld, scratch.data()));
    }
    EXPECT_TRUE(std::isfinite(slots[0][0]) && slots[0][0] < 0.0);
    for (size_t e = 0; e < slots[0].size(); ++e) EXPECT_TRUE(same_bits(slots[0][e], slots[1][e])) << e;
    for (int64_t i = 0; i < n; ++i)
      for (int64_t k = 0; k < r; ++k) {
        ASSERT_TRUE(same_bits(prob[0](i, k), prob[1](i, k))) << i << " " << k;
        ASSERT_TRUE(same_bits(count[0](i, k), count[1](i, k))) << i << " " << k;
      }
    d.x(1776, 0) = 1.5;  // a row of group 1
    std::vector<int> rows_of;
    for (int i = 0; i < n; ++i)
      if (d.grp[i] == 1) rows_of.push_back(i);
    const OracleFit ref = oracle_fit(d.x, d.y, d.w, rows_of, sh.baseline);
    const Fit fit = fit_at(d, sh.baseline, 1, simd::best());
    EXPECT_LE(max_abs_diff(fit.beta, ref.beta), 1e-6);
  }
}

// A block of rows all of the group is read in place, but for the last rows past a multiple of
// four, which go on gathered: the same sums and fitted values to the bit as every row gathered
// (the same rows held row by row, which no block reads in place), for chunks whose blocks end 0
// to 3 rows past a multiple of four, begin inside a block, or hold fewer than four rows.
TEST(LogitRows, ABlockReadInPlaceGivesTheBitsOfItsRowsGathered) {
  struct Chunk {
    int64_t first, last;
  };
  constexpr Chunk kChunks[] = {{0, 189}, {0, 1001}, {3, 134}, {130, 262}, {1000, 1003}, {7, 1010}};
  for (const RowShape& sh : kRowShapes) {
    Data d = simulate(1010, sh.p, sh.r, sh.baseline, 40 + sh.p * 10 + sh.r, true);
    const int64_t p = sh.p, r = sh.r, npar = (r - 1) * p;
    const Eigen::MatrixXd xt = d.x.transpose(), yt = d.y.transpose();
    Eigen::MatrixXd beta(p, r);
    for (int64_t k = 0; k < r; ++k)
      for (int64_t j = 0; j < p; ++j) beta(j, k) = k == sh.baseline - 1 ? 0.0 : 0.2 * double(j) - 0.1 * double(k) + 0.05;
    for (const Chunk& c : kChunks)
      for (int ones = 0; ones < 2; ++ones) {
        SCOPED_TRACE(testing::Message() << "p " << p << ", r " << r << ", rows " << c.first << " to " << c.last
                                        << (ones == 1 ? ", ones first" : ""));
        Eigen::MatrixXd prob[2], count[2];
        std::vector<double> slot[2];
        for (int gathered = 0; gathered < 2; ++gathered) {
          rows::pass_input in = weighted_pass(d, sh, beta, ones == 1, prob[gathered], count[gathered]);
          if (gathered == 1) {
            in.x = xt.data();
            in.x_row = p;
            in.x_col = 1;
            in.y = yt.data();
            in.y_row = r;
            in.y_col = 1;
          }
          std::vector<double> scratch(size_t(rows::scratch_doubles(p, r)));
          slot[gathered].assign(size_t(1 + npar + npar * npar), kNaN);
          ASSERT_TRUE(rows::sum_chunk(in, c.first, c.last, slot[gathered].data(), 1, 1 + npar, npar, scratch.data()));
        }
        EXPECT_TRUE(std::isfinite(slot[0][0]) && slot[0][0] < 0.0);
        for (size_t e = 0; e < slot[0].size(); ++e) EXPECT_TRUE(same_bits(slot[0][e], slot[1][e])) << e;
        for (int64_t i = c.first; i < c.last; ++i)
          for (int64_t k = 0; k < r; ++k) {
            ASSERT_TRUE(prob[0](i, k) > 0.0) << i;
            ASSERT_TRUE(same_bits(prob[0](i, k), prob[1](i, k))) << i << " " << k;
            ASSERT_TRUE(same_bits(count[0](i, k), count[1](i, k))) << i << " " << k;
          }
      }
  }
}

TEST(LogitModel, FitsInsideAnOuterRegionRunOnTheCallingThread) {
  const Data d = simulate(300, 3, 3, 1, 19, true);
  Fit serial;
  {
    Threads team(1);
    serial = run(d, 1, true);
  }
  ASSERT_EQ(serial.rc, 0);
  Threads team(4);
  const int saved_levels = omp_get_max_active_levels();
  omp_set_max_active_levels(1);
  std::vector<Fit> fits(4);
  std::vector<std::string> traces(4);
#pragma omp parallel for num_threads(4)
  for (int c = 0; c < 4; ++c) {
    logit_mt_workspace_type work;  // one record per cell, one slot is enough
    error_type err;
    fits[c] = run(d, 1, true, 1, work, err, std::nullopt, 1);
    traces[c] = trace(err);
  }
  omp_set_max_active_levels(saved_levels);
  for (int c = 0; c < 4; ++c) {
    EXPECT_EQ(fits[c].rc, 0) << traces[c];
    EXPECT_EQ(fits[c].beta, serial.beta);
    EXPECT_EQ(fits[c].loglik, serial.loglik);
  }
}

TEST(LogitModel, IterationLimitAndStartingLogLikelihood) {
  Threads team(2);
  const Data d = simulate(200, 2, 3, 1, 14, true);
  // One Newton step from zeros: the log-likelihood is that of equal probabilities 1/r.
  logit_mt_workspace_type work;
  error_type err;
  const Fit f = run(d, 1, true, 1, work, err, 1);
  ASSERT_EQ(f.rc, 0);
  EXPECT_EQ(f.iter, 1);
  EXPECT_FALSE(static_cast<bool>(f.converged));
  EXPECT_EQ(work.end, logit_end::iterations_out);
  EXPECT_EQ(f.converged.value, 0);
  double expected = 0.0;
  for (int i = 0; i < 200; ++i) expected += d.w(i) * d.y.row(i).sum() * std::log(1.0 / 3.0);
  EXPECT_NEAR(f.loglik, expected, 1e-10 * std::fabs(expected));
  EXPECT_NE(f.beta(0, 1), 0.0);
}

// A fit that need not keep its log-likelihood still sums it where the responses do not bound it
// finite (one below 0, one too large, one infinite): the same outcome and log-likelihood as a
// fit that keeps it.
TEST(LogitModel, UnboundedResponsesKeepTheLogLikelihood) {
  Threads team(1);
  const double kHuge = 1e290;
  for (const double v : {-0.25, kHuge, kInf}) {
    SCOPED_TRACE(testing::Message() << "response " << v);
    Data d = simulate(300, 2, 3, 1, 17, true);
    d.y(5, 1) = v;
    Fit f[2];
    std::string report[2];
    for (int keep = 0; keep < 2; ++keep) {
      logit_mt_workspace_type work;
      work.keep_loglik = keep == 1;
      error_type err;
      f[keep] = run(d, 1, true, 1, work, err, 3);
      report[keep] = trace(err);
    }
    EXPECT_EQ(f[0].rc, f[1].rc);
    EXPECT_EQ(report[0], report[1]);
    EXPECT_EQ(f[0].iter, f[1].iter);
    if (f[1].rc == 0) {
      EXPECT_TRUE(same_bits(f[0].loglik, f[1].loglik));
    }
  }
}

TEST(LogitModel, ChecksRefuseBeforeAnythingChanges) {
  Threads team(1);
  const Data good = simulate(20, 2, 3, 1, 15, false);
  const std::string where = "\nOCCURRED IN: run_logit_model_threads in MOD logit_model";
  const std::string not_conf = "Dimensions of matrix arguments not conformable\n";
  struct Case {
    const char* name;
    void (*mutate)(Data&, int& baseline, Eigen::MatrixXd& start, std::optional<int32_t>& maxits);
    std::string expected;
  };
  const Case cases[] = {
      {"x rows", [](Data& d, int&, Eigen::MatrixXd&, std::optional<int32_t>&) { d.x.conservativeResize(19, 2); },
       not_conf + "x and y"},
      {"grpvar", [](Data& d, int&, Eigen::MatrixXd&, std::optional<int32_t>&) { d.grp.pop_back(); },
       not_conf + "x and grpvar"},
      {"r = 1", [](Data& d, int&, Eigen::MatrixXd& s, std::optional<int32_t>&) { d.y.conservativeResize(20, 1); s.resize(2, 1); s.setZero(); },
       "There must be at least two response categories."},
      {"baseline 0", [](Data&, int& b, Eigen::MatrixXd&, std::optional<int32_t>&) { b = 0; },
       "Invalid value for baseline category;\nmust lie between 0 and ncol(y)."},
      {"baseline r+1", [](Data&, int& b, Eigen::MatrixXd&, std::optional<int32_t>&) { b = 4; },
       "Invalid value for baseline category;\nmust lie between 0 and ncol(y)."},
      {"weight length", [](Data& d, int&, Eigen::MatrixXd&, std::optional<int32_t>&) { d.w.conservativeResize(21); d.w(20) = 1; },
       not_conf + "y and weight"},
      {"weight 0", [](Data& d, int&, Eigen::MatrixXd&, std::optional<int32_t>&) { d.w(4) = 0.0; }, "weight must be positive."},
      {"weight NaN", [](Data& d, int&, Eigen::MatrixXd&, std::optional<int32_t>&) { d.w(4) = kNaN; }, "weight must be positive."},
      {"weight 2e10", [](Data& d, int&, Eigen::MatrixXd&, std::optional<int32_t>&) { d.w(3) = 2e10; },
       "One or more of the weights is too large."},
      {"weight inf", [](Data& d, int&, Eigen::MatrixXd&, std::optional<int32_t>&) { d.w(3) = kInf; },
       "One or more of the weights is too large."},
      {"maxits 0", [](Data&, int&, Eigen::MatrixXd&, std::optional<int32_t>& m) { m = 0; },
       "Maximum number of iterations\nmust be positive."},
      {"beta rows", [](Data&, int&, Eigen::MatrixXd& s, std::optional<int32_t>&) { s.resize(3, 3); s.setZero(); },
       "Input array beta not of correct size;\nstarting values could not be used."},
      {"beta baseline", [](Data&, int&, Eigen::MatrixXd& s, std::optional<int32_t>&) { s(1, 0) = 1e-300; },
       "Starting value for beta not valid;\ncolumn corresponding to the baseline category\nshould be entirely zero."},
      {"beta baseline NaN", [](Data&, int&, Eigen::MatrixXd& s, std::optional<int32_t>&) { s(0, 0) = kNaN; },
       "Starting value for beta not valid;\ncolumn corresponding to the baseline category\nshould be entirely zero."},
  };
  for (const Case& c : cases) {
    Data d = good;
    int baseline = 1;
    Eigen::MatrixXd start = Eigen::MatrixXd::Zero(2, 3);
    std::optional<int32_t> maxits;
    c.mutate(d, baseline, start, maxits);
    const Eigen::MatrixXd start_before = start;
    logit_mt_workspace_type work;
    error_type err;
    const Fit f = run(d, baseline, true, 1, work, err, maxits, std::nullopt, &start);
    EXPECT_EQ(f.rc, -1) << c.name;
    EXPECT_EQ(trace(err), c.expected + where) << c.name;
    EXPECT_EQ(f.iter, -7) << c.name;
    EXPECT_EQ(f.converged.value, 5) << c.name;
    EXPECT_EQ(f.loglik, -123.0) << c.name;
    for (int i = 0; i < start.size(); ++i) EXPECT_TRUE(same_bits(f.beta.data()[i], start_before.data()[i])) << c.name;
    EXPECT_TRUE(static_cast<bool>(work.needs_setup)) << c.name;
  }

  // A weight of exactly 1e10 is accepted.
  Data big = good;
  big.w(2) = 1e10;
  logit_mt_workspace_type work;
  error_type err;
  EXPECT_EQ(run(big, 1, true, 1, work, err).rc, 0) << trace(err);
}

// The checks of weights and of a first column of ones go over contiguous rows two at a time:
// a refused weight, a weight that differs or a first column other than 1 is found in either
// lane and in the odd row at the end. An unnoticed difference would show in the estimates.
TEST(LogitModel, RowChecksFindEachRowAlike) {
  Threads team(1);
  const int n = 41;
  const Data good = simulate(n, 2, 3, 1, 19, true);
  std::vector<int> all(n);
  for (int i = 0; i < n; ++i) all[i] = i;
  for (int at : {0, 1, 22, 23, n - 2, n - 1}) {
    SCOPED_TRACE(testing::Message() << "row " << at);
    struct Refusal {
      double w;
      const char* text;
    };
    for (const Refusal& c : {Refusal{0.0, "weight must be positive."}, Refusal{-0.0, "weight must be positive."},
                             Refusal{kNaN, "weight must be positive."},
                             Refusal{kInf, "One or more of the weights is too large."}}) {
      Data d = good;
      d.w(at) = c.w;
      logit_mt_workspace_type work;
      error_type err;
      EXPECT_EQ(run(d, 1, true, 1, work, err).rc, -1);
      EXPECT_NE(trace(err).find(c.text), std::string::npos) << trace(err);
    }
    // Equal weights but one, and a first column of ones but one value.
    Data d = good;
    d.w.setConstant(1.0);
    d.w(at) = 3.0;
    d.x(at == 0 ? 1 : 0, 0) = 1.0;
    for (int column = 0; column < 2; ++column) {
      Data e = d;
      if (column == 1) {
        e.w.setConstant(2.0);
        e.x(at, 0) = 0.25;
      }
      const OracleFit ref = oracle_fit(e.x, e.y, e.w, all, 1);
      const Fit fit = run(e, 1, true);
      ASSERT_EQ(fit.rc, 0);
      EXPECT_LE(max_abs_diff(fit.beta, ref.beta), 1e-6);
    }
  }
}

TEST(LogitModel, CategoryWithoutCountIsRefused) {
  Threads team(1);
  Data d = simulate(30, 2, 3, 1, 16, false);
  for (int i = 0; i < 30; ++i) {
    if (d.y(i, 1) > 0) d.y(i, 0) += d.y(i, 1);
    d.y(i, 1) = 0.0;
  }
  for (int i = 0; i < 5; ++i) d.y(i, 1) = 2.0;  // a count in another group only
  for (int i = 0; i < 5; ++i) d.grp[i] = 2;
  logit_mt_workspace_type work;
  error_type err;
  const Fit f = run(d, 1, false, 1, work, err);
  EXPECT_EQ(f.rc, -1);
  EXPECT_EQ(trace(err),
            "Non-positive total count for one or more\nresponse categories.\n"
            "OCCURRED IN: run_logit_model_threads in MOD logit_model");
  EXPECT_EQ(f.iter, -7);
  EXPECT_FALSE(static_cast<bool>(work.needs_setup));
  EXPECT_NEAR(work.cat_prop(2), 0.0, 0.0);
}

TEST(LogitModel, FailuresInsideTheIterations) {
  const std::string where = "OCCURRED IN: run_logit_model_threads in MOD logit_model";
  const Data d = simulate(100, 2, 3, 1, 17, false);
  {
    // A group without rows: the information is 0 in the first iteration.
    Threads team(1);
    logit_mt_workspace_type work;
    error_type err;
    const Fit f = run(d, 1, false, 99, work, err);
    EXPECT_EQ(f.rc, -1);
    EXPECT_EQ(f.iter, 1);
    EXPECT_FALSE(static_cast<bool>(f.converged));
    EXPECT_EQ(f.beta, Eigen::MatrixXd::Zero(2, 3));
    EXPECT_EQ(work.end, logit_end::singular);
    EXPECT_EQ(trace(err),
              "Matrix not positive definite\nOCCURRED IN: cholesky_in_place in MOD logit_model\n"
              "Logistic regression failed at iteration 1\n-Hessian not positive definite.\n" + where);
  }
  for (int threads : {1, 8}) {
    // A linear predictor not finite (one far past the exp limit is taken less the row's largest
    // and fits): every thread that meets one reports it.
    Threads team(threads);
    Eigen::MatrixXd start = Eigen::MatrixXd::Zero(2, 3);
    start(0, 2) = std::numeric_limits<double>::infinity();
    logit_mt_workspace_type work;
    error_type err;
    const Fit f = run(d, 1, false, 1, work, err, std::nullopt, std::nullopt, &start);
    EXPECT_EQ(f.rc, -1);
    EXPECT_EQ(f.iter, 1);
    EXPECT_EQ(f.beta, start);
    EXPECT_EQ(work.end, logit_end::overflow);
    const std::string text = trace(err);
    const std::string one = "Argument to exp function too large\nat iteration 1\n" + where;
    ASSERT_GE(text.size(), one.size());
    EXPECT_EQ(text.substr(0, one.size()), one);
    if (threads == 1) {
      EXPECT_EQ(text, one);
    }
  }
  {
    // A row far out, past the range of exp once the slope moves away from 0: its predictors are
    // taken less its largest, so the fit goes on and converges, every coefficient finite.
    Threads team(1);
    logit_mt_workspace_type work;
    error_type err;
    Data spoiled = d;
    spoiled.x(0, 1) = 1e6;
    Eigen::MatrixXd start = Eigen::MatrixXd::Zero(2, 3);
    const Fit f = run(spoiled, 1, false, 1, work, err, std::nullopt, std::nullopt, &start);
    EXPECT_EQ(f.rc, 0) << trace(err);
    EXPECT_TRUE(f.beta.allFinite());
    EXPECT_EQ(trace(err).find("Argument to exp"), std::string::npos);
  }
  {
    // A log-likelihood that overflows must not come back as a fit.
    Threads team(2);
    Data huge = d;
    huge.y *= 1e299;
    huge.w.setConstant(1e10);
    logit_mt_workspace_type work;
    error_type err;
    const Fit f = run(huge, 1, true, 1, work, err);
    EXPECT_EQ(f.rc, -1);
    EXPECT_EQ(f.iter, 1);
    EXPECT_EQ(trace(err), "Logistic regression failed at iteration 1\n-estimates not finite.\n" + where);
  }
}

// Starts far from the maximum, where plain Newton steps overshoot: with shorten_steps every step
// whose end overflows exp or lowers the log-likelihood is halved, and the fit reaches the
// maximum the fit from zero reaches, on one thread or eight.
TEST(LogitModel, ShortenedStepsLeaveStartsFarFromTheMaximum) {
  const Data d = simulate(300, 2, 3, 1, 23, false);
  const Fit best = run(d, 1, false);
  ASSERT_EQ(best.rc, 0);
  ASSERT_TRUE(static_cast<bool>(best.converged));
  struct far_start {
    int j, k;
    double value;
  };
  const far_start starts[] = {{1, 2, 8.0}, {1, 2, 15.0}, {2, 3, -4.0}, {2, 3, -8.0},
                              {2, 2, 6.0}, {2, 2, 12.0}, {1, 3, -12.0}};
  for (const far_start& s : starts)
    for (int threads : {1, 8}) {
      SCOPED_TRACE(testing::Message() << s.j << "," << s.k << "=" << s.value << " on " << threads);
      Threads team(threads);
      Eigen::MatrixXd start = Eigen::MatrixXd::Zero(2, 3);
      start(s.j - 1, s.k - 1) = s.value;
      // Plain steps fail after the first, which is where the covariate M-steps shorten them.
      logit_mt_workspace_type plain_work;
      error_type plain_err;
      const Fit plain = run(d, 1, false, 1, plain_work, plain_err, 50, std::nullopt, &start);
      EXPECT_EQ(plain.rc, -1);
      EXPECT_GE(plain.iter, 2);
      logit_mt_workspace_type work;
      work.shorten_steps = true;
      error_type err;
      const Fit f = run(d, 1, false, 1, work, err, 50, std::nullopt, &start);
      ASSERT_EQ(f.rc, 0) << trace(err);
      EXPECT_TRUE(static_cast<bool>(f.converged));
      EXPECT_LT(max_abs_diff(f.beta, best.beta), 1e-6);
      EXPECT_NEAR(f.loglik, best.loglik, 1e-8 * std::fabs(best.loglik));
    }
}

// An intercept of 30 against responses split evenly: the Newton step there is about -5.3e12
// (score -20 over information 40 e^-30), and 30 halvings leave it near -5000, still far below
// the start in log-likelihood. That point is never taken: the fit ends unconverged at its start,
// with the start's log-likelihood (20 ln p1 + 20 ln p2 at the odds e^30, summed here directly).
TEST(LogitModel, AShortenedStepStillLowerAfterItsHalvingsIsNotTaken) {
  for (int threads : {1, 8}) {
    SCOPED_TRACE(threads);
    Threads team(threads);
    Data d{Eigen::MatrixXd::Ones(40, 1), Eigen::MatrixXd::Zero(40, 2), Eigen::VectorXd::Ones(40),
           std::vector<int32_t>(40, 1)};
    for (int i = 0; i < 40; ++i) d.y(i, i % 2) = 1.0;
    Eigen::MatrixXd start = Eigen::MatrixXd::Zero(1, 2);
    start(0, 1) = 30.0;
    logit_mt_workspace_type work;
    work.shorten_steps = true;
    error_type err;
    const Fit f = run(d, 1, false, 1, work, err, std::nullopt, std::nullopt, &start);
    ASSERT_EQ(f.rc, 0) << trace(err);
    EXPECT_FALSE(static_cast<bool>(f.converged));
    EXPECT_EQ(work.end, logit_end::halvings_out);
    EXPECT_EQ(f.beta, start);
    const double at_start = 20.0 * (-30.0 - std::log1p(std::exp(-30.0))) - 20.0 * std::log1p(std::exp(-30.0));
    EXPECT_NEAR(f.loglik, at_start, 1e-12 * std::fabs(at_start));
  }
}

// A weighted logit's maximum does not depend on multiplying every weight by a constant: from a
// start whose plain Newton steps overshoot, the shortened fit reaches the independent Newton's
// maximum whether the weights sum to the data's own total or to 1, 1e-9 or 1e-12 (a status
// with almost no members in an M-step), and its log-likelihood scales with them.
TEST(LogitModel, ShortenedStepsTakeTheSameCourseWhateverTheWeightsScale) {
  Data d = simulate(300, 2, 3, 1, 23, true);
  const std::vector<int> rows = [&] {
    std::vector<int> all(300);
    for (int i = 0; i < 300; ++i) all[i] = i;
    return all;
  }();
  const OracleFit best = oracle_fit(d.x, d.y, d.w, rows, 1);
  const double total = d.w.dot(d.y.rowwise().sum());
  Eigen::MatrixXd start = Eigen::MatrixXd::Zero(2, 3);
  start(0, 1) = 15.0;
  const Eigen::VectorXd own = d.w;
  for (const double scale : {total, 1.0, 1e-9, 1e-12}) {
    SCOPED_TRACE(scale);
    d.w = own * (scale / total);
    logit_mt_workspace_type work;
    work.shorten_steps = true;
    error_type err;
    const Fit f = run(d, 1, true, 1, work, err, 50, std::nullopt, &start);
    ASSERT_EQ(f.rc, 0) << trace(err);
    EXPECT_TRUE(static_cast<bool>(f.converged));
    EXPECT_LT(max_abs_diff(f.beta, best.beta), 1e-8 * best.beta.cwiseAbs().maxCoeff());
    EXPECT_NEAR(f.loglik, best.loglik * (scale / total), 1e-10 * std::fabs(best.loglik) * (scale / total));
  }
}

// Transitions that all but one covariate value has left behind, as an EM drifting toward a
// probability of 0 gives its M-steps (responses of 1e-15 there): the information is that value's
// rank-one term plus terms below its rounding, and a plain factor of it fails. The saturated
// design's maximum is known in closed form (each value's shares); from the start the previous
// M-step left, the fit reaches it to rounding in log-likelihood and in the predictor of the value
// that carries the weight, at every scale of the weights, and says it converged.
TEST(LogitModel, AnInformationBelowItsRoundingStillReachesTheMaximum) {
  const double y1[] = {25.855198911236847, 1.6210138973209717e-15};
  const double y2[] = {209.13410788460027, 180.72394647648596};
  const double x[] = {-0.69234681819683797, 1.0671145159202584};
  double best = 0.0, total = 0.0;
  for (int i = 0; i < 2; ++i) {
    const double n = y1[i] + y2[i];
    best += y1[i] * std::log(y1[i] / n) + y2[i] * std::log(y2[i] / n);
    total += n;
  }
  for (const double scale : {1.0, 1e-9, 1e-12}) {
    SCOPED_TRACE(scale);
    Data d{Eigen::MatrixXd(2, 2), Eigen::MatrixXd(2, 2), Eigen::VectorXd::Constant(2, scale),
           std::vector<int32_t>(2, 1)};
    for (int i = 0; i < 2; ++i) {
      d.x(i, 0) = 1.0;
      d.x(i, 1) = x[i];
      d.y(i, 0) = y1[i];
      d.y(i, 1) = y2[i];
    }
    Eigen::MatrixXd start(2, 2);
    start << -16.770386777801995, 0.0, -21.1346577172257, 0.0;
    logit_mt_workspace_type work;
    work.shorten_steps = true;
    error_type err;
    const Fit f = run(d, 2, true, 1, work, err, 20, std::nullopt, &start);
    ASSERT_EQ(f.rc, 0) << trace(err);
    EXPECT_TRUE(static_cast<bool>(f.converged));
    double ll = 0.0;
    for (int i = 0; i < 2; ++i) {
      const double eta = f.beta(0, 0) + f.beta(1, 0) * x[i];
      ll += y1[i] * -std::log1p(std::exp(-eta)) + y2[i] * -std::log1p(std::exp(eta));
    }
    EXPECT_NEAR(ll, best, 1e-12 * total);
    EXPECT_NEAR(f.beta(0, 0) + f.beta(1, 0) * x[0], std::log(y1[0] / y2[0]), 1e-6);
  }
}

// A category next to 0 in rows of huge weighted counts (a transition that FREQ totals of 3e10
// make a few moves): ln p of the other category is -ln(1 + e), e far below an ulp of 1, and its
// term carries an error of about an ulp times the count, far above the log-likelihood's own
// rounding. Weights w and c w reach the closed-form maximum of the saturated design (each
// value's shares) alike and converge, the error not read as a fall that halves every step.
TEST(LogitModel, HugeCountsBesideAVanishingCategoryConvergeAsSmallOnes) {
  constexpr int n = 40;
  std::mt19937_64 gen(7);
  std::normal_distribution<double> z;
  Data d{Eigen::MatrixXd(n, 2), Eigen::MatrixXd(n, 2), Eigen::VectorXd::Ones(n),
         std::vector<int32_t>(n, 1)};
  for (int i = 0; i < n; ++i) {
    d.x(i, 0) = 1.0;
    d.x(i, 1) = z(gen);
    d.y(i, 0) = 8e8;
    d.y(i, 1) = 8e8 * std::exp(-25.0 + 0.5 * d.x(i, 1) + 0.3 * z(gen));
  }
  std::vector<int> rows(n);
  for (int i = 0; i < n; ++i) rows[i] = i;
  const OracleFit best = oracle_fit(d.x, d.y, d.w, rows, 1);
  const Eigen::VectorXd own = d.w;
  for (const double scale : {1.0, 1e-6, 1e-10}) {
    SCOPED_TRACE(scale);
    d.w = own * scale;
    Eigen::MatrixXd start = Eigen::MatrixXd::Zero(2, 2);
    start(0, 1) = -24.0;
    logit_mt_workspace_type work;
    work.shorten_steps = true;
    error_type err;
    const Fit f = run(d, 1, true, 1, work, err, 20, std::nullopt, &start);
    ASSERT_EQ(f.rc, 0) << trace(err);
    EXPECT_TRUE(static_cast<bool>(f.converged)) << f.iter;
    EXPECT_EQ(work.end, logit_end::converged);
    EXPECT_LT(max_abs_diff(f.beta, best.beta), 1e-6);
  }
}

// The M-step of a transition row that all but one covariate value has left (an EM next to a
// ridge: responses of 3.7e-16 and 8.4e-33 there), from the coefficients the previous M-step
// left: the information is the first row's rank-one term plus terms far below its rounding, and
// factors only lifted; the step's predicted rise, 4e-20, is lost in rounding, and the fit ends
// where it stands. Refitted from its own end, as the M-steps of an EM refit it, the
// coefficients never move: the step of rounding along the direction the data do not determine
// moved them every M-step by some 6e-4, and the EM's criterion, which reads them, never
// settled (a covariate test's refit that ran to MAXITER 20000 where it converges in 372).
TEST(LogitModel, AStepLostInRoundingFromALiftedInformationIsNotTaken) {
  const double x[] = {-0.65131422068791178, 1.0639789559329247, 2.779272132553761};
  const double y1[] = {155.34896114236918, 59.763515738057087, 5.9816907313717866};
  const double y2[] = {13.284840699955392, 3.7235058406321458e-16, 8.3711764558268841e-33};
  Data d{Eigen::MatrixXd(3, 2), Eigen::MatrixXd(3, 2), Eigen::VectorXd::Ones(3),
         std::vector<int32_t>(3, 1)};
  for (int i = 0; i < 3; ++i) {
    d.x(i, 0) = 1.0;
    d.x(i, 1) = x[i];
    d.y(i, 0) = y1[i];
    d.y(i, 1) = y2[i];
  }
  Eigen::MatrixXd start(2, 2);
  start << 0.0, -16.531538860733008, 0.0, -21.606297011954545;
  Eigen::MatrixXd at = start;
  for (int refit = 0; refit < 5; ++refit) {
    SCOPED_TRACE(refit);
    logit_mt_workspace_type work;
    work.shorten_steps = true;
    error_type err;
    const Fit f = run(d, 1, true, 1, work, err, 20, std::nullopt, &at);
    ASSERT_EQ(f.rc, 0) << trace(err);
    EXPECT_TRUE(static_cast<bool>(f.converged));
    EXPECT_EQ(work.end, logit_end::rise_lost);
    EXPECT_LT(max_abs_diff(f.beta, start), 1e-9);
    at = f.beta;
  }
}

// The M-steps' fits (keep_loglik false) sum the log-likelihood only where a step's judgement
// needs it: an end whose slope along the step does not show it no lower than the base, or a step
// from a lifted information. They take the very steps of fits that sum it in every pass, bit for
// bit, from starts whose steps overshoot, overflow or are halved to the end, an information that
// factors only lifted, a step lost in rounding and huge counts beside a vanishing category, each
// refitted from its own end on the same record as the EM refits it, on one thread and eight.
TEST(LogitModel, SummingTheLogLikelihoodOnlyWhereAStepNeedsItTakesTheSameSteps) {
  struct fixture {
    std::string name;
    Data d;
    int baseline;
    bool weighted;
    Eigen::MatrixXd start;
  };
  std::vector<fixture> cases;
  const Data plain = simulate(300, 2, 3, 1, 23, false);
  const Data fractional = simulate(300, 2, 3, 1, 23, true);
  auto at = [](int p, int r, int j, int k, double v) {
    Eigen::MatrixXd s = Eigen::MatrixXd::Zero(p, r);
    s(j, k) = v;
    return s;
  };
  cases.push_back({"overshoots", plain, 1, false, at(2, 3, 0, 1, 15.0)});
  cases.push_back({"overshoots down", plain, 1, false, at(2, 3, 1, 2, -8.0)});
  cases.push_back({"weighted, from zero", fractional, 1, true, at(2, 3, 0, 1, 0.0)});
  Data tiny = fractional;
  tiny.w *= 1e-9;
  cases.push_back({"weights of 1e-9", tiny, 1, true, at(2, 3, 0, 1, 15.0)});
  Data halves = plain;
  for (int i = 0; i < 300; ++i) halves.grp[i] = 1 + i % 2;
  cases.push_back({"every other row", halves, 2, true, at(2, 3, 1, 0, 6.0)});
  Data even{Eigen::MatrixXd::Ones(40, 1), Eigen::MatrixXd::Zero(40, 2), Eigen::VectorXd::Ones(40),
            std::vector<int32_t>(40, 1)};
  for (int i = 0; i < 40; ++i) even.y(i, i % 2) = 1.0;
  cases.push_back({"halvings run out", even, 1, false, at(1, 2, 0, 1, 30.0)});
  Data ridge{Eigen::MatrixXd::Ones(2, 2), Eigen::MatrixXd(2, 2), Eigen::VectorXd::Ones(2),
             std::vector<int32_t>(2, 1)};
  ridge.x(0, 1) = -0.69234681819683797;
  ridge.x(1, 1) = 1.0671145159202584;
  ridge.y << 25.855198911236847, 209.13410788460027, 1.6210138973209717e-15, 180.72394647648596;
  Eigen::MatrixXd ridge_start(2, 2);
  ridge_start << -16.770386777801995, 0.0, -21.1346577172257, 0.0;
  cases.push_back({"lifted information", ridge, 2, true, ridge_start});
  Data lost{Eigen::MatrixXd::Ones(3, 2), Eigen::MatrixXd(3, 2), Eigen::VectorXd::Ones(3),
            std::vector<int32_t>(3, 1)};
  lost.x.col(1) << -0.65131422068791178, 1.0639789559329247, 2.779272132553761;
  lost.y.col(0) << 155.34896114236918, 59.763515738057087, 5.9816907313717866;
  lost.y.col(1) << 13.284840699955392, 3.7235058406321458e-16, 8.3711764558268841e-33;
  Eigen::MatrixXd lost_start(2, 2);
  lost_start << 0.0, -16.531538860733008, 0.0, -21.606297011954545;
  cases.push_back({"rise lost in rounding", lost, 1, true, lost_start});
  Data huge{Eigen::MatrixXd::Ones(40, 2), Eigen::MatrixXd(40, 2), Eigen::VectorXd::Ones(40),
            std::vector<int32_t>(40, 1)};
  std::mt19937_64 gen(7);
  std::normal_distribution<double> z;
  for (int i = 0; i < 40; ++i) {
    huge.x(i, 1) = z(gen);
    huge.y(i, 0) = 8e8;
    huge.y(i, 1) = 8e8 * std::exp(-25.0 + 0.5 * huge.x(i, 1) + 0.3 * z(gen));
  }
  cases.push_back({"huge counts", huge, 1, true, at(2, 2, 0, 1, -24.0)});

  int unsummed = 0;
  for (const fixture& c : cases)
    for (int threads : {1, 8}) {
      SCOPED_TRACE(testing::Message() << c.name << " on " << threads);
      Threads team(threads);
      logit_mt_workspace_type every, lazy;
      every.shorten_steps = lazy.shorten_steps = true;
      every.keep_fitted = lazy.keep_fitted = false;
      lazy.keep_loglik = false;
      Eigen::MatrixXd from_every = c.start, from_lazy = c.start;
      for (int refit = 0; refit < 3; ++refit) {
        SCOPED_TRACE(refit);
        error_type err_every, err_lazy;
        const Fit e = run(c.d, c.baseline, c.weighted, 1, every, err_every, 50, std::nullopt, &from_every);
        const Fit l = run(c.d, c.baseline, c.weighted, 1, lazy, err_lazy, 50, std::nullopt, &from_lazy);
        ASSERT_EQ(l.rc, e.rc) << trace(err_lazy) << trace(err_every);
        EXPECT_EQ(l.iter, e.iter);
        EXPECT_EQ(static_cast<bool>(l.converged), static_cast<bool>(e.converged));
        EXPECT_EQ(lazy.end, every.end);
        EXPECT_EQ(l.beta, e.beta);
        if (std::isnan(l.loglik)) ++unsummed;
        else EXPECT_EQ(l.loglik, e.loglik);
        if (e.rc != 0) break;
        from_every = e.beta;
        from_lazy = l.beta;
      }
    }
  // The fits did leave the log-likelihood unsummed where nothing needed it.
  EXPECT_GT(unsummed, 0);
}

TEST(LogitModel, SeparatedDataNeverEndsAsAFiniteLookingSuccess) {
  for (int threads : {1, 8}) {
    Threads team(threads);
    Data d{Eigen::MatrixXd(60, 2), Eigen::MatrixXd::Zero(60, 2), Eigen::VectorXd::Ones(60), std::vector<int32_t>(60, 1)};
    for (int i = 0; i < 60; ++i) {
      d.x(i, 0) = 1.0;
      d.x(i, 1) = i - 29.5;
      d.y(i, i < 30 ? 0 : 1) = 1.0;
    }
    logit_mt_workspace_type work;
    error_type err;
    const Fit f = run(d, 1, false, 1, work, err);
    if (f.rc == 0) {
      EXPECT_FALSE(static_cast<bool>(f.converged));
      EXPECT_EQ(f.iter, 20);
      EXPECT_TRUE(f.beta.allFinite());
      EXPECT_TRUE(std::isfinite(f.loglik));
    } else {
      EXPECT_EQ(f.rc, -1);
      EXPECT_FALSE(static_cast<bool>(f.converged));
      EXPECT_NE(trace(err).find("run_logit_model_threads"), std::string::npos);
    }
    EXPECT_TRUE(f.rc == -1 || !static_cast<bool>(f.converged));
  }
}

TEST(LogitModel, RecordLifecycleAndAllocationFailures) {
  Threads team(1);
  const Data d = simulate(50, 2, 3, 1, 18, false);
  logit_mt_workspace_type work;
  error_type err;
  ASSERT_EQ(run(d, 1, false, 1, work, err, std::nullopt, 3).rc, 0);
  EXPECT_EQ(work.n, 50);
  EXPECT_EQ(work.p, 2);
  EXPECT_EQ(work.r, 3);
  EXPECT_EQ(work.baseline, 1);
  EXPECT_EQ(work.nthreads, 3);
  EXPECT_EQ(work.info.extent(1), 4);
  EXPECT_EQ(work.info_by_thread.extent(3), 3);

  // Other sizes on a set-up record, or a team larger than its slots, are refused.
  const Data other = simulate(51, 2, 3, 1, 18, false);
  Fit f = run(other, 1, false, 1, work, err);
  EXPECT_EQ(f.rc, -1);
  EXPECT_EQ(trace(err),
            "Dimensions of matrix arguments not conformable\nSizes of x and y differ from those of the\n"
            "set-up workspace; nullify it first.\nx, y and work\n"
            "OCCURRED IN: run_logit_model_threads in MOD logit_model");
  clear_error(err);
  {
    Threads wide(4);
    f = run(d, 1, false, 1, work, err);
    EXPECT_EQ(f.rc, -1);
    EXPECT_EQ(f.iter, -7);
    EXPECT_EQ(trace(err),
              "More threads in the team than per-thread\nslots in the workspace (nthreads).\n"
              "OCCURRED IN: run_logit_model_threads in MOD logit_model");
    clear_error(err);
  }

  storage_seam::fail_release_after(1);
  EXPECT_EQ(nullify_logit_mt_workspace_type(work, err), -1);
  storage_seam::reset();
  EXPECT_EQ(trace(err),
            "Unable to deallocate memory for object\nbeta_snapshot\nOCCURRED IN: dbl2_dealloc in MOD dynamic_allocation\n"
            "OCCURRED IN: nullify_logit_mt_workspace_type in MOD logit_model");
  EXPECT_FALSE(static_cast<bool>(work.needs_setup));
  EXPECT_EQ(work.n, 50);
  clear_error(err);

  ASSERT_EQ(nullify_logit_mt_workspace_type(work, err), 0);
  EXPECT_TRUE(static_cast<bool>(work.needs_setup));
  EXPECT_EQ(work.n + work.p + work.r + work.baseline + work.nthreads, 0);
  EXPECT_FALSE(work.info.allocated());
  EXPECT_FALSE(work.fitted_count.allocated());
  EXPECT_EQ(nullify_logit_mt_workspace_type(work, err), 0);

  // After nullifying, the next fit allocates again: make its third allocation fail.
  storage_seam::fail_allocation_after(3);
  f = run(d, 1, false, 1, work, err);
  storage_seam::reset();
  EXPECT_EQ(f.rc, -1);
  EXPECT_EQ(f.iter, -7);
  EXPECT_TRUE(static_cast<bool>(work.needs_setup));
  EXPECT_EQ(trace(err),
            "Unable to allocate memory for object\nnew_coef\nOCCURRED IN: dbl1_alloc in MOD dynamic_allocation\n"
            "OCCURRED IN: setup_logit_mt_workspace_type in MOD logit_model\n"
            "OCCURRED IN: run_logit_model_threads in MOD logit_model");
  clear_error(err);
  ASSERT_EQ(run(d, 1, false, 1, work, err).rc, 0) << trace(err);
}

}  // namespace
}  // namespace zoq::logit_model
