// The roll-back of a commit that a run left unfinished, and what it says of it.
#include "host/roll_back.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "host/journal_view.h"
#include "host/names.h"
#include "host/private_files.h"
#include "host/temporaries.h"

namespace zoq::host {
namespace {

namespace fs = std::filesystem;

std::string name_list(const std::vector<std::string>& names) {
  std::string r;
  for (const auto& n : names) r += (r.empty() ? "" : ", ") + n;
  return r;
}

// A data set that a roll-back leaves as it stands, where the backups of its files went, and,
// where backups the commit kept of it are gone, what readers get of it now.
struct left_data_set {
  std::string name;
  std::vector<std::string> kept;
  bool unproven = false;
  std::string now;
};

// What each file of the data set `n` is, where a backup of one is lost; empty otherwise.
std::string now_where_lost(const std::string& n, const std::vector<journal_entry>& entries,
                           const journal_view& v) {
  std::vector<std::string> files;
  bool lost = false, all_made = true;
  for (size_t k = 0; k < entries.size(); ++k) {
    if (data_set_of(entries[k].final_name) != n) continue;
    const file_state st = v.states[k];
    lost = lost || st == file_state::lost;
    all_made = all_made && (st == file_state::lost || st == file_state::made);
    files.push_back(entries[k].final_name +
                    (st == file_state::lost || st == file_state::made ? " as that commit made it"
                     : st == file_state::before                     ? " as it was before it"
                                                                    : " as written since"));
  }
  if (!lost) return {};
  if (all_made) return n + " as that commit made it";
  std::string r;
  for (const auto& f : files) r += (r.empty() ? "" : " and ") + f;
  return r;
}

// Keeps the backup of a data set that is left as it stands, under its name without the leading
// dot beside the data set, which no sweep takes: it may be the only copy of what stood there
// before the commit. A link, so that the backup stays where the journal names it until the
// roll-back is done. What is no regular file is no backup of zhost's, and stays as it stands; a
// backup that is gone (its private directory with it) is none to keep.
outcome set_aside(backup_dirs& dirs, const std::string& backup, std::vector<std::string>& kept) {
  const int dir_fd = dirs.dir_fd();
  const size_t slash = backup.find('/');
  const std::string to = backup.substr(slash == std::string::npos ? 1 : slash + 2);
  const look there = dirs.look_backup(backup);
  if (there.unknown()) return outcome::failure("cannot keep " + backup + ": " + unknown_text(there, backup));
  if (!there.regular()) {
    // Already set aside by a roll-back that was cut short, and gone since from where it was.
    if (!dirs.identity(backup) && identity_at(dir_fd, to)) kept.push_back(to);
    return {};
  }
  int why = dirs.move(backup, to, true) == 0 ? 0 : errno;
  std::string leaf;
  if (why == EEXIST && same_file(dirs.at(backup, leaf), leaf, dir_fd, to)) why = 0;
  // A file system without hard links: renamed, never over a file.
  if (why != 0 && why != EEXIST && why != ENOENT && nothing_at(dir_fd, to) &&
      dirs.move(backup, to, false) == 0)
    why = 0;
  if (why == 0 || (why == ENOENT && identity_at(dir_fd, to))) kept.push_back(to);
  if (why == 0 || why == ENOENT) return {};
  return outcome::failure("cannot keep " + backup + ": " + std::strerror(why));
}

// The data sets a roll-back leaves as they stand, in the journal's order, then by name.
std::vector<std::string> held_data_sets(const std::vector<journal_entry>& entries,
                                        const journal_view& v) {
  std::vector<std::string> held;
  for (const auto& n : data_sets_of(entries))
    if (v.held(n)) held.push_back(n);
  for (const auto& n : v.unproven)
    if (std::find(held.begin(), held.end(), n) == held.end()) held.push_back(n);
  return held;
}

// Puts back what the commit replaced of each data set that is not held, from its backup (a file
// that was new goes): the failure of the first that cannot be.
outcome restore(backup_dirs& dirs, const std::vector<journal_entry>& entries,
                const journal_view& v) {
  outcome restored;
  for (size_t k = 0; k < entries.size(); ++k) {
    const journal_entry& e = entries[k];
    if (v.held(data_set_of(e.final_name)) || v.states[k] != file_state::made) continue;
    const bool done = e.backup.empty()
                          ? commit_unlink(dirs.dir_fd(), e.final_name.c_str(), 0) == 0
                          : dirs.move(e.backup, e.final_name, false) == 0;
    if (!done && errno != ENOENT && restored)
      restored = outcome::failure("cannot restore " + e.final_name + ": " + std::strerror(errno));
  }
  return restored;
}

// Undoes what an unfinished commit did and nothing else: a file it renamed into place goes
// back to what stood there before, unless the data set is held (see journal_view), which then
// stays as it stands, its backups kept beside it. Backups go only once every name is restored;
// until then the journal stays, so that the next reader or writer tries again. A failure says
// why the roll-back could not be made. Every name is taken through `dirs`.
outcome roll_back(backup_dirs& dirs, const std::vector<journal_entry>& entries,
                  const journal_view& v, std::vector<std::string>& rolled_back,
                  std::vector<left_data_set>& left) {
  if (outcome restored = restore(dirs, entries, v); !restored) return restored;
  const int dir_fd = dirs.dir_fd();
  std::vector<left_data_set> left_here;
  std::vector<std::string> backups;  // to go once kept or restored
  for (const auto& n : held_data_sets(entries, v)) {
    // A data set that a damaged journal names but that has no file nor backup is none.
    if (v.unproven.count(n) && !v.beside.count(n) && nothing_at(dir_fd, lower(n) + ".csv") &&
        nothing_at(dir_fd, lower(n) + ".meta.csv"))
      continue;
    left_here.push_back({n, {}, v.unproven.count(n) > 0, now_where_lost(n, entries, v)});
    std::vector<std::string> mine;
    const auto add = [&mine](const std::string& b) {
      if (std::find(mine.begin(), mine.end(), b) == mine.end()) mine.push_back(b);
    };
    for (const auto& e : entries)
      if (!e.backup.empty() && data_set_of(e.final_name) == n) add(e.backup);
    if (const auto found = v.beside.find(n); found != v.beside.end())
      for (const auto& b : found->second) add(b);
    for (const auto& b : mine)
      if (outcome aside = set_aside(dirs, b, left_here.back().kept); !aside) return aside;
    backups.insert(backups.end(), mine.begin(), mine.end());
  }
  // A backup of a file never replaced is a second link to it, which a rename leaves in place.
  for (const auto& e : entries)
    if (!e.backup.empty() && !v.held(data_set_of(e.final_name))) backups.push_back(e.backup);
  for (const auto& b : backups)
    if (dirs.regular(b)) dirs.remove(b);
  // The private directories of the commit go with their backups; one that holds more stays for
  // the sweep. By name in the data directory: no link there is followed.
  for (const auto& b : backups)
    if (const size_t slash = b.find('/'); slash != std::string::npos)
      commit_unlink(dir_fd, b.substr(0, slash).c_str(), AT_REMOVEDIR);
  for (const auto& n : data_sets_of(entries))
    if (!v.held(n)) rolled_back.push_back(n);
  left.insert(left.end(), left_here.begin(), left_here.end());
  return {};
}

// What recover() says of a data set it left as it stands.
std::string left_warning(const left_data_set& d, bool earlier_version) {
  if (d.unproven && !d.now.empty()) {
    std::string w = "WARNING: The data set " + d.name + " cannot be restored to what it was before "
                    "an unfinished commit of an earlier run: backups that commit kept of it are "
                    "gone. " + d.name + " is left as it stands: readers get " + d.now;
    if (!d.kept.empty()) w += ", and files it may have had before that commit are kept as " +
                              name_list(d.kept);
    return w + ".";
  }
  if (d.unproven) {
    std::string w = "WARNING: The journal of an unfinished commit of an earlier run cannot tell "
                    "what the commit did to the data set " + d.name + "; " + d.name +
                    " is left as it stands";
    if (!d.kept.empty()) w += ", and files it may have had before that commit are kept as " +
                              name_list(d.kept);
    return w + ".";
  }
  std::string w =
      earlier_version
          ? "WARNING: An unfinished commit in a journal of an earlier version of zhost names the "
            "data set " + d.name + " but not the file it made; " + d.name + " is left as it stands"
          : "WARNING: The data set " + d.name + " was written after an earlier run's commit of "
            "it was cut short; it is left as it stands";
  if (!d.kept.empty())
    w += ", and its files as they were before that commit are kept as " + name_list(d.kept);
  return w + ".";
}

// What a journal says of itself besides its void lines: that it holds no line, or names a
// backup that is not there for a file its commit made.
void note_damage(const fs::path& dir, const journal_lines& j, const journal_view& v,
                 directory_notes* notes) {
  if (j.entries.empty() && j.voided.empty())
    note(notes,
         "WARNING: The journal " + journal_path(dir).string() + " of an unfinished commit of an "
         "earlier run holds no line; nothing is rolled back.",
         true);
  for (size_t k = 0; k < j.entries.size(); ++k)
    if (v.states[k] == file_state::lost)
      note(notes,
           "WARNING: " + journal_where(dir, j.numbers[k]) + " names " + j.entries[k].backup +
               " as the backup of " + j.entries[k].final_name +
               ", but no regular file stands there; " + j.entries[k].final_name +
               " cannot be restored.",
           true);
}

// What readers get of the data sets of a journal kept while its roll-back cannot be made: those
// it proves as they were before its commit, the others as they stand.
std::string kept_reading(const std::vector<journal_entry>& entries, const journal_view& v) {
  std::vector<std::string> before, standing;
  for (const auto& n : data_sets_of(entries)) (v.held(n) ? standing : before).push_back(n);
  for (const auto& n : v.unproven)
    if (std::find(standing.begin(), standing.end(), n) == standing.end()) standing.push_back(n);
  std::string r;
  if (!before.empty()) r = name_list(before) + " read as they were before it";
  if (!standing.empty())
    r += (r.empty() ? "" : ", ") + name_list(standing) + " as the commit left them";
  return r;
}

// Whether a journal is that of a commit that made every rename, whose backups are gone since: a
// journal whose removal failed once its commit was done, or one cut between the last rename and
// the removal, its private directories gone. Every line is whole and of this version, each file
// of a data set has one, each is as the commit made it, and no backup is left to restore from.
bool finished_commit(const journal_lines& j, const journal_view& v) {
  if (j.entries.empty() || !j.voided.empty() || !v.beside.empty()) return false;
  std::map<std::string, int> lines;
  bool lost = false;
  for (size_t k = 0; k < j.entries.size(); ++k) {
    const journal_entry& e = j.entries[k];
    if (e.by != journal_entry::form::contents) return false;
    if (v.states[k] != file_state::lost && (v.states[k] != file_state::made || !e.backup.empty()))
      return false;
    lost = lost || v.states[k] == file_state::lost;
    ++lines[e.final_name];
  }
  for (const auto& n : data_sets_of(j.entries))
    if (lines[lower(n) + ".csv"] != 1 || lines[lower(n) + ".meta.csv"] != 1) return false;
  return lost;
}

// The end of a roll-back: the notes in the log, then the journal removed, or said to stay.
recovery drop_journal(const fs::path& dir, int dir_fd, bool rolled_back, directory_notes* notes) {
  // Once the journal is gone no later run can tell that a data set was left as it stands: what
  // was found is in the log first, should this run be cut right after the removal.
  write_notes_and_forget(notes);
  if (const int error = remove_journal_at(dir_fd); error != 0) {
    note(notes,
         journal_left_warning(dir, error, rolled_back,
                              "What it names reads as said above meanwhile."),
         true);
    write_notes_and_forget(notes);
  }
  return recovery::rolled_back;
}

// A journal marked done: its commit made every rename and found each name holding its file, so
// it is finished, never undone. Its backups go (a backup that stays is the next sweep's, as no
// journal names it then), with the private directories they empty, and then the journal.
recovery finish_commit(const fs::path& dir, int dir_fd, const journal_lines& j,
                       directory_notes* notes) {
  backup_dirs dirs(dir_fd);
  const journal_view view = view_of(dirs, j, false);
  std::vector<std::string> made, standing;
  for (const auto& n : data_sets_of(j.entries)) {
    bool as_made = true;
    for (size_t k = 0; k < j.entries.size(); ++k)
      if (data_set_of(j.entries[k].final_name) == n && view.states[k] != file_state::made &&
          view.states[k] != file_state::lost)
        as_made = false;
    (as_made ? made : standing).push_back(n);
  }
  std::string said = "NOTE: A commit of an earlier run had made every rename, but its journal stayed: ";
  if (!made.empty())
    said += name_list(made) + (made.size() == 1 ? " is" : " are") + " as that commit made " +
            (made.size() == 1 ? "it" : "them");
  if (!standing.empty())
    said += std::string(made.empty() ? "" : ", ") + name_list(standing) +
            (standing.size() == 1 ? " is left as it stands" : " are left as they stand");
  note(notes, said + ", and the journal is removed.");
  for (const auto& e : j.entries)
    if (!e.backup.empty() && dirs.regular(e.backup)) dirs.remove(e.backup);
  for (const auto& e : j.entries)
    if (const size_t slash = e.backup.find('/'); slash != std::string::npos)
      commit_unlink(dir_fd, e.backup.substr(0, slash).c_str(), AT_REMOVEDIR);
  return drop_journal(dir, dir_fd, false, notes);
}

}  // namespace

std::string journal_left_warning(const fs::path& dir, int error, bool rolled_back,
                                 const std::string& data_sets) {
  return "WARNING: The journal " + journal_path(dir).string() + " could not be removed (" +
         std::strerror(error) + "); it is left, and the next run that reads or writes the data "
         "directory finishes the " + (rolled_back ? "roll-back" : "commit") + " and removes it. " +
         data_sets;
}

// A journal left by a commit that did not finish: its run ended between the renames. Called with
// the lock held exclusively.
recovery recover(const fs::path& dir, int dir_fd, directory_notes* notes, std::string* why) {
  signals_held held;
  int error = 0;
  const std::optional<journal_lines> j = read_journal(dir, dir_fd, &error);
  if (!j && error != 0) {
    // Its commit cannot be known, so neither undone nor forgotten: the journal stays for a run
    // that can read it.
    note(notes,
         "WARNING: An unfinished commit of an earlier run cannot be rolled back (cannot read " +
             journal_path(dir).string() + ": " + std::strerror(error) +
             "); until it can be, no data set of the directory can be read and no step can "
             "write to it.",
         true);
    if (why != nullptr) *why = "cannot read " + journal_path(dir).string() + ": " + std::strerror(error);
    return recovery::kept;
  }
  if (!j) {
    // No commit leaves one: there is nothing to roll back, and nothing to remove.
    note(notes,
         "WARNING: " + foreign_journal_text(dir, dir_fd) +
             "; it is left as it stands, and no step can write to the data directory until it is "
             "removed.",
         true);
    return recovery::foreign;
  }
  for (const auto& v : j->voided) note(notes, v, true);
  // A mark with no line before it is no commit's: such a journal holds no line.
  if (j->done && !j->entries.empty()) return finish_commit(dir, dir_fd, *j, notes);
  backup_dirs dirs(dir_fd);
  const journal_view view = view_of(dirs, *j, true);
  if (!view.unknown.empty()) {
    // What the commit did cannot be told: nothing is touched, and its data sets wait for a run
    // that can look.
    note(notes,
         "WARNING: An unfinished commit of an earlier run cannot be rolled back (" + view.unknown +
             "); until it can be, the data sets it names cannot be read and no step can write to "
             "the data directory.",
         true);
    if (why != nullptr) *why = view.unknown;
    return recovery::kept;
  }
  if (finished_commit(*j, view)) {
    const std::vector<std::string> names = data_sets_of(j->entries);
    note(notes, "NOTE: A commit of an earlier run had made every rename, but its journal stayed: " +
                    name_list(names) + (names.size() == 1 ? " is" : " are") +
                    " as that commit made " + (names.size() == 1 ? "it" : "them") +
                    ", and the journal is removed.");
    return drop_journal(dir, dir_fd, false, notes);
  }
  note_damage(dir, *j, view, notes);
  std::vector<std::string> rolled_back;
  std::vector<left_data_set> left;
  if (const outcome rolled = roll_back(dirs, j->entries, view, rolled_back, left); !rolled) {
    note(notes,
         "WARNING: An unfinished commit of an earlier run cannot be rolled back (" +
             rolled.message() + "); until it is, " + kept_reading(j->entries, view) +
             " and no step can write to the data directory.",
         true);
    if (why != nullptr) *why = rolled.message();
    return recovery::kept;
  }
  if (!rolled_back.empty())
    note(notes, "NOTE: An unfinished commit of an earlier run was rolled back: " +
                    name_list(rolled_back) +
                    (rolled_back.size() == 1 ? " is as it was" : " are as they were") +
                    " before it.");
  // Lines of earlier versions tell no file by what it holds: what they leave may be the
  // commit's own.
  std::set<std::string> earlier;
  for (const auto& e : j->entries)
    if (e.by != journal_entry::form::contents) earlier.insert(data_set_of(e.final_name));
  for (const auto& d : left) note(notes, left_warning(d, earlier.count(d.name) > 0));
  return drop_journal(dir, dir_fd, true, notes);
}

}  // namespace zoq::host
