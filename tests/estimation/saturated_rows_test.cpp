// The CAT model's record prepared from the rows in one sort is the record of the patterns the
// rows fold into, bit for bit, and rows it cannot promise that for are left to the fold.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/estimation/fitstats/fitstats.h"
#include "core/estimation/fitstats/saturated.h"
#include "core/estimation/team.h"
#include "core/storage/allocation.h"

namespace zoq::estimation {
namespace {

std::string trace(const error_type& err) { return get_error_message(err, "UNIX"); }

// Rows of nci class items and ni status items at each of nt times, with their weights.
struct table {
  int32_t nci = 0, ni = 0, nt = 1;
  std::vector<int> levels;  // of each column
  dynamic_array<int32_t, 1> nrc, nrs;
  dynamic_array<int32_t, 2> y;
  dynamic_array<double, 1> w;
  int64_t rows() const { return y.extent(1); }
};

table make_table(int32_t nci, const std::vector<int>& nrc, int32_t ni, const std::vector<int>& nrs,
                 int32_t nt, const std::vector<std::vector<int>>& rows,
                 const std::vector<double>& w) {
  table t;
  error_type err;
  t.nci = nci;
  t.ni = ni;
  t.nt = nt;
  dynamic_allocation::int1_alloc(t.nrc, nci, err);
  dynamic_allocation::int1_alloc(t.nrs, ni, err);
  for (int j = 0; j < nci; ++j) t.nrc(j + 1) = nrc[j];
  for (int j = 0; j < ni; ++j) t.nrs(j + 1) = nrs[j];
  for (int j = 0; j < nci; ++j) t.levels.push_back(nrc[j]);
  for (int s = 0; s < nt && ni > 0; ++s)
    for (int j = 0; j < ni; ++j) t.levels.push_back(nrs[j]);
  const auto n = static_cast<int32_t>(rows.size());
  dynamic_allocation::int2_alloc(t.y, n, static_cast<int32_t>(t.levels.size()), err);
  dynamic_allocation::dbl1_alloc(t.w, n, err);
  for (int32_t i = 0; i < n; ++i) {
    for (size_t j = 0; j < t.levels.size(); ++j) t.y(i + 1, static_cast<int64_t>(j) + 1) = rows[i][j];
    t.w(i + 1) = w[i];
  }
  return t;
}

// Rows drawn at random, a missing answer one time in ten: every fifth repeats an earlier row and
// every third the second row, a run of equal rows longer than a team's range of rows.
std::vector<std::vector<int>> draw_rows(const std::vector<int>& levels, int n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> u(0, 999);
  std::vector<std::vector<int>> rows;
  for (int i = 0; i < n; ++i) {
    std::vector<int> r(levels.size());
    for (size_t j = 0; j < levels.size(); ++j) {
      const int x = u(gen);
      r[j] = x < 100 ? 0 : 1 + x % levels[j];
    }
    if (i % 5 == 4) r = rows[static_cast<size_t>(i) / 2];
    if (i % 3 == 2 && i > 1) r = rows[1];
    rows.push_back(r);
  }
  return rows;
}

// The record as the rows folded by aggregate_items and then sorted by md_preliminaries give it.
void fold_then_prepare(const table& t, mdinfo& md) {
  error_type err;
  dynamic_array<int32_t, 2> obspat;
  dynamic_array<double, 1> counts;
  ASSERT_EQ(aggregate_items(err, obspat, counts, t.nci, static_cast<int32_t>(t.rows()), t.ni,
                            t.nt, t.nrc, t.nrs, t.y, t.w),
            0)
      << trace(err);
  ASSERT_EQ(md_preliminaries(md, obspat, counts, t.nci, t.ni, t.nrc, t.nrs, t.nt, err), 0)
      << trace(err);
}

int32_t from_rows(const table& t, mdinfo& md, bool& taken, error_type& err, int32_t threads) {
  return md_preliminaries_of_rows(md, view(t.y), t.w, t.nci, t.ni, t.nrc, t.nrs, t.nt, taken, err,
                                  threads);
}

template <class A>
bool same_bits(const A& a, const A& b, int64_t n) {
  return a.size() >= n && b.size() >= n &&
         std::memcmp(a.data(), b.data(), static_cast<size_t>(n) * sizeof(*a.data())) == 0;
}

void expect_same_record(const mdinfo& md, const mdinfo& want) {
  const int64_t npatt = want.orig_counts.size();
  ASSERT_EQ(md.orig_counts.size(), npatt);
  ASSERT_EQ(md.numdp, want.numdp);
  EXPECT_EQ(md.ncells, want.ncells);
  EXPECT_EQ(std::memcmp(&md.ntotal, &want.ntotal, sizeof(double)), 0) << md.ntotal;
  EXPECT_TRUE(same_bits(md.levs, want.levs, want.levs.size()));
  EXPECT_TRUE(same_bits(md.jmp, want.jmp, want.jmp.size()));
  EXPECT_TRUE(same_bits(md.orig_counts, want.orig_counts, npatt));
  EXPECT_TRUE(same_bits(md.orig_obspat, want.orig_obspat, want.orig_obspat.size()));
  EXPECT_TRUE(same_bits(md.mdp, want.mdp, npatt));
  EXPECT_TRUE(same_bits(md.mobs, want.mobs, npatt));
  EXPECT_TRUE(same_bits(md.r, want.r, want.r.size()));
  EXPECT_TRUE(same_bits(md.mdpst, want.mdpst, want.numdp));
  EXPECT_TRUE(same_bits(md.umdp, want.umdp, want.numdp));
  EXPECT_TRUE(same_bits(md.nmdp, want.nmdp, want.numdp));
  EXPECT_EQ(md.x.size(), want.x.size());
  EXPECT_EQ(md.cells.allocated(), want.cells.allocated());
}

// Rows with repeats, weights of whole numbers and of 0, on teams of 1, 2, 3 and 8: the record of
// the folded patterns, and the counts a map of whole rows sums, in order of missing set and then
// base cell.
TEST(SaturatedRows, OneSortGivesTheRecordOfTheFoldedPatterns) {
  const struct {
    int32_t nci;
    std::vector<int> nrc;
    int32_t ni;
    std::vector<int> nrs;
    int32_t nt, rows;
  } cases[] = {{10, std::vector<int>(10, 3), 0, {}, 1, 90000},
               {2, {2, 4}, 3, {3, 2, 5}, 2, 120000},
               {3, {2, 3, 2}, 0, {}, 1, 50}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rows);
    std::vector<int> levels = c.nrc;
    for (int s = 0; s < c.nt && c.ni > 0; ++s) levels.insert(levels.end(), c.nrs.begin(), c.nrs.end());
    const auto rows = draw_rows(levels, c.rows, 3);
    std::vector<double> w;
    for (int i = 0; i < c.rows; ++i) w.push_back(i % 11 == 10 ? 0.0 : 1.0 + i % 4);
    const table t = make_table(c.nci, c.nrc, c.ni, c.nrs, c.nt, rows, w);
    if (c.rows > 10000) {
      ASSERT_GE(row_pass_team(8, c.rows, static_cast<int64_t>(levels.size())), 2);
    }

    // The map's order: missing set (item 1 its lowest bit), then base cell.
    std::map<std::pair<int64_t, int64_t>, double> want;
    for (size_t i = 0; i < rows.size(); ++i) {
      int64_t missing = 0, base = 1, place = 1;
      for (size_t j = 0; j < levels.size(); ++j) {
        if (rows[i][j] == 0) missing |= int64_t{1} << j;
        else base += (rows[i][j] - 1) * place;
        place *= levels[j];
      }
      want[{missing, base}] += w[i];
    }
    mdinfo folded;
    fold_then_prepare(t, folded);
    ASSERT_EQ(folded.orig_counts.size(), static_cast<int64_t>(want.size()));
    for (const int threads : {1, 2, 3, 8}) {
      SCOPED_TRACE(threads);
      mdinfo md;
      error_type err;
      bool taken = false;
      ASSERT_EQ(from_rows(t, md, taken, err, threads), 0) << trace(err);
      ASSERT_TRUE(taken);
      expect_same_record(md, folded);
      int64_t p = 0;
      for (const auto& [key, count] : want) {
        ++p;
        ASSERT_EQ(md.mdp(p), 1 + key.first) << p;
        ASSERT_EQ(md.mobs(p), key.second) << p;
        ASSERT_EQ(md.orig_counts(p), count) << p;
      }
    }
  }
}

// Weights that are not whole numbers, or whose sum in another order could differ, answers
// outside their categories and keys past one word: nothing is prepared, nothing reported, and
// the fold takes the rows. Weights just below 2^53 in all are taken, their total exact.
TEST(SaturatedRows, LeavesWhatItCannotPromiseToTheFold) {
  const double big = std::ldexp(1.0, 52);
  const std::vector<std::vector<int>> two = {{1, 2}, {0, 1}, {2, 2}};
  const struct {
    const char* what;
    std::vector<int> levels;
    std::vector<std::vector<int>> rows;
    std::vector<double> w;
    bool taken;
  } cases[] = {
      {"a weight of a half", {2, 2}, two, {1, 0.5, 2}, false},
      {"a weight not a number", {2, 2}, two, {1, std::nan(""), 2}, false},
      {"an infinite weight", {2, 2}, two, {1, HUGE_VAL, 2}, false},
      {"weights summing to 2^53", {2, 2}, two, {big, 1, big - 1}, false},
      {"weights summing below 2^53", {2, 2}, two, {big, 1, big - 2}, true},
      {"an answer above its categories", {2, 2}, {{1, 2}, {0, 3}}, {1, 1}, false},
      {"an answer below 0", {2, 2}, {{1, 2}, {-1, 1}}, {1, 1}, false},
      {"33 items", std::vector<int>(33, 2), {std::vector<int>(33, 1)}, {1}, false},
      {"40 bits of missing set and base cell", std::vector<int>(12, 5),
       {std::vector<int>(12, 1)}, {1}, false},
      {"no rows", {2, 2}, {}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const table t = make_table(static_cast<int32_t>(c.levels.size()), c.levels, 0, {}, 1, c.rows, c.w);
    mdinfo md;
    error_type err;
    bool taken = !c.taken;
    ASSERT_EQ(from_rows(t, md, taken, err, 8), 0) << trace(err);
    EXPECT_EQ(get_error_status(err), 0);
    EXPECT_EQ(taken, c.taken);
    if (!c.taken) {
      EXPECT_FALSE(md.r.allocated());
      EXPECT_FALSE(md.orig_counts.allocated());
      continue;
    }
    mdinfo folded;
    fold_then_prepare(t, folded);
    expect_same_record(md, folded);
    EXPECT_EQ(md.ntotal, std::ldexp(1.0, 53) - 1);
  }
}

}  // namespace
}  // namespace zoq::estimation
