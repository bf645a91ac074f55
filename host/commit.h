#pragma once
// Data sets written into a data directory that other runs share: temporary files beside their
// final place, committed together under the directory's lock with a journal that a run cut short
// leaves for the next one to roll back; the sweep of stale temporaries; the signals that end a run.
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "host/outcome.h"
#include "host/table.h"

namespace zoq::host {

// Writes a data set to temporary files beside its final place; commit() renames them into place,
// discard() (or destruction without commit) removes them. Several writers are committed as one
// by commit_together().
class table_writer {
 public:
  table_writer() = default;
  table_writer(const table_writer&) = delete;
  table_writer& operator=(const table_writer&) = delete;
  ~table_writer();

  outcome begin(const std::filesystem::path& dir, std::string_view name,
                std::vector<variable_info> variables);
  // One cell per variable: numbers for numeric variables, texts for character ones.
  outcome write_row(const std::vector<double>& numbers, const std::vector<std::string>& texts);
  outcome finish();  // flushes and closes the temporary files; the commit syncs them
  outcome commit();
  void discard();
  bool active() const { return file_ != nullptr || finished_; }
  // After a commit: whether a data set of that name was replaced.
  bool replaced() const { return replaced_; }

 private:
  friend outcome commit_together(const std::vector<table_writer*>& writers);
  std::vector<variable_info> variables_;
  std::filesystem::path final_csv_, final_meta_, temp_csv_, temp_meta_;
  std::FILE* file_ = nullptr;
  int lock_csv_ = -1, lock_meta_ = -1;  // hold the temporary files' locks until commit or discard
  bool finished_ = false;
  bool replaced_ = false;
};

// Commits finished writers of one data directory all or none: under the directory's lock, the
// data sets they replace are kept as hidden backups and a journal names them, with the files the
// commit found and made, until every rename has been made; a failed rename restores them, and a
// commit cut short by a crash is rolled back by the next reader or writer of the directory, for
// each data set that nobody has written since.
outcome commit_together(const std::vector<table_writer*>& writers);

// Removes zhost's temporary files of the data directory, older than `run_start`, that no writer
// holds locked (and rolls back a commit that a run left unfinished; the backups of a commit that
// cannot be rolled back stay). Returns how many were removed.
int sweep_stale_temporaries(const std::filesystem::path& dir,
                            std::filesystem::file_time_type run_start);

// Lines for the log on what this process found in data directories (unfinished commits rolled
// back or not), each given once; the lines not taken before.
std::vector<std::string> take_directory_notes();

// Removes the temporary files of this process when SIGINT or SIGTERM ends it; a signal that
// arrives, at whichever thread, while a commit is under way ends the process once it is done.
void remove_temporaries_on_signals();

// Test hook: replaces rename(2) in commits and their roll-backs, so that a test can fail any
// step of one.
using rename_function = int (*)(const char* from, const char* to);
void set_commit_rename(rename_function f);  // null restores rename(2)
// The same for fsync(2), which a commit may call from several threads at once.
using sync_function = int (*)(int fd);
void set_commit_sync(sync_function f);  // null restores fsync(2)

// Opens DIR/STEM.csv and DIR/STEM.meta.csv as one commit left them (-1 for a file that is not
// there), without blocking (whatever the file is; its type is the caller's to check), under the
// directory's lock, rolling back a commit that a run left unfinished. While
// such a commit cannot be rolled back (a read-only directory), its data sets are read as they
// were before it.
void open_data_set_files(const std::filesystem::path& dir, const std::string& stem, int& csv_fd,
                         int& meta_fd);

}  // namespace zoq::host
