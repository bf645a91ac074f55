// The data directory of a run, opened once and checked against its path at each phase.
#include "host/data_directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zoq::host {

namespace fs = std::filesystem;

struct data_directory::state {
  fs::path path;
  int fd = -1;
  int error = 0;         // the system's reason where fd is -1
  bool foreign = false;  // another user's link was not followed
  struct stat st{};
  ~state() {
    if (fd >= 0) ::close(fd);
  }
};

namespace {

constexpr int kForeignLinkError = -1;

// `name` in the directory of `at`, to be read; to be searched only where it may not be read.
int open_dir_at(int at, const char* name, int flags) {
  const int fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | flags);
  if (fd >= 0 || errno != EACCES) return fd;
  return ::openat(at, name, O_PATH | O_DIRECTORY | O_CLOEXEC | flags);
}

// The directory `path`, a link at its last name followed only where no other user could have put
// it there: -1 with errno, or kForeignLinkError in `error`.
int open_data_dir(const fs::path& path, int& error) {
  const fs::path leaf = path.has_filename() ? path.filename() : fs::path();
  if (leaf.empty() || leaf == "." || leaf == "..") {
    const int fd = open_dir_at(AT_FDCWD, path.c_str(), 0);
    error = fd < 0 ? errno : 0;
    return fd;
  }
  const fs::path above = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const int parent = ::open(above.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0) {
    error = errno;
    return -1;
  }
  int fd = -1;
  struct stat in{}, at{};
  const int look = ::openat(parent, leaf.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (look < 0 || ::fstat(look, &at) != 0 || ::fstat(parent, &in) != 0) {
    error = errno;
  } else if (!S_ISLNK(at.st_mode)) {
    fd = open_dir_at(parent, leaf.c_str(), O_NOFOLLOW);
    error = fd < 0 ? errno : 0;
  } else if ((in.st_mode & (S_ISVTX | S_IWOTH | S_IWGRP)) != 0 && at.st_uid != ::geteuid() &&
             at.st_uid != in.st_uid) {
    // In a directory other users may write, another user's link could lead this run's outputs
    // into a directory of theirs, or over data sets of this user's elsewhere.
    error = kForeignLinkError;
  } else {
    // The link as it was looked at, whatever stands at its name by now.
    char target[4096];
    const ssize_t n = ::readlinkat(look, "", target, sizeof target - 1);
    if (n < 0) {
      error = errno;
    } else {
      target[n] = '\0';
      fd = open_dir_at(parent, target, 0);
      error = fd < 0 ? errno : 0;
    }
  }
  if (look >= 0) ::close(look);
  ::close(parent);
  return fd;
}

}  // namespace

data_directory::data_directory(const fs::path& path) {
  auto s = std::make_shared<state>();
  s->path = path;
  s->fd = open_data_dir(path, s->error);
  if (s->error == kForeignLinkError) s->foreign = true;
  if (s->fd >= 0 && ::fstat(s->fd, &s->st) != 0) {
    s->error = errno;
    ::close(s->fd);
    s->fd = -1;
  }
  s_ = std::move(s);
}

const fs::path& data_directory::path() const {
  static const fs::path none;
  return s_ ? s_->path : none;
}

int data_directory::fd() const { return s_ ? s_->fd : -1; }

bool data_directory::foreign_link() const { return s_ && s_->foreign; }

std::string data_directory::open_error() const {
  if (!s_) return std::strerror(EBADF);
  if (s_->fd >= 0) return {};
  if (s_->foreign)
    return "is a symbolic link of another user in a directory that other users may write; it is "
           "not followed";
  return std::strerror(s_->error);
}

bool data_directory::still_named() const noexcept {
  struct stat now{};
  return fd() >= 0 && ::stat(s_->path.c_str(), &now) == 0 && now.st_dev == s_->st.st_dev &&
         now.st_ino == s_->st.st_ino;
}

std::string data_directory::refusal() const {
  const std::string name = "the data directory " + path().string();
  if (fd() < 0)
    return name + (foreign_link() ? " " : " cannot be opened: ") + open_error();
  struct stat now{};
  // Only ENOENT says that nothing stands there; a look that fails otherwise cannot tell.
  const int looked = ::stat(s_->path.c_str(), &now) == 0 ? 0 : errno;
  if (looked != 0 && looked != ENOENT)
    return name + " can no longer be looked at: " + std::strerror(looked);
  if (looked == ENOENT || now.st_dev != s_->st.st_dev || now.st_ino != s_->st.st_ino)
    return moved_text();
  return {};
}

std::string data_directory::unless_moved(std::string why) const {
  std::string moved = refusal();
  return moved.empty() ? why : moved;
}

std::string data_directory::moved_text() const {
  return "the data directory " + path().string() +
         " is no longer the directory this run opened (another user or program renamed it, or put "
         "something else at its name)";
}

}  // namespace zoq::host
