// A commit whose temporary file another user of a shared data directory swaps for a link or a
// file of their own between the write and the rename.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <linux/fs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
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

// The names of the data directory that start with `prefix`, and the private directories of the
// step's writers.
std::vector<fs::path> entries_of(const fs::path& dir, const std::string& prefix) {
  std::vector<fs::path> out;
  for (const auto& f : fs::directory_iterator(dir))
    if (f.path().filename().string().rfind(prefix, 0) == 0) out.push_back(f.path());
  std::sort(out.begin(), out.end());
  return out;
}

// What another user of a directory they may write does at rename `at` of a commit: exchanges a
// data set's name `file` with their link `x.obj`, or the private directory that holds the
// temporary and the backup of `file` with their directory `x.dir`, which holds a link to their
// target at each of its names. The private directory they cannot enter, but in a directory
// without the sticky bit they can rename it.
namespace exchange {
fs::path dir, target;
std::string file;
bool private_dir = false;
int at = 0, calls = 0;
bool made = false;
bool exchanged(const fs::path& a, const fs::path& b) {
  return ::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
}
int rename(int from_dir, const char* from, int to_dir, const char* to) {
  if (++calls == at) {
    if (!private_dir) {
      made = exchanged(dir / file, dir / "x.obj");
    } else {
      for (const auto& p : entries_of(dir, ".zhost-step-"))
        if (!entries_of(p, "." + file + ".zhost-").empty()) {
          fs::create_directory(dir / "x.dir");
          for (const auto& f : fs::directory_iterator(p))
            fs::create_symlink(target, dir / "x.dir" / f.path().filename());
          made = exchanged(p, dir / "x.dir");
          break;
        }
    }
  }
  return ::renameat(from_dir, from, to_dir, to);
}
}  // namespace exchange

// A commit of A and B over older ones, with a data set's name or the private directory of each
// temporary and backup exchanged for another user's link or directory of links at each rename:
// every data set ends as it was or as the step wrote it, both its files alike, never a link; the
// step succeeds only where both are new, and the file the links lead to is untouched. The renames
// go from the private directory's descriptor, so its exchange changes nothing: the step succeeds
// and the other user's links are left as they were. An exchange of a data set's name after its
// rename is found, and the step fails with every data set as it was.
TEST_F(HostSwappedTemporary, AnExchangeAtAnyRenameNeverMakesAnotherUsersLinkTheDataSet) {
  int exchanged = 0;
  const std::vector<std::string> order = {"a.meta.csv", "a.csv", "b.meta.csv", "b.csv"};
  for (size_t which = 0; which < order.size(); ++which)
    for (const bool private_dir : {false, true})
      for (int at = 1; at <= 4; ++at) {
        const std::string& file = order[which];
        SCOPED_TRACE(file + (private_dir ? " private directory" : " name") + ", rename " +
                     std::to_string(at));
        for (const auto& f : fs::directory_iterator(dir_)) fs::remove_all(f.path());
        write_set("a", 2, 1);
        write_set("b", 4, 1);
        const auto before = std::vector<std::string>{
            read_text_file(dir_ / "a.csv"), read_text_file(dir_ / "a.meta.csv"),
            read_text_file(dir_ / "b.csv"), read_text_file(dir_ / "b.meta.csv")};
        write_text_file(private_file(), "the writer's private file\n");
        fs::permissions(private_file(), fs::perms::owner_read | fs::perms::owner_write);
        fs::create_symlink(private_file(), dir_ / "x.obj");
        exchange::dir = dir_;
        exchange::target = private_file();
        exchange::file = file;
        exchange::private_dir = private_dir;
        exchange::at = at;
        exchange::calls = 0;
        exchange::made = false;
        std::string error;
        {
          table_writer a, b;
          make("a", 3, 2, a);
          make("b", 5, 2, b);
          set_commit_rename(exchange::rename);
          error = commit_together({&a, &b}).text();
          set_commit_rename(nullptr);
        }
        exchanged += exchange::made;
        // A reader rolls back whatever the commit left.
        static_cast<void>(contents("a"));
        const std::vector<std::string> now = {
            read_text_file(dir_ / "a.csv"), read_text_file(dir_ / "a.meta.csv"),
            read_text_file(dir_ / "b.csv"), read_text_file(dir_ / "b.meta.csv")};
        for (const char* f : {"a.csv", "a.meta.csv", "b.csv", "b.meta.csv"}) {
          EXPECT_FALSE(fs::is_symlink(dir_ / f)) << f;
          EXPECT_TRUE(fs::is_regular_file(dir_ / f)) << f;
        }
        const bool a_new = now[0] == "c0,c1,c2\n2,2,2\n", b_new = now[2] == "c0,c1,c2,c3,c4\n2,2,2,2,2\n";
        EXPECT_TRUE(a_new ? now[1] != before[1] : now[0] == before[0] && now[1] == before[1]);
        EXPECT_TRUE(b_new ? now[3] != before[3] : now[2] == before[2] && now[3] == before[3]);
        EXPECT_EQ(error.empty(), a_new && b_new) << error;
        EXPECT_EQ(a_new, b_new);
        // Renamed before the exchange: the name holds the other user's link, found after the
        // renames; renamed after it, the step's file replaces the link.
        const bool found = exchange::made && !private_dir && static_cast<int>(which) + 1 < at;
        EXPECT_EQ(error.empty(), !found) << error;
        if (found) {
          EXPECT_EQ(error, "cannot replace " + file +
                               ": the name was exchanged for something else as this step's file "
                               "was renamed to it (another user or program put it there); every "
                               "data set of the step is as it was");
        }
        if (exchange::made && private_dir) {
          // The other user's directory, now at the private directory's name: only their links.
          for (const auto& p : entries_of(dir_, ".zhost-step-"))
            for (const auto& f : fs::directory_iterator(p)) {
              EXPECT_TRUE(fs::is_symlink(f.path())) << f.path();
              EXPECT_EQ(fs::read_symlink(f.path()), private_file());
            }
        }
        struct stat st{};
        ASSERT_EQ(::stat(private_file().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(read_text_file(private_file()), "the writer's private file\n");
        fs::remove(private_file());
      }
  // Where the file system cannot exchange names, there was nothing to find.
  if (exchanged == 0) GTEST_SKIP() << "no RENAME_EXCHANGE here";
}

// What the data directory holds at the first rename of a commit: its names, and each private
// directory's mode, owner and names.
namespace seen {
fs::path dir;
std::vector<std::string> names;
struct private_dir {
  std::string name;
  mode_t mode = 0;
  uid_t owner = 0;
  std::vector<std::string> names;
};
std::vector<private_dir> dirs;
std::string journal;
int rename(int from_dir, const char* from, int to_dir, const char* to) {
  if (names.empty()) {
    for (const auto& p : entries_of(dir, "")) {
      names.push_back(p.filename().string());
      struct stat st{};
      if (names.back().rfind(".zhost-step-", 0) != 0 || ::lstat(p.c_str(), &st) != 0) continue;
      dirs.push_back({names.back(), st.st_mode, st.st_uid, {}});
      for (const auto& f : entries_of(p, "")) dirs.back().names.push_back(f.filename().string());
    }
    journal = read_text_file(dir / ".zhost-journal");
  }
  return ::renameat(from_dir, from, to_dir, to);
}
}  // namespace seen

// Each writer's temporaries, and the backups of what its commit replaces, stand in a private
// directory of its own that no other user may enter, mode 0700 in a group's setgid directory and
// whatever the umask; beside the data sets there is nothing but the journal, which names each
// backup in its private directory. Once the step ends nothing of it is left.
TEST_F(HostSwappedTemporary, TemporariesAndBackupsLiveInAPrivateDirectoryNoOtherUserCanEnter) {
  write_set("a", 2, 1);
  write_set("b", 4, 1);
  fs::permissions(dir_, static_cast<fs::perms>(02777));
  const mode_t mask = ::umask(0);
  seen::dir = dir_;
  {
    table_writer a, b;
    make("a", 3, 2, a);
    make("b", 5, 2, b);
    set_commit_rename(seen::rename);
    EXPECT_EQ(commit_together({&a, &b}).text(), "");
    set_commit_rename(nullptr);
  }
  ::umask(mask);
  ASSERT_EQ(seen::dirs.size(), 2u);
  // The journal marked done waits in one of them for the renames.
  int marks = 0;
  for (auto& d : seen::dirs)
    marks += static_cast<int>(std::erase_if(d.names, [](const std::string& n) {
      return n.rfind(".journal.zhost-", 0) == 0;
    }));
  EXPECT_EQ(marks, 1);
  std::vector<std::string> beside = {".zhost-journal", "a.csv", "a.meta.csv", "b.csv",
                                     "b.meta.csv"};
  for (const auto& d : seen::dirs) beside.push_back(d.name);
  std::sort(beside.begin(), beside.end());
  EXPECT_EQ(seen::names, beside);
  std::vector<std::string> lines;
  for (size_t at = 0, end; (end = seen::journal.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(seen::journal.substr(at, end - at));
  ASSERT_EQ(lines.size(), 4u);
  for (const auto& d : seen::dirs) {
    SCOPED_TRACE(d.name);
    EXPECT_TRUE(S_ISDIR(d.mode));
    EXPECT_EQ(d.mode & 0777, 0700u);
    EXPECT_EQ(d.owner, ::geteuid());
    // One writer's two temporaries and their two backups.
    ASSERT_EQ(d.names.size(), 4u);
    const std::string set = d.names[0].substr(1, 1);
    for (const auto& n : d.names) {
      EXPECT_EQ(n.rfind("." + set + ".", 0), 0u) << n;
      if (!n.ends_with(".old")) continue;
      // Named by the journal's line of its file, in its private directory.
      const std::string file = n.substr(1, n.find(".zhost-") - 1);
      const std::string named = file + "\t" + d.name + "/" + n + "\t";
      EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                              [&](const std::string& l) { return l.rfind(named, 0) == 0; }))
          << n;
    }
  }
  EXPECT_EQ(tree(), (std::vector<std::string>{"a.csv", "a.meta.csv", "b.csv", "b.meta.csv"}));
  EXPECT_EQ(contents("a"), "3 x 2");
  EXPECT_EQ(contents("b"), "5 x 2");
}

}  // namespace
