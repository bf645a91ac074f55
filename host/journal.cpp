// The commit journal: what it holds, how it is read and written, and the calls of a commit that
// tests may fail.
#include "host/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <vector>

#include "host/digest.h"
#include "host/directory_lock.h"
#include "host/names.h"
#include "host/temporaries.h"

namespace zoq::host {
namespace {

namespace fs = std::filesystem;

constexpr const char* kJournal = ".zhost-journal";
constexpr const char* kDone = "done";
// A journal line holds a name of at most 80 bytes, its backup's in a private directory (some 110)
// and the size and digest of what the commit made (the version before wrote three places of at
// most 104 bytes instead): a commit of a step's few outputs writes a few KB. A MiB is room for a thousand data sets, and
// bounds what is read with the directory's lock held: a larger file is no commit's.
constexpr int64_t kJournalLimit = int64_t{1} << 20;

std::atomic<rename_function> g_rename{nullptr};
std::atomic<sync_function> g_sync{nullptr};
std::atomic<call_hook> g_call_hook{nullptr};
std::atomic<read_function> g_read{nullptr};
std::atomic<fstat_function> g_fstat{nullptr};

// Whether the test hook lets a call be made; errno set where it fails it.
bool call_allowed(const char* call) {
  const call_hook f = g_call_hook.load();
  const int error = f != nullptr ? f(call) : 0;
  if (error != 0) errno = error;
  return error == 0;
}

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

// The whole journal, or none when its name holds no regular file or one larger than any journal:
// a pipe there would wait for a writer, and a file of a GB take its size in memory and half a
// minute to read, with the directory's lock held, and every run of the directory with it. None
// too, with `error` set, when a journal stands there that cannot be read: taken for an empty one,
// its commit would be left torn and the journal, its only record, removed.
// Through the descriptor of the directory whose lock is held, which the roll-back acts on, never
// by a path that another user may have led elsewhere meanwhile.
std::optional<std::string> journal_bytes(int dir_fd, int* error = nullptr) {
  // A commit leaves a regular file there, never a link, which would lead a roll-back anywhere.
  constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW;
  const int fd = ::openat(dir_fd, kJournal, kFlags);
  // A socket cannot be opened at all: it is no journal, as a pipe is not, rather than none.
  if (fd < 0) {
    if (errno == ENOENT) return std::string();
    if (errno != ENXIO && errno != ELOOP && error != nullptr) *error = errno;
    return std::nullopt;
  }
  struct stat st{};
  std::optional<std::string> text;
  // What was opened there cannot be told: it may be the journal.
  if (commit_fstat(fd, &st) != 0) {
    if (error != nullptr) *error = errno;
    ::close(fd);
    return std::nullopt;
  }
  // Only a journal of this user's own runs: another user's file there is theirs to keep.
  if (S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
      st.st_size <= kJournalLimit) {
    text.emplace();
    char buf[4096];
    // Bounded should the file grow while it is read.
    for (ssize_t n; text->size() <= static_cast<size_t>(kJournalLimit) &&
                    (n = commit_read(fd, buf, sizeof buf)) != 0;) {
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

}  // namespace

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

std::string journal_where(const fs::path& dir, int number) {
  return "Line " + std::to_string(number) + " of " + (dir / kJournal).string();
}

std::optional<journal_lines> read_journal(const fs::path& dir, int dir_fd, int* error) {
  const std::optional<std::string> bytes = journal_bytes(dir_fd, error);
  if (!bytes) return std::nullopt;
  journal_lines j;
  // The mark counts only as the last line; anywhere else it is a void line.
  const size_t last = bytes->find_last_not_of('\n');
  const size_t last_line = last == std::string::npos ? 0 : bytes->rfind('\n', last) + 1;
  j.done = last != std::string::npos &&
           bytes->compare(last_line, last + 1 - last_line, kDone) == 0;
  std::istringstream in(j.done ? bytes->substr(0, last_line) : *bytes);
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

std::vector<std::string> data_sets_of(const std::vector<journal_entry>& entries) {
  std::vector<std::string> names;
  for (const auto& e : entries) {
    const std::string n = data_set_of(e.final_name);
    if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
  }
  return names;
}

void set_commit_rename(rename_function f) { g_rename.store(f); }

void set_commit_sync(sync_function f) { g_sync.store(f); }

void set_commit_call_hook(call_hook f) { g_call_hook.store(f); }

void set_commit_read(read_function f) { g_read.store(f); }

void set_commit_fstat(fstat_function f) { g_fstat.store(f); }

int commit_fstat(int fd, struct stat* st) {
  const fstat_function f = g_fstat.load();
  return f != nullptr ? f(fd, st) : ::fstat(fd, st);
}

ssize_t commit_read(int fd, void* buf, size_t n) {
  const read_function f = g_read.load();
  return f != nullptr ? f(fd, buf, n) : ::read(fd, buf, n);
}

int commit_rename(int from_dir, const char* from, int to_dir, const char* to) {
  if (!call_allowed("rename")) return -1;
  const rename_function f = g_rename.load();
  return f != nullptr ? f(from_dir, from, to_dir, to) : ::renameat(from_dir, from, to_dir, to);
}

int commit_link(int from_dir, const char* from, int to_dir, const char* to) {
  return call_allowed("link") ? ::linkat(from_dir, from, to_dir, to, 0) : -1;
}

int commit_unlink(int dir, const char* name, int flags) {
  if (!call_allowed((flags & AT_REMOVEDIR) != 0 ? "rmdir" : "unlink")) return -1;
  return ::unlinkat(dir, name, flags);
}

int commit_sync(int fd) {
  const sync_function f = g_sync.load();
  return f != nullptr ? f(fd) : ::fsync(fd);
}

std::optional<file_id> identity_at(int at, const std::string& name) {
  const look l = look_at(at, name);
  if (!l.there()) {
    errno = l.error;
    return std::nullopt;
  }
  const struct stat& st = l.st;
  return file_id{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), st.st_size,
                 st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

bool nothing_at(int at, const std::string& name) { return look_at(at, name).absent(); }

std::optional<content_id> content_at(int at, const std::string& name, int* error,
                                     const struct stat* seen) {
  if (error != nullptr) *error = 0;
  const int fd = ::openat(at, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    // Where a look found a regular file, nothing there now, or a link, is another file too.
    const bool gone = seen != nullptr && (errno == ENOENT || errno == ELOOP);
    if (error != nullptr) *error = gone ? kNotTheFileLookedAt : errno;
    return std::nullopt;
  }
  struct stat st{};
  std::optional<content_id> id;
  const bool opened = commit_fstat(fd, &st) == 0;
  if (!opened) {
    if (error != nullptr) *error = errno;
  } else if (seen != nullptr && (!S_ISREG(st.st_mode) || st.st_dev != seen->st_dev ||
                                 st.st_ino != seen->st_ino)) {
    if (error != nullptr) *error = kNotTheFileLookedAt;
  } else if (S_ISREG(st.st_mode)) {
    byte_digest bytes;
    std::vector<char> buf(size_t{1} << 16);
    ssize_t n = 0;
    while ((n = commit_read(fd, buf.data(), buf.size())) != 0) {
      if (n > 0) bytes.add(buf.data(), static_cast<size_t>(n));
      else if (errno != EINTR) break;
    }
    if (n == 0) id = content_id{static_cast<int64_t>(bytes.bytes()), bytes.value()};
    else if (error != nullptr) *error = errno;
  }
  ::close(fd);
  return id;
}

std::string read_error_text(const std::string& name, int error) {
  if (error == kNotTheFileLookedAt)
    return "cannot read " + name + ": its name came to hold another file as it was read "
           "(another user or program put it there)";
  return "cannot read " + name + ": " + std::strerror(error);
}

look look_at_journal(const data_directory& dir) { return look_at(dir.fd(), kJournal); }

std::string journal_unknown_text(const fs::path& dir, const look& l) {
  return "cannot tell whether an earlier run left an unfinished commit (" +
         unknown_text(l, (dir / kJournal).string()) + ")";
}

std::string foreign_journal_text(const fs::path& dir, int dir_fd) {
  const fs::path p = dir / kJournal;
  // A look that fails tells nothing of what stands there: its reason is said, not a type.
  const look l = look_at(dir_fd, kJournal);
  if (!l.there()) return unknown_text(l, p.string());
  const struct stat& st = l.st;
  const bool regular = S_ISREG(st.st_mode);
  if (regular && st.st_uid != ::geteuid())
    return p.string() + " belongs to another user (" + user_name(st.st_uid) +
           "), whose runs alone read it";
  if (regular)
    return p.string() + " is no commit journal: it holds " + std::to_string(st.st_size) +
           " bytes, where a journal holds a few lines";
  return p.string() + " is not a regular file";
}

namespace {

// Writes `text` through to the disk in a new temporary `temp` of `temp_dir`, readable as a data set
// is: 0, or the error (the failure of the temporary's making in `made`).
int write_journal_temp(const std::string& text, mode_t mask, const private_dir& temp_dir,
                       fs::path& temp, outcome& made) {
  int fd = -1;
  made = make_temp(temp_dir, "journal", temp, fd);
  if (!made) return -1;
  // Readable by whoever reads the data sets, so that they can read them as the journal says.
  int why = 0;
  if (::fchmod(fd, 0666 & ~mask) != 0) why = errno;
  if (why == 0) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n != static_cast<ssize_t>(text.size())) why = n < 0 ? errno : ENOSPC;
  }
  if (why == 0 && commit_sync(fd) != 0) why = errno != 0 ? errno : EIO;
  ::close(fd);
  return why;
}

}  // namespace

outcome write_journal(const fs::path& dir, int dir_fd, const std::vector<journal_entry>& entries,
                      mode_t mask, const private_dir& temp_dir, fs::path& done) {
  const std::string text = journal_text(entries);
  const std::string done_text = text + kDone + "\n";
  // Never more than a reader takes for a journal.
  if (done_text.size() > static_cast<size_t>(kJournalLimit))
    return outcome::failure("cannot write the commit journal in " + dir.string() + ": it would hold " +
                            std::to_string(done_text.size()) + " bytes, more than a journal may (" +
                            std::to_string(kJournalLimit) + ")");
  fs::path temp;
  // Removed however the commit ends, memory running short included; the one marked done stays
  // for the commit, which removes it alike.
  struct temp_guard {
    const private_dir& in;
    fs::path& p;
    ~temp_guard() { remove_temp_at(in.fd, p); }
  } guard{temp_dir, temp};
  outcome made;
  int why = write_journal_temp(done_text, mask, temp_dir, done, made);
  if (!made) return made;
  if (why == 0) why = write_journal_temp(text, mask, temp_dir, temp, made);
  if (!made) return made;
  // From the private directory, which no other user can enter, to the data directory itself.
  if (why == 0 && ::renameat(temp_dir.fd, leaf_of(temp), dir_fd, kJournal) != 0) why = errno;
  if (why != 0)
    made = outcome::failure("cannot write the commit journal in " + dir.string() + ": " +
                            std::strerror(why));
  return made;
}

int mark_journal_done(const private_dir& temp_dir, fs::path& done, int dir_fd) noexcept {
  if (commit_rename(temp_dir.fd, leaf_of(done), dir_fd, kJournal) != 0) return errno;
  forget_temp(temp_dir.fd, done);
  done.clear();
  return 0;
}

fs::path journal_path(const fs::path& dir) { return dir / kJournal; }

int remove_journal_at(int dir_fd) noexcept {
  return commit_unlink(dir_fd, kJournal, 0) == 0 || errno == ENOENT ? 0 : errno;
}

}  // namespace zoq::host
