/*
 * Tests sv_decomp, pseudo_inv, indexx_dble_with_reverse and hypotenuse against exact small cases,
 * Eigen's JacobiSVD, the four Moore-Penrose conditions and failing inputs. Eigen column-major
 * matrices are wrapped in matrix_view through mv and cmv. The decompose and pinv helpers build
 * outputs in the thin shapes and pre-fill them with 7. The pinv flag starts at raw 5. These
 * sentinels let a test tell an untouched output from a written one.
 */
#include "core/numerics/matrix_svd.h"

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <random>
#include <vector>

namespace zoq::matrix_methods {
namespace {

using Mat = Eigen::MatrixXd;
// Renders the error chain as newline-joined messages with their OCCURRED IN lines.
std::string trace(const error_type& err) { return get_error_message(err, "UNIX"); }

// Views over Eigen's contiguous column-major storage, giving rows then columns.
matrix_view<double> mv(Mat& m) { return {m.data(), m.rows(), m.cols()}; }
matrix_view<const double> cmv(const Mat& m) { return {m.data(), m.rows(), m.cols()}; }

// Fills an r by c matrix from a list written row by row, so literals read like the printed matrix;
// the list must hold at least r * c values.
Mat rows(int r, int c, std::initializer_list<double> v) {
  Mat m(r, c);
  auto it = v.begin();
  for (int i = 0; i < r; ++i)
    for (int j = 0; j < c; ++j) m(i, j) = *it++;
  return m;
}

// Draws column by column, so a given seed always yields the same matrices.
Mat gaussian(std::mt19937& gen, int r, int c) {
  std::normal_distribution<double> nd;
  Mat m(r, c);
  for (int j = 0; j < c; ++j)
    for (int i = 0; i < r; ++i) m(i, j) = nd(gen);
  return m;
}

struct svd_result {
  Mat u, v;
  Eigen::VectorXd w;
  int32_t status;
};

// u takes the input's shape, v is square in the column count and w has one value per column.
svd_result decompose(const Mat& a, error_type& err) {
  svd_result r{Mat::Constant(a.rows(), a.cols(), 7), Mat::Constant(a.cols(), a.cols(), 7),
               Eigen::VectorXd::Constant(a.cols(), 7), 0};
  r.status = sv_decomp(cmv(a), mv(r.u), {r.w.data(), r.w.size()}, mv(r.v), err);
  return r;
}

// Exact results: signs and column order follow from the reflections, the sign step and the
// reversed index sort, so they are checked element by element.
TEST(SvDecomp, ExactExamples) {
  error_type err;
  const Mat anti = rows(3, 3, {0, 0, -1, 0, -1, 0, -1, 0, 0});
  svd_result id = decompose(Mat::Identity(3, 3), err);
  ASSERT_EQ(id.status, 0);
  EXPECT_EQ(id.w, Eigen::Vector3d(1, 1, 1));
  // Both factors are the same negated anti-diagonal, so u * I * v^T is still the identity.
  EXPECT_EQ(id.u, anti);
  EXPECT_EQ(id.v, anti);

  svd_result z = decompose(Mat::Zero(3, 2), err);
  ASSERT_EQ(z.status, 0);
  EXPECT_EQ(z.w, Eigen::Vector2d(0, 0));
  EXPECT_EQ(z.u, rows(3, 2, {0, 1, 1, 0, 0, 0}));
  EXPECT_EQ(z.v, rows(2, 2, {0, 1, 1, 0}));

  // diag(1, 3) comes back sorted as (3, 1), which swaps the columns of u and v relative to the
  // input axes.
  svd_result d = decompose(rows(3, 2, {1, 0, 0, 3, 0, 0}), err);
  ASSERT_EQ(d.status, 0);
  EXPECT_EQ(d.w, Eigen::Vector2d(3, 1));
  EXPECT_EQ(d.u, rows(3, 2, {0, -1, -1, 0, 0, 0}));
  EXPECT_EQ(d.v, rows(2, 2, {0, -1, -1, 0}));

  const Mat a = rows(3, 2, {1, 2, 3, 4, 5, 6});
  const Mat keep = a;
  svd_result g = decompose(a, err);
  ASSERT_EQ(g.status, 0);
  EXPECT_NEAR(g.w(0), 9.525518091565, 1e-11);
  EXPECT_NEAR(g.w(1), 0.514300580659, 1e-11);
  // The two values and the reconstruction to 1e-14 are checked, and the input must be left
  // unchanged.
  EXPECT_LT((g.u * g.w.asDiagonal() * g.v.transpose() - a).cwiseAbs().maxCoeff(), 1e-14);
  EXPECT_EQ(a, keep);
  EXPECT_EQ(get_error_status(err), 0);
}

TEST(SvDecomp, Failures) {
  const std::string loc = "\nOCCURRED IN: sv_decomp in MOD matrix_methods";
  {
    error_type err;
    // A 4 by 2 input with a 3 by 2 u is rejected before any output is written.
    const Mat a = Mat::Ones(4, 2);
    Mat u = Mat::Constant(3, 2, 7), v = Mat::Constant(2, 2, 7);
    Eigen::Vector2d w(7, 7);
    EXPECT_EQ(sv_decomp(cmv(a), mv(u), {w.data(), 2}, mv(v), err), -1);
    EXPECT_EQ(trace(err), "Dimension of output matrix do not match input." + loc);
    EXPECT_TRUE((u.array() == 7).all() && (v.array() == 7).all() && (w.array() == 7).all());
  }
  {
    error_type err;
    // Wide input is rejected; square inputs pass, as the identity and 30 by 30 cases show.
    const Mat a = Mat::Ones(2, 3);
    Mat u = Mat::Constant(2, 3, 7), v = Mat::Constant(3, 3, 7);
    Eigen::Vector3d w(7, 7, 7);
    EXPECT_EQ(sv_decomp(cmv(a), mv(u), {w.data(), 3}, mv(v), err), -1);
    EXPECT_EQ(trace(err), "Rectangular input matrix must be taller than it is wide." + loc);
    EXPECT_TRUE((u.array() == 7).all() && (v.array() == 7).all() && (w.array() == 7).all());
  }
  // Every non-finite entry is reported as non-convergence, and u keeps its sentinel.
  for (double bad : {NAN, INFINITY, -INFINITY}) {
    error_type err;
    Mat a = rows(3, 2, {1, 2, 3, 4, 5, 6});
    a(1, 1) = bad;
    svd_result r = decompose(a, err);
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(trace(err), "Decomposition failed to converge.\ninput" + loc);
    EXPECT_TRUE((r.u.array() == 7).all());
  }
  {
    // Entries near the top of the range overflow inside the shift: a failure, not a wrong result.
    error_type err;
    svd_result r = decompose(Mat::Constant(3, 2, 1e300), err);
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(trace(err), "Decomposition failed to converge.\ninput" + loc);
  }
}

// Random tall matrices, full rank and rank-deficient, against Eigen's Jacobi SVD.
TEST(SvDecomp, AgreesWithJacobiSvd) {
  std::mt19937 gen(3);
  auto random = [&gen](int r, int c) { return gaussian(gen, r, c); };
  // Sizes from 1 by 1 to 200 by 100, square included, plus scaled copies that test relative
  // accuracy far from unit magnitude.
  std::vector<Mat> cases = {random(1, 1), random(5, 1), random(6, 4), random(30, 30), random(200, 100),
                            random(120, 80) * 1e6, random(90, 60) * 1e-8};
  // The product is 150 by 100, so 80 singular values are zero up to rounding.
  cases.push_back(random(150, 20) * random(20, 100));  // rank 20
  Mat dup = random(60, 40);
  // A repeated column and two zero columns lower the rank by at least three.
  dup.col(7) = dup.col(3);
  dup.col(30).setZero();
  dup.col(31).setZero();
  cases.push_back(dup);
  for (const Mat& a : cases) {
    error_type err;
    svd_result r = decompose(a, err);
    ASSERT_EQ(r.status, 0) << a.rows() << "x" << a.cols();
    const Eigen::JacobiSVD<Mat> ref(a);
    // Tolerances scale with the largest singular value so the 1e6 and 1e-8 cases are judged
    // relatively.
    const double scale = ref.singularValues()(0);
    const int n = static_cast<int>(a.cols());
    for (int i = 0; i < n; ++i) {
      EXPECT_GE(r.w(i), 0);
      if (i > 0) {
        EXPECT_LE(r.w(i), r.w(i - 1));
      }
    }
    EXPECT_LE((r.w - ref.singularValues()).cwiseAbs().maxCoeff(), 1e-13 * scale) << a.rows() << "x" << n;
    // u and v must have orthonormal columns even where the singular value is zero.
    EXPECT_LE((r.u.transpose() * r.u - Mat::Identity(n, n)).cwiseAbs().maxCoeff(), 1e-13);
    EXPECT_LE((r.v.transpose() * r.v - Mat::Identity(n, n)).cwiseAbs().maxCoeff(), 1e-13);
    EXPECT_LE((r.u * r.w.asDiagonal() * r.v.transpose() - a).cwiseAbs().maxCoeff(), 1e-13 * scale);
  }
}

// Strided views: the transpose of a wide row-major block is decomposed like its copy.
TEST(SvDecomp, StridedInput) {
  std::vector<double> store(4 * 3 * 2);
  for (size_t i = 0; i < store.size(); ++i) store[i] = std::sin(static_cast<double>(i) + 1);
  matrix_view<const double> a(store.data(), 4, 3, 6, 2);  // every second column of a 4 by 6 row-major array
  Mat copy(4, 3);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 3; ++j) copy(i, j) = a(i + 1, j + 1);
  error_type err;
  svd_result ref = decompose(copy, err);
  Mat u(4, 3), v(3, 3);
  Eigen::Vector3d w;
  ASSERT_EQ(sv_decomp(a, mv(u), {w.data(), 3}, mv(v), err), 0);
  // Exact equality: reading through strides must not change the arithmetic.
  EXPECT_EQ(u, ref.u);
  EXPECT_EQ(v, ref.v);
  EXPECT_EQ(w, ref.w);
}

struct pinv_result {
  Mat p;
  // Raw 5 is never one of the values pseudo_inv is expected to write, so an untouched flag shows.
  logical flag = logical::from_raw(5);
  int32_t status;
};

// p defaults to cols by rows; prows and pcols override it to build wrong shapes, and tol is
// forwarded unchanged.
pinv_result pinv(const Mat& a, error_type& err, std::optional<double> tol = std::nullopt, int prows = -1, int pcols = -1) {
  pinv_result r{Mat::Constant(prows < 0 ? a.cols() : prows, pcols < 0 ? a.rows() : pcols, 7)};
  r.status = pseudo_inv(cmv(a), mv(r.p), r.flag, err, tol);
  return r;
}

TEST(PseudoInverse, Examples) {
  error_type err;
  pinv_result f = pinv(rows(3, 2, {1, 2, 3, 4, 5, 6}), err);
  ASSERT_EQ(f.status, 0);
  // Full rank gives (A^T A)^-1 A^T. Here A^T A = [[35, 44], [44, 56]] with determinant 24, hence
  // the entries over 24; the flag stays 0.
  EXPECT_LT((f.p - rows(2, 3, {-32, -8, 16, 26, 8, -10}) / 24).cwiseAbs().maxCoeff(), 1e-14);
  EXPECT_EQ(f.flag.value, 0);

  // Rank one: a singular value is cut, the flag becomes -1, and the nonzero entries are 1/4.
  pinv_result s = pinv(rows(3, 2, {1, 1, 1, 1, 0, 0}), err);
  ASSERT_EQ(s.status, 0);
  EXPECT_LT((s.p - rows(2, 3, {0.25, 0.25, 0, 0.25, 0.25, 0})).cwiseAbs().maxCoeff(), 1e-15);
  EXPECT_EQ(s.flag.value, -1);

  pinv_result z = pinv(Mat::Zero(3, 2), err);
  ASSERT_EQ(z.status, 0);
  EXPECT_TRUE((z.p.array() == 0).all());
  EXPECT_EQ(z.flag.value, -1);

  // An empty 3 by 0 input succeeds with the flag 0.
  pinv_result e = pinv(Mat(3, 0), err);
  ASSERT_EQ(e.status, 0);
  EXPECT_EQ(e.flag.value, 0);
  EXPECT_EQ(get_error_status(err), 0);
}

TEST(PseudoInverse, Tolerance) {
  // diag(wmax, 1.2e-9): the default tolerance is 1e-9 below wmax = 2^21 and 3 * 2^-31 (about
  // 1.4e-9) at it, so the small value is inverted only in the first case.
  error_type err;
  for (double wmax : {std::ldexp(1.0, 20), std::ldexp(1.0, 21) - 1, std::ldexp(1.0, 21)}) {
    pinv_result r = pinv(rows(3, 2, {wmax, 0, 0, 1.2e-9, 0, 0}), err);
    ASSERT_EQ(r.status, 0);
    const bool dropped = wmax == std::ldexp(1.0, 21);
    EXPECT_EQ(r.flag.value, dropped ? -1 : 0) << wmax;
    EXPECT_NEAR(r.p(1, 1), dropped ? 0 : 1 / 1.2e-9, 1);
  }
  // A supplied tolerance is used as given: 0 inverts every positive value.
  pinv_result t = pinv(rows(3, 2, {1, 0, 0, 1e-12, 0, 0}), err, 0.0);
  EXPECT_EQ(t.flag.value, 0);
  EXPECT_NEAR(t.p(1, 1), 1e12, 1e-3);
  pinv_result u = pinv(rows(3, 2, {1, 0, 0, 0.5, 0, 0}), err, 0.5);  // strictly above only
  EXPECT_EQ(u.flag.value, -1);
  EXPECT_EQ(u.p(1, 1), 0);
}

TEST(PseudoInverse, MoorePenroseConditions) {
  std::mt19937 gen(9);
  auto random = [&gen](int r, int c) { return gaussian(gen, r, c); };
  // The third matrix is 80 by 40 of rank 10, the only case where values are cut.
  for (const Mat& a : {random(8, 5), random(100, 60), Mat(random(80, 10) * random(10, 40))}) {
    error_type err;
    pinv_result r = pinv(a, err);
    ASSERT_EQ(r.status, 0);
    const Mat& p = r.p;
    const double na = a.norm(), np = p.norm();
    EXPECT_LE((a * p * a - a).norm(), 1e-12 * na);
    EXPECT_LE((p * a * p - p).norm(), 1e-12 * np);
    EXPECT_LE((a * p - (a * p).transpose()).norm(), 1e-12);
    EXPECT_LE((p * a - (p * a).transpose()).norm(), 1e-12);
    // Same result as Eigen's decomposition with the same cut.
    const Eigen::JacobiSVD<Mat> ref(a, Eigen::ComputeThinU | Eigen::ComputeThinV);
    Eigen::VectorXd inv = ref.singularValues();
    // The default cut is the larger of 1e-9 and rows times the double spacing at the largest
    // value, 2^(ilogb(w0) - 52). For example, 100 rows and w0 = 12 (ilogb 3) give 100 * 2^-49,
    // about 1.8e-13, so 1e-9 applies.
    const double tol = std::fmax(1e-9, a.rows() * std::ldexp(1.0, std::ilogb(inv(0)) - 52));
    for (int i = 0; i < inv.size(); ++i) inv(i) = inv(i) > tol ? 1 / inv(i) : 0;
    const Mat expect = ref.matrixV() * inv.asDiagonal() * ref.matrixU().transpose();
    EXPECT_LE((p - expect).norm(), 1e-11 * expect.norm());
    EXPECT_EQ(r.flag.value, a.cols() == 40 ? -1 : 0);
  }
}

TEST(PseudoInverse, Failures) {
  const std::string loc = "\nOCCURRED IN: pseudo_inv in MOD matrix_methods";
  error_type err;
  // Wide input with a 3 by 2 output: p is zeroed rather than left at 7, and the flag keeps its raw
  // 5.
  pinv_result wide = pinv(Mat::Ones(2, 3), err, std::nullopt, 3, 2);
  EXPECT_EQ(wide.status, -1);
  EXPECT_TRUE((wide.p.array() == 0).all());
  EXPECT_EQ(wide.flag.value, 5);
  EXPECT_EQ(trace(err), "Rectangular input matrix must be taller than it is wide." + loc);
  clear_error(err);
  // Valid input but a 3 by 2 output instead of 2 by 3; p is still zeroed.
  pinv_result shape = pinv(Mat::Ones(3, 2), err, std::nullopt, 3, 2);
  EXPECT_EQ(shape.status, -1);
  EXPECT_TRUE((shape.p.array() == 0).all());
  EXPECT_EQ(trace(err), "Dimension of output matrix do not match input." + loc);
  clear_error(err);
  Mat nan = Mat::Ones(3, 2);
  nan(0, 0) = NAN;
  pinv_result bad = pinv(nan, err);
  EXPECT_EQ(bad.status, -1);
  EXPECT_TRUE((bad.p.array() == 0).all());
  // sv_decomp's message comes first, then pseudo_inv appends its own.
  EXPECT_EQ(trace(err),
            "Decomposition failed to converge.\ninput\nOCCURRED IN: sv_decomp in MOD matrix_methods\n"
            "Singular value decomposition failed." + loc);
}

TEST(IndexSortReverse, Examples) {
  error_type err;
  const std::vector<double> a = {3, 1, 2}, same = {5, 5, 5};
  std::vector<int32_t> idx(3);
  // Indices are 1-based. With either logical value passed, the order is descending: 3 at index 1,
  // 2 at index 3, 1 at index 2. Without the argument it is ascending.
  ASSERT_EQ(indexx_dble_with_reverse({a.data(), 3}, idx, err, logical(true)), 0);
  EXPECT_EQ(idx, (std::vector<int32_t>{1, 3, 2}));
  ASSERT_EQ(indexx_dble_with_reverse({a.data(), 3}, idx, err, logical(false)), 0);
  EXPECT_EQ(idx, (std::vector<int32_t>{1, 3, 2}));
  ASSERT_EQ(indexx_dble_with_reverse({a.data(), 3}, idx, err), 0);
  EXPECT_EQ(idx, (std::vector<int32_t>{2, 3, 1}));
  // Equal keys come back in reverse index order.
  ASSERT_EQ(indexx_dble_with_reverse({same.data(), 3}, idx, err, logical(true)), 0);
  EXPECT_EQ(idx, (std::vector<int32_t>{3, 2, 1}));
  std::vector<int32_t> short_idx = {9, 9};
  // A two-slot index for three keys fails, leaves the index as it was and reports under
  // indexx_dble.
  EXPECT_EQ(indexx_dble_with_reverse({a.data(), 3}, short_idx, err), -1);
  EXPECT_EQ(short_idx, (std::vector<int32_t>{9, 9}));
  EXPECT_EQ(trace(err), "Sort array size does not match index array size.\nOCCURRED IN: indexx_dble in MOD matrix_methods");
}

TEST(Hypotenuse, Values) {
  // Signs are ignored and the 3-4-5 result is exact.
  EXPECT_EQ(hypotenuse(3, -4), 5);
  EXPECT_EQ(hypotenuse(0, 0), 0);
  // Squaring 1e300 would overflow, yet the result stays finite and exactly 1e300 * sqrt(2).
  EXPECT_EQ(hypotenuse(-1e300, 1e300), 1e300 * std::sqrt(2.0));
  // Squares near 1e-600 would underflow to zero, yet the result keeps 5e-300.
  EXPECT_NEAR(hypotenuse(3e-300, 4e-300), 5e-300, 1e-314);
}

}  // namespace
}  // namespace zoq::matrix_methods
