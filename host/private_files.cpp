// The backups that a journal names in the private directories of steps, as a roll-back takes them.
#include "host/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "host/journal.h"
#include "host/temporaries.h"

namespace zoq::host {
namespace {

namespace fs = std::filesystem;

// A backup a roll-back moves, by the descriptor of its private directory, opened once that
// directory is seen to be this user's and closed to others (another user may rename it and put
// a directory of theirs at its name): -1 where it is not. A backup of an earlier version's, beside
// the data sets, is AT_FDCWD and its path. `name` gets its name there.
int backup_dir(const fs::path& dir, const std::string& backup, std::string& name) {
  const size_t slash = backup.find('/');
  if (slash == std::string::npos) {
    name = (dir / backup).string();
    return AT_FDCWD;
  }
  name = backup.substr(slash + 1);
  const int fd = ::open((dir / backup.substr(0, slash)).c_str(),
                        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st{};
  if (fd >= 0 && ::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0)
    return fd;
  if (fd >= 0) ::close(fd);
  errno = EPERM;
  return -1;
}

}  // namespace

// A backup a journal names: a regular file, in a private directory only where it is this user's
// and no other may enter it (another user may have put a directory of theirs at its name).
bool backup_at(const fs::path& dir, const std::string& backup) {
  const size_t slash = backup.find('/');
  struct stat st{};
  return (slash == std::string::npos || own_private_dir(dir / backup.substr(0, slash))) &&
         ::lstat((dir / backup).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Renames a backup to `to` (or links it there, `link`) through its private directory.
int move_backup(const fs::path& dir, const std::string& backup, const fs::path& to, bool link) {
  std::string name;
  const int at = backup_dir(dir, backup, name);
  if (at == -1) return -1;
  const int r = link ? ::linkat(at, name.c_str(), AT_FDCWD, to.c_str(), 0)
                     : commit_rename(at, name.c_str(), AT_FDCWD, to.c_str());
  const int why = errno;
  if (at >= 0) ::close(at);
  errno = why;
  return r;
}

}  // namespace zoq::host
