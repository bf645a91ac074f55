#pragma once
// The cheating items with grade point average (tests/data/cheating.csv: LIEEXAM, LIEPAPER, FRAUD,
// COPYEXAM, GPA; 319 students), and the start of the established fit's best run on it.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace zoq::testdata {

// The students with a GPA (315): their four answers and the GPA.
struct cheating_with_gpa {
  std::vector<std::vector<int>> items;
  std::vector<double> gpa;
};

inline cheating_with_gpa read_cheating_with_gpa() {
  cheating_with_gpa d;
  std::ifstream in(std::string(ZOQ_TEST_DATA_DIR) + "/cheating.csv");
  EXPECT_TRUE(in.good());
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::stringstream ss(line);
    std::string f[5];
    for (std::string& v : f) std::getline(ss, v, ',');
    if (f[4].empty()) continue;
    d.items.push_back({std::stoi(f[0]), std::stoi(f[1]), std::stoi(f[2]), std::stoi(f[3])});
    d.gpa.push_back(std::stod(f[4]));
  }
  return d;
}

// Probability of answer 1 by item (rows) and class (columns) at the start of the best run of the
// two-class model with GPA.
constexpr double kCheatingStartRho1[4][2] = {{0.5693689891, 0.4705389176},
                                             {0.558309019, 0.8342972548},
                                             {0.425619129, 0.9705373012},
                                             {0.9609937506, 0.0302371263}};

}  // namespace zoq::testdata
