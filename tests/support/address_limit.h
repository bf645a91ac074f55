// Runs part of a test in a child process whose address space may grow by `room` bytes past what
// it holds at the fork, so that a test can show that a computation never sizes memory by what it
// could need. Not under the sanitizers, whose shadow memory does not fit under such a limit.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

namespace zoq::testing_support {

// The child's exit status, body() being what it exits with; 3 when the limit could not be set,
// -1 when the child did not exit (a signal ended it) or could not be made.
template <class Body>
int exit_under_address_limit(rlim_t room, Body body) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    long pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + room;
    const struct rlimit lim{limit, limit};
    if (::setrlimit(RLIMIT_AS, &lim) != 0) ::_exit(3);
    ::_exit(body());
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace zoq::testing_support
