/*
 * Compares the dense matrix routines against Eigen and against hand-worked results, and checks
 * every shape and range failure. Inputs and outputs are built as canvas objects, each placing a
 * view inside a sentinel-filled buffer in a dense, strided or row-contiguous layout. A routine
 * that ignores strides or writes outside its view therefore changes a sentinel. Failures are
 * checked through the exact text of the error record, rendered by trace, and through what each
 * routine leaves in its output. storage_seam injects allocation and release failures and must be
 * reset after each use so that later tests allocate normally.
 */
#include "core/numerics/matrix_methods.h"

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace zoq::matrix_methods {
namespace {

// The value is exactly representable, so equality tests against it are exact.
constexpr double kSentinel = -777.125;  // never produced by the random data below
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::string trace(const error_type& err) { return get_error_message(err, "UNIX"); }
// Builds the last line that each failing routine adds to the record; the module name is fixed.
std::string located(std::string_view routine) {
  return "OCCURRED IN: " + std::string(routine) + " in MOD matrix_methods";
}
const std::string kNonSquare = "Non-square matrix encountered; square expected\n";
const std::string kNonConformable = "Dimensions of matrix arguments not conformable\n";

// A matrix held in one of three layouts inside a larger buffer pre-filled with a sentinel, so a
// routine that ignores strides or writes outside its view is caught.
enum class layout { dense, strided, transposed };

struct canvas {
  std::vector<double> store;
  matrix_view<double> v;

  canvas(int64_t r, int64_t c, layout how = layout::dense) {
    switch (how) {
      case layout::dense:
        // One spare element past the view catches a write one step beyond its last element.
        store.assign(static_cast<size_t>(r * c + 1), kSentinel);
        v = {store.data(), r, c, 1, r};
        break;
      case layout::strided:  // every other row of a taller block, columns further apart
        // The view starts at offset 1, with row stride 2 and column stride 2r + 3. This leaves
        // unused gaps before, between and after its elements, and the size leaves room past the
        // last element, at offset 1 + 2(r-1) + (2r+3)(c-1).
        store.assign(static_cast<size_t>(3 + 2 * r + (2 * r + 3) * c), kSentinel);
        v = {store.data() + 1, r, c, 2, 2 * r + 3};
        break;
      case layout::transposed:  // rows contiguous
        store.assign(static_cast<size_t>(r * c + 1), kSentinel);
        // Row stride c and column stride 1 store each row contiguously, the transpose of the dense
        // layout.
        v = {store.data(), r, c, c, 1};
        break;
    }
  }
  canvas(const Eigen::MatrixXd& m, layout how = layout::dense) : canvas(m.rows(), m.cols(), how) {
    // Views index from 1 and Eigen from 0.
    for (int64_t j = 0; j < m.cols(); ++j)
      for (int64_t i = 0; i < m.rows(); ++i) v(i + 1, j + 1) = m(i, j);
  }
  Eigen::MatrixXd eigen() const {
    Eigen::MatrixXd m(v.rows(), v.cols());
    for (int64_t j = 0; j < v.cols(); ++j)
      for (int64_t i = 0; i < v.rows(); ++i) m(i, j) = v(i + 1, j + 1);
    return m;
  }
  // Elements outside the view still hold the sentinel.
  bool outside_untouched() const {
    std::vector<bool> inside(store.size(), false);
    for (int64_t j = 1; j <= v.cols(); ++j)
      for (int64_t i = 1; i <= v.rows(); ++i) inside[static_cast<size_t>(&v(i, j) - store.data())] = true;
    for (size_t k = 0; k < store.size(); ++k)
      if (!inside[k] && store[k] != kSentinel) return false;
    return true;
  }
  // These conversions let a canvas, or a temporary one, be passed wherever a mutable or read-only
  // view is expected.
  operator matrix_view<double>() const { return v; }
  operator matrix_view<const double>() const { return v; }
};

// Column-major literal: rows given row by row, for readability of the worked examples.
Eigen::MatrixXd rows_of(std::initializer_list<std::initializer_list<double>> r) {
  // The column count comes from the first row, and every row is written with that many values.
  Eigen::MatrixXd m(static_cast<int64_t>(r.size()), static_cast<int64_t>(r.begin()->size()));
  int64_t i = 0;
  for (const auto& row : r) {
    int64_t j = 0;
    for (double x : row) m(i, j++) = x;
    ++i;
  }
  return m;
}

double max_rel_diff(const Eigen::MatrixXd& got, const Eigen::MatrixXd& want) {
  // An empty expected matrix has no maxCoeff, so any result matches it.
  if (want.size() == 0) return 0.0;
  // The floor keeps the division finite when the expected matrix is all zeros. The error is
  // measured against the largest expected magnitude, not element by element.
  const double scale = std::max(want.cwiseAbs().maxCoeff(), 1e-300);
  return (got - want).cwiseAbs().maxCoeff() / scale;
}

class rng {
 public:
  explicit rng(uint64_t seed) : gen_(seed) {}
  Eigen::MatrixXd matrix(int64_t r, int64_t c) {
    Eigen::MatrixXd m(r, c);
    for (int64_t j = 0; j < c; ++j)
      for (int64_t i = 0; i < r; ++i) m(i, j) = u_(gen_);
    return m;
  }
  // Symmetric positive definite with condition number below about 40.
  Eigen::MatrixXd spd(int64_t n) {
    const Eigen::MatrixXd m = matrix(n, n);
    // m m^T is positive semidefinite. Dividing by n keeps the entries of order one, and adding 0.1
    // to the diagonal makes the matrix definite.
    Eigen::MatrixXd a = m * m.transpose() / static_cast<double>(n);
    a.diagonal().array() += 0.1;
    return a;
  }
  // Both bounds are inclusive, so zero extents, and the empty shapes they bring, are drawn.
  int64_t extent(int64_t hi) { return std::uniform_int_distribution<int64_t>(0, hi)(gen_); }
  bool coin(double p) { return std::bernoulli_distribution(p)(gen_); }

 private:
  std::mt19937_64 gen_;
  std::uniform_real_distribution<double> u_{-1.0, 1.0};
};

// ---- Products -------------------------------------------------------------------------------

TEST(MatrixProducts, AgreeWithEigenOnRandomShapesAndLayouts) {
  // A fixed seed makes every failure reproducible.
  rng r(20240611);
  const layout layouts[] = {layout::dense, layout::strided, layout::transposed};
  for (int trial = 0; trial < 60; ++trial) {
    // Each extent is drawn from 0 to 9, so empty inner and outer sizes occur.
    const int64_t m = r.extent(9), n = r.extent(9), p = r.extent(9);
    // The three indices are the base-3 digits of the trial number, so trials 0 to 26 cover all 27
    // layout combinations of input, input and output.
    const layout la = layouts[trial % 3], lb = layouts[(trial / 3) % 3], lc = layouts[(trial / 9) % 3];
    SCOPED_TRACE(testing::Message() << "m=" << m << " n=" << n << " p=" << p << " trial " << trial);
    // Bt is p by n, so A times its transpose is m by p. W is n by m, so W'SW is m by m.
    const Eigen::MatrixXd A = r.matrix(m, n), B = r.matrix(n, p), Bt = r.matrix(p, n);
    const Eigen::MatrixXd S = r.matrix(n, n), W = r.matrix(n, m), X = r.matrix(m, p);
    const Eigen::VectorXd w = r.matrix(m, 1).col(0), v = r.matrix(n, 1).col(0);
    error_type err;

    canvas c1(m, p, lc);
    ASSERT_EQ(mat_mult(canvas(A, la), canvas(B, lb), c1, err), 0);
    EXPECT_LT(max_rel_diff(c1.eigen(), A * B), 1e-14);
    EXPECT_TRUE(c1.outside_untouched());

    canvas c2(m, p, lc);
    ASSERT_EQ(mat_mult_by_transpose(canvas(A, la), canvas(Bt, lb), c2, err), 0);
    EXPECT_LT(max_rel_diff(c2.eigen(), A * Bt.transpose()), 1e-14);
    EXPECT_TRUE(c2.outside_untouched());

    canvas c3(m, m, lc);
    ASSERT_EQ(mat_mult_pre_and_post(canvas(S, la), canvas(W, lb), c3, err), 0);
    // The bound is looser here because two products compound their rounding.
    EXPECT_LT(max_rel_diff(c3.eigen(), W.transpose() * S * W), 1e-13);
    EXPECT_TRUE(c3.outside_untouched());

    canvas c4(m, m, lc), c5(p, p, lc), c6(p, p, lc), c7(p, p, lc), c8(n, n, lc), c9(m, m, lc);
    ASSERT_EQ(postmult_by_transpose(canvas(X, la), c4, err), 0);
    EXPECT_LT(max_rel_diff(c4.eigen(), X * X.transpose()), 1e-14);
    ASSERT_EQ(premult_by_transpose(canvas(X, la), c5, err), 0);
    EXPECT_LT(max_rel_diff(c5.eigen(), X.transpose() * X), 1e-14);
    ASSERT_EQ(real_cross_product(canvas(X, la), c6, err), 0);
    EXPECT_LT(max_rel_diff(c6.eigen(), X.transpose() * X), 1e-14);
    const canvas wv(w, lb);
    // column(1) of a one-column canvas gives a vector view that walks with that layout's row
    // stride.
    ASSERT_EQ(real_cross_product(canvas(X, la), c7, vector_view<const double>(wv.v.column(1)), err), 0);
    EXPECT_LT(max_rel_diff(c7.eigen(), X.transpose() * w.asDiagonal() * X), 1e-14);
    const canvas vv(v, lb);
    ASSERT_EQ(outer_product_of_vector(vv.v.column(1), c8, err), 0);
    EXPECT_LT(max_rel_diff(c8.eigen(), v * v.transpose()), 1e-15);
    const Eigen::MatrixXd U = r.matrix(m, m);
    // With true, both triangles of the result are written; only the upper triangle of U enters the
    // product.
    ASSERT_EQ(mult_tri_by_its_transpose(canvas(U, la), c9, logical(true), err), 0);
    const Eigen::MatrixXd Ut = U.triangularView<Eigen::Upper>();
    EXPECT_LT(max_rel_diff(c9.eigen(), Ut * Ut.transpose()), 1e-14);
    for (canvas* c : {&c4, &c5, &c6, &c7, &c8, &c9}) {
      EXPECT_TRUE(c->outside_untouched());
      // Exact equality demands bitwise-identical mirrored entries, not agreement within a
      // tolerance.
      EXPECT_TRUE(c->eigen() == c->eigen().transpose());  // exactly symmetric
    }
    EXPECT_EQ(get_error_status(err), 0);
  }
}

TEST(MatrixProducts, LargerProductsAgreeWithEigen) {
  rng r(77);
  // Sizes in the hundreds, with dense, strided and transposed layouts mixed among inputs and
  // outputs.
  const Eigen::MatrixXd A = r.matrix(203, 150), B = r.matrix(150, 97), S = r.matrix(150, 150);
  error_type err;
  canvas c(203, 97, layout::strided), d(97, 97);
  ASSERT_EQ(mat_mult(canvas(A), canvas(B, layout::transposed), c, err), 0);
  EXPECT_LT(max_rel_diff(c.eigen(), A * B), 1e-14);
  ASSERT_EQ(mat_mult_pre_and_post(canvas(S, layout::strided), canvas(B), d, err), 0);
  EXPECT_LT(max_rel_diff(d.eigen(), B.transpose() * S * B), 1e-13);
}

TEST(MatrixProducts, WorkedExamples) {
  error_type err;
  // An empty inner extent gives zeros; an empty row extent writes nothing.
  canvas z(2, 3);
  // An inner extent of 0 still overwrites every output element with zero, replacing the sentinels.
  ASSERT_EQ(mat_mult(canvas(2, 0), canvas(0, 3), z, err), 0);
  EXPECT_EQ(z.eigen(), Eigen::MatrixXd::Zero(2, 3));
  canvas none(0, 3);
  // With zero rows there is no output element, so nothing in the buffer may change.
  ASSERT_EQ(mat_mult(canvas(0, 4), canvas(4, 3), none, err), 0);
  EXPECT_TRUE(none.outside_untouched());

  const Eigen::MatrixXd A = rows_of({{1, 2, 3}, {4, 5, 6}});
  canvas t(2, 2);
  ASSERT_EQ(mat_mult_by_transpose(canvas(A), canvas(A), t, err), 0);
  // For the rows (1,2,3) and (4,5,6): 1+4+9 = 14, 4+10+18 = 32 and 16+25+36 = 77.
  EXPECT_EQ(t.eigen(), rows_of({{14, 32}, {32, 77}}));

  // B'AB with a non-symmetric A.
  const Eigen::MatrixXd S = rows_of({{1, 2}, {0, 1}}), B = rows_of({{1, 0}, {1, 1}});
  canvas c(2, 2);
  ASSERT_EQ(mat_mult_pre_and_post(canvas(S), canvas(B), c, err), 0);
  // SB = ((3,2),(1,1)) and B' = ((1,1),(0,1)), so B'SB = ((4,3),(1,1)).
  EXPECT_EQ(c.eigen(), rows_of({{4, 3}, {1, 1}}));
  // The inequality shows that S is used as given, not transposed.
  EXPECT_NE(c.eigen(), B.transpose() * S.transpose() * B);
  canvas zz(2, 2);
  // With S of order 0, the 0 by 2 B gives a 2 by 2 zero result.
  ASSERT_EQ(mat_mult_pre_and_post(canvas(0, 0), canvas(0, 2), zz, err), 0);
  EXPECT_EQ(zz.eigen(), Eigen::MatrixXd::Zero(2, 2));

  // Only the upper triangle of U is read; the flag decides whether the lower one is written.
  const Eigen::MatrixXd U = rows_of({{1, 2}, {99, 3}});
  canvas upper(2, 2), full(2, 2);
  ASSERT_EQ(mult_tri_by_its_transpose(canvas(U), upper, logical(false), err), 0);
  ASSERT_EQ(mult_tri_by_its_transpose(canvas(U), full, logical(true), err), 0);
  // The upper part is ((1,2),(0,3)), so the product is ((1+4, 6), (6, 9)); the 99 below the
  // diagonal is never read.
  EXPECT_EQ(full.eigen(), rows_of({{5, 6}, {6, 9}}));
  // With false, the lower element keeps the sentinel it held.
  EXPECT_EQ(upper.eigen(), rows_of({{5, 6}, {kSentinel, 9}}));

  // A zero-length vector with a 0 by 0 output succeeds.
  ASSERT_EQ(outer_product_of_vector(vector_view<const double>(), canvas(0, 0), err), 0);

  // Five weights for five rows; without weights it is the plain cross product.
  const Eigen::MatrixXd X = rows_of({{1, 2}, {3, 4}, {5, 6}, {7, 8}, {9, 10}});
  const double wts[5] = {1, 0, 2, -1, 0.5};
  canvas xw(2, 2), x0(2, 2), xp(2, 2);
  // The weights include zero, negative and fractional values, but every product stays exact, so
  // exact equality can be required.
  ASSERT_EQ(real_cross_product(canvas(X), xw, const_vector(wts, 5), err), 0);
  EXPECT_EQ(xw.eigen(), X.transpose() * Eigen::Map<const Eigen::VectorXd>(wts, 5).asDiagonal() * X);
  ASSERT_EQ(real_cross_product(canvas(X), x0, err), 0);
  ASSERT_EQ(premult_by_transpose(canvas(X), xp, err), 0);
  // real_cross_product without weights and premult_by_transpose both give X'X here, to the bit.
  EXPECT_EQ(x0.eigen(), xp.eigen());
  EXPECT_EQ(get_error_status(err), 0);
}

TEST(MatrixProducts, ScratchAllocationFailure) {
  error_type err;
  canvas c(2, 2);
  // The seam makes an allocation fail. The trace shows it was the scratch product AB, reported
  // first by dbl2_alloc and then again by the caller.
  storage_seam::fail_allocation_after(1);
  EXPECT_EQ(mat_mult_pre_and_post(canvas(Eigen::MatrixXd::Identity(3, 3)), canvas(3, 2), c, err), -1);
  // Resetting before any assertion means a failing check cannot leave the seam armed for later
  // tests.
  storage_seam::reset();
  EXPECT_TRUE(c.outside_untouched());
  EXPECT_EQ(trace(err),
            "Unable to allocate memory for object\nmat_mult_pre_and_post: AB\n"
            "OCCURRED IN: dbl2_alloc in MOD dynamic_allocation\n"
            "Unable to allocate memory for object\n" + located("mat_mult_pre_and_post"));
}

// ---- Shape and range failures of every routine ------------------------------------------------

struct failure_case {
  const char* name;
  std::function<int32_t(error_type&)> call;
  std::string expected;
};

TEST(MatrixMethods, EveryFailureGivesItsCodeLineAndLocation) {
  // Every case reads from in and writes to out. out starts as all sentinels and must stay that
  // way.
  std::vector<double> in(64, 0.5), out(64, kSentinel);
  const auto M = [&](int64_t r, int64_t c) { return const_matrix(in.data(), r, c); };
  const auto O = [&](int64_t r, int64_t c) { return mutable_matrix(out.data(), r, c); };
  const auto V = [&](int64_t n) { return const_vector(in.data(), n); };
  // Overwrites the first values of in and views them as a column-major matrix with 2 rows: four
  // values give 2 by 2, two give 2 by 1.
  const auto with = [&](std::vector<double> vals) {
    std::copy(vals.begin(), vals.end(), in.begin());
    return const_matrix(in.data(), 2, static_cast<int64_t>(vals.size()) / 2);
  };
  double t = kSentinel;
  // The loop clears this before each case; inverse cases must leave it true even though they fail.
  logical singular;
  dynamic_array<double, 1> d;
  const logical flags[2] = {false, false};
  // The smallest double above 1e15. 1e15 itself is accepted as a ridge, so this is the first value
  // over the bound.
  const double big = std::nextafter(1e15, 2e15);

  const std::string in12 = "input_1, input_2\n", in1o = "input_1, output\n", in2o = "input_2, output\n";
  const std::string mismatch = "Input and output dimensions do not match\n";
  const std::string ridge_vec = "Invalid ridge vector\n" + located("add_a_diag_matrix_to");
  const std::string ridge_c = "Invalid ridge constant\n" + located("add_a_ridge_to");
  const std::string qf = located("quadratic_form_trace_real_matrix");
  // Where several checks would fail, the expected text names only the one found first; for
  // example, "pre_and_post square first" also has a mismatched B and output but reports only the
  // non-square first input. Failures of mat_mult_by_transpose are located in mat_mult, and those
  // of trace_of_product in premult_lower_by_transpose.
  const failure_case cases[] = {
      {"mat_mult inner", [&](error_type& e) { return mat_mult(M(2, 3), M(2, 3), O(2, 3), e); },
       kNonConformable + in12 + located("mat_mult")},
      {"mat_mult rows", [&](error_type& e) { return mat_mult(M(2, 3), M(3, 2), O(3, 2), e); },
       kNonConformable + in1o + located("mat_mult")},
      {"mat_mult cols", [&](error_type& e) { return mat_mult(M(2, 3), M(3, 2), O(2, 3), e); },
       kNonConformable + in2o + located("mat_mult")},
      {"by_transpose inner",
       [&](error_type& e) { return mat_mult_by_transpose(M(2, 3), M(2, 2), O(2, 2), e); },
       kNonConformable + in12 + located("mat_mult")},
      {"by_transpose rows",
       [&](error_type& e) { return mat_mult_by_transpose(M(2, 3), M(4, 3), O(3, 4), e); },
       kNonConformable + in1o + located("mat_mult")},
      {"by_transpose cols",
       [&](error_type& e) { return mat_mult_by_transpose(M(2, 3), M(4, 3), O(2, 3), e); },
       kNonConformable + in2o + located("mat_mult")},
      {"pre_and_post square first",
       [&](error_type& e) { return mat_mult_pre_and_post(M(2, 3), M(4, 4), O(1, 5), e); },
       kNonSquare + "input_1\n" + located("mat_mult_pre_and_post")},
      {"pre_and_post inner",
       [&](error_type& e) { return mat_mult_pre_and_post(M(3, 3), M(2, 2), O(2, 2), e); },
       kNonConformable + in12 + located("mat_mult_pre_and_post")},
      {"pre_and_post output rows",
       [&](error_type& e) { return mat_mult_pre_and_post(M(3, 3), M(3, 2), O(3, 2), e); },
       kNonConformable + in2o + located("mat_mult_pre_and_post")},
      {"pre_and_post output cols",
       [&](error_type& e) { return mat_mult_pre_and_post(M(3, 3), M(3, 2), O(2, 3), e); },
       kNonConformable + in2o + located("mat_mult_pre_and_post")},
      {"tri input", [&](error_type& e) { return mult_tri_by_its_transpose(M(2, 3), O(2, 2), true, e); },
       kNonSquare + "input\n" + located("mult_tri_by_its_transpose")},
      {"tri output", [&](error_type& e) { return mult_tri_by_its_transpose(M(2, 2), O(2, 3), true, e); },
       kNonSquare + "output\n" + located("mult_tri_by_its_transpose")},
      {"tri orders", [&](error_type& e) { return mult_tri_by_its_transpose(M(2, 2), O(3, 3), true, e); },
       kNonConformable + "input, output\n" + located("mult_tri_by_its_transpose")},
      {"outer", [&](error_type& e) { return outer_product_of_vector(V(3), O(3, 2), e); },
       kNonConformable + located("outer_product_of_vector")},
      {"postmult", [&](error_type& e) { return postmult_by_transpose(M(2, 3), O(2, 3), e); },
       mismatch + located("postmult_by_transpose")},
      {"premult", [&](error_type& e) { return premult_by_transpose(M(2, 3), O(2, 2), e); },
       mismatch + located("premult_by_transpose")},
      {"cross rows", [&](error_type& e) { return real_cross_product(M(5, 2), O(3, 2), e); },
       kNonConformable + located("real_cross_product")},
      {"cross cols", [&](error_type& e) { return real_cross_product(M(5, 2), O(2, 3), e); },
       kNonConformable + located("real_cross_product")},
      {"cross weights", [&](error_type& e) { return real_cross_product(M(5, 2), O(2, 2), V(2), e); },
       kNonConformable + located("real_cross_product")},
      {"diag empty", [&](error_type& e) { return add_a_diag_matrix_to(O(0, 0), V(0), e); },
       "Invalid matrix\n" + located("add_a_diag_matrix_to")},
      {"diag length", [&](error_type& e) { return add_a_diag_matrix_to(O(3, 2), V(3), e); }, ridge_vec},
      {"diag unused negative",
       [&](error_type& e) {
         // Length 3 matches the column count of a 2 by 3 matrix, but -3 sits in a slot with no
         // diagonal element and is still refused.
         const double v[3] = {1, 2, -3};
         return add_a_diag_matrix_to(O(2, 3), const_vector(v, 3), e);
       },
       ridge_vec},
      {"diag too large",
       [&](error_type& e) {
         // The second entry is one unit in the last place above the accepted 1e15.
         const double v[2] = {1, big};
         return add_a_diag_matrix_to(O(2, 2), const_vector(v, 2), e);
       },
       ridge_vec},
      {"diag NaN",
       [&](error_type& e) {
         // NaN is refused, just as out-of-range values are.
         const double v[2] = {kNaN, 1};
         return add_a_diag_matrix_to(O(2, 2), const_vector(v, 2), e);
       },
       ridge_vec},
      {"ridge empty", [&](error_type& e) { return add_a_ridge_to(O(0, 0), 1.0, e); },
       "Invalid matrix\n" + located("add_a_ridge_to")},
      {"ridge negative", [&](error_type& e) { return add_a_ridge_to(O(2, 2), -1e-300, e); }, ridge_c},
      {"ridge too large", [&](error_type& e) { return add_a_ridge_to(O(2, 2), big, e); }, ridge_c},
      {"ridge NaN", [&](error_type& e) { return add_a_ridge_to(O(2, 2), kNaN, e); }, ridge_c},
      {"take_diag", [&](error_type& e) { return take_diag_real(M(2, 3), d, e); },
       kNonSquare + located("take_diag_real")},
      {"trace", [&](error_type& e) { return take_trace_real(M(2, 3), t, e); },
       kNonSquare + located("take_trace_real")},
      {"trace_of_product A", [&](error_type& e) { return trace_of_product(M(2, 3), M(2, 2), t, e); },
       kNonSquare + located("premult_lower_by_transpose")},
      {"trace_of_product B", [&](error_type& e) { return trace_of_product(M(2, 2), M(2, 3), t, e); },
       kNonConformable + located("premult_lower_by_transpose")},
      {"quadratic B", [&](error_type& e) { return quadratic_form_trace_real_matrix(M(2, 2), M(2, 3), t, e); },
       kNonSquare + qf},
      {"quadratic rows", [&](error_type& e) { return quadratic_form_trace_real_matrix(M(3, 2), M(2, 2), t, e); },
       kNonConformable + qf},
      {"quadratic A both signs",
       [&](error_type& e) { return quadratic_form_trace_real_matrix(with({-2e20, 0, 0, 2e20}), M(2, 2), t, e); },
       "Some element of A is too large (positive)\n" + qf},
      {"quadratic A negative",
       [&](error_type& e) { return quadratic_form_trace_real_matrix(with({0, -2e20}), M(2, 2), t, e); },
       "Some element of A is too large (negative)\n" + qf},
      {"quadratic B positive",
       [&](error_type& e) {
         // An infinite element of B counts as too large.
         const double b[4] = {0, 0, 0, HUGE_VAL};
         // An A holding 1e20 and -1e20 passes, so A's bound lies above 1e20.
         return quadratic_form_trace_real_matrix(with({1e20, -1e20}), const_matrix(b, 2, 2), t, e);
       },
       "Some element of B is too large (positive)\n" + qf},
      {"quadratic B negative",
       [&](error_type& e) {
         // -1.5e20 in B is refused as too large and negative.
         const double b[4] = {0, -1.5e20, 0, 0};
         return quadratic_form_trace_real_matrix(with({1, 1}), const_matrix(b, 2, 2), t, e);
       },
       "Some element of B is too large (negative)\n" + qf},
      {"cholesky_lower shape", [&](error_type& e) { return cholesky_lower(O(2, 3), e); },
       kNonSquare + located("cholesky_lower")},
      {"invert_lower shape", [&](error_type& e) { return invert_lower(O(3, 2), e); },
       kNonSquare + located("invert_lower")},
      {"premult_lower factor", [&](error_type& e) { return premult_lower_by_transpose(M(2, 3), O(2, 2), e); },
       kNonSquare + located("premult_lower_by_transpose")},
      {"premult_lower product", [&](error_type& e) { return premult_lower_by_transpose(M(2, 2), O(2, 3), e); },
       kNonConformable + located("premult_lower_by_transpose")},
      {"inverse of non-square",
       [&](error_type& e) { return symmetric_real_inverse(M(2, 3), O(2, 3), singular, {}, {}, e); },
       kNonSquare + located("symmetric_real_inverse")},
      {"inverse shape",
       [&](error_type& e) { return symmetric_real_inverse(M(2, 2), O(2, 3), singular, {}, {}, e); },
       kNonConformable + located("symmetric_real_inverse")},
      {"inverse flags short",
       [&](error_type& e) {
         // Two flags for a matrix of order 3 are refused, so the flag count must match the order.
         return symmetric_real_inverse(M(3, 3), O(3, 3), singular, vector_view<const logical>(flags, 2), 0.0, e);
       },
       kNonConformable + located("symmetric_real_inverse")},
      {"backsolve input", [&](error_type& e) { return backsolve(M(2, 3), O(2, 2), e); },
       kNonSquare + "input\n" + located("backsolve")},
      {"backsolve output", [&](error_type& e) { return backsolve(M(2, 2), O(3, 2), e); },
       kNonSquare + "output\n" + located("backsolve")},
      {"backsolve orders", [&](error_type& e) { return backsolve(M(2, 2), O(3, 3), e); },
       kNonConformable + "input, output\n" + located("backsolve")},
      {"cholesky input", [&](error_type& e) { return cholesky(M(3, 2), O(2, 2), e); },
       kNonSquare + "input\n" + located("cholesky")},
      {"cholesky output", [&](error_type& e) { return cholesky(M(2, 2), O(2, 1), e); },
       kNonSquare + "output\n" + located("cholesky")},
      {"cholesky orders", [&](error_type& e) { return cholesky(M(3, 3), O(2, 2), e); },
       kNonConformable + "input, output\n" + located("cholesky")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // in is refilled because with() overwrites its first values.
    std::fill(in.begin(), in.end(), 0.5);
    singular = false;
    error_type err;
    // Each case must return -1 and also set the record's status to -1.
    EXPECT_EQ(c.call(err), -1);
    EXPECT_EQ(get_error_status(err), -1);
    EXPECT_EQ(trace(err), c.expected);
    // Checks come before writes.
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](double x) { return x == kSentinel; }));
    EXPECT_EQ(t, kSentinel);
    // symmetric_real_inverse sets singular to true even when it fails on shape, since the loop
    // cleared it first.
    if (std::string_view(c.name).starts_with("inverse")) {
      EXPECT_TRUE(singular);
    }
  }
}

// ---- Diagonal, ridge and trace -----------------------------------------------------------------

TEST(MatrixDiagonal, RidgesAndDiagonalVectors) {
  error_type err;
  canvas wide(Eigen::MatrixXd::Zero(2, 3), layout::strided);
  const double v3[3] = {1, 2, 3};
  // The vector length equals the column count. Only positions with both a row and a column, here
  // (1,1) and (2,2), receive a value, so the 3 is dropped.
  ASSERT_EQ(add_a_diag_matrix_to(wide, const_vector(v3, 3), err), 0);
  EXPECT_EQ(wide.eigen(), rows_of({{1, 0, 0}, {0, 2, 0}}));
  canvas tall(Eigen::MatrixXd::Zero(3, 2), layout::transposed);
  const double v2[2] = {1e15, 0};
  // 1e15 is within the bound, and tall has three rows but only two diagonal positions.
  ASSERT_EQ(add_a_diag_matrix_to(tall, const_vector(v2, 2), err), 0);
  EXPECT_EQ(tall.eigen(), rows_of({{1e15, 0}, {0, 0}, {0, 0}}));
  // A zero ridge leaves the matrix as it was.
  ASSERT_EQ(add_a_ridge_to(tall, 0.0, err), 0);
  ASSERT_EQ(add_a_ridge_to(wide, 1e15, err), 0);
  EXPECT_EQ(tall.eigen(), rows_of({{1e15, 0}, {0, 0}, {0, 0}}));
  // The ridge goes onto each diagonal position of the 2 by 3. 1e15 + 1 and 1e15 + 2 are below
  // 2^53, so these sums are exact.
  EXPECT_EQ(wide.eigen(), rows_of({{1e15 + 1, 0, 0}, {0, 1e15 + 2, 0}}));
  EXPECT_TRUE(wide.outside_untouched() && tall.outside_untouched());
  EXPECT_EQ(get_error_status(err), 0);
}

TEST(MatrixDiagonal, TakeDiagReplacesStorage) {
  error_type err;
  dynamic_array<double, 1> d;
  const int64_t lb[1] = {5}, n[1] = {7};
  // d is pre-allocated with lower bound 5 and extent 7, to show the routine replaces that storage
  // rather than writing into it.
  ASSERT_EQ(d.allocate(lb, n), 0);
  ASSERT_EQ(take_diag_real(canvas(rows_of({{1, 2}, {3, 4}}), layout::strided), d, err), 0);
  EXPECT_EQ(d.lbound(1), 1);
  ASSERT_EQ(d.extent(1), 2);
  EXPECT_EQ(d(1), 1);
  EXPECT_EQ(d(2), 4);
  // A 0 by 0 input leaves d allocated with extent 0, not unallocated.
  ASSERT_EQ(take_diag_real(canvas(0, 0), d, err), 0);
  EXPECT_TRUE(d.allocated());
  EXPECT_EQ(d.extent(1), 0);
  // A failure still drops what d held.
  ASSERT_EQ(take_diag_real(canvas(2, 3), d, err), -1);
  EXPECT_FALSE(d.allocated());
  error_type err2;
  // A failed allocation also leaves d unallocated, and the record names only take_diag_real.
  storage_seam::fail_allocation_after(1);
  EXPECT_EQ(take_diag_real(canvas(2, 2), d, err2), -1);
  storage_seam::reset();
  EXPECT_FALSE(d.allocated());
  EXPECT_EQ(trace(err2), "Unable to allocate memory for object\n" + located("take_diag_real"));
}

TEST(MatrixDiagonal, TracesAgreeWithEigen) {
  rng r(5);
  error_type err;
  double t = kSentinel;
  // Empty inputs give 0, and t is overwritten.
  ASSERT_EQ(take_trace_real(canvas(0, 0), t, err), 0);
  EXPECT_EQ(t, 0.0);
  ASSERT_EQ(trace_of_product(canvas(0, 0), canvas(0, 0), t, err), 0);
  EXPECT_EQ(t, 0.0);
  // A Q with no columns gives 0 even with a non-zero B.
  ASSERT_EQ(quadratic_form_trace_real_matrix(canvas(3, 0), canvas(Eigen::MatrixXd::Ones(3, 3)), t, err), 0);
  EXPECT_EQ(t, 0.0);
  // Added in increasing order from zero: ((0 + 1) + 1e16) - 1e16 is 0, the reverse order 1.
  ASSERT_EQ(take_trace_real(canvas(rows_of({{1, 5, 5}, {7, 1e16, 5}, {7, 7, -1e16}}), layout::strided), t, err), 0);
  EXPECT_EQ(t, 0.0);

  for (int64_t n : {1, 4, 17}) {
    const Eigen::MatrixXd A = r.matrix(n, n), B = r.matrix(n, n), Q = r.matrix(n, 3);
    ASSERT_EQ(take_trace_real(canvas(A, layout::strided), t, err), 0);
    // The tolerances grow with n, the number of summed terms.
    EXPECT_NEAR(t, A.trace(), 1e-14 * n);
    ASSERT_EQ(trace_of_product(canvas(A, layout::transposed), canvas(B, layout::strided), t, err), 0);
    EXPECT_NEAR(t, (A * B).trace(), 1e-13 * n);
    // Q is n by 3, so this is the trace of the 3 by 3 product Q'BQ.
    ASSERT_EQ(quadratic_form_trace_real_matrix(canvas(Q, layout::strided), canvas(B), t, err), 0);
    EXPECT_NEAR(t, (Q.transpose() * B * Q).trace(), 1e-13 * n);
  }
  // The 2 by 1 formula, B not symmetric, elements at the accepted bound.
  const Eigen::MatrixXd a = rows_of({{3}, {-5}}), b = rows_of({{2, 7}, {-1, 11}});
  ASSERT_EQ(quadratic_form_trace_real_matrix(canvas(a), canvas(b), t, err), 0);
  // a'ba = 3*3*2 + 3*(-5)*7 + (-5)*3*(-1) + 25*11 = 203. The cross terms combine as b12 + b21 = 6,
  // so B need not be symmetric.
  EXPECT_EQ(t, 9 * 2 + (-15) * (7 - 1) + 25 * 11);
  // Elements of A with magnitude 1e20 are accepted.
  ASSERT_EQ(quadratic_form_trace_real_matrix(canvas(rows_of({{1e20}, {-1e20}})), canvas(Eigen::MatrixXd::Zero(2, 2)), t, err), 0);
  EXPECT_EQ(t, 0.0);
  EXPECT_EQ(get_error_status(err), 0);
}

// ---- Cholesky factors and inverses ---------------------------------------------------------------

TEST(MatrixCholesky, WorkedExamples) {
  error_type err;
  canvas a(rows_of({{4, 99}, {2, 5}}), layout::strided);
  // Works in place on the lower triangle only: l11 = 2, l21 = 2/2 = 1 and l22 = sqrt(5 - 1) = 2.
  // The 99 above the diagonal stays.
  ASSERT_EQ(cholesky_lower(a, err), 0);
  EXPECT_EQ(a.eigen(), rows_of({{2, 99}, {1, 2}}));
  ASSERT_EQ(cholesky_lower(canvas(0, 0), err), 0);

  canvas l(rows_of({{2, kSentinel}, {1, 4}}), layout::transposed);
  // The inverse of ((2,0),(1,4)) has 1/2 and 1/4 on the diagonal and -1*(1/2)/4 = -0.125 below it.
  // The upper sentinel is kept.
  ASSERT_EQ(invert_lower(l, err), 0);
  EXPECT_EQ(l.eigen(), rows_of({{0.5, kSentinel}, {-0.125, 0.25}}));
  canvas tiny(rows_of({{1e-310}}));
  // A subnormal pivot is accepted here and its reciprocal overflows to infinity, while backsolve
  // refuses 1e-310 further down.
  ASSERT_EQ(invert_lower(tiny, err), 0);
  EXPECT_EQ(tiny.eigen()(0, 0), HUGE_VAL);

  canvas p(2, 2, layout::strided);
  // Only the lower triangle ((2,0),(1,2)) is read, and L'L = ((5,2),(2,4)) fills the whole output.
  ASSERT_EQ(premult_lower_by_transpose(canvas(rows_of({{2, 123}, {1, 2}})), p, err), 0);
  EXPECT_EQ(p.eigen(), rows_of({{5, 2}, {2, 4}}));

  canvas u(rows_of({{kSentinel, kSentinel}, {7, kSentinel}}), layout::strided);
  // The inverse of the upper part ((2,1),(0,4)) is ((0.5,-0.125),(0,0.25)). The -3 is not read,
  // and u's lower 7 is kept.
  ASSERT_EQ(backsolve(canvas(rows_of({{2, 1}, {-3, 4}})), u, err), 0);
  EXPECT_EQ(u.eigen(), rows_of({{0.5, -0.125}, {7, 0.25}}));

  canvas c(rows_of({{kSentinel, kSentinel}, {-8, kSentinel}}));
  // The upper factor of ((1,1),(1,1)) is ((1,1),(0,0)), so a zero last pivot is accepted. The
  // output's lower triangle keeps its -8.
  ASSERT_EQ(cholesky(canvas(rows_of({{1, 1}, {1, 1}})), c, err), 0);
  EXPECT_EQ(c.eigen(), rows_of({{1, 1}, {-8, 0}}));
  EXPECT_EQ(get_error_status(err), 0);
}

TEST(MatrixCholesky, FailuresLeaveThePartialWork) {
  {
    error_type err;
    // Reducing column 2 gives the pivot 1 - 1*1 = 0 and the element 5 - 3*1 = 2 below it.
    canvas a(rows_of({{1, 0, 0}, {1, 1, 0}, {3, 5, 9}}));
    EXPECT_EQ(cholesky_lower(a, err), -1);
    EXPECT_EQ(trace(err), "Matrix not positive definite\n" + located("cholesky_lower"));
    // Column 1 finished, column 2 reduced (pivot exactly 0), column 3 untouched.
    EXPECT_EQ(a.eigen(), rows_of({{1, 0, 0}, {1, 0, 0}, {3, 2, 9}}));
  }
  {
    error_type err;
    canvas l(rows_of({{2, 0, 0}, {1, 4, 0}, {1, -0.0, 8}}));
    // A negative zero on the diagonal counts as a zero pivot.
    l.v(3, 3) = -0.0;
    EXPECT_EQ(invert_lower(l, err), -1);
    EXPECT_EQ(trace(err), "Matrix apparently singular\n" + located("invert_lower"));
    // The leading 2 by 2 block is already inverted, row 3 keeps its input values, and the signed
    // zeros compare equal to 0.
    EXPECT_EQ(l.eigen(), rows_of({{0.5, 0, 0}, {-0.125, 0.25, 0}, {1, 0, 0}}));
  }
  {
    error_type err;
    canvas u(2, 2);
    // Here a subnormal pivot counts as singular.
    EXPECT_EQ(backsolve(canvas(rows_of({{2, 1}, {0, 1e-310}})), u, err), -1);
    EXPECT_EQ(trace(err), "Matrix apparently singular\ninput\n" + located("backsolve"));
    // The output holds the input's upper triangle, with the (1,1) element inverted before the
    // failing pivot is met. The lower sentinel is untouched.
    EXPECT_EQ(u.eigen(), rows_of({{0.5, 1}, {kSentinel, 1e-310}}));
  }
  {
    error_type err;
    canvas c(2, 2);
    // u11 = 1 and u12 = 2 are written, then the second pivot 1 - 4 = -3 is refused, leaving the
    // copied 1 in place.
    EXPECT_EQ(cholesky(canvas(rows_of({{1, 2}, {2, 1}})), c, err), -1);
    EXPECT_EQ(trace(err), "Matrix apparently singular\ninput\n" + located("cholesky"));
    EXPECT_EQ(c.eigen(), rows_of({{1, 2}, {kSentinel, 1}}));
  }
  {
    // A zero pivot before the last row fails at its first division.
    error_type err;
    canvas c(3, 3);
    // The first pivot is 0, so the first division by it fails at once.
    EXPECT_EQ(cholesky(canvas(rows_of({{0, 1, 1}, {1, 1, 1}, {1, 1, 1}})), c, err), -1);
    EXPECT_EQ(trace(err), "Matrix apparently singular\ninput\n" + located("cholesky"));
  }
}

TEST(MatrixCholesky, NonFinitePivotsAreRefused) {
  // NaN and infinity are each refused by all four routines; backsolve's message is not compared
  // here.
  for (double bad : {kNaN, HUGE_VAL}) {
    SCOPED_TRACE(bad);
    error_type e1, e2, e3, e4;
    canvas a(rows_of({{4, 0}, {2, bad}}));
    EXPECT_EQ(cholesky_lower(a, e1), -1);
    EXPECT_EQ(trace(e1), "Matrix not positive definite\n" + located("cholesky_lower"));
    canvas l(rows_of({{bad, 0}, {1, 1}}));
    EXPECT_EQ(invert_lower(l, e2), -1);
    EXPECT_EQ(trace(e2), "Matrix apparently singular\n" + located("invert_lower"));
    canvas u(2, 2), c(2, 2);
    EXPECT_EQ(backsolve(canvas(rows_of({{1, 0}, {0, bad}})), u, e3), -1);
    // The non-finite value sits above the diagonal and reaches the second pivot as 1 - bad*bad,
    // which is NaN or minus infinity.
    EXPECT_EQ(cholesky(canvas(rows_of({{1, bad}, {0, 1}})), c, e4), -1);
    EXPECT_EQ(trace(e4), "Matrix apparently singular\ninput\n" + located("cholesky"));
  }
}

TEST(MatrixCholesky, UpperRoutinesAgreeWithEigen) {
  rng r(99);
  for (int64_t n : {1, 2, 7, 33, 80}) {
    SCOPED_TRACE(n);
    // Well-conditioned matrices keep the comparison tolerances meaningful up to order 80.
    const Eigen::MatrixXd A = r.spd(n);
    error_type err;
    canvas c(n, n, layout::strided);
    ASSERT_EQ(cholesky(canvas(A, layout::transposed), c, err), 0);
    // Only the upper triangle is compared with Eigen's factor; the rest of c is not.
    const Eigen::MatrixXd U = c.eigen().triangularView<Eigen::Upper>();
    const Eigen::MatrixXd Ueig = A.llt().matrixU();
    EXPECT_LT(max_rel_diff(U, Ueig), 1e-13);
    canvas bi(n, n, layout::transposed);
    // backsolve takes the cholesky output directly and reads only its upper triangle.
    ASSERT_EQ(backsolve(c, bi, err), 0);
    const Eigen::MatrixXd Ui = bi.eigen().triangularView<Eigen::Upper>();
    EXPECT_LT(max_rel_diff(Ui, Ueig.inverse()), 1e-12);
    EXPECT_TRUE(c.outside_untouched() && bi.outside_untouched());
  }
}

// ---- Symmetric inverse ----------------------------------------------------------------------------

TEST(SymmetricInverse, AgreesWithEigenWithAndWithoutSelection) {
  rng r(31337);
  std::vector<int64_t> orders;
  // Every order from 1 to 40, then a few larger ones.
  for (int64_t n = 1; n <= 40; ++n) orders.push_back(n);
  for (int64_t n : {63, 100, 151, 200}) orders.push_back(n);
  for (int64_t n : orders) {
    for (bool select : {false, true}) {
      SCOPED_TRACE(testing::Message() << "n=" << n << " select=" << select);
      const Eigen::MatrixXd A = r.spd(n);
      std::vector<logical> drop(static_cast<size_t>(n), logical(false));
      std::vector<int64_t> kept;
      for (int64_t i = 0; i < n; ++i) {
        // When selecting, about 30% of the indices are dropped; a true flag means the row and
        // column are left out.
        if (select && r.coin(0.3)) drop[static_cast<size_t>(i)] = logical(true);
        else kept.push_back(i);
      }
      const int64_t m = static_cast<int64_t>(kept.size());
      Eigen::MatrixXd sub(m, m);
      for (int64_t j = 0; j < m; ++j)
        for (int64_t i = 0; i < m; ++i) sub(i, j) = A(kept[i], kept[j]);
      // The reference is the inverse of the kept sub-matrix, placed back at the kept indices with
      // zeros elsewhere.
      const Eigen::MatrixXd sub_inv = sub.llt().solve(Eigen::MatrixXd::Identity(m, m));
      Eigen::MatrixXd want = Eigen::MatrixXd::Zero(n, n);
      for (int64_t j = 0; j < m; ++j)
        for (int64_t i = 0; i < m; ++i) want(kept[i], kept[j]) = sub_inv(i, j);

      const canvas a(A, select ? layout::strided : layout::dense);
      canvas inv(n, n, select ? layout::transposed : layout::dense);
      logical singular(false);
      error_type err;
      std::optional<vector_view<const logical>> flags;
      if (select) flags = vector_view<const logical>(drop.data(), n);
      ASSERT_EQ(symmetric_real_inverse(a, inv, singular, flags, 0.0, err), 0);
      const Eigen::MatrixXd got = inv.eigen();
      // singular is true only when every index is dropped.
      EXPECT_EQ(static_cast<bool>(singular), m == 0);
      EXPECT_LT(max_rel_diff(got, want), 1e-12);
      EXPECT_TRUE(got == got.transpose());
      for (int64_t i = 0; i < n; ++i)
        if (drop[static_cast<size_t>(i)]) {
          // Dropped rows and columns must be exactly zero, not merely small.
          EXPECT_TRUE(got.row(i).isZero(0.0) && got.col(i).isZero(0.0));
        }
      EXPECT_TRUE(inv.outside_untouched());
      EXPECT_EQ(get_error_status(err), 0);
    }
  }
}

TEST(SymmetricInverse, WorkedExamples) {
  error_type err;
  // singular starts true to show that a successful call clears it.
  logical singular(true);
  canvas inv(2, 2);
  ASSERT_EQ(symmetric_real_inverse(canvas(rows_of({{4, 2}, {2, 5}})), inv, singular, {}, 0.0, err), 0);
  // det = 4*5 - 2*2 = 16, so the inverse is ((5,-2),(-2,4))/16.
  EXPECT_EQ(inv.eigen(), rows_of({{0.3125, -0.125}, {-0.125, 0.25}}));
  EXPECT_FALSE(singular);
  // Only the lower triangle is read.
  canvas inv7(2, 2);
  ASSERT_EQ(symmetric_real_inverse(canvas(rows_of({{4, 7}, {2, 5}})), inv7, singular, {}, 0.0, err), 0);
  EXPECT_EQ(inv7.eigen(), inv.eigen());
  // The ridge is added to the kept diagonal before factoring.
  canvas lifted(2, 2);
  // Adding 1 to the diagonal of ((3,2),(2,4)) gives ((4,2),(2,5)), the matrix above.
  ASSERT_EQ(symmetric_real_inverse(canvas(rows_of({{3, 2}, {2, 4}})), lifted, singular, {}, 1.0, err), 0);
  EXPECT_EQ(lifted.eigen(), inv.eigen());

  // Leaving out row and column 2 inverts the sub-matrix on 1 and 3.
  const Eigen::MatrixXd A3 = rows_of({{4, 1, 2}, {1, 9, 3}, {2, 3, 5}});
  const logical keep2[3] = {false, true, false}, all[3] = {true, true, true};
  canvas inv3(3, 3);
  ASSERT_EQ(symmetric_real_inverse(canvas(A3), inv3, singular, vector_view<const logical>(keep2, 3), 0.0, err), 0);
  // The sub-matrix on indices 1 and 3 is ((4,2),(2,5)), with the inverse shown above; row and
  // column 2 come out zero.
  EXPECT_EQ(inv3.eigen(), rows_of({{0.3125, 0, -0.125}, {0, 0, 0}, {-0.125, 0, 0.25}}));
  ASSERT_EQ(symmetric_real_inverse(canvas(A3), inv3, singular, vector_view<const logical>(all, 3), 0.0, err), 0);
  // With every index left out, the result is zero and singular is set, yet the call still
  // succeeds.
  EXPECT_EQ(inv3.eigen(), Eigen::MatrixXd::Zero(3, 3));
  EXPECT_TRUE(singular);
  // Any value with the lowest bit set counts as true.
  const logical odd[3] = {logical::from_raw(2), logical::from_raw(3), logical::from_raw(0)};
  ASSERT_EQ(symmetric_real_inverse(canvas(A3), inv3, singular, vector_view<const logical>(odd, 3), 0.0, err), 0);
  EXPECT_EQ(inv3.eigen(), rows_of({{0.3125, 0, -0.125}, {0, 0, 0}, {-0.125, 0, 0.25}}));

  // 1 by 1: a negative entry is inverted; a tiny one is singular unless the default ridge lifts it.
  canvas one(1, 1);
  // A 1 by 1 matrix is inverted directly, so a negative value is accepted.
  ASSERT_EQ(symmetric_real_inverse(canvas(rows_of({{-2}})), one, singular, {}, 0.0, err), 0);
  EXPECT_EQ(one.eigen()(0, 0), -0.5);
  EXPECT_FALSE(singular);
  // 1e-16 is treated as singular, and the output is set to zero.
  ASSERT_EQ(symmetric_real_inverse(canvas(rows_of({{1e-16}})), one, singular, {}, 0.0, err), 0);
  EXPECT_EQ(one.eigen()(0, 0), 0.0);
  EXPECT_TRUE(singular);
  // Passing {} selects the default ridge; the expected value shows it adds 1e-15 before inverting.
  ASSERT_EQ(symmetric_real_inverse(canvas(rows_of({{1e-16}})), one, singular, {}, {}, err), 0);
  EXPECT_EQ(one.eigen()(0, 0), 1.0 / (1e-16 + 1e-15));
  EXPECT_FALSE(singular);
  // The same -2 kept inside a 2 by 2 goes through the factor, which rejects it.
  const logical second[2] = {false, true};
  ASSERT_EQ(symmetric_real_inverse(canvas(rows_of({{-2, 0}, {0, 1}})), inv, singular,
                                   vector_view<const logical>(second, 2), 0.0, err),
            0);
  EXPECT_EQ(inv.eigen(), Eigen::MatrixXd::Zero(2, 2));
  EXPECT_TRUE(singular);
  EXPECT_EQ(get_error_status(err), 0);
}

TEST(SymmetricInverse, NotPositiveDefiniteIsSingularNotAFailure) {
  const Eigen::MatrixXd cases[] = {
      rows_of({{1, 2}, {2, 1}}),
      rows_of({{1, 1}, {1, 1}}),                       // exactly singular
      rows_of({{4, 0, 0}, {0, kNaN, 0}, {0, 0, 1}}),   // NaN pivot
      rows_of({{4, 0, 0}, {kNaN, 4, 0}, {0, 0, 1}}),   // NaN below the diagonal
      rows_of({{4, 0}, {0, HUGE_VAL}}),
      rows_of({{1e-320, 0}, {0, 2}}),                  // subnormal pivots, first and last
      rows_of({{2, 0}, {0, 1e-310}}),
      rows_of({{kNaN}}),
      rows_of({{HUGE_VAL}}),
  };
  for (const auto& A : cases) {
    SCOPED_TRACE(testing::Message() << A);
    const int64_t n = A.rows();
    // The output starts at 3 so the test can see it cleared to zero.
    canvas inv(Eigen::MatrixXd::Constant(n, n, 3.0));
    logical singular(false);
    error_type err;
    // Not being positive definite is reported only through singular: the call returns 0 and the
    // record stays empty.
    ASSERT_EQ(symmetric_real_inverse(canvas(A), inv, singular, {}, 0.0, err), 0);
    EXPECT_TRUE(singular);
    EXPECT_EQ(inv.eigen(), Eigen::MatrixXd::Zero(n, n));
    EXPECT_EQ(get_error_status(err), 0);
    EXPECT_EQ(trace(err), "");
  }
}

TEST(SymmetricInverse, WorkStorageFailures) {
  const Eigen::MatrixXd A = rows_of({{4, 2}, {2, 5}});
  const std::string located_here = located("symmetric_real_inverse");
  struct step {
    int which;
    bool on_release;
    std::string expected;
  };
  // Each step arms the seam for one allocation or release, and its trace names the work array hit:
  // indices_to_include, Yinv or Y.
  const step steps[] = {
      {1, false,
       "Unable to allocate memory for object\nsymmetric_real_inverse: indices_to_include\n"
       "OCCURRED IN: int1_alloc in MOD dynamic_allocation\nUnable to allocate memory for object\n" + located_here},
      {3, false,
       "Unable to allocate memory for object\nsymmetric_real_inverse: Yinv\n"
       "OCCURRED IN: dbl2_alloc in MOD dynamic_allocation\nUnable to allocate memory for object\n" + located_here},
      {2, true,
       "Unable to deallocate memory for object\nY\nOCCURRED IN: dbl2_dealloc in MOD dynamic_allocation\n"
       "Unable to deallocate memory for object\n" + located_here},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.expected);
    canvas inv(2, 2);
    logical singular(false);
    error_type err;
    // The seam is global, so it is armed just before the call and reset right after.
    if (s.on_release) storage_seam::fail_release_after(s.which);
    else storage_seam::fail_allocation_after(s.which);
    EXPECT_EQ(symmetric_real_inverse(canvas(A), inv, singular, {}, 0.0, err), -1);
    storage_seam::reset();
    EXPECT_EQ(trace(err), s.expected);
    if (s.on_release) {  // the result stands
      EXPECT_EQ(inv.eigen(), rows_of({{0.3125, -0.125}, {-0.125, 0.25}}));
      EXPECT_FALSE(singular);
    } else {
      // A failed allocation leaves every output element as it was, with singular set to true.
      EXPECT_TRUE(inv.outside_untouched() && inv.eigen() == Eigen::MatrixXd::Constant(2, 2, kSentinel));
      EXPECT_TRUE(singular);
    }
  }
}

}  // namespace
}  // namespace zoq::matrix_methods
