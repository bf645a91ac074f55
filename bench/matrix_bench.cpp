// Timings of the products and the symmetric inverse that the standard errors lean on.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "core/numerics/matrix_methods.h"

namespace {

using namespace zoq;
using namespace zoq::matrix_methods;

// Entries are uniform on [-1, 1) from a fixed seed, so two benchmarks given the same seed time the
// same matrix; elements sit column-major at i + j * n, as the loops below index them.
std::vector<double> random_matrix(int64_t r, int64_t c, uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> m(static_cast<size_t>(r * c));
  for (double& x : m) x = u(gen);
  return m;
}

// M M' / n + I: symmetric positive definite and well conditioned.
std::vector<double> spd_matrix(int64_t n, uint64_t seed) {
  const std::vector<double> m = random_matrix(n, n, seed);
  std::vector<double> a(static_cast<size_t>(n * n));
  error_type err;
  // M M' is positive semidefinite, and each of its entries sums n products of values in [-1, 1].
  mat_mult_by_transpose(const_matrix(m.data(), n, n), const_matrix(m.data(), n, n),
                        mutable_matrix(a.data(), n, n), err);
  // Each diagonal entry of M M' averages about n / 3, or about 67 for n = 200; dividing by n
  // brings it near 1/3 whatever the size.
  for (int64_t j = 0; j < n; ++j)
    for (int64_t i = 0; i < n; ++i) a[static_cast<size_t>(i + j * n)] /= static_cast<double>(n);
  // Adding 1 to the diagonal lifts every eigenvalue to at least 1, so the inverse below exists and
  // is well conditioned.
  for (int64_t i = 0; i < n; ++i) a[static_cast<size_t>(i + i * n)] += 1.0;
  return a;
}

// Baselines in the same run: each output element as its own sum, in the textbook loop order.
void BM_baseline_dot_product_mat_mult(benchmark::State& state) {
  const int64_t n = state.range(0);
  const std::vector<double> a = random_matrix(n, n, 1), b = random_matrix(n, n, 2);
  std::vector<double> c(static_cast<size_t>(n * n));
  for (auto _ : state) {
    // In the i, j, k order, a(i, k) steps by n elements on every k, while b is read down a
    // contiguous column.
    for (int64_t i = 0; i < n; ++i)
      for (int64_t j = 0; j < n; ++j) {
        double s = 0.0;
        for (int64_t k = 0; k < n; ++k) s += a[static_cast<size_t>(i + k * n)] * b[static_cast<size_t>(k + j * n)];
        c[static_cast<size_t>(i + j * n)] = s;
      }
    // This keeps the compiler from discarding the loops, since c is otherwise never read.
    benchmark::DoNotOptimize(c.data());
  }
}
BENCHMARK(BM_baseline_dot_product_mat_mult)->Arg(200)->Unit(benchmark::kMillisecond);

// B'AB summed directly over all n^2 triple products per element.
void BM_baseline_direct_pre_and_post(benchmark::State& state) {
  const int64_t n = state.range(0);
  const std::vector<double> a = random_matrix(n, n, 3), b = random_matrix(n, n, 4);
  std::vector<double> c(static_cast<size_t>(n * n));
  const auto at = [n](const std::vector<double>& m, int64_t i, int64_t j) { return m[static_cast<size_t>(i + j * n)]; };
  for (auto _ : state) {
    for (int64_t i = 0; i < n; ++i)
      for (int64_t j = 0; j < n; ++j) {
        double s = 0.0;
        for (int64_t l = 0; l < n; ++l)
          for (int64_t k = 0; k < n; ++k) s += at(b, k, i) * at(a, k, l) * at(b, l, j);
        c[static_cast<size_t>(i + j * n)] = s;
      }
    benchmark::DoNotOptimize(c.data());
  }
}
// One iteration keeps this baseline's n^4 run from being repeated.
BENCHMARK(BM_baseline_direct_pre_and_post)->Arg(200)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_mat_mult(benchmark::State& state) {
  const int64_t n = state.range(0);
  const std::vector<double> a = random_matrix(n, n, 1), b = random_matrix(n, n, 2);
  std::vector<double> c(static_cast<size_t>(n * n));
  error_type err;
  for (auto _ : state) {
    mat_mult(const_matrix(a.data(), n, n), const_matrix(b.data(), n, n), mutable_matrix(c.data(), n, n), err);
    benchmark::DoNotOptimize(c.data());
  }
  // A product of two n x n matrices takes 2n^3 flops, which is 1.6e7 for n = 200; the rate counter
  // multiplies by the iterations and divides by the time, giving flops a second.
  state.counters["flops"] = benchmark::Counter(2.0 * static_cast<double>(n * n * n),
                                               benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_mat_mult)->Arg(200)->Arg(500)->Unit(benchmark::kMillisecond);

void BM_mat_mult_pre_and_post(benchmark::State& state) {
  const int64_t n = state.range(0);
  const std::vector<double> a = spd_matrix(n, 3), b = random_matrix(n, n, 4);
  std::vector<double> c(static_cast<size_t>(n * n));
  error_type err;
  for (auto _ : state) {
    mat_mult_pre_and_post(const_matrix(a.data(), n, n), const_matrix(b.data(), n, n),
                          mutable_matrix(c.data(), n, n), err);
    benchmark::DoNotOptimize(c.data());
  }
}
BENCHMARK(BM_mat_mult_pre_and_post)->Arg(200)->Unit(benchmark::kMillisecond);

void BM_symmetric_real_inverse(benchmark::State& state) {
  const int64_t n = state.range(0);
  const std::vector<double> a = spd_matrix(n, 5);
  std::vector<double> inv(static_cast<size_t>(n * n));
  logical singular;
  error_type err;
  for (auto _ : state) {
    symmetric_real_inverse(const_matrix(a.data(), n, n), mutable_matrix(inv.data(), n, n), singular,
                           std::nullopt, 0.0, err);
    benchmark::DoNotOptimize(inv.data());
  }
  // This checks only the flag left by the last call.
  if (singular) state.SkipWithError("singular");
}
BENCHMARK(BM_symmetric_real_inverse)->Arg(200)->Arg(500)->Unit(benchmark::kMillisecond);

}  // namespace
