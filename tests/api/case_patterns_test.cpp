// Cases folded into patterns: against a brute-force count of alike cases, and the covariate
// tests' refits of folded cases against refits of the cases themselves.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "core/api/case_patterns.h"
#include "tests/api/zab_data.h"

namespace zoq::apitest {
namespace {

using api::case_patterns;
using api::fold_cases;

struct fold_case {
  const char* name;
  int64_t n;
  int32_t columns, categories;
  bool groups, freq;
};

TEST(CasePatterns, EveryPatternHoldsItsAlikeCasesInOrderOfTheirFirstCase) {
  const fold_case cases[] = {
      {"two cases, both unanswered", 2, 1, 0, false, false},
      {"few categories", 500, 3, 2, false, false},
      {"groups split alike answers", 500, 3, 2, true, false},
      {"frequencies add up", 300, 2, 3, false, true},
      {"groups and frequencies", 1000, 4, 3, true, true},
      {"one column, missing answers", 200, 1, 4, false, false},
  };
  for (const fold_case& c : cases) {
    std::mt19937_64 rng(static_cast<uint64_t>(c.n) * 31 + c.columns);
    std::uniform_int_distribution<int32_t> answer(0, c.categories), group(1, 2);
    std::uniform_real_distribution<double> weight(0.25, 3.0);
    std::vector<int32_t> y(size_t(c.n) * c.columns), g;
    std::vector<double> f;
    for (auto& v : y) v = answer(rng);
    if (c.groups) g.resize(size_t(c.n));
    for (auto& v : g) v = group(rng);
    if (c.freq) f.resize(size_t(c.n));
    for (auto& v : f) v = weight(rng);
    case_patterns out;
    ASSERT_TRUE(fold_cases(y.data(), c.n, c.columns, c.groups ? g.data() : nullptr,
                           c.freq ? f.data() : nullptr, out))
        << c.name;
    // Brute force: each case against the patterns of the cases before it.
    std::vector<int64_t> first;
    std::vector<double> total;
    for (int64_t i = 0; i < c.n; ++i) {
      size_t p = 0;
      for (; p < first.size(); ++p) {
        bool same = !c.groups || g[size_t(first[p])] == g[size_t(i)];
        for (int32_t j = 0; j < c.columns && same; ++j)
          same = y[size_t(first[p] + c.n * j)] == y[size_t(i + c.n * j)];
        if (same) break;
      }
      if (p == first.size()) {
        first.push_back(i);
        total.push_back(0.0);
      }
      total[p] += c.freq ? f[size_t(i)] : 1.0;
    }
    const auto count = static_cast<int64_t>(first.size());
    ASSERT_EQ(out.count, count) << c.name;
    ASSERT_EQ(out.y.size(), size_t(count * c.columns)) << c.name;
    EXPECT_EQ(out.group.size(), c.groups ? size_t(count) : 0u) << c.name;
    for (int64_t p = 0; p < count; ++p) {
      for (int32_t j = 0; j < c.columns; ++j)
        EXPECT_EQ(out.y[size_t(p + count * j)], y[size_t(first[size_t(p)] + c.n * j)]) << c.name;
      if (c.groups) {
        EXPECT_EQ(out.group[size_t(p)], g[size_t(first[size_t(p)])]) << c.name;
      }
      // Added in case order, as the brute force adds them.
      EXPECT_EQ(out.freq[size_t(p)], total[size_t(p)]) << c.name << " pattern " << p;
    }
  }
}

TEST(CasePatterns, CasesAllDifferentAreNotFolded) {
  const std::vector<int32_t> y = {1, 2, 3, 1, 1, 1, 2, 2};  // 4 cases, 2 columns
  case_patterns out;
  EXPECT_FALSE(fold_cases(y.data(), 4, 2, nullptr, nullptr, out));
  EXPECT_EQ(out.count, 0);
  const std::vector<int32_t> same = {1, 1, 2, 2};  // alike answers in two groups
  const std::vector<int32_t> groups = {1, 2};
  EXPECT_FALSE(fold_cases(same.data(), 2, 2, groups.data(), nullptr, out));
  EXPECT_TRUE(fold_cases(same.data(), 2, 2, nullptr, nullptr, out));
  EXPECT_FALSE(fold_cases(y.data(), 1, 2, nullptr, nullptr, out));
}

// The refits of a model with one covariate fit the folded cases; with every case a cluster of
// its own the same refits fit the cases themselves (clusters leave the fits alone and are never
// folded). The two must reach the same maxima from the same starts.
TEST(CasePatterns, RefitsOfFoldedCasesReachTheMaximaOfTheCases) {
  struct refit_case {
    const char* name;
    int nstr;
    bool freq;
    int cores;
  };
  const refit_case cases[] = {
      {"plain", 1, false, 1},
      {"groups", 2, false, 1},
      {"frequencies", 1, true, 1},
      {"groups and frequencies, starts side by side", 2, true, 4},
  };
  for (const refit_case& c : cases) {
    zab_problem p = simulated_problem(400, 1, 1.2, 41);
    p.nstr = c.nstr;
    if (c.nstr == 2) {
      p.strata.resize(size_t(p.nkase));
      for (size_t i = 0; i < p.strata.size(); ++i) p.strata[i] = 1 + int32_t(i % 3 == 0);
    }
    if (c.freq) {
      p.use_freq = 0xFF;
      p.freq.resize(size_t(p.nkase));
      for (size_t i = 0; i < p.freq.size(); ++i) p.freq[i] = 0.5 + double(i % 4);
    }
    p.cores = c.cores;
    p.nstarts = 3;
    p.random_starts = 0xFF;
    p.seed = 7;
    zab_problem cases_apart = p;
    cases_apart.clusters.resize(size_t(p.nkase));
    for (size_t i = 0; i < cases_apart.clusters.size(); ++i)
      cases_apart.clusters[i] = int32_t(i) + 1;
    ASSERT_TRUE(p.run()) << c.name << ": " << p.message();
    ASSERT_TRUE(cases_apart.run()) << c.name << ": " << cases_apart.message();
    ASSERT_EQ(p.converged, 0xFF) << c.name;
    EXPECT_EQ(p.loglik, cases_apart.loglik) << c.name;
    EXPECT_NEAR(p.test_loglik[0], cases_apart.test_loglik[0],
                1e-12 * std::fabs(cases_apart.test_loglik[0]))
        << c.name;
    EXPECT_LT(p.test_loglik[0], p.loglik) << c.name;
    EXPECT_EQ(p.test_seed[0], cases_apart.test_seed[0]) << c.name;
    EXPECT_EQ(p.test_status[0], 0) << c.name;
  }
}

}  // namespace
}  // namespace zoq::apitest
