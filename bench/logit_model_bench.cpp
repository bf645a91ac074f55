// One covariate M-step's regression: a weighted multinomial logit fitted from zeros on a reused
// record, as the EM does every iteration. Arguments: rows, team size, columns of x (intercept
// included). The rows_per_s counter counts the rows of every Newton pass.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "core/numerics/logit_model.h"

namespace {

using namespace zoq;

constexpr int kR = 4;

struct Problem {
  int64_t n;
  std::vector<double> x, y, w, beta;
  std::vector<int32_t> grp;
};

Problem make_problem(int64_t n, int kP) {
  Problem pb{n, std::vector<double>(n * kP), std::vector<double>(n * kR), std::vector<double>(n),
             std::vector<double>(kP * kR), std::vector<int32_t>(n, 1)};
  std::mt19937_64 gen(42);
  std::normal_distribution<double> z;
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (int64_t i = 0; i < n; ++i) {
    pb.x[i] = 1.0;
    for (int j = 1; j < kP; ++j) pb.x[j * n + i] = z(gen);
    // Posterior-like fractional counts.
    double s = 0.0;
    for (int k = 0; k < kR; ++k) s += (pb.y[k * n + i] = 0.1 + u(gen) * (1.0 + pb.x[n + i] * k * 0.3 > 0 ? 1.0 : 0.2));
    for (int k = 0; k < kR; ++k) pb.y[k * n + i] /= s;
    pb.w[i] = 0.5 + u(gen);
  }
  return pb;
}

void BM_LogitFit(benchmark::State& state) {
  const int64_t n = state.range(0);
  const int threads = static_cast<int>(state.range(1));
  const int kP = static_cast<int>(state.range(2));
  Problem pb = make_problem(n, kP);
  logit_model::logit_mt_workspace_type work;
  error_type err;
  int32_t iter = 0;
  logical converged;
  double loglik = 0.0;
  for (auto _ : state) {
    std::fill(pb.beta.begin(), pb.beta.end(), 0.0);
    const int32_t rc = logit_model::run_logit_model_threads(
        matrix_view<const double>(pb.x.data(), n, kP), matrix_view<const double>(pb.y.data(), n, kR),
        vector_view<const double>(pb.w.data(), n), 1, iter, converged, loglik,
        matrix_view<double>(pb.beta.data(), kP, kR), vector_view<const int32_t>(pb.grp.data(), n), 1,
        threads, work, err);
    if (rc != 0) state.SkipWithError("fit failed");
    benchmark::DoNotOptimize(loglik);
  }
  state.counters["iter"] = iter;
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(n) * iter, benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_LogitFit)->ArgsProduct({{1000, 100000}, {1, 2, 4, 8}, {2, 4}})->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
