// The data directory's lock, the commit journal, the roll-back of an unfinished commit, the
// opening of data sets and the start-up sweep.
#include "host/directory.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <vector>

#include "host/digest.h"
#include "host/names.h"
#include "host/private_files.h"
#include "host/temporaries.h"

namespace zoq::host {
namespace {

namespace fs = std::filesystem;

constexpr const char* kJournal = ".zhost-journal";
// A journal line holds a name of at most 80 bytes, its backup's in a private directory (some 110)
// and the size and digest of what the commit made (the version before wrote three places of at
// most 104 bytes instead): a commit of a step's few outputs writes a few KB. A MiB is room for a thousand data sets, and
// bounds what is read with the directory's lock held: a larger file is no commit's.
constexpr int64_t kJournalLimit = int64_t{1} << 20;

std::atomic<rename_function> g_rename{nullptr};
std::atomic<sync_function> g_sync{nullptr};
std::atomic<notes_writer> g_notes_writer{nullptr};
std::atomic<void*> g_notes_context{nullptr};

std::string content_text(const std::optional<content_id>& id) {
  if (!id) return "-";
  char buf[48];
  std::snprintf(buf, sizeof buf, "%lld#%016llx", static_cast<long long>(id->size),
                static_cast<unsigned long long>(id->digest));
  return buf;
}

std::optional<content_id> parse_content(const std::string& text) {
  char tail = 0;
  long long size = 0;
  unsigned long long digest = 0;
  if (std::sscanf(text.c_str(), "%lld#%llx%c", &size, &digest, &tail) != 2 || size < 0)
    return std::nullopt;
  return content_id{size, digest};
}

std::optional<file_id> parse_id(const std::string& text) {
  file_id id;
  char tail = 0;
  unsigned long long dev = 0, ino = 0;
  long long size = 0, sec = 0, nsec = 0;
  if (std::sscanf(text.c_str(), "%llu:%llu:%lld:%lld:%lld%c", &dev, &ino, &size, &sec, &nsec,
                  &tail) != 5)
    return std::nullopt;
  id = {dev, ino, size, sec, nsec};
  return id;
}

// A line a file: its name, its backup and what the commit makes of it. Earlier versions wrote the
// name and backup alone, or with where the files they made and found stood.
std::string journal_text(const std::vector<journal_entry>& entries) {
  std::string text;
  for (const auto& e : entries)
    text += e.final_name + "\t" + (e.backup.empty() ? std::string("-") : e.backup) + "\t" +
            content_text(e.made) + "\n";
  return text;
}

std::string data_set_of(const std::string& file) {
  for (const char* suffix : {".meta.csv", ".csv"}) {
    const size_t n = std::strlen(suffix);
    if (file.size() > n && file.compare(file.size() - n, n, suffix) == 0)
      return upper(file.substr(0, file.size() - n));
  }
  return upper(file);
}

// A name a commit journals: a data set's CSV file or sidecar.
bool data_set_file(const std::string& n) {
  for (const char* suffix : {".meta.csv", ".csv"}) {
    const size_t k = std::strlen(suffix);
    if (n.size() > k && n.compare(n.size() - k, k, suffix) == 0 &&
        valid_data_set_name(std::string_view(n).substr(0, n.size() - k)))
      return true;
  }
  return false;
}

// The whole journal, or none when its name holds no regular file or one larger than any journal:
// a pipe there would wait for a writer, and a file of a GB take its size in memory and half a
// minute to read, with the directory's lock held, and every run of the directory with it. None
// too, with `error` set, when a journal stands there that cannot be read: taken for an empty one,
// its commit would be left torn and the journal, its only record, removed.
std::optional<std::string> journal_bytes(const fs::path& dir, int* error = nullptr) {
  // A commit leaves a regular file there, never a link, which would lead a roll-back anywhere.
  const int fd = ::open((dir / kJournal).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  // A socket cannot be opened at all: it is no journal, as a pipe is not, rather than none.
  if (fd < 0) {
    if (errno == ENOENT) return std::string();
    if (errno != ENXIO && errno != ELOOP && error != nullptr) *error = errno;
    return std::nullopt;
  }
  struct stat st{};
  std::optional<std::string> text;
  // Only a journal of this user's own runs: another user's file there is theirs to keep.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
      st.st_size <= kJournalLimit) {
    text.emplace();
    char buf[4096];
    // Bounded should the file grow while it is read.
    for (ssize_t n; text->size() <= static_cast<size_t>(kJournalLimit) &&
                    (n = ::read(fd, buf, sizeof buf)) != 0;) {
      if (n > 0) {
        text->append(buf, static_cast<size_t>(n));
      } else if (errno != EINTR) {
        if (error != nullptr) *error = errno;
        text.reset();
        break;
      }
    }
    if (text && text->size() > static_cast<size_t>(kJournalLimit)) text.reset();
  }
  ::close(fd);
  return text;
}

// What a journal holds: the lines that a commit of this version or an earlier one writes, with
// their numbers; any other line is void, and `voided` gets the warning that says so, for nothing
// it names is touched.
struct journal_lines {
  std::vector<journal_entry> entries;
  std::vector<int> numbers;
  std::vector<std::string> voided;
  std::set<std::string> void_data_sets;  // named by void lines
};

std::string journal_where(const fs::path& dir, int number) {
  return "Line " + std::to_string(number) + " of " + (dir / kJournal).string();
}

std::optional<journal_lines> read_journal(const fs::path& dir, int* error = nullptr) {
  const std::optional<std::string> bytes = journal_bytes(dir, error);
  if (!bytes) return std::nullopt;
  journal_lines j;
  std::istringstream in(*bytes);
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (line.empty()) continue;
    std::vector<std::string> fields;
    std::istringstream s(line);
    for (std::string f; std::getline(s, f, '\t');) fields.push_back(f);
    const std::string where = "WARNING: " + journal_where(dir, number);
    const auto void_line = [&](std::string warning) {
      j.voided.push_back(std::move(warning));
      if (!fields.empty() && data_set_file(fields[0])) j.void_data_sets.insert(data_set_of(fields[0]));
    };
    if (fields.size() < 2 || fields.size() > 5 || fields.size() == 4 ||
        !data_set_file(fields[0]) || (fields.size() == 3 && !parse_content(fields[2]))) {
      void_line(where + " is no line of a commit journal; it is ignored.");
      continue;
    }
    journal_entry e{fields[0], fields[1] == "-" ? std::string() : fields[1]};
    // A roll-back removes the backups it names: anything but a backup of the line's own file
    // would be a data set, or someone's file, deleted by a run that only reads.
    if (!e.backup.empty() && !backup_name_of(e.final_name, e.backup)) {
      void_line(where + " names " + e.backup + " as the backup of " + e.final_name +
                ", which is no backup that zhost makes; the line is ignored and " + e.backup +
                " is left as it stands.");
      continue;
    }
    if (fields.size() == 2) e.by = journal_entry::form::names;
    if (fields.size() == 3) e.made = parse_content(fields[2]);
    if (fields.size() == 5) {
      e.by = journal_entry::form::places;
      e.made_at = parse_id(fields[2]);
      e.before = parse_id(fields[3]);
      e.kept = parse_id(fields[4]);
    }
    j.entries.push_back(std::move(e));
    j.numbers.push_back(number);
  }
  return j;
}

// Where a file of an unfinished commit stands: as the commit made it, as it was before (never
// renamed, or already restored), changed since by someone else, or as the commit made it with
// nothing to restore (its backup gone, or no regular file: a damaged journal's, or one put there
// by hand).
enum class file_state { made, before, changed, lost };

// Only a regular file is a backup that zhost made: a link put at its name leads anywhere.
bool regular_at(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Whether two names hold one file, or files of the same bytes (a backup copied where links are
// not to be had, or a copy of the directory that did not keep its links).
bool same_file(const fs::path& a, const fs::path& b) {
  struct stat sa{}, sb{};
  if (::lstat(a.c_str(), &sa) != 0 || ::lstat(b.c_str(), &sb) != 0) return false;
  if (sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino) return true;
  if (!S_ISREG(sa.st_mode) || !S_ISREG(sb.st_mode) || sa.st_size != sb.st_size) return false;
  const auto bytes = content_of(a);
  return bytes && bytes == content_of(b);
}

// A file an earlier version told by where it stood, told by what a copy of the directory or its
// file system mounted again keeps of that: its size and time of change (to the second only, as
// tar keeps it).
bool same_but_place(const file_id& a, const std::optional<file_id>& b) {
  return b && a.size == b->size && a.sec == b->sec && (a.nsec == b->nsec || a.nsec == 0);
}

file_state state_of(const fs::path& dir, const journal_entry& e) {
  using form = journal_entry::form;
  const fs::path at = dir / e.final_name;
  const auto now = identity_of(at);
  const bool backed_up = !e.backup.empty();
  if (!now) return backed_up ? file_state::changed : file_state::before;
  // What the commit made is told by its bytes, wherever the directory now stands.
  if ((e.by == form::contents && e.made && now->size == e.made->size && content_of(at) == e.made) ||
      (e.by == form::places && same_but_place(*now, e.made_at)))
    return !backed_up || backup_at(dir, e.backup) ? file_state::made : file_state::lost;
  // What stood there: the file its backup still links to, or one of the same bytes.
  if (backed_up && backup_at(dir, e.backup) && same_file(at, dir / e.backup))
    return file_state::before;
  switch (e.by) {
    case form::contents:
      // A backup that is gone was put back in place by a roll-back that was cut short.
      return backed_up && !identity_of(dir / e.backup) ? file_state::before : file_state::changed;
    case form::places:
      return same_but_place(*now, e.before) || same_but_place(*now, e.kept) ? file_state::before
                                                                             : file_state::changed;
    case form::names: break;
  }
  // A line that names the files only: anything else may have been written since, and stays.
  return file_state::changed;
}

std::vector<file_state> states_of(const fs::path& dir, const std::vector<journal_entry>& entries) {
  std::vector<file_state> states;
  for (const auto& e : entries) states.push_back(state_of(dir, e));
  return states;
}

std::string name_list(const std::vector<std::string>& names) {
  std::string r;
  for (const auto& n : names) r += (r.empty() ? "" : ", ") + n;
  return r;
}

void note(directory_notes* notes, std::string line, bool once = false) {
  if (notes != nullptr) notes->push_back({std::move(line), once});
}

std::vector<std::string> data_sets_of(const std::vector<journal_entry>& entries) {
  std::vector<std::string> names;
  for (const auto& e : entries) {
    const std::string n = data_set_of(e.final_name);
    if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
  }
  return names;
}

// The data set file whose hidden backup `backup` is (.FILE.zhost-PID-XXXXXX.old).
std::string file_of_backup(const std::string& backup) {
  return backup.substr(1, backup.find(".zhost-") - 1);
}

// The hidden backups of the directory, by data set, in name order: those of a commit whose
// journal lost the lines that named them among them. Those beside the data sets (earlier versions
// kept them there) and those in this user's private directories, named as a journal names them
// (`prefix`: the private directory's, with its slash).
void look_for_backups(const fs::path& in, const std::string& prefix,
                      std::map<std::string, std::vector<std::string>>& found) {
  std::error_code ec;
  for (fs::directory_iterator it(in, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string n = it->path().filename().string();
    if (prefix.empty() && private_dir_name(n) && own_private_dir(it->path())) {
      look_for_backups(it->path(), n + "/", found);
      continue;
    }
    if (n.size() < 2 || n[0] != '.' || n.find(".zhost-") == std::string::npos) continue;
    const std::string file = file_of_backup(n);
    if (data_set_file(file) && backup_name_of(file, prefix + n) && regular_at(it->path()))
      found[data_set_of(file)].push_back(prefix + n);
  }
}

std::map<std::string, std::vector<std::string>> backups_beside(const fs::path& dir) {
  std::map<std::string, std::vector<std::string>> found;
  look_for_backups(dir, "", found);
  for (auto& [name, list] : found) std::sort(list.begin(), list.end());
  return found;
}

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
  bool held(const std::string& data_set) const {
    return changed.count(data_set) > 0 || unproven.count(data_set) > 0;
  }
};

// `look_beside`: a journal that a run left, not the one of a commit under way.
journal_view view_of(const fs::path& dir, const journal_lines& j, bool look_beside) {
  journal_view v;
  v.states = states_of(dir, j.entries);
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
    auto beside = backups_beside(dir);
    for (const auto& [n, list] : beside)
      for (const auto& b : list)
        if (!named.count(b)) v.unproven.insert(n);
    for (auto& [n, list] : beside)
      if (v.unproven.count(n)) v.beside[n] = std::move(list);
  }
  for (const auto& n : v.unproven) v.changed.erase(n);
  return v;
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

// Opens `p` for reading, and a symbolic link there only where it is this user's or the
// directory owner's (the link itself is read, so no other can stand in for it between the
// check and the open); kForeignLink for another user's link.
int open_unless_foreign_link(int dir_fd, const fs::path& p, uid_t dir_owner) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd >= 0 || errno != ELOOP) return fd;
  const int link = ::open(p.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (link < 0) return -1;
  struct stat st{};
  char target[4096];
  ssize_t n = -1;
  const bool foreign = ::fstat(link, &st) == 0 && S_ISLNK(st.st_mode) &&
                       st.st_uid != ::geteuid() && st.st_uid != dir_owner;
  if (!foreign) n = ::readlinkat(link, "", target, sizeof target - 1);
  const int why = errno;
  ::close(link);
  if (foreign) return kForeignLink;
  if (n < 0) {
    errno = why;
    return -1;
  }
  target[n] = '\0';
  return ::openat(dir_fd, target, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
}

// A journal kept while its roll-back cannot be made, as readers take it.
struct kept_journal {
  journal_lines lines;
  journal_view view;
};

// The file a name of a kept journal reads as: what stood there before the commit.
fs::path as_before(const fs::path& dir, const std::string& name, const kept_journal& kept) {
  for (size_t k = 0; k < kept.lines.entries.size(); ++k) {
    const journal_entry& e = kept.lines.entries[k];
    if (e.final_name != name || kept.view.held(data_set_of(name))) continue;
    if (kept.view.states[k] != file_state::made) break;
    return e.backup.empty() ? fs::path() : dir / e.backup;
  }
  return dir / name;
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
         "WARNING: The journal " + (dir / kJournal).string() + " of an unfinished commit of an "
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

std::vector<std::string> directory_log::lines(const directory_notes& notes) {
  std::vector<std::string> out;
  for (const auto& n : notes)
    if (!n.once || said_.insert(n.line).second) out.push_back(n.line);
  return out;
}

void set_commit_rename(rename_function f) { g_rename.store(f); }

void set_commit_sync(sync_function f) { g_sync.store(f); }

void set_notes_writer(notes_writer f, void* context) {
  g_notes_context.store(context);
  g_notes_writer.store(f);
}

void write_notes_now(const directory_notes& notes) {
  if (const notes_writer write = g_notes_writer.load(); write != nullptr)
    write(g_notes_context.load(), notes);
}

int commit_rename(int from_dir, const char* from, int to_dir, const char* to) {
  const rename_function f = g_rename.load();
  return f != nullptr ? f(from_dir, from, to_dir, to) : ::renameat(from_dir, from, to_dir, to);
}

int commit_sync(int fd) {
  const sync_function f = g_sync.load();
  return f != nullptr ? f(fd) : ::fsync(fd);
}

std::optional<file_id> identity_of(const fs::path& p) {
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
  return file_id{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), st.st_size,
                 st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

std::optional<content_id> content_of(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st{};
  std::optional<content_id> id;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    byte_digest bytes;
    std::vector<char> buf(size_t{1} << 16);
    ssize_t n = 0;
    while ((n = ::read(fd, buf.data(), buf.size())) != 0) {
      if (n > 0) bytes.add(buf.data(), static_cast<size_t>(n));
      else if (errno != EINTR) break;
    }
    if (n == 0) id = content_id{static_cast<int64_t>(bytes.bytes()), bytes.value()};
  }
  ::close(fd);
  return id;
}

bool journal_present(const directory_lock& lock) {
  return lock.fd() >= 0 && ::faccessat(lock.fd(), kJournal, F_OK, AT_SYMLINK_NOFOLLOW) == 0;
}

std::string foreign_journal_text(const fs::path& dir) {
  const fs::path p = dir / kJournal;
  struct stat st{};
  if (::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid != ::geteuid())
    return p.string() + " belongs to another user (" + user_name(st.st_uid) +
           "), whose runs alone read it";
  if (::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode))
    return p.string() + " is no commit journal: it holds " + std::to_string(st.st_size) +
           " bytes, where a journal holds a few lines";
  return p.string() + " is not a regular file";
}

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
             (dir / kJournal).string() + ": " + std::strerror(error) +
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
  if (const notes_writer write = g_notes_writer.load(); write != nullptr && notes != nullptr &&
                                                        !notes->empty()) {
    write(g_notes_context.load(), *notes);
    notes->clear();
  }
  remove_journal(dir);
  return recovery::rolled_back;
}

outcome write_journal(const fs::path& dir, int dir_fd, const std::vector<journal_entry>& entries,
                      mode_t mask, const private_dir& temp_dir) {
  const std::string text = journal_text(entries);
  // Never more than a reader takes for a journal.
  if (text.size() > static_cast<size_t>(kJournalLimit))
    return outcome::failure("cannot write the commit journal in " + dir.string());
  fs::path temp;
  // Removed however the commit ends, memory running short included.
  struct temp_guard {
    fs::path& p;
    ~temp_guard() { remove_temp(p); }
  } guard{temp};
  int fd = -1;
  outcome written = make_temp(temp_dir.path, "journal", temp, fd);
  if (!written) return written;
  // Readable by whoever reads the data sets, so that they can read them as the journal says.
  const bool ok = ::fchmod(fd, 0666 & ~mask) == 0 &&
                  ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                  commit_sync(fd) == 0;
  ::close(fd);
  // From the private directory, which no other user can enter, to the data directory itself.
  if (!ok || ::renameat(temp_dir.fd, temp.filename().c_str(), dir_fd, kJournal) != 0)
    written = outcome::failure("cannot write the commit journal in " + dir.string());
  return written;
}

void remove_journal(const fs::path& dir) { remove_journal_at(journal_path(dir)); }

fs::path journal_path(const fs::path& dir) { return dir / kJournal; }

void remove_journal_at(const fs::path& journal) noexcept { ::unlink(journal.c_str()); }

outcome open_data_set_files(const fs::path& dir, const std::string& stem, int& csv_fd,
                            int& meta_fd, int& csv_error, int& meta_error,
                            directory_notes* notes) {
  csv_fd = meta_fd = -1;
  csv_error = meta_error = 0;
  // Both files are opened under the directory's lock, so they come from one commit; after that
  // a commit only renames over them, which leaves the open files as they were.
  directory_lock lock(dir, false);
  if (lock.gave_up()) return outcome::failure(lock.refusal());
  kept_journal kept;
  if (journal_present(lock)) {
    if (!lock.take(LOCK_EX)) return outcome::failure(lock.refusal());
    if (recover(dir, notes) == recovery::kept) {
      kept.lines = read_journal(dir).value_or(journal_lines());
      kept.view = view_of(dir, kept.lines, true);
    }
  }
  // In a directory that others may write, sticky or world-writable, another user's symbolic link
  // at a data set's name is not followed, as the kernel's protected_symlinks would refuse it: it
  // would have the step read, and its messages quote, a file of this user's it was not asked to.
  struct stat here{};
  const bool shared = ::fstat(lock.fd(), &here) == 0 && (here.st_mode & (S_ISVTX | S_IWOTH)) != 0;
  // Never waiting with the lock held: a FIFO under a data set's name would wait for a writer,
  // and every run of the directory with it. Reads of a regular file do not heed the flag.
  const auto open_file = [&](const std::string& name, int* error) {
    const fs::path p = as_before(dir, name, kept);
    if (p.empty()) return -1;
    const int fd = shared ? open_unless_foreign_link(lock.fd(), p, here.st_uid)
                          : ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) return fd;
    if (fd == kForeignLink) {
      *error = kForeignLink;
      return -1;
    }
    // A socket cannot be opened for reading at all; a descriptor of the name alone lets the
    // caller see what stands there and refuse it, as it refuses a pipe, not take it for nothing.
    if (errno == ENXIO) return ::open(p.c_str(), O_PATH | O_CLOEXEC);
    // Nor is a name that holds what cannot be opened (a symbolic link that leads to no file, a
    // file without read permission) taken for none.
    const int why = errno;
    struct stat st{};
    if (error != nullptr && (why != ENOENT || ::lstat(p.c_str(), &st) == 0)) *error = why;
    return -1;
  };
  csv_fd = open_file(stem + ".csv", &csv_error);
  meta_fd = open_file(stem + ".meta.csv", &meta_error);
  return {};
}

int sweep_stale_temporaries(const fs::path& dir, fs::file_time_type run_start,
                            directory_notes* notes) {
  directory_lock lock(dir, true);
  if (lock.gave_up()) {
    note(notes, "WARNING: No temporary file left by earlier runs was removed: " + lock.refusal() +
                    ".");
    return 0;
  }
  const bool kept = journal_present(lock) && recover(dir, notes) == recovery::kept;
  // A journal that cannot be read may name any file here.
  if (kept && !read_journal(dir)) return 0;
  // While anything stands at the journal's name (a journal kept, a link, a file of no commit),
  // what the directory's commits did is unknown, and any backup may be the only copy of a data
  // set as it was: the journal names it, or would have named it before it was damaged.
  const bool keep_backups = journal_present(lock);
  int removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string n = it->path().filename().string();
    if (private_dir_name(n)) {
      removed += sweep_private_dir(it->path(), run_start, keep_backups);
      continue;
    }
    if (!temporary_name(n) ||
        (keep_backups && n.size() > 4 && n.compare(n.size() - 4, 4, ".old") == 0))
      continue;
    removed += sweep_temporary(*it, run_start);
  }
  return removed;
}

}  // namespace zoq::host
