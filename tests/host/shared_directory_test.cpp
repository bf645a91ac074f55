// A data directory that other users write: a wait for its lock is said at once and bounded;
// another user's link at a data set's name in a directory they may write is not followed; another
// user's file at the journal's name is left as it stands. The parts that need a second user run
// only where the tests may act as one (as root).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "host/commit.h"
#include "host/directory_lock.h"
#include "host/table.h"
#include "tests/host/commit_fixture.h"

namespace {

using namespace zoq::host;
using namespace zoq::host::testing;
namespace fs = std::filesystem;

constexpr uid_t kOtherUser = 65534;  // nobody

std::vector<std::string> g_said;
void keep_said(void*, const directory_notes& notes) {
  for (const auto& n : notes) g_said.push_back(n.line);
}

class HostSharedDirectory : public HostCommit {
 protected:
  void SetUp() override {
    HostCommit::SetUp();
    g_said.clear();
    set_notes_writer(keep_said, nullptr);
  }
  void TearDown() override {
    set_notes_writer(nullptr, nullptr);
    set_lock_wait_limit(std::chrono::milliseconds(0));
    HostCommit::TearDown();
  }
};

// While another process holds the directory's lock, a reader, a writer's start and a commit each
// say at once that they wait and who holds it, and give up at the bound with why; the start-up
// sweep neither waits nor says anything, so that a run's first step waits once; a shared hold lets
// readers through, and once it is gone everything runs as before.
TEST_F(HostSharedDirectory, AWaitForTheLockIsSaidAtOnceAndEndsAtItsBound) {
  write_set("a", 2, 1);
  const fs::path stale = dir_ / ".x.csv.zhost-123-abcdef";
  write_text_file(stale, "x\n1\n");
  table_writer ready;
  make("b", 3, 2, ready);
  set_lock_wait_limit(std::chrono::milliseconds(20));
  const int other = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX), 0);
  const std::string holder = lock_holder(other);
  // Where the system tells who holds it, it is this process.
  if (!holder.empty()) {
    EXPECT_EQ(holder, "process " + std::to_string(::getpid()) + " of user " +
                          user_name(::geteuid()));
  }
  const std::string by = holder.empty() ? "" : " (" + holder + ")";
  const std::string refusal = "the data directory " + dir_.string() +
                              " stayed locked by another run or program" + by +
                              " for 20 milliseconds";
  const std::string waits = "NOTE: The data directory " + dir_.string() +
                            " is locked by another run or program" + by +
                            "; this run waits for it, at most 20 milliseconds.";
  table t;
  EXPECT_EQ(load_table(dir_, "a", t, &notes_).text(), "data set A cannot be read: " + refusal);
  std::vector<variable_info> vars(1);
  vars[0].name = "c0";
  table_writer w;
  EXPECT_EQ(w.begin(dir_, "c", vars).text(), refusal);
  EXPECT_EQ(ready.commit().text(), refusal);
  const auto later = fs::file_time_type::clock::now() + std::chrono::seconds(1);
  EXPECT_EQ(sweep_stale_temporaries(dir_, later, &notes_), 0);
  EXPECT_TRUE(fs::exists(stale));
  EXPECT_EQ(g_said, std::vector<std::string>(3, waits));
  EXPECT_EQ(take_notes(), std::vector<std::string>{});
  ASSERT_EQ(::flock(other, LOCK_SH), 0);
  EXPECT_EQ(contents("a"), "2 x 1");
  ::close(other);
  g_said.clear();
  EXPECT_EQ(ready.commit().text(), "");
  EXPECT_EQ(contents("b"), "3 x 2");
  EXPECT_EQ(sweep_stale_temporaries(dir_, later, &notes_), 1);
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_EQ(g_said, std::vector<std::string>{});
  // The guide's bound, once the tests' is gone.
  EXPECT_EQ(kLockWaitLimit, std::chrono::seconds(60));
}

// As the kernel's protected_symlinks does in sticky and world-writable directories, whatever it
// is set to, and in a group's directory too: another user's link at a data set's name in a
// directory that other users may write is not followed, and nothing of what it leads to reaches a
// message; this user's own link is followed as anywhere, and so is any link in a directory that
// no other user may write.
TEST_F(HostSharedDirectory, AnotherUsersLinkInADirectoryOthersMayWriteIsNotFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs a second user";
  reachable_when_privileged(dir_);
  const fs::path secret = dir_.string() + "-secret.txt";
  write_text_file(secret, "root's private file: 4111\n");
  fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
  const std::string tail =
      " is a symbolic link of another user in a directory that other users may write; it is not "
      "followed";
  const struct {
    mode_t mode;
    bool shared;
  } cases[] = {{01777, true}, {0777, true}, {02770, true}, {0775, true}, {0755, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    for (const auto& e : fs::directory_iterator(dir_)) fs::remove(e.path());
    ASSERT_EQ(::chmod(dir_.c_str(), c.mode), 0);
    for (const char* file : {"c.csv", "m.meta.csv"}) {
      fs::create_symlink(secret, dir_ / file);
      ASSERT_EQ(::lchown((dir_ / file).c_str(), kOtherUser, kOtherUser), 0);
    }
    write("m.csv", "x\n1\n");
    fs::create_symlink("own.txt", dir_ / "mine.csv");
    write("own.txt", "x\n5\n");
    table t;
    const std::string c_read = load_table(dir_, "c", t).text();
    if (c.shared) {
      EXPECT_EQ(c_read, "data set C cannot be read: " + (dir_ / "c.csv").string() + tail);
      EXPECT_EQ(load_table(dir_, "m", t).text(),
                "data set M cannot be read: " + (dir_ / "m.meta.csv").string() + tail);
    } else {
      EXPECT_NE(c_read.find("root's private file"), std::string::npos) << c_read;
    }
    EXPECT_EQ(contents("mine"), "1 x 5");
  }
  fs::remove(secret);
}

// Another user's file at the journal's name, whatever it holds, is neither read nor removed, and
// no backup is swept while it stands.
TEST_F(HostSharedDirectory, AnotherUsersFileAtTheJournalsNameIsLeftAsItStands) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs a second user";
  const fs::path journal = dir_ / ".zhost-journal", backup = dir_ / ".a.csv.zhost-123-abcdef.old";
  write("a.csv", "x\n1\n");
  write_text_file(backup, "x\n2\n");
  write_text_file(journal, "my notes\n");
  ASSERT_EQ(::chown(journal.c_str(), kOtherUser, kOtherUser), 0);
  EXPECT_EQ(contents("a"), "1 x 1");
  sweep();
  EXPECT_EQ(read_text_file(journal), "my notes\n");
  EXPECT_EQ(read_text_file(backup), "x\n2\n");
  table_writer w;
  make("a", 2, 3, w);
  EXPECT_EQ(w.commit().text(), journal.string() + " belongs to another user (nobody), whose runs "
                                                   "alone read it");
  EXPECT_EQ(take_notes(), std::vector<std::string>{
                              "WARNING: " + journal.string() +
                              " belongs to another user (nobody), whose runs alone read it; it is "
                              "left as it stands, and no step can write to the data directory "
                              "until it is removed."});
}

}  // namespace

// A data directory its user may write and search but not read (0300) cannot be locked: its
// readers, writers and commits stop with the reason, the sweep leaves it be, and a cut commit's
// journal and backups stay until a run that may read the directory rolls the commit back. The
// steps run as an unprivileged user (a child when the test runs privileged), for whom alone the
// directory's mode holds.
TEST_F(HostSharedDirectory, ADirectoryThatMayNotBeReadIsNeitherReadNorWritten) {
  const bool privileged = ::geteuid() == 0;
  reachable_when_privileged(dir_);
  write_set("a", 2, 1);
  cut_commit(2, false);
  const fs::path journal = dir_ / ".zhost-journal";
  const std::string journal_bytes = read_text_file(journal);
  // The other user's own, as a run of theirs would have left it.
  if (privileged) {
    for (const auto& e : fs::recursive_directory_iterator(dir_)) {
      ASSERT_EQ(::lchown(e.path().c_str(), kOtherUser, kOtherUser), 0);
    }
    ASSERT_EQ(::chown(dir_.c_str(), kOtherUser, kOtherUser), 0);
  }
  const std::string refusal = "the data directory " + dir_.string() +
                              " cannot be locked: " + std::strerror(EACCES) +
                              " (a run locks the directory itself, which needs permission to "
                              "read it)";
  // A bit for each fault (at most 127: 254 and 255 say the user cannot be had).
  const auto unlisted = [&] {
    table_writer ready;
    std::vector<variable_info> vars(1);
    vars[0].name = "c0";
    int faults = 0;
    if (!ready.begin(dir_, "q", vars) || !ready.write_row({4}, {}) || !ready.finish()) return 1;
    if (::chmod(dir_.c_str(), 0300) != 0) return 2;
    table t;
    faults |= load_table(dir_, "a", t).text() == "data set A cannot be read: " + refusal ? 0 : 4;
    faults |= ready.commit().text() == refusal ? 0 : 8;
    table_writer w;
    faults |= w.begin(dir_, "r", vars).text() == refusal ? 0 : 16;
    faults |= sweep_stale_temporaries(dir_, fs::file_time_type::clock::now() + std::chrono::seconds(1),
                                      nullptr) == 0 ? 0 : 32;
    faults |= read_text_file(journal) == journal_bytes ? 0 : 32;
    ready.discard();
    if (::chmod(dir_.c_str(), 0700) != 0) return faults | 2;
    faults |= contents("a") == "2 x 1" && !fs::exists(journal) ? 0 : 64;
    sweep();
    return faults;
  };
  if (privileged) {
    const pid_t child = ::fork();
    if (child == 0) {
      if (::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0) ::_exit(254);
      if (::access(dir_.c_str(), R_OK | W_OK | X_OK) != 0) ::_exit(255);
      ::_exit(unlisted());
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) >= 254)
      GTEST_SKIP() << "no unprivileged user can reach " << dir_;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ASSERT_EQ(::chown(dir_.c_str(), 0, 0), 0);
  } else {
    EXPECT_EQ(unlisted(), 0);
  }
  EXPECT_FALSE(fs::exists(journal));
  EXPECT_EQ(files(), (std::vector<std::string>{"a.csv", "a.meta.csv"}));
}

// A lock whose descriptor cannot be had (here every descriptor of the process is in use) is no
// lock: the reader and the commit stop with the system's reason, nothing is renamed, and the
// sweep leaves what it would remove.
TEST_F(HostSharedDirectory, ALockThatCannotBeOpenedIsARefusal) {
#if defined(ZOQ_SANITIZE)
  // The sanitizers probe memory through a pipe, which a process out of descriptors cannot make:
  // every dynamic type check would be reported as a fault.
  GTEST_SKIP() << "the sanitizers need descriptors of their own";
#endif
  write_set("p", 2, 1);
  const fs::path stale = dir_ / ".x.csv.zhost-123-abcdef";
  write_text_file(stale, "x\n1\n");
  table_writer ready;
  make("p", 3, 2, ready);
  const std::string refusal = "the data directory " + dir_.string() +
                              " cannot be locked: " + std::strerror(EMFILE);
  const data_directory opened(dir_);
  struct rlimit was{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
  // The lowest free descriptor becomes the limit: the next open fails.
  const int lowest = ::dup(0);
  ASSERT_GE(lowest, 0);
  ::close(lowest);
  struct rlimit full = was;
  full.rlim_cur = static_cast<rlim_t>(lowest);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &full), 0);
  table t;
  const std::string read = load_table(opened, "p", t).text();
  const std::string committed = ready.commit().text();
  const int swept = sweep_stale_temporaries(
      opened, fs::file_time_type::clock::now() + std::chrono::seconds(1), &notes_);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &was), 0);
  EXPECT_EQ(read, "data set P cannot be read: " + refusal);
  EXPECT_EQ(committed, refusal);
  EXPECT_EQ(swept, 0);
  EXPECT_TRUE(fs::exists(stale));
  EXPECT_EQ(contents("p"), "2 x 1");
  EXPECT_EQ(ready.commit().text(), "");
  EXPECT_EQ(contents("p"), "3 x 2");
}
