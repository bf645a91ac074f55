#pragma once
// Compares a text with an expected file blessed by hand once, line by line, reporting the first
// line that differs. With ZOQ_BLESS=1 in the environment the file is written instead, to be
// reviewed before it is committed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace zoq::testing {

inline void expect_blessed_file(const std::filesystem::path& file, const std::string& text) {
  if (const char* bless = std::getenv("ZOQ_BLESS"); bless != nullptr && bless[0] == '1') {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
    return;
  }
  std::ifstream in(file, std::ios::binary);
  ASSERT_TRUE(in) << "no expected file " << file;
  std::ostringstream s;
  s << in.rdbuf();
  std::istringstream a(s.str()), b(text);
  std::string la, lb;
  for (int n = 1;; ++n) {
    const bool more_a = static_cast<bool>(std::getline(a, la));
    const bool more_b = static_cast<bool>(std::getline(b, lb));
    if (!more_a && !more_b) break;
    ASSERT_EQ(more_a ? la : "<end>", more_b ? lb : "<end>") << file.filename() << " line " << n;
  }
}

}  // namespace zoq::testing
