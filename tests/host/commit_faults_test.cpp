// Faults a commit and a roll-back meet besides their renames: a look that fails otherwise than
// ENOENT is never taken for nothing there, and stops what depends on it with its reason, leaving
// the journal and every backup as they are; a copy that stands in for a backup is of the file the
// look found; memory that runs out anywhere in a commit leaves every data set wholly old or wholly
// new; a commit that finished stays finished where its journal and backups cannot be removed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "host/commit.h"
#include "host/table.h"
#include "tests/host/commit_fixture.h"
#include "tests/host/failing_new.h"

namespace {

using namespace zoq::host;
using namespace zoq::host::testing;
namespace fs = std::filesystem;

// Every look at a name that begins with `prefix` fails with `error`.
namespace look_fault {
inline std::string prefix;
inline int error = EIO;
inline int failing_stat(int dir, const char* at, struct stat* st) {
  if (std::strncmp(at, prefix.c_str(), prefix.size()) == 0) {
    errno = error;
    return -1;
  }
  return ::fstatat(dir, at, st, AT_SYMLINK_NOFOLLOW);
}
}  // namespace look_fault

// Reads of what a file holds: a read, or the fstat of what was opened to be read, of a file whose
// path contains `part` fails with `error`; or
// the `at_look`th look at the name `name` of the data directory finds what stands there, and then
// the name is exchanged with `other` (another user's pipe or directory) before it can be read.
namespace read_fault {
inline std::string part, name, other;
inline int error = 0, looks = 0, at_look = 1;
inline bool exchanged = false;
inline bool fails(int fd) {
  char path[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t len = ::readlink(link.c_str(), path, sizeof path - 1);
  if (len <= 0 || std::string(path, static_cast<size_t>(len)).find(part) == std::string::npos)
    return false;
  errno = error;
  return true;
}
inline ssize_t failing_read(int fd, void* buf, size_t n) { return fails(fd) ? -1 : ::read(fd, buf, n); }
inline int failing_fstat(int fd, struct stat* st) { return fails(fd) ? -1 : ::fstat(fd, st); }
inline bool take_away = false;  // the name renamed to `other` instead, leaving nothing there
inline int exchanging_look(int dir, const char* at, struct stat* st) {
  const int r = ::fstatat(dir, at, st, AT_SYMLINK_NOFOLLOW);
  if (!exchanged && name == at && ++looks == at_look)
    exchanged = ::renameat2(dir, at, dir, other.c_str(), take_away ? 0 : RENAME_EXCHANGE) == 0;
  return r;
}
}  // namespace read_fault

// The calls of a commit that change a directory: `call` (empty: any) fails with `error` from its
// `from`th on; at the `exchange_at`th call of all, and the `exchange_again_at`th, the name `name`
// of `dir` is exchanged with `other` (another user of a directory both may write). Links fail
// with EPERM where `no_links`, as on a file system without hard links or for another user's file.
namespace calls {
inline std::string call;
inline int error = 0, from = 1, exchange_at = 0, exchange_again_at = 0;
inline std::atomic<int> seen{0}, all{0};  // a commit drops its backups on several threads
inline bool no_links = false, exchanged = false;
inline fs::path dir;
inline std::string name, other;
inline void reset() {
  call.clear();
  error = seen = all = exchange_at = exchange_again_at = 0;
  from = 1;
  no_links = exchanged = false;
}
inline int hook(const char* c) {
  const int n = ++all;
  if (n == exchange_at || n == exchange_again_at)
    exchanged = ::renameat2(AT_FDCWD, (dir / name).c_str(), AT_FDCWD, (dir / other).c_str(),
                            RENAME_EXCHANGE) == 0;
  if (no_links && std::strcmp(c, "link") == 0) return EPERM;
  if (error != 0 && (call.empty() || call == c) && ++seen >= from) return error;
  return 0;
}
}  // namespace calls

class HostCommitFaults : public HostCommit {
 protected:
  void TearDown() override {
    set_commit_call_hook(nullptr);
    set_commit_read(nullptr);
    set_commit_fstat(nullptr);
    set_commit_sync(nullptr);
    calls::reset();
    HostCommit::TearDown();
  }
  void fail_reads_of(const std::string& part, int error, bool fstat) {
    read_fault::part = part;
    read_fault::error = error;
    if (fstat) {
      set_commit_fstat(read_fault::failing_fstat);
    } else {
      set_commit_read(read_fault::failing_read);
    }
  }
  void fail_looks_at(const std::string& prefix, int error) {
    look_fault::prefix = prefix;
    look_fault::error = error;
    set_commit_stat(look_fault::failing_stat);
  }
  void clear() {
    for (const auto& f : fs::directory_iterator(dir_)) fs::remove_all(f.path());
    take_notes();
  }
  // A commit of A (3 variables) and B (5 variables), all of value 2: its error, empty for none.
  std::string commit_new() {
    table_writer a, b;
    make("a", 3, 2, a);
    make("b", 5, 2, b);
    return commit_together({&a, &b}, &notes_).text();
  }
  // The tree without the temporaries a cut run left, which any sweep may take: the journal, the
  // backups and the data sets.
  std::vector<std::string> kept_tree() const {
    std::vector<std::string> out;
    for (const auto& n : tree())
      if (n.find("/.") == std::string::npos || n.ends_with(".old")) out.push_back(n);
    return out;
  }
  std::vector<std::string> data_set_files() const {
    return {"a.csv", "a.meta.csv", "b.csv", "b.meta.csv"};
  }
  // A and B as they were before the cut commit, once a run can roll it back, and nothing else.
  void expect_rolled_back() {
    EXPECT_EQ(contents("a"), "2 x 1");
    EXPECT_EQ(contents("b"), "4 x 1");
    sweep();
    EXPECT_EQ(files(), data_set_files());
  }
  // A and B, and a commit of them cut before B's CSV file, with links failing where `copies`:
  // what it kept, its notes taken and the log's memory of them forgotten.
  std::vector<std::string> cut_after_a(bool copies) {
    clear();
    write_set("a", 2, 1);
    write_set("b", 4, 1);
    calls::reset();
    calls::no_links = copies;
    set_commit_call_hook(calls::hook);
    cut_commit(3, false);
    set_commit_call_hook(nullptr);
    take_notes();
    // What a run says once, each case says afresh.
    log_ = directory_log();
    return kept_tree();
  }
  std::string bytes_of_all() const {
    std::string all;
    for (const auto& f : data_set_files()) all += f + ":" + read_text_file(dir_ / f) + "|";
    return all;
  }
};

// A commit that replaced A and was cut before B's CSV file: with the look at the journal failing,
// the sweep removes nothing, a reader and a writer stop with the reason, and every file stays; once
// the look works, the commit is rolled back, A and B wholly as they were.
TEST_F(HostCommitFaults, JournalThatCannotBeLookedAtHoldsEveryFileUntilItCan) {
  for (const int error : {EIO, EACCES, ENOMEM}) {
    SCOPED_TRACE(std::strerror(error));
    clear();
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
    expect_rolled_back();
  }
}

// A data set's name that cannot be opened and cannot be looked at either is no missing data set:
// the reader says the look's reason.
TEST_F(HostCommitFaults, ReaderOfANameThatCannotBeLookedAtSaysWhy) {
  EXPECT_EQ(contents("c"), "data set C does not exist (" + (dir_ / "c.csv").string() + ")");
  fail_looks_at("c.csv", EIO);
  EXPECT_EQ(contents("c"), "data set C cannot be read: " + (dir_ / "c.csv").string() +
                               " cannot be opened: " + std::strerror(EIO));
}

// The same commit, with the look at one of its files or backups failing as a run rolls it back:
// nothing is touched and the readers of its data sets stop with the reason, a writer too; once
// the look works, A and B are wholly as they were.
TEST_F(HostCommitFaults, RollBackThatCannotLookAtAFileOrBackupTouchesNothing) {
  const char* names[] = {"a.csv", "a.meta.csv", "b.csv", ".a.csv.zhost-", ".b.meta.csv.zhost-"};
  for (const char* name : names)
    for (const int error : {EIO, EACCES}) {
      SCOPED_TRACE(std::string(name) + ", " + std::strerror(error));
      clear();
      write_set("a", 2, 1);
      write_set("b", 4, 1);
      cut_commit(3, false);
      const std::vector<std::string> cut = kept_tree();
      fail_looks_at(name, error);
      const std::string b = contents("b");
      EXPECT_NE(b.find("data set B cannot be read: an unfinished commit of an earlier run cannot "
                       "be rolled back (cannot look at "),
                std::string::npos)
          << b;
      EXPECT_NE(b.find(std::string(": ") + std::strerror(error) + ")"), std::string::npos) << b;
      table_writer c;
      make("c", 1, 5, c);
      EXPECT_NE(c.commit().text().find("an unfinished commit of an earlier run cannot be rolled "
                                       "back (cannot look at "),
                std::string::npos);
      c.discard();
      sweep();
      EXPECT_EQ(kept_tree(), cut);
      const std::vector<std::string> said = take_notes();
      ASSERT_EQ(said.size(), 1u);
      EXPECT_NE(said[0].find("; until it can be, the data sets it names cannot be read and no step "
                             "can write to the data directory."),
                std::string::npos);
      set_commit_stat(nullptr);
      expect_rolled_back();
    }
}

// The same commit, with a read of what its journal, one of its files or a copied backup holds
// failing as a run rolls it back (EIO, EISDIR), or the fstat of what it opened to read: nothing
// is touched, a reader and a writer of its
// data sets stop with the reason, and once the fault is gone, A and B are wholly as they were.
TEST_F(HostCommitFaults, RollBackWhoseReadsFailTouchesNothing) {
  const std::string journal = (dir_ / ".zhost-journal").string();
  const std::string cannot = "an unfinished commit of an earlier run cannot be rolled back (";
  const struct {
    const char* what;
    bool copies;       // links fail: the backups are copies, compared by their bytes
    std::string part;  // of the path whose read fails
    std::string reason, warned;
  } cases[] = {
      {"journal", false, "/.zhost-journal", cannot + "cannot read " + journal + ": ",
       "no data set of the directory can be read"},
      {"made file", false, "/a.csv", cannot + "cannot read a.csv: ", "the data sets it names"},
      {"copied backup", true, "/.b.csv.zhost-", cannot + "cannot read ", "the data sets it names"},
      {"file beside its copy", true, "/b.meta.csv", cannot + "cannot read b.meta.csv: ",
       "the data sets it names"},
  };
  for (const auto& c : cases)
    for (const auto& [fstat, error] : {std::pair{false, EIO}, {false, EISDIR}, {true, EIO}}) {
      SCOPED_TRACE(std::string(c.what) + (fstat ? ", fstat: " : ", read: ") + std::strerror(error));
      const std::vector<std::string> cut = cut_after_a(c.copies);
      fail_reads_of(c.part, error, fstat);
      const std::string b = contents("b");
      EXPECT_EQ(b.rfind("data set B cannot be read: " + c.reason, 0), 0u) << b;
      EXPECT_NE(b.find(std::string(": ") + std::strerror(error) + ")"), std::string::npos) << b;
      table_writer w;
      make("c", 1, 5, w);
      EXPECT_EQ(w.commit().text().rfind(c.reason, 0), 0u);
      w.discard();
      sweep();
      EXPECT_EQ(kept_tree(), cut);
      const std::vector<std::string> said = take_notes();
      ASSERT_EQ(said.size(), 1u);
      EXPECT_NE(said[0].find("; until it can be, " + c.warned), std::string::npos) << said[0];
      set_commit_read(nullptr);
      set_commit_fstat(nullptr);
      expect_rolled_back();
    }
}

// The same commit, with the name of one of its files exchanged for another user's pipe or
// directory, or renamed away, right after a roll-back looked at it, before it is read: the
// roll-back touches nothing and says why. Once the other user puts the name back, A and B roll
// back wholly. A journal exchanged so is no journal: nothing is touched, and no pipe is waited
// on.
TEST_F(HostCommitFaults, RollBackOfANameExchangedBeforeItsReadTouchesNothing) {
  const std::string exchanged =
      ": its name came to hold another file as it was read (another user or program put it "
      "there)); until it can be, the data sets it names cannot be read";
  const struct {
    const char* what;
    bool copies;
    std::string name;
    int at_look;  // the look after which the name is exchanged
    fs::file_type other;  // none: renamed away
    std::string warned;
  } cases[] = {
      {"made file for a pipe", false, "a.csv", 1, fs::file_type::fifo,
       "cannot read a.csv" + exchanged},
      {"made file for a directory", false, "a.meta.csv", 1, fs::file_type::directory,
       "cannot read a.meta.csv" + exchanged},
      {"made file taken away", false, "a.csv", 1, fs::file_type::none,
       "cannot read a.csv" + exchanged},
      // Looked at once for what the commit made, then as it is compared with its copy.
      {"file beside its copy for a pipe", true, "b.csv", 2, fs::file_type::fifo,
       "cannot read b.csv" + exchanged},
      {"journal for a pipe", false, ".zhost-journal", 1, fs::file_type::fifo,
       (dir_ / ".zhost-journal").string() + " is not a regular file; it is left as it stands"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<std::string> cut = cut_after_a(c.copies);
    if (c.other == fs::file_type::fifo) {
      ASSERT_EQ(::mkfifo((dir_ / "x").c_str(), 0666), 0);
    } else if (c.other == fs::file_type::directory) {
      fs::create_directory(dir_ / "x");
    }
    read_fault::take_away = c.other == fs::file_type::none;
    read_fault::name = c.name;
    read_fault::other = "x";
    read_fault::looks = 0;
    read_fault::at_look = c.at_look;
    read_fault::exchanged = false;
    set_commit_stat(read_fault::exchanging_look);
    static_cast<void>(contents("b"));
    set_commit_stat(nullptr);
    ASSERT_TRUE(read_fault::exchanged);
    const std::vector<std::string> said = take_notes();
    ASSERT_FALSE(said.empty());
    EXPECT_NE(said[0].find(c.warned), std::string::npos) << said[0];
    ASSERT_EQ(::renameat2(AT_FDCWD, (dir_ / (read_fault::take_away ? "x" : c.name)).c_str(),
                          AT_FDCWD, (dir_ / (read_fault::take_away ? c.name : "x")).c_str(),
                          read_fault::take_away ? 0 : RENAME_EXCHANGE),
              0);
    fs::remove(dir_ / "x");
    EXPECT_EQ(kept_tree(), cut);
    expect_rolled_back();
  }
}

// A copy that stands in for a backup and cannot be read stops the commit before its journal, with
// the reason; nothing of it is left, A and B as they were.
TEST_F(HostCommitFaults, CopyThatCannotBeReadStopsTheCommit) {
  write_set("a", 2, 1);
  write_set("b", 4, 1);
  const std::string before = bytes_of_all();
  calls::no_links = true;
  set_commit_call_hook(calls::hook);
  for (const bool fstat : {false, true}) {
    SCOPED_TRACE(fstat ? "fstat" : "read");
    fail_reads_of("/b.meta.csv", EIO, fstat);
    EXPECT_EQ(commit_new(), "cannot keep " + (dir_ / "b.meta.csv").string() +
                                " until the commit: " + std::strerror(EIO));
    set_commit_read(nullptr);
    set_commit_fstat(nullptr);
    EXPECT_EQ(bytes_of_all(), before);
    EXPECT_EQ(tree(), data_set_files());
  }
}

// Where links cannot be made, a copy stands in for each backup. Another user exchanges a.csv with
// their named pipe, their directory or their file of other bytes, at one call of the commit before
// its check of the names (from its look at a.csv on), or at two (once before the copy, once after
// the rename, which has the undo put the backup back): the backup is never what the pipe gave nor
// their file, and a data set said to be as it was, or to hold what it held before, holds exactly
// its bytes before the step; A and B end wholly old or wholly new. A is this user's, or, where the
// tests run privileged, another user's.
TEST_F(HostCommitFaults, CopyStandingInForABackupIsOfTheFileTheLookFound) {
  constexpr int kCallsBeforeTheCheck = 8;  // four links, four renames
  enum class kind { pipe, directory, file };
  // Nothing here is about the disk: the syncs would only take time.
  set_commit_sync([](int) { return 0; });
  for (const bool theirs : {false, true})
    for (const kind k : {kind::pipe, kind::directory, kind::file})
      // Their file put there before the commit looked at a.csv (before its second call) is what
      // a.csv held then, and what an undo puts back: exchanged from that look on.
      for (int at = k != kind::file ? 1 : 2; at <= kCallsBeforeTheCheck; ++at)
        for (int second = at; second <= kCallsBeforeTheCheck; ++second) {
          if (theirs && ::geteuid() != 0) continue;
          SCOPED_TRACE(std::string(theirs ? "another user's A, " : "") +
                       (k == kind::pipe ? "pipe" : k == kind::directory ? "directory" : "file") +
                       " exchanged at call " + std::to_string(at) +
                       (second > at ? " and " + std::to_string(second) : std::string()));
          clear();
          write_set("a", 2, 1);
          write_set("b", 4, 1);
          for (const char* f : {"a.csv", "a.meta.csv"}) {
            if (theirs) {
              ASSERT_EQ(::chown((dir_ / f).c_str(), 65534, 65534), 0);
            }
          }
          const std::string before = bytes_of_all();
          if (k == kind::pipe) {
            ASSERT_EQ(::mkfifo((dir_ / "x").c_str(), 0666), 0);
          }
          if (k == kind::directory) fs::create_directory(dir_ / "x");
          if (k == kind::file) write("x", "c0\n9\n");
          calls::reset();
          calls::no_links = true;
          calls::dir = dir_;
          calls::name = "a.csv";
          calls::other = "x";
          calls::exchange_at = at;
          calls::exchange_again_at = second > at ? second : 0;
          set_commit_call_hook(calls::hook);
          const std::string error = commit_new();
          set_commit_call_hook(nullptr);
          // What the exchanges left at a.csv taken back, as the other user might.
          const fs::file_status at_a = fs::symlink_status(dir_ / "a.csv");
          if (fs::is_fifo(at_a) || fs::is_directory(at_a) ||
              read_text_file(dir_ / "a.csv") == "c0\n9\n") {
            ASSERT_EQ(::renameat2(AT_FDCWD, (dir_ / "a.csv").c_str(), AT_FDCWD,
                                  (dir_ / "x").c_str(), RENAME_EXCHANGE),
                      0);
          }
          static_cast<void>(contents("b"));
          if (error.find("is as it was") != std::string::npos ||
              error.find("holds what it held before") != std::string::npos) {
            EXPECT_EQ(bytes_of_all(), before) << error;
          }
          EXPECT_NE(read_text_file(dir_ / "a.csv"), "") << error;
          EXPECT_EQ(error.empty(), contents("a") == "3 x 2") << error;
          EXPECT_EQ(contents("a") == "3 x 2", contents("b") == "5 x 2") << error;
          EXPECT_EQ(contents("a") == "2 x 1", contents("b") == "4 x 1") << error;
        }
}

// A copy made where links fail is kept as the backup: a commit cut after its renames of A is
// rolled back to A's very bytes, with its permissions.
TEST_F(HostCommitFaults, CopiedBackupsRollACutCommitBack) {
  write_set("a", 2, 1);
  write_set("b", 4, 1);
  fs::permissions(dir_ / "a.csv", fs::perms(0640));
  const std::string before = bytes_of_all();
  calls::no_links = true;
  set_commit_call_hook(calls::hook);
  cut_commit(3, false);
  set_commit_call_hook(nullptr);
  EXPECT_EQ(contents("b"), "4 x 1");
  EXPECT_EQ(bytes_of_all(), before);
  EXPECT_EQ(fs::status(dir_ / "a.csv").permissions(), fs::perms(0640));
}

// Another user's A, which cannot be linked, kept as copies; its CSV name exchanged right after
// the step's file was renamed to it: the undo puts the copies back and says they are now this
// user's, with the bytes and permissions A had.
TEST_F(HostCommitFaults, UndoThatPutsBackCopiesOfAnotherUsersFileSaysSo) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs a second user";
  write_set("a", 2, 1);
  write_set("b", 4, 1);
  for (const char* f : {"a.csv", "a.meta.csv"})
    ASSERT_EQ(::chown((dir_ / f).c_str(), 65534, 65534), 0);
  fs::permissions(dir_ / "a.csv", fs::perms(0640));
  write("x", "c0\n9\n");
  const std::string before = bytes_of_all();
  calls::no_links = true;
  calls::dir = dir_;
  calls::name = "a.csv";
  calls::other = "x";
  calls::exchange_at = 7;  // four links, the renames of a.meta.csv and a.csv, then this
  set_commit_call_hook(calls::hook);
  EXPECT_EQ(commit_new(),
            "cannot replace a.csv: the name was exchanged for something else as this step's file "
            "was renamed to it (another user or program put it there); every data set of the "
            "step holds what it held before, a.meta.csv, a.csv as copies of another user's files, "
            "now this user's");
  set_commit_call_hook(nullptr);
  EXPECT_TRUE(calls::exchanged);
  EXPECT_EQ(bytes_of_all(), before);
  EXPECT_EQ(fs::status(dir_ / "a.csv").permissions(), fs::perms(0640));
  struct stat st{};
  ASSERT_EQ(::stat((dir_ / "a.csv").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
}

// Memory that runs out at any request of a commit, once: the process goes on (no request ends it,
// as one in a clean-up that may not throw would), the commit is made or fails, and A and B are
// wholly old or wholly new as a reader finds them, both alike.
TEST_F(HostCommitFaults, MemoryShortAtAnyRequestOfACommitLeavesEachDataSetWhole) {
  if (!new_can_fail()) GTEST_SKIP() << "operator new is the sanitizers' own";
  for (int n = 1;; ++n) {
    SCOPED_TRACE("request " + std::to_string(n));
    clear();
    write_set("a", 2, 1);
    write_set("b", 4, 1);
    const pid_t child = ::fork();
    if (child == 0) {
      table_writer a, b;
      make("a", 3, 2, a);
      make("b", 5, 2, b);
      int code = 0;
      fail_new_once_at(n);
      try {
        code = commit_together({&a, &b}) ? 0 : 1;
      } catch (const std::bad_alloc&) {
        code = 2;
      }
      stop_failing_new();
      ::_exit(new_failed_once() ? code : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    const int code = WEXITSTATUS(status);
    ASSERT_LE(code, 3);
    const std::string a = contents("a"), b = contents("b");
    EXPECT_TRUE((a == "2 x 1" && b == "4 x 1") || (a == "3 x 2" && b == "5 x 2")) << a << b;
    if (code == 0 || code == 3) {
      EXPECT_EQ(a, "3 x 2");
    }
    sweep();
    EXPECT_EQ(files(), data_set_files());
    if (code == 3) break;
  }
}

// Every removal of a commit refused (a file system turned read-only right after the renames, an
// I/O error): the step succeeds and says the journal is left for the next run to finish the
// commit, and the next run does so, A and B as the step wrote them, nothing left behind. A run
// cut right after the journal was marked done is finished alike.
TEST_F(HostCommitFaults, FinishedCommitWhoseRemovalsFailIsFinishedByTheNextRun) {
  const std::string journal = (dir_ / ".zhost-journal").string();
  for (const int error : {EROFS, EIO, EACCES}) {
    SCOPED_TRACE(std::strerror(error));
    clear();
    write_set("a", 2, 1);
    write_set("b", 4, 1);
    calls::reset();
    calls::call = "unlink";
    calls::error = error;
    set_commit_call_hook(calls::hook);
    EXPECT_EQ(commit_new(), "");
    set_commit_call_hook(nullptr);
    EXPECT_EQ(take_notes(), std::vector<std::string>{
                                "WARNING: The journal " + journal + " could not be removed (" +
                                std::strerror(error) + "); it is left, and the next run that reads "
                                "or writes the data directory finishes the commit and removes it. "
                                "A, B read as this step wrote them."});
    EXPECT_EQ(contents("a"), "3 x 2");
    EXPECT_EQ(take_notes(), std::vector<std::string>{
                                "NOTE: A commit of an earlier run had made every rename, but its "
                                "journal stayed: A, B are as that commit made them, and the "
                                "journal is removed."});
    EXPECT_EQ(contents("b"), "5 x 2");
    EXPECT_EQ(tree(), data_set_files());
  }
  // Cut at the journal's removal, the first call after its mark.
  clear();
  write_set("a", 2, 1);
  write_set("b", 4, 1);
  const pid_t child = ::fork();
  if (child == 0) {
    calls::call = "unlink";
    calls::error = EIO;
    set_commit_call_hook([](const char* c) -> int {
      if (calls::hook(c) != 0) ::_exit(9);
      return 0;
    });
    static_cast<void>(commit_new());
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9);
  EXPECT_EQ(contents("a"), "3 x 2");
  EXPECT_EQ(contents("b"), "5 x 2");
  sweep();
  EXPECT_EQ(files(), data_set_files());
}

// Two faults: the mark fails, and then the removals of the undo. Each WARNING and ERROR left is
// true: the step fails with every data set as it was, the journal left says the next run
// finishes the roll-back, and the next run leaves A and B as they were. A journal that ends in
// a line of its own after the mark is no finished commit's: it is rolled back; nor is a mark alone.
TEST_F(HostCommitFaults, EveryWordLeftAfterTwoFaultsIsTrue) {
  const std::string journal = (dir_ / ".zhost-journal").string();
  for (const bool removals_fail : {false, true}) {
    SCOPED_TRACE(removals_fail ? "removals refused too" : "the mark alone");
    clear();
    write_set("a", 2, 1);
    write_set("b", 4, 1);
    fault::calls = 0;
    fault::fail_at = 5;  // after the four renames of A and B: the mark
    fault::die = fault::die_after = false;
    set_commit_rename(fault::failing_rename);
    calls::reset();
    calls::call = "unlink";
    calls::error = removals_fail ? EROFS : 0;
    set_commit_call_hook(calls::hook);
    EXPECT_EQ(commit_new(), std::string("cannot mark the commit journal done (") +
                                std::strerror(EIO) + "); every data set of the step is as it was");
    set_commit_call_hook(nullptr);
    set_commit_rename(nullptr);
    const std::vector<std::string> said = take_notes();
    if (removals_fail) {
      EXPECT_EQ(said, std::vector<std::string>{
                          "WARNING: The journal " + journal + " could not be removed (" +
                          std::strerror(EROFS) + "); it is left, and the next run that reads or "
                          "writes the data directory finishes the roll-back and removes it. A, B "
                          "read as they were before this step."});
    } else {
      EXPECT_TRUE(said.empty());
    }
    EXPECT_EQ(contents("a"), "2 x 1");
    EXPECT_EQ(contents("b"), "4 x 1");
    sweep();
    EXPECT_EQ(files(), data_set_files());
  }
  // A journal marked done, then written on: the mark is no longer its last line.
  write_set("b", 4, 1);
  cut_commit(3, false);
  {
    std::string text = read_text_file(dir_ / ".zhost-journal");
    const size_t first = text.find('\n') + 1;
    text = text.substr(0, first) + "done\n" + text.substr(first);
    write_text_file(dir_ / ".zhost-journal", text);
  }
  EXPECT_EQ(contents("b"), "4 x 1");
  EXPECT_EQ(contents("a"), "2 x 1");
  // A mark alone is no commit's: the journal holds no line.
  take_notes();
  write(".zhost-journal", "done\n");
  EXPECT_EQ(contents("a"), "2 x 1");
  EXPECT_EQ(take_notes(), std::vector<std::string>{
                              "WARNING: The journal " + journal + " of an unfinished commit of an "
                              "earlier run holds no line; nothing is rolled back."});
  EXPECT_FALSE(fs::exists(dir_ / ".zhost-journal"));
}

}  // namespace
