#pragma once
// Data sets written into a data directory that other runs and users share: temporary files in a
// private directory beside their final place, committed together under the directory's lock with
// a journal that a run cut short leaves for the next one to roll back.
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "host/data_directory.h"
#include "host/digest.h"
#include "host/directory_notes.h"
#include "host/journal.h"
#include "host/outcome.h"
#include "host/variable.h"

namespace zoq::host {

// Writes a data set to temporary files in a private directory of its own inside the data
// directory; commit() renames them into place, discard() (or destruction without commit) removes
// them and the directory. Several writers are committed as one by commit_together().
class table_writer {
 public:
  table_writer() = default;
  table_writer(const table_writer&) = delete;
  table_writer& operator=(const table_writer&) = delete;
  ~table_writer();

  // In the data directory `dir`, which every phase of the writer and its commit acts through.
  outcome begin(const data_directory& dir, std::string_view name,
                std::vector<variable_info> variables);
  // One cell per variable: numbers for numeric variables, texts for character ones.
  outcome write_row(const std::vector<double>& numbers, const std::vector<std::string>& texts);
  outcome finish();  // flushes and closes the temporary files; the commit syncs them
  outcome commit(directory_notes* notes = nullptr);
  void discard();
  // After a commit: whether a data set of that name was replaced.
  bool replaced() const { return replaced_; }

 private:
  friend outcome commit_together(const std::vector<table_writer*>& writers,
                                 directory_notes* notes);
  // Once its files are data sets: its temporaries are no longer its own to remove.
  void committed(bool replaced) noexcept;
  std::vector<variable_info> variables_;
  data_directory dir_;  // outlives private_, which is made and removed through it
  // What the files hold, for the journal: a roll-back tells the commit's own files by it.
  byte_digest csv_bytes_;
  content_id csv_made_, meta_made_;
  std::filesystem::path final_csv_, final_meta_, temp_csv_, temp_meta_;
  private_dir private_;  // where the temporaries, the backups and the journal's temporary are made
  std::FILE* file_ = nullptr;
  int lock_csv_ = -1, lock_meta_ = -1;  // hold the temporary files' locks until commit or discard
  bool finished_ = false;
  bool replaced_ = false;
};

// Commits finished writers of one data directory all or none: under the directory's lock, the
// data sets they replace are kept as hidden backups in the writers' private directories and a
// journal names them, with the files the commit found and made, until every rename has been made;
// a failed rename restores them, and a commit cut short by a crash is rolled back by the next
// reader or writer of the directory, for each data set that nobody has written since. What the commit found in the directory goes to
// `notes` (null: not wanted).
outcome commit_together(const std::vector<table_writer*>& writers,
                        directory_notes* notes = nullptr);

}  // namespace zoq::host
