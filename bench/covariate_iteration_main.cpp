// Milliseconds per EM iteration of a latent class model with one normal covariate against the
// plain model of the same rows (as given, and folded with their counts as frequencies), one
// thread, late in the fit; and where the covariate iteration spends its time.
//   covariate_iteration_main [N] [J] [K] [C] [warm] [repeats] [rounds]
// defaults 100000 10 3 4 60 10 3. Each round loads the three fits afresh, runs `warm`
// iterations of each, then times `repeats` iterations of each in turn (plain, folded, covariate,
// plain, ...) so that a busy machine slows all three alike. Times are the thread's processor
// time (wall time in brackets); each round prints the medians and the covariate iteration's
// ratios to the other two, and its parts: the E-step, the class regression's fit (Newton
// steps, each one pass over the rows) and the rest of its M-step (the cases' class shares and
// their means).
// Then two bounds against the goal of a covariate iteration within twice the plain one: the
// plain fit's E-step (the covariate E-step does all of its work and more), and the floor of one
// Newton pass: only the arithmetic a pass cannot do without (the exponentials, the shares, the
// residuals, the weights of the information and its rank updates, no log-likelihood), eight
// rows a vector, any order of sums, the sums' multiplies fused with their adds, every argument
// taken as in exp's normal range.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench/bench_util.h"
#include "bench/lca_problem.h"
#include "core/estimation/em.h"
#include "core/estimation/fit_steps.h"
#include "core/estimation/mstep/covariates.h"
#include "core/model/dataset.h"
#include "core/model/model.h"
#include "core/model/param.h"
#include "core/numerics/logit_model.h"
#include "core/simd/copies.h"
#include "core/simd/lane_math.h"

namespace {

using zoq::bench::median;
using zoq::bench::ok;

double thread_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}
double wall_seconds() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Processor and wall seconds of one call.
template <class Fn>
bool timed(std::vector<double>& cpu, std::vector<double>& wall, const Fn& fn) {
  const double c0 = thread_seconds(), w0 = wall_seconds();
  if (!fn()) return false;
  cpu.push_back(thread_seconds() - c0);
  wall.push_back(wall_seconds() - w0);
  return true;
}

// One fit loaded into w: rows y (n x J), frequencies and one covariate when given.
bool load(zoq::estimation::mlworkspace& w, const zoq::emtest::ref_problem& m,
          const std::vector<int32_t>& y, int n, const std::vector<double>& freq,
          const std::vector<double>& cov, int iterations) {
  using namespace zoq;
  error_type err;
  const int nitems = m.nci, nclass = m.nc, ncov = cov.empty() ? 0 : 1;
  const emtest::ref_params start = emtest::random_params(m, 3);
  dataset::dataset_type* d = nullptr;
  model::model_type* md = nullptr;
  param::param_type* p = nullptr;
  std::vector<int32_t> dims = {nitems, 0, 1, ncov, 0, 0, 1, nclass, 1};
  dims.insert(dims.end(), m.nrc.begin(), m.nrc.end());
  std::vector<double> beta(static_cast<size_t>(ncov + 1) * nclass, 0.0);
  return ok(estimation::get_dataset(d, w, err), err, "get_dataset") &&
         ok(estimation::get_model(md, w, err), err, "get_model") &&
         ok(estimation::get_param(p, w, err), err, "get_param") &&
         ok(dataset::put_nrc(vector_view<const int32_t>(m.nrc.data(), nitems), *d, err), err, "put_nrc") &&
         ok(dataset::put_y(matrix_view<const int32_t>(y.data(), n, nitems), *d, err), err, "put_y") &&
         ok(model::put_nc(nclass, *md, err), err, "put_nc") &&
         (freq.empty() || ok(dataset::put_freq(vector_view<const double>(freq.data(), n), *d, err), err, "put_freq")) &&
         (ncov == 0 || (ok(dataset::put_ncov(ncov, *d, err), err, "put_ncov") &&
                        ok(dataset::put_cov(matrix_view<const double>(cov.data(), n, ncov), *d, err), err, "put_cov"))) &&
         ok(param::put_dims(dims, *p, err), err, "put_dims") &&
         ok(param::put_gamma(array_view<const double, 2>(start.gamma.data(), {nclass, 1}), *p, err), err, "put_gamma") &&
         ok(param::put_rho(array_view<const double, 4>(start.rho.data(), {nitems, nclass, m.nrc[0], 1}), *p, err), err, "put_rho") &&
         (ncov == 0 || ok(param::put_beta(array_view<const double, 3>(beta.data(), {ncov + 1, nclass, 1}), *p, err), err, "put_beta")) &&
         ok(estimation::em_prepare(w, err, iterations, 1e-300, 1), err, "em_prepare");
}

// The class regression of w's current posteriors refitted from the coefficients it starts
// from, on a workspace of its own: the Newton steps it takes.
bool refit(zoq::estimation::mlworkspace& w, const std::vector<double>& start, int& steps) {
  using namespace zoq;
  error_type err;
  logit_model::logit_mt_workspace_type lw;
  lw.keep_fitted = false;
  lw.keep_loglik = false;
  const int64_t n = w.nkase;
  std::vector<double> beta = start;
  int32_t iter = 0;
  logical converged = false;
  double loglik = 0.0;
  const int st = logit_model::run_logit_model_threads(
      matrix_view<const double>(w.x.data(), n, w.ncolx), matrix_view<const double>(w.post_cls.data(), n, w.nc),
      vector_view<const double>(w.combined_weight.data(), n), w.baseline_gamma, iter, converged, loglik,
      matrix_view<double>(beta.data(), w.ncolx, w.nc), vector_view<const int32_t>(w.strata.data(), n), 1, 1,
      lw, err, 20);
  steps = iter;
  return ok(st, err, "run_logit_model_threads");
}

// The floor of a Newton pass with one covariate and four classes: rows x (n, intercept
// first) and responses y (n x 4, column stride n) at coefficients beta (2 x 4, category
// `baseline` 0-based all zero); out: the 6 score and 18 information sums.
struct floor_kernel {
  using isa = zoq::simd::isa;
  template <isa L>
  static inline ZOQ_ALWAYS_INLINE void run(const double* x, const double* y, int64_t n,
                                  const double* beta, int baseline, double* out) {
    using V = zoq::simd::vec<L == isa::avx512 ? 8 : 4>;
    constexpr int W = zoq::simd::width<V>;
    const double* x1 = x + n;
    double b0[3], b1[3];
    const double* yq[3];
    for (int k = 0, q = 0; k < 4; ++k) {
      if (k == baseline) continue;
      b0[q] = beta[2 * k];
      b1[q] = beta[2 * k + 1];
      yq[q++] = y + n * k;
    }
    V s0[3], s1[3], i0[6], i1[6], i2[6];
    for (int q = 0; q < 3; ++q) s0[q] = s1[q] = zoq::simd::splat<V>(0.0);
    for (int h = 0; h < 6; ++h) i0[h] = i1[h] = i2[h] = zoq::simd::splat<V>(0.0);
    int64_t i = 0;
    for (; i + W <= n; i += W) {
      const V xi = zoq::simd::load<V>(x1 + i), xx = xi * xi;
      V e[3], pk[3], mk[3];
      V den = zoq::simd::splat<V>(1.0);
      for (int q = 0; q < 3; ++q) {
        e[q] = zoq::simd::lane_exp<true>(b0[q] + xi * b1[q]);
        den += e[q];
      }
      V total = zoq::simd::load<V>(y + i);
      for (int k = 1; k < 4; ++k) total += zoq::simd::load<V>(y + n * k + i);
      const V inv = 1.0 / den;
      for (int q = 0; q < 3; ++q) {
        pk[q] = e[q] * inv;
        mk[q] = total * pk[q];
        const V resid = zoq::simd::load<V>(yq[q] + i) - mk[q];
        s0[q] += resid;
        s1[q] += resid * xi;
      }
      for (int q = 0, h = 0; q < 3; ++q)
        for (int q2 = q; q2 < 3; ++q2, ++h) {
          const V wq = q2 == q ? mk[q] - mk[q] * pk[q] : -(mk[q] * pk[q2]);
          i0[h] += wq;
          i1[h] += wq * xi;
          i2[h] += wq * xx;
        }
    }
    for (int q = 0; q < 3; ++q) out[q] = zoq::simd::sum(s0[q]), out[3 + q] = zoq::simd::sum(s1[q]);
    for (int h = 0; h < 6; ++h)
      out[6 + h] = zoq::simd::sum(i0[h]), out[12 + h] = zoq::simd::sum(i1[h]), out[18 + h] = zoq::simd::sum(i2[h]);
  }
};

// The 512-bit copy, whose multiplies and adds may fuse; the plain one elsewhere.
__attribute__((target("avx512f,avx512vl,fma"), optimize("fp-contract=fast"))) void floor_avx512(
    const double* x, const double* y, int64_t n, const double* beta, int baseline, double* out) {
  floor_kernel::run<zoq::simd::isa::avx512>(x, y, n, beta, baseline, out);
}
void floor_any(const double* x, const double* y, int64_t n, const double* beta, int baseline,
               double* out) {
  if (zoq::simd::current() >= zoq::simd::isa::avx512) floor_avx512(x, y, n, beta, baseline, out);
  else floor_kernel::run<zoq::simd::isa::plain>(x, y, n, beta, baseline, out);
}

// Seconds of the floor pass over w's rows at its current coefficients (the median of `reps`).
double floor_pass(const zoq::estimation::mlworkspace& w, int reps) {
  using namespace zoq;
  std::vector<double> cpu, wall, out(24);
  for (int r = 0; r < reps; ++r)
    timed(cpu, wall, [&] {
      floor_any(w.x.data(), w.post_cls.data(), w.nkase, w.new_beta.data(), w.baseline_gamma - 1,
                out.data());
      return true;
    });
  volatile double keep = out[0];
  (void)keep;
  return median(cpu);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zoq;
  auto arg = [&](int i, int d) { return argc > i ? std::atoi(argv[i]) : d; };
  const int n = arg(1, 100000), nitems = arg(2, 10), ncat = arg(3, 3), nclass = arg(4, 4);
  const int warm = arg(5, 60), reps = arg(6, 10), rounds = arg(7, 3);
  std::vector<double> cov;
  const emtest::ref_problem m = bench::lca_problem(n, nitems, ncat, nclass, 0.05, 1, cov);
  std::vector<double> freq;
  std::vector<int32_t> folded = m.y;
  const int np = bench::fold_rows(folded, n, nitems, freq);
  std::printf("N=%d J=%d K=%d C=%d, one normal covariate; %d distinct rows; %d iterations before "
              "%d timed ones\n", n, nitems, ncat, nclass, np, warm, reps);
  for (int round = 0; round < rounds; ++round) {
    estimation::mlworkspace plain, fold, cv;
    error_type err;
    const int last = warm + reps + 1;
    if (!load(plain, m, m.y, n, {}, {}, last) || !load(fold, m, folded, np, freq, {}, last) ||
        !load(cv, m, m.y, n, {}, cov, last))
      return 1;
    for (int k = 1; k <= warm; ++k)
      if (!ok(estimation::em_iteration(plain, err, k), err, "plain") ||
          !ok(estimation::em_iteration(fold, err, k), err, "folded") ||
          !ok(estimation::em_iteration(cv, err, k), err, "covariate"))
        return 1;
    std::vector<double> c_plain, w_plain, c_fold, w_fold, c_cov, w_cov, c_e, w_e, c_fit, w_fit, c_mb, w_mb;
    std::vector<double> c_pe, w_pe;
    std::vector<double> steps;
    for (int r = 0; r < reps; ++r) {
      const int k = warm + 1 + r;
      auto iteration = [&](estimation::mlworkspace& w, const char* what) {
        return ok(estimation::em_iteration(w, err, k), err, what);
      };
      if (!timed(c_plain, w_plain, [&] { return iteration(plain, "plain"); }) ||
          !timed(c_fold, w_fold, [&] { return iteration(fold, "folded"); }) ||
          !timed(c_cov, w_cov, [&] { return iteration(cv, "covariate"); }))
        return 1;
      // The parts, again at the covariate fit's new state: E-step, then the M-step of beta
      // from the coefficients the iteration started from, and the regression alone.
      const std::vector<double> start(cv.old_beta.data(), cv.old_beta.data() + cv.ncolx * cv.nc);
      int s = 0;
      if (!timed(c_e, w_e, [&] { return ok(estimation::estep(cv, err), err, "estep"); }) ||
          !timed(c_fit, w_fit, [&] { return refit(cv, start, s); }))
        return 1;
      std::copy(start.begin(), start.end(), cv.new_beta.data());
      if (!timed(c_mb, w_mb, [&] { return ok(estimation::mstep_beta(cv, err), err, "mstep_beta"); }))
        return 1;
      steps.push_back(s);
      if (!timed(c_pe, w_pe, [&] { return ok(estimation::estep(plain, err), err, "plain estep"); }))
        return 1;
    }
    const double floor = nclass == 4 && cv.ncolx == 2 ? floor_pass(cv, reps) : 0.0;
    const double pl = median(c_plain), fo = median(c_fold), co = median(c_cov);
    std::printf("round %d: ms per iteration: plain %.3f (%.3f), folded %.3f (%.3f), covariate "
                "%.3f (%.3f); covariate/plain %.2f, covariate/folded %.2f\n", round + 1,
                1e3 * pl, 1e3 * median(w_plain), 1e3 * fo, 1e3 * median(w_fold), 1e3 * co,
                1e3 * median(w_cov), co / pl, co / fo);
    std::printf("  covariate parts, ms: E-step %.3f, regression %.3f (%.0f Newton steps), rest of "
                "its M-step %.3f\n", 1e3 * median(c_e), 1e3 * median(c_fit), median(steps),
                1e3 * (median(c_mb) - median(c_fit)));
    // Whatever the rest costs, the goal needs the E-step and the Newton steps within it.
    const double bound = median(c_pe) + median(steps) * floor;
    std::printf("  bounds, ms: plain E-step %.3f, floor of a Newton pass %.3f (C = 4 only); "
                "plain E-step + %.0f floor passes %.3f against the goal's 2 x plain %.3f\n",
                1e3 * median(c_pe), 1e3 * floor, median(steps), 1e3 * bound, 2e3 * pl);
    std::fflush(stdout);
  }
  return 0;
}
