// zhost: runs the procedure steps of a program file.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "host/session.h"

namespace {

std::filesystem::path executable_dir() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::current_path() : exe.parent_path();
}

// Threads of a fit that wait for the rest of their team must not hold CPUs that other work
// needs: they spin briefly, then sleep. The OpenMP runtime reads this once, when the first
// module loads it, so it is set before any step runs; a waiting policy the user set stays.
void set_thread_waiting() {
  if (std::getenv("OMP_WAIT_POLICY") == nullptr && std::getenv("GOMP_SPINCOUNT") == nullptr)
    setenv("GOMP_SPINCOUNT", "1000", 0);
}

}  // namespace

int main(int argc, char** argv) {
  set_thread_waiting();
  CLI::App app{"Runs the procedure steps of a program file."};
  std::string program, data_dir = ".", modules_dir, log_file, listing_file;
  int page_size = 60, line_size = 132;
  app.add_option("PROGRAM", program, "program file")->required();
  app.add_option("--data", data_dir, "directory of the data sets")->capture_default_str();
  app.add_option("--modules", modules_dir, "directory of the procedure modules (default: beside zhost)");
  app.add_option("--log", log_file, "log file (default: standard error)");
  app.add_option("--listing", listing_file, "listing file (default: standard output)");
  app.add_option("--pagesize", page_size, "lines per listing page")->check(CLI::Range(15, 32767))->capture_default_str();
  app.add_option("--linesize", line_size, "characters per listing line")->check(CLI::Range(64, 256))->capture_default_str();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int rc = app.exit(e);
    return rc == 0 ? 0 : 2;
  }

  try {
    std::ifstream in(program, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "zhost: cannot read the program file %s\n", program.c_str());
      return 2;
    }
    std::ostringstream text;
    text << in.rdbuf();
    std::error_code ec;
    if (!std::filesystem::is_directory(data_dir, ec)) {
      std::fprintf(stderr, "zhost: the data directory %s does not exist\n", data_dir.c_str());
      return 2;
    }
    zoq::host::host_config config;
    config.data_dir = std::filesystem::absolute(data_dir);
    config.modules_dir = modules_dir.empty() ? executable_dir() : std::filesystem::absolute(modules_dir);
    config.page_size = page_size;
    config.line_size = line_size;
    std::FILE* log = log_file.empty() ? stderr : std::fopen(log_file.c_str(), "w");
    if (log == nullptr) {
      std::fprintf(stderr, "zhost: cannot write the log file %s\n", log_file.c_str());
      return 2;
    }
    std::FILE* listing = listing_file.empty() ? stdout : std::fopen(listing_file.c_str(), "w");
    if (listing == nullptr) {
      std::fprintf(stderr, "zhost: cannot write the listing file %s\n", listing_file.c_str());
      return 2;
    }
    config.log = log;
    config.listing = listing;
    int status;
    {
      zoq::host::session session(config);
      status = session.run_program(text.str());
    }
    const bool log_ok = std::fflush(log) == 0 && !std::ferror(log);
    const bool listing_ok = std::fflush(listing) == 0 && !std::ferror(listing);
    if (log != stderr) std::fclose(log);
    if (listing != stdout) std::fclose(listing);
    if (!log_ok || !listing_ok) {
      std::fprintf(stderr, "zhost: the log or the listing could not be written completely\n");
      return 2;
    }
    return status;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zhost: %s\n", e.what());
    return 2;
  } catch (const zoq::host::step_exit&) {
    std::fprintf(stderr, "zhost: a step ended outside of a procedure step\n");
    return 2;
  }
}
