// Writing data sets into a directory that other runs share: temporary files, the commit with its
// journal, its roll-back, the start-up sweep and the signals that end a run.
#include "host/commit.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>

#include "host/csv.h"
#include "host/names.h"

namespace zoq::host {
namespace {

namespace fs = std::filesystem;

constexpr const char* kJournal = ".zhost-journal";
constexpr const char* kTempMark = ".zhost-";

std::atomic<rename_function> g_rename{nullptr};

int commit_rename(const char* from, const char* to) {
  const rename_function f = g_rename.load();
  return f != nullptr ? f(from, to) : std::rename(from, to);
}

std::atomic<sync_function> g_sync{nullptr};

int commit_sync(int fd) {
  const sync_function f = g_sync.load();
  return f != nullptr ? f(fd) : ::fsync(fd);
}

// Temporary files of this process, for the signal handler: fixed slots of heap copies, so that
// the handler reads them without allocating or locking.
constexpr int kTempSlots = 64;
std::atomic<char*> g_temps[kTempSlots];

void register_temp(const fs::path& p) {
  char* copy = ::strdup(p.c_str());
  if (copy == nullptr) return;
  for (auto& slot : g_temps) {
    char* expected = nullptr;
    if (slot.compare_exchange_strong(expected, copy)) return;
  }
  std::free(copy);  // every slot taken: this file is only removed by a later sweep
}

// Threads that commit or discard at once each free their own slot's copy, which another's search
// may be reading: the searches take turns. The handler never takes this lock.
std::mutex g_temps_search;

void unregister_temp(const fs::path& p) {
  std::lock_guard<std::mutex> hold(g_temps_search);
  for (auto& slot : g_temps) {
    char* held = slot.load();
    if (held != nullptr && p == held && slot.compare_exchange_strong(held, nullptr)) {
      std::free(held);
      return;
    }
  }
}

// SIGINT and SIGTERM may arrive at any thread of the process that does not block them, a fit's
// idle workers among them, so a mask set by the committing thread cannot hold them off. Instead
// the handler acts only while no step of the protocol is under way in any thread; otherwise it
// records the signal, and the last such step to end acts on it. So a commit is never cut in half
// and no file that has just become a data set is removed.
constexpr int kEnding = -1;
std::atomic<int> g_holds{0};  // steps under way, or kEnding once a signal ends the run
std::atomic<int> g_pending{0};
static_assert(std::atomic<int>::is_always_lock_free);

void end_by_signal(int sig) {
  for (auto& slot : g_temps) {
    const char* p = slot.load();
    if (p != nullptr) ::unlink(p);
  }
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::raise(sig);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

extern "C" void on_ending_signal(int sig) {
  g_pending.store(sig);
  int idle = 0;
  if (g_holds.compare_exchange_strong(idle, kEnding)) end_by_signal(sig);
}

class signals_held {
 public:
  signals_held() {
    int h = g_holds.load();
    while (true) {
      // Another thread is ending the run: this step must not start.
      if (h == kEnding)
        while (true) ::pause();
      if (g_holds.compare_exchange_weak(h, h + 1)) return;
    }
  }
  ~signals_held() {
    if (g_holds.fetch_sub(1) != 1) return;
    const int sig = g_pending.load();
    int idle = 0;
    if (sig != 0 && g_holds.compare_exchange_strong(idle, kEnding)) end_by_signal(sig);
  }
  signals_held(const signals_held&) = delete;
  signals_held& operator=(const signals_held&) = delete;
};

// The data directory's lock: flock on the directory itself, so that no lock file appears among
// the data sets. Commits and the sweep hold it exclusively; readers hold it shared while they
// open the files, and writers while they create a temporary file and lock it.
class directory_lock {
 public:
  directory_lock(const fs::path& dir, bool exclusive)
      : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ >= 0) take(exclusive ? LOCK_EX : LOCK_SH);
  }
  ~directory_lock() { release(); }  // closing releases the lock
  directory_lock(const directory_lock&) = delete;
  directory_lock& operator=(const directory_lock&) = delete;
  void take(int how) {
    while (::flock(fd_, how) != 0 && errno == EINTR) {
    }
  }
  int fd() const { return fd_; }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

bool journal_present(const directory_lock& lock) {
  return lock.fd() >= 0 && ::faccessat(lock.fd(), kJournal, F_OK, 0) == 0;
}

// Which file stands at a name: a file replaced, or edited in place, is another one.
struct file_id {
  uint64_t dev = 0, ino = 0;
  int64_t size = 0, sec = 0, nsec = 0;
  bool operator==(const file_id&) const = default;
};

std::optional<file_id> identity_of(const fs::path& p) {
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
  return file_id{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), st.st_size,
                 st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

std::string id_text(const std::optional<file_id>& id) {
  if (!id) return "-";
  return std::to_string(id->dev) + ":" + std::to_string(id->ino) + ":" + std::to_string(id->size) +
         ":" + std::to_string(id->sec) + ":" + std::to_string(id->nsec);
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

// One file of a commit: its name, the hidden backup of what it replaces (empty when nothing was
// there) and which files the commit found and made, so that its roll-back undoes only that.
struct journal_entry {
  std::string final_name;
  std::string backup;
  bool identified = false;         // journals of earlier versions name the files only
  std::optional<file_id> made;     // the file the commit renames to final_name
  std::optional<file_id> before;   // the file that stood there, none when none did
  std::optional<file_id> kept;     // the backup (a copy where links are not to be had)
};

std::string journal_text(const std::vector<journal_entry>& entries) {
  std::string text;
  for (const auto& e : entries)
    text += e.final_name + "\t" + (e.backup.empty() ? std::string("-") : e.backup) + "\t" +
            id_text(e.made) + "\t" + id_text(e.before) + "\t" + id_text(e.kept) + "\n";
  return text;
}

bool journal_name_ok(const std::string& n) {
  return !n.empty() && n.find('/') == std::string::npos && n != "." && n != "..";
}

std::vector<journal_entry> read_journal(const fs::path& dir) {
  std::vector<journal_entry> entries;
  std::ifstream in(dir / kJournal, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::istringstream s(line);
    for (std::string f; std::getline(s, f, '\t');) fields.push_back(f);
    if (fields.size() != 2 && fields.size() != 5) continue;
    journal_entry e{fields[0], fields[1] == "-" ? std::string() : fields[1]};
    if (!journal_name_ok(e.final_name) || (!e.backup.empty() && !journal_name_ok(e.backup))) continue;
    if (fields.size() == 5) {
      e.identified = true;
      e.made = parse_id(fields[2]);
      e.before = parse_id(fields[3]);
      e.kept = parse_id(fields[4]);
    }
    entries.push_back(std::move(e));
  }
  return entries;
}

// Where a file of an unfinished commit stands: as the commit made it, as it was before (never
// renamed, or already restored), or changed since by someone else.
enum class file_state { made, before, changed };

file_state state_of(const fs::path& dir, const journal_entry& e) {
  if (!e.identified) return file_state::made;
  const auto now = identity_of(dir / e.final_name);
  if (now && now == e.made) return file_state::made;
  if (!now && !e.before) return file_state::before;
  if (now && (now == e.before || now == e.kept)) return file_state::before;
  return file_state::changed;
}

std::string data_set_of(const std::string& file) {
  for (const char* suffix : {".meta.csv", ".csv"}) {
    const size_t n = std::strlen(suffix);
    if (file.size() > n && file.compare(file.size() - n, n, suffix) == 0)
      return upper(file.substr(0, file.size() - n));
  }
  return upper(file);
}

// The data sets of a commit that someone else has written since it was cut short: they stay
// as they stand.
std::set<std::string> changed_data_sets(const fs::path& dir,
                                        const std::vector<journal_entry>& entries) {
  std::set<std::string> changed;
  for (const auto& e : entries)
    if (state_of(dir, e) == file_state::changed) changed.insert(data_set_of(e.final_name));
  return changed;
}

std::string name_list(const std::vector<std::string>& names) {
  std::string r;
  for (const auto& n : names) r += (r.empty() ? "" : ", ") + n;
  return r;
}

// Lines for the log about the directory, each given once a run.
std::mutex g_notes_mutex;
std::vector<std::string> g_notes;
std::set<std::string> g_noted;

// `once`: a line that every further try would repeat.
void note(const std::string& line, bool once = false) {
  std::lock_guard<std::mutex> hold(g_notes_mutex);
  if (!once || g_noted.insert(line).second) g_notes.push_back(line);
}

std::vector<std::string> data_sets_of(const std::vector<journal_entry>& entries) {
  std::vector<std::string> names;
  for (const auto& e : entries) {
    const std::string n = data_set_of(e.final_name);
    if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
  }
  return names;
}

// Undoes what an unfinished commit did and nothing else: a file it renamed into place goes
// back to what stood there before, unless someone has written the data set since, which then
// stays as it stands. Backups go only once every name is restored; until then the journal stays,
// so that the next reader or writer tries again. A failure says why the roll-back could not be
// made.
outcome roll_back(const fs::path& dir, const std::vector<journal_entry>& entries,
                  std::vector<std::string>& rolled_back, std::vector<std::string>& left) {
  const std::set<std::string> changed = changed_data_sets(dir, entries);
  outcome restored;
  for (const auto& e : entries) {
    if (changed.count(data_set_of(e.final_name)) || state_of(dir, e) != file_state::made) continue;
    const auto final_path = dir / e.final_name;
    const bool done = e.backup.empty()
                          ? ::unlink(final_path.c_str()) == 0
                          : commit_rename((dir / e.backup).c_str(), final_path.c_str()) == 0;
    if (!done && errno != ENOENT && restored)
      restored = outcome::failure("cannot restore " + e.final_name + ": " + std::strerror(errno));
  }
  if (!restored) return restored;
  // A backup of a file never replaced is a second link to it, which a rename leaves in place.
  for (const auto& e : entries)
    if (!e.backup.empty()) ::unlink((dir / e.backup).c_str());
  for (const auto& n : data_sets_of(entries))
    (changed.count(n) ? left : rolled_back).push_back(n);
  return {};
}

// A journal left by a commit that did not finish: its run ended between the renames. Called with
// the lock held exclusively. False while the commit cannot be rolled back.
bool recover(const fs::path& dir) {
  signals_held held;
  const std::vector<journal_entry> entries = read_journal(dir);
  std::vector<std::string> rolled_back, left;
  if (const outcome rolled = roll_back(dir, entries, rolled_back, left); !rolled) {
    note("WARNING: An unfinished commit of an earlier run cannot be rolled back (" +
         rolled.message() + "); until it is, " + name_list(data_sets_of(entries)) +
         " read as they were before it and no step can write to the data directory.",
         true);
    return false;
  }
  ::unlink((dir / kJournal).c_str());
  if (!rolled_back.empty())
    note("NOTE: An unfinished commit of an earlier run was rolled back: " + name_list(rolled_back) +
         (rolled_back.size() == 1 ? " is as it was" : " are as they were") + " before it.");
  for (const auto& n : left)
    note("WARNING: The data set " + n +
         " was written after an earlier run's commit of it was cut short; it is left as it stands.");
  return true;
}

// The file a name of a kept journal reads as: what stood there before the commit.
fs::path as_before(const fs::path& dir, const std::string& name,
                   const std::vector<journal_entry>& entries, const std::set<std::string>& changed) {
  for (const auto& e : entries) {
    if (e.final_name != name || changed.count(data_set_of(name))) continue;
    if (state_of(dir, e) != file_state::made) break;
    return e.backup.empty() ? fs::path() : dir / e.backup;
  }
  return dir / name;
}

// A temporary file beside its final place, locked for as long as the writer keeps `fd` (or a
// duplicate of it) open: the sweep of another run removes only files it can lock, whatever
// the process or machine the writer runs on. It is created under the directory's lock, so that
// no sweep finds it before it is locked; a commit, which holds that lock already, says so.
outcome make_temp(const fs::path& dir, const std::string& stem_file, fs::path& out, int& fd,
                  bool under_commit = false) {
  std::string pattern =
      (dir / ("." + stem_file + kTempMark + std::to_string(::getpid()) + "-XXXXXX")).string();
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  // The file is registered before a signal can end the process with it unknown.
  signals_held held;
  std::optional<directory_lock> lock;
  if (!under_commit) lock.emplace(dir, false);
  fd = ::mkostemp(buf.data(), O_CLOEXEC);
  if (fd < 0) return outcome::failure("cannot create a temporary file in " + dir.string());
  while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  out = buf.data();
  register_temp(out);
  return {};
}

void remove_temp(fs::path& p) {
  if (p.empty()) return;
  std::error_code ec;
  fs::remove(p, ec);
  unregister_temp(p);
  p.clear();
}

void release_lock(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

outcome write_error(const fs::path& final_path) {
  return outcome::failure("cannot write " + final_path.filename().string() + ": " +
                          std::strerror(errno));
}

// Whether a file no writer holds: it is locked here for as long as `fd` stays open.
bool lock_if_free(const fs::path& p, int& fd) {
  fd = ::open(p.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
  release_lock(fd);
  return false;
}

// One rename of a commit: the temporary file, its final place, and what the journal says of it.
struct commit_step {
  fs::path* temp;
  const fs::path* final_path;
  journal_entry entry;
};

// Calls work(0) .. work(n - 1) on this thread and up to 15 others, for file operations that
// spend their time waiting on the disk each for itself.
template <class Work>
void side_by_side(size_t n, const Work& work) {
  constexpr size_t kMostThreads = 16;
  std::atomic<size_t> next{0};
  const auto take = [&] {
    for (size_t k; (k = next.fetch_add(1)) < n;) work(k);
  };
  std::vector<std::thread> helpers;
  try {
    while (helpers.size() + 1 < std::min(n, kMostThreads)) helpers.emplace_back(take);
  } catch (const std::system_error&) {
    // Fewer threads than items: those there are take the rest.
  }
  take();
  for (auto& t : helpers) t.join();
}

// The last link of a replaced data set goes with its backup, and its removal writes to the disk.
void drop_backups(const fs::path& dir, const std::vector<commit_step>& steps) {
  side_by_side(steps.size(), [&](size_t k) {
    if (!steps[k].entry.backup.empty()) ::unlink((dir / steps[k].entry.backup).c_str());
  });
}

// Keeps each file a commit replaces as a hidden backup beside it, and notes in the journal entries
// which files the commit found and makes.
outcome keep_backups(const fs::path& dir, std::vector<commit_step>& steps) {
  for (auto& s : steps) {
    journal_entry& e = s.entry;
    e.identified = true;
    e.made = identity_of(*s.temp);
    e.before = identity_of(*s.final_path);
    if (!e.before) continue;
    const std::string backup = s.temp->filename().string() + ".old";
    // A file system without hard links gets a copy instead.
    std::error_code copy_ec;
    struct stat st{};
    if (::link(s.final_path->c_str(), (dir / backup).c_str()) != 0 &&
        !(errno != EEXIST && ::lstat(s.final_path->c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          fs::copy_file(*s.final_path, dir / backup, copy_ec)))
      return outcome::failure("cannot keep " + s.final_path->string() +
                              " until the commit: " + std::strerror(errno));
    e.backup = backup;
    e.kept = identity_of(dir / backup);
  }
  return {};
}

// Puts the journal in place at once, written through to the disk before any rename.
outcome write_journal(const fs::path& dir, const std::vector<journal_entry>& entries, mode_t mask) {
  const std::string text = journal_text(entries);
  fs::path temp;
  int fd = -1;
  outcome written = make_temp(dir, "journal", temp, fd, true);
  if (!written) return written;
  // Readable by whoever reads the data sets, so that they can read them as the journal says.
  const bool ok = ::fchmod(fd, 0666 & ~mask) == 0 &&
                  ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                  commit_sync(fd) == 0;
  ::close(fd);
  if (!ok || std::rename(temp.c_str(), (dir / kJournal).c_str()) != 0)
    written = outcome::failure("cannot write the commit journal in " + dir.string());
  remove_temp(temp);
  return written;
}

// A temporary file of a commit, to be written through to the disk before the journal names it.
struct pending_sync {
  int fd;  // its lock's descriptor, -1 when the writer could not keep one
  const fs::path* temp;
  const fs::path* final_path;
  int error = 0;
};

int sync_file(const pending_sync& f) {
  if (f.fd >= 0) return commit_sync(f.fd);
  const int fd = ::open(f.temp->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  const int r = commit_sync(fd);
  ::close(fd);
  return r;
}

// The files are synced side by side: the file system then writes them out together, or commits
// its log once for the syncs that wait together, where one after another each waited for its own.
void sync_together(std::vector<pending_sync>& files) {
  side_by_side(files.size(), [&](size_t k) {
    if (sync_file(files[k]) != 0) files[k].error = errno != 0 ? errno : EIO;
  });
}

}  // namespace

void open_data_set_files(const fs::path& dir, const std::string& stem, int& csv_fd, int& meta_fd) {
  // Both files are opened under the directory's lock, so they come from one commit; after that
  // a commit only renames over them, which leaves the open files as they were.
  directory_lock lock(dir, false);
  std::vector<journal_entry> kept;
  std::set<std::string> changed;
  if (journal_present(lock)) {
    lock.take(LOCK_EX);
    if (!recover(dir)) {
      kept = read_journal(dir);
      changed = changed_data_sets(dir, kept);
    }
  }
  // Never waiting with the lock held: a FIFO under a data set's name would wait for a writer,
  // and every run of the directory with it. Reads of a regular file do not heed the flag.
  const auto open_file = [&](const std::string& name) {
    const fs::path p = as_before(dir, name, kept, changed);
    return p.empty() ? -1 : ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  };
  csv_fd = open_file(stem + ".csv");
  meta_fd = open_file(stem + ".meta.csv");
}

std::vector<std::string> take_directory_notes() {
  std::lock_guard<std::mutex> hold(g_notes_mutex);
  std::vector<std::string> out;
  out.swap(g_notes);
  return out;
}

table_writer::~table_writer() { discard(); }

outcome table_writer::begin(const fs::path& dir, std::string_view name,
                            std::vector<variable_info> variables) {
  discard();
  if (!valid_data_set_name(name))
    return outcome::failure(std::string("'").append(name).append("' is not a valid data set name"));
  variables_ = std::move(variables);
  const std::string stem = lower(name);
  final_csv_ = dir / (stem + ".csv");
  final_meta_ = dir / (stem + ".meta.csv");
  int fd = -1;
  if (outcome made = make_temp(dir, stem + ".csv", temp_csv_, fd); !made) return made;
  // The lock lives on in a duplicate after the stream closes the file.
  lock_csv_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  file_ = fdopen(fd, "wb");
  if (file_ == nullptr) {
    ::close(fd);
    discard();
    return outcome::failure("cannot open a temporary file in " + dir.string());
  }
  std::string line;
  for (size_t j = 0; j < variables_.size(); ++j) {
    if (j) line += ',';
    line += csv_field(variables_[j].name);
  }
  line += '\n';
  if (std::fwrite(line.data(), 1, line.size(), file_) != line.size()) return write_error(final_csv_);
  return {};
}

outcome table_writer::write_row(const std::vector<double>& numbers,
                                const std::vector<std::string>& texts) {
  if (file_ == nullptr) return outcome::failure("data set is not open for writing");
  std::string line;
  for (size_t j = 0; j < variables_.size(); ++j) {
    if (j) line += ',';
    if (variables_[j].type == 1)
      line += number_text(j < numbers.size() ? numbers[j] : std::nan(""));
    else
      line += csv_field(j < texts.size() ? texts[j] : std::string());
  }
  line += '\n';
  if (std::fwrite(line.data(), 1, line.size(), file_) != line.size()) return write_error(final_csv_);
  return {};
}

outcome table_writer::finish() {
  if (file_ == nullptr) return outcome::failure("data set is not open for writing");
  // The commit writes it through to the disk, with the step's other files, before any rename
  // can make it a data set.
  const bool ok = std::fflush(file_) == 0 && std::fclose(file_) == 0;
  file_ = nullptr;
  if (!ok) return write_error(final_csv_);
  std::string meta = "name,type,length,label,format\n";
  for (const auto& v : variables_)
    meta += csv_field(v.name) + "," + (v.type == 1 ? "numeric" : "character") + "," +
            std::to_string(v.length) + "," + csv_field(v.label) + "," +
            csv_field(format_text_of(v)) + "\n";
  int fd = -1;
  if (outcome made = make_temp(final_meta_.parent_path(), final_meta_.filename().string(), temp_meta_, fd);
      !made)
    return made;
  lock_meta_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  std::FILE* f = fdopen(fd, "wb");
  if (f == nullptr) {
    ::close(fd);
    return write_error(final_meta_);
  }
  const bool written = std::fwrite(meta.data(), 1, meta.size(), f) == meta.size() &&
                       std::fflush(f) == 0;
  const bool closed = std::fclose(f) == 0;
  if (!written || !closed) return write_error(final_meta_);
  finished_ = true;
  return {};
}

outcome table_writer::commit() { return commit_together({this}); }

void table_writer::discard() {
  if (file_ != nullptr) {
    std::fclose(file_);
    file_ = nullptr;
  }
  // Removed while still locked, so that no sweep takes them for another run's.
  remove_temp(temp_csv_);
  remove_temp(temp_meta_);
  release_lock(lock_csv_);
  release_lock(lock_meta_);
  finished_ = false;
}

outcome commit_together(const std::vector<table_writer*>& writers) {
  if (writers.empty()) return {};
  for (const table_writer* w : writers)
    if (!w->finished_) return outcome::failure("data set was not finished");
  const fs::path dir = writers.front()->final_csv_.parent_path();
  // mkstemp creates 0600 files; a data set should get the usual permissions.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  for (table_writer* w : writers) {
    ::chmod(w->temp_csv_.c_str(), 0666 & ~mask);
    ::chmod(w->temp_meta_.c_str(), 0666 & ~mask);
  }
  // On the disk, permissions included, before the journal that names them; outside the
  // directory's lock, which other runs wait for.
  std::vector<pending_sync> syncs;
  for (table_writer* w : writers) {
    syncs.push_back({w->lock_csv_, &w->temp_csv_, &w->final_csv_});
    syncs.push_back({w->lock_meta_, &w->temp_meta_, &w->final_meta_});
  }
  sync_together(syncs);
  for (const auto& s : syncs)
    if (s.error != 0)
      return outcome::failure("cannot write " + s.final_path->filename().string() + ": " +
                              std::strerror(s.error));

  signals_held held;
  directory_lock lock(dir, true);
  if (journal_present(lock) && !recover(dir))
    return outcome::failure("an unfinished commit of an earlier run cannot be rolled back");

  // The sidecar goes first: a data set may lack a sidecar for a moment, never carry a stranger's.
  std::vector<commit_step> steps;
  for (table_writer* w : writers) {
    steps.push_back({&w->temp_meta_, &w->final_meta_, {w->final_meta_.filename().string(), {}}});
    steps.push_back({&w->temp_csv_, &w->final_csv_, {w->final_csv_.filename().string(), {}}});
  }
  outcome kept = keep_backups(dir, steps);
  std::vector<journal_entry> entries;
  for (const auto& s : steps) entries.push_back(s.entry);
  if (kept) kept = write_journal(dir, entries, mask);
  if (!kept) {
    drop_backups(dir, steps);
    return kept;
  }
  for (auto& s : steps) {
    if (commit_rename(s.temp->c_str(), s.final_path->c_str()) != 0) {
      outcome error = outcome::failure("cannot replace " + s.final_path->filename().string() +
                                       ": " + std::strerror(errno));
      // Back to the data sets as they were; the journal stays if even that fails, so that the
      // next reader or writer of the directory tries again.
      std::vector<std::string> rolled_back, left;
      if (roll_back(dir, entries, rolled_back, left)) ::unlink((dir / kJournal).c_str());
      return error;
    }
  }
  // Done: the journal's removal is the moment the new data sets count.
  if (lock.fd() >= 0) commit_sync(lock.fd());
  ::unlink((dir / kJournal).c_str());
  // No journal names the backups any more: other runs need not wait for their removal.
  lock.release();
  drop_backups(dir, steps);
  for (table_writer* w : writers) {
    unregister_temp(w->temp_csv_);
    unregister_temp(w->temp_meta_);
    w->temp_csv_.clear();
    w->temp_meta_.clear();
    release_lock(w->lock_csv_);
    release_lock(w->lock_meta_);
    w->finished_ = false;
  }
  for (size_t k = 0; k < writers.size(); ++k) writers[k]->replaced_ = !steps[2 * k + 1].entry.backup.empty();
  return {};
}

int sweep_stale_temporaries(const fs::path& dir, fs::file_time_type run_start) {
  directory_lock lock(dir, true);
  // A backup that a journal still names is the only copy of a data set as it was.
  std::set<std::string> named;
  if (journal_present(lock) && !recover(dir))
    for (const auto& e : read_journal(dir)) named.insert(e.backup);
  int removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string n = it->path().filename().string();
    if (n.size() < 2 || n[0] != '.' || named.count(n)) continue;
    // .NAME.csv.zhost-PID-XXXXXX (with .old for a backup) and .journal.zhost-PID-XXXXXX, or
    // .NAME.csv.XXXXXX of earlier versions.
    bool ours = false;
    const size_t mark = n.find(kTempMark);
    if (mark != std::string::npos) {
      const char* p = n.c_str() + mark + std::strlen(kTempMark);
      char* e = nullptr;
      std::strtol(p, &e, 10);
      ours = e != p && *e == '-' && std::strlen(e + 1) >= 6;
    } else {
      const size_t csv_at = n.rfind(".csv.");
      ours = csv_at != std::string::npos && n.size() - (csv_at + 5) == 6 &&
             valid_data_set_name(n.substr(1, n.find('.', 1) - 1));
    }
    if (!ours) continue;
    std::error_code fec;
    if (!it->is_regular_file(fec) || it->last_write_time(fec) >= run_start || fec) continue;
    // A file its writer still holds stays, whatever its age and wherever the writer runs.
    int held = -1;
    if (!lock_if_free(it->path(), held)) continue;
    if (fs::remove(it->path(), fec)) ++removed;
    release_lock(held);
  }
  return removed;
}

void remove_temporaries_on_signals() {
  struct sigaction sa{};
  sa.sa_handler = on_ending_signal;
  sigemptyset(&sa.sa_mask);
  sigaddset(&sa.sa_mask, SIGINT);
  sigaddset(&sa.sa_mask, SIGTERM);
  for (int sig : {SIGINT, SIGTERM}) {
    struct sigaction old{};
    // A signal the caller chose to ignore stays ignored.
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    ::sigaction(sig, &sa, nullptr);
  }
}

void set_commit_rename(rename_function f) { g_rename.store(f); }

void set_commit_sync(sync_function f) { g_sync.store(f); }

}  // namespace zoq::host
