// What a journal that a run left proves of its commit, as the directory stands.
#include "host/journal_view.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "host/names.h"
#include "host/private_files.h"
#include "host/temporaries.h"

namespace zoq::host {
namespace {

namespace fs = std::filesystem;

// A file an earlier version told by where it stood, told by what a copy of the directory or its
// file system mounted again keeps of that: its size and time of change (to the second only, as
// tar keeps it).
bool same_but_place(const file_id& a, const std::optional<file_id>& b) {
  return b && a.size == b->size && a.sec == b->sec && (a.nsec == b->nsec || a.nsec == 0);
}

file_state state_of(backup_dirs& dirs, const journal_entry& e, std::string& unknown) {
  using form = journal_entry::form;
  const int at = dirs.dir_fd();
  const auto cannot_tell = [&](std::string why) {
    if (unknown.empty()) unknown = std::move(why);
    return file_state::unknown;
  };
  const look now = look_at(at, e.final_name);
  const bool backed_up = !e.backup.empty();
  if (now.unknown()) return cannot_tell(unknown_text(now, e.final_name));
  // Only a name that holds nothing is a new file gone.
  if (now.absent()) return backed_up ? file_state::changed : file_state::before;
  const look backup = backed_up ? dirs.look_backup(e.backup) : look{};
  if (backed_up && backup.unknown()) return cannot_tell(unknown_text(backup, e.backup));
  // What the commit made is told by its bytes, wherever the directory now stands.
  int read_error = 0;
  const bool made_bytes = e.by == form::contents && e.made && now.regular() &&
                          now.st.st_size == e.made->size &&
                          content_at(at, e.final_name, &read_error, &now.st) == e.made;
  if (read_error != 0 && read_error != ENOENT)
    return cannot_tell(read_error_text(e.final_name, read_error));
  const file_id id{static_cast<uint64_t>(now.st.st_dev), static_cast<uint64_t>(now.st.st_ino),
                   now.st.st_size, now.st.st_mtim.tv_sec, now.st.st_mtim.tv_nsec};
  if (made_bytes || (e.by == form::places && same_but_place(id, e.made_at)))
    return !backed_up || backup.regular() ? file_state::made : file_state::lost;
  // What stood there: the file its backup still links to, or one of the same bytes.
  std::string leaf;
  std::string why;
  if (backed_up && backup.regular() &&
      same_file(at, e.final_name, dirs.at(e.backup, leaf), leaf, &why))
    return file_state::before;
  if (!why.empty()) return cannot_tell(why);
  switch (e.by) {
    case form::contents:
      // A backup that is gone was put back in place by a roll-back that was cut short.
      return backed_up && backup.absent() ? file_state::before : file_state::changed;
    case form::places:
      return same_but_place(id, e.before) || same_but_place(id, e.kept) ? file_state::before
                                                                         : file_state::changed;
    case form::names: break;
  }
  // A line that names the files only: anything else may have been written since, and stays.
  return file_state::changed;
}

// The data set file whose hidden backup `backup` is (.FILE.zhost-PID-XXXXXX.old).
std::string file_of_backup(const std::string& backup) {
  return backup.substr(1, backup.find(".zhost-") - 1);
}

// The hidden backups of the directory, by data set, in name order: those of a commit whose
// journal lost the lines that named them among them. Those beside the data sets (earlier versions
// kept them there) and those in this user's private directories, named as a journal names them
// (`prefix`: the private directory's, with its slash), each listed through its descriptor.
// A backup that cannot be looked at, or a private directory that cannot be opened, may be one:
// `unknown` gets the reason.
void look_for_backups(backup_dirs& dirs, int in, const std::string& prefix,
                      std::map<std::string, std::vector<std::string>>& found,
                      std::string& unknown) {
  for (const std::string& n : names_in(in)) {
    if (prefix.empty() && private_dir_name(n)) {
      if (const int fd = dirs.private_fd(n); fd >= 0)
        look_for_backups(dirs, fd, n + "/", found, unknown);
      else if (errno != ENOENT && errno != EPERM && unknown.empty())
        unknown = "cannot look in " + n + ": " + std::strerror(errno);
      continue;
    }
    if (n.size() < 2 || n[0] != '.' || n.find(".zhost-") == std::string::npos) continue;
    const std::string file = file_of_backup(n);
    if (!data_set_file(file) || !backup_name_of(file, prefix + n)) continue;
    const look l = dirs.look_backup(prefix + n);
    if (l.unknown() && unknown.empty()) unknown = unknown_text(l, prefix + n);
    if (l.regular()) found[data_set_of(file)].push_back(prefix + n);
  }
}

std::map<std::string, std::vector<std::string>> backups_beside(backup_dirs& dirs,
                                                               std::string& unknown) {
  std::map<std::string, std::vector<std::string>> found;
  look_for_backups(dirs, dirs.dir_fd(), "", found, unknown);
  for (auto& [name, list] : found) std::sort(list.begin(), list.end());
  return found;
}

}  // namespace

journal_view view_of(backup_dirs& dirs, const journal_lines& j, bool look_beside) {
  journal_view v;
  for (const auto& e : j.entries) v.states.push_back(state_of(dirs, e, v.unknown));
  std::map<std::string, int> lines;  // by file
  // Data sets with lines of earlier versions; files whose line names a backup.
  std::set<std::string> earlier, named;
  for (size_t k = 0; k < j.entries.size(); ++k) {
    const journal_entry& e = j.entries[k];
    const std::string n = data_set_of(e.final_name);
    ++lines[e.final_name];
    if (e.by != journal_entry::form::contents) earlier.insert(n);
    if (!e.backup.empty()) named.insert(e.backup);
    if (v.states[k] == file_state::changed) v.changed.insert(n);
    if (v.states[k] == file_state::lost) v.unproven.insert(n);
  }
  // A line of each file, once; a journal of an earlier version may name one file of a data set
  // alone, and is held only to naming none twice.
  for (const auto& n : data_sets_of(j.entries))
    for (const std::string& file : {lower(n) + ".csv", lower(n) + ".meta.csv"})
      if (const auto found = lines.find(file);
          found == lines.end() ? !earlier.count(n) : found->second != 1)
        v.unproven.insert(n);
  v.unproven.insert(j.void_data_sets.begin(), j.void_data_sets.end());
  if (look_beside) {
    auto beside = backups_beside(dirs, v.unknown);
    for (const auto& [n, list] : beside)
      for (const auto& b : list)
        if (!named.count(b)) v.unproven.insert(n);
    for (auto& [n, list] : beside)
      if (v.unproven.count(n)) v.beside[n] = std::move(list);
  }
  for (const auto& n : v.unproven) v.changed.erase(n);
  return v;
}

std::string as_before(const std::string& name, const kept_journal& kept) {
  for (size_t k = 0; k < kept.lines.entries.size(); ++k) {
    const journal_entry& e = kept.lines.entries[k];
    if (e.final_name != name || kept.view.held(data_set_of(name))) continue;
    if (kept.view.states[k] != file_state::made) break;
    return e.backup;
  }
  return name;
}

}  // namespace zoq::host
