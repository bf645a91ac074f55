/*
 * Tests recode_integers and the two standardize functions of matrix_methods with worked examples,
 * a map-based reference recoding and failure cases. Outputs are pre-filled with sentinels (-5 for
 * integer arrays, -1 or 9 for reals), so each test can see which slots a call actually wrote.
 * Error messages are compared as the whole trace. An error_type that is not cleared keeps every
 * message added to it, in call order.
 */
#include "core/numerics/matrix_recode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <vector>

#include "core/storage/allocation.h"

namespace zoq::matrix_methods {
namespace {

using dynamic_allocation::int1_alloc;
// Renders the error chain; the expected strings show each message followed by its OCCURRED IN
// line, joined by newlines.
std::string trace(const error_type& err) { return get_error_message(err, "UNIX"); }

// Copies the span into a vector so whole arrays compare with EXPECT_EQ and print on mismatch.
std::vector<int32_t> values(const dynamic_array<int32_t, 1>& a) { return {a.span().begin(), a.span().end()}; }

// Three int arrays of length n, each set to a sentinel (default -5) so a test can see whether
// recode_integers touched them; the allocation error is not checked.
struct recode_out {
  dynamic_array<int32_t, 1> counts, distinct, codes;
  explicit recode_out(int32_t n, int32_t fill = -5) {
    error_type err;
    for (auto* a : {&counts, &distinct, &codes}) {
      int1_alloc(*a, n, err);
      a->fill(fill);
    }
  }
};

TEST(Recode, WorkedExampleAndEmpty) {
  const std::vector<int32_t> src = {30, 10, 30, 20, 10};
  recode_out o(5);
  error_type err;
  // Distinct values keep first-seen order (30, 10, 20) and the unused tail becomes 0. Codes are
  // 1-based slots in that list: 30→1, 10→2, 20→3. Each count is how often that position's value
  // occurs in the whole input, so the single 20 gets 1.
  ASSERT_EQ(recode_integers({src.data(), 5}, o.counts, o.distinct, o.codes, err), 0);
  EXPECT_EQ(values(o.distinct), (std::vector<int32_t>{30, 10, 20, 0, 0}));
  EXPECT_EQ(values(o.codes), (std::vector<int32_t>{1, 2, 1, 3, 2}));
  EXPECT_EQ(values(o.counts), (std::vector<int32_t>{2, 2, 2, 1, 2}));

  // A zero-length input succeeds and leaves err without error status.
  recode_out e(0);
  EXPECT_EQ(recode_integers({src.data(), 0}, e.counts, e.distinct, e.codes, err), 0);
  EXPECT_EQ(get_error_status(err), 0);
}

// Against a plain ordered-map recoding, on identifiers spread over the whole positive range.
TEST(Recode, AgreesWithMapRecoding) {
  // Fixed seed so the random inputs are the same on every run.
  std::mt19937 gen(11);
  for (int32_t n : {1, 2, 100, 20000}) {
    // pick spans 0..n/3+1, exactly the indices of pool, so values repeat about three times each
    // and the extremes 1 and INT32_MAX can be drawn.
    std::uniform_int_distribution<int32_t> pick(0, n / 3 + 1);
    std::vector<int32_t> pool(static_cast<size_t>(n / 3 + 2));
    std::uniform_int_distribution<int32_t> any(1, INT32_MAX);
    for (auto& v : pool) v = any(gen);
    pool[0] = INT32_MAX;
    pool[1] = 1;
    std::vector<int32_t> src(static_cast<size_t>(n));
    for (auto& v : src) v = pool[static_cast<size_t>(pick(gen))];
    std::map<int32_t, int32_t> code, count;
    // Zero-filled to length n because recode_integers writes 0 into the unused tail of distinct.
    std::vector<int32_t> distinct(src.size(), 0), codes;
    for (int32_t v : src) {
      if (!code.count(v)) {
        // code.size() is still the count before this value, which is its 0-based slot in distinct.
        distinct[code.size()] = v;
        // The size is read before insertion, so the new code is that slot plus one.
        code.emplace(v, static_cast<int32_t>(code.size()) + 1);
      }
      ++count[v];
      codes.push_back(code[v]);
    }
    std::vector<int32_t> counts;
    // Read after the whole pass because each position reports the total count of its value, not a
    // running count.
    for (int32_t v : src) counts.push_back(count[v]);
    recode_out o(n);
    error_type err;
    ASSERT_EQ(recode_integers({src.data(), n}, o.counts, o.distinct, o.codes, err), 0);
    EXPECT_EQ(values(o.distinct), distinct);
    EXPECT_EQ(values(o.codes), codes);
    EXPECT_EQ(values(o.counts), counts);
  }
}

// Each failing call returns -1 and leaves counts, and distinct where allocated, at the sentinel;
// zero is rejected just like a negative value.
TEST(Recode, FailuresLeaveOutputsUntouched) {
  struct Case {
    int which_bad;  // 0: none, 1: distinct unallocated, 2: codes of length n + 1
    std::vector<int32_t> source;
    std::string expect;
  };
  const std::string loc = "OCCURRED IN: recode_integers in MOD matrix_methods";
  const std::vector<Case> cases = {
      {0, {7, 0, 3}, "Some of the source integers were negative or zero\n" + loc},
      {0, {7, -3, 3}, "Some of the source integers were negative or zero\n" + loc},
      {1, {7, 7, 3}, "Matrix was not allocated\n" + loc},
      {2, {7, 7, 3}, "Dimensions of matrix arguments not conformable\n" + loc},
  };
  for (const auto& c : cases) {
    recode_out o(3);
    error_type err;
    // Freeing distinct triggers the not-allocated check.
    if (c.which_bad == 1) dynamic_allocation::int1_dealloc(o.distinct, err);
    if (c.which_bad == 2) {
      // codes is allocated again with four elements, one more than the source, and the sentinel is
      // restored.
      int1_alloc(o.codes, 4, err);
      o.codes.fill(-5);
    }
    EXPECT_EQ(recode_integers({c.source.data(), 3}, o.counts, o.distinct, o.codes, err), -1);
    EXPECT_EQ(trace(err), c.expect);
    EXPECT_EQ(values(o.counts), (std::vector<int32_t>{-5, -5, -5}));
    if (c.which_bad != 1) {
      EXPECT_EQ(values(o.distinct), (std::vector<int32_t>{-5, -5, -5}));
    }
  }
}

TEST(Standardize, Vector) {
  const std::vector<double> x = {1, 2, 3, 4};
  std::vector<double> y(4, -1);
  double mean = 0, var = 0;
  error_type err;
  ASSERT_EQ(standardize_real_vector({x.data(), 4}, {y.data(), 4}, mean, var, {}, {}, err), 0);
  // Population statistics: deviations 2.25, 0.25, 0.25, 2.25 sum to 5, and 5 / 4 = 1.25.
  EXPECT_EQ(mean, 2.5);
  EXPECT_EQ(var, 1.25);
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(y[i], (x[i] - 2.5) / std::sqrt(1.25), 1e-15);
  // A fifth argument of 1 skips centring, so y is x / sqrt(var).
  ASSERT_EQ(standardize_real_vector({x.data(), 4}, {y.data(), 4}, mean, var, 1, {}, err), 0);
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(y[i], x[i] / std::sqrt(1.25), 1e-15);
  // Explicit zeros for both flags must give bit-identical results to leaving them out.
  ASSERT_EQ(standardize_real_vector({x.data(), 4}, {y.data(), 4}, mean, var, 0, 0, err), 0);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(y[i], (x[i] - 2.5) / std::sqrt(1.25) * 1.0);

  const std::vector<double> c = {5, 5, 5};
  std::vector<double> yc = {9, 9, 9};
  // A constant input fails, yet mean and var are still written while y keeps its old values.
  EXPECT_EQ(standardize_real_vector({c.data(), 3}, {yc.data(), 3}, mean, var, {}, {}, err), -1);
  EXPECT_EQ(mean, 5);
  EXPECT_EQ(var, 0);
  EXPECT_EQ(yc, (std::vector<double>{9, 9, 9}));
  EXPECT_EQ(trace(err), "One of the columns in the dataset had zero variance\n"
                        "OCCURRED IN: standardize_real_vector in MOD matrix_methods");
  clear_error(err);
  // A sixth argument of 1 skips scaling, so the constant input is only centred to zeros and no
  // error is raised.
  ASSERT_EQ(standardize_real_vector({c.data(), 3}, {yc.data(), 3}, mean, var, {}, 1, err), 0);
  EXPECT_EQ(yc, (std::vector<double>{0, 0, 0}));

  const std::vector<double> bad = {1, NAN, 3};
  EXPECT_EQ(standardize_real_vector({bad.data(), 3}, {yc.data(), 3}, mean, var, {}, {}, err), -1);
  clear_error(err);
  // One element is too small and unequal lengths are not conformable; err is not cleared in
  // between, so both messages appear in call order.
  EXPECT_EQ(standardize_real_vector({x.data(), 1}, {y.data(), 1}, mean, var, {}, {}, err), -1);
  EXPECT_EQ(standardize_real_vector({x.data(), 4}, {y.data(), 3}, mean, var, {}, {}, err), -1);
  EXPECT_EQ(trace(err), "The dataset was too small\nOCCURRED IN: standardize_real_vector in MOD matrix_methods\n"
                        "Dimensions of matrix arguments not conformable\n"
                        "OCCURRED IN: standardize_real_vector in MOD matrix_methods");
}

// Means are filled for all columns first. Columns are then scaled in order, and the call stops at
// column 1, whose variance is zero, so vars[2] and y from column 1 on keep their sentinels.
TEST(Standardize, MatrixStopsAtConstantColumn) {
  // Columns: (1,2,3), (4,4,4), (0,3,6); x is read through a transposed (row-major) view.
  const std::vector<double> rowmajor = {1, 4, 0, 2, 4, 3, 3, 4, 6};
  // Row stride 3 and column stride 1 place element (i, j) at 3i + j, reading the buffer row by
  // row.
  matrix_view<const double> x(rowmajor.data(), 3, 3, 3, 1);
  std::vector<double> y(9, -1), means(3, -1), vars(3, -1);
  error_type err;
  EXPECT_EQ(standardize_real_matrix(x, {y.data(), 3, 3}, {means.data(), 3}, {vars.data(), 3}, {}, {}, err), -1);
  EXPECT_EQ(means, (std::vector<double>{2, 4, 3}));
  EXPECT_NEAR(vars[0], 2.0 / 3, 1e-15);
  EXPECT_EQ(vars[1], 0);
  EXPECT_EQ(vars[2], -1);
  const double s = std::sqrt(2.0 / 3);
  // y is column-major, so y[0] and y[2] are column 0's entries (1 - 2) / s and (3 - 2) / s.
  EXPECT_NEAR(y[0], -1 / s, 1e-15);
  EXPECT_NEAR(y[2], 1 / s, 1e-15);
  EXPECT_EQ(y[3], -1);
  EXPECT_EQ(trace(err), "One of the columns in the dataset had zero variance\n"
                        "OCCURRED IN: standardize_real_matrix in MOD matrix_methods");
  clear_error(err);
  // Without scaling the constant column is centred without complaint.
  ASSERT_EQ(standardize_real_matrix(x, {y.data(), 3, 3}, {means.data(), 3}, {vars.data(), 3}, {}, 1, err), 0);
  // Column 2 centred is 0 - 3, 3 - 3, 6 - 3, and its variance is (9 + 0 + 9) / 3 = 6.
  EXPECT_EQ(y, (std::vector<double>{-1, 0, 1, 0, 0, 0, -3, 0, 3}));
  EXPECT_EQ(vars[2], 6);
  // Shape failures.
  EXPECT_EQ(standardize_real_matrix({rowmajor.data(), 3, 0}, {y.data(), 3, 0}, {means.data(), 0},
                                    {vars.data(), 0}, {}, {}, err), -1);
  // Zero columns are too small, and a vars of length 2 is not conformable; both messages stack
  // because err was last cleared before the successful call.
  EXPECT_EQ(standardize_real_matrix(x, {y.data(), 3, 3}, {means.data(), 3}, {vars.data(), 2}, {}, {}, err), -1);
  EXPECT_EQ(trace(err), "The dataset was too small\nOCCURRED IN: standardize_real_matrix in MOD matrix_methods\n"
                        "Dimensions of matrix arguments not conformable\n"
                        "OCCURRED IN: standardize_real_matrix in MOD matrix_methods");
}

}  // namespace
}  // namespace zoq::matrix_methods
