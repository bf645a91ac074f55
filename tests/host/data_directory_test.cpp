// One data directory for the whole run: every phase acts through the descriptor opened at its
// start, says so where the directory's path has come to lead elsewhere, refuses to go on unlocked,
// removes on a signal by descriptor, and sweeps without opening what is no temporary file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "host/commit.h"
#include "host/data_directory.h"
#include "host/directory_lock.h"
#include "host/table.h"
#include "host/temporaries.h"
#include "tests/host/commit_fixture.h"

namespace {

using namespace zoq::host;
using namespace zoq::host::testing;
namespace fs = std::filesystem;

// Another user who may write the data directory's parent exchanges its name with a link of
// theirs to `to` (renameat2 RENAME_EXCHANGE, as in a group's directory without the sticky bit):
// the link then stands at the directory's name, and the directory at the link's.
namespace exchange {
fs::path dir, link;
int renames = 0, at_rename = 0;
bool done = false;
void now() {
  if (!done) done = ::renameat2(AT_FDCWD, dir.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) == 0;
}
int at_look(int d, const char* name, struct stat* st) {
  now();
  return ::fstatat(d, name, st, AT_SYMLINK_NOFOLLOW);
}
int at_call(const char* call) {
  if (std::strcmp(call, "rename") == 0 && ++renames == at_rename) now();
  return 0;
}
}  // namespace exchange

class HostDataDirectory : public HostCommit {
 protected:
  void SetUp() override {
    HostCommit::SetUp();
    elsewhere_ = dir_.string() + "-elsewhere";
    fs::remove_all(elsewhere_);
    fs::create_directories(elsewhere_);
    exchange::dir = dir_;
    exchange::link = dir_.string() + "-link";
    fs::remove_all(exchange::link);
    fs::create_symlink(elsewhere_, exchange::link);
    exchange::renames = exchange::at_rename = 0;
    exchange::done = false;
  }
  void TearDown() override {
    set_commit_call_hook(nullptr);
    set_lock_call(nullptr);
    put_back();
    fs::remove_all(elsewhere_);
    fs::remove(exchange::link);
    HostCommit::TearDown();
  }
  // The names as they were: the directory at its own name again.
  void put_back() {
    if (exchange::done) exchange::done = ::renameat2(AT_FDCWD, exchange::dir.c_str(), AT_FDCWD,
                                                     exchange::link.c_str(), RENAME_EXCHANGE) != 0;
  }
  std::vector<std::string> names_of(const fs::path& d) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(d)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string moved() const {
    return "the data directory " + dir_.string() +
           " is no longer the directory this run opened (another user or program renamed it, or "
           "put something else at its name)";
  }
  fs::path elsewhere_;
};

// The directory's name is exchanged with a link to another directory of this user's, which holds
// a data set of the name the step writes: before the commit, at its look at the names, at its
// first rename and at its last. Nothing the link leads to is touched; the step's own directory
// keeps its data sets as they were; the step says why. Readers and writers that opened the
// directory before say so too, instead of reading or writing where the name leads.
TEST_F(HostDataDirectory, ACommitNeverActsWhereTheDirectorysNameCameToLead) {
  write_set("a", 2, 1);
  write_text_file(elsewhere_ / "a.csv", "theirs\n7\n");
  const struct {
    const char* when;
    bool before_commit, at_look;
    int at_rename;
  } cases[] = {{"before the commit", true, false, 0},
               {"at the commit's look", false, true, 0},
               {"at the first rename", false, false, 1},
               {"at the last rename", false, false, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.when);
    exchange::renames = 0;
    exchange::at_rename = c.at_rename;
    data_directory run(dir_);
    table_writer a, b;
    std::vector<variable_info> vars(3);
    for (int j = 0; j < 3; ++j) vars[j].name = "c" + std::to_string(j);
    ASSERT_EQ(a.begin(run, "a", vars).text(), "");
    ASSERT_EQ(b.begin(run, "b", vars).text(), "");
    for (table_writer* w : {&a, &b}) {
      ASSERT_EQ(w->write_row(std::vector<double>(3, 5), {}).text(), "");
      ASSERT_EQ(w->finish().text(), "");
    }
    if (c.before_commit) exchange::now();
    if (c.at_look) set_commit_stat(exchange::at_look);
    if (c.at_rename != 0) set_commit_call_hook(exchange::at_call);
    const std::string error = commit_together({&a, &b}, &notes_).text();
    set_commit_stat(nullptr);
    set_commit_call_hook(nullptr);
    ASSERT_TRUE(exchange::done);
    EXPECT_EQ(error, c.before_commit ? moved() : moved() + "; every data set of the step is as it was");
    table t;
    EXPECT_EQ(load_table(run, "a", t).text(), "data set A cannot be read: " + moved());
    table_writer late;
    EXPECT_EQ(late.begin(run, "c", vars).text(), moved());
    EXPECT_EQ(names_of(elsewhere_), std::vector<std::string>{"a.csv"});
    EXPECT_EQ(read_text_file(elsewhere_ / "a.csv"), "theirs\n7\n");
    a.discard();
    b.discard();
    put_back();
    EXPECT_EQ(contents("a"), "2 x 1");
    EXPECT_EQ(names_of(dir_), (std::vector<std::string>{"a.csv", "a.meta.csv"}));
    take_notes();
  }
}

// The data directory removed with all it holds (its user's own cleanup) during a step: at the
// look at its journal, at the commit's first rename, at the mark of its journal done, and at a
// reader's look. Every call after that fails with ENOENT of a name the user never removed: the
// step says instead that the directory is gone from its name.
namespace removal {
fs::path dir;
int renames = 0, at_rename = 0;
bool at_look = false;
void now() {
  std::error_code ec;
  fs::remove_all(dir, ec);
}
int look(int d, const char* name, struct stat* st) {
  if (at_look && std::strcmp(name, ".zhost-journal") == 0) {
    at_look = false;
    now();
  }
  return ::fstatat(d, name, st, AT_SYMLINK_NOFOLLOW);
}
int call(const char* c) {
  if (std::strcmp(c, "rename") == 0 && ++renames == at_rename) now();
  return 0;
}
}  // namespace removal

TEST_F(HostDataDirectory, ADirectoryRemovedDuringAStepIsSaidToBeGone) {
  removal::dir = dir_;
  const struct {
    const char* when;
    bool at_look;
    int at_rename;
  } cases[] = {{"at the journal's look", true, 0},
               {"at the first rename", false, 1},
               {"at the mark of the journal done", false, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.when);
    fs::create_directories(dir_);
    data_directory run(dir_);
    table_writer a, b;
    std::vector<variable_info> vars(2);
    for (int j = 0; j < 2; ++j) vars[j].name = "c" + std::to_string(j);
    ASSERT_EQ(a.begin(run, "a", vars).text(), "");
    ASSERT_EQ(b.begin(run, "b", vars).text(), "");
    for (table_writer* w : {&a, &b}) {
      ASSERT_EQ(w->write_row(std::vector<double>(2, 5), {}).text(), "");
      ASSERT_EQ(w->finish().text(), "");
    }
    removal::renames = 0;
    removal::at_rename = c.at_rename;
    removal::at_look = c.at_look;
    set_commit_stat(removal::look);
    set_commit_call_hook(removal::call);
    const std::string error = commit_together({&a, &b}, &notes_).text();
    set_commit_stat(nullptr);
    set_commit_call_hook(nullptr);
    ASSERT_FALSE(fs::exists(dir_));
    EXPECT_EQ(error.substr(0, moved().size()), moved()) << error;
  }
  fs::create_directories(dir_);
  write_set("a", 2, 1);
  data_directory run(dir_);
  removal::at_look = true;
  set_commit_stat(removal::look);
  table t;
  EXPECT_EQ(load_table(run, "a", t).text(), "data set A cannot be read: " + moved());
  set_commit_stat(nullptr);
  fs::create_directories(dir_);
}

// A directory's lock that fails for another reason than another's hold (a file system that keeps
// no locks) is not taken for held: nothing is read, written or swept unlocked, and the step says
// why.
int no_locks(int, int) {
  errno = ENOLCK;
  return -1;
}

TEST_F(HostDataDirectory, ALockThatCannotBeHadIsNeverTakenForHeld) {
  write_set("a", 2, 1);
  table_writer ready;
  make("b", 3, 2, ready);
  const fs::path stale = dir_ / ".x.csv.zhost-123-abcdef";
  write_text_file(stale, "x\n1\n");
  set_lock_call(no_locks);
  const std::string refusal =
      "the data directory " + dir_.string() + " cannot be locked: " + std::strerror(ENOLCK);
  table t;
  EXPECT_EQ(load_table(dir_, "a", t).text(), "data set A cannot be read: " + refusal);
  table_writer w;
  std::vector<variable_info> vars(1);
  vars[0].name = "c0";
  EXPECT_EQ(w.begin(dir_, "c", vars).text(), refusal);
  EXPECT_EQ(ready.commit().text(), refusal);
  EXPECT_EQ(sweep_stale_temporaries(dir_, fs::file_time_type::clock::now() + std::chrono::seconds(1)),
            0);
  EXPECT_TRUE(fs::exists(stale));
  set_lock_call(nullptr);
  EXPECT_EQ(ready.commit().text(), "");
  EXPECT_EQ(contents("b"), "3 x 2");
}

// SIGTERM removes the run's temporaries and private directories through the directories they
// were made in, not by paths: with the data directory moved away and another one at its name
// holding files of the same names, the run's own go, and the other one's stay.
TEST_F(HostDataDirectory, ASignalRemovesTheRunsFilesWhereverTheirDirectoryStands) {
  const fs::path away = dir_.string() + "-away";
  fs::remove_all(away);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    remove_temporaries_on_signals();
    table_writer w;
    make("a", 2, 1, w);
    // The same names in another directory at the data directory's name.
    std::error_code ec;
    fs::rename(dir_, away, ec);
    fs::create_directories(dir_, ec);
    for (const auto& p : fs::recursive_directory_iterator(away, ec)) {
      const fs::path same = dir_ / fs::relative(p.path(), away);
      if (p.is_directory()) fs::create_directories(same, ec);
      else write_text_file(same, "another's\n");
    }
    if (::write(ready[1], "r", 1) != 1) ::_exit(1);
    ::raise(SIGTERM);
    ::_exit(2);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  std::vector<std::string> left, theirs;
  for (const auto& p : fs::recursive_directory_iterator(away)) left.push_back(p.path().string());
  for (const auto& p : fs::recursive_directory_iterator(dir_))
    if (p.is_regular_file()) theirs.push_back(read_text_file(p.path()));
  fs::remove_all(away);
  EXPECT_EQ(left, std::vector<std::string>{});
  EXPECT_EQ(theirs, std::vector<std::string>(2, "another's\n"));
}

// A named pipe under a temporary's name is never opened by the sweep: a writer that waits for a
// reader of it stays waiting, and the pipe stays.
TEST_F(HostDataDirectory, TheSweepOpensNoPipeAtATemporarysName) {
  const fs::path pipe = dir_ / ".p.csv.zhost-123-abcdef";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  int woke[2];
  ASSERT_EQ(::pipe(woke), 0);
  const pid_t writer = ::fork();
  if (writer == 0) {
    const int fd = ::open(pipe.c_str(), O_WRONLY);  // waits for a reader
    ::_exit(fd >= 0 && ::write(woke[1], "w", 1) == 1 ? 0 : 1);
  }
  ::close(woke[1]);
  // The writer waits in its open before the sweep (where the kernel shows it).
  const fs::path wchan = "/proc/" + std::to_string(writer) + "/wchan";
  for (int k = 0; k < 200 && read_text_file(wchan) != "wait_for_partner"; ++k)
    ::usleep(10000);
  sweep();
  pollfd p{woke[0], POLLIN, 0};
  const int woken = ::poll(&p, 1, 200);
  ::kill(writer, SIGKILL);
  ::waitpid(writer, nullptr, 0);
  ::close(woke[0]);
  EXPECT_EQ(woken, 0);
  EXPECT_TRUE(fs::is_fifo(pipe));
}

// What stands at the journal's name but is no journal, where the look at what it is fails, is
// said with the system's reason, not taken for a file of some type.
int journal_looks = 0;
int failing_journal_look(int d, const char* name, struct stat* st) {
  if (std::strcmp(name, ".zhost-journal") == 0 && ++journal_looks > 1) {
    errno = EIO;
    return -1;
  }
  return ::fstatat(d, name, st, AT_SYMLINK_NOFOLLOW);
}

TEST_F(HostDataDirectory, AJournalThatCannotBeLookedAtIsNotCalledNoRegularFile) {
  const fs::path journal = dir_ / ".zhost-journal";
  ASSERT_EQ(::mkfifo(journal.c_str(), 0600), 0);
  table_writer w;
  make("a", 2, 1, w);
  journal_looks = 0;
  set_commit_stat(failing_journal_look);
  EXPECT_EQ(w.commit().text(), "cannot look at " + journal.string() + ": " + std::strerror(EIO));
  set_commit_stat(nullptr);
  EXPECT_EQ(w.commit().text(), journal.string() + " is not a regular file");
}

}  // namespace
