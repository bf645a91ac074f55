#pragma once
// The data directory's lock: flock on the directory itself, so that no lock file appears among
// the data sets. Any user who may read the directory can take it too, so a run that has to wait
// for it says so at once, with who holds it where the system tells, and waits a bounded time.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>

namespace zoq::host {

// How long a run waits for the directory's lock before its step gives up with an ERROR.
constexpr std::chrono::seconds kLockWaitLimit{60};
// Test hook: another bound (zero or below restores kLockWaitLimit).
void set_lock_wait_limit(std::chrono::milliseconds limit);

// Commits and the sweep hold the lock exclusively; readers hold it shared while they open the
// files, and writers while they make their private directory.
class directory_lock {
 public:
  enum class when { waited_for, free_now };
  // `free_now`: taken only where no one else holds it, without a word (busy() says so).
  directory_lock(const std::filesystem::path& dir, bool exclusive, when w = when::waited_for);
  ~directory_lock() { release(); }  // closing releases the lock
  directory_lock(const directory_lock&) = delete;
  directory_lock& operator=(const directory_lock&) = delete;
  // LOCK_SH or LOCK_EX; false when the wait reached its bound (see refusal()).
  bool take(int how);
  int fd() const { return fd_; }
  // Whether the wait for the lock reached its bound; the directory's fd stays open then, unlocked.
  bool gave_up() const { return !refusal_.empty(); }
  // Why the lock was not had: the directory, who held it and for how long.
  const std::string& refusal() const { return refusal_; }
  // Whether a lock taken only if free now was held by another run or program.
  bool busy() const { return busy_; }
  void release();

 private:
  std::filesystem::path dir_;
  int fd_;
  std::string refusal_;
  bool busy_ = false;
};

// Who holds a flock on the file of `fd`, as the system tells it ("process 4242 of user ana"),
// empty where it cannot tell (another PID namespace, another machine).
std::string lock_holder(int fd);
// The name of a user, or the number where it has none.
std::string user_name(uid_t uid);

}  // namespace zoq::host
