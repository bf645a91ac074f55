// Writes a simulated latent class data set as CSV row by row, for files of 10^7 to 10^8 rows
// that would not fit in memory as arrays:
//   lca_rows_main N FILE [J] [K] [C] [missing share]
// defaults J 10, K 3, C 4, missing 0.05: columns Y1..YJ (answers 1..K, an empty cell when
// missing). The draws are those of lca_data_main without covariates, so the first rows of a
// large file are the rows of a small one.
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench/simulate.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: lca_rows_main N FILE [J] [K] [C] [missing]\n");
    return 2;
  }
  auto arg = [&](int i, double d) { return argc > i ? std::atof(argv[i]) : d; };
  const long long n = std::atoll(argv[1]);
  const int nitems = static_cast<int>(arg(3, 10)), ncat = static_cast<int>(arg(4, 3));
  const int nclass = static_cast<int>(arg(5, 4));
  const double missing = arg(6, 0.05);
  if (ncat > 9) {
    std::fprintf(stderr, "lca_rows_main: at most 9 categories\n");
    return 2;
  }

  zoq::emtest::ref_problem m;
  m.nci = nitems;
  m.nrc.assign(static_cast<size_t>(nitems), ncat);
  m.nc = nclass;
  const zoq::emtest::ref_params truth = zoq::emtest::random_params(m, 1);

  std::FILE* out = std::fopen(argv[2], "w");
  if (out == nullptr) {
    std::perror(argv[2]);
    return 1;
  }
  std::string block;
  for (int j = 1; j <= nitems; ++j) block += (j > 1 ? ",Y" : "Y") + std::to_string(j);
  block += '\n';
  // The draws of emtest::simulate with seed 2 and one group, written as they come.
  std::mt19937_64 rng(2);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (long long i = 0; i < n; ++i) {
    (void)u(rng);  // the group of the one group
    const int c = zoq::emtest::draw(rng, &truth.gamma[m.gi(0, 0)], 1, m.nc);
    for (int j = 0; j < nitems; ++j) {
      const int k = zoq::emtest::draw(rng, &truth.rho[m.ri(j, c, 0, 0)],
                                      static_cast<int64_t>(nitems) * nclass, ncat);
      if (j > 0) block += ',';
      if (!(u(rng) < missing)) block += static_cast<char>('1' + k);
    }
    block += '\n';
    if (block.size() >= (1u << 20)) {
      if (std::fwrite(block.data(), 1, block.size(), out) != block.size()) return 1;
      block.clear();
    }
  }
  if (std::fwrite(block.data(), 1, block.size(), out) != block.size()) return 1;
  return std::fclose(out) == 0 ? 0 : 1;
}
