// The data directory and the private directories of steps in it, through their descriptors.
#include "host/private_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "host/temporaries.h"

namespace zoq::host {

std::vector<std::string> names_in(int dir_fd) {
  std::vector<std::string> names;
  // A listing of its own: the stream reads from the descriptor it is given, and closes it. Opened
  // anew, since the run's descriptor of a directory that could not be read when it started only
  // searches.
  const int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return names;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return names;
  }
  ::rewinddir(d);
  while (const dirent* e = ::readdir(d))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
      names.emplace_back(e->d_name);
  ::closedir(d);
  return names;
}

// Each name is looked at first, and only the first unknown look gives `why` its text; a name that
// is not there makes the answer false. One file by identity matches at once; otherwise only
// regular files of equal size are read and compared.
bool same_file(int a_at, const std::string& a, int b_at, const std::string& b,
               std::string* why) {
  const look la = look_at(a_at, a), lb = look_at(b_at, b);
  for (const auto& [l, name] : {std::pair{&la, &a}, std::pair{&lb, &b}})
    if (l->unknown() && why != nullptr && why->empty()) *why = unknown_text(*l, *name);
  if (!la.there() || !lb.there()) return false;
  if (same_file_as(la, lb.st)) return true;
  if (!la.regular() || !lb.regular() || la.st.st_size != lb.st.st_size) return false;
  int error_a = 0, error_b = 0;
  const auto bytes = content_at(a_at, a, &error_a, &la.st);
  const auto other = content_at(b_at, b, &error_b, &lb.st);
  // ENOENT is never reported, and a reason already in `why` is not replaced.
  for (const auto& [error, name] : {std::pair{error_a, &a}, std::pair{error_b, &b}})
    if (error != 0 && error != ENOENT && why != nullptr && why->empty())
      *why = read_error_text(*name, error);
  // A failed read leaves `bytes` empty, so two unreadable files never count as the same.
  return bytes && bytes == other;
}

// Negative entries are stored errors, not descriptors; dir_fd_ stays the caller's and is not
// closed.
backup_dirs::~backup_dirs() {
  for (const auto& [name, fd] : opened_)
    if (fd >= 0) ::close(fd);
}

// A failed open is cached too, as -errno, so each name is opened at most once: ENOENT is stored as
// -ENOENT, and every later call returns -1 with errno set to ENOENT again.
int backup_dirs::private_fd(const std::string& name) {
  auto found = opened_.find(name);
  if (found == opened_.end()) {
    const int fd = open_private_dir(dir_fd_, name);
    found = opened_.emplace(name, fd >= 0 ? fd : -errno).first;
  }
  if (found->second >= 0) return found->second;
  errno = -found->second;
  return -1;
}

// The name is split at the first slash: "d/b" gives leaf "b" in the private directory "d", while a
// plain "b" stands in the data directory.
int backup_dirs::at(const std::string& backup, std::string& leaf) {
  const size_t slash = backup.find('/');
  if (slash == std::string::npos) {
    leaf = backup;
    return dir_fd_;
  }
  leaf = backup.substr(slash + 1);
  return private_fd(backup.substr(0, slash));
}

look backup_dirs::look_backup(const std::string& backup) {
  std::string leaf;
  const int in = at(backup, leaf);
  if (in != -1) return look_at(in, leaf);
  look none;
  none.error = errno;
  // A private directory that is missing or refused cannot hold a backup of ours; any other error
  // is only recorded in `error`.
  if (errno == ENOENT || errno == EPERM) none.is = look::answer::absent;
  return none;
}

std::optional<file_id> backup_dirs::identity(const std::string& backup) {
  std::string leaf;
  const int in = at(backup, leaf);
  if (in == -1) return std::nullopt;
  return identity_at(in, leaf);
}

int backup_dirs::move(const std::string& backup, const std::string& to, bool link) {
  std::string leaf;
  const int in = at(backup, leaf);
  if (in == -1) return -1;
  return link ? commit_link(in, leaf.c_str(), dir_fd_, to.c_str())
              : commit_rename(in, leaf.c_str(), dir_fd_, to.c_str());
}

int backup_dirs::remove(const std::string& backup) {
  std::string leaf;
  const int in = at(backup, leaf);
  if (in == -1) return -1;
  return commit_unlink(in, leaf.c_str(), 0);
}

}  // namespace zoq::host
