// The files a run opens before its first step: a request for storage that fails while they are
// opened or read is memory running out, never a file that cannot be read or written.
#include "host/run_files.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <new>
#include <string>

#include "tests/host/test_dir.h"
#include "tests/support/address_limit.h"

namespace {

using namespace zoq::host;
using zoq::host::testing::HostDataSet;
namespace fs = std::filesystem;

// What an opening did: 0 it gave the file, 1 it gave none, 2 it threw std::bad_alloc.
using opening = std::function<int()>;

int program(const std::string& path) {
  try {
    return read_program_file(path) ? 0 : 1;
  } catch (const std::bad_alloc&) {
    return 2;
  }
}

int output(const std::string& path) {
  try {
    const output_file f(stdout, path);
    return f.get() != nullptr ? 0 : 1;
  } catch (const std::bad_alloc&) {
    return 2;
  }
}

// The opening in a child process whose every request for storage fails: its address space is
// held to what it has, and the C library's heap is taken block by block down to the smallest.
// 3: the limit could not be set; -1: the child did not exit.
int with_no_storage(const opening& open) {
  return zoq::testing_support::exit_under_address_limit(rlim_t{64} << 20, [&] {
    void* held = nullptr;
    for (size_t size = size_t{1} << 24; size >= 16; size = size > 1024 ? size / 2 : size - 16)
      while (void* block = std::malloc(size)) {
        *static_cast<void**>(block) = held;
        held = block;
      }
    return open();
  });
}

TEST_F(HostDataSet, StartUpFilesTellMemoryFromFiles) {
#if defined(ZOQ_SANITIZE)
  GTEST_SKIP() << "the sanitizer's shadow memory does not fit under an address-space limit";
#endif
  write("prog.txt", "proc zab;\r\nrun;\n");
  const std::string readable = (dir_ / "prog.txt").string(), absent = (dir_ / "none.txt").string(),
                    unmade = (dir_ / "no" / "log.txt").string(),
                    made = (dir_ / "log.txt").string(), directory = dir_.string();
  const struct {
    const char* what;
    opening open;
    int with_storage;
  } cases[] = {
      {"program file", [&] { return program(readable); }, 0},
      {"program file that is not there", [&] { return program(absent); }, 1},
      {"program file that is a directory", [&] { return program(directory); }, 1},
      {"log file", [&] { return output(made); }, 0},
      {"log file in no directory", [&] { return output(unmade); }, 1},
  };
  // Without storage the C library asks for its stream's before it looks for the file: each
  // opening is memory running out.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.open(), c.with_storage);
    EXPECT_EQ(with_no_storage(c.open), 2);
  }
  // Read whole, every byte as it stands.
  EXPECT_EQ(read_program_file(readable), std::optional<std::string>("proc zab;\r\nrun;\n"));
}

}  // namespace
