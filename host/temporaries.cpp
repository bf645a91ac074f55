// The temporaries of this process, known to the handler of the signals that end a run.
#include "host/temporaries.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

#include "host/names.h"

namespace zoq::host {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTempMark = ".zhost-";
constexpr std::string_view kPrivateMark = ".zhost-step-";

// Temporary files and private directories of this process, for the signal handler: each by the
// descriptor of the directory it was made in and its name there, never by a path, which another
// user who may write a parent could lead elsewhere by then. Fixed slots of heap copies, so that
// the handler reads them without allocating or locking; the descriptor is set before the name
// is published, and the name cleared before the descriptor closes.
constexpr int kTempSlots = 64;
struct temp_slot {
  std::atomic<int> at{-1};
  std::atomic<char*> name{nullptr};
};
temp_slot g_temps[kTempSlots];
static_assert(std::atomic<char*>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

// Threads that make, commit or discard at once each claim or free their own slot, whose copy
// another's search may be reading: the searches take turns. The handler never takes this lock.
std::mutex g_temps_search;

void register_temp(int at, const char* name) {
  char* copy = ::strdup(name);
  if (copy == nullptr) return;
  std::lock_guard<std::mutex> hold(g_temps_search);
  for (auto& slot : g_temps) {
    if (slot.name.load() != nullptr) continue;
    slot.at.store(at);
    slot.name.store(copy);
    return;
  }
  std::free(copy);  // every slot taken: this file is only removed by a later sweep
}

// Compares the texts, not paths made of them: it runs while a failed step unwinds, when storage
// may be what ran short, and must ask for none.
void unregister_temp(int at, const char* name) noexcept {
  std::lock_guard<std::mutex> hold(g_temps_search);
  for (auto& slot : g_temps) {
    char* held = slot.name.load();
    if (held != nullptr && slot.at.load() == at && std::strcmp(name, held) == 0) {
      slot.name.store(nullptr);
      std::free(held);
      return;
    }
  }
}

// SIGINT and SIGTERM may arrive at any thread of the process that does not block them, a fit's
// idle workers among them, so a mask set by the committing thread cannot hold them off. Instead
// the handler acts only while no step of the protocol is under way in any thread; otherwise it
// records the signal, and the last such step to end acts on it. So a commit is never cut in half
// and no file that has just become a data set is removed.
constexpr int kEnding = -1;
std::atomic<int> g_holds{0};  // steps under way, or kEnding once a signal ends the run
std::atomic<int> g_pending{0};
static_assert(std::atomic<int>::is_always_lock_free);

void end_by_signal(int sig) {
  remove_temporaries_now();
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::raise(sig);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

extern "C" void on_ending_signal(int sig) {
  g_pending.store(sig);
  int idle = 0;
  if (g_holds.compare_exchange_strong(idle, kEnding)) end_by_signal(sig);
}

}  // namespace

signals_held::signals_held() {
  int h = g_holds.load();
  while (true) {
    // Another thread is ending the run: this step must not start.
    if (h == kEnding)
      while (true) ::pause();
    if (g_holds.compare_exchange_weak(h, h + 1)) return;
  }
}

signals_held::~signals_held() {
  if (g_holds.fetch_sub(1) != 1) return;
  const int sig = g_pending.load();
  int idle = 0;
  if (sig != 0 && g_holds.compare_exchange_strong(idle, kEnding)) end_by_signal(sig);
}

void remove_temporaries_now() noexcept {
  for (auto& slot : g_temps) {
    const char* name = slot.name.load();
    if (name != nullptr) ::unlinkat(slot.at.load(), name, 0);
  }
  // Private directories once their files are gone; one that holds backups stays.
  for (auto& slot : g_temps) {
    const char* name = slot.name.load();
    if (name != nullptr) ::unlinkat(slot.at.load(), name, AT_REMOVEDIR);
  }
}

void remove_temporaries_on_signals() {
  struct sigaction sa{};
  sa.sa_handler = on_ending_signal;
  sigemptyset(&sa.sa_mask);
  sigaddset(&sa.sa_mask, SIGINT);
  sigaddset(&sa.sa_mask, SIGTERM);
  for (int sig : {SIGINT, SIGTERM}) {
    struct sigaction old{};
    // A signal the caller chose to ignore stays ignored.
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    ::sigaction(sig, &sa, nullptr);
  }
}

// A name of `head` and six characters no one can foresee, as mkstemp(3) makes them.
std::string unforeseen_name(const std::string& head) {
  static constexpr char kLetters[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char bytes[6] = {};
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    // No entropy to be had: the clock and the process, which O_EXCL makes safe all the same.
    const auto t = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    for (size_t k = 0; k < sizeof bytes; ++k)
      bytes[k] = static_cast<unsigned char>((t >> (8 * k)) ^ static_cast<uint64_t>(::getpid()));
  }
  std::string name = head;
  for (unsigned char b : bytes) name += kLetters[b % (sizeof kLetters - 1)];
  return name;
}

outcome make_temp(const private_dir& in, const std::string& name, fs::path& out, int& fd) {
  const std::string head = "." + name + kTempMark + std::to_string(::getpid()) + "-";
  // The file is registered before a signal can end the process with it unknown.
  signals_held held;
  std::string made;
  fd = -1;
  // Relative to the directory's descriptor: whatever its name comes to be, the file is made in it.
  for (int tries = 0; fd < 0 && tries < 100; ++tries) {
    made = unforeseen_name(head);
    fd = ::openat(in.fd, made.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0)
    return outcome::failure("cannot create a temporary file in " + in.path.parent_path().string() +
                            ": " + std::strerror(errno));
  while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  try {
    out = in.path / made;
  } catch (...) {
    // No name to remove it by later: it goes now.
    ::unlinkat(in.fd, made.c_str(), 0);
    ::close(fd);
    fd = -1;
    throw;
  }
  register_temp(in.fd, made.c_str());
  return {};
}

outcome make_private_dir(const fs::path& dir, int dir_fd, private_dir& out) {
  const std::string head = std::string(kPrivateMark) + std::to_string(::getpid()) + "-";
  signals_held held;
  std::string made;
  int why = EEXIST;
  // mkdir(2) with mode 0700, failing on a name that exists, under an unforeseeable name.
  for (int tries = 0; why == EEXIST && tries < 100; ++tries) {
    made = unforeseen_name(head);
    why = ::mkdirat(dir_fd, made.c_str(), 0700) == 0 ? 0 : errno;
  }
  if (why != 0)
    return outcome::failure("cannot create a private directory in " + dir.string() + ": " +
                            std::strerror(why));
  const int fd = open_private_dir(dir_fd, made);
  if (fd < 0) {
    why = errno;
    ::unlinkat(dir_fd, made.c_str(), AT_REMOVEDIR);
    return outcome::failure(
        "cannot create a private directory in " + dir.string() + ": " +
        (why == EPERM ? std::string("its name was taken by something else as it was made (another "
                                    "user or program exchanged it)")
                      : std::strerror(why)));
  }
  try {
    out.path = dir / made;
  } catch (...) {
    ::unlinkat(dir_fd, made.c_str(), AT_REMOVEDIR);
    ::close(fd);
    throw;
  }
  out.fd = fd;
  out.parent = dir_fd;
  register_temp(dir_fd, made.c_str());
  return {};
}

void remove_private_dir(private_dir& d) noexcept {
  if (!d.path.empty()) {
    ::unlinkat(d.parent, leaf_of(d.path), AT_REMOVEDIR);
    unregister_temp(d.parent, leaf_of(d.path));
    d.path.clear();
  }
  release_lock(d.fd);
}

bool private_dir_name(const std::string& n) {
  if (n.compare(0, kPrivateMark.size(), kPrivateMark) != 0) return false;
  const char* p = n.c_str() + kPrivateMark.size();
  char* e = nullptr;
  std::strtol(p, &e, 10);
  return e != p && *p != '-' && *p != '+' && *e == '-' && std::strlen(e + 1) == 6 &&
         std::strchr(e + 1, '/') == nullptr && std::strchr(e + 1, '.') == nullptr;
}

int open_private_dir(int dir_fd, const std::string& name) {
  const int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // A link, or anything but a directory, is no private directory of this user's.
    if (errno == ELOOP || errno == ENOTDIR) errno = EPERM;
    return -1;
  }
  struct stat st{};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
      (st.st_mode & 077) == 0)
    return fd;
  ::close(fd);
  errno = EPERM;
  return -1;
}

const char* leaf_of(const fs::path& p) noexcept {
  const char* slash = std::strrchr(p.c_str(), '/');
  return slash != nullptr ? slash + 1 : p.c_str();
}

void remove_temp_at(int dir_fd, fs::path& p) noexcept {
  if (p.empty()) return;
  if (dir_fd >= 0) ::unlinkat(dir_fd, leaf_of(p), 0);
  unregister_temp(dir_fd, leaf_of(p));
  p.clear();
}

void forget_temp(int dir_fd, const fs::path& p) noexcept { unregister_temp(dir_fd, leaf_of(p)); }

void release_lock(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

bool temporary_name(const std::string& n) {
  if (n.size() < 2 || n[0] != '.') return false;
  // .NAME.csv.zhost-PID-XXXXXX (with .old for a backup) and .journal.zhost-PID-XXXXXX, or
  // .NAME.csv.XXXXXX of earlier versions.
  const size_t mark = n.find(kTempMark);
  if (mark != std::string::npos) {
    const char* p = n.c_str() + mark + std::strlen(kTempMark);
    char* e = nullptr;
    std::strtol(p, &e, 10);
    return e != p && *e == '-' && std::strlen(e + 1) >= 6;
  }
  const size_t csv_at = n.rfind(".csv.");
  return csv_at != std::string::npos && n.size() - (csv_at + 5) == 6 &&
         valid_data_set_name(n.substr(1, n.find('.', 1) - 1));
}

bool backup_name_of(const std::string& file, const std::string& path) {
  // In a private directory, or beside the data set as earlier versions kept it.
  const size_t slash = path.find('/');
  if (slash != std::string::npos && !private_dir_name(path.substr(0, slash))) return false;
  const std::string backup = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::string head = "." + file + kTempMark;
  constexpr std::string_view tail = ".old";
  return backup.size() > head.size() + tail.size() && backup.compare(0, head.size(), head) == 0 &&
         backup.compare(backup.size() - tail.size(), tail.size(), tail) == 0 &&
         backup.find('/') == std::string::npos && temporary_name(backup);
}

}  // namespace zoq::host
