// Rows folded into patterns two ways, in pairs taken in turn (A B A B ...): A a round at a time on
// the host's threads (spelled_rounds), B block by block on one thread (spelled_rows::fold), as the
// procedures read a DATA= of one-byte columns at CORES above 1 and at CORES 1. Each pair's wall
// seconds (the fold and the patterns' totals, from a fresh table) and their ratio, and the median
// of the ratios; both must give the same patterns. The rows: 10 items of 3 categories from 4
// classes, 5 % of the answers missing, as bench/lca_rows_main simulates them. Large blocks are
// given their own mappings, as the host has them, so that each fold faults its fresh storage in
// as a step does. N is at least 4^10, the rows a table of every possible row needs.
//   fold_rows_main [N] [threads] [pairs]     defaults 10000000 8 7
#include <malloc.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "bench/bench_util.h"
#include "host/tasks.h"
#include "platform/huge_pages.h"
#include "procedures/common/fold_rounds.h"
#include "procedures/common/patterns.h"

namespace {

using namespace zoq;

constexpr int32_t kItems = 10, kCategories = 3, kClasses = 4;

host_services bench_host() {
  host_services h{};
  h.size = static_cast<int32_t>(sizeof h);
  h.host_allocate = [](int64_t bytes) {
    void* block = std::calloc(static_cast<size_t>(bytes > 0 ? bytes : 1), 1);
    if (block == nullptr) std::abort();
    platform::advise_huge_pages(block, static_cast<size_t>(bytes));
    return block;
  };
  h.host_free = [](void* block) { std::free(block); };
  h.host_is_missing = [](double x) -> int32_t { return std::isnan(x) ? 1 : 0; };
  h.host_run_tasks = host::run_tasks;
  return h;
}

// Each row's class drawn first, each answer leaning to the class's own category.
std::vector<std::vector<int8_t>> simulate(int64_t n) {
  std::mt19937_64 random(20261218);
  std::vector<std::vector<int8_t>> columns(kItems, std::vector<int8_t>(static_cast<size_t>(n)));
  for (int64_t r = 0; r < n; ++r) {
    const auto c = static_cast<int32_t>(random() % kClasses);
    for (int32_t q = 0; q < kItems; ++q) {
      const uint64_t u = random() % 100;
      const int32_t lean = 1 + (c + q) % kCategories;
      const int32_t answer = u < 70 ? lean : 1 + static_cast<int32_t>(u % kCategories);
      columns[q][static_cast<size_t>(r)] = u >= 95 ? INT8_MIN : static_cast<int8_t>(answer);
    }
  }
  return columns;
}

struct outcome {
  double seconds = 0;
  int32_t patterns = 0;
  double sum = 0;  // of totals times first rows: equal when the patterns come in the same order
};

outcome fold(const std::vector<std::vector<int8_t>>& columns, int32_t threads) {
  const auto n = static_cast<int64_t>(columns[0].size());
  std::vector<column_values> v(columns.size());
  for (size_t q = 0; q < columns.size(); ++q) {
    v[q].bytes = reinterpret_cast<const unsigned char*>(columns[q].data());
    v[q].width = 1;
  }
  const int32_t categories[kItems] = {3, 3, 3, 3, 3, 3, 3, 3, 3, 3};
  const auto t0 = bench::clock_type::now();
  proc::covariate_keys none(nullptr, 0, n, kItems);
  proc::pattern_table table;
  table.start(kItems, true, nullptr);
  table.spell_answers(categories, kItems, n, true);
  proc::read_columns read;
  read.columns = v.data();
  proc::spelled_rows* block = proc::spelled_rows::make(table, read, categories, kItems, none);
  if (block == nullptr) std::abort();
  proc::spelled_rounds* rounds = proc::spelled_rounds::make(block, table, threads, n);
  proc::spelled_rows::counts c;
  bool missing = false;
  const int32_t step = rounds != nullptr ? rounds->round_rows() : proc::spelled_rows::kRows;
  for (int64_t from = 0; from < n; from += step) {
    const auto m = static_cast<int32_t>(std::min<int64_t>(step, n - from));
    const bool took = rounds != nullptr
                          ? rounds->fold(v.data(), from, m, kItems, true, table, c, missing)
                          : block->fold(v.data(), from, m, kItems, true, table, c, missing);
    if (!took) std::abort();
  }
  table.finish();
  outcome out;
  out.seconds = bench::seconds_since(t0);
  out.patterns = table.size();
  for (int32_t p = 0; p < table.size(); ++p)
    out.sum += table.total(p) * static_cast<double>(table.first_row(p) % 1000);
  proc::spelled_rounds::release(rounds);
  proc::spelled_rows::release(block);
  table.release();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t n = argc > 1 ? std::atoll(argv[1]) : 10000000;
  const int32_t threads = argc > 2 ? std::atoi(argv[2]) : 8;
  const int pairs = argc > 3 ? std::atoi(argv[3]) : 7;
  // A table of every possible row takes no more cells than there are rows.
  if (n < int64_t{1} << 20) {
    std::fprintf(stderr, "fewer rows than the 4^10 possible rows: they would not be spelled\n");
    return 2;
  }
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  const host_services h = bench_host();
  proc::set_host(&h);
  const auto columns = simulate(n);
  std::vector<double> ratios;
  std::printf("%lld rows, %d threads (A) against one (B):", static_cast<long long>(n), threads);
  for (int i = 0; i < pairs; ++i) {
    const outcome a = fold(columns, threads), b = fold(columns, 1);
    if (a.patterns != b.patterns || a.sum != b.sum) {
      std::printf("\nthe folds differ: %d and %d patterns\n", a.patterns, b.patterns);
      return 1;
    }
    ratios.push_back(a.seconds / b.seconds);
    std::printf(" %.3f/%.3f", a.seconds, b.seconds);
    std::fflush(stdout);
  }
  std::printf("; median ratio %.3f (%d patterns)\n", bench::median(ratios),
              fold(columns, 1).patterns);
  return 0;
}
