#pragma once
// The data directory's lock: flock on the directory itself, so that no lock file appears among
// the data sets. Any user who may read the directory can take it too, so a run that has to wait
// for it says so at once, with who holds it where the system tells, and waits a bounded time.
// One that may not read it cannot take it (flock needs a descriptor opened to read), and so
// neither reads nor writes there.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "host/data_directory.h"

namespace zoq::host {

// How long a run waits for the directory's lock before its step gives up with an ERROR.
constexpr std::chrono::seconds kLockWaitLimit{60};
// Test hook: another bound (zero or below restores kLockWaitLimit).
void set_lock_wait_limit(std::chrono::milliseconds limit);
// Test hook: replaces flock(2) on the data directory (null restores it), so that a test can have
// it fail as a file system without locks does.
using lock_function = int (*)(int fd, int how);
void set_lock_call(lock_function f);

// Commits and the sweep hold the lock exclusively; readers hold it shared while they open the
// files, and writers while they make their private directory. The lock is an open description of
// its own of the run's data directory, so that each holder's flock is its own.
class directory_lock {
 public:
  enum class when { waited_for, free_now };
  // `free_now`: taken only where no one else holds it, without a word (busy() says so). Refused
  // at once (gave_up()) where the directory could not be opened for the lock, for whatever reason,
  // or its path no longer names it.
  directory_lock(const data_directory& dir, bool exclusive, when w = when::waited_for);
  ~directory_lock() { release(); }  // closing releases the lock
  directory_lock(const directory_lock&) = delete;
  directory_lock& operator=(const directory_lock&) = delete;
  // LOCK_SH or LOCK_EX; false when the wait reached its bound (see refusal()).
  bool take(int how);
  // The lock's own descriptor of the data directory, -1 where it was refused; names are reached
  // through the run's descriptor, dir().fd().
  int fd() const { return fd_; }
  const data_directory& dir() const { return dir_; }
  // Whether the wait for the lock reached its bound, or the lock or the directory was refused.
  bool gave_up() const { return !refusal_.empty(); }
  // Why the lock was not had: the directory, who held it and for how long, or the system's reason
  // where it cannot be locked at all; or why the directory is not to be used.
  const std::string& refusal() const { return refusal_; }
  // Whether a lock taken only if free now was held by another run or program.
  bool busy() const { return busy_; }
  void release();

 private:
  int try_lock(int how);  // 0, or the error of flock
  bool refused(int error);
  data_directory dir_;
  int fd_ = -1;
  std::string refusal_;
  bool busy_ = false;
};

// Who holds a flock on the file of `fd`, as the system tells it ("process 4242 of user ana"),
// empty where it cannot tell (another PID namespace, another machine).
std::string lock_holder(int fd);
// The name of a user, or the number where it has none.
std::string user_name(uid_t uid);

}  // namespace zoq::host
