// Seconds per EM iteration of a latent class model on simulated data.
//   em_fit_main [N list] [J] [K] [C] [missing share] [threads list] [repeats] [covariates] [folded]
// defaults 10000,100000 10 3 4 0.05 1,2,4,8 9 0 0 (lists comma-separated; threads are CORES, the
// team the fit takes is printed beside them). For each size and
// thread count prints the E-step alone and the whole iteration (E-step and M-steps as the
// driver runs them), each the median over the repeats, their ratio, and the fastest of each.
// With folded 1 (and no covariates) alike rows are fitted once with their count as frequency, as
// PROC ZAB hands them to the library.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "core/estimation/em.h"
#include "core/estimation/fit_steps.h"
#include "core/estimation/workspace/params.h"
#include "core/estimation/workspace/load.h"
#include "core/model/dataset.h"
#include "core/model/model.h"
#include "core/model/param.h"
#include "bench/lca_problem.h"

namespace {

using zoq::bench::int_list;
using zoq::bench::median;
using zoq::bench::seconds_since;
using zoq::bench::ok;
using zoq::bench::clock_type;
using zoq::bench::fold_rows;


// Loads the workspace and runs the first iteration.
int32_t prepare(zoq::estimation::mlworkspace& w, zoq::error_type& err, int reps, int threads) {
  if (zoq::estimation::em_prepare(w, err, reps + 2, 1e-300, threads) != 0) return -1;
  return zoq::estimation::em_iteration(w, err, 1);
}
int32_t iteration(zoq::estimation::mlworkspace& w, zoq::error_type& err, int k) {
  return zoq::estimation::em_iteration(w, err, k);
}

int run(int n, int nitems, int ncat, int nclass, double missing, int threads, int reps, int ncov,
        bool folded) {

  std::vector<double> cov;
  zoq::emtest::ref_problem m = zoq::bench::lca_problem(n, nitems, ncat, nclass, missing, ncov, cov);
  const int rows = n;
  std::vector<double> freq;
  if (folded && ncov == 0) n = fold_rows(m.y, n, nitems, freq);
  const zoq::emtest::ref_params start = zoq::emtest::random_params(m, 3);

  using namespace zoq;
  estimation::mlworkspace w;
  error_type err;
  dataset::dataset_type* d = nullptr;
  model::model_type* md = nullptr;
  param::param_type* p = nullptr;
  if (!ok(estimation::get_dataset(d, w, err), err, "get_dataset") ||
      !ok(estimation::get_model(md, w, err), err, "get_model") ||
      !ok(estimation::get_param(p, w, err), err, "get_param") ||
      !ok(dataset::put_nrc(vector_view<const int32_t>(m.nrc.data(), nitems), *d, err), err, "put_nrc") ||
      !ok(dataset::put_y(matrix_view<const int32_t>(m.y.data(), n, nitems), *d, err), err, "put_y") ||
      !ok(model::put_nc(nclass, *md, err), err, "put_nc"))
    return 1;
  if (!freq.empty() &&
      !ok(dataset::put_freq(vector_view<const double>(freq.data(), n), *d, err), err, "put_freq"))
    return 1;
  if (ncov > 0 &&
      (!ok(dataset::put_ncov(ncov, *d, err), err, "put_ncov") ||
       !ok(dataset::put_cov(matrix_view<const double>(cov.data(), n, ncov), *d, err), err, "put_cov")))
    return 1;
  std::vector<int32_t> dims = {nitems, 0, 1, ncov, 0, 0, 1, nclass, 1};
  dims.insert(dims.end(), m.nrc.begin(), m.nrc.end());
  if (!ok(param::put_dims(dims, *p, err), err, "put_dims") ||
      !ok(param::put_gamma(array_view<const double, 2>(start.gamma.data(), {nclass, 1}), *p, err), err, "put_gamma") ||
      !ok(param::put_rho(array_view<const double, 4>(start.rho.data(), {nitems, nclass, ncat, 1}), *p, err), err, "put_rho"))
    return 1;
  std::vector<double> beta(static_cast<size_t>(ncov + 1) * nclass, 0.0);
  if (ncov > 0 && !ok(param::put_beta(array_view<const double, 3>(beta.data(), {ncov + 1, nclass, 1}), *p, err), err, "put_beta"))
    return 1;

  // Loaded once; then E-steps alone and whole iterations, as the driver runs them, alternate.
  // The first two iterations grow the scratch storage and are left out.
  if (!ok(prepare(w, err, reps, threads), err, "prepare") || !ok(iteration(w, err, 2), err, "iteration"))
    return 1;
  std::vector<double> estep_s, iter_s;
  for (int r = 0; r < reps; ++r) {
    auto t0 = clock_type::now();
    if (!ok(estimation::estep(w, err), err, "estep")) return 1;
    estep_s.push_back(seconds_since(t0));
    t0 = clock_type::now();
    if (!ok(iteration(w, err, r + 3), err, "iteration")) return 1;
    iter_s.push_back(seconds_since(t0));
  }
  estimation::release_scratch(w);
  const double per_estep = median(estep_s), per_iter = median(iter_s);
  const double min_estep = *std::min_element(estep_s.begin(), estep_s.end());
  const double min_iter = *std::min_element(iter_s.begin(), iter_s.end());

  if (!freq.empty()) std::printf("folded: %d rows as %d patterns; ", rows, n);
  std::printf("N=%d J=%d K=%d C=%d missing=%.3f covariates=%d threads=%d team=%d: %.6f s per E-step, "
              "%.6f s per iteration, iteration/E-step %.3f (fastest %.6f and %.6f; loglik %.6f)\n",
              rows, nitems, ncat, nclass, missing, ncov, threads, w.nthreads, per_estep, per_iter,
              per_estep > 0.0 ? per_iter / per_estep : 0.0, min_estep, min_iter, w.loglik);
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  auto arg = [&](int i, double d) { return argc > i ? std::atof(argv[i]) : d; };
  const std::vector<int> sizes = int_list(argc > 1 ? argv[1] : "10000,100000");
  const int nitems = static_cast<int>(arg(2, 10));
  const int ncat = static_cast<int>(arg(3, 3));
  const int nclass = static_cast<int>(arg(4, 4));
  const double missing = arg(5, 0.05);
  const std::vector<int> thread_counts = int_list(argc > 6 ? argv[6] : "1,2,4,8");
  const int reps = static_cast<int>(arg(7, 9));
  const int ncov = static_cast<int>(arg(8, 0));
  const bool folded = arg(9, 0) != 0;
  for (int n : sizes)
    for (int threads : thread_counts)
      if (run(n, nitems, ncat, nclass, missing, threads, reps, ncov, folded) != 0) return 1;
  return 0;
}
