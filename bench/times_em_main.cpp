// Milliseconds per EM iteration of latent transition models against the number of times, with
// a latent class model over as many answers as the yardstick, all measured in one run.
//   times_em_main [N] [statuses list] [times list] [threads] [iterations] [rounds] [long fit]
// defaults 2000 3,5 3,4,6,8,10,16,20 1 5 5 5000 (lists comma-separated). Data: 4 binary items per
// time, simulated from well-separated statuses; the latent class model has 5 classes and reads
// the answers of the 5-status data as 4 * nt binary items. Every model is loaded once, then the rounds run
// `iterations` iterations of each model in turn (so that a busy machine slows them alike); the
// figure is the median over all iterations (and, in the last column, of an E-step alone run
// once per turn). Ends with the ratios that matter: nt = 16 against
// nt = 8 for each number of statuses, and each model against the latent class one of the same
// number of answers. Then, unless `long fit` is below 200, a fit of 12 statuses at 10 times run
// for that many iterations (MAXITER's default): its last 100 iterations against its first 100,
// which stay alike only while no estimate EM drives toward 0 slows the arithmetic. Rounds 0 runs
// that fit alone.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "bench/simulate.h"
#include "core/estimation/em.h"
#include "core/estimation/fit_steps.h"
#include "core/model/dataset.h"
#include "core/model/model.h"
#include "core/model/param.h"

namespace {

using zoq::bench::int_list;
using zoq::bench::median;
using zoq::bench::ok;
using zoq::bench::clock_type;

using zoq::emtest::ref_params;
using zoq::emtest::ref_problem;

// Truth: status s favours category 1 of items whose bit s is set, staying is likely.
ref_params truth_for(const ref_problem& m, uint64_t seed) {
  ref_params p = zoq::emtest::random_params(m, seed);
  for (int s = 0; s < m.ns; ++s) p.delta[m.di(s, 0, 0)] = 1.0 / m.ns;
  for (int t = 0; t + 1 < m.nt; ++t)
    for (int a = 0; a < m.ns; ++a)
      for (int b = 0; b < m.ns; ++b) p.tau[m.ti(b, a, t, 0, 0)] = a == b ? 0.7 : 0.3 / (m.ns - 1);
  for (int t = 0; t < m.nt; ++t)
    for (int it = 0; it < m.ni; ++it)
      for (int s = 0; s < m.ns; ++s) {
        const double hi = ((s + 1) >> (it % 3)) & 1 ? 0.85 : 0.2;
        p.brho[m.bi(it, s, 0, t, 0, 0)] = hi;
        p.brho[m.bi(it, s, 1, t, 0, 0)] = 1.0 - hi;
      }
  return p;
}

struct model_run {
  std::string label;
  int ns = 0, nt = 0;  // 0 statuses: the latent class model
  std::unique_ptr<zoq::estimation::mlworkspace> w;
  std::vector<double> ms, estep_ms;
  int next_iter = 2;
};

// Loads the model into a fresh workspace and runs its first iteration.
bool load(model_run& r, int n, int threads, int total_iters) {
  using namespace zoq;
  // The latent transition data of 5 statuses (or the model's own); the latent class model reads
  // the same answers as 4 * nt class items.
  ref_problem lt;
  lt.ni = 4;
  lt.nrs.assign(4, 2);
  lt.ns = r.ns > 0 ? r.ns : 5;
  lt.nt = r.nt;
  zoq::emtest::simulate(lt, truth_for(lt, 1), n, 2, 0.0);
  ref_problem m;
  if (r.ns > 0) {
    m = lt;
  } else {
    m.nci = 4 * r.nt;
    m.nrc.assign(static_cast<size_t>(m.nci), 2);
    m.nc = 5;
    m.nkase = lt.nkase;
    m.y = lt.y;
    m.group = lt.group;
    m.w = lt.w;
  }
  const ref_params start = zoq::emtest::random_params(m, 3);
  r.w = std::make_unique<estimation::mlworkspace>();
  estimation::mlworkspace& w = *r.w;
  error_type err;
  dataset::dataset_type* d = nullptr;
  model::model_type* md = nullptr;
  param::param_type* p = nullptr;
  if (!ok(estimation::get_dataset(d, w, err), err, "get_dataset") ||
      !ok(estimation::get_model(md, w, err), err, "get_model") ||
      !ok(estimation::get_param(p, w, err), err, "get_param") ||
      !ok(dataset::put_nt(m.nt, *d, err), err, "put_nt") ||
      !ok(dataset::put_nrc(zoq::vector_view<const int32_t>(m.nrc.data(), m.nci), *d, err), err, "put_nrc") ||
      !ok(dataset::put_nrs(zoq::vector_view<const int32_t>(m.nrs.data(), m.ni), *d, err), err, "put_nrs") ||
      !ok(dataset::put_y(zoq::matrix_view<const int32_t>(m.y.data(), n, m.ncol()), *d, err), err, "put_y") ||
      !ok(model::put_nc(m.nc, *md, err), err, "put_nc") || !ok(model::put_ns(m.ns, *md, err), err, "put_ns"))
    return false;
  std::vector<int32_t> dims = {m.nci, m.ni, m.nt, 0, 0, 0, 1, m.nc, m.ns};
  dims.insert(dims.end(), m.nrc.begin(), m.nrc.end());
  dims.insert(dims.end(), m.nrs.begin(), m.nrs.end());
  if (!ok(param::put_dims(dims, *p, err), err, "put_dims")) return false;
  if (m.nci > 0 &&
      (!ok(param::put_gamma(zoq::array_view<const double, 2>(start.gamma.data(), {m.nc, 1}), *p, err), err, "put_gamma") ||
       !ok(param::put_rho(zoq::array_view<const double, 4>(start.rho.data(), {m.nci, m.nc, 2, 1}), *p, err), err, "put_rho")))
    return false;
  if (m.ni > 0 &&
      (!ok(param::put_delta(zoq::array_view<const double, 3>(start.delta.data(), {m.ns, 1, 1}), *p, err), err, "put_delta") ||
       (m.nt > 1 &&
        !ok(param::put_tau(zoq::array_view<const double, 5>(start.tau.data(), {m.ns, m.ns, m.nt - 1, 1, 1}), *p, err), err, "put_tau")) ||
       !ok(param::put_big_rho(zoq::array_view<const double, 6>(start.brho.data(), {m.ni, m.ns, 2, m.nt, 1, 1}), *p, err), err, "put_big_rho")))
    return false;
  return ok(estimation::em_prepare(w, err, total_iters + 2, 1e-300, threads), err, r.label + " prepare") &&
         ok(estimation::em_iteration(w, err, 1), err, r.label + " iteration 1");
}

bool iterate(model_run& r, int iters) {
  zoq::error_type err;
  for (int k = 0; k < iters; ++k) {
    const auto t0 = clock_type::now();
    if (!ok(zoq::estimation::em_iteration(*r.w, err, r.next_iter++), err, r.label)) return false;
    r.ms.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - t0).count());
  }
  // The E-step alone, once per turn (it leaves the posteriors of the same values).
  const auto t0 = clock_type::now();
  if (!ok(zoq::estimation::estep(*r.w, err), err, r.label)) return false;
  r.estep_ms.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - t0).count());
  return true;
}

// The first 100 and the last 100 of `iters` iterations of one fit of `ns` statuses at `nt`
// times, timed side by side: two copies of the fit, the second run on untimed to its last 100
// iterations, then one iteration of each in turn, so that a busy machine slows both alike.
bool first_and_last(int n, int ns, int nt, int threads, int iters) {
  const std::string label = "LTA S=" + std::to_string(ns) + " T=" + std::to_string(nt);
  model_run early{label, ns, nt}, late{label, ns, nt};
  if (!load(early, n, threads, iters) || !load(late, n, threads, iters)) return false;
  // Each load ran iteration 1.
  zoq::error_type err;
  auto step = [&](model_run& r) {
    const auto t0 = clock_type::now();
    if (!ok(zoq::estimation::em_iteration(*r.w, err, r.next_iter++), err, label)) return false;
    r.ms.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - t0).count());
    return true;
  };
  while (late.next_iter <= iters - 100)
    if (!step(late)) return false;
  late.ms.clear();
  while (late.next_iter <= iters)
    if (!step(early) || !step(late)) return false;
  const double first = median(early.ms), last = median(late.ms);
  std::printf("%s, %d iterations: ms per iteration, median of iterations 2-%d %.3f, of %d-%d %.3f\n",
              label.c_str(), iters, early.next_iter - 1, first, iters - 99, iters, last);
  std::printf("%s: last 100 / first 100 = %.2f; log-likelihood after %d iterations %.10f\n", label.c_str(),
              last / first, iters, late.w->loglik);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 2000;
  const std::vector<int> statuses = int_list(argc > 2 ? argv[2] : "3,5");
  const std::vector<int> times = int_list(argc > 3 ? argv[3] : "3,4,6,8,10,16,20");
  const int threads = argc > 4 ? std::atoi(argv[4]) : 1;
  const int iters = argc > 5 ? std::atoi(argv[5]) : 5;
  const int rounds = argc > 6 ? std::atoi(argv[6]) : 5;
  const int long_fit = argc > 7 ? std::atoi(argv[7]) : 5000;

  std::vector<model_run> runs;
  for (int nt : times) {
    runs.push_back({"LCA C=5 J=" + std::to_string(4 * nt), 0, nt});
    for (int ns : statuses) runs.push_back({"LTA S=" + std::to_string(ns) + " T=" + std::to_string(nt), ns, nt});
  }
  if (rounds <= 0) runs.clear();
  for (model_run& r : runs)
    if (!load(r, n, threads, iters * rounds)) return 1;
  for (int round = 0; round < rounds; ++round)
    for (model_run& r : runs)
      if (!iterate(r, iters)) return 1;

  std::map<std::string, double> med;
  if (!runs.empty())
    std::printf("N=%d, 4 binary items per time, %d thread(s); ms per EM iteration, median of %d\n", n,
              threads, iters * rounds);
  if (!runs.empty()) std::printf("%-20s %10s %10s %12s %10s\n", "model", "median", "fastest", "vs LCA", "E-step");
  for (const model_run& r : runs) {
    med[r.label] = median(r.ms);
    const double lca = med["LCA C=5 J=" + std::to_string(4 * r.nt)];
    std::printf("%-20s %10.3f %10.3f %12.2f %10.3f\n", r.label.c_str(), med[r.label],
                *std::min_element(r.ms.begin(), r.ms.end()), med[r.label] / lca, median(r.estep_ms));
  }
  for (int ns : statuses) {
    const std::string s = "LTA S=" + std::to_string(ns) + " T=";
    if (med.count(s + "8") && med.count(s + "16"))
      std::printf("S=%d: T=16 / T=8 = %.2f (linear: 2.00)\n", ns, med[s + "16"] / med[s + "8"]);
  }
  if (med.count("LTA S=5 T=8") && med.count("LCA C=5 J=32"))
    std::printf("S=5 T=8 / LCA C=5 J=32 = %.2f\n", med["LTA S=5 T=8"] / med["LCA C=5 J=32"]);
  if (long_fit >= 200 && !first_and_last(n, 12, 10, threads, long_fit)) return 1;
  return 0;
}
