// Status-sequence tables of a latent transition fit with ns = 4 statuses and nt = 8 times
// (65536 sequences), against a baseline measured in the same run: the odometer for loc, a scan
// of loc for patt_loc and a merge of two patt_loc lists for each pair of adjacent statuses.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "core/estimation/workspace.h"
#include "core/estimation/workspace_load.h"
#include "core/storage/allocation.h"

namespace {

using zoq::estimation::mlworkspace;

// Times two ways of filling the same status-sequence tables on one workspace that shape sizes
// once. Each benchmark iteration overwrites the tables left by the one before. The baseline lists
// every sequence in loc, then the ascending sequence numbers for each time and status, then
// intersects the lists of adjacent times.
constexpr int32_t kNs = 4;
constexpr int32_t kNt = 8;

// Sizes the tables for 4^8 = 65536 sequences: patt_loc holds 16384 per status and time, and
// patt_adj_loc holds 4096 per pair of statuses at adjacent times.
void shape(mlworkspace& w) {
  zoq::error_type err;
  int32_t npatt = 1;
  for (int t = 0; t < kNt; ++t) npatt *= kNs;
  w.ns = kNs;
  w.nt = kNt;
  w.npatt = npatt;
  w.npatt_less_one_time = npatt / kNs;
  w.npatt_less_two_times = npatt / (kNs * kNs);
  zoq::dynamic_allocation::int2_alloc(w.loc, npatt, kNt, err);
  zoq::dynamic_allocation::int3_alloc(w.patt_loc, npatt / kNs, kNs, kNt, err);
  zoq::dynamic_allocation::int4_alloc(w.patt_adj_loc, npatt / (kNs * kNs), kNs, kNs, kNt - 1,
                                      err);
}

void odometer_and_merge(mlworkspace& w) {
  const int32_t np = w.npatt;
  // Counts in base ns with time 1 as the fastest digit: row 4 is (4,1,1,...), and row 5 carries to
  // (1,2,1,...).
  for (int32_t t = 1; t <= kNt; ++t) w.loc(1, t) = 1;
  for (int32_t p = 2; p <= np; ++p) {
    for (int32_t t = 1; t <= kNt; ++t) w.loc(p, t) = w.loc(p - 1, t);
    for (int32_t t = 1; t <= kNt; ++t) {
      if (w.loc(p, t) < kNs) {
        ++w.loc(p, t);
        break;
      }
      w.loc(p, t) = 1;
    }
  }
  for (int32_t t = 1; t <= kNt; ++t) {
    int32_t next[kNs + 1] = {};
    for (int32_t p = 1; p <= np; ++p) {
      const int32_t s = w.loc(p, t);
      // Because p rises, each status's list comes out ascending, which the merge below relies on;
      // next[0] goes unused.
      w.patt_loc(++next[s], s, t) = p;
    }
  }
  const int32_t len = np / kNs;
  for (int32_t t = 1; t < kNt; ++t)
    for (int32_t a = 1; a <= kNs; ++a)
      for (int32_t b = 1; b <= kNs; ++b) {
        int32_t i = 1, j = 1, m = 0;
        // A single walk through both ascending lists keeps each pair linear in len; matches are
        // sequences with status a at t and b at t+1.
        while (i <= len && j <= len) {
          const int32_t u = w.patt_loc(i, a, t), v = w.patt_loc(j, b, t + 1);
          if (u == v) {
            w.patt_adj_loc(++m, b, a, t) = u;
            ++i;
            ++j;
          } else if (u < v) {
            ++i;
          } else {
            ++j;
          }
        }
      }
}

void BM_FillSequenceTables(benchmark::State& state) {
  mlworkspace w;
  shape(w);
  for (auto _ : state) {
    zoq::estimation::fill_sequence_tables(w);
    // Keeps the filled tables observable, so the compiler cannot drop the work.
    benchmark::DoNotOptimize(w.patt_adj_loc.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_FillSequenceTables)->Unit(benchmark::kMicrosecond);

void BM_OdometerAndMergeBaseline(benchmark::State& state) {
  mlworkspace w;
  shape(w);
  for (auto _ : state) {
    odometer_and_merge(w);
    benchmark::DoNotOptimize(w.patt_adj_loc.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_OdometerAndMergeBaseline)->Unit(benchmark::kMicrosecond);

}  // namespace
