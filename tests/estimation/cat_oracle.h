// Test oracle: an independent saturated-multinomial EM for incomplete response patterns.
#pragma once

#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

namespace zoq::estimation::testing {

using rows_t = std::vector<std::vector<int>>;

// An independent saturated-multinomial EM: cells as explicit level vectors, the completions of a
// pattern found by testing every cell, iterated to a fixed point. Its log-likelihood is concave
// in the cell probabilities, so no point lies above the tangent plane at the fixed point found:
// `above` (the largest derivative along a cell, less the total count) bounds how far the maximum
// can be above loglik.
struct oracle_fit {
  std::vector<double> theta;  // cell order: item 1 fastest
  double loglik = 0;
  double g2 = 0;
  long df = 0;
  double above = 0;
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
  std::vector<double> slope(nc, 0.0);
  for (size_t p = 0; p < rows.size(); ++p) {
    double m = 0;
    for (size_t c : compat[p]) m += f.theta[c];
    if (counts[p] > 0)
      for (size_t c : compat[p]) slope[c] += counts[p] / m;
    f.loglik += counts[p] * std::log(m);
    const double e = group_total[mask(p)] * m;
    if (counts[p] > 0) f.g2 += 2 * counts[p] * std::log(counts[p] / e);
  }
  for (const auto& [miss, t] : group_total) {
    long cellsobs = 1;  // the answer patterns of the observed items: 1, the empty one, for none
    for (size_t j = 0; j < levs.size(); ++j)
      if (!miss[j]) cellsobs *= levs[j];
    f.df += cellsobs;
  }
  f.df += 1 - static_cast<long>(nc) - static_cast<long>(group_total.size());
  f.above = *std::max_element(slope.begin(), slope.end()) - total;
  return f;
}

// Binary items, a row for each item and for each pair of items answering only those, and one
// complete row: a table whose incomplete patterns have about 2^(items - 1) or 2^(items - 2)
// completions each.
inline rows_t rows_answering_one_or_two(int items) {
  rows_t rows;
  for (int a = 0; a < items; ++a) {
    for (int b = a; b < items; ++b) {
      std::vector<int> row(static_cast<size_t>(items), 0);
      row[static_cast<size_t>(a)] = 1 + b % 2;
      row[static_cast<size_t>(b)] = 1 + a % 2;
      rows.push_back(row);
    }
  }
  rows.push_back(std::vector<int>(static_cast<size_t>(items), 1));
  return rows;
}

// A monotone SQUAREM EM of the saturated model, independent of the one tested: each pattern's
// completions listed as cell numbers, the extrapolation kept only where the log-likelihood does
// not fall (else the second EM step), run until a round gains less than 1e-12 and the concavity
// bound (the largest derivative along a cell less the total) is below 1e-5: the maximum lies
// less than that above the log-likelihood returned.
inline double squarem_oracle(const std::vector<int>& levs, const rows_t& rows,
                      const std::vector<double>& counts) {
  size_t nc = 1;
  for (int l : levs) nc *= static_cast<size_t>(l);
  std::vector<std::vector<size_t>> fills;
  for (const std::vector<int>& row : rows) {
    std::vector<size_t> cells{0};
    size_t place = 1;
    for (size_t j = 0; j < levs.size(); ++j) {
      std::vector<size_t> next;
      for (size_t c : cells)
        for (int k = 1; k <= levs[j]; ++k)
          if (row[j] == 0 || row[j] == k) next.push_back(c + static_cast<size_t>(k - 1) * place);
      cells = next;
      place *= static_cast<size_t>(levs[j]);
    }
    fills.push_back(cells);
  }
  double total = 0;
  for (double n : counts) total += n;
  std::vector<double> slope(nc);
  // The log-likelihood at t and, into em, the EM step from t (slope then the derivatives).
  auto step = [&](const std::vector<double>& t, std::vector<double>* em) {
    double ll = 0;
    std::fill(slope.begin(), slope.end(), 0.0);
    for (size_t p = 0; p < fills.size(); ++p) {
      double m = 0;
      for (size_t c : fills[p]) m += t[c];
      if (!(m > 0)) return -HUGE_VAL;
      ll += counts[p] * std::log(m);
      for (size_t c : fills[p]) slope[c] += counts[p] / m;
    }
    if (em != nullptr) {
      em->resize(nc);
      for (size_t c = 0; c < nc; ++c) (*em)[c] = t[c] * slope[c] / total;
    }
    return ll;
  };
  std::vector<double> t(nc, 1.0 / static_cast<double>(nc)), t1, t2, tp(nc);
  double ll = step(t, &t1);
  for (int round = 0; round < 100000; ++round) {
    const double l1 = step(t1, &t2);
    double rr = 0, vv = 0, sum = 0;
    for (size_t c = 0; c < nc; ++c) {
      rr += (t1[c] - t[c]) * (t1[c] - t[c]);
      vv += (t2[c] - 2 * t1[c] + t[c]) * (t2[c] - 2 * t1[c] + t[c]);
    }
    const double a = vv > 0 ? std::max(1.0, std::sqrt(rr / vv)) : 1.0;
    for (size_t c = 0; c < nc; ++c) {
      tp[c] = std::max(0.0, t[c] + 2 * a * (t1[c] - t[c]) + a * a * (t2[c] - 2 * t1[c] + t[c]));
      sum += tp[c];
    }
    for (double& v : tp) v /= sum;
    const double lp = step(tp, nullptr);
    t = lp >= l1 ? tp : t2;
    const double next = step(t, &t1);
    const double bound = *std::max_element(slope.begin(), slope.end()) - total;
    const bool done = next - ll < 1e-12 && bound < 1e-5;
    ll = next;
    if (done) break;
  }
  return ll;
}

}  // namespace zoq::estimation::testing
