// What a run makes of a commit journal that was damaged after its commit was cut short, and a
// commit whose memory runs out once its journal is gone.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "host/commit.h"
#include "host/table.h"
#include "tests/host/commit_fixture.h"
#include "tests/host/failing_new.h"
#include "tests/host/test_dir.h"

namespace {

using namespace zoq::host;
using zoq::host::testing::HostCommit;
using zoq::host::testing::read_text_file;
using zoq::host::testing::write_text_file;
namespace fs = std::filesystem;

class HostJournal : public HostCommit {
 protected:
  void TearDown() override {
    set_commit_sync(nullptr);
    fs::remove(outside());
    fs::remove_all(outside().string() + ".d");
    HostCommit::TearDown();
  }
  fs::path outside() const { return dir_.string() + "-outside.csv"; }
  // A and B of 2 and 4 variables, then a commit of A (3 variables) and B (5) over them, ended at its
  // rename `at` (after the last one when `at` is 5); the bytes of their files before and after.
  void cut_at(int at) {
    write_set("a", 2, 1);
    write_set("b", 4, 1);
    old_ = data_files();
    cut_commit(std::min(at, 4), at == 5);
    // What the commit made, as its temporaries (in its private directories) or at the data
    // sets' names.
    for (const auto& [name, bytes] : old_) {
      std::string made;
      for (const auto& f : fs::recursive_directory_iterator(dir_)) {
        const std::string n = f.path().filename().string();
        if ((n == name || n.rfind("." + name + ".zhost-", 0) == 0) && !n.ends_with(".old") &&
            read_text_file(f.path()) != bytes)
          made = read_text_file(f.path());
      }
      new_[name] = made;
    }
  }
  // The data sets' files by name.
  std::map<std::string, std::string> data_files() const {
    std::map<std::string, std::string> out;
    for (const char* f : {"a.csv", "a.meta.csv", "b.csv", "b.meta.csv"})
      if (fs::exists(dir_ / f)) out[f] = read_text_file(dir_ / f);
    return out;
  }
  // Every regular file's bytes, private directories' included, and whether it is hidden (its
  // name, or that of the directory it is in).
  std::multimap<std::string, bool> all_bytes() const {
    std::multimap<std::string, bool> out;
    for (const auto& f : fs::recursive_directory_iterator(dir_))
      if (f.is_regular_file() && !f.is_symlink())
        out.emplace(read_text_file(f.path()),
                    fs::relative(f.path(), dir_).string()[0] == '.' ||
                        f.path().filename().string()[0] == '.');
    return out;
  }
  std::map<std::string, std::string> old_, new_;
};

struct damage {
  std::string what;
  std::function<void(const fs::path& dir, const fs::path& elsewhere)> apply;
  bool proves = false;  // the journal still proves its whole commit
};

std::string line_field(const fs::path& dir, int field) {
  std::string line = read_text_file(dir / ".zhost-journal");
  line = line.substr(0, line.find('\n'));
  for (int k = 0; k < field; ++k) line = line.substr(line.find('\t') + 1);
  return line.substr(0, line.find('\t'));
}

void rewrite_journal(const fs::path& dir, const std::function<std::string(std::string)>& edit) {
  const fs::path j = dir / ".zhost-journal";
  write_text_file(j, edit(read_text_file(j)));
}

// The journal's lines edited as a list.
damage edit_lines(std::string what, std::function<void(std::vector<std::string>&)> edit,
                  bool proves = false) {
  return {std::move(what),
          [edit](const fs::path& d, const fs::path&) {
            rewrite_journal(d, [&](const std::string& t) {
              std::vector<std::string> lines;
              for (size_t at = 0, end; (end = t.find('\n', at)) != std::string::npos; at = end + 1)
                lines.push_back(t.substr(at, end - at + 1));
              edit(lines);
              std::string out;
              for (const auto& l : lines) out += l;
              return out;
            });
          },
          proves};
}

// Each line of the commit's journal of 4 lines (the sidecar and CSV file of A, then of B) written
// twice, written over each other line, swapped with the next, saying "-" for its backup, or
// naming its files in upper case.
std::vector<damage> line_damages() {
  std::vector<damage> out;
  for (size_t k = 0; k < 4; ++k) {
    const std::string line = "line " + std::to_string(k + 1);
    out.push_back(edit_lines(line + " written twice", [k](auto& l) { l.insert(l.begin() + k, l[k]); }));
    for (size_t m = 0; m < 4; ++m)
      if (m != k)
        out.push_back(edit_lines(line + " copied over line " + std::to_string(m + 1),
                                 [k, m](auto& l) { l[m] = l[k]; }));
    if (k < 3)
      out.push_back(edit_lines(line + " swapped with the next",
                               [k](auto& l) { std::swap(l[k], l[k + 1]); }, true));
    out.push_back(edit_lines(line + " saying - for its backup", [k](auto& l) {
      const size_t from = l[k].find('\t') + 1;
      l[k].replace(from, l[k].find('\t', from) - from, "-");
    }));
    out.push_back(edit_lines(line + " naming its files in upper case", [k](auto& l) {
      for (size_t c = 0; c < l[k].find('\t', l[k].find('\t') + 1); ++c)
        l[k][c] = static_cast<char>(std::toupper(static_cast<unsigned char>(l[k][c])));
    }));
  }
  return out;
}

// A commit of A and B over older ones is cut at each of its renames, and its journal is then
// damaged. Whatever the damage, a run that reads the directory and sweeps it leaves each file of
// A and B with the bytes it had before the commit or those the commit made, at its name and as a
// regular file; never says that a data set is as it was when it is not; warns of every data set
// that it leaves otherwise; and keeps every copy of a file as it was before the commit that the
// damage left, under a name that no sweep takes. A journal whose lines only changed places still
// rolls the whole commit back.
TEST_F(HostJournal, DamagedJournalRollsBackOnlyWhatItProvesAndKeepsEveryBackup) {
  std::vector<damage> cases = {
      {"cut in the middle of a line",
       [](const fs::path& d, const fs::path&) {
         rewrite_journal(d, [](std::string t) { return t.substr(0, t.size() / 2); });
       }},
      {"cut after its first line",
       [](const fs::path& d, const fs::path&) {
         rewrite_journal(d, [](std::string t) { return t.substr(0, t.find('\n') + 1); });
       }},
      {"a digit of the first line's digest changed",
       [](const fs::path& d, const fs::path&) {
         rewrite_journal(d, [](std::string t) { return t.replace(t.find('#') + 1, 1, "g"); });
       }},
      {"a letter of the first line's backup name changed",
       [](const fs::path& d, const fs::path&) {
         rewrite_journal(d, [](std::string t) {
           const size_t at = t.find('-', t.find(".zhost-") + 7) + 1;
           return t.replace(at, 1, t[at] == 'Q' ? "R" : "Q");
         });
       }},
      {"emptied",
       [](const fs::path& d, const fs::path&) { write_text_file(d / ".zhost-journal", ""); }},
      {"the first line's backup removed",
       [](const fs::path& d, const fs::path&) { fs::remove(d / line_field(d, 1)); }},
      {"a link to a file elsewhere at the first line's backup",
       [](const fs::path& d, const fs::path& elsewhere) {
         const fs::path backup = d / line_field(d, 1);
         fs::remove(backup);
         fs::create_symlink(elsewhere, backup);
       }},
  };
  // A second hidden backup of a file, which no line names: beside the one its line names, beside
  // a line that names one that is not there, or beside a line that names the stale one.
  const std::string stale = ".a.meta.csv.zhost-7-DDDDDD.old";
  const auto put_stale = [stale](const fs::path& d) {
    write_text_file(d / stale, "name,type,length,label,format\nSTALE,numeric,8,,\n");
  };
  cases.push_back({"a second hidden backup of the first line's file",
                   [put_stale](const fs::path& d, const fs::path&) { put_stale(d); }});
  cases.push_back({"the first line's backup moved to another hidden backup's name",
                   [](const fs::path& d, const fs::path&) {
                     fs::rename(d / line_field(d, 1), d / ".a.meta.csv.zhost-1-QQQQQQ.old");
                   }});
  // A private directory is only taken where it is this user's and no other may enter it: another
  // user could put a directory of theirs at its name.
  cases.push_back({"the first line's private directory moved away, a link to it at its name",
                   [](const fs::path& d, const fs::path& elsewhere) {
                     const std::string named = line_field(d, 1);
                     const fs::path in = d / named.substr(0, named.find('/')),
                                    away = elsewhere.string() + ".d";
                     fs::remove_all(away);
                     fs::rename(in, away);
                     fs::create_directory_symlink(away, in);
                   }});
  cases.push_back({"the first line naming a stale backup of its file",
                   [put_stale, stale](const fs::path& d, const fs::path&) {
                     put_stale(d);
                     const std::string named = line_field(d, 1);
                     rewrite_journal(d, [&](std::string t) {
                       return t.replace(t.find(named), named.size(), stale);
                     });
                   }});
  for (auto& c : line_damages()) cases.push_back(std::move(c));
  // What reaches the disk is not in question here, and waiting for it would take most of the time.
  set_commit_sync([](int) { return 0; });
  for (const auto& c : cases)
    for (int at = 1; at <= 5; ++at) {
      SCOPED_TRACE(c.what + ", cut at rename " + std::to_string(at));
      for (const auto& f : fs::directory_iterator(dir_)) fs::remove_all(f.path());
      write_text_file(outside(), "name,type,length,label,format\n");
      cut_at(at);
      c.apply(dir_, outside());
      // The copies of the files as they were that the damage left.
      std::set<std::string> old_copies;
      const auto before = all_bytes();
      for (const auto& [name, bytes] : old_)
        if (before.count(bytes)) old_copies.insert(bytes);
      directory_notes notes;
      table t;
      static_cast<void>(load_table(dir_, "a", t, &notes));
      sweep_stale_temporaries(dir_, fs::file_time_type::clock::now() + std::chrono::seconds(1),
                              &notes);
      const auto now = data_files();
      std::string said;
      for (const auto& n : notes) said += n.line + "\n";
      SCOPED_TRACE(said);
      for (const auto& [name, bytes] : old_) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(now.count(name));
        EXPECT_TRUE(now.at(name) == bytes || now.at(name) == new_[name]);
        EXPECT_FALSE(fs::is_symlink(dir_ / name));
      }
      for (const char* set : {"A", "B"}) {
        const std::string lower = set == std::string("A") ? "a" : "b";
        const bool as_before = now.at(lower + ".csv") == old_[lower + ".csv"] &&
                               now.at(lower + ".meta.csv") == old_[lower + ".meta.csv"];
        bool noted_as_before = false, warned = false;
        for (const auto& n : notes) {
          const std::string& l = n.line;
          if (l.rfind("NOTE: An unfinished commit of an earlier run was rolled back:", 0) == 0 &&
              (l.find(" " + std::string(set) + ",") != std::string::npos ||
               l.find(" " + std::string(set) + " ") != std::string::npos))
            noted_as_before = true;
          if (l.rfind("WARNING: ", 0) == 0 && l.find("data set " + std::string(set)) != std::string::npos)
            warned = true;
        }
        EXPECT_TRUE(as_before || !noted_as_before) << set;
        EXPECT_TRUE(as_before || warned) << set;
        if (c.proves) {
          EXPECT_TRUE(as_before && noted_as_before && !warned) << set;
        }
      }
      // Every copy kept, none under a hidden name; the file elsewhere untouched.
      const auto after = all_bytes();
      for (const auto& [bytes, hidden] : after) EXPECT_FALSE(hidden) << bytes;
      for (const auto& bytes : old_copies) EXPECT_TRUE(after.count(bytes)) << bytes;
      EXPECT_EQ(read_text_file(outside()), "name,type,length,label,format\n");
    }
}

// A journal that a commit of an earlier version left, its backups beside the data sets and not in
// a private directory, is rolled back as that version's own run would have, cut at any rename.
TEST_F(HostJournal, JournalOfBackupsBesideTheDataSetsStillRollsBack) {
  set_commit_sync([](int) { return 0; });
  for (int at = 1; at <= 5; ++at) {
    SCOPED_TRACE("cut at rename " + std::to_string(at));
    for (const auto& f : fs::directory_iterator(dir_)) fs::remove_all(f.path());
    cut_at(at);
    // The earlier layout: every file of the private directories beside the data sets, and the
    // journal naming the backups there.
    for (const auto& p : fs::directory_iterator(dir_)) {
      if (!p.is_directory()) continue;
      for (const auto& f : fs::directory_iterator(p.path()))
        fs::rename(f.path(), dir_ / f.path().filename());
      fs::remove(p.path());
    }
    rewrite_journal(dir_, [](std::string t) {
      for (size_t slash; (slash = t.find('/')) != std::string::npos;)
        t.erase(t.rfind('\t', slash) + 1, slash - t.rfind('\t', slash));
      return t;
    });
    ASSERT_EQ(read_text_file(dir_ / ".zhost-journal").find(".zhost-step-"), std::string::npos);
    EXPECT_EQ(contents("a"), "2 x 1");
    EXPECT_EQ(contents("b"), "4 x 1");
    sweep();
    EXPECT_EQ(take_notes(), (std::vector<std::string>{"NOTE: An unfinished commit of an earlier "
                                                      "run was rolled back: A, B are as they "
                                                      "were before it."}));
    EXPECT_EQ(data_files(), old_);
    EXPECT_EQ(files(), (std::vector<std::string>{"a.csv", "a.meta.csv", "b.csv", "b.meta.csv"}));
  }
}

// Whatever stands at the journal's name, no sweep removes a backup: while it stays, what the
// directory's commits did is unknown, and a backup may be the only copy of a data set as it was.
TEST_F(HostJournal, NoBackupIsSweptWhileAnythingStandsAtTheJournalsName) {
  const fs::path journal = dir_ / ".zhost-journal", backup = dir_ / ".a.csv.zhost-123-abcdef.old";
  const std::pair<const char*, std::function<void()>> cases[] = {
      {"a link to a journal elsewhere",
       [&] {
         write_text_file(outside(), "a.csv\t" + backup.filename().string() + "\t5#0\n");
         fs::create_symlink(outside(), journal);
       }},
      {"a file larger than any journal",
       [&] { write_text_file(journal, std::string((size_t{1} << 20) + 1, 'x')); }},
      {"a directory", [&] { fs::create_directory(journal); }},
      {"a named pipe", [&] { ASSERT_EQ(::mkfifo(journal.c_str(), 0600), 0); }},
  };
  for (const auto& [what, put] : cases) {
    SCOPED_TRACE(what);
    for (const auto& f : fs::directory_iterator(dir_)) fs::remove_all(f.path());
    write("a.csv", "ID,X\n1,1\n");
    write_text_file(backup, "ID,X\n1,2\n");
    put();
    sweep();
    EXPECT_EQ(read_text_file(backup), "ID,X\n1,2\n");
    EXPECT_EQ(read_text_file(dir_ / "a.csv"), "ID,X\n1,1\n");
    EXPECT_TRUE(fs::exists(fs::symlink_status(journal)));
  }
}

bool g_fail_others = false;
// The commit's last sync, of the directory, comes just before its journal's removal.
int sync_then_fail_new(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) zoq::host::testing::fail_new(g_fail_others);
  return ::fsync(fd);
}

// Memory that runs out from the moment a commit's journal is removed, on the committing thread
// (no helper thread can be had, nor room for one) or on every other (a helper can ask for
// nothing): the commit has succeeded, says so, and removes its backups, on its own thread when
// it has no other.
TEST_F(HostJournal, CommitWhoseMemoryRunsOutOnceItsJournalIsGoneSucceeds) {
  if (!zoq::host::testing::new_can_fail()) GTEST_SKIP() << "operator new is the sanitizers' own";
  for (const bool others : {false, true}) {
    SCOPED_TRACE(others ? "other threads" : "the committing thread");
    for (const auto& f : fs::directory_iterator(dir_)) fs::remove_all(f.path());
    write_set("a", 2, 1);
    write_set("b", 4, 1);
    g_fail_others = others;
    const pid_t child = ::fork();
    if (child == 0) {
      table_writer a, b;
      make("a", 3, 2, a);
      make("b", 5, 2, b);
      set_commit_sync(sync_then_fail_new);
      const bool committed = static_cast<bool>(commit_together({&a, &b}));
      zoq::host::testing::stop_failing_new();
      ::_exit(committed && a.replaced() && b.replaced() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(files(), (std::vector<std::string>{"a.csv", "a.meta.csv", "b.csv", "b.meta.csv"}));
    EXPECT_EQ(read_text_file(dir_ / "b.csv"), "c0,c1,c2,c3,c4\n2,2,2,2,2\n");
  }
}

}  // namespace
