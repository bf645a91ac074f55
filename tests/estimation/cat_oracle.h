// Test oracle: an independent saturated-multinomial EM for incomplete response patterns.
#pragma once

#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

namespace zoq::estimation::testing {

using rows_t = std::vector<std::vector<int>>;

// An independent saturated-multinomial EM: cells as explicit level vectors, the completions of a
// pattern found by testing every cell, iterated to a fixed point.
struct oracle_fit {
  std::vector<double> theta;  // cell order: item 1 fastest
  double loglik = 0;
  double g2 = 0;
  long df = 0;
};

inline oracle_fit oracle_catmod(const std::vector<int>& levs, const rows_t& rows,
                         const std::vector<double>& counts) {
  std::vector<std::vector<int>> cells(1, std::vector<int>(levs.size(), 1));
  for (;;) {  // odometer over all complete responses
    std::vector<int> next = cells.back();
    size_t j = 0;
    while (j < levs.size() && next[j] == levs[j]) next[j++] = 1;
    if (j == levs.size()) break;
    ++next[j];
    cells.push_back(next);
  }
  const size_t nc = cells.size();
  std::vector<std::vector<size_t>> compat(rows.size());
  for (size_t p = 0; p < rows.size(); ++p) {
    for (size_t c = 0; c < nc; ++c) {
      bool ok = true;
      for (size_t j = 0; j < levs.size(); ++j) ok = ok && (rows[p][j] == 0 || rows[p][j] == cells[c][j]);
      if (ok) compat[p].push_back(c);
    }
  }
  double total = 0;
  for (double n : counts) total += n;
  oracle_fit f;
  f.theta.assign(nc, 1.0 / nc);
  for (int it = 0; it < 200000; ++it) {
    std::vector<double> x(nc, 0.0);
    for (size_t p = 0; p < rows.size(); ++p) {
      double m = 0;
      for (size_t c : compat[p]) m += f.theta[c];
      for (size_t c : compat[p]) x[c] += counts[p] * f.theta[c] / m;
    }
    double change = 0;
    for (size_t c = 0; c < nc; ++c) {
      change = std::max(change, std::fabs(x[c] / total - f.theta[c]));
      f.theta[c] = x[c] / total;
    }
    if (change < 1e-15) break;
  }
  std::map<std::vector<bool>, double> group_total;
  auto mask = [&](size_t p) {
    std::vector<bool> miss;
    for (int v : rows[p]) miss.push_back(v == 0);
    return miss;
  };
  for (size_t p = 0; p < rows.size(); ++p) group_total[mask(p)] += counts[p];
  for (size_t p = 0; p < rows.size(); ++p) {
    double m = 0;
    for (size_t c : compat[p]) m += f.theta[c];
    f.loglik += counts[p] * std::log(m);
    const double e = group_total[mask(p)] * m;
    if (counts[p] > 0) f.g2 += 2 * counts[p] * std::log(counts[p] / e);
  }
  for (const auto& [miss, t] : group_total) {
    long cellsobs = 1;
    bool any = false;
    for (size_t j = 0; j < levs.size(); ++j) {
      if (!miss[j]) {
        cellsobs *= levs[j];
        any = true;
      }
    }
    f.df += any ? cellsobs : 0;
  }
  f.df += 1 - static_cast<long>(nc) - static_cast<long>(group_total.size());
  return f;
}

}  // namespace zoq::estimation::testing
