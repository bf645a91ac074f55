// Helpers shared by the cdf tests: argument grids that straddle branch boundaries, and a worst-case
// relative error measured against a long-double oracle.
#pragma once

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace zoq::cdf::testing {

constexpr double kEps = 2.220446049250313e-16;

// n evenly spaced points of [lo, hi], plus each boundary and its neighbours (a few ulps and a
// small relative step away on both sides) when they fall inside [lo, hi].
inline std::vector<double> grid(double lo, double hi, int n, const std::vector<double>& boundaries = {}) {
  std::vector<double> g;
  for (int i = 0; i < n; ++i) g.push_back(lo + (hi - lo) * i / (n - 1));
  for (double b : boundaries) {
    double up = b, down = b;
    for (int k = 0; k < 3; ++k) {
      up = std::nextafter(up, INFINITY);
      down = std::nextafter(down, -INFINITY);
      g.push_back(up);
      g.push_back(down);
    }
    g.push_back(b);
    g.push_back(b * (1 + 1e-9) + 1e-12);
    g.push_back(b * (1 - 1e-9) - 1e-12);
  }
  std::vector<double> in;
  for (double v : g)
    if (v >= lo && v <= hi && (v == 0 || std::fabs(v) > 1e-300)) in.push_back(v);
  return in;
}

// Logarithmically spaced points of [lo, hi], lo > 0.
inline std::vector<double> log_grid(double lo, double hi, int n) {
  std::vector<double> g;
  for (int i = 0; i < n; ++i) g.push_back(lo * std::pow(hi / lo, static_cast<double>(i) / (n - 1)));
  return g;
}

struct worst_case {
  double ratio = 0;  // largest error / allowed error
  double err = 0;
  std::string where;
};

// Relative error of value against ref, measured in units of the allowed error `tol`.
inline void record(worst_case& w, double value, long double ref, double tol, const std::string& at) {
  long double e;
  if (ref == 0)
    e = std::fabs(value);
  else
    e = std::fabs((static_cast<long double>(value) - ref) / ref);
  if (std::isnan(value) || std::isnan(static_cast<double>(ref))) e = INFINITY;
  const double r = static_cast<double>(e) / tol;
  if (r > w.ratio || std::isnan(r)) {
    std::ostringstream os;
    os.precision(17);
    os << at << ": value " << value << " reference " << static_cast<double>(ref) << " rel err "
       << static_cast<double>(e);
    w.ratio = r;
    w.err = static_cast<double>(e);
    w.where = os.str();
  }
}

// Prints the worst case when ZOQ_TEST_VERBOSE is set (to read off achieved accuracies).
inline void report(const std::string& name, const worst_case& w) {
  if (std::getenv("ZOQ_TEST_VERBOSE") != nullptr)
    std::printf("%-32s worst %.3g of allowed, rel err %.3g (%s)\n", name.c_str(), w.ratio, w.err, w.where.c_str());
}

}  // namespace zoq::cdf::testing
