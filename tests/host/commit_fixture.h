#pragma once
// Commits of the host tests made to fail or to be cut short at a rename, and a fixture whose
// writers make small data sets and whose reads and sweeps keep what the directory told them.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "host/commit.h"
#include "host/sweep.h"
#include "host/csv.h"
#include "host/table.h"
#include "tests/host/test_dir.h"

namespace zoq::host::testing {

namespace fault {
inline int calls = 0;
inline int fail_at = 0;         // this call of rename fails
inline bool die = false;        // ...or ends the process, as a crash between the renames would
inline bool die_after = false;  // ...or ends it once the rename is made
inline int failing_rename(int from_dir, const char* from, int to_dir, const char* to) {
  if (++calls == fail_at) {
    if (die_after) {
      ::renameat(from_dir, from, to_dir, to);
      ::_exit(9);
    }
    if (die) ::_exit(9);
    errno = EIO;
    return -1;
  }
  return ::renameat(from_dir, from, to_dir, to);
}
inline int read_only_rename(int, const char*, int, const char*) {
  errno = EROFS;
  return -1;
}
}  // namespace fault

// Writers of data sets of `nvars` variables c0, c1, ..., one row of `value`.
class HostCommit : public HostDataSet {
 protected:
  void TearDown() override {
    set_commit_rename(nullptr);
    set_commit_stat(nullptr);
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add);
    HostDataSet::TearDown();
  }
  void make(const std::string& name, int nvars, double value, table_writer& w) {
    std::vector<variable_info> vars(static_cast<size_t>(nvars));
    for (int j = 0; j < nvars; ++j) vars[j].name = "c" + std::to_string(j);
    ASSERT_EQ(w.begin(dir_, name, vars).text(), "");
    ASSERT_EQ(w.write_row(std::vector<double>(vars.size(), value), {}).text(), "");
    ASSERT_EQ(w.finish().text(), "");
  }
  void write_set(const std::string& name, int nvars, double value) {
    table_writer w;
    make(name, nvars, value, w);
    ASSERT_EQ(w.commit().text(), "");
  }
  // A child process commits A (3 variables) and B (5 variables), all of value 2, and is killed
  // at rename `at` of the commit (after it when `after`).
  void cut_commit(int at, bool after) {
    fault::calls = 0;
    fault::fail_at = at;
    fault::die = !after;
    fault::die_after = after;
    set_commit_rename(fault::failing_rename);
    const pid_t child = ::fork();
    if (child == 0) {
      table_writer a, b;
      make("a", 3, 2, a);
      make("b", 5, 2, b);
      static_cast<void>(commit_together({&a, &b}));
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9);
    set_commit_rename(nullptr);
    ASSERT_TRUE(std::filesystem::exists(dir_ / ".zhost-journal"));
  }
  // Variables and first value of a data set, or its error.
  std::string contents(const std::string& name) {
    table t;
    const std::string e = load_table(dir_, name, t, &notes_).text();
    if (!e.empty()) return e;
    return std::to_string(t.variables.size()) + " x " + number_text(t.numbers[0][0]);
  }
  void sweep() {
    sweep_stale_temporaries(dir_, std::filesystem::file_time_type::clock::now() + std::chrono::seconds(1), &notes_);
  }
  // The lines that the log of a run would show for what the directory told the reads, commits
  // and sweeps of the test so far, not taken before.
  std::vector<std::string> take_notes() {
    std::vector<std::string> lines = log_.lines(notes_);
    notes_.clear();
    return lines;
  }
  directory_notes notes_;
  directory_log log_;
};

}  // namespace zoq::host::testing
