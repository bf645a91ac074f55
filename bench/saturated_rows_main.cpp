// The saturated model's record of a table's rows prepared two ways, in pairs taken in turn (A B
// A B ...): A in one sort of the rows (md_preliminaries_of_rows), B folded into patterns by
// aggregate_items and then sorted by md_preliminaries, as PROC ZAB's fit statistics did before.
// Each pair's wall seconds and their ratio, and the median of the ratios. The rows are those a
// folded data set hands over: distinct patterns of 10 items of 3 categories with 5 % of the
// answers missing, drawn from N rows, with whole counts. Large blocks are given their own
// mappings, as the host has them, so that each round faults its fresh storage in as a step does.
//   saturated_rows_main [N] [threads] [pairs]     defaults 10000000 8 9
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "bench/bench_util.h"
#include "core/estimation/fitstats/fitstats.h"
#include "core/estimation/fitstats/saturated.h"
#include "core/storage/allocation.h"

namespace {

using zoq::dynamic_array;
using zoq::error_type;
namespace es = zoq::estimation;

struct table {
  dynamic_array<int32_t, 1> nrc, nrs;
  dynamic_array<int32_t, 2> y;
  dynamic_array<double, 1> w;
};

// N rows drawn, folded into their distinct patterns with their counts (in the fold's order,
// which the library does not see).
table make_table(int64_t n) {
  constexpr int32_t kItems = 10;
  table raw, t;
  error_type err;
  zoq::dynamic_allocation::int1_alloc(raw.nrc, kItems, err);
  zoq::dynamic_allocation::int1_alloc(raw.nrs, 0, err);
  raw.nrc.fill(3);
  zoq::dynamic_allocation::int2_alloc(raw.y, static_cast<int32_t>(n), kItems, err);
  zoq::dynamic_allocation::dbl1_alloc(raw.w, static_cast<int32_t>(n), err);
  std::mt19937 gen(12345);
  std::uniform_int_distribution<int> profile(0, 3), cat(1, 3), u(0, 99);
  for (int64_t i = 1; i <= n; ++i) {
    const int p = profile(gen);
    for (int32_t j = 1; j <= kItems; ++j) {
      const int x = u(gen);
      raw.y(i, j) = x < 5 ? 0 : (x < 60 ? 1 + (p + j) % 3 : cat(gen));
    }
    raw.w(i) = 1.0;
  }
  if (es::aggregate_items(err, t.y, t.w, kItems, static_cast<int32_t>(n), 0, 1, raw.nrc, raw.nrs,
                          raw.y, raw.w, 8) != 0)
    std::exit(1);
  t.nrc = std::move(raw.nrc);
  t.nrs = std::move(raw.nrs);
  return t;
}

double one_sort(const table& t, int32_t threads, es::mdinfo& md) {
  error_type err;
  bool taken = false;
  const auto t0 = zoq::bench::clock_type::now();
  const int32_t rc = es::md_preliminaries_of_rows(md, view(t.y), t.w, 10, 0, t.nrc, t.nrs, 1,
                                                  taken, err, threads);
  const double s = zoq::bench::seconds_since(t0);
  if (!zoq::bench::ok(rc, err, "md_preliminaries_of_rows") || !taken) std::exit(1);
  return s;
}

double fold_then_sort(const table& t, int32_t threads, es::mdinfo& md) {
  error_type err;
  dynamic_array<int32_t, 2> obspat;
  dynamic_array<double, 1> counts;
  const auto t0 = zoq::bench::clock_type::now();
  int32_t rc = es::aggregate_items(err, obspat, counts, 10, static_cast<int32_t>(t.y.extent(1)),
                                   0, 1, t.nrc, t.nrs, t.y, t.w, threads);
  if (rc == 0) rc = es::md_preliminaries(md, obspat, counts, 10, 0, t.nrc, t.nrs, 1, err, threads);
  const double s = zoq::bench::seconds_since(t0);
  if (!zoq::bench::ok(rc, err, "aggregate_items and md_preliminaries")) std::exit(1);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t n = argc > 1 ? std::atoll(argv[1]) : 10000000;
  const int32_t threads = argc > 2 ? std::atoi(argv[2]) : 8;
  const int pairs = argc > 3 ? std::atoi(argv[3]) : 9;
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  const table t = make_table(n);
  std::printf("%lld rows, %lld patterns, %d threads\n", static_cast<long long>(n),
              static_cast<long long>(t.y.extent(1)), threads);
  std::vector<double> ratios;
  for (int r = 0; r < pairs; ++r) {
    es::mdinfo a, b;
    const double sa = one_sort(t, threads, a);
    error_type err;
    es::nullify_mdinfo(a, err);
    const double sb = fold_then_sort(t, threads, b);
    es::nullify_mdinfo(b, err);
    ratios.push_back(sa / sb);
    std::printf("pair %d: one sort %.2f ms, fold then sort %.2f ms, ratio %.3f\n", r + 1, 1e3 * sa,
                1e3 * sb, sa / sb);
  }
  std::printf("median ratio %.3f\n", zoq::bench::median(ratios));
  return 0;
}
