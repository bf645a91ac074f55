// Seconds per EM iteration of a latent class model on simulated data.
//   em_fit_main [N list] [J] [K] [C] [missing share] [threads list] [iterations]
// defaults 10000,100000 10 3 4 0.05 1,2,4,8 20 (lists comma-separated). For each size and
// thread count prints the E-step alone, the whole iteration (E-step and M-steps), each the mean
// over the iterations, and their ratio.
#include <omp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "core/estimation/em.h"
#include "core/estimation/param_load.h"
#include "core/estimation/workspace_load.h"
#include "core/model/dataset.h"
#include "core/model/model.h"
#include "core/model/param.h"
#include "tests/estimation/simulate.h"

namespace {

using clock_type = std::chrono::steady_clock;

bool ok(int32_t status, const zoq::error_type& err, const char* what) {
  if (status == 0) return true;
  std::fprintf(stderr, "%s failed:\n%s\n", what, zoq::get_error_message(err, "UNIX").c_str());
  return false;
}

double seconds_since(clock_type::time_point t0) {
  return std::chrono::duration<double>(clock_type::now() - t0).count();
}

std::vector<int> int_list(const char* text) {
  std::vector<int> v;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) v.push_back(std::atoi(item.c_str()));
  return v;
}

int run(int n, int nitems, int ncat, int nclass, double missing, int threads, int iters) {

  zoq::emtest::ref_problem m;
  m.nci = nitems;
  m.nrc.assign(static_cast<size_t>(nitems), ncat);
  m.nc = nclass;
  const zoq::emtest::ref_params truth = zoq::emtest::random_params(m, 1);
  zoq::emtest::simulate(m, truth, n, 2, missing);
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
  std::vector<int32_t> dims = {nitems, 0, 1, 0, 0, 0, 1, nclass, 1};
  dims.insert(dims.end(), m.nrc.begin(), m.nrc.end());
  if (!ok(param::put_dims(dims, *p, err), err, "put_dims") ||
      !ok(param::put_gamma(array_view<const double, 2>(start.gamma.data(), {nclass, 1}), *p, err), err, "put_gamma") ||
      !ok(param::put_rho(array_view<const double, 4>(start.rho.data(), {nitems, nclass, ncat, 1}), *p, err), err, "put_rho"))
    return 1;

  // Whole iterations: a fit of `iters` iterations less a fit of one, so that the load and the
  // final E-step drop out.
  omp_set_num_threads(threads);
  estimation::mlresult_type res;
  auto t0 = clock_type::now();
  if (!ok(estimation::run_em_modelfit(w, res, err, 1, 1e-300, threads), err, "fit")) return 1;
  const double one = seconds_since(t0);
  // The first fit left its estimates as the next start; put the start back.
  if (!ok(param::put_rho(array_view<const double, 4>(start.rho.data(), {nitems, nclass, ncat, 1}), *p, err), err, "put_rho") ||
      !ok(param::put_gamma(array_view<const double, 2>(start.gamma.data(), {nclass, 1}), *p, err), err, "put_gamma"))
    return 1;
  t0 = clock_type::now();
  if (!ok(estimation::run_em_modelfit(w, res, err, iters + 1, 1e-300, threads), err, "fit")) return 1;
  const double many = seconds_since(t0);
  const double per_iter = (many - one) / iters;

  // The E-step alone, on the loaded workspace.
  t0 = clock_type::now();
  for (int k = 0; k < iters; ++k)
    if (!ok(estimation::estep(w, err), err, "estep")) return 1;
  const double per_estep = seconds_since(t0) / iters;
  estimation::release_estep_scratch();

  std::printf("N=%d J=%d K=%d C=%d missing=%.3f threads=%d: %.6f s per E-step, %.6f s per iteration, "
              "E-step/iteration %.3f (loglik %.6f)\n",
              n, nitems, ncat, nclass, missing, threads, per_estep, per_iter,
              per_iter > 0.0 ? per_estep / per_iter : 0.0, res.loglik);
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
  const int iters = static_cast<int>(arg(7, 20));
  for (int n : sizes)
    for (int threads : thread_counts)
      if (run(n, nitems, ncat, nclass, missing, threads, iters) != 0) return 1;
  return 0;
}
