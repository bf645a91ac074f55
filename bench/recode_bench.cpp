// recode_integers on 10^6 cluster identifiers drawn from 10^4 clusters, against two baselines
// measured in the same run: a plain pass that copies the identifiers, and the same recoding
// written with std::unordered_map.
#include <benchmark/benchmark.h>

#include <random>
#include <unordered_map>
#include <vector>

#include "core/numerics/matrix_recode.h"
#include "core/storage/allocation.h"

namespace {

constexpr int32_t kCases = 1000000;
constexpr int32_t kClusters = 10000;

// The static local is built once, on the first call, so all three benchmarks read the same
// identifiers and none of them times the drawing.
const std::vector<int32_t>& identifiers() {
  static const std::vector<int32_t> ids = [] {
    std::mt19937 gen(5);
    // Labels may repeat, so there are at most kClusters distinct identifiers.
    std::uniform_int_distribution<int32_t> any(1, 2000000000);
    std::vector<int32_t> label(kClusters);
    for (auto& v : label) v = any(gen);
    std::uniform_int_distribution<int32_t> pick(0, kClusters - 1);
    std::vector<int32_t> out(kCases);
    // Each case picks a cluster uniformly, giving about 100 cases a cluster.
    for (auto& v : out) v = label[static_cast<size_t>(pick(gen))];
    return out;
  }();
  return ids;
}

void BM_RecodeIntegers(benchmark::State& state) {
  const auto& ids = identifiers();
  zoq::error_type err;
  zoq::dynamic_array<int32_t, 1> counts, distinct, codes;
  // Each output is sized for kCases, the most there could be if every identifier were distinct.
  for (auto* a : {&counts, &distinct, &codes}) zoq::dynamic_allocation::int1_alloc(*a, kCases, err);
  for (auto _ : state) {
    const int32_t rc = zoq::matrix_methods::recode_integers({ids.data(), kCases}, counts, distinct, codes, err);
    benchmark::DoNotOptimize(rc);
    benchmark::DoNotOptimize(codes.data());
  }
  state.SetItemsProcessed(state.iterations() * kCases);
}
BENCHMARK(BM_RecodeIntegers)->Unit(benchmark::kMillisecond);

void BM_BaselineCopy(benchmark::State& state) {
  const auto& ids = identifiers();
  std::vector<int32_t> out(kCases);
  for (auto _ : state) {
    for (int32_t i = 0; i < kCases; ++i) out[i] = ids[i];
    benchmark::DoNotOptimize(out.data());
    // This forces the copied values to count as written, so the copy loop is kept.
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kCases);
}
BENCHMARK(BM_BaselineCopy)->Unit(benchmark::kMillisecond);

void BM_BaselineUnorderedMap(benchmark::State& state) {
  const auto& ids = identifiers();
  std::vector<int32_t> codes(kCases), counts(kCases), distinct(kCases);
  for (auto _ : state) {
    // The map is rebuilt every iteration, so its insertions and growth are timed along with the
    // lookups.
    std::unordered_map<int32_t, int32_t> code;
    std::vector<int32_t> per_code(1, 0);
    std::fill(distinct.begin(), distinct.end(), 0);
    for (int32_t i = 0; i < kCases; ++i) {
      // The argument is evaluated before insertion, so the first identifier gets code 1 and
      // per_code[0] stays unused.
      auto [it, fresh] = code.try_emplace(ids[i], static_cast<int32_t>(code.size()) + 1);
      if (fresh) {
        distinct[static_cast<size_t>(it->second - 1)] = ids[i];
        per_code.push_back(0);
      }
      codes[i] = it->second;
      ++per_code[static_cast<size_t>(it->second)];
    }
    // Each case's count is its cluster's size, which is final only after the first pass.
    for (int32_t i = 0; i < kCases; ++i) counts[i] = per_code[static_cast<size_t>(codes[i])];
    benchmark::DoNotOptimize(counts.data());
  }
  state.SetItemsProcessed(state.iterations() * kCases);
}
BENCHMARK(BM_BaselineUnorderedMap)->Unit(benchmark::kMillisecond);

}  // namespace
