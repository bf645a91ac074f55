// The logarithm on vector lanes against the C library's, which rounds correctly or nearly: at
// most one unit in the last place apart over the whole range a case likelihood can take, with
// the exact values (powers of two, one) exact or next to it.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <random>

#include "core/estimation/lane_log.h"

namespace zoq::emtest {
namespace {

typedef double vec4 __attribute__((vector_size(32)));

// Units in the last place between a and b (same sign).
int64_t ulps_apart(double a, double b) {
  const auto ia = std::bit_cast<int64_t>(a), ib = std::bit_cast<int64_t>(b);
  return ia > ib ? ia - ib : ib - ia;
}

int64_t worst_of(const double (&x)[4]) {
  const vec4 in = {x[0], x[1], x[2], x[3]};
  vec4 l;
  estimation::detail::lane_log(in, l);
  int64_t worst = 0;
  for (int u = 0; u < 4; ++u) {
    const double want = std::log(x[u]);
    // The sign of a result near zero decides nothing: compare by distance there.
    const int64_t d = want == 0.0 ? (l[u] == 0.0 ? 0 : 2) : ulps_apart(l[u], want);
    if (d > worst) worst = d;
  }
  return worst;
}

TEST(LaneLog, WithinOneUlpOfTheLibraryLogarithm) {
  struct range {
    const char* what;
    double lo_exp, hi_exp;  // log2 of the bounds; values drawn uniformly in the exponent
  };
  const range ranges[] = {{"the whole normal range", -1022.0, 1023.99},
                          {"near one", -1e-3, 1e-3},
                          {"around the halving point sqrt(2)", 0.49, 0.51},
                          {"likelihoods of long patterns", -400.0, 0.0}};
  std::mt19937_64 rng(7);
  for (const range& r : ranges) {
    SCOPED_TRACE(r.what);
    std::uniform_real_distribution<double> e(r.lo_exp, r.hi_exp);
    int64_t worst = 0;
    for (int i = 0; i < 50000; ++i) {
      double x[4];
      for (double& v : x) v = std::exp2(e(rng));
      worst = std::max(worst, worst_of(x));
    }
    EXPECT_LE(worst, 1);
  }
}

TEST(LaneLog, ExactAndBoundaryValues) {
  const double cases[][4] = {{1.0, 2.0, 0.5, 1024.0},
                             {DBL_MIN, DBL_MAX, std::nextafter(1.0, 2.0), std::nextafter(1.0, 0.0)},
                             {std::sqrt(2.0), std::nextafter(std::sqrt(2.0), 0.0), 0x1p-1000, 3.0},
                             {std::exp(1.0), 10.0, 1e-300, 1e300}};
  for (const auto& x : cases)
    EXPECT_LE(worst_of(x), 1) << x[0] << " " << x[1] << " " << x[2] << " " << x[3];
  const vec4 one = {1.0, 1.0, 1.0, 1.0};
  vec4 zero;
  estimation::detail::lane_log(one, zero);
  for (int u = 0; u < 4; ++u) EXPECT_EQ(zero[u], 0.0);
}

}  // namespace
}  // namespace zoq::emtest
