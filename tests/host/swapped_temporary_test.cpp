// A commit whose temporary file another user of a shared data directory swaps for a link or a
// file of their own between the write and the rename.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <filesystem>
#include <string>
#include <vector>

#include "host/commit.h"
#include "tests/host/commit_fixture.h"

namespace {

using namespace zoq::host;
using namespace zoq::host::testing;
namespace fs = std::filesystem;

// What the other user does to the temporary file whose name starts with `prefix`, once the step
// has written it and asks for it to reach the disk: moves it away to `taken` and puts a link to
// `target`, or a file of the same bytes, at its name.
namespace swap {
std::string prefix;
fs::path taken, target;
bool by_link = true;
std::atomic<bool> done{false};
int sync(int fd) {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf - 1);
  if (n > 0) {
    const fs::path p(std::string(buf, static_cast<size_t>(n)));
    if (p.filename().string().rfind(prefix, 0) == 0 && !done.exchange(true)) {
      fs::rename(p, taken);
      if (by_link) {
        fs::create_symlink(target, p);
      } else {
        write_text_file(p.string() + ".x", read_text_file(taken));
        fs::rename(p.string() + ".x", p);
      }
    }
  }
  return ::fsync(fd);
}
}  // namespace swap

class HostSwappedTemporary : public HostCommit {
 protected:
  void TearDown() override {
    set_commit_sync(nullptr);
    fs::remove(private_file());
    HostCommit::TearDown();
  }
  fs::path private_file() const { return dir_.string() + "-private.txt"; }
};

// The step refuses, says why, and leaves every data set as it was: the file the link leads to
// keeps its mode and bytes, and no link, backup or journal is left at a data set's name.
TEST_F(HostSwappedTemporary, CommitRefusesATemporaryThatIsNoLongerItsOwnFile) {
  const struct {
    const char* prefix;
    bool by_link;
    const char* file;  // whose temporary it is
  } cases[] = {
      {".a.csv.zhost-", true, "a.csv"},
      {".b.meta.csv.zhost-", true, "b.meta.csv"},
      {".a.csv.zhost-", false, "a.csv"},
  };
  write_set("a", 2, 1);
  const std::string a_csv = read_text_file(dir_ / "a.csv"), a_meta = read_text_file(dir_ / "a.meta.csv");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.prefix) + (c.by_link ? " by a link" : " by a file"));
    write_text_file(private_file(), "the writer's private file\n");
    fs::permissions(private_file(), fs::perms::owner_read | fs::perms::owner_write);
    swap::prefix = c.prefix;
    swap::taken = dir_ / "taken";
    swap::target = private_file();
    swap::by_link = c.by_link;
    swap::done = false;
    set_commit_sync(swap::sync);
    std::string error;
    {
      table_writer a, b;
      make("a", 3, 2, a);
      make("b", 4, 2, b);
      error = commit_together({&a, &b}).text();
    }
    set_commit_sync(nullptr);
    ASSERT_TRUE(swap::done);
    const std::string temp = swap::taken.filename().string();
    EXPECT_EQ(error.substr(0, error.find(".zhost-")),
              std::string("cannot replace ") + c.file + ": its temporary file ." + c.file);
    EXPECT_NE(error.find(" no longer holds what this step wrote (another user or program moved "
                         "it, or put something else at its name)"),
              std::string::npos)
        << error;
    EXPECT_EQ(read_text_file(dir_ / "a.csv"), a_csv);
    EXPECT_EQ(read_text_file(dir_ / "a.meta.csv"), a_meta);
    EXPECT_EQ(files(), (std::vector<std::string>{"a.csv", "a.meta.csv", "taken"}));
    struct stat st{};
    ASSERT_EQ(::stat(private_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(read_text_file(private_file()), "the writer's private file\n");
    fs::remove(swap::taken);
  }
  // Nothing of the refused commits is left for a reader to roll back.
  EXPECT_EQ(contents("a"), "2 x 1");
  EXPECT_EQ(take_notes(), std::vector<std::string>{});
}

}  // namespace
