#include "core/estimation/fitstats/saturated.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/estimation/team.h"
#include "core/storage/allocation.h"
#include "tests/estimation/cat_oracle.h"
#include "tests/support/address_limit.h"

namespace zoq::estimation {
namespace {

using testing::oracle_catmod;
using testing::oracle_fit;
using testing::rows_t;
using testing::squarem_oracle;

std::string trace(const error_type& err) { return get_error_message(err, "UNIX"); }

dynamic_array<int32_t, 1> ints(const std::vector<int>& v) {
  dynamic_array<int32_t, 1> a;
  error_type err;
  dynamic_allocation::int1_alloc(a, static_cast<int32_t>(v.size()), err);
  for (size_t i = 0; i < v.size(); ++i) a(i + 1) = v[i];
  return a;
}

struct patterns {
  dynamic_array<int32_t, 2> obspat;
  dynamic_array<double, 1> counts;
};

patterns make_patterns(const rows_t& rows, const std::vector<double>& counts) {
  patterns p;
  error_type err;
  const int32_t n = static_cast<int32_t>(rows.size());
  const int32_t m = n > 0 ? static_cast<int32_t>(rows[0].size()) : 0;
  dynamic_allocation::int2_alloc(p.obspat, n, m, err);
  dynamic_allocation::dbl1_alloc(p.counts, n, err);
  for (int32_t i = 1; i <= n; ++i) {
    for (int32_t j = 1; j <= m; ++j) p.obspat(i, j) = rows[i - 1][j - 1];
    p.counts(i) = counts[i - 1];
  }
  return p;
}

// Prepares a record for items that are all class items with the given category counts.
int32_t prepare(mdinfo& md, patterns& p, const std::vector<int>& levs, error_type& err) {
  const auto nrc = ints(levs);
  const dynamic_array<int32_t, 1> nrs;
  return md_preliminaries(md, p.obspat, p.counts, static_cast<int32_t>(levs.size()), 0, nrc, nrs,
                          1, err);
}

struct cat_result {
  int32_t status = 0;
  int32_t iter = 0;
  double loglik = 0;
  bool overflow = true;
  int32_t df = 0;
  double g2 = 0;
};

cat_result fit(mdinfo& md, const std::vector<int>& levs, const rows_t& rows,
               const std::vector<double>& counts, double tol, int32_t maxiter, error_type& err) {
  cat_result r;
  patterns p = make_patterns(rows, counts);
  if (nullify_mdinfo(md, err) != 0 || prepare(md, p, levs, err) != 0) {
    r.status = -1;
    return r;
  }
  r.status = md_catmod(md, tol, maxiter, r.iter, r.loglik, r.overflow, r.df, r.g2, err);
  return r;
}

TEST(CatModel, CellArithmeticOfThreeItems) {
  // levs (2, 3, 2): place values (1, 2, 6), 12 cells; (2, 0, 1) misses item 2, base cell 2.
  mdinfo md;
  error_type err;
  patterns p = make_patterns({{2, 0, 1}}, {1.0});
  ASSERT_EQ(prepare(md, p, {2, 3, 2}, err), 0) << trace(err);
  EXPECT_EQ(md.ncells, 12);
  EXPECT_EQ(md.jmp(1), 1);
  EXPECT_EQ(md.jmp(2), 2);
  EXPECT_EQ(md.jmp(3), 6);
  EXPECT_EQ(md.mdp(1), 3);
  EXPECT_EQ(md.mobs(1), 2);
  EXPECT_EQ(md.numdp, 1);
  EXPECT_EQ(md.mdpst(1), 1);
  EXPECT_EQ(md.nmdp(1), 1);
  EXPECT_EQ(md.ntotal, 1.0);

  // Its completions are cells 2, 4 and 6: the marginal adds exactly those.
  dynamic_array<double, 1> theta;
  ASSERT_EQ(dynamic_allocation::dbl1_alloc(theta, 12, err), 0);
  for (int i = 1; i <= 12; ++i) theta(i) = std::ldexp(1.0, i);
  dynamic_array<int32_t, 1> list, c;
  dynamic_allocation::int1_alloc(list, 3, err);
  dynamic_allocation::int1_alloc(c, 3, err);
  int32_t nmiss = 0;
  md_missing_items(md.r, 1, 3, list, nmiss);
  ASSERT_EQ(nmiss, 1);
  EXPECT_EQ(list(1), 2);
  EXPECT_EQ(md_cell_count(md.levs, list, nmiss), 3);
  EXPECT_EQ(md_pattern_marginal(c, list, nmiss, md.levs, md.jmp, 2, 3, theta),
            theta(2) + theta(4) + theta(6));

  // Degrees of freedom with the complete group and the group missing item 2: 16 - 12 - 2 + 1.
  dynamic_array<int32_t, 2> r;
  dynamic_allocation::int2_alloc(r, 2, 3, err);
  const int rows[2][3] = {{1, 1, 1}, {1, 0, 1}};
  for (int k = 1; k <= 2; ++k)
    for (int j = 1; j <= 3; ++j) r(k, j) = rows[k - 1][j - 1];
  bool overflow = false;
  EXPECT_EQ(md_mcar_df(12, 2, 3, r, md.levs, overflow), 3);
  EXPECT_FALSE(overflow);
  // A group that misses every item has one answer pattern, the empty one, and adds nothing: the
  // complete group alone has 12 - 12 - 1 + 1.
  for (int j = 1; j <= 3; ++j) r(2, j) = 0;
  EXPECT_EQ(md_mcar_df(12, 2, 3, r, md.levs, overflow), 12 + 1 - 12 - 2 + 1);
  EXPECT_EQ(md_mcar_df(12, 1, 3, r, md.levs, overflow), 12 - 12 - 1 + 1);
  EXPECT_FALSE(overflow);
}

TEST(CatModel, DegreesOfFreedomPastThe32BitRangeAreHeldAtTheBound) {
  // 30 binary items; the complete group and the 30 groups that miss one item each sum to
  // 2^30 + 30 * 2^29 cells.
  error_type err;
  const auto levs = ints(std::vector<int>(30, 2));
  dynamic_array<int32_t, 2> r;
  dynamic_allocation::int2_alloc(r, 31, 30, err);
  r.fill(1);
  for (int k = 2; k <= 31; ++k) r(k, k - 1) = 0;
  bool overflow = false;
  EXPECT_EQ(md_mcar_df(1 << 30, 31, 30, r, levs, overflow), 2147483647);
  EXPECT_TRUE(overflow);
}

TEST(CatModel, PatternsSortByMissingItemsThenBaseCell) {
  mdinfo md;
  error_type err;
  // Missing {1,2}, {2}, complete, {1}, {2}, complete.
  patterns p = make_patterns({{0, 0, 1}, {2, 0, 2}, {2, 3, 1}, {0, 1, 1}, {1, 0, 1}, {1, 2, 2}},
                             {1, 2, 3, 4, 5, 6});
  ASSERT_EQ(prepare(md, p, {2, 3, 2}, err), 0) << trace(err);
  const rows_t want = {{2, 3, 1}, {1, 2, 2}, {0, 1, 1}, {1, 0, 1}, {2, 0, 2}, {0, 0, 1}};
  const double want_counts[] = {3, 6, 4, 5, 2, 1};
  for (int i = 1; i <= 6; ++i) {
    for (int j = 1; j <= 3; ++j) {
      EXPECT_EQ(p.obspat(i, j), want[i - 1][j - 1]) << i << "," << j;
      EXPECT_EQ(md.orig_obspat(i, j), want[i - 1][j - 1]);
    }
    EXPECT_EQ(p.counts(i), want_counts[i - 1]);
    EXPECT_EQ(md.orig_counts(i), want_counts[i - 1]);
  }
  ASSERT_EQ(md.numdp, 4);
  const int codes[] = {1, 2, 3, 4}, starts[] = {1, 3, 4, 6}, sizes[] = {2, 1, 2, 1};
  for (int k = 1; k <= 4; ++k) {
    EXPECT_EQ(md.umdp(k), codes[k - 1]);
    EXPECT_EQ(md.mdpst(k), starts[k - 1]);
    EXPECT_EQ(md.nmdp(k), sizes[k - 1]);
  }
  EXPECT_EQ(md.r(3, 1), 1);
  EXPECT_EQ(md.r(3, 2), 0);
  EXPECT_EQ(md.r(5, 1), 0);  // rows past the groups are 0
  EXPECT_EQ(md.mobs(1), 1 + 1 + 2 * 2);
  EXPECT_EQ(md.mobs(2), 1 + 1 * 2 + 1 * 6);
}

TEST(CatModel, CompleteDistinctPatternsGiveTheEmpiricalTable) {
  mdinfo md;
  error_type err;
  const rows_t rows = {{1, 1}, {2, 3}, {1, 2}};
  const std::vector<double> n = {3, 1, 6};
  const cat_result r = fit(md, {2, 3}, rows, n, 1e-12, 1000, err);
  ASSERT_EQ(r.status, 0) << trace(err);
  EXPECT_LE(r.iter, 3);  // the third E-step finds no gain
  EXPECT_NEAR(r.loglik, 3 * std::log(0.3) + std::log(0.1) + 6 * std::log(0.6), 1e-12);
  EXPECT_EQ(r.df, 0);
  EXPECT_NEAR(r.g2, 0.0, 1e-12);
  EXPECT_FALSE(r.overflow);
  EXPECT_DOUBLE_EQ(md.theta(1 + 1 * 2), 0.6);
  EXPECT_EQ(md.theta(2), 0.0);
}

// The closed form of a monotone pattern: item 1 from every case, item 2 given item 1 from the
// complete cases only. Run until no iteration gains; the log-likelihood is flat to second order at
// its maximum, so the probabilities come within about the square root of its rounding.
TEST(CatModel, MonotoneMissingMatchesTheClosedForm) {
  mdinfo md;
  error_type err;
  const rows_t rows = {{1, 1}, {1, 2}, {2, 1}, {2, 2}, {1, 0}, {2, 0}};
  const std::vector<double> n = {10, 20, 30, 15, 7, 18};
  const cat_result r = fit(md, {2, 2}, rows, n, 0.0, 100000, err);
  ASSERT_EQ(r.status, 0) << trace(err);
  const double total = 100, ncomp = 75;
  const double a1 = (30 + 7) / total, a2 = (45 + 18) / total;
  const double th[2][2] = {{a1 * 10 / 30, a1 * 20 / 30}, {a2 * 30 / 45, a2 * 15 / 45}};
  double ll = 7 * std::log(a1) + 18 * std::log(a2), g2 = 0;
  for (int a = 0; a < 2; ++a) {
    for (int b = 0; b < 2; ++b) {
      const double cnt = n[2 * a + b];
      ll += cnt * std::log(th[a][b]);
      g2 += 2 * cnt * std::log(cnt / (ncomp * th[a][b]));
      EXPECT_NEAR(md.theta(1 + a + 2 * b), th[a][b], 1e-8);
    }
  }
  g2 += 2 * 7 * std::log(7 / (25 * a1)) + 2 * 18 * std::log(18 / (25 * a2));
  EXPECT_NEAR(r.loglik, ll, 1e-8);
  EXPECT_NEAR(r.g2, g2, 1e-8);
  EXPECT_EQ(r.df, 4 + 2 - 4 - 2 + 1);
  // Expected counts: each group spread over its own total.
  EXPECT_NEAR(md.expect_sat(5), 25 * a1, 1e-9);
}

TEST(CatModel, AgreesWithAnIndependentEmOnSmallTables) {
  struct table {
    std::vector<int> levs;
    rows_t rows;
    std::vector<double> counts;
  };
  const std::vector<table> tables = {
      // Two groups, non-monotone cells of 3 x 2.
      {{3, 2}, {{1, 1}, {1, 2}, {2, 1}, {3, 2}, {2, 2}, {0, 1}, {0, 2}}, {5, 9, 4, 7, 3, 6, 2}},
      // Three groups that are not nested, fractional weights.
      {{2, 3, 2},
       {{1, 1, 1}, {2, 3, 2}, {1, 2, 2}, {2, 1, 1}, {1, 3, 1}, {0, 2, 1}, {0, 1, 2}, {2, 0, 2},
        {1, 0, 1}, {2, 2, 2}},
       {3.5, 2.25, 4, 1.5, 2, 3, 1.75, 2.5, 4.25, 1}},
      // Complete, one item missing, and a case missing everything.
      {{2, 2, 2}, {{1, 1, 1}, {2, 1, 2}, {1, 2, 2}, {2, 2, 1}, {1, 1, 2}, {0, 1, 1}, {0, 0, 0}},
       {4, 3, 5, 2, 6, 3, 2}},
  };
  for (size_t t = 0; t < tables.size(); ++t) {
    const table& tb = tables[t];
    mdinfo md;
    error_type err;
    const cat_result r = fit(md, tb.levs, tb.rows, tb.counts, 1e-15, 200000, err);
    ASSERT_EQ(r.status, 0) << trace(err);
    const oracle_fit o = oracle_catmod(tb.levs, tb.rows, tb.counts);
    EXPECT_NEAR(r.loglik, o.loglik, 1e-8) << t;
    EXPECT_NEAR(r.g2, o.g2, 1e-8) << t;
    EXPECT_EQ(r.df, o.df) << t;
    for (size_t c = 0; c < o.theta.size(); ++c) EXPECT_NEAR(md.theta(c + 1), o.theta[c], 1e-9);
  }
}

TEST(CatModel, MoreThanThirtyItemsGroupByTheWholeIndicatorRow) {
  // All items of one category but the first, one past the 32nd and the last. Missing that one
  // alone has the same 32-bit code as a complete pattern; the groups must still differ. Past 64
  // items the missing sets no longer fit one number and are compared item by item.
  for (const int nitems : {35, 70}) {
    SCOPED_TRACE(nitems);
    const int mid = nitems - 3;  // from 0: item 33 of 35, item 68 of 70
    std::vector<int> levs(nitems, 1);
    levs[0] = 2;
    levs[mid] = 3;
    levs[nitems - 1] = 2;
    auto row = [&](int a, int b, int c) {
      std::vector<int> v(nitems, 1);
      v[0] = a;
      v[mid] = b;
      v[nitems - 1] = c;
      return v;
    };
    const rows_t rows = {row(1, 1, 1), row(2, 3, 2), row(1, 2, 2), row(2, 1, 1), row(1, 0, 1),
                         row(2, 0, 2), row(0, 2, 1), row(2, 3, 0), row(1, 3, 1)};
    const std::vector<double> n = {4, 3, 5, 2, 6, 3, 2, 4, 1};
    mdinfo md;
    error_type err;
    const cat_result r = fit(md, levs, rows, n, 1e-15, 200000, err);
    ASSERT_EQ(r.status, 0) << trace(err);
    EXPECT_EQ(md.numdp, 4);
    // Complete patterns first, then by the missing set as a binary number, item 1 lowest.
    const int first_of_group[] = {1, 6, 7, 9};
    for (int k = 1; k <= 4; ++k) EXPECT_EQ(md.mdpst(k), first_of_group[k - 1]) << k;
    EXPECT_EQ(md.r(2, 1), 0);
    EXPECT_EQ(md.r(3, mid + 1), 0);
    EXPECT_EQ(md.r(4, nitems), 0);
    const oracle_fit o = oracle_catmod(levs, rows, n);
    EXPECT_NEAR(r.loglik, o.loglik, 1e-8);
    EXPECT_NEAR(r.g2, o.g2, 1e-8);
    EXPECT_EQ(r.df, o.df);
  }
}

// The patterns' marginals are shared out over a team; the fit is the same, bit for bit, for
// any team: a table with enough incomplete patterns for a team, and one whose patterns miss so
// many answers that their completions call for one.
TEST(CatModel, SameFitForAnyNumberOfThreads) {
  const struct {
    size_t items;
    int rows, missing_in_40;
  } tables[] = {{8, 12000, 3}, {10, 8000, 12}};
  for (const auto& table : tables) {
    SCOPED_TRACE(table.items);
    const std::vector<int> levs(table.items, 3);
    rows_t rows;
    std::vector<double> counts;
    double visits = 0.0;  // completions an E-step visits
    uint64_t s = 7;
    for (int i = 0; i < table.rows; ++i) {
      std::vector<int> row(levs.size());
      double ways = 1.0;
      for (auto& v : row) {
        s = s * 6364136223846793005ULL + 1442695040888963407ULL;
        const int u = static_cast<int>((s >> 33) % 40);
        v = u < table.missing_in_40 ? 0 : 1 + u % 3;
        ways *= v == 0 ? 3.0 : 1.0;
      }
      rows.push_back(row);
      counts.push_back(1.0 + i % 3);
      visits += ways;
    }
    if (table.items == 10) {
      EXPECT_GE(saturated_team(4, static_cast<int64_t>(visits)), 2);
    }
    std::vector<double> theta;
    cat_result first;
    for (int threads : {1, 4}) {
      SCOPED_TRACE(threads);
      mdinfo md;
      error_type err;
      patterns p = make_patterns(rows, counts);
      ASSERT_EQ(prepare(md, p, levs, err), 0) << trace(err);
      cat_result r;
      ASSERT_EQ(md_catmod(md, 1e-12, 30, r.iter, r.loglik, r.overflow, r.df, r.g2, err, threads), 0)
          << trace(err);
      const std::vector<double> t(md.theta.data(), md.theta.data() + md.theta.size());
      if (threads == 1) {
        theta = t;
        first = r;
        continue;
      }
      EXPECT_EQ(r.iter, first.iter);
      EXPECT_EQ(std::memcmp(&r.loglik, &first.loglik, sizeof(double)), 0);
      EXPECT_EQ(std::memcmp(&r.g2, &first.g2, sizeof(double)), 0);
      ASSERT_EQ(t.size(), theta.size());
      EXPECT_EQ(std::memcmp(t.data(), theta.data(), t.size() * sizeof(double)), 0);
    }
  }
}

// Many patterns are read, sorted and laid out on a team, and the E-step's per-pattern arrays made
// there: the record is the one a plain sort of the test's own gives (missing set as a binary
// number, item 1 lowest, then base cell, then input place), and every array, and a short fit
// from it, is bit for bit that of one thread: a missing set and base cell within 32 bits (a
// radix sort) and past them (13 items), repeated patterns and patterns nobody gave.
TEST(CatModel, PreliminariesOnATeamAreThoseOfOneThread) {
  const struct {
    int nitems, npatt, maxiter;
  } tables[] = {{10, 70000, 4}, {13, 50000, 0}};
  for (const auto& table : tables) {
    SCOPED_TRACE(table.nitems);
    const std::vector<int> levs(static_cast<size_t>(table.nitems), 3);
    std::mt19937 gen(5);
    std::uniform_int_distribution<int> answer(0, 9);
    rows_t rows;
    std::vector<double> counts;
    for (int i = 0; i < table.npatt; ++i) {
      std::vector<int> row(levs.size());
      for (auto& v : row) v = (answer(gen) + 2) / 3;  // 0 (missing) one time in ten
      if (i % 7 == 6) row = rows[static_cast<size_t>(i) / 3];
      rows.push_back(row);
      counts.push_back(i % 13 == 12 ? 0.0 : 0.25 * (1 + i % 5));
    }
    ASSERT_GE(row_pass_team(8, table.npatt, table.nitems), 2);

    // The test's own order.
    std::vector<std::array<int64_t, 3>> keys;
    for (int i = 0; i < table.npatt; ++i) {
      int64_t missing = 0, base = 1, place = 1;
      for (int j = 0; j < table.nitems; ++j) {
        if (rows[i][j] == 0) missing |= int64_t{1} << j;
        else base += (rows[i][j] - 1) * place;
        place *= 3;
      }
      keys.push_back({missing, base, i});
    }
    std::sort(keys.begin(), keys.end());

    patterns alone;
    mdinfo first;
    cat_result fitted;
    std::vector<double> theta;
    for (const int threads : {1, 2, 3, 8}) {
      SCOPED_TRACE(threads);
      mdinfo md;
      error_type err;
      patterns p = make_patterns(rows, counts);
      ASSERT_EQ(md_preliminaries(md, p.obspat, p.counts, table.nitems, 0, ints(levs),
                                 dynamic_array<int32_t, 1>(), 1, err, threads),
                0)
          << trace(err);
      cat_result r;
      if (table.maxiter > 0) {
        ASSERT_EQ(md_catmod(md, 1e-12, table.maxiter, r.iter, r.loglik, r.overflow, r.df, r.g2,
                            err, threads),
                  0)
            << trace(err);
        // The expected counts and G-squared the fit ends with are those of the plain pass.
        const std::vector<double> expected(md.expect_sat.data(),
                                           md.expect_sat.data() + md.expect_sat.size());
        double g2 = -1.0;
        ASSERT_EQ(md_lr_catmod(md, g2, err), 0) << trace(err);
        EXPECT_EQ(std::memcmp(&g2, &r.g2, sizeof(double)), 0) << g2 << " " << r.g2;
        EXPECT_EQ(std::memcmp(expected.data(), md.expect_sat.data(),
                              expected.size() * sizeof(double)),
                  0);
      }
      const auto same = [](const auto& a, const auto& b) {
        return a.size() == b.size() &&
               std::memcmp(a.data(), b.data(), static_cast<size_t>(a.size()) * sizeof(*a.data())) == 0;
      };
      const auto leading = [](const auto& a, const auto& b, int64_t n) {
        return std::equal(a.data(), a.data() + n, b.data());
      };
      if (threads == 1) {
        std::vector<int32_t> starts;
        for (int i = 1; i <= table.npatt; ++i) {
          const auto& want = keys[static_cast<size_t>(i) - 1];
          ASSERT_EQ(md.mobs(i), want[1]) << i;
          ASSERT_EQ(md.mdp(i), 1 + want[0]) << i;
          ASSERT_EQ(md.orig_counts(i), counts[static_cast<size_t>(want[2])]) << i;
          for (int j = 1; j <= table.nitems; ++j)
            ASSERT_EQ(md.orig_obspat(i, j), rows[static_cast<size_t>(want[2])][j - 1]) << i;
          if (i == 1 || keys[static_cast<size_t>(i) - 2][0] != want[0]) starts.push_back(i);
        }
        ASSERT_EQ(md.numdp, static_cast<int32_t>(starts.size()));
        for (int32_t k = 1; k <= md.numdp; ++k) {
          EXPECT_EQ(md.mdpst(k), starts[k - 1]);
          const int32_t end = k < md.numdp ? starts[k] : table.npatt + 1;
          EXPECT_EQ(md.nmdp(k), end - starts[k - 1]);
          const int64_t missing = keys[static_cast<size_t>(starts[k - 1]) - 1][0];
          for (int j = 1; j <= table.nitems; ++j) EXPECT_EQ(md.r(k, j), (missing >> (j - 1) & 1) ^ 1);
        }
        alone = std::move(p);
        first = std::move(md);
        fitted = r;
        continue;
      }
      EXPECT_TRUE(same(p.obspat, alone.obspat));
      EXPECT_TRUE(same(p.counts, alone.counts));
      ASSERT_EQ(md.numdp, first.numdp);
      EXPECT_TRUE(leading(md.mdp, first.mdp, table.npatt));
      EXPECT_TRUE(leading(md.mobs, first.mobs, table.npatt));
      EXPECT_TRUE(leading(md.mdpst, first.mdpst, md.numdp));
      EXPECT_TRUE(leading(md.umdp, first.umdp, md.numdp));
      EXPECT_TRUE(leading(md.nmdp, first.nmdp, md.numdp));
      EXPECT_TRUE(same(md.r, first.r));
      EXPECT_TRUE(same(md.orig_obspat, first.orig_obspat));
      EXPECT_TRUE(same(md.orig_counts, first.orig_counts));
      if (table.maxiter == 0) continue;
      EXPECT_EQ(r.iter, fitted.iter);
      EXPECT_EQ(std::memcmp(&r.loglik, &fitted.loglik, sizeof(double)), 0);
      EXPECT_EQ(std::memcmp(&r.g2, &fitted.g2, sizeof(double)), 0);
      EXPECT_TRUE(same(md.theta, first.theta));
      EXPECT_TRUE(same(md.expect_sat, first.expect_sat));
    }
  }
}

// One E-step and one product by the curvature give, bit for bit, what a plain spread of the
// sorted patterns gives, cell by cell in pattern order, whatever the team (which cuts the table
// into blocks by its last items): items of unequal categories, repeated rows (patterns sharing
// a base cell), patterns nobody gave, and rows missing items above and below any cut.
TEST(CatModel, EStepSumsAreThoseOfASpreadInPatternOrder) {
  const std::vector<int> levs = {3, 2, 4, 3, 2, 3, 4, 2, 3, 3, 2};
  rows_t rows;
  std::vector<double> counts;
  uint64_t s = 11;
  const auto next = [&s](int n) {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<int>((s >> 33) % static_cast<uint64_t>(n));
  };
  for (int i = 0; i < 12000; ++i) {
    std::vector<int> row;
    for (const int l : levs) row.push_back(next(10) < 3 ? 0 : 1 + next(l));
    rows.push_back(row);
    counts.push_back(i % 11 == 10 ? 0.0 : 0.5 + i % 4);
    if (i % 9 == 0) {
      rows.push_back(row);
      counts.push_back(1.25);
    }
  }
  patterns pt = make_patterns(rows, counts);
  mdinfo md;
  error_type err;
  ASSERT_EQ(prepare(md, pt, levs, err), 0) << trace(err);
  const int64_t ncells = md.ncells;
  const auto npatt = static_cast<int32_t>(md.orig_counts.size());
  const auto nitems = static_cast<int32_t>(levs.size());
  std::vector<double> theta(static_cast<size_t>(ncells)), v(theta.size());
  for (int64_t i = 0; i < ncells; ++i) {
    theta[i] = (1.0 + next(1000)) / (500.0 * static_cast<double>(ncells));
    v[i] = (next(2001) - 1000) / 997.0;
  }

  // Each sorted pattern's completions, ascending (the odometer's order, the first missing item
  // fastest), found by an odometer of the test's own.
  std::vector<std::vector<int64_t>> cells(static_cast<size_t>(npatt) + 1);
  for (int32_t p = 1; p <= npatt; ++p) {
    std::vector<int> y(levs.size());
    for (int32_t j = 1; j <= nitems; ++j) y[j - 1] = std::max(md.orig_obspat(p, j), 1);
    for (;;) {
      int64_t cell = 0, place = 1;
      for (int32_t j = 0; j < nitems; ++j) {
        cell += (y[j] - 1) * place;
        place *= levs[j];
      }
      cells[p].push_back(cell);
      int32_t j = 0;
      while (j < nitems && (md.orig_obspat(p, j + 1) != 0 || y[j] == levs[j])) {
        if (md.orig_obspat(p, j + 1) == 0) y[j] = 1;
        ++j;
      }
      if (j == nitems) break;
      ++y[j];
    }
  }
  const auto sum_over = [&](const std::vector<double>& x, int32_t p) {
    double m = 0.0;
    for (const int64_t c : cells[p]) m += x[c];
    return m;
  };
  std::vector<double> want_s(theta.size(), 0.0), want_h(theta.size(), 0.0), want_out(theta.size(), 0.0);
  double want_loglik = 0.0;
  for (int32_t p = 1; p <= npatt; ++p) {
    const double n = md.orig_counts(p);
    if (n == 0.0) continue;
    const double m = sum_over(theta, p), u = sum_over(v, p);
    want_loglik += n * std::log(m);
    const double a = n / m, b = a / m, c = n * u / (m * m);
    for (const int64_t i : cells[p]) {
      want_s[i] += a;
      want_h[i] += b;
      want_out[i] += c;
    }
  }
  int64_t ways = 0;
  for (int32_t p = 1; p <= npatt; ++p) ways += md.orig_counts(p) != 0.0 ? cells[p].size() : 0;
  ASSERT_GE(saturated_team(8, ways), 8);  // a team, hence blocks, for every count below

  for (const int threads : {1, 2, 3, 8}) {
    SCOPED_TRACE(threads);
    md_estep_scratch scratch;
    dynamic_array<int32_t, 1> c, mc;
    dynamic_allocation::int1_alloc(c, nitems, err);
    dynamic_allocation::int1_alloc(mc, nitems, err);
    std::vector<double> got_s(theta.size(), -1.0), got_h(theta.size(), -1.0), got_out(theta.size(), -1.0);
    std::vector<double> em(theta.size(), -1.0), gain(theta.size(), -1.0);
    md_cell_extras extras{em.data(), gain.data(), md.ntotal};
    double loglik = 0.0;
    bool positive = false;
    ASSERT_EQ(md_estep_sums(md, theta.data(), c, mc, got_s.data(), got_h.data(), loglik, positive,
                            threads, scratch, err, &extras),
              0)
        << trace(err);
    ASSERT_TRUE(positive);
    // What the E-step on a team took on beside the sums, cell by cell from the test's own sums
    // (one thread leaves them to the fit's own loops).
    ASSERT_EQ(extras.done, threads > 1);
    double most = 0.0;
    for (size_t i = 0; i < theta.size() && extras.done; ++i) {
      EXPECT_EQ(em[i], theta[i] * want_s[i] / md.ntotal) << i;
      const double g = want_s[i] - md.ntotal, d = std::max(g / want_h[i], -theta[i]);
      EXPECT_EQ(gain[i], want_h[i] > 0.0 ? g * d - 0.5 * want_h[i] * d * d : -0.0) << i;
      if (want_h[i] > 0.0) most = std::max(most, want_s[i]);
    }
    if (extras.done) {
      EXPECT_EQ(extras.most, most);
    }
    ASSERT_EQ(md_curvature_times(md, v.data(), c, mc, got_out.data(), threads, scratch, err), 0)
        << trace(err);
    EXPECT_EQ(std::memcmp(&loglik, &want_loglik, sizeof(double)), 0) << loglik << " " << want_loglik;
    EXPECT_EQ(std::memcmp(got_s.data(), want_s.data(), sizeof(double) * want_s.size()), 0);
    EXPECT_EQ(std::memcmp(got_h.data(), want_h.data(), sizeof(double) * want_h.size()), 0);
    EXPECT_EQ(std::memcmp(got_out.data(), want_out.data(), sizeof(double) * want_out.size()), 0);
  }
}

// A table far larger than its patterns can fill is held sparse, with the whole table's fit bit
// for bit: iterations, log-likelihood, G-squared, degrees of freedom, expected pattern counts and
// every cell's probability (0 where no pattern reaches). Complete and incomplete patterns sharing
// cells, patterns nobody gave, groups walked on the odometer (more than 65536 completions), a fit
// stopped at its iteration limit, one at a loose tolerance and a long one.
TEST(CatModel, SparseTableGivesTheWholeTablesBits) {
  struct table_case {
    std::vector<int> levs;
    int rows, seed;
    double missing, tol;
    int32_t maxiter;
  };
  const table_case cases[] = {{{3, 4, 5, 6, 7}, 15, 1, 0.2, 1e-12, 200},  {{3, 4, 5, 6, 7}, 15, 1, 0.2, 1.0, 50},
                              {{2, 9, 9, 9, 9}, 25, 2, 0.2, 1e-10, 100}, {{7, 7, 7}, 6, 3, 0.4, 1e-9, 80},
                              {{20, 20, 20, 20, 20}, 12, 4, 0.25, 1e-8, 4}};
  for (const table_case& tc : cases) {
    SCOPED_TRACE(::testing::Message() << tc.levs.size() << " items, " << tc.rows << " rows, tol " << tc.tol);
    std::mt19937 rng(static_cast<unsigned>(tc.seed));
    rows_t rows;
    std::vector<double> counts;
    for (int i = 0; i < tc.rows; ++i) {
      std::vector<int> row;
      for (const int l : tc.levs)
        row.push_back(std::uniform_real_distribution<>(0, 1)(rng) < tc.missing ? 0 : 1 + static_cast<int>(rng() % l));
      // Rows repeated, with and without missing answers, so that patterns share cells.
      rows.push_back(row);
      counts.push_back(i % 7 == 6 ? 0.0 : 1.0 + i % 3);
      if (i % 5 == 0) {
        row[0] = 0;
        rows.push_back(row);
        counts.push_back(2.5);
      }
    }
    mdinfo whole, sparse;
    sparse.whole_cells = 0;
    error_type e1, e2;
    const cat_result a = fit(whole, tc.levs, rows, counts, tc.tol, tc.maxiter, e1);
    const cat_result b = fit(sparse, tc.levs, rows, counts, tc.tol, tc.maxiter, e2);
    ASSERT_EQ(a.status, 0) << trace(e1);
    ASSERT_EQ(b.status, 0) << trace(e2);
    ASSERT_FALSE(whole.cells.allocated());
    ASSERT_TRUE(sparse.cells.allocated());
    ASSERT_LT(sparse.cells.size(), int64_t{sparse.ncells});
    EXPECT_EQ(a.iter, b.iter);
    EXPECT_EQ(std::memcmp(&a.loglik, &b.loglik, sizeof(double)), 0) << a.loglik << " " << b.loglik;
    EXPECT_EQ(std::memcmp(&a.g2, &b.g2, sizeof(double)), 0) << a.g2 << " " << b.g2;
    EXPECT_EQ(a.df, b.df);
    EXPECT_EQ(a.overflow, b.overflow);
    EXPECT_EQ(std::memcmp(whole.expect_sat.data(), sparse.expect_sat.data(),
                          sizeof(double) * static_cast<size_t>(whole.expect_sat.size())),
              0);
    std::vector<double> spread(static_cast<size_t>(whole.ncells), 0.0);
    for (int64_t k = 1; k <= sparse.cells.size(); ++k) spread[static_cast<size_t>(sparse.cells(k) - 1)] = sparse.theta(k);
    EXPECT_EQ(std::memcmp(spread.data(), whole.theta.data(), sizeof(double) * spread.size()), 0);
  }
}

// Four rows of items of 3, 3, 99, 99, 99 and 99 categories (865 million cells, 28 GB as a whole
// table) with an answer missing fit under an address-space limit of 1 GB more than the process
// holds, with the known answer: three complete rows and one whose 297 completions are not theirs
// take a quarter each, so the log-likelihood is 4 log(1/4), G-squared 6 log(4/3) + 2 log 4; a
// table whose patterns' completions pass what the process may hold is refused.
TEST(CatModel, FewRowsOfManyCategoriesFitUnderAnAddressSpaceLimit) {
#if defined(ZOQ_SANITIZE)
  GTEST_SKIP() << "the sanitizer's shadow memory does not fit under an address-space limit";
#endif
  const std::vector<int> levs = {3, 3, 99, 99, 99, 99};
  const rows_t rows = {{2, 1, 2, 1, 1, 2}, {1, 0, 3, 3, 2, 0}, {1, 3, 1, 2, 3, 1}, {2, 2, 50, 7, 9, 3}};
  const int status = testing_support::exit_under_address_limit(rlim_t{1} << 30, [&] {
    mdinfo md;
    error_type err;
    const cat_result r = fit(md, levs, rows, {1, 1, 1, 1}, 1e-10, 1000, err);
    if (r.status != 0) return 2;
    const bool known = std::fabs(r.loglik - 4 * std::log(0.25)) < 1e-12 &&
                       std::fabs(r.g2 - (6 * std::log(4.0 / 3) + 2 * std::log(4.0))) < 1e-12 &&
                       r.df == 3 * 99 * 99 * 99 - 1 && !r.overflow && md.cells.size() == 300;
    if (!known) return 1;
    // A row that misses all but its first answer has 288 million completions: more than the
    // limit (or the machine) holds, refused without a kill.
    rows_t more = rows;
    more.push_back({1, 0, 0, 0, 0, 0});
    mdinfo big;
    return fit(big, levs, more, {1, 1, 1, 1, 1}, 1e-10, 1000, err).status == -1 ? 0 : 4;
  });
  EXPECT_EQ(status, 0) << "1: another fit, 2: not fitted, 3: no limit, 4: too large fitted, -1: killed";
}

// At a tight tolerance the fit ends, converged, at the maximum that a brute-force EM run to its
// fixed point finds: binary items with missing answers, on tables of
// 2^6 to 2^14 cells. Stopping on the mean change over every cell, the larger tables stopped
// early: that mean falls with the number of cells however far the fit is from its maximum.
TEST(CatModel, StopsAtTheMaximumOfABruteForceEmWhateverTheTablesSize) {
  struct table_case {
    int items, rows;
    double missing;
    unsigned seed;
  };
  const table_case cases[] = {{6, 80, 0.25, 1}, {10, 120, 0.2, 2}, {14, 200, 0.1, 3}};
  for (const table_case& tc : cases) {
    SCOPED_TRACE(::testing::Message() << tc.items << " items, " << tc.rows << " rows");
    // Answers from two latent classes, so that items go together and the table is not flat.
    std::mt19937 rng(tc.seed);
    std::uniform_real_distribution<> u(0, 1);
    rows_t rows;
    for (int i = 0; i < tc.rows; ++i) {
      const double p = i % 2 == 0 ? 0.8 : 0.25;
      std::vector<int> row;
      for (int j = 0; j < tc.items; ++j) {
        const int y = u(rng) < p ? 1 : 2;
        row.push_back(u(rng) < tc.missing ? 0 : y);
      }
      rows.push_back(row);
    }
    const std::vector<int> levs(static_cast<size_t>(tc.items), 2);
    const std::vector<double> counts(rows.size(), 1.0);
    mdinfo md;
    error_type err;
    const cat_result r = fit(md, levs, rows, counts, 1e-8, 100000, err);
    ASSERT_EQ(r.status, 0) << trace(err);
    EXPECT_LE(r.iter, 100000);
    const oracle_fit o = oracle_catmod(levs, rows, counts);
    EXPECT_LE(r.loglik, o.loglik + 1e-9);
    EXPECT_GT(r.loglik, o.loglik - 1e-3);
    EXPECT_NEAR(r.g2, o.g2, 2e-3);
    EXPECT_EQ(r.df, o.df);
  }
}

TEST(CatModel, IterationControl) {
  mdinfo md;
  error_type err;
  // One item of three categories: the start is the single-precision third, and a limit of one
  // E-step ends the fit there, not converged.
  cat_result r = fit(md, {3}, {{1}, {2}, {3}}, {1, 1, 1}, 1e-4, 1, err);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.iter, 2);
  EXPECT_EQ(r.loglik, 3 * std::log(0.3333333432674408));

  // Two answers of three categories: the first EM step gives the answers' shares, where nothing
  // is left to gain; the second E-step sees so and ends the fit, whatever the tolerance.
  for (const double tol : {0.0, 1e-4, 10.0}) {
    r = fit(md, {3}, {{1}, {2}}, {1, 1}, tol, 1000, err);
    EXPECT_EQ(r.iter, 2);
    EXPECT_EQ(r.loglik, 2 * std::log(0.5));
    EXPECT_EQ(md.theta(3), 0.0);
  }

  // Without convergence the limit ends the fit without a failure, iter one past it, at a point
  // whose log-likelihood is above the start's.
  r = fit(md, {2, 2}, {{1, 1}, {2, 0}, {0, 2}}, {1, 2, 3}, -1.0, 7, err);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.iter, 8);
  EXPECT_GT(r.loglik, 6 * std::log(0.25) + 1.0);
}

// Where one E-step alone walks more than the budget of work, no E-step runs: the fit ends at
// once, not converged, with no log-likelihood, G-squared or expected counts, the degrees of
// freedom given. 23 binary items, each row answering one or two of them: about 4 and 2 million
// completions a row.
TEST(CatModel, AWalkPastTheBudgetIsNotBegun) {
  const int items = 23;
  const rows_t rows = testing::rows_answering_one_or_two(items);
  mdinfo md;
  error_type err;
  const cat_result r =
      fit(md, std::vector<int>(items, 2), rows, std::vector<double>(rows.size(), 1.0), 1e-4, 1000, err);
  ASSERT_EQ(r.status, 0) << trace(err);
  EXPECT_EQ(r.iter, 1001);
  EXPECT_TRUE(std::isnan(r.loglik));
  EXPECT_TRUE(std::isnan(r.g2));
  EXPECT_TRUE(std::isnan(md.expect_sat(1)));
  EXPECT_FALSE(md.theta.allocated());
  EXPECT_GT(r.df, 0);
}

// 20,000 rows of five binary items from three latent classes, 55 % of answers missing: the
// maximum lies where cells fall towards 0 and EM's tail is slow (stopped where its last step
// gains less than 1e-8 of the log-likelihood, plain EM ends 0.006 below it after 101 steps, and
// takes 1,000 to come within 1e-5). At the tolerance the fit statistics use the fit ends within
// 1e-4 of the maximum, which the brute-force EM certifies to 1e-6, in well under the limit.
TEST(CatModel, ReachesTheMaximumWherePlainEmsTailIsSlow) {
  std::mt19937 rng(2026);
  const auto u = [&rng] { return static_cast<double>(rng()) / 4294967296.0; };
  const int items = 5;
  double rho[3][items];
  for (auto& cls : rho)
    for (double& p : cls) p = 0.05 + 0.9 * u();
  std::map<std::vector<int>, double> tally;
  for (int i = 0; i < 20000; ++i) {
    const double w = u();
    const int c = w < 0.5 ? 0 : w < 0.8 ? 1 : 2;
    std::vector<int> row(items);
    bool any = false;
    for (int j = 0; j < items; ++j) {
      const int y = u() < rho[c][j] ? 1 : 2;
      row[static_cast<size_t>(j)] = u() < 0.55 ? 0 : y;
      any = any || row[static_cast<size_t>(j)] != 0;
    }
    if (!any) row[0] = u() < rho[c][0] ? 1 : 2;
    tally[row] += 1;
  }
  rows_t rows;
  std::vector<double> counts;
  for (const auto& [row, n] : tally) {
    rows.push_back(row);
    counts.push_back(n);
  }
  const std::vector<int> levs(items, 2);
  const oracle_fit o = oracle_catmod(levs, rows, counts);
  ASSERT_LT(o.above, 1e-6);
  mdinfo md;
  error_type err;
  const cat_result r = fit(md, levs, rows, counts, 1e-4, 1000, err);
  ASSERT_EQ(r.status, 0) << trace(err);
  EXPECT_LE(r.iter, 300);
  EXPECT_LE(r.loglik, o.loglik + 1e-6);
  EXPECT_GT(r.loglik, o.loglik - 1e-4);
  EXPECT_NEAR(r.g2, o.g2, 2e-4);
}

// 3,000 rows of six items of four categories from three latent classes, a tenth of the answers
// missing: EM's tail is where cells filled by the same incomplete patterns trade mass, which the
// gain of a Newton step on each cell alone does not see (stopped on that estimate at 1e-5, the
// fit ended 1.7e-4 below the maximum). The fit ends within 5e-5 of the maximum an independent SQUAREM EM
// reaches, with the concavity bound of its last point at most the tolerance.
TEST(CatModel, ReachesTheMaximumWhereCellsOfTheSamePatternsTradeMass) {
  std::mt19937 rng(2);
  const auto u = [&rng] { return static_cast<double>(rng()) / 4294967296.0; };
  const int items = 6, cats = 4;
  double rho[3][items][cats];
  for (auto& cls : rho)
    for (auto& item : cls)
      for (double& w : item) w = u() * u();
  std::map<std::vector<int>, double> tally;
  for (int i = 0; i < 3000; ++i) {
    const double w = u();
    const int c = w < 0.5 ? 0 : w < 0.75 ? 1 : 2;
    std::vector<int> row(items);
    bool any = false;
    for (int j = 0; j < items; ++j) {
      double left = u() * (rho[c][j][0] + rho[c][j][1] + rho[c][j][2] + rho[c][j][3]);
      int k = 0;
      while (k < cats - 1 && left > rho[c][j][k]) left -= rho[c][j][k++];
      row[static_cast<size_t>(j)] = u() < 0.1 ? 0 : k + 1;
      any = any || row[static_cast<size_t>(j)] != 0;
    }
    if (!any) row[0] = 1;
    tally[row] += 1;
  }
  rows_t rows;
  std::vector<double> counts;
  for (const auto& [row, n] : tally) {
    rows.push_back(row);
    counts.push_back(n);
  }
  const std::vector<int> levs(items, cats);
  const double maximum = squarem_oracle(levs, rows, counts);
  mdinfo md;
  error_type err;
  const cat_result r = fit(md, levs, rows, counts, 1e-4, 1000, err);
  ASSERT_EQ(r.status, 0) << trace(err);
  EXPECT_LE(r.iter, 1000);
  EXPECT_LE(r.loglik, maximum + 1e-5);
  EXPECT_GT(r.loglik, maximum - 5e-5);
}

TEST(CatModel, NonIntegerTotalsAndEmptyPatterns) {
  mdinfo md;
  error_type err;
  // The M-step divides by the exact total: the probabilities sum to 1 for a total of 10.5.
  cat_result r = fit(md, {2}, {{1}, {2}}, {4.25, 6.25}, 1e-12, 1000, err);
  ASSERT_EQ(r.status, 0) << trace(err);
  EXPECT_DOUBLE_EQ(md.theta(1) + md.theta(2), 1.0);
  EXPECT_DOUBLE_EQ(md.theta(1), 4.25 / 10.5);

  // A pattern of weight 0 neither stops the fit nor adds to G-squared; its expected count is
  // still given.
  r = fit(md, {2, 2}, {{1, 1}, {2, 2}, {1, 2}, {0, 1}}, {3, 5, 0, 2}, 1e-14, 100000, err);
  ASSERT_EQ(r.status, 0) << trace(err);
  const oracle_fit o = oracle_catmod({2, 2}, {{1, 1}, {2, 2}, {0, 1}}, {3, 5, 2});
  EXPECT_NEAR(r.loglik, o.loglik, 1e-8);
  EXPECT_NEAR(r.g2, o.g2, 1e-8);
  EXPECT_EQ(md.expect_sat(2), 0.0);  // sorted: (1,1), (1,2), (2,2), (0,1)
  EXPECT_NEAR(md.expect_sat(1), 8 * md.theta(1), 1e-12);
}

TEST(CatModel, Refusals) {
  struct refusal {
    std::vector<int> levs;
    rows_t rows;
    std::vector<double> counts;
    std::string text;
  };
  const std::string prelim = "\nOCCURRED IN: md_preliminaries in MOD estimation";
  const std::vector<refusal> cases = {
      {{2, 0}, {{1, 0}}, {1}, "There is a zero or negative number\nin the nrc or nrs array." + prelim},
      {std::vector<int>(31, 2), {std::vector<int>(31, 1)}, {1},
       "The CAT model has too many cells.\nThe allowable maximum is 2147483647." + prelim},
      {{2, 2}, {{1, 3}}, {1},
       "A response pattern holds a category outside\nthe range of its item." + prelim},
      {{2, 2}, {}, {}, "There are no response patterns for the CAT model." + prelim},
  };
  for (const auto& c : cases) {
    mdinfo md;
    error_type err;
    patterns p = make_patterns(c.rows, c.counts);
    if (c.rows.empty()) dynamic_allocation::int2_alloc(p.obspat, 0, 2, err);
    EXPECT_EQ(prepare(md, p, c.levs, err), -1);
    EXPECT_EQ(trace(err), c.text);
  }

  // A record that was not reset is refused as a whole.
  mdinfo md;
  error_type err;
  patterns p = make_patterns({{1}}, {1});
  ASSERT_EQ(prepare(md, p, {2}, err), 0);
  EXPECT_EQ(prepare(md, p, {2}, err), -1);
  EXPECT_EQ(trace(err), "Could not allocate one or more of the local variables." + prelim);

  // A total of zero cannot be divided by.
  error_type err2;
  const cat_result r = fit(md, {2}, {{1}, {2}}, {0, 0}, 1e-8, 10, err2);
  EXPECT_EQ(r.status, -1);
  EXPECT_EQ(trace(err2),
            "Attempted division by zero\nntotal\nOCCURRED IN: md_catmod in MOD estimation");
}

TEST(CatModel, StorageFailuresAndReset) {
  mdinfo md;
  error_type err;
  patterns p = make_patterns({{1, 1}, {0, 2}}, {1, 2});
  ASSERT_EQ(prepare(md, p, {2, 2}, err), 0);
  int32_t iter;
  double ll, g2;
  bool ovf;
  int32_t df;
  storage_seam::fail_allocation_after(6);  // mc, c, t1, t2, h, then theta
  EXPECT_EQ(md_catmod(md, 1e-8, 10, iter, ll, ovf, df, g2, err), -1);
  storage_seam::reset();
  EXPECT_EQ(trace(err),
            "Unable to allocate memory for object\nmd_catmod: mdinfo%theta\n"
            "OCCURRED IN: dbl1_alloc in MOD dynamic_allocation");

  error_type err2;
  storage_seam::fail_release_after(2);  // levs, then r
  EXPECT_EQ(nullify_mdinfo(md, err2), -1);
  storage_seam::reset();
  EXPECT_EQ(trace(err2),
            "Unable to deallocate memory for object\nnullify_mdinfo: mdinfo%r\n"
            "OCCURRED IN: int2_dealloc in MOD dynamic_allocation");
  EXPECT_TRUE(md.mdp.allocated());
  error_type err3;
  EXPECT_EQ(nullify_mdinfo(md, err3), 0);
  EXPECT_TRUE(static_cast<bool>(md.is_null));
  EXPECT_FALSE(md.orig_counts.allocated());
  EXPECT_EQ(md.ncells, 0);
  EXPECT_EQ(nullify_mdinfo(md, err3), 0);
}

}  // namespace
}  // namespace zoq::estimation
