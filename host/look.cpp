// A look with three answers at a name.
#include "host/look.h"

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace zoq::host {
namespace {

// The hook is shared by every thread. It is atomic so that a test can set it while other looks
// run; null selects fstatat.
std::atomic<stat_function> g_stat{nullptr};

}  // namespace

void set_commit_stat(stat_function f) { g_stat.store(f); }

int commit_stat(int dir, const char* name, struct stat* st) {
  const stat_function f = g_stat.load();
  // AT_SYMLINK_NOFOLLOW describes a link at the name itself rather than what it leads to.
  return f != nullptr ? f(dir, name, st) : ::fstatat(dir, name, st, AT_SYMLINK_NOFOLLOW);
}

look look_at(int at, const char* name) {
  look l;
  if (commit_stat(at, name, &l.st) == 0) {
    l.is = look::answer::there;
    return l;
  }
  // A failure that leaves errno at 0, as a test hook may, is treated as EIO, so it becomes unknown
  // and never absent.
  l.error = errno != 0 ? errno : EIO;
  l.is = l.error == ENOENT ? look::answer::absent : look::answer::unknown;
  // A failed look carries no stat fields from the attempt.
  l.st = {};
  return l;
}

bool same_file_as(const look& a, const struct stat& b) {
  return a.there() && a.st.st_dev == b.st_dev && a.st.st_ino == b.st_ino;
}

std::string unknown_text(const look& l, const std::string& what) {
  return "cannot look at " + what + ": " + std::strerror(l.error);
}

}  // namespace zoq::host
