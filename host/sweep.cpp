// The start-up sweep of the temporaries that earlier runs left in the data directory.
#include "host/sweep.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "host/directory_lock.h"
#include "host/journal.h"
#include "host/private_files.h"
#include "host/roll_back.h"
#include "host/temporaries.h"

namespace zoq::host {
namespace {

namespace fs = std::filesystem;

// Whether a time of the file system's stands before the start of the run.
bool before(const struct timespec& t, fs::file_time_type run_start) {
  using std::chrono::system_clock;
  const auto since = std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  const system_clock::time_point at(std::chrono::duration_cast<system_clock::duration>(since));
  return std::chrono::file_clock::from_sys(at) < run_start;
}

// Whether a look at a candidate temporary shows one that an earlier run of this user's left: a
// regular file of this user's, older than the run. Another user's files are theirs to remove.
bool stale_temporary(const struct stat& st, fs::file_time_type run_start) {
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && before(st.st_mtim, run_start);
}

// Removes a temporary file `name` of the directory `in` that an earlier run left: 1 where it was
// one. Looked at before it is opened, so that nothing else (another user's pipe, whose reader an
// open would wake) is opened; then opened there without following a link or waiting, and told
// by its descriptor as the file that was looked at.
int sweep_temporary(int in, const std::string& name, fs::file_time_type run_start) {
  struct stat look{};
  if (::fstatat(in, name.c_str(), &look, AT_SYMLINK_NOFOLLOW) != 0 ||
      !stale_temporary(look, run_start))
    return 0;
  int held = ::openat(in, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (held < 0) held = ::openat(in, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (held < 0) return 0;
  struct stat st{};
  // A file its writer still holds stays, whatever its age and wherever the writer runs.
  const bool gone = ::fstat(held, &st) == 0 && st.st_dev == look.st_dev &&
                    st.st_ino == look.st_ino && stale_temporary(st, run_start) &&
                    ::flock(held, LOCK_EX | LOCK_NB) == 0 && ::unlinkat(in, name.c_str(), 0) == 0;
  release_lock(held);
  return gone ? 1 : 0;
}

// A step's private directory `name` that an earlier run left: only this user's, opened without
// following a link and checked once, only zhost's files in it, and the directory itself once
// empty.
int sweep_private_dir(int dir_fd, const std::string& name, fs::file_time_type run_start,
                      bool keep_backups) {
  int in = open_private_dir(dir_fd, name);
  if (in < 0) return 0;
  // Told before its files go, which changes it: a live step's directory is newer than the run,
  // or holds a locked file.
  struct stat st{};
  const bool old = ::fstat(in, &st) == 0 && before(st.st_mtim, run_start);
  int removed = 0;
  for (const std::string& n : names_in(in))
    if (temporary_name(n) && !(keep_backups && n.ends_with(".old")))
      removed += sweep_temporary(in, n, run_start);
  release_lock(in);
  // By its name in the data directory: a link put there is no directory, and is not followed.
  if (old) ::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR);
  return removed;
}

}  // namespace

int sweep_stale_temporaries(const data_directory& dir, fs::file_time_type run_start,
                            directory_notes* notes) {
  // The sweep tidies up and waits for no one: where another run or program holds the lock, the
  // temporaries stay for a later run, and the run's one wait for the lock is its first step's.
  // A commit cut short is rolled back by the first reader or writer all the same. Nor does it
  // sweep unlocked, or a directory its path no longer names: the first step says why.
  directory_lock lock(dir, true, directory_lock::when::free_now);
  if (lock.busy() || lock.gave_up()) return 0;
  // A journal that cannot be looked at may stand there and name any file here.
  const look journal = look_at_journal(dir);
  if (journal.unknown()) return 0;
  const bool kept = journal.there() && recover(dir.path(), dir.fd(), notes) == recovery::kept;
  // A journal that cannot be read may name any file here.
  if (kept && !read_journal(dir.path(), dir.fd())) return 0;
  // While anything stands at the journal's name (a journal kept, a link, a file of no commit),
  // what the directory's commits did is unknown, and any backup may be the only copy of a data
  // set as it was: the journal names it, or would have named it before it was damaged.
  const look left = look_at_journal(dir);
  if (left.unknown()) return 0;
  const bool keep_backups = left.there();
  int removed = 0;
  for (const std::string& n : names_in(dir.fd())) {
    if (private_dir_name(n)) {
      removed += sweep_private_dir(dir.fd(), n, run_start, keep_backups);
      continue;
    }
    if (!temporary_name(n) || (keep_backups && n.ends_with(".old"))) continue;
    removed += sweep_temporary(dir.fd(), n, run_start);
  }
  return removed;
}

}  // namespace zoq::host
