// The roll-back of a commit that a run left unfinished, and what it says of it.
#include "host/roll_back.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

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

// A data set that a roll-back leaves as it stands, and where the backups of its files went.
struct left_data_set {
  std::string name;
  std::vector<std::string> kept;
  bool unproven = false;
};

// Keeps the backup of a data set that is left as it stands, under its name without the leading
// dot, which no sweep takes: it may be the only copy of what stood there before the commit. A
// link, so that the backup stays where the journal names it until the roll-back is done. What is
// no regular file is no backup of zhost's, and stays as it stands.
outcome set_aside(const fs::path& dir, const std::string& backup, std::vector<std::string>& kept) {
  // Beside the data set, wherever the commit kept it.
  const fs::path from = dir / backup, to = dir / from.filename().string().substr(1);
  if (identity_of(from) && !backup_at(dir, backup)) return {};
  int why = move_backup(dir, backup, to, true) == 0 ? 0 : errno;
  // Already set aside by a roll-back that was cut short.
  if (why == EEXIST && same_file(from, to)) why = 0;
  // A file system without hard links: renamed, never over a file.
  struct stat st{};
  if (why != 0 && why != EEXIST && why != ENOENT && ::lstat(to.c_str(), &st) != 0 &&
      move_backup(dir, backup, to, false) == 0)
    why = 0;
  if (why == 0 || (why == ENOENT && identity_of(to))) kept.push_back(to.filename().string());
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

// Undoes what an unfinished commit did and nothing else: a file it renamed into place goes
// back to what stood there before, unless the data set is held (see journal_view), which then
// stays as it stands, its backups kept beside it. Backups go only once every name is restored;
// until then the journal stays, so that the next reader or writer tries again. A failure says
// why the roll-back could not be made.
outcome roll_back(const fs::path& dir, const std::vector<journal_entry>& entries,
                  const journal_view& v, std::vector<std::string>& rolled_back,
                  std::vector<left_data_set>& left) {
  outcome restored;
  for (size_t k = 0; k < entries.size(); ++k) {
    const journal_entry& e = entries[k];
    if (v.held(data_set_of(e.final_name)) || v.states[k] != file_state::made) continue;
    const auto final_path = dir / e.final_name;
    const bool done = e.backup.empty()
                          ? ::unlink(final_path.c_str()) == 0
                          : move_backup(dir, e.backup, final_path, false) == 0;
    if (!done && errno != ENOENT && restored)
      restored = outcome::failure("cannot restore " + e.final_name + ": " + std::strerror(errno));
  }
  if (!restored) return restored;
  std::vector<left_data_set> left_here;
  std::vector<std::string> backups;  // to go once kept or restored
  for (const auto& n : held_data_sets(entries, v)) {
    // A data set that a damaged journal names but that has no file nor backup is none.
    if (v.unproven.count(n) && !v.beside.count(n) && !identity_of(dir / (lower(n) + ".csv")) &&
        !identity_of(dir / (lower(n) + ".meta.csv")))
      continue;
    left_here.push_back({n, {}, v.unproven.count(n) > 0});
    std::vector<std::string> mine;
    const auto add = [&mine](const std::string& b) {
      if (std::find(mine.begin(), mine.end(), b) == mine.end()) mine.push_back(b);
    };
    for (const auto& e : entries)
      if (!e.backup.empty() && data_set_of(e.final_name) == n) add(e.backup);
    if (const auto found = v.beside.find(n); found != v.beside.end())
      for (const auto& b : found->second) add(b);
    for (const auto& b : mine)
      if (outcome aside = set_aside(dir, b, left_here.back().kept); !aside) return aside;
    backups.insert(backups.end(), mine.begin(), mine.end());
  }
  // A backup of a file never replaced is a second link to it, which a rename leaves in place.
  for (const auto& e : entries)
    if (!e.backup.empty() && !v.held(data_set_of(e.final_name))) backups.push_back(e.backup);
  for (const auto& b : backups)
    if (backup_at(dir, b)) ::unlink((dir / b).c_str());
  // The private directories of the commit go with their backups; one that holds more stays for
  // the sweep.
  for (const auto& b : backups)
    if (const size_t slash = b.find('/'); slash != std::string::npos)
      ::rmdir((dir / b.substr(0, slash)).c_str());
  for (const auto& n : data_sets_of(entries))
    if (!v.held(n)) rolled_back.push_back(n);
  left.insert(left.end(), left_here.begin(), left_here.end());
  return {};
}

// What recover() says of a data set it left as it stands.
std::string left_warning(const left_data_set& d, bool earlier_version) {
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

}  // namespace

// A journal left by a commit that did not finish: its run ended between the renames. Called with
// the lock held exclusively.
recovery recover(const fs::path& dir, directory_notes* notes) {
  signals_held held;
  int error = 0;
  const std::optional<journal_lines> j = read_journal(dir, &error);
  if (!j && error != 0) {
    // Its commit cannot be known, so neither undone nor forgotten: the journal stays for a run
    // that can read it.
    note(notes,
         "WARNING: An unfinished commit of an earlier run cannot be rolled back (cannot read " +
             journal_path(dir).string() + ": " + std::strerror(error) +
             "); until it can be, the data sets it names read as they stand and no step can "
             "write to the data directory.",
         true);
    return recovery::kept;
  }
  if (!j) {
    // No commit leaves one: there is nothing to roll back, and nothing to remove.
    note(notes,
         "WARNING: " + foreign_journal_text(dir) +
             "; it is left as it stands, and no step can write to the data directory until it is "
             "removed.",
         true);
    return recovery::foreign;
  }
  for (const auto& v : j->voided) note(notes, v, true);
  const journal_view view = view_of(dir, *j, true);
  note_damage(dir, *j, view, notes);
  std::vector<std::string> rolled_back;
  std::vector<left_data_set> left;
  if (const outcome rolled = roll_back(dir, j->entries, view, rolled_back, left); !rolled) {
    note(notes,
         "WARNING: An unfinished commit of an earlier run cannot be rolled back (" +
             rolled.message() + "); until it is, " + name_list(data_sets_of(j->entries)) +
             " read as they were before it and no step can write to the data directory.",
         true);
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
  // Once the journal is gone no later run can tell that a data set was left as it stands: what
  // was found is in the log first, should this run be cut right after the removal.
  write_notes_and_forget(notes);
  remove_journal(dir);
  return recovery::rolled_back;
}

}  // namespace zoq::host
