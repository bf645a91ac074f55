// The saturated model of an incomplete table, fitted as the fit statistics fit it (tolerance
// 1e-4, bounded by its budget of work alone): the sixteen binary items of the ability test (1,525
// rows, 1,143 answers missing) and a larger simulated table.
//   saturated_model_main [threads] [items rows missing-share seed] [ability.csv] [categories]
// defaults 1, 20 20000 0.04 7, tests/data/ability.csv (run from the tree's root) and 2
// categories an item (10 items of 3 with 10^7 rows and 0.05 missing is the table of a 10^7-row
// fit of bench/run_large_zab.sh). For each table prints its
// cells, patterns and the cells one E-step visits (the completions of the patterns with a count),
// then the E-steps taken, whether the fit converged, its wall, user and system seconds, and the
// cells visited per second of wall time. The system seconds are the heap's: an E-step that took
// fresh storage would show them.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <sys/resource.h>

#include "core/estimation/fitstats/saturated.h"
#include "core/storage/allocation.h"

namespace {

using namespace zoq;
using rows_t = std::map<std::vector<int>, double>;

struct table {
  std::string name;
  std::vector<int> levs;
  rows_t tally;
};

table ability(const std::string& path) {
  table t{"ability, 16 binary items", std::vector<int>(16, 2), {}};
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::vector<int> row;
    std::stringstream s(line);
    bool any = false;
    for (std::string f; std::getline(s, f, ',');) {
      row.push_back(f.empty() ? 0 : std::stoi(f));
      any = any || row.back() != 0;
    }
    row.resize(16, 0);
    if (any) t.tally[row] += 1;
  }
  return t;
}

// Items of `categories` categories from three latent classes, each answer missing with the given
// share.
table simulated(int items, int rows, double missing, unsigned seed, int categories) {
  table t{std::to_string(items) + " items of " + std::to_string(categories) + " categories, " +
              std::to_string(rows) + " rows, simulated",
          std::vector<int>(static_cast<size_t>(items), categories), {}};
  std::mt19937 rng(seed);
  std::uniform_real_distribution<> u(0, 1);
  std::vector<double> rho(static_cast<size_t>(3 * items));
  for (double& p : rho) p = 0.1 + 0.8 * u(rng);
  for (int i = 0; i < rows; ++i) {
    const double w = u(rng);
    const int c = w < 0.5 ? 0 : w < 0.8 ? 1 : 2;
    std::vector<int> row(static_cast<size_t>(items));
    bool any = false;
    for (int j = 0; j < items; ++j) {
      // The first category with the class's probability, the others alike.
      const double r = rho[static_cast<size_t>(c * items + j)];
      const double v = u(rng);
      const int y = v < r ? 1 : 2 + std::min(categories - 2, static_cast<int>((v - r) / (1 - r) * (categories - 1)));
      row[static_cast<size_t>(j)] = u(rng) < missing ? 0 : y;
      any = any || row[static_cast<size_t>(j)] != 0;
    }
    if (any) t.tally[row] += 1;
  }
  return t;
}

double cpu_seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_usec); }

int run(const table& t, int threads) {
  error_type err;
  const auto npatt = static_cast<int32_t>(t.tally.size());
  const auto nitems = static_cast<int32_t>(t.levs.size());
  dynamic_array<int32_t, 2> obspat;
  dynamic_array<double, 1> counts;
  dynamic_array<int32_t, 1> nrc;
  const dynamic_array<int32_t, 1> nrs;
  if (dynamic_allocation::int2_alloc(obspat, npatt, nitems, err) != 0 ||
      dynamic_allocation::dbl1_alloc(counts, npatt, err) != 0 ||
      dynamic_allocation::int1_alloc(nrc, nitems, err) != 0)
    return 1;
  for (int32_t j = 1; j <= nitems; ++j) nrc(j) = t.levs[static_cast<size_t>(j - 1)];
  double visits = 0.0;  // completions of the patterns with a count: the cells an E-step visits
  int32_t p = 0;
  for (const auto& [row, n] : t.tally) {
    ++p;
    double ways = 1.0;
    for (int32_t j = 1; j <= nitems; ++j) {
      obspat(p, j) = row[static_cast<size_t>(j - 1)];
      if (obspat(p, j) == 0) ways *= t.levs[static_cast<size_t>(j - 1)];
    }
    counts(p) = n;
    visits += ways;
  }
  estimation::mdinfo md;
  if (estimation::md_preliminaries(md, obspat, counts, nitems, 0, nrc, nrs, 1, err) != 0) {
    std::fprintf(stderr, "%s\n", get_error_message(err, "UNIX").c_str());
    return 1;
  }
  const int32_t maxiter = 2000000000;
  int32_t iter = 0, df = 0;
  double loglik = 0.0, g2 = 0.0;
  bool overflow = false;
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  const auto start = std::chrono::steady_clock::now();
  const int32_t status = estimation::md_catmod(md, 1e-4, maxiter, iter, loglik, overflow, df, g2,
                                               err, threads);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  getrusage(RUSAGE_SELF, &after);
  if (status != 0) {
    std::fprintf(stderr, "%s\n", get_error_message(err, "UNIX").c_str());
    return 1;
  }
  const bool converged = iter <= maxiter;
  // A fit given up has no count of its own: the E-steps its budget affords.
  const double esteps = converged ? iter : std::floor(estimation::kSaturatedWork / estimation::md_estep_work(md));
  std::printf("%s: %d cells, %d patterns, %.0f cells an E-step\n", t.name.c_str(), md.ncells, npatt,
              visits);
  std::printf("  %.0f E-steps, %s, log-likelihood %.8f; %.3f s wall, %.3f s user, %.3f s system; "
              "%.3g cells visited a second\n",
              esteps, converged ? "converged" : "given up", loglik, wall,
              cpu_seconds(after.ru_utime) - cpu_seconds(before.ru_utime),
              cpu_seconds(after.ru_stime) - cpu_seconds(before.ru_stime), esteps * visits / wall);
  error_type ignored;
  estimation::nullify_mdinfo(md, ignored);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int threads = argc > 1 ? std::atoi(argv[1]) : 1;
  const int items = argc > 2 ? std::atoi(argv[2]) : 20;
  const int rows = argc > 3 ? std::atoi(argv[3]) : 20000;
  const double missing = argc > 4 ? std::atof(argv[4]) : 0.04;
  const unsigned seed = argc > 5 ? static_cast<unsigned>(std::atoi(argv[5])) : 7u;
  const std::string path = argc > 6 ? argv[6] : "tests/data/ability.csv";
  const int categories = argc > 7 ? std::max(2, std::atoi(argv[7])) : 2;
  if (run(ability(path), threads) != 0) return 1;
  return run(simulated(items, rows, missing, seed, categories), threads);
}
