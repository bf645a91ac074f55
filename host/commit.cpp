// Writing data sets and committing them into the data directory: temporary files beside their
// final places, hidden backups of what they replace, the syncs and the renames.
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

#include "host/csv.h"
#include "host/names.h"
#include "host/sidecar.h"
#include "host/temporaries.h"

namespace zoq::host {
namespace {

namespace fs = std::filesystem;

// A writer's temporary file, made under the directory's lock so that no sweep finds it before
// it is locked.
outcome make_writer_temp(const fs::path& dir, const std::string& name, fs::path& out, int& fd) {
  directory_lock lock(dir, false);
  if (lock.gave_up()) return outcome::failure(lock.refusal());
  return make_temp(dir, name, out, fd);
}

outcome write_error(const fs::path& final_path) {
  return outcome::failure("cannot write " + final_path.filename().string() + ": " +
                          std::strerror(errno));
}

// One rename of a commit: the temporary file, the descriptor of its lock, its final place, and
// what the journal says of it.
struct commit_step {
  fs::path* temp;
  int fd;
  const fs::path* final_path;
  journal_entry entry;  // with what the temporary file holds
  struct stat backup_made{};  // the backup as keep_backups made it
};

// Whether a temporary file's name still holds the file written through `fd`. In a directory that
// others may write, another user may move it away and put a link or a file of theirs at its
// name, which the rename would make the data set.
bool holds_own_file(const fs::path& temp, int fd) {
  struct stat mine{}, there{};
  return fd >= 0 && ::fstat(fd, &mine) == 0 && ::lstat(temp.c_str(), &there) == 0 &&
         S_ISREG(there.st_mode) && there.st_dev == mine.st_dev && there.st_ino == mine.st_ino;
}

// Each temporary of a commit at its name, checked with the directory's lock held, before the
// first rename.
outcome check_temporaries(const std::vector<commit_step>& steps) {
  for (const auto& s : steps)
    if (!holds_own_file(*s.temp, s.fd))
      return outcome::failure("cannot replace " + s.final_path->filename().string() +
                              ": its temporary file " + s.temp->filename().string() +
                              " no longer holds what this step wrote (another user or program "
                              "moved it, or put something else at its name)");
  return {};
}

// A rename takes whatever stands at the temporary's name when it is made: another user of a
// directory that others may write can exchange the name with a link of theirs after the check.
// Once renamed, each data set's name must hold the very file the step wrote.
const commit_step* taken_in_place(const std::vector<commit_step>& steps) {
  for (const auto& s : steps)
    if (!holds_own_file(*s.final_path, s.fd)) return &s;
  return nullptr;
}

// Puts back what a commit found, each name as it was, from backups that are still the files the
// commit made of them (a name that held nothing goes). False where one cannot be: the journal
// then stays for the next run's roll-back.
bool put_back(const fs::path& dir, const std::vector<commit_step>& steps) {
  bool all = true;
  for (const auto& s : steps) {
    if (s.entry.backup.empty()) {
      if (::unlink(s.final_path->c_str()) != 0 && errno != ENOENT) all = false;
      continue;
    }
    const fs::path backup = dir / s.entry.backup;
    struct stat now{};
    all = all && ::lstat(backup.c_str(), &now) == 0 && S_ISREG(now.st_mode) &&
          now.st_dev == s.backup_made.st_dev && now.st_ino == s.backup_made.st_ino &&
          commit_rename(backup.c_str(), s.final_path->c_str()) == 0;
  }
  return all;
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

// The last link of a replaced data set goes with its backup, and its removal writes to the disk.
// A backup that stays is the next sweep's: no journal names it.
void drop_backups(const std::vector<std::string>& backups) noexcept {
  side_by_side(backups.size(), [&](size_t k) noexcept { ::unlink(backups[k].c_str()); });
}

// Keeps each file a commit replaces as a hidden backup beside it, and notes in the journal entries
// which files the commit found and makes. `made` gets the path of each backup before it is made,
// so that a commit that fails, memory included, removes what it made without asking for more.
outcome keep_backups(const fs::path& dir, std::vector<commit_step>& steps,
                     std::vector<std::string>& made) {
  made.reserve(steps.size());
  for (auto& s : steps) {
    journal_entry& e = s.entry;
    if (!identity_of(*s.final_path)) continue;
    std::string backup = s.temp->filename().string() + ".old";
    made.push_back((dir / backup).string());
    // A file system without hard links gets a copy instead.
    std::error_code copy_ec;
    struct stat st{};
    if (::link(s.final_path->c_str(), made.back().c_str()) != 0) {
      const int why = errno;
      // Not ours: another file stands at the name.
      if (why == EEXIST) made.pop_back();
      if (why == EEXIST || ::lstat(s.final_path->c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
          !fs::copy_file(*s.final_path, made.back(), copy_ec))
        return outcome::failure("cannot keep " + s.final_path->string() + " until the commit: " +
                                std::strerror(copy_ec ? copy_ec.value() : why));
    }
    if (::lstat(made.back().c_str(), &s.backup_made) != 0) s.backup_made = {};
    e.backup = std::move(backup);
  }
  return {};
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

}  // namespace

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
  if (outcome made = make_writer_temp(dir, stem + ".csv", temp_csv_, fd); !made) return made;
  if (outcome kept = keep_lock(fd, lock_csv_, final_csv_); !kept) {
    discard();
    return kept;
  }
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
  if (outcome made = make_writer_temp(final_meta_.parent_path(), final_meta_.filename().string(),
                                      temp_meta_, fd);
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
  remove_temp(temp_csv_);
  remove_temp(temp_meta_);
  release_lock(lock_csv_);
  release_lock(lock_meta_);
  finished_ = false;
}

outcome commit_together(const std::vector<table_writer*>& writers, directory_notes* notes) {
  if (writers.empty()) return {};
  for (const table_writer* w : writers)
    if (!w->finished_) return outcome::failure("data set was not finished");
  const fs::path dir = writers.front()->final_csv_.parent_path();
  // mkstemp creates 0600 files; a data set should get the usual permissions.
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
  switch (journal_present(lock) ? recover(dir, notes) : recovery::rolled_back) {
    case recovery::rolled_back: break;
    case recovery::kept:
      return outcome::failure("an unfinished commit of an earlier run cannot be rolled back");
    case recovery::foreign: return outcome::failure(foreign_journal_text(dir));
  }

  // The sidecar goes first: a data set may lack a sidecar for a moment, never carry a stranger's.
  std::vector<commit_step> steps;
  for (table_writer* w : writers) {
    steps.push_back({&w->temp_meta_, w->lock_meta_, &w->final_meta_,
                     {w->final_meta_.filename().string(), {}}});
    steps.back().entry.made = w->meta_made_;
    steps.push_back({&w->temp_csv_, w->lock_csv_, &w->final_csv_,
                     {w->final_csv_.filename().string(), {}}});
    steps.back().entry.made = w->csv_made_;
  }
  std::vector<std::string> backups;
  std::vector<journal_entry> entries;
  outcome kept;
  // Built before the renames: nothing after the journal's removal asks for storage.
  fs::path journal;
  try {
    journal = journal_path(dir);
    kept = keep_backups(dir, steps, backups);
    for (const auto& s : steps) entries.push_back(s.entry);
    if (kept) kept = write_journal(dir, entries, mask);
  } catch (...) {
    drop_backups(backups);
    throw;
  }
  if (!kept) {
    drop_backups(backups);
    return kept;
  }
  // Checked once the journal is on the disk, which takes the longest, right before the renames.
  if (outcome own = check_temporaries(steps); !own) {
    undo_commit(dir, entries);
    return own;
  }
  for (auto& s : steps) {
    if (commit_rename(s.temp->c_str(), s.final_path->c_str()) != 0) {
      outcome error = outcome::failure("cannot replace " + s.final_path->filename().string() +
                                       ": " + std::strerror(errno));
      // Back to the data sets as they were; the journal stays if even that fails, so that the
      // next reader or writer of the directory tries again.
      undo_commit(dir, entries);
      return error;
    }
  }
  if (const commit_step* taken = taken_in_place(steps)) {
    const bool restored = put_back(dir, steps);
    if (restored) remove_journal_at(journal);
    return outcome::failure(
        "cannot replace " + taken->final_path->filename().string() + ": its temporary file " +
        taken->temp->filename().string() +
        " was exchanged for something else as it was renamed (another user or program put it "
        "there); " + (restored ? "every data set of the step is as it was"
                               : "the next run rolls the commit back"));
  }
  // Done: the journal's removal is the moment the new data sets count.
  if (lock.fd() >= 0) commit_sync(lock.fd());
  remove_journal_at(journal);
  // No journal names the backups any more: other runs need not wait for their removal.
  lock.release();
  drop_backups(backups);
  for (table_writer* w : writers) {
    forget_temp(w->temp_csv_);
    forget_temp(w->temp_meta_);
    w->temp_csv_.clear();
    w->temp_meta_.clear();
    release_lock(w->lock_csv_);
    release_lock(w->lock_meta_);
    w->finished_ = false;
  }
  for (size_t k = 0; k < writers.size(); ++k) writers[k]->replaced_ = !steps[2 * k + 1].entry.backup.empty();
  return {};
}

}  // namespace zoq::host
