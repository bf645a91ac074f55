#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "host/csv.h"
#include "host/table.h"
#include "tests/host/test_dir.h"

namespace {

using namespace zoq::host;
using zoq::host::testing::HostDataSet;

// Fails the `nth` read of the file whose name ends in `name` with `error`, counting from the
// start of pass `from` (0: from the first read of all).
namespace fault {
std::string name;
int error = 0, from = 0, nth = 0, seen = 0;
bool armed = false;
std::vector<int> passes;

bool names(int fd) {
  char path[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t len = ::readlink(link.c_str(), path, sizeof path - 1);
  return len > 0 && std::string(path, static_cast<size_t>(len)).ends_with("/" + name);
}
ssize_t read(int fd, void* buf, size_t n) {
  if (armed && names(fd) && ++seen == nth) {
    errno = error;
    return -1;
  }
  return ::read(fd, buf, n);
}
void on_pass(int pass) {
  passes.push_back(pass);
  if (pass == from) armed = true;
}
}  // namespace fault

class HostTableReadFaults : public HostDataSet {
 protected:
  void SetUp() override {
    HostDataSet::SetUp();
    set_data_read(fault::read);
    set_read_pass_hook(fault::on_pass);
    // With no cells kept, B turning character at its third row makes a second pass.
    set_keep_cells(false);
  }
  void TearDown() override {
    set_read_ahead_from(-1);
    set_keep_cells(true);
    set_read_pass_hook(nullptr);
    set_data_read(nullptr);
    HostDataSet::TearDown();
  }
};

// A read of a data set or its sidecar that fails, in any pass, stops the reading with the
// system's reason, never taken for a file that changed or a file cut short; once the fault is
// gone the same files read whole. The same with the blocks after the header read ahead on a
// thread of their own: the read that fails is the one that fails, and none follows it.
TEST_F(HostTableReadFaults, FailedReadSaysTheSystemsReason) {
  for (const bool ahead : {false, true}) {
    SCOPED_TRACE(ahead ? "read ahead" : "read in turn");
    set_read_ahead_from(ahead ? 0 : -1);
    // Each file is read whole in one read, then once more to find its end.
    const struct {
      const char* file;
      int from, nth, error;
    } cases[] = {
        {"g.csv", 0, 1, EIO},         {"g.csv", 0, 2, EIO},    {"g.csv", 1, 1, EIO},
        {"g.csv", 1, 2, ENOMEM},      {"g.csv", 2, 1, EIO},    {"g.csv", 2, 2, EACCES},
        {"g.meta.csv", 1, 1, EIO},    {"g.meta.csv", 1, 2, EIO},
    };
    for (const auto& c : cases) {
      const bool sidecar = std::string(c.file) == "g.meta.csv";
      SCOPED_TRACE(std::string(c.file) + ", read " + std::to_string(c.nth) + " from pass " +
                   std::to_string(c.from) + ": " + std::strerror(c.error));
      write("g.csv", "ID,A,C,B\n1,1,1,1\n2,2,2,2\n3,1,2,x\n");
      if (sidecar)
        write("g.meta.csv", "name,type,length,label,format\nID,numeric,8,,\nA,numeric,8,,\n"
                            "C,numeric,8,,\nB,character,1,,\n");
      fault::name = c.file;
      fault::error = c.error;
      fault::from = c.from;
      fault::nth = c.nth;
      fault::seen = 0;
      fault::armed = c.from == 0;
      fault::passes.clear();
      table t;
      EXPECT_EQ(load_table(dir_, "g", t).text(),
                "cannot read " + (dir_ / c.file).string() + ": " + std::strerror(c.error));
      EXPECT_EQ(fault::seen, c.nth);

      fault::armed = false;
      fault::passes.clear();
      ASSERT_EQ(load_table(dir_, "g", t).text(), "");
      EXPECT_EQ(t.observations, 3);
      EXPECT_EQ(t.texts[3], (std::vector<std::string>{"1", "2", "x"}));
      EXPECT_EQ(fault::passes, (sidecar ? std::vector<int>{1} : std::vector<int>{1, 2}));
      if (sidecar) std::filesystem::remove(dir_ / "g.meta.csv");
    }
  }
  set_read_ahead_from(-1);
}

// A read ahead that fails while the reader still takes the block before it (a block of a large
// file takes far longer to take than a failed read to return) is the read that fails: the
// reader neither reads past it nor reports the file read.
TEST_F(HostTableReadFaults, AReadAheadThatFailsFirstIsNotReadPast) {
  set_read_ahead_from(0);
  std::string text = "ID,A\n";
  for (int r = 0; r < 400000; ++r)
    text += std::to_string(1000000 + r) + "," + std::to_string(r % 3) + "\n";
  write("big.csv", text);
  for (const int nth : {2, 3}) {
    SCOPED_TRACE(nth);
    fault::name = "big.csv";
    fault::error = EIO;
    fault::nth = nth;
    fault::seen = 0;
    fault::armed = true;
    table t;
    EXPECT_EQ(load_table(dir_, "big", t).text(),
              "cannot read " + (dir_ / "big.csv").string() + ": " + std::strerror(EIO));
    EXPECT_EQ(fault::seen, nth);
  }
  fault::armed = false;
  table t;
  ASSERT_EQ(load_table(dir_, "big", t).text(), "");
  EXPECT_EQ(t.observations, 400000);
}

}  // namespace
