// aggregate_items on 10^4 to 10^6 response rows of 12 four-category items (some answers
// missing), with the complexity fitted over the sizes; the wide-row path (45 items, compared item
// by item) at 10^6 rows; and, as baselines in the same run, one std::sort of 10^6 64-bit keys and
// the same aggregation written with std::map.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

#include "core/estimation/fitstats/fitstats.h"
#include "core/storage/allocation.h"

namespace {

// Inputs of aggregate_items for one size: nrc holds each item's category count, nrs is allocated
// empty, y is rows by items indexed from 1, and w holds the row weights.
struct rows_input {
  int32_t nitems = 0;
  int32_t nrows = 0;
  zoq::dynamic_array<int32_t, 1> nrc, nrs;
  zoq::dynamic_array<int32_t, 2> y;
  zoq::dynamic_array<double, 1> w;
};

// Answers drawn from a few latent profiles so that patterns repeat as in real data.
rows_input make_rows(int32_t nrows, int32_t nitems, int32_t ncat) {
  rows_input in;
  zoq::error_type err;
  in.nitems = nitems;
  in.nrows = nrows;
  zoq::dynamic_allocation::int1_alloc(in.nrc, nitems, err);
  zoq::dynamic_allocation::int1_alloc(in.nrs, 0, err);
  in.nrc.fill(ncat);
  zoq::dynamic_allocation::int2_alloc(in.y, nrows, nitems, err);
  zoq::dynamic_allocation::dbl1_alloc(in.w, nrows, err);
  // The fixed seed gives every run, and every benchmark sharing the cache, the same rows.
  std::mt19937 gen(11);
  std::uniform_int_distribution<int> profile(0, 3), cat(1, ncat);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (int32_t i = 1; i <= nrows; ++i) {
    const int p = profile(gen);
    for (int32_t j = 1; j <= nitems; ++j) {
      const double x = u(gen);
      // About 3% of answers become 0, the missing code, and about 72% follow the row's profile,
      // e.g. p = 2, j = 3, ncat = 4 gives 1 + 5 % 4 = 2. The remaining 25% are uniform over
      // 1..ncat.
      in.y(i, j) = x < 0.03 ? 0 : (x < 0.75 ? 1 + (p + j) % ncat : cat(gen));
    }
    in.w(i) = 1.0;
  }
  return in;
}

// Builds each (rows, items) input once and keeps it in a static map, so generation stays out of
// the timings and repeated runs reuse it; returned references stay valid because map nodes never
// move on later inserts.
const rows_input& rows_of(int32_t nrows, int32_t nitems) {
  static std::map<std::pair<int32_t, int32_t>, rows_input> cache;
  auto it = cache.find({nrows, nitems});
  if (it == cache.end()) {
    // Wide rows of more than 20 items get two categories, the others four.
    it = cache.emplace(std::pair{nrows, nitems}, make_rows(nrows, nitems, nitems > 20 ? 2 : 4))
             .first;
  }
  return it->second;
}

void run_aggregate(benchmark::State& state, int32_t nitems) {
  const int32_t n = static_cast<int32_t>(state.range(0));
  const rows_input& in = rows_of(n, nitems);
  zoq::error_type err;
  // Declared outside the loop, so each iteration hands aggregate_items the outputs left by the
  // previous one.
  zoq::dynamic_array<int32_t, 2> obspat;
  zoq::dynamic_array<double, 1> counts;
  for (auto _ : state) {
    const int32_t rc = zoq::estimation::aggregate_items(err, obspat, counts, nitems, n, 0, 1,
                                                        in.nrc, in.nrs, in.y, in.w);
    benchmark::DoNotOptimize(rc);
    benchmark::DoNotOptimize(counts.data());
  }
  // Taken from counts after the last iteration.
  state.counters["patterns"] = static_cast<double>(counts.extent(1));
  // Gives the complexity fit over the three sizes its n.
  state.SetComplexityN(n);
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_AggregateItems(benchmark::State& state) { run_aggregate(state, 12); }
BENCHMARK(BM_AggregateItems)
    ->RangeMultiplier(10)
    ->Range(10000, 1000000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oNLogN);

void BM_AggregateItemsWideRows(benchmark::State& state) { run_aggregate(state, 45); }
BENCHMARK(BM_AggregateItemsWideRows)->Arg(1000000)->Unit(benchmark::kMillisecond);

void BM_BaselineSortKeys(benchmark::State& state) {
  const int32_t n = static_cast<int32_t>(state.range(0));
  std::mt19937_64 gen(3);
  std::vector<int64_t> keys(static_cast<size_t>(n));
  // Shifting out 20 bits leaves non-negative 44-bit keys.
  for (auto& k : keys) k = static_cast<int64_t>(gen() >> 20);
  std::vector<int64_t> work(keys.size());
  for (auto _ : state) {
    // Copying first gives each sort unsorted input, and the copy counts in the time.
    work = keys;
    std::sort(work.begin(), work.end());
    benchmark::DoNotOptimize(work.data());
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_BaselineSortKeys)->Arg(1000000)->Unit(benchmark::kMillisecond);

void BM_BaselineStdMap(benchmark::State& state) {
  const int32_t n = static_cast<int32_t>(state.range(0));
  const rows_input& in = rows_of(n, 12);
  for (auto _ : state) {
    // The map is rebuilt each iteration, and operator[] starts each new pattern's weight at 0.0.
    std::map<std::vector<int32_t>, double> m;
    std::vector<int32_t> row(12);
    for (int32_t i = 1; i <= n; ++i) {
      for (int32_t j = 1; j <= 12; ++j) row[static_cast<size_t>(j - 1)] = in.y(i, j);
      m[row] += in.w(i);
    }
    benchmark::DoNotOptimize(m.size());
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_BaselineStdMap)->Arg(1000000)->Unit(benchmark::kMillisecond);

}  // namespace
