// Writes a simulated latent transition data set as CSV for whole zhost runs of PROC ZOQ:
//   lta_data_main N FILE [statuses] [times] [items]
// defaults 3 statuses, 3 times, 3 binary items: columns U<i>T<t> (answers 1 or 2). Statuses
// persist from one time to the next with probability 0.8; each status leans to answer 1 on its
// own items, so the model is identified and every row is one of 2^(items*times).
#include <cstdio>
#include <cstdlib>
#include <random>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: lta_data_main N FILE [statuses] [times] [items]\n");
    return 2;
  }
  auto arg = [&](int i, int d) { return argc > i ? std::atoi(argv[i]) : d; };
  const long long n = std::atoll(argv[1]);
  const int ns = arg(3, 3), nt = arg(4, 3), ni = arg(5, 3);
  if (n < 1 || ns < 1 || nt < 1 || ni < 1) {
    std::fprintf(stderr, "lta_data_main: counts must be positive\n");
    return 2;
  }
  std::FILE* out = std::fopen(argv[2], "w");
  if (out == nullptr) {
    std::perror(argv[2]);
    return 1;
  }
  for (int t = 1; t <= nt; ++t)
    for (int i = 1; i <= ni; ++i) std::fprintf(out, "%sU%dT%d", t + i > 2 ? "," : "", i, t);
  std::fputc('\n', out);
  std::mt19937_64 gen(20261215);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (long long r = 0; r < n; ++r) {
    int s = static_cast<int>(gen() % static_cast<unsigned>(ns));
    for (int t = 0; t < nt; ++t) {
      if (t > 0 && u(gen) >= 0.8) s = static_cast<int>(gen() % static_cast<unsigned>(ns));
      for (int i = 0; i < ni; ++i) {
        const double p1 = i % ns == s ? 0.85 : 0.25;
        std::fprintf(out, "%s%d", t + i > 0 ? "," : "", u(gen) < p1 ? 1 : 2);
      }
    }
    std::fputc('\n', out);
  }
  return std::fclose(out) == 0 ? 0 : 1;
}
