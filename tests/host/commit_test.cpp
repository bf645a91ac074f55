#include "host/commit.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <pthread.h>
#include <thread>

#include "host/csv.h"
#include "host/table.h"
#include "host/temporaries.h"
#include "tests/host/commit_fixture.h"
#include "tests/host/test_dir.h"

namespace {

using namespace zoq::host;
using zoq::host::testing::HostDataSet;
using zoq::host::testing::read_text_file;
namespace fs = std::filesystem;

TEST_F(HostDataSet, OutputAppearsOnlyOnCommit) {
  std::vector<variable_info> vars(1);
  vars[0].name = "A";
  write("res.csv", "A\n99\n");
  {
    table_writer w;
    ASSERT_EQ(w.begin(dir_, "res", vars).text(), "");
    ASSERT_EQ(w.write_row({1.0}, {""}).text(), "");
    ASSERT_EQ(w.finish().text(), "");
    // Until the commit the old data set is intact and the new one is hidden temporaries in the
    // writer's private directory.
    table t;
    ASSERT_EQ(load_table(dir_, "res", t).text(), "");
    EXPECT_EQ(t.numbers[0][0], 99);
    EXPECT_EQ(files().size(), 2u);
    EXPECT_EQ(tree().size(), 4u);
    // Destroyed without commit: the temporaries go, the old data set stays.
  }
  EXPECT_EQ(files(), std::vector<std::string>{"res.csv"});
  table_writer w;
  ASSERT_EQ(w.begin(dir_, "res", vars).text(), "");
  ASSERT_EQ(w.write_row({2.0}, {""}).text(), "");
  ASSERT_EQ(w.finish().text(), "");
  ASSERT_EQ(w.commit().text(), "");
  table t;
  ASSERT_EQ(load_table(dir_, "res", t).text(), "");
  EXPECT_EQ(t.numbers[0][0], 2);
  EXPECT_EQ(w.begin(dir_, "../res", vars).text(), "'../res' is not a valid data set name");
}


// Two writers replace one data set, with 6 and with 28 variables, while a reader reads it: the
// reader must always find a CSV and a sidecar of the same write, with every cell telling which.
TEST_F(HostDataSet, ConcurrentWritersNeverLeaveAMismatchedPair) {
  // In memory when the machine offers it: the 600 commits' flushes to disk would take most of
  // the time and test nothing more.
  if (fs::is_directory("/dev/shm")) {
    fs::remove_all(dir_);
    dir_ = fs::path("/dev/shm") / dir_.filename();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  const auto write_set = [&](int nvars, std::string* error) {
    std::vector<variable_info> vars(static_cast<size_t>(nvars));
    for (int j = 0; j < nvars; ++j) {
      vars[j].name = "v" + std::to_string(j);
      vars[j].type = j == 0 ? 2 : 1;
      vars[j].length = 4;
    }
    std::vector<double> numbers(static_cast<size_t>(nvars), nvars);
    const std::vector<std::string> texts(static_cast<size_t>(nvars), std::to_string(nvars));
    table_writer w;
    std::string e = w.begin(dir_, "X", vars).text();
    for (int r = 0; r < 200 && e.empty(); ++r) e = w.write_row(numbers, texts).text();
    if (e.empty()) e = w.finish().text();
    if (e.empty()) e = w.commit().text();
    if (!e.empty() && error->empty()) *error = e;
  };
  std::string e0, e1;
  write_set(6, &e0);
  ASSERT_EQ(e0, "");
  std::atomic<int> running{2};
  std::mutex faults_mutex;
  std::vector<std::string> faults;
  std::atomic<int> reads{0};
  const auto reader = [&] {
    while (running.load() > 0 || reads.load() < 2) {
      table t;
      const std::string e = load_table(dir_, "x", t).text();
      ++reads;
      std::lock_guard<std::mutex> hold(faults_mutex);
      if (!e.empty()) {
        faults.push_back(e);
        continue;
      }
      const size_t nv = t.variables.size();
      bool ok = (nv == 6 || nv == 28) && t.variables[0].type == 2 && t.observations == 200;
      for (size_t j = 1; ok && j < nv; ++j)
        for (double x : t.numbers[j]) ok = ok && x == static_cast<double>(nv);
      for (const auto& s : t.texts[0]) ok = ok && s == std::to_string(nv);
      if (!ok) faults.push_back("mixed contents with " + std::to_string(nv) + " variables");
    }
  };
  // Two readers: each sees a torn pair only in a short window, so two find one more surely.
  std::thread reader1(reader), reader2(reader);
  std::thread a([&] {
    for (int k = 0; k < 300; ++k) write_set(6, &e0);
    --running;
  });
  std::thread b([&] {
    for (int k = 0; k < 300; ++k) write_set(28, &e1);
    --running;
  });
  a.join();
  b.join();
  reader1.join();
  reader2.join();
  EXPECT_EQ(e0, "");
  EXPECT_EQ(e1, "");
  EXPECT_GT(reads.load(), 0);
  EXPECT_TRUE(faults.empty()) << faults.size() << " bad reads, first: " << faults.front();
  EXPECT_EQ(files(), (std::vector<std::string>{"x.csv", "x.meta.csv"}));
}

namespace fault = zoq::host::testing::fault;
using zoq::host::testing::HostCommit;

// Commits made to fail (or crash) at each of their renames: the data sets they would have
// replaced still read as before, and nothing of the commit is left behind.
TEST_F(HostDataSet, FailedOrCutCommitLeavesThePreviousDataSetsReadable) {
  const auto make = [&](const std::string& name, int nvars, double value, table_writer& w) {
    std::vector<variable_info> vars(static_cast<size_t>(nvars));
    for (int j = 0; j < nvars; ++j) vars[j].name = "c" + std::to_string(j);
    ASSERT_EQ(w.begin(dir_, name, vars).text(), "");
    ASSERT_EQ(w.write_row(std::vector<double>(vars.size(), value), {}).text(), "");
    ASSERT_EQ(w.finish().text(), "");
  };
  const auto expect_old = [&] {
    for (const char* name : {"a", "b"}) {
      table t;
      ASSERT_EQ(load_table(dir_, name, t).text(), "") << name;
      EXPECT_EQ(t.variables.size(), 2u) << name;
      EXPECT_EQ(t.numbers[0][0], 1) << name;
    }
    EXPECT_EQ(files(), (std::vector<std::string>{"a.csv", "a.meta.csv", "b.csv", "b.meta.csv"}));
  };
  {
    table_writer a, b;
    make("a", 2, 1, a);
    make("b", 2, 1, b);
    ASSERT_EQ(commit_together({&a, &b}).text(), "");
    EXPECT_FALSE(a.replaced());
  }
  set_commit_rename(fault::failing_rename);
  // Renames in order: a's sidecar, a's CSV, b's sidecar, b's CSV.
  for (int step = 1; step <= 4; ++step) {
    SCOPED_TRACE(step);
    fault::calls = 0;
    fault::fail_at = step;
    fault::die = false;
    {
      table_writer a, b;
      make("a", 5, 2, a);
      make("b", 7, 2, b);
      // The error names the data set's file, not the hidden temporary one.
      const char* files[] = {"a.meta.csv", "a.csv", "b.meta.csv", "b.csv"};
      EXPECT_EQ(commit_together({&a, &b}).text(),
                "cannot replace " + std::string(files[step - 1]) + ": " + std::strerror(EIO));
    }
    expect_old();
    // A crash at the same point: the next reader of the directory rolls the commit back.
    fault::die = true;
    fault::calls = 0;
    const pid_t child = ::fork();
    if (child == 0) {
      table_writer a, b;
      make("a", 5, 2, a);
      make("b", 7, 2, b);
      static_cast<void>(commit_together({&a, &b}));
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9);
    table t;
    ASSERT_EQ(load_table(dir_, "b", t).text(), "");
    // The dead run's temporaries stay until a sweep, which takes only what predates it.
    EXPECT_GT(files().size(), 4u);
    EXPECT_GT(sweep_stale_temporaries(dir_, fs::file_time_type::clock::now() + std::chrono::seconds(1)), 0);
    expect_old();
  }
  set_commit_rename(nullptr);
  table_writer a;
  make("a", 3, 4, a);
  ASSERT_EQ(a.commit().text(), "");
  EXPECT_TRUE(a.replaced());
  table t;
  ASSERT_EQ(load_table(dir_, "a", t).text(), "");
  EXPECT_EQ(t.numbers[2][0], 4);
}


// A commit cut short, and then a file written by the user at a name the commit was making: the
// roll-back undoes only what the commit did, leaves the user's data set as it stands, and the
// log says which data sets went back and which stayed.
TEST_F(HostCommit, RollBackUndoesOnlyWhatTheCommitDid) {
  const auto warning = [&](const std::string& name, const std::string& kept = "") {
    return "WARNING: The data set " + name + " was written after an earlier run's commit of it "
           "was cut short; it is left as it stands" +
           (kept.empty() ? "" : ", and its files as they were before that commit are kept as " +
                                    kept) + ".";
  };
  // Killed before its first rename; A did not exist, and the user saves their own a.csv.
  write_set("b", 2, 1);
  cut_commit(1, false);
  write("a.csv", "NAME,SCORE\nann,3\n");
  sweep();
  EXPECT_EQ(read_text_file(dir_ / "a.csv"), "NAME,SCORE\nann,3\n");
  EXPECT_EQ(contents("b"), "2 x 1");
  EXPECT_EQ(files(), (std::vector<std::string>{"a.csv", "b.csv", "b.meta.csv"}));
  EXPECT_EQ(take_notes(),
            (std::vector<std::string>{
                "NOTE: An unfinished commit of an earlier run was rolled back: B is as it was before it.",
                warning("A")}));

  // Killed after its last rename: both new data sets stand; the user adds a row to b.csv. B
  // stays as the user left it, and its files from before the commit, which hold the only copy
  // of the old B, stay beside it under names that no sweep takes.
  fs::remove(dir_ / "a.csv");
  cut_commit(4, true);
  EXPECT_EQ(read_text_file(dir_ / "b.csv"), "c0,c1,c2,c3,c4\n2,2,2,2,2\n");
  std::ofstream(dir_ / "b.csv", std::ios::app) << "7,7,7,7,7\n";
  EXPECT_EQ(contents("b"), "5 x 2");
  sweep();
  EXPECT_EQ(read_text_file(dir_ / "b.csv"), "c0,c1,c2,c3,c4\n2,2,2,2,2\n7,7,7,7,7\n");
  const std::vector<std::string> left = files();
  ASSERT_EQ(left.size(), 4u);
  EXPECT_EQ(left[0], "b.csv");
  EXPECT_EQ(left[2], "b.meta.csv");
  EXPECT_EQ(left[1].rfind("b.csv.zhost-", 0), 0u);
  EXPECT_EQ(left[3].rfind("b.meta.csv.zhost-", 0), 0u);
  EXPECT_EQ(read_text_file(dir_ / left[1]), "c0,c1\n1,1\n");
  EXPECT_EQ(take_notes(),
            (std::vector<std::string>{
                "NOTE: An unfinished commit of an earlier run was rolled back: A is as it was before it.",
                warning("B", left[3] + ", " + left[1])}));
}

// A commit cut short at each of its renames, and then the directory copied elsewhere (as cp -a
// or tar copy it, links kept, or file by file, as a copy that keeps no links) and the copy
// read: every file has another inode, device and time of change there, as on a file system
// mounted again or another machine's mount of it. The roll-back tells the commit's files by what
// they hold, and the copy reads as before the commit.
TEST_F(HostCommit, CutCommitRollsBackWhereverTheDirectoryGoes) {
  const auto copy_elsewhere = [&](bool keep_links) {
    const fs::path to = dir_.string() + "-copy";
    fs::remove_all(to);
    fs::create_directories(to);
    std::map<std::pair<dev_t, ino_t>, fs::path> copied;
    for (const auto& f : fs::recursive_directory_iterator(dir_)) {
      struct stat st{};
      ASSERT_EQ(::lstat(f.path().c_str(), &st), 0);
      const fs::path target = to / fs::relative(f.path(), dir_);
      // A private directory, with its mode.
      if (S_ISDIR(st.st_mode)) {
        fs::create_directory(target, f.path());
        continue;
      }
      const auto [first, fresh] = copied.emplace(std::make_pair(st.st_dev, st.st_ino), target);
      if (keep_links && !fresh) fs::create_hard_link(first->second, target);
      else fs::copy_file(f.path(), target);
    }
    fs::remove_all(dir_);
    dir_ = to;
  };
  for (const bool keep_links : {true, false})
    for (int at = 1; at <= 5; ++at) {
      SCOPED_TRACE(std::to_string(at) + (keep_links ? ", links kept" : ", no links"));
      write_set("a", 2, 1);
      write_set("b", 2, 1);
      cut_commit(std::min(at, 4), at == 5);  // 5: after the last rename
      copy_elsewhere(keep_links);
      EXPECT_EQ(contents("a"), "2 x 1");
      EXPECT_EQ(contents("b"), "2 x 1");
      sweep();
      EXPECT_EQ(take_notes(), (std::vector<std::string>{"NOTE: An unfinished commit of an earlier "
                                                        "run was rolled back: A, B are as they "
                                                        "were before it."}));
      EXPECT_EQ(files(),
                (std::vector<std::string>{"a.csv", "a.meta.csv", "b.csv", "b.meta.csv"}));
    }
}

// A journal line of an earlier version names a commit's files, not which files it found and made:
// the roll-back touches a data set only where it can tell that the commit did not replace it (its
// backup still a link to it, or no file where the commit made one). Anything else may be the
// commit's or written since, and stays as it stands, with a warning.
TEST_F(HostCommit, JournalLineOfAnEarlierVersionLeavesWhatItCannotProve) {
  const auto warning = [](const std::string& n, const std::string& kept = "") {
    return "WARNING: An unfinished commit in a journal of an earlier version of zhost names the "
           "data set " + n + " but not the file it made; " + n + " is left as it stands" +
           (kept.empty() ? "" : ", and its files as they were before that commit are kept as " +
                                    kept) + ".";
  };
  write_set("b", 2, 1);
  write("a.csv", "c0\n5\n");
  write(".zhost-journal", "a.csv\t-\nc.csv\t-\n");
  EXPECT_EQ(contents("a"), "1 x 5");
  EXPECT_EQ(take_notes(), (std::vector<std::string>{"NOTE: An unfinished commit of an earlier run "
                                                    "was rolled back: C is as it was before it.",
                                                    warning("A")}));
  const std::string backup = ".b.csv.zhost-1-aaaaaa.old";
  fs::create_hard_link(dir_ / "b.csv", dir_ / backup);
  write(".zhost-journal", "b.csv\t" + backup + "\n");
  EXPECT_EQ(contents("b"), "2 x 1");
  EXPECT_EQ(take_notes(), (std::vector<std::string>{"NOTE: An unfinished commit of an earlier run "
                                                    "was rolled back: B is as it was before it."}));
  EXPECT_EQ(files(), (std::vector<std::string>{"a.csv", "b.csv", "b.meta.csv"}));
  // B may be the commit's: it stays, and so does what the backup holds, beside it.
  write(backup, "c0,c1\n9,9\n");
  write(".zhost-journal", "b.csv\t" + backup + "\n");
  EXPECT_EQ(contents("b"), "2 x 1");
  EXPECT_EQ(take_notes(), (std::vector<std::string>{warning("B", "b.csv.zhost-1-aaaaaa.old")}));
  EXPECT_EQ(files(),
            (std::vector<std::string>{"a.csv", "b.csv", "b.csv.zhost-1-aaaaaa.old", "b.meta.csv"}));
  EXPECT_EQ(read_text_file(dir_ / "b.csv.zhost-1-aaaaaa.old"), "c0,c1\n9,9\n");
  // A line of the version before this one tells the file it made by where it stood: a copy
  // of the directory keeps its size and time of change, not its device and inode.
  fs::remove(dir_ / "b.csv.zhost-1-aaaaaa.old");
  write("d.csv", "c0\n4\n");
  struct stat st{};
  ASSERT_EQ(::lstat((dir_ / "d.csv").c_str(), &st), 0);
  write(".zhost-journal", "d.csv\t-\t1:2:" + std::to_string(st.st_size) + ":" +
                              std::to_string(st.st_mtim.tv_sec) + ":" +
                              std::to_string(st.st_mtim.tv_nsec) + "\t-\t-\n");
  EXPECT_EQ(contents("b"), "2 x 1");
  EXPECT_EQ(take_notes(), (std::vector<std::string>{"NOTE: An unfinished commit of an earlier run "
                                                    "was rolled back: D is as it was before it."}));
  EXPECT_EQ(files(), (std::vector<std::string>{"a.csv", "b.csv", "b.meta.csv"}));
}

// A roll-back removes the backups its journal names: a line that names anything but a backup of
// its own file (a data set's file, another file's backup, a name outside the directory) is void,
// with a warning, and a run that only reads removes nothing. The journal's other lines count
// where they prove what their commit did; the void line may have named the hidden backup of D
// that stands beside the journal, which is kept under a name that no sweep takes.
TEST_F(HostCommit, JournalLineNamingNoBackupOfItsFileIsVoid) {
  const std::string other_backup = ".d.meta.csv.zhost-1-aaaaaa.old";
  const struct {
    std::string line, file, backup;  // backup: the name said to be one; none for a line of no form
  } cases[] = {
      {"x.csv\td.csv", "x.csv", "d.csv"},
      {"d.csv\td.csv", "d.csv", "d.csv"},
      {"x.csv\td.csv\t-\t-\t-", "x.csv", "d.csv"},
      {"d.csv\td.meta.csv", "d.csv", "d.meta.csv"},
      {"d.csv\t" + other_backup, "d.csv", other_backup},
      {"../d.csv\t-", "", ""},
      {"d.csv\t-\t-", "", ""},
  };
  const std::string where = "WARNING: Line 1 of " + (dir_ / ".zhost-journal").string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    for (const auto& f : files()) fs::remove(dir_ / f);
    log_ = directory_log();  // a run of its own
    write_set("d", 2, 1);
    write(other_backup, "c0\n");
    write(".zhost-journal", c.line + "\nc.csv\t-\n");
    EXPECT_EQ(contents("d"), "2 x 1");
    EXPECT_EQ(take_notes(),
              (std::vector<std::string>{
                  c.backup.empty() ? where + " is no line of a commit journal; it is ignored."
                                   : where + " names " + c.backup + " as the backup of " + c.file +
                                         ", which is no backup that zhost makes; the line is "
                                         "ignored and " + c.backup + " is left as it stands.",
                  "NOTE: An unfinished commit of an earlier run was rolled back: C is as it was "
                  "before it.",
                  "WARNING: The journal of an unfinished commit of an earlier run cannot tell "
                  "what the commit did to the data set D; D is left as it stands, and files it "
                  "may have had before that commit are kept as " + other_backup.substr(1) + "."}));
    EXPECT_EQ(files(), (std::vector<std::string>{"d.csv", "d.meta.csv", other_backup.substr(1)}));
  }
}

// A file at the journal's name larger than any journal is not read: here 8 GiB (sparse, made at
// once), which would take minutes and its size in memory to read with the directory's lock held,
// and whose first line would remove A. The data sets read as they stand, commits are refused,
// and the file stays as it is.
TEST_F(HostCommit, JournalLargerThanAnyIsNotRead) {
  constexpr uintmax_t kLarge = uintmax_t{8} << 30;
  write_set("a", 2, 1);
  const fs::path journal = dir_ / ".zhost-journal";
  write(".zhost-journal", "a.csv\t-\n");
  fs::resize_file(journal, kLarge);
  const std::string what = journal.string() + " is no commit journal: it holds " +
                           std::to_string(kLarge) + " bytes, where a journal holds a few lines";
  EXPECT_EQ(contents("a"), "2 x 1");
  EXPECT_EQ(take_notes(), (std::vector<std::string>{"WARNING: " + what +
                                                    "; it is left as it stands, and no step can "
                                                    "write to the data directory until it is "
                                                    "removed."}));
  table_writer b;
  make("b", 1, 3, b);
  EXPECT_EQ(b.commit(&notes_).text(), what);
  sweep();
  EXPECT_EQ(fs::file_size(journal), kLarge);
  EXPECT_EQ(read_text_file(dir_ / "a.csv"), "c0,c1\n1,1\n");
}

// A directory that cannot be written after a commit was cut between a data set's two renames:
// readers say so and read the data sets as they were before the commit, not the torn pair; the
// sweep keeps the backups that the journal names and no commit replaces the journal. Once the
// directory can be written again, the commit is rolled back. The directory is made read-only,
// and its renames fail as well, since permissions do not hold for a privileged user.
TEST_F(HostCommit, UnfinishedCommitInAReadOnlyDirectoryReadsAsBefore) {
  write_set("a", 2, 1);
  write_set("b", 2, 1);
  cut_commit(2, false);  // a.meta.csv is the new one, a.csv the old one
  fs::permissions(dir_, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  set_commit_rename(fault::read_only_rename);
  EXPECT_EQ(contents("a"), "2 x 1");
  EXPECT_EQ(contents("b"), "2 x 1");
  const std::vector<std::string> warned = {
      "WARNING: An unfinished commit of an earlier run cannot be rolled back (cannot restore "
      "a.meta.csv: " + std::string(std::strerror(EROFS)) + "); until it is, A, B read as they were "
      "before it and no step can write to the data directory."};
  EXPECT_EQ(take_notes(), warned);
  const auto backups = [&] {
    int n = 0;
    for (const auto& f : tree()) n += f.ends_with(".old");
    return n;
  };
  ASSERT_EQ(backups(), 4);
  sweep();
  EXPECT_EQ(backups(), 4);
  fs::permissions(dir_, fs::perms::owner_write, fs::perm_options::add);
  {
    table_writer c;
    make("c", 1, 3, c);
    EXPECT_EQ(c.commit(&notes_).text(),
              "an unfinished commit of an earlier run cannot be rolled back (cannot restore "
              "a.meta.csv: " + std::string(std::strerror(EROFS)) + ")");
  }
  EXPECT_TRUE(fs::exists(dir_ / ".zhost-journal"));
  set_commit_rename(nullptr);
  EXPECT_EQ(contents("a"), "2 x 1");
  EXPECT_EQ(take_notes(),
            (std::vector<std::string>{"NOTE: An unfinished commit of an earlier run was rolled "
                                      "back: A, B are as they were before it."}));
  sweep();
  EXPECT_EQ(files(), (std::vector<std::string>{"a.csv", "a.meta.csv", "b.csv", "b.meta.csv"}));
}

// A journal that cannot be read (here its permissions; the reader is an unprivileged child when
// the test runs privileged) is no empty journal: its commit is neither forgotten nor half undone.
// The journal and the backups it names stay, readers stop rather than read what may be a torn
// pair, and a reader that can read it rolls the commit back.
TEST_F(HostCommit, UnreadableJournalIsKeptWithItsBackups) {
  const bool privileged = ::geteuid() == 0;
  zoq::host::testing::reachable_when_privileged(dir_);
  write_set("a", 2, 1);
  write_set("b", 2, 1);
  cut_commit(2, false);
  const fs::path journal = dir_ / ".zhost-journal";
  const auto backups = [&] {
    int n = 0;
    for (const auto& f : tree()) n += f.ends_with(".old");
    return n;
  };
  ASSERT_EQ(backups(), 4);
  const std::string warned =
      "WARNING: An unfinished commit of an earlier run cannot be rolled back (cannot read " +
      journal.string() + ": " + std::strerror(EACCES) +
      "); until it can be, no data set of the directory can be read and no step can write to "
      "it.";
  const std::string cannot = "an unfinished commit of an earlier run cannot be rolled back (cannot "
                             "read " + journal.string() + ": " + std::strerror(EACCES) + ")";
  // What a reader that cannot read the journal finds: a bit for each fault.
  const auto read_without_the_journal = [&] {
    const bool refused_read = contents("a") == "data set A cannot be read: " + cannot;
    sweep();
    table_writer c;
    make("c", 1, 3, c);
    const std::string refused = c.commit(&notes_).text();
    const std::vector<std::string> notes = take_notes();
    // The backups, in this user's private directory, are counted once it is done.
    return (fs::exists(journal) ? 0 : 1) | (refused_read ? 0 : 2) |
           (!notes.empty() && notes[0] == warned ? 0 : 4) | (refused == cannot ? 0 : 8);
  };
  if (privileged) {
    fs::permissions(dir_, fs::perms::all);
    fs::permissions(journal, fs::perms::owner_read | fs::perms::owner_write);
    const pid_t child = ::fork();
    if (child == 0) {
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
      if (::access(dir_.c_str(), R_OK | W_OK | X_OK) != 0) ::_exit(101);
      ::_exit(read_without_the_journal());
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 100 || WEXITSTATUS(status) == 101)
      GTEST_SKIP() << "no unprivileged user can reach " << dir_;
    EXPECT_EQ(WEXITSTATUS(status), 0);
  } else {
    fs::permissions(journal, fs::perms::none);
    EXPECT_EQ(read_without_the_journal(), 0);
  }
  EXPECT_EQ(backups(), 4);
  fs::permissions(journal, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(contents("a"), "2 x 1");
  EXPECT_EQ(take_notes(),
            (std::vector<std::string>{"NOTE: An unfinished commit of an earlier run was rolled "
                                      "back: A, B are as they were before it."}));
  EXPECT_FALSE(fs::exists(journal));
}

// The temporary files of a live writer stay, whoever sweeps: here the process whose id their
// names carry has ended, as a writer in another PID namespace or on another machine would look,
// and the child that inherited them, holding them, commits them after the sweep.
TEST_F(HostCommit, SweepKeepsTheFilesOfAWriterItCannotSee) {
  int ready[2], go[2], result[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(result), 0);
  const pid_t maker = ::fork();
  if (maker == 0) {
    table_writer w;
    make("x", 4, 6, w);
    if (::fork() != 0) ::_exit(0);
    char c = 0;
    if (::write(ready[1], "r", 1) != 1 || ::read(go[0], &c, 1) != 1) ::_exit(1);
    c = w.commit().text().empty() ? 'y' : 'n';
    if (::write(result[1], &c, 1) != 1) ::_exit(1);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(maker, &status, 0), maker);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_TRUE(::kill(maker, 0) != 0 && errno == ESRCH);
  EXPECT_EQ(tree().size(), 3u);  // the writer's private directory and its two temporaries
  EXPECT_EQ(sweep_stale_temporaries(dir_, fs::file_time_type::clock::now() + std::chrono::seconds(1)), 0);
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  ASSERT_EQ(::read(result[0], &c, 1), 1);
  EXPECT_EQ(c, 'y');
  for (int fd : {ready[0], ready[1], go[0], go[1], result[0], result[1]}) ::close(fd);
  EXPECT_EQ(contents("x"), "4 x 6");
  EXPECT_EQ(files(), (std::vector<std::string>{"x.csv", "x.meta.csv"}));
}

namespace inside {
pthread_t worker;
std::atomic<bool> interrupted{false};
bool sent = false;
// The first rename of the commit sends SIGTERM to an idle thread and goes on once that thread's
// handler has run.
int rename_after_signal(int from_dir, const char* from, int to_dir, const char* to) {
  if (!sent) {
    sent = true;
    ::pthread_kill(worker, SIGTERM);
    while (!interrupted.load()) std::this_thread::yield();
  }
  return ::renameat(from_dir, from, to_dir, to);
}
}  // namespace inside

// SIGTERM taken by an idle thread of a team while a commit runs: the commit ends whole, then the
// signal ends the process. The team starts with SIGTERM blocked and takes it only while it waits,
// so that a signal sent before the thread is waiting (a thread not yet run on a busy machine)
// stays pending until then, instead of being handled before the wait and never ending it.
TEST_F(HostCommit, SignalAtAnIdleThreadWaitsForTheCommitToEnd) {
  write_set("a", 2, 1);
  const pid_t child = ::fork();
  if (child == 0) {
    ::alarm(120);  // a hang ends the child, and the test fails instead of waiting for ever
    remove_temporaries_on_signals();
    sigset_t term, before;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, &before);
    std::vector<std::thread> team;
    for (int k = 0; k < 3; ++k)
      team.emplace_back([before] {
        while (true) {
          ::sigsuspend(&before);
          inside::interrupted = true;
        }
      });
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    inside::worker = team[1].native_handle();
    table_writer a, b;
    make("a", 3, 2, a);
    make("b", 5, 2, b);
    set_commit_rename(inside::rename_after_signal);
    static_cast<void>(commit_together({&a, &b}));
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_EQ(files(), (std::vector<std::string>{"a.csv", "a.meta.csv", "b.csv", "b.meta.csv"}));
  EXPECT_EQ(contents("a"), "3 x 2");
  EXPECT_EQ(contents("b"), "5 x 2");
}

// What a commit asks of the file system, in order: the syncs of files, by name, and the
// renames of its temporaries; a sync of a file whose name begins with `fail_prefix` fails.
namespace probe {
std::mutex mutex;
std::vector<std::string> events;
std::string fail_prefix;
std::string name_of(int fd) {
  std::error_code ec;
  return fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).filename().string();
}
int sync(int fd) {
  const std::string name = name_of(fd);
  {
    std::lock_guard<std::mutex> hold(mutex);
    events.push_back("sync " + name);
  }
  if (!fail_prefix.empty() && name.rfind(fail_prefix, 0) == 0) {
    errno = EIO;
    return -1;
  }
  return ::fsync(fd);
}
int rename(int from_dir, const char* from, int to_dir, const char* to) {
  {
    std::lock_guard<std::mutex> hold(mutex);
    events.push_back("rename " + fs::path(from).filename().string());
  }
  return ::renameat(from_dir, from, to_dir, to);
}
}  // namespace probe

class HostCommitSyncs : public HostCommit {
 protected:
  void SetUp() override {
    HostCommit::SetUp();
    probe::events.clear();
    probe::fail_prefix.clear();
    set_commit_sync(probe::sync);
    set_commit_rename(probe::rename);
  }
  void TearDown() override {
    set_commit_sync(nullptr);
    HostCommit::TearDown();
  }
};

// Every file a commit renames into place is on the disk before the journal that names it, the
// journal before the first rename, and the directory's entries after the last.
TEST_F(HostCommitSyncs, EveryTemporaryIsOnDiskBeforeTheJournalAndTheJournalBeforeARename) {
  write_set("a", 2, 1);
  probe::events.clear();
  table_writer a, b;
  make("a", 3, 2, a);
  make("b", 4, 2, b);
  ASSERT_EQ(commit_together({&a, &b}).text(), "");
  const std::vector<std::string> ev = probe::events;
  ASSERT_EQ(ev.size(), 12u);
  std::vector<std::string> synced;
  for (size_t k = 0; k < 4; ++k) {
    ASSERT_EQ(ev[k].rfind("sync .", 0), 0u) << ev[k];
    synced.push_back(ev[k].substr(5));
  }
  std::sort(synced.begin(), synced.end());
  const char* stems[] = {".a.csv.zhost-", ".a.meta.csv.zhost-", ".b.csv.zhost-", ".b.meta.csv.zhost-"};
  for (size_t k = 0; k < 4; ++k) EXPECT_EQ(synced[k].rfind(stems[k], 0), 0u) << synced[k];
  // The journal marked done, then the journal itself.
  EXPECT_EQ(ev[4].rfind("sync .journal.zhost-", 0), 0u) << ev[4];
  EXPECT_EQ(ev[5].rfind("sync .journal.zhost-", 0), 0u) << ev[5];
  for (size_t k = 6; k < 10; ++k) {
    ASSERT_EQ(ev[k].rfind("rename ", 0), 0u) << ev[k];
    EXPECT_TRUE(std::binary_search(synced.begin(), synced.end(), ev[k].substr(7))) << ev[k];
  }
  // The mark, renamed over the journal once every name holds its file, on the disk with the
  // renames before the journal goes.
  EXPECT_EQ(ev[10], "rename " + ev[4].substr(5));
  EXPECT_EQ(ev[11], "sync " + dir_.filename().string());
  EXPECT_EQ(contents("a"), "3 x 2");
  EXPECT_EQ(contents("b"), "4 x 2");
}

// A sync that fails stops the commit before any rename: the data sets are as they were, and
// once the writers are gone nothing of the commit is left.
TEST_F(HostCommitSyncs, AFailedSyncLeavesTheDataSetsAsTheyWere) {
  const struct {
    const char* prefix;
    const char* error;  // %s: the data directory
  } cases[] = {
      {".a.csv.zhost-", "cannot write a.csv: Input/output error"},
      {".a.meta.csv.zhost-", "cannot write a.meta.csv: Input/output error"},
      {".b.meta.csv.zhost-", "cannot write b.meta.csv: Input/output error"},
      {".journal.zhost-", "cannot write the commit journal in %s: Input/output error"},
  };
  write_set("a", 2, 1);
  write_set("b", 2, 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    probe::fail_prefix = c.prefix;
    probe::events.clear();
    {
      table_writer a, b;
      make("a", 3, 2, a);
      make("b", 4, 2, b);
      std::string error = c.error;
      if (const size_t at = error.find("%s"); at != std::string::npos)
        error.replace(at, 2, dir_.string());
      EXPECT_EQ(commit_together({&a, &b}).text(), error);
    }
    for (const auto& e : probe::events) EXPECT_EQ(e.rfind("rename ", 0), std::string::npos) << e;
    EXPECT_EQ(contents("a"), "2 x 1");
    EXPECT_EQ(contents("b"), "2 x 1");
    EXPECT_EQ(files(), (std::vector<std::string>{"a.csv", "a.meta.csv", "b.csv", "b.meta.csv"}));
  }
}

}  // namespace

namespace {

namespace stat_fault {
inline std::string name;  // the name whose look fails
inline int error = 0;
inline int failing_stat(int dir, const char* at, struct stat* st) {
  if (fs::path(at).filename() == name) {
    errno = error;
    return -1;
  }
  return ::fstatat(dir, at, st, AT_SYMLINK_NOFOLLOW);
}
}  // namespace stat_fault

// Only a name that holds nothing is taken for a new data set: where the commit cannot tell what
// stands at a data set's name, it stops before any rename, with every data set and file as it was
// (taken for nothing, the file would get no backup, and an undo would clear its name).
TEST_F(HostCommitSyncs, AFailedLookAtADataSetsNameStopsTheCommitBeforeAnyRename) {
  const struct {
    const char* name;
    int error;
    const char* text;
  } cases[] = {
      {"a.csv", EIO, "cannot replace a.csv: cannot tell what stands at its name: Input/output error"},
      {"b.meta.csv", EACCES,
       "cannot replace b.meta.csv: cannot tell what stands at its name: Permission denied"},
  };
  write_set("a", 2, 1);
  write_set("b", 2, 1);
  set_commit_stat(stat_fault::failing_stat);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stat_fault::name = c.name;
    stat_fault::error = c.error;
    probe::events.clear();
    {
      table_writer a, b;
      make("a", 3, 2, a);
      make("b", 4, 2, b);
      EXPECT_EQ(commit_together({&a, &b}).text(), c.text);
    }
    for (const auto& e : probe::events) EXPECT_EQ(e.rfind("rename ", 0), std::string::npos) << e;
    EXPECT_EQ(contents("a"), "2 x 1");
    EXPECT_EQ(contents("b"), "2 x 1");
    EXPECT_EQ(files(), (std::vector<std::string>{"a.csv", "a.meta.csv", "b.csv", "b.meta.csv"}));
  }
}

}  // namespace
