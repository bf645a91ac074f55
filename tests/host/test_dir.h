#pragma once
// A scratch directory per test, removed afterwards, and whole files read and written as bytes;
// a data directory per test of data sets.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace zoq::host::testing {

inline std::filesystem::path fresh_test_dir(const std::string& prefix) {
  const auto dir = std::filesystem::temp_directory_path() /
                   (prefix + std::to_string(::getpid()) + "-" +
                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// For a test that runs privileged and reads as an unprivileged user: `dir` moved where that user
// can reach it (TMPDIR may be private to this one).
inline void reachable_when_privileged(std::filesystem::path& dir) {
  if (::geteuid() != 0 || !std::filesystem::is_directory("/tmp")) return;
  std::filesystem::remove_all(dir);
  dir = std::filesystem::path("/tmp") / dir.filename();
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
}

// Empty when the file cannot be read.
inline std::string read_text_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_text_file(const std::filesystem::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary) << text;
}

// A fresh data directory for each test.
class HostDataSet : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = fresh_test_dir("zhost-ds-"); }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void write(const std::string& file, const std::string& text) { write_text_file(dir_ / file, text); }
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Every name of the data directory and of the private directories in it ("DIR/NAME"), sorted.
  std::vector<std::string> tree() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_))
      out.push_back(std::filesystem::relative(e.path(), dir_).string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::filesystem::path dir_;
};

}  // namespace zoq::host::testing
