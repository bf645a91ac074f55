// The rows of a comma-separated file of whole numbers, after its header line.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace zoq::testing_support {

inline std::vector<std::vector<int>> csv_integers(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  std::vector<std::vector<int>> rows;
  while (std::getline(in, line)) {
    std::vector<int> row;
    std::stringstream fields(line);
    for (std::string cell; std::getline(fields, cell, ',');) row.push_back(std::stoi(cell));
    rows.push_back(row);
  }
  return rows;
}

}  // namespace zoq::testing_support
