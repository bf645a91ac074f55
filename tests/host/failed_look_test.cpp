// Faults a commit and a roll-back meet at their looks and clean-ups: a look that fails otherwise
// than ENOENT is never taken for nothing there, and stops what depends on it with its reason,
// leaving the journal and every backup as they are.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "host/commit.h"
#include "host/table.h"
#include "tests/host/commit_fixture.h"

namespace {

using namespace zoq::host;
using namespace zoq::host::testing;
namespace fs = std::filesystem;

// Every look at the name `name` fails with `error`.
namespace look_fault {
inline const char* name = "";
inline int error = EIO;
inline int failing_stat(int dir, const char* at, struct stat* st) {
  if (std::strcmp(at, name) == 0) {
    errno = error;
    return -1;
  }
  return ::fstatat(dir, at, st, AT_SYMLINK_NOFOLLOW);
}
}  // namespace look_fault

class HostFailedLook : public HostCommit {
 protected:
  void fail_looks_at(const char* name, int error) {
    look_fault::name = name;
    look_fault::error = error;
    set_commit_stat(look_fault::failing_stat);
  }
};

// A commit that replaced A and was cut before B's CSV file: with the look at the journal failing,
// the sweep removes nothing, a reader and a writer stop with the reason, and every file stays; once
// the look works, the commit is rolled back, A and B wholly as they were.
TEST_F(HostFailedLook, JournalThatCannotBeLookedAtHoldsEveryFileUntilItCan) {
  for (const int error : {EIO, EACCES, ENOMEM}) {
    SCOPED_TRACE(std::strerror(error));
    for (const auto& f : fs::directory_iterator(dir_)) fs::remove_all(f.path());
    write_set("a", 2, 1);
    write_set("b", 4, 1);
    cut_commit(3, false);
    const std::vector<std::string> cut = tree();
    take_notes();
    fail_looks_at(".zhost-journal", error);
    sweep();
    EXPECT_EQ(tree(), cut);
    const std::string reason = std::string("cannot tell whether an earlier run left an unfinished "
                                           "commit (cannot look at ") +
                               (dir_ / ".zhost-journal").string() + ": " + std::strerror(error) +
                               ")";
    EXPECT_EQ(contents("b"), "data set B cannot be read: " + reason);
    table_writer c;
    make("c", 1, 5, c);
    EXPECT_EQ(c.commit().text(), reason);
    c.discard();
    EXPECT_EQ(tree(), cut);
    EXPECT_TRUE(take_notes().empty());
    set_commit_stat(nullptr);
    EXPECT_EQ(contents("a"), "2 x 1");
    EXPECT_EQ(contents("b"), "4 x 1");
    sweep();
    EXPECT_EQ(files(), (std::vector<std::string>{"a.csv", "a.meta.csv", "b.csv", "b.meta.csv"}));
  }
}

}  // namespace
