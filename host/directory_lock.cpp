// The data directory's lock, and the bounded wait for it.
#include "host/directory_lock.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <thread>

#include "host/directory_notes.h"

namespace zoq::host {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

std::atomic<int64_t> g_wait_limit_ms{0};
std::atomic<lock_function> g_lock{nullptr};

milliseconds wait_limit() {
  const int64_t set = g_wait_limit_ms.load();
  return set > 0 ? milliseconds(set) : std::chrono::duration_cast<milliseconds>(kLockWaitLimit);
}

std::string limit_text(milliseconds limit) {
  if (limit.count() % 1000 != 0) return std::to_string(limit.count()) + " milliseconds";
  const int64_t s = limit.count() / 1000;
  return std::to_string(s) + (s == 1 ? " second" : " seconds");
}

}  // namespace

std::string user_name(uid_t uid) {
  struct passwd pw{}, *found = nullptr;
  char buf[1024];
  if (::getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr)
    return found->pw_name;
  return std::to_string(uid);
}

void set_lock_wait_limit(milliseconds limit) { g_wait_limit_ms.store(limit.count()); }

void set_lock_call(lock_function f) { g_lock.store(f); }

std::string lock_holder(int fd) {
  struct stat st{};
  if (fd < 0 || ::fstat(fd, &st) != 0) return {};
  char file[64];
  std::snprintf(file, sizeof file, "%02x:%02x:%ju", major(st.st_dev), minor(st.st_dev),
                static_cast<uintmax_t>(st.st_ino));
  std::FILE* locks = std::fopen("/proc/locks", "re");
  if (locks == nullptr) return {};
  // "1: FLOCK  ADVISORY  WRITE 4242 08:01:1234 0 EOF"; a waiter's line has "->" after the number.
  long pid = 0;
  char line[256];
  while (pid <= 0 && std::fgets(line, sizeof line, locks) != nullptr) {
    char kind[16], how[16], mode[16], where[64];
    long p = 0;
    if (std::sscanf(line, "%*d: %15s %15s %15s %ld %63s", kind, how, mode, &p, where) == 5 &&
        std::strcmp(kind, "FLOCK") == 0 && std::strcmp(where, file) == 0)
      pid = p;
  }
  std::fclose(locks);
  // A process of another PID namespace shows as 0 or not at all.
  struct stat proc{};
  if (pid <= 0 || ::stat(("/proc/" + std::to_string(pid)).c_str(), &proc) != 0) return {};
  return "process " + std::to_string(pid) + " of user " + user_name(proc.st_uid);
}

directory_lock::directory_lock(const data_directory& dir, bool exclusive, when w) : dir_(dir) {
  refusal_ = dir.refusal();
  if (!refusal_.empty()) return;
  // A description of its own: a flock belongs to the open description, which the run's
  // descriptor and every other lock of the run must not share.
  // Its open failing (no descriptor left, an I/O error, a directory that may not be read) is no
  // lock had: nothing is read, written or swept unlocked.
  fd_ = ::openat(dir.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) {
    refused(errno);
    return;
  }
  const int how = exclusive ? LOCK_EX : LOCK_SH;
  if (w == when::waited_for) {
    take(how);
    return;
  }
  const int error = try_lock(how);
  busy_ = error == EWOULDBLOCK;
  if (error != 0 && !busy_) refused(error);
}

int directory_lock::try_lock(int how) {
  const lock_function f = g_lock.load();
  int error = 0;
  while ((error = (f != nullptr ? f(fd_, how | LOCK_NB) : ::flock(fd_, how | LOCK_NB)) != 0
                      ? errno
                      : 0) == EINTR) {
  }
  return error;
}

// A lock that fails for another reason than another's hold (ENOLCK: a file system that keeps no
// locks) is not taken for held: the step would commit unlocked beside other runs. A directory
// removed or renamed meanwhile is said as that.
bool directory_lock::refused(int error) {
  std::string why = "the data directory " + dir_.path().string() + " cannot be locked: " +
                    std::strerror(error);
  // flock needs a descriptor that may read: search and write permission alone are not enough.
  if (error == EACCES) why += " (a run locks the directory itself, which needs permission to read it)";
  refusal_ = dir_.unless_moved(std::move(why));
  return false;
}

bool directory_lock::take(int how) {
  if (fd_ < 0) return false;
  int error = try_lock(how);
  if (error == 0) return true;
  if (error != EWOULDBLOCK) return refused(error);
  // Any user who may read the directory can hold it: the log says so at once, not after the wait.
  const milliseconds limit = wait_limit();
  std::string holder = lock_holder(fd_);
  const std::string by = holder.empty() ? "" : " (" + holder + ")";
  write_notes_now({{"NOTE: The data directory " + dir_.path().string() +
                        " is locked by another run or program" + by + "; this run waits for it, "
                        "at most " + limit_text(limit) + "."}});
  const auto give_up = std::chrono::steady_clock::now() + limit;
  milliseconds pause(1);
  while ((error = try_lock(how)) == EWOULDBLOCK) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= give_up) break;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, give_up - now));
    pause = std::min(pause * 2, milliseconds(100));
  }
  if (error == 0) return true;
  if (error != EWOULDBLOCK) return refused(error);
  if (holder = lock_holder(fd_); !holder.empty()) holder = " (" + holder + ")";
  refusal_ = "the data directory " + dir_.path().string() + " stayed locked by another run or program" +
             holder + " for " + limit_text(limit);
  return false;
}

void directory_lock::release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace zoq::host
