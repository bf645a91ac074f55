// What later runs do inside the private directories of steps: the roll-back, the search for
// backups and the sweep take each through its descriptor, so that nothing outside the data
// directory is touched whatever another user exchanges; temporaries are made through it too; a
// journal whose backups are gone is settled; and a roll-back cut or failed at any of its calls
// leaves every data set whole. The part that needs a second user runs only as root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "host/commit.h"
#include "host/roll_back.h"
#include "host/table.h"
#include "tests/host/commit_fixture.h"

namespace {

using namespace zoq::host;
using namespace zoq::host::testing;
namespace fs = std::filesystem;

constexpr uid_t kOtherUser = 65534;  // nobody

// The roll-back's calls that change a directory, counted; the one numbered `at` ends the process
// (`die`) or fails with EIO.
namespace cut {
inline int calls = 0, at = 0;
inline bool die = false;
inline int hook(const char*) {
  if (++calls != at) return 0;
  if (die) ::_exit(9);
  return EIO;
}
}  // namespace cut

class HostPrivateDirectory : public HostCommit {
 protected:
  void TearDown() override {
    set_commit_call_hook(nullptr);
    for (const fs::path& p : extra_) fs::remove_all(p);
    HostCommit::TearDown();
  }
  // A directory beside the data directory, removed after the test.
  fs::path beside(const std::string& name) {
    extra_.push_back(dir_.string() + "-" + name);
    fs::remove_all(extra_.back());
    fs::create_directories(extra_.back());
    return extra_.back();
  }
  std::vector<std::string> private_dirs() const {
    std::vector<std::string> out;
    for (const auto& f : files())
      if (f.rfind(".zhost-step-", 0) == 0) out.push_back(f);
    return out;
  }
  std::vector<fs::path> extra_;
};

// Another user exchanges, in a loop, the name of a stale private directory of this user's in a
// directory both may write (no sticky bit) with a link to the private directory of a commit of
// this user's that was cut in another data directory. Sweeps of the shared directory touch
// nothing of the other one: the cut commit's backups stay, and its roll-back makes A and B
// wholly as they were.
TEST_F(HostPrivateDirectory, SweepOfASharedDirectoryNeverFollowsAnExchangedLink) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs a second user";
  reachable_when_privileged(dir_);
  write_set("a", 2, 1);
  write_set("b", 2, 1);
  cut_commit(3, false);  // A is new, B as it was; the journal and the backups are in dir_
  const std::vector<std::string> cut_tree = tree();
  const std::vector<std::string> cut_dirs = private_dirs();
  ASSERT_EQ(cut_dirs.size(), 2u);
  const fs::path shared = beside("shared");
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(shared, fs::perms::all);  // others may rename what stands there
  const fs::path stale = shared / ".zhost-step-999-abcdef", link = shared / "lnk";
  fs::create_symlink(dir_ / cut_dirs[0], link);
  ASSERT_EQ(::lchown(link.c_str(), kOtherUser, kOtherUser), 0);
  const pid_t other = ::fork();
  if (other == 0) {
    if (::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0) ::_exit(100);
    for (;;) ::renameat2(AT_FDCWD, stale.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
  }
  ASSERT_GT(other, 0);
  const auto real_dir = [](const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() == fs::file_type::directory;
  };
  for (int round = 0; round < 3000; ++round) {
    // The stale directory, made again once a sweep has taken it: made aside, then renamed to
    // whichever of the two names the link does not hold, never written through the link.
    if (!real_dir(stale) && !real_dir(link)) {
      const fs::path prep = shared / "prep";
      fs::create_directory(prep);
      fs::permissions(prep, fs::perms::owner_all);
      write_text_file(prep / ".p.csv.zhost-999-qwerty", "t\n");
      if (::rename(prep.c_str(), stale.c_str()) != 0) ::rename(prep.c_str(), link.c_str());
    }
    sweep_stale_temporaries(shared, fs::file_time_type::clock::now() + std::chrono::seconds(1));
  }
  ::kill(other, SIGKILL);
  int status = 0;
  ::waitpid(other, &status, 0);
  EXPECT_EQ(tree(), cut_tree);
  EXPECT_EQ(contents("a"), "2 x 1");
  EXPECT_EQ(contents("b"), "2 x 1");
  EXPECT_EQ(take_notes(), std::vector<std::string>{"NOTE: An unfinished commit of an earlier run "
                                                   "was rolled back: A, B are as they were before "
                                                   "it."});
  sweep();
  EXPECT_EQ(files(), (std::vector<std::string>{"a.csv", "a.meta.csv", "b.csv", "b.meta.csv"}));
}

// A writer's private directory moved away, and a link to another directory put at its name (as
// another user may do in a directory without the sticky bit): the sidecar's and the journal's
// temporaries are still made in the writer's own directory, and nothing is made where the link
// leads.
TEST_F(HostPrivateDirectory, TemporariesAreMadeInTheirOwnDirectoryWhateverItsNameLeadsTo) {
  write_set("a", 2, 1);
  const fs::path elsewhere = beside("elsewhere");
  std::vector<variable_info> vars(3);
  for (int j = 0; j < 3; ++j) vars[j].name = "c" + std::to_string(j);
  table_writer w;
  ASSERT_EQ(w.begin(dir_, "a", vars).text(), "");
  ASSERT_EQ(w.write_row(std::vector<double>(3, 2), {}).text(), "");
  const std::vector<std::string> own = private_dirs();
  ASSERT_EQ(own.size(), 1u);
  fs::rename(dir_ / own[0], dir_ / "moved");
  fs::create_symlink(elsewhere, dir_ / own[0]);
  EXPECT_EQ(w.finish().text(), "");
  EXPECT_EQ(w.commit().text(), "");
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_EQ(contents("a"), "3 x 2");
  fs::remove(dir_ / own[0]);
  EXPECT_TRUE(fs::is_empty(dir_ / "moved"));
}

// A commit cut at its third rename (A new, B as it was), then its private directories gone: A
// cannot be restored, which is said with what its files now are, the journal goes, and later
// steps write. And a commit whose journal cannot be removed succeeds and says so; the next run
// finishes it.
TEST_F(HostPrivateDirectory, JournalWhoseBackupsAreGoneIsSettled) {
  write_set("a", 2, 1);
  write_set("b", 2, 1);
  cut_commit(2, false);  // a.meta.csv is the commit's, a.csv as it was
  for (const auto& d : private_dirs()) fs::remove_all(dir_ / d);
  const std::string journal = (dir_ / ".zhost-journal").string();
  EXPECT_EQ(contents("b"), "2 x 1");
  const std::vector<std::string> notes = take_notes();
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_EQ(notes[0].rfind("WARNING: Line 1 of " + journal + " names .zhost-step-", 0), 0u);
  EXPECT_NE(notes[0].find("as the backup of a.meta.csv, but no regular file stands there; "
                          "a.meta.csv cannot be restored."),
            std::string::npos);
  EXPECT_EQ(notes[2],
            "WARNING: The data set A cannot be restored to what it was before an unfinished "
            "commit of an earlier run: backups that commit kept of it are gone. A is left as it "
            "stands: readers get a.meta.csv as that commit made it and a.csv as it was before it.");
  EXPECT_EQ(notes[1], "NOTE: An unfinished commit of an earlier run was rolled back: B is as it "
                      "was before it.");
  EXPECT_FALSE(fs::exists(journal));
  write_set("c", 1, 3);
  EXPECT_EQ(contents("c"), "1 x 3");

  cut::calls = 0;
  cut::at = 1;  // the commit's first unlink: its journal's removal
  cut::die = false;
  const auto cut_unlink = [](const char* call) {
    return std::strcmp(call, "unlink") == 0 ? cut::hook(call) : 0;
  };
  // The WARNING of a journal left where its removal fails, and what the next run `finishes`.
  const auto left = [&journal](const std::string& finishes, const std::string& readers_get) {
    return std::vector<std::string>{"WARNING: The journal " + journal + " could not be removed (" +
                                    std::strerror(EIO) + "); it is left, and the next run that "
                                    "reads or writes the data directory finishes the " + finishes +
                                    " and removes it. " + readers_get};
  };
  set_commit_call_hook(cut_unlink);
  {
    table_writer a, b;
    make("a", 3, 4, a);
    make("b", 5, 4, b);
    EXPECT_EQ(commit_together({&a, &b}, &notes_).text(), "");
  }
  set_commit_call_hook(nullptr);
  EXPECT_EQ(take_notes(), left("commit", "A, B read as this step wrote them."));
  EXPECT_TRUE(fs::exists(journal));
  EXPECT_EQ(contents("a"), "3 x 4");
  EXPECT_EQ(take_notes(), std::vector<std::string>{
                              "NOTE: A commit of an earlier run had made every rename, but its "
                              "journal stayed: A, B are as that commit made them, and the journal "
                              "is removed."});
  EXPECT_EQ(contents("b"), "5 x 4");
  EXPECT_FALSE(fs::exists(journal));

  // A commit undone after a failed rename whose journal cannot be removed: its ERROR, and the
  // WARNING that says what is left; the next run finishes the roll-back.
  cut::calls = 0;
  fault::calls = 0;
  fault::fail_at = 3;  // b.meta.csv
  fault::die = fault::die_after = false;
  set_commit_rename(fault::failing_rename);
  set_commit_call_hook(cut_unlink);
  {
    table_writer a, b;
    make("a", 7, 1, a);
    make("b", 7, 1, b);
    EXPECT_EQ(commit_together({&a, &b}, &notes_).text(),
              std::string("cannot replace b.meta.csv: ") + std::strerror(EIO));
  }
  set_commit_call_hook(nullptr);
  set_commit_rename(nullptr);
  EXPECT_EQ(take_notes(), left("roll-back", "A, B read as they were before this step."));
  EXPECT_TRUE(fs::exists(journal));
  EXPECT_EQ(contents("a"), "3 x 4");
  EXPECT_EQ(take_notes(), std::vector<std::string>{"NOTE: An unfinished commit of an earlier run "
                                                   "was rolled back: A, B are as they were before "
                                                   "it."});
  EXPECT_EQ(contents("b"), "5 x 4");
  EXPECT_FALSE(fs::exists(journal));
}

// The data directory's name led elsewhere while a run holds the directory open (another user
// who may write its parent exchanges it with an empty directory of theirs): the roll-back reads
// the journal of the directory it acts on, through its descriptor, and never takes the journal
// for none, which would leave A torn and remove the journal.
TEST_F(HostPrivateDirectory, RollBackReadsTheJournalOfTheDirectoryItActsOn) {
  write_set("a", 2, 1);
  write_set("b", 2, 1);
  cut_commit(2, false);  // a.meta.csv is the commit's, a.csv as it was
  const int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const fs::path away = beside("away");
  fs::remove(away);
  fs::rename(dir_, away);
  fs::create_directory(dir_);
  directory_notes notes;
  const recovery r = recover(dir_, fd, &notes);
  ::close(fd);
  fs::remove(dir_);
  fs::rename(away, dir_);
  EXPECT_EQ(r, recovery::rolled_back);
  EXPECT_FALSE(fs::exists(dir_ / ".zhost-journal"));
  EXPECT_EQ(contents("a"), "2 x 1");
  EXPECT_EQ(contents("b"), "2 x 1");
}

// The data directory's name exchanged by another user who may write its parent, with a
// directory of theirs holding another A, while a read rolls back a cut commit: the read takes A
// from the directory whose lock it holds and whose journal it rolled back, never theirs.
namespace exchange {
inline fs::path dir, away, theirs;
inline int hook(const char*) {
  if (!theirs.empty()) {
    fs::rename(dir, away);
    fs::rename(theirs, dir);
    theirs.clear();
  }
  return 0;
}
}  // namespace exchange

TEST_F(HostPrivateDirectory, ReadTakesTheDataSetFromTheDirectoryItRolledBack) {
  write_set("a", 4, 7);
  const fs::path theirs = beside("theirs");
  for (const char* f : {"a.csv", "a.meta.csv"}) fs::copy_file(dir_ / f, theirs / f);
  fs::remove_all(dir_);
  fs::create_directories(dir_);
  write_set("a", 2, 1);
  write_set("b", 2, 1);
  cut_commit(2, false);  // a.meta.csv is the commit's, a.csv as it was
  const fs::path away = beside("away");
  fs::remove(away);
  exchange::dir = dir_;
  exchange::away = away;
  exchange::theirs = theirs;
  set_commit_call_hook(exchange::hook);
  table t;
  const std::string read = load_table(dir_, "a", t, &notes_).text();
  set_commit_call_hook(nullptr);
  ASSERT_TRUE(exchange::theirs.empty());  // exchanged during the roll-back
  fs::remove_all(dir_);
  fs::rename(away, dir_);
  EXPECT_EQ(read, "");
  EXPECT_EQ(t.variables.size(), 2u);
  ASSERT_FALSE(t.numbers.empty());
  EXPECT_EQ(t.numbers[0][0], 1.0);
  EXPECT_FALSE(fs::exists(dir_ / ".zhost-journal"));
  EXPECT_EQ(contents("b"), "2 x 1");
}

// A roll-back of a commit cut before each of its renames, or after the last, itself ended, or
// failed, at each of its calls that change a directory in turn: every data set stays wholly as it
// was before the commit, and the next run (the one after a failure) settles the journal.
// A look at a name that fails for another reason than ENOENT does not say that nothing stands
// there. A commit that made A new is cut; the roll-back cannot look at a.csv (EIO). Taken for
// gone, the new a.csv stayed while A was said to be as before (no data set), and its sidecar went
// with the journal: a torn A. Now nothing is touched and B's readers stop until the look works;
// then A is gone whole, as before the commit, and B is put back.
namespace look_fault {
inline int failing_stat(int dir, const char* at, struct stat* st) {
  if (std::strcmp(at, "a.csv") == 0) {
    errno = EIO;
    return -1;
  }
  return ::fstatat(dir, at, st, AT_SYMLINK_NOFOLLOW);
}
}  // namespace look_fault

TEST_F(HostPrivateDirectory, ANameTheRollBackCannotLookAtIsNotTakenForNothing) {
  write_set("b", 4, 1);
  cut_commit(3, false);  // a.csv and a.meta.csv renamed into place, cut before b.csv
  set_commit_stat(look_fault::failing_stat);
  EXPECT_EQ(contents("b"), std::string("data set B cannot be read: an unfinished commit of an "
                                       "earlier run cannot be rolled back (cannot look at a.csv: ") +
                               std::strerror(EIO) + ")");
  EXPECT_TRUE(fs::exists(dir_ / "a.csv") && fs::exists(dir_ / "a.meta.csv"));
  set_commit_stat(nullptr);
  EXPECT_EQ(contents("b"), "4 x 1");
  EXPECT_FALSE(fs::exists(dir_ / "a.csv") || fs::exists(dir_ / "a.meta.csv"));
}

TEST_F(HostPrivateDirectory, RollBackCutOrFailedAtAnyCallLeavesEveryDataSetWhole) {
  const struct {
    int rename;
    bool after;
  } commit_cuts[] = {{1, false}, {2, false}, {3, false}, {4, false}, {4, true}};
  for (const auto& commit_cut : commit_cuts) {
    for (const bool die : {true, false}) {
      bool reached_end = false;
      for (int at = 1; !reached_end && at < 40; ++at) {
        SCOPED_TRACE("commit cut at rename " + std::to_string(commit_cut.rename) +
                     (commit_cut.after ? " (after it), roll-back " : ", roll-back ") +
                     (die ? "cut at call " : "failed at call ") + std::to_string(at));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        write_set("a", 2, 1);
        write_set("b", 4, 1);
        cut_commit(commit_cut.rename, commit_cut.after);
        cut::calls = 0;
        cut::at = at;
        cut::die = die;
        if (die) {
          const pid_t child = ::fork();
          if (child == 0) {
            set_commit_call_hook(cut::hook);
            ::_exit(contents("a") == "2 x 1" ? 0 : 1);
          }
          int status = 0;
          ASSERT_EQ(::waitpid(child, &status, 0), child);
          ASSERT_TRUE(WIFEXITED(status));
          reached_end = WEXITSTATUS(status) == 0;
          if (!reached_end) {
            ASSERT_EQ(WEXITSTATUS(status), 9);
          }
        } else {
          set_commit_call_hook(cut::hook);
          EXPECT_EQ(contents("a"), "2 x 1");
          EXPECT_EQ(contents("b"), "4 x 1");
          set_commit_call_hook(nullptr);
          reached_end = cut::calls < at;
        }
        EXPECT_EQ(contents("a"), "2 x 1");
        EXPECT_EQ(contents("b"), "4 x 1");
        sweep();
        EXPECT_EQ(files(),
                  (std::vector<std::string>{"a.csv", "a.meta.csv", "b.csv", "b.meta.csv"}));
        take_notes();
      }
      EXPECT_TRUE(reached_end);
    }
  }
}

}  // namespace
