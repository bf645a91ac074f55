// Two classes in two groups, eight binary items that separate them and a four-category item whose
// categories 1 and 2 are tied across the groups in class 1, with category 4 of group 2 fixed at a
// small value; the data give class 1 almost nothing beyond categories 1 and 2, so the rows' free
// cells hold little mass and the fixed cell caps what the tied pair may take.
#pragma once

#include <random>
#include <vector>

#include "tests/estimation/em_fixtures.h"

namespace zoq::emtest {

constexpr int kPairBinary = 8;           // items 1..8 of two categories
constexpr int kPairItem = kPairBinary;   // item 9, of four

// Class 1 answers category 1 of the binary items with probability 0.97 and 1 or 2 of item 9
// (0.55, 0.45); class 2 the reverse and every category of item 9. A light case of class 1 in
// each group answers category 3 of item 9.
inline fixture tied_pair_beside_a_fixed_cell(int n, uint64_t seed, double fixed) {
  fixture f;
  ref_problem& m = f.m;
  m.nci = kPairBinary + 1;
  m.nrc.assign(kPairBinary, 2);
  m.nrc.push_back(4);
  m.nc = 2;
  m.nstr = 2;
  m.nkase = n + 2;
  m.y.assign(static_cast<size_t>(m.nkase * m.nci), 0);
  m.group.assign(static_cast<size_t>(m.nkase), 1);
  m.w.assign(static_cast<size_t>(m.nkase), 1.0);
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  auto y = [&](int i, int j) -> int& { return m.y[static_cast<size_t>(i + m.nkase * j)]; };
  const double item9[2][4] = {{0.55, 0.45, 0.0, 0.0}, {0.2, 0.3, 0.3, 0.2}};
  for (int i = 0; i < n; ++i) {
    m.group[static_cast<size_t>(i)] = u(rng) < 0.5 ? 1 : 2;
    const int c = u(rng) < 0.6 ? 0 : 1;
    for (int j = 0; j < kPairBinary; ++j) y(i, j) = u(rng) < (c == 0 ? 0.97 : 0.03) ? 1 : 2;
    double left = u(rng);
    y(i, kPairItem) = 4;
    for (int k = 0; k < 3; ++k)
      if ((left -= item9[c][k]) < 0.0) {
        y(i, kPairItem) = k + 1;
        break;
      }
  }
  for (int g = 0; g < 2; ++g) {
    const int i = n + g;
    m.group[static_cast<size_t>(i)] = g + 1;
    m.w[static_cast<size_t>(i)] = 0.05;
    for (int j = 0; j < kPairBinary; ++j) y(i, j) = 1;
    y(i, kPairItem) = 3;
  }
  m.rho_code.assign(m.n_rho(), 1);
  for (int g = 0; g < 2; ++g) {
    m.rho_code[m.ri(kPairItem, 0, 0, g)] = 7;
    m.rho_code[m.ri(kPairItem, 0, 1, g)] = 8;
  }
  m.rho_code[m.ri(kPairItem, 0, 3, 1)] = 0;

  // A start that keeps the restrictions: class 1 leaning to category 1 of the binary items,
  // every row of item 9 even but for the fixed cell.
  ref_params& p = f.start;
  p.gamma.assign(m.n_gamma(), 0.5);
  p.rho.assign(m.n_rho(), 0.0);
  p.delta.assign(m.n_delta(), 1.0);
  for (int g = 0; g < 2; ++g)
    for (int c = 0; c < 2; ++c) {
      for (int j = 0; j < kPairBinary; ++j) {
        p.rho[m.ri(j, c, 0, g)] = c == 0 ? 0.7 : 0.3;
        p.rho[m.ri(j, c, 1, g)] = c == 0 ? 0.3 : 0.7;
      }
      for (int k = 0; k < 4; ++k) p.rho[m.ri(kPairItem, c, k, g)] = 0.25;
    }
  p.rho[m.ri(kPairItem, 0, 2, 1)] = 0.5 - fixed;
  p.rho[m.ri(kPairItem, 0, 3, 1)] = fixed;
  return f;
}

}  // namespace zoq::emtest
