#pragma once
// A real data set fitted by an established package (tests/data/peers/NAME.txt, made by
// tools/peers_to_text.py): its model shape, data rows, the package's estimates and, where
// recorded, the start it was fitted from.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace zoq::peers {

struct peer_case {
  bool lta = false;
  int32_t latent = 0, times = 1;
  std::vector<int32_t> ncat;
  double loglik = 0.0, start_loglik = 0.0;
  int32_t start_iterations = 0;
  std::vector<double> prev, start_prev;  // gamma or delta
  // rho[j][c][k], tau[t][from][to]
  std::vector<std::vector<std::vector<double>>> rho, start_rho, tau, start_tau;
  // Standard errors from the observed information, where given; -1 for a row held fixed on
  // the boundary.
  std::vector<double> gamma_se;
  std::vector<std::vector<std::vector<double>>> rho_se;
  std::vector<std::vector<int>> rows;
};

// Without a recorded start the start prevalences are uniform.
inline peer_case read_peer_case(const std::string& name) {
  peer_case p;
  std::ifstream in(std::string(ZOQ_TEST_DATA_DIR) + "/peers/" + name + ".txt");
  EXPECT_TRUE(in.good()) << name;
  std::string line;
  auto put = [](auto& a, size_t i, size_t j, std::vector<double> v) {
    if (a.size() <= i) a.resize(i + 1);
    if (a[i].size() <= j) a[i].resize(j + 1);
    a[i][j] = std::move(v);
  };
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream s(line);
    std::string key;
    s >> key;
    std::vector<double> v;
    if (key == "type") {
      std::string t;
      s >> t;
      p.lta = t == "LTA";
    } else if (key == "latent") {
      s >> p.latent;
    } else if (key == "times") {
      s >> p.times;
    } else if (key == "categories") {
      for (int32_t k; s >> k;) p.ncat.push_back(k);
    } else if (key == "loglik") {
      s >> p.loglik;
    } else if (key == "start_loglik") {
      s >> p.start_loglik;
    } else if (key == "start_iterations") {
      s >> p.start_iterations;
    } else if (key == "gamma" || key == "delta" || key == "start_delta" || key == "gamma_se") {
      for (double x; s >> x;) v.push_back(x);
      (key == "start_delta" ? p.start_prev : key == "gamma_se" ? p.gamma_se : p.prev) = v;
    } else if (key == "rho" || key == "start_rho" || key == "tau" || key == "start_tau" ||
               key == "rho_se") {
      size_t a = 0, b = 0;
      s >> a >> b;
      for (double x; s >> x;) v.push_back(x);
      auto& dst = key == "rho"         ? p.rho
                  : key == "rho_se"    ? p.rho_se
                  : key == "start_rho" ? p.start_rho
                  : key == "tau"       ? p.tau
                                       : p.start_tau;
      put(dst, a - 1, b - 1, v);
    } else if (key == "data") {
      int n = 0, m = 0;
      s >> n >> m;
      for (int i = 0; i < n; ++i) {
        std::vector<int> r(static_cast<size_t>(m));
        for (int& x : r) in >> x;
        p.rows.push_back(r);
      }
    }
  }
  if (p.start_prev.empty()) p.start_prev.assign(static_cast<size_t>(p.latent), 1.0 / p.latent);
  return p;
}

}  // namespace zoq::peers
