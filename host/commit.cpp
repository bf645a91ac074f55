// Writing data sets and committing them into the data directory: temporary files and hidden
// backups of what they replace in a private directory of each writer's, the syncs and the renames.
#include "host/commit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>

#include "host/csv.h"
#include "host/directory_lock.h"
#include "host/look.h"
#include "host/names.h"
#include "host/roll_back.h"
#include "host/sidecar.h"
#include "host/temporaries.h"

namespace zoq::host {
namespace {

namespace fs = std::filesystem;

// Whether `name` in the directory `at` holds the file open as `fd`: a regular file, the same
// device and inode.
bool holds_file(int at, const char* name, int fd) {
  struct stat mine{};
  if (fd < 0 || ::fstat(fd, &mine) != 0) return false;
  const look there = look_at(at, name);
  return there.regular() && same_file_as(there, mine);
}

// A writer's temporary file in its private directory, both made under the directory's lock so
// that no sweep finds them before the file is locked.
outcome make_writer_temp(const data_directory& dir, private_dir& in, const std::string& name,
                         fs::path& out, int& fd) {
  directory_lock lock(dir, false);
  if (lock.gave_up()) return outcome::failure(lock.refusal());
  // In the run's descriptor of the directory, which a signal's removal of it goes by too.
  outcome made;
  if (in.fd < 0) made = make_private_dir(dir.path(), dir.fd(), in);
  if (made) made = make_temp(in, name, out, fd);
  return made ? made : outcome::failure(dir.unless_moved(made.message()));
}

outcome write_error(const fs::path& final_path) {
  return outcome::failure("cannot write " + final_path.filename().string() + ": " +
                          std::strerror(errno));
}

// One rename of a commit: the temporary file, the descriptor of its lock, its final place, the
// private directory it is renamed from, and what the journal says of it. Every name is relative
// to a directory's descriptor: the private directory's, whatever its name comes to be, and the
// run's of the data directory.
struct commit_step {
  fs::path* temp;
  int fd;
  const fs::path* final_path;
  const private_dir* in;
  journal_entry entry;  // with what the temporary file holds
  std::string temp_name, final_at, backup_name;  // backup_name: in `in`, empty for none
  struct stat backup_made{};  // the backup as keep_backups made it
  bool copied = false;  // a copy of another user's file, which a put-back leaves this user's
};

// Each temporary of a commit at its name, checked with the directory's lock held, before the
// first rename. No other user can enter a private directory: this only finds a temporary that
// this user's own programs moved or replaced.
outcome check_temporaries(const std::vector<commit_step>& steps) {
  for (const auto& s : steps)
    if (!holds_file(s.in->fd, s.temp_name.c_str(), s.fd))
      return outcome::failure("cannot replace " + s.final_path->filename().string() +
                              ": its temporary file " + s.temp->filename().string() +
                              " no longer holds what this step wrote (another user or program "
                              "moved it, or put something else at its name)");
  return {};
}

// The data directory's names stay open to whoever may write it: another user can exchange a
// data set's name with a link of theirs as it is renamed over. Once renamed, each data set's name
// must hold the very file the step wrote.
const commit_step* taken_in_place(int dir_fd, const std::vector<commit_step>& steps) {
  for (const auto& s : steps)
    if (!holds_file(dir_fd, s.final_at.c_str(), s.fd)) return &s;
  return nullptr;
}

// Puts back what the first `renamed` steps of a commit found, each name as it was, from backups
// that are still the files the commit made of them (a name that held nothing goes). False where
// one cannot be: the journal then stays for the next run's roll-back.
bool put_back(int dir_fd, const std::vector<commit_step>& steps, size_t renamed) {
  bool all = true;
  for (size_t k = 0; k < renamed && k < steps.size(); ++k) {
    const commit_step& s = steps[k];
    if (s.backup_name.empty()) {
      if (commit_unlink(dir_fd, s.final_at.c_str(), 0) != 0 && errno != ENOENT) all = false;
      continue;
    }
    const look now = look_at(s.in->fd, s.backup_name);
    all = all && now.regular() && same_file_as(now, s.backup_made) &&
          commit_rename(s.in->fd, s.backup_name.c_str(), dir_fd, s.final_at.c_str()) == 0;
  }
  return all;
}

// What an undo that put every name back says: a copy of another user's file, which stood in for
// its backup where it could not be linked, holds the same bytes but is now this user's.
std::string put_back_text(const std::vector<commit_step>& steps) {
  std::string copies;
  int n = 0;
  for (const auto& s : steps)
    if (s.copied) copies += (n++ == 0 ? "" : ", ") + s.entry.final_name;
  if (n == 0) return "every data set of the step is as it was";
  return "every data set of the step holds what it held before, " + copies +
         (n == 1 ? " as a copy of another user's file" : " as copies of another user's files") +
         ", now this user's";
}

// Calls work(0) .. work(n - 1) on this thread and up to 15 others, for file operations that
// spend their time waiting on the disk each for itself. It runs after a commit's journal is gone,
// when the step has succeeded: nothing in it may throw, and work asks for no storage in a thread,
// where a throw would end the process.
template <class Work>
void side_by_side(size_t n, const Work& work) noexcept {
  static_assert(noexcept(work(size_t{0})));
  constexpr size_t kMostThreads = 16;
  std::atomic<size_t> next{0};
  const auto take = [&]() noexcept {
    for (size_t k; (k = next.fetch_add(1)) < n;) work(k);
  };
  std::vector<std::thread> helpers;
  try {
    helpers.reserve(std::min(n, kMostThreads));
    while (helpers.size() + 1 < std::min(n, kMostThreads)) helpers.emplace_back(take);
  } catch (...) {
    // A thread that cannot start (no thread, or no storage for one): those there are, this one
    // among them, take the rest.
  }
  take();
  for (auto& t : helpers) t.join();
}

// A backup a commit made: its name in the private directory `at`.
struct kept_backup {
  int at;
  std::string name;
};

// The last link of a replaced data set goes with its backup, and its removal writes to the disk.
// A backup that stays is the next sweep's: no journal names it.
void drop_backups(const std::vector<kept_backup>& backups) noexcept {
  side_by_side(backups.size(),
               [&](size_t k) noexcept { commit_unlink(backups[k].at, backups[k].name.c_str(), 0); });
}

// What keep_backups says where the name it looked at came to hold another file before its backup
// was made: a backup of that would stand in for a data set it never was.
constexpr int kNameChanged = -1;

// Copies the regular file `from` of `from_dir` that a look found as `seen` (never through a link)
// to a new file `to` in the directory of `to_dir`, with its permissions: 0, the error, or
// kNameChanged where what it opened is not that file (another user exchanged the name meanwhile:
// a pipe put there would read as empty).
int copy_at(int from_dir, const std::string& from, const struct stat& seen, int to_dir,
            const std::string& to) {
  const int in = ::openat(from_dir, from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return errno == ENOENT || errno == ELOOP || errno == ENXIO ? kNameChanged : errno;
  struct stat opened{};
  if (commit_fstat(in, &opened) != 0) {
    const int why = errno;
    ::close(in);
    return why;
  }
  if (!S_ISREG(opened.st_mode) || opened.st_dev != seen.st_dev || opened.st_ino != seen.st_ino) {
    ::close(in);
    return kNameChanged;
  }
  const int out =
      ::openat(to_dir, to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  int why = out < 0 ? errno : 0;
  if (why == 0 && ::fchmod(out, opened.st_mode & 0777) != 0) why = errno;
  char buf[1 << 16];
  for (ssize_t n; why == 0 && (n = commit_read(in, buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno != EINTR) why = errno;
      continue;
    }
    for (ssize_t done = 0; why == 0 && done < n;) {
      const ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
      if (w > 0) done += w;
      else if (w < 0 && errno != EINTR) why = errno;
    }
  }
  ::close(in);
  if (out >= 0 && ::close(out) != 0 && why == 0) why = errno;
  return why;
}

// Keeps each file a commit replaces as a hidden backup in the private directory of its writer,
// where no other user can exchange it, and notes in the journal entries which files the commit
// found and makes. `made` gets each backup before it is made, so that a commit that fails, memory
// included, removes what it made without asking for more. A backup is the very file the look at
// the name found (linked, or copied where it cannot be), or the commit fails.
outcome keep_backups(int dir_fd, std::vector<commit_step>& steps, std::vector<kept_backup>& made) {
  made.reserve(steps.size());
  for (auto& s : steps) {
    // Only ENOENT says that nothing stands there: a file the look failed at (EIO, EACCES, ...)
    // would get no backup, and an undo or roll-back would then clear its name.
    const look there = look_at(dir_fd, s.final_at);
    if (there.absent()) continue;
    if (there.unknown())
      return outcome::failure("cannot replace " + s.entry.final_name +
                              ": cannot tell what stands at its name: " +
                              std::strerror(there.error));
    std::string backup = s.temp_name + ".old";
    made.push_back({s.in->fd, backup});
    // A second link, never following one at the name; a file system without hard links gets a
    // copy instead.
    int why = 0;
    if (commit_link(dir_fd, s.final_at.c_str(), s.in->fd, backup.c_str()) != 0) {
      why = errno;
      // Not ours: another file stands at the name.
      if (why == EEXIST) made.pop_back();
      if (why != EEXIST && there.regular()) {
        why = copy_at(dir_fd, s.final_at, there.st, s.in->fd, backup);
        s.copied = why == 0 && there.st.st_uid != ::geteuid();
      }
    } else if (!same_file_as(look_at(s.in->fd, backup), there.st)) {
      why = kNameChanged;
    }
    if (why == kNameChanged)
      return outcome::failure("cannot keep " + s.final_path->string() +
                              " until the commit: its name came to hold another file as it was "
                              "kept (another user or program put it there)");
    if (why != 0)
      return outcome::failure("cannot keep " + s.final_path->string() + " until the commit: " +
                              std::strerror(why));
    const look kept = look_at(s.in->fd, backup);
    s.backup_made = {};
    if (kept.there()) s.backup_made = kept.st;
    s.entry.backup = s.in->name() + "/" + backup;
    s.backup_name = std::move(backup);
  }
  return {};
}

// Back to the data sets as they were before the first `renamed` renames of a commit; the journal
// stays if even that fails, so that the next reader or writer of the directory tries again.
// `journal_error`: the error of the journal's removal once they are back, 0 when it went.
bool undo_renames(int dir_fd, const std::vector<commit_step>& steps, size_t renamed,
                  const std::vector<kept_backup>& backups, int& journal_error) {
  journal_error = 0;
  const bool restored = put_back(dir_fd, steps, renamed);
  if (restored) {
    journal_error = remove_journal_at(dir_fd);
    drop_backups(backups);
  }
  return restored;
}

// A temporary file of a commit, to be written through to the disk before the journal names it.
struct pending_sync {
  int fd;  // its lock's descriptor
  const fs::path* final_path;
  int error = 0;
};

// The files are synced side by side: the file system then writes them out together, or commits
// its log once for the syncs that wait together, where one after another each waited for its own.
void sync_together(std::vector<pending_sync>& files) {
  side_by_side(files.size(), [&](size_t k) noexcept {
    if (commit_sync(files[k].fd) != 0) files[k].error = errno != 0 ? errno : EIO;
  });
}

// A temporary's lock, kept in a duplicate of its descriptor once its stream closes the file: the
// commit sets its mode, syncs it and tells it at its name through that descriptor, never by
// the name, which another user may have made a link.
outcome keep_lock(int fd, int& lock, const fs::path& final_path) {
  lock = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (lock >= 0) return {};
  outcome error = write_error(final_path);
  ::close(fd);
  return error;
}

// The renames of a commit whose journal is in place: each temporary checked, renamed from its
// private directory, each name checked to hold it, and the journal marked done. A failure is
// undone by `undo` (or left to the next run's roll-back, as its message says); memory that runs
// out on the way undoes what was renamed before the failure goes on, so that every data set is
// wholly old or wholly new.
template <class Undo>
outcome rename_all(const data_directory& dir, const std::vector<commit_step>& steps,
                   const private_dir& in, fs::path& done, const Undo& undo) {
  const int dir_fd = dir.fd();
  size_t renamed = 0;
  bool undone = false;
  const auto undo_now = [&](size_t n) {
    undone = true;
    return undo(n);
  };
  try {
    // Checked once the journal is on the disk, which takes the longest, right before the renames.
    if (outcome own = check_temporaries(steps); !own) {
      undo_now(0);
      return own;
    }
    // From the private directory, which no other user can enter, to the data directory: nothing
    // can be exchanged between the check and the rename.
    for (; renamed < steps.size(); ++renamed) {
      const commit_step& s = steps[renamed];
      if (commit_rename(s.in->fd, s.temp_name.c_str(), dir_fd, s.final_at.c_str()) != 0) {
        const int why = errno;
        undo_now(renamed);
        return outcome::failure(dir.unless_moved("cannot replace " + s.entry.final_name + ": " +
                                                 std::strerror(why)));
      }
    }
    // The renames went into the directory this run opened: where its path no longer names it (a
    // name exchanged meanwhile), its user would not find them there, and they are undone too.
    const commit_step* taken = taken_in_place(dir_fd, steps);
    if (taken != nullptr || !dir.still_named()) {
      const bool restored = undo_now(steps.size());
      std::string why = dir.refusal();
      if (taken != nullptr)
        why = "cannot replace " + taken->entry.final_name +
              ": the name was exchanged for something else as this step's file was renamed to it "
              "(another user or program put it there)";
      return outcome::failure((why.empty() ? dir.moved_text() : why) + "; " +
                              (restored ? put_back_text(steps)
                                        : "the next run rolls the commit back"));
    }
    // Unmarked, the journal proves the data sets as they were: the step may not succeed.
    if (const int why = mark_journal_done(in, done, dir_fd); why != 0) {
      const bool restored = undo_now(steps.size());
      return outcome::failure(dir.unless_moved("cannot mark the commit journal done (" +
                                               std::string(std::strerror(why)) + ")") +
                              "; " +
                              (restored ? put_back_text(steps)
                                        : "the next run rolls the commit back"));
    }
  } catch (...) {
    if (!undone) undo(renamed);
    throw;
  }
  return {};
}

// Rolls back a commit that an earlier run left unfinished, before this one: a failure while its
// journal stays (or something else at its name), with the reason.
outcome settle_journal(const directory_lock& lock, directory_notes* notes) {
  const fs::path& dir = lock.dir().path();
  const int dir_fd = lock.dir().fd();
  const look journal = look_at_journal(lock.dir());
  if (journal.unknown()) return outcome::failure(journal_unknown_text(dir, journal));
  if (journal.absent()) return {};
  std::string why;
  switch (recover(dir, dir_fd, notes, &why)) {
    case recovery::rolled_back: return {};
    case recovery::kept:
      return outcome::failure("an unfinished commit of an earlier run cannot be rolled back (" +
                              why + ")");
    case recovery::foreign: break;
  }
  return outcome::failure(foreign_journal_text(dir, dir_fd));
}

// The commit is made, or undone (`undone`), but its journal stays: said, where storage allows
// (nothing may fail the step or change its error now). `readers_get`: what readers get, said
// before the renames.
void note_journal_left(const fs::path& dir, int error, bool undone, const std::string& readers_get,
                       directory_notes* notes) noexcept {
  try {
    note(notes, journal_left_warning(dir, error, undone, readers_get));
  } catch (...) {
  }
}

// What readers get of the data sets `names` (`one`: a single one) once their commit is done, and
// once it is undone.
std::pair<std::string, std::string> readers_get(const std::string& names, bool one) {
  return {names + (one ? " reads as this step wrote it." : " read as this step wrote them."),
          names + (one ? " reads as it was before this step."
                       : " read as they were before this step.")};
}

}  // namespace

table_writer::~table_writer() { discard(); }

outcome table_writer::begin(const data_directory& dir, std::string_view name,
                            std::vector<variable_info> variables) {
  discard();
  if (!valid_data_set_name(name))
    return outcome::failure(std::string("'").append(name).append("' is not a valid data set name"));
  variables_ = std::move(variables);
  dir_ = dir;
  const std::string stem = lower(name);
  final_csv_ = dir.path() / (stem + ".csv");
  final_meta_ = dir.path() / (stem + ".meta.csv");
  int fd = -1;
  if (outcome made = make_writer_temp(dir_, private_, stem + ".csv", temp_csv_, fd); !made) {
    discard();
    return made;
  }
  if (outcome kept = keep_lock(fd, lock_csv_, final_csv_); !kept) {
    discard();
    return kept;
  }
  file_ = fdopen(fd, "wb");
  if (file_ == nullptr) {
    const int why = errno;
    ::close(fd);
    discard();
    return outcome::failure("cannot open a temporary file in " + dir.path().string() + ": " +
                            std::strerror(why));
  }
  std::string line;
  for (size_t j = 0; j < variables_.size(); ++j) {
    if (j) line += ',';
    line += csv_field(variables_[j].name);
  }
  line += '\n';
  csv_bytes_ = byte_digest();
  csv_bytes_.add(line.data(), line.size());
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
  csv_bytes_.add(line.data(), line.size());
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
  if (outcome made = make_writer_temp(dir_, private_, final_meta_.filename().string(), temp_meta_,
                                      fd);
      !made)
    return made;
  if (outcome kept = keep_lock(fd, lock_meta_, final_meta_); !kept) return kept;
  std::FILE* f = fdopen(fd, "wb");
  if (f == nullptr) {
    ::close(fd);
    return write_error(final_meta_);
  }
  const bool written = std::fwrite(meta.data(), 1, meta.size(), f) == meta.size() &&
                       std::fflush(f) == 0;
  const bool closed = std::fclose(f) == 0;
  if (!written || !closed) return write_error(final_meta_);
  byte_digest meta_bytes;
  meta_bytes.add(meta.data(), meta.size());
  csv_made_ = {static_cast<int64_t>(csv_bytes_.bytes()), csv_bytes_.value()};
  meta_made_ = {static_cast<int64_t>(meta_bytes.bytes()), meta_bytes.value()};
  finished_ = true;
  return {};
}

outcome table_writer::commit(directory_notes* notes) { return commit_together({this}, notes); }

void table_writer::discard() {
  if (file_ != nullptr) {
    std::fclose(file_);
    file_ = nullptr;
  }
  // Removed while still locked, so that no sweep takes them for another run's.
  remove_temp_at(private_.fd, temp_csv_);
  remove_temp_at(private_.fd, temp_meta_);
  release_lock(lock_csv_);
  release_lock(lock_meta_);
  // What a kept journal names stays in it, for the roll-back.
  remove_private_dir(private_);
  finished_ = false;
}

outcome commit_together(const std::vector<table_writer*>& writers, directory_notes* notes) {
  if (writers.empty()) return {};
  for (const table_writer* w : writers)
    if (!w->finished_) return outcome::failure("data set was not finished");
  const data_directory& dir = writers.front()->dir_;
  // Temporaries are made 0600; a data set should get the usual permissions.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  for (table_writer* w : writers) {
    ::fchmod(w->lock_csv_, 0666 & ~mask);
    ::fchmod(w->lock_meta_, 0666 & ~mask);
  }
  // On the disk, permissions included, before the journal that names them; outside the
  // directory's lock, which other runs wait for.
  std::vector<pending_sync> syncs;
  for (table_writer* w : writers) {
    syncs.push_back({w->lock_csv_, &w->final_csv_});
    syncs.push_back({w->lock_meta_, &w->final_meta_});
  }
  sync_together(syncs);
  for (const auto& s : syncs)
    if (s.error != 0)
      return outcome::failure("cannot write " + s.final_path->filename().string() + ": " +
                              std::strerror(s.error));

  signals_held held;
  directory_lock lock(dir, true);
  if (lock.gave_up()) return outcome::failure(lock.refusal());
  // Names in the data directory go by the run's descriptor of it, wherever its path leads.
  const int dir_fd = dir.fd();
  if (outcome clear = settle_journal(lock, notes); !clear) return clear;

  // The sidecar goes first: a data set may lack a sidecar for a moment, never carry a stranger's.
  std::vector<commit_step> steps;
  const auto add_step = [&](fs::path* temp, int fd, const fs::path* final_path,
                            const private_dir* in, const content_id& made) {
    steps.push_back({temp, fd, final_path, in, {final_path->filename().string(), {}}});
    commit_step& s = steps.back();
    s.entry.made = made;
    s.temp_name = temp->filename().string();
    s.final_at = s.entry.final_name;
  };
  std::vector<kept_backup> backups;
  std::vector<journal_entry> entries;
  outcome kept;
  // The journal marked done, until it is renamed over the journal.
  fs::path done;
  struct done_guard {
    const private_dir& in;
    fs::path& p;
    ~done_guard() { remove_temp_at(in.fd, p); }
  } done_kept{writers.front()->private_, done};
  std::string names, written, unchanged;
  try {
    for (const table_writer* w : writers)
      names += (names.empty() ? "" : ", ") + upper(w->final_csv_.stem().string());
    std::tie(written, unchanged) = readers_get(names, writers.size() == 1);
    for (table_writer* w : writers) {
      add_step(&w->temp_meta_, w->lock_meta_, &w->final_meta_, &w->private_, w->meta_made_);
      add_step(&w->temp_csv_, w->lock_csv_, &w->final_csv_, &w->private_, w->csv_made_);
    }
    kept = keep_backups(dir_fd, steps, backups);
    for (const auto& s : steps) entries.push_back(s.entry);
    if (kept) kept = write_journal(dir.path(), dir_fd, entries, mask, writers.front()->private_, done);
  } catch (...) {
    drop_backups(backups);
    throw;
  }
  if (!kept) {
    drop_backups(backups);
    return outcome::failure(dir.unless_moved(kept.message()));
  }
  const auto undo = [&](size_t renamed) {
    int journal_error = 0;
    const bool restored = undo_renames(dir_fd, steps, renamed, backups, journal_error);
    if (journal_error != 0) note_journal_left(dir.path(), journal_error, true, unchanged, notes);
    return restored;
  };
  if (outcome renamed = rename_all(dir, steps, writers.front()->private_, done, undo); !renamed)
    return renamed;
  // Done: the journal is marked so, and its removal is the moment the new data sets count; a
  // journal left marked is finished by the next run.
  if (lock.fd() >= 0) commit_sync(lock.fd());
  if (const int error = remove_journal_at(dir_fd); error != 0)
    note_journal_left(dir.path(), error, false, written, notes);
  // No journal names the backups any more: other runs need not wait for their removal.
  lock.release();
  drop_backups(backups);
  for (size_t k = 0; k < writers.size(); ++k)
    writers[k]->committed(!steps[2 * k + 1].entry.backup.empty());
  return {};
}

void table_writer::committed(bool replaced) noexcept {
  forget_temp(private_.fd, temp_csv_);
  forget_temp(private_.fd, temp_meta_);
  temp_csv_.clear();
  temp_meta_.clear();
  release_lock(lock_csv_);
  release_lock(lock_meta_);
  remove_private_dir(private_);
  finished_ = false;
  replaced_ = replaced;
}

}  // namespace zoq::host
