#pragma once
// What a journal that a run left proves of its commit as the directory stands, and what readers
// take from a journal kept while its roll-back cannot be made.
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "host/journal.h"
#include "host/private_files.h"

namespace zoq::host {

// Where a file of an unfinished commit stands: as the commit made it, as it was before (never
// renamed, or already restored), changed since by someone else, or as the commit made it with
// nothing to restore (its backup gone, or no regular file: a damaged journal's, or one put there
// by hand).
// `unknown`: a look at its name or its backup, or the read of what it holds, failed otherwise than
// ENOENT, so that none of these can be told.
enum class file_state { made, before, changed, lost, unknown };

// What a journal proves of its commit as the directory stands. A data set stays as it stands
// when someone has written it since (`changed`), or when the journal cannot tell what its commit
// did to it (`unproven`): a void line names it, a line of it is lost, one of its two files has no
// line or more than one (a line copied over another stands in for it), or a hidden backup of one
// of its files stands beside the journal that no line names (a second backup of a file, or one
// beside a line that names another or none). Restoring one file of such a data set could tear
// it, and its backups may be the only copies of its files as they were.
struct journal_view {
  std::vector<file_state> states;
  std::set<std::string> changed, unproven;
  std::map<std::string, std::vector<std::string>> beside;  // hidden backups of unproven data sets
  // The first look or read that could not be told ("cannot look at p.csv: reason"), empty where
  // none: the roll-back then waits, touching nothing, and readers of its data sets stop.
  std::string unknown;
  bool held(const std::string& data_set) const {
    return changed.count(data_set) > 0 || unproven.count(data_set) > 0;
  }
};

// `look_beside`: a journal that a run left, not the one of a commit under way.
// The private directories and the data directory are taken through `dirs`.
journal_view view_of(backup_dirs& dirs, const journal_lines& j, bool look_beside);

// A journal kept while its roll-back cannot be made, as readers take it.
struct kept_journal {
  journal_lines lines;
  journal_view view;
};

// The name a name of a kept journal reads as: what stood there before the commit, a backup as
// the journal names it (empty: none stood there).
std::string as_before(const std::string& name, const kept_journal& kept);

}  // namespace zoq::host
