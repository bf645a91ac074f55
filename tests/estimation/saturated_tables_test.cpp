// The saturated model of incomplete tables against an independent accelerated EM run to the
// concavity bound: real tables (the election ratings, an ability test) and simulated ones, dense
// and sparse, and the budget of work as the only way a fit is given up.
#include <cmath>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/estimation/fitstats/saturated.h"
#include "core/storage/allocation.h"
#include "tests/estimation/cat_oracle.h"

namespace zoq::estimation {
namespace {

using testing::rows_t;

std::string trace(const error_type& err) { return get_error_message(err, "UNIX"); }

struct table {
  std::vector<int> levs;
  rows_t rows;
  std::vector<double> counts;
};

// The distinct rows of the columns cols (from 0) of a CSV file of whole numbers and empty
// fields (missing), with their counts; rows that miss every item are left out, as PROC ZAB does.
table csv_table(const std::string& name, const std::vector<int>& cols, int cats) {
  std::ifstream in(std::string(ZOQ_TEST_DATA_DIR) + "/" + name);
  std::string line;
  std::getline(in, line);
  std::map<std::vector<int>, double> tally;
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::stringstream s(line);
    for (std::string f; std::getline(s, f, ',');) fields.push_back(f);
    std::vector<int> row;
    bool any = false;
    for (const int c : cols) {
      const size_t at = static_cast<size_t>(c);
      row.push_back(at < fields.size() && !fields[at].empty() ? std::stoi(fields[at]) : 0);
      any = any || row.back() != 0;
    }
    if (any) tally[row] += 1;
  }
  table t;
  t.levs.assign(cols.size(), cats);
  for (const auto& [row, n] : tally) {
    t.rows.push_back(row);
    t.counts.push_back(n);
  }
  return t;
}

// n rows of `items` items of `cats` categories from three latent classes, each answer missing
// with probability `missing` (a row keeps at least one answer).
table simulated(int items, int cats, int n, double missing, unsigned seed) {
  std::mt19937 rng(seed);
  const auto u = [&rng] { return static_cast<double>(rng()) / 4294967296.0; };
  std::vector<double> rho(static_cast<size_t>(3 * items * cats));
  for (double& w : rho) w = u() * u() + 0.01;
  std::map<std::vector<int>, double> tally;
  for (int i = 0; i < n; ++i) {
    const double w = u();
    const int c = w < 0.5 ? 0 : w < 0.8 ? 1 : 2;
    std::vector<int> row(static_cast<size_t>(items));
    bool any = false;
    for (int j = 0; j < items; ++j) {
      const double* r = rho.data() + (c * items + j) * cats;
      double sum = 0;
      for (int k = 0; k < cats; ++k) sum += r[k];
      double left = u() * sum;
      int k = 0;
      while (k < cats - 1 && left > r[k]) left -= r[k++];
      row[static_cast<size_t>(j)] = u() < missing ? 0 : k + 1;
      any = any || row[static_cast<size_t>(j)] != 0;
    }
    if (!any) row[0] = 1;
    tally[row] += 1;
  }
  table t;
  t.levs.assign(static_cast<size_t>(items), cats);
  for (const auto& [row, k] : tally) {
    t.rows.push_back(row);
    t.counts.push_back(k);
  }
  return t;
}

struct cat_fit_result {
  int32_t status = 0, iter = 0, df = 0;
  double loglik = 0, g2 = 0;
  bool overflow = false;
};

constexpr int32_t kNoStepLimit = 1000000;

// Fits the table as the fit statistics do (tolerance 1e-4, no limit but the budget of work),
// held sparse when `sparse`.
cat_fit_result fit_table(const table& t, bool sparse, error_type& err) {
  dynamic_array<int32_t, 2> obspat;
  dynamic_array<double, 1> counts;
  dynamic_array<int32_t, 1> nrc;
  const dynamic_array<int32_t, 1> nrs;
  const auto npatt = static_cast<int32_t>(t.rows.size());
  const auto nitems = static_cast<int32_t>(t.levs.size());
  dynamic_allocation::int2_alloc(obspat, npatt, nitems, err);
  dynamic_allocation::dbl1_alloc(counts, npatt, err);
  dynamic_allocation::int1_alloc(nrc, nitems, err);
  for (int32_t j = 1; j <= nitems; ++j) nrc(j) = t.levs[static_cast<size_t>(j - 1)];
  for (int32_t p = 1; p <= npatt; ++p) {
    const std::vector<int>& row = t.rows[static_cast<size_t>(p - 1)];
    for (int32_t j = 1; j <= nitems; ++j) obspat(p, j) = row[static_cast<size_t>(j - 1)];
    counts(p) = t.counts[static_cast<size_t>(p - 1)];
  }
  mdinfo md;
  if (sparse) md.whole_cells = 0;
  cat_fit_result r;
  r.status = md_preliminaries(md, obspat, counts, nitems, 0, nrc, nrs, 1, err);
  if (r.status != 0) return r;
  EXPECT_EQ(md.cells.allocated(), sparse);
  r.status = md_catmod(md, 1e-4, kNoStepLimit, r.iter, r.loglik, r.overflow, r.df, r.g2, err);
  error_type ignored;
  nullify_mdinfo(md, ignored);
  return r;
}

std::vector<int> first_columns(int n) {
  std::vector<int> cols;
  for (int j = 0; j < n; ++j) cols.push_back(j);
  return cols;
}

// The saturated log-likelihood within 5e-5 of the maximum: that an independent SQUAREM EM
// (cat_oracle.h) reaches and certifies by the concavity bound to 1e-5, or, for the two largest
// tables, the figure such an EM found before (the eight ratings' by another implementation; the
// ability test's by this oracle, -9867.4038 by the other). The election's ratings of two
// candidates (six items of four categories each, the first set taking some 3,000 E-steps of
// SQUAREM once its Newton steps fail, the second some 6,000; and eight of both), the ability
// test's sixteen binary items, and simulated tables, dense (many rows in few cells, a slow tail)
// and sparse (a few rows in many cells, held as the cells they reach). Each converges within its
// budget of work.
TEST(SaturatedTables, TheLogLikelihoodOfTheMaximum) {
  struct table_case {
    const char* name;
    table t;
    double known;  // NaN: the oracle is run
    bool sparse;
  };
  const double oracle = std::nan("");
  const std::string election = "procedures/election.csv";
  const std::vector<table_case> cases = {
      {"election, six ratings of one candidate", csv_table(election, {0, 1, 2, 3, 4, 5}, 4), oracle,
       false},
      {"election, six ratings of the other", csv_table(election, {6, 7, 8, 9, 10, 11}, 4), oracle,
       false},
      {"election, eight ratings", csv_table(election, {6, 7, 8, 9, 10, 11, 0, 1}, 4),
       -11162.34752972, false},
      {"ability, sixteen items", csv_table("ability.csv", first_columns(16), 2), -9867.40384684,
       false},
      {"five binary items, 20000 rows, 55% missing", simulated(5, 2, 20000, 0.55, 11), oracle,
       false},
      {"seven items of three categories, 5000 rows, 30% missing", simulated(7, 3, 5000, 0.3, 12),
       oracle, false},
      {"ten items of three categories, 300 rows, 20% missing, held sparse",
       simulated(10, 3, 300, 0.2, 13), oracle, true},
      {"twelve binary items, 150 rows, 20% missing, held sparse", simulated(12, 2, 150, 0.2, 14),
       oracle, true},
  };
  for (const table_case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.t.rows.empty());
    error_type err;
    const cat_fit_result r = fit_table(c.t, c.sparse, err);
    ASSERT_EQ(r.status, 0) << trace(err);
    EXPECT_LE(r.iter, kNoStepLimit);
    const double maximum = std::isnan(c.known)
                               ? testing::squarem_oracle(c.t.levs, c.t.rows, c.t.counts)
                               : c.known;
    EXPECT_LE(r.loglik, maximum + 1e-5);
    EXPECT_GT(r.loglik, maximum - 5e-5);
  }
  // The figure found before for the first election table, by another implementation.
  error_type err;
  const cat_fit_result r = fit_table(csv_table(election, {0, 1, 2, 3, 4, 5}, 4), false, err);
  EXPECT_NEAR(r.loglik, -9141.63333384, 5e-5);
}

// Rows that miss every item carry nothing: with two of them (as PROC ZOQ keeps them) the MCAR
// test has the same degrees of freedom as without, the independent count of cat_oracle.h, and
// the same log-likelihood and G-squared to the tolerance.
TEST(SaturatedTables, RowsMissingEveryItemChangeNothing) {
  const table without = simulated(5, 3, 2000, 0.3, 21);
  table with = without;
  with.rows.push_back(std::vector<int>(5, 0));
  with.counts.push_back(2);
  error_type err;
  const cat_fit_result a = fit_table(without, false, err);
  const cat_fit_result b = fit_table(with, false, err);
  ASSERT_EQ(a.status, 0) << trace(err);
  ASSERT_EQ(b.status, 0) << trace(err);
  EXPECT_EQ(b.df, a.df);
  EXPECT_EQ(b.df, testing::oracle_catmod(with.levs, with.rows, with.counts).df);
  EXPECT_NEAR(b.loglik, a.loglik, 1e-4);
  EXPECT_NEAR(b.g2, a.g2, 2e-4);
}

}  // namespace
}  // namespace zoq::estimation
