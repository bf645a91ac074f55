// Writes a simulated latent class data set as CSV for whole zhost runs of the speed script:
//   lca_data_main N FILE [J] [K] [C] [missing share] [covariates]
// defaults J 10, K 3, C 4, missing 0.05, covariates 0: columns Y1..YJ (answers 1..K, an empty
// cell when missing) and X1..Xcov (standard normal draws that drive class membership).
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench/lca_problem.h"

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

  std::vector<double> x;
  const zoq::emtest::ref_problem m = zoq::bench::lca_problem(n, nitems, ncat, nclass, missing, ncov, x);

  std::FILE* out = std::fopen(argv[2], "w");
  if (out == nullptr) {
    std::perror(argv[2]);
    return 1;
  }
  for (int j = 1; j <= nitems; ++j) std::fprintf(out, "%sY%d", j > 1 ? "," : "", j);
  for (int k = 1; k <= ncov; ++k) std::fprintf(out, ",X%d", k);
  std::fputc('\n', out);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < nitems; ++j) {
      const int v = m.y[static_cast<size_t>(i) + static_cast<size_t>(n) * j];
      if (j > 0) std::fputc(',', out);
      if (v > 0) std::fprintf(out, "%d", v);
    }
    for (int k = 0; k < ncov; ++k) std::fprintf(out, ",%.17g", x[static_cast<size_t>(i) + static_cast<size_t>(n) * k]);
    std::fputc('\n', out);
  }
  return std::fclose(out) == 0 ? 0 : 1;
}
