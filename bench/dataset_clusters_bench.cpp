// Loading cluster identifiers: n cases in n/100 clusters, identifiers scattered over the
// positive range so that recoding cannot lean on small values.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "core/model/dataset.h"

namespace {

using namespace zoq;

// Needs n of at least 100 so the cluster count is positive. Identifiers are drawn from 1 to 2^31 -
// 1, so two clusters may share one, and each case picks a cluster uniformly, so some clusters may
// get no case.
std::vector<int32_t> identifiers(int32_t n) {
  const int32_t nclusters = n / 100;
  std::mt19937 gen(7);
  std::uniform_int_distribution<int32_t> pick(1, 2147483647);
  std::vector<int32_t> ids_of_cluster(static_cast<size_t>(nclusters));
  for (auto& id : ids_of_cluster) id = pick(gen);
  std::uniform_int_distribution<int32_t> which(0, nclusters - 1);
  std::vector<int32_t> ids(static_cast<size_t>(n));
  for (auto& id : ids) id = ids_of_cluster[static_cast<size_t>(which(gen))];
  return ids;
}

void BM_PutClusterInformation(benchmark::State& state) {
  const auto n = static_cast<int32_t>(state.range(0));
  const std::vector<int32_t> ids = identifiers(n);
  std::vector<double> freq(static_cast<size_t>(n), 2.0);
  std::vector<int32_t> y(static_cast<size_t>(n), 1);

  // The dataset gets one two-category item, every answer 1 and every frequency 2.0 once; only the
  // cluster load is timed, repeated on the same dataset.
  dataset::dataset_type d;
  error_type err;
  const int32_t nrc[1] = {2};
  dataset::put_nrc({nrc, 1}, d, err);
  dataset::put_y({y.data(), n, 1}, d, err);
  dataset::put_freq({freq.data(), n}, d, err);
  for (auto _ : state) {
    // A failing load ends the run with an error instead of timing partial work.
    if (dataset::put_cluster_information({ids.data(), n}, d, err) != 0) {
      state.SkipWithError("put_cluster_information failed");
      break;
    }
    benchmark::DoNotOptimize(d.nclusters);
  }
  state.SetComplexityN(n);
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_PutClusterInformation)
    ->RangeMultiplier(10)
    ->Range(10000, 1000000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace
