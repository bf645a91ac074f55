// Seconds of each phase of a latent class analysis, run as a ZAB step runs them: read (the data
// set's CSV into the library's arrays), EM, fit statistics, the settle of the boundary, standard
// errors, covariate tests and outputs (ordering, posterior draws and the posterior data set).
//   zab_phases_main [N list | FILE.csv] [maxiter] [threads] [covariates] [rounds] [zhost]
// defaults 100000,1000000 5000 1 0 3, no zhost. The model: 10 items of 3 categories, 4
// classes, SEED 1. Sizes N simulate the data, 5 % of the answers missing; a CSV file gives its
// first 10 columns as the items and the next ones as the covariates, and is run as a default
// step: without covariates alike rows are folded into patterns (in the reading phase), as PROC
// ZAB folds them, and no posterior data set is written. Each line is one round, every phase in
// wall and processor seconds; the last line per data set gives the medians of the rounds. With
// the path of a zhost, the whole step is also run by zhost on the same data set (MAXITER, CORES
// and the covariates as given) and timed from outside.
//   zab_phases_main ../shared/data/bench/lcr_100000.csv 5000 1 1 3 build/bin/zhost
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "bench/simulate.h"
#include "core/api/case_patterns.h"
#include "core/api/runzab_internal.h"
#include "core/estimation/fitstats/fitstats.h"
#include "host/commit.h"
#include "host/table.h"

namespace {

using zoq::bench::int_list;
using zoq::bench::median;
using zoq::bench::seconds_since;
using zoq::bench::clock_type;

namespace fs = std::filesystem;

constexpr int kItems = 10, kCats = 3, kClasses = 4, kDraws = 20;
constexpr double kMissing = 0.05;

// Processor seconds of the whole process: on a shared machine, a phase on one thread that
// waited for a core shows a wall time above its processor time.
double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// Wall and processor seconds since construction or the last lap.
struct stopwatch {
  clock_type::time_point wall = clock_type::now();
  double cpu = cpu_seconds();
  void lap(double& wall_s, double& cpu_s) {
    const auto w = clock_type::now();
    const double c = cpu_seconds();
    wall_s = std::chrono::duration<double>(w - wall).count();
    cpu_s = c - cpu;
    wall = w;
    cpu = c;
  }
};

// The simulated data set as DIR/sim.csv: items y1..y10 (an empty cell when missing), the case
// number id, then the covariates x1..xK drawn standard normal.
void write_data_set(const fs::path& dir, int n, int ncov) {
  zoq::emtest::ref_problem m;
  m.nci = kItems;
  m.nrc.assign(kItems, kCats);
  m.nc = kClasses;
  zoq::emtest::simulate(m, zoq::emtest::random_params(m, 1), n, 2, kMissing);
  std::mt19937_64 rng(5);
  std::normal_distribution<double> z;
  std::ofstream out(dir / "sim.csv");
  for (int j = 1; j <= kItems; ++j) out << (j > 1 ? "," : "") << "y" << j;
  out << ",id";
  for (int k = 1; k <= ncov; ++k) out << ",x" << k;
  out << '\n';
  std::string line;
  char buf[32];
  for (int i = 0; i < n; ++i) {
    line.clear();
    for (int j = 0; j < kItems; ++j) {
      if (j > 0) line += ',';
      const int v = m.yat(i, j);
      if (v > 0) line += static_cast<char>('0' + v);
    }
    line += ',' + std::to_string(i + 1);
    for (int k = 0; k < ncov; ++k) {
      std::snprintf(buf, sizeof buf, ",%.6f", z(rng));
      line += buf;
    }
    line += '\n';
    out << line;
  }
}

// Where the data set is and how the step reads it.
struct data_source {
  fs::path dir;
  std::string name;   // the data set: DIR/NAME.csv
  int first_cov = 0;  // column of the first covariate
  bool given = false;  // a file of the caller's, run as a default step
};

struct phase_times {
  double read = 0, em = 0, fit_stats = 0, settle = 0, std_errs = 0, cov_tests = 0, outputs = 0,
         zhost = -1;
  double read_cpu = 0, em_cpu = 0, fit_stats_cpu = 0, settle_cpu = 0, std_errs_cpu = 0,
         cov_tests_cpu = 0, outputs_cpu = 0;
  int iterations = 0, rows = 0;
  bool se_valid = false;
};

// One analysis in this process, phase by phase. The fit statistics run inside the fits; they
// are timed again on the finished fit and the EM is the rest.
int analyse(const data_source& src, int maxiter, int threads, int ncov, phase_times& t) {
  namespace api = zoq::api;
  const fs::path& dir = src.dir;
  stopwatch sw;
  zoq::host::table tab;
  if (const zoq::host::outcome read = zoq::host::load_table(dir, src.name, tab); !read) {
    std::fprintf(stderr, "reading: %s\n", read.text().c_str());
    return 1;
  }
  int n = static_cast<int>(tab.observations);
  t.rows = n;
  std::vector<int32_t> y(static_cast<size_t>(n) * kItems);
  bool has_missing = false;
  for (int j = 0; j < kItems; ++j)
    for (int i = 0; i < n; ++i) {
      const double v = tab.numbers[static_cast<size_t>(j)][static_cast<size_t>(i)];
      const bool miss = std::isnan(v);
      has_missing |= miss;
      y[static_cast<size_t>(i) + static_cast<size_t>(n) * j] = miss ? 0 : static_cast<int32_t>(v);
    }
  std::vector<double> cov(static_cast<size_t>(n) * ncov);
  for (int k = 0; k < ncov; ++k)
    std::copy(tab.numbers[static_cast<size_t>(src.first_cov + k)].begin(),
              tab.numbers[static_cast<size_t>(src.first_cov + k)].end(), cov.begin() + static_cast<ptrdiff_t>(n) * k);
  tab = {};
  // A default step without covariates fits the patterns of alike rows.
  api::case_patterns folded;
  const bool fold = src.given && ncov == 0 && api::fold_cases(y.data(), n, kItems, nullptr, nullptr, folded);
  if (fold) {
    n = static_cast<int>(folded.count);
    y = std::move(folded.y);
  }
  sw.lap(t.read, t.read_cpu);

  const int nc = kClasses, ncovb = (ncov + 1) * (nc - 1);
  std::vector<int32_t> nrc(kItems, kCats), strata(static_cast<size_t>(n), 1);
  std::vector<int32_t> clusters(static_cast<size_t>(n), 0);
  std::vector<int32_t> gamma_codes(nc, 1), rho_codes(static_cast<size_t>(kItems) * nc * kCats, 1);
  std::vector<double> gamma_start(nc, 1.0 / nc), rho_start(rho_codes.size()), beta_start((ncov + 1) * nc);
  std::vector<double> gamma(nc), rho(rho_codes.size()), beta(beta_start.size());
  std::vector<double> gamma_se(nc), rho_se(rho_codes.size()), beta_se(beta_start.size());
  std::vector<double> covb(static_cast<size_t>(ncovb) * ncovb), llvec(maxiter), madvec(maxiter);
  std::vector<double> post(static_cast<size_t>(n) * nc), start_gamma(nc);
  std::vector<int32_t> draws(static_cast<size_t>(n) * kDraws), seeds(1), counts(5);
  std::vector<double> tl(std::max(ncov, 1)), tg(tl.size()), tp(tl.size());
  std::vector<int32_t> ts(tl.size()), tseed(tl.size());
  double start_ll = 0, best_pct = 0, loglik = 0, g2 = 0, aic = 0, bic = 0, caic = 0, abic = 0;
  double eraw = 0, ent = 0, deff = 0, cat_ll = 0, cat_g2 = 0, csmin = 0, csmax = 0;
  int32_t baseline = 1, binary = 0, iterations = 0, adf = 0, cat_df = 0, nclusters = 0;
  uint8_t se_valid = 0, singular = 0, converged = 0, overflow = 0, fs_valid = 0;

  const api::zab_args a{
      .nci = kItems,
      .nrc = nrc.data(),
      .nrcmax = kCats,
      .nkase = n,
      .ncov = ncov,
      .nstr = 1,
      .y = y.data(),
      .has_missing = has_missing,
      .use_freq = fold,
      .strata = strata.data(),
      .clusters = clusters.data(),
      .cov = cov.data(),
      .freq = fold ? folded.freq.data() : nullptr,
      .nc = nc,
      .baseline_gamma = &baseline,
      .binary_gamma = &binary,
      .gamma_start = gamma_start.data(),
      .rho_start = rho_start.data(),
      .beta_start = beta_start.data(),
      .gamma = gamma.data(),
      .rho = rho.data(),
      .beta = beta.data(),
      .se_valid = &se_valid,
      .info_matrix_singular = &singular,
      .gamma_se = gamma_se.data(),
      .rho_se = rho_se.data(),
      .beta_se = beta_se.data(),
      .ncovb = ncovb,
      .covb = covb.data(),
      .random_starts = true,
      .gamma_restrictions = gamma_codes.data(),
      .rho_restrictions = rho_codes.data(),
      .nstarts = 1,
      .seed = 1,
      .seed_draws = src.given ? 0 : 1,
      .start_seeds = seeds.data(),
      .start_loglik = &start_ll,
      .start_gamma = start_gamma.data(),
      .best_fit_percent = &best_pct,
      .em = {.maxiter = maxiter, .criterion = 1e-6, .cores = threads},
      .fit = {.converged = &converged,
              .iterations = &iterations,
              .llvec = llvec.data(),
              .madvec = madvec.data(),
              .loglik = &loglik,
              .overflow = &overflow,
              .apparent_df = &adf,
              .fit_stats_valid = &fs_valid,
              .g2 = &g2,
              .aic = &aic,
              .bic = &bic,
              .cat_loglik = &cat_ll,
              .cat_g2 = &cat_g2,
              .cat_df = &cat_df,
              .n_params_counts = counts.data()},
      .criteria = {.caic = &caic, .abic = &abic, .entropy_raw = &eraw, .entropy = &ent},
      .post_cls = post.data(),
      .class_draws = draws.data(),
      .mean_deff = &deff,
      .nclusters = &nclusters,
      .cluster_size_min = &csmin,
      .cluster_size_max = &csmax,
      .tests = {.loglik = tl.data(),
                .g2 = tg.data(),
                .p = tp.data(),
                .status = ts.data(),
                .seed = tseed.data()},
      .message_length = 0};

  auto z = std::make_unique<api::zab_call>(a);
  auto failed = [&](const char* what) {
    std::fprintf(stderr, "%s failed:\n%s\n", what,
                 zoq::get_error_message(z->obj.main_err, "UNIX").c_str());
    return 1;
  };
  sw = stopwatch{};
  if (api::run_zab_fits(*z) != 0) return failed("the fits");
  double fits = 0, fits_cpu = 0;
  sw.lap(fits, fits_cpu);
  if (ncov == 0) {
    if (zoq::estimation::run_compute_fit_stats(z->obj.work, z->obj.result, z->obj.main_err) != 0)
      return failed("the fit statistics");
    sw.lap(t.fit_stats, t.fit_stats_cpu);
  }
  t.em = fits - t.fit_stats;
  t.em_cpu = fits_cpu - t.fit_stats_cpu;
  sw = stopwatch{};
  if (api::run_zab_settle(*z) != 0) return failed("the settle");
  sw.lap(t.settle, t.settle_cpu);
  if (api::run_zab_standard_errors(*z) != 0) return failed("the standard errors");
  sw.lap(t.std_errs, t.std_errs_cpu);
  if (api::run_zab_covariate_tests(*z) != 0) return failed("the covariate tests");
  sw.lap(t.cov_tests, t.cov_tests_cpu);

  // Outputs: the ordering and draws, then the posterior data set as the step writes it.
  if (api::run_zab_ordering_and_draws(*z) != 0) return failed("the ordering and draws");
  if (!src.given) {
    std::vector<zoq::host::variable_info> vars;
    for (int c = 1; c <= nc; ++c) vars.push_back({.name = "POST" + std::to_string(c)});
    for (int d = 1; d <= kDraws; ++d) vars.push_back({.name = "DRAW" + std::to_string(d)});
    zoq::host::table_writer w;
    zoq::host::outcome e = w.begin(dir, "simpost", vars);
    std::vector<double> row(vars.size());
    const std::vector<std::string> texts(vars.size());
    for (int i = 0; i < n && e; ++i) {
      for (int c = 0; c < nc; ++c) row[static_cast<size_t>(c)] = post[static_cast<size_t>(i) + static_cast<size_t>(n) * c];
      for (int d = 0; d < kDraws; ++d)
        row[static_cast<size_t>(nc + d)] = draws[static_cast<size_t>(i) + static_cast<size_t>(n) * d];
      e = w.write_row(row, texts);
    }
    if (e) e = w.finish();
    if (e) e = w.commit();
    if (!e) {
      std::fprintf(stderr, "writing: %s\n", e.text().c_str());
      return 1;
    }
  }
  sw.lap(t.outputs, t.outputs_cpu);
  t.iterations = iterations;
  t.se_valid = se_valid != 0;
  uint8_t error_flag = 0;
  int32_t no_text = 0;
  zoq::api::finish_call(
      z->obj, false, [&](zoq::api::release_sequence& seq) { release_zab_arrays(seq, *z); },
      &error_flag, 0, &no_text);
  return 0;
}

// The same step run by zhost, timed as a whole.
double run_zhost(const std::string& zhost, const data_source& src, const fs::path& dir,
                 int maxiter, int threads, int ncov, const std::vector<std::string>& names) {
  {
    std::ofstream prog(dir / "sim.zab");
    if (src.given)
      prog << "proc zab data=" << src.name << ";\n  items";
    else
      prog << "proc zab data=sim outpost=simpost_z noprint;\n  id id;\n  items";
    for (int j = 0; j < kItems; ++j) prog << ' ' << names[static_cast<size_t>(j)];
    prog << ";\n  categories";
    for (int j = 1; j <= kItems; ++j) prog << ' ' << kCats;
    prog << ";\n  nclass " << kClasses << ";\n  seed 1;\n  maxiter " << maxiter << ";\n  cores "
         << threads << ";\n";
    if (ncov > 0) {
      prog << "  covariates";
      for (int k = 0; k < ncov; ++k) prog << ' ' << names[static_cast<size_t>(src.first_cov + k)];
      prog << ";\n";
    }
    prog << "run;\n";
  }
  const std::string cmd = "'" + zhost + "' '" + (dir / "sim.zab").string() + "' --data '" +
                          src.dir.string() + "' --log '" + (dir / "sim.log").string() +
                          "' --listing /dev/null";
  const auto t0 = clock_type::now();
  const int rc = std::system(cmd.c_str());
  const double s = seconds_since(t0);
  if (rc == -1 || !WIFEXITED(rc) || WEXITSTATUS(rc) != 0) {
    std::fprintf(stderr, "zhost ended with status %d (log in %s)\n", rc, (dir / "sim.log").c_str());
    return -1;
  }
  return s;
}

void print(const char* what, int n, int threads, const phase_times& t) {
  std::printf("%-7s N=%-8d threads=%d  wall/cpu s: read %.3f/%.3f  EM %.3f/%.3f (%d it.)  "
              "fit statistics %.3f/%.3f  settle %.3f/%.3f  standard errors %.3f/%.3f%s  covariate "
              "tests %.3f/%.3f  outputs %.3f/%.3f",
              what, n, threads, t.read, t.read_cpu, t.em, t.em_cpu, t.iterations, t.fit_stats,
              t.fit_stats_cpu, t.settle, t.settle_cpu, t.std_errs, t.std_errs_cpu,
              t.se_valid ? "" : " (none)",
              t.cov_tests, t.cov_tests_cpu, t.outputs, t.outputs_cpu);
  if (t.zhost >= 0) std::printf("  whole zhost run %.3f", t.zhost);
  std::printf("\n");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "100000,1000000";
  const bool given = what.size() > 4 && what.substr(what.size() - 4) == ".csv";
  const int maxiter = argc > 2 ? std::atoi(argv[2]) : 5000;
  const int threads = argc > 3 ? std::atoi(argv[3]) : 1;
  const int ncov = argc > 4 ? std::atoi(argv[4]) : 0;
  const int rounds = argc > 5 ? std::atoi(argv[5]) : 3;
  const std::string zhost = argc > 6 ? argv[6] : "";
  if (maxiter < 1 || threads < 1 || ncov < 0 || rounds < 1) {
    std::fprintf(stderr, "usage: zab_phases_main [N list | FILE.csv] [maxiter] [threads] "
                         "[covariates] [rounds] [zhost]\n");
    return 2;
  }
  const fs::path dir = fs::temp_directory_path() / ("zoq-phases-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  data_source src{.dir = dir, .name = "sim", .first_cov = kItems + 1, .given = given};
  std::vector<std::string> names;
  std::vector<int> sizes;
  if (given) {
    // The file is read where it is; zhost's program goes to the scratch directory.
    const fs::path file = fs::absolute(what);
    src.dir = file.parent_path();
    src.name = file.stem().string();
    src.first_cov = kItems;
    std::ifstream in(file);
    std::string header, name;
    std::getline(in, header);
    std::istringstream cells(header);
    while (std::getline(cells, name, ',')) names.push_back(name);
    sizes.push_back(0);
  } else {
    for (int j = 1; j <= kItems; ++j) names.push_back(std::string("y").append(std::to_string(j)));
    names.push_back("id");
    for (int k = 1; k <= ncov; ++k) names.push_back(std::string("x").append(std::to_string(k)));
    sizes = int_list(what.c_str());
  }
  if (static_cast<int>(names.size()) < src.first_cov + ncov) {
    std::fprintf(stderr, "%s has fewer than %d columns\n", what.c_str(), src.first_cov + ncov);
    return 2;
  }
  int status = 0;
  for (int n : sizes) {
    if (!given) write_data_set(dir, n, ncov);
    std::vector<phase_times> runs;
    for (int r = 0; r < rounds && status == 0; ++r) {
      phase_times t;
      status = analyse(src, maxiter, threads, ncov, t);
      if (status == 0 && !zhost.empty() &&
          (t.zhost = run_zhost(zhost, src, dir, maxiter, threads, ncov, names)) < 0)
        status = 1;
      if (status == 0) {
        print("round", t.rows, threads, t);
        runs.push_back(t);
      }
    }
    if (status != 0) break;
    auto med = [&](double phase_times::*f) {
      std::vector<double> v;
      for (const auto& t : runs) v.push_back(t.*f);
      return median(v);
    };
    phase_times m = runs.front();
    for (auto f : {&phase_times::read, &phase_times::em, &phase_times::fit_stats,
                   &phase_times::settle, &phase_times::std_errs, &phase_times::cov_tests,
                   &phase_times::outputs, &phase_times::zhost, &phase_times::read_cpu,
                   &phase_times::em_cpu, &phase_times::fit_stats_cpu, &phase_times::settle_cpu,
                   &phase_times::std_errs_cpu, &phase_times::cov_tests_cpu,
                   &phase_times::outputs_cpu})
      m.*f = med(f);
    print("median", m.rows, threads, m);
  }
  fs::remove_all(dir);
  return status;
}
