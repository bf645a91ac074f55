// Writes a simulated latent class data set as CSV for whole zhost runs of the speed script:
//   lca_data_main N FILE [J] [K] [C] [missing share] [covariates]
// defaults J 10, K 3, C 4, missing 0.05, covariates 0: columns Y1..YJ (answers 1..K, an empty
// cell when missing) and X1..Xcov (standard normal draws).
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "tests/estimation/simulate.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: lca_data_main N FILE [J] [K] [C] [missing] [covariates]\n");
    return 2;
  }
  auto arg = [&](int i, double d) { return argc > i ? std::atof(argv[i]) : d; };
  const int n = std::atoi(argv[1]);
  const int nitems = static_cast<int>(arg(3, 10)), ncat = static_cast<int>(arg(4, 3));
  const int nclass = static_cast<int>(arg(5, 4)), ncov = static_cast<int>(arg(7, 0));
  const double missing = arg(6, 0.05);

  zoq::emtest::ref_problem m;
  m.nci = nitems;
  m.nrc.assign(static_cast<size_t>(nitems), ncat);
  m.nc = nclass;
  const zoq::emtest::ref_params truth = zoq::emtest::random_params(m, 1);
  zoq::emtest::simulate(m, truth, n, 2, missing);

  std::FILE* out = std::fopen(argv[2], "w");
  if (out == nullptr) {
    std::perror(argv[2]);
    return 1;
  }
  for (int j = 1; j <= nitems; ++j) std::fprintf(out, "%sY%d", j > 1 ? "," : "", j);
  for (int k = 1; k <= ncov; ++k) std::fprintf(out, ",X%d", k);
  std::fputc('\n', out);
  std::mt19937_64 rng(5);
  std::normal_distribution<double> normal(0.0, 1.0);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < nitems; ++j) {
      const int v = m.y[static_cast<size_t>(i) + static_cast<size_t>(n) * j];
      if (j > 0) std::fputc(',', out);
      if (v > 0) std::fprintf(out, "%d", v);
    }
    for (int k = 0; k < ncov; ++k) std::fprintf(out, ",%.6f", normal(rng));
    std::fputc('\n', out);
  }
  return std::fclose(out) == 0 ? 0 : 1;
}
