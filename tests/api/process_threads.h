// The threads this process holds, as the system counts them: the runtime keeps the threads of
// the largest team it started for reuse, so this shows from outside how many a call took.
#pragma once

#include <fstream>
#include <string>

namespace zoq::apitest {

inline int threads_of_this_process() {
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    if (key == "Threads:") {
      int n = 0;
      in >> n;
      return n;
    }
    in.ignore(1 << 20, '\n');
  }
  return -1;
}

}  // namespace zoq::apitest
