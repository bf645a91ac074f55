#pragma once
// Runs one host step whose body is a test's lambda: the real host parses a PROC ZUNIT statement
// with the data set options of the procedures, then the body calls procedure routines with the
// host's service table. Log and listing are captured as text; data sets live in a scratch
// directory.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "procedures/common/host_api.h"

namespace zoq::testing {

// Option numbers of the data set options, as both procedures number them.
constexpr int32_t kData = 1, kOutpost = 2, kOutest = 3, kStart = 14, kRestrict = 15, kOutparam = 28,
                  kOutstderr = 29, kOutseeds = 30, kOutcovb = 33;

class host_step {
 public:
  using body = std::function<void(const host_services&, const host_options*)>;

  host_step();
  ~host_step();
  host_step(const host_step&) = delete;
  host_step& operator=(const host_step&) = delete;

  const std::filesystem::path& data_dir() const { return dir_; }
  void write_file(const std::string& name, const std::string& text) const;
  std::string read_file(const std::string& name) const;

  // Runs "PROC ZUNIT <proc_options>; RUN;" with the body; returns the step's return code.
  // log() and listing() then hold what the step wrote (the host's closing note left out).
  int32_t run(const std::string& proc_options, body b);
  const std::string& log() const { return log_; }
  const std::string& listing() const { return listing_; }

 private:
  std::filesystem::path dir_;
  std::string log_;
  std::string listing_;
};

}  // namespace zoq::testing

namespace zoq::testing {

// Compares text with the expected file tests/data/procedures_io/<name>, line by line, naming the
// first line that differs. With ZOQ_BLESS=1 in the environment the file is written instead (to
// be read through by hand before it is committed).
void expect_blessed(const std::string& name, const std::string& text);

}  // namespace zoq::testing
