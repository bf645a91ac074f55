#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/estimation/fitstats/fitstats.h"
#include "core/estimation/team.h"
#include "core/storage/allocation.h"

namespace zoq::estimation {
namespace {

using rows_t = std::vector<std::vector<int>>;

std::string trace(const error_type& err) { return get_error_message(err, "UNIX"); }

struct input {
  int32_t nci = 0, ni = 0, nt = 1;
  dynamic_array<int32_t, 1> nrc, nrs;
  dynamic_array<int32_t, 2> y;
  dynamic_array<double, 1> w;
};

input class_items(const std::vector<int>& levs, const rows_t& rows,
                  const std::vector<double>& w) {
  input in;
  error_type err;
  in.nci = static_cast<int32_t>(levs.size());
  dynamic_allocation::int1_alloc(in.nrc, in.nci, err);
  dynamic_allocation::int1_alloc(in.nrs, 0, err);
  for (int j = 0; j < in.nci; ++j) in.nrc(j + 1) = levs[j];
  const int32_t n = static_cast<int32_t>(rows.size());
  dynamic_allocation::int2_alloc(in.y, n, in.nci, err);
  dynamic_allocation::dbl1_alloc(in.w, n, err);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < in.nci; ++j) in.y(i + 1, j + 1) = rows[i][j];
    in.w(i + 1) = w[i];
  }
  return in;
}

struct aggregated {
  dynamic_array<int32_t, 2> obspat;
  dynamic_array<double, 1> counts;
};

int32_t run(input& in, aggregated& out, error_type& err) {
  return aggregate_items(err, out.obspat, out.counts, in.nci, static_cast<int32_t>(in.y.extent(1)),
                         in.ni, in.nt, in.nrc, in.nrs, in.y, in.w);
}

// Oracle: a map keyed by the whole row orders rows lexicographically, 0 (missing) first.
void expect_matches_map(const aggregated& out, const rows_t& rows, const std::vector<double>& w) {
  std::map<std::vector<int>, double> want;
  for (size_t i = 0; i < rows.size(); ++i) want[rows[i]] += w[i];
  ASSERT_EQ(out.obspat.extent(1), static_cast<int64_t>(want.size()));
  ASSERT_EQ(out.counts.extent(1), static_cast<int64_t>(want.size()));
  int64_t p = 0;
  for (const auto& [row, count] : want) {
    ++p;
    for (size_t j = 0; j < row.size(); ++j) ASSERT_EQ(out.obspat(p, j + 1), row[j]) << p;
    EXPECT_DOUBLE_EQ(out.counts(p), count) << p;
  }
}

TEST(AggregateItems, OrdersPatternsAndSumsWeights) {
  // Two items of 2 and 3 categories: missing before category 1, first item most significant.
  const rows_t rows = {{1, 3}, {0, 2}, {2, 0}};
  input in = class_items({2, 3}, rows, {1, 1, 1});
  aggregated out;
  error_type err;
  ASSERT_EQ(run(in, out, err), 0);
  const rows_t want = {{0, 2}, {1, 3}, {2, 0}};
  for (int p = 1; p <= 3; ++p)
    for (int j = 1; j <= 2; ++j) EXPECT_EQ(out.obspat(p, j), want[p - 1][j - 1]);

  // Repeated rows merge, their weights summed.
  const rows_t rep = {{1, 2}, {2, 1}, {1, 2}};
  input in2 = class_items({2, 2}, rep, {0.5, 2.0, 1.25});
  aggregated out2;
  ASSERT_EQ(run(in2, out2, err), 0);
  expect_matches_map(out2, rep, {0.5, 2.0, 1.25});
  EXPECT_EQ(out2.counts(1), 1.75);

  // Class and status items together: the status items of each time follow the class items.
  input in3;
  in3.nci = 1;
  in3.ni = 2;
  in3.nt = 2;
  dynamic_allocation::int1_alloc(in3.nrc, 1, err);
  dynamic_allocation::int1_alloc(in3.nrs, 2, err);
  in3.nrc(1) = 2;
  in3.nrs(1) = 3;
  in3.nrs(2) = 2;
  const rows_t rows3 = {{2, 3, 2, 1, 0}, {1, 0, 1, 3, 2}, {2, 3, 2, 1, 0}, {1, 0, 1, 2, 2}};
  dynamic_allocation::int2_alloc(in3.y, 4, 5, err);
  dynamic_allocation::dbl1_alloc(in3.w, 4, err);
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 5; ++j) in3.y(i + 1, j + 1) = rows3[i][j];
    in3.w(i + 1) = i + 1;
  }
  aggregated out3;
  ASSERT_EQ(run(in3, out3, err), 0);
  expect_matches_map(out3, rows3, {1, 2, 3, 4});
  EXPECT_EQ(get_error_status(err), 0);
}

TEST(AggregateItems, ManyBinaryItemsKeepDistinctRowsDistinct) {
  // 20 and 30 items fit a 64-bit key; 45 items need the item-by-item comparison. Rows that
  // differ in a single item, and rows whose 32-bit keys would coincide, must stay apart.
  std::mt19937 gen(7);
  for (int nitems : {20, 30, 45}) {
    std::vector<int> levs(nitems, 2);
    rows_t rows;
    std::vector<double> w;
    std::uniform_int_distribution<int> answer(0, 2);
    for (int i = 0; i < 400; ++i) {
      std::vector<int> r(nitems);
      for (auto& v : r) v = answer(gen);
      rows.push_back(r);
      // Neighbours: one item changed, and an exact repeat.
      auto r2 = r;
      r2[i % nitems] = (r2[i % nitems] + 1) % 3;
      rows.push_back(r2);
      if (i % 5 == 0) rows.push_back(r);
    }
    // Two rows whose mixed-radix keys differ by exactly 2^32: equal in 32-bit arithmetic.
    if (nitems >= 30) {
      int64_t a = 0, b = int64_t{1} << 32;
      std::vector<int> ra(nitems, 0), rb(nitems, 0);
      for (int k = nitems - 1; k >= 0; --k, a /= 3, b /= 3) {
        ra[k] = static_cast<int>(a % 3);
        rb[k] = static_cast<int>(b % 3);
      }
      ra[0] = 1;
      rb[0] = 1;
      rows.push_back(ra);
      rows.push_back(rb);
    }
    for (size_t i = 0; i < rows.size(); ++i) w.push_back(1.0 + static_cast<double>(i % 3));
    input in = class_items(levs, rows, w);
    aggregated out;
    error_type err;
    ASSERT_EQ(run(in, out, err), 0) << nitems;
    expect_matches_map(out, rows, w);
  }
}

TEST(AggregateItems, AnswersOutsideTheCategoriesStillSeparate) {
  // A value above its item's categories would alias another row under a mixed-radix key.
  const rows_t rows = {{1, 3}, {2, 0}, {1, 3}, {0, 5}, {1, 0}};
  input in = class_items({2, 2}, rows, {1, 2, 3, 4, 5});
  aggregated out;
  error_type err;
  ASSERT_EQ(run(in, out, err), 0);
  expect_matches_map(out, rows, {1, 2, 3, 4, 5});
}

// Tables large enough to be sorted and laid out on a team give on any team what the map gives,
// and, bit for bit, what one thread gives: keys of 32 bits (row and key in one word), of 64 bits
// (items past what 32 bits spell), and an answer outside its categories (whole rows compared).
TEST(AggregateItems, ATeamSortsAndFoldsAsOneThreadDoes) {
  const struct {
    int nitems, levels, rows;
    bool outside;
  } tables[] = {{10, 3, 120000, false}, {24, 2, 40000, false}, {10, 3, 60000, true}};
  for (const auto& table : tables) {
    SCOPED_TRACE(table.nitems);
    std::mt19937 gen(11);
    std::uniform_int_distribution<int> answer(0, 3 * table.levels);
    rows_t rows;
    std::vector<double> w;
    for (int i = 0; i < table.rows; ++i) {
      std::vector<int> r(static_cast<size_t>(table.nitems));
      // A missing answer one time in 3 * levels + 1, the categories equally often otherwise;
      // every fifth row repeats an earlier one, and a third of the rows one row, a run longer
      // than a range of a team.
      for (auto& v : r) v = (answer(gen) + table.levels - 1) / 3 % (table.levels + 1);
      if (i % 5 == 4) r = rows[static_cast<size_t>(i) / 2];
      if (i % 3 == 2) r = rows[1];
      rows.push_back(r);
      w.push_back(0.1 * (1 + i % 7));
    }
    if (table.outside) rows[17][3] = table.levels + 2;
    ASSERT_GE(row_pass_team(8, table.rows, table.nitems), 2);
    input in = class_items(std::vector<int>(static_cast<size_t>(table.nitems), table.levels), rows, w);
    aggregated alone;
    for (const int threads : {1, 2, 3, 8}) {
      SCOPED_TRACE(threads);
      aggregated out;
      error_type err;
      ASSERT_EQ(aggregate_items(err, out.obspat, out.counts, in.nci, table.rows, in.ni, in.nt,
                                in.nrc, in.nrs, in.y, in.w, threads),
                0)
          << trace(err);
      if (threads == 1) {
        expect_matches_map(out, rows, w);
        alone = std::move(out);
        continue;
      }
      ASSERT_EQ(out.obspat.size(), alone.obspat.size());
      EXPECT_TRUE(std::equal(out.obspat.data(), out.obspat.data() + out.obspat.size(),
                             alone.obspat.data()));
      EXPECT_EQ(std::memcmp(out.counts.data(), alone.counts.data(),
                            static_cast<size_t>(alone.counts.size()) * sizeof(double)),
                0);
    }
  }
}

TEST(AggregateItems, EmptyInputShapesAndStorage) {
  error_type err;
  input empty = class_items({2, 2}, {}, {});
  aggregated out;
  ASSERT_EQ(run(empty, out, err), 0);
  EXPECT_TRUE(out.obspat.allocated());
  EXPECT_EQ(out.obspat.extent(1), 0);
  EXPECT_EQ(out.counts.extent(1), 0);

  input in = class_items({2, 2}, {{1, 2}, {2, 1}}, {1, 1});
  error_type e1;
  EXPECT_EQ(aggregate_items(e1, out.obspat, out.counts, 3, 2, 0, 1, in.nrc, in.nrs, in.y, in.w),
            -1);
  EXPECT_EQ(trace(e1),
            "Dimensions of matrix arguments not conformable\n"
            "OCCURRED IN: aggregate_items in MOD estimation");

  error_type e2;
  storage_seam::fail_allocation_after(3);  // place_val, y_sort, then obspat
  EXPECT_EQ(run(in, out, e2), -1);
  storage_seam::reset();
  EXPECT_EQ(trace(e2),
            "Unable to allocate memory for object\naggregate_items: obspat\n"
            "OCCURRED IN: int2_alloc in MOD dynamic_allocation");
  error_type e3;
  storage_seam::fail_allocation_after(2);
  EXPECT_EQ(run(in, out, e3), -1);
  storage_seam::reset();
  EXPECT_EQ(trace(e3),
            "Unable to allocate memory for object\naggregate_items: y_sort\n"
            "OCCURRED IN: aggregate_items in MOD estimation");
}

}  // namespace
}  // namespace zoq::estimation
