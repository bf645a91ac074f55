// The opening of a data set's two files under the directory's lock, and the checks of what
// stands at their names.
#include "host/directory.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "host/directory_lock.h"
#include "host/journal_view.h"
#include "host/names.h"
#include "host/private_files.h"
#include "host/roll_back.h"

namespace zoq::host {
namespace {

namespace fs = std::filesystem;

// Opens `p` (in the directory of `at`) for reading, and a symbolic link there only where it is
// this user's or the directory owner's (the link itself is read, so no other can stand in for it
// between the check and the open; its target is taken from `dir_fd`); kForeignLink for another
// user's link.
int open_unless_foreign_link(int dir_fd, int at, const fs::path& p, uid_t dir_owner) {
  const int fd = ::openat(at, p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd >= 0 || errno != ELOOP) return fd;
  const int link = ::openat(at, p.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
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

}  // namespace

outcome open_data_set_files(const data_directory& dir, const std::string& stem, int& csv_fd,
                            int& meta_fd, int& csv_error, int& meta_error,
                            directory_notes* notes) {
  csv_fd = meta_fd = -1;
  csv_error = meta_error = 0;
  // Both files are opened under the directory's lock, so they come from one commit; after that
  // a commit only renames over them, which leaves the open files as they were.
  directory_lock lock(dir, false);
  if (lock.gave_up()) return outcome::failure(lock.refusal());
  kept_journal kept;
  // A kept journal's backups are read through their private directories' descriptors.
  backup_dirs dirs(dir.fd());
  // A journal that cannot be looked at may stand there: the data set may be torn by its commit.
  const look journal = look_at_journal(dir);
  if (journal.unknown()) return outcome::failure(journal_unknown_text(dir.path(), journal));
  if (journal.there()) {
    if (!lock.take(LOCK_EX)) return outcome::failure(lock.refusal());
    std::string why;
    if (recover(dir.path(), dir.fd(), notes, &why) == recovery::kept) {
      int error = 0;
      std::optional<journal_lines> lines = read_journal(dir.path(), dir.fd(), &error);
      // A journal that cannot be read may name this data set, torn by its commit.
      if (!lines)
        return outcome::failure("an unfinished commit of an earlier run cannot be rolled back (" +
                                (error != 0 ? "cannot read " + journal_path(dir.path()).string() +
                                                  ": " + std::strerror(error)
                                            : why) +
                                ")");
      kept.lines = std::move(*lines);
      kept.view = view_of(dirs, kept.lines, true);
      // What the journal's commit did to it cannot be told: neither its files nor its backups
      // are the data set for sure.
      const std::vector<std::string> names = data_sets_of(kept.lines.entries);
      if (!kept.view.unknown.empty() &&
          std::find(names.begin(), names.end(), upper(stem)) != names.end())
        return outcome::failure("an unfinished commit of an earlier run cannot be rolled back (" +
                                kept.view.unknown + ")");
    }
  }
  // In a directory that others may write (sticky, world-writable or a group's) another user's
  // symbolic link at a data set's name is not followed, as the kernel's protected_symlinks would
  // refuse it in the first two: it would have the step read, and its messages quote, a file of
  // this user's it was not asked to.
  struct stat here{};
  const bool shared =
      ::fstat(dir.fd(), &here) == 0 && (here.st_mode & (S_ISVTX | S_IWOTH | S_IWGRP)) != 0;
  // Never waiting with the lock held: a FIFO under a data set's name would wait for a writer,
  // and every run of the directory with it. Reads of a regular file do not heed the flag.
  const auto open_file = [&](const std::string& name, int* error) {
    const std::string source = as_before(name, kept);
    if (source.empty()) return -1;
    // The data set's own name relative to the run's descriptor of the directory whose lock is
    // held and whose journal was read, whatever its path leads to meanwhile.
    std::string leaf = source;
    const int at = source != name ? dirs.at(source, leaf) : dir.fd();
    const fs::path p = leaf;
    const int fd = at == -1 ? -1
                   : shared ? open_unless_foreign_link(dir.fd(), at, p, here.st_uid)
                            : ::openat(at, p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) return fd;
    if (fd == kForeignLink) {
      *error = kForeignLink;
      return -1;
    }
    // A socket cannot be opened for reading at all; a descriptor of the name alone lets the
    // caller see what stands there and refuse it, as it refuses a pipe, not take it for nothing.
    if (errno == ENXIO) return ::openat(at, p.c_str(), O_PATH | O_CLOEXEC);
    // Nor is a name that holds what cannot be opened (a symbolic link that leads to no file, a
    // file without read permission) taken for none.
    const int why = errno;
    if (error != nullptr && why != ENOENT) {
      *error = why;
    } else if (error != nullptr && at != -1) {
      const look there = look_at(at, p.c_str());
      if (there.there()) *error = why;
      // Nor one that cannot even be looked at.
      if (there.unknown()) *error = there.error;
    }
    return -1;
  };
  csv_fd = open_file(stem + ".csv", &csv_error);
  meta_fd = open_file(stem + ".meta.csv", &meta_error);
  return {};
}

}  // namespace zoq::host
