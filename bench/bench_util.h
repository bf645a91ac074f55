// Small helpers shared by the speed programs: comma lists, medians, timers and status checks.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "core/errors/error.h"

namespace zoq::bench {

using clock_type = std::chrono::steady_clock;

inline std::vector<int> int_list(const char* text) {
  std::vector<int> v;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) v.push_back(std::atoi(item.c_str()));
  return v;
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t h = v.size() / 2;
  return v.size() % 2 == 1 ? v[h] : 0.5 * (v[h - 1] + v[h]);
}

inline double seconds_since(clock_type::time_point t0) {
  return std::chrono::duration<double>(clock_type::now() - t0).count();
}

// True when a library routine succeeded; otherwise prints its error record.
inline bool ok(int32_t status, const error_type& err, const std::string& what) {
  if (status == 0) return true;
  std::fprintf(stderr, "%s failed:\n%s\n", what.c_str(), get_error_message(err, "UNIX").c_str());
  return false;
}

}  // namespace zoq::bench
